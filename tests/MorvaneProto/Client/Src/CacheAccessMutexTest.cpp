#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using Zarn::CCacheAccessMutex;

// Tests run in parallel in one Wine prefix: each uses application ids of its own.
uint32_t UniqueAppId()
{
    static std::atomic<uint32_t> s_uCounter(0);
    return 3000000000u + (GetCurrentProcessId() % 100000) * 100 + ++s_uCounter;
}

bool EventExists(uint32_t uAppId)
{
    HANDLE hEvent = OpenEventA(SYNCHRONIZE, FALSE, CCacheAccessMutex::GetEventName(uAppId).c_str());
    if (hEvent == nullptr)
        return false;
    CloseHandle(hEvent);
    return true;
}

class CEvent
{
public:
    CEvent() : m_sName(testsupport::UniqueName("cachelock")), m_h(CreateEventA(nullptr, TRUE, FALSE, m_sName.c_str())) {}
    ~CEvent() { CloseHandle(m_h); }
    const std::string& Name() const { return m_sName; }
    void Set() { SetEvent(m_h); }
    bool Wait(DWORD dwMs = 30000) { return WaitForSingleObject(m_h, dwMs) == WAIT_OBJECT_0; }

private:
    std::string m_sName;
    HANDLE m_h;
};

TEST(CacheAccessMutexTest, NamesAreTheDecimalIdAndASuffix)
{
    EXPECT_EQ("70_mutex", CCacheAccessMutex::GetMutexName(70));
    EXPECT_EQ("70_event", CCacheAccessMutex::GetEventName(70));
    EXPECT_EQ("4294967295_mutex", CCacheAccessMutex::GetMutexName(0xFFFFFFFF));
    // Applications 7 and 70 do not share a lock.
    CCacheAccessMutex Seven(7, true);
    CCacheAccessMutex Seventy(70, true);
    EXPECT_TRUE(Seven.IsHeld());
    EXPECT_TRUE(Seventy.IsHeld());
}

TEST(CacheAccessMutexTest, AcquiringAndReleasingTwiceIsHarmless)
{
    const uint32_t uAppId = UniqueAppId();
    CCacheAccessMutex Lock(uAppId, false);
    EXPECT_FALSE(Lock.IsHeld());
    EXPECT_FALSE(EventExists(uAppId));
    Lock.Acquire();
    Lock.Acquire();
    EXPECT_TRUE(EventExists(uAppId));
    Lock.Release();
    Lock.Release();
    EXPECT_FALSE(Lock.IsHeld());
    EXPECT_FALSE(EventExists(uAppId));
}

TEST(CacheAccessMutexTest, ASecondThreadWaitsUntilTheFirstLetsGo)
{
    const uint32_t uAppId = UniqueAppId();
    CEvent Held, Release;
    std::atomic<bool> bReleasing(false);
    std::thread Holder([&] {
        std::unique_ptr<CCacheAccessMutex> pLock(new CCacheAccessMutex(uAppId, true));
        Held.Set();
        Release.Wait();
        bReleasing = true;
        pLock.reset();
    });
    ASSERT_TRUE(Held.Wait());
    bool bAcquiredAfterRelease = false;
    std::thread Waiter([&] {
        CCacheAccessMutex Lock(uAppId, true);
        bAcquiredAfterRelease = bReleasing;
    });
    // Whether the waiter is already waiting when the holder lets go or comes later, it may
    // only ever get the lock after the holder has let go.
    Release.Set();
    Waiter.join();
    Holder.join();
    EXPECT_TRUE(bAcquiredAfterRelease);
    EXPECT_FALSE(EventExists(uAppId));
}

// The loader looks again and again while a launch takes and leaves the lock; a launch that
// asks right after a cancelled one must not be told that the application runs because the
// loader's look held the event open just then.
TEST(CacheAccessMutexTest, ALookAsTheHolderLetsGoLeavesNoWantForTheNextLook)
{
    const uint32_t uAppId = UniqueAppId();
    std::atomic<bool> bStop(false);
    std::atomic<unsigned> uLooks(0);
    std::thread Looker([&] {
        while (!bStop)
        {
            CCacheAccessMutex::IsWanted(uAppId);
            ++uLooks;
        }
    });
    int nHeldUnseen = 0;
    int nStale = 0;
    for (int nRound = 0; nRound < 200; ++nRound)
    {
        {
            CCacheAccessMutex Lock(uAppId, true);
            if (!CCacheAccessMutex::IsWanted(uAppId))
                ++nHeldUnseen;
        }
        if (CCacheAccessMutex::IsWanted(uAppId))
            ++nStale;
    }
    bStop = true;
    Looker.join();
    EXPECT_EQ(0, nHeldUnseen);
    EXPECT_EQ(0, nStale) << "of 200 releases, with " << uLooks.load() << " looks beside them";
    EXPECT_GT(uLooks.load(), 0u);
}

