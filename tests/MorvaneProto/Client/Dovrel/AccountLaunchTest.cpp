// The facade and the launcher together: a user subscribes against the protocol peer, launches
// the new application from a one-file cache filled from the content server on loopback (the
// tests' stand-in program reports what it was started with), and unsubscribes again, which
// takes away what the client made (as uninstall mode would) and nothing else.
#include "../Src/CacheFileChecker.h"
#include "../Src/CacheOneFileTestSupport.h"
#include "FacadeTestSupport.h"
#include "LaunchWindDownSupport.h"
#include "LauncheeReport.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/InstallDlgResource.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "Support/DialogWatch.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using facadetest::FacadeTest;
using facadetest::OneFileServices;
using launcheetest::ReportValues;
using launcheetest::WindowsPath;
using testsupport::ReadFileBytes;

namespace {

bool FileExists(const std::string& sPath)
{
    const DWORD dw = ::GetFileAttributesA(sPath.c_str());
    return dw != INVALID_FILE_ATTRIBUTES && !(dw & FILE_ATTRIBUTE_DIRECTORY);
}

std::string EnvOf(const std::string& sReport, const std::string& sName)
{
    for (const std::string& sEntry : ReportValues(sReport, "env"))
        if (sEntry.size() > sName.size() && sEntry[sName.size()] == '=' &&
            _strnicmp(sEntry.c_str(), sName.c_str(), sName.size()) == 0)
            return sEntry.substr(sName.size() + 1);
    return "<none>";
}

// What a launch threw, or "" where it went through.
std::string LaunchError(Zarn::CAccount& Account, uint32_t uAppId, const std::string& sArgs)
{
    try
    {
        Account.Launch(uAppId, 0, sArgs);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return std::string();
}

} // namespace

namespace {

// The report of the launched stand-in program, once the program has ended.
std::string AwaitLaunchReport(const std::string& sReportPath)
{
    // The report appears whole (the program renames it into place), but a read may meet the
    // rename under way.
    std::string sReport;
    if (!testsupport::WaitUntil(
            [&] {
                sReport = FileExists(sReportPath) ? ReadFileBytes(sReportPath) : std::string();
                return !ReportValues(sReport, "pid").empty();
            },
            30000))
        return std::string();
    const std::vector<std::string> vecPid = ReportValues(sReport, "pid");
    EXPECT_EQ(1u, vecPid.size());
    if (vecPid.size() == 1)
        if (HANDLE hProcess = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(vecPid[0]))))
        {
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hProcess, 10000));
            ::CloseHandle(hProcess);
        }
    return sReport;
}

// Each dialog the watch saw, a line each with the titles it showed, for a failure's trace.
std::string SeenDialogs(testsupport::CDialogWatch& Watch)
{
    std::string sSeen;
    for (const testsupport::CDialogWatch::SSeen& Seen : Watch.Seen())
    {
        sSeen += "window:";
        for (const std::string& sTitle : Seen.vecTitles)
            sSeen += " [" + sTitle + "]";
        sSeen += "\n";
    }
    return sSeen;
}

} // namespace

void FacadeTest::ServeHeronAsTheLaunchee(cachetest::COneFileServer& Server, const std::string& sCommandLine)
{
    Server.AddFile("bin\\game.exe", ReadFileBytes(WindowsPath(TAVON_TEST_LAUNCHEE_PROGRAM)),
                   testcontent::CContentBuilder::cuRequiredForLaunch);
    Server.Publish();
    m_Catalogue.vecApps[1].vecLaunchOptions[0].sCommandLine = sCommandLine;
    ServeCatalogue(m_Catalogue);
}

struct FacadeTest::SServedHeron
{
    SServedHeron(FacadeTest& Test, const std::string& sCommandLine)
        : Server(Test.m_uHeron, 2),
          Provider(Served(Test, Server, sCommandLine), &Zarn::CLauncher::GetRolloverCallback())
    {
    }

    cachetest::COneFileServer Server;
    Zarn::COneFileCacheProvider Provider;

private:
    // The server has its files and the catalogue its option before the provider is made.
    static Zarn::CCacheOneFileFixedBlock::TEnvironment Served(FacadeTest& Test, cachetest::COneFileServer& rServer,
                                                              const std::string& sCommandLine)
    {
        Test.ServeHeronAsTheLaunchee(rServer, sCommandLine);
        return rServer.Environment(nullptr);
    }
};

