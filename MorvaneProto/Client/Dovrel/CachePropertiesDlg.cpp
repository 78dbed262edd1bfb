/*
 * Lets the user pick a cache size with a slider, shows what that size would leave on the drive,
 * and starts a flush, a repair or an external tool for the cache. The constructor settles the
 * limits, the step and the starting size; OnCreate loads the skin, and OnInitDialog lays out the
 * controls and measures the drive. From then on a slider move sets the selected size, and the
 * texts, the slice and the chart follow from it in that order. The drawing calculates no sizes for
 * the texts: it relies on the disk-full flag and the slice end that were left by the earlier
 * steps.
 */
#include "MorvaneProto/Client/Dovrel/CachePropertiesDlg.h"

#include "Common/Misc/Assert.h"
#include "Framework/DataExchange.h"
#include "Framework/DeviceContext.h"
#include "Framework/WaitCursor.h"
#include "MorvaneProto/Client/Dovrel/CacheManager.h"
#include "MorvaneProto/Client/Dovrel/CachePropertiesDlgResource.h"
#include "MorvaneProto/Client/Dovrel/CacheRepairDlg.h"
#include "MorvaneProto/Client/Dovrel/CacheRepairDlgResource.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace Zarn {

namespace {

// The numbers go straight to SetWindowPos as pixels of the dialog's client area, so they line up
// with the background bitmap and not with the dialog units of the template.
struct SPlace
{
    int nID;
    int x, y, cx, cy;
};

// Client pixels of the controls that are not picture buttons.
// The description ends above the slider's end labels, which end above the slider.
const SPlace caPlaces[] = {
    { IDC_CACHE_SIZE_SLIDER, 65, 170, 400, 50 },   { IDC_CACHE_DESCRIPTION, 65, 78, 400, 70 },
    { IDC_CACHE_MIN_LABEL, 65, 150, 100, 20 },     { IDC_CACHE_MAX_LABEL, 365, 150, 100, 20 },
    { IDC_CACHE_SIZE_TEXT, 65, 220, 400, 20 },     { IDC_CACHE_DRIVE_GROUP, 65, 250, 400, 120 },
    { IDC_CACHE_CHART, 355, 265, 100, 100 },       { IDC_CACHE_FOLDER_TEXT, 65, 380, 400, 20 },
    { IDC_CACHE_CAPACITY_LABEL, 105, 270, 80, 20 }, { IDC_CACHE_USED_LABEL, 105, 295, 80, 20 },
    { IDC_CACHE_FREE_LABEL, 105, 320, 80, 20 },    { IDC_CACHE_CAPACITY, 195, 270, 80, 20 },
    { IDC_CACHE_USED, 195, 295, 80, 20 },          { IDC_CACHE_FREE, 195, 320, 80, 20 },
    { IDC_CACHE_USED_KEY, 78, 295, 12, 12 },       { IDC_CACHE_FREE_KEY, 78, 320, 12, 12 },
    { IDC_CACHE_START_LOADING, 65, 410, 400, 20 },
};

// The four buttons of the row stand 125 pixels apart: 115 for the button and 10 for the gap. A
// change of cCacheButtonWidth needs new left edges here too.
const int cCacheRepairX = 20;
const int cCacheFlushX = 145;
const int cCacheCanX = 270;
const int cCacheOkX = 395;
const int cCacheButtonY = 430;
// Below OK, inside the panel: a button that only peeks in at the window's edge cannot be
// found by the user.
const int cCacheDetailsX = 395;
// The row above ends at 430 + 27 = 457, which leaves a gap of 6 pixels.
const int cCacheDetailsY = 463;
const int cCacheButtonWidth = 115;
const int cCacheButtonHeight = 27;

// The slider runs from 0 to this number inclusive, so it has one position more than it has steps.
// It is signed because the slider's positions are.
const int cnSliderSteps = static_cast<int>(TApp::cuCacheSizeSteps);
// A point of the background's panel, below the banner, where no control lies.
const int cPanelSampleX = 30;
const int cPanelSampleY = 100;
// Without z-order changes the null window passed as the insert-after handle is ignored, and the
// tab order stays that of the template.
const UINT cuPlaceFlags = SWP_NOACTIVATE | SWP_NOZORDER;

// A figure in MB as the dialog writes it: MB up to 1024, GB with two decimals above.
std::string FormatSize(const char* szPrefix, long long nMB)
{
    // The unit is chosen by magnitude, so a shortfall reads like any other figure: 1024 gives
    // "1024 MB", 1536 gives "1.50 GB" and -2048 gives "-2.00 GB". The cast to int loses nothing,
    // since that branch holds at most 1024 either way.
    char szText[96];
    if (std::llabs(nMB) <= 1024)
        std::snprintf(szText, sizeof szText, "%s%d MB", szPrefix, static_cast<int>(nMB));
    else
        std::snprintf(szText, sizeof szText, "%s%3.2f GB", szPrefix, static_cast<double>(nMB) / 1024.0);
    return szText;
}

// Rounds down to whole megabytes, so anything under 1048576 bytes becomes 0. Drives too large for
// a signed 32-bit count of megabytes are reported as INT32_MAX instead of turning negative.
int32_t ToMB(uint64_t u64Bytes)
{
    const uint64_t u64MB = u64Bytes >> 20;
    return u64MB > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(u64MB);
}

// The default disk query of the dialog. It reports the free space open to the calling user, which
// a quota can make smaller than the free space of the volume, and leaves both outputs untouched on
// failure.
bool SystemDiskSpace(const std::string& sRoot, uint64_t* pu64Total, uint64_t* pu64Free)
{
    ULARGE_INTEGER uFreeToCaller = {}, uTotal = {}, uTotalFree = {};
    if (!::GetDiskFreeSpaceExA(sRoot.c_str(), &uFreeToCaller, &uTotal, &uTotalFree))
        return false;
    *pu64Total = uTotal.QuadPart;
    *pu64Free = uFreeToCaller.QuadPart;
    return true;
}

// GetWindowRect answers in screen coordinates; mapping from the null window turns both corners
// into client coordinates of the dialog, which is what the drawing needs. The result is a
// snapshot, so it must be taken after the control has been placed.
RECT ClientRectOf(HWND hDlg, int nID)
{
    RECT rc = {};
    ::GetWindowRect(::GetDlgItem(hDlg, nID), &rc);
    ::MapWindowPoints(nullptr, hDlg, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

} // namespace

// Leaves three things the other methods count on: a maximum above the minimum, a step of at least
// 1 MB, and a selected size. m_uOriginalSizeMB keeps the size as passed in, so with 0 for no size
// given the whole selection counts as growth on the drive.
CCachePropertiesDialog::CCachePropertiesDialog(CCacheManager* pManager, const TApp& App, const std::string& sCacheDir,
                                               uint32_t uSizeMB, bool bNewCache, bool bNoCancel, CWnd* pParentWnd)
    : CDialog(IDD_CACHE_PROPERTIES, pParentWnd), m_bStartLoading(1), m_uMinSizeMB(App.GetMinCacheFileSizeMB()),
      m_uMaxSizeMB(App.GetMaxCacheFileSizeMB()), m_App(App), m_bNewCache(bNewCache), m_bNoCancel(bNoCancel),
      m_uOriginalSizeMB(uSizeMB), m_uSelectedSizeMB(uSizeMB), m_uStepMB(0), m_rcUsedKey(),
      m_rcFreeKey(), m_rcChart(), m_nDiskCapacityMB(0), m_nDiskFreeMB(0), m_ptSliceStart(), m_ptSliceEnd(),
      m_sCacheDir(sCacheDir), m_bDiskFull(false), m_pManager(pManager), m_sQuandelExe("Quandel.exe"),
      m_sClientExe("Tavon.exe"), m_sCacheName("zcache.zcf"), hBackground(nullptr), hBackBuffer(nullptr),
      hMemDC(nullptr), BitmapInfo(), m_fnDiskSpace(&SystemDiskSpace), m_crPanel(::GetSysColor(COLOR_BTNFACE))
{
    ASSERT_PRE_CONDITION("NonNullMinSize", m_uMinSizeMB != 0);
    ASSERT_PRE_CONDITION("NonNullMaxSize", m_uMaxSizeMB != 0);
    ASSERT_PRE_CONDITION("MaxBiggerThanMinPlusEightMB", m_uMaxSizeMB > m_uMinSizeMB + 8);
    ASSERT_PRE_CONDITION("MinSizeModIsModEight", m_uMinSizeMB % 8 == 0);
    ASSERT_PRE_CONDITION("MaxSizeModIsModEight", m_uMaxSizeMB % 8 == 0);
    // TApp hands out limits that keep these rules (OfferedCacheLimits), and its callers refuse
    // an application without any; broken ones are a fault of the caller, reported above, and
    // the dialog still works with the nearest sound ones rather than divide by a zero step.
    // Limits that meet at the largest size grow downwards: a step above it would be a size
    // whose bytes no longer fit 32 bits, and that would wrap to 0.
    if (m_uMaxSizeMB < m_uMinSizeMB + cnSliderSteps)
    {
        if (m_uMinSizeMB > TApp::cuLargestCacheFileSizeMB - cnSliderSteps)
            m_uMinSizeMB = TApp::cuLargestCacheFileSizeMB - cnSliderSteps;
        // The span now equals the number of steps, which makes the step exactly 1 MB.
        m_uMaxSizeMB = m_uMinSizeMB + cnSliderSteps;
    }
    // OnInitDialog divides by this, so the widening above has to come first. The division rounds
    // down: a span of 100 MB in 8 steps, for instance, would give steps of 12 MB and a last
    // position 96 MB above the minimum.
    m_uStepMB = (m_uMaxSizeMB - m_uMinSizeMB) / cnSliderSteps;
    // No size given: the default size, which stays within the server's maximum where a step
    // does (the offered limits may have been widened above it); where none does, the step
    // nearest to it.
    if (m_uSelectedSizeMB == 0)
    {
        // The default is held against the limits as they stand after the correction above, not
        // against those the application handed out.
        m_uSelectedSizeMB = App.GetDefaultCacheFileSizeMB();
        if (m_uSelectedSizeMB < m_uMinSizeMB)
            m_uSelectedSizeMB = m_uMinSizeMB;
        if (m_uSelectedSizeMB > m_uMaxSizeMB)
            m_uSelectedSizeMB = m_uMaxSizeMB;
    }

    // These strings reach their controls through DoDataExchange, so they have to be ready before
    // the dialog is initialised.
    m_sDescription = "Select the cache size for the application " + App.GetName() +
                     " using the slider below.  "
                     "The maximum value is the optimal cache size for this application "
                     "and should be selected for best performance if disk space allows.";
    m_sLowerLimit = std::to_string(m_uMinSizeMB) + "MB";
    m_sUpperLimit = std::to_string(m_uMaxSizeMB) + "MB";

    // The slider is a common control: its window class must be registered before the dialog
    // template is turned into windows, or the dialog cannot be created.
    INITCOMMONCONTROLSEX icc = { sizeof icc, ICC_BAR_CLASSES };
    ::InitCommonControlsEx(&icc);
}

CCachePropertiesDialog::~CCachePropertiesDialog()
{
}

// Has an answer even if the slider was never touched: the size passed in, or the default the
// constructor chose.
uint32_t CCachePropertiesDialog::GetSelectedSizeMB() const
{
    // A cache's own size outside today's limits stays as it is until the user moves the slider.
    ASSERT_PRE_CONDITION("SizeSelectedByUser", (m_uMinSizeMB <= m_uSelectedSizeMB && m_uSelectedSizeMB <= m_uMaxSizeMB) ||
                                                   m_uSelectedSizeMB == m_uOriginalSizeMB);
    return m_uSelectedSizeMB;
}

uint32_t CCachePropertiesDialog::GetSelectedSizeInBytes() const
{
    // The limits are clamped below 4096 MB, so the shift cannot wrap.
    return GetSelectedSizeMB() << 20;
}

// Measures again, since the free space may have changed while the dialog was up, and so also
// renews the figures behind the texts and the chart. The whole selected size is compared, not the
// growth that UpdateTexts uses, and some space must remain: 500 MB free for 500 MB selected is not
// enough. Signed 64-bit arithmetic keeps the difference from wrapping.
bool CCachePropertiesDialog::HasEnoughDiskSpace()
{
    MeasureDrive();
    return static_cast<long long>(m_nDiskFreeMB) - static_cast<long long>(m_uSelectedSizeMB) > 0;
}

// The first three characters of the folder are taken as the drive's root, as in "C:\", so the
// folder must be a path with a drive letter. A query that is unset or fails counts as a drive of 0
// MB with 0 MB free: any growth then shows as a full disk.
void CCachePropertiesDialog::MeasureDrive()
{
    uint64_t u64Total = 0, u64Free = 0;
    if (!m_fnDiskSpace || !m_fnDiskSpace(m_sCacheDir.substr(0, 3), &u64Total, &u64Free))
        u64Total = u64Free = 0;
    m_nDiskCapacityMB = ToMB(u64Total);
    m_nDiskFreeMB = ToMB(u64Free);
}

// Ties the control members to their windows. A member that is used as a window elsewhere in the
// dialog needs its line here first.
void CCachePropertiesDialog::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_CACHE_REPAIR, m_Repair);
    DDX_Control(pDX, IDC_CACHE_FLUSH, m_Flush);
    DDX_Control(pDX, IDC_CACHE_DETAILS, m_Details);
    DDX_Control(pDX, IDC_CACHE_SIZE_TEXT, m_SizeText);
    DDX_Control(pDX, IDCANCEL, m_cancel);
    DDX_Control(pDX, IDOK, m_ok);
    DDX_Control(pDX, IDC_CACHE_CHART, m_Chart);
    DDX_Control(pDX, IDC_CACHE_FOLDER_TEXT, m_FolderText);
    DDX_Control(pDX, IDC_CACHE_DRIVE_GROUP, m_DriveGroup);
    DDX_Control(pDX, IDC_CACHE_USED, m_UsedText);
    DDX_Control(pDX, IDC_CACHE_FREE, m_FreeText);
    DDX_Control(pDX, IDC_CACHE_CAPACITY, m_CapacityText);
    DDX_Control(pDX, IDC_CACHE_SIZE_SLIDER, m_SizeSlider);
    DDX_Text(pDX, IDC_CACHE_DESCRIPTION, m_sDescription);
    DDX_Text(pDX, IDC_CACHE_MAX_LABEL, m_sUpperLimit);
    DDX_Text(pDX, IDC_CACHE_MIN_LABEL, m_sLowerLimit);
    DDX_Check(pDX, IDC_CACHE_START_LOADING, m_bStartLoading);
}

