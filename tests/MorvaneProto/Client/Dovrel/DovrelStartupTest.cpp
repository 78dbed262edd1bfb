// The client's start-up and exit run in the test's process against the project's peer: the
// application object with its boxes, version resource, self-update program and folder picker
// stood in for, everything else real (configuration, activity log, shared registry file,
// Windows registry, the version check over the network, the hand-off's process start).
#include "MorvaneProto/Client/Dovrel/DovrelStartupTestSupport.h"

#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/Dovrel.h"
#include "MorvaneProto/Client/Dovrel/TrayIcon.h"
#include "Common/Registry/Win32Registry.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Pellorn/UpdateJournal.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace dovreltest;

namespace {

const char* const cszRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The stand-in updater's report: command line, own path, current folder.
struct SUpdaterRecord
{
    std::string sCommandLine;
    std::string sModule;
    std::string sCurrent;
};

bool ReadUpdaterRecord(const std::string& sPath, SUpdaterRecord& record)
{
    const std::string sText = ReadFileBytes(sPath);
    const size_t uFirst = sText.find('\n');
    const size_t uSecond = uFirst == std::string::npos ? std::string::npos : sText.find('\n', uFirst + 1);
    const size_t uThird = uSecond == std::string::npos ? std::string::npos : sText.find('\n', uSecond + 1);
    if (uThird == std::string::npos)
        return false;
    record.sCommandLine = sText.substr(0, uFirst);
    record.sModule = sText.substr(uFirst + 1, uSecond - uFirst - 1);
    record.sCurrent = sText.substr(uSecond + 1, uThird - uSecond - 1);
    return true;
}

std::string Upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The facade, telling when it goes.
class CProbeAccount : public Zarn::CAccount
{
public:
    explicit CProbeAccount(bool* pbDeleted) : m_pbDeleted(pbDeleted) {}
    ~CProbeAccount() override { *m_pbDeleted = true; }

private:
    bool* m_pbDeleted;
};

} // namespace

TEST(DovrelStartupTest, FirstStartWithoutServerShowsTheNetworkBoxUnlessInBackground)
{
    const struct
    {
        const char* szArgs;
        bool bBox;
    } aCases[] = { { "", true }, { "/background", false }, { "/background 12 0", false }, { "12 0", true } };
    CStartupEnvironment env("", eNoServer);
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szArgs);
        SStartupScript script;
        script.sArgs = c.szArgs;
        const SStartupResult result = env.RunStartup(script);
        EXPECT_FALSE(result.bInitInstance);
        if (c.bBox)
        {
            ASSERT_EQ(1u, result.vecBoxes.size());
            EXPECT_EQ(Zarn::cszNetworkError, result.vecBoxes[0].sText);
            EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), result.vecBoxes[0].uStyle);
        }
        else
        {
            EXPECT_TRUE(result.vecBoxes.empty());
        }
        // Start-up ended at the version check: neither the picker nor the logon ran.
        EXPECT_TRUE(result.vecPickerCalls.empty());
        EXPECT_EQ(0u, result.nLogonDialogs);
    }
}

// The version check meets a server that takes the connection and never answers: the wait's
// dialog comes, and its Cancel ends the start at once as a failed check does, without the
// network box (the user chose it) and before the picker or the logon.
TEST(DovrelStartupTest, VersionCheckThatTheUserCancelsEndsTheStartWithoutABox)
{
    CStartupEnvironment env("", eServer);
    env.Peer().SetDefaultScript(tavonpeer::SScript(tavonpeer::eSilent, tavonpeer::eAtHandshake));
    const SCancelledStart cancelled = env.CancelAtTheWait(SStartupScript());
    ExpectCancelledPromptly(cancelled);
    ExpectStartIndicated(cancelled, Zarn::cszStartConnectingTip);
    EXPECT_FALSE(cancelled.Result.bInitInstance);
    EXPECT_TRUE(cancelled.Result.vecPickerCalls.empty());
    EXPECT_EQ(0u, cancelled.Result.nLogonDialogs);
    EXPECT_EQ(1u, env.Peer().NumConnections());
    EXPECT_NE(std::string::npos, env.ActivityLog().find("Start-up ended by the user")) << env.ActivityLog();
}

