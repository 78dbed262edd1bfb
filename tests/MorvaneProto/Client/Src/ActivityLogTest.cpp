/*
 * Checks the activity log mostly from outside: a test writes a configuration, names it in an
 * environment variable, runs a scenario in a child process and compares the file the child leaves
 * behind. The child is needed because the closing lines are written only when a process ends. Two
 * tests take the log in the test process itself, with configurations that do not enable a file.
 * The scenario names and the log path travel as child arguments, and a child reports its own
 * failures through its exit code.
 */
#include "MorvaneProto/Client/Src/ActivityLog.h"

#include "Common/Misc/Assert.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using testsupport::CTempFolder;
using Zarn::CActivityLog;

namespace {

// The patterns in the interleaving test rely on this count: the thread number is matched as one
// digit and the fill letter as a to f, which is 'a' + 0 to 'a' + 5. More threads need wider
// patterns there.
const int cnWriterThreads = 6;
const int cnLinesPerThread = 300;
const int cnAssertions = 60;

// What a component of the client does: take the log, register, write, let go. The process
// then ends, which writes "Logging stopped".
TAVON_CHILD_PROCESS(ActivityLogScenario)
{
    // A name that matches no branch, such as "none", writes nothing of its own, so the file then
    // holds just what the log writes at start and stop.
    const std::string sScenario = vecArgs.empty() ? "" : vecArgs[0];
    CThreadSafeRefCountedPtr<CActivityLog> rcpLog = CActivityLog::GetInstance();
    common::CLogGroup* pCache = rcpLog->RegisterGroup("Cache");
    common::CLogContext* pError = rcpLog->RegisterContext("Error", pCache);
    common::CLogContext* pStatus = rcpLog->RegisterContext("Status", pCache);
    if (sScenario == "basic")
    {
        pError->LogFormat("error %d", 5);
        // Enabled() does not turn Cache/Status on, so this text must be absent from the file; the
        // exact line counts in the tests would show it.
        pStatus->LogFormat("status");
    }
    else if (sScenario == "assert")
    {
        common::CAssertDispatcher::GetInstance().AssertPreCondition("Positive", "x > 0", "file.cpp", 12);
        // On disk at once, before the process ends.
        const std::string sText = testsupport::ReadFileBytes(vecArgs.at(1));
        // The file is read while this process still holds the log, so finding the text proves that
        // the assertion was flushed. Exit code 1 fails the check in RunScenario.
        if (sText.find("\r\nAssertPreCondition, Name: Positive, Line: 12, Expr: x > 0, File: file.cpp\r\n\r\n") ==
            std::string::npos)
            return 1;
    }
    else if (sScenario == "threads")
    {
        std::vector<std::thread> vecThreads;
        for (int t = 0; t < cnWriterThreads; ++t)
        {
            vecThreads.emplace_back([t, pError]() {
                // The letter ties each line to its thread, and 600 copies of it make a torn or
                // mixed write visible: a foreign letter or a wrong length no longer matches.
                const std::string sFill(600, static_cast<char>('a' + t));
                for (int n = 0; n < cnLinesPerThread; ++n)
                    pError->LogFormat("%d %d %s", t, n, sFill.c_str());
            });
        }
        // A single thread raises all the assertions and passes n as the line number, so the reader
        // can expect 0 to 59 in file order.
        vecThreads.emplace_back([]() {
            for (int n = 0; n < cnAssertions; ++n)
                common::CAssertDispatcher::GetInstance().ShippedAssert("bad", "f.cpp", static_cast<uint32_t>(n));
        });
        // Each thread must be joined before the vector goes, since destroying a joinable
        // std::thread ends the program. It also means that everything is logged before the process
        // starts to stop.
        for (std::thread& thread : vecThreads)
            thread.join();
    }
    return 0;
}

// The text mode writes every line feed as CR LF.
std::vector<std::string> SplitLines(const std::string& sText)
{
    return testsupport::SplitCrLfLines(sText);
}

// A configuration file in a folder of its own, found through "DOVREL_CONFIG_FILE".
struct ActivityLogFixture
{
    // Must stay above sLogPath, whose initializer uses it; members are initialized in order of
    // declaration.
    CTempFolder temp;
    std::string sLogPath = temp / "activity.log";

