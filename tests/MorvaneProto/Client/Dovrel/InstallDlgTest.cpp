// The progress dialog run for real on the test's thread while a worker thread plays a job:
// it releases the dialog, reports progress, watches for Cancel and ends the dialog, or fails
// early. The worker also reads the dialog as the user would see it.
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"
#include "TextFitSupport.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace testsupport;
using Zarn::CInstallDlg;

namespace {

const char* const cszApp = "Fern-Gale";
const char* const cszTitle = "Loading Fern-Gale minimum footprint";

const int cnBanner = 1112;
const int cnBar = 1059;
const int cnStatus = 1060;

// Runs the dialog modally on this thread with fnWorker on a thread of its own, as a job does.
// A watchdog ends a dialog that is still up after the limit, and the test fails.
INT_PTR RunWithWorker(CInstallDlg& dlg, const std::function<void(DWORD dwUiThreadId)>& fnWorker,
                      DWORD dwLimitMs = 30000)
{
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread worker([&] { fnWorker(dwUiThreadId); });
    std::thread watchdog([&] {
        if (::WaitForSingleObject(hEnded, dwLimitMs) == WAIT_OBJECT_0)
            return;
        ADD_FAILURE() << "the dialog did not end";
        dlg.ReleaseDisplayThread("", 0, 0);
        CloseThreadWindows(dwUiThreadId);
    });
    const INT_PTR nResult = dlg.DoModal();
    ::SetEvent(hEnded);
    worker.join();
    watchdog.join();
    ::CloseHandle(hEnded);
    return nResult;
}

RECT PlaceOf(HWND hDlg, int nID)
{
    RECT rc = {};
    HWND hCtrl = ::GetDlgItem(hDlg, nID);
    if (hCtrl)
    {
        ::GetWindowRect(hCtrl, &rc);
        ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
    }
    return rc;
}

void ExpectPlace(HWND hDlg, int nID, int x, int y, int nWidth, int nHeight)
{
    SCOPED_TRACE(nID);
    const RECT rc = PlaceOf(hDlg, nID);
    EXPECT_EQ(x, rc.left);
    EXPECT_EQ(y, rc.top);
    EXPECT_EQ(nWidth, rc.right - rc.left);
    EXPECT_EQ(nHeight, rc.bottom - rc.top);
}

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

LRESULT AskControl(HWND hDlg, int nID, UINT uMsg, WPARAM wParam = 0)
{
    DWORD_PTR uResult = 0;
    ::SendMessageTimeoutA(::GetDlgItem(hDlg, nID), uMsg, wParam, 0, SMTO_NORMAL, 15000, &uResult);
    return static_cast<LRESULT>(uResult);
}

int BarPos(HWND hDlg)
{
    return static_cast<int>(AskControl(hDlg, cnBar, PBM_GETPOS));
}

int BarUpper(HWND hDlg)
{
    return static_cast<int>(AskControl(hDlg, cnBar, PBM_GETRANGE, FALSE));
}

std::string StatusText(HWND hDlg)
{
    return TextOf(::GetDlgItem(hDlg, cnStatus));
}

// Every message posted before this one has been handled once the status shows the marker.
bool PassBarrier(CInstallDlg& dlg, HWND hDlg, const std::string& sMarker)
{
    dlg.PostStatus(sMarker);
    return WaitUntil([&] { return StatusText(hDlg) == sMarker; }, 10000);
}

BOOL CALLBACK FindDialogClass(HWND hWnd, LPARAM lParam)
{
    char szClass[16] = {};
    ::GetClassNameA(hWnd, szClass, sizeof szClass);
    if (std::string(szClass) != "#32770")
        return TRUE;
    *reinterpret_cast<HWND*>(lParam) = hWnd;
    return FALSE;
}

// The dialog's window of the thread, shown or not; asking for its class sends it nothing.
HWND FindDialogWindow(DWORD dwThreadId)
{
    HWND hFound = nullptr;
    ::EnumThreadWindows(dwThreadId, &FindDialogClass, reinterpret_cast<LPARAM>(&hFound));
    return hFound;
}

// Waits for the shown dialog; when it does not come, the worker ends it as a failed job would.
HWND WaitForDialog(CInstallDlg& dlg, DWORD dwUiThreadId)
{
    HWND hDlg = WaitForTopWindow(dwUiThreadId, cszTitle);
    if (!hDlg)
    {
        ADD_FAILURE() << "the progress dialog did not show";
        dlg.PostCancel();
    }
    return hDlg;
}

TEST(InstallDlgTest, ShowsTheReleasedJobUntilTheWorkerEndsIt)
{
    const struct
    {
        uint32_t uKind;
        bool bBanner;
    } aCases[] = { { 0, true }, { 1, true }, { 2, true }, { 3, true }, { 4, true }, { 5, false } };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.uKind);
        // A kind without a banner is a caller's mistake, reported; the dialog goes on.
        std::unique_ptr<CExpectAssertions> pExpect(rCase.bBanner ? nullptr : new CExpectAssertions);
        CInstallDlg dlg(cszApp);
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            dlg.ReleaseDisplayThread("Creating cache...", rCase.uKind, 0);
            HWND hDlg = WaitForDialog(dlg, dwUiThreadId);
            if (!hDlg)
                return;
            EXPECT_EQ(rCase.bBanner, AskControl(hDlg, cnBanner, STM_GETIMAGE, IMAGE_BITMAP) != 0);
            EXPECT_EQ("Creating cache...", StatusText(hDlg));
            if (rCase.uKind == 0)
            {
                RECT rcClient;
                ::GetClientRect(hDlg, &rcClient);
                EXPECT_EQ(473, rcClient.right);
                EXPECT_EQ(76, rcClient.bottom);
                ExpectPlace(hDlg, IDCANCEL, 380, 25, 58, 27);
                ExpectPlace(hDlg, cnBanner, 5, 13, 130, 28);
                ExpectPlace(hDlg, cnBar, 20, 44, 350, 10);
                ExpectPlace(hDlg, cnStatus, 150, 20, 220, 20);
                // The magenta corners of the background are cut away, the panel stays.
                HRGN hRegion = ::CreateRectRgn(0, 0, 0, 0);
                EXPECT_NE(ERROR, ::GetWindowRgn(hDlg, hRegion));
                EXPECT_FALSE(::PtInRegion(hRegion, 0, 0));
                EXPECT_FALSE(::PtInRegion(hRegion, 472, 75));
                EXPECT_TRUE(::PtInRegion(hRegion, 236, 38));
                EXPECT_TRUE(::PtInRegion(hRegion, 2, 38));
                ::DeleteObject(hRegion);
                SaveWindowShot(hDlg, "install-dialog");
            }
            dlg.PostOk();
        });
        EXPECT_EQ(IDOK, nResult);
        EXPECT_FALSE(dlg.IsCancelled());
        // A worker that reports after the window has gone neither blocks nor fails.
        dlg.SetPercent(50);
        dlg.PostStatus("late");
        dlg.PostFileProgress("late.dat", 10);
    }
}

