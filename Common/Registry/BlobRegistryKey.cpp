#include "Common/Registry/BlobRegistryKey.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Registry/BlobImageLock.h"
#include "Common/Registry/BlobRegistry.h"
#include "Common/Registry/BlobRegistryKeySubKeyIterator.h"
#include "Common/Registry/BlobRegistryKeyValueIterator.h"
#include "Common/Registry/RegistryExceptions.h"

#include <cstring>
#include <memory>
#include <set>
#include <vector>
#include <stdexcept>

using common::CMultiFieldBlob;

namespace registry {

namespace {

const uint32_t cuInUseWaitMs = 5000;
const uint32_t cuSubKeysField = 1;
const uint32_t cuValuesField = 2;
const uint32_t cuTypeField = 1;
const uint32_t cuDataField = 2;
const char* const cszFieldDoesNotExist = "CMultiFieldBlob(pParent,FieldName): Field does not exist";

const char* TypeName(uint32_t u32Type)
{
    switch (u32Type)
    {
    case 0:
        return "string";
    case 1:
        return "unsigned number";
    case 2:
        return "binary";
    default:
        return "unknown";
    }
}

uint32_t ReadLittleEndianU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void WriteLittleEndianU32(uint8_t* p, uint32_t u)
{
    p[0] = static_cast<uint8_t>(u);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[2] = static_cast<uint8_t>(u >> 16);
    p[3] = static_cast<uint8_t>(u >> 24);
}

uint16_t NameLength(const std::string& sName)
{
    if (sName.size() > 0xFFFF)
        throw CMultiFieldBlob::CFieldDoesNotExistException(cszFieldDoesNotExist);
    return static_cast<uint16_t>(sName.size());
}

const uint8_t* NameBytes(const std::string& sName)
{
    return reinterpret_cast<const uint8_t*>(sName.data());
}

// Splits a path at its first backslash. A name left empty by a stray backslash names no key.
bool SplitPath(const std::string& sSubKeyName, std::string* psFirst, std::string* psRest)
{
    const size_t nSlash = sSubKeyName.find('\\');
    if (nSlash == std::string::npos)
    {
        *psFirst = sSubKeyName;
        psRest->clear();
    }
    else
    {
        DEBUG_ASSERT(nSlash != 0);
        DEBUG_ASSERT(nSlash != (sSubKeyName.length()-1));
        *psFirst = sSubKeyName.substr(0, nSlash);
        *psRest = sSubKeyName.substr(nSlash + 1);
    }
    if (psFirst->empty() || (nSlash != std::string::npos && psRest->empty()))
        throw CMultiFieldBlob::CFieldDoesNotExistException(cszFieldDoesNotExist);
    return nSlash != std::string::npos;
}

} // namespace

// Holds a key's in-use lock for a scope.
class CInUseLock
{
public:
    explicit CInUseLock(SRWLOCK* p) : m_p(p) { AcquireSRWLockExclusive(m_p); }
    ~CInUseLock() { ReleaseSRWLockExclusive(m_p); }
    CInUseLock(const CInUseLock&) = delete;
    CInUseLock& operator=(const CInUseLock&) = delete;

private:
    SRWLOCK* m_p;
};

// Holds the registry's image lock for a scope: every key operation runs under it.
typedef CBlobImageLock::CHeld CImageLock;

// ---------------------------------------------------------------------------------------------
// Construction

CBlobKey::CBlobKey(CMultiFieldBlob* pParentBlob, const std::string& sKeyName, CBlobRegistry* pRegistry,
                   bool bOpenExisting)
    : IKey(sKeyName),
      m_pKeyBlob(nullptr),
      m_pSubKeysBlob(nullptr),
      m_pValuesBlob(nullptr),
      m_pRegistry(pRegistry),
      m_PublicKeyLock(nullptr),
      m_bHeld(false),
      m_uWaiters(0)
{
    InitializeSRWLock(&m_InUseLock);
    try
    {
        m_PublicKeyLock = pRegistry ? pRegistry->CreateKeyLock() : CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (m_PublicKeyLock == nullptr)
            throw CBlobException("Could not create key mutex");
        if (bOpenExisting)
        {
            // A missing key is the caller's question; a key that is there but cannot be read
            // shows the file damaged.
            try
            {
                m_pKeyBlob = new CMultiFieldBlob(pParentBlob, sKeyName, 2, nullptr);
            }
            catch (const CMultiFieldBlob::CFieldDoesNotExistException&)
            {
                throw;
            }
            catch (const CMultiFieldBlob::CBlobException& e)
            {
                throw CDamagedFileException(e.what());
            }
            try
            {
                m_pSubKeysBlob = new CMultiFieldBlob(m_pKeyBlob, cuSubKeysField, 0, nullptr);
                m_pValuesBlob = new CMultiFieldBlob(m_pKeyBlob, cuValuesField, 0, nullptr);
            }
            catch (const CMultiFieldBlob::CBlobException& e)
            {
                throw CDamagedFileException(e.what());
            }
        }
        else
        {
            // The key blob is made whole before it enters the parent, so a failure part-way
            // leaves no key without its sub-keys or values field in the image.
            m_pKeyBlob = new CMultiFieldBlob(2, 0);
            m_pSubKeysBlob = new CMultiFieldBlob(0, 0);
            m_pValuesBlob = new CMultiFieldBlob(0, 0);
            uint8_t name[4];
            WriteLittleEndianU32(name, cuSubKeysField);
            m_pKeyBlob->AddField(4, name, m_pSubKeysBlob, 0);
            WriteLittleEndianU32(name, cuValuesField);
            m_pKeyBlob->AddField(4, name, m_pValuesBlob, 0);
            if (pParentBlob)
                pParentBlob->AddField(sKeyName, m_pKeyBlob);
        }
    }
    catch (...)
    {
        delete m_pSubKeysBlob;
        delete m_pValuesBlob;
        delete m_pKeyBlob;
        if (m_PublicKeyLock && m_pRegistry)
            m_pRegistry->GiveBackKeyLock(m_PublicKeyLock, true);
        else if (m_PublicKeyLock)
            CloseHandle(m_PublicKeyLock);
        throw;
    }
    AssertInvariant();
}

CBlobKey::~CBlobKey()
{
    try
    {
        AssertInvariant();
        if (m_pRegistry)
            m_pRegistry->GiveBackKeyLock(m_PublicKeyLock, m_uWaiters == 0);
        else
            DEBUG_ASSERT((CloseHandle(m_PublicKeyLock)) != 0);
        for (auto& entry : m_OpenSubKeys)
        {
            delete entry.second;
            entry.second = nullptr;
        }
        delete m_pSubKeysBlob;
        m_pSubKeysBlob = nullptr;
        delete m_pValuesBlob;
        m_pValuesBlob = nullptr;
        delete m_pKeyBlob;
        m_pKeyBlob = nullptr;
    }
    catch (...)
    {
    }
}

void CBlobKey::AssertInvariant() const
{
    IKey::AssertInvariant();
}

CBlobImageLock* CBlobKey::GetImageLock() const
{
    return m_pRegistry ? m_pRegistry->GetImageLock() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The in-use lock and handles

void CBlobKey::GiveBack()
{
    // A waiter gets the key as it is, still held; with none, the key is free.
    CInUseLock lock(&m_InUseLock);
    if (m_uWaiters > 0)
    {
        --m_uWaiters;
        SetEvent(m_PublicKeyLock);
    }
    else
    {
        m_bHeld = false;
    }
}

bool CBlobKey::TakeLettingGoOfImage()
{
    {
        CInUseLock lock(&m_InUseLock);
        if (!m_bHeld)
        {
            m_bHeld = true;
            return false;
        }
        ++m_uWaiters;
    }
    // The wait leaves the image to the others, the key's holder first: it may use its key
    // meanwhile, or this thread would hold it up until the wait gave up. This object stays all
    // the while: it is held (by its holder, or by this thread once handed over), so the tree is
    // not let go, and a key with a waiter is destroyed by nobody. Waiters are counted, and
    // keys destroyed, only under the image lock: the count goes down again only once the lock
    // is back. Everything else may change meanwhile: the key's values and sub-keys, its
    // siblings, other keys' objects.
    CBlobImageLock::CLetGo letGo(GetImageLock());
    // Only a wait that really took the key counts: a failed wait is no licence to go on.
    const DWORD dwWait = m_pRegistry ? m_pRegistry->WaitForKeyLock(m_PublicKeyLock, cuInUseWaitMs)
                                     : WaitForSingleObject(m_PublicKeyLock, cuInUseWaitMs);
    letGo.TakeBack();
    if (dwWait == WAIT_OBJECT_0)
        return true;
    CInUseLock lock(&m_InUseLock);
    // The key may have been handed over between the end of the wait and here.
    if (WaitForSingleObject(m_PublicKeyLock, 0) == WAIT_OBJECT_0)
        return true;
    --m_uWaiters;
    throw CBlobException("Unable to open sub key already in use");
}

bool CBlobKey::HasWaiters()
{
    CInUseLock lock(&m_InUseLock);
    return m_uWaiters != 0;
}

bool CBlobKey::TryTake()
{
    CInUseLock lock(&m_InUseLock);
    if (m_bHeld)
        return false;
    m_bHeld = true;
    return true;
}

bool CBlobKey::IsTreeFree()
{
    if (!TryTake())
        return false;
    struct CGiveBack
    {
        CBlobKey* p;
        ~CGiveBack() { p->GiveBack(); }
    } giveBack{this};
    for (const auto& entry : m_OpenSubKeys)
        if (entry.second && !entry.second->IsTreeFree())
            return false;
    return true;
}

bool CBlobKey::IsHeldBelow() const
{
    if (m_bHeld)
        return true;
    for (const auto& entry : m_OpenSubKeys)
        if (entry.second && entry.second->IsHeldBelow())
            return true;
    return false;
}

void CBlobKey::ReleaseSubKeyObject(const CBlobKey* pKey)
{
    for (auto it = m_OpenSubKeys.begin(); it != m_OpenSubKeys.end(); ++it)
    {
        CBlobKey* pSubKey = it->second;
        if (pSubKey == nullptr)
            continue;
        if (pSubKey != pKey)
        {
            pSubKey->ReleaseSubKeyObject(pKey);
            continue;
        }
        if (!pSubKey->IsHeldBelow())
        {
            delete pSubKey;
            m_OpenSubKeys.erase(it);
        }
        return;
    }
}

namespace {

// Takes the key, then wraps it in a handle; a key taken and not handed out is given back. The
// wait for the key lets go of the image; pKey stays valid across it (a key waited for is
// destroyed by nobody) and nothing else found before it is used after.
KeyHandle HandOutLettingGoOfImage(CBlobKey* pKey)
{
    DEBUG_ASSERT(pKey);
    pKey->TakeLettingGoOfImage();
    CBlobKey::CPublicKey* pPublic = nullptr;
    try
    {
        pPublic = new CBlobKey::CPublicKey(pKey);
    }
    catch (...)
    {
        pKey->GiveBack();
        throw;
    }
    return KeyHandle(pPublic);
}

} // namespace

KeyHandle CBlobKey::MakePublicKeyLettingGoOfImage()
{
    CImageLock image(GetImageLock());
    return HandOutLettingGoOfImage(this);
}

KeyHandle CBlobKey::CreateSubKey(const std::string& sSubKeyName, bool bFailIfExists)
{
    // The key object found is still the one taken: the wait for it lets go of the image, but a
    // key with a waiter is destroyed by nobody (see TakeLettingGoOfImage).
    CImageLock image(GetImageLock());
    try
    {
        return HandOutLettingGoOfImage(CreateSubKeyImpl(sSubKeyName, bFailIfExists));
    }
    catch (const CDamagedFileException& e)
    {
        throw CDamagedFileException("Failed to create key " + GetName() + "\\" + sSubKeyName + "\n Details: " + e.what());
    }
    catch (const std::runtime_error& e)
    {
        throw CBlobException("Failed to create key " + GetName() + "\\" + sSubKeyName + "\n Details: " + e.what());
    }
}

KeyHandle CBlobKey::OpenSubKey(const std::string& sSubKeyName)
{
    CImageLock image(GetImageLock());
    try
    {
        return HandOutLettingGoOfImage(OpenSubKeyImpl(sSubKeyName));
    }
    catch (const CDamagedFileException& e)
    {
        throw CDamagedFileException("Failed to open key " + GetName() + "\\" + sSubKeyName + "\nDetails: " + e.what());
    }
    catch (const std::runtime_error& e)
    {
        throw CBlobException("Failed to open key " + GetName() + "\\" + sSubKeyName + "\nDetails: " + e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// Sub-keys

CBlobKey*& CBlobKey::EntryFor(const std::string& sName)
{
    return m_OpenSubKeys[sName];
}

CBlobKey* CBlobKey::EntryObjectOrOpen(const std::string& sName)
{
    CBlobKey*& pEntry = EntryFor(sName);
    if (pEntry == nullptr)
        pEntry = new CBlobKey(m_pSubKeysBlob, sName, m_pRegistry, true);
    return pEntry;
}

bool CBlobKey::HasSubKeyField(const std::string& sName)
{
    uint32_t uSize = 0;
    return m_pSubKeysBlob->GetFieldData(NameLength(sName), NameBytes(sName), &uSize) != nullptr;
}

uint32_t CBlobKey::CountSubKeys() const
{
    return static_cast<uint32_t>(m_pSubKeysBlob->end().m_iterIndex);
}

CBlobKey* CBlobKey::CreateSubKeyImpl(const std::string& sSubKeyName, bool bFailIfExists)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    std::string sFirst, sRest;
    if (SplitPath(sSubKeyName, &sFirst, &sRest))
    {
        CBlobKey* pNext = HasSubKeyField(sFirst) ? EntryObjectOrOpen(sFirst) : CreateSubKeyImpl(sFirst, false);
        CBlobKey* pResult = pNext->CreateSubKeyImpl(sRest, bFailIfExists);
        AssertInvariant();
        return pResult;
    }
    CBlobKey* pObject = nullptr;
    if (HasSubKeyField(sFirst))
    {
        if (bFailIfExists)
            throw CBlobException("subkey already exists");
        pObject = EntryObjectOrOpen(sFirst);
    }
    else
    {
        std::unique_ptr<CBlobKey> pNew(new CBlobKey(m_pSubKeysBlob, sFirst, m_pRegistry, false));
        CBlobKey*& pEntry = EntryFor(sFirst);
        delete pEntry;
        pEntry = pNew.release();
        pObject = pEntry;
    }
    AssertInvariant();
    return pObject;
}

CBlobKey* CBlobKey::OpenSubKeyImpl(const std::string& sSubKeyName)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    std::string sFirst, sRest;
    const bool bPath = SplitPath(sSubKeyName, &sFirst, &sRest);
    CBlobKey* pObject = EntryObjectOrOpen(sFirst);
    if (bPath)
        pObject = pObject->OpenSubKeyImpl(sRest);
    AssertInvariant();
    return pObject;
}

bool CBlobKey::SubKeyExists(const std::string& sSubKeyName)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    std::string sFirst, sRest;
    bool bPath = false;
    try
    {
        bPath = SplitPath(sSubKeyName, &sFirst, &sRest);
    }
    catch (const CMultiFieldBlob::CFieldDoesNotExistException&)
    {
        return false;
    }
    if (!bPath)
        return HasSubKeyField(sFirst);
    auto it = m_OpenSubKeys.find(sFirst);
    if (it != m_OpenSubKeys.end() && it->second)
        return it->second->SubKeyExists(sRest);
    if (!HasSubKeyField(sFirst))
        return false;
    CBlobKey temporary(m_pSubKeysBlob, sFirst, m_pRegistry, true);
    return temporary.SubKeyExists(sRest);
}

// The keys a delete has taken so far. Unless the delete goes through (Forget), each is given
// back at the end of the scope, in the reverse order of taking, to its waiter if it has one.
class CBlobKey::CTakenKeys
{
public:
    CTakenKeys() {}
    ~CTakenKeys()
    {
        for (auto it = m_vecTaken.rbegin(); it != m_vecTaken.rend(); ++it)
            (*it)->GiveBack();
    }
    bool Has(const CBlobKey* pKey) const { return m_setTaken.count(pKey) != 0; }
    void Add(CBlobKey* pKey)
    {
        m_vecTaken.reserve(m_vecTaken.size() + 1);
        m_setTaken.insert(pKey);
        m_vecTaken.push_back(pKey);
    }
    bool AnyWaitedFor() const
    {
        for (CBlobKey* pKey : m_vecTaken)
            if (pKey->HasWaiters())
                return true;
        return false;
    }
    // The keys went with the delete: nothing is left to give back.
    void Forget()
    {
        m_vecTaken.clear();
        m_setTaken.clear();
    }

private:
    CTakenKeys(const CTakenKeys&) = delete;
    CTakenKeys& operator=(const CTakenKeys&) = delete;

    std::vector<CBlobKey*> m_vecTaken;
    std::set<const CBlobKey*> m_setTaken;
};

bool CBlobKey::TakeKeyAndBelowLettingGoOfImage(CTakenKeys& taken)
{
    if (!taken.Has(this))
    {
        const bool bWaited = TakeLettingGoOfImage();
        taken.Add(this);
        if (bWaited)
            return false;
    }
    // The names first: nothing below is taken or made while the sub-keys field is read.
    std::vector<std::string> vecNames;
    const uint32_t uCount = CountSubKeys();
    vecNames.reserve(uCount);
    CMultiFieldBlob::index_iterator it = m_pSubKeysBlob->begin();
    for (uint32_t u = 0; u < uCount; ++u, ++it)
        vecNames.push_back(it.GetFieldName());
    // A parent is always taken before its sub-keys, as a holder of a key that opens keys below
    // it does, so that no two takers wait for each other along one path.
    for (const std::string& sName : vecNames)
        if (!EntryObjectOrOpen(sName)->TakeKeyAndBelowLettingGoOfImage(taken))
            return false;
    return true;
}

CBlobKey* CBlobKey::TakeSubKeyTreeLettingGoOfImage(const std::string& sName, CTakenKeys& taken)
{
    // Each wait lets go of the image, and keys may come and go meanwhile: only the keys already
    // taken stay as they were. So after a wait the walk starts again from the top, every key
    // taken staying taken, until one walk takes nothing new by waiting. A walk that waits ends
    // with one more key taken; keys that other threads keep adding could go on for ever, so
    // the walks are counted.
    const uint32_t cuMaxWalks = 256;
    for (uint32_t uWalk = 0; uWalk < cuMaxWalks; ++uWalk)
    {
        // Not found, it throws as a missing key does; a key taken is never deleted by another.
        CBlobKey* pKey = EntryObjectOrOpen(sName);
        if (pKey->TakeKeyAndBelowLettingGoOfImage(taken))
            return pKey;
    }
    throw CBlobException("Unable to open sub key already in use");
}

void CBlobKey::DeleteSubKey(const std::string& sSubKeyName)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    std::string sFirst, sRest;
    if (SplitPath(sSubKeyName, &sFirst, &sRest))
    {
        // The object on the way stays across the delete's wait: destroying it would take the
        // key below, which this delete holds or waits for.
        EntryObjectOrOpen(sFirst)->DeleteSubKey(sRest);
        AssertInvariant();
        return;
    }
    try
    {
        CBlobKey* pObject = nullptr;
        {
            auto it = m_OpenSubKeys.find(sFirst);
            pObject = (it != m_OpenSubKeys.end()) ? it->second : nullptr;
        }
        if (pObject)
        {
            if (pObject->CountSubKeys() != 0)
                throw CBlobException("key has subkeys");
            CTakenKeys taken;
            pObject->TakeLettingGoOfImage();
            taken.Add(pObject);
            // A wait for the key let go of the image: its holder may have given it sub-keys.
            if (pObject->CountSubKeys() != 0)
                throw CBlobException("key has subkeys");
            // Nothing below the key may be held either; its objects would be freed with it. Nor
            // may another thread wait for it: its wait is on this very object.
            bool bSubtreeFree = !pObject->HasWaiters();
            for (const auto& entry : pObject->m_OpenSubKeys)
                if (entry.second && !entry.second->IsTreeFree())
                    bSubtreeFree = false;
            if (!bSubtreeFree)
                throw CBlobException("Unable to open sub key already in use");
            taken.Forget();
            delete pObject;
            // Found again: the map may have changed during the wait.
            EntryFor(sFirst) = nullptr;
        }
        else
        {
            // No object, no handle: nobody holds the key or waits for it.
            CBlobKey temporary(m_pSubKeysBlob, sFirst, m_pRegistry, true);
            if (temporary.CountSubKeys() != 0)
                throw CBlobException("key has subkeys");
        }
        m_pSubKeysBlob->DeleteField(sFirst);
    }
    catch (const std::runtime_error& e)
    {
        throw CBlobException("Failed to delete key " + GetName() + "\\" + sFirst + "\nDetails: " + e.what());
    }
    AssertInvariant();
}

void CBlobKey::DeleteSubKeyTree(const std::string& sSubKeyName)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    std::string sFirst, sRest;
    if (SplitPath(sSubKeyName, &sFirst, &sRest))
    {
        // As for DeleteSubKey, the object on the way stays across the waits.
        EntryObjectOrOpen(sFirst)->DeleteSubKeyTree(sRest);
        AssertInvariant();
        return;
    }
    try
    {
        // The whole tree is taken before anything goes, so that a delete that cannot go
        // through leaves the tree as it was.
        CTakenKeys taken;
        CBlobKey* pKey = TakeSubKeyTreeLettingGoOfImage(sFirst, taken);
        // Another thread's wait for one of them is on that very object, which must stay.
        if (taken.AnyWaitedFor())
            throw CBlobException("Unable to open sub key already in use");
        // Every key of the tree is taken and the image has been held since the last walk found
        // them all: the tree goes in one step.
        taken.Forget();
        delete pKey;
        EntryFor(sFirst) = nullptr;
        m_pSubKeysBlob->DeleteField(sFirst);
    }
    catch (const std::runtime_error& e)
    {
        throw CBlobException("Failed to delete key " + GetName() + "\\" + sFirst + "\nDetails: " + e.what());
    }
    AssertInvariant();
}

