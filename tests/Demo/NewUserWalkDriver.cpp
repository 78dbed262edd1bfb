// The driver of `tools/run-client.sh --walk`: a new user's whole walk through the shipped
// programs against the demo service, with a picture of each step. It installs the client
// with the installer into a temporary folder, lets the installer start it, answers the cache
// root picker, creates an account through "New Acct", the licence and the wizard, subscribes
// to the demo subscription, launches the demo application (which must start from its cache
// folder), logs out, logs on again asking the client to remember the passphrase, starts the
// client once more (which must then log on by itself) and uninstalls, checking that the
// caches, shortcuts and entries are gone.
//
//   TavonNewUserWalkDriver <setup folder> <configuration file> <picture folder> <seconds>
//
// The setup folder holds Installer.exe, Tavon.exe and Uninstall.exe as they ship together;
// the configuration file (the demo service's address) is put beside the installed client
// before the installer starts it. The walk runs in a Wine prefix of its own: it touches the
// prefix's uninstall entries, run-at-log-on values, Start menu and desktop as a user's
// machine would have them. A step that does not come within its bound fails naming the step;
// any box that no step expects fails with its text. Every program the walk started is ended,
// by force if need be, whatever happens. Exit code 0 only when the whole walk passed.
#include "Demo/DriverSupport.h"
#include "MorvaneProto/Client/Dovrel/AccountPageResource.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/EulaDlgResource.h"
#include "MorvaneProto/Client/Dovrel/InstallDlgResource.h"
#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPageResource.h"
#include "MorvaneProto/Tools/Installer/Installer/InstallerResource.h"
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallResource.h"
#include "Peer/DemoService.h"
#include "Support/WindowDriver.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>
#include <prsht.h>
#include <shlobj.h>

#include <algorithm>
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

// The new user; invented, as is every entry of the wizard.
const char* const cszUser = "walker@example.net";
const char* const cszPassphrase = "fennick-walk-7";
// A VISA number of 16 digits that passes the Luhn check.
const char* const cszCardNumber = "4532018744663916";

const char* const cszInstallerTitle = "Tavon Installer";
const char* const cszUninstallerTitle = "Uninstall Tavon";
const char* const cszUninstallEntry = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavon";
const char* const cszRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// How long a client may take to end after Exit: it logs out at the server and saves what it
// keeps first, which takes seconds on a loaded machine, never minutes.
const DWORD cdwClientEndMs = 120000;

bool FileThere(const std::string& sPath)
{
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool FolderThere(const std::string& sPath)
{
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::string ShellFolder(int nFolder)
{
    char szPath[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathA(nullptr, nFolder, nullptr, 0, szPath)) || !szPath[0])
        throw CStepFailure("the shell does not name folder " + std::to_string(nFolder));
    return szPath;
}

// Names of the folder's entries (files or folders) matching the pattern.
std::vector<std::string> Entries(const std::string& sFolder, const char* szPattern = "*")
{
    std::vector<std::string> vecNames;
    WIN32_FIND_DATAA data;
    HANDLE hFind = ::FindFirstFileA((sFolder + "\\" + szPattern).c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return vecNames;
    do
    {
        const std::string sName = data.cFileName;
        if (sName != "." && sName != "..")
            vecNames.push_back(sName);
    } while (::FindNextFileA(hFind, &data));
    ::FindClose(hFind);
    return vecNames;
}

void DeleteTree(const std::string& sPath)
{
    if (FolderThere(sPath))
    {
        for (const std::string& sName : Entries(sPath))
            DeleteTree(sPath + "\\" + sName);
        ::RemoveDirectoryA(sPath.c_str());
        return;
    }
    ::SetFileAttributesA(sPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileA(sPath.c_str());
}

bool RegistryValue(HKEY hRoot, const std::string& sKey, const char* szValue, std::string* psData = nullptr)
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExA(hRoot, sKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return false;
    char szData[1024] = {};
    DWORD dwType = 0;
    DWORD dwSize = sizeof szData - 1;
    const bool bFound = ::RegQueryValueExA(hKey, szValue, nullptr, &dwType, reinterpret_cast<BYTE*>(szData),
                                           &dwSize) == ERROR_SUCCESS;
    ::RegCloseKey(hKey);
    if (bFound && psData)
        *psData = dwType == REG_SZ ? std::string(szData) : std::string();
    return bFound;
}

bool RegistryKey(HKEY hRoot, const std::string& sKey)
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExA(hRoot, sKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(hKey);
    return true;
}

// The program a shell link starts; empty when the link cannot be read.
std::string LinkTarget(const std::string& sLink)
{
    std::string sTarget;
    IShellLinkA* pLink = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  reinterpret_cast<void**>(&pLink))))
        return sTarget;
    IPersistFile* pFile = nullptr;
    wchar_t wszLink[MAX_PATH] = {};
    if (SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pFile))) &&
        ::MultiByteToWideChar(CP_ACP, 0, sLink.c_str(), -1, wszLink, MAX_PATH) != 0 &&
        SUCCEEDED(pFile->Load(wszLink, STGM_READ)))
    {
        char szPath[MAX_PATH] = {};
        if (SUCCEEDED(pLink->GetPath(szPath, MAX_PATH, nullptr, 0)))
            sTarget = szPath;
    }
    if (pFile)
        pFile->Release();
    pLink->Release();
    return sTarget;
}

