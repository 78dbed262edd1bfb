// The uninstaller's dialog run for real on the test's thread while a driver thread clicks as
// the user would, over an installation fixture in a place of the test's own (CSetupPlace):
// the client (a stand-in that writes down its "/uninstall"), the files the client makes
// beside itself, and files of the user's that must survive.
#include "../Installer/SetupTestSupport.h"

#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallReportFields.h"
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallDlg.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace setuptest;
using testsupport::ClickButton;
using testsupport::WaitUntil;
using Zarn::CUninstallDlg;

namespace {

const int cnInfo = 1000;

const char* const cszReady = "Click Uninstall to proceed with the uninstallation of Tavon";
const char* const cszDone = "Tavon has been uninstalled successfully.\n\nClick Finish to complete uninstall.";
const char* const cszWithErrors = "Uninstall complete with errors.";
const char* const cszNotRemoved = "Tavon has not been removed.";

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

// An installation in <place>\<name>: the uninstall entry names it (unless bRegistered is
// false: then the entry names another one or none), the run value is set, and the
// uninstaller runs from it.
struct SInstallation
{
    SInstallation(CSetupPlace& place, const std::string& sName, bool bUserFiles = true, bool bRegistered = true)
        : sFolder(place / sName)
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
        if (bRegistered)
        {
            WriteRegString(HKEY_CURRENT_USER, place.EntryKey(), "DisplayName", "Tavon");
            WriteRegString(HKEY_CURRENT_USER, place.EntryKey(), "UninstallString",
                           "\"" + sFolder + "\\Uninstall.exe\"");
            WriteRegString(HKEY_CURRENT_USER, place.Env().sRunKey, "Tavon",
                           "\"" + sFolder + "\\Tavon.exe\" /background");
        }
        place.Env().sOwnProgramPath = sFolder + "\\Uninstall.exe";
    }

    // What updates leave in the folder, as the updater leaves it: its list of the programs it
    // placed (one of them a DLL that the installer never copied), the new and the old copy
    // beside programs, its journal and the hand-off's "temp.exe".
    void AddUpdateLeftovers() const
    {
        EXPECT_TRUE(testsupport::WriteFileBytes(sFolder + "\\TavonUpdate.lst",
                                                "Tavon.exe\r\nUninstall.exe\r\nTavonMedia.dll\r\n"));
        EXPECT_TRUE(::CopyFileA((sFolder + "\\Tavon.exe").c_str(), (sFolder + "\\Tavon.exe.new").c_str(), FALSE));
        for (const char* szFile : { "Tavon.exe.old", "Uninstall.exe.old", "Uninstall.exe.new", "TavonMedia.dll",
                                    "TavonMedia.dll.new", "TavonMedia.dll.old", "TavonUpdate.jnl", "temp.exe" })
            EXPECT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + szFile, "update's"));
    }

    std::string sFolder;
};

// Every file below a folder with its bytes, by path relative to it.
std::map<std::string, std::string> FilesBelow(const std::string& sFolder, const std::string& sPrefix = "")
{
    std::map<std::string, std::string> mapFiles;
    WIN32_FIND_DATAA data;
    HANDLE hFind = ::FindFirstFileA((sFolder + "\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return mapFiles;
    do
    {
        const std::string sName = data.cFileName;
        if (sName == "." || sName == "..")
            continue;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        {
            const std::map<std::string, std::string> mapSub = FilesBelow(sFolder + "\\" + sName, sPrefix + sName + "\\");
            mapFiles.insert(mapSub.begin(), mapSub.end());
        }
        else
        {
            mapFiles[sPrefix + sName] = testsupport::ReadFileBytes(sFolder + "\\" + sName);
        }
    } while (::FindNextFileA(hFind, &data));
    ::FindClose(hFind);
    return mapFiles;
}

std::string NamesOf(const std::map<std::string, std::string>& mapFiles)
{
    std::string sNames;
    for (const auto& file : mapFiles)
        sNames += (sNames.empty() ? "" : ", ") + file.first;
    return sNames;
}

std::vector<std::string> UninstallLines(const CSetupPlace& place)
{
    std::vector<std::string> vecLines;
    for (const std::string& sLine : place.Record())
        if (sLine.compare(0, 10, "uninstall|") == 0)
            vecLines.push_back(sLine.substr(10));
    return vecLines;
}

void ExpectClientFilesGone(const std::string& sFolder)
{
    for (const char* szFile : aszClientFiles)
        EXPECT_FALSE(FileExists(sFolder + "\\" + szFile)) << szFile;
}

// The report the stand-in client leaves as the client's part, from the lines given (each
// ended by CR LF here); none at all for "none".
void SetClientReport(CSetupPlace& place, const std::vector<std::string>& vecLines)
{
    std::string sBytes;
    for (const std::string& sLine : vecLines)
        sBytes += sLine + "\r\n";
    const std::string sPath = place / "client-report.lst";
    EXPECT_TRUE(testsupport::WriteFileBytes(sPath, sBytes));
    ::SetEnvironmentVariableA("TAVON_STANDIN_REPORT", sPath.c_str());
}

// A stand-in for a shell link: the uninstaller deletes links by the report's paths and reads
// none of them.
std::string MakeLink(const std::string& sPath)
{
    for (size_t u = sPath.find('\\', 3); u != std::string::npos; u = sPath.find('\\', u + 1))
        ::CreateDirectoryA(sPath.substr(0, u).c_str(), nullptr);
    EXPECT_TRUE(testsupport::WriteFileBytes(sPath, "a link"));
    return sPath;
}

// The system's own boxes, so that they can be pictured and read: every box of the dialog's
// thread is read, pictured under the name given in turn, and answered OK.
class CRealBoxes
{
public:
    explicit CRealBoxes(CSetupPlace& place)
    {
        place.Env().fnMessageBox = [](HWND hOwner, const std::string& sText, const std::string& sCaption, UINT uType) {
            return ::MessageBoxA(hOwner, sText.c_str(), sCaption.c_str(), uType);
        };
    }
    // Waits for the next box of the dialog's thread, pictures it and answers it.
    void Answer(HWND hDlg, const char* szShot)
    {
        const HWND hBox = testsupport::WaitForMessageBox(
            testsupport::CWindowQuery().Thread(::GetWindowThreadProcessId(hDlg, nullptr)).Except(hDlg), 30000);
        ASSERT_NE(nullptr, hBox) << "no box for " << szShot;
        testsupport::SaveWindowShot(hBox, szShot);
        m_vecBoxes.push_back(testsupport::ReadMessageBox(hBox));
        EXPECT_TRUE(testsupport::AnswerMessageBox(hBox, IDOK));
    }
    const std::vector<testsupport::SMessageBox>& Boxes() const { return m_vecBoxes; }

private:
    std::vector<testsupport::SMessageBox> m_vecBoxes;
};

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
// new file of its own in the temporary folder; the batch deletes the uninstaller (also a
// read-only one), the then empty installation folder (whose name holds a "%") and itself.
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
        EXPECT_EQ(".bat", sBatch.substr(sBatch.size() - 4));
        EXPECT_TRUE(WaitUntil([&] { return !FolderExists(installation.sFolder); }, 30000))
            << "the installation folder stays";
        // Nothing of its own is left in the temporary folder: the batch lies right in it.
        EXPECT_EQ(place.Env().sTempFolder, Zarn::FolderOfPath(sBatch));
        EXPECT_TRUE(WaitUntil([&] { return !FileExists(sBatch); }, 30000)) << "the batch stays";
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

// An event that lets the stand-in's "/uninstall" end: until it is set, the client's part runs
// on (for a minute at most).
class CClientPartRelease
{
public:
    CClientPartRelease()
    {
        const std::string sName = "TavonStandInRelease." + std::to_string(::GetCurrentProcessId()) + "." +
                                  std::to_string(::GetTickCount());
        m_hEvent = ::CreateEventA(nullptr, TRUE, FALSE, sName.c_str());
        EXPECT_NE(nullptr, m_hEvent);
        ::SetEnvironmentVariableA("TAVON_STANDIN_RELEASE", sName.c_str());
    }
    ~CClientPartRelease()
    {
        Release();
        ::SetEnvironmentVariableA("TAVON_STANDIN_RELEASE", nullptr);
        if (m_hEvent)
            ::CloseHandle(m_hEvent);
    }
    void Release() const
    {
        if (m_hEvent)
            ::SetEvent(m_hEvent);
    }

private:
    CClientPartRelease(const CClientPartRelease&) = delete;
    CClientPartRelease& operator=(const CClientPartRelease&) = delete;
    HANDLE m_hEvent;
};

size_t LinesStartingWith(const CSetupPlace& place, const std::string& sStart)
{
    const std::vector<std::string> vecLines = place.Record();
    return static_cast<size_t>(std::count_if(vecLines.begin(), vecLines.end(), [&](const std::string& sLine) {
        return sLine.compare(0, sStart.size(), sStart) == 0;
    }));
}

// The stand-in's process that runs the client's part, as its record names it; null when none.
HANDLE OpenClientPart(const CSetupPlace& place)
{
    for (const std::string& sLine : place.Record())
        if (sLine.compare(0, 13, "uninstalling|") == 0)
            return ::OpenProcess(SYNCHRONIZE, FALSE, std::strtoul(sLine.c_str() + 13, nullptr, 10));
    return nullptr;
}

bool IsCloseGreyed(HWND hDlg)
{
    HMENU hSystemMenu = ::GetSystemMenu(hDlg, FALSE);
    return hSystemMenu && (::GetMenuState(hSystemMenu, SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) != 0;
}

// While the client's part runs, the dialog answers at once and shows what it waits for; what
// would leave it or start a second run (the close box, Alt+F4, Escape, Exit, Enter) is not
// taken, and the client's part runs on to its end, after which the uninstallation goes on.
TEST(UninstallDlgTest, WhileTheClientsPartRunsTheDialogAnswersAndShowsItsWait)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    CClientPartRelease release;
    // Long enough for the checks on a loaded machine; the part ends when released.
    place.Env().dwClientUninstallWaitMs = 50000;
    CUninstallDlg dlg(place.Env());
    RunDriven(
        dlg,
        [&](HWND hDlg) {
            ClickButton(hDlg, IDOK);
            EXPECT_TRUE(WaitUntil([&] { return !IsEnabled(hDlg, IDCANCEL); }, 30000)) << "no wait began";
            EXPECT_TRUE(WaitUntil([&] { return LinesStartingWith(place, "uninstalling|") == 1; }, 30000));
            HANDLE hPart = OpenClientPart(place);
            EXPECT_NE(nullptr, hPart);
            DWORD dwLongest = 0;
            for (int n = 0; n < 5; ++n)
            {
                const DWORD dwStart = ::GetTickCount();
                DWORD_PTR uResult = 0;
                const bool bAnswered = ::SendMessageTimeoutA(hDlg, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &uResult) != 0;
                dwLongest = std::max(dwLongest, ::GetTickCount() - dwStart);
                if (!bAnswered)
                {
                    ADD_FAILURE() << "WM_NULL unanswered";
                    break;
                }
            }
            std::printf("WM_NULL during the client's part: answered within %lu ms\n",
                        static_cast<unsigned long>(dwLongest));
            EXPECT_EQ("Tavon.exe is removing the caches and shortcuts of Tavon...", TextOf(hDlg, cnInfo));
            EXPECT_FALSE(IsEnabled(hDlg, IDOK));
            EXPECT_FALSE(IsEnabled(hDlg, IDCANCEL));
            EXPECT_TRUE(IsCloseGreyed(hDlg));
            testsupport::SaveWindowShot(hDlg, "uninstall-waiting");
            // Sent as the close box, Alt+F4, Escape and Enter send them: each has been handled
            // when the call returns.
            const struct
            {
                UINT uMsg;
                WPARAM wParam;
            } aLeaving[] = {
                { WM_SYSCOMMAND, SC_CLOSE },
                { WM_CLOSE, 0 },
                { WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED) },
                { WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED) },
            };
            for (const auto& leaving : aLeaving)
            {
                DWORD_PTR uResult = 0;
                EXPECT_TRUE(::SendMessageTimeoutA(hDlg, leaving.uMsg, leaving.wParam, 0, SMTO_NORMAL, 10000, &uResult))
                    << leaving.uMsg;
            }
            EXPECT_TRUE(::IsWindow(hDlg));
            EXPECT_EQ("Tavon.exe is removing the caches and shortcuts of Tavon...", TextOf(hDlg, cnInfo));
            EXPECT_TRUE(hPart && ::WaitForSingleObject(hPart, 0) == WAIT_TIMEOUT) << "the client's part was cut short";
            if (hPart)
                ::CloseHandle(hPart);
            release.Release();
            EXPECT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
            EXPECT_TRUE(IsEnabled(hDlg, IDCANCEL));
            EXPECT_FALSE(IsCloseGreyed(hDlg));
            testsupport::SaveWindowShot(hDlg, "uninstall-after-wait");
            ClickButton(hDlg, IDCANCEL);
        },
        120000);
    EXPECT_TRUE(dlg.IsUninstalled());
    EXPECT_TRUE(place.Boxes().Shown().empty());
    EXPECT_EQ(1u, LinesStartingWith(place, "uninstalling|")) << "a second run";
    EXPECT_EQ(1u, UninstallLines(place).size());
    ExpectClientFilesGone(installation.sFolder);
}

