/*
 * Collects an address in four edit fields and two combo boxes and has it checked when the wizard
 * finishes. Initialisation binds the controls, fills both lists, lays the page out from a table
 * and then writes the texts of m_Accepted into the controls. Finishing runs the other way: the six
 * texts are read into a fresh TAddressEntries, which replaces m_Accepted only if
 * CheckAddressEntries reports no problem. m_Accepted belongs to the page object and not to its
 * window, so earlier entries come back only when the same object is shown again.
 */
#include "MorvaneProto/Client/Dovrel/AccountAddressPropertyPage.h"

#include "Common/Misc/Assert.h"
#include "Framework/DataExchange.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/AccountWizardChecks.h"

namespace Zarn {

namespace {

// Each row holds a control's ID, left, top, width and height. The two columns span the width of
// the street fields: 60 + 175 leaves a gap of 20 before 255, and 255 + 175 = 430 = 60 + 370. A
// label stands 20 above its field, so moving one means moving the other. The combo boxes are 100
// high because a combo box's height takes in its dropped list.
const TControlPlace c_aPlaces[] = {
    { IDC_ADDRESS_STREET1, 60, 30, 370, 20 },       { IDC_ADDRESS_STREET2, 60, 55, 370, 20 },
    { IDC_ADDRESS_CITY, 60, 105, 175, 20 },         { IDC_ADDRESS_POSTAL_CODE, 255, 105, 175, 20 },
    { IDC_ADDRESS_STATE, 60, 155, 175, 100 },       { IDC_ADDRESS_COUNTRY, 255, 155, 175, 100 },
    { IDC_ADDRESS_STREET_LABEL, 60, 10, 370, 20 },  { IDC_ADDRESS_CITY_LABEL, 60, 85, 175, 20 },
    { IDC_ADDRESS_POSTAL_LABEL, 255, 85, 175, 20 }, { IDC_ADDRESS_STATE_LABEL, 60, 135, 175, 20 },
    { IDC_ADDRESS_COUNTRY_LABEL, 255, 135, 175, 20 },
};

// Appends the items in array order. That order shows only if the combo box lacks the CBS_SORT
// style, with which the system sorts what AddString adds. Nothing is cleared first, so a second
// call on the same window would double the list.
void Fill(CComboBox& rCombo, const char* const* pszItems, size_t uCount)
{
    for (size_t u = 0; u < uCount; ++u)
    {
        const int nIndex = rCombo.AddString(pszItems[u]);
        // A negative index means that the item was not added. Outside the assertion nothing reacts
        // to it: the loop goes on and the list is one entry short.
        DEBUG_ASSERT(nIndex >= 0);
    }
}

} // namespace

const char* const CAccountAddressPropertyPage::c_aszStatesAndProvinces[] = {
    "Alabama", "Alaska", "Arizona", "Arkansas", "California", "Colorado", "Connecticut", "Delaware", "Florida",
    "Georgia", "Hawaii", "Idaho", "Illinois", "Indiana", "Iowa", "Kansas", "Kentucky", "Louisiana", "Maine",
    "Maryland", "Massachusetts", "Michigan", "Minnesota", "Mississippi", "Missouri", "Montana", "Nebraska", "Nevada",
    "New Hampshire", "New Jersey", "New Mexico", "New York", "North Carolina", "North Dakota", "Ohio", "Oklahoma",
    "Oregon", "Pennsylvania", "Rhode Island", "South Carolina", "South Dakota", "Tennessee", "Texas", "Utah",
    "Vermont", "Virginia", "Washington", "West Virginia", "Wisconsin", "Wyoming", "Alberta", "British Columbia",
    "Manitoba", "New Brunswick", "Newfoundland", "Nova Scotia", "Ontario", "Prince Edward Island", "Quebec",
    "Saskatchewan", "Northwest Territories", "Nunavut", "Yukon Territory",
};
// The count is taken here because the header declares the array without a bound, and sizeof needs
// the complete type. It follows the array by itself: 50 states, 10 provinces and 3 territories
// give 63.
const size_t CAccountAddressPropertyPage::c_uStatesAndProvinces =
    sizeof c_aszStatesAndProvinces / sizeof c_aszStatesAndProvinces[0];

// The two most asked for first; then the world in alphabetical order, with Afghanistan,
// which would open the list, at its end instead.
const char* const CAccountAddressPropertyPage::c_aszCountries[] = {
    "United States", "Canada",
    "Albania", "Algeria", "Andorra", "Angola", "Antigua and Barbuda", "Argentina", "Armenia", "Australia", "Austria",
    "Azerbaijan", "Bahamas", "Bahrain", "Bangladesh", "Barbados", "Belarus", "Belgium", "Belize", "Benin", "Bhutan",
    "Bolivia", "Bosnia and Herzegovina", "Botswana", "Brazil", "Brunei", "Bulgaria", "Burkina Faso", "Burundi",
    "Cambodia", "Cameroon", "Canada", "Cape Verde", "Central African Republic", "Chad", "Chile", "China",
    "Colombia", "Comoros", "Congo", "Costa Rica", "Croatia", "Cuba", "Cyprus", "Czech Republic", "Denmark",
    "Djibouti", "Dominica", "Dominican Republic", "Ecuador", "Egypt", "El Salvador", "Equatorial Guinea", "Eritrea",
    "Estonia", "Ethiopia", "Fiji", "Finland", "France", "Gabon", "Gambia", "Georgia", "Germany", "Ghana", "Greece",
    "Grenada", "Guatemala", "Guinea", "Guinea-Bissau", "Guyana", "Haiti", "Honduras", "Hungary", "Iceland", "India",
    "Indonesia", "Iran", "Iraq", "Ireland", "Israel", "Italy", "Ivory Coast", "Jamaica", "Japan", "Jordan",
    "Kazakhstan", "Kenya", "Kiribati", "Kuwait", "Kyrgyzstan", "Laos", "Latvia", "Lebanon", "Lesotho", "Liberia",
    "Libya", "Liechtenstein", "Lithuania", "Luxembourg", "Macedonia", "Madagascar", "Malawi", "Malaysia",
    "Maldives", "Mali", "Malta", "Marshall Islands", "Mauritania", "Mauritius", "Mexico", "Micronesia", "Moldova",
    "Monaco", "Mongolia", "Morocco", "Mozambique", "Myanmar", "Namibia", "Nauru", "Nepal", "Netherlands",
    "New Zealand", "Nicaragua", "Niger", "Nigeria", "North Korea", "Norway", "Oman", "Pakistan", "Palau", "Panama",
    "Papua New Guinea", "Paraguay", "Peru", "Philippines", "Poland", "Portugal", "Qatar", "Romania", "Russia",
    "Rwanda", "Saint Kitts and Nevis", "Saint Lucia", "Saint Vincent and the Grenadines", "Samoa", "San Marino",
    "Sao Tome and Principe", "Saudi Arabia", "Senegal", "Seychelles", "Sierra Leone", "Singapore", "Slovakia",
    "Slovenia", "Solomon Islands", "Somalia", "South Africa", "South Korea", "Spain", "Sri Lanka", "Sudan",
    "Suriname", "Swaziland", "Sweden", "Switzerland", "Syria", "Taiwan", "Tajikistan", "Tanzania", "Thailand",
    "Togo", "Tonga", "Trinidad and Tobago", "Tunisia", "Turkey", "Turkmenistan", "Tuvalu", "Uganda", "Ukraine",
    "United Arab Emirates", "United Kingdom", "United States", "Uruguay", "Uzbekistan", "Vanuatu", "Vatican City",
    "Venezuela", "Vietnam", "Yemen", "Zambia", "Zimbabwe",
    "Afghanistan",
};
// Counts entries, not distinct countries: "United States" and "Canada" stand at the top and again
// in their alphabetical places.
const size_t CAccountAddressPropertyPage::c_uCountries = sizeof c_aszCountries / sizeof c_aszCountries[0];

CAccountAddressPropertyPage::CAccountAddressPropertyPage() : CPropertyPage(IDD_ACCOUNT_ADDRESS_PAGE)
{
}

// Only ties the members to their controls. No text passes through here: OnInitDialog and
// OnWizardFinish move it themselves, so a new field needs a line in all three.
void CAccountAddressPropertyPage::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_ADDRESS_POSTAL_CODE, m_PostalCodeEdit);
    DDX_Control(pDX, IDC_ADDRESS_STREET1, m_Street1Edit);
    DDX_Control(pDX, IDC_ADDRESS_CITY, m_CityEdit);
    DDX_Control(pDX, IDC_ADDRESS_STREET2, m_Street2Edit);
    DDX_Control(pDX, IDC_ADDRESS_COUNTRY, m_CountryCombo);
    DDX_Control(pDX, IDC_ADDRESS_STATE, m_StateCombo);
}