void CBlobKey::DeleteSubKeyNoThrow(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    try
    {
        DeleteSubKey(sSubKeyName);
    }
    catch (const CException&)
    {
    }
}

void CBlobKey::DeleteSubKeyTreeNoThrow(const std::string& sSubKeyName)
{
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    try
    {
        DeleteSubKeyTree(sSubKeyName);
    }
    catch (const CException&)
    {
    }
}

// ---------------------------------------------------------------------------------------------
// Values

bool CBlobKey::GetValueInfo(const std::string& sValueName, uint32_t* pType, const uint8_t** pData, uint32_t* pSize)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Non-null type pointer", pType);
    ASSERT_PRE_CONDITION("Non-null data pointer", pData);
    ASSERT_PRE_CONDITION("Non-null size pointer", pSize);
    if (sValueName.empty() || sValueName.size() > 0xFFFF)
        return false;
    uint32_t uFieldSize = 0;
    CMultiFieldBlob::index_iterator field = m_pValuesBlob->end();
    const uint8_t* pField =
        m_pValuesBlob->GetFieldData(NameLength(sValueName), NameBytes(sValueName), &uFieldSize, &field);
    if (pField == nullptr)
        return false;
    // A value blob of a damaged file is refused whole rather than read in part. The error is
    // made only when needed: every value of the file is read on every opening.
    auto Damaged = [&sValueName] { return CDamagedFileException("Failed to query key " + sValueName + " for value info"); };
    // The data is handed out as a pointer into the file's image: a value that would have to be
    // unpacked elsewhere is no plaintext value of this file. Refused before a view is made on
    // it, which would unpack it inside the file's tree.
    if (uFieldSize < CMultiFieldBlob::cuSizeOfBlobHeader || pField[1] != 'P')
        throw Damaged();
    try
    {
        // A child view of the field, in the file's tree: the tree's checks keep what they
        // found, so the view is checked once, when it comes, and not on every call.
        CMultiFieldBlob view(field, 2, nullptr);
        uint32_t uTypeSize = 0;
        const uint8_t* pTypeBytes = view.GetFieldData(cuTypeField, &uTypeSize);
        uint32_t uDataSize = 0;
        const uint8_t* pDataBytes = view.GetFieldData(cuDataField, &uDataSize);
        if (pTypeBytes == nullptr || uTypeSize != 4 || pDataBytes == nullptr)
            throw Damaged();
        // The data is handed out as a pointer into the file's image: a value that had to be
        // unpacked elsewhere is no plaintext value of this file.
        if (pDataBytes < pField || pDataBytes + uDataSize > pField + uFieldSize)
            throw Damaged();
        const uint32_t u32Type = ReadLittleEndianU32(pTypeBytes);
        const bool bSound = (u32Type == 0 && uDataSize != 0 && std::memchr(pDataBytes, 0, uDataSize) != nullptr) ||
                            (u32Type == 1 && uDataSize == 4) || u32Type == 2;
        if (!bSound)
            throw Damaged();
        *pType = u32Type;
        *pData = pDataBytes;
        *pSize = uDataSize;
    }
    catch (const CMultiFieldBlob::CBlobException&)
    {
        throw Damaged();
    }
    AssertInvariant();
    return true;
}

