#include "CacheTestBytes.h"
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheBatBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace cachetest;
using Zarn::CCacheBatBlock;

const uint32_t uEOC = CCacheBatBlock::uEOC;

std::string Serialized(CCacheBatBlock& Bat)
{
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", "");
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    Bat.Serialize(pFile.get());
    return Storage.GetFileBytes("f");
}

std::unique_ptr<CCacheBatBlock> Parse(const std::string& sBytes)
{
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", sBytes);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenRead);
    return std::unique_ptr<CCacheBatBlock>(new CCacheBatBlock(pFile.get()));
}

// A table image: header words with their sum, then the entry words as given.
std::string Table(uint32_t uMaxEntries, uint32_t uNextFree, uint32_t uForm, const std::vector<uint32_t>& vecEntries)
{
    std::string s = Words({uMaxEntries, uNextFree, uForm, uMaxEntries + uNextFree + uForm});
    for (uint32_t u : vecEntries)
        s += U32(u);
    return s;
}

TEST(CacheBatBlockTest, ANewTableOfThreeAndItsFirstAllocations)
{
    CCacheBatBlock Bat(3);
    EXPECT_EQ(CCacheBatBlock::e16Bit, Bat.GetSize());
    EXPECT_EQ(Words({3, 0, 0, 3, 3, 3, 3}), Serialized(Bat));
    EXPECT_EQ(0u, Bat.FindFreeEntry());
    Bat.ModifyEntry(0, uEOC);
    EXPECT_EQ(1u, Bat.FindFreeEntry());
    // The end mark of a 16-bit table reads back whole and is written zero-extended.
    EXPECT_EQ(uEOC, Bat.GetEntry(0));
    EXPECT_EQ(Words({3, 2, 0, 5, 0xFFFF, 3, 3}), Serialized(Bat));
}

TEST(CacheBatBlockTest, TheFormFollowsTheSize)
{
    EXPECT_EQ(CCacheBatBlock::e16Bit, CCacheBatBlock(65534).GetSize());
    EXPECT_EQ(CCacheBatBlock::e32Bit, CCacheBatBlock(65535).GetSize());
    CCacheBatBlock Wide(65535);
    Wide.ModifyEntry(7, uEOC);
    EXPECT_EQ(U32(uEOC), Serialized(Wide).substr(16 + 4 * 7, 4));
}

TEST(CacheBatBlockTest, FindFreeEntryWalksRoundRobin)
{
    // Every entry in use: N, and the search starts over next time.
    std::unique_ptr<CCacheBatBlock> pFull = Parse(Table(3, 1, 0, {uEOC, uEOC, uEOC}));
    EXPECT_EQ(3u, pFull->FindFreeEntry());
    EXPECT_EQ(0u, pFull->GetNextFreeEntry());

    // Next-free 5 and only entry 2 free: found after wrapping.
    std::unique_ptr<CCacheBatBlock> pWrap = Parse(Table(8, 5, 0, {uEOC, uEOC, 8, uEOC, uEOC, uEOC, uEOC, uEOC}));
    EXPECT_EQ(2u, pWrap->FindFreeEntry());
    EXPECT_EQ(3u, pWrap->GetNextFreeEntry());

    // A hit on the last entry sends the next search to 0.
    std::unique_ptr<CCacheBatBlock> pLast = Parse(Table(3, 2, 0, {3, uEOC, 3}));
    EXPECT_EQ(2u, pLast->FindFreeEntry());
    EXPECT_EQ(0u, pLast->GetNextFreeEntry());
}

TEST(CacheBatBlockTest, ReadsBothFormsBack)
{
    std::unique_ptr<CCacheBatBlock> pNarrow = Parse(Table(4, 1, 0, {1, 0xFFFF, 4, 4}));
    EXPECT_EQ(CCacheBatBlock::e16Bit, pNarrow->GetSize());
    EXPECT_EQ(1u, pNarrow->GetEntry(0));
    EXPECT_EQ(uEOC, pNarrow->GetEntry(1));
    EXPECT_EQ(4u, pNarrow->GetEntry(2));

    // A table keeps the form its header names, also a 32-bit one of few entries.
    std::unique_ptr<CCacheBatBlock> pWide = Parse(Table(4, 0, 1, {uEOC, 4, 4, 4}));
    EXPECT_EQ(CCacheBatBlock::e32Bit, pWide->GetSize());
    EXPECT_EQ(uEOC, pWide->GetEntry(0));
    EXPECT_EQ(Table(4, 0, 1, {uEOC, 4, 4, 4}), Serialized(*pWide));
}

