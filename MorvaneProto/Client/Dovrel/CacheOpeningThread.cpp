#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/Win32StructuredExceptions.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Dovrel/CacheUserInterface.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Dovrel/WorkerThread.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/Cache.h"

#include <exception>
#include <stdexcept>

namespace Zarn {

namespace {

// After Cancel the abort has ended the thread's waits for the server; what may remain is a
// wait for the cache's lock (ten seconds at most) or a connect under way.
const DWORD cdwEndWaitMs = 60000;

// What the user-interface thread and the opening's thread share; each holds it.
struct TOpening
{
    TOpening()
        : hWorkDone(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), hClose(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          hEndPosted(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), hThread(nullptr), pfnOpen(nullptr), pAbort(std::make_shared<CServerReadAbort>()), pCache(nullptr)
    {
        if (!hWorkDone || !hClose || !hEndPosted)
        {
            Close();
            throw common::CErrorCodeException("Failed to create cache opening event",
                                              common::CErrorCodeException::eWin32Error);
        }
    }
    ~TOpening() { Close(); }
    void Close()
    {
        for (HANDLE h : { hWorkDone, hClose, hEndPosted, hThread })
            if (h)
                ::CloseHandle(h);
    }

    // Set once the work has ended, its outcome written.
    HANDLE hWorkDone;
    // Set when the opened cache may close (at once, when nobody will take it).
    HANDLE hClose;
    // Set once the work's end has been told to the dialog.
    HANDLE hEndPosted;
    HANDLE hThread;
    // The work and what it captured, and the dialog: taken back by the user-interface thread
    // (TakeBack), never let go on the opening's thread.
    CCacheOpeningThread::TOpen* pfnOpen;
    std::shared_ptr<CInstallDlg> pDlg;
    CCacheOpeningThread::TAbortPtr pAbort;
    // The outcome, read after hWorkDone.
    ICache* pCache;
    std::exception_ptr pError;
    // Let go by the opening's thread once the cache has closed (TShow::pHeldUntilClosed).
    std::shared_ptr<void> pHeldUntilClosed;

private:
    TOpening(const TOpening&) = delete;
    TOpening& operator=(const TOpening&) = delete;
};
typedef std::shared_ptr<TOpening> TOpeningPtr;

unsigned __stdcall OpeningThreadProc(void* pArg)
{
    // No assertion box off the window's thread.
    if (!pArg)
        return 1;
    const TOpeningPtr pHeld = TakeThreadArg<TOpening>(pArg);
    TOpening& r = *pHeld;
    {
        ::CStructuredExceptionTranslatorScope translator;
        try
        {
            r.pCache = (*r.pfnOpen)(r.pAbort);
        }
        catch (...)
        {
            r.pError = std::current_exception();
        }
    }
    const bool bFailed = r.pError != nullptr;
    ::SetEvent(r.hWorkDone);
    // A dialog not shown yet learns that it has nothing to show.
    if (bFailed)
        r.pDlg->PostCancel();
    else
        r.pDlg->PostOk();
    // A dialog held for the action's next wait is readied only after this: it must not take
    // this end as that wait's.
    ::SetEvent(r.hEndPosted);
    if (r.pCache)
    {
        // Bounded by the cache object's life: its owner's last reference sets it.
        ::WaitForSingleObject(r.hClose, INFINITE);
        delete r.pCache;
        r.pCache = nullptr;
    }
    // Only now may what waits for the close go, whoever stopped waiting for it.
    r.pHeldUntilClosed.reset();
    return 0;
}

// The work's captures (a ticket cache's reference, a ticket, a record block, a registry key)
// and the dialog go on the user-interface thread, which made them and goes on using what they
// share, once the opening's thread has told the work's end and touches neither again. A work
// that never told its end (the caller gave up on it after its bounded wait) is never let go:
// its thread may still use what it captured.
void TakeBack(TOpening& r)
{
    const bool bWorkEnded = !r.hThread || ::WaitForSingleObject(r.hWorkDone, 0) == WAIT_OBJECT_0;
    if (r.hThread && !(bWorkEnded && WaitHandlingMessages(r.hEndPosted, cdwEndWaitMs) == WAIT_OBJECT_0))
    {
        // Kept for the thread, on purpose never freed.
        new std::shared_ptr<CInstallDlg>(r.pDlg);
        r.pfnOpen = nullptr;
        return;
    }
    delete r.pfnOpen;
    r.pfnOpen = nullptr;
    r.pDlg.reset();
}

// Takes back the work on every way out of the caller's wait.
class CTakeBackScope
{
public:
    explicit CTakeBackScope(TOpening& r) : m_r(r) {}
    ~CTakeBackScope() { TakeBack(m_r); }

private:
    CTakeBackScope(const CTakeBackScope&) = delete;
    CTakeBackScope& operator=(const CTakeBackScope&) = delete;
    TOpening& m_r;
};

// Tells the thread that nobody takes what it opens, and waits (handling messages) until it
// has closed it.
void LetGo(TOpening& r)
{
    r.pAbort->Fire();
    ::SetEvent(r.hClose);
    WaitHandlingMessages(r.hThread, cdwEndWaitMs);
}

thread_local CCacheOpeningThread::CSharedDialog* t_pSharedDialog = nullptr;

void LogCloseLate(DWORD dwWaitMs)
{
    try
    {
        static common::CLogContext* const s_pContext = [] {
            CThreadSafeRefCountedPtr<CActivityLog> rcpLog = CActivityLog::GetInstance();
            return rcpLog->RegisterContext("Close", rcpLog->RegisterGroup("CacheOpeningThread"));
        }();
        s_pContext->LogFormat("a cache did not close within %lu ms; it goes on closing on its thread",
                              static_cast<unsigned long>(dwWaitMs));
    }
    catch (const std::exception&)
    {
    }
}

// How often a step of the dialog of a work that finishes after a Cancel ends, so that its
// wait looks again at the work and at its bound.
const UINT cuFinishingLookMs = 200;

// The dialog whose finishing step the thread runs, for the timer that ends the step.
thread_local CInstallDlg* t_pFinishingDlg = nullptr;

void CALLBACK EndFinishingStep(HWND, UINT, UINT_PTR, DWORD)
{
    if (t_pFinishingDlg)
        t_pFinishingDlg->EndDialog(IDRETRY);
}

// The work that cannot be stopped goes on after the user's Cancel (or an Exit's dismissal):
// the dialog stays over the window, which stays disabled, saying so with its Cancel greyed,
// and its modal steps go on until the work has ended; so what comes meanwhile is handled as
// under any dialog, and nothing of the window under it starts (ActionGate.h). Without a
// window to run (it went with its owner, or the loop was quit) the thread waits answering
// its windows and taking no input. Past the bound the caller hears a failure and the work
// goes on on its thread.
void FinishAfterCancel(CInstallDlg& Dlg, const CCacheOpeningThread::TShow& Show, TOpening& r)
{
    Dlg.ShowFinishing(Show.sStatusOnCancel);
    const ULONGLONG u64End = ::GetTickCount64() + cdwEndWaitMs;
    CInstallDlg* const pOuter = t_pFinishingDlg;
    t_pFinishingDlg = &Dlg;
    const UINT_PTR uTimer = ::SetTimer(nullptr, 0, cuFinishingLookMs, &EndFinishingStep);
    for (;;)
    {
        if (::WaitForSingleObject(r.hWorkDone, 0) == WAIT_OBJECT_0)
            break;
        const ULONGLONG u64Now = ::GetTickCount64();
        if (u64Now >= u64End)
            break;
        MSG msg;
        if (!uTimer || !Dlg.m_hWnd || !Dlg.IsInModalSteps() ||
            ::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE))
        {
            WaitAnsweringWindows(r.hWorkDone, static_cast<DWORD>(u64End - u64Now));
            break;
        }
        Dlg.RunModalStep();
    }
    if (uTimer)
        ::KillTimer(nullptr, uTimer);
    t_pFinishingDlg = pOuter;
    if (::WaitForSingleObject(r.hWorkDone, 0) == WAIT_OBJECT_0)
        return;
    r.pAbort->Fire();
    ::SetEvent(r.hClose);
    throw std::runtime_error("The wait's work did not end in time");
}

// The user's Cancel while the work still ran.
[[noreturn]] void EndCancelled(const CCacheOpeningThread::TShow& Show, TOpening& r)
{
    if (Show.fnOnCancel)
        Show.fnOnCancel();
    LetGo(r);
    throw CUserCancelledException("user aborted");
}

} // namespace

struct TSharedDialogAccess
{
    static void Run(CCacheOpeningThread::CSharedDialog& Shared, const CCacheOpeningThread::TShow& Show,
                    const TOpeningPtr& pOpening)
    {
        TOpening& r = *pOpening;
        const CTakeBackScope takeBack(r);
        std::shared_ptr<CInstallDlg>& pDlg = Shared.m_pDlg;
        // A window that gave way to another dialog, or that never showed, is done with.
        if (pDlg && !(pDlg->m_hWnd && ::IsWindowVisible(pDlg->m_hWnd)))
        {
            pDlg->EndModalSteps();
            pDlg.reset();
        }
        const bool bHeld = pDlg != nullptr;
        if (!bHeld)
            pDlg = std::make_shared<CInstallDlg>(Show.sAppName);
        // Before the thread starts: the end the work asks for is this work's.
        pDlg->Rearm(Show.sAppName, Show.sTitle, Show.sStatus, Show.uKind);
        r.pDlg = pDlg;
        r.hThread = StartThreadWith(&OpeningThreadProc, pOpening);
        if (!r.hThread)
        {
            throw common::CErrorCodeException("Failed to start cache opening thread",
                                              common::CErrorCodeException::eErrnoError);
        }
        if (Show.fnMeanwhile)
            Show.fnMeanwhile();
        // A held window answers at once: its Cancel is the user's way out of this wait too.
        if (bHeld || WaitAnsweringWindows(r.hWorkDone, CCacheOpeningThread::cdwQuietMs) != WAIT_OBJECT_0)
        {
            INT_PTR nResult = IDCANCEL;
            try
            {
                if (!bHeld)
                    pDlg->BeginModalSteps();
                // Only this work's end, told after the work has ended, ends the step as done.
                do
                    nResult = pDlg->RunModalStep();
                while (nResult == IDOK && ::WaitForSingleObject(r.hWorkDone, 0) != WAIT_OBJECT_0);
            }
            catch (...)
            {
                LetGo(r);
                throw;
            }
            if (nResult != IDOK && ::WaitForSingleObject(r.hWorkDone, 0) != WAIT_OBJECT_0)
            {
                if (Show.sStatusOnCancel.empty())
                    EndCancelled(Show, r);
                FinishAfterCancel(*pDlg, Show, r);
            }
        }
        // The end the thread tells the dialog is this wait's: the next wait readies the dialog
        // only once it has been told.
        if (WaitHandlingMessages(r.hEndPosted, cdwEndWaitMs) != WAIT_OBJECT_0)
        {
            LetGo(r);
            throw std::runtime_error("The wait's work did not end in time");
        }
        if (r.pError)
            std::rethrow_exception(r.pError);
    }
};

namespace {

// Runs the opening's thread to the end of its work, under the dialog when it takes long; the
// user's Cancel throws CUserCancelledException, the work's failure what it threw.
void RunOpening(const CCacheOpeningThread::TShow& Show, const TOpeningPtr& pOpening)
{
    if (!Show.fnRunDialog && (t_pSharedDialog || !Show.sStatusOnCancel.empty()))
    {
        // Work that goes on after a Cancel keeps its window up until it ends: a held one.
        const CCacheOpeningThread::CSharedDialog Own;
        TSharedDialogAccess::Run(*t_pSharedDialog, Show, pOpening);
        return;
    }
    TOpening& r = *pOpening;
    const CTakeBackScope takeBack(r);
    r.pDlg = std::make_shared<CInstallDlg>(Show.sAppName);
    r.pDlg->SetTitle(Show.sTitle);
    r.hThread = StartThreadWith(&OpeningThreadProc, pOpening);
    if (!r.hThread)
    {
        throw common::CErrorCodeException("Failed to start cache opening thread",
                                          common::CErrorCodeException::eErrnoError);
    }
    if (Show.fnMeanwhile)
        Show.fnMeanwhile();
    if (WaitAnsweringWindows(r.hWorkDone, CCacheOpeningThread::cdwQuietMs) != WAIT_OBJECT_0)
    {
        r.pDlg->ReleaseDisplayThread(Show.sStatus, Show.uKind, 0);
        INT_PTR nResult = IDCANCEL;
        try
        {
            nResult = Show.fnRunDialog ? Show.fnRunDialog(*r.pDlg) : r.pDlg->DoModal();
        }
        catch (...)
        {
            LetGo(r);
            throw;
        }
        // The dialog also ends with Cancel when the work failed; only a Cancel while the work
        // still ran is the user's.
        if (nResult != IDOK && ::WaitForSingleObject(r.hWorkDone, 0) != WAIT_OBJECT_0)
            EndCancelled(Show, r);
        // A caller's own dialog may end on a signal the work gives as its last act (a quiet
        // wait does): the work's end follows at once, and only after it are its captures the
        // caller's to free.
        if (WaitAnsweringWindows(r.hWorkDone, cdwEndWaitMs) != WAIT_OBJECT_0)
        {
            LetGo(r);
            throw std::runtime_error("The wait's work did not end in time");
        }
    }
    if (r.pError)
        std::rethrow_exception(r.pError);
}

} // namespace

CCacheOpeningThread::CSharedDialog::CSharedDialog() : m_pOuter(t_pSharedDialog), m_bCalledOff(false)
{
    // An action inside another (a start's launch) shows in the outer one's dialog.
    if (!m_pOuter)
        t_pSharedDialog = this;
}

std::shared_ptr<CInstallDlg> CCacheOpeningThread::CSharedDialog::HeldForJob(const std::string& sAppName)
{
    CSharedDialog* pShared = t_pSharedDialog;
    if (!pShared || !pShared->m_pDlg)
        return nullptr;
    const std::shared_ptr<CInstallDlg>& pDlg = pShared->m_pDlg;
    if (!(pDlg->m_hWnd && ::IsWindowVisible(pDlg->m_hWnd) && pDlg->IsInModalSteps()))
        return nullptr;
    pDlg->Rearm(sAppName, std::string(), std::string(), CInstallDlg::eKindLoading);
    return pDlg;
}

std::shared_ptr<CInstallDlg> CCacheOpeningThread::CSharedDialog::HoldForJob(const std::string& sAppName,
                                                                           const std::string& sStatus, uint32_t uKind)
{
    std::shared_ptr<CInstallDlg> pHeld = HeldForJob(sAppName);
    CSharedDialog* pShared = t_pSharedDialog;
    if (pHeld)
        pHeld->Rearm(sAppName, std::string(), sStatus, uKind);
    if (pHeld || !pShared)
        return pHeld;
    // A window that gave way to another dialog, or that never showed, is done with.
    if (pShared->m_pDlg)
    {
        pShared->m_pDlg->EndModalSteps();
        pShared->m_pDlg.reset();
    }
    pHeld = std::make_shared<CInstallDlg>(sAppName);
    pHeld->Rearm(sAppName, std::string(), sStatus, uKind);
    if (!pHeld->BeginModalSteps())
    {
        pHeld->EndModalSteps();
        return nullptr;
    }
    pShared->m_pDlg = pHeld;
    return pHeld;
}

CCacheOpeningThread::CSharedDialog::~CSharedDialog()
{
    if (t_pSharedDialog == this)
        t_pSharedDialog = m_pOuter;
    if (m_pDlg)
        m_pDlg->EndModalSteps();
}

bool CCacheOpeningThread::CSharedDialog::IsActionUnderWay()
{
    return t_pSharedDialog != nullptr;
}

void CCacheOpeningThread::CSharedDialog::CallOffActionUnderWay()
{
    if (t_pSharedDialog)
        t_pSharedDialog->m_bCalledOff = true;
}

bool CCacheOpeningThread::CSharedDialog::IsActionCalledOff()
{
    return t_pSharedDialog && t_pSharedDialog->m_bCalledOff;
}

namespace {

// A wait of an action that the session's end called off starts nothing, and what a work of it
// ended meanwhile is not the action's to go on with.
void ThrowIfCalledOff()
{
    if (CCacheOpeningThread::CSharedDialog::IsActionCalledOff())
        throw CUserCancelledException("the session ended");
}

} // namespace

void CCacheOpeningThread::Run(const TShow& Show, const TWork& fnWork)
{
    ThrowIfCalledOff();
    TOpeningPtr pOpening = std::make_shared<TOpening>();
    pOpening->pfnOpen = new TOpen([fnWork](const TAbortPtr& pAbort) -> ICache* {
        fnWork(pAbort);
        return nullptr;
    });
    RunOpening(Show, pOpening);
    ThrowIfCalledOff();
}

void CCacheOpeningThread::RunCommand(ICacheUserInterface& UserInterface, const std::string& sAppName,
                                     const std::string& sStatus, const TWork& fnWork)
{
    TShow Show;
    Show.sAppName = sAppName;
    Show.sStatus = sStatus;
    Show.uKind = CInstallDlg::eKindUpdating;
    Show.fnRunDialog = [&UserInterface](CInstallDlg& Dlg) { return UserInterface.RunProgressDialog(Dlg); };
    Run(Show, fnWork);
}

std::shared_ptr<ICache> CCacheOpeningThread::Open(const TShow& Show, const TOpen& fnOpen)
{
    ThrowIfCalledOff();
    TOpeningPtr pOpening = std::make_shared<TOpening>();
    pOpening->pfnOpen = new TOpen(fnOpen);
    pOpening->pHeldUntilClosed = Show.pHeldUntilClosed;
    RunOpening(Show, pOpening);
    ICache* pCache = pOpening->pCache;
    ASSERT_POST_CONDITION("NonNullCache", pCache != nullptr);
    if (!pCache)
        return std::shared_ptr<ICache>();
    const DWORD dwCloseWaitMs = Show.dwCloseWaitMs;
    const std::function<void()> fnOnCloseLate = Show.fnOnCloseLate;
    return std::shared_ptr<ICache>(pCache, [pOpening, dwCloseWaitMs, fnOnCloseLate](ICache*) {
        ::SetEvent(pOpening->hClose);
        // The close may end a read of the content server's first: the window answers meanwhile.
        // Past the bound the close goes on on its thread; this may be any thread, so it is told
        // to the caller and the log, never in a box.
        if (WaitAnsweringWindows(pOpening->hThread, dwCloseWaitMs) != WAIT_OBJECT_0)
        {
            LogCloseLate(dwCloseWaitMs);
            if (fnOnCloseLate)
                fnOnCloseLate();
        }
    });
}

} // namespace Zarn
