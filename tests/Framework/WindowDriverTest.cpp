// The tests' window driver on a small dialog of its own, shown by this process and by a
// child process: one script finds it, reads and changes its controls, answers the
// system's message box and the client's error box, picks from its context menu, takes its
// picture and ends it with a registered message.
#include "Framework/Dialog.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include "WindowDriverTestResource.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

const char* const cszTitle = "Driver Test";
const char* const cszEndMessage = "TAVON_DRIVER_TEST_END";
const int cnEndCode = 42;

class CDriverDialog : public CDialog
{
public:
    CDriverDialog() : CDialog(IDD_DRIVER_TEST) {}

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        ::CheckDlgButton(m_hWnd, IDC_DRIVER_CHECK, BST_CHECKED);
        return TRUE;
    }
    BOOL OnCmdMsg(UINT nID, int nCode) override
    {
        switch (nID)
        {
        case IDC_DRIVER_ASK:
            ShowResult("Answer " + std::to_string(::MessageBoxA(m_hWnd, "Save the changes to the profile?",
                                                                "Driver Test Question", MB_YESNO | MB_ICONQUESTION)));
            return TRUE;
        case IDC_DRIVER_ERROR:
            ShowResult("Answer " +
                       std::to_string(CErrorDlg(this).DoModal("The profile could not be saved.\nTry again?",
                                                              MB_YESNO | MB_ICONQUESTION)));
            return TRUE;
        case ID_DRIVER_FIRST:
        case ID_DRIVER_SECOND:
        case ID_DRIVER_THIRD:
            ShowResult("Picked " + std::to_string(nID));
            return TRUE;
        default:
            return CDialog::OnCmdMsg(nID, nCode);
        }
    }
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        static const UINT s_uEnd = ::RegisterWindowMessageA(cszEndMessage);
        if (uMsg == s_uEnd)
        {
            EndDialog(static_cast<int>(wParam));
            return 0;
        }
        if (uMsg == WM_CONTEXTMENU)
        {
            HMENU hMenu = ::LoadMenuA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDM_DRIVER_CONTEXT));
            HMENU hSubMenu = ::GetSubMenu(hMenu, 0);
            ::SetMenuDefaultItem(hSubMenu, ID_DRIVER_THIRD, FALSE);
            ::TrackPopupMenu(hSubMenu, TPM_LEFTALIGN | TPM_RIGHTBUTTON, static_cast<short>(LOWORD(lParam)),
                             static_cast<short>(HIWORD(lParam)), 0, m_hWnd, nullptr);
            ::DestroyMenu(hMenu);
            return 0;
        }
        return CDialog::WindowProc(uMsg, wParam, lParam);
    }

private:
    void ShowResult(const std::string& sText)
    {
        ::SetDlgItemTextA(m_hWnd, IDC_DRIVER_RESULT, sText.c_str());
    }
};

TAVON_CHILD_PROCESS(DriverDialog)
{
    CDriverDialog dlg;
    return static_cast<int>(dlg.DoModal());
}

bool ResultBecomes(HWND hDlg, const std::string& sText)
{
    return WaitUntil([&] { return ControlText(hDlg, IDC_DRIVER_RESULT) == sText; }, 15000);
}

// The colour the picture shows at a point of the window's client area.
COLORREF ClientPixel(const SPicture& rPicture, HWND hWnd, POINT pt)
{
    const RECT rcWindow = RectOf(hWnd);
    ::ClientToScreen(hWnd, &pt);
    return rPicture.Pixel(pt.x - rcWindow.left, pt.y - rcWindow.top);
}

