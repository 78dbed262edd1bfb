/*
 * Keeps one user's logon ticket and passphrase, sealed in the registry, and for each application a
 * list of content tickets shared between threads and processes. The public methods take the locks,
 * the instance's mutex before the user lock, and forward to CImpl. A bracket runs from BeginAccess
 * through GetCurrentTicket and DiscardTicket to EndAccess on one thread; it holds the instance's
 * mutex and a named mutex of the application throughout, and saves the list at its end if it
 * changed. When the list runs out, the user ticket, renewed first if expired, is used to fetch new
 * content tickets.
 */
#include "MorvaneProto/Client/Src/TicketCache.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ConfigDatabase.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Misc/EnvironmentOrder.h"
#include "Common/Registry/BlobImageLock.h"
#include "Common/Registry/Key.h"
#include "Common/Registry/RegistryExceptions.h"
#include "MorvaneProto/Client/Src/AES_PHM.h"
#include "MorvaneProto/Client/Src/ASLogin.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/TicketGrantingServerCommands.h"
#include "MorvaneProto/Client/Src/UserProtectedValue.h"
#include "Common/Misc/NumberText.h"
#include "Common/Network/SocketWait.h"
#include "Common/Network/WinSockHelperFunctions.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <stdexcept>

namespace Zarn {

// One value name serves two kinds of key: under the user's key it holds the user ticket, under an
// application's key the list of content tickets. The purpose strings given to the sealing keep the
// two apart.
const char* const CTicketCache::s_sTGTValueName = "Key";
const char* const CTicketCache::s_sPassphraseValueName = "Phrase";
const char* const CTicketCache::s_sPassphraseEnvVarName = "TavonUserPassphrase";
// The application id follows in decimal, so application 440 uses TicketCacheAppMutex_440.
// Processes meet on the mutex through this name alone; changing it would let two program versions
// work on one list at the same time.
const char* const CTicketCache::s_szAppMutexNamePrefix = "TicketCacheAppMutex_";
const char* const CTicketCache::s_szContentTicketsPurpose = "Tavon content tickets";
const uint32_t CTicketCache::cuMaxContentTicketListSize;

namespace {

typedef registry::CBlobImageLock::CHeld CUserLock;

const char sc_szRootKeyName[] = "Client";
// The passphrase cipher's pass phrase is a setting; this is its value when none is set.
const char sc_szPassphraseCipherKeySetting[] = "PassphraseCipherKey";
const char sc_szDefaultPassphraseCipherKey[] = "r2!wYp";
// What the seals of the stored values are for, so one kind never opens as the other.
const char sc_szTicketPurpose[] = "Tavon user ticket";
const char sc_szPassphrasePurpose[] = "Tavon remembered passphrase";
// Stored values are small; a larger one is damage, not something to allocate for.
const uint32_t cuMaxStoredValueSize = 65536;

// Marks a value that is present but unusable, as opposed to a missing one, which the registry
// reports with an exception of its own. LoadCachedPassphrase and LoadContentTickets recover from
// it by dropping the value; SetUser passes it on to its caller.
class CStoredValueDamaged : public std::runtime_error
{
public:
    explicit CStoredValueDamaged(const std::string& sText) : std::runtime_error(sText) {}
};

// The cipher is keyed with the setting's characters and one zero byte.
std::string PassphraseCipherKey()
{
    // Enciphering and deciphering must see the same setting: a passphrase stored under another key
    // does not decipher, and LoadCachedPassphrase then deletes it as corrupt.
    std::string sKey = sc_szDefaultPassphraseCipherKey;
    arg::counted_ptr<common::CMainConfigDatabase> pConfig = common::CMainConfigDatabase::GetInstance();
    if (pConfig->IsDefined(sc_szPassphraseCipherKeySetting))
        sKey = pConfig->GetValue(sc_szPassphraseCipherKeySetting);
    // The zero byte counts as key material, because both callers pass sKey.size(). Without it the
    // passphrases already stored would no longer decipher.
    sKey.push_back('\0');
    return sKey;
}

// Reads a value in two calls: the first passes no buffer and asks for the size, the second fetches
// the bytes. A size of 0 or above 65536 throws CStoredValueDamaged before anything is allocated;
// the registry's own exceptions, such as the one for a missing value, pass through to the caller.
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

// Overwrites a secret before the string lets go of it. SecureZeroMemory is used because a plain
// memset just before the clear could be optimised away.
void Wipe(std::string& s)
{
    if (!s.empty())
        SecureZeroMemory(&s[0], s.size());
    s.clear();
}

// A bracket covers one trip to the ticket-granting server and up to five connection and log-in
// attempts at content servers, each made of socket waits; a holder that takes longer than this
// many socket time-outs is taken to be stuck.
const uint32_t cuAppMutexWaitInSocketTimeouts = 10;

// Ten socket time-outs in milliseconds: a time-out of 30000 gives 300000, five minutes. The
// product is formed in 64 bits so it cannot wrap, and a result that reaches INFINITE is cut to one
// less, since INFINITE itself would make the wait unbounded.
DWORD AppMutexWaitMs()
{
    const uint64_t u64Ms = static_cast<uint64_t>(common::GetSocketTimeoutMs()) * cuAppMutexWaitInSocketTimeouts;
    return u64Ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(u64Ms);
}

std::string ContentServerText(CClientContentTicket& ticket)
{
    return IPAddrToString(ticket.GetContentServerIPAddr(), ticket.GetContentServerListeningOnPort());
}

// For log lines. A time that cannot be broken down comes out as its bare microsecond count, so an
// odd time in a ticket does not throw out of the logging in GetCurrentTicket.
std::string TimeText(BSL::CTime time)
{
    try
    {
        return time.Unpack(BSL::CUnpackedTime::ePrecisionMicroseconds).ToString();
    }
    catch (const std::exception&)
    {
        return std::to_string(time.GetMicroseconds());
    }
}

} // namespace

// Does the work behind CTicketCache. The user-side methods rely on their caller holding the user
// lock; BeginAccess, AppKeyName and FetchContentTickets take the lock they need themselves, since
// a bracket does not hold the user lock throughout.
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

    void ForgetUser();
    void StoreUserTicket();
    void SavePassphrase(bool bSavePassphrase);
    std::string EncryptPassphrase(const std::string& sPassphrase);
    std::string DecryptPassphrase(const std::string& sStored);
    bool CheckUserTicketIPAddrs();
    TClientTicketPtr ReadUserTicket(registry::IKey& key);
    void KeepUserTicket(const TClientTicketPtr& rcpTicket);
    void LoadCachedPassphrase(registry::IKey& key);
    void DeleteStoredContentTickets();

