// The tray icon driven through its callback message on the test's own thread, as the shell
// would drive it: its menu, its default command, its animation and its add that waits for
// the shell. The shell itself is replaced by a recorder that can refuse an add, so that
// tests running side by side do not share the notification area.
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/TrayIcon.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

using namespace testsupport;

namespace {

// The fixture tests pair a recording tray icon with a hidden window that collects commands. A test
// posts or sends a message to the tray's window, pumps this thread's queue until the effect shows,
// then compares the recorded shell calls and the collected commands with a table or a fixed list.
// The last two tests leave that pattern: one drives a tray in a child process and reads its exit
// code, the other uses the tray without the recorder. The callback message is registered by name,
// so parent and child get the same number from the system.
const UINT s_uNotify = ::RegisterWindowMessageA("ZARN_UWM_ICON_NOTIFY");

// Holds copies of the fields, not the shell structure's address, so an entry stays readable after
// the call that made it has returned.
struct SShellCall
{
    DWORD dwMessage;
    UINT uFlags;
    // The tray's id, which the tests expect to equal the menu's resource id.
    UINT uID;
    // Counts as an icon shown only when uFlags has NIF_ICON; the field is copied whatever the
    // flags say.
    HICON hIcon;
    std::string sTip;
};

// Records every call of the shell; refuses adds while told to.
class CRecordingTray : public CTrayIcon
{
public:
    // Affects NIM_ADD alone: changes and deletes still succeed while this is set.
    bool m_bRefuseAdd = false;
    // In call order, refused adds included. Tests read entries by position, so they clear it or
    // note its size before the step they measure.
    std::vector<SShellCall> m_vecCalls;

    // Refused calls count too: an add refused at creation and then accepted on a retry gives 2.
    size_t CountOf(DWORD dwMessage) const
    {
        size_t n = 0;
        for (const SShellCall& rCall : m_vecCalls)
            n += rCall.dwMessage == dwMessage;
        return n;
    }
    // The icons the shell was given, in order (adds and icon changes).
    std::vector<HICON> IconsShown() const
    {
        std::vector<HICON> vecIcons;
        // A change of the tip alone carries no NIF_ICON and is left out, so the result can be
        // compared directly with a list of animation frames.
        for (const SShellCall& rCall : m_vecCalls)
            if (rCall.dwMessage != NIM_DELETE && (rCall.uFlags & NIF_ICON))
                vecIcons.push_back(rCall.hIcon);
        return vecIcons;
    }

protected:
    BOOL NotifyShell(DWORD dwMessage, NOTIFYICONDATAA* pData) override
    {
        // Recorded before the answer is chosen, so that a refused add leaves a trace.
        m_vecCalls.push_back(SShellCall{ dwMessage, pData->uFlags, pData->uID, pData->hIcon, pData->szTip });
        return dwMessage == NIM_ADD && m_bRefuseAdd ? FALSE : TRUE;
    }
};

// The window the menu's and the double click's commands go to.
class CCommandSink : public CWnd
{
public:
    CCommandSink()
    {
        // A popup without WS_VISIBLE: it can receive posted commands but does not appear on the
        // screen.
        CreateEx(0, "Static", "tray test sink", WS_POPUP, 0, 0, 10, 10, nullptr, 0);
    }
    ~CCommandSink() override
    {
        DestroyWindow();
    }
    // Holds each command in order of arrival, repeats included, so a command delivered twice fails
    // a comparison with a one-entry list.
    std::vector<UINT> m_vecCommands;

