// The main window against the facade and the account tests' peer: its start page, the tray's
// hide, restore and default item through the icon's callback message, exit with and without
// a remembered passphrase, an exit that the account refuses, the loading animation, an exit
// while cache loaders are at work or while a wait for the server runs, and the window closed
// under an open question.
#include "MainWindowTestSupport.h"

#include "../Src/CacheOneFileTestSupport.h"
#include "LaunchWindDownSupport.h"
#include "SlowDiskSupport.h"

#include "Common/Network/SocketWait.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Client/Dovrel/AccountPageResource.h"
#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ConfigurePageResource.h"
#include "MorvaneProto/Client/Dovrel/CustomPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/DiskWork.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/InstallDlgResource.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/RecordFile.h"
#include "MorvaneProto/Client/Dovrel/SkinButton.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/TrayIcon.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "Peer/PeerAccounts.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/SheetTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

using namespace mainwindowtest;
using namespace testsupport;

namespace {

UINT DefaultItem(const CTrayIcon& rTray)
{
    UINT uItem = 0;
    BOOL bByPosition = TRUE;
    rTray.GetMenuDefaultItem(uItem, bByPosition);
    EXPECT_FALSE(bByPosition);
    return uItem;
}

// How many pixels of a skinned button's shape in the sheet's picture differ from the image
// the button shows now; -1 when the control is no skinned button.
int PixelsUnlikeItsImage(const SPicture& rPicture, HWND hSheet, int nID)
{
    HWND hButton = ::GetDlgItem(hSheet, nID);
    CSkinButton* pButton = dynamic_cast<CSkinButton*>(CWnd::FromHandlePermanent(hButton));
    if (!pButton)
        return -1;
    const SPicture image = PictureOfBitmap(pButton->ChooseImage(0));
    if (image.vecPixels.empty())
        return -1;
    RECT rcSheet = {};
    RECT rcButton = {};
    ::GetWindowRect(hSheet, &rcSheet);
    ::GetWindowRect(hButton, &rcButton);
    HRGN hShape = ::CreateRectRgn(0, 0, 0, 0);
    const bool bShaped = ::GetWindowRgn(hButton, hShape) != ERROR;
    const int nWidth = std::min<int>(image.nWidth, rcButton.right - rcButton.left);
    const int nHeight = std::min<int>(image.nHeight, rcButton.bottom - rcButton.top);
    int nUnlike = 0;
    for (int y = 0; y < nHeight; ++y)
    {
        for (int x = 0; x < nWidth; ++x)
        {
            if ((!bShaped || ::PtInRegion(hShape, x, y)) &&
                rPicture.Pixel(rcButton.left - rcSheet.left + x, rcButton.top - rcSheet.top + y) != image.Pixel(x, y))
                ++nUnlike;
        }
    }
    ::DeleteObject(hShape);
    return nUnlike;
}

} // namespace

TEST_F(MainWindowTest, StartPageIsMyGamesOnlyWhenApplicationsAreHeld)
{
    const struct
    {
        const char* szWhat;
        std::set<uint32_t> setHeld;
        int nPage;
        int nButton;
    } aCases[] = {
        { "nothing held", {}, 1, IDC_SHEET_PAGE_SUBSCRIPTIONS },
        { "one application held", { m_uBasicId }, 0, IDC_SHEET_PAGE_GAMES },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        HoldSubscriptions("alice", c.setHeld);
        MakeAccount();
        LogOn();
        ASSERT_NE(nullptr, MakeSheet());
        EXPECT_EQ(c.nPage, m_pSheet->GetActiveIndex());
        EXPECT_EQ(BST_CHECKED, CheckState(m_hSheet, c.nButton));
        EXPECT_EQ("Tavon", m_pSheet->GetWindowText());
        EXPECT_EQ(4, m_pSheet->GetPageCount());
        ::DestroyWindow(m_hSheet);
        m_pAccount->Logout();
    }
}

TEST_F(MainWindowTest, BackgroundStartIsHiddenAndTheTrayRestoresAndHidesIt)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet(true));
    const CTrayIcon& rTray = m_pSheet->GetTray();
    ASSERT_NE(nullptr, rTray.m_hWnd);
    EXPECT_FALSE(::IsWindowVisible(m_hSheet));
    EXPECT_EQ(static_cast<UINT>(ID_TRAY_RESTORE), DefaultItem(rTray));
    EXPECT_EQ("Tavon", rTray.GetTooltipText());
    EXPECT_EQ(static_cast<UINT>(IDR_TRAY_MENU), rTray.GetID());

    // A double click on the icon runs the default item: restore, then hide.
    PostTrayEvent(rTray.m_hWnd, Zarn::CControlPropertySheet::IconNotifyMessage(), IDR_TRAY_MENU, WM_LBUTTONDBLCLK);
    ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
    EXPECT_EQ(static_cast<UINT>(ID_TRAY_HIDE), DefaultItem(rTray));
    PostTrayEvent(rTray.m_hWnd, Zarn::CControlPropertySheet::IconNotifyMessage(), IDR_TRAY_MENU, WM_LBUTTONDBLCLK);
    ASSERT_TRUE(Pump([&] { return !::IsWindowVisible(m_hSheet); }));
    EXPECT_EQ(static_cast<UINT>(ID_TRAY_RESTORE), DefaultItem(rTray));

    // The system's Close hides it and logs nobody out.
    PostTrayEvent(rTray.m_hWnd, Zarn::CControlPropertySheet::IconNotifyMessage(), IDR_TRAY_MENU, WM_LBUTTONDBLCLK);
    ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
    const size_t uFirst = accounttests::Peer().NumConnections();
    ASSERT_TRUE(PostAndWait(WM_SYSCOMMAND, SC_CLOSE, 0, [&] { return !::IsWindowVisible(m_hSheet); }));
    EXPECT_TRUE(SheetAlive());
    EXPECT_EQ(static_cast<UINT>(ID_TRAY_RESTORE), DefaultItem(rTray));
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    EXPECT_TRUE(CommandsSince(uFirst).empty());
    EXPECT_EQ(0u, m_Boxes.Count());
}

TEST_F(MainWindowTest, TrayMenuOffersRestoreHideAndExitWithTheDefaultInBold)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    HWND hTray = m_pSheet->GetTray().m_hWnd;
    ASSERT_NE(nullptr, hTray);
    ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));

    std::vector<SMenuItem> vecItems;
    clienttest::DriveWhilePumping([&] {
        EXPECT_TRUE(OpenMenuAndPick(
            [&] { PostTrayEvent(hTray, Zarn::CControlPropertySheet::IconNotifyMessage(), IDR_TRAY_MENU, WM_RBUTTONUP); },
            ::GetCurrentProcessId(),
            [&](HWND hMenu) {
                vecItems = PopupMenuItems(hMenu);
                if (!PickPopupMenuItem(hMenu, ID_TRAY_HIDE))
                    CloseMenu(hMenu);
            },
            [&] { return !::IsWindowVisible(m_hSheet); }));
    });
    ASSERT_EQ(4u, vecItems.size());
    EXPECT_EQ("Restore", vecItems[0].sText);
    EXPECT_EQ("Hide", vecItems[1].sText);
    EXPECT_TRUE(vecItems[2].bSeparator);
    EXPECT_EQ("Exit", vecItems[3].sText);
    EXPECT_FALSE(vecItems[0].bDefault);
    EXPECT_TRUE(vecItems[1].bDefault);
    EXPECT_FALSE(::IsWindowVisible(m_hSheet));
    EXPECT_TRUE(SheetAlive());
}

