/*
 * Drives the directory of cached file pieces through its methods and through its byte image.
 * Several tests build an image from a 32-byte header and 28-byte entries, let the directory read
 * it, then compare single fields or the bytes it writes back. The pieces of one file form a chain
 * linked both ways, in which the number of entries, N, stands for "no entry". The search for a
 * free entry moves a cursor that the directory keeps and also writes in its header, so the order
 * of searches, adds and removals decides what the tests expect.
 */
#include "CacheTestBytes.h"
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedDirectory.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace cachetest;
using Zarn::CCacheFileFixedDirectory;
typedef Zarn::CCacheFileFixedDirectoryEntry Entry;

// The top bit of an entry's flags marks it as in use. The reader test also sets 0x4000, the locked
// bit, which gives 0xC000.
const uint16_t cuValid = 0x8000;
const uint16_t cuFree = 0;

std::string DirHeader(uint32_t uMaxEntries, uint32_t uInUse, uint32_t uNextFree)
{
    // The last word is the sum of the seven before it. The four reserved words are zero here and
    // add nothing, so DirHeader(4, 3, 2) ends in 9.
    return Words({uMaxEntries, uInUse, uNextFree, 0, 0, 0, 0, uMaxEntries + uInUse + uNextFree});
}

// The file and its storage are gone when this returns, so the directory must have read all it
// needs in its constructor. A refused image leaves here as the constructor's exception.
std::unique_ptr<CCacheFileFixedDirectory> Parse(const std::string& sBytes)
{
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", sBytes);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenRead);
    return std::unique_ptr<CCacheFileFixedDirectory>(new CCacheFileFixedDirectory(pFile.get()));
}

std::string Serialized(CCacheFileFixedDirectory& Dir)
{
    CMemoryCacheStorage Storage;
    // The update mode is given an existing file, so an empty one is put there first. What it holds
    // afterwards is the directory's own output, header first.
    Storage.PutFile("f", "");
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    Dir.Serialize(pFile.get());
    return Storage.GetFileBytes("f");
}

Entry Get(const CCacheFileFixedDirectory& Dir, uint32_t uEntry)
{
    Entry Out;
    Dir.GetEntry(uEntry, &Out);
    return Out;
}

// A valid entry with its fields in the order DirEntry takes them. At the ends of a chain the links
// are N: in a directory of four, Piece(0, 100, 2, 4, 4, 9) is the only piece of node 9.
Entry Piece(uint32_t uOffset, uint32_t uLen, uint32_t uFirstBlock, uint32_t uNext, uint32_t uPrev, uint32_t uNode)
{
    Entry New;
    New.SetValid();
    New.SetOffset(uOffset);
    New.SetLen(uLen);
    New.SetBatEntry(uFirstBlock);
    New.SetNextEntry(uNext);
    New.SetPrevEntry(uPrev);
    New.SetFsNode(uNode);
    return New;
}

