// The repair notice run for real on the test's thread while a worker thread plays the
// repair: the outcome it reports, whenever it reports it, and what the user can do before.
#include "MorvaneProto/Client/Dovrel/CacheRepairDlg.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <cstdio>
#include <vector>

using namespace testsupport;
using Zarn::CCacheRepairDlg;

namespace {

const char* const cszApp = "Fern-Gale";
const char* const cszRepairing = "The Fern-Gale cache is being repaired.  Please wait.";
const char* const cszRepaired = "The Fern-Gale cache has been repaired.";
const char* const cszFailed = "Failed to repair the Fern-Gale cache.";

const int cnText = 1066;
const int cnIcon = 1142;

// A control's text; the window's thread may be slow to answer on a loaded machine.
std::string TextOf(HWND hCtrl)
{
    char szText[512] = {};
    DWORD_PTR uLength = 0;
    if (!::SendMessageTimeoutA(hCtrl, WM_GETTEXT, sizeof szText, reinterpret_cast<LPARAM>(szText), SMTO_NORMAL, 15000,
                               &uLength))
        return std::string();
    return std::string(szText, uLength);
}

std::string NoticeText(HWND hDlg)
{
    return TextOf(::GetDlgItem(hDlg, cnText));
}

bool OkEnabled(HWND hDlg)
{
    return ::IsWindowEnabled(::GetDlgItem(hDlg, IDOK)) != FALSE;
}

// The notice's window of the thread once it shows; any top window will do, the notice has
// no title.
HWND WaitForNotice(DWORD dwUiThreadId)
{
    HWND hDlg = WaitForTopWindow(dwUiThreadId);
    if (!hDlg)
        ADD_FAILURE() << "the repair notice did not show";
    return hDlg;
}

// Runs the notice modally on this thread with fnWorker on a thread of its own, as the repair
// does. A watchdog ends a notice that is still up after the limit, and the test fails.
INT_PTR RunWithWorker(CCacheRepairDlg& dlg, const std::function<void(DWORD dwUiThreadId)>& fnWorker)
{
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&] { fnWorker(dwUiThreadId); });
    std::thread watchdog([&] {
        if (::WaitForSingleObject(hEnded, 30000) == WAIT_OBJECT_0)
            return;
        ADD_FAILURE() << "the repair notice did not end";
        dlg.PostRepairDone(false);
        HWND hDlg = WaitForTopWindow(dwUiThreadId, nullptr, nullptr, 5000);
        if (hDlg)
            Post(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    const INT_PTR nResult = dlg.DoModal();
    ::SetEvent(hEnded);
    worker.join();
    watchdog.join();
    ::CloseHandle(hEnded);
    return nResult;
}

std::vector<unsigned char> BitmapBits(HBITMAP hBitmap)
{
    BITMAP Info = {};
    if (!hBitmap || !::GetObjectA(hBitmap, sizeof Info, &Info) || Info.bmWidthBytes <= 0 || Info.bmHeight <= 0)
        return {};
    std::vector<unsigned char> vecBits(static_cast<size_t>(Info.bmWidthBytes) * static_cast<size_t>(Info.bmHeight));
    ::GetBitmapBits(hBitmap, static_cast<LONG>(vecBits.size()), vecBits.data());
    return vecBits;
}

// Whether the notice's heading shows the program's heading bitmap nID.
bool HeadingIs(HWND hDlg, UINT nID)
{
    DWORD_PTR uImage = 0;
    if (!::SendMessageTimeoutA(::GetDlgItem(hDlg, cnIcon), STM_GETIMAGE, IMAGE_BITMAP, 0, SMTO_NORMAL, 15000, &uImage))
        return false;
    HBITMAP hExpected = ::LoadBitmapA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(nID));
    const std::vector<unsigned char> vecExpected = BitmapBits(hExpected);
    ::DeleteObject(hExpected);
    return !vecExpected.empty() && BitmapBits(reinterpret_cast<HBITMAP>(uImage)) == vecExpected;
}

RECT PlaceOf(HWND hDlg, int nID)
{
    RECT rc = {};
    ::GetWindowRect(::GetDlgItem(hDlg, nID), &rc);
    ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

TEST(CacheRepairDlgTest, ShowsTheRepairThenItsOutcome)
{
    const struct
    {
        const char* szOutcome;
        std::function<void(CCacheRepairDlg&, HWND)> fnReport;
        const char* szExpected;
        UINT nHeading;
    } aCases[] = {
        { "repaired", [](CCacheRepairDlg& dlg, HWND) { dlg.PostRepairDone(true); }, cszRepaired, IDB_KIND_INFORMATION },
        { "failed", [](CCacheRepairDlg& dlg, HWND) { dlg.PostRepairDone(false); }, cszFailed, IDB_KIND_ERROR },
        { "a flag other than 0 or 1",
          [](CCacheRepairDlg&, HWND hDlg) { Post(hDlg, Zarn::ZARN_UWM_CACHE_REPAIR_DONE, 2, 0); }, cszFailed,
          IDB_KIND_ERROR },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szOutcome);
        CCacheRepairDlg dlg(cszApp);
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            HWND hDlg = WaitForNotice(dwUiThreadId);
            if (!hDlg)
                return;
            EXPECT_EQ(cszRepairing, NoticeText(hDlg));
            EXPECT_TRUE(HeadingIs(hDlg, IDB_KIND_QUESTION));
            EXPECT_FALSE(OkEnabled(hDlg));
            RECT rcClient;
            ::GetClientRect(hDlg, &rcClient);
            EXPECT_EQ(350, rcClient.right);
            EXPECT_EQ(220, rcClient.bottom);
            const RECT rcIcon = PlaceOf(hDlg, cnIcon);
            EXPECT_EQ(20, rcIcon.left);
            EXPECT_EQ(19, rcIcon.top);
            const RECT rcText = PlaceOf(hDlg, cnText);
            EXPECT_EQ(20, rcText.left);
            EXPECT_EQ(70, rcText.top);
            EXPECT_EQ(320, rcText.right);
            EXPECT_EQ(170, rcText.bottom);
            const RECT rcOk = PlaceOf(hDlg, IDOK);
            EXPECT_EQ(120, rcOk.left);
            EXPECT_EQ(175, rcOk.top);
            EXPECT_EQ(115, rcOk.right - rcOk.left);
            EXPECT_EQ(27, rcOk.bottom - rcOk.top);
            if (rCase.szExpected == cszRepaired)
                SaveWindowShot(hDlg, "repair-notice-running");

            rCase.fnReport(dlg, hDlg);
            EXPECT_TRUE(WaitUntil([&] { return NoticeText(hDlg) == rCase.szExpected; }, 10000));
            // The outcome stands under a heading of its own kind, not the question's.
            EXPECT_TRUE(HeadingIs(hDlg, rCase.nHeading));
            EXPECT_FALSE(HeadingIs(hDlg, IDB_KIND_QUESTION));
            EXPECT_TRUE(OkEnabled(hDlg));
            if (rCase.szExpected == cszRepaired)
                SaveWindowShot(hDlg, "repair-notice-done");
            ClickButton(hDlg, IDOK);
        });
        EXPECT_EQ(IDOK, nResult);
    }
}

