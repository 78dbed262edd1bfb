// The value types, subscribing and unsubscribing, the launch entry, and the held
// applications with their caches.
#include "MorvaneProto/Client/Dovrel/AccountImpl.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Network/BlockingNetworkConnection.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Framework/WaitCursor.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AppIconCache.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/DiskWork.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Client/Src/TicketProtectedRequests.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

namespace Zarn {

namespace {

const uint32_t cuNone = 0xFFFFFFFF;
// How long a launch waits for a cancelled launch of another process to let the cache go: as
// long as the cache's own lock waits for its holder.
const uint32_t cuLaunchEndingWaitMs = 10000;

// How long the end of the session waits for a disk work under way: within the time the system
// gives a program to end, with room for the steps and the log-out that follow.
const DWORD cdwSessionEndDiskWaitMs = 3000;

// The client's own environment never carries the passphrase: the launcher hands it to the one
// process that needs it in a block of its own.
void RemovePassphraseFromEnvironment()
{
    const std::string sEntry = std::string(CTicketCache::s_sPassphraseEnvVarName) + "=";
    const int nResult = _putenv(sEntry.c_str());
    DEBUG_ASSERT(nResult == 0);
    ::SetEnvironmentVariableA(CTicketCache::s_sPassphraseEnvVarName, nullptr);
}

// A held application the client cannot take care of goes into the activity log; the others
// are not held back by it.
void LogRefusedApp(const TApp& App, const char* szWhat, const std::string& sReason)
{
    try
    {
        CThreadSafeRefCountedPtr<CActivityLog> rcpLog = CActivityLog::GetInstance();
        common::CLogContext* pContext = rcpLog->RegisterContext("Caches", rcpLog->RegisterGroup("Account"));
        pContext->LogFormat("%s of %s (%u) refused: %s", szWhat, App.Name.c_str(), static_cast<unsigned>(App.AppId),
                            sReason.c_str());
    }
    catch (const std::exception&)
    {
    }
}

} // namespace

CActionStep::CActionStep(CAccount::CImpl& rImpl, EWhen eWhen, std::function<void()> fnStep)
    : m_rImpl(rImpl), m_eWhen(eWhen), m_fnStep(std::move(fnStep))
{
    m_rImpl.m_vecActionSteps.push_back(this);
}

CActionStep::~CActionStep()
{
    std::vector<CActionStep*>& vecSteps = m_rImpl.m_vecActionSteps;
    vecSteps.erase(std::remove(vecSteps.begin(), vecSteps.end(), this), vecSteps.end());
    // An undo runs on the way out, its own failure swallowed so that the exception that is
    // unwinding reaches the caller.
    if (m_eWhen == eOnLeaving)
        RunNow();
}

void CActionStep::RunNow()
{
    const std::function<void()> fnStep = std::move(m_fnStep);
    m_fnStep = nullptr;
    if (!fnStep)
        return;
    try
    {
        fnStep();
    }
    catch (...)
    {
    }
}

void CAccount::CImpl::SettleActionBeneath()
{
    if (m_vecActionSteps.empty() && !CCacheOpeningThread::CSharedDialog::IsActionUnderWay())
        return;
    try
    {
        // What the disk work writes is never left half-done, and the steps below find it done.
        WaitForDiskWorkUnderWay(cdwSessionEndDiskWaitMs);
        {
            // No dialog: nobody answers it now, and none is dismissed under the steps.
            const CAuthServerWait::CQuietScope quiet;
            // Innermost first: an application's undo before its subscription's. A copy: a step
            // may make and drop steps of its own.
            const std::vector<CActionStep*> vecSteps = m_vecActionSteps;
            for (auto it = vecSteps.rbegin(); it != vecSteps.rend(); ++it)
                if (std::find(m_vecActionSteps.begin(), m_vecActionSteps.end(), *it) != m_vecActionSteps.end())
                    (*it)->RunNow();
        }
    }
    catch (...)
    {
    }
    CCacheOpeningThread::CSharedDialog::CallOffActionUnderWay();
}

TApp BuildApp(CAppRecord& record)
{
    TApp App;
    App.AppId = record.GetAppId();
    App.Name = record.GetName();
    App.CurVersionId = record.GetCurVersionId();
    App.CurVersionLabel = record.GetCurVersionLabel();
    App.InstallDirName = record.GetInstallDirName();
    App.MinCacheFileSizeMB = record.GetMinCacheFileSizeMB();
    App.MaxCacheFileSizeMB = record.GetMaxCacheFileSizeMB();
    App.OnFirstLaunch = record.GetOnFirstLaunch();
    App.IsBandwidthGreedy = record.GetIsBandwidthGreedy();
    uint32_t uSize = 0;
    if (record.GetFieldData(CAppRecord::eAppLaunchOptionsRecord, &uSize))
    {
        CAppLaunchOptionsRecord options(&record);
        for (common::CMultiFieldBlob::index_iterator it = options.begin(); !(it == options.end()); ++it)
        {
            CAppLaunchOptionRecord option(it, nullptr, 0);
            App.LaunchOptions.push_back(option.GetLaunchOption());
        }
    }
    CAppIconCache::GetInstance().AddAppIcons(record);
    return App;
}

TSubscription::TSubscription(CSubscriptionRecord& record, CAllAppsRecord& allApps)
    : SubscriptionId(record.GetSubscriptionId()), Name(record.GetName()), CostInCents(record.GetCostInCents()),
      IsAutoRenewing(record.GetIsAutoRenewing())
{
    uint32_t uSize = 0;
    const uint8_t* pDuration = record.GetFieldData(CSubscriptionRecord::eSubscriptionDuration, &uSize);
    if (pDuration && uSize == sizeof SubscriptionDuration)
        std::memcpy(SubscriptionDuration, pDuration, sizeof SubscriptionDuration);
    if (record.GetFieldData(CSubscriptionRecord::eSubscriptionAppIdsRecord, &uSize))
    {
        CSubscriptionAppIdsRecord appIds(&record);
        Apps.reserve(appIds.GetNumFields());
        for (common::CMultiFieldBlob::index_iterator it = appIds.begin(); !(it == appIds.end()); ++it)
        {
            CAppRecord app(it.GetNumericFieldName(), &allApps);
            Apps.push_back(BuildApp(app));
        }
    }
    OnSubscribeRunAppId = record.GetOnSubscribeRunAppId();
    OnSubscribeRunLaunchOptionIdx = record.GetOnSubscribeRunLaunchOptionIdx();
}

// ---------------------------------------------------------------------------------------------
// Subscribing and unsubscribing.

bool CAccount::CImpl::Subscribe(const std::string& sSubscription)
{
    ASSERT_PRE_CONDITION("NonNullUserName", !m_sUserName.empty());
    ASSERT_PRE_CONDITION("NotSubscribed", !m_pOwner->IsSubscribed(sSubscription));
    ASSERT_PRE_CONDITION("LoggedIn", m_pOwner->IsLoggedIn());
    if (!EnsureUserTicket())
        return false;
    if (!IsAdministrator(m_sUserName))
    {
        ShowMessage("Only an Account Administrator may subscribe to applications.", MB_OK | MB_ICONHAND);
        return false;
    }
    // A copy: a refresh rebuilds the offered list under it.
    const TSubscription Subscription = GetSubscription(sSubscription);
    CMallocedBlock mbRecord(0, nullptr);
    try
    {
        SubscribeOnServer(Subscription, &mbRecord);
    }
    catch (const common::CCommException&)
    {
        return ChangeAfterLostConnection(Subscription, true);
    }

    // The server holds the subscription from here on: anything that fails below, storing its
    // record first of all, takes it back there too.
    CWaitCursor wait;
    std::vector<TApp> vecProcessed;
    std::vector<uint32_t> vecAnnounced;
    CActionStep undoSubscription(*this, CActionStep::eOnLeaving, [&] {
        RollBackSubscribe(Subscription.SubscriptionId, &vecProcessed, sSubscription, vecAnnounced);
    });
    StoreAccountRecord(mbRecord);
    for (const TApp& App : Subscription.Apps)
    {
        vecProcessed.push_back(App);
        if (AddSubscribedApp(App, sSubscription))
            continue;
        const std::string sAppKey = GetUserAppKeyName(m_sZarnRootRegKey, m_sUserName, App.AppId);
        const bool bKeyExisted = m_pRegistry->KeyExists(sAppKey);
        // What this application's steps made goes with it: the roll-back below finds no entry.
        CActionStep undoApp(*this, CActionStep::eOnLeaving, [&] {
            RemoveAppSubscription(App, sSubscription);
            RemoveShortcuts(App);
            if (!bKeyExisted)
                DeleteKeyQuietly(sAppKey);
        });
        WelcomeApp(App);
        if (m_SubscribeCallbackInfo.m_pf)
            vecAnnounced.push_back(App.AppId);
        undoApp.Dismiss();
    }
    m_vecSubscribedSubscriptionNames.push_back(sSubscription);
    undoSubscription.Dismiss();
    return true;
}

// An application the account holds from now on: its key, the first-launch option, shortcuts,
// and the subscribe callback last.
void CAccount::CImpl::WelcomeApp(const TApp& App)
{
    const std::string sAppKey = GetUserAppKeyName(m_sZarnRootRegKey, m_sUserName, App.AppId);
    const registry::RegistryHandle rcpRegistry = m_pRegistry;
    const std::string sUserKey = m_sUserKeyName;
    const uint32_t uOnFirstLaunch = App.OnFirstLaunch;
    RunDiskWork("Saving your subscription", [rcpRegistry, sAppKey, sUserKey, uOnFirstLaunch] {
        rcpRegistry->CreateKey(sAppKey, false);
        rcpRegistry->SetUnsignedNumberValue(sUserKey, g_szPreventOverwriteMFP, 0);
        if (uOnFirstLaunch != cuNone)
            rcpRegistry->SetUnsignedNumberValue(sAppKey, g_szRunOnFirstLaunch, uOnFirstLaunch);
    });
    CreateShortcuts(App);
    if (m_SubscribeCallbackInfo.m_pf)
        m_SubscribeCallbackInfo.m_pf(m_SubscribeCallbackInfo.m_pContext, &App, true);
}

void CAccount::CImpl::RollBackSubscribe(uint32_t uSubscriptionId, const std::vector<TApp>* pApps,
                                        const std::string& sSubscription, const std::vector<uint32_t>& vecAnnounced)
{
    // Each step on its own: a server that cannot be reached still leaves the client's side clean.
    try
    {
        // Without a dialog: an Exit meanwhile, which dismisses every dialog, must not end the
        // roll-back's wait before the server has heard it.
        const CAuthServerWait::CQuietScope quiet;
        UnsubscribeOnServer(uSubscriptionId);
    }
    catch (...)
    {
    }
    try
    {
        RemoveAppsOfSubscription(pApps, sSubscription, false);
    }
    catch (...)
    {
    }
    // Whoever was told that an application came is told that it went.
    if (!m_SubscribeCallbackInfo.m_pf)
        return;
    for (const TApp& App : *pApps)
        if (std::find(vecAnnounced.begin(), vecAnnounced.end(), App.AppId) != vecAnnounced.end() &&
            m_SubscribedAppsMap.find(App.AppId) == m_SubscribedAppsMap.end())
        {
            try
            {
                m_SubscribeCallbackInfo.m_pf(m_SubscribeCallbackInfo.m_pContext, &App, false);
            }
            catch (...)
            {
            }
        }
}

bool CAccount::CImpl::Unsubscribe(const std::string& sSubscription)
{
    ASSERT_PRE_CONDITION("Subscribed", m_pOwner->IsSubscribed(sSubscription));
    if (!EnsureUserTicket())
        return false;
    if (!IsAdministrator(m_sUserName))
    {
        ShowMessage("Only an Account Administrator may unsubscribe from applications.", MB_OK | MB_ICONHAND);
        return false;
    }
    const TSubscription Subscription = GetSubscription(sSubscription);
    const std::vector<TApp> vecApps = Subscription.Apps;
    for (const TApp& App : vecApps)
        if (CacheManager().IsAppCacheInUse(App.AppId))
            throw std::runtime_error("The application " + App.Name + " is currently in use");
    CMallocedBlock mbRecord(0, nullptr);
    try
    {
        UnsubscribeOnServer(Subscription.SubscriptionId, Subscription.Name, &mbRecord);
    }
    catch (const common::CCommException&)
    {
        return ChangeAfterLostConnection(Subscription, false);
    }

    // The server no longer holds the subscription: the client lets it go before it takes the
    // server's record, whose check can fail, so that the two never part. What fails after the
    // server's answer is told and undoes nothing.
    std::string sErrors;
    {
        // Should the session end meanwhile, the removal is finished there and the server's
        // record stored, before the log-out: the client holds no key that the server dropped.
        CActionStep finish(*this, CActionStep::eAtSessionEndOnly, [&] {
            RemoveAppsOfSubscription(&vecApps, sSubscription, true);
            StoreAccountRecord(mbRecord);
        });
        CActionStep dropName(*this, CActionStep::eOnLeaving, [&] { RemoveSubscriptionName(Subscription); });
        try
        {
            RemoveAppsOfSubscription(&vecApps, sSubscription, true);
        }
        catch (const CUserCancelledException&)
        {
            throw;
        }
        catch (const std::runtime_error& e)
        {
            sErrors = e.what();
        }
        finish.Dismiss();
    }
    try
    {
        StoreAccountRecord(mbRecord);
    }
    catch (const CUserCancelledException&)
    {
        throw;
    }
    catch (const std::runtime_error& e)
    {
        sErrors += (sErrors.empty() ? "" : "\n") + std::string(e.what());
    }
    if (!sErrors.empty())
        ShowMessage("You have been successfully unsubscribed, but the following error occurred:\n\n" + sErrors,
                    MB_OK | MB_ICONHAND);
    return true;
}

void CAccount::CImpl::UnsubscribeOnServer(uint32_t uSubscriptionId)
{
    CMallocedBlock mbRecord(0, nullptr);
    UnsubscribeOnServer(uSubscriptionId, "the subscription", &mbRecord);
    StoreAccountRecord(mbRecord);
}

// The server's side of a subscription change, off the window's thread; the record it returns.
void CAccount::CImpl::SubscribeOnServer(const TSubscription& Subscription, CMallocedBlock* pmbRecord)
{
    const TClientTicketPtr pTicket = m_rcpTicketCache->GetUserTicket();
    const uint32_t uId = Subscription.SubscriptionId;
    CAuthServerWait::FetchRecord("Subscribing to " + Subscription.Name,
                                 [pTicket, uId](CMallocedBlock* pmb) { ASSubscribe(pTicket, uId, pmb); }, pmbRecord);
}

void CAccount::CImpl::UnsubscribeOnServer(uint32_t uSubscriptionId, const std::string& sName,
                                          CMallocedBlock* pmbRecord)
{
    const TClientTicketPtr pTicket = m_rcpTicketCache->GetUserTicket();
    const uint32_t uId = uSubscriptionId;
    CAuthServerWait::FetchRecord("Unsubscribing from " + sName,
                                 [pTicket, uId](CMallocedBlock* pmb) { ASUnsubscribe(pTicket, uId, pmb); }, pmbRecord);
}

// The connection broke before the answer: the server may or may not have made the change. The
// client asks what the account holds, asks for the change once more only when it has not been
// made, and brings its lists, keys, shortcuts and folders in line with what the server holds.
bool CAccount::CImpl::ChangeAfterLostConnection(const TSubscription& Subscription, bool bSubscribe)
{
    const std::map<uint32_t, TSubscribedApp> Before = m_SubscribedAppsMap;
    bool bRefreshed = false;
    try
    {
        bRefreshed = RefreshAccountRecord();
    }
    catch (const CUserCancelledException&)
    {
        throw;
    }
    catch (const CNetworkFailureException&)
    {
        throw;
    }
    catch (const std::exception&)
    {
        bRefreshed = false;
    }
    if (!bRefreshed)
        throw std::runtime_error(cszLogonExpiredError);
    try
    {
        if (m_pOwner->IsSubscribed(Subscription.Name) != bSubscribe)
        {
            if (bSubscribe)
            {
                CMallocedBlock mbRecord(0, nullptr);
                SubscribeOnServer(Subscription, &mbRecord);
                StoreAccountRecord(mbRecord);
            }
            else
            {
                CMallocedBlock mbRecord(0, nullptr);
                UnsubscribeOnServer(Subscription.SubscriptionId, Subscription.Name, &mbRecord);
                StoreAccountRecord(mbRecord);
            }
            RefreshContent();
        }
    }
    catch (const common::CCommException&)
    {
        // The second try cut off as well: the user hears of the network, never the socket's
        // words. The refresh has just had the ticket taken, so a close without an answer is
        // the connection's failure here, not the server's refusal of the ticket.
        ReconcileHeldApps(Before);
        throw CNetworkFailureException();
    }
    catch (...)
    {
        ReconcileHeldApps(Before);
        throw;
    }
    ReconcileHeldApps(Before);
    return m_pOwner->IsSubscribed(Subscription.Name) == bSubscribe;
}

// After the held lists were rebuilt from the account record: applications that came get what a
// subscribe gives them, applications that went lose what the client made for them.
void CAccount::CImpl::ReconcileHeldApps(const std::map<uint32_t, TSubscribedApp>& Before)
{
    std::vector<TApp> vecCame;
    for (const auto& entry : m_SubscribedAppsMap)
        if (Before.find(entry.first) == Before.end())
            vecCame.push_back(entry.second.App);
    for (const TApp& App : vecCame)
        WelcomeApp(App);
    for (const auto& entry : Before)
        if (m_SubscribedAppsMap.find(entry.first) == m_SubscribedAppsMap.end())
            ForgetApp(entry.second.App, true);
}

// ---------------------------------------------------------------------------------------------
// Removing applications the account no longer holds.

void CAccount::CImpl::RemoveAppsOfSubscription(const std::vector<TApp>* pApps, const std::string& sSubscription,
                                               bool bNotify)
{
    ASSERT_PRE_CONDITION("NonNullPtr", pApps != nullptr);
    if (!pApps)
        return;
    for (const TApp& App : *pApps)
    {
        auto it = m_SubscribedAppsMap.find(App.AppId);
        if (it == m_SubscribedAppsMap.end())
            continue;
        std::vector<std::string>& vecNames = it->second.SubscriptionNames;
        auto itName = std::find(vecNames.begin(), vecNames.end(), sSubscription);
        if (itName != vecNames.end())
            vecNames.erase(itName);
        if (!vecNames.empty())
            continue;
        ForgetApp(App, bNotify);
    }
}

void CAccount::CImpl::ForgetApp(const TApp& App, bool bNotify)
{
    CacheManager().RemoveApp(App.AppId);
    if (bNotify && m_SubscribeCallbackInfo.m_pf)
        m_SubscribeCallbackInfo.m_pf(m_SubscribeCallbackInfo.m_pContext, &App, false);
    try
    {
        RemoveAppCacheFolder(App);
    }
    catch (const registry::CException&)
    {
    }
    RemoveShortcuts(App);
    m_SubscribedAppsMap.erase(App.AppId);
    DeleteKeyQuietly(GetUserAppKeyName(m_sZarnRootRegKey, m_sUserName, App.AppId));
}

void CAccount::CImpl::RemoveAppCacheFolder(const TApp& App)
{
    // The folder as the client stored it; without one, the default below the cache root.
    const std::string sAppKey = GetUserAppKeyName(m_sZarnRootRegKey, m_sUserName, App.AppId);
    std::string sFolder;
    if (m_pRegistry->ValueExists(sAppKey, "CacheDir"))
        m_pRegistry->GetStringValue(sAppKey, "CacheDir", sFolder);
    if (sFolder.empty())
    {
        if (!IsPlainFolderName(App.InstallDirName))
            return;
        sFolder = m_sZarnRootDirPath + "\\" + App.InstallDirName;
    }
    // A folder gone from its name may be one a removal that ended half-way left set aside: the
    // removal finishes it, and says what stays.
    // The removal's deletes and waits run off the window's thread; what stays is told here.
    const std::shared_ptr<TCacheFolderRemoval> pOutcome = std::make_shared<TCacheFolderRemoval>();
    const std::shared_ptr<bool> pbRemoved = std::make_shared<bool>(false);
    const std::string sRoot = m_sZarnRootDirPath;
    RunDiskWork("Removing the files of " + App.Name,
                [sFolder, sRoot, pOutcome, pbRemoved] { *pbRemoved = RemoveClientCacheFolder(sFolder, sRoot, pOutcome.get()); });
    const TCacheFolderRemoval& Outcome = *pOutcome;
    if (*pbRemoved && Outcome.vecProblems.empty())
        return;
    if (*pbRemoved)
    {
        // Removed, but not out of other users' reach: the user is told so.
        std::string sHow;
        for (const std::string& sProblem : Outcome.vecProblems)
            sHow += "\n\n" + sProblem + ".";
        std::string sLogLine = sFolder + " was removed." + sHow;
        std::replace(sLogLine.begin(), sLogLine.end(), '\n', ' ');
        LogRefusedApp(App, "Removing the cache folder", sLogLine);
        ShowMessage("The directory was removed\n" + sFolder + sHow, MB_OK | MB_ICONINFORMATION);
        return;
    }
    // The path on a line of its own, so that the box never breaks it ("C:" | "\Games"); then
    // what stays and why, in the log too.
    std::string sWhy;
    for (const std::string& sProblem : Outcome.vecProblems)
        sWhy += "\n\n" + sProblem + ".";
    for (const std::string& sHeld : Outcome.vecHeld)
        sWhy += "\n\n" + sHeld + " is held open by a program.";
    if (!Outcome.vecLeft.empty())
        sWhy += "\n\nIt still holds " + DescribeLeftInFolder(Outcome) + ".";
    std::string sLogLine = sFolder + " stays." + sWhy;
    std::replace(sLogLine.begin(), sLogLine.end(), '\n', ' ');
    LogRefusedApp(App, "Removing the cache folder", sLogLine);
    ShowMessage("Unable to remove directory\n" + sFolder + sWhy, MB_OK | MB_ICONEXCLAMATION);
}

// ---------------------------------------------------------------------------------------------
// The launch entry.

void CAccount::CImpl::Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs)
{
    ASSERT_PRE_CONDITION("LoggedIn", m_pOwner->IsLoggedIn());
    // A cancelled launch of this process that still winds down is told at once: the refresh
    // below would keep the window waiting for the server only to refuse afterwards.
    if (CLauncher::GetLaunchState(uAppId) == CLauncher::eLaunchEnding)
    {
        auto itKnown = m_SubscribedAppsMap.find(uAppId);
        if (itKnown != m_SubscribedAppsMap.end())
            throw std::runtime_error(CLauncher::LaunchStillEndingText(itKnown->second.App.Name));
    }
    // The refresh's waits for the server and the cache's opening show in one dialog, which
    // stays up from the first of them that takes long to the end of the launch.
    CCacheOpeningThread::CSharedDialog SharedDialog;
    // The refresh below needs a ticket that has not expired.
    if (!EnsureUserTicket())
        throw std::runtime_error("Failed to log back in");
    CMallocedBlock mbRecord(0, nullptr);
    FetchAccountRecord(&mbRecord);
    StoreAccountRecord(mbRecord);
    RefreshContent();

    // Shortcuts pass an application id: a stale one ends here.
    auto it = m_SubscribedAppsMap.find(uAppId);
    if (it == m_SubscribedAppsMap.end())
        throw std::runtime_error("Cannot launch application \"" + std::to_string(uAppId) +
                                 "\". \nThis shortcut is obsolete and should be removed.");
    const TApp App = it->second.App;
    // A cancelled launch holds the cache until its worker has ended: that is no running
    // application. One of this process (the window answers meanwhile) cannot be waited for
    // here, under it, and was refused above; one of another process can.
    if (!CLauncher::WaitForLaunchEndingElsewhere(uAppId, cuLaunchEndingWaitMs))
        throw std::runtime_error(CLauncher::LaunchStillEndingText(App.Name));
    if (CacheManager().IsAppCacheInUse(uAppId))
        throw std::runtime_error(CLauncher::AlreadyRunningText(App.Name));

    // The first launch's option is taken from the registry file off the window's thread.
    const std::string sAppKey = GetUserAppKeyName(m_sZarnRootRegKey, m_sUserName, uAppId);
    const registry::RegistryHandle rcpRegistry = m_pRegistry;
    const std::shared_ptr<std::pair<bool, uint32_t>> pFirstOption = std::make_shared<std::pair<bool, uint32_t>>(false, 0);
    RunDiskWork("Reading the launch options of " + App.Name, [rcpRegistry, sAppKey, pFirstOption] {
        if (!rcpRegistry->ValueExists(sAppKey, g_szRunOnFirstLaunch))
            return;
        rcpRegistry->GetUnsignedNumberValue(sAppKey, g_szRunOnFirstLaunch, &pFirstOption->second);
        pFirstOption->first = true;
        rcpRegistry->DeleteValue(sAppKey, g_szRunOnFirstLaunch);
    });
    if (pFirstOption->first)
        uLaunchOptionIdx = pFirstOption->second;
    if (uLaunchOptionIdx >= App.LaunchOptions.size())
        throw std::runtime_error("Launch option " + std::to_string(uLaunchOptionIdx) + " does not exist for " +
                                 App.Name);

    // A new cache's loading waits for the launch's end, however it ends.
    struct SLaunchEnded
    {
        CCacheManager& rManager;
        uint32_t uAppId;
        ~SLaunchEnded() { rManager.LaunchEnded(uAppId); }
    } ended = { CacheManager(), uAppId };
    // A cache the user declines to repair or create ends the launch without a word.
    std::string sAppDir;
    if (!CacheManager().VerifyAppCacheForLaunch(App, &sAppDir))
        return;

    // The launch option's long-running-unattended flag is the launcher's to read: it gives the
    // passphrase to that one process, never to this one.
    RemovePassphraseFromEnvironment();
    try
    {
        if (m_Services.fnLaunch)
        {
            m_Services.fnLaunch(m_pOwner, App, uLaunchOptionIdx, sArgs, sAppDir);
        }
        else
        {
            // The caches a caller handed the facade serve the launch too.
            TLaunchServices Services;
            Services.Registry = m_pRegistry;
            if (!m_pOwnCacheProvider)
                Services.pCacheProvider = m_Services.pCacheProvider;
            CLauncher::Launch(m_pOwner, App, uLaunchOptionIdx, sArgs, sAppDir, &CLauncher::GetRolloverCallback(),
                              Services);
        }
    }
    catch (...)
    {
        RemovePassphraseFromEnvironment();
        throw;
    }
    RemovePassphraseFromEnvironment();
}

