// The installer's dialog run for real on the test's thread while a driver thread types the
// folder and clicks as the user would. Everything it touches lies in a place of the test's
// own (CSetupPlace); the programs it copies are a stand-in client and a file of known bytes,
// taken from the installer's own folder, never from the current one.
#include "SetupTestSupport.h"

#include "MorvaneProto/Tools/Installer/Installer/InstallerDlg.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace setuptest;
using testsupport::ClickButton;
using testsupport::WaitUntil;
using Zarn::CInstallerDlg;

namespace {

const int cnInfo = 1000;
// These numbers must match the control IDs in the installer's dialog resource; a mismatch would
// make GetDlgItem return null.
const int cnPath = 1001;
const int cnBrowse = 1002;
const int cnRun = 1004;
const int cnDesktop = 1005;

// The tests compare these texts for equality, line break included, and also use them as the signal
// that an attempt has finished. A changed wording in the dialog therefore shows up as a wait that
// times out.
const char* const cszReady = "Click Install to install Tavon.";
const char* const cszInstalled = "Tavon was installed successfully.\nClick Close to exit setup.";
const char* const cszWithErrors = "Install complete with errors.";
const char* const cszUninstallerBytes = "the uninstaller of this test";

// WM_SETTEXT is sent and not posted, so the edit box normally holds the new folder before the next
// click is made. The timeout of 15 seconds keeps a dialog that has stopped handling messages from
// blocking the driver for good.
void SetPath(HWND hDlg, const std::string& sFolder)
{
    DWORD_PTR uResult = 0;
    ::SendMessageTimeoutA(::GetDlgItem(hDlg, cnPath), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(sFolder.c_str()),
                          SMTO_NORMAL, 15000, &uResult);
}

// Polls for up to 30 seconds, because the click that starts an installation does not tell the
// driver when the work is done. On a timeout it returns false, and callers print the text that was
// actually shown.
bool InfoBecomes(HWND hDlg, const std::string& sText)
{
    return WaitUntil([&] { return TextOf(hDlg, cnInfo) == sText; }, 30000);
}

// The installer's own folder ("media") holding the programs it installs; the current folder
// holds decoys of the same names, which must never be installed.
struct SMedia
{
    // Changes the place's environment and the current folder of the whole process, so it is built
    // before the dialog. The place must outlive it: declared after the place, it is destroyed
    // first and leaves the current folder while the place still exists.
    explicit SMedia(CSetupPlace& place)
        : sFolder(place / "media"), sCurrentFolder(place / "elsewhere"), sClientBytes()
    {
        ::CreateDirectoryA(sFolder.c_str(), nullptr);
        ::CreateDirectoryA(sCurrentFolder.c_str(), nullptr);
        // The client has to be a program that can really start, because "Run Tavon" launches the
        // installed copy. The uninstaller is only copied and compared, so plain text will do.
        EXPECT_TRUE(PlaceStandIn(sFolder + "\\Tavon.exe"));
        EXPECT_TRUE(testsupport::WriteFileBytes(sFolder + "\\Uninstall.exe", cszUninstallerBytes));
        // The decoys hold other bytes than the real files, so a copy made by bare file name from
        // the current folder would fail ExpectInstalledFrom.
        EXPECT_TRUE(testsupport::WriteFileBytes(sCurrentFolder + "\\Tavon.exe", "decoy client"));
        EXPECT_TRUE(testsupport::WriteFileBytes(sCurrentFolder + "\\Uninstall.exe", "decoy uninstaller"));
        // Read back from disk, so the later comparison is with the very file the installer had to
        // copy.
        sClientBytes = testsupport::ReadFileBytes(sFolder + "\\Tavon.exe");
        // Tells the installer which folder is its own. No Installer.exe is written there.
        place.Env().sOwnProgramPath = sFolder + "\\Installer.exe";
        char szCurrent[MAX_PATH] = "";
        ::GetCurrentDirectoryA(MAX_PATH, szCurrent);
        // The current folder belongs to the process and not to the test, so the old one is kept
        // for the destructor to restore.
        sPreviousCurrent = szCurrent;
        ::SetCurrentDirectoryA(sCurrentFolder.c_str());
    }
    ~SMedia() { ::SetCurrentDirectoryA(sPreviousCurrent.c_str()); }

