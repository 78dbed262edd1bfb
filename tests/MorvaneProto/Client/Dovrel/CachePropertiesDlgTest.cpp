// The cache settings dialog run for real on the test's thread while a driver thread reads it
// and moves its slider as the user would; the drive is measured through a fake, so the
// figures are known. The buttons that act on a cache are driven through the cache manager.
#include "CacheManagerTestSupport.h"

#include "MorvaneProto/Client/Dovrel/CachePropertiesDlg.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/TextFitSupport.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using namespace testsupport;
using Zarn::CCachePropertiesDialog;
using Zarn::TApp;

namespace {

const int cnSlider = 1054;
const int cnDescription = 1055;
const int cnMaxLabel = 1056;
const int cnMinLabel = 1057;
const int cnSizeText = 1058;
const int cnStartLoading = 1065;
const int cnDriveGroup = 1071;
const int cnCapacity = 1073;
const int cnUsed = 1074;
const int cnFree = 1075;
const int cnFolderText = 1077;
const int cnFlush = 3;
const int cnDetails = 4;
const int cnRepair = 5;

TApp AppWithLimits(uint32_t uMinMB, uint32_t uMaxMB)
{
    TApp App = loadertest::MakeApp(1, "Fern-Gale");
    App.MinCacheFileSizeMB = uMinMB;
    App.MaxCacheFileSizeMB = uMaxMB;
    return App;
}

// A drive of the given capacity and free space, in MB.
CCachePropertiesDialog::TDiskSpaceSource Drive(uint64_t u64CapacityMB, uint64_t u64FreeMB)
{
    return [=](const std::string&, uint64_t* pu64Total, uint64_t* pu64Free) {
        *pu64Total = u64CapacityMB << 20;
        *pu64Free = u64FreeMB << 20;
        return true;
    };
}

std::string TextOf(HWND hDlg, int nID)
{
    char szText[1024] = {};
    DWORD_PTR uLength = 0;
    if (!::SendMessageTimeoutA(::GetDlgItem(hDlg, nID), WM_GETTEXT, sizeof szText, reinterpret_cast<LPARAM>(szText),
                               SMTO_NORMAL, 15000, &uLength))
        return std::string();
    return std::string(szText, uLength);
}

bool Visible(HWND hDlg, int nID)
{
    return (::GetWindowLongA(::GetDlgItem(hDlg, nID), GWL_STYLE) & WS_VISIBLE) != 0;
}

bool Enabled(HWND hDlg, int nID)
{
    return ::IsWindowEnabled(::GetDlgItem(hDlg, nID)) != FALSE;
}

// The slider moved to a position, as a drag of the thumb would end.
void MoveSlider(HWND hDlg, int nPos)
{
    HWND hSlider = ::GetDlgItem(hDlg, cnSlider);
    DWORD_PTR uResult = 0;
    ::SendMessageTimeoutA(hSlider, TBM_SETPOS, TRUE, nPos, SMTO_NORMAL, 15000, &uResult);
    Post(hDlg, WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, nPos), reinterpret_cast<LPARAM>(hSlider));
}

int SliderPos(HWND hDlg)
{
    DWORD_PTR uResult = 0;
    ::SendMessageTimeoutA(::GetDlgItem(hDlg, cnSlider), TBM_GETPOS, 0, 0, SMTO_NORMAL, 15000, &uResult);
    return static_cast<int>(uResult);
}

// Runs the dialog modally on this thread with a driver on its own; a watchdog ends a dialog
// that is still up after the limit, and the test fails.
INT_PTR RunDriven(CCachePropertiesDialog& dlg, const std::function<void(HWND hDlg)>& fnDriver)
{
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread driver([&] {
        HWND hDlg = WaitForTopWindow(dwUiThreadId);
        if (!hDlg)
        {
            ADD_FAILURE() << "the dialog did not show";
            return;
        }
        fnDriver(hDlg);
    });
    std::thread watchdog([&] {
        if (::WaitForSingleObject(hEnded, 30000) == WAIT_OBJECT_0)
            return;
        ADD_FAILURE() << "the dialog did not end";
        CloseThreadWindows(dwUiThreadId);
    });
    const INT_PTR nResult = dlg.DoModal();
    ::SetEvent(hEnded);
    driver.join();
    watchdog.join();
    ::CloseHandle(hEnded);
    return nResult;
}

