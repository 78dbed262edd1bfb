// The logon dialog run for real on the test's thread while a driver thread types, chooses and
// clicks as a user would: what it answers for each entry, the box an incomplete entry gets,
// and how it opens.
#include "MorvaneProto/Client/Dovrel/LogonDlg.h"

#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/TextFitSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

using namespace testsupport;
using Zarn::CLogonDlg;

namespace {

// Serves both as the text searched for in the box and as the value the test compares with
// afterwards, so a change of wording in the dialog needs a change only here.
const char* const cszIncomplete = "Login Failed! - Please complete both Username and Password fields.";

// A combo box with an edit field keeps its typed text in a child window of class "Edit".
// Keystrokes have to go to that child rather than to the combo box, whose control ID is the only
// one the dialog knows.
HWND ComboEdit(HWND hDlg)
{
    return ::FindWindowExA(::GetDlgItem(hDlg, IDC_LOGON_USER_NAME), nullptr, "Edit", nullptr);
}

// Replaces a field's text the way a user does: select everything, then type over it.
void Retype(HWND hEdit, const std::string& sText)
{
    // The range 0 to -1 selects the whole text, so the next character typed replaces it.
    Post(hEdit, EM_SETSEL, 0, -1);
    // An empty string has no first character to overwrite the selection with, so a backspace
    // deletes it instead.
    if (sText.empty())
        Post(hEdit, WM_CHAR, VK_BACK, 1);
    else
        TypeText(hEdit, sText);
}

// Runs on the driver thread while the window belongs to the test's thread, so the text is fetched
// by message. The timeout keeps a dialog that has stopped answering from blocking the driver:
// after 15 seconds the result is an empty string. Text beyond 511 characters is cut off by the
// buffer.
std::string TextOf(HWND hWnd)
{
    char szText[512] = {};
    DWORD_PTR uLength = 0;
    if (!::SendMessageTimeoutA(hWnd, WM_GETTEXT, sizeof szText, reinterpret_cast<LPARAM>(szText), SMTO_NORMAL, 15000,
                               &uLength))
        return std::string();
    // WM_GETTEXT answers with the number of characters copied, without the terminating null.
    return std::string(szText, uLength);
}

// Returns a BST_ value. Without an answer in time the state stays 0, which equals BST_UNCHECKED.
int CheckOf(HWND hDlg, int nID)
{
    DWORD_PTR uState = 0;
    ::SendMessageTimeoutA(::GetDlgItem(hDlg, nID), BM_GETCHECK, 0, 0, SMTO_NORMAL, 15000, &uState);
    return static_cast<int>(uState);
}

// Runs the dialog modally on this thread with fnDrive on a driver thread; a watchdog closes
// whatever is still open after the limit, and the test fails.
INT_PTR RunDriven(CLogonDlg& dlg, const std::function<void(HWND hDlg, DWORD dwThreadId)>& fnDrive)
{
    // Taken here because this thread will own the dialog; inside the lambdas the same call would
    // give the ID of the driver or the watchdog.
    const DWORD dwThreadId = ::GetCurrentThreadId();
    // Manual reset, initially unset: once set it stays set, so the watchdog sees the end even if
    // it starts waiting late.
    HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Has to start before DoModal, which blocks this thread until the dialog ends.
    std::thread driver([&] {
        HWND hDlg = WaitForTopWindow(dwThreadId);
        if (!hDlg)
        {
            ADD_FAILURE() << "the logon dialog did not show";
            return;
        }
        fnDrive(hDlg, dwThreadId);
    });
    std::thread watchdog([&] {
        if (::WaitForSingleObject(hEnded, 60000) == WAIT_OBJECT_0)
            return;
        ADD_FAILURE() << "the logon dialog did not end";
        CloseThreadWindows(dwThreadId);
    });
    const INT_PTR nResult = dlg.DoModal();
    ::SetEvent(hEnded);
    // Both threads use this function's locals by reference, and the watchdog waits on the event,
    // so both must be finished before the handle is closed and the function returns.
    driver.join();
    watchdog.join();
    ::CloseHandle(hEnded);
    return nResult;
}

} // namespace

