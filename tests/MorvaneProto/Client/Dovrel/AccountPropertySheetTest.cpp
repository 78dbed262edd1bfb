// The new-account wizard run for real on the test's thread while a driver thread fills its
// pages and clicks its buttons; the checks' boxes are answered by a script and read back.
#include "MorvaneProto/Client/Dovrel/AccountPropertySheet.h"

#include "MorvaneProto/Client/Dovrel/AccountPropertySheetResource.h"
#include "Support/ScriptedBoxes.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/SheetTestSupport.h"
#include "tests/MorvaneProto/Client/Dovrel/TextFitSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace clienttest;
using namespace testsupport;
using Zarn::CAccountPropertySheet;

namespace {

const char* const cszEmail = "cora.vell@larkfield.example";
const char* const cszPassword = "tide-43x";

// Runs the wizard modally on this thread with fnDrive on a driver thread; a watchdog closes
// whatever is still open after the limit, and the test fails.
INT_PTR RunDriven(CAccountPropertySheet& wizard, const std::function<void(HWND hSheet)>& fnDrive)
{
    const DWORD dwThreadId = ::GetCurrentThreadId();
    HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread driver([&] {
        HWND hSheet = WaitForTopWindow(dwThreadId);
        if (!hSheet)
        {
            ADD_FAILURE() << "the wizard did not show";
            return;
        }
        fnDrive(hSheet);
    });
    std::thread watchdog([&] {
        if (::WaitForSingleObject(hEnded, 90000) == WAIT_OBJECT_0)
            return;
        ADD_FAILURE() << "the wizard did not end";
        CloseThreadWindows(dwThreadId);
    });
    const INT_PTR nResult = wizard.DoModal();
    ::SetEvent(hEnded);
    driver.join();
    watchdog.join();
    ::CloseHandle(hEnded);
    return nResult;
}

HWND CurrentPage(HWND hSheet)
{
    return reinterpret_cast<HWND>(SendBounded(hSheet, PSM_GETCURRENTPAGEHWND));
}

// 0 login, 1 payment, 2 address, by a control only that page has; -1 for none.
int PageShown(HWND hSheet)
{
    HWND hPage = CurrentPage(hSheet);
    if (!hPage)
        return -1;
    if (::GetDlgItem(hPage, IDC_LOGIN_EMAIL))
        return 0;
    if (::GetDlgItem(hPage, IDC_PAYMENT_NAME))
        return 1;
    return ::GetDlgItem(hPage, IDC_ADDRESS_STREET1) ? 2 : -1;
}

bool WaitForPage(HWND hSheet, int nPage)
{
    const bool bThere = WaitUntil([&] { return PageShown(hSheet) == nPage; });
    EXPECT_TRUE(bThere) << "page " << nPage << " did not show; page " << PageShown(hSheet) << " shows";
    return bThere;
}

// Clicks a wizard button and returns once the sheet has handled the click and any box it
// showed. The click is sent, not posted: a message sent after a posted click can be handled
// before it, since a thread takes sent messages ahead of its posted ones. A sent click that
// ends the wizard is handled inside the modal loop's wait for a message, which looks whether
// the wizard ended only once a posted message comes: the posted message after it is that one.
void Click(HWND hSheet, int nID)
{
    const DWORD dwThreadId = ::GetWindowThreadProcessId(hSheet, nullptr);
    SendBounded(::GetDlgItem(hSheet, nID), BM_CLICK);
    ::PostThreadMessageA(dwThreadId, WM_NULL, 0, 0);
}

struct SButtons
{
    bool bBackEnabled;
    bool bNextShown;
    bool bNextEnabled;
    bool bFinishShown;
    bool bFinishEnabled;
};

void ExpectButtons(HWND hSheet, const SButtons& expected, const char* szWhere)
{
    SCOPED_TRACE(szWhere);
    const SControlState back = ReadControl(hSheet, IDC_WIZARD_BACK);
    const SControlState next = ReadControl(hSheet, IDC_WIZARD_NEXT);
    const SControlState finish = ReadControl(hSheet, IDC_WIZARD_FINISH);
    const SControlState cancel = ReadControl(hSheet, IDC_WIZARD_CANCEL);
    EXPECT_TRUE(back.bVisible);
    EXPECT_EQ(expected.bBackEnabled, back.bEnabled);
    EXPECT_EQ(expected.bNextShown, next.bVisible);
    EXPECT_EQ(expected.bNextEnabled, next.bEnabled);
    EXPECT_EQ(expected.bFinishShown, finish.bVisible);
    EXPECT_EQ(expected.bFinishEnabled, finish.bEnabled);
    EXPECT_TRUE(cancel.bVisible && cancel.bEnabled);
}

int ComboCount(HWND hPage, int nID)
{
    return static_cast<int>(SendBounded(::GetDlgItem(hPage, nID), CB_GETCOUNT));
}

std::string ComboItem(HWND hPage, int nID, int nItem)
{
    char szText[256] = {};
    SendBounded(::GetDlgItem(hPage, nID), CB_GETLBTEXT, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(szText));
    return szText;
}

void Choose(HWND hPage, int nID, const char* szItem)
{
    const LRESULT lIndex = SendBounded(::GetDlgItem(hPage, nID), CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                       reinterpret_cast<LPARAM>(szItem));
    EXPECT_GE(lIndex, 0) << szItem;
    SendBounded(::GetDlgItem(hPage, nID), CB_SETCURSEL, static_cast<WPARAM>(lIndex));
}

void FillLogin(HWND hSheet, const std::string& sEmail, const std::string& sPassword, const std::string& sVerify)
{
    HWND hPage = CurrentPage(hSheet);
    EXPECT_TRUE(SetControlText(hPage, IDC_LOGIN_EMAIL, sEmail));
    EXPECT_TRUE(SetControlText(hPage, IDC_LOGIN_PASSWORD, sPassword));
    EXPECT_TRUE(SetControlText(hPage, IDC_LOGIN_VERIFY_PASSWORD, sVerify));
}

// A year the payment page offers whenever the test runs: next year.
std::string ExpiryYear()
{
    SYSTEMTIME now = {};
    ::GetLocalTime(&now);
    return std::to_string(now.wYear + 1);
}

void FillPayment(HWND hSheet)
{
    HWND hPage = CurrentPage(hSheet);
    EXPECT_TRUE(SetControlText(hPage, IDC_PAYMENT_NAME, "Cora Vell"));
    Choose(hPage, IDC_PAYMENT_CARD_TYPE, "VISA");
    EXPECT_TRUE(SetControlText(hPage, IDC_PAYMENT_CARD_NUMBER, "4222222222222"));
    Choose(hPage, IDC_PAYMENT_MONTH, "07");
    Choose(hPage, IDC_PAYMENT_YEAR, ExpiryYear().c_str());
}

void FillAddress(HWND hSheet, const char* szPostalCode, const char* szCountry)
{
    HWND hPage = CurrentPage(hSheet);
    EXPECT_TRUE(SetControlText(hPage, IDC_ADDRESS_STREET1, "12 Harrow Lane"));
    EXPECT_TRUE(SetControlText(hPage, IDC_ADDRESS_CITY, "Marlton"));
    EXPECT_TRUE(SetControlText(hPage, IDC_ADDRESS_POSTAL_CODE, szPostalCode));
    EXPECT_TRUE(SetControlText(hPage, IDC_ADDRESS_STATE, "Ontario"));
    EXPECT_TRUE(SetControlText(hPage, IDC_ADDRESS_COUNTRY, szCountry));
}

// From the login page to the address page with entries that pass.
bool GoToAddressPage(HWND hSheet)
{
    if (!WaitForPage(hSheet, 0))
        return false;
    FillLogin(hSheet, cszEmail, cszPassword, cszPassword);
    Click(hSheet, IDC_WIZARD_NEXT);
    if (!WaitForPage(hSheet, 1))
        return false;
    FillPayment(hSheet);
    Click(hSheet, IDC_WIZARD_NEXT);
    return WaitForPage(hSheet, 2);
}

} // namespace