// A client's part that outlasts its time is asked to stop; one that does stops, reports and is
// not ended by force, and the uninstallation goes on with its report. One that does not is
// ended before the user is told that nothing else was removed, and removes nothing afterwards
// (the file it would delete stays); one that cannot be ended is said to run on; one that ended
// by itself just as its time was up has reported, and the uninstallation goes on. The program
// being ended during the wait (WM_QUIT) ends the client's part too.
TEST(UninstallDlgTest, AClientsPartThatOutlastsItsTimeIsEndedBeforeTheUserIsTold)
{
    enum EStop
    {
        eStops,     // the system ends it
        eRefused,   // the system cannot end it
        eEndsFirst, // it ends by itself before it would be ended
        eAnswers,   // asked to stop, it stops
    };
    const std::string sStopped =
        "Tavon could not be removed: Tavon.exe, started to remove its caches and shortcuts, did not end within 1 s "
        "and was stopped. It may have removed some of them before it was stopped.\n\nNothing else has been removed. "
        "Click Uninstall to try again.";
    const std::string sRunsOn =
        "Tavon could not be removed: Tavon.exe, started to remove its caches and shortcuts, did not end within 1 s "
        "and could not be stopped; it may still remove caches and shortcuts.\n\nNothing else has been removed. Once "
        "Tavon.exe has ended (the Task Manager can end it), click Uninstall again.";
    const struct
    {
        const char* szName;
        EStop eStop;
        bool bQuit;
        const std::string* pBox; // none: the uninstallation goes on
        bool bRunsWhenTold;
    } aCases[] = {
        { "stopped", eStops, false, &sStopped, false },
        { "cannot be stopped", eRefused, false, &sRunsOn, true },
        { "ended by itself as its time was up", eEndsFirst, false, nullptr, false },
        { "the program is ended meanwhile", eStops, true, nullptr, false },
        { "asked to stop, it stops", eAnswers, false, nullptr, false },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        CSetupPlace place;
        SInstallation installation(place, "Tavon");
        CClientPartRelease release;
        // Stands for a cache file that the client's part would delete at its end.
        const std::string sCacheFile = place / "Cache\\zcache.zcf";
        ::CreateDirectoryA((place / "Cache").c_str(), nullptr);
        ASSERT_TRUE(testsupport::WriteFileBytes(sCacheFile, "cache"));
        ::SetEnvironmentVariableA("TAVON_STANDIN_DELETE", sCacheFile.c_str());
        ::SetEnvironmentVariableA("TAVON_STANDIN_STOPS", c.eStop == eAnswers ? "1" : nullptr);
        place.Env().dwClientUninstallWaitMs = c.bQuit ? 50000 : 1000;
        // A stand-in that does not answer the ask is ended by force after this.
        place.Env().dwClientStopWaitMs = c.eStop == eAnswers ? 60000 : 500;
        HANDLE hPart = nullptr;
        place.Env().fnTerminateProcess = [&](HANDLE hProcess, UINT uExitCode) -> BOOL {
            ::DuplicateHandle(::GetCurrentProcess(), hProcess, ::GetCurrentProcess(), &hPart, 0, FALSE,
                              DUPLICATE_SAME_ACCESS);
            if (c.eStop == eRefused)
            {
                ::SetLastError(ERROR_ACCESS_DENIED);
                return FALSE;
            }
            if (c.eStop == eEndsFirst)
            {
                release.Release();
                EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hProcess, 30000));
            }
            return ::TerminateProcess(hProcess, uExitCode);
        };
        bool bRunningWhenTold = false;
        bool bCacheFileWhenTold = false;
        if (c.pBox)
            place.Boxes().AnswerWith([&] {
                bRunningWhenTold = hPart && ::WaitForSingleObject(hPart, 0) == WAIT_TIMEOUT;
                bCacheFileWhenTold = FileExists(sCacheFile);
                return IDOK;
            });
        CUninstallDlg dlg(place.Env());
        const INT_PTR nResult = RunDriven(
            dlg,
            [&](HWND hDlg) {
                ClickButton(hDlg, IDOK);
                if (c.bQuit)
                {
                    EXPECT_TRUE(WaitUntil([&] { return LinesStartingWith(place, "uninstalling|") == 1; }, 30000));
                    EXPECT_TRUE(WaitUntil([&] { return !IsEnabled(hDlg, IDCANCEL); }, 30000)) << "no wait began";
                    ::PostThreadMessageA(::GetWindowThreadProcessId(hDlg, nullptr), WM_QUIT, 0, 0);
                    return;
                }
                if (c.pBox)
                {
                    EXPECT_TRUE(InfoBecomes(hDlg, cszNotRemoved)) << TextOf(hDlg, cnInfo);
                    EXPECT_TRUE(IsEnabled(hDlg, IDOK));
                    if (c.eStop == eStops)
                        testsupport::SaveWindowShot(hDlg, "uninstall-client-part-stopped");
                }
                else
                {
                    EXPECT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
                }
                ClickButton(hDlg, IDCANCEL);
            },
            120000);
        if (c.bQuit)
        {
            // The quit that ended the dialog is this thread's own to take away.
            MSG msg;
            EXPECT_TRUE(::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit was swallowed";
            EXPECT_EQ(IDCANCEL, nResult);
        }
        if (c.eStop == eAnswers)
        {
            EXPECT_EQ(nullptr, hPart) << "ended by force";
            EXPECT_EQ(1u, LinesStartingWith(place, "stopped"));
        }
        else
            EXPECT_NE(nullptr, hPart) << "the client's part was not ended";
        const std::vector<SBox> vecBoxes = place.Boxes().Shown();
        if (c.pBox)
        {
            ASSERT_EQ(1u, vecBoxes.size());
            EXPECT_EQ("Uninstall Error", vecBoxes[0].sCaption);
            EXPECT_EQ(*c.pBox, vecBoxes[0].sText);
            EXPECT_EQ(c.bRunsWhenTold, bRunningWhenTold);
            EXPECT_TRUE(bCacheFileWhenTold);
        }
        else
        {
            EXPECT_TRUE(vecBoxes.empty());
        }
        if (c.eStop == eEndsFirst || c.eStop == eAnswers)
        {
            // It reported: it went on as usual, with what the part did not reach left as it was.
            EXPECT_TRUE(dlg.IsUninstalled());
            EXPECT_EQ(c.eStop == eAnswers, FileExists(sCacheFile));
            ExpectClientFilesGone(installation.sFolder);
        }
        else
        {
            EXPECT_FALSE(dlg.IsUninstalled());
            for (const char* szFile : aszClientFiles)
                EXPECT_TRUE(FileExists(installation.sFolder + "\\" + szFile)) << szFile;
            EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
            // Let go, a part still running does its deletion now: only the one that could not
            // be stopped may, as the user was told.
            HANDLE hRunning = OpenClientPart(place);
            const bool bRunning = hRunning && ::WaitForSingleObject(hRunning, 0) == WAIT_TIMEOUT;
            EXPECT_EQ(c.bRunsWhenTold, bRunning);
            release.Release();
            if (hRunning)
            {
                EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hRunning, 30000));
                ::CloseHandle(hRunning);
            }
            if (!c.bRunsWhenTold)
            {
                EXPECT_TRUE(FileExists(sCacheFile)) << "deleted after the user was told";
                EXPECT_TRUE(UninstallLines(place).empty());
            }
        }
        if (hPart)
            ::CloseHandle(hPart);
        ::SetEnvironmentVariableA("TAVON_STANDIN_DELETE", nullptr);
        ::SetEnvironmentVariableA("TAVON_STANDIN_STOPS", nullptr);
    }
}

