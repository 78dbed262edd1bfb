#include "Common/Registry/BlobIndexIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/BlobRegistryKey.h"
#include "Common/Registry/Iterators.h"
#include "Common/Registry/Key.h"

namespace registry {

// Construction and destruction leave the invariant to the derived class: called from here, the
// virtual check would not reach its override.
template <class TImpl>
CBlobIndexIterator<TImpl>::CBlobIndexIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position)
    : m_pKey(pKey), m_Position(position)
{
}

template <class TImpl>
CBlobIndexIterator<TImpl>::CBlobIndexIterator(const CBlobIndexIterator& other)
    : TImpl(other), m_pKey(other.m_pKey), m_Position(other.m_Position)
{
}

template <class TImpl>
CBlobIndexIterator<TImpl>::~CBlobIndexIterator()
{
    m_pKey = nullptr;
}

template <class TImpl>
CBlobIndexIterator<TImpl>::CImageHeld::CImageHeld(const CBlobKey* pKey)
    : m_pLock(pKey ? pKey->GetImageLock() : nullptr)
{
    if (m_pLock)
        EnterCriticalSection(m_pLock);
}

template <class TImpl>
CBlobIndexIterator<TImpl>::CImageHeld::~CImageHeld()
{
    if (m_pLock)
        LeaveCriticalSection(m_pLock);
}

template <class TImpl>
void CBlobIndexIterator<TImpl>::Next()
{
    this->AssertInvariant();
    CImageHeld held(m_pKey);
    ++m_Position;
}

template <class TImpl>
bool CBlobIndexIterator<TImpl>::IsEqual(const TImpl& other) const
{
    this->AssertInvariant();
    const TImpl* pOther = &other;
    ASSERT_PRE_CONDITION("NonNullOther", pOther);
    const CBlobIndexIterator* pOtherBlobSubkKeyIterator = dynamic_cast<const CBlobIndexIterator*>(pOther);
    DEBUG_ASSERT(pOtherBlobSubkKeyIterator);
    if (pOtherBlobSubkKeyIterator == nullptr)
        return false;
    // The blob's checks keep what they found in the blobs themselves: they too run under the
    // image lock.
    CImageHeld held(m_pKey);
    m_Position.Invariant();
    pOtherBlobSubkKeyIterator->m_Position.Invariant();
    return m_Position == pOtherBlobSubkKeyIterator->m_Position;
}

template class CBlobIndexIterator<ISubKeyIteratorImpl>;
template class CBlobIndexIterator<IValueIteratorImpl>;

} // namespace registry
