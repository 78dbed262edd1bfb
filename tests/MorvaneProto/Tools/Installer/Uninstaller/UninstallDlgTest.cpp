// The uninstaller's dialog run for real on the test's thread while a driver thread clicks as
// the user would, over an installation fixture in a place of the test's own (CSetupPlace):
// the client (a stand-in that writes down its "/uninstall"), the files the client makes
// beside itself, and files of the user's that must survive.
#include "../Installer/SetupTestSupport.h"

#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallDlg.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace setuptest;
using testsupport::ClickButton;
using testsupport::WaitUntil;
using Zarn::CUninstallDlg;

namespace {

const int cnInfo = 1000;

const char* const cszReady = "Click Uninstall to proceed with the uninstallation of Tavon";
const char* const cszDone = "Tavon has been uninstalled successfully.\n\nClick Finish to complete uninstall.";
const char* const cszWithErrors = "Uninstall complete with errors.";

// What the client and the installer put in the folder.
const char* const aszClientFiles[] = {
    "Tavon.exe",
    "TavonNew.exe",
    "TavonApp.cfg",
    "Tavon.log",
    "ClientRegistry.blob",
    "ContentDescriptionRecord.blob",
    "Account_0123456789ABCDEF0123456789ABCDEF.blob",
    "icons\\7.ico",
    "icons\\12.ico",
};
// What the user keeps there, some of it named much like the client's.
const char* const aszUserFiles[] = {
    "TavonNotes.txt",
    "saved.blob",
    "Account_notes.blob",
    "photo.ico",
    "Screens\\Tavon shot.bmp",
    "Screens\\icons\\mine.ico",
    "icons\\readme.txt",
};

bool InfoBecomes(HWND hDlg, const std::string& sText)
{
    return WaitUntil([&] { return TextOf(hDlg, cnInfo) == sText; }, 30000);
}

// An installation in <place>\<name>: the uninstall entry names it, the run value is set,
// and the uninstaller runs from it.
struct SInstallation
{
    SInstallation(CSetupPlace& place, const std::string& sName, bool bUserFiles = true) : sFolder(place / sName)
    {
        common::CFileUtil::CreateDirectoryPath(sFolder + "\\icons");
        for (const char* szFile : aszClientFiles)
            EXPECT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + szFile, "client's"));
        EXPECT_TRUE(PlaceStandIn(sFolder + "\\Tavon.exe"));
        EXPECT_TRUE(testsupport::WriteFileBytes(sFolder + "\\Uninstall.exe", "the uninstaller"));
        if (bUserFiles)
        {
            for (const std::string& sSub : { std::string("\\Screens"), std::string("\\Screens\\icons") })
                ::CreateDirectoryA((sFolder + sSub).c_str(), nullptr);
            for (const char* szFile : aszUserFiles)
                EXPECT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + szFile, "user's"));
        }
        place.CreateUninstallKey();
        WriteRegString(HKEY_CURRENT_USER, place.EntryKey(), "DisplayName", "Tavon");
        WriteRegString(HKEY_CURRENT_USER, place.EntryKey(), "UninstallString", "\"" + sFolder + "\\Uninstall.exe\"");
        WriteRegString(HKEY_CURRENT_USER, place.Env().sRunKey, "Tavon", "\"" + sFolder + "\\Tavon.exe\" /background");
        place.Env().sOwnProgramPath = sFolder + "\\Uninstall.exe";
    }

    std::string sFolder;
};

std::vector<std::string> UninstallLines(const CSetupPlace& place)
{
    std::vector<std::string> vecLines;
    for (const std::string& sLine : place.Record())
        if (sLine.compare(0, 10, "uninstall|") == 0)
            vecLines.push_back(sLine.substr(10));
    return vecLines;
}

bool RunsUnderWine()
{
    HMODULE hNtdll = ::GetModuleHandleA("ntdll.dll");
    return hNtdll && ::GetProcAddress(hNtdll, "wine_get_version") != nullptr;
}

