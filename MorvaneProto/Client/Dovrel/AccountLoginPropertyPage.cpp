/*
 * Moves the e-mail address and password between the wizard page's edit fields and two member
 * strings. Activation writes the members into the fields, and Next reads the fields into locals,
 * has CheckLoginEntries judge them and stores them in the members when it reports no problem. The
 * members therefore hold the last accepted entries, and a refused attempt leaves them as they
 * were. The controls are bound in DoDataExchange, which has to have run before either step.
 */
#include "MorvaneProto/Client/Dovrel/AccountLoginPropertyPage.h"

#include "Framework/DataExchange.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/AccountWizardChecks.h"

namespace Zarn {

namespace {

// The e-mail address has its row to itself: as wide as both passwords, so that an ordinary
// address shows whole.
const TControlPlace c_aPlaces[] = {
    { IDC_LOGIN_EMAIL, 60, 40, 350, 20 },          { IDC_LOGIN_PASSWORD, 60, 90, 150, 20 },
    { IDC_LOGIN_VERIFY_PASSWORD, 260, 90, 150, 20 }, { IDC_LOGIN_EMAIL_LABEL, 60, 20, 350, 20 },
    { IDC_LOGIN_PASSWORD_LABEL, 60, 70, 150, 20 },  { IDC_LOGIN_VERIFY_LABEL, 260, 70, 150, 20 },
};

} // namespace

CAccountLoginPropertyPage::CAccountLoginPropertyPage() : CPropertyPage(IDD_ACCOUNT_LOGIN_PAGE)
{
}

void CAccountLoginPropertyPage::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_LOGIN_EMAIL, m_EmailEdit);
    DDX_Control(pDX, IDC_LOGIN_VERIFY_PASSWORD, m_VerifyPasswordEdit);
    DDX_Control(pDX, IDC_LOGIN_PASSWORD, m_PasswordEdit);
}

BOOL CAccountLoginPropertyPage::OnInitDialog()
{
    const BOOL bResult = CPropertyPage::OnInitDialog();
    PlaceControls(m_hWnd, c_aPlaces, sizeof c_aPlaces / sizeof c_aPlaces[0]);
    return bResult;
}

HBRUSH CAccountLoginPropertyPage::OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor)
{
    // Edit fields skip the sheet's colours and take the base class's brush, as does any control
    // for which AccountSheetColours returns null.
    HBRUSH hBrush = nCtlColor == CTLCOLOR_EDIT ? nullptr : AccountSheetColours(m_hWnd, hDC);
    return hBrush ? hBrush : CPropertyPage::OnCtlColor(hDC, hWndChild, nCtlColor);
}

BOOL CAccountLoginPropertyPage::OnSetActive()
{
    CAccountPropertySheet* pSheet = dynamic_cast<CAccountPropertySheet*>(CWnd::FromHandlePermanent(GetParent()));
    if (pSheet)
        pSheet->SetWizardButtons(false, true, false, false);
    // Text typed but not yet accepted is overwritten here; before the first acceptance all three
    // fields become empty.
    m_EmailEdit.SetWindowText(m_sEmailAddress.c_str());
    m_PasswordEdit.SetWindowText(m_sPassword.c_str());
    // One password is kept, so it fills both fields and an unchanged page still has a matching
    // pair.
    m_VerifyPasswordEdit.SetWindowText(m_sPassword.c_str());
    return CPropertyPage::OnSetActive();
}

LRESULT CAccountLoginPropertyPage::OnWizardNext()
{
    std::string sEmailAddress = m_EmailEdit.GetWindowText();
    std::string sPassword = m_PasswordEdit.GetWindowText();
    std::string sVerifyPassword = m_VerifyPasswordEdit.GetWindowText();
    const std::string sProblem = CheckLoginEntries(sEmailAddress, sPassword, sVerifyPassword);
    if (!sProblem.empty())
    {
        ShowEntryProblem(sProblem);
        return -1;
    }
    // Reached with an empty problem text, so both members change together or not at all.
    m_sEmailAddress = sEmailAddress;
    m_sPassword = sPassword;
    return 0;
}

} // namespace Zarn
