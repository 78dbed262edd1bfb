#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallDlg.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "Framework/DataExchange.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupProcesses.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupWindows.h"
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallResource.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

namespace Zarn {

namespace {

const char* const cszIconsFolder = "icons";
// How many names a private folder for the batch file is tried under.
const unsigned cuFolderAttempts = 100;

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

// '*' in a pattern stands for a non-empty run of hexadecimal digits; the rest is compared
// without regard to case.
bool MatchesPattern(const std::string& sName, const std::string& sPattern)
{
    const std::string::size_type uStar = sPattern.find('*');
    if (uStar == std::string::npos)
        return EqualsNoCase(sName, sPattern);
    const std::string sPrefix = sPattern.substr(0, uStar);
    const std::string sSuffix = sPattern.substr(uStar + 1);
    if (sName.size() <= sPrefix.size() + sSuffix.size())
        return false;
    if (!EqualsNoCase(sName.substr(0, sPrefix.size()), sPrefix) ||
        !EqualsNoCase(sName.substr(sName.size() - sSuffix.size()), sSuffix))
        return false;
    for (std::string::size_type u = sPrefix.size(); u < sName.size() - sSuffix.size(); ++u)
        if (!std::isxdigit(static_cast<unsigned char>(sName[u])))
            return false;
    return true;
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
                               const std::string& sBatchPath, const std::string& sBatchFolder)
{
    const std::string sUninstaller = EscapePercent(sUninstallerPath);
    // The last line is read whole before it runs, so the batch can delete itself and then
    // its folder.
    return ":Repeat\r\n"
           "del \"" + sUninstaller + "\"\r\n"
           "if exist \"" + sUninstaller + "\" goto Repeat\r\n"
           "rmdir \"" + EscapePercent(sUninstallerFolder) + "\"\r\n"
           "del \"" + EscapePercent(sBatchPath) + "\" & rmdir \"" + EscapePercent(sBatchFolder) + "\"\r\n";
}

std::string FolderOfUninstallCommand(const std::string& sCommand)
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
    for (const std::string& sPattern : vecPatterns)
        if (MatchesPattern(sName, sPattern))
            return true;
    return false;
}

CUninstallDlg::CUninstallDlg(const SSetupEnvironment& env, CWnd* pParent)
    : CDialog(IDD_UNINSTALL_DIALOG, pParent), m_bUninstalled(false), m_bSkipRegistry(false),
      m_hIcon(::LoadIconA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_SETUP))),
      m_hSmallIcon(static_cast<HICON>(::LoadImageA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_SETUP),
                                                   IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                   ::GetSystemMetrics(SM_CYSMICON), 0))),
      m_Env(env)
{
}

CUninstallDlg::~CUninstallDlg()
{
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
        if (m_UninstallButton.IsWindowEnabled())
            OnUninstall();
        return TRUE;
    }
    return CDialog::OnCmdMsg(nID, nCode);
}

void CUninstallDlg::OnCancel()
{
    OnExit();
}

void CUninstallDlg::OnClose()
{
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
            const std::string sInstalledClient = GetOwnFolder() + "\\" + SetupConstants::cszClientExecutable;
            if (!ConfirmClientClosed(m_Env, m_hWnd, sInstalledClient, texts))
                return;
        }
        StartClientUninstall();
        DoUninstall();
    }
    catch (const std::runtime_error& e)
    {
        m_Env.MessageBox(m_hWnd, e.what(), "Uninstall Error", MB_OK | MB_ICONEXCLAMATION);
    }
}

