// CContentBrowserListBox: the owner-drawn list of the Subscriptions page. One tall item per
// subscription the service offers: its name, its price, each application with its small
// icon, and a red tick when the account holds it. It carries the subscribe and unsubscribe
// commands (its context menu and the page's buttons) with their questions and answers.
//
// The list draws from a copy of the offer taken whenever it is built, so its strings, icons
// and data always agree; it is built again after every refresh and whenever the page is
// shown, since any refresh of the account may change the offer.
//
// Threads: the window thread only.
#pragma once

#include "Framework/ImageList.h"
#include "Framework/ListBox.h"
#include "MorvaneProto/Client/Dovrel/Account.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zarn {

class IPageAccount;
class CSubscriptionsPropertyPage;

// Pure rules of the list's items.

// 28 days in microseconds: the one period the price line can name.
const uint64_t cu64MonthlySubscriptionDuration = 1ULL * 1000 * 1000 * 60 * 60 * 24 * 7 * 4;
// The duration as stored (little-endian microseconds).
uint64_t GetSubscriptionDuration(const TSubscription& Subscription);
bool IsMonthlySubscription(const TSubscription& Subscription);
// "$9.95 / month" and two spaces; empty when free. A subscription that is not monthly and
// automatically renewing has no price line: std::runtime_error with the text below.
std::string GetSubscriptionPriceText(const TSubscription& Subscription);
extern const char* const g_szOnlyMonthlySubscriptions;
// The name's height, 21 pixels per application and 10 more; no more than a list item can
// be (255).
int GetSubscriptionItemHeight(int nNameHeight, size_t uApps);

class CContentBrowserListBox : public CListBox
{
public:
    // The account must outlive the list.
    explicit CContentBrowserListBox(IPageAccount* pAccount);
    ~CContentBrowserListBox() override;

    // Once, when the page's window is made: remembers the page and builds the list.
    void Init(CSubscriptionsPropertyPage* pParentWnd);
    // Builds the strings and icons again from the account's offer, keeping the selected
    // subscription selected while it is offered.
    void Rebuild();

    void DrawItem(DRAWITEMSTRUCT* pDrawItemStruct) override;
    void MeasureItem(MEASUREITEMSTRUCT* pMeasureItemStruct) override;

    // The selection must exist.
    std::string GetSelectedSubscriptionName() const;
    // The subscriptions the list shows, in its order.
    const std::vector<TSubscription>& GetShownSubscriptions() const { return m_Subscriptions; }

    void OnSubscribe();
    void OnUnsubscribe();

protected:
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    void OnLButtonDown(UINT nFlags, POINT point) override;
    void OnRButtonDown(UINT nFlags, POINT point);

private:
    CContentBrowserListBox(const CContentBrowserListBox&) = delete;
    CContentBrowserListBox& operator=(const CContentBrowserListBox&) = delete;

    void BuildImageLists();
    // Subscribe and Unsubscribe as the account holds the selected subscription; both off
    // without a selection.
    void UpdateButtonStates();

    IPageAccount* m_pAccount;
    std::vector<TSubscription> m_Subscriptions;
    std::vector<std::unique_ptr<CImageList>> m_pImageLists;
    CSubscriptionsPropertyPage* m_pParentWnd;
};

} // namespace Zarn
