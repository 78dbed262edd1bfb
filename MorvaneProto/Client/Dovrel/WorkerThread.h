// Starting the client's worker threads, each with its own reference to what it works on: the
// thread may outlive a caller that gave up waiting for it, and what it uses lives as long.
//
// Threads: StartThreadWith on the starting thread; TakeThreadArg once, first thing, on the
// started one.
#pragma once

#include <windows.h>
#include <process.h>

#include <memory>

namespace Zarn {

// Starts pfnProc on a thread of its own (the C runtime's starter, default stack, running at
// once); its handle, or null when it did not start.
inline HANDLE StartThread(unsigned(__stdcall* pfnProc)(void*), void* pArg)
{
    return reinterpret_cast<HANDLE>(::_beginthreadex(nullptr, 0, pfnProc, pArg, 0, nullptr));
}

// Starts pfnProc with a reference of its own to p, which it takes with TakeThreadArg<T>; the
// thread's handle, or null (the reference let go) when it did not start.
template <class T>
HANDLE StartThreadWith(unsigned(__stdcall* pfnProc)(void*), const std::shared_ptr<T>& p)
{
    std::shared_ptr<T>* pArg = new std::shared_ptr<T>(p);
    const HANDLE hThread = StartThread(pfnProc, pArg);
    if (!hThread)
        delete pArg;
    return hThread;
}

// The started thread's reference, from the argument StartThreadWith<T> gave it.
template <class T>
std::shared_ptr<T> TakeThreadArg(void* pArg)
{
    std::unique_ptr<std::shared_ptr<T>> pHeld(static_cast<std::shared_ptr<T>*>(pArg));
    return *pHeld;
}

} // namespace Zarn
