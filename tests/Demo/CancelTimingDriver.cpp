// The driver of `tools/run-client.sh --cancel-timing`: measures how long the client's main
// window takes to answer while a user cancels a launch whose content server has hung (the demo
// peer started with --content-silent: every read stays unanswered with the link open). Another
// thread asks the window for WM_NULL every 20 ms throughout and keeps the longest wait of each
// phase; the driver prints one line per phase and what the client told the user.
//
//   TavonCancelTimingDriver <client program> <client folder> <cache root>
//                           [--silent-login <switch file> | --slow-login |
//                            --auth-silent <switch file> <peer's log> [<silent point>] | --actions |
//                            --exit <rounds>]
//
// With --silent-login the content server answers until the driver creates the switch file
// (the peer's --content-silent-login-while), and from then on holds every log-in silent with
// the link open: the driver makes the demo's cache with a first launch, then double-clicks
// the demo with the server silent at the log-in, measures until a dialog comes, cancels it,
// and, with the server answering again, launches once more. A client that shows no dialog is
// given the server back after 30 s (as a server restarted), and the driver waits for its
// launch to come back.
//
// The phases: the first launch up to its loading dialog; Cancel and the launch's wind-down (as
// long as its "ending" mark lasts); a relaunch right after a Cancel; a relaunch once the
// wind-down has ended; and Exit right after a Cancel, which must log out and end the client.
// With --auth-silent it is the authentication server that goes silent while the switch file
// exists (the peer's --auth-silent-while): the driver logs on with the server answering (the
// passphrase not kept), then, with the server silent for each in turn, subscribes, double-clicks
// the demo on My Games (the launch's refresh), refreshes the account on the Subscriptions page,
// unsubscribes and exits (the log-out); for each it notes when the wait's dialog came, cancels
// it at once, notes when it went and whether a box followed, and lets the server answer again
// (subscribing for real before the launch needs it). The window is measured over each action.
// Then the user ends the client while a wait's dialog shows, in a client started anew for each
// way: the server silent at a Refresh of the account, the dialog up, the tray icon's menu's Exit,
// or the window closed as the system's "End task" closes it; the server answers again for the
// log-out, and the driver says when the dialog went and the client ended, and fails unless the
// peer's log (the file it writes its output to) shows the log-out acknowledged. With the server
// silent at the content ticket's request (silent point 10), the double-click is a launch that
// makes its cache and waits for its ticket, and the user ends each client anew in that wait
// instead: a double-click on the demo, the creation's dialog up, then the tray's Exit or the
// window closed.
// With --slow-login the content server answers each log-in 3 s late (the peer's
// --content-login-delay-ms): the driver double-clicks the demo, whose cache is made, and notes
// until the demo starts every dialog the launch shows, each text it says, and the spans with no
// dialog on the screen between the first dialog and the demo's start; then it exits.
//
// With --actions every server answers at once: the driver subscribes, launches the demo twice
// (the first launch makes its cache, the second starts it from there), unsubscribes and exits,
// and prints the window's longest wait over each action, from the click until what it brought
// (the demo's window, the game listed or gone, the client's end) and its boxes answered.
//
// With --exit every server answers at once: in each round a client started anew logs on (the
// first also subscribes and launches the demo once, so that its cache is there for the
// background loader of every later round), shows the demo listed on My Games, and is told Exit
// as the tray's menu tells it (the command posted to the main window); the driver times from
// the post to the process's end (a wait on its handle) and prints each round, then the least,
// the median and the most. A round in which the client showed a box is said so, since its time
// holds the box's.
//
// Exit code 0 when every step came in time (the figures are the report, not a verdict).
#include "Demo/DriverSupport.h"
#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/CustomPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/InstallDlgResource.h"
#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPageResource.h"
#include "Peer/DemoService.h"
#include "Support/WindowDriver.h"

#include <windows.h>

#include <commctrl.h>
#include <prsht.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace demodriver;
using namespace testsupport;

namespace {

HWND Await(const std::string& sWhat, const std::function<HWND()>& fnFind, DWORD dwMs = cdwStepMs)
{
    HWND hFound = nullptr;
    if (!WaitUntil([&] { return (hFound = fnFind()) != nullptr; }, dwMs))
        throw CStepFailure(sWhat + " did not come in time");
    return hFound;
}

// How long each loading dialog is measured with its read out before the driver cancels it.
const DWORD cdwReadOutSpanMs = 1000;

bool MarkHeld()
{
    HANDLE hMark = ::OpenMutexA(SYNCHRONIZE, FALSE, (std::to_string(tavonpeer::cu32DemoAppId) + "_launch_ending").c_str());
    if (hMark)
        ::CloseHandle(hMark);
    return hMark != nullptr;
}

// Whether a launch holds or waits for the demo's cache (its lock's event exists).
bool CacheWanted()
{
    HANDLE hEvent = ::OpenEventA(SYNCHRONIZE, FALSE, (std::to_string(tavonpeer::cu32DemoAppId) + "_event").c_str());
    if (hEvent)
        ::CloseHandle(hEvent);
    return hEvent != nullptr;
}

// The launch's loading dialog with its read out. A first launch shows the cache's creation
// in a dialog of the same kind before it: a Cancel there would end another step.
bool IsFootprintDialog(HWND hWnd)
{
    return ::GetDlgItem(hWnd, IDC_INSTALL_PROGRESS) != nullptr && ::IsWindowVisible(hWnd) &&
           HasChildText(hWnd, "minimum footprint...");
}

// Asks the window for WM_NULL every 20 ms and keeps, per phase, the longest answer and how
// many answers took longer than half a second.
class CPinger
{
public:
    explicit CPinger(HWND hWnd) : m_hWnd(hWnd), m_bStop(false), m_sPhase("start")
    {
        m_Thread = std::thread([this] { Run(); });
    }
    ~CPinger() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    // The main window of a client started anew.
    void Window(HWND hWnd)
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_hWnd = hWnd;
    }
    void Phase(const std::string& sPhase)
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_sPhase = sPhase;
        m_vecOrder.push_back(sPhase);
        m_mapFigures[sPhase].u64Start = ::GetTickCount64();
    }
    void Print()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        for (const std::string& sPhase : m_vecOrder)
        {
            const SFigures& F = m_mapFigures[sPhase];
            printf("cancel-timing: %-58s longest answer %5lu ms, answers over 500 ms: %u of %u\n", sPhase.c_str(),
                   static_cast<unsigned long>(F.dwLongest), F.uSlow, F.uCount);
            // When each slow answer was asked for, to be set beside the phase's other figures.
            for (const std::pair<ULONGLONG, DWORD>& Slow : F.vecSlow)
                printf("cancel-timing:   an answer of %lu ms asked %lu ms into the phase\n",
                       static_cast<unsigned long>(Slow.second), static_cast<unsigned long>(Slow.first - F.u64Start));
        }
    }

