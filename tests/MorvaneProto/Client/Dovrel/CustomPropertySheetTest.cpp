// The skinned sheets shown for real: a main-window sheet of four small pages worked by its
// page buttons, closed the ways a user can, dragged by its background; the wizard sheet
// run modally; and the template style the sheets give the system's control.
#include "MorvaneProto/Client/Dovrel/CustomAcctPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/CustomPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/CustomPropertySheetResource.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/ClientWindowsTestResource.h"
#include "tests/MorvaneProto/Client/Dovrel/SheetTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace clienttest;
using namespace testsupport;

namespace {

// Exercises two kinds of skinned sheet from a second thread while the thread that made the window
// handles its messages. For the main sheet, RunMainSheet creates the window, hands its handle to a
// driving function and destroys whatever window is left. The modal wizard needs its driver thread
// started before DoModal blocks and joined after it returns. Drivers work through window handles
// and messages, and calls on the sheet object that touch its window go through RunOnWindowThread.
// Results that the window thread counts for a driver are atomic. The last test opens no window and
// compares patched template bytes.
const UINT WM_TEST_RUN = WM_APP + 40;
const DWORD c_dwMainStyle = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE;
const RECT c_rcMainPages = { 25, 120, 500, 320 };
// The order matters: the index of a button here is also the index of its page in the sheet and the
// digit in that page's label. CheckedPageButtons returns these same indexes.
const int c_anPageButtons[] = { IDC_SHEET_PAGE_GAMES, IDC_SHEET_PAGE_SUBSCRIPTIONS, IDC_SHEET_PAGE_CONFIGURE,
                                IDC_SHEET_PAGE_ACCOUNT };

// The page a page window is, from its label ("Page N: ..."); -1 for none.
int PageNumber(HWND hPage)
{
    // For "Page 2: ..." the character at index 5 is '2', which gives 2. One digit is read, so
    // labels must stay within 0 to 9. A null page handle gives an empty label and so -1.
    const std::string sLabel = hPage ? WindowText(::GetDlgItem(hPage, IDC_TEST_PAGE_LABEL)) : std::string();
    return sLabel.size() > 5 && sLabel.compare(0, 5, "Page ") == 0 ? sLabel[5] - '0' : -1;
}

// Asks the sheet by message for its current page window, so a driver thread can call this without
// touching the sheet object. The answer comes from the page's own label, which shows that the
// right dialog is up and not merely that an index changed.
int ActivePage(HWND hSheet)
{
    return PageNumber(reinterpret_cast<HWND>(SendBounded(hSheet, PSM_GETCURRENTPAGEHWND)));
}

RECT WorkArea()
{
    // The work area leaves out the taskbar, so a sheet centred in it can lie off the centre of the
    // full screen.
    RECT rc = {};
    ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &rc, 0);
    return rc;
}

// Runs a function on the sheet's own thread, where its object may be used.
template <class TSheet>
class CRunnable : public TSheet
{
public:
    using TSheet::TSheet;

    // The message carries the address of the caller's function, not a copy. That address, and the
    // locals the function captures by reference, are good just as long as the caller stays waiting
    // in the send.
    void RunOnWindowThread(const std::function<void()>& fn) { SendBounded(this->m_hWnd, WM_TEST_RUN, 0, reinterpret_cast<LPARAM>(&fn)); }

protected:
    // Sees each message before the sheet does. The test message ends here, while the drag and
    // move-loop messages are merely noted and still go on to TSheet, so the sheet behaves as it
    // would without this class.
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        if (uMsg == WM_TEST_RUN)
        {
            (*reinterpret_cast<const std::function<void()>*>(lParam))();
            return 0;
        }
        if (uMsg == WM_NCLBUTTONDOWN)
        {
            m_nDragHit = static_cast<int>(wParam);
            // The coordinates are signed 16-bit screen positions. On a monitor left of the primary
            // one x can be -5, which LOWORD gives as 65531; the cast to short turns it back into
            // -5.
            m_ptDrag = POINT{ static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)) };
        }
        if (uMsg == WM_ENTERSIZEMOVE)
            ++m_nMoveLoops;
        return TSheet::WindowProc(uMsg, wParam, lParam);
    }

public:
    // Doubles as the sign that a press has arrived: 0 means none yet, and the drag test waits for
    // it to change before it looks at the hit code.
    std::atomic<int> m_nDragHit{ 0 };
    POINT m_ptDrag = {};
    // Counts the system's move loops, so that a test sends pointer input only once one runs.
    std::atomic<int> m_nMoveLoops{ 0 };
};