TEST(CacheFileFixedDirectoryTest, AddsFindsAndWritesEntries)
{
    CCacheFileFixedDirectory Dir(4);
    // A cursor of 4, which is N, means that no entry has been handed out yet, so the first search
    // starts at entry 0.
    EXPECT_EQ(4u, Dir.GetNextFreeEntry());
    EXPECT_EQ(0u, Dir.FindNextFreeEntry());
    Dir.AddEntry(0, Piece(0, 100, 2, 4, 4, 9));
    EXPECT_EQ(1u, Dir.FindNextFreeEntry());
    Dir.AddEntry(1, Piece(100, 50, 3, 4, 0, 9));
    // Entries 1 and 2 are added with no search between them, so the cursor is still at 1. The next
    // search starts at 2, finds it taken and gives 3.
    Dir.AddEntry(2, Piece(0, 1, 0, 4, 4, 5));
    // The entry handed out last is looked at last.
    EXPECT_EQ(3u, Dir.FindNextFreeEntry());
    Dir.AddEntry(3, Piece(0, 1, 1, 4, 4, 6));
    // A full directory answers N, and the cursor becomes N too. That is why the search after the
    // removal starts again at 0, passes 0 and 1 and finds 2.
    EXPECT_EQ(4u, Dir.FindNextFreeEntry());
    EXPECT_EQ(4u, Dir.GetEntriesInUse());
    Dir.RemoveEntry(2);
    EXPECT_EQ(2u, Dir.FindNextFreeEntry());
    EXPECT_EQ(3u, Dir.GetEntriesInUse());

    // Removing entry 2 cleared only its flags: length, first block, links and node are still
    // written. The header holds three entries in use and the cursor at 2, where the last search
    // left it.
    const std::string sExpected = DirHeader(4, 3, 2) + DirEntry(cuValid, 0, 100, 2, 4, 4, 9) +
                                  DirEntry(cuValid, 100, 50, 3, 4, 0, 9) + DirEntry(cuFree, 0, 1, 0, 4, 4, 5) +
                                  DirEntry(cuValid, 0, 1, 1, 4, 4, 6);
    EXPECT_EQ(sExpected, Serialized(Dir));

    // One entry rewritten in place: 28 bytes at the entry's position.
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", sExpected);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    CCacheFileFixedDirectory Read(pFile.get());
    // Length and links of a valid entry may change in place; its flags and offset stay the same
    // here, as ModifyEntry demands.
    Read.ModifyEntry(0, Piece(0, 200, 2, 1, 4, 9));
    // Entry 0 starts right behind the 32-byte header, so the file is placed at byte 32 before the
    // write.
    ASSERT_TRUE(pFile->Seek(32, Zarn::ICacheFile::eFromStart));
    Read.WriteEntry(0, pFile.get());
    EXPECT_EQ(DirEntry(cuValid, 0, 200, 2, 1, 4, 9), Storage.GetFileBytes("f").substr(32, 28));
}

TEST(CacheFileFixedDirectoryTest, TheSixteenBitFormTruncatesLinksAndFirstBlocks)
{
    // Links must be able to hold N itself as the end mark. 65535 is the largest N that fits in 16
    // bits, so 65536 needs the wide form.
    EXPECT_TRUE(CCacheFileFixedDirectory(65535).IsMiniForm());
    EXPECT_FALSE(CCacheFileFixedDirectory(65536).IsMiniForm());

    CCacheFileFixedDirectory Mini(4);
    // The small form keeps the low 16 bits of the first block: 0xFFFFFFFF is read back, and
    // written, as 0xFFFF. The wide form below returns it whole.
    Mini.StoreNewEntry(0, Piece(0, 1, 0xFFFFFFFF, 4, 4, 1));
    EXPECT_EQ(0x0000FFFFu, Get(Mini, 0).GetBatEntry());
    EXPECT_EQ(DirEntry(cuValid, 0, 1, 0xFFFF, 4, 4, 1), Serialized(Mini).substr(32, 28));

    CCacheFileFixedDirectory Full(65536);
    Full.StoreNewEntry(0, Piece(0, 1, 0xFFFFFFFF, 65536, 65536, 1));
    EXPECT_EQ(0xFFFFFFFFu, Get(Full, 0).GetBatEntry());
}

TEST(CacheFileFixedDirectoryTest, ReadsWhatTheFormatAllows)
{
    // Reserved words count in the reader's sum.
    std::string sReserved = DirHeader(1, 0, 1) + DirEntry(cuFree, 0, 0, 0, 0, 0, 0);
    // Byte 12 is the first reserved word. The stored sum is still 2 while the words now add up to
    // 7, so the image is refused until the word at byte 28 is set to 7.
    PutWordAt(sReserved, 12, 5);
    EXPECT_THROW(Parse(sReserved), Zarn::CCacheCorruptionException);
    PutWordAt(sReserved, 28, 1 + 0 + 1 + 5);
    EXPECT_NO_THROW(Parse(sReserved));

    // A locked valid entry reads; a free entry may hold anything.
    std::unique_ptr<CCacheFileFixedDirectory> pDir =
        Parse(DirHeader(2, 1, 2) + DirEntry(0xC000, 0, 10, 1, 2, 2, 3) + DirEntry(0x3FFF, 7, 7, 0xDEAD, 99, 99, 7));
    EXPECT_TRUE(Get(*pDir, 0).IsLocked());
    EXPECT_FALSE(Get(*pDir, 1).IsValid());
}

