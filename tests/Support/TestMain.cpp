// Entry of every test program. A failed assertion never shows its box here: the box is
// answered Ignore, and an observer fails the running test unless the test expects it.
#include "Support/ScriptedBoxes.h"
#include "Support/TestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace testsupport {
void InstallAssertionHandling();
int RunChildIfAsked(int argc, char** argv, bool* pbWasChild);
}

namespace {

const DWORD s_dwExitBoundMs = 30000;
// A program whose tests run longer than this is not watched at its exit.
const DWORD s_dwTestsBoundMs = 24 * 60 * 60 * 1000;
int s_nExitCode = 0;
HANDLE s_hTestsDone = nullptr;

// Started before the first test and not at the end: a thread that starts while the runtime
// tears itself down at exit races that teardown.
DWORD WINAPI CutShortExit(void*)
{
    if (::WaitForSingleObject(s_hTestsDone, s_dwTestsBoundMs) != WAIT_OBJECT_0)
        return 0;
    ::Sleep(s_dwExitBoundMs);
    std::fprintf(stderr, "The test program did not end within %lu s of its last test: something it left "
                         "behind (a thread, a window, a wait at exit) holds it.\n",
                 static_cast<unsigned long>(s_dwExitBoundMs / 1000));
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), s_nExitCode ? static_cast<UINT>(s_nExitCode) : 3u);
    return 0;
}

// A test program that dies of a fault says so, with the fault's code and place, instead of
// ending with no output at all (the buffered part of what it printed would be lost too).
LONG WINAPI ReportUnhandledFault(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRecord = pInfo ? pInfo->ExceptionRecord : nullptr;
    std::fprintf(stderr, "The test program ends on an unhandled exception 0x%08lx at address 0x%llx.\n",
                 pRecord ? static_cast<unsigned long>(pRecord->ExceptionCode) : 0ul,
                 pRecord ? static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pRecord->ExceptionAddress))
                         : 0ull);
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
    bool bWasChild = false;
    const int nChildResult = testsupport::RunChildIfAsked(argc, argv, &bWasChild);
    if (bWasChild)
        return nChildResult;
    testsupport::InstallAssertionHandling();
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new CRemoveBoxScripts);
    // A program that cannot end fails, with its reason, instead of at ctest's time limit.
    s_hTestsDone = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (s_hTestsDone)
    {
        HANDLE hWatch = ::CreateThread(nullptr, 0, &CutShortExit, nullptr, 0, nullptr);
        if (hWatch)
            ::CloseHandle(hWatch);
    }
    const int nResult = RUN_ALL_TESTS();
    s_nExitCode = nResult;
    if (s_hTestsDone)
        ::SetEvent(s_hTestsDone);
    return nResult;
}