    std::string sFolder;
    std::string sCurrentFolder;
    std::string sClientBytes;
    std::string sPreviousCurrent;
};

// Compares whole contents, so a leftover older file, a decoy or a partial copy fails as surely as
// a missing one. The uninstaller is compared with the constant and not with the media folder,
// which lets a test delete and rewrite that file in between.
void ExpectInstalledFrom(const SMedia& media, const std::string& sFolder)
{
    EXPECT_EQ(media.sClientBytes, testsupport::ReadFileBytes(sFolder + "\\Tavon.exe"));
    EXPECT_EQ(cszUninstallerBytes, testsupport::ReadFileBytes(sFolder + "\\Uninstall.exe"));
}

// What the stand-in client wrote when it was started: "<program>|<command line>".
std::string StartLine(const CSetupPlace& place)
{
    // The prefix "start|" is six characters long, which is why both the comparison and the cut use
    // 6. The line "start|C:\A\Tavon.exe|args" gives "C:\A\Tavon.exe|args". Only the first start is
    // returned.
    for (const std::string& sLine : place.Record())
        if (sLine.compare(0, 6, "start|") == 0)
            return sLine.substr(6);
    // Empty means that no start has been recorded yet; callers use this as their condition for
    // waiting on.
    return std::string();
}

TEST(InstallerDlgTest, InstallCopiesFromItsOwnFolderRegistersTheUninstallerAndMakesTheLinks)
{
    CSetupPlace place;
    // Without this key the installer asks whether to go on without registry access, a box for
    // which this test has queued no answer.
    place.CreateUninstallKey();
    SMedia media(place);
    // Several missing levels and a space: "<temp>\My.exe" is what an unquoted command line
    // of the client would start instead.
    const std::string sFolder = place / "My Apps\\Deep\\Tavon";
    ASSERT_TRUE(PlaceStandIn(place / "My.exe"));

    CInstallerDlg dlg(place.Env());
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        EXPECT_EQ("Tavon Installer", testsupport::WindowText(hDlg));
        EXPECT_EQ(cszReady, TextOf(hDlg, cnInfo));
        const std::string sProposed = TextOf(hDlg, cnPath);
        // The first character, the drive letter, is cut off so that the test holds whichever drive
        // is proposed.
        EXPECT_EQ(":\\Program Files\\Tavon", sProposed.substr(1)) << sProposed;
        EXPECT_FALSE(IsVisible(hDlg, cnRun));
        EXPECT_FALSE(IsVisible(hDlg, cnDesktop));
        testsupport::SaveWindowShot(hDlg, "installer-ready");

        SetPath(hDlg, sFolder);
        ClickButton(hDlg, IDOK);
        ASSERT_TRUE(InfoBecomes(hDlg, cszInstalled)) << TextOf(hDlg, cnInfo);
        EXPECT_TRUE(IsVisible(hDlg, cnRun));
        EXPECT_TRUE(IsVisible(hDlg, cnDesktop));
        // Both boxes appear already ticked. Tests that want no client started therefore click
        // cnRun once, which unticks it.
        EXPECT_EQ(BST_CHECKED, ::SendMessageA(::GetDlgItem(hDlg, cnRun), BM_GETCHECK, 0, 0));
        EXPECT_EQ(BST_CHECKED, ::SendMessageA(::GetDlgItem(hDlg, cnDesktop), BM_GETCHECK, 0, 0));
        // After a success the folder and the Install button are locked, so the same dialog cannot
        // install twice. After a failure they stay enabled, as the test of failed steps checks.
        EXPECT_FALSE(IsEnabled(hDlg, IDOK));
        EXPECT_FALSE(IsEnabled(hDlg, cnBrowse));
        EXPECT_FALSE(IsEnabled(hDlg, cnPath));
        // The low word of the DM_GETDEFID result is the ID of the default button, so Enter now
        // closes the dialog.
        EXPECT_EQ(IDCANCEL, LOWORD(::SendMessageA(hDlg, DM_GETDEFID, 0, 0)));
        testsupport::SaveWindowShot(hDlg, "installer-installed");
        // The ticked boxes take effect after this click: the second-install test unticks them when
        // the installation is already complete and still expects neither link nor start.
        ClickButton(hDlg, IDCANCEL);
    });
    // Closing gives IDCANCEL after a success as well, so IsInstalled is what tells an installation
    // from a cancelled dialog.
    EXPECT_EQ(IDCANCEL, nResult);
    EXPECT_TRUE(dlg.IsInstalled());
    EXPECT_TRUE(place.Boxes().Shown().empty());
    ExpectInstalledFrom(media, sFolder);

    const SRegValue name = ReadRegValue(HKEY_CURRENT_USER, place.EntryKey(), "DisplayName");
    EXPECT_TRUE(name.bFound);
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), name.dwType);
    // The length 6 is given explicitly to keep the terminating NUL, which is part of the stored
    // REG_SZ data: five letters and the NUL.
    EXPECT_EQ(std::string("Tavon\0", 6), name.sBytes);
    const SRegValue command = ReadRegValue(HKEY_CURRENT_USER, place.EntryKey(), "UninstallString");
    // The quotes are part of the stored value, because the folder contains a space and the string
    // is run as a command line.
    const std::string sCommand = "\"" + sFolder + "\\Uninstall.exe\"";
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), command.dwType);
    // The size counts the NUL too: a command of 40 characters must be stored as 41 bytes.
    EXPECT_EQ(sCommand.size() + 1, command.dwSize);
    EXPECT_EQ(sCommand + std::string(1, '\0'), command.sBytes);

    EXPECT_EQ(sFolder + "\\Tavon.exe", LinkTarget(place.Env().sProgramsFolder + "\\Tavon\\Tavon.lnk"));
    EXPECT_EQ(sFolder + "\\Tavon.exe", LinkTarget(place.Env().sDesktopFolder + "\\Tavon.lnk"));

    // "Run Tavon" started the installed client by its full path, quoted.
    ASSERT_TRUE(WaitUntil([&] { return !StartLine(place).empty(); }, 30000));
    // StartLine has removed "start|", so what is left is the program's path, a bar and the command
    // line. Only the command line carries the quotes.
    EXPECT_EQ(sFolder + "\\Tavon.exe|\"" + sFolder + "\\Tavon.exe\"", StartLine(place));
}

