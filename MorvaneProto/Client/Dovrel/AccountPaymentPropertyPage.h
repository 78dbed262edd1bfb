// CAccountPaymentPropertyPage: the wizard's second page, the credit card: holder's name,
// card type, number and expiry. The entries it accepted stay in this object, and nowhere
// else, for the wizard's next run (after an account creation that failed or that the user
// cancelled), so that the page shows them again; they go, wiped, with the object.
#pragma once

#include "Framework/ComboBox.h"
#include "Framework/Edit.h"
#include "Framework/PropertyPage.h"
#include "MorvaneProto/Client/Dovrel/AccountWizardChecks.h"

#include <map>
#include <string>

namespace Zarn {

class CAccountPaymentPropertyPage : public CPropertyPage
{
public:
    CAccountPaymentPropertyPage();
    ~CAccountPaymentPropertyPage() override;

    BOOL OnSetActive() override;
    // 0 when the entries pass their checks, -1 (stay) after showing why not.
    LRESULT OnWizardNext() override;

    // The check that the card type's entry holds; a type without one fails.
    bool IsValidCardNumber(const std::string& sCardType, const std::string& sNumber) const;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor) override;

    typedef bool (*PFNCardCheck)(const std::string& sNumber);

    CEdit m_CardNumberEdit;
    CEdit m_NameEdit;
    CComboBox m_CardTypeCombo;
    CComboBox m_ExpirationYearCombo;
    CComboBox m_ExpirationMonthCombo;
    // By the card type's text as the list shows it.
    std::map<std::string, PFNCardCheck> m_CardCheckMap;
    // What the page accepted last; empty before.
    TPaymentEntries m_Accepted;
};

} // namespace Zarn
