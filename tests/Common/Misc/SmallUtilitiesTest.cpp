/*
 * Checks small shared helpers one at a time: two reference-counted pointers, a critical-section
 * lock, a malloc-backed byte block, number texts, a shared random pool and the order of
 * environment names. Ownership is seen from outside, through an object whose destructor bumps a
 * counter on the test's stack, so the counters are declared before the pointers that end up
 * writing to them. Tests with threads join them before reading any result, so the plain ints and
 * strings need no lock of their own.
 */
#include "Common/Misc/CountedPtr.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Misc/EnvironmentOrder.h"
#include "Common/Misc/MallocedBlock.h"
#include "Common/Misc/NumberText.h"
#include "Common/Misc/RandomPool.h"
#include "Common/Misc/ThreadSafeRefCountedPtr.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace {

struct CTracked
{
    // Keeps the address, not the value: the int must outlive the last owner of this object.
    explicit CTracked(int* pnDestroyed) : m_pnDestroyed(pnDestroyed) {}
    virtual ~CTracked() { ++*m_pnDestroyed; }
    int* m_pnDestroyed;
};

TEST(CountedPtrTest, SelfAssignmentKeepsTheObjectAndCounts)
{
    int nDestroyed = 0;
    arg::counted_ptr<CTracked> p(new CTracked(&nDestroyed));
    // Going through a reference makes this a true self-assignment. Releasing the old share before
    // taking the new one would drop the count from 1 to 0 and destroy the very object being
    // assigned.
    arg::counted_ptr<CTracked>& alias = p;
    p = alias;
    EXPECT_EQ(0, nDestroyed);
    EXPECT_NE(nullptr, p.get());
    EXPECT_EQ(1u, p.handle_count());
    EXPECT_EQ(1u, p.owner_count());
}

TEST(CountedPtrTest, ObjectGoesWithItsLastOwnerWhileReferencesRemain)
{
    int nDestroyed = 0;
    arg::typed_reference<CTracked>* pRef = nullptr;
    {
        arg::counted_ptr<CTracked> owner(new CTracked(&nDestroyed));
        arg::counted_ptr<CTracked> second(owner);
        // A typed_reference counts as a handle but not as an owner: two counted_ptr and this one
        // make 3 handles and 2 owners. It lives on the heap to outlast the block in which both
        // owners die.
        pRef = new arg::typed_reference<CTracked>(owner);
        EXPECT_EQ(3u, owner.handle_count());
        EXPECT_EQ(2u, owner.owner_count());
    }
    EXPECT_EQ(1, nDestroyed);
    // The reference must answer null once the object is gone, not hand out a dangling pointer.
    EXPECT_EQ(nullptr, pRef->get());
    delete pRef;   // frees the body, no second destruction
    EXPECT_EQ(1, nDestroyed);
}

TEST(CountedPtrTest, AssignmentAndResetMoveOwnership)
{
    int nFirst = 0;
    int nSecond = 0;
    arg::counted_ptr<CTracked> a(new CTracked(&nFirst));
    arg::counted_ptr<CTracked> b(new CTracked(&nSecond));
    // The first object has no other owner, so it goes during the assignment, while the second now
    // has two.
    a = b;
    EXPECT_EQ(1, nFirst);
    EXPECT_EQ(0, nSecond);
    a.reset();
    EXPECT_EQ(0, nSecond) << "b still owns it";
    EXPECT_FALSE(a);
    // a gave up its share at the reset above, so b holds the last one and replacing it destroys
    // the second object.
    b.reset(new CTracked(&nFirst));
    EXPECT_EQ(1, nSecond);

    arg::counted_ptr<CTracked> empty;
    EXPECT_EQ(nullptr, empty.get());
}

TEST(ThreadSafeRefCountedPtrTest, ReleasedFromManyThreadsDeletesOnce)
{
    for (int nRound = 0; nRound < 20; ++nRound)
    {
        int nDestroyed = 0;
        auto* pFirst = new CThreadSafeRefCountedPtr<CTracked>(new CTracked(&nDestroyed));
        std::vector<CThreadSafeRefCountedPtr<CTracked>*> vecCopies;
        for (int i = 0; i < 8; ++i)
            vecCopies.push_back(new CThreadSafeRefCountedPtr<CTracked>(*pFirst));
        // The original goes before the threads start: the eight copies then hold the only shares,
        // and whichever thread deletes the last one must destroy the object.
        delete pFirst;
        std::vector<std::thread> vecThreads;
        for (auto* pCopy : vecCopies)
            vecThreads.emplace_back([pCopy] {
                // Takes and returns a share while other threads do the same or drop theirs. pCopy
                // keeps the count above zero until the loop is over.
                for (int i = 0; i < 100; ++i)
                    CThreadSafeRefCountedPtr<CTracked> extra(*pCopy);
                delete pCopy;
            });
        for (auto& t : vecThreads)
            t.join();
        EXPECT_EQ(1, nDestroyed);
    }
}