    // Every command that was posted before this call has arrived once it returns true.
    bool Drain()
    {
        // One marker is not enough. With a tray event queued, the first marker goes in behind it;
        // if handling the event posts a command, that command lands behind the first marker. The
        // second marker is posted only after the first wait ends, so it queues behind that
        // command, and its arrival proves the command has come as well.
        static const UINT s_uFirst = 0xBEE1, s_uSecond = 0xBEE2;
        PostMessage(WM_COMMAND, s_uFirst);
        const bool bFirst = PumpMessagesUntil([&] { return Has(s_uFirst); }, 10000);
        PostMessage(WM_COMMAND, s_uSecond);
        const bool bSecond = PumpMessagesUntil([&] { return Has(s_uSecond); }, 10000);
        // The markers pass through the same handler as real commands, so they are taken out again
        // before a test compares the list.
        m_vecCommands.erase(std::remove_if(m_vecCommands.begin(), m_vecCommands.end(),
                                           [](UINT u) { return u == s_uFirst || u == s_uSecond; }),
                            m_vecCommands.end());
        return bFirst && bSecond;
    }
    bool Has(UINT uCommand) const
    {
        return std::find(m_vecCommands.begin(), m_vecCommands.end(), uCommand) != m_vecCommands.end();
    }

protected:
    // Runs while the queue is pumped on the test's thread, so the list needs no lock.
    BOOL OnCmdMsg(UINT nID, int) override
    {
        m_vecCommands.push_back(nID);
        return TRUE;
    }
};

// The colour bitmap is filled with one brush and the mask is cleared to zero bits, which makes
// every pixel opaque. Both bitmaps are deselected before the icon is built from them.
// CreateIconIndirect copies them, so they are deleted here, while the returned icon belongs to the
// caller, who must destroy it.
HICON PlainIcon(COLORREF crColour)
{
    // A 16 by 16 square of one colour, made here so no file is needed.
    const int n = 16;
    HDC hScreen = ::GetDC(nullptr);
    // Made from the screen's DC: a new memory DC holds a one-pixel monochrome bitmap, and a bitmap
    // compatible with it would have no colour.
    HBITMAP hColour = ::CreateCompatibleBitmap(hScreen, n, n);
    // One bit per pixel with no initial data, so its content is undefined until the PatBlt below
    // clears it.
    HBITMAP hMask = ::CreateBitmap(n, n, 1, 1, nullptr);
    HDC hDC = ::CreateCompatibleDC(hScreen);
    HGDIOBJ hOld = ::SelectObject(hDC, hColour);
    HBRUSH hBrush = ::CreateSolidBrush(crColour);
    RECT rc = { 0, 0, n, n };
    ::FillRect(hDC, &rc, hBrush);
    ::SelectObject(hDC, hMask);
    ::PatBlt(hDC, 0, 0, n, n, BLACKNESS);
    ::SelectObject(hDC, hOld);
    ::DeleteObject(hBrush);
    ::DeleteDC(hDC);
    ::ReleaseDC(nullptr, hScreen);
    // TRUE makes it an icon rather than a cursor; the two zeros are a hot spot, which icons
    // ignore.
    ICONINFO info = { TRUE, 0, 0, hMask, hColour };
    HICON hIcon = ::CreateIconIndirect(&info);
    ::DeleteObject(hColour);
    ::DeleteObject(hMask);
    return hIcon;
}

// Each test gets a new sink, tray and set of icons. The tray is not created in SetUp, because some
// tests need it hidden or refused at first; they call CreateTray themselves.
class TrayIconTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_hBase = PlainIcon(RGB(200, 200, 200));
        for (COLORREF cr : { RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255) })
            m_vecFrames.push_back(PlainIcon(cr));
        m_Tray.SetTargetWnd(m_Sink.m_hWnd);
    }
    void TearDown() override
    {
        // Before the icons are destroyed, because the tray may still be showing one of them.
        m_Tray.Destroy();
        ::DestroyIcon(m_hBase);
        for (HICON hIcon : m_vecFrames)
            ::DestroyIcon(hIcon);
    }
    // FALSE also comes back when the shell refuses the add; the tray's window exists even then and
    // can take the message that triggers a retry.
    BOOL CreateTray(BOOL bShow = TRUE)
    {
        // IDR_TRAY_MENU serves as the menu to load and as the icon's id, which is why the tests
        // post their events with it.
        return m_Tray.Create(nullptr, s_uNotify, "Tavon", m_hBase, IDR_TRAY_MENU, bShow);
    }

    // Declared before the tray, so it is destroyed after it and the target window outlives the
    // tray that posts to it.
    CCommandSink m_Sink;
    CRecordingTray m_Tray;
    HICON m_hBase = nullptr;
    std::vector<HICON> m_vecFrames;
};

// Filled by the driver thread and read only after that thread is joined. The items stay empty when
// no menu opened.
struct SMenuSeen
{
    bool bOpened = false;
    std::vector<SMenuItem> vecItems;
};

