/*
 * Drives an installation from the dialog's buttons. Install passes through OnInstall, which checks
 * registry access and a running client, and then DoInstall, which makes the folder, copies the
 * programs, writes the uninstall entry and adds the Start-menu shortcut. The steps share
 * m_sInstallFolder, read again from the edit box when Install is clicked, and report failure by
 * std::runtime_error, which the button handlers turn into message boxes. m_bInstalled is set only
 * after the last step, and OnClose relies on it to decide whether the two check boxes count.
 */
#include "MorvaneProto/Tools/Installer/Installer/InstallerDlg.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "Framework/DataExchange.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Tools/Installer/Installer/InstallerResource.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupProcesses.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupWindows.h"

#include <objbase.h>
#include <shlobj.h>

#include <stdexcept>
#include <vector>

namespace Zarn {

namespace {

const char* const cszRegistryQuestion = "Cannot create registry key.\n\nYou may not have Administrator priviledges.\n\n"
                                        "Do you want to proceed with the installation of Tavon?";

// Releases a COM interface when it goes.
template <class T> class CComRelease
{
public:
    CComRelease() : m_p(nullptr) {}
    ~CComRelease()
    {
        if (m_p)
            m_p->Release();
    }
    T* m_p;

private:
    CComRelease(const CComRelease&) = delete;
    CComRelease& operator=(const CComRelease&) = delete;
};

// Keeps COM initialised for a scope. CoInitialize also succeeds with S_FALSE when the thread
// already has COM, and that call must be balanced too, while a failed one must not be; hence the
// test of the stored result.
class CComInit
{
public:
    CComInit() : m_hr(::CoInitialize(nullptr)) {}
    ~CComInit()
    {
        if (SUCCEEDED(m_hr))
            ::CoUninitialize();
    }
    bool Succeeded() const { return SUCCEEDED(m_hr); }

private:
    CComInit(const CComInit&) = delete;
    CComInit& operator=(const CComInit&) = delete;
    HRESULT m_hr;
};

// Owns a registry key handle. Close sets the handle to null, so an explicit Close followed by the
// destructor closes it once.
class CRegKey
{
public:
    CRegKey() : m_hKey(nullptr) {}
    ~CRegKey() { Close(); }
    void Close()
    {
        if (m_hKey)
            ::RegCloseKey(m_hKey);
        m_hKey = nullptr;
    }
    HKEY m_hKey;

private:
    CRegKey(const CRegKey&) = delete;
    CRegKey& operator=(const CRegKey&) = delete;
};

} // namespace

CAboutDlg::CAboutDlg() : CDialog(IDD_INSTALLER_ABOUTBOX)
{
}

LPITEMIDLIST BrowseForFolder(HWND hOwner, int nRootFolder)
{
    // A negative nRootFolder, or a special folder the shell cannot locate, leaves pRoot null,
    // which the chooser takes as the desktop.
    LPITEMIDLIST pRoot = nullptr;
    if (nRootFolder >= 0 && FAILED(::SHGetSpecialFolderLocation(hOwner, nRootFolder, &pRoot)))
        pRoot = nullptr;
    char szDisplayName[MAX_PATH + 1] = "";
    BROWSEINFOA info = {};
    info.hwndOwner = hOwner;
    info.pidlRoot = pRoot;
    info.pszDisplayName = szDisplayName;
    info.lpszTitle = "Choose a folder";
    info.ulFlags = 0;
    LPITEMIDLIST pChosen = ::SHBrowseForFolderA(&info);
    // The root list belongs to this function and is freed only after the chooser has returned,
    // because info points to it until then.
    if (pRoot)
        ::CoTaskMemFree(pRoot);
    return pChosen;
}

// LoadIconA returns a shared icon that must not be destroyed, whereas LoadImageA without LR_SHARED
// creates one this object owns. That is why the destructor frees the small icon alone.
CInstallerDlg::CInstallerDlg(const SSetupEnvironment& env, CWnd* pParent)
    : CDialog(IDD_INSTALLER_DIALOG, pParent),
      m_hIcon(::LoadIconA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_SETUP))),
      m_hSmallIcon(static_cast<HICON>(::LoadImageA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_SETUP),
                                                   IMAGE_ICON, ::GetSystemMetrics(SM_CXSMICON),
                                                   ::GetSystemMetrics(SM_CYSMICON), 0))),
      m_bInstalled(false), m_bSkipRegistry(false), m_Env(env)
{
}