private:
    struct SFigures
    {
        DWORD dwLongest = 0;
        unsigned uSlow = 0;
        unsigned uCount = 0;
        ULONGLONG u64Start = 0;
        // Each answer over 500 ms: when it was asked for, and how long it took.
        std::vector<std::pair<ULONGLONG, DWORD>> vecSlow;
    };
    void Run()
    {
        while (!m_bStop)
        {
            std::string sPhase;
            HWND hWnd = nullptr;
            {
                std::lock_guard<std::mutex> Lock(m_Mutex);
                sPhase = m_sPhase;
                hWnd = m_hWnd;
            }
            // A client that has ended answers nothing until the next one's window is given.
            if (!::IsWindow(hWnd))
            {
                ::Sleep(20);
                continue;
            }
            const ULONGLONG u64Start = ::GetTickCount64();
            DWORD_PTR uResult = 0;
            ::SendMessageTimeoutA(hWnd, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &uResult);
            const DWORD dwMs = static_cast<DWORD>(::GetTickCount64() - u64Start);
            {
                std::lock_guard<std::mutex> Lock(m_Mutex);
                SFigures& F = m_mapFigures[sPhase];
                F.dwLongest = std::max(F.dwLongest, dwMs);
                F.uSlow += dwMs > 500 ? 1 : 0;
                if (dwMs > 500)
                    F.vecSlow.emplace_back(u64Start, dwMs);
                ++F.uCount;
            }
            ::Sleep(20);
        }
    }
    HWND m_hWnd;
    std::atomic<bool> m_bStop;
    std::mutex m_Mutex;
    std::string m_sPhase;
    std::vector<std::string> m_vecOrder;
    std::map<std::string, SFigures> m_mapFigures;
    std::thread m_Thread;
};

// The title of the dialog the client shows while it waits for the authentication server.
const char* const cszAuthWaitTitle = "Waiting for the Tavon server";
// The client's tray icon as the shell reaches it: its hidden window's class and the message it
// takes the icon's mouse events by.
const char* const cszTrayWindowClass = "TavonTrayIconWindow";
const char* const cszTrayNotifyMessage = "ZARN_UWM_ICON_NOTIFY";
// A wait's dialog for the authentication server: its own, or the loading dialog of a launch
// that shows the wait as one of its steps (a cache's creation waiting for its content ticket).
HWND FindWaitDialog(DWORD dwPid)
{
    if (HWND hWnd = FindTopWindow(CWindowQuery().Title(cszAuthWaitTitle).Process(dwPid)))
        return hWnd;
    return FindTopWindow(CWindowQuery().Process(dwPid).Where(
        [](HWND hWnd) { return ::GetDlgItem(hWnd, IDC_INSTALL_PROGRESS) != nullptr && ::IsWindowVisible(hWnd); }));
}

// How long a client that shows no wait's dialog keeps the authentication server silent.
const DWORD cdwAuthSilentSpanMs = 15000;

// How long a client that shows no dialog keeps the server silent at the log-in.
const DWORD cdwSilentLoginSpanMs = 30000;

