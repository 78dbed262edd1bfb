// CListBox: a list box control. The wrappers are the LB_ messages of the same name. An
// owner-drawn list box draws and measures its items in DrawItem and MeasureItem, which the
// parent's WM_DRAWITEM and WM_MEASUREITEM reach through OnChildNotify.
#pragma once

#include "Framework/Window.h"

#include <string>

class CListBox : public CWnd
{
public:
    int GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }
    // The new item's index; LB_ERR or LB_ERRSPACE on failure.
    int AddString(LPCSTR szText) { return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(szText))); }
    void ResetContent() { SendMessage(LB_RESETCONTENT); }
    int GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }
    // -1 clears the selection; LB_ERR then too.
    int SetCurSel(int nSelect) { return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(nSelect))); }
    int GetTextLen(int nIndex) const { return static_cast<int>(SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(nIndex))); }
    // The item's text, read into a buffer of its own length; empty for a bad index.
    std::string GetText(int nIndex) const
    {
        const int nLength = GetTextLen(nIndex);
        if (nLength <= 0)
            return std::string();
        std::string sText(static_cast<size_t>(nLength) + 1, '\0');
        const int nCopied = static_cast<int>(SendMessage(LB_GETTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(&sText[0])));
        sText.resize(nCopied > 0 ? static_cast<size_t>(nCopied) : 0);
        return sText;
    }
    int GetItemRect(int nIndex, RECT* pRect) const
    { return static_cast<int>(SendMessage(LB_GETITEMRECT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(pRect))); }
    int GetTopIndex() const { return static_cast<int>(SendMessage(LB_GETTOPINDEX)); }
    // The item nearest the point (client coordinates); bOutside is set when the point lies
    // outside every item.
    UINT ItemFromPoint(POINT pt, BOOL& bOutside) const
    {
        const DWORD dwResult = static_cast<DWORD>(SendMessage(LB_ITEMFROMPOINT, 0, MAKELPARAM(pt.x, pt.y)));
        bOutside = HIWORD(dwResult) != 0;
        return LOWORD(dwResult);
    }

    virtual void DrawItem(DRAWITEMSTRUCT*) {}
    virtual void MeasureItem(MEASUREITEMSTRUCT*) {}

protected:
    BOOL OnChildNotify(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT* pResult) override
    {
        if (uMsg == WM_DRAWITEM)
            DrawItem(reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
        else if (uMsg == WM_MEASUREITEM)
            MeasureItem(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
        else
            return CWnd::OnChildNotify(uMsg, wParam, lParam, pResult);
        *pResult = TRUE;
        return TRUE;
    }
};
