/*
 * Loads a bitmap resource into the object, deleting any earlier one.
 */
#include "Framework/Gdi.h"

#include "Framework/WinApp.h"

BOOL CBitmap::LoadBitmap(UINT nIDResource)
{
    return Attach(::LoadBitmapA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(nIDResource)));
}
