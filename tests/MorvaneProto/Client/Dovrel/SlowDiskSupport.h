// For the tests of the window's thread and the disk: a scope in which every flush (the
// registry's write-back, a record file's write) and every step of a cache folder's removal
// takes 2 s, as on a loaded disk; and, when asked, every read too (a registry's load through
// CSlowReadsFileSystem, a read or write of a cache folder's list of installations, a look at a
// drive's type). Each step counts whether it was taken on the thread that made the scope (the
// window's): a count no load of the machine can change. A window thread that waited on the disk under the scope stands
// still for the whole delay at least (testsupport::CAnswerWatch's StallMs); one that did not
// answers in scheduling time. The bound the tests use lies far from both.
#pragma once

#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Dovrel/RecordFile.h"
#include "Support/AnswerWatch.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <string>

namespace slowdisktest {

// How long each flush and removal step takes under the scope.
const DWORD cdwSlowStepMs = 2000;
// The longest answer a window that never waits on the disk may take, on a loaded machine:
// far below the delay, far above scheduling.
const DWORD cdwAnswerBoundMs = 1000;

inline void SlowStep()
{
    ::Sleep(cdwSlowStepMs);
}

// Counted, so that a test can tell that the slow steps were taken at all.
inline std::atomic<unsigned>& SlowSteps()
{
    static std::atomic<unsigned> s_uSteps(0);
    return s_uSteps;
}

// What a slow step waits for in place of the delay, while set (on the thread that takes the
// step): a test that looks at what the step's wait shows holds the step until it has looked,
// which makes the step as slow as the look needs and no slower. Set and cleared by the test's
// thread while no action runs.
inline std::atomic<const std::function<void()>*>& SlowStepWait()
{
    static std::atomic<const std::function<void()>*> s_pWait(nullptr);
    return s_pWait;
}

// The thread that made the scope, and the slow steps taken on it.
inline std::atomic<DWORD>& WindowsThread()
{
    static std::atomic<DWORD> s_dwThread(0);
    return s_dwThread;
}
inline std::atomic<unsigned>& StepsOnTheWindowsThread()
{
    static std::atomic<unsigned> s_uSteps(0);
    return s_uSteps;
}
// Whether reads are slow too.
inline std::atomic<bool>& ReadsSlow()
{
    static std::atomic<bool> s_bSlow(false);
    return s_bSlow;
}

inline void CountedSlowStep()
{
    ++SlowSteps();
    if (::GetCurrentThreadId() == WindowsThread().load())
        ++StepsOnTheWindowsThread();
    if (const std::function<void()>* pWait = SlowStepWait().load())
        (*pWait)();
    else
        SlowStep();
}

// A line in the test's output with what the window's thread was seen to do under the scope,
// for figures taken by hand (pinned to two cores, with busy loops beside); asserts nothing.
inline void TellFigures(const std::string& sWhat, unsigned uSlowSteps, DWORD dwLongestMs, DWORD dwStallMs)
{
    std::cout << "[ slow disk ] " << sWhat << ": " << uSlowSteps << " slow steps; longest answer " << dwLongestMs
              << " ms, " << dwStallMs << " ms of it the thread's own" << std::endl;
}

inline void ReadStep()
{
    if (ReadsSlow())
        CountedSlowStep();
}

// For a registry the test makes: each load of the file (its size is looked at first, for a
// read as for a write) is a read step.
class CSlowReadsFileSystem : public registry::CBlobRegistry::IFileSystem
{
public:
    bool GetSize(HANDLE hFile, uint64_t* pu64Size) override
    {
        ReadStep();
        return IFileSystem::GetSize(hFile, pu64Size);
    }
};

class CSlowDisk
{
public:
    explicit CSlowDisk(bool bReadsToo = false)
    {
        SlowSteps() = 0;
        StepsOnTheWindowsThread() = 0;
        WindowsThread() = ::GetCurrentThreadId();
        ReadsSlow() = bReadsToo;
        registry::CBlobRegistry::IFileSystem::SetFlushHookForTesting(&CountedSlowStep);
        Zarn::SetRecordFileFlushHookForTesting(&CountedSlowStep);
        // The steps of a removal that touch a file or a folder; a file's bytes going in place
        // ("replacing") are no removal's, and a folder's listing ("listed") touches nothing.
        Zarn::SetRemovalStepHook([](const char* szStep, const std::string&) {
            const std::string sStep(szStep);
            if (sStep != "replacing" && sStep != "listed")
                CountedSlowStep();
        });
        if (bReadsToo)
            Zarn::SetClientListHookForTesting(&ReadStep);
    }
    ~CSlowDisk()
    {
        registry::CBlobRegistry::IFileSystem::SetFlushHookForTesting(nullptr);
        Zarn::SetRecordFileFlushHookForTesting(nullptr);
        Zarn::SetRemovalStepHook(nullptr);
        Zarn::SetClientListHookForTesting(nullptr);
        ReadsSlow() = false;
        WindowsThread() = 0;
    }

private:
    CSlowDisk(const CSlowDisk&) = delete;
    CSlowDisk& operator=(const CSlowDisk&) = delete;
};

// What the window's thread was seen to do while an action ran under the scope.
struct SWindowUnderSlowDisk
{
    unsigned uSlowSteps = 0;
    unsigned uStepsHere = 0; // of them, on the window's thread
    DWORD dwLongestMs = 0;
    DWORD dwStallMs = 0;
};

// The action run under the scope (reads slow too where asked), the window of this thread asked
// all the while.
inline SWindowUnderSlowDisk RunOnASlowDisk(const testsupport::CProbeWindow& Window,
                                           const std::function<void()>& fnAction, bool bReadsToo = false)
{
    SWindowUnderSlowDisk Seen;
    const CSlowDisk SlowDisk(bReadsToo);
    testsupport::CAnswerWatch Watch(Window);
    fnAction();
    Seen.dwLongestMs = Watch.Stop();
    Seen.dwStallMs = Watch.StallMs();
    Seen.uSlowSteps = SlowSteps();
    Seen.uStepsHere = StepsOnTheWindowsThread();
    return Seen;
}

// The figures told, then that the action (szWho, as "the launch") waited on the disk and the
// window's thread did not.
inline void ExpectTheWindowAnswered(const std::string& sWhat, const char* szWho, const SWindowUnderSlowDisk& Seen)
{
    TellFigures(sWhat, Seen.uSlowSteps, Seen.dwLongestMs, Seen.dwStallMs);
    EXPECT_GT(Seen.uSlowSteps, 0u) << szWho << " never waited on the disk";
    EXPECT_LT(Seen.dwStallMs, cdwAnswerBoundMs) << "the window's thread waited on the disk (" << Seen.uSlowSteps
                                                << " slow steps; longest answer " << Seen.dwLongestMs << " ms)";
}

} // namespace slowdisktest