bool PathThere(const std::string& sPath)
{
    return ::GetFileAttributesA(sPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// How long the peer may take to take up a switch: it looks every 20 ms, so only a machine
// stalled far beyond any load lets this pass. A failure then says what the switch and the peer
// showed.
const DWORD cdwPeerSwitchMs = 60000;

// Makes the peer's switch file come or go, and waits for the peer's acknowledgement (its file
// FILE.applied, there while the server is silent). A delete that meets the file open elsewhere
// is tried again: a switch file left behind would keep the server silent for good.
void SwitchPeer(const std::string& sSwitch, bool bSilent, const std::string& sWhat, const std::string& sPeerLog)
{
    const std::string sApplied = sSwitch + ".applied";
    DWORD dwLastError = 0;
    const auto fnSet = [&] {
        if (PathThere(sSwitch) == bSilent)
            return true;
        if (bSilent)
        {
            HANDLE hFile = ::CreateFileA(sSwitch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr);
            if (hFile == INVALID_HANDLE_VALUE)
                dwLastError = ::GetLastError();
            else
                ::CloseHandle(hFile);
        }
        else if (!::DeleteFileA(sSwitch.c_str()))
        {
            dwLastError = ::GetLastError();
        }
        return PathThere(sSwitch) == bSilent;
    };
    if (!WaitUntil(fnSet, cdwPeerSwitchMs))
        throw CStepFailure(std::string("the switch file ") + sSwitch + " could not be " +
                           (bSilent ? "made" : "deleted") + " within " + std::to_string(cdwPeerSwitchMs / 1000) +
                           " s (error " + std::to_string(dwLastError) + ")");
    if (!WaitUntil([&] { return PathThere(sApplied) == bSilent; }, cdwPeerSwitchMs))
        throw CStepFailure("the peer did not switch " + sWhat + (bSilent ? " to silent" : " to answering") +
                           " within " + std::to_string(cdwPeerSwitchMs / 1000) + " s: the switch file is " +
                           (PathThere(sSwitch) ? "there" : "gone") + ", its acknowledgement " +
                           (PathThere(sApplied) ? "there" : "gone") +
                           (sPeerLog.empty() ? std::string() : "; the peer's log ends:\n" + LastLines(sPeerLog, 10)));
}

class CRun
{
public:
    CRun(const std::string& sProgram, const std::string& sClientFolder, const std::string& sCacheRoot,
         const std::string& sSilentLoginSwitch = std::string(), const std::string& sAuthSilentSwitch = std::string(),
         const std::string& sPeerLog = std::string(), const std::string& sAuthSilentPoint = std::string())
        : m_sProgram(sProgram), m_sClientFolder(sClientFolder), m_sCacheRoot(sCacheRoot),
          m_sSilentLoginSwitch(sSilentLoginSwitch), m_sAuthSilentSwitch(sAuthSilentSwitch), m_sPeerLog(sPeerLog),
          m_sAuthSilentPoint(sAuthSilentPoint)
    {
    }
    ~CRun()
    {
        if (m_pi.hProcess)
        {
            if (::WaitForSingleObject(m_pi.hProcess, 0) != WAIT_OBJECT_0)
                ::TerminateProcess(m_pi.hProcess, 3);
            ::CloseHandle(m_pi.hProcess);
        }
    }
    void Run();
    // The run against a server silent at the log-in, with the demo's cache made first.
    void RunSilentLogin();
    // The run against an authentication server silent at each action the user starts.
    void RunAuthSilent();
    // The run against a content server that answers each log-in late: a launch that makes its
    // cache, from the double-click to the demo's start.
    void RunSlowLogin();
    // The run against servers that answer at once: each action the user starts, measured.
    void RunActions();
    // Rounds of a client started anew, logged on with its demo subscribed and cached, and told
    // Exit: the time from the command's post to the process's end.
    void RunExits(unsigned uRounds);
    // The figures so far, also after a step that failed.
    void PrintFigures()
    {
        if (m_pPinger)
        {
            m_pPinger->Stop();
            m_pPinger->Print();
        }
    }

private:
    void StartAndLogOn();
    void Subscribe();
    // The Subscriptions page, shown, with the demo's subscription chosen in its list.
    HWND ChooseDemoSubscription();
    void DoubleClickDemo();
    // Silences the authentication server, or lets it answer, once the peer says so.
    void SetAuthSilent(bool bSilent);
    // One action with the authentication server silent: its wait's dialog, Cancel, what followed.
    void AuthSilentAction(const std::string& sPhase, const std::function<void()>& fnAction, bool bEndsClient = false);
    // A client started anew and logged on; the authentication server silent at its account
    // refresh, the user ends the client while the wait's dialog shows (the tray's Exit, or the
    // system's close): the log-out must reach the server, with the server answering again.
    // bLaunch: the wait is a double-click's launch that makes the demo's cache instead.
    void ExitDuringAWait(const std::string& sPhase, bool bFromTheTray, bool bLaunch = false);
    // The log-outs that the peer's log shows acknowledged, without a deviation.
    unsigned AcknowledgedLogouts() const;
    // The lines of the peer's log that hold the text.
    unsigned PeerLogCount(const std::string& sLine) const;
    // Answers the boxes of the client that show now; returns their texts.
    std::vector<std::string> AnswerBoxes(int nAnswer);
    // The loading dialog of the launch; boxes on the way are answered Yes and reported.
    HWND AwaitLoadingDialog();
    // The demo's window once the launch has started it; boxes on the way are answered Yes.
    HWND AwaitDemo(DWORD dwMs = cdwStepMs);
    void CloseDemo(HWND hDemo);
    // The run's last step: Exit, the boxes it shows answered and reported, the client's end
    // awaited and timed; then the figures.
    void ExitAtTheEnd(const std::string& sPhase);
    // Holds the content server's log-ins silent, or lets them be answered, once the peer says so.
    void SetLogInSilent(bool bSilent);
    // The client's activity log, as the configuration in its folder names it.
    std::string ClientLog() const { return ActivityLogOf(m_sClientFolder + "\\TavonApp.cfg"); }
    // Every top-level window of the client, shown or not, with its texts: what the user has
    // before them at a step.
    void SayWindows(const std::string& sWhen)
    {
        for (HWND hWnd : FindTopWindows(CWindowQuery().Process(m_pi.dwProcessId).Hidden()))
        {
            if (!::IsWindowVisible(hWnd) || hWnd == m_hMain)
                continue;
            std::string sAll;
            for (const std::string& sText : ChildTexts(hWnd))
                sAll += "[" + sText + "]";
            Say(sWhen + ": \"" + WindowText(hWnd) + "\" " + sAll);
        }
    }
    void Say(const std::string& sText)
    {
        printf("cancel-timing: %s\n", sText.c_str());
        fflush(stdout);
    }

    std::string m_sProgram;
    std::string m_sClientFolder;
    std::string m_sCacheRoot;
    std::string m_sSilentLoginSwitch;
    std::string m_sAuthSilentSwitch;
    std::string m_sPeerLog;
    std::string m_sAuthSilentPoint;
    PROCESS_INFORMATION m_pi = {};
    HWND m_hMain = nullptr;
    std::unique_ptr<CPinger> m_pPinger;
    unsigned m_uBoxes = 0;
    // The clients started and ended so far; their logs are numbered in that order.
    unsigned m_uClientsEnded = 0;
};

std::vector<std::string> CRun::AnswerBoxes(int nAnswer)
{
    std::vector<std::string> vecTexts;
    for (HWND hWnd : FindTopWindows(CWindowQuery().Process(m_pi.dwProcessId)))
    {
        if (!IsMessageBox(hWnd))
            continue;
        const SMessageBox Box = ReadMessageBox(hWnd);
        SaveWindowShot(hWnd, "cancel-timing-box-" + std::to_string(++m_uBoxes));
        vecTexts.push_back(Box.sText);
        // A box that offers no such answer (a notice with OK alone) is taken note of.
        if (!AnswerMessageBox(hWnd, nAnswer))
            AnswerMessageBox(hWnd, IDOK);
        WaitForWindowGone(hWnd, 10000);
    }
    return vecTexts;
}

void CRun::StartAndLogOn()
{
    // A client started anew after the last one ended. The ended one's log would be overwritten
    // by the new client's: it keeps it under its number (Tavon.1.log for the first, ...).
    if (m_pi.hProcess)
    {
        ::CloseHandle(m_pi.hProcess);
        m_pi = PROCESS_INFORMATION();
        ++m_uClientsEnded;
        const std::string sLog = ClientLog();
        const std::string::size_type uDot = sLog.rfind('.');
        if (!sLog.empty() && uDot != std::string::npos && uDot > sLog.find_last_of('\\'))
        {
            const std::string sKept = sLog.substr(0, uDot) + "." + std::to_string(m_uClientsEnded) + sLog.substr(uDot);
            if (!::MoveFileExA(sLog.c_str(), sKept.c_str(), MOVEFILE_REPLACE_EXISTING))
                Say("the log of client " + std::to_string(m_uClientsEnded) + " was not kept as " + sKept + " (error " +
                    std::to_string(::GetLastError()) + ")");
        }
    }
    if (!StartProgram(m_sProgram, m_sClientFolder, m_pi))
        throw CStepFailure("cannot start " + m_sProgram);
    const DWORD dwPid = m_pi.dwProcessId;
    // The picker comes at the first start only: a client started anew has its cache root.
    HWND hLogon = nullptr;
    HWND hPicker = Await("the cache root picker or the logon dialog", [&] {
        hLogon = FindTopWindow(CWindowQuery().Process(dwPid).Where(&IsLogonDialog));
        return hLogon ? hLogon : FindTopWindow(CWindowQuery().Title(cszPickerTitle).Process(dwPid));
    });
    if (hPicker != hLogon)
    {
        SetControlText(hPicker, cnPickerFolderBox, m_sCacheRoot);
        Post(hPicker, WM_COMMAND, IDOK, 0);
        WaitForWindowGone(hPicker, 15000);
        hLogon = Await("the logon dialog",
                       [&] { return FindTopWindow(CWindowQuery().Process(dwPid).Where(&IsLogonDialog)); });
    }
    SetControlText(hLogon, IDC_LOGON_USER_NAME, tavonpeer::cszDemoUser);
    SetControlText(hLogon, IDC_LOGON_PASSPHRASE, tavonpeer::cszDemoPassphrase);
    ClickButton(hLogon, IDOK);
    WaitForWindowGone(hLogon, 15000);
    m_hMain = Await("the main window", [&] {
        return FindTopWindow(CWindowQuery().Title("Tavon").Process(dwPid).Where(&IsMainSheet));
    });
}

HWND CRun::ChooseDemoSubscription()
{
    HWND hMain = m_hMain;
    if (!PageWith(hMain, IDC_SUBSCRIPTIONS_LIST))
        ClickButton(hMain, IDC_SHEET_PAGE_SUBSCRIPTIONS);
    HWND hPage = Await("the Subscriptions page", [hMain] { return PageWith(hMain, IDC_SUBSCRIPTIONS_LIST); });
    HWND hList = ::GetDlgItem(hPage, IDC_SUBSCRIPTIONS_LIST);
    const LRESULT lItem = SendBounded(hList, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(tavonpeer::cszDemoSubscriptionName));
    if (lItem < 0)
        throw CStepFailure("the Subscriptions page does not offer the demo");
    SendBounded(hList, LB_SETTOPINDEX, static_cast<WPARAM>(lItem));
    const int nHeight = static_cast<int>(SendBounded(hList, LB_GETITEMHEIGHT, static_cast<WPARAM>(lItem)));
    const LPARAM lPoint = MAKELPARAM(20, nHeight / 2);
    Post(hList, WM_LBUTTONDOWN, MK_LBUTTON, lPoint);
    Post(hList, WM_LBUTTONUP, 0, lPoint);
    return hPage;
}

void CRun::Subscribe()
{
    HWND hMain = m_hMain;
    HWND hPage = ChooseDemoSubscription();
    if (!WaitUntil([hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE).bEnabled; }, cdwStepMs))
        throw CStepFailure("SUBSCRIBE was not enabled");
    ClickButton(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE);
    // The question (Yes) and the thanks (OK).
    for (int nBox = 0; nBox < 2; ++nBox)
    {
        HWND hBox = Await("the subscription's box", [&] {
            return FindTopWindow(CWindowQuery().Process(m_pi.dwProcessId).Where(&IsMessageBox));
        });
        AnswerMessageBox(hBox, nBox == 0 ? IDYES : IDOK);
        WaitForWindowGone(hBox, 10000);
    }
    Await("the My Games page listing the demo", [hMain]() -> HWND {
        HWND hApps = PageWith(hMain, IDC_APPS_LIST);
        return hApps && SendBounded(::GetDlgItem(hApps, IDC_APPS_LIST), LVM_GETITEMCOUNT) == 1 ? hApps : nullptr;
    });
}

void CRun::DoubleClickDemo()
{
    HWND hMain = m_hMain;
    HWND hPage = Await("the My Games page", [hMain] { return PageWith(hMain, IDC_APPS_LIST); });
    HWND hList = ::GetDlgItem(hPage, IDC_APPS_LIST);
    const LRESULT lSpacing = SendBounded(hList, LVM_GETITEMSPACING, FALSE);
    const LPARAM lPoint = MAKELPARAM(LOWORD(lSpacing) / 2, 20);
    Post(hList, WM_LBUTTONDOWN, MK_LBUTTON, lPoint);
    Post(hList, WM_LBUTTONUP, 0, lPoint);
    Post(hList, WM_LBUTTONDBLCLK, MK_LBUTTON, lPoint);
    Post(hList, WM_LBUTTONUP, 0, lPoint);
}

HWND CRun::AwaitLoadingDialog()
{
    const DWORD dwPid = m_pi.dwProcessId;
    return Await("the loading dialog", [&]() -> HWND {
        for (const std::string& sText : AnswerBoxes(IDYES))
            Say("box on the way: " + sText);
        return FindTopWindow(CWindowQuery().Process(dwPid).Where(&IsFootprintDialog));
    });
}

HWND CRun::AwaitDemo(DWORD dwMs)
{
    return Await(
        "the demo application",
        [&]() -> HWND {
            for (const std::string& sText : AnswerBoxes(IDYES))
                Say("box on the way: " + sText);
            return FindTopWindow(CWindowQuery().Title(cszDemoTitle));
        },
        dwMs);
}

void CRun::CloseDemo(HWND hDemo)
{
    HANDLE hProcess = ::OpenProcess(SYNCHRONIZE, FALSE, ProcessOf(hDemo));
    Post(hDemo, WM_CLOSE);
    if (hProcess)
    {
        const bool bEnded = ::WaitForSingleObject(hProcess, 30000) == WAIT_OBJECT_0;
        ::CloseHandle(hProcess);
        if (!bEnded)
            throw CStepFailure("the demo did not end within 30 s");
    }
}

void CRun::SetLogInSilent(bool bSilent)
{
    SwitchPeer(m_sSilentLoginSwitch, bSilent, "its log-ins", std::string());
    Say(bSilent ? "the content server holds every log-in silent from now on" : "the content server answers again");
}

void CRun::RunSilentLogin()
{
    StartAndLogOn();
    Subscribe();
    m_pPinger.reset(new CPinger(m_hMain));

    m_pPinger->Phase("1 first launch (the cache is made), served");
    DoubleClickDemo();
    CloseDemo(AwaitDemo());
    // The demo has ended; the background loader may go on with the cache meanwhile.
    SetLogInSilent(true);

    m_pPinger->Phase("2 double-click, log-in silent, until a dialog");
    const ULONGLONG u64Click = ::GetTickCount64();
    DoubleClickDemo();
    HWND hDlg = nullptr;
    std::vector<std::string> vecTold;
    WaitUntil(
        [&] {
            for (const std::string& sText : AnswerBoxes(IDOK))
                vecTold.push_back(sText);
            hDlg = FindTopWindow(CWindowQuery().Process(m_pi.dwProcessId).Where(&IsFootprintDialog));
            return hDlg != nullptr || !vecTold.empty();
        },
        cdwSilentLoginSpanMs);
    for (const std::string& sText : vecTold)
        Say("the double-click with the log-in silent was told: " + sText);
    if (hDlg)
    {
        Say("the dialog came " + std::to_string(::GetTickCount64() - u64Click) + " ms after the double-click");
        SayWindows("shown with the log-in out");
        // Modal: the main window takes no input while the dialog shows.
        Say(std::string("the main window is ") + (::IsWindowEnabled(m_hMain) ? "enabled" : "disabled") +
            " while the dialog shows");
        m_pPinger->Phase("3 the dialog, log-in out (1 s)");
        // Not a wait for anything: the span over which the pinger measures the dialog.
        ::Sleep(cdwReadOutSpanMs);
        SaveWindowShot(hDlg, "silent-login-1-dialog");
        m_pPinger->Phase("4 Cancel, until the dialog has gone");
        const ULONGLONG u64Cancel = ::GetTickCount64();
        ClickButton(hDlg, IDCANCEL);
        if (!WaitForWindowGone(hDlg, 10000))
            throw CStepFailure("the dialog did not go within 10 s of Cancel");
        Say("the dialog went " + std::to_string(::GetTickCount64() - u64Cancel) + " ms after Cancel");
        m_pPinger->Phase("5 after Cancel (2 s)");
        // A box that followed the Cancel shows within this span; the window is measured meanwhile.
        WaitUntil(
            [&] {
                for (HWND hWnd : FindTopWindows(CWindowQuery().Process(m_pi.dwProcessId)))
                    if (IsMessageBox(hWnd))
                        return true;
                return false;
            },
            2000);
        std::vector<std::string> vecAfter = AnswerBoxes(IDOK);
        for (const std::string& sText : vecAfter)
            Say("Cancel was followed by the box: " + sText);
        if (vecAfter.empty())
            Say("no box followed the Cancel");
        SaveWindowShot(m_hMain, "silent-login-2-main-window-after-cancel");
        Say(std::string("the cache's lock is ") + (CacheWanted() ? "wanted or held" : "free"));
        m_pPinger->Phase("6 relaunch, the server answering again");
        SetLogInSilent(false);
        const ULONGLONG u64Relaunch = ::GetTickCount64();
        DoubleClickDemo();
        HWND hDemo = AwaitDemo();
        Say("the relaunch started the demo " + std::to_string(::GetTickCount64() - u64Relaunch) +
            " ms after its double-click");
        CloseDemo(hDemo);
    }
    else
    {
        Say("no dialog within " + std::to_string(cdwSilentLoginSpanMs / 1000) + " s of the double-click");
        SaveWindowShot(m_hMain, "silent-login-1-main-window-without-dialog");
        m_pPinger->Phase("3 the server answers again, until the launch comes back");
        SetLogInSilent(false);
        const ULONGLONG u64Back = ::GetTickCount64();
        HWND hDemo = AwaitDemo(180000);
        Say("the launch started the demo " + std::to_string(::GetTickCount64() - u64Click) +
            " ms after its double-click, " + std::to_string(::GetTickCount64() - u64Back) +
            " ms after the server answered again");
        CloseDemo(hDemo);
    }

    ExitAtTheEnd("7 Exit");
}

void CRun::SetAuthSilent(bool bSilent)
{
    SwitchPeer(m_sAuthSilentSwitch, bSilent, "its authentication server", m_sPeerLog);
}

void CRun::AuthSilentAction(const std::string& sPhase, const std::function<void()>& fnAction, bool bEndsClient)
{
    SetAuthSilent(true);
    m_pPinger->Phase(sPhase);
    Say(sPhase + ", the authentication server silent");
    const DWORD dwPid = m_pi.dwProcessId;
    const auto fnEnded = [&] { return ::WaitForSingleObject(m_pi.hProcess, 0) == WAIT_OBJECT_0; };
    const ULONGLONG u64Start = ::GetTickCount64();
    fnAction();
    // The action's own question (Subscribe's, Unsubscribe's) is answered Yes on the way.
    HWND hDlg = nullptr;
    ULONGLONG u64Answered = 0;
    WaitUntil(
        [&] {
            for (const std::string& sText : AnswerBoxes(IDYES))
            {
                u64Answered = ::GetTickCount64();
                Say("  box before the dialog: " + sText);
            }
            hDlg = FindWaitDialog(dwPid);
            return hDlg != nullptr || fnEnded();
        },
        cdwAuthSilentSpanMs);
    if (!hDlg)
    {
        Say("  no dialog within " + std::to_string(cdwAuthSilentSpanMs / 1000) + " s of the action" +
            (fnEnded() ? " (the client ended)" : ""));
        SaveWindowShot(m_hMain, "auth-silent-" + sPhase.substr(0, sPhase.find(' ')) + "-without-dialog");
        SetAuthSilent(false);
        // A client that waited on the server goes on once it answers: what it says is taken note of.
        const ULONGLONG u64Back = ::GetTickCount64();
        WaitUntil(
            [&] {
                for (const std::string& sText : AnswerBoxes(IDOK))
                    Say("  told once the server answered again: " + sText);
                return bEndsClient ? fnEnded() : ::GetTickCount64() - u64Back > 5000;
            },
            bEndsClient ? cdwStepMs : 6000);
        if (HWND hDemo = FindTopWindow(CWindowQuery().Title(cszDemoTitle)))
            CloseDemo(hDemo);
        return;
    }
    const ULONGLONG u64Shown = ::GetTickCount64();
    Say("  the dialog came " + std::to_string(u64Shown - u64Start) + " ms after the action" +
        (u64Answered ? ", " + std::to_string(u64Shown - u64Answered) + " ms after its box was answered" : ""));
    // Named by the action's number, so that each action's picture stays.
    SaveWindowShot(hDlg, "auth-silent-" + sPhase.substr(0, sPhase.find(' ')) + "-dialog");
    Say(std::string("  the main window is ") + (::IsWindowEnabled(m_hMain) ? "enabled" : "disabled") +
        " while the dialog shows");
    const ULONGLONG u64Cancel = ::GetTickCount64();
    ClickButton(hDlg, IDCANCEL);
    if (!WaitForWindowGone(hDlg, 10000))
        throw CStepFailure("the dialog did not go within 10 s of Cancel");
    Say("  the dialog went " + std::to_string(::GetTickCount64() - u64Cancel) + " ms after Cancel");
    // A box that followed the Cancel shows within this span; the window is measured meanwhile.
    // Exit's Cancel must end the client instead.
    std::vector<std::string> vecAfter;
    WaitUntil(
        [&] {
            for (const std::string& sText : AnswerBoxes(IDOK))
                vecAfter.push_back(sText);
            return bEndsClient ? fnEnded() : ::GetTickCount64() - u64Cancel > 2000;
        },
        bEndsClient ? cdwStepMs : 3000);
    for (const std::string& sText : vecAfter)
        Say("  Cancel was followed by the box: " + sText);
    if (vecAfter.empty())
        Say("  no box followed the Cancel");
    if (bEndsClient)
        Say(fnEnded() ? "  the client ended " + std::to_string(::GetTickCount64() - u64Cancel) + " ms after Cancel"
                      : "  the client did not end within " + std::to_string(cdwStepMs / 1000) + " s of Cancel; " +
                            WhatTheClientDid(m_pi.hProcess, ClientLog()));
    SetAuthSilent(false);
}

unsigned CRun::AcknowledgedLogouts() const
{
    return PeerLogCount(": command 4, acknowledged yes, 0 deviation(s)");
}

unsigned CRun::PeerLogCount(const std::string& sLine) const
{
    HANDLE hFile = ::CreateFileA(m_sPeerLog.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        throw CStepFailure("cannot read the peer's log " + m_sPeerLog);
    std::string sLog;
    char acBuffer[4096];
    DWORD dwRead = 0;
    while (::ReadFile(hFile, acBuffer, sizeof acBuffer, &dwRead, nullptr) && dwRead != 0)
        sLog.append(acBuffer, dwRead);
    ::CloseHandle(hFile);
    unsigned uCount = 0;
    for (size_t uAt = sLog.find(sLine); uAt != std::string::npos; uAt = sLog.find(sLine, uAt + sLine.size()))
        ++uCount;
    return uCount;
}

void CRun::ExitDuringAWait(const std::string& sPhase, bool bFromTheTray, bool bLaunch)
{
    StartAndLogOn();
    m_pPinger->Window(m_hMain);
    const DWORD dwPid = m_pi.dwProcessId;
    const auto fnEnded = [&] { return ::WaitForSingleObject(m_pi.hProcess, 0) == WAIT_OBJECT_0; };
    const unsigned uLogoutsBefore = AcknowledgedLogouts();
    if (bLaunch)
    {
        // The launch needs the subscription, which an earlier phase may have ended.
        HWND hPage = ChooseDemoSubscription();
        if (WaitUntil([hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE).bEnabled; }, 2000))
            Subscribe();
        HWND hMain = m_hMain;
        if (!PageWith(hMain, IDC_APPS_LIST))
            ClickButton(hMain, IDC_SHEET_PAGE_GAMES);
        Await("the My Games page", [hMain] { return PageWith(hMain, IDC_APPS_LIST); });
    }
    SetAuthSilent(true);
    m_pPinger->Phase(sPhase + ": to the dialog");
    const char* szAction = bLaunch ? "the double-click" : "Refresh";
    Say(sPhase + ": " + szAction + " with the authentication server silent");
    // The creation asks the server for the version to make (the whole catalogue) right before
    // the ticket: the peer's line for that answer tells that the ticket's request comes next.
    const std::string sVersionAnswered = ": command 11, acknowledged yes";
    const unsigned uVersionsBefore = bLaunch ? PeerLogCount(sVersionAnswered) : 0;
    const ULONGLONG u64Refresh = ::GetTickCount64();
    if (bLaunch)
        DoubleClickDemo();
    else
        ClickButton(ChooseDemoSubscription(), IDC_SUBSCRIPTIONS_REFRESH);
    HWND hDlg = nullptr;
    // A server silent at another command than the action's leaves it no wait: the Exit is then
    // one without a wait, and its figures say so.
    if (WaitUntil([&] { return (hDlg = FindWaitDialog(dwPid)) != nullptr; }, cdwAuthSilentSpanMs))
        Say("  the dialog came " + std::to_string(::GetTickCount64() - u64Refresh) + " ms after " + szAction);
    else
        Say("  no dialog within " + std::to_string(cdwAuthSilentSpanMs / 1000) + " s of " + szAction +
            ": Exit without a wait");
    if (bLaunch)
    {
        if (hDlg && WaitUntil([&] { return PeerLogCount(sVersionAnswered) > uVersionsBefore; }, cdwAuthSilentSpanMs))
            Say("  the creation has asked for the version to make: its ticket's request comes next");
        else
            Say("  the creation did not ask for the version to make within " +
                std::to_string(cdwAuthSilentSpanMs / 1000) + " s");
    }
    // The waiting connection stays silent; the next one, the log-out's, is answered. A server
    // silent at the ticket's request answers the log-out as it is: it stays so through the Exit,
    // so that the ticket is never given meanwhile.
    if (!bLaunch)
        SetAuthSilent(false);
    m_pPinger->Phase(sPhase + ": to the client's end");
    if (hDlg)
        SaveWindowShot(hDlg, "auth-silent-" + sPhase.substr(0, sPhase.find(' ')) +
                                 (bFromTheTray ? "-exit-from-the-tray-dialog" : "-window-closed-dialog"));
    ULONGLONG u64Exit = ::GetTickCount64();
    bool bExitTaken = false;
    if (bFromTheTray)
    {
        // As a user does: the tray icon's right click, then the menu's Exit (its third item,
        // the separator not counted).
        const UINT uNotify = ::RegisterWindowMessageA(cszTrayNotifyMessage);
        bExitTaken = OpenMenuAndPick(
            [&] {
                for (HWND hTray : FindTopWindows(CWindowQuery().Class(cszTrayWindowClass).Process(dwPid).Hidden()))
                    PostTrayEvent(hTray, uNotify, IDR_TRAY_MENU, WM_RBUTTONUP);
            },
            dwPid,
            [&](HWND hMenu) {
                SaveWindowShot(hMenu, "auth-silent-" + sPhase.substr(0, sPhase.find(' ')) + "-tray-menu");
                u64Exit = ::GetTickCount64();
                PickPopupMenuItemAt(hMenu, 2);
            },
            [&] { return !::IsWindow(hDlg) || fnEnded(); });
        if (!bExitTaken)
            Say("  the tray's menu did not come, or its Exit did not end the dialog");
    }
    else
    {
        // As the system's "End task" asks a program to end.
        Post(m_hMain, WM_CLOSE);
        bExitTaken = true;
    }
    std::vector<std::string> vecBoxes;
    bool bDialogGone = false;
    ULONGLONG u64DialogGone = 0;
    const bool bEnded = bExitTaken && WaitUntil(
                                          [&] {
                                              for (const std::string& sText : AnswerBoxes(IDOK))
                                                  vecBoxes.push_back(sText);
                                              if (!bDialogGone && !::IsWindow(hDlg))
                                              {
                                                  bDialogGone = true;
                                                  u64DialogGone = ::GetTickCount64();
                                              }
                                              return fnEnded();
                                          },
                                          cdwStepMs);
    for (const std::string& sText : vecBoxes)
        Say("  the user was told: " + sText);
    if (bDialogGone)
        Say("  the dialog went " + std::to_string(u64DialogGone - u64Exit) + " ms after the Exit");
    if (!bEnded)
        throw CStepFailure(sPhase + ": the client did not end within " + std::to_string(cdwStepMs / 1000) + " s; " +
                           WhatTheClientDid(m_pi.hProcess, ClientLog()));
    Say("  the client ended " + std::to_string(::GetTickCount64() - u64Exit) + " ms after the Exit");
    if (bLaunch)
        SetAuthSilent(false);
    // The peer writes its line once the log-out's connection has closed.
    // The client has ended, so the connection has closed: only a stalled peer takes long.
    if (!WaitUntil([&] { return AcknowledgedLogouts() > uLogoutsBefore; }, cdwStepMs))
        throw CStepFailure(sPhase + ": the peer's log shows no acknowledged log-out within " +
                           std::to_string(cdwStepMs / 1000) + " s of the client's end; it ends:\n" +
                           LastLines(m_sPeerLog, 10));
    Say("  the peer's log shows the log-out, acknowledged");
}

void CRun::RunAuthSilent()
{
    StartAndLogOn();
    m_pPinger.reset(new CPinger(m_hMain));

    AuthSilentAction("1 Subscribe", [&] {
        HWND hPage = ChooseDemoSubscription();
        if (!WaitUntil([hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE).bEnabled; }, cdwStepMs))
            throw CStepFailure("SUBSCRIBE was not enabled");
        ClickButton(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE);
    });
    // The launch and Unsubscribe need the subscription: made with the server answering, unless
    // the client learnt that the server made it before its silence.
    m_pPinger->Phase("subscribing, the server answering");
    HWND hPage = ChooseDemoSubscription();
    if (WaitUntil([hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE).bEnabled; }, 2000))
        Subscribe();
    else
        Say("the subscription was there already after the Cancel");

    AuthSilentAction("2 double-click on My Games (launch)", [&] {
        HWND hMain = m_hMain;
        if (!PageWith(hMain, IDC_APPS_LIST))
            ClickButton(hMain, IDC_SHEET_PAGE_GAMES);
        Await("the My Games page", [hMain] { return PageWith(hMain, IDC_APPS_LIST); });
        DoubleClickDemo();
    });
    AuthSilentAction("3 Refresh (the account record)", [&] {
        HWND hRefreshPage = ChooseDemoSubscription();
        ClickButton(hRefreshPage, IDC_SUBSCRIPTIONS_REFRESH);
    });
    AuthSilentAction("4 Unsubscribe", [&] {
        HWND hUnsubscribePage = ChooseDemoSubscription();
        if (!WaitUntil([hUnsubscribePage] { return ReadControl(hUnsubscribePage, IDC_SUBSCRIPTIONS_UNSUBSCRIBE).bEnabled; },
                       cdwStepMs))
            throw CStepFailure("UNSUBSCRIBE was not enabled");
        ClickButton(hUnsubscribePage, IDC_SUBSCRIPTIONS_UNSUBSCRIBE);
    });
    AuthSilentAction(
        "5 Exit (the log-out)", [&] { Post(m_hMain, WM_COMMAND, cwExitCommand, 0); }, true);
    if (::WaitForSingleObject(m_pi.hProcess, 0) != WAIT_OBJECT_0)
        throw CStepFailure("the client did not end on Exit; " + WhatTheClientDid(m_pi.hProcess, ClientLog()));
    if (m_sAuthSilentPoint == "10")
    {
        // The content ticket's request is a launch's, made when it makes the cache.
        ExitDuringAWait("6 tray Exit in a first launch's wait", true, true);
        ExitDuringAWait("7 window closed (End task) in a first launch's wait", false, true);
    }
    else
    {
        ExitDuringAWait("6 tray Exit in Refresh's wait", true);
        ExitDuringAWait("7 window closed in Refresh's wait", false);
    }
    PrintFigures();
}