// The whole script, run against the dialog of whichever process shows it. Returns with the
// dialog ended, or closed after a failure.
void DriveDialog(DWORD dwProcessId, const char* szShotName)
{
    const bool bOwnProcess = dwProcessId == ::GetCurrentProcessId();
    HWND hDlg = WaitForWindow(CWindowQuery().Title(cszTitle).Class("#32770").Process(dwProcessId));
    ASSERT_NE(nullptr, hDlg) << "the dialog did not appear";
    EXPECT_EQ(dwProcessId, ProcessOf(hDlg));
    EXPECT_FALSE(IsMessageBox(hDlg));
    EXPECT_EQ(hDlg, FindTopWindow(CWindowQuery().Title(cszTitle).Process(dwProcessId)));
    EXPECT_EQ(nullptr, FindTopWindow(CWindowQuery().Title(cszTitle).Process(dwProcessId).Except(hDlg)));

    // States, as a table.
    const struct
    {
        int nID;
        bool bExists, bVisible, bEnabled;
        int nCheck;
        const char* szText;
    } aStates[] = {
        { IDC_DRIVER_EDIT, true, true, true, -1, "" },
        { IDC_DRIVER_CHECK, true, true, true, BST_CHECKED, "Remember me" },
        { IDC_DRIVER_DISABLED, true, true, false, BST_UNCHECKED, "Disabled" },
        { IDC_DRIVER_HIDDEN, true, false, true, -1, "Hidden" },
        { 4711, false, false, false, -1, "" },
    };
    for (const auto& rState : aStates)
    {
        SCOPED_TRACE(rState.nID);
        const SControlState state = ReadControl(hDlg, rState.nID);
        EXPECT_EQ(rState.bExists, state.bExists);
        EXPECT_EQ(rState.bVisible, state.bVisible);
        EXPECT_EQ(rState.bEnabled, state.bEnabled);
        EXPECT_EQ(rState.nCheck, state.nCheck);
        EXPECT_EQ(rState.szText, state.sText);
    }
    // Rectangles in the dialog's client area: the edit and the box below it share their
    // left edge, which lies inside the dialog.
    const RECT rcEdit = ReadControl(hDlg, IDC_DRIVER_EDIT).rc;
    const RECT rcCheck = ReadControl(hDlg, IDC_DRIVER_CHECK).rc;
    RECT rcClient;
    ::GetClientRect(hDlg, &rcClient);
    EXPECT_EQ(rcEdit.left, rcCheck.left);
    EXPECT_LT(rcEdit.bottom, rcCheck.top);
    EXPECT_GT(rcEdit.left, 0);
    EXPECT_LT(rcEdit.right, rcClient.right);

    // Text in and out, a click on a check box.
    EXPECT_TRUE(SetControlText(hDlg, IDC_DRIVER_EDIT, "Orrin Vell"));
    EXPECT_EQ("Orrin Vell", ControlText(hDlg, IDC_DRIVER_EDIT));
    EXPECT_FALSE(SetControlText(hDlg, 4711, "nowhere"));
    ClickControl(hDlg, IDC_DRIVER_CHECK);
    EXPECT_TRUE(WaitUntil([&] { return CheckState(hDlg, IDC_DRIVER_CHECK) == BST_UNCHECKED; }));

    // The system's message box.
    ClickControl(hDlg, IDC_DRIVER_ASK);
    HWND hBox = WaitForMessageBox(CWindowQuery().Process(dwProcessId).Except(hDlg));
    ASSERT_NE(nullptr, hBox) << "the question did not appear";
    SMessageBox box = ReadMessageBox(hBox);
    EXPECT_EQ("Driver Test Question", box.sTitle);
    EXPECT_EQ("Save the changes to the profile?", box.sText);
    EXPECT_EQ((std::vector<std::string>{ "Yes", "No" }), box.vecButtons);
    EXPECT_FALSE(AnswerMessageBox(hBox, IDCANCEL)) << "the box offers no Cancel";
    EXPECT_TRUE(AnswerMessageBox(hBox, IDNO));
    EXPECT_TRUE(ResultBecomes(hDlg, "Answer 7"));
    EXPECT_TRUE(WaitForWindowGone(hBox));

    // The client's own error box, read and answered the same way.
    ClickControl(hDlg, IDC_DRIVER_ERROR);
    hBox = WaitForMessageBox(CWindowQuery().Process(dwProcessId).Except(hDlg));
    ASSERT_NE(nullptr, hBox) << "the error box did not appear";
    box = ReadMessageBox(hBox);
    EXPECT_EQ("The profile could not be saved.\nTry again?", box.sText);
    EXPECT_EQ((std::vector<std::string>{ "Yes", "No" }), box.vecButtons);
    SaveWindowShot(hBox, std::string(szShotName) + "ErrorBox");
    EXPECT_TRUE(AnswerMessageBox(hBox, IDYES));
    EXPECT_TRUE(ResultBecomes(hDlg, "Answer 6"));

    // The context menu: read where the process allows it, picked by keyboard either way.
    std::vector<SMenuItem> vecItems;
    const std::string sPicked = "Picked " + std::to_string(ID_DRIVER_SECOND);
    EXPECT_TRUE(OpenMenuAndPick([&] { OpenContextMenu(hDlg); }, dwProcessId,
                                [&](HWND hMenu) {
                                    vecItems = PopupMenuItems(hMenu);
                                    PickPopupMenuItemAt(hMenu, 1);
                                },
                                [&] { return ControlText(hDlg, IDC_DRIVER_RESULT) == sPicked; }));
    if (bOwnProcess)
    {
        ASSERT_EQ(4u, vecItems.size());
        EXPECT_EQ("First", vecItems[0].sText);
        EXPECT_TRUE(vecItems[1].bSeparator);
        EXPECT_EQ(static_cast<UINT>(ID_DRIVER_SECOND), vecItems[2].uID);
        EXPECT_TRUE(vecItems[3].bDefault);
        EXPECT_FALSE(vecItems[2].bDefault);
    }

    // The picture holds the dialog itself: the edit's white field and the dialog's face.
    const SPicture picture = CaptureWindow(hDlg);
    const RECT rcWindow = RectOf(hDlg);
    EXPECT_EQ(rcWindow.right - rcWindow.left, picture.nWidth);
    EXPECT_EQ(rcWindow.bottom - rcWindow.top, picture.nHeight);
    EXPECT_EQ(::GetSysColor(COLOR_WINDOW), ClientPixel(picture, hDlg, POINT{ rcEdit.right - 6, (rcEdit.top + rcEdit.bottom) / 2 }));
    EXPECT_EQ(::GetSysColor(COLOR_BTNFACE), ClientPixel(picture, hDlg, POINT{ 3, rcClient.bottom - 3 }));
    SaveWindowShot(hDlg, szShotName);

    PostRegistered(hDlg, cszEndMessage, cnEndCode);
    EXPECT_TRUE(WaitForWindowGone(hDlg));
}