// What the screen shows, for the report of a failed step.
void PrintWindows()
{
    for (HWND hWnd : FindTopWindows(CWindowQuery().Hidden()))
    {
        if (!::IsWindowVisible(hWnd))
            continue;
        fprintf(stderr, "new-user-walk:   window \"%s\" of class %s, process %lu%s\n", WindowText(hWnd).c_str(),
                ClassName(hWnd).c_str(), static_cast<unsigned long>(ProcessOf(hWnd)),
                ::IsWindowEnabled(hWnd) ? "" : ", disabled");
    }
}

struct SStarted
{
    std::string sName;
    HANDLE hProcess;
};

class CWalk : public CStepDriver
{
public:
    CWalk(const std::string& sSetupFolder, const std::string& sConfigFile, DWORD dwLimitMs)
        : CStepDriver("walk", dwLimitMs), m_sSetupFolder(sSetupFolder), m_sConfigFile(sConfigFile)
    {
    }
    ~CWalk() { EndEverything(); }

    void Run();
    // Ends every program the walk started that still runs.
    void EndEverything();
    int Pictures() const { return m_nPictures; }
    const std::string& StepName() const { return m_sStep; }
    void RemoveTemporaryFolder()
    {
        if (!m_sTempFolder.empty())
            DeleteTree(m_sTempFolder);
    }

private:
    void Prepare();
    void Install();
    void FirstStart();
    void Subscribe();
    void Launch();
    void Logout();
    void LogOnAndRemember();
    void StartWithRememberedPassphrase();
    void Uninstall();

    void Step(const char* szName)
    {
        m_sStep = szName;
        // When each step began: where a slow walk spent its time.
        printf("new-user-walk: %s (at %lu s)\n", szName,
               static_cast<unsigned long>((::GetTickCount() - m_dwStart) / 1000));
        fflush(stdout);
    }
    void Shot(HWND hWnd, const std::string& sName) override
    {
        char szNumber[8] = {};
        snprintf(szNumber, sizeof szNumber, "%02d-", ++m_nShots);
        SaveWindowShot(hWnd, szNumber + sName);
        ++m_nPictures;
    }
    // Pictures of one number, lettered: as many as the step shows windows.
    void ShotOfSeries(int nNumber, int nInSeries, HWND hWnd, const std::string& sName)
    {
        char szNumber[16] = {};
        snprintf(szNumber, sizeof szNumber, "%02d%c-", nNumber, static_cast<char>('a' + nInSeries % 26));
        SaveWindowShot(hWnd, szNumber + sName);
        ++m_nPictures;
    }
    void AwaitEnd(HANDLE hProcess, const std::string& sWhat, DWORD dwBoundMs = cdwStepMs);
    // Starts the program in its own folder, as a shortcut or a double click does.
    HANDLE Start(const std::string& sName, const std::string& sProgram);
    HANDLE Adopt(const std::string& sName, DWORD dwProcessId);
    void Choose(HWND hPage, int nID, const char* szItem);
    HWND AwaitWizardPage(HWND hWizard, int nID, const char* szPage);
    // The client's main window; the logon dialog instead fails the walk.
    HWND AwaitMainWindow(const char* szWhen);
    void ExitClient(HWND hMain);

    std::string m_sSetupFolder;
    std::string m_sConfigFile;
    std::string m_sStep = "start";
    // Numbers given to pictures, and pictures taken.
    int m_nShots = 0;
    int m_nPictures = 0;
    std::vector<SStarted> m_vecStarted;

    std::string m_sTempFolder;
    std::string m_sDownloadFolder;
    std::string m_sInstallFolder;
    std::string m_sCacheRoot;
    std::string m_sDesktop;
    std::string m_sStartMenuFolder;
    DWORD m_dwClient = 0;
    HANDLE m_hClient = nullptr;
    HWND m_hMain = nullptr;
    // Shortcuts of the client and its applications, seen once the demo is subscribed.
    std::vector<std::string> m_vecLinks;
};

void CWalk::AwaitEnd(HANDLE hProcess, const std::string& sWhat, DWORD dwBoundMs)
{
    AwaitCondition(sWhat + " to end", [hProcess] { return ::WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0; },
                   dwBoundMs);
}