TEST(InstallerDlgTest, ASecondInstallOverwritesTheProgramsAndTheEntry)
{
    CSetupPlace place;
    place.CreateUninstallKey();
    SMedia media(place);
    const std::string sFolder = place / "Tavon";
    ::CreateDirectoryA(sFolder.c_str(), nullptr);
    // The old contents differ from the media files, so a copy that refuses to replace existing
    // files would be noticed.
    ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\Tavon.exe", "an older client"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\Uninstall.exe", "an older uninstaller"));
    // An entry left by an earlier installation in another folder; its command must be replaced,
    // not kept.
    WriteRegString(HKEY_CURRENT_USER, place.EntryKey(), "UninstallString", "C:\\Old\\Uninstall.exe");

    CInstallerDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        SetPath(hDlg, sFolder);
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszInstalled)) << TextOf(hDlg, cnInfo);
        // One click on a ticked box clears it. This has to come after the success text, since the
        // boxes are hidden until then.
        ClickButton(hDlg, cnRun);
        ClickButton(hDlg, cnDesktop);
        ClickButton(hDlg, IDCANCEL);
    });
    ExpectInstalledFrom(media, sFolder);
    EXPECT_EQ("\"" + sFolder + "\\Uninstall.exe\"" + std::string(1, '\0'),
              ReadRegValue(HKEY_CURRENT_USER, place.EntryKey(), "UninstallString").sBytes);
    // Both boxes unchecked: no desktop link, no client started.
    EXPECT_FALSE(FileExists(place.Env().sDesktopFolder + "\\Tavon.lnk"));
    EXPECT_TRUE(place.Record().empty());
}

TEST(InstallerDlgTest, LeavingAtOnceInstallsAndStartsNothing)
{
    // The Close button, the title bar's close command and the Escape key have to end the dialog in
    // the same way.
    enum EWay { eCloseButton, eCloseBox, eEscape };
    for (EWay eWay : { eCloseButton, eCloseBox, eEscape })
    {
        SCOPED_TRACE(eWay);
        // A new place for each way, so that nothing left by one pass can hide or cause a failure
        // in the next.
        CSetupPlace place;
        place.CreateUninstallKey();
        SMedia media(place);
        const std::string sFolder = place / "Tavon";
        CInstallerDlg dlg(place.Env());
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
            // A folder is typed first, so that an installation started by mistake would go to a
            // known place, where the checks below look.
            SetPath(hDlg, sFolder);
            if (eWay == eCloseButton)
                ClickButton(hDlg, IDCANCEL);
            else if (eWay == eCloseBox)
                testsupport::Post(hDlg, WM_SYSCOMMAND, SC_CLOSE);
            else
                testsupport::PressKey(hDlg, VK_ESCAPE);
        });
        EXPECT_EQ(IDCANCEL, nResult);
        EXPECT_FALSE(dlg.IsInstalled());
        EXPECT_FALSE(FolderExists(sFolder));
        // The parent key was created above, so a missing entry here means that none was written,
        // not that writing was impossible.
        EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
        EXPECT_FALSE(FolderExists(place.Env().sProgramsFolder + "\\Tavon"));
        EXPECT_FALSE(FileExists(place.Env().sDesktopFolder + "\\Tavon.lnk"));
        EXPECT_TRUE(place.Record().empty());
        EXPECT_TRUE(place.Boxes().Shown().empty());
    }
}

