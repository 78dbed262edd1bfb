// Whether a text shows whole in a control, measured as the control draws it: in the
// control's own font, against the room the control gives its text (an edit's formatting
// rectangle, a combo box's field beside its button, a label's client area). Safe from a
// driver thread while the control's thread runs its loop.
#pragma once

#include <windows.h>

#include <string>

namespace textfit {

// The text's extent in the control's font: one line, or broken into lines at nWidth.
inline SIZE TextExtentIn(HWND hCtrl, const std::string& sText, int nWidth = 0, UINT uFormat = 0)
{
    HDC hDC = ::GetDC(hCtrl);
    DWORD_PTR uFont = 0;
    ::SendMessageTimeoutA(hCtrl, WM_GETFONT, 0, 0, SMTO_NORMAL, 15000, &uFont);
    const HGDIOBJ hOld = uFont ? ::SelectObject(hDC, reinterpret_cast<HFONT>(uFont)) : nullptr;
    RECT rc = { 0, 0, nWidth, 0 };
    ::DrawTextA(hDC, sText.c_str(), -1, &rc, DT_CALCRECT | uFormat | (nWidth ? DT_WORDBREAK : DT_SINGLELINE));
    if (hOld)
        ::SelectObject(hDC, hOld);
    ::ReleaseDC(hCtrl, hDC);
    return SIZE{ rc.right - rc.left, rc.bottom - rc.top };
}

// The width a single-line text may take: an edit's formatting rectangle, a combo box's field.
inline int TextRoomOf(HWND hCtrl)
{
    char szClass[32] = {};
    ::GetClassNameA(hCtrl, szClass, sizeof szClass);
    if (::lstrcmpiA(szClass, "ComboBox") == 0)
    {
        COMBOBOXINFO info = {};
        info.cbSize = sizeof info;
        if (!::GetComboBoxInfo(hCtrl, &info))
            return 0;
        if (info.hwndItem && info.hwndItem != hCtrl)
            return TextRoomOf(info.hwndItem);
        return info.rcItem.right - info.rcItem.left;
    }
    RECT rc = {};
    if (::lstrcmpiA(szClass, "Edit") == 0)
    {
        DWORD_PTR uDone = 0;
        ::SendMessageTimeoutA(hCtrl, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&rc), SMTO_NORMAL, 15000, &uDone);
    }
    else
    {
        ::GetClientRect(hCtrl, &rc);
    }
    return rc.right - rc.left;
}

inline bool Overlap(const RECT& rcA, const RECT& rcB)
{
    RECT rc = {};
    return ::IntersectRect(&rc, &rcA, &rcB) != FALSE;
}

} // namespace textfit
