// CComboBox: a combo box control.
#pragma once

#include "Framework/Window.h"

class CComboBox : public CWnd
{
public:
    // The new item's index; negative (CB_ERR, CB_ERRSPACE) on failure.
    int AddString(LPCSTR szText) { return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(szText))); }
    int SetCurSel(int nIndex) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(nIndex))); }
    int GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
    int GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
};