void CBlobKey::SetValue(const std::string& sValueName, uint32_t u32Type, const uint8_t* pu8Data, uint32_t uBytes)
{
    // A value set to what it holds is no change: the tree's change count, which decides
    // whether the file is written back, stays as it was. A value that cannot be read as one is
    // replaced.
    try
    {
        uint32_t u32OldType = 0;
        const uint8_t* pOldData = nullptr;
        uint32_t uOldSize = 0;
        if (GetValueInfo(sValueName, &u32OldType, &pOldData, &uOldSize) && u32OldType == u32Type &&
            uOldSize == uBytes && (uBytes == 0 || std::memcmp(pOldData, pu8Data, uBytes) == 0))
            return;
    }
    catch (const CException&)
    {
    }
    // The whole value blob is built first and then replaces the field in one step, so a
    // failure leaves the old value as it was.
    CMultiFieldBlob value(2, 0);
    uint8_t typeBytes[4];
    WriteLittleEndianU32(typeBytes, u32Type);
    value.AddField(cuTypeField, 4, typeBytes, 0);
    value.AddField(cuDataField, uBytes, pu8Data, 0);
    uint32_t uImageSize = 0;
    const uint8_t* pImage = value.GetSerializedVersion(&uImageSize);
    m_pValuesBlob->AddOrUpdateField(NameLength(sValueName), NameBytes(sValueName), uImageSize, pImage);
}