// The main window's kind of sheet with four pages; the operations a derived class may
// replace only count their calls.
class CFourPageSheet : public CRunnable<CCustomPropertySheet>
{
public:
    explicit CFourPageSheet(UINT nStartPage = 0)
        : CRunnable<CCustomPropertySheet>("Tavon", nullptr, nStartPage), m_pages{ { CPropertyPage(IDD_TEST_PAGE_0),
                                                                                   CPropertyPage(IDD_TEST_PAGE_1),
                                                                                   CPropertyPage(IDD_TEST_PAGE_2),
                                                                                   CPropertyPage(IDD_TEST_PAGE_3) } }
    {
        // The pages are added in array order, so m_pages[2] is the page at index 2. The sheet is
        // given the addresses of members, which ties the pages' lifetime to this object.
        for (CPropertyPage& rPage : m_pages)
            AddPage(&rPage);
    }
    ~CFourPageSheet() override
    {
        // A destructor's body runs before the members are destroyed, so a window still open here
        // goes down while m_pages and this class's overrides still exist.
        if (m_hWnd)
            DestroyWindow();
    }

    std::array<CPropertyPage, 4> m_pages;
    std::atomic<int> m_nHome{ 0 };
    std::atomic<int> m_nSupport{ 0 };
    std::atomic<int> m_nClose{ 0 };

protected:
    void OpenHomePage() override { ++m_nHome; }
    void OpenSupportPage() override { ++m_nSupport; }
    // Unlike the two operations above, this one passes the call on after counting it, because the
    // close test also checks what the real Close button does to the window.
    void OnCloseButton() override
    {
        ++m_nClose;
        CCustomPropertySheet::OnCloseButton();
    }
};

// Creates the sheet as the main window does and drives it from another thread.
void RunMainSheet(CFourPageSheet& sheet, const std::function<void(HWND)>& fnDrive)
{
    // A failed assertion returns from this helper alone. The calling test carries on with its next
    // statement, without the driving function having run.
    ASSERT_TRUE(sheet.Create(nullptr, c_dwMainStyle, 0));
    // The handle is copied before the driver starts, so the driver and the check below can still
    // ask about the window after a test has closed it.
    HWND hSheet = sheet.m_hWnd;
    DriveWhilePumping([&] { fnDrive(hSheet); });
    if (::IsWindow(hSheet))
        ::DestroyWindow(hSheet);
}

// Returns the indexes of all page buttons that are down, in rising order. Comparing the whole list
// with { 2 } therefore proves both that button 2 is down and that the other three are up.
std::vector<int> CheckedPageButtons(HWND hSheet)
{
    std::vector<int> vecChecked;
    for (int i = 0; i < 4; ++i)
        if (SendBounded(::GetDlgItem(hSheet, c_anPageButtons[i]), BM_GETCHECK) == BST_CHECKED)
            vecChecked.push_back(i);
    return vecChecked;
}

} // namespace

TEST(CustomPropertySheetTest, EachPageButtonShowsItsPageInThePageAreaAndAloneStaysDown)
{
    CFourPageSheet sheet;
    RunMainSheet(sheet, [&](HWND hSheet) {
        EXPECT_EQ(std::vector<int>{ 0 }, CheckedPageButtons(hSheet)) << "the start page's button starts down";
        EXPECT_EQ(0, ActivePage(hSheet));
        // Out of order and twice the same, as a user clicks.
        for (int nPage : { 2, 0, 3, 1, 1, 2 })
        {
            SCOPED_TRACE("page " + std::to_string(nPage));
            ClickButton(hSheet, c_anPageButtons[nPage]);
            EXPECT_TRUE(WaitUntil([&] { return ActivePage(hSheet) == nPage; }, 5000)) << ActivePage(hSheet);
            // Read once, with no waiting: by the time the sheet reports the new page, its buttons
            // must already agree.
            EXPECT_EQ(std::vector<int>{ nPage }, CheckedPageButtons(hSheet));
            HWND hPage = reinterpret_cast<HWND>(SendBounded(hSheet, PSM_GETCURRENTPAGEHWND));
            EXPECT_TRUE(::IsWindowVisible(hPage));
            EXPECT_TRUE(SameRect(c_rcMainPages, RectInParent(hPage))) << RectText(RectInParent(hPage));
        }
        SaveWindowShot(hSheet, "custom-sheet-page-2");
    });
}