TEST_F(FacadeTest, SubscribeLaunchAndUnsubscribe)
{
    // Heron, in "Gold", is served from its own content server; its one option starts the
    // stand-in program.
    cachetest::COneFileServer Server(m_uHeron, 2);
    Server.AddFile("bin\\game.exe", ReadFileBytes(WindowsPath(TAVON_TEST_LAUNCHEE_PROGRAM)),
                   testcontent::CContentBuilder::cuRequiredForLaunch);
    Server.AddFile("readme.txt", "not needed to start\r\n");
    Server.Publish();
    m_Catalogue.vecApps[1].vecLaunchOptions[0].sCommandLine = "bin\\game.exe -windowed";
    ServeCatalogue(m_Catalogue);

    Zarn::COneFileCacheProvider Provider(Server.Environment(nullptr), &Zarn::CLauncher::GetRolloverCallback());
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartWithEmptyHeronCache(Provider, &sDir));
    ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\notes.txt", "mine"));

    m_pAccount->Launch(m_uHeron, 0, "-fast");

    // The program has ended before its folder goes.
    const std::string sReport = AwaitLaunchReport(sDir + "\\bin\\game.exe.report");
    ASSERT_FALSE(sReport.empty());
    EXPECT_EQ((std::vector<std::string>{"-windowed", "-fast"}), ReportValues(sReport, "arg"));
    EXPECT_EQ((std::vector<std::string>{sDir}), ReportValues(sReport, "cwd"));
    EXPECT_EQ(std::to_string(m_uHeron), EnvOf(sReport, "TavonAppId"));
    EXPECT_EQ("alice", EnvOf(sReport, "TavonAppUser"));
    EXPECT_EQ("<none>", EnvOf(sReport, "TavonUserPassphrase"));
    EXPECT_FALSE(FileExists(sDir + "\\readme.txt"));

    // A version change's list left behind, and a footprint whose list went missing: the cache
    // file's manifest still names what the client copied out, and both go with the cache.
    ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\tvn1f.tmp", "bin\\old.dll\r\n"));
    ASSERT_TRUE(::DeleteFileA((sDir + "\\zfootprint.lst").c_str()));

    // Until the application's loader has seen the launch end, the application counts as running
    // and the unsubscribe refuses, changing nothing.
    std::string sRefusal;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            try
            {
                return m_pAccount->Unsubscribe("Gold");
            }
            catch (const std::runtime_error& e)
            {
                sRefusal = e.what();
                return false;
            }
        },
        30000))
        << sRefusal;
    EXPECT_FALSE(FileExists(sDir + "\\zcache.zcf"));
    EXPECT_FALSE(FileExists(sDir + "\\bin\\game.exe"));
    EXPECT_FALSE(FileExists(sDir + "\\tvn1f.tmp"));
    EXPECT_EQ("mine", ReadFileBytes(sDir + "\\notes.txt"));
    EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), [&] {
        std::vector<Zarn::TApp> vecApps;
        m_pAccount->GetSubscribedApps(vecApps);
        std::vector<std::string> vecNames;
        for (const Zarn::TApp& App : vecApps)
            vecNames.push_back(App.Name);
        return vecNames;
    }());
    // The box that the folder with the user's file could not go, and what stays in it (the
    // game's own report in its folder too).
    ASSERT_EQ(1u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ("Unable to remove directory\n" + sDir + "\n\nIt still holds bin\\ and notes.txt.", m_Ui.m_vecBoxes[0].sText);
}

namespace {

// Tells when the account calls back for one application: Setter names the callback, as
// &Zarn::CAccount::SetAppWentActiveCallback (the loader has seen another party take its cache).
template <void (Zarn::CAccount::*Setter)(Zarn::TCallbackInfo::PFNCallback, void*)>
struct SAppCalledBack
{
    SAppCalledBack(Zarn::CAccount& Account, uint32_t uAppId)
        : rAccount(Account), uApp(uAppId), hSeen(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        (rAccount.*Setter)(&SAppCalledBack::OnCalledBack, this);
    }
    ~SAppCalledBack()
    {
        rAccount.WithdrawCallbacks(this);
        ::CloseHandle(hSeen);
    }
    static void OnCalledBack(void* pContext, uint32_t uAppId)
    {
        SAppCalledBack* pThis = static_cast<SAppCalledBack*>(pContext);
        if (uAppId == pThis->uApp)
            ::SetEvent(pThis->hSeen);
    }
    Zarn::CAccount& rAccount;
    uint32_t uApp;
    HANDLE hSeen;
};
using SWentActive = SAppCalledBack<&Zarn::CAccount::SetAppWentActiveCallback>;

class RelaunchAfterCancelTest : public FacadeTest, public testing::WithParamInterface<tavonpeer::EContentAction>
{
};

} // namespace

// Cancel on the loading dialog while the content server holds the read back (closing the link
// when the client lets go of it, or keeping it open and silent), then a launch of the same
// application at once: the cancelled launch has ended its read and let the cache go within a
// moment of the Cancel, whatever the server does, and the window answered meanwhile; the second
// launch goes ahead and starts the program, although the application's loader, which saw the
// first launch take the cache, has not looked again yet.
TEST_P(RelaunchAfterCancelTest, RightAfterCancelGoesAhead)
{
    SServedHeron Heron(*this, "bin\\game.exe -windowed");
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartWithEmptyHeronCache(Heron.Provider, &sDir));

    SWentActive Active(*m_pAccount, m_uHeron);
    testsupport::CProbeWindow Probe;
    tavonpeer::CContentServerPeer& Peer = Heron.Server.Peer();
    Peer.PushScript(tavonpeer::SContentScript(GetParam(), 0));
    const DWORD dwUiThread = ::GetCurrentThreadId();
    std::atomic<bool> bStalled{ false };
    std::atomic<bool> bSeenRunning{ false };
    std::atomic<ULONGLONG> u64Cancelled{ 0 };
    std::atomic<DWORD> dwAnswerMs{ 0 };
    std::atomic<bool> bUserDone{ false };
    std::thread User([&] {
        const HWND hDlg =
            testsupport::WaitForWindow(testsupport::CWindowQuery().Thread(dwUiThread).Class("#32770"), 30000);
        bStalled = Peer.WaitForReadRequests(1, 15000);
        bSeenRunning = ::WaitForSingleObject(Active.hSeen, 15000) == WAIT_OBJECT_0;
        // The moment of the user's click: the launch may be back before the dialog's window has
        // gone from this thread's sight.
        u64Cancelled = ::GetTickCount64();
        if (hDlg)
        {
            testsupport::ClickButton(hDlg, IDCANCEL);
            testsupport::WaitForWindowGone(hDlg, 10000);
        }
        dwAnswerMs = Probe.AnswerMs(10000);
        bUserDone = true;
    });
    const std::string sFirst = LaunchError(*m_pAccount, m_uHeron, "");
    const ULONGLONG u64Returned = ::GetTickCount64();
    // A launch that is back already leaves the probe to the thread's own message loop, as the
    // client's window would.
    testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 60000);
    User.join();
    EXPECT_EQ("", sFirst);
    ASSERT_TRUE(bStalled);
    ASSERT_TRUE(bSeenRunning);
    // Generous against a loaded machine, well short of the socket's time-out of 20 s.
    EXPECT_LT(u64Returned - u64Cancelled.load(), 5000u) << "the cancelled read waited for the server";
    EXPECT_LT(dwAnswerMs.load(), 2000u) << "the window stood still after Cancel";
    EXPECT_FALSE(FileExists(sDir + "\\bin\\game.exe.report"));

    const std::string sSecond = LaunchError(*m_pAccount, m_uHeron, "-again");
    EXPECT_EQ("", sSecond);
    const std::string sReport = AwaitLaunchReport(sDir + "\\bin\\game.exe.report");
    ASSERT_FALSE(sReport.empty());
    EXPECT_EQ((std::vector<std::string>{ "-windowed", "-again" }), ReportValues(sReport, "arg"));
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, RelaunchAfterCancelTest,
                         testing::Values(tavonpeer::eContentStallRead, tavonpeer::eContentSilentRead),
                         [](const testing::TestParamInfo<tavonpeer::EContentAction>& Info) {
                             return std::string(Info.param == tavonpeer::eContentStallRead ? "ClosingWhenLetGo"
                                                                                           : "SilentHeldOpen");
                         });