// Exit and the sheet's own Close button, with and without the passphrase remembered.
TEST_F(MainWindowTest, ExitLogsOutUnlessThePassphraseIsRemembered)
{
    const struct
    {
        const char* szWhat;
        bool bCloseButton;
        bool bRemember;
        bool bEnds;
        bool bLogsOut;
    } aCases[] = {
        { "Exit, not remembered", false, false, true, true },
        { "Exit, remembered", false, true, true, false },
        { "Close button, not remembered", true, false, true, true },
        { "Close button, remembered", true, true, false, false },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        MakeAccount();
        LogOn("alice", "secret", c.bRemember);
        ASSERT_NE(nullptr, MakeSheet());
        ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
        const size_t uFirst = accounttests::Peer().NumConnections();
        if (c.bCloseButton)
            ::PostMessageA(m_hSheet, WM_COMMAND, MAKEWPARAM(IDC_SHEET_CLOSE, BN_CLICKED),
                           reinterpret_cast<LPARAM>(::GetDlgItem(m_hSheet, IDC_SHEET_CLOSE)));
        else
            ::PostMessageA(m_hSheet, WM_COMMAND, ID_TRAY_EXIT, 0);
        if (c.bEnds)
        {
            ASSERT_TRUE(Pump([&] { return !SheetAlive(); }));
        }
        else
        {
            ASSERT_TRUE(Pump([&] { return !::IsWindowVisible(m_hSheet); }));
            EXPECT_TRUE(SheetAlive());
            EXPECT_EQ(static_cast<UINT>(ID_TRAY_RESTORE), DefaultItem(m_pSheet->GetTray()));
        }
        EXPECT_EQ(c.bLogsOut ? std::vector<int>{ 4 } : std::vector<int>{}, CommandsSince(uFirst));
        EXPECT_EQ(!c.bLogsOut, m_pAccount->IsLoggedIn());
        EXPECT_EQ(0u, m_Boxes.Count());
        if (SheetAlive())
            ::DestroyWindow(m_hSheet);
        if (m_pAccount->IsLoggedIn())
            m_pAccount->Logout();
    }
}

namespace {

enum EEndHow
{
    eClose,
    eSessionEnd,
    eSessionEndCalledOff
};

struct SEndCase
{
    const char* szWhat;
    EEndHow eHow;
    bool bRemember;
    bool bInUse;
    bool bEnds;
    bool bLogsOut;
    const char* szBox; // null: none
};

// The main window ended from outside: by WM_CLOSE, or by the end of the Windows session.
class MainWindowEndTest : public MainWindowTest
{
protected:
    void Check(const SEndCase& c)
    {
        SCOPED_TRACE(c.szWhat);
        const std::string sUserKey = GetUserKeyName("Client", "alice");
        MakeAccount();
        LogOn("alice", "secret", c.bRemember);
        ASSERT_NE(nullptr, MakeSheet());
        ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
        const size_t uFirst = accounttests::Peer().NumConnections();
        const size_t uBoxesBefore = m_Boxes.Count();
        {
            std::unique_ptr<CCacheHeldElsewhere> pHeld(c.bInUse ? new CCacheHeldElsewhere(m_uTern) : nullptr);
            if (c.eHow == eClose)
            {
                ::PostMessageA(m_hSheet, WM_CLOSE, 0, 0);
            }
            else
            {
                // As the system asks every top-level window of the client.
                EXPECT_EQ(TRUE, ::SendMessageA(m_hSheet, WM_QUERYENDSESSION, 0, 0));
                ::SendMessageA(m_hSheet, WM_ENDSESSION, c.eHow == eSessionEnd ? TRUE : FALSE, 0);
            }
            if (c.bEnds)
            {
                EXPECT_TRUE(Pump([&] { return !SheetAlive(); }));
            }
            else if (c.szBox)
            {
                EXPECT_TRUE(Pump([&] { return m_Boxes.Count() == uBoxesBefore + 1; }));
            }
        }
        EXPECT_EQ(!c.bEnds, SheetAlive());
        EXPECT_EQ(c.bLogsOut ? std::vector<int>{ 4 } : std::vector<int>{}, CommandsSince(uFirst));
        EXPECT_EQ(!c.bLogsOut, m_pAccount->IsLoggedIn());
        // Logged out, the ticket has left the registry: no later start takes it up.
        EXPECT_EQ(!c.bLogsOut, GetClientRegistry()->ValueExists(sUserKey, "Key"));
        const std::vector<SBoxRecord> vecBoxes = m_Boxes.Records();
        EXPECT_EQ(uBoxesBefore + (c.szBox ? 1u : 0u), vecBoxes.size());
        if (c.szBox && vecBoxes.size() > uBoxesBefore)
        {
            EXPECT_EQ(c.szBox, vecBoxes.back().sText);
        }
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
        if (SheetAlive())
            ::DestroyWindow(m_hSheet);
        if (m_pAccount->IsLoggedIn())
            m_pAccount->Logout();
    }
};

} // namespace

// WM_CLOSE (the system's "End task") does what the tray's Exit does.
TEST_F(MainWindowEndTest, CloseDoesWhatExitDoes)
{
    const SEndCase aCases[] = {
        { "not remembered", eClose, false, false, true, true, nullptr },
        { "remembered", eClose, true, false, true, false, nullptr },
        { "in use", eClose, false, true, false, false,
          "Error Logging out:\n\nThe application Tern Racer is currently in use. " },
    };
    for (const SEndCase& c : aCases)
        Check(c);
}

// The end of the Windows session logs a passphrase that is not remembered out, without a box
// and whatever is in use (it ends with the session), and the window goes; a session's end
// that was called off changes nothing.
TEST_F(MainWindowEndTest, SessionEndLogsOutWithoutABox)
{
    const SEndCase aCases[] = {
        { "not remembered", eSessionEnd, false, false, true, true, nullptr },
        { "remembered", eSessionEnd, true, false, true, false, nullptr },
        { "in use", eSessionEnd, false, true, true, true, nullptr },
        { "called off", eSessionEndCalledOff, false, false, false, false, nullptr },
    };
    for (const SEndCase& c : aCases)
        Check(c);
}

TEST_F(MainWindowTest, ExitWhileAnApplicationIsInUseKeepsTheWindowAndTheUser)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
    const HICON hIcon = m_pSheet->GetTray().GetIcon();
    const size_t uFirst = accounttests::Peer().NumConnections();
    {
        CCacheHeldElsewhere held(m_uTern);
        ASSERT_TRUE(PostAndWait(WM_COMMAND, ID_TRAY_EXIT, 0, [&] { return m_Boxes.Count() == 1; }));
    }
    const std::vector<SBoxRecord> vecBoxes = m_Boxes.Records();
    ASSERT_EQ(1u, vecBoxes.size());
    EXPECT_EQ("Error Logging out:\n\nThe application Tern Racer is currently in use. ", vecBoxes[0].sText);
    EXPECT_EQ(0x30u, vecBoxes[0].u32Flags);
    EXPECT_TRUE(SheetAlive());
    EXPECT_TRUE(::IsWindowVisible(m_hSheet));
    EXPECT_EQ(hIcon, m_pSheet->GetTray().GetIcon());
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    EXPECT_TRUE(CommandsSince(uFirst).empty());

    // Once the application is no longer in use, Exit ends it.
    ASSERT_TRUE(PostAndWait(WM_COMMAND, ID_TRAY_EXIT, 0, [&] { return !SheetAlive(); }));
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
}

