/*
 * Walks the fields of a blob by name: what an iterator keeps between calls is a copy of the
 * current field's name and an end flag, not an index. The constructor turns a position into that
 * name, Next asks the blob for the field after it, and IsEqual compares names without reading the
 * blob. Construction and stepping read the blob under the key's image lock, if there is one.
 */
#include "Common/Registry/BlobIndexIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/BlobImageLock.h"
#include "Common/Registry/BlobRegistryKey.h"
#include "Common/Registry/Iterators.h"
#include "Common/Registry/Key.h"

namespace registry {

// Construction and destruction leave the invariant to the derived class: called from here, the
// virtual check would not reach its override.
template <class TImpl>
CBlobIndexIterator<TImpl>::CBlobIndexIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position)
    : m_pKey(pKey), m_pBlob(position.m_pBlob), m_bEnd(true)
{
    ASSERT_PRE_CONDITION("Iterator has a blob", m_pBlob);
    CImageHeld held(m_pKey);
    // An index equal to the field count is the end: with 3 fields, index 3 leaves m_bEnd true and
    // the name empty.
    if (m_pBlob && position.m_iterIndex < m_pBlob->GetNumFields())
    {
        m_sName = position.GetFieldName();
        m_bEnd = false;
    }
}

template <class TImpl>
CBlobIndexIterator<TImpl>::CBlobIndexIterator(const CBlobIndexIterator& other)
    : TImpl(other), m_pKey(other.m_pKey), m_pBlob(other.m_pBlob), m_bEnd(other.m_bEnd), m_sName(other.m_sName)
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
        m_pLock->Enter();
}

template <class TImpl>
CBlobIndexIterator<TImpl>::CImageHeld::~CImageHeld()
{
    if (m_pLock)
        m_pLock->Leave();
}

template <class TImpl>
const std::string& CBlobIndexIterator<TImpl>::CurrentName() const
{
    // The reference is to the iterator's own string, which Next overwrites or clears.
    ASSERT_PRE_CONDITION("Iterator not at end", !m_bEnd);
    return m_sName;
}

template <class TImpl>
void CBlobIndexIterator<TImpl>::Next()
{
    this->AssertInvariant();
    ASSERT_PRE_CONDITION("Iterator not at end", !m_bEnd);
    if (m_bEnd)
        return;
    // Held until return, so the index found, the count it is checked against and the name copied
    // belong to one state of the image.
    CImageHeld held(m_pKey);
    // Found again from the name: the field the walk stood on, and any before it, may have gone.
    const common::CMultiFieldBlob::index_iterator next =
        m_pBlob->FieldAfter(static_cast<uint16_t>(m_sName.size()), reinterpret_cast<const uint8_t*>(m_sName.data()));
    if (next.m_iterIndex < m_pBlob->GetNumFields())
    {
        m_sName = next.GetFieldName();
    }
    else
    {
        m_bEnd = true;
        m_sName.clear();
    }
}

template <class TImpl>
bool CBlobIndexIterator<TImpl>::IsEqual(const TImpl& other) const
{
    this->AssertInvariant();
    const TImpl* pOther = &other;
    ASSERT_PRE_CONDITION("NonNullOther", pOther);
    const CBlobIndexIterator* pOtherIterator = dynamic_cast<const CBlobIndexIterator*>(pOther);
    DEBUG_ASSERT(pOtherIterator);
    if (pOtherIterator == nullptr)
        return false;
    ASSERT_PRE_CONDITION("Iterators on the same blob", m_pBlob == pOtherIterator->m_pBlob);
    // The flags decide before the names, because the end's empty name would otherwise equal that
    // of a field with an empty name.
    if (m_bEnd || pOtherIterator->m_bEnd)
        return m_bEnd == pOtherIterator->m_bEnd;
    return m_sName == pOtherIterator->m_sName;
}

// The member definitions are visible only here, so a further base class needs its own
// instantiation line to link.
template class CBlobIndexIterator<ISubKeyIteratorImpl>;
template class CBlobIndexIterator<IValueIteratorImpl>;

} // namespace registry