// A launch whose refresh waits for the authentication server and whose opening waits for the
// content server, as the user meets it with slow servers: one dialog from the refresh's wait to
// the end of the opening, saying each wait in turn, never leaving the screen between them; the
// program starts once both servers have answered.
TEST_F(FacadeTest, TheLaunchsRefreshAndItsOpeningShowInOneDialog)
{
    SServedHeron Heron(*this, "bin\\game.exe -windowed");
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartWithEmptyHeronCache(Heron.Provider, &sDir));

    tavonpeer::CContentServerPeer& Content = Heron.Server.Peer();
    accounttests::Peer().PushScript(tavonpeer::SScript::HeldAtCommand(9));
    Content.PushScript(tavonpeer::SContentScript(tavonpeer::eContentHoldRead));
    const DWORD dwUiThread = ::GetCurrentThreadId();
    std::atomic<HWND> hRefresh{ nullptr };
    std::atomic<HWND> hOpening{ nullptr };
    std::atomic<bool> bHeld{ false };
    std::atomic<bool> bRead{ false };
    std::atomic<bool> bRefreshStillShown{ false };
    std::atomic<bool> bUserDone{ false };
    testsupport::CDialogWatch Watch(testsupport::CWindowQuery().Thread(dwUiThread));
    std::thread User([&] {
        const testsupport::CWindowQuery Dialogs = testsupport::CWindowQuery().Thread(dwUiThread).Class("#32770");
        hRefresh = testsupport::WaitForWindow(testsupport::CWindowQuery(Dialogs).Title(Zarn::CAuthServerWait::s_szDialogName), 15000);
        testsupport::SaveWindowShot(hRefresh.load(), "launch-refresh-wait");
        bHeld = accounttests::Peer().WaitForHeld(1, 15000);
        accounttests::Peer().ReleaseHeld();
        bRead = Content.WaitForReadRequests(1, 15000);
        hOpening = testsupport::WaitForWindow(
            testsupport::CWindowQuery(Dialogs).Where([](HWND h) { return testsupport::WindowText(h).compare(0, 8, "Loading ") == 0; }),
            15000);
        bRefreshStillShown = hOpening.load() && hOpening.load() == hRefresh.load();
        testsupport::SaveWindowShot(hOpening.load(), "launch-opening-wait");
        Content.ReleaseHeldReads();
        bUserDone = true;
    });
    const std::string sError = LaunchError(*m_pAccount, m_uHeron, "");
    testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 60000);
    User.join();
    Watch.Stop();

    EXPECT_EQ("", sError);
    EXPECT_TRUE(bHeld) << "the refresh never reached the server";
    EXPECT_TRUE(bRead) << "the opening never read";
    ASSERT_TRUE(hRefresh.load() != nullptr) << "no dialog showed the refresh's wait";
    EXPECT_TRUE(bRefreshStillShown) << "the opening showed a dialog of its own";
    testsupport::ExpectOneDialogThroughout(Watch);
    EXPECT_FALSE(::IsWindow(hRefresh.load())) << "the dialog outlived the launch";
    const std::string sReport = AwaitLaunchReport(sDir + "\\bin\\game.exe.report");
    EXPECT_FALSE(sReport.empty());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

// The same launch where the application has no cache yet: its creation shows in the refresh's
// dialog too, and the opening after it goes on there, so that the user sees one window from the
// refresh's wait to the end of the launch, never a second one for the creation nor the loading
// window come back after it.
TEST_F(FacadeTest, ALaunchThatMakesItsCacheShowsTheCreationInTheRefreshsDialog)
{
    SServedHeron Heron(*this, "bin\\game.exe -windowed");
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartSubscribedToHeron(Heron.Provider, &sDir));

    tavonpeer::CContentServerPeer& Content = Heron.Server.Peer();
    accounttests::Peer().PushScript(tavonpeer::SScript::HeldAtCommand(9));
    Content.PushScript(tavonpeer::SContentScript(tavonpeer::eContentHoldRead));
    const DWORD dwUiThread = ::GetCurrentThreadId();
    std::atomic<HWND> hRefresh{ nullptr };
    std::atomic<bool> bHeld{ false };
    std::atomic<bool> bRead{ false };
    std::atomic<bool> bUserDone{ false };
    testsupport::CDialogWatch Watch(testsupport::CWindowQuery().Thread(dwUiThread));
    std::thread User([&] {
        hRefresh = testsupport::WaitForWindow(testsupport::CWindowQuery()
                                                  .Thread(dwUiThread)
                                                  .Class("#32770")
                                                  .Title(Zarn::CAuthServerWait::s_szDialogName),
                                              15000);
        bHeld = accounttests::Peer().WaitForHeld(1, 15000);
        accounttests::Peer().ReleaseHeld();
        // The creation is over once the launch reads from the new cache.
        bRead = Content.WaitForReadRequests(1, 30000);
        testsupport::SaveWindowShot(hRefresh.load(), "launch-after-the-creation");
        Content.ReleaseHeldReads();
        bUserDone = true;
    });
    const std::string sError = LaunchError(*m_pAccount, m_uHeron, "");
    testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 60000);
    User.join();
    Watch.Stop();

    EXPECT_EQ("", sError);
    EXPECT_TRUE(bHeld) << "the refresh never reached the server";
    EXPECT_TRUE(bRead) << "the launch never read from the new cache";
    ASSERT_TRUE(hRefresh.load() != nullptr) << "no dialog showed the refresh's wait";
    SCOPED_TRACE(SeenDialogs(Watch));
    testsupport::ExpectOneDialogThroughout(Watch);
    EXPECT_TRUE(FileExists(sDir + "\\zcache.zcf")) << "no cache was made";
    EXPECT_FALSE(AwaitLaunchReport(sDir + "\\bin\\game.exe.report").empty());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
    EXPECT_EQ(0, m_CacheUi.m_nProgressRuns) << "the creation ran a dialog of its own";
}

