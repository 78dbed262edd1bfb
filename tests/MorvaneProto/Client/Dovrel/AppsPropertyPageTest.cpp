// The "My Games" page in a skinned sheet on the test's thread, over an account that answers
// from the test's data: which application each item, double click and menu command reaches,
// the menu's items and greying, the list after a refresh that failed, an application given up
// while the page was hidden, and callbacks that arrive after the page has gone.
#include "PageTestSupport.h"

#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "Support/ScriptedBoxes.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/SheetTestSupport.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

using namespace pagetest;
using testsupport::CScriptedBoxes;

namespace {

// Ids ascending while the captions descend: the list shows them the other way round.
const uint32_t cuZephyr = 5;
const uint32_t cuAlder = 9;

class AppsPageTest : public testing::Test
{
protected:
    AppsPageTest()
    {
        m_Account.m_mapHeldApps[cuZephyr] = MakeApp(cuZephyr, "Zephyr Glide", {"Zephyr Glide"});
        m_Account.m_mapHeldApps[cuAlder] =
            MakeApp(cuAlder, "Alder Quest", {"Alder Quest", "Alder Quest Editor", "Alder Quest Server"});
        m_Account.m_setLoadingEnabled = {cuAlder};
    }

    HWND Page() const { return m_pSheet->m_Apps.m_hWnd; }
    void Open(UINT nStartPage = 0)
    {
        m_pSheet.reset(new CPagesSheet(&m_Account, nStartPage));
        ASSERT_TRUE(m_pSheet->CreateShown());
    }
    // Opens the context menu of an item on the window thread and hands the open menu to fnPick,
    // on a driver thread; true when fnPicked came to hold.
    bool PickFromMenu(int nItem, const std::function<void(HWND)>& fnPick, const std::function<bool()>& fnPicked)
    {
        const std::function<void()> fnOpen = [&] {
            SelectListItem(Page(), nItem);
            NotifyList(Page(), NM_RCLICK, nItem);
        };
        bool bPicked = false;
        clienttest::DriveWhilePumping([&] {
            bPicked = testsupport::OpenMenuAndPick([&] { m_pSheet->Post(&fnOpen); }, ::GetCurrentProcessId(), fnPick,
                                                   fnPicked);
        });
        // The command arrives after the menu has closed.
        clienttest::PumpUntil([&] { return fnPicked(); }, 5000);
        return bPicked && fnPicked();
    }

    CFakePageAccount m_Account;
    std::unique_ptr<CPagesSheet> m_pSheet;
};

} // namespace

TEST_F(AppsPageTest, ItemsSortByCaptionAndEachClickReachesItsOwnApplication)
{
    Open();
    EXPECT_EQ((std::vector<std::string>{"Alder Quest", "Zephyr Glide"}), ListCaptions(Page()));

    // Double clicks launch option 0 of the application under the item, wherever it sorted.
    const struct
    {
        int nItem;
        std::string sCall;
    } aCases[] = { { 0, "Launch 9 0" }, { 1, "Launch 5 0" } };
    for (const auto& c : aCases)
    {
        SelectListItem(Page(), c.nItem);
        EXPECT_EQ(0, NotifyList(Page(), NM_DBLCLK, c.nItem));
        ASSERT_FALSE(m_Account.Calls().empty());
        EXPECT_EQ(c.sCall, m_Account.Calls().back()) << "item " << c.nItem;
    }
    // A double click beside the items launches nothing.
    const size_t uCalls = m_Account.Calls().size();
    EXPECT_EQ(0, NotifyList(Page(), NM_DBLCLK, -1));
    EXPECT_EQ(0, NotifyList(Page(), NM_RCLICK, -1));
    EXPECT_EQ(uCalls, m_Account.Calls().size());
}