CInstallerDlg::~CInstallerDlg()
{
    if (m_hSmallIcon)
        ::DestroyIcon(m_hSmallIcon);
}

void CInstallerDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_INSTALLER_BROWSE, m_BrowseButton);
    DDX_Control(pDX, IDCANCEL, m_CloseButton);
    DDX_Control(pDX, IDOK, m_InstallButton);
    DDX_Control(pDX, IDC_INSTALLER_DESKTOP, m_DesktopCheckBox);
    DDX_Control(pDX, IDC_INSTALLER_RUN, m_RunCheckBox);
    DDX_Control(pDX, IDC_INSTALLER_PATH, m_PathEdit);
    DDX_Control(pDX, IDC_INSTALLER_INFO, m_InfoText);
}

BOOL CInstallerDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    HMENU hSystemMenu = ::GetSystemMenu(m_hWnd, FALSE);
    char szAbout[128] = "";
    ::LoadStringA(CWinApp::GetResourceInstance(), IDS_ABOUT_INSTALLER, szAbout, sizeof(szAbout));
    // Without a system menu or a caption the About entry is left out, and the dialog works on
    // without it.
    if (hSystemMenu && szAbout[0] != '\0')
    {
        ::AppendMenuA(hSystemMenu, MF_SEPARATOR, 0, nullptr);
        ::AppendMenuA(hSystemMenu, MF_STRING, IDM_INSTALLER_ABOUTBOX, szAbout);
    }

    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon ? m_hSmallIcon : m_hIcon));

    // The drive has to be found first, as it is an input to the Program Files lookup on the next
    // line.
    common::CStaticWin32Helper::GetSystemDrive(m_sSystemDrive);
    common::CStaticWin32Helper::GetDefaultProgramFilesPath(&m_sSystemDrive, m_sInstallFolder);
    AppendProductFolder(m_sInstallFolder);

    m_PathEdit.SetWindowText(m_sInstallFolder.c_str());
    m_InfoText.SetWindowText("Click Install to install Tavon.");
    SendMessage(DM_SETDEFID, IDOK);
    return TRUE;
}

void CInstallerDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    // Windows uses the low four bits of a system command internally, so they are masked off before
    // comparing: 0xF012 becomes 0xF010, for example. The About identifier must therefore have
    // those four bits clear.
    if ((nID & 0xFFF0) == IDM_INSTALLER_ABOUTBOX)
    {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    CDialog::OnSysCommand(nID, lParam);
}

void CInstallerDlg::OnPaint()
{
    if (!PaintIconIfMinimized(m_hWnd, m_hIcon))
        CDialog::OnPaint();
}

BOOL CInstallerDlg::OnCmdMsg(UINT nID, int nCode)
{
    if (nCode != BN_CLICKED)
        return CDialog::OnCmdMsg(nID, nCode);
    switch (nID)
    {
    case IDC_INSTALLER_BROWSE:
        OnBrowse();
        return TRUE;
    case IDOK:
        // Enter reaches here too, also once Install is disabled.
        if (m_InstallButton.IsWindowEnabled())
            OnInstall();
        // The click counts as handled even when Install is disabled, so it does not go on to the
        // base class.
        return TRUE;
    case IDC_INSTALLER_RUN:
    case IDC_INSTALLER_DESKTOP:
        OnCheckBoxClicked();
        return TRUE;
    default:
        return CDialog::OnCmdMsg(nID, nCode);
    }
}

void CInstallerDlg::OnCancel()
{
    OnClose();
}

void CInstallerDlg::OnBrowse()
{
    LPITEMIDLIST pChosen = BrowseForFolder(m_hWnd, -1);
    if (!pChosen)
        return;
    char szPath[MAX_PATH + 1] = "";
    const BOOL bPath = ::SHGetPathFromIDListA(pChosen, szPath);
    ::CoTaskMemFree(pChosen);
    // A choice that is no folder of the file system (a printer, the network) keeps the
    // folder shown.
    if (!bPath || szPath[0] == '\0')
        return;
    std::string sFolder = szPath;
    // A drive root comes back as "C:\"; dropping its backslash gives "C:", and AppendProductFolder
    // then adds exactly one separator.
    if (!sFolder.empty() && sFolder.back() == '\\')
        sFolder.pop_back();
    m_sInstallFolder = sFolder;
    AppendProductFolder(m_sInstallFolder);
    m_PathEdit.SetWindowText(m_sInstallFolder.c_str());
}