BOOL CAccountAddressPropertyPage::OnInitDialog()
{
    // Has to come first: the members used below have no control until the base class has run
    // DoDataExchange.
    const BOOL bResult = CPropertyPage::OnInitDialog();
    Fill(m_StateCombo, c_aszStatesAndProvinces, c_uStatesAndProvinces);
    Fill(m_CountryCombo, c_aszCountries, c_uCountries);
    PlaceControls(m_hWnd, c_aPlaces, sizeof c_aPlaces / sizeof c_aPlaces[0]);
    // A run after one whose account was not made shows what the user typed then; the lists'
    // texts as typed, whether or not the lists hold them.
    m_Street1Edit.SetWindowText(m_Accepted.sStreet1.c_str());
    m_Street2Edit.SetWindowText(m_Accepted.sStreet2.c_str());
    m_PostalCodeEdit.SetWindowText(m_Accepted.sPostalCode.c_str());
    m_CityEdit.SetWindowText(m_Accepted.sCity.c_str());
    // Set after the lists are filled, and as text instead of a selection, so an entry that matches
    // no item is kept. On the first run the text is empty and the box starts blank.
    m_StateCombo.SetWindowText(m_Accepted.sStateOrProvince.c_str());
    m_CountryCombo.SetWindowText(m_Accepted.sCountry.c_str());
    return bResult;
}

