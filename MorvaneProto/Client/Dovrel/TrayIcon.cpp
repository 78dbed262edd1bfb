/*
 * Keeps one record, m_nid, of how the icon should look, and passes changes on to the shell only
 * while the shell holds the icon. The flags for added, pending and hidden decide whether a call or
 * a shell message leads to an add. Create has to make the hidden window first, because the shell's
 * callback, its announcements and the animation timer all arrive there. The callback leads to the
 * menu or the default command, while each timer step goes through SetIcon like any other icon
 * change.
 */
#include "MorvaneProto/Client/Dovrel/TrayIcon.h"

#include "Framework/WinApp.h"

#include <cstring>
#include <mutex>

namespace {

const UINT_PTR cuAnimationTimer = 1;

void RegisterWindowClass()
{
    static std::once_flag s_Once;
    // A class name can be registered only once in a process, however many icons are made. The
    // result is not looked at: without the class, CreateEx fails in Create.
    std::call_once(s_Once, [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = &::DefWindowProcA;
        wc.hInstance = CWinApp::GetResourceInstance();
        wc.lpszClassName = CTrayIcon::sc_szWindowClass;
        ::RegisterClassA(&wc);
    });
}

} // namespace

const char* const CTrayIcon::sc_szWindowClass = "TavonTrayIconWindow";

CTrayIcon::CTrayIcon()
    : m_nid(), m_hParent(nullptr), m_hTarget(nullptr), m_bAdded(false), m_bAddPending(false), m_bHidden(true),
      m_uDefaultItem(0), m_bDefaultByPosition(FALSE), m_bIconsLoaded(false), m_bAnimating(false),
      m_hSavedIcon(nullptr), m_nCurrentIcon(0), m_dwAnimationStart(0), m_dwAnimationMs(0)
{
    m_nid.cbSize = sizeof m_nid;
}

CTrayIcon::~CTrayIcon()
{
    // Comes before the icons are freed, so the shell no longer shows one of them. In a destructor
    // the virtual NotifyShell resolves to this class's own, so a derived class that overrides it
    // must call Destroy in its own destructor to have it used.
    Destroy();
    FreeLoadedIcons();
}

UINT CTrayIcon::TaskbarCreatedMessage()
{
    static const UINT s_uMessage = ::RegisterWindowMessageA("TaskbarCreated");
    return s_uMessage;
}

BOOL CTrayIcon::Create(CWnd* pParent, UINT uCallbackMessage, const char* szToolTip, HICON hIcon, UINT uID,
                       BOOL bShow)
{
    if (m_hWnd)
        return FALSE;
    RegisterWindowClass();
    // A top-level window, though never shown: "TaskbarCreated" is broadcast only to
    // top-level windows, so a message-only window would miss it.
    if (!CreateEx(0, sc_szWindowClass, "", WS_POPUP, 0, 0, 0, 0, nullptr, 0))
        return FALSE;
    m_hParent = pParent ? pParent->m_hWnd : nullptr;

    // Starts from an empty record, so a Create after Destroy carries over no old icon or tip. The
    // target window, default item and icon list are not reset.
    m_nid = NOTIFYICONDATAA();
    m_nid.cbSize = sizeof m_nid;
    m_nid.hWnd = m_hWnd;
    m_nid.uID = uID;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_nid.uCallbackMessage = uCallbackMessage;
    m_nid.hIcon = hIcon;
    ::lstrcpynA(m_nid.szTip, szToolTip ? szToolTip : "", sizeof m_nid.szTip);
    m_bAdded = false;
    m_bAddPending = false;
    m_bHidden = !bShow;
    // After a refused add the window stays, so that the shell's announcement can reach it; a
    // second Create then returns FALSE until Destroy is called.
    return bShow ? AddIcon() : TRUE;
}

