// The replacement list: the order its walk yields after adds, touches and removals, its block
// in the file against bytes written out by hand, damaged blocks, and the repair of its ends.
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheReplacementLru.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

using cachetest::CMemoryCacheStorage;
using Zarn::CCacheReplacementLru;

std::vector<uint32_t> Walk(CCacheReplacementLru& Lru)
{
    std::vector<uint32_t> vec;
    for (uint32_t u = 0; u <= Lru.GetMaxEntries() + 1; ++u)
    {
        const uint32_t e = Lru.GetNext();
        vec.push_back(e);
        if (e == Lru.GetMaxEntries())
            break;
    }
    return vec;
}

std::string U32(uint32_t u)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(u >> (8 * i));
    return s;
}

// The block of a list with the given words, laid out as the file holds it.
std::string Block(uint32_t N, uint32_t uHead, uint32_t uTail, uint32_t uCursor,
                  const std::vector<std::pair<uint32_t, uint32_t>>& vecLinks, int nSumDelta = 0)
{
    std::string s = U32(N) + U32(uHead) + U32(uTail) + U32(uCursor) +
                    U32(N + uHead + uTail + uCursor + static_cast<uint32_t>(nSumDelta));
    for (const auto& Link : vecLinks)
        s += U32(Link.first) + U32(Link.second);
    return s;
}

std::string Written(CCacheReplacementLru& Lru)
{
    CMemoryCacheStorage Storage;
    {
        std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("lru", Zarn::ICacheStorage::eCreateExclusive);
        Lru.Serialize(pFile.get());
    }
    return Storage.GetFileBytes("lru");
}

std::unique_ptr<CCacheReplacementLru> ReadBack(const std::string& sBytes, bool bEndsMayBeStale = false)
{
    CMemoryCacheStorage Storage;
    Storage.PutFile("lru", sBytes);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("lru", Zarn::ICacheStorage::eOpenRead);
    return std::unique_ptr<CCacheReplacementLru>(new CCacheReplacementLru(pFile.get(), bEndsMayBeStale));
}

TEST(CacheReplacementLruTest, WalkYieldsLeastRecentlyUsedFirst)
{
    struct TCase
    {
        const char* szName;
        std::function<void(CCacheReplacementLru&)> fnOps;
        std::vector<uint32_t> vecWalk;
    };
    const uint32_t N = 10;
    const TCase aCases[] = {
        {"empty", [](CCacheReplacementLru&) {}, {N}},
        {"adds in order", [](CCacheReplacementLru& L) { L.Add(3), L.Add(5), L.Add(7); }, {3, 5, 7, N}},
        {"touch of the head moves it last",
         [](CCacheReplacementLru& L) { L.Add(3), L.Add(5), L.Add(7), L.Touch(3); }, {5, 7, 3, N}},
        {"touch of a middle entry", [](CCacheReplacementLru& L) { L.Add(3), L.Add(5), L.Add(7), L.Touch(5); },
         {3, 7, 5, N}},
        {"remove of the head", [](CCacheReplacementLru& L) { L.Add(3), L.Add(5), L.Remove(3); }, {5, N}},
        {"remove of the tail", [](CCacheReplacementLru& L) { L.Add(3), L.Add(5), L.Add(7), L.Remove(7); }, {3, 5, N}},
        {"remove of a middle entry", [](CCacheReplacementLru& L) { L.Add(3), L.Add(5), L.Add(7), L.Remove(5); },
         {3, 7, N}},
        {"remove of the only entry", [](CCacheReplacementLru& L) { L.Add(9), L.Remove(9); }, {N}},
        {"remove of an entry not in the list", [](CCacheReplacementLru& L) { L.Add(3), L.Add(5), L.Remove(8); },
         {3, 5, N}},
        {"removed entry added again goes last",
         [](CCacheReplacementLru& L) { L.Add(0), L.Add(1), L.Add(2), L.Remove(0), L.Add(0); }, {1, 2, 0, N}},
    };
    for (const TCase& Case : aCases)
    {
        CCacheReplacementLru Lru(N);
        Case.fnOps(Lru);
        EXPECT_EQ(Case.vecWalk, Walk(Lru)) << Case.szName;
        EXPECT_EQ(N, Lru.GetNext()) << Case.szName << ": the walk stays at its end";
    }
}

