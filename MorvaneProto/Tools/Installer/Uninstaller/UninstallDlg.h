// The uninstaller's one dialog: Uninstall has the client remove its caches and shortcuts
// (the client started with "/uninstall"), deletes the client's files from the folder the
// uninstall entry names, and removes the uninstall entry and the client's run-at-log-on
// value; Finish then starts a batch file that deletes the uninstaller and its folder once
// the uninstaller has ended.
//
// Everything the dialog touches outside itself comes from its SSetupEnvironment. The dialog
// runs on one user-interface thread.
#pragma once

#include "Framework/Button.h"
#include "Framework/Dialog.h"
#include "Framework/Static.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupEnvironment.h"

#include <string>
#include <vector>

namespace Zarn {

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
    void StartClientUninstall();
    void DoUninstall();
    std::string GetOwnFolder();
    // The client's files in its folder, by name: the programs, its configuration and log,
    // its record files; and its "icons" folder.
    void AddDeletePatterns(std::vector<std::string>& vecPatterns);
    // Deletes the client's files in the folder (path ending with a backslash); the paths
    // that could not be deleted are added to vecFailures.
    void DeleteMatchingFiles(const std::string& sFolder, std::vector<std::string>& vecFailures);
    bool DeleteUninstallKey();
    bool DeleteRunValue();
    void WriteAndRunCleanupBatch();

private:
    CUninstallDlg(const CUninstallDlg&) = delete;
    CUninstallDlg& operator=(const CUninstallDlg&) = delete;

    // The folder the uninstall entry names, else the uninstaller's own.
    std::string InstalledFolder();

    CButton m_UninstallButton;
    CButton m_ExitButton;
    CStatic m_InfoText;
    std::string m_sOwnFolder;
    std::vector<std::string> m_vecDeletePatterns;
    bool m_bUninstalled;
    bool m_bSkipRegistry;
    HICON m_hIcon;
    HICON m_hSmallIcon;
    std::string m_sBatchPath;
    SSetupEnvironment m_Env;
};

// The clean-up batch: it deletes the uninstaller until it is gone (the uninstaller may still
// be ending), removes the uninstaller's folder when it is empty, then deletes itself and the
// private folder it lies in. Every "%" of a path is written "%%", so that the command
// interpreter takes it as it stands.
std::string FormatCleanupBatch(const std::string& sUninstallerPath, const std::string& sUninstallerFolder,
                               const std::string& sBatchPath, const std::string& sBatchFolder);

// The folder of the program that an uninstall command names ("\"C:\x\Uninstall.exe\"" or
// unquoted); empty when the command names none.
std::string FolderOfUninstallCommand(const std::string& sCommand);

// Whether a name in the installation folder names one of the client's files: the exact
// names, and the account record files "Account_" + 32 hexadecimal digits + ".blob".
bool IsClientFileName(const std::string& sName, const std::vector<std::string>& vecPatterns);

} // namespace Zarn
