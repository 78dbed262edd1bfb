// CAppsPropertyPage: the main window's "My Games" page. In this form an empty page that holds
// the first place of the main window; the list of the user's applications comes with it.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "Framework/PropertyPage.h"

namespace Zarn {

class CAccount;

class CAppsPropertyPage : public CPropertyPage
{
public:
    explicit CAppsPropertyPage(CAccount* pAccount);
    ~CAppsPropertyPage() override;

private:
    CAppsPropertyPage(const CAppsPropertyPage&) = delete;
    CAppsPropertyPage& operator=(const CAppsPropertyPage&) = delete;

    CAccount* m_pAccount;
};

} // namespace Zarn
