/*
 * These tests write lines through a log and compare the bytes that end up in its file, or the text
 * handed to WriteMsg, with exact expectations. LogFixture builds the chain of file log, group and
 * context that the column, width, indent and switch tests start from, and its Close() ends the log
 * before the file is read, because an unflushed log may still hold lines in memory. Rejected
 * arguments are checked through CExpectAssertions, which gathers the failed assertions of its
 * scope in order. Two tests use threads: one for whole lines under load, one for a writer that
 * meets a stuck lock holder.
 */
#include "Common/Logging/Src/LogFile.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using common::CLog;
using common::CLogContext;
using common::CLogFile;
using common::CLogGroup;
using testsupport::CExpectAssertions;
using testsupport::CTempFolder;

namespace {

// The text mode writes every line feed as CR LF.
std::vector<std::string> SplitLines(const std::string& sText)
{
    return testsupport::SplitCrLfLines(sText);
}

// A file log in a folder of its own, enabled, with one group and context switched on.
struct LogFixture
{
    // The order of the members matters: sPath is built from temp, and pLog is destroyed before
    // temp, so the file is closed before the folder object goes.
    CTempFolder temp;
    std::string sPath = temp / "test.log";
    std::unique_ptr<CLogFile> pLog;
    // The log makes the group, and the group makes the context. The fixture does not delete
    // either, and neither may be used once Close() has ended the log.
    CLogGroup* pGroup = nullptr;
    CLogContext* pContext = nullptr;

    explicit LogFixture(uint32_t uCreateMode = 0)
    {
        // Without flushing, lines may stay in the file buffer until the log is flushed or
        // destroyed, so a test reads the file through Close().
        pLog.reset(new CLogFile(sPath.c_str(), uCreateMode, CLogFile::eFileLogModeNoFlush));
        pLog->Enable();
        pGroup = pLog->CreateGroup("Cache", true);
        pContext = pGroup->CreateContext("Error", true);
    }

