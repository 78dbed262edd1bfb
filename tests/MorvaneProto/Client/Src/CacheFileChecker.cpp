/*
 * Decodes the metadata of a cache file and collects what is inconsistent as lines of text, going
 * on after a wrong field where it can. CheckCacheFile hands the file to a CChecker, whose Run
 * reads the sections in file order because the descriptor's entry count fixes where the next ones
 * lie. Directory entries in use become TPiece records, and these are then compared with the block
 * table, the data header and, if the options ask for it, the directory chains and the manifest's
 * search keys. A section that cannot be read ends the run, with the problems found so far kept in
 * the report.
 */
#include "CacheFileChecker.h"

#include "CacheTestStorage.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <sstream>

namespace cachetest {

namespace {

// Marks the end of a block chain once ReadBlockTable has brought both table forms to one value.
// CheckBlockChains also uses it for a block that has no owner yet.
const uint32_t cuEnd = 0xFFFFFFFF;

// Puts the word together from unsigned bytes, lowest first, so the result depends neither on the
// host's byte order nor on the sign of char. Nothing checks the range here: the caller must know
// that four bytes exist at uOffset.
uint32_t Word(const std::string& s, size_t uOffset)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + uOffset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t Half(const std::string& s, size_t uOffset)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + uOffset;
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// One directory entry in use, decoded from its 28-byte record. uNext and uPrev are directory
// indexes in which N means no neighbour, while uFirstBlock indexes the block table. ReadPieces
// fills the members by position, so their order here must match its initializer.
struct TPiece
{
    uint32_t uIndex;
    uint16_t u16Flags;
    uint32_t uOffset;
    uint32_t uLen;
    uint32_t uFirstBlock;
    uint32_t uNext;
    uint32_t uPrev;
    uint32_t uNode;
};

// Borrows the file, the options and the report without owning them, so all three must outlive the
// checker. The checks report through Problem and do not throw on bad data themselves.
class CChecker
{
public:
    CChecker(Zarn::ICacheFile* pFile, uint64_t u64FileSize, const TCacheFileCheckOptions& Options, TCacheFileReport& Report)
        : m_pFile(pFile), m_u64FileSize(u64FileSize), m_Options(Options), m_Report(Report)
    {
    }