namespace {

const char* const cszEndedUninstallerRecord = "TAVON_TEST_ENDED_UNINSTALLER";

std::vector<std::string> RecordLines(const std::string& sPath)
{
    std::vector<std::string> vecLines;
    const std::string sText = testsupport::ReadFileBytes(sPath);
    for (size_t uStart = 0; uStart < sText.size();)
    {
        size_t uEnd = sText.find('\n', uStart);
        if (uEnd == std::string::npos)
            uEnd = sText.size();
        vecLines.push_back(sText.substr(uStart, uEnd - uStart));
        uStart = uEnd + 1;
    }
    return vecLines;
}

} // namespace

// The uninstaller of AnUninstallerEndedDuringItsWaitEndsTheClientsPart, in a process of its own
// (started by that test, never by a run of the suite): it starts the client's part and waits
// for it until it is ended.
TEST(UninstallDlgTest, DISABLED_UninstallerToBeEnded)
{
    char szRecord[MAX_PATH] = "";
    const DWORD dwLength = ::GetEnvironmentVariableA(cszEndedUninstallerRecord, szRecord, MAX_PATH);
    if (dwLength == 0 || dwLength >= MAX_PATH)
        GTEST_SKIP() << "started only by AnUninstallerEndedDuringItsWaitEndsTheClientsPart";
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    ::SetEnvironmentVariableA("TAVON_STANDIN_RECORD", szRecord);
    // Its keys and its place are left to the test that ends it: this process never reaches
    // its own clean-up.
    {
        HANDLE hFile = ::CreateFileA(szRecord, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
        const std::string sKey = place.Env().sUninstallKey.substr(0, place.Env().sUninstallKey.rfind('\\'));
        const std::string sLine = "keys|" + sKey + "\nplace|" + place.Temp().Path() + "\n";
        DWORD dwWritten = 0;
        ::WriteFile(hFile, sLine.data(), static_cast<DWORD>(sLine.size()), &dwWritten, nullptr);
        ::CloseHandle(hFile);
    }
    place.Env().dwClientUninstallWaitMs = 60000;
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) { ClickButton(hDlg, IDOK); }, 90000);
}

// The uninstaller ended by force while it waits for the client's part (the Task Manager, a
// log-off) ends that part with it: nothing of the part runs on unbeknown, and the file it would
// have deleted stays.
TEST(UninstallDlgTest, AnUninstallerEndedDuringItsWaitEndsTheClientsPart)
{
    CSetupPlace place;
    CClientPartRelease release;
    const std::string sCacheFile = place / "Cache\\zcache.zcf";
    ::CreateDirectoryA((place / "Cache").c_str(), nullptr);
    ASSERT_TRUE(testsupport::WriteFileBytes(sCacheFile, "cache"));
    ::SetEnvironmentVariableA("TAVON_STANDIN_DELETE", sCacheFile.c_str());
    const std::string sRecord = place / "ended-uninstaller.txt";
    ::SetEnvironmentVariableA(cszEndedUninstallerRecord, sRecord.c_str());
    char szSelf[MAX_PATH] = "";
    ASSERT_NE(0u, ::GetModuleFileNameA(nullptr, szSelf, MAX_PATH));
    std::string sCommandLine = std::string("\"") + szSelf + "\" --gtest_also_run_disabled_tests" +
                               " --gtest_filter=UninstallDlgTest.DISABLED_UninstallerToBeEnded";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    const BOOL bStarted =
        ::CreateProcessA(szSelf, &sCommandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableA(cszEndedUninstallerRecord, nullptr);
    ::SetEnvironmentVariableA("TAVON_STANDIN_DELETE", nullptr);
    ASSERT_TRUE(bStarted);
    ::CloseHandle(pi.hThread);

    DWORD dwPart = 0;
    EXPECT_TRUE(WaitUntil(
        [&] {
            for (const std::string& sLine : RecordLines(sRecord))
                if (sLine.compare(0, 13, "uninstalling|") == 0)
                    dwPart = std::strtoul(sLine.c_str() + 13, nullptr, 10);
            return dwPart != 0;
        },
        60000))
        << "the client's part did not start";
    HANDLE hPart = dwPart ? ::OpenProcess(SYNCHRONIZE, FALSE, dwPart) : nullptr;
    EXPECT_NE(nullptr, hPart);
    ::TerminateProcess(pi.hProcess, 3);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, 30000));
    ::CloseHandle(pi.hProcess);
    if (hPart)
    {
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hPart, 30000)) << "the client's part outlived the uninstaller";
        // Let go, a part still running would do its deletion now.
        release.Release();
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hPart, 30000));
        ::CloseHandle(hPart);
    }
    EXPECT_TRUE(FileExists(sCacheFile)) << "deleted after the uninstaller had ended";
    for (const std::string& sLine : RecordLines(sRecord))
    {
        EXPECT_NE(0, sLine.compare(0, 10, "uninstall|")) << sLine;
        if (sLine.compare(0, 5, "keys|") == 0)
            ::RegDeleteTreeA(HKEY_CURRENT_USER, sLine.substr(5).c_str());
        if (sLine.compare(0, 6, "place|") == 0)
        {
            EXPECT_TRUE(common::CFileUtil::DeleteRecursive(sLine.substr(6))) << "the ended uninstaller's place stays";
        }
    }
}

