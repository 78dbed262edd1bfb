#include "MorvaneProto/Client/Dovrel/InstallDlg.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Framework/DataExchange.h"
#include "MorvaneProto/Client/Dovrel/BitmapToRegion.h"
#include "MorvaneProto/Client/Dovrel/InstallDlgResource.h"

#include <uxtheme.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Zarn {

const UINT ZARN_UWM_INSTALL_STATUS_UPDATE = ::RegisterWindowMessageA("ZARN_UWM_INSTALL_STATUS_UPDATE");
const UINT ZARN_UWM_INSTALL_PROGRESS_INIT = ::RegisterWindowMessageA("ZARN_UWM_INSTALL_PROGRESS_INIT");
const UINT ZARN_UWM_INSTALL_PROGRESS_UPDATE = ::RegisterWindowMessageA("ZARN_UWM_INSTALL_PROGRESS_UPDATE");
const UINT ZARN_UWM_INSTALL_RELEASE = ::RegisterWindowMessageA("ZARN_UWM_INSTALL_RELEASE");

namespace {

// Layout in client pixels.
const int cProgCanX = 380;
const int cProgCanY = 25;
const int cProgCanWidth = 58;
const int cProgCanHeight = 27;
const int cProgBarX = 15;
const int cProgBarY = 13;
const int cProgBarWidth = 130;
const int cProgBarHeight = 28;
const int cProgTxtX = 5;
const int cProgTxtY = 13;
const int cProgressX = 20;
const int cProgressY = 44;
const int cProgressWidth = 350;
const int cProgressHeight = 10;
const int cStatusX = 150;
const int cStatusY = 20;
const int cStatusWidth = 220;
const int cStatusHeight = 20;
// A status of more than one line starts higher, at the top of the background's light panel,
// whose last row is above cPanelBottom; the window grows by what the lines need beyond it, the
// panel stretched by repeating the background's row cStretchRow.
const int cStatusManyLinesY = 17;
const int cPanelBottom = 43;
const int cStretchRow = 30;
// The status's text format, as the control draws it (SS_EDITCONTROL, SS_NOPREFIX).
const UINT cuStatusFormat = DT_LEFT | DT_WORDBREAK | DT_EDITCONTROL | DT_NOPREFIX;

const COLORREF cTransparentColour = RGB(255, 0, 255);
const COLORREF cBarColour = RGB(0, 0, 85);
const COLORREF cBarBackColour = RGB(165, 165, 165);

// The range of a job that gives no total: positions are then percentages.
const uint32_t cuPercentRange = 100;
// A worker setting the bar waits at most this long for the user-interface thread, which may
// have stopped handling messages to wait for that very worker.
const UINT cuSetPercentTimeoutMs = 5000;
// A worker that has neither released the dialog nor ended by then is taken as stuck: the
// dialog ends as cancelled, which also tells the worker to stop.
const DWORD cuReleaseWaitMs = 10 * 60 * 1000;

const UINT cuPlaceFlags = SWP_NOACTIVATE | SWP_NOZORDER;

struct SFreeText
{
    void operator()(char* p) const { std::free(p); }
};
typedef std::unique_ptr<char, SFreeText> TPostedText;

} // namespace

CInstallDlg::CInstallDlg(const std::string& sAppName, CWnd* pParentWnd)
    : CDialog(IDD_INSTALL_DLG, pParentWnd), m_sAppName(sAppName), m_hReleaseDisplayThreadSignal(nullptr),
      m_uTotalBytes(0), m_uCurBytes(0), m_bCancelled(false), m_bComplete(false), m_uKind(0), hBackground(nullptr),
      m_hGrownBackground(nullptr), m_nExtraHeight(0), hTransRegion(nullptr), hBackBuffer(nullptr), hMemDC(nullptr),
      BitmapInfo(), m_Lock(), m_bReleased(false),
      m_uReleasedKind(0), m_uReleasedTotal(0), m_hWndPostTarget(nullptr), m_hWndBar(nullptr), m_bShowing(false), m_nEndRequest(0),
      m_uBarShift(0)
{
    m_hReleaseDisplayThreadSignal = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!m_hReleaseDisplayThreadSignal)
        throw common::CErrorCodeException("Failed to create InstallDlg event", common::CErrorCodeException::eWin32Error);
    ::InitializeCriticalSection(&m_Lock);
    INITCOMMONCONTROLSEX icc = { sizeof icc, ICC_PROGRESS_CLASS };
    ::InitCommonControlsEx(&icc);
}

