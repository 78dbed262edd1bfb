// The error box shown for real and answered the ways a user can: its buttons, Enter and
// Escape; with what it shows in each button set and kind.
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"
#include "Support/ScriptedBoxes.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

using namespace testsupport;

namespace {

// The default values also stand for a control that does not exist, so a test cannot tell a missing
// control from a hidden one by bVisible alone.
struct SControlState
{
    bool bVisible = false;
    RECT rc = {};
};

// What the driver thread saw of one box. It is written by the driver while the box is up and read
// by the test only after the driver has been joined, so it needs no lock.
struct SShown
{
    bool bAppeared = false;
    SIZE size = {};
    std::string sMessage;
    std::map<int, SControlState> mapControls;
};

// Gives the rectangle in the dialog's client coordinates, which keeps the expected numbers
// independent of where the box opens on the screen.
SControlState ReadControl(HWND hDlg, int nID)
{
    SControlState state;
    HWND hCtrl = ::GetDlgItem(hDlg, nID);
    if (!hCtrl)
        return state;
    // IsWindowVisible also demands that the parents are visible, so this is meaningful only while
    // the box is on the screen. The mapping below handles the rectangle as two points, its top
    // left and bottom right corners.
    state.bVisible = ::IsWindowVisible(hCtrl) != FALSE;
    ::GetWindowRect(hCtrl, &state.rc);
    ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&state.rc), 2);
    return state;
}

// Shows the box on this thread; the driver reads it and then answers it with fnAnswer.
INT_PTR ShowAndAnswer(const char* szMessage, uint32_t u32Flags, const std::function<void(HWND)>& fnAnswer,
                      SShown* pShown = nullptr)
{
    // Taken here and not inside the lambda, where it would be the driver's own id and the search
    // for the box would look at the wrong thread.
    const DWORD dwThreadId = ::GetCurrentThreadId();
    SShown shown;
    // DoModal blocks this thread until the box is answered, so a second thread must do the
    // answering. It uses this function's locals by reference, which holds because of the join
    // before the return.
    std::thread driver([&] {
        HWND hDlg = WaitForTopWindow(dwThreadId);
        if (!hDlg)
        {
            ADD_FAILURE() << "the error box did not appear";
            return;
        }
        shown.bAppeared = true;
        // A client rectangle starts at 0,0, so its right and bottom are the width and the height.
        RECT rcClient;
        ::GetClientRect(hDlg, &rcClient);
        shown.size = SIZE{ rcClient.right, rcClient.bottom };
        shown.sMessage = WindowText(::GetDlgItem(hDlg, 1135));
        // 1 and 2 are IDOK and IDCANCEL, 1137 is the third button, 1133 the picture and 1135 the
        // message. They are read before the answer because the windows are gone after it.
        for (int nID : { 1, 2, 1137, 1133, 1135 })
            shown.mapControls[nID] = ReadControl(hDlg, nID);
        fnAnswer(hDlg);
        // A box that ignores the answer would leave DoModal, and with it the whole test program,
        // waiting. After five seconds the failure is noted and the thread's windows are closed.
        if (!WaitForWindowGone(hDlg, 5000))
        {
            ADD_FAILURE() << "the error box stayed open";
            CloseThreadWindows(dwThreadId);
        }
    });
    CErrorDlg dlg;
    const INT_PTR nResult = dlg.DoModal(szMessage, u32Flags);
    // The driver may still be waiting for the window to go when DoModal returns. Joining first
    // makes its writes to shown complete before they are copied.
    driver.join();
    if (pShown)
        *pShown = shown;
    return nResult;
}

// The lambdas name positions, not meanings: the same first button answers IDOK for flags 0x10 and
// IDYES for 0x24, and the second one IDCANCEL for 0x11 and IDNO for 0x24.
const auto ClickOk = [](HWND hDlg) { ClickButton(hDlg, IDOK); };
const auto ClickSecond = [](HWND hDlg) { ClickButton(hDlg, IDCANCEL); };
const auto ClickThird = [](HWND hDlg) { ClickButton(hDlg, 1137); };
const auto Enter = [](HWND hDlg) { PressKey(hDlg, VK_RETURN); };
const auto Escape = [](HWND hDlg) { PressKey(hDlg, VK_ESCAPE); };