// A start at log-on ("/background") whose version check meets a silent server: its icon says
// within a second that it connects, and no dialog comes over what the user does meanwhile; the
// check ends at its socket limit as a failed one does, with no box, and the icon goes.
TEST(DovrelStartupTest, BackgroundStartShowsItsIconAndWaitsWithoutADialog)
{
    CStartupEnvironment env("", eServer);
    env.SetSocketTimeoutMs(3000);
    env.Peer().SetDefaultScript(tavonpeer::SScript(tavonpeer::eSilent, tavonpeer::eAtHandshake));
    SStartupScript script;
    script.sArgs = "/background";
    std::string sResultPath;
    std::unique_ptr<CChild> pChild = env.StartStartup(script, sResultPath);
    ASSERT_TRUE(pChild->Started());
    const DWORD dwChild = ::GetProcessId(pChild->Handle());
    const auto Ended = [&] { return ::WaitForSingleObject(pChild->Handle(), 0) == WAIT_OBJECT_0; };

    // Watched until the start ends by itself: its icon's first showing, and any dialog.
    const CWindowQuery dialog = CWindowQuery().Process(dwChild).Title(Zarn::CAuthServerWait::s_szDialogName);
    std::vector<std::string> vecIcons;
    uint64_t u64IconMs = 0;
    bool bDialog = false;
    EXPECT_TRUE(WaitUntil([&] {
        if (vecIcons.empty())
        {
            vecIcons = ShellTrayIcons(dwChild);
            u64IconMs = MsSinceCreation(pChild->Handle());
        }
        bDialog = bDialog || FindTopWindow(dialog) != nullptr;
        return Ended();
    }, 60000));
    printf("the background start's icon: %llu ms after the process's creation\n",
           static_cast<unsigned long long>(u64IconMs));
    EXPECT_EQ(std::vector<std::string>{ StartIcon(Zarn::cszStartConnectingTip) }, vecIcons);
    EXPECT_LT(u64IconMs, cu64StartIconBoundMs) << "the start's icon came late";
    EXPECT_FALSE(bDialog) << "the wait's dialog showed over a start at log-on";
    EXPECT_EQ(0, pChild->Wait(60000));
    const SStartupResult result = CStartupEnvironment::ReadResult(sResultPath);
    EXPECT_TRUE(result.bCompleted);
    EXPECT_FALSE(result.bInitInstance);
    for (const SBox& box : result.vecBoxes)
        ADD_FAILURE() << "a box showed: " << box.sText;
    EXPECT_EQ(std::vector<std::string>(), result.vecTrayIcons) << "an icon stayed after the start";
    EXPECT_NE(std::string::npos, env.ActivityLog().find("no answer from the authentication server"))
        << env.ActivityLog();
}

namespace {

// The start's icon as the start makes it, in the test's process: its window untitled, then
// titled with the tooltip, then the icon added. Those two steps come the first time the
// window is asked for its title, as when the start goes on between two reads of a look.
struct SStartIconInTheMaking
{
    CTrayIcon tray;
    WNDPROC pfnProc = nullptr;
    bool bStepped = false;

    void Step()
    {
        bStepped = true;
        tray.SetWindowText(Zarn::cszStartConnectingTip);
        tray.AddIcon();
    }
};
SStartIconInTheMaking* g_pStartIcon = nullptr;

LRESULT CALLBACK StepOnTitleRead(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    const LRESULT lResult = ::CallWindowProcA(g_pStartIcon->pfnProc, hWnd, uMsg, wParam, lParam);
    if (uMsg == WM_GETTEXT && !g_pStartIcon->bStepped)
        g_pStartIcon->Step();
    return lResult;
}

} // namespace

