/*
 * Answers the cache interface from two objects made in the constructor: a manifest tree for
 * questions about paths, nodes and sizes, and a server connection for the bytes of files. A path
 * becomes a node in the tree, the node an element, and Read adds the file id that the connection
 * needs. Both objects are owned through raw pointers until the destructor deletes them, and no
 * method replaces them in between. Since nothing is stored, reading the same range twice asks the
 * connection twice.
 */
#include "MorvaneProto/Client/Src/CacheNone.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace Zarn {

namespace {

// The limit leaves room for the terminator: the checks accept a path of 254 characters and refuse
// one of 255.
const size_t cuMaxPath = 255;

// Releases the manifest block with free; a unique_ptr's default deleter would call delete, which
// must not be paired with free's kind of memory.
struct SFreeBlock
{
    void operator()(uint8_t* p) const { free(p); }
};

} // namespace

// The new objects stay in local owners until both exist. A constructor that throws never runs its
// own destructor, so a raw member set too early would leak if the login, the fetch or the parsing
// failed.
CCacheNone::CCacheNone(const CThreadSafeRefCountedPtr<IContentTicketSource>& pTickets, uint32_t uAppId,
                       uint32_t uAppVersion, const char* cszLocalBaseDir, const std::string& sUserName)
    : ICache(uAppId, cszLocalBaseDir), m_uAppVersion(uAppVersion), m_pContentServerConnection(nullptr),
      m_pFsTree(nullptr)
{
    std::unique_ptr<CContentServerConnection> pConnection(
        new CContentServerConnection(pTickets, sUserName, uAppId, uAppVersion));
    uint8_t* pu8Manifest = nullptr;
    uint32_t uManifestSize = 0;
    pConnection->GetManifest(&pu8Manifest, &uManifestSize);
    // Owns the block before the tree is built, so it is freed both when the constructor ends and
    // when a damaged image makes the tree throw.
    const std::unique_ptr<uint8_t, SFreeBlock> pManifestBlock(pu8Manifest);
    std::unique_ptr<CCacheFileFixedFsTree> pFsTree(new CCacheFileFixedFsTree(pu8Manifest, uManifestSize));
    m_pContentServerConnection = pConnection.release();
    m_pFsTree = pFsTree.release();
    Invariant();
}

CCacheNone::~CCacheNone()
{
    delete m_pFsTree;
    m_pFsTree = nullptr;
    delete m_pContentServerConnection;
    m_pContentServerConnection = nullptr;
}

// The reference is good only as long as this cache lives, since the destructor deletes the
// connection.
CContentServerConnection& CCacheNone::GetConnection()
{
    return *m_pContentServerConnection;
}

// Goes from path to node to element, and writes to pInfo only after every lookup has succeeded, so
// on false the caller's structure is as it was.
bool CCacheNone::GetFileInfo(const char* cszPath, TFileInfo* pInfo)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullPathPtr", cszPath != nullptr);
    // The null test comes first in each condition so that evaluating the assertion itself never
    // dereferences a null path.
    ASSERT_PRE_CONDITION("NonNullPath", cszPath == nullptr || cszPath[0] != '\0');
    ASSERT_PRE_CONDITION("PathNotTooBig", cszPath == nullptr || strlen(cszPath) < cuMaxPath);
    ASSERT_PRE_CONDITION("NonNullElementPtr", pInfo != nullptr);
    // The empty path would find the root, and a longer path than a cache holds none.
    if (cszPath == nullptr || cszPath[0] == '\0' || strlen(cszPath) >= cuMaxPath || pInfo == nullptr)
        return false;
    uint32_t uNode = 0;
    if (!m_pFsTree->GetManifestNode(cszPath, &uNode))
        return false;
    CManifestBinElem Elem;
    const bool bRet = m_pFsTree->GetManifestElement(uNode, Elem);
    DEBUG_ASSERT(bRet);
    if (!bRet)
        return false;
    pInfo->uReserved = 0;
    // A name longer than the field is cut to leave room for the terminator, which memcpy does not
    // add.
    const size_t uNameLen = strnlen(Elem.m_szName, sizeof(pInfo->szName) - 1);
    memcpy(pInfo->szName, Elem.m_szName, uNameLen);
    pInfo->szName[uNameLen] = '\0';
    if (Elem.IsDir())
    {
        pInfo->uIsDir = 1;
    }
    else
    {
        DEBUG_ASSERT(Elem.IsFile());
        pInfo->uIsDir = 0;
    }
    pInfo->uSize = Elem.m_uSize;
    // Every time word gets the moment of the call, so two calls for an unchanged file can report
    // different times.
    const uint32_t uTime = StatCacheFile(cszPath);
    for (uint32_t& uTimeWord : pInfo->u32Times)
        uTimeWord = uTime;
    return true;
}

