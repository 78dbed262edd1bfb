// A key of the Windows registry behind registry::IKey.
//
// One CWin32Key holds one open Windows key handle. Sub-key objects are made by their parent
// the first time a path names them and stay cached (owned) in the parent until it is destroyed
// or deletes them; callers never hold a CWin32Key directly but a CPublicKey forwarder, which
// holds the key's in-use lock while it lives. A second open of a held key, from any thread
// including the holder's, waits up to 5000 ms and then fails.
//
// Locks: every operation holds the key's critical section; a path walk holds the sections of
// the keys on its path, outer key first. The in-use lock is waited for outside any section,
// except by DeleteSubKey, which waits inside the sections of its walk.
#pragma once

#include "Common/Registry/Key.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <string>

namespace registry {

class CWin32SubKeyIterator;
class CWin32ValueIterator;

class CWin32Key : public IKey
{
public:
    class CPublicKey;

    // Opens (bOpenExisting) or creates the key sSubKeyName below hParentKey.
    CWin32Key(HKEY hParentKey, const std::string& sSubKeyName, bool bOpenExisting);
    // Wraps a handle that is already open (a hive's root handle); it is closed on destruction.
    CWin32Key(const std::string& sName, HKEY hKey);
    ~CWin32Key() override;

    KeyHandle CreateSubKey(const std::string& sSubKeyName, bool bFailIfExists) override;
    KeyHandle OpenSubKey(const std::string& sSubKeyName) override;
    void DeleteSubKey(const std::string& sSubKeyName) override;
    void DeleteSubKeyNoThrow(const std::string& sSubKeyName) override;
    void DeleteSubKeyTree(const std::string& sSubKeyName) override;
    void DeleteSubKeyTreeNoThrow(const std::string& sSubKeyName) override;
    bool SubKeyExists(const std::string& sSubKeyName) override;
    void SetBinaryValue(const std::string& sValueName, const uint8_t* pu8Data, uint32_t uBytes) override;
    void SetUnsignedNumberValue(const std::string& sValueName, uint32_t u32Value) override;
    void SetStringValue(const std::string& sValueName, const std::string& sValue) override;
    // A value larger than the caller's buffer is an error: nothing is handed back cut short.
    void GetBinaryValue(const std::string& sValueName, uint8_t* pu8Data, uint32_t uBufSize,
                        uint32_t* puBytesRead) override;
    void GetUnsignedNumberValue(const std::string& sValueName, uint32_t* pu32UnsignedNumber) override;
    void GetStringValue(const std::string& sValueName, std::string& sValue) override;
    void DeleteValue(const std::string& sValueName) override;
    void DeleteValueNoThrow(const std::string& sValueName) override;
    bool ValueExists(const std::string& sValueName) override;
    CSubKeyIterator SubKeysBegin() override;
    CSubKeyIterator SubKeysEnd() override;
    CValueIterator ValuesBegin() override;
    CValueIterator ValuesEnd() override;

private:
    friend class CWin32SubKeyIterator;
    friend class CWin32ValueIterator;

    CWin32Key(const CWin32Key&) = delete;
    CWin32Key& operator=(const CWin32Key&) = delete;

    void CreatePublicKeyLock();
    void CreateEndIterators();
    void CloseAll();

    CWin32Key* CreateSubKeyImpl(const std::string& sSubKeyName, bool bFailIfExists);
    CWin32Key* OpenSubKeyImpl(const std::string& sSubKeyName);
    CWin32Key*& CachedSubKey(const std::string& sName);
    void SetInUse(bool bLock);
    bool HasOpenSubKeys() const;
    void RefreshSubKeysEnd();
    void RefreshValuesEnd();
    std::string ValuePath(const std::string& sValueName) const;

    HKEY m_hkey;
    CWin32SubKeyIterator* m_pSubKeysEnd;
    CWin32ValueIterator* m_pValuesEnd;
    std::map<std::string, CWin32Key*> m_OpenSubKeys;
    mutable CRITICAL_SECTION m_csLock;
    HANDLE m_PublicKeyLock;
    // Set and cleared outside the critical section, read under the parent's.
    std::atomic<bool> m_bInUse;
};

// The handle object callers receive: forwards to its key and holds the key's in-use lock from
// construction to destruction. It does not own the key, which stays cached in its parent.
class CWin32Key::CPublicKey : public IKey
{
public:
    // Waits for the key's in-use lock; throws when it is not acquired.
    explicit CPublicKey(CWin32Key* pKey);
    ~CPublicKey() override;

    std::string GetName() const override;
    KeyHandle CreateSubKey(const std::string& sSubKeyName, bool bFailIfExists) override;
    KeyHandle OpenSubKey(const std::string& sSubKeyName) override;
    void DeleteSubKey(const std::string& sSubKeyName) override;
    void DeleteSubKeyNoThrow(const std::string& sSubKeyName) override;
    void DeleteSubKeyTree(const std::string& sSubKeyName) override;
    void DeleteSubKeyTreeNoThrow(const std::string& sSubKeyName) override;
    bool SubKeyExists(const std::string& sSubKeyName) override;
    void SetBinaryValue(const std::string& sValueName, const uint8_t* pu8Data, uint32_t uBytes) override;
    void SetUnsignedNumberValue(const std::string& sValueName, uint32_t u32Value) override;
    void SetStringValue(const std::string& sValueName, const std::string& sValue) override;
    void GetBinaryValue(const std::string& sValueName, uint8_t* pu8Data, uint32_t uBufSize,
                        uint32_t* puBytesRead) override;
    void GetUnsignedNumberValue(const std::string& sValueName, uint32_t* pu32UnsignedNumber) override;
    void GetStringValue(const std::string& sValueName, std::string& sValue) override;
    void DeleteValue(const std::string& sValueName) override;
    void DeleteValueNoThrow(const std::string& sValueName) override;
    bool ValueExists(const std::string& sValueName) override;
    CSubKeyIterator SubKeysBegin() override;
    CSubKeyIterator SubKeysEnd() override;
    CValueIterator ValuesBegin() override;
    CValueIterator ValuesEnd() override;
    void Accept(IVisitor& visitor) override;

private:
    CPublicKey(const CPublicKey&) = delete;
    CPublicKey& operator=(const CPublicKey&) = delete;

    CWin32Key* Key() const;

    CWin32Key* m_pKey;
};

} // namespace registry
