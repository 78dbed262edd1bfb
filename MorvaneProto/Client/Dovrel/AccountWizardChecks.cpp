/*
 * Checks what a user types into account, payment and address forms, and builds the list of expiry
 * years. The form checks return the message for the first entry that fails, or an empty string
 * when all pass, so the order of their tests decides which message is shown. Login and address
 * checks also trim the caller's strings in place. The card brand checks combine length, leading
 * digits and the Luhn checksum, and the payment check receives the card number's result as a flag.
 */
#include "MorvaneProto/Client/Dovrel/AccountWizardChecks.h"

#include <cstddef>
#include <initializer_list>

namespace Zarn {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool StartsWith(const std::string& sText, const char* szPrefix)
{
    // compare clamps the count to the text's length, so a text shorter than the prefix compares
    // unequal instead of being read past its end.
    return sText.compare(0, std::char_traits<char>::length(szPrefix), szPrefix) == 0;
}

bool StartsWithAny(const std::string& sText, std::initializer_list<const char*> Prefixes)
{
    for (const char* szPrefix : Prefixes)
        if (StartsWith(sText, szPrefix))
            return true;
    return false;
}

} // namespace

std::string TrimBlanks(const std::string& sText)
{
    size_t uStart = 0;
    size_t uEnd = sText.size();
    while (uStart < uEnd && IsBlank(sText[uStart]))
        ++uStart;
    // Stopping at uStart keeps an all-blank text from running below zero; it yields an empty
    // string. Blanks inside the text stay.
    while (uEnd > uStart && IsBlank(sText[uEnd - 1]))
        --uEnd;
    return sText.substr(uStart, uEnd - uStart);
}

bool IsValidEmailAddress(const std::string& sAddress)
{
    // An at sign in first place names nobody, so the search starts after it.
    const size_t uAt = sAddress.find('@', 1);
    if (uAt == std::string::npos)
        return false;
    const size_t uPoint = sAddress.find('.', uAt);
    return uPoint != std::string::npos && uPoint != uAt + 1;
}

std::string CheckLoginEntries(std::string& sEmailAddress, std::string& sPassword, std::string& sVerifyPassword)
{
    // Trimming comes first so that the length and equality tests see the final values. The
    // caller's strings stay trimmed even when a message is returned.
    sEmailAddress = TrimBlanks(sEmailAddress);
    sPassword = TrimBlanks(sPassword);
    sVerifyPassword = TrimBlanks(sVerifyPassword);
    if (!IsValidEmailAddress(sEmailAddress))
        return "Please enter a valid email address.";
    if (sPassword.size() < 6)
        return "Password must be at least six characters";
    if (sPassword != sVerifyPassword)
        return "Passwords don't agree, please try again.";
    return std::string();
}

bool PassesLuhnCheck(const std::string& sNumber)
{
    // An empty number would otherwise sum to 0 and pass.
    if (sNumber.empty() || sNumber.size() > 19)
        return false;
    unsigned uSum = 0;
    bool bDouble = false;
    // Runs from the last digit to the first, since doubling is counted from the right. The test
    // compares before decrementing, so the unsigned index ends cleanly after position 0.
    for (size_t u = sNumber.size(); u-- > 0;)
    {
        // Spaces and dashes fail here too, so callers must pass bare digits.
        if (!IsDigit(sNumber[u]))
            return false;
        unsigned uDigit = static_cast<unsigned>(sNumber[u] - '0');
        if (bDouble)
        {
            uDigit *= 2;
            // Subtracting 9 equals adding the two digits of the product: 7 doubles to 14 and
            // counts as 5. For "18", 8 plus the doubled 1 gives 10, which passes.
            if (uDigit >= 10)
                uDigit -= 9;
        }
        uSum += uDigit;
        bDouble = !bDouble;
    }
    return uSum % 10 == 0;
}

bool IsValidVisaNumber(const std::string& sNumber)
{
    return (sNumber.size() == 13 || sNumber.size() == 16) && StartsWith(sNumber, "4") && PassesLuhnCheck(sNumber);
}

