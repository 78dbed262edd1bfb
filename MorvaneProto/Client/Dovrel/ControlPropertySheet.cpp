#include "MorvaneProto/Client/Dovrel/ControlPropertySheet.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/ActionGate.h"
#include "MorvaneProto/Client/Dovrel/AppsPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ConfigurePropertyPage.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/SkinnedSheet.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/TrayIcon.h"

#include <stdexcept>
#include <string>

namespace Zarn {

namespace {

const UINT s_uIconNotify = ::RegisterWindowMessageA("ZARN_UWM_ICON_NOTIFY");
const UINT s_uIconStartAnimate = ::RegisterWindowMessageA("ZARN_UWM_ICON_START_ANIMATE");
const UINT s_uIconStopAnimate = ::RegisterWindowMessageA("ZARN_UWM_ICON_STOP_ANIMATE");

const char* const cszSheetTitle = "Tavon";
const UINT c_uAnimationFrameMs = 20;
// Looks again whether what ran beneath an Exit has unwound, for an exit that waits for it.
const UINT_PTR c_uExitRetryTimer = 0x7A01;
const UINT c_uExitRetryMs = 50;
// How long an exit waits for that at most: longer than the longest wind-down beneath it (a
// cancelled launch's worker is let run five minutes).
const ULONGLONG c_u64ExitWaitLimitMs = 6 * 60 * 1000;

// Set while it lives.
class CFlagScope
{
public:
    explicit CFlagScope(bool& rbFlag) : m_rbFlag(rbFlag) { m_rbFlag = true; }
    ~CFlagScope() { m_rbFlag = false; }

private:
    CFlagScope(const CFlagScope&) = delete;
    CFlagScope& operator=(const CFlagScope&) = delete;
    bool& m_rbFlag;
};

int ShowBox(const std::string& sText, uint32_t uStyle)
{
    CErrorDlg dlg(nullptr);
    return static_cast<int>(dlg.DoModal(sText.c_str(), uStyle));
}

} // namespace

class CControlPropertySheet::CImpl
{
public:
    CImpl(CControlPropertySheet* pSheet, CAccount* pAccount, bool bBackground)
        : m_pSheet(pSheet), m_bBackground(bBackground), m_hIcon(nullptr), m_AppsPropertyPage(pAccount),
          m_SubscriptionsPropertyPage(pAccount, pSheet), m_ConfigurePropertyPage(pAccount),
          m_AccountPropertyPage(pAccount), m_pAccount(pAccount), m_hWndNotify(nullptr), m_bLoadingBeforeWindow(false)
    {
        ASSERT_PRE_CONDITION("NonNullSheetWeakReference", pSheet != nullptr);
        ::InitializeCriticalSection(&m_csNotify);
        m_hIcon = ::LoadIconA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_TAVON));

        pSheet->AddPage(&m_AppsPropertyPage);
        pSheet->AddPage(&m_SubscriptionsPropertyPage);
        pSheet->AddPage(&m_ConfigurePropertyPage);
        pSheet->AddPage(&m_AccountPropertyPage);
        const BOOL bStartPage = pSheet->SetActivePage(pAccount->GetSubscribedAppCount() != 0 ? 0 : 1);
        DEBUG_ASSERT(bStartPage);