// A client file that stays is reported, the dialog does not announce success, the entry
// stays (so that the installation can still be removed), the batch is not offered, and a
// second attempt, once the file can go, finishes the work. A file stays when it cannot be
// deleted, and also when its deletion was taken but another program still holds it open
// (deletion pending): the folder is looked at after the deletions. A program that stays keeps
// the rest with it (nothing else is tried, so only the program is named); a setting that stays
// is named with the update list kept for the second attempt.
TEST(UninstallDlgTest, AStepThatFailsIsReportedAndTheUninstallCanBeRepeated)
{
    const struct
    {
        const char* szName;
        const char* szHeld;
        DWORD dwShare;
        const char* szShot;
        bool bUpdateListNamed;
    } aCases[] = {
        { "cannot be deleted", "ClientRegistry.blob", 0, "uninstall-failed", true },
        { "deletion pending", "Tavon.exe.new", FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, false },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        CSetupPlace place;
        SInstallation installation(place, "Tavon", false);
        installation.AddUpdateLeftovers();
        const std::string sHeld = installation.sFolder + "\\" + c.szHeld;
        HANDLE hHeld = ::CreateFileA(sHeld.c_str(), GENERIC_READ, c.dwShare, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
        place.Boxes().Answer(IDOK);
        place.Boxes().Answer(IDOK);
        CUninstallDlg dlg(place.Env());
        RunDriven(dlg, [&](HWND hDlg) {
            ClickButton(hDlg, IDOK);
            EXPECT_TRUE(InfoBecomes(hDlg, cszWithErrors)) << TextOf(hDlg, cnInfo);
            EXPECT_EQ("&Exit", TextOf(hDlg, IDCANCEL));
            EXPECT_TRUE(IsEnabled(hDlg, IDOK));
            EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
            if (c.szShot)
                testsupport::SaveWindowShot(hDlg, c.szShot);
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
        // The update list stays while a file does, so that a second attempt still knows
        // what the updates added.
        EXPECT_EQ("Tavon could not be removed completely. These remain:\n\n" + sHeld +
                      (c.bUpdateListNamed ? "\n" + installation.sFolder + "\\TavonUpdate.lst" : ""),
                  vecBoxes[0].sText);
        // The client went with the first attempt, so the second cannot start it.
        EXPECT_EQ("Fail to spawn Tavon", vecBoxes[1].sText);
        EXPECT_TRUE(WaitUntil([&] { return !FolderExists(installation.sFolder); }, 30000))
            << "left: " << NamesOf(FilesBelow(installation.sFolder));
        EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
    }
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

// Two installations, A named by the uninstall entry and the run value, and B, both updated
// (leftovers of updates beside their programs) and the other's client running: either
// uninstaller removes its own folder whole, leftovers and all, and leaves the other
// installation's files, entries and running client as they were. B's uninstaller says why it
// left the entry; its box is the real one, pictured.
TEST(UninstallDlgTest, TwoInstallsUninstallingEitherLeavesTheOtherWholeAndItsEntryIntact)
{
    for (bool bUninstallA : { true, false })
    {
        SCOPED_TRACE(bUninstallA ? "A, named by the entry" : "B, not named by the entry");
        CSetupPlace place;
        SInstallation a(place, "Installs\\A", false, true);
        SInstallation b(place, "Installs\\B", false, false);
        a.AddUpdateLeftovers();
        b.AddUpdateLeftovers();
        const SInstallation& uninstalled = bUninstallA ? a : b;
        const SInstallation& other = bUninstallA ? b : a;
        place.Env().sOwnProgramPath = uninstalled.sFolder + "\\Uninstall.exe";
        CStandIn otherClient(other.sFolder + "\\Tavon.exe");
        ASSERT_TRUE(otherClient.Started());
        ASSERT_TRUE(WaitUntil([&] { return WindowTitled(place.Env().sClientWindowTitle); }, 30000));
        const std::map<std::string, std::string> mapOther = FilesBelow(other.sFolder);
        const SRegValue entryBefore = ReadRegValue(HKEY_CURRENT_USER, place.EntryKey(), "UninstallString");
        const SRegValue runBefore = ReadRegValue(HKEY_CURRENT_USER, place.Env().sRunKey, "Tavon");

        // The notice comes as the system's own box, so that it can be pictured and read; any
        // other box fails the test.
        std::vector<testsupport::SMessageBox> vecNotices;
        if (!bUninstallA)
        {
            place.Env().fnMessageBox = [](HWND hOwner, const std::string& sText, const std::string& sCaption,
                                          UINT uType) {
                return ::MessageBoxA(hOwner, sText.c_str(), sCaption.c_str(), uType);
            };
        }
        CUninstallDlg dlg(place.Env());
        RunDriven(dlg, [&](HWND hDlg) {
            ClickButton(hDlg, IDOK);
            if (!bUninstallA)
            {
                const HWND hBox = testsupport::WaitForMessageBox(
                    testsupport::CWindowQuery().Thread(::GetWindowThreadProcessId(hDlg, nullptr)).Except(hDlg), 30000);
                ASSERT_NE(nullptr, hBox);
                testsupport::SaveWindowShot(hBox, "uninstall-other-entry-notice");
                testsupport::SaveWindowShot(hDlg, "uninstall-other-entry-dialog");
                vecNotices.push_back(testsupport::ReadMessageBox(hBox));
                EXPECT_TRUE(testsupport::AnswerMessageBox(hBox, IDOK));
            }
            ASSERT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
            ClickButton(hDlg, IDCANCEL);
        });
        EXPECT_TRUE(dlg.IsUninstalled());
        if (!bUninstallA)
        {
            ASSERT_EQ(1u, vecNotices.size());
            EXPECT_EQ("Uninstall", vecNotices[0].sTitle);
            EXPECT_EQ("The uninstall entry of Tavon names another installation:\n\n" + a.sFolder +
                          "\n\nThis uninstaller removes only its own installation, in\n\n" + b.sFolder +
                          "\n\nso it has left that entry and that installation as they are.",
                      vecNotices[0].sText);
            EXPECT_EQ(std::vector<std::string>{ "OK" }, vecNotices[0].vecButtons);
        }

        // Its own folder goes whole: the client, what the updates left and added, and, by the
        // batch, the uninstaller and the folder itself.
        EXPECT_TRUE(WaitUntil([&] { return !FolderExists(uninstalled.sFolder); }, 30000))
            << "left: " << NamesOf(FilesBelow(uninstalled.sFolder));
        const std::vector<std::string> vecLines = UninstallLines(place);
        ASSERT_EQ(1u, vecLines.size());
        EXPECT_EQ(uninstalled.sFolder + "\\Tavon.exe|", vecLines[0].substr(0, uninstalled.sFolder.size() + 11));

        // The other stays as it was, its client running and never asked to end.
        EXPECT_EQ(mapOther, FilesBelow(other.sFolder));
        EXPECT_EQ(-1, otherClient.WaitExit(0));
        const std::vector<std::string> vecRecord = place.Record();
        EXPECT_EQ(vecRecord.end(), std::find(vecRecord.begin(), vecRecord.end(), "exit"));
        const SRegValue entryAfter = ReadRegValue(HKEY_CURRENT_USER, place.EntryKey(), "UninstallString");
        const SRegValue runAfter = ReadRegValue(HKEY_CURRENT_USER, place.Env().sRunKey, "Tavon");
        EXPECT_EQ(!bUninstallA, entryAfter.bFound);
        EXPECT_EQ(!bUninstallA, runAfter.bFound);
        if (!bUninstallA)
        {
            EXPECT_EQ(entryBefore.sBytes, entryAfter.sBytes);
            EXPECT_EQ(runBefore.sBytes, runAfter.sBytes);
            EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
        }
    }
}

// A program of the client that cannot be deleted (held open by another program) keeps what
// depends on it: the settings, the icons, the links to the client and the entries stay, so
// that the client still runs as it did and a second attempt, once the program can go, runs
// the client's part again and removes everything. A link goes once what it led to has gone;
// one to the folder itself goes with the folder, by the batch.
TEST(UninstallDlgTest, WhileAProgramStaysItsSettingsLinksAndEntriesStay)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon", false);
    const std::string& sFolder = installation.sFolder;
    const std::string sStart = place.Env().sProgramsFolder + "\\Tavon";
    const std::string sTavonLink = MakeLink(sStart + "\\Tavon.lnk");
    const std::string sPlayLink = MakeLink(sStart + "\\Farlands\\Play Farlands.lnk");
    const std::string sDesktopLink = MakeLink(place.Env().sDesktopFolder + "\\Tavon.lnk");
    const std::string sFolderLink = MakeLink(place.Env().sDesktopFolder + "\\Tavon folder.lnk");
    const std::string sUninstallLink = MakeLink(sStart + "\\Uninstall Tavon.lnk");
    SetClientReport(place, { "link|" + sTavonLink + "|" + sFolder + "\\Tavon.exe",
                             "link|" + sPlayLink + "|" + sFolder + "\\Tavon.exe",
                             "link|" + sUninstallLink + "|" + sFolder + "\\Uninstall.exe",
                             "folder|" + sStart + "\\Farlands",
                             "folder|" + sStart,
                             "link|" + sDesktopLink + "|" + sFolder + "\\Tavon.exe",
                             "link|" + sFolderLink + "|" + sFolder });
    const std::map<std::string, std::string> mapBefore = FilesBelow(sFolder);

    // Held as a program that reads it holds it: the client still starts.
    HANDLE hHeld = ::CreateFileA((sFolder + "\\Tavon.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    place.Boxes().Answer(IDOK);
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszWithErrors)) << TextOf(hDlg, cnInfo);
        EXPECT_EQ(1u, UninstallLines(place).size());
        // Only the programs went, and the held one stays.
        std::map<std::string, std::string> mapExpected = mapBefore;
        mapExpected.erase("TavonNew.exe");
        EXPECT_EQ(NamesOf(mapExpected), NamesOf(FilesBelow(sFolder)));
        for (const std::string& sLink : { sTavonLink, sPlayLink, sDesktopLink, sFolderLink, sUninstallLink })
            EXPECT_TRUE(FileExists(sLink)) << sLink;
        EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
        EXPECT_TRUE(ReadRegValue(HKEY_CURRENT_USER, place.Env().sRunKey, "Tavon").bFound);

        ::CloseHandle(hHeld);
        hHeld = INVALID_HANDLE_VALUE;
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszDone)) << TextOf(hDlg, cnInfo);
        EXPECT_EQ(2u, UninstallLines(place).size());
        for (const std::string& sLink : { sTavonLink, sPlayLink, sDesktopLink })
            EXPECT_FALSE(FileExists(sLink)) << sLink;
        EXPECT_FALSE(FolderExists(sStart + "\\Farlands"));
        // Their targets are still there until the batch has run.
        EXPECT_TRUE(FileExists(sFolderLink));
        EXPECT_TRUE(FileExists(sUninstallLink));
        ClickButton(hDlg, IDCANCEL);
    });
    if (hHeld != INVALID_HANDLE_VALUE)
        ::CloseHandle(hHeld);
    const std::vector<SBox> vecBoxes = place.Boxes().Shown();
    ASSERT_EQ(1u, vecBoxes.size());
    EXPECT_EQ("Tavon could not be removed completely. These remain:\n\n" + sFolder + "\\Tavon.exe", vecBoxes[0].sText);
    ExpectClientFilesGone(sFolder);
    EXPECT_FALSE(FileExists(sFolder + "\\" + Zarn::SetupConstants::cszUninstallReportName));
    EXPECT_TRUE(WaitUntil([&] { return !FolderExists(sFolder); }, 30000)) << "left: " << NamesOf(FilesBelow(sFolder));
    EXPECT_TRUE(WaitUntil([&] { return !FileExists(sFolderLink) && !FolderExists(sStart); }, 30000));
    EXPECT_FALSE(FileExists(sUninstallLink));
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
}