void CRun::RunSlowLogin()
{
    StartAndLogOn();
    Subscribe();
    m_pPinger.reset(new CPinger(m_hMain));
    const DWORD dwPid = m_pi.dwProcessId;

    m_pPinger->Phase("1 first launch (the cache is made), log-in 3 s late: to the demo's start");
    const ULONGLONG u64Click = ::GetTickCount64();
    DoubleClickDemo();
    // Every dialog of the launch, each text it says, and the spans between the first dialog and
    // the demo's start with none on the screen.
    std::vector<HWND> vecDialogs;
    std::vector<std::string> vecSaid;
    ULONGLONG u64First = 0;
    ULONGLONG u64Gone = 0;
    ULONGLONG u64Gaps = 0;
    ULONGLONG u64LongestGap = 0;
    unsigned uShots = 0;
    HWND hDemo = nullptr;
    if (!WaitUntil(
            [&] {
                for (const std::string& sText : AnswerBoxes(IDYES))
                    Say("box on the way: " + sText);
                hDemo = FindTopWindow(CWindowQuery().Title(cszDemoTitle));
                if (hDemo)
                    return true;
                const HWND hDlg = FindTopWindow(CWindowQuery().Process(dwPid).Where([](HWND hWnd) {
                    return ::GetDlgItem(hWnd, IDC_INSTALL_PROGRESS) != nullptr && ::IsWindowVisible(hWnd);
                }));
                const ULONGLONG u64Now = ::GetTickCount64();
                if (!hDlg)
                {
                    if (u64First && !u64Gone)
                        u64Gone = u64Now;
                    return false;
                }
                if (!u64First)
                    u64First = u64Now;
                if (u64Gone)
                {
                    u64Gaps += u64Now - u64Gone;
                    u64LongestGap = std::max(u64LongestGap, u64Now - u64Gone);
                    u64Gone = 0;
                }
                if (std::find(vecDialogs.begin(), vecDialogs.end(), hDlg) == vecDialogs.end())
                    vecDialogs.push_back(hDlg);
                std::string sAll = "\"" + WindowText(hDlg) + "\" ";
                for (const std::string& sText : ChildTexts(hDlg))
                    sAll += "[" + sText + "]";
                if (vecSaid.empty() || vecSaid.back() != sAll)
                {
                    vecSaid.push_back(sAll);
                    Say("  " + std::to_string(u64Now - u64Click) + " ms: dialog " + std::to_string(vecDialogs.size()) +
                        " says " + sAll);
                    if (uShots < 8)
                        SaveWindowShot(hDlg, "slow-login-" + std::to_string(++uShots) + "-dialog");
                }
                return false;
            },
            cdwStepMs))
        throw CStepFailure("the demo did not start within " + std::to_string(cdwStepMs / 1000) + " s");
    const ULONGLONG u64Started = ::GetTickCount64();
    if (u64First)
    {
        Say("the first dialog came " + std::to_string(u64First - u64Click) + " ms after the double-click; " +
            std::to_string(vecDialogs.size()) + " dialog window(s) until the demo started; spans without one " +
            "between two sightings: " + std::to_string(u64Gaps) + " ms in all, longest " +
            std::to_string(u64LongestGap) + " ms");
        // The launch ends as the program starts; its window comes a moment later.
        if (u64Gone)
            Say("the last dialog went " + std::to_string(u64Started - u64Gone) +
                " ms before the demo's window came");
    }
    else
    {
        Say("no dialog came before the demo started");
    }
    Say("the demo started " + std::to_string(u64Started - u64Click) + " ms after the double-click");
    CloseDemo(hDemo);

    ExitAtTheEnd("2 Exit");
}

