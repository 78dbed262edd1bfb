// What the client's two skinned property sheets do alike: the tab strip stays hidden (the
// pages are chosen by other means), the pages lie in a fixed area of the background, the
// window takes its background's size, and a press on the background drags the window.
#pragma once

#include "Framework/Gdi.h"
#include "Framework/PropertyPage.h"
#include "Framework/Window.h"

#include <vector>

namespace Zarn {

// Hides the sheet's tab strip, flattens its items and moves it to (x, y).
void HideTabStrip(CWnd& rSheet, int x, int y);
// Moves every page window that exists into the area, repainting.
void PlacePages(const std::vector<CPropertyPage*>& vecPages, const RECT& rcPageArea);
// Loads the background bitmap, makes the window its size without moving it, and centres it.
void FitToBackground(CWnd& rSheet, CBitmap& rBackground, UINT nBitmapId);
// After the default handling of a press on the background: the system moves the window as if
// its caption were dragged.
void DragByBackground(CWnd& rSheet, POINT ptClient);

} // namespace Zarn
