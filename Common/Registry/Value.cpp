/*
 * Holds one registry value as a name, a type and a byte buffer, and turns it into text. The
 * constructors set up the layout the getters rely on: a string built from a std::string gets a
 * terminating zero, a number is four bytes with the most significant first, and binary data is
 * kept as given. A getter for another type throws CTypeMismatchException instead of converting.
 * FormatValueText picks the getter by type, and Accept hands the value to a visitor.
 */
#include "Common/Registry/Value.h"

#include "Common/Misc/Assert.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Visitor.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace registry {

namespace {

// Indexed by EType, so the order must follow the enum's.
const char* const sc_TypeNames[CValue::eTypeCount] = {"String", "UnsignedNumber", "Binary"};

} // namespace

void FormatValueText(const CValue& value, std::string& sOut)
{
    switch (value.GetType())
    {
    case CValue::eString:
        sOut = "String: " + value.GetStringValue();
        break;
    case CValue::eUnsignedNumber:
    {
        char szNumber[32];
        // Pads to eight hex digits: 26 gives "Number: 0x0000001a".
        std::snprintf(szNumber, sizeof(szNumber), "Number: 0x%8.8x", static_cast<unsigned>(value.GetUnsignedNumberValue()));
        sOut = szNumber;
        break;
    }
    // Every type but the two above lands here, and GetBinaryValue throws for one that is not
    // binary.
    default:
    {
        uint32_t uSize = 0;
        const uint8_t* pData = value.GetBinaryValue(&uSize);
        static const char cszHex[] = "0123456789abcdef";
        std::string sText("Binary: 0x");
        sText.reserve(sText.size() + 2 * static_cast<size_t>(uSize));
        // High nibble first: the bytes 0x3F 0x0A give "Binary: 0x3f0a", and an empty value gives
        // just "Binary: 0x".
        for (uint32_t i = 0; i < uSize; ++i)
        {
            sText += cszHex[pData[i] >> 4];
            sText += cszHex[pData[i] & 0x0F];
        }
        sOut = sText;
        break;
    }
    }
}

const char* CValue::TypeName(EType eType)
{
    return eType < eTypeCount ? sc_TypeNames[eType] : "Unknown";
}

CValue::CValue(const std::string& sName, const std::string& sStringValue) : m_sName(sName), m_eType(eString)
{
    ASSERT_PRE_CONDITION("NonNullValueName", !sName.empty());
    m_DataBuf.assign(sStringValue.begin(), sStringValue.end());
    // The terminator counts towards the size: "ab" is held as three bytes.
    m_DataBuf.push_back(0);
    ASSERT_POST_CONDITION("BufferSizeCorrectForString", m_DataBuf.size() == sStringValue.size() + 1);
    AssertInvariant();
}

CValue::CValue(const std::string& sName, uint32_t u32UnsignedNumberValue) : m_sName(sName), m_eType(eUnsignedNumber)
{
    ASSERT_PRE_CONDITION("NonNullValueName", !sName.empty());
    // Shifts fix the byte order whatever the machine's: 0x12345678 is held as 12 34 56 78.
    m_DataBuf = {static_cast<uint8_t>(u32UnsignedNumberValue >> 24), static_cast<uint8_t>(u32UnsignedNumberValue >> 16),
                 static_cast<uint8_t>(u32UnsignedNumberValue >> 8), static_cast<uint8_t>(u32UnsignedNumberValue)};
    ASSERT_POST_CONDITION("BufferSizeCorrectForUnsignedNumber", m_DataBuf.size() == sizeof(uint32_t));
    AssertInvariant();
}

CValue::CValue(const std::string& sName, const uint8_t* pu8BinaryValue, uint32_t u32BinaryValueSize)
    : m_sName(sName), m_eType(eBinary)
{
    ASSERT_PRE_CONDITION("NonNullValueName", !sName.empty());
    ASSERT_PRE_CONDITION("NonNullDataBufPtr", (!(u32BinaryValueSize) || (pu8BinaryValue)));
    if (pu8BinaryValue != nullptr)
        m_DataBuf.assign(pu8BinaryValue, pu8BinaryValue + u32BinaryValueSize);
    ASSERT_POST_CONDITION("VectorSizeCorrect", m_DataBuf.size() == u32BinaryValueSize);
    AssertInvariant();
}

