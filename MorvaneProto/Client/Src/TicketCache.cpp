#include "MorvaneProto/Client/Src/TicketCache.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ConfigDatabase.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Registry/Key.h"
#include "Common/Registry/RegistryExceptions.h"
#include "MorvaneProto/Client/Src/AES_PHM.h"
#include "MorvaneProto/Client/Src/ASLogin.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/UserProtectedValue.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace Zarn {

const char* const CTicketCache::s_sTGTValueName = "Key";
const char* const CTicketCache::s_sPassphraseValueName = "Phrase";
const char* const CTicketCache::s_sPassphraseEnvVarName = "TavonUserPassphrase";

namespace {

const char sc_szRootKeyName[] = "Client";
// The passphrase cipher's pass phrase is a setting; this is its value when none is set.
const char sc_szPassphraseCipherKeySetting[] = "PassphraseCipherKey";
const char sc_szDefaultPassphraseCipherKey[] = "r2!wYp";
// What the seals of the stored values are for, so one kind never opens as the other.
const char sc_szTicketPurpose[] = "Tavon user ticket";
const char sc_szPassphrasePurpose[] = "Tavon remembered passphrase";
// Stored values are small; a larger one is damage, not something to allocate for.
const uint32_t cuMaxStoredValueSize = 65536;

class CStoredValueDamaged : public std::runtime_error
{
public:
    explicit CStoredValueDamaged(const std::string& sText) : std::runtime_error(sText) {}
};

// The cipher is keyed with the setting's characters and one zero byte.
std::string PassphraseCipherKey()
{
    std::string sKey = sc_szDefaultPassphraseCipherKey;
    arg::counted_ptr<common::CMainConfigDatabase> pConfig = common::CMainConfigDatabase::GetInstance();
    if (pConfig->IsDefined(sc_szPassphraseCipherKeySetting))
        sKey = pConfig->GetValue(sc_szPassphraseCipherKeySetting);
    sKey.push_back('\0');
    return sKey;
}

std::string ReadStoredValue(registry::IKey& key, const char* szValueName)
{
    uint32_t uSize = 0;
    key.GetBinaryValue(szValueName, nullptr, 0, &uSize);
    if (uSize == 0 || uSize > cuMaxStoredValueSize)
        throw CStoredValueDamaged(std::string("Stored value \"") + szValueName + "\" has a bad size");
    std::string sBytes(uSize, '\0');
    uint32_t uRead = 0;
    key.GetBinaryValue(szValueName, reinterpret_cast<uint8_t*>(&sBytes[0]), uSize, &uRead);
    DEBUG_ASSERT(uRead == uSize);
    sBytes.resize(uRead);
    return sBytes;
}

void Wipe(std::string& s)
{
    if (!s.empty())
        SecureZeroMemory(&s[0], s.size());
    s.clear();
}

} // namespace

class CTicketCache::CImpl
{
public:
    explicit CImpl(registry::RegistryHandle rcpRegistry);
    ~CImpl();

    bool SetUser(const std::string& sUser, CMallocedBlock* pmbReceiveUpdatedAccountRecord);
    void Login(const std::string& sUser, const std::string& sPassphrase, CMallocedBlock* pmbReceiveUpdatedAccountRecord,
               bool bSavePassphrase, int64_t* pi64ReceiveClockOffset, int64_t* pi64ReceiveClockSkewTolerance);
    void Logout();
    bool IsUserTicketExpired();
    bool IsPassphraseSaved();
    void RenewUserTicketWithCachedPassphrase(CMallocedBlock* pmbReceiveUpdatedAccountRecord);
    void RenewUserTicket(const std::string& sPassphrase, bool bSavePassphrase, CMallocedBlock* pmbReceiveUpdatedAccountRecord);
    std::vector<char> BuildChildEnvironment(bool bExportPassphrase);

    void StoreUserTicket();
    void SavePassphrase(bool bSavePassphrase);
    std::string EncryptPassphrase(const std::string& sPassphrase);
    std::string DecryptPassphrase(const std::string& sStored);
    bool CheckUserTicketIPAddrs();
    TClientTicketPtr ReadUserTicket(registry::IKey& key);
    void LoadCachedPassphrase(registry::IKey& key);
    void DeleteStoredContentTickets();