TEST(WindowDriverTest, DrivesADialogOfItsOwnProcess)
{
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::thread driver([&] {
        DriveDialog(::GetCurrentProcessId(), "WindowDriverOwnDialog");
        // A failed script leaves the dialog open: close it so the modal loop ends.
        if (::testing::Test::HasFailure())
            CloseThreadWindows(dwThreadId);
    });
    CDriverDialog dlg;
    const INT_PTR nResult = dlg.DoModal();
    driver.join();
    EXPECT_EQ(cnEndCode, nResult);
}

TEST(WindowDriverTest, DrivesADialogOfAnotherProcess)
{
    CChild child("DriverDialog", {});
    ASSERT_TRUE(child.Started());
    DriveDialog(::GetProcessId(child.Handle()), "WindowDriverChildDialog");
    EXPECT_EQ(cnEndCode, child.Wait(30000));
}

// The pointer lies on a menu opened where it is, and its events move or clear the highlight
// whenever the menu's thread takes them: the pick by command must land on its item from
// wherever the highlight stands when it starts or moves to while it works. Keys posted here
// stand for the pointer, which tests sharing the display must leave alone.
TEST(WindowDriverTest, PicksAnItemOfItsOwnProcessWhereverTheHighlightStands)
{
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::thread driver([&] {
        HWND hDlg = WaitForWindow(CWindowQuery().Title(cszTitle).Class("#32770").Process(::GetCurrentProcessId()));
        if (hDlg == nullptr)
        {
            ADD_FAILURE() << "the dialog did not appear";
            CloseThreadWindows(dwThreadId);
            return;
        }
        // Places: 0 First, 1 the separator, 2 Second, 3 Third.
        const struct
        {
            std::vector<UINT> vecKeys;
            int nHighlight;
            UINT uPick;
        } aCases[] = {
            { {}, -1, ID_DRIVER_THIRD },
            { { VK_DOWN }, 0, ID_DRIVER_SECOND },
            { { VK_DOWN, VK_DOWN }, 2, ID_DRIVER_FIRST },
            { { VK_DOWN, VK_DOWN }, 2, ID_DRIVER_THIRD },
            { { VK_UP }, 3, ID_DRIVER_THIRD },
        };
        for (const auto& c : aCases)
        {
            SCOPED_TRACE("highlight at " + std::to_string(c.nHighlight) + ", pick " + std::to_string(c.uPick));
            SetControlText(hDlg, IDC_DRIVER_RESULT, "");
            const std::string sPicked = "Picked " + std::to_string(c.uPick);
            bool bHighlighted = false;
            const auto fnPick = [&](HWND hMenu) {
                for (UINT uKey : c.vecKeys)
                {
                    ::PostMessageA(hMenu, WM_KEYDOWN, uKey, 1);
                    ::PostMessageA(hMenu, WM_KEYUP, uKey, static_cast<LPARAM>(0xC0000001u));
                }
                bHighlighted = WaitUntil([&] { return HighlightedMenuItem(hMenu) == c.nHighlight; }, 5000);
                PickPopupMenuItem(hMenu, c.uPick);
            };
            const bool bPicked = OpenMenuAndPick([&] { OpenContextMenu(hDlg); }, ::GetCurrentProcessId(), fnPick,
                                                 [&] { return ControlText(hDlg, IDC_DRIVER_RESULT) == sPicked; });
            EXPECT_TRUE(bHighlighted) << "the keys did not put the highlight there";
            EXPECT_TRUE(bPicked);
            EXPECT_EQ(sPicked, ControlText(hDlg, IDC_DRIVER_RESULT));
        }
        PostRegistered(hDlg, cszEndMessage, cnEndCode);
        if (!WaitForWindowGone(hDlg, 5000))
            CloseThreadWindows(dwThreadId);
    });
    CDriverDialog dlg;
    const INT_PTR nResult = dlg.DoModal();
    driver.join();
    EXPECT_EQ(cnEndCode, nResult);
}