TEST(AccountPropertySheetTest, ButtonsFollowThePagesAndFinishHandsOnTheLoginOnly)
{
    CScriptedBoxes boxes;
    CAccountPropertySheet wizard(nullptr);
    const SButtons onLogin = { false, true, true, false, false };
    const SButtons onPayment = { true, true, true, false, false };
    const SButtons onAddress = { true, false, false, true, true };
    const INT_PTR nResult = RunDriven(wizard, [&](HWND hSheet) {
        if (!WaitForPage(hSheet, 0))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        ExpectButtons(hSheet, onLogin, "login page");
        // The skinned buttons where the table puts them; the system's own are out of sight.
        const struct
        {
            int nID;
            RECT rc;
        } aPlaces[] = {
            { IDC_WIZARD_CANCEL, { 330, 300, 445, 327 } },
            { IDC_WIZARD_FINISH, { 205, 300, 320, 327 } },
            { IDC_WIZARD_NEXT, { 205, 300, 320, 327 } },
            { IDC_WIZARD_BACK, { 80, 300, 195, 327 } },
        };
        for (const auto& place : aPlaces)
            EXPECT_EQ(RectText(place.rc), RectText(ReadControl(hSheet, place.nID).rc)) << place.nID;
        for (int nID : { IDHELP, IDCANCEL, 0x3023, 0x3024, ID_WIZFINISH })
            EXPECT_FALSE(ReadControl(hSheet, nID).bVisible) << nID;
        EXPECT_EQ(RectText({ 20, 100, 495, 300 }), RectText(RectOf(CurrentPage(hSheet), hSheet)));
        SaveWindowShot(hSheet, "account-wizard-login");

        // Login: each check stops the wizard with its box, then the trimmed entry passes.
        FillLogin(hSheet, "  " + std::string(cszEmail) + " ", " tide-43x ", "tide-43y");
        Click(hSheet, IDC_WIZARD_NEXT);
        EXPECT_EQ(0, PageShown(hSheet));
        FillLogin(hSheet, "  " + std::string(cszEmail) + " ", " tide-43x ", "tide-43x\t");
        Click(hSheet, IDC_WIZARD_NEXT);
        if (!WaitForPage(hSheet, 1))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        ExpectButtons(hSheet, onPayment, "payment page");
        EXPECT_EQ(RectText({ 20, 100, 495, 300 }), RectText(RectOf(CurrentPage(hSheet), hSheet)));
        HWND hPayment = CurrentPage(hSheet);
        EXPECT_EQ(5, ComboCount(hPayment, IDC_PAYMENT_CARD_TYPE));
        EXPECT_EQ("American Express", ComboItem(hPayment, IDC_PAYMENT_CARD_TYPE, 0));
        EXPECT_EQ(12, ComboCount(hPayment, IDC_PAYMENT_MONTH));
        // This year first: a card valid today can be given.
        SYSTEMTIME now = {};
        ::GetLocalTime(&now);
        EXPECT_EQ(11, ComboCount(hPayment, IDC_PAYMENT_YEAR));
        EXPECT_EQ(std::to_string(now.wYear), ComboItem(hPayment, IDC_PAYMENT_YEAR, 0));
        EXPECT_EQ(std::to_string(now.wYear + 10), ComboItem(hPayment, IDC_PAYMENT_YEAR, 10));
        SaveWindowShot(hSheet, "account-wizard-payment");

        // Payment: nothing chosen, then a number that is not of the chosen type.
        Click(hSheet, IDC_WIZARD_NEXT);
        FillPayment(hSheet);
        Choose(hPayment, IDC_PAYMENT_CARD_TYPE, "MasterCard");
        Click(hSheet, IDC_WIZARD_NEXT);
        EXPECT_EQ(1, PageShown(hSheet));
        Choose(hPayment, IDC_PAYMENT_CARD_TYPE, "VISA");
        Click(hSheet, IDC_WIZARD_NEXT);
        if (!WaitForPage(hSheet, 2))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        ExpectButtons(hSheet, onAddress, "address page");
        HWND hAddress = CurrentPage(hSheet);
        EXPECT_EQ(63, ComboCount(hAddress, IDC_ADDRESS_STATE));
        EXPECT_EQ("United States", ComboItem(hAddress, IDC_ADDRESS_COUNTRY, 0));
        SaveWindowShot(hSheet, "account-wizard-address");

        // Back shows Next again and hides Finish; the payment page kept its entries.
        Click(hSheet, IDC_WIZARD_BACK);
        if (!WaitForPage(hSheet, 1))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        ExpectButtons(hSheet, onPayment, "payment page again");
        Click(hSheet, IDC_WIZARD_NEXT);
        if (!WaitForPage(hSheet, 2))
            return Click(hSheet, IDC_WIZARD_CANCEL);

        // Address: four digits are no ZIP code; for Canada they are a postal code.
        FillAddress(hSheet, "1234", "United States");
        Click(hSheet, IDC_WIZARD_FINISH);
        EXPECT_EQ(2, PageShown(hSheet));
        FillAddress(hSheet, "1234", "Canada");
        Click(hSheet, IDC_WIZARD_FINISH);
    });
    EXPECT_EQ(ID_WIZFINISH, nResult);
    EXPECT_EQ(cszEmail, wizard.GetEmailAddress());
    EXPECT_EQ(cszPassword, wizard.GetPassword());
    const std::vector<std::string> vecBoxes = {
        "Passwords don't agree, please try again.",
        "Please complete the expiration year field",
        "An invalid card number was entered.\nPlease verify the current entry.",
        "Invalid Billing Address.\nYou must enter a zip code",
    };
    EXPECT_EQ(vecBoxes, boxes.Texts());
    for (const SBoxRecord& box : boxes.Records())
        EXPECT_EQ(static_cast<uint32_t>(MB_ICONEXCLAMATION | MB_OK), box.u32Flags) << box.sText;

    // Run again, as after a refused or cancelled account creation: every page shows what it
    // accepted, so that Next, Next and Finish try again without a word typed anew.
    std::vector<std::string> vecMissing;
    const INT_PTR nAgain = RunDriven(wizard, [&](HWND hSheet) {
        const auto Expect = [&](HWND hPage, int nID, const std::string& sWanted) {
            const std::string sShown = ControlText(hPage, nID);
            if (sShown != sWanted)
                vecMissing.push_back(std::to_string(nID) + ": \"" + sShown + "\", not \"" + sWanted + "\"");
        };
        if (!WaitForPage(hSheet, 0))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        HWND hLogin = CurrentPage(hSheet);
        Expect(hLogin, IDC_LOGIN_EMAIL, cszEmail);
        Expect(hLogin, IDC_LOGIN_PASSWORD, cszPassword);
        Expect(hLogin, IDC_LOGIN_VERIFY_PASSWORD, cszPassword);
        Click(hSheet, IDC_WIZARD_NEXT);
        if (!WaitForPage(hSheet, 1))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        HWND hPayment = CurrentPage(hSheet);
        Expect(hPayment, IDC_PAYMENT_NAME, "Cora Vell");
        Expect(hPayment, IDC_PAYMENT_CARD_TYPE, "VISA");
        Expect(hPayment, IDC_PAYMENT_CARD_NUMBER, "4222222222222");
        Expect(hPayment, IDC_PAYMENT_MONTH, "07");
        Expect(hPayment, IDC_PAYMENT_YEAR, ExpiryYear());
        Click(hSheet, IDC_WIZARD_NEXT);
        if (!WaitForPage(hSheet, 2))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        HWND hAddress = CurrentPage(hSheet);
        Expect(hAddress, IDC_ADDRESS_STREET1, "12 Harrow Lane");
        Expect(hAddress, IDC_ADDRESS_STREET2, "");
        Expect(hAddress, IDC_ADDRESS_CITY, "Marlton");
        Expect(hAddress, IDC_ADDRESS_POSTAL_CODE, "1234");
        Expect(hAddress, IDC_ADDRESS_STATE, "Ontario");
        Expect(hAddress, IDC_ADDRESS_COUNTRY, "Canada");
        Click(hSheet, IDC_WIZARD_FINISH);
    });
    EXPECT_EQ(std::vector<std::string>(), vecMissing) << "entries the second run did not show";
    EXPECT_EQ(ID_WIZFINISH, nAgain);
    EXPECT_EQ(cszEmail, wizard.GetEmailAddress());
    EXPECT_EQ(vecBoxes, boxes.Texts()) << "the second run showed a box";
}