    registry::RegistryHandle m_pRegistry;
    std::string m_sRootKeyName;
    std::string m_sUser;
    std::string m_sCachedPassphrase;
    std::string m_sUserKeyName;
    TClientTicketPtr m_rcpTGT;
    CRITICAL_SECTION m_Lock;
    CThreadSafeRefCountedPtr<CActivityLog> m_rcpActivityLog;
    common::CLogGroup* m_pLogGroup;
    common::CLogContext* m_pUserContext;
    common::CLogContext* m_pContentContext;
};

CTicketCache::CImpl::CImpl(registry::RegistryHandle rcpRegistry)
    : m_pRegistry(rcpRegistry), m_sRootKeyName(sc_szRootKeyName), m_pLogGroup(nullptr), m_pUserContext(nullptr),
      m_pContentContext(nullptr)
{
    InitializeCriticalSection(&m_Lock);
    try
    {
        m_rcpActivityLog = CActivityLog::GetInstance();
        m_pLogGroup = m_rcpActivityLog->RegisterGroup("TicketCache");
        m_pUserContext = m_rcpActivityLog->RegisterContext("User", m_pLogGroup);
        m_pContentContext = m_rcpActivityLog->RegisterContext("Content", m_pLogGroup);
    }
    catch (...)
    {
        DeleteCriticalSection(&m_Lock);
        throw;
    }
}

CTicketCache::CImpl::~CImpl()
{
    Wipe(m_sCachedPassphrase);
    DeleteCriticalSection(&m_Lock);
}

TClientTicketPtr CTicketCache::CImpl::ReadUserTicket(registry::IKey& key)
{
    std::string sSealed = ReadStoredValue(key, s_sTGTValueName);
    std::string sImage;
    if (!UnprotectForCurrentUser(reinterpret_cast<const uint8_t*>(sSealed.data()), static_cast<uint32_t>(sSealed.size()),
                                 sc_szTicketPurpose, sImage))
        throw CStoredValueDamaged("Stored user ticket cannot be unsealed for this Windows user");
    TClientTicketPtr rcpTicket(new CClientAuthenticationTicket(common::CMultiFieldBlob::eCopyImmediately,
                                                               reinterpret_cast<const uint8_t*>(sImage.data()),
                                                               static_cast<uint32_t>(sImage.size()), 9));
    Wipe(sImage);
    return rcpTicket;
}

void CTicketCache::CImpl::LoadCachedPassphrase(registry::IKey& key)
{
    Wipe(m_sCachedPassphrase);
    uint32_t uStoredSize = 0;
    try
    {
        const std::string sStored = ReadStoredValue(key, s_sPassphraseValueName);
        uStoredSize = static_cast<uint32_t>(sStored.size());
        m_sCachedPassphrase = DecryptPassphrase(sStored);
        m_pUserContext->LogFormatIndented(4, "Loaded cached password");
    }
    catch (const registry::CValueDoesNotExistException&)
    {
        m_pUserContext->LogFormatIndented(4, "Password is not cached");
    }
    catch (const CStoredValueDamaged&)
    {
        m_pUserContext->LogFormatIndented(4, "Cached password is corrupt: length=%u", uStoredSize);
        key.DeleteValueNoThrow(s_sPassphraseValueName);
    }
    catch (const CryptoPP::AES_PHM_Decryption::InvalidCiphertextOrKey&)
    {
        m_pUserContext->LogFormatIndented(4, "Cached password is corrupt: length=%u", uStoredSize);
        key.DeleteValueNoThrow(s_sPassphraseValueName);
    }
}