INT_PTR CALLBACK PlainPageProc(HWND, UINT uMsg, WPARAM, LPARAM)
{
    return uMsg == WM_INITDIALOG;
}

TEST(WindowDriverTest, CapturesASheetWithItsPage)
{
    INITCOMMONCONTROLSEX icc = { sizeof icc, ICC_TAB_CLASSES };
    ::InitCommonControlsEx(&icc);
    PROPSHEETPAGEA page = {};
    page.dwSize = sizeof page;
    page.hInstance = ::GetModuleHandleA(nullptr);
    page.pszTemplate = MAKEINTRESOURCEA(IDD_DRIVER_PAGE);
    page.pfnDlgProc = &PlainPageProc;
    PROPSHEETPAGEA aPages[2] = { page, page };
    PROPSHEETHEADERA header = {};
    header.dwSize = sizeof header;
    header.dwFlags = PSH_PROPSHEETPAGE | PSH_MODELESS | PSH_NOAPPLYNOW;
    header.hInstance = ::GetModuleHandleA(nullptr);
    header.pszCaption = "Driver Sheet";
    header.nPages = 2;
    header.ppsp = aPages;
    HWND hSheet = reinterpret_cast<HWND>(::PropertySheetA(&header));
    ASSERT_NE(nullptr, hSheet);

    // The sheet paints on this thread while the driver takes its picture.
    SPicture picture;
    RECT rcEdit = {};
    std::atomic<bool> bDone(false);
    std::thread driver([&] {
        HWND hFound = WaitForWindow(CWindowQuery().Title("Driver Sheet").Process(::GetCurrentProcessId()));
        EXPECT_EQ(hSheet, hFound);
        // Its page's label has no id, as a message box's text has none: still no box.
        EXPECT_FALSE(IsMessageBox(hSheet));
        HWND hPage = reinterpret_cast<HWND>(::SendMessageA(hSheet, PSM_GETCURRENTPAGEHWND, 0, 0));
        rcEdit = RectOf(::GetDlgItem(hPage, IDC_DRIVER_PAGE_EDIT), nullptr);
        const RECT rcOfSheet = RectOf(hSheet);
        // A window that was still on its way up or away when the screen was copied gets one more try.
        for (int nTry = 0; nTry < 3; ++nTry)
        {
            picture = CaptureWindow(hSheet);
            if (picture.Pixel(rcEdit.right - 6 - rcOfSheet.left, (rcEdit.top + rcEdit.bottom) / 2 - rcOfSheet.top) ==
                ::GetSysColor(COLOR_WINDOW))
                break;
            std::printf("capture try %d: the page's edit control was not in the picture\n", nTry + 1);
        }
        SaveWindowShot(hSheet, "WindowDriverSheet");
        bDone = true;
    });
    EXPECT_TRUE(PumpMessagesUntil([&] { return bDone.load(); }, 30000));
    driver.join();
    const RECT rcSheet = RectOf(hSheet);
    EXPECT_EQ(rcSheet.right - rcSheet.left, picture.nWidth);
    EXPECT_EQ(rcSheet.bottom - rcSheet.top, picture.nHeight);
    // The page's own control is in the picture: the page was painted before it was taken.
    ASSERT_LT(rcEdit.left, rcEdit.right);
    EXPECT_EQ(::GetSysColor(COLOR_WINDOW),
              picture.Pixel(rcEdit.right - 6 - rcSheet.left, (rcEdit.top + rcEdit.bottom) / 2 - rcSheet.top));
    ::DestroyWindow(hSheet);
}