bool CInstallerDlg::AskRegistryQuestion()
{
    return m_Env.MessageBox(nullptr, cszRegistryQuestion, "Installer", MB_YESNO | MB_ICONEXCLAMATION) == IDYES;
}

// Probes the parent uninstall key with full access before anything is copied. If that fails, the
// user decides: No makes OnInstall end the dialog, Yes sets m_bSkipRegistry, so DoInstall leaves
// out WriteUninstallEntry and the question is not put twice in one installation.
bool CInstallerDlg::CheckRegistryAccess()
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExA(m_Env.hUninstallRoot, m_Env.sUninstallKey.c_str(), 0, KEY_ALL_ACCESS, &hKey) == ERROR_SUCCESS)
    {
        ::RegCloseKey(hKey);
        return true;
    }
    if (!AskRegistryQuestion())
        return false;
    m_bSkipRegistry = true;
    return true;
}

void CInstallerDlg::ReadInstallFolder()
{
    std::string sText = m_PathEdit.GetWindowText();
    // Leaves room for the terminating null in a MAX_PATH buffer: with MAX_PATH at 260, a text of
    // 300 characters is cut to 259.
    if (sText.size() > MAX_PATH - 1)
        sText.resize(MAX_PATH - 1);
    m_sInstallFolder = sText;
}

void CInstallerDlg::OnInstall()
{
    if (!CheckRegistryAccess())
    {
        EndDialog(IDCANCEL);
        return;
    }
    try
    {
        // The lock object lives to the end of the try block, so it spans DoInstall as well as the
        // check.
        common::CLimitSingleAppInstance lock(m_Env.sClientMutexName.c_str());
        if (lock.IsAnotherInstanceRunning())
        {
            // The folder must be read before the check, since the path handed to
            // ConfirmClientClosed is built from it.
            ReadInstallFolder();
            const SClientCloseTexts texts = {
                "Tavon is currently running.\nPlease exit Tavon and then click OK to proceed with installation",
                "Tavon needs to be shutdown to be upgraded or reinstalled.\nDo you want to close it now?"
            };
            const std::string sInstalledClient = m_sInstallFolder + "\\" + SetupConstants::cszClientExecutable;
            // A refusal leaves the dialog open and nothing copied, so the user can click Install
            // again.
            if (!ConfirmClientClosed(m_Env, m_hWnd, sInstalledClient, texts))
                return;
        }
        DoInstall();
    }
    catch (const std::runtime_error& e)
    {
        m_Env.MessageBox(m_hWnd, e.what(), "Error", MB_OK | MB_ICONEXCLAMATION);
    }
}

// Works in order of dependence: folder, files, registry entry, shortcut, and only then the
// finished state of the dialog. A runtime_error in any step skips the rest without undoing what is
// done; Install stays enabled for another try, which copies over the existing files.
void CInstallerDlg::DoInstall()
{
    ReadInstallFolder();
    try
    {
        // The programs travel beside the installer, wherever it was started from.
        const std::string sOwnFolder = m_Env.OwnFolder();
        const std::string sClient = m_sInstallFolder + "\\" + SetupConstants::cszClientExecutable;
        const std::string sUninstaller = m_sInstallFolder + "\\" + SetupConstants::cszUninstallerExecutable;

        CreateInstallDir(m_sInstallFolder);
        CopyInstallFile(sOwnFolder + "\\" + SetupConstants::cszClientExecutable, sClient);
        CopyInstallFile(sOwnFolder + "\\" + SetupConstants::cszUninstallerExecutable, sUninstaller);
        // False here means the user answered No once the files were already in place; they stay
        // there and the dialog ends.
        if (!m_bSkipRegistry && !WriteUninstallEntry())
        {
            EndDialog(IDCANCEL);
            return;
        }
        CreateShortcut(SetupConstants::cszProductName, sClient, true);

        m_InfoText.SetWindowText("Tavon was installed successfully.\nClick Close to exit setup.");
        m_DesktopCheckBox.ShowWindow(SW_SHOW);
        m_DesktopCheckBox.SetCheck(BST_CHECKED);
        m_RunCheckBox.ShowWindow(SW_SHOW);
        m_RunCheckBox.SetCheck(BST_CHECKED);
        m_InstallButton.SetButtonStyle(BS_PUSHBUTTON);
        m_InstallButton.EnableWindow(FALSE);
        m_BrowseButton.EnableWindow(FALSE);
        m_PathEdit.EnableWindow(FALSE);
        MakeCloseTheDefault();
        // Set last, so that a failure above leaves OnClose with neither a desktop shortcut to make
        // nor a client to start.
        m_bInstalled = true;
    }
    catch (const std::runtime_error& e)
    {
        m_InfoText.SetWindowText("Install complete with errors.");
        m_Env.MessageBox(m_hWnd, e.what(), "Installer Error", MB_OK | MB_ICONEXCLAMATION);
    }
}

