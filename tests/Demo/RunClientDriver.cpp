// The driver of `tools/run-client.sh --smoke`: starts the client as a user would on a fresh
// machine and walks it to its first window against the demo service, with a picture of each
// step, then ends it as the tray's Exit does. It answers the cache root picker with the given
// folder and logs on as the demo user. Any box the client shows is a failure, told with its
// text; so is a client that does not end in time (it is then ended by force).
//
//   TavonRunClientDriver <client program> <client folder> <cache root> <picture folder> <seconds>
//
// Exit code 0: the client showed its first window and ended cleanly. The client's own folder
// and configuration come from the script (the client is started in the client folder). A
// client that ends after the logon without a main window passes unless the environment holds
// TAVON_SMOKE_MAIN_WINDOW=required (for builds that have the main window).
#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"
#include "Peer/DemoService.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace testsupport;

namespace {

const char* const cszPickerTitle = "Specify Tavon Cache Root Folder";
// The folder box of the picker.
const int cnPickerFolderBox = 102;
// The tray menu's Exit, as the installer asks a running client to end.
const WPARAM cwExitCommand = 32771;

bool IsLogonDialog(HWND hWnd)
{
    return ::GetDlgItem(hWnd, IDC_LOGON_NEW_ACCOUNT) != nullptr && ::GetDlgItem(hWnd, IDC_LOGON_PASSPHRASE) != nullptr;
}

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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6)
    {
        fprintf(stderr, "usage: TavonRunClientDriver <client program> <client folder> <cache root> <picture folder> "
                        "<seconds>\n");
        return 2;
    }
    const std::string sProgram = argv[1];
    const std::string sClientFolder = argv[2];
    const std::string sCacheRoot = argv[3];
    ::SetEnvironmentVariableA("TAVON_SCREENSHOT_DIR", argv[4]);
    const DWORD dwLimitMs = static_cast<DWORD>(strtoul(argv[5], nullptr, 10)) * 1000;

    SRun run;
    std::string sCommandLine = "\"" + sProgram + "\"";
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    if (!::CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          sClientFolder.c_str(), &si, &run.pi))
    {
        fprintf(stderr, "run-client: cannot start %s (error %lu)\n", sProgram.c_str(),
                static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    ::CloseHandle(run.pi.hThread);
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