TEST(CacheFileFixedDirectoryTest, RejectsDamagedDirectories)
{
    std::string sBadSum = DirHeader(1, 0, 1) + DirEntry(cuFree, 0, 0, 0, 0, 0, 0);
    // The right sum would be 1 + 0 + 1 = 2.
    PutWordAt(sBadSum, 28, 3);
    struct TCase
    {
        const char* szWhat;
        std::string sBytes;
    };
    // DirHeader gives the later cases a right sum, so it is not the sum that refuses them. N
    // itself is allowed as a count, a cursor or a link, so with N = 1 the values outside the range
    // are 2.
    const TCase aCases[] = {
        {"header sum", sBadSum},
        {"in-use above N", DirHeader(1, 2, 1) + DirEntry(cuFree, 0, 0, 0, 0, 0, 0)},
        {"next-free above N", DirHeader(1, 0, 2) + DirEntry(cuFree, 0, 0, 0, 0, 0, 0)},
        {"a valid entry with an unknown flag", DirHeader(1, 1, 1) + DirEntry(0x8001, 0, 1, 0, 1, 1, 0)},
        {"a valid entry whose next lies outside", DirHeader(1, 1, 1) + DirEntry(cuValid, 0, 1, 0, 2, 1, 0)},
        {"a valid entry whose prev lies outside", DirHeader(1, 1, 1) + DirEntry(cuValid, 0, 1, 0, 1, 2, 0)},
        {"no entries at all", DirHeader(0, 0, 0)},
    };
    for (const TCase& Case : aCases)
        EXPECT_THROW(Parse(Case.sBytes), Zarn::CCacheCorruptionException) << Case.szWhat;
    // Missing bytes are a read failure, not corruption: the header promises two entries and one
    // follows. A huge N with nothing behind it must end in the same exception.
    EXPECT_THROW(Parse(DirHeader(2, 0, 2) + DirEntry(cuFree, 0, 0, 0, 0, 0, 0)), Zarn::CCacheReadException);
    EXPECT_THROW(Parse(DirHeader(0x7FFFFFFF, 0, 0)), Zarn::CCacheReadException);
}

TEST(CacheFileFixedDirectoryTest, ChangingFlagsOrOffsetOfAValidEntryIsRefused)
{
    CCacheFileFixedDirectory Dir(2);
    Dir.AddEntry(0, Piece(0, 10, 0, 2, 2, 1));
    // Assertions that fail from here on are recorded for the checks below. The valid entry is
    // added before, so it leaves no record.
    testsupport::CExpectAssertions Expect;
    Dir.ModifyEntry(0, Piece(5, 10, 0, 2, 2, 1));
    // Entry 1 was never added. Removing it must not lower the count, which would otherwise no
    // longer match the one entry in use.
    Dir.RemoveEntry(1);
    EXPECT_EQ(1u, Dir.GetEntriesInUse());
    std::vector<std::string> vecNames;
    for (const testsupport::SAssertRecord& Record : Expect.Records())
        vecNames.push_back(Record.sName);
    EXPECT_EQ((std::vector<std::string>{"NoOffsetChange", "EntryIsValid"}), vecNames);
}

// One case of the chain repair: the directory as the file holds it, then what must be left.
struct TFixUpCase
{
    const char* szWhat;
    std::vector<std::string> vecEntries;  // N entries, as DirEntry images
    std::vector<std::string> vecExpected; // the same entries after the repair
    uint32_t uInUse;
};

