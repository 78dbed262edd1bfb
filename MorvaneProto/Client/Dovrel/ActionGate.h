// The window's actions one at a time. While an action of the user's runs on the window's
// thread (a subscription change, a launch, a log-on, a disk work), whatever the thread handles
// runs in one of its waits, beneath it: a command that would start a second action there
// would run in the middle of the first, on its half-changed state. So such a command is
// refused, whichever way it came (a click, a posted or a sent message), with a beep; the
// window under the action's dialog is disabled meanwhile, and input posted to it is dropped
// before it is dispatched (CControlPropertySheet).
//
// Threads: the user-interface thread.
#pragma once

#include <windows.h>

#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/DiskWork.h"

namespace Zarn {

inline bool IsUserActionUnderWay()
{
    return CCacheOpeningThread::CSharedDialog::IsActionUnderWay() || IsDiskWorkUnderWay();
}

// True, after a beep, when a command that starts an action must be refused now.
inline bool RefuseActionNow()
{
    if (!IsUserActionUnderWay())
        return false;
    ::MessageBeep(MB_OK);
    return true;
}

} // namespace Zarn