TEST(ThreadSafeRefCountedPtrTest, AssignmentReleasesThePrevious)
{
    int nA = 0;
    int nB = 0;
    CThreadSafeRefCountedPtr<CTracked> a(new CTracked(&nA));
    CThreadSafeRefCountedPtr<CTracked> b(new CTracked(&nB));
    a = b;
    EXPECT_EQ(1, nA);
    EXPECT_EQ(2u, b.GetRefCount());
    a = a;
    EXPECT_EQ(0, nB);
}

TEST(CriticalSectionLockTest, UnlockTwiceLeavesOnce)
{
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    // A critical section can be entered again by its owner, so the lock below raises the count to
    // 2 and its first Unlock brings it back to 1. If the second Unlock or the destructor left once
    // more, the count would be 0 and the other thread would get in.
    EnterCriticalSection(&cs);   // held once by this thread before the lock
    {
        CCriticalSectionLock lock(&cs);
        lock.Unlock();
        lock.Unlock();
    }
    // Still held once: another thread cannot enter.
    bool bOtherEntered = true;
    std::thread([&] {
        bOtherEntered = TryEnterCriticalSection(&cs) != FALSE;
        if (bOtherEntered)
            LeaveCriticalSection(&cs);
    }).join();
    EXPECT_FALSE(bOtherEntered);
    LeaveCriticalSection(&cs);
    DeleteCriticalSection(&cs);
}

TEST(MallocedBlockTest, ResizeKeepsTheCommonPrefix)
{
    CMallocedBlock block(100);
    ASSERT_EQ(100u, block.GetSize());
    for (uint32_t i = 0; i < 100; ++i)
        block.GetBlock()[i] = static_cast<uint8_t>(i);
    // Only the first 50 bytes have to survive the shrink; what the upper half holds after growing
    // again is left unchecked.
    block.Resize(50);
    ASSERT_EQ(50u, block.GetSize());
    block.Resize(100);
    for (uint32_t i = 0; i < 50; ++i)
        ASSERT_EQ(i, block.GetBlock()[i]);
    block.Resize(0);
    EXPECT_EQ(0u, block.GetSize());
    EXPECT_EQ(nullptr, block.GetBlock());
}

TEST(MallocedBlockTest, AdoptionAndSwap)
{
    void* pRaw = malloc(8);
    memcpy(pRaw, "abcdefgh", 8);
    // The block takes over pRaw, so the test does not free it; after the swap that duty lies with
    // other.
    CMallocedBlock adopted(8, pRaw);
    CMallocedBlock other(3);
    adopted.Swap(other);
    EXPECT_EQ(3u, adopted.GetSize());
    EXPECT_EQ(8u, other.GetSize());
    EXPECT_EQ(0, memcmp(other.GetBlock(), "abcdefgh", 8));

    CMallocedBlock empty(0, nullptr);
    EXPECT_EQ(0u, empty.GetSize());

    void* pZero = malloc(4);
    try
    {
        // A size of 0 with a real pointer is refused by a throw, unlike the pair of 0 and null
        // above.
        CMallocedBlock bad(0, pZero);
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("CMallocedBlock(): constructed with zero size block", e.what());
    }
    free(pZero);   // not adopted: still the caller's
}

TEST(MallocedBlockTest, ZeroSizeIsAPrecondition)
{
    testsupport::CExpectAssertions expect;
    CMallocedBlock block(0);
    EXPECT_EQ("Non-zero m_uSizeOfMallocedBlock", expect.Records().at(0).sName);
}

TEST(NumberTextTest, DecimalAndHex)
{
    EXPECT_EQ("0", ToDecimalString(0));
    // 2147483648 is the first value that a signed 32-bit conversion would turn negative;
    // 4294967295 is the largest uint32_t.
    EXPECT_EQ("2147483648", ToDecimalString(2147483648u));
    EXPECT_EQ("4294967295", ToDecimalString(4294967295u));
    EXPECT_EQ("1000", ToDecimalString(1000));

    const uint8_t bytes[] = {0x00, 0x0A, 0xFF};
    std::ostringstream os;
    // A pending width is normally used up by the next formatted output. The hex writer has to set
    // it aside and put it back: its six digits come out unpadded, and 255 then gets four stars to
    // fill 7.
    os.width(7);
    os.fill('*');
    WriteBinaryAsHex(bytes, 3, os);
    EXPECT_EQ("000aff", os.str());
    os << 255;
    EXPECT_EQ("000aff****255", os.str()) << "decimal again, width and fill as before";

    std::ostringstream upper;
    upper << std::uppercase;
    WriteBinaryAsHex(bytes, 3, upper);
    EXPECT_EQ("000AFF", upper.str());

    std::ostringstream none;
    WriteBinaryAsHex(bytes, 0, none);
    none << 10;
    EXPECT_EQ("10", none.str());
}

