// CListCtrl: a list view control. The wrappers are the ListView_ calls of the same name;
// the control does not own the image lists given to it.
#pragma once

#include "Framework/Window.h"

#include <commctrl.h>

class CListCtrl : public CWnd
{
public:
    int GetItemCount() const { return ListView_GetItemCount(m_hWnd); }
    // The new item's index, -1 on failure.
    int InsertItem(int nItem, LPCSTR szText, int nImage)
    {
        LVITEMA item = {};
        item.mask = LVIF_TEXT | LVIF_IMAGE;
        item.iItem = nItem;
        item.pszText = const_cast<LPSTR>(szText);
        item.iImage = nImage;
        return static_cast<int>(SendMessage(LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    }
    BOOL DeleteItem(int nItem) { return ListView_DeleteItem(m_hWnd, nItem); }
    BOOL DeleteAllItems() { return ListView_DeleteAllItems(m_hWnd); }
    BOOL SetItemData(int nItem, DWORD_PTR dwData)
    {
        LVITEMA item = {};
        item.mask = LVIF_PARAM;
        item.iItem = nItem;
        item.lParam = static_cast<LPARAM>(dwData);
        return static_cast<BOOL>(SendMessage(LVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    }
    DWORD_PTR GetItemData(int nItem) const
    {
        LVITEMA item = {};
        item.mask = LVIF_PARAM;
        item.iItem = nItem;
        return SendMessage(LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)) ? static_cast<DWORD_PTR>(item.lParam) : 0;
    }
    std::string GetItemText(int nItem, int nSubItem) const
    {
        char szText[260] = {};
        LVITEMA item = {};
        item.iSubItem = nSubItem;
        item.pszText = szText;
        item.cchTextMax = sizeof szText;
        SendMessage(LVM_GETITEMTEXTA, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(&item));
        return szText;
    }
    // The next item from nItem (-1: from the start) with the state flags (LVNI_SELECTED...).
    int GetNextItem(int nItem, int nFlags) const { return ListView_GetNextItem(m_hWnd, nItem, nFlags); }
    BOOL SetItemState(int nItem, UINT nState, UINT nMask)
    {
        LVITEMA item = {};
        item.stateMask = nMask;
        item.state = nState;
        return static_cast<BOOL>(SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(&item)));
    }
    // The image list of the kind (LVSIL_NORMAL, LVSIL_SMALL) that the control had before.
    HIMAGELIST SetImageList(HIMAGELIST hImageList, int nImageListType)
    { return ListView_SetImageList(m_hWnd, hImageList, nImageListType); }
    BOOL SetBkColor(COLORREF cr) { return ListView_SetBkColor(m_hWnd, cr); }
    BOOL SetTextBkColor(COLORREF cr) { return ListView_SetTextBkColor(m_hWnd, cr); }
    BOOL SetTextColor(COLORREF cr) { return ListView_SetTextColor(m_hWnd, cr); }
    int HitTest(POINT pt, UINT* pFlags = nullptr) const
    {
        LVHITTESTINFO info = {};
        info.pt = pt;
        const int nItem = ListView_HitTest(m_hWnd, &info);
        if (pFlags)
            *pFlags = info.flags;
        return nItem;
    }
};