void CRun::RunActions()
{
    StartAndLogOn();
    m_pPinger.reset(new CPinger(m_hMain));
    m_pPinger->Phase("1 Subscribe: to the game listed");
    Subscribe();
    const char* const aszLaunches[] = {"2 first launch (the cache is made): to the demo's window",
                                       "3 second launch (from its cache): to the demo's window"};
    for (const char* szLaunch : aszLaunches)
    {
        m_pPinger->Phase(szLaunch);
        DoubleClickDemo();
        HWND hDemo = AwaitDemo();
        m_pPinger->Phase("  the demo closed");
        CloseDemo(hDemo);
    }
    m_pPinger->Phase("4 Unsubscribe: to its notice answered");
    HWND hPage = ChooseDemoSubscription();
    if (!WaitUntil([hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_UNSUBSCRIBE).bEnabled; }, cdwStepMs))
        throw CStepFailure("UNSUBSCRIBE was not enabled");
    ClickButton(hPage, IDC_SUBSCRIPTIONS_UNSUBSCRIBE);
    // The question (Yes) and the notice that the subscription has ended (OK).
    for (int nBox = 0; nBox < 2; ++nBox)
    {
        HWND hBox = Await("the unsubscription's box", [&] {
            return FindTopWindow(CWindowQuery().Process(m_pi.dwProcessId).Where(&IsMessageBox));
        });
        Say("Unsubscribe: " + ReadMessageBox(hBox).sText);
        AnswerMessageBox(hBox, nBox == 0 ? IDYES : IDOK);
        WaitForWindowGone(hBox, 10000);
    }
    ExitAtTheEnd("5 Exit: to the client's end");
}

