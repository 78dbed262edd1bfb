#include "MorvaneProto/Client/Dovrel/AccountImpl.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/Win32Helper.h"
#include "Common/Network/BlockingNetworkConnection.h"
#include "Common/Network/SocketWait.h"
#include "Common/Registry/RegistryExceptions.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/ContentDescriptionRecordFile.h"
#include "MorvaneProto/Client/Dovrel/DiskWork.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/RecordFile.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Src/ASCreateAccount.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "MorvaneProto/Client/Src/TicketProtectedRequests.h"
#include "MorvaneProto/Client/Src/TicketRefusedException.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>
#include <utility>

namespace Zarn {

const char* const g_szPreventOverwriteMFP = "PreventOverwriteMFP";
const char* const g_szAcceptDefaultCacheSize = "AcceptDefaultCacheSize";
const char* const g_szPreventCacheLoading = "PreventCacheLoading";
const char* const g_szEnableDesktopShortcuts = "EnableDesktopShortcuts";
const char* const g_szEnableStartMenuShortcuts = "EnableStartMenuShortcuts";
const char* const g_szRunOnFirstLaunch = "RunOnFirstLaunch";
const char* const g_szMRUKey = "MRU";

namespace {

const uint32_t s_nMRUSize = 4;

// At the end of the Windows session each socket step of the logout, and each wait for another
// client process's use of an application's tickets (ten steps), gets this long: the system
// gives a program a few seconds before it offers to end it.
const uint32_t cuSessionEndSocketStepMs = 400;

// The name of the object that every client process logged on as the user holds, one per
// client folder (whose registry file keeps the user's ticket) and user. Kernel-object names
// take no backslash and have a length limit: the text goes in as a hash.
std::string LogonHoldName(const std::string& sClientFolder, const std::string& sRootKey, const std::string& sUser)
{
    uint64_t u64Hash = 14695981039346656037ull;
    const std::string sText = sClientFolder + "\n" + sRootKey + "\n" + sUser;
    for (char c : sText)
    {
        u64Hash ^= static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)));
        u64Hash *= 1099511628211ull;
    }
    char szName[48] = {};
    snprintf(szName, sizeof szName, "TavonLogon_%08lx%08lx", static_cast<unsigned long>(u64Hash >> 32),
             static_cast<unsigned long>(u64Hash & 0xFFFFFFFFu));
    return szName;
}

// True for the server's refusal of the ticket or the passphrase; false for every other
// failure, a server that could not be reached or gave no answer among them, and a clock out of
// step with the server's, which says nothing of the passphrase.
bool IsRefusal(const std::exception_ptr& pFailure)
{
    try
    {
        std::rethrow_exception(pFailure);
    }
    catch (const CTicketRefusedException&)
    {
        return true;
    }
    catch (const CPreauthenticationFailedException& e)
    {
        return !e.IsClockOutOfStep();
    }
    catch (...)
    {
    }
    return false;
}