// A client runs from the installation folder (an earlier installation): asked to end as its
// tray's Exit does, it ends, and the new programs replace it.
TEST(InstallerDlgTest, ARunningClientIsAskedToEndAndTheInstallGoesOn)
{
    CSetupPlace place;
    place.CreateUninstallKey();
    SMedia media(place);
    const std::string sFolder = place / "Tavon";
    ::CreateDirectoryA(sFolder.c_str(), nullptr);
    ASSERT_TRUE(PlaceStandIn(sFolder + "\\Tavon.exe"));
    CStandIn client(sFolder + "\\Tavon.exe");
    ASSERT_TRUE(client.Started());
    // Waits until the client's window is up; otherwise the installer could look for a running
    // client before there was one to find.
    ASSERT_TRUE(WaitUntil([&] { return WindowTitled(place.Env().sClientWindowTitle); }, 30000));
    // One answer for the one box expected; the count is checked after the dialog has closed.
    place.Boxes().Answer(IDYES);

    CInstallerDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        SetPath(hDlg, sFolder);
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszInstalled)) << TextOf(hDlg, cnInfo);
        // Unticked so that the newly installed client is not started and adds nothing to the
        // record examined below.
        ClickButton(hDlg, cnRun);
        ClickButton(hDlg, IDCANCEL);
    });
    const std::vector<SBox> vecBoxes = place.Boxes().Shown();
    ASSERT_EQ(1u, vecBoxes.size());
    EXPECT_EQ("Tavon needs to be shutdown to be upgraded or reinstalled.\nDo you want to close it now?",
              vecBoxes[0].sText);
    EXPECT_EQ("Question?", vecBoxes[0].sCaption);
    EXPECT_EQ(static_cast<UINT>(MB_YESNO | MB_ICONEXCLAMATION), vecBoxes[0].uType);
    // It ended by itself (code 0), not by force.
    EXPECT_EQ(0, client.WaitExit(10000));
    const std::vector<std::string> vecRecord = place.Record();
    // The exact line "exit" is a second sign, beside the exit code, that the client went through
    // its own way out.
    EXPECT_NE(vecRecord.end(), std::find(vecRecord.begin(), vecRecord.end(), "exit"));
    ExpectInstalledFrom(media, sFolder);
}

// A client that does not end when asked is ended by force only when it is the installed
// client; one started from elsewhere is left alone and nothing is installed. "No" leaves
// everything as it is.
TEST(InstallerDlgTest, AClientThatStaysIsEndedOnlyWhenItIsTheInstalledOne)
{
    // A case says where the client runs from, how the question is answered and whether an
    // installation must follow. Only the installed client combined with Yes leads to one.
    struct SCase
    {
        const char* szName;
        bool bFromInstallFolder;
        int nAnswer;
        bool bInstalls;
    };
    const SCase aCases[] = {
        { "installed client", true, IDYES, true },
        { "client from elsewhere", false, IDYES, false },
        { "answered No", true, IDNO, false },
    };
    for (const SCase& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        CSetupPlace place;
        place.CreateUninstallKey();
        // The stubborn client never ends when asked, so the wait for it runs its full length; one
        // second keeps the cases short.
        place.Env().dwClientExitWaitMs = 1000;
        SMedia media(place);
        const std::string sFolder = place / "Tavon";
        // With the flag set, the client runs from the very file to be replaced; otherwise it runs
        // from a separate folder that the installation must not touch.
        const std::string sClientFolder = c.bFromInstallFolder ? sFolder : place / "Other";
        ::CreateDirectoryA(sClientFolder.c_str(), nullptr);
        ASSERT_TRUE(PlaceStandIn(sClientFolder + "\\Tavon.exe"));
        const std::string sOldBytes = testsupport::ReadFileBytes(sClientFolder + "\\Tavon.exe");
        CStandIn client(sClientFolder + "\\Tavon.exe", "stubborn");
        ASSERT_TRUE(client.Started());
        ASSERT_TRUE(WaitUntil([&] { return WindowTitled(place.Env().sClientWindowTitle); }, 30000));
        place.Boxes().Answer(c.nAnswer);
        // Yes without an installation brings a second box, the notice that the client could not be
        // closed, and that needs its own OK. Of the three cases only "client from elsewhere" gets
        // two answers.
        if (c.nAnswer == IDYES && !c.bInstalls)
            place.Boxes().Answer(IDOK);

        CInstallerDlg dlg(place.Env());
        RunDriven(dlg, [&](HWND hDlg) {
            SetPath(hDlg, sFolder);
            ClickButton(hDlg, IDOK);
            if (c.bInstalls)
                EXPECT_TRUE(InfoBecomes(hDlg, cszInstalled)) << TextOf(hDlg, cnInfo);
            else
                EXPECT_TRUE(WaitUntil([&] { return place.Boxes().Shown().size() == (c.nAnswer == IDYES ? 2u : 1u); },
                                      30000));
            // A refused installation leaves the ready text unchanged, so the driver had no text to
            // wait for in those cases and counted boxes instead: two after Yes, one after No.
            EXPECT_EQ(c.bInstalls ? cszInstalled : cszReady, TextOf(hDlg, cnInfo));
            ClickButton(hDlg, cnRun);
            ClickButton(hDlg, IDCANCEL);
        });
        EXPECT_EQ(c.bInstalls, dlg.IsInstalled());
        if (c.bInstalls)
        {
            // Exit code 1 marks the forced end; a client that leaves on request ends with 0, as in
            // the test before.
            EXPECT_EQ(1, client.WaitExit(10000)) << "ended by force";
            ExpectInstalledFrom(media, sFolder);
        }
        else
        {
            // A wait of 0 only looks: -1 means that the process has not ended.
            EXPECT_EQ(-1, client.WaitExit(0)) << "still running";
            // For "answered No" this is the installation folder itself, so unchanged bytes show
            // that nothing was copied over the client. For the client from elsewhere they show
            // that its own file was left alone.
            EXPECT_EQ(sOldBytes, testsupport::ReadFileBytes(sClientFolder + "\\Tavon.exe"));
            // The test never puts an uninstaller here itself, so its absence proves that the
            // copying did not take place.
            EXPECT_FALSE(FileExists(sFolder + "\\Uninstall.exe"));
        }
        const std::vector<SBox> vecBoxes = place.Boxes().Shown();
        if (c.nAnswer == IDYES && !c.bInstalls)
        {
            ASSERT_EQ(2u, vecBoxes.size());
            EXPECT_EQ("Could not close Tavon.exe.\nPlease close it manually and try again.", vecBoxes[1].sText);
            EXPECT_EQ("Warning", vecBoxes[1].sCaption);
        }
    }
}