// Exit right after Cancel: the cancelled launch still winds down beneath the Exit's handler
// (its read held out here until the test lets it go). The exit waits for the wind-down instead
// of refusing the logout for an application that no longer runs, or destroying the window
// under the launch; then it logs out and the window goes, with no box.
TEST_F(MainWindowTest, ExitRightAfterCancelLogsOutOnceTheLaunchHasWoundDown)
{
    cachetest::COneFileServer Server(m_uHeron, 2);
    Server.AddFile("bin\\game.exe", cachetest::PatternBytes(100000, 5), testcontent::CContentBuilder::cuRequiredForLaunch);
    Server.Publish();
    m_Catalogue.vecApps[1].vecLaunchOptions[0].sCommandLine = "bin\\game.exe";
    ServeCatalogue(m_Catalogue);
    // Every read of the server stays unanswered with the link open: the loader's, which gives
    // way to the launch, and the launch's.
    tavonpeer::CContentServerPeer& Peer = Server.Peer();
    Peer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentSilentRead, 0));
    winddowntest::CDeferredAbortProvider Provider(Server.Environment(nullptr),
                                                  &Zarn::CLauncher::GetRolloverCallback());
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartWithEmptyHeronCache(Provider, &sDir));
    ASSERT_NE(nullptr, MakeSheet());
    ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
    // The loader's read is out before the launch takes the cache.
    ASSERT_TRUE(Peer.WaitForReadRequests(1, 30000));
    const DWORD dwUiThread = ::GetCurrentThreadId();
    Provider.DeferOn(dwUiThread);

    // Looks at what the Exit did, once its message has been handled (the messages of the
    // thread come in the order they were posted).
    bool bAliveAfterExit = false;
    bool bLoggedOnAfterExit = false;
    size_t uBoxesAfterExit = 99;
    winddowntest::CThreadWindow Marker([&] {
        bAliveAfterExit = SheetAlive();
        bLoggedOnAfterExit = m_pAccount->IsLoggedIn();
        uBoxesAfterExit = m_Boxes.Count();
    });
    std::atomic<bool> bStalled{ false };
    std::atomic<bool> bEnding{ false };
    std::thread User([&] {
        const HWND hDlg = WaitForWindow(
            CWindowQuery().Thread(dwUiThread).Where([](HWND hWnd) { return ::GetDlgItem(hWnd, IDC_INSTALL_PROGRESS) != nullptr; }),
            30000);
        bStalled = Peer.WaitForReadRequests(2, 15000);
        if (hDlg)
            ClickButton(hDlg, IDCANCEL);
        bEnding = WaitUntil(
            [&] {
                HANDLE hMark = ::OpenMutexA(SYNCHRONIZE, FALSE, Zarn::CLauncher::GetEndingMarkName(m_uHeron).c_str());
                if (hMark)
                    ::CloseHandle(hMark);
                return hMark != nullptr;
            },
            15000);
        ::PostMessageA(m_hSheet, WM_COMMAND, ID_TRAY_EXIT, 0);
        ::PostMessageA(Marker.Handle(), winddowntest::CThreadWindow::cuRunMessage, 0, 0);
        WaitUntil([&] { return Marker.m_bRan.load(); }, 15000);
        Provider.ReleaseAborts();
    });
    std::string sLaunch;
    try
    {
        m_pAccount->Launch(m_uHeron, 0, "");
    }
    catch (const std::exception& e)
    {
        sLaunch = e.what();
    }
    Provider.ReleaseAborts();
    User.join();
    EXPECT_EQ("", sLaunch);
    ASSERT_TRUE(bStalled);
    ASSERT_TRUE(bEnding);
    ASSERT_TRUE(Marker.m_bRan);
    EXPECT_TRUE(bAliveAfterExit) << "the window went while the launch wound down beneath it";
    EXPECT_TRUE(bLoggedOnAfterExit);
    EXPECT_EQ(0u, uBoxesAfterExit);

    // The launch has wound down: the exit comes.
    EXPECT_TRUE(Pump([&] { return !SheetAlive(); }));
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    const std::vector<SBoxRecord> vecBoxes = m_Boxes.Records();
    EXPECT_TRUE(vecBoxes.empty()) << vecBoxes[0].sText;
}

namespace {

enum EExitDuringWait
{
    eTrayExitDuringWait,
    eWindowClosedDuringWait,
    eWindowClosedBeforeTheWaitsDialog,
    eSessionEndedDuringWait
};

// The two ways a user ends the window: the tray's Exit and the system's close.
struct TExitWay
{
    const char* szWhat;
    UINT uMsg;
    WPARAM wParam;
};
const TExitWay g_aExitWays[] = {
    { "tray Exit", WM_COMMAND, ID_TRAY_EXIT },
    { "window closed", WM_CLOSE, 0 },
};

// Whether a log-out (command 4) that the client acknowledged came since the connection uFirst.
bool LogoutAcknowledgedSince(tavonpeer::CPeer& Peer, size_t uFirst)
{
    const std::vector<tavonpeer::SConnectionRecord> vecRecords = Peer.Records();
    for (size_t i = uFirst; i < vecRecords.size(); ++i)
        if (vecRecords[i].nCommand == 4 && vecRecords[i].bAckReceived)
            return true;
    return false;
}

// The logon sessions that the peer holds for an account.
size_t PeerSessionsOf(const std::string& sAccount)
{
    size_t uSessions = 0;
    tavonpeer::WithAccounts(accounttests::Peer(), [&](tavonpeer::SAccountStore& store) {
        for (const auto& entry : store.mapSessions)
            if (entry.second.sAccount == sAccount)
                ++uSessions;
    });
    return uSessions;
}

} // namespace

// Exit while an exchange waits for the server under its dialog (the server holds its answer to
// the refresh of "My Games"): the Exit ends the wait, and then logs out as an Exit without a
// wait does, so that the server's log shows the log-out, acknowledged, and the server holds
// the logon no longer. The tray's Exit, the system's close ("End task", also sent in the wait's
// first moments, before its dialog comes) and the end of the session alike; no box follows.
TEST_F(MainWindowTest, ExitDuringAWaitLogsOutAtTheServer)
{
    const struct
    {
        const char* szWhat;
        EExitDuringWait eHow;
    } aCases[] = {
        { "tray Exit", eTrayExitDuringWait },
        { "window closed", eWindowClosedDuringWait },
        { "window closed before the wait's dialog came", eWindowClosedBeforeTheWaitsDialog },
        { "session ended", eSessionEndedDuringWait },
    };
    tavonpeer::CPeer& Peer = accounttests::Peer();
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        // The sheet as the application's main window: the wait's dialog is owned by it.
        CWinApp app("Tavon");
        // A case before that failed may have left its logon with the server.
        tavonpeer::WithAccounts(Peer, [](tavonpeer::SAccountStore& store) { store.mapSessions.clear(); });
        MakeAccount();
        LogOn();
        ASSERT_NE(nullptr, MakeSheet());
        app.m_pMainWnd = m_pSheet;
        HWND hPage = ShowPage(0);
        ASSERT_NE(nullptr, hPage);
        ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(hPage) != FALSE; }));
        const std::string sAccount = m_pAccount->GetUserName();
        const std::string sUserKey = GetUserKeyName("Client", "alice");
        ASSERT_EQ(1u, PeerSessionsOf(sAccount));
        const size_t uFirst = Peer.NumConnections();
        const size_t uHeld = Peer.NumHeld();
        Peer.PushScript(tavonpeer::SScript::HeldAtCommand(9));

        const DWORD dwUiThread = ::GetCurrentThreadId();
        const HWND hSheet = m_hSheet;
        std::atomic<bool> bDialog{ false };
        std::atomic<bool> bHeld{ false };
        std::atomic<bool> bUserDone{ false };
        std::thread User([&] {
            const CWindowQuery dialog = CWindowQuery().Thread(dwUiThread).Title(Zarn::CAuthServerWait::s_szDialogName);
            if (c.eHow != eWindowClosedBeforeTheWaitsDialog)
                bDialog = WaitForWindow(dialog, 30000) != nullptr;
            bHeld = Peer.WaitForHeld(uHeld + 1, 30000);
            DWORD_PTR uResult = 0;
            switch (c.eHow)
            {
            case eWindowClosedBeforeTheWaitsDialog:
                // Sent: the window's thread takes it while it waits quietly for the answer.
                ::SendMessageTimeoutA(hSheet, WM_CLOSE, 0, 0, SMTO_NORMAL, 30000, &uResult);
                bDialog = true;
                break;
            case eTrayExitDuringWait:
                Post(hSheet, WM_COMMAND, ID_TRAY_EXIT);
                break;
            case eWindowClosedDuringWait:
                Post(hSheet, WM_CLOSE);
                break;
            case eSessionEndedDuringWait:
                // As the system asks every top-level window of the client, waiting for each.
                ::SendMessageTimeoutA(hSheet, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 30000, &uResult);
                ::SendMessageTimeoutA(hSheet, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 30000, &uResult);
                break;
            }
            bUserDone = true;
        });
        ClickControl(hPage, IDC_APPS_REFRESH);
        const bool bEnded = Pump([&] { return bUserDone && !SheetAlive(); }, 60000);
        if (!bUserDone)
            CloseThreadWindows(dwUiThread);
        Pump([&] { return bUserDone.load(); }, 30000);
        User.join();
        Peer.ReleaseHeld();
        EXPECT_TRUE(bDialog) << "the wait's dialog never came";
        EXPECT_TRUE(bHeld) << "the peer never held the refresh";
        EXPECT_TRUE(bEnded) << "the window stayed";

        // The held refresh first, then the log-out, which the client closed with its byte 01.
        const std::vector<int> vecCommands = CommandsSince(uFirst);
        const std::vector<tavonpeer::SConnectionRecord> vecRecords = Peer.Records();
        bool bLogoutAcknowledged = false;
        bool bRefreshTakenUp = false;
        for (size_t i = uFirst; i < vecRecords.size(); ++i)
        {
            if (vecRecords[i].nCommand == 4 && vecRecords[i].bAckReceived)
                bLogoutAcknowledged = true;
            // Once released, the held answer finds the client gone: the Exit ended its wait.
            if (vecRecords[i].nCommand == 9 && vecRecords[i].bAckReceived)
                bRefreshTakenUp = true;
        }
        EXPECT_EQ((std::vector<int>{ 9, 4 }), vecCommands);
        EXPECT_TRUE(bLogoutAcknowledged) << "the log-out was not acknowledged";
        EXPECT_FALSE(bRefreshTakenUp) << "the refresh's wait went on after the Exit";
        EXPECT_EQ(0u, PeerSessionsOf(sAccount)) << "the server holds the logon still";
        EXPECT_FALSE(m_pAccount->IsLoggedIn());
        EXPECT_FALSE(GetClientRegistry()->ValueExists(sUserKey, "Key"));
        ExpectNoBoxes();
        EndSheetCase();
    }
}

