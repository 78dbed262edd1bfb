// What the tests of the main window's pages share: an account that answers from the test's
// data and records what the pages asked of it, and a skinned sheet that shows the "My Games"
// and Subscriptions pages on the test's thread.
#pragma once

#include "MorvaneProto/Client/Dovrel/AppsPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/CustomPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/PageAccount.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPage.h"

#include <windows.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pagetest {

// An application with one launch option per caption; the first caption is the page's.
Zarn::TApp MakeApp(uint32_t uAppId, const std::string& sName, const std::vector<std::string>& vecOptions);
// A subscription of 28 days that renews itself, or of the given length in days.
Zarn::TSubscription MakeSubscription(const std::string& sName, uint32_t uCostInCents,
                                     const std::vector<Zarn::TApp>& vecApps, uint32_t uDays = 28,
                                     bool bAutoRenewing = true);

class CFakePageAccount : public Zarn::IPageAccount
{
public:
    CFakePageAccount();
    ~CFakePageAccount() override;

    void GetSubscribedApps(std::vector<Zarn::TApp>& Apps) const override;
    std::vector<Zarn::TSubscription> GetSubscriptionList() const override { return m_vecOffer; }
    bool IsSubscribed(const std::string& sSubscription) const override { return m_setHeld.count(sSubscription) != 0; }
    bool Subscribe(const std::string& sSubscription) override;
    bool Unsubscribe(const std::string& sSubscription) override;
    void Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs) override;
    bool IsCacheLoadingEnabled(uint32_t uAppId) override { return m_setLoadingEnabled.count(uAppId) != 0; }
    void EnableCacheLoading(uint32_t uAppId) override { Record("Enable " + std::to_string(uAppId)); }
    void DisableCacheLoading(uint32_t uAppId) override { Record("Disable " + std::to_string(uAppId)); }
    void ShowCacheProperties(uint32_t uAppId) override { Record("Properties " + std::to_string(uAppId)); }
    void RefreshAccountRecord() override;
    void SetSubscribeCallback(Zarn::CAccount::PFNSubscribeCallback pf, void* pContext) override;
    void SetAppWentActiveCallback(Zarn::TCallbackInfo::PFNCallback pf, void* pContext) override;
    void SetAppWentInactiveCallback(Zarn::TCallbackInfo::PFNCallback pf, void* pContext) override;
    void SetAppCacheLoadingStartedCallback(Zarn::TCallbackInfo::PFNCallback pf, void* pContext) override;
    void SetAppCacheLoadingStoppedCallback(Zarn::TCallbackInfo::PFNCallback pf, void* pContext) override;
    std::vector<HICON> GetAppIcons(uint32_t uAppId) const override;

    // As the facade tells its pages: the application became held or was given up.
    void NotifySubscribed(const Zarn::TApp& App, bool bSubscribed);
    // The four cache reports, as a loader thread makes them.
    void ReportCacheEvents(uint32_t uAppId);
    std::vector<std::string> Calls() const { return m_vecCalls; }

    std::map<uint32_t, Zarn::TApp> m_mapHeldApps;
    std::vector<Zarn::TSubscription> m_vecOffer;
    std::set<std::string> m_setHeld;
    std::set<uint32_t> m_setLoadingEnabled;
    // What Subscribe and Unsubscribe do: answer, or throw when set.
    bool m_bChangeAnswer = true;
    std::function<void()> m_fnThrowOnChange;
    // What a refresh does besides being counted; it may throw.
    std::function<void()> m_fnOnRefresh;
    int m_nRefreshes = 0;

    Zarn::CAccount::PFNSubscribeCallback m_pfSubscribe = nullptr;
    void* m_pSubscribeContext = nullptr;
    std::vector<std::pair<Zarn::TCallbackInfo::PFNCallback, void*>> m_vecCacheCallbacks;

private:
    void Record(const std::string& sCall) { m_vecCalls.push_back(sCall); }
    std::vector<std::string> m_vecCalls;
    mutable std::map<uint32_t, HICON> m_mapIcons;
};

// The main window's kind of sheet with the two pages, made on the test's thread. Functions
// posted with Run execute on that thread between its messages.
class CPagesSheet : public CCustomPropertySheet
{
public:
    CPagesSheet(Zarn::IPageAccount* pAccount, UINT nStartPage);
    CPagesSheet(Zarn::CAccount* pAccount, UINT nStartPage);
    ~CPagesSheet() override;

    // Creates the window as the main window is created; false when it could not be made.
    bool CreateShown();
    // Posts fn to the sheet's thread; fn must live until it has run.
    void Post(const std::function<void()>* pfn);
    int ActivePageIndex() const;

    Zarn::CAppsPropertyPage m_Apps;
    Zarn::CSubscriptionsPropertyPage m_Subscriptions;

protected:
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
};

// The captions of the "My Games" list in the list's order.
std::vector<std::string> ListCaptions(HWND hPage);
// Sends the list's notification (NM_DBLCLK, NM_RCLICK) for an item (-1: the empty area) to
// the page, as the list view does.
LRESULT NotifyList(HWND hPage, UINT uCode, int nItem);
// Selects one item of the "My Games" list.
void SelectListItem(HWND hPage, int nItem);

} // namespace pagetest