    // The order matters: N and B come from the descriptor, the manifest's size word locates the
    // data header, and the cross-checks at the end need the tables read before them. Values from a
    // section that had problems are still used, so one damaged word can lead to several reported
    // problems.
    void Run()
    {
        std::string sDesc;
        if (!ReadAt(0, 44, "descriptor", &sDesc))
            return;
        CheckDescriptor(sDesc);
        const uint32_t N = Word(sDesc, 36);
        const uint32_t B = Word(sDesc, 32);
        const uint32_t S = Word(sDesc, 28);
        // CheckDescriptor has already reported a zero here. Going on is pointless without entries,
        // and CheckBlockChains divides by B.
        if (N == 0 || B == 0)
            return;
        m_Report.uMaxEntries = N;
        m_Report.uBlockSize = B;
        // Everything up to the tree must lie in the file before any table of N entries is read.
        const uint64_t u64TreeOffset = 112 + 40ull * N;
        // The 112 is the fixed part, 44 + 32 + 16 + 20, and the 40 is what one entry takes in the
        // three tables, 28 + 4 + 8. N = 12735 therefore puts the manifest at 509512. The sum is
        // formed in 64 bits, so a huge N cannot wrap to a small offset.
        if (u64TreeOffset > m_u64FileSize)
        {
            Problem("the metadata for N = " + std::to_string(N) + " does not fit in the file");
            return;
        }

        std::string sDir, sBat, sLru;
        // Each offset is the end of the section before it: 44 + 32 + 28N = 76 + 28N, and 16 + 4N
        // more gives 92 + 32N.
        if (!ReadAt(44, 32 + 28ull * N, "directory", &sDir) || !ReadAt(76 + 28ull * N, 16 + 4ull * N, "block table", &sBat) ||
            !ReadAt(92 + 32ull * N, 20 + 8ull * N, "replacement list", &sLru))
            return;
        CheckDirectoryHeader(sDir, N);
        std::vector<uint32_t> vecBat = ReadBlockTable(sBat, N);
        CheckReplacementList(sLru, N, sDir);

        std::string sTreeHeader;
        // The header is read alone first because its word at byte 24 gives the size of the whole
        // manifest, which is then read again from its start.
        if (!ReadAt(u64TreeOffset, 56, "manifest header", &sTreeHeader))
            return;
        const uint32_t F = Word(sTreeHeader, 24);
        m_Report.uFsTreeSize = F;
        std::string sTree;
        // ReadAt reports its own failures, so a message is added here just for a size word below
        // 56, where ReadAt is not called.
        if (F < 56 || !ReadAt(u64TreeOffset, F, "manifest", &sTree))
        {
            if (F < 56)
                Problem("manifest size word below its header");
            return;
        }
        std::vector<uint32_t> vecSearchKeys = CheckManifest(sTree);

        std::string sData;
        if (!ReadAt(u64TreeOffset + F, 20, "data header", &sData))
            return;
        const uint32_t uDataInUse = CheckDataHeader(sData, N, B, S, u64TreeOffset + F + 20);

        std::vector<TPiece> vecPieces = ReadPieces(sDir, N);
        CheckBlockChains(vecPieces, vecBat, N, B, uDataInUse, Word(sDir, 4));
        if (m_Options.bCheckDirectoryChains)
            CheckDirectoryChains(vecPieces, N);
        if (m_Options.bCheckSearchKeys)
            CheckSearchKeys(vecSearchKeys, vecPieces, N);
    }

private:
    void Problem(const std::string& sText) { m_Report.vecProblems.push_back(sText); }

    // Seeks before each read, so callers need not care about the file position. The length limit
    // keeps the cast to 32 bits exact. A range failure leaves psBytes untouched, and a short read
    // counts as a failure even though the size passed in allowed for the bytes.
    bool ReadAt(uint64_t u64Offset, uint64_t u64Len, const char* szWhat, std::string* psBytes)
    {
        if (u64Offset + u64Len > m_u64FileSize || u64Len > 0x7FFFFFFF)
        {
            Problem(std::string("the ") + szWhat + " runs past the end of the file");
            return false;
        }
        psBytes->assign(static_cast<size_t>(u64Len), '\0');
        if (!Zarn::SeekCacheFile(m_pFile, u64Offset) ||
            m_pFile->Read(&(*psBytes)[0], static_cast<uint32_t>(u64Len)) != u64Len)
        {
            Problem(std::string("the ") + szWhat + " cannot be read");
            return false;
        }
        return true;
    }

    void CheckDescriptor(const std::string& s)
    {
        uint32_t uSum = 0;
        for (size_t i = 0; i < 40; ++i)
            uSum += static_cast<unsigned char>(s[i]);
        if (Word(s, 0) != 1)
            Problem("descriptor version is not 1");
        if (Word(s, 20) > 1)
            Problem("descriptor state is neither clean nor dirty");
        if (Word(s, 28) == 0 || Word(s, 32) == 0 || Word(s, 36) == 0)
            Problem("descriptor size, block size or entry count is 0");
        if (uSum != Word(s, 40))
            Problem("descriptor checksum does not match");
        // The size check is optional, and it compares the descriptor's word with the size the
        // caller passed in, not with one asked of the file.
        if (m_Options.bCheckFileSize && Word(s, 28) != m_u64FileSize)
            Problem("file size " + std::to_string(m_u64FileSize) + " differs from the descriptor's " +
                    std::to_string(Word(s, 28)));
    }