TEST(CustomPropertySheetTest, SheetIsItsBackgroundsSizeCentredWithoutCaptionTabsOrStandardButtons)
{
    CFourPageSheet sheet(1);
    RunMainSheet(sheet, [&](HWND hSheet) {
        EXPECT_EQ(1, ActivePage(hSheet));
        EXPECT_EQ(std::vector<int>{ 1 }, CheckedPageButtons(hSheet));

        RECT rcWindow = {};
        ::GetWindowRect(hSheet, &rcWindow);
        EXPECT_EQ(533, rcWindow.right - rcWindow.left);
        EXPECT_EQ(352, rcWindow.bottom - rcWindow.top);
        RECT rcClient = {};
        ::GetClientRect(hSheet, &rcClient);
        // A client area as large as the whole window means that no border or caption takes up
        // room.
        EXPECT_EQ(533, rcClient.right);
        EXPECT_EQ(352, rcClient.bottom);
        const RECT rcWork = WorkArea();
        // The tolerance of 1 covers integer halving of an odd width. In a work area 1920 wide the
        // centre is 960; a 533 wide sheet placed at 693 ends at 1226, and its centre comes out as
        // 959.
        EXPECT_NEAR((rcWork.left + rcWork.right) / 2, (rcWindow.left + rcWindow.right) / 2, 1);
        EXPECT_NEAR((rcWork.top + rcWork.bottom) / 2, (rcWindow.top + rcWindow.bottom) / 2, 1);

        const LONG_PTR lStyle = ::GetWindowLongPtrA(hSheet, GWL_STYLE);
        // WS_CAPTION is made of two bits, WS_BORDER and WS_DLGFRAME, so a zero result rules out a
        // plain border as well as a title bar.
        EXPECT_EQ(0, lStyle & WS_CAPTION) << "the template's style was not replaced";
        EXPECT_EQ(0, lStyle & DS_MODALFRAME);
        EXPECT_NE(0, lStyle & WS_MINIMIZEBOX);
        EXPECT_EQ("Tavon", WindowText(hSheet));

        HWND hTab = ::GetDlgItem(hSheet, AFX_IDC_TAB_CONTROL);
        ASSERT_NE(nullptr, hTab);
        EXPECT_FALSE(::IsWindowVisible(hTab));
        for (int nID : { IDOK, IDCANCEL, ID_APPLY_NOW, IDHELP })
        {
            HWND hButton = ::GetDlgItem(hSheet, nID);
            // A standard button may be missing altogether, but one that exists must be both hidden
            // and disabled; hiding it is not enough to pass.
            EXPECT_TRUE(!hButton || (!::IsWindowVisible(hButton) && !::IsWindowEnabled(hButton))) << nID;
        }
        // The own buttons where the skin has them, each of its image's size.
        const std::vector<std::pair<int, RECT>> vecPlaces = {
            { IDC_SHEET_PAGE_GAMES, { 20, 92, 117, 109 } },       { IDC_SHEET_PAGE_SUBSCRIPTIONS, { 117, 92, 239, 109 } },
            { IDC_SHEET_PAGE_CONFIGURE, { 239, 92, 368, 109 } }, { IDC_SHEET_PAGE_ACCOUNT, { 368, 92, 459, 109 } },
            { IDC_SHEET_CLOSE, { 507, 0, 533, 25 } },             { IDC_SHEET_HOME, { 265, 328, 354, 341 } },
            { IDC_SHEET_SUPPORT, { 158, 328, 257, 341 } },
        };
        for (const auto& place : vecPlaces)
        {
            HWND hButton = ::GetDlgItem(hSheet, place.first);
            // Inside the lambda a failed assertion leaves just the lambda, so RunMainSheet still
            // gets to destroy the window.
            ASSERT_NE(nullptr, hButton) << place.first;
            EXPECT_TRUE(::IsWindowVisible(hButton)) << place.first;
            EXPECT_TRUE(SameRect(place.second, RectInParent(hButton))) << place.first << ": " << RectText(RectInParent(hButton));
        }
        // Going through the pages shows none of them again.
        ClickButton(hSheet, IDC_SHEET_PAGE_ACCOUNT);
        EXPECT_TRUE(WaitUntil([&] { return ActivePage(hSheet) == 3; }, 5000));
        EXPECT_FALSE(::IsWindowVisible(hTab));
        EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(hSheet, IDOK)));
        SaveWindowShot(hSheet, "custom-sheet-page-3");
    });
}