TEST(CacheReplacementLruTest, ChangesRestartTheWalkButTouchingTheTailDoesNot)
{
    CCacheReplacementLru Lru(8);
    Lru.Add(1);
    Lru.Add(2);
    Lru.Add(3);
    EXPECT_EQ(1u, Lru.GetNext());
    EXPECT_EQ(2u, Lru.GetNext());
    Lru.Touch(3);
    EXPECT_EQ(3u, Lru.GetNext()) << "touching the tail leaves the cursor";
    Lru.Touch(1);
    EXPECT_EQ(2u, Lru.GetNext()) << "any other change starts again at the head";

    // Remove of the head of a two-entry list leaves the other as head and tail, unlinked.
    CCacheReplacementLru Two(4);
    Two.Add(0);
    Two.Add(2);
    Two.Remove(0);
    EXPECT_EQ(2u, Two.GetHead());
    EXPECT_EQ(2u, Two.GetTail());
    EXPECT_EQ(4u, Two.GetPrevLink(2));
    EXPECT_EQ(4u, Two.GetNextLink(2));
    EXPECT_TRUE(Two.IsInList(2));
    EXPECT_FALSE(Two.IsInList(0));
}

TEST(CacheReplacementLruTest, FileBlockMatchesHandWrittenBytesInBothForms)
{
    // Same links, one list small enough for 16-bit links and one too large for them.
    for (uint32_t N : {5u, 65535u, 65536u})
    {
        CCacheReplacementLru Lru(N);
        EXPECT_EQ(N <= 0xFFFF, Lru.IsMiniForm()) << N;
        Lru.Add(4);
        Lru.Add(0);
        Lru.Add(2);
        Lru.Touch(4);
        EXPECT_EQ(0u, Lru.GetNext());
        std::vector<std::pair<uint32_t, uint32_t>> vecLinks(N, {N, N});
        vecLinks[0] = {N, 2};
        vecLinks[2] = {0, 4};
        vecLinks[4] = {2, N};
        const std::string sExpected = Block(N, 0, 4, 2, vecLinks);
        const std::string sWritten = Written(Lru);
        ASSERT_EQ(sExpected.size(), sWritten.size()) << N;
        EXPECT_TRUE(sExpected == sWritten) << N;

        std::unique_ptr<CCacheReplacementLru> pBack = ReadBack(sWritten);
        EXPECT_EQ(N <= 0xFFFF, pBack->IsMiniForm()) << N;
        EXPECT_EQ(2u, pBack->GetNext()) << N << ": the cursor travels with the list";
        EXPECT_EQ(4u, pBack->GetNext()) << N;
        EXPECT_EQ(N, pBack->GetNext()) << N;
    }
}

TEST(CacheReplacementLruTest, DamagedBlocksAreRefusedWithTheirExceptions)
{
    const uint32_t N = 3;
    const std::vector<std::pair<uint32_t, uint32_t>> vecGood = {{N, 1}, {0, N}, {N, N}};
    const std::string sGood = Block(N, 0, 1, 0, vecGood);
    ASSERT_NO_THROW(ReadBack(sGood));

    enum EWant
    {
        eCorrupt,
        eRead
    };
    struct TCase
    {
        const char* szName;
        std::string sBytes;
        EWant eWant;
    };
    const TCase aCases[] = {
        {"sum one too high", Block(N, 0, 1, 0, vecGood, 1), eCorrupt},
        {"sum one too low", Block(N, 0, 1, 0, vecGood, -1), eCorrupt},
        {"head above N", Block(N, N + 1, 1, 0, vecGood), eCorrupt},
        {"tail above N", Block(N, 0, N + 1, 0, vecGood), eCorrupt},
        {"cursor above N", Block(N, 0, 1, N + 1, vecGood), eCorrupt},
        {"link of N + 1", Block(N, 0, 1, 0, {{N, 1}, {0, N}, {N, N + 1}}), eCorrupt},
        {"head with a predecessor", Block(N, 1, 0, 0, vecGood), eCorrupt},
        {"header cut short", sGood.substr(0, 19), eRead},
        {"entries cut short", sGood.substr(0, sGood.size() - 1), eRead},
        {"no entries at all", sGood.substr(0, 20), eRead},
    };
    for (const TCase& Case : aCases)
    {
        try
        {
            ReadBack(Case.sBytes);
            ADD_FAILURE() << Case.szName;
        }
        catch (const Zarn::CCacheCorruptionException&)
        {
            EXPECT_EQ(eCorrupt, Case.eWant) << Case.szName;
        }
        catch (const Zarn::CCacheReadException&)
        {
            EXPECT_EQ(eRead, Case.eWant) << Case.szName;
        }
    }
}