// Edit fields and list boxes, the combo boxes' dropped lists among them, keep the base class's
// colours; the rest asks AccountSheetColours first. A null brush from there also falls back to the
// base class.
HBRUSH CAccountAddressPropertyPage::OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor)
{
    HBRUSH hBrush = nCtlColor == CTLCOLOR_EDIT || nCtlColor == CTLCOLOR_LISTBOX ? nullptr
                                                                                 : AccountSheetColours(m_hWnd, hDC);
    return hBrush ? hBrush : CPropertyPage::OnCtlColor(hDC, hWndChild, nCtlColor);
}

BOOL CAccountAddressPropertyPage::OnSetActive()
{
    // Null when the parent has no permanent window object or is another kind of sheet; the buttons
    // are then left as they are and the page is still activated.
    CAccountPropertySheet* pSheet = dynamic_cast<CAccountPropertySheet*>(CWnd::FromHandlePermanent(GetParent()));
    if (pSheet)
        pSheet->SetWizardButtons(true, false, true, true);
    return CPropertyPage::OnSetActive();
}

BOOL CAccountAddressPropertyPage::OnWizardFinish()
{
    TAddressEntries entries;
    entries.sStreet1 = m_Street1Edit.GetWindowText();
    entries.sStreet2 = m_Street2Edit.GetWindowText();
    entries.sPostalCode = m_PostalCodeEdit.GetWindowText();
    entries.sCity = m_CityEdit.GetWindowText();
    // The lists' texts: a state or country typed in counts as one chosen.
    entries.sStateOrProvince = m_StateCombo.GetWindowText();
    entries.sCountry = m_CountryCombo.GetWindowText();
    // An empty string means that the entries passed; any other text is the message for the user.
    const std::string sProblem = CheckAddressEntries(entries);
    if (!sProblem.empty())
    {
        ShowEntryProblem(sProblem);
        // Neither the controls nor m_Accepted have been changed, so the user can correct what was
        // typed, and leaving the wizard now keeps the entries accepted before.
        return FALSE;
    }
    m_Accepted = entries;
    return TRUE;
}

} // namespace Zarn