// A launch or cache command that fails says why in a box and the page goes on; one that the
// user ended by a choice of their own (Cancel in the cache folder picker) shows no box.
TEST_F(AppsPageTest, CommandFailureIsShownButAUsersCancelIsNot)
{
    // An account whose launch and cache commands throw what the test says.
    class CRefusingAccount : public CFakePageAccount
    {
    public:
        void Launch(uint32_t, uint32_t, const std::string&) override { m_fnThrow(); }
        void EnableCacheLoading(uint32_t) override { m_fnThrow(); }
        void ShowCacheProperties(uint32_t) override { m_fnThrow(); }
        std::function<void()> m_fnThrow;
    } account;
    account.m_mapHeldApps = m_Account.m_mapHeldApps;
    CPagesSheet sheet(&account, 0);
    ASSERT_TRUE(sheet.CreateShown());
    const HWND hPage = sheet.m_Apps.m_hWnd;
    SelectListItem(hPage, 0);

    const struct
    {
        const char* szCommand;
        std::function<void()> fnCommand;
    } aCommands[] = {
        { "double click", [&] { NotifyList(hPage, NM_DBLCLK, 0); } },
        { "Enable Cache Loading",
          [&] { ::SendMessageA(hPage, WM_COMMAND, MAKEWPARAM(ID_APP_ENABLE_CACHE_LOADING, 0), 0); } },
        { "Cache Properties", [&] { ::SendMessageA(hPage, WM_COMMAND, MAKEWPARAM(ID_APP_CACHE_PROPERTIES, 0), 0); } },
    };
    const struct
    {
        const char* szThrown;
        std::function<void()> fnThrow;
        const char* szBox; // nullptr: no box
    } aThrows[] = {
        { "a refusal", [] { throw std::runtime_error("The application is already running."); },
          "The application is already running." },
        { "the picker cancelled", [] { throw Zarn::CUserCancelledException("User cancelled picking cache dir"); },
          nullptr },
    };
    for (const auto& rCommand : aCommands)
    {
        for (const auto& rThrow : aThrows)
        {
            SCOPED_TRACE(std::string(rCommand.szCommand) + ", " + rThrow.szThrown);
            account.m_fnThrow = rThrow.fnThrow;
            CScriptedBoxes boxes;
            rCommand.fnCommand();
            if (!rThrow.szBox)
            {
                EXPECT_EQ(0u, boxes.Count()) << (boxes.Count() ? boxes.Records()[0].sText : std::string());
                continue;
            }
            ASSERT_EQ(1u, boxes.Count());
            EXPECT_EQ(rThrow.szBox, boxes.Records()[0].sText);
            EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONEXCLAMATION), boxes.Records()[0].u32Flags);
        }
    }
    EXPECT_EQ(2u, ListCaptions(hPage).size());
}

TEST_F(AppsPageTest, ContextMenuListsTheLaunchOptionsThenTheCacheItemsGreyedByState)
{
    Open();
    // Item 0 is Alder Quest (three options, loading on); item 1 Zephyr Glide (one, loading off).
    const struct
    {
        int nItem;
        std::vector<UINT> vecIds;
        UINT uGreyed;
        UINT uPick;
        std::string sCall;
    } aCases[] = {
        { 0, { 61440, 61441, 61442, 0, ID_APP_ENABLE_CACHE_LOADING, ID_APP_DISABLE_CACHE_LOADING, ID_APP_CACHE_PROPERTIES },
          ID_APP_ENABLE_CACHE_LOADING, 61442, "Launch 9 2" },
        { 1, { 61440, 0, ID_APP_ENABLE_CACHE_LOADING, ID_APP_DISABLE_CACHE_LOADING, ID_APP_CACHE_PROPERTIES },
          ID_APP_DISABLE_CACHE_LOADING, ID_APP_CACHE_PROPERTIES, "Properties 5" },
        { 1, { 61440, 0, ID_APP_ENABLE_CACHE_LOADING, ID_APP_DISABLE_CACHE_LOADING, ID_APP_CACHE_PROPERTIES },
          ID_APP_DISABLE_CACHE_LOADING, ID_APP_ENABLE_CACHE_LOADING, "Enable 5" },
        { 0, { 61440, 61441, 61442, 0, ID_APP_ENABLE_CACHE_LOADING, ID_APP_DISABLE_CACHE_LOADING, ID_APP_CACHE_PROPERTIES },
          ID_APP_ENABLE_CACHE_LOADING, ID_APP_DISABLE_CACHE_LOADING, "Disable 9" },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE("item " + std::to_string(c.nItem) + ", command " + std::to_string(c.uPick));
        std::vector<testsupport::SMenuItem> vecItems;
        const size_t uCalls = m_Account.Calls().size();
        EXPECT_TRUE(PickFromMenu(
            c.nItem,
            [&](HWND hMenu) {
                vecItems = testsupport::PopupMenuItems(hMenu);
                testsupport::PickPopupMenuItem(hMenu, c.uPick);
            },
            [&] { return m_Account.Calls().size() > uCalls; }));
        ASSERT_EQ(uCalls + 1, m_Account.Calls().size());
        EXPECT_EQ(c.sCall, m_Account.Calls().back());

        std::vector<UINT> vecIds;
        for (const testsupport::SMenuItem& item : vecItems)
        {
            vecIds.push_back(item.bSeparator ? 0 : item.uID);
            if (item.bSeparator)
                continue;
            EXPECT_EQ(item.uID != c.uGreyed, item.bEnabled) << item.sText;
        }
        EXPECT_EQ(c.vecIds, vecIds);
        if (c.nItem == 0 && vecItems.size() == 7)
        {
            EXPECT_EQ("Alder Quest Editor", vecItems[1].sText);
            EXPECT_EQ("Enable Cache Loading", vecItems[4].sText);
            EXPECT_EQ("Cache Properties", vecItems[6].sText);
        }
    }
}

