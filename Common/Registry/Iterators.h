// Iterator handles over a key's sub-keys and values. Copies share one implementation, so
// advancing one copy advances every copy; ask the key for a new iterator for an independent
// position. An iterator is valid only while a handle of its key is held and the key is not
// changed.
#pragma once

#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "Common/Registry/Value.h"

#include <string>

namespace registry {

class IKey;
typedef CThreadSafeRefCountedPtr<IKey> KeyHandle;

class ISubKeyIteratorImpl
{
public:
    virtual ~ISubKeyIteratorImpl() {}
    virtual void Next() = 0;
    virtual bool IsEqual(const ISubKeyIteratorImpl& other) const = 0;
    virtual std::string GetSubKeyName() const = 0;
    virtual KeyHandle OpenSubKey() const = 0;
    virtual void AssertInvariant() const {}
};

class IValueIteratorImpl
{
public:
    virtual ~IValueIteratorImpl() {}
    virtual void Next() = 0;
    virtual bool IsEqual(const IValueIteratorImpl& other) const = 0;
    virtual std::string GetValueName() const = 0;
    virtual CValue GetValue() const = 0;
    // One line of text describing the value.
    virtual void ToString(std::string& sOut) const = 0;
    virtual void AssertInvariant() const {}
};

template <class TImpl>
class CIteratorHandle
{
public:
    // Takes ownership of a newly made implementation.
    explicit CIteratorHandle(TImpl* pImpl) : m_rcpImpl(pImpl) {}

    CIteratorHandle(const CIteratorHandle& other) : m_rcpImpl(other.m_rcpImpl)
    {
        AssertInvariant();
        other.AssertInvariant();
    }

    CIteratorHandle& operator=(const CIteratorHandle& other)
    {
        AssertInvariant();
        other.AssertInvariant();
        CThreadSafeRefCountedPtr<TImpl> temp(other.m_rcpImpl);
        m_rcpImpl = temp;
        AssertInvariant();
        return *this;
    }

    virtual ~CIteratorHandle() { AssertInvariant(); }

    bool operator==(const CIteratorHandle& other) const { return m_rcpImpl->IsEqual(*other.m_rcpImpl); }
    bool operator!=(const CIteratorHandle& other) const { return !(*this == other); }

    virtual void AssertInvariant() const {}

protected:
    TImpl& Impl() const { return *m_rcpImpl; }

private:
    CThreadSafeRefCountedPtr<TImpl> m_rcpImpl;
};

class CSubKeyIterator : public CIteratorHandle<ISubKeyIteratorImpl>
{
public:
    explicit CSubKeyIterator(ISubKeyIteratorImpl* pImpl) : CIteratorHandle(pImpl) {}

    CSubKeyIterator& operator++()
    {
        Impl().Next();
        return *this;
    }
    std::string GetSubKeyName() const { return Impl().GetSubKeyName(); }
    KeyHandle OpenSubKey() const { return Impl().OpenSubKey(); }
};

class CValueIterator : public CIteratorHandle<IValueIteratorImpl>
{
public:
    explicit CValueIterator(IValueIteratorImpl* pImpl) : CIteratorHandle(pImpl) {}

    CValueIterator& operator++()
    {
        Impl().Next();
        return *this;
    }
    std::string GetValueName() const { return Impl().GetValueName(); }
    CValue GetValue() const { return Impl().GetValue(); }
    void ToString(std::string& sOut) const { Impl().ToString(sOut); }
};

} // namespace registry
