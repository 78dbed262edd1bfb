/*
 * Runs a property sheet whose tabs are replaced by bitmap buttons on a painted background.
 * OnInitDialog makes the buttons, marks the start page's one, hides the standard buttons and fits
 * the window to the bitmap. Clicks arrive in OnCmdMsg, which switches pages through SetActivePage,
 * hides the sheet or opens a web page. The buttons' table is indexed by page number, so its order
 * must follow the order in which the pages are added.
 */
#include "MorvaneProto/Client/Dovrel/CustomPropertySheet.h"

#include "Framework/DataExchange.h"
#include "Framework/DeviceContext.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/CustomPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/SkinnedSheet.h"
#include "MorvaneProto/Client/Dovrel/WebPage.h"

#ifndef TAVON_HOME_PAGE
// A default that the build may replace by defining the macro itself.
#define TAVON_HOME_PAGE "https://www.tavon.example/"
#endif
#ifndef TAVON_SUPPORT_PAGE
#define TAVON_SUPPORT_PAGE "https://www.tavon.example/support/"
#endif

namespace {

// What MakeSkinnedButton needs for one button: its command id, its place in the sheet's client
// area and the bitmaps for its states.
struct SSkinnedButton
{
    int nID;
    RECT rc;
    UINT nNormal;
    UINT nDown;
    UINT nOver;
    UINT nMask;
};

// The page buttons, left to right for pages 0 to 3, then home and support.
const SSkinnedButton c_aPageButtons[] = {
    { IDC_SHEET_PAGE_GAMES, { 20, 92, 117, 109 }, IDB_PAGE_GAMES_NORMAL, IDB_PAGE_GAMES_DOWN, IDB_PAGE_GAMES_DOWN,
      IDB_PAGE_GAMES_MASK },
    { IDC_SHEET_PAGE_SUBSCRIPTIONS, { 117, 92, 239, 109 }, IDB_PAGE_SUBSCRIPTIONS_NORMAL, IDB_PAGE_SUBSCRIPTIONS_DOWN,
      IDB_PAGE_SUBSCRIPTIONS_DOWN, IDB_PAGE_SUBSCRIPTIONS_MASK },
    { IDC_SHEET_PAGE_CONFIGURE, { 239, 92, 368, 109 }, IDB_PAGE_CONFIGURE_NORMAL, IDB_PAGE_CONFIGURE_DOWN,
      IDB_PAGE_CONFIGURE_DOWN, IDB_PAGE_CONFIGURE_MASK },
    { IDC_SHEET_PAGE_ACCOUNT, { 368, 92, 459, 109 }, IDB_PAGE_ACCOUNT_NORMAL, IDB_PAGE_ACCOUNT_DOWN,
      IDB_PAGE_ACCOUNT_DOWN, IDB_PAGE_ACCOUNT_MASK },
};
// Here the pressed state looks like the normal one and hovering has a picture of its own; the page
// buttons use their pressed picture for hovering instead.
const SSkinnedButton c_homeButton = { IDC_SHEET_HOME, { 265, 328, 354, 341 }, IDB_HOME_NORMAL, IDB_HOME_NORMAL,
                                      IDB_HOME_OVER, IDB_HOME_MASK };
const SSkinnedButton c_supportButton = { IDC_SHEET_SUPPORT, { 158, 328, 257, 341 }, IDB_SUPPORT_NORMAL,
                                         IDB_SUPPORT_NORMAL, IDB_SUPPORT_OVER, IDB_SUPPORT_MASK };
// Edges, not a size: the button is 533 - 507 = 26 wide and 25 high.
const RECT c_rcClose = { 507, 0, 533, 25 };

// Creates the window only if the button has none yet, but sets the bitmaps each time, so a second
// call does not make a second window.
void MakeSkinnedButton(CSkinButton& rButton, const SSkinnedButton& def, DWORD dwKind, CWnd* pParent)
{
    if (!rButton.m_hWnd)
        rButton.Create("", WS_CHILD | WS_VISIBLE | dwKind, def.rc, pParent, static_cast<UINT>(def.nID));
    rButton.SetBitmaps(def.nNormal, def.nDown, def.nOver, 0, 0, def.nMask, 0, 0, 0);
}

} // namespace

