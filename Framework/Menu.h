// CMenu: a menu handle, owned when the object loaded or created it. The wrappers are the
// menu calls of the same name.
#pragma once

#include "Framework/WinApp.h"

#include <windows.h>

// Wraps a menu handle with a flag that decides whether DestroyMenu frees it. LoadMenu and
// CreatePopupMenu first drop the menu held so far and then own the new one, while a handle given
// to the constructor is only borrowed. The destructor goes through DestroyMenu too, so a borrowed
// menu outlives the object.
class CMenu
{
public:
    CMenu() : m_hMenu(nullptr), m_bOwned(false) {}
    // A menu of somebody else's (a sub-menu of a loaded menu, a system menu): not owned.
    explicit CMenu(HMENU hMenu) : m_hMenu(hMenu), m_bOwned(false) {}
    ~CMenu() { DestroyMenu(); }

    HMENU m_hMenu;
    operator HMENU() const { return m_hMenu; }

    // A menu of the program's resources.
    BOOL LoadMenu(UINT nIDResource)
    {
        // Must come before the assignment, or the handle of an owned menu would be lost.
        DestroyMenu();
        m_hMenu = ::LoadMenuA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(nIDResource));
        // A failed load leaves a null handle that is not owned, and the caller gets FALSE.
        m_bOwned = m_hMenu != nullptr;
        return m_bOwned;
    }
    BOOL CreatePopupMenu()
    {
        DestroyMenu();
        m_hMenu = ::CreatePopupMenu();
        m_bOwned = m_hMenu != nullptr;
        return m_bOwned;
    }
    BOOL DestroyMenu()
    {
        const BOOL bDestroyed = m_bOwned && m_hMenu ? ::DestroyMenu(m_hMenu) : FALSE;
        // Cleared so that a second call, or the destructor after it, does not destroy the same
        // menu twice.
        m_hMenu = nullptr;
        m_bOwned = false;
        return bDestroyed;
    }

    // The sub-menu still belongs to this menu; wrap it with CMenu(HMENU), which does not own it.
    HMENU GetSubMenu(int nPos) const { return ::GetSubMenu(m_hMenu, nPos); }
    int GetMenuItemCount() const { return ::GetMenuItemCount(m_hMenu); }
    UINT GetMenuItemID(int nPos) const { return ::GetMenuItemID(m_hMenu, nPos); }
    int GetMenuString(UINT nIDItem, LPSTR szText, int nMaxCount, UINT nFlags) const
    { return ::GetMenuStringA(m_hMenu, nIDItem, szText, nMaxCount, nFlags); }
    BOOL AppendMenu(UINT nFlags, UINT_PTR nIDNewItem = 0, LPCSTR szNewItem = nullptr)
    { return ::AppendMenuA(m_hMenu, nFlags, nIDNewItem, szNewItem); }
    BOOL InsertMenu(UINT nPosition, UINT nFlags, UINT_PTR nIDNewItem = 0, LPCSTR szNewItem = nullptr)
    { return ::InsertMenuA(m_hMenu, nPosition, nFlags, nIDNewItem, szNewItem); }
    UINT EnableMenuItem(UINT nIDEnableItem, UINT nEnable) { return static_cast<UINT>(::EnableMenuItem(m_hMenu, nIDEnableItem, nEnable)); }
    DWORD CheckMenuItem(UINT nIDCheckItem, UINT nCheck) { return ::CheckMenuItem(m_hMenu, nIDCheckItem, nCheck); }
    BOOL SetDefaultItem(UINT uItem, BOOL bByPos = FALSE) { return ::SetMenuDefaultItem(m_hMenu, uItem, bByPos); }
    UINT GetDefaultItem(UINT gmdiFlags, BOOL bByPos = FALSE) const { return ::GetMenuDefaultItem(m_hMenu, bByPos, gmdiFlags); }
    BOOL TrackPopupMenu(UINT nFlags, int x, int y, HWND hWndOwner) const
    { return ::TrackPopupMenu(m_hMenu, nFlags, x, y, 0, hWndOwner, nullptr); }

private:
    // A copy would give one handle two owners, each destroying it.
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;
    bool m_bOwned;
};