    // Closes the log and returns what it wrote.
    std::string Close()
    {
        // Destroying the log closes the file and writes out what is still buffered. pLog is null
        // afterwards, so Close() has to be the last use of the log in a test.
        pLog.reset();
        return testsupport::ReadFileBytes(sPath);
    }
};

TEST(LogTest, AllColumnsAreWrittenInOrderWithTheirWidths)
{
    LogFixture f;
    // The columns are switched on in another order than they are expected in the line (group,
    // context, date, time, elapsed), so the layout cannot depend on the order of the calls.
    for (auto pfn : {&CLog::ShowTimestamp, &CLog::ShowElapsedTime, &CLog::ShowDate, &CLog::ShowGroupName,
                     &CLog::ShowContextName})
        (f.pLog.get()->*pfn)();
    // The whole option word is compared, so a changed default or a changed bit value fails here
    // too.
    EXPECT_EQ(127u, f.pLog->GetOptions());
    f.pContext->LogFormat("value %d of %s", 42, "x");
    const std::vector<std::string> vecLines = SplitLines(f.Close());
    ASSERT_EQ(1u, vecLines.size());

    // Default widths are 20 for the group and 40 for the context, each followed by two spaces: 5 +
    // 15 + 2 and 5 + 35 + 2 make 64 characters before the date.
    const std::string sExpectedNames = std::string("Cache") + std::string(15, ' ') + "  " + "Error" +
                                       std::string(35, ' ') + "  ";
    const std::string& sLine = vecLines[0];
    ASSERT_EQ(sExpectedNames, sLine.substr(0, sExpectedNames.size()));
    // Group 1 is the month and group 2 the elapsed seconds with three decimals, which is why
    // match[2] is read below.
    const std::regex rxRest("(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-3][0-9]-[0-9]{4}  "
                            "[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}  "
                            "([0-9]+\\.[0-9]{3})  value 42 of x");
    std::smatch match;
    const std::string sRest = sLine.substr(sExpectedNames.size());
    ASSERT_TRUE(std::regex_match(sRest, match, rxRest)) << sLine;
    // The elapsed time counts from a recent start, so for a log made a moment ago it has to be
    // small. A system uptime or a clock time would fail this.
    EXPECT_LT(std::stod(match[2].str()), 60.0);
}

TEST(LogTest, TheDateAndTimeColumnsShowTheLocalTimeOfTheLogsClock)
{
    LogFixture f;
    // With the message hidden the line is just the two columns, so its full length can be checked.
    f.pLog->HideMessage();
    f.pLog->ShowDate();
    f.pLog->ShowTimestamp();
    struct _timeb before;
    f.pLog->GetTime(&before);
    f.pContext->LogFormat("x");
    const std::vector<std::string> vecLines = SplitLines(f.Close());
    ASSERT_EQ(1u, vecLines.size());

    // The log's clock runs from the counter anchored to the system time at its start.
    struct _timeb system;
    _ftime(&system);
    // Two seconds of slack cover the time between the two readings and the different sources of
    // the two clocks.
    EXPECT_LE(std::llabs(static_cast<long long>(system.time - before.time)), 2);

    struct tm tmLocal;
    time_t t = before.time;
    ASSERT_EQ(0, localtime_s(&tmLocal, &t));
    char szDate[16];
    strftime(szDate, sizeof(szDate), "%b-%d-%Y", &tmLocal);
    // The date takes 3 + 1 + 2 + 1 + 4 = 11 characters, and the two separating spaces bring it to
    // 13.
    EXPECT_EQ(std::string(szDate) + "  ", vecLines[0].substr(0, 13));
    EXPECT_EQ(13u + 12u + 2u, vecLines[0].size()) << "no message column";
    // The time starts at index 13 as HH:MM:SS.mmm, so the first colon is at 13 + 2 = 15 and the
    // point before the milliseconds at 13 + 8 = 21.
    EXPECT_EQ(':', vecLines[0][15]);
    EXPECT_EQ('.', vecLines[0][21]);
}

// One row of the width test. szExpectedColumn includes the two separating spaces that follow the
// cut or padded name, so width 0 still leaves "  ".
struct SWidthCase
{
    uint32_t uGroupWidth;
    const char* szGroup;
    const char* szExpectedColumn;
};

class LogGroupWidthTest : public testing::TestWithParam<SWidthCase> {};

TEST_P(LogGroupWidthTest, NamesAreCutOrPaddedToTheWidth)
{
    const SWidthCase& c = GetParam();
    LogFixture f;
    f.pLog->ShowGroupName();
    f.pLog->SetGroupNameWidth(c.uGroupWidth);
    EXPECT_EQ(c.uGroupWidth, f.pLog->GetGroupNameWidth());
    // The fixture's own group is called "Cache" as well, so the rows with that name get the
    // existing group back, while the others create a new one.
    CLogGroup* pGroup = f.pLog->CreateGroup(c.szGroup, true);
    pGroup->CreateContext("Ctx", true)->LogFormat("m");
    const std::vector<std::string> vecLines = SplitLines(f.Close());
    ASSERT_EQ(1u, vecLines.size());
    EXPECT_EQ(std::string(c.szExpectedColumn) + "m", vecLines[0]);
}

// At width 8 the 17 letters of "CacheLoaderThread" lose their tail, and "Cache" gains three
// spaces. "MasterResourceList" has 18 letters, so width 20 adds two spaces, and the separator
// makes it four.
INSTANTIATE_TEST_SUITE_P(Widths, LogGroupWidthTest,
                         testing::Values(SWidthCase{8, "CacheLoaderThread", "CacheLoa  "},
                                         SWidthCase{8, "Cache", "Cache     "},
                                         SWidthCase{0, "Cache", "  "},
                                         SWidthCase{20, "MasterResourceList", "MasterResourceList    "}),
                         [](const testing::TestParamInfo<SWidthCase>& info) {
                             // Two rows share width 8 and two share the name "Cache", so both
                             // parts are needed: GoogleTest demands a unique name for each
                             // parameter.
                             return "Width" + std::to_string(info.param.uGroupWidth) + "_" + info.param.szGroup;
                         });

TEST(LogTest, ContextColumnFollowsItsOwnWidth)
{
    LogFixture f;
    f.pLog->ShowContextName();
    f.pLog->SetContextNameWidth(3);
    f.pContext->LogFormat("m");
    // "Error" is cut to three letters and followed by the two separating spaces. The group width
    // plays no part in it.
    EXPECT_EQ(std::vector<std::string>{"Err  m"}, SplitLines(f.Close()));
}

TEST(LogTest, WidthsAboveTheNameSizeAreReportedButKept)
{
    LogFixture f;
    {
        CExpectAssertions expect;
        f.pLog->SetGroupNameWidth(21);
        f.pLog->SetContextNameWidth(41);
        // The count is asserted before the records are indexed, so a missing report ends the test
        // instead of reading past the end.
        ASSERT_EQ(2u, expect.Count());
        EXPECT_EQ("Width out of range", expect.Records()[0].sName);
        EXPECT_EQ("uWidth <= s_uGroupDescLen", expect.Records()[0].sExpression);
        EXPECT_EQ("uWidth <= s_uContextDescLen", expect.Records()[1].sExpression);
    }
    // The setter reports a width that is too large but still stores it, and the next line is laid
    // out with it.
    EXPECT_EQ(21u, f.pLog->GetGroupNameWidth());
    EXPECT_EQ(41u, f.pLog->GetContextNameWidth());
    f.pLog->ShowGroupName();
    f.pContext->LogFormat("m");
    // Width 21 pads the five letters of "Cache" with 16 spaces, then comes the two-space
    // separator.
    EXPECT_EQ(std::vector<std::string>{"Cache" + std::string(16, ' ') + "  m"}, SplitLines(f.Close()));
}

TEST(LogTest, CreateGroupReturnsTheGroupOfTheExactSameName)
{
    LogFixture f;
    CLogGroup* pSame = f.pLog->CreateGroup("Cache", false);
    // Names are compared with letter case. For a known name the existing group comes back and the
    // enable argument is ignored, so a second caller cannot switch the group off this way.
    EXPECT_EQ(f.pGroup, pSame);
    EXPECT_TRUE(pSame->IsEnabled()) << "the first switch stays";
    CLogGroup* pOtherCase = f.pLog->CreateGroup("cache", false);
    EXPECT_NE(f.pGroup, pOtherCase);
    EXPECT_FALSE(pOtherCase->IsEnabled());
    // Contexts are never shared.
    EXPECT_NE(f.pContext, f.pGroup->CreateContext("Error", true));
}

TEST(LogTest, OnlyALogGroupAndContextThatAreAllOnWriteAnything)
{
    LogFixture f;
    // Formatting this would fault: nothing may be formatted while any switch is off.
    const char* szUnreadable = reinterpret_cast<const char*>(static_cast<uintptr_t>(16));
    // The three switches are turned off one at a time with the other two on, so each of them has
    // to stop the line by itself. The middle case goes through LogFormatIndented to cover that
    // entry as well.
    f.pContext->Disable();
    f.pContext->LogFormat("%s", szUnreadable);
    f.pContext->Enable();
    f.pGroup->Disable();
    f.pContext->LogFormatIndented(4, "%s", szUnreadable);
    f.pGroup->Enable();
    f.pLog->Disable();
    f.pContext->LogFormat("%s", szUnreadable);
    f.pLog->Enable();
    f.pContext->LogFormat("on");
    // LogMessage writes whatever the switches.
    f.pContext->Disable();
    f.pContext->LogMessage(0, "direct");
    EXPECT_EQ((std::vector<std::string>{"on", "direct"}), SplitLines(f.Close()));
}

TEST(LogTest, IndentGoesBeforeTheMessageAndStaysBelowForty)
{
    LogFixture f;
    f.pLog->ShowGroupName();
    // At width 5 "Cache" fits exactly, so every line starts with seven characters and the rest of
    // the gap is the indent.
    f.pLog->SetGroupNameWidth(5);
    f.pContext->LogFormatIndented(4, "four");
    f.pContext->LogFormatIndented(0, "none");
    // An indent of 500 is limited to 39 spaces; the message itself stays whole.
    f.pContext->LogFormatIndented(500, "wide");
    const std::vector<std::string> vecLines = SplitLines(f.Close());
    ASSERT_EQ(3u, vecLines.size());
    EXPECT_EQ("Cache      four", vecLines[0]);
    EXPECT_EQ("Cache  none", vecLines[1]);
    EXPECT_EQ("Cache  " + std::string(39, ' ') + "wide", vecLines[2]);
}

TEST(LogTest, AnOverlongMessageIsCutToTheLineBufferAndReported)
{
    LogFixture f;
    f.pLog->ShowGroupName();
    f.pLog->ShowContextName();
    const std::string sLong(3000, 'x');
    {
        CExpectAssertions expect;
        // The formatted and the direct path are each given the long text, and each must cut the
        // line and report it once.
        f.pContext->LogFormat("%s", sLong.c_str());
        f.pContext->LogMessage(0, sLong.c_str());
        ASSERT_EQ(2u, expect.Count());
        EXPECT_EQ("DebugAssert", expect.Records()[0].sEntryPoint);
        EXPECT_EQ("strlen(szBuffer) < EBufSize", expect.Records()[0].sExpression);
    }
    f.pContext->LogFormat("after");
    const std::vector<std::string> vecLines = SplitLines(f.Close());
    ASSERT_EQ(3u, vecLines.size());
    // The columns take 22 + 42 = 64 characters, so 998 - 64 = 934 of the 3000 x's remain in each
    // line.
    const std::string sColumns = "Cache" + std::string(17, ' ') + "Error" + std::string(37, ' ');
    for (size_t i = 0; i < 2; ++i)
    {
        // 998 characters, the line feed and a terminating zero come to 1000. The line feed
        // survives the cut, otherwise the next line would run on from this one.
        EXPECT_EQ(998u, vecLines[i].size()) << "the line and its line feed fill the buffer";
        EXPECT_EQ(sColumns, vecLines[i].substr(0, sColumns.size()));
        EXPECT_EQ(std::string::npos, vecLines[i].find_first_not_of('x', sColumns.size()));
    }
    // A cut line must leave nothing behind that disturbs the next one.
    EXPECT_EQ(sColumns + "after", vecLines[2]);
}

TEST(LogTest, HugeWidthsAreCutToTheLineBuffer)
{
    LogFixture f;
    f.pLog->ShowGroupName();
    {
        CExpectAssertions expect;
        // One report comes from the setter, as for width 21, and one from the line, whose padding
        // alone is longer than the buffer.
        f.pLog->SetGroupNameWidth(5000);
        f.pContext->LogFormat("m");
        EXPECT_EQ(2u, expect.Count());
    }
    const std::vector<std::string> vecLines = SplitLines(f.Close());
    ASSERT_EQ(1u, vecLines.size());
    EXPECT_EQ(998u, vecLines[0].size());
}

TEST(LogTest, TooLongDescriptionsAreReportedAndKeepTheirFirstCharacters)
{
    LogFixture f;
    CLogGroup* pGroup = nullptr;
    CLogContext* pContext = nullptr;
    {
        CExpectAssertions expect;
        // The limits count the terminating zero: 26 letters are cut to 19, ending at S, and 40 c's
        // to 39. The object is still created and usable.
        pGroup = f.pLog->CreateGroup("ABCDEFGHIJKLMNOPQRSTUVWXYZ", true);
        pContext = pGroup->CreateContext(std::string(40, 'c').c_str(), true);
        ASSERT_EQ(2u, expect.Count());
        EXPECT_EQ("DescriptionLength", expect.Records()[0].sName);
        EXPECT_EQ("strlen(cszGroupDesc) < sizeof(m_pImpl->m_szDesc)", expect.Records()[0].sExpression);
        EXPECT_EQ("strlen(cszLogDesc) < sizeof(m_pImpl->m_szDesc)", expect.Records()[1].sExpression);
    }
    EXPECT_STREQ("ABCDEFGHIJKLMNOPQRS", pGroup->GetDescription());
    EXPECT_EQ(std::string(39, 'c'), pContext->GetDescription());
    // A description of 19 or 39 characters is fine.
    EXPECT_STREQ("ABCDEFGHIJKLMNOPQRS", f.pLog->CreateGroup("ABCDEFGHIJKLMNOPQRS", true)->GetDescription());
    f.pGroup->CreateContext(std::string(39, 'd').c_str(), true);
}

TEST(LogTest, DestroyedGroupsAndContextsStopWriting)
{
    LogFixture f;
    CLogContext* pSecond = f.pGroup->CreateContext("Second", true);
    // Destroying one context leaves its siblings in the same group working, as the line "kept"
    // shows. pSecond may not be used from here on.
    f.pGroup->DestroyContext(pSecond);
    f.pContext->LogFormat("kept");
    CLogGroup* pOther = f.pLog->CreateGroup("Other", true);
    f.pLog->DestroyGroup(pOther);
    // A new group of the old name is a new object, made with the new switch.
    EXPECT_FALSE(f.pLog->CreateGroup("Other", false)->IsEnabled());
    EXPECT_EQ(std::vector<std::string>{"kept"}, SplitLines(f.Close()));
}

TEST(LogTest, NullArgumentsAreReportedAndIgnored)
{
    LogFixture f;
    CExpectAssertions expect;
    // Each call makes exactly one report, so the records line up with the calls: vec[3] belongs to
    // CreateGroup, which also returns null.
    f.pContext->LogFormat(nullptr);
    f.pContext->LogMessage(0, nullptr);
    f.pLog->Write(nullptr);
    EXPECT_EQ(nullptr, f.pLog->CreateGroup(nullptr, true));
    f.pContext->GetTime(nullptr);
    const std::vector<testsupport::SAssertRecord> vec = expect.Records();
    ASSERT_EQ(5u, vec.size());
    EXPECT_EQ("Msg", vec[0].sName);
    EXPECT_EQ("cszFormatStr != 0", vec[0].sExpression);
    EXPECT_EQ("LogMessage", vec[1].sName);
    EXPECT_EQ("Message", vec[2].sName);
    EXPECT_EQ("GroupName", vec[3].sName);
    EXPECT_EQ("NULL Time Ptr", vec[4].sName);
    EXPECT_EQ("pTime != 0", vec[4].sExpression);
}

TEST(LogFileTest, AppendModeKeepsTheOldContentAfterAnEmptyLine)
{
    CTempFolder temp;
    const std::string sPath = temp / "a.log";
    // The log has to be closed before the file is read, hence the inner blocks around each log
    // below.
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, "old\r\n"));
    {
        CLogFile log(sPath.c_str(), 1, CLogFile::eFileLogModeNoFlush);
        log.Write("new\n");
    }
    // Opening in append mode writes two line feeds of its own after the old text, and text mode
    // turns each into CR LF. The first CR LF in this string belongs to "old".
    EXPECT_EQ("old\r\n\r\n\r\nnew\r\n", testsupport::ReadFileBytes(sPath));
    {
        // Create mode 0 starts the file afresh, so neither the old text nor the leading empty
        // lines remain.
        CLogFile log(sPath.c_str(), 0, CLogFile::eFileLogModeNoFlush);
        log.Write("fresh\n");
    }
    EXPECT_EQ("fresh\r\n", testsupport::ReadFileBytes(sPath));
    // Append mode also makes a missing file.
    const std::string sNew = temp / "b.log";
    {
        CLogFile log(sNew.c_str(), 1, CLogFile::eFileLogModeNoFlush);
    }
    // The two line feeds are written even when there was no old content to set apart.
    EXPECT_EQ("\r\n\r\n", testsupport::ReadFileBytes(sNew));
}

