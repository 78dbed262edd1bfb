// The Account page in the main window against the facade and the peer: LOGOUT ends the main
// window, or keeps it with the account's reason; DELETE answered No sends nothing, and a
// deletion that the server refuses shows the refusal's text.
#include "MainWindowTestSupport.h"

#include "MorvaneProto/Client/Dovrel/AccountPageResource.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertyPage.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace mainwindowtest;
using namespace testsupport;

namespace {

// Counts microseconds, 60 seconds of 1,000,000 each. It is 64 bits wide because the 240 minutes
// used below come to 14,400,000,000, which does not fit in 32.
const int64_t ci64Minute = 60000000;

CThreadSafeRefCountedPtr<Zarn::CTicketCache> NewTicketCache()
{
    return CThreadSafeRefCountedPtr<Zarn::CTicketCache>(new Zarn::CTicketCache);
}

} // namespace

TEST_F(MainWindowTest, LogoutEndsTheMainWindowUnlessAnApplicationIsInUse)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    HWND hPage = ShowPage(3);
    ASSERT_NE(nullptr, hPage);
    const SControlState logout = ReadControl(hPage, IDC_ACCOUNT_LOGOUT);
    EXPECT_TRUE(logout.bVisible);
    EXPECT_EQ(120, logout.rc.left);
    EXPECT_EQ(75, logout.rc.top);
    EXPECT_EQ(115, logout.rc.right - logout.rc.left);
    EXPECT_EQ(27, logout.rc.bottom - logout.rc.top);
    // Logout starts at 120 and is 115 wide, so it ends at 235; Delete starting at 255 leaves a gap
    // of 20 between the two.
    EXPECT_EQ(255, ReadControl(hPage, IDC_ACCOUNT_DELETE).rc.left);

    // Taken before the click, so that the commands of the logon above are left out of the check.
    // It is taken anew before the second click for the same reason.
    size_t uFirst = accounttests::Peer().NumConnections();
    {
        // Lives only to the end of this block: the cache must be let go before the second click,
        // which expects the logout to pass.
        CCacheHeldElsewhere held(m_uTern);
        ASSERT_TRUE(ClickAndWait(hPage, IDC_ACCOUNT_LOGOUT, [&] { return m_Boxes.Count() == 1; }));
    }
    ASSERT_EQ(1u, m_Boxes.Count());
    EXPECT_EQ("Error Logging out:\n\nThe application Tern Racer is currently in use. ", m_Boxes.Records()[0].sText);
    // MB_ICONEXCLAMATION with MB_OK: the user is told, not asked.
    EXPECT_EQ(0x30u, m_Boxes.Records()[0].u32Flags);
    EXPECT_TRUE(SheetAlive());
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    EXPECT_TRUE(CommandsSince(uFirst).empty());

    uFirst = accounttests::Peer().NumConnections();
    ASSERT_TRUE(ClickAndWait(hPage, IDC_ACCOUNT_LOGOUT, [&] { return !SheetAlive(); }));
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    // Compares the whole list, so a second command would fail the test as much as a missing one.
    EXPECT_EQ(std::vector<int>{ 4 }, CommandsSince(uFirst));
    // The records add up over the test: the one box is still that of the refused logout, and the
    // logout that passed showed none.
    EXPECT_EQ(1u, m_Boxes.Count());
}

TEST_F(MainWindowTest, DeleteAnsweredNoSendsNothing)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    HWND hPage = ShowPage(3);
    ASSERT_NE(nullptr, hPage);
    const size_t uFirst = accounttests::Peer().NumConnections();
    // Set before the click, since the box opens while the click is being handled.
    m_Boxes.Answer(IDNO);
    ASSERT_TRUE(ClickAndWait(hPage, IDC_ACCOUNT_DELETE, [&] { return m_Boxes.Count() == 1; }));
    ASSERT_EQ(1u, m_Boxes.Count());
    EXPECT_EQ("Are you sure you want to DELETE your account?", m_Boxes.Records()[0].sText);
    // 0x30 for MB_ICONEXCLAMATION plus 0x04 for MB_YESNO.
    EXPECT_EQ(0x34u, m_Boxes.Records()[0].u32Flags);
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
    EXPECT_TRUE(CommandsSince(uFirst).empty());
    EXPECT_TRUE(SheetAlive());
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
}

TEST_F(MainWindowTest, DeleteEndsTheMainWindowOnceTheServerDeleted)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    HWND hPage = ShowPage(3);
    ASSERT_NE(nullptr, hPage);
    m_Boxes.Answer(IDYES);
    // Yes is needed in two places: m_Boxes answers the page's own question, m_Ui the one asked
    // through the account's interface.
    m_Ui.m_dqAnswers = { IDYES };
    const size_t uFirst = accounttests::Peer().NumConnections();
    ASSERT_TRUE(ClickAndWait(hPage, IDC_ACCOUNT_DELETE, [&] { return !SheetAlive(); }));
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    const std::vector<int> vecCommands = CommandsSince(uFirst);
    // Looks for command 3 anywhere in the list, so other commands may go along with the deletion.
    EXPECT_NE(vecCommands.end(), std::find(vecCommands.begin(), vecCommands.end(), 3));
    Accounts([](tavonpeer::SAccountStore& store) { EXPECT_EQ(0u, store.mapAccounts.count("alice")); });
}

// The user ticket has expired and the server refuses its renewal: the page shows the refusal
// after its own text, and the window and the account stay.
TEST_F(MainWindowTest, DeleteThatTheServerRefusesShowsItsText)
{
    // A second client process, while the first runs, takes up the logon without the passphrase.
    MakeAccount();
    LogOn("alice", "secret", false);
    // Keeps the first account alive to the end of the test while MakeAccount fills m_pAccount with
    // the second.
    const std::unique_ptr<Zarn::CAccount> pRunning = std::move(m_pAccount);
    MakeAccount(NewTicketCache());
    ASSERT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
    // Moved only after the logon, so that the ticket is already held when it expires. The peer's
    // clock moves by the same amount to keep both sides in step.
    accounttests::MoveClientClock(240 * ci64Minute);
    Accounts([](tavonpeer::SAccountStore& store) { store.i64ClockOffset = 240 * ci64Minute; });
    ASSERT_NE(nullptr, MakeSheet());
    HWND hPage = ShowPage(3);
    ASSERT_NE(nullptr, hPage);

    m_Boxes.Answer(IDYES);
    // The logon prompt is answered OK with a wrong passphrase, so that the server refuses, not the
    // user.
    m_Ui.m_nLogonAnswer = IDOK;
    m_Ui.m_sLogonPassphrase = "not the passphrase";
    ASSERT_TRUE(ClickAndWait(hPage, IDC_ACCOUNT_DELETE, [&] { return m_Boxes.Count() == 2; }));
    // Record 0 is the page's question, record 1 the refusal.
    const SBoxRecord box = m_Boxes.Records()[1];
    const std::string sPrefix = Zarn::cszDeleteRejectedPrefix;
    EXPECT_EQ(sPrefix + "Login failed. This account does not exist, or the password is incorrect.", box.sText);
    EXPECT_EQ(0x30u, box.u32Flags);
    EXPECT_TRUE(SheetAlive());
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    Accounts([](tavonpeer::SAccountStore& store) { EXPECT_EQ(1u, store.mapAccounts.count("alice")); });
}