// A window of another program that bears the client's title (a folder window of the
// installation folder does) is neither asked to end nor waited for.
// On systems that offer no way to ask the client (operating-system code 1), the user closes
// it: the installer asks again while its window is there and goes on once it is gone;
// Cancel installs nothing.
TEST(InstallerDlgTest, OnOlderSystemsTheUserClosesTheClientFirst)
{
    // Both passes begin with an OK given too early; they differ in the answer to the second box.
    for (bool bCancel : { false, true })
    {
        SCOPED_TRACE(bCancel ? "Cancel" : "closed by the user");
        CSetupPlace place;
        place.CreateUninstallKey();
        // Replaces the system query in the environment, so the branch for older systems runs on
        // whatever Windows the test is run on.
        place.Env().fnOSVersion = [] { return 1; };
        SMedia media(place);
        const std::string sFolder = place / "Tavon";
        ::CreateDirectoryA(sFolder.c_str(), nullptr);
        ASSERT_TRUE(PlaceStandIn(sFolder + "\\Tavon.exe"));
        CStandIn client(sFolder + "\\Tavon.exe");
        ASSERT_TRUE(client.Started());
        ASSERT_TRUE(WaitUntil([&] { return WindowTitled(place.Env().sClientWindowTitle); }, 30000));
        // OK while the client still runs: asked again.
        place.Boxes().Answer(IDOK);
        if (bCancel)
        {
            place.Boxes().Answer(IDCANCEL);
        }
        else
        {
            // The function runs when the second box comes up and plays the user who closes the
            // client before clicking OK. Ending the client any earlier would remove the reason for
            // the second box.
            place.Boxes().AnswerWith([&] {
                ::TerminateProcess(client.Handle(), 7);
                // TerminateProcess only starts the ending and returns at once. If OK were returned
                // while the window still existed, the installer would ask a third time, and no
                // answer is queued for that.
                EXPECT_TRUE(WaitUntil([&] { return !WindowTitled(place.Env().sClientWindowTitle); }, 10000));
                return static_cast<int>(IDOK);
            });
        }
        CInstallerDlg dlg(place.Env());
        RunDriven(dlg, [&](HWND hDlg) {
            SetPath(hDlg, sFolder);
            ClickButton(hDlg, IDOK);
            if (!bCancel)
            {
                EXPECT_TRUE(InfoBecomes(hDlg, cszInstalled)) << TextOf(hDlg, cnInfo);
                ClickButton(hDlg, cnRun);
            }
            else
            {
                // Cancel does not bring a new info text, so the second box is the sign that the
                // installer has reached its decision.
                EXPECT_TRUE(WaitUntil([&] { return place.Boxes().Shown().size() == 2u; }, 30000));
            }
            ClickButton(hDlg, IDCANCEL);
        });
        const std::vector<SBox> vecBoxes = place.Boxes().Shown();
        // Two in both passes: OK then Cancel, or OK too early then OK with the client gone. Both
        // boxes must carry the same text, caption and buttons.
        ASSERT_EQ(2u, vecBoxes.size());
        for (const SBox& box : vecBoxes)
        {
            EXPECT_EQ("Tavon is currently running.\nPlease exit Tavon and then click OK to proceed with installation",
                      box.sText);
            EXPECT_EQ("Warning", box.sCaption);
            EXPECT_EQ(static_cast<UINT>(MB_OKCANCEL), box.uType);
        }
        EXPECT_EQ(!bCancel, dlg.IsInstalled());
        // The uninstaller is the file to look at, because Tavon.exe was in the folder before the
        // installation began.
        EXPECT_EQ(!bCancel, FileExists(sFolder + "\\Uninstall.exe"));
    }
}

