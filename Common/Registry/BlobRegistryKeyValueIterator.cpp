#include "Common/Registry/BlobRegistryKeyValueIterator.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/BlobRegistryKey.h"
#include "Common/Registry/RegistryExceptions.h"

#include <cstdio>

namespace registry {

CBlobValueIterator::CBlobValueIterator(CBlobKey* pKey, const common::CMultiFieldBlob::index_iterator& position)
    : m_pKey(pKey), m_Position(position)
{
    AssertInvariant();
}

CBlobValueIterator::CBlobValueIterator(const CBlobValueIterator& other)
    : IValueIteratorImpl(other), m_pKey(other.m_pKey), m_Position(other.m_Position)
{
    other.AssertInvariant();
    AssertInvariant();
}

CBlobValueIterator::~CBlobValueIterator()
{
    AssertInvariant();
    m_pKey = nullptr;
}

void CBlobValueIterator::AssertInvariant() const
{
}

void CBlobValueIterator::Next()
{
    AssertInvariant();
    ++m_Position;
}

bool CBlobValueIterator::IsEqual(const IValueIteratorImpl& other) const
{
    AssertInvariant();
    const IValueIteratorImpl* pOther = &other;
    ASSERT_PRE_CONDITION("NonNullOther", pOther);
    const CBlobValueIterator* pOtherBlobSubkKeyIterator = dynamic_cast<const CBlobValueIterator*>(pOther);
    DEBUG_ASSERT(pOtherBlobSubkKeyIterator);
    if (pOtherBlobSubkKeyIterator == nullptr)
        return false;
    m_Position.Invariant();
    pOtherBlobSubkKeyIterator->m_Position.Invariant();
    return m_Position == pOtherBlobSubkKeyIterator->m_Position;
}

std::string CBlobValueIterator::GetValueName() const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pKey);
    return m_Position.GetFieldName();
}

CValue CBlobValueIterator::GetValue() const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullRegKeyWeakReference", m_pKey);
    const std::string sName = m_Position.GetFieldName();
    // The data points into the image: it is copied out before another thread may change it.
    CRITICAL_SECTION* pImageLock = m_pKey->GetImageLock();
    if (pImageLock)
        EnterCriticalSection(pImageLock);
    try
    {
        uint32_t u32Type = 0, uSize = 0;
        const uint8_t* pData = nullptr;
        // A value without a name is a damaged file: no CValue can hold it.
        if (sName.empty() || !m_pKey->GetValueInfo(sName, &u32Type, &pData, &uSize))
            throw CBlobException("Failed to query key " + sName + " for value info");
        CValue value(sName, static_cast<CValue::EType>(u32Type), pData, uSize);
        if (pImageLock)
            LeaveCriticalSection(pImageLock);
        return value;
    }
    catch (...)
    {
        if (pImageLock)
            LeaveCriticalSection(pImageLock);
        throw;
    }
}

std::string CBlobValueIterator::Dump(const CValue& value)
{
    switch (value.GetType())
    {
    case CValue::eString:
        return "String: " + value.GetStringValue();
    case CValue::eUnsignedNumber:
    {
        char szNumber[32];
        std::snprintf(szNumber, sizeof(szNumber), "Number: 0x%8.8x", static_cast<unsigned>(value.GetUnsignedNumberValue()));
        return szNumber;
    }
    default:
    {
        uint32_t uSize = 0;
        const uint8_t* pData = value.GetBinaryValue(&uSize);
        static const char cszHex[] = "0123456789abcdef";
        std::string sText("Binary: 0x");
        sText.reserve(sText.size() + 2 * static_cast<size_t>(uSize));
        for (uint32_t i = 0; i < uSize; ++i)
        {
            sText += cszHex[pData[i] >> 4];
            sText += cszHex[pData[i] & 0x0F];
        }
        return sText;
    }
    }
}

void CBlobValueIterator::ToString(std::string& sOut) const
{
    AssertInvariant();
    const CValue value = GetValue();
    sOut = Dump(value);
    AssertInvariant();
}

} // namespace registry
