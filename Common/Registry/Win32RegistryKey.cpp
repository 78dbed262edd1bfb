/*
 * Opens, creates, changes and deletes Windows registry keys and their values. Each key object
 * caches one object per sub-key name, and a path is walked one name at a time, entering the
 * critical sections from parent to child. After the walk the last key's in-use lock is taken and a
 * handle object returned, which forwards calls to the key and gives the lock back when it goes.
 * Deleting or replacing a cached key marks its cached tree as detached, so that an open waiting
 * for it notices and walks again. Value calls go to the system under the key's own section.
 */
#include "Common/Registry/Win32RegistryKey.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Misc/NumberText.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Win32RegistryKeySubKeyIterator.h"
#include "Common/Registry/Win32RegistryKeyValueIterator.h"

#include <shlwapi.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace registry {

namespace {

// How long, in milliseconds, SetInUse waits for another handle on the same key to go before it
// throws.
const DWORD cuInUseWaitMs = 5000;
// A value that keeps growing between our size query and our read is given up on after this.
const int cuMaxReadAttempts = 8;

// Whatever way a path walk leaves a key, the key counts its sub-keys again.
class CRefreshSubKeysEndOnExit
{
public:
    explicit CRefreshSubKeysEndOnExit(void (*pfnRefresh)(CWin32Key*), CWin32Key* pKey)
        : m_pfnRefresh(pfnRefresh), m_pKey(pKey)
    {
    }
    ~CRefreshSubKeysEndOnExit()
    {
        // This may run while an exception is on its way out of the walk; a second one leaving the
        // destructor would end the process.
        try
        {
            m_pfnRefresh(m_pKey);
        }
        catch (...)
        {
        }
    }

private:
    void (*m_pfnRefresh)(CWin32Key*);
    CWin32Key* m_pKey;
};

// One step of a path walk: the name to handle at this key and what is left for the key below.
// sRest stays empty when bHasRest is false.
struct SPathSplit
{
    bool bHasRest;
    std::string sFirst;
    std::string sRest;
};

// Cuts at the first backslash: "A\B\C" gives "A" and "B\C", while "C" gives "C" with no rest,
// which tells a walk that it has reached its last key.
SPathSplit SplitPath(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    const std::string::size_type nSlash = sSubKeyName.find('\\');
    // Each level of a walk checks its own remainder, so the closing backslash of "A\B\" is noticed
    // once "B\" is split.
    DEBUG_ASSERT(nSlash != (sSubKeyName.length()-1));
    SPathSplit split;
    split.bHasRest = nSlash != std::string::npos;
    if (split.bHasRest)
    {
        split.sFirst = sSubKeyName.substr(0, nSlash);
        split.sRest = sSubKeyName.substr(nSlash + 1);
    }
    else
    {
        split.sFirst = sSubKeyName;
    }
    return split;
}

// The NoThrow forms: the same call, its registry errors dropped.
template <class TCall>
void IgnoringRegistryErrors(TCall call)
{
    // Other exception types, such as a failed allocation, still reach the caller.
    try
    {
        call();
    }
    catch (const CException&)
    {
    }
}

// Builds the text for a failure at the last step of a walk. For key "A" and last name "B" it
// reads: what failed, then "A\B", then the inner error's text on a second line.
std::string Wrapped(const char* szWhat, const std::string& sKeyName, const std::string& sLastName,
                    const std::exception& e)
{
    return std::string(szWhat) + sKeyName + "\\" + sLastName + "\nDetails: " + e.what();
}

} // namespace

// Construction and destruction

CWin32Key::CWin32Key(HKEY hParentKey, const std::string& sSubKeyName, bool bOpenExisting)
    : IKey(sSubKeyName),
      m_hkey(nullptr),
      m_pSubKeysEnd(nullptr),
      m_pValuesEnd(nullptr),
      m_PublicKeyLock(nullptr),
      m_bInUse(false),
      m_bDetached(false)
{
    InitializeCriticalSection(&m_csLock);
    try
    {
        CreatePublicKeyLock();
        LONG lRet;
        if (bOpenExisting)
        {
            lRet = RegOpenKeyExA(hParentKey, sSubKeyName.c_str(), 0, KEY_ALL_ACCESS, &m_hkey);
        }
        else
        {
            // Stays 0 when the call fails, so the test below does not mistake a failure for an
            // existing key.
            DWORD dwDisposition = 0;
            lRet = RegCreateKeyExA(hParentKey, sSubKeyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &m_hkey,
                                   &dwDisposition);
            // CreateSubKeyImpl gets here after it found no such key, so one that exists now
            // appeared in between. m_hkey is already open at this point, and the catch block
            // closes it.
            if (dwDisposition == REG_OPENED_EXISTING_KEY)
                throw CException("Tried to create key which already exists", CException::eNoSystemError);
        }
        if (lRet != ERROR_SUCCESS)
        {
            // Keeps CloseAll from closing a handle that was not opened.
            m_hkey = nullptr;
            throw CWin32Exception(static_cast<uint32_t>(lRet), "Failed to create key");
        }
        CreateEndIterators();
    }
    catch (...)
    {
        // The destructor does not run for a constructor that throws, so the cleanup is done by
        // hand. CloseAll copes with members that were not set yet, as each starts out null.
        CloseAll();
        DeleteCriticalSection(&m_csLock);
        throw;
    }
}