// A window of plain colours: the parent paints its own, each child the one it was made with.
const char* const cszColourClass = "TavonDriverColour";

HWND MakeColourWindow(HWND hParent, const RECT& rc, COLORREF crColour);

const RECT c_rcRow = { 60, 60, 60 + 250, 60 + 50 };
// A window of this thread that gets a black window made over it as soon as it becomes topmost,
// as a test beside this one could make one while the picture is taken; and that black window.
HWND s_hCoverWhenRaised = nullptr;
HWND s_hCover = nullptr;
// A window of this thread that takes this long over each change of its place among the windows,
// as its thread does on a machine busy with other work.
HWND s_hSlowToMove = nullptr;
DWORD s_dwMoveMs = 0;

LRESULT CALLBACK ColourWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_WINDOWPOSCHANGING:
        if (hWnd == s_hSlowToMove && !(reinterpret_cast<const WINDOWPOS*>(lParam)->flags & SWP_NOZORDER))
            ::Sleep(s_dwMoveMs);
        return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
    case WM_WINDOWPOSCHANGED:
        if (hWnd == s_hCoverWhenRaised && (::GetWindowLongA(hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST))
        {
            s_hCoverWhenRaised = nullptr;
            s_hCover = MakeColourWindow(nullptr, c_rcRow, RGB(0, 0, 0));
        }
        return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
    case WM_ERASEBKGND:
        return TRUE;
    case WM_PAINT:
    {
        PAINTSTRUCT ps;
        HDC hDC = ::BeginPaint(hWnd, &ps);
        HBRUSH hBrush = ::CreateSolidBrush(static_cast<COLORREF>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA)));
        RECT rc;
        ::GetClientRect(hWnd, &rc);
        ::FillRect(hDC, &rc, hBrush);
        ::DeleteObject(hBrush);
        ::EndPaint(hWnd, &ps);
        return 0;
    }
    default:
        return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
}

HWND MakeColourWindow(HWND hParent, const RECT& rc, COLORREF crColour)
{
    static const ATOM s_atom = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = &ColourWindowProc;
        wc.hInstance = ::GetModuleHandleA(nullptr);
        wc.lpszClassName = cszColourClass;
        return ::RegisterClassA(&wc);
    }();
    EXPECT_NE(0, s_atom);
    const DWORD dwStyle = WS_VISIBLE | (hParent ? WS_CHILD : WS_POPUP);
    HWND hWnd = ::CreateWindowExA(0, cszColourClass, "Driver colours", dwStyle, rc.left, rc.top, rc.right - rc.left,
                                  rc.bottom - rc.top, hParent, nullptr, ::GetModuleHandleA(nullptr), nullptr);
    if (hWnd)
        ::SetWindowLongPtrA(hWnd, GWLP_USERDATA, static_cast<LONG_PTR>(crColour));
    return hWnd;
}

const COLORREF c_crParent = RGB(128, 128, 128);
const COLORREF c_acrChildren[] = { RGB(200, 30, 30), RGB(30, 160, 30), RGB(30, 30, 200),
                                   RGB(220, 200, 20), RGB(20, 200, 210), RGB(190, 40, 180) };
const int c_nChildren = static_cast<int>(sizeof c_acrChildren / sizeof c_acrChildren[0]);

// A grey window with a row of coloured children; the last child is the last to paint.
HWND MakeColourRow()
{
    HWND hParent = MakeColourWindow(nullptr, c_rcRow, c_crParent);
    if (!hParent)
        return nullptr;
    for (int i = 0; i < c_nChildren; ++i)
        MakeColourWindow(hParent, RECT{ 10 + i * 40, 10, 40 + i * 40, 40 }, c_acrChildren[i]);
    return hParent;
}