TEST(RandomPoolTest, ServesRandomDataFromManyThreads)
{
    auto& pool = common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance();
    EXPECT_EQ(&pool, &common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance());
    for (int i = 0; i < 100; ++i)
    {
        const uint32_t u = pool.GenerateWord32(10, 20);
        ASSERT_GE(u, 10u);
        ASSERT_LE(u, 20u);
        ASSERT_LE(pool.GenerateBit(), 1u);
    }
    // Each thread fills a string of its own, so the pool is the only thing they share. The vector
    // does not grow after this, which keeps the captured references valid.
    std::vector<std::string> vecBlocks(4, std::string(32, '\0'));
    std::vector<std::thread> vecThreads;
    for (auto& s : vecBlocks)
        vecThreads.emplace_back([&s, &pool] {
            for (int i = 0; i < 50; ++i)
                pool.GenerateBlock(reinterpret_cast<CryptoPP::byte*>(&s[0]), s.size());
        });
    for (auto& t : vecThreads)
        t.join();
    EXPECT_NE(vecBlocks[0], vecBlocks[1]);
    EXPECT_NE(vecBlocks[2], vecBlocks[3]);
}

// Environment names in the system's order: folded to upper case, compared as unsigned. The
// pairs tell that folding apart from a folding to lower case, where "_" and "[\]^`" come
// before the letters, and from a comparison with regard to case.
TEST(EnvironmentOrderTest, NamesCompareAsTheSystemSortsThem)
{
    // In upper case "PYTHONPATH" meets "PYTHON_HOME" as P (0x50) against _ (0x5F), giving -1; in
    // lower case p (0x70) would give 1. In the last row the byte 0xE9 counts as 233, above Z (90);
    // as a signed char it would be -23 and sort first.
    const struct
    {
        const char* szA;
        const char* szB;
        int nOrder;
    } aCases[] = {
        { "ALLUSERSPROFILE", "_NT_SYMBOL_PATH", -1 },
        { "_NT_SYMBOL_PATH", "__COMPAT_LAYER", -1 },
        { "ALLUSERSPROFILE", "__COMPAT_LAYER", -1 },
        { "PYTHONPATH", "PYTHON_HOME", -1 },
        { "Zeta", "[bracket", -1 },
        { "z", "\\back", -1 },
        { "Z]", "Z^", -1 },
        { "y^", "y_", -1 },
        { "q_", "q`", -1 },
        { "`tick", "a", 1 },
        { "Path", "PATH", 0 },
        { "tavonappid", "TavonAppId", 0 },
        { "Path", "PathExt", -1 },
        { "", "A", -1 },
        { "A1", "a0", 1 },
        { "\xe9t\xe9", "zed", 1 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::string(rCase.szA) + " / " + rCase.szB);
        const int nOrder = common::CompareEnvironmentNames(rCase.szA, std::strlen(rCase.szA), rCase.szB,
                                                           std::strlen(rCase.szB));
        // Only the sign is promised, so it is reduced to -1, 0 or 1. The reversed call must give
        // the opposite sign, which a sort relies on.
        EXPECT_EQ(rCase.nOrder, nOrder < 0 ? -1 : (nOrder > 0 ? 1 : 0));
        const int nReverse = common::CompareEnvironmentNames(rCase.szB, std::strlen(rCase.szB), rCase.szA,
                                                             std::strlen(rCase.szA));
        EXPECT_EQ(-rCase.nOrder, nReverse < 0 ? -1 : (nReverse > 0 ? 1 : 0));
    }
}

// The name of an entry ends at its first "=" after the first character: the system's entries
// for the drives' folders begin with one.
TEST(EnvironmentOrderTest, NameEndsAtTheFirstEqualsAfterItsFirstCharacter)
{
    // In "=C:=C:\work" the search starts at index 1 and stops at index 3, so the name is "=C:".
    // Without a further "=" the whole entry is the name, as for "NOVALUE" and the single "=".
    const struct
    {
        const char* szEntry;
        size_t uNameLength;
    } aCases[] = {
        { "PATH=C:\\bin", 4 }, { "=C:=C:\\work", 3 }, { "A==b", 1 }, { "NOVALUE", 7 }, { "=", 1 }, { "", 0 },
    };
    for (const auto& rCase : aCases)
        EXPECT_EQ(rCase.uNameLength, common::EnvironmentNameLength(rCase.szEntry, std::strlen(rCase.szEntry)))
            << rCase.szEntry;
}

} // namespace
