#include "Common/Registry/BlobRegistryKeySubKeyIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/BlobRegistryKey.h"
#include "Common/Registry/RegistryExceptions.h"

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
    return CurrentName();
}

KeyHandle CBlobSubKeyIterator::OpenSubKey() const
{
    AssertInvariant();
    // The name comes from the file: an empty one or one holding a separator cannot be a key
    // name, and opening it as a path would report an assertion or reach some other key.
    const std::string sSubKeyName = GetSubKeyName();
    if (sSubKeyName.empty() || sSubKeyName.find('\\') != std::string::npos)
        throw CDamagedFileException("Failed to open key " + m_pKey->GetName() + "\\" + sSubKeyName +
                             "\nDetails: invalid key name in registry file");
    return m_pKey->OpenSubKey(sSubKeyName);
}

} // namespace registry