// An Exit's log-out: the window leaves the screen, and the ticket the registry, while the
// server is still being told, and the log-out still reaches the server. Held at the log-out,
// the server finds the window hidden and the ticket gone before it answers; once it answers,
// the log-out is acknowledged and the window ends, with no box. The tray's Exit and the
// system's close alike.
TEST_F(MainWindowTest, ExitHidesTheWindowAndRemovesTheTicketWhileTheServerIsTold)
{
    tavonpeer::CPeer& Peer = accounttests::Peer();
    // The client waits for the held answer far longer than the server is looked at.
    const winddowntest::CSilentServerLimit Limit(Peer, 60000);
    for (const TExitWay& c : g_aExitWays)
    {
        SCOPED_TRACE(c.szWhat);
        tavonpeer::WithAccounts(Peer, [](tavonpeer::SAccountStore& store) { store.mapSessions.clear(); });
        MakeAccount();
        LogOn();
        ASSERT_NE(nullptr, MakeSheet());
        ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
        const std::string sAccount = m_pAccount->GetUserName();
        const std::string sUserKey = GetUserKeyName("Client", "alice");
        ASSERT_TRUE(GetClientRegistry()->ValueExists(sUserKey, "Key"));
        const size_t uFirst = Peer.NumConnections();
        const size_t uHeld = Peer.NumHeld();
        Peer.PushScript(tavonpeer::SScript::HeldAtCommand(4));

        const HWND hSheet = m_hSheet;
        std::atomic<bool> bHeld{ false };
        std::atomic<bool> bGoneWhileHeld{ false };
        std::atomic<bool> bReleased{ false };
        std::thread Server([&] {
            bHeld = Peer.WaitForHeld(uHeld + 1, 30000);
            // What the client has done while the server holds its log-out, looked at until
            // it shows or a bound passes.
            const ULONGLONG u64End = ::GetTickCount64() + 10000;
            while (bHeld && ::GetTickCount64() < u64End)
            {
                if (!::IsWindowVisible(hSheet) && !GetClientRegistry()->ValueExists(sUserKey, "Key"))
                {
                    bGoneWhileHeld = true;
                    break;
                }
                ::Sleep(10);
            }
            Peer.ReleaseHeld();
            bReleased = true;
        });
        ::PostMessageA(m_hSheet, c.uMsg, c.wParam, 0);
        const bool bEnded = Pump([&] { return bReleased && !SheetAlive(); }, 60000);
        if (!bReleased)
            Peer.ReleaseHeld();
        Pump([&] { return bReleased.load(); }, 30000);
        Server.join();
        EXPECT_TRUE(bHeld) << "the peer never held the log-out";
        EXPECT_TRUE(bGoneWhileHeld) << "the window or the ticket stayed until the server answered";
        EXPECT_TRUE(bEnded) << "the window stayed";

        EXPECT_EQ((std::vector<int>{ 4 }), CommandsSince(uFirst));
        EXPECT_TRUE(LogoutAcknowledgedSince(Peer, uFirst)) << "the log-out was not acknowledged";
        EXPECT_EQ(0u, PeerSessionsOf(sAccount)) << "the server holds the logon still";
        EXPECT_FALSE(m_pAccount->IsLoggedIn());
        EXPECT_FALSE(GetClientRegistry()->ValueExists(sUserKey, "Key"));
        ExpectNoBoxes();
        EndSheetCase();
    }
}

// Exit while a launch that makes its cache waits for its content ticket, which the server
// leaves unanswered with the link open (command 10): the Exit ends the creation's wait as Cancel
// would, and the window goes within moments, not at the socket's time limit, after a log-out
// that the server, answering again, acknowledges. The tray's Exit and the system's close alike;
// no box follows.
TEST_F(MainWindowTest, ExitWhileACreationWaitsForItsContentTicketLogsOutAndEnds)
{
    tavonpeer::CPeer& Peer = accounttests::Peer();
    const winddowntest::CSilentServerLimit Limit(Peer, 40000);
    cachetest::COneFileServer Server(m_uHeron, 2);
    Server.AddFile("bin\\game.exe", cachetest::PatternBytes(100000, 5), testcontent::CContentBuilder::cuRequiredForLaunch);
    Server.Publish();
    m_Catalogue.vecApps[1].vecLaunchOptions[0].sCommandLine = "bin\\game.exe";
    ServeCatalogue(m_Catalogue);
    HoldSubscriptions("alice", { m_uGoldId });
    // The client's own way to the content server: the tickets come from the authentication server.
    Zarn::COneFileCacheProvider Provider(Zarn::CCacheOneFileFixedBlock::TEnvironment(),
                                         &Zarn::CLauncher::GetRolloverCallback());
    for (const TExitWay& c : g_aExitWays)
    {
        SCOPED_TRACE(c.szWhat);
        CWinApp app("Tavon");
        tavonpeer::WithAccounts(Peer, [](tavonpeer::SAccountStore& store) { store.mapSessions.clear(); });
        m_pAccount.reset(
            new Zarn::CAccount(OneFileServices(Provider, m_Desktop.Path(), m_Programs.Path(), m_CacheUi, m_Ui)));
        m_pAccount->Init("Client", m_Root.Path());
        LogOn();
        ASSERT_NE(nullptr, MakeSheet());
        app.m_pMainWnd = m_pSheet;
        ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
        const std::string sAccount = m_pAccount->GetUserName();
        ASSERT_EQ(1u, PeerSessionsOf(sAccount));
        const size_t uFirst = Peer.NumConnections();
        const size_t uSilenced = Peer.NumSilenced();
        Peer.SetDefaultScript(tavonpeer::SScript::SilentAtCommand(10));

        const DWORD dwUiThread = ::GetCurrentThreadId();
        const HWND hSheet = m_hSheet;
        std::atomic<bool> bDialog{ false };
        std::atomic<bool> bSilenced{ false };
        std::atomic<ULONGLONG> u64Exit{ 0 };
        std::thread User([&] {
            bDialog = WaitForWindow(CWindowQuery().Thread(dwUiThread).Where([](HWND hWnd) {
                          return ::GetDlgItem(hWnd, IDC_INSTALL_PROGRESS) != nullptr;
                      }),
                                    30000) != nullptr;
            bSilenced = Peer.WaitForSilenced(uSilenced + 1, 30000);
            // The server answers again: the log-out gets its answer, the ticket's request never.
            Peer.SetDefaultScript(tavonpeer::SScript());
            u64Exit = ::GetTickCount64();
            Post(hSheet, c.uMsg, c.wParam);
        });
        // As the double-click on the application in the main window asks for it; the Exit ends
        // its wait as the user's Cancel would.
        const winddowntest::SLaunchEnd Launch =
            winddowntest::RunToItsEnd([&] { m_pAccount->Launch(m_uHeron, 0, ""); });
        const bool bEnded = Pump([&] { return u64Exit.load() != 0 && !SheetAlive(); }, 60000);
        const ULONGLONG u64Ended = ::GetTickCount64();
        User.join();
        ASSERT_TRUE(bDialog) << "no dialog showed the creation";
        ASSERT_TRUE(bSilenced) << "the creation never asked for its content ticket";
        EXPECT_TRUE(bEnded) << "the window stayed";
        EXPECT_LT(u64Ended - u64Exit.load(), 10000u) << "the Exit waited for the silent server";
        EXPECT_EQ("", Launch.sError);
        EXPECT_TRUE(Launch.bCancelled);

        EXPECT_TRUE(LogoutAcknowledgedSince(Peer, uFirst)) << "the log-out was not acknowledged";
        EXPECT_EQ(0u, PeerSessionsOf(sAccount)) << "the server holds the logon still";
        EXPECT_FALSE(m_pAccount->IsLoggedIn());
        EXPECT_FALSE(::GetFileAttributesA((m_Root / "heron\\zcache.zcf").c_str()) != INVALID_FILE_ATTRIBUTES)
            << "the abandoned creation left its file";
        ExpectNoBoxes();
        EndSheetCase();
    }
}

