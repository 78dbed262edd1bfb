// A stand-in for another client's main window: a dialog window with the given title, shown
// minimised without taking the focus, on a thread that serves its messages until the object goes.
#pragma once

#include <windows.h>

#include <string>
#include <thread>

namespace dovreltest {

class CTitledDialog
{
public:
    explicit CTitledDialog(const std::string& sTitle) : m_hWnd(nullptr), m_dwThreadId(0)
    {
        HANDLE hReady = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_Thread = std::thread([this, hReady, sTitle] {
            m_dwThreadId = ::GetCurrentThreadId();
            // An empty dialog template: the window class is the dialog class "#32770".
            struct
            {
                DLGTEMPLATE dlg;
                WORD wMenu, wClass, wTitle;
            } tmpl = {};
            tmpl.dlg.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
            tmpl.dlg.cx = 120;
            tmpl.dlg.cy = 60;
            m_hWnd = ::CreateDialogIndirectParamA(nullptr, &tmpl.dlg, nullptr, &DialogProc, 0);
            if (m_hWnd)
            {
                ::SetWindowTextA(m_hWnd, sTitle.c_str());
                ::ShowWindow(m_hWnd, SW_SHOWMINNOACTIVE);
            }
            ::SetEvent(hReady);
            MSG msg;
            while (::GetMessageA(&msg, nullptr, 0, 0) > 0)
            {
                ::TranslateMessage(&msg);
                ::DispatchMessageA(&msg);
            }
            if (m_hWnd)
                ::DestroyWindow(m_hWnd);
        });
        ::WaitForSingleObject(hReady, 15000);
        ::CloseHandle(hReady);
    }
    ~CTitledDialog()
    {
        ::PostThreadMessageA(m_dwThreadId, WM_QUIT, 0, 0);
        m_Thread.join();
    }
    CTitledDialog(const CTitledDialog&) = delete;
    CTitledDialog& operator=(const CTitledDialog&) = delete;
    HWND Handle() const { return m_hWnd; }

private:
    static INT_PTR CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

    HWND m_hWnd;
    DWORD m_dwThreadId;
    std::thread m_Thread;
};

} // namespace dovreltest
