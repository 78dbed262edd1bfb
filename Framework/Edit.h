// CEdit: an edit control.
#pragma once

#include "Framework/Window.h"

// Turns each call into one EM_ message for the bound window; ReplaceSel passes TRUE, so the user
// can undo the replacement.
class CEdit : public CWnd
{
public:
    void SetSel(int nStart, int nEnd) { SendMessage(EM_SETSEL, static_cast<WPARAM>(nStart), nEnd); }
    void ReplaceSel(LPCSTR szText) { SendMessage(EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(szText)); }
    void SetLimitText(UINT nMax) { SendMessage(EM_SETLIMITTEXT, nMax); }
    BOOL SetReadOnly(BOOL bReadOnly = TRUE) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, bReadOnly)); }
};