// The flags are those of the Win32 MessageBox: the low digit picks the button set, the next one
// the kind. So 0x24 is MB_YESNO with MB_ICONQUESTION, and 0x33 is MB_YESNOCANCEL with
// MB_ICONWARNING.
TEST(ErrorDlgTest, EveryWayOfAnsweringGivesTheMessageBoxResult)
{
    const struct
    {
        uint32_t u32Flags;
        const char* szHow;
        std::function<void(HWND)> fnAnswer;
        // Escape gives IDCANCEL even in the box of flags 0x10, which shows just one button, but
        // IDNO in a Yes/No box. Flags 0x02 are expected to behave as a plain OK box.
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
        // A hidden button cannot be clicked, so the command a click would send is posted straight
        // to the dialog.
        Post(hDlg, WM_COMMAND, MAKEWPARAM(1137, BN_CLICKED), 0);
        ::Sleep(300);
        // The pause before this gives the dialog time to handle the posted command.
        // IsWindowVisible is FALSE for a destroyed window too, so the check covers both a closed
        // and a hidden box.
        EXPECT_TRUE(::IsWindowVisible(hDlg));
        // The box must still take a proper answer after the ignored one; the first button of this
        // set means Yes.
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDYES, nResult);
}

TEST(ErrorDlgTest, LayoutFollowsTheButtonSetAndTheKind)
{
    // The edges follow from the widths. Two buttons: 60 + 115 = 175, a gap of 10, then 185. Three
    // narrower ones: 70 + 58 = 128, a gap of 20, then 148, and 148 + 58 + 20 = 226. A lone button
    // stands at 120.
    const struct
    {
        uint32_t u32Flags;
        // True for the flags with a kind digit, as 0x10 or 0x24; 0x04 and 0x02 have none and show
        // no picture.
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
        // Escape closes the box in all these button sets, so one way of answering serves the whole
        // table. The result is not looked at here.
        ShowAndAnswer("Line one\nLine two", rCase.u32Flags, Escape, &shown);
        // Without a box the state would hold just defaults, and the checks below would add a row
        // of misleading failures.
        ASSERT_TRUE(shown.bAppeared);
        // Two lines fit the message panel, so the box keeps its smallest size, 350 by 220.
        EXPECT_EQ(350, shown.size.cx);
        EXPECT_EQ(220, shown.size.cy);
        EXPECT_EQ("Line one\nLine two", shown.sMessage);
        const SControlState& rMessage = shown.mapControls[1135];
        EXPECT_EQ(20, rMessage.rc.left);
        // The panel ends at 70 + 100 = 170, five above the buttons at 175, which in turn end at
        // 175 + 27 = 202, inside the 220 of the client area.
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
        // The two arrays run in step: anX[i] is the expected left edge of the button anID[i].
        const int anX[] = { rCase.nOkX, rCase.nSecondX, rCase.nThirdX };
        const int anID[] = { 1, 2, 1137 };
        for (int i = 0; i < 3; ++i)
        {
            SCOPED_TRACE(anID[i]);
            const SControlState& rButton = shown.mapControls[anID[i]];
            EXPECT_EQ(anX[i] >= 0, rButton.bVisible);
            // Where a hidden button lies is left open, so only its being hidden is checked.
            if (anX[i] < 0)
                continue;
            EXPECT_EQ(anX[i], rButton.rc.left);
            EXPECT_EQ(175, rButton.rc.top);
            EXPECT_EQ(rCase.nWidth, rButton.rc.right - rButton.rc.left);
            EXPECT_EQ(27, rButton.rc.bottom - rButton.rc.top);
        }
    }
}

