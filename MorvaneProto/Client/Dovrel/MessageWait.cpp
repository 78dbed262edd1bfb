#include "MorvaneProto/Client/Dovrel/MessageWait.h"

#include "Framework/Window.h"

namespace Zarn {

namespace {

DWORD MsLeft(ULONGLONG u64End)
{
    const ULONGLONG u64Now = ::GetTickCount64();
    return u64Now >= u64End ? 0 : static_cast<DWORD>(u64End - u64Now);
}

// The waits of this thread under way, nested ones each counted.
thread_local unsigned t_uWaits = 0;

class CWaitCount
{
public:
    CWaitCount() { ++t_uWaits; }
    ~CWaitCount() { --t_uWaits; }

private:
    CWaitCount(const CWaitCount&) = delete;
    CWaitCount& operator=(const CWaitCount&) = delete;
};

} // namespace

DWORD WaitHandlingMessages(HANDLE hHandle, DWORD dwMs)
{
    const CWaitCount Count;
    const ULONGLONG u64End = ::GetTickCount64() + dwMs;
    bool bQuit = false;
    int nQuitCode = 0;
    DWORD dwResult = WAIT_TIMEOUT;
    for (;;)
    {
        const DWORD dwLeft = MsLeft(u64End);
        dwResult = bQuit ? ::WaitForSingleObject(hHandle, dwLeft)
                         : ::MsgWaitForMultipleObjects(1, &hHandle, FALSE, dwLeft, QS_ALLINPUT);
        if (dwResult != WAIT_OBJECT_0 + 1)
            break;
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            if (msg.message == WM_QUIT)
            {
                bQuit = true;
                nQuitCode = static_cast<int>(msg.wParam);
                break;
            }
            if (!CWnd::WalkPreTranslateTree(&msg))
            {
                ::TranslateMessage(&msg);
                ::DispatchMessageA(&msg);
            }
        }
        // A stream of messages does not stretch the bound.
        if (dwLeft == 0)
        {
            dwResult = ::WaitForSingleObject(hHandle, 0);
            break;
        }
    }
    if (bQuit)
        ::PostQuitMessage(nQuitCode);
    return dwResult;
}

DWORD WaitAnsweringWindows(HANDLE hHandle, DWORD dwMs)
{
    const CWaitCount Count;
    const DWORD dwCount = hHandle != nullptr ? 1 : 0;
    const ULONGLONG u64End = ::GetTickCount64() + dwMs;
    for (;;)
    {
        const DWORD dwLeft = MsLeft(u64End);
        // Queued input does not end the wait; only what is sent, and what needs painting.
        const DWORD dwResult = ::MsgWaitForMultipleObjectsEx(dwCount, dwCount != 0 ? &hHandle : nullptr, dwLeft,
                                                             QS_SENDMESSAGE | QS_PAINT, MWMO_INPUTAVAILABLE);
        if (dwResult != WAIT_OBJECT_0 + dwCount)
            return dwResult;
        MSG msg;
        // A peek handles the messages sent to the thread's windows; the filter leaves every
        // posted message where it is.
        ::PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        // One paint per round: a window that does not validate itself cannot hold the wait here.
        if (::PeekMessageA(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE | PM_QS_PAINT))
            ::DispatchMessageA(&msg);
        if (dwLeft == 0)
            return dwCount != 0 ? ::WaitForSingleObject(hHandle, 0) : WAIT_TIMEOUT;
    }
}

bool IsInMessageWait()
{
    return t_uWaits != 0;
}

} // namespace Zarn
