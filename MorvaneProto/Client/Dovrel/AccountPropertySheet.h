// CAccountPropertySheet: the new-account wizard. Three pages in turn (login, payment,
// billing address), each checked before the user may go on, on the skinned wizard sheet
// with buttons of its own in place of the system's. Only the e-mail address and the
// password leave it (GetEmailAddress, GetPassword, after DoModal answered ID_WIZFINISH);
// the card and the address are checked and dropped with the page windows.
//
// The object may be run again after a failed account creation: the login page then shows
// what it accepted before, the other pages start empty. User-interface thread only.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/Gdi.h"
#include "MorvaneProto/Client/Dovrel/AccountAddressPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/AccountLoginPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/AccountPaymentPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/CustomAcctPropertySheet.h"

#include <string>

namespace Zarn {

class CAccount;

class CAccountPropertySheet : public CCustomAcctPropertySheet
{
public:
    // The facade is kept for the pages' sake; the wizard itself makes no account.
    explicit CAccountPropertySheet(CAccount* pAccount);
    ~CAccountPropertySheet() override;

    // ID_WIZFINISH only when the last page accepted its entries and the wizard ended
    // with them; anything else means that no account is to be made.
    INT_PTR DoModal() override;

    std::string GetEmailAddress() const { return m_sEmailAddress; }
    std::string GetPassword() const { return m_sPassword; }

    // Called by the page that becomes active. Next and Finish share one place: Next shows
    // whenever Finish does not.
    void SetWizardButtons(bool bBackEnabled, bool bNextEnabled, bool bFinishEnabled, bool bFinishShown);
    // Puts every page window that exists in the page area.
    void PlacePages();
    // The colours of any control of the sheet or its pages: the page area's.
    HBRUSH ControlColours(HDC hDC);

protected:
    BOOL OnInitDialog() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor) override;

    void OnCancelButton();
    void OnNextButton();
    void OnBackButton();
    void OnFinishButton();

    CBitmapButton m_btnCancel;
    CBitmapButton m_btnNext;
    CBitmapButton m_btnBack;
    CBitmapButton m_btnFinish;
    CAccount* m_pAccount;
    CAccountAddressPropertyPage m_AddressPage;
    CAccountPaymentPropertyPage m_PaymentPage;
    CAccountLoginPropertyPage m_LoginPage;
    std::string m_sEmailAddress;
    std::string m_sPassword;
    CBrush m_brColorBrush;
    // The last page accepted Finish and the wizard ended; the wizard's Cancel clears it.
    bool m_bFinished;

private:
    CAccountPropertySheet(const CAccountPropertySheet&) = delete;
    CAccountPropertySheet& operator=(const CAccountPropertySheet&) = delete;

    void PressButton(int nButton);
};

// For the wizard's pages: the sheet's colours for a control of the page or the page itself
// (the page area's background); null when the page is in no account sheet.
HBRUSH AccountSheetColours(HWND hPage, HDC hDC);

// A control's place on a page, in pixels.
struct TControlPlace
{
    int nID;
    int x;
    int y;
    int nWidth;
    int nHeight;
};
void PlaceControls(HWND hPage, const TControlPlace* pPlaces, size_t uCount);
// Shows the wizard's exclamation box for an entry that failed its check.
void ShowEntryProblem(const std::string& sText);

} // namespace Zarn
