// CAccountAddressPropertyPage: the wizard's last page, the billing address. Its finish step
// checks the entries and lets the wizard end only when they pass. The entries it accepted stay
// in this object, and nowhere else, for the wizard's next run, which shows them again.
#pragma once

#include "Framework/ComboBox.h"
#include "Framework/Edit.h"
#include "Framework/PropertyPage.h"
#include "MorvaneProto/Client/Dovrel/AccountWizardChecks.h"

namespace Zarn {

class CAccountAddressPropertyPage : public CPropertyPage
{
public:
    CAccountAddressPropertyPage();

    BOOL OnSetActive() override;
    // True when the entries pass; otherwise shows why not and keeps the wizard open.
    BOOL OnWizardFinish() override;

    // The lists' contents, in their order.
    static const char* const c_aszStatesAndProvinces[];
    static const size_t c_uStatesAndProvinces;
    static const char* const c_aszCountries[];
    static const size_t c_uCountries;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor) override;

    CEdit m_PostalCodeEdit;
    CEdit m_Street1Edit;
    CEdit m_CityEdit;
    CEdit m_Street2Edit;
    CComboBox m_CountryCombo;
    CComboBox m_StateCombo;
    // What the page accepted last; empty before.
    TAddressEntries m_Accepted;
};

} // namespace Zarn
