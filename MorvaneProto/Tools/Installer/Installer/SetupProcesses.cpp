/*
 * Starts programs by full path and brings a running client to an end before setup goes on. A
 * client is looked for in two ways: by process, whose image must be the installed file, and by
 * top-level window, whose title and owning program must both fit. ConfirmClientClosed asks the
 * user and then calls CloseRunningClient, which posts the exit command, waits for windows and
 * processes to go, and turns to force only when that wait runs out. The process handles are
 * collected before the request is posted and serve both the waiting and the forced end.
 */
#include "MorvaneProto/Tools/Installer/Installer/SetupProcesses.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallStopRequest.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Zarn {

namespace {

// How often a wait for the client's windows looks again.
const DWORD cuPollMs = 50;
// How long a process ended by force is given to be gone.
const DWORD cuTerminateWaitMs = 5000;

// Makes the path absolute, then expands short names, so that "C:\PROGRA~1" and the long name of
// the same folder compare equal. GetLongPathNameA fails for a path that does not exist; a step
// that fails or does not fit leaves the path as it was before that step.
std::string LongPath(const std::string& sPath)
{
    char szFull[MAX_PATH + 1] = "";
    const DWORD dwFull = ::GetFullPathNameA(sPath.c_str(), MAX_PATH, szFull, nullptr);
    std::string sResult = dwFull > 0 && dwFull < MAX_PATH ? std::string(szFull, dwFull) : sPath;
    char szLong[MAX_PATH + 1] = "";
    const DWORD dwLong = ::GetLongPathNameA(sResult.c_str(), szLong, MAX_PATH);
    if (dwLong > 0 && dwLong < MAX_PATH)
        sResult.assign(szLong, dwLong);
    return sResult;
}

std::string FileNameOf(const std::string& sPath)
{
    const std::string::size_type uSlash = sPath.find_last_of("\\/");
    return uSlash == std::string::npos ? sPath : sPath.substr(uSlash + 1);
}

// Owns the process handles added to it and closes them when it goes out of scope. Copying is
// disabled because two copies would close the same handles twice.
class CProcessHandles
{
public:
    CProcessHandles() {}
    ~CProcessHandles()
    {
        for (HANDLE h : m_vecHandles)
            ::CloseHandle(h);
    }
    void Add(HANDLE h) { m_vecHandles.push_back(h); }
    const std::vector<HANDLE>& Get() const { return m_vecHandles; }

    // A timeout of 0 only looks at each process without waiting. With no handles the answer is
    // true, so a wait then depends on the windows alone.
    bool AllEnded() const
    {
        for (HANDLE h : m_vecHandles)
            if (::WaitForSingleObject(h, 0) != WAIT_OBJECT_0)
                return false;
        return true;
    }

private:
    CProcessHandles(const CProcessHandles&) = delete;
    CProcessHandles& operator=(const CProcessHandles&) = delete;
    std::vector<HANDLE> m_vecHandles;
};

// Every running process whose image is the given file.
void OpenProcessesOf(const std::string& sImagePath, CProcessHandles& handles)
{
    // Without a snapshot the list stays empty, and the callers go by the windows alone.
    HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return;
    const std::string sName = FileNameOf(sImagePath);
    PROCESSENTRY32 entry;
    // Process32First fails unless the size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = ::Process32First(hSnapshot, &entry); bMore; bMore = ::Process32Next(hSnapshot, &entry))
    {
        // The snapshot is first sifted by file name, so that only likely processes are opened for
        // the full path comparison.
        if (::lstrcmpiA(FileNameOf(entry.szExeFile).c_str(), sName.c_str()) != 0)
            continue;
        // The rights serve, in order, waiting for the end, ending by force and reading the image
        // path. A process that refuses them is passed over, and so is neither waited for nor
        // ended.
        HANDLE hProcess = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                        entry.th32ProcessID);
        if (hProcess == nullptr)
            continue;
        char szImage[MAX_PATH + 1] = "";
        DWORD dwSize = MAX_PATH;
        // A match passes the handle to the collection, which closes it later; otherwise it is
        // closed here.
        if (::QueryFullProcessImageNameA(hProcess, 0, szImage, &dwSize) && IsSamePath(szImage, sImagePath))
            handles.Add(hProcess);
        else
            ::CloseHandle(hProcess);
    }
    ::CloseHandle(hSnapshot);
}