TEST(LogFileTest, FlushModeMakesEveryLineReadableAtOnce)
{
    CTempFolder temp;
    const std::string sPath = temp / "f.log";
    CLogFile log(sPath.c_str(), 0, CLogFile::eFileLogModeFlush);
    log.Write("one\n");
    // The file is read while the log still has it open, so the line must have reached the file
    // without a close.
    EXPECT_EQ("one\r\n", testsupport::ReadFileBytes(sPath));
    CLogFile quiet((temp / "q.log").c_str(), 0, CLogFile::eFileLogModeNoFlush);
    quiet.Write("two\n");
    // Here the short line still sits in the buffer, and the explicit Flush() brings it to the
    // file.
    EXPECT_EQ("", testsupport::ReadFileBytes(temp / "q.log"));
    quiet.Flush();
    EXPECT_EQ("two\r\n", testsupport::ReadFileBytes(temp / "q.log"));
}

TEST(LogFileTest, AFileThatCannotBeOpenedThrowsWithItsName)
{
    CTempFolder temp;
    const std::string sPath = temp / "missing\\x.log";
    try
    {
        CLogFile log(sPath.c_str(), 0, CLogFile::eFileLogModeNoFlush);
        // FAIL() returns from the test, so this is reached only if the constructor did not throw.
        // The missing folder must not be created on the way.
        FAIL() << "opened a file in a missing folder";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ("Failed to open logfile " + sPath, e.what());
    }
}

