// The replacement list's block under the mutation harness: lists made by real adds, touches,
// removals and walks, then damaged, most often in the header's words with the sum made to fit
// again so that the damage gets past the sum. Each mutant is read as a file left dirty (the
// fix-up's check, a new list where it fails) and as a clean file, and whatever is accepted is
// then used as the cache uses it: walked, touched, emptied and filled with every entry. No
// mutant may trip an assertion, reach an entry twice or leave an entry out of the walk.
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CacheReplacementLru.h"
#include "Support/MutationHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Zarn::CCacheReplacementLru;

// The mutant's bytes as a read-only cache file, read where they lie.
class CBytesFile : public Zarn::ICacheFile
{
public:
    CBytesFile(const uint8_t* pBytes, uint32_t uSize) : m_pBytes(pBytes), m_uSize(uSize) {}

    uint32_t Read(void* pBuf, uint32_t uLen) override
    {
        const uint64_t u64Left = m_u64Position < m_uSize ? m_uSize - m_u64Position : 0;
        const uint32_t uCount = static_cast<uint32_t>(std::min<uint64_t>(uLen, u64Left));
        if (uCount > 0)
            std::memcpy(pBuf, m_pBytes + m_u64Position, uCount);
        m_u64Position += uCount;
        if (uCount < uLen)
            errno = 0;
        return uCount;
    }
    uint32_t Write(const void*, uint32_t) override
    {
        m_bError = true;
        return 0;
    }
    bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override
    {
        const int64_t n64Base = eOrigin == eFromStart ? 0 : static_cast<int64_t>(m_u64Position);
        if (n64Base + nDistance < 0)
            return false;
        m_u64Position = static_cast<uint64_t>(n64Base + nDistance);
        return true;
    }
    uint64_t GetPosition() const override { return m_u64Position; }
    bool Flush() override { return true; }
    bool SetEndOfFile() override { return false; }
    bool HasError() const override { return m_bError; }
    bool Close() override { return true; }

private:
    const uint8_t* m_pBytes;
    uint32_t m_uSize;
    uint64_t m_u64Position = 0;
    bool m_bError = false;
};

uint32_t WordAt(const std::vector<uint8_t>& vec, size_t uAt)
{
    return Zarn::GetLittleEndianU32(&vec[uAt]);
}

void PutWord(std::vector<uint8_t>& vec, size_t uAt, uint32_t u)
{
    Zarn::PutLittleEndianU32(&vec[uAt], u);
}

void FixSum(std::vector<uint8_t>& vec)
{
    PutWord(vec, 16, WordAt(vec, 0) + WordAt(vec, 4) + WordAt(vec, 8) + WordAt(vec, 12));
}

// A list as the cache leaves it after some use, in the file's form. Mostly small lists; now and
// then one at each side of the 16-bit form's limit.
std::vector<uint8_t> UsedListImage(testsupport::CMutationRandom& r, std::vector<uint8_t>& vecListed)
{
    uint32_t N = r.Below(13);
    if (r.OneIn(400))
        N = r.OneIn(2) ? 0xFFFFu : 0x10000u;
    CCacheReplacementLru Lru(N);
    if (N > 0)
    {
        const uint32_t uOps = r.Below(std::min<uint32_t>(3 * N, 40) + 1);
        for (uint32_t k = 0; k < uOps; ++k)
        {
            const uint32_t e = r.Below(std::min<uint32_t>(N, 16));
            if (!Lru.IsInList(e))
                Lru.Add(e);
            else if (r.OneIn(3))
                Lru.Remove(e);
            else
                Lru.Touch(e);
        }
        for (uint32_t k = r.Below(5); k > 0; --k)
            Lru.GetNext();
    }
    vecListed.assign(std::min<uint32_t>(N, 16), 0);
    for (uint32_t e = 0; e < vecListed.size(); ++e)
        vecListed[e] = Lru.IsInList(e) ? 1 : 0;

    cachetest::CMemoryCacheStorage Storage;
    {
        std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("lru", Zarn::ICacheStorage::eCreateExclusive);
        Lru.Serialize(pFile.get());
    }
    const std::string sBytes = Storage.GetFileBytes("lru");
    return std::vector<uint8_t>(sBytes.begin(), sBytes.end());
}

