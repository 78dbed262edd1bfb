// Bounded waits of the user-interface thread for a worker, during which the thread's windows
// do not stand still.
//
// Threads: both belong to the thread whose windows are meant; the handle may be signalled
// from any thread.
#pragma once

#include <windows.h>

namespace Zarn {

// Waits at most dwMs for a handle while the thread's windows go on handling their messages,
// so that the window does not stand still while a launch winds down. A WM_QUIT met on the
// way belongs to the outer loop: the wait goes on without messages and posts it again. The
// wait's result (WAIT_TIMEOUT when the time ran out).
DWORD WaitHandlingMessages(HANDLE hHandle, DWORD dwMs);

// Waits at most dwMs for a handle (null: for the time alone) while the thread's windows answer
// what other threads and processes send them (WM_NULL, the system's "is it hung" question, a
// loader's report) and repaint, taking no input: a click meanwhile waits in the queue for the
// modal dialog that may follow, so nothing of the window under it acts on it. On a thread
// without windows it is a plain bounded wait. WAIT_OBJECT_0 when the handle was signalled,
// else WAIT_TIMEOUT (or WAIT_FAILED).
DWORD WaitAnsweringWindows(HANDLE hHandle, DWORD dwMs);

// Whether one of the waits above runs on the calling thread: a handler that it dispatched
// runs beneath it, in the middle of whatever waited.
bool IsInMessageWait();

} // namespace Zarn