TEST(InstallDlgTest, UserCancelEndsTheDialogAtOnceAndTheWorkerSeesIt)
{
    const struct
    {
        const char* szHow;
        std::function<void(CInstallDlg&, HWND)> fnCancel;
    } aCases[] = {
        { "Cancel button", [](CInstallDlg&, HWND hDlg) { ClickButton(hDlg, IDCANCEL); } },
        { "Escape", [](CInstallDlg&, HWND hDlg) { PressKey(hDlg, VK_ESCAPE); } },
        { "step of 0", [](CInstallDlg& dlg, HWND) { dlg.PostFileProgress("maps\\c1a0.bsp", 0); } },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szHow);
        CInstallDlg dlg(cszApp);
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            dlg.ReleaseDisplayThread("minimum footprint...", CInstallDlg::eKindLoading, 5000);
            HWND hDlg = WaitForDialog(dlg, dwUiThreadId);
            if (!hDlg)
                return;
            rCase.fnCancel(dlg, hDlg);
            // The worker is still inside its step: the window goes without waiting for it.
            EXPECT_TRUE(WaitForWindowGone(hDlg, 10000));
            EXPECT_TRUE(dlg.IsCancelled());
            dlg.PostCancel();
        });
        EXPECT_EQ(IDCANCEL, nResult);
        EXPECT_TRUE(dlg.IsCancelled());
    }
}

