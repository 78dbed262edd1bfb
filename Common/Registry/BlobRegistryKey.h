// A key of the blob registry file: a view on one key's blob inside the registry's single
// in-memory image. Sub-keys are fields of the key blob's field 1, values fields of its field 2.
//
// Ownership: the registry owns the top key; every key owns its three blob views and the key
// objects it has made for its sub-keys (m_OpenSubKeys), so destroying a key destroys the
// objects below it. Callers only ever hold CPublicKey handles, which own nothing.
//
// Threads: any thread may use any key, and every key operation holds the registry's image lock
// (all keys of one file share one image, and a change anywhere moves the bytes of every
// ancestor); a key has no lock of its own beside its in-use lock. Handles are exclusive: a
// second handle on a taken key, or a delete of it, waits up to 5000 ms for it, and lets go of
// the image lock meanwhile, so that the key's holder goes on using it. No key object is
// destroyed under a waiter: it stays held until the waiter has it (a holder hands it straight
// over) or has given up, and a delete refuses a key that another thread waits for.
#pragma once

#include "Common/Registry/Key.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace common {
class CMultiFieldBlob;
}

namespace registry {

class CBlobRegistry;
class CBlobSubKeyIterator;
class CBlobValueIterator;

class CBlobKey : public IKey
{
public:
    // Forwards every slot to its key; while it lives the key is taken.
    class CPublicKey : public IKey
    {
    public:
        explicit CPublicKey(CBlobKey* pKey);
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

        CBlobKey* m_pKey;
    };

    // bOpenExisting: view the existing field sKeyName of pParentBlob; otherwise make a new empty
    // key and, when pParentBlob is given, add it there under that name.
    CBlobKey(common::CMultiFieldBlob* pParentBlob, const std::string& sKeyName, CBlobRegistry* pRegistry,
             bool bOpenExisting);
    ~CBlobKey() override;

    KeyHandle MakePublicKey();
    // Takes (waiting up to 5000 ms) or gives back the key.
    void SetInUse(bool bInUse);
    // Whether neither this key nor any key object below it is held by a handle.
    bool IsTreeFree();
    // Destroys the key object pKey, found below this one, when neither it nor any object below
    // it is held (the key stays in the image). Only for the registry's opening check, when no
    // other thread can reach the keys: it asks the keys' own record of being held instead of
    // their locks.
    void ReleaseSubKeyObject(const CBlobKey* pKey);
    CBlobKey* CreateSubKeyImpl(const std::string& sSubKeyName, bool bFailIfExists);
    CBlobKey* OpenSubKeyImpl(const std::string& sSubKeyName);
    // A stored value: its type, a pointer into the image (valid until the next change) and its
    // length. False when there is no such value; a damaged value throws CBlobException.
    bool GetValueInfo(const std::string& sValueName, uint32_t* pType, const uint8_t** pData, uint32_t* pSize);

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
    void AssertInvariant() const override;

    // The registry's image lock (null for a key made without a registry).
    CRITICAL_SECTION* GetImageLock() const;

private:
    friend class CBlobSubKeyIterator;
    friend class CBlobValueIterator;

    CBlobKey(const CBlobKey&) = delete;
    CBlobKey& operator=(const CBlobKey&) = delete;

    CBlobKey*& EntryFor(const std::string& sName);
    CBlobKey* EntryObjectOrOpen(const std::string& sName);
    bool HasSubKeyField(const std::string& sName);
    uint32_t CountSubKeys() const;
    void SetValue(const std::string& sValueName, uint32_t u32Type, const uint8_t* pu8Data, uint32_t uBytes);
    void ReadValue(const std::string& sValueName, uint32_t u32ExpectedType, uint32_t* pType,
                   const uint8_t** ppData, uint32_t* pSize);
    bool TryTake();
    bool HasWaiters();

    common::CMultiFieldBlob* m_pKeyBlob;
    common::CMultiFieldBlob* m_pSubKeysBlob;
    common::CMultiFieldBlob* m_pValuesBlob;
    std::map<std::string, CBlobKey*> m_OpenSubKeys;
    CBlobRegistry* m_pRegistry;
    // The in-use lock: m_bHeld says whether a handle (or a moment's check) holds the key, and
    // m_uWaiters how many wait for it, both under m_InUseLock, which is never held while
    // waiting (a slim lock: it needs no set-up, which under Wine costs a heap block per key
    // object). The event m_PublicKeyLock only hands the key over to a waiter: taking and giving
    // back a key nobody waits for costs no call to the system, which a key's every handle
    // would otherwise make twice.
    HANDLE m_PublicKeyLock;
    SRWLOCK m_InUseLock;
    std::atomic<bool> m_bHeld;
    uint32_t m_uWaiters;
    bool IsHeldBelow() const;
};

} // namespace registry