    void CheckDirectoryHeader(const std::string& s, uint32_t N)
    {
        uint32_t uSum = 0;
        // The first seven header words are added with 32-bit wraparound and compared with the
        // eighth.
        for (size_t i = 0; i < 7; ++i)
            uSum += Word(s, 4 * i);
        if (Word(s, 0) != N)
            Problem("directory entry count differs from the descriptor's");
        // N itself is accepted as the next-free entry here, unlike in the block table, where the
        // value must be below N.
        if (Word(s, 4) > N || Word(s, 8) > N)
            Problem("directory in-use count or next-free entry above N");
        if (uSum != Word(s, 28))
            Problem("directory header sum does not match");
    }

    // Returns the table with one meaning for both forms: a value below N is the next block, N
    // marks a free block and cuEnd ends a chain. Other values are reported but kept, and
    // CheckBlockChains does not follow them.
    std::vector<uint32_t> ReadBlockTable(const std::string& s, uint32_t N)
    {
        const uint32_t uForm = Word(s, 8);
        if (Word(s, 0) != N)
            Problem("block table entry count differs from the descriptor's");
        if (Word(s, 4) >= N)
            Problem("block table next-free entry outside the table");
        // Form 0 ends chains with 0xFFFF, so N must stay below that. With N = 0xFFFF the free mark
        // and the end mark would be the same number.
        if (uForm > 1 || (uForm == 0 && N >= 0xFFFF))
            Problem("block table form does not suit its size");
        if (Word(s, 0) + Word(s, 4) + uForm != Word(s, 12))
            Problem("block table header sum does not match");
        std::vector<uint32_t> vecBat(N);
        for (uint32_t i = 0; i < N; ++i)
        {
            uint32_t v = Word(s, 16 + 4ull * i);
            // The translation is limited to form 0, because in form 1 the value 0xFFFF can be an
            // ordinary block index.
            if (uForm == 0 && v == 0xFFFF)
                v = cuEnd;
            if (v > N && v != cuEnd)
                Problem("block table entry " + std::to_string(i) + " holds " + std::to_string(v));
            vecBat[i] = v;
        }
        return vecBat;
    }

    void CheckReplacementList(const std::string& s, uint32_t N, const std::string& sDir)
    {
        if (Word(s, 0) != N)
            Problem("replacement list entry count differs from the descriptor's");
        if (Word(s, 0) + Word(s, 4) + Word(s, 8) + Word(s, 12) != Word(s, 16))
            Problem("replacement list header sum does not match");
        // The links are stored in pairs, previous then next, hence 2 * N words. The 2 GiB limit in
        // ReadAt on the directory keeps N below about 77 million, so the doubling does not wrap.
        for (uint32_t i = 0; i < 2 * N; ++i)
        {
            if (Word(s, 20 + 4ull * i) > N)
            {
                Problem("replacement list link above N");
                return;
            }
        }
        if (!m_Options.bCheckReplacementList)
            return;
        CheckReplacementListEnds(s, N);
        // The list holds exactly the directory's entries in use.
        for (uint32_t i = 0; i < N; ++i)
        {
            const bool bInUse = (Half(sDir, 32 + 28ull * i) & 0x8000) != 0;
            // An entry with both links N is either off the list or the sole entry on it. In the
            // second case head and tail both name it, which the last condition tests.
            const bool bListed = Word(s, 20 + 8ull * i) != N || Word(s, 24 + 8ull * i) != N ||
                                 (Word(s, 4) == i && Word(s, 8) == i);
            if (bInUse != bListed)
            {
                Problem("directory entry " + std::to_string(i) + (bInUse ? " is in use but not" : " is free but") +
                        " in the replacement list");
                break;
            }
        }
    }