// Whether the folder exists and holds nothing.
bool IsEmptyFolder(const std::string& sFolder)
{
    if (!FolderExists(sFolder))
        return false;
    WIN32_FIND_DATAA data;
    HANDLE hFind = ::FindFirstFileA((sFolder + "\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return true;
    bool bEmpty = true;
    do
    {
        if (std::string(data.cFileName) != "." && std::string(data.cFileName) != "..")
            bEmpty = false;
    } while (::FindNextFileA(hFind, &data));
    ::FindClose(hFind);
    return bEmpty;
}

void ExpectClientFilesGone(const std::string& sFolder)
{
    for (const char* szFile : aszClientFiles)
        EXPECT_FALSE(FileExists(sFolder + "\\" + szFile)) << szFile;
}

TEST(UninstallDlgTest, UninstallRemovesExactlyTheClientsFilesAndEntries)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    const std::string& sFolder = installation.sFolder;

    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        EXPECT_EQ("Uninstall Tavon", testsupport::WindowText(hDlg));
        EXPECT_EQ(cszReady, TextOf(hDlg, cnInfo));
        EXPECT_EQ("&Exit", TextOf(hDlg, IDCANCEL));
        testsupport::SaveWindowShot(hDlg, "uninstall-ready");
        ClickButton(hDlg, IDOK);
        ASSERT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
        // The client's own clean-up ran, and was waited for, before the files went.
        EXPECT_EQ(1u, UninstallLines(place).size());
        EXPECT_EQ("Finish", TextOf(hDlg, IDCANCEL));
        EXPECT_FALSE(IsEnabled(hDlg, IDOK));
        testsupport::SaveWindowShot(hDlg, "uninstall-done");
        ClickButton(hDlg, IDCANCEL);
    });
    EXPECT_TRUE(dlg.IsUninstalled());
    EXPECT_TRUE(place.Boxes().Shown().empty());
    ExpectClientFilesGone(sFolder);
    // The client's icons went; the folder stays with what the user put there.
    EXPECT_TRUE(FolderExists(sFolder + "\\icons"));
    for (const char* szFile : aszUserFiles)
        EXPECT_TRUE(FileExists(sFolder + "\\" + szFile)) << szFile;
    // Finish: the batch removes the uninstaller; the folder stays with the user's files.
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(sFolder + "\\Uninstall.exe"); }, 30000));
    EXPECT_TRUE(FolderExists(sFolder));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, place.Env().sUninstallKey));
    EXPECT_FALSE(ReadRegValue(HKEY_CURRENT_USER, place.Env().sRunKey, "Tavon").bFound);

    // The client beside the uninstaller, started by its full path, quoted, with "/uninstall".
    const std::vector<std::string> vecLines = UninstallLines(place);
    ASSERT_EQ(1u, vecLines.size());
    EXPECT_EQ(sFolder + "\\Tavon.exe|\"" + sFolder + "\\Tavon.exe\" /uninstall", vecLines[0]);
}

// Finish, or the close box once the uninstallation is done, starts the clean-up batch from a
// new folder of its own under the temporary folder; the batch deletes the uninstaller (also a
// read-only one), the then empty installation folder (whose name holds a "%"), itself and its
// folder.
TEST(UninstallDlgTest, LeavingAfterTheUninstallRunsABatchThatRemovesTheUninstallerAndItsFolder)
{
    for (bool bCloseBox : { false, true })
    {
        SCOPED_TRACE(bCloseBox ? "close box" : "Finish");
        CSetupPlace place;
        SInstallation installation(place, "Apps%PATH%\\Tavon", false);
        if (bCloseBox)
        {
            ASSERT_TRUE(::SetFileAttributesA(place.Env().sOwnProgramPath.c_str(), FILE_ATTRIBUTE_READONLY));
        }
        CUninstallDlg dlg(place.Env());
        RunDriven(dlg, [&](HWND hDlg) {
            ClickButton(hDlg, IDOK);
            ASSERT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
            if (bCloseBox)
                testsupport::Post(hDlg, WM_SYSCOMMAND, SC_CLOSE);
            else
                ClickButton(hDlg, IDCANCEL);
        });
        const std::string sBatch = dlg.GetCleanupBatchPath();
        EXPECT_EQ(place.Env().sTempFolder + "\\TavonClean.", sBatch.substr(0, place.Env().sTempFolder.size() + 12));
        EXPECT_EQ("\\TavonClean.bat", sBatch.substr(sBatch.rfind('\\')));
        EXPECT_TRUE(WaitUntil([&] { return !FolderExists(installation.sFolder); }, 30000))
            << "the installation folder stays";
        // Wine's command interpreter holds the batch file open while it runs: its deletion
        // completes only when the interpreter ends, after the line that removes the folder,
        // so there the empty folder stays.
        const std::string sBatchFolder = Zarn::FolderOfPath(sBatch);
        if (RunsUnderWine())
        {
            EXPECT_TRUE(WaitUntil([&] { return !FileExists(sBatch); }, 30000)) << "the batch stays";
            EXPECT_TRUE(WaitUntil([&] { return IsEmptyFolder(sBatchFolder); }, 30000));
        }
        else
        {
            EXPECT_TRUE(WaitUntil([&] { return !FolderExists(sBatchFolder); }, 30000)) << "the batch's folder stays";
        }
        EXPECT_TRUE(place.Boxes().Shown().empty());
    }
}

