#include "MorvaneProto/Client/Dovrel/WindowAnsweringWait.h"

namespace Zarn {

DWORD WaitAnsweringWindows(HANDLE hHandle, DWORD dwMs)
{
    const DWORD dwCount = hHandle != nullptr ? 1 : 0;
    const ULONGLONG u64End = ::GetTickCount64() + dwMs;
    for (;;)
    {
        const ULONGLONG u64Now = ::GetTickCount64();
        const DWORD dwLeft = u64Now >= u64End ? 0 : static_cast<DWORD>(u64End - u64Now);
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

} // namespace Zarn
