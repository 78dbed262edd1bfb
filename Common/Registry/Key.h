// An open registry key. Keys are handed out only as KeyHandle (an interlocked counted
// pointer); handles are exclusive: while one lives, opening the same key again waits and then
// fails, so pass copies of a handle instead of opening a key twice, and let go of handles as
// soon as you are done. Names given to a key are relative to it, joined by single backslashes.
#pragma once

#include "Common/Registry/Iterators.h"

#include <cstdint>
#include <string>

namespace registry {

class IVisitor;

class IKey
{
public:
    explicit IKey(const std::string& sName) : m_sName(sName) {}
    virtual ~IKey() {}

    virtual std::string GetName() const { return m_sName; }
    virtual KeyHandle CreateSubKey(const std::string& sSubKeyName, bool bFailIfExists) = 0;
    virtual KeyHandle OpenSubKey(const std::string& sSubKeyName) = 0;
    virtual void DeleteSubKey(const std::string& sSubKeyName) = 0;
    virtual void DeleteSubKeyNoThrow(const std::string& sSubKeyName);
    virtual void DeleteSubKeyTree(const std::string& sSubKeyName) = 0;
    virtual void DeleteSubKeyTreeNoThrow(const std::string& sSubKeyName);
    virtual bool SubKeyExists(const std::string& sSubKeyName) = 0;
    virtual void SetBinaryValue(const std::string& sValueName, const uint8_t* pu8Data, uint32_t uBytes) = 0;
    virtual void SetUnsignedNumberValue(const std::string& sValueName, uint32_t u32Value) = 0;
    virtual void SetStringValue(const std::string& sValueName, const std::string& sValue) = 0;
    virtual void GetBinaryValue(const std::string& sValueName, uint8_t* pu8Data, uint32_t uBufSize,
                                uint32_t* puBytesRead) = 0;
    virtual void GetUnsignedNumberValue(const std::string& sValueName, uint32_t* pu32UnsignedNumber) = 0;
    virtual void GetStringValue(const std::string& sValueName, std::string& sValue) = 0;
    virtual void DeleteValue(const std::string& sValueName) = 0;
    virtual void DeleteValueNoThrow(const std::string& sValueName) = 0;
    virtual bool ValueExists(const std::string& sValueName) = 0;
    virtual CSubKeyIterator SubKeysBegin() = 0;
    virtual CSubKeyIterator SubKeysEnd() = 0;
    virtual CValueIterator ValuesBegin() = 0;
    virtual CValueIterator ValuesEnd() = 0;
    // Walks the key: its values first, then each sub-key, opened only while it is walked.
    virtual void Accept(IVisitor& visitor);
    virtual void AssertInvariant() const {}

private:
    std::string m_sName;
};

} // namespace registry