// Gives the children the colours of the row turned by nTurn places, without repainting:
// the picture's own painting shows them first. Returns the parent's colour and the children's.
std::vector<COLORREF> TurnColours(HWND hParent, int nTurn)
{
    std::vector<COLORREF> vecColours = { c_crParent };
    int i = 0;
    for (HWND hChild = ::GetWindow(hParent, GW_CHILD); hChild; hChild = ::GetWindow(hChild, GW_HWNDNEXT), ++i)
    {
        const COLORREF crColour = c_acrChildren[(i + nTurn) % c_nChildren];
        ::SetWindowLongPtrA(hChild, GWLP_USERDATA, static_cast<LONG_PTR>(crColour));
        vecColours.push_back(crColour);
    }
    return vecColours;
}

// What a picture of the row shows: the parent's colour, then each child's in the order of
// TurnColours; empty when it shows anything but the parent's grey around the children.
std::vector<COLORREF> RowColours(const SPicture& rPicture)
{
    bool bWhole = !rPicture.vecPixels.empty() && rPicture.Pixel(5, 5) == c_crParent &&
                  rPicture.Pixel(245, 45) == c_crParent;
    for (int i = 0; i < c_nChildren && bWhole; ++i)
        bWhole = rPicture.Pixel(45 + i * 40, 25) == c_crParent;
    if (!bWhole)
        return {};
    std::vector<COLORREF> vecColours = { rPicture.Pixel(5, 5) };
    for (int i = 0; i < c_nChildren; ++i)
        vecColours.push_back(rPicture.Pixel(25 + i * 40, 25));
    return vecColours;
}

// The colours a picture of the row holds where RowColours looks, for a failure's message: they
// tell the window pictured from one that lay over it.
std::string DescribeRowPicture(const SPicture& rPicture)
{
    char szColour[16];
    std::string strText = "the picture is " + std::to_string(rPicture.nWidth) + "x" + std::to_string(rPicture.nHeight) +
                          ", colours at (5,5) (245,45) and the children:";
    std::vector<std::pair<int, int>> vecPoints = { { 5, 5 }, { 245, 45 } };
    for (int i = 0; i < c_nChildren; ++i)
    {
        vecPoints.push_back({ 45 + i * 40, 25 });
        vecPoints.push_back({ 25 + i * 40, 25 });
    }
    for (const auto& rPoint : vecPoints)
    {
        std::snprintf(szColour, sizeof szColour, " %06lx", static_cast<unsigned long>(rPicture.Pixel(rPoint.first, rPoint.second)));
        strText += szColour;
    }
    return strText;
}

// What a look at the row shows, as RowColours; empty when no look was whole. A look that shows
// anything but the parent's grey around the children is taken again, after fnBeforeLook each time.
std::vector<COLORREF> ColoursInPicture(HWND hParent, const std::function<void()>& fnBeforeLook)
{
    for (int nLook = 0; nLook < 3; ++nLook)
    {
        fnBeforeLook();
        std::vector<COLORREF> vecColours = RowColours(CaptureWindow(hParent));
        if (!vecColours.empty())
            return vecColours;
        std::printf("look %d at the row was not whole\n", nLook + 1);
    }
    return {};
}

