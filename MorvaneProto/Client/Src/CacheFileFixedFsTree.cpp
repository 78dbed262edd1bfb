/*
 * Answers lookups by path, file id and node number over one binary manifest that it owns, built
 * from a memory block or from a cache file and written back to one. The manifest keeps a current
 * node, and its per-node readers report on whichever node was selected last. Lookups and per-node
 * calls therefore hold one lock from selecting a node to reading it. A path lookup first tries two
 * remembered results, then searches the manifest, and leaves the found node selected for its
 * caller.
 */
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Common/Inc/ManifestBin.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <string>

namespace Zarn {

namespace {

// Counts the terminator, so a path may have at most 254 characters. The public lookups refuse
// longer ones before they reach LookUpPath.
const size_t cuMaxPath = 255;
// The element's name holds 256 characters; a full path is kept to 252 of them.
const size_t cuMaxElementPath = 252;

// Folds only A to Z; other bytes must match exactly. Both strings must be terminated: a shorter
// string stops the loop because its terminator differs from the other's next character.
bool EqualIgnoringAsciiCase(const char* a, const char* b)
{
    for (;; ++a, ++b)
    {
        char ca = *a, cb = *b;
        if (ca >= 'A' && ca <= 'Z')
            ca = static_cast<char>(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z')
            cb = static_cast<char>(cb - 'A' + 'a');
        if (ca != cb)
            return false;
        if (ca == '\0')
            return true;
    }
}

// The manifest reads through this from the cache file. The header has been read already, so
// a file that ends inside it never reaches the manifest's own reader; a failing file is told
// apart from a damaged image afterwards.
class CCacheFileByteStream : public CManifestBin::IByteStream
{
public:
    CCacheFileByteStream(ICacheFile* pFile, const uint8_t* pu8Header, uint32_t uHeaderSize)
        : m_pFile(pFile), m_pu8Header(pu8Header), m_uHeaderLeft(uHeaderSize), m_bShort(false)
    {
    }

    // Hands out the header bytes already taken from the file first, then continues from the file,
    // so the manifest sees one unbroken image. With 10 header bytes left, a request for 25 copies
    // 10 from memory and reads 15 from the file. The result is below uSize only when the file
    // delivered too little.
    uint32_t Read(void* pBuffer, uint32_t uSize) override
    {
        uint8_t* pu8 = static_cast<uint8_t*>(pBuffer);
        uint32_t uDone = 0;
        if (m_uHeaderLeft > 0)
        {
            uDone = uSize < m_uHeaderLeft ? uSize : m_uHeaderLeft;
            memcpy(pu8, m_pu8Header, uDone);
            m_pu8Header += uDone;
            m_uHeaderLeft -= uDone;
        }
        if (uDone < uSize)
        {
            const uint32_t uRead = m_pFile->Read(pu8 + uDone, uSize - uDone);
            // The flag stays set once raised, so the constructor can still ask for it after the
            // manifest's exception has unwound the reading.
            if (uRead < uSize - uDone)
                m_bShort = true;
            uDone += uRead;
        }
        return uDone;
    }

    // Goes straight to the file and ignores the header, which is why writing passes a null header
    // of size 0.
    uint32_t Write(const void* pData, uint32_t uSize) override { return m_pFile->Write(pData, uSize); }

    bool WasShort() const { return m_bShort; }

private:
    // Borrowed: the file and the header buffer must outlive the stream, which in this code lives
    // only within one constructor or Write call.
    ICacheFile* m_pFile;
    const uint8_t* m_pu8Header;
    uint32_t m_uHeaderLeft;
    bool m_bShort;
};

// One successful path lookup, kept in the caller's spelling. An empty path marks an unused slot.
struct TRememberedLookup
{
    char szPath[cuMaxPath];
    uint32_t uNode;
};

} // namespace

class CCacheFileFixedFsTree::CImpl
{
public:
    // Takes ownership of the manifest.
    explicit CImpl(CManifestBin* pManifestBin) : m_pManifestBin(pManifestBin), m_u8NextSlot(0)
    {
        // An unused slot pairs the empty path with node 0, the root, so an empty path that matches
        // it still gets the right answer.
        for (TRememberedLookup& Slot : m_Lookups)
        {
            Slot.szPath[0] = '\0';
            Slot.uNode = 0;
        }
        InitializeCriticalSection(&m_cs);
    }

    ~CImpl() { DeleteCriticalSection(&m_cs); }

