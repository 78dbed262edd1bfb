/*
 * Checks three things against each other: the arithmetic that places each part of a cache file,
 * the bytes the block classes write, and the checker that judges a whole file. The tests share one
 * 495-byte file written by hand, so writers and checker are measured against bytes that neither of
 * them produced. The blocks are written through an open file whose position carries on from one to
 * the next, so they have to go out in file order, with a seek wherever a test goes back.
 */
#include "CacheFileChecker.h"
#include "CacheFileFixture.h"
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheBatBlock.h"
#include "MorvaneProto/Client/Src/CacheDataBlock.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheFileFixedDirectory.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

#include <gtest/gtest.h>

namespace {

using namespace cachetest;
using Zarn::CCacheFileLayout;

TEST(CacheFileLayoutTest, TheWorkedExample)
{
    // S = 104,857,600, B = 8192, T = 20,000: N = 12,735, data start 529,532, 2,948 bytes unused.
    const uint32_t N = CCacheFileLayout::CalculateMaxEntries(104857600, 8192, 20000);
    // An entry costs its block of 8192 bytes and 40 bytes of metadata, so N is (104,857,600 - 132
    // - 20,000) / 8232, rounded down to 12,735.
    EXPECT_EQ(12735u, N);
    const uint64_t u64DataStart = CCacheFileLayout::CalculateDataStart(N, 20000);
    EXPECT_EQ(529532u, u64DataStart);
    EXPECT_EQ(2948u, 104857600 - CCacheFileLayout::CalculateDataEnd(u64DataStart, N, 8192));
    // The constants add up the headers passed on the way: 44 bytes of descriptor and 32 of
    // directory header make 76, the block table's 16 make 92, the replacement list's 20 make 112.
    // An entry takes 28 bytes, 4 bytes and 8 bytes in these tables, hence the factors 28, 32 and
    // 40.
    EXPECT_EQ(76u + 28 * 5, CCacheFileLayout::DirectoryEntryOffset(5));
    EXPECT_EQ(92u + 28 * N + 4 * 5, CCacheFileLayout::BatEntryOffset(N, 5));
    EXPECT_EQ(92u + 32 * N, CCacheFileLayout::LruOffset(N));
    EXPECT_EQ(112u + 40 * N, CCacheFileLayout::FsTreeOffset(N));
    EXPECT_EQ(112u + 40 * N + 20000, CCacheFileLayout::DataHeaderOffset(N, 20000));
}

TEST(CacheFileLayoutTest, SizesTooSmallForTheTreeGiveNoBlocksInsteadOfWrapping)
{
    struct TCase
    {
        uint32_t S, B, T, N;
    };
    // With B = 16 an entry costs 56 bytes. 495 - 132 - 139 = 224 is exactly four entries, and one
    // byte less gives three; 56 bytes left give one, 55 none. A block size of 0 has to give 0 too,
    // although the 40 bytes of metadata alone would still divide.
    const TCase aCases[] = {
        {495, 16, 139, 4},
        {494, 16, 139, 3},
        {132 + 139 + 56, 16, 139, 1},
        {132 + 139 + 55, 16, 139, 0},
        {132 + 139, 16, 139, 0},
        {100, 16, 139, 0},              // smaller than the tree: 32-bit arithmetic would wrap
        {0xFFFFFFFF, 8192, 0xFFFFFF00, 0}, // tree and fixed part together pass 2^32
        {0xFFFFFFFF, 1, 0, (0xFFFFFFFFu - 132) / 41},
        {0xFFFFFFFF, 0, 0, 0},
    };
    for (const TCase& Case : aCases)
    {
        const uint32_t N = CCacheFileLayout::CalculateMaxEntries(Case.S, Case.B, Case.T);
        EXPECT_EQ(Case.N, N) << Case.S << " " << Case.B << " " << Case.T;
        // Without blocks there is no data area to check, and for a file smaller than its tree the
        // computed start lies past S.
        if (N != 0)
        {
            EXPECT_LE(CCacheFileLayout::CalculateDataEnd(CCacheFileLayout::CalculateDataStart(N, Case.T), N, Case.B),
                      Case.S);
        }
    }
}

// What the block classes write for the fixture's content, block by block in file order; the
// replacement list and the manifest go in as the fixture has them.
std::string WriteSmallFileWithTheBlocks()
{
    CMemoryCacheStorage Storage;
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("zcache.zcf", Zarn::ICacheStorage::eCreateExclusive);
    // The file gets its full 495 bytes first: block 2 and the tails of blocks 0 and 3 are not
    // written below, yet the fixture has zeros there that must match.
    EXPECT_TRUE(Zarn::SeekCacheFile(pFile.get(), cuSmallS));
    EXPECT_TRUE(pFile->SetEndOfFile());

    Zarn::CCacheDescBlock Desc(1, 1, 70, 5);
    Desc.SetDataBlockSize(cuSmallB);
    Desc.SetMaxEntries(cuSmallN);
    Desc.SetCacheFileSize(cuSmallS);
    Desc.SetOpenCount(1);

    Zarn::CCacheFileFixedDirectory Dir(cuSmallN);
    // One object serves both pieces: the valid mark and node 1 carry over, the other fields are
    // set again. 4 = N as previous or next entry means none, so entry 2 is the head of the chain
    // and entry 0 its end.
    Zarn::CCacheFileFixedDirectoryEntry Piece;
    Piece.SetValid();
    Piece.SetFsNode(1);
    Piece.SetOffset(0);
    Piece.SetLen(20);
    Piece.SetBatEntry(1);
    Piece.SetPrevEntry(4);
    Piece.SetNextEntry(0);
    Dir.AddEntry(2, Piece);
    Piece.SetOffset(32);
    Piece.SetLen(8);
    Piece.SetBatEntry(0);
    Piece.SetPrevEntry(2);
    Piece.SetNextEntry(4);
    Dir.AddEntry(0, Piece);

    // Entry 2 stays as a new table has it, which must be the free mark 4 of the fixture.
    Zarn::CCacheBatBlock Bat(cuSmallN);
    Bat.ModifyEntry(0, Zarn::CCacheBatBlock::uEOC);
    Bat.ModifyEntry(1, 3);
    Bat.ModifyEntry(3, Zarn::CCacheBatBlock::uEOC);

    const uint64_t u64DataStart = CCacheFileLayout::CalculateDataStart(cuSmallN, cuSmallTreeSize);
    Zarn::CCacheDataBlock Data(cuSmallN, cuSmallB, static_cast<uint32_t>(u64DataStart));
    // The data header has to count 3 blocks in use, and these calls are all that Data hears of
    // them, so they come before its Serialize.
    Data.WriteBlock(pFile.get(), 0, 0, 8, reinterpret_cast<const uint8_t*>("abcdefgh"));
    Data.WriteBlock(pFile.get(), 1, 0, 16, reinterpret_cast<const uint8_t*>("ABCDEFGHIJKLMNOP"));
    Data.WriteBlock(pFile.get(), 3, 0, 4, reinterpret_cast<const uint8_t*>("QRST"));

    const std::string sFixture = SmallCacheFile();
    // The block writes moved the position into the data area. From 0 on, each part starts where
    // the one before ended: 44 bytes, 144, 32, the 191 copied from the fixture, and 20, which
    // stops at 431 and leaves the blocks alone.
    EXPECT_TRUE(pFile->Seek(0, Zarn::ICacheFile::eFromStart));
    Desc.Serialize(pFile.get());
    Dir.Serialize(pFile.get());
    Bat.Serialize(pFile.get());
    const std::string sLruAndTree = sFixture.substr(cuSmallLruOffset, cuSmallDataHeaderOffset - cuSmallLruOffset);
    pFile->Write(sLruAndTree.data(), static_cast<uint32_t>(sLruAndTree.size()));
    Data.Serialize(pFile.get());
    pFile.reset();
    return Storage.GetFileBytes("zcache.zcf");
}

TEST(CacheFileLayoutTest, TheBlocksWriteTheHandWrittenFile)
{
    const std::string sFixture = SmallCacheFile();
    ASSERT_EQ(cuSmallS, sFixture.size());
    EXPECT_EQ(sFixture, WriteSmallFileWithTheBlocks());
}

TEST(CacheFileCheckerTest, AcceptsTheHandWrittenFile)
{
    const TCacheFileReport Report = CheckCacheFileBytes(SmallCacheFile());
    EXPECT_TRUE(Report.IsSound()) << Report.Text();
    EXPECT_EQ(cuSmallN, Report.uMaxEntries);
    EXPECT_EQ(cuSmallTreeSize, Report.uFsTreeSize);
    EXPECT_EQ(cuSmallDataStart, Report.uDataStart);
    EXPECT_EQ(2u, Report.uValidEntries);
    EXPECT_EQ(3u, Report.uReachableBlocks);
}

TEST(CacheFileCheckerTest, AcceptsAFreshFileOfNewBlocks)
{
    // What a creation writes: every block new, every search key N, nothing cached.
    std::string sFile = SmallCacheFile();
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", sFile);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    ASSERT_TRUE(pFile->Seek(cuSmallDirOffset, Zarn::ICacheFile::eFromStart));
    Zarn::CCacheFileFixedDirectory(cuSmallN).Serialize(pFile.get());
    Zarn::CCacheBatBlock(cuSmallN).Serialize(pFile.get());
    // N, then head, tail and cursor all 4, their sum 4 * 4 = 16, and a 4 for both links of the
    // four entries.
    const std::string sLru = Words({4, 4, 4, 4, 16, 4, 4, 4, 4, 4, 4, 4, 4});
    pFile->Write(sLru.data(), static_cast<uint32_t>(sLru.size()));
    // The tree as the fixture holds it, every key set to N and written by its block.
    std::unique_ptr<Zarn::ICacheFile> pFixture = Storage.Open("f", Zarn::ICacheStorage::eOpenRead);
    // The second handle reads the tree before the first overwrites it. The first stands at 44 +
    // 144 + 32 + 52 = 272 by now, so Tree.Write needs no seek.
    ASSERT_TRUE(pFixture->Seek(cuSmallTreeOffset, Zarn::ICacheFile::eFromStart));
    Zarn::CCacheFileFixedFsTree Tree(pFixture.get());
    pFixture.reset();
    EXPECT_TRUE(Tree.SetCacheSearchKey(0, cuSmallN));
    EXPECT_TRUE(Tree.SetCacheSearchKey(1, cuSmallN));
    Tree.Write(pFile.get());
    Zarn::CCacheDataBlock(cuSmallN, cuSmallB, cuSmallDataStart).Serialize(pFile.get());
    pFile.reset();
    const std::string sFresh = Storage.GetFileBytes("f");
    // Only the file's key differs from the fixture, 2 becoming 4. In Adler-32 that adds 2 to the
    // low sum and, four bytes from the end, 2 * 4 = 8 to the high one: 3409314494 + 8 * 65536 + 2
    // = 3409838784.
    EXPECT_EQ(SmallManifest(4, 4, 3409838784u), sFresh.substr(cuSmallTreeOffset, cuSmallTreeSize));
    const TCacheFileReport Report = CheckCacheFileBytes(sFresh);
    EXPECT_TRUE(Report.IsSound()) << Report.Text();
    EXPECT_EQ(0u, Report.uValidEntries);
}

TEST(CacheFileCheckerTest, AcceptsTheDirectoryThatTheChainRepairLeaves)
{
    // Entry 0 lost its link back to entry 2: two heads for one file. The repair relinks them
    // in offset order and the file is whole again.
    std::string sFile = SmallCacheFile();
    // Past the 32-byte directory header, the word at byte 20 of entry 0 is its previous entry,
    // which goes from 2 to N.
    PutWordAt(sFile, cuSmallDirOffset + 32 + 20, 4);
    ASSERT_FALSE(CheckCacheFileBytes(sFile).IsSound());
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", sFile);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    ASSERT_TRUE(pFile->Seek(cuSmallDirOffset, Zarn::ICacheFile::eFromStart));
    Zarn::CCacheFileFixedDirectory Dir(pFile.get());
    EXPECT_TRUE(Dir.FixUpChains());
    // Reading the directory moved the position past it, so the repaired one needs the seek to land
    // on the old one.
    ASSERT_TRUE(pFile->Seek(cuSmallDirOffset, Zarn::ICacheFile::eFromStart));
    Dir.Serialize(pFile.get());
    pFile.reset();
    EXPECT_EQ(SmallCacheFile(), Storage.GetFileBytes("f"));
}

TEST(CacheFileCheckerTest, RejectsDamagedFiles)
{
    struct TCase
    {
        const char* szWhat;
        void (*pfnDamage)(std::string& s);
        // A piece of the report's text to look for. Other problems may stand beside it, since one
        // damaged word can break several rules.
        const char* szProblem;
    };
    // The sums of the directory, block table and replacement list cover their header words only,
    // so a changed table entry needs no new sum. Cases that aim past a header's sum adjust it
    // along with the value, and those that change a search key reseal the manifest.
    const TCase aCases[] = {
        {"descriptor word changed without its sum", [](std::string& s) { PutWordAt(s, 12, 71); },
         "descriptor checksum does not match"},
        {"file one byte short", [](std::string& s) { s.pop_back(); }, "file size 494 differs"},
        {"directory in-use count wrong",
         [](std::string& s) {
             PutWordAt(s, cuSmallDirOffset + 4, 3);
             PutWordAt(s, cuSmallDirOffset + 28, 11);
         },
         "directory counts 3 entries in use, 2 are valid"},
        {"a chain that ends too early",
         [](std::string& s) { PutWordAt(s, cuSmallBatOffset + 16 + 4, 0xFFFF); },
         "directory entry 2: its chain ends after 1 of 2 blocks"},
        {"a wild link", [](std::string& s) { PutWordAt(s, cuSmallBatOffset + 16 + 4, 9); }, "block table entry 1 holds 9"},
        {"a cycle", [](std::string& s) { PutWordAt(s, cuSmallBatOffset + 16 + 12, 1); },
         "directory entry 2: its chain does not end after 2 blocks"},
        {"two pieces share a block", [](std::string& s) { PutWordAt(s, cuSmallDirOffset + 32 + 12, 1); },
         "block 1 also belongs to entry"},
        {"a block in a chain marked free", [](std::string& s) { PutWordAt(s, cuSmallBatOffset + 16, 4); },
         "block 0 is in a chain but marked free"},
        {"an unreachable block not free", [](std::string& s) { PutWordAt(s, cuSmallBatOffset + 16 + 8, 0xFFFF); },
         "block 2 is reachable from no entry but not free"},
        {"data header in-use count wrong",
         [](std::string& s) {
             PutWordAt(s, cuSmallDataHeaderOffset + 12, 2);
             PutWordAt(s, cuSmallDataHeaderOffset + 16, 453);
         },
         "data header counts 2 blocks in use, 3 are reachable"},
        {"data before the end of the metadata",
         [](std::string& s) {
             PutWordAt(s, cuSmallDataHeaderOffset + 8, 430);
             PutWordAt(s, cuSmallDataHeaderOffset + 16, 453);
         },
         "metadata ends at 431, after the data start 430"},
        {"data area past the file size",
         [](std::string& s) {
             // 432 + 4 * 16 = 496, one byte more than the file has; the sum rises by the same 1.
             PutWordAt(s, cuSmallDataHeaderOffset + 8, 432);
             PutWordAt(s, cuSmallDataHeaderOffset + 16, 455);
         },
         "data area runs past the file size"},
        {"manifest damaged", [](std::string& s) { s[cuSmallTreeOffset + 113] = 'b'; }, "manifest checksum does not match"},
        {"a file's chain with two heads", [](std::string& s) { PutWordAt(s, cuSmallDirOffset + 32 + 20, 4); },
         "the chain of node 1 has 2 first entries"},
        {"a search key that is not the chain's head",
         [](std::string& s) {
             // The manifest's last word is the key of node 1. Entry 0 does belong to the file, but
             // entry 2 comes before it, so it is not the head.
             PutWordAt(s, cuSmallTreeOffset + cuSmallTreeSize - 4, 0);
             ResealSmallManifest(s);
         },
         "search key of node 1 is 0"},
        {"a search key saying nothing is cached",
         [](std::string& s) {
             PutWordAt(s, cuSmallTreeOffset + cuSmallTreeSize - 4, 4);
             ResealSmallManifest(s);
         },
         "node 1 has pieces but its search key says none"},
        {"replacement list sum", [](std::string& s) { PutWordAt(s, cuSmallLruOffset + 16, 11); },
         "replacement list header sum does not match"},
        {"block table header sum", [](std::string& s) { PutWordAt(s, cuSmallBatOffset + 12, 5); },
         "block table header sum does not match"},
        {"entry count too large for the file", [](std::string& s) {
             // The descriptor sums bytes, and 1000 is 0x3E8, so the 4 goes out and 0xE8 + 0x03
             // come in. At 56 bytes an entry, 1000 entries would need 56,000 bytes.
             PutWordAt(s, 36, 1000);
             PutWordAt(s, 40, 340 - 4 + 0xE8 + 0x03);
         },
         "does not fit in the file"},
    };
    for (const TCase& Case : aCases)
    {
        std::string sFile = SmallCacheFile();
        Case.pfnDamage(sFile);
        const TCacheFileReport Report = CheckCacheFileBytes(sFile);
        EXPECT_NE(std::string::npos, Report.Text().find(Case.szProblem)) << Case.szWhat << ":\n" << Report.Text();
    }
}

} // namespace
