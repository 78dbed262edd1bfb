// CDovrelApp: the client's application object. It owns start-up and exit: the command line,
// the single-instance rule, the uninstall mode, the version check against the authentication
// server with the hand-off to the self-update program, the cache root folder, the account
// facade and the first logon; exit cleans up Windows Sockets, removes an empty "Client" key
// with the run-at-log-on value and deletes the facade, which stops the cache loaders.
//
// Ownership: the object owns the facade (m_pAccount) and a reference to the activity log; the
// program's static single-instance lock outlives it and is only read.
//
// Everything runs on the user-interface thread. The pure rules (command line, version
// comparison, the run-at-log-on text) are static so that they can be checked alone; the
// protected virtual operations are where the object meets the user, the server's program
// and the machine, so that a test can stand in for them.
#pragma once

// Before the facade's header, so that the system's GetUserName macro renames alike.
#include <winsock2.h>
#include <windows.h>

#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "Framework/WinApp.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class CTrayIcon;

namespace common {
class CLimitSingleAppInstance;
class CLogContext;
} // namespace common

namespace Zarn {

class CAccount;
class CAccountPropertySheet;
class CActivityLog;
class IAccountUserInterface;

// The connection error of start-up, with the maker's support news page (NetworkFailure.h).
extern const char* const cszNetworkError;
// The server refused to create the account the wizard described.
extern const char* const cszAccountCreateFailedMsg;
// A start with a window found another client process that shows none: a launch from a
// shortcut, or another start that has not opened its window yet.
extern const char* const cszLaunchStillRunningMsg;
extern const char* const cszStartStillRunningMsg;

// The start's own icon in the notification area, shown while a start with a user interface
// waits for the server: its id (no menu has it, so a click on it does nothing), and the
// tooltip's states. Its hidden window is titled as its tooltip.
const UINT cuStartTrayIconId = 1;
extern const char* const cszStartConnectingTip;
extern const char* const cszStartLoggingOnTip;

class CDovrelApp : public CWinApp
{
public:
    // The lock is the program's "TavonApp" mutex, made before this object.
    explicit CDovrelApp(const common::CLimitSingleAppInstance& InstanceLock);
    ~CDovrelApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;

    // The command line after the program's name. Sets background, convert, the application id
    // (0xFFFFFFFF none) and the launch option (0); show-user-interface and uninstall keep the
    // caller's values unless the line changes them. Options are whole words after "/", in any
    // letter case. Throws std::runtime_error for a bad line; background is already set then
    // when the line began with "/background".
    static void ParseCommandLine(const char* szCmdLine, bool& bShowUserInterface, bool& bBackground, bool& bConvert,
                                 uint32_t& u32AppId, uint32_t& u32LaunchOption, std::string& sArgs,
                                 bool& bUninstall);
    // The command line without the program's name (quoted or not) and the blanks after it.
    static const char* SkipProgramName(const char* szFullCmdLine);

    // The client is at least the required version: product major, minor and revision against
    // words 0 to 2, then file major, minor and revision against words 4 to 6; builds and
    // words 3 and 7 take no part.
    static bool IsVersionUpToDate(const uint32_t (&au32Product)[4], const uint32_t (&au32File)[4],
                                  const uint32_t (&au32Required)[8]);
    // Asks the authentication server; throws on any communication failure.
    bool IsClientUpToDate();

    void EnsureAppKey();
    // False when the user cancelled the folder picker.
    bool EnsureCacheRootDir();

    // The run-at-log-on value "Tavon" under the current user's Run key: the program's full
    // path in double quotes, then " /background".
    static bool IsRunAtStartup();
    static void SetRunAtStartup(bool bEnable);
    static std::string GetRunAtStartupCommand();

    // The logon dialog until a typed logon succeeds: 0 exit, 1 logged on, 2 a new account
    // was asked for. bShowUserInterface offers "New Acct".
    int DoLogonDialog(std::list<std::string>& lUsers, bool bShowUserInterface);
    // Licence, wizard and account creation, then the new user's logon; true when the account
    // exists and its user is logged on. A refused creation shows why and runs the wizard again.
    bool CreateNewAccount(std::list<std::string>& lUsers);
    // Launch mode: the facade launches the application.
    virtual void LaunchApp(uint32_t u32AppId, uint32_t u32LaunchOption, const std::string& sArgs);
    // "/convert": the facade's version conversion for the application (0xFFFFFFFF: none).
    virtual void ConvertApp(uint32_t u32AppId);

    // The warning after a typed logon whose clock offset (the machine's clock minus the
    // server's, microseconds) is beyond half the allowed skew; empty when there is none.
    static std::string ClockWarning(int64_t i64ClockOffset, int64_t i64AllowedSkew);

