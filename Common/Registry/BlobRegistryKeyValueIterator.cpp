#include "Common/Registry/BlobRegistryKeyValueIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/BlobRegistryKey.h"
#include "Common/Registry/RegistryExceptions.h"

namespace registry {

CBlobValueIterator::CBlobValueIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position)
    : CBlobIndexIterator(pKey, position)
{
    AssertInvariant();
}

CBlobValueIterator::CBlobValueIterator(const CBlobValueIterator& other)
    : CBlobIndexIterator(other)
{
    other.AssertInvariant();
    AssertInvariant();
}

CBlobValueIterator::~CBlobValueIterator()
{
    AssertInvariant();
}

void CBlobValueIterator::AssertInvariant() const
{
}

std::string CBlobValueIterator::GetValueName() const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pKey);
    return CurrentName();
}

CValue CBlobValueIterator::GetValue() const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pKey);
    // The data points into the image: it is copied out under the one hold, so that no other
    // thread's change comes between the look-up and the copy.
    CImageHeld held(m_pKey);
    const std::string& sName = CurrentName();
    uint32_t u32Type = 0, uSize = 0;
    const uint8_t* pData = nullptr;
    // A value without a name is a damaged file: no CValue can hold it.
    if (sName.empty())
        throw CDamagedFileException("Failed to query key " + sName + " for value info");
    // Another thread's handle may have deleted it since the step that reached it.
    if (!m_pKey->GetValueInfo(sName, &u32Type, &pData, &uSize))
        throw CValueDoesNotExistException(m_pKey->GetName(), sName);
    return CValue(sName, static_cast<CValue::EType>(u32Type), pData, uSize);
}

void CBlobValueIterator::ToString(std::string& sOut) const
{
    AssertInvariant();
    const CValue value = GetValue();
    FormatValueText(value, sOut);
    AssertInvariant();
}

} // namespace registry
