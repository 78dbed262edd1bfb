/*
 * Fills the caller's handles with a dialog's background and later frees and clears those same
 * handles, keeping no state between calls.
 */
#include "MorvaneProto/Client/Dovrel/DialogBackground.h"

#include "Common/Misc/Assert.h"
#include "Framework/WinApp.h"

namespace Zarn {

void LoadDialogBackground(UINT nBitmapId, HBITMAP& rhBitmap, BITMAP& rInfo, HDC& rhMemDC, HGDIOBJ& rhOldBitmap)
{
    // Zero width and height, without LR_DEFAULTSIZE, keep the resource's own size.
    rhBitmap = static_cast<HBITMAP>(::LoadImageA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(nBitmapId),
                                                 IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    DEBUG_ASSERT(rhBitmap != nullptr);
    // After a failed load rInfo keeps whatever the caller had in it.
    if (rhBitmap)
        ::GetObjectA(rhBitmap, sizeof rInfo, &rInfo);
    HDC hScreen = ::GetDC(nullptr);
    rhMemDC = ::CreateCompatibleDC(hScreen);
    ::ReleaseDC(nullptr, hScreen);
    if (rhMemDC && rhBitmap)
        rhOldBitmap = ::SelectObject(rhMemDC, rhBitmap);
}

void ReleaseDialogBackground(HBITMAP& rhBitmap, HDC& rhMemDC, HGDIOBJ& rhOldBitmap)
{
    if (rhMemDC)
    {
        // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back
        // first.
        if (rhOldBitmap)
            ::SelectObject(rhMemDC, rhOldBitmap);
        ::DeleteDC(rhMemDC);
        rhMemDC = nullptr;
        rhOldBitmap = nullptr;
    }
    if (rhBitmap)
    {
        ::DeleteObject(rhBitmap);
        rhBitmap = nullptr;
    }
}

} // namespace Zarn
