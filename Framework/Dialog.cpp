#include "Framework/Dialog.h"

#include "Framework/DataExchange.h"
#include "Framework/WinApp.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace {

// The modal dialogs running on this thread, the innermost last. Plain storage on purpose: with
// this tool chain a thread_local object that has a destructor is destroyed at the thread's end
// after its storage has gone, and frees what it no longer owns.
struct TModalDialogs
{
    enum : unsigned
    {
        cuMax = 64
    };
    CDialog* ap[cuMax];
    unsigned u;
};
thread_local TModalDialogs t_Modal = {};

void PushModal(CDialog* pDialog)
{
    if (t_Modal.u == TModalDialogs::cuMax)
        throw std::runtime_error("Too many dialogs run one inside the other");
    t_Modal.ap[t_Modal.u++] = pDialog;
}

void RemoveModal(const CDialog* pDialog)
{
    unsigned uKept = 0;
    for (unsigned i = 0; i < t_Modal.u; ++i)
        if (t_Modal.ap[i] != pDialog)
            t_Modal.ap[uKept++] = t_Modal.ap[i];
    t_Modal.u = uKept;
}

bool IsRunningModal(const CDialog* pDialog)
{
    for (unsigned i = 0; i < t_Modal.u; ++i)
        if (t_Modal.ap[i] == pDialog)
            return true;
    return false;
}
// The dialog held in modal steps on this thread, if any.
thread_local CDialog* t_pHeldInSteps = nullptr;

HWND TopLevelOf(HWND hWnd)
{
    while (hWnd && (::GetWindowLongPtrA(hWnd, GWL_STYLE) & WS_CHILD))
        hWnd = ::GetParent(hWnd);
    return hWnd;
}

} // namespace

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd), m_nModalResult(-1), m_bInModalLoop(false),
      m_bContinueModal(false), m_bInModalSteps(false), m_hWndStepsOwner(nullptr)
{
}

CDialog::~CDialog()
{
    EndModalSteps();
    if (m_hWnd && !m_bInModalLoop)
    {
        // A modeless dialog that outlives its object must not call into it.
        HWND hWnd = UnsubclassWindow();
        ::DestroyWindow(hWnd);
    }
}

namespace {

struct SOwnedFind
{
    const CDialog* pThis;
    HWND hOwner;
    HWND hFound;
};

BOOL CALLBACK FindOwnedDialog(HWND hWnd, LPARAM lParam)
{
    SOwnedFind& r = *reinterpret_cast<SOwnedFind*>(lParam);
    if (::GetWindow(hWnd, GW_OWNER) != r.hOwner || !r.pThis->IsRunningDialogOfThisThread(hWnd))
        return TRUE;
    r.hFound = hWnd;
    return FALSE;
}

} // namespace

HWND CDialog::GetOwnerHandle() const
{
    // A pop-up cannot be owned by a control or a page: their top-level window owns it.
    if (m_pParentWnd)
        return TopLevelOf(m_pParentWnd->m_hWnd);
    CWinApp* pApp = CWinApp::GetApp();
    HWND hMain = pApp ? pApp->GetMainWndOfThread() : nullptr;
    if (!hMain)
        return nullptr;
    // A dialog already running over the main window owns the new one, so that it too takes
    // no input meanwhile and the new one stays above it.
    HWND hPopup = ::GetLastActivePopup(hMain);
    if (hPopup && hPopup != hMain && IsRunningDialogOfThisThread(hPopup))
        return hPopup;
    // A dialog that never became active (another program's window had the focus when it
    // came) is not the last active pop-up: the chain of modal dialogs, each owned by the
    // window it disabled, from the main window finds it all the same.
    HWND hTop = hMain;
    for (int nDepth = 0; nDepth < 32 && !::IsWindowEnabled(hTop); ++nDepth)
    {
        SOwnedFind Find = { this, hTop, nullptr };
        ::EnumThreadWindows(::GetCurrentThreadId(), &FindOwnedDialog, reinterpret_cast<LPARAM>(&Find));
        if (!Find.hFound)
            break;
        hTop = Find.hFound;
    }
    return hTop;
}