// Wraps a key handle that is already open. Once construction succeeds the object owns hKey and
// closes it in CloseAll.
CWin32Key::CWin32Key(const std::string& sName, HKEY hKey)
    : IKey(sName),
      m_hkey(nullptr),
      m_pSubKeysEnd(nullptr),
      m_pValuesEnd(nullptr),
      m_PublicKeyLock(nullptr),
      m_bInUse(false),
      m_bDetached(false)
{
    InitializeCriticalSection(&m_csLock);
    try
    {
        CreatePublicKeyLock();
        // Set after the event exists, so a failure to create the event leaves the caller's handle
        // out of the cleanup.
        m_hkey = hKey;
        CreateEndIterators();
    }
    catch (...)
    {
        // The caller still owns a handle it gave us when we fail.
        m_hkey = nullptr;
        CloseAll();
        DeleteCriticalSection(&m_csLock);
        throw;
    }
}

void CWin32Key::CreatePublicKeyLock()
{
    // An auto-reset event that starts signalled: signalled means the key is free, and one
    // successful wait takes it. Unlike a mutex it has no owning thread, so a handle may be
    // released on another thread than the one that opened it. It also means that a thread that
    // opens the same key twice waits for itself.
    m_PublicKeyLock = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    if (m_PublicKeyLock == nullptr)
        throw CWin32Exception(0u, "Could not create key mutex");
}

void CWin32Key::CreateEndIterators()
{
    // Each iterator is stored as soon as it exists, so if a later step throws, the constructor's
    // cleanup deletes it.
    m_pSubKeysEnd = new CWin32SubKeyIterator(this);
    m_pSubKeysEnd->MarkAsEnd();
    m_pValuesEnd = new CWin32ValueIterator(this);
    m_pValuesEnd->MarkAsEnd();
}

// Releases whatever the object holds and nulls it, so it serves both the destructor and a
// constructor that failed half-way.
void CWin32Key::CloseAll()
{
    if (m_PublicKeyLock != nullptr)
    {
        DEBUG_ASSERT((CloseHandle(m_PublicKeyLock)) != 0);
        m_PublicKeyLock = nullptr;
    }
    // Cached keys that a handle still holds live on with that handle.
    for (auto& entry : m_OpenSubKeys)
        entry.second = KeyObjectRef();
    // Our references to the cached sub-keys are dropped before this key's own handle is closed.
    if (m_hkey != nullptr)
    {
        const LONG bCloseRet = RegCloseKey(m_hkey);
        DEBUG_ASSERT(bCloseRet == 0L);
        m_hkey = nullptr;
    }
    delete m_pSubKeysEnd;
    m_pSubKeysEnd = nullptr;
    delete m_pValuesEnd;
    m_pValuesEnd = nullptr;
}

CWin32Key::~CWin32Key()
{
    try
    {
        ASSERT_PRE_CONDITION("NonNullKeyHandle", m_hkey != 0);
        CloseAll();
    }
    catch (...)
    {
    }
    // Stands outside the try block so that the section is deleted even when the steps above throw.
    DeleteCriticalSection(&m_csLock);
}

// Path walks

CWin32Key::KeyObjectRef& CWin32Key::CachedSubKey(const std::string& sName)
{
    // Looking up an unknown name adds an empty entry. An empty reference therefore means that no
    // object is open for the name, and code that goes through the cache has to test for it.
    return m_OpenSubKeys[sName];
}

// Gives the cached object for a direct sub-key, opening the key first if there is none. Sharing
// one object per name is what makes handles exclusive, since the in-use lock lives in that object.
// If opening throws, the entry stays empty and a later call tries again.
CWin32Key::KeyObjectRef& CWin32Key::OpenedSubKey(const std::string& sName)
{
    KeyObjectRef& rcpEntry = CachedSubKey(sName);
    if (!rcpEntry)
        rcpEntry = KeyObjectRef(new CWin32Key(m_hkey, sName, true));
    return rcpEntry;
}

// Creates the path level by level. With bFailIfExists and "A\B\C", A and B are opened or created
// as needed, and the call fails just when C exists.
CWin32Key::KeyObjectRef CWin32Key::CreateSubKeyImpl(const std::string& sSubKeyName, bool bFailIfExists)
{
    CCriticalSectionLock lock(&m_csLock);
    const SPathSplit split = SplitPath(sSubKeyName);
    // Declared after the lock and so destroyed before it: the refresh still runs inside this key's
    // section, on every return and on every exception from here on.
    CRefreshSubKeysEndOnExit refresh([](CWin32Key* pKey) { pKey->RefreshSubKeysEnd(); }, this);

    if (split.bHasRest)
    {
        // The first call creates the name in this same key and enters this section a second time,
        // which a critical section allows its own thread.
        if (!SubKeyExists(split.sFirst))
            return CreateSubKeyImpl(split.sFirst, false)->CreateSubKeyImpl(split.sRest, bFailIfExists);
        // This section stays entered while the child enters its own. Parent before child is the
        // order EnterTreeLocks uses too; the opposite order somewhere could leave two threads
        // waiting for each other.
        return OpenedSubKey(split.sFirst)->CreateSubKeyImpl(split.sRest, bFailIfExists);
    }

    try
    {
        KeyObjectRef& rcpEntry = CachedSubKey(split.sFirst);
        if (SubKeyExists(split.sFirst))
        {
            if (bFailIfExists)
                throw CException("subkey already exists", CException::eNoSystemError);
            // The key is there but has no object yet, so it is opened and not created.
            if (!rcpEntry)
                rcpEntry = KeyObjectRef(new CWin32Key(m_hkey, split.sFirst, true));
        }
        else
        {
            // A cached object of a key that is gone (deleted behind our back) holds a stale
            // handle: it is replaced, and lives on only as long as a handle holds it.
            KeyObjectRef rcpNew(new CWin32Key(m_hkey, split.sFirst, false));
            // The new key is created first, so a failed create leaves the old entry in the cache.
            // Refusal is switched off here: handles on the old object do not stop the replacement,
            // and an open waiting for it will find it detached.
            if (rcpEntry)
                rcpEntry->DetachTree(false, false);
            rcpEntry = rcpNew;
        }
        // The caller gets its own reference, which keeps the object alive after this section is
        // left and the cache may have changed.
        return rcpEntry;
    }
    catch (const std::runtime_error& e)
    {
        throw CException(Wrapped("Failed to create key ", GetName(), split.sFirst, e), CException::eNoSystemError);
    }
}

