/*
 * Checks how configuration text becomes name and value pairs, and how the process-wide
 * configuration finds its file. CConfigDatabase is built from a string or a path, chosen by its
 * second argument, and reports bad input by throwing from the constructor. CMainConfigDatabase
 * hands out counted references to one instance that stays loaded after its first success, so tests
 * set the environment variable before the first GetInstance call. The search order is checked by
 * starting this same program as a child from different folders and reading its exit code.
 */
#include "Common/Misc/ConfigDatabase.h"
#include "Common/Misc/NamedArgs.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using common::CConfigDatabase;
using common::CMainConfigDatabase;
using common::CNamedArgsInsertException;
using testsupport::CTempFolder;

namespace {

TEST(ConfigDatabaseTest, ReadsPairsAndSkipsCommentsAndBlankLines)
{
    // False means that the first argument is the text itself and not a path. The two literals
    // join, so one line holds both CacheFixUpMode, with blanks around its '=', and Empty.
    CConfigDatabase db("# settings\n\n   # indented comment\n\t\nAutoUpdate=disable\n  CacheFixUpMode = array_only "
                       "Empty=''\nlast=1", false);
    EXPECT_EQ("disable", db.GetValue("AutoUpdate"));
    EXPECT_EQ("array_only", db.GetValue("CacheFixUpMode"));
    EXPECT_EQ("1", db.GetValue("last")) << "a last line without a line end is read";
    // GetValue gives "" for an empty value and for a missing name alike; only IsDefined tells the
    // two apart.
    EXPECT_TRUE(db.IsDefined("Empty"));
    EXPECT_EQ("", db.GetValue("Empty"));
    EXPECT_FALSE(db.IsDefined("Missing"));
    EXPECT_EQ("", db.GetValue("Missing"));
    EXPECT_FALSE(db.IsDefined("autoupdate")) << "names are case-sensitive";
}

TEST(ConfigDatabaseTest, ALaterBangLineReplacesAnEarlierSetting)
{
    // The '!' lets a line replace an existing value, so a goes from 1 to 2 to 3. It is not part of
    // the stored name, and a lookup may carry it or not.
    CConfigDatabase db("a=1\n!a=2\n!a=3\n", false);
    EXPECT_EQ("3", db.GetValue("a"));
    EXPECT_EQ("3", db.GetValue("!a"));
}

struct SBadConfigCase
{
    const char* szText;
    const char* szMessage;
};

// googletest finds this by argument-dependent lookup and uses it to show the parameter of a failed
// case as its text.
void PrintTo(const SBadConfigCase& c, std::ostream* os)
{
    *os << "<" << c.szText << ">";
}

class ConfigDatabaseBadTextTest : public testing::TestWithParam<SBadConfigCase> {};

// The exception must be of the insert type; another type passes this handler and fails the test.
TEST_P(ConfigDatabaseBadTextTest, ALoadThatFailsThrowsTheLinesError)
{
    try
    {
        CConfigDatabase db(GetParam().szText, false);
        FAIL() << "loaded " << GetParam().szText;
    }
    catch (const CNamedArgsInsertException& e)
    {
        EXPECT_STREQ(GetParam().szMessage, e.what());
    }
}

// In the first text the '!' is on the earlier line and does not help the plain a=2 after it. The
// third shows that '#' starts a comment only at the head of a line: after a=1 it is read as
// another argument and lacks its '='. Messages quote the line without its leading blanks.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigDatabaseBadTextTest,
    testing::Values(SBadConfigCase{"!a=1\na=2\n", "Failed to insert a=2 - already defined to: 1"},
                    SBadConfigCase{"a=1\na=2\n", "Failed to insert a=2 - already defined to: 1"},
                    SBadConfigCase{"ok=1\n   a=1 # note\n",
                                   "Missing key/value separator ('=') in line: a=1 # note"},
                    SBadConfigCase{"x=1\n  b='open\n", "Missing end-quote in args line: b='open"}),
    [](const testing::TestParamInfo<SBadConfigCase>& info) { return "Text" + std::to_string(info.index); });