TEST(CacheBatBlockTest, RejectsDamagedTables)
{
    std::vector<uint32_t> vecWide(70000, 70000);
    vecWide[123] = 74565;
    struct TCase
    {
        const char* szWhat;
        std::string sBytes;
    };
    std::string sBadSum = Table(3, 0, 0, {3, 3, 3});
    PutWordAt(sBadSum, 12, 4);
    const TCase aCases[] = {
        {"header sum", sBadSum},
        {"form 2", Table(3, 0, 2, {3, 3, 3})},
        {"no entries", Table(0, 0, 0, {})},
        {"entry above N", Table(3, 0, 0, {3, 4, 3})},
        {"32-bit entry of 70,000 above N", Table(70000, 0, 1, vecWide)},
        // The next three pass the read checks as written but would break the table at once.
        {"next-free at N", Table(3, 3, 0, {3, 3, 3})},
        {"16-bit form too large for its free value", Table(0xFFFF, 0, 0, std::vector<uint32_t>(0xFFFF, 0xFFFF))},
        {"16-bit entry that only its low half makes a link", Table(3, 0, 0, {0x10001, 3, 3})},
    };
    for (const TCase& Case : aCases)
        EXPECT_THROW(Parse(Case.sBytes), Zarn::CCacheCorruptionException) << Case.szWhat;
}

TEST(CacheBatBlockTest, ShortTablesAreReadFailures)
{
    EXPECT_THROW(Parse(Words({3, 0, 0})), Zarn::CCacheReadException);
    EXPECT_THROW(Parse(Table(3, 0, 0, {3, 3})), Zarn::CCacheReadException);
    // A damaged count of entries asks for no more memory than the file holds.
    EXPECT_THROW(Parse(Table(0x7FFFFFFF, 0, 1, {1, 2, 3})), Zarn::CCacheReadException);
}

TEST(CacheBatBlockTest, WritesSingleEntriesInPlaceAndReportsShortWrites)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    Memory.PutFile("f", Table(3, 0, 0, {3, 3, 3}));
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    CCacheBatBlock Bat(pFile.get());
    Bat.ModifyEntry(2, uEOC);
    ASSERT_TRUE(pFile->Seek(16 + 4 * 2, Zarn::ICacheFile::eFromStart));
    Bat.WriteEntry(2, pFile.get());
    EXPECT_EQ(Table(3, 0, 0, {3, 3, 0xFFFF}), Memory.GetFileBytes("f"));
    Storage.ShortWrite(2);
    EXPECT_THROW(Bat.WriteEntry(1, pFile.get()), Zarn::CCacheWriteException);
    Storage.FailCall(CFaultInjectingCacheStorage::eWrite, 3);
    EXPECT_THROW(Bat.Serialize(pFile.get()), Zarn::CCacheWriteException);
}

TEST(CacheBatBlockTest, ModifyEntryRefusesValuesOutsideTheTable)
{
    CCacheBatBlock Bat(3);
    testsupport::CExpectAssertions Expect;
    Bat.ModifyEntry(0, 4);
    EXPECT_EQ("Data Out of Bounds", Expect.Records().front().sName);
    // An index outside the table stores nothing anywhere.
    EXPECT_THROW(Bat.SetEntry(3, 0), Zarn::CCacheInternalErrorException);
}