    // Under the lock. Selects the node found.
    bool LookUpPath(const char* cszPath, uint32_t* puNode)
    {
        // A hit must select the node again, since other calls have moved the selection in the
        // meantime. Hits do not change which slot is replaced next.
        for (const TRememberedLookup& Slot : m_Lookups)
        {
            if (EqualIgnoringAsciiCase(cszPath, Slot.szPath))
            {
                if (!m_pManifestBin->SetCurrentNode(Slot.uNode))
                    return false;
                *puNode = Slot.uNode;
                return true;
            }
        }
        // Reached once both slots hold real paths. The root is never stored, so it does not push
        // out a remembered path.
        if (cszPath[0] == '\0')
        {
            m_pManifestBin->First();
            *puNode = 0;
            return true;
        }
        // The search gets a lower-case copy, while the slot keeps the original spelling because
        // its comparison ignores case anyway.
        std::string sLower(cszPath);
        for (char& c : sLower)
        {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        }
        uint32_t uNode = 0;
        // A failed search leaves both slots as they were, so a missing path is searched for again
        // each time.
        if (!m_pManifestBin->FindNodeByPath(sLower, uNode))
            return false;
        const bool bSelected = m_pManifestBin->SetCurrentNode(uNode);
        DEBUG_ASSERT(bSelected);
        TRememberedLookup& Slot = m_Lookups[m_u8NextSlot];
        strncpy(Slot.szPath, cszPath, cuMaxPath - 1);
        Slot.szPath[cuMaxPath - 1] = '\0';
        Slot.uNode = uNode;
        // Alternates 0, 1, 0, so the older of the two stored results is overwritten.
        m_u8NextSlot = static_cast<uint8_t>(m_u8NextSlot ^ 1);
        *puNode = uNode;
        return true;
    }

    std::unique_ptr<CManifestBin> m_pManifestBin;
    CRITICAL_SECTION m_cs;
    TRememberedLookup m_Lookups[2];
    uint8_t m_u8NextSlot;
};

CCacheFileFixedFsTree::CCacheFileFixedFsTree(const void* pData, uint32_t uLength) : m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("pData", pData != nullptr);
    ASSERT_PRE_CONDITION("uLength", uLength != 0);
    if (pData == nullptr || uLength == 0)
        throw CManifestBinException("Failed to read manifest binary");
    m_pImpl = new CImpl(new CManifestBin(false, pData, uLength));
    Invariant();
}

CCacheFileFixedFsTree::CCacheFileFixedFsTree(ICacheFile* pFile) : m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("pFile", pFile != nullptr);
    ASSERT_PRE_CONDITION("ferror(pFile) == 0", pFile == nullptr || !pFile->HasError());
    if (pFile == nullptr)
        throw CCacheReadException();
    uint8_t au8Header[CManifestBin::cuHeaderSize];
    // The header is read here, ahead of the manifest, so that a file too short to hold it is
    // reported as a read failure. The stream then replays these bytes.
    if (pFile->Read(au8Header, sizeof(au8Header)) != sizeof(au8Header))
        throw CCacheReadException();
    CCacheFileByteStream Stream(pFile, au8Header, sizeof(au8Header));
    std::unique_ptr<CManifestBin> pManifestBin;
    // Only the manifest's own exception is translated; anything else passes through unchanged.
    try
    {
        pManifestBin.reset(new CManifestBin(true, Stream));
    }
    catch (const CManifestBinException&)
    {
        // A file that failed or ended early is a read failure; an image that arrived whole
        // and does not hold together is damage.
        if (Stream.WasShort())
            throw CCacheReadException();
        throw CCacheCorruptionException();
    }
    // Ownership moves from the local pointer to the implementation object, which deletes the
    // manifest when this tree is destroyed.
    m_pImpl = new CImpl(pManifestBin.release());
    Invariant();
}

CCacheFileFixedFsTree::~CCacheFileFixedFsTree()
{
    delete m_pImpl;
}

void CCacheFileFixedFsTree::Invariant() const
{
    ASSERT_CLASS_INVARIANT("Bad ManifestBin Ptr", m_pImpl != nullptr && m_pImpl->m_pManifestBin != nullptr);
}

void CCacheFileFixedFsTree::Write(ICacheFile* pFile)
{
    Invariant();
    ASSERT_PRE_CONDITION("pFile", pFile != nullptr);
    ASSERT_PRE_CONDITION("ferror(pFile) == 0", pFile == nullptr || !pFile->HasError());
    if (pFile == nullptr)
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    CCacheFileByteStream Stream(pFile, nullptr, 0);
    // Passes the same flag value as the reading constructor and GetImageSize, whereas the
    // constructor from memory passes false.
    if (!m_pImpl->m_pManifestBin->Write(true, Stream))
        throw CCacheWriteException(common::CErrorCodeException::eErrnoError);
    Invariant();
}