// What the client's part could not remove (a link read-only or held open, a client's file in
// a cache folder that a running application holds) is named; the rest goes on, and the
// installation is removed, since nothing would know those afterwards.
TEST(UninstallDlgTest, WhatCannotBeRemovedOutsideTheFolderIsNamedAndTheRestGoes)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon", false);
    const std::string& sFolder = installation.sFolder;
    const std::string sReadOnlyLink = MakeLink(place.Env().sDesktopFolder + "\\Tavon.lnk");
    const std::string sHeldLink = MakeLink(place.Env().sDesktopFolder + "\\Tavon held.lnk");
    const std::string sLink = MakeLink(place.Env().sDesktopFolder + "\\Tavon again.lnk");
    const std::string sCacheFile = place / "Cache\\Farlands\\farlands.exe";
    const std::string sCacheLink = place.Env().sDesktopFolder + "\\Farlands.lnk";
    SetClientReport(place, { "remains|" + sCacheFile, "link|" + sReadOnlyLink + "|" + sFolder + "\\Tavon.exe",
                             "link|" + sHeldLink + "|" + sFolder + "\\Tavon.exe",
                             "link|" + sLink + "|" + sFolder + "\\Tavon.exe", "remains|" + sCacheLink });
    ASSERT_TRUE(::SetFileAttributesA(sReadOnlyLink.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE hHeld = ::CreateFileA(sHeldLink.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);

    CRealBoxes boxes(place);
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDOK);
        boxes.Answer(hDlg, "uninstall-remains-notice");
        ASSERT_TRUE(InfoBecomes(hDlg, "Tavon has been uninstalled, but some of what it made remains.\n\nClick Finish "
                                      "to complete uninstall."))
            << TextOf(hDlg, cnInfo);
        testsupport::SaveWindowShot(hDlg, "uninstall-remains-dialog");
        EXPECT_EQ("Finish", TextOf(hDlg, IDCANCEL));
        ClickButton(hDlg, IDCANCEL);
    });
    ::CloseHandle(hHeld);
    ::SetFileAttributesA(sReadOnlyLink.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(dlg.IsUninstalled());
    ASSERT_EQ(1u, boxes.Boxes().size());
    EXPECT_EQ("Uninstall", boxes.Boxes()[0].sTitle);
    EXPECT_EQ("Tavon has been uninstalled, but these could not be removed: a program holds them open, or they are "
              "read-only.\n\n" + sCacheFile + "\n" + sCacheLink + "\n" + sReadOnlyLink + "\n" + sHeldLink +
                  "\n\nThey can be deleted once nothing holds them.",
              boxes.Boxes()[0].sText);
    EXPECT_TRUE(FileExists(sReadOnlyLink));
    EXPECT_TRUE(FileExists(sHeldLink));
    EXPECT_FALSE(FileExists(sLink));
    ExpectClientFilesGone(sFolder);
    EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
    EXPECT_TRUE(WaitUntil([&] { return !FolderExists(sFolder); }, 30000)) << "left: " << NamesOf(FilesBelow(sFolder));
}

// The cache folders the client's part left, with what stays in them, those it left whole, and
// why, and the steps of it that failed are named to the user in words; the rest of the
// uninstall goes on.
TEST(UninstallDlgTest, WhatTheClientsPartLeftAndWhyIsToldToTheUser)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon", false);
    const std::string sKept = place / "Cache\\Farlands";
    const std::string sLeft = place / "Cache\\Lantern";
    SetClientReport(place, { "removed|" + (place / "Cache\\Skyreach"),
                             "left|" + sLeft + "|j\\ (a link) and lantern-started.txt",
                             "kept|" + sKept + "|another installation of Tavon, C:\\Other, keeps its cache there",
                             "failed|The links in the Start menu were not looked at: no Start menu" });

    CRealBoxes boxes(place);
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDOK);
        boxes.Answer(hDlg, "uninstall-client-part-notice");
        EXPECT_TRUE(InfoBecomes(hDlg, "Tavon has been uninstalled, but some of what it made remains.\n\nClick Finish "
                                      "to complete uninstall."))
            << TextOf(hDlg, cnInfo);
        ClickButton(hDlg, IDCANCEL);
    });
    EXPECT_TRUE(dlg.IsUninstalled());
    ASSERT_EQ(1u, boxes.Boxes().size());
    EXPECT_EQ("Uninstall", boxes.Boxes()[0].sTitle);
    EXPECT_EQ("Tavon has been uninstalled.\n\nThese cache folders stay, since something is left in them:\n\n" +
                  sLeft + "\n    holds j\\ (a link) and lantern-started.txt.\n\nThese cache folders stay as they are:\n\n" +
                  sKept +
                  "\n    because another installation of Tavon, C:\\Other, keeps its cache there.\n\nTavon.exe could not "
                  "do all of its part:\n\nThe links in the Start menu were not looked at: no Start menu.",
              boxes.Boxes()[0].sText);
    ExpectClientFilesGone(installation.sFolder);
}

// Without the client's report nobody knows whether its caches and links went: nothing is
// removed, the client stays for a second attempt, and the user is told why.
TEST(UninstallDlgTest, WithoutTheClientsReportNothingIsRemoved)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon");
    ::SetEnvironmentVariableA("TAVON_STANDIN_REPORT", "none");
    const std::map<std::string, std::string> mapBefore = FilesBelow(installation.sFolder);
    CRealBoxes boxes(place);
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDOK);
        boxes.Answer(hDlg, "uninstall-no-client-report");
        EXPECT_TRUE(InfoBecomes(hDlg, cszNotRemoved)) << TextOf(hDlg, cnInfo);
        EXPECT_TRUE(IsEnabled(hDlg, IDOK));
        ClickButton(hDlg, IDCANCEL);
    });
    EXPECT_FALSE(dlg.IsUninstalled());
    ASSERT_EQ(1u, boxes.Boxes().size());
    EXPECT_EQ("Uninstall Error", boxes.Boxes()[0].sTitle);
    EXPECT_EQ("Tavon could not be removed: Tavon.exe, started to remove its caches and shortcuts, ended without "
              "reporting what it removed.\n\nNothing else has been removed. Once Tavon.exe has ended, click Uninstall "
              "again.",
              boxes.Boxes()[0].sText);
    EXPECT_EQ(mapBefore, FilesBelow(installation.sFolder));
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
}