// Opens the path level by level. Keys on the way are used without their in-use lock, so "A\B" can
// be opened while someone else holds a handle on "A"; just the last key is reserved, later, in
// TakeHandle.
CWin32Key::KeyObjectRef CWin32Key::OpenSubKeyImpl(const std::string& sSubKeyName)
{
    CCriticalSectionLock lock(&m_csLock);
    const SPathSplit split = SplitPath(sSubKeyName);
    CRefreshSubKeysEndOnExit refresh([](CWin32Key* pKey) { pKey->RefreshSubKeysEnd(); }, this);

    if (split.bHasRest)
    {
        return OpenedSubKey(split.sFirst)->OpenSubKeyImpl(split.sRest);
    }

    try
    {
        return OpenedSubKey(split.sFirst);
    }
    catch (const std::runtime_error& e)
    {
        throw CException(Wrapped("Failed to open key ", GetName(), split.sFirst, e), CException::eNoSystemError);
    }
}

KeyHandle CWin32Key::TakeHandle(const KeyObjectRef& rcpKey)
{
    // Waits for the key's in-use lock in the CPublicKey constructor and throws if it does not come
    // free in time. The walk has returned by now, so the sections it entered are free for other
    // threads during the wait.
    KeyHandle rcpHandle(new CPublicKey(rcpKey));
    // Our walk let go of the parent's lock before the wait: the parent may have deleted or
    // replaced the key meanwhile. Such a handle is given back and the caller walks again.
    if (rcpKey->IsDetached())
        return KeyHandle();
    return rcpHandle;
}

KeyHandle CWin32Key::CreateSubKey(const std::string& sSubKeyName, bool bFailIfExists)
{
    try
    {
        // An empty handle means that the key was deleted or replaced while we waited. The path is
        // then walked from the start, which finds or creates the key that is current now.
        for (;;)
        {
            KeyHandle rcpHandle = TakeHandle(CreateSubKeyImpl(sSubKeyName, bFailIfExists));
            if (rcpHandle)
                return rcpHandle;
        }
    }
    catch (const std::runtime_error&)
    {
        throw CWin32Exception(0u, "Failed to create key " + GetName() + "\\" + sSubKeyName);
    }
}

KeyHandle CWin32Key::OpenSubKey(const std::string& sSubKeyName)
{
    try
    {
        // Repeats for the same reason as in CreateSubKey. If the key was deleted meanwhile, the
        // next walk fails to open it and the error ends the loop.
        for (;;)
        {
            KeyHandle rcpHandle = TakeHandle(OpenSubKeyImpl(sSubKeyName));
            if (rcpHandle)
                return rcpHandle;
        }
    }
    catch (const std::runtime_error& e)
    {
        throw CWin32Exception(0u, "Failed to open key " + GetName() + "\\" + sSubKeyName + "\nDetails: " + e.what());
    }
}

// Deletes one key that has no sub-keys. If a handle holds the key, the call waits for it as an
// open would, and fails when the time is up. This key's section stays entered during that wait.
void CWin32Key::DeleteSubKey(const std::string& sSubKeyName)
{
    CCriticalSectionLock lock(&m_csLock);
    const SPathSplit split = SplitPath(sSubKeyName);
    CRefreshSubKeysEndOnExit refresh([](CWin32Key* pKey) { pKey->RefreshSubKeysEnd(); }, this);

    if (split.bHasRest)
    {
        OpenedSubKey(split.sFirst)->DeleteSubKey(split.sRest);
        return;
    }

    try
    {
        KeyObjectRef& rcpEntry = CachedSubKey(split.sFirst);
        if (rcpEntry)
        {
            // A second reference, because the cache entry is emptied below while the object is
            // still needed to give its lock back.
            const KeyObjectRef rcpGoing = rcpEntry;
            // With the in-use lock in our hands, no new handle on the key can be completed until
            // the tree is marked.
            rcpGoing->SetInUse(true);
            // A key further down that a handle holds would be left behind by the delete.
            if (!rcpGoing->DetachTree(true, true))
            {
                // Refused, so nothing was marked: the lock goes back and the cached object stays
                // in use as before.
                rcpGoing->SetInUse(false);
                throw CException("key is open or has open subkeys", CException::eNoSystemError);
            }
            rcpEntry = KeyObjectRef();
            // An open waiting for this key wakes, finds it detached and walks again.
            rcpGoing->SetInUse(false);
        }
        // The name has no cached object from here on. If the system refuses, for example because
        // the key still has sub-keys, the key remains and the next open builds a new object for
        // it.
        const LONG lRet = RegDeleteKeyA(m_hkey, split.sFirst.c_str());
        if (lRet != ERROR_SUCCESS)
            throw CWin32Exception(static_cast<uint32_t>(lRet), "");
    }
    catch (const std::runtime_error& e)
    {
        throw CException(Wrapped("Failed to delete key ", GetName(), split.sFirst, e), CException::eNoSystemError);
    }
}