TEST(CacheAccessMutexTest, GivesUpAfterTenSecondsWithoutKeepingItsEvent)
{
    const uint32_t uAppId = UniqueAppId();
    CEvent Held, Release;
    std::thread Holder([&] {
        CCacheAccessMutex Lock(uAppId, true);
        Held.Set();
        Release.Wait(60000);
    });
    ASSERT_TRUE(Held.Wait());
    const DWORD dwStart = GetTickCount();
    try
    {
        CCacheAccessMutex Lock(uAppId, true);
        ADD_FAILURE() << "acquired a held lock";
    }
    catch (const Zarn::CCacheMutexException& e)
    {
        EXPECT_STREQ("Failed to aquire cache mutex", e.what());
        EXPECT_EQ(14u, e.GetErrorCode());
    }
    EXPECT_GE(GetTickCount() - dwStart, 9000u);
    Release.Set();
    Holder.join();
    // Only the holder kept the event alive; with both gone, so is it.
    EXPECT_FALSE(EventExists(uAppId));
}

// A wait that ends neither signalled, abandoned nor timed out holds nothing: it is reported as
// a failure with the system's reason, not as a time-out and never as held, and it leaves no
// event of ours that would make a holder give way.
TEST(CacheAccessMutexTest, AFailedWaitHoldsNothing)
{
    struct TFailingWait
    {
        static DWORD WINAPI Wait(HANDLE, DWORD)
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    };
    struct TRestoreWait
    {
        CCacheAccessMutex::PFNWait pfnPrevious;
        ~TRestoreWait() { CCacheAccessMutex::SetWaitFunction(pfnPrevious); }
    } restore = {CCacheAccessMutex::SetWaitFunction(&TFailingWait::Wait)};

    const uint32_t uAppId = UniqueAppId();
    try
    {
        CCacheAccessMutex Lock(uAppId, true);
        ADD_FAILURE() << "a failed wait counted as held";
    }
    catch (const Zarn::CCacheMutexException&)
    {
        ADD_FAILURE() << "a failed wait reported as a time-out";
    }
    catch (const Zarn::CCacheException& e)
    {
        EXPECT_EQ(14u, e.GetErrorCode());
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Failed to aquire cache mutex")) << e.what();
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Win32 Error 6")) << e.what();
    }
    EXPECT_FALSE(EventExists(uAppId));

    CCacheAccessMutex Lock(uAppId, false);
    EXPECT_THROW(Lock.Acquire(), Zarn::CCacheException);
    EXPECT_FALSE(Lock.IsHeld());
    EXPECT_FALSE(EventExists(uAppId));
}

TAVON_CHILD_PROCESS(HoldCacheAccessLock)
{
    // args: application id, event set once held, event to wait for, "release" or "abandon"
    const uint32_t uAppId = static_cast<uint32_t>(std::stoul(vecArgs.at(0)));
    HANDLE hHeld = OpenEventA(EVENT_MODIFY_STATE, FALSE, vecArgs.at(1).c_str());
    HANDLE hRelease = OpenEventA(SYNCHRONIZE, FALSE, vecArgs.at(2).c_str());
    CCacheAccessMutex Lock(uAppId, true);
    SetEvent(hHeld);
    if (WaitForSingleObject(hRelease, 30000) != WAIT_OBJECT_0)
        return 2;
    if (vecArgs.at(3) == "abandon")
        TerminateProcess(GetCurrentProcess(), 5);
    return Lock.IsHeld() ? 0 : 3;
}

TEST(CacheAccessMutexTest, AnotherProcessHoldsThenLetsGo)
{
    const uint32_t uAppId = UniqueAppId();
    CEvent Held, Release;
    HANDLE hChild = testsupport::StartChild("HoldCacheAccessLock",
                                            {std::to_string(uAppId), Held.Name(), Release.Name(), "release"});
    ASSERT_NE(nullptr, hChild);
    ASSERT_TRUE(Held.Wait());
    // Whoever holds the cache makes its event exist for every process.
    EXPECT_TRUE(EventExists(uAppId));
    std::atomic<bool> bAcquired(false);
    std::thread Waiter([&] {
        CCacheAccessMutex Lock(uAppId, true);
        bAcquired = true;
    });
    Release.Set();
    Waiter.join();
    EXPECT_TRUE(bAcquired);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hChild, 30000));
    DWORD dwExit = 99;
    GetExitCodeProcess(hChild, &dwExit);
    EXPECT_EQ(0u, dwExit);
    CloseHandle(hChild);
    EXPECT_FALSE(EventExists(uAppId));
}

TEST(CacheAccessMutexTest, ALockAbandonedByAnEndedProcessIsAcquiredAtOnce)
{
    const uint32_t uAppId = UniqueAppId();
    CEvent Held, Release;
    HANDLE hChild = testsupport::StartChild("HoldCacheAccessLock",
                                            {std::to_string(uAppId), Held.Name(), Release.Name(), "abandon"});
    ASSERT_NE(nullptr, hChild);
    ASSERT_TRUE(Held.Wait());
    Release.Set();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hChild, 30000));
    DWORD dwExit = 99;
    GetExitCodeProcess(hChild, &dwExit);
    EXPECT_EQ(5u, dwExit);
    CloseHandle(hChild);
    const DWORD dwStart = GetTickCount();
    CCacheAccessMutex Lock(uAppId, true);
    EXPECT_TRUE(Lock.IsHeld());
    EXPECT_LT(GetTickCount() - dwStart, 5000u);
}

} // namespace