TEST(ConfigDatabaseTest, AFileIsReadWithItsLineEndsInTextMode)
{
    CTempFolder temp;
    const std::string sPath = temp / "TavonApp.cfg";
    // The bytes are written with CR LF as they stand, so a CR left on a value would make
    // "enable\r" and fail the comparison. The last line has no line end.
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, "# c\r\nActivityLogEnable=enable\r\n\r\nAutoUpdate=disable"));
    CConfigDatabase db(sPath.c_str(), true);
    EXPECT_EQ("enable", db.GetValue("ActivityLogEnable"));
    EXPECT_EQ("disable", db.GetValue("AutoUpdate"));

    // Only comments: an empty database.
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, "# one\r\n\r\n  # two\r\n"));
    CConfigDatabase empty(sPath.c_str(), true);
    EXPECT_FALSE(empty.IsDefined("AutoUpdate"));
}

// Lines far longer than any buffer are read whole, and the lines after them too.
TEST(ConfigDatabaseTest, LinesOfAnyLengthAreReadWhole)
{
    CTempFolder temp;
    const std::string sPath = temp / "long.cfg";
    // The lines are 511, 512 and 20008 characters long, which puts two of them on either side of a
    // 512-byte boundary. The quotes let the third value hold a blank, and the final after=1 shows
    // that reading is still in step.
    const std::string s511 = "a=" + std::string(509, 'x');
    const std::string s512 = "b=" + std::string(510, 'y');
    const std::string sHuge = "c='" + std::string(20000, 'z') + " end'";
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, s511 + "\r\n" + s512 + "\r\n" + sHuge + "\r\n" +
                                                       "# " + std::string(3000, '#') + "\r\nafter=1\r\n"));
    CConfigDatabase db(sPath.c_str(), true);
    EXPECT_EQ(std::string(509, 'x'), db.GetValue("a"));
    EXPECT_EQ(std::string(510, 'y'), db.GetValue("b"));
    EXPECT_EQ(std::string(20000, 'z') + " end", db.GetValue("c"));
    EXPECT_EQ("1", db.GetValue("after"));

    // The same long lines again, this time from memory and with plain LF.
    const std::string sText = s512 + "\n" + sHuge + "\nafter=1";
    CConfigDatabase fromText(sText.c_str(), false);
    EXPECT_EQ("1", fromText.GetValue("after"));
}

TEST(ConfigDatabaseTest, AMissingFileThrows)
{
    CTempFolder temp;
    const std::string sPath = temp / "none.cfg";
    try
    {
        CConfigDatabase db(sPath.c_str(), true);
        FAIL() << "loaded a missing file";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ("Failed to open config file " + sPath, e.what());
    }
}

// A file that exists but cannot be opened must not read as an empty configuration.
TEST(ConfigDatabaseTest, AFileThatCannotBeOpenedIsReported)
{
    CTempFolder temp;
    const std::string sPath = temp / "locked.cfg";
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, "AutoUpdate=disable\n"));
    // Share mode 0 refuses any other open while this handle lives, so the file exists but cannot
    // be read.
    HANDLE hFile = CreateFileA(sPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    try
    {
        CConfigDatabase db(sPath.c_str(), true);
        // Does not return as FAIL() would, so CloseHandle below is still reached.
        ADD_FAILURE() << "read a file held without sharing";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ("Failed to open config file " + sPath, e.what());
    }
    CloseHandle(hFile);
}

TEST(ConfigDatabaseTest, ANullTextIsAnEmptyDatabase)
{
    CConfigDatabase db(nullptr, false);
    EXPECT_FALSE(db.IsDefined("a"));
    // The records follow the order of the calls: the empty name first, then the null one. A total
    // of 2 also shows that the null name stops at its pointer check and does not go on to the
    // length check.
    testsupport::CExpectAssertions expect;
    EXPECT_EQ("", db.GetValue(""));
    EXPECT_FALSE(db.IsDefined(nullptr));
    ASSERT_EQ(2u, expect.Count());
    EXPECT_EQ("NonNUllName", expect.Records()[0].sName);
    EXPECT_EQ("strlen(cszName) > 0", expect.Records()[0].sExpression);
    EXPECT_EQ("NonNullNamePtr", expect.Records()[1].sName);
    EXPECT_EQ("cszName", expect.Records()[1].sExpression);
}