// A word the header could hold that means something for this list.
uint32_t TellingWord(testsupport::CMutationRandom& r, uint32_t N, const std::vector<uint8_t>& vecListed,
                     std::string& sWhat)
{
    std::vector<uint32_t> vecFree, vecOn;
    for (uint32_t e = 0; e < vecListed.size(); ++e)
        (vecListed[e] ? vecOn : vecFree).push_back(e);
    switch (r.Below(7))
    {
    case 0:
        sWhat = "N";
        return N;
    case 1:
        sWhat = "N + 1";
        return N + 1;
    case 2:
        sWhat = "0";
        return 0;
    case 3:
        sWhat = "N - 1";
        return N - 1;
    case 4:
        if (!vecFree.empty())
        {
            sWhat = "a free entry";
            return vecFree[r.Below(static_cast<uint32_t>(vecFree.size()))];
        }
        sWhat = "N (no free entry)";
        return N;
    case 5:
        if (!vecOn.empty())
        {
            sWhat = "a listed entry";
            return vecOn[r.Below(static_cast<uint32_t>(vecOn.size()))];
        }
        sWhat = "N (no listed entry)";
        return N;
    default:
        sWhat = "any entry";
        return r.Below(N + 1);
    }
}

void Damage(testsupport::CMutant& mutant, const std::vector<uint8_t>& vecListed)
{
    testsupport::CMutationRandom& r = mutant.Random();
    std::vector<uint8_t>& vec = mutant.Bytes();
    const uint32_t N = WordAt(vec, 0);
    static const char* const aszHeaderWords[] = {"head", "tail", "cursor"};
    switch (r.Below(8))
    {
    case 0:
    case 1:
    case 2:
    case 3:
    {
        // The header's words: one, two or all three set to telling values, the sum made to fit.
        bool bChanged = false;
        while (!bChanged)
        {
            for (uint32_t w = 0; w < 3; ++w)
            {
                if (!r.OneIn(2))
                    continue;
                std::string sWhat;
                PutWord(vec, 4 + 4 * w, TellingWord(r, N, vecListed, sWhat));
                mutant.Note(std::string(aszHeaderWords[w]) + " = " + sWhat);
                bChanged = true;
            }
        }
        if (r.OneIn(8))
            mutant.Note("sum left as it was");
        else
            FixSum(vec);
        break;
    }
    case 4:
    {
        // A link, set or swapped.
        if (N == 0)
        {
            testsupport::MutateBytes(mutant, vec);
            break;
        }
        const uint32_t e = r.Below(std::min<uint32_t>(N, 16));
        const size_t uAt = 20 + 8 * static_cast<size_t>(e) + (r.OneIn(2) ? 4 : 0);
        if (r.OneIn(3))
        {
            const uint32_t f = r.Below(std::min<uint32_t>(N, 16));
            const size_t uOther = 20 + 8 * static_cast<size_t>(f) + (r.OneIn(2) ? 4 : 0);
            const uint32_t u = WordAt(vec, uAt);
            PutWord(vec, uAt, WordAt(vec, uOther));
            PutWord(vec, uOther, u);
            mutant.Note("links swapped at " + std::to_string(uAt) + " and " + std::to_string(uOther));
        }
        else
        {
            std::string sWhat;
            PutWord(vec, uAt, TellingWord(r, N, vecListed, sWhat));
            mutant.Note("link at " + std::to_string(uAt) + " = " + sWhat);
        }
        break;
    }
    case 5:
        // Any damage inside the header, the sum made to fit over it.
        testsupport::MutateBytes(mutant, vec, 4, 16, "header ");
        if (vec.size() >= 20)
            FixSum(vec);
        break;
    default:
        testsupport::MutateBytes(mutant, vec);
        break;
    }
}

void Fail(const std::string& sWhat)
{
    throw std::logic_error(sWhat);
}

