/*
 * Shows the licence text and lets the user accept it once a box is ticked. OnCreate loads the
 * background before OnInitDialog, which fills the text, dresses the buttons, makes the brushes and
 * sizes the window from the bitmap. A click on the tick box then goes through OnCmdMsg to
 * OnAgreementClicked, which enables or greys the accept button. OnEraseBkgnd paints from the
 * memory context that OnDestroy releases, while the brushes last until the destructor.
 */
#include "MorvaneProto/Client/Dovrel/EulaDlg.h"

#include "Common/Misc/Assert.h"
#include "Framework/DataExchange.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/DialogBackground.h"
#include "MorvaneProto/Client/Dovrel/EulaDlgResource.h"

namespace Zarn {

namespace {

// Control places in client pixels, set when the dialog opens.
const int cAgreeX = 140;
const int cAgreeY = 312;
const int cAgreeWidth = 115;
const int cAgreeHeight = 27;
// Ten pixels right of the other button: 140 + 115 + 10 = 265. Moving or widening one means moving
// the other.
const int cDisagreeX = 265;
const int cDisagreeY = 312;
const int cDisagreeWidth = 115;
const int cDisagreeHeight = 27;
const int cCheckX = 165;
const int cCheckY = 273;
const int cCheckWidth = 250;
const int cCheckHeight = 20;
const int cTextX = 25;
const int cTextY = 100;
const int cTextWidth = 480;
// The text ends at 100 + 170 = 270, three pixels above the tick box at 273.
const int cTextHeight = 170;

const UINT cuPlaceFlags = SWP_NOZORDER | SWP_NOACTIVATE;

const COLORREF c_crBackground = RGB(165, 165, 165);
const COLORREF c_crTextBackground = RGB(0, 0, 85);
const COLORREF c_crText = RGB(192, 192, 192);

} // namespace

CEulaDlg::CEulaDlg(CWnd* pParentWnd)
    : CDialog(IDD_EULA_DLG, pParentWnd),
      m_brBackground(nullptr),
      m_brText(nullptr),
      m_hBackgroundBitmap(nullptr),
      m_hOldBitmap(nullptr),
      m_hMemDC(nullptr),
      BitmapInfo()
{
}

CEulaDlg::~CEulaDlg()
{
    // Freed here and not in OnDestroy, because OnCtlColor hands these brushes out while the window
    // lives.
    if (m_brBackground)
        ::DeleteObject(m_brBackground);
    if (m_brText)
        ::DeleteObject(m_brText);
}

std::string CEulaDlg::LoadAgreementText()
{
    HMODULE hModule = CWinApp::GetResourceInstance();
    HRSRC hResource = ::FindResourceA(hModule, MAKEINTRESOURCEA(IDR_LICENCE_TEXT), RT_CLIENT_BINDATA);
    // Each step runs only if the one before gave a handle, so a missing resource ends as an empty
    // string. Resource memory belongs to the module and is not freed here.
    HGLOBAL hData = hResource ? ::LoadResource(hModule, hResource) : nullptr;
    const DWORD dwSize = hResource ? ::SizeofResource(hModule, hResource) : 0;
    const char* pData = hData ? static_cast<const char*>(::LockResource(hData)) : nullptr;
    DEBUG_ASSERT(pData != nullptr);
    // The text has no terminating zero: the resource's size is its end.
    return pData ? std::string(pData, dwSize) : std::string();
}

void CEulaDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDCANCEL, m_dontagree);
    DDX_Control(pDX, IDOK, m_agree);
    DDX_Control(pDX, IDC_EULA_AGREED, m_checkAgreement);
}

int CEulaDlg::OnCreate(CREATESTRUCTA* pCreateStruct)
{
    if (CDialog::OnCreate(pCreateStruct) == -1)
        return -1;
    // OnInitDialog needs the bitmap's size in BitmapInfo, so loading comes this early.
    LoadDialogBackground(IDB_EULA_BACKGROUND, m_hBackgroundBitmap, BitmapInfo, m_hMemDC, m_hOldBitmap);
    return 0;
}

