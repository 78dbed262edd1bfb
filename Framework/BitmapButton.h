// CBitmapButton: an owner-drawn button that shows one of up to four bitmaps of the
// program's resources: up, pressed (selected), focused and disabled. A missing focused or
// disabled image falls back to the up image.
#pragma once

#include "Framework/Button.h"
#include "Framework/Gdi.h"

class CBitmapButton : public CButton
{
public:
    // Ids of 0 load no image. False when the up image, or any other image asked for,
    // could not be loaded.
    BOOL LoadBitmaps(UINT nIDUp, UINT nIDSelected = 0, UINT nIDFocus = 0, UINT nIDDisabled = 0);
    // Makes the button the size of its up image.
    void SizeToContent();

    void DrawItem(DRAWITEMSTRUCT* pDrawItem) override;

    CBitmap m_bitmap;
    CBitmap m_bitmapSel;
    CBitmap m_bitmapFocus;
    CBitmap m_bitmapDisabled;
};
