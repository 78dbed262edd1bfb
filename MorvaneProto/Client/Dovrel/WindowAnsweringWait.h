// A short wait on the user-interface thread that keeps its windows answering.
//
// The thread answers what other threads and processes send its windows (WM_NULL, the system's
// "is it hung" question, among them; a report of a loader that sends to the window) and
// repaints them, while the user's input stays queued until the wait is over: the user cannot
// act in the window meanwhile, which a caller in the middle of an operation relies on.
//
// Threads: any thread; on a thread without windows it is a plain bounded wait.
#pragma once

#include <windows.h>

namespace Zarn {

// Waits at most dwMs for hHandle (null: for the time alone). The wait's result: WAIT_OBJECT_0
// when the handle was signalled, else WAIT_TIMEOUT (or WAIT_FAILED).
DWORD WaitAnsweringWindows(HANDLE hHandle, DWORD dwMs);

} // namespace Zarn