CInstallDlg::~CInstallDlg()
{
    DEBUG_ASSERT((::CloseHandle(m_hReleaseDisplayThreadSignal)) != 0);
    // Texts posted to a window that went before it handled them.
    for (char* pCopy : m_setPostedCopies)
        std::free(pCopy);
    ::DeleteCriticalSection(&m_Lock);
}

void CInstallDlg::ReleaseDisplayThread(const std::string& sStatus, uint32_t uKind, uint32_t uTotal)
{
    {
        CCriticalSectionLock lock(&m_Lock);
        m_bReleased = true;
        if (!sStatus.empty())
            m_sReleasedStatus = sStatus;
        m_uReleasedKind = uKind;
        m_uReleasedTotal = uTotal;
        if (m_bShowing && m_hWndPostTarget)
            ::PostMessageA(m_hWndPostTarget, ZARN_UWM_INSTALL_RELEASE, 0, 0);
    }
    // A worker's call: no assertion box comes from here. The event lives as long as the dialog.
    ::SetEvent(m_hReleaseDisplayThreadSignal);
}

void CInstallDlg::PostOk()
{
    RequestEnd(IDOK);
}

void CInstallDlg::PostCancel()
{
    RequestEnd(IDCANCEL);
}

void CInstallDlg::RequestEnd(int nResult)
{
    {
        CCriticalSectionLock lock(&m_Lock);
        if (!m_nEndRequest)
            m_nEndRequest = nResult;
        if (m_hWndPostTarget)
            ::PostMessageA(m_hWndPostTarget, WM_COMMAND, MAKEWPARAM(nResult, BN_CLICKED), 0);
    }
    // A worker that ends before it released the dialog must not leave the initialisation
    // waiting for a release that will never come.
    ::SetEvent(m_hReleaseDisplayThreadSignal);
}

void CInstallDlg::PostStatus(const std::string& sStatus)
{
    PostToWindow(ZARN_UWM_INSTALL_STATUS_UPDATE, sStatus.size(), CopyForPost(sStatus));
}

void CInstallDlg::PostProgressInit(uint32_t uTotal)
{
    ASSERT_PRE_CONDITION("NotYetInitialized", m_uTotalBytes == 0 && m_uCurBytes == 0);
    ASSERT_PRE_CONDITION("FileCountInRange", uTotal < 32767);
    PostToWindow(ZARN_UWM_INSTALL_PROGRESS_INIT, uTotal, nullptr);
}

void CInstallDlg::PostFileProgress(const std::string& sFileName, uint32_t uStep)
{
    // A worker's call, with a name from the server's manifest: an empty one shows as such,
    // with no assertion box off the window's thread.
    PostToWindow(ZARN_UWM_INSTALL_PROGRESS_UPDATE, uStep, CopyForPost(sFileName));
}

void CInstallDlg::SetPercent(uint32_t uValue)
{
    // A worker's call: a value past the end shows as full, with no assertion box.
    if (uValue > 100)
        uValue = 100;
    HWND hWndBar;
    {
        CCriticalSectionLock lock(&m_Lock);
        hWndBar = m_hWndBar;
    }
    // Sent outside the lock: the window's destruction takes it on the other thread.
    DWORD_PTR uResult = 0;
    if (hWndBar)
        ::SendMessageTimeoutA(hWndBar, PBM_SETPOS, uValue, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG, cuSetPercentTimeoutMs,
                              &uResult);
}

char* CInstallDlg::CopyForPost(const std::string& sText)
{
    if (sText.empty())
        return nullptr;
    char* pCopy = static_cast<char*>(std::malloc(sText.size() + 1));
    if (!pCopy)
        return nullptr;
    std::memcpy(pCopy, sText.c_str(), sText.size() + 1);
    CCriticalSectionLock lock(&m_Lock);
    m_setPostedCopies.insert(pCopy);
    return pCopy;
}

char* CInstallDlg::TakePostedCopy(LPARAM lParam)
{
    char* pCopy = reinterpret_cast<char*>(lParam);
    CCriticalSectionLock lock(&m_Lock);
    auto iter = m_setPostedCopies.find(pCopy);
    if (iter == m_setPostedCopies.end())
        return nullptr;
    m_setPostedCopies.erase(iter);
    return pCopy;
}

