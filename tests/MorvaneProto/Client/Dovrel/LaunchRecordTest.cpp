// The process's list of launches and the mark a winding-down launch holds for other processes,
// without a launch around them: what the list says at each moment, and where the mark is.
#include "CacheManagerTestSupport.h"

#include "MorvaneProto/Client/Dovrel/LaunchRecord.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

using testsupport::WaitUntil;
using Zarn::CLauncher;
using Zarn::CLaunchRecord;

namespace {

// Whether a process that looks now finds the application's mark held by someone.
bool MarkHeld(uint32_t uAppId)
{
    // A thread of its own: a mutex that this thread owned would be taken again at once.
    std::atomic<bool> bHeld{ false };
    std::thread Look([&] {
        HANDLE hMark = ::OpenMutexA(SYNCHRONIZE, FALSE, CLauncher::GetEndingMarkName(uAppId).c_str());
        if (!hMark)
            return;
        const DWORD dwWait = ::WaitForSingleObject(hMark, 0);
        if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED_0)
            ::ReleaseMutex(hMark);
        else
            bHeld = true;
        ::CloseHandle(hMark);
    });
    Look.join();
    return bHeld;
}

std::string KeptEventName(uint32_t uAppId)
{
    return "TavonRecordTestMarkKept_" + std::to_string(uAppId);
}

std::string LetGoEventName(uint32_t uAppId)
{
    return "TavonRecordTestMarkLetGo_" + std::to_string(uAppId);
}

// Another client's winding-down launch: keeps the application's mark until told to let go.
// 0: it held the mark and let it go; 2: no events to go by; 3: the mark was there already.
TAVON_CHILD_PROCESS(KeepLaunchMark)
{
    const uint32_t uAppId = static_cast<uint32_t>(std::stoul(vecArgs.at(0)));
    HANDLE hKept = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, KeptEventName(uAppId).c_str());
    HANDLE hLetGo = ::OpenEventA(SYNCHRONIZE, FALSE, LetGoEventName(uAppId).c_str());
    if (!hKept || !hLetGo)
        return 2;
    HANDLE hMark = ::CreateMutexA(nullptr, TRUE, CLauncher::GetEndingMarkName(uAppId).c_str());
    if (!hMark || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return 3;
    ::SetEvent(hKept);
    ::WaitForSingleObject(hLetGo, 60000);
    ::ReleaseMutex(hMark);
    ::CloseHandle(hMark);
    ::CloseHandle(hKept);
    ::CloseHandle(hLetGo);
    return 0;
}

} // namespace

// One launch of an application at a time, and the list and the mark agree at each step: under
// way without a mark, ending with it held, gone once the mark is let go (the call before the
// release finds the mark still held and the launch still listed). A second record of the same
// application is refused with what it found and takes nothing of the first away.
TEST(LaunchRecordTest, TheListAndTheMarkAgreeFromTheLaunchsStartToItsEnd)
{
    const uint32_t uAppId = loadertest::UniqueAppId();
    std::atomic<int> nBeforeRelease{ 0 };
    std::atomic<bool> bHeldBeforeRelease{ false };
    std::atomic<bool> bListedBeforeRelease{ false };
    {
        CLaunchRecord Record(uAppId, [&](uint32_t uId) {
            EXPECT_EQ(uAppId, uId);
            ++nBeforeRelease;
            bHeldBeforeRelease = MarkHeld(uAppId);
            bListedBeforeRelease = CLauncher::GetLaunchState(uAppId) == CLauncher::eLaunchEnding;
        });
        EXPECT_EQ(CLauncher::eNoLaunch, Record.Other());
        EXPECT_EQ(CLauncher::eLaunchUnderWay, CLauncher::GetLaunchState(uAppId));
        EXPECT_FALSE(MarkHeld(uAppId));
        {
            const CLaunchRecord Second(uAppId, nullptr);
            EXPECT_EQ(CLauncher::eLaunchUnderWay, Second.Other());
        }
        EXPECT_EQ(CLauncher::eLaunchUnderWay, CLauncher::GetLaunchState(uAppId)) << "the refused record took the launch away";

        // A free mark is taken before Ending comes back: a process that looks next finds it.
        Record.Ending();
        EXPECT_EQ(CLauncher::eLaunchEnding, CLauncher::GetLaunchState(uAppId));
        EXPECT_TRUE(MarkHeld(uAppId)) << "the launch counts as ending without its mark";
        EXPECT_TRUE(CLauncher::IsAnyLaunchEnding());
        // A later step of the wind-down keeps the mark it has.
        Record.Ending();
        EXPECT_TRUE(MarkHeld(uAppId));
        {
            const CLaunchRecord Second(uAppId, nullptr);
            EXPECT_EQ(CLauncher::eLaunchEnding, Second.Other());
        }
        EXPECT_EQ(0, nBeforeRelease.load());
    }
    EXPECT_TRUE(WaitUntil([&] { return CLauncher::GetLaunchState(uAppId) == CLauncher::eNoLaunch; }, 30000));
    EXPECT_EQ(1, nBeforeRelease.load());
    EXPECT_TRUE(bHeldBeforeRelease.load());
    EXPECT_TRUE(bListedBeforeRelease.load());
    EXPECT_FALSE(MarkHeld(uAppId));
    EXPECT_TRUE(CLauncher::WaitForLaunchEndingElsewhere(uAppId, 0));
}

// Another client's launch keeps the mark when this one begins to wind down: Ending comes back
// without waiting for it (the wait is the holder's own), the launch stays under way while the
// other keeps it, and counts as ending once the other lets go within the holder's wait, with
// the mark then this launch's. A thread that waited for the mark in Ending would come back only
// after the other had let go, or not at all while it keeps the mark for the test's bound.
TEST(LaunchRecordTest, EndingLeavesTheWaitForAMarkAnotherProcessKeepsToTheHolder)
{
    const uint32_t uAppId = loadertest::UniqueAppId();
    HANDLE hKept = ::CreateEventA(nullptr, TRUE, FALSE, KeptEventName(uAppId).c_str());
    HANDLE hLetGo = ::CreateEventA(nullptr, TRUE, FALSE, LetGoEventName(uAppId).c_str());
    ASSERT_TRUE(hKept && hLetGo);
    {
        testsupport::CChild Other("KeepLaunchMark", { std::to_string(uAppId) });
        {
            HANDLE ahWait[2] = { hKept, Other.Handle() };
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, ahWait, FALSE, 30000)) << "the other launch kept no mark";
        }
        {
            CLaunchRecord Record(uAppId, nullptr);
            // The other process lets go only once Ending has come back, and then at once.
            Record.Ending();
            EXPECT_EQ(CLauncher::eLaunchUnderWay, CLauncher::GetLaunchState(uAppId))
                << "the launch counted as ending while another process kept its mark";
            ::SetEvent(hLetGo);
            EXPECT_TRUE(WaitUntil([&] { return CLauncher::GetLaunchState(uAppId) == CLauncher::eLaunchEnding; }, 30000))
                << "the mark let go by the other process was not taken";
            EXPECT_EQ(0, Other.Wait(30000));
            EXPECT_TRUE(MarkHeld(uAppId));
        }
        EXPECT_TRUE(WaitUntil([&] { return CLauncher::GetLaunchState(uAppId) == CLauncher::eNoLaunch; }, 30000));
        EXPECT_FALSE(MarkHeld(uAppId));
    }
    ::CloseHandle(hKept);
    ::CloseHandle(hLetGo);
}