// The height a text needs at the width of the box's text control, in the control's font.
int NeededHeight(HWND hText, const std::string& sText)
{
    // Only the width is used. The height is what the caller wants to compare, so it must come from
    // measuring and not from the control.
    RECT rcText = {};
    ::GetClientRect(hText, &rcText);
    HDC hDC = ::GetDC(hText);
    const HFONT hFont = reinterpret_cast<HFONT>(::SendMessageA(hText, WM_GETFONT, 0, 0));
    // A control answers WM_GETFONT with null when it uses the system font. A fresh device context
    // already has that one selected, so nothing needs changing then.
    const HGDIOBJ hOld = hFont ? ::SelectObject(hDC, hFont) : nullptr;
    // DT_CALCRECT draws nothing: it keeps this width, wraps at it and moves the bottom down to the
    // end of the text. DT_NOPREFIX measures an ampersand as a character of its own instead of an
    // underline mark.
    RECT rc = { 0, 0, rcText.right, 0 };
    ::DrawTextA(hDC, sText.c_str(), -1, &rc, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    // The font belongs to the control, so it is taken out of the device context before that is
    // released, and is not deleted.
    if (hOld)
        ::SelectObject(hDC, hOld);
    ::ReleaseDC(hText, hDC);
    return rc.bottom;
}

// A text longer than the box's own panel grows the box downwards and shows whole, with the
// buttons below it; beyond the largest box it scrolls. The pictures are for a person to look at.
TEST(ErrorDlgTest, TheBoxGrowsToItsTextAndScrollsBeyondItsLargestSize)
{
    // Sixty lines are far more than the largest box holds. The ampersand in each would be lost if
    // the text were shown with prefix handling.
    std::string sEndless;
    for (int i = 1; i <= 60; ++i)
        sEndless += "Line " + std::to_string(i) + " of a report that goes on & on.\n";
    // The client's texts as the user met them cut.
    const std::string sNetwork =
        "Sorry - unable to connect to a Tavon server.Please check your network connections and firewall "
        "settings.\n\nIf you have web access but not Tavon access then you may wish to\ncheck "
        "http://support.tavon.example/news and try again later";
    const std::string sVersionChange =
        "The version change process for the application Brindlewick Lantern has failed due to the following "
        "error:\n\n  -> user aborted\n\nIf you choose 'OK', the previous operation will proceed using the new "
        "version of the software. However, some user-config files may not be compatible with the new version, "
        "which may cause it to fail. These files will have to be deleted or fixed by hand.\n\nIf you choose "
        "'CANCEL', the version will be rolled back to the previous one. The next time you use the application the "
        "version change process will occur again, so you must fix the source of the error first.";
    const std::string sOtherApplicationsFolder =
        "The folder\nC:\\Tavon Caches\\Brindlewick Lantern\nholds the cache of another application. Please choose a "
        "new or empty folder for the cache of Copperfen Tales.";
    const std::string sUnreadableCache =
        "The folder\nC:\\Tavon Caches\\Old Things\nholds a cache file that cannot be read, which may be another "
        "application's. Please choose a new or empty folder for the cache of Copperfen Tales.";
    const std::string sLowSpace =
        "There is not enough space on the current disk for\nthe default cache size of 4088 MB.\n\n - Click 'Yes' to use "
        "this location with the minimum cache size of 1016 MB\n - Click 'No' to choose a new location\n";
    const std::string sNoSpace = "There is not enough space on the current disk for\nthis application: its cache needs "
                                 "at least 1016 MB.\nYou will need to select a new location for the cache directory.";
    const struct
    {
        // Names the case in failure messages and is also handed to SaveWindowShot for its picture.
        const char* szName;
        std::string sText;
        uint32_t u32Flags;
        // 1: the text needs more than the box's own panel, 0: it does not, -1: either (fonts differ).
        int nLong;
        // The dialog has two controls for the text, of which one is visible at a time; this says
        // which is expected.
        bool bScrolls;
    } aCases[] = {
        { "error-box-short", "Failed to create tray icon", 0x10, 0, false },
        { "error-box-network", sNetwork, 0x10, -1, false },
        { "error-box-version-change", sVersionChange, 0x11, 1, false },
        { "error-box-endless", sEndless, 0x33, 1, true },
        { "error-box-other-applications-folder", sOtherApplicationsFolder, 0x30, -1, false },
        { "error-box-unreadable-cache", sUnreadableCache, 0x30, -1, false },
        { "error-box-low-space", sLowSpace, 0x33, -1, false },
        { "error-box-no-space", sNoSpace, 0x30, -1, false },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szName);
        // This runs on the driver thread while the box waits for its answer, so the checks can
        // read live windows. Escape must stay the last step, since the handles are of no use after
        // it.
        const INT_PTR nResult = ShowAndAnswer(rCase.sText.c_str(), rCase.u32Flags, [&](HWND hDlg) {
            HWND hText = ::GetDlgItem(hDlg, IDC_ERROR_MESSAGE);
            const int nNeeded = NeededHeight(hText, rCase.sText);
            if (rCase.nLong >= 0)
            {
                // 100 is the height of the message panel in the smallest box.
                EXPECT_EQ(rCase.nLong == 1, nNeeded > 100) << nNeeded;
            }
            RECT rcClient = {};
            ::GetClientRect(hDlg, &rcClient);
            EXPECT_EQ(350, rcClient.right);
            // Checks both directions: a text of up to 100 must leave the height at 220 or less,
            // and a higher one must make the box grow.
            EXPECT_EQ(nNeeded > 100, rcClient.bottom > 220) << rcClient.bottom << " for a text " << nNeeded << " high";
            EXPECT_LE(rcClient.bottom, 600) << "the box fits a small screen";
            // This holds in the scrolling case too: the hidden control keeps the full text
            // although the other one shows it.
            EXPECT_EQ(static_cast<int>(rCase.sText.size()), ::GetWindowTextLengthA(hText)) << "readers find the text";

            HWND hScrolling = ::GetDlgItem(hDlg, IDC_ERROR_SCROLLING_MESSAGE);
            EXPECT_EQ(!rCase.bScrolls, ::IsWindowVisible(hText) != FALSE);
            EXPECT_EQ(rCase.bScrolls, ::IsWindowVisible(hScrolling) != FALSE);
            HWND hShown = rCase.bScrolls ? hScrolling : hText;
            const RECT rcShown = RectOf(hShown, hDlg);
            if (rCase.bScrolls)
            {
                SCROLLINFO si = { sizeof si, SIF_RANGE | SIF_PAGE, 0, 0, 0, 0, 0 };
                EXPECT_TRUE(::GetScrollInfo(hScrolling, SB_VERT, &si));
                // Win32 counts both ends of the range, hence the + 1. A range of 0 to 59 has 60
                // units, and there is something to scroll only if the page is smaller than that.
                EXPECT_GT(si.nMax - si.nMin + 1, static_cast<int>(si.nPage)) << "the text scrolls";
                // Longer is allowed, as the control may hold added characters, such as a carriage
                // return before each line feed.
                EXPECT_GE(::GetWindowTextLengthA(hScrolling), static_cast<int>(rCase.sText.size()));
            }
            else
            {
                EXPECT_GE(rcShown.bottom - rcShown.top, nNeeded) << "the last line is cut";
            }
            // Every visible button lies below the text and inside the box.
            for (int nID : { IDOK, IDCANCEL, IDC_ERROR_CANCEL1 })
            {
                // The list names all three buttons, but a set may offer fewer; a hidden one says
                // nothing about the layout.
                if (!::IsWindowVisible(::GetDlgItem(hDlg, nID)))
                    continue;
                const RECT rcButton = RectOf(::GetDlgItem(hDlg, nID), hDlg);
                EXPECT_GE(rcButton.top, rcShown.bottom) << nID;
                EXPECT_LE(rcButton.bottom, rcClient.bottom) << nID;
            }
            SaveWindowShot(hDlg, rCase.szName);
            Escape(hDlg);
        });
        // Which answer Escape gives depends on the flags and is tested elsewhere. Here it matters
        // only that the dialog did not return -1, the Win32 sign of a dialog that could not be
        // opened.
        EXPECT_NE(-1, nResult);
    }
}

