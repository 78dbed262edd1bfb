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

std::string WindowText(HWND hWnd);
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

// Last resort of a failed test: closes every window of the thread so that its modal loops end.
void CloseThreadWindows(DWORD dwThreadId);

// Polls the condition until it holds; false after the time-out.
bool WaitUntil(const std::function<bool()>& fnCondition, DWORD dwTimeoutMs = 15000);

// When the environment names a folder in TAVON_SCREENSHOT_DIR, saves what the screen shows
// of the window as <name>.bmp there, so that a person can look at it; otherwise does nothing.
void SaveWindowShot(HWND hWnd, const std::string& sName);

} // namespace testsupport
