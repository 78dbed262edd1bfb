// Entry of every test program. A failed assertion never shows its box here: the box is
// answered Ignore, and an observer fails the running test unless the test expects it.
#include "Common/Misc/MultiFieldBlob.h"
#include "Support/ScriptedBoxes.h"
#include "Support/StuckTestReport.h"
#include "Support/TestAllocator.h"
#include "Support/TestSupport.h"

#include "Common/Misc/Win32StructuredExceptions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
void InstallAssertionHandling();
int RunChildIfAsked(int argc, char** argv, bool* pbWasChild);
}

namespace {

// How long a program may take to end after its last test; TAVON_TEST_EXIT_S sets another bound.
DWORD s_dwExitBoundMs = 30000;
// A program whose tests run longer than this is not watched at its exit.
const DWORD s_dwTestsBoundMs = 24 * 60 * 60 * 1000;
int s_nExitCode = 0;
HANDLE s_hTestsDone = nullptr;
// Set by the last of the program's static objects to go: the watches end then, before the
// process does. Wine's 32-bit loader now and then dies of a fault of its own (a SIGSEGV, no
// Windows exception) when a process ends while other threads of it still wait, a few tests in
// a thousand on two pinned cores; a process whose watches have ended ends cleanly.
HANDLE s_hProgramEnding = nullptr;
HANDLE s_hWatchThread = nullptr;
HANDLE s_hCutShortThread = nullptr;

// A test that runs longer than this is reported with where its threads are, and ends the
// program: below ctest's own limit of 180 s, which would kill it with nothing to show.
// TAVON_TEST_STUCK_S sets another bound.
DWORD s_dwStuckBoundMs = 150000;
const DWORD s_dwReportBoundMs = 20000;
HANDLE s_hReporting = nullptr;
CRITICAL_SECTION s_csRunning;
char s_szRunning[512] = {};
DWORD s_dwRunningSince = 0;
bool s_bRunning = false;

class CWatchTheRunningTest : public testing::EmptyTestEventListener
{
    void OnTestStart(const testing::TestInfo& info) override
    {
        ::EnterCriticalSection(&s_csRunning);
        std::snprintf(s_szRunning, sizeof s_szRunning, "%s.%s", info.test_suite_name(), info.name());
        s_dwRunningSince = ::GetTickCount();
        s_bRunning = true;
        ::LeaveCriticalSection(&s_csRunning);
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        ::EnterCriticalSection(&s_csRunning);
        s_bRunning = false;
        ::LeaveCriticalSection(&s_csRunning);
    }
};

// Ends the program with a report when the running test has run past the bound.
void ReportIfStuck()
{
    char szTest[sizeof s_szRunning] = {};
    DWORD dwRunMs = 0;
    ::EnterCriticalSection(&s_csRunning);
    if (s_bRunning)
    {
        dwRunMs = ::GetTickCount() - s_dwRunningSince;
        std::memcpy(szTest, s_szRunning, sizeof szTest);
    }
    ::LeaveCriticalSection(&s_csRunning);
    if (dwRunMs < s_dwStuckBoundMs)
        return;
    ::SetEvent(s_hReporting);
    char szHead[sizeof szTest + 160] = {};
    std::snprintf(szHead, sizeof szHead,
                  "\nThe test %s has run %lu s without ending: a wait in it does not end. Where each "
                  "thread of the program is:\n",
                  szTest, static_cast<unsigned long>(dwRunMs / 1000));
    testsupport::WriteErrorText(szHead);
    testsupport::WriteThreadStacks();
    testsupport::WriteErrorText("The test program ends here.\n");
    ::TerminateProcess(::GetCurrentProcess(), 3u);
}

// Watches the running test, then the program's end up to its last static object, which
// waits for this thread to return before the process goes.
DWORD WINAPI WatchTheTestsAndTheExit(void*)
{
    DWORD dwWaited = 0;
    while (::WaitForSingleObject(s_hTestsDone, 1000) == WAIT_TIMEOUT)
    {
        if (s_hReporting)
            ReportIfStuck();
        dwWaited += 1000;
        if (dwWaited >= s_dwTestsBoundMs)
            return 0;
    }
    if (::WaitForSingleObject(s_hProgramEnding, s_dwExitBoundMs) == WAIT_OBJECT_0)
        return 0;
    std::fprintf(stderr, "The test program did not end within %lu s of its last test: something it left "
                         "behind (a thread, a window, a wait at exit) holds it.\n",
                 static_cast<unsigned long>(s_dwExitBoundMs / 1000));
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), s_nExitCode ? static_cast<UINT>(s_nExitCode) : 3u);
    return 0;
}

// Ends the program should the report itself get stuck (on a lock a stuck thread holds).
DWORD WINAPI CutShortAStuckReport(void*)
{
    const HANDLE ahWaits[] = { s_hReporting, s_hProgramEnding };
    if (::WaitForMultipleObjects(2, ahWaits, FALSE, s_dwTestsBoundMs) != WAIT_OBJECT_0)
        return 0;
    ::Sleep(s_dwReportBoundMs);
    testsupport::WriteErrorText("\nThe report of the stuck test did not end in time; the test program ends here.\n");
    ::TerminateProcess(::GetCurrentProcess(), 3u);
    return 0;
}