TEST(UninstallDlgTest, LeavingBeforeTheUninstallRemovesNothing)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    CUninstallDlg dlg(place.Env());
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) { testsupport::Post(hDlg, WM_SYSCOMMAND, SC_CLOSE); });
    EXPECT_EQ(IDCANCEL, nResult);
    EXPECT_FALSE(dlg.IsUninstalled());
    EXPECT_TRUE(dlg.GetCleanupBatchPath().empty());
    for (const char* szFile : aszClientFiles)
        EXPECT_TRUE(FileExists(installation.sFolder + "\\" + szFile)) << szFile;
    EXPECT_TRUE(FileExists(installation.sFolder + "\\Uninstall.exe"));
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
    EXPECT_TRUE(place.Record().empty());
}

// The client's "/uninstall" is given the bound and no more: one that takes longer is left
// to finish on its own, and the uninstaller goes on.
TEST(UninstallDlgTest, TheClientsUninstallModeIsWaitedForAtMostTheBound)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    place.Env().dwClientUninstallWaitMs = 1000;
    ::SetEnvironmentVariableA("TAVON_STANDIN_UNINSTALL_MS", "6000");
    place.Boxes().Answer(IDOK);
    CUninstallDlg dlg(place.Env());
    DWORD dwElapsed = 0;
    RunDriven(dlg, [&](HWND hDlg) {
        const DWORD dwStart = ::GetTickCount();
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(WaitUntil([&] { return TextOf(hDlg, cnInfo) != cszReady; }, 30000));
        dwElapsed = ::GetTickCount() - dwStart;
        EXPECT_TRUE(UninstallLines(place).empty()) << "waited for the client to its end";
        testsupport::PressKey(hDlg, VK_ESCAPE);
        if (!WaitUntil([&] { return !::IsWindow(hDlg); }, 5000))
            ClickButton(hDlg, IDCANCEL);
    });
    EXPECT_LT(dwElapsed, 5000u);
    EXPECT_GE(dwElapsed, 1000u);
    // The client ends by itself later; its folder can go then.
    EXPECT_TRUE(WaitUntil([&] { return !UninstallLines(place).empty(); }, 30000));
}

// A client file that cannot be deleted is reported, the dialog does not announce success,
// the batch is not offered, and a second attempt finishes the work.
TEST(UninstallDlgTest, AStepThatFailsIsReportedAndTheUninstallCanBeRepeated)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    const std::string sHeld = installation.sFolder + "\\ClientRegistry.blob";
    HANDLE hHeld = ::CreateFileA(sHeld.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    place.Boxes().Answer(IDOK);
    place.Boxes().Answer(IDOK);
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszWithErrors)) << TextOf(hDlg, cnInfo);
        EXPECT_EQ("&Exit", TextOf(hDlg, IDCANCEL));
        EXPECT_TRUE(IsEnabled(hDlg, IDOK));
        testsupport::SaveWindowShot(hDlg, "uninstall-failed");
        ::CloseHandle(hHeld);
        hHeld = INVALID_HANDLE_VALUE;
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
        ClickButton(hDlg, IDCANCEL);
    });
    if (hHeld != INVALID_HANDLE_VALUE)
        ::CloseHandle(hHeld);
    EXPECT_TRUE(dlg.IsUninstalled());
    const std::vector<SBox> vecBoxes = place.Boxes().Shown();
    ASSERT_EQ(2u, vecBoxes.size());
    EXPECT_EQ("Uninstall Error", vecBoxes[0].sCaption);
    EXPECT_NE(std::string::npos, vecBoxes[0].sText.find(sHeld)) << vecBoxes[0].sText;
    EXPECT_EQ(std::string::npos, vecBoxes[0].sText.find("Tavon.exe")) << vecBoxes[0].sText;
    // The client went with the first attempt, so the second cannot start it.
    EXPECT_EQ("Fail to spawn Tavon", vecBoxes[1].sText);
    ExpectClientFilesGone(installation.sFolder);
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(installation.sFolder + "\\Uninstall.exe"); }, 30000));
}