// This getter and the five after it take no lock and select no node.
uint32_t CCacheFileFixedFsTree::GetImageSize() const { return m_pImpl->m_pManifestBin->GetImageSize(true); }
uint32_t CCacheFileFixedFsTree::GetNumOfNodes() const { return m_pImpl->m_pManifestBin->GetNumOfNodes(); }
uint32_t CCacheFileFixedFsTree::GetCompressionBlkSize() const { return m_pImpl->m_pManifestBin->GetCompressionBlkSize(); }
uint32_t CCacheFileFixedFsTree::GetManifestFingerPrint() const { return m_pImpl->m_pManifestBin->GetManifestFingerPrint(); }
uint32_t CCacheFileFixedFsTree::GetUpdateState() const { return m_pImpl->m_pManifestBin->GetUpdateState(); }
uint32_t CCacheFileFixedFsTree::GetHeaderWord4() const { return m_pImpl->m_pManifestBin->GetHeaderWord4(); }

bool CCacheFileFixedFsTree::GetManifestNode(const char* cszPath, uint32_t* puNode)
{
    Invariant();
    ASSERT_PRE_CONDITION("cszPath", cszPath != nullptr);
    ASSERT_PRE_CONDITION("strlen(cszPath) < 255", cszPath == nullptr || strlen(cszPath) < cuMaxPath);
    ASSERT_PRE_CONDITION("puNode", puNode != nullptr);
    if (cszPath == nullptr || puNode == nullptr || strlen(cszPath) >= cuMaxPath)
        return false;
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    return m_pImpl->LookUpPath(cszPath, puNode);
}

bool CCacheFileFixedFsTree::GetManifestNode(uint32_t uFileId, uint32_t* puNode)
{
    Invariant();
    ASSERT_PRE_CONDITION("puNode", puNode != nullptr);
    if (puNode == nullptr)
        return false;
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    return m_pImpl->m_pManifestBin->FindNodeByFileId(uFileId, *puNode);
}

// Relies on LookUpPath leaving the found node selected: GetFileId on the manifest takes no node,
// so both steps must stay under the same lock. The output is written only on success.
bool CCacheFileFixedFsTree::GetFileId(const char* cszPath, uint32_t* puFileId)
{
    Invariant();
    ASSERT_PRE_CONDITION("cszPath", cszPath != nullptr);
    ASSERT_PRE_CONDITION("strlen(cszPath) < 255", cszPath == nullptr || strlen(cszPath) < cuMaxPath);
    ASSERT_PRE_CONDITION("puFileId", puFileId != nullptr);
    if (cszPath == nullptr || puFileId == nullptr || strlen(cszPath) >= cuMaxPath)
        return false;
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    uint32_t uNode = 0;
    if (!m_pImpl->LookUpPath(cszPath, &uNode))
        return false;
    *puFileId = m_pImpl->m_pManifestBin->GetFileId();
    return true;
}

// Fills a local element and copies it out at the end, so Elem keeps its old content on every
// failure.
bool CCacheFileFixedFsTree::GetManifestElement(uint32_t uNode, CManifestBinElem& Elem)
{
    Invariant();
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    CManifestBin& Manifest = *m_pImpl->m_pManifestBin;
    if (!Manifest.SetCurrentNode(uNode))
        return false;
    CManifestBinElem Filled;
    Filled.m_uNode = uNode;
    uint32_t uOther = 0;
    // Zero stands for no relative. As node 0 is the root, a parent of 0 is reported for the root
    // and for its direct children alike.
    Filled.m_uParentNode = Manifest.GetParentNode(uOther) ? uOther : 0;
    Filled.m_uNextSiblingNode = Manifest.GetNextSiblingNode(uOther) ? uOther : 0;
    Filled.m_uChildNode = Manifest.GetChildNode(uOther) ? uOther : 0;
    const bool bFile = Manifest.IsFile();
    // The three extra bits are added for files only; a directory is always plain eDir.
    uint32_t uType = bFile ? CManifestBinElem::eFile : CManifestBinElem::eDir;
    if (bFile)
    {
        if (Manifest.IsUserConfigFile())
            uType |= CManifestBinElem::eUserConfigFile;
        if (Manifest.IsRequiredForLaunch())
            uType |= CManifestBinElem::eRequiredForLaunch;
        if (Manifest.IsLocked())
            uType |= CManifestBinElem::eLocked;
    }
    Filled.m_eType = uType;
    // Everything that describes the node itself must be read before the walk below, which moves
    // the selection up the tree.
    Filled.m_uSize = Manifest.GetSize();

    // The path from the root, each name put in front of what is built so far. The walk is
    // bounded by the node count whatever the parent words say.
    std::string sPath;
    uint32_t uWalk = uNode;
    // Stops at node 0 without adding its name, so the root gets an empty path. For c inside b
    // inside a, the path grows from c to b\c to a\b\c. A loop in the parent links ends in failure
    // once as many steps as there are nodes have been taken.
    for (uint32_t uSteps = 0; uWalk != 0; ++uSteps)
    {
        if (uSteps >= Manifest.GetNumOfNodes() || !Manifest.SetCurrentNode(uWalk))
            return false;
        const std::string sName = Manifest.GetName();
        sPath = sPath.empty() ? sName : sName + "\\" + sPath;
        // Checked after each name, so the copy below needs at most 253 bytes with the terminator
        // and fits the element's 256.
        if (sPath.size() > cuMaxElementPath)
            return false;
        if (!Manifest.GetParentNode(uWalk))
            break;
    }
    memcpy(Filled.m_szName, sPath.c_str(), sPath.size() + 1);
    Manifest.SetCurrentNode(uNode);
    Elem = Filled;
    return true;
}

