// For the tests of the window's thread and the disk: a scope in which every flush (the
// registry's write-back, a record file's write) and every step of a cache folder's removal
// takes 2 s, as on a loaded disk. A window thread that waited on the disk under the scope stands
// still for the whole delay at least (testsupport::CAnswerWatch's StallMs); one that did not
// answers in scheduling time. The bound the tests use lies far from both.
#pragma once

#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Dovrel/RecordFile.h"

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

inline void CountedSlowStep()
{
    ++SlowSteps();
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

class CSlowDisk
{
public:
    CSlowDisk()
    {
        SlowSteps() = 0;
        registry::CBlobRegistry::IFileSystem::SetFlushHookForTesting(&CountedSlowStep);
        Zarn::SetRecordFileFlushHookForTesting(&CountedSlowStep);
        // The steps of a removal; a file's bytes going in place ("replacing") are no removal's.
        Zarn::SetRemovalStepHook([](const char* szStep, const std::string&) {
            if (std::string(szStep) != "replacing")
                CountedSlowStep();
        });
    }
    ~CSlowDisk()
    {
        registry::CBlobRegistry::IFileSystem::SetFlushHookForTesting(nullptr);
        Zarn::SetRecordFileFlushHookForTesting(nullptr);
        Zarn::SetRemovalStepHook(nullptr);
    }

private:
    CSlowDisk(const CSlowDisk&) = delete;
    CSlowDisk& operator=(const CSlowDisk&) = delete;
};

} // namespace slowdisktest