void CInstallDlg::PostToWindow(UINT uMsg, WPARAM wParam, char* pCopy)
{
    CCriticalSectionLock lock(&m_Lock);
    if (m_hWndPostTarget && ::PostMessageA(m_hWndPostTarget, uMsg, wParam, reinterpret_cast<LPARAM>(pCopy)))
        return;
    if (pCopy)
    {
        m_setPostedCopies.erase(pCopy);
        std::free(pCopy);
    }
}

void CInstallDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDCANCEL, m_CancelButton);
    DDX_Control(pDX, IDC_INSTALL_PROGRESS, m_ProgressCtrl);
    DDX_Text(pDX, IDC_INSTALL_STATUS, m_sStatus);
}

int CInstallDlg::StatusTextHeight(const std::string& sStatus)
{
    HWND hText = ::GetDlgItem(m_hWnd, IDC_INSTALL_STATUS);
    HDC hDC = hText ? ::GetDC(hText) : nullptr;
    if (hDC == nullptr)
        return 0;
    HGDIOBJ hOldFont = ::SelectObject(hDC, reinterpret_cast<HGDIOBJ>(::SendMessageA(hText, WM_GETFONT, 0, 0)));
    RECT rc = { 0, 0, cStatusWidth, 0 };
    ::DrawTextA(hDC, sStatus.c_str(), static_cast<int>(sStatus.size()), &rc, DT_CALCRECT | cuStatusFormat);
    if (hOldFont != nullptr)
        ::SelectObject(hDC, hOldFont);
    ::ReleaseDC(hText, hDC);
    return rc.bottom - rc.top;
}

void CInstallDlg::ShowStatus(bool bMayShrink)
{
    DEBUG_ASSERT((UpdateData(FALSE)) != 0);
    HWND hText = ::GetDlgItem(m_hWnd, IDC_INSTALL_STATUS);
    if (hText == nullptr)
        return;
    const int nNeeded = StatusTextHeight(m_sStatus);
    int nExtra = nNeeded > cStatusHeight ? std::max(0, cStatusManyLinesY + nNeeded - cPanelBottom) : 0;
    if (!bMayShrink)
        nExtra = std::max(nExtra, m_nExtraHeight);
    // No taller than the screen: a text longer than a screen holds (thousands of characters)
    // shows the lines that fit.
    RECT rcWork = {};
    if (::SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcWork, 0) && hBackground != nullptr)
    {
        BITMAP Source = {};
        ::GetObjectA(hBackground, sizeof Source, &Source);
        nExtra = std::min(nExtra, std::max(0, static_cast<int>(rcWork.bottom - rcWork.top - Source.bmHeight)));
    }
    GrowBy(nExtra);
    if (nNeeded <= cStatusHeight && m_nExtraHeight == 0)
    {
        DEBUG_ASSERT(
            (::SetWindowPos(hText, nullptr, cStatusX, cStatusY, cStatusWidth, cStatusHeight, cuPlaceFlags)) != 0);
        return;
    }
    const int nRoom = cPanelBottom + m_nExtraHeight - cStatusManyLinesY;
    DEBUG_ASSERT((::SetWindowPos(hText, nullptr, cStatusX, cStatusManyLinesY, cStatusWidth, std::max(nNeeded, nRoom),
                                 cuPlaceFlags)) != 0);
}