// The field of a record as a view of its own class.
template <class TChild>
std::unique_ptr<TChild> ChildOf(common::CMultiFieldBlob& parent, uint32_t uFieldId, const char* szWhat)
{
    common::CMultiFieldBlob::index_iterator it = parent.end();
    uint32_t uSize = 0;
    if (!parent.GetFieldData(uFieldId, &uSize, &it))
        throw common::CMultiFieldBlob::CBlobException(std::string("Record has no ") + szWhat);
    return std::unique_ptr<TChild>(new TChild(it, nullptr, 0));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The real windows.

int CAccountDialogs::ShowMessage(const std::string& sText, uint32_t uStyle)
{
    CErrorDlg dlg(nullptr);
    return static_cast<int>(dlg.DoModal(sText.c_str(), uStyle));
}

int CAccountDialogs::RunLogonDialog(const std::list<std::string>&, std::string&, std::string&, bool&)
{
    return IDCANCEL;
}

// ---------------------------------------------------------------------------------------------
// Construction.

CAccount::CImpl::CImpl(CAccount* pOwner, const TServices& Services)
    : m_pOwner(pOwner), m_bInitialized(false), m_bRememberPassphrase(false), m_SubscribeCallbackInfo{nullptr, nullptr},
      m_mbSerializedStrippedDownAccountRecord(0, nullptr), m_Services(Services)
{
    m_rcpTicketCache = Services.TicketCache ? Services.TicketCache : CTicketCache::GetSharedInstance();
    if (!m_Services.pContentDescriptionFile)
        m_Services.pContentDescriptionFile = &CContentDescriptionRecordFile::GetInstance();
    if (m_Services.sInstallPath.empty())
        m_Services.sInstallPath = GetClientFolder();
    if (!m_Services.pCacheProvider)
    {
        // Every cache it opens records an upgrade for the version change before the next launch.
        m_pOwnCacheProvider.reset(
            new COneFileCacheProvider(CCacheOneFileFixedBlock::TEnvironment(), &CLauncher::GetRolloverCallback()));
        m_Services.pCacheProvider = m_pOwnCacheProvider.get();
    }
    if (!m_Services.pCacheUserInterface)
    {
        m_pOwnCacheUserInterface.reset(new CCacheDialogs);
        m_Services.pCacheUserInterface = m_pOwnCacheUserInterface.get();
    }
    if (!m_Services.pUserInterface)
    {
        m_pOwnUserInterface.reset(new CAccountDialogs);
        m_Services.pUserInterface = m_pOwnUserInterface.get();
    }
    Invariant();
}

CAccount::CImpl::~CImpl()
{
    m_SubscribeCallbackInfo.m_pf = nullptr;
    // The loaders stop before anything they reach through the facade goes.
    m_pCacheManager.reset();
    ReleaseLogon();
}

void CAccount::CImpl::Invariant() const
{
    if (!m_bInitialized)
        return;
    ASSERT_CLASS_INVARIANT("NonNullRootRegKey", !m_sZarnRootRegKey.empty());
    ASSERT_CLASS_INVARIANT("NonNullRootDirPath", !m_sZarnRootDirPath.empty());
    ASSERT_CLASS_INVARIANT("NonNullRegistry", m_pRegistry.get() != nullptr);
    ASSERT_CLASS_INVARIANT("RootRegKeyExists", m_pRegistry && m_pRegistry->KeyExists(m_sZarnRootRegKey));
}

int CAccount::CImpl::ShowMessage(const std::string& sText, uint32_t uStyle)
{
    return m_Services.pUserInterface->ShowMessage(sText, uStyle);
}

CCacheManager& CAccount::CImpl::CacheManager()
{
    ASSERT_PRE_CONDITION("Initialized", m_pCacheManager != nullptr);
    if (!m_pCacheManager)
        throw std::logic_error("The account is not initialised");
    return *m_pCacheManager;
}

// ---------------------------------------------------------------------------------------------
// Initialisation and the subscription state.

void CAccount::CImpl::Init(const std::string& sRootRegKey, const std::string& sRootDirPath)
{
    Invariant();
    ASSERT_PRE_CONDITION("NotInitialized", !m_bInitialized);
    ASSERT_PRE_CONDITION("NonNullRootRegKey", !sRootRegKey.empty());
    ASSERT_PRE_CONDITION("NonNullRootDirPath", !sRootDirPath.empty());
    ASSERT_PRE_CONDITION("RootRegKeyNotSet", m_sZarnRootRegKey.empty() && m_sZarnRootDirPath.empty());

    m_sZarnRootRegKey = sRootRegKey;
    m_sZarnRootDirPath = sRootDirPath;
    m_pRegistry = m_Services.Registry ? m_Services.Registry : GetClientRegistry();
    if (!m_pCacheManager)
        m_pCacheManager.reset(new CCacheManager(m_pOwner, TCallbackInfo(), *m_Services.pCacheProvider,
                                                *m_Services.pCacheUserInterface, m_pRegistry));

    CContentDescriptionRecord record = m_Services.pContentDescriptionFile->GetLatestRecord();
    m_vecAllSubscriptions.clear();
    FillAllSubscriptions(record);

    m_bInitialized = true;
    Invariant();
}

void CAccount::CImpl::FillAllSubscriptions(CContentDescriptionRecord& record)
{
    CAllSubscriptionsRecord allSubscriptions(&record);
    m_vecAllSubscriptions.reserve(allSubscriptions.GetNumFields());
    CAllAppsRecord allApps(&record);
    for (common::CMultiFieldBlob::index_iterator it = allSubscriptions.begin(); !(it == allSubscriptions.end()); ++it)
    {
        CSubscriptionRecord subscription(it, nullptr, 0);
        m_vecAllSubscriptions.push_back(TSubscription(subscription, allApps));
    }
}

void CAccount::CImpl::RefreshContent()
{
    Invariant();
    ASSERT_PRE_CONDITION("Initialized", m_bInitialized);
    ASSERT_PRE_CONDITION("NonNullUserName", !m_sUserName.empty() && !m_sUserKeyName.empty());

    std::unique_ptr<CSubscriberAccountRecord> pAccount = GetAccountRecord();
    std::unique_ptr<CAccountSubscriptionsRecord> pHeld = ChildOf<CAccountSubscriptionsRecord>(
        *pAccount, CSubscriberAccountRecord::eAccountSubscriptionsRecord, "AccountSubscriptionsRecord");

    CContentDescriptionRecord record = m_Services.pContentDescriptionFile->GetLatestRecord();

    m_vecSubscribedSubscriptionNames.clear();
    m_SubscribedAppsMap.clear();
    m_vecAllSubscriptions.clear();
    FillAllSubscriptions(record);

    for (common::CMultiFieldBlob::index_iterator it = pHeld->begin(); !(it == pHeld->end()); ++it)
    {
        // The offered list was just built from the same record: its names are the record's.
        const uint32_t uSubscriptionId = it.GetNumericFieldName();
        auto itOffered = std::find_if(m_vecAllSubscriptions.begin(), m_vecAllSubscriptions.end(),
                                      [&](const TSubscription& s) { return s.SubscriptionId == uSubscriptionId; });
        if (itOffered == m_vecAllSubscriptions.end())
            throw common::CMultiFieldBlob::CBlobException("The account holds subscription " +
                                                          std::to_string(uSubscriptionId) + ", which is not offered");
        const std::string sName = itOffered->Name;
        m_vecSubscribedSubscriptionNames.push_back(sName);
        const TSubscription& held = GetSubscription(sName);
        for (const TApp& App : held.Apps)
        {
            if (!AddSubscribedApp(App, sName))
                CreateShortcuts(App);
        }
    }
    // A version published since the loaders started: they open the cache for it from now on,
    // so that none takes back a cache that a launch has brought to the new version.
    if (m_pCacheManager)
        for (const auto& entry : m_SubscribedAppsMap)
            m_pCacheManager->UpdateApp(entry.second.App);
    Invariant();
}

// ---------------------------------------------------------------------------------------------
// The stored account record.

std::string CAccount::CImpl::GetAccountFilePath() const
{
    ASSERT_PRE_CONDITION("NonNullUserName", !m_sUserName.empty());
    // Derived from the user at every use: a record never lands in another user's file.
    return m_Services.sInstallPath + "\\" + GetAccountFileName(m_sUserName);
}

void CAccount::CImpl::LoadAccountRecordFile()
{
    if (m_mbSerializedStrippedDownAccountRecord.GetSize() != 0)
        return;
    CMallocedBlock mbFile(0, nullptr);
    if (!ReadRecordFile(GetAccountFilePath(), cuMaxAccountFileSize, mbFile))
        return;
    m_mbSerializedStrippedDownAccountRecord.Swap(mbFile);
}

void CAccount::CImpl::StoreAccountRecord(CMallocedBlock& mbRecord)
{
    CMallocedBlock& mbStored = m_mbSerializedStrippedDownAccountRecord;
    if (mbRecord.GetSize() == 0)
        return;
    if (mbRecord.GetSize() == mbStored.GetSize() &&
        std::equal(mbRecord.GetBlock(), mbRecord.GetBlock() + mbRecord.GetSize(), mbStored.GetBlock()))
        return;
    // Checked before it replaces anything: a record that fails leaves the held one and its file.
    {
        CSubscriberAccountRecord check(common::CMultiFieldBlob::eCopyImmediately, mbRecord.GetBlock(),
                                       mbRecord.GetSize(), nullptr, 1, nullptr, 0);
    }
    mbStored.Swap(mbRecord);
    const std::string sPath = GetAccountFilePath();
    const std::shared_ptr<const std::vector<uint8_t>> pBytes =
        std::make_shared<const std::vector<uint8_t>>(mbStored.GetBlock(), mbStored.GetBlock() + mbStored.GetSize());
    try
    {
        RunDiskWork("Saving your account", [sPath, pBytes] {
            WriteRecordFile(sPath, pBytes->data(), static_cast<uint32_t>(pBytes->size()));
        });
    }
    catch (const common::CErrorCodeException&)
    {
        // The record in memory serves; the file is written again with the next new record.
    }
}

std::unique_ptr<CSubscriberAccountRecord> CAccount::CImpl::GetAccountRecord()
{
    LoadAccountRecordFile();
    return std::unique_ptr<CSubscriberAccountRecord>(new CSubscriberAccountRecord(
        common::CMultiFieldBlob::eCopyImmediately, m_mbSerializedStrippedDownAccountRecord.GetBlock(),
        m_mbSerializedStrippedDownAccountRecord.GetSize(), nullptr, 1, nullptr, 0));
}

bool CAccount::CImpl::IsAdministrator(const std::string& sUser)
{
    LoadAccountRecordFile();
    ASSERT_PRE_CONDITION("m_mbSerializedStrippedDownAccountRecord.GetSize()",
                         m_mbSerializedStrippedDownAccountRecord.GetSize() != 0);
    std::unique_ptr<CSubscriberAccountRecord> pAccount = GetAccountRecord();
    std::unique_ptr<CAccountUsersRecord> pUsers =
        ChildOf<CAccountUsersRecord>(*pAccount, CSubscriberAccountRecord::eAccountUsersRecord, "AccountUsersRecord");
    for (common::CMultiFieldBlob::index_iterator it = pUsers->begin(); !(it == pUsers->end()); ++it)
    {
        if (it.GetStringFieldName() != sUser)
            continue;
        CAccountUserRecord user(it);
        user.ValidateFields(nullptr, 0);
        return (user.GetUserType() & CAccountUserRecord::cu16UserTypeAdministrator) != 0;
    }
    throw common::CMultiFieldBlob::CBlobException("User " + sUser + " is not in the account record");
}

// ---------------------------------------------------------------------------------------------
// The map of held applications and the subscription lists.

bool CAccount::CImpl::AddSubscribedApp(const TApp& App, const std::string& sSubscription)
{
    auto it = m_SubscribedAppsMap.find(App.AppId);
    if (it != m_SubscribedAppsMap.end())
    {
        it->second.SubscriptionNames.push_back(sSubscription);
        return true;
    }
    TSubscribedApp entry;
    entry.App = App;
    entry.SubscriptionNames.push_back(sSubscription);
    const bool bInserted = m_SubscribedAppsMap.insert(std::make_pair(App.AppId, entry)).second;
    DEBUG_ASSERT(bInserted);
    return false;
}

TApp& CAccount::CImpl::GetSubscribedApp(uint32_t uAppId)
{
    auto it = m_SubscribedAppsMap.find(uAppId);
    ASSERT_PRE_CONDITION("m_SubscribedAppsMap.find( uAppId ) != m_SubscribedAppsMap.end()",
                         it != m_SubscribedAppsMap.end());
    if (it == m_SubscribedAppsMap.end())
        throw std::runtime_error("Application " + std::to_string(uAppId) + " is not subscribed");
    return it->second.App;
}

bool CAccount::CImpl::RemoveAppSubscription(const TApp& App, const std::string& sSubscription)
{
    auto it = m_SubscribedAppsMap.find(App.AppId);
    ASSERT_PRE_CONDITION("m_SubscribedAppsMap.find( App.GetAppId() ) != m_SubscribedAppsMap.end()",
                         it != m_SubscribedAppsMap.end());
    if (it == m_SubscribedAppsMap.end())
        return false;
    std::vector<std::string>& vecNames = it->second.SubscriptionNames;
    auto itName = std::find(vecNames.begin(), vecNames.end(), sSubscription);
    if (itName != vecNames.end())
        vecNames.erase(itName);
    if (!vecNames.empty())
        return false;
    m_SubscribedAppsMap.erase(it);
    return true;
}

void CAccount::CImpl::RemoveSubscriptionName(const TSubscription& Subscription)
{
    ASSERT_PRE_CONDITION("!Subscription.GetName().empty()", !Subscription.Name.empty());
    auto it = std::find(m_vecSubscribedSubscriptionNames.begin(), m_vecSubscribedSubscriptionNames.end(),
                        Subscription.Name);
    if (it != m_vecSubscribedSubscriptionNames.end())
        m_vecSubscribedSubscriptionNames.erase(it);
}

TSubscription& CAccount::CImpl::GetSubscription(const std::string& sName)
{
    for (TSubscription& Subscription : m_vecAllSubscriptions)
        if (Subscription.Name == sName)
            return Subscription;
    throw std::runtime_error("Subscription " + sName + " does not exist");
}

// ---------------------------------------------------------------------------------------------
// Logons.

std::string CAccount::CImpl::DeleteKeyQuietly(const std::string& sKey)
{
    // A tree delete is refused, whole, while another thread holds one of its keys past the
    // keys' wait or waits for one (a loader's content tickets, say): it is tried again, so
    // that a holder that lets go meanwhile has its key go too. What still stands after is the
    // caller's to tell. A key that is not there (or no longer) is deleted.
    const int cnTries = 2;
    const DWORD cdwPauseMs = 250;
    const registry::RegistryHandle rcpRegistry = m_pRegistry;
    const std::shared_ptr<std::string> psLeft = std::make_shared<std::string>();
    try
    {
        RunDiskWork("Saving your subscriptions", [rcpRegistry, sKey, psLeft] {
            for (int nTry = 1;; ++nTry)
            {
                try
                {
                    if (!rcpRegistry->KeyExists(sKey))
                    {
                        psLeft->clear();
                        return;
                    }
                    rcpRegistry->DeleteKeyTree(sKey);
                    psLeft->clear();
                    return;
                }
                catch (const std::exception& e)
                {
                    *psLeft = e.what();
                }
                if (nTry >= cnTries)
                    return;
                ::Sleep(cdwPauseMs);
            }
        });
    }
    catch (const std::exception& e)
    {
        if (psLeft->empty())
            *psLeft = e.what();
    }
    return *psLeft;
}

void CAccount::CImpl::ClearUserState()
{
    ReleaseLogon();
    m_sUserName.clear();
    m_sUserKeyName.clear();
    m_SubscribedAppsMap.clear();
    m_vecSubscribedSubscriptionNames.clear();
    // The held record belongs to the user who leaves: the next user's comes from the server or
    // from that user's own file.
    m_mbSerializedStrippedDownAccountRecord.Resize(0);
}

bool CAccount::CImpl::LoginWithSavedPassphrase(const std::string& sUser)
{
    Invariant();
    ASSERT_PRE_CONDITION("!IsLoggedIn()", m_sUserName.empty());
    ASSERT_PRE_CONDITION("NonNullUserName", !sUser.empty());

    CMallocedBlock mbRecord(0, nullptr);
    try
    {
        const CThreadSafeRefCountedPtr<CTicketCache> rcpTickets = m_rcpTicketCache;
        const std::shared_ptr<bool> pbSelected = std::make_shared<bool>(false);
        try
        {
            CAuthServerWait::FetchRecord(
                "Logging on as " + sUser,
                [rcpTickets, sUser, pbSelected](CMallocedBlock* pmb) { *pbSelected = rcpTickets->SetUser(sUser, pmb); },
                &mbRecord);
        }
        catch (...)
        {
            // A renewal of the ticket that failed leaves the user selected there. A passphrase
            // the server no longer takes is dropped and asked for; a renewal that never got
            // an answer, or that the user cancelled, keeps it for the next start.
            if (m_rcpTicketCache->GetUser() != sUser)
                throw;
            const bool bRefused = IsRefusal(std::current_exception());
            ReleaseTicketCacheUser(bRefused);
            if (!bRefused)
                throw;
            Invariant();
            return false;
        }
        if (!*pbSelected)
            return false;
        const bool bKept = m_rcpTicketCache->IsPassphraseSaved();
        // A logon whose passphrase the user chose not to keep lasts only as long as a client
        // process of it: with none left (the last one ended by Exit, by the session's end, or
        // killed), it is dropped and the passphrase asked for.
        if (!HoldLogon(sUser) && !bKept)
        {
            DropUnheldLogon();
            return false;
        }
        m_sUserName = sUser;
        m_sUserKeyName = GetUserKeyName(m_sZarnRootRegKey, sUser);
        m_bRememberPassphrase = bKept;
        bool bRefused = false;
        try
        {
            // Whatever the previous user left is not this user's record.
            m_mbSerializedStrippedDownAccountRecord.Resize(0);
            // A ticket that was not just renewed may be one the server no longer knows (a
            // server that lost its state refuses it): every action of a main window over it
            // would fail.
            bRefused = mbRecord.GetSize() == 0 && !ConfirmSavedTicket(mbRecord);
            if (!bRefused)
            {
                StoreAccountRecord(mbRecord);
                RefreshContent();
            }
        }
        catch (...)
        {
            // Only the server's refusal drops what is kept: a server out of reach, or one the
            // user gave up waiting for, leaves the ticket and passphrase for the next start.
            ClearUserState();
            ReleaseTicketCacheUser(IsRefusal(std::current_exception()));
            throw;
        }
        if (bRefused)
        {
            // The refused ticket and a passphrase the server no longer takes are dropped; the
            // user's name stays first among the recent users, for the logon dialog.
            ClearUserState();
            m_bRememberPassphrase = false;
            ReleaseTicketCacheUser(true);
            Invariant();
            return false;
        }
        m_pRegistry->CreateKey(GetMRUKeyName(), false);
        m_pRegistry->SetStringValue(GetMRUKeyName(), "MRU_0", sUser);
    }
    catch (const common::CMultiFieldBlob::CBlobException&)
    {
    }
    catch (const registry::CException&)
    {
    }
    Invariant();
    return !m_sUserName.empty();
}

bool CAccount::CImpl::ConfirmSavedTicket(CMallocedBlock& mbRecord)
{
    try
    {
        // Only the ticket is in question: the logon goes on from the saved record as ever,
        // and the main window's refresh brings the server's.
        CMallocedBlock mbChecked(0, nullptr);
        FetchAccountRecord(&mbChecked);
        return true;
    }
    catch (const CTicketRefusedException&)
    {
    }
    catch (const CUserCancelledException&)
    {
        throw;
    }
    catch (const std::exception&)
    {
        // No answer, or one that does not read, is no refusal: the logon goes on from what
        // was saved, as it would without a server, and the first action that needs one says
        // what is wrong. A server that took the check and let it run out of time would make
        // the catalogue after it wait as long again: the start ends here instead.
        if (IsNoAnswer(std::current_exception()))
            throw;
        return true;
    }
    if (!m_rcpTicketCache->IsPassphraseCached())
        return false;
    // A kept passphrase gets a new ticket, unless the server no longer takes it either.
    try
    {
        const CThreadSafeRefCountedPtr<CTicketCache> rcpTickets = m_rcpTicketCache;
        CAuthServerWait::FetchRecord(
            "Renewing your logon",
            [rcpTickets](CMallocedBlock* pmb) { rcpTickets->RenewUserTicketWithCachedPassphrase(pmb); }, &mbRecord);
        return true;
    }
    catch (const CPreauthenticationFailedException& e)
    {
        // A clock out of step keeps ticket and passphrase: the caller tells the user of it.
        if (e.IsClockOutOfStep())
            throw;
        mbRecord.Resize(0);
        return false;
    }
}

void CAccount::CImpl::Login(const std::string& sUser, const std::string& sPassphrase, bool bRemember,
                            int64_t* pi64ClockOffset, int64_t* pi64AllowedSkew)
{
    ASSERT_PRE_CONDITION("!IsLoggedIn()", m_sUserName.empty());
    const std::string sUserKey = GetUserKeyName(m_sZarnRootRegKey, sUser);
    bool bCreatedKey = false;
    if (!m_pRegistry->KeyExists(sUserKey))
    {
        m_pRegistry->CreateKey(sUserKey, false);
        bCreatedKey = true;
    }
    CMallocedBlock mbRecord(0, nullptr);
    try
    {
        // The clock's figures travel with the exchange: it may outlive the caller's wait.
        const std::shared_ptr<std::pair<int64_t, int64_t>> pClock = std::make_shared<std::pair<int64_t, int64_t>>(0, 0);
        const CThreadSafeRefCountedPtr<CTicketCache> rcpTickets = m_rcpTicketCache;
        CAuthServerWait::FetchRecord(
            "Logging on as " + sUser,
            [rcpTickets, sUser, sPassphrase, bRemember, pClock](CMallocedBlock* pmb) {
                rcpTickets->Login(sUser, sPassphrase, pmb, bRemember, &pClock->first, &pClock->second);
            },
            &mbRecord);
        if (pi64ClockOffset)
            *pi64ClockOffset = pClock->first;
        if (pi64AllowedSkew)
            *pi64AllowedSkew = pClock->second;
    }
    catch (const CUserCancelledException&)
    {
        // A logon the server granted as the user gave up on it is given back: the user stays
        // at the logon dialog, and the next logon finds nobody logged on.
        try
        {
            if (!m_rcpTicketCache->GetUser().empty())
                m_rcpTicketCache->Logout();
        }
        catch (const std::exception&)
        {
        }
        if (bCreatedKey)
            DeleteKeyQuietly(sUserKey);
        throw;
    }
    catch (...)
    {
        if (bCreatedKey)
            DeleteKeyQuietly(sUserKey);
        throw;
    }

    m_bRememberPassphrase = bRemember;
    m_sUserName = sUser;
    m_sUserKeyName = sUserKey;
    try
    {
        HoldLogon(sUser);
        m_mbSerializedStrippedDownAccountRecord.Resize(0);
        StoreAccountRecord(mbRecord);
        m_pRegistry->CreateKey(GetMRUKeyName(), false);
        m_pRegistry->SetStringValue(GetMRUKeyName(), "MRU_0", m_sUserName);
        RefreshContent();
    }
    catch (...)
    {
        // A logon that fails part-way leaves nobody logged on, here or in the ticket cache.
        // What the server accepted stays stored (the user's key with it) unless the server
        // refused it after all: the next start that reaches the server takes it up.
        ClearUserState();
        m_bRememberPassphrase = false;
        const bool bRefused = IsRefusal(std::current_exception());
        ReleaseTicketCacheUser(bRefused);
        if (bRefused && bCreatedKey)
            DeleteKeyQuietly(sUserKey);
        throw;
    }
}

bool CAccount::CImpl::EnsureUserTicket()
{
    if (!m_rcpTicketCache->IsUserTicketExpired())
        return true;
    CMallocedBlock mbRecord(0, nullptr);
    const CThreadSafeRefCountedPtr<CTicketCache> rcpTickets = m_rcpTicketCache;
    if (m_rcpTicketCache->IsPassphraseCached())
    {
        CAuthServerWait::FetchRecord(
            "Renewing your logon",
            [rcpTickets](CMallocedBlock* pmb) { rcpTickets->RenewUserTicketWithCachedPassphrase(pmb); }, &mbRecord);
        StoreAccountRecord(mbRecord);
        return true;
    }
    std::list<std::string> lUsers;
    GetMRUUsers(lUsers);
    std::string sUser;
    std::string sPassphrase;
    bool bRemember = m_bRememberPassphrase;
    if (m_Services.pUserInterface->RunLogonDialog(lUsers, sUser, sPassphrase, bRemember) != IDOK)
        return false;
    CAuthServerWait::FetchRecord(
        "Logging on",
        [rcpTickets, sPassphrase, bRemember](CMallocedBlock* pmb) { rcpTickets->RenewUserTicket(sPassphrase, bRemember, pmb); },
        &mbRecord);
    return true;
}

void CAccount::CImpl::FetchAccountRecord(CMallocedBlock* pmbRecord)
{
    const TClientTicketPtr pTicket = m_rcpTicketCache->GetUserTicket();
    CAuthServerWait::FetchRecord("Refreshing your account",
                                 [pTicket](CMallocedBlock* pmb) { ASRefreshAccountRecord(pTicket, pmb); }, pmbRecord);
}

bool CAccount::CImpl::RefreshAccountRecord()
{
    try
    {
        CMallocedBlock mbRecord(0, nullptr);
        FetchAccountRecord(&mbRecord);
        const std::map<uint32_t, TSubscribedApp> previous = m_SubscribedAppsMap;
        StoreAccountRecord(mbRecord);
        RefreshContent();
        for (const auto& entry : previous)
            if (m_SubscribedAppsMap.find(entry.first) == m_SubscribedAppsMap.end())
                RemoveShortcuts(entry.second.App);
        RemoveStaleStartMenuFolders();
    }
    catch (const common::CCommException&)
    {
        // Only the server's refusal of the ticket means that the logon has gone; a connection
        // that could not be made or was cut off is the network's failure, and told as one.
        if (IsNetworkFailure(std::current_exception()))
            throw CNetworkFailureException();
        return false;
    }
    return true;
}

void CAccount::CImpl::Logout(bool bToExit, const std::function<void()>& fnOnTheWayOut)
{
    ASSERT_PRE_CONDITION("IsLoggedIn()", !m_sUserName.empty());
    // Every application is checked before anything changes.
    for (const auto& entry : m_SubscribedAppsMap)
        if (m_pCacheManager && m_pCacheManager->IsAppCacheInUse(entry.first))
            throw std::runtime_error("The application " + entry.second.App.Name + " is currently in use. ");
    // The loaders stop without the user's choice per application being written over.
    if (m_pCacheManager)
        for (const auto& entry : m_SubscribedAppsMap)
            if (m_pCacheManager->IsLoadingEnabled(entry.first))
                m_pCacheManager->DisableApp(entry.second.App, false);

    // At an Exit the tickets go on this thread while the server is told: a thread of their own,
    // its start and its end told back, cost more than the work at a busy moment, and the window
    // that the disk work would keep answering is on its way out. The server gets the ticket's
    // own copy, which the removal leaves be; a failure of either is told after both.
    const CThreadSafeRefCountedPtr<CTicketCache> rcpTicketCache = m_rcpTicketCache;
    std::string sRemovalFailure;
    std::exception_ptr pRemovalFault;
    bool bRemoved = false;
    const std::function<void()> fnRemoveHere = [&] {
        if (fnOnTheWayOut)
            fnOnTheWayOut();
        try
        {
            rcpTicketCache->Logout();
        }
        catch (const std::runtime_error& e)
        {
            sRemovalFailure = e.what();
        }
        catch (...)
        {
            pRemovalFault = std::current_exception();
        }
        bRemoved = true;
    };

    std::string sErrors;
    try
    {
        TClientTicketPtr pTicket = m_rcpTicketCache->GetUserTicket();
        if (pTicket && !m_rcpTicketCache->IsUserTicketExpired())
            CAuthServerWait::Run("Logging out", [pTicket] { ASLogout(pTicket); },
                                 bToExit ? fnRemoveHere : std::function<void()>());
    }
    catch (const CUserCancelledException&)
    {
        // The user gave up on telling the server: the logon still ends here, and the server
        // lets the ticket lapse.
    }
    catch (const std::runtime_error& e)
    {
        sErrors += FailureText(e);
    }
    if (bToExit)
    {
        // No exchange, or none that got under way.
        if (!bRemoved)
            fnRemoveHere();
        if (pRemovalFault)
            std::rethrow_exception(pRemovalFault);
        if (!sRemovalFailure.empty())
            sErrors += (sErrors.empty() ? "" : "\n") + sRemovalFailure;
    }
    else
    {
        try
        {
            // The tickets' registry keys go with their flushes off the window's thread.
            RunDiskWork("Logging out", [rcpTicketCache] { rcpTicketCache->Logout(); });
        }
        catch (const std::runtime_error& e)
        {
            // Each error on a line of its own.
            sErrors += (sErrors.empty() ? "" : "\n") + std::string(e.what());
        }
    }
    ClearUserState();
    if (!sErrors.empty())
    {
        ShowMessage("Error(s) when logging out:\n\n" + sErrors, MB_OK | MB_ICONEXCLAMATION);
    }
}

void CAccount::CImpl::LogoutAtSessionEnd()
{
    if (m_sUserName.empty())
        return;
    // The session's end ends every application with it, so one in use holds nothing back;
    // the loaders stop without the user's choice per application being written over.
    if (m_pCacheManager)
    {
        for (const auto& entry : m_SubscribedAppsMap)
        {
            try
            {
                if (m_pCacheManager->IsLoadingEnabled(entry.first))
                    m_pCacheManager->DisableApp(entry.second.App, false);
            }
            catch (const std::exception&)
            {
            }
        }
    }
    const uint32_t uSocketStepMs = common::GetSocketTimeoutMs();
    common::SetSocketTimeoutMs(cuSessionEndSocketStepMs);
    // The end came in a wait of an action (one of its disk works, say): the action is settled
    // first, with the user it began with, and then called off, so that it never goes on
    // without one.
    SettleActionBeneath();
    // The ticket leaves this machine first: the process may be ended at any moment from here,
    // and the server is told in what time is left.
    TClientTicketPtr pTicket;
    bool bTellServer = false;
    try
    {
        pTicket = m_rcpTicketCache->GetUserTicket();
        bTellServer = pTicket && !m_rcpTicketCache->IsUserTicketExpired();
    }
    catch (const std::exception&)
    {
    }
    try
    {
        m_rcpTicketCache->Logout();
    }
    catch (const std::exception&)
    {
    }
    ClearUserState();
    if (bTellServer)
    {
        try
        {
            ASLogout(pTicket);
        }
        catch (const std::exception&)
        {
        }
    }
    common::SetSocketTimeoutMs(uSocketStepMs);
}

// Every client process logged on as a user holds a named object of that logon until it logs
// out or ends, however it ends: the system lets go of a killed process's hold too. True when
// another process held it already.
bool CAccount::CImpl::HoldLogon(const std::string& sUser)
{
    ReleaseLogon();
    m_hLogonHold = ::CreateMutexA(nullptr, FALSE, LogonHoldName(GetClientFolder(), m_sZarnRootRegKey, sUser).c_str());
    return m_hLogonHold && ::GetLastError() == ERROR_ALREADY_EXISTS;
}

void CAccount::CImpl::ReleaseLogon()
{
    if (m_hLogonHold)
        ::CloseHandle(m_hLogonHold);
    m_hLogonHold = nullptr;
}

// The ticket cache has selected a user whose logon no process holds: the ticket is dropped
// here and at the server. Nothing of it is the user's to see; the logon dialog follows.
void CAccount::CImpl::DropUnheldLogon()
{
    ReleaseLogon();
    TClientTicketPtr pTicket = m_rcpTicketCache->GetUserTicket();
    try
    {
        m_rcpTicketCache->Logout();
    }
    catch (const std::exception&)
    {
    }
    if (pTicket)
    {
        try
        {
            CAuthServerWait::Run("Logging out", [pTicket] { ASLogout(pTicket); });
        }
        catch (const std::exception&)
        {
            // The user's Cancel among them: the server lets the ticket lapse.
        }
    }
}

void CAccount::CImpl::ReleaseTicketCacheUser(bool bRefused)
{
    try
    {
        if (bRefused)
            m_rcpTicketCache->Logout();
        else
            m_rcpTicketCache->ForgetUser();
    }
    catch (const std::exception&)
    {
    }
}

bool CAccount::CImpl::CreateAccount(const std::string& sAccountName, const std::string& sPassphrase)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullAccountName", !sAccountName.empty());
    ASSERT_PRE_CONDITION("NonNullPassphrase", !sPassphrase.empty());
    // The answer travels with the exchange: it may outlive the caller's wait.
    const std::shared_ptr<bool> pbCreated = std::make_shared<bool>(false);
    CAuthServerWait::Run("Creating your account", [pbCreated, sAccountName, sPassphrase] {
        *pbCreated = ASCreateAccount(sAccountName, sAccountName, sPassphrase);
    });
    Invariant();
    return *pbCreated;
}