bool CTicketCache::CImpl::SetUser(const std::string& sUser, CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    ASSERT_PRE_CONDITION("NonNullUserArg", !sUser.empty());
    ASSERT_PRE_CONDITION("NotCurrentlyLoggedInOrSameLogin", m_sUser.empty() || m_sUser == sUser);
    ASSERT_CLASS_INVARIANT("TicketLoadedIfSameUser", m_sUser.empty() || m_rcpTGT.get() != nullptr);
    ASSERT_CLASS_INVARIANT("UserRegKeySetIfUserSet", m_sUser.empty() || !m_sUserKeyName.empty());
    if (!m_sUser.empty() && m_sUser != sUser)
        throw std::logic_error("CTicketCache::SetUser(): another user is logged on");

    if (m_sUser.empty())
    {
        m_pUserContext->LogFormat("SetUser(%s) first call", sUser.c_str());
        const std::string sKeyName = GetUserKeyName(m_sRootKeyName, sUser);
        registry::KeyHandle rcpKey;
        TClientTicketPtr rcpTicket;
        try
        {
            rcpKey = m_pRegistry->OpenKey(sKeyName);
            rcpTicket = ReadUserTicket(*rcpKey);
        }
        catch (const std::exception& e)
        {
            m_pUserContext->LogFormatIndented(4, "Failed to read user ticket: %s", e.what());
            throw;
        }
        m_rcpTGT = rcpTicket;
        LoadCachedPassphrase(*rcpKey);
        m_sUser = sUser;
        m_sUserKeyName = sKeyName;
    }
    else
    {
        m_pUserContext->LogFormat("SetUser(%s) again", sUser.c_str());
    }

    bool bValid = false;
    bool bRenew = false;
    if (!CheckUserTicketIPAddrs())
    {
        m_pUserContext->LogFormatIndented(4, "Ticket IP address invalid");
        // A new network is no reason to ask for the passphrase again when it is at hand.
        bRenew = !m_sCachedPassphrase.empty();
    }
    else if (!IsUserTicketExpired())
    {
        bValid = true;
    }
    else if (m_sCachedPassphrase.empty())
    {
        m_pUserContext->LogFormatIndented(4, "User ticket has expired - renewal not possible because password not cached");
    }
    else
    {
        bRenew = true;
    }
    if (bRenew)
    {
        m_pUserContext->LogFormatIndented(4, "User ticket has expired - attempting renewal with cached password");
        try
        {
            CMallocedBlock mbRecord(0, nullptr);
            RenewUserTicketWithCachedPassphrase(&mbRecord);
            if (pmbReceiveUpdatedAccountRecord != nullptr)
                pmbReceiveUpdatedAccountRecord->Swap(mbRecord);
            m_pUserContext->LogFormatIndented(8, "successfully renewed");
            bValid = true;
        }
        catch (const std::exception& e)
        {
            m_pUserContext->LogFormatIndented(8, "Failed due to exception: %s", e.what());
            throw;
        }
    }

    if (!bValid)
    {
        m_pUserContext->LogFormatIndented(4, "Forcing local logout because user ticket invalid");
        Logout();
    }
    else
    {
        m_pUserContext->LogFormatIndented(4, "Success - user ticket valid");
    }
    return bValid;
}

void CTicketCache::CImpl::Login(const std::string& sUser, const std::string& sPassphrase,
                                CMallocedBlock* pmbReceiveUpdatedAccountRecord, bool bSavePassphrase,
                                int64_t* pi64ReceiveClockOffset, int64_t* pi64ReceiveClockSkewTolerance)
{
    ASSERT_PRE_CONDITION("NonNullUser", !sUser.empty());
    ASSERT_PRE_CONDITION("NotCurrentlyLoggedIn", m_sUser.empty());
    ASSERT_PRE_CONDITION("Valid pmbReceiveUpdatedAccounbtRecord", pmbReceiveUpdatedAccountRecord != nullptr);
    if (!m_sUser.empty() || pmbReceiveUpdatedAccountRecord == nullptr)
        throw std::logic_error("CTicketCache::Login(): already logged on or no record block");
    m_pUserContext->LogFormat("Login(%s) %s password", sUser.c_str(), bSavePassphrase ? "save" : "do not save");

    BSL::CTime ServerClock;
    int64_t i64Tolerance = 0;
    TClientTicketPtr rcpTicket;
    try
    {
        rcpTicket = ASLogin(sUser, sUser, sPassphrase, &ServerClock, &i64Tolerance, pmbReceiveUpdatedAccountRecord);
    }
    catch (const std::exception& e)
    {
        m_pUserContext->LogFormatIndented(4, "Failed to get user ticket: %s", e.what());
        throw;
    }
    m_rcpTGT = rcpTicket;
    if (pi64ReceiveClockOffset != nullptr)
        *pi64ReceiveClockOffset = AuthenticationNow() - ServerClock;
    if (pi64ReceiveClockSkewTolerance != nullptr)
        *pi64ReceiveClockSkewTolerance = i64Tolerance;
    m_sUser = sUser;
    m_sCachedPassphrase = sPassphrase;
    m_sUserKeyName = GetUserKeyName(m_sRootKeyName, sUser);
    SavePassphrase(bSavePassphrase);
    StoreUserTicket();
    m_pUserContext->LogFormatIndented(4, "Successfully logged in and user ticket stored");
}