void CInstallDlg::GrowBy(int nExtra)
{
    if (nExtra == m_nExtraHeight || hBackground == nullptr || hMemDC == nullptr)
        return;
    // Nothing of ours stays selected while a bitmap is copied or shaped.
    ::SelectObject(hMemDC, hBackBuffer);
    BITMAP Source = {};
    ::GetObjectA(hBackground, sizeof Source, &Source);
    HBITMAP hGrown = nullptr;
    if (nExtra > 0)
    {
        HDC hScreen = ::GetDC(nullptr);
        hGrown = ::CreateCompatibleBitmap(hScreen, Source.bmWidth, Source.bmHeight + nExtra);
        HDC hFrom = ::CreateCompatibleDC(hScreen);
        HDC hTo = ::CreateCompatibleDC(hScreen);
        ::ReleaseDC(nullptr, hScreen);
        if (hGrown && hFrom && hTo)
        {
            const HGDIOBJ hOldFrom = ::SelectObject(hFrom, hBackground);
            const HGDIOBJ hOldTo = ::SelectObject(hTo, hGrown);
            const int nWidth = Source.bmWidth;
            ::BitBlt(hTo, 0, 0, nWidth, cStretchRow, hFrom, 0, 0, SRCCOPY);
            ::SetStretchBltMode(hTo, COLORONCOLOR);
            ::StretchBlt(hTo, 0, cStretchRow, nWidth, nExtra, hFrom, 0, cStretchRow, nWidth, 1, SRCCOPY);
            ::BitBlt(hTo, 0, cStretchRow + nExtra, nWidth, Source.bmHeight - cStretchRow, hFrom, 0, cStretchRow,
                     SRCCOPY);
            ::SelectObject(hFrom, hOldFrom);
            ::SelectObject(hTo, hOldTo);
        }
        else if (hGrown)
        {
            ::DeleteObject(hGrown);
            hGrown = nullptr;
        }
        if (hFrom)
            ::DeleteDC(hFrom);
        if (hTo)
            ::DeleteDC(hTo);
    }
    // A background that cannot grow leaves the window as it is; the text then shows what fits.
    HBITMAP hShown = nExtra > 0 ? hGrown : hBackground;
    if (hShown == nullptr)
    {
        ::SelectObject(hMemDC, m_hGrownBackground ? m_hGrownBackground : hBackground);
        return;
    }
    HRGN hRegion = BitmapToRegion(hShown, cTransparentColour);
    if (hRegion && !::SetWindowRgn(m_hWnd, hRegion, TRUE))
        ::DeleteObject(hRegion);
    ::SelectObject(hMemDC, hShown);
    DEBUG_ASSERT((::GetObjectA(hShown, sizeof BitmapInfo, &BitmapInfo)) != 0);
    if (m_hGrownBackground)
        ::DeleteObject(m_hGrownBackground);
    m_hGrownBackground = hGrown;
    m_nExtraHeight = nExtra;

    // The panel grew below the status: the bar stays under it, the banner and Cancel beside it.
    // A window that grows while it shows keeps its place, moved up only as far as it must to
    // stay on the screen.
    DEBUG_ASSERT((SetWindowPos(nullptr, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight, SWP_NOMOVE | cuPlaceFlags)) != 0);
    RECT rcWindow = {};
    RECT rcWork = {};
    if (::GetWindowRect(m_hWnd, &rcWindow) && ::SystemParametersInfoA(SPI_GETWORKAREA, 0, &rcWork, 0) &&
        rcWindow.bottom > rcWork.bottom)
    {
        const LONG lTop = std::max(rcWork.top, rcWindow.top - (rcWindow.bottom - rcWork.bottom));
        const int nTop = static_cast<int>(lTop);
        SetWindowPos(nullptr, rcWindow.left, nTop, 0, 0, SWP_NOSIZE | cuPlaceFlags);
    }
    DEBUG_ASSERT((m_CancelButton.SetWindowPos(nullptr, cProgCanX, cProgCanY + nExtra / 2, 0, 0,
                                              SWP_NOSIZE | cuPlaceFlags)) != 0);
    if (m_TextPanel.m_hWnd)
        DEBUG_ASSERT((m_TextPanel.SetWindowPos(nullptr, cProgTxtX, cProgTxtY + nExtra / 2, 0, 0,
                                               SWP_NOSIZE | cuPlaceFlags)) != 0);
    DEBUG_ASSERT((m_ProgressCtrl.SetWindowPos(nullptr, cProgressX, cProgressY + nExtra, 0, 0,
                                              SWP_NOSIZE | cuPlaceFlags)) != 0);
    ::RedrawWindow(m_hWnd, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_ALLCHILDREN);
}

