/*
 * Routes the messages of bound windows to their C++ objects. CreateEx arms a thread hook that
 * calls SubclassWindow while the system is still creating the window; this enters the handle in a
 * locked map and installs WindowProcEntry. From then on each message goes from WindowProcEntry
 * through the map to the virtual WindowProc and its handler, and Default passes it to the replaced
 * procedure. m_msgCurrent carries the message between these steps, so it is saved and restored
 * around every dispatch. WM_NCDESTROY undoes the binding, and PostNcDestroy is the last call on
 * the object.
 */
#include "Framework/Window.h"

#include "Framework/WinApp.h"

#include <exception>
#include <mutex>
#include <unordered_map>

namespace {

// Handle map: process-wide, since windows of several threads are bound at once.
std::mutex& MapLock()
{
    // Built on first use, so the lock and the map are ready even for a window object constructed
    // during static initialisation.
    static std::mutex s_Lock;
    return s_Lock;
}

std::unordered_map<HWND, CWnd*>& HandleMap()
{
    static std::unordered_map<HWND, CWnd*> s_Map;
    return s_Map;
}

// The object waiting for the next window this thread creates.
thread_local CWnd* t_pWndInit = nullptr;

bool IsImeWindow(HWND hWnd)
{
    // The input-method windows that the system makes beside a thread's first top-level
    // window are never the window being created.
    char szClass[32] = {};
    ::GetClassNameA(hWnd, szClass, sizeof szClass);
    return ::lstrcmpiA(szClass, "IME") == 0 || ::lstrcmpiA(szClass, "MSCTFIME UI") == 0;
}

} // namespace

CWnd::CWnd() : m_hWnd(nullptr), m_pfnSuper(nullptr), m_msgCurrent()
{
}

CWnd::~CWnd()
{
    if (m_hWnd)
        UnsubclassWindow();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd)
{
    // The lock covers the lookup alone; it does not keep the returned object alive.
    std::lock_guard<std::mutex> lock(MapLock());
    auto iter = HandleMap().find(hWnd);
    return iter == HandleMap().end() ? nullptr : iter->second;
}

BOOL CWnd::SubclassWindow(HWND hWnd)
{
    if (m_hWnd || !::IsWindow(hWnd))
        return FALSE;
    {
        // The map entry comes before the procedure is swapped, because WindowProcEntry finds its
        // object through it. A handle that is already in the map makes emplace fail, and nothing
        // has been changed by then. The mutex is not recursive, so the scope ends before any
        // further window call.
        std::lock_guard<std::mutex> lock(MapLock());
        if (!HandleMap().emplace(hWnd, this).second)
            return FALSE;
    }
    m_hWnd = hWnd;
    m_pfnSuper = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CWnd::WindowProcEntry)));
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent)
{
    return SubclassWindow(::GetDlgItem(pParent->m_hWnd, nID));
}

HWND CWnd::UnsubclassWindow()
{
    HWND hWnd = m_hWnd;
    if (!hWnd)
        return nullptr;
    // The procedure goes back only to a window that still exists; the map entry is erased in
    // either case, since the system can reuse the handle value for a later window.
    if (m_pfnSuper && ::IsWindow(hWnd))
        ::SetWindowLongPtrA(hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    {
        std::lock_guard<std::mutex> lock(MapLock());
        HandleMap().erase(hWnd);
    }
    m_hWnd = nullptr;
    m_pfnSuper = nullptr;
    return hWnd;
}

BOOL CWnd::CreateEx(DWORD dwExStyle, LPCSTR szClassName, LPCSTR szWindowName, DWORD dwStyle,
                    int x, int y, int nWidth, int nHeight, HWND hWndParent, UINT_PTR nIDOrMenu)
{
    HWND hWnd;
    {
        // The scope removes the hook as soon as the call returns, so a window created later on
        // this thread is not bound to this object by mistake.
        CCreationHook hook(this);
        hWnd = ::CreateWindowExA(dwExStyle, szClassName, szWindowName, dwStyle, x, y, nWidth, nHeight,
                                 hWndParent, reinterpret_cast<HMENU>(nIDOrMenu), CWinApp::GetResourceInstance(), nullptr);
    }
    // The hook may have bound the object before creation failed. If no WM_NCDESTROY has unbound
    // it, the dead handle is dropped here, as SubclassWindow refuses an object whose m_hWnd is
    // set.
    if (!hWnd && m_hWnd)
        UnsubclassWindow();
    return hWnd != nullptr;
}

BOOL CWnd::DestroyWindow()
{
    return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE;
}

std::string CWnd::GetWindowText() const
{
    const int nLength = ::GetWindowTextLengthA(m_hWnd);
    // One character more than the text for the terminator: "Open" has length 4 and needs 5. The
    // reported length may exceed the real one, so the string is cut to the count actually copied.
    std::string sText(static_cast<size_t>(nLength) + 1, '\0');
    const int nCopied = ::GetWindowTextA(m_hWnd, &sText[0], nLength + 1);
    sText.resize(nCopied > 0 ? static_cast<size_t>(nCopied) : 0);
    return sText;
}

BOOL CWnd::ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags)
{
    const LONG_PTR lOld = GetStyle();
    // Removal comes before adding, so a bit given in both masks ends up set.
    const LONG_PTR lNew = (lOld & ~static_cast<LONG_PTR>(dwRemove)) | static_cast<LONG_PTR>(dwAdd);
    if (lOld == lNew)
        return FALSE;
    ::SetWindowLongPtrA(m_hWnd, GWL_STYLE, lNew);
    // A changed frame style shows only after a SetWindowPos with SWP_FRAMECHANGED, which callers
    // pass in nFlags; position, size and order stay as they are.
    if (nFlags)
        SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | nFlags);
    return TRUE;
}