HANDLE StartThread(LPTHREAD_START_ROUTINE pfnThread)
{
    return ::CreateThread(nullptr, 0, pfnThread, nullptr, 0, nullptr);
}

// Made before any other static object of the program, so gone after all of them: it lets
// the watches end and waits for them (they return at once), after the exit watch has seen
// every other static object go.
class CEndTheWatches
{
public:
    CEndTheWatches() = default;
    ~CEndTheWatches()
    {
        if (!s_hProgramEnding)
            return;
        ::SetEvent(s_hProgramEnding);
        for (HANDLE hThread : { s_hWatchThread, s_hCutShortThread })
        {
            if (!hThread)
                continue;
            ::WaitForSingleObject(hThread, 5000);
            ::CloseHandle(hThread);
        }
    }
    CEndTheWatches(const CEndTheWatches&) = delete;
    CEndTheWatches& operator=(const CEndTheWatches&) = delete;
};
CEndTheWatches s_EndTheWatches __attribute__((init_priority(101)));

// A test program that dies of a fault says so, with the fault's code and place, instead of
// ending with no output at all (the buffered part of what it printed would be lost too).
LONG WINAPI ReportUnhandledFault(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRecord = pInfo ? pInfo->ExceptionRecord : nullptr;
    std::fprintf(stderr, "The test program ends on an unhandled exception 0x%08lx at address 0x%llx.\n",
                 pRecord ? static_cast<unsigned long>(pRecord->ExceptionCode) : 0ul,
                 pRecord ? static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pRecord->ExceptionAddress))
                         : 0ull);
    // A fault that comes seldom (a call through a freed object) can then be placed afterwards.
    if (pInfo && pInfo->ContextRecord)
        testsupport::WriteFaultStack(*pInfo->ContextRecord);
    std::fflush(stderr);
    return EXCEPTION_CONTINUE_SEARCH;
}

// A box script that a test left installed is not the next test's.
class CRemoveBoxScripts : public testing::EmptyTestEventListener
{
    void OnTestEnd(const testing::TestInfo&) override { testsupport::RemoveBoxScript(); }
};

} // namespace

int main(int argc, char** argv)
{
    // Unbuffered, so that a program that dies still leaves everything it printed before.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    ::SetUnhandledExceptionFilter(&ReportUnhandledFault);
    // A blob tree reached from a second thread fails where it happens, not once in a hundred
    // runs as a heap that its marks corrupted.
    const char* szOwnerCheck = std::getenv("TAVON_BLOB_OWNER_CHECK");
    common::CMultiFieldBlob::CheckOwnersInThisProcess(!(szOwnerCheck && std::strcmp(szOwnerCheck, "off") == 0));
    // A fault in a thread's end or at the program's exit, or a stack overflow, then ends the
    // program with that report, as in the client, even where no test installs a translator.
    SetSeTranslator(nullptr);
    // A use of a freed blob image is the allocator's to report, before the translator sees it.
    testsupport::WatchFreedBlobImages();
    bool bWasChild = false;
    const int nChildResult = testsupport::RunChildIfAsked(argc, argv, &bWasChild);
    if (bWasChild)
    {
        // The blocks freed last are checked too, not only those that left the quarantine.
        testsupport::CheckTestAllocatorQuarantine();
        return nChildResult;
    }
    testsupport::InstallAssertionHandling();
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new CRemoveBoxScripts);
    // A program that cannot end, or whose test cannot, fails with its reason instead of at
    // ctest's time limit.
    if (const char* szStuckS = std::getenv("TAVON_TEST_STUCK_S"))
    {
        const unsigned long ulStuckS = std::strtoul(szStuckS, nullptr, 10);
        if (ulStuckS > 0 && ulStuckS < 24ul * 60 * 60)
            s_dwStuckBoundMs = static_cast<DWORD>(ulStuckS * 1000);
    }
    if (const char* szExitS = std::getenv("TAVON_TEST_EXIT_S"))
    {
        const unsigned long ulExitS = std::strtoul(szExitS, nullptr, 10);
        if (ulExitS > 0 && ulExitS < 60ul * 60)
            s_dwExitBoundMs = static_cast<DWORD>(ulExitS * 1000);
    }
    ::InitializeCriticalSection(&s_csRunning);
    s_hTestsDone = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    s_hReporting = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    s_hProgramEnding = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (s_hReporting && s_hProgramEnding)
    {
        testing::UnitTest::GetInstance()->listeners().Append(new CWatchTheRunningTest);
        s_hCutShortThread = StartThread(&CutShortAStuckReport);
    }
    if (s_hTestsDone && s_hProgramEnding)
        s_hWatchThread = StartThread(&WatchTheTestsAndTheExit);
    const int nResult = RUN_ALL_TESTS();
    testsupport::CheckTestAllocatorQuarantine();
    s_nExitCode = nResult;
    if (s_hTestsDone)
        ::SetEvent(s_hTestsDone);
    return nResult;
}