TEST(InstallDlgTest, WorkerThatEndsBeforeReleasingTheDialogEndsItAnyway)
{
    const struct
    {
        const char* szWhen;
        // Runs before the modal run, then on the worker thread.
        std::function<void(CInstallDlg&)> fnBefore;
        std::function<void(CInstallDlg&, DWORD)> fnWorker;
        INT_PTR nExpected;
    } aCases[] = {
        { "failed before the dialog ran", [](CInstallDlg& dlg) { dlg.PostCancel(); },
          [](CInstallDlg&, DWORD) {}, IDCANCEL },
        { "failed while the window waited for it", [](CInstallDlg&) {},
          [](CInstallDlg& dlg, DWORD dwUiThreadId) {
              std::string sError;
              try
              {
                  CInstallDlg::CCancelGuard guard(dlg);
                  EXPECT_TRUE(WaitUntil([&] { return FindDialogWindow(dwUiThreadId) != nullptr; }, 10000));
                  throw std::runtime_error("Cache Open Failed");
              }
              catch (const std::exception& e)
              {
                  sError = e.what();
              }
              EXPECT_EQ("Cache Open Failed", sError);
          },
          IDCANCEL },
        { "did the whole job before the dialog ran",
          [](CInstallDlg& dlg) {
              dlg.ReleaseDisplayThread("Creating cache...", CInstallDlg::eKindBuilding, 0);
              dlg.PostOk();
          },
          [](CInstallDlg&, DWORD) {}, IDOK },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szWhen);
        CInstallDlg dlg(cszApp);
        rCase.fnBefore(dlg);
        const INT_PTR nResult = RunWithWorker(
            dlg, [&](DWORD dwUiThreadId) { rCase.fnWorker(dlg, dwUiThreadId); }, 20000);
        EXPECT_EQ(rCase.nExpected, nResult);
        EXPECT_EQ(rCase.nExpected == IDCANCEL, dlg.IsCancelled());
    }
}

TEST(InstallDlgTest, FileStepsMoveTheBarAndCompleteAtTheTotal)
{
    const struct
    {
        const char* szCase;
        uint32_t uTotal;
        uint32_t auSteps[2];
        int anPos[2];
        bool abComplete[2];
    } aCases[] = {
        { "steps that overshoot the total", 1000, { 400, 700 }, { 400, 1000 }, { false, true } },
        { "no total", 0, { 10, 10 }, { 0, 0 }, { true, true } },
        // Bars take int positions: a larger total is shown at half scale.
        { "total beyond the bar's range", 3000000000u, { 1000000000u, 2000000000u }, { 500000000, 1500000000 },
          { false, true } },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        CInstallDlg dlg(cszApp);
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            dlg.ReleaseDisplayThread("minimum footprint...", CInstallDlg::eKindLoading, rCase.uTotal);
            HWND hDlg = WaitForDialog(dlg, dwUiThreadId);
            if (!hDlg)
                return;
            EXPECT_EQ(0, BarPos(hDlg));
            for (int i = 0; i < 2; ++i)
            {
                SCOPED_TRACE(i);
                dlg.PostFileProgress("fg.exe", rCase.auSteps[i]);
                ASSERT_TRUE(PassBarrier(dlg, hDlg, "step " + std::to_string(i)));
                EXPECT_EQ(rCase.anPos[i], BarPos(hDlg));
                EXPECT_EQ(rCase.abComplete[i], dlg.IsComplete());
            }
            dlg.PostOk();
        });
        EXPECT_EQ(IDOK, nResult);
        EXPECT_FALSE(dlg.IsCancelled());
    }
}

TEST(InstallDlgTest, BarRangeTakesThePositionsTheJobSets)
{
    const struct
    {
        const char* szJob;
        uint32_t uKind;
        uint32_t uTotal;
        uint32_t uValue;
        int nUpper;
    } aCases[] = {
        // Cache creation knows no total and sets percentages.
        { "cache creation", CInstallDlg::eKindBuilding, 0, 37, 100 },
        { "conversion", CInstallDlg::eKindInstalling, 100, 42, 100 },
        { "version change", CInstallDlg::eKindUpdating, 10, 7, 10 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szJob);
        CInstallDlg dlg(cszApp);
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            dlg.ReleaseDisplayThread("Creating cache...", rCase.uKind, rCase.uTotal);
            HWND hDlg = WaitForDialog(dlg, dwUiThreadId);
            if (!hDlg)
                return;
            EXPECT_EQ(rCase.nUpper, BarUpper(hDlg));
            // The bar has the position when the call returns.
            dlg.SetPercent(rCase.uValue);
            EXPECT_EQ(static_cast<int>(rCase.uValue), BarPos(hDlg));
            if (rCase.uKind == CInstallDlg::eKindBuilding)
            {
                ASSERT_TRUE(PassBarrier(dlg, hDlg, "Fern-Gale cache : (37% completed)"));
                SaveWindowShot(hDlg, "install-dialog-creating");
            }
            dlg.PostOk();
        });
        EXPECT_EQ(IDOK, nResult);
    }

    // A job may set the range itself before its first step.
    CInstallDlg dlg(cszApp);
    const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
        dlg.ReleaseDisplayThread("Installing...", CInstallDlg::eKindInstalling, 0);
        HWND hDlg = WaitForDialog(dlg, dwUiThreadId);
        if (!hDlg)
            return;
        dlg.PostProgressInit(50);
        ASSERT_TRUE(PassBarrier(dlg, hDlg, "initialised"));
        EXPECT_EQ(50, BarUpper(hDlg));
        EXPECT_EQ(0, BarPos(hDlg));
        dlg.PostOk();
    });
    EXPECT_EQ(IDOK, nResult);
}

