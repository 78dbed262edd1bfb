// CTrayIcon: the client's icon in the notification area, with its own hidden window.
//
// The hidden window receives the icon's callback message: a right click shows the first
// sub-menu of the menu resource whose id is the icon's id, at the cursor, with the default
// item bold; a double click posts the default item's command. Both go to the target
// window: the one set with SetTargetWnd, else the application's main window, else the
// parent given to Create, else the hidden window itself.
//
// The icon can run through a list of icons on a timer; stopping puts back the icon that
// showed when the animation started. An add that the shell refuses (no notification area
// yet) is kept pending and tried again when the shell announces "TaskbarCreated" or the
// work area changes; an icon that was added is not added again on those messages.
//
// Ownership: icons given by handle stay the caller's; icons loaded from resource ids are
// the object's. Destroying the object removes the icon and the hidden window. All calls on
// the thread that created it (the user-interface thread).
#pragma once

#include "Framework/Window.h"

#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

class CTrayIcon : public CWnd
{
public:
    CTrayIcon();
    ~CTrayIcon() override;

    // Makes the hidden window and, when bShow, adds the icon. False when the window could
    // not be made or the shell refused the icon (then the add is pending).
    BOOL Create(CWnd* pParent, UINT uCallbackMessage, const char* szToolTip, HICON hIcon, UINT uID,
                BOOL bShow = TRUE);
    // Removes the icon and the hidden window; Create may be called again afterwards.
    void Destroy();

    UINT GetID() const { return m_nid.uID; }
    UINT GetCallbackMessage() const { return m_nid.uCallbackMessage; }
    HWND GetTargetWnd() const;
    void SetTargetWnd(HWND hTarget) { m_hTarget = hTarget; }

    // The icon shown (or to be shown when the icon is hidden).
    BOOL SetIcon(HICON hIcon);
    BOOL SetIcon(UINT uIconID);
    HICON GetIcon() const { return m_nid.hIcon; }
    BOOL SetTooltipText(const char* szTip);
    std::string GetTooltipText() const;

    BOOL AddIcon();
    BOOL RemoveIcon();
    BOOL HideIcon();
    BOOL ShowIcon();
    // The shell holds the icon now.
    bool IsIconAdded() const { return m_bAdded; }
    // An add failed and waits for the shell.
    bool IsAddPending() const { return m_bAddPending; }

    // The default menu item, by command id or (bByPosition) by position in the sub-menu.
    BOOL SetMenuDefaultItem(UINT uItem, BOOL bByPosition);
    void GetMenuDefaultItem(UINT& uItem, BOOL& bByPosition) const;

    // The animation's icons: loaded from the resource ids uFirstIconID to uLastIconID
    // inclusive (false when one is missing; the list is then empty), or given by handle.
    BOOL SetIconList(UINT uFirstIconID, UINT uLastIconID);
    BOOL SetIconList(const std::vector<HICON>& vecIcons);
    const std::vector<HICON>& GetIconList() const { return m_vecIcons; }
    // Shows the list's icons in turn, one per uDelayMs, for nSeconds (0 or less: until
    // stopped). A second call while running restarts the cycle and keeps the icon to put back.
    BOOL Animate(UINT uDelayMs, int nSeconds = 0);
    // Shows the list's next icon.
    BOOL StepAnimation();
    BOOL StopAnimation();
    bool IsAnimating() const { return m_bAnimating; }

    // The registered "TaskbarCreated" message.
    static UINT TaskbarCreatedMessage();
    // The window class of the hidden window, for finding it.
    static const char* const sc_szWindowClass;

protected:
    // Every call of the shell goes through here.
    virtual BOOL NotifyShell(DWORD dwMessage, NOTIFYICONDATAA* pData);
    // The icon's callback: uEvent is the mouse message.
    virtual LRESULT OnTrayNotification(WPARAM wParam, LPARAM lEvent);

    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(UINT_PTR nIDEvent) override;

private:
    void ShowMenu();
    void SendDefaultCommand();
    // The menu's default item as a command id, 0 when there is none.
    UINT DefaultCommand(HMENU hSubMenu) const;
    void ModifyShown(UINT uFlags);
    void FreeLoadedIcons();

    NOTIFYICONDATAA m_nid;
    HWND m_hParent;
    HWND m_hTarget;
    bool m_bAdded;
    bool m_bAddPending;
    bool m_bHidden;
    UINT m_uDefaultItem;
    BOOL m_bDefaultByPosition;
    std::vector<HICON> m_vecIcons;
    bool m_bIconsLoaded;
    bool m_bAnimating;
    HICON m_hSavedIcon;
    size_t m_nCurrentIcon;
    DWORD m_dwAnimationStart;
    DWORD m_dwAnimationMs;
};