    // Head and tail are the ends of one chain linked both ways that holds every entry with a
    // link (both N when none has one), and the cursor is on it or N.
    void CheckReplacementListEnds(const std::string& s, uint32_t N)
    {
        const uint32_t uHead = Word(s, 4);
        const uint32_t uTail = Word(s, 8);
        const uint32_t uCursor = Word(s, 12);
        auto Prev = [&](uint32_t e) { return Word(s, 20 + 8ull * e); };
        auto Next = [&](uint32_t e) { return Word(s, 24 + 8ull * e); };
        if (uHead > N || uTail > N || uCursor > N)
        {
            Problem("replacement list head, tail or cursor above N");
            return;
        }
        std::vector<bool> vecOnChain(N, false);
        uint32_t uLast = N;
        // Walks from the head and requires that the previous link names the entry just left. With
        // head 2, Next(2) = 0 and Next(0) = N, uLast goes N, 2, 0, so the tail must be 0. An empty
        // list has head N and must have tail N. The visited marks end the walk if the links form a
        // loop.
        for (uint32_t e = uHead; e < N; e = Next(e))
        {
            if (vecOnChain[e] || Prev(e) != uLast)
            {
                Problem("replacement list chain from the head is not linked both ways");
                return;
            }
            vecOnChain[e] = true;
            uLast = e;
        }
        if (uLast != uTail)
            Problem("replacement list tail is not where the chain from the head ends");
        if (uCursor < N && !vecOnChain[uCursor])
            Problem("replacement list cursor is not on the list");
        // Entries the walk did not reach must have no links at all, which exposes a fragment cut
        // off from the head.
        for (uint32_t e = 0; e < N; ++e)
        {
            if (!vecOnChain[e] && (Prev(e) != N || Next(e) != N))
            {
                Problem("replacement list entry " + std::to_string(e) + " has a link but is not on the list");
                break;
            }
        }
    }

    // The manifest with its search keys; returns the keys.
    std::vector<uint32_t> CheckManifest(const std::string& sTree)
    {
        std::vector<uint32_t> vecKeys;
        // Returning no keys has a consequence: if CheckSearchKeys runs, it reports the nodes that
        // have pieces as lacking in the manifest.
        if (Word(sTree, 0) != 3)
        {
            Problem("manifest version is not 3");
            return vecKeys;
        }
        const uint32_t uNodes = Word(sTree, 12);
        const uint64_t u64Tables = 56 + 28ull * uNodes + Word(sTree, 28) + 4ull * (Word(sTree, 32) + uNodes) +
                                   4ull * Word(sTree, 36) + 4ull * Word(sTree, 40) + 4ull * uNodes;
        // The table sizes, counted from the manifest's own header words, must fill it exactly. The
        // last term, four bytes per node, is the search key table.
        if (u64Tables != sTree.size())
        {
            Problem("manifest tables do not add up to its size");
            return vecKeys;
        }
        // Bytes 48 to 55 count as zero in the checksum, since the stored value at 52 cannot cover
        // itself. The work is done on a copy so the keys are still read from the original bytes.
        // The Adler-32 seed is 0, not zlib's usual initial value of 1, and another seed would give
        // another result.
        std::string sCopy = sTree;
        for (size_t i = 48; i < 56; ++i)
            sCopy[i] = '\0';
        const uLong uAdler = adler32(0, reinterpret_cast<const Bytef*>(sCopy.data()), static_cast<uInt>(sCopy.size()));
        if (static_cast<uint32_t>(uAdler) != Word(sTree, 52))
            Problem("manifest checksum does not match");
        // The keys are the last table, so their start is found from the end. The size comparison
        // above guarantees that this subtraction cannot go below zero.
        const size_t uKeys = sTree.size() - 4ull * uNodes;
        for (uint32_t i = 0; i < uNodes; ++i)
            vecKeys.push_back(Word(sTree, uKeys + 4ull * i));
        return vecKeys;
    }

    uint32_t CheckDataHeader(const std::string& s, uint32_t N, uint32_t B, uint32_t S, uint64_t u64MetadataEnd)
    {
        const uint32_t uDataStart = Word(s, 8);
        m_Report.uDataStart = uDataStart;
        if (Word(s, 0) != N || Word(s, 4) != B)
            Problem("data header entry count or block size differs from the descriptor's");
        if (Word(s, 0) + Word(s, 4) + uDataStart + Word(s, 12) != Word(s, 16))
            Problem("data header sum does not match");
        if (Word(s, 12) > N)
            Problem("data header counts more blocks in use than exist");
        // A gap between the metadata and the data is allowed, an overlap is not. With N = 12735
        // and a manifest of 20000 bytes the metadata ends at 509512 + 20000 + 20 = 529532, so a
        // data start of 529532 just passes.
        if (u64MetadataEnd > uDataStart)
            Problem("metadata ends at " + std::to_string(u64MetadataEnd) + ", after the data start " +
                    std::to_string(uDataStart));
        // The limit is the descriptor's file size S. For data start 529532 and 12735 blocks of
        // 8192 bytes the area ends at 104854652, which fits in 104857600 and leaves 2948 bytes
        // unused.
        if (uDataStart + static_cast<uint64_t>(N) * B > S)
            Problem("data area runs past the file size");
        return Word(s, 12);
    }