void CWnd::CenterWindow(HWND hAlternateOwner)
{
    HWND hOwner = hAlternateOwner ? hAlternateOwner
                  : (GetStyle() & WS_CHILD) ? ::GetParent(m_hWnd) : ::GetWindow(m_hWnd, GW_OWNER);
    RECT rcArea;
    // A hidden or minimised owner has no useful rectangle to centre on, so the work area of the
    // window's monitor is used instead.
    if (hOwner && ::IsWindowVisible(hOwner) && !::IsIconic(hOwner))
    {
        ::GetWindowRect(hOwner, &rcArea);
    }
    else
    {
        MONITORINFO mi = { sizeof mi, {}, {}, 0 };
        ::GetMonitorInfoA(::MonitorFromWindow(m_hWnd, MONITOR_DEFAULTTOPRIMARY), &mi);
        rcArea = mi.rcWork;
    }
    RECT rc;
    GetWindowRect(&rc);
    // The middle of the area less half the window: an area from 0 to 1000 and a width of 300 give
    // 500 - 150 = 350.
    int x = (rcArea.left + rcArea.right) / 2 - (rc.right - rc.left) / 2;
    int y = (rcArea.top + rcArea.bottom) / 2 - (rc.bottom - rc.top) / 2;
    // The sum is in screen coordinates, but a child is positioned relative to its parent's client
    // area.
    if (GetStyle() & WS_CHILD)
    {
        POINT pt = { x, y };
        ::ScreenToClient(::GetParent(m_hWnd), &pt);
        x = pt.x;
        y = pt.y;
    }
    SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL CWnd::PreTranslateMessage(MSG*)
{
    return FALSE;
}

BOOL CWnd::WalkPreTranslateTree(MSG* pMsg)
{
    // A thread message has a null hwnd and skips the loop.
    for (HWND hWnd = pMsg->hwnd; hWnd; hWnd = ::GetParent(hWnd))
    {
        CWnd* pWnd = FromHandlePermanent(hWnd);
        if (pWnd && pWnd->PreTranslateMessage(pMsg))
            return TRUE;
        // The first window without WS_CHILD is the last one asked. GetParent would return the
        // owner of a popup, and a dialog's keys must not reach the window that owns it.
        if (!(::GetWindowLongPtrA(hWnd, GWL_STYLE) & WS_CHILD))
            break;
    }
    return FALSE;
}

void CWnd::ReportException(const std::exception& e)
{
    CWinApp* pApp = CWinApp::GetApp();
    // The temporary string lives until the end of the full expression, so its c_str() stays valid
    // while the box is shown.
    ReportException(pApp ? pApp->WindowExceptionText(e).c_str() : e.what());
}

void CWnd::ReportException(const char* szText)
{
    CWinApp* pApp = CWinApp::GetApp();
    if (pApp)
        pApp->ShowWindowException(szText);
    else
        ::MessageBoxA(nullptr, szText, nullptr, MB_OK | MB_ICONERROR | MB_TASKMODAL);
}

LRESULT CALLBACK CWnd::WindowProcEntry(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    CWnd* pWnd = FromHandlePermanent(hWnd);
    if (!pWnd)
        return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);

    // Window procedures are re-entered: a handler that sends a message to its own window gets here
    // again before it returns. Without the saved copy, its later call to Default would pass on the
    // inner message.
    const MSG msgSaved = pWnd->m_msgCurrent;
    pWnd->m_msgCurrent.hwnd = hWnd;
    pWnd->m_msgCurrent.message = uMsg;
    pWnd->m_msgCurrent.wParam = wParam;
    pWnd->m_msgCurrent.lParam = lParam;
    // The answer when a handler throws before giving a result.
    LRESULT lResult = 0;
    try
    {
        lResult = pWnd->WindowProc(uMsg, wParam, lParam);
    }
    catch (const std::exception& e)
    {
        ReportException(e);
    }
    catch (...)
    {
        ReportException("An unexpected error occurred.");
    }
    // A handler may destroy its own window, and a window that deletes its object when it
    // goes (a main window, or a page whose sheet went) leaves nothing here to write to.
    if (uMsg != WM_NCDESTROY && FromHandlePermanent(hWnd) != pWnd)
        return lResult;
    pWnd->m_msgCurrent = msgSaved;

    if (uMsg == WM_NCDESTROY)
    {
        // Unbinding comes before PostNcDestroy, which may delete the object; pWnd is not touched
        // after that call.
        pWnd->UnsubclassWindow();
        // The main window going ends the application's message loop.
        CWinApp* pApp = CWinApp::GetApp();
        if (pApp && pApp->m_pMainWnd == pWnd)
        {
            // Cleared before the quit message is posted, so CWinApp::Run and GetMainWndOfThread
            // already see that there is no main window.
            pApp->m_pMainWnd = nullptr;
            ::PostQuitMessage(0);
        }
        // This call lies outside the try block above, so it needs its own to keep exceptions out
        // of the system's frames.
        try
        {
            pWnd->PostNcDestroy();
        }
        catch (const std::exception& e)
        {
            ReportException(e);
        }
        catch (...)
        {
            ReportException("An unexpected error occurred.");
        }
    }
    return lResult;
}