BOOL CEulaDlg::OnInitDialog()
{
    const BOOL bBase = CDialog::OnInitDialog();
    DEBUG_ASSERT(bBase);

    // The control's default limit would cut a longer agreement short.
    const std::string sText = LoadAgreementText();
    ::SendMessageA(GetDlgItem(IDC_EULA_TEXT), EM_SETLIMITTEXT, static_cast<WPARAM>(sText.size() + 1), 0);
    ::SetWindowTextA(GetDlgItem(IDC_EULA_TEXT), sText.c_str());

    // The disabled picture is what the user sees while the box is not ticked.
    DEBUG_ASSERT(m_agree.LoadBitmaps(IDB_AGREE_UP, IDB_AGREE_DOWN, 0, IDB_AGREE_DISABLED));
    DEBUG_ASSERT(m_dontagree.LoadBitmaps(IDB_DISAGREE_UP, IDB_DISAGREE_DOWN));

    // Made only when absent: a second opening of the same object reuses the brush instead of
    // leaking it.
    if (!m_brBackground)
        m_brBackground = ::CreateSolidBrush(c_crBackground);
    DEBUG_ASSERT(m_brBackground != nullptr);
    if (!m_brText)
        m_brText = ::CreateSolidBrush(c_crTextBackground);
    DEBUG_ASSERT(m_brText != nullptr);

    m_agree.SetWindowPos(nullptr, cAgreeX, cAgreeY, cAgreeWidth, cAgreeHeight, cuPlaceFlags);
    m_dontagree.SetWindowPos(nullptr, cDisagreeX, cDisagreeY, cDisagreeWidth, cDisagreeHeight, cuPlaceFlags);
    m_checkAgreement.SetWindowPos(nullptr, cCheckX, cCheckY, cCheckWidth, cCheckHeight, cuPlaceFlags);
    ::SetWindowPos(GetDlgItem(IDC_EULA_TEXT), nullptr, cTextX, cTextY, cTextWidth, cTextHeight, cuPlaceFlags);

    // With no bitmap the size stays zero, and the template's size is kept.
    if (BitmapInfo.bmWidth > 0 && BitmapInfo.bmHeight > 0)
    {
        // The template's size gives way to the background's.
        RECT rcWindow = {};
        RECT rcClient = {};
        GetWindowRect(&rcWindow);
        GetClientRect(&rcClient);
        // The client area starts at 0, so its right edge is its width. A window 506 wide with a
        // client area of 500 adds 6; without a frame it adds 0.
        const int nExtraWidth = (rcWindow.right - rcWindow.left) - rcClient.right;
        const int nExtraHeight = (rcWindow.bottom - rcWindow.top) - rcClient.bottom;
        SetWindowPos(nullptr, 0, 0, BitmapInfo.bmWidth + nExtraWidth, BitmapInfo.bmHeight + nExtraHeight,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    CenterWindow(::GetDesktopWindow());
    // The box has the focus: given to the text, the whole agreement would open selected
    // and scrolled to its end.
    m_checkAgreement.SetFocus();
    // FALSE keeps the focus set above; TRUE would let the dialog manager choose it.
    return FALSE;
}

BOOL CEulaDlg::OnCmdMsg(UINT nID, int nCode)
{
    if (nID == IDC_EULA_AGREED && nCode == BN_CLICKED)
    {
        OnAgreementClicked();
        return TRUE;
    }
    return CDialog::OnCmdMsg(nID, nCode);
}

void CEulaDlg::OnAgreementClicked()
{
    // Reads the box's state instead of flipping a flag, so a repeated click notice cannot put the
    // two out of step.
    m_agree.EnableWindow(m_checkAgreement.GetCheck() == BST_CHECKED ? TRUE : FALSE);
}

HBRUSH CEulaDlg::OnCtlColor(HDC hDC, HWND hWndChild, UINT)
{
    ASSERT_PRE_CONDITION("NonNullPtr", hDC != nullptr && hWndChild != nullptr);
    if (::GetDlgCtrlID(hWndChild) == IDC_EULA_TEXT)
    {
        ::SetBkColor(hDC, c_crTextBackground);
        ::SetTextColor(hDC, c_crText);
        // The brush fills the area around the characters and the background colour fills behind
        // them, so both must use the same colour. The dialog keeps ownership of the brush.
        return m_brText;
    }
    ::SetBkColor(hDC, c_crBackground);
    ::SetTextColor(hDC, RGB(0, 0, 0));
    return m_brBackground;
}

BOOL CEulaDlg::OnEraseBkgnd(HDC hDC)
{
    // Copied without scaling, as OnInitDialog made the client area the bitmap's size.
    if (m_hMemDC && m_hBackgroundBitmap)
        ::BitBlt(hDC, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight, m_hMemDC, 0, 0, SRCCOPY);
    return FALSE;
}

void CEulaDlg::OnLButtonDown(UINT nFlags, POINT point)
{
    CDialog::OnLButtonDown(nFlags, point);
    // No caption: a press anywhere on the background drags the window as if it were one.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
}

void CEulaDlg::OnDestroy()
{
    CDialog::OnDestroy();
    ReleaseDialogBackground(m_hBackgroundBitmap, m_hMemDC, m_hOldBitmap);
}

} // namespace Zarn