TEST(InstallerDlgTest, AWindowOfAnotherProgramWithTheClientsTitleIsNotTakenForTheClient)
{
    CSetupPlace place;
    place.CreateUninstallKey();
    // Keeps the test short even if the installer does wait for this window's program.
    place.Env().dwClientExitWaitMs = 1000;
    SMedia media(place);
    const std::string sFolder = place / "Tavon";
    // The lock is held and the title shown, but by this test program, not by a client.
    HANDLE hLock = ::CreateMutexA(nullptr, FALSE, place.Env().sClientMutexName.c_str());
    ASSERT_NE(nullptr, hLock);
    // The window belongs to the test's own process, whose program file is not the installed
    // client. The title alone must not be enough to have it closed.
    HWND hLookAlike = ::CreateWindowExA(0, "STATIC", place.Env().sClientWindowTitle.c_str(), WS_POPUP, 0, 0, 10, 10,
                                        nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hLookAlike);
    // The question is still asked, because lock and title both look like a running client; only
    // what follows the Yes differs.
    place.Boxes().Answer(IDYES);
    CInstallerDlg dlg(place.Env());
    RunDriven(dlg, [&](HWND hDlg) {
        SetPath(hDlg, sFolder);
        ClickButton(hDlg, IDOK);
        EXPECT_TRUE(InfoBecomes(hDlg, cszInstalled)) << TextOf(hDlg, cnInfo);
        ClickButton(hDlg, cnRun);
        ClickButton(hDlg, IDCANCEL);
    });
    // Exactly one box: the question came, but no notice that the client could not be closed.
    EXPECT_EQ(1u, place.Boxes().Shown().size());
    // The window must outlive the installation, which shows that the installer did not make it
    // close. The test destroys it itself afterwards.
    EXPECT_TRUE(::IsWindow(hLookAlike));
    ExpectInstalledFrom(media, sFolder);
    ::DestroyWindow(hLookAlike);
    ::CloseHandle(hLock);
}

TEST(InstallerDlgTest, WithoutAccessToTheUninstallKeyTheUserChoosesWhetherToGoOn)
{
    for (int nAnswer : { IDYES, IDNO })
    {
        SCOPED_TRACE(nAnswer == IDYES ? "Yes" : "No");
        CSetupPlace place;
        // The uninstall key is never made here, so it cannot be opened.
        SMedia media(place);
        const std::string sFolder = place / "Tavon";
        // The answer is queued before the dialog is built, so it is ready whenever the installer
        // tries the key.
        place.Boxes().Answer(nAnswer);
        CInstallerDlg dlg(place.Env());
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
            SetPath(hDlg, sFolder);
            ClickButton(hDlg, IDOK);
            // After No the driver clicks nothing more, and the dialog's result is still expected
            // to be IDCANCEL.
            if (nAnswer == IDYES)
            {
                EXPECT_TRUE(InfoBecomes(hDlg, cszInstalled)) << TextOf(hDlg, cnInfo);
                ClickButton(hDlg, cnRun);
                ClickButton(hDlg, IDCANCEL);
            }
        });
        EXPECT_EQ(IDCANCEL, nResult);
        const std::vector<SBox> vecBoxes = place.Boxes().Shown();
        ASSERT_EQ(1u, vecBoxes.size());
        EXPECT_EQ("Cannot create registry key.\n\nYou may not have Administrator priviledges.\n\n"
                  "Do you want to proceed with the installation of Tavon?",
                  vecBoxes[0].sText);
        EXPECT_EQ("Installer", vecBoxes[0].sCaption);
        // This box is expected without an owner window.
        EXPECT_FALSE(vecBoxes[0].bOwned);
        // Holds for Yes as well: the installation goes on, but without an uninstall entry. The
        // programs and the Start-menu link are still expected, as checked next.
        EXPECT_FALSE(RegKeyExists(HKEY_CURRENT_USER, place.EntryKey()));
        if (nAnswer == IDYES)
        {
            ExpectInstalledFrom(media, sFolder);
            EXPECT_EQ(sFolder + "\\Tavon.exe", LinkTarget(place.Env().sProgramsFolder + "\\Tavon\\Tavon.lnk"));
        }
        else
        {
            // After No not even the target folder may have been made.
            EXPECT_FALSE(FolderExists(sFolder));
        }
    }
}