        pAccount->SetCacheIsLoadingCallback(&CControlPropertySheet::CacheIsLoadingCallback, this);
        try
        {
            pAccount->StartCacheLoaders();
        }
        catch (...)
        {
            // The object is not made after all: nothing may call into it.
            pAccount->WithdrawCallbacks(this);
            ::DeleteCriticalSection(&m_csNotify);
            throw;
        }
    }

    ~CImpl()
    {
        WithdrawFromAccount();
        m_pSheet->RemovePage(&m_AppsPropertyPage);
        m_pSheet->RemovePage(&m_SubscriptionsPropertyPage);
        m_pSheet->RemovePage(&m_ConfigurePropertyPage);
        m_pSheet->RemovePage(&m_AccountPropertyPage);
        m_SystemTray.Destroy();
        ::DeleteCriticalSection(&m_csNotify);
    }

    // From here on loading notifications reach the window; one that came before it existed
    // is answered now.
    bool OpenNotifications(HWND hWnd)
    {
        CCriticalSectionLock lock(&m_csNotify);
        m_hWndNotify = hWnd;
        return m_bLoadingBeforeWindow;
    }

    void Notify(bool bLoading)
    {
        CCriticalSectionLock lock(&m_csNotify);
        if (m_hWndNotify)
            ::PostMessageA(m_hWndNotify, bLoading ? s_uIconStartAnimate : s_uIconStopAnimate, 0, 0);
        else
            m_bLoadingBeforeWindow = bLoading;
    }

    void WithdrawFromAccount()
    {
        if (m_pAccount)
            m_pAccount->WithdrawCallbacks(this);
        m_pAccount = nullptr;
        CCriticalSectionLock lock(&m_csNotify);
        m_hWndNotify = nullptr;
        m_bLoadingBeforeWindow = false;
    }

    CControlPropertySheet* m_pSheet;
    // Made hidden: the window shows only after its initialisation, whatever its style says then.
    bool m_bBackground;
    HICON m_hIcon;
    CAppsPropertyPage m_AppsPropertyPage;
    CSubscriptionsPropertyPage m_SubscriptionsPropertyPage;
    CConfigurePropertyPage m_ConfigurePropertyPage;
    CAccountPropertyPage m_AccountPropertyPage;
    CTrayIcon m_SystemTray;
    CAccount* m_pAccount;

    // Where loader threads' notifications go, and the last one that came before the window.
    CRITICAL_SECTION m_csNotify;
    HWND m_hWndNotify;
    bool m_bLoadingBeforeWindow;

    // When an Exit first found something running beneath it (0: none since the last one).
    ULONGLONG m_u64ExitWaitingSince = 0;
    // The Exit's own logout runs: its wait answers the window, and a second Exit is the same one.
    bool m_bExitLoggingOut = false;

private:
    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;
};

CControlPropertySheet::CControlPropertySheet(CAccount* pAccount, bool bBackground)
    : CCustomPropertySheet(cszSheetTitle, nullptr, 0), m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("NonNullAccount", pAccount != nullptr);
    m_pImpl = new CImpl(this, pAccount, bBackground);
    const DWORD dwStyle = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | (bBackground ? 0 : WS_VISIBLE);
    const BOOL bCreated = Create(nullptr, dwStyle, 0);
    ASSERT_POST_CONDITION("Created", bCreated != 0);
}

CControlPropertySheet::~CControlPropertySheet()
{
    delete m_pImpl;
}

UINT CControlPropertySheet::IconNotifyMessage()
{
    return s_uIconNotify;
}

UINT CControlPropertySheet::IconStartAnimateMessage()
{
    return s_uIconStartAnimate;
}

UINT CControlPropertySheet::IconStopAnimateMessage()
{
    return s_uIconStopAnimate;
}

const CTrayIcon& CControlPropertySheet::GetTray() const
{
    return m_pImpl->m_SystemTray;
}

void CControlPropertySheet::ShowAppsPage()
{
    const BOOL bShown = SetActivePage(0);
    DEBUG_ASSERT(bShown);
}

void CControlPropertySheet::CacheIsLoadingCallback(void* pObjThis, uint32_t uLoading)
{
    ASSERT_PRE_CONDITION("NonNullThis", pObjThis != nullptr);
    if (pObjThis)
        static_cast<CImpl*>(pObjThis)->Notify(uLoading != 0);
}

BOOL CControlPropertySheet::OnInitDialog()
{
    const BOOL bResult = CCustomPropertySheet::OnInitDialog();
    CImpl& r = *m_pImpl;
    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(r.m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(r.m_hIcon));

    // Commands of the tray's menu come here whichever window is the application's main one.
    r.m_SystemTray.SetTargetWnd(m_hWnd);
    if (!r.m_SystemTray.Create(nullptr, s_uIconNotify, cszSheetTitle, r.m_hIcon, IDR_TRAY_MENU, TRUE) &&
        !r.m_SystemTray.IsAddPending())
        ShowBox("Failed to create tray icon", MB_ICONHAND);
    r.m_SystemTray.SetMenuDefaultItem(r.m_bBackground ? ID_TRAY_RESTORE : ID_TRAY_HIDE, FALSE);

    PlacePages(m_pages, c_rcPageArea);

    if (r.OpenNotifications(m_hWnd))
        PostMessage(s_uIconStartAnimate);
    return bResult;
}

