// CSubscriptionsPropertyPage: the Subscriptions page of the main window: the list of every
// subscription offered (CContentBrowserListBox) on a black background, with Refresh,
// Subscribe and Unsubscribe buttons. After a subscription the sheet shows "My Games".
//
// Threads: the window thread only.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/Gdi.h"
#include "Framework/PropertyPage.h"

class CPropertySheet;

namespace Zarn {

class CAccount;
class CContentBrowserListBox;
class IPageAccount;

class CSubscriptionsPropertyPage : public CPropertyPage
{
public:
    // Over the facade, in the sheet that shows the page; both must outlive the page.
    CSubscriptionsPropertyPage(CAccount* pAccount, CPropertySheet* pSheet);
    // Over another account (tests); not owned.
    CSubscriptionsPropertyPage(IPageAccount* pAccount, CPropertySheet* pSheet);
    ~CSubscriptionsPropertyPage() override;

    // Makes the sheet's "My Games" page the active page.
    virtual void ShowAppsPage();
    // 0: Subscribe on, Unsubscribe off; 1: the other way round; 2: both off; else nothing.
    void SetButtonStates(int nState);

    CContentBrowserListBox& GetListBox();

    class CImpl;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor) override;

    void OnRefresh();

    CBitmapButton m_Unsubscribe;
    CBitmapButton m_Subscribe;
    CBitmapButton m_Refresh;
    CBrush m_Brush;

private:
    CSubscriptionsPropertyPage(const CSubscriptionsPropertyPage&) = delete;
    CSubscriptionsPropertyPage& operator=(const CSubscriptionsPropertyPage&) = delete;

    CImpl* m_pImpl;
};

} // namespace Zarn