TEST(ErrorDlgTest, ShownFromAWorkerThread)
{
    INT_PTR nResult = 0;
    // ShowAndAnswer takes the id of the thread it runs on, so its driver looks for the box on the
    // worker. The result is read only after the join.
    std::thread worker([&] { nResult = ShowAndAnswer("From a loader thread", 0x10, ClickOk); });
    worker.join();
    EXPECT_EQ(IDOK, nResult);
}

// A box that shows although a script should answer it fails the test and is closed, so a
// broken seam cannot hang the test.
class CNoBoxMayShow
{
public:
    CNoBoxMayShow() : m_bStop(false), m_Watch([this] { Watch(); }) {}
    // The thread must be joined here, because destroying a std::thread that is still joinable ends
    // the program.
    ~CNoBoxMayShow()
    {
        m_bStop = true;
        m_Watch.join();
    }

private:
    void Watch()
    {
        while (!m_bStop)
        {
            // The search covers the whole process and not one thread, since the tests also ask
            // from worker threads. A box that shows blocks its caller, so it is still there at the
            // next look.
            HWND hBox = FindTopWindow(CWindowQuery().Process(::GetCurrentProcessId()).Where(&IsMessageBox));
            if (hBox)
            {
                ADD_FAILURE() << "a box showed: " << ReadMessageBox(hBox).sText;
                // The text is read above, before the window goes. Closing the windows lets the
                // blocked DoModal return, and the test goes on to its end.
                CloseThreadWindows(::GetWindowThreadProcessId(hBox, nullptr));
            }
            ::Sleep(20);
        }
    }
    // Declared before the thread because members are initialised in this order: Watch reads the
    // flag as soon as the thread starts.
    std::atomic<bool> m_bStop;
    std::thread m_Watch;
};

