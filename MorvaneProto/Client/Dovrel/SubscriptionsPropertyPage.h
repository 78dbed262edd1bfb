// CSubscriptionsPropertyPage: the main window's Subscriptions page. In this form an empty page
// that holds the second place of the main window and can ask the sheet for "My Games"; the
// offered subscriptions come with it.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "Framework/PropertyPage.h"

namespace Zarn {

class CAccount;
class CControlPropertySheet;

class CSubscriptionsPropertyPage : public CPropertyPage
{
public:
    CSubscriptionsPropertyPage(CAccount* pAccount, CControlPropertySheet* pSheet);
    ~CSubscriptionsPropertyPage() override;

    // Asks the sheet to show the "My Games" page.
    virtual void ShowAppsPage();

private:
    CSubscriptionsPropertyPage(const CSubscriptionsPropertyPage&) = delete;
    CSubscriptionsPropertyPage& operator=(const CSubscriptionsPropertyPage&) = delete;

    CAccount* m_pAccount;
    CControlPropertySheet* m_pSheet;
};

} // namespace Zarn