RECT PlaceOf(HWND hDlg, int nID)
{
    RECT rc = {};
    ::GetWindowRect(::GetDlgItem(hDlg, nID), &rc);
    ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

TEST(CachePropertiesDlgTest, CreationFormStartsAtTheDefaultSizeAndAsksOnlyWhatCreationNeeds)
{
    for (bool bUncheck : { false, true })
    {
        SCOPED_TRACE(bUncheck ? "start loading unchecked" : "start loading kept");
        const TApp App = AppWithLimits(64, 200);
        CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 0, true, true);
        dlg.SetDiskSpaceSource(Drive(100000, 50000));
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
            EXPECT_EQ("Select the cache size for the application Fern-Gale using the slider below.  The maximum value "
                      "is the optimal cache size for this application and should be selected for best performance if "
                      "disk space allows.",
                      TextOf(hDlg, cnDescription));
            EXPECT_EQ("64MB", TextOf(hDlg, cnMinLabel));
            EXPECT_EQ("200MB", TextOf(hDlg, cnMaxLabel));
            EXPECT_EQ("Cache Size: 200 MB", TextOf(hDlg, cnSizeText));
            EXPECT_EQ(8, SliderPos(hDlg));
            EXPECT_EQ("Current Drive :   C:\\", TextOf(hDlg, cnDriveGroup));
            EXPECT_EQ("Cache folder is : C:\\Games\\Fern-Gale", TextOf(hDlg, cnFolderText));
            // 100000 MB, of which 50000 are used now and 200 more by the new cache.
            EXPECT_EQ("97.66 GB", TextOf(hDlg, cnCapacity));
            EXPECT_EQ("49.02 GB", TextOf(hDlg, cnUsed));
            EXPECT_EQ("48.63 GB", TextOf(hDlg, cnFree));
            EXPECT_TRUE(Visible(hDlg, cnStartLoading));
            EXPECT_EQ(BST_CHECKED, ::SendMessageA(::GetDlgItem(hDlg, cnStartLoading), BM_GETCHECK, 0, 0));
            EXPECT_TRUE(Visible(hDlg, IDOK));
            EXPECT_TRUE(Enabled(hDlg, IDOK));
            for (int nID : { static_cast<int>(IDCANCEL), cnFlush, cnRepair, cnDetails })
                EXPECT_FALSE(Visible(hDlg, nID)) << nID;

            RECT rcClient;
            ::GetClientRect(hDlg, &rcClient);
            EXPECT_EQ(533, rcClient.right);
            EXPECT_EQ(501, rcClient.bottom);
            const RECT rcSlider = PlaceOf(hDlg, cnSlider);
            EXPECT_EQ(65, rcSlider.left);
            EXPECT_EQ(170, rcSlider.top);
            const RECT rcOk = PlaceOf(hDlg, IDOK);
            EXPECT_EQ(395, rcOk.left);
            EXPECT_EQ(430, rcOk.top);
            EXPECT_EQ(115, rcOk.right - rcOk.left);
            if (!bUncheck)
                SaveWindowShot(hDlg, "cache-properties-new");
            else
                ClickButton(hDlg, cnStartLoading);
            ClickButton(hDlg, IDOK);
        });
        EXPECT_EQ(IDOK, nResult);
        EXPECT_EQ(200u, dlg.GetSelectedSizeMB());
        EXPECT_EQ(200u << 20, dlg.GetSelectedSizeInBytes());
        EXPECT_EQ(!bUncheck, dlg.GetStartLoadingImmediately());
    }
}

// The description shows whole, above the slider's end labels, which stand above the slider:
// none covers another, also for an application with a long name.
TEST(CachePropertiesDlgTest, DescriptionEndsAboveTheSliderLabels)
{
    for (const char* szName : { "Fern-Gale", "Brindlewick Lantern: The Collected Lighthouse Chronicles" })
    {
        SCOPED_TRACE(szName);
        TApp App = AppWithLimits(64, 200);
        App.Name = szName;
        CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 0, true, true);
        dlg.SetDiskSpaceSource(Drive(100000, 50000));
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
            HWND hDescription = ::GetDlgItem(hDlg, cnDescription);
            const RECT rcDescription = PlaceOf(hDlg, cnDescription);
            const SIZE needed = textfit::TextExtentIn(hDescription, TextOf(hDlg, cnDescription),
                                                      rcDescription.right - rcDescription.left, DT_CENTER);
            EXPECT_LE(needed.cy, rcDescription.bottom - rcDescription.top) << "the description's last line is cut";
            for (int nID : { cnMinLabel, cnMaxLabel })
            {
                EXPECT_FALSE(textfit::Overlap(rcDescription, PlaceOf(hDlg, nID))) << nID;
                EXPECT_FALSE(textfit::Overlap(PlaceOf(hDlg, nID), PlaceOf(hDlg, cnSlider))) << nID;
            }
            if (std::string(szName) != "Fern-Gale")
                SaveWindowShot(hDlg, "cache-properties-long-name");
            ClickButton(hDlg, IDOK);
        });
        EXPECT_EQ(IDOK, nResult);
    }
}