    // ASSERT_TRUE needs a function returning void and leaves only this function, so after a
    // failure here the calling test still goes on. The variable is set in this process and stays
    // set for later tests until one of them changes or removes it.
    void Configure(const std::string& sLines)
    {
        const std::string sConfig = temp / "TavonApp.cfg";
        ASSERT_TRUE(testsupport::WriteFileBytes(sConfig, sLines));
        ASSERT_TRUE(SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sConfig.c_str()));
    }

    // A configuration that writes to sLogPath with the built-in group and Cache/Error on.
    std::string Enabled() const
    {
        // A context's key joins the group and context names: Cache and Error give
        // ActivityLogContextCacheError. Both the group and the context are switched on here.
        return "ActivityLogEnable=enable\nActivityLogFile='" + sLogPath + "'\n"
               "ActivityLogGroupBuiltIn=enable\nActivityLogContextBuiltInStart=enable\n"
               "ActivityLogContextBuiltInStop=enable\n"
               "ActivityLogGroupCache=enable\nActivityLogContextCacheError=enable\n";
    }

    // The path goes along as the second argument, though only "assert" reads it. EXPECT_EQ is used
    // because ASSERT_EQ cannot return from a function that yields a value.
    std::vector<std::string> RunScenario(const std::string& sScenario)
    {
        EXPECT_EQ(0, testsupport::RunChild("ActivityLogScenario", {sScenario, sLogPath}));
        return SplitLines(testsupport::ReadFileBytes(sLogPath));
    }
};

const char sc_szDate[] = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-3][0-9]-[0-9]{4}  ";
const char sc_szTime[] = "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}  ";
const char sc_szElapsed[] = "[0-9]+\\.[0-9]{3}  ";

// Pads the names to the columns of the default layout, 22 and 42 characters: "Cache" gets 17
// spaces and "Error" 37. A name must not be longer than its column, or the unsigned subtraction
// wraps.
std::string NameColumns(const std::string& sGroup, const std::string& sContext)
{
    return sGroup + std::string(22 - sGroup.size(), ' ') + sContext + std::string(42 - sContext.size(), ' ');
}

TEST(ActivityLogTest, WritesStartLinesEnabledContextsAndStopAtProcessEnd)
{
    ActivityLogFixture f;
    f.Configure(f.Enabled());
    const std::vector<std::string> vecLines = f.RunScenario("basic");
    ASSERT_EQ(6u, vecLines.size());
    const std::string sColumns = std::string(sc_szDate) + sc_szTime + sc_szElapsed;
    // The start message stands between two lines without text, and the stop message follows one.
    // With the single error line that makes 3 + 1 + 2 = 6.
    const char* const szExpected[6][3] = {{"BuiltIn", "Start", ""},  {"BuiltIn", "Start", "Logging started"},
                                          {"BuiltIn", "Start", ""},  {"Cache", "Error", "error 5"},
                                          {"BuiltIn", "Stop", ""},   {"BuiltIn", "Stop", "Logging stopped"}};
    for (size_t i = 0; i < 6; ++i)
    {
        // The names are compared literally and the rest by pattern. regex_match has to cover the
        // whole remainder, so extra text after the message, or any text on a line expected to be
        // bare, fails.
        const std::string sNames = NameColumns(szExpected[i][0], szExpected[i][1]);
        EXPECT_EQ(sNames, vecLines[i].substr(0, sNames.size()));
        EXPECT_TRUE(std::regex_match(vecLines[i].substr(sNames.size()), std::regex(sColumns + szExpected[i][2])))
            << vecLines[i];
    }
}

struct SColumnCase
{
    const char* szName;
    std::string sSettings;
    const char* szStartLine;   // regular expression of the "Logging started" line
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const SColumnCase& c, std::ostream* os)
{
    *os << c.szName;
}

class ActivityLogColumnTest : public testing::TestWithParam<SColumnCase> {};

TEST_P(ActivityLogColumnTest, SettingsDropColumnsOnlyWithDisable)
{
    ActivityLogFixture f;
    f.Configure(f.Enabled() + GetParam().sSettings);
    // With no message from the scenario, three start lines and two stop lines remain, and index 1
    // is "Logging started".
    const std::vector<std::string> vecLines = f.RunScenario("none");
    ASSERT_EQ(5u, vecLines.size());
    EXPECT_TRUE(std::regex_match(vecLines[1], std::regex(GetParam().szStartLine))) << vecLines[1];
}

