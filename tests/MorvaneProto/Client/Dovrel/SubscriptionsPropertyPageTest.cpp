// The Subscriptions page: the price line and item height as pure rules, then the page in a
// skinned sheet on the test's thread over an account that answers from the test's data:
// subscribing and unsubscribing with their questions, answers and button states, the context
// menu's greying, and an offer that shrinks or grows under a refresh.
#include "PageTestSupport.h"

#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ContentBrowserListBox.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPageResource.h"
#include "Support/ScriptedBoxes.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/SheetTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pagetest;
using testsupport::CScriptedBoxes;

// The expected text is whole dollars, a point and the remainder in two digits: 1905 gives 19 and
// 05, 5 gives 0 and 05, and the largest 32-bit amount gives 42949672 and 95. The two trailing
// spaces belong to the text.
TEST(SubscriptionPriceTest, MonthlyPricesInDollarsAndTwoDigitCentsFreeHasNoneOtherPeriodsRefused)
{
    const struct
    {
        uint32_t uCents;
        uint32_t uDays;
        bool bAutoRenewing;
        const char* szPrice; // null: refused
    } aCases[] = {
        { 0, 28, true, "" },
        { 995, 28, true, "$9.95 / month  " },
        { 1905, 28, true, "$19.05 / month  " },
        { 5, 28, true, "$0.05 / month  " },
        { 100000, 28, true, "$1000.00 / month  " },
        { 4294967295u, 28, true, "$42949672.95 / month  " },
        { 995, 28, false, nullptr },
        { 995, 7, true, nullptr },
        { 0, 30, true, nullptr },
        { 0, 0, true, nullptr },
    };
    // A free plan has an empty price line only with the 28-day period. The rows with 0 cents and
    // 30 or 0 days are refused, so the period has to be checked before the price.
    for (const auto& c : aCases)
    {
        const Zarn::TSubscription Subscription = MakeSubscription("Plan", c.uCents, {}, c.uDays, c.bAutoRenewing);
        SCOPED_TRACE(std::to_string(c.uCents) + " cents, " + std::to_string(c.uDays) + " days");
        if (c.szPrice)
        {
            EXPECT_EQ(c.szPrice, Zarn::GetSubscriptionPriceText(Subscription));
            continue;
        }
        // The message is checked as well as the type, which EXPECT_THROW would not do. ADD_FAILURE
        // records without throwing, so the loop goes on to the next row, while an exception of
        // another type leaves this block and fails the test.
        try
        {
            Zarn::GetSubscriptionPriceText(Subscription);
            ADD_FAILURE() << "a price line was made";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("Only monthly, auto-renewing subscriptions currently supported", e.what());
        }
    }
    // 28 days of 86400 seconds each, counted in microseconds.
    EXPECT_EQ(2419200000000ULL, Zarn::cu64MonthlySubscriptionDuration);
}

// Worked through: 16 + 3 * 21 + 10 is 89 and 16 + 10 * 21 + 10 is 236, while 11 applications would
// make 257 and are held at 255, the tallest item an owner-drawn list box can have.
TEST(SubscriptionPriceTest, ItemIsTheNameAndTwentyOnePixelsAnApplicationAndTenNoTallerThanAListItemCanBe)
{
    const struct
    {
        int nNameHeight;
        // The largest size_t tests the arithmetic itself: multiplied by 21 it wraps round to -21,
        // so an unbounded sum would be 13 - 21 + 10 = 2 and pass under the limit instead of
        // reaching it.
        size_t uApps;
        int nHeight;
    } aCases[] = {
        { 13, 0, 23 }, { 13, 1, 44 }, { 16, 3, 89 }, { 16, 10, 236 }, { 16, 11, 255 }, { 13, 12, 255 },
        { 13, static_cast<size_t>(-1), 255 }, { 0, 0, 10 },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.nHeight, Zarn::GetSubscriptionItemHeight(c.nNameHeight, c.uApps)) << c.nNameHeight << ", " << c.uApps;
}