TEST(CachePropertiesDlgTest, SliderStepsRunFromTheLowerToTheUpperLimit)
{
    const TApp App = AppWithLimits(64, 200);
    CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 0, true, true);
    dlg.SetDiskSpaceSource(Drive(100000, 50000));
    const char* const aszSizes[] = { "64", "81", "98", "115", "132", "149", "166", "183", "200" };
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        for (int nPos = 0; nPos <= 8; ++nPos)
        {
            MoveSlider(hDlg, nPos);
            const std::string sExpected = std::string("Cache Size: ") + aszSizes[nPos] + " MB";
            EXPECT_TRUE(WaitUntil([&] { return TextOf(hDlg, cnSizeText) == sExpected; }, 10000)) << sExpected;
        }
        MoveSlider(hDlg, 3);
        EXPECT_TRUE(WaitUntil([&] { return TextOf(hDlg, cnSizeText) == "Cache Size: 115 MB"; }, 10000));
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(115u, dlg.GetSelectedSizeMB());
}

TEST(CachePropertiesDlgTest, FiguresUpTo1024MBAreInMBAndLargerOnesInGB)
{
    const struct
    {
        uint64_t u64CapacityMB;
        uint64_t u64FreeMB;
        const char* szCapacity;
        const char* szUsed;
        const char* szFree;
    } aCases[] = {
        { 1024, 1024, "1024 MB", "200 MB", "824 MB" },
        { 1025, 1025, "1.00 GB", "200 MB", "825 MB" },
        { 2048, 100, "2.00 GB", "2.10 GB", "-100 MB" },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCapacity);
        const TApp App = AppWithLimits(64, 200);
        CCachePropertiesDialog dlg(nullptr, App, "D:\\Caches\\Fern-Gale", 0, true, true);
        dlg.SetDiskSpaceSource(Drive(rCase.u64CapacityMB, rCase.u64FreeMB));
        RunDriven(dlg, [&](HWND hDlg) {
            EXPECT_EQ(rCase.szCapacity, TextOf(hDlg, cnCapacity));
            EXPECT_EQ(rCase.szUsed, TextOf(hDlg, cnUsed));
            EXPECT_EQ(rCase.szFree, TextOf(hDlg, cnFree));
            EXPECT_EQ("Current Drive :   D:\\", TextOf(hDlg, cnDriveGroup));
            PressKey(hDlg, VK_ESCAPE);
        });
    }
}

TEST(CachePropertiesDlgTest, SizeThatDoesNotFitDisablesOkUntilTheSliderComesBack)
{
    const TApp App = AppWithLimits(64, 200);
    CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 0, true, true);
    dlg.SetDiskSpaceSource(Drive(2048, 100));
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        // 200 MB do not fit into 100: OK is off, Cancel is there although this form has none.
        EXPECT_FALSE(Enabled(hDlg, IDOK));
        EXPECT_TRUE(Visible(hDlg, IDCANCEL));
        SaveWindowShot(hDlg, "cache-properties-disk-full");
        // Enter reaches a disabled OK all the same; it must not end the dialog.
        PressKey(hDlg, VK_RETURN);
        MoveSlider(hDlg, 0);
        // The dialog's thread sets the size text last of all after a move: once it shows the
        // new size, OK, Cancel and the other figures have their new state too.
        EXPECT_TRUE(WaitUntil([&] { return TextOf(hDlg, cnSizeText) == "Cache Size: 64 MB"; }, 10000));
        EXPECT_TRUE(Enabled(hDlg, IDOK));
        EXPECT_FALSE(Visible(hDlg, IDCANCEL));
        EXPECT_EQ("36 MB", TextOf(hDlg, cnFree));
        MoveSlider(hDlg, 8);
        EXPECT_TRUE(WaitUntil([&] { return !Enabled(hDlg, IDOK); }, 10000));
        ClickButton(hDlg, IDCANCEL);
    });
    EXPECT_EQ(IDCANCEL, nResult);
}

