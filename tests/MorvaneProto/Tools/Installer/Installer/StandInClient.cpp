// A stand-in for the client in the setup programs' tests, copied where the client would be
// (as "Tavon.exe"). It does what the setup programs rely on and writes down what happened:
// - started without "/uninstall": holds the lock named by TAVON_STANDIN_MUTEX, shows a window
//   titled TAVON_STANDIN_TITLE and ends when that window gets the tray menu's Exit command
//   (unless TAVON_STANDIN_MODE is "stubborn");
// - started with "/uninstall": clean-up stands for the client's own, then it leaves its
//   report beside itself, as the client does, and ends (after TAVON_STANDIN_UNINSTALL_MS,
//   default 300 ms; or, when TAVON_STANDIN_RELEASE names an event, once the event is set, or
//   that time (default a minute) has passed; with TAVON_STANDIN_STOPS set, also once the
//   uninstaller asks it to stop: then it leaves its report and ends, its clean-up not done,
//   recording "stopped"). Its clean-up deletes the file that
//   TAVON_STANDIN_DELETE names, if any. The report is empty, or a copy of the file
//   TAVON_STANDIN_REPORT names; with TAVON_STANDIN_REPORT "none" there is none.
// Each event is a line appended to the file TAVON_STANDIN_RECORD: "start|<program>|<command
// line>", "exit", "uninstalling|<process id>" as its "/uninstall" begins and
// "uninstall|<program>|<command line>" when its clean-up is done. It never lives longer than
// a minute.
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallStopRequest.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

const UINT cuExitCommand = 32771;
const UINT cuLifetimeMs = 60000;

std::string Env(const char* szName)
{
    char szValue[1024] = "";
    const DWORD dwLength = ::GetEnvironmentVariableA(szName, szValue, sizeof(szValue));
    return dwLength > 0 && dwLength < sizeof(szValue) ? std::string(szValue, dwLength) : std::string();
}

void Record(const std::string& sLine)
{
    const std::string sPath = Env("TAVON_STANDIN_RECORD");
    if (sPath.empty())
        return;
    // Several stand-ins may write at once; each line goes in one append.
    for (int nTry = 0; nTry < 200; ++nTry)
    {
        HANDLE hFile = ::CreateFileA(sPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
        {
            const std::string sText = sLine + "\n";
            DWORD dwWritten = 0;
            ::WriteFile(hFile, sText.data(), static_cast<DWORD>(sText.size()), &dwWritten, nullptr);
            ::CloseHandle(hFile);
            return;
        }
        ::Sleep(10);
    }
}

std::string Program()
{
    char szPath[MAX_PATH] = "";
    ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    return szPath;
}

bool g_bStubborn = false;

LRESULT CALLBACK StandInWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_COMMAND:
        if (LOWORD(wParam) == cuExitCommand)
        {
            Record(g_bStubborn ? "exit ignored" : "exit");
            if (!g_bStubborn)
                ::DestroyWindow(hWnd);
            return 0;
        }
        break;
    case WM_TIMER:
        ::DestroyWindow(hWnd);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

} // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR szCommandLine, int)
{
    const std::string sArguments = szCommandLine ? szCommandLine : "";
    const std::string sLine = Program() + "|" + ::GetCommandLineA();
    if (sArguments.find("/uninstall") != std::string::npos)
    {
        Record("uninstalling|" + std::to_string(::GetCurrentProcessId()));
        const std::string sDelay = Env("TAVON_STANDIN_UNINSTALL_MS");
        const std::string sRelease = Env("TAVON_STANDIN_RELEASE");
        const DWORD dwDelay = !sDelay.empty() ? static_cast<DWORD>(std::strtoul(sDelay.c_str(), nullptr, 10))
                              : sRelease.empty() ? 300
                                                 : cuLifetimeMs;
        HANDLE hRelease = sRelease.empty() ? nullptr : ::OpenEventA(SYNCHRONIZE, FALSE, sRelease.c_str());
        // Taken as the client takes it.
        HANDLE hStop = Zarn::UninstallStopRequest::Take();
        if (hStop && Env("TAVON_STANDIN_STOPS").empty())
        {
            ::CloseHandle(hStop);
            hStop = nullptr;
        }
        bool bStopped = false;
        if (hRelease || hStop)
        {
            HANDLE ahWaits[2] = { hStop, hRelease };
            const DWORD dwCount = hStop && hRelease ? 2 : 1;
            if (!hStop)
                ahWaits[0] = hRelease;
            const DWORD dwWait = ::WaitForMultipleObjects(dwCount, ahWaits, FALSE, dwDelay);
            bStopped = hStop && dwWait == WAIT_OBJECT_0;
        }
        else
        {
            ::Sleep(dwDelay);
        }
        if (hRelease)
            ::CloseHandle(hRelease);
        if (hStop)
            ::CloseHandle(hStop);
        if (bStopped)
        {
            Record("stopped");
        }
        else
        {
            const std::string sDelete = Env("TAVON_STANDIN_DELETE");
            if (!sDelete.empty())
                ::DeleteFileA(sDelete.c_str());
            Record("uninstall|" + sLine);
        }
        const std::string sFrom = Env("TAVON_STANDIN_REPORT");
        if (sFrom != "none")
        {
            const std::string sProgram = Program();
            const std::string sReport = sProgram.substr(0, sProgram.rfind('\\') + 1) +
                                        Zarn::SetupConstants::cszUninstallReportName;
            const std::string sTemporary = sReport + ".tmp";
            if (sFrom.empty())
                ::CloseHandle(::CreateFileA(sTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
            else
                ::CopyFileA(sFrom.c_str(), sTemporary.c_str(), FALSE);
            ::MoveFileExA(sTemporary.c_str(), sReport.c_str(), MOVEFILE_REPLACE_EXISTING);
        }
        return 0;
    }

    g_bStubborn = Env("TAVON_STANDIN_MODE") == "stubborn";
    const std::string sMutex = Env("TAVON_STANDIN_MUTEX");
    HANDLE hMutex = sMutex.empty() ? nullptr : ::CreateMutexA(nullptr, FALSE, sMutex.c_str());

    WNDCLASSA wc = {};
    wc.lpfnWndProc = &StandInWindowProc;
    wc.hInstance = hInstance;
    wc.lpszClassName = "TavonStandInClient";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    ::RegisterClassA(&wc);
    HWND hWnd = ::CreateWindowExA(0, wc.lpszClassName, Env("TAVON_STANDIN_TITLE").c_str(), WS_OVERLAPPEDWINDOW, 0, 0,
                                  200, 100, nullptr, nullptr, hInstance, nullptr);
    if (!hWnd)
        return 2;
    ::SetTimer(hWnd, 1, cuLifetimeMs, nullptr);
    Record("start|" + sLine);

    MSG msg;
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0)
    {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    if (hMutex)
        ::CloseHandle(hMutex);
    return 0;
}
