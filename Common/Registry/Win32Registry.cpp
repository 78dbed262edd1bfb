/*
 * Offers one registry hive as an object whose calls are run one at a time under its own critical
 * section. Key calls go to a top key that stands for the hive's root; value calls first open the
 * key named by the path and then act on it through a temporary handle. Two subclasses bind the
 * class to the current user and the local machine, and a shared helper creates one object of each
 * on first request and hands out the same one afterwards.
 */
#include "Common/Registry/Win32Registry.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Win32RegistryKey.h"

namespace registry {

class CWin32Registry::CImpl
{
public:
    CImpl() : m_pTopKey(nullptr) { InitializeCriticalSection(&m_csLock); }
    ~CImpl() { DeleteCriticalSection(&m_csLock); }

    // The same object that m_TopKeyHandle owns, kept as its concrete type for direct calls; valid
    // as long as that handle is set.
    CWin32Key* m_pTopKey;
    KeyHandle m_TopKeyHandle;
    CRITICAL_SECTION m_csLock;
};

CWin32Registry::CWin32Registry(HKEY hHive, const std::string& sTopKeyName) : m_pImpl(new CImpl)
{
    try
    {
        m_pImpl->m_pTopKey = new CWin32Key(sTopKeyName, hHive);
        // The handle wraps the key itself and not a CPublicKey, so taking it involves no in-use
        // lock, and several callers can hold the top key at once.
        m_pImpl->m_TopKeyHandle = KeyHandle(m_pImpl->m_pTopKey);
    }
    catch (...)
    {
        // The destructor does not run when a constructor throws, so the critical section and a top
        // key already stored are released here.
        delete m_pImpl;
        throw;
    }
    AssertInvariant();
}

CWin32Registry::~CWin32Registry()
{
    try
    {
        AssertInvariant();
        // A caller still holding the top key's handle keeps the top key (and its cache) alive;
        // a handle on a key below keeps that key alive.
        m_pImpl->m_TopKeyHandle = KeyHandle();
        m_pImpl->m_pTopKey = nullptr;
        delete m_pImpl;
        m_pImpl = nullptr;
    }
    catch (...)
    {
    }
}

void CWin32Registry::AssertInvariant() const
{
    IRegistry::AssertInvariant();
    // The pointer is checked before the next line reads through it.
    ASSERT_CLASS_INVARIANT("Non-null impl", m_pImpl);
    ASSERT_CLASS_INVARIANT("Non-null top key", m_pImpl->m_pTopKey);
}

KeyHandle CWin32Registry::CreateKey(const std::string& sSubKeyName, bool bFailIfExists)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    AssertInvariant();
    // With bFailIfExists the call throws if the last key of the path is already there; keys above
    // it may exist either way.
    return m_pImpl->m_pTopKey->CreateSubKey(sSubKeyName, bFailIfExists);
}

KeyHandle CWin32Registry::OpenKey(const std::string& sSubKeyName)
{
    AssertInvariant();
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    // An empty path means the hive's root and returns at once. Any other path may wait for another
    // handle on the same key to go, and this registry's lock stays held during that wait.
    if (sSubKeyName.empty())
        return m_pImpl->m_TopKeyHandle;
    return m_pImpl->m_pTopKey->OpenSubKey(sSubKeyName);
}

void CWin32Registry::DeleteKey(const std::string& sSubKeyName)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    m_pImpl->m_pTopKey->DeleteSubKey(sSubKeyName);
    AssertInvariant();
}

void CWin32Registry::DeleteKeyNoThrow(const std::string& sSubKeyName)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    // DeleteKey takes the lock itself. Its CException is dropped, for instance for a key that is
    // still open; other exception types still reach the caller.
    try
    {
        DeleteKey(sSubKeyName);
    }
    catch (const CException&)
    {
    }
    AssertInvariant();
}

void CWin32Registry::DeleteKeyTree(const std::string& sSubKeyName)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    m_pImpl->m_pTopKey->DeleteSubKeyTree(sSubKeyName);
    AssertInvariant();
}

void CWin32Registry::DeleteKeyTreeNoThrow(const std::string& sSubKeyName)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    // As in DeleteKeyNoThrow, CException is dropped and anything else passes through.
    try
    {
        DeleteKeyTree(sSubKeyName);
    }
    catch (const CException&)
    {
    }
    AssertInvariant();
}

bool CWin32Registry::KeyExists(const std::string& sSubKeyName)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    AssertInvariant();
    ASSERT_PRE_CONDITION("NonNullSubKeyName", !sSubKeyName.empty());
    // The path is tried in one step, without opening key objects or waiting for a handle held
    // elsewhere.
    const bool bExists = m_pImpl->m_pTopKey->SubKeyExists(sSubKeyName);
    AssertInvariant();
    return bExists;
}