void CTrayIcon::Destroy()
{
    if (m_bAnimating)
    {
        // The saved icon is not put back, as StopAnimation would do: the icon is removed right
        // after.
        KillTimer(cuAnimationTimer);
        m_bAnimating = false;
    }
    // Before the window goes: the shell knows the icon by its window and id, and an icon whose
    // window has gone can linger in the notification area.
    RemoveIcon();
    if (m_hWnd)
        DestroyWindow();
}

HWND CTrayIcon::GetTargetWnd() const
{
    if (m_hTarget)
        return m_hTarget;
    // Looked up at each call, so a main window made after Create is used from then on.
    CWinApp* pApp = CWinApp::GetApp();
    if (pApp && pApp->m_pMainWnd && pApp->m_pMainWnd->m_hWnd)
        return pApp->m_pMainWnd->m_hWnd;
    return m_hParent ? m_hParent : m_hWnd;
}

BOOL CTrayIcon::NotifyShell(DWORD dwMessage, NOTIFYICONDATAA* pData)
{
    return ::Shell_NotifyIconA(dwMessage, pData);
}

void CTrayIcon::ModifyShown(UINT uFlags)
{
    // Not held by the shell, the icon needs no message: m_nid has the change, and AddIcon sends it
    // whole.
    if (!m_bAdded)
        return;
    // The flags tell the shell which fields to take, so they are set on a copy and m_nid keeps its
    // full set.
    NOTIFYICONDATAA nid = m_nid;
    nid.uFlags = uFlags;
    NotifyShell(NIM_MODIFY, &nid);
}

BOOL CTrayIcon::SetIcon(HICON hIcon)
{
    m_nid.hIcon = hIcon;
    ModifyShown(NIF_ICON);
    return TRUE;
}

BOOL CTrayIcon::SetIcon(UINT uIconID)
{
    // Shared: the system frees it, and the same id gives the same handle each time.
    HICON hIcon = static_cast<HICON>(::LoadImageA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(uIconID), IMAGE_ICON,
                                                  ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON),
                                                  LR_SHARED));
    return hIcon ? SetIcon(hIcon) : FALSE;
}

// A null text gives an empty tip, and a long one is cut to fit szTip with its terminating zero.
BOOL CTrayIcon::SetTooltipText(const char* szTip)
{
    ::lstrcpynA(m_nid.szTip, szTip ? szTip : "", sizeof m_nid.szTip);
    ModifyShown(NIF_TIP);
    return TRUE;
}

std::string CTrayIcon::GetTooltipText() const
{
    return m_nid.szTip;
}

BOOL CTrayIcon::AddIcon()
{
    if (!m_hWnd)
        return FALSE;
    // Cleared before the shell is asked, so that a refused add still counts as wanted and is tried
    // again.
    m_bHidden = false;
    if (m_bAdded)
        return TRUE;
    NOTIFYICONDATAA nid = m_nid;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_bAdded = NotifyShell(NIM_ADD, &nid) != FALSE;
    // Without a notification area yet (the shell still starting), the add waits for the
    // shell to announce itself.
    m_bAddPending = !m_bAdded;
    return m_bAdded ? TRUE : FALSE;
}

BOOL CTrayIcon::RemoveIcon()
{
    // Otherwise an icon removed while its add was pending would appear at the shell's next
    // announcement.
    m_bAddPending = false;
    if (!m_bAdded)
        return TRUE;
    NOTIFYICONDATAA nid = m_nid;
    nid.uFlags = 0;
    // Whatever the shell answers, the icon counts as removed from here on; its answer is only
    // returned.
    m_bAdded = false;
    return NotifyShell(NIM_DELETE, &nid);
}

BOOL CTrayIcon::HideIcon()
{
    const BOOL bRemoved = RemoveIcon();
    m_bHidden = true;
    return bRemoved;
}

BOOL CTrayIcon::ShowIcon()
{
    return AddIcon();
}

BOOL CTrayIcon::SetMenuDefaultItem(UINT uItem, BOOL bByPosition)
{
    m_uDefaultItem = uItem;
    m_bDefaultByPosition = bByPosition;
    return TRUE;
}