// Each of these is appended to Enabled(), which leaves the columns at their defaults. What a
// constant does not disable stays in the line: sc_sDateOff, for example, leaves the time and the
// elapsed time.
const std::string sc_sAllOff = "ActivityLogGroup=disable\nActivityLogContext=disable\nActivityLogDate=disable\n"
                               "ActivityLogTimestamp=disable\nActivityLogElapsedTime=disable\n";
const std::string sc_sNamesOnly = "ActivityLogDate=disable\nActivityLogTimestamp=disable\nActivityLogElapsedTime=disable\n";
const std::string sc_sDateOnly = "ActivityLogGroup=disable\nActivityLogContext=disable\n"
                                 "ActivityLogTimestamp=disable\nActivityLogElapsedTime=disable\n";
const std::string sc_sDateOff = "ActivityLogGroup=disable\nActivityLogContext=disable\nActivityLogDate=disable\n";

// A width covers the name alone and two spaces follow it: 8 turns "BuiltIn" into 10 characters,
// and 3 cuts "Start" to "Sta". The value "disable" keeps the default, 7 + 15 = 22 characters for
// the group, while "x7" counts as zero and leaves only the two spaces. "no" does not drop the
// date, since only "disable" does. The case names become part of the test names, so they must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Settings, ActivityLogColumnTest,
    testing::Values(
        SColumnCase{"AllOff", sc_sAllOff, "Logging started"},
        SColumnCase{"DateNo", (sc_sDateOnly + "ActivityLogDate=no\n"),
                    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-3][0-9]-[0-9]{4}  Logging started"},
        SColumnCase{"DateOff", sc_sDateOff,
                    "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}  [0-9]+\\.[0-9]{3}  Logging started"},
        SColumnCase{"Widths", (sc_sNamesOnly + "ActivityLogGroupNameWidth=8\nActivityLogContextNameWidth=3\n"),
                    "BuiltIn   Sta  Logging started"},
        SColumnCase{"WidthsDisable",
                    (sc_sNamesOnly + "ActivityLogGroupNameWidth=disable\nActivityLogContextNameWidth=''\n"),
                    "BuiltIn {15}Start {37}Logging started"},
        SColumnCase{"WidthNotANumber", (sc_sNamesOnly + "ActivityLogGroupNameWidth=x7\n"),
                    "  Start {37}Logging started"}),
    [](const testing::TestParamInfo<SColumnCase>& info) { return std::string(info.param.szName); });

TEST(ActivityLogTest, OnlyTheExactValueEnableMakesAFile)
{
    ActivityLogFixture f;
    f.Configure("ActivityLogEnable=Enable\nActivityLogFile='" + f.sLogPath +
                "'\nActivityLogGroupBuiltIn=enable\nActivityLogContextBuiltInStart=enable\n");
    // Run directly and not through RunScenario, which would go on to read a log file that must not
    // exist here.
    EXPECT_EQ(0, testsupport::RunChild("ActivityLogScenario", {"basic"}));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(f.sLogPath.c_str()));
}

TEST(ActivityLogTest, AppendModeKeepsThePreviousRuns)
{
    ActivityLogFixture f;
    // With every column off a line is just its message, so the whole file can be compared exactly.
    f.Configure(f.Enabled() + sc_sAllOff + "ActivityLogCreateMode=append\nActivityLogFlushMode=flush\n");
    ASSERT_TRUE(testsupport::WriteFileBytes(f.sLogPath, "earlier\r\n"));
    const std::vector<std::string> vecLines = f.RunScenario("basic");
    // Appending puts two more empty lines before the new run: 1 old line + 2 + the 6 lines of
    // "basic" = 9.
    const std::vector<std::string> vecExpected = {"earlier", "", "", "", "Logging started", "", "error 5", "",
                                                  "Logging stopped"};
    EXPECT_EQ(vecExpected, vecLines);
}

TEST(ActivityLogTest, AFailedAssertionIsWrittenAndFlushedWithEveryGroupOff)
{
    ActivityLogFixture f;
    // No group or context is enabled, so the start and stop messages are missing too and the
    // assertion's three lines are the whole file.
    f.Configure("ActivityLogEnable=enable\nActivityLogFile='" + f.sLogPath + "'\n");
    const std::vector<std::string> vecLines = f.RunScenario("assert");
    const std::vector<std::string> vecExpected = {
        "", "AssertPreCondition, Name: Positive, Line: 12, Expr: x > 0, File: file.cpp", ""};
    EXPECT_EQ(vecExpected, vecLines);
}