namespace {

// Each test gets a fresh account and calls Open itself, so it can change the account's data before
// the sheet is built. Item 0 is the held subscription; the others are on offer only.
class SubscriptionsPageTest : public testing::Test
{
protected:
    SubscriptionsPageTest()
    {
        const Zarn::TApp Alder = MakeApp(9, "Alder Quest", {"Alder Quest"});
        const Zarn::TApp Zephyr = MakeApp(5, "Zephyr Glide", {"Zephyr Glide"});
        const Zarn::TApp Kestrel = MakeApp(11, "Kestrel", {"Kestrel"});
        const Zarn::TApp Osprey = MakeApp(13, "Osprey", {"Osprey"});
        // The order matters, as the tests address these entries by list index. The last one has a
        // seven-day period, which the price rule refuses, yet it counts as a list item like the
        // rest.
        m_Account.m_vecOffer = {
            MakeSubscription("Starter", 0, {Alder}),
            MakeSubscription("Standard", 995, {Zephyr, Alder}),
            MakeSubscription("Premium", 1905, {Zephyr, Alder, Kestrel}),
            MakeSubscription("Weekly Pass", 300, {Osprey}, 7),
        };
        // The account keeps held subscriptions and held applications apart, so both are filled in
        // for Starter. The key 9 is the identifier Alder Quest was made with.
        m_Account.m_setHeld = {"Starter"};
        m_Account.m_mapHeldApps[9] = Alder;
    }

    HWND Page() const { return m_pSheet->m_Subscriptions.m_hWnd; }
    HWND List() const { return ::GetDlgItem(Page(), IDC_SUBSCRIPTIONS_LIST); }
    // Returns void because the ASSERT macros leave by a plain return. The 1 opens the sheet on the
    // Subscriptions page; My Games is page 0.
    void Open()
    {
        m_pSheet.reset(new CPagesSheet(&m_Account, 1));
        ASSERT_TRUE(m_pSheet->CreateShown());
        ASSERT_NE(nullptr, List());
    }
    // The point is in the list's client coordinates and comes from the item's present rectangle,
    // so it has to be asked for again once the list is rebuilt.
    POINT ItemPoint(int nItem) const
    {
        RECT rc = {};
        ::SendMessageA(List(), LB_GETITEMRECT, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(&rc));
        return POINT{ rc.left + 30, rc.top + 8 };
    }
    // Sends the press alone, without a release. SendMessage returns only after the list has
    // handled it, so the callers can read the buttons and the selection at once, without pumping
    // messages.
    void LeftClickItem(int nItem)
    {
        const POINT pt = ItemPoint(nItem);
        ::SendMessageA(List(), WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(pt.x, pt.y));
    }
    // 0: Subscribe on, Unsubscribe off; 1: the other way round; 2: both off; -1 otherwise.
    int ButtonState() const
    {
        const bool bSubscribe = ::IsWindowEnabled(::GetDlgItem(Page(), IDC_SUBSCRIPTIONS_SUBSCRIBE)) != FALSE;
        const bool bUnsubscribe = ::IsWindowEnabled(::GetDlgItem(Page(), IDC_SUBSCRIPTIONS_UNSUBSCRIBE)) != FALSE;
        // The case left for -1 is both buttons on at once, a state that none of the tests accepts.
        return bSubscribe && !bUnsubscribe ? 0 : !bSubscribe && bUnsubscribe ? 1 : !bSubscribe && !bUnsubscribe ? 2 : -1;
    }
    // Fits only clicks that end in a call to the account: uCallsBefore is the number of calls
    // recorded before the click, and the wait ends when there are more. Running out of time is not
    // reported here, so the caller has to check the calls itself.
    void Click(int nID, size_t uCallsBefore)
    {
        testsupport::ClickButton(Page(), nID);
        clienttest::PumpUntil([&] { return m_Account.Calls().size() > uCallsBefore; }, 2000);
    }

    // Declared before the sheet, which holds a pointer to it: members are destroyed in reverse
    // order, so the sheet goes first.
    CFakePageAccount m_Account;
    std::unique_ptr<CPagesSheet> m_pSheet;
};

const std::string csSubscribeQuestion = "You are about to begin a new subscription to Standard.\nDuring this \"beta\", this "
                                        "subscription will be yours FREE OF CHARGE.\nAre you sure you want to subscribe?";
const std::string csThanks =
    "Thank you for your subscription.  We hope you enjoy your new Tavon powered gaming experience!";

} // namespace