// Opens the icon's menu by a right click and, from a driver thread, reads it and picks
// uPick by keyboard while this thread runs the menu.
SMenuSeen RightClickAndPick(CTrayIcon& rTray, UINT uPick)
{
    SMenuSeen seen;
    std::atomic<bool> bDone(false);
    // A second thread is needed because an open menu holds this one in its own message loop. It
    // starts waiting before the click is posted and gives up after 10 s, within the 20 s this
    // thread pumps.
    std::thread driver([&] {
        HWND hMenu = WaitForPopupMenu(::GetCurrentProcessId(), 10000);
        if (hMenu)
        {
            seen.bOpened = true;
            seen.vecItems = PopupMenuItems(hMenu);
            // If the pick fails the menu must still be closed, or its loop would keep this thread
            // from ever getting back to the pump.
            if (!PickPopupMenuItem(hMenu, uPick))
                CloseMenu(hMenu);
        }
        // Set on every path, also when no menu appeared, so that the pump ends without running
        // into its timeout.
        bDone = true;
    });
    PostTrayEvent(rTray.m_hWnd, s_uNotify, rTray.GetID(), WM_RBUTTONUP);
    // The menu runs inside the dispatch of the tray's message, until the driver picks.
    PumpMessagesUntil([&] { return bDone.load(); }, 20000);
    driver.join();
    return seen;
}

TEST_F(TrayIconTest, RightClickShowsTheFirstSubMenuWithItsDefaultItemAndThePickedCommandReachesTheTarget)
{
    // The first two rows pick an item other than the default, so a tray that sent the default
    // instead of the picked command would fail. All rows use one tray, so each must also replace
    // the default set before it.
    const struct
    {
        const char* szCase;
        UINT uDefault;
        BOOL bByPosition;
        const char* szBold;
        UINT uPick;
    } aCases[] = {
        { "default by command", ID_TRAY_HIDE, FALSE, "Hide", ID_TRAY_EXIT },
        { "default by position", 0, TRUE, "Restore", ID_TRAY_HIDE },
        { "changed default", ID_TRAY_RESTORE, FALSE, "Restore", ID_TRAY_RESTORE },
    };
    ASSERT_TRUE(CreateTray());
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        m_Sink.m_vecCommands.clear();
        m_Tray.SetMenuDefaultItem(rCase.uDefault, rCase.bByPosition);
        const SMenuSeen seen = RightClickAndPick(m_Tray, rCase.uPick);
        ASSERT_TRUE(seen.bOpened) << "no menu opened";
        ASSERT_EQ(4u, seen.vecItems.size());
        EXPECT_EQ("Restore", seen.vecItems[0].sText);
        EXPECT_EQ("Hide", seen.vecItems[1].sText);
        EXPECT_TRUE(seen.vecItems[2].bSeparator);
        EXPECT_EQ("Exit", seen.vecItems[3].sText);
        // Collects every bold item instead of checking the expected one, so a former default left
        // bold beside the new one is caught.
        std::vector<std::string> vecBold;
        for (const SMenuItem& rItem : seen.vecItems)
            if (rItem.bDefault)
                vecBold.push_back(rItem.sText);
        EXPECT_EQ(std::vector<std::string>{ rCase.szBold }, vecBold);
        // The pick only queues the command; without this the list could be compared before it
        // arrives.
        ASSERT_TRUE(m_Sink.Drain());
        EXPECT_EQ(std::vector<UINT>{ rCase.uPick }, m_Sink.m_vecCommands);
    }
}

