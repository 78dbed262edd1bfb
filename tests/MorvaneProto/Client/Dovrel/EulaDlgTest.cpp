// The licence dialog run for real on the test's thread while a driver thread works it: "I
// Agree" follows the box, the ways it ends, the whole licence text, and how it opens.
#include "MorvaneProto/Client/Dovrel/EulaDlg.h"

#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/EulaDlgResource.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <thread>

using namespace testsupport;
using Zarn::CEulaDlg;

namespace {

// Runs the dialog modally on this thread with fnDrive on a driver thread; a watchdog closes
// whatever is still open after the limit, and the test fails.
INT_PTR RunDriven(CEulaDlg& dlg, const std::function<void(HWND hDlg)>& fnDrive)
{
    const DWORD dwThreadId = ::GetCurrentThreadId();
    // A manual-reset event stays set, so the watchdog sees it even if the dialog ends before it
    // starts to wait.
    HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread driver([&] {
        HWND hDlg = WaitForTopWindow(dwThreadId);
        if (!hDlg)
        {
            ADD_FAILURE() << "the licence dialog did not show";
            return;
        }
        fnDrive(hDlg);
    });
    std::thread watchdog([&] {
        // The usual way out: the dialog ended within a minute. Otherwise closing the thread's
        // windows makes DoModal return, so the joins below are reached.
        if (::WaitForSingleObject(hEnded, 60000) == WAIT_OBJECT_0)
            return;
        ADD_FAILURE() << "the licence dialog did not end";
        CloseThreadWindows(dwThreadId);
    });
    const INT_PTR nResult = dlg.DoModal();
    ::SetEvent(hEnded);
    // Both threads use locals of this function, and the watchdog waits on the event, so they must
    // be finished before the handle is closed.
    driver.join();
    watchdog.join();
    ::CloseHandle(hEnded);
    return nResult;
}

bool AgreeEnabled(HWND hDlg)
{
    return ReadControl(hDlg, IDOK).bEnabled;
}

} // namespace

TEST(EulaDlgTest, AgreeFollowsTheBoxAndEachWayOfEndingAnswers)
{
    const struct
    {
        const char* szHow;
        // Runs as the last step of the driver, with the box ticked and "I Agree" enabled.
        std::function<void(HWND)> fnEnd;
        INT_PTR nResult;
    } aCases[] = {
        { "I Agree", [](HWND hDlg) { ClickButton(hDlg, IDOK); }, IDOK },
        { "I Do Not Agree", [](HWND hDlg) { ClickButton(hDlg, IDCANCEL); }, IDCANCEL },
        { "Escape", [](HWND hDlg) { PressKey(hDlg, VK_ESCAPE); }, IDCANCEL },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szHow);
        CEulaDlg dlg;
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
            EXPECT_FALSE(AgreeEnabled(hDlg));
            EXPECT_EQ(BST_UNCHECKED, CheckState(hDlg, IDC_EULA_AGREED));
            EXPECT_EQ("I have read the above agreement", ControlText(hDlg, IDC_EULA_AGREED));
            ClickButton(hDlg, IDC_EULA_AGREED);
            // The button may change only after the click has been handled on the dialog's thread,
            // so the state is waited for instead of read once.
            EXPECT_TRUE(WaitUntil([&] { return AgreeEnabled(hDlg); }));
            ClickButton(hDlg, IDC_EULA_AGREED);
            EXPECT_TRUE(WaitUntil([&] { return !AgreeEnabled(hDlg); }));
            // The third click leaves the box ticked. Without it "I Agree" would be disabled and
            // the first case could not end the dialog.
            ClickButton(hDlg, IDC_EULA_AGREED);
            EXPECT_TRUE(WaitUntil([&] { return AgreeEnabled(hDlg); }));
            c.fnEnd(hDlg);
        });
        EXPECT_EQ(c.nResult, nResult);
    }
}

