// IPageAccount: what the main window's pages ask of the account facade, so that a page's
// logic can be driven by a test without a server. CPageAccount is the real one: each call is
// the facade's call of the same name, and the icons are the process's icon cache's.
//
// Threads: the user-interface thread, except that the facade's cache manager calls the cache
// callbacks from its loader threads.
#pragma once

#include "MorvaneProto/Client/Dovrel/Account.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Zarn {

class IPageAccount
{
public:
    virtual ~IPageAccount() {}

    // Apps must be empty on entry; every held application, by ascending id.
    virtual void GetSubscribedApps(std::vector<TApp>& Apps) const = 0;
    // Every subscription offered, in the facade's order.
    virtual std::vector<TSubscription> GetSubscriptionList() const = 0;
    virtual bool IsSubscribed(const std::string& sSubscription) const = 0;
    // True when the account's subscriptions changed; false when they did not (the facade
    // told the user why). Failures are exceptions.
    virtual bool Subscribe(const std::string& sSubscription) = 0;
    virtual bool Unsubscribe(const std::string& sSubscription) = 0;
    virtual void Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs) = 0;
    virtual bool IsCacheLoadingEnabled(uint32_t uAppId) = 0;
    virtual void EnableCacheLoading(uint32_t uAppId) = 0;
    virtual void DisableCacheLoading(uint32_t uAppId) = 0;
    virtual void ShowCacheProperties(uint32_t uAppId) = 0;
    virtual void RefreshAccountRecord() = 0;

    // Each can be set once per account; the context comes back with every call.
    virtual void SetSubscribeCallback(CAccount::PFNSubscribeCallback pf, void* pContext) = 0;
    virtual void SetAppWentActiveCallback(TCallbackInfo::PFNCallback pf, void* pContext) = 0;
    virtual void SetAppWentInactiveCallback(TCallbackInfo::PFNCallback pf, void* pContext) = 0;
    virtual void SetAppCacheLoadingStartedCallback(TCallbackInfo::PFNCallback pf, void* pContext) = 0;
    virtual void SetAppCacheLoadingStoppedCallback(TCallbackInfo::PFNCallback pf, void* pContext) = 0;

    // The application's icons in the order of its icons record (owned by the provider).
    virtual std::vector<HICON> GetAppIcons(uint32_t uAppId) const = 0;
};

class CPageAccount : public IPageAccount
{
public:
    // The facade must outlive this object.
    explicit CPageAccount(CAccount* pAccount);

    void GetSubscribedApps(std::vector<TApp>& Apps) const override;
    std::vector<TSubscription> GetSubscriptionList() const override;
    bool IsSubscribed(const std::string& sSubscription) const override;
    bool Subscribe(const std::string& sSubscription) override;
    bool Unsubscribe(const std::string& sSubscription) override;
    void Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs) override;
    bool IsCacheLoadingEnabled(uint32_t uAppId) override;
    void EnableCacheLoading(uint32_t uAppId) override;
    void DisableCacheLoading(uint32_t uAppId) override;
    void ShowCacheProperties(uint32_t uAppId) override;
    void RefreshAccountRecord() override;
    void SetSubscribeCallback(CAccount::PFNSubscribeCallback pf, void* pContext) override;
    void SetAppWentActiveCallback(TCallbackInfo::PFNCallback pf, void* pContext) override;
    void SetAppWentInactiveCallback(TCallbackInfo::PFNCallback pf, void* pContext) override;
    void SetAppCacheLoadingStartedCallback(TCallbackInfo::PFNCallback pf, void* pContext) override;
    void SetAppCacheLoadingStoppedCallback(TCallbackInfo::PFNCallback pf, void* pContext) override;
    std::vector<HICON> GetAppIcons(uint32_t uAppId) const override;

private:
    CAccount* m_pAccount;
};

} // namespace Zarn
