// The error box shown for real and answered the ways a user can: its buttons, Enter and
// Escape; with what it shows in each button set and kind.
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

using namespace testsupport;

namespace {

struct SControlState
{
    bool bVisible = false;
    RECT rc = {};
};

struct SShown
{
    bool bAppeared = false;
    SIZE size = {};
    std::string sMessage;
    std::map<int, SControlState> mapControls;
};

SControlState ReadControl(HWND hDlg, int nID)
{
    SControlState state;
    HWND hCtrl = ::GetDlgItem(hDlg, nID);
    if (!hCtrl)
        return state;
    state.bVisible = ::IsWindowVisible(hCtrl) != FALSE;
    ::GetWindowRect(hCtrl, &state.rc);
    ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&state.rc), 2);
    return state;
}

// Shows the box on this thread; the driver reads it and then answers it with fnAnswer.
INT_PTR ShowAndAnswer(const char* szMessage, uint32_t u32Flags, const std::function<void(HWND)>& fnAnswer,
                      SShown* pShown = nullptr)
{
    const DWORD dwThreadId = ::GetCurrentThreadId();
    SShown shown;
    std::thread driver([&] {
        HWND hDlg = WaitForTopWindow(dwThreadId);
        if (!hDlg)
        {
            ADD_FAILURE() << "the error box did not appear";
            return;
        }
        shown.bAppeared = true;
        RECT rcClient;
        ::GetClientRect(hDlg, &rcClient);
        shown.size = SIZE{ rcClient.right, rcClient.bottom };
        shown.sMessage = WindowText(::GetDlgItem(hDlg, 1135));
        for (int nID : { 1, 2, 1137, 1133, 1135 })
            shown.mapControls[nID] = ReadControl(hDlg, nID);
        fnAnswer(hDlg);
        if (!WaitForWindowGone(hDlg, 5000))
        {
            ADD_FAILURE() << "the error box stayed open";
            CloseThreadWindows(dwThreadId);
        }
    });
    CErrorDlg dlg;
    const INT_PTR nResult = dlg.DoModal(szMessage, u32Flags);
    driver.join();
    if (pShown)
        *pShown = shown;
    return nResult;
}

const auto ClickOk = [](HWND hDlg) { ClickButton(hDlg, IDOK); };
const auto ClickSecond = [](HWND hDlg) { ClickButton(hDlg, IDCANCEL); };
const auto ClickThird = [](HWND hDlg) { ClickButton(hDlg, 1137); };
const auto Enter = [](HWND hDlg) { PressKey(hDlg, VK_RETURN); };
const auto Escape = [](HWND hDlg) { PressKey(hDlg, VK_ESCAPE); };

TEST(ErrorDlgTest, EveryWayOfAnsweringGivesTheMessageBoxResult)
{
    const struct
    {
        uint32_t u32Flags;
        const char* szHow;
        std::function<void(HWND)> fnAnswer;
        INT_PTR nExpected;
    } aCases[] = {
        { 0x10, "OK", ClickOk, IDOK },
        { 0x10, "Enter", Enter, IDOK },
        { 0x10, "Escape", Escape, IDCANCEL },
        { 0x11, "OK", ClickOk, IDOK },
        { 0x11, "Cancel", ClickSecond, IDCANCEL },
        { 0x24, "Yes", ClickOk, IDYES },
        { 0x24, "Enter", Enter, IDYES },
        { 0x24, "No", ClickSecond, IDNO },
        { 0x24, "Escape", Escape, IDNO },
        { 0x04, "No", ClickSecond, IDNO },
        { 0x33, "Yes", ClickOk, IDYES },
        { 0x33, "No", ClickSecond, IDNO },
        { 0x33, "Cancel", ClickThird, IDCANCEL },
        // Escape in a box that offers Cancel answers Cancel, not No.
        { 0x33, "Escape", Escape, IDCANCEL },
        { 0x02, "OK", ClickOk, IDOK },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << rCase.u32Flags << " " << rCase.szHow);
        EXPECT_EQ(rCase.nExpected, ShowAndAnswer("Something went wrong", rCase.u32Flags, rCase.fnAnswer));
    }
}

TEST(ErrorDlgTest, ButtonsThatAreNotOfferedDoNothing)
{
    // The hidden third button of a two-button box: its command is ignored and the box stays.
    const INT_PTR nResult = ShowAndAnswer("Question", 0x24, [](HWND hDlg) {
        Post(hDlg, WM_COMMAND, MAKEWPARAM(1137, BN_CLICKED), 0);
        ::Sleep(300);
        EXPECT_TRUE(::IsWindowVisible(hDlg));
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDYES, nResult);
}

TEST(ErrorDlgTest, LayoutFollowsTheButtonSetAndTheKind)
{
    const struct
    {
        uint32_t u32Flags;
        bool bPicture;
        // Left edges of the visible buttons 1, 2 and 1137 (-1: hidden), and their width.
        int nOkX, nSecondX, nThirdX, nWidth;
    } aCases[] = {
        { 0x10, true, 120, -1, -1, 115 },
        { 0x30, true, 120, -1, -1, 115 },
        { 0x40, true, 120, -1, -1, 115 },
        { 0x11, true, 60, 185, -1, 115 },
        { 0x24, true, 60, 185, -1, 115 },
        { 0x34, true, 60, 185, -1, 115 },
        { 0x44, true, 60, 185, -1, 115 },
        { 0x04, false, 60, 185, -1, 115 },
        { 0x33, true, 70, 148, 226, 58 },
        { 0x02, false, 120, -1, -1, 115 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(::testing::Message() << "flags 0x" << std::hex << rCase.u32Flags);
        SShown shown;
        ShowAndAnswer("Line one\nLine two", rCase.u32Flags, Escape, &shown);
        ASSERT_TRUE(shown.bAppeared);
        EXPECT_EQ(350, shown.size.cx);
        EXPECT_EQ(220, shown.size.cy);
        EXPECT_EQ("Line one\nLine two", shown.sMessage);
        const SControlState& rMessage = shown.mapControls[1135];
        EXPECT_EQ(20, rMessage.rc.left);
        EXPECT_EQ(70, rMessage.rc.top);
        EXPECT_EQ(300, rMessage.rc.right - rMessage.rc.left);
        EXPECT_EQ(100, rMessage.rc.bottom - rMessage.rc.top);

        const SControlState& rPicture = shown.mapControls[1133];
        EXPECT_EQ(rCase.bPicture, rPicture.bVisible);
        if (rCase.bPicture)
        {
            EXPECT_EQ(20, rPicture.rc.left);
            EXPECT_EQ(19, rPicture.rc.top);
        }
        const int anX[] = { rCase.nOkX, rCase.nSecondX, rCase.nThirdX };
        const int anID[] = { 1, 2, 1137 };
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(anID[i]);
            const SControlState& rButton = shown.mapControls[anID[i]];
            EXPECT_EQ(anX[i] >= 0, rButton.bVisible);
            if (anX[i] < 0)
                continue;
            EXPECT_EQ(anX[i], rButton.rc.left);
            EXPECT_EQ(175, rButton.rc.top);
            EXPECT_EQ(rCase.nWidth, rButton.rc.right - rButton.rc.left);
            EXPECT_EQ(27, rButton.rc.bottom - rButton.rc.top);
        }
    }
}

TEST(ErrorDlgTest, ShownFromAWorkerThread)
{
    INT_PTR nResult = 0;
    std::thread worker([&] { nResult = ShowAndAnswer("From a loader thread", 0x10, ClickOk); });
    worker.join();
    EXPECT_EQ(IDOK, nResult);
}

} // namespace