// Each row gets a fresh dialog. A complete entry ends it with IDOK; an incomplete one brings up
// the box and leaves the dialog open, so the IDCANCEL in those rows comes from the driver's own
// click afterwards.
TEST(LogonDlgTest, AnswersEachEntryOrAsksForBothFields)
{
    const struct
    {
        const char* szWhat;
        const char* szName;       // null: keep the name the dialog opened with
        const char* szPassphrase;
        bool bRemember;           // choose "Remember password"
        INT_PTR nResult;
        // What the dialog hands back after it has ended. A cancelled one returns nothing, even for
        // what was entered: the last row types a name and ticks the check box, yet expects "" and
        // false.
        const char* szUser;
        const char* szPassphraseOut;
        bool bRememberOut;
    } aCases[] = {
        { "recent user, public PC", nullptr, "tide-43", false, IDOK, "amelia.quist", "tide-43", false },
        { "recent user, remembered", nullptr, "tide-43", true, IDOK, "amelia.quist", "tide-43", true },
        { "a name not in the list", "new.visitor", "p", false, IDOK, "new.visitor", "p", false },
        { "blanks are kept", " spaced ", "   ", true, IDOK, " spaced ", "   ", true },
        { "no name", "", "tide-43", false, IDCANCEL, "", "", false },
        { "no passphrase", "amelia.quist", "", true, IDCANCEL, "", "", false },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        const bool bExpectBox = c.nResult == IDCANCEL;
        CLogonDlg dlg({ "amelia.quist", "", "bram.okoro" }, true);
        // Written on the driver thread and read here without a lock, because RunDriven joins that
        // thread before it returns.
        std::string sBoxText;
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg, DWORD dwThreadId) {
            // Null and "" differ: null leaves the preselected "amelia.quist" alone, while ""
            // clears it.
            if (c.szName)
                Retype(ComboEdit(hDlg), c.szName);
            Retype(::GetDlgItem(hDlg, IDC_LOGON_PASSPHRASE), c.szPassphrase);
            if (c.bRemember)
                ClickButton(hDlg, IDC_LOGON_REMEMBER);
            ClickButton(hDlg, IDOK);
            if (!bExpectBox)
                return;
            HWND hBox = WaitForTopWindow(dwThreadId, nullptr, hDlg);
            if (!hBox)
            {
                ADD_FAILURE() << "no box for an incomplete entry";
                // The dialog is still open, so it is cancelled here rather than left for the
                // watchdog's 60-second limit.
                ClickButton(hDlg, IDCANCEL);
                return;
            }
            // Any other wording becomes a placeholder, so the comparison below can tell a wrong
            // box from a missing one, which leaves the string empty.
            sBoxText = HasChildText(hBox, cszIncomplete) ? cszIncomplete : "(other text)";
            ClickButton(hBox, IDOK);
            EXPECT_TRUE(WaitForWindowGone(hBox));
            // The dialog stays open after the box.
            EXPECT_TRUE(::IsWindowVisible(hDlg));
            ClickButton(hDlg, IDCANCEL);
        });
        EXPECT_EQ(c.nResult, nResult);
        EXPECT_EQ(bExpectBox ? cszIncomplete : "", sBoxText);
        EXPECT_EQ(c.szUser, dlg.GetUserName());
        EXPECT_EQ(c.szPassphraseOut, dlg.GetPassphrase());
        EXPECT_EQ(c.bRememberOut, dlg.IsPassphraseRemembered());
    }
}

TEST(LogonDlgTest, OpensWithTheRecentUsersAndThePublicChoice)
{
    CLogonDlg dlg({ "amelia.quist", "", "bram.okoro" }, true);
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg, DWORD) {
        // The driver thread sends these messages; the dialog's modal loop on the test's thread
        // answers them.
        HWND hCombo = ::GetDlgItem(hDlg, IDC_LOGON_USER_NAME);
        // Empty names are left out; the most recent is chosen.
        EXPECT_EQ(2, static_cast<int>(::SendMessageA(hCombo, CB_GETCOUNT, 0, 0)));
        EXPECT_EQ(0, static_cast<int>(::SendMessageA(hCombo, CB_GETCURSEL, 0, 0)));
        EXPECT_EQ("amelia.quist", TextOf(hCombo));
        EXPECT_EQ(BST_CHECKED, CheckOf(hDlg, IDC_LOGON_PUBLIC_PC));
        EXPECT_EQ(BST_UNCHECKED, CheckOf(hDlg, IDC_LOGON_REMEMBER));
        EXPECT_EQ("Auto log-out on exit (public PC)", TextOf(::GetDlgItem(hDlg, IDC_LOGON_PUBLIC_PC)));
        EXPECT_EQ("Remember password", TextOf(::GetDlgItem(hDlg, IDC_LOGON_REMEMBER)));
        EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(hDlg, IDC_LOGON_NEW_ACCOUNT)));

        // The background's size, the controls where the layout puts them.
        RECT rcClient = {};
        ::GetClientRect(hDlg, &rcClient);
        // A client rectangle starts at 0,0, so right and bottom are the width and height.
        EXPECT_EQ(355, rcClient.right);
        EXPECT_EQ(360, rcClient.bottom);
        // Left, top, right and bottom in client pixels; IDOK, for example, is 235 - 120 = 115 wide
        // and 252 - 225 = 27 high.
        const struct
        {
            int nID;
            RECT rc;
        } aPlaces[] = {
            { IDOK, { 120, 225, 235, 252 } },
            { IDC_LOGON_NEW_ACCOUNT, { 120, 280, 235, 307 } },
            { IDCANCEL, { 120, 315, 235, 342 } },
            { IDC_LOGON_PASSPHRASE, { 105, 158, 320, 178 } },
            { IDC_LOGON_PUBLIC_PC, { 80, 180, 290, 200 } },
            { IDC_LOGON_REMEMBER, { 80, 200, 290, 220 } },
        };
        for (const auto& place : aPlaces)
        {
            // GetWindowRect gives screen coordinates; mapping the rectangle as two points makes
            // them relative to the dialog's client area, as in the table.
            RECT rc = {};
            ::GetWindowRect(::GetDlgItem(hDlg, place.nID), &rc);
            ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
            EXPECT_EQ(place.rc.left, rc.left) << place.nID;
            EXPECT_EQ(place.rc.top, rc.top) << place.nID;
            EXPECT_EQ(place.rc.right, rc.right) << place.nID;
            EXPECT_EQ(place.rc.bottom, rc.bottom) << place.nID;
        }
        // Centred on the screen.
        RECT rcWindow = {};
        ::GetWindowRect(hDlg, &rcWindow);
        const int nScreenX = ::GetSystemMetrics(SM_CXSCREEN);
        const int nScreenY = ::GetSystemMetrics(SM_CYSCREEN);
        // Two pixels of slack absorb integer rounding: on a screen 1920 wide, a window from 779 to
        // 1140 has its centre at 959, one away from 960.
        EXPECT_LE(std::abs((rcWindow.left + rcWindow.right) / 2 - nScreenX / 2), 2);
        EXPECT_LE(std::abs((rcWindow.top + rcWindow.bottom) / 2 - nScreenY / 2), 2);
        SaveWindowShot(hDlg, "logon-dialog");
        PressKey(hDlg, VK_ESCAPE);
    });
    EXPECT_EQ(IDCANCEL, nResult);
}