void CAccount::CImpl::StartCacheLoaders()
{
    Invariant();
    CContentServerConnection::DisableEndlessReadRetry();
    bool bPreventCacheLoading = false;
    try
    {
        bPreventCacheLoading = GetUserSetting(g_szPreventCacheLoading, false);
    }
    catch (const registry::CException&)
    {
    }
    for (const auto& entry : m_SubscribedAppsMap)
    {
        const TApp& App = entry.second.App;
        // One application whose values the client cannot use (a folder name that is a path)
        // loses its loader alone: its launch says why, the others load.
        try
        {
            const std::string sFolder = CacheManager().GetAppCacheDir(App);
            if (sFolder.empty() || !common::CFileUtil::FileExists(sFolder + "\\" + g_szCacheFileName))
                continue;
            const std::string sAppKey = GetUserAppKeyName(m_sZarnRootRegKey, m_sUserName, App.AppId);
            uint32_t uEnable = 1;
            if (m_pRegistry->ValueExists(sAppKey, "EnableCacheLoading"))
                m_pRegistry->GetUnsignedNumberValue(sAppKey, "EnableCacheLoading", &uEnable);
            CacheManager().AddApp(App, !bPreventCacheLoading && uEnable != 0);
        }
        catch (const std::runtime_error& e)
        {
            LogRefusedApp(App, "Cache loading", e.what());
        }
    }
    Invariant();
}