// A launch that makes its cache with nothing to wait for before the creation (the refresh
// answered at once), against a content server that answers each log-in late: the creation
// brings the launch's dialog up itself, and the opening's wait for its log-in goes on in the
// same window, with no second dialog and no span without one.
TEST_F(FacadeTest, ALaunchThatMakesItsCacheShowsTheCreationAndTheOpeningInOneDialog)
{
    SServedHeron Heron(*this, "bin\\game.exe -windowed");
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartSubscribedToHeron(Heron.Provider, &sDir));
    // Longer than the quiet time, so that the opening's wait shows whatever the machine's speed.
    Heron.Server.Peer().SetLoginDelayMs(2 * Zarn::CCacheOpeningThread::cdwQuietMs);

    const DWORD dwUiThread = ::GetCurrentThreadId();
    testsupport::CDialogWatch Watch(testsupport::CWindowQuery().Thread(dwUiThread));
    const std::string sError = LaunchError(*m_pAccount, m_uHeron, "");
    Watch.Stop();

    EXPECT_EQ("", sError);
    SCOPED_TRACE(SeenDialogs(Watch));
    ASSERT_FALSE(Watch.Seen().empty()) << "no dialog showed the launch";
    testsupport::ExpectOneDialogThroughout(Watch);
    EXPECT_EQ(0, m_CacheUi.m_nProgressRuns) << "the creation ran a dialog of its own";
    EXPECT_TRUE(FileExists(sDir + "\\zcache.zcf")) << "no cache was made";
    EXPECT_FALSE(AwaitLaunchReport(sDir + "\\bin\\game.exe.report").empty());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

namespace {

// Tells when the application's loader has opened its cache and begun to load.
using SLoadingStarted = SAppCalledBack<&Zarn::CAccount::SetAppCacheLoadingStartedCallback>;

} // namespace

// A launch that makes its cache logs in on every content server connection it opens. The new
// cache's loader starts loading once the launch is over, never beside the launch's own opening,
// which would end the loader's opening mid-way: a connection opened, its opening exchange done,
// and closed with no log-in. Each log-in is answered late, so that an opening ended so shows
// whatever the machine's speed.
TEST_F(FacadeTest, ALaunchThatMakesItsCacheOpensNoContentConnectionWithoutALogIn)
{
    SServedHeron Heron(*this, "bin\\game.exe -windowed");
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartSubscribedToHeron(Heron.Provider, &sDir));
    tavonpeer::CContentServerPeer& Content = Heron.Server.Peer();
    Content.SetLoginDelayMs(2 * Zarn::CCacheOpeningThread::cdwQuietMs);
    const SLoadingStarted Started(*m_pAccount, m_uHeron);

    const std::string sError = LaunchError(*m_pAccount, m_uHeron, "");
    EXPECT_EQ("", sError);
    EXPECT_FALSE(AwaitLaunchReport(sDir + "\\bin\\game.exe.report").empty());
    // The loader's opening logs in too, after the launch.
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(Started.hSeen, 60000)) << "the new cache's loading never started";

    // The creation's connection and the launch's have ended; the loader's stays while it loads.
    EXPECT_TRUE(Content.WaitForFinished(2, 30000));
    size_t uOpened = 0;
    std::vector<size_t> vecWithoutLogIn;
    for (const tavonpeer::SContentRecord& Record : Content.Records())
    {
        if (Record.vecReceived.empty())
            continue;
        ++uOpened;
        if (Record.vecLogin.empty())
            vecWithoutLogIn.push_back(Record.uIndex);
    }
    EXPECT_GE(uOpened, 2u);
    EXPECT_EQ(std::vector<size_t>(), vecWithoutLogIn) << "connections opened and closed with no log-in, of " << uOpened;
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

