// The value types, the held applications and their caches. Subscribing, unsubscribing and the
// launch entry come with the launcher; until then they refuse plainly.
#include "MorvaneProto/Client/Dovrel/AccountImpl.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Registry/RegistryExceptions.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AppIconCache.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Zarn {

namespace {

void NotAvailable(const char* szWhat)
{
    throw std::runtime_error(std::string(szWhat) + " is not available in this version of the client");
}

} // namespace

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
    if (!common::CFileUtil::DirectoryExists(sFolder))
        return;
    if (!RemoveClientCacheFolder(sFolder, m_sZarnRootDirPath))
        ShowMessage("Unable to remove directory " + sFolder, MB_OK | MB_ICONEXCLAMATION);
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
        const std::string sFolder = CacheManager().GetAppCacheDir(App);
        if (sFolder.empty() || !common::CFileUtil::FileExists(sFolder + "\\" + g_szCacheFileName))
            continue;
        const std::string sAppKey = GetUserAppKeyName(m_sZarnRootRegKey, m_sUserName, App.AppId);
        uint32_t uEnable = 1;
        if (m_pRegistry->ValueExists(sAppKey, "EnableCacheLoading"))
            m_pRegistry->GetUnsignedNumberValue(sAppKey, "EnableCacheLoading", &uEnable);
        CacheManager().AddApp(App, !bPreventCacheLoading && uEnable != 0);
    }
    Invariant();
}

// ---------------------------------------------------------------------------------------------
// The facade.

bool CAccount::Subscribe(const std::string&)
{
    NotAvailable("Subscribing");
    return false;
}

bool CAccount::Unsubscribe(const std::string&)
{
    NotAvailable("Unsubscribing");
    return false;
}

bool CAccount::IsSubscribed(const std::string& sSubscription) const
{
    const std::vector<std::string>& vecNames = m_pImpl->m_vecSubscribedSubscriptionNames;
    return std::find(vecNames.begin(), vecNames.end(), sSubscription) != vecNames.end();
}

void CAccount::Launch(uint32_t, uint32_t, const std::string&)
{
    NotAvailable("Launching applications");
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