namespace {

// What a user's input or a command of the window and its pages may be, so that it starts an
// action; the tray's commands are the exception.
bool MayStartAnAction(const MSG& msg)
{
    if ((msg.message >= WM_KEYFIRST && msg.message <= WM_KEYLAST) ||
        (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST) ||
        (msg.message >= WM_NCMOUSEMOVE && msg.message <= WM_NCXBUTTONDBLCLK) || msg.message == BM_CLICK ||
        msg.message == WM_CONTEXTMENU)
        return true;
    if (msg.message != WM_COMMAND)
        return false;
    const UINT uID = LOWORD(msg.wParam);
    return !(msg.lParam == 0 && (uID == ID_TRAY_EXIT || uID == ID_TRAY_HIDE || uID == ID_TRAY_RESTORE));
}

} // namespace

BOOL CControlPropertySheet::PreTranslateMessage(MSG* pMsg)
{
    // Beneath an action (its dialog over the window, or a wait of it): whatever reaches the
    // window or a page here was posted to it, or queued before the window was disabled.
    if (pMsg && IsUserActionUnderWay() && MayStartAnAction(*pMsg))
        return TRUE;
    return CCustomPropertySheet::PreTranslateMessage(pMsg);
}

LRESULT CControlPropertySheet::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == s_uIconStartAnimate)
        return OnIconStartAnimate();
    if (uMsg == s_uIconStopAnimate)
        return OnIconStopAnimate();
    switch (uMsg)
    {
    case WM_QUERYENDSESSION:
        // The client never holds the session back; it logs out once the session does end.
        return TRUE;
    case WM_ENDSESSION:
        OnEndSession(wParam != FALSE);
        return 0;
    default:
        return CCustomPropertySheet::WindowProc(uMsg, wParam, lParam);
    }
}

BOOL CControlPropertySheet::OnCmdMsg(UINT nID, int nCode)
{
    switch (nID)
    {
    case ID_TRAY_HIDE:
        OnHide();
        return TRUE;
    case ID_TRAY_RESTORE:
        OnRestore();
        return TRUE;
    case ID_TRAY_EXIT:
        OnExit();
        return TRUE;
    default:
        return CCustomPropertySheet::OnCmdMsg(nID, nCode);
    }
}

void CControlPropertySheet::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == SC_CLOSE)
    {
        OnHide();
        return;
    }
    CCustomPropertySheet::OnSysCommand(nID, lParam);
}

void CControlPropertySheet::OnClose()
{
    // The system's "End task", or any program, asks the client to end: as the tray's Exit.
    OnExit();
}

void CControlPropertySheet::OnEndSession(bool bEnding)
{
    if (!bEnding)
        return;
    // The logout cannot wait for questions over the window to be answered, nor show a box:
    // the system ends the process soon after this returns. An action under way beneath this
    // handler (it came in one of its waits) is settled first, while its user is logged on,
    // and then called off: it unwinds touching nothing.
    CAccount* pAccount = m_pImpl->m_pAccount;
    if (pAccount && !pAccount->IsPassphraseRemembered() && pAccount->IsLoggedIn())
        pAccount->LogoutAtSessionEnd();
    else if (pAccount)
        pAccount->SettleActionAtSessionEnd();
    OnExit();
}

void CControlPropertySheet::OnHide()
{
    ShowWindow(SW_HIDE);
    m_pImpl->m_SystemTray.SetMenuDefaultItem(ID_TRAY_RESTORE, FALSE);
}

void CControlPropertySheet::OnRestore()
{
    ShowWindow(SW_RESTORE);
    m_pImpl->m_SystemTray.SetMenuDefaultItem(ID_TRAY_HIDE, FALSE);
}

