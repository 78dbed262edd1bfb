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

TEST(StuckTestReportTest, AStuckTestIsNamedWithItsWaitAndItsProgramEnds)
{
    char szProgram[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szProgram, sizeof szProgram);
    std::string sName = szProgram;
    sName = sName.substr(sName.find_last_of('\\') + 1);
    testsupport::CTempFolder dir;
    const std::string sLog = dir / "child.log";

    SECURITY_ATTRIBUTES sa = { sizeof sa, nullptr, TRUE };
    HANDLE hLog = ::CreateFileA(sLog.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hLog);
    std::string sCommandLine = std::string("\"") + szProgram +
                               "\" --gtest_also_run_disabled_tests --gtest_filter=DISABLED_StuckTestReport.*";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = hLog;
    si.hStdError = hLog;
    PROCESS_INFORMATION pi = {};
    ::SetEnvironmentVariableA("TAVON_TEST_STUCK_S", "2");
    const BOOL bStarted = ::CreateProcessA(nullptr, &sCommandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableA("TAVON_TEST_STUCK_S", nullptr);
    ::CloseHandle(hLog);
    ASSERT_TRUE(bStarted);
    ::CloseHandle(pi.hThread);
    DWORD dwExit = 99;
    if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0)
    {
        ::TerminateProcess(pi.hProcess, 98);
        ::WaitForSingleObject(pi.hProcess, 10000);
        ADD_FAILURE() << "the stuck test was not ended within 60 s";
    }
    ::GetExitCodeProcess(pi.hProcess, &dwExit);
    ::CloseHandle(pi.hProcess);

    std::ifstream in(sLog, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string sOutput = text.str();
    EXPECT_EQ(3u, dwExit) << sOutput;
    EXPECT_NE(std::string::npos,
              sOutput.find("The test DISABLED_StuckTestReport.WaitsForAnEventNobodySets has run 2 s without ending"))
        << sOutput;
    EXPECT_NE(std::string::npos, sOutput.find("The test program ends here.")) << sOutput;

    // Some thread's stack holds a return address into the waiting function, by its offset in
    // this program (the child is this same program).
    const uintptr_t uWaitRva = reinterpret_cast<uintptr_t>(&WaitForNobody) -
                               reinterpret_cast<uintptr_t>(::GetModuleHandleA(nullptr));
    const std::regex frame("#\\d+ +" + std::regex_replace(sName, std::regex("\\."), "\\.") + "\\+0x([0-9a-f]+) ");
    bool bInTheWait = false;
    int nFrames = 0;
    for (std::sregex_iterator it(sOutput.begin(), sOutput.end(), frame), end; it != end; ++it)
    {
        ++nFrames;
        const uintptr_t uRva = static_cast<uintptr_t>(std::strtoull((*it)[1].str().c_str(), nullptr, 16));
        bInTheWait = bInTheWait || (uRva > uWaitRva && uRva - uWaitRva < 0x80);
    }
    EXPECT_GT(nFrames, 0) << sOutput;
#ifdef _WIN64
    // The 32-bit program's walk follows frame pointers, which optimised code need not keep.
    EXPECT_TRUE(bInTheWait) << "no frame in the wait at +0x" << std::hex << uWaitRva << "\n" << sOutput;
#endif
}

} // namespace