    std::vector<TPiece> ReadPieces(const std::string& sDir, uint32_t N)
    {
        std::vector<TPiece> vecPieces;
        for (uint32_t i = 0; i < N; ++i)
        {
            const size_t o = 32 + 28ull * i;
            const uint16_t u16Flags = Half(sDir, o);
            // Bit 0x8000 marks an entry in use; the other fields of a free entry are not looked
            // at.
            if ((u16Flags & 0x8000) == 0)
                continue;
            TPiece Piece{i, u16Flags, Word(sDir, o + 4), Word(sDir, o + 8), Word(sDir, o + 12),
                         Word(sDir, o + 16), Word(sDir, o + 20), Word(sDir, o + 24)};
            // The mask leaves out 0x8000 and 0x4000, so an entry with bit 0x4000 set is accepted
            // without a report.
            if ((u16Flags & 0x3FFF) != 0)
                Problem("directory entry " + std::to_string(i) + " has unknown flags");
            if (Piece.uNext > N || Piece.uPrev > N)
                Problem("directory entry " + std::to_string(i) + " links above N");
            vecPieces.push_back(Piece);
        }
        m_Report.uValidEntries = static_cast<uint32_t>(vecPieces.size());
        return vecPieces;
    }

    // Follows the chain of every piece through the table and notes which entry claims each block.
    // Afterwards no block may be claimed twice, claimed but free, or unclaimed but not free, and
    // the in-use counts of both headers must agree with what was found.
    void CheckBlockChains(const std::vector<TPiece>& vecPieces, const std::vector<uint32_t>& vecBat, uint32_t N,
                          uint32_t B, uint32_t uDataInUse, uint32_t uDirInUse)
    {
        std::vector<uint32_t> vecOwner(N, cuEnd);
        uint32_t uReachable = 0;
        for (const TPiece& Piece : vecPieces)
        {
            const std::string sWho = "directory entry " + std::to_string(Piece.uIndex);
            if (Piece.uLen == 0)
            {
                Problem(sWho + " holds an empty piece");
                continue;
            }
            // Rounds up to whole blocks: 8193 bytes with B = 8192 give (8193 + 8191) / 8192 = 2.
            // The 64-bit sum keeps a length near 4 GiB from wrapping.
            const uint64_t u64Blocks = (static_cast<uint64_t>(Piece.uLen) + B - 1) / B;
            uint32_t uBlock = Piece.uFirstBlock;
            for (uint64_t k = 0; k < u64Blocks; ++k)
            {
                if (uBlock >= N)
                {
                    Problem(sWho + ": block " + std::to_string(k) + " of its chain is " + std::to_string(uBlock));
                    break;
                }
                // Finds a block shared by two entries and also a chain that runs back into itself.
                // Since a block can be claimed once, the loop ends after at most N claims, however
                // large the entry's length is.
                if (vecOwner[uBlock] != cuEnd)
                {
                    Problem(sWho + ": block " + std::to_string(uBlock) + " also belongs to entry " +
                            std::to_string(vecOwner[uBlock]));
                    break;
                }
                vecOwner[uBlock] = Piece.uIndex;
                ++uReachable;
                const uint32_t uNext = vecBat[uBlock];
                // The last block the length calls for must carry the end mark, and an earlier one
                // must not. A chain of the wrong length is reported in either direction.
                if (k + 1 == u64Blocks)
                {
                    if (uNext != cuEnd)
                        Problem(sWho + ": its chain does not end after " + std::to_string(u64Blocks) + " blocks");
                }
                else if (uNext == cuEnd || uNext == N)
                {
                    Problem(sWho + ": its chain ends after " + std::to_string(k + 1) + " of " +
                            std::to_string(u64Blocks) + " blocks");
                    break;
                }
                uBlock = uNext;
            }
        }
        m_Report.uReachableBlocks = uReachable;
        // Blocks left over after a broken chain show up here too, as not free yet reachable from
        // no entry.
        for (uint32_t i = 0; i < N; ++i)
        {
            if (vecOwner[i] == cuEnd && vecBat[i] != N)
                Problem("block " + std::to_string(i) + " is reachable from no entry but not free");
            if (vecOwner[i] != cuEnd && vecBat[i] == N)
                Problem("block " + std::to_string(i) + " is in a chain but marked free");
        }
        if (uDataInUse != uReachable)
            Problem("data header counts " + std::to_string(uDataInUse) + " blocks in use, " +
                    std::to_string(uReachable) + " are reachable");
        if (uDirInUse != vecPieces.size())
            Problem("directory counts " + std::to_string(uDirInUse) + " entries in use, " +
                    std::to_string(vecPieces.size()) + " are valid");
    }

