#include "Common/Registry/BlobRegistryKeySubKeyIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/BlobRegistryKey.h"

namespace registry {

CBlobSubKeyIterator::CBlobSubKeyIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position)
    : CBlobIndexIterator(pKey, position)
{
    AssertInvariant();
}

CBlobSubKeyIterator::CBlobSubKeyIterator(const CBlobSubKeyIterator& other)
    : CBlobIndexIterator(other)
{
    other.AssertInvariant();
    AssertInvariant();
}

CBlobSubKeyIterator::~CBlobSubKeyIterator()
{
    AssertInvariant();
}

void CBlobSubKeyIterator::AssertInvariant() const
{
    ASSERT_CLASS_INVARIANT("NonNullRegKeyWeakReference", m_pKey);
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
