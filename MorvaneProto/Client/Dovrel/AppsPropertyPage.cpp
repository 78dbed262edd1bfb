#include "MorvaneProto/Client/Dovrel/AppsPropertyPage.h"

#include "MorvaneProto/Client/Dovrel/AppsPageResource.h"

namespace Zarn {

CAppsPropertyPage::CAppsPropertyPage(CAccount* pAccount) : CPropertyPage(IDD_APPS_PAGE), m_pAccount(pAccount)
{
}

CAppsPropertyPage::~CAppsPropertyPage() = default;

} // namespace Zarn