void CRun::ExitAtTheEnd(const std::string& sPhase)
{
    m_pPinger->Phase(sPhase);
    const ULONGLONG u64Exit = ::GetTickCount64();
    Post(m_hMain, WM_COMMAND, cwExitCommand, 0);
    if (!WaitUntil(
            [&] {
                for (const std::string& sText : AnswerBoxes(IDOK))
                    Say("Exit was told: " + sText);
                return ::WaitForSingleObject(m_pi.hProcess, 0) == WAIT_OBJECT_0;
            },
            cdwStepMs))
        throw CStepFailure("the client did not end within " + std::to_string(cdwStepMs / 1000) + " s of Exit; " +
                           WhatTheClientDid(m_pi.hProcess, ClientLog()));
    Say("the client ended " + std::to_string(::GetTickCount64() - u64Exit) + " ms after Exit");
    PrintFigures();
}

void CRun::RunExits(unsigned uRounds)
{
    // How long a client told Exit may take to end before the round fails: far beyond any load.
    const DWORD cdwExitBoundMs = 60000;
    std::vector<ULONGLONG> vecMs;
    for (unsigned uRound = 1; uRound <= uRounds; ++uRound)
    {
        StartAndLogOn();
        if (uRound == 1)
        {
            Subscribe();
            DoubleClickDemo();
            CloseDemo(AwaitDemo());
        }
        HWND hMain = m_hMain;
        if (!PageWith(hMain, IDC_APPS_LIST))
            ClickButton(hMain, IDC_SHEET_PAGE_GAMES);
        Await("the My Games page listing the demo", [hMain]() -> HWND {
            HWND hApps = PageWith(hMain, IDC_APPS_LIST);
            return hApps && SendBounded(::GetDlgItem(hApps, IDC_APPS_LIST), LVM_GETITEMCOUNT) == 1 ? hApps : nullptr;
        });
        const ULONGLONG u64Post = ::GetTickCount64();
        Post(hMain, WM_COMMAND, cwExitCommand, 0);
        // The wait is on the process's handle; it looks for a box between two slices, as a box
        // would hold the end until answered.
        std::vector<std::string> vecBoxes;
        bool bEnded = false;
        while (!bEnded && ::GetTickCount64() - u64Post < cdwExitBoundMs)
        {
            bEnded = ::WaitForSingleObject(m_pi.hProcess, 100) == WAIT_OBJECT_0;
            if (!bEnded)
                for (const std::string& sText : AnswerBoxes(IDOK))
                    vecBoxes.push_back(sText);
        }
        const ULONGLONG u64Ms = ::GetTickCount64() - u64Post;
        for (const std::string& sText : vecBoxes)
            Say("round " + std::to_string(uRound) + ": Exit was told: " + sText);
        if (!bEnded)
            throw CStepFailure("round " + std::to_string(uRound) + ": the client did not end within " +
                               std::to_string(cdwExitBoundMs / 1000) + " s of Exit; " +
                               WhatTheClientDid(m_pi.hProcess, ClientLog()));
        Say("round " + std::to_string(uRound) + ": the client ended " + std::to_string(u64Ms) + " ms after Exit" +
            (vecBoxes.empty() ? "" : " (with a box answered)"));
        vecMs.push_back(u64Ms);
    }
    std::sort(vecMs.begin(), vecMs.end());
    const size_t uCount = vecMs.size();
    const ULONGLONG u64Median = uCount % 2 ? vecMs[uCount / 2] : (vecMs[uCount / 2 - 1] + vecMs[uCount / 2]) / 2;
    const size_t uOver = static_cast<size_t>(
        std::count_if(vecMs.begin(), vecMs.end(), [](ULONGLONG u64) { return u64 > 1000; }));
    Say("Exit to the process's end over " + std::to_string(uCount) + " rounds: least " + std::to_string(vecMs.front()) +
        " ms, median " + std::to_string(u64Median) + " ms, most " + std::to_string(vecMs.back()) + " ms; over 1 s: " +
        std::to_string(uOver));
}

