// The background bitmap of a skinned dialog, kept selected into a memory DC of its own so that
// each paint only copies it.
#pragma once

#include <windows.h>

namespace Zarn {

// Loads the bitmap resource and selects it into a new memory DC; what failed stays null.
void LoadDialogBackground(UINT nBitmapId, HBITMAP& rhBitmap, BITMAP& rInfo, HDC& rhMemDC, HGDIOBJ& rhOldBitmap);
// Puts the DC back as it was made and frees it and the bitmap; safe after a failed load.
void ReleaseDialogBackground(HBITMAP& rhBitmap, HDC& rhMemDC, HGDIOBJ& rhOldBitmap);

} // namespace Zarn