HANDLE CWalk::Start(const std::string& sName, const std::string& sProgram)
{
    PROCESS_INFORMATION pi = {};
    if (!StartProgram(sProgram, FolderOf(sProgram), pi))
        Fail("cannot start " + sProgram + " (error " + std::to_string(::GetLastError()) + ")");
    m_vecStarted.push_back({sName, pi.hProcess});
    return pi.hProcess;
}

HANDLE CWalk::Adopt(const std::string& sName, DWORD dwProcessId)
{
    HANDLE hProcess = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, dwProcessId);
    if (!hProcess)
        Fail("cannot reach the process of " + sName);
    m_vecStarted.push_back({sName, hProcess});
    return hProcess;
}

void CWalk::EndEverything()
{
    for (SStarted& started : m_vecStarted)
    {
        if (::WaitForSingleObject(started.hProcess, 0) == WAIT_TIMEOUT)
        {
            fprintf(stderr, "new-user-walk: ending %s by force\n", started.sName.c_str());
            ::TerminateProcess(started.hProcess, 3);
            ::WaitForSingleObject(started.hProcess, 10000);
        }
        ::CloseHandle(started.hProcess);
    }
    m_vecStarted.clear();
}

void CWalk::Choose(HWND hPage, int nID, const char* szItem)
{
    HWND hCombo = ::GetDlgItem(hPage, nID);
    const LRESULT lIndex = SendBounded(hCombo, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(szItem));
    Require(lIndex >= 0, std::string("the list ") + std::to_string(nID) + " offers no \"" + szItem + "\"");
    SendBounded(hCombo, CB_SETCURSEL, static_cast<WPARAM>(lIndex));
    Require(SendBounded(hCombo, CB_GETCURSEL) == lIndex, std::string("\"") + szItem + "\" could not be chosen");
}

HWND CWalk::AwaitWizardPage(HWND hWizard, int nID, const char* szPage)
{
    return Await(std::string("the wizard's ") + szPage + " page", [=] { return PageWith(hWizard, nID); });
}

HWND CWalk::AwaitMainWindow(const char* szWhen)
{
    const DWORD dwClient = m_dwClient;
    HWND hMain = Await(std::string("the main window ") + szWhen, [&]() -> HWND {
        if (FindTopWindow(CWindowQuery().Process(dwClient).Where(&IsLogonDialog)))
            Fail(std::string("the logon dialog showed ") + szWhen);
        if (::WaitForSingleObject(m_hClient, 0) == WAIT_OBJECT_0)
            Fail(std::string("the client ended before its main window showed ") + szWhen);
        return FindTopWindow(CWindowQuery().Title("Tavon").Process(dwClient).Where(&IsMainSheet));
    });
    m_hMain = hMain;
    return hMain;
}

void CWalk::ExitClient(HWND hMain)
{
    // As the tray menu's Exit does.
    Post(hMain, WM_COMMAND, cwExitCommand, 0);
    // Told by the client's process, within a bound of its own: a slow machine only makes the
    // end come later, and a client that does not end is reported with what it shows and did.
    // The walk's own limit still holds, so that the report comes before the walk is ended.
    const DWORD dwBegin = ::GetTickCount();
    while (::WaitForSingleObject(m_hClient, 250) != WAIT_OBJECT_0)
    {
        FailOnUnexpectedBox();
        const DWORD dwNow = ::GetTickCount();
        if (dwNow - dwBegin >= cdwClientEndMs || dwNow - m_dwStart >= m_dwLimitMs)
            Fail("the client did not end within " + std::to_string((dwNow - dwBegin) / 1000) + " s of Exit" +
                 (dwNow - dwBegin >= cdwClientEndMs ? "" : ", when the walk's time was up") + "; " +
                 WhatTheClientDid(m_hClient, ActivityLogOf(m_sConfigFile)));
    }
    DWORD dwExit = 0;
    ::GetExitCodeProcess(m_hClient, &dwExit);
    Require(dwExit == 0, "the client ended with code " + std::to_string(dwExit) + " after Exit");
}

