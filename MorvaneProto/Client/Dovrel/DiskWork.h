// Disk work that an action of the user's asks for from a window (a registry write and its
// flush, the account record's file, a cache folder's removal): done on a thread of its own, so
// that the window's thread never waits on the disk. The window goes on painting and answering
// what is sent to it; work that takes longer than a moment shows the action's progress dialog
// (CCacheOpeningThread's, shared with the action's waits for the server), modally, so nothing
// of the window under it can start a second action meanwhile.
//
// Disk work is never abandoned half-way: a Cancel pressed on the dialog meanwhile (or an
// Exit's dismissal of it) stops nothing. The dialog then says that the work is finishing, its
// Cancel greyed, and stays over the window until the work has ended, the window disabled and
// the thread taking no input; the caller hears the work's end as if nobody had pressed it (the
// work's own failure as the work threw it), since what the work wrote is not undone by a
// click. The wait for it is bounded all the same: past it the caller hears a failure and the
// work goes on on its thread.
//
// An end of the session that comes meanwhile can wait for the work (WaitForDiskWorkUnderWay)
// before it logs the user out, and call off the action beneath
// (CCacheOpeningThread::CSharedDialog::CallOffActionUnderWay): RunDiskWork then throws
// CUserCancelledException after the work, and starts none.
//
// The work gets only what it captured and must leave the caller's state alone: it captures
// copies of its own (names, paths, bytes), counted references to objects that guard every use
// for any thread (the client registry), and a shared outcome that it fills for the caller to
// apply on its own thread. Never the facade's lists, nor the caller's locals by reference.
//
// Under CAuthServerWait::CQuietScope (a start that runs hidden) no dialog shows: the thread
// waits for the work answering its windows, as the quiet exchanges do.
//
// Threads: RunDiskWork belongs to the user-interface thread (on a thread without windows it is
// a plain bounded wait for the work's thread).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace Zarn {

// How long the caller waits for disk work: beyond every bound of the registry's own waits and
// of a folder's removal.
const DWORD cdwDiskWorkWaitMs = 120000;

// Runs fnWork on a thread of its own and returns once it has ended. sWhat is the dialog's
// status should it come, as "Saving your subscription": shown as sWhat + "...".
void RunDiskWork(const std::string& sWhat, const std::function<void()>& fnWork);

// Whether a RunDiskWork waits on the calling thread: what runs now runs beneath it.
bool IsDiskWorkUnderWay();
// Waits, answering the thread's windows and taking no input, at most dwMs for the disk works
// that the calling thread's RunDiskWork calls wait for (from a handler that one of their
// waits dispatched). False when one was still under way at the bound.
bool WaitForDiskWorkUnderWay(DWORD dwMs);

// The dialog's window title, by which tests and drivers find it.
extern const char* const g_szDiskWorkDialogName;

} // namespace Zarn