TEST(CacheReplacementLruTest, ShortWriteIsAWriteFailure)
{
    CMemoryCacheStorage Memory;
    cachetest::CFaultInjectingCacheStorage Storage(Memory);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("lru", Zarn::ICacheStorage::eCreateExclusive);
    CCacheReplacementLru Lru(4);
    Storage.ShortWrite(2);
    EXPECT_THROW(Lru.Serialize(pFile.get()), Zarn::CCacheWriteException);
}

TEST(CacheReplacementLruTest, EndsAreRepairedFromIntactLinksAndBrokenLinksAreRefused)
{
    const uint32_t N = 6;
    struct TCase
    {
        const char* szName;
        std::vector<std::pair<uint32_t, uint32_t>> vecLinks;
        bool bGood;
        uint32_t uHead;
        uint32_t uTail;
    };
    const TCase aCases[] = {
        {"chain 3, 0, 5", {{3, 5}, {N, N}, {N, N}, {N, 0}, {N, N}, {0, N}}, true, 3, 5},
        {"no entries", {{N, N}, {N, N}, {N, N}, {N, N}, {N, N}, {N, N}}, true, N, N},
        {"two entries name the same successor", {{N, 2}, {N, 2}, {0, N}, {N, N}, {N, N}, {N, N}}, false, 0, 0},
        {"a loop beside the chain", {{N, 1}, {0, N}, {3, 3}, {2, 2}, {N, N}, {N, N}}, false, 0, 0},
        {"a loop and no chain", {{2, 1}, {0, 2}, {1, 0}, {N, N}, {N, N}, {N, N}}, false, 0, 0},
        {"an entry names one that is not listed", {{N, 1}, {N, N}, {N, N}, {N, N}, {N, N}, {N, N}}, false, 0, 0},
    };
    for (const TCase& Case : aCases)
    {
        // The header's ends are lost (both N), as a file left dirty may have them; the links
        // alone must give them back.
        std::unique_ptr<CCacheReplacementLru> pLru = ReadBack(Block(N, N, N, N, Case.vecLinks), true);
        const bool bGood = pLru->ValidateAndRepairEnds();
        EXPECT_EQ(Case.bGood, bGood) << Case.szName;
        if (bGood && Case.bGood)
        {
            EXPECT_EQ(Case.uHead, pLru->GetHead()) << Case.szName;
            EXPECT_EQ(Case.uTail, pLru->GetTail()) << Case.szName;
            EXPECT_EQ(Case.uHead, pLru->GetCursor()) << Case.szName;
        }
    }
}

// The header and the links are separate writes: a writer that dies between them leaves the
// header of the list it was writing over the links of the one before, or the other way round.
// Read from a file left dirty, such ends are lost, not the list: the links give them back.
// Anywhere else a header that does not fit its links is damage.
TEST(CacheReplacementLruTest, AHeaderOverTheLinksOfAnotherListLosesOnlyItsEnds)
{
    for (const uint32_t N : {8u, 0x10000u})
    {
        CCacheReplacementLru Lru(N);
        Lru.Add(0);
        Lru.Add(1);
        Lru.Add(2);
        const std::string sBefore = Written(Lru);
        Lru.Touch(0);
        const std::string sAfter = Written(Lru);
        const uint32_t H = CCacheReplacementLru::GetDiskFixedSize();
        struct TCase
        {
            const char* szName;
            std::string sBytes;
            std::vector<uint32_t> vecWalk;
        };
        const TCase aCases[] = {
            {"new header, old links", sAfter.substr(0, H) + sBefore.substr(H), {0, 1, 2, N}},
            {"old header, new links", sBefore.substr(0, H) + sAfter.substr(H), {1, 2, 0, N}},
        };
        for (const TCase& Case : aCases)
        {
            SCOPED_TRACE(std::string(Case.szName) + ", N = " + std::to_string(N));
            EXPECT_THROW(ReadBack(Case.sBytes), Zarn::CCacheCorruptionException);
            std::unique_ptr<CCacheReplacementLru> pLru = ReadBack(Case.sBytes, true);
            EXPECT_EQ(N, pLru->GetHead());
            EXPECT_EQ(N, pLru->GetTail());
            EXPECT_EQ(N, pLru->GetCursor());
            ASSERT_TRUE(pLru->ValidateAndRepairEnds());
            EXPECT_EQ(Case.vecWalk, Walk(*pLru));
        }
        // Ends that fit their links are kept as the file has them.
        std::unique_ptr<CCacheReplacementLru> pWhole = ReadBack(sAfter, true);
        EXPECT_EQ(1u, pWhole->GetHead()) << N;
        EXPECT_EQ(0u, pWhole->GetTail()) << N;
    }
}

