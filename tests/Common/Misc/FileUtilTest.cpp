/*
 * Runs the file helpers against real files in a temporary folder made for each test. Creation
 * reports failure by throwing, whereas deletion and the existence tests answer with a bool, so a
 * creating call without a check around it still fails its test if it throws. Paths come with
 * either separator, with a closing one or with none, and should name the same folders. Handles
 * opened here are closed before the test ends, because an open file cannot be cleared away with
 * its folder.
 */
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/ErrorCodeException.h"

#include "Support/TestSupport.h"

#include <io.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

using common::CFileUtil;
using testsupport::CTempFolder;

namespace {

TEST(FileUtilTest, ExistenceTestsTellFilesFromFolders)
{
    CTempFolder temp;
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "f.txt", "x"));
    // Each test must answer false for the other kind of entry, not just for a missing one.
    EXPECT_TRUE(CFileUtil::FileExists(temp / "f.txt"));
    EXPECT_FALSE(CFileUtil::DirectoryExists(temp / "f.txt"));
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp.Path()));
    EXPECT_FALSE(CFileUtil::FileExists(temp.Path()));
    EXPECT_FALSE(CFileUtil::FileExists(temp / "missing"));
    EXPECT_FALSE(CFileUtil::DirectoryExists(temp / "missing"));
}

TEST(FileUtilTest, CreateDirectoryPathMakesEveryMissingParent)
{
    CTempFolder temp;
    // The first parent already exists when the path is made, so the call has to pass over it and
    // go on to b and c.
    CFileUtil::CreateDirectory(temp / "a");
    CFileUtil::CreateDirectoryPath(temp / "a\\b\\c");
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp / "a\\b"));
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp / "a\\b\\c"));
    CFileUtil::CreateDirectoryPath(temp / "a\\b\\c");   // exists: nothing to do
    // Creating a folder that exists is no error; an exception here would fail the test.
    CFileUtil::CreateDirectory(temp / "a");
}

TEST(FileUtilTest, FoldersNamedWithAClosingSeparatorExist)
{
    CTempFolder temp;
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp.Path() + "\\"));
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp.Path() + "/"));
    EXPECT_FALSE(CFileUtil::DirectoryExists(temp / "missing\\"));
    // As the client's folder is named, with its closing separator, joined to a sub-folder.
    CFileUtil::CreateDirectory(temp.Path() + "\\");
    // The literal holds two backslashes, as results when a folder name with its closing separator
    // is joined with another one.
    CFileUtil::CreateDirectoryPath(temp.Path() + "\\\\icons");
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp / "icons"));
    CFileUtil::CreateDirectoryPath(temp.Path() + "\\\\icons");
}

TEST(FileUtilTest, CreateDirectoryFailureCarriesTheWindowsError)
{
    CTempFolder temp;
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "blocker", "x"));
    // The parent named here is a plain file, so no folder can be made at or under it.
    const std::string sPath = temp / "blocker\\sub";
    try
    {
        CFileUtil::CreateDirectoryPath(sPath);
        FAIL() << "a folder under a file cannot be made";
    }
    catch (const common::CErrorCodeException& e)
    {
        EXPECT_EQ(common::CErrorCodeException::eWin32Error, e.GetErrorKind());
        // The parent comes first, and it is the file that is in the way.
        const std::string sExpected = "Failed to create directory " + (temp / "blocker") + ", Win32 Error " +
                                      ErrorNumberToString(static_cast<int32_t>(e.GetSystemErrorNumber())) + " \"" +
                                      common::CErrorCodeException::GetWin32ErrorText(e.GetSystemErrorNumber()) + "\"";
        // The number and its description come from the exception itself, so this fixes the layout
        // of the message and the path it names, not which code Windows chooses.
        EXPECT_EQ(sExpected, std::string(e.what()));
    }
}

TEST(FileUtilTest, CreateDirectoriesForFileMakesFoldersNotTheFile)
{
    CTempFolder temp;
    const std::string sFile = temp / "a\\b\\file.txt";
    CFileUtil::CreateDirectoriesForFile(sFile);
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp / "a"));
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp / "a\\b"));
    EXPECT_FALSE(CFileUtil::FileExists(sFile));
    // The last part of the path must not turn up as a folder either; only what stands before the
    // last separator is made.
    EXPECT_FALSE(CFileUtil::DirectoryExists(sFile));

    // Forward slashes are separators too; folders are made with backslashes.
    std::string sSlashed = temp / "x/y/z.bin";
    CFileUtil::CreateDirectoriesForFile(sSlashed.c_str());
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp / "x\\y"));
}

TEST(FileUtilTest, CreateDirectoriesForFileWithoutDriveUsesTheCurrentDrive)
{
    CTempFolder temp;
    // temp is "X:\...": strip the drive to get a path rooted on the current drive.
    char szOld[MAX_PATH];
    // The current folder belongs to the whole process, so it is saved here and put back before the
    // result is checked.
    GetCurrentDirectoryA(MAX_PATH, szOld);
    // For a folder such as "C:\T", the first three characters "C:\" make its drive current, and
    // dropping two characters leaves "\T", a path rooted on that drive.
    ASSERT_TRUE(SetCurrentDirectoryA(temp.Path().substr(0, 3).c_str()));
    const std::string sRooted = temp.Path().substr(2) + "\\d1\\d2\\f.txt";
    CFileUtil::CreateDirectoriesForFile(sRooted);
    SetCurrentDirectoryA(szOld);
    // Looked up through the full path with its drive, which shows that the folders were made on
    // the right one.
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp / "d1\\d2"));
}