void CRun::Run()
{
    StartAndLogOn();
    Subscribe();
    m_pPinger.reset(new CPinger(m_hMain));

    // A launch whose read the server never answers; the read is out once the dialog shows.
    m_pPinger->Phase("1 first launch, up to its loading dialog");
    DoubleClickDemo();
    HWND hDlg = AwaitLoadingDialog();
    Say("the loading dialog: \"" + WindowText(hDlg) + "\", " + std::to_string(ChildTexts(hDlg).size()) + " texts: " +
        [&] {
            std::string sAll;
            for (const std::string& sText : ChildTexts(hDlg))
                sAll += "[" + sText + "]";
            return sAll;
        }());
    m_pPinger->Phase("2 loading dialog, read out (1 s)");
    // Not a wait for anything: the span over which the pinger measures a dialog whose read is out.
    ::Sleep(cdwReadOutSpanMs);
    SayWindows("shown at Cancel");
    SaveWindowShot(hDlg, "cancel-timing-1-loading-dialog");
    m_pPinger->Phase("3 Cancel and the wind-down");
    ULONGLONG u64Cancel = ::GetTickCount64();
    ClickButton(hDlg, IDCANCEL);
    WaitForWindowGone(hDlg, 10000);
    // The mark is set as the dialog goes, and is gone again once the wind-down has ended: a
    // short look tells a wind-down under way from one already over.
    const bool bMarkSeen = WaitUntil([] { return MarkHeld(); }, 200);
    const ULONGLONG u64Seen = ::GetTickCount64();
    // A relaunch right after the Cancel, while the mark still stands (when it stands at all).
    m_pPinger->Phase("4 relaunch right after Cancel");
    DoubleClickDemo();
    std::vector<std::string> vecTold;
    WaitUntil(
        [&] {
            for (const std::string& sText : AnswerBoxes(IDOK))
                vecTold.push_back(sText);
            return !vecTold.empty() ||
                   FindTopWindow(CWindowQuery().Process(m_pi.dwProcessId).Where(&IsFootprintDialog)) != nullptr;
        },
        cdwStepMs);
    for (const std::string& sText : vecTold)
        Say("the relaunch right after Cancel was told: " + sText);
    if (vecTold.empty())
    {
        Say("the relaunch right after Cancel showed its loading dialog: cancelled again");
        HWND hAgain = AwaitLoadingDialog();
        SaveWindowShot(hAgain, "cancel-timing-2-relaunch-loading-dialog");
        ClickButton(hAgain, IDCANCEL);
        WaitForWindowGone(hAgain, 10000);
    }
    m_pPinger->Phase("5 until the wind-down has ended");
    if (!WaitUntil([] { return !MarkHeld(); }, 120000))
        throw CStepFailure("the wind-down did not end within 120 s");
    if (bMarkSeen)
        Say("the wind-down ended " + std::to_string(::GetTickCount64() - u64Cancel) + " ms after the first Cancel");
    else
        Say("the wind-down had ended when the driver first looked, " + std::to_string(u64Seen - u64Cancel) +
            " ms after the first Cancel");
    Say(std::string("the cache's lock is ") + (CacheWanted() ? "wanted or held by a launch" : "free of launches"));
    SaveWindowShot(m_hMain, "cancel-timing-3-main-window-after-the-wind-down");

    // A relaunch once it has ended, cancelled again, with Exit right behind the Cancel.
    m_pPinger->Phase("6 relaunch after the wind-down");
    DoubleClickDemo();
    hDlg = AwaitLoadingDialog();
    ::Sleep(cdwReadOutSpanMs);
    m_pPinger->Phase("7 Cancel, then Exit at once");
    u64Cancel = ::GetTickCount64();
    ClickButton(hDlg, IDCANCEL);
    Post(m_hMain, WM_COMMAND, cwExitCommand, 0);
    std::vector<std::string> vecExitBoxes;
    const bool bEnded = WaitUntil(
        [&] {
            for (const std::string& sText : AnswerBoxes(IDOK))
                vecExitBoxes.push_back(sText);
            return ::WaitForSingleObject(m_pi.hProcess, 0) == WAIT_OBJECT_0 ||
                   (!vecExitBoxes.empty() && ::GetTickCount64() - u64Cancel > 5000);
        },
        120000);
    for (const std::string& sText : vecExitBoxes)
        Say("Exit right after Cancel was told: " + sText);
    if (::WaitForSingleObject(m_pi.hProcess, 0) == WAIT_OBJECT_0)
        Say("the client ended " + std::to_string(::GetTickCount64() - u64Cancel) + " ms after Cancel and Exit");
    else
        Say((bEnded ? "the client did not end on Exit; " : "the client neither ended nor said why within 120 s; ") +
            WhatTheClientDid(m_pi.hProcess, ClientLog()));
    PrintFigures();
}

} // namespace

