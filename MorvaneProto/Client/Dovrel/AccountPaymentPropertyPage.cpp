/*
 * Fills the card page's lists, checks what the user entered and keeps the accepted set in
 * m_Accepted. Next gathers the controls into a local TPaymentEntries, looks up the number check by
 * the card type's text, and lets CheckPaymentEntries decide with that result. An accepted set
 * replaces m_Accepted, from which OnInitDialog later restores the controls. The lists must be
 * filled before that restoring, because a choice is found by searching the list for its text. The
 * card number strings held in the entries are overwritten before they are dropped.
 */
#include "MorvaneProto/Client/Dovrel/AccountPaymentPropertyPage.h"

#include "Common/Misc/Assert.h"
#include "Framework/DataExchange.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/AccountWizardChecks.h"

namespace Zarn {

namespace {

// The card type list shows its longest type ("American Express") whole; the number follows it.
const TControlPlace c_aPlaces[] = {
    { IDC_PAYMENT_NAME, 60, 30, 370, 20 },          { IDC_PAYMENT_CARD_TYPE, 60, 80, 130, 20 },
    { IDC_PAYMENT_CARD_NUMBER, 200, 80, 230, 20 },  { IDC_PAYMENT_YEAR, 130, 130, 100, 20 },
    { IDC_PAYMENT_MONTH, 60, 130, 50, 20 },         { IDC_PAYMENT_NAME_LABEL, 60, 10, 370, 20 },
    { IDC_PAYMENT_TYPE_LABEL, 60, 60, 130, 20 },    { IDC_PAYMENT_NUMBER_LABEL, 200, 60, 230, 20 },
    { IDC_PAYMENT_EXPIRY_LABEL, 60, 110, 260, 20 },
};

// These texts are also the keys of m_CardCheckMap, so a type added or renamed here needs the same
// change in the constructor; a type without a key fails its number check.
const char* const c_aszCardTypes[] = { "VISA", "MasterCard", "American Express", "Discover", "Diners Club" };
const char* const c_aszMonths[] = { "01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11", "12" };

// N is deduced from the array, so the loop follows the table's length without a separate count.
template <size_t N>
void Fill(CComboBox& rCombo, const char* const (&aszItems)[N])
{
    for (const char* szItem : aszItems)
    {
        const int nIndex = rCombo.AddString(szItem);
        // CB_ERR and CB_ERRSPACE are both negative, so one comparison catches either failure.
        DEBUG_ASSERT(nIndex >= 0);
    }
}

// The chosen item's text; empty when nothing is chosen.
std::string ChosenText(const CComboBox& rCombo)
{
    return rCombo.GetCurSel() == CB_ERR ? std::string() : rCombo.GetWindowText();
}

// Chooses the item of that text; none for an empty text.
void Choose(CComboBox& rCombo, const std::string& sText)
{
    if (sText.empty())
        return;
    // A start index of -1 searches the list from its top, and the exact match keeps a mere prefix
    // from being chosen. A text no longer in the list, such as a year that has dropped out, leaves
    // the list without a choice.
    const LRESULT lIndex =
        rCombo.SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(sText.c_str()));
    if (lIndex != CB_ERR)
        rCombo.SetCurSel(static_cast<int>(lIndex));
}

// A card number leaves no copy behind in freed memory.
void Wipe(std::string& s)
{
    // SecureZeroMemory is not optimised away as a plain memset could be. It has to come before
    // clear(), after which size() would be 0; the test avoids taking the address of a character in
    // an empty string.
    if (!s.empty())
        ::SecureZeroMemory(&s[0], s.size());
    s.clear();
}

} // namespace

CAccountPaymentPropertyPage::CAccountPaymentPropertyPage() : CPropertyPage(IDD_ACCOUNT_PAYMENT_PAGE)
{
    m_CardCheckMap["VISA"] = &IsValidVisaNumber;
    m_CardCheckMap["MasterCard"] = &IsValidMasterCardNumber;
    m_CardCheckMap["American Express"] = &IsValidAmericanExpressNumber;
    m_CardCheckMap["Discover"] = &IsValidDiscoverNumber;
    m_CardCheckMap["Diners Club"] = &IsValidDinersClubNumber;
}

CAccountPaymentPropertyPage::~CAccountPaymentPropertyPage()
{
    Wipe(m_Accepted.sCardNumber);
}