// A refresh that failed says why; one the user cancelled at its wait says nothing.
TEST_F(AppsPageTest, RefreshRebuildsTheListWhetherOrNotTheServerAnswered)
{
    Open();
    const struct
    {
        const char* szWhat;
        std::function<void()> fnFail;
        std::string sBox;
    } aCases[] = {
        { "no answer", [] { throw std::runtime_error("The server could not be reached."); },
          "The server could not be reached." },
        { "an unknown failure", [] { throw 7; }, "Unknown error." },
        { "the user's Cancel", [] { throw Zarn::CUserCancelledException("user aborted"); }, "" },
        { "answered", nullptr, "" },
    };
    uint32_t uNextId = 20;
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CScriptedBoxes boxes;
        // The account holds one more application each time, whatever the refresh reports.
        const uint32_t uNew = uNextId++;
        m_Account.m_mapHeldApps[uNew] = MakeApp(uNew, "Added " + std::to_string(uNew), {"Added " + std::to_string(uNew)});
        m_Account.m_fnOnRefresh = c.fnFail;
        const int nRefreshes = m_Account.m_nRefreshes;
        testsupport::ClickButton(Page(), IDC_APPS_REFRESH);
        clienttest::PumpUntil([&] { return m_Account.m_nRefreshes > nRefreshes; }, 5000);
        EXPECT_EQ(nRefreshes + 1, m_Account.m_nRefreshes);
        EXPECT_EQ(c.sBox.empty() ? 0u : 1u, boxes.Count()) << (boxes.Count() ? boxes.Records()[0].sText : std::string());
        if (!c.sBox.empty() && boxes.Count() == 1)
        {
            EXPECT_EQ(c.sBox, boxes.Records()[0].sText);
            EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONEXCLAMATION), boxes.Records()[0].u32Flags);
        }
        const std::vector<std::string> vecCaptions = ListCaptions(Page());
        EXPECT_EQ(m_Account.m_mapHeldApps.size(), vecCaptions.size());
        EXPECT_NE(vecCaptions.end(), std::find(vecCaptions.begin(), vecCaptions.end(), "Added " + std::to_string(uNew)));
    }
    // The rebuilt list still leads each item to its own application.
    const std::vector<std::string> vecCaptions = ListCaptions(Page());
    const int nZephyr = static_cast<int>(std::find(vecCaptions.begin(), vecCaptions.end(), "Zephyr Glide") - vecCaptions.begin());
    SelectListItem(Page(), nZephyr);
    NotifyList(Page(), NM_DBLCLK, nZephyr);
    EXPECT_EQ("Launch 5 0", m_Account.Calls().back());
}