void CBlobKey::SetBinaryValue(const std::string& sValueName, const uint8_t* pu8Data, uint32_t uBytes)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    ASSERT_PRE_CONDITION("NonNullCallerDataPtr", pu8Data);
    ASSERT_PRE_CONDITION("PositiveLength", uBytes != 0);
    SetValue(sValueName, 2, pu8Data, uBytes);
    AssertInvariant();
}

void CBlobKey::SetUnsignedNumberValue(const std::string& sValueName, uint32_t u32Value)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    uint8_t bytes[4];
    WriteLittleEndianU32(bytes, u32Value);
    SetValue(sValueName, 1, bytes, 4);
    AssertInvariant();
}

void CBlobKey::SetStringValue(const std::string& sValueName, const std::string& sValue)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    ASSERT_PRE_CONDITION("NonNullValue", !sValue.empty());
    if (sValue.find('\0') != std::string::npos)
        throw CTypeMismatchException(sValueName, "string", "binary");
    SetValue(sValueName, 0, reinterpret_cast<const uint8_t*>(sValue.c_str()), static_cast<uint32_t>(sValue.size() + 1));
    AssertInvariant();
}

void CBlobKey::ReadValue(const std::string& sValueName, uint32_t u32ExpectedType, uint32_t* pType,
                         const uint8_t** ppData, uint32_t* pSize)
{
    if (!GetValueInfo(sValueName, pType, ppData, pSize))
        throw CValueDoesNotExistException(GetName(), sValueName);
    if (*pType != u32ExpectedType)
        throw CTypeMismatchException(GetName() + "\\" + sValueName, TypeName(u32ExpectedType), TypeName(*pType));
}