// Lookups of different names on several threads share the one-entry cache; references are
// copied and dropped on all of them.
TEST(ConfigDatabaseTest, LookupsAndReferencesAreSafeAcrossThreads)
{
    CTempFolder temp;
    const std::string sPath = temp / "TavonApp.cfg";
    std::string sText;
    for (int i = 0; i < 16; ++i)
        sText += "key" + std::to_string(i) + "=value" + std::to_string(i) + "\n";
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, sText));
    // Has to come before GetInstance, which looks for the file when it loads.
    ASSERT_TRUE(SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sPath.c_str()));

    // Held throughout, so the counts before and after are taken on the same live reference.
    arg::counted_ptr<CMainConfigDatabase> rcpHeld = CMainConfigDatabase::GetInstance();
    const uint32_t uOwnersBefore = rcpHeld.owner_count();
    std::vector<std::thread> vecThreads;
    // One slot for each thread, so no two threads write the same element and no lock is needed.
    std::vector<int> vecWrong(8, 0);
    for (int t = 0; t < 8; ++t)
    {
        vecThreads.emplace_back([t, &vecWrong]() {
            for (int n = 0; n < 3000; ++n)
            {
                // Threads at the same n ask for different keys, which keeps replacing the cached
                // entry: at n = 10, thread 0 wants key10 and thread 7 wants key1, since 17 % 16 is
                // 1.
                const int k = (n + t) % 16;
                arg::counted_ptr<CMainConfigDatabase> rcp = CMainConfigDatabase::GetInstance();
                arg::counted_ptr<CMainConfigDatabase> rcpCopy = rcp;
                // Odd rounds use the '!' form, which must find the same value.
                const std::string sKey = (n % 2 ? "!key" : "key") + std::to_string(k);
                if (rcpCopy->GetValue(sKey.c_str()) != "value" + std::to_string(k) || !rcp->IsDefined(sKey.c_str()))
                    ++vecWrong[t];
            }
        });
    }
    // The error slots and the reference counts may be read only after the threads have ended.
    for (std::thread& thread : vecThreads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(0, vecWrong[t]) << "thread " << t;
    // A reference that a thread failed to drop would leave the count above its starting value.
    EXPECT_EQ(uOwnersBefore, rcpHeld.owner_count());
    EXPECT_EQ(uOwnersBefore, rcpHeld.handle_count());
}

TEST(MainConfigDatabaseTest, WithNoFileAnywhereTheDatabaseIsEmpty)
{
    // A null value deletes the variable. The test also relies on there being no TavonApp.cfg in
    // the program's folder or the current one.
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", nullptr);
    arg::counted_ptr<CMainConfigDatabase> rcp = CMainConfigDatabase::GetInstance();
    ASSERT_TRUE(static_cast<bool>(rcp));
    EXPECT_EQ("", rcp->GetValue("AutoUpdate"));
    EXPECT_EQ(rcp.get(), CMainConfigDatabase::GetInstance().get());
}

// Needs a process in which no GetInstance call has succeeded yet, because a loaded instance would
// be returned and nothing would throw.
TEST(MainConfigDatabaseTest, AFailedLoadStoresNothingAndTheNextCallTriesAgain)
{
    CTempFolder temp;
    const std::string sPath = temp / "TavonApp.cfg";
    // A repeated name without '!' makes the load fail.
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, "AutoUpdate=disable\nAutoUpdate=enable\n"));
    ASSERT_TRUE(SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sPath.c_str()));
    EXPECT_THROW(CMainConfigDatabase::GetInstance(), CNamedArgsInsertException);
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, "AutoUpdate=disable\n"));
    EXPECT_EQ("disable", CMainConfigDatabase::GetInstance()->GetValue("AutoUpdate"));
    // Loaded once: later changes of the file are not seen.
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, "AutoUpdate=other\n"));
    EXPECT_EQ("disable", CMainConfigDatabase::GetInstance()->GetValue("AutoUpdate"));
}

