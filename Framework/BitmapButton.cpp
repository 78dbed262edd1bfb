/*
 * Loads a button's images, sizes it by the up image and picks the image to draw from the item
 * state passed in. A null m_hObject marks an image as absent.
 */
#include "Framework/BitmapButton.h"

#include "Framework/DeviceContext.h"

BOOL CBitmapButton::LoadBitmaps(UINT nIDUp, UINT nIDSelected, UINT nIDFocus, UINT nIDDisabled)
{
    BOOL bAll = m_bitmap.LoadBitmap(nIDUp);
    const UINT anIDs[] = { nIDSelected, nIDFocus, nIDDisabled };
    CBitmap* apBitmaps[] = { &m_bitmapSel, &m_bitmapFocus, &m_bitmapDisabled };
    for (int i = 0; i < 3; ++i)
    {
        // Drops the image of an earlier call even when the new id is 0.
        apBitmaps[i]->DeleteObject();
        if (anIDs[i] && !apBitmaps[i]->LoadBitmap(anIDs[i]))
            bAll = FALSE;
    }
    if (m_hWnd)
        Invalidate();
    return bAll;
}

void CBitmapButton::SizeToContent()
{
    BITMAP bm;
    if (m_bitmap.m_hObject && m_bitmap.GetBitmap(&bm))
        SetWindowPos(nullptr, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CBitmapButton::DrawItem(DRAWITEMSTRUCT* pDrawItem)
{
    const CBitmap* pBitmap = &m_bitmap;
    // The order sets the priority: a button both pressed and focused shows the pressed image, or
    // the focused one if no pressed image is loaded.
    if ((pDrawItem->itemState & ODS_SELECTED) && m_bitmapSel.m_hObject)
        pBitmap = &m_bitmapSel;
    else if ((pDrawItem->itemState & ODS_FOCUS) && m_bitmapFocus.m_hObject)
        pBitmap = &m_bitmapFocus;
    else if ((pDrawItem->itemState & ODS_DISABLED) && m_bitmapDisabled.m_hObject)
        pBitmap = &m_bitmapDisabled;
    CDC dc(pDrawItem->hDC);
    dc.DrawBitmap(*pBitmap, pDrawItem->rcItem.left, pDrawItem->rcItem.top);
}