void CWin32Key::DeleteSubKeyNoThrow(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    IgnoringRegistryErrors([&] { DeleteSubKey(sSubKeyName); });
}

// Deletes a key together with everything below it.
void CWin32Key::DeleteSubKeyTree(const std::string& sSubKeyName)
{
    CCriticalSectionLock lock(&m_csLock);
    const SPathSplit split = SplitPath(sSubKeyName);
    CRefreshSubKeysEndOnExit refresh([](CWin32Key* pKey) { pKey->RefreshSubKeysEnd(); }, this);

    if (split.bHasRest)
    {
        OpenedSubKey(split.sFirst)->DeleteSubKeyTree(split.sRest);
        return;
    }

    try
    {
        KeyObjectRef& rcpEntry = CachedSubKey(split.sFirst);
        if (rcpEntry)
        {
            // Does not wait for handles to go as DeleteSubKey does: if the key or one below it is
            // held, the call fails at once. The second argument is false because we have not taken
            // the key's in-use lock, so a set flag belongs to someone else.
            if (!rcpEntry->DetachTree(true, false))
                throw CException("key is open or has open subkeys", CException::eNoSystemError);
            rcpEntry = KeyObjectRef();
        }
        // The system call removes the sub-keys itself, so the tree is not walked here.
        const LONG lRet = static_cast<LONG>(SHDeleteKeyA(m_hkey, split.sFirst.c_str()));
        if (lRet != ERROR_SUCCESS)
            throw CWin32Exception(static_cast<uint32_t>(lRet), "");
    }
    catch (const std::runtime_error& e)
    {
        throw CException(Wrapped("Failed to delete key ", GetName(), split.sFirst, e), CException::eNoSystemError);
    }
}

void CWin32Key::DeleteSubKeyTreeNoThrow(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    IgnoringRegistryErrors([&] { DeleteSubKeyTree(sSubKeyName); });
}

// Asks the system and not the cache. The name may be a path of several levels, as it is resolved
// relative to m_hkey in one call. A key that exists but cannot be opened with full access also
// gives false.
bool CWin32Key::SubKeyExists(const std::string& sSubKeyName)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    HKEY hSubKey = nullptr;
    if (RegOpenKeyExA(m_hkey, sSubKeyName.c_str(), 0, KEY_ALL_ACCESS, &hSubKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hSubKey);
    return true;
}

// Looks through the cached keys at every depth, leaving out this key itself. It enters no section:
// DetachTree calls it after entering those of the whole tree, which keeps the caches from changing
// meanwhile.
bool CWin32Key::HasOpenSubKeys() const
{
    for (const auto& entry : m_OpenSubKeys)
    {
        if (entry.second && (entry.second->m_bInUse || entry.second->HasOpenSubKeys()))
            return true;
    }
    return false;
}

// Detaching

namespace {

// The sections of a tree, left in the reverse order of entering; then the key objects dropped
// from its caches go, once no section of theirs is held any more.
class CTreeLocks
{
public:
    CTreeLocks() {}
    ~CTreeLocks()
    {
        for (std::vector<CRITICAL_SECTION*>::reverse_iterator it = m_vecEntered.rbegin(); it != m_vecEntered.rend();
             ++it)
            LeaveCriticalSection(*it);
    }

    std::vector<CRITICAL_SECTION*> m_vecEntered;
    // Keeps the keys alive after they leave the caches, because m_vecEntered points to sections
    // inside them that are still to be left.
    std::vector<CThreadSafeRefCountedPtr<CWin32Key>> m_vecDropped;

private:
    CTreeLocks(const CTreeLocks&) = delete;
    CTreeLocks& operator=(const CTreeLocks&) = delete;
};

} // namespace

void CWin32Key::EnterTreeLocks(std::vector<CRITICAL_SECTION*>& vecEntered)
{
    // Recorded before it is entered: a failed record leaves nothing entered behind.
    vecEntered.push_back(&m_csLock);
    EnterCriticalSection(&m_csLock);
    // This key's section is entered by now, so its cache cannot change during the loop. If a
    // deeper call throws, the sections entered so far are on record and ~CTreeLocks leaves them.
    for (const auto& entry : m_OpenSubKeys)
    {
        if (entry.second)
            entry.second->EnterTreeLocks(vecEntered);
    }
}