TEST(CachePropertiesDlgTest, CurrentSizeBetweenTwoPositionsIsKeptUntilTheSliderMoves)
{
    const TApp App = AppWithLimits(64, 200);
    CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 100, false, true);
    dlg.SetDiskSpaceSource(Drive(100000, 50000));
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        EXPECT_EQ(2, SliderPos(hDlg));
        EXPECT_EQ("Cache Size: 100 MB", TextOf(hDlg, cnSizeText));
        EXPECT_FALSE(Visible(hDlg, cnStartLoading));
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(100u, dlg.GetSelectedSizeMB());
}

TEST(CachePropertiesDlgTest, DiskSpaceTestTakesTheWholeSizeNotTheGrowth)
{
    const struct
    {
        uint64_t u64FreeMB;
        bool bEnough;
    } aCases[] = { { 150, true }, { 101, true }, { 100, false }, { 90, false } };
    for (const auto& rCase : aCases)
    {
        const TApp App = AppWithLimits(64, 200);
        // The cache has 100 MB now and keeps them: the growth is 0.
        CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 100, false, false);
        dlg.SetDiskSpaceSource(Drive(1000, rCase.u64FreeMB));
        EXPECT_EQ(rCase.bEnough, dlg.HasEnoughDiskSpace()) << rCase.u64FreeMB;
        EXPECT_EQ(static_cast<int32_t>(rCase.u64FreeMB), dlg.GetDiskFreeMB());
    }
}

TEST(CachePropertiesDlgTest, LimitsFromTheCatalogueAreClampedBelow4096MB)
{
    // Limits that meet at the clamp must still give a size whose bytes fit 32 bits: never
    // 4096 MB, which wraps to 0 bytes.
    const struct
    {
        uint32_t uMinMB, uMaxMB;
        uint32_t uSelectedMB;
    } aCases[] = {
        { 64, 0xFFFFFFF8u, 4088 },
        { 0xFFFFFFF8u, 0xFFFFFFF8u, 4088 },
        { 4088, 4088, 4088 },
        { 4072, 0xFFFFFFF8u, 4088 },
        { 4080, 0xFFFFFFF8u, 4088 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::to_string(rCase.uMinMB) + " to " + std::to_string(rCase.uMaxMB));
        const TApp App = AppWithLimits(rCase.uMinMB, rCase.uMaxMB);
        CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Ostrava", 0, true, true);
        EXPECT_EQ(rCase.uSelectedMB, dlg.GetSelectedSizeMB());
        EXPECT_EQ(rCase.uSelectedMB << 20, dlg.GetSelectedSizeInBytes());
    }
}

// The catalogue's limits are the server's: any pair is offered as whole 8 MB steps inside it,
// or refused as a whole, and no check of the dialog's own is ever reached (an assertion fails
// the test).
TEST(CachePropertiesDlgTest, CatalogueLimitsAreRoundedToWhatTheDialogOffers)
{
    const struct
    {
        uint32_t uMinMB, uMaxMB;
        bool bUsable;
        uint32_t uOfferedMinMB, uOfferedMaxMB;
    } aCases[] = {
        { 64, 200, true, 64, 200 },     { 50, 203, true, 56, 200 },   { 0, 100, true, 8, 96 },
        { 3, 5, true, 8, 24 },          { 60, 64, true, 64, 80 },     { 64, 72, true, 64, 80 },
        { 13, 13, true, 16, 32 },       { 4088, 4088, true, 4072, 4088 }, { 0, 0, false, 0, 0 },
        { 100, 50, false, 0, 0 },       { 8, 0, false, 0, 0 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::to_string(rCase.uMinMB) + " to " + std::to_string(rCase.uMaxMB));
        uint32_t uMin = 1, uMax = 1;
        EXPECT_EQ(rCase.bUsable, Zarn::OfferedCacheLimits(rCase.uMinMB, rCase.uMaxMB, &uMin, &uMax));
        EXPECT_EQ(rCase.uOfferedMinMB, uMin);
        EXPECT_EQ(rCase.uOfferedMaxMB, uMax);
        const TApp App = AppWithLimits(rCase.uMinMB, rCase.uMaxMB);
        EXPECT_EQ(rCase.bUsable, App.HasUsableCacheLimits());
        if (!rCase.bUsable)
            continue;
        EXPECT_EQ(uMin, App.GetMinCacheFileSizeMB());
        EXPECT_EQ(uMax, App.GetMaxCacheFileSizeMB());
    }

    // The dialog over limits that are no multiples of 8: its labels and slider steps.
    const TApp App = AppWithLimits(50, 203);
    CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 0, true, true);
    dlg.SetDiskSpaceSource(Drive(100000, 50000));
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        EXPECT_EQ("56MB", TextOf(hDlg, cnMinLabel));
        EXPECT_EQ("200MB", TextOf(hDlg, cnMaxLabel));
        MoveSlider(hDlg, 1);
        EXPECT_TRUE(WaitUntil([&] { return TextOf(hDlg, cnSizeText) == "Cache Size: 74 MB"; }, 10000));
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(74u, dlg.GetSelectedSizeMB());
}