namespace {

// The status the disk work's dialog shows now, empty when it cannot be read.
std::string DiskWorkStatus(HWND hDlg)
{
    std::string sStatus;
    if (!ReadWindowText(::GetDlgItem(hDlg, IDC_INSTALL_STATUS), sStatus, 1000))
        return std::string();
    return sStatus;
}

// Selects an item of the Subscriptions page's list as a click on it does.
void SelectSubscription(HWND hPage, int nItem)
{
    const HWND hList = ::GetDlgItem(hPage, IDC_SUBSCRIPTIONS_LIST);
    RECT rc = {};
    ::SendMessageA(hList, LB_GETITEMRECT, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(&rc));
    ::SendMessageA(hList, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2));
}

// The first step of a disk work off the window's thread waits until the test lets it go.
class CHeldDiskStep
{
public:
    explicit CHeldDiskStep(DWORD dwUiThread)
        : m_hReached(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_hGate(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_fnHold([this, dwUiThread] {
              if (::GetCurrentThreadId() == dwUiThread || m_uSteps++ != 0)
                  return;
              ::SetEvent(m_hReached);
              ::WaitForSingleObject(m_hGate, 60000);
          })
    {
        slowdisktest::SlowStepWait().store(&m_fnHold);
    }
    ~CHeldDiskStep()
    {
        slowdisktest::SlowStepWait().store(nullptr);
        Release();
        ::CloseHandle(m_hReached);
        ::CloseHandle(m_hGate);
    }
    bool WaitReached(DWORD dwMs) const { return ::WaitForSingleObject(m_hReached, dwMs) == WAIT_OBJECT_0; }
    void Release() { ::SetEvent(m_hGate); }

private:
    CHeldDiskStep(const CHeldDiskStep&) = delete;
    CHeldDiskStep& operator=(const CHeldDiskStep&) = delete;
    HANDLE m_hReached;
    HANDLE m_hGate;
    std::atomic<unsigned> m_uSteps{ 0 };
    const std::function<void()> m_fnHold;
};

// The subscriptions the peer holds for alice.
std::set<uint32_t> ServerHolds()
{
    std::set<uint32_t> setIds;
    tavonpeer::WithAccounts(accounttests::Peer(),
                            [&](tavonpeer::SAccountStore& store) { setIds = store.mapAccounts["alice"].setSubscriptions; });
    return setIds;
}

size_t CountOf(const std::vector<int>& vec, int n)
{
    return static_cast<size_t>(std::count(vec.begin(), vec.end(), n));
}

} // namespace

// Subscribe, and Unsubscribe, from the Subscriptions page; the user presses Cancel on the dialog
// of the change's first disk work (held on a slow disk), and then asks for both changes again,
// every way a command can come: the buttons clicked (posted), their commands posted and sent,
// the list's menu commands posted. The dialog stays, saying that the work finishes, and the
// window stays disabled under it until the work has ended; no second change starts, nested or
// after: each change runs once, asked once, told once, and the server saw it once.
TEST_F(MainWindowTest, NothingElseStartsWhileADiskWorkFinishesAfterCancel)
{
    const struct
    {
        const char* szWhat;
        bool bSubscribe;
        int nCommand;
        std::set<uint32_t> setBefore;
        std::set<uint32_t> setAfter;
    } aCases[] = {
        { "subscribe to Gold", true, 5, { m_uBasicId }, { m_uBasicId, m_uGoldId } },
        { "unsubscribe from Gold", false, 6, { m_uBasicId, m_uGoldId }, { m_uBasicId } },
    };
    const DWORD dwUiThread = ::GetCurrentThreadId();
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CWinApp app("Tavon");
        HoldSubscriptions("alice", c.setBefore);
        MakeAccount();
        LogOn();
        ASSERT_NE(nullptr, MakeSheet());
        app.m_pMainWnd = m_pSheet;
        // The Configure page's window too, whose boxes save a setting when clicked.
        const HWND hConfigure = ShowPage(2);
        ASSERT_NE(nullptr, hConfigure);
        const HWND hShortcutsBox = ::GetDlgItem(hConfigure, IDC_CONFIGURE_DESKTOP_SHORTCUTS);
        const LRESULT nShortcutsBefore = ::SendMessageA(hShortcutsBox, BM_GETCHECK, 0, 0);
        const HWND hPage = ShowPage(1);
        ASSERT_NE(nullptr, hPage);
        ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(hPage) != FALSE; }));
        // The list: Basic, Gold, Bonus.
        SelectSubscription(hPage, 1);
        m_Boxes.AnswerWith([](const std::string&, uint32_t u32Flags) { return CScriptedBoxes::EnterAnswer(u32Flags); });
        const size_t uFirst = accounttests::Peer().NumConnections();
        const size_t uBoxesBefore = m_Boxes.Count();
        const int nButton = c.bSubscribe ? IDC_SUBSCRIPTIONS_SUBSCRIBE : IDC_SUBSCRIPTIONS_UNSUBSCRIBE;
        const HWND hSheet = m_hSheet;

        std::atomic<bool> bMarkerRan{ false };
        winddowntest::CThreadWindow Marker([&] { bMarkerRan = true; });
        std::atomic<bool> bReached{ false };
        std::atomic<bool> bFinishingShown{ false };
        std::atomic<bool> bDisabledAfterCancel{ false };
        std::atomic<bool> bDisabledAfterTheTries{ false };
        std::atomic<bool> bDialogAfterTheTries{ false };
        std::atomic<size_t> uBoxesAfterTheTries{ 99 };
        std::atomic<bool> bUserDone{ false };
        std::string sFinishingStatus;
        const slowdisktest::CSlowDisk SlowDisk;
        CHeldDiskStep Held(dwUiThread);
        std::thread User([&] {
            bReached = Held.WaitReached(30000);
            const HWND hDlg = WaitForWindow(CWindowQuery().Thread(dwUiThread).Title(Zarn::g_szDiskWorkDialogName).Where(
                                                [](HWND hWnd) { return ::GetDlgItem(hWnd, IDC_INSTALL_PROGRESS) != nullptr; }),
                                            30000);
            if (hDlg)
            {
                ClickButton(hDlg, IDCANCEL);
                bFinishingShown = WaitUntil([&] { return DiskWorkStatus(hDlg).rfind("Finishing: ", 0) == 0; }, 15000);
                sFinishingStatus = DiskWorkStatus(hDlg);
                bDisabledAfterCancel = !::IsWindowEnabled(hSheet);
                const HWND hList = ::GetDlgItem(hPage, IDC_SUBSCRIPTIONS_LIST);
                for (int nID : { IDC_SUBSCRIPTIONS_SUBSCRIBE, IDC_SUBSCRIPTIONS_UNSUBSCRIBE })
                {
                    const HWND hButton = ::GetDlgItem(hPage, nID);
                    ClickButton(hPage, nID);
                    ::PostMessageA(hPage, WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED), reinterpret_cast<LPARAM>(hButton));
                    DWORD_PTR uResult = 0;
                    ::SendMessageTimeoutA(hPage, WM_COMMAND, MAKEWPARAM(nID, BN_CLICKED), reinterpret_cast<LPARAM>(hButton),
                                          SMTO_NORMAL, 15000, &uResult);
                }
                ::PostMessageA(hList, WM_COMMAND, ID_SUBSCRIPTION_SUBSCRIBE, 0);
                ::PostMessageA(hList, WM_COMMAND, ID_SUBSCRIPTION_UNSUBSCRIBE, 0);
                ClickButton(hConfigure, IDC_CONFIGURE_DESKTOP_SHORTCUTS);
                // Every message posted before it has been handled once the marker has run.
                ::PostMessageA(Marker.Handle(), winddowntest::CThreadWindow::cuRunMessage, 0, 0);
                WaitUntil([&] { return bMarkerRan.load(); }, 15000);
                bDisabledAfterTheTries = !::IsWindowEnabled(hSheet);
                bDialogAfterTheTries = ::IsWindow(hDlg) && ::IsWindowVisible(hDlg);
                uBoxesAfterTheTries = m_Boxes.Count() - uBoxesBefore;
            }
            Held.Release();
            bUserDone = true;
        });
        ClickButton(hPage, nButton);
        const bool bDone = Pump([&] { return bUserDone && m_Boxes.Count() >= uBoxesBefore + 2; }, 90000);
        Held.Release();
        Pump([&] { return bUserDone.load(); }, 30000);
        User.join();
        // Whatever was still queued for the window has had its turn.
        bMarkerRan = false;
        ::PostMessageA(Marker.Handle(), winddowntest::CThreadWindow::cuRunMessage, 0, 0);
        Pump([&] { return bMarkerRan.load(); });

        ASSERT_TRUE(bReached) << "the change never waited on the disk";
        EXPECT_TRUE(bDone);
        EXPECT_TRUE(bFinishingShown) << sFinishingStatus;
        EXPECT_TRUE(bDisabledAfterCancel) << "the window was given back while the disk work ran";
        EXPECT_TRUE(bDisabledAfterTheTries);
        EXPECT_TRUE(bDialogAfterTheTries);
        EXPECT_EQ(1u, uBoxesAfterTheTries.load()) << "a second change began while the disk work ran";
        const std::vector<std::string> vecAll = m_Boxes.Texts();
        const std::vector<std::string> vecBoxes(vecAll.begin() + static_cast<std::ptrdiff_t>(uBoxesBefore), vecAll.end());
        std::string sBoxes;
        for (const std::string& sBox : vecBoxes)
            sBoxes += "[" + sBox + "] ";
        EXPECT_EQ(2u, vecBoxes.size()) << sBoxes;
        const std::vector<int> vecCommands = CommandsSince(uFirst);
        EXPECT_EQ(1u, CountOf(vecCommands, c.nCommand));
        EXPECT_EQ(0u, CountOf(vecCommands, c.bSubscribe ? 6 : 5));
        EXPECT_EQ(c.setAfter, ServerHolds());
        EXPECT_EQ(nShortcutsBefore, ::SendMessageA(hShortcutsBox, BM_GETCHECK, 0, 0)) << "a setting changed meanwhile";
        EXPECT_TRUE(::IsWindowEnabled(m_hSheet));
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
        EndSheetCase();
        m_Boxes.AnswerWith(nullptr);
    }
}

