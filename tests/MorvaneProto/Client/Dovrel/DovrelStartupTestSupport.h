// Start-up tests of the client's application object.
//
// CTestApp is the real application object with its meeting points with the user and the
// machine stood in for: the command line, the boxes (recorded, answered OK), the version
// resource, the self-update program's bytes, the folder picker and the logon dialog
// (answered from a script), and the facade (none unless the test makes one).
//
// Start-up reads process-wide things once (the configuration, the client's folder, the
// shared registry file), so each run with settings of its own happens in a child process:
// CStartupEnvironment lays out a client folder, a current folder with "TavonApp.cfg" and a
// peer in the test's process, and RunStartup runs InitInstance and ExitInstance in a child
// and hands back what the child saw.
#pragma once

#include "MorvaneProto/Client/Dovrel/Dovrel.h"

#include "Common/Misc/Win32Helper.h"
#include "Peer/Peer.h"
#include "Support/TestSupport.h"

#include <array>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dovreltest {

struct SBox
{
    std::string sText;
    uint32_t uStyle = 0;
};

// One answer of the logon dialog.
struct SLogonAnswer
{
    int nResult = IDCANCEL;
    std::string sUser;
    std::string sPassphrase;
    bool bRemember = false;
    // The shared registry file cannot be written from this answer until the next dialog.
    bool bRegistryUnwritable = false;
};

// One run of the new-account wizard: its result and, for Finish, what it hands on.
struct SWizardAnswer
{
    int nResult = IDCANCEL;
    std::string sEmail;
    std::string sPassword;
};

class CTestApp : public Zarn::CDovrelApp
{
public:
    CTestApp(const common::CLimitSingleAppInstance& Lock, const std::string& sArgs);

    void SetClientVersion(const std::array<uint32_t, 4>& Product, const std::array<uint32_t, 4>& File);
    // The main window a second start looks for, and how long it waits for one (0: as built).
    void SetRunningInstanceWindow(const std::string& sTitle, uint32_t uWaitMs);

    std::string m_sArgs;
    std::vector<SBox> m_vecBoxes;
    std::array<uint32_t, 4> m_Product;
    std::array<uint32_t, 4> m_File;
    bool m_bHasUpdater;
    std::string m_sUpdater;
    // The update host handed over; the build's when empty.
    std::string m_sUpdateHost;
    // Where the picker was asked to start and whether it was to keep the current folder.
    std::vector<std::pair<std::string, bool>> m_vecPickerCalls;
    // The folder the picker answers; empty: cancel.
    std::string m_sPick;
    // The facade to use; none when not set.
    std::function<Zarn::CAccount*()> m_fnCreateAccount;
    // The logon dialog's answers, in order; Exit when they run out.
    std::list<SLogonAnswer> m_lLogonAnswers;
    // What the logon dialog was shown with, each time.
    std::vector<std::pair<std::list<std::string>, bool>> m_vecLogonDialogs;
    unsigned m_nLogonDialogs;
    // The licence dialog's answer and the wizard's, in order (Cancel when they run out).
    int m_nEulaAnswer;
    std::list<SWizardAnswer> m_lWizardAnswers;
    // What the second half of start-up did, in order: "eula", "wizard N" (N counts the
    // wizard objects), "box", "run-at-log-on", "sheet" or "hidden sheet", "first page",
    // "convert ID", "launch ID OPTION ARGS".
    std::vector<std::string> m_vecSteps;
    // Launches are only recorded; with this set the facade's launch runs too.
    bool m_bRealLaunch;
    // The real main window in place of the recorded step.
    bool m_bRealSheet;
    // The real logon dialog in place of the scripted answers.
    bool m_bRealLogonDialog;
    // Signalled when a second start first pauses for another client process's window.
    std::string m_sWaitingEvent;
    // The icons the shell held for this process when the first logon dialog came.
    std::vector<std::string> m_vecIconsAtLogonDialog;
    std::vector<std::string> m_vecIconsAtMainSheet;

protected:
    std::string GetCommandLineArgs() const override { return m_sArgs; }
    int ShowMessage(const std::string& sText, uint32_t uStyle) override;
    void GetClientVersion(uint32_t (&au32Product)[4], uint32_t (&au32File)[4]) const override;
    bool LoadSelfUpdateProgram(std::string& sBytes) const override;
    std::string GetUpdateHost() const override;
    bool PickCacheRootFolder(const std::string& sStartFolder, bool bKeepCurrentFolder, std::string& sChosen) override;
    Zarn::CAccount* CreateAccount() override;
    int RunLogonDialog(const std::list<std::string>& lUsers, bool bAllowNewAccount, std::string& sUser,
                       std::string& sPassphrase, bool& bRemember) override;
    int RunEulaDialog() override;
    INT_PTR RunAccountWizard(Zarn::CAccountPropertySheet& Wizard, std::string& sEmail,
                             std::string& sPassword) override;
    void EnableRunAtStartup() override;
    void CreateMainSheet(bool bHidden) override;
    void ShowMainSheetFirstPage() override;
    void LaunchApp(uint32_t u32AppId, uint32_t u32LaunchOption, const std::string& sArgs) override;
    void ConvertApp(uint32_t u32AppId) override;
    void PauseForRunningInstance() override;

private:
    std::vector<const Zarn::CAccountPropertySheet*> m_vecWizards;
};