// A launch that makes its cache, the authentication server leaving the content ticket's request
// (command 10) unanswered with the link open: Cancel ends the creation's wait for the ticket as
// it ends its reads. The dialog goes, the window answers while the launch winds down, the
// launch ends long before the socket's time limit, with no box and no cache file left.
TEST_F(FacadeTest, CancelWhileACreationWaitsForItsContentTicketEndsTheLaunchAtOnce)
{
    const winddowntest::CSilentServerLimit Limit(accounttests::Peer(), 40000);
    cachetest::COneFileServer Server(m_uHeron, 2);
    ServeHeronAsTheLaunchee(Server, "bin\\game.exe");
    // The client's own way to the content server: the tickets come from the authentication server.
    Zarn::COneFileCacheProvider Provider(Zarn::CCacheOneFileFixedBlock::TEnvironment(),
                                         &Zarn::CLauncher::GetRolloverCallback());
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartSubscribedToHeron(Provider, &sDir));

    tavonpeer::CPeer& Peer = accounttests::Peer();
    const size_t uSilenced = Peer.NumSilenced();
    Peer.SetDefaultScript(tavonpeer::SScript::SilentAtCommand(10));
    const DWORD dwUiThread = ::GetCurrentThreadId();
    winddowntest::CThreadWindow Window([] {});
    std::atomic<bool> bDialog{ false };
    std::atomic<bool> bSilenced{ false };
    std::atomic<bool> bAnswered{ false };
    std::atomic<bool> bDialogGone{ false };
    std::atomic<ULONGLONG> u64Cancelled{ 0 };
    std::thread User([&] {
        const HWND hDlg = testsupport::WaitForWindow(
            testsupport::CWindowQuery().Thread(dwUiThread).Where(
                [](HWND hWnd) { return ::GetDlgItem(hWnd, IDC_INSTALL_PROGRESS) != nullptr; }),
            30000);
        bDialog = hDlg != nullptr;
        bSilenced = Peer.WaitForSilenced(uSilenced + 1, 30000);
        if (!hDlg)
            return;
        u64Cancelled = ::GetTickCount64();
        testsupport::ClickButton(hDlg, IDCANCEL);
        DWORD_PTR uResult = 0;
        bAnswered = ::SendMessageTimeoutA(Window.Handle(), winddowntest::CThreadWindow::cuRunMessage, 0, 0,
                                          SMTO_NORMAL, 10000, &uResult) != 0;
        bDialogGone = testsupport::WaitUntil([&] { return !::IsWindow(hDlg) || !::IsWindowVisible(hDlg); }, 20000);
    });
    const winddowntest::SLaunchEnd End = winddowntest::RunToItsEnd([&] { m_pAccount->Launch(m_uHeron, 0, ""); });
    const ULONGLONG u64Ended = ::GetTickCount64();
    User.join();

    ASSERT_TRUE(bDialog) << "no dialog showed the creation";
    ASSERT_TRUE(bSilenced) << "the creation never asked for its content ticket";
    EXPECT_TRUE(bAnswered) << "the window did not answer while the launch wound down";
    EXPECT_TRUE(Window.m_bRan);
    EXPECT_TRUE(bDialogGone);
    EXPECT_LT(u64Ended - u64Cancelled.load(), 10000u) << "the launch waited for the silent server";
    EXPECT_EQ("", End.sError);
    EXPECT_TRUE(End.bCancelled);
    EXPECT_FALSE(FileExists(sDir + "\\zcache.zcf")) << "the abandoned creation left its file";
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty()) << m_Ui.m_vecBoxes[0].sText;
    EXPECT_TRUE(m_CacheUi.Messages().empty());
}

// A launch asked for from the window while this process's cancelled launch still winds down
// (its cache held, and seen taken by the application's loader): the user is told that the
// previous launch still ends, at once, before any request to the server; nothing opens the
// cache a second time on the same thread.
TEST_F(FacadeTest, ALaunchFromTheWindowWhileACancelledLaunchWindsDownIsToldItStillEnds)
{
    cachetest::COneFileServer Server(m_uHeron, 2);
    ServeHeronAsTheLaunchee(Server, "bin\\game.exe");
    winddowntest::CDeferredAbortProvider Provider(Server.Environment(nullptr),
                                                  &Zarn::CLauncher::GetRolloverCallback());
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartWithEmptyHeronCache(Provider, &sDir));

    SWentActive Active(*m_pAccount, m_uHeron);
    // As a double-click on the application in the main window asks for it.
    size_t uServerConnections = 0;
    std::string sRelaunchError = "<none>";
    winddowntest::CThreadWindow Window([&] {
        uServerConnections = accounttests::Peer().NumConnections();
        sRelaunchError = LaunchError(*m_pAccount, m_uHeron, "-from-window");
    });
    tavonpeer::CContentServerPeer& Peer = Server.Peer();
    Peer.PushScript(tavonpeer::SContentScript(tavonpeer::eContentSilentRead, 0));
    const DWORD dwUiThread = ::GetCurrentThreadId();
    Provider.DeferOn(dwUiThread);
    std::atomic<bool> bStalled{ false };
    std::atomic<bool> bSeenRunning{ false };
    std::atomic<bool> bEnding{ false };
    std::atomic<bool> bAnswered{ false };
    std::thread User([&] {
        const HWND hDlg =
            testsupport::WaitForWindow(testsupport::CWindowQuery().Thread(dwUiThread).Class("#32770"), 30000);
        bStalled = Peer.WaitForReadRequests(1, 15000);
        bSeenRunning = ::WaitForSingleObject(Active.hSeen, 15000) == WAIT_OBJECT_0;
        if (hDlg)
            testsupport::ClickButton(hDlg, IDCANCEL);
        // The mark comes once the launch winds down; its read stays out until the abort goes.
        bEnding = testsupport::WaitUntil(
            [&] {
                HANDLE hMark =
                    ::OpenMutexA(SYNCHRONIZE, FALSE, Zarn::CLauncher::GetEndingMarkName(m_uHeron).c_str());
                if (hMark)
                    ::CloseHandle(hMark);
                return hMark != nullptr;
            },
            15000);
        DWORD_PTR uResult = 0;
        bAnswered = ::SendMessageTimeoutA(Window.Handle(), winddowntest::CThreadWindow::cuRunMessage, 0, 0,
                                          SMTO_NORMAL, 20000, &uResult) != 0;
        Provider.ReleaseAborts();
    });
    const std::string sFirst = LaunchError(*m_pAccount, m_uHeron, "");
    Provider.ReleaseAborts();
    User.join();
    EXPECT_EQ("", sFirst);
    ASSERT_TRUE(bStalled);
    ASSERT_TRUE(bSeenRunning);
    ASSERT_TRUE(bEnding);
    ASSERT_TRUE(bAnswered);
    ASSERT_TRUE(Window.m_bRan);
    EXPECT_EQ(Zarn::CLauncher::LaunchStillEndingText("Heron: Gold\\Edition"), sRelaunchError);
    EXPECT_EQ(std::vector<int>(), CommandsSince(uServerConnections)) << "the refused launch asked the server first";
    EXPECT_FALSE(FileExists(sDir + "\\bin\\game.exe.report"));
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