// The shell's icons of a process are listed with the title that each icon shows: a start that
// goes on between the look's reads gives either no icon yet or the icon with its title, never
// an icon with the title that came before it.
TEST(DovrelStartupTest, TrayIconListingPairsEachIconWithTheTitleItShows)
{
    SStartIconInTheMaking icon;
    HICON hIcon = ::LoadIconA(nullptr, MAKEINTRESOURCEA(32512) /* IDI_APPLICATION */);
    ASSERT_TRUE(icon.tray.Create(nullptr, 0, Zarn::cszStartConnectingTip, hIcon, Zarn::cuStartTrayIconId, FALSE));
    g_pStartIcon = &icon;
    icon.pfnProc = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(
        icon.tray.m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&StepOnTitleRead)));
    const std::vector<std::string> vecIcon{ StartIcon(Zarn::cszStartConnectingTip) };

    const std::vector<std::string> vecFirst = ShellTrayIcons(::GetCurrentProcessId());
    EXPECT_TRUE(vecFirst.empty() || vecFirst == vecIcon) << (vecFirst.empty() ? "" : vecFirst[0]);
    if (!icon.bStepped)
        icon.Step();
    EXPECT_EQ(vecIcon, ShellTrayIcons(::GetCurrentProcessId()));

    ::SetWindowLongPtrA(icon.tray.m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(icon.pfnProc));
    g_pStartIcon = nullptr;
    icon.tray.Destroy();
}

TEST(DovrelStartupTest, NetworkBoxNamesTheSupportPage)
{
    EXPECT_EQ(0u, std::string(Zarn::cszNetworkError)
                      .find("Sorry - unable to connect to a Tavon server.Please check your network connections and "
                            "firewall settings.\n\nIf you have web access but not Tavon access then you may wish "
                            "to\ncheck "));
    const std::string sText(Zarn::cszNetworkError);
    EXPECT_EQ(sText.size() - strlen(" and try again later"), sText.rfind(" and try again later"));
}

TEST(DovrelStartupTest, OutOfDateHandsOverUnlessAutoUpdateIsExactlyDisable)
{
    const struct
    {
        const char* szAutoUpdate;
        bool bHandOver;
    } aCases[] = { { "disable", false }, { "Disable", true }, { "DISABLE", true }, { "", true } };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(std::string("AutoUpdate=") + c.szAutoUpdate);
        const std::string sConfig = *c.szAutoUpdate ? std::string("AutoUpdate=") + c.szAutoUpdate + "\n" : "";
        CStartupEnvironment env(sConfig, eServer);
        // The server wants file version 1.0.5; the client is 1.0.4.
        env.SetRequiredVersion({ { 1, 0, 0, 0, 1, 0, 5, 0 } });
        const std::string sCopy = env.ClientFolder() + "\\temp.exe";
        const std::string sRecordPath = env.Temp() / "updater.txt";
        ::SetEnvironmentVariableA("TAVON_TEST_UPDATER_RECORD", sRecordPath.c_str());

        SStartupScript script;
        script.File = { { 1, 0, 4, 0 } };
        const SStartupResult result = env.RunStartup(script);
        EXPECT_FALSE(result.bInitInstance);

        if (!c.bHandOver)
        {
            ASSERT_EQ(1u, result.vecBoxes.size());
            EXPECT_EQ("Client out-of-date and AutoUpdater disabled", result.vecBoxes[0].sText);
            EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), result.vecBoxes[0].uStyle);
            EXPECT_FALSE(common::CFileUtil::FileExists(sRecordPath));
            EXPECT_FALSE(common::CFileUtil::FileExists(sCopy));
            continue;
        }
        EXPECT_TRUE(result.vecBoxes.empty());
        SUpdaterRecord record;
        ASSERT_TRUE(WaitUntil([&] { return ReadUpdaterRecord(sRecordPath, record); }, 30000))
            << "the self-update program did not report";
        // Started by its full path, quoted on its command line, with the host and "0", as
        // "temp.exe" in the client's folder, which is its current folder too: the one rule
        // the updater goes by.
        EXPECT_EQ("\"" + record.sModule + "\" update.tavon.example 0", record.sCommandLine);
        EXPECT_EQ(Upper(env.ClientFolder()), Upper(record.sCurrent));
        EXPECT_EQ(Upper(sCopy), Upper(record.sModule));
        EXPECT_TRUE(StandInUpdaterBytes() == ReadFileBytes(record.sModule)) << "the program started is not the one carried";
    }
}