// Lines of several threads and assertion lines of another: each arrives whole and alone.
TEST(ActivityLogTest, LinesAndAssertionsOfSeveralThreadsNeverInterleave)
{
    ActivityLogFixture f;
    f.Configure("ActivityLogEnable=enable\nActivityLogFile='" + f.sLogPath + "'\n" +
                "ActivityLogGroupCache=enable\nActivityLogContextCacheError=enable\n" + sc_sDateOff);
    const std::vector<std::string> vecLines = f.RunScenario("threads");
    const std::regex rxLine(std::string(sc_szTime) + sc_szElapsed + "([0-9]) ([0-9]+) ([a-f]{600})");
    const std::regex rxAssertion("ShippedAssert, Name: \\?, Line: ([0-9]+), Expr: bad, File: f\\.cpp");
    // The number expected next from each thread. Threads may alternate in any order, but the lines
    // of one thread must count up from 0 without a gap or a repeat.
    std::vector<int> vecNext(cnWriterThreads, 0);
    int nAssertions = 0;
    for (size_t i = 0; i < vecLines.size(); ++i)
    {
        std::smatch m;
        // Empty lines are not judged here; the neighbour checks below and the total at the end
        // account for them.
        if (vecLines[i].empty())
            continue;
        if (std::regex_match(vecLines[i], m, rxAssertion))
        {
            // Guards the two neighbour reads below: an assertion on the first or last line would
            // index outside the vector.
            ASSERT_TRUE(i >= 1 && i + 1 < vecLines.size()) << i;
            EXPECT_EQ("", vecLines[i - 1]);
            EXPECT_EQ("", vecLines[i + 1]);
            EXPECT_EQ(nAssertions++, std::stoi(m[1].str()));
            continue;
        }
        ASSERT_TRUE(std::regex_match(vecLines[i], m, rxLine)) << "line " << i << ": " << vecLines[i];
        const int t = std::stoi(m[1].str());
        // Fatal, because t indexes vecNext next and the pattern would let digits up to 9 through.
        ASSERT_LT(t, cnWriterThreads);
        EXPECT_EQ(vecNext[t]++, std::stoi(m[2].str()));
        EXPECT_EQ(std::string(600, static_cast<char>('a' + t)), m[3].str());
    }
    // The counts catch lost lines, which the loop alone cannot see at the end of a thread's
    // output. The total, 6 * 300 + 60 * 3 = 1980, also catches stray empty lines.
    EXPECT_EQ(cnAssertions, nAssertions);
    for (int t = 0; t < cnWriterThreads; ++t)
        EXPECT_EQ(cnLinesPerThread, vecNext[t]);
    // Each assertion is a block of an empty line, its text and another empty line.
    EXPECT_EQ(static_cast<size_t>(cnWriterThreads * cnLinesPerThread + cnAssertions * 3), vecLines.size());
}