// The stand-in self-update program's bytes.
std::string StandInUpdaterBytes();
// "/x/y" as Wine's "Z:\x\y".
std::string WindowsPath(std::string sPath);

enum EServer
{
    eNoServer, // the configured address refuses connections
    eServer
};

struct SStartupScript
{
    std::string sArgs;
    std::array<uint32_t, 4> Product = { { 1, 0, 0, 0 } };
    std::array<uint32_t, 4> File = { { 1, 0, 0, 0 } };
    bool bUpdater = true;
    // The program carried as the updater (the stand-in when empty) and the update host (the
    // build's when empty).
    std::string sUpdaterProgram;
    std::string sUpdateHost;
    std::string sPick;
    // The real facade (none otherwise) and the logon dialog's answers.
    bool bAccount = false;
    std::list<SLogonAnswer> lLogonAnswers;
    int nEulaAnswer = IDCANCEL;
    std::list<SWizardAnswer> lWizardAnswers;
    // The real main window in place of a recorded step.
    bool bRealSheet = false;
    // Set by StartHeldStartup: the child reports, signals this event and stays, as a client
    // that goes on running, until it is ended or the test program (of this id) ends.
    std::string sHeldEvent;
    unsigned long ulHeldByProcess = 0;
    // How long a held child waits for that test program before it ends of its own (0: as
    // built, far beyond any test's limit; a test of that bound makes it short).
    uint32_t uHeldBoundMs = 0;
    // The single-instance lock's name (empty: one of the child's own), the main window's title
    // that a second start looks for (empty: the client's) and how long it waits for it (0: as
    // built).
    std::string sInstanceLock;
    std::string sMainWindowTitle;
    uint32_t uRunningInstanceWaitMs = 0;
    // The real logon dialog, for a driver in the test's process.
    bool bRealLogonDialog = false;
    // The facade's launch runs too (the step is only recorded otherwise).
    bool bRealLaunch = false;
    // An event the child signals when it first pauses for another client process's window.
    std::string sWaitingEvent;
};

struct SStartupResult
{
    bool bCompleted = false; // the child ran to its end and reported
    bool bInitInstance = false;
    std::vector<SBox> vecBoxes;
    std::vector<std::pair<std::string, bool>> vecPickerCalls;
    unsigned nLogonDialogs = 0;
    // What each logon dialog was shown with: the recent users and whether "New Acct" was on.
    std::vector<std::pair<std::list<std::string>, bool>> vecLogonDialogs;
    // The recent users after the run (with the real facade), and those of them whose
    // passphrase is stored for the next start.
    std::list<std::string> lRecentUsers;
    std::list<std::string> lSavedPassphraseUsers;
    // When InitInstance returned (GetTickCount64, the same clock in every process).
    uint64_t u64InitEndTick = 0;
    // The main window start-up made: its active page (-1 none) and whether it shows.
    int nMainWindowPage = -1;
    bool bMainWindowVisible = false;
    // The steps after the logon (CTestApp::m_vecSteps) and who was logged on at the end.
    std::vector<std::string> vecSteps;
    std::string sLoggedOnUser;
    // The checks (assertions) that failed in the child, as "name: expression".
    std::vector<std::string> vecFailedChecks;
    // The icons that the shell held for the child's tray windows when InitInstance returned,
    // and when the first logon dialog came.
    std::vector<std::string> vecTrayIcons;
    std::vector<std::string> vecIconsAtLogonDialog;
    // The icons the shell held as the main window was about to be made.
    std::vector<std::string> vecIconsAtMainSheet;
    // A held child's bound in effect, and when it began to wait with it (GetTickCount64).
    uint32_t uHeldBoundMs = 0;
    uint64_t u64HeldSinceTick = 0;
};

// How a held child ends of its own: the test program that held it ended (it was taken along),
// or its bound passed first.
const int cnHeldChildTakenAlong = 7;
const int cnHeldChildOnItsBound = 8;

// The icons that the shell holds now for the tray windows (CTrayIcon's hidden windows) of a
// process, each as "id:window title", asked of the shell itself (an icon it does not hold
// cannot be changed); the start's icon and the main window's are the ids looked for.
std::vector<std::string> ShellTrayIcons(DWORD dwProcessId);
// How long the process has run, by its creation time.
uint64_t MsSinceCreation(HANDLE hProcess);

