/*
 * Runs the logon window from its creation to the answer its caller reads. OnCreate loads the
 * background first, because OnInitDialog takes the window's size and two sampled colours from it,
 * and OnEraseBkgnd and OnCtlColor then paint with them. OnInitDialog also places the controls at
 * the fixed pixel positions below, offers the known names and preselects the choice that does not
 * keep the passphrase. The window closes through OnOK, which stores the entry before ending the
 * dialog, through OnCmdMsg for a new account, or through the base class's cancel handling.
 * OnDestroy gives the background up, while the brush lasts until the destructor.
 */
#include "MorvaneProto/Client/Dovrel/LogonDlg.h"

#include "Common/Misc/Assert.h"
#include "Framework/DataExchange.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/DialogBackground.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"
#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"

#include <cstddef>
#include <cstdint>

namespace Zarn {

namespace {

// Control places in client pixels, set when the dialog opens.
const int cOkX = 120;
const int cOkY = 225;
const int cOkWidth = 115;
const int cOkHeight = 27;
const int cCreateX = 120;
const int cCreateY = 280;
const int cCreateWidth = 115;
const int cCreateHeight = 27;
const int cExitX = 120;
const int cExitY = 315;
const int cExitWidth = 115;
const int cExitHeight = 27;
// Wide enough for an ordinary e-mail address: the fields begin where their labels end.
const int cUsrNameX = 105;
const int cUsrNameY = 126;
const int cUsrNameWidth = 215;
const int cUsrNameHeight = 100; // with the drop-down list
const int cUsrPassX = 105;
const int cUsrPassY = 158;
const int cUsrPassWidth = 215;
const int cUsrPassHeight = 20;
const int cRadioX = 80;
const int cRadioY = 180;
const int cRadioWidth = 210;
const int cRadioHeight = 20;
// Directly beneath the first choice: 180 + 20 = 200. The two share their x, width and height, so
// moving or resizing one means checking the other.
const int cRememberY = 200;

// SWP_NOZORDER makes the null insert-after argument ignored, so placing the controls leaves their
// z-order, and with it the tab order, as the template set it.
const UINT cuPlaceFlags = SWP_NOZORDER | SWP_NOACTIVATE;

// Labels run from 30 to 100, five pixels short of the fields at 105. They are placed three pixels
// below the top of their field, for instance 126 + 3 = 129 for the user name.
const int cLabelX = 30;
const int cLabelWidth = 70;

// A copy of the bitmap faded halfway towards the colour, for a button shown disabled that has
// no image of its own for it; null when it cannot be made.
HBITMAP MakeFadedCopy(HBITMAP hSource, COLORREF crTowards)
{
    // The source must not be selected into a device context, since GetDIBits needs it free. The
    // caller owns the returned bitmap.
    BITMAP info = {};
    if (!hSource || !::GetObjectA(hSource, sizeof info, &info) || info.bmWidth <= 0 || info.bmHeight <= 0)
        return nullptr;
    BITMAPINFO bmi = {};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = info.bmWidth;
    // A negative height asks for rows from the top down. At 32 bits a pixel the rows need no
    // padding, so the loop below can walk the pixels as one block.
    bmi.bmiHeader.biHeight = -info.bmHeight;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* pBits = nullptr;
    HDC hScreen = ::GetDC(nullptr);
    HBITMAP hCopy = ::CreateDIBSection(hScreen, &bmi, DIB_RGB_COLORS, &pBits, nullptr, 0);
    const int nLines = hCopy ? ::GetDIBits(hScreen, hSource, 0, static_cast<UINT>(info.bmHeight), pBits, &bmi,
                                           DIB_RGB_COLORS)
                             : 0;
    ::ReleaseDC(nullptr, hScreen);
    // Fewer lines than asked for means a partial or failed read, so the half-filled copy is
    // dropped instead of being shown.
    if (nLines != info.bmHeight)
    {
        if (hCopy)
            ::DeleteObject(hCopy);
        return nullptr;
    }
    uint8_t* pu8 = static_cast<uint8_t*>(pBits);
    const size_t uPixels = static_cast<size_t>(info.bmWidth) * static_cast<size_t>(info.bmHeight);
    // Blue, green, red: the byte order of a 32-bit DIB pixel. The fourth byte is left as it was
    // read. Each colour is averaged with its target, so 200 faded towards 100 gives (200 + 100) /
    // 2 = 150.
    const uint8_t au8Towards[3] = { GetBValue(crTowards), GetGValue(crTowards), GetRValue(crTowards) };
    for (size_t u = 0; u < uPixels; ++u)
        for (int n = 0; n < 3; ++n)
            pu8[u * 4 + n] = static_cast<uint8_t>((pu8[u * 4 + n] + au8Towards[n]) / 2);
    return hCopy;
}

const char* const cszIncompleteEntry = "Login Failed! - Please complete both Username and Password fields.";

} // namespace

// The names are copied, so the caller's list may go away before DoModal. The null handles and
// zeroed BitmapInfo stand for "no background", which the handlers test before drawing or sizing.
CLogonDlg::CLogonDlg(const std::list<std::string>& UserNames, bool bAllowNewAccount, CWnd* pParentWnd)
    : CDialog(IDD_LOGON_DLG, pParentWnd),
      m_UserNames(UserNames),
      m_bRememberPassphrase(false),
      m_bAllowNewAccount(bAllowNewAccount),
      m_hBackgroundBitmap(nullptr),
      m_hOldBitmap(nullptr),
      m_hMemDC(nullptr),
      BitmapInfo(),
      m_hRadioBrush(nullptr)
{
}

CLogonDlg::~CLogonDlg()
{
    if (m_hRadioBrush)
        ::DeleteObject(m_hRadioBrush);
}

// Binds the members to their controls, which OnInitDialog relies on when it loads images and
// places them. The "remember" choice and the two labels have no member and are reached through
// GetDlgItem.
void CLogonDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_LOGON_PUBLIC_PC, m_InsecureRadio);
    DDX_Control(pDX, IDC_LOGON_NEW_ACCOUNT, m_NewAcct);
    DDX_Control(pDX, IDCANCEL, m_Exit);
    DDX_Control(pDX, IDOK, m_OK);
    DDX_Control(pDX, IDC_LOGON_PASSPHRASE, m_PassPhraseEdit);
    DDX_Control(pDX, IDC_LOGON_USER_NAME, m_UserNameComboBox);
}