namespace {

std::string LetGoEventName(uint32_t uAppId)
{
    return "TavonFacadeLetGo_" + std::to_string(uAppId);
}

std::string HoldingEventName(uint32_t uAppId)
{
    return "TavonFacadeHolding_" + std::to_string(uAppId);
}

// Another process's cancelled launch of the application as it winds down: it holds the cache
// and the "ending" mark until told to let go, then lets the cache go first and the mark after
// it, as a launch does. 0: it held and let go; 1: the cache could not be taken; 2: no word
// to let go came.
TAVON_CHILD_PROCESS(HoldCacheAsAnEndingLaunch)
{
    const uint32_t uAppId = static_cast<uint32_t>(std::stoul(vecArgs.at(0)));
    HANDLE hLetGo = ::OpenEventA(SYNCHRONIZE, FALSE, LetGoEventName(uAppId).c_str());
    HANDLE hHolding = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, HoldingEventName(uAppId).c_str());
    if (!hLetGo || !hHolding)
        return 1;
    int nResult = 0;
    try
    {
        Zarn::CCacheAccessMutex Lock(uAppId, true);
        HANDLE hMark = ::CreateMutexA(nullptr, TRUE, Zarn::CLauncher::GetEndingMarkName(uAppId).c_str());
        ::SetEvent(hHolding);
        if (::WaitForSingleObject(hLetGo, 30000) != WAIT_OBJECT_0)
            nResult = 2;
        Lock.Release();
        if (hMark)
        {
            ::ReleaseMutex(hMark);
            ::CloseHandle(hMark);
        }
    }
    catch (const std::exception&)
    {
        nResult = 1;
    }
    ::CloseHandle(hLetGo);
    ::CloseHandle(hHolding);
    return nResult;
}

// A launch of the application while a child process of the given name holds its cache, told
// by a named event that it holds and by another when it may let go. fnUser runs on a thread of
// its own beside the launch; the holder may let go once it has returned, or once the launch is
// over.
struct SLaunchBesideAHolder
{
    bool bHeld = false;   // the holder said that it holds
    std::string sError;   // what the launch threw
    int nHolderExit = -1; // the holder's exit code
};

SLaunchBesideAHolder LaunchBesideAHolder(Zarn::CAccount& Account, uint32_t uAppId, const char* szHolder,
                                         const std::function<void()>& fnUser)
{
    SLaunchBesideAHolder Result;
    HANDLE hLetGo = ::CreateEventA(nullptr, TRUE, FALSE, LetGoEventName(uAppId).c_str());
    HANDLE hHolding = ::CreateEventA(nullptr, TRUE, FALSE, HoldingEventName(uAppId).c_str());
    if (hLetGo && hHolding)
    {
        testsupport::CChild Child(szHolder, { std::to_string(uAppId) });
        const HANDLE ahHolding[2] = { hHolding, Child.Handle() };
        Result.bHeld = Child.Started() && ::WaitForMultipleObjects(2, ahHolding, FALSE, 30000) == WAIT_OBJECT_0 &&
                       ::WaitForSingleObject(hHolding, 0) == WAIT_OBJECT_0;
        if (Result.bHeld)
        {
            std::thread User([&] {
                fnUser();
                ::SetEvent(hLetGo);
            });
            Result.sError = LaunchError(Account, uAppId, "");
            ::SetEvent(hLetGo);
            User.join();
        }
        ::SetEvent(hLetGo);
        Result.nHolderExit = Child.Wait(30000);
    }
    for (HANDLE h : { hLetGo, hHolding })
        if (h)
            ::CloseHandle(h);
    return Result;
}

} // namespace

// A launch while another process's cancelled launch still holds the cache and its "ending"
// mark: the facade waits, with the window answering, until the mark goes, then starts the
// program, instead of saying that the application runs.
TEST_F(FacadeTest, ALaunchWaitsForAnotherProcesssEndingLaunchThenStartsTheProgram)
{
    SServedHeron Heron(*this, "bin\\game.exe");
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartWithEmptyHeronCache(Heron.Provider, &sDir));

    // The window's message comes only where the launch handles the thread's messages: in its
    // wait for the other process. It tells the other process to let go.
    testsupport::CProbeWindow Probe;
    std::atomic<bool> bLetGoInTheWait{ false };
    const SLaunchBesideAHolder Launch = LaunchBesideAHolder(*m_pAccount, m_uHeron, "HoldCacheAsAnEndingLaunch",
                                                            [&] { bLetGoInTheWait = Probe.AnswerMs(30000) <= 30000; });
    ASSERT_TRUE(Launch.bHeld) << "the other process holds nothing";
    EXPECT_EQ(0, Launch.nHolderExit) << "1: the other process could not take the cache, 2: no word to let go came";
    const std::string sError = Launch.sError;
    EXPECT_TRUE(bLetGoInTheWait);
    EXPECT_EQ("", sError);
    EXPECT_FALSE(AwaitLaunchReport(sDir + "\\bin\\game.exe.report").empty());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