TEST_F(TrayIconTest, DoubleClickPostsTheDefaultCommandToTheTarget)
{
    // Position 1 is the second item, Hide. The last three rows expect nothing: no default set, a
    // button release instead of a double click, and an event carrying the next id up.
    const struct
    {
        const char* szCase;
        UINT uDefault;
        BOOL bByPosition;
        UINT uEventID;
        UINT uEvent;
        std::vector<UINT> vecExpected;
    } aCases[] = {
        { "default by command", ID_TRAY_RESTORE, FALSE, IDR_TRAY_MENU, WM_LBUTTONDBLCLK, { ID_TRAY_RESTORE } },
        { "default by position", 1, TRUE, IDR_TRAY_MENU, WM_LBUTTONDBLCLK, { ID_TRAY_HIDE } },
        { "no default", 0, FALSE, IDR_TRAY_MENU, WM_LBUTTONDBLCLK, {} },
        { "a single click does nothing", ID_TRAY_HIDE, FALSE, IDR_TRAY_MENU, WM_LBUTTONUP, {} },
        { "another icon's event", ID_TRAY_HIDE, FALSE, IDR_TRAY_MENU + 1, WM_LBUTTONDBLCLK, {} },
    };
    ASSERT_TRUE(CreateTray());
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        m_Sink.m_vecCommands.clear();
        m_Tray.SetMenuDefaultItem(rCase.uDefault, rCase.bByPosition);
        PostTrayEvent(m_Tray.m_hWnd, s_uNotify, rCase.uEventID, rCase.uEvent);
        // Gives the empty expectations their meaning: once both markers are through, a command the
        // event caused would already be in the list.
        ASSERT_TRUE(m_Sink.Drain());
        EXPECT_EQ(rCase.vecExpected, m_Sink.m_vecCommands);
    }
}

TEST_F(TrayIconTest, AnimationShowsTheListInTurnAndStoppingPutsBackTheIconOfTheFirstStart)
{
    ASSERT_TRUE(CreateTray());
    ASSERT_TRUE(m_Tray.SetIconList(m_vecFrames));
    // With 0 as the second argument the animation runs until it is stopped.
    ASSERT_TRUE(m_Tray.Animate(10, 0));
    EXPECT_TRUE(m_Tray.IsAnimating());
    // Two whole rounds, in the list's order.
    const std::vector<HICON> vecRounds = { m_hBase,        m_vecFrames[0], m_vecFrames[1], m_vecFrames[2],
                                           m_vecFrames[0], m_vecFrames[1], m_vecFrames[2] };
    ASSERT_TRUE(PumpMessagesUntil([&] { return m_Tray.IconsShown().size() >= vecRounds.size(); }, 15000));
    std::vector<HICON> vecShown = m_Tray.IconsShown();
    // The animation may have moved on past the seventh icon before the wait ended, so only the
    // first seven are compared.
    vecShown.resize(vecRounds.size());
    EXPECT_EQ(vecRounds, vecShown);

    // A second start while running restarts the cycle; the icon to put back stays the first's.
    ASSERT_TRUE(PumpMessagesUntil([&] { return m_Tray.GetIcon() == m_vecFrames[1]; }, 15000));
    ASSERT_TRUE(m_Tray.Animate(10, 0));
    // Taken before messages are pumped again, so the entry at this index is the first icon the
    // restarted cycle shows.
    const size_t nBefore = m_Tray.IconsShown().size();
    ASSERT_TRUE(PumpMessagesUntil([&] { return m_Tray.IconsShown().size() > nBefore; }, 15000));
    EXPECT_EQ(m_vecFrames[0], m_Tray.IconsShown()[nBefore]);

    EXPECT_TRUE(m_Tray.StopAnimation());
    EXPECT_FALSE(m_Tray.IsAnimating());
    // The base icon, not frame 1, which was showing at the second start. No messages are pumped
    // after the stop, so the icon must be back when StopAnimation returns.
    EXPECT_EQ(m_hBase, m_Tray.GetIcon());
    EXPECT_EQ(m_hBase, m_Tray.IconsShown().back());
    EXPECT_FALSE(m_Tray.StopAnimation()) << "a second stop has nothing to stop";
}

TEST_F(TrayIconTest, AnimationWithALimitEndsByItselfAndPutsBackTheIcon)
{
    ASSERT_TRUE(CreateTray());
    ASSERT_TRUE(m_Tray.SetIconList(m_vecFrames));
    ASSERT_TRUE(m_Tray.Animate(20, 1));
    // Nothing here calls StopAnimation; the limit of 1 has to end the run while the queue is
    // pumped.
    ASSERT_TRUE(PumpMessagesUntil([&] { return !m_Tray.IsAnimating(); }, 15000));
    EXPECT_EQ(m_hBase, m_Tray.GetIcon());
    EXPECT_EQ(m_hBase, m_Tray.IconsShown().back());
}