int CInstallDlg::OnCreate(CREATESTRUCTA* pCreateStruct)
{
    ASSERT_PRE_CONDITION("NonNullCreateStructParam", pCreateStruct != nullptr);
    if (CDialog::OnCreate(pCreateStruct) == -1)
        return -1;

    HINSTANCE hInstance = pCreateStruct ? pCreateStruct->hInstance : ::GetModuleHandleA(nullptr);
    hBackground = static_cast<HBITMAP>(::LoadImageA(hInstance, MAKEINTRESOURCEA(IDB_INSTALL_BACKGROUND), IMAGE_BITMAP,
                                                    0, 0, LR_CREATEDIBSECTION));
    DEBUG_ASSERT(hBackground != nullptr);

    // Built before the bitmap goes into the drawing context: a bitmap can be selected into
    // one context only.
    hTransRegion = BitmapToRegion(hBackground, cTransparentColour);
    if (hTransRegion)
    {
        const BOOL bRegionSet = ::SetWindowRgn(m_hWnd, hTransRegion, TRUE);
        DEBUG_ASSERT(bRegionSet);
        if (!bRegionSet)
        {
            // Still ours: the window takes a region only when it accepts it.
            ::DeleteObject(hTransRegion);
            hTransRegion = nullptr;
        }
    }
    if (hBackground)
    {
        DEBUG_ASSERT((::GetObjectA(hBackground, sizeof BitmapInfo, &BitmapInfo)) != 0);
        hMemDC = ::CreateCompatibleDC(nullptr);
        DEBUG_ASSERT(hMemDC != nullptr);
        if (hMemDC)
        {
            hBackBuffer = ::SelectObject(hMemDC, hBackground);
            DEBUG_ASSERT(hBackBuffer != nullptr);
        }
    }
    return 0;
}

void CInstallDlg::OnDestroy()
{
    {
        // From here on the worker side posts and sends nothing.
        CCriticalSectionLock lock(&m_Lock);
        m_hWndPostTarget = nullptr;
        m_hWndBar = nullptr;
        m_bShowing = false;
    }
    CDialog::OnDestroy();
    if (hMemDC)
    {
        if (hBackBuffer)
            DEBUG_ASSERT((::SelectObject(hMemDC, hBackBuffer)) != 0);
        ::DeleteDC(hMemDC);
        hMemDC = nullptr;
        hBackBuffer = nullptr;
    }
    if (hBackground)
    {
        DEBUG_ASSERT((::DeleteObject(hBackground)) != 0);
        hBackground = nullptr;
    }
    if (m_hGrownBackground)
    {
        DEBUG_ASSERT((::DeleteObject(m_hGrownBackground)) != 0);
        m_hGrownBackground = nullptr;
    }
    m_nExtraHeight = 0;
    m_bmpBanner.DeleteObject();
}

BOOL CInstallDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(WindowTitle().c_str());

    {
        // Posts made while the initialisation waits are handled once it is done.
        CCriticalSectionLock lock(&m_Lock);
        m_hWndPostTarget = m_hWnd;
    }
    // Set by the release or by the worker's end (its cancel guard posts Cancel on every
    // early exit), so this wait normally lasts no longer than the worker. The bound is
    // generous: a worker may open and check a cache file before it knows what to show.
    const DWORD dwWait = ::WaitForSingleObject(m_hReleaseDisplayThreadSignal, cuReleaseWaitMs);
    DEBUG_ASSERT(dwWait == WAIT_OBJECT_0 || dwWait == WAIT_TIMEOUT);

    int nEndRequest;
    {
        CCriticalSectionLock lock(&m_Lock);
        if (dwWait != WAIT_OBJECT_0 && !m_nEndRequest)
            m_nEndRequest = IDCANCEL;
        nEndRequest = m_nEndRequest;
        if (m_bReleased)
        {
            if (!m_sReleasedStatus.empty())
                m_sStatus = m_sReleasedStatus;
            m_uKind = m_uReleasedKind;
            m_uTotalBytes = m_uReleasedTotal;
        }
    }
    if (nEndRequest)
    {
        // The worker is done already, perhaps without ever releasing the dialog.
        if (nEndRequest == IDCANCEL)
            m_bCancelled = true;
        EndDialog(nEndRequest);
        return TRUE;
    }

    DEBUG_ASSERT((m_CancelButton.LoadBitmaps(IDB_SMALL_CANCEL_UP, IDB_SMALL_CANCEL_DOWN)) != 0);
    DEBUG_ASSERT((m_CancelButton.SetWindowPos(nullptr, cProgCanX, cProgCanY, cProgCanWidth, cProgCanHeight,
                                              cuPlaceFlags)) != 0);

    DEBUG_ASSERT((m_TextPanel.CreateEx(0, "STATIC", "", WS_CHILD | WS_VISIBLE | SS_BITMAP | SS_CENTERIMAGE, cProgBarX,
                                       cProgBarY, cProgBarWidth, cProgBarHeight, m_hWnd, IDC_INSTALL_BANNER)) != 0);

    DEBUG_ASSERT((m_ProgressCtrl.SetWindowPos(nullptr, cProgressX, cProgressY, cProgressWidth, cProgressHeight,
                                              cuPlaceFlags)) != 0);
    DEBUG_ASSERT((::SetWindowPos(GetDlgItem(IDC_INSTALL_STATUS), nullptr, cStatusX, cStatusY, cStatusWidth,
                                 cStatusHeight, cuPlaceFlags)) != 0);

    ShowBanner();
    DEBUG_ASSERT((m_TextPanel.SetWindowPos(nullptr, cProgTxtX, cProgTxtY, 0, 0, SWP_NOSIZE | cuPlaceFlags)) != 0);

    SetBarRange(m_uTotalBytes);
    m_ProgressCtrl.SetPos(0);
    // A visual style would draw the bar in its own colours.
    ::SetWindowTheme(m_ProgressCtrl.m_hWnd, L" ", L" ");
    m_ProgressCtrl.SetBarColor(cBarColour);
    m_ProgressCtrl.SetBkColor(cBarBackColour);

    // The whole status, the window grown to show it; then the window takes its size.
    ShowStatus(true);

    DEBUG_ASSERT((SetWindowPos(nullptr, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight, SWP_NOMOVE | cuPlaceFlags)) != 0);
    CenterWindow();

    {
        CCriticalSectionLock lock(&m_Lock);
        m_hWndBar = m_ProgressCtrl.m_hWnd;
        m_bShowing = true;
    }
    return TRUE;
}