// A step that fails is reported with its own text, the dialog says the installation has
// errors, and the user can put things right and install again.
TEST(InstallerDlgTest, AFailedStepIsReportedAndTheInstallCanBeRepeated)
{
    // szText is the whole message expected, or null where only part of it is compared. It also
    // selects how the failure is set up, so a new case has to fit the branches below.
    struct SCase
    {
        const char* szName;
        const char* szText;
    };
    const SCase aCases[] = {
        { "program missing beside the installer", "Failed executing CopyFile" },
        { "folder cannot be made", "Cannot Create Tavon Dir\n\nCheck if you have the right to access this folder\n"
                                   "or choose another folder." },
        { "Start-menu folder cannot be made", nullptr },
    };
    for (const SCase& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        CSetupPlace place;
        place.CreateUninstallKey();
        SMedia media(place);
        std::string sFolder = place / "Tavon";
        std::string sBlocker;
        // The first letter picks the setup: "Failed executing CopyFile" begins with F and removes
        // the uninstaller from the media folder, "Cannot Create..." blocks the target folder, and
        // a null text blocks the Start-menu folder.
        if (c.szText && c.szText[0] == 'F')
        {
            ::DeleteFileA((media.sFolder + "\\Uninstall.exe").c_str());
        }
        else if (c.szText)
        {
            // A file where a folder of the path must go.
            sBlocker = place / "Blocked";
            // The target lies below a path that will be a file, so the folder cannot be made until
            // that file is deleted.
            sFolder = sBlocker + "\\Tavon";
        }
        else
        {
            // Here the target folder is fine; the file takes the name of the folder that would
            // hold the Start-menu shortcut.
            sBlocker = place.Env().sProgramsFolder + "\\Tavon";
        }
        // Empty only in the case of the missing program, where nothing has to be put in the way.
        if (!sBlocker.empty())
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(sBlocker, "in the way"));
        }
        // A single OK for the error of the first attempt. The second attempt must bring no box,
        // which the count after the run confirms.
        place.Boxes().Answer(IDOK);

        CInstallerDlg dlg(place.Env());
        RunDriven(dlg, [&](HWND hDlg) {
            SetPath(hDlg, sFolder);
            ClickButton(hDlg, IDOK);
            EXPECT_TRUE(InfoBecomes(hDlg, cszWithErrors)) << TextOf(hDlg, cnInfo);
            // After errors the boxes for running and for the desktop link stay hidden, and the
            // folder and Install button stay usable; otherwise the user could not try again.
            EXPECT_FALSE(IsVisible(hDlg, cnRun));
            EXPECT_FALSE(IsVisible(hDlg, cnDesktop));
            EXPECT_TRUE(IsEnabled(hDlg, IDOK));
            EXPECT_TRUE(IsEnabled(hDlg, cnBrowse));
            EXPECT_TRUE(IsEnabled(hDlg, cnPath));
            if (c.szText && c.szText[0] == 'F')
                testsupport::SaveWindowShot(hDlg, "installer-failed");

            // Put right, the second attempt succeeds.
            if (!sBlocker.empty())
                ::DeleteFileA(sBlocker.c_str());
            else
                testsupport::WriteFileBytes(media.sFolder + "\\Uninstall.exe", cszUninstallerBytes);
            // The folder is not typed again: the dialog must have kept it through the failed
            // attempt.
            ClickButton(hDlg, IDOK);
            EXPECT_TRUE(InfoBecomes(hDlg, cszInstalled)) << TextOf(hDlg, cnInfo);
            ClickButton(hDlg, cnRun);
            ClickButton(hDlg, IDCANCEL);
        });
        // The success of the second attempt counts, whatever the first one left.
        EXPECT_TRUE(dlg.IsInstalled());
        const std::vector<SBox> vecBoxes = place.Boxes().Shown();
        ASSERT_EQ(1u, vecBoxes.size());
        if (c.szText)
            EXPECT_EQ(c.szText, vecBoxes[0].sText);
        else
            EXPECT_NE(std::string::npos, vecBoxes[0].sText.find("Failed to create directory")) << vecBoxes[0].sText;
        EXPECT_EQ("Installer Error", vecBoxes[0].sCaption);
        // Holds for the missing program too, because the file was put back with the same bytes
        // before the second attempt.
        ExpectInstalledFrom(media, sFolder);
    }
}