void CWalk::Prepare()
{
    Step("prepare a fresh machine");
    // On the system drive: the client takes no cache root under the users' profiles, and
    // nothing of the walk belongs on the machine's own drive Z:.
    char szWindows[MAX_PATH] = {};
    const UINT uWindows = ::GetWindowsDirectoryA(szWindows, MAX_PATH);
    Require(uWindows >= 3 && uWindows < MAX_PATH, "the Windows folder is unknown");
    const std::string sDrive(szWindows, 3);
    // What an earlier walk that failed half-way left is not this walk's to find.
    for (const std::string& sName : Entries(sDrive.substr(0, 2), "TavonWalk*"))
        DeleteTree(sDrive + sName);
    // Short: the installer's path box shows it whole.
    m_sTempFolder = sDrive + "TavonWalk" + std::to_string(::GetCurrentProcessId());
    m_sDownloadFolder = m_sTempFolder + "\\Download";
    m_sInstallFolder = m_sTempFolder + "\\Tavon";
    m_sCacheRoot = m_sTempFolder + "\\Caches";
    Require(::CreateDirectoryA(m_sTempFolder.c_str(), nullptr) && ::CreateDirectoryA(m_sCacheRoot.c_str(), nullptr) &&
                ::CreateDirectoryA(m_sDownloadFolder.c_str(), nullptr),
            "cannot make the walk's folders in " + m_sTempFolder);
    // The setup programs as a user downloads them: side by side in a folder of the machine.
    for (const char* szProgram : {"Installer.exe", "Tavon.exe", "Uninstall.exe"})
    {
        Require(::CopyFileA((m_sSetupFolder + "\\" + szProgram).c_str(), (m_sDownloadFolder + "\\" + szProgram).c_str(),
                            FALSE) != FALSE,
                std::string("cannot copy ") + szProgram + " from " + m_sSetupFolder);
    }

    m_sDesktop = ShellFolder(CSIDL_DESKTOPDIRECTORY);
    m_sStartMenuFolder = ShellFolder(CSIDL_PROGRAMS) + "\\Tavon";
    DeleteTree(m_sStartMenuFolder);
    for (const std::string& sLink : Entries(m_sDesktop, "*.lnk"))
    {
        if (sLink == "Tavon.lnk" || sLink == std::string(tavonpeer::cszDemoAppName) + ".lnk")
            DeleteTree(m_sDesktop + "\\" + sLink);
    }
    ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, cszUninstallEntry);
    HKEY hRun = nullptr;
    if (::RegOpenKeyExA(HKEY_CURRENT_USER, cszRunKey, 0, KEY_SET_VALUE, &hRun) == ERROR_SUCCESS)
    {
        ::RegDeleteValueA(hRun, "Tavon");
        ::RegCloseKey(hRun);
    }
}

void CWalk::Install()
{
    Step("install");
    HANDLE hInstaller = Start("the installer", m_sDownloadFolder + "\\Installer.exe");
    HWND hDlg = Await("the installer's dialog", [] { return FindTopWindow(CWindowQuery().Title(cszInstallerTitle)); });
    Enter(hDlg, IDC_INSTALLER_PATH, m_sInstallFolder);
    Shot(hDlg, "installer");
    ClickButton(hDlg, IDOK);
    AwaitCondition("the installer's success", [hDlg] {
        return ControlText(hDlg, IDC_INSTALLER_INFO).find("installed successfully") != std::string::npos &&
               ReadControl(hDlg, IDC_INSTALLER_RUN).bVisible;
    });
    Shot(hDlg, "installed");

    const std::string sClient = m_sInstallFolder + "\\Tavon.exe";
    Require(FileThere(sClient) && FileThere(m_sInstallFolder + "\\Uninstall.exe"),
            "the installer did not copy Tavon.exe and Uninstall.exe into " + m_sInstallFolder);
    std::string sUninstall;
    Require(RegistryValue(HKEY_LOCAL_MACHINE, cszUninstallEntry, "UninstallString", &sUninstall) &&
                SameText(sUninstall, "\"" + m_sInstallFolder + "\\Uninstall.exe\""),
            "the uninstall entry does not name the installed uninstaller: " + sUninstall);
    Require(SameText(LinkTarget(m_sStartMenuFolder + "\\Tavon.lnk"), sClient),
            "the Start menu has no shortcut to the installed client");
    Require(CheckState(hDlg, IDC_INSTALLER_RUN) == BST_CHECKED && CheckState(hDlg, IDC_INSTALLER_DESKTOP) == BST_CHECKED,
            "the installer does not offer to start the client and add the desktop shortcut");

    // The demo service's address, where the client looks for its settings first.
    Require(::CopyFileA(m_sConfigFile.c_str(), (m_sInstallFolder + "\\TavonApp.cfg").c_str(), FALSE) != FALSE,
            "cannot put the configuration beside the installed client");
    // Close makes the desktop shortcut and starts the client.
    ClickButton(hDlg, IDCANCEL);
    AwaitEnd(hInstaller, "the installer");
    Require(SameText(LinkTarget(m_sDesktop + "\\Tavon.lnk"), sClient), "the desktop has no shortcut to the client");
}

