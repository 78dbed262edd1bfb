/*
 * Checks the Windows helpers against the running system: the install folder, process lookup,
 * version numbers and texts, system paths, dialog windows, the version resource and the
 * single-instance lock. Expected values come by another route where there is one, such as direct
 * Windows calls or a table written out by hand. The install-folder tests set or clear the
 * environment variable before their first call, because the folder is worked out once per process.
 * The single-instance test needs a second process, and two named events keep parent and child in
 * step.
 */
#include "Common/Misc/Win32Helper.h"

#include "Common/Misc/FileUtil.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

using common::CStaticWin32Helper;

namespace {

// Keeps the closing backslash: for C:\bin\t.exe rfind gives 6, and the first 7 characters are
// C:\bin\.
std::string ProgramFolder()
{
    char szPath[MAX_PATH];
    const DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string s(szPath, dwLen);
    return s.substr(0, s.rfind('\\') + 1);
}

std::string ProgramName()
{
    char szPath[MAX_PATH];
    const DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string s(szPath, dwLen);
    return s.substr(s.rfind('\\') + 1);
}

// Each test case runs in a process of its own, so the client's folder is computed afresh.
TEST(InstallPathTest, ProgramFolderWhenTheVariableIsUnset)
{
    // A null value removes the variable, in case the environment the test was started from has it
    // set.
    SetEnvironmentVariableA("TavonInstallPath", nullptr);
    EXPECT_EQ(ProgramFolder(), GetInstallPath());
    // Equal addresses show that a reference to one kept string is returned, not a fresh copy for
    // each call.
    EXPECT_EQ(&GetInstallPath(), &GetInstallPath());
}

TEST(InstallPathTest, VariableGetsExactlyOneClosingBackslash)
{
    testsupport::CTempFolder temp;
    SetEnvironmentVariableA("TavonInstallPath", temp.Path().c_str());
    EXPECT_EQ(temp.Path() + "\\", GetInstallPath());
}

TEST(InstallPathTest, VariableWithClosingBackslashesKeepsOne)
{
    testsupport::CTempFolder temp;
    // The literal adds two backslash characters, of which the result may keep only one.
    SetEnvironmentVariableA("TavonInstallPath", (temp.Path() + "\\\\").c_str());
    EXPECT_EQ(temp.Path() + "\\", GetInstallPath());
}

TEST(InstallPathTest, UnwritableFolderFailsOnEveryCall)
{
    testsupport::CTempFolder temp;
    SetEnvironmentVariableA("TavonInstallPath", (temp / "does-not-exist").c_str());
    // The second call matters: a folder remembered from the failed first one would be returned as
    // if it were usable.
    for (int i = 0; i < 2; ++i)
    {
        try
        {
            GetInstallPath();
            FAIL() << "call " << i;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("Unable to write to the current Tavon application folder.\n"
                         "Please move Tavon.exe to a folder where you have write privileges.\n",
                         e.what());
        }
    }
}

TEST(Win32HelperTest, FolderWritabilityProbeLeavesNothingBehind)
{
    testsupport::CTempFolder temp;
    EXPECT_TRUE(IsFolderWritable(temp.Path()));
    // Whatever the probe puts into the folder to find out must be gone again when it returns.
    EXPECT_TRUE(common::CFileUtil::IsDirectoryEmpty(temp.Path()));
    EXPECT_FALSE(IsFolderWritable(temp / "missing"));
}

TEST(Win32HelperTest, ProcessLookupMatchesWholeNamesInAnyCase)
{
    std::string sUpper = ProgramName();
    // toupper is undefined for negative values other than EOF, which a plain char above 127 can
    // have; hence the cast to unsigned char.
    for (char& c : sUpper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The test's own process is certain to be running, so its name must be found and give a
    // nonzero answer.
    EXPECT_NE(0u, CStaticWin32Helper::IsProcessRunning(sUpper));
    // The name without its first letter is still the end of a running program's name, so a lookup
    // by substring would wrongly find it.
    EXPECT_EQ(0u, CStaticWin32Helper::IsProcessRunning(ProgramName().substr(1)));
    EXPECT_EQ(0u, CStaticWin32Helper::IsProcessRunning("no-such-program.exe"));
}

// The numbers are those the systems themselves report; the answers are the program's own
// table, written out here rather than computed the way the code computes them.
TEST(Win32HelperTest, OSVersionNumbersAndTexts)
{
    // Number and text are decided separately: 4.3 on the 9x platform has the number -1 but the
    // text "Windows 98 ". Where a service pack is appended, the space before it stays even when it
    // is empty, which accounts for the trailing spaces; "Unknown" stands alone.
    const struct
    {
        uint32_t u32Platform, u32Major, u32Minor;
        const char* szServicePack;
        int32_t nVersion;
        const char* szText;
    } cases[] = {
        {VER_PLATFORM_WIN32s, 3, 10, "", 0, "Windows 3.1"},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 0, "B", 4, "Windows 95 B"},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 10, "A", 5, "Windows 98 A"},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 90, " ", 6, "Windows 98  "},
        {VER_PLATFORM_WIN32_WINDOWS, 4, 3, "", -1, "Windows 98 "},
        {VER_PLATFORM_WIN32_NT, 3, 51, "Service Pack 5", 1, "Windows NT 3.51 Service Pack 5"},
        {VER_PLATFORM_WIN32_NT, 4, 0, "Service Pack 6", 1, "Windows NT 4.0 Service Pack 6"},
        {VER_PLATFORM_WIN32_NT, 5, 0, "Service Pack 4", 2, "Windows 2000 Service Pack 4"},
        {VER_PLATFORM_WIN32_NT, 5, 1, "Service Pack 3", 3, "Windows 2000 Service Pack 3"},
        {VER_PLATFORM_WIN32_NT, 5, 2, "", -1, "Windows 2000 "},
        {VER_PLATFORM_WIN32_NT, 6, 1, "Service Pack 1", -1, "Unknown"},
        {VER_PLATFORM_WIN32_NT, 10, 0, "", -1, "Unknown"},
        {7, 5, 0, "", -1, "Unknown"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.nVersion, CStaticWin32Helper::OSVersionOf(c.u32Platform, c.u32Major, c.u32Minor))
            << c.u32Platform << " " << c.u32Major << "." << c.u32Minor;
        EXPECT_EQ(c.szText, OSVersionTextOf(c.u32Platform, c.u32Major, c.u32Minor, c.szServicePack))
            << c.u32Platform << " " << c.u32Major << "." << c.u32Minor;
    }
    // The running system goes through the same table.
    OSVERSIONINFOA info = {};
    // GetVersionExA fails unless the structure's size is filled in beforehand.
    info.dwOSVersionInfoSize = sizeof(info);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(CStaticWin32Helper::OSVersionOf(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion),
              CStaticWin32Helper::GetOSVersion());
    EXPECT_EQ(OSVersionTextOf(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion, info.szCSDVersion),
              GetOSVersionText());
}

