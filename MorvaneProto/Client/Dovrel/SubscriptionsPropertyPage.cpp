#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPage.h"

#include "MorvaneProto/Client/Dovrel/ControlPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPageResource.h"

namespace Zarn {

CSubscriptionsPropertyPage::CSubscriptionsPropertyPage(CAccount* pAccount, CControlPropertySheet* pSheet)
    : CPropertyPage(IDD_SUBSCRIPTIONS_PAGE), m_pAccount(pAccount), m_pSheet(pSheet)
{
}

CSubscriptionsPropertyPage::~CSubscriptionsPropertyPage() = default;

void CSubscriptionsPropertyPage::ShowAppsPage()
{
    m_pSheet->ShowAppsPage();
}

} // namespace Zarn