TEST_F(TrayIconTest, IconListFromResources)
{
    ASSERT_TRUE(CreateTray());
    ASSERT_TRUE(m_Tray.SetIconList(IDI_LOADING_FIRST, IDI_LOADING_LAST));
    // Both ends of the id range are included.
    EXPECT_EQ(23u, m_Tray.GetIconList().size());
    // The notification area's size, not the 32-pixel image beside it.
    for (HICON hIcon : m_Tray.GetIconList())
    {
        // GetIconInfo hands out new copies of both bitmaps on each call, so they are deleted in
        // every round.
        ICONINFO info = {};
        ASSERT_TRUE(::GetIconInfo(hIcon, &info));
        BITMAP bm = {};
        ::GetObjectA(info.hbmColor, sizeof bm, &bm);
        EXPECT_EQ(::GetSystemMetrics(SM_CXSMICON), bm.bmWidth);
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
    }
    ASSERT_TRUE(m_Tray.Animate(10, 0));
    // Waiting for the third icon proves that the cycle moves through the loaded list.
    ASSERT_TRUE(PumpMessagesUntil([&] { return m_Tray.GetIcon() == m_Tray.GetIconList()[2]; }, 15000));
    EXPECT_TRUE(m_Tray.StopAnimation());
    EXPECT_EQ(m_hBase, m_Tray.GetIcon());

    // A missing id leaves no list, and nothing to animate.
    EXPECT_FALSE(m_Tray.SetIconList(IDI_LOADING_FIRST, IDI_LOADING_LAST + 1));
    EXPECT_TRUE(m_Tray.GetIconList().empty());
    EXPECT_FALSE(m_Tray.Animate(10, 0));
    EXPECT_FALSE(m_Tray.IsAnimating());
}

TEST_F(TrayIconTest, TheShellIsAskedAgainOnlyForAnAddItRefused)
{
    const UINT uTaskbarCreated = ::RegisterWindowMessageA("TaskbarCreated");
    EXPECT_EQ(uTaskbarCreated, CTrayIcon::TaskbarCreatedMessage());
    // Sent, not posted, so the tray has dealt with it on return and the counts can be checked
    // without pumping. The window handle is read at each call, because every case creates the tray
    // anew.
    const auto TaskbarCreated = [&] { ::SendMessageA(m_Tray.m_hWnd, uTaskbarCreated, 0, 0); };
    const auto WorkAreaChanged = [&] { ::SendMessageA(m_Tray.m_hWnd, WM_SETTINGCHANGE, SPI_SETWORKAREA, 0); };
    const auto OtherSetting = [&] { ::SendMessageA(m_Tray.m_hWnd, WM_SETTINGCHANGE, SPI_SETDESKWALLPAPER, 0); };

    // In the first row the add at creation is refused (1), the restart asks again (2) and the
    // shell accepts: added, not pending. With the second add refused as well, the count is still 2
    // but the add stays pending. Hiding the icon drops the pending add, so the later restart
    // leaves the count at 1.
    const struct
    {
        const char* szCase;
        bool bRefuseAtCreate;
        bool bHideFirst;
        // A std::function, because each lambda above has a type of its own.
        std::function<void()> fnShellEvent;
        bool bRefuseAgain;
        size_t nAddsExpected;
        bool bAddedAfter;
        bool bPendingAfter;
    } aCases[] = {
        { "refused, then the shell restarts", true, false, TaskbarCreated, false, 2, true, false },
        { "refused, then the work area changes", true, false, WorkAreaChanged, false, 2, true, false },
        { "refused, another setting changes", true, false, OtherSetting, false, 1, false, true },
        { "refused twice stays pending", true, false, TaskbarCreated, true, 2, false, true },
        { "added, the shell restarts", false, false, TaskbarCreated, false, 1, true, false },
        { "refused, hidden since", true, true, TaskbarCreated, false, 1, false, false },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        m_Tray.Destroy();
        // After Destroy, whose NIM_DELETE for the previous case would otherwise stay in the list.
        m_Tray.m_vecCalls.clear();
        m_Tray.m_bRefuseAdd = rCase.bRefuseAtCreate;
        EXPECT_EQ(!rCase.bRefuseAtCreate, CreateTray() != FALSE);
        EXPECT_EQ(rCase.bRefuseAtCreate, m_Tray.IsAddPending());
        if (rCase.bHideFirst)
            m_Tray.HideIcon();
        // Set only after creation, so the answer to the first add and the answer to a retry are
        // chosen separately.
        m_Tray.m_bRefuseAdd = rCase.bRefuseAgain;
        rCase.fnShellEvent();
        EXPECT_EQ(rCase.nAddsExpected, m_Tray.CountOf(NIM_ADD));
        EXPECT_EQ(rCase.bAddedAfter, m_Tray.IsIconAdded());
        EXPECT_EQ(rCase.bPendingAfter, m_Tray.IsAddPending());
        // Whatever happened, a further restart adds nothing once the icon is there.
        m_Tray.m_bRefuseAdd = false;
        const size_t nAdds = m_Tray.CountOf(NIM_ADD);
        TaskbarCreated();
        // Cases that end without the icon are left out, because one with a pending add may rightly
        // add it now.
        if (rCase.bAddedAfter)
        {
            EXPECT_EQ(nAdds, m_Tray.CountOf(NIM_ADD));
        }
    }
    // The add made again is the whole icon: its message, icon and tip.
    m_Tray.Destroy();
    m_Tray.m_vecCalls.clear();
    m_Tray.m_bRefuseAdd = true;
    CreateTray();
    m_Tray.m_bRefuseAdd = false;
    TaskbarCreated();
    ASSERT_EQ(2u, m_Tray.m_vecCalls.size());
    // A reference into the vector: another shell call could reallocate it, so nothing may reach
    // the tray while this is in use.
    const SShellCall& rAdd = m_Tray.m_vecCalls[1];
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), rAdd.dwMessage);
    EXPECT_EQ(static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP), rAdd.uFlags);
    EXPECT_EQ(static_cast<UINT>(IDR_TRAY_MENU), rAdd.uID);
    EXPECT_EQ(m_hBase, rAdd.hIcon);
    EXPECT_EQ("Tavon", rAdd.sTip);
}