void CWin32Key::MarkTreeDetached(std::vector<KeyObjectRef>& vecDropped)
{
    // The mark is permanent: a detached object is not used for new handles, though a handle that
    // already holds it keeps working with its own system handle.
    m_bDetached = true;
    // Emptied, so that a walk through a key that a handle still holds builds new objects below
    // it instead of finding detached ones.
    for (auto& entry : m_OpenSubKeys)
    {
        if (entry.second)
        {
            // Goes down first, while the child is still reachable through its entry. The reference
            // is then moved to vecDropped before the entry is emptied, so the child is not
            // destroyed with its section entered.
            entry.second->MarkTreeDetached(vecDropped);
            vecDropped.push_back(entry.second);
            entry.second = KeyObjectRef();
        }
    }
}

// Takes this key and all cached keys below it out of use, or returns false with nothing changed.
// bRefuseIfHeld makes a key held by a handle block the operation; bSelfHeldByCaller says that this
// key's own in-use lock is the caller's and does not count.
bool CWin32Key::DetachTree(bool bRefuseIfHeld, bool bSelfHeldByCaller)
{
    // The whole tree's sections, outer key first, so that no open can take a key's in-use lock
    // and find it attached while we mark it: an open sets m_bInUse before it looks at the mark
    // under the key's section, so either we see it held or it sees the mark.
    CTreeLocks locks;
    EnterTreeLocks(locks.m_vecEntered);
    // DeleteSubKey passes true, true, so just the keys below matter. DeleteSubKeyTree passes true,
    // false, so this key counts too. Replacing a stale key passes false, false and is not refused.
    if (bRefuseIfHeld && ((!bSelfHeldByCaller && m_bInUse) || HasOpenSubKeys()))
        return false;
    // Room for every key of the tree first: the marking must not stop half-way.
    locks.m_vecDropped.reserve(locks.m_vecEntered.size());
    // The list of dropped keys leaves out this key itself. With two children and one grandchild, 4
    // sections are entered and 3 keys are dropped, so the reserved room is enough and no
    // allocation can fail during the marking.
    MarkTreeDetached(locks.m_vecDropped);
    return true;
}

bool CWin32Key::IsDetached() const
{
    // Entering the section makes this wait until a DetachTree in progress has finished marking.
    CCriticalSectionLock lock(&m_csLock);
    return m_bDetached;
}

// The in-use lock

void CWin32Key::SetInUse(bool bLock)
{
    if (!bLock)
    {
        // The flag is cleared before the event is set: the other way round, a waiting thread could
        // take the lock and set the flag, and we would then wipe it out. No section is entered
        // here, so a handle can be given up while a delete waits for it inside the parent's
        // section.
        m_bInUse = false;
        SetEvent(m_PublicKeyLock);
        return;
    }
    const DWORD dwWait = WaitForSingleObject(m_PublicKeyLock, cuInUseWaitMs);
    if (dwWait == WAIT_TIMEOUT)
        throw CWin32Exception(0u, "Unable to open sub key already in use");
    // Only a wait that took the event holds the lock; a failed wait took nothing.
    if (dwWait != WAIT_OBJECT_0)
    {
        // GetLastError has a meaning here just for WAIT_FAILED; for other results 0 is reported.
        const DWORD dwError = dwWait == WAIT_FAILED ? GetLastError() : 0;
        throw CWin32Exception(static_cast<uint32_t>(dwError), "Unable to lock key " + GetName());
    }
    // Set after the wait succeeded, so while one handle waits, the flag still describes the
    // present holder.
    m_bInUse = true;
}

// End iterators

void CWin32Key::RefreshSubKeysEnd()
{
    // The number of sub-keys may have changed, so the end iterator reads the key's figures again
    // and is then marked as the end anew. Callers hold this key's section.
    m_pSubKeysEnd->QueryKeyInfo();
    m_pSubKeysEnd->MarkAsEnd();
}

void CWin32Key::RefreshValuesEnd()
{
    m_pValuesEnd->QueryKeyInfo();
    m_pValuesEnd->MarkAsEnd();
}

CSubKeyIterator CWin32Key::SubKeysBegin()
{
    CCriticalSectionLock lock(&m_csLock);
    // The iterator keeps a plain pointer to this key, so the caller has to hold a handle on the
    // key for as long as it iterates.
    return CSubKeyIterator(new CWin32SubKeyIterator(this));
}

CSubKeyIterator CWin32Key::SubKeysEnd()
{
    CCriticalSectionLock lock(&m_csLock);
    // Hands out a copy, because the member is updated on later changes and deleted with the key.
    return CSubKeyIterator(new CWin32SubKeyIterator(*m_pSubKeysEnd));
}

CValueIterator CWin32Key::ValuesBegin()
{
    CCriticalSectionLock lock(&m_csLock);
    return CValueIterator(new CWin32ValueIterator(this));
}

CValueIterator CWin32Key::ValuesEnd()
{
    CCriticalSectionLock lock(&m_csLock);
    return CValueIterator(new CWin32ValueIterator(*m_pValuesEnd));
}

// Values

std::string CWin32Key::ValuePath(const std::string& sValueName) const
{
    return GetName() + "\\" + sValueName;
}

