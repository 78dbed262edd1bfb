// CInstallDlg: the small skinned window shown while a worker thread does a long job for the
// user-interface thread (building a cache file, copying an application out of its cache,
// updating its configuration files).
//
// Protocol: the user-interface thread constructs the dialog, starts the worker and runs
// DoModal. The window's initialisation waits until the worker releases it with the status
// text, the banner kind and the total; the worker then reports progress, asks IsCancelled
// between steps and ends the dialog with PostOk. A worker that leaves early ends it with
// PostCancel (its cancel guard); that also lets an initialisation go on that is still
// waiting for a release which will never come. The user's Cancel ends the dialog at once.
// The user-interface thread waits for the worker after DoModal, before the dialog goes.
//
// Threads: the operations under "worker side" may be called from any thread, also before
// the window exists and after it has gone (posts to no window are dropped); everything else
// belongs to the user-interface thread.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/Dialog.h"
#include "Framework/Gdi.h"
#include "Framework/ProgressCtrl.h"
#include "Framework/Static.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

namespace Zarn {

// Registered once per process. STATUS_UPDATE: wParam the text's length, lParam a heap copy
// of the text or null. PROGRESS_INIT: wParam the new total. PROGRESS_UPDATE: wParam the step
// (0 cancels), lParam a heap copy of the file name.
extern const UINT ZARN_UWM_INSTALL_STATUS_UPDATE;
extern const UINT ZARN_UWM_INSTALL_PROGRESS_INIT;
extern const UINT ZARN_UWM_INSTALL_PROGRESS_UPDATE;
// A release that came while the window was up already (held over several jobs): shows it.
extern const UINT ZARN_UWM_INSTALL_RELEASE;

class CInstallDlg : public CDialog
{
public:
    // Banner kinds: the job being shown.
    enum
    {
        eKindBuilding = 0,
        eKindInstalling = 1,
        eKindDownloading = 2,
        eKindLoading = 3,
        eKindUpdating = 4
    };

    // Throws common::CErrorCodeException when the release event cannot be made.
    explicit CInstallDlg(const std::string& sAppName, CWnd* pParentWnd = nullptr);
    ~CInstallDlg() override;

    // Worker side.
    // Lets the initialisation go on; an empty text keeps the current status. A total of 0
    // means the job knows no total: the bar then counts percentages. A window that is up
    // already shows the release at once.
    void ReleaseDisplayThread(const std::string& sStatus, uint32_t uKind, uint32_t uTotal);
    void PostOk();
    void PostCancel();
    void PostStatus(const std::string& sStatus);
    void PostProgressInit(uint32_t uTotal);
    void PostFileProgress(const std::string& sFileName, uint32_t uStep);
    // A position in the bar's range; waits (boundedly) until the bar has taken it.
    void SetPercent(uint32_t uValue);
    bool IsCancelled() const { return m_bCancelled; }
    // User-interface side, before DoModal: the window's title in place of the loading one.
    void SetTitle(const std::string& sTitle) { m_sTitle = sTitle; }
    bool IsComplete() const { return m_bComplete; }
    // User-interface side, for a dialog held over several jobs of one action (modal steps):
    // readies it for the next job, released with that job's texts and banner, before the job's
    // worker starts (an empty status keeps the one shown). The end the previous job asked for
    // is forgotten.
    void Rearm(const std::string& sAppName, const std::string& sTitle, const std::string& sStatus, uint32_t uKind);
    // User-interface side, for a job that cannot be stopped once the user has pressed Cancel:
    // the window says sStatus and its Cancel is greyed until the next Rearm.
    void ShowFinishing(const std::string& sStatus);

    // Armed by a worker before anything that can fail: unless dismissed, it ends the dialog
    // with Cancel when the worker's scope is left, by an exception or an early return.
    class CCancelGuard
    {
    public:
        explicit CCancelGuard(CInstallDlg& rDlg) : m_pDlg(&rDlg) {}
        ~CCancelGuard()
        {
            if (m_pDlg)
                m_pDlg->PostCancel();
        }
        void Dismiss() { m_pDlg = nullptr; }