// Sees what the log hands to its file, which here is none.
class CWatchedFileLog : public CLogFile
{
public:
    using CLogFile::CLogFile;
    // The texts are joined without separators, so tests search in it instead of comparing it
    // whole.
    std::string m_sHandedOn;

protected:
    void WriteMsg(const char* cszMsg) override
    {
        m_sHandedOn += cszMsg;
        // The base class still gets the text, so its own handling of a log without a file runs
        // too.
        CLogFile::WriteMsg(cszMsg);
    }
};

TEST(LogFileTest, ALogWithoutAFileAcceptsLinesAndWritesNothing)
{
    // Run in an empty folder of its own: a file made anywhere relative would show up there.
    CTempFolder folder;
    // The current folder belongs to the whole process, so it is saved here and put back before the
    // checks that could end the test early.
    char szBefore[MAX_PATH];
    ASSERT_NE(0u, GetCurrentDirectoryA(MAX_PATH, szBefore));
    ASSERT_TRUE(SetCurrentDirectoryA(folder.Path().c_str()));
    {
        // A null name means no file. Flush mode is chosen so that the flush after each line is
        // also tried without one.
        CWatchedFileLog log(nullptr, 0, CLogFile::eFileLogModeFlush);
        log.Enable();
        log.ShowGroupName();
        CLogContext* pContext = log.CreateGroup("G", true)->CreateContext("C", true);
        pContext->LogFormat("nothing %d", 1);
        log.Write("x\n");
        log.Flush();
        EXPECT_NE(std::string::npos, log.m_sHandedOn.find("nothing 1")) << log.m_sHandedOn;
        EXPECT_NE(std::string::npos, log.m_sHandedOn.find("x\n")) << log.m_sHandedOn;
    }
    SetCurrentDirectoryA(szBefore);
    WIN32_FIND_DATAA data;
    // An empty folder still lists "." and "..", so the search handle is valid and those two names
    // are skipped below.
    HANDLE hFind = FindFirstFileA((folder / "*").c_str(), &data);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFind);
    std::vector<std::string> vecNames;
    do
    {
        if (std::string(data.cFileName) != "." && std::string(data.cFileName) != "..")
            vecNames.push_back(data.cFileName);
    } while (FindNextFileA(hFind, &data));
    FindClose(hFind);
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(vecNames.empty()) << vecNames.front();
}