// A Subscribe whose account record cannot be stored rolls the subscription back at the server;
// the tray's Exit comes while the roll-back waits for the server (which holds its answer to the
// connection's opening). The Exit dismisses every dialog, but the roll-back shows none: it is
// sent all the same, and the exit logs out after it. The server's list and the client's keys
// agree.
TEST_F(MainWindowTest, ExitWhileASubscribeRollsBackStillSendsTheRollBack)
{
    tavonpeer::CPeer& Peer = accounttests::Peer();
    CWinApp app("Tavon");
    HoldSubscriptions("alice", { m_uBasicId });
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    app.m_pMainWnd = m_pSheet;
    ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
    const size_t uFirst = Peer.NumConnections();
    const size_t uHeld = Peer.NumHeld();
    // The subscribe is served; the roll-back's connection waits at its opening.
    Peer.PushScript(tavonpeer::SScript());
    Peer.PushScript(tavonpeer::SScript(tavonpeer::eHold, tavonpeer::eAtHandshake));
    const DWORD dwUiThread = ::GetCurrentThreadId();
    const HWND hSheet = m_hSheet;
    std::atomic<bool> bHeld{ false };
    std::atomic<bool> bUserDone{ false };
    std::thread User([&] {
        bHeld = Peer.WaitForHeld(uHeld + 1, 30000);
        Post(hSheet, WM_COMMAND, ID_TRAY_EXIT);
        // A dialog of the roll-back's wait would come after the quiet time, and the Exit would
        // end it; none comes.
        WaitForWindow(CWindowQuery().Thread(dwUiThread).Title(Zarn::CAuthServerWait::s_szDialogName), 3000);
        Peer.ReleaseHeld();
        bUserDone = true;
    });
    Zarn::SetRecordFileCutForTesting(0);
    std::string sSubscribe;
    try
    {
        m_pAccount->Subscribe("Gold");
    }
    catch (const Zarn::CRecordFileCutForTesting&)
    {
        sSubscribe = "the record's write stopped";
    }
    catch (const std::exception& e)
    {
        sSubscribe = e.what();
    }
    Zarn::SetRecordFileCutForTesting(-1);
    const bool bEnded = Pump([&] { return bUserDone && !SheetAlive(); }, 60000);
    Peer.ReleaseHeld();
    Pump([&] { return bUserDone.load(); }, 30000);
    User.join();
    ASSERT_TRUE(bHeld) << "the roll-back never came";
    EXPECT_TRUE(bEnded) << "the window stayed";
    EXPECT_NE("", sSubscribe);
    EXPECT_EQ((std::vector<int>{ 5, 6, 4 }), CommandsSince(uFirst));
    EXPECT_EQ((std::set<uint32_t>{ m_uBasicId }), ServerHolds());
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_FALSE(GetClientRegistry()->KeyExists(GetUserAppKeyName("Client", "alice", m_uHeron)));
    EndSheetCase();
}

TEST_F(MainWindowTest, AnimationRunsWhileLoadingAndStoppingPutsBackTheIcon)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    const CTrayIcon& rTray = m_pSheet->GetTray();
    const HICON hIcon = rTray.GetIcon();
    ASSERT_NE(nullptr, hIcon);

    // Two starts without a stop between them leave one animation running.
    ::PostMessageA(m_hSheet, Zarn::CControlPropertySheet::IconStartAnimateMessage(), 0, 0);
    ::PostMessageA(m_hSheet, Zarn::CControlPropertySheet::IconStartAnimateMessage(), 0, 0);
    ASSERT_TRUE(Pump([&] { return rTray.IsAnimating() && rTray.GetIcon() != hIcon; }));
    EXPECT_EQ(static_cast<size_t>(IDI_LOADING_LAST - IDI_LOADING_FIRST + 1), rTray.GetIconList().size());
    ASSERT_TRUE(PostAndWait(Zarn::CControlPropertySheet::IconStopAnimateMessage(), 0, 0,
                            [&] { return !rTray.IsAnimating(); }));
    EXPECT_EQ(hIcon, rTray.GetIcon());
}