TEST(AccountPropertySheetTest, CancelOnAnyPageEndsWithoutAnAccount)
{
    const struct
    {
        const char* szWhere;
        std::function<bool(HWND)> fnGo;
        std::function<void(HWND)> fnCancel;
    } aCases[] = {
        { "login page, Cancel", [](HWND hSheet) { return WaitForPage(hSheet, 0); },
          [](HWND hSheet) { Click(hSheet, IDC_WIZARD_CANCEL); } },
        { "address page, Cancel", &GoToAddressPage, [](HWND hSheet) { Click(hSheet, IDC_WIZARD_CANCEL); } },
        { "address page, Escape", &GoToAddressPage, [](HWND hSheet) { PressKey(hSheet, VK_ESCAPE); } },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhere);
        CScriptedBoxes boxes;
        CAccountPropertySheet wizard(nullptr);
        const INT_PTR nResult = RunDriven(wizard, [&](HWND hSheet) {
            c.fnGo(hSheet);
            c.fnCancel(hSheet);
        });
        EXPECT_EQ(IDCANCEL, nResult);
        EXPECT_EQ("", wizard.GetEmailAddress());
        EXPECT_EQ(0u, boxes.Count());
    }
}

TEST(AccountPropertySheetTest, FinishRefusedThenClosedOtherwiseIsNoFinish)
{
    const struct
    {
        const char* szHow;
        std::function<void(HWND)> fnClose;
    } aCases[] = {
        { "Escape", [](HWND hSheet) { PressKey(hSheet, VK_ESCAPE); } },
        { "the system's Close (Alt+F4)", [](HWND hSheet) { Post(hSheet, WM_SYSCOMMAND, SC_CLOSE, 0); } },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szHow);
        CScriptedBoxes boxes;
        CAccountPropertySheet wizard(nullptr);
        const INT_PTR nResult = RunDriven(wizard, [&](HWND hSheet) {
            if (!GoToAddressPage(hSheet))
                return Click(hSheet, IDC_WIZARD_CANCEL);
            // No street: Finish is refused and the wizard stays.
            FillAddress(hSheet, "90210", "United States");
            SetControlText(CurrentPage(hSheet), IDC_ADDRESS_STREET1, " ");
            Click(hSheet, IDC_WIZARD_FINISH);
            EXPECT_EQ(2, PageShown(hSheet));
            c.fnClose(hSheet);
        });
        EXPECT_NE(ID_WIZFINISH, nResult);
        EXPECT_EQ("", wizard.GetEmailAddress());
        EXPECT_EQ(std::vector<std::string>{ "Invalid Billing Address.\nYou must enter a street address" },
                  boxes.Texts());
    }
}