void CWalk::FirstStart()
{
    Step("first start: cache root, logon dialog, New Acct");
    HWND hPicker = Await("the cache root picker", [] { return FindTopWindow(CWindowQuery().Title(cszPickerTitle)); });
    m_dwClient = ProcessOf(hPicker);
    m_hClient = Adopt("the client the installer started", m_dwClient);
    Enter(hPicker, cnPickerFolderBox, m_sCacheRoot);
    Shot(hPicker, "cache-root-picker");
    Post(hPicker, WM_COMMAND, IDOK, 0);
    AwaitGone(hPicker, "the cache root picker");

    const DWORD dwClient = m_dwClient;
    HWND hLogon = Await("the logon dialog",
                        [=] { return FindTopWindow(CWindowQuery().Process(dwClient).Where(&IsLogonDialog)); });
    Require(ReadControl(hLogon, IDC_LOGON_NEW_ACCOUNT).bEnabled, "\"New Acct\" is disabled");
    Shot(hLogon, "logon");
    ClickButton(hLogon, IDC_LOGON_NEW_ACCOUNT);
    AwaitGone(hLogon, "the logon dialog");

    Step("licence");
    HWND hEula = Await("the licence", [=] {
        return FindTopWindow(CWindowQuery().Process(dwClient).Where(
            [](HWND hWnd) { return ::GetDlgItem(hWnd, IDC_EULA_AGREED) != nullptr; }));
    });
    Require(!ReadControl(hEula, IDOK).bEnabled, "\"I Agree\" is usable before the box is ticked");
    ClickButton(hEula, IDC_EULA_AGREED);
    AwaitCondition("\"I Agree\" enabled by the ticked box", [hEula] { return ReadControl(hEula, IDOK).bEnabled; });
    Shot(hEula, "licence");
    ClickButton(hEula, IDOK);
    AwaitGone(hEula, "the licence");

    Step("new-account wizard");
    HWND hWizard = Await("the new-account wizard",
                         [=] {
        // A wizard's caption is not its window's text: the sheet is known by its own buttons.
        return FindTopWindow(CWindowQuery().Process(dwClient).Where(
            [](HWND hWnd) { return ::GetDlgItem(hWnd, IDC_WIZARD_CANCEL) != nullptr; }));
    });
    HWND hPage = AwaitWizardPage(hWizard, IDC_LOGIN_EMAIL, "login");
    Enter(hPage, IDC_LOGIN_EMAIL, cszUser);
    Enter(hPage, IDC_LOGIN_PASSWORD, cszPassphrase, false);
    Enter(hPage, IDC_LOGIN_VERIFY_PASSWORD, cszPassphrase, false);
    Shot(hWizard, "wizard-login");
    ClickButton(hWizard, IDC_WIZARD_NEXT);

    hPage = AwaitWizardPage(hWizard, IDC_PAYMENT_NAME, "payment");
    Enter(hPage, IDC_PAYMENT_NAME, "Wren Alder");
    Choose(hPage, IDC_PAYMENT_CARD_TYPE, "VISA");
    Enter(hPage, IDC_PAYMENT_CARD_NUMBER, cszCardNumber);
    Choose(hPage, IDC_PAYMENT_MONTH, "09");
    // A card still valid: two years on from today, as a new user's card would be.
    SYSTEMTIME Today = {};
    ::GetLocalTime(&Today);
    Choose(hPage, IDC_PAYMENT_YEAR, std::to_string(Today.wYear + 2).c_str());
    Shot(hWizard, "wizard-payment");
    ClickButton(hWizard, IDC_WIZARD_NEXT);

    hPage = AwaitWizardPage(hWizard, IDC_ADDRESS_STREET1, "billing address");
    Enter(hPage, IDC_ADDRESS_STREET1, "4 Fennick Row");
    Enter(hPage, IDC_ADDRESS_CITY, "Ashgrove");
    Enter(hPage, IDC_ADDRESS_POSTAL_CODE, "97035");
    Enter(hPage, IDC_ADDRESS_STATE, "Oregon");
    Enter(hPage, IDC_ADDRESS_COUNTRY, "United States");
    AwaitCondition("the wizard's Finish button", [hWizard] { return ReadControl(hWizard, IDC_WIZARD_FINISH).bVisible; });
    Shot(hWizard, "wizard-address");
    ClickButton(hWizard, IDC_WIZARD_FINISH);

    Step("account created and logged on");
    HWND hMain = AwaitMainWindow("after the account was created");
    // A new account holds nothing: the window opens on the Subscriptions page.
    Await("the Subscriptions page", [hMain] { return PageWith(hMain, IDC_SUBSCRIPTIONS_LIST); });
    Shot(hMain, "main-window-new-account");
    std::string sRun;
    Require(RegistryValue(HKEY_CURRENT_USER, cszRunKey, "Tavon", &sRun) &&
                sRun.find(m_sInstallFolder + "\\Tavon.exe") != std::string::npos,
            "the new account did not set the client to start at log-on: \"" + sRun + "\"");
}