TEST_F(SubscriptionsPageTest, ListShowsTheOfferAndLeftClicksSetTheButtonsByWhatIsHeld)
{
    Open();
    EXPECT_EQ(4, static_cast<int>(::SendMessageA(List(), LB_GETCOUNT, 0, 0)));
    EXPECT_EQ(2, ButtonState()) << "both start off";
    LeftClickItem(0);
    EXPECT_EQ(1, ButtonState()) << "held";
    LeftClickItem(2);
    EXPECT_EQ(0, ButtonState()) << "not held";
    EXPECT_EQ(2, static_cast<int>(::SendMessageA(List(), LB_GETCURSEL, 0, 0)));

    // Each item is its name's height plus 21 pixels an application plus 10: the names share a
    // font, so the items differ by their applications alone.
    const int nStarter = static_cast<int>(::SendMessageA(List(), LB_GETITEMHEIGHT, 0, 0));
    const int nPremium = static_cast<int>(::SendMessageA(List(), LB_GETITEMHEIGHT, 2, 0));
    // Premium has three applications and Starter one, which makes 42 pixels between them.
    EXPECT_EQ(2 * 21, nPremium - nStarter);
    // Starter's one application and the fixed part make 31, so anything above that is the name's
    // share and shows that the font's height was counted.
    EXPECT_GT(nStarter, 21 + 10);
}

TEST_F(SubscriptionsPageTest, SubscribeYesThanksShowsMyGamesWithTheNewApplicationAndHeldButtons)
{
    Open();
    // Has to exist before the click, so that both the question and the thanks are recorded. No
    // answer is set here, and the page is expected to go on as after a Yes.
    CScriptedBoxes boxes;
    LeftClickItem(1);
    ASSERT_EQ(0, ButtonState());
    Click(IDC_SUBSCRIPTIONS_SUBSCRIBE, 0);

    EXPECT_EQ(std::vector<std::string>{ "Subscribe Standard" }, m_Account.Calls());
    ASSERT_EQ(2u, boxes.Count());
    EXPECT_EQ(csSubscribeQuestion, boxes.Records()[0].sText);
    EXPECT_EQ(0x24u, boxes.Records()[0].u32Flags);
    EXPECT_EQ(csThanks, boxes.Records()[1].sText);
    EXPECT_EQ(0x40u, boxes.Records()[1].u32Flags);
    EXPECT_EQ(0, m_pSheet->ActivePageIndex()) << "My Games is shown";
    // Standard brings both applications, but Alder Quest was already held through Starter and must
    // not appear twice. The order follows the names, not the identifiers, which are 9 and 5.
    EXPECT_EQ((std::vector<std::string>{"Alder Quest", "Zephyr Glide"}), ListCaptions(m_pSheet->m_Apps.m_hWnd));
    // The Subscriptions page is no longer the active one, but its buttons keep their enabled state
    // and can still be read.
    EXPECT_EQ(1, ButtonState());
}

// One sheet serves all the rows, so each row relies on the one before having left Standard not
// held. That is why the page, the buttons and the account are checked at the end of every row.
TEST_F(SubscriptionsPageTest, SubscribeThatChangesNothingShowsNoThanksAndLeavesThePage)
{
    const struct
    {
        const char* szCase;
        INT_PTR nAnswer;
        // What the account answers if it is asked. It is true in the "No" row, so a page that
        // asked in spite of the No would really subscribe and fail the checks below.
        bool bChange;
        std::function<void()> fnThrow;
        // Text and flags of the boxes expected after the question. An exception with an empty text
        // brings no box, while one that is not a std::exception brings a fixed text.
        std::vector<std::pair<std::string, uint32_t>> vecLaterBoxes;
        bool bAsked;
    } aCases[] = {
        { "No", IDNO, true, nullptr, {}, false },
        { "refused by the account", IDYES, false, nullptr, {}, true },
        { "not an administrator", IDYES, true,
          [] { throw std::runtime_error("Only an Account Administrator may subscribe to applications."); },
          { { "Only an Account Administrator may subscribe to applications.", 0x10u } }, true },
        { "failure told already", IDYES, true, [] { throw std::runtime_error(""); }, {}, true },
        { "anything else", IDYES, true, [] { throw 3; }, { { "Subscribe Failed - Unknown Error", 0x10u } }, true },
    };
    Open();
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szCase);
        m_Account.m_bChangeAnswer = c.bChange;
        // Assigned in every row, so that a null entry also clears the exception left by the row
        // before.
        m_Account.m_fnThrowOnChange = c.fnThrow;
        CScriptedBoxes boxes;
        boxes.Answer(c.nAnswer);
        LeftClickItem(1);
        // The record of calls grows over the rows, so the check compares with the count before
        // this click and not with 0 or 1.
        const size_t uCalls = m_Account.Calls().size();
        testsupport::ClickButton(Page(), IDC_SUBSCRIPTIONS_SUBSCRIBE);
        // Waits for boxes and not for a call to the account, because the "No" row never makes one.
        clienttest::PumpUntil([&] { return boxes.Count() >= 1 + c.vecLaterBoxes.size(); }, 2000);

        EXPECT_EQ(uCalls + (c.bAsked ? 1 : 0), m_Account.Calls().size());
        // An ASSERT, as the lines below index the records up to this count.
        ASSERT_EQ(1 + c.vecLaterBoxes.size(), boxes.Count());
        EXPECT_EQ(csSubscribeQuestion, boxes.Records()[0].sText);
        for (size_t i = 0; i < c.vecLaterBoxes.size(); ++i)
        {
            EXPECT_EQ(c.vecLaterBoxes[i].first, boxes.Records()[i + 1].sText);
            EXPECT_EQ(c.vecLaterBoxes[i].second, boxes.Records()[i + 1].u32Flags);
        }
        EXPECT_EQ(1, m_pSheet->ActivePageIndex());
        EXPECT_EQ(0, ButtonState());
        EXPECT_FALSE(m_Account.IsSubscribed("Standard"));
    }
}