void CTicketCache::CImpl::SavePassphrase(bool bSavePassphrase)
{
    if (bSavePassphrase)
    {
        const std::string sStored = EncryptPassphrase(m_sCachedPassphrase);
        m_pRegistry->SetBinaryValue(m_sUserKeyName, s_sPassphraseValueName,
                                    reinterpret_cast<const uint8_t*>(sStored.data()),
                                    static_cast<uint32_t>(sStored.size()));
    }
    else
    {
        m_pRegistry->DeleteValueNoThrow(m_sUserKeyName, s_sPassphraseValueName);
    }
}

void CTicketCache::CImpl::Logout()
{
    m_pUserContext->LogFormat("Logout user %s", m_sUser.c_str());
    std::exception_ptr pFailure;
    if (!m_sUserKeyName.empty())
    {
        try
        {
            m_pRegistry->DeleteValue(m_sUserKeyName, s_sTGTValueName);
        }
        catch (const registry::CValueDoesNotExistException&)
        {
        }
        catch (...)
        {
            pFailure = std::current_exception();
        }
        m_pRegistry->DeleteValueNoThrow(m_sUserKeyName, s_sPassphraseValueName);
        try
        {
            DeleteStoredContentTickets();
        }
        catch (...)
        {
            if (!pFailure)
                pFailure = std::current_exception();
        }
    }
    m_rcpTGT = TClientTicketPtr();
    m_sUser.clear();
    m_sUserKeyName.clear();
    Wipe(m_sCachedPassphrase);
    if (pFailure)
        std::rethrow_exception(pFailure);
}

// Each application key under the user's "_Apps" holds that application's content tickets.
void CTicketCache::CImpl::DeleteStoredContentTickets()
{
    const std::string sAppsKeyName = GetAppsKeyName(m_sUserKeyName);
    std::vector<std::string> vecAppKeys;
    {
        registry::KeyHandle rcpAppsKey = m_pRegistry->CreateKey(sAppsKeyName, false);
        for (registry::CSubKeyIterator it = rcpAppsKey->SubKeysBegin(); it != rcpAppsKey->SubKeysEnd(); ++it)
            vecAppKeys.push_back(it.GetSubKeyName());
    }
    for (const std::string& sAppKey : vecAppKeys)
    {
        const uint32_t u32AppId = static_cast<uint32_t>(strtoul(sAppKey.c_str(), nullptr, 10));
        m_pContentContext->LogFormatIndented(4, "Discarding content tickets of application %u", u32AppId);
        m_pRegistry->DeleteValueNoThrow(sAppsKeyName + "\\" + sAppKey, s_sTGTValueName);
    }
}

bool CTicketCache::CImpl::IsUserTicketExpired()
{
    ASSERT_PRE_CONDITION("NonNullUser", !m_sUser.empty());
    ASSERT_PRE_CONDITION("CurrentTicketExists", m_rcpTGT.get() != nullptr);
    if (m_rcpTGT.get() == nullptr)
        throw std::logic_error("CTicketCache::IsUserTicketExpired(): no ticket");
    return m_rcpTGT->GetTicketValidUntilTime() < AuthenticationNow();
}