TEST(LogFileTest, AnEmptyFileNameFailsItsPrecondition)
{
    CExpectAssertions expect;
    // The precondition lets null through but not "". After the report the constructor goes on to
    // throw, so no log object comes to exist.
    EXPECT_THROW(CLogFile log("", 0, CLogFile::eFileLogModeNoFlush), std::runtime_error);
    ASSERT_GE(expect.Count(), 1u);
    EXPECT_EQ("NonNullPath", expect.Records()[0].sName);
    EXPECT_EQ("( !(cszFileName) || (strlen(cszFileName)) )", expect.Records()[0].sExpression);
}

TEST(LogFileTest, AnUnknownFlushModeBreaksTheInvariant)
{
    CExpectAssertions expect;
    // The null name keeps files out of it, so the report concerns just the mode 7.
    CLogFile log(nullptr, 0, 7);
    EXPECT_EQ("LogMode", expect.Records()[0].sName);
}

// Long lines from several threads at once: every line must arrive whole and alone.
TEST(LogTest, LinesOfSeveralThreadsNeverInterleave)
{
    LogFixture f;
    f.pLog->ShowGroupName();
    f.pLog->ShowContextName();
    f.pLog->ShowElapsedTime();
    // The letters a to h and the digits 0 to 7 in the pattern below match eight threads; another
    // count needs the pattern changed too.
    const int cnThreads = 8;
    const int cnLines = 400;
    std::vector<CLogContext*> vecContexts;
    for (int i = 0; i < cnThreads; ++i)
        vecContexts.push_back(f.pGroup->CreateContext(("T" + std::to_string(i)).c_str(), true));
    std::vector<std::thread> vecThreads;
    for (int i = 0; i < cnThreads; ++i)
    {
        // i is captured by value because the loop moves on while the thread runs. vecContexts is
        // filled before the first thread starts and merely read afterwards, so it needs no lock.
        vecThreads.emplace_back([&, i]() {
            // Each thread has its own letter and length, from 700 to 840 characters. That is long
            // enough to show a torn line and, with the columns, still below the 998 at which lines
            // are cut.
            const std::string sFill(700 + i * 20, static_cast<char>('a' + i));
            for (int n = 0; n < cnLines; ++n)
                vecContexts[i]->LogFormat("%d:%d:%s|", i, n, sFill.c_str());
        });
    }
    for (std::thread& t : vecThreads)
        t.join();

    const std::vector<std::string> vecLines = SplitLines(f.Close());
    ASSERT_EQ(static_cast<size_t>(cnThreads * cnLines), vecLines.size());
    // "Cache" is followed by 15 + 2 spaces and "T0" by 38 + 2, so the pattern also checks the
    // default widths.
    const std::regex rxLine("Cache {17}T([0-7]) {40}[0-9]+\\.[0-9]{3}  ([0-7]):([0-9]+):([a-h]+)\\|");
    std::vector<int> vecNext(cnThreads, 0);
    for (const std::string& sLine : vecLines)
    {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(sLine, m, rxLine)) << sLine;
        const int i = std::stoi(m[2].str());
        // The context name in the column and the number in the message come from the same call, so
        // they have to agree.
        ASSERT_EQ(m[1].str(), m[2].str());
        // Each thread counts from 0, so its next line must carry the next number. With 8 * 400 =
        // 3200 lines in total, a lost or doubled line would show.
        EXPECT_EQ(vecNext[i]++, std::stoi(m[3].str())) << "lines of one thread keep their order";
        EXPECT_EQ(std::string(700 + i * 20, static_cast<char>('a' + i)), m[4].str());
    }
}

} // namespace