bool CDialog::IsRunningDialogOfThisThread(HWND hWnd) const
{
    return hWnd != m_hWnd && ::IsWindowVisible(hWnd) && ::IsWindowEnabled(hWnd) &&
           ::GetWindowThreadProcessId(hWnd, nullptr) == ::GetCurrentThreadId();
}

HWND CDialog::CreateFromTemplate(UINT nIDTemplate, HWND hWndOwner)
{
    HINSTANCE hInstance = CWinApp::GetResourceInstance();
    HRSRC hResource = ::FindResourceA(hInstance, MAKEINTRESOURCEA(nIDTemplate), MAKEINTRESOURCEA(5) /* RT_DIALOG */);
    HGLOBAL hTemplate = hResource ? ::LoadResource(hInstance, hResource) : nullptr;
    const DLGTEMPLATE* pTemplate = hTemplate ? static_cast<const DLGTEMPLATE*>(::LockResource(hTemplate)) : nullptr;
    if (!pTemplate)
        return nullptr;
    HWND hWnd;
    {
        CCreationHook hook(this);
        hWnd = ::CreateDialogIndirectParamA(hInstance, pTemplate, hWndOwner, &CDialog::DialogProc,
                                            reinterpret_cast<LPARAM>(this));
    }
    if (!hWnd && m_hWnd)
        UnsubclassWindow();
    return hWnd;
}