// The updater cannot delete its own copy while it runs: the client's next start does, unless an
// update of its folder still runs. Whatever stood at the name before is overwritten by the next
// hand-off.
TEST(DovrelStartupTest, TheUpdatersCopyGoesAtTheNextStartOnceNoUpdateRuns)
{
    CStartupEnvironment env("AutoUpdate=disable\n", eServer);
    env.SetRequiredVersion({ { 2, 0, 0, 0, 0, 0, 0, 0 } });
    const std::string sCopy = env.ClientFolder() + "\\temp.exe";
    SStartupScript script;
    script.sArgs = "/background";

    // An update runs (its lock held): the copy stays.
    ASSERT_TRUE(WriteFileBytes(sCopy, "an updater that runs"));
    {
        HANDLE hLock = ::CreateMutexA(nullptr, TRUE, Zarn::UpdateLockName(env.ClientFolder()).c_str());
        ASSERT_NE(nullptr, hLock);
        EXPECT_FALSE(env.RunStartup(script).bInitInstance);
        ::ReleaseMutex(hLock);
        ::CloseHandle(hLock);
    }
    EXPECT_EQ("an updater that runs", ReadFileBytes(sCopy));

    // None runs: the copy goes.
    EXPECT_FALSE(env.RunStartup(script).bInitInstance);
    EXPECT_FALSE(common::CFileUtil::FileExists(sCopy));
}

// A journal that cannot be read: set aside when nothing an update left is in the folder, else
// kept and the refusal logged; never passed over unseen.
TEST(DovrelStartupTest, DamagedUpdateJournalIsLoggedAtTheStart)
{
    CStartupEnvironment env("AutoUpdate=disable\n", eServer);
    env.SetRequiredVersion({ { 2, 0, 0, 0, 0, 0, 0, 0 } });
    const std::string sJournal = env.ClientFolder() + "\\TavonUpdate.jnl";
    const std::string sLeft = env.ClientFolder() + "\\Tavon.exe.old";
    SStartupScript script;
    script.sArgs = "/background";
    ASSERT_TRUE(WriteFileBytes(sJournal, "TavonUpdate journal 1\r\nswa"));
    ASSERT_TRUE(WriteFileBytes(sLeft, "a client kept by an update"));

    EXPECT_FALSE(env.RunStartup(script).bInitInstance);
    EXPECT_NE(std::string::npos, env.ActivityLog().find("An earlier update could not be finished or undone: The update "
                                                        "journal " + sJournal + " is damaged, and the folder "))
        << env.ActivityLog();
    EXPECT_EQ("TavonUpdate journal 1\r\nswa", ReadFileBytes(sJournal));

    ASSERT_TRUE(::DeleteFileA(sLeft.c_str()));
    EXPECT_FALSE(env.RunStartup(script).bInitInstance);
    EXPECT_NE(std::string::npos, env.ActivityLog().find("The update journal " + sJournal + " is damaged; the folder "
                                                        "held no copy that an update left, so it was set aside as "
                                                        "TavonUpdate.jnl.damaged"))
        << env.ActivityLog();
    EXPECT_FALSE(common::CFileUtil::FileExists(sJournal));
    EXPECT_EQ("TavonUpdate journal 1\r\nswa", ReadFileBytes(sJournal + ".damaged"));
}

// Start-up's first steps, before the single-instance rule and the server: the activity log
// and the client's own folder. A failure there is told like any other (the box unless in the
// background, and the log when it is open) and the program ends cleanly, once.
TEST(DovrelStartupTest, FolderOrLogThatCannotBeWrittenIsToldAndEndsCleanly)
{
    const std::string sUnwritable = "Unable to write to the current Tavon application folder.\n"
                                    "Please move Tavon.exe to a folder where you have write privileges.\n";
    const struct
    {
        const char* szWhat;
        const char* szArgs;
        bool bFolderMissing;
        bool bLogUnopenable;
        bool bBox;
    } aCases[] = {
        { "client folder missing", "", true, false, true },
        { "client folder missing, launch mode", "12 0", true, false, true },
        { "client folder missing, in the background", "/background", true, false, false },
        { "activity log cannot be opened", "", false, true, true },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CStartupEnvironment env("", eServer);
        if (c.bFolderMissing)
        {
            ASSERT_TRUE(::RemoveDirectoryA(env.ClientFolder().c_str()));
        }
        // A folder where the log file would go.
        const std::string sLog = env.Temp() / "activity.log";
        if (c.bLogUnopenable)
        {
            ASSERT_TRUE(::CreateDirectoryA(sLog.c_str(), nullptr));
        }
        SStartupScript script;
        script.sArgs = c.szArgs;
        const SStartupResult result = env.RunStartup(script);
        EXPECT_FALSE(result.bInitInstance);
        const std::string sReason = c.bLogUnopenable ? "Failed to open logfile " + sLog : sUnwritable;
        if (c.bBox)
        {
            ASSERT_EQ(1u, result.vecBoxes.size());
            EXPECT_EQ(sReason, result.vecBoxes[0].sText);
            EXPECT_EQ(static_cast<uint32_t>(MB_ICONEXCLAMATION), result.vecBoxes[0].uStyle);
        }
        else
        {
            EXPECT_EQ(0u, result.vecBoxes.size());
        }
        if (!c.bLogUnopenable)
        {
            // The log's first line of it: the log writes its own line ends.
            EXPECT_NE(std::string::npos, env.ActivityLog().find("Start-up failed: " + sReason.substr(0, sReason.find('\n'))))
                << env.ActivityLog();
        }
        EXPECT_TRUE(result.vecSteps.empty() || result.vecSteps == std::vector<std::string>{ "box" });
        EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);
        // Nothing reached the server, and the missing folder was not made.
        EXPECT_EQ(0u, env.Peer().NumConnections());
        EXPECT_EQ(!c.bFolderMissing, common::CFileUtil::DirectoryExists(env.ClientFolder()));
    }
}