namespace {
void NoteLoading(void*, uint32_t) {}

// Holds the making of the thread's next window until fnReady holds (at most a minute): what
// other threads do meanwhile comes before the window exists.
class CWindowMakingHeld
{
public:
    explicit CWindowMakingHeld(std::function<bool()> fnReady) : m_fnReady(std::move(fnReady))
    {
        s_pHeld = this;
        m_hHook = ::SetWindowsHookExA(WH_CBT, &CWindowMakingHeld::Hook, nullptr, ::GetCurrentThreadId());
    }
    ~CWindowMakingHeld()
    {
        if (m_hHook)
            ::UnhookWindowsHookEx(m_hHook);
        s_pHeld = nullptr;
    }
    bool Hooked() const { return m_hHook != nullptr; }
    // Whether the window's making was held until fnReady held.
    bool m_bHeld = false;
    bool m_bReady = false;

private:
    static LRESULT CALLBACK Hook(int nCode, WPARAM wParam, LPARAM lParam)
    {
        CWindowMakingHeld* pHeld = s_pHeld;
        if (nCode == HCBT_CREATEWND && pHeld && !pHeld->m_bHeld)
        {
            pHeld->m_bHeld = true;
            pHeld->m_bReady = WaitUntil(pHeld->m_fnReady, 60000);
        }
        return ::CallNextHookEx(nullptr, nCode, wParam, lParam);
    }
    static CWindowMakingHeld* s_pHeld;
    std::function<bool()> m_fnReady;
    HHOOK m_hHook = nullptr;
};
CWindowMakingHeld* CWindowMakingHeld::s_pHeld = nullptr;

} // namespace

// A loader that has started loading before the sheet's window exists (its making held until the
// loader reads): the tray animates once the window is there, and stops when the loading does.
TEST_F(MainWindowTest, LoadingThatStartedBeforeTheWindowAnimatesTheTray)
{
    HoldSubscriptions("alice", { m_uGoldId });
    GiveCachesTo({ { m_uHeron, "heron" } });
    std::shared_ptr<loadertest::SCacheFile> pFile = m_Provider.File(m_vecCacheDirs[0]);
    std::shared_ptr<void> pGate(::CreateEventA(nullptr, TRUE, FALSE, nullptr), &::CloseHandle);
    // The reads wait for the test: the loading cannot end before the window looks.
    m_Provider.Locked([&] {
        pFile->hReadGate = pGate.get();
        return 0;
    });
    MakeAccount();
    LogOn();
    {
        CWindowMakingHeld held([&] { return m_Provider.Locked([&] { return pFile->nGatedReads; }) != 0; });
        ASSERT_TRUE(held.Hooked());
        ASSERT_NE(nullptr, MakeSheet());
        ASSERT_TRUE(held.m_bHeld);
        ASSERT_TRUE(held.m_bReady) << "the loader did not start reading";
    }
    EXPECT_TRUE(Pump([&] { return m_pSheet->GetTray().IsAnimating(); }, 30000)) << "the tray did not animate";
    // The rest of the list loads; then the animation stops.
    m_Provider.Locked([&] {
        pFile->hReadGate = nullptr;
        return 0;
    });
    ::SetEvent(pGate.get());
    EXPECT_TRUE(Pump([&] { return !m_pSheet->GetTray().IsAnimating(); }, 120000)) << "the animation did not stop";
    EXPECT_EQ(0u, m_Boxes.Count());
}

// The loaders start before the window exists; their notifications reach the tray, and once
// the window is gone none reaches it: the account takes another window's callback at once.
// The window is made only once both loaders are at work, as on a busy machine, where making it
// takes longer than loading these small lists; their reads wait until the tray has been seen
// animating, so that the loading cannot be over (and the animation rightly stopped) first.
TEST_F(MainWindowTest, LoadersAnimateTheTrayAndExitLeavesNoCallbackBehind)
{
    HoldSubscriptions("alice", { m_uGoldId });
    GiveCachesTo({ { m_uTern, "tern" }, { m_uHeron, "heron" } });
    std::shared_ptr<void> pGate(::CreateEventA(nullptr, TRUE, FALSE, nullptr), &::CloseHandle);
    for (int nRun = 0; nRun < 5; ++nRun)
    {
        SCOPED_TRACE("run " + std::to_string(nRun));
        // The runs before loaded what they could: this one starts from empty caches.
        EmptyCaches();
        ::ResetEvent(pGate.get());
        GateReads(pGate.get());
        MakeAccount();
        LogOn();
        {
            CWindowMakingHeld held([&] { return LoadersAtWork(); });
            ASSERT_NE(nullptr, MakeSheet());
            ASSERT_TRUE(held.m_bReady) << LoadingState();
        }
        ASSERT_TRUE(Pump([&] { return m_pSheet->GetTray().IsAnimating(); }, 60000)) << LoadingState();
        GateReads(nullptr);
        ::SetEvent(pGate.get());

        // Exit logs out, which stops the loaders after the window went: their last reports
        // find no callback of the sheet.
        ASSERT_TRUE(PostAndWait(WM_COMMAND, ID_TRAY_EXIT, 0, [&] { return !SheetAlive(); }));
        EXPECT_FALSE(m_pAccount->IsLoggedIn());
        int nOther = 0;
        m_pAccount->SetCacheIsLoadingCallback(&NoteLoading, &nOther);
        m_pAccount->WithdrawCallbacks(&nOther);
        EXPECT_EQ(0u, m_Boxes.Count());
    }
}

// The time an Exit takes, for figures taken by hand at load (pinned to two cores, busy loops
// beside): from the tray's Exit, with two loaders at work, to the window's end, and to the
// facade's end that the program's own end does next. Printed, and nothing asserted of it;
// what the Exit does is checked.
TEST_F(MainWindowTest, ExitsTimeIsToldStepByStep)
{
    HoldSubscriptions("alice", { m_uGoldId });
    GiveCachesTo({ { m_uTern, "tern" }, { m_uHeron, "heron" } });
    for (int nRun = 0; nRun < 3; ++nRun)
    {
        SCOPED_TRACE("run " + std::to_string(nRun));
        EmptyCaches();
        MakeAccount();
        LogOn();
        ASSERT_NE(nullptr, MakeSheet());
        ASSERT_TRUE(Pump([&] { return m_pSheet->GetTray().IsAnimating(); }, 60000)) << LoadingState();
        const size_t uFirst = accounttests::Peer().NumConnections();
        const ULONGLONG u64Exit = ::GetTickCount64();
        ULONGLONG u64LogoutSent = 0;
        ::PostMessageA(m_hSheet, WM_COMMAND, ID_TRAY_EXIT, 0);
        ASSERT_TRUE(Pump([&] {
            if (!u64LogoutSent && accounttests::Peer().NumConnections() > uFirst)
                u64LogoutSent = ::GetTickCount64();
            return !SheetAlive();
        }));
        const ULONGLONG u64WindowGone = ::GetTickCount64();
        m_pAccount.reset();
        const ULONGLONG u64FacadeGone = ::GetTickCount64();
        std::printf("[ exit ] run %d: the log-out's connection after %llu ms, the window gone after %llu ms, "
                    "the facade (its loaders) ended after %llu ms\n",
                    nRun, static_cast<unsigned long long>(u64LogoutSent ? u64LogoutSent - u64Exit : 0),
                    static_cast<unsigned long long>(u64WindowGone - u64Exit),
                    static_cast<unsigned long long>(u64FacadeGone - u64Exit));
        std::fflush(stdout);
        EXPECT_EQ(std::vector<int>{ 4 }, CommandsSince(uFirst));
        EXPECT_EQ(0u, m_Boxes.Count());
    }
}