// The size a new cache gets unless the user picks one: the catalogue's maximum where it is
// offered; where the offered limits were widened above it, the largest slider step not above
// it; the catalogue's maximum itself where no step is that small (the maximum bounds the whole
// file). The smallest size, taken where the disk has no room for the default, is never above
// the maximum either. The dialog starts at the default, or at the step nearest to it.
TEST(CachePropertiesDlgTest, DefaultSizeIsTheLargestStepWithinTheServersMaximum)
{
    const struct
    {
        uint32_t uMinMB, uMaxMB;
        uint32_t uDefaultMB, uSmallestMB;
    } aCases[] = {
        { 64, 200, 200, 64 },   { 50, 203, 200, 56 },    { 0, 100, 96, 8 },       { 8, 30, 24, 8 },
        { 64, 0xFFFFFFF8u, 4088, 64 },
        // Widened limits: the offered maximum lies above the catalogue's.
        { 2, 8, 8, 8 },        { 60, 64, 64, 64 },      { 64, 72, 72, 64 },       { 10, 21, 20, 16 },
        { 9, 30, 30, 16 },      { 4080, 4085, 4084, 4072 }, { 4088, 4088, 4088, 4072 },
        // Not even the offered minimum lies within the catalogue's maximum.
        { 3, 5, 5, 5 },        { 13, 13, 13, 13 },    { 100, 100, 100, 100 }, { 2, 4, 4, 4 },
        { 1, 1, 1, 1 },
        // Nothing offered.
        { 0, 0, 0, 0 },        { 100, 50, 0, 0 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::to_string(rCase.uMinMB) + " to " + std::to_string(rCase.uMaxMB));
        EXPECT_EQ(rCase.uDefaultMB, Zarn::DefaultCacheSizeMB(rCase.uMinMB, rCase.uMaxMB));
        EXPECT_EQ(rCase.uSmallestMB, Zarn::SmallestCacheSizeMB(rCase.uMinMB, rCase.uMaxMB));
        const TApp App = AppWithLimits(rCase.uMinMB, rCase.uMaxMB);
        EXPECT_EQ(rCase.uDefaultMB, App.GetDefaultCacheFileSizeMB());
        EXPECT_EQ(rCase.uSmallestMB, App.GetSmallestCacheFileSizeMB());
        if (!rCase.uDefaultMB)
            continue;
        CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 0, true, true);
        EXPECT_EQ(std::max(rCase.uDefaultMB, App.GetMinCacheFileSizeMB()), dlg.GetSelectedSizeMB());
    }

    // The dialog shows that step, and the user can still take a larger one.
    const TApp App = AppWithLimits(10, 21);
    CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", 0, true, true);
    dlg.SetDiskSpaceSource(Drive(100000, 50000));
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        EXPECT_EQ("16MB", TextOf(hDlg, cnMinLabel));
        EXPECT_EQ("32MB", TextOf(hDlg, cnMaxLabel));
        EXPECT_EQ("Cache Size: 20 MB", TextOf(hDlg, cnSizeText));
        EXPECT_EQ(2, SliderPos(hDlg));
        MoveSlider(hDlg, 8);
        EXPECT_TRUE(WaitUntil([&] { return TextOf(hDlg, cnSizeText) == "Cache Size: 32 MB"; }, 10000));
        ClickButton(hDlg, IDOK);
    });
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(32u, dlg.GetSelectedSizeMB());
}

