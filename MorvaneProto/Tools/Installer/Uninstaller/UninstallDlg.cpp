#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallDlg.h"

#include "Common/Misc/Win32Helper.h"
#include "Framework/DataExchange.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupProcesses.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupWindows.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallReportFields.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallStopRequest.h"
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallResource.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace Zarn {

namespace {

const char* const cszIconsFolder = "icons";
// The updater's list of the programs that updates placed in the folder.
const char* const cszUpdateList = "TavonUpdate.lst";
// A list that long is no list the updater wrote.
const DWORD cuMaxUpdateListBytes = 1024 * 1024;
// The longest name a folder entry can have.
const std::string::size_type cuMaxFileName = 255;
// How many names the batch file is tried under.
const unsigned cuBatchNameAttempts = 100;
// How long the client's process, ended by force, is given to be gone.
const DWORD cuClientKillWaitMs = 5000;
// The exit code of the client's process ended by force; the client never ends with it itself.
const UINT cuClientStoppedExitCode = ERROR_TIMEOUT;
// How many messages a wait handles before it looks at the handle and the clock again.
const unsigned cuMessagesPerLook = 64;

enum EWaitEnd
{
    eWaitSignalled,
    eWaitTimedOut, // also a wait that failed
    eWaitQuit      // WM_QUIT came: taken off the queue, not posted again
};

// Waits at most dwMs for the handle while the thread's windows go on handling their messages,
// the dialog keys too, so that the dialog answers and paints.
EWaitEnd WaitHandlingMessages(HANDLE hHandle, DWORD dwMs, int& nQuitCode)
{
    const ULONGLONG u64End = ::GetTickCount64() + dwMs;
    for (;;)
    {
        MSG msg;
        for (unsigned u = 0; u < cuMessagesPerLook && ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++u)
        {
            if (msg.message == WM_QUIT)
            {
                nQuitCode = static_cast<int>(msg.wParam);
                return eWaitQuit;
            }
            if (!CWnd::WalkPreTranslateTree(&msg))
            {
                ::TranslateMessage(&msg);
                ::DispatchMessageA(&msg);
            }
        }
        const ULONGLONG u64Now = ::GetTickCount64();
        const DWORD dwLeft = u64Now >= u64End ? 0 : static_cast<DWORD>(u64End - u64Now);
        const DWORD dwResult = ::MsgWaitForMultipleObjectsEx(1, &hHandle, dwLeft, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (dwResult == WAIT_OBJECT_0)
            return eWaitSignalled;
        if (dwResult != WAIT_OBJECT_0 + 1)
            return eWaitTimedOut;
        // A stream of messages does not stretch the bound.
        if (dwLeft == 0)
            return ::WaitForSingleObject(hHandle, 0) == WAIT_OBJECT_0 ? eWaitSignalled : eWaitTimedOut;
    }
}

std::string EscapePercent(const std::string& sPath)
{
    std::string sResult;
    for (char c : sPath)
    {
        sResult += c;
        if (c == '%')
            sResult += '%';
    }
    return sResult;
}

bool EqualsNoCase(const std::string& s1, const std::string& s2)
{
    return ::lstrcmpiA(s1.c_str(), s2.c_str()) == 0;
}

bool HasExtension(const std::string& sName, const char* szExtension)
{
    const std::string sExtension = szExtension;
    return sName.size() > sExtension.size() &&
           EqualsNoCase(sName.substr(sName.size() - sExtension.size()), sExtension);
}

std::string UpperCase(std::string s)
{
    if (!s.empty())
        ::CharUpperBuffA(&s[0], static_cast<DWORD>(s.size()));
    return s;
}

// Both in upper case: '*' stands for a non-empty run of any characters, '?' for one
// hexadecimal digit.
bool MatchesUpperPattern(const char* szName, const char* szPattern)
{
    for (; *szPattern != '\0'; ++szPattern, ++szName)
    {
        if (*szName == '\0')
            return false;
        if (*szPattern == '*')
        {
            for (const char* szRest = szName + 1;; ++szRest)
            {
                if (MatchesUpperPattern(szRest, szPattern + 1))
                    return true;
                if (*szRest == '\0')
                    return false;
            }
        }
        if (*szPattern == '?' ? !std::isxdigit(static_cast<unsigned char>(*szName)) : *szPattern != *szName)
            return false;
    }
    return *szName == '\0';
}

bool IsDeviceName(const std::string& sName)
{
    // Windows takes "NUL.txt" or "COM1 .log" for the device too.
    std::string sBase = UpperCase(sName.substr(0, sName.find('.')));
    while (!sBase.empty() && sBase.back() == ' ')
        sBase.pop_back();
    for (const char* szDevice : { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" })
        if (sBase == szDevice)
            return true;
    return sBase.size() == 4 && (sBase.compare(0, 3, "COM") == 0 || sBase.compare(0, 3, "LPT") == 0) &&
           sBase[3] >= '1' && sBase[3] <= '9';
}

// The whole file, when it is there and small enough; a missing file reads as empty.
bool ReadSmallFile(const std::string& sPath, std::string& sBytes, std::string& sError)
{
    sBytes.clear();
    HANDLE hFile = ::CreateFileA(sPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        const DWORD dwError = ::GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND)
            return true;
        sError = "it cannot be opened (error " + std::to_string(dwError) + ")";
        return false;
    }
    LARGE_INTEGER size = {};
    bool bRead = ::GetFileSizeEx(hFile, &size) != FALSE;
    if (!bRead)
        sError = "its size cannot be read";
    else if (size.QuadPart > static_cast<LONGLONG>(cuMaxUpdateListBytes))
    {
        sError = "it is larger than 1 MB";
        bRead = false;
    }
    else
    {
        sBytes.resize(static_cast<std::string::size_type>(size.QuadPart));
        DWORD dwRead = 0;
        bRead = sBytes.empty() || (::ReadFile(hFile, &sBytes[0], static_cast<DWORD>(sBytes.size()), &dwRead, nullptr) &&
                                   dwRead == sBytes.size());
        if (!bRead)
            sError = "it cannot be read";
    }
    ::CloseHandle(hFile);
    return bRead;
}

// Deletes a file, read-only or not; a file that is not there is no failure.
bool DeleteOneFile(const std::string& sPath)
{
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        return true;
    if (dwAttributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesA(sPath.c_str(), dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    return ::DeleteFileA(sPath.c_str()) != FALSE || ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool PathExists(const std::string& sPath)
{
    return ::GetFileAttributesA(sPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> FolderEntries(const std::string& sFolder, bool bFolders)
{
    std::vector<std::string> vecNames;
    WIN32_FIND_DATAA data;
    HANDLE hFind = ::FindFirstFileA((sFolder + "*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return vecNames;
    do
    {
        const std::string sName = data.cFileName;
        if (sName == "." || sName == "..")
            continue;
        if (((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == bFolders)
            vecNames.push_back(sName);
    } while (::FindNextFileA(hFind, &data));
    ::FindClose(hFind);
    return vecNames;
}

} // namespace

std::string FormatCleanupBatch(const std::string& sUninstallerPath, const std::string& sUninstallerFolder,
                               const std::string& sBatchPath,
                               const std::vector<std::pair<std::string, std::string>>& vecLinks,
                               const std::vector<std::string>& vecFolders, unsigned uDeleteTries)
{
    // It runs after the user has left: it shows no command and no message, whatever fails.
    const std::string sQuiet = " >nul 2>&1\r\n";
    const std::string sUninstaller = EscapePercent(sUninstallerPath);
    // The interpreter has no command that sleeps on every system it runs on; ping's second
    // between its two echoes does, with the processor free.
    std::string sText = "@echo off\r\n"
                        "set TavonCleanTries=0\r\n"
                        ":Repeat\r\n"
                        "del \"" + sUninstaller + "\"" + sQuiet +
                        "if not exist \"" + sUninstaller + "\" goto Tried\r\n"
                        "set /a TavonCleanTries+=1\r\n"
                        "if %TavonCleanTries% geq " + std::to_string(uDeleteTries) + " goto Tried\r\n"
                        "ping -n 2 127.0.0.1" + sQuiet +
                        "goto Repeat\r\n"
                        ":Tried\r\n"
                        "rmdir \"" + EscapePercent(sUninstallerFolder) + "\"" + sQuiet;
    // The links and folders come from the client's report, whose fields may hold any text: one
    // that could end its quotes or its line would add a command, and names no file anyway.
    const auto bQuotable = [](const std::string& sPath) {
        for (char c : sPath)
            if (c == '"' || static_cast<unsigned char>(c) < 0x20)
                return false;
        return !sPath.empty();
    };
    for (const auto& link : vecLinks)
        if (bQuotable(link.first) && bQuotable(link.second))
            sText += "if not exist \"" + EscapePercent(link.second) + "\" del \"" + EscapePercent(link.first) + "\"" +
                     sQuiet;
    for (const std::string& sFolder : vecFolders)
        if (bQuotable(sFolder))
            sText += "rmdir \"" + EscapePercent(sFolder) + "\"" + sQuiet;
    // Last, itself: the line is read whole before it runs, and the interpreter ends with it
    // rather than look for a next line in a file that has gone. Where the interpreter holds
    // its batch open (Wine's does), the file goes as it ends; a folder of the batch's own could
    // not go before then, so there is none.
    return sText + "del \"" + EscapePercent(sBatchPath) + "\" >nul 2>&1 & exit\r\n";
}

std::string WriteCleanupBatch(const std::string& sTempFolder, const std::string& sUninstallerPath,
                              const std::vector<std::pair<std::string, std::string>>& vecLinks,
                              const std::vector<std::string>& vecFolders)
{
    for (unsigned u = 0; u < cuBatchNameAttempts; ++u)
    {
        char szName[64];
        std::snprintf(szName, sizeof(szName), "\\TavonClean.%lx.%lx.%u.bat",
                      static_cast<unsigned long>(::GetCurrentProcessId()), static_cast<unsigned long>(::GetTickCount()),
                      u);
        const std::string sBatchPath = sTempFolder + szName;
        // Made new, and no link at its name followed: nobody else can have put what the
        // interpreter runs there.
        HANDLE hFile = ::CreateFileA(sBatchPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (hFile == INVALID_HANDLE_VALUE)
        {
            if (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS)
                continue;
            return std::string();
        }
        const std::string sText =
            FormatCleanupBatch(sUninstallerPath, FolderOfPath(sUninstallerPath), sBatchPath, vecLinks, vecFolders);
        DWORD dwWritten = 0;
        const bool bWritten =
            ::WriteFile(hFile, sText.data(), static_cast<DWORD>(sText.size()), &dwWritten, nullptr) &&
            dwWritten == sText.size();
        const bool bClosed = ::CloseHandle(hFile) != FALSE;
        if (bWritten && bClosed)
            return sBatchPath;
        ::DeleteFileA(sBatchPath.c_str());
        return std::string();
    }
    return std::string();
}

SClientUninstallReport ParseClientUninstallReport(const std::string& sBytes)
{
    SClientUninstallReport report;
    std::string::size_type uStart = 0;
    for (unsigned uLine = 1; uStart < sBytes.size(); ++uLine)
    {
        const std::string::size_type uEnd = sBytes.find('\n', uStart);
        if (uEnd == std::string::npos || uEnd == uStart || sBytes[uEnd - 1] != '\r')
            throw std::runtime_error("line " + std::to_string(uLine) + " does not end with CR LF");
        const std::string sLine = sBytes.substr(uStart, uEnd - 1 - uStart);
        uStart = uEnd + 1;
        std::vector<std::string> vecFields;
        for (std::string::size_type uField = 0;;)
        {
            const std::string::size_type uBar = sLine.find('|', uField);
            vecFields.push_back(sLine.substr(uField, uBar == std::string::npos ? std::string::npos : uBar - uField));
            if (uBar == std::string::npos)
                break;
            uField = uBar + 1;
        }
        // Each field after the kind as the client wrote it; one that was not written so (a
        // broken escape, a line break) spoils the line.
        bool bPaths = true;
        for (size_t u = 1; u < vecFields.size(); ++u)
            bPaths = bPaths && !vecFields[u].empty() && UninstallReport::UnescapeField(vecFields[u], vecFields[u]);
        if (vecFields[0] == "link" && vecFields.size() == 3 && bPaths)
            report.vecLinks.emplace_back(vecFields[1], vecFields[2]);
        else if (vecFields[0] == "folder" && vecFields.size() == 2 && bPaths)
            report.vecFolders.push_back(vecFields[1]);
        else if (vecFields[0] == "remains" && vecFields.size() == 2 && bPaths)
            report.vecRemains.push_back(vecFields[1]);
        else if (vecFields[0] == "removed" && vecFields.size() == 2 && bPaths)
            report.vecRemoved.push_back(vecFields[1]);
        else if (vecFields[0] == "left" && vecFields.size() == 3 && bPaths)
            report.vecLeft.emplace_back(vecFields[1], vecFields[2]);
        else if (vecFields[0] == "kept" && vecFields.size() == 3 && bPaths)
            report.vecKept.emplace_back(vecFields[1], vecFields[2]);
        else if (vecFields[0] == "failed" && vecFields.size() == 2 && bPaths)
            report.vecFailed.push_back(vecFields[1]);
        else
            throw std::runtime_error("line " + std::to_string(uLine) + " is not a line of the report");
    }
    return report;
}

std::string DescribeClientUninstallReport(const SClientUninstallReport& report)
{
    std::string sText;
    if (!report.vecLeft.empty())
    {
        sText += "These cache folders stay, since something is left in them:\n";
        for (const auto& left : report.vecLeft)
            sText += "\n" + left.first + "\n    holds " + left.second + ".";
    }
    if (!report.vecKept.empty())
    {
        if (!sText.empty())
            sText += "\n\n";
        sText += "These cache folders stay as they are:\n";
        for (const auto& kept : report.vecKept)
            sText += "\n" + kept.first + "\n    because " + kept.second + ".";
    }
    if (!report.vecFailed.empty())
    {
        if (!sText.empty())
            sText += "\n\n";
        sText += "Tavon.exe could not do all of its part:\n";
        for (const std::string& sFailed : report.vecFailed)
            sText += "\n" + sFailed + ".";
    }
    return sText;
}

std::string ProgramFolderOfCommand(const std::string& sCommand)
{
    std::string sProgram = sCommand;
    if (!sProgram.empty() && sProgram[0] == '"')
    {
        const std::string::size_type uClose = sProgram.find('"', 1);
        if (uClose == std::string::npos)
            return std::string();
        sProgram = sProgram.substr(1, uClose - 1);
    }
    const std::string::size_type uSlash = sProgram.rfind('\\');
    if (uSlash == std::string::npos || uSlash == 0)
        return std::string();
    return sProgram.substr(0, uSlash);
}

bool IsClientFileName(const std::string& sName, const std::vector<std::string>& vecPatterns)
{
    const std::string sUpperName = UpperCase(sName);
    for (const std::string& sPattern : vecPatterns)
        if (MatchesUpperPattern(sUpperName.c_str(), UpperCase(sPattern).c_str()))
            return true;
    return false;
}

std::vector<std::string> ParseUpdateList(const std::string& sBytes)
{
    std::vector<std::string> vecNames;
    std::string::size_type uStart = 0;
    for (unsigned uLine = 1; uStart < sBytes.size(); ++uLine)
    {
        const std::string::size_type uEnd = sBytes.find('\n', uStart);
        if (uEnd == std::string::npos || uEnd == uStart || sBytes[uEnd - 1] != '\r')
            throw std::runtime_error("line " + std::to_string(uLine) + " does not end with CR LF");
        const std::string sName = sBytes.substr(uStart, uEnd - 1 - uStart);
        if (!IsPlainFileName(sName))
            throw std::runtime_error("line " + std::to_string(uLine) + " is not a plain file name");
        vecNames.push_back(sName);
        uStart = uEnd + 1;
    }
    return vecNames;
}

bool IsPlainFileName(const std::string& sName)
{
    if (sName.empty() || sName.size() > cuMaxFileName)
        return false;
    for (char c : sName)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr)
            return false;
    // Windows drops a closing dot or space, so such a name would stand for another file; this
    // also refuses "." and "..".
    if (sName.back() == '.' || sName.back() == ' ')
        return false;
    return !IsDeviceName(sName);
}

CUninstallDlg::CUninstallDlg(const SSetupEnvironment& env, CWnd* pParent)
    : CDialog(IDD_UNINSTALL_DIALOG, pParent), m_eClientPart(eClientNotStarted), m_bWaitingForClient(false),
      m_hClientJob(nullptr),
      m_bUninstalled(false), m_bSkipRegistry(false),
      m_hIcon(::LoadIconA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_SETUP))),
      m_hSmallIcon(static_cast<HICON>(::LoadImageA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_SETUP),
                                                   IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                   ::GetSystemMetrics(SM_CYSMICON), 0))),
      m_Env(env)
{
}

CUninstallDlg::~CUninstallDlg()
{
    if (m_hClientJob)
        ::CloseHandle(m_hClientJob);
    if (m_hSmallIcon)
        ::DestroyIcon(m_hSmallIcon);
}

void CUninstallDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDOK, m_UninstallButton);
    DDX_Control(pDX, IDCANCEL, m_ExitButton);
    DDX_Control(pDX, IDC_UNINSTALL_INFO, m_InfoText);
}

BOOL CUninstallDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon ? m_hSmallIcon : m_hIcon));
    m_InfoText.SetWindowText("Click Uninstall to proceed with the uninstallation of Tavon");
    return TRUE;
}

void CUninstallDlg::OnPaint()
{
    if (!PaintIconIfMinimized(m_hWnd, m_hIcon))
        CDialog::OnPaint();
}

BOOL CUninstallDlg::OnCmdMsg(UINT nID, int nCode)
{
    if (nCode == BN_CLICKED && nID == IDOK)
    {
        // Enter reaches here too, also once Uninstall is disabled.
        if (m_UninstallButton.IsWindowEnabled() && !m_bWaitingForClient)
            OnUninstall();
        return TRUE;
    }
    return CDialog::OnCmdMsg(nID, nCode);
}

// Leaving while the client's part runs would either leave it running, to remove what it
// removes after the uninstaller has gone, or stop it half-way for a user who may only have
// wanted the window away: the wait is bounded, so leaving waits for its end.
void CUninstallDlg::OnCancel()
{
    if (!m_bWaitingForClient)
        OnExit();
}

void CUninstallDlg::OnClose()
{
    if (!m_bWaitingForClient)
        OnExit();
}

bool CUninstallDlg::CheckRegistryAccess()
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExA(m_Env.hUninstallRoot, m_Env.sUninstallKey.c_str(), 0, KEY_ALL_ACCESS, &hKey) == ERROR_SUCCESS)
    {
        ::RegCloseKey(hKey);
        return true;
    }
    if (m_Env.MessageBox(nullptr,
                         "Cannot create registry key.\n\nYou may not have Administrator priviledges.\n\n"
                         "Do you want to proceed with the installation of Tavon?",
                         "Installer", MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        return false;
    m_bSkipRegistry = true;
    return true;
}

void CUninstallDlg::OnUninstall()
{
    if (!CheckRegistryAccess())
    {
        EndDialog(IDCANCEL);
        return;
    }
    try
    {
        common::CLimitSingleAppInstance lock(m_Env.sClientMutexName.c_str());
        if (lock.IsAnotherInstanceRunning())
        {
            const SClientCloseTexts texts = {
                "Tavon is currently running.\nPlease exit Tavon and then click OK to proceed",
                "Tavon needs to be shutdown to be uninstalled.\nDo you want to close it now?"
            };
            // Only this installation's client matters: one of another folder keeps running.
            const std::string sInstalledClient = GetOwnFolder() + "\\" + SetupConstants::cszClientExecutable;
            if (!ConfirmClientClosed(m_Env, m_hWnd, sInstalledClient, texts, eInstalledClientOnly))
                return;
        }
        if (StartClientUninstall())
            DoUninstall();
    }
    catch (const std::runtime_error& e)
    {
        m_Env.MessageBox(m_hWnd, e.what(), "Uninstall Error", MB_OK | MB_ICONEXCLAMATION);
    }
}

bool CUninstallDlg::StartClientUninstall()
{
    m_eClientPart = eClientNotStarted;
    m_sClientPartFailure.clear();
    m_sClientPartAdvice = "Once Tavon.exe has ended, click Uninstall again.";
    m_ClientReport = SClientUninstallReport();
    // A report of an earlier run tells nothing of this one.
    const std::string sReport = GetOwnFolder() + "\\" + SetupConstants::cszUninstallReportName;
    DeleteOneFile(sReport + ".tmp");
    if (!DeleteOneFile(sReport))
    {
        m_eClientPart = eClientNotReported;
        m_sClientPartFailure = "was not started: the report of an earlier run, " + sReport + ", cannot be deleted";
        return true;
    }
    // The client beside the uninstaller, by its full path: a program of the same name
    // elsewhere is never started in its place.
    const std::string sClient = GetOwnFolder() + "\\" + SetupConstants::cszClientExecutable;
    // The ask to stop is the part's from its start: it inherits it, and nobody else has it.
    const HANDLE hStop = UninstallStopRequest::Make();
    if (!hStop)
    {
        m_eClientPart = eClientNotReported;
        m_sClientPartFailure = "was not started: the event that would ask it to stop cannot be made (error " +
                               std::to_string(::GetLastError()) + ")";
        return true;
    }
    PROCESS_INFORMATION pi = {};
    // Out of any job the uninstaller runs in where that job allows it: a system that puts a job
    // into no other (before Windows 8) could not put it into the uninstaller's own.
    const DWORD dwFlags = NORMAL_PRIORITY_CLASS | CREATE_SUSPENDED;
    if (!StartProgramWithStopRequest(sClient, "/uninstall", "\\", dwFlags | CREATE_BREAKAWAY_FROM_JOB, SW_SHOWNORMAL,
                                     hStop, &pi) &&
        !StartProgramWithStopRequest(sClient, "/uninstall", "\\", dwFlags, SW_SHOWNORMAL, hStop, &pi))
    {
        ::CloseHandle(hStop);
        m_Env.MessageBox(m_hWnd, "Fail to spawn Tavon", "Uninstall", MB_OK | MB_ICONEXCLAMATION);
        return true;
    }
    // No program started later inherits it.
    ::SetHandleInformation(hStop, HANDLE_FLAG_INHERIT, 0);
    // Bound to the uninstaller before it runs at all.
    std::string sWhyUnbound;
    if (!BindClientPart(pi, sWhyUnbound))
    {
        ::TerminateProcess(pi.hProcess, cuClientStoppedExitCode);
        ::WaitForSingleObject(pi.hProcess, cuClientKillWaitMs);
        ::CloseHandle(hStop);
        ::CloseHandle(pi.hProcess);
        ::CloseHandle(pi.hThread);
        m_eClientPart = eClientNotReported;
        m_sClientPartFailure = "was not started: " + sWhyUnbound;
        return true;
    }
    ::ResumeThread(pi.hThread);
    // The user sees what is being waited for: the client's part may take a while on a busy
    // machine.
    m_InfoText.SetWindowText("Tavon.exe is removing the caches and shortcuts of Tavon...");
    SetWaitingForClient(true);
    bool bQuit = false;
    int nQuitCode = 0;
    const EClientEnd eEnd = WaitForClientPart(pi.hProcess, hStop, bQuit, nQuitCode);
    SetWaitingForClient(false);
    ::CloseHandle(hStop);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);

    m_eClientPart = eClientNotReported;
    if (bQuit)
    {
        // The program is being ended: its client's part has been stopped, and the quit goes on
        // to the loop it was meant for.
        ::PostQuitMessage(nQuitCode);
        return false;
    }
    const std::string sWaited =
        "did not end within " + std::to_string((m_Env.dwClientUninstallWaitMs + 999) / 1000) + " s";
    if (eEnd == eClientStillRunning)
    {
        m_sClientPartFailure = sWaited + " and could not be stopped; it may still remove caches and shortcuts";
        m_sClientPartAdvice = "Once Tavon.exe has ended (the Task Manager can end it), click Uninstall again.";
        return true;
    }
    // The client renames its report into place once it is whole, as the last thing it does: a
    // report that is there tells all it did, also of a client stopped while it was ending.
    std::string sBytes;
    std::string sError;
    if (!PathExists(sReport))
    {
        if (eEnd == eClientStopped)
        {
            m_sClientPartFailure =
                sWaited + " and was stopped. It may have removed some of them before it was stopped";
            m_sClientPartAdvice = "Click Uninstall to try again.";
        }
        else
        {
            m_sClientPartFailure = "ended without reporting what it removed";
        }
    }
    else if (!ReadSmallFile(sReport, sBytes, sError))
        m_sClientPartFailure = "left a report that cannot be read (" + sReport + ": " + sError + ")";
    else
    {
        try
        {
            m_ClientReport = ParseClientUninstallReport(sBytes);
            m_eClientPart = eClientReported;
        }
        catch (const std::runtime_error& e)
        {
            m_sClientPartFailure = "left a report that cannot be used (" + sReport + ": " + e.what() + ")";
        }
        // Read once: a second attempt runs the client's part again.
        DeleteOneFile(sReport);
    }
    return true;
}

bool CUninstallDlg::BindClientPart(const PROCESS_INFORMATION& pi, std::string& sWhy)
{
    if (!m_hClientJob)
    {
        HANDLE hJob = ::CreateJobObjectA(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!hJob || !::SetInformationJobObject(hJob, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        {
            sWhy = "the uninstaller cannot make the job that would end it with the uninstaller (error " +
                   std::to_string(::GetLastError()) + ")";
            if (hJob)
                ::CloseHandle(hJob);
            return false;
        }
        m_hClientJob = hJob;
    }
    if (!::AssignProcessToJobObject(m_hClientJob, pi.hProcess))
    {
        sWhy = "it cannot be put into the job that would end it with the uninstaller (error " +
               std::to_string(::GetLastError()) + ")";
        return false;
    }
    return true;
}

CUninstallDlg::EClientEnd CUninstallDlg::WaitForClientPart(HANDLE hProcess, HANDLE hStop, bool& bQuit,
                                                           int& nQuitCode)
{
    bQuit = false;
    EWaitEnd eWait = WaitHandlingMessages(hProcess, m_Env.dwClientUninstallWaitMs, nQuitCode);
    if (eWait == eWaitSignalled)
        return eClientEndedItself;
    bQuit = eWait == eWaitQuit;
    // Asked first: it stops between its steps, with nothing of another installation's held, and
    // reports what it did not reach.
    ::SetEvent(hStop);
    if (!bQuit)
    {
        eWait = WaitHandlingMessages(hProcess, m_Env.dwClientStopWaitMs, nQuitCode);
        bQuit = eWait == eWaitQuit;
    }
    if (bQuit)
        eWait = ::WaitForSingleObject(hProcess, m_Env.dwClientStopWaitMs) == WAIT_OBJECT_0 ? eWaitSignalled
                                                                                           : eWaitTimedOut;
    if (eWait == eWaitSignalled)
        return eClientStopped;
    // Its part is not done, and the user is told so: it is ended first, so that nothing of
    // it runs on to remove what the user has been told stays.
    m_Env.fnTerminateProcess(hProcess, cuClientStoppedExitCode);
    // After a quit the thread's messages are the outer loop's.
    eWait = bQuit ? eWaitQuit : WaitHandlingMessages(hProcess, cuClientKillWaitMs, nQuitCode);
    if (eWait == eWaitQuit)
    {
        bQuit = true;
        eWait = ::WaitForSingleObject(hProcess, cuClientKillWaitMs) == WAIT_OBJECT_0 ? eWaitSignalled : eWaitTimedOut;
    }
    if (eWait != eWaitSignalled)
        return eClientStillRunning;
    // It may have ended by itself just as its time was up.
    DWORD dwExitCode = 0;
    return ::GetExitCodeProcess(hProcess, &dwExitCode) && dwExitCode == cuClientStoppedExitCode ? eClientStopped
                                                                                                : eClientEndedItself;
}

void CUninstallDlg::SetWaitingForClient(bool bWaiting)
{
    m_bWaitingForClient = bWaiting;
    m_UninstallButton.EnableWindow(!bWaiting);
    m_ExitButton.EnableWindow(!bWaiting);
    HMENU hSystemMenu = ::GetSystemMenu(m_hWnd, FALSE);
    if (hSystemMenu)
        ::EnableMenuItem(hSystemMenu, SC_CLOSE, MF_BYCOMMAND | (bWaiting ? MF_GRAYED : MF_ENABLED));
    // The close box in the caption shows it too.
    ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE);
    if (bWaiting)
        UpdateWindow();
    else
        SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_UninstallButton.m_hWnd), TRUE);
}

std::string CUninstallDlg::GetOwnFolder()
{
    m_sOwnFolder = m_Env.OwnFolder();
    return m_sOwnFolder;
}

CUninstallDlg::ENamedFolder CUninstallDlg::FolderNamedBy(HKEY hRoot, const std::string& sKey, const char* szValue,
                                                        std::string& sNamed)
{
    sNamed.clear();
    HKEY hKey = nullptr;
    if (::RegOpenKeyExA(hRoot, sKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return eNoValue;
    char szCommand[2 * MAX_PATH + 1] = "";
    DWORD dwType = 0;
    DWORD dwSize = sizeof(szCommand) - 1;
    const LONG lResult =
        ::RegQueryValueExA(hKey, szValue, nullptr, &dwType, reinterpret_cast<BYTE*>(szCommand), &dwSize);
    ::RegCloseKey(hKey);
    if (lResult == ERROR_FILE_NOT_FOUND)
        return eNoValue;
    if (lResult != ERROR_SUCCESS || dwType != REG_SZ)
        return eOtherFolder;
    szCommand[std::min<DWORD>(dwSize, sizeof(szCommand) - 1)] = '\0';
    const std::string sFolder = ProgramFolderOfCommand(szCommand);
    sNamed = sFolder.empty() ? std::string(szCommand) : sFolder;
    return !sFolder.empty() && IsSamePath(sFolder, m_sOwnFolder) ? eThisFolder : eOtherFolder;
}

void CUninstallDlg::AddProgramPatterns(std::vector<std::string>& vecPatterns)
{
    const char* const aszNames[] = {
        SetupConstants::cszClientExecutable,
        // The self-update hand-off's programs.
        "TavonNew.exe",
        "Tavon1.exe",
        "temp.exe",
        // What an update leaves: the new and the old copy beside each program.
        "Tavon.exe.new",
        "Tavon.exe.old",
        "Uninstall.exe.new",
        "Uninstall.exe.old",
    };
    for (const char* szName : aszNames)
        vecPatterns.push_back(szName);
}

void CUninstallDlg::AddDeletePatterns(std::vector<std::string>& vecPatterns)
{
    AddProgramPatterns(vecPatterns);
    const char* const aszNames[] = {
        // What the client writes beside itself: its configuration and activity log, the
        // shared registry file and its record files, the report of its "/uninstall".
        "TavonApp.cfg",
        "Tavon.log",
        "ClientRegistry.blob",
        "ContentDescriptionRecord.blob",
        "Account_????????????????????????????????.blob",
        "TavonUninstall.*",
        // An update's list of the programs it placed and its journal.
        "TavonUpdate.*",
        cszIconsFolder,
    };
    for (const char* szName : aszNames)
        vecPatterns.push_back(szName);
}

bool CUninstallDlg::AddUpdatedPrograms(const std::string& sFolder, std::vector<std::string>& vecPatterns,
                                       std::string& sError)
{
    std::string sBytes;
    std::vector<std::string> vecNames;
    if (!ReadSmallFile(sFolder + cszUpdateList, sBytes, sError))
        return false;
    try
    {
        vecNames = ParseUpdateList(sBytes);
    }
    catch (const std::runtime_error& e)
    {
        sError = e.what();
        return false;
    }
    for (const std::string& sName : vecNames)
        for (const char* szSuffix : { "", ".new", ".old" })
            vecPatterns.push_back(sName + szSuffix);
    return true;
}

std::vector<std::string> CUninstallDlg::RemainingClientFiles(const std::string& sFolder,
                                                             const std::vector<std::string>& vecPatterns)
{
    std::vector<std::string> vecPaths;
    for (const std::string& sName : FolderEntries(sFolder, false))
    {
        // The batch deletes the uninstaller once it has ended.
        if (EqualsNoCase(sName, SetupConstants::cszUninstallerExecutable) || EqualsNoCase(sName, cszIconsFolder) ||
            !IsClientFileName(sName, vecPatterns))
            continue;
        vecPaths.push_back(sFolder + sName);
    }
    for (const std::string& sName : FolderEntries(sFolder, true))
    {
        if (!EqualsNoCase(sName, cszIconsFolder) || !IsClientFileName(sName, vecPatterns))
            continue;
        // The client's icons; anything else the user put there stays, and so does the folder.
        const std::string sIcons = sFolder + sName + "\\";
        for (const std::string& sIcon : FolderEntries(sIcons, false))
            if (HasExtension(sIcon, ".ico"))
                vecPaths.push_back(sIcons + sIcon);
    }
    return vecPaths;
}

void CUninstallDlg::DeleteMatchingFiles(const std::string& sFolder, const std::vector<std::string>& vecPatterns)
{
    const std::string sUpdateList = sFolder + cszUpdateList;
    for (const std::string& sPath : RemainingClientFiles(sFolder, vecPatterns))
        if (!EqualsNoCase(sPath, sUpdateList))
            DeleteOneFile(sPath);
    for (const std::string& sName : FolderEntries(sFolder, true))
        if (EqualsNoCase(sName, cszIconsFolder) && IsClientFileName(sName, vecPatterns))
            ::RemoveDirectoryA((sFolder + sName).c_str());
}

void CUninstallDlg::RemoveClientLinks(std::vector<std::string>& vecRemains)
{
    m_vecBatchLinks.clear();
    m_vecBatchFolders.clear();
    for (const auto& link : m_ClientReport.vecLinks)
    {
        if (!PathExists(link.first))
            continue;
        // The folder itself and the uninstaller go with the batch; a user's file stays, and so
        // does its link.
        if (PathExists(link.second))
            m_vecBatchLinks.push_back(link);
        // A read-only link is the user's wish to keep it: it is named, not forced.
        else if (!::DeleteFileA(link.first.c_str()) && PathExists(link.first))
            vecRemains.push_back(link.first);
    }
    for (const std::string& sFolder : m_ClientReport.vecFolders)
        if (!::RemoveDirectoryA(sFolder.c_str()) && PathExists(sFolder))
            m_vecBatchFolders.push_back(sFolder);
}

bool CUninstallDlg::DeleteUninstallKey()
{
    HKEY hKey = nullptr;
    LONG lResult = ::RegOpenKeyExA(m_Env.hUninstallRoot, m_Env.sUninstallKey.c_str(), 0, KEY_ALL_ACCESS, &hKey);
    if (lResult == ERROR_FILE_NOT_FOUND)
        return true;
    if (lResult != ERROR_SUCCESS)
        return false;
    lResult = ::RegDeleteKeyA(hKey, SetupConstants::cszProductName);
    ::RegCloseKey(hKey);
    return lResult == ERROR_SUCCESS || lResult == ERROR_FILE_NOT_FOUND;
}

bool CUninstallDlg::DeleteRunValue()
{
    HKEY hKey = nullptr;
    LONG lResult = ::RegOpenKeyExA(m_Env.hRunRoot, m_Env.sRunKey.c_str(), 0, KEY_ALL_ACCESS, &hKey);
    if (lResult == ERROR_FILE_NOT_FOUND)
        return true;
    if (lResult != ERROR_SUCCESS)
        return false;
    lResult = ::RegDeleteValueA(hKey, SetupConstants::cszProductName);
    ::RegCloseKey(hKey);
    return lResult == ERROR_SUCCESS || lResult == ERROR_FILE_NOT_FOUND;
}

void CUninstallDlg::DoUninstall()
{
    const std::string sFolder = GetOwnFolder() + "\\";
    m_vecBatchLinks.clear();
    m_vecBatchFolders.clear();
    if (m_eClientPart == eClientNotReported)
    {
        // Whether its caches and links went is not known: everything stays, the client too,
        // so that the next attempt can run its part again.
        m_InfoText.SetWindowText("Tavon has not been removed.");
        m_Env.MessageBox(m_hWnd,
                         "Tavon could not be removed: Tavon.exe, started to remove its caches and shortcuts, " +
                             m_sClientPartFailure + ".\n\nNothing else has been removed. " + m_sClientPartAdvice,
                         "Uninstall Error", MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    m_vecProgramPatterns.clear();
    AddProgramPatterns(m_vecProgramPatterns);
    m_vecDeletePatterns.clear();
    AddDeletePatterns(m_vecDeletePatterns);
    std::string sListError;
    std::vector<std::string> vecUpdated;
    const bool bListRead = AddUpdatedPrograms(sFolder, vecUpdated, sListError);
    m_vecProgramPatterns.insert(m_vecProgramPatterns.end(), vecUpdated.begin(), vecUpdated.end());
    m_vecDeletePatterns.insert(m_vecDeletePatterns.end(), vecUpdated.begin(), vecUpdated.end());

    // The programs first: while one stays (held by a program, or running), so do the
    // settings, the icons and the links to it, and a second attempt finds them all.
    DeleteMatchingFiles(sFolder, m_vecProgramPatterns);
    std::vector<std::string> vecFailures = RemainingClientFiles(sFolder, m_vecProgramPatterns);
    // What the client's part left outside the folder.
    std::vector<std::string> vecOutside = m_ClientReport.vecRemains;
    if (vecFailures.empty())
    {
        DeleteMatchingFiles(sFolder, m_vecDeletePatterns);
        // The update list goes last: while a program it names is left, a second attempt still
        // knows that program.
        vecFailures = RemainingClientFiles(sFolder, m_vecDeletePatterns);
        if (bListRead && vecFailures.size() == 1 && EqualsNoCase(vecFailures[0], sFolder + cszUpdateList) &&
            DeleteOneFile(vecFailures[0]))
            vecFailures = RemainingClientFiles(sFolder, m_vecDeletePatterns);
        RemoveClientLinks(vecOutside);
    }

    // The entries are this installation's only when they name its folder; those of another
    // installation stay for that one's uninstaller. Both stay while the files do, so that
    // the installation can still be found and removed.
    std::string sOtherEntry;
    if (vecFailures.empty())
    {
        const std::string sEntryKey = m_Env.sUninstallKey + "\\" + SetupConstants::cszProductName;
        const ENamedFolder eEntry =
            m_bSkipRegistry ? eNoValue : FolderNamedBy(m_Env.hUninstallRoot, sEntryKey, "UninstallString", sOtherEntry);
        if (eEntry == eThisFolder && !DeleteUninstallKey())
            vecFailures.push_back("the uninstall entry of Tavon");
        if (eEntry != eOtherFolder)
            sOtherEntry.clear();
        else if (sOtherEntry.empty())
            sOtherEntry = "(a program that cannot be read)";
        std::string sRunCommand;
        if (FolderNamedBy(m_Env.hRunRoot, m_Env.sRunKey, SetupConstants::cszProductName, sRunCommand) == eThisFolder &&
            !DeleteRunValue())
            vecFailures.push_back("the value that starts Tavon at log-on");
    }

    const std::string sClientPart = DescribeClientUninstallReport(m_ClientReport);
    if (!vecFailures.empty() || !bListRead)
    {
        // Nothing announces success while the client's files or entries remain; the user
        // can close what holds them and uninstall again.
        std::string sText = "Tavon could not be removed completely.";
        if (!bListRead)
            sText += "\n\nThe list of the programs that updates added, " + sFolder + cszUpdateList +
                     ", cannot be used: " + sListError + ". Those programs stay.";
        if (!vecFailures.empty() || !vecOutside.empty())
        {
            sText += " These remain:\n";
            for (const std::string& sFailure : vecFailures)
                sText += "\n" + sFailure;
            for (const std::string& sFailure : vecOutside)
                sText += "\n" + sFailure;
        }
        if (!sClientPart.empty())
            sText += "\n\n" + sClientPart;
        m_InfoText.SetWindowText("Uninstall complete with errors.");
        m_Env.MessageBox(m_hWnd, sText, "Uninstall Error", MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    // The installation has gone; what it made elsewhere and could not remove is named, since
    // nothing will know it afterwards.
    m_InfoText.SetWindowText(vecOutside.empty() && sClientPart.empty()
                                 ? "Tavon has been uninstalled successfully.\n\nClick Finish to complete uninstall."
                                 : "Tavon has been uninstalled, but some of what it made remains.\n\nClick Finish to "
                                   "complete uninstall.");
    SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_ExitButton.m_hWnd), TRUE);
    m_UninstallButton.EnableWindow(FALSE);
    m_ExitButton.SetWindowText("Finish");
    m_bUninstalled = true;
    if (!vecOutside.empty())
    {
        std::string sText = "Tavon has been uninstalled, but these could not be removed: a program holds them "
                            "open, or they are read-only.\n";
        for (const std::string& sPath : vecOutside)
            sText += "\n" + sPath;
        m_Env.MessageBox(m_hWnd, sText + "\n\nThey can be deleted once nothing holds them.", "Uninstall",
                         MB_OK | MB_ICONEXCLAMATION);
    }
    if (!sClientPart.empty())
        m_Env.MessageBox(m_hWnd, "Tavon has been uninstalled.\n\n" + sClientPart, "Uninstall",
                         MB_OK | (m_ClientReport.vecFailed.empty() ? MB_ICONINFORMATION : MB_ICONEXCLAMATION));
    if (!sOtherEntry.empty())
        m_Env.MessageBox(m_hWnd,
                         "The uninstall entry of Tavon names another installation:\n\n" + sOtherEntry +
                             "\n\nThis uninstaller removes only its own installation, in\n\n" + GetOwnFolder() +
                             "\n\nso it has left that entry and that installation as they are.",
                         "Uninstall", MB_OK | MB_ICONINFORMATION);
}

void CUninstallDlg::OnExit()
{
    if (m_bUninstalled)
        WriteAndRunCleanupBatch();
    EndDialog(IDCANCEL);
}

void CUninstallDlg::WriteAndRunCleanupBatch()
{
    std::string sUninstallerPath;
    std::string sTemp;
    try
    {
        sUninstallerPath = m_Env.OwnProgramPath();
        // The batch deletes the uninstaller until it is gone, for a bounded time; a read-only
        // copy (installed from read-only media) would stay.
        const DWORD dwAttributes = ::GetFileAttributesA(sUninstallerPath.c_str());
        if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY))
            ::SetFileAttributesA(sUninstallerPath.c_str(),
                                 dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        sTemp = m_Env.TempFolder();
    }
    catch (const std::runtime_error&)
    {
        sTemp.clear();
    }

    bool bStarted = false;
    m_sBatchPath = sTemp.empty() ? std::string() : WriteCleanupBatch(sTemp, sUninstallerPath, m_vecBatchLinks,
                                                                      m_vecBatchFolders);
    if (!m_sBatchPath.empty())
    {
        char szSystem[MAX_PATH + 1] = "";
        const int32_t nOS = m_Env.fnOSVersion();
        std::string sInterpreter;
        if (nOS >= 4 && nOS <= 6)
        {
            const UINT uLength = ::GetWindowsDirectoryA(szSystem, MAX_PATH);
            if (uLength > 0 && uLength < MAX_PATH)
                sInterpreter = std::string(szSystem, uLength) + "\\COMMAND.COM";
        }
        else
        {
            const UINT uLength = ::GetSystemDirectoryA(szSystem, MAX_PATH);
            if (uLength > 0 && uLength < MAX_PATH)
                sInterpreter = std::string(szSystem, uLength) + "\\cmd.exe";
        }
        PROCESS_INFORMATION pi = {};
        if (!sInterpreter.empty() && StartProgram(sInterpreter, "/C \"" + m_sBatchPath + "\"", "\\",
                                                  CREATE_SUSPENDED | IDLE_PRIORITY_CLASS, SW_HIDE, &pi))
        {
            // The uninstaller runs to its end before the batch gets the processor.
            ::SetThreadPriority(pi.hThread, THREAD_PRIORITY_IDLE);
            ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
            ::SetPriorityClass(::GetCurrentProcess(), HIGH_PRIORITY_CLASS);
            ::CloseHandle(pi.hProcess);
            ::ResumeThread(pi.hThread);
            ::CloseHandle(pi.hThread);
            bStarted = true;
        }
        else
        {
            ::DeleteFileA(m_sBatchPath.c_str());
        }
    }
    if (!bStarted)
        m_Env.MessageBox(m_hWnd, "Fail to run batch file", "Uninstall", MB_OK | MB_ICONEXCLAMATION);
}

} // namespace Zarn