// The list must be one chain from head to tail, linked both ways, holding every entry that has
// a link, with the cursor on it or at its end.
void ExpectOneList(const CCacheReplacementLru& Lru)
{
    const uint32_t N = Lru.GetMaxEntries();
    const uint32_t uHead = Lru.GetHead();
    const uint32_t uTail = Lru.GetTail();
    if ((uHead == N) != (uTail == N))
        Fail("one end of the list is N and the other is not");
    std::vector<uint8_t> vecSeen(N, 0);
    uint32_t uSeen = 0;
    bool bCursorSeen = Lru.GetCursor() == N;
    uint32_t uBefore = N;
    for (uint32_t e = uHead; e < N; e = Lru.GetNextLink(e))
    {
        if (vecSeen[e])
            Fail("entry " + std::to_string(e) + " is reached twice");
        if (Lru.GetPrevLink(e) != uBefore)
            Fail("entry " + std::to_string(e) + " does not link back to the entry before it");
        vecSeen[e] = 1;
        ++uSeen;
        bCursorSeen = bCursorSeen || e == Lru.GetCursor();
        uBefore = e;
    }
    if (uBefore != uTail)
        Fail("the walk from the head does not end at the tail");
    if (!bCursorSeen)
        Fail("the cursor is not on the list");
    for (uint32_t e = 0; e < N; ++e)
        if (!vecSeen[e] && (Lru.GetPrevLink(e) != N || Lru.GetNextLink(e) != N))
            Fail("entry " + std::to_string(e) + " has a link but is not on the list");
    (void)uSeen;
}

// What the cache does with a list it opened: an eviction walk, reads that touch, evictions
// that remove, adds of every entry left; then the list must be one chain of every entry.
void UseAsTheCacheDoes(CCacheReplacementLru& Lru)
{
    const uint32_t N = Lru.GetMaxEntries();
    std::vector<uint32_t> vecWalk;
    for (uint32_t k = 0;; ++k)
    {
        const uint32_t e = Lru.GetNext();
        if (e >= N)
            break;
        if (k >= N)
            Fail("the eviction walk does not end");
        if (!Lru.IsInList(e))
            Fail("the eviction walk yields entry " + std::to_string(e) + ", which is not in the list");
        vecWalk.push_back(e);
    }
    for (size_t k = 0; k < vecWalk.size(); ++k)
    {
        if (k % 3 == 0)
            Lru.Touch(vecWalk[k]);
        else if (k % 3 == 1)
            Lru.Remove(vecWalk[k]);
    }
    for (uint32_t e = 0; e < N; ++e)
        if (!Lru.IsInList(e))
            Lru.Add(e);
    for (uint32_t e = 0; e < N; ++e)
        if (!Lru.IsInList(e))
            Fail("entry " + std::to_string(e) + " was added but is not in the list");
    ExpectOneList(Lru);
}

TEST(CacheReplacementLruMutationTest, DamagedListsAreRefusedOrRepairedNeverUsedBroken)
{
    testsupport::CMutationRun run("replacement list", testsupport::cuDefaultMutationBudget);
    run.Run<Zarn::CCacheException>(
        [&](testsupport::CMutant& mutant) {
            std::vector<uint8_t> vecListed;
            mutant.Bytes() = UsedListImage(mutant.Random(), vecListed);
            mutant.Note("N = " + std::to_string(WordAt(mutant.Bytes(), 0)));
            Damage(mutant, vecListed);
        },
        [&](const uint8_t* p, uint32_t u) {
            // As in a file left dirty: the fix-up checks the links and starts a new list when
            // they are broken.
            CBytesFile Dirty(p, u);
            std::unique_ptr<CCacheReplacementLru> pLru(new CCacheReplacementLru(&Dirty, true));
            if (!pLru->ValidateAndRepairEnds())
                pLru.reset(new CCacheReplacementLru(pLru->GetMaxEntries()));
            ExpectOneList(*pLru);
            UseAsTheCacheDoes(*pLru);

            // As in a clean file: taken only as one sound list.
            CBytesFile Clean(p, u);
            CCacheReplacementLru Lru(&Clean, false);
            ExpectOneList(Lru);
            UseAsTheCacheDoes(Lru);
        });
    EXPECT_GT(run.Accepted(), 0u);
    EXPECT_GT(run.Refusals().size(), 0u);
}

} // namespace