TEST_F(TrayIconTest, TooltipHideShowAndDestroyTellTheShell)
{
    // Creating it hidden succeeds without a shell call.
    ASSERT_TRUE(CreateTray(FALSE));
    EXPECT_EQ(0u, m_Tray.m_vecCalls.size()) << "created hidden: nothing to add";
    // Changes while hidden are kept for the add.
    m_Tray.SetTooltipText("Tavon - loading");
    EXPECT_EQ(0u, m_Tray.m_vecCalls.size());
    ASSERT_TRUE(m_Tray.ShowIcon());
    ASSERT_EQ(1u, m_Tray.m_vecCalls.size());
    EXPECT_EQ("Tavon - loading", m_Tray.m_vecCalls.back().sTip);

    // Longer than the shell's tip field. The expected text is the field's size less one byte for
    // the terminating null: a 128-byte field would keep 127 characters.
    const std::string sLong(300, 'x');
    m_Tray.SetTooltipText(sLong.c_str());
    EXPECT_EQ(static_cast<DWORD>(NIM_MODIFY), m_Tray.m_vecCalls.back().dwMessage);
    EXPECT_EQ(static_cast<UINT>(NIF_TIP), m_Tray.m_vecCalls.back().uFlags);
    EXPECT_EQ(sLong.substr(0, sizeof(NOTIFYICONDATAA().szTip) - 1), m_Tray.GetTooltipText());

    EXPECT_TRUE(m_Tray.HideIcon());
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), m_Tray.m_vecCalls.back().dwMessage);
    EXPECT_FALSE(m_Tray.IsIconAdded());
    EXPECT_TRUE(m_Tray.ShowIcon());
    EXPECT_EQ(static_cast<DWORD>(NIM_ADD), m_Tray.m_vecCalls.back().dwMessage);

    // Kept apart because the tray's own handle may not be usable after Destroy.
    HWND hWnd = m_Tray.m_hWnd;
    const size_t nCalls = m_Tray.m_vecCalls.size();
    m_Tray.Destroy();
    // Exactly one more call: the icon is showing at this point, so Destroy has it to remove.
    ASSERT_EQ(nCalls + 1, m_Tray.m_vecCalls.size());
    EXPECT_EQ(static_cast<DWORD>(NIM_DELETE), m_Tray.m_vecCalls.back().dwMessage);
    EXPECT_EQ(static_cast<UINT>(IDR_TRAY_MENU), m_Tray.m_vecCalls.back().uID);
    EXPECT_FALSE(::IsWindow(hWnd));
    m_Tray.Destroy();
    EXPECT_EQ(nCalls + 1, m_Tray.m_vecCalls.size()) << "a second destroy removes nothing";
}