TEST_F(AppsPageTest, ApplicationGivenUpWhileHiddenIsGoneAtTheNextShowingAndOnlyIt)
{
    // Two applications of the same name: the one given up goes by its id.
    m_Account.m_mapHeldApps.clear();
    m_Account.m_mapHeldApps[11] = MakeApp(11, "Kestrel", {"Kestrel Classic"});
    m_Account.m_mapHeldApps[12] = MakeApp(12, "Kestrel", {"Kestrel Remastered"});
    m_Account.m_mapHeldApps[13] = MakeApp(13, "Osprey", {"Osprey"});
    Open();
    EXPECT_EQ((std::vector<std::string>{"Kestrel Classic", "Kestrel Remastered", "Osprey"}), ListCaptions(Page()));

    ASSERT_TRUE(m_pSheet->SetActivePage(1));
    EXPECT_TRUE(ListCaptions(Page()).empty()) << "a hidden page keeps no items";
    const Zarn::TApp Remastered = m_Account.m_mapHeldApps[12];
    m_Account.m_mapHeldApps.erase(12);
    m_Account.NotifySubscribed(Remastered, false);
    // A newly held application joins at the end of the page's copy.
    const Zarn::TApp Heron = MakeApp(3, "Heron", {"Heron"});
    m_Account.m_mapHeldApps[3] = Heron;
    m_Account.NotifySubscribed(Heron, true);

    ASSERT_TRUE(m_pSheet->SetActivePage(0));
    EXPECT_EQ((std::vector<std::string>{"Heron", "Kestrel Classic", "Osprey"}), ListCaptions(Page()));
    for (const auto& c : { std::make_pair(0, "Launch 3 0"), std::make_pair(1, "Launch 11 0"), std::make_pair(2, "Launch 13 0") })
    {
        SelectListItem(Page(), c.first);
        NotifyList(Page(), NM_DBLCLK, c.first);
        EXPECT_EQ(c.second, m_Account.Calls().back());
    }
}

TEST_F(AppsPageTest, CallbacksThatComeAfterThePageHasGoneReachNothing)
{
    std::unique_ptr<Zarn::CAppsPropertyPage> pPage(new Zarn::CAppsPropertyPage(&m_Account));
    ASSERT_NE(nullptr, m_Account.m_pfSubscribe);
    ASSERT_EQ(4u, m_Account.m_vecCacheCallbacks.size());
    // While the page lives the reports are taken (an unknown application would assert).
    m_Account.ReportCacheEvents(cuAlder);

    // Loader threads keep reporting while the page goes.
    std::atomic<bool> bStop{ false };
    std::atomic<int> nReports{ 0 };
    std::vector<std::thread> vecLoaders;
    for (int i = 0; i < 3; ++i)
        vecLoaders.emplace_back([&] {
            while (!bStop)
            {
                m_Account.ReportCacheEvents(cuAlder);
                ++nReports;
            }
        });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return nReports.load() > 300; }, 10000));
    pPage.reset();
    bStop = true;
    for (std::thread& loader : vecLoaders)
        loader.join();

    // A new page over another account, likely made where the old one was.
    CFakePageAccount other;
    CPagesSheet sheet(&other, 0);
    ASSERT_TRUE(sheet.CreateShown());

    // The old page's callbacks do nothing, and never reach the new page.
    const Zarn::TApp Stray = MakeApp(77, "Stray", {"Stray"});
    m_Account.NotifySubscribed(Stray, true);
    m_Account.ReportCacheEvents(77);
    ASSERT_TRUE(sheet.SetActivePage(1));
    ASSERT_TRUE(sheet.SetActivePage(0));
    EXPECT_TRUE(ListCaptions(sheet.m_Apps.m_hWnd).empty());
    m_Account.NotifySubscribed(Stray, false);
}

TEST_F(AppsPageTest, WithoutApplicationsClicksDoNothingAndRefreshStillAsksTheServer)
{
    m_Account.m_mapHeldApps.clear();
    Open();
    EXPECT_TRUE(ListCaptions(Page()).empty());
    EXPECT_EQ(0, NotifyList(Page(), NM_DBLCLK, -1));
    EXPECT_EQ(0, NotifyList(Page(), NM_RCLICK, -1));
    EXPECT_TRUE(m_Account.Calls().empty());

    testsupport::ClickButton(Page(), IDC_APPS_REFRESH);
    clienttest::PumpUntil([&] { return m_Account.m_nRefreshes > 0; }, 5000);
    EXPECT_EQ(1, m_Account.m_nRefreshes);
    EXPECT_TRUE(ListCaptions(Page()).empty());
}
