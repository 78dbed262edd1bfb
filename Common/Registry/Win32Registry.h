// One hive of the Windows registry behind registry::IRegistry.
//
// The registry owns a top key on the hive's root handle and passes every operation to it (or
// to a key opened through it) while holding its own critical section, so one registry object
// runs one operation at a time. Its lock comes before the keys' locks. Handles it returns are
// used afterwards without its lock; a handle on a path is exclusive (see Win32RegistryKey.h),
// the top key's handle (OpenKey with an empty path) is not.
#pragma once

#include "Common/Registry/Registry.h"

#include <windows.h>

#include <string>

namespace registry {

class CWin32Registry : public IRegistry
{
public:
    CWin32Registry(HKEY hHive, const std::string& sTopKeyName);
    ~CWin32Registry() override;

    KeyHandle CreateKey(const std::string& sSubKeyName, bool bFailIfExists) override;
    KeyHandle OpenKey(const std::string& sSubKeyName) override;
    void DeleteKey(const std::string& sSubKeyName) override;
    void DeleteKeyNoThrow(const std::string& sSubKeyName) override;
    void DeleteKeyTree(const std::string& sSubKeyName) override;
    void DeleteKeyTreeNoThrow(const std::string& sSubKeyName) override;
    bool KeyExists(const std::string& sSubKeyName) override;
    void SetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, const uint8_t* pu8Data,
                        uint32_t uBytes) override;
    void SetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                uint32_t u32Value) override;
    void SetStringValue(const std::string& sKeyPath, const std::string& sValueName,
                        const std::string& sValue) override;
    void GetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, uint8_t* pu8Data,
                        uint32_t uBufSize, uint32_t* puBytesRead) override;
    void GetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                uint32_t* pu32UnsignedNumber) override;
    void GetStringValue(const std::string& sKeyPath, const std::string& sValueName, std::string& sValue) override;
    void DeleteValue(const std::string& sKeyPath, const std::string& sValueName) override;
    void DeleteValueNoThrow(const std::string& sKeyPath, const std::string& sValueName) override;
    bool ValueExists(const std::string& sKeyPath, const std::string& sValueName) override;
    void AssertInvariant() const override;

private:
    CWin32Registry(const CWin32Registry&) = delete;
    CWin32Registry& operator=(const CWin32Registry&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

// HKEY_CURRENT_USER.
class CWin32CurrentUserRegistry : public CWin32Registry
{
public:
    CWin32CurrentUserRegistry();
    ~CWin32CurrentUserRegistry() override;
    // The process's one instance, made on first use.
    static RegistryHandle GetInstance();
};

// HKEY_LOCAL_MACHINE.
class CWin32LocalMachineRegistry : public CWin32Registry
{
public:
    CWin32LocalMachineRegistry();
    ~CWin32LocalMachineRegistry() override;
    // The process's one instance, made on first use.
    static RegistryHandle GetInstance();
};

} // namespace registry
