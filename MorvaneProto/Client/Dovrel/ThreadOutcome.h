#pragma once

#include <winsock2.h>
#include <windows.h>

#include <exception>

namespace Zarn {

// What a worker thread hands back to the thread that waits for it: its end, signalled once its
// outcome is written. Held by both through a shared pointer, so that a waiter that gives up
// leaves it to the worker. The worker writes pError, then sets hDone; the waiter reads pError
// only after hDone is set.
struct TThreadOutcome
{
    TThreadOutcome() : hDone(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~TThreadOutcome()
    {
        if (hDone)
            ::CloseHandle(hDone);
    }
    HANDLE hDone;
    std::exception_ptr pError;

private:
    TThreadOutcome(const TThreadOutcome&) = delete;
    TThreadOutcome& operator=(const TThreadOutcome&) = delete;
};

} // namespace Zarn