// Carries the criteria and the result through EnumWindows' single parameter. The pointers are
// borrowed and need to last only for that call.
struct SWindowSearch
{
    const std::string* pTitle;
    EClientScope eScope;
    const std::string* pInstalledClient;
    std::vector<HWND> vecFound;
};

// Whether the window belongs to a process whose program is named as the client's (or, in
// the narrow scope, is the installed client): a folder window of the installation folder
// bears the client's title too.
bool IsClientProcessWindow(HWND hWnd, const SWindowSearch& search)
{
    // Stays 0 if the window has gone in the meantime; opening the process then fails and the
    // window does not count.
    DWORD dwProcessId = 0;
    ::GetWindowThreadProcessId(hWnd, &dwProcessId);
    HANDLE hProcess = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwProcessId);
    if (hProcess == nullptr)
        return false;
    char szImage[MAX_PATH + 1] = "";
    DWORD dwSize = MAX_PATH;
    bool bClient = ::QueryFullProcessImageNameA(hProcess, 0, szImage, &dwSize) != FALSE;
    if (bClient)
        bClient = search.eScope == eInstalledClientOnly
                      ? IsSamePath(szImage, *search.pInstalledClient)
                      : ::lstrcmpiA(FileNameOf(szImage).c_str(), SetupConstants::cszClientExecutable) == 0;
    ::CloseHandle(hProcess);
    return bClient;
}

// For a window of another process GetWindowTextA reads the stored caption instead of sending a
// message, so a hung client does not block the search. The title must match exactly, case
// included, and is tested first because looking up the process costs more. Returning TRUE keeps
// the enumeration going, as several clients may be open.
BOOL CALLBACK CollectTitledWindow(HWND hWnd, LPARAM lParam)
{
    SWindowSearch* pSearch = reinterpret_cast<SWindowSearch*>(lParam);
    char szTitle[256] = "";
    const int nLength = ::GetWindowTextA(hWnd, szTitle, sizeof(szTitle));
    if (nLength >= 0 && *pSearch->pTitle == std::string(szTitle, static_cast<size_t>(nLength)) &&
        IsClientProcessWindow(hWnd, *pSearch))
        pSearch->vecFound.push_back(hWnd);
    return TRUE;
}

std::vector<HWND> ClientWindows(const SSetupEnvironment& env, EClientScope eScope, const std::string& sInstalledClient)
{
    SWindowSearch search = { &env.sClientWindowTitle, eScope, &sInstalledClient, {} };
    ::EnumWindows(&CollectTitledWindow, reinterpret_cast<LPARAM>(&search));
    return search.vecFound;
}

// Waits, at most dwBoundMs, for the client's windows and the given processes to be gone.
bool WaitForClientGone(const SSetupEnvironment& env, EClientScope eScope, const std::string& sInstalledClient,
                       const CProcessHandles& processes, DWORD dwBoundMs)
{
    const DWORD dwStart = ::GetTickCount();
    for (;;)
    {
        // Tested before the time limit, so even a bound of 0 gets one look, and a client that goes
        // during the last slice still counts as gone.
        if (processes.AllEnded() && !IsClientWindowPresent(env, eScope, sInstalledClient))
            return true;
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        const DWORD dwElapsed = ::GetTickCount() - dwStart;
        if (dwElapsed >= dwBoundMs)
            return false;
        // The last slice is cut to the time left: with a bound of 10000 and 9980 elapsed it is 20
        // ms.
        const DWORD dwSlice = std::min<DWORD>(cuPollMs, dwBoundMs - dwElapsed);
        // WaitForMultipleObjects accepts neither an empty list nor more than MAXIMUM_WAIT_OBJECTS
        // handles. Processes beyond that number are still covered by AllEnded at the top of the
        // loop.
        if (processes.Get().empty())
            ::Sleep(dwSlice);
        else
            ::WaitForMultipleObjects(static_cast<DWORD>(std::min<size_t>(processes.Get().size(), MAXIMUM_WAIT_OBJECTS)),
                                     processes.Get().data(), TRUE, dwSlice);
    }
}

} // namespace

