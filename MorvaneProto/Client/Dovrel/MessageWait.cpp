#include "MorvaneProto/Client/Dovrel/MessageWait.h"

#include "Framework/Window.h"

namespace Zarn {

namespace {

DWORD MsLeft(ULONGLONG u64End)
{
    const ULONGLONG u64Now = ::GetTickCount64();
    return u64Now >= u64End ? 0 : static_cast<DWORD>(u64End - u64Now);
}

} // namespace

DWORD WaitHandlingMessages(HANDLE hHandle, DWORD dwMs)
{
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

bool WaitAnsweringSentMessages(HANDLE hHandle, DWORD dwMs)
{
    const ULONGLONG u64End = ::GetTickCount64() + dwMs;
    for (;;)
    {
        const DWORD dwLeft = MsLeft(u64End);
        const DWORD dwResult =
            ::MsgWaitForMultipleObjects(1, &hHandle, FALSE, dwLeft, QS_SENDMESSAGE | QS_PAINT);
        if (dwResult == WAIT_OBJECT_0)
            return true;
        if (dwResult != WAIT_OBJECT_0 + 1 || dwLeft == 0)
            return ::WaitForSingleObject(hHandle, 0) == WAIT_OBJECT_0;
        // Looking at the queue handles what was sent; of the posted messages only a paint is
        // taken, one a round (a window that never validates would send the same one again).
        MSG msg;
        if (::PeekMessageA(&msg, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE))
            ::DispatchMessageA(&msg);
    }
}

} // namespace Zarn