void CCacheNone::Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf, uint32_t* puBytesRead,
                      uint32_t* puUncachedBytes)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullBytesReadPtr", puBytesRead != nullptr);
    ASSERT_PRE_CONDITION("NonNullUncachedBytesPtr", puUncachedBytes != nullptr);
    if (puBytesRead == nullptr || puUncachedBytes == nullptr || cszFile == nullptr)
        throw CCacheInternalErrorException();
    // Only files of the manifest have data; anything else would ask the server for a file id
    // that does not exist.
    uint32_t uNode = 0;
    CManifestBinElem Elem;
    uint32_t uFileId = 0;
    // The order matters: the element lookup needs the node found before it, and IsFile needs the
    // filled element. A directory ends here as not found, like an unknown path.
    if (!m_pFsTree->GetManifestNode(cszFile, &uNode) || !m_pFsTree->GetManifestElement(uNode, Elem) ||
        !Elem.IsFile() || !GetFileId(cszFile, &uFileId))
        throw CCacheNotFoundException();
    uint32_t uBytesRead = 0;
    m_pContentServerConnection->Read(uFileId, pu8Buf, uOffset, uLen, &uBytesRead);
    // Fewer bytes than the file holds in the range would reach the caller as a whole read.
    const uint32_t uAvailable = uOffset >= Elem.m_uSize ? 0 : Elem.m_uSize - uOffset;
    // For a file of 100000 bytes, a read of 32768 at offset 98304 expects only the 1696 bytes
    // left. At or past the end it expects 0, and testing the offset before subtracting keeps the
    // unsigned difference from wrapping.
    const uint32_t uExpected = uLen < uAvailable ? uLen : uAvailable;
    if (uBytesRead < uExpected)
    {
        // A short answer is not a system error, so no stale errno from an earlier call may be
        // standing when the exception is built.
        errno = 0;
        throw CCacheReadException();
    }
    *puBytesRead = uBytesRead;
    *puUncachedBytes = uBytesRead;
}

// Unlike GetFileInfo, this lets the empty path through, and the tree answers it with the root.
bool CCacheNone::GetManifestNode(const char* cszPath, uint32_t* puNode)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullPathPtr", cszPath != nullptr);
    ASSERT_PRE_CONDITION("NonNullElemPtrPtr", puNode != nullptr);
    if (cszPath == nullptr || puNode == nullptr)
        return false;
    return m_pFsTree->GetManifestNode(cszPath, puNode);
}

bool CCacheNone::GetManifestElement(uint32_t uNode, CManifestBinElem& Elem)
{
    Invariant();
    return m_pFsTree->GetManifestElement(uNode, Elem);
}

// The path does not affect the answer, so a name outside the manifest gets a time too.
uint32_t CCacheNone::StatCacheFile(const char* cszFile)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullPathPtr", cszFile != nullptr);
    return static_cast<uint32_t>(time(nullptr));
}

// Only the application's id and version carry information. A caller working out a fill ratio must
// allow for 0 entries in use out of 0.
void CCacheNone::GetCacheStatus(TCacheStatus* pCacheStatus)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullStructPtr", pCacheStatus != nullptr);
    if (pCacheStatus == nullptr)
        return;
    pCacheStatus->u32CacheType = 0;
    pCacheStatus->u32FileVersion = 0;
    pCacheStatus->u32AppId = m_uAppId;
    pCacheStatus->u32AppVersionId = m_uAppVersion;
    pCacheStatus->u32DataBlockSize = 0;
    pCacheStatus->u32MaxEntries = 0;
    pCacheStatus->u32EntriesInUse = 0;
    pCacheStatus->u32CacheFileSize = 0;
}

bool CCacheNone::GetFileId(const char* cszFile, uint32_t* puFileId)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullPathPtr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("NonNullElemPtrPtr", puFileId != nullptr);
    if (cszFile == nullptr || puFileId == nullptr)
        return false;
    return m_pFsTree->GetFileId(cszFile, puFileId);
}

void CCacheNone::ResizeCache(uint32_t)
{
    Invariant();
}

void CCacheNone::FlushCache()
{
    Invariant();
}

void CCacheNone::GetMinimumFootprintNodes(std::vector<uint32_t>*)
{
    throw std::runtime_error("not implemented");
}

void CCacheNone::GetUserConfigFileNodes(std::vector<uint32_t>*)
{
    throw std::runtime_error("not implemented");
}

bool CCacheNone::IsPresent(const char*, uint32_t, uint32_t)
{
    return false;
}

bool CCacheNone::IsAnyPartPresent(const char*, uint32_t, uint32_t)
{
    return false;
}

uint32_t CCacheNone::GetNumOfNodes()
{
    Invariant();
    return m_pFsTree->GetNumOfNodes();
}

uint32_t CCacheNone::GetManifestHeaderWord4()
{
    Invariant();
    return m_pFsTree->GetHeaderWord4();
}

// UncachedList is neither filled nor emptied, so whatever the caller left in it stays.
void CCacheNone::GetUncachedList(const char* cszFile, uint32_t uOffset, uint32_t uLen, TUncachedList& UncachedList)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheNone::GetUncachedList - Bad FileNamePtr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("CCacheNone::GetUncachedList - FileName too long",
                         cszFile == nullptr || strlen(cszFile) < cuMaxPath);
    // The list comes by reference, so it is always given.
    ASSERT_PRE_CONDITION("CCacheNone::GetUncachedList - Bad length", uLen != 0);
}

// The data is dropped: IsPresent still answers false afterwards, and Read still goes to the
// server.
void CCacheNone::AddToCache(const char* cszFile, uint32_t uOffset, uint32_t uLen, const uint8_t* pu8DataBuf)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheNone::AddToCache - Bad FileNamePtr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("CCacheNone::AddToCache - FileName too long", cszFile == nullptr || strlen(cszFile) < cuMaxPath);
    ASSERT_PRE_CONDITION("CCacheNone::AddToCache - Bad length", uLen != 0);
    ASSERT_PRE_CONDITION("CCacheNone::AddToCache - Null buffer ptr", pu8DataBuf != nullptr);
}

void CCacheNone::GetLoadInProgress(char* szPath)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheNone::GetLoadInProgress - Bad FileNamePtr", szPath != nullptr);
    // No load is ever in progress here.
    if (szPath != nullptr)
        szPath[0] = '\0';
}

} // namespace Zarn