void CBlobKey::GetBinaryValue(const std::string& sValueName, uint8_t* pu8Data, uint32_t uBufSize,
                              uint32_t* puBytesRead)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    ASSERT_PRE_CONDITION("CallerBufSizeNonZero", (!(pu8Data) || (uBufSize)));
    ASSERT_PRE_CONDITION("NonNullCallerBytesPtr", puBytesRead);
    uint32_t u32Type = 0, uSize = 0;
    const uint8_t* pData = nullptr;
    ReadValue(sValueName, 2, &u32Type, &pData, &uSize);
    if (puBytesRead == nullptr)
        return;
    if (pu8Data == nullptr)
    {
        *puBytesRead = uSize;
    }
    else
    {
        const uint32_t uCopy = uSize < uBufSize ? uSize : uBufSize;
        std::memcpy(pu8Data, pData, uCopy);
        *puBytesRead = uCopy;
    }
    AssertInvariant();
}

void CBlobKey::GetUnsignedNumberValue(const std::string& sValueName, uint32_t* pu32UnsignedNumber)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullCallersNumberPtr", pu32UnsignedNumber);
    uint32_t u32Type = 0, uSize = 0;
    const uint8_t* pData = nullptr;
    ReadValue(sValueName, 1, &u32Type, &pData, &uSize);
    if (pu32UnsignedNumber)
        *pu32UnsignedNumber = ReadLittleEndianU32(pData);
    AssertInvariant();
}