void CInstallDlg::ShowBanner()
{
    UINT uBanner = 0;
    switch (m_uKind)
    {
    case eKindBuilding:
        uBanner = IDB_BANNER_BUILDING;
        break;
    case eKindInstalling:
        uBanner = IDB_BANNER_INSTALLING;
        break;
    case eKindDownloading:
        uBanner = IDB_BANNER_DOWNLOADING;
        break;
    case eKindLoading:
        uBanner = IDB_BANNER_LOADING;
        break;
    case eKindUpdating:
        uBanner = IDB_BANNER_UPDATING;
        break;
    default:
        DEBUG_ASSERT(false);
        break;
    }
    m_bmpBanner.DeleteObject();
    if (uBanner)
    {
        DEBUG_ASSERT((m_bmpBanner.LoadBitmap(uBanner)) != 0);
        m_TextPanel.SetBitmap(m_bmpBanner);
    }
}

std::string CInstallDlg::WindowTitle() const
{
    return m_sTitle.empty() ? "Loading " + m_sAppName + " minimum footprint" : m_sTitle;
}

void CInstallDlg::Rearm(const std::string& sAppName, const std::string& sTitle, const std::string& sStatus,
                        uint32_t uKind)
{
    {
        CCriticalSectionLock lock(&m_Lock);
        m_nEndRequest = 0;
        m_bReleased = true;
        if (!sStatus.empty())
            m_sReleasedStatus = sStatus;
        m_uReleasedKind = uKind;
        m_uReleasedTotal = 0;
    }
    DEBUG_ASSERT((::SetEvent(m_hReleaseDisplayThreadSignal)) != 0);
    m_bCancelled = false;
    m_bComplete = false;
    m_sAppName = sAppName;
    m_sTitle = sTitle;
    if (!m_hWnd)
        return;
    SetWindowText(WindowTitle().c_str());
    if (!sStatus.empty())
        m_sStatus = sStatus;
    m_uKind = uKind;
    ShowBanner();
    m_uTotalBytes = 0;
    m_uCurBytes = 0;
    SetBarRange(0);
    m_ProgressCtrl.SetPos(0);
    // A Cancel greyed while the previous job finished is this job's again.
    m_CancelButton.EnableWindow(TRUE);
    ShowStatus(true);
}

void CInstallDlg::ShowFinishing(const std::string& sStatus)
{
    if (!m_hWnd)
        return;
    m_CancelButton.EnableWindow(FALSE);
    m_sStatus = sStatus;
    ShowStatus(false);
    ::UpdateWindow(m_hWnd);
}