bool CAccount::CImpl::DeleteAccount()
{
    Invariant();
    ASSERT_PRE_CONDITION("IsLoggedIn()", !m_sUserName.empty());
    if (!EnsureUserTicket())
        return false;
    if (!IsAdministrator(m_sUserName))
    {
        ShowMessage("Only an Account Administrator may delete the account.", MB_OK | MB_ICONHAND);
        return false;
    }
    if (ShowMessage("This will unsubscribe you from all applications and remove your account from the system.\n"
                    "Are you sure you want to continue?",
                    MB_YESNO | MB_ICONQUESTION) != IDYES)
        return false;

    try
    {
        for (const auto& entry : m_SubscribedAppsMap)
            if (CacheManager().IsAppCacheInUse(entry.first))
                throw std::runtime_error("The application " + entry.second.App.Name + " is currently in use. ");
        const TClientTicketPtr pTicket = m_rcpTicketCache->GetUserTicket();
        CAuthServerWait::Run("Deleting your account", [pTicket] { ASDeleteAccount(pTicket); });
    }
    catch (const CUserCancelledException&)
    {
        // The user gave up on the server: the account stays as the client knows it, and the
        // next refresh finds what the server made of the request.
        Invariant();
        return false;
    }
    catch (const std::exception& e)
    {
        const std::string sText = FailureText(e);
        if (!sText.empty())
        {
            ShowMessage("Error(s) when deleting account:\n\n" + sText, MB_OK | MB_ICONEXCLAMATION);
        }
        Invariant();
        return false;
    }

    // The account is gone on the server: from here the client cleans up and logs out locally
    // whatever fails, and reports the failures as warnings.
    std::string sWarnings;
    const std::vector<std::string> vecNames = m_vecSubscribedSubscriptionNames;
    std::vector<std::string> vecDone;
    for (const std::string& sName : vecNames)
    {
        if (std::find(vecDone.begin(), vecDone.end(), sName) != vecDone.end())
            continue;
        vecDone.push_back(sName);
        try
        {
            const TSubscription Subscription = GetSubscription(sName);
            RemoveAppsOfSubscription(&Subscription.Apps, sName, true);
            RemoveSubscriptionName(Subscription);
        }
        catch (const std::exception& e)
        {
            sWarnings += std::string(e.what()) + "\n";
        }
    }
    const std::string sUserKey = m_sUserKeyName;
    // No logout is sent: the server ended the account's sessions with the account.
    if (m_pCacheManager)
        for (const auto& entry : m_SubscribedAppsMap)
            m_pCacheManager->RemoveApp(entry.first);
    try
    {
        m_rcpTicketCache->Logout();
    }
    catch (const std::exception& e)
    {
        sWarnings += std::string(e.what()) + "\n";
    }
    ClearUserState();
    const std::string sKeyLeft = DeleteKeyQuietly(sUserKey);
    if (!sKeyLeft.empty())
    {
        // The user's key stays, but never the logon sealed in it: its ticket and remembered
        // passphrase go value by value, and the user hears of whatever stays.
        sWarnings += "The account's data under " + sUserKey + " could not be removed: " + sKeyLeft + "\n";
        const registry::RegistryHandle rcpRegistry = m_pRegistry;
        const std::shared_ptr<std::string> psSealedLeft = std::make_shared<std::string>();
        try
        {
            RunDiskWork("Saving your subscriptions", [rcpRegistry, sUserKey, psSealedLeft] {
                for (const char* szValue : {CTicketCache::s_sPassphraseValueName, CTicketCache::s_sTGTValueName})
                {
                    try
                    {
                        if (rcpRegistry->ValueExists(sUserKey, szValue))
                            rcpRegistry->DeleteValue(sUserKey, szValue);
                    }
                    catch (const std::exception& e)
                    {
                        *psSealedLeft += std::string(e.what()) + "\n";
                    }
                }
            });
        }
        catch (const std::exception& e)
        {
            *psSealedLeft += std::string(e.what()) + "\n";
        }
        if (!psSealedLeft->empty())
            sWarnings += "The logon saved on this computer (its ticket and remembered passphrase) could not be "
                         "removed:\n" + *psSealedLeft;
    }
    try
    {
        m_pRegistry->DeleteValueNoThrow(GetMRUKeyName(), "MRU_0");
        RemoveFirstMRUUser(true);
    }
    catch (const std::exception& e)
    {
        sWarnings += std::string(e.what()) + "\n";
    }
    if (!sWarnings.empty())
        ShowMessage("The account was deleted, but cleaning up after it failed:\n\n" + sWarnings,
                    MB_OK | MB_ICONEXCLAMATION);
    Invariant();
    return true;
}

