// CProgressCtrl: a progress bar (the common control "msctls_progress32").
#pragma once

#include "Framework/Window.h"

#include <commctrl.h>

// Sends PBM_ messages to the bound progress bar and casts the answers back to plain types. Range
// and position live in the control, so the object keeps no copy of them.
class CProgressCtrl : public CWnd
{
public:
    // The previous range, packed as PBM_SETRANGE32 answers it.
    LRESULT SetRange32(int nLower, int nUpper) { return SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(nLower), nUpper); }
    void GetRange(int& rnLower, int& rnUpper) const
    {
        // Both limits come back through this structure, so the message's own result, a single
        // limit, is ignored. Zeroed first, it yields 0 and 0 if nothing fills it.
        PBRANGE range = {};
        SendMessage(PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
        rnLower = range.iLow;
        rnUpper = range.iHigh;
    }
    // Each answers the previous position.
    int SetPos(int nPos) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(nPos))); }
    int OffsetPos(int nPos) { return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(nPos))); }
    int GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
    COLORREF SetBarColor(COLORREF crBar) { return static_cast<COLORREF>(SendMessage(PBM_SETBARCOLOR, 0, static_cast<LPARAM>(crBar))); }
    COLORREF SetBkColor(COLORREF crBack) { return static_cast<COLORREF>(SendMessage(PBM_SETBKCOLOR, 0, static_cast<LPARAM>(crBack))); }
};
