// CSkinButton: an owner-drawn button that shows bitmaps: normal, down (pressed or checked),
// over (the pointer is on it), disabled and focus, and takes the shape of a mask bitmap
// (its window region is the mask's non-white pixels, so whatever is behind shows through
// the white parts).
//
// A button created or bound with a radio-button style becomes owner-drawn (Windows draws
// no owner-drawn radio buttons) and the class does the radio work itself: a click checks
// it, and checking it, by a click or by BM_SETCHECK, unchecks the other radio buttons of
// its group (its siblings from the previous WS_GROUP window to the next). BM_GETCHECK and
// BM_SETCHECK work on every skin button. A click reaches the button through its parent's
// WM_COMMAND, which the framework hands to the control's object first: the parent must be
// a window of the framework.
//
// The object owns its bitmaps; the window region belongs to the window. Used on the
// thread of its window only.
#pragma once

#include "Framework/Button.h"
#include "Framework/Gdi.h"

class CSkinButton : public CButton
{
public:
    CSkinButton();

    // Makes the button as a child of pParent. A radio style (BS_RADIOBUTTON,
    // BS_AUTORADIOBUTTON) makes a radio button of the class's; any other becomes a push
    // button drawn by the class.
    BOOL Create(LPCSTR szCaption, DWORD dwStyle, const RECT& rect, CWnd* pParent, UINT nID);

    // Images by resource id, 0 for none. Without a disabled image the disabled button
    // shows the normal one; without a focus image the focused button shows the normal one.
    // With a mask, the region is the mask's non-white part and, in draw mode 0, the button
    // takes the mask's size. Draw mode 0 draws each image unscaled at the top left, 1
    // stretches it over the button. A border other than 0 draws a raised (sunken when down)
    // edge; a focus margin other than 0 draws the focus rectangle that far inside the edge.
    // False when an image asked for could not be loaded.
    BOOL SetBitmaps(UINT nNormal, UINT nDown, UINT nOver, UINT nDisabled, UINT nFocus, UINT nMask,
                    int nDrawMode = 0, int nBorder = 0, int nFocusMargin = 0);
    // The same with bitmaps made elsewhere; the button takes them over.
    BOOL SetBitmaps(HBITMAP hNormal, HBITMAP hDown, HBITMAP hOver, HBITMAP hDisabled, HBITMAP hFocus,
                    HBITMAP hMask, int nDrawMode = 0, int nBorder = 0, int nFocusMargin = 0);

    bool IsRadio() const { return m_bRadio; }
    bool IsPointerOver() const { return m_bOver; }
    // The image the button shows in a drawing state (ODS_ flags) with its current check and
    // pointer state.
    HBITMAP ChooseImage(UINT nItemState) const;

    void DrawItem(DRAWITEMSTRUCT* pDrawItem) override;

protected:
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    BOOL OnChildNotify(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

private:
    // Takes the radio kind from the window's style and makes the window owner-drawn.
    void AdoptStyle();
    void SetCheckState(int nCheck);
    void UncheckGroupSiblings();
    void ApplyMask();

    CBitmap m_bmNormal;
    CBitmap m_bmDown;
    CBitmap m_bmOver;
    CBitmap m_bmDisabled;
    CBitmap m_bmFocus;
    CBitmap m_bmMask;
    int m_nDrawMode;
    int m_nBorder;
    int m_nFocusMargin;
    int m_nCheck;
    bool m_bRadio;
    bool m_bOver;
};
