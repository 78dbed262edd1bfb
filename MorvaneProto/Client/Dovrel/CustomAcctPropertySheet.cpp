#include "MorvaneProto/Client/Dovrel/CustomAcctPropertySheet.h"

#include "Framework/DeviceContext.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"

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
    for (CPropertyPage* pPage : m_pages)
    {
        if (pPage->m_hWnd)
            pPage->MoveWindow(c_rcPageArea.left, c_rcPageArea.top, c_rcPageArea.right - c_rcPageArea.left,
                              c_rcPageArea.bottom - c_rcPageArea.top, TRUE);
    }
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
    HWND hSeparator = GetDlgItem(ID_WIZARD_SEPARATOR);
    if (hSeparator)
        ::ShowWindow(hSeparator, SW_HIDE);
    return RunModalLoopAndDestroy();
}

BOOL CCustomAcctPropertySheet::OnInitDialog()
{
    HWND hTab = GetDlgItem(AFX_IDC_TAB_CONTROL);
    if (hTab)
    {
        ::ShowWindow(hTab, SW_HIDE);
        ::SendMessageA(hTab, TCM_SETITEMSIZE, 0, MAKELPARAM(50, 1));
        ::SetWindowPos(hTab, nullptr, 16, 95, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    const BOOL bResult = CPropertySheet::OnInitDialog();

    ModifyStyle(WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_3DLOOK, 0);
    m_psh.dwFlags &= ~static_cast<DWORD>(PSH_PROPTITLE);

    BITMAP bm = {};
    if (m_bmBackground.LoadBitmap(IDB_ACCT_SHEET_BACKGROUND) && m_bmBackground.GetBitmap(&bm))
        SetWindowPos(nullptr, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    CenterWindow();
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
    ::ClientToScreen(m_hWnd, &point);
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
}
