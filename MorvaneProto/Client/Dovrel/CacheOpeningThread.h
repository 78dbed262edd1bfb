// CCacheOpeningThread: cache work that may wait for the content server (an opening logs in to
// it), done for the user-interface thread on a thread of its own, so that the window goes on
// painting and answering while the server is slow or silent, and the user can end the wait.
//
// The user-interface thread starts the work and waits a moment for it, answering what is sent
// to its windows; work that is over by then shows nothing. Longer work runs under the
// progress dialog, modally, so the window under it takes no input meanwhile. The dialog's
// Cancel fires the work's abort, which ends at once the work's waits for the content server
// (the log-in among them); the caller then hears CUserCancelledException, once the thread has
// let go of the cache, so that the next opening finds it free. The work's own failure reaches
// the caller as the work threw it.
//
// A cache that Open opens stays with the thread that opened it: the cache's lock is a mutex
// that belongs to the thread that took it, so that thread lives as long as the cache object
// and closes it when the last reference goes (the dropping thread waits for the close, as it
// would have for its own, up to a bound). Meanwhile the object may be used from any thread,
// as any cache. The last reference may go on any thread: nothing there shows a box.
//
// Threads: Run and Open belong to the user-interface thread. The work runs on the opening's
// thread and gets only what it captured: it may outlive a caller that gave up waiting for it.
// What it captured is let go on the user-interface thread, once the work has ended, never on
// the opening's thread (the dialog too); a work the caller gave up on keeps its captures for
// good, since its thread may still be using them. The one exception is what the caller asks
// the opening's thread to hold until the cache has closed, which that thread lets go. So a capture may be a counted reference to
// an object that the user-interface thread goes on using (the ticket cache), as long as the
// object guards itself for every thread; what is not guarded (a ticket, a record, a blob of
// any kind) is captured as a copy of the work's own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Zarn {

class CInstallDlg;
class CServerReadAbort;
class ICache;
class ICacheUserInterface;

class CCacheOpeningThread
{
public:
    typedef std::shared_ptr<CServerReadAbort> TAbortPtr;
    typedef std::function<void(const TAbortPtr& pAbort)> TWork;
    // Returns the opened cache (never null), or throws.
    typedef std::function<ICache*(const TAbortPtr& pAbort)> TOpen;

    // What the dialog shows, if it comes, and how it runs.
    struct TShow
    {
        std::string sAppName;
        // The window's title; empty: the loading dialog's own.
        std::string sTitle;
        // The status at the dialog's release, its banner kind (CInstallDlg's kinds).
        std::string sStatus;
        uint32_t uKind = 0;
        // The modal run; empty: the dialog's own DoModal. IDOK means that the work has ended
        // or is ending (its last act may be what ended the run): the caller then waits,
        // bounded, for the work's end.
        std::function<INT_PTR(CInstallDlg& Dlg)> fnRunDialog;
        // Called right after the user's Cancel, before the wait for the thread.
        std::function<void()> fnOnCancel;
        // Set for work that is never stopped half-way (disk work): a Cancel, the user's or an
        // Exit's, ends nothing. The dialog then says this status, with its Cancel greyed, and
        // stays over the window, which takes no input, until the work has ended (bounded);
        // the caller hears the work's own outcome. Such work always shows in an action's
        // dialog, one of its own when no action's lives.
        std::string sStatusOnCancel;
        // Open only: held by the opening's thread until it has closed the cache (or failed to
        // open it), and let go there; what must not go while the cache is still open (the
        // launch's record) whatever thread gives up waiting for the close.
        std::shared_ptr<void> pHeldUntilClosed;
        // Open only: how long the last reference to the cache waits for its close. A close
        // that takes longer goes on on its thread, and fnOnCloseLate is called on the thread
        // that let go of the reference (any thread; it must show nothing).
        DWORD dwCloseWaitMs = 60000;
        std::function<void()> fnOnCloseLate;
        // Run only: the caller's own work, done on the calling thread once the work's thread
        // has started and before the wait for it, so that the two overlap. It must not throw,
        // and it answers no window meanwhile.
        std::function<void()> fnMeanwhile;
    };

    // Runs fnWork on the thread and returns when it has ended.
    static void Run(const TShow& Show, const TWork& fnWork);
    // Run for a command of the cache manager's: the dialog's modal run goes through its user
    // interface, with the "Updating" banner.
    static void RunCommand(ICacheUserInterface& UserInterface, const std::string& sAppName, const std::string& sStatus,
                           const TWork& fnWork);
    // Opens a cache with fnOpen on the thread; the cache closes there when the last reference goes.
    static std::shared_ptr<ICache> Open(const TShow& Show, const TOpen& fnOpen);

    // How long the user-interface thread waits for the work before the dialog shows.
    static const DWORD cdwQuietMs = 500;

    // One dialog for the waits of one action of the user's (a launch's refresh and its cache
    // opening), in place of a dialog per wait that comes and goes between them. While an
    // object of this class lives on the user-interface thread, the runs and openings there
    // (but a command's, which has its own dialog) show in one window, held from the first wait
    // that outlasts the quiet time to the object's end, saying each wait's title and status in
    // turn. Between the waits it takes no input, and a Cancel pressed then ends the next wait.
    // Any other dialog of the action (a question, a box, a job's own progress) takes its place:
    // the window goes, and a later wait that outlasts the quiet time brings it back. An object
    // made while another lives is part of that one's action and its dialog.
    class CSharedDialog
    {
    public:
        CSharedDialog();
        ~CSharedDialog();

        // For a job of the action's own that reports to a dialog (a copy with its progress):
        // the window held now, readied for the job as a wait's would be, which the job's
        // worker releases and ends as its own and whose step the caller runs (RunModalStep);
        // null when no window is held, and the job shows its own dialog.
        static std::shared_ptr<CInstallDlg> HeldForJob(const std::string& sAppName);
        // As HeldForJob, but a job of an action whose window is not up (no wait outlasted the
        // quiet time yet) brings it up for the job, and the action keeps it for its next waits:
        // the job and the waits after it show in one window, with nothing between them. The
        // window says the job's status and banner kind from the start. Null only when no
        // action's dialog lives on the thread or the window cannot be made.
        static std::shared_ptr<CInstallDlg> HoldForJob(const std::string& sAppName, const std::string& sStatus,
                                                       uint32_t uKind);

        // Whether an action's dialog object lives on the calling thread: an action of the
        // user's (or a disk work) is under way there, and whatever runs now runs in one of its
        // waits, beneath it.
        static bool IsActionUnderWay();
        // The end of the session came in a wait of the action under way and did, or undid,
        // what the action owed: from here on each wait of that action ends at once, before or
        // after its work, with CUserCancelledException, so that the action unwinds touching
        // nothing. Nothing when no action is under way; over when its outermost object goes.
        static void CallOffActionUnderWay();
        static bool IsActionCalledOff();

    private:
        CSharedDialog(const CSharedDialog&) = delete;
        CSharedDialog& operator=(const CSharedDialog&) = delete;
        friend struct TSharedDialogAccess;
        std::shared_ptr<CInstallDlg> m_pDlg;
        CSharedDialog* m_pOuter;
        bool m_bCalledOff;
    };
};

} // namespace Zarn