TEST(ErrorDlgScriptTest, AScriptAnswersInPlaceOfTheBoxAndRecordsWhatItWasAsked)
{
    // Declared before the script so that it is destroyed after it and watches for as long as the
    // script lives.
    CNoBoxMayShow watch;
    CScriptedBoxes boxes;
    // Queued answers are used up in order, one for each box: the first two cases below get these,
    // and the later ones fall to the default.
    boxes.Answer(IDNO);
    boxes.Answer(IDCANCEL);
    const struct
    {
        const char* szText;
        uint32_t u32Flags;
        INT_PTR nExpected;
    } aCases[] = {
        // The queued answers first, whatever the box offers...
        { "Remove the cache of Pellwick?", 0x24, IDNO },
        { "Continue loading?", 0x11, IDCANCEL },
        // ...then what Enter would answer.
        { "Failed to create tray icon", 0x10, IDOK },
        { "Error Logging out:\n\nAn application is in use", 0x30, IDOK },
        { "Replace the folder?", 0x24, IDYES },
        { "Save before leaving?", 0x33, IDYES },
        { "", 0x40, IDOK },
    };
    // Each call uses a new dialog object, so the script cannot depend on one instance: it is
    // reached through CErrorDlg's static functions.
    for (const auto& rCase : aCases)
        EXPECT_EQ(rCase.nExpected, CErrorDlg().DoModal(rCase.szText, rCase.u32Flags)) << rCase.szText;
    EXPECT_EQ(std::size(aCases), boxes.Count());
    const std::vector<SBoxRecord> vecRecords = boxes.Records();
    for (size_t i = 0; i < vecRecords.size(); ++i)
    {
        EXPECT_EQ(aCases[i].szText, vecRecords[i].sText);
        EXPECT_EQ(aCases[i].u32Flags, vecRecords[i].u32Flags);
        EXPECT_EQ(aCases[i].nExpected, vecRecords[i].nAnswer);
        // The script is asked on the thread that called DoModal, not on one of its own.
        EXPECT_EQ(::GetCurrentThreadId(), vecRecords[i].dwThreadId);
    }
    // A null text is recorded as an empty one.
    EXPECT_EQ(IDOK, CErrorDlg().DoModal(nullptr, 0x10));
    EXPECT_EQ("", boxes.Records().back().sText);
}

TEST(ErrorDlgScriptTest, BoxesOfManyThreadsAreAllAnsweredAndRecorded)
{
    CNoBoxMayShow watch;
    CScriptedBoxes boxes;
    // Questions about odd numbers are answered No.
    boxes.AnswerWith([](const std::string& sText, uint32_t) {
        // For "Question 57" the space is at 8, the rest is "57", and 57 % 2 is 1, so the answer is
        // No. The function keeps no state, which matters as eight threads ask at once.
        return std::stoi(sText.substr(sText.find(' ') + 1)) % 2 ? IDNO : IDYES;
    });
    const int cnThreads = 8, cnBoxes = 25;
    std::atomic<int> nWrong(0);
    std::vector<std::thread> vecThreads;
    // t is captured by value because the loop changes it while the threads already run.
    for (int t = 0; t < cnThreads; ++t)
        vecThreads.emplace_back([&, t] {
            for (int i = 0; i < cnBoxes; ++i)
            {
                // Gives each box its own number from 0 to 199: thread 2 with box 7 asks question 2
                // * 25 + 7 = 57.
                const int n = t * cnBoxes + i;
                const std::string sText = "Question " + std::to_string(n);
                // An answer meant for another thread's question would show here whenever the two
                // numbers differ in parity.
                if (CErrorDlg().DoModal(sText.c_str(), MB_YESNO | MB_ICONQUESTION) != (n % 2 ? IDNO : IDYES))
                    ++nWrong;
            }
        });
    for (std::thread& rThread : vecThreads)
        rThread.join();
    EXPECT_EQ(0, nWrong.load());
    ASSERT_TRUE(boxes.WaitForCount(cnThreads * cnBoxes, 1000));
    std::set<std::string> setTexts;
    std::set<DWORD> setThreads;
    for (const SBoxRecord& rRecord : boxes.Records())
    {
        setTexts.insert(rRecord.sText);
        setThreads.insert(rRecord.dwThreadId);
    }
    // Sets drop duplicates, so 200 different texts mean that no record was lost or overwritten by
    // another thread's.
    EXPECT_EQ(static_cast<size_t>(cnThreads * cnBoxes), setTexts.size());
    EXPECT_EQ(static_cast<size_t>(cnThreads), setThreads.size());
}

