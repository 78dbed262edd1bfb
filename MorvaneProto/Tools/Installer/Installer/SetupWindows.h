// Window helpers that both setup dialogs share.
#pragma once

#include <windows.h>

namespace Zarn {

// A minimised dialog shows its icon in the middle of what is left of it; the dialog's own
// painting does not know about icons. Returns false, painting nothing, when the window is not
// minimised.
inline bool PaintIconIfMinimized(HWND hWnd, HICON hIcon)
{
    if (!::IsIconic(hWnd))
        return false;
    PAINTSTRUCT ps;
    HDC hDC = ::BeginPaint(hWnd, &ps);
    ::SendMessage(hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hDC), 0);
    RECT rc;
    ::GetClientRect(hWnd, &rc);
    const int x = (rc.right - rc.left - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (rc.bottom - rc.top - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
    ::DrawIcon(hDC, x, y, hIcon);
    ::EndPaint(hWnd, &ps);
    return true;
}

} // namespace Zarn