    // Groups the pieces by node and walks each group from its first entry, the one whose previous
    // link is N. The maps hold pointers into vecPieces, which must not change while they are in
    // use.
    void CheckDirectoryChains(const std::vector<TPiece>& vecPieces, uint32_t N)
    {
        std::map<uint32_t, const TPiece*> mapByIndex;
        std::map<uint32_t, std::vector<const TPiece*>> mapByNode;
        for (const TPiece& Piece : vecPieces)
        {
            mapByIndex[Piece.uIndex] = &Piece;
            mapByNode[Piece.uNode].push_back(&Piece);
        }
        for (const auto& Node : mapByNode)
        {
            const std::string sWho = "the chain of node " + std::to_string(Node.first);
            std::vector<const TPiece*> vecHeads;
            for (const TPiece* pPiece : Node.second)
            {
                if (pPiece->uPrev == N)
                    vecHeads.push_back(pPiece);
            }
            // No first entry means the links form a loop, and two or more mean the chain is split.
            // Neither gives a single place to start, so the walk is skipped.
            if (vecHeads.size() != 1)
            {
                Problem(sWho + " has " + std::to_string(vecHeads.size()) + " first entries");
                continue;
            }
            const TPiece* pPiece = vecHeads.front();
            size_t uSeen = 1;
            bool bBroken = false;
            while (pPiece->uNext != N && !bBroken)
            {
                auto it = mapByIndex.find(pPiece->uNext);
                // The test for a missing entry comes first because the others dereference the
                // iterator. The next entry must belong to the same node and point back to this
                // one, and the count keeps the walk within the size of the group.
                bBroken = it == mapByIndex.end() || it->second->uNode != Node.first || it->second->uPrev != pPiece->uIndex ||
                          uSeen >= Node.second.size();
                if (bBroken)
                {
                    Problem(sWho + " is broken after entry " + std::to_string(pPiece->uIndex));
                    break;
                }
                // In offset order a piece may start no earlier than its predecessor ends. After
                // offset 0 with length 100, an offset of 90 is reported, while 100 or a gap up to
                // 150 is accepted.
                if (m_Options.bRequireOffsetOrder &&
                    static_cast<uint64_t>(pPiece->uOffset) + pPiece->uLen > it->second->uOffset)
                    Problem(sWho + ": entry " + std::to_string(it->second->uIndex) + " overlaps or precedes entry " +
                            std::to_string(pPiece->uIndex));
                pPiece = it->second;
                ++uSeen;
            }
            // Without a required order, neighbours in the chain say nothing about overlap, so
            // every pair of the node's pieces is compared. Ranges that merely touch, such as 0 to
            // 100 and 100 to 200, do not count as overlapping.
            if (!m_Options.bRequireOffsetOrder)
            {
                for (size_t i = 0; i < Node.second.size(); ++i)
                {
                    for (size_t j = i + 1; j < Node.second.size(); ++j)
                    {
                        const TPiece* a = Node.second[i];
                        const TPiece* b = Node.second[j];
                        if (static_cast<uint64_t>(a->uOffset) < static_cast<uint64_t>(b->uOffset) + b->uLen &&
                            static_cast<uint64_t>(b->uOffset) < static_cast<uint64_t>(a->uOffset) + a->uLen)
                            Problem(sWho + ": entries " + std::to_string(a->uIndex) + " and " +
                                    std::to_string(b->uIndex) + " overlap");
                    }
                }
            }
            // A broken walk has been reported already; this catches an intact chain that misses
            // some of the node's entries.
            if (!bBroken && uSeen != Node.second.size())
                Problem(sWho + " reaches " + std::to_string(uSeen) + " of its " + std::to_string(Node.second.size()) +
                        " entries");
        }
    }