    // The application side.
    struct CAppData
    {
        // Order matters: GetCurrentTicket tries the first entry and DiscardTicket removes it, so
        // the list is used up from the front.
        TContentTicketList m_vecContentTickets;
        // True while the list differs from what the registry holds. It stays true when a save
        // fails, which keeps the entry in the map for the next bracket to try again.
        bool m_bDirty = false;
        // Non-null while a bracket is open for the application. ActiveApp, BeginAccess and
        // EndAccess decide by it, not by the entry's presence in the map.
        HANDLE m_hMutex = nullptr;
    };
    void BeginAccess(uint32_t u32AppId, HANDLE hAbortEvent);
    TContentTicketPtr GetCurrentTicket(uint32_t u32AppId);
    void DiscardTicket(uint32_t u32AppId);
    void EndAccess(uint32_t u32AppId);
    CAppData& ActiveApp(uint32_t u32AppId);
    HANDLE AcquireAppMutex(uint32_t u32AppId, HANDLE hAbortEvent);
    void FetchContentTickets(TContentTicketList& vecTickets, uint32_t u32AppId);
    // True when the stored list was damaged and has been dropped.
    bool LoadContentTickets(TContentTicketList& vecTickets, uint32_t u32AppId);
    void SaveContentTickets(const TContentTicketList& vecTickets, uint32_t u32AppId);
    bool CheckContentTicketIPAddrs(CClientContentTicket& ticket);
    std::string AppKeyName(uint32_t u32AppId);

    registry::RegistryHandle m_pRegistry;
    std::string m_sRootKeyName;
    std::string m_sUser;
    // Empty means there is no passphrase at hand, and then SetUser and FetchContentTickets cannot
    // renew an expired ticket.
    std::string m_sCachedPassphrase;
    // The user's registry key, set and cleared together with m_sUser. The names of the application
    // keys are built from it.
    std::string m_sUserKeyName;
    TClientTicketPtr m_rcpTGT;
    // Holds the entries of open brackets and, between brackets, lists whose save failed. EndAccess
    // erases an entry that was saved or never changed.
    std::map<uint32_t, CAppData> m_ActiveAppMap;
    // The instance's lock: held for a whole bracket, and by SetUser and Logout. A mutex rather
    // than a critical section, because a bracket lasts a whole content-server log-in and the
    // threads waiting for it must give up after a bound; re-entrant for its owner all the same.
    HANDLE m_hLock;
    // hAbortEvent (may be null): the caller's, which ends the wait with CWaitAbandonedException.
    void EnterLock(HANDLE hAbortEvent = nullptr);
    void LeaveLock();
    // Serialises the user side; taken inside the instance's lock, never around it. The user's
    // ticket is put under it, so the lock answers for itself whether a thread holds it.
    registry::CBlobImageLock m_UserLock;
    CThreadSafeRefCountedPtr<CActivityLog> m_rcpActivityLog;
    common::CLogGroup* m_pLogGroup;
    common::CLogContext* m_pUserContext;
    common::CLogContext* m_pContentContext;
};

CTicketCache::CImpl::CImpl(registry::RegistryHandle rcpRegistry)
    : m_pRegistry(rcpRegistry), m_sRootKeyName(sc_szRootKeyName), m_pLogGroup(nullptr), m_pUserContext(nullptr),
      m_pContentContext(nullptr)
{
    // Unnamed, so it serves the threads of this process, and created without an owner, so the
    // creating thread has to enter it like the others.
    m_hLock = CreateMutexA(nullptr, FALSE, nullptr);
    if (m_hLock == nullptr)
        throw std::runtime_error("Failed to create the ticket cache's lock");
    try
    {
        m_rcpActivityLog = CActivityLog::GetInstance();
        m_pLogGroup = m_rcpActivityLog->RegisterGroup("TicketCache");
        m_pUserContext = m_rcpActivityLog->RegisterContext("User", m_pLogGroup);
        m_pContentContext = m_rcpActivityLog->RegisterContext("Content", m_pLogGroup);
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so the handle is
        // closed here by hand.
        CloseHandle(m_hLock);
        throw;
    }
}

// Nothing of the application table is saved here; a mutex still held by a bracket that was
// never ended is released with its handle.
CTicketCache::CImpl::~CImpl()
{
    for (auto& app : m_ActiveAppMap)
    {
        if (app.second.m_hMutex != nullptr)
            CloseHandle(app.second.m_hMutex);
    }
    Wipe(m_sCachedPassphrase);
    CloseHandle(m_hLock);
}

// Waits at most dwMs for the handle, or until the caller's abort event (when given; else the
// abort of the thread's socket work, whose owner gives up on it as a whole) is set.
static DWORD WaitOrAbandon(HANDLE hHandle, HANDLE hAbortEvent, DWORD dwMs)
{
    // One event is watched, not both: the thread's own abort event counts only when the caller
    // gave none. With neither, the wait is a plain one bounded by dwMs.
    if (hAbortEvent == nullptr)
        hAbortEvent = common::GetThreadSocketAbortEvent();
    if (hAbortEvent == nullptr)
        return WaitForSingleObject(hHandle, dwMs);
    // The handle comes first because WaitForMultipleObjects reports the lowest signalled index: a
    // mutex that is free is taken even when the abort event is set as well. When the event is
    // reported, the mutex has not been acquired, so throwing leaves nothing to release.
    const HANDLE ahWait[2] = {hHandle, hAbortEvent};
    const DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, dwMs);
    if (dwWait == WAIT_OBJECT_0 + 1)
        throw CTicketCache::CWaitAbandonedException();
    return dwWait;
}

// Bounded like the application mutexes: a holder is inside one bracket at most.
void CTicketCache::CImpl::EnterLock(HANDLE hAbortEvent)
{
    // A mutex counts its owner's entries, so each successful call needs its own LeaveLock on the
    // same thread. A call that throws has entered nothing and must not be followed by one.
    const DWORD dwWait = WaitOrAbandon(m_hLock, hAbortEvent, AppMutexWaitMs());
    // Abandoned only when a thread ended inside a bracket; what it guarded is in memory still.
    if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED)
        return;
    if (dwWait == WAIT_TIMEOUT)
        throw std::runtime_error("Timed out waiting for the ticket cache");
    throw std::runtime_error("Failed to wait for the ticket cache");
}

void CTicketCache::CImpl::LeaveLock()
{
    // ReleaseMutex fails on a thread that does not own the mutex, so a failure here means that
    // entering and leaving were not paired on one thread.
    const BOOL bReleased = ReleaseMutex(m_hLock);
    DEBUG_ASSERT(bReleased != 0);
}

// Unseals the stored image and parses it into a ticket. The ticket is told to copy the image at
// once, because sImage is wiped before the ticket is returned. Damage throws, either as
// CStoredValueDamaged or from the ticket's own constructor.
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

namespace {

// A ticket is a blob, whose reads are not free of writes (a walk of its invariant keeps marks
// in it): the tickets the cache keeps are read only under the lock that guards them, and every
// ticket that leaves the cache is a copy of its own, made under that lock.
template <class TTicket>
CThreadSafeRefCountedPtr<TTicket> CopyOf(TTicket& ticket, uint32_t uIndexReserve)
{
    // The image stays the property of the source ticket, so the copy must be built from it while
    // the caller still holds the lock that guards the source.
    uint32_t uSize = 0;
    const uint8_t* pImage = ticket.GetSerializedVersion(&uSize);
    CThreadSafeRefCountedPtr<TTicket> rcpCopy(
        new TTicket(common::CMultiFieldBlob::eCopyImmediately, pImage, uSize, uIndexReserve));
    // Comes last, when this thread has finished with the copy; EndAccess does the same for tickets
    // that another thread may take up.
    rcpCopy->HandOver();
    return rcpCopy;
}

TClientTicketPtr CopyOfUserTicket(CClientAuthenticationTicket& ticket)
{
    return CopyOf(ticket, 9);
}

TContentTicketPtr CopyOfContentTicket(CClientContentTicket& ticket)
{
    return CopyOf(ticket, 12);
}

} // namespace