// The client's report is read as the client writes it; one that is not is refused whole,
// saying which line is wrong.
TEST(UninstallDlgTest, TheClientsReportHoldsKnownLinesEndedByCrLf)
{
    const struct
    {
        const char* szName;
        std::string sBytes;
        const char* szError;
    } aCases[] = {
        { "empty", "", nullptr },
        { "every kind",
          "link|C:\\D\\T.lnk|C:\\T\\Tavon.exe\r\nfolder|C:\\S\\Tavon\r\nremains|C:\\C\\a.exe\r\n"
          "removed|C:\\C\\Gone\r\nleft|C:\\C\\Left|j\\ (a link) and started.txt\r\n"
          "kept|C:\\C\\Kept|another installation uses it\r\nfailed|The links were not looked at\r\n",
          nullptr },
        { "last line unended", "remains|C:\\a", "line 1 does not end with CR LF" },
        { "LF alone", "folder|C:\\S\r\nremains|C:\\a\n", "line 2 does not end with CR LF" },
        { "empty line", "\r\n", "line 1 is not a line of the report" },
        { "unknown kind", "went|C:\\a\r\n", "line 1 is not a line of the report" },
        { "a kept folder without why", "kept|C:\\a\r\n", "line 1 is not a line of the report" },
        { "a folder left without what", "left|C:\\a\r\n", "line 1 is not a line of the report" },
        { "link without target", "link|C:\\D\\T.lnk\r\n", "line 1 is not a line of the report" },
        { "empty path", "remains|\r\n", "line 1 is not a line of the report" },
        { "a field too many", "folder|C:\\S|x\r\n", "line 1 is not a line of the report" },
        { "CR inside", "remains|C:\\a\rb\r\n", "line 1 is not a line of the report" },
        // A "%" opens an escape of two hex digits, and nothing else.
        { "a lone percent", "remains|C:\\100%\r\n", "line 1 is not a line of the report" },
        { "one digit", "remains|C:\\a%7\r\n", "line 1 is not a line of the report" },
        { "no hex digits", "remains|C:\\a%G1b\r\n", "line 1 is not a line of the report" },
        { "a bad escape in a link's target", "folder|C:\\S\r\nlink|C:\\D\\T.lnk|C:\\T\\%%.exe\r\n",
          "line 2 is not a line of the report" },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        if (c.szError == nullptr)
        {
            const Zarn::SClientUninstallReport report = Zarn::ParseClientUninstallReport(c.sBytes);
            if (!c.sBytes.empty())
            {
                EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{ { "C:\\D\\T.lnk", "C:\\T\\Tavon.exe" } }),
                          report.vecLinks);
                EXPECT_EQ(std::vector<std::string>{ "C:\\S\\Tavon" }, report.vecFolders);
                EXPECT_EQ(std::vector<std::string>{ "C:\\C\\a.exe" }, report.vecRemains);
                EXPECT_EQ(std::vector<std::string>{ "C:\\C\\Gone" }, report.vecRemoved);
                EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                              { "C:\\C\\Left", "j\\ (a link) and started.txt" } }),
                          report.vecLeft);
                EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{
                              { "C:\\C\\Kept", "another installation uses it" } }),
                          report.vecKept);
                EXPECT_EQ(std::vector<std::string>{ "The links were not looked at" }, report.vecFailed);
            }
            else
            {
                EXPECT_TRUE(report.vecLinks.empty() && report.vecFolders.empty() && report.vecRemains.empty());
            }
            continue;
        }
        try
        {
            Zarn::ParseClientUninstallReport(c.sBytes);
            ADD_FAILURE() << "taken";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(c.szError, e.what());
        }
    }
}

// Every field of the report reads back as the client wrote it, whatever it holds: a link's
// target may hold "|" or "%", a reason any text.
TEST(UninstallDlgTest, TheReportsFieldsReadBackWhateverTheyHold)
{
    const std::string aTexts[] = {
        "C:\\TavonA\\a|b.exe", "C:\\Games\\100%\\run.exe", "C:\\x\\%7C%25.exe", "two\r\nlines", "tab\there",
        "C:\\Plain Folder\\Tavon.exe", "%", "|", std::string("nul\0inside", 10), "\xE9t\xE9 \x7F",
    };
    for (const std::string& sText : aTexts)
    {
        SCOPED_TRACE(sText);
        const std::string sField = Zarn::UninstallReport::EscapeField(sText);
        EXPECT_EQ(std::string::npos, sField.find_first_of(std::string("|\r\n\0", 4))) << sField;
        std::string sBack = "left alone";
        EXPECT_TRUE(Zarn::UninstallReport::UnescapeField(sField, sBack));
        EXPECT_EQ(sText, sBack);

        const std::string sBytes = Zarn::UninstallReport::Line("link", { "C:\\D\\" + sText + ".lnk", sText }) +
                                   "\r\n" + Zarn::UninstallReport::Line("kept", { sText, "because " + sText }) +
                                   "\r\n" + Zarn::UninstallReport::Line("failed", { sText }) + "\r\n";
        const Zarn::SClientUninstallReport report = Zarn::ParseClientUninstallReport(sBytes);
        EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{ { "C:\\D\\" + sText + ".lnk", sText } }),
                  report.vecLinks);
        EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{ { sText, "because " + sText } }), report.vecKept);
        EXPECT_EQ(std::vector<std::string>{ sText }, report.vecFailed);
    }
    // A field is never empty: the client's report says so in words, by the same routine.
    EXPECT_EQ("failed|(no text)", Zarn::UninstallReport::Line("failed", { std::string() }));
    EXPECT_EQ("link|(no text)|%7C", Zarn::UninstallReport::Line("link", { std::string(), "|" }));
    // Lower-case hex digits read too; a field cut inside an escape does not.
    std::string sText;
    EXPECT_TRUE(Zarn::UninstallReport::UnescapeField("a%7cb", sText));
    EXPECT_EQ("a|b", sText);
    for (const char* szField : { "a%", "a%7", "a%7G", "%%", "a|b", "a\rb" })
    {
        sText = "left alone";
        EXPECT_FALSE(Zarn::UninstallReport::UnescapeField(szField, sText)) << szField;
        EXPECT_EQ("left alone", sText);
    }
}

// The list of the programs that updates placed is read as the updater writes it; a list
// that is not is refused whole, saying which line is wrong.
TEST(UninstallDlgTest, TheUpdateListHoldsPlainFileNamesOnLinesEndedByCrLf)
{
    const struct
    {
        const char* szName;
        std::string sBytes;
        std::vector<std::string> vecNames;
        const char* szError;
    } aCases[] = {
        { "empty", "", {}, nullptr },
        { "two names", "Tavon.exe\r\nTavon Media.dll\r\n", { "Tavon.exe", "Tavon Media.dll" }, nullptr },
        { "the same name twice", "a.dll\r\na.dll\r\n", { "a.dll", "a.dll" }, nullptr },
        { "last line unended", "a.dll\r\nb.dll", {}, "line 2 does not end with CR LF" },
        { "LF alone", "a.dll\n", {}, "line 1 does not end with CR LF" },
        { "LF first", "\n", {}, "line 1 does not end with CR LF" },
        { "empty line", "a.dll\r\n\r\n", {}, "line 2 is not a plain file name" },
        { "parent folder", "..\\Other.dll\r\n", {}, "line 1 is not a plain file name" },
        { "sub-folder", "sub/a.dll\r\n", {}, "line 1 is not a plain file name" },
        { "drive", "C:a.dll\r\n", {}, "line 1 is not a plain file name" },
        { "stream", "a.dll:x\r\n", {}, "line 1 is not a plain file name" },
        { "wildcard", "*.dll\r\n", {}, "line 1 is not a plain file name" },
        { "dot dot", "..\r\n", {}, "line 1 is not a plain file name" },
        { "closing dot", "Tavon.exe.\r\n", {}, "line 1 is not a plain file name" },
        { "closing space", "Tavon.exe \r\n", {}, "line 1 is not a plain file name" },
        { "device", "NUL\r\n", {}, "line 1 is not a plain file name" },
        { "device with extension", "com1.dll\r\n", {}, "line 1 is not a plain file name" },
        { "CR inside", "a\rb.dll\r\n", {}, "line 1 is not a plain file name" },
        { "zero byte", std::string("a\0b.dll\r\n", 9), {}, "line 1 is not a plain file name" },
        { "longest name", std::string(251, 'x') + ".dll\r\n", { std::string(251, 'x') + ".dll" }, nullptr },
        { "name too long", std::string(252, 'x') + ".dll\r\n", {}, "line 1 is not a plain file name" },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        if (c.szError == nullptr)
        {
            EXPECT_EQ(c.vecNames, Zarn::ParseUpdateList(c.sBytes));
            continue;
        }
        try
        {
            Zarn::ParseUpdateList(c.sBytes);
            ADD_FAILURE() << "taken";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(c.szError, e.what());
        }
    }
}