namespace {

// A log whose writer of the line "hold" keeps the log's mutex until told to let go, so a test
// can have a holder that outlasts the wait.
class CHoldingLog : public CLog
{
public:
    // Both events are manual-reset and start unset. Once set they stay set, so a wait that begins
    // late still returns at once.
    CHoldingLog()
        : m_hHolding(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_hRelease(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~CHoldingLog() override
    {
        CloseHandle(m_hHolding);
        CloseHandle(m_hRelease);
    }

    using CLog::SetLockWait;

    // Set by the writer of "hold" once it is inside WriteMsg; the test sets m_hRelease to let it
    // go on.
    HANDLE m_hHolding;
    HANDLE m_hRelease;
    std::vector<std::string> m_vecLines;   // guarded by the log's own mutex

protected:
    void WriteMsg(const char* cszMsg) override
    {
        m_vecLines.push_back(cszMsg);
        if (m_vecLines.back() == "hold")
        {
            SetEvent(m_hHolding);
            // The limit of 20 seconds ends the holder even if the release is never signalled, so a
            // failed test cannot hang here.
            WaitForSingleObject(m_hRelease, 20000);
        }
    }
};

} // namespace

// A holder that never lets go within the wait costs a writer its line, not its thread; the
// drop is counted and reported, and the log writes again once the holder is done.
TEST(LogTest, AWriteGivesUpOnAStuckHolderAndTheLogRecovers)
{
    CHoldingLog log;
    // The waits are staggered: the lock wait is far shorter than the 10000 the test gives the
    // writer, and that is shorter than the holder's 20000. A writer that waits for the holder is
    // therefore noticed while the lock is still held.
    log.SetLockWait(100);
    std::thread holder([&]() { log.Write("hold"); });
    // The writer may start only when the holder is inside WriteMsg, otherwise it could take the
    // lock first and write its line.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(log.m_hHolding, 10000));

    HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    {
        CExpectAssertions expect;
        std::thread writer([&]() {
            log.Write("dropped");
            SetEvent(hDone);
        });
        const DWORD dwWait = WaitForSingleObject(hDone, 10000);
        SetEvent(log.m_hRelease);   // let everything unwind even when the write hung
        writer.join();
        holder.join();
        // A failed ASSERT leaves the test at once, and destroying an unjoined std::thread ends the
        // process, so both joins come first.
        ASSERT_EQ(WAIT_OBJECT_0, dwWait) << "the write waited on the holder";
        ASSERT_EQ(1u, expect.Count());
        EXPECT_EQ("DebugAssert", expect.Records()[0].sEntryPoint);
    }
    CloseHandle(hDone);
    EXPECT_EQ(1u, log.GetDroppedLines());

    log.Write("after");
    // Both threads have been joined, so the lines can be read without the log's mutex. "dropped"
    // is missing and is not delivered later.
    EXPECT_EQ((std::vector<std::string>{"hold", "after"}), log.m_vecLines);
    // The count is a running total: a successful write neither raises nor clears it.
    EXPECT_EQ(1u, log.GetDroppedLines());
}