void CInstallerDlg::MakeCloseTheDefault()
{
    SendMessage(DM_SETDEFID, IDCANCEL);
    m_CloseButton.SetButtonStyle(BS_DEFPUSHBUTTON);
    // With TRUE as the last argument, the first is a window handle to receive the focus. Install
    // may have held the focus and is now disabled, so without this the keyboard would have no
    // working target.
    SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(m_CloseButton.m_hWnd), TRUE);
}

// Creates each level from the top down, because CreateDirectoryA makes only the last folder of a
// path. For "C:\Games\Tavon" the backslash at index 2 follows the colon and is skipped, the one at
// index 8 yields "C:\Games", and the full path is added after the loop. Existing levels are passed
// over, so reinstalling into the same folder works.
void CInstallerDlg::CreateInstallDir(const std::string& sFolder)
{
    const char* const cszFailure = "Cannot Create Tavon Dir\n\nCheck if you have the right to access this folder\n"
                                   "or choose another folder.";
    std::vector<std::string> vecLevels;
    for (std::string::size_type u = 1; u < sFolder.size(); ++u)
    {
        // A drive ("C:") is no folder to create.
        if (sFolder[u] == '\\' && sFolder[u - 1] != ':')
            vecLevels.push_back(sFolder.substr(0, u));
    }
    vecLevels.push_back(sFolder);
    for (const std::string& sLevel : vecLevels)
    {
        if (common::CFileUtil::DirectoryExists(sLevel))
            continue;
        if (!::CreateDirectoryA(sLevel.c_str(), nullptr))
            throw std::runtime_error(cszFailure);
    }
}

void CInstallerDlg::CopyInstallFile(const std::string& sOrigin, const std::string& sDestination)
{
    // FALSE allows overwriting, which an upgrade or reinstallation needs.
    if (!::CopyFileA(sOrigin.c_str(), sDestination.c_str(), FALSE))
        throw std::runtime_error("Failed executing CopyFile");
}

bool CInstallerDlg::WriteUninstallEntry()
{
    const std::string sKey = m_Env.sUninstallKey + "\\" + SetupConstants::cszProductName;
    CRegKey key;
    DWORD dwDisposition = 0;
    if (::RegCreateKeyExA(m_Env.hUninstallRoot, sKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                          nullptr, &key.m_hKey, &dwDisposition) != ERROR_SUCCESS)
    {
        key.m_hKey = nullptr;
        // The answer becomes the result: Yes returns true, and the installation goes on without
        // the entry.
        return AskRegistryQuestion();
    }
    if (dwDisposition != REG_CREATED_NEW_KEY && dwDisposition != REG_OPENED_EXISTING_KEY)
        throw std::runtime_error("Unknown key state");

    const std::string sName = SetupConstants::cszProductName;
    // The size of a REG_SZ value includes its terminating null, hence the + 1: a name of 5
    // characters is stored as 6 bytes.
    if (::RegSetValueExA(key.m_hKey, "DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(sName.c_str()),
                         static_cast<DWORD>(sName.size() + 1)) != ERROR_SUCCESS)
    {
        key.Close();
        throw std::runtime_error("Cannot set -DisplayName- value in registry");
    }
    // Quoted: Windows runs the command line as it stands, and an unquoted path with a space
    // would start whatever program sits at the path's first word.
    const std::string sCommand =
        "\"" + m_sInstallFolder + "\\" + SetupConstants::cszUninstallerExecutable + "\"";
    if (::RegSetValueExA(key.m_hKey, "UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(sCommand.c_str()),
                         static_cast<DWORD>(sCommand.size() + 1)) != ERROR_SUCCESS)
    {
        key.Close();
        throw std::runtime_error("Cannot set -UninstallString- value in registry");
    }
    return true;
}