// Fails for a null output or a node that cannot be selected, and then leaves both outputs
// untouched.
bool CCacheFileFixedFsTree::GetNodeSize(uint32_t uNode, bool* pbIsFile, uint32_t* puSize)
{
    Invariant();
    ASSERT_PRE_CONDITION("pbIsFile", pbIsFile != nullptr);
    ASSERT_PRE_CONDITION("puSize", puSize != nullptr);
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    CManifestBin& Manifest = *m_pImpl->m_pManifestBin;
    if (pbIsFile == nullptr || puSize == nullptr || !Manifest.SetCurrentNode(uNode))
        return false;
    *pbIsFile = Manifest.IsFile();
    *puSize = Manifest.GetSize();
    return true;
}

// Changes the manifest held in memory only; nothing reaches a file until Write is called.
bool CCacheFileFixedFsTree::SetCacheSearchKey(uint32_t uNode, uint32_t uKey)
{
    Invariant();
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    ASSERT_PRE_CONDITION("ValidNode", uNode < m_pImpl->m_pManifestBin->GetNumOfNodes());
    if (!m_pImpl->m_pManifestBin->SetCurrentNode(uNode))
        return false;
    m_pImpl->m_pManifestBin->SetSearchKey(uKey);
    return true;
}

bool CCacheFileFixedFsTree::GetCacheSearchKey(uint32_t uNode, uint32_t* puKey)
{
    Invariant();
    ASSERT_PRE_CONDITION("puKey", puKey != nullptr);
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    ASSERT_PRE_CONDITION("ValidNode", uNode < m_pImpl->m_pManifestBin->GetNumOfNodes());
    if (puKey == nullptr || !m_pImpl->m_pManifestBin->SetCurrentNode(uNode))
        return false;
    *puKey = m_pImpl->m_pManifestBin->GetSearchKey();
    return true;
}

// False means either that the node lacks the flag or that it could not be selected; the caller
// cannot tell which. The next two queries work the same way.
bool CCacheFileFixedFsTree::IsUserConfigFile(uint32_t uNode)
{
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    return m_pImpl->m_pManifestBin->SetCurrentNode(uNode) && m_pImpl->m_pManifestBin->IsUserConfigFile();
}

bool CCacheFileFixedFsTree::IsRequiredForLaunch(uint32_t uNode)
{
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    return m_pImpl->m_pManifestBin->SetCurrentNode(uNode) && m_pImpl->m_pManifestBin->IsRequiredForLaunch();
}

bool CCacheFileFixedFsTree::IsLocked(uint32_t uNode)
{
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    return m_pImpl->m_pManifestBin->SetCurrentNode(uNode) && m_pImpl->m_pManifestBin->IsLocked();
}

// The manifest gathers the nodes itself, so no node is selected first, but the lock is still held
// for the whole scan.
void CCacheFileFixedFsTree::GetMinimumFootprintNodes(std::vector<uint32_t>* pNodes)
{
    Invariant();
    ASSERT_PRE_CONDITION("pNodes", pNodes != nullptr);
    if (pNodes == nullptr)
        return;
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    m_pImpl->m_pManifestBin->GetMinimumFootprintNodes(*pNodes);
}

void CCacheFileFixedFsTree::GetUserConfigFileNodes(std::vector<uint32_t>* pNodes)
{
    Invariant();
    ASSERT_PRE_CONDITION("pNodes", pNodes != nullptr);
    if (pNodes == nullptr)
        return;
    CCriticalSectionLock lock(&m_pImpl->m_cs);
    m_pImpl->m_pManifestBin->GetUserConfigFileNodes(*pNodes);
}

} // namespace Zarn
