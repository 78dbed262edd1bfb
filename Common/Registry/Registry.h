// The registry: a key/value store with one interface over two backends (the Windows registry
// and a blob file shared by the client's processes). Paths are relative to the registry's top
// key. Each backend serialises its own operations; locks are taken from the outside in (the
// registry's first, then keys' from the top key inwards).
#pragma once

#include "Common/Registry/Key.h"

#include <cstdint>
#include <string>

namespace registry {

class IRegistry
{
public:
    virtual ~IRegistry() {}

    virtual KeyHandle CreateKey(const std::string& sSubKeyName, bool bFailIfExists) = 0;
    // An empty path gives the top key.
    virtual KeyHandle OpenKey(const std::string& sSubKeyName) = 0;
    virtual void DeleteKey(const std::string& sSubKeyName) = 0;
    virtual void DeleteKeyNoThrow(const std::string& sSubKeyName);
    virtual void DeleteKeyTree(const std::string& sSubKeyName) = 0;
    virtual void DeleteKeyTreeNoThrow(const std::string& sSubKeyName);
    virtual bool KeyExists(const std::string& sSubKeyName) = 0;

    // The value operations open the key on the path (never creating it) for their duration.
    virtual void SetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, const uint8_t* pu8Data,
                                uint32_t uBytes);
    virtual void SetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName, uint32_t u32Value);
    virtual void SetStringValue(const std::string& sKeyPath, const std::string& sValueName, const std::string& sValue);
    virtual void GetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, uint8_t* pu8Data,
                                uint32_t uBufSize, uint32_t* puBytesRead);
    virtual void GetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                        uint32_t* pu32UnsignedNumber);
    virtual void GetStringValue(const std::string& sKeyPath, const std::string& sValueName, std::string& sValue);
    virtual void DeleteValue(const std::string& sKeyPath, const std::string& sValueName);
    virtual void DeleteValueNoThrow(const std::string& sKeyPath, const std::string& sValueName);
    virtual bool ValueExists(const std::string& sKeyPath, const std::string& sValueName);

    virtual void AssertInvariant() const {}
};

typedef CThreadSafeRefCountedPtr<IRegistry> RegistryHandle;

} // namespace registry
