/*
 * Turns the system's file-open dialog into a folder picker. OnInitDone rearranges the dialog's
 * controls, adds an edit box for the folder and replaces the window's procedure; OnFolderChange
 * then copies each folder browsed to into that box. A press of OK goes to AcceptChosenFolder,
 * which runs the checks, creates a missing folder on request, stores the choice and closes the
 * dialog. The window procedure finds its picker through file-level pointers, set in OnInitDone and
 * cleared when the window is destroyed.
 */
#include "Common/MFC/SelectFolderDialog.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"

#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace common {

namespace {

// Controls of the system's file dialog template.
const int cFileNameEdit = 1152;
// Newer dialog templates have a combo box in place of the file-name edit.
const int cFileNameCombo = 1148;
const int cFileList = 1120;
const int cFileNameLabel = 1090;
const int cFileTypeLabel = 1089;
const int cFileTypeList = 1136;
// Not a template control: this is the ID given to the edit box that OnInitDone creates.
const int cFolderEdit = 102;

// The picker open now and the dialog window's own procedure.
WNDPROC s_pfnPreviousWindowProc = nullptr;
// There is one pair of these for the whole process, so the code relies on a single picker being
// open at a time.
CSelectFolderDialog* s_pOpenPicker = nullptr;

int FileNameControl(HWND hDialog)
{
    return ::GetDlgItem(hDialog, cFileNameEdit) ? cFileNameEdit : cFileNameCombo;
}

// Gives a control's rectangle in the dialog's client coordinates, which SetWindowPos expects for a
// child window; GetWindowRect alone gives screen coordinates.
RECT ControlRect(HWND hDialog, int nID)
{
    RECT rc = {};
    ::GetWindowRect(::GetDlgItem(hDialog, nID), &rc);
    ::MapWindowPoints(nullptr, hDialog, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

std::string FullPathLower(const std::string& sPath)
{
    char szFull[MAX_PATH * 2] = {};
    // On a short buffer the call returns the size it needs, so a length outside the buffer means
    // failure just as 0 does; the path is then used as given.
    const DWORD dwLength = ::GetFullPathNameA(sPath.c_str(), sizeof szFull, szFull, nullptr);
    std::string sFull = (dwLength > 0 && dwLength < sizeof szFull) ? std::string(szFull, dwLength) : sPath;
    // Stops at three characters so that "c:\" keeps its backslash.
    while (sFull.size() > 3 && sFull.back() == '\\')
        sFull.pop_back();
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can give for accented letters.
    std::transform(sFull.begin(), sFull.end(), sFull.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return sFull;
}

} // namespace

CSelectFolderDialog::CSelectFolderDialog(bool bShowFiles, const char* szInitialFolder, uint32_t u32Flags,
                                         const char* szFilter, CWnd* pParentWnd)
    : CFileDialog(TRUE, nullptr, bShowFiles ? (szFilter ? nullptr : "*.*") : "*..*", u32Flags, szFilter, pParentWnd),
      m_bShowFiles(bShowFiles), m_sSelectedFolder("Select folder"), m_pEdit(nullptr),
      m_sInitialFolder(szInitialFolder ? szInitialFolder : "")
{
    // The dialog structure keeps a bare pointer into m_sInitialFolder, so that string must not
    // change while the dialog is using it.
    if (szInitialFolder)
        m_ofn.lpstrInitialDir = m_sInitialFolder.c_str();
}

CSelectFolderDialog::~CSelectFolderDialog()
{
    delete m_pEdit;
}

void CSelectFolderDialog::OnInitDone()
{
    // The template's controls belong to the parent window, not to this object's own, so every
    // lookup below goes through hDialog.
    HWND hDialog = GetParent();
    HWND hOk = ::GetDlgItem(hDialog, IDOK);
    HWND hCancel = ::GetDlgItem(hDialog, IDCANCEL);
    HWND hList = ::GetDlgItem(hDialog, cFileList);
    HWND hLabel = ::GetDlgItem(hDialog, cFileNameLabel);

    const int nFileName = FileNameControl(hDialog);
    ::ShowWindow(::GetDlgItem(hDialog, nFileName), SW_HIDE);

    // Measured before anything moves; the filter branch further down reuses these values. With
    // Cancel at left 400 and an OK width of 75, OK goes to 400 - 75 - 4 = 321.
    RECT rcCancel = ControlRect(hDialog, IDCANCEL);
    RECT rcOk = ControlRect(hDialog, IDOK);
    const int nOkWidth = rcOk.right - rcOk.left;
    const int nOkHeight = rcOk.bottom - rcOk.top;
    ::SetWindowPos(hOk, nullptr, rcCancel.left - nOkWidth - 4, rcCancel.top, nOkWidth, nOkHeight,
                   SWP_NOZORDER | SWP_NOACTIVATE);

    // The list is stretched to end 20 pixels above Cancel. With the list's top at 40 and Cancel's
    // at 300, the height is |40 - 255| + 25 = 240, so it ends at 280.
    const RECT rcList = ControlRect(hDialog, cFileList);
    ::SetWindowPos(hList, nullptr, rcList.left, rcList.top, rcList.right - rcList.left,
                   std::abs(rcList.top - (rcCancel.top - 45)) + 25, SWP_NOZORDER | SWP_NOACTIVATE);

    ::SetWindowTextA(hOk, "Select");
    ::SetWindowTextA(hDialog, m_sTitle.c_str());

    // Set before the procedure is replaced, so that DialogWindowProc finds the picker from its
    // first message on.
    s_pOpenPicker = this;
    s_pfnPreviousWindowProc = reinterpret_cast<WNDPROC>(::SetWindowLongPtrA(
        hDialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CSelectFolderDialog::DialogWindowProc)));

    // Templates differ in how tall the label is and how far the file name reaches: the label
    // stops where the folder box starts, and the box stops short of "Select".
    const RECT rcLabel = ControlRect(hDialog, cFileNameLabel);
    // The file-name control is hidden but still there, and it supplies the position and the font
    // for the folder box.
    const RECT rcFileName = ControlRect(hDialog, nFileName);
    // Read again because OK has moved since rcOk was taken.
    const RECT rcSelect = ControlRect(hDialog, IDOK);
    const RECT rcEdit = { rcLabel.left, rcFileName.top + 30, std::min<LONG>(rcFileName.right - 70, rcSelect.left - 4),
                          rcFileName.bottom + 30 };
    ::SetWindowTextA(hLabel, "Chosen Cache directory is:");
    ::SetWindowPos(hLabel, nullptr, rcLabel.left, rcLabel.top + 14, rcLabel.right - rcLabel.left + 60,
                   std::min<LONG>(rcLabel.bottom - rcLabel.top, rcEdit.top - (rcLabel.top + 14)),
                   SWP_NOZORDER | SWP_NOACTIVATE);
    // Drops the box of an earlier showing, if there was one.
    delete m_pEdit;
    m_pEdit = new CEdit;
    m_pEdit->CreateEx(WS_EX_CLIENTEDGE, "EDIT", m_sInitialFolder.c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL,
                      rcEdit.left, rcEdit.top, rcEdit.right - rcEdit.left, rcEdit.bottom - rcEdit.top, hDialog, cFolderEdit);
    m_pEdit->SetFont(reinterpret_cast<HFONT>(::SendMessageA(::GetDlgItem(hDialog, nFileName), WM_GETFONT, 0, 0)));
    // Placing the box right behind the file list in the window order also makes it follow the list
    // in the tab order.
    m_pEdit->SetWindowPos(hList, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);

    const bool bFilter = m_ofn.lpstrFilter && *m_ofn.lpstrFilter;
    // The file-type controls are kept only when files are shown and there is a filter to choose
    // from.
    if (!m_bShowFiles || !bFilter)
    {
        ::ShowWindow(::GetDlgItem(hDialog, cFileTypeLabel), SW_HIDE);
        ::ShowWindow(::GetDlgItem(hDialog, cFileTypeList), SW_HIDE);
    }
    else
    {
        // The dialog grows by 35 pixels to make room for the type label, which moves down by 25,
        // and the type list, which goes directly beneath it.
        RECT rcDialog;
        ::GetWindowRect(hDialog, &rcDialog);
        ::SetWindowPos(hDialog, nullptr, 0, 0, rcDialog.right - rcDialog.left, rcDialog.bottom - rcDialog.top + 35,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT rcTypeLabel = ControlRect(hDialog, cFileTypeLabel);
        ::OffsetRect(&rcTypeLabel, 0, 25);
        ::SetWindowPos(::GetDlgItem(hDialog, cFileTypeLabel), nullptr, rcTypeLabel.left, rcTypeLabel.top, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::SetWindowPos(::GetDlgItem(hDialog, cFileTypeList), nullptr, rcTypeLabel.left, rcTypeLabel.bottom, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The buttons end 2 pixels above the label's bottom: with that bottom at 340 and a button
        // height of 23, their top is 315.
        const int nButtonTop = rcTypeLabel.bottom - 2 - (rcCancel.bottom - rcCancel.top);
        ::SetWindowPos(hCancel, nullptr, rcCancel.left, nButtonTop, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::SetWindowPos(hOk, nullptr, rcCancel.left - nOkWidth - 4, nButtonTop, 0, 0,
                       SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        // The buttons have left this row, so the box may now reach to Cancel's right edge.
        m_pEdit->SetWindowPos(nullptr, 0, 0, rcCancel.right - rcEdit.left, rcEdit.bottom - rcEdit.top,
                              SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // The system's dialog window has no object of its own; one is lent for the centring.
    CWnd dialog;
    dialog.m_hWnd = hDialog;
    dialog.CenterWindow();
    // The handle is taken back so that the temporary object no longer refers to the dialog when it
    // is destroyed.
    dialog.m_hWnd = nullptr;
}

// Also called by AcceptChosenFolder, to put the browsed folder back after a bare drive was
// refused.
void CSelectFolderDialog::OnFolderChange()
{
    if (!GetParent())
        return;
    DEBUG_ASSERT(m_pEdit);
    if (!m_pEdit)
        return;
    std::string sFolder = GetFolderPath();
    // With no path to show, the box keeps its text.
    if (sFolder.empty())
        return;
    // Removed so that joining does not double it: "C:\" with the subfolder "Tavon" gives
    // "C:\Tavon". Without a subfolder a drive root shows as "C:", which AcceptChosenFolder
    // refuses.
    if (sFolder.back() == '\\')
        sFolder.pop_back();
    if (!m_sDefaultSubfolder.empty())
        sFolder += "\\" + m_sDefaultSubfolder;
    m_pEdit->SetWindowText(sFolder.c_str());
}

LRESULT CALLBACK CSelectFolderDialog::DialogWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_COMMAND && LOWORD(wParam) == IDOK && s_pOpenPicker)
    {
        // No exception may leave a window procedure, since its caller is the system; hence the
        // catch-all below as well.
        try
        {
            s_pOpenPicker->AcceptChosenFolder(hWnd);
        }
        catch (const std::exception& e)
        {
            // Creating the folder failed: say why and let the user choose again.
            CErrorDlg dlgError;
            dlgError.DoModal(e.what(), MB_OK | MB_ICONERROR);
        }
        catch (...)
        {
            CErrorDlg dlgError;
            dlgError.DoModal("The folder could not be used.", MB_OK | MB_ICONERROR);
        }
        // OK is not passed on to the system's own handling, which would look for a file name.
        // AcceptChosenFolder's result is not needed: on success it has already ended the dialog,
        // otherwise the dialog stays open.
        return 0;
    }
    // The last message a window receives, so this is where the original procedure goes back and
    // the pointers are cleared. The local copy is needed because the static is null by the time of
    // the call.
    if (uMsg == WM_NCDESTROY)
    {
        WNDPROC pfnPrevious = s_pfnPreviousWindowProc;
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(pfnPrevious));
        s_pfnPreviousWindowProc = nullptr;
        s_pOpenPicker = nullptr;
        return ::CallWindowProcA(pfnPrevious, hWnd, uMsg, wParam, lParam);
    }
    return ::CallWindowProcA(s_pfnPreviousWindowProc, hWnd, uMsg, wParam, lParam);
}

// Returns true once the folder is stored and the dialog is ending. The steps depend on their
// order: the later ones count on text that is not empty, has no trailing backslash and is longer
// than a bare drive.
bool CSelectFolderDialog::AcceptChosenFolder(HWND hDialog)
{
    // The text in the box comes first; the browsed folder is a fallback for an empty box.
    std::string sText = m_pEdit ? m_pEdit->GetWindowText() : std::string();
    if (sText.empty())
        sText = GetFolderPath();
    if (sText.empty())
    {
        AppMessageBox("No folder was selected.\nPlease select a folder.", MB_OK | MB_ICONERROR);
        return false;
    }
    // The search starts at the third character, so the leading pair of a network path gets past
    // it, while "C:\a\\b" is refused.
    if (sText.size() > 2 && sText.find("\\\\", 2) != std::string::npos)
    {
        AppMessageBox("Invalid Folder", MB_OK | MB_ICONERROR);
        return false;
    }
    // Taking off one is enough, as doubled backslashes were refused above. "C:\" becomes "C:"
    // here.
    if (sText.size() >= 3 && sText.back() == '\\')
        sText.pop_back();

    // Runs before the bare-drive test, so "C:" has to pass it on a fixed drive to reach the more
    // exact message below.
    if (!IsValidFolder(sText))
    {
        AppMessageBox("Invalid folder selected, the problem can be one of the following:\n"
                      "\tThis drive is not local or fixed\n\tThe folder has a restricted access\n\n\n"
                      "Please select another folder\n(e.g: c:\\Tavon)",
                      MB_OK);
        return false;
    }
    if (IsDriveLetterOnly(sText))
    {
        AppMessageBox("A drive letter alone is not a valid folder.\nPlease select a valid folder.\n\n(e.g: C:\\Tavon)",
                      MB_OK | MB_ICONERROR);
        OnFolderChange();
        return false;
    }
    // The text has at least four characters by now, so "C:\Games" gives "C:\", the root form that
    // the volume query needs.
    const std::string sDrive = sText.substr(0, 3);
    if (IsFatOnWindows2000(sDrive.c_str()))
    {
        char szQuestion[300];
        std::snprintf(szQuestion, sizeof szQuestion,
                      "Tavon has detected a FAT16 or FAT32 file system format on %s.\nThis is not an optimum "
                      "configuration for running Tavon.  Please refer to release notes for more information.\n\n"
                      "Proceed with installation?",
                      sDrive.c_str());
        if (::MessageBoxA(nullptr, szQuestion, "Tavon Warning", MB_YESNO | MB_ICONWARNING) == IDNO)
            return false;
    }
    // IsExistingFile has already told the user, so nothing more is shown here.
    if (IsExistingFile(sText.c_str()))
        return false;
    if (!CFileUtil::DirectoryExists(sText))
    {
        const std::string sQuestion = sText + "\n\nThis path does not exist. Do you want to create it?";
        if (AppMessageBox(sQuestion.c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES)
            return false;
        CFileUtil::CreateDirectoryPath(sText);
        // Success is judged by looking for the folder again. An exception from the creation ends
        // up in DialogWindowProc, which shows its text.
        if (!CFileUtil::DirectoryExists(sText))
        {
            AppMessageBox(("Could not create folder:\n" + sText).c_str(), MB_OK);
            return false;
        }
    }
    SetSelectedFolder(sText);
    ::EndDialog(hDialog, IDOK);
    return true;
}

// Derives the folder that holds the user profiles by cutting the desktop path until one backslash
// is left: "C:\Users\Ann\Desktop" becomes "C:\Users\Ann", then "C:\Users". Fails when the desktop
// path cannot be had or holds no backslash.
bool CSelectFolderDialog::GetProfilesRoot(std::string& sRoot)
{
    char szDesktop[MAX_PATH] = {};
    if (CStaticWin32Helper::GetFolderPath(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, szDesktop) != 0)
        return false;
    sRoot = szDesktop;
    if (std::count(sRoot.begin(), sRoot.end(), '\\') < 1)
        return false;
    while (std::count(sRoot.begin(), sRoot.end(), '\\') > 1)
        sRoot.erase(sRoot.rfind('\\'));
    return true;
}

bool CSelectFolderDialog::IsUnderProfilesRoot(const std::string& sFolder, const std::string& sRoot)
{
    const std::string sFullFolder = FullPathLower(sFolder);
    const std::string sFullRoot = FullPathLower(sRoot);
    if (sFullFolder.compare(0, sFullRoot.size(), sFullRoot) != 0)
        return false;
    return sFullFolder.size() == sFullRoot.size() || sFullFolder[sFullRoot.size()] == '\\' || sFullRoot.back() == '\\';
}

// Accepts a folder on a fixed drive outside the profiles root. When that root cannot be found, the
// folder is refused.
bool CSelectFolderDialog::IsValidFolder(const std::string& sFolder)
{
    // "C:" names the drive as well as "C:\" does.
    std::string sDrive = sFolder.substr(0, 3);
    if (sDrive.size() == 2 && sDrive[1] == ':')
        sDrive += '\\';
    if (::GetDriveTypeA(sDrive.c_str()) != DRIVE_FIXED)
        return false;
    std::string sRoot;
    if (!GetProfilesRoot(sRoot))
        return false;
    return !IsUnderProfilesRoot(sFolder, sRoot);
}

// Goes by length alone: "C:" and "C:\" count as bare drives, while "C:\a" with four characters
// does not.
bool CSelectFolderDialog::IsDriveLetterOnly(const std::string& sFolder)
{
    return sFolder.size() < 4;
}

// Expects a root with its backslash, such as "C:\". True needs both a file system name containing
// "FAT" and a version text containing "Windows 2000".
bool CSelectFolderDialog::IsFatOnWindows2000(const char* pDriveLetter)
{
    DEBUG_ASSERT(pDriveLetter != 0);
    if (!pDriveLetter)
        return false;
    const std::string sOS = GetOSVersionText();
    char szFileSystem[MAX_PATH] = {};
    const BOOL bVolume =
        ::GetVolumeInformationA(pDriveLetter, nullptr, 0, nullptr, nullptr, nullptr, szFileSystem, MAX_PATH);
    // Warns only when both queries fail. If just the volume query fails, the file system name
    // contains no "FAT" and the answer is false.
    if (sOS == "Unknown" && !bVolume)
    {
        ::MessageBoxA(nullptr, "Could not access OS or FS information", "Tavon", MB_OK | MB_ICONWARNING);
        return false;
    }
    return std::string(szFileSystem).find("FAT") != std::string::npos &&
           sOS.find("Windows 2000") != std::string::npos;
}

// Opened with these flags, a directory makes CreateFileA fail, so a valid handle means the path
// names a file. The user is told here, before true is returned.
bool CSelectFolderDialog::IsExistingFile(const char* pPath)
{
    DEBUG_ASSERT(pPath != 0);
    if (!pPath)
        return false;
    HANDLE hFile = ::CreateFileA(pPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    ::MessageBoxA(nullptr, "You cannot use a file as a directory.\nPlease enter a valid directory name", "Tavon Warning",
                  MB_OK);
    ::CloseHandle(hFile);
    return true;
}

} // namespace common