bool StartProgram(const std::string& sProgramPath, const std::string& sArguments, const char* szCurrentFolder,
                  DWORD dwCreationFlags, WORD wShowWindow, PROCESS_INFORMATION* pInfo)
{
    return StartProgramWithStopRequest(sProgramPath, sArguments, szCurrentFolder, dwCreationFlags, wShowWindow,
                                       nullptr, pInfo);
}

bool StartProgramWithStopRequest(const std::string& sProgramPath, const std::string& sArguments,
                                 const char* szCurrentFolder, DWORD dwCreationFlags, WORD wShowWindow, HANDLE hStop,
                                 PROCESS_INFORMATION* pInfo)
{
    if (!common::CFileUtil::FileExists(sProgramPath))
        return false;
    // With the arguments "/uninstall" the line reads "C:\Program Files\Tavon\Tavon.exe"
    // /uninstall, with the quotes around the path kept.
    std::string sCommandLine = "\"" + sProgramPath + "\"";
    if (!sArguments.empty())
        sCommandLine += " " + sArguments;
    // CreateProcessA takes a writable, zero-terminated buffer, hence the copy.
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOEXA si = {};
    // The size names the plain structure; it is raised to the extended one below, together with
    // the flag that announces it, only when there is an event to hand over.
    si.StartupInfo.cb = sizeof(si.StartupInfo);
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = wShowWindow;
    std::vector<char> vecEnvironment;
    std::vector<unsigned char> vecAttributes;
    if (hStop)
    {
        // The event alone is inherited: no other handle of this process that happens to be
        // inheritable goes with it.
        SIZE_T uSize = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &uSize);
        // The call above is there only to learn the size needed. The buffer must keep its address
        // until the list is deleted, so it is not resized after this.
        vecAttributes.resize(uSize);
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(vecAttributes.data());
        if (uSize == 0 || !::InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &uSize))
            return false;
        // The list stores the address of hStop, not its value; the parameter lives until the
        // process has been created.
        if (!::UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &hStop,
                                         sizeof hStop, nullptr, nullptr))
        {
            ::DeleteProcThreadAttributeList(si.lpAttributeList);
            return false;
        }
        si.StartupInfo.cb = sizeof si;
        dwCreationFlags |= EXTENDED_STARTUPINFO_PRESENT;
        // This process's environment with the event's value in place of any such variable.
        const std::string sPrefix = std::string(UninstallStopRequest::cszStopHandleVariable) + "=";
        // The block is a run of zero-terminated "NAME=value" strings ended by an empty one, where
        // the loop stops. Names are compared without regard to case, as Windows treats them.
        if (LPCH pStrings = ::GetEnvironmentStringsA())
        {
            for (const char* p = pStrings; *p; p += std::strlen(p) + 1)
                if (::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, p, static_cast<int>(sPrefix.size()),
                                     sPrefix.c_str(), static_cast<int>(sPrefix.size())) != CSTR_EQUAL)
                    vecEnvironment.insert(vecEnvironment.end(), p, p + std::strlen(p) + 1);
            ::FreeEnvironmentStringsA(pStrings);
        }
        const std::string sVariable = sPrefix + UninstallStopRequest::Format(hStop);
        // The + 1 takes the string's own zero along; the further zero after it ends the block.
        vecEnvironment.insert(vecEnvironment.end(), sVariable.c_str(), sVariable.c_str() + sVariable.size() + 1);
        vecEnvironment.push_back('\0');
    }
    PROCESS_INFORMATION pi = {};
    // The handle list requires inheritance to be switched on. Without an event nothing is
    // inherited, and the null environment gives the program a copy of this process's own.
    const BOOL bStarted = ::CreateProcessA(sProgramPath.c_str(), vecCommandLine.data(), nullptr, nullptr,
                                           hStop ? TRUE : FALSE, dwCreationFlags,
                                           hStop ? vecEnvironment.data() : nullptr, szCurrentFolder,
                                           &si.StartupInfo, &pi);
    if (hStop)
        ::DeleteProcThreadAttributeList(si.lpAttributeList);
    if (!bStarted)
        return false;
    if (pInfo)
    {
        *pInfo = pi;
    }
    else
    {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    return true;
}