TEST(Win32HelperTest, SystemDriveAndProgramFiles)
{
    // Nine characters, so a call that leaves the string alone fails the check for the three of a
    // letter, a colon and a backslash.
    std::string sDrive = "unchanged";
    CStaticWin32Helper::GetSystemDrive(sDrive);
    ASSERT_EQ(3u, sDrive.size());
    EXPECT_EQ(":\\", sDrive.substr(1));

    char szFonts[MAX_PATH] = "";
    EXPECT_EQ(S_OK, CStaticWin32Helper::GetFolderPath(nullptr, 20, nullptr, 0, szFonts));
    EXPECT_EQ(0, strncmp(szFonts, sDrive.c_str(), 3));

    std::string sProgramFiles;
    // sDrive already ends in a backslash, so the expected path is joined without another.
    CStaticWin32Helper::GetDefaultProgramFilesPath(&sDrive, sProgramFiles);
    EXPECT_EQ(sDrive + "Program Files", sProgramFiles);
}

TEST(Win32HelperTest, RestoreDialogWindowShowsAHiddenDialog)
{
    // The window is looked up by its title alone, so a unique one keeps the test from finding some
    // other window.
    const std::string sTitle = testsupport::UniqueName("RestoreMe");
    // "#32770" is the system's window class for dialogs. WS_VISIBLE is left out, so the window
    // starts hidden.
    HWND hWnd = CreateWindowExA(0, "#32770", sTitle.c_str(), WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
    ASSERT_NE(nullptr, hWnd);
    EXPECT_FALSE(IsWindowVisible(hWnd));
    CStaticWin32Helper::RestoreDialogWindow(sTitle);
    EXPECT_TRUE(IsWindowVisible(hWnd));
    // With the window destroyed, the same title must now lead to the exception.
    DestroyWindow(hWnd);

    try
    {
        CStaticWin32Helper::RestoreDialogWindow(sTitle);
        FAIL();
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ("Could not find a window named " + sTitle + ".", std::string(e.what()));
    }
}

TEST(VersionResourceTest, ReadsTheProgramsOwnNumbers)
{
    common::CVersionResource version(GetModuleHandleA(nullptr));
    uint32_t a = 0, b = 0, c = 0, d = 0;
    version.GetFileVersion(&a, &b, &c, &d);
    // These numbers must match the version resource linked into the test program. File and product
    // versions differ in every part, so reading one for the other shows.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), (std::vector<uint32_t>{a, b, c, d}));
    version.GetProductVersion(&a, &b, &c, &d);
    EXPECT_EQ((std::vector<uint32_t>{5, 6, 7, 8}), (std::vector<uint32_t>{a, b, c, d}));
}

TAVON_CHILD_PROCESS(HoldSingleInstanceLock)
{
    // args: lock name, event to set once held, event to wait for before ending
    common::CLimitSingleAppInstance lock(vecArgs.at(0).c_str());
    // The events are only opened here, so the parent has to create them before it starts this
    // process. Each is opened with just the right it needs: one to be set, the other to be waited
    // for.
    HANDLE hHeld = OpenEventA(EVENT_MODIFY_STATE, FALSE, vecArgs.at(1).c_str());
    HANDLE hRelease = OpenEventA(SYNCHRONIZE, FALSE, vecArgs.at(2).c_str());
    // Signalled after the lock object exists, so the parent goes on only once the name is taken.
    SetEvent(hHeld);
    WaitForSingleObject(hRelease, 30000);
    CloseHandle(hHeld);
    CloseHandle(hRelease);
    return lock.IsAnotherInstanceRunning() ? 1 : 0;
}

TEST(SingleInstanceTest, SecondProcessSeesTheFirstUntilItEnds)
{
    const std::string sLock = testsupport::UniqueName("TavonApp");
    const std::string sHeld = testsupport::UniqueName("held");
    const std::string sRelease = testsupport::UniqueName("release");
    HANDLE hHeld = CreateEventA(nullptr, TRUE, FALSE, sHeld.c_str());
    HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, sRelease.c_str());
    {
        // The block ends this instance before the child starts; otherwise the child would find
        // another one running and return 1.
        common::CLimitSingleAppInstance alone(sLock.c_str());
        EXPECT_FALSE(alone.IsAnotherInstanceRunning());
    }
    testsupport::CChild child("HoldSingleInstanceLock", {sLock, sHeld, sRelease});
    ASSERT_TRUE(child.Started());
    // Without this wait the check below could run before the child has taken the lock.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hHeld, 30000));
    {
        common::CLimitSingleAppInstance second(sLock.c_str());
        EXPECT_TRUE(second.IsAnotherInstanceRunning());
    }
    SetEvent(hRelease);
    // The exit code 0 says the child found no other instance. Waiting for its end also makes sure
    // that its hold on the name is gone before the last check.
    ASSERT_EQ(0, child.Wait(30000)) << "the first instance was alone";
    {
        common::CLimitSingleAppInstance after(sLock.c_str());
        EXPECT_FALSE(after.IsAnotherInstanceRunning());
    }
    CloseHandle(hHeld);
    CloseHandle(hRelease);
}

} // namespace
