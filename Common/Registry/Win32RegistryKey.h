// A key of the Windows registry behind registry::IKey.
//
// One CWin32Key holds one open Windows key handle. Sub-key objects are made by their parent
// the first time a path names them and stay cached in the parent until it is destroyed or
// deletes them; callers never hold a CWin32Key directly but a CPublicKey forwarder, which
// holds the key's in-use lock while it lives. A second open of a held key, from any thread
// including the holder's, waits up to 5000 ms and then fails.
//
// Ownership: a key object is shared by its parent's cache and by every handle on it, so a
// handle keeps its key (and what that key caches) alive after the parent or the registry
// object has gone. A key that its parent deletes or replaces is marked detached under its own
// lock; an open that walked to it and then won its in-use lock finds the mark and walks again,
// so it never hands out a key object that its parent has let go.
//
// Locks: every operation holds the key's critical section; a path walk holds the sections of
// the keys on its path, outer key first, and a delete also those of every key cached below the
// one it drops. The in-use lock is waited for outside any section, except by DeleteSubKey,
// which waits inside the sections of its walk.
#pragma once

#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "Common/Registry/Key.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

namespace registry {

template <class TImpl>
class CWin32IndexIterator;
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
    template <class TImpl>
    friend class CWin32IndexIterator;
    friend class CWin32SubKeyIterator;
    friend class CWin32ValueIterator;

    CWin32Key(const CWin32Key&) = delete;
    CWin32Key& operator=(const CWin32Key&) = delete;

    typedef CThreadSafeRefCountedPtr<CWin32Key> KeyObjectRef;

    void CreatePublicKeyLock();
    void CreateEndIterators();
    void CloseAll();

    KeyObjectRef CreateSubKeyImpl(const std::string& sSubKeyName, bool bFailIfExists);
    KeyObjectRef OpenSubKeyImpl(const std::string& sSubKeyName);
    KeyObjectRef& CachedSubKey(const std::string& sName);
    // The cached object of an existing sub-key, opened and cached first when there is none.
    KeyObjectRef& OpenedSubKey(const std::string& sName);
    // A handle on the key, or an empty one when the key was detached while we waited for it.
    static KeyHandle TakeHandle(const KeyObjectRef& rcpKey);
    void SetInUse(bool bLock);
    bool HasOpenSubKeys() const;
    bool IsDetached() const;
    // Marks this key and everything it caches detached and empties their caches. With
    // bRefuseIfHeld nothing is marked and false comes back when a handle holds one of them; this
    // key's own in-use lock does not count when bSelfHeldByCaller (a delete holds it itself).
    bool DetachTree(bool bRefuseIfHeld, bool bSelfHeldByCaller);
    void EnterTreeLocks(std::vector<CRITICAL_SECTION*>& vecEntered);
    void MarkTreeDetached(std::vector<KeyObjectRef>& vecDropped);
    void RefreshSubKeysEnd();
    void RefreshValuesEnd();
    std::string ValuePath(const std::string& sValueName) const;

    HKEY m_hkey;
    CWin32SubKeyIterator* m_pSubKeysEnd;
    CWin32ValueIterator* m_pValuesEnd;
    std::map<std::string, KeyObjectRef> m_OpenSubKeys;
    mutable CRITICAL_SECTION m_csLock;
    HANDLE m_PublicKeyLock;
    // Set and cleared outside the critical section, read under the parent's.
    std::atomic<bool> m_bInUse;
    // Set under m_csLock when the parent lets this key go; never cleared.
    bool m_bDetached;
};

// The handle object callers receive: forwards to its key and holds the key's in-use lock from
// construction to destruction. It shares the key object with the parent's cache.
class CWin32Key::CPublicKey : public IKey
{
public:
    // Waits for the key's in-use lock; throws when it is not acquired.
    explicit CPublicKey(const CThreadSafeRefCountedPtr<CWin32Key>& rcpKey);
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

    CThreadSafeRefCountedPtr<CWin32Key> m_rcpKey;
};

} // namespace registry