TEST(InstallDlgTest, StatusShowsPostedTextsOnly)
{
    CInstallDlg dlg(cszApp);
    const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
        dlg.ReleaseDisplayThread("", CInstallDlg::eKindBuilding, 0);
        HWND hDlg = WaitForDialog(dlg, dwUiThreadId);
        if (!hDlg)
            return;
        // No text at release: the template's text is not kept either.
        EXPECT_EQ("", StatusText(hDlg));
        ASSERT_TRUE(PassBarrier(dlg, hDlg, "Fern-Gale cache : (5% completed)"));
        // An empty text changes nothing; nor does a message whose text this dialog did not
        // copy (another window or process can post the registered message).
        dlg.PostStatus("");
        static const char s_szForeign[] = "forged";
        Post(hDlg, Zarn::ZARN_UWM_INSTALL_STATUS_UPDATE, sizeof s_szForeign - 1,
             reinterpret_cast<LPARAM>(s_szForeign));
        Post(hDlg, Zarn::ZARN_UWM_INSTALL_PROGRESS_UPDATE, 10, reinterpret_cast<LPARAM>(s_szForeign));
        ASSERT_TRUE(PassBarrier(dlg, hDlg, "Fern-Gale cache : (6% completed)"));
        dlg.PostOk();
    });
    EXPECT_EQ(IDOK, nResult);
}

// Where a point of the dialog lies: inside its shape (the window's region).
bool InShape(HWND hDlg, int x, int y)
{
    HRGN hRegion = ::CreateRectRgn(0, 0, 0, 0);
    const bool bIn = ::GetWindowRgn(hDlg, hRegion) != ERROR && ::PtInRegion(hRegion, x, y);
    ::DeleteObject(hRegion);
    return bIn;
}