// ---------------------------------------------------------------------------------------------
// The facade.

// A change waits for the server more than once (the change, the catalogue, a retry after a lost
// connection): its waits show in one dialog.

bool CAccount::Subscribe(const std::string& sSubscription)
{
    CCacheOpeningThread::CSharedDialog SharedDialog;
    return m_pImpl->Subscribe(sSubscription);
}

bool CAccount::Unsubscribe(const std::string& sSubscription)
{
    CCacheOpeningThread::CSharedDialog SharedDialog;
    return m_pImpl->Unsubscribe(sSubscription);
}

bool CAccount::IsSubscribed(const std::string& sSubscription) const
{
    const std::vector<std::string>& vecNames = m_pImpl->m_vecSubscribedSubscriptionNames;
    return std::find(vecNames.begin(), vecNames.end(), sSubscription) != vecNames.end();
}

void CAccount::Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs)
{
    m_pImpl->Launch(uAppId, uLaunchOptionIdx, sArgs);
}

void CAccount::Convert(uint32_t)
{
    ASSERT_PRE_CONDITION("IsLoggedIn()", IsLoggedIn());
}

void CAccount::GetSubscribedApps(std::vector<TApp>& Apps) const
{
    ASSERT_PRE_CONDITION("CallersListIsEmpty", Apps.empty());
    for (const auto& entry : m_pImpl->m_SubscribedAppsMap)
        Apps.push_back(entry.second.App);
}

