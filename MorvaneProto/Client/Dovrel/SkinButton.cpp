/*
 * Draws a button from a set of bitmaps and keeps the check, radio and pointer state that Windows
 * does not keep for an owner-drawn button. Window messages and the parent's click notification
 * change that state and invalidate the window; the next DrawItem picks the image from it through
 * ChooseImage. The radio kind has to be read from the style before the style becomes owner-drawn,
 * which Create and AdoptStyle each do. Checking a radio button sends BM_SETCHECK to its siblings,
 * so skin buttons and system radio buttons can share a group.
 */
#include "MorvaneProto/Client/Dovrel/SkinButton.h"

#include "Framework/DeviceContext.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Client/Dovrel/BitmapToRegion.h"

namespace {

bool IsRadioStyle(LONG_PTR lStyle)
{
    // The button type is a number in the low bits, not a set of flags: BS_RADIOBUTTON is 4 and
    // BS_AUTORADIOBUTTON 9, while a test of bit 4 would also match BS_GROUPBOX, 7.
    const LONG_PTR lType = lStyle & BS_TYPEMASK;
    return lType == BS_RADIOBUTTON || lType == BS_AUTORADIOBUTTON;
}

// A radio button of a group, the class's own or the system's.
bool IsRadioWindow(HWND hWnd)
{
    // A skin button's style says BS_OWNERDRAW, so only its object still knows whether it is a
    // radio button.
    CSkinButton* pSkin = dynamic_cast<CSkinButton*>(CWnd::FromHandlePermanent(hWnd));
    if (pSkin)
        return pSkin->IsRadio();
    char szClass[16] = {};
    ::GetClassNameA(hWnd, szClass, sizeof szClass);
    return ::lstrcmpiA(szClass, "Button") == 0 && IsRadioStyle(::GetWindowLongPtrA(hWnd, GWL_STYLE));
}

HBITMAP LoadResourceBitmap(UINT nID)
{
    return nID ? ::LoadBitmapA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(nID)) : nullptr;
}

} // namespace

CSkinButton::CSkinButton()
    : m_nDrawMode(0), m_nBorder(0), m_nFocusMargin(0), m_nCheck(BST_UNCHECKED), m_bRadio(false), m_bOver(false)
{
}

BOOL CSkinButton::Create(LPCSTR szCaption, DWORD dwStyle, const RECT& rect, CWnd* pParent, UINT nID)
{
    m_bRadio = IsRadioStyle(dwStyle);
    // Only the type is replaced, for example 9 by BS_OWNERDRAW, 11. Other bits such as WS_GROUP
    // stay, and the group walk depends on them.
    dwStyle = (dwStyle & ~static_cast<DWORD>(BS_TYPEMASK)) | BS_OWNERDRAW | WS_CHILD;
    if (!CreateEx(0, "BUTTON", szCaption, dwStyle, rect.left, rect.top, rect.right - rect.left,
                  rect.bottom - rect.top, pParent ? pParent->m_hWnd : nullptr, nID))
        return FALSE;
    return TRUE;
}

void CSkinButton::AdoptStyle()
{
    const LONG_PTR lStyle = GetStyle();
    // An owner-drawn style no longer tells the kind. Going on would clear m_bRadio for a button
    // made by Create, or on a second SetBitmaps.
    if ((lStyle & BS_TYPEMASK) == BS_OWNERDRAW)
        return;
    m_bRadio = IsRadioStyle(lStyle);
    // BM_SETSTYLE styles are the low 16 bits; the window's WS_ bits lie above them and are not
    // passed.
    SetButtonStyle(static_cast<UINT>((lStyle & ~static_cast<LONG_PTR>(BS_TYPEMASK)) | BS_OWNERDRAW) & 0xFFFF, TRUE);
}

BOOL CSkinButton::SetBitmaps(UINT nNormal, UINT nDown, UINT nOver, UINT nDisabled, UINT nFocus, UINT nMask,
                             int nDrawMode, int nBorder, int nFocusMargin)
{
    const UINT anIDs[] = { nNormal, nDown, nOver, nDisabled, nFocus, nMask };
    HBITMAP ahBitmaps[6] = {};
    bool bAll = true;
    for (int i = 0; i < 6; ++i)
    {
        ahBitmaps[i] = LoadResourceBitmap(anIDs[i]);
        // An image that fails to load does not stop the others from being set; it only makes the
        // result false, and drawing falls back to the normal image.
        if (anIDs[i] && !ahBitmaps[i])
            bAll = false;
    }
    const BOOL bSet = SetBitmaps(ahBitmaps[0], ahBitmaps[1], ahBitmaps[2], ahBitmaps[3], ahBitmaps[4], ahBitmaps[5],
                                 nDrawMode, nBorder, nFocusMargin);
    return bSet && bAll;
}