void CWalk::Subscribe()
{
    Step("subscribe");
    HWND hMain = m_hMain;
    HWND hPage = Await("the Subscriptions page", [hMain] { return PageWith(hMain, IDC_SUBSCRIPTIONS_LIST); });
    HWND hList = ::GetDlgItem(hPage, IDC_SUBSCRIPTIONS_LIST);
    const LRESULT lItem = SendBounded(hList, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(tavonpeer::cszDemoSubscriptionName));
    Require(lItem >= 0, std::string("the Subscriptions page does not offer ") + tavonpeer::cszDemoSubscriptionName);
    ClickSubscription(hList, lItem);
    AwaitCondition("SUBSCRIBE enabled by choosing the subscription",
                   [hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE).bEnabled; });
    Shot(hMain, "subscriptions");
    ClickButton(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE);

    HWND hQuestion = AwaitBox(std::string("You are about to begin a new subscription to ") +
                              tavonpeer::cszDemoSubscriptionName);
    Shot(hQuestion, "subscribe-question");
    Answer(hQuestion, IDYES, "the subscription's question");
    HWND hThanks = AwaitBox("Thank you for your subscription.");
    Shot(hThanks, "subscribed");
    Answer(hThanks, IDOK, "the subscription's thanks");
    AwaitGone(hThanks, "the subscription's thanks");

    Step("My Games");
    HWND hApps = Await("the My Games page listing the demo", [hMain]() -> HWND {
        HWND hPage = PageWith(hMain, IDC_APPS_LIST);
        return hPage && SendBounded(::GetDlgItem(hPage, IDC_APPS_LIST), LVM_GETITEMCOUNT) == 1 ? hPage : nullptr;
    });
    (void)hApps;
    Shot(hMain, "my-games");
    for (const std::string& sLink : Entries(m_sDesktop, "*.lnk"))
        m_vecLinks.push_back(m_sDesktop + "\\" + sLink);
    const std::string sAppLinks = m_sStartMenuFolder + "\\" + tavonpeer::cszDemoAppName;
    for (const std::string& sLink : Entries(sAppLinks, "*.lnk"))
        m_vecLinks.push_back(sAppLinks + "\\" + sLink);
    printf("new-user-walk: shortcuts after subscribing:");
    for (const std::string& sLink : m_vecLinks)
        printf(" \"%s\"", sLink.c_str());
    printf("\n");
}

void CWalk::Launch()
{
    Step("launch");
    HWND hMain = m_hMain;
    HWND hPage = Await("the My Games page", [hMain] { return PageWith(hMain, IDC_APPS_LIST); });
    HWND hList = ::GetDlgItem(hPage, IDC_APPS_LIST);
    DoubleClickTheDemo(hList);

    // The cache is made and the program copied out of it under progress dialogs, each
    // pictured while it shows.
    const DWORD dwClient = m_dwClient;
    std::set<HWND> setSeen;
    int nProgress = 0;
    const int nSeries = ++m_nShots;
    HWND hDemo = Await("the demo application", [&]() -> HWND {
        for (HWND hWnd : FindTopWindows(CWindowQuery().Process(dwClient)))
        {
            if (hWnd == hMain || setSeen.count(hWnd) || IsMessageBox(hWnd))
                continue;
            setSeen.insert(hWnd);
            const bool bProgress = ::GetDlgItem(hWnd, IDC_INSTALL_PROGRESS) != nullptr;
            ShotOfSeries(nSeries, static_cast<int>(setSeen.size()) - 1, hWnd, bProgress ? "launch-progress" : "launch-dialog");
            if (bProgress)
                ++nProgress;
        }
        return FindTopWindow(CWindowQuery().Title(cszDemoTitle));
    });
    HANDLE hDemoProcess = Adopt("the demo application", ProcessOf(hDemo));
    std::string sReport;
    AwaitCondition("the demo's report", [&] {
        sReport = ControlText(hDemo, cnDemoReport);
        return sReport.find("Cache file beside it") != std::string::npos;
    });
    Shot(hDemo, "demo-started");
    printf("new-user-walk: %d progress dialog(s) pictured; the demo says:\n%s\n", nProgress, sReport.c_str());
    Require(nProgress > 0, "the cache was made and the program copied out without a progress dialog");

    const std::string sCacheFolder = m_sCacheRoot + "\\" + cszDemoCacheFolder;
    const std::string::size_type uProgram = sReport.find("Program: ");
    Require(uProgram != std::string::npos, "the demo's report names no program");
    const std::string sProgram = sReport.substr(uProgram + 9, sReport.find('\r', uProgram) - uProgram - 9);
    Require(SameText(FolderOf(sProgram), sCacheFolder),
            "the demo started from " + sProgram + ", not from its cache folder " + sCacheFolder);
    Require(sReport.find("Started in its own folder: yes") != std::string::npos, "the demo did not start in its folder");
    Require(sReport.find("Cache file beside it: yes") != std::string::npos, "the demo sees no cache file beside it");
    Require(FileThere(sCacheFolder + "\\zcache.zcf"), "no cache file in " + sCacheFolder);

    Post(hDemo, WM_CLOSE);
    AwaitEnd(hDemoProcess, "the demo application");
}

