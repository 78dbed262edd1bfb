#include "Common/Registry/BlobRegistryKeySubKeyIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/BlobRegistryKey.h"

namespace registry {

CBlobSubKeyIterator::CBlobSubKeyIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position)
    : m_pKey(pKey), m_Position(position)
{
    AssertInvariant();
}

CBlobSubKeyIterator::CBlobSubKeyIterator(const CBlobSubKeyIterator& other)
    : ISubKeyIteratorImpl(other), m_pKey(other.m_pKey), m_Position(other.m_Position)
{
    other.AssertInvariant();
    AssertInvariant();
}

CBlobSubKeyIterator::~CBlobSubKeyIterator()
{
    AssertInvariant();
    m_pKey = nullptr;
}

void CBlobSubKeyIterator::AssertInvariant() const
{
    ASSERT_CLASS_INVARIANT("NonNullRegKeyWeakReference", m_pKey);
}

void CBlobSubKeyIterator::Next()
{
    AssertInvariant();
    ++m_Position;
}

bool CBlobSubKeyIterator::IsEqual(const ISubKeyIteratorImpl& other) const
{
    AssertInvariant();
    const ISubKeyIteratorImpl* pOther = &other;
    ASSERT_PRE_CONDITION("NonNullOther", pOther);
    const CBlobSubKeyIterator* pOtherBlobSubkKeyIterator = dynamic_cast<const CBlobSubKeyIterator*>(pOther);
    DEBUG_ASSERT(pOtherBlobSubkKeyIterator);
    if (pOtherBlobSubkKeyIterator == nullptr)
        return false;
    m_Position.Invariant();
    pOtherBlobSubkKeyIterator->m_Position.Invariant();
    return m_Position == pOtherBlobSubkKeyIterator->m_Position;
}

std::string CBlobSubKeyIterator::GetSubKeyName() const
{
    AssertInvariant();
    return m_Position.GetFieldName();
}

KeyHandle CBlobSubKeyIterator::OpenSubKey() const
{
    AssertInvariant();
    return m_pKey->OpenSubKey(m_Position.GetFieldName());
}

} // namespace registry