TEST(CacheFileFixedDirectoryTest, FixUpChainsRepairsEachFileToOneOrderedChain)
{
    const uint16_t V = cuValid;
    const uint16_t F = cuFree;
    // In the first case entry 2 covers bytes 4096 to 8191, which entry 0 already holds, so it is
    // freed and entry 1's next changes from 2 to 3, the end mark for N = 3. A freed entry keeps
    // its old links and fields. A first block must be below N here, so block 3 among three entries
    // is outside the data area.
    const TFixUpCase aCases[] = {
        {"a piece inside another goes; the rest are linked by offset",
         {DirEntry(V, 0, 8192, 0, 1, 3, 7), DirEntry(V, 8192, 8192, 1, 2, 0, 7), DirEntry(V, 4096, 4096, 2, 3, 1, 7)},
         {DirEntry(V, 0, 8192, 0, 1, 3, 7), DirEntry(V, 8192, 8192, 1, 3, 0, 7), DirEntry(F, 4096, 4096, 2, 3, 1, 7)},
         2},
        {"equal pieces: the later one in the chain goes",
         {DirEntry(V, 0, 10, 0, 2, 1, 5), DirEntry(V, 0, 10, 1, 0, 2, 5)},
         {DirEntry(F, 0, 10, 0, 2, 1, 5), DirEntry(V, 0, 10, 1, 2, 2, 5)},
         1},
        {"equal pieces of a broken chain: the later one by index goes",
         {DirEntry(V, 0, 10, 0, 2, 2, 5), DirEntry(V, 0, 10, 1, 2, 2, 5)},
         {DirEntry(V, 0, 10, 0, 2, 2, 5), DirEntry(F, 0, 10, 1, 2, 2, 5)},
         1},
        {"a longer later piece wins over a shorter earlier one",
         {DirEntry(V, 0, 10, 0, 1, 2, 5), DirEntry(V, 5, 20, 1, 2, 0, 5)},
         {DirEntry(F, 0, 10, 0, 1, 2, 5), DirEntry(V, 5, 20, 1, 2, 2, 5)},
         1},
        {"a cycle is rebuilt, not walked for ever",
         {DirEntry(V, 10, 5, 0, 1, 1, 4), DirEntry(V, 0, 5, 1, 0, 0, 4), DirEntry(F, 0, 0, 0, 0, 0, 0)},
         {DirEntry(V, 10, 5, 0, 3, 1, 4), DirEntry(V, 0, 5, 1, 0, 3, 4), DirEntry(F, 0, 0, 0, 0, 0, 0)},
         2},
        {"a link into another file's chain breaks the chain",
         {DirEntry(V, 20, 5, 0, 2, 3, 4), DirEntry(V, 0, 5, 1, 0, 3, 4), DirEntry(V, 0, 5, 2, 3, 0, 8)},
         {DirEntry(V, 20, 5, 0, 3, 1, 4), DirEntry(V, 0, 5, 1, 0, 3, 4), DirEntry(V, 0, 5, 2, 3, 3, 8)},
         3},
        {"a piece whose first block is outside the data area goes before relinking",
         {DirEntry(V, 0, 5, 0, 1, 3, 4), DirEntry(V, 5, 5, 3, 2, 0, 4), DirEntry(V, 10, 5, 2, 3, 1, 4)},
         {DirEntry(V, 0, 5, 0, 2, 3, 4), DirEntry(F, 5, 5, 3, 2, 0, 4), DirEntry(V, 10, 5, 2, 3, 0, 4)},
         2},
        {"a piece that overlaps and has a wild first block is removed once",
         {DirEntry(V, 0, 10, 0, 1, 2, 4), DirEntry(V, 2, 3, 5, 2, 0, 4)},
         {DirEntry(V, 0, 10, 0, 2, 2, 4), DirEntry(F, 2, 3, 5, 2, 0, 4)},
         1},
        {"two separate chains of one file become one",
         {DirEntry(V, 30, 5, 0, 3, 3, 6), DirEntry(V, 0, 5, 1, 3, 3, 6), DirEntry(V, 10, 5, 2, 3, 3, 6)},
         {DirEntry(V, 30, 5, 0, 3, 2, 6), DirEntry(V, 0, 5, 1, 2, 3, 6), DirEntry(V, 10, 5, 2, 0, 1, 6)},
         3},
    };
    for (const TFixUpCase& Case : aCases)
    {
        const uint32_t N = static_cast<uint32_t>(Case.vecEntries.size());
        uint32_t uValid = 0;
        std::string sBytes;
        for (const std::string& sEntry : Case.vecEntries)
        {
            sBytes += sEntry;
            // The flags are stored low byte first, so the valid bit 0x8000 shows up as 0x80 in the
            // second byte. The header then gets N - uValid as its count: for three valid entries
            // of three that is 0, wrong but within the range the reader accepts.
            uValid += (static_cast<unsigned char>(sEntry[1]) & 0x80) ? 1 : 0;
        }
        // The file's own count may be wrong after a crash; the repair counts afresh.
        std::unique_ptr<CCacheFileFixedDirectory> pDir = Parse(DirHeader(N, N - uValid, N) + sBytes);
        EXPECT_TRUE(pDir->FixUpChains()) << Case.szWhat;
        EXPECT_EQ(Case.uInUse, pDir->GetEntriesInUse()) << Case.szWhat;
        // Whole entry images are compared, so the bytes left in freed entries are checked as well
        // as the new links.
        const std::string sAfter = Serialized(*pDir);
        for (uint32_t i = 0; i < N; ++i)
            EXPECT_EQ(Case.vecExpected[i], sAfter.substr(32 + 28 * i, 28)) << Case.szWhat << ", entry " << i;
    }
}