void CTrayIcon::GetMenuDefaultItem(UINT& uItem, BOOL& bByPosition) const
{
    uItem = m_uDefaultItem;
    bByPosition = m_bDefaultByPosition;
}

void CTrayIcon::FreeLoadedIcons()
{
    // Only icons loaded here are destroyed; handles given by the caller are just dropped from the
    // list.
    if (m_bIconsLoaded)
        for (HICON hIcon : m_vecIcons)
            ::DestroyIcon(hIcon);
    m_vecIcons.clear();
    m_bIconsLoaded = false;
}

BOOL CTrayIcon::SetIconList(UINT uFirstIconID, UINT uLastIconID)
{
    // Refused while running, because m_nCurrentIcon indexes the list and the shell may be showing
    // one of its icons.
    if (m_bAnimating || uFirstIconID > uLastIconID)
        return FALSE;
    FreeLoadedIcons();
    // Set before loading, so that a failure part-way frees what was loaded: for ids 10 to 12 with
    // 12 missing, 10 and 11 are destroyed and the list is left empty.
    m_bIconsLoaded = true;
    for (UINT uID = uFirstIconID; uID <= uLastIconID; ++uID)
    {
        HICON hIcon = static_cast<HICON>(::LoadImageA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(uID), IMAGE_ICON,
                                                      ::GetSystemMetrics(SM_CXSMICON),
                                                      ::GetSystemMetrics(SM_CYSMICON), 0));
        if (!hIcon)
        {
            FreeLoadedIcons();
            return FALSE;
        }
        m_vecIcons.push_back(hIcon);
    }
    return TRUE;
}

BOOL CTrayIcon::SetIconList(const std::vector<HICON>& vecIcons)
{
    if (m_bAnimating)
        return FALSE;
    // Also leaves m_bIconsLoaded false, which keeps the caller's handles from being destroyed
    // later.
    FreeLoadedIcons();
    m_vecIcons = vecIcons;
    return TRUE;
}

BOOL CTrayIcon::Animate(UINT uDelayMs, int nSeconds)
{
    if (!m_hWnd || m_vecIcons.empty())
        return FALSE;
    // A restart keeps the icon saved at the first start: that is the one to put back.
    if (!m_bAnimating)
        m_hSavedIcon = m_nid.hIcon;
    m_nCurrentIcon = 0;
    m_dwAnimationStart = ::GetTickCount();
    m_dwAnimationMs = nSeconds > 0 ? static_cast<DWORD>(nSeconds) * 1000u : 0;
    // A timer with the same id on the same window is replaced, so a restart does not run two. The
    // first icon of the list shows after uDelayMs, not at once.
    if (!SetTimer(cuAnimationTimer, uDelayMs))
        return FALSE;
    m_bAnimating = true;
    return TRUE;
}

BOOL CTrayIcon::StepAnimation()
{
    if (m_vecIcons.empty())
        return FALSE;
    SetIcon(m_vecIcons[m_nCurrentIcon]);
    // Names the icon to show next, not the one showing; with three icons it runs 0, 1, 2, 0.
    m_nCurrentIcon = (m_nCurrentIcon + 1) % m_vecIcons.size();
    return TRUE;
}

BOOL CTrayIcon::StopAnimation()
{
    // Without a running animation m_hSavedIcon may be null or out of date, so it must not be put
    // back.
    if (!m_bAnimating)
        return FALSE;
    KillTimer(cuAnimationTimer);
    m_bAnimating = false;
    SetIcon(m_hSavedIcon);
    return TRUE;
}