// A tray icon in a child process, as a test of the whole client drives it from outside: its
// window found by class and process, its menu picked by place (Wine lets no other program
// read the items), its default command by a double click. The child ends with the first
// command that reached its target.
TAVON_CHILD_PROCESS(TrayChild)
{
    // Declared before the tray so that the command's target outlives it.
    CCommandSink sink;
    CRecordingTray tray;
    tray.SetTargetWnd(sink.m_hWnd);
    HICON hIcon = PlainIcon(RGB(90, 90, 90));
    if (!tray.Create(nullptr, s_uNotify, "Tavon", hIcon, IDR_TRAY_MENU, TRUE))
        return 1;
    tray.SetMenuDefaultItem(ID_TRAY_RESTORE, FALSE);
    const bool bCommand = PumpMessagesUntil([&] { return !sink.m_vecCommands.empty(); }, 30000);
    tray.Destroy();
    ::DestroyIcon(hIcon);
    // The exit code carries the result to the parent: the command's id, 2 when none came within 30
    // s, or 1 when the tray could not be created.
    return bCommand ? static_cast<int>(sink.m_vecCommands.front()) : 2;
}

TEST(TrayIconChildTest, ATrayOfAnotherProcessIsDrivenByItsCallbackMessage)
{
    const struct
    {
        const char* szCase;
        bool bMenu;
        int nExpected;
    } aCases[] = {
        { "third item of the menu", true, ID_TRAY_EXIT },
        { "double click", false, ID_TRAY_RESTORE },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        CChild child("TrayChild", {});
        ASSERT_TRUE(child.Started());
        // Limits the window and menu searches to this child, so trays of tests running at the same
        // time are not picked up.
        const DWORD dwProcessId = ::GetProcessId(child.Handle());
        // The tray's window is not visible, so the query has to ask for hidden windows.
        HWND hTray = WaitForWindow(CWindowQuery().Class(CTrayIcon::sc_szWindowClass).Process(dwProcessId).Hidden());
        ASSERT_NE(nullptr, hTray);
        if (rCase.bMenu)
        {
            PostTrayEvent(hTray, s_uNotify, IDR_TRAY_MENU, WM_RBUTTONUP);
            HWND hMenu = WaitForPopupMenu(dwProcessId);
            ASSERT_NE(nullptr, hMenu) << "the tray menu did not open";
            // Counted from zero without the separator: Restore, Hide, Exit.
            PickPopupMenuItemAt(hMenu, 2);
        }
        else
        {
            PostTrayEvent(hTray, s_uNotify, IDR_TRAY_MENU, WM_LBUTTONDBLCLK);
        }
        // The child returns the first command it received, so this checks both that it ended and
        // which command arrived.
        EXPECT_EQ(rCase.nExpected, child.Wait(30000));
    }
}

TEST(TrayIconShellTest, TheRealShellTakesTheIconOrLeavesItsAddPending)
{
    HICON hIcon = PlainIcon(RGB(10, 120, 200));
    {
        // The inner block destroys the tray before the last check, which expects its window to be
        // gone.
        CTrayIcon tray;
        const BOOL bAdded = tray.Create(nullptr, s_uNotify, "Tavon", hIcon, IDR_TRAY_MENU, TRUE);
        std::printf("The notification area %s the icon.\n", bAdded ? "took" : "refused");
        // Exactly one of the two must hold. Whether the shell accepts depends on the machine, so
        // the answer is printed and not asserted.
        EXPECT_NE(tray.IsIconAdded(), tray.IsAddPending());
        EXPECT_EQ(tray.m_hWnd, FindTopWindow(CWindowQuery()
                                                 .Class(CTrayIcon::sc_szWindowClass)
                                                 .Process(::GetCurrentProcessId())
                                                 .Hidden()));
        EXPECT_FALSE(::IsWindowVisible(tray.m_hWnd));
    }
    EXPECT_EQ(nullptr, FindTopWindow(CWindowQuery()
                                         .Class(CTrayIcon::sc_szWindowClass)
                                         .Process(::GetCurrentProcessId())
                                         .Hidden()));
    ::DestroyIcon(hIcon);
}

} // namespace