// A damaged update list names nothing the uninstaller can trust: the programs it names stay,
// above all one outside the folder, and so does the list; the uninstallation says it is not
// complete and keeps the entry, and the rest of the client goes.
TEST(UninstallDlgTest, ADamagedUpdateListIsReportedAndNothingItNamesIsDeleted)
{
    CSetupPlace place;
    SInstallation installation(place, "Tavon", false);
    const std::string sList = installation.sFolder + "\\TavonUpdate.lst";
    ASSERT_TRUE(testsupport::WriteFileBytes(sList, "TavonMedia.dll\r\n..\\Outside.dll\r\n"));
    ASSERT_TRUE(testsupport::WriteFileBytes(installation.sFolder + "\\TavonMedia.dll", "update's"));
    ASSERT_TRUE(testsupport::WriteFileBytes(place / "Outside.dll", "someone else's"));
    place.Boxes().Answer(IDOK);
    CUninstallDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszWithErrors)) << TextOf(hDlg, cnInfo);
        ClickButton(hDlg, IDCANCEL);
    });
    EXPECT_FALSE(dlg.IsUninstalled());
    const std::vector<SBox> vecBoxes = place.Boxes().Shown();
    ASSERT_EQ(1u, vecBoxes.size());
    EXPECT_EQ("Uninstall Error", vecBoxes[0].sCaption);
    EXPECT_EQ("Tavon could not be removed completely.\n\nThe list of the programs that updates added, " + sList +
                  ", cannot be used: line 2 is not a plain file name. Those programs stay. These remain:\n\n" + sList,
              vecBoxes[0].sText);
    EXPECT_TRUE(FileExists(sList));
    EXPECT_TRUE(FileExists(installation.sFolder + "\\TavonMedia.dll"));
    EXPECT_TRUE(FileExists(place / "Outside.dll"));
    ExpectClientFilesGone(installation.sFolder);
    EXPECT_TRUE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
    EXPECT_TRUE(FileExists(installation.sFolder + "\\Uninstall.exe"));
}

namespace {

// The batch's first lines, written out once: its tries, at most szTries, to delete the
// uninstaller at szPath (as the batch writes it, "%" doubled).
std::string TriesToDelete(const char* szPath, const char* szTries)
{
    const std::string sPath(szPath);
    return "@echo off\r\n"
           "set TavonCleanTries=0\r\n"
           ":Repeat\r\n"
           "del \"" + sPath + "\" >nul 2>&1\r\n"
           "if not exist \"" + sPath + "\" goto Tried\r\n"
           "set /a TavonCleanTries+=1\r\n"
           "if %TavonCleanTries% geq " + szTries + " goto Tried\r\n"
           "ping -n 2 127.0.0.1 >nul 2>&1\r\n"
           "goto Repeat\r\n"
           ":Tried\r\n";
}

} // namespace

// The batch's bytes: its bounded deletion of the uninstaller, its "%" signs doubled, and the
// links and folders it removes.
TEST(UninstallDlgTest, TheCleanupBatchEscapesPercentSignsAndBoundsItsTries)
{
    EXPECT_EQ(TriesToDelete("C:\\Apps\\Tavon\\Uninstall.exe", "60") +
              "rmdir \"C:\\Apps\\Tavon\" >nul 2>&1\r\n"
              "del \"C:\\T\\TavonClean.1.bat\" >nul 2>&1 & exit\r\n",
              Zarn::FormatCleanupBatch("C:\\Apps\\Tavon\\Uninstall.exe", "C:\\Apps\\Tavon", "C:\\T\\TavonClean.1.bat"));
    EXPECT_EQ(TriesToDelete("C:\\100%%\\Uninstall.exe", "60") +
              "rmdir \"C:\\100%%\" >nul 2>&1\r\n"
              "del \"C:\\%%T%%\\TavonClean.bat\" >nul 2>&1 & exit\r\n",
              Zarn::FormatCleanupBatch("C:\\100%\\Uninstall.exe", "C:\\100%", "C:\\%T%\\TavonClean.bat"));
    // The links whose targets it removes, and the folders they leave empty.
    EXPECT_EQ(TriesToDelete("C:\\A\\Uninstall.exe", "60") +
              "rmdir \"C:\\A\" >nul 2>&1\r\n"
              "if not exist \"C:\\A\" del \"C:\\D\\100%% A.lnk\" >nul 2>&1\r\n"
              "if not exist \"C:\\A\\Uninstall.exe\" del \"C:\\S\\Tavon\\Uninstall.lnk\" >nul 2>&1\r\n"
              "rmdir \"C:\\S\\Tavon\" >nul 2>&1\r\n"
              "del \"C:\\T\\TavonClean.bat\" >nul 2>&1 & exit\r\n",
              Zarn::FormatCleanupBatch("C:\\A\\Uninstall.exe", "C:\\A", "C:\\T\\TavonClean.bat",
                                       { { "C:\\D\\100% A.lnk", "C:\\A" },
                                         { "C:\\S\\Tavon\\Uninstall.lnk", "C:\\A\\Uninstall.exe" } },
                                       { "C:\\S\\Tavon" }));
    // A report's text that could close its quotes or start a line of its own becomes no command.
    EXPECT_EQ(TriesToDelete("C:\\A\\Uninstall.exe", "60") +
              "rmdir \"C:\\A\" >nul 2>&1\r\n"
              "if not exist \"C:\\A\\b.exe\" del \"C:\\D\\B.lnk\" >nul 2>&1\r\n"
              "del \"C:\\T\\TavonClean.bat\" >nul 2>&1 & exit\r\n",
              Zarn::FormatCleanupBatch("C:\\A\\Uninstall.exe", "C:\\A", "C:\\T\\TavonClean.bat",
                                       { { "C:\\D\\Q.lnk", "C:\\A\\q.exe\" & del /q C:\\Users & \"" },
                                         { "C:\\D\\N.lnk", "C:\\A\\n.exe\r\ndel /q C:\\Users" },
                                         { "C:\\D\\B.lnk", "C:\\A\\b.exe" },
                                         { "C:\\D\\\"&x.lnk", "C:\\A\\x.exe" } },
                                       { "C:\\S\\Tavon\"\r\nformat C:" }));
    // The number of tries as given.
    EXPECT_EQ(TriesToDelete("C:\\A\\Uninstall.exe", "3") +
              "rmdir \"C:\\A\" >nul 2>&1\r\n"
              "del \"C:\\T\\TavonClean.bat\" >nul 2>&1 & exit\r\n",
              Zarn::FormatCleanupBatch("C:\\A\\Uninstall.exe", "C:\\A", "C:\\T\\TavonClean.bat", {}, {}, 3));
}

