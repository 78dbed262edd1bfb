// CWnd: one window object bound to one window handle.
//
// Every window the framework owns runs through one window procedure, WindowProcEntry: it
// finds the object in the handle map, calls the object's virtual WindowProc, whose switch
// sends each message to a named handler (OnCreate, OnPaint, OnCommand...), and catches
// whatever a handler throws, so no exception unwinds through the system's frames. A message
// no handler takes goes to Default(), the window procedure the object replaced.
//
// Binding: a window made by CreateEx, by a dialog or by a property sheet is bound by the
// creation hook when the system creates it, so the object sees WM_NCCREATE and WM_CREATE
// too (a dialog procedure never sees them); a window made by somebody else is bound with
// SubclassWindow (controls of a dialog template, through DDX_Control). The binding ends
// at WM_NCDESTROY, after which PostNcDestroy runs (objects that delete themselves do it there).
//
// Ownership: the object never owns the window; destroying the object unbinds a live window
// and leaves it to its owner. The handle map is process-wide and locked, so windows of
// several user-interface threads (the error box on a loader thread) can live side by side.
// A window object is used only on the thread that made its window.
#pragma once

#include <windows.h>

#include <exception>
#include <string>

class CWnd
{
public:
    CWnd();
    virtual ~CWnd();

    HWND m_hWnd;
    operator HWND() const { return m_hWnd; }

    // The object bound to a window, or null.
    static CWnd* FromHandlePermanent(HWND hWnd);

    // Binds the object to a window made elsewhere and routes its messages through the
    // object. Fails when the object or the window is bound already.
    BOOL SubclassWindow(HWND hWnd);
    BOOL SubclassDlgItem(UINT nID, CWnd* pParent);
    // Gives the window its own procedure back and forgets it.
    HWND UnsubclassWindow();

    BOOL CreateEx(DWORD dwExStyle, LPCSTR szClassName, LPCSTR szWindowName, DWORD dwStyle,
                  int x, int y, int nWidth, int nHeight, HWND hWndParent, UINT_PTR nIDOrMenu);
    virtual BOOL DestroyWindow();

    // Thin wrappers: each is the API call of the same name on this window.
    BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint = TRUE)
    { return ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint); }
    BOOL SetWindowPos(HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags)
    { return ::SetWindowPos(m_hWnd, hWndInsertAfter, x, y, cx, cy, nFlags); }
    BOOL GetWindowRect(RECT* pRect) const { return ::GetWindowRect(m_hWnd, pRect); }
    BOOL GetClientRect(RECT* pRect) const { return ::GetClientRect(m_hWnd, pRect); }
    void ScreenToClient(RECT* pRect) const { ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(pRect), 2); }
    BOOL SetWindowText(LPCSTR szText) { return ::SetWindowTextA(m_hWnd, szText); }
    std::string GetWindowText() const;
    HWND GetDlgItem(int nID) const { return ::GetDlgItem(m_hWnd, nID); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    HWND GetParent() const { return ::GetParent(m_hWnd); }
    HWND SetFocus() { return ::SetFocus(m_hWnd); }
    LONG_PTR GetStyle() const { return ::GetWindowLongPtrA(m_hWnd, GWL_STYLE); }
    LONG_PTR GetExStyle() const { return ::GetWindowLongPtrA(m_hWnd, GWL_EXSTYLE); }
    BOOL ModifyStyle(DWORD dwRemove, DWORD dwAdd, UINT nFlags = 0);
    BOOL Invalidate(BOOL bErase = TRUE) { return ::InvalidateRect(m_hWnd, nullptr, bErase); }
    BOOL UpdateWindow() { return ::UpdateWindow(m_hWnd); }
    LRESULT SendMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0) const
    { return ::SendMessageA(m_hWnd, uMsg, wParam, lParam); }
    BOOL PostMessage(UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0) const
    { return ::PostMessageA(m_hWnd, uMsg, wParam, lParam); }
    void SetFont(HFONT hFont, BOOL bRedraw = TRUE) { SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(hFont), bRedraw); }
    HFONT GetFont() const { return reinterpret_cast<HFONT>(SendMessage(WM_GETFONT)); }
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT uElapse) { return ::SetTimer(m_hWnd, nIDEvent, uElapse, nullptr); }
    BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }
    int MessageBox(LPCSTR szText, LPCSTR szCaption = nullptr, UINT uType = MB_OK)
    { return ::MessageBoxA(m_hWnd, szText, szCaption, uType); }
    // Centres the window on its owner (or the given window), else on the work area.
    void CenterWindow(HWND hAlternateOwner = nullptr);

    // Offered every message that the message loop takes for this window or one of its
    // children before it is dispatched; true means the message was handled.
    virtual BOOL PreTranslateMessage(MSG* pMsg);
    // Offers a message to the bound windows from msg.hwnd up to its top-level window.
    static BOOL WalkPreTranslateTree(MSG* pMsg);

    // The framework's window procedure; the one exception boundary of every window.
    static LRESULT CALLBACK WindowProcEntry(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

protected:
    // The message function: a switch from each message to its handler.
    virtual LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam);
    // The replaced window procedure with the message being handled.
    LRESULT Default();
    virtual LRESULT DefWindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam);

    // Commands: OnCommand hands each WM_COMMAND to OnCmdMsg, which a derived class overrides
    // with a switch over the command ids it handles; false lets the default handling run.
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnCmdMsg(UINT nID, int nCode);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    // Messages about a child control (drawing, measuring, its WM_COMMAND notifications) are
    // first offered to the control's own object; true means it handled them.
    virtual BOOL OnChildNotify(UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT* pResult);
    // Runs once the window is gone and the object unbound.
    virtual void PostNcDestroy();

    virtual int OnCreate(CREATESTRUCTA* pCreateStruct);
    virtual void OnDestroy();
    virtual void OnPaint();
    virtual BOOL OnEraseBkgnd(HDC hDC);
    virtual void OnLButtonDown(UINT nFlags, POINT point);
    virtual void OnTimer(UINT_PTR nIDEvent);
    virtual void OnClose();
    virtual void OnSysCommand(UINT nID, LPARAM lParam);
    virtual HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor);
    virtual void OnHScroll(UINT nSBCode, UINT nPos, HWND hScrollBar);

    // Makes the next window the system creates on this thread bound to pWnd.
    class CCreationHook
    {
    public:
        explicit CCreationHook(CWnd* pWnd);
        ~CCreationHook();

    private:
        CCreationHook(const CCreationHook&) = delete;
        CCreationHook& operator=(const CCreationHook&) = delete;
        CWnd* m_pPrevious;
        HHOOK m_hHook;
    };

private:
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    static LRESULT CALLBACK CreationHookProc(int nCode, WPARAM wParam, LPARAM lParam);
    static void ReportException(const char* szText);
    static void ReportException(const std::exception& e);

    WNDPROC m_pfnSuper;
    MSG m_msgCurrent;
};

// Watches a window object across a call that may run a modal loop (a box, a dialog), in
// which the window and with it its object can go: the main window closed under a box takes
// its pages along. A handler asks IsAlive before it touches its object again.
class CWndWatch
{
public:
    explicit CWndWatch(const CWnd* pWnd) : m_hWnd(pWnd->m_hWnd), m_pWnd(pWnd) {}
    bool IsAlive() const { return m_hWnd && CWnd::FromHandlePermanent(m_hWnd) == m_pWnd; }

private:
    HWND m_hWnd;
    const CWnd* m_pWnd;
};