TEST_F(SubscriptionsPageTest, UnsubscribeAsksTellsAndTurnsTheButtonsOrNoChangesNothing)
{
    Open();
    {
        CScriptedBoxes boxes;
        boxes.Answer(IDNO);
        LeftClickItem(0);
        ASSERT_EQ(1, ButtonState());
        // Clicked without the Click helper, which would wait its full two seconds for a call that
        // a No must not cause.
        testsupport::ClickButton(Page(), IDC_SUBSCRIPTIONS_UNSUBSCRIBE);
        clienttest::PumpUntil([&] { return boxes.Count() >= 1; }, 2000);
        ASSERT_EQ(1u, boxes.Count());
        EXPECT_EQ("You have chosen to unsubscribe from Starter.\n\nAre you sure you want to unsubscribe?",
                  boxes.Records()[0].sText);
        EXPECT_EQ(0x24u, boxes.Records()[0].u32Flags);
        EXPECT_TRUE(m_Account.Calls().empty());
        EXPECT_EQ(1, ButtonState());
    }
    // A new recorder, made after the first one's scope has ended, so its count starts at zero.
    // Starter is not clicked again: the second try relies on the No having left the selection and
    // the buttons alone.
    CScriptedBoxes boxes;
    Click(IDC_SUBSCRIPTIONS_UNSUBSCRIBE, 0);
    EXPECT_EQ(std::vector<std::string>{ "Unsubscribe Starter" }, m_Account.Calls());
    ASSERT_EQ(2u, boxes.Count());
    EXPECT_EQ("You are no longer subscribed to Starter.\n", boxes.Records()[1].sText);
    EXPECT_EQ(0x40u, boxes.Records()[1].u32Flags);
    // Starter is still on offer but no longer held, so the same selected item now allows Subscribe
    // instead.
    EXPECT_EQ(0, ButtonState());
    EXPECT_EQ(0, static_cast<int>(::SendMessageA(List(), LB_GETCURSEL, 0, 0))) << "the selection stays";
}

// An unsubscribe that changes nothing (the account refused and told why, or failed) tells the
// user nothing more and leaves the buttons as they were: no "no longer subscribed".
TEST_F(SubscriptionsPageTest, UnsubscribeThatChangesNothingSaysNoMoreAndKeepsTheButtons)
{
    const struct
    {
        const char* szCase;
        std::function<void()> fnThrow;
        std::vector<std::pair<std::string, uint32_t>> vecLaterBoxes;
    } aCases[] = {
        { "refused by the account", nullptr, {} },
        { "in use", [] { throw std::runtime_error("The application Alder Quest is currently in use"); },
          { { "The application Alder Quest is currently in use", 0x10u } } },
    };
    Open();
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szCase);
        // False in both rows, so that neither can end the subscription; the second row throws as
        // well.
        m_Account.m_bChangeAnswer = false;
        m_Account.m_fnThrowOnChange = c.fnThrow;
        CScriptedBoxes boxes;
        LeftClickItem(0);
        ASSERT_EQ(1, ButtonState());
        const size_t uCalls = m_Account.Calls().size();
        Click(IDC_SUBSCRIPTIONS_UNSUBSCRIBE, uCalls);
        // Click ends at the account's call, but the box that reports an exception can only follow
        // that call, so it gets a wait of its own.
        clienttest::PumpUntil([&] { return boxes.Count() >= 1 + c.vecLaterBoxes.size(); }, 2000);

        EXPECT_EQ(uCalls + 1, m_Account.Calls().size());
        ASSERT_EQ(1 + c.vecLaterBoxes.size(), boxes.Count());
        EXPECT_EQ("You have chosen to unsubscribe from Starter.\n\nAre you sure you want to unsubscribe?",
                  boxes.Records()[0].sText);
        for (size_t i = 0; i < c.vecLaterBoxes.size(); ++i)
        {
            EXPECT_EQ(c.vecLaterBoxes[i].first, boxes.Records()[i + 1].sText);
            EXPECT_EQ(c.vecLaterBoxes[i].second, boxes.Records()[i + 1].u32Flags);
        }
        EXPECT_EQ(1, ButtonState());
        EXPECT_TRUE(m_Account.IsSubscribed("Starter"));
    }
}

