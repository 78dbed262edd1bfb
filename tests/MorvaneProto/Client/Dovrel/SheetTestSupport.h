// Running a window of the client on the test's thread while a driver thread works it, and
// reading windows of another thread with bounded waits.
#pragma once

#include "Framework/Window.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace clienttest {

// SendMessage to a window of another thread, given up after 5 s (0 then).
inline LRESULT SendBounded(HWND hWnd, UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0)
{
    DWORD_PTR uResult = 0;
    if (!::SendMessageTimeoutA(hWnd, uMsg, wParam, lParam, SMTO_ABORTIFHUNG, 5000, &uResult))
        return 0;
    return static_cast<LRESULT>(uResult);
}

// A window's rectangle in its parent's client coordinates.
inline RECT RectInParent(HWND hWnd)
{
    RECT rc = {};
    ::GetWindowRect(hWnd, &rc);
    ::MapWindowPoints(nullptr, ::GetParent(hWnd), reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

inline bool SameRect(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

inline std::string RectText(const RECT& rc)
{
    return std::to_string(rc.left) + "," + std::to_string(rc.top) + " - " + std::to_string(rc.right) + "," +
           std::to_string(rc.bottom);
}

// Pumps this thread's messages (keys through the windows' PreTranslateMessage, as the
// client's loops do) until fnDone holds or the time is up; false then.
inline bool PumpUntil(const std::function<bool()>& fnDone, DWORD dwTimeoutMs = 60000)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    while (!fnDone())
    {
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            if (!CWnd::WalkPreTranslateTree(&msg))
            {
                ::TranslateMessage(&msg);
                ::DispatchMessageA(&msg);
            }
        }
    }
    return true;
}

// Runs fnDrive on a driver thread while this thread pumps messages for the windows it made.
inline void DriveWhilePumping(const std::function<void()>& fnDrive)
{
    std::atomic<bool> bDone{ false };
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::thread driver([&] {
        fnDrive();
        bDone = true;
        ::PostThreadMessageA(dwThreadId, WM_NULL, 0, 0);
    });
    if (!PumpUntil([&] { return bDone.load(); }))
        ADD_FAILURE() << "the driver did not finish in time";
    driver.join();
}

} // namespace clienttest