TEST(CustomPropertySheetTest, PressingTheBackgroundDragsTheWindowByItsCaption)
{
    CFourPageSheet sheet;
    RunMainSheet(sheet, [&](HWND hSheet) {
        // The pointer is shared with the tests beside this one: none of them moves it meanwhile.
        const CScreenLook look(hSheet);
        RECT rcBefore = {};
        ::GetWindowRect(hSheet, &rcBefore);
        // A point of the background above the page buttons.
        const POINT ptClient = { 300, 40 };
        // Adding a client point to the window's corner gives its screen position because this
        // sheet has no frame, so both areas start at the same corner.
        const POINT ptScreen = { rcBefore.left + ptClient.x, rcBefore.top + ptClient.y };
        ::SetCursorPos(ptScreen.x, ptScreen.y);
        // This posted press tests the sheet's own part: it must turn a press on its background
        // into a caption press at the same point in screen coordinates. It also serves as the
        // first try of the move below.
        Post(hSheet, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(ptClient.x, ptClient.y));
        ASSERT_TRUE(WaitUntil([&] { return sheet.m_nDragHit.load() != 0; }, 5000)) << "no drag was asked for";
        EXPECT_EQ(HTCAPTION, sheet.m_nDragHit.load());
        EXPECT_EQ(ptScreen.x, sheet.m_ptDrag.x);
        EXPECT_EQ(ptScreen.y, sheet.m_ptDrag.y);

        // The system's move follows the pointer until the button comes up. The pointer and the
        // foreground are shared with the tests that run beside this one: the system starts a move
        // only for the active window, and input counts only once the move loop runs, so each try
        // activates the sheet, waits for the loop and then moves the pointer.
        bool bMoved = false;
        for (int nTry = 0; nTry < 3 && !bMoved; ++nTry)
        {
            if (nTry > 0)
            {
                // SetActiveWindow works on windows of the calling thread's message queue, so
                // activation has to run on the sheet's thread and not on the driver's.
                sheet.RunOnWindowThread([&] {
                    ::SetForegroundWindow(hSheet);
                    ::SetActiveWindow(hSheet);
                });
                ::SetCursorPos(ptScreen.x, ptScreen.y);
                Post(hSheet, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(ptClient.x, ptClient.y));
            }
            // The first press was posted before this loop, so its move loop may be running
            // already. Counting from 0 accepts it, whereas a fresh reading of 1 would wait for a
            // second loop that this press never starts.
            const int nLoopsBefore = nTry == 0 ? 0 : sheet.m_nMoveLoops.load();
            if (!WaitUntil([&] { return sheet.m_nMoveLoops.load() > nLoopsBefore; }, 3000))
            {
                std::printf("drag try %d: no move loop started\n", nTry + 1);
                continue;
            }
            INPUT input[2] = {};
            input[0].type = INPUT_MOUSE;
            input[0].mi.dwFlags = MOUSEEVENTF_MOVE;
            // Without MOUSEEVENTF_ABSOLUTE these are relative steps, which the system may scale by
            // the user's pointer speed. For that reason the check below asks whether the window
            // moved at all and not whether it moved by exactly 20 and 15.
            input[0].mi.dx = 20;
            input[0].mi.dy = 15;
            input[1].type = INPUT_MOUSE;
            input[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
            ::SendInput(1, &input[0], sizeof(INPUT));
            // The button release is held back until the window has followed or the time is up,
            // since a release ends the move loop and could come before the move takes effect.
            bMoved = WaitUntil([&] {
                RECT rc = {};
                ::GetWindowRect(hSheet, &rc);
                return rc.left != rcBefore.left || rc.top != rcBefore.top;
            }, 3000);
            ::SendInput(1, &input[1], sizeof(INPUT));
            if (!bMoved)
                std::printf("drag try %d: the window did not follow the pointer\n", nTry + 1);
        }
        EXPECT_TRUE(bMoved) << "the window did not follow the pointer";
        // Ends the move loop whatever happened.
        Post(hSheet, WM_LBUTTONUP, 0, MAKELPARAM(ptClient.x, ptClient.y));
        // Escape also ends a system move loop. Both messages are posted straight to the sheet, so
        // they do not depend on where the pointer or the keyboard focus is.
        Post(hSheet, WM_KEYDOWN, VK_ESCAPE, 0);
    });
}

TEST(CustomPropertySheetTest, CloseAndAltF4DestroyTheSheetWhileTheCloseButtonHidesIt)
{
    struct SCase
    {
        const char* szHow;
        std::function<void(HWND)> fnClose;
    };
    const SCase aCases[] = {
        { "WM_CLOSE", [](HWND hSheet) { Post(hSheet, WM_CLOSE); } },
        { "system Close", [](HWND hSheet) { Post(hSheet, WM_SYSCOMMAND, SC_CLOSE, 0); } },
        { "Alt+F4",
          [](HWND hSheet) {
              // Builds the key data a real Alt+F4 carries: repeat count 1 in the low bits, the
              // scan code from bit 16 and the Alt flag in bit 29. With the usual scan code 0x3E
              // this gives 0x203E0001.
              const LPARAM lAltDown = static_cast<LPARAM>((::MapVirtualKeyA(VK_F4, 0) << 16) | 1 | (1u << 29));
              Post(hSheet, WM_SYSKEYDOWN, VK_F4, lAltDown);
              // A key release also sets bits 30 and 31, for a key that was down and is now going
              // up, so 0x203E0001 becomes 0xE03E0001.
              Post(hSheet, WM_SYSKEYUP, VK_F4, static_cast<LPARAM>(lAltDown | 0xC0000000u));
          } },
    };
    for (const SCase& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szHow);
        // Each case destroys its window, so each needs a sheet of its own.
        CFourPageSheet sheet;
        RunMainSheet(sheet, [&](HWND hSheet) {
            rCase.fnClose(hSheet);
            EXPECT_TRUE(WaitUntil([&] { return !::IsWindow(hSheet); }, 5000)) << "the sheet is still there";
        });
        // Read after RunMainSheet has returned, when the window is gone and no late call can still
        // raise the count.
        EXPECT_EQ(0, sheet.m_nClose.load()) << "closing is not the Close button";
    }

    CFourPageSheet sheet;
    RunMainSheet(sheet, [&](HWND hSheet) {
        ClickButton(hSheet, IDC_SHEET_CLOSE);
        EXPECT_TRUE(WaitUntil([&] { return !::IsWindowVisible(hSheet); }, 5000));
        // IsWindowVisible is also false for a destroyed window, so the wait above could pass
        // either way. This check is what tells hiding from destroying.
        EXPECT_TRUE(::IsWindow(hSheet)) << "the Close button only hides the sheet";
        EXPECT_EQ(1, sheet.m_nClose.load());
    });
}

