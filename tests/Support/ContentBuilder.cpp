/*
 * Keeps a tree of named entries in memory and turns it into two byte images, a manifest and a
 * checksum table. Entries are added through MakePath and looked up through Find. The outputs start
 * from FlattenTree, which lays the tree out as a list and numbers its nodes and files afresh, so
 * the manifest, the checksum table and GetFileId agree as long as the tree is not changed between
 * the calls. Building changes nothing in the tree, so it can be repeated, also after further
 * entries were added.
 */
#include "Support/ContentBuilder.h"

#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Common/Inc/FileIdChecksumTable.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testcontent {

// One node of the tree, owned by its parent's map. The map keeps names in byte order, which fixes
// the node order of the manifest, and the pointers keep an entry's address stable while siblings
// are added.
struct CContentBuilder::SEntry
{
    bool bFile = false;
    std::string sContents;
    uint32_t u32Flags = 0;
    std::map<std::string, std::unique_ptr<SEntry>> mapChildren;
};

namespace {

const uint32_t cuNone = 0xFFFFFFFF;
const uint32_t cuFileFlag = 0x4000;

struct SFlatNode
{
    // Untyped because the entry type is private to CContentBuilder and cannot be named here; the
    // users cast it back.
    const void* pEntry;
    std::string sName;
    // Parent, sibling and child are indexes into the flat list. 0 means no sibling or no child,
    // which is unambiguous because index 0 is the root, and the root is never either.
    uint32_t u32Parent;
    uint32_t u32Sibling;
    uint32_t u32Child;
    uint32_t u32FileId;
};

void PutU32(std::string& s, uint32_t u)
{
    // Writes the low byte first whatever the machine's own byte order: 0x4000 becomes 00 40 00 00.
    for (int i = 0; i < 4; ++i)
        s.push_back(char((u >> (8 * i)) & 0xFF));
}

// Overwrites four bytes that are already there; uOffset + 4 must not exceed the string's size.
void SetU32(std::string& s, size_t uOffset, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        s[uOffset + i] = char((u >> (8 * i)) & 0xFF);
}

std::vector<std::string> SplitPath(const std::string& sPath)
{
    std::vector<std::string> parts;
    std::string sPart;
    std::istringstream in(sPath);
    // Empty parts are dropped, so leading, trailing and doubled separators make no difference, and
    // an empty path has no parts and stands for the root.
    while (std::getline(in, sPart, '\\'))
        if (!sPart.empty())
            parts.push_back(sPart);
    return parts;
}

std::string Lower(std::string s)
{
    // Changes ASCII letters only, so the result does not depend on the locale.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return s;
}

// Bob Jenkins' lookup2, kept apart from the manifest class so that a fault there cannot hide
// in what the tests compare it with.
uint32_t Lookup2(const std::string& sKey)
{
    auto mix = [](uint32_t& a, uint32_t& b, uint32_t& c) {
        a -= b; a -= c; a ^= (c >> 13);
        b -= c; b -= a; b ^= (a << 8);
        c -= a; c -= b; c ^= (b >> 13);
        a -= b; a -= c; a ^= (c >> 12);
        b -= c; b -= a; b ^= (a << 16);
        c -= a; c -= b; c ^= (b >> 5);
        a -= b; a -= c; a ^= (c >> 3);
        b -= c; b -= a; b ^= (a << 10);
        c -= a; c -= b; c ^= (b >> 15);
    };
    const uint8_t* k = reinterpret_cast<const uint8_t*>(sKey.data());
    const size_t uLength = sKey.size();
    uint32_t a = 0x9E3779B9u, b = 0x9E3779B9u, c = 1;
    size_t i = 0;
    auto word = [&](size_t uAt) {
        return uint32_t(k[uAt]) | uint32_t(k[uAt + 1]) << 8 | uint32_t(k[uAt + 2]) << 16 | uint32_t(k[uAt + 3]) << 24;
    };
    // Whole 12-byte groups only. i grows only when 12 bytes are left, so the unsigned difference
    // cannot wrap.
    for (; uLength - i >= 12; i += 12)
    {
        a += word(i);
        b += word(i + 4);
        c += word(i + 8);
        mix(a, b, c);
    }
    // The length goes into the low byte of c, which is why the tail bytes 8 to 10 start at shift
    // 8. A 5-byte name skips the loop above, makes c 1 + 5 = 6, puts four bytes into a and the
    // fifth into b.
    c += uint32_t(uLength);
    for (size_t j = 0; i + j < uLength; ++j)
    {
        const uint32_t uByte = k[i + j];
        if (j < 4)
            a += uByte << (8 * j);
        else if (j < 8)
            b += uByte << (8 * (j - 4));
        else
            c += uByte << (8 * (j - 7));
    }
    mix(a, b, c);
    return c;
}

} // namespace