TEST(DovrelStartupTest, BadCommandLineIsShownOrInBackgroundLogged)
{
    const struct
    {
        const char* szArgs;
        const char* szError;
        bool bBox;
    } aCases[] = {
        { "/backgroundX", "bad command line option: backgroundX", true },
        { "/background abc", "Invalid command line launch app: abc", false },
        { "42 3 \"open", "Missing end-quote in command line: 42 3 \"open", true },
    };
    CStartupEnvironment env("", eServer);
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szArgs);
        SStartupScript script;
        script.sArgs = c.szArgs;
        const SStartupResult result = env.RunStartup(script);
        EXPECT_FALSE(result.bInitInstance);
        if (c.bBox)
        {
            ASSERT_EQ(1u, result.vecBoxes.size());
            EXPECT_EQ(c.szError, result.vecBoxes[0].sText);
            EXPECT_EQ(static_cast<uint32_t>(MB_ICONEXCLAMATION), result.vecBoxes[0].uStyle);
        }
        else
        {
            EXPECT_TRUE(result.vecBoxes.empty());
        }
        EXPECT_NE(std::string::npos, env.ActivityLog().find(c.szError)) << env.ActivityLog();
    }
    // Nothing reached the server.
    EXPECT_EQ(0u, env.Peer().NumConnections());
}

TEST(DovrelStartupTest, CacheRootIsAskedForWhenMissingOrGone)
{
    CStartupEnvironment env("", eServer);
    env.Enter();
    const std::string sChosen = env.Temp() / "chosen root";
    ASSERT_TRUE(::CreateDirectoryA(sChosen.c_str(), nullptr));
    CTestApp app(env.Lock(), "");
    app.EnsureAppKey();
    auto rcpRegistry = GetClientRegistry();

    // No "RootDir": the picker starts in the current folder and keeps it; cancel ends.
    EXPECT_FALSE(app.EnsureCacheRootDir());
    ASSERT_EQ(1u, app.m_vecPickerCalls.size());
    EXPECT_EQ(Upper(env.CurrentFolder()), Upper(app.m_vecPickerCalls[0].first));
    EXPECT_TRUE(app.m_vecPickerCalls[0].second);
    EXPECT_FALSE(rcpRegistry->ValueExists("Client", "RootDir"));

    // A choice is stored.
    app.m_sPick = sChosen;
    EXPECT_TRUE(app.EnsureCacheRootDir());
    std::string sStored;
    rcpRegistry->GetStringValue("Client", "RootDir", sStored);
    EXPECT_EQ(sChosen, sStored);

    // A stored root that exists is taken without asking.
    app.m_vecPickerCalls.clear();
    EXPECT_TRUE(app.EnsureCacheRootDir());
    EXPECT_TRUE(app.m_vecPickerCalls.empty());

    // A root whose folder went asks again, from "C:\" this time.
    rcpRegistry->SetStringValue("Client", "RootDir", env.Temp() / "gone");
    app.m_sPick.clear();
    EXPECT_FALSE(app.EnsureCacheRootDir());
    ASSERT_EQ(1u, app.m_vecPickerCalls.size());
    EXPECT_EQ("C:\\", app.m_vecPickerCalls[0].first);
    EXPECT_FALSE(app.m_vecPickerCalls[0].second);

    // A "RootDir" of the wrong type is dropped and asked for.
    rcpRegistry->DeleteValue("Client", "RootDir");
    rcpRegistry->SetUnsignedNumberValue("Client", "RootDir", 7);
    app.m_vecPickerCalls.clear();
    EXPECT_FALSE(app.EnsureCacheRootDir());
    EXPECT_EQ(1u, app.m_vecPickerCalls.size());
    EXPECT_FALSE(rcpRegistry->ValueExists("Client", "RootDir"));
}

