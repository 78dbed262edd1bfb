// The uninstaller's one dialog: Uninstall removes the installation the uninstaller belongs
// to, the one in its own folder, and nothing of another: it has that folder's client remove
// its caches and shortcuts (the client started with "/uninstall"), deletes the client's files
// and what updates left or added there, and removes the uninstall entry and the client's
// run-at-log-on value when they name that folder; Finish then starts a batch file that
// deletes the uninstaller and its folder once the uninstaller has ended.
//
// Nothing goes before what it depends on: the client's report of its own part (the client's
// Uninstall.h) is waited for before anything is deleted; the programs go before the client's
// settings, its icons and the links into its folder, which stay, with the entries, while a
// program does, so that a second attempt can run the client's part again; a link goes once
// what it led to has gone, the batch taking those whose target is still there when the
// uninstaller ends (the folder itself, the uninstaller), and deleting each only if its target
// has gone by then. What stays is named to the user.
//
// While the client's part runs the dialog keeps answering and painting, but takes no second
// Uninstall and no leaving: the client's part either ends, or is stopped once its time is up,
// before the user is told anything, so nothing of it runs on unbeknown after a message that
// says nothing else was removed. Once its time is up it is asked to stop first (through an
// event it inherits, UninstallStopRequest.h): it stops between its steps and reports what it did
// not reach, and is ended by force only when it has not ended within its bound; ended by force
// in the midst of a step, it could leave what it held taken. It runs in a job of the uninstaller's that ends it
// when the uninstaller ends, however the uninstaller ends.
//
// Everything the dialog touches outside itself comes from its SSetupEnvironment. The dialog
// runs on one user-interface thread.
#pragma once

#include "Framework/Button.h"
#include "Framework/Dialog.h"
#include "Framework/Static.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupEnvironment.h"

#include <string>
#include <utility>
#include <vector>

namespace Zarn {

// What the client started with "/uninstall" reports of its part (its Uninstall.h names the
// lines): the links into its folder with their targets, its Start-menu folders not yet empty,
// what it could not remove, the cache folders that went, those it left whole with why, and
// the steps that failed.
struct SClientUninstallReport
{
    std::vector<std::pair<std::string, std::string>> vecLinks;
    std::vector<std::string> vecFolders;
    std::vector<std::string> vecRemains;
    std::vector<std::string> vecRemoved;
    // The cache folders that stay since something is left in them, with what, in words.
    std::vector<std::pair<std::string, std::string>> vecLeft;
    std::vector<std::pair<std::string, std::string>> vecKept;
    std::vector<std::string> vecFailed;
};

// What the user is told of the client's part beyond what remains: the cache folders that stay
// with what is left in them, those left whole and why, and the steps that failed; empty when
// there is none of these.
std::string DescribeClientUninstallReport(const SClientUninstallReport& report);

// Reads the report's bytes; throws std::runtime_error saying which line is wrong.
SClientUninstallReport ParseClientUninstallReport(const std::string& sBytes);

class CUninstallDlg : public CDialog
{
public:
    explicit CUninstallDlg(const SSetupEnvironment& env = SSetupEnvironment(), CWnd* pParent = nullptr);
    ~CUninstallDlg() override;