void CWin32Registry::SetBinaryValue(const std::string& sKeyPath, const std::string& sValueName,
                                    const uint8_t* pu8Data, uint32_t uBytes)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    // OpenKey enters the same critical section again, which a thread may do on Windows. The
    // temporary handle lives to the end of the statement, so the key stays reserved during the
    // write and is given back before the lock is left. The other value calls work the same way.
    OpenKey(sKeyPath)->SetBinaryValue(sValueName, pu8Data, uBytes);
}

void CWin32Registry::SetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                            uint32_t u32Value)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    OpenKey(sKeyPath)->SetUnsignedNumberValue(sValueName, u32Value);
}

void CWin32Registry::SetStringValue(const std::string& sKeyPath, const std::string& sValueName,
                                    const std::string& sValue)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    OpenKey(sKeyPath)->SetStringValue(sValueName, sValue);
}

void CWin32Registry::GetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, uint8_t* pu8Data,
                                    uint32_t uBufSize, uint32_t* puBytesRead)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    OpenKey(sKeyPath)->GetBinaryValue(sValueName, pu8Data, uBufSize, puBytesRead);
}

void CWin32Registry::GetUnsignedNumberValue(const std::string& sKeyPath, const std::string& sValueName,
                                            uint32_t* pu32UnsignedNumber)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    OpenKey(sKeyPath)->GetUnsignedNumberValue(sValueName, pu32UnsignedNumber);
}

void CWin32Registry::GetStringValue(const std::string& sKeyPath, const std::string& sValueName,
                                    std::string& sValue)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    OpenKey(sKeyPath)->GetStringValue(sValueName, sValue);
}

void CWin32Registry::DeleteValue(const std::string& sKeyPath, const std::string& sValueName)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    OpenKey(sKeyPath)->DeleteValue(sValueName);
}

void CWin32Registry::DeleteValueNoThrow(const std::string& sKeyPath, const std::string& sValueName)
{
    // Opening the key is inside the try as well, so a path that does not exist is ignored just
    // like a value that does not exist.
    try
    {
        CCriticalSectionLock lock(&m_pImpl->m_csLock);
        OpenKey(sKeyPath)->DeleteValueNoThrow(sValueName);
    }
    catch (...)
    {
    }
}

bool CWin32Registry::ValueExists(const std::string& sKeyPath, const std::string& sValueName)
{
    CCriticalSectionLock lock(&m_pImpl->m_csLock);
    // The root is asked directly, because KeyExists requires a non-empty path.
    if (sKeyPath.empty())
        return m_pImpl->m_pTopKey->ValueExists(sValueName);
    // Tested first, since OpenKey would throw for a key that is not there, while the answer wanted
    // is false.
    if (!KeyExists(sKeyPath))
        return false;
    return OpenKey(sKeyPath)->ValueExists(sValueName);
}

// The hives

namespace {

// Each TRegistry gets its own set of statics, so the two hives have separate instances and
// separate locks. If the constructor throws, s_bCreated stays false and the next call tries again.
template <class TRegistry>
RegistryHandle GetSharedInstance()
{
    struct SShared
    {
        SShared() { InitializeCriticalSection(&csLock); }
        ~SShared() { DeleteCriticalSection(&csLock); }
        RegistryHandle rcpInstance;
        CRITICAL_SECTION csLock;
    };
    static SShared s_Shared;
    static volatile bool s_bCreated = false;
    if (!s_bCreated)
    {
        CCriticalSectionLock lock(&s_Shared.csLock);
        // Another thread may have created the instance while this one waited for the lock.
        if (!s_bCreated)
        {
            s_Shared.rcpInstance = RegistryHandle(new TRegistry);
            s_bCreated = true;
        }
    }
    return s_Shared.rcpInstance;
}

} // namespace

// The handle selects the hive; the string becomes the top key's name, which shows up in error
// messages.
CWin32CurrentUserRegistry::CWin32CurrentUserRegistry() : CWin32Registry(HKEY_CURRENT_USER, "HEY_CURRENT_USER")
{
    AssertInvariant();
}

CWin32CurrentUserRegistry::~CWin32CurrentUserRegistry()
{
    AssertInvariant();
}

RegistryHandle CWin32CurrentUserRegistry::GetInstance()
{
    return GetSharedInstance<CWin32CurrentUserRegistry>();
}

CWin32LocalMachineRegistry::CWin32LocalMachineRegistry() : CWin32Registry(HKEY_LOCAL_MACHINE, "HEY_LOCAL_MACHINE")
{
    AssertInvariant();
}

CWin32LocalMachineRegistry::~CWin32LocalMachineRegistry()
{
    AssertInvariant();
}

RegistryHandle CWin32LocalMachineRegistry::GetInstance()
{
    return GetSharedInstance<CWin32LocalMachineRegistry>();
}

} // namespace registry