// What the notice painted where a control of it lies, once nothing waits to be painted and
// its thread has finished painting: read from the window's own painting, so that a window of
// another test over it on the shared screen (made or shown after this one was raised) is
// never taken for the notice's.
std::vector<unsigned char> PixelsOf(HWND hDlg, int nID)
{
    return CaptureChild(::GetDlgItem(hDlg, nID)).vecPixels;
}

// The window repainted on its own (as when something that covered it goes) keeps its
// heading: the background is never painted over the controls.
TEST(CacheRepairDlgTest, RepaintingTheBackgroundKeepsTheHeading)
{
    CCacheRepairDlg dlg(cszApp);
    const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
        HWND hDlg = WaitForNotice(dwUiThreadId);
        if (!hDlg)
            return;
        // Every control drawn afresh: what the heading looks like.
        ::RedrawWindow(hDlg, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN);
        const std::vector<unsigned char> vecHeading = PixelsOf(hDlg, cnIcon);
        // The window alone.
        ::RedrawWindow(hDlg, nullptr, nullptr, RDW_INVALIDATE | RDW_NOCHILDREN);
        EXPECT_FALSE(vecHeading.empty());
        EXPECT_TRUE(vecHeading == PixelsOf(hDlg, cnIcon)) << "the background was painted over the heading";
        SaveWindowShot(hDlg, "repair-notice-repainted");
        dlg.PostRepairDone(true);
        EXPECT_TRUE(WaitUntil([&] { return OkEnabled(hDlg); }, 10000));
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
}

