// CStatic: a static control (text or, with SS_BITMAP, a picture).
#pragma once

#include "Framework/Window.h"

class CStatic : public CWnd
{
public:
    // The previous bitmap; the control does not own either.
    HBITMAP SetBitmap(HBITMAP hBitmap)
    { return reinterpret_cast<HBITMAP>(SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(hBitmap))); }
    HBITMAP GetBitmap() const { return reinterpret_cast<HBITMAP>(SendMessage(STM_GETIMAGE, IMAGE_BITMAP)); }
};
