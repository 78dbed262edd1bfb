// CDialog: a dialog made from a template in the program's resources, run modally or
// modelessly.
//
// Modal: DoModal disables the owner, creates the dialog and runs the framework's modal loop
// on the calling thread, which may be any thread (loader threads show the error box). The
// loop offers each message to PreTranslateMessage (the dialog keys, through IsDialogMessage)
// before dispatching it, and ends when EndDialog is called or the window goes.
// The owner: the parent given (its top-level window), else, on the application's own thread,
// the main window or the dialog that runs over it, so that the main window takes no input
// while the dialog runs. On other threads a dialog without a parent has no owner.
// A dialog that ends without an answer (its owner was destroyed, the loop was quit, or the
// application dismissed it) answers GetDismissResult: Cancel, or No where a class says so.
// Modeless: Create makes the window; the application's message loop gives it its keys.
// Modal in steps: one window that stays up over several waits of one action, taking no input
// between them. BeginModalSteps disables the owner and shows the window; each RunModalStep
// runs the modal loop until EndDialog (an end that came between steps ends the next step at
// once); EndModalSteps gives the owner back and destroys the window. While held between steps
// it gives way to any other modal dialog of the thread: that one's start ends the steps, so
// that a question or a box of the same action is never hidden under it or owned by it.
//
// Messages reach the dialog through the framework's window procedure (Window.h); the
// dialog procedure that the system requires leaves everything to it. WM_INITDIALOG goes to
// OnInitDialog, and the commands IDOK and IDCANCEL (Enter, Escape, the buttons, the close
// box) to OnOK and OnCancel.
#pragma once

#include "Framework/Window.h"

class CDataExchange;

class CDialog : public CWnd
{
public:
    // A visible, enabled window of this thread other than this dialog: one a dialog runs in.
    bool IsRunningDialogOfThisThread(HWND hWnd) const;
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // IDOK, IDCANCEL or the value given to EndDialog; -1 when the dialog could not be made.
    virtual INT_PTR DoModal();
    BOOL Create(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    void EndDialog(int nResult);

    // False when the window could not be made or was ended during its initialisation (it is
    // then not shown; RunModalStep answers that end).
    bool BeginModalSteps();
    INT_PTR RunModalStep();
    // Safe to call more than once, and without a begin.
    void EndModalSteps();
    bool IsInModalSteps() const { return m_bInModalSteps; }

    // Moves data between the members and the controls: towards the members when bSave.
    // False when an exchange failed (a control is missing).
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    BOOL PreTranslateMessage(MSG* pMsg) override;

    // Whether a modal dialog runs on the calling thread.
    static bool IsModalLoopRunning();
    // Ends every modal dialog of the calling thread as if the user had dismissed it, the
    // innermost first; each returns from DoModal once the handlers above it have returned.
    static void DismissModalDialogs();

protected:
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* pDX);
    // The answer of a dialog that ends without one.
    virtual int GetDismissResult() const;
    // Ends the modal dialog without a choice: as Cancel does unless a class knows better.
    virtual void Dismiss();

    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;

    // The dialog procedure of every framework dialog: the window procedure does the work.
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    // The owner of the dialog's window (see above); null for none.
    HWND GetOwnerHandle() const;

    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

private:
    HWND CreateFromTemplate(UINT nIDTemplate, HWND hWndOwner);
    int RunModalLoop();

    // Ends the steps of another dialog of this thread that is held between them.
    void GiveWayForModal();

    int m_nModalResult;
    bool m_bInModalLoop;
    bool m_bContinueModal;
    // Between BeginModalSteps and EndModalSteps: the owner disabled for the steps.
    bool m_bInModalSteps;
    HWND m_hWndStepsOwner;
};