void CWalk::Logout()
{
    Step("logout");
    HWND hMain = m_hMain;
    ClickButton(hMain, IDC_SHEET_PAGE_ACCOUNT);
    HWND hPage = Await("the Account page", [hMain] { return PageWith(hMain, IDC_ACCOUNT_LOGOUT); });
    Shot(hMain, "account-page");
    // The launch held the demo's cache while it copied the program out; the client learns
    // that it let go on its loader's next look, up to a few seconds later, and until then
    // refuses the logout as it would refuse the user's: the refusal is answered and the
    // logout tried again, within a bound.
    const std::string sEvent = std::to_string(tavonpeer::cu32DemoAppId) + "_event";
    AwaitCondition("the launch to let go of the demo's cache", [&] {
        HANDLE hEvent = ::OpenEventA(SYNCHRONIZE, FALSE, sEvent.c_str());
        if (hEvent)
            ::CloseHandle(hEvent);
        return hEvent == nullptr;
    });
    const DWORD dwBegin = ::GetTickCount();
    const DWORD dwClient = m_dwClient;
    for (int nRefusals = 0;; ++nRefusals)
    {
        ClickButton(hPage, IDC_ACCOUNT_LOGOUT);
        HWND hRefusal = nullptr;
        // The window closes after the logout, and the client ends with it.
        Await("the client's end after logging out", [&]() -> HWND {
            if (::WaitForSingleObject(m_hClient, 0) == WAIT_OBJECT_0)
                return ::GetDesktopWindow();
            for (HWND hWnd : FindTopWindows(CWindowQuery().Process(dwClient)))
            {
                if (IsMessageBox(hWnd) && !m_setAnswered.count(hWnd) && ::GetTickCount() - dwBegin < 15000 &&
                    ReadMessageBox(hWnd).sText.find(" is currently in use.") != std::string::npos)
                    return hRefusal = hWnd;
            }
            return nullptr;
        });
        if (!hRefusal)
        {
            printf("new-user-walk: logged out after %d refusal(s) while the client had the demo running\n", nRefusals);
            break;
        }
        Answer(hRefusal, IDOK, "the refusal of the logout");
        AwaitGone(hRefusal, "the refusal of the logout");
    }
    DWORD dwExit = 0;
    ::GetExitCodeProcess(m_hClient, &dwExit);
    Require(dwExit == 0, "the client ended with code " + std::to_string(dwExit) + " after logging out");
}

void CWalk::LogOnAndRemember()
{
    Step("second start: log on and remember the passphrase");
    // Started as the user would, through the desktop shortcut's program.
    const std::string sClient = LinkTarget(m_sDesktop + "\\Tavon.lnk");
    Require(!sClient.empty(), "the desktop shortcut to the client cannot be read");
    m_hClient = Start("the client's second start", sClient);
    m_dwClient = ::GetProcessId(m_hClient);
    const DWORD dwClient = m_dwClient;
    HWND hLogon = Await("the logon dialog",
                        [=] { return FindTopWindow(CWindowQuery().Process(dwClient).Where(&IsLogonDialog)); });
    AwaitCondition("the most recent user offered", [hLogon] { return ControlText(hLogon, IDC_LOGON_USER_NAME) == cszUser; });
    Enter(hLogon, IDC_LOGON_PASSPHRASE, cszPassphrase, false);
    ClickButton(hLogon, IDC_LOGON_REMEMBER);
    AwaitCondition("\"Remember password\" ticked", [hLogon] { return CheckState(hLogon, IDC_LOGON_REMEMBER) == BST_CHECKED; });
    Shot(hLogon, "logon-remember");
    ClickButton(hLogon, IDOK);
    AwaitGone(hLogon, "the logon dialog");
    HWND hMain = AwaitMainWindow("after logging on");
    Await("the My Games page", [hMain] { return PageWith(hMain, IDC_APPS_LIST); });
    Shot(hMain, "main-window-logged-on");
    ExitClient(hMain);
}

void CWalk::StartWithRememberedPassphrase()
{
    Step("third start: logs on with the remembered passphrase");
    m_hClient = Start("the client's third start", m_sInstallFolder + "\\Tavon.exe");
    m_dwClient = ::GetProcessId(m_hClient);
    HWND hMain = AwaitMainWindow("with the remembered passphrase");
    Await("the My Games page", [hMain] { return PageWith(hMain, IDC_APPS_LIST); });
    Shot(hMain, "main-window-remembered");
    ExitClient(hMain);
}