void CBlobKey::GetStringValue(const std::string& sValueName, std::string& sValue)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    uint32_t u32Type = 0, uSize = 0;
    const uint8_t* pData = nullptr;
    ReadValue(sValueName, 0, &u32Type, &pData, &uSize);
    sValue.assign(reinterpret_cast<const char*>(pData), std::strlen(reinterpret_cast<const char*>(pData)));
    AssertInvariant();
}

void CBlobKey::DeleteValue(const std::string& sValueName)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    uint32_t uSize = 0;
    if (sValueName.empty() || sValueName.size() > 0xFFFF ||
        m_pValuesBlob->GetFieldData(NameLength(sValueName), NameBytes(sValueName), &uSize) == nullptr)
        throw CValueDoesNotExistException(GetName(), sValueName);
    m_pValuesBlob->DeleteField(sValueName);
    AssertInvariant();
}

void CBlobKey::DeleteValueNoThrow(const std::string& sValueName)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    try
    {
        DeleteValue(sValueName);
    }
    catch (const std::runtime_error&)
    {
    }
    AssertInvariant();
}

bool CBlobKey::ValueExists(const std::string& sValueName)
{
    CImageLock image(GetImageLock());
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullValueName", !sValueName.empty());
    if (sValueName.empty() || sValueName.size() > 0xFFFF)
        return false;
    uint32_t uSize = 0;
    const bool bExists = m_pValuesBlob->GetFieldData(NameLength(sValueName), NameBytes(sValueName), &uSize) != nullptr;
    AssertInvariant();
    return bExists;
}

