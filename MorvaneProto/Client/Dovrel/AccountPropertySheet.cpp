/*
 * Runs a three-page wizard on a skinned property sheet whose paging is still done by the system
 * control. OnInitDialog puts owner-drawn buttons in place of the control's own, and OnCmdMsg turns
 * their clicks into PSM_PRESSBUTTON messages, so the control changes the pages and has them check
 * their entries. DoModal copies the login page's entries out when the wizard ended through Finish,
 * which m_bFinished records across the modal loop. The free functions at the end serve the pages:
 * colours, control places and the box for a refused entry.
 */
#include "MorvaneProto/Client/Dovrel/AccountPropertySheet.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"

namespace Zarn {

namespace {

// The system control's own wizard buttons, which the sheet's skinned ones replace.
const int c_nSystemBack = 0x3023;
const int c_nSystemNext = 0x3024;

// Fills the brush and the text background alike, so that a control's text shows no box of another
// colour.
const COLORREF c_crPageArea = RGB(0x7B, 0x86, 0x74);

struct TWizardButton
{
    // A pointer to member, since the table is static and shared: each sheet applies it to itself
    // with this->*.
    CBitmapButton CAccountPropertySheet::*pButton;
    int nID;
    const char* szText;
    bool bVisible;
    RECT rc;
    UINT nUp;
    UINT nDown;
    UINT nDisabled;
};

} // namespace

CAccountPropertySheet::CAccountPropertySheet(CAccount* pAccount)
    : CCustomAcctPropertySheet("Create New Account", nullptr, 0),
      m_pAccount(pAccount),
      m_bFinished(false)
{
    const BOOL bBrush = m_brColorBrush.CreateSolidBrush(c_crPageArea);
    DEBUG_ASSERT(bBrush);
    SetWizardMode();
    // The order fixes the page indexes, login 0, payment 1, address 2, on which OnNextButton
    // relies.
    AddPage(&m_LoginPage);
    AddPage(&m_PaymentPage);
    AddPage(&m_AddressPage);
}

CAccountPropertySheet::~CAccountPropertySheet() = default;

INT_PTR CAccountPropertySheet::DoModal()
{
    // The object may be run again, and a Finish of an earlier run must not count for this one.
    m_bFinished = false;
    const INT_PTR nResult = CCustomAcctPropertySheet::DoModal();
    // Finish counts only once the address page let the wizard end: a Finish whose check
    // failed, followed by Escape or the system's Close, makes no account.
    if (nResult != ID_WIZFINISH && !m_bFinished)
        return nResult;
    // Reached only after a Finish; on any other end the two strings keep what they held before.
    m_sEmailAddress = m_LoginPage.GetEmailAddress();
    m_sPassword = m_LoginPage.GetPassword();
    return ID_WIZFINISH;
}

BOOL CAccountPropertySheet::OnInitDialog()
{
    for (int nID : { IDHELP, IDCANCEL, c_nSystemBack })
    {
        HWND hButton = GetDlgItem(nID);
        DEBUG_ASSERT(hButton != nullptr);
        if (hButton)
            ::ShowWindow(hButton, SW_HIDE);
    }
    HWND hSystemNext = GetDlgItem(c_nSystemNext);
    DEBUG_ASSERT(hSystemNext != nullptr);
    if (hSystemNext)
        ::DestroyWindow(hSystemNext);

    // Next and Finish have the same rectangle and Finish starts hidden; SetWizardButtons later
    // swaps them.
    static const TWizardButton c_aButtons[] = {
        { &CAccountPropertySheet::m_btnCancel, IDC_WIZARD_CANCEL, "Cancel", true, { 330, 300, 445, 327 },
          IDB_LARGE_CANCEL_UP, IDB_LARGE_CANCEL_DOWN, 0 },
        { &CAccountPropertySheet::m_btnFinish, IDC_WIZARD_FINISH, "Finish", false, { 205, 300, 320, 327 },
          IDB_WIZARD_FINISH_UP, IDB_WIZARD_FINISH_DOWN, 0 },
        { &CAccountPropertySheet::m_btnNext, IDC_WIZARD_NEXT, "Next", true, { 205, 300, 320, 327 },
          IDB_WIZARD_NEXT_UP, IDB_WIZARD_NEXT_DOWN, 0 },
        { &CAccountPropertySheet::m_btnBack, IDC_WIZARD_BACK, "Back", true, { 80, 300, 195, 327 },
          IDB_WIZARD_BACK_UP, IDB_WIZARD_BACK_DOWN, IDB_WIZARD_BACK_DISABLED },
    };
    for (const TWizardButton& def : c_aButtons)
    {
        CBitmapButton& rButton = this->*def.pButton;
        const DWORD dwStyle = WS_CHILD | WS_TABSTOP | BS_PUSHBUTTON | BS_OWNERDRAW | (def.bVisible ? WS_VISIBLE : 0);
        // The table holds edges while CreateEx takes a size: Cancel's 330 to 445 by 300 to 327
        // becomes 115 by 27 pixels.
        const BOOL bMade = rButton.CreateEx(0, "BUTTON", def.szText, dwStyle, def.rc.left, def.rc.top,
                                            def.rc.right - def.rc.left, def.rc.bottom - def.rc.top, m_hWnd,
                                            static_cast<UINT_PTR>(def.nID));
        DEBUG_ASSERT(bMade);
        const BOOL bLoaded = rButton.LoadBitmaps(def.nUp, def.nDown, 0, def.nDisabled);
        DEBUG_ASSERT(bLoaded);
    }
    // The wizard opens on its first page, with nothing to go back to.
    m_btnBack.EnableWindow(FALSE);

    const BOOL bResult = CCustomAcctPropertySheet::OnInitDialog();
    PlacePages();
    return bResult;
}

// A property sheet creates a page's window when the page is first shown, so pages not visited yet
// are skipped here, and the Next and Back handlers call this again after each press.
void CAccountPropertySheet::PlacePages()
{
    for (CPropertyPage* pPage : m_pages)
    {
        if (pPage->m_hWnd)
            pPage->MoveWindow(c_rcPageArea.left, c_rcPageArea.top, c_rcPageArea.right - c_rcPageArea.left,
                              c_rcPageArea.bottom - c_rcPageArea.top, TRUE);
    }
}

// Does nothing while the sheet has no window. Enabling and showing are separate: with bNextEnabled
// and bFinishShown both true, Next is enabled but hidden under Finish.
void CAccountPropertySheet::SetWizardButtons(bool bBackEnabled, bool bNextEnabled, bool bFinishEnabled,
                                             bool bFinishShown)
{
    if (!m_hWnd)
        return;
    m_btnBack.EnableWindow(bBackEnabled ? TRUE : FALSE);
    m_btnNext.EnableWindow(bNextEnabled ? TRUE : FALSE);
    m_btnFinish.EnableWindow(bFinishEnabled ? TRUE : FALSE);
    m_btnNext.ShowWindow(bFinishShown ? SW_HIDE : SW_SHOW);
    m_btnFinish.ShowWindow(bFinishShown ? SW_SHOW : SW_HIDE);
}

HBRUSH CAccountPropertySheet::ControlColours(HDC hDC)
{
    ASSERT_PRE_CONDITION("NonNullPtr", hDC != nullptr);
    ::SetTextColor(hDC, RGB(0, 0, 0));
    ::SetBkColor(hDC, c_crPageArea);
    // The brush stays the sheet's: whoever receives it paints with it and must not delete it.
    return m_brColorBrush;
}

HBRUSH CAccountPropertySheet::OnCtlColor(HDC hDC, HWND, UINT)
{
    return ControlColours(hDC);
}

void CAccountPropertySheet::PressButton(int nButton)
{
    // Sent, not posted: the page's check and any page change are over when this returns, so
    // callers can look at the result at once.
    const LRESULT lResult = SendMessage(PSM_PRESSBUTTON, static_cast<WPARAM>(nButton), 0);
    DEBUG_ASSERT(lResult == 0);
}

BOOL CAccountPropertySheet::OnCmdMsg(UINT nID, int nCode)
{
    if (nCode != BN_CLICKED)
        return CCustomAcctPropertySheet::OnCmdMsg(nID, nCode);
    switch (nID)
    {
    case IDC_WIZARD_CANCEL:
        OnCancelButton();
        return TRUE;
    case IDC_WIZARD_NEXT:
        OnNextButton();
        return TRUE;
    case IDC_WIZARD_BACK:
        OnBackButton();
        return TRUE;
    case IDC_WIZARD_FINISH:
        OnFinishButton();
        return TRUE;
    default:
        return CCustomAcctPropertySheet::OnCmdMsg(nID, nCode);
    }
}

void CAccountPropertySheet::OnCancelButton()
{
    PressButton(PSBTN_CANCEL);
    m_bFinished = false;
}

void CAccountPropertySheet::OnNextButton()
{
    // The login and payment pages check their entries when the control asks them to go
    // on, and keep the wizard where it is when a check fails.
    const int nPage = GetActiveIndex();
    // On the address page, index 2, the wizard goes on by Finish, so a Next there presses nothing.
    if (nPage == 0 || nPage == 1)
        PressButton(PSBTN_NEXT);
    PlacePages();
}

void CAccountPropertySheet::OnBackButton()
{
    PressButton(PSBTN_BACK);
    PlacePages();
}

void CAccountPropertySheet::OnFinishButton()
{
    // The address page checks its entries and lets the control end only when they pass;
    // the control then has no page left.
    PressButton(PSBTN_FINISH);
    // The handle is tested first, because the press may have destroyed the window and left nothing
    // to ask.
    m_bFinished = !m_hWnd || SendMessage(PSM_GETCURRENTPAGEHWND) == 0;
}

HBRUSH AccountSheetColours(HWND hPage, HDC hDC)
{
    // A parent that is no known window object and one of another class both give null here, so a
    // page held by another sheet gets no brush.
    CAccountPropertySheet* pSheet =
        dynamic_cast<CAccountPropertySheet*>(CWnd::FromHandlePermanent(::GetParent(hPage)));
    return pSheet ? pSheet->ControlColours(hDC) : nullptr;
}

// A missing control asserts and is passed over; the rest are still placed. SWP_NOZORDER keeps the
// tab order, which follows the z-order.
void PlaceControls(HWND hPage, const TControlPlace* pPlaces, size_t uCount)
{
    for (size_t u = 0; u < uCount; ++u)
    {
        HWND hControl = ::GetDlgItem(hPage, pPlaces[u].nID);
        DEBUG_ASSERT(hControl != nullptr);
        if (hControl)
            ::SetWindowPos(hControl, nullptr, pPlaces[u].x, pPlaces[u].y, pPlaces[u].nWidth, pPlaces[u].nHeight,
                           SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

void ShowEntryProblem(const std::string& sText)
{
    CErrorDlg box(nullptr);
    const INT_PTR nResult = box.DoModal(sText.c_str(), MB_ICONEXCLAMATION | MB_OK);
    DEBUG_ASSERT(nResult == IDOK);
}

} // namespace Zarn
