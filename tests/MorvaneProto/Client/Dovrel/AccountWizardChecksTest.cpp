// The new-account wizard's rules as tables: e-mail address, passwords, card numbers by type
// with the Luhn rule, payment completeness, the billing address with ZIP codes.
#include "MorvaneProto/Client/Dovrel/AccountWizardChecks.h"

#include "MorvaneProto/Client/Dovrel/AccountAddressPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/AccountPaymentPropertyPage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace Zarn;

namespace {

const char* const cszBadEmail = "Please enter a valid email address.";
const char* const cszShortPassword = "Password must be at least six characters";
const char* const cszPasswordsDiffer = "Passwords don't agree, please try again.";

// The page without its window: its card table is built by its constructor.
class CCardTable : public CAccountPaymentPropertyPage
{
};

} // namespace

TEST(AccountWizardChecksTest, EmailAddressNeedsAnAtSignAfterTheStartAndAPointAfterIt)
{
    const struct
    {
        const char* szAddress;
        bool bValid;
    } aCases[] = {
        { "amelia.quist@larkfield.example", true },
        { "a@b.c", true },
        // A point as the last character passes: nothing follows it, but the rule asks no more.
        { "bram@okoro.", true },
        { "@larkfield.example", false },       // the only at sign is the first character
        { "@amelia@larkfield.example", true }, // a later at sign counts
        { "amelia@.example", false },          // the point directly after the at sign
        { "amelia@.example.org", false },      // the first point after it decides
        { "amelia.quist@larkfield", false },   // the only point before the at sign
        { "amelia.quist", false },
        { "", false },
        { "@", false },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.bValid, IsValidEmailAddress(c.szAddress)) << c.szAddress;
}

TEST(AccountWizardChecksTest, LoginEntriesAreTrimmedThenCheckedInOrder)
{
    const struct
    {
        const char* szEmail;
        const char* szPassword;
        const char* szVerify;
        const char* szProblem;
        const char* szEmailKept;
        const char* szPasswordKept;
    } aCases[] = {
        { "  amelia@larkfield.example\t", " tide-43x ", "tide-43x", "", "amelia@larkfield.example", "tide-43x" },
        { "amelia@larkfield.example", "sixsix", "sixsix", "", "amelia@larkfield.example", "sixsix" },
        // Five characters with blanks around them are five characters.
        { "amelia@larkfield.example", "  five  ", "  five  ", cszShortPassword, "", "" },
        { "amelia@larkfield.example", "", "", cszShortPassword, "", "" },
        { "amelia@larkfield.example", "Tide-43x", "tide-43x", cszPasswordsDiffer, "", "" },
        // The address is checked first, whatever the passwords.
        { "  @larkfield.example", "x", "y", cszBadEmail, "", "" },
        { " ", "tide-43x", "tide-43x", cszBadEmail, "", "" },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(std::string(c.szEmail) + " / " + c.szPassword + " / " + c.szVerify);
        std::string sEmail = c.szEmail;
        std::string sPassword = c.szPassword;
        std::string sVerify = c.szVerify;
        EXPECT_EQ(c.szProblem, CheckLoginEntries(sEmail, sPassword, sVerify));
        if (*c.szProblem == '\0')
        {
            EXPECT_EQ(c.szEmailKept, sEmail);
            EXPECT_EQ(c.szPasswordKept, sPassword);
        }
    }
}

TEST(AccountWizardChecksTest, LuhnRule)
{
    const struct
    {
        const char* szNumber;
        bool bPasses;
    } aCases[] = {
        { "79927398713", true },
        { "79927398710", false },
        { "0", true },
        { "18", true }, // 1 doubled is 2, plus 8
        { "59", true }, // 5 doubled is 10, which counts as 1
        { "4000000000000000006", true },   // 19 digits
        { "40000000000000000002", false }, // 20 digits, though the sum fits
        { "", false },
        { "7992 7398713", false },
        { "7992-7398713", false },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.bPasses, PassesLuhnCheck(c.szNumber)) << c.szNumber;
}

