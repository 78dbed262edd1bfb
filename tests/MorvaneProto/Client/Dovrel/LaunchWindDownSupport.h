// What the tests of a cancelled launch's wind-down share: a one-file cache provider that holds
// the Cancel's abort of the server's reads back until the test lets it go (so that the launch
// winds down for as long as the test wants), and a window of the test's thread whose message
// runs a function there, as the main window's handlers run beneath the launch's wait.
#pragma once

#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"

#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace winddowntest {

// Aborts asked for on the thread given to DeferOn are held back until ReleaseAborts; those of
// other threads (the loaders') go through at once.
class CDeferredAbortProvider : public Zarn::COneFileCacheProvider
{
public:
    using Zarn::COneFileCacheProvider::COneFileCacheProvider;
    void AbortServerReads(Zarn::ICache& Cache) override
    {
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            if (m_dwDeferOn == ::GetCurrentThreadId())
            {
                m_vecDeferred.push_back(&Cache);
                return;
            }
        }
        Zarn::COneFileCacheProvider::AbortServerReads(Cache);
    }
    void DeferOn(DWORD dwThreadId)
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_dwDeferOn = dwThreadId;
    }
    // From any thread, while the caches held back are still open (their launch waits for it).
    void ReleaseAborts()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_dwDeferOn = 0;
        for (Zarn::ICache* pCache : m_vecDeferred)
            Zarn::COneFileCacheProvider::AbortServerReads(*pCache);
        m_vecDeferred.clear();
    }

private:
    std::mutex m_Mutex;
    DWORD m_dwDeferOn = 0;
    std::vector<Zarn::ICache*> m_vecDeferred;
};

// A hidden window of the thread that makes it: its message (sent or posted from anywhere) runs
// m_fnRun on that thread, and m_bRan tells afterwards that it did.
class CThreadWindow
{
public:
    static const UINT cuRunMessage = WM_APP + 11;
    explicit CThreadWindow(std::function<void()> fnRun) : m_fnRun(std::move(fnRun))
    {
        static const ATOM s_atom = [] {
            WNDCLASSA Class = {};
            Class.lpfnWndProc = &CThreadWindow::Proc;
            Class.hInstance = ::GetModuleHandleA(nullptr);
            Class.lpszClassName = "TavonWindDownThreadWindow";
            return ::RegisterClassA(&Class);
        }();
        (void)s_atom;
        m_hWnd = ::CreateWindowA("TavonWindDownThreadWindow", "thread window", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                 nullptr, ::GetModuleHandleA(nullptr), nullptr);
        ::SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    }
    ~CThreadWindow() { ::DestroyWindow(m_hWnd); }
    HWND Handle() const { return m_hWnd; }
    std::atomic<bool> m_bRan{ false };

private:
    CThreadWindow(const CThreadWindow&) = delete;
    CThreadWindow& operator=(const CThreadWindow&) = delete;
    static LRESULT CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        if (uMsg != cuRunMessage)
            return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
        CThreadWindow& Self = *reinterpret_cast<CThreadWindow*>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA));
        Self.m_fnRun();
        Self.m_bRan = true;
        return 1;
    }
    std::function<void()> m_fnRun;
    HWND m_hWnd;
};

} // namespace winddowntest