void CInstallDlg::SetBarRange(uint32_t uTotal)
{
    m_uBarShift = uTotal > static_cast<uint32_t>(INT_MAX) ? 1 : 0;
    const uint32_t uUpper = uTotal == 0 ? cuPercentRange : uTotal >> m_uBarShift;
    m_ProgressCtrl.SetRange32(0, static_cast<int>(uUpper));
}

void CInstallDlg::ShowBarPosition()
{
    const uint32_t uTotal = m_uTotalBytes;
    const uint32_t uCur = m_uCurBytes;
    const uint32_t uShown = (uCur < uTotal ? uCur : uTotal) >> m_uBarShift;
    m_ProgressCtrl.SetPos(static_cast<int>(uShown));
}

void CInstallDlg::OnOK()
{
    int nEndRequest;
    {
        CCriticalSectionLock lock(&m_Lock);
        nEndRequest = m_nEndRequest;
    }
    // Only the worker says the job is done; Enter in the dialog does not.
    if (nEndRequest != IDOK)
        return;
    CDialog::OnOK();
}

void CInstallDlg::OnCancel()
{
    m_bCancelled = true;
    CDialog::OnCancel();
}

LRESULT CInstallDlg::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == ZARN_UWM_INSTALL_STATUS_UPDATE)
        return OnStatusUpdate(wParam, lParam);
    if (uMsg == ZARN_UWM_INSTALL_PROGRESS_INIT)
        return OnProgressInit(wParam, lParam);
    if (uMsg == ZARN_UWM_INSTALL_PROGRESS_UPDATE)
        return OnProgressUpdate(wParam, lParam);
    if (uMsg == ZARN_UWM_INSTALL_RELEASE)
        return OnRelease(wParam, lParam);
    return CDialog::WindowProc(uMsg, wParam, lParam);
}

LRESULT CInstallDlg::OnStatusUpdate(WPARAM wParam, LPARAM lParam)
{
    TPostedText pText(TakePostedCopy(lParam));
    if (!pText)
        return 0;
    const WPARAM uLen = wParam;
    DEBUG_ASSERT(uLen);
    m_sStatus = pText.get();
    ShowStatus(false);
    return 0;
}

LRESULT CInstallDlg::OnRelease(WPARAM, LPARAM)
{
    {
        CCriticalSectionLock lock(&m_Lock);
        if (!m_sReleasedStatus.empty())
            m_sStatus = m_sReleasedStatus;
        m_uKind = m_uReleasedKind;
        m_uTotalBytes = m_uReleasedTotal;
    }
    ShowBanner();
    SetBarRange(m_uTotalBytes);
    ShowBarPosition();
    ShowStatus(true);
    return 0;
}

LRESULT CInstallDlg::OnProgressInit(WPARAM wParam, LPARAM)
{
    m_uTotalBytes = static_cast<uint32_t>(wParam);
    SetBarRange(m_uTotalBytes);
    ShowBarPosition();
    return 0;
}

LRESULT CInstallDlg::OnProgressUpdate(WPARAM wParam, LPARAM lParam)
{
    // The file name travels for the worker's log only; it is not shown.
    TPostedText pFileName(TakePostedCopy(lParam));
    if (m_bCancelled)
        return 0;
    const uint32_t uStep = static_cast<uint32_t>(wParam);
    if (uStep == 0)
    {
        OnCancel();
        return 0;
    }
    const uint32_t uCur = m_uCurBytes;
    m_uCurBytes = uCur > UINT32_MAX - uStep ? UINT32_MAX : uCur + uStep;
    ShowBarPosition();
    DEBUG_ASSERT((UpdateData(FALSE)) != 0);
    if (m_uCurBytes >= m_uTotalBytes)
        m_bComplete = true;
    return 0;
}

BOOL CInstallDlg::OnEraseBkgnd(HDC hDC)
{
    ASSERT_PRE_CONDITION("NonNullDcPtrParam", hDC != nullptr);
    if (hDC && hMemDC)
        DEBUG_ASSERT((::BitBlt(hDC, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight, hMemDC, 0, 0, SRCCOPY)) != 0);
    return FALSE;
}

void CInstallDlg::OnLButtonDown(UINT nFlags, POINT point)
{
    CDialog::OnLButtonDown(nFlags, point);
    // No caption: a press anywhere drags the window as if it were one.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
}

} // namespace Zarn