// SetUser, Login and both renewals put their ticket in place through here, so that none becomes
// the current one without its guard. Setting m_rcpTGT directly to a new ticket would break that
// rule.
void CTicketCache::CImpl::KeepUserTicket(const TClientTicketPtr& rcpTicket)
{
    // From here on read under the user lock only, by whichever thread holds it.
    if (rcpTicket.get())
        rcpTicket->GuardWith(&m_UserLock);
    m_rcpTGT = rcpTicket;
}

// Fills m_sCachedPassphrase from the registry or leaves it empty. A missing or damaged passphrase
// is no failure, because the user ticket may still be good without it; a damaged value is deleted
// so that it is not met again. Other registry failures go to the caller.
void CTicketCache::CImpl::LoadCachedPassphrase(registry::IKey& key)
{
    // Cleared before the read, so a passphrase from before cannot survive when nothing usable is
    // stored.
    Wipe(m_sCachedPassphrase);
    uint32_t uStoredSize = 0;
    try
    {
        const std::string sStored = ReadStoredValue(key, s_sPassphraseValueName);
        // Noted before the deciphering so that the handlers below can log it. It stays 0 when
        // ReadStoredValue refuses the value for its size.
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

// Loads the stored ticket when no user is set and judges the ticket on every call. True means that
// it fits the current addresses and has not expired, or that it was renewed with the cached
// passphrase. When neither holds, the user is logged out and the result is false. A ticket that
// cannot be read and a renewal that fails both throw; after a failed renewal the user stays set.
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
        // Key and ticket are read into locals, so a failed read throws before a member changes:
        // there is still no user, and SetUser may be called again with any name.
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
        KeepUserTicket(rcpTicket);
        LoadCachedPassphrase(*rcpKey);
        // Set after the ticket and the passphrase have been loaded, because a non-empty m_sUser
        // promises a ticket, as the invariants at the top demand.
        m_sUser = sUser;
        m_sUserKeyName = sKeyName;
    }
    else
    {
        m_pUserContext->LogFormat("SetUser(%s) again", sUser.c_str());
    }

    bool bValid = false;
    bool bRenew = false;
    // The addresses come before the expiry: a ticket made out for other addresses is of no use
    // however much time it has left.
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
            // The renewal insists on a record block even when the caller passed null. With a block
            // of its own here, the caller's block is exchanged only after the renewal has
            // succeeded.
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
        // This removes the stored values as well, so the next SetUser for the same name finds no
        // ticket to read and throws; a new Login is needed.
        Logout();
    }
    else
    {
        m_pUserContext->LogFormatIndented(4, "Success - user ticket valid");
    }
    return bValid;
}

// Gets a user ticket with the name and passphrase and makes that user the current one. The request
// to the server comes before any member changes, so a refused logon leaves the cache without a
// user. A failure to store comes later, when the user is already set in memory, and also reaches
// the caller.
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
    KeepUserTicket(rcpTicket);
    // Positive when this side's time is ahead of the server's, negative when it is behind.
    if (pi64ReceiveClockOffset != nullptr)
        *pi64ReceiveClockOffset = AuthenticationNow() - ServerClock;
    if (pi64ReceiveClockSkewTolerance != nullptr)
        *pi64ReceiveClockSkewTolerance = i64Tolerance;
    m_sUser = sUser;
    m_sCachedPassphrase = sPassphrase;
    // Needed before the next two calls, which both write their values under this key.
    m_sUserKeyName = GetUserKeyName(m_sRootKeyName, sUser);
    SavePassphrase(bSavePassphrase);
    StoreUserTicket();
    m_pUserContext->LogFormatIndented(4, "Successfully logged in and user ticket stored");
}

// Without the flag the stored value is deleted, so a passphrase saved at an earlier logon does not
// outlive the user's new choice. The copy in memory stays in either case and serves later
// renewals.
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