int CLogonDlg::OnCreate(CREATESTRUCTA* pCreateStruct)
{
    // Returning -1 makes window creation fail, so no background is loaded for a window that will
    // not exist.
    if (CDialog::OnCreate(pCreateStruct) == -1)
        return -1;
    LoadDialogBackground(IDB_LOGON_BACKGROUND, m_hBackgroundBitmap, BitmapInfo, m_hMemDC, m_hOldBitmap);
    return 0;
}

BOOL CLogonDlg::OnInitDialog()
{
    const BOOL bBase = CDialog::OnInitDialog();
    DEBUG_ASSERT(bBase);

    DEBUG_ASSERT(m_OK.LoadBitmaps(IDB_LOGON_OK_UP, IDB_LOGON_OK_DOWN));
    DEBUG_ASSERT(m_Exit.LoadBitmaps(IDB_LARGE_CANCEL_UP, IDB_LARGE_CANCEL_DOWN));
    DEBUG_ASSERT(m_NewAcct.LoadBitmaps(IDB_NEW_ACCOUNT_UP, IDB_NEW_ACCOUNT_DOWN));
    if (!m_bAllowNewAccount)
    {
        m_NewAcct.EnableWindow(FALSE);
        // The artwork has no disabled image: the button fades into the background instead.
        if (m_hMemDC && !m_NewAcct.m_bitmapDisabled.m_hObject)
        {
            // Samples the background four pixels left of the button at mid-height, at (116, 293),
            // where the button's own image cannot cover it.
            const COLORREF crBehind = ::GetPixel(m_hMemDC, cCreateX - 4, cCreateY + cCreateHeight / 2);
            m_NewAcct.m_bitmapDisabled.Attach(
                MakeFadedCopy(static_cast<HBITMAP>(m_NewAcct.m_bitmap.m_hObject), crBehind));
        }
    }

    m_OK.SetWindowPos(nullptr, cOkX, cOkY, cOkWidth, cOkHeight, cuPlaceFlags);
    m_NewAcct.SetWindowPos(nullptr, cCreateX, cCreateY, cCreateWidth, cCreateHeight, cuPlaceFlags);
    m_Exit.SetWindowPos(nullptr, cExitX, cExitY, cExitWidth, cExitHeight, cuPlaceFlags);
    m_UserNameComboBox.SetWindowPos(nullptr, cUsrNameX, cUsrNameY, cUsrNameWidth, cUsrNameHeight, cuPlaceFlags);
    m_PassPhraseEdit.SetWindowPos(nullptr, cUsrPassX, cUsrPassY, cUsrPassWidth, cUsrPassHeight, cuPlaceFlags);
    m_InsecureRadio.SetWindowPos(nullptr, cRadioX, cRadioY, cRadioWidth, cRadioHeight, cuPlaceFlags);
    ::SetWindowPos(GetDlgItem(IDC_LOGON_REMEMBER), nullptr, cRadioX, cRememberY, cRadioWidth, cRadioHeight,
                   cuPlaceFlags);
    ::SetWindowPos(GetDlgItem(IDC_LOGON_USER_NAME_LABEL), nullptr, cLabelX, cUsrNameY + 3, cLabelWidth,
                   cUsrPassHeight, cuPlaceFlags);
    ::SetWindowPos(GetDlgItem(IDC_LOGON_PASSPHRASE_LABEL), nullptr, cLabelX, cUsrPassY + 3, cLabelWidth,
                   cUsrPassHeight, cuPlaceFlags);

    for (const std::string& sName : m_UserNames)
    {
        if (sName.empty())
            continue;
        DEBUG_ASSERT(m_UserNameComboBox.AddString(sName.c_str()) >= 0);
    }
    // With no names offered the field stays blank, and OnOK refuses the entry until something is
    // typed.
    if (m_UserNameComboBox.GetCount() > 0)
        m_UserNameComboBox.SetCurSel(0);

    // OnOK reads this choice as "do not keep the passphrase", so keeping it takes a deliberate
    // change by the user.
    m_InsecureRadio.SetCheck(BST_CHECKED);

    if (BitmapInfo.bmWidth > 0 && BitmapInfo.bmHeight > 0)
    {
        // The template's size gives way to the background's.
        RECT rcWindow = {};
        RECT rcClient = {};
        GetWindowRect(&rcWindow);
        GetClientRect(&rcClient);
        // A client rectangle starts at 0, 0, so its right and bottom are its width and height. The
        // difference is what borders take: a 330-pixel window with a 324-pixel client area adds 6,
        // and a 400-pixel bitmap then gets a 406-pixel window.
        const int nExtraWidth = (rcWindow.right - rcWindow.left) - rcClient.right;
        const int nExtraHeight = (rcWindow.bottom - rcWindow.top) - rcClient.bottom;
        SetWindowPos(nullptr, 0, 0, BitmapInfo.bmWidth + nExtraWidth, BitmapInfo.bmHeight + nExtraHeight,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        if (m_hMemDC)
        {
            // One pixel near the top right corner of the first choice, at (288, 182), gives the
            // colour for both choices and both labels, so the artwork should be nearly uniform
            // there. If it cannot be read, the brush stays null and OnCtlColor falls back to the
            // base class.
            const COLORREF crBehindRadios = ::GetPixel(m_hMemDC, cRadioX + cRadioWidth - 2, cRadioY + 2);
            if (crBehindRadios != CLR_INVALID)
                m_hRadioBrush = ::CreateSolidBrush(crBehindRadios);
        }
    }
    // Must follow the resizing, which keeps the top left corner in place and would leave the
    // window off centre.
    CenterWindow(::GetDesktopWindow());
    return TRUE;
}

BOOL CLogonDlg::OnEraseBkgnd(HDC hDC)
{
    if (m_hMemDC && m_hBackgroundBitmap)
        ::BitBlt(hDC, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight, m_hMemDC, 0, 0, SRCCOPY);
    return FALSE;
}

// Gives the choices and labels the sampled background colour. The text background is read back
// from the brush so that the letters' cells match the area around them. The system does not delete
// a brush returned here; it stays the dialog's until the destructor.
HBRUSH CLogonDlg::OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor)
{
    const int nID = ::GetDlgCtrlID(hWndChild);
    if (m_hRadioBrush && (nID == IDC_LOGON_PUBLIC_PC || nID == IDC_LOGON_REMEMBER ||
                          nID == IDC_LOGON_USER_NAME_LABEL || nID == IDC_LOGON_PASSPHRASE_LABEL))
    {
        LOGBRUSH brush = {};
        ::GetObjectA(m_hRadioBrush, sizeof brush, &brush);
        ::SetBkColor(hDC, brush.lbColor);
        ::SetTextColor(hDC, RGB(0, 0, 0));
        return m_hRadioBrush;
    }
    return CDialog::OnCtlColor(hDC, hWndChild, nCtlColor);
}