// Every status shows whole, however long the names in it: the job's own (a cache being made),
// the user's or a subscription's (the wait for the server). The control holds every line the
// text breaks into at its width, as the control breaks them, inside the dialog's shape, beside
// the banner and Cancel and above the bar; the dialog grows for it, and a status that fits
// one line keeps the dialog as it was.
TEST(InstallDlgTest, EveryStatusShowsWholeHoweverLongTheName)
{
    const std::string sLongAppName = "The Lighthouse Keepers of Fern-Gale and Their Seventeen Quarrelsome Cousins " +
                                     std::string(300, 'x');
    const std::string sName23 = "amelia.quist@tidemark.e";
    const std::string sName51 = "amelia.harriet.quist-lindqvist@tidemark-harbour.net";
    const std::string sName300 = std::string(280, 'q') + "@tidemark.example";
    const struct
    {
        const char* szCase;
        const char* szAppName;
        const char* szTitle; // the wait's title; null: the loading dialog's
        std::string sStatus;
        bool bOneLine;
        const char* szShot;
    } aCases[] = {
        { "a cache, short name", cszApp, nullptr, std::string(cszApp) + " cache : (37% completed)", true, "short" },
        { "a cache, longer name", "Fern-Gale: The Lighthouse Keepers", nullptr,
          "Fern-Gale: The Lighthouse Keepers cache : (37% completed)", false, nullptr },
        { "a cache, name as long as a record holds", nullptr, nullptr, "", false, "long" },
        { "the wait, 23-character name", "Tavon", "Waiting for the Tavon server",
          "Logging on as " + sName23 + "...", false, "wait-23" },
        { "the wait, 51-character name", "Tavon", "Waiting for the Tavon server",
          "Logging on as " + sName51 + "...", false, "wait-51" },
        { "the wait, a name of one long word", "Tavon", "Waiting for the Tavon server",
          "Logging on as " + sName300 + "...", false, "wait-300" },
        { "the wait, a subscription's name with an ampersand", "Tavon", "Waiting for the Tavon server",
          "Subscribing to Fern & Gale Pass...", true, nullptr },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        const std::string sAppName = rCase.szAppName ? rCase.szAppName : sLongAppName;
        const std::string sStatus = rCase.szAppName ? rCase.sStatus : sLongAppName + " cache : (37% completed)";
        const std::string sTitle = rCase.szTitle ? rCase.szTitle : "Loading " + sAppName + " minimum footprint";
        CInstallDlg dlg(sAppName);
        if (rCase.szTitle)
            dlg.SetTitle(rCase.szTitle);
        const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
            // The wait releases with its text; the cache's creation posts its figures later.
            dlg.ReleaseDisplayThread(rCase.szTitle ? sStatus : "Creating cache...",
                                     rCase.szTitle ? CInstallDlg::eKindUpdating : CInstallDlg::eKindBuilding, 0);
            HWND hDlg = WaitForTopWindow(dwUiThreadId, sTitle.c_str());
            if (!hDlg)
            {
                ADD_FAILURE() << "the progress dialog did not show";
                dlg.PostCancel();
                return;
            }
            if (!rCase.szTitle)
                dlg.PostStatus(sStatus);
            if (!WaitUntil([&] { return StatusText(hDlg) == sStatus; }, 10000) || !PassBarrier(dlg, hDlg, sStatus))
            {
                ADD_FAILURE() << "the status shows " << StatusText(hDlg);
                dlg.PostCancel();
                return;
            }
            // The control draws as measured below: lines broken as a multi-line edit breaks
            // them (a word too long for a line too), "&" as it is.
            HWND hText = ::GetDlgItem(hDlg, cnStatus);
            const LONG lStyle = ::GetWindowLongA(hText, GWL_STYLE);
            EXPECT_EQ(SS_LEFT, lStyle & SS_TYPEMASK);
            EXPECT_EQ(SS_EDITCONTROL | SS_NOPREFIX, lStyle & (SS_EDITCONTROL | SS_NOPREFIX));
            const RECT rcText = PlaceOf(hDlg, cnStatus);
            const int nWidth = rcText.right - rcText.left;
            const SIZE Needed = textfit::TextExtentIn(hText, sStatus, nWidth, DT_EDITCONTROL | DT_NOPREFIX);
            EXPECT_LE(Needed.cx, nWidth) << sStatus;
            EXPECT_LE(Needed.cy, rcText.bottom - rcText.top) << sStatus;
            const SIZE OneLine = textfit::TextExtentIn(hText, "Xg");
            EXPECT_EQ(rCase.bOneLine, Needed.cy <= OneLine.cy) << Needed.cy;
            // The text's place lies in the dialog's shape, clear of the banner, Cancel and bar.
            EXPECT_TRUE(InShape(hDlg, rcText.left, rcText.top));
            EXPECT_TRUE(InShape(hDlg, rcText.right - 1, rcText.bottom - 1));
            EXPECT_FALSE(textfit::Overlap(rcText, PlaceOf(hDlg, cnBanner)));
            EXPECT_FALSE(textfit::Overlap(rcText, PlaceOf(hDlg, IDCANCEL)));
            EXPECT_FALSE(textfit::Overlap(rcText, PlaceOf(hDlg, cnBar)));
            RECT rcClient = {};
            ::GetClientRect(hDlg, &rcClient);
            EXPECT_TRUE(InShape(hDlg, PlaceOf(hDlg, cnBar).left, PlaceOf(hDlg, cnBar).bottom - 1));
            EXPECT_TRUE(InShape(hDlg, PlaceOf(hDlg, IDCANCEL).right - 1, PlaceOf(hDlg, IDCANCEL).bottom - 1));
            if (rCase.bOneLine)
            {
                EXPECT_EQ(76, rcClient.bottom);
                ExpectPlace(hDlg, cnStatus, 150, 20, 220, 20);
                ExpectPlace(hDlg, cnBar, 20, 44, 350, 10);
            }
            if (rCase.szShot)
                SaveWindowShot(hDlg, std::string("install-dialog-status-") + rCase.szShot);
            dlg.PostOk();
        });
        EXPECT_EQ(IDOK, nResult);
    }
}

TEST(InstallDlgTest, EnterDoesNotEndTheJob)
{
    CInstallDlg dlg(cszApp);
    const INT_PTR nResult = RunWithWorker(dlg, [&](DWORD dwUiThreadId) {
        dlg.ReleaseDisplayThread("minimum footprint...", CInstallDlg::eKindLoading, 100);
        HWND hDlg = WaitForDialog(dlg, dwUiThreadId);
        if (!hDlg)
            return;
        PressKey(hDlg, VK_RETURN);
        Post(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        ASSERT_TRUE(PassBarrier(dlg, hDlg, "still copying"));
        EXPECT_TRUE(::IsWindowVisible(hDlg));
        EXPECT_FALSE(dlg.IsCancelled());
        dlg.PostOk();
    });
    EXPECT_EQ(IDOK, nResult);
}

} // namespace