// Headers written by hand over the links of one list 3, 0, 5 (and over no list at all): only
// the header of that very list is a list. (Head and tail on one entry over no links are the
// list of that entry alone: whether it is in use is for the directory to say.) In a clean file any other header is damage, since a
// clean close writes the whole list; in a file left dirty it is lost, the fix-up's check finds
// the ends again from the links (or, where they make no list, a new list is started), and the
// list then takes every entry and yields each once.
TEST(CacheReplacementLruTest, AHeaderThatDoesNotFitItsLinksIsDamageInACleanFile)
{
    const uint32_t N = 6;
    typedef std::vector<std::pair<uint32_t, uint32_t>> TLinks;
    const TLinks vecList = {{3, 5}, {N, N}, {N, N}, {N, 0}, {N, N}, {0, N}};
    const TLinks vecNone(N, {N, N});
    const TLinks vecSingle = vecNone;
    struct TCase
    {
        const char* szName;
        std::string sBytes;
        bool bList;
    };
    const TCase aCases[] = {
        {"the list's own header", Block(N, 3, 5, 3, vecList), true},
        {"the list's own header, cursor inside", Block(N, 3, 5, 0, vecList), true},
        {"the list's own header, walk passed the tail", Block(N, 3, 5, N, vecList), true},
        {"an empty list", Block(N, N, N, N, vecNone), true},
        {"a single entry", Block(N, 4, 4, 4, vecSingle), true},
        {"head N over the list", Block(N, N, 5, N, vecList), false},
        {"tail N over the list", Block(N, 3, N, 3, vecList), false},
        {"both ends N over the list", Block(N, N, N, N, vecList), false},
        {"head and tail a free entry over the list", Block(N, 1, 1, 1, vecList), false},
        {"tail a free entry", Block(N, 3, 1, 3, vecList), false},
        {"head inside the list", Block(N, 0, 5, 0, vecList), false},
        {"ends swapped", Block(N, 5, 3, 5, vecList), false},
        {"cursor on a free entry", Block(N, 3, 5, 2, vecList), false},
        {"cursor on an entry of no list", Block(N, N, N, 2, vecNone), false},
        {"an entry beside the list links into it",
         Block(N, 3, 5, 3, {{3, 5}, {N, 5}, {N, N}, {N, 0}, {N, N}, {0, N}}), false},
        {"a loop beside the list", Block(N, 3, 5, 3, {{3, 5}, {2, 2}, {1, 1}, {N, 0}, {N, N}, {0, N}}), false},
        {"a link one way only", Block(N, 3, 5, 3, {{N, 5}, {N, N}, {N, N}, {N, 0}, {N, N}, {0, N}}), false},
    };
    for (const TCase& Case : aCases)
    {
        SCOPED_TRACE(Case.szName);
        if (Case.bList)
        {
            EXPECT_NO_THROW(ReadBack(Case.sBytes));
        }
        else
        {
            EXPECT_THROW(ReadBack(Case.sBytes), Zarn::CCacheCorruptionException);
        }

        std::unique_ptr<CCacheReplacementLru> pLru = ReadBack(Case.sBytes, true);
        if (!Case.bList)
        {
            EXPECT_EQ(N, pLru->GetHead());
            EXPECT_EQ(N, pLru->GetTail());
            EXPECT_EQ(N, pLru->GetCursor());
        }
        if (!pLru->ValidateAndRepairEnds())
            pLru.reset(new CCacheReplacementLru(N));
        for (uint32_t e = 0; e < N; ++e)
            if (!pLru->IsInList(e))
                pLru->Add(e);
        std::vector<uint32_t> vecWalk = Walk(*pLru);
        ASSERT_EQ(N + 1, vecWalk.size());
        EXPECT_EQ(N, vecWalk.back());
        vecWalk.pop_back();
        std::sort(vecWalk.begin(), vecWalk.end());
        EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), vecWalk);
    }
}