int main(int argc, char** argv)
{
    const bool bSilentLogin = argc == 6 && std::string(argv[4]) == "--silent-login";
    const bool bSlowLogin = argc == 5 && std::string(argv[4]) == "--slow-login";
    const bool bAuthSilent = (argc == 7 || argc == 8) && std::string(argv[4]) == "--auth-silent";
    const bool bActions = argc == 5 && std::string(argv[4]) == "--actions";
    const bool bExits = argc == 6 && std::string(argv[4]) == "--exit";
    const unsigned long ulRounds = bExits ? std::strtoul(argv[5], nullptr, 10) : 0;
    if ((argc != 4 && !bSilentLogin && !bSlowLogin && !bAuthSilent && !bActions && !bExits) ||
        (bExits && (ulRounds == 0 || ulRounds > 1000)))
    {
        fprintf(stderr, "usage: TavonCancelTimingDriver <client program> <client folder> <cache root> "
                        "[--silent-login <switch file> | --slow-login | "
                        "--auth-silent <switch file> <peer's log> [<silent point>] | --actions | "
                        "--exit <rounds, 1 to 1000>]\n");
        return 2;
    }
    CRun Run(argv[1], argv[2], argv[3], bSilentLogin ? argv[5] : "", bAuthSilent ? argv[5] : "",
             bAuthSilent ? argv[6] : "", bAuthSilent && argc == 8 ? argv[7] : "");
    try
    {
        if (bSilentLogin)
            Run.RunSilentLogin();
        else if (bSlowLogin)
            Run.RunSlowLogin();
        else if (bAuthSilent)
            Run.RunAuthSilent();
        else if (bActions)
            Run.RunActions();
        else if (bExits)
            Run.RunExits(static_cast<unsigned>(ulRounds));
        else
            Run.Run();
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "cancel-timing: %s\n", e.what());
        Run.PrintFigures();
        return 1;
    }
    return 0;
}