TEST(UninstallDlgTest, ARunningClientIsAskedToEndBeforeItsUninstallMode)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    CStandIn client(installation.sFolder + "\\Tavon.exe");
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(WaitUntil([&] { return WindowTitled(place.Env().sClientWindowTitle); }, 30000));
    place.Boxes().Answer(IDYES);
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
        ClickButton(hDlg, IDCANCEL);
    });
    const std::vector<SBox> vecBoxes = place.Boxes().Shown();
    ASSERT_EQ(1u, vecBoxes.size());
    EXPECT_EQ("Tavon needs to be shutdown to be uninstalled.\nDo you want to close it now?", vecBoxes[0].sText);
    EXPECT_EQ("Question?", vecBoxes[0].sCaption);
    EXPECT_EQ(0, client.WaitExit(10000)) << "ended when asked, not by force";
    const std::vector<std::string> vecRecord = place.Record();
    const auto iterExit = std::find(vecRecord.begin(), vecRecord.end(), "exit");
    ASSERT_NE(vecRecord.end(), iterExit);
    EXPECT_NE(vecRecord.end(), std::find_if(iterExit, vecRecord.end(), [](const std::string& sLine) {
                  return sLine.compare(0, 10, "uninstall|") == 0;
              }));
    ExpectClientFilesGone(installation.sFolder);
}

TEST(UninstallDlgTest, WithoutAccessToTheUninstallKeyTheUserChoosesWhetherToGoOn)
{
    for (int nAnswer : { IDYES, IDNO })
    {
        SCOPED_TRACE(nAnswer == IDYES ? "Yes" : "No");
        CSetupPlace place;
        SInstallation installation(place, "Tavon");
        // The entry lies where the uninstaller cannot open the uninstall key.
        place.Env().sUninstallKey = place.RegistryBase() + "\\Missing";
        place.Boxes().Answer(nAnswer);
        CUninstallDlg dlg(place.Env());
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
            ClickButton(hDlg, IDOK);
            if (nAnswer == IDYES)
            {
                EXPECT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
                ClickButton(hDlg, IDCANCEL);
            }
        });
        EXPECT_EQ(IDCANCEL, nResult);
        const std::vector<SBox> vecBoxes = place.Boxes().Shown();
        ASSERT_EQ(1u, vecBoxes.size());
        EXPECT_EQ("Installer", vecBoxes[0].sCaption);
        EXPECT_FALSE(vecBoxes[0].bOwned);
        EXPECT_EQ(nAnswer == IDYES, !ReadRegValue(HKEY_CURRENT_USER, place.Env().sRunKey, "Tavon").bFound);
        EXPECT_EQ(nAnswer == IDYES, !FileExists(installation.sFolder + "\\Tavon.exe"));
        EXPECT_EQ(nAnswer == IDYES ? 1u : 0u, UninstallLines(place).size());
    }
}

