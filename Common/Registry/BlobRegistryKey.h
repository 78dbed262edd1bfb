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
//
// The calls that may wait, and so let go of the image lock however often the caller holds it,
// are those marked "lets go of the image" below (and their names say so where they are the
// key's own). Across one, any key's values and sub-keys may change and key objects not held
// or waited for may go: a caller finds again, after, every pointer, position or map entry it
// found before (the key it waited for stays). Every other call holds the lock throughout.
//
// A delete is whole or not at all: before anything goes it takes every key it deletes (a tree
// delete: the key and every key below it, each parent before its sub-keys, waiting for those
// held), and it refuses, with the tree as it was, when one of them is waited for by another
// thread or cannot be taken.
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

class CBlobImageLock;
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

    // A handle on this key; lets go of the image while it waits for the key.
    KeyHandle MakePublicKeyLettingGoOfImage();
    // Takes the key, waiting up to 5000 ms while another handle holds it, and lets go of the
    // image meanwhile. Answers whether it waited (the tree may have changed); a wait that ends
    // without the key throws.
    bool TakeLettingGoOfImage();
    // Gives the key back: to a waiter if there is one, still held, or free.
    void GiveBack();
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

    // These let go of the image: each waits for the key it hands out or deletes.
    KeyHandle CreateSubKey(const std::string& sSubKeyName, bool bFailIfExists) override;
    KeyHandle OpenSubKey(const std::string& sSubKeyName) override;
    void DeleteSubKey(const std::string& sSubKeyName) override;
    void DeleteSubKeyNoThrow(const std::string& sSubKeyName) override;
    void DeleteSubKeyTree(const std::string& sSubKeyName) override;
    void DeleteSubKeyTreeNoThrow(const std::string& sSubKeyName) override;
    // The rest hold the image throughout.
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
    CBlobImageLock* GetImageLock() const;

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
    class CTakenKeys;
    // Takes this key unless taken already, then every key below it, parents first; lets go of
    // the image while it waits for one. False when it waited: the tree below may have changed
    // and the caller walks it again.
    bool TakeKeyAndBelowLettingGoOfImage(CTakenKeys& taken);
    // Takes the sub-key sName and every key below it (see the head of this file); lets go of
    // the image while it waits. Answers the sub-key's object.
    CBlobKey* TakeSubKeyTreeLettingGoOfImage(const std::string& sName, CTakenKeys& taken);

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
