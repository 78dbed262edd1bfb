// The "My Games" and Subscriptions pages over the real account facade, logged on against the
// protocol peer: what they show of the peer's catalogue and account, what their refresh
// buttons ask of the server, the user's Cancel of a refresh's wait, and pictures of both with
// that data.
#include "AuthWaitTestSupport.h"
#include "FacadeTestSupport.h"
#include "PageTestSupport.h"

#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/ContentBrowserListBox.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPageResource.h"
#include "Support/ScriptedBoxes.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/SheetTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace pagetest;

namespace {

const int cnRefreshCommand = 9;

class PagesFacadeTest : public facadetest::FacadeTest
{
protected:
    void SetUp() override
    {
        facadetest::FacadeTest::SetUp();
        // Monthly prices, one of each kind the price line shows.
        const uint64_t u64Month = Zarn::cu64MonthlySubscriptionDuration;
        const uint32_t auCents[] = { 0, 995, 1905 };
        for (size_t i = 0; i < m_Catalogue.vecSubscriptions.size(); ++i)
        {
            m_Catalogue.vecSubscriptions[i].u64Duration = u64Month;
            m_Catalogue.vecSubscriptions[i].u32CostInCents = auCents[i % 3];
        }
        ServeCatalogue(m_Catalogue);
    }
};

} // namespace

TEST_F(PagesFacadeTest, PagesShowThePeersDataAndTheirRefreshAsksTheServer)
{
    HoldSubscriptions("alice", {m_uBasicId, m_uBonusId});
    MakeAccount();
    LogOn();
    ASSERT_LT(m_uTern, m_uHeron) << "the captions must sort against the ids";

    CPagesSheet sheet(m_pAccount.get(), 0);
    ASSERT_TRUE(sheet.CreateShown());
    HWND hApps = sheet.m_Apps.m_hWnd;
    // Heron's caption sorts first although Tern's id is the lower.
    EXPECT_EQ((std::vector<std::string>{"..\\Heron:Play", "Play"}), ListCaptions(hApps));
    clienttest::DriveWhilePumping([&] { testsupport::SaveWindowShot(sheet.m_hWnd, "my-games-page-peer"); });

    // The server now holds Basic alone: REFRESH asks it and the list follows.
    HoldSubscriptions("alice", {m_uBasicId});
    const size_t uFirst = accounttests::Peer().NumConnections();
    testsupport::ClickButton(hApps, IDC_APPS_REFRESH);
    clienttest::PumpUntil([&] { return ListCaptions(hApps).size() == 1; }, 20000);
    EXPECT_EQ(std::vector<std::string>{ "Play" }, ListCaptions(hApps));
    const std::vector<int> vecCommands = CommandsSince(uFirst);
    EXPECT_NE(vecCommands.end(), std::find(vecCommands.begin(), vecCommands.end(), cnRefreshCommand));

    ASSERT_TRUE(sheet.SetActivePage(1));
    HWND hList = ::GetDlgItem(sheet.m_Subscriptions.m_hWnd, IDC_SUBSCRIPTIONS_LIST);
    ASSERT_EQ(3, static_cast<int>(::SendMessageA(hList, LB_GETCOUNT, 0, 0)));
    const Zarn::CContentBrowserListBox& list = sheet.m_Subscriptions.GetListBox();
    EXPECT_EQ("Basic", list.GetText(0));
    EXPECT_EQ("Gold", list.GetText(1));
    EXPECT_EQ("Bonus", list.GetText(2));
    ::SendMessageA(hList, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(40, 5));
    clienttest::DriveWhilePumping([&] { testsupport::SaveWindowShot(sheet.m_hWnd, "subscriptions-page-peer"); });

    const size_t uBeforeRefresh = accounttests::Peer().NumConnections();
    testsupport::ClickButton(sheet.m_Subscriptions.m_hWnd, IDC_SUBSCRIPTIONS_REFRESH);
    clienttest::PumpUntil([&] { return accounttests::Peer().NumConnections() > uBeforeRefresh; }, 20000);
    const std::vector<int> vecAfter = CommandsSince(uBeforeRefresh);
    EXPECT_NE(vecAfter.end(), std::find(vecAfter.begin(), vecAfter.end(), cnRefreshCommand));
    EXPECT_EQ(3, static_cast<int>(::SendMessageA(hList, LB_GETCOUNT, 0, 0)));
}

// REFRESH on either page while the server leaves the account's refresh unanswered, and Cancel
// at the wait's dialog: the user's own choice ends it, with no box after it.
TEST_F(PagesFacadeTest, CancelAtARefreshsWaitShowsNoBox)
{
    HoldSubscriptions("alice", {m_uBasicId});
    MakeAccount();
    LogOn();
    CPagesSheet sheet(m_pAccount.get(), 0);
    ASSERT_TRUE(sheet.CreateShown());
    const struct
    {
        const char* szPage;
        UINT nPage;
        int nButton;
    } aCases[] = {
        { "My Games", 0, IDC_APPS_REFRESH },
        { "Subscriptions", 1, IDC_SUBSCRIPTIONS_REFRESH },
    };
    tavonpeer::CPeer& Peer = accounttests::Peer();
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szPage);
        ASSERT_TRUE(sheet.SetActivePage(c.nPage));
        const HWND hPage = c.nPage == 0 ? sheet.m_Apps.m_hWnd : sheet.m_Subscriptions.m_hWnd;
        const HWND hButton = ::GetDlgItem(hPage, c.nButton);
        ASSERT_NE(nullptr, hButton);
        testsupport::CScriptedBoxes boxes;
        Peer.PushScript(tavonpeer::SScript::SilentAtCommand(cnRefreshCommand));
        // The click's handler runs to its end within the send.
        const authwaittest::SCancelledWait Wait = authwaittest::CancelAtTheWait(Peer, [&] {
            ::SendMessageA(hPage, WM_COMMAND, MAKEWPARAM(c.nButton, BN_CLICKED), reinterpret_cast<LPARAM>(hButton));
        });
        EXPECT_TRUE(Wait.bPeerSilenced) << "the peer never held the refresh";
        EXPECT_TRUE(Wait.bDialogShown) << "no dialog showed the wait";
        EXPECT_EQ("", Wait.sError);
        EXPECT_EQ(std::vector<std::string>(), boxes.Texts());
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty()) << m_Ui.m_vecBoxes[0].sText;
        // The page goes on: what the account holds, or offers, is still listed.
        if (c.nPage == 0)
            EXPECT_EQ(std::vector<std::string>{ "Play" }, ListCaptions(hPage));
        else
            EXPECT_EQ(3, static_cast<int>(::SendDlgItemMessageA(hPage, IDC_SUBSCRIPTIONS_LIST, LB_GETCOUNT, 0, 0)));
    }
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
}