// Every page's picture shows each skinned button of the sheet as the button draws itself: the
// support button, the last to paint, had gone missing from the pictures of the later pages.
TEST_F(MainWindowTest, EveryPageShowsTheSheetsSkinnedButtons)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(m_hSheet) != FALSE; }));
    const char* const aszNames[] = { "MainWindowMyGames", "MainWindowSubscriptions", "MainWindowConfigure",
                                     "MainWindowAccount" };
    const struct
    {
        int nID;
        const char* szName;
    } aButtons[] = {
        { IDC_SHEET_PAGE_GAMES, "My Games" }, { IDC_SHEET_PAGE_SUBSCRIPTIONS, "Subscriptions" },
        { IDC_SHEET_PAGE_CONFIGURE, "Configure" }, { IDC_SHEET_PAGE_ACCOUNT, "Account" },
        { IDC_SHEET_HOME, "home page" }, { IDC_SHEET_SUPPORT, "support" },
    };
    for (int nPage = 0; nPage < 4; ++nPage)
    {
        SCOPED_TRACE(aszNames[nPage]);
        HWND hPage = ShowPage(nPage);
        ASSERT_NE(nullptr, hPage);
        // A fault shows in every look. A window that a test beside this one makes while this
        // one looks comes up above the sheet all the same (the display has no window manager
        // to keep the sheet on top), at times a sheet just like this one: it shows in one look.
        std::string sUnlike;
        for (int nLook = 0; nLook < 3; ++nLook)
        {
            // As before every look of a test: the thread has just found its queue empty.
            ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(hPage) != FALSE; }));
            const SPicture picture = CaptureWindow(m_hSheet);
            sUnlike.clear();
            for (const auto& button : aButtons)
            {
                const int nUnlike = PixelsUnlikeItsImage(picture, m_hSheet, button.nID);
                if (nUnlike != 0)
                    sUnlike += std::string(sUnlike.empty() ? "" : ", ") + button.szName + " " + std::to_string(nUnlike);
            }
            if (sUnlike.empty())
                break;
            std::printf("look %d: pixels unlike the image: %s\n", nLook + 1, sUnlike.c_str());
        }
        EXPECT_EQ("", sUnlike) << "pixels of each button unlike the image it shows";
        SaveWindowShot(m_hSheet, aszNames[nPage]);
    }
}

namespace {

// The sheet destroyed from this thread's own message loop once the box is open: a thread
// timer runs in whatever modal loop the thread is in.
std::atomic<HWND> s_hSheetToDestroy{ nullptr };

void CALLBACK DestroySheetWhenAsked(HWND, UINT, UINT_PTR uTimer, DWORD)
{
    HWND hSheet = s_hSheetToDestroy.exchange(nullptr);
    if (!hSheet)
        return;
    ::KillTimer(nullptr, uTimer);
    ::DestroyWindow(hSheet);
}

} // namespace

// A question of a page, shown for real while the sheet is the application's main window:
// the window takes no input while it is open, and closing the window under it (the tray's
// Exit, the sheet's Close button, or the window simply destroyed) answers it No: the client
// lives on, and nothing the question guards reaches the server.
TEST_F(MainWindowTest, WindowClosedUnderAQuestionAnswersItNo)
{
    const struct
    {
        const char* szWhat;
        int nPage;
        int nButton;
        std::string sQuestionStart;
    } aQuestions[] = {
        { "subscribe", 1, IDC_SUBSCRIPTIONS_SUBSCRIBE, "You are about to begin a new subscription to " },
        { "delete the account", 3, IDC_ACCOUNT_DELETE, "Are you sure you want to DELETE your account?" },
    };
    enum EClose
    {
        eTrayExit,
        eCloseButton,
        eDestroyed
    };
    const struct
    {
        const char* szWhat;
        EClose eClose;
    } aCloses[] = { { "tray Exit", eTrayExit }, { "Close button", eCloseButton }, { "destroyed", eDestroyed } };

    // Nothing held: every subscription is offered.
    HoldSubscriptions("alice", {});
    // Real boxes: the page's question must show, owned and modal.
    CErrorDlg::RemoveScript(CErrorDlg::GetScript().get());
    for (const auto& question : aQuestions)
    {
        for (const auto& close : aCloses)
        {
            SCOPED_TRACE(std::string(question.szWhat) + ", " + close.szWhat);
            CWinApp app("Tavon");
            MakeAccount();
            LogOn();
            ASSERT_NE(nullptr, MakeSheet());
            app.m_pMainWnd = m_pSheet;
            HWND hPage = ShowPage(question.nPage);
            ASSERT_NE(nullptr, hPage);
            ASSERT_TRUE(Pump([&] { return ::IsWindowVisible(hPage) != FALSE; }));
            if (question.nPage == 1)
            {
                // The first subscription selected, as a click on it does.
                HWND hList = ::GetDlgItem(hPage, IDC_SUBSCRIPTIONS_LIST);
                RECT rcItem = {};
                ::SendMessageA(hList, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&rcItem));
                ::PostMessageA(hList, WM_LBUTTONDOWN, MK_LBUTTON,
                               MAKELPARAM((rcItem.left + rcItem.right) / 2, (rcItem.top + rcItem.bottom) / 2));
                ASSERT_TRUE(Pump([&] { return ::IsWindowEnabled(::GetDlgItem(hPage, question.nButton)) != FALSE; }));
            }
            const size_t uFirst = accounttests::Peer().NumConnections();
            const DWORD dwThreadId = ::GetCurrentThreadId();
            const HWND hSheet = m_hSheet;
            SMessageBox box;
            HWND hOwner = nullptr;
            bool bSheetEnabled = true;
            UINT_PTR uTimer = 0;
            if (close.eClose == eDestroyed)
                uTimer = ::SetTimer(nullptr, 0, 20, &DestroySheetWhenAsked);
            clienttest::DriveWhilePumping([&] {
                ClickControl(hPage, question.nButton);
                HWND hBox = WaitForMessageBox(CWindowQuery().Thread(dwThreadId));
                if (!hBox)
                {
                    ADD_FAILURE() << "the question did not show";
                    return;
                }
                box = ReadMessageBox(hBox);
                hOwner = ::GetWindow(hBox, GW_OWNER);
                bSheetEnabled = ::IsWindowEnabled(hSheet) != FALSE;
                switch (close.eClose)
                {
                case eTrayExit:
                    Post(hSheet, WM_COMMAND, ID_TRAY_EXIT);
                    break;
                case eCloseButton:
                    Post(hSheet, WM_COMMAND, MAKEWPARAM(IDC_SHEET_CLOSE, BN_CLICKED),
                         reinterpret_cast<LPARAM>(::GetDlgItem(hSheet, IDC_SHEET_CLOSE)));
                    break;
                case eDestroyed:
                    s_hSheetToDestroy = hSheet;
                    break;
                }
                if (!WaitForWindowGone(hBox) || !WaitForWindowGone(hSheet))
                {
                    ADD_FAILURE() << "the question or the window stayed";
                    CloseThreadWindows(dwThreadId);
                }
            });
            if (uTimer)
                ::KillTimer(nullptr, uTimer);
            s_hSheetToDestroy = nullptr;
            EXPECT_EQ(0, box.sText.compare(0, question.sQuestionStart.size(), question.sQuestionStart)) << box.sText;
            EXPECT_EQ(hSheet, hOwner) << "the question is owned by the main window";
            EXPECT_FALSE(bSheetEnabled) << "the main window takes no input while the question is open";
            EXPECT_FALSE(SheetAlive());
            EXPECT_EQ(nullptr, app.m_pMainWnd);
            // Exit logs out (4); the question's subscribe or delete never goes out.
            EXPECT_EQ(close.eClose == eDestroyed ? std::vector<int>{} : std::vector<int>{ 4 }, CommandsSince(uFirst));
            if (m_pAccount->IsLoggedIn())
                m_pAccount->Logout();
            // The main window's end asked the loop to quit: that is the next test's to ask.
            MSG msg;
            while (::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
            {
            }
        }
    }
}