TEST(DovrelStartupTest, RunAtLogOnValueQuotesTheProgramPath)
{
    const CSessionLock lock(cszRunValueLock);
    auto rcpWindows = registry::CWin32CurrentUserRegistry::GetInstance();
    Zarn::CDovrelApp::SetRunAtStartup(true);
    std::string sValue;
    rcpWindows->GetStringValue(cszRunKey, "Tavon", sValue);
    char szProgram[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szProgram, MAX_PATH);
    EXPECT_EQ(std::string("\"") + szProgram + "\" /background", sValue);
    EXPECT_TRUE(Zarn::CDovrelApp::IsRunAtStartup());

    // The old unquoted form is not taken for the client's own.
    rcpWindows->SetStringValue(cszRunKey, "Tavon", std::string(szProgram) + " /background");
    EXPECT_FALSE(Zarn::CDovrelApp::IsRunAtStartup());

    Zarn::CDovrelApp::SetRunAtStartup(false);
    EXPECT_FALSE(rcpWindows->ValueExists(cszRunKey, "Tavon"));
    EXPECT_FALSE(Zarn::CDovrelApp::IsRunAtStartup());
    // Turning off what is off changes nothing.
    Zarn::CDovrelApp::SetRunAtStartup(false);
}

TEST(DovrelStartupTest, ExitRemovesAnEmptyClientKeyWithTheRunValue)
{
    auto rcpWindows = registry::CWin32CurrentUserRegistry::GetInstance();
    CStartupEnvironment env("", eServer);
    env.Enter();
    const struct
    {
        const char* szWhat;
        bool bFillKey;
        bool bGone;
    } aCases[] = { { "with a value", true, false }, { "empty", false, true } };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CTestApp app(env.Lock(), "");
        app.EnsureAppKey();
        auto rcpRegistry = GetClientRegistry();
        if (c.bFillKey)
            rcpRegistry->SetStringValue("Client", "RootDir", env.Temp().Path());
        else
            rcpRegistry->DeleteValueNoThrow("Client", "RootDir");
        Zarn::CDovrelApp::SetRunAtStartup(true);
        app.ExitInstance();
        EXPECT_EQ(!c.bGone, rcpRegistry->KeyExists("Client"));
        EXPECT_EQ(!c.bGone, rcpWindows->ValueExists(cszRunKey, "Tavon"));
        EXPECT_TRUE(app.m_vecBoxes.empty());
        Zarn::CDovrelApp::SetRunAtStartup(false);
    }
}

TEST(DovrelStartupTest, ExitEndsTheFacadeWhateverTheRegistryTidyUpMeets)
{
    CStartupEnvironment env("", eNoServer);
    env.Enter();
    const struct
    {
        const char* szWhat;
        bool bClientKey;
    } aCases[] = {
        // Start-up ended before it made the key: the tidy-up meets a registry error.
        { "no Client key", false },
        { "a Client key with a value", true },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        if (c.bClientKey)
        {
            GetClientRegistry()->CreateKey("Client", false);
            GetClientRegistry()->SetStringValue("Client", "RootDir", env.Temp().Path());
        }
        bool bDeleted = false;
        CTestApp app(env.Lock(), "/background");
        app.m_fnCreateAccount = [&] { return new CProbeAccount(&bDeleted); };
        EXPECT_FALSE(app.InitInstance());
        ASSERT_NE(nullptr, app.GetAccount());
        EXPECT_FALSE(bDeleted);
        app.ExitInstance();
        EXPECT_TRUE(bDeleted);
        EXPECT_EQ(nullptr, app.GetAccount());
        EXPECT_TRUE(app.m_vecBoxes.empty());
    }
}