    private:
        CCancelGuard(const CCancelGuard&) = delete;
        CCancelGuard& operator=(const CCancelGuard&) = delete;
        CInstallDlg* m_pDlg;
    };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    int OnCreate(CREATESTRUCTA* pCreateStruct) override;
    void OnDestroy() override;
    BOOL OnEraseBkgnd(HDC hDC) override;
    void OnLButtonDown(UINT nFlags, POINT point) override;

    LRESULT OnStatusUpdate(WPARAM wParam, LPARAM lParam);
    LRESULT OnProgressInit(WPARAM wParam, LPARAM lParam);
    LRESULT OnProgressUpdate(WPARAM wParam, LPARAM lParam);
    LRESULT OnRelease(WPARAM wParam, LPARAM lParam);

    CBitmapButton m_CancelButton;
    CProgressCtrl m_ProgressCtrl;
    std::string m_sStatus;
    CStatic m_TextPanel;
    std::string m_sAppName;
    std::string m_sTitle;
    HANDLE m_hReleaseDisplayThreadSignal;
    std::atomic<uint32_t> m_uTotalBytes;
    std::atomic<uint32_t> m_uCurBytes;
    std::atomic<bool> m_bCancelled;
    std::atomic<bool> m_bComplete;
    uint32_t m_uKind;

    HBITMAP hBackground;
    // The background stretched for a status of several lines (null while it fits the panel),
    // shown in its place; m_nExtraHeight rows taller.
    HBITMAP m_hGrownBackground;
    int m_nExtraHeight;
    HRGN hTransRegion;
    HGDIOBJ hBackBuffer;
    HDC hMemDC;
    BITMAP BitmapInfo;

private:
    // A heap copy of a text for a posted message, remembered until its handler or the
    // destructor frees it; null for an empty text.
    char* CopyForPost(const std::string& sText);
    // Takes back a copy that a message carried; null when the pointer is not one of ours
    // (a message posted by somebody else), which is then left alone.
    char* TakePostedCopy(LPARAM lParam);
    // Posts to the window while it can still handle messages; a copy that cannot travel is
    // taken back and freed.
    void PostToWindow(UINT uMsg, WPARAM wParam, char* pCopy);
    void RequestEnd(int nResult);
    void SetBarRange(uint32_t uTotal);
    void ShowBanner();
    std::string WindowTitle() const;
    void ShowBarPosition();
    // Shows m_sStatus whole: the text control takes as many lines as the text needs, and the
    // window grows below its panel to give them room (the background's panel stretched). With
    // bMayShrink false (a status of the same job) it keeps the room it has, so that a figure
    // that changes its length does not make the window jump.
    void ShowStatus(bool bMayShrink);
    // The height the text needs in the text control's font, broken into lines of the
    // control's width as the control breaks them.
    int StatusTextHeight(const std::string& sStatus);
    // Gives the window nExtra more rows than the background: the background's panel stretched,
    // the window's shape, size and the controls below the panel moved to match.
    void GrowBy(int nExtra);

    CRITICAL_SECTION m_Lock;
    // Under m_Lock: what the worker released, kept apart from the members that the window
    // shows until the initialisation takes it over; where the worker side posts and sends,
    // set while the window can take messages; the end the worker asked for (0 none); the
    // copies in flight.
    bool m_bReleased;
    std::string m_sReleasedStatus;
    uint32_t m_uReleasedKind;
    uint32_t m_uReleasedTotal;
    HWND m_hWndPostTarget;
    HWND m_hWndBar;
    // Set once the initialisation has taken the release over: later releases go by message.
    bool m_bShowing;
    int m_nEndRequest;
    std::set<char*> m_setPostedCopies;

    // Bars take int positions: totals above that are halved for the bar.
    unsigned m_uBarShift;
    CBitmap m_bmpBanner;
};

} // namespace Zarn