// The lookup order, seen from a separate process: the program's folder, then the current
// folder, then the file named by the environment.
TAVON_CHILD_PROCESS(ReportConfigSource)
{
    // The exit code carries the answer: 1 to 3 name the source, 0 is an empty database, 8 an
    // unexpected value and 9 an exception.
    try
    {
        const std::string sSource = CMainConfigDatabase::GetInstance()->GetValue("Source");
        if (sSource == "program")
            return 1;
        if (sSource == "current")
            return 2;
        if (sSource == "environment")
            return 3;
        return sSource.empty() ? 0 : 8;
    }
    catch (...)
    {
        return 9;
    }
}

// Returns the child's exit code, -1 if it could not be started, or 100 if it ran longer than a
// minute and was ended. Neither value is one that ReportConfigSource returns.
int RunProgramIn(const std::string& sProgram, const std::string& sFolder)
{
    std::string sCommandLine = "\"" + sProgram + "\" --child ReportConfigSource";
    // CreateProcessA takes the command line as a writable buffer, so it is copied into a vector;
    // the copied range has no terminator, hence the added zero. The quotes keep a program path
    // with blanks in one piece.
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // The null environment pointer makes the child inherit this process's variables, so the
    // caller's SetEnvironmentVariableA calls reach it.
    if (!CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        sFolder.c_str(), &si, &pi))
        return -1;
    CloseHandle(pi.hThread);
    DWORD dwExit = 100;
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
        GetExitCodeProcess(pi.hProcess, &dwExit);
    else
        TerminateProcess(pi.hProcess, 100);
    CloseHandle(pi.hProcess);
    return static_cast<int>(dwExit);
}

TEST(MainConfigDatabaseTest, TheFileIsLookedForInTheProgramsFolderThenTheCurrentFolderThenTheEnvironment)
{
    CTempFolder temp;
    const std::string sProgramFolder = temp / "program";
    const std::string sCurrentFolder = temp / "current";
    const std::string sEmptyFolder = temp / "empty";
    for (const std::string& s : {sProgramFolder, sCurrentFolder, sEmptyFolder})
        ASSERT_TRUE(CreateDirectoryA(s.c_str(), nullptr));
    char szProgram[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameA(nullptr, szProgram, MAX_PATH));
    // A copy of the running test program gets a configuration file next to it, while the
    // original's own folder stays without one.
    const std::string sCopy = sProgramFolder + "\\TavonCommonTests.exe";
    ASSERT_TRUE(CopyFileA(szProgram, sCopy.c_str(), FALSE));
    ASSERT_TRUE(testsupport::WriteFileBytes(sProgramFolder + "\\TavonApp.cfg", "Source=program\n"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sCurrentFolder + "\\TavonApp.cfg", "Source=current\n"));
    const std::string sEnvironmentFile = temp / "elsewhere.cfg";
    ASSERT_TRUE(testsupport::WriteFileBytes(sEnvironmentFile, "Source=environment\n"));
    ASSERT_TRUE(SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sEnvironmentFile.c_str()));

    // Each run takes away the source that won before: the copy has all three and reports the
    // program's folder, the original falls back to the current folder, and in the empty folder
    // only the environment is left.
    EXPECT_EQ(1, RunProgramIn(sCopy, sCurrentFolder));
    EXPECT_EQ(2, RunProgramIn(szProgram, sCurrentFolder));
    EXPECT_EQ(3, RunProgramIn(szProgram, sEmptyFolder));
    // A variable that names no file is passed over.
    ASSERT_TRUE(SetEnvironmentVariableA("DOVREL_CONFIG_FILE", (temp / "missing.cfg").c_str()));
    EXPECT_EQ(0, RunProgramIn(szProgram, sEmptyFolder));
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", nullptr);
    EXPECT_EQ(0, RunProgramIn(szProgram, sEmptyFolder));
}

} // namespace
