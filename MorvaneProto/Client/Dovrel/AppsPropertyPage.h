// CAppsPropertyPage: the "My Games" page of the main window. It shows every application the
// user holds as a large icon captioned with its first launch option, launches option 0 on a
// double click, offers each application's launch options and cache commands in a context
// menu, and re-reads the account from the server with its REFRESH button.
//
// The page keeps copies of the held applications, which follow the account's subscribe
// callback; the list control shows them as they were when the page was last shown. Every
// item carries the index of its application in that copy: the control sorts its items by
// caption, so an item's place says nothing about which application it is.
//
// Threads: the window thread. The account's subscribe callback comes on the thread that
// subscribes, the cache callbacks on the cache manager's loader threads; none of them
// reaches a page that has gone, whether or not the account still holds it.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/ListCtrl.h"
#include "Framework/PropertyPage.h"

#include <cstdint>

namespace Zarn {

class CAccount;
class IPageAccount;

class CAppsPropertyPage : public CPropertyPage
{
public:
    // Over the facade; the facade must outlive the page.
    explicit CAppsPropertyPage(CAccount* pAccount);
    // Over another account (tests); not owned, must outlive the page.
    explicit CAppsPropertyPage(IPageAccount* pAccount);
    ~CAppsPropertyPage() override;

    // The context menu's command for launch option n is this plus n, n up to 4095.
    static const UINT cuLaunchOptionCommandBase = 0xF000;
    static const UINT cuMaxLaunchOptionIndex = 0x0FFF;

    class CImpl;

protected:
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;

    void OnDblClkList(NMHDR* pNotifyStruct, LRESULT* pResult);
    void OnRClickList(NMHDR* pNotifyStruct, LRESULT* pResult);
    void OnEnableCacheLoading();
    void OnDisableCacheLoading();
    void OnCacheProperties();
    void OnRefresh();

    CListCtrl m_SubscribedList;
    CBitmapButton m_Refresh;

private:
    CAppsPropertyPage(const CAppsPropertyPage&) = delete;
    CAppsPropertyPage& operator=(const CAppsPropertyPage&) = delete;

    CImpl* m_pImpl;
};

} // namespace Zarn