TEST(FileUtilTest, CreateDirectoriesForFileChecksItsArgument)
{
    {
        testsupport::CExpectAssertions expect;
        // The cast names the pointer overload outright. Using at(0) below makes a missing record
        // throw and so fail the test.
        CFileUtil::CreateDirectoriesForFile(static_cast<const char*>(nullptr));
        EXPECT_EQ("ValidPathPtr", expect.Records().at(0).sName);
    }
    {
        testsupport::CExpectAssertions expect;
        // 300 characters are more than the MAX_PATH of 260.
        CFileUtil::CreateDirectoriesForFile(std::string(300, 'a'));
        EXPECT_EQ("LegalPathLen", expect.Records().at(0).sName);
    }
}

TEST(FileUtilTest, DeleteRecursiveRemovesTreesAndReadOnlyFiles)
{
    CTempFolder temp;
    CFileUtil::CreateDirectoryPath(temp / "t\\u\\v");
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "t\\one", "1"));
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "t\\u\\v\\two", "2"));
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "t\\u\\ro", "3"));
    // Windows refuses to delete a file marked read-only, so the helper has to deal with the mark
    // before it can empty the folder.
    ASSERT_EQ(0, _chmod((temp / "t\\u\\ro").c_str(), _S_IREAD));

    EXPECT_TRUE(CFileUtil::DeleteRecursive(temp / "t"));
    EXPECT_FALSE(CFileUtil::DirectoryExists(temp / "t"));

    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "single", "1"));
    // A plain file is accepted as well as a folder, and a path that does not exist gives false.
    EXPECT_TRUE(CFileUtil::DeleteRecursive(temp / "single"));
    EXPECT_FALSE(CFileUtil::FileExists(temp / "single"));

    EXPECT_FALSE(CFileUtil::DeleteRecursive(temp / "never-was"));
}

TEST(FileUtilTest, DeleteRecursiveStopsAtAFileItCannotDelete)
{
    CTempFolder temp;
    CFileUtil::CreateDirectoryPath(temp / "t");
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "t\\held", "1"));
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "t\\other", "2"));
    // An open handle without delete sharing keeps the file.
    HANDLE hHeld = CreateFileA((temp / "t\\held").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    // Whether "other" is gone by now depends on the order in which the entries are visited, so
    // nothing is checked about it.
    EXPECT_FALSE(CFileUtil::DeleteRecursive(temp / "t"));
    // Closed before temp goes out of scope, since the open handle would keep the file and its
    // folder in place.
    CloseHandle(hHeld);
    EXPECT_TRUE(CFileUtil::DirectoryExists(temp / "t"));
    EXPECT_TRUE(CFileUtil::FileExists(temp / "t\\held"));
}

TEST(FileUtilTest, IsDirectoryEmptyAnswersEmptyOnlyForASearchableEmptyFolder)
{
    CTempFolder temp;
    CFileUtil::CreateDirectoryPath(temp / "empty");
    CFileUtil::CreateDirectoryPath(temp / "parent\\child");
    EXPECT_TRUE(CFileUtil::IsDirectoryEmpty(temp / "empty"));
    EXPECT_FALSE(CFileUtil::IsDirectoryEmpty(temp / "parent")) << "an empty sub-folder is an entry";
    EXPECT_FALSE(CFileUtil::IsDirectoryEmpty(temp / "missing")) << "a missing folder is not known to be empty";
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "file", "x"));
    EXPECT_FALSE(CFileUtil::IsDirectoryEmpty(temp / "file"));
}

TEST(FileUtilTest, FindFileWalksMatchesAndEndsCleared)
{
    CTempFolder temp;
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "a.txt", "1"));
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "b.txt", "2"));
    ASSERT_TRUE(testsupport::WriteFileBytes(temp / "c.dat", "3"));
    // A folder that matches the pattern is found too, and only IsDirectory tells it from the
    // files.
    CFileUtil::CreateDirectoryPath(temp / "d.txt");

    std::set<std::string> setFiles;
    std::set<std::string> setFolders;
    // The search already stands on its first match when it is returned, so the name is read before
    // FindNext; stepping first would skip an entry.
    auto search = CFileUtil::FindFile(temp.Path(), "*.txt");
    while (!search->GetFileName().empty())
    {
        (search->IsDirectory() ? setFolders : setFiles).insert(search->GetFileName());
        if (!search->FindNext())
            break;
    }
    // Sets are compared because the order in which matches arrive is left to the file system.
    EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt"}), setFiles);
    EXPECT_EQ((std::set<std::string>{"d.txt"}), setFolders);
    // The FindNext that found nothing also cleared the name and the folder mark, so the last match
    // does not linger.
    EXPECT_EQ("", search->GetFileName());
    EXPECT_FALSE(search->IsDirectory());

    // With no match there is still an object to ask, with an empty name and nothing to step to.
    auto none = CFileUtil::FindFile(temp.Path(), "*.none");
    EXPECT_EQ("", none->GetFileName());
    EXPECT_FALSE(none->FindNext());
}

} // namespace