TEST(ErrorDlgScriptTest, WithTheScriptGoneTheRealBoxShowsAgain)
{
    {
        CScriptedBoxes boxes;
        // Nothing is queued, so the default for a Yes/No box answers.
        EXPECT_EQ(IDYES, CErrorDlg().DoModal("Scripted", 0x24));
        // Another script taking over is not removed by the first one's end.
        CScriptedBoxes* pSecond = new CScriptedBoxes;
        // Held by pointer so that its end can be placed before the checks, while the first script
        // object still exists.
        pSecond->Answer(IDNO);
        EXPECT_EQ(IDNO, CErrorDlg().DoModal("Second", 0x24));
        delete pSecond;
        // The end of the second script leaves none installed: the first is not put back, though
        // its object is still alive.
        EXPECT_FALSE(CErrorDlg::GetScript());
        // Only "Scripted" reached the first script; "Second" went to the one that had taken over.
        EXPECT_EQ(1u, boxes.Count());
    }
    EXPECT_FALSE(CErrorDlg::GetScript());
    SShown shown;
    // A real window is needed here: with a script still answering, the driver would find none and
    // bAppeared would stay false.
    EXPECT_EQ(IDNO, ShowAndAnswer("Shown for real", 0x24, ClickSecond, &shown));
    EXPECT_TRUE(shown.bAppeared);
    EXPECT_EQ("Shown for real", shown.sMessage);
}

// Run only by the next test, in a program of their own and in this order: the first leaves
// its script installed, the second must not find it.
class CAnswerOk : public IErrorDlgScript
{
    INT_PTR Answer(const char*, uint32_t) override { return IDOK; }
};

// The DISABLED_ prefix makes an ordinary run skip this pair, so the script left here does not
// reach the other tests.
TEST(DISABLED_ErrorDlgScriptLeak, LeavesAScript)
{
    CErrorDlg::SetScript(std::make_shared<CAnswerOk>());
    EXPECT_TRUE(CErrorDlg::GetScript());
}

TEST(DISABLED_ErrorDlgScriptLeak, FindsNone)
{
    // Holds only if something between the two tests takes the script away, as neither of them
    // does.
    EXPECT_FALSE(CErrorDlg::GetScript());
}

TEST(ErrorDlgScriptTest, AScriptLeftBehindIsRemovedBeforeTheNextTest)
{
    char szProgram[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szProgram, sizeof szProgram);
    // The quotes keep a program path with spaces together, since CreateProcess gets no separate
    // program name and splits the command line itself. The filter limits the child to the pair
    // above, so it does not start this test again.
    std::string sCommandLine = std::string("\"") + szProgram +
                               "\" --gtest_also_run_disabled_tests --gtest_filter=DISABLED_ErrorDlgScriptLeak.*";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(::CreateProcessA(nullptr, &sCommandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ::CloseHandle(pi.hThread);
    // Stays in place if the exit code cannot be read, and being other than 0 it then fails the
    // last check.
    DWORD dwExit = 99;
    // A child that hangs is ended after a minute, so that it neither blocks this run nor stays
    // behind.
    if (::WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0)
    {
        ::TerminateProcess(pi.hProcess, 98);
        ADD_FAILURE() << "the program did not end";
    }
    ::GetExitCodeProcess(pi.hProcess, &dwExit);
    ::CloseHandle(pi.hProcess);
    // Google Test makes its run return 0 only when no test failed, so the child's exit code
    // carries the result of the pair.
    EXPECT_EQ(0u, dwExit);
}

} // namespace