bool IsValidMasterCardNumber(const std::string& sNumber)
{
    return sNumber.size() == 16 && StartsWithAny(sNumber, { "51", "52", "53", "54", "55" }) &&
           PassesLuhnCheck(sNumber);
}

bool IsValidAmericanExpressNumber(const std::string& sNumber)
{
    return sNumber.size() == 15 && StartsWithAny(sNumber, { "34", "37" }) && PassesLuhnCheck(sNumber);
}

bool IsValidDiscoverNumber(const std::string& sNumber)
{
    return sNumber.size() == 16 && StartsWith(sNumber, "6011") && PassesLuhnCheck(sNumber);
}

bool IsValidDinersClubNumber(const std::string& sNumber)
{
    return sNumber.size() == 14 && StartsWithAny(sNumber, { "30", "36", "38" }) && PassesLuhnCheck(sNumber);
}

std::vector<std::string> CardExpiryYears(int nThisYear)
{
    // Cards are issued for a few years, seldom beyond ten.
    const int cnYearsAhead = 10;
    std::vector<std::string> vecYears;
    // Both ends are included, so 2020 gives eleven entries, "2020" to "2030".
    for (int nYear = nThisYear; nYear <= nThisYear + cnYearsAhead; ++nYear)
        vecYears.push_back(std::to_string(nYear));
    return vecYears;
}

std::string CheckPaymentEntries(const TPaymentEntries& Entries, bool bCardNumberValid)
{
    if (Entries.sExpirationYear.empty())
        return "Please complete the expiration year field";
    if (Entries.sExpirationMonth.empty())
        return "Please complete the expiration month field";
    if (Entries.sCardType.empty())
        return "Please select a card type";
    // Trimmed for the test only; the entries are const and keep their blanks.
    if (TrimBlanks(Entries.sCardholderName).empty())
        return "Please enter the cardholder's name";
    if (!bCardNumberValid)
        return "An invalid card number was entered.\nPlease verify the current entry.";
    return std::string();
}

bool IsZipCode(const std::string& sPostalCode)
{
    if (sPostalCode.size() == 5)
    {
        for (char c : sPostalCode)
            if (!IsDigit(c))
                return false;
        return true;
    }
    // The first dash must be at index 5, after five digits, as in "12345-6789".
    if (sPostalCode.size() != 10 || sPostalCode.find('-') != 5)
        return false;
    for (char c : sPostalCode)
        if (!IsDigit(c) && c != '-')
            return false;
    return true;
}

std::string CheckAddressEntries(TAddressEntries& Entries)
{
    // All fields are trimmed before any test, so one holding only blanks counts as empty. The
    // second street line is optional and has no test.
    Entries.sStreet1 = TrimBlanks(Entries.sStreet1);
    Entries.sStreet2 = TrimBlanks(Entries.sStreet2);
    Entries.sPostalCode = TrimBlanks(Entries.sPostalCode);
    Entries.sCity = TrimBlanks(Entries.sCity);
    Entries.sStateOrProvince = TrimBlanks(Entries.sStateOrProvince);
    Entries.sCountry = TrimBlanks(Entries.sCountry);
    if (Entries.sStreet1.empty())
        return "Invalid Billing Address.\nYou must enter a street address";
    if (Entries.sPostalCode.empty())
        return "Invalid Billing Address.\nYou must enter a postal code";
    if (Entries.sCity.empty())
        return "Invalid Billing Address.\nYou must enter a city";
    if (Entries.sStateOrProvince.empty())
        return "Invalid Billing Address.\nYou must enter a state or province";
    if (Entries.sCountry.empty())
        return "Invalid Billing Address.\nYou must enter a country";
    // The zip format applies only when the country matches this exact, case-sensitive text; for
    // others any non-empty postal code is enough.
    if (Entries.sCountry == "United States" && !IsZipCode(Entries.sPostalCode))
        return "Invalid Billing Address.\nYou must enter a zip code";
    return std::string();
}

} // namespace Zarn