void CWalk::Uninstall()
{
    Step("uninstall");
    std::string sCommand;
    Require(RegistryValue(HKEY_LOCAL_MACHINE, cszUninstallEntry, "UninstallString", &sCommand) && sCommand.size() > 2 &&
                sCommand.front() == '"' && sCommand.back() == '"',
            "the uninstall entry holds no quoted command: " + sCommand);
    // The clean-up batch lies in the user's temporary folder while it runs: what an earlier
    // uninstall may have left there is not this one's.
    char szTemp[MAX_PATH + 1] = "";
    const DWORD dwTemp = ::GetTempPathA(MAX_PATH, szTemp);
    Require(dwTemp > 1 && dwTemp < MAX_PATH, "the temporary folder cannot be found");
    const std::string sTemp(szTemp, dwTemp - 1);
    const std::vector<std::string> vecCleanBefore = Entries(sTemp, "TavonClean.*");
    HANDLE hUninstaller = Start("the uninstaller", sCommand.substr(1, sCommand.size() - 2));
    HWND hDlg = Await("the uninstaller's dialog", [] { return FindTopWindow(CWindowQuery().Title(cszUninstallerTitle)); });
    Shot(hDlg, "uninstaller");
    ClickButton(hDlg, IDOK);
    AwaitCondition("the uninstaller's success", [hDlg] {
        return ControlText(hDlg, IDC_UNINSTALL_INFO).find("uninstalled successfully") != std::string::npos;
    });
    Shot(hDlg, "uninstalled");
    ClickButton(hDlg, IDCANCEL);
    AwaitEnd(hUninstaller, "the uninstaller");

    Step("check what the uninstall left");
    const std::string sCacheFolder = m_sCacheRoot + "\\" + cszDemoCacheFolder;
    Require(!FileThere(sCacheFolder + "\\zcache.zcf"), "the demo's cache file is still there");
    Require(!FolderThere(sCacheFolder), "the demo's cache folder is still there, holding: " + [&] {
        std::string s;
        for (const std::string& sName : Entries(sCacheFolder))
            s += " " + sName;
        return s;
    }());
    Require(FolderThere(m_sCacheRoot), "the cache root itself was removed");
    Require(!FolderThere(m_sStartMenuFolder), "the Start menu's Tavon folder is still there");
    m_vecLinks.push_back(m_sDesktop + "\\Tavon.lnk");
    for (const std::string& sLink : m_vecLinks)
        Require(!FileThere(sLink), "the shortcut " + sLink + " is still there");
    Require(!RegistryKey(HKEY_LOCAL_MACHINE, cszUninstallEntry), "the uninstall entry is still there");
    Require(!RegistryValue(HKEY_CURRENT_USER, cszRunKey, "Tavon"), "the run-at-log-on value is still there");
    Require(!FileThere(m_sInstallFolder + "\\Tavon.exe"), "the installed client is still there");
    // The uninstaller's clean-up batch removes the uninstaller and the folder after it ends.
    AwaitCondition("the installation folder to go", [this] { return !FolderThere(m_sInstallFolder); });
    // Nor does it leave anything of its own, a folder or itself, once it has ended.
    const auto fnCleanLeft = [&] {
        std::string sLeft;
        for (const std::string& sName : Entries(sTemp, "TavonClean.*"))
            if (std::find(vecCleanBefore.begin(), vecCleanBefore.end(), sName) == vecCleanBefore.end())
                sLeft += " " + sTemp + "\\" + sName;
        return sLeft;
    };
    AwaitCondition("the clean-up batch to leave nothing in " + sTemp, [&] { return fnCleanLeft().empty(); });
    Require(fnCleanLeft().empty(), "the clean-up batch left" + fnCleanLeft());
}

void CWalk::Run()
{
    Prepare();
    Install();
    FirstStart();
    Subscribe();
    Launch();
    Logout();
    LogOnAndRemember();
    StartWithRememberedPassphrase();
    Uninstall();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
    {
        fprintf(stderr, "usage: TavonNewUserWalkDriver <setup folder> <configuration file> <picture folder> <seconds>\n");
        return 2;
    }
    ::SetEnvironmentVariableA("TAVON_SCREENSHOT_DIR", argv[3]);
    const DWORD dwLimitMs = static_cast<DWORD>(strtoul(argv[4], nullptr, 10)) * 1000;
    if (FAILED(::CoInitialize(nullptr)))
    {
        fprintf(stderr, "new-user-walk: COM does not start\n");
        return 1;
    }
    int nResult = 0;
    {
        CWalk walk(argv[1], argv[2], dwLimitMs);
        try
        {
            walk.Run();
            printf("new-user-walk: passed; %d pictures in %s\n", walk.Pictures(), argv[3]);
        }
        catch (const std::exception& e)
        {
            fprintf(stderr, "new-user-walk: step \"%s\" failed: %s\n", walk.StepName().c_str(), e.what());
            fprintf(stderr, "new-user-walk: the windows showing then:\n");
            PrintWindows();
            nResult = 1;
        }
        walk.EndEverything();
        walk.RemoveTemporaryFolder();
    }
    fflush(stdout);
    fflush(stderr);
    ::CoUninitialize();
    return nResult;
}