LRESULT CWnd::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    LRESULT lResult = 0;
    switch (uMsg)
    {
    case WM_CREATE:
        // A result of -1 makes the system give up creating the window.
        return OnCreate(reinterpret_cast<CREATESTRUCTA*>(lParam));
    case WM_DESTROY:
        OnDestroy();
        return 0;
    case WM_PAINT:
        OnPaint();
        return 0;
    case WM_ERASEBKGND:
        return OnEraseBkgnd(reinterpret_cast<HDC>(wParam));
    case WM_LBUTTONDOWN:
        // The coordinates are signed 16-bit values: with the mouse captured, a point left of the
        // client area arrives as 0xFFFF and has to become -1, not 65535.
        OnLButtonDown(static_cast<UINT>(wParam), POINT{ static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)) });
        return 0;
    case WM_TIMER:
        OnTimer(wParam);
        return 0;
    case WM_CLOSE:
        OnClose();
        return 0;
    case WM_SYSCOMMAND:
        OnSysCommand(static_cast<UINT>(wParam), lParam);
        return 0;
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        // The messages are numbered in the order of the CTLCOLOR_ constants, so the difference is
        // the control type: WM_CTLCOLORSTATIC (0x0138) less WM_CTLCOLORMSGBOX (0x0132) is 6,
        // CTLCOLOR_STATIC.
        return reinterpret_cast<LRESULT>(OnCtlColor(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam),
                                                    uMsg - WM_CTLCOLORMSGBOX));
    case WM_HSCROLL:
        OnHScroll(LOWORD(wParam), HIWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 0;
    case WM_COMMAND:
    {
        // A control's own object sees its notification first (a skinned radio button checks
        // itself); true means it handled it and the parent does not.
        CWnd* pChild = lParam ? FromHandlePermanent(reinterpret_cast<HWND>(lParam)) : nullptr;
        if (pChild && pChild != this && pChild->OnChildNotify(uMsg, wParam, lParam, &lResult))
            return lResult;
        // Menu and accelerator commands have a zero lParam and come straight here.
        return OnCommand(wParam, lParam) ? 0 : Default();
    }
    case WM_NOTIFY:
        return OnNotify(wParam, lParam, &lResult) ? lResult : Default();
    case WM_DRAWITEM:
    case WM_MEASUREITEM:
    case WM_COMPAREITEM:
    case WM_DELETEITEM:
    {
        // The control's own object draws and measures it; WM_MEASUREITEM names no window.
        HWND hChild = uMsg == WM_DRAWITEM ? reinterpret_cast<DRAWITEMSTRUCT*>(lParam)->hwndItem
                      : uMsg == WM_COMPAREITEM ? reinterpret_cast<COMPAREITEMSTRUCT*>(lParam)->hwndItem
                      : uMsg == WM_DELETEITEM ? reinterpret_cast<DELETEITEMSTRUCT*>(lParam)->hwndItem
                      : ::GetDlgItem(m_hWnd, static_cast<int>(reinterpret_cast<MEASUREITEMSTRUCT*>(lParam)->CtlID));
        // For an owner-drawn menu the handle is that of a menu, which finds no object in the map,
        // so the message goes to Default.
        CWnd* pChild = hChild ? FromHandlePermanent(hChild) : nullptr;
        if (pChild && pChild->OnChildNotify(uMsg, wParam, lParam, &lResult))
            return lResult;
        return Default();
    }
    default:
        return Default();
    }
}