// Browse offers the shell's folder chooser: a cancelled choice keeps the folder shown, a
// chosen folder gets the product's folder appended.
TEST(InstallerDlgTest, BrowseChangesTheFolderOnlyWhenAFolderIsChosen)
{
    // No uninstall key and no media folder are prepared, since this test never clicks Install.
    CSetupPlace place;
    CInstallerDlg dlg(place.Env());
    // Taken here, on the thread that will run the dialog. Inside the lambda the call would give
    // the driver's own thread, where the chooser's window does not live.
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    RunDriven(dlg, [&](HWND hDlg) {
        const std::string sProposed = TextOf(hDlg, cnPath);
        ClickButton(hDlg, cnBrowse);
        HWND hChooser = testsupport::WaitForTopWindow(dwUiThreadId, nullptr, hDlg);
        ASSERT_NE(nullptr, hChooser);
        EXPECT_TRUE(testsupport::HasChildText(hChooser, "Choose a folder"));
        testsupport::SaveWindowShot(hChooser, "installer-browse");
        ClickButton(hChooser, IDCANCEL);
        // The path is read only once the chooser is gone, so that the dialog has its answer before
        // the comparison.
        ASSERT_TRUE(testsupport::WaitForWindowGone(hChooser));
        EXPECT_EQ(sProposed, TextOf(hDlg, cnPath));

        ClickButton(hDlg, cnBrowse);
        hChooser = testsupport::WaitForTopWindow(dwUiThreadId, nullptr, hDlg);
        ASSERT_NE(nullptr, hChooser);
        // Accepts whatever folder the chooser has selected when it opens, which depends on the
        // machine; the checks below therefore look only at the form of the result.
        ClickButton(hChooser, IDOK);
        ASSERT_TRUE(testsupport::WaitForWindowGone(hChooser));
        // Whatever the chooser had selected, the product's folder is appended to it once.
        const std::string sChosen = TextOf(hDlg, cnPath);
        // If the choice leads back to the proposed folder there is nothing new to examine.
        // Otherwise a choice of C:\Apps, for example, must appear as C:\Apps\Tavon.
        if (sChosen != sProposed)
        {
            ASSERT_GT(sChosen.size(), 6u);
            EXPECT_EQ("\\Tavon", sChosen.substr(sChosen.size() - 6));
            EXPECT_NE("\\Tavon\\Tavon", sChosen.substr(sChosen.size() - 12));
            EXPECT_NE(std::string::npos, sChosen.find(':')) << sChosen;
        }
        ClickButton(hDlg, IDCANCEL);
    });
}

TEST(InstallerDlgTest, TheSystemMenuOpensTheAboutBox)
{
    CSetupPlace place;
    CInstallerDlg dlg(place.Env());
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    RunDriven(dlg, [&](HWND hDlg) {
        // FALSE returns the window's own copy of the system menu with the added item; TRUE would
        // reset the menu to the standard one.
        HMENU hMenu = ::GetSystemMenu(hDlg, FALSE);
        char szItem[64] = "";
        ::GetMenuStringA(hMenu, 0x10, szItem, sizeof(szItem), MF_BYCOMMAND);
        // The item is looked up by its command ID, 0x10, and not by position, so its place in the
        // menu does not matter. If it were missing, the buffer would stay empty and this check
        // would fail.
        EXPECT_STREQ("&About Installer...", szItem);
        // Posted, because a sent message would hold the driver for as long as a modal box stays
        // open, and the driver is the one that has to close it.
        testsupport::Post(hDlg, WM_SYSCOMMAND, 0x10);
        HWND hAbout = testsupport::WaitForTopWindow(dwUiThreadId, "About Installer", hDlg);
        ASSERT_NE(nullptr, hAbout);
        EXPECT_TRUE(testsupport::HasChildText(hAbout, "Installer Version 1.0"));
        EXPECT_TRUE(testsupport::HasChildText(hAbout, "OK"));
        // Painted whole, children too, before the picture is taken.
        ::RedrawWindow(hAbout, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        testsupport::SaveWindowShot(hAbout, "installer-about");
        // The About box is closed first and its end awaited, so that the dialog can take the click
        // that follows.
        ClickButton(hAbout, IDOK);
        EXPECT_TRUE(testsupport::WaitForWindowGone(hAbout));
        ClickButton(hDlg, IDCANCEL);
    });
}

} // namespace