namespace {

// Another holder of the application's cache lock that has not said so yet (a loader between two
// looks for those who want the cache): the lock alone, without the event that tells the holder
// that somebody wants it, until told to let go. 0: it held and let go; 1: the lock could not be
// taken; 2: no word to let go came.
TAVON_CHILD_PROCESS(HoldCacheLockQuietly)
{
    const uint32_t uAppId = static_cast<uint32_t>(std::stoul(vecArgs.at(0)));
    HANDLE hLetGo = ::OpenEventA(SYNCHRONIZE, FALSE, LetGoEventName(uAppId).c_str());
    HANDLE hHolding = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, HoldingEventName(uAppId).c_str());
    HANDLE hLock = ::CreateMutexA(nullptr, FALSE, Zarn::CCacheAccessMutex::GetMutexName(uAppId).c_str());
    int nResult = 1;
    if (hLetGo && hHolding && hLock && ::WaitForSingleObject(hLock, 10000) == WAIT_OBJECT_0)
    {
        ::SetEvent(hHolding);
        nResult = ::WaitForSingleObject(hLetGo, 30000) == WAIT_OBJECT_0 ? 0 : 2;
        ::ReleaseMutex(hLock);
    }
    for (HANDLE h : { hLetGo, hHolding, hLock })
        if (h)
            ::CloseHandle(h);
    return nResult;
}

} // namespace

