// The driver of `tools/run-client.sh --smoke` and `--twice`. It starts the client as a user
// would and walks it against the demo service, with a picture of each step; any box the client
// shows that the step does not expect is a failure, told with its text; so is a client that
// does not end in time (it is then ended by force).
//
//   TavonRunClientDriver <client program> <client folder> <cache root> <picture folder> <seconds> [MODE]
//
// MODE "smoke" (the default): a fresh machine's first start up to the main window. It answers
// the cache root picker with the given folder, logs on as the demo user and ends the client as
// the tray's Exit does. A client that ends after the logon without a main window passes
// unless the environment holds TAVON_SMOKE_MAIN_WINDOW=required (for builds that have the main
// window).
// MODE "first": the README's first run. The picker must offer the given cache root, which is
// taken; the demo user logs on with "Remember password" ticked, subscribes to the demo
// subscription, double-clicks the demo on "My Games" (it must start from its cache folder
// below the cache root), closes it and ends the client with Exit.
// MODE "again": the README's next run. The client must log on by itself (a picker or a logon
// dialog fails the run) and open its main window; the demo is launched as above; Exit.
//
// Exit code 0: every step came and the client ended cleanly. The client's own folder and
// configuration come from the script (the client is started in the client folder).
#include "Demo/DriverSupport.h"
#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPageResource.h"
#include "Peer/DemoService.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <windows.h>

#include <commctrl.h>
#include <prsht.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace demodriver;
using namespace testsupport;

