// Driving real windows from a test: the window runs its modal loop on one thread while a
// driver thread waits for it, reads it and posts input to it. Everything is posted, never
// sent, where it can open a further modal box, so the driver never waits on the window.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// Waits for a visible, enabled top-level window of the thread with the given title (any
// title when null) other than hExcept; null after the time-out.
HWND WaitForTopWindow(DWORD dwThreadId, const char* szTitle = nullptr, HWND hExcept = nullptr,
                      DWORD dwTimeoutMs = 15000);
// Waits until the window is gone; false after the time-out.
bool WaitForWindowGone(HWND hWnd, DWORD dwTimeoutMs = 15000);

// The window's text (WM_GETTEXT, so a control's too, of any process). A window whose thread is
// slow is waited for (cuAnswerWaitMs); one that has not answered by then is a failure of the test
// with its own message, never an empty text. A window that is gone has none.
std::string WindowText(HWND hWnd);
// The same within the bound, without a failure: false when the window did not answer.
bool ReadWindowText(HWND hWnd, std::string& sText, DWORD dwLimitMs);
// Texts of the window's visible children, in their order.
std::vector<std::string> ChildTexts(HWND hWnd);
// True when a visible child's text contains the given text.
bool HasChildText(HWND hWnd, const std::string& sText);

// A click on a button of the dialog (BM_CLICK, as the mouse would).
void ClickButton(HWND hDlg, int nID);
// A key pressed and released on the control that has the focus in the window's thread.
void PressKey(HWND hWnd, UINT uVirtualKey);
// Characters typed into the control.
void TypeText(HWND hCtrl, const std::string& sText);
// A message posted to the window.
void Post(HWND hWnd, UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0);

// Which top-level windows a search takes: every condition set must hold. Windows of other
// processes of the same Wine session are found too.
class CWindowQuery
{
public:
    CWindowQuery& Title(const std::string& sTitle);
    CWindowQuery& Class(const std::string& sClass);
    CWindowQuery& Process(DWORD dwProcessId);
    CWindowQuery& Thread(DWORD dwThreadId);
    // Also hidden or disabled windows (by default only visible, enabled ones).
    CWindowQuery& Hidden();
    CWindowQuery& Except(HWND hWnd);
    CWindowQuery& Where(std::function<bool(HWND)> fnCondition);
    bool Matches(HWND hWnd) const;

private:
    bool m_bTitle = false, m_bClass = false, m_bHidden = false;
    std::string m_sTitle, m_sClass;
    DWORD m_dwProcessId = 0, m_dwThreadId = 0;
    HWND m_hExcept = nullptr;
    std::function<bool(HWND)> m_fnCondition;
};

// The first top-level window the query takes now (null when none), all of them, or the
// first one to appear within the time-out.
HWND FindTopWindow(const CWindowQuery& query);
std::vector<HWND> FindTopWindows(const CWindowQuery& query);
HWND WaitForWindow(const CWindowQuery& query, DWORD dwTimeoutMs = 15000);
std::string ClassName(HWND hWnd);
DWORD ProcessOf(HWND hWnd);

// Controls of a dialog by id. Reads are sent with a time-out, so a hung window fails the test
// (its text, as WindowText) instead of hanging it.
struct SControlState
{
    bool bExists = false;
    std::string sText;
    bool bVisible = false;
    bool bEnabled = false;
    // BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE; -1 when not a button.
    int nCheck = -1;
    // In the client coordinates of the dialog.
    RECT rc = {};
};
SControlState ReadControl(HWND hDlg, int nID);
std::string ControlText(HWND hDlg, int nID);
// WM_SETTEXT to the control (works across processes); false when it did not take the text.
bool SetControlText(HWND hDlg, int nID, const std::string& sText);
int CheckState(HWND hDlg, int nID);
// The window's rectangle in the client coordinates of hRelativeTo (screen when null).
RECT RectOf(HWND hWnd, HWND hRelativeTo = nullptr);
// A click on any control: a button is clicked as BM_CLICK does, any other control gets a
// left press and release at its centre.
void ClickControl(HWND hDlg, int nID);

// Message boxes: the system's and the client's own error box, read and answered the same
// way. The answer is given as the box would return it (IDOK, IDCANCEL, IDYES, IDNO); the
// button that gives it is found by its text.
struct SMessageBox
{
    bool bFound = false;
    std::string sTitle;
    std::string sText;
    // Texts of the visible buttons, without their "&" marks, left to right.
    std::vector<std::string> vecButtons;
};
bool IsMessageBox(HWND hWnd);
SMessageBox ReadMessageBox(HWND hBox);
// Waits for a message box that the query also takes.
HWND WaitForMessageBox(CWindowQuery query, DWORD dwTimeoutMs = 15000);
// False when the box offers no button for that answer.
bool AnswerMessageBox(HWND hBox, int nAnswer);

