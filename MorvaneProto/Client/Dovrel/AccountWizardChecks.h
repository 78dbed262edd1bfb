// The rules by which the new-account wizard accepts its entries, apart from its windows so
// that they can be checked alone. Each Check function answers the message the user is shown
// for the first entry that fails, or an empty text when every entry passes.
#pragma once

#include <string>
#include <vector>

namespace Zarn {

// Without leading and trailing white space (blanks, tabs, line ends).
std::string TrimBlanks(const std::string& sText);

// An at sign after the first character and a point after it, not directly after it.
bool IsValidEmailAddress(const std::string& sAddress);

// The login page. Trims the three entries in place; on success they are the values kept.
std::string CheckLoginEntries(std::string& sEmailAddress, std::string& sPassword, std::string& sVerifyPassword);

// The Luhn rule over a card number of digits only, at most 19 of them.
bool PassesLuhnCheck(const std::string& sNumber);

// A card number of the type's length and leading digits that passes the Luhn rule.
bool IsValidVisaNumber(const std::string& sNumber);
bool IsValidMasterCardNumber(const std::string& sNumber);
bool IsValidAmericanExpressNumber(const std::string& sNumber);
bool IsValidDiscoverNumber(const std::string& sNumber);
bool IsValidDinersClubNumber(const std::string& sNumber);

// The payment page's entries: an empty text for a list with nothing chosen.
struct TPaymentEntries
{
    std::string sExpirationYear;
    std::string sExpirationMonth;
    std::string sCardType;
    std::string sCardholderName;
    std::string sCardNumber;
};
// bCardNumberValid is the card type's own check of the number, made by the caller.
std::string CheckPaymentEntries(const TPaymentEntries& Entries, bool bCardNumberValid);

// The expiry years the payment page offers in a given year: that year and enough after it
// for any card issued now.
std::vector<std::string> CardExpiryYears(int nThisYear);

// Five digits; or ten digits and hyphens whose first hyphen is the sixth character.
bool IsZipCode(const std::string& sPostalCode);

struct TAddressEntries
{
    std::string sStreet1;
    std::string sStreet2;
    std::string sPostalCode;
    std::string sCity;
    std::string sStateOrProvince;
    std::string sCountry;
};
// Trims every entry in place.
std::string CheckAddressEntries(TAddressEntries& Entries);

} // namespace Zarn