TEST(CacheRepairDlgTest, OutcomeReportedBeforeTheNoticeShowsIsShown)
{
    CCacheRepairDlg dlg(cszApp);
    // The worker finished before the user-interface thread got to run the notice.
    dlg.PostRepairDone(true);
    const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
        HWND hDlg = WaitForNotice(dwUiThreadId);
        if (!hDlg)
            return;
        EXPECT_TRUE(WaitUntil([&] { return NoticeText(hDlg) == cszRepaired && OkEnabled(hDlg); }, 10000));
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
}

TEST(CacheRepairDlgTest, NoticeClosesOnlyWithOkAfterTheOutcome)
{
    CCacheRepairDlg dlg(cszApp);
    const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
        HWND hDlg = WaitForNotice(dwUiThreadId);
        if (!hDlg)
            return;
        PressKey(hDlg, VK_ESCAPE);
        PressKey(hDlg, VK_RETURN);
        ClickButton(hDlg, IDOK);
        Post(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        Post(hDlg, WM_CLOSE);
        // Handled after everything above: the notice is still there to show it.
        dlg.PostRepairDone(true);
        EXPECT_TRUE(WaitUntil([&] { return NoticeText(hDlg) == cszRepaired; }, 10000));
        EXPECT_TRUE(::IsWindowVisible(hDlg));
        // After the outcome only OK ends it: Escape would end with Cancel.
        PressKey(hDlg, VK_ESCAPE);
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
}

// An owner that can end the repair (its waits for the content server) gives the notice a
// Cancel: it stands where OK stands while the repair runs, clear of the text. Pressing it, or
// Escape, asks the owner once to end the repair; the notice says so, and ends with IDCANCEL
// when the worker reports, with no outcome shown (none is for the user to read after a Cancel).
TEST(CacheRepairDlgTest, CancelAsksTheOwnerToEndTheRepairAndTheNoticeEndsWithoutAnOutcome)
{
    for (const bool bEscape : { false, true })
    {
        SCOPED_TRACE(bEscape ? "Escape" : "Cancel");
        CCacheRepairDlg dlg(cszApp);
        std::atomic<int> nCancels{ 0 };
        dlg.EnableCancel([&] { ++nCancels; });
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            HWND hDlg = WaitForNotice(dwUiThreadId);
            if (!hDlg)
                return;
            HWND hCancel = ::GetDlgItem(hDlg, IDCANCEL);
            EXPECT_EQ(cszRepairing, NoticeText(hDlg));
            EXPECT_TRUE(::IsWindowVisible(hCancel));
            EXPECT_TRUE(::IsWindowEnabled(hCancel));
            EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(hDlg, IDOK)));
            const RECT rcCancel = PlaceOf(hDlg, IDCANCEL);
            EXPECT_EQ(120, rcCancel.left);
            EXPECT_EQ(175, rcCancel.top);
            EXPECT_EQ(115, rcCancel.right - rcCancel.left);
            EXPECT_EQ(27, rcCancel.bottom - rcCancel.top);
            EXPECT_LE(PlaceOf(hDlg, cnText).bottom, rcCancel.top);
            if (!bEscape)
                SaveWindowShot(hDlg, "repair-notice-cancellable");
            if (bEscape)
                PressKey(hDlg, VK_ESCAPE);
            else
                ClickButton(hDlg, IDCANCEL);
            EXPECT_TRUE(WaitUntil([&] { return NoticeText(hDlg) == CCacheRepairDlg::StoppingText(cszApp); }, 10000));
            EXPECT_EQ(1, nCancels.load());
            EXPECT_FALSE(::IsWindowVisible(hCancel));
            EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(hDlg, IDOK)));
            if (!bEscape)
                SaveWindowShot(hDlg, "repair-notice-stopping");
            // Pressed again while the repair ends: nothing more is asked of the owner.
            PressKey(hDlg, VK_ESCAPE);
            Post(hDlg, WM_CLOSE);
            dlg.PostRepairDone(false);
        });
        EXPECT_EQ(IDCANCEL, nResult);
        EXPECT_EQ(1, nCancels.load());
    }
}