    // A node's search key must be the index of the first entry in its chain, or N when the node
    // has no pieces. Both directions are checked, from the keys to the pieces and from the pieces
    // back to the manifest's nodes.
    void CheckSearchKeys(const std::vector<uint32_t>& vecKeys, const std::vector<TPiece>& vecPieces, uint32_t N)
    {
        std::map<uint32_t, const TPiece*> mapByIndex;
        std::map<uint32_t, bool> mapNodeHasPieces;
        for (const TPiece& Piece : vecPieces)
        {
            mapByIndex[Piece.uIndex] = &Piece;
            mapNodeHasPieces[Piece.uNode] = true;
        }
        for (uint32_t uNode = 0; uNode < vecKeys.size(); ++uNode)
        {
            const uint32_t uKey = vecKeys[uNode];
            if (uKey == N)
            {
                if (mapNodeHasPieces.count(uNode) != 0)
                    Problem("node " + std::to_string(uNode) + " has pieces but its search key says none");
                continue;
            }
            auto it = mapByIndex.find(uKey);
            if (it == mapByIndex.end() || it->second->uNode != uNode || it->second->uPrev != N)
                Problem("search key of node " + std::to_string(uNode) + " is " + std::to_string(uKey) +
                        ", not the first entry of its chain");
        }
        // The loop above visits just the nodes the manifest has, so pieces that name a node beyond
        // them have to be found separately.
        for (const auto& Node : mapNodeHasPieces)
        {
            if (Node.first >= vecKeys.size())
                Problem("pieces belong to node " + std::to_string(Node.first) + ", which the manifest lacks");
        }
    }

    Zarn::ICacheFile* m_pFile;
    uint64_t m_u64FileSize;
    const TCacheFileCheckOptions& m_Options;
    TCacheFileReport& m_Report;
};

} // namespace

// Gives one problem per line, and an empty string if there are none.
std::string TCacheFileReport::Text() const
{
    std::ostringstream oss;
    for (const std::string& sProblem : vecProblems)
        oss << sProblem << "\n";
    return oss.str();
}

// The file stays the caller's, but its position is moved. The temporary checker writes into the
// local Report, which is complete once Run returns.
TCacheFileReport CheckCacheFile(Zarn::ICacheFile* pFile, uint64_t u64FileSize, const TCacheFileCheckOptions& Options)
{
    TCacheFileReport Report;
    CChecker(pFile, u64FileSize, Options, Report).Run();
    return Report;
}

// Puts the bytes into an in-memory storage so the same checks can run on a string. The file name
// is just the key for finding them again within this function.
TCacheFileReport CheckCacheFileBytes(const std::string& sBytes, const TCacheFileCheckOptions& Options)
{
    CMemoryCacheStorage Storage;
    Storage.PutFile("zcache.zcf", sBytes);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("zcache.zcf", Zarn::ICacheStorage::eOpenRead);
    return CheckCacheFile(pFile.get(), sBytes.size(), Options);
}

} // namespace cachetest