TEST(CacheBatBlockTest, ChainWalksAreBoundedAndEveryLinkIsChecked)
{
    // Table of 6: 0 -> 3 -> 1 (end); 2 -> 2 (cycle); 4 -> free 5 (N = 6 is free).
    std::unique_ptr<CCacheBatBlock> pBat = Parse(Table(6, 0, 0, {3, 0xFFFF, 2, 1, 5, 6}));
    EXPECT_EQ((std::vector<uint32_t>{0, 3, 1}), pBat->GetChain(0, 3));
    EXPECT_EQ((std::vector<uint32_t>{1}), pBat->GetChain(1, 1));
    struct TCase
    {
        const char* szWhat;
        uint32_t uFirst;
        uint32_t uCount;
    };
    const TCase aCases[] = {
        {"chain shorter than its piece", 0, 4},
        {"chain longer than its piece", 0, 2},
        {"a block that points at itself", 2, 6},
        {"a chain that runs into a free block", 4, 3},
        {"a first block outside the table", 6, 1},
        {"more blocks than the table has", 0, 7},
        // Refused before anything is set aside for the walk.
        {"a count no table can hold", 0, 0xFFFFFFFF},
    };
    for (const TCase& Case : aCases)
        EXPECT_THROW(pBat->GetChain(Case.uFirst, Case.uCount), Zarn::CCacheCorruptionException) << Case.szWhat;
}

} // namespace

namespace {

// What the search must answer: the first free block upward from the next-free position, else
// the first from the start, else N; a hit moves the position past it, a miss back to 0.
uint32_t ExpectedFree(const CCacheBatBlock& Bat, uint32_t* puNextFree)
{
    const uint32_t N = Bat.GetMaxEntries();
    for (uint32_t uFrom : {Bat.GetNextFreeEntry(), 0u})
    {
        for (uint32_t i = uFrom; i < N; ++i)
        {
            if (Bat.GetEntry(i) == N)
            {
                *puNextFree = i + 1 == N ? 0 : i + 1;
                return i;
            }
        }
    }
    *puNextFree = 0;
    return N;
}

} // namespace

TEST(CacheBatBlockTest, FreeBlocksAnywhereAreFoundAsTheWalkWouldFindThem)
{
    // Sizes round the 64-entry words and the 4096-entry groups the search skips by, in both
    // forms; blocks taken and given back at scattered places, as evictions leave them.
    for (uint32_t N : {1u, 63u, 64u, 65u, 4095u, 4097u, 9000u, 70000u})
    {
        SCOPED_TRACE(N);
        CCacheBatBlock Bat(N);
        uint32_t uSeed = N;
        for (int nStep = 0; nStep < 3000; ++nStep)
        {
            uSeed = uSeed * 1103515245u + 12345u;
            const uint32_t uWhat = (uSeed >> 8) % 4;
            if (uWhat == 0)
            {
                // Give back a run of blocks somewhere, or fill one.
                const uint32_t uStart = (uSeed >> 12) % N;
                const uint32_t uValue = (uSeed & 0x80) != 0 ? N : uEOC;
                for (uint32_t i = uStart; i < N && i < uStart + 1 + (uSeed >> 24) % 70; ++i)
                    Bat.ModifyEntry(i, uValue);
                continue;
            }
            uint32_t uExpectedNext = 0;
            const uint32_t uExpected = ExpectedFree(Bat, &uExpectedNext);
            const uint32_t uFound = Bat.FindFreeEntry();
            ASSERT_EQ(uExpected, uFound) << "step " << nStep;
            ASSERT_EQ(uExpectedNext, Bat.GetNextFreeEntry()) << "step " << nStep;
            if (uFound < N)
                Bat.ModifyEntry(uFound, uEOC);
        }
        // A copy searches its own entries, not what the original knew.
        CCacheBatBlock Copy(N);
        Copy = Bat;
        Copy.ModifyEntry(N - 1, N);
        Bat.ModifyEntry(N - 1, uEOC);
        uint32_t uExpectedNext = 0;
        const uint32_t uCopyExpected = ExpectedFree(Copy, &uExpectedNext);
        EXPECT_EQ(uCopyExpected, Copy.FindFreeEntry());
        const uint32_t uExpected = ExpectedFree(Bat, &uExpectedNext);
        EXPECT_EQ(uExpected, Bat.FindFreeEntry());
    }
}