INT_PTR CDialog::DoModal()
{
    GiveWayForModal();
    HWND hWndOwner = GetOwnerHandle();
    const bool bOwnerWasEnabled = hWndOwner && ::IsWindowEnabled(hWndOwner);
    if (bOwnerWasEnabled)
        ::EnableWindow(hWndOwner, FALSE);

    m_nModalResult = -1;
    m_bInModalLoop = true;
    m_bContinueModal = true;
    PushModal(this);
    HWND hWnd = CreateFromTemplate(m_nIDTemplate, hWndOwner);
    if (hWnd)
    {
        // EndDialog may have been called during initialisation already.
        if (m_bContinueModal)
        {
            ::ShowWindow(hWnd, SW_SHOWNORMAL);
            RunModalLoop();
        }
        // Ended by no answer: the window went with its owner, or the loop was quit.
        if (m_bContinueModal)
            m_nModalResult = GetDismissResult();
    }
    m_bInModalLoop = false;
    RemoveModal(this);

    // The owner comes back before the dialog goes, so that it gets the activation.
    if (bOwnerWasEnabled)
        ::EnableWindow(hWndOwner, TRUE);
    if (hWnd && ::IsWindow(hWnd))
    {
        ::SetWindowPos(hWnd, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
        ::DestroyWindow(hWnd);
    }
    return m_nModalResult;
}

void CDialog::GiveWayForModal()
{
    CDialog* pHeld = t_pHeldInSteps;
    // A dialog whose step runs is the one this dialog runs over, as with any modal dialog.
    if (pHeld && pHeld != this && !IsRunningModal(pHeld))
        pHeld->EndModalSteps();
}

bool CDialog::BeginModalSteps()
{
    if (m_bInModalSteps)
        return m_hWnd != nullptr;
    GiveWayForModal();
    HWND hWndOwner = GetOwnerHandle();
    // Only an owner this dialog disabled is enabled again at the end.
    m_hWndStepsOwner = hWndOwner && ::IsWindowEnabled(hWndOwner) ? hWndOwner : nullptr;
    if (m_hWndStepsOwner)
        ::EnableWindow(m_hWndStepsOwner, FALSE);
    m_bInModalSteps = true;
    t_pHeldInSteps = this;
    m_nModalResult = -1;
    m_bInModalLoop = true;
    m_bContinueModal = true;
    // Initialisation runs as in a step, so that an end it asks for waits for the first step.
    PushModal(this);
    HWND hWnd = CreateFromTemplate(m_nIDTemplate, hWndOwner);
    RemoveModal(this);
    if (!hWnd)
    {
        m_nModalResult = GetDismissResult();
        m_bContinueModal = false;
        return false;
    }
    if (!m_bContinueModal)
        return false;
    ::ShowWindow(hWnd, SW_SHOWNORMAL);
    return true;
}

INT_PTR CDialog::RunModalStep()
{
    if (!m_bInModalSteps || !m_hWnd)
        return GetDismissResult();
    PushModal(this);
    RunModalLoop();
    RemoveModal(this);
    // Ended by no answer: the window went with its owner, or the loop was quit.
    const INT_PTR nResult = m_bContinueModal ? GetDismissResult() : m_nModalResult;
    // Ready for the next step: an EndDialog before it ends it at once.
    m_nModalResult = -1;
    m_bContinueModal = true;
    return nResult;
}

void CDialog::EndModalSteps()
{
    if (!m_bInModalSteps)
        return;
    m_bInModalSteps = false;
    m_bInModalLoop = false;
    if (t_pHeldInSteps == this)
        t_pHeldInSteps = nullptr;
    // The owner comes back before the dialog goes, so that it gets the activation.
    if (m_hWndStepsOwner && ::IsWindow(m_hWndStepsOwner))
        ::EnableWindow(m_hWndStepsOwner, TRUE);
    m_hWndStepsOwner = nullptr;
    if (m_hWnd && ::IsWindow(m_hWnd))
    {
        HWND hWnd = m_hWnd;
        ::SetWindowPos(hWnd, nullptr, 0, 0, 0, 0,
                       SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
        ::DestroyWindow(hWnd);
    }
}

int CDialog::RunModalLoop()
{
    MSG msg;
    while (m_bContinueModal && m_hWnd)
    {
        const BOOL bResult = ::GetMessageA(&msg, nullptr, 0, 0);
        if (bResult == -1)
            break;
        if (bResult == 0)
        {
            // WM_QUIT belongs to the outer loop.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (!CWnd::WalkPreTranslateTree(&msg))
        {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
    }
    return m_nModalResult;
}

bool CDialog::IsModalLoopRunning()
{
    return t_Modal.u != 0;
}

void CDialog::DismissModalDialogs()
{
    // A copy: a dialog's Dismiss may run code that shows or ends dialogs.
    const std::vector<CDialog*> vecDialogs(t_Modal.ap, t_Modal.ap + t_Modal.u);
    for (auto it = vecDialogs.rbegin(); it != vecDialogs.rend(); ++it)
    {
        CDialog* pDialog = *it;
        if (!IsRunningModal(pDialog))
            continue;
        if (pDialog->m_bContinueModal && pDialog->m_hWnd)
            pDialog->Dismiss();
    }
}

int CDialog::GetDismissResult() const
{
    return IDCANCEL;
}

void CDialog::Dismiss()
{
    OnCancel();
}

BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd)
{
    m_nIDTemplate = nIDTemplate;
    m_pParentWnd = pParentWnd;
    return CreateFromTemplate(nIDTemplate, GetOwnerHandle()) != nullptr;
}

void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    if (m_bInModalLoop)
    {
        m_bContinueModal = false;
        // Wakes the loop, which may be waiting in GetMessage.
        PostMessage(WM_NULL);
    }
    else
    {
        ::EndDialog(m_hWnd, nResult);
    }
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate != FALSE);
    try
    {
        DoDataExchange(&dx);
    }
    catch (const CDataExchange::CFailure&)
    {
        return FALSE;
    }
    return TRUE;
}

BOOL CDialog::PreTranslateMessage(MSG* pMsg)
{
    if (pMsg->message >= WM_KEYFIRST && pMsg->message <= WM_KEYLAST)
        return ::IsDialogMessageA(m_hWnd, pMsg);
    return FALSE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE))
        return;
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::DoDataExchange(CDataExchange*)
{
}

LRESULT CDialog::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_INITDIALOG:
        return OnInitDialog();
    default:
        return CWnd::WindowProc(uMsg, wParam, lParam);
    }
}

BOOL CDialog::OnCmdMsg(UINT nID, int nCode)
{
    if (nCode != BN_CLICKED)
        return FALSE;
    switch (nID)
    {
    case IDOK:
        OnOK();
        return TRUE;
    case IDCANCEL:
        OnCancel();
        return TRUE;
    default:
        return FALSE;
    }
}

INT_PTR CALLBACK CDialog::DialogProc(HWND, UINT, WPARAM, LPARAM)
{
    return FALSE;
}
