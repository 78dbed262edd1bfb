#include "MorvaneProto/Client/Dovrel/CacheRepairDlg.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Framework/DataExchange.h"
#include "Framework/DeviceContext.h"
#include "MorvaneProto/Client/Dovrel/CacheRepairDlgResource.h"

namespace Zarn {

const UINT ZARN_UWM_CACHE_REPAIR_DONE = ::RegisterWindowMessageA("ZARN_UWM_CACHE_REPAIR_DONE");

namespace {

// Layout in client pixels.
const int cImageX = 20;
const int cImageY = 19;
const int cTextX = 20;
const int cTextY = 70;
const int cTextWidth = 300;
const int cTextHeight = 100;
const int c1ButtonX = 120;
const int cButtonY = 175;
const int cErrButtonWidth = 115;
const int cErrButtonHeight = 27;

const UINT cuPlaceFlags = SWP_NOACTIVATE | SWP_NOZORDER;

const int cnNoOutcome = -1;

} // namespace

CCacheRepairDlg::CCacheRepairDlg(const std::string& sAppName, CWnd* pParentWnd)
    : CDialog(IDD_CACHE_REPAIR_DLG, pParentWnd),
      m_sText("The " + sAppName + " cache is being repaired.  Please wait."), m_sAppName(sAppName), BitmapInfo(),
      m_bOutcomeShown(false), m_bCancelled(false), m_bCloseOnOutcome(false), m_Lock(), m_hWndPostTarget(nullptr),
      m_nOutcome(cnNoOutcome)
{
    ::InitializeCriticalSection(&m_Lock);
}

CCacheRepairDlg::~CCacheRepairDlg()
{
    ::DeleteCriticalSection(&m_Lock);
}

void CCacheRepairDlg::EnableCancel(const std::function<void()>& fnCancel)
{
    m_fnCancel = fnCancel;
}

void CCacheRepairDlg::CloseOnOutcome()
{
    m_bCloseOnOutcome = true;
}

std::string CCacheRepairDlg::StoppingText(const std::string& sAppName)
{
    return "Stopping the repair of the " + sAppName + " cache.  Please wait.";
}

void CCacheRepairDlg::PostRepairDone(bool bSuccess)
{
    // The outcome is kept rather than waited with: a worker that finishes before the notice
    // shows must not post into nothing, and one whose notice never shows must not wait for it.
    CCriticalSectionLock lock(&m_Lock);
    m_nOutcome = bSuccess ? 1 : 0;
    if (m_hWndPostTarget)
        ::PostMessageA(m_hWndPostTarget, ZARN_UWM_CACHE_REPAIR_DONE, static_cast<WPARAM>(m_nOutcome), 0);
}

std::string CCacheRepairDlg::RepairedText(const std::string& sAppName)
{
    return "The " + sAppName + " cache has been repaired.";
}

void CCacheRepairDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDOK, m_ok);
    DDX_Control(pDX, IDCANCEL, m_cancel);
    DDX_Control(pDX, IDC_REPAIR_ICON, m_IconImage);
    DDX_Text(pDX, IDC_REPAIR_TEXT, m_sText);
}

