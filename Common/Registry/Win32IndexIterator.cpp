/*
 * Walks the entries of a registry key by a growing index and finds the end by asking the system
 * for the entry at that index. Next and IsEqual both rest on IsPastLast, so a walk also ends
 * properly when entries go away while it runs. Every test of an iterator not marked as the end
 * costs a system call.
 */
#include "Common/Registry/Win32IndexIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/Iterators.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Win32RegistryKey.h"

#include <windows.h>

namespace registry {

template <class TImpl>
CWin32IndexIterator<TImpl>::CWin32IndexIterator(CWin32Key* pKey)
    : m_pRegKeyWeakReference(pKey), m_uIndex(0), m_bEnd(false)
{
}

template <class TImpl>
CWin32IndexIterator<TImpl>::CWin32IndexIterator(const CWin32IndexIterator& other)
    : TImpl(other),
      m_pRegKeyWeakReference(other.m_pRegKeyWeakReference),
      m_uIndex(other.m_uIndex),
      m_bEnd(other.m_bEnd)
{
}

template <class TImpl>
CWin32IndexIterator<TImpl>::~CWin32IndexIterator()
{
    this->AssertInvariant();
    m_pRegKeyWeakReference = nullptr;
}

template <class TImpl>
bool CWin32IndexIterator<TImpl>::IsPastLast() const
{
    // The end marker answers without a probe.
    if (m_bEnd)
        return true;
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pRegKeyWeakReference);
    const uint32_t uRet = ProbeEntry();
    if (uRet == ERROR_NO_MORE_ITEMS)
        return true;
    // ERROR_MORE_DATA means the entry exists but outgrew the buffer, so the position is still
    // valid.
    if (uRet != ERROR_SUCCESS && uRet != ERROR_MORE_DATA)
        throw CWin32Exception(uRet, EntryErrorText());
    return false;
}

template <class TImpl>
void CWin32IndexIterator<TImpl>::Next()
{
    this->AssertInvariant();
    // At the end the index stays put, so further calls change nothing.
    if (!IsPastLast())
        ++m_uIndex;
    this->AssertInvariant();
}

template <class TImpl>
bool CWin32IndexIterator<TImpl>::IsEqual(const TImpl& other) const
{
    this->AssertInvariant();
    const CWin32IndexIterator* pOtherWin32SubkKeyIterator = dynamic_cast<const CWin32IndexIterator*>(&other);
    DEBUG_ASSERT(pOtherWin32SubkKeyIterator);
    if (pOtherWin32SubkKeyIterator == nullptr)
        return false;
    const bool bThisPastLast = IsPastLast();
    const bool bOtherPastLast = pOtherWin32SubkKeyIterator->IsPastLast();
    // Two ended iterators are equal whatever their indexes: 3 and 5 match once both are past the
    // last entry.
    const bool bEqual = (bThisPastLast || bOtherPastLast) ? bThisPastLast == bOtherPastLast
                                                          : m_uIndex == pOtherWin32SubkKeyIterator->m_uIndex;
    this->AssertInvariant();
    return bEqual;
}

template class CWin32IndexIterator<ISubKeyIteratorImpl>;
template class CWin32IndexIterator<IValueIteratorImpl>;

} // namespace registry