// A repair that ends without the user's Cancel: OK takes Cancel's place with the outcome, or,
// for an owner that tells the outcome itself, the notice ends at the outcome by itself.
TEST(CacheRepairDlgTest, WithACancelTheOutcomeStillEndsTheRepairAsBefore)
{
    {
        CCacheRepairDlg dlg(cszApp);
        std::atomic<int> nCancels{ 0 };
        dlg.EnableCancel([&] { ++nCancels; });
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            HWND hDlg = WaitForNotice(dwUiThreadId);
            if (!hDlg)
                return;
            dlg.PostRepairDone(true);
            EXPECT_TRUE(WaitUntil([&] { return NoticeText(hDlg) == cszRepaired && OkEnabled(hDlg); }, 10000));
            EXPECT_TRUE(::IsWindowVisible(::GetDlgItem(hDlg, IDOK)));
            EXPECT_FALSE(::IsWindowVisible(::GetDlgItem(hDlg, IDCANCEL)));
            const RECT rcOk = PlaceOf(hDlg, IDOK);
            EXPECT_EQ(120, rcOk.left);
            EXPECT_EQ(175, rcOk.top);
            SaveWindowShot(hDlg, "repair-notice-cancellable-done");
            // Escape after the outcome is no Cancel.
            PressKey(hDlg, VK_ESCAPE);
            ClickButton(hDlg, IDOK);
        });
        EXPECT_EQ(IDOK, nResult);
        EXPECT_EQ(0, nCancels.load());
    }
    for (const bool bSuccess : { true, false })
    {
        SCOPED_TRACE(bSuccess ? "repaired, told by the owner" : "failed, told by the owner");
        CCacheRepairDlg dlg(cszApp);
        dlg.EnableCancel([] {});
        dlg.CloseOnOutcome();
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            if (WaitForNotice(dwUiThreadId))
                dlg.PostRepairDone(bSuccess);
        });
        EXPECT_EQ(IDOK, nResult);
    }
}

TEST(CacheRepairDlgTest, WorkerNeverWaitsForANoticeThatDoesNotShow)
{
    // The notice was never run (the user-interface thread failed before), or has gone.
    CCacheRepairDlg dlg(cszApp);
    HANDLE hReported = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&] {
        dlg.PostRepairDone(false);
        ::SetEvent(hReported);
    });
    const bool bReported = ::WaitForSingleObject(hReported, 10000) == WAIT_OBJECT_0;
    EXPECT_TRUE(bReported) << "the worker is stuck in PostRepairDone";
    if (!bReported)
    {
        // Stuck for good; the process ends with the test.
        worker.detach();
        return;
    }
    worker.join();
    ::CloseHandle(hReported);

    const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
        HWND hDlg = WaitForNotice(dwUiThreadId);
        if (hDlg)
            ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
    dlg.PostRepairDone(true);
}

} // namespace