TEST(EulaDlgTest, ShowsTheWholeLicenceAtTheBackgroundsSize)
{
    const std::string sLicence = CEulaDlg::LoadAgreementText();
    // The resource: CR LF line ends, no terminating zero, a line end after the last line.
    ASSERT_GT(sLicence.size(), 1000u);
    EXPECT_EQ(std::string::npos, sLicence.find('\0'));
    EXPECT_EQ("\r\n", sLicence.substr(sLicence.size() - 2));
    {
        HRSRC hResource = ::FindResourceA(nullptr, MAKEINTRESOURCEA(IDR_LICENCE_TEXT), RT_CLIENT_BINDATA);
        ASSERT_NE(nullptr, hResource);
        // Equal sizes show that loading neither adds nor drops a byte, such as a terminating zero.
        EXPECT_EQ(::SizeofResource(nullptr, hResource), sLicence.size());
    }

    CEulaDlg dlg;
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        HWND hText = ::GetDlgItem(hDlg, IDC_EULA_TEXT);
        const LONG_PTR lStyle = ::GetWindowLongPtrA(hText, GWL_STYLE);
        EXPECT_TRUE(lStyle & ES_READONLY);
        EXPECT_TRUE(lStyle & ES_MULTILINE);
        EXPECT_TRUE(lStyle & WS_VSCROLL);
        // Stays 0 if the message times out, which then fails the comparison. The limit keeps a
        // stuck dialog thread from holding up the driver for good.
        DWORD_PTR uLength = 0;
        ::SendMessageTimeoutA(hText, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 15000, &uLength);
        EXPECT_EQ(sLicence.size(), uLength);
        // Every byte, the last line's end too.
        std::string sShown(sLicence.size() + 16, '\0');
        // WM_GETTEXT counts the terminating zero in the buffer size but not in its result. The 16
        // spare bytes leave room for it and let a text that is slightly too long show up as a
        // difference.
        DWORD_PTR uCopied = 0;
        ::SendMessageTimeoutA(hText, WM_GETTEXT, sShown.size(), reinterpret_cast<LPARAM>(&sShown[0]), SMTO_NORMAL,
                              15000, &uCopied);
        sShown.resize(uCopied);
        EXPECT_EQ(sLicence, sShown);

        RECT rcClient = {};
        ::GetClientRect(hDlg, &rcClient);
        EXPECT_EQ(530, rcClient.right);
        EXPECT_EQ(355, rcClient.bottom);
        // Client coordinates as left, top, right, bottom. The text spans 25 to 505 of the 530, a
        // margin of 25 on both sides, and each button is 115 by 27.
        const struct
        {
            int nID;
            RECT rc;
        } aPlaces[] = {
            { IDOK, { 140, 312, 255, 339 } },
            { IDCANCEL, { 265, 312, 380, 339 } },
            { IDC_EULA_AGREED, { 165, 273, 415, 293 } },
            { IDC_EULA_TEXT, { 25, 100, 505, 270 } },
        };
        for (const auto& place : aPlaces)
        {
            const RECT rc = ReadControl(hDlg, place.nID).rc;
            EXPECT_EQ(place.rc.left, rc.left) << place.nID;
            EXPECT_EQ(place.rc.top, rc.top) << place.nID;
            EXPECT_EQ(place.rc.right, rc.right) << place.nID;
            EXPECT_EQ(place.rc.bottom, rc.bottom) << place.nID;
        }
        RECT rcWindow = {};
        ::GetWindowRect(hDlg, &rcWindow);
        // Compares the middle of the window with the middle of the main screen. Whole-number
        // halving can shift either by a pixel, hence the tolerance of 2.
        EXPECT_LE(std::abs((rcWindow.left + rcWindow.right) / 2 - ::GetSystemMetrics(SM_CXSCREEN) / 2), 2);
        EXPECT_LE(std::abs((rcWindow.top + rcWindow.bottom) / 2 - ::GetSystemMetrics(SM_CYSCREEN) / 2), 2);
        SaveWindowShot(hDlg, "licence-dialog");
        ClickButton(hDlg, IDC_EULA_AGREED);
        // Waiting first makes the second picture show the button enabled.
        EXPECT_TRUE(WaitUntil([&] { return AgreeEnabled(hDlg); }));
        SaveWindowShot(hDlg, "licence-dialog-ticked");
        // Declining must still answer IDCANCEL with the box ticked.
        ClickButton(hDlg, IDCANCEL);
    });
    EXPECT_EQ(IDCANCEL, nResult);
}