bool CTicketCache::CImpl::IsPassphraseSaved()
{
    return m_pRegistry->ValueExists(GetUserKeyName(m_sRootKeyName, m_sUser), s_sPassphraseValueName);
}

void CTicketCache::CImpl::RenewUserTicketWithCachedPassphrase(CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    ASSERT_PRE_CONDITION("NonNullUser", !m_sUser.empty());
    ASSERT_PRE_CONDITION("CurrentTicketExists", m_rcpTGT.get() != nullptr);
    ASSERT_PRE_CONDITION("PassphraseIsCached", !m_sCachedPassphrase.empty());
    ASSERT_PRE_CONDITION("Valid pmbReceiveUpdatedAccountRecord", pmbReceiveUpdatedAccountRecord != nullptr);
    if (m_sUser.empty() || pmbReceiveUpdatedAccountRecord == nullptr)
        throw std::logic_error("CTicketCache::RenewUserTicketWithCachedPassphrase(): nobody logged on or no record block");
    BSL::CTime ServerClock;
    int64_t i64Tolerance = 0;
    m_rcpTGT = ASLogin(m_sUser, m_sUser, m_sCachedPassphrase, &ServerClock, &i64Tolerance,
                       pmbReceiveUpdatedAccountRecord);
    StoreUserTicket();
}

void CTicketCache::CImpl::RenewUserTicket(const std::string& sPassphrase, bool bSavePassphrase,
                                          CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    ASSERT_PRE_CONDITION("NonNullUser", !m_sUser.empty());
    ASSERT_PRE_CONDITION("CurrentTicketExists", m_rcpTGT.get() != nullptr);
    ASSERT_PRE_CONDITION("Valid pmbReceiveUpdatedAccountRecord", pmbReceiveUpdatedAccountRecord != nullptr);
    if (m_sUser.empty() || pmbReceiveUpdatedAccountRecord == nullptr)
        throw std::logic_error("CTicketCache::RenewUserTicket(): nobody logged on or no record block");
    BSL::CTime ServerClock;
    int64_t i64Tolerance = 0;
    m_rcpTGT = ASLogin(m_sUser, m_sUser, sPassphrase, &ServerClock, &i64Tolerance, pmbReceiveUpdatedAccountRecord);
    StoreUserTicket();
    m_sCachedPassphrase = sPassphrase;
    SavePassphrase(bSavePassphrase);
}

void CTicketCache::CImpl::StoreUserTicket()
{
    ASSERT_PRE_CONDITION("NonNullUserName", !m_sUser.empty());
    ASSERT_PRE_CONDITION("UserKeyNameHasBeenSet", !m_sUserKeyName.empty());
    ASSERT_PRE_CONDITION("RegistryPtrSet", m_pRegistry.get() != nullptr);
    uint32_t uSize = 0;
    const uint8_t* pImage = m_rcpTGT->GetSerializedVersion(&uSize);
    const std::string sSealed = ProtectForCurrentUser(pImage, uSize, sc_szTicketPurpose);
    m_pRegistry->SetBinaryValue(m_sUserKeyName, s_sTGTValueName, reinterpret_cast<const uint8_t*>(sSealed.data()),
                                static_cast<uint32_t>(sSealed.size()));
    ASSERT_POST_CONDITION("TGTValueExists", m_pRegistry->ValueExists(m_sUserKeyName, s_sTGTValueName));
}

std::string CTicketCache::CImpl::EncryptPassphrase(const std::string& sPassphrase)
{
    const std::string sKey = PassphraseCipherKey();
    std::string sEnciphered;
    CryptoPP::AES_PHM_Encryption cipher(AuthenticationRandom(), reinterpret_cast<const uint8_t*>(sKey.data()),
                                        sKey.size(), new CryptoPP::StringSink(sEnciphered));
    cipher.Put(reinterpret_cast<const uint8_t*>(sPassphrase.data()), sPassphrase.size());
    cipher.MessageEnd();
    return ProtectForCurrentUser(reinterpret_cast<const uint8_t*>(sEnciphered.data()),
                                 static_cast<uint32_t>(sEnciphered.size()), sc_szPassphrasePurpose);
}

