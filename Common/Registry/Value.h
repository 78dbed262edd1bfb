// A named, typed registry value copied out of the store: changing the store afterwards does
// not change it. Numbers are kept as 4 bytes, most significant first; strings with their
// closing zero byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace registry {

class IVisitor;

class CValue
{
public:
    enum EType : uint32_t
    {
        eString = 0,
        eUnsignedNumber = 1,
        eBinary = 2,
        eTypeCount = 3
    };

    CValue(const std::string& sName, const std::string& sStringValue);
    CValue(const std::string& sName, uint32_t u32UnsignedNumberValue);
    CValue(const std::string& sName, const uint8_t* pu8BinaryValue, uint32_t u32BinaryValueSize);
    // As a backend stores it: a number's 4 bytes in the machine's own order.
    CValue(const std::string& sName, EType eType, const uint8_t* pu8ValueData, uint32_t u32ValueDataSize);

    CValue(const CValue& other) = default;
    CValue& operator=(CValue other)
    {
        Swap(other);
        return *this;
    }
    void Swap(CValue& other);

    std::string GetName() const { return m_sName; }
    EType GetType() const { return m_eType; }

    std::string GetStringValue() const;
    uint32_t GetUnsignedNumberValue() const;
    // Points into the value: valid while the value lives.
    const uint8_t* GetBinaryValue(uint32_t* pu32Size) const;

    void Accept(IVisitor& visitor) const;

    static const char* TypeName(EType eType);

    virtual void AssertInvariant() const;

private:
    std::string m_sName;
    EType m_eType;
    std::vector<uint8_t> m_DataBuf;
};

// The one-line text of a value, as every value iterator writes it: "String: abc",
// "Number: 0x00000102" or "Binary: 0x00ff10".
void FormatValueText(const CValue& value, std::string& sOut);

} // namespace registry
