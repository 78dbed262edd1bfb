// The cross-process lock of one application's cache: a named mutex that the holder owns and
// a named "release" event whose mere existence tells the holder that somebody waits. The
// names are the application id in decimal followed by "_mutex" and "_event".
//
// Acquiring waits at most 10 seconds. A mutex left abandoned by a process that ended while
// holding it is acquired at once. The object is used by one thread at a time and is released
// or destroyed on the thread that acquired it (a Windows mutex belongs to its thread).
// IsWanted may be called on any thread at any time.
#pragma once

#include <cstdint>
#include <string>

namespace Zarn {

class CCacheAccessMutex
{
public:
    // Creates or opens the named mutex (CCacheException "Failed to create/open cache file
    // mutex" when it cannot) and acquires it when bAcquire is set.
    CCacheAccessMutex(uint32_t uAppId, bool bAcquire);
    virtual ~CCacheAccessMutex();

    virtual void Invariant() const;

    // Holding already is harmless. CCacheMutexException when the mutex is not obtained in
    // time, CCacheException when the wait itself fails or the event cannot be made; the
    // object then holds nothing.
    void Acquire();
    // Not holding is harmless.
    void Release();
    bool IsHeld() const;

    // Whether a party holds or waits for the application's lock: its event exists. A look
    // holds the event open for a moment and so keeps it in being; the looks of this process
    // are made one at a time, so that none takes another's look for a party that has already
    // let go.
    static bool IsWanted(uint32_t uAppId);

    static std::string GetMutexName(uint32_t uAppId);
    static std::string GetEventName(uint32_t uAppId);

    // The wait that acquiring uses, process-wide (the system's WaitForSingleObject unless
    // replaced), so that a test can make it fail; returns the one it replaces.
    typedef unsigned long(__stdcall* PFNWait)(void* hHandle, unsigned long dwMilliseconds);
    static PFNWait SetWaitFunction(PFNWait pfnWait);

private:
    CCacheAccessMutex(const CCacheAccessMutex&) = delete;
    CCacheAccessMutex& operator=(const CCacheAccessMutex&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