std::string CTicketCache::CImpl::DecryptPassphrase(const std::string& sStored)
{
    std::string sEnciphered;
    if (!UnprotectForCurrentUser(reinterpret_cast<const uint8_t*>(sStored.data()), static_cast<uint32_t>(sStored.size()),
                                 sc_szPassphrasePurpose, sEnciphered))
        throw CStoredValueDamaged("Stored passphrase cannot be unsealed for this Windows user");
    const std::string sKey = PassphraseCipherKey();
    std::string sPassphrase;
    CryptoPP::AES_PHM_Decryption cipher(reinterpret_cast<const uint8_t*>(sKey.data()), sKey.size(),
                                        new CryptoPP::StringSink(sPassphrase));
    cipher.Put(reinterpret_cast<const uint8_t*>(sEnciphered.data()), sEnciphered.size());
    cipher.MessageEnd();
    return sPassphrase;
}

// A handshake must have run in this process, or there are no addresses to compare with.
bool CTicketCache::CImpl::CheckUserTicketIPAddrs()
{
    const uint32_t u32External = g_u32ClientExternalIPAddrReceivedFromAS;
    const uint32_t u32Local = g_u32ClientLocalIPAddr;
    ASSERT_PRE_CONDITION("UserTicketExists", m_rcpTGT.get() != nullptr);
    ASSERT_PRE_CONDITION("Valid g_u32ClientExternalIPAddrReceivedFromAS", u32External != 0xFFFFFFFFu);
    ASSERT_PRE_CONDITION("Valid g_u32ClientLocalIPAddr", u32Local != 0xFFFFFFFFu);
    if (m_rcpTGT.get() == nullptr)
        return false;
    return m_rcpTGT->GetClientExternalIPAddr() == u32External && m_rcpTGT->GetClientLocalIPAddr() == u32Local;
}

std::vector<char> CTicketCache::CImpl::BuildChildEnvironment(bool bExportPassphrase)
{
    const std::string sName = s_sPassphraseEnvVarName;
    std::vector<std::string> vecEntries;
    LPCH pEnvironment = GetEnvironmentStringsA();
    if (pEnvironment == nullptr)
        throw std::runtime_error("GetEnvironmentStrings failed");
    for (const char* p = pEnvironment; *p != '\0'; p += strlen(p) + 1)
    {
        const std::string sEntry = p;
        const bool bIsPassphrase =
            sEntry.size() > sName.size() && sEntry[sName.size()] == '=' &&
            CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, sEntry.data(), static_cast<int>(sName.size()), sName.data(),
                           static_cast<int>(sName.size())) == CSTR_EQUAL;
        if (!bIsPassphrase)
            vecEntries.push_back(sEntry);
    }
    FreeEnvironmentStringsA(pEnvironment);
    if (bExportPassphrase && !m_sCachedPassphrase.empty())
        vecEntries.push_back(sName + "=" + m_sCachedPassphrase);
    // Windows expects the block sorted by name without regard to case.
    std::stable_sort(vecEntries.begin(), vecEntries.end(), [](const std::string& a, const std::string& b) {
        return _stricmp(a.substr(0, a.find('=', 1)).c_str(), b.substr(0, b.find('=', 1)).c_str()) < 0;
    });
    std::vector<char> vecBlock;
    for (std::string& sEntry : vecEntries)
    {
        vecBlock.insert(vecBlock.end(), sEntry.begin(), sEntry.end());
        vecBlock.push_back('\0');
        Wipe(sEntry);
    }
    if (vecBlock.empty())
        vecBlock.push_back('\0');
    vecBlock.push_back('\0');
    return vecBlock;
}

// -------------------------------------------------------------------------------------------