    bool IsUninstalled() const { return m_bUninstalled; }
    // The clean-up batch file started by Finish; empty before.
    const std::string& GetCleanupBatchPath() const { return m_sBatchPath; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnPaint() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    // Exit (Finish), Escape and the close box all leave through OnExit.
    void OnCancel() override;
    void OnClose() override;

    void OnUninstall();
    void OnExit();

    bool CheckRegistryAccess();
    // Runs the client's part and reads its report. False when the program is being ended
    // (WM_QUIT came meanwhile): the client's part has been stopped, and nothing more is done.
    bool StartClientUninstall();
    void DoUninstall();
    std::string GetOwnFolder();
    // The client's programs in its folder, by name, and the copies an update leaves of them.
    void AddProgramPatterns(std::vector<std::string>& vecPatterns);
    // The client's files in its folder, by name: the programs, its configuration and log,
    // its record files, what an update leaves, the client's report; and its "icons" folder.
    void AddDeletePatterns(std::vector<std::string>& vecPatterns);
    // The programs that updates placed in the folder (path ending with a backslash), as its
    // list "TavonUpdate.lst" names them, with their ".new" and ".old". False, with the reason
    // in sError, when the list is there but cannot be read; then it adds nothing.
    bool AddUpdatedPrograms(const std::string& sFolder, std::vector<std::string>& vecPatterns, std::string& sError);
    // Deletes the client's files that match the patterns in the folder (path ending with a
    // backslash), all but the update list, which goes last.
    void DeleteMatchingFiles(const std::string& sFolder, const std::vector<std::string>& vecPatterns);
    // The paths of the client's files that match the patterns and are still in the folder.
    std::vector<std::string> RemainingClientFiles(const std::string& sFolder, const std::vector<std::string>& vecPatterns);
    // Removes the links the client's report names whose targets have gone, and its Start-menu
    // folders left empty; those whose targets stay are left to the batch. A link that cannot
    // be deleted is added to vecRemains.
    void RemoveClientLinks(std::vector<std::string>& vecRemains);
    bool DeleteUninstallKey();
    bool DeleteRunValue();
    void WriteAndRunCleanupBatch();

private:
    CUninstallDlg(const CUninstallDlg&) = delete;
    CUninstallDlg& operator=(const CUninstallDlg&) = delete;

    // Whether a value of the registry names a program in the uninstaller's folder. A value
    // that is missing names none; sNamed receives what a present value names (its folder, or
    // the command as it stands when it names no program).
    enum ENamedFolder
    {
        eNoValue,
        eThisFolder,
        eOtherFolder
    };
    ENamedFolder FolderNamedBy(HKEY hRoot, const std::string& sKey, const char* szValue, std::string& sNamed);

    // How the client's process came to its end.
    enum EClientEnd
    {
        eClientEndedItself,
        eClientStopped,     // its time was up, or the program is being ended: asked to stop, or
                            // ended by force
        eClientStillRunning // it could not be ended
    };
    // Waits for the client's process at most its time while the dialog answers; what is left
    // of it then is ended. bQuit: a WM_QUIT came meanwhile (it is not posted again here).
    EClientEnd WaitForClientPart(HANDLE hProcess, HANDLE hStop, bool& bQuit, int& nQuitCode);
    // Puts the suspended client's process into the uninstaller's job; false, with why in sWhy,
    // when that cannot be done.
    bool BindClientPart(const PROCESS_INFORMATION& pi, std::string& sWhy);
    // During the wait neither Uninstall nor leaving is taken, and the controls show it.
    void SetWaitingForClient(bool bWaiting);

    // What came of the client's part.
    enum EClientPart
    {
        eClientNotStarted, // no client to start: nothing of its own to remove
        eClientReported,
        eClientNotReported // it did not end in time, or ended without its report
    };

    CButton m_UninstallButton;
    CButton m_ExitButton;
    CStatic m_InfoText;
    std::string m_sOwnFolder;
    std::vector<std::string> m_vecProgramPatterns;
    std::vector<std::string> m_vecDeletePatterns;
    EClientPart m_eClientPart;
    // Why the client's part did not report, and what the user can do, for the user.
    std::string m_sClientPartFailure;
    std::string m_sClientPartAdvice;
    bool m_bWaitingForClient;
    // Every client's part started runs in it, and ends when it is closed (at the latest when the
    // uninstaller ends); null until the first is started.
    HANDLE m_hClientJob;
    SClientUninstallReport m_ClientReport;
    // What the batch removes once the uninstaller and its folder have gone.
    std::vector<std::pair<std::string, std::string>> m_vecBatchLinks;
    std::vector<std::string> m_vecBatchFolders;
    bool m_bUninstalled;
    bool m_bSkipRegistry;
    HICON m_hIcon;
    HICON m_hSmallIcon;
    std::string m_sBatchPath;
    SSetupEnvironment m_Env;
};

// How many times the clean-up batch tries to delete the uninstaller, a second apart, before it
// leaves the file where it is.
const unsigned cuCleanupDeleteTries = 60;

// The clean-up batch: it deletes the uninstaller until it is gone (the uninstaller may still
// be ending), at most uDeleteTries times (at least once) with a second's wait between tries,
// in which it uses no processor (a file that will not go, read-only or held by a program,
// stays then); removes the uninstaller's folder when it is empty, then each link (first) whose
// target (second) has gone by then and the folders given when they are empty, then deletes
// itself. It prints nothing. Every "%" of a path is written "%%", so that the command
// interpreter takes it as it stands.
std::string FormatCleanupBatch(const std::string& sUninstallerPath, const std::string& sUninstallerFolder,
                               const std::string& sBatchPath,
                               const std::vector<std::pair<std::string, std::string>>& vecLinks = {},
                               const std::vector<std::string>& vecFolders = {},
                               unsigned uDeleteTries = cuCleanupDeleteTries);

// Writes the clean-up batch for the uninstaller at sUninstallerPath into a new file of its own,
// "TavonClean.<process>.<tick>.<n>.bat", right in the folder sTempFolder (no folder of its own,
// which would be left behind); its path, or empty when none can be made.
std::string WriteCleanupBatch(const std::string& sTempFolder, const std::string& sUninstallerPath,
                              const std::vector<std::pair<std::string, std::string>>& vecLinks = {},
                              const std::vector<std::string>& vecFolders = {});

// The folder of the program that a command names ("\"C:\x\Uninstall.exe\" /x" or unquoted,
// as the uninstall entry and the run-at-log-on value hold it); empty when it names none.
std::string ProgramFolderOfCommand(const std::string& sCommand);

// Whether a name in the installation folder names one of the client's files: a pattern
// matches the name without regard to case, "*" standing for a non-empty run of any
// characters and "?" for one hexadecimal digit (neither is allowed in a file name, so every
// other pattern is a name as it stands).
bool IsClientFileName(const std::string& sName, const std::vector<std::string>& vecPatterns);

// The names in the update list "TavonUpdate.lst": one plain file name a line, every line
// ended by CR LF. Throws std::runtime_error saying which line is wrong.
std::vector<std::string> ParseUpdateList(const std::string& sBytes);

// A plain file name: no path, no stream, no device, nothing Windows would change or refuse.
bool IsPlainFileName(const std::string& sName);

} // namespace Zarn