// The system's command interpreter started on a batch as the uninstaller starts it (no
// window, current folder the drive's root), what the batch prints going to a file; ended at
// the end if it still runs.
class CBatchRun
{
public:
    CBatchRun(const std::string& sBatch, const std::string& sOutput) : m_pi()
    {
        SECURITY_ATTRIBUTES sa = { sizeof sa, nullptr, TRUE };
        HANDLE hOutput =
            ::CreateFileA(sOutput.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
        if (hOutput == INVALID_HANDLE_VALUE)
            return;
        char szSystem[MAX_PATH] = "";
        const UINT uLength = ::GetSystemDirectoryA(szSystem, MAX_PATH);
        if (uLength > 0 && uLength < MAX_PATH)
        {
            const std::string sInterpreter = std::string(szSystem, uLength) + "\\cmd.exe";
            std::string sCommandLine = "\"" + sInterpreter + "\" /C \"" + sBatch + "\"";
            STARTUPINFOA si = {};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = nullptr;
            si.hStdOutput = hOutput;
            si.hStdError = hOutput;
            if (!::CreateProcessA(sInterpreter.c_str(), &sCommandLine[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                  nullptr, "\\", &si, &m_pi))
                m_pi = PROCESS_INFORMATION();
        }
        ::CloseHandle(hOutput);
    }
    ~CBatchRun()
    {
        if (m_pi.hProcess == nullptr)
            return;
        if (!Ended(0))
            ::TerminateProcess(m_pi.hProcess, 3);
        ::WaitForSingleObject(m_pi.hProcess, 10000);
        ::CloseHandle(m_pi.hProcess);
        ::CloseHandle(m_pi.hThread);
    }
    CBatchRun(const CBatchRun&) = delete;
    CBatchRun& operator=(const CBatchRun&) = delete;

    bool Started() const { return m_pi.hProcess != nullptr; }
    bool Ended(DWORD dwWithinMs) const { return ::WaitForSingleObject(m_pi.hProcess, dwWithinMs) == WAIT_OBJECT_0; }
    // Whether the batch waits between two tries: its interpreter has a ping of its own running.
    bool Waits() const
    {
        bool bPing = false;
        HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (hSnapshot == INVALID_HANDLE_VALUE)
            return false;
        PROCESSENTRY32 entry = {};
        entry.dwSize = sizeof entry;
        for (BOOL bMore = ::Process32First(hSnapshot, &entry); bMore && !bPing;
             bMore = ::Process32Next(hSnapshot, &entry))
            bPing = entry.th32ParentProcessID == m_pi.dwProcessId && ::lstrcmpiA(entry.szExeFile, "ping.exe") == 0;
        ::CloseHandle(hSnapshot);
        return bPing;
    }

private:
    PROCESS_INFORMATION m_pi;
};

// The batch as the uninstaller writes it, run under the system's command interpreter as the
// uninstaller starts it once it has ended: it prints nothing, removes the uninstaller (its
// folder's name holding a "%"), the empty folder, a link whose target went and the Start-menu
// folder it leaves empty, keeps a link whose target stays and a folder a user's file keeps, and
// leaves nothing of its own in the temporary folder.
TEST(UninstallDlgTest, TheCleanupBatchRunsSilentlyAndLeavesNothingOfItself)
{
    CSetupPlace place;
    const std::string sTemp = place.Env().sTempFolder;
    const std::string sFolder = place / "Apps 100%\\Tavon";
    common::CFileUtil::CreateDirectoryPath(sFolder);
    ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\Uninstall.exe", "the uninstaller"));
    const std::string sGoes = MakeLink(place / "Desktop\\Tavon.lnk");
    const std::string sStays = MakeLink(place / "Programs\\Tavon\\Notes.lnk");
    const std::string sUserFile = place / "Notes.txt";
    ASSERT_TRUE(testsupport::WriteFileBytes(sUserFile, "user's"));
    const std::string sGoesFolder = place / "Programs\\Tavon\\Quillet Demo";
    ::CreateDirectoryA(sGoesFolder.c_str(), nullptr);
    const std::string sBatch = Zarn::WriteCleanupBatch(
        sTemp, sFolder + "\\Uninstall.exe", { { sGoes, sFolder }, { sStays, sUserFile } },
        { sGoesFolder, place / "Programs\\Tavon" });
    ASSERT_FALSE(sBatch.empty());
    EXPECT_EQ(sTemp + "\\TavonClean.", sBatch.substr(0, sTemp.size() + 12));

    // What it prints, its errors among it, goes to a file of the test's.
    const std::string sOutput = place / "batch-output.txt";
    {
        CBatchRun batch(sBatch, sOutput);
        ASSERT_TRUE(batch.Started());
        ASSERT_TRUE(batch.Ended(60000)) << "the batch did not end";
    }

    EXPECT_EQ("", testsupport::ReadFileBytes(sOutput));
    EXPECT_FALSE(FolderExists(sFolder)) << "the installation folder stays";
    EXPECT_FALSE(FileExists(sGoes));
    EXPECT_TRUE(FileExists(sStays));
    EXPECT_FALSE(FolderExists(sGoesFolder));
    EXPECT_TRUE(FolderExists(place / "Programs\\Tavon"));
    EXPECT_FALSE(FileExists(sBatch)) << "the batch stays";
    std::vector<std::string> vecLeft;
    WIN32_FIND_DATAA data;
    HANDLE hFind = ::FindFirstFileA((sTemp + "\\TavonClean.*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
            vecLeft.push_back(data.cFileName);
        while (::FindNextFileA(hFind, &data));
        ::FindClose(hFind);
    }
    EXPECT_TRUE(vecLeft.empty()) << ::testing::PrintToString(vecLeft);
}

// An uninstaller that will not go: the batch gives up after its tries, a second apart, and
// leaves it and its folder (a read-only file; the tries made few here, through the batch's
// own count); one that a program holds goes once the program lets it go within the tries
// (the uninstaller's own batch).
TEST(UninstallDlgTest, TheCleanupBatchLeavesAFileThatStaysAndDeletesOneLetGoInTime)
{
    CSetupPlace place;
    const std::string sTemp = place.Env().sTempFolder;
    {
        SCOPED_TRACE("read-only");
        const std::string sFolder = place / "Read-only\\Tavon";
        const std::string sUninstaller = sFolder + "\\Uninstall.exe";
        common::CFileUtil::CreateDirectoryPath(sFolder);
        ASSERT_TRUE(testsupport::WriteFileBytes(sUninstaller, "the uninstaller"));
        ASSERT_TRUE(::SetFileAttributesA(sUninstaller.c_str(), FILE_ATTRIBUTE_READONLY));
        const std::string sBatch = sTemp + "\\TavonClean.read-only.bat";
        ASSERT_TRUE(testsupport::WriteFileBytes(
            sBatch, Zarn::FormatCleanupBatch(sUninstaller, sFolder, sBatch, {}, {}, 3)));
        const DWORD dwStart = ::GetTickCount();
        {
            CBatchRun batch(sBatch, place / "read-only-output.txt");
            ASSERT_TRUE(batch.Started());
            ASSERT_TRUE(batch.Ended(120000)) << "the batch is still deleting after 120 s";
        }
        // Three tries, two waits of a second between them: not a loop that ran through at once.
        EXPECT_GE(::GetTickCount() - dwStart, 1500u);
        EXPECT_EQ("", testsupport::ReadFileBytes(place / "read-only-output.txt"));
        EXPECT_TRUE(FileExists(sUninstaller));
        EXPECT_TRUE(FolderExists(sFolder));
        EXPECT_FALSE(FileExists(sBatch)) << "the batch stays";
        ::SetFileAttributesA(sUninstaller.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    {
        SCOPED_TRACE("held");
        const std::string sFolder = place / "Held\\Tavon";
        const std::string sUninstaller = sFolder + "\\Uninstall.exe";
        common::CFileUtil::CreateDirectoryPath(sFolder);
        ASSERT_TRUE(testsupport::WriteFileBytes(sUninstaller, "the uninstaller"));
        HANDLE hHeld = ::CreateFileA(sUninstaller.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
        const std::string sBatch = Zarn::WriteCleanupBatch(sTemp, sUninstaller);
        ASSERT_FALSE(sBatch.empty());
        CBatchRun batch(sBatch, place / "held-output.txt");
        ASSERT_TRUE(batch.Started());
        // Its first try failed: it waits for the next one, the file still there.
        const bool bWaits = WaitUntil([&] { return batch.Waits() || batch.Ended(0); }, 60000) && !batch.Ended(0);
        const bool bStayed = FileExists(sUninstaller);
        ::CloseHandle(hHeld);
        ASSERT_TRUE(bWaits) << "the batch ended, or did not wait, while the file was held";
        EXPECT_TRUE(bStayed);
        ASSERT_TRUE(batch.Ended(120000)) << "the batch is still running 120 s after the file was let go";
        EXPECT_EQ("", testsupport::ReadFileBytes(place / "held-output.txt"));
        EXPECT_FALSE(FileExists(sUninstaller)) << "the file let go stays";
        EXPECT_FALSE(FolderExists(sFolder));
        EXPECT_FALSE(FileExists(sBatch)) << "the batch stays";
    }
}

TEST(UninstallDlgTest, ACommandNamesTheFolderOfItsProgram)
{
    const struct
    {
        const char* szCommand;
        const char* szFolder;
    } aCases[] = {
        { "\"C:\\My Apps\\Tavon\\Uninstall.exe\"", "C:\\My Apps\\Tavon" },
        { "C:\\Apps\\Tavon\\Uninstall.exe", "C:\\Apps\\Tavon" },
        { "\"C:\\Apps\\Uninstall.exe\" /quiet", "C:\\Apps" },
        { "\"C:\\Apps\\Tavon\\Tavon.exe\" /background", "C:\\Apps\\Tavon" },
        { "\"C:\\Apps\\Uninstall.exe", "" },
        { "Uninstall.exe", "" },
        { "", "" },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.szFolder, Zarn::ProgramFolderOfCommand(c.szCommand)) << c.szCommand;
}

TEST(UninstallDlgTest, OnlyTheClientsOwnNamesCountAsItsFiles)
{
    const std::vector<std::string> vecPatterns = { "Tavon.exe", "TavonApp.cfg", "Account_????.blob", "TavonUpdate.*",
                                                   "a#b.dll", "icons" };
    const struct
    {
        const char* szName;
        bool bClients;
    } aCases[] = {
        { "Tavon.exe", true },
        { "TAVON.EXE", true },
        { "TavonApp.cfg", true },
        { "Account_09aF.blob", true },
        { "Account_09aG.blob", false },
        { "Account_09a.blob", false },
        { "Account_09aF0.blob", false },
        { "TavonUpdate.lst", true },
        { "tavonupdate.JNL", true },
        { "TavonUpdate.", false },
        { "TavonUpdate", false },
        { "a#b.dll", true },
        { "a0b.dll", false },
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