// ---------------------------------------------------------------------------------------------
// Recent users.

std::string CAccount::CImpl::GetMRUKeyName() const
{
    return m_sZarnRootRegKey + "\\" + g_szMRUKey;
}

void CAccount::CImpl::GetMRUValueNames(std::list<std::string>& lNames)
{
    ASSERT_PRE_CONDITION("lMRUValues.empty()", lNames.empty());
    for (uint32_t i = 0; i < s_nMRUSize; ++i)
        lNames.push_back("MRU_" + std::to_string(i));
    ASSERT_POST_CONDITION("lMRUValues.size() == s_nMRUSize", lNames.size() == s_nMRUSize);
}

void CAccount::CImpl::GetMRUUsers(std::list<std::string>& lUsers)
{
    const std::string sKey = GetMRUKeyName();
    if (!m_pRegistry->KeyExists(sKey))
        return;
    std::list<std::string> lNames;
    GetMRUValueNames(lNames);
    for (const std::string& sName : lNames)
    {
        if (!m_pRegistry->ValueExists(sKey, sName))
            continue;
        std::string sUser;
        m_pRegistry->GetStringValue(sKey, sName, sUser);
        if (!sUser.empty())
            lUsers.push_back(sUser);
    }
}

void CAccount::CImpl::AddUserToMRU(std::list<std::string>& lUsers, const std::string& sUser)
{
    auto it = std::find(lUsers.begin(), lUsers.end(), sUser);
    if (it != lUsers.end())
        lUsers.erase(it);
    if (lUsers.size() == s_nMRUSize)
        lUsers.pop_back();
    lUsers.push_front(sUser);
    SaveMRU(lUsers);
}