// Menus. A context menu opens by WM_CONTEXTMENU, a tray icon's menu by its callback
// message; the open menu is a top-level window of class "#32768". Its items can be read
// only inside the process that shows it (Wine gives another process the handle alone), so
// items of another process's menu are picked by keyboard, by their place.
struct SMenuItem
{
    UINT uID = 0;
    std::string sText;
    bool bSeparator = false;
    bool bDefault = false;
    bool bEnabled = false;
    bool bChecked = false;
};
void OpenContextMenu(HWND hWnd);
// A mouse message (WM_RBUTTONUP, WM_LBUTTONDBLCLK...) as the shell reports it for an icon.
void PostTrayEvent(HWND hTrayWnd, UINT uCallbackMessage, UINT uIconID, UINT uMouseMessage);
HWND WaitForPopupMenu(DWORD dwProcessId = ::GetCurrentProcessId(), DWORD dwTimeoutMs = 15000);
// The items of an open menu of this process; empty for another process's menu.
std::vector<SMenuItem> PopupMenuItems(HWND hMenuWnd);
// The place (separators counted) of the highlighted item of an open menu of this process; -1
// when none is, or for another process's menu.
int HighlightedMenuItem(HWND hMenuWnd);
// Picks the item with that command from an open menu of this process, moving the highlight
// by keyboard from wherever it stands; false when absent or when the menu closed first.
bool PickPopupMenuItem(HWND hMenuWnd, UINT uCommand);
// Picks the nItem-th item that is not a separator (from 0), by keyboard: any process.
void PickPopupMenuItemAt(HWND hMenuWnd, int nItem);
// Closes the menu without picking anything.
void CloseMenu(HWND hMenuWnd);
// Opens a menu of the process with fnOpen and picks with fnPick until fnPicked holds. An
// open menu closes when another window takes the foreground, and tests of other programs
// share the display: an attempt whose menu closed without effect is made again, up to
// nAttempts times. False when no attempt had its effect.
bool OpenMenuAndPick(const std::function<void()>& fnOpen, DWORD dwProcessId,
                     const std::function<void(HWND hMenuWnd)>& fnPick, const std::function<bool()>& fnPicked,
                     int nAttempts = 3);

// Posts the message registered under the name; returns its number.
UINT PostRegistered(HWND hWnd, const char* szName, WPARAM wParam = 0, LPARAM lParam = 0);

// A hidden window of the thread that makes it, standing for that thread's main window: another
// thread asks whether the thread answers, as the system asks a window that may hang.
class CProbeWindow
{
public:
    CProbeWindow();
    ~CProbeWindow();
    HWND Handle() const { return m_hWnd; }
    // From another thread: the milliseconds the window took to answer WM_NULL; above
    // dwLimitMs when it did not answer within it.
    DWORD AnswerMs(DWORD dwLimitMs) const;

private:
    CProbeWindow(const CProbeWindow&) = delete;
    CProbeWindow& operator=(const CProbeWindow&) = delete;
    HWND m_hWnd;
};

// Dispatches this thread's messages until the condition holds; false after the time-out.
// For tests whose window lives on the test's own thread without a modal loop.
bool PumpMessagesUntil(const std::function<bool()>& fnCondition, DWORD dwTimeoutMs = 15000);

// Last resort of a failed test: closes every window of the thread so that its modal loops end.
void CloseThreadWindows(DWORD dwThreadId);

// Polls the condition until it holds; false after the time-out.
bool WaitUntil(const std::function<bool()>& fnCondition, DWORD dwTimeoutMs = 15000);

// Puts the window above (or back among) the ordinary windows of every program, and waits a
// bounded time until it is there: tests that read the screen share it with the tests beside them.
void KeepAboveOtherWindows(HWND hWnd, bool bAbove);

// One look at the screen at a time across every test process of the session, with the window
// above the ordinary windows while it lasts: two tests that each raise their window would
// otherwise cover each other. The wait for another test's look is bounded.
//
// Under Wine without a window manager, a window made after this one was raised shows above it
// on the screen although the system counts it below a topmost window: only raising this one
// again puts it back on top. So a look raises the window on the screen every time, even one
// that is topmost already, and tells when a window that was not over it then is over it now.
class CScreenLook
{
public:
    explicit CScreenLook(HWND hWnd);
    ~CScreenLook();
    CScreenLook(const CScreenLook&) = delete;
    CScreenLook& operator=(const CScreenLook&) = delete;

    // Raises the window above every window on the screen, and notes which windows overlap it now.
    void BringAbove();
    // True when a visible window that did not overlap the window at the last raise overlaps it
    // now: it may show above it.
    bool Covered() const;

private:
    HWND m_hWnd;
    HANDLE m_hLock;
    bool m_bHeld;
    bool m_bWasTopmost;
    std::vector<HWND> m_vecBelow;
};

// What a window shows, once it has painted: rows from the top, 3 bytes a pixel (blue, green,
// red), sheets with their pages whole. A window of this process is read from what it painted;
// one of another process is copied from the screen, raised first (without activating).
struct SPicture
{
    int nWidth = 0;
    int nHeight = 0;
    std::vector<unsigned char> vecPixels;
    COLORREF Pixel(int x, int y) const;
};
SPicture CaptureWindow(HWND hWnd);
// The part of that picture where a child window lies, read the same way: a test that compares
// what a control shows at two times compares what its window painted, not whatever window of
// another test the screen shows there at one of them.
SPicture CaptureChild(HWND hChild);
// What the screen shows in a rectangle of it, as it is: no window is raised or painted first.
SPicture CopyScreen(const RECT& rcScreen);
// A bitmap's pixels as the screen shows them, in the same form; empty when it cannot be read.
SPicture PictureOfBitmap(HBITMAP hBitmap);

// When the environment names a folder in TAVON_SCREENSHOT_DIR, saves what the screen shows
// of the window as <name>.bmp there, so that a person can look at it; otherwise does nothing.
void SaveWindowShot(HWND hWnd, const std::string& sName);

} // namespace testsupport