TEST(CacheFileFixedDirectoryTest, FixUpChainsOfALargeDamagedDirectoryEnds)
{
    // Every entry of one file, each linked to itself both ways: nothing to walk but loops.
    const uint32_t N = 20000;
    std::string sBytes = DirHeader(N, N, N);
    // Offsets fall as the index rises, so the repaired chain must run from entry N - 1 at offset 0
    // down to entry 0. The pieces are 16 bytes long and 16 apart: they touch without overlapping,
    // and none may be dropped.
    for (uint32_t i = 0; i < N; ++i)
        sBytes += DirEntry(cuValid, (N - 1 - i) * 16, 16, i, i, i, 3);
    std::unique_ptr<CCacheFileFixedDirectory> pDir = Parse(sBytes);
    EXPECT_TRUE(pDir->FixUpChains());
    EXPECT_EQ(N, pDir->GetEntriesInUse());
    EXPECT_EQ(N, Get(*pDir, N - 1).GetPrevEntry());
    EXPECT_EQ(N - 2, Get(*pDir, N - 1).GetNextEntry());
    EXPECT_EQ(N, Get(*pDir, 0).GetNextEntry());
}

} // namespace

namespace {

// What the search must answer: the first free entry after the one handed out last, going
// round, or N when every entry is in use.
uint32_t ExpectedFreeEntry(const CCacheFileFixedDirectory& Dir)
{
    const uint32_t N = Dir.GetMaxEntries();
    // The search starts behind the cursor. A cursor of N - 1 wraps to 0, and a cursor of N, with
    // nothing handed out or a full directory, starts at 0 as well.
    uint32_t uEntry = Dir.GetNextFreeEntry() + 1;
    if (Dir.GetNextFreeEntry() >= N || uEntry >= N)
        uEntry = 0;
    // N steps visit each entry once, so the one under the cursor comes last and is found if it is
    // the only free one.
    for (uint32_t uLooked = 0; uLooked < N; ++uLooked)
    {
        if (!Get(Dir, uEntry).IsValid())
            return uEntry;
        uEntry = uEntry + 1 == N ? 0 : uEntry + 1;
    }
    return N;
}

} // namespace

TEST(CacheFileFixedDirectoryTest, FreeEntriesAnywhereAreFoundAsTheWalkWouldFindThem)
{
    // Sizes round the 64-entry words and the 4096-entry groups, in both forms; entries added
    // and removed at scattered places, as evictions leave them.
    for (uint32_t N : {1u, 64u, 65u, 4097u, 70000u})
    {
        SCOPED_TRACE(N);
        CCacheFileFixedDirectory Dir(N);
        uint32_t uSeed = N + 7;
        for (int nStep = 0; nStep < 3000; ++nStep)
        {
            // The sequence depends on N alone and wraps at 32 bits, so a failing step comes back
            // on each run.
            uSeed = uSeed * 1103515245u + 12345u;
            if ((uSeed >> 8) % 3 == 0)
            {
                const uint32_t uStart = (uSeed >> 12) % N;
                // About one step in three clears a run of 1 to 70 entries, cut off at N. A run
                // longer than 64 can empty a whole word of the search.
                for (uint32_t i = uStart; i < N && i < uStart + 1 + (uSeed >> 24) % 70; ++i)
                {
                    // Removing a free entry would fail an assertion, so entries that are already
                    // free are skipped.
                    if (Get(Dir, i).IsValid())
                        Dir.RemoveEntry(i);
                }
                continue;
            }
            // The expected answer must be worked out first, because FindNextFreeEntry moves the
            // cursor from which both start.
            const uint32_t uExpected = ExpectedFreeEntry(Dir);
            const uint32_t uFound = Dir.FindNextFreeEntry();
            ASSERT_EQ(uExpected, uFound) << "step " << nStep;
            ASSERT_EQ(uExpected, Dir.GetNextFreeEntry()) << "step " << nStep;
            // When the directory is full the answer is N, which is no entry to add to; a later
            // step that removes entries makes room again.
            if (uFound < N)
                Dir.AddEntry(uFound, Piece(0, 1, 0, N, N, 1));
        }
    }
}