void CAccountPaymentPropertyPage::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PAYMENT_CARD_NUMBER, m_CardNumberEdit);
    DDX_Control(pDX, IDC_PAYMENT_NAME, m_NameEdit);
    DDX_Control(pDX, IDC_PAYMENT_CARD_TYPE, m_CardTypeCombo);
    DDX_Control(pDX, IDC_PAYMENT_YEAR, m_ExpirationYearCombo);
    DDX_Control(pDX, IDC_PAYMENT_MONTH, m_ExpirationMonthCombo);
}

BOOL CAccountPaymentPropertyPage::OnInitDialog()
{
    const BOOL bResult = CPropertyPage::OnInitDialog();
    Fill(m_CardTypeCombo, c_aszCardTypes);
    Fill(m_ExpirationMonthCombo, c_aszMonths);
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    // The years are worked out from the local clock each time the dialog is initialised.
    for (const std::string& sYear : CardExpiryYears(now.wYear))
    {
        const int nIndex = m_ExpirationYearCombo.AddString(sYear.c_str());
        DEBUG_ASSERT(nIndex >= 0);
    }
    PlaceControls(m_hWnd, c_aPlaces, sizeof c_aPlaces / sizeof c_aPlaces[0]);
    // A run after one whose account was not made shows what the user typed then.
    m_NameEdit.SetWindowText(m_Accepted.sCardholderName.c_str());
    m_CardNumberEdit.SetWindowText(m_Accepted.sCardNumber.c_str());
    Choose(m_CardTypeCombo, m_Accepted.sCardType);
    Choose(m_ExpirationMonthCombo, m_Accepted.sExpirationMonth);
    Choose(m_ExpirationYearCombo, m_Accepted.sExpirationYear);
    return bResult;
}

HBRUSH CAccountPaymentPropertyPage::OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor)
{
    // CTLCOLOR_LISTBOX covers the combo boxes' drop-down lists, which like the edit fields keep
    // the base class's colours.
    HBRUSH hBrush = nCtlColor == CTLCOLOR_EDIT || nCtlColor == CTLCOLOR_LISTBOX ? nullptr
                                                                                 : AccountSheetColours(m_hWnd, hDC);
    return hBrush ? hBrush : CPropertyPage::OnCtlColor(hDC, hWndChild, nCtlColor);
}

BOOL CAccountPaymentPropertyPage::OnSetActive()
{
    CAccountPropertySheet* pSheet = dynamic_cast<CAccountPropertySheet*>(CWnd::FromHandlePermanent(GetParent()));
    if (pSheet)
        pSheet->SetWizardButtons(true, true, false, false);
    return CPropertyPage::OnSetActive();
}

bool CAccountPaymentPropertyPage::IsValidCardNumber(const std::string& sCardType, const std::string& sNumber) const
{
    const auto it = m_CardCheckMap.find(sCardType);
    DEBUG_ASSERT(it != m_CardCheckMap.end());
    // With asserts compiled out, an unknown type still gives false, and the end iterator is not
    // dereferenced.
    return it != m_CardCheckMap.end() && it->second(sNumber);
}

LRESULT CAccountPaymentPropertyPage::OnWizardNext()
{
    TPaymentEntries entries;
    entries.sExpirationYear = ChosenText(m_ExpirationYearCombo);
    entries.sExpirationMonth = ChosenText(m_ExpirationMonthCombo);
    entries.sCardType = ChosenText(m_CardTypeCombo);
    entries.sCardholderName = m_NameEdit.GetWindowText();
    // The number as typed: blanks around it make it wrong, not trimmed.
    entries.sCardNumber = m_CardNumberEdit.GetWindowText();
    // With no type chosen the lookup is skipped, which would otherwise trip its assert; the number
    // then counts as invalid.
    const bool bNumberValid =
        !entries.sCardType.empty() && IsValidCardNumber(entries.sCardType, entries.sCardNumber);
    const std::string sProblem = CheckPaymentEntries(entries, bNumberValid);
    if (!sProblem.empty())
    {
        // Wiped before the message is shown, so the local copy does not stay in memory while the
        // user reads it.
        Wipe(entries.sCardNumber);
        ShowEntryProblem(sProblem);
        return -1;
    }
    // The old number is wiped before the assignment, which may free or only partly overwrite its
    // buffer.
    Wipe(m_Accepted.sCardNumber);
    m_Accepted = entries;
    Wipe(entries.sCardNumber);
    return 0;
}

} // namespace Zarn