// The constructor's second argument decides whether the button is enabled. When it is, clicking it
// ends the dialog with the button's own ID as the result.
TEST(LogonDlgTest, NewAccountButtonAnswersOrIsDisabled)
{
    {
        CLogonDlg dlg({}, true);
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg, DWORD) {
            HWND hCombo = ::GetDlgItem(hDlg, IDC_LOGON_USER_NAME);
            EXPECT_EQ(0, static_cast<int>(::SendMessageA(hCombo, CB_GETCOUNT, 0, 0)));
            // With an empty list nothing can be preselected, so the combo box reports CB_ERR and
            // its text is empty.
            EXPECT_EQ(CB_ERR, static_cast<int>(::SendMessageA(hCombo, CB_GETCURSEL, 0, 0)));
            EXPECT_EQ("", TextOf(hCombo));
            ClickButton(hDlg, IDC_LOGON_NEW_ACCOUNT);
        });
        EXPECT_EQ(IDC_LOGON_NEW_ACCOUNT, nResult);
    }
    {
        CLogonDlg dlg({ "amelia.quist" }, false);
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg, DWORD) {
            EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(hDlg, IDC_LOGON_NEW_ACCOUNT)));
            SaveWindowShot(hDlg, "logon-dialog-no-new-account");
            ClickButton(hDlg, IDCANCEL);
        });
        EXPECT_EQ(IDCANCEL, nResult);
    }
}

// An ordinary e-mail address shows whole in the user-name box, and the labels beside the
// fields show whole too.
TEST(LogonDlgTest, AnOrdinaryAddressShowsWholeInTheUserNameBox)
{
    // Passed as the only recent user, so the dialog opens with it already in the box and nothing
    // has to be typed.
    const std::string sAddress = "sian.teller@example.org";
    CLogonDlg dlg({ sAddress }, true);
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg, DWORD) {
        HWND hCombo = ::GetDlgItem(hDlg, IDC_LOGON_USER_NAME);
        EXPECT_EQ(sAddress, TextOf(hCombo));
        EXPECT_LE(textfit::TextExtentIn(hCombo, sAddress).cx, textfit::TextRoomOf(hCombo));
        const struct
        {
            int nLabel;
            int nField;
        } aRows[] = { { IDC_LOGON_USER_NAME_LABEL, IDC_LOGON_USER_NAME },
                      { IDC_LOGON_PASSPHRASE_LABEL, IDC_LOGON_PASSPHRASE } };
        for (const auto& row : aRows)
        {
            HWND hLabel = ::GetDlgItem(hDlg, row.nLabel);
            // Measures the label's current text rather than a fixed string, so the check still
            // holds after a label is reworded.
            EXPECT_LE(textfit::TextExtentIn(hLabel, TextOf(hLabel)).cx, textfit::TextRoomOf(hLabel)) << row.nLabel;
            // Both rectangles are taken relative to the dialog, so they can be compared directly.
            EXPECT_FALSE(textfit::Overlap(RectOf(hLabel, hDlg), RectOf(::GetDlgItem(hDlg, row.nField), hDlg)));
        }
        SaveWindowShot(hDlg, "logon-dialog-address");
        PressKey(hDlg, VK_ESCAPE);
    });
    EXPECT_EQ(IDCANCEL, nResult);
}