TEST_F(SubscriptionsPageTest, ContextMenuGreysWhatTheAccountCannotDoAndActsOnTheClickedItem)
{
    Open();
    const struct
    {
        int nItem;
        // Each row greys one command and picks the other: Starter is held and can only be
        // unsubscribed, Premium is not and can only be subscribed to.
        UINT uGreyed;
        UINT uPick;
        std::string sQuestionStart;
    } aCases[] = {
        { 0, ID_SUBSCRIPTION_SUBSCRIBE, ID_SUBSCRIPTION_UNSUBSCRIBE, "You have chosen to unsubscribe from Starter." },
        { 2, ID_SUBSCRIPTION_UNSUBSCRIBE, ID_SUBSCRIPTION_SUBSCRIBE, "You are about to begin a new subscription to Premium." },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.nItem);
        CScriptedBoxes boxes;
        // Answering No keeps the holdings as they were, so the second row starts from the same
        // account as the first.
        boxes.Answer(IDNO);
        std::vector<testsupport::SMenuItem> vecItems;
        const POINT pt = ItemPoint(c.nItem);
        HWND hList = List();
        bool bPicked = false;
        // A popup menu runs its own message loop until it closes. The right press is therefore
        // posted, as a sent one would not return while the menu is open, and the menu is read and
        // picked from while messages are being pumped.
        clienttest::DriveWhilePumping([&] {
            bPicked = testsupport::OpenMenuAndPick(
                [&] { testsupport::Post(hList, WM_RBUTTONDOWN, MK_RBUTTON, MAKELPARAM(pt.x, pt.y)); },
                ::GetCurrentProcessId(),
                [&](HWND hMenu) {
                    vecItems = testsupport::PopupMenuItems(hMenu);
                    testsupport::PickPopupMenuItem(hMenu, c.uPick);
                },
                [&] { return boxes.Count() > 0; });
        });
        clienttest::PumpUntil([&] { return boxes.Count() > 0; }, 2000);
        EXPECT_TRUE(bPicked);
        ASSERT_EQ(2u, vecItems.size());
        EXPECT_EQ("Subscribe", vecItems[0].sText) << "the driver reads items without their &";
        EXPECT_EQ("Unsubscribe", vecItems[1].sText);
        // One comparison covers both directions: the greyed command must be disabled and the other
        // one enabled.
        for (const testsupport::SMenuItem& item : vecItems)
            EXPECT_EQ(item.uID != c.uGreyed, item.bEnabled) << item.sText;
        ASSERT_EQ(1u, boxes.Count());
        EXPECT_EQ(0u, boxes.Records()[0].sText.find(c.sQuestionStart)) << boxes.Records()[0].sText;
        // No left click comes first, so the selection can only have been moved by the right press.
        EXPECT_EQ(c.nItem, static_cast<int>(::SendMessageA(List(), LB_GETCURSEL, 0, 0)));
        EXPECT_TRUE(m_Account.Calls().empty()) << "No changes nothing";
    }
}