// Started from somewhere else (a download folder), the uninstaller removes the client's
// files from the folder the uninstall entry names and nothing where it runs.
TEST(UninstallDlgTest, TheFilesGoFromTheInstalledFolderNotFromWhereTheUninstallerRuns)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    const std::string sDownloads = place / "Downloads";
    ::CreateDirectoryA(sDownloads.c_str(), nullptr);
    const char* const aszDownloaded[] = { "Uninstall.exe", "Tavon.log", "TavonApp.cfg", "ClientRegistry.blob", "x.ico" };
    for (const char* szFile : aszDownloaded)
        ASSERT_TRUE(testsupport::WriteFileBytes(sDownloads + "\\" + szFile, "downloaded"));
    place.Env().sOwnProgramPath = sDownloads + "\\Uninstall.exe";
    place.Boxes().Answer(IDOK);
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
        ClickButton(hDlg, IDCANCEL);
    });
    // No client beside the uninstaller: none is started in its place.
    const std::vector<SBox> vecBoxes = place.Boxes().Shown();
    ASSERT_EQ(1u, vecBoxes.size());
    EXPECT_EQ("Fail to spawn Tavon", vecBoxes[0].sText);
    EXPECT_TRUE(UninstallLines(place).empty());
    ExpectClientFilesGone(installation.sFolder);
    for (const char* szFile : aszDownloaded)
    {
        if (std::string(szFile) != "Uninstall.exe")
        {
            EXPECT_TRUE(FileExists(sDownloads + "\\" + szFile)) << szFile;
        }
    }
}

TEST(UninstallDlgTest, TheCleanupBatchEscapesPercentSigns)
{
    EXPECT_EQ(":Repeat\r\n"
              "del \"C:\\Apps\\Tavon\\Uninstall.exe\"\r\n"
              "if exist \"C:\\Apps\\Tavon\\Uninstall.exe\" goto Repeat\r\n"
              "rmdir \"C:\\Apps\\Tavon\"\r\n"
              "del \"C:\\T\\TavonClean.1\\TavonClean.bat\" & rmdir \"C:\\T\\TavonClean.1\"\r\n",
              Zarn::FormatCleanupBatch("C:\\Apps\\Tavon\\Uninstall.exe", "C:\\Apps\\Tavon",
                                       "C:\\T\\TavonClean.1\\TavonClean.bat", "C:\\T\\TavonClean.1"));
    EXPECT_EQ(":Repeat\r\n"
              "del \"C:\\100%%\\Uninstall.exe\"\r\n"
              "if exist \"C:\\100%%\\Uninstall.exe\" goto Repeat\r\n"
              "rmdir \"C:\\100%%\"\r\n"
              "del \"C:\\%%T%%\\TavonClean.bat\" & rmdir \"C:\\%%T%%\"\r\n",
              Zarn::FormatCleanupBatch("C:\\100%\\Uninstall.exe", "C:\\100%", "C:\\%T%\\TavonClean.bat", "C:\\%T%"));
}

TEST(UninstallDlgTest, TheUninstallCommandNamesTheInstalledFolder)
{
    const struct
    {
        const char* szCommand;
        const char* szFolder;
    } aCases[] = {
        { "\"C:\\My Apps\\Tavon\\Uninstall.exe\"", "C:\\My Apps\\Tavon" },
        { "C:\\Apps\\Tavon\\Uninstall.exe", "C:\\Apps\\Tavon" },
        { "\"C:\\Apps\\Uninstall.exe\" /quiet", "C:\\Apps" },
        { "\"C:\\Apps\\Uninstall.exe", "" },
        { "Uninstall.exe", "" },
        { "", "" },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.szFolder, Zarn::FolderOfUninstallCommand(c.szCommand)) << c.szCommand;
}

TEST(UninstallDlgTest, OnlyTheClientsOwnNamesCountAsItsFiles)
{
    const std::vector<std::string> vecPatterns = { "Tavon.exe", "TavonApp.cfg", "Account_*.blob", "icons" };
    const struct
    {
        const char* szName;
        bool bClients;
    } aCases[] = {
        { "Tavon.exe", true },
        { "TAVON.EXE", true },
        { "TavonApp.cfg", true },
        { "Account_0123456789ABCDEF0123456789ABCDEF.blob", true },
        { "icons", true },
        { "Tavon.exe.bak", false },
        { "TavonNotes.txt", false },
        { "Account_.blob", false },
        { "Account_notes.blob", false },
        { "saved.blob", false },
        { "Uninstall.exe", false },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.bClients, Zarn::IsClientFileName(c.szName, vecPatterns)) << c.szName;
}

} // namespace