// A cache whose size lies outside the catalogue's limits of today keeps it when the user only
// looks: OK then changes nothing.
TEST(CachePropertiesDlgTest, CacheSizeOutsideTheLimitsIsKeptUntilTheSliderMoves)
{
    for (const uint32_t uSizeMB : { 40u, 300u })
    {
        SCOPED_TRACE(uSizeMB);
        const TApp App = AppWithLimits(64, 200);
        CCachePropertiesDialog dlg(nullptr, App, "C:\\Games\\Fern-Gale", uSizeMB, false, true);
        dlg.SetDiskSpaceSource(Drive(100000, 50000));
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
            EXPECT_EQ("Cache Size: " + std::to_string(uSizeMB) + " MB", TextOf(hDlg, cnSizeText));
            ClickButton(hDlg, IDOK);
        });
        EXPECT_EQ(IDOK, nResult);
        EXPECT_EQ(uSizeMB, dlg.GetSelectedSizeMB());
    }
}

// The existing-cache form through the manager: flush, repair, a failing flush, the analysis
// tool's question, and a new size on OK.
TEST(CachePropertiesDlgTest, ExistingCacheIsFlushedRepairedAndResized)
{
    loadertest::SManagerRig rig;
    const TApp App = loadertest::MakeApp(loadertest::UniqueAppId(), "Fern-Gale");
    std::shared_ptr<loadertest::SCacheFile> pFile = rig.AddCache(App);
    rig.m_pManager->AddApp(App, false);
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    rig.m_Ui.m_fnPropertiesDriver = [&](HWND hDlg) {
        EXPECT_EQ("Cache Size: 200 MB", TextOf(hDlg, cnSizeText));
        for (int nID : { static_cast<int>(IDOK), static_cast<int>(IDCANCEL), cnFlush, cnRepair })
            EXPECT_TRUE(Visible(hDlg, nID)) << nID;
        EXPECT_FALSE(Visible(hDlg, cnStartLoading));
        SaveWindowShot(hDlg, "cache-properties-existing");

        // Each is told when it is over; a flush that fails is told, and the dialog stays.
        // The repair's notice comes and goes before its box.
        const auto AnswerBox = [&](const char* szText, const char* szShot) {
            HWND hBox = nullptr;
            WaitUntil(
                [&] {
                    hBox = WaitForTopWindow(dwUiThreadId, nullptr, hDlg, 0);
                    return hBox != nullptr && HasChildText(hBox, szText);
                },
                10000);
            EXPECT_TRUE(hBox != nullptr) << szText;
            if (!hBox)
                return;
            EXPECT_TRUE(HasChildText(hBox, szText)) << szText;
            if (szShot)
                SaveWindowShot(hBox, szShot);
            ClickButton(hBox, IDOK);
            EXPECT_TRUE(WaitForWindowGone(hBox, 10000));
        };
        ClickButton(hDlg, cnFlush);
        EXPECT_TRUE(WaitUntil([&] { return rig.m_Provider.Locked([&] { return pFile->nFlushes; }) == 1; }, 10000));
        AnswerBox("The Fern-Gale cache has been flushed.", "cache-properties-flushed");
        ClickButton(hDlg, cnRepair);
        EXPECT_TRUE(WaitUntil([&] { return rig.m_Provider.Locked([&] { return pFile->nRepairs; }) == 1; }, 10000));
        AnswerBox("The Fern-Gale cache has been repaired.", nullptr);

        rig.m_Provider.Locked([&] { return pFile->bThrowOnOpen = true; });
        ClickButton(hDlg, cnFlush);
        AnswerBox("Cache Open Failed", nullptr);
        rig.m_Provider.Locked([&] { return pFile->bThrowOnOpen = false; });

        // The analysis tool is not beside the test program: the user is told where it should be.
        Post(hDlg, WM_COMMAND, MAKEWPARAM(cnDetails, BN_CLICKED), 0);
        HWND hBox = WaitForTopWindow(dwUiThreadId, nullptr, hDlg, 10000);
        EXPECT_TRUE(hBox != nullptr);
        if (hBox)
        {
            EXPECT_TRUE(HasChildText(hBox, "Could not run Quandel.exe"));
            ClickButton(hBox, IDOK);
            EXPECT_TRUE(WaitForWindowGone(hBox, 10000));
        }

        MoveSlider(hDlg, 0);
        EXPECT_TRUE(WaitUntil([&] { return TextOf(hDlg, cnSizeText) == "Cache Size: 64 MB"; }, 10000));
        ClickButton(hDlg, IDOK);
    };
    rig.m_pManager->ShowCacheProperties(App);
    EXPECT_EQ(std::vector<uint32_t>{ 64u << 20 }, rig.m_Provider.Locked([&] { return pFile->vecResizes; }));
    // The repair ran behind its notice, which has a Cancel.
    EXPECT_EQ(1, rig.m_Ui.m_nRepairNotices);
}

