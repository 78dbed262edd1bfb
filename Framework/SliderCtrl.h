// CSliderCtrl: a slider (the common control "msctls_trackbar32").
#pragma once

#include "Framework/Window.h"

#include <commctrl.h>

// Sets and reads a trackbar's range and position by sending it messages, so the control itself
// holds all the state.
class CSliderCtrl : public CWnd
{
public:
    void SetRange(int nMin, int nMax, BOOL bRedraw = FALSE)
    {
        // Setting the minimum never redraws, so bRedraw repaints once, with both limits in place.
        SendMessage(TBM_SETRANGEMIN, FALSE, nMin);
        SendMessage(TBM_SETRANGEMAX, bRedraw, nMax);
    }
    int GetRangeMin() const { return static_cast<int>(SendMessage(TBM_GETRANGEMIN)); }
    int GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
    void SetPos(int nPos) { SendMessage(TBM_SETPOS, TRUE, nPos); }
    int GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
};