// Writing only what changed must leave the very bytes a whole write leaves, in both forms and
// after every kind of change, and must write only the header and the changed entries.
TEST(CacheReplacementLruTest, WritingTheChangesLeavesTheBytesOfAWholeWrite)
{
    struct TCase
    {
        const char* szName;
        std::function<void(CCacheReplacementLru&)> fnOps;
        // Entries whose links change (each is written once, neighbours in one write).
        uint32_t uChanged;
    };
    const TCase aCases[] = {
        {"nothing changed", [](CCacheReplacementLru&) {}, 0},
        {"add at the tail", [](CCacheReplacementLru& L) { L.Add(9); }, 2},
        {"remove from the middle", [](CCacheReplacementLru& L) { L.Remove(5); }, 3},
        {"remove the head", [](CCacheReplacementLru& L) { L.Remove(2); }, 2},
        {"touch the head", [](CCacheReplacementLru& L) { L.Touch(2); }, 3},
        {"touch the tail", [](CCacheReplacementLru& L) { L.Touch(7); }, 0},
        {"walk only", [](CCacheReplacementLru& L) { L.GetNext(), L.GetNext(); }, 0},
        {"several", [](CCacheReplacementLru& L) { L.Remove(5), L.Add(0), L.Touch(2), L.Add(5), L.Remove(7); }, 5},
    };
    for (uint32_t N : {40u, 0x10000u})
    {
        for (const TCase& Case : aCases)
        {
            // The list as the cache file holds it, at some place inside the file.
            CCacheReplacementLru Original(N);
            for (uint32_t e : {2u, 5u, 3u, 7u})
                Original.Add(e);
            const std::string sBefore = Written(Original);
            const uint64_t u64At = 100;
            CMemoryCacheStorage Memory;
            Memory.PutFile("cache", std::string(u64At, 'x') + sBefore + "tail");
            cachetest::CFaultInjectingCacheStorage Storage(Memory);
            std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("cache", Zarn::ICacheStorage::eOpenUpdate);
            ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), u64At));
            CCacheReplacementLru Lru(pFile.get());

            Case.fnOps(Lru);
            Storage.ClearLog();
            Lru.SerializeChanges(pFile.get(), u64At);
            const std::string sFile = Memory.GetFileBytes("cache");
            uint32_t uWritten = 0;
            for (const std::string& sLine : Storage.GetLog())
                if (sLine.compare(0, 6, "write ") == 0)
                    uWritten += static_cast<uint32_t>(std::stoul(sLine.substr(6)));
            EXPECT_EQ(20 + 8 * Case.uChanged, uWritten) << Case.szName << " N=" << N;

            // Written once, the changes are not written again.
            Storage.ClearLog();
            Lru.SerializeChanges(pFile.get(), u64At);
            EXPECT_EQ(std::vector<std::string>({"seek start 100", "write 20"}), Storage.GetLog()) << Case.szName;
            // (A whole write elsewhere makes the next write whole: this one comes last.)
            EXPECT_TRUE(sFile == std::string(u64At, 'x') + Written(Lru) + "tail") << Case.szName << " N=" << N;
        }
    }
}

// Whenever the place is not known to hold the list, the whole list goes there.
TEST(CacheReplacementLruTest, ChangesGoWholeWhereTheFileMayNotHoldTheList)
{
    const uint32_t N = 40;
    auto Filled = [](CCacheReplacementLru& L) {
        for (uint32_t e : {4u, 1u, 8u})
            L.Add(e);
    };
    struct TCase
    {
        const char* szName;
        std::function<void(CCacheReplacementLru&, Zarn::ICacheFile*, cachetest::CFaultInjectingCacheStorage&)> fnBefore;
    };
    const TCase aCases[] = {
        {"a new list never written", [](CCacheReplacementLru&, Zarn::ICacheFile*, cachetest::CFaultInjectingCacheStorage&) {}},
        {"written elsewhere before",
         [](CCacheReplacementLru& L, Zarn::ICacheFile* pFile, cachetest::CFaultInjectingCacheStorage&) {
             L.SerializeChanges(pFile, 500);
         }},
        {"the last write failed part-way",
         [](CCacheReplacementLru& L, Zarn::ICacheFile* pFile, cachetest::CFaultInjectingCacheStorage& Storage) {
             L.SerializeChanges(pFile, 0);
             L.Remove(1);
             Storage.ShortWrite(Storage.GetCount(cachetest::CFaultInjectingCacheStorage::eWrite) + 2);
             EXPECT_THROW(L.SerializeChanges(pFile, 0), Zarn::CCacheWriteException);
         }},
    };
    for (const TCase& Case : aCases)
    {
        CMemoryCacheStorage Memory;
        Memory.PutFile("cache", std::string(20 + 8 * N, '\xAB'));
        cachetest::CFaultInjectingCacheStorage Storage(Memory);
        std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("cache", Zarn::ICacheStorage::eOpenUpdate);
        CCacheReplacementLru Lru(N);
        Filled(Lru);
        Case.fnBefore(Lru, pFile.get(), Storage);
        Lru.Touch(4);
        Lru.SerializeChanges(pFile.get(), 0);
        EXPECT_TRUE(Memory.GetBytes("cache", 0, 20 + 8 * N) == Written(Lru)) << Case.szName;
    }
}

} // namespace