// A flush that finds the file damaged offers a new cache. The user who then leaves the new
// cache's folder unchosen, or cancels its making, chose so: no box follows, and the dialog stays
// for the next command. A command with a box of its own follows, so that a box of the flush,
// had there been one, stands beneath that one's.
TEST(CachePropertiesDlgTest, CommandTheUserCancelsShowsNoBox)
{
    for (const bool bCancelTheMaking : { false, true })
    {
        SCOPED_TRACE(bCancelTheMaking ? "the making cancelled" : "the folder left unchosen");
        loadertest::SManagerRig rig;
        // Without the default size the picker comes first, and it has no folder to give.
        rig.m_Account.m_bAcceptDefault = bCancelTheMaking;
        const TApp App = loadertest::MakeApp(loadertest::UniqueAppId(), "Fern-Gale");
        std::shared_ptr<loadertest::SCacheFile> pFile = rig.AddCache(App);
        rig.m_pManager->AddApp(App, false);
        const std::string sDir = rig.CacheDir(App);
        // Yes to a new cache in place of the damaged one.
        rig.m_Ui.m_dqMessageAnswers = { IDYES };
        HANDLE hCreateGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        rig.m_Provider.m_hCreateGate = hCreateGate;
        // The making stays at its first size until the cancel below; a slow machine may meanwhile
        // be asked whether to wait longer, which is no box of the flush's.
        rig.m_Ui.m_bKeepWaitingForCreation = true;
        std::atomic<bool> bMakingCancelled{ false };
        const DWORD dwUiThreadId = ::GetCurrentThreadId();
        rig.m_Ui.m_fnProgressDriver = [&](HWND) {
            // By its title: the properties dialog, still up, is a window of the same thread.
            HWND hProgress = WaitForTopWindow(dwUiThreadId, "Loading Fern-Gale minimum footprint", nullptr, 10000);
            if (!hProgress)
            {
                ADD_FAILURE() << "the making showed no progress dialog";
                ::SetEvent(hCreateGate);
                return;
            }
            EXPECT_TRUE(WaitUntil([&] { return loadertest::HasCacheFile(sDir); }, 10000)) << "nothing was made";
            ClickButton(hProgress, IDCANCEL);
            EXPECT_TRUE(WaitForWindowGone(hProgress, 10000));
            ::SetEvent(hCreateGate);
            bMakingCancelled = true;
        };
        std::vector<std::string> vecFlushBoxes;
        rig.m_Ui.m_fnPropertiesDriver = [&](HWND hDlg) {
            rig.m_Provider.Locked([&] { return pFile->bDamagedOnOpen = true; });
            ClickButton(hDlg, cnFlush);
            // The flush's last step deletes a file: the damaged one, or the one it began.
            EXPECT_TRUE(WaitUntil(
                [&] { return (!bCancelTheMaking || bMakingCancelled) && !loadertest::HasCacheFile(sDir); }, 20000));
            Post(hDlg, WM_COMMAND, MAKEWPARAM(cnDetails, BN_CLICKED), 0);
            const auto IsBox = [&](HWND hWnd) {
                return hWnd != hDlg && ::GetWindowThreadProcessId(hWnd, nullptr) == dwUiThreadId &&
                       ::IsWindowVisible(hWnd);
            };
            HWND hToolBox = WaitForWindow(CWindowQuery().Hidden().Where([&](HWND hWnd) {
                return IsBox(hWnd) && HasChildText(hWnd, "Could not run Quandel.exe");
            }),
                                          10000);
            EXPECT_TRUE(hToolBox != nullptr) << "the next command was not taken";
            std::vector<HWND> vecOthers = FindTopWindows(
                CWindowQuery().Hidden().Where([&](HWND hWnd) { return IsBox(hWnd) && hWnd != hToolBox; }));
            for (HWND hBox : vecOthers)
            {
                std::string sTexts;
                for (const std::string& sText : ChildTexts(hBox))
                    sTexts += "[" + sText + "]";
                vecFlushBoxes.push_back(sTexts);
            }
            if (hToolBox)
            {
                ClickButton(hToolBox, IDOK);
                EXPECT_TRUE(WaitForWindowGone(hToolBox, 10000));
            }
            for (HWND hBox : vecOthers)
            {
                ClickButton(hBox, IDOK);
                EXPECT_TRUE(WaitForWindowGone(hBox, 10000));
            }
            ClickButton(hDlg, IDCANCEL);
        };
        rig.m_pManager->ShowCacheProperties(App);
        EXPECT_EQ(std::vector<std::string>(), vecFlushBoxes) << "a box followed the user's own choice";
        std::vector<loadertest::SMessage> vecMessages = rig.m_Ui.Messages();
        vecMessages.erase(std::remove_if(vecMessages.begin(), vecMessages.end(),
                                         [](const loadertest::SMessage& Message) {
                                             return loadertest::IsWaitLongerQuestion(Message.sText);
                                         }),
                          vecMessages.end());
        ASSERT_EQ(1u, vecMessages.size());
        EXPECT_NE(std::string::npos, vecMessages[0].sText.find("create a new cache"));
        EXPECT_EQ(bCancelTheMaking ? 1 : 0, rig.m_Provider.m_nCreates.load());
        EXPECT_EQ(bCancelTheMaking ? 1 : 0, rig.m_Ui.m_nProgressRuns);
        EXPECT_FALSE(loadertest::HasCacheFile(sDir));
        ::SetEvent(hCreateGate);
        ::CloseHandle(hCreateGate);
    }
}