// ---------------------------------------------------------------------------------------------
// Iterators

CSubKeyIterator CBlobKey::SubKeysBegin()
{
    CImageLock image(GetImageLock());
    return CSubKeyIterator(new CBlobSubKeyIterator(this, m_pSubKeysBlob->begin()));
}

CSubKeyIterator CBlobKey::SubKeysEnd()
{
    CImageLock image(GetImageLock());
    return CSubKeyIterator(new CBlobSubKeyIterator(this, m_pSubKeysBlob->end()));
}

CValueIterator CBlobKey::ValuesBegin()
{
    CImageLock image(GetImageLock());
    return CValueIterator(new CBlobValueIterator(this, m_pValuesBlob->begin()));
}

CValueIterator CBlobKey::ValuesEnd()
{
    CImageLock image(GetImageLock());
    return CValueIterator(new CBlobValueIterator(this, m_pValuesBlob->end()));
}

// ---------------------------------------------------------------------------------------------
// The handle

CBlobKey::CPublicKey::CPublicKey(CBlobKey* pKey) : IKey(std::string()), m_pKey(pKey)
{
}

CBlobKey::CPublicKey::~CPublicKey()
{
    try
    {
        DEBUG_ASSERT(m_pKey);
        if (m_pKey == nullptr)
            return;
        // Taken before the key is given back: once free, another thread may delete it.
        CBlobRegistry* pRegistry = m_pKey->m_pRegistry;
        const CBlobKey* pReleased = m_pKey;
        m_pKey->GiveBack();
        m_pKey = nullptr;
        if (pRegistry)
            pRegistry->ReleaseWhenIdle(pReleased);
    }
    catch (...)
    {
    }
}