// Writes the bytes as they are. The caller must give a value name, a data pointer and at least one
// byte.
void CWin32Key::SetBinaryValue(const std::string& sValueName, const uint8_t* pu8Data, uint32_t uBytes)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    ASSERT_PRE_CONDITION("NonNullCallerDataPtr", pu8Data);
    ASSERT_PRE_CONDITION("PositiveLength", uBytes != 0);
    const LONG lRet = RegSetValueExA(m_hkey, sValueName.c_str(), 0, REG_BINARY, pu8Data, uBytes);
    if (lRet != ERROR_SUCCESS)
        throw CWin32Exception(static_cast<uint32_t>(lRet), "Failed to set Binary value " + ValuePath(sValueName));
    // The write may have added a value, so the end iterator is brought up to date. After a failed
    // write the throw above skips this.
    RefreshValuesEnd();
}

void CWin32Key::SetUnsignedNumberValue(const std::string& sValueName, uint32_t u32Value)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    // The lowest byte goes first, as REG_DWORD is stored on Windows: 0x00000102 becomes 02 01 00
    // 00.
    const uint8_t au8Data[4] = {static_cast<uint8_t>(u32Value), static_cast<uint8_t>(u32Value >> 8),
                                static_cast<uint8_t>(u32Value >> 16), static_cast<uint8_t>(u32Value >> 24)};
    const LONG lRet = RegSetValueExA(m_hkey, sValueName.c_str(), 0, REG_DWORD, au8Data, sizeof(au8Data));
    if (lRet != ERROR_SUCCESS)
        throw CWin32Exception(static_cast<uint32_t>(lRet), "Failed to set UnsignedNumber value " +
                                                               ValuePath(sValueName) + " to " +
                                                               ToDecimalString(u32Value));
    RefreshValuesEnd();
}

void CWin32Key::SetStringValue(const std::string& sValueName, const std::string& sValue)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    ASSERT_PRE_CONDITION("NonNullValue", !sValue.empty());
    const LONG lRet = RegSetValueExA(m_hkey, sValueName.c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(sValue.c_str()),
                                     static_cast<DWORD>(sValue.size() + 1));
    if (lRet != ERROR_SUCCESS)
        throw CWin32Exception(static_cast<uint32_t>(lRet),
                              "Failed to set String value " + ValuePath(sValueName) + " to " + sValue);
    RefreshValuesEnd();
}

namespace {

// The stored type and size of a value; any failure counts as a missing value.
DWORD QueryTypeAndSize(HKEY hkey, const std::string& sKeyName, const std::string& sValueName, DWORD dwExpectedType,
                       const char* szTypeWord)
{
    DWORD dwType = 0;
    DWORD dwSize = 0;
    // Without a data buffer the system reports just the type and the size in bytes.
    const LONG lRet = RegQueryValueExA(hkey, sValueName.c_str(), nullptr, &dwType, nullptr, &dwSize);
    if (lRet != ERROR_SUCCESS)
        throw CValueDoesNotExistException(sKeyName, sValueName);
    if (dwType != dwExpectedType)
        throw CTypeMismatchException(sKeyName + "\\" + sValueName, szTypeWord, "unknown");
    return dwSize;
}

} // namespace

// Reads a binary value in two steps, size first and then data. A null pu8Data asks for the size
// alone, so a caller can query, allocate and call again.
void CWin32Key::GetBinaryValue(const std::string& sValueName, uint8_t* pu8Data, uint32_t uBufSize,
                               uint32_t* puBytesRead)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    // A buffer size of zero is accepted when there is no buffer, that is, for a size query.
    ASSERT_PRE_CONDITION("CallerBufSizeNonZero", (!(pu8Data) || (uBufSize)));
    ASSERT_PRE_CONDITION("NonNullCallerBytesPtr", puBytesRead);

    const DWORD dwStoredSize = QueryTypeAndSize(m_hkey, GetName(), sValueName, REG_BINARY, "binary");
    if (pu8Data == nullptr)
    {
        *puBytesRead = dwStoredSize;
        return;
    }
    if (dwStoredSize == 0)
    {
        *puBytesRead = 0;
        return;
    }
    // The value goes to the caller whole or not at all.
    if (dwStoredSize > uBufSize)
        throw CWin32Exception(static_cast<uint32_t>(ERROR_MORE_DATA), "Failed to get Binary value " +
                                                                          ValuePath(sValueName));
    DWORD dwType = 0;
    DWORD dwDataSize = uBufSize;
    // Type and size are read again with the data: our section does not keep another process from
    // changing the value between the two calls.
    const LONG lRet = RegQueryValueExA(m_hkey, sValueName.c_str(), nullptr, &dwType, pu8Data, &dwDataSize);
    if (lRet != ERROR_SUCCESS)
        throw CWin32Exception(static_cast<uint32_t>(lRet), "Failed to get Binary value " + ValuePath(sValueName));
    if (dwType != REG_BINARY)
        throw CTypeMismatchException(ValuePath(sValueName), "binary", "unknown");
    DEBUG_ASSERT(dwDataSize <= uBufSize);
    *puBytesRead = std::min<uint32_t>(dwDataSize, uBufSize);
}

