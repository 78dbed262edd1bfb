// Holds a critical section for a scope; Unlock may release it early.
#pragma once

#include <windows.h>

class CCriticalSectionLock
{
public:
    explicit CCriticalSectionLock(CRITICAL_SECTION* pCritSect) : m_pCritSect(pCritSect), m_bHeld(true)
    {
        EnterCriticalSection(m_pCritSect);
    }

    ~CCriticalSectionLock() { Unlock(); }

    // m_bHeld makes the release happen once: after an early Unlock the flag is false, so the
    // destructor's own call does nothing.
    void Unlock()
    {
        if (m_bHeld)
        {
            try
            {
                LeaveCriticalSection(m_pCritSect);
            }
            catch (...)
            {
            }
            m_bHeld = false;
        }
    }

private:
    CCriticalSectionLock(const CCriticalSectionLock&) = delete;
    CCriticalSectionLock& operator=(const CCriticalSectionLock&) = delete;

    // Only the pointer is kept, so the critical section must be initialised beforehand and outlive
    // this object.
    CRITICAL_SECTION* m_pCritSect;
    bool m_bHeld;
};