TEST(AccountWizardChecksTest, CardNumbersByTypeLengthAndLeadingDigits)
{
    const struct
    {
        const char* szType;
        const char* szNumber;
        bool bValid;
    } aCases[] = {
        { "VISA", "4222222222222", true },
        { "VISA", "4111111111111111", true },
        { "VISA", "4111111111111112", false },   // fails the Luhn rule
        { "VISA", "400000000000006", false },    // 15 digits
        { "VISA", "5555555555554444", false },   // a MasterCard number
        { "MasterCard", "4222222222222", false }, // the 13-digit VISA number
        { "MasterCard", "5555555555554444", true },
        { "MasterCard", "5105105105105100", true },
        { "MasterCard", "5600000000000003", false },
        { "American Express", "378282246310005", true },
        { "American Express", "371449635398431", true },
        { "American Express", "350000000000006", false },
        { "Discover", "6011111111111117", true },
        { "Discover", "6012000000000003", false },
        { "Diners Club", "30569309025904", true },
        { "Diners Club", "38520000023237", true },
        { "Diners Club", "36000000000008", true },
        { "Diners Club", "37000000000007", false },
        { "Diners Club", " 36000000000008", false }, // typed blanks are not removed
    };
    CCardTable table;
    for (const auto& c : aCases)
        EXPECT_EQ(c.bValid, table.IsValidCardNumber(c.szType, c.szNumber)) << c.szType << " " << c.szNumber;
}

// A card valid today can be given in any year: the list starts at that year and reaches ten
// years on, so that a card issued now never lies beyond it.
TEST(AccountWizardChecksTest, ExpiryYearsRunFromThisYearTenYearsOn)
{
    const struct
    {
        int nThisYear;
        const char* szFirst;
        const char* szLast;
    } aCases[] = {
        { 2026, "2026", "2036" },
        { 2099, "2099", "2109" },
        { 2001, "2001", "2011" },
    };
    for (const auto& c : aCases)
    {
        const std::vector<std::string> vecYears = CardExpiryYears(c.nThisYear);
        ASSERT_EQ(11u, vecYears.size()) << c.nThisYear;
        EXPECT_EQ(c.szFirst, vecYears.front());
        EXPECT_EQ(c.szLast, vecYears.back());
        for (size_t n = 1; n < vecYears.size(); ++n)
            EXPECT_EQ(std::to_string(c.nThisYear + static_cast<int>(n)), vecYears[n]);
    }
}

TEST(AccountWizardChecksTest, PaymentEntriesInOrder)
{
    TPaymentEntries complete;
    complete.sExpirationYear = "2004";
    complete.sExpirationMonth = "07";
    complete.sCardType = "VISA";
    complete.sCardholderName = "Amelia Quist";
    complete.sCardNumber = "4222222222222";
    const struct
    {
        const char* szWhat;
        void (*fnChange)(TPaymentEntries&);
        bool bNumberValid;
        const char* szProblem;
    } aCases[] = {
        { "complete", [](TPaymentEntries&) {}, true, "" },
        // The year is asked for before anything else.
        { "nothing chosen", [](TPaymentEntries& e) { e = TPaymentEntries(); }, false,
          "Please complete the expiration year field" },
        { "no month", [](TPaymentEntries& e) { e.sExpirationMonth.clear(); }, false,
          "Please complete the expiration month field" },
        { "no type", [](TPaymentEntries& e) { e.sCardType.clear(); }, false, "Please select a card type" },
        { "blank name", [](TPaymentEntries& e) { e.sCardholderName = " \t "; }, false,
          "Please enter the cardholder's name" },
        { "bad number", [](TPaymentEntries&) {}, false,
          "An invalid card number was entered.\nPlease verify the current entry." },
    };
    for (const auto& c : aCases)
    {
        TPaymentEntries entries = complete;
        c.fnChange(entries);
        EXPECT_EQ(c.szProblem, CheckPaymentEntries(entries, c.bNumberValid)) << c.szWhat;
    }
}