void CWin32Key::GetUnsignedNumberValue(const std::string& sValueName, uint32_t* pu32UnsignedNumber)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullCallersNumberPtr", pu32UnsignedNumber);

    const DWORD dwStoredSize = QueryTypeAndSize(m_hkey, GetName(), sValueName, REG_DWORD, "UnsignedNumber");
    // The registry does not force a REG_DWORD to be 4 bytes long, so the size is checked before
    // the number is read.
    if (dwStoredSize != sizeof(uint32_t))
        throw CException("Failed to get UnsignedNumber value " + ValuePath(sValueName) + ": it holds " +
                             ToDecimalString(dwStoredSize) + " bytes instead of 4",
                         CException::eNoSystemError);
    uint8_t au8Data[4] = {0, 0, 0, 0};
    DWORD dwType = 0;
    DWORD dwDataSize = sizeof(au8Data);
    const LONG lRet = RegQueryValueExA(m_hkey, sValueName.c_str(), nullptr, &dwType, au8Data, &dwDataSize);
    if (lRet != ERROR_SUCCESS)
        throw CWin32Exception(static_cast<uint32_t>(lRet),
                              "Failed to get UnsignedNumber value " + ValuePath(sValueName));
    if (dwType != REG_DWORD)
        throw CTypeMismatchException(ValuePath(sValueName), "UnsignedNumber", "unknown");
    // The value may have shrunk since the size query. With 2 bytes read, the other two would still
    // be zero and would pass for part of the number.
    if (dwDataSize != sizeof(au8Data))
        throw CException("Failed to get UnsignedNumber value " + ValuePath(sValueName) + ": it holds " +
                             ToDecimalString(dwDataSize) + " bytes instead of 4",
                         CException::eNoSystemError);
    // Puts the bytes together lowest first, the reverse of SetUnsignedNumberValue: 02 01 00 00
    // gives 0x02 | 0x01 << 8 = 0x00000102.
    if (pu32UnsignedNumber != nullptr)
        *pu32UnsignedNumber = static_cast<uint32_t>(au8Data[0]) | (static_cast<uint32_t>(au8Data[1]) << 8) |
                              (static_cast<uint32_t>(au8Data[2]) << 16) | (static_cast<uint32_t>(au8Data[3]) << 24);
}

void CWin32Key::GetStringValue(const std::string& sValueName, std::string& sValue)
{
    CCriticalSectionLock lock(&m_csLock);

    DWORD dwSize = QueryTypeAndSize(m_hkey, GetName(), sValueName, REG_SZ, "string");
    // The value may grow between the size query and the read: then it is read again, larger.
    for (int nAttempt = 0; nAttempt < cuMaxReadAttempts; ++nAttempt)
    {
        // A value stored with no bytes at all, not even a closing zero, is read as an empty
        // string.
        if (dwSize == 0)
        {
            sValue.clear();
            return;
        }
        std::vector<char> buffer(dwSize);
        DWORD dwType = 0;
        DWORD dwDataSize = dwSize;
        const LONG lRet = RegQueryValueExA(m_hkey, sValueName.c_str(), nullptr, &dwType,
                                           reinterpret_cast<BYTE*>(buffer.data()), &dwDataSize);
        if (lRet == ERROR_MORE_DATA)
        {
            // Takes the size the system now reports or twice the old one, whichever is larger: a
            // buffer of 10 with 12 needed becomes 20. Doubling gives the value room to grow
            // further before the next read.
            dwSize = std::max<DWORD>(dwDataSize, dwSize * 2);
            continue;
        }
        if (lRet != ERROR_SUCCESS)
            throw CWin32Exception(static_cast<uint32_t>(lRet), "Failed to get String value " + ValuePath(sValueName));
        if (dwType != REG_SZ)
            throw CTypeMismatchException(ValuePath(sValueName), "string", "unknown");
        // The closing zero is not part of the result, and a value may have been stored without
        // one. The search therefore stops at the end of the data: both "abc" with a zero and the
        // bare 3 bytes give "abc". Text after a first zero is dropped.
        const std::vector<char>::const_iterator itEnd = buffer.begin() + std::min(dwDataSize, dwSize);
        sValue.assign(buffer.cbegin(), std::find(buffer.cbegin(), itEnd, '\0'));
        return;
    }
    // Reached when each attempt found the value larger than its buffer. From 4 bytes on, the
    // eighth read already had room for at least 512.
    throw CWin32Exception(static_cast<uint32_t>(ERROR_MORE_DATA), "Failed to get String value " + ValuePath(sValueName));
}

void CWin32Key::DeleteValue(const std::string& sValueName)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    const LONG lRet = RegDeleteValueA(m_hkey, sValueName.c_str());
    if (lRet != ERROR_SUCCESS)
        throw CWin32Exception(static_cast<uint32_t>(lRet), "Failed to delete value " + ValuePath(sValueName));
    // One value fewer, so the end iterator is refreshed.
    RefreshValuesEnd();
}

void CWin32Key::DeleteValueNoThrow(const std::string& sValueName)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    // The result is dropped, so deleting a value that does not exist is no error. The refresh
    // follows in either case.
    RegDeleteValueA(m_hkey, sValueName.c_str());
    RefreshValuesEnd();
}