BOOL CSkinButton::SetBitmaps(HBITMAP hNormal, HBITMAP hDown, HBITMAP hOver, HBITMAP hDisabled, HBITMAP hFocus,
                             HBITMAP hMask, int nDrawMode, int nBorder, int nFocusMargin)
{
    m_bmNormal.Attach(hNormal);
    m_bmDown.Attach(hDown);
    m_bmOver.Attach(hOver);
    m_bmDisabled.Attach(hDisabled);
    m_bmFocus.Attach(hFocus);
    m_bmMask.Attach(hMask);
    m_nDrawMode = nDrawMode;
    m_nBorder = nBorder;
    m_nFocusMargin = nFocusMargin;
    // Without a window the bitmaps and settings are only stored. The mask's shape and size are
    // applied by a call made once the window exists.
    if (!m_hWnd)
        return hNormal != nullptr;
    AdoptStyle();
    ApplyMask();
    Invalidate();
    return hNormal != nullptr;
}

void CSkinButton::ApplyMask()
{
    if (!m_bmMask.m_hObject)
    {
        ::SetWindowRgn(m_hWnd, nullptr, TRUE);
        return;
    }
    BITMAP bm = {};
    // In draw mode 0 images are not scaled, so the window takes the mask's size for region and
    // image to match pixel by pixel. In mode 1 the window keeps its size.
    if (m_nDrawMode == 0 && m_bmMask.GetBitmap(&bm))
        SetWindowPos(nullptr, 0, 0, bm.bmWidth, bm.bmHeight, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    HRGN hRegion = BitmapToRegion(m_bmMask, RGB(255, 255, 255));
    // The window owns the region once it has it.
    if (hRegion && !::SetWindowRgn(m_hWnd, hRegion, TRUE))
        ::DeleteObject(hRegion);
}

// The order of the tests is the priority: disabled, down, over, focus, normal. A checked button
// that has the focus and the pointer on it shows the down image.
HBITMAP CSkinButton::ChooseImage(UINT nItemState) const
{
    // A missing image falls back to the normal one. If that is missing too the result is null, and
    // DrawItem draws only the edge, caption and focus rectangle.
    auto pick = [this](const CBitmap& rBitmap) {
        return static_cast<HBITMAP>(rBitmap.m_hObject ? rBitmap.m_hObject : m_bmNormal.m_hObject);
    };
    if (nItemState & ODS_DISABLED)
        return pick(m_bmDisabled);
    if ((nItemState & ODS_SELECTED) || m_nCheck == BST_CHECKED)
        return pick(m_bmDown);
    if (m_bOver)
        return pick(m_bmOver);
    if (nItemState & ODS_FOCUS)
        return pick(m_bmFocus);
    return static_cast<HBITMAP>(m_bmNormal.m_hObject);
}

void CSkinButton::DrawItem(DRAWITEMSTRUCT* pDrawItem)
{
    CDC dc(pDrawItem->hDC);
    RECT rc = pDrawItem->rcItem;
    HBITMAP hImage = ChooseImage(pDrawItem->itemState);
    BITMAP bm = {};
    if (hImage && ::GetObjectA(hImage, sizeof bm, &bm))
    {
        if (m_nDrawMode == 1)
        {
            CDC dcMemory;
            if (dcMemory.CreateCompatibleDC(dc))
            {
                HGDIOBJ hOld = dcMemory.SelectObject(hImage);
                ::StretchBlt(dc, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, dcMemory, 0, 0,
                             bm.bmWidth, bm.bmHeight, SRCCOPY);
                // A bitmap can be selected into only one device context at a time, so it is
                // released before dcMemory goes.
                dcMemory.SelectObject(hOld);
            }
        }
        else
        {
            dc.DrawBitmap(hImage, rc.left, rc.top);
        }
    }
    // Unlike the image choice, this ignores the disabled state: a disabled but checked button
    // shows its disabled image with a sunken edge and a shifted caption.
    const bool bDown = (pDrawItem->itemState & ODS_SELECTED) || m_nCheck == BST_CHECKED;
    if (m_nBorder)
        ::DrawEdge(dc, &rc, bDown ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);

    const std::string sCaption = GetWindowText();
    if (!sCaption.empty())
    {
        const int nOldMode = dc.SetBkMode(TRANSPARENT);
        RECT rcText = rc;
        if (bDown)
            ::OffsetRect(&rcText, 1, 1);
        ::DrawTextA(dc, sCaption.c_str(), -1, &rcText, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        dc.SetBkMode(nOldMode);
    }
    if (m_nFocusMargin && (pDrawItem->itemState & ODS_FOCUS))
    {
        // A margin of 4 on a 100 by 30 button gives a focus rectangle of 92 by 22.
        RECT rcFocus = rc;
        ::InflateRect(&rcFocus, -m_nFocusMargin, -m_nFocusMargin);
        ::DrawFocusRect(dc, &rcFocus);
    }
}

void CSkinButton::SetCheckState(int nCheck)
{
    // Done even when this button is already checked, so a sibling checked in the meantime is still
    // cleared. The siblings receive BST_UNCHECKED, which does not enter this branch, so the
    // messages do not go round in circles.
    if (nCheck == BST_CHECKED && m_bRadio)
        UncheckGroupSiblings();
    if (m_nCheck == nCheck)
        return;
    m_nCheck = nCheck;
    Invalidate(FALSE);
}

void CSkinButton::UncheckGroupSiblings()
{
    // Walks back to the window that starts the group, or to the first sibling if none has
    // WS_GROUP, then forward to the next group. With A (WS_GROUP), B, C and D (WS_GROUP), checking
    // C goes back to A, unchecks A and B, and stops at D.
    HWND hFirst = m_hWnd;
    while (!(::GetWindowLongPtrA(hFirst, GWL_STYLE) & WS_GROUP))
    {
        HWND hPrevious = ::GetWindow(hFirst, GW_HWNDPREV);
        if (!hPrevious)
            break;
        hFirst = hPrevious;
    }
    for (HWND hWnd = hFirst; hWnd; hWnd = ::GetWindow(hWnd, GW_HWNDNEXT))
    {
        // The first window is exempt because it normally carries WS_GROUP itself.
        if (hWnd != hFirst && (::GetWindowLongPtrA(hWnd, GWL_STYLE) & WS_GROUP))
            break;
        if (hWnd != m_hWnd && IsRadioWindow(hWnd))
            ::SendMessageA(hWnd, BM_SETCHECK, BST_UNCHECKED, 0);
    }
}

LRESULT CSkinButton::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case BM_SETCHECK:
        // The system keeps no check state for an owner-drawn button.
        SetCheckState(static_cast<int>(wParam));
        return 0;
    case BM_GETCHECK:
        return m_nCheck;
    case BM_GETSTATE:
        // The pushed and focus bits come from the system; the checked bit is replaced by the state
        // kept here.
        return (Default() & ~static_cast<LRESULT>(BST_CHECKED)) | (m_nCheck == BST_CHECKED ? BST_CHECKED : 0);
    case WM_MOUSEMOVE:
        // A TME_LEAVE request is used up by one WM_MOUSELEAVE, so it is made once on each entry;
        // the leave message clears m_bOver and so prepares the next.
        if (!m_bOver)
        {
            m_bOver = true;
            TRACKMOUSEEVENT track = { sizeof track, TME_LEAVE, m_hWnd, 0 };
            ::TrackMouseEvent(&track);
            Invalidate(FALSE);
        }
        return Default();
    case WM_MOUSELEAVE:
        m_bOver = false;
        Invalidate(FALSE);
        return Default();
    case WM_ERASEBKGND:
        // The image covers the whole button; erasing first would only flicker.
        return TRUE;
    default:
        return CButton::WindowProc(uMsg, wParam, lParam);
    }
}

BOOL CSkinButton::OnChildNotify(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    if (uMsg == WM_COMMAND)
    {
        // A click leaves the check state of a button that is not a radio button alone; that
        // changes only through BM_SETCHECK.
        if (HIWORD(wParam) == BN_CLICKED && m_bRadio)
            SetCheckState(BST_CHECKED);
        // The parent acts on the click as well.
        return FALSE;
    }
    return CButton::OnChildNotify(uMsg, wParam, lParam, pResult);
}