LRESULT CWnd::Default()
{
    // Sends the message as it arrived, not the arguments a handler was given or has changed; a
    // handler that wants other values passed on calls DefWindowProc itself.
    return DefWindowProc(m_msgCurrent.message, m_msgCurrent.wParam, m_msgCurrent.lParam);
}

LRESULT CWnd::DefWindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // CallWindowProcA is required because the stored value may be a special handle instead of a
    // callable address, when the window's own procedure is a Unicode one.
    if (m_pfnSuper)
        return ::CallWindowProcA(m_pfnSuper, m_hWnd, uMsg, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, uMsg, wParam, lParam);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM)
{
    // The low word is the command id; the high word is the control's notification code, or 0 for a
    // menu and 1 for an accelerator.
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam));
}

BOOL CWnd::OnCmdMsg(UINT, int)
{
    return FALSE;
}

BOOL CWnd::OnNotify(WPARAM, LPARAM, LRESULT*)
{
    return FALSE;
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*)
{
    return FALSE;
}

// Empty, so an object on the stack or inside another object survives its window; a class that
// deletes itself overrides this.
void CWnd::PostNcDestroy()
{
}

int CWnd::OnCreate(CREATESTRUCTA*)
{
    // This and the handlers below fall back to the replaced procedure. An override that leaves out
    // the base call suppresses the control's own handling of that message.
    return static_cast<int>(Default());
}

void CWnd::OnDestroy()
{
    Default();
}

void CWnd::OnPaint()
{
    Default();
}

BOOL CWnd::OnEraseBkgnd(HDC)
{
    return static_cast<BOOL>(Default());
}

void CWnd::OnLButtonDown(UINT, POINT)
{
    Default();
}

void CWnd::OnTimer(UINT_PTR)
{
    Default();
}

void CWnd::OnClose()
{
    Default();
}

void CWnd::OnSysCommand(UINT, LPARAM)
{
    Default();
}

HBRUSH CWnd::OnCtlColor(HDC, HWND, UINT)
{
    return reinterpret_cast<HBRUSH>(Default());
}

void CWnd::OnHScroll(UINT, UINT, HWND)
{
    Default();
}

CWnd::CCreationHook::CCreationHook(CWnd* pWnd) : m_pPrevious(t_pWndInit), m_hHook(nullptr)
{
    // The object that was waiting before is kept in m_pPrevious and put back by the destructor, so
    // creations can nest.
    t_pWndInit = pWnd;
    // Limited to the calling thread, so windows made by other threads do not pass through it.
    m_hHook = ::SetWindowsHookExA(WH_CBT, &CWnd::CreationHookProc, nullptr, ::GetCurrentThreadId());
}

CWnd::CCreationHook::~CCreationHook()
{
    if (m_hHook)
        ::UnhookWindowsHookEx(m_hHook);
    t_pWndInit = m_pPrevious;
}

LRESULT CALLBACK CWnd::CreationHookProc(int nCode, WPARAM wParam, LPARAM lParam)
{
    if (nCode == HCBT_CREATEWND && t_pWndInit)
    {
        HWND hWnd = reinterpret_cast<HWND>(wParam);
        // An input-method window leaves t_pWndInit set, so the object goes on waiting for the real
        // one.
        if (!IsImeWindow(hWnd))
        {
            CWnd* pWnd = t_pWndInit;
            // Cleared before binding, so that children created while this window handles its
            // creation messages are not taken for it.
            t_pWndInit = nullptr;
            pWnd->SubclassWindow(hWnd);
        }
    }
    // The answer comes from the next hook; a nonzero value here would stop the window from being
    // created.
    return ::CallNextHookEx(nullptr, nCode, wParam, lParam);
}