// What a start showed whose exchange with a silent server the user cancelled.
struct SCancelledStart
{
    bool bPeerSilenced = false; // the peer left the start unanswered
    bool bDialogShown = false;  // the wait's dialog came
    uint64_t u64DialogMs = 0;   // from the peer's silence to the dialog
    uint64_t u64StartToDialogMs = 0; // from the child process's creation to the dialog
    uint64_t u64EndMs = 0;      // from the Cancel to InitInstance's return
    // The start's indication: when the shell first held an icon of the process (from the
    // process's creation), and the icons it held then and when the dialog came.
    bool bIndicationShown = false;
    uint64_t u64StartToIndicationMs = 0;
    std::vector<std::string> vecIconsFirstSeen;
    std::vector<std::string> vecIconsAtDialog;
    int nExit = -1;             // the child's exit code
    SStartupResult Result;
};

// The figures the user sees (the dialog within a second of the exchange, with half as much again
// for a loaded machine; Cancel ending the wait within a second) and a start that went on with
// no box after the Cancel and ran to its end.
void ExpectCancelledPromptly(const SCancelledStart& Cancelled);
// The start's icon comes before its first wait for the server could show a dialog (checked
// against the dialog's own time where one came); the bound below only tells a start that never
// shows it: the user's figure (a quarter of a second on an idle machine, Wine's making of the
// process included) is printed and measured by the timing run, and two loaded cores gave up
// to 3 s of it.
const uint64_t cu64StartIconBoundMs = 10000;
// The start's icon came within the bound above, the user then saw the tooltip
// sTipAtDialog with the wait's dialog, and the icon was gone when the start ended.
void ExpectStartIndicated(const SCancelledStart& Cancelled, const std::string& sTipAtDialog);
// The start's icon in the form of ShellTrayIcons.
std::string StartIcon(const std::string& sTip);

class CStartupEnvironment
{
public:
    // The configuration gets the peer's address and the activity log; sExtraConfig follows.
    CStartupEnvironment(const std::string& sExtraConfig, EServer eServer);
    ~CStartupEnvironment();

    const testsupport::CTempFolder& Temp() const { return m_Temp; }
    std::string ClientFolder() const { return m_Temp / "client"; }
    std::string CurrentFolder() const { return m_Temp / "cwd"; }
    // The desktop and the Start menu's programs folder of the child's facade.
    std::string Desktop() const { return m_Temp / "desktop"; }
    std::string Programs() const { return m_Temp / "programs"; }
    tavonpeer::CPeer& Peer() { return m_Peer; }
    // Eight words: product major, minor, revision, build, then the file version's.
    void SetRequiredVersion(const std::array<uint32_t, 8>& Words);
    std::string ActivityLog() const;
    // The socket time-out of the runs from now on (20 s at first).
    void SetSocketTimeoutMs(uint32_t uMs);

    // Runs InitInstance and ExitInstance in a child process.
    SStartupResult RunStartup(const SStartupScript& Script);
    // Runs InitInstance in a child process that then stays, its client running, until the
    // returned object goes (which kills it) or the test program ends, however long the test
    // takes; the result is what it saw up to then. Null when the child did not report in time.
    std::unique_ptr<testsupport::CChild> StartHeldStartup(SStartupScript Script, SStartupResult& Result);
    // Starts InitInstance and ExitInstance in a child process and returns at once; the result
    // is read with ReadResult from sResultPath once the child has ended.
    std::unique_ptr<testsupport::CChild> StartStartup(const SStartupScript& Script, std::string& sResultPath);
    static SStartupResult ReadResult(const std::string& sResultPath);
    // Runs a start whose exchange meets the peer's next silenced connection (the caller has
    // scripted it) and presses the wait dialog's Cancel once the peer is silent, fnBeforeCancel
    // run just before the click.
    SCancelledStart CancelAtTheWait(const SStartupScript& Script, const std::function<void()>& fnBeforeCancel = nullptr);

    // In this process: makes the environment the process's own (client folder, current folder),
    // and holds the run-at-log-on value's session lock from now on (see below). The current
    // folder is given back when the environment goes, and the activity log, a process-wide object
    // that keeps its file open to the program's end, is written in a folder the program's end
    // removes: otherwise neither would let the environment's folder go.
    void Enter();
    const common::CLimitSingleAppInstance& Lock();

private:
    // The script's file and the result's file of the next run.
    std::pair<std::string, std::string> WriteScript(const SStartupScript& Script);

    // An exit with an empty client key removes the run-at-log-on value, which other tests set
    // and read: the application object run here holds the session's lock for it from Enter on;
    // a child holds it only for its exit, so that start-ups beside each other do not wait in turn.
    std::unique_ptr<testsupport::CSessionLock> m_pRunValueLock;
    testsupport::CTempFolder m_Temp;
    tavonpeer::CPeer m_Peer;
    unsigned m_nRuns;
    uint16_t m_u16Port = 0;
    std::string m_sExtraConfig;
    uint32_t m_uSocketTimeoutMs = 0;
    std::string m_sActivityLog;
    std::string m_sFolderBeforeEnter;
    std::unique_ptr<common::CLimitSingleAppInstance> m_pLock;
};

} // namespace dovreltest