// The picture holds what the window looks like now, the child painted last too, also when
// the screen still shows an older look of it: whether the window belongs to the thread that
// takes the picture, which paints it then, or to another thread, which paints it on its own.
TEST(WindowDriverTest, PictureHoldsWhatEveryChildPaintedLast)
{
    {
        SCOPED_TRACE("a window of the picture's own thread");
        HWND hParent = MakeColourRow();
        ASSERT_NE(nullptr, hParent);
        for (int nTurn = 0; nTurn < 3; ++nTurn)
        {
            const std::vector<COLORREF> vecExpected = TurnColours(hParent, nTurn);
            // As a test's window is: its thread has just found its queue empty.
            EXPECT_EQ(vecExpected, ColoursInPicture(hParent, [&] {
                          PumpMessagesUntil([&] { return ::IsWindowVisible(hParent) != FALSE; });
                      })) << "turn " << nTurn;
        }
        ::DestroyWindow(hParent);
    }
    {
        SCOPED_TRACE("a window of another thread");
        std::atomic<HWND> hParent{ nullptr };
        std::atomic<bool> bDone{ false };
        std::thread owner([&] {
            hParent = MakeColourRow();
            PumpMessagesUntil([&] { return bDone.load(); }, 30000);
            if (hParent)
                ::DestroyWindow(hParent);
        });
        if (WaitUntil([&] { return hParent.load() != nullptr; }, 15000))
        {
            for (int nTurn = 0; nTurn < 3; ++nTurn)
            {
                const std::vector<COLORREF> vecExpected = TurnColours(hParent, nTurn);
                EXPECT_EQ(vecExpected, ColoursInPicture(hParent, [&] {
                              ::RedrawWindow(hParent, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
                          })) << "turn " << nTurn;
            }
        }
        else
        {
            ADD_FAILURE() << "the other thread made no window";
        }
        bDone = true;
        owner.join();
    }
}

// A row of another process, topmost, that ends when its window is closed; its thread takes the
// milliseconds of the argument over each later move of the row among the windows.
TAVON_CHILD_PROCESS(TopmostColourRow)
{
    HWND hParent = MakeColourRow();
    if (!hParent || vecArgs.size() != 1)
        return 1;
    ::SetWindowPos(hParent, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    s_dwMoveMs = static_cast<DWORD>(std::stoul(vecArgs[0]));
    s_hSlowToMove = hParent;
    return PumpMessagesUntil([&] { return !::IsWindow(hParent); }, 60000) ? 0 : 2;
}

// The screen's copy of another program's window holds that window also when a window made later
// lies over it on the screen, while the system counts it below the topmost one: also when the
// window's thread is seconds late to raise it and show it again, as on a loaded machine.
TEST(WindowDriverTest, PictureOfAnotherProcessHoldsItsWindowAlsoUnderAWindowMadeLater)
{
    for (const char* szMoveMs : { "0", "3000" })
    {
        SCOPED_TRACE(std::string("a move takes ") + szMoveMs + " ms");
        CChild child("TopmostColourRow", { szMoveMs });
        ASSERT_TRUE(child.Started());
        const DWORD dwChild = ::GetProcessId(child.Handle());
        HWND hRow = WaitForWindow(CWindowQuery().Title("Driver colours").Process(dwChild).Where([](HWND h) {
            return (::GetWindowLongA(h, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
        }));
        ASSERT_NE(nullptr, hRow);
        HWND hCover = MakeColourWindow(nullptr, c_rcRow, RGB(0, 0, 0));
        ASSERT_NE(nullptr, hCover);
        PumpMessagesUntil([&] { return ::IsWindowVisible(hCover) != FALSE; });
        std::vector<COLORREF> vecExpected = { c_crParent };
        vecExpected.insert(vecExpected.end(), c_acrChildren, c_acrChildren + c_nChildren);
        const SPicture picture = CaptureWindow(hRow);
        EXPECT_EQ(vecExpected, RowColours(picture)) << DescribeRowPicture(picture);
        ::DestroyWindow(hCover);
        ::PostMessageA(hRow, WM_CLOSE, 0, 0);
        EXPECT_EQ(0, child.Wait(30000));
    }
}

// Without a window manager Wine shows a window made later above one made before, whatever the
// system's order of windows says: the picture still holds the window pictured, whether the
// later window was there before the look (over a window that is topmost already) or came
// while the screen was copied. One picture each, taken once.
TEST(WindowDriverTest, PictureHoldsTheWindowAlsoUnderAWindowMadeLater)
{
    const struct
    {
        const char* szCase;
        bool bCoverFirst;
    } aCases[] = {
        { "made before the look, the window topmost already", true },
        { "made while the screen is copied", false },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        HWND hParent = MakeColourRow();
        ASSERT_NE(nullptr, hParent);
        const std::vector<COLORREF> vecExpected = TurnColours(hParent, 0);
        if (rCase.bCoverFirst)
        {
            ::SetWindowPos(hParent, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            s_hCover = MakeColourWindow(nullptr, c_rcRow, RGB(0, 0, 0));
        }
        else
        {
            s_hCoverWhenRaised = hParent;
        }
        PumpMessagesUntil([&] { return ::IsWindowVisible(hParent) != FALSE; });
        EXPECT_EQ(vecExpected, RowColours(CaptureWindow(hParent)));
        EXPECT_NE(nullptr, s_hCover) << "the window over the row was not made";
        s_hCoverWhenRaised = nullptr;
        if (s_hCover)
            ::DestroyWindow(s_hCover);
        s_hCover = nullptr;
        ::DestroyWindow(hParent);
    }
}

TEST(WindowDriverTest, FindsWindowsByTitleAndClassAndWaitsWithABound)
{
    HWND hHidden = ::CreateWindowExA(0, "Static", "Driver hidden window", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(nullptr, hHidden);
    const DWORD dwProcessId = ::GetCurrentProcessId();
    const struct
    {
        const char* szCase;
        CWindowQuery query;
        bool bFound;
    } aCases[] = {
        { "hidden, not asked for", CWindowQuery().Title("Driver hidden window").Process(dwProcessId), false },
        { "hidden, asked for", CWindowQuery().Title("Driver hidden window").Process(dwProcessId).Hidden(), true },
        { "by class", CWindowQuery().Class("static").Process(dwProcessId).Hidden().Where([&](HWND h) { return h == hHidden; }), true },
        { "other title", CWindowQuery().Title("Driver hidden").Process(dwProcessId).Hidden(), false },
        { "other thread", CWindowQuery().Title("Driver hidden window").Hidden().Thread(::GetCurrentThreadId() + 1), false },
        { "excepted", CWindowQuery().Title("Driver hidden window").Hidden().Except(hHidden), false },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        EXPECT_EQ(rCase.bFound ? hHidden : nullptr, FindTopWindow(rCase.query));
    }
    EXPECT_EQ(nullptr, WaitForWindow(CWindowQuery().Title("Driver window that never comes"), 100));
    ::DestroyWindow(hHidden);
}

// A window of a thread of its own, as the window of a program that is busy: a message sent to
// it is answered only once the thread takes its messages again, which it does dwLateMs after the
// message came, or (dwLateMs 0) once Release is called.
class CLateWindow
{
public:
    CLateWindow(const char* szText, DWORD dwLateMs)
        : m_sText(szText), m_dwLateMs(dwLateMs), m_hMade(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_hRelease(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_hQuit(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        m_Thread = std::thread([this] { Run(); });
        ::WaitForSingleObject(m_hMade, 30000);
    }
    ~CLateWindow()
    {
        ::SetEvent(m_hRelease);
        ::SetEvent(m_hQuit);
        m_Thread.join();
        for (HANDLE h : { m_hMade, m_hRelease, m_hQuit })
            ::CloseHandle(h);
    }
    HWND Handle() const { return m_hWnd; }
    void Release() { ::SetEvent(m_hRelease); }

private:
    void Run()
    {
        m_hWnd = ::CreateWindowExA(0, "Static", m_sText.c_str(), WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                   nullptr);
        ::SetEvent(m_hMade);
        if (m_dwLateMs)
        {
            // Waits for a sent message without taking it; the thread takes it only after the delay.
            if (::MsgWaitForMultipleObjects(1, &m_hQuit, FALSE, 60000, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1)
                ::WaitForSingleObject(m_hQuit, m_dwLateMs);
        }
        else
        {
            ::WaitForSingleObject(m_hRelease, 60000);
        }
        while (::MsgWaitForMultipleObjects(1, &m_hQuit, FALSE, 60000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1)
        {
            MSG msg;
            while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                ::DispatchMessageA(&msg);
        }
        ::DestroyWindow(m_hWnd);
    }

    std::string m_sText;
    DWORD m_dwLateMs;
    HANDLE m_hMade, m_hRelease, m_hQuit;
    HWND m_hWnd = nullptr;
    std::thread m_Thread;
};

// A window whose thread is slow to answer (seconds, as on a loaded machine, past the span after
// which Wine calls a thread hung) gives its text, not an empty one; one that does not answer
// within the bound is told from a window whose text is empty.
TEST(WindowDriverTest, ReadsTheTextOfASlowWindowAndTellsNoAnswerFromAnEmptyText)
{
    {
        CLateWindow late("alice", 6000);
        ASSERT_NE(nullptr, late.Handle());
        EXPECT_EQ("alice", WindowText(late.Handle()));
    }
    const struct
    {
        const char* szText;
        bool bHeld;
        bool bAnswered;
    } aCases[] = {
        { "", false, true },
        { "alice", false, true },
        { "alice", true, false },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::string(rCase.szText) + (rCase.bHeld ? ", held" : ""));
        CLateWindow window(rCase.szText, 0);
        ASSERT_NE(nullptr, window.Handle());
        if (!rCase.bHeld)
            window.Release();
        std::string sText = "<not read>";
        EXPECT_EQ(rCase.bAnswered, ReadWindowText(window.Handle(), sText, rCase.bHeld ? 300 : 30000));
        EXPECT_EQ(rCase.bAnswered ? std::string(rCase.szText) : std::string(), sText);
    }
}

} // namespace