#define TAVON_FORWARD(call) \
    DEBUG_ASSERT(m_pKey);   \
    return m_pKey->call

std::string CBlobKey::CPublicKey::GetName() const { TAVON_FORWARD(GetName()); }
KeyHandle CBlobKey::CPublicKey::CreateSubKey(const std::string& s, bool b) { TAVON_FORWARD(CreateSubKey(s, b)); }
KeyHandle CBlobKey::CPublicKey::OpenSubKey(const std::string& s) { TAVON_FORWARD(OpenSubKey(s)); }
void CBlobKey::CPublicKey::DeleteSubKey(const std::string& s) { TAVON_FORWARD(DeleteSubKey(s)); }
void CBlobKey::CPublicKey::DeleteSubKeyNoThrow(const std::string& s) { TAVON_FORWARD(DeleteSubKeyNoThrow(s)); }
void CBlobKey::CPublicKey::DeleteSubKeyTree(const std::string& s) { TAVON_FORWARD(DeleteSubKeyTree(s)); }
void CBlobKey::CPublicKey::DeleteSubKeyTreeNoThrow(const std::string& s) { TAVON_FORWARD(DeleteSubKeyTreeNoThrow(s)); }
bool CBlobKey::CPublicKey::SubKeyExists(const std::string& s) { TAVON_FORWARD(SubKeyExists(s)); }
void CBlobKey::CPublicKey::SetBinaryValue(const std::string& s, const uint8_t* p, uint32_t u)
{
    TAVON_FORWARD(SetBinaryValue(s, p, u));
}
void CBlobKey::CPublicKey::SetUnsignedNumberValue(const std::string& s, uint32_t u)
{
    TAVON_FORWARD(SetUnsignedNumberValue(s, u));
}
void CBlobKey::CPublicKey::SetStringValue(const std::string& s, const std::string& v) { TAVON_FORWARD(SetStringValue(s, v)); }
void CBlobKey::CPublicKey::GetBinaryValue(const std::string& s, uint8_t* p, uint32_t u, uint32_t* pu)
{
    TAVON_FORWARD(GetBinaryValue(s, p, u, pu));
}
void CBlobKey::CPublicKey::GetUnsignedNumberValue(const std::string& s, uint32_t* pu)
{
    TAVON_FORWARD(GetUnsignedNumberValue(s, pu));
}
void CBlobKey::CPublicKey::GetStringValue(const std::string& s, std::string& v) { TAVON_FORWARD(GetStringValue(s, v)); }
void CBlobKey::CPublicKey::DeleteValue(const std::string& s) { TAVON_FORWARD(DeleteValue(s)); }
void CBlobKey::CPublicKey::DeleteValueNoThrow(const std::string& s) { TAVON_FORWARD(DeleteValueNoThrow(s)); }
bool CBlobKey::CPublicKey::ValueExists(const std::string& s) { TAVON_FORWARD(ValueExists(s)); }
CSubKeyIterator CBlobKey::CPublicKey::SubKeysBegin() { TAVON_FORWARD(SubKeysBegin()); }
CSubKeyIterator CBlobKey::CPublicKey::SubKeysEnd() { TAVON_FORWARD(SubKeysEnd()); }
CValueIterator CBlobKey::CPublicKey::ValuesBegin() { TAVON_FORWARD(ValuesBegin()); }
CValueIterator CBlobKey::CPublicKey::ValuesEnd() { TAVON_FORWARD(ValuesEnd()); }
void CBlobKey::CPublicKey::Accept(IVisitor& visitor) { TAVON_FORWARD(Accept(visitor)); }

#undef TAVON_FORWARD

} // namespace registry