void CUninstallDlg::StartClientUninstall()
{
    // The client beside the uninstaller, by its full path: a program of the same name
    // elsewhere is never started in its place.
    const std::string sClient = GetOwnFolder() + "\\" + SetupConstants::cszClientExecutable;
    PROCESS_INFORMATION pi = {};
    if (!StartProgram(sClient, "/uninstall", "\\", NORMAL_PRIORITY_CLASS, SW_SHOWNORMAL, &pi))
    {
        m_Env.MessageBox(m_hWnd, "Fail to spawn Tavon", "Uninstall", MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    ::WaitForSingleObject(pi.hProcess, m_Env.dwClientUninstallWaitMs);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
}

std::string CUninstallDlg::GetOwnFolder()
{
    m_sOwnFolder = m_Env.OwnFolder();
    return m_sOwnFolder;
}

std::string CUninstallDlg::InstalledFolder()
{
    const std::string sKey = m_Env.sUninstallKey + "\\" + SetupConstants::cszProductName;
    HKEY hKey = nullptr;
    std::string sFolder;
    if (::RegOpenKeyExA(m_Env.hUninstallRoot, sKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) == ERROR_SUCCESS)
    {
        char szCommand[MAX_PATH + 3] = "";
        DWORD dwType = 0;
        DWORD dwSize = sizeof(szCommand) - 1;
        if (::RegQueryValueExA(hKey, "UninstallString", nullptr, &dwType, reinterpret_cast<BYTE*>(szCommand),
                               &dwSize) == ERROR_SUCCESS &&
            dwType == REG_SZ)
        {
            szCommand[std::min<DWORD>(dwSize, sizeof(szCommand) - 1)] = '\0';
            sFolder = FolderOfUninstallCommand(szCommand);
        }
        ::RegCloseKey(hKey);
    }
    if (sFolder.empty() || !common::CFileUtil::DirectoryExists(sFolder))
        sFolder = m_sOwnFolder;
    return sFolder;
}

void CUninstallDlg::AddDeletePatterns(std::vector<std::string>& vecPatterns)
{
    const char* const aszNames[] = {
        SetupConstants::cszClientExecutable,
        // What the client writes beside itself: the self-update hand-off, its configuration
        // and activity log, the shared registry file and its record files.
        "TavonNew.exe",
        "Tavon1.exe",
        "temp.exe",
        "TavonApp.cfg",
        "Tavon.log",
        "ClientRegistry.blob",
        "ContentDescriptionRecord.blob",
        "Account_*.blob",
        cszIconsFolder,
    };
    for (const char* szName : aszNames)
        vecPatterns.push_back(szName);
}

void CUninstallDlg::DeleteMatchingFiles(const std::string& sFolder, std::vector<std::string>& vecFailures)
{
    for (const std::string& sName : FolderEntries(sFolder, false))
    {
        if (!IsClientFileName(sName, m_vecDeletePatterns) || EqualsNoCase(sName, cszIconsFolder))
            continue;
        if (!DeleteOneFile(sFolder + sName))
            vecFailures.push_back(sFolder + sName);
    }
    for (const std::string& sName : FolderEntries(sFolder, true))
    {
        if (!EqualsNoCase(sName, cszIconsFolder) || !IsClientFileName(sName, m_vecDeletePatterns))
            continue;
        // The client's icons; anything else the user put there stays, and so does the folder.
        const std::string sIcons = sFolder + sName + "\\";
        for (const std::string& sIcon : FolderEntries(sIcons, false))
            if (HasExtension(sIcon, ".ico") && !DeleteOneFile(sIcons + sIcon))
                vecFailures.push_back(sIcons + sIcon);
        ::RemoveDirectoryA((sFolder + sName).c_str());
    }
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
    GetOwnFolder();
    m_vecDeletePatterns.clear();
    AddDeletePatterns(m_vecDeletePatterns);

    std::vector<std::string> vecFailures;
    DeleteMatchingFiles(InstalledFolder() + "\\", vecFailures);
    if (!m_bSkipRegistry && !DeleteUninstallKey())
        vecFailures.push_back("the uninstall entry of Tavon");
    if (!DeleteRunValue())
        vecFailures.push_back("the value that starts Tavon at log-on");

    if (!vecFailures.empty())
    {
        // Nothing announces success while the client's files or entries remain; the user
        // can close what holds them and uninstall again.
        std::string sText = "Tavon could not be removed completely. These remain:\n";
        for (const std::string& sFailure : vecFailures)
            sText += "\n" + sFailure;
        m_InfoText.SetWindowText("Uninstall complete with errors.");
        m_Env.MessageBox(m_hWnd, sText, "Uninstall Error", MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    m_InfoText.SetWindowText("Tavon has been uninstalled successfully.\n\nClick Finish to complete uninstall.");
    SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_ExitButton.m_hWnd), TRUE);
    m_UninstallButton.EnableWindow(FALSE);
    m_ExitButton.SetWindowText("Finish");
    m_bUninstalled = true;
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
    std::string sBatchFolder;
    try
    {
        sUninstallerPath = m_Env.OwnProgramPath();
        // The batch deletes the uninstaller until it is gone; a read-only copy (installed from
        // read-only media) would keep it deleting for ever.
        const DWORD dwAttributes = ::GetFileAttributesA(sUninstallerPath.c_str());
        if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY))
            ::SetFileAttributesA(sUninstallerPath.c_str(),
                                 dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        // A folder of its own under the user's temporary folder, made new: nobody else can
        // have put a file there for the interpreter to run.
        const std::string sTemp = m_Env.TempFolder();
        for (unsigned u = 0; u < cuFolderAttempts && sBatchFolder.empty(); ++u)
        {
            char szName[64];
            std::snprintf(szName, sizeof(szName), "\\TavonClean.%lx.%lx.%u",
                          static_cast<unsigned long>(::GetCurrentProcessId()),
                          static_cast<unsigned long>(::GetTickCount()), u);
            if (::CreateDirectoryA((sTemp + szName).c_str(), nullptr))
                sBatchFolder = sTemp + szName;
        }
    }
    catch (const std::runtime_error&)
    {
        sBatchFolder.clear();
    }

    bool bStarted = false;
    if (!sBatchFolder.empty())
    {
        m_sBatchPath = sBatchFolder + "\\" + SetupConstants::cszBatchFileName;
        const std::string sText =
            FormatCleanupBatch(sUninstallerPath, FolderOfPath(sUninstallerPath), m_sBatchPath, sBatchFolder);
        HANDLE hFile = ::CreateFileA(m_sBatchPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
        {
            DWORD dwWritten = 0;
            const bool bWritten = ::WriteFile(hFile, sText.data(), static_cast<DWORD>(sText.size()), &dwWritten,
                                              nullptr) &&
                                  dwWritten == sText.size();
            const bool bClosed = ::CloseHandle(hFile) != FALSE;
            if (bWritten && bClosed)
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
                if (!sInterpreter.empty() &&
                    StartProgram(sInterpreter, "/C \"" + m_sBatchPath + "\"", "\\",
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
            }
        }
        if (!bStarted)
        {
            ::DeleteFileA(m_sBatchPath.c_str());
            ::RemoveDirectoryA(sBatchFolder.c_str());
        }
    }
    if (!bStarted)
        m_Env.MessageBox(m_hWnd, "Fail to run batch file", "Uninstall", MB_OK | MB_ICONEXCLAMATION);
}

} // namespace Zarn