void CAccount::CImpl::SaveMRU(const std::list<std::string>& lUsers)
{
    const std::string sKey = GetMRUKeyName();
    m_pRegistry->CreateKey(sKey, false);
    if (lUsers.size() > s_nMRUSize)
        return;
    uint32_t i = 0;
    for (const std::string& sUser : lUsers)
    {
        if (sUser.empty())
            continue;
        m_pRegistry->SetStringValue(sKey, "MRU_" + std::to_string(i), sUser);
        ++i;
    }
}

void CAccount::CImpl::RemoveFirstMRUUser(bool bShiftUp)
{
    if (!bShiftUp)
        return;
    const std::string sKey = GetMRUKeyName();
    if (!m_pRegistry->KeyExists(sKey))
        return;
    for (uint32_t i = 0; i < s_nMRUSize; ++i)
    {
        const std::string sNext = "MRU_" + std::to_string(i + 1);
        if (i + 1 < s_nMRUSize && m_pRegistry->ValueExists(sKey, sNext))
        {
            std::string sUser;
            m_pRegistry->GetStringValue(sKey, sNext, sUser);
            m_pRegistry->SetStringValue(sKey, "MRU_" + std::to_string(i), sUser);
            continue;
        }
        m_pRegistry->DeleteValueNoThrow(sKey, "MRU_" + std::to_string(i));
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// The facade.

CAccount::CAccount() : m_pImpl(new CImpl(this, TServices()))
{
    Invariant();
}

CAccount::CAccount(const TServices& Services) : m_pImpl(new CImpl(this, Services))
{
    Invariant();
}

CAccount::~CAccount()
{
    delete m_pImpl;
    m_pImpl = nullptr;
}

void CAccount::Invariant() const
{
    m_pImpl->Invariant();
}

void CAccount::Init(const std::string& sRootRegKey, const std::string& sRootDirPath)
{
    m_pImpl->Init(sRootRegKey, sRootDirPath);
}

void CAccount::AddUserToMRU(std::list<std::string>& lUsers, const std::string& sUser)
{
    m_pImpl->AddUserToMRU(lUsers, sUser);
}

void CAccount::GetMRUUsers(std::list<std::string>& lUsers)
{
    m_pImpl->GetMRUUsers(lUsers);
}

void CAccount::RemoveFirstMRUUser(bool bShiftUp)
{
    m_pImpl->RemoveFirstMRUUser(bShiftUp);
}

// The facade's actions that may wait for the server more than once (the exchange, then the
// catalogue) show their waits in one dialog.

bool CAccount::LoginWithSavedPassphrase(const std::string& sUser)
{
    CCacheOpeningThread::CSharedDialog SharedDialog;
    return m_pImpl->LoginWithSavedPassphrase(sUser);
}

bool CAccount::CreateAccount(const std::string& sUniqueAccountName, const std::string& sPassphrase)
{
    return m_pImpl->CreateAccount(sUniqueAccountName, sPassphrase);
}

bool CAccount::DeleteAccount()
{
    CCacheOpeningThread::CSharedDialog SharedDialog;
    return m_pImpl->DeleteAccount();
}

bool CAccount::IsLoggedIn() const
{
    return !m_pImpl->m_sUserName.empty();
}

void CAccount::Login(const std::string& sUser, const std::string& sPassphrase, bool bRememberPassphrase,
                     int64_t* pi64ClockOffset, int64_t* pi64AllowedClockSkew)
{
    CCacheOpeningThread::CSharedDialog SharedDialog;
    m_pImpl->Login(sUser, sPassphrase, bRememberPassphrase, pi64ClockOffset, pi64AllowedClockSkew);
}

void CAccount::Logout()
{
    m_pImpl->Logout();
}

void CAccount::LogoutToExit(const std::function<void()>& fnOnTheWayOut)
{
    m_pImpl->Logout(true, fnOnTheWayOut);
}

void CAccount::LogoutAtSessionEnd()
{
    m_pImpl->LogoutAtSessionEnd();
}

void CAccount::SettleActionAtSessionEnd()
{
    if (!IsLoggedIn())
        return;
    const uint32_t uSocketStepMs = common::GetSocketTimeoutMs();
    common::SetSocketTimeoutMs(cuSessionEndSocketStepMs);
    m_pImpl->SettleActionBeneath();
    common::SetSocketTimeoutMs(uSocketStepMs);
}

void CAccount::GetUserName(std::string& sUserName) const
{
    ASSERT_PRE_CONDITION("sUserName.empty()", sUserName.empty());
    sUserName = m_pImpl->m_sUserName;
}

std::string CAccount::GetUserName() const
{
    return m_pImpl->m_sUserName;
}

uint32_t CAccount::GetSubscribedAppCount() const
{
    return static_cast<uint32_t>(m_pImpl->m_SubscribedAppsMap.size());
}

const std::vector<TSubscription>& CAccount::GetSubscriptionList() const
{
    return m_pImpl->m_vecAllSubscriptions;
}

std::string CAccount::GetRootRegKey() const
{
    return m_pImpl->m_sZarnRootRegKey;
}

void CAccount::RefreshAccountRecord()
{
    bool bRefreshed;
    std::string sFailure = cszLogonExpiredError;
    {
        CCacheOpeningThread::CSharedDialog SharedDialog;
        try
        {
            bRefreshed = m_pImpl->RefreshAccountRecord();
        }
        catch (const CNetworkFailureException& e)
        {
            bRefreshed = false;
            sFailure = e.what();
        }
    }
    if (!bRefreshed)
        m_pImpl->ShowMessage(sFailure, MB_OK | MB_ICONHAND);
}

std::string CAccount::GetRootDirPath() const
{
    return m_pImpl->m_sZarnRootDirPath;
}

ICacheAccount::TCurrentVersionQuery CAccount::GetCurrentVersionQuery() const
{
    // The launch's own source of versions, the server's record, without the facade's copy of it
    // (which belongs to the user-interface thread).
    return [](uint32_t uAppId) { return CContentDescriptionRecordFile::AskCurrentVersionId(uAppId); };
}

bool CAccount::IsPassphraseRemembered() const
{
    return m_pImpl->m_bRememberPassphrase;
}

} // namespace Zarn