TEST(CachePropertiesDlgTest, DetailsAsksBeforeItStopsLoading)
{
    loadertest::SManagerRig rig;
    const TApp App = loadertest::MakeApp(loadertest::UniqueAppId(), "Fern-Gale");
    std::shared_ptr<loadertest::SCacheFile> pFile = rig.AddCache(App, 150u << 20);
    rig.m_Provider.Locked([&] { return pFile->dwReadDelayMs = 5; });
    rig.m_pManager->AddApp(App, true);
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    rig.m_Ui.m_fnPropertiesDriver = [&](HWND hDlg) {
        for (int nAnswer : { IDNO, IDYES })
        {
            Post(hDlg, WM_COMMAND, MAKEWPARAM(cnDetails, BN_CLICKED), 0);
            HWND hBox = WaitForTopWindow(dwUiThreadId, nullptr, hDlg, 10000);
            EXPECT_TRUE(hBox != nullptr);
            if (!hBox)
                break;
            EXPECT_TRUE(HasChildText(hBox, "Running Quandel.exe is going to disable caching."));
            // The box's first button answers Yes, its second No.
            ClickButton(hBox, nAnswer == IDYES ? IDOK : IDCANCEL);
            EXPECT_TRUE(WaitForWindowGone(hBox, 10000));
            // No keeps loading on; Yes stops it for good before the tool would start.
            EXPECT_TRUE(WaitUntil([&] { return rig.m_pManager->IsLoadingEnabled(App.AppId) == (nAnswer == IDNO); },
                                  10000));
        }
        HWND hBox = WaitForTopWindow(dwUiThreadId, nullptr, hDlg, 10000);
        if (hBox)
        {
            EXPECT_TRUE(HasChildText(hBox, "Could not run Quandel.exe"));
            ClickButton(hBox, IDOK);
            EXPECT_TRUE(WaitForWindowGone(hBox, 10000));
        }
        ClickButton(hDlg, IDCANCEL);
    };
    rig.m_pManager->ShowCacheProperties(App);
    EXPECT_EQ(0, rig.m_Provider.Locked([&] { return pFile->nOpen; }));
    EXPECT_TRUE(rig.m_Provider.Locked([&] { return pFile->vecResizes.empty(); }));
}

} // namespace