BOOL CCacheRepairDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    {
        CCriticalSectionLock lock(&m_Lock);
        m_hWndPostTarget = m_hWnd;
        // An outcome that came before the window: handled as if it came now.
        if (m_nOutcome != cnNoOutcome)
            PostMessage(ZARN_UWM_CACHE_REPAIR_DONE, static_cast<WPARAM>(m_nOutcome), 0);
    }

    DEBUG_ASSERT((m_Background.LoadBitmap(IDB_ERROR_BACKGROUND)) != 0);
    if (m_Background.m_hObject)
    {
        DEBUG_ASSERT((m_Background.GetBitmap(&BitmapInfo)) != 0);
        DEBUG_ASSERT((SetWindowPos(nullptr, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight, SWP_NOMOVE | cuPlaceFlags)) != 0);
    }
    CenterWindow();

    DEBUG_ASSERT((m_bmpIconImage.LoadBitmap(IDB_KIND_QUESTION)) != 0);
    m_IconImage.SetBitmap(m_bmpIconImage);
    DEBUG_ASSERT((m_IconImage.SetWindowPos(nullptr, cImageX, cImageY, 0, 0, SWP_NOSIZE | cuPlaceFlags)) != 0);

    DEBUG_ASSERT((::SetWindowPos(GetDlgItem(IDC_REPAIR_TEXT), nullptr, cTextX, cTextY, cTextWidth, cTextHeight,
                                 cuPlaceFlags)) != 0);
    DEBUG_ASSERT((m_ok.LoadBitmaps(IDB_LARGE_OK_UP, IDB_LARGE_OK_DOWN, 0, IDB_LARGE_OK_DISABLED)) != false);
    DEBUG_ASSERT((m_ok.SetWindowPos(nullptr, c1ButtonX, cButtonY, cErrButtonWidth, cErrButtonHeight, cuPlaceFlags)) != 0);
    if (m_fnCancel)
    {
        // While the repair runs the one button the user can press is Cancel, in OK's place;
        // OK takes it back with the outcome.
        DEBUG_ASSERT((m_cancel.LoadBitmaps(IDB_LARGE_CANCEL_UP, IDB_LARGE_CANCEL_DOWN)) != false);
        DEBUG_ASSERT((m_cancel.SetWindowPos(nullptr, c1ButtonX, cButtonY, cErrButtonWidth, cErrButtonHeight,
                                            cuPlaceFlags)) != 0);
        m_ok.ShowWindow(SW_HIDE);
        m_cancel.EnableWindow(TRUE);
        m_cancel.ShowWindow(SW_SHOW);
    }
    return TRUE;
}

void CCacheRepairDlg::OnOK()
{
    // Enter reaches here even while the button is disabled.
    if (m_bOutcomeShown)
        EndDialog(IDOK);
}

void CCacheRepairDlg::OnCancel()
{
    // Escape and the window's close, and Cancel where the owner gave one: only before the
    // outcome, and once. Without a Cancel the notice ends only with OK, after the outcome.
    if (!m_fnCancel || m_bCancelled || m_bOutcomeShown)
        return;
    m_bCancelled = true;
    // No disabled look of its own: the button goes, the text says what happens.
    m_cancel.EnableWindow(FALSE);
    m_cancel.ShowWindow(SW_HIDE);
    m_sText = StoppingText(m_sAppName);
    DEBUG_ASSERT((UpdateData(FALSE)) != 0);
    // The worker reports promptly once its waits are ended; the notice goes with that report.
    m_fnCancel();
}

LRESULT CCacheRepairDlg::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == ZARN_UWM_CACHE_REPAIR_DONE)
        return OnRepairDone(wParam, lParam);
    return CDialog::WindowProc(uMsg, wParam, lParam);
}

LRESULT CCacheRepairDlg::OnRepairDone(WPARAM wParam, LPARAM)
{
    if (m_bOutcomeShown)
        return 0;
    // The user's Cancel is followed by nothing more to read; an owner that tells the outcome
    // itself has nothing shown twice.
    if (m_bCancelled || m_bCloseOnOutcome)
    {
        m_bOutcomeShown = true;
        EndDialog(m_bCancelled ? IDCANCEL : IDOK);
        return 0;
    }
    if (wParam == 1)
        m_sText = RepairedText(m_sAppName);
    else
        m_sText = "Failed to repair the " + m_sAppName + " cache.";
    // The heading follows the outcome: no question stands over an answer.
    CBitmap bmpHeading;
    if (bmpHeading.LoadBitmap(wParam == 1 ? IDB_KIND_INFORMATION : IDB_KIND_ERROR))
    {
        m_IconImage.SetBitmap(bmpHeading);
        m_bmpIconImage.Attach(bmpHeading.Detach());
    }
    m_bOutcomeShown = true;
    if (m_fnCancel)
    {
        m_cancel.ShowWindow(SW_HIDE);
        m_ok.ShowWindow(SW_SHOW);
    }
    m_ok.EnableWindow(TRUE);
    DEBUG_ASSERT((UpdateData(FALSE)) != 0);
    return 0;
}

void CCacheRepairDlg::OnDestroy()
{
    {
        CCriticalSectionLock lock(&m_Lock);
        m_hWndPostTarget = nullptr;
    }
    CDialog::OnDestroy();
}

void CCacheRepairDlg::OnPaint()
{
    CPaintDC dc(m_hWnd);
    dc.DrawBitmap(m_Background, 0, 0);
}

void CCacheRepairDlg::OnLButtonDown(UINT nFlags, POINT point)
{
    CDialog::OnLButtonDown(nFlags, point);
    // No caption: a press anywhere drags the window as if it were one.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
}

} // namespace Zarn