// Takes raw data as a backend gives it. On a little-endian machine the number 1 arrives as 01 00
// 00 00 and is reversed to 00 00 00 01; string and binary bytes are kept unchanged, so a string
// may lack its terminator.
CValue::CValue(const std::string& sName, EType eType, const uint8_t* pu8ValueData, uint32_t u32ValueDataSize)
    : m_sName(sName), m_eType(eType)
{
    ASSERT_PRE_CONDITION("NonNullValueName", !sName.empty());
    ASSERT_PRE_CONDITION("ValidType", m_eType < eTypeCount);
    ASSERT_PRE_CONDITION("NonNullValueBufPtr", pu8ValueData);
    ASSERT_PRE_CONDITION("ValidUnsignedNumberSize", (!(eType == eUnsignedNumber) || (u32ValueDataSize == 4)));
    if (pu8ValueData != nullptr)
    {
        m_DataBuf.assign(pu8ValueData, pu8ValueData + u32ValueDataSize);
        // Stored most significant first; the backend gave the machine's order.
        if (eType == eUnsignedNumber)
            std::reverse(m_DataBuf.begin(), m_DataBuf.end());
    }
    ASSERT_POST_CONDITION("VectorSizeCorrect", m_DataBuf.size() == u32ValueDataSize);
    AssertInvariant();
}

void CValue::Swap(CValue& other)
{
    m_sName.swap(other.m_sName);
    std::swap(m_eType, other.m_eType);
    m_DataBuf.swap(other.m_DataBuf);
}

std::string CValue::GetStringValue() const
{
    AssertInvariant();
    if (m_eType != eString)
        throw CTypeMismatchException(m_sName, TypeName(eString), TypeName(m_eType));
    // Ends the text at the first zero, or at the buffer's end when there is none, so a string with
    // an inner zero comes back cut there.
    const auto itEnd = std::find(m_DataBuf.begin(), m_DataBuf.end(), 0);
    return std::string(m_DataBuf.begin(), itEnd);
}

uint32_t CValue::GetUnsignedNumberValue() const
{
    AssertInvariant();
    if (m_eType != eUnsignedNumber)
        throw CTypeMismatchException(m_sName, TypeName(eUnsignedNumber), TypeName(m_eType));
    ASSERT_CLASS_INVARIANT("BufferSizeCorrectForUnsignedNumber", m_DataBuf.size() == sizeof(uint32_t));
    // A number of another size (only a broken backend makes one) reads its leading bytes.
    uint32_t u32Value = 0;
    // The bytes 00 00 01 02 build up 0, 0, 1 and then 258.
    for (size_t i = 0; i < std::min<size_t>(4, m_DataBuf.size()); ++i)
        u32Value = (u32Value << 8) | m_DataBuf[i];
    return u32Value;
}

const uint8_t* CValue::GetBinaryValue(uint32_t* pu32Size) const
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSizePtr", pu32Size);
    if (m_eType != eBinary)
        throw CTypeMismatchException(m_sName, TypeName(eBinary), TypeName(m_eType));
    if (pu32Size != nullptr)
        *pu32Size = static_cast<uint32_t>(m_DataBuf.size());
    // Points into this value's own buffer: it must not be used after the value is destroyed, and
    // it may be null when the size is 0.
    return m_DataBuf.data();
}

void CValue::Accept(IVisitor& visitor) const
{
    visitor.VisitValue(this);
}

void CValue::AssertInvariant() const
{
    ASSERT_CLASS_INVARIANT("NonNullName", !m_sName.empty());
    ASSERT_CLASS_INVARIANT("ValidType", m_eType < eTypeCount);
}

} // namespace registry
