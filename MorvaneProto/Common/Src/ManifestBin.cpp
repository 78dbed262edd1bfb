/*
 * Holds the binary image of a file tree in one buffer and answers queries on it without unpacking.
 * Loading checks the header, allocates, sets the table pointers and ends in CheckStructure, whose
 * range and cycle checks let later lookups follow stored indices unchecked. The held image has a
 * search key for each node even if the input had none, and Write can produce either form.
 * Navigation works on one current node, which FindNodeByPath may move. Child and sibling links use
 * 0, the root's index, for "none".
 */
#include "MorvaneProto/Common/Inc/ManifestBin.h"

#include "Common/Misc/Assert.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <initializer_list>

namespace Zarn {

namespace {

const char* const cszUnsupportedFromMemory = "Unsupported manifest version.";
const char* const cszUnsupportedFromFile = "Unsupported manifest version";
const char* const cszFailedToRead = "Failed to read manifest binary";

inline uint32_t GetU32(const uint8_t* p)
{
    // The casts come before the shifts: a byte would otherwise be promoted to int, and 0x80 or
    // more shifted by 24 does not fit one. Bytes 78 56 34 12 give 0x12345678.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void PutU32(uint8_t* p, uint32_t u)
{
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}

// The image size that the header's counts add up to, in 64 bits so that no count can wrap it;
// 0 when a count is impossible (no root, a bucket count that is no power of two, no room for
// even the root's empty name).
uint64_t SizeFromCounts(const uint8_t* pHeader, bool bWithSearchKeys)
{
    const uint64_t uNodes = GetU32(pHeader + 12);
    const uint64_t uNameSize = GetU32(pHeader + 28);
    const uint32_t uBuckets = GetU32(pHeader + 32);
    // The mask test leaves 0 only for a power of two: 8 & 7 is 0, 6 & 5 is 4. FindNodeByPath picks
    // a bucket by masking and needs this.
    if (uNodes == 0 || uNameSize == 0 || uBuckets == 0 || (uBuckets & (uBuckets - 1)) != 0)
        return 0;
    // With 3 nodes, 20 bytes of names, 4 buckets, 1 footprint entry and no user config entry, what
    // follows the nodes takes 20 + 4 * (4 + 3) + 4 = 52 bytes, plus 12 for search keys.
    uint64_t uSize = CManifestBin::cuHeaderSize + CManifestBin::cuNodeSize * uNodes + uNameSize
                     + 4 * (uint64_t(uBuckets) + uNodes) + 4 * uint64_t(GetU32(pHeader + 36))
                     + 4 * uint64_t(GetU32(pHeader + 40));
    if (bWithSearchKeys)
        uSize += 4 * uNodes;
    return uSize;
}

// The size of the image held in memory (always with search keys) for a header that has been
// read in the given form, or 0 when the header's counts and its size word disagree or the held
// image would not fit the size word.
uint32_t HeldSizeFor(const uint8_t* pHeader, bool bImageHasSearchKeys)
{
    const uint64_t uFormSize = SizeFromCounts(pHeader, bImageHasSearchKeys);
    if (uFormSize == 0 || uFormSize != GetU32(pHeader + 24))
        return 0;
    // Four more bytes per node make room for keys the input lacks.
    const uint64_t uHeld = bImageHasSearchKeys ? uFormSize : uFormSize + 4 * uint64_t(GetU32(pHeader + 12));
    return uHeld <= 0xFFFFFFFFu ? uint32_t(uHeld) : 0;
}

// A name that Windows could resolve to anything but an entry of its own folder: a separator,
// a drive or stream colon, or nothing but dots and blanks (".." and its look-alikes, which
// the system trims to "..").
bool IsSafeEntryName(const char* szName)
{
    if (*szName == '\0')
        return false;
    bool bOnlyDotsAndBlanks = true;
    for (const char* p = szName; *p != '\0'; ++p)
    {
        if (*p == '\\' || *p == '/' || *p == ':')
            return false;
        if (*p != '.' && *p != ' ')
            bOnlyDotsAndBlanks = false;
    }
    return !bOnlyDotsAndBlanks;
}

// Lets FILE handles go through the same code as other streams. The handle is borrowed: nothing
// here closes it.
class CFileStream : public CManifestBin::IByteStream
{
public:
    explicit CFileStream(FILE* pFile) : m_pFile(pFile) {}
    uint32_t Read(void* pBuffer, uint32_t uSize) override
    {
        return uint32_t(fread(pBuffer, 1, uSize, m_pFile));
    }
    uint32_t Write(const void* pData, uint32_t uSize) override
    {
        return uint32_t(fwrite(pData, 1, uSize, m_pFile));
    }

private:
    FILE* m_pFile;
};

} // namespace

// Each check opens the way to the next: four bytes for the version, a whole header for the counts,
// then sizes that agree before memory is allocated. The data is copied, so pData need not outlive
// the call.
CManifestBin::CManifestBin(bool bImageHasSearchKeys, const void* pData, uint32_t uLength)
    : m_uImageSize(0), m_pNodes(nullptr), m_pNames(nullptr), m_pHash(nullptr), m_pMinimumFootprint(nullptr),
      m_pUserConfig(nullptr), m_pSearchKeys(nullptr), m_uCurrentNode(0)
{
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    if (pBytes == nullptr || uLength < 4)
        throw CManifestBinException(cszFailedToRead);
    if (GetU32(pBytes) != cuFormatVersion)
        throw CManifestBinException(cszUnsupportedFromMemory);
    if (uLength < cuHeaderSize)
        throw CManifestBinException(cszFailedToRead);
    // The length given is the image's real size: the header must describe exactly that many
    // bytes before anything is allocated or copied.
    const uint32_t uHeld = HeldSizeFor(pBytes, bImageHasSearchKeys);
    if (uHeld == 0 || GetU32(pBytes + 24) != uLength)
        throw CManifestBinException(cszFailedToRead);

    m_pImage.reset(new uint8_t[uHeld]);
    memcpy(m_pImage.get(), pBytes, uLength);
    memset(m_pImage.get() + uLength, 0, uHeld - uLength);
    m_uImageSize = uHeld;
    SetWord(6, uHeld);
    SetUpTables();
    // The stored sum covers the form supplied, not the one now held, so that form is summed.
    // ComputeChecksum puts the matching size into word 6 by itself.
    if (ComputeChecksum(bImageHasSearchKeys) != Word(13))
        throw CManifestBinException(cszFailedToRead);
    CheckStructure();
}

CManifestBin::CManifestBin(bool bImageHasSearchKeys, FILE* pFile)
    : m_uImageSize(0), m_pNodes(nullptr), m_pNames(nullptr), m_pHash(nullptr), m_pMinimumFootprint(nullptr),
      m_pUserConfig(nullptr), m_pSearchKeys(nullptr), m_uCurrentNode(0)
{
    CFileStream stream(pFile);
    ReadFromStream(bImageHasSearchKeys, stream);
}

CManifestBin::CManifestBin(bool bImageHasSearchKeys, IByteStream& stream)
    : m_uImageSize(0), m_pNodes(nullptr), m_pNames(nullptr), m_pHash(nullptr), m_pMinimumFootprint(nullptr),
      m_pUserConfig(nullptr), m_pSearchKeys(nullptr), m_uCurrentNode(0)
{
    ReadFromStream(bImageHasSearchKeys, stream);
}

CManifestBin::~CManifestBin()
{
}

// Reads the header first, since its counts say how much more to ask for. Bytes after the image are
// not requested from the stream.
void CManifestBin::ReadFromStream(bool bImageHasSearchKeys, IByteStream& stream)
{
    uint8_t header[cuHeaderSize];
    if (stream.Read(header, cuHeaderSize) != cuHeaderSize)
    {
        printf("Error in reading file\n");
        fflush(stdout);
        SHIPPED_ASSERT(!"Manifest header read whole");
        throw CManifestBinException(cszFailedToRead);
    }
    if (GetU32(header) != cuFormatVersion)
        throw CManifestBinException(cszUnsupportedFromFile);
    const uint32_t uHeld = HeldSizeFor(header, bImageHasSearchKeys);
    if (uHeld == 0)
        throw CManifestBinException(cszFailedToRead);

    // A stream's real length is not known in advance, so the image grows with what actually
    // arrives: a header that claims gigabytes costs no more than the bytes behind it.
    const uint32_t uFormSize = GetU32(header + 24);
    // Cannot wrap: HeldSizeFor only accepts a size equal to a sum that includes cuHeaderSize.
    const uint32_t uWanted = uFormSize - cuHeaderSize;
    const uint32_t cuStep = 1u << 20;
    std::vector<uint8_t> body;
    uint32_t uGot = 0;
    while (uGot < uWanted)
    {
        const uint32_t uChunk = std::min(cuStep, uWanted - uGot);
        body.resize(size_t(uGot) + uChunk);
        const uint32_t uRead = stream.Read(body.data() + uGot, uChunk);
        uGot += uRead;
        // A short count is not retried, so a stream's Read has to deliver everything asked for in
        // one call. uGot is raised first so that the message shows the total.
        if (uRead != uChunk)
        {
            printf("read %" PRIu32 " bytes when trying to read %" PRIu32 "\n", uGot, uWanted);
            fflush(stdout);
            throw CManifestBinException(cszFailedToRead);
        }
    }

    m_pImage.reset(new uint8_t[uHeld]);
    memcpy(m_pImage.get(), header, cuHeaderSize);
    if (uWanted > 0)
        memcpy(m_pImage.get() + cuHeaderSize, body.data(), uWanted);
    memset(m_pImage.get() + uFormSize, 0, uHeld - uFormSize);
    m_uImageSize = uHeld;
    SetWord(6, uHeld);
    SetUpTables();
    if (bImageHasSearchKeys && ComputeChecksum(true) != Word(13))
        throw CManifestBinException(cszFailedToRead);
    CheckStructure();
}

// Lays the table pointers over the image in stored order. They point into m_pImage and must be set
// again if it is replaced. Search keys come last, which is what lets GetImageSize leave them off
// by shortening the image.
void CManifestBin::SetUpTables()
{
    const uint32_t uNodes = Word(3);
    uint8_t* p = m_pImage.get() + cuHeaderSize;
    m_pNodes = p;
    p += size_t(cuNodeSize) * uNodes;
    m_pNames = reinterpret_cast<const char*>(p);
    p += Word(7);
    m_pHash = p;
    p += 4 * (size_t(Word(8)) + uNodes);
    m_pMinimumFootprint = p;
    p += 4 * size_t(Word(9));
    m_pUserConfig = p;
    p += 4 * size_t(Word(10));
    m_pSearchKeys = p;
}

// Every index the walks and lookups follow stays inside the image, and none of the links can
// lead round in a circle.
void CManifestBin::CheckStructure() const
{
    const uint32_t uNodes = Word(3);
    const uint32_t uNameSize = Word(7);
    const uint32_t uBuckets = Word(8);
    // strlen on a stored name relies on this last NUL. The index cannot wrap, because
    // SizeFromCounts refuses a name size of 0.
    if (m_pNames[uNameSize - 1] != '\0')
        throw CManifestBinException(cszFailedToRead);

    std::vector<uint8_t> inDegree(uNodes, 0);
    for (uint32_t n = 0; n < uNodes; ++n)
    {
        if (NodeWord(n, 0) >= uNameSize || Parent(n) >= uNodes || Sibling(n) >= uNodes || Child(n) >= uNodes)
            throw CManifestBinException(cszFailedToRead);
        if (n != 0 && !IsSafeEntryName(StoredName(n)))
            throw CManifestBinException(cszFailedToRead);
        // The links were range-checked just above, so they can index inDegree. A second link to
        // the same node is refused at once, so the byte counter cannot overflow.
        for (uint32_t uTarget : {Sibling(n), Child(n)})
            if (uTarget != 0 && ++inDegree[uTarget] > 1)
                throw CManifestBinException(cszFailedToRead);
    }
    // The root is its own parent, so MatchAncestry can climb past the top and simply stays there.
    if (Parent(0) != 0)
        throw CManifestBinException(cszFailedToRead);

    // Every parent chain ends at the root: 0 unknown, 1 on the chain being followed, 2 known good.
    std::vector<uint8_t> state(uNodes, 0);
    state[0] = 2;
    std::vector<uint32_t> chain;
    for (uint32_t n = 1; n < uNodes; ++n)
    {
        uint32_t u = n;
        // Follows parents until it meets a marked node. If 1 and 2 are each other's parents, the
        // walk marks both and comes back to 1 in state 1, which is a circle. Settled nodes are not
        // followed again, so the work grows only with the node count.
        while (state[u] == 0)
        {
            state[u] = 1;
            chain.push_back(u);
            u = Parent(u);
        }
        if (state[u] == 1)
            throw CManifestBinException(cszFailedToRead);
        for (uint32_t v : chain)
            state[v] = 2;
        chain.clear();
    }

    // Child and sibling links: each node is entered by at most one link, so every component of
    // that graph is a tree hanging from a node nobody links to, or holds a cycle. Walking down
    // from the unlinked nodes must reach every node.
    uint32_t uReached = 0;
    std::vector<uint32_t> stack;
    for (uint32_t n = 0; n < uNodes; ++n)
    {
        if (inDegree[n] != 0 && n != 0)
            continue;
        stack.push_back(n);
        // An explicit stack, since recursion along a long sibling chain could go as deep as the
        // number of nodes. With at most one link into each node, none is counted twice.
        while (!stack.empty())
        {
            const uint32_t u = stack.back();
            stack.pop_back();
            ++uReached;
            if (Sibling(u) != 0)
                stack.push_back(Sibling(u));
            if (Child(u) != 0)
                stack.push_back(Child(u));
        }
    }
    // Among 4 nodes where 2 and 3 are each other's siblings, neither is a starting point, so at
    // most 2 are reached and the image is refused.
    if (uReached != uNodes)
        throw CManifestBinException(cszFailedToRead);

    for (uint32_t b = 0; b < uBuckets; ++b)
    {
        const uint32_t uStart = GetU32(m_pHash + 4 * size_t(b));
        // A start counts words from the beginning of the hash table, buckets included: with 4
        // buckets and 3 nodes it must lie in 4 to 6. Testing the lower bound first keeps the
        // subtraction from wrapping.
        if (uStart != cuEmptyBucket && (uStart < uBuckets || uStart - uBuckets >= uNodes))
            throw CManifestBinException(cszFailedToRead);
    }
    for (uint32_t i = 0; i < uNodes; ++i)
    {
        const uint32_t uChainWord = GetU32(m_pHash + 4 * (size_t(uBuckets) + i));
        if ((uChainWord & ~cuLastInChain) >= uNodes)
            throw CManifestBinException(cszFailedToRead);
        // The last word ends every chain that runs into it, so no walk passes the table's end.
        if (i == uNodes - 1 && (uChainWord & cuLastInChain) == 0)
            throw CManifestBinException(cszFailedToRead);
    }
    for (uint32_t i = 0; i < Word(9); ++i)
        if (GetU32(m_pMinimumFootprint + 4 * size_t(i)) >= uNodes)
            throw CManifestBinException(cszFailedToRead);
    for (uint32_t i = 0; i < Word(10); ++i)
        if (GetU32(m_pUserConfig + 4 * size_t(i)) >= uNodes)
            throw CManifestBinException(cszFailedToRead);
}

// Sums the image as it looks in the chosen form: word 6 holds that form's size, and words 12 and
// 13 count as 0, the latter because a sum cannot cover itself. The words are changed in the image
// and then put back, so this must not run while another thread uses the same object.
uint32_t CManifestBin::ComputeChecksum(bool bWithSearchKeys)
{
    const uint32_t uSize = GetImageSize(bWithSearchKeys);
    const uint32_t uSaved6 = Word(6);
    const uint32_t uSaved12 = Word(12);
    const uint32_t uSaved13 = Word(13);
    SetWord(6, uSize);
    SetWord(12, 0);
    SetWord(13, 0);
    // Started from 0, not from zlib's usual 1: that is what the servers compute.
    const uint32_t uSum = uint32_t(adler32(0L, m_pImage.get(), uSize));
    SetWord(6, uSaved6);
    SetWord(12, uSaved12);
    SetWord(13, uSaved13);
    return uSum;
}

// True means that fwrite took all the bytes; the file is neither flushed nor closed here.
bool CManifestBin::Write(bool bWithSearchKeys, FILE* pFile)
{
    CFileStream stream(pFile);
    return Write(bWithSearchKeys, stream);
}

// Sends the first GetImageSize bytes with the checksum and size word of that form. Afterwards word
// 13 keeps the new sum, while word 6 returns to the held size.
bool CManifestBin::Write(bool bWithSearchKeys, IByteStream& stream)
{
    const uint32_t uSize = GetImageSize(bWithSearchKeys);
    SetWord(13, ComputeChecksum(bWithSearchKeys));
    const uint32_t uSaved6 = Word(6);
    SetWord(6, uSize);
    const uint32_t uWritten = stream.Write(m_pImage.get(), uSize);
    SetWord(6, uSaved6);
    return uWritten == uSize;
}

uint32_t CManifestBin::GetImageSize(bool bWithSearchKeys) const
{
    return bWithSearchKeys ? m_uImageSize : m_uImageSize - 4 * Word(3);
}

void CManifestBin::GetMinimumFootprintNodes(std::vector<uint32_t>& vecNodes) const
{
    // Appends, so what the vector already holds stays in front.
    vecNodes.reserve(vecNodes.size() + Word(9));
    for (uint32_t i = 0; i < Word(9); ++i)
        vecNodes.push_back(GetU32(m_pMinimumFootprint + 4 * size_t(i)));
}

void CManifestBin::GetUserConfigFileNodes(std::vector<uint32_t>& vecNodes) const
{
    vecNodes.reserve(vecNodes.size() + Word(10));
    for (uint32_t i = 0; i < Word(10); ++i)
        vecNodes.push_back(GetU32(m_pUserConfig + 4 * size_t(i)));
}

bool CManifestBin::SetCurrentNode(uint32_t uNode)
{
    // Keeps m_uCurrentNode below the node count, which NodeWord and the search key accessors rely
    // on without checking.
    if (uNode >= Word(3))
        return false;
    m_uCurrentNode = uNode;
    return true;
}

bool CManifestBin::GetCurrentNode(uint32_t& uNode) const
{
    uNode = m_uCurrentNode;
    return true;
}

// The root stores 0 as its parent, which is also a valid index, so it is recognised by its own
// index instead. On false uNode is left alone, and MoveToParentNode relies on that.
bool CManifestBin::GetParentNode(uint32_t& uNode) const
{
    if (m_uCurrentNode == 0)
        return false;
    uNode = Parent(m_uCurrentNode);
    return true;
}

bool CManifestBin::GetNextSiblingNode(uint32_t& uNode) const
{
    if (Sibling(m_uCurrentNode) == 0)
        return false;
    uNode = Sibling(m_uCurrentNode);
    return true;
}

bool CManifestBin::GetChildNode(uint32_t& uNode) const
{
    if (Child(m_uCurrentNode) == 0)
        return false;
    uNode = Child(m_uCurrentNode);
    return true;
}

// Passes the current node as the output: the link is read before the assignment, and a failed step
// leaves the position unchanged. The two methods below work the same way.
bool CManifestBin::MoveToParentNode()
{
    return GetParentNode(m_uCurrentNode);
}

bool CManifestBin::MoveToNextSiblingNode()
{
    return GetNextSiblingNode(m_uCurrentNode);
}

bool CManifestBin::MoveToChildNode()
{
    return GetChildNode(m_uCurrentNode);
}

// Except for the root, the pointer leads into the image and must not be used after this object is
// gone.
const char* CManifestBin::GetName() const
{
    return m_uCurrentNode == 0 ? "" : StoredName(m_uCurrentNode);
}

uint32_t CManifestBin::GetSearchKey() const
{
    return GetU32(m_pSearchKeys + 4 * size_t(m_uCurrentNode));
}

// Written straight into the image, so the form with keys carries it; Write brings the checksum up
// to date.
void CManifestBin::SetSearchKey(uint32_t uKey)
{
    PutU32(m_pSearchKeys + 4 * size_t(m_uCurrentNode), uKey);
}

// A linear scan with the root included; the lowest index wins if an id occurs twice.
bool CManifestBin::FindNodeByFileId(uint32_t uFileId, uint32_t& uNode) const
{
    for (uint32_t n = 0; n < Word(3); ++n)
    {
        if (NodeWord(n, 2) == uFileId)
        {
            uNode = n;
            return true;
        }
    }
    return false;
}

// Looks up the last component in the hash table and lets MatchAncestry judge each entry of that
// name. Names are compared byte for byte, so case counts. uNode is set only on success, but a path
// with ".." can move the current node.
bool CManifestBin::FindNodeByPath(const std::string& sPath, uint32_t& uNode)
{
    // Trailing backslashes are ignored; an empty path, or one of backslashes only, is not found.
    const size_t uLast = sPath.find_last_not_of('\\');
    if (uLast == std::string::npos)
        return false;
    const size_t uSep = sPath.rfind('\\', uLast);
    const size_t uNameStart = uSep == std::string::npos ? 0 : uSep + 1;
    const char* pName = sPath.data() + uNameStart;
    const size_t uNameLength = uLast + 1 - uNameStart;

    // The folder part, split at runs of backslashes; a leading backslash leaves an empty first
    // component, which only the root's own (empty) name matches.
    std::vector<std::string> vecDirParts;
    if (uSep != std::string::npos)
    {
        // Skips the whole run of backslashes before the name. For "\a" nothing is left, so the
        // parts stay empty and the path means the same as "a".
        const size_t uDirEnd = sPath.find_last_not_of('\\', uSep);
        if (uDirEnd != std::string::npos)
        {
            size_t uPos = 0;
            if (sPath[0] == '\\')
            {
                vecDirParts.push_back(std::string());
                uPos = sPath.find_first_not_of('\\');
            }
            while (uPos <= uDirEnd)
            {
                size_t uEnd = sPath.find('\\', uPos);
                if (uEnd == std::string::npos || uEnd > uDirEnd + 1)
                    uEnd = uDirEnd + 1;
                vecDirParts.push_back(sPath.substr(uPos, uEnd - uPos));
                uPos = sPath.find_first_not_of('\\', uEnd);
                if (uPos == std::string::npos)
                    break;
            }
        }
    }

    const uint32_t uBuckets = Word(8);
    // The initial value 1 and the mask have to match how the stored table was built, or names
    // would be sought in the wrong bucket.
    const uint32_t uBucket = Lookup2(pName, uint32_t(uNameLength), 1) & (uBuckets - 1);
    uint32_t uIndex = GetU32(m_pHash + 4 * size_t(uBucket));
    if (uIndex == cuEmptyBucket)
        return false;
    // A chain is a run of consecutive words ending at the flagged one. CheckStructure requires the
    // flag on the table's last word, so the loop ends.
    for (;; ++uIndex)
    {
        const uint32_t uChainWord = GetU32(m_pHash + 4 * size_t(uIndex));
        const uint32_t uCandidate = uChainWord & ~cuLastInChain;
        if (NameEquals(uCandidate, pName, uNameLength) && MatchAncestry(uCandidate, vecDirParts))
        {
            uNode = uCandidate;
            return true;
        }
        if ((uChainWord & cuLastInChain) != 0)
            return false;
    }
}

// Climbs from the candidate while reading the folder parts from last to first. For "a\x\..\f" the
// ".." makes uSkip 1, "x" uses it up, and "a" is compared with the parent of "f".
bool CManifestBin::MatchAncestry(uint32_t uNode, const std::vector<std::string>& vecDirParts)
{
    if (vecDirParts.empty())
        return Parent(uNode) == 0;
    uint32_t uAncestor = uNode;
    uint32_t uSkip = 0;
    bool bWalkedFromRoot = false;
    for (size_t i = vecDirParts.size(); i-- > 0;)
    {
        const std::string& sPart = vecDirParts[i];
        if (sPart == ".")
            continue;
        if (sPart == "..")
        {
            if (i == 0)
                return false;
            // The folders that ".." climbs out of must exist, or a made-up name could be
            // cancelled out and the path would still be found.
            if (!bWalkedFromRoot && !WalkFromRoot(vecDirParts, i))
                return false;
            bWalkedFromRoot = true;
            ++uSkip;
            continue;
        }
        if (uSkip > 0)
        {
            --uSkip;
            continue;
        }
        uAncestor = Parent(uAncestor);
        if (!NameEquals(uAncestor, sPart.data(), sPart.size()))
            return false;
    }
    // A remainder means more ".." than folders, as in "x\..\..\f", where one is left over.
    return uSkip == 0;
}

// Checks that the first uCount parts lead through existing folders, with ".." as a step up that
// fails at the root. It works on the current node and leaves it where the walk ended, so callers
// cannot count on their old position.
bool CManifestBin::WalkFromRoot(const std::vector<std::string>& vecDirParts, size_t uCount)
{
    First();
    for (size_t i = 0; i < uCount; ++i)
    {
        const std::string& sPart = vecDirParts[i];
        if (sPart.empty() || sPart == ".")
            continue;
        if (sPart == "..")
        {
            if (!MoveToParentNode())
                return false;
            continue;
        }
        uint32_t uChild = Child(m_uCurrentNode);
        while (uChild != 0 && !NameEquals(uChild, sPart.data(), sPart.size()))
            uChild = Sibling(uChild);
        if (uChild == 0)
            return false;
        m_uCurrentNode = uChild;
    }
    return true;
}

const char* CManifestBin::StoredName(uint32_t uNode) const
{
    return m_pNames + NodeWord(uNode, 0);
}

bool CManifestBin::NameEquals(uint32_t uNode, const char* pName, size_t uLength) const
{
    // The name table ends in a NUL, so the stored name is terminated within it.
    const char* szStored = StoredName(uNode);
    // Lengths are compared first because pName need not be terminated and memcmp must stay within
    // both names.
    return strlen(szStored) == uLength && memcmp(szStored, pName, uLength) == 0;
}

uint32_t CManifestBin::Word(uint32_t uIndex) const
{
    // The index counts words, not bytes: Word(6) sits at byte 24, where HeldSizeFor reads the
    // size.
    return GetU32(m_pImage.get() + 4 * size_t(uIndex));
}

void CManifestBin::SetWord(uint32_t uIndex, uint32_t uValue)
{
    PutU32(m_pImage.get() + 4 * size_t(uIndex), uValue);
}

uint32_t CManifestBin::NodeWord(uint32_t uNode, uint32_t uWord) const
{
    return GetU32(m_pNodes + size_t(cuNodeSize) * uNode + 4 * size_t(uWord));
}

// The mixing step of the public lookup2 hash. Its arguments are changed in place and used many
// times, so they must be plain variables. The order and shift counts decide the bucket, so a
// change would make names in stored tables impossible to find.
#define LOOKUP2_MIX(a, b, c)                                                                     \
    do                                                                                           \
    {                                                                                            \
        a -= b; a -= c; a ^= (c >> 13);                                                          \
        b -= c; b -= a; b ^= (a << 8);                                                           \
        c -= a; c -= b; c ^= (b >> 13);                                                          \
        a -= b; a -= c; a ^= (c >> 12);                                                          \
        b -= c; b -= a; b ^= (a << 16);                                                          \
        c -= a; c -= b; c ^= (b >> 5);                                                           \
        a -= b; a -= c; a ^= (c >> 3);                                                           \
        b -= c; b -= a; b ^= (a << 10);                                                          \
        c -= a; c -= b; c ^= (b >> 15);                                                          \
    } while (0)

// Hashes blocks of 12 bytes, then the rest. For 14 bytes, one block is mixed, c gains 14, and the
// last two bytes go into a as k[1] << 8 and k[0] before the final mix.
uint32_t CManifestBin::Lookup2(const void* pData, uint32_t uLength, uint32_t uInitialValue)
{
    const uint8_t* k = static_cast<const uint8_t*>(pData);
    uint32_t a = 0x9E3779B9u;
    uint32_t b = 0x9E3779B9u;
    uint32_t c = uInitialValue;
    uint32_t uLeft = uLength;
    while (uLeft >= 12)
    {
        a += GetU32(k);
        b += GetU32(k + 4);
        c += GetU32(k + 8);
        LOOKUP2_MIX(a, b, c);
        k += 12;
        uLeft -= 12;
    }
    // The length takes the lowest byte's place in c, which is why leftover bytes 8 to 10 start at
    // a shift of 8.
    c += uLength;
    switch (uLeft)
    {
    case 11: c += uint32_t(k[10]) << 24; // fall through
    case 10: c += uint32_t(k[9]) << 16;  // fall through
    case 9: c += uint32_t(k[8]) << 8;    // fall through
    case 8: b += uint32_t(k[7]) << 24;   // fall through
    case 7: b += uint32_t(k[6]) << 16;   // fall through
    case 6: b += uint32_t(k[5]) << 8;    // fall through
    case 5: b += k[4];                   // fall through
    case 4: a += uint32_t(k[3]) << 24;   // fall through
    case 3: a += uint32_t(k[2]) << 16;   // fall through
    case 2: a += uint32_t(k[1]) << 8;    // fall through
    case 1: a += k[0];
    default: break;
    }
    LOOKUP2_MIX(a, b, c);
    return c;
}

#undef LOOKUP2_MIX

} // namespace Zarn