// What the user types or chooses shows whole: an ordinary e-mail address in its box, every
// card type in the card type list; the labels above the fields too.
TEST(AccountPropertySheetTest, AnAddressAndEveryCardTypeShowWhole)
{
    CAccountPropertySheet wizard(nullptr);
    const INT_PTR nResult = RunDriven(wizard, [&](HWND hSheet) {
        if (!WaitForPage(hSheet, 0))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        const std::string sAddress = "sian.teller@example.org";
        FillLogin(hSheet, sAddress, cszPassword, cszPassword);
        HWND hLogin = CurrentPage(hSheet);
        HWND hEmail = ::GetDlgItem(hLogin, IDC_LOGIN_EMAIL);
        EXPECT_LE(textfit::TextExtentIn(hEmail, sAddress).cx, textfit::TextRoomOf(hEmail));
        SaveWindowShot(hSheet, "account-wizard-login-address");
        Click(hSheet, IDC_WIZARD_NEXT);
        if (!WaitForPage(hSheet, 1))
            return Click(hSheet, IDC_WIZARD_CANCEL);
        HWND hPayment = CurrentPage(hSheet);
        HWND hType = ::GetDlgItem(hPayment, IDC_PAYMENT_CARD_TYPE);
        for (int i = 0; i < ComboCount(hPayment, IDC_PAYMENT_CARD_TYPE); ++i)
        {
            const std::string sType = ComboItem(hPayment, IDC_PAYMENT_CARD_TYPE, i);
            EXPECT_LE(textfit::TextExtentIn(hType, sType).cx, textfit::TextRoomOf(hType)) << sType;
        }
        for (int nLabel : { IDC_PAYMENT_TYPE_LABEL, IDC_PAYMENT_NUMBER_LABEL })
        {
            HWND hLabel = ::GetDlgItem(hPayment, nLabel);
            EXPECT_LE(textfit::TextExtentIn(hLabel, WindowText(hLabel)).cx, textfit::TextRoomOf(hLabel)) << nLabel;
        }
        EXPECT_FALSE(textfit::Overlap(RectOf(hType, hPayment),
                                      RectOf(::GetDlgItem(hPayment, IDC_PAYMENT_CARD_NUMBER), hPayment)));
        Choose(hPayment, IDC_PAYMENT_CARD_TYPE, "American Express");
        SaveWindowShot(hSheet, "account-wizard-payment-card-type");
        Click(hSheet, IDC_WIZARD_CANCEL);
    });
    EXPECT_NE(ID_WIZFINISH, nResult);
}