// Runs before the dialog's controls exist, so the skin and the panel colour are ready for the
// first erase and the first colour request. A skin that cannot be loaded does not stop the dialog:
// the panel then keeps the system's face colour.
int CCachePropertiesDialog::OnCreate(CREATESTRUCTA* pCreateStruct)
{
    ASSERT_PRE_CONDITION("NonNullCreateStructPtr", pCreateStruct != nullptr);
    if (CDialog::OnCreate(pCreateStruct) == -1)
        return -1;
    HINSTANCE hInstance = pCreateStruct ? pCreateStruct->hInstance : ::GetModuleHandleA(nullptr);
    hBackground = static_cast<HBITMAP>(::LoadImageA(hInstance, MAKEINTRESOURCEA(IDB_CACHE_PROPERTIES_BACKGROUND),
                                                    IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    DEBUG_ASSERT(hBackground != nullptr);
    if (hBackground)
    {
        DEBUG_ASSERT((::GetObjectA(hBackground, sizeof BitmapInfo, &BitmapInfo)) != 0);
        hMemDC = ::CreateCompatibleDC(nullptr);
        DEBUG_ASSERT(hMemDC != nullptr);
        if (hMemDC)
        {
            // The bitmap stays selected for the life of the window, ready for each erase. The DC's
            // former bitmap is kept because it must go back in before the skin can be deleted.
            hBackBuffer = ::SelectObject(hMemDC, hBackground);
            // The colour is read from the skin itself, so a new background picture needs no
            // matching constant, as long as the sampled point still lies on plain panel.
            const COLORREF crPanel = ::GetPixel(hMemDC, cPanelSampleX, cPanelSampleY);
            if (crPanel != CLR_INVALID)
                m_crPanel = crPanel;
        }
    }
    // Made after the sampling, and also when there is no skin, so that OnCtlColor has a brush in
    // either case.
    m_brPanel.CreateSolidBrush(m_crPanel);
    return 0;
}

HBRUSH CCachePropertiesDialog::OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor)
{
    // Texts, the check box and the slider sit on the panel: they take its colour rather
    // than the system's face colour, which would show as boxes on the skin.
    if ((nCtlColor == CTLCOLOR_STATIC || nCtlColor == CTLCOLOR_BTN) && m_brPanel.m_hObject)
    {
        ::SetBkColor(hDC, m_crPanel);
        // The system only borrows this brush and does not delete it, so it has to stay a member
        // that outlives the painting.
        return m_brPanel;
    }
    return CDialog::OnCtlColor(hDC, hWndChild, nCtlColor);
}

void CCachePropertiesDialog::OnDestroy()
{
    CDialog::OnDestroy();
    // The order matters: a bitmap cannot be deleted while it is selected into a DC, so the old one
    // goes back first, then the DC goes, then the skin. The cleared handles make a late erase copy
    // nothing.
    if (hMemDC)
    {
        if (hBackBuffer)
            ::SelectObject(hMemDC, hBackBuffer);
        ::DeleteDC(hMemDC);
        hMemDC = nullptr;
        hBackBuffer = nullptr;
    }
    if (hBackground)
    {
        ::DeleteObject(hBackground);
        hBackground = nullptr;
    }
}

// The third picture, for the focus, is left out for each button. Of the buttons placed here, OK
// alone is given a disabled picture, as it is the one this dialog disables.
void CCachePropertiesDialog::PlaceButton(CBitmapButton& rButton, UINT nUp, UINT nDown, UINT nDisabled, int x, int y)
{
    const BOOL bButtonInit = rButton.LoadBitmaps(nUp, nDown, 0, nDisabled);
    DEBUG_ASSERT(bButtonInit);
    DEBUG_ASSERT((rButton.SetWindowPos(nullptr, x, y, cCacheButtonWidth, cCacheButtonHeight, cuPlaceFlags)) != 0);
}

BOOL CCachePropertiesDialog::OnInitDialog()
{
    // The base call comes first because it attaches the control members, which are used from the
    // next statement on.
    CDialog::OnInitDialog();

    m_SizeSlider.SetRange(0, cnSliderSteps, TRUE);
    // A size between two positions shows the lower one and stays as it is until the slider moves.
    const uint32_t uAboveMin = m_uSelectedSizeMB > m_uMinSizeMB ? m_uSelectedSizeMB - m_uMinSizeMB : 0;
    // With a minimum of 64, a step of 32 and a cache of 150 MB, 86 / 32 puts the slider at 2, the
    // place of 128 MB, while the selected size remains 150.
    const uint32_t uPos = uAboveMin / m_uStepMB;
    m_SizeSlider.SetPos(static_cast<int>(uPos > static_cast<uint32_t>(cnSliderSteps) ? cnSliderSteps : uPos));

    for (const SPlace& rPlace : caPlaces)
        DEBUG_ASSERT((::SetWindowPos(GetDlgItem(rPlace.nID), nullptr, rPlace.x, rPlace.y, rPlace.cx, rPlace.cy,
                                     cuPlaceFlags)) != 0);
    PlaceButton(m_ok, IDB_LARGE_OK_UP, IDB_LARGE_OK_DOWN, IDB_LARGE_OK_DISABLED, cCacheOkX, cCacheButtonY);
    PlaceButton(m_cancel, IDB_LARGE_CANCEL_UP, IDB_LARGE_CANCEL_DOWN, 0, cCacheCanX, cCacheButtonY);
    PlaceButton(m_Flush, IDB_CACHE_FLUSH_UP, IDB_CACHE_FLUSH_DOWN, 0, cCacheFlushX, cCacheButtonY);
    PlaceButton(m_Repair, IDB_CACHE_REPAIR_UP, IDB_CACHE_REPAIR_DOWN, 0, cCacheRepairX, cCacheButtonY);
    PlaceButton(m_Details, IDB_CACHE_DETAILS_UP, IDB_CACHE_DETAILS_DOWN, 0, cCacheDetailsX, cCacheDetailsY);

    // The folder of the client's program, where the analysis tool lies beside it.
    char szModule[MAX_PATH] = {};
    // When no module of that name is loaded in this process the handle is null, and the next call
    // then gives the path of the running program instead.
    HMODULE hClient = ::GetModuleHandleA(m_sClientExe.c_str());
    const DWORD dwLength = ::GetModuleFileNameA(hClient, szModule, sizeof szModule);
    // A path that does not fit fills the buffer and returns its full size; it is dropped rather
    // than used cut short.
    m_sModuleDir.assign(szModule, dwLength < sizeof szModule ? dwLength : 0);
    // Keeps the trailing backslash, so a file name can be appended directly: "C:\App\Tavon.exe"
    // becomes "C:\App\". Without any backslash npos + 1 wraps to 0 and the string is emptied.
    m_sModuleDir.erase(m_sModuleDir.find_last_of('\\') + 1);

    m_brUsed.CreateSolidBrush(RGB(0, 0, 0));
    m_brFree.CreateSolidBrush(RGB(192, 192, 192));
    m_brFull.CreateSolidBrush(RGB(255, 0, 0));
    // Read after the controls have been moved to their places. The three controls serve as
    // markers: the chart and the colour keys are drawn on the dialog itself, in these rectangles.
    m_rcChart = ClientRectOf(m_hWnd, IDC_CACHE_CHART);
    m_rcFreeKey = ClientRectOf(m_hWnd, IDC_CACHE_FREE_KEY);
    m_rcUsedKey = ClientRectOf(m_hWnd, IDC_CACHE_USED_KEY);
    // The slice starts at the leftmost point of the circle, at half its height: for the chart's
    // place in the table that is (355, 315).
    m_ptSliceStart.x = m_rcChart.left;
    m_ptSliceStart.y = m_rcChart.top + (m_rcChart.bottom - m_rcChart.top) / 2;

    // The measuring must come first, as both calls after it work from the drive's figures.
    MeasureDrive();
    UpdateTexts();
    ComputeSlice();

    // This block shows controls and hides none, so it cannot undo the Cancel button that
    // UpdateTexts has just shown for a full disk.
    if (m_bNewCache)
    {
        ::ShowWindow(GetDlgItem(IDC_CACHE_START_LOADING), SW_SHOW);
        if (!m_bNoCancel)
            m_cancel.ShowWindow(SW_SHOW);
    }
    else
    {
        if (!m_bNoCancel)
        {
            m_Repair.ShowWindow(SW_SHOW);
            m_Flush.ShowWindow(SW_SHOW);
        }
        DEBUG_ASSERT(!m_sModuleDir.empty());
        DEBUG_ASSERT(!m_sQuandelExe.empty());
        if (::GetFileAttributesA((m_sModuleDir + m_sQuandelExe).c_str()) != INVALID_FILE_ATTRIBUTES)
            m_Details.ShowWindow(SW_SHOW);
    }

    DEBUG_ASSERT((SetWindowPos(nullptr, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight, SWP_NOMOVE | cuPlaceFlags)) != 0);
    CenterWindow();
    return TRUE;
}

// The measured free space already allows for the existing cache, so only the growth counts. With
// 300 MB free, an original size of 200 and a selection of 600, the growth is 400 and the free
// space afterwards -100: the disk is full. A smaller selection gives a negative growth and adds
// free space. Sets m_bDiskFull, so it must run before the chart is drawn.
void CCachePropertiesDialog::UpdateTexts()
{
    const long long nGrowth = static_cast<long long>(m_uSelectedSizeMB) - static_cast<long long>(m_uOriginalSizeMB);
    const long long nUsed = static_cast<long long>(m_nDiskCapacityMB) - m_nDiskFreeMB + nGrowth;
    const long long nFreeAfter = static_cast<long long>(m_nDiskFreeMB) - nGrowth;

    // A size that leaves exactly 0 MB is still accepted.
    if (nFreeAfter < 0)
    {
        m_bDiskFull = true;
        m_ok.EnableWindow(FALSE);
        // With OK disabled, Cancel is offered even in the form that otherwise has none; it is
        // hidden again once a size fits.
        m_cancel.ShowWindow(SW_SHOW);
    }
    else
    {
        m_bDiskFull = false;
        m_ok.EnableWindow(TRUE);
        // In the creation form without Cancel the dialog must be answered with a size.
        if (!m_bNoCancel)
            m_cancel.ShowWindow(SW_SHOW);
        else
            m_cancel.ShowWindow(SW_HIDE);
    }

    m_CapacityText.SetWindowText(FormatSize("", m_nDiskCapacityMB).c_str());
    m_UsedText.SetWindowText(FormatSize("", nUsed).c_str());
    m_FreeText.SetWindowText(FormatSize("", nFreeAfter).c_str());
    m_SizeText.SetWindowText(FormatSize("Cache Size: ", m_uSelectedSizeMB).c_str());
    m_DriveGroup.SetWindowText(("Current Drive :   " + m_sCacheDir.substr(0, 3)).c_str());
    m_FolderText.SetWindowText(("Cache folder is : " + m_sCacheDir).c_str());
}

// Turns the used share into a point on the circle, going clockwise from the left. A quarter used
// gives an angle of pi / 2, so the end lies at the top: (405, 265) for a circle of radius 50
// around (405, 315). The sine is subtracted because y grows downwards on the screen.
void CCachePropertiesDialog::ComputeSlice()
{
    const long long nGrowth = static_cast<long long>(m_uSelectedSizeMB) - static_cast<long long>(m_uOriginalSizeMB);
    const double dUsed = static_cast<double>(static_cast<long long>(m_nDiskCapacityMB) - m_nDiskFreeMB + nGrowth);
    const int nRadius = (m_rcChart.right - m_rcChart.left) / 2;
    const double dPi = 3.14159265358979323846;
    // A drive that could not be measured has capacity 0; the angle is then 0 instead of a division
    // by zero.
    const double dAngle = m_nDiskCapacityMB > 0 ? 2.0 * dPi * dUsed / m_nDiskCapacityMB : 0.0;
    m_ptSliceEnd.x = m_rcChart.left + nRadius + static_cast<int>(std::cos(dPi - dAngle) * nRadius);
    m_ptSliceEnd.y = m_rcChart.top + nRadius - static_cast<int>(std::sin(dPi - dAngle) * nRadius);
}

// Draws at once, outside WM_PAINT and without an erase, so the chart follows the slider without
// flicker. That works because the new circle covers the old one completely.
void CCachePropertiesDialog::DrawChart()
{
    CClientDC dc(m_hWnd);
    DrawChart(dc);
}

void CCachePropertiesDialog::DrawChart(HDC hDC)
{
    if (!hDC)
        return;
    // The former brush and pen are put back at the end, so that none of the dialog's own brushes
    // is still selected when the caller's DC goes.
    HGDIOBJ hOldBrush = ::SelectObject(hDC, m_brUsed);
    HGDIOBJ hOldPen = ::SelectObject(hDC, ::GetStockObject(BLACK_PEN));

    const RECT* apKeys[] = { &m_rcUsedKey, &m_rcFreeKey };
    const CBrush* apKeyBrushes[] = { &m_brUsed, &m_brFree };
    for (int i = 0; i < 2; ++i)
    {
        // FillRect leaves out the right and bottom edges, hence the - 1 for the outline. LineTo
        // leaves out its last point, which the following line then draws, and the last line ends
        // where the first began.
        const RECT& rc = *apKeys[i];
        ::FillRect(hDC, &rc, *apKeyBrushes[i]);
        ::MoveToEx(hDC, rc.left, rc.top, nullptr);
        ::LineTo(hDC, rc.right - 1, rc.top);
        ::LineTo(hDC, rc.right - 1, rc.bottom - 1);
        ::LineTo(hDC, rc.left, rc.bottom - 1);
        ::LineTo(hDC, rc.left, rc.top);
    }

    // The whole circle is painted as free space first and the used part is laid over it. Pie runs
    // counterclockwise from its first radius to its second, so the slice end is passed before the
    // start.
    if (!m_bDiskFull)
    {
        ::SelectObject(hDC, m_brFree);
        ::Ellipse(hDC, m_rcChart.left, m_rcChart.top, m_rcChart.right, m_rcChart.bottom);
        const long long nGrowth = static_cast<long long>(m_uSelectedSizeMB) - static_cast<long long>(m_uOriginalSizeMB);
        const long long nUsed = static_cast<long long>(m_nDiskCapacityMB) - m_nDiskFreeMB + nGrowth;
        // With nothing used the two radii meet, and a pie between equal radii is the whole circle.
        if (nUsed > 0)
        {
            ::SelectObject(hDC, m_brUsed);
            // In this branch it means that nothing is left free. The slice would end where it
            // starts, so the circle is filled without relying on the rounded points.
            if (nUsed >= m_nDiskCapacityMB)
                ::Ellipse(hDC, m_rcChart.left, m_rcChart.top, m_rcChart.right, m_rcChart.bottom);
            else
                ::Pie(hDC, m_rcChart.left, m_rcChart.top, m_rcChart.right, m_rcChart.bottom, m_ptSliceEnd.x,
                      m_ptSliceEnd.y, m_ptSliceStart.x, m_ptSliceStart.y);
        }
    }
    else
    {
        ::SelectObject(hDC, m_brFull);
        ::Ellipse(hDC, m_rcChart.left, m_rcChart.top, m_rcChart.right, m_rcChart.bottom);
        RECT rcText = m_rcChart;
        // The text is drawn without a background box, so the red shows around the letters.
        const int nOldMode = ::SetBkMode(hDC, TRANSPARENT);
        HGDIOBJ hOldFont = ::SelectObject(hDC, GetFont() ? static_cast<HGDIOBJ>(GetFont()) : ::GetStockObject(DEFAULT_GUI_FONT));
        ::DrawTextA(hDC, " Disk Full ", -1, &rcText, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        ::SelectObject(hDC, hOldFont);
        ::SetBkMode(hDC, nOldMode);
    }
    ::SelectObject(hDC, hOldPen);
    ::SelectObject(hDC, hOldBrush);
}

void CCachePropertiesDialog::OnPaint()
{
    // Constructing this DC marks the window as painted; without it WM_PAINT would keep coming,
    // even if there were nothing to draw.
    CPaintDC dc(m_hWnd);
    DrawChart(dc);
}

BOOL CCachePropertiesDialog::OnEraseBkgnd(HDC hDC)
{
    ASSERT_PRE_CONDITION("NonNullDcPtrParam", hDC != nullptr);
    // Without a skin, or once OnDestroy has run, hMemDC is null and nothing is copied.
    if (hDC && hMemDC)
        ::BitBlt(hDC, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight, hMemDC, 0, 0, SRCCOPY);
    return FALSE;
}

void CCachePropertiesDialog::OnHScroll(UINT, UINT, HWND hScrollBar)
{
    ASSERT_PRE_CONDITION("NotificationIsForSlider", hScrollBar == m_SizeSlider.m_hWnd);
    if (hScrollBar != m_SizeSlider.m_hWnd)
        return;
    // The position is asked of the slider because the one in the message is meaningful just for
    // drags of the thumb, not for arrow keys or clicks on the track.
    int nPos = m_SizeSlider.GetPos();
    if (nPos < 0)
        nPos = 0;
    if (nPos > cnSliderSteps)
        nPos = cnSliderSteps;
    // With a minimum of 64 and a step of 32, position 3 gives 160 MB. The first move thus replaces
    // a size that lay between two steps by one that lies on a step.
    m_uSelectedSizeMB = m_uMinSizeMB + static_cast<uint32_t>(nPos) * m_uStepMB;
    // The texts come first because they decide whether the disk is full; the chart needs that and
    // the new slice end.
    UpdateTexts();
    ComputeSlice();
    DrawChart();
}

void CCachePropertiesDialog::OnLButtonDown(UINT nFlags, POINT point)
{
    CDialog::OnLButtonDown(nFlags, point);
    // No caption: a press anywhere drags the window as if it were one.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
}

// TRUE ends the handling of a command here. An OK with a size that fits, and whatever else is not
// dealt with here, goes on to the base class.
BOOL CCachePropertiesDialog::OnCmdMsg(UINT nID, int nCode)
{
    if (nCode == BN_CLICKED)
    {
        switch (nID)
        {
        case IDOK:
            // Enter reaches OK even while the button is disabled for a size that does not fit.
            if (m_bDiskFull)
                return TRUE;
            break;
        case IDC_CACHE_FLUSH:
            OnFlushCache();
            return TRUE;
        case IDC_CACHE_REPAIR:
            OnRepairCache();
            return TRUE;
        case IDC_CACHE_DETAILS:
            OnDetails();
            return TRUE;
        default:
            break;
        }
    }
    return CDialog::OnCmdMsg(nID, nCode);
}

void CCachePropertiesDialog::OnFlushCache()
{
    // The command runs before RunCacheCommand returns, so capturing this is enough.
    RunCacheCommand([this] { m_pManager->FlushCache(m_App); }, "The " + m_App.Name + " cache has been flushed.");
}

void CCachePropertiesDialog::OnRepairCache()
{
    RunCacheCommand([this] { m_pManager->RepairCache(m_App, false); }, CCacheRepairDlg::RepairedText(m_App.Name));
}

// Shared course of flush and repair: the closing message appears only if the command returned
// normally. Cancellation is caught ahead of std::runtime_error, so it is never shown as a failure
// even if it derives from it. Exceptions of other kinds pass through to the caller.
void CCachePropertiesDialog::RunCacheCommand(const std::function<void()>& fnCommand, const std::string& sDone)
{
    DEBUG_ASSERT(m_pManager != 0);
    if (!m_pManager)
        return;
    try
    {
        // Its scope ends with the try block, also on an exception, so the normal cursor is back
        // before a message box opens.
        CWaitCursor wait;
        fnCommand();
    }
    catch (const CUserCancelledException&)
    {
        // The user ended it (a new cache's folder or size left unchosen): nothing was done.
        return;
    }
    catch (const std::runtime_error& e)
    {
        CErrorDlg(this).DoModal(FailureText(e).c_str(), MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    // The command may have taken a while behind the wait cursor: the user learns it is over.
    CErrorDlg(this).DoModal(sDone.c_str(), MB_OK | MB_ICONINFORMATION);
}

// Works in two stages: loading for the application is switched off if the user agrees, then the
// tool is started on the cache file. If loading is already off, no question is asked.
void CCachePropertiesDialog::OnDetails()
{
    DEBUG_ASSERT(!m_sModuleDir.empty());
    DEBUG_ASSERT(!m_sQuandelExe.empty());
    DEBUG_ASSERT(!m_sCacheName.empty());
    DEBUG_ASSERT(m_pManager != 0);
    if (!m_pManager)
        return;
    const std::string sTool = m_sModuleDir + m_sQuandelExe;
    const std::string sCacheFile = m_sCacheDir + "\\" + m_sCacheName;

    if (m_pManager->IsLoadingEnabled(m_App.GetAppId()))
    {
        if (CErrorDlg(this).DoModal("Running Quandel.exe is going to disable caching.\nDo you want to proceed?",
                                    MB_YESNO | MB_ICONINFORMATION) != IDYES)
            return;
        // Declared outside the inner block, so the wait cursor is gone before the result is looked
        // at and a box may open.
        bool bStopped;
        {
            CWaitCursor wait;
            bStopped = m_pManager->DisableApp(m_App, true);
        }
        DEBUG_ASSERT(!m_pManager->IsLoadingEnabled(m_App.GetAppId()));
        // The tool must not read a file that the loader is still writing.
        if (!bStopped)
        {
            CErrorDlg(this).DoModal("Loading of the cache did not stop in time.\nPlease try again.",
                                    MB_OK | MB_ICONEXCLAMATION);
            return;
        }
    }

    // The quotes keep paths with spaces in one piece, and the program's path comes first as the
    // tool's own argument zero. CreateProcessA takes a non-const buffer, hence a string of its
    // own.
    std::string sCommandLine = "\"" + sTool + "\" \"" + sCacheFile + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    // Both handles that come back belong to this process and are closed right after the start; the
    // tool runs on, and the dialog does not wait for it.
    PROCESS_INFORMATION pi = {};
    if (::CreateProcessA(sTool.c_str(), &sCommandLine[0], nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr,
                         nullptr, &si, &pi))
    {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        return;
    }
    char szText[1024];
    std::snprintf(szText, sizeof szText, "Could not run %s\nCheck that %s is at the following location : \n %s",
                  m_sQuandelExe.c_str(), m_sQuandelExe.c_str(), sTool.c_str());
    CErrorDlg(this).DoModal(szText, MB_OK | MB_ICONEXCLAMATION);
}

} // namespace Zarn