TEST_F(SubscriptionsPageTest, RefreshThatShrinksOrGrowsTheOfferRebuildsTheListAndDrawsWithinIt)
{
    Open();
    // Selects the last of the four items, so that the first refresh, which leaves one, takes the
    // selected item away.
    LeftClickItem(3);
    const std::vector<Zarn::TSubscription> vecFull = m_Account.m_vecOffer;
    std::vector<Zarn::TSubscription> vecGrown = vecFull;
    vecGrown.push_back(MakeSubscription("Collector", 2500, vecFull[2].Apps));
    vecGrown.push_back(MakeSubscription("Family", 1500, vecFull[1].Apps));
    const struct
    {
        const char* szCase;
        std::vector<Zarn::TSubscription> vecOffer;
        // Serves twice: from 0 up it is the item clicked before the refresh and the selection
        // expected after it; -1 clicks nothing and expects no selection.
        int nSelected;
        int nButtons;
        bool bFails;
    } aCases[] = {
        { "shrunk below the selection", { vecFull[0] }, -1, 2, false },
        { "grown, and the refresh failed after the offer changed", vecGrown, -1, 2, true },
        { "back, selection kept by name", vecFull, 2, 0, false },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szCase);
        if (c.nSelected >= 0)
            LeftClickItem(c.nSelected);
        // The callback stays in the account after this row has ended, so it captures its own
        // copies of the offer and the flag and not references to the row's variables.
        const std::vector<Zarn::TSubscription> vecOffer = c.vecOffer;
        const bool bFails = c.bFails;
        // The offer is replaced before the exception is thrown, so the failing row leaves the
        // account with six entries. The list must follow the account even then, and the error is
        // told in a box.
        m_Account.m_fnOnRefresh = [&, vecOffer, bFails] {
            m_Account.m_vecOffer = vecOffer;
            if (bFails)
                throw std::runtime_error("The account record could not be read.");
        };
        CScriptedBoxes boxes;
        const int nRefreshes = m_Account.m_nRefreshes;
        testsupport::ClickButton(Page(), IDC_SUBSCRIPTIONS_REFRESH);
        clienttest::PumpUntil([&] { return m_Account.m_nRefreshes > nRefreshes; }, 2000);
        ASSERT_EQ(nRefreshes + 1, m_Account.m_nRefreshes);
        ::UpdateWindow(List());
        EXPECT_EQ(static_cast<int>(vecOffer.size()), static_cast<int>(::SendMessageA(List(), LB_GETCOUNT, 0, 0)));
        EXPECT_EQ(c.nSelected, static_cast<int>(::SendMessageA(List(), LB_GETCURSEL, 0, 0)));
        EXPECT_EQ(c.nButtons, ButtonState());
        EXPECT_EQ(c.bFails ? std::vector<std::string>{ "The account record could not be read." } : std::vector<std::string>(),
                  boxes.Texts());
        for (size_t i = 0; i < vecOffer.size(); ++i)
            EXPECT_EQ(vecOffer[i].Name, m_pSheet->m_Subscriptions.GetListBox().GetText(static_cast<int>(i)));

        // A draw request for an item the offer no longer has draws nothing.
        HDC hDC = ::GetDC(List());
        DRAWITEMSTRUCT dis = {};
        dis.CtlType = ODT_LISTBOX;
        dis.CtlID = IDC_SUBSCRIPTIONS_LIST;
        // The offers have 1, 6 and 4 entries, so the highest valid index is 5 and 6 lies past the
        // end in every row. The message is built by hand, and the page has to return from it
        // without reading the offer there.
        dis.itemID = 6;
        dis.itemAction = ODA_DRAWENTIRE;
        dis.hwndItem = List();
        dis.hDC = hDC;
        dis.rcItem = RECT{ 0, 0, 400, 60 };
        ::SendMessageA(Page(), WM_DRAWITEM, IDC_SUBSCRIPTIONS_LIST, reinterpret_cast<LPARAM>(&dis));
        ::ReleaseDC(List(), hDC);
    }
}

TEST_F(SubscriptionsPageTest, PicturesOfBothPages)
{
    // 9 is Alder Quest, the only application held. It is set before Open so that the sheet finds
    // it when it is built.
    m_Account.m_setLoadingEnabled = {9};
    Open();
    LeftClickItem(1);
    // The window belongs to this thread, which has to go on handling messages while the picture is
    // taken.
    clienttest::DriveWhilePumping([&] { testsupport::SaveWindowShot(m_pSheet->m_hWnd, "subscriptions-page"); });
    ASSERT_TRUE(m_pSheet->SetActivePage(0));
    clienttest::DriveWhilePumping([&] { testsupport::SaveWindowShot(m_pSheet->m_hWnd, "my-games-page"); });
    // Selecting Standard without subscribing adds no game, so only Starter's application is
    // listed.
    EXPECT_EQ(std::vector<std::string>{ "Alder Quest" }, ListCaptions(m_pSheet->m_Apps.m_hWnd));
}