    CAccount* GetAccount() const { return m_pAccount; }

protected:
    // The command line after the program's name.
    virtual std::string GetCommandLineArgs() const;
    // The error box (CErrorDlg, no owner); the button's id.
    virtual int ShowMessage(const std::string& sText, uint32_t uStyle);
    // A failure that escaped a window's handler: a network failure in the network's words.
    std::string WindowExceptionText(const std::exception& e) const override;
    // The client's version resource: product and file version, four parts each.
    virtual void GetClientVersion(uint32_t (&au32Product)[4], uint32_t (&au32File)[4]) const;
    // The self-update program's bytes (resource "BINDATA" 447); false when it is missing.
    virtual bool LoadSelfUpdateProgram(std::string& sBytes) const;
    // The update host handed to the self-update program (the build's string-table entry).
    virtual std::string GetUpdateHost() const;
    // The folder picker: true with the chosen folder, false when cancelled.
    virtual bool PickCacheRootFolder(const std::string& sStartFolder, bool bKeepCurrentFolder, std::string& sChosen);
    // The facade, made at step 6 of start-up.
    virtual CAccount* CreateAccount();
    // The logon dialog (CLogonDlg, no parent): its result, and on IDOK what was entered.
    virtual int RunLogonDialog(const std::list<std::string>& lUsers, bool bAllowNewAccount, std::string& sUser,
                               std::string& sPassphrase, bool& bRemember);
    // The licence agreement (CEulaDlg, no parent): IDOK when the user agreed.
    virtual int RunEulaDialog();
    // One run of the new-account wizard: ID_WIZFINISH with the e-mail address and password
    // it accepted.
    virtual INT_PTR RunAccountWizard(CAccountPropertySheet& Wizard, std::string& sEmail, std::string& sPassword);
    // The run-at-log-on value for a new account's user.
    virtual void EnableRunAtStartup();
    // The main window: the main property sheet for the facade, hidden with bHidden, made the
    // application's main window. The second opens it on its first page ("My Games").
    virtual void CreateMainSheet(bool bHidden);
    virtual void ShowMainSheetFirstPage();
    // One pause of a second start's wait for the window of another client process.
    virtual void PauseForRunningInstance();

    // Writes the self-update program to a new file of its own and starts it; false after
    // telling the user why it could not.
    bool RunSelfUpdate();
    // Start-up's steps after the lock, under its handler: the result of InitInstance.
    BOOL RunStartup(bool& bBackground, bool& bStartupReachedFacadeInit);
    // A start-up failure: the box unless background, and always the activity log.
    void ReportStartupFailure(const std::string& sText, bool bBackground);
    // A connection to the authentication server that failed the start after its version check:
    // logged with the socket's text, and thrown on as CNetworkFailureException, which start-up
    // tells in the version check's words.
    [[noreturn]] void ThrowNetworkFailure(const std::exception& Failure);
    // A failure of an action the user started that the box tells in other words than its own
    // (the network's): its own words go to the log, after szWhat.
    void LogNetworkFailure(const char* szWhat, const std::exception& Failure);
    // A start with a window while another client process runs: true when start-up ends here
    // (that process's window brought to the front, or the user told what runs), false when
    // every other process ended while this one waited for a window, so that it goes on.
    bool TurnToRunningInstance(bool bBackground);
    // The start's icon with the tooltip szTip (added at the first call), and its end; the
    // main window's own icon, when start-up makes one, comes before the start's goes.
    void ShowStartState(const char* szTip);
    void EndStartState();

    CThreadSafeRefCountedPtr<CActivityLog> m_rcpActivityLog;
    std::string m_sAppKeyName;
    std::string m_sZarnRootDirPath;
    CAccount* m_pAccount;
    // The title of the main window that a second start brings to the front, and how long it
    // waits for that window when another client process shows none yet.
    std::string m_sMainWindowTitle;
    uint32_t m_u32RunningInstanceWaitMs;

private:
    CDovrelApp(const CDovrelApp&) = delete;
    CDovrelApp& operator=(const CDovrelApp&) = delete;

    const common::CLimitSingleAppInstance& m_InstanceLock;
    common::CLogContext* m_pStartupLog;
    IAccountUserInterface* m_pAccountUserInterface;
    // Held open by a process in launch mode, so that a start with a window can tell the user
    // that a launch runs (the name is the single-instance lock's with "Launch" after it).
    HANDLE m_hLaunchMark;
    std::unique_ptr<CTrayIcon> m_pStartTray;
    // "/uninstall" ran: the registry file is not this process's to tidy (nor to make, or to
    // set aside when damaged) at its end.
    bool m_bUninstallMode = false;
};

} // namespace Zarn