TEST(AccountWizardChecksTest, ZipCodes)
{
    const struct
    {
        const char* szCode;
        bool bZip;
    } aCases[] = {
        { "90210", true },         { "90210-1234", true }, { "9021", false },      { "902101", false },
        { "9021a", false },        { "90210 1234", false }, { "9021-01234", false }, { "902101234-", false },
        { "90210-12a4", false },   { "90210-12-4", true },  // digits or hyphens once the first is in place
        { "", false },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.bZip, IsZipCode(c.szCode)) << c.szCode;
}

TEST(AccountWizardChecksTest, AddressEntriesInOrderWithZipForTheUnitedStatesOnly)
{
    const struct
    {
        const char* szStreet1;
        const char* szPostalCode;
        const char* szCity;
        const char* szState;
        const char* szCountry;
        const char* szProblem;
    } aCases[] = {
        { "12 Harrow Lane", "90210", "Larkfield", "California", "United States", "" },
        { "12 Harrow Lane", " 90210-1234 ", "Larkfield", "California", "United States", "" },
        { "12 Harrow Lane", "1234", "Marlton", "Ontario", "Canada", "" },
        { "12 Harrow Lane", "1234", "Marlton", "Ontario", "United States",
          "Invalid Billing Address.\nYou must enter a zip code" },
        // A country typed by hand counts like one chosen from the list, and only the
        // exact name asks for a ZIP code.
        { "12 Harrow Lane", "1234", "Marlton", "Lower Vell", "united states", "" },
        { "  ", "90210", "Larkfield", "California", "United States",
          "Invalid Billing Address.\nYou must enter a street address" },
        { "12 Harrow Lane", "", "", "", "", "Invalid Billing Address.\nYou must enter a postal code" },
        { "12 Harrow Lane", "90210", "\t", "", "", "Invalid Billing Address.\nYou must enter a city" },
        { "12 Harrow Lane", "90210", "Larkfield", " ", "", "Invalid Billing Address.\nYou must enter a state or province" },
        { "12 Harrow Lane", "90210", "Larkfield", "California", "",
          "Invalid Billing Address.\nYou must enter a country" },
    };
    for (const auto& c : aCases)
    {
        TAddressEntries entries;
        entries.sStreet1 = c.szStreet1;
        entries.sPostalCode = c.szPostalCode;
        entries.sCity = c.szCity;
        entries.sStateOrProvince = c.szState;
        entries.sCountry = c.szCountry;
        EXPECT_EQ(c.szProblem, CheckAddressEntries(entries))
            << c.szStreet1 << "|" << c.szPostalCode << "|" << c.szCity << "|" << c.szState << "|" << c.szCountry;
    }
}

TEST(AccountWizardChecksTest, AddressListsHoldTheStatesAndProvincesAndTheCountries)
{
    EXPECT_EQ(63u, CAccountAddressPropertyPage::c_uStatesAndProvinces);
    EXPECT_STREQ("Alabama", CAccountAddressPropertyPage::c_aszStatesAndProvinces[0]);
    EXPECT_STREQ("Yukon Territory", CAccountAddressPropertyPage::c_aszStatesAndProvinces[62]);

    const size_t uCountries = CAccountAddressPropertyPage::c_uCountries;
    ASSERT_GT(uCountries, 150u);
    EXPECT_STREQ("United States", CAccountAddressPropertyPage::c_aszCountries[0]);
    EXPECT_STREQ("Canada", CAccountAddressPropertyPage::c_aszCountries[1]);
    EXPECT_STREQ("Afghanistan", CAccountAddressPropertyPage::c_aszCountries[uCountries - 1]);
    // Between the first two and the last, the world in order, each name once.
    std::set<std::string> setSeen;
    for (size_t u = 2; u + 1 < uCountries; ++u)
    {
        EXPECT_TRUE(setSeen.insert(CAccountAddressPropertyPage::c_aszCountries[u]).second)
            << CAccountAddressPropertyPage::c_aszCountries[u];
        if (u > 2)
        {
            EXPECT_LT(std::string(CAccountAddressPropertyPage::c_aszCountries[u - 1]),
                      std::string(CAccountAddressPropertyPage::c_aszCountries[u]));
        }
    }
    EXPECT_EQ(1u, setSeen.count("Canada"));
}
