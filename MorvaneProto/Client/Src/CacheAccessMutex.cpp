/*
 * Builds a lock between processes from a named Windows mutex and a named event. The mutex handle
 * lives as long as the object, the event handle only from the start of a wait to the release, and
 * a non-null m_hReleaseEvent is the one record that the lock is held. Acquire makes the event
 * before it waits and Release closes it after giving up the mutex, so IsWanted, which merely looks
 * for the event by name, sees it through the whole wait and hold.
 */
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"

#include <windows.h>

#include <atomic>
#include <mutex>

namespace Zarn {

namespace {

const DWORD cdwAcquireTimeoutMs = 10000;

// Never null, since SetWaitFunction puts the system's wait in place of null; Acquire can call it
// unchecked.
std::atomic<CCacheAccessMutex::PFNWait> s_pfnWait(&::WaitForSingleObject);

// Held only from the opening of an event to its closing, with no other lock taken inside.
std::mutex s_LookLock;

} // namespace

class CCacheAccessMutex::CImpl
{
public:
    // Members are initialised in the order of their declaration, so m_sMutexName must stay
    // declared before m_hCacheMutex, which is created from it. FALSE means that creating the mutex
    // does not take it; only the wait in Acquire does.
    explicit CImpl(uint32_t uAppId)
        : m_uAppId(uAppId),
          m_sEventName(GetEventName(uAppId)),
          m_sMutexName(GetMutexName(uAppId)),
          m_hReleaseEvent(nullptr),
          m_hCacheMutex(CreateMutexA(nullptr, FALSE, m_sMutexName.c_str()))
    {
        if (m_hCacheMutex == nullptr)
            throw CCacheException("Failed to create/open cache file mutex", 0, common::CErrorCodeException::eWin32Error);
    }

    virtual ~CImpl()
    {
        // Must come before the handle is closed, because releasing needs it.
        Release();
        if (m_hCacheMutex != nullptr)
        {
            const BOOL bClosed = CloseHandle(m_hCacheMutex);
            DEBUG_ASSERT(bClosed);
            m_hCacheMutex = nullptr;
        }
    }

    virtual void Invariant() const { ASSERT_CLASS_INVARIANT("NonNullMutexHandle", m_hCacheMutex != nullptr); }

    void Acquire()
    {
        // A Windows mutex counts its owner's successful waits, so a second wait here would need a
        // second ReleaseMutex.
        if (m_hReleaseEvent != nullptr)
            return;
        // Made before the wait, so the holder learns that somebody wants the cache.
        HANDLE hEvent = CreateEventA(nullptr, TRUE, TRUE, m_sEventName.c_str());
        if (hEvent == nullptr)
            throw CCacheException("Failed to create/open release event", 0, common::CErrorCodeException::eWin32Error);
        const DWORD dwWait = s_pfnWait.load()(m_hCacheMutex, cdwAcquireTimeoutMs);
        // An abandoned mutex is owned by the waiter just like a free one and must be released in
        // the same way.
        if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED)
        {
            m_hReleaseEvent = hEvent;
            return;
        }
        // Only an obtained mutex counts as held: a time-out or a failed wait leaves no event
        // of ours behind and holds nothing.
        const DWORD dwWaitError = GetLastError();
        CloseHandle(hEvent);
        if (dwWait == WAIT_TIMEOUT)
            throw CCacheMutexException();
        // CloseHandle may have replaced the last error, so the wait's own is put back before the
        // throw.
        SetLastError(dwWaitError);
        throw CCacheException("Failed to aquire cache mutex", 14, common::CErrorCodeException::eWin32Error);
    }

    void Release()
    {
        if (m_hReleaseEvent == nullptr)
            return;
        // The mutex goes first: with the event closed first, the lock could be held for a moment
        // while IsWanted said no.
        const BOOL bReleased = ReleaseMutex(m_hCacheMutex);
        DEBUG_ASSERT(bReleased);
        const BOOL bClosed = CloseHandle(m_hReleaseEvent);
        DEBUG_ASSERT(bClosed);
        m_hReleaseEvent = nullptr;
    }

    uint32_t m_uAppId;
    std::string m_sEventName;
    std::string m_sMutexName;
    HANDLE m_hReleaseEvent;
    HANDLE m_hCacheMutex;
};

CCacheAccessMutex::CCacheAccessMutex(uint32_t uAppId, bool bAcquire) : m_pImpl(new CImpl(uAppId))
{
    if (bAcquire)
    {
        try
        {
            Acquire();
        }
        catch (...)
        {
            // The destructor does not run for an object whose constructor throws, so the handle is
            // freed here.
            delete m_pImpl;
            throw;
        }
    }
}

CCacheAccessMutex::~CCacheAccessMutex()
{
    delete m_pImpl;
}

void CCacheAccessMutex::Invariant() const
{
    ASSERT_CLASS_INVARIANT("NonNull pImpl", m_pImpl != nullptr);
    if (m_pImpl != nullptr)
        m_pImpl->Invariant();
}

void CCacheAccessMutex::Acquire()
{
    Invariant();
    m_pImpl->Acquire();
    Invariant();
}

void CCacheAccessMutex::Release()
{
    Invariant();
    m_pImpl->Release();
    Invariant();
}

bool CCacheAccessMutex::IsHeld() const
{
    return m_pImpl->m_hReleaseEvent != nullptr;
}

bool CCacheAccessMutex::IsWanted(uint32_t uAppId)
{
    const std::string sEventName = GetEventName(uAppId);
    std::lock_guard<std::mutex> lock(s_LookLock);
    // Opens but never creates, so a look cannot itself bring the event into being. Any failure to
    // open reads as not wanted.
    HANDLE hEvent = OpenEventA(SYNCHRONIZE, FALSE, sEventName.c_str());
    if (hEvent == nullptr)
        return false;
    CloseHandle(hEvent);
    return true;
}

std::string CCacheAccessMutex::GetMutexName(uint32_t uAppId)
{
    // Application 220 gives "220_mutex". The endings must differ from each other, since Windows
    // keeps mutexes and events in one namespace.
    return std::to_string(uAppId) + "_mutex";
}

CCacheAccessMutex::PFNWait CCacheAccessMutex::SetWaitFunction(PFNWait pfnWait)
{
    // The returned function can be passed back later to undo the change; null brings back the
    // system's wait.
    return s_pfnWait.exchange(pfnWait ? pfnWait : &::WaitForSingleObject);
}

std::string CCacheAccessMutex::GetEventName(uint32_t uAppId)
{
    return std::to_string(uAppId) + "_event";
}

} // namespace Zarn