// A launch whose cache's lock another holder keeps a while (a loader gives it up only at its
// next look): the window answers while the launch waits for it to check the cache, and the
// program starts once the lock is free.
TEST_F(FacadeTest, TheWindowAnswersWhileALaunchWaitsForTheCachesLock)
{
    SServedHeron Heron(*this, "bin\\game.exe");
    std::string sDir;
    ASSERT_NO_FATAL_FAILURE(StartWithEmptyHeronCache(Heron.Provider, &sDir));

    // Once the launch wants the lock, the window is asked while the lock is still held: far
    // beyond any machine's pace, and short of the lock's own time-out (10 s).
    testsupport::CProbeWindow Probe;
    std::atomic<bool> bWanted{ false };
    std::atomic<bool> bAnsweredWhileHeld{ false };
    const SLaunchBesideAHolder Launch = LaunchBesideAHolder(*m_pAccount, m_uHeron, "HoldCacheLockQuietly", [&] {
        bWanted = testsupport::WaitUntil(
            [&] {
                HANDLE hEvent =
                    ::OpenEventA(SYNCHRONIZE, FALSE, Zarn::CCacheAccessMutex::GetEventName(m_uHeron).c_str());
                if (hEvent)
                    ::CloseHandle(hEvent);
                return hEvent != nullptr;
            },
            30000);
        bAnsweredWhileHeld = bWanted && Probe.AnswerMs(8000) <= 8000;
    });
    ASSERT_TRUE(Launch.bHeld) << "the other holder holds nothing";
    EXPECT_EQ(0, Launch.nHolderExit) << "1: the other holder could not take the lock, 2: no word to let go came";
    const std::string sError = Launch.sError;
    EXPECT_TRUE(bWanted) << "the launch never asked for the lock";
    EXPECT_TRUE(bAnsweredWhileHeld) << "the window stood still while the launch waited for the lock";
    EXPECT_EQ("", sError);
    EXPECT_FALSE(AwaitLaunchReport(sDir + "\\bin\\game.exe.report").empty());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

namespace {

// Where the end of a cache file was lost, as a machine that went down may leave it.
enum class ECut
{
    eInsideDescriptor,
    eInsideDirectory,
    eInsideBlockTable,
    eInsideReplacementList,
    eInsideFsTree,
    eInsideDataHeader,
    eAtDataStart,
    eAtBlockBoundary,
    eInsideBlock,
    eAfterLastBlock
};

struct SCutCase
{
    const char* szName;
    ECut eCut;
};

// The cut's length, from the file's own tables.
uint64_t CutLength(ECut eCut, const cachetest::TCacheFileReport& Layout)
{
    using Zarn::CCacheFileLayout;
    const uint32_t N = Layout.uMaxEntries;
    const uint64_t u64DataStart = Layout.uDataStart;
    switch (eCut)
    {
    case ECut::eInsideDescriptor:
        return 20;
    case ECut::eInsideDirectory:
        return CCacheFileLayout::DirectoryEntryOffset(N / 2) + 5;
    case ECut::eInsideBlockTable:
        return CCacheFileLayout::BatEntryOffset(N, N / 2) + 2;
    case ECut::eInsideReplacementList:
        return CCacheFileLayout::LruOffset(N) + CCacheFileLayout::cuLruHeaderSize +
               CCacheFileLayout::cuLruEntrySize * static_cast<uint64_t>(N / 2) + 3;
    case ECut::eInsideFsTree:
        return CCacheFileLayout::FsTreeOffset(N) + Layout.uFsTreeSize / 2;
    case ECut::eInsideDataHeader:
        return CCacheFileLayout::DataHeaderOffset(N, Layout.uFsTreeSize) + 10;
    case ECut::eAtDataStart:
        return u64DataStart;
    case ECut::eAtBlockBoundary:
        return u64DataStart + 3 * static_cast<uint64_t>(Layout.uBlockSize);
    case ECut::eInsideBlock:
        return u64DataStart + 3 * static_cast<uint64_t>(Layout.uBlockSize) + 100;
    case ECut::eAfterLastBlock:
        break;
    }
    return CCacheFileLayout::CalculateDataEnd(u64DataStart, N, Layout.uBlockSize);
}

bool CutFile(const std::string& sPath, uint64_t u64Length)
{
    HANDLE hFile = ::CreateFileA(sPath.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER liLength;
    liLength.QuadPart = static_cast<LONGLONG>(u64Length);
    const bool bCut = ::SetFilePointerEx(hFile, liLength, nullptr, FILE_BEGIN) && ::SetEndOfFile(hFile);
    ::CloseHandle(hFile);
    return bCut;
}

class CutCacheLaunchTest : public FacadeTest, public testing::WithParamInterface<SCutCase>
{
};

} // namespace

// A cache file that lost its end, then the client started (its loaders run) and the
// application launched: the application's folder never gets a byte the content server did
// not send, the damaged file is offered for re-creation, and the launch then succeeds. Only
// the space after the last block, which no table names, may go unnoticed.
TEST_P(CutCacheLaunchTest, StartAndLaunchMendTheCacheAndKeepTheFolderTrue)
{
    cachetest::COneFileServer Server(m_uHeron, 2);
    Server.AddFile("bin\\game.exe", ReadFileBytes(WindowsPath(TAVON_TEST_LAUNCHEE_PROGRAM)),
                   testcontent::CContentBuilder::cuRequiredForLaunch);
    Server.AddFile("readme.txt", cachetest::PatternBytes(100000, 7), testcontent::CContentBuilder::cuRequiredForLaunch);
    Server.Publish();
    m_Catalogue.vecApps[1].vecLaunchOptions[0].sCommandLine = "bin\\game.exe";
    // A cache made anew takes the smallest size.
    m_Catalogue.vecApps[1].u32MinCacheFileSizeMB = 8;
    m_Catalogue.vecApps[1].u32MaxCacheFileSizeMB = 24;
    ServeCatalogue(m_Catalogue);
    Zarn::COneFileCacheProvider Provider(Server.Environment(nullptr), &Zarn::CLauncher::GetRolloverCallback());
    // A start of the client, as a process of its own with a ticket cache of its own.
    const auto StartClient = [&](const CThreadSafeRefCountedPtr<Zarn::CTicketCache>& rcpTickets) {
        Zarn::CAccount::TServices Services =
            OneFileServices(Provider, m_Desktop.Path(), m_Programs.Path(), m_CacheUi, m_Ui);
        Services.TicketCache = rcpTickets;
        m_pAccount.reset(new Zarn::CAccount(Services));
        m_pAccount->Init("Client", m_Root.Path());
        LogOn();
    };
    const std::string sDir = m_Root / "heron";
    const std::string sCacheFile = sDir + "\\zcache.zcf";
    const std::string sReportPath = sDir + "\\bin\\game.exe.report";
    const auto ExpectFolderTrue = [&] {
        for (const char* szFile : { "bin\\game.exe", "readme.txt" })
            EXPECT_TRUE(ReadFileBytes(sDir + "\\" + szFile) == Server.FileBytes(szFile)) << szFile;
    };

    // A first launch fills the cache and the folder.
    StartClient(CThreadSafeRefCountedPtr<Zarn::CTicketCache>(new Zarn::CTicketCache));
    ASSERT_TRUE(m_pAccount->Subscribe("Gold"));
    ASSERT_TRUE(::CreateDirectoryA(sDir.c_str(), nullptr));
    delete Provider.CreateCache(sDir, 8u << 20, 8192, m_uHeron, 2, "alice", true);
    m_pAccount->Launch(m_uHeron, 0, "");
    ASSERT_FALSE(AwaitLaunchReport(sReportPath).empty());
    ExpectFolderTrue();
    m_pAccount.reset();

    const cachetest::TCacheFileReport Layout = cachetest::CheckCacheFileBytes(ReadFileBytes(sCacheFile));
    ASSERT_TRUE(Layout.IsSound()) << Layout.Text();
    ASSERT_TRUE(CutFile(sCacheFile, CutLength(GetParam().eCut, Layout)));
    ASSERT_TRUE(::DeleteFileA(sReportPath.c_str()));

    StartClient(CThreadSafeRefCountedPtr<Zarn::CTicketCache>(new Zarn::CTicketCache));
    m_pAccount->StartCacheLoaders();
    m_CacheUi.m_dqMessageAnswers.push_back(IDYES);
    const std::string sLaunchError = LaunchError(*m_pAccount, m_uHeron, "");
    EXPECT_EQ("", sLaunchError);
    EXPECT_FALSE(AwaitLaunchReport(sReportPath).empty()) << "the second launch";
    ExpectFolderTrue();

    const std::vector<loadertest::SMessage> vecBoxes = m_CacheUi.Messages();
    if (GetParam().eCut == ECut::eAfterLastBlock)
    {
        EXPECT_TRUE(vecBoxes.empty());
    }
    else
    {
        ASSERT_EQ(1u, vecBoxes.size());
        EXPECT_EQ(0u, vecBoxes[0].sText.find("The Heron: Gold\\Edition cache file is damaged and cannot be repaired:"))
            << vecBoxes[0].sText;
        EXPECT_EQ(std::string::npos, vecBoxes[0].sText.find("errno 0")) << vecBoxes[0].sText;
    }
    m_pAccount.reset();
    cachetest::TCacheFileCheckOptions Options;
    Options.bCheckFileSize = GetParam().eCut != ECut::eAfterLastBlock;
    const cachetest::TCacheFileReport After = cachetest::CheckCacheFileBytes(ReadFileBytes(sCacheFile), Options);
    EXPECT_TRUE(After.IsSound()) << After.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutCacheLaunchTest,
    testing::Values(SCutCase{ "InsideTheDescriptor", ECut::eInsideDescriptor },
                    SCutCase{ "InsideTheDirectory", ECut::eInsideDirectory },
                    SCutCase{ "InsideTheBlockTable", ECut::eInsideBlockTable },
                    SCutCase{ "InsideTheReplacementList", ECut::eInsideReplacementList },
                    SCutCase{ "InsideTheFileSystemTree", ECut::eInsideFsTree },
                    SCutCase{ "InsideTheDataHeader", ECut::eInsideDataHeader },
                    SCutCase{ "WhereTheDataStarts", ECut::eAtDataStart },
                    SCutCase{ "AtABlockBoundary", ECut::eAtBlockBoundary },
                    SCutCase{ "InsideABlock", ECut::eInsideBlock },
                    SCutCase{ "AfterTheLastBlock", ECut::eAfterLastBlock }),
    [](const testing::TestParamInfo<SCutCase>& Info) { return std::string(Info.param.szName); });
