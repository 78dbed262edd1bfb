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

inline void CountedSlowStep()
{
    ++SlowSteps();
    SlowStep();
}

class CSlowDisk
{
public:
    CSlowDisk()
    {
        SlowSteps() = 0;
        registry::CBlobRegistry::IFileSystem::SetFlushHookForTesting(&CountedSlowStep);
        Zarn::SetRecordFileFlushHookForTesting(&CountedSlowStep);
        Zarn::SetRemovalStepHook([](const char*, const std::string&) { CountedSlowStep(); });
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
