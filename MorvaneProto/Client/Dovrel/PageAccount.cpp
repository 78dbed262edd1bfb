/*
 * Forwards the calls of the main window's pages to the one CAccount given at construction, adding
 * no state, locking or error handling of its own. Results and exceptions therefore reach the page
 * just as the facade gives them. GetAppIcons alone goes past the account, to the process-wide icon
 * cache.
 */
#include "MorvaneProto/Client/Dovrel/PageAccount.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Dovrel/AppIconCache.h"

namespace Zarn {

CPageAccount::CPageAccount(CAccount* pAccount) : m_pAccount(pAccount)
{
    // Checked once here, since no method below tests the pointer before using it.
    ASSERT_PRE_CONDITION("NonNullAccountWeakReference", pAccount != nullptr);
}

void CPageAccount::GetSubscribedApps(std::vector<TApp>& Apps) const
{
    // Apps is not cleared here: a vector used before has to be emptied by the caller.
    m_pAccount->GetSubscribedApps(Apps);
}

std::vector<TSubscription> CPageAccount::GetSubscriptionList() const
{
    return m_pAccount->GetSubscriptionList();
}

bool CPageAccount::IsSubscribed(const std::string& sSubscription) const
{
    return m_pAccount->IsSubscribed(sSubscription);
}

bool CPageAccount::Subscribe(const std::string& sSubscription)
{
    return m_pAccount->Subscribe(sSubscription);
}

bool CPageAccount::Unsubscribe(const std::string& sSubscription)
{
    return m_pAccount->Unsubscribe(sSubscription);
}

void CPageAccount::Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs)
{
    m_pAccount->Launch(uAppId, uLaunchOptionIdx, sArgs);
}

bool CPageAccount::IsCacheLoadingEnabled(uint32_t uAppId)
{
    return m_pAccount->IsCacheLoadingEnabled(uAppId);
}

void CPageAccount::EnableCacheLoading(uint32_t uAppId)
{
    m_pAccount->EnableCacheLoading(uAppId);
}

void CPageAccount::DisableCacheLoading(uint32_t uAppId)
{
    m_pAccount->DisableCacheLoading(uAppId);
}

void CPageAccount::ShowCacheProperties(uint32_t uAppId)
{
    m_pAccount->ShowCacheProperties(uAppId);
}

void CPageAccount::RefreshAccountRecord()
{
    m_pAccount->RefreshAccountRecord();
}

void CPageAccount::SetSubscribeCallback(CAccount::PFNSubscribeCallback pf, void* pContext)
{
    // The registration is held by the facade, not by this object: destroying the CPageAccount does
    // not take it back, so pContext has to stay valid for as long as the facade may call.
    m_pAccount->SetSubscribeCallback(pf, pContext);
}

void CPageAccount::SetAppWentActiveCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pAccount->SetAppWentActiveCallback(pf, pContext);
}

void CPageAccount::SetAppWentInactiveCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pAccount->SetAppWentInactiveCallback(pf, pContext);
}

void CPageAccount::SetAppCacheLoadingStartedCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    // Nothing here moves the call to the user-interface thread, so pf has to cope with running on
    // a loader thread.
    m_pAccount->SetAppCacheLoadingStartedCallback(pf, pContext);
}

void CPageAccount::SetAppCacheLoadingStoppedCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pAccount->SetAppCacheLoadingStoppedCallback(pf, pContext);
}

std::vector<HICON> CPageAccount::GetAppIcons(uint32_t uAppId) const
{
    // The account is not asked whether it holds uAppId. The vector is the caller's, but the icons
    // in it are not and must not be destroyed.
    return CAppIconCache::GetInstance().GetAppIcons(uAppId);
}

} // namespace Zarn