void CControlPropertySheet::OnCloseButton()
{
    CAccount* pAccount = m_pImpl->m_pAccount;
    if (pAccount && pAccount->IsPassphraseRemembered())
    {
        m_pImpl->m_SystemTray.SetMenuDefaultItem(ID_TRAY_RESTORE, FALSE);
        CCustomPropertySheet::OnCloseButton();
        return;
    }
    OnExit();
}

void CControlPropertySheet::OnExit()
{
    CImpl& r = *m_pImpl;
    if (r.m_bExitLoggingOut)
        return;
    // Every dialog over the window is answered as dismissed: a question, or a wait's dialog,
    // whose wait ends as with its Cancel. The exit itself comes only once what ran beneath this
    // handler has unwound: the handler that a dismissed dialog returns to, the wind-down of a
    // cancelled wait or launch (their waits answer the window, this handler among them). So the
    // logout waits for the server as an Exit without a wait does, not inside a wait that is
    // ending, and no page goes under the handler that uses it, nor the account under an action.
    // The timer runs in whatever loop the thread is in, and ends any dialog come meanwhile.
    // What runs beneath is bounded, and so is this: past it, a dialog that would not go is
    // destroyed with its owner, which answers it dismissed.
    if (CDialog::IsModalLoopRunning() || IsInMessageWait() || CLauncher::IsAnyLaunchEnding())
    {
        const ULONGLONG u64Now = ::GetTickCount64();
        if (!r.m_u64ExitWaitingSince)
            r.m_u64ExitWaitingSince = u64Now;
        if (u64Now - r.m_u64ExitWaitingSince < c_u64ExitWaitLimitMs)
        {
            CDialog::DismissModalDialogs();
            SetTimer(c_uExitRetryTimer, c_uExitRetryMs);
            return;
        }
    }
    r.m_u64ExitWaitingSince = 0;
    CAccount* pAccount = r.m_pAccount;
    if (pAccount && !pAccount->IsPassphraseRemembered() && pAccount->IsLoggedIn())
    {
        bool bRefused = false;
        bool bHidden = false;
        std::string sRefused;
        {
            const CFlagScope loggingOut(r.m_bExitLoggingOut);
            try
            {
                // The window goes from the screen at once, while the server is told, as its
                // destruction would hide it: no other window is made active meanwhile.
                pAccount->LogoutToExit([this, &bHidden] {
                    bHidden = ::IsWindowVisible(m_hWnd) != FALSE;
                    if (bHidden)
                        ::SetWindowPos(m_hWnd, nullptr, 0, 0, 0, 0,
                                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_HIDEWINDOW);
                });
            }
            catch (const std::runtime_error& e)
            {
                bRefused = true;
                sRefused = FailureText(e);
            }
        }
        if (bRefused)
        {
            // The window that stays shows again.
            if (bHidden)
                ShowWindow(SW_SHOW);
            ShowBox("Error Logging out:\n\n" + sRefused, MB_ICONEXCLAMATION | MB_OK);
            return;
        }
    }
    // The object goes with its window.
    const BOOL bDestroyed = DestroyWindow();
    DEBUG_ASSERT(bDestroyed);
}

void CControlPropertySheet::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent != c_uExitRetryTimer)
    {
        CCustomPropertySheet::OnTimer(nIDEvent);
        return;
    }
    KillTimer(c_uExitRetryTimer);
    OnExit();
}

LRESULT CControlPropertySheet::OnIconStartAnimate()
{
    CTrayIcon& rTray = m_pImpl->m_SystemTray;
    rTray.SetIconList(IDI_LOADING_FIRST, IDI_LOADING_LAST);
    rTray.Animate(c_uAnimationFrameMs, 0);
    return 0;
}

LRESULT CControlPropertySheet::OnIconStopAnimate()
{
    m_pImpl->m_SystemTray.StopAnimation();
    return 0;
}

void CControlPropertySheet::OnDestroy()
{
    // Before the windows go: from here on no loader thread calls into the sheet.
    m_pImpl->WithdrawFromAccount();
    CCustomPropertySheet::OnDestroy();
}

void CControlPropertySheet::PostNcDestroy()
{
    CCustomPropertySheet::PostNcDestroy();
    delete this;
}

} // namespace Zarn