void CAccount::SetSubscribeCallback(PFNSubscribeCallback pf, void* pContext)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonZeroCallbackFunctionPtr", pf != nullptr);
    ASSERT_PRE_CONDITION("SingleCallbackNotSetYet", m_pImpl->m_SubscribeCallbackInfo.m_pf == nullptr);
    m_pImpl->m_SubscribeCallbackInfo.m_pf = pf;
    m_pImpl->m_SubscribeCallbackInfo.m_pContext = pContext;
    Invariant();
}

void CAccount::StartCacheLoaders()
{
    m_pImpl->StartCacheLoaders();
}

void CAccount::SetCacheIsLoadingCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->CacheManager().SetCacheIsLoadingCallback(pf, pContext);
}

void CAccount::SetAppWentActiveCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->CacheManager().SetAppWentActiveCallback(pf, pContext);
}

void CAccount::SetAppWentInactiveCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->CacheManager().SetAppWentInactiveCallback(pf, pContext);
}

void CAccount::SetAppCacheLoadingStartedCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->CacheManager().SetAppCacheLoadingStartedCallback(pf, pContext);
}

void CAccount::SetAppCacheLoadingStoppedCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->CacheManager().SetAppCacheLoadingStoppedCallback(pf, pContext);
}

void CAccount::WithdrawCallbacks(const void* pContext)
{
    if (m_pImpl->m_SubscribeCallbackInfo.m_pf && m_pImpl->m_SubscribeCallbackInfo.m_pContext == pContext)
        m_pImpl->m_SubscribeCallbackInfo = { nullptr, nullptr };
    m_pImpl->CacheManager().WithdrawCallbacks(pContext);
}

bool CAccount::IsCacheLoadingEnabled(uint32_t uAppId)
{
    return m_pImpl->CacheManager().IsLoadingEnabled(uAppId);
}

void CAccount::EnableCacheLoading(uint32_t uAppId)
{
    if (!m_pImpl->EnsureUserTicket())
        throw std::runtime_error("Failed to log back in");
    m_pImpl->CacheManager().EnableApp(m_pImpl->GetSubscribedApp(uAppId));
}

void CAccount::DisableCacheLoading(uint32_t uAppId)
{
    m_pImpl->CacheManager().DisableApp(m_pImpl->GetSubscribedApp(uAppId), true);
}

void CAccount::ShowCacheProperties(uint32_t uAppId)
{
    m_pImpl->CacheManager().ShowCacheProperties(m_pImpl->GetSubscribedApp(uAppId));
}

} // namespace Zarn