void CInstallerDlg::AppendProductFolder(std::string& sFolder)
{
    sFolder += "\\";
    sFolder += SetupConstants::cszProductName;
}

// Writes a .lnk file through the shell's link object: IShellLinkA takes the description and
// target, and IPersistFile of the same object saves it. The Start-menu link gets a folder of its
// own named sName, created when needed; the desktop link lies directly on the desktop. Any failed
// COM step throws with the link's path in the message.
void CInstallerDlg::CreateShortcut(const std::string& sName, const std::string& sTarget, bool bStartMenu)
{
    ASSERT_PRE_CONDITION("NonEmptyName", !sName.empty());
    ASSERT_PRE_CONDITION("NonEmptyTarget", !sTarget.empty());
    std::string sLinkPath;
    if (bStartMenu)
    {
        const std::string sFolder =
            m_Env.ShellFolder(true, "Failed to get Start Menu folder path") + "\\" + sName;
        common::CFileUtil::CreateDirectoryPath(sFolder);
        sLinkPath = sFolder + "\\" + sName + ".lnk";
    }
    else
    {
        sLinkPath = m_Env.ShellFolder(false, "Failed to get desktop folder path") + "\\" +
                    SetupConstants::cszProductName + ".lnk";
    }

    const std::string sFailure = "Failed to create the shortcut " + sLinkPath;
    // Declared before the two interface holders so that it is destroyed after them: both
    // interfaces must be released before CoUninitialize runs.
    CComInit com;
    if (!com.Succeeded())
        throw std::runtime_error(sFailure);
    CComRelease<IShellLinkA> link;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  reinterpret_cast<void**>(&link.m_p))))
        throw std::runtime_error(sFailure);
    if (FAILED(link.m_p->SetDescription(sName.c_str())) || FAILED(link.m_p->SetPath(sTarget.c_str())))
        throw std::runtime_error(sFailure);
    CComRelease<IPersistFile> file;
    if (FAILED(link.m_p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.m_p))))
        throw std::runtime_error(sFailure);
    wchar_t wszLinkPath[MAX_PATH + 1] = L"";
    // IPersistFile takes wide characters only. The length -1 converts the terminating null too,
    // and a result of 0 means failure, such as a path too long for the buffer.
    if (::MultiByteToWideChar(CP_ACP, 0, sLinkPath.c_str(), -1, wszLinkPath, MAX_PATH) == 0 ||
        FAILED(file.m_p->Save(wszLinkPath, TRUE)))
        throw std::runtime_error(sFailure);
}

// The two boxes are acted on only after a completed installation. A shortcut that fails is
// reported but prevents neither the start of the client nor the closing. The dialog's result is
// IDCANCEL even after success, so callers must ask IsInstalled instead.
void CInstallerDlg::OnClose()
{
    if (m_bInstalled)
    {
        const std::string sClient = m_sInstallFolder + "\\" + SetupConstants::cszProductName + ".exe";
        if (m_DesktopCheckBox.GetCheck() == BST_CHECKED)
        {
            try
            {
                CreateShortcut(SetupConstants::cszProductName, sClient, false);
            }
            catch (const std::runtime_error& e)
            {
                m_Env.MessageBox(m_hWnd, e.what(), "Installer Error", MB_OK | MB_ICONEXCLAMATION);
            }
        }
        if (m_RunCheckBox.GetCheck() == BST_CHECKED &&
            !StartProgram(sClient, "", "\\", NORMAL_PRIORITY_CLASS, SW_SHOWNORMAL, nullptr))
            m_Env.MessageBox(m_hWnd, "Fail to spawn Tavon", "Installer", MB_OK | MB_ICONEXCLAMATION);
    }
    EndDialog(IDCANCEL);
}

// Clicking a check box moves the focus to it, so once installed the focus and the default go back
// to Close, and Enter ends the program. Before that, Install remains the default.
void CInstallerDlg::OnCheckBoxClicked()
{
    if (m_bInstalled)
        MakeCloseTheDefault();
}

} // namespace Zarn
