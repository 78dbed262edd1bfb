// CAccountLoginPropertyPage: the wizard's first page, the e-mail address that names the
// new account and its password typed twice. It keeps the entries it accepted, which the
// sheet hands on and shows again when the wizard runs once more.
#pragma once

#include "Framework/Edit.h"
#include "Framework/PropertyPage.h"

#include <string>

namespace Zarn {

class CAccountLoginPropertyPage : public CPropertyPage
{
public:
    CAccountLoginPropertyPage();

    // Puts the accepted entries into the fields and sets the wizard's buttons.
    BOOL OnSetActive() override;
    // 0 when the entries pass their checks and are kept, -1 (stay) after showing why not.
    LRESULT OnWizardNext() override;

    std::string GetEmailAddress() const { return m_sEmailAddress; }
    std::string GetPassword() const { return m_sPassword; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor) override;

    CEdit m_EmailEdit;
    CEdit m_VerifyPasswordEdit;
    CEdit m_PasswordEdit;
    std::string m_sPassword;
    std::string m_sEmailAddress;
};

} // namespace Zarn