// 475 by 200 at (25, 120), just below the row of page buttons, which ends at 109.
const RECT CCustomPropertySheet::c_rcPageArea = { 25, 120, 25 + 475, 120 + 200 };

CCustomPropertySheet::CCustomPropertySheet(LPCSTR szCaption, CWnd* pParentWnd, UINT iSelectPage)
    : CPropertySheet(szCaption, pParentWnd, iSelectPage)
{
}

CCustomPropertySheet::~CCustomPropertySheet() = default;

BOOL CCustomPropertySheet::Create(CWnd* pParentWnd, DWORD dwStyle, DWORD dwExStyle)
{
    return CPropertySheet::Create(pParentWnd, dwStyle, dwExStyle);
}

INT_PTR CCustomPropertySheet::DoModal()
{
    // The template keeps its own style when the sheet runs modally.
    if (!CreateModalWindow(false))
        return -1;
    return RunModalLoopAndDestroy();
}

// Null for a page without a button, such as 4 or -1, and while the button's window does not exist;
// callers must test the result.
HWND CCustomPropertySheet::PageButton(int nPage) const
{
    if (nPage < 0 || nPage >= static_cast<int>(sizeof c_aPageButtons / sizeof c_aPageButtons[0]))
        return nullptr;
    return GetDlgItem(c_aPageButtons[nPage].nID);
}

BOOL CCustomPropertySheet::SetActivePage(int nPage)
{
    // Without a window there is no button to mark yet; OnInitDialog marks the one of the stored
    // start page later.
    if (!m_hWnd)
        return CPropertySheet::SetActivePage(nPage);
    HWND hButton = PageButton(nPage);
    // BM_SETCHECK sends no click back to the parent, so this does not lead round through OnCmdMsg
    // into another switch. It keeps the buttons right when code, not a click, changes the page.
    if (hButton)
        ::SendMessageA(hButton, BM_SETCHECK, BST_CHECKED, 0);
    const BOOL bSelected = CPropertySheet::SetActivePage(nPage);
    // Comes after the switch, because a page's window may be created only when it is first shown.
    Zarn::PlacePages(m_pages, c_rcPageArea);
    return bSelected;
}

void CCustomPropertySheet::DoDataExchange(CDataExchange* pDX)
{
    DDX_Control(pDX, IDC_SHEET_PAGE_GAMES, m_btnGames);
    DDX_Control(pDX, IDC_SHEET_PAGE_SUBSCRIPTIONS, m_btnSubscriptions);
    DDX_Control(pDX, IDC_SHEET_PAGE_CONFIGURE, m_btnConfigure);
    DDX_Control(pDX, IDC_SHEET_PAGE_ACCOUNT, m_btnAccount);
    DDX_Control(pDX, IDC_SHEET_CLOSE, m_btnClose);
    DDX_Control(pDX, IDC_SHEET_HOME, m_btnHome);
    DDX_Control(pDX, IDC_SHEET_SUPPORT, m_btnSupport);
}