void CTrayIcon::OnTimer(UINT_PTR nIDEvent)
{
    // KillTimer does not take back a timer message already queued; m_bAnimating keeps a late one
    // from covering the restored icon.
    if (nIDEvent != cuAnimationTimer || !m_bAnimating)
    {
        CWnd::OnTimer(nIDEvent);
        return;
    }
    // The unsigned difference holds when the tick count wraps: from 0xFFFFFF00 to 0x100 is 512 ms.
    // The time is checked only on a tick, so with a delay of 400 ms a one-second run ends at about
    // 1200 ms.
    if (m_dwAnimationMs && ::GetTickCount() - m_dwAnimationStart >= m_dwAnimationMs)
        StopAnimation();
    else
        StepAnimation();
}

LRESULT CTrayIcon::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Before Create the callback message is zero, which is also WM_NULL, so zero must not match.
    if (uMsg == m_nid.uCallbackMessage && m_nid.uCallbackMessage)
        return OnTrayNotification(wParam, lParam);
    if (uMsg == TaskbarCreatedMessage() || (uMsg == WM_SETTINGCHANGE && wParam == SPI_SETWORKAREA))
    {
        // Only an add that failed is made again; see the class comment.
        if (m_bAddPending && !m_bHidden)
            AddIcon();
        return 0;
    }
    return CWnd::WindowProc(uMsg, wParam, lParam);
}

LRESULT CTrayIcon::OnTrayNotification(WPARAM wParam, LPARAM lEvent)
{
    // The shell sends the icon's id in wParam and the mouse message in lParam.
    if (wParam != m_nid.uID)
        return 0;
    switch (LOWORD(lEvent))
    {
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU:
        ShowMenu();
        break;
    case WM_LBUTTONDBLCLK:
        SendDefaultCommand();
        break;
    default:
        break;
    }
    return 1;
}

UINT CTrayIcon::DefaultCommand(HMENU hSubMenu) const
{
    if (!m_bDefaultByPosition)
        return m_uDefaultItem;
    const UINT uID = ::GetMenuItemID(hSubMenu, static_cast<int>(m_uDefaultItem));
    // GetMenuItemID gives -1 for a position that does not exist or opens a sub-menu; both become
    // 0, meaning no command.
    return uID == static_cast<UINT>(-1) ? 0 : uID;
}

void CTrayIcon::ShowMenu()
{
    HMENU hMenu = ::LoadMenuA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(m_nid.uID));
    if (!hMenu)
        return;
    HMENU hSubMenu = ::GetSubMenu(hMenu, 0);
    if (hSubMenu)
    {
        // Position 0 is a real item while command id 0 means none, so zero counts only when the
        // default is given by position.
        if (m_uDefaultItem || m_bDefaultByPosition)
            ::SetMenuDefaultItem(hSubMenu, m_uDefaultItem, m_bDefaultByPosition);
        POINT pt = {};
        ::GetCursorPos(&pt);
        HWND hTarget = GetTargetWnd();
        // The owner must be in front, or the menu stays open when the user clicks elsewhere;
        // the empty message afterwards lets a second right click open it again at once.
        ::SetForegroundWindow(hTarget);
        ::TrackPopupMenu(hSubMenu, TPM_LEFTALIGN | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hTarget, nullptr);
        ::PostMessageA(hTarget, WM_NULL, 0, 0);
    }
    ::DestroyMenu(hMenu);
}

void CTrayIcon::SendDefaultCommand()
{
    HMENU hMenu = ::LoadMenuA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(m_nid.uID));
    if (!hMenu)
        return;
    HMENU hSubMenu = ::GetSubMenu(hMenu, 0);
    // Read while the menu still exists, since a default given by position needs it. Without the
    // menu or its first sub-menu no command is sent, even for a default given by id.
    const UINT uCommand = hSubMenu ? DefaultCommand(hSubMenu) : 0;
    ::DestroyMenu(hMenu);
    if (!uCommand)
        return;
    HWND hTarget = GetTargetWnd();
    ::SetForegroundWindow(hTarget);
    // Posted, as a menu posts its commands: the handler may open a modal box, and the
    // shell's notification should not wait for it.
    ::PostMessageA(hTarget, WM_COMMAND, MAKEWPARAM(uCommand, 0), 0);
}