void CLogonDlg::OnLButtonDown(UINT nFlags, POINT point)
{
    CDialog::OnLButtonDown(nFlags, point);
    // No caption: a press anywhere on the background drags the window as if it were one.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
}

// Being virtual, it lets a derived dialog report the empty field in another way. The logon window
// stays open behind the box, since OnOK returns without ending it.
void CLogonDlg::ShowIncompleteEntry()
{
    CErrorDlg box(nullptr);
    DEBUG_ASSERT(box.DoModal(cszIncompleteEntry, MB_ICONEXCLAMATION | MB_OK) == IDOK);
}

// Both fields are read before anything is stored, so a refused entry leaves the members unchanged.
// Only emptiness is tested: a name made of blanks passes.
void CLogonDlg::OnOK()
{
    const std::string sUser = m_UserNameComboBox.GetWindowText();
    const std::string sPassphrase = m_PassPhraseEdit.GetWindowText();
    if (sUser.empty() || sPassphrase.empty())
    {
        ShowIncompleteEntry();
        return;
    }
    m_sUserName = sUser;
    m_sPassphrase = sPassphrase;
    // The control asks the opposite question: checked means a public computer, hence false here.
    m_bRememberPassphrase = m_InsecureRadio.GetCheck() != BST_CHECKED;
    EndDialog(IDOK);
}

// Ends the dialog with the button's id as DoModal's result. Whatever was typed is not stored, so
// the getters do not return it after this answer.
BOOL CLogonDlg::OnCmdMsg(UINT nID, int nCode)
{
    if (nID == IDC_LOGON_NEW_ACCOUNT && nCode == BN_CLICKED)
    {
        EndDialog(IDC_LOGON_NEW_ACCOUNT);
        return TRUE;
    }
    return CDialog::OnCmdMsg(nID, nCode);
}

void CLogonDlg::OnDestroy()
{
    CDialog::OnDestroy();
    // The background goes only once the base class has handled the destruction.
    ReleaseDialogBackground(m_hBackgroundBitmap, m_hMemDC, m_hOldBitmap);
}

} // namespace Zarn
