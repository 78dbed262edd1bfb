// What the tests of a cancelled launch's wind-down share: a one-file cache provider that holds
// the Cancel's abort of the server's reads back until the test lets it go (so that the launch
// winds down for as long as the test wants), and a window of the test's thread whose message
// runs a function there, as the main window's handlers run beneath the launch's wait; and for
// the tests whose server stays silent, the socket's long time limit and how a launch ended.
#pragma once

#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "Peer/Peer.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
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

// For the life of a test that leaves a request to the authentication peer unanswered: the
// socket's time limit far beyond what a Cancel's or an Exit's wind-down takes, so that only a
// wait for the silent server reaches it; afterwards the default limit, and the peer's default
// script back.
class CSilentServerLimit
{
public:
    CSilentServerLimit(tavonpeer::CPeer& Peer, uint32_t uSocketTimeoutMs) : m_Peer(Peer)
    {
        common::SetSocketTimeoutMs(uSocketTimeoutMs);
    }
    ~CSilentServerLimit()
    {
        common::SetSocketTimeoutMs(0);
        m_Peer.SetDefaultScript(tavonpeer::SScript());
    }

private:
    CSilentServerLimit(const CSilentServerLimit&) = delete;
    CSilentServerLimit& operator=(const CSilentServerLimit&) = delete;
    tavonpeer::CPeer& m_Peer;
};

// How a launch (or any action that the user can cancel) ended: the user's own Cancel, which
// has no failure to tell, or the text of any other failure ("" when none).
struct SLaunchEnd
{
    bool bCancelled = false;
    std::string sError;
};

inline SLaunchEnd RunToItsEnd(const std::function<void()>& fnLaunch)
{
    SLaunchEnd End;
    try
    {
        fnLaunch();
    }
    catch (const Zarn::CUserCancelledException&)
    {
        End.bCancelled = true;
    }
    catch (const std::exception& e)
    {
        End.sError = e.what();
    }
    return End;
}

} // namespace winddowntest