TEST(CustomPropertySheetTest, HomeAndSupportButtonsCallTheOperationsADerivedSheetReplaces)
{
    CFourPageSheet sheet;
    RunMainSheet(sheet, [&](HWND hSheet) {
        ClickButton(hSheet, IDC_SHEET_HOME);
        EXPECT_TRUE(WaitUntil([&] { return sheet.m_nHome.load() == 1; }, 5000));
        ClickButton(hSheet, IDC_SHEET_SUPPORT);
        ClickButton(hSheet, IDC_SHEET_SUPPORT);
        // Two clicks must give two calls, and the home count checked next must stay at 1, so
        // neither button may reach the other's operation.
        EXPECT_TRUE(WaitUntil([&] { return sheet.m_nSupport.load() == 2; }, 5000));
        EXPECT_EQ(1, sheet.m_nHome.load());
        EXPECT_TRUE(CheckedPageButtons(hSheet) == std::vector<int>{ 0 }) << "push buttons check nothing";
    });
}

TEST(CustomPropertySheetTest, PagesAreChosenAndRemovedThroughTheSheetAsTheMainWindowDoes)
{
    CFourPageSheet sheet;
    RunMainSheet(sheet, [&](HWND hSheet) {
        int nActive = -1;
        // Plain ints are enough for the results here: the sheet's thread writes them while this
        // thread waits for the send to return, and they are read afterwards.
        sheet.RunOnWindowThread([&] {
            sheet.SetActivePage(&sheet.m_pages[2]);
            nActive = sheet.GetActiveIndex();
        });
        EXPECT_EQ(2, nActive);
        EXPECT_EQ(2, ActivePage(hSheet));
        EXPECT_EQ(std::vector<int>{ 2 }, CheckedPageButtons(hSheet)) << "choosing a page in code moves the buttons too";
        HWND hPage = reinterpret_cast<HWND>(SendBounded(hSheet, PSM_GETCURRENTPAGEHWND));
        EXPECT_TRUE(SameRect(c_rcMainPages, RectInParent(hPage))) << RectText(RectInParent(hPage));

        int nCount = 0;
        sheet.RunOnWindowThread([&] {
            // The page removed is the last one and not the active one, which is page 2 at this
            // point. The indexes of pages 0 to 2 therefore stay as they were, and m_pages[1] must
            // still come out as index 1.
            sheet.RemovePage(&sheet.m_pages[3]);
            nCount = sheet.GetPageCount();
            sheet.SetActivePage(&sheet.m_pages[1]);
            nActive = sheet.GetActiveIndex();
        });
        EXPECT_EQ(3, nCount);
        EXPECT_EQ(1, nActive);
        // The tab control is hidden but still has one item for each page, so its count must fall
        // from 4 to 3 along with the sheet's own list.
        EXPECT_EQ(3, static_cast<int>(SendBounded(::GetDlgItem(hSheet, AFX_IDC_TAB_CONTROL), TCM_GETITEMCOUNT)));
    });
}