// Deletes what is stored for the user, then forgets the user in memory. The first failure is kept
// and rethrown at the very end, so a value that cannot be deleted holds up neither the other
// deletions nor the clearing of the members. With no user set there is nothing to delete, and only
// the members are cleared.
void CTicketCache::CImpl::Logout()
{
    m_pUserContext->LogFormat("Logout user %s", m_sUser.c_str());
    std::exception_ptr pFailure;
    if (!m_sUserKeyName.empty())
    {
        try
        {
            // A ticket that is already gone counts as deleted; other failures are remembered for
            // the end.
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
            // Must run while m_sUserKeyName is still set, since the names of the application keys
            // are derived from it.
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

// Clears the same members as Logout but leaves the registry alone, so a later SetUser can load
// this user again without a logon.
void CTicketCache::CImpl::ForgetUser()
{
    m_pUserContext->LogFormat("Forget user %s, keeping what is stored", m_sUser.c_str());
    m_rcpTGT = TClientTicketPtr();
    m_sUser.clear();
    m_sUserKeyName.clear();
    Wipe(m_sCachedPassphrase);
}

// Each application key under the user's "_Apps" holds that application's content tickets. Each
// list is emptied inside its bracket, so a client process working with it meanwhile is waited
// for, and its EndAccess deletes the value. Runs under the instance's lock.
void CTicketCache::CImpl::DeleteStoredContentTickets()
{
    const std::string sAppsKeyName = GetAppsKeyName(m_sUserKeyName);
    std::vector<std::string> vecAppKeys;
    {
        // The names are collected first and the key is let go at the end of the block, because the
        // brackets below create keys and change values beneath it. CreateKey also serves a user
        // who has no such key yet; the walk is then empty.
        registry::KeyHandle rcpAppsKey = m_pRegistry->CreateKey(sAppsKeyName, false);
        for (registry::CSubKeyIterator it = rcpAppsKey->SubKeysBegin(); it != rcpAppsKey->SubKeysEnd(); ++it)
            vecAppKeys.push_back(it.GetSubKeyName());
    }
    std::exception_ptr pFailure;
    for (const std::string& sAppKey : vecAppKeys)
    {
        const uint32_t u32AppId = static_cast<uint32_t>(strtoul(sAppKey.c_str(), nullptr, 10));
        // A round trip shows whether the name is a plain application id. strtoul stops at the
        // first foreign character, so 440x yields 440, whose text differs from the name; 0440 and
        // numbers too large for the id fail in the same way.
        if (ToDecimalString(u32AppId) != sAppKey)
        {
            // Not a key this cache made; nothing brackets it.
            m_pRegistry->DeleteValueNoThrow(sAppsKeyName + "\\" + sAppKey, s_sTGTValueName);
            continue;
        }
        try
        {
            BeginAccess(u32AppId, nullptr);
            CAppData& app = ActiveApp(u32AppId);
            app.m_vecContentTickets.clear();
            // Without the flag EndAccess would skip the save. With it the empty list reaches
            // SaveContentTickets, which deletes the value.
            app.m_bDirty = true;
            EndAccess(u32AppId);
        }
        catch (...)
        {
            if (!pFailure)
                pFailure = std::current_exception();
        }
    }
    // Lists left unsaved belonged to the user who is leaving.
    for (auto it = m_ActiveAppMap.begin(); it != m_ActiveAppMap.end();)
        it = it->second.m_hMutex == nullptr ? m_ActiveAppMap.erase(it) : std::next(it);
    if (pFailure)
        std::rethrow_exception(pFailure);
}

// -------------------------------------------------------------------------------------------
// The application side.

void CTicketCache::ParseContentTicketList(const uint8_t* pList, uint32_t uSize, TContentTicketList& vecTickets)
{
    // The list is a run of records, each a two-byte length, high byte first, followed by that many
    // bytes of ticket: the bytes 01 and 2C announce 300. A size of 0 yields no tickets. Tickets
    // read before a damaged record stay in vecTickets, so a caller that catches the exception has
    // to clear it.
    uint32_t uAt = 0;
    while (uAt < uSize)
    {
        if (uSize - uAt < 2)
            throw CDamagedTicketListException("a ticket's length runs past the end of the list");
        const uint32_t uLength = (static_cast<uint32_t>(pList[uAt]) << 8) | pList[uAt + 1];
        uAt += 2;
        // Compared with the bytes that are left rather than by adding uLength to uAt: uAt never
        // passes uSize, so the subtraction cannot wrap. A length of 0 is refused, as
        // SaveContentTickets never writes one.
        if (uLength == 0 || uLength > uSize - uAt)
            throw CDamagedTicketListException("a ticket runs past the end of the list");
        try
        {
            vecTickets.push_back(TContentTicketPtr(
                new CClientContentTicket(common::CMultiFieldBlob::eCopyImmediately, pList + uAt, uLength, 12)));
        }
        catch (const std::exception& e)
        {
            // Turned into the one type that LoadContentTickets takes for a damaged list; another
            // exception would fail the whole bracket.
            throw CDamagedTicketListException(std::string("a stored ticket is not sound: ") + e.what());
        }
        uAt += uLength;
    }
}

std::string CTicketCache::CImpl::AppKeyName(uint32_t u32AppId)
{
    // Logout gets here with the user lock already held, by way of DeleteStoredContentTickets and
    // BeginAccess, so this lock has to admit its owner a second time.
    CUserLock lock(&m_UserLock);
    ASSERT_PRE_CONDITION("NonNullUserKey", !m_sUserKeyName.empty());
    if (m_sUserKeyName.empty())
        throw std::logic_error("CTicketCache: no user for content tickets");
    return GetAppKeyName(m_sUserKeyName, u32AppId);
}

// Finds the entry of an open bracket, or throws. An entry alone is not enough, because a list
// whose save failed stays in the map with a null mutex between brackets. The reference is good
// until EndAccess, which may erase the entry.
CTicketCache::CImpl::CAppData& CTicketCache::CImpl::ActiveApp(uint32_t u32AppId)
{
    auto it = m_ActiveAppMap.find(u32AppId);
    const bool bInBracket = it != m_ActiveAppMap.end() && it->second.m_hMutex != nullptr;
    ASSERT_PRE_CONDITION("AppTicketsAreCurrentlyLoaded", bInBracket);
    if (!bInBracket)
        throw std::logic_error("CTicketCache: application " + ToDecimalString(u32AppId) + " is not in a bracket");
    return it->second;
}

// Returns the application's mutex owned by this thread; the caller must both release and close it.
// CreateMutexA opens the mutex when another process has already made it, and the FALSE leaves
// ownership to the wait below.
HANDLE CTicketCache::CImpl::AcquireAppMutex(uint32_t u32AppId, HANDLE hAbortEvent)
{
    const std::string sName = s_szAppMutexNamePrefix + ToDecimalString(u32AppId);
    HANDLE hMutex = CreateMutexA(nullptr, FALSE, sName.c_str());
    if (hMutex == nullptr)
        throw std::runtime_error("Failed to create ticket cache mutex for app " + ToDecimalString(u32AppId));
    DWORD dwWait = WAIT_FAILED;
    try
    {
        dwWait = WaitOrAbandon(hMutex, hAbortEvent, AppMutexWaitMs());
    }
    catch (...)
    {
        // An abandoned wait did not acquire the mutex, so the handle is closed without a release.
        CloseHandle(hMutex);
        throw;
    }
    if (dwWait == WAIT_OBJECT_0)
        return hMutex;
    if (dwWait == WAIT_ABANDONED)
    {
        // Its holder ended inside a bracket; the stored list is whole all the same, since it is
        // written in one piece.
        DEBUG_ASSERT(dwWait == WAIT_OBJECT_0);
        return hMutex;
    }
    CloseHandle(hMutex);
    if (dwWait == WAIT_TIMEOUT)
        throw std::runtime_error("Timed out waiting for the ticket cache mutex of app " + ToDecimalString(u32AppId));
    throw std::runtime_error("Failed to wait for the ticket cache mutex of app " + ToDecimalString(u32AppId));
}

// Called with the instance's lock held by the caller's wrapper; returns with it held once more.
void CTicketCache::CImpl::BeginAccess(uint32_t u32AppId, HANDLE hAbortEvent)
{
    // A second entry on top of the wrapper's own. It stays behind when the wrapper returns and
    // keeps other threads out until EndAccess leaves it, which is why a whole bracket must run on
    // one thread.
    EnterLock(hAbortEvent);
    try
    {
        auto it = m_ActiveAppMap.find(u32AppId);
        // Without an entry the list comes from the registry. An entry means that the save of an
        // earlier bracket failed: its list in memory is newer than the stored one, so it is used
        // as it is, and GetCurrentTicket weeds out what has expired since.
        if (it == m_ActiveAppMap.end())
        {
            m_pContentContext->LogFormat("BeginAccess for app %u tickets to be loaded", u32AppId);
            // Taken before the list is read. Otherwise another process could rewrite the list
            // between this read and the save in EndAccess, and its changes would be lost.
            HANDLE hMutex = AcquireAppMutex(u32AppId, hAbortEvent);
            try
            {
                CAppData app;
                // A damaged stored list makes the entry dirty from the start, so EndAccess
                // replaces it even when the bracket changes nothing else.
                app.m_bDirty = LoadContentTickets(app.m_vecContentTickets, u32AppId);
                m_pContentContext->LogFormatIndented(4, "Loaded %u tickets for app %u from storage",
                                                     static_cast<uint32_t>(app.m_vecContentTickets.size()), u32AppId);
                const BSL::CTime Now = AuthenticationNow();
                TContentTicketList vecKept;
                for (TContentTicketPtr& rcpTicket : app.m_vecContentTickets)
                {
                    // A ticket valid until exactly Now is kept here, but GetCurrentTicket asks for
                    // a time later than now and throws it out.
                    if (rcpTicket->GetTicketValidUntilTime() < Now)
                    {
                        m_pContentContext->LogFormatIndented(4, "Throwing out expired ticket for %s",
                                                             ContentServerText(*rcpTicket).c_str());
                        app.m_bDirty = true;
                    }
                    else
                    {
                        vecKept.push_back(rcpTicket);
                    }
                }
                app.m_vecContentTickets.swap(vecKept);
                // Set just before the entry goes into the map. Until it is there, the handler
                // below gives the mutex back; from then on that is the task of EndAccess.
                app.m_hMutex = hMutex;
                m_ActiveAppMap[u32AppId] = app;
            }
            catch (...)
            {
                ReleaseMutex(hMutex);
                CloseHandle(hMutex);
                throw;
            }
        }
        else
        {
            ASSERT_PRE_CONDITION("NoNestedBracket", it->second.m_hMutex == nullptr);
            if (it->second.m_hMutex != nullptr)
                throw std::logic_error("CTicketCache::BeginAccess(): bracket already open for app " +
                                       ToDecimalString(u32AppId));
            it->second.m_hMutex = AcquireAppMutex(u32AppId, hAbortEvent);
            m_pContentContext->LogFormat("BeginAccess for app %u tickets loaded previous session", u32AppId);
        }
    }
    catch (...)
    {
        // Takes back the entry made above; the wrapper returns its own. A BeginAccess that throws
        // has opened no bracket, so EndAccess must not follow it.
        LeaveLock();
        throw;
    }
    ASSERT_POST_CONDITION("AppTicketsAreCurrentlyLoaded", m_ActiveAppMap.count(u32AppId) == 1);
}

// Tries the list from the front, discards tickets that have expired or belong to other client
// addresses, and returns a copy of the first good one. The original stays in the list, so the next
// call offers it again unless DiscardTicket came between. An exhausted list is refilled from the
// server once per call; if no fresh ticket will do either, the call throws.
TContentTicketPtr CTicketCache::CImpl::GetCurrentTicket(uint32_t u32AppId)
{
    CAppData& app = ActiveApp(u32AppId);
    m_pContentContext->LogFormat("GetCurrentTicket for app %u", u32AppId);
    bool bWentToTGS = false;
    // Each pass returns, throws or removes a ticket, and there is at most one fetch, so the loop
    // ends. With two expired tickets stored, the first two passes discard them and the third
    // fetches a list and tests its first ticket.
    for (;;)
    {
        if (app.m_vecContentTickets.empty())
        {
            if (bWentToTGS)
            {
                m_pContentContext->LogFormatIndented(4, "Already when to TGS once for app %u tickets - giving up",
                                                     u32AppId);
                throw std::runtime_error("Failed to get valid content ticket");
            }
            try
            {
                FetchContentTickets(app.m_vecContentTickets, u32AppId);
            }
            catch (const std::exception& e)
            {
                m_pContentContext->LogFormatIndented(4, "Call to TGS for new tickets failed for app %u: %s", u32AppId,
                                                     e.what());
                throw;
            }
            // Marked at once, so that EndAccess stores the new tickets for later brackets and
            // other processes even if this call goes on to throw.
            app.m_bDirty = true;
            bWentToTGS = true;
            m_pContentContext->LogFormatIndented(4, "Retrieved %u new tickets from TGS for app %u",
                                                 static_cast<uint32_t>(app.m_vecContentTickets.size()), u32AppId);
        }
        if (app.m_vecContentTickets.empty())
            throw std::runtime_error("No content tickets available");
        TContentTicketPtr rcpTicket = app.m_vecContentTickets.front();
        if (CheckContentTicketIPAddrs(*rcpTicket))
        {
            if (rcpTicket->GetTicketValidUntilTime() > AuthenticationNow())
            {
                m_pContentContext->LogFormatIndented(4, "Found valid app %u ticket with for server %s", u32AppId,
                                                     ContentServerText(*rcpTicket).c_str());
                // The caller's connection may keep it past the bracket, while the list is
                // written or read by the application's next bracket on another thread.
                return CopyOfContentTicket(*rcpTicket);
            }
            m_pContentContext->LogFormatIndented(4, "Throwing out expired app %u ticket with time %s", u32AppId,
                                                 TimeText(rcpTicket->GetTicketValidUntilTime()).c_str());
        }
        else
        {
            m_pContentContext->LogFormatIndented(4, "Throwing out app %u ticket because IpAdrs (%s) invalid", u32AppId,
                                                 ContentServerText(*rcpTicket).c_str());
        }
        DiscardTicket(u32AppId);
    }
}

// Drops the front ticket, which is the one GetCurrentTicket returned last, so a caller whose
// log-in failed gets the next one. An empty list is left as it is and not marked dirty.
void CTicketCache::CImpl::DiscardTicket(uint32_t u32AppId)
{
    CAppData& app = ActiveApp(u32AppId);
    ASSERT_PRE_CONDITION("NonZeroTickets", !app.m_vecContentTickets.empty());
    if (app.m_vecContentTickets.empty())
        return;
    app.m_vecContentTickets.erase(app.m_vecContentTickets.begin());
    app.m_bDirty = true;
}

// Leaves the instance's lock that BeginAccess entered, whatever happens on the way.
void CTicketCache::CImpl::EndAccess(uint32_t u32AppId)
{
    auto it = m_ActiveAppMap.find(u32AppId);
    ASSERT_PRE_CONDITION("AppTicketsAreCurrentlyLoaded", it != m_ActiveAppMap.end());
    ASSERT_PRE_CONDITION("NonNullAppMutexHandle", it == m_ActiveAppMap.end() || it->second.m_hMutex != nullptr);
    // Without an open bracket there is no lock entry from BeginAccess to give back, so this throws
    // without calling LeaveLock.
    if (it == m_ActiveAppMap.end() || it->second.m_hMutex == nullptr)
        throw std::logic_error("CTicketCache::EndAccess(): no bracket open for app " + ToDecimalString(u32AppId));
    CAppData& app = it->second;
    // Saving and logging are boxed in, because the mutex and the lock below must be released even
    // when they throw.
    try
    {
        m_pContentContext->LogFormat("EndAccess for app %u", u32AppId);
        if (app.m_bDirty)
        {
            try
            {
                // A failed save is logged and not reported to the caller. The flag then stays set,
                // and the list waits in memory for the next bracket of this process.
                SaveContentTickets(app.m_vecContentTickets, u32AppId);
                app.m_bDirty = false;
                m_pContentContext->LogFormatIndented(4, "Successfully serialized dirty tickets for app %u", u32AppId);
            }
            catch (...)
            {
                m_pContentContext->LogFormatIndented(4, "Failed to serialized dirty tickets for app %u", u32AppId);
            }
        }
    }
    catch (...)
    {
    }
    // The list kept goes to the application's next bracket, which may be another thread's.
    for (const TContentTicketPtr& rcpTicket : app.m_vecContentTickets)
        rcpTicket->HandOver();
    // Released after the save, so the next process to get the mutex reads the finished list.
    const BOOL bReleased = ReleaseMutex(app.m_hMutex);
    DEBUG_ASSERT(bReleased != 0);
    const BOOL bClosed = CloseHandle(app.m_hMutex);
    DEBUG_ASSERT(bClosed != 0);
    // An entry that stays in the map must show that its bracket is closed, or the next BeginAccess
    // would refuse it as nested.
    app.m_hMutex = nullptr;
    if (!app.m_bDirty)
    {
        // From here on app refers to an entry that no longer exists, so nothing further down may
        // use it.
        m_ActiveAppMap.erase(it);
        try
        {
            m_pContentContext->LogFormatIndented(4, "Unloading clean entry for app %u", u32AppId);
        }
        catch (...)
        {
        }
    }
    // The counterpart of the EnterLock in BeginAccess. The wrapper's own entry ends with its
    // CInstanceLock, and after that other threads can get in.
    LeaveLock();
}

// Asks the ticket-granting server for a new list, showing it a copy of the user ticket. The user
// lock covers the check, a renewal if one is due, and the copying; it is let go before the
// request, so threads that want only the user's state do not wait for that server.
void CTicketCache::CImpl::FetchContentTickets(TContentTicketList& vecTickets, uint32_t u32AppId)
{
    TClientTicketPtr rcpTGT;
    {
        CUserLock lock(&m_UserLock);
        ASSERT_PRE_CONDITION("NonNullUser", !m_sUser.empty());
        if (m_sUser.empty() || m_rcpTGT.get() == nullptr)
            throw std::logic_error("CTicketCache: nobody logged on to fetch content tickets for");
        if (IsUserTicketExpired())
        {
            if (m_sCachedPassphrase.empty())
                throw std::runtime_error("Can't ask TGS for content tickets with expired user ticket and no password");
            m_pContentContext->LogFormatIndented(4, "User ticket has expired - attempting renewal with cached password");
            // The renewal demands a block for the account record; the record is not wanted here
            // and is dropped.
            CMallocedBlock mbScratch(0, nullptr);
            RenewUserTicketWithCachedPassphrase(&mbScratch);
            m_pContentContext->LogFormatIndented(4, "User ticket has been successfully renewed");
        }
        rcpTGT = CopyOfUserTicket(*m_rcpTGT);
    }
    std::string sIpAdrs;
    int nPort = 0;
    GetAuthenticationServerAddress(&sIpAdrs, &nPort);
    RequestContentTickets(sIpAdrs, nPort, rcpTGT, u32AppId, &vecTickets);
    // An answer without tickets is an error in its own right, so after a fetch that returns,
    // GetCurrentTicket has at least one ticket to test.
    if (vecTickets.empty())
        throw std::runtime_error("No Content Servers available for this application");
}

bool CTicketCache::CImpl::LoadContentTickets(TContentTicketList& vecTickets, uint32_t u32AppId)
{
    ASSERT_PRE_CONDITION("EmptyTicketVector", vecTickets.empty());
    const std::string sKeyName = AppKeyName(u32AppId);
    std::string sSealed;
    try
    {
        registry::KeyHandle rcpKey = m_pRegistry->CreateKey(sKeyName, false);
        sSealed = ReadStoredValue(*rcpKey, s_sTGTValueName);
    }
    catch (const registry::CException&)
    {
        // With nothing stored, or a key that cannot be read, the bracket starts with an empty,
        // clean list, and GetCurrentTicket fetches tickets when they are asked for.
        return false;
    }
    catch (const CStoredValueDamaged&)
    {
        // Left empty to send a value of bad size down the same path as one that cannot be
        // unsealed, so the dropping and the logging happen in one place.
        sSealed.clear();
    }
    // Tickets are a cache of what the server hands out again: a damaged list is dropped, and
    // the next EndAccess replaces it, rather than failing every bracket of the application.
    try
    {
        std::string sList;
        if (sSealed.empty() ||
            !UnprotectForCurrentUser(reinterpret_cast<const uint8_t*>(sSealed.data()),
                                     static_cast<uint32_t>(sSealed.size()), s_szContentTicketsPurpose, sList))
            throw CDamagedTicketListException("the stored value cannot be unsealed for this Windows user");
        CTicketCache::ParseContentTicketList(reinterpret_cast<const uint8_t*>(sList.data()),
                                             static_cast<uint32_t>(sList.size()), vecTickets);
        Wipe(sList);
        return false;
    }
    catch (const CDamagedTicketListException& e)
    {
        m_pContentContext->LogFormatIndented(4, "Dropping damaged stored tickets for app %u: %s", u32AppId, e.what());
        // Tickets parsed ahead of the damage go too; the list is kept whole or not at all.
        vecTickets.clear();
        return true;
    }
}

// Writes the list in the layout that ParseContentTicketList reads and seals it for the Windows
// user. An empty list deletes the value instead of storing an empty one, since a missing value
// loads as a clean, empty list. Failures throw, and EndAccess then keeps the list in memory.
void CTicketCache::CImpl::SaveContentTickets(const TContentTicketList& vecTickets, uint32_t u32AppId)
{
    const std::string sKeyName = AppKeyName(u32AppId);
    m_pRegistry->CreateKey(sKeyName, false);
    if (vecTickets.empty())
    {
        m_pRegistry->DeleteValueNoThrow(sKeyName, s_sTGTValueName);
        return;
    }
    try
    {
        std::string sList;
        for (const TContentTicketPtr& rcpTicket : vecTickets)
        {
            uint32_t uSize = 0;
            const uint8_t* pImage = rcpTicket->GetSerializedVersion(&uSize);
            // Two bytes hold at most 65535. The length of a larger image would be cut short, and
            // the reader would then look for every later record in the wrong place.
            if (uSize == 0 || uSize > 0xFFFF)
                throw std::runtime_error("A content ticket's image does not fit its length field");
            sList.push_back(static_cast<char>(uSize >> 8));
            sList.push_back(static_cast<char>(uSize & 0xFF));
            sList.append(reinterpret_cast<const char*>(pImage), uSize);
        }
        DEBUG_ASSERT(sList.size() <= cuMaxContentTicketListSize);
        const std::string sSealed = ProtectForCurrentUser(reinterpret_cast<const uint8_t*>(sList.data()),
                                                          static_cast<uint32_t>(sList.size()), s_szContentTicketsPurpose);
        Wipe(sList);
        m_pRegistry->SetBinaryValue(sKeyName, s_sTGTValueName, reinterpret_cast<const uint8_t*>(sSealed.data()),
                                    static_cast<uint32_t>(sSealed.size()));
    }
    catch (const std::exception&)
    {
        // The old value goes when the new one cannot be written, because it may still hold tickets
        // that were discarded in this bracket. Losing it costs no more than another fetch.
        m_pRegistry->DeleteValueNoThrow(sKeyName, s_sTGTValueName);
        throw;
    }
}

bool CTicketCache::CImpl::CheckContentTicketIPAddrs(CClientContentTicket& ticket)
{
    // Each global is read once, so the assertions and the comparison work on the same values.
    const uint32_t u32External = g_u32ClientExternalIPAddrReceivedFromAS;
    const uint32_t u32Local = g_u32ClientLocalIPAddr;
    ASSERT_PRE_CONDITION("Valid g_u32ClientExternalIPAddrReceivedFromAS", u32External != 0xFFFFFFFFu);
    ASSERT_PRE_CONDITION("Valid g_u32ClientLocalIPAddr", u32Local != 0xFFFFFFFFu);
    // Both must match: a client that keeps its local address but reaches the internet through
    // another external one needs new tickets.
    return ticket.GetClientExternalIPAddr() == u32External && ticket.GetClientLocalIPAddr() == u32Local;
}

// A ticket valid until exactly now still counts as good. Throws when there is no ticket, so
// callers make sure of a user first.
bool CTicketCache::CImpl::IsUserTicketExpired()
{
    ASSERT_PRE_CONDITION("NonNullUser", !m_sUser.empty());
    ASSERT_PRE_CONDITION("CurrentTicketExists", m_rcpTGT.get() != nullptr);
    if (m_rcpTGT.get() == nullptr)
        throw std::logic_error("CTicketCache::IsUserTicketExpired(): no ticket");
    return m_rcpTGT->GetTicketValidUntilTime() < AuthenticationNow();
}

// Asks the registry, whereas IsPassphraseCached asks the memory: after a logon without saving,
// this is false and the other true.
bool CTicketCache::CImpl::IsPassphraseSaved()
{
    return m_pRegistry->ValueExists(GetUserKeyName(m_sRootKeyName, m_sUser), s_sPassphraseValueName);
}

// Logs on again as the current user and replaces the ticket in memory and then in the registry. If
// ASLogin throws, the old ticket is still in both. The passphrase is not touched.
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
    KeepUserTicket(ASLogin(m_sUser, m_sUser, m_sCachedPassphrase, &ServerClock, &i64Tolerance,
                           pmbReceiveUpdatedAccountRecord));
    StoreUserTicket();
}

// Like the renewal above, but with a passphrase from the caller. It is taken over after ASLogin
// has returned a ticket, so a mistyped one replaces neither the cached passphrase nor the stored
// one.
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
    KeepUserTicket(ASLogin(m_sUser, m_sUser, sPassphrase, &ServerClock, &i64Tolerance, pmbReceiveUpdatedAccountRecord));
    StoreUserTicket();
    m_sCachedPassphrase = sPassphrase;
    SavePassphrase(bSavePassphrase);
}

// Seals the current ticket under the same purpose string that ReadUserTicket gives when it
// unseals. Callers must have set both the ticket and the key name.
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

// Applies two layers: the cipher under the configured key, then the sealing for the Windows user.
// DecryptPassphrase takes them off in the reverse order, so a change here has to be made there as
// well.
std::string CTicketCache::CImpl::EncryptPassphrase(const std::string& sPassphrase)
{
    const std::string sKey = PassphraseCipherKey();
    std::string sEnciphered;
    CryptoPP::AES_PHM_Encryption cipher(AuthenticationRandom(), reinterpret_cast<const uint8_t*>(sKey.data()),
                                        sKey.size(), new CryptoPP::StringSink(sEnciphered));
    cipher.Put(reinterpret_cast<const uint8_t*>(sPassphrase.data()), sPassphrase.size());
    // Ends the message and passes the rest of the output to the sink, so sEnciphered is complete
    // only from here on.
    cipher.MessageEnd();
    return ProtectForCurrentUser(reinterpret_cast<const uint8_t*>(sEnciphered.data()),
                                 static_cast<uint32_t>(sEnciphered.size()), sc_szPassphrasePurpose);
}

// Unseals first and deciphers second. The two steps fail with different exceptions,
// CStoredValueDamaged and InvalidCiphertextOrKey, and LoadCachedPassphrase handles both by
// deleting the value.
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

// Makes an environment block for a child process from this process's own environment. An inherited
// passphrase variable is left out in every case and the cached passphrase added only on request,
// so the child sees the current passphrase or none.
std::vector<char> CTicketCache::CImpl::BuildChildEnvironment(bool bExportPassphrase)
{
    const std::string sName = s_sPassphraseEnvVarName;
    std::vector<std::string> vecEntries;
    LPCH pEnvironment = GetEnvironmentStringsA();
    if (pEnvironment == nullptr)
        throw std::runtime_error("GetEnvironmentStrings failed");
    // Each entry ends with a zero and an empty entry ends the block, so the step is the entry's
    // length plus one.
    for (const char* p = pEnvironment; *p != '\0'; p += strlen(p) + 1)
    {
        const std::string sEntry = p;
        // The name is compared without regard to case, as Windows treats environment names. The
        // test for the equals sign keeps longer names: TavonUserPassphrase2=x stays, because the
        // character after the name is a 2. The size test comes first so that the index stays
        // inside the entry.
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
    // In the system's order; of names that differ only in case the first stays, as the one
    // the system would find.
    const auto fnCompare = [](const std::string& a, const std::string& b) {
        return common::CompareEnvironmentNames(a.data(), common::EnvironmentNameLength(a.data(), a.size()), b.data(),
                                               common::EnvironmentNameLength(b.data(), b.size()));
    };
    std::stable_sort(vecEntries.begin(), vecEntries.end(),
                     [&](const std::string& a, const std::string& b) { return fnCompare(a, b) < 0; });
    // Sized once, so that no copy of the passphrase is left behind in a freed buffer.
    size_t uBytes = 2;
    // The 2 allows for the closing zeros: entries A=1 and B=22 give 2 + 4 + 5 = 11. Duplicates
    // dropped below only leave part of the reserve unused.
    for (const std::string& sEntry : vecEntries)
        uBytes += sEntry.size() + 1;
    std::vector<char> vecBlock;
    vecBlock.reserve(uBytes);
    for (size_t u = 0; u < vecEntries.size(); ++u)
    {
        std::string& sEntry = vecEntries[u];
        // Looks back at the sorted neighbour, whether or not that one was itself dropped, so of
        // three equal names in a row just the first gets through.
        if (u == 0 || fnCompare(vecEntries[u - 1], sEntry) != 0)
        {
            vecBlock.insert(vecBlock.end(), sEntry.begin(), sEntry.end());
            vecBlock.push_back('\0');
        }
    }
    // Wiped after the loop and not inside it, since each entry is still needed for the comparison
    // with its successor.
    for (std::string& sEntry : vecEntries)
        Wipe(sEntry);
    // A block without entries still needs two zeros. Otherwise the last entry's own zero is the
    // first of them.
    if (vecBlock.empty())
        vecBlock.push_back('\0');
    vecBlock.push_back('\0');
    return vecBlock;
}

// -------------------------------------------------------------------------------------------

CThreadSafeRefCountedPtr<CTicketCache> CTicketCache::GetSharedInstance()
{
    // Wrapped in a type so that a local static can hold it: C++11 constructs such a static once
    // even when several threads arrive together, so the critical section is ready before a thread
    // enters it.
    struct CCreationLock
    {
        CCreationLock() { InitializeCriticalSection(&m_CritSect); }
        ~CCreationLock() { DeleteCriticalSection(&m_CritSect); }
        CRITICAL_SECTION m_CritSect;
    };
    static CCreationLock s_CreationLock;
    static CThreadSafeRefCountedPtr<CTicketCache> s_rcpInstance;
    CCriticalSectionLock lock(&s_CreationLock.m_CritSect);
    // Tested under the lock, so two threads cannot both create a cache. If the constructor throws,
    // the pointer stays null and the next call tries again.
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

// Every user-side operation runs under the user lock, so two threads never interleave a logon
// with a logout or a renewal; those that can end the user's content tickets take the instance's
// lock first, so they wait for brackets in progress.
class CTicketCache::CInstanceLock
{
public:
    // When the wait times out or is abandoned, the constructor throws and the destructor does not
    // run, so LeaveLock is not called for a lock that was never entered.
    explicit CInstanceLock(CImpl& impl, HANDLE hAbortEvent = nullptr) : m_Impl(impl) { m_Impl.EnterLock(hAbortEvent); }
    ~CInstanceLock() { m_Impl.LeaveLock(); }

private:
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;
    CImpl& m_Impl;
};

// A local object whose destructor checks the invariant on every way out, by return or by
// exception. It must be declared after the locks: locals are destroyed in reverse order, so the
// check then runs while they are still held.
#define TICKETCACHE_EXIT_CHECK                                   \
    struct CExitCheck                                            \
    {                                                            \
        const CTicketCache* m_p;                                 \
        ~CExitCheck() { m_p->AssertClassInvariant(); }           \
    } exitCheck{this}

// For calls that need the user's state alone. It declares locals and ends in a return, so it has
// to be the whole body of the method; returning a void expression is allowed, which lets void
// methods use it too.
#define TICKETCACHE_USER_CALL(expr)                              \
    AssertClassInvariant();                                      \
    CUserLock userLock(&m_pImpl->m_UserLock);                    \
    TICKETCACHE_EXIT_CHECK;                                      \
    return expr

// The instance's lock is declared first and so taken first. In the other order a logout could hold
// the user lock and wait for a bracket, whose thread in turn waits for the user lock in
// FetchContentTickets.
#define TICKETCACHE_BRACKETED_USER_CALL(expr)                    \
    AssertClassInvariant();                                      \
    CInstanceLock lock(*m_pImpl);                                \
    CUserLock userLock(&m_pImpl->m_UserLock);                    \
    TICKETCACHE_EXIT_CHECK;                                      \
    return expr

// Spelled out instead of using the macro, which has no way to pass hAbortEvent to the wait for the
// instance's lock.
bool CTicketCache::SetUser(const std::string& sUser, CMallocedBlock* pmbReceiveUpdatedAccountRecord,
                           HANDLE hAbortEvent)
{
    AssertClassInvariant();
    CInstanceLock lock(*m_pImpl, hAbortEvent);
    CUserLock userLock(&m_pImpl->m_UserLock);
    TICKETCACHE_EXIT_CHECK;
    return m_pImpl->SetUser(sUser, pmbReceiveUpdatedAccountRecord);
}

// Takes the user lock but not the instance's, so a logon does not wait for a bracket in progress.
void CTicketCache::Login(const std::string& sUser, const std::string& sPassphrase,
                         CMallocedBlock* pmbReceiveUpdatedAccountRecord, bool bSavePassphrase,
                         int64_t* pi64ReceiveClockOffset, int64_t* pi64ReceiveClockSkewTolerance)
{
    TICKETCACHE_USER_CALL(m_pImpl->Login(sUser, sPassphrase, pmbReceiveUpdatedAccountRecord, bSavePassphrase,
                                         pi64ReceiveClockOffset, pi64ReceiveClockSkewTolerance));
}

void CTicketCache::Logout()
{
    TICKETCACHE_BRACKETED_USER_CALL(m_pImpl->Logout());
}

void CTicketCache::ForgetUser()
{
    TICKETCACHE_BRACKETED_USER_CALL(m_pImpl->ForgetUser());
}

std::string CTicketCache::GetUser()
{
    CUserLock lock(&m_pImpl->m_UserLock);
    return m_pImpl->m_sUser;
}

bool CTicketCache::IsUserTicketExpired()
{
    TICKETCACHE_USER_CALL(m_pImpl->IsUserTicketExpired());
}

bool CTicketCache::IsPassphraseCached()
{
    TICKETCACHE_USER_CALL(!m_pImpl->m_sCachedPassphrase.empty());
}

bool CTicketCache::IsPassphraseSaved()
{
    TICKETCACHE_USER_CALL(m_pImpl->IsPassphraseSaved());
}

// Null when there is no user ticket. Otherwise the caller gets a copy made under the user lock and
// may go on using it after a renewal or a logout.
TClientTicketPtr CTicketCache::GetUserTicket()
{
    AssertClassInvariant();
    CUserLock lock(&m_pImpl->m_UserLock);
    if (m_pImpl->m_rcpTGT.get() == nullptr)
        return TClientTicketPtr();
    return CopyOfUserTicket(*m_pImpl->m_rcpTGT);
}

void CTicketCache::RenewUserTicketWithCachedPassphrase(CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    TICKETCACHE_USER_CALL(m_pImpl->RenewUserTicketWithCachedPassphrase(pmbReceiveUpdatedAccountRecord));
}

void CTicketCache::RenewUserTicket(const std::string& sPassphrase, bool bSavePassphrase,
                                   CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    TICKETCACHE_USER_CALL(m_pImpl->RenewUserTicket(sPassphrase, bSavePassphrase, pmbReceiveUpdatedAccountRecord));
}

std::vector<char> CTicketCache::BuildChildEnvironment(bool bExportPassphrase)
{
    TICKETCACHE_USER_CALL(m_pImpl->BuildChildEnvironment(bExportPassphrase));
}

// The bracket's own calls take the instance's lock once more (it is re-entrant for the thread
// inside the bracket), so a call from another thread waits instead of racing with it.
#define TICKETCACHE_APP_CALL(expr)                               \
    AssertClassInvariant();                                      \
    CInstanceLock lock(*m_pImpl);                                \
    TICKETCACHE_EXIT_CHECK;                                      \
    return expr

// The instance's mutex is entered twice here and left once: the local lock returns its own entry,
// while the one from CImpl::BeginAccess lasts until EndAccess. The abort event covers both waits,
// for the instance's lock and for the application's mutex.
void CTicketCache::BeginAccess(uint32_t u32AppId, HANDLE hAbortEvent)
{
    AssertClassInvariant();
    CInstanceLock lock(*m_pImpl, hAbortEvent);
    TICKETCACHE_EXIT_CHECK;
    m_pImpl->BeginAccess(u32AppId, hAbortEvent);
}

// A thread outside the bracket waits here until the bracket is over and then gets a logic_error,
// unless it has opened one of its own.
CThreadSafeRefCountedPtr<CClientContentTicket> CTicketCache::GetCurrentTicket(uint32_t u32AppId)
{
    TICKETCACHE_APP_CALL(m_pImpl->GetCurrentTicket(u32AppId));
}

void CTicketCache::DiscardTicket(uint32_t u32AppId)
{
    TICKETCACHE_APP_CALL(m_pImpl->DiscardTicket(u32AppId));
}

// CImpl::EndAccess gives back the bracket's entry while this wrapper still holds its own, so the
// exit check runs before another thread can enter.
void CTicketCache::EndAccess(uint32_t u32AppId)
{
    TICKETCACHE_APP_CALL(m_pImpl->EndAccess(u32AppId));
}

} // namespace Zarn