bool CWin32Key::ValueExists(const std::string& sValueName)
{
    CCriticalSectionLock lock(&m_csLock);
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    // Passing no output pointers asks for presence alone, so a value of any type counts.
    return RegQueryValueExA(m_hkey, sValueName.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// The public handle

// A handle without its key is reported with the expression its reports have always carried.
#define ASSERT_PUBLIC_KEY_SET()                                                                   \
    do                                                                                            \
    {                                                                                             \
        if (!m_rcpKey)                                                                            \
            ::common::CAssertDispatcher::GetInstance().DebugAssert("m_pKey", TAVON_ASSERT_FILE,   \
                                                                   __LINE__);                     \
    } while (0)

// Reserves the key for this handle. The base class gets an empty name because GetName is answered
// by the key itself.
CWin32Key::CPublicKey::CPublicKey(const CThreadSafeRefCountedPtr<CWin32Key>& rcpKey)
    : IKey(std::string()), m_rcpKey(rcpKey)
{
    ASSERT_PUBLIC_KEY_SET();
    // If the wait throws, construction fails and the destructor does not run, so a lock that was
    // not taken is not given back.
    m_rcpKey->SetInUse(true);
}

CWin32Key::CPublicKey::~CPublicKey()
{
    try
    {
        ASSERT_PUBLIC_KEY_SET();
        // The lock goes back before our share of the key: this may be the last one.
        if (m_rcpKey)
            m_rcpKey->SetInUse(false);
        m_rcpKey = CThreadSafeRefCountedPtr<CWin32Key>();
    }
    catch (...)
    {
    }
}

// The single way from the forwarding methods below to the key; the pointer stays valid as long as
// this handle holds its reference.
CWin32Key* CWin32Key::CPublicKey::Key() const
{
    ASSERT_PUBLIC_KEY_SET();
    return m_rcpKey.get();
}

std::string CWin32Key::CPublicKey::GetName() const { return Key()->GetName(); }
// The path is relative to this key. The handle returned reserves the sub-key on its own and does
// not depend on this one staying open.
KeyHandle CWin32Key::CPublicKey::CreateSubKey(const std::string& sSubKeyName, bool bFailIfExists)
{
    return Key()->CreateSubKey(sSubKeyName, bFailIfExists);
}
KeyHandle CWin32Key::CPublicKey::OpenSubKey(const std::string& sSubKeyName) { return Key()->OpenSubKey(sSubKeyName); }
// Works on a key below this one. This key's own in-use lock, held by the handle, does not stand in
// the way, as just the target and the keys under it are checked.
void CWin32Key::CPublicKey::DeleteSubKey(const std::string& sSubKeyName) { Key()->DeleteSubKey(sSubKeyName); }
void CWin32Key::CPublicKey::DeleteSubKeyNoThrow(const std::string& sSubKeyName)
{
    Key()->DeleteSubKeyNoThrow(sSubKeyName);
}
void CWin32Key::CPublicKey::DeleteSubKeyTree(const std::string& sSubKeyName) { Key()->DeleteSubKeyTree(sSubKeyName); }
void CWin32Key::CPublicKey::DeleteSubKeyTreeNoThrow(const std::string& sSubKeyName)
{
    Key()->DeleteSubKeyTreeNoThrow(sSubKeyName);
}
bool CWin32Key::CPublicKey::SubKeyExists(const std::string& sSubKeyName) { return Key()->SubKeyExists(sSubKeyName); }
void CWin32Key::CPublicKey::SetBinaryValue(const std::string& sValueName, const uint8_t* pu8Data, uint32_t uBytes)
{
    Key()->SetBinaryValue(sValueName, pu8Data, uBytes);
}
void CWin32Key::CPublicKey::SetUnsignedNumberValue(const std::string& sValueName, uint32_t u32Value)
{
    Key()->SetUnsignedNumberValue(sValueName, u32Value);
}
void CWin32Key::CPublicKey::SetStringValue(const std::string& sValueName, const std::string& sValue)
{
    Key()->SetStringValue(sValueName, sValue);
}
void CWin32Key::CPublicKey::GetBinaryValue(const std::string& sValueName, uint8_t* pu8Data, uint32_t uBufSize,
                                           uint32_t* puBytesRead)
{
    Key()->GetBinaryValue(sValueName, pu8Data, uBufSize, puBytesRead);
}
void CWin32Key::CPublicKey::GetUnsignedNumberValue(const std::string& sValueName, uint32_t* pu32UnsignedNumber)
{
    Key()->GetUnsignedNumberValue(sValueName, pu32UnsignedNumber);
}
void CWin32Key::CPublicKey::GetStringValue(const std::string& sValueName, std::string& sValue)
{
    Key()->GetStringValue(sValueName, sValue);
}
void CWin32Key::CPublicKey::DeleteValue(const std::string& sValueName) { Key()->DeleteValue(sValueName); }
void CWin32Key::CPublicKey::DeleteValueNoThrow(const std::string& sValueName) { Key()->DeleteValueNoThrow(sValueName); }
bool CWin32Key::CPublicKey::ValueExists(const std::string& sValueName) { return Key()->ValueExists(sValueName); }
// The iterators point to the key and hold no share of it, so this handle must outlive them;
// otherwise the key may be destroyed during the iteration.
CSubKeyIterator CWin32Key::CPublicKey::SubKeysBegin() { return Key()->SubKeysBegin(); }
CSubKeyIterator CWin32Key::CPublicKey::SubKeysEnd() { return Key()->SubKeysEnd(); }
CValueIterator CWin32Key::CPublicKey::ValuesBegin() { return Key()->ValuesBegin(); }
CValueIterator CWin32Key::CPublicKey::ValuesEnd() { return Key()->ValuesEnd(); }
// The walk runs on the key behind the handle, which stays reserved for as long as the handle
// lives.
void CWin32Key::CPublicKey::Accept(IVisitor& visitor) { Key()->Accept(visitor); }

} // namespace registry