bool IsSamePath(const std::string& sPath1, const std::string& sPath2)
{
    return ::lstrcmpiA(LongPath(sPath1).c_str(), LongPath(sPath2).c_str()) == 0;
}

bool IsClientWindowPresent(const SSetupEnvironment& env, EClientScope eScope, const std::string& sInstalledClient)
{
    return !ClientWindows(env, eScope, sInstalledClient).empty();
}

// The handles are opened before anything is posted, so a client that ends quickly is still
// tracked, and each handle stays tied to its process even if the id is used again.
EClientClose CloseRunningClient(const SSetupEnvironment& env, const std::string& sInstalledClient, EClientScope eScope)
{
    CProcessHandles processes;
    OpenProcessesOf(sInstalledClient, processes);
    // Posted, never sent: a client that is busy or hung must not hold the setup program.
    for (HWND hWnd : ClientWindows(env, eScope, sInstalledClient))
        ::PostMessageA(hWnd, WM_COMMAND, MAKEWPARAM(SetupConstants::cuClientExitCommand, 0), 0);
    if (WaitForClientGone(env, eScope, sInstalledClient, processes, env.dwClientExitWaitMs))
        return eClientEnded;

    bool bTerminated = false;
    for (HANDLE hProcess : processes.Get())
    {
        // Some of the processes may have ended when asked while others did not; those need no
        // force.
        if (::WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0)
            continue;
        if (::TerminateProcess(hProcess, 1))
            bTerminated = true;
    }
    // Nothing was ended by force, for instance because the remaining window belongs to a client in
    // another folder, so a second wait is not made.
    if (!bTerminated)
        return eClientStillRunning;
    // TerminateProcess returns before the process is gone, so its end is waited for again. In the
    // wide scope a window of a client from elsewhere still makes this eClientStillRunning.
    return WaitForClientGone(env, eScope, sInstalledClient, processes, cuTerminateWaitMs) ? eClientTerminated
                                                                                         : eClientStillRunning;
}

bool ConfirmClientClosed(const SSetupEnvironment& env, HWND hOwner, const std::string& sInstalledClient,
                         const SClientCloseTexts& texts, EClientScope eScope)
{
    // Both signs are needed: a client that is starting or closing may have a process but no titled
    // window yet or any more.
    if (eScope == eInstalledClientOnly)
    {
        CProcessHandles processes;
        OpenProcessesOf(sInstalledClient, processes);
        if (processes.Get().empty() && !IsClientWindowPresent(env, eScope, sInstalledClient))
            return true;
    }
    if (env.fnOSVersion() == 1)
    {
        // These systems offer no way to ask: the user closes the client.
        for (;;)
        {
            // OK only leads to another look: the prompt returns until the window has gone or the
            // user cancels, which stops the setup step.
            if (env.MessageBox(hOwner, texts.szWaitPrompt, "Warning", MB_OKCANCEL) != IDOK)
                return false;
            if (!IsClientWindowPresent(env, eScope, sInstalledClient))
                return true;
        }
    }
    if (env.MessageBox(hOwner, texts.szCloseQuestion, "Question?", MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        return false;
    // A client that ended by itself and one ended by force are both good enough to go on.
    if (CloseRunningClient(env, sInstalledClient, eScope) == eClientStillRunning)
    {
        env.MessageBox(hOwner, "Could not close Tavon.exe.\nPlease close it manually and try again.", "Warning",
                       MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    return true;
}

} // namespace Zarn