TEST(ActivityLogTest, WithoutAFileNameTheLogIsTavonLogBesideTheProgram)
{
    ActivityLogFixture f;
    // Only the stop context is on, so the expected file is one empty line and "Logging stopped".
    f.Configure("ActivityLogEnable=enable\n" + sc_sAllOff + "ActivityLogGroupBuiltIn=enable\n"
                "ActivityLogContextBuiltInStop=enable\n");
    char szProgram[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameA(nullptr, szProgram, MAX_PATH));
    // The default log lies beside the running program, so a copy is run from the temporary folder,
    // where the log can be found and goes away with the test.
    const std::string sCopy = f.temp / "Tavon.exe";
    ASSERT_TRUE(CopyFileA(szProgram, sCopy.c_str(), FALSE));

    std::string sCommandLine = "\"" + sCopy + "\" --child ActivityLogScenario basic";
    // CreateProcessA takes a non-const command line, hence a writable buffer, and the terminating
    // zero has to be added by hand.
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // The null environment pointer lets the child inherit this process's variables,
    // DOVREL_CONFIG_FILE among them.
    ASSERT_TRUE(CreateProcessA(sCopy.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               f.temp.Path().c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    // The stop lines are written as the process ends, so the file is complete only after this
    // wait. The process handle has to stay open until then, while the thread handle is not needed.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 60000));
    CloseHandle(pi.hProcess);
    EXPECT_EQ("\r\nLogging stopped\r\n", testsupport::ReadFileBytes(f.temp / "Tavon.log"));
}

TEST(ActivityLogTest, WithoutAConfigurationNothingIsWrittenAndEverythingIsOff)
{
    // A null value removes the variable, which an earlier test in this process may have set.
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", nullptr);
    CThreadSafeRefCountedPtr<CActivityLog> rcpLog = CActivityLog::GetInstance();
    ASSERT_TRUE(static_cast<bool>(rcpLog));
    EXPECT_EQ(0u, rcpLog->GetOptions() & common::CLog::eLogEnable);
    common::CLogGroup* pGroup = rcpLog->RegisterGroup("ResourceFile");
    EXPECT_FALSE(pGroup->IsEnabled());
    // Registered from two places, the group is one object; contexts are not shared.
    EXPECT_EQ(pGroup, rcpLog->RegisterGroup("ResourceFile"));
    common::CLogContext* pLoad = rcpLog->RegisterContext("Load", pGroup);
    EXPECT_FALSE(pLoad->IsEnabled());
    EXPECT_NE(pLoad, rcpLog->RegisterContext("Load", pGroup));
    // rcpLog still holds the log, so a second call has to hand out the same object.
    EXPECT_EQ(rcpLog.get(), CActivityLog::GetInstance().get());
}

// The log, once open, stays open until its process ends: the tries run in a child of their
// own, so that the test's folder can go with the test. Its exit code names what went wrong.
TAVON_CHILD_PROCESS(ActivityLogOpenedOnTheSecondTry)
{
    const std::string sFolder = vecArgs.at(0);
    const std::string sPath = sFolder + "\\activity.log";
    try
    {
        // The folder does not exist yet, so this call has to throw; getting past it is the
        // failure.
        CActivityLog::GetInstance();
        return 1;
    }
    catch (const std::runtime_error& e)
    {
        if (std::string(e.what()) != "Failed to open logfile " + sPath)
            return 2;
    }
    if (!CreateDirectoryA(sFolder.c_str(), nullptr))
        return 3;
    // Succeeds only if the failed first try left nothing behind that stops the log from being
    // opened again.
    CThreadSafeRefCountedPtr<CActivityLog> rcpLog = CActivityLog::GetInstance();
    return (rcpLog->GetOptions() & common::CLog::eLogEnable) != 0 ? 0 : 4;
}

TEST(ActivityLogTest, ALogFileThatCannotBeOpenedThrowsAndTheNextCallTriesAgain)
{
    ActivityLogFixture f;
    // Only the name is made up here; the child creates the folder between its two tries.
    const std::string sFolder = f.temp / "missing";
    f.Configure("ActivityLogEnable=enable\nActivityLogFile='" + sFolder + "\\activity.log'\n");
    // 1: opened a log in a missing folder; 2: another message than the failed open's; 3: the
    // folder could not be made; 4: the second try gave a log that is not enabled.
    EXPECT_EQ(0, testsupport::RunChild("ActivityLogOpenedOnTheSecondTry", {sFolder}));
}

TEST(ActivityLogTest, WidthsAboveTheNameSizesAreReported)
{
    ActivityLogFixture f;
    f.Configure("ActivityLogGroupNameWidth=21\nActivityLogContextNameWidth=40\n");
    // Has to be in place before GetInstance, which reads the widths and raises the assertion.
    testsupport::CExpectAssertions expect;
    CThreadSafeRefCountedPtr<CActivityLog> rcpLog = CActivityLog::GetInstance();
    // 21 breaks the group's limit while 40 is still within the context's, so exactly one assertion
    // is recorded. The width is reported but not cut back: 21 is what the log returns afterwards.
    ASSERT_EQ(1u, expect.Count());
    EXPECT_EQ("uWidth <= s_uGroupDescLen", expect.Records()[0].sExpression);
    EXPECT_EQ(21u, rcpLog->GetGroupNameWidth());
    EXPECT_EQ(40u, rcpLog->GetContextNameWidth());
}

} // namespace