CThreadSafeRefCountedPtr<CTicketCache> CTicketCache::GetSharedInstance()
{
    struct CCreationLock
    {
        CCreationLock() { InitializeCriticalSection(&m_CritSect); }
        ~CCreationLock() { DeleteCriticalSection(&m_CritSect); }
        CRITICAL_SECTION m_CritSect;
    };
    static CCreationLock s_CreationLock;
    static CThreadSafeRefCountedPtr<CTicketCache> s_rcpInstance;
    CCriticalSectionLock lock(&s_CreationLock.m_CritSect);
    if (s_rcpInstance.get() == nullptr)
        s_rcpInstance = CThreadSafeRefCountedPtr<CTicketCache>(new CTicketCache);
    return s_rcpInstance;
}

CTicketCache::CTicketCache() : m_pImpl(new CImpl(GetClientRegistry()))
{
    AssertClassInvariant();
}

CTicketCache::CTicketCache(registry::RegistryHandle rcpRegistry) : m_pImpl(new CImpl(rcpRegistry))
{
    AssertClassInvariant();
}

CTicketCache::~CTicketCache()
{
    AssertClassInvariant();
    delete m_pImpl;
}

void CTicketCache::AssertClassInvariant() const
{
    ASSERT_CLASS_INVARIANT("NonNullImpl", m_pImpl);
}

// Every user-side operation runs under the instance's lock, so two threads never interleave
// a logon with a logout or a renewal.
#define TICKETCACHE_CALL(expr)                                   \
    AssertClassInvariant();                                      \
    CCriticalSectionLock lock(&m_pImpl->m_Lock);                 \
    struct CExitCheck                                            \
    {                                                            \
        const CTicketCache* m_p;                                 \
        ~CExitCheck() { m_p->AssertClassInvariant(); }           \
    } exitCheck{this};                                           \
    return expr

bool CTicketCache::SetUser(const std::string& sUser, CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    TICKETCACHE_CALL(m_pImpl->SetUser(sUser, pmbReceiveUpdatedAccountRecord));
}

void CTicketCache::Login(const std::string& sUser, const std::string& sPassphrase,
                         CMallocedBlock* pmbReceiveUpdatedAccountRecord, bool bSavePassphrase,
                         int64_t* pi64ReceiveClockOffset, int64_t* pi64ReceiveClockSkewTolerance)
{
    TICKETCACHE_CALL(m_pImpl->Login(sUser, sPassphrase, pmbReceiveUpdatedAccountRecord, bSavePassphrase,
                                    pi64ReceiveClockOffset, pi64ReceiveClockSkewTolerance));
}

void CTicketCache::Logout()
{
    TICKETCACHE_CALL(m_pImpl->Logout());
}

std::string CTicketCache::GetUser()
{
    CCriticalSectionLock lock(&m_pImpl->m_Lock);
    return m_pImpl->m_sUser;
}

bool CTicketCache::IsUserTicketExpired()
{
    TICKETCACHE_CALL(m_pImpl->IsUserTicketExpired());
}

bool CTicketCache::IsPassphraseCached()
{
    TICKETCACHE_CALL(!m_pImpl->m_sCachedPassphrase.empty());
}

bool CTicketCache::IsPassphraseSaved()
{
    TICKETCACHE_CALL(m_pImpl->IsPassphraseSaved());
}

TClientTicketPtr CTicketCache::GetUserTicket()
{
    AssertClassInvariant();
    CCriticalSectionLock lock(&m_pImpl->m_Lock);
    return m_pImpl->m_rcpTGT;
}

void CTicketCache::RenewUserTicketWithCachedPassphrase(CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    TICKETCACHE_CALL(m_pImpl->RenewUserTicketWithCachedPassphrase(pmbReceiveUpdatedAccountRecord));
}

void CTicketCache::RenewUserTicket(const std::string& sPassphrase, bool bSavePassphrase,
                                   CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    TICKETCACHE_CALL(m_pImpl->RenewUserTicket(sPassphrase, bSavePassphrase, pmbReceiveUpdatedAccountRecord));
}

std::vector<char> CTicketCache::BuildChildEnvironment(bool bExportPassphrase)
{
    TICKETCACHE_CALL(m_pImpl->BuildChildEnvironment(bExportPassphrase));
}

} // namespace Zarn