CContentBuilder::CContentBuilder(uint32_t u32AppId, uint32_t u32AppVersion, uint32_t u32CompressionBlkSize)
    : m_pRoot(new SEntry), m_u32AppId(u32AppId), m_u32AppVersion(u32AppVersion),
      m_u32CompressionBlkSize(u32CompressionBlkSize), m_u32HeaderWord4(0), m_u32UpdateState(0), m_u32FingerPrint(0)
{
}

// Defined here because deleting the root needs the complete SEntry, which the header only
// declares.
CContentBuilder::~CContentBuilder()
{
}

CContentBuilder::SEntry& CContentBuilder::MakePath(const std::string& sPath, bool bFile)
{
    SEntry* pEntry = m_pRoot.get();
    for (const std::string& sPart : SplitPath(sPath))
    {
        std::unique_ptr<SEntry>& pChild = pEntry->mapChildren[sPart];
        if (!pChild)
            pChild.reset(new SEntry);
        pEntry = pChild.get();
    }
    // Only the last entry gets the kind asked for. An entry that exists already is reused, with
    // its children and contents.
    pEntry->bFile = bFile;
    return *pEntry;
}

CContentBuilder::SEntry* CContentBuilder::Find(const std::string& sPath) const
{
    SEntry* pEntry = m_pRoot.get();
    for (const std::string& sPart : SplitPath(sPath))
    {
        auto it = pEntry->mapChildren.find(sPart);
        if (it == pEntry->mapChildren.end())
            return nullptr;
        pEntry = it->second.get();
    }
    return pEntry;
}

void CContentBuilder::AddFolder(const std::string& sPath)
{
    MakePath(sPath, false);
}

void CContentBuilder::AddFile(const std::string& sPath, const std::string& sContents, uint32_t u32Flags)
{
    SEntry& entry = MakePath(sPath, true);
    entry.sContents = sContents;
    entry.u32Flags = u32Flags;
}

