// The installer's one dialog: it proposes a folder, and Install copies the client and the
// uninstaller there from the installer's own folder, registers the uninstaller with Windows
// and adds a Start-menu shortcut; Close then adds the desktop shortcut and starts the client
// when the user leaves those boxes checked.
//
// Everything the dialog touches outside itself (registry keys, the client's lock and window,
// shell folders, its own folder, the boxes it asks with) comes from its SSetupEnvironment.
// The dialog runs on one user-interface thread.
#pragma once

#include "Framework/Button.h"
#include "Framework/Dialog.h"
#include "Framework/Edit.h"
#include "Framework/Static.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupEnvironment.h"

#include <shlobj.h>

#include <string>

namespace Zarn {

class CInstallerDlg : public CDialog
{
public:
    explicit CInstallerDlg(const SSetupEnvironment& env = SSetupEnvironment(), CWnd* pParent = nullptr);
    ~CInstallerDlg() override;

    const std::string& GetInstallFolder() const { return m_sInstallFolder; }
    bool IsInstalled() const { return m_bInstalled; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnSysCommand(UINT nID, LPARAM lParam) override;
    void OnPaint() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    // Close, Escape and the close box all leave through OnClose.
    void OnCancel() override;
    void OnClose() override;

    void OnBrowse();
    void OnInstall();
    void OnCheckBoxClicked();

    void CreateInstallDir(const std::string& sFolder);
    void CopyInstallFile(const std::string& sOrigin, const std::string& sDestination);
    // False when the user chose to stop rather than install without the entry.
    bool WriteUninstallEntry();
    static void AppendProductFolder(std::string& sFolder);
    void CreateShortcut(const std::string& sName, const std::string& sTarget, bool bStartMenu);
    void DoInstall();
    bool CheckRegistryAccess();

private:
    CInstallerDlg(const CInstallerDlg&) = delete;
    CInstallerDlg& operator=(const CInstallerDlg&) = delete;

    bool AskRegistryQuestion();
    void ReadInstallFolder();
    void MakeCloseTheDefault();

    CButton m_BrowseButton;
    CButton m_CloseButton;
    CButton m_InstallButton;
    CButton m_DesktopCheckBox;
    CButton m_RunCheckBox;
    CEdit m_PathEdit;
    CStatic m_InfoText;
    HICON m_hIcon;
    HICON m_hSmallIcon;
    std::string m_sSystemDrive;
    std::string m_sInstallFolder;
    bool m_bInstalled;
    bool m_bSkipRegistry;
    SSetupEnvironment m_Env;
};

// The About box of the installer.
class CAboutDlg : public CDialog
{
public:
    CAboutDlg();
};

// The shell's folder chooser ("Choose a folder") rooted at the special folder nRootFolder
// (-1: the desktop); the chosen folder's item list, which the caller frees with CoTaskMemFree,
// or null when the user cancelled.
LPITEMIDLIST BrowseForFolder(HWND hOwner, int nRootFolder);

} // namespace Zarn
