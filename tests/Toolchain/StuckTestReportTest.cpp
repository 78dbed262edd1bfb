// A test that never ends is reported by its program, with the place where it waits, well
// before ctest's time limit would kill it with nothing to show.
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

volatile DWORD s_dwWaitResult = 0;

// Its own frame, so that the report must show it: the store after the wait keeps the call
// from becoming a jump.
__attribute__((noinline)) void WaitForNobody(HANDLE hEvent)
{
    s_dwWaitResult = ::WaitForSingleObject(hEvent, 120000);
}

// Run only by the next test, in a program of its own.
TEST(DISABLED_StuckTestReport, WaitsForAnEventNobodySets)
{
    HANDLE hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForNobody(hEvent);
    ::CloseHandle(hEvent);
}

// Calls what the pointer gives, as a call through a freed object's table would: its frame is
// the one the fault's report must show next to the bad address.
__attribute__((noinline)) void CallThrough(void (*volatile pfnCall)())
{
    pfnCall();
    s_dwWaitResult = 1;
}

// Run only by the fault report's test: a call to an address where no code is.
TEST(DISABLED_FaultReport, CallsAnAddressWithoutCode)
{
    CallThrough(reinterpret_cast<void (*)()>(static_cast<uintptr_t>(0x40)));
}

void WaitAtExit()
{
    HANDLE hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    WaitForNobody(hEvent);
    ::CloseHandle(hEvent);
}

// Run only by the exit watch's test: the test passes, then the program's end waits.
TEST(DISABLED_ExitWatch, LeavesAWaitAtExit)
{
    std::atexit(&WaitAtExit);
}

std::string ThisProgram()
{
    char szProgram[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szProgram, sizeof szProgram);
    return szProgram;
}

// Runs this program on the disabled tests that sFilter names, with the environment variable
// szBound set to "2", for at most 60 s; its output, and its exit code in *pdwExit.
std::string RunThisProgram(const std::string& sFilter, const char* szBound, DWORD* pdwExit)
{
    testsupport::CTempFolder dir;
    const std::string sLog = dir / "child.log";
    *pdwExit = 99;
    SECURITY_ATTRIBUTES sa = { sizeof sa, nullptr, TRUE };
    HANDLE hLog = ::CreateFileA(sLog.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    if (hLog == INVALID_HANDLE_VALUE)
        return "(no log file)";
    std::string sCommandLine =
        "\"" + ThisProgram() + "\" --gtest_also_run_disabled_tests --gtest_filter=" + sFilter;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = hLog;
    si.hStdError = hLog;
    PROCESS_INFORMATION pi = {};
    ::SetEnvironmentVariableA(szBound, "2");
    const BOOL bStarted = ::CreateProcessA(nullptr, &sCommandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableA(szBound, nullptr);
    ::CloseHandle(hLog);
    if (!bStarted)
        return "(the program did not start)";
    ::CloseHandle(pi.hThread);
    if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0)
    {
        ::TerminateProcess(pi.hProcess, 98);
        ::WaitForSingleObject(pi.hProcess, 10000);
    }
    ::GetExitCodeProcess(pi.hProcess, pdwExit);
    ::CloseHandle(pi.hProcess);
    std::ifstream in(sLog, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Whether the report names a frame of this program within uSpan bytes after the function at
// offset uFunctionRva (a return address into it); *pnFrames: the program's frames it names.
bool HasFrameIn(const std::string& sOutput, uintptr_t uFunctionRva, uintptr_t uSpan, int* pnFrames)
{
    std::string sName = ThisProgram();
    sName = sName.substr(sName.find_last_of('\\') + 1);
    const std::regex frame("#\\d+ +" + std::regex_replace(sName, std::regex("\\."), "\\.") + "\\+0x([0-9a-f]+) ");
    bool bIn = false;
    *pnFrames = 0;
    for (std::sregex_iterator it(sOutput.begin(), sOutput.end(), frame), end; it != end; ++it)
    {
        ++*pnFrames;
        const uintptr_t uRva = static_cast<uintptr_t>(std::strtoull((*it)[1].str().c_str(), nullptr, 16));
        bIn = bIn || (uRva > uFunctionRva && uRva - uFunctionRva < uSpan);
    }
    return bIn;
}

TEST(StuckTestReportTest, AStuckTestIsNamedWithItsWaitAndItsProgramEnds)
{
    DWORD dwExit = 99;
    const std::string sOutput = RunThisProgram("DISABLED_StuckTestReport.*", "TAVON_TEST_STUCK_S", &dwExit);
    ASSERT_NE(98u, dwExit) << "the stuck test was not ended within 60 s\n" << sOutput;
    EXPECT_EQ(3u, dwExit) << sOutput;
    EXPECT_NE(std::string::npos,
              sOutput.find("The test DISABLED_StuckTestReport.WaitsForAnEventNobodySets has run 2 s without ending"))
        << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("The test program ends here.")) << sOutput;

    // Some thread's stack holds a return address into the waiting function, by its offset in
    // this program (the child is this same program).
    const uintptr_t uWaitRva = reinterpret_cast<uintptr_t>(&WaitForNobody) -
                               reinterpret_cast<uintptr_t>(::GetModuleHandleA(nullptr));
    int nFrames = 0;
    [[maybe_unused]] const bool bInTheWait = HasFrameIn(sOutput, uWaitRva, 0x80, &nFrames);
    EXPECT_GT(nFrames, 0) << sOutput;
#ifdef _WIN64
    // The 32-bit program's walk follows frame pointers, which optimised code need not keep.
    EXPECT_TRUE(bInTheWait) << "no frame in the wait at +0x" << std::hex << uWaitRva << "\n" << sOutput;
#endif
}

// A program that dies of a fault names the fault, and the frames that led to it, by offset in
// the program: the call's own function among them.
TEST(StuckTestReportTest, AFaultIsReportedWithTheFramesThatLedToIt)
{
    DWORD dwExit = 99;
    const std::string sOutput = RunThisProgram("DISABLED_FaultReport.*", "TAVON_TEST_STUCK_S", &dwExit);
    ASSERT_NE(98u, dwExit) << "the faulting program did not end within 60 s\n" << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("The test program ends on an unhandled exception 0xc0000005 at address 0x40."))
        << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find(", at the fault:")) << sOutput;
    const uintptr_t uCallRva = reinterpret_cast<uintptr_t>(&CallThrough) -
                               reinterpret_cast<uintptr_t>(::GetModuleHandleA(nullptr));
    int nFrames = 0;
    [[maybe_unused]] const bool bInTheCall = HasFrameIn(sOutput, uCallRva, 0x40, &nFrames);
    EXPECT_GT(nFrames, 0) << sOutput;
#ifdef _WIN64
    EXPECT_TRUE(bInTheCall) << "no frame in the call at +0x" << std::hex << uCallRva << "\n" << sOutput;
#endif
}

// The watch of the program's end sees a wait there, and the program's end lets the watch go
// (every other test program of the suite ends within moments of its last test).
TEST(StuckTestReportTest, AProgramThatDoesNotEndAfterItsLastTestIsEndedWithTheReason)
{
    DWORD dwExit = 99;
    const std::string sOutput = RunThisProgram("DISABLED_ExitWatch.*", "TAVON_TEST_EXIT_S", &dwExit);
    ASSERT_NE(98u, dwExit) << "the program's end was not watched\n" << sOutput;
    EXPECT_EQ(3u, dwExit) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("[  PASSED  ] 1 test")) << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("The test program did not end within 2 s of its last test")) << sOutput;
}

} // namespace