bool CContentBuilder::AddFolderTree(const std::string& sDir)
{
    if (!common::CFileUtil::DirectoryExists(sDir))
        return false;
    // Folders still to be listed, each with its path on disk and its path in the tree. A list
    // instead of recursion means that one search is open at a time.
    std::vector<std::pair<std::string, std::string>> pending{{sDir, ""}};
    while (!pending.empty())
    {
        const std::string sFolder = pending.back().first;
        const std::string sRelative = pending.back().second;
        pending.pop_back();
        common::CFindFile find(sFolder, "*.*");
        for (std::string sName = find.GetFileName(); !sName.empty(); sName = find.FindNext() ? find.GetFileName() : "")
        {
            if (sName == "." || sName == "..")
                continue;
            const std::string sFull = sFolder + "\\" + sName;
            const std::string sPath = sRelative.empty() ? Lower(sName) : sRelative + "\\" + Lower(sName);
            if (find.IsDirectory())
            {
                // Added before its contents are read, so that an empty folder gets a node too.
                AddFolder(sPath);
                pending.push_back({sFull, sPath});
                continue;
            }
            std::ifstream in(sFull, std::ios::binary);
            if (!in)
                return false;
            AddFile(sPath, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
    }
    return true;
}

bool CContentBuilder::SetFileFlags(const std::string& sPath, uint32_t u32Flags)
{
    SEntry* pEntry = Find(sPath);
    if (pEntry == nullptr || !pEntry->bFile)
        return false;
    pEntry->u32Flags = u32Flags;
    return true;
}

namespace {

// A template so that the private entry type is deduced and never named. Nodes are reached by
// index, not by reference, because the recursion grows the vector and may move them.
template <typename TEntry>
void Flatten(const TEntry& entry, const std::string& sName, uint32_t u32Parent, std::vector<SFlatNode>& nodes)
{
    const uint32_t u32Index = uint32_t(nodes.size());
    nodes.push_back({&entry, sName, u32Parent, 0, 0, cuNone});
    uint32_t u32Previous = 0;
    for (const auto& child : entry.mapChildren)
    {
        const uint32_t u32ChildIndex = uint32_t(nodes.size());
        // No child has index 0, so 0 means that this is the first one. Later ones are linked from
        // the sibling before them, whose whole subtree lies in between.
        if (u32Previous == 0)
            nodes[u32Index].u32Child = u32ChildIndex;
        else
            nodes[u32Previous].u32Sibling = u32ChildIndex;
        Flatten(*child.second, child.first, u32Index, nodes);
        u32Previous = u32ChildIndex;
    }
}

template <typename TEntry>
std::vector<SFlatNode> FlattenTree(const TEntry& root)
{
    std::vector<SFlatNode> nodes;
    Flatten(root, "", 0, nodes);
    uint32_t u32NextId = 0;
    for (SFlatNode& node : nodes)
        if (static_cast<const TEntry*>(node.pEntry)->bFile)
            node.u32FileId = u32NextId++;
    return nodes;
}

} // namespace

std::string CContentBuilder::BuildManifest() const
{
    const std::vector<SFlatNode> nodes = FlattenTree(*m_pRoot);
    const uint32_t uNodes = uint32_t(nodes.size());
    uint32_t uBuckets = 1;
    // A power of two lets the hash be masked into a bucket: 5 nodes give 8 buckets and the mask 7.
    while (uBuckets < uNodes)
        uBuckets *= 2;

    std::string sNames;
    std::string sNodes;
    std::vector<uint32_t> vecFootprint, vecUserConfig;
    std::map<uint32_t, std::vector<uint32_t>> mapChains;
    for (uint32_t i = 0; i < uNodes; ++i)
    {
        const SFlatNode& node = nodes[i];
        const SEntry& entry = *static_cast<const SEntry*>(node.pEntry);
        const uint32_t uFlags = entry.bFile ? (entry.u32Flags | cuFileFlag) : 0;
        PutU32(sNodes, uint32_t(sNames.size()));
        PutU32(sNodes, entry.bFile ? uint32_t(entry.sContents.size()) : uint32_t(entry.mapChildren.size()));
        PutU32(sNodes, node.u32FileId);
        PutU32(sNodes, uFlags);
        PutU32(sNodes, node.u32Parent);
        PutU32(sNodes, node.u32Sibling);
        PutU32(sNodes, node.u32Child);
        sNames += node.sName;
        sNames.push_back('\0');
        mapChains[Lookup2(node.sName) & (uBuckets - 1)].push_back(i);
        if (entry.bFile && (uFlags & cuRequiredForLaunch))
            vecFootprint.push_back(i);
        if (entry.bFile && (uFlags & cuUserConfigFile))
            vecUserConfig.push_back(i);
    }

    std::vector<uint32_t> vecBuckets(uBuckets, cuNone);
    std::vector<uint32_t> vecChainWords;
    for (const auto& chain : mapChains)
    {
        // Positions count in words from the start of the bucket table, with the chains right
        // behind it. With 4 buckets, two nodes in bucket 0 and one in bucket 2, bucket 0 holds 4,
        // bucket 2 holds 6, and the others stay cuNone.
        vecBuckets[chain.first] = uBuckets + uint32_t(vecChainWords.size());
        vecChainWords.insert(vecChainWords.end(), chain.second.begin(), chain.second.end());
        // The top bit marks the last node of a chain, so node indexes must stay below 0x80000000.
        vecChainWords.back() |= 0x80000000u;
    }

    std::string sImage;
    for (uint32_t u : {3u, m_u32AppId, m_u32AppVersion, uNodes, m_u32HeaderWord4, m_u32CompressionBlkSize, 0u,
                       uint32_t(sNames.size()), uBuckets, uint32_t(vecFootprint.size()), uint32_t(vecUserConfig.size()),
                       m_u32UpdateState, 0u, 0u})
        PutU32(sImage, u);
    sImage += sNodes;
    sImage += sNames;
    for (uint32_t u : vecBuckets)
        PutU32(sImage, u);
    for (uint32_t u : vecChainWords)
        PutU32(sImage, u);
    for (uint32_t u : vecFootprint)
        PutU32(sImage, u);
    for (uint32_t u : vecUserConfig)
        PutU32(sImage, u);
    // Byte 24 is header word 6, the size of the whole image. It must be set before the checksum is
    // taken, which covers it.
    SetU32(sImage, 24, uint32_t(sImage.size()));
    // The checksum covers the image with the fingerprint and checksum words at 0.
    const uint32_t uChecksum = uint32_t(adler32(0L, reinterpret_cast<const Bytef*>(sImage.data()), uInt(sImage.size())));
    SetU32(sImage, 48, m_u32FingerPrint);
    SetU32(sImage, 52, uChecksum);
    return sImage;
}

std::vector<std::string> CContentBuilder::GetFileContents() const
{
    std::vector<std::string> vecContents;
    for (const SFlatNode& node : FlattenTree(*m_pRoot))
        if (node.u32FileId != cuNone)
            vecContents.push_back(static_cast<const SEntry*>(node.pEntry)->sContents);
    return vecContents;
}

bool CContentBuilder::GetFileId(const std::string& sPath, uint32_t& u32FileId) const
{
    const SEntry* pWanted = Find(sPath);
    if (pWanted == nullptr || !pWanted->bFile)
        return false;
    for (const SFlatNode& node : FlattenTree(*m_pRoot))
    {
        // Compared by address, since files in different folders may share a name.
        if (node.pEntry == pWanted)
        {
            u32FileId = node.u32FileId;
            return true;
        }
    }
    return false;
}

std::string CContentBuilder::BuildChecksumTable() const
{
    const std::vector<std::string> vecContents = GetFileContents();
    std::vector<std::vector<uint32_t>> vecSums(vecContents.size());
    uint64_t uTotal = 0;
    for (size_t i = 0; i < vecContents.size(); ++i)
    {
        const std::string& s = vecContents[i];
        // One sum per block, the last block may be shorter: 70000 bytes in blocks of 0x8000 give
        // 32768, 32768 and 4464. The block size is the loop's step and must not be 0.
        for (size_t uAt = 0; uAt < s.size(); uAt += m_u32CompressionBlkSize)
        {
            const size_t uLength = std::min<size_t>(m_u32CompressionBlkSize, s.size() - uAt);
            vecSums[i].push_back(uint32_t(adler32(0L, reinterpret_cast<const Bytef*>(s.data() + uAt), uInt(uLength))));
        }
        uTotal += vecSums[i].size();
    }
    Zarn::CFileIdChecksumTable table(uint32_t(vecContents.size()), uint32_t(uTotal));
    // The index is the file id, because GetFileContents returns contents in id order. An empty
    // file has no blocks and adds no sums, but still counts in the number of files given to the
    // table.
    for (size_t i = 0; i < vecSums.size(); ++i)
        if (!vecSums[i].empty())
            table.AddFileChecksums(uint32_t(i), vecSums[i]);
    uint32_t uSize = 0;
    const void* pData = table.GetSerializedVersion(uSize);
    return std::string(static_cast<const char*>(pData), uSize);
}

} // namespace testcontent
