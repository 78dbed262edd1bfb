/*
 * Arranges a property sheet and its pages over a background bitmap with plain window calls,
 * keeping no state of its own.
 */
#include "MorvaneProto/Client/Dovrel/SkinnedSheet.h"

#include "Framework/PropertySheet.h"

namespace Zarn {

void HideTabStrip(CWnd& rSheet, int x, int y)
{
    HWND hTab = rSheet.GetDlgItem(AFX_IDC_TAB_CONTROL);
    if (!hTab)
        return;
    ::ShowWindow(hTab, SW_HIDE);
    ::SendMessageA(hTab, TCM_SETITEMSIZE, 0, MAKELPARAM(50, 1));
    ::SetWindowPos(hTab, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void PlacePages(const std::vector<CPropertyPage*>& vecPages, const RECT& rcPageArea)
{
    for (CPropertyPage* pPage : vecPages)
    {
        // A page without a window is skipped and not remembered: one whose window is made later is
        // placed only by a later call.
        if (pPage->m_hWnd)
            pPage->MoveWindow(rcPageArea.left, rcPageArea.top, rcPageArea.right - rcPageArea.left,
                              rcPageArea.bottom - rcPageArea.top, TRUE);
    }
}

void FitToBackground(CWnd& rSheet, CBitmap& rBackground, UINT nBitmapId)
{
    BITMAP bm = {};
    if (rBackground.LoadBitmap(nBitmapId) && rBackground.GetBitmap(&bm))
        rSheet.SetWindowPos(nullptr, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // Centred after the resize, since the position depends on the size; if the bitmap fails to
    // load, the old size is centred.
    rSheet.CenterWindow();
}

void DragByBackground(CWnd& rSheet, POINT ptClient)
{
    ::ClientToScreen(rSheet.m_hWnd, &ptClient);
    // Posted, so the system's move loop starts only once this call has returned.
    rSheet.PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(ptClient.x, ptClient.y));
}

} // namespace Zarn
