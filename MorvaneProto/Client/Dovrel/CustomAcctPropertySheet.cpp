/*
 * Runs a property sheet as a frameless window painted from a bitmap. OnInitDialog strips the frame
 * and loads the bitmap that OnPaint draws, and a press on the background starts a drag in place of
 * the missing caption.
 */
#include "MorvaneProto/Client/Dovrel/CustomAcctPropertySheet.h"

#include "Framework/DeviceContext.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/SkinnedSheet.h"

// Written as origin plus size: 475 by 200 at (20, 100) ends at (495, 300).
const RECT CCustomAcctPropertySheet::c_rcPageArea = { 20, 100, 20 + 475, 100 + 200 };

CCustomAcctPropertySheet::CCustomAcctPropertySheet()
{
}

CCustomAcctPropertySheet::CCustomAcctPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage)
    : CPropertySheet(nIDCaption, pParentWnd, iSelectPage)
{
}

CCustomAcctPropertySheet::CCustomAcctPropertySheet(LPCSTR szCaption, CWnd* pParentWnd, UINT iSelectPage)
    : CPropertySheet(szCaption, pParentWnd, iSelectPage)
{
}

BOOL CCustomAcctPropertySheet::SetActivePage(int nPage)
{
    if (!m_hWnd)
        return CPropertySheet::SetActivePage(nPage);
    const BOOL bSelected = CPropertySheet::SetActivePage(nPage);
    // Placed after the base class has switched, since a page's window may be created only when it
    // is first shown.
    Zarn::PlacePages(m_pages, c_rcPageArea);
    return bSelected;
}

BOOL CCustomAcctPropertySheet::Create(CWnd* pParentWnd, DWORD dwStyle, DWORD dwExStyle)
{
    return CPropertySheet::Create(pParentWnd, dwStyle, dwExStyle);
}

INT_PTR CCustomAcctPropertySheet::DoModal()
{
    if (!CreateModalWindow(true))
        return -1;
    // The separator can be looked up only once CreateModalWindow has made the window.
    HWND hSeparator = GetDlgItem(ID_WIZARD_SEPARATOR);
    if (hSeparator)
        ::ShowWindow(hSeparator, SW_HIDE);
    return RunModalLoopAndDestroy();
}

BOOL CCustomAcctPropertySheet::OnInitDialog()
{
    Zarn::HideTabStrip(*this, 16, 95);

    const BOOL bResult = CPropertySheet::OnInitDialog();

    ModifyStyle(WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_3DLOOK, 0);
    m_psh.dwFlags &= ~static_cast<DWORD>(PSH_PROPTITLE);

    // Follows the removal of the frame styles, so that the window is fitted without a caption.
    Zarn::FitToBackground(*this, m_bmBackground, IDB_ACCT_SHEET_BACKGROUND);
    return bResult;
}

void CCustomAcctPropertySheet::OnPaint()
{
    CPaintDC dc(m_hWnd);
    dc.DrawBitmap(m_bmBackground, 0, 0);
}

void CCustomAcctPropertySheet::OnLButtonDown(UINT, POINT point)
{
    Default();
    Zarn::DragByBackground(*this, point);
}
