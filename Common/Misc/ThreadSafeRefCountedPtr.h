// A reference-counted owning pointer whose count is changed with interlocked operations:
// copies may be made and dropped on any thread at once. Only the count is protected, not
// the object. T must have a virtual destructor when held through a base.
#pragma once

#include <windows.h>

#include <cstdint>

template <class T>
class CThreadSafeRefCountedPtr
{
public:
    explicit CThreadSafeRefCountedPtr(T* pObject = nullptr) : m_pObject(pObject), m_pu32Count(nullptr)
    {
        try
        {
            m_pu32Count = new volatile LONG(1);
        }
        catch (...)
        {
            delete pObject;
            throw;
        }
    }

    CThreadSafeRefCountedPtr(const CThreadSafeRefCountedPtr& other)
        : m_pObject(other.m_pObject), m_pu32Count(other.m_pu32Count)
    {
        InterlockedIncrement(m_pu32Count);
    }

    // From a pointer to a derived class.
    template <class U>
    CThreadSafeRefCountedPtr(const CThreadSafeRefCountedPtr<U>& other)
        : m_pObject(other.m_pObject), m_pu32Count(other.m_pu32Count)
    {
        InterlockedIncrement(m_pu32Count);
    }

    CThreadSafeRefCountedPtr& operator=(const CThreadSafeRefCountedPtr& other)
    {
        InterlockedIncrement(other.m_pu32Count);
        Release();
        m_pObject = other.m_pObject;
        m_pu32Count = other.m_pu32Count;
        return *this;
    }

    ~CThreadSafeRefCountedPtr() { Release(); }

    T* get() const { return m_pObject; }
    T* operator->() const { return m_pObject; }
    T& operator*() const { return *m_pObject; }
    explicit operator bool() const { return m_pObject != nullptr; }

    uint32_t GetRefCount() const { return static_cast<uint32_t>(*m_pu32Count); }

private:
    template <class U> friend class CThreadSafeRefCountedPtr;

    void Release()
    {
        if (m_pu32Count != nullptr && InterlockedDecrement(m_pu32Count) == 0)
        {
            delete m_pu32Count;
            delete m_pObject;
        }
        m_pu32Count = nullptr;
        m_pObject = nullptr;
    }

    T* m_pObject;
    volatile LONG* m_pu32Count;
};