// The wizard's kind of sheet run modally on this thread.
class CTwoPageWizard : public CRunnable<CCustomAcctPropertySheet>
{
public:
    CTwoPageWizard()
        : CRunnable<CCustomAcctPropertySheet>("Create New Account"), m_first(IDD_TEST_PAGE_0), m_second(IDD_TEST_PAGE_1)
    {
        // Wizard mode is set in the constructor so that it is in force before DoModal creates the
        // window.
        SetWizardMode();
        AddPage(&m_first);
        AddPage(&m_second);
    }

    CPropertyPage m_first;
    CPropertyPage m_second;
};

TEST(CustomAcctPropertySheetTest, WizardRunsModallyAtItsBackgroundsSizeAndEndsAsAskedOrCancelled)
{
    struct SCase
    {
        const char* szHow;
        // What DoModal must return: IDCANCEL for a plain close, ID_WIZFINISH for the Finish
        // button, and for EndDialog the very number passed to it.
        INT_PTR nExpected;
        std::function<void(CTwoPageWizard&, HWND)> fnEnd;
    };
    const SCase aCases[] = {
        { "WM_CLOSE", IDCANCEL, [](CTwoPageWizard&, HWND hSheet) { Post(hSheet, WM_CLOSE); } },
        { "Finish", ID_WIZFINISH,
          [](CTwoPageWizard&, HWND hSheet) { Post(hSheet, PSM_PRESSBUTTON, PSBTN_FINISH, 0); } },
        { "EndDialog", 7,
          [](CTwoPageWizard& rWizard, HWND) { rWizard.RunOnWindowThread([&] { rWizard.EndDialog(7); }); } },
    };
    for (const SCase& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szHow);
        CTwoPageWizard wizard;
        // Taken here because the wizard's window will belong to this thread; the same call inside
        // the driver would give the driver's own id.
        const DWORD dwThreadId = ::GetCurrentThreadId();
        std::thread driver([&] {
            // Under Wine the wizard's title is its first page's.
            HWND hSheet = WaitForTopWindow(dwThreadId);
            if (!hSheet)
            {
                ADD_FAILURE() << "the wizard did not appear";
                // DoModal returns once its window is closed. Without this the test thread would
                // stay blocked there and never reach the join.
                CloseThreadWindows(dwThreadId);
                return;
            }
            RECT rc = {};
            ::GetWindowRect(hSheet, &rc);
            EXPECT_EQ(515, rc.right - rc.left);
            EXPECT_EQ(345, rc.bottom - rc.top);
            const RECT rcWork = WorkArea();
            EXPECT_NEAR((rcWork.left + rcWork.right) / 2, (rc.left + rc.right) / 2, 1);
            EXPECT_NEAR((rcWork.top + rcWork.bottom) / 2, (rc.top + rc.bottom) / 2, 1);
            // The wizard must have no system menu either, whereas the main sheet is created with
            // WS_SYSMENU.
            EXPECT_EQ(0, ::GetWindowLongPtrA(hSheet, GWL_STYLE) & (WS_CAPTION | WS_SYSMENU | DS_MODALFRAME));
            EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(hSheet, AFX_IDC_TAB_CONTROL)));
            HWND hSeparator = ::GetDlgItem(hSheet, ID_WIZARD_SEPARATOR);
            EXPECT_TRUE(!hSeparator || !::IsWindowVisible(hSeparator));
            rCase.fnEnd(wizard, hSheet);

            if (!WaitForWindowGone(hSheet, 5000))
            {
                ADD_FAILURE() << "the wizard stayed open";
                CloseThreadWindows(dwThreadId);
            }
        });
        const INT_PTR nResult = wizard.DoModal();
        // The driver uses the wizard, the case and the thread id by reference, so it must end
        // before they go out of scope. Joining before DoModal would hang, as the driver waits for
        // a window that DoModal has yet to create.
        driver.join();
        EXPECT_EQ(rCase.nExpected, nResult);
    }
}