namespace {

// Sets a control's text and waits until it reads back so: a dialog that is still filling in
// its defaults as it shows could otherwise overwrite what the driver typed. A password box
// cannot be read from another process, so it is only set.
bool Enter(HWND hDlg, int nID, const std::string& sText, bool bReadable = true)
{
    if (!SetControlText(hDlg, nID, sText))
        return false;
    return !bReadable || WaitUntil(
                             [&] {
                                 if (ControlText(hDlg, nID) == sText)
                                     return true;
                                 SetControlText(hDlg, nID, sText);
                                 return false;
                             },
                             5000);
}

struct SRun
{
    PROCESS_INFORMATION pi = {};
    int nShots = 0;
    bool bFailed = false;
};

void Shot(SRun& run, HWND hWnd, const std::string& sName)
{
    char szName[16] = {};
    snprintf(szName, sizeof szName, "%02d-", ++run.nShots);
    SaveWindowShot(hWnd, szName + sName);
}

void Fail(SRun& run, const std::string& sWhy)
{
    fprintf(stderr, "run-client: %s\n", sWhy.c_str());
    fflush(stderr);
    run.bFailed = true;
}

bool Ended(const SRun& run, DWORD dwTimeoutMs = 0)
{
    return ::WaitForSingleObject(run.pi.hProcess, dwTimeoutMs) == WAIT_OBJECT_0;
}

// The smoke run: whatever the client shows is answered as it comes.
int Smoke(const std::string& sProgram, const std::string& sClientFolder, const std::string& sCacheRoot, DWORD dwLimitMs)
{
    SRun run;
    if (!StartProgram(sProgram, sClientFolder, run.pi))
    {
        fprintf(stderr, "run-client: cannot start %s (error %lu)\n", sProgram.c_str(),
                static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    const DWORD dwPid = run.pi.dwProcessId;
    const DWORD dwStart = ::GetTickCount();
    bool bPicked = false;
    bool bLoggedOn = false;
    bool bMainWindow = false;

    // Each pass acts on what the client shows now; every step is bounded by the overall limit.
    while (!run.bFailed && !Ended(run) && ::GetTickCount() - dwStart < dwLimitMs)
    {
        for (HWND hWnd : FindTopWindows(CWindowQuery().Process(dwPid)))
        {
            if (!IsMessageBox(hWnd))
                continue;
            const SMessageBox box = ReadMessageBox(hWnd);
            Shot(run, hWnd, "box");
            Fail(run, "the client showed a box \"" + box.sTitle + "\": " + box.sText);
            AnswerMessageBox(hWnd, IDOK);
            break;
        }
        if (run.bFailed)
            break;

        HWND hPicker = FindTopWindow(CWindowQuery().Title(cszPickerTitle).Process(dwPid));
        if (hPicker && !bPicked)
        {
            Shot(run, hPicker, "cache-root-picker");
            if (!Enter(hPicker, cnPickerFolderBox, sCacheRoot))
            {
                Fail(run, "the cache root picker did not take the folder");
                break;
            }
            Post(hPicker, WM_COMMAND, IDOK, 0);
            bPicked = true;
            WaitForWindowGone(hPicker, 15000);
            continue;
        }

        HWND hLogon = FindTopWindow(CWindowQuery().Process(dwPid).Where(&IsLogonDialog));
        if (hLogon && !bLoggedOn)
        {
            Shot(run, hLogon, "logon");
            if (!Enter(hLogon, IDC_LOGON_USER_NAME, tavonpeer::cszDemoUser) ||
                !Enter(hLogon, IDC_LOGON_PASSPHRASE, tavonpeer::cszDemoPassphrase, false))
            {
                Fail(run, "the logon dialog did not take the demo user");
                break;
            }
            ClickButton(hLogon, IDOK);
            bLoggedOn = true;
            WaitForWindowGone(hLogon, 15000);
            continue;
        }
        if (hLogon && bLoggedOn)
        {
            Fail(run, "the logon dialog came back after logging on as the demo user");
            break;
        }

        HWND hMain = FindTopWindow(CWindowQuery().Title("Tavon").Process(dwPid).Where(
            [](HWND hWnd) { return !IsLogonDialog(hWnd) && !IsMessageBox(hWnd); }));
        if (hMain)
        {
            Shot(run, hMain, "main-window");
            bMainWindow = true;
            Post(hMain, WM_COMMAND, cwExitCommand, 0);
            break;
        }
        WaitUntil([&run] { return Ended(run); }, 100);
    }

    const DWORD dwElapsed = ::GetTickCount() - dwStart;
    const DWORD dwLeft = dwElapsed < dwLimitMs ? dwLimitMs - dwElapsed : 0;
    if (!Ended(run, run.bFailed ? 0 : dwLeft + 1000))
    {
        if (!run.bFailed)
            Fail(run, bMainWindow ? "the client did not end after Exit" :
                      bLoggedOn ? "no main window came after logging on" :
                                  "the client showed no logon dialog in time");
        ::TerminateProcess(run.pi.hProcess, 3);
        Ended(run, 10000);
    }
    DWORD dwExit = 0;
    ::GetExitCodeProcess(run.pi.hProcess, &dwExit);
    ::CloseHandle(run.pi.hProcess);
    if (run.bFailed)
        return 1;
    if (!bLoggedOn && !bMainWindow)
    {
        fprintf(stderr, "run-client: the client ended (code %lu) before showing its logon dialog\n",
                static_cast<unsigned long>(dwExit));
        return 1;
    }
    if (dwExit != 0)
    {
        fprintf(stderr, "run-client: the client ended with code %lu\n", static_cast<unsigned long>(dwExit));
        return 1;
    }
    char szRequired[16] = {};
    ::GetEnvironmentVariableA("TAVON_SMOKE_MAIN_WINDOW", szRequired, sizeof szRequired);
    if (!bMainWindow && std::string(szRequired) == "required")
    {
        fprintf(stderr, "run-client: the client ended after logging on without showing its main window\n");
        return 1;
    }
    printf("run-client: %s; %d picture(s)\n",
           bMainWindow ? "the main window showed and the client ended on Exit" :
                         "logged on; the client ended without a main window (this build has none)",
           run.nShots);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The README's first and next run, step by step.

class CGuidedRun : public CStepDriver
{
public:
    CGuidedRun(const std::string& sMode, const std::string& sCacheRoot, DWORD dwLimitMs)
        : CStepDriver("run", dwLimitMs), m_sMode(sMode), m_sCacheRoot(sCacheRoot)
    {
    }
    ~CGuidedRun() { EndEverything(); }

    void Run(const std::string& sProgram, const std::string& sClientFolder);
    void EndEverything();
    const std::string& StepName() const { return m_sStep; }
    int Pictures() const { return m_nShots; }

private:
    void Step(const char* szName)
    {
        m_sStep = szName;
        printf("run-client: %s: %s\n", m_sMode.c_str(), szName);
        fflush(stdout);
    }
    void Shot(HWND hWnd, const std::string& sName) override
    {
        char szNumber[8] = {};
        snprintf(szNumber, sizeof szNumber, "%02d-", ++m_nShots);
        SaveWindowShot(hWnd, m_sMode + "-" + szNumber + sName);
    }
    // The client's end fails the step that waits for it.
    void FailIfEnded(const std::string& sWhat) override;

    void PickCacheRoot();
    void LogOnAndRemember();
    HWND AwaitMainWindow(const char* szWhen);
    void Subscribe();
    void Launch();
    void Exit();

    std::string m_sMode;
    std::string m_sCacheRoot;
    std::string m_sStep = "start";
    int m_nShots = 0;
    HANDLE m_hClient = nullptr;
    DWORD m_dwClient = 0;
    HWND m_hMain = nullptr;
    std::vector<HANDLE> m_vecOthers; // the demo's process
};

void CGuidedRun::FailIfEnded(const std::string& sWhat)
{
    if (::WaitForSingleObject(m_hClient, 0) == WAIT_OBJECT_0)
    {
        DWORD dwExit = 0;
        ::GetExitCodeProcess(m_hClient, &dwExit);
        Fail("the client ended (code " + std::to_string(dwExit) + ") before " + sWhat + " came");
    }
}

void CGuidedRun::EndEverything()
{
    std::vector<std::pair<const char*, HANDLE>> vecProcesses;
    for (HANDLE hOther : m_vecOthers)
        vecProcesses.push_back({"the demo application", hOther});
    if (m_hClient)
        vecProcesses.push_back({"the client", m_hClient});
    for (const auto& process : vecProcesses)
    {
        if (::WaitForSingleObject(process.second, 0) == WAIT_TIMEOUT)
        {
            fprintf(stderr, "run-client: ending %s by force\n", process.first);
            ::TerminateProcess(process.second, 3);
            ::WaitForSingleObject(process.second, 10000);
        }
        ::CloseHandle(process.second);
    }
    m_vecOthers.clear();
    m_hClient = nullptr;
}

void CGuidedRun::PickCacheRoot()
{
    Step("the cache root picker offers the README's folder");
    const DWORD dwClient = m_dwClient;
    HWND hPicker = Await("the cache root picker",
                         [dwClient] { return FindTopWindow(CWindowQuery().Title(cszPickerTitle).Process(dwClient)); });
    std::string sOffered;
    AwaitCondition("the picker's folder", [&] { return !(sOffered = ControlText(hPicker, cnPickerFolderBox)).empty(); });
    Shot(hPicker, "cache-root-picker");
    Require(SameText(sOffered, m_sCacheRoot), "the picker offers " + sOffered + ", not " + m_sCacheRoot);
    Post(hPicker, WM_COMMAND, IDOK, 0);
    // A fresh machine has no such folder yet: the picker offers to make it.
    HWND hCreate = AwaitBox(sOffered, m_dwClient);
    Shot(hCreate, "create-cache-root");
    const std::string sAsked = ReadMessageBox(hCreate).sText;
    Require(sAsked.find("This path does not exist. Do you want to create it?") != std::string::npos,
            "the picker asked: " + sAsked);
    Answer(hCreate, IDYES, "the offer to create the cache root");
    AwaitGone(hPicker, "the cache root picker");
}

void CGuidedRun::LogOnAndRemember()
{
    Step("log on as the demo user with \"Remember password\"");
    const DWORD dwClient = m_dwClient;
    HWND hLogon =
        Await("the logon dialog", [dwClient] { return FindTopWindow(CWindowQuery().Process(dwClient).Where(&IsLogonDialog)); });
    Enter(hLogon, IDC_LOGON_USER_NAME, tavonpeer::cszDemoUser);
    Enter(hLogon, IDC_LOGON_PASSPHRASE, tavonpeer::cszDemoPassphrase, false);
    if (CheckState(hLogon, IDC_LOGON_REMEMBER) != BST_CHECKED)
        ClickButton(hLogon, IDC_LOGON_REMEMBER);
    AwaitCondition("\"Remember password\" ticked",
                   [hLogon] { return CheckState(hLogon, IDC_LOGON_REMEMBER) == BST_CHECKED; });
    Shot(hLogon, "logon");
    ClickButton(hLogon, IDOK);
    AwaitGone(hLogon, "the logon dialog");
}

HWND CGuidedRun::AwaitMainWindow(const char* szWhen)
{
    const DWORD dwClient = m_dwClient;
    m_hMain = Await(std::string("the main window ") + szWhen, [&]() -> HWND {
        if (FindTopWindow(CWindowQuery().Process(dwClient).Where(&IsLogonDialog)))
            Fail(std::string("the logon dialog showed ") + szWhen +
                 ": the service refused the saved logon, or the passphrase was not kept");
        if (FindTopWindow(CWindowQuery().Title(cszPickerTitle).Process(dwClient)))
            Fail(std::string("the cache root picker showed ") + szWhen);
        return FindTopWindow(CWindowQuery().Title("Tavon").Process(dwClient).Where(&IsMainSheet));
    });
    return m_hMain;
}

void CGuidedRun::Subscribe()
{
    Step("subscribe to the demo subscription");
    HWND hMain = m_hMain;
    ClickButton(hMain, IDC_SHEET_PAGE_SUBSCRIPTIONS);
    HWND hPage = Await("the Subscriptions page", [hMain] { return PageWith(hMain, IDC_SUBSCRIPTIONS_LIST); });
    HWND hList = ::GetDlgItem(hPage, IDC_SUBSCRIPTIONS_LIST);
    LRESULT lItem = -1;
    AwaitCondition(std::string("the Subscriptions page offering ") + tavonpeer::cszDemoSubscriptionName, [&] {
        lItem = SendBounded(hList, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(tavonpeer::cszDemoSubscriptionName));
        return lItem >= 0;
    });
    ClickSubscription(hList, lItem);
    AwaitCondition("SUBSCRIBE enabled by choosing the subscription",
                   [hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE).bEnabled; });
    Shot(hMain, "subscriptions");
    ClickButton(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE);
    HWND hQuestion = AwaitBox(std::string("You are about to begin a new subscription to ") +
                              tavonpeer::cszDemoSubscriptionName, m_dwClient);
    Answer(hQuestion, IDYES, "the subscription's question");
    HWND hThanks = AwaitBox("Thank you for your subscription.", m_dwClient);
    Answer(hThanks, IDOK, "the subscription's thanks");
    AwaitGone(hThanks, "the subscription's thanks");
}

void CGuidedRun::Launch()
{
    Step("double-click the demo on My Games");
    HWND hMain = m_hMain;
    ClickButton(hMain, IDC_SHEET_PAGE_GAMES);
    HWND hPage = Await("the My Games page listing the demo", [hMain]() -> HWND {
        HWND hPage = PageWith(hMain, IDC_APPS_LIST);
        return hPage && SendBounded(::GetDlgItem(hPage, IDC_APPS_LIST), LVM_GETITEMCOUNT) == 1 ? hPage : nullptr;
    });
    HWND hList = ::GetDlgItem(hPage, IDC_APPS_LIST);
    Shot(hMain, "my-games");
    DoubleClickTheDemo(hList);

    Step("the demo starts from its cache");
    HWND hDemo = Await("the demo application", [] { return FindTopWindow(CWindowQuery().Title(cszDemoTitle)); });
    HANDLE hDemoProcess = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, ProcessOf(hDemo));
    Require(hDemoProcess != nullptr, "cannot reach the demo's process");
    m_vecOthers.push_back(hDemoProcess);
    std::string sReport;
    AwaitCondition("the demo's report", [&] {
        sReport = ControlText(hDemo, cnDemoReport);
        return sReport.find("Cache file beside it") != std::string::npos;
    });
    Shot(hDemo, "demo-started");
    printf("run-client: %s: the demo says:\n%s\n", m_sMode.c_str(), sReport.c_str());
    const std::string sCacheFolder = m_sCacheRoot + "\\" + cszDemoCacheFolder;
    const std::string::size_type uProgram = sReport.find("Program: ");
    Require(uProgram != std::string::npos, "the demo's report names no program");
    const std::string sProgram = sReport.substr(uProgram + 9, sReport.find('\r', uProgram) - uProgram - 9);
    Require(SameText(FolderOf(sProgram), sCacheFolder),
            "the demo started from " + sProgram + ", not from its cache folder " + sCacheFolder);
    Require(sReport.find("Cache file beside it: yes") != std::string::npos, "the demo sees no cache file beside it");
    Post(hDemo, WM_CLOSE);
    AwaitCondition("the demo to end", [hDemoProcess] { return ::WaitForSingleObject(hDemoProcess, 0) == WAIT_OBJECT_0; });
}

void CGuidedRun::Exit()
{
    Step("Exit");
    // As the tray menu's Exit does.
    Post(m_hMain, WM_COMMAND, cwExitCommand, 0);
    HANDLE hClient = m_hClient;
    const DWORD dwBegin = ::GetTickCount();
    while (::WaitForSingleObject(hClient, 25) != WAIT_OBJECT_0)
    {
        FailOnUnexpectedBox();
        if (::GetTickCount() - dwBegin >= cdwStepMs)
            Fail("the client did not end within " + std::to_string(cdwStepMs / 1000) + " s of Exit");
    }
    DWORD dwExit = 0;
    ::GetExitCodeProcess(hClient, &dwExit);
    Require(dwExit == 0, "the client ended with code " + std::to_string(dwExit) + " after Exit");
}

void CGuidedRun::Run(const std::string& sProgram, const std::string& sClientFolder)
{
    Step("start the client");
    PROCESS_INFORMATION pi = {};
    if (!StartProgram(sProgram, sClientFolder, pi))
        Fail("cannot start " + sProgram + " (error " + std::to_string(::GetLastError()) + ")");
    m_hClient = pi.hProcess;
    m_dwClient = pi.dwProcessId;

    if (m_sMode == "first")
    {
        PickCacheRoot();
        LogOnAndRemember();
        Step("the main window");
        AwaitMainWindow("after logging on");
        Shot(m_hMain, "main-window");
        Subscribe();
    }
    else
    {
        Step("the client logs on by itself");
        AwaitMainWindow("at the next start");
        Shot(m_hMain, "main-window");
    }
    Launch();
    Exit();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string sMode = argc == 7 ? argv[6] : "smoke";
    if ((argc != 6 && argc != 7) || (sMode != "smoke" && sMode != "first" && sMode != "again"))
    {
        fprintf(stderr, "usage: TavonRunClientDriver <client program> <client folder> <cache root> <picture folder> "
                        "<seconds> [smoke|first|again]\n");
        return 2;
    }
    const std::string sProgram = argv[1];
    const std::string sClientFolder = argv[2];
    const std::string sCacheRoot = argv[3];
    ::SetEnvironmentVariableA("TAVON_SCREENSHOT_DIR", argv[4]);
    const DWORD dwLimitMs = static_cast<DWORD>(strtoul(argv[5], nullptr, 10)) * 1000;
    if (sMode == "smoke")
        return Smoke(sProgram, sClientFolder, sCacheRoot, dwLimitMs);

    int nResult = 0;
    CGuidedRun run(sMode, sCacheRoot, dwLimitMs);
    try
    {
        run.Run(sProgram, sClientFolder);
        printf("run-client: %s: passed; %d picture(s)\n", sMode.c_str(), run.Pictures());
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "run-client: %s: step \"%s\" failed: %s\n", sMode.c_str(), run.StepName().c_str(), e.what());
        nResult = 1;
    }
    run.EndEverything();
    fflush(stdout);
    fflush(stderr);
    return nResult;
}
