// The shape of a skinned window: the region of a bitmap's pixels that are not of its
// transparent colour.
//
// The caller owns the region it gets back until it gives it to a window (SetWindowRgn), which
// then owns it. The bitmap must not be selected into a device context while this runs.
// Uses only drawing calls, so any thread may call it.
#pragma once

#include <windows.h>

// Null when the bitmap is null or its pixels cannot be read; an empty region when every
// pixel is transparent.
HRGN BitmapToRegion(HBITMAP hBitmap, COLORREF crTransparent);