// The buttons are made in code, not by the template, so they must exist before the exchange at the
// end looks them up by id.
void CCustomPropertySheet::CreateButtons()
{
    CSkinButton* apPageButtons[] = { &m_btnGames, &m_btnSubscriptions, &m_btnConfigure, &m_btnAccount };
    // Only the first button gets WS_GROUP, which joins the four into one radio group: clicking one
    // clears the others.
    for (int i = 0; i < 4; ++i)
        MakeSkinnedButton(*apPageButtons[i], c_aPageButtons[i], BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP : 0), this);
    // WS_GROUP ends the page buttons' radio group.
    if (!m_btnClose.m_hWnd)
        m_btnClose.CreateEx(0, "BUTTON", "", WS_CHILD | WS_VISIBLE | WS_GROUP | BS_OWNERDRAW | BS_BITMAP, c_rcClose.left,
                            c_rcClose.top, c_rcClose.right - c_rcClose.left, c_rcClose.bottom - c_rcClose.top, m_hWnd,
                            IDC_SHEET_CLOSE);
    m_btnClose.LoadBitmaps(IDB_SHEET_CLOSE_UP, IDB_SHEET_CLOSE_DOWN);
    MakeSkinnedButton(m_btnHome, c_homeButton, BS_PUSHBUTTON, this);
    MakeSkinnedButton(m_btnSupport, c_supportButton, BS_PUSHBUTTON, this);

    CDataExchange dx(this, false);
    try
    {
        DoDataExchange(&dx);
    }
    catch (const CDataExchange::CFailure&)
    {
        // A button the system would not make stays unbound; the sheet works without it.
    }
}

BOOL CCustomPropertySheet::OnInitDialog()
{
    // The system's tab strip goes first, as the buttons made next take over its work.
    Zarn::HideTabStrip(*this, 21, 115);

    CreateButtons();
    // Needed because SetActivePage only stored the page number before the window existed.
    HWND hStartButton = PageButton(static_cast<int>(m_psh.nStartPage));
    if (hStartButton)
        ::SendMessageA(hStartButton, BM_SETCHECK, BST_CHECKED, 0);

    const BOOL bResult = CPropertySheet::OnInitDialog();

    // Hidden and disabled both: a button that is merely hidden could still be pressed from the
    // keyboard, for instance OK by Enter.
    for (int nID : { IDOK, IDCANCEL, ID_APPLY_NOW, IDHELP })
    {
        HWND hButton = GetDlgItem(nID);
        if (hButton)
        {
            ::ShowWindow(hButton, SW_HIDE);
            ::EnableWindow(hButton, FALSE);
        }
    }

    Zarn::FitToBackground(*this, m_bmBackground, IDB_SHEET_BACKGROUND);
    return bResult;
}

BOOL CCustomPropertySheet::OnCmdMsg(UINT nID, int nCode)
{
    // Other notifications of the same buttons, such as focus changes, must not count as clicks.
    if (nCode != BN_CLICKED)
        return CPropertySheet::OnCmdMsg(nID, nCode);
    for (int i = 0; i < 4; ++i)
    {
        if (static_cast<int>(nID) == c_aPageButtons[i].nID)
        {
            // The same route as a switch made by code, so the button's mark and the page's
            // position are handled in one place.
            SetActivePage(i);
            return TRUE;
        }
    }
    switch (nID)
    {
    case IDC_SHEET_CLOSE:
        OnCloseButton();
        return TRUE;
    case IDC_SHEET_HOME:
        OpenHomePage();
        return TRUE;
    case IDC_SHEET_SUPPORT:
        OpenSupportPage();
        return TRUE;
    default:
        return CPropertySheet::OnCmdMsg(nID, nCode);
    }
}

void CCustomPropertySheet::OnCloseButton()
{
    // The window is hidden, not destroyed: its pages and their state remain for the next time it
    // is shown.
    ShowWindow(SW_HIDE);
}

void CCustomPropertySheet::OpenHomePage()
{
    OpenWebAddressOrReport(TAVON_HOME_PAGE);
}

void CCustomPropertySheet::OpenSupportPage()
{
    OpenWebAddressOrReport(TAVON_SUPPORT_PAGE);
}

void CCustomPropertySheet::OnPaint()
{
    CPaintDC dc(m_hWnd);
    dc.DrawBitmap(m_bmBackground, 0, 0);
}

void CCustomPropertySheet::OnLButtonDown(UINT, POINT point)
{
    // The message gets its normal handling before the drag starts.
    Default();
    Zarn::DragByBackground(*this, point);
}