TEST(CustomPropertySheetTest, TemplateTakesTheCreatorsStyleAndKeepsItsFontBit)
{
    // Dialog templates of both formats, written out by hand: style, extended style first
    // (DLGTEMPLATE), or version 1, signature 0xFFFF, help id, extended style, style
    // (DLGTEMPLATEEX); then a part that must stay as it is.
    auto plain = [](DWORD dwStyle, DWORD dwExStyle) {
        // The filler stands for the rest of the template. The first 8 bytes are overwritten with
        // the two styles, and the other 16 must come through the patch unchanged.
        std::vector<BYTE> vec(24, 0xAB);
        std::memcpy(&vec[0], &dwStyle, 4);
        std::memcpy(&vec[4], &dwExStyle, 4);
        return vec;
    };
    auto extended = [](DWORD dwStyle, DWORD dwExStyle) {
        std::vector<BYTE> vec(32, 0xCD);
        const WORD awHead[] = { 1, 0xFFFF };
        // A help id with four different bytes, so a patch that wrote a style at offset 4, as in
        // the plain format, would show up in the comparison.
        const DWORD dwHelpId = 0x12345678;
        std::memcpy(&vec[0], awHead, 4);
        std::memcpy(&vec[4], &dwHelpId, 4);
        std::memcpy(&vec[8], &dwExStyle, 4);
        std::memcpy(&vec[12], &dwStyle, 4);
        return vec;
    };
    // DS_SETFONT tells the system that font data follows in the template. Losing the bit, or
    // adding it where there is no such data, would make the system misread what comes after the
    // header, so it must come from the template and not from the creator's style.
    const DWORD dwTemplate = DS_MODALFRAME | DS_3DLOOK | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
    const DWORD dwWanted = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
    struct SCase
    {
        const char* szName;
        std::vector<BYTE> vecTemplate;
        CPropertySheet::CTemplateStyle stored;
        std::vector<BYTE> vecExpected;
    };
    // In the first case 0x80C800C4 is replaced by the wanted 0x800A0000, and the template's font
    // bit 0x40 is put back, giving 0x800A0040. In the last case a stored style of 0 leaves nothing
    // but that 0x40.
    const SCase aCases[] = {
        { "plain, font bit kept", plain(dwTemplate, WS_EX_DLGMODALFRAME), { dwWanted, 0 }, plain(dwWanted | DS_SETFONT, 0) },
        { "extended, font bit kept", extended(dwTemplate, WS_EX_DLGMODALFRAME), { dwWanted, WS_EX_TOOLWINDOW },
          extended(dwWanted | DS_SETFONT, WS_EX_TOOLWINDOW) },
        { "no font bit to keep", plain(WS_POPUP | WS_CAPTION, 0), { dwWanted, 0 }, plain(dwWanted, 0) },
        { "only the extended style differs", extended(dwWanted, WS_EX_APPWINDOW), { dwWanted, 0 }, extended(dwWanted, 0) },
        { "same pair: untouched, font bit not added", plain(WS_POPUP, 0), { WS_POPUP, 0 }, plain(WS_POPUP, 0) },
        { "no stored style (a modal run before any Create)", plain(dwTemplate, 0), { 0, 0 }, plain(DS_SETFONT, 0) },
    };
    for (const SCase& rCase : aCases)
    {
        // The patch writes into the buffer it is given, so it works on a copy of the constant
        // case. Comparing whole buffers then also catches a write outside the two style fields.
        std::vector<BYTE> vecTemplate = rCase.vecTemplate;
        CPropertySheet::PatchTemplateStyle(vecTemplate.data(), rCase.stored);
        EXPECT_EQ(rCase.vecExpected, vecTemplate) << rCase.szName;
    }
}
