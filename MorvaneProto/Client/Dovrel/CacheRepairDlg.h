// CCacheRepairDlg: the notice shown while an application's cache file is repaired, and then
// whether the repair succeeded.
//
// The cache manager runs it modally on the user-interface thread while a repair worker
// works; the worker reports the outcome with PostRepairDone and the user closes the notice
// with OK, which is enabled only once the outcome is in. The notice cannot be closed before,
// unless its owner gave it a Cancel (EnableCancel): a repair waits for the content server,
// which may stay silent, and the user can then end that wait. Cancel stands where OK stands
// while the repair runs; pressing it asks the owner to end the repair, and the notice ends
// with IDCANCEL as soon as the worker has reported, without showing an outcome. An owner
// that reports the outcome itself (CloseOnOutcome) has the notice end with IDOK at the
// outcome instead of showing it.
//
// Threads: PostRepairDone may be called from any thread at any time: before the notice's
// window exists (the outcome is kept and shown once it does), while it shows, or when the
// window never appeared or has gone. It never waits. Everything else belongs to the
// user-interface thread.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/Dialog.h"
#include "Framework/Gdi.h"
#include "Framework/Static.h"

#include <functional>
#include <string>

namespace Zarn {

// Registered once per process. wParam 1: the repair succeeded; any other value: it failed.
extern const UINT ZARN_UWM_CACHE_REPAIR_DONE;

class CCacheRepairDlg : public CDialog
{
public:
    explicit CCacheRepairDlg(const std::string& sAppName, CWnd* pParentWnd = nullptr);
    ~CCacheRepairDlg() override;

    // Owner side, before DoModal. fnCancel runs on the user-interface thread, once, when the
    // user presses Cancel (or Escape, or closes the window) before the outcome is in.
    void EnableCancel(const std::function<void()>& fnCancel);
    void CloseOnOutcome();

    // Worker side.
    void PostRepairDone(bool bSuccess);

    // "Stopping the repair of the <name> cache.  Please wait.": after Cancel, until the worker reports.
    static std::string StoppingText(const std::string& sAppName);

    // "The <name> cache has been repaired.": what the notice says after a repair, and what the
    // cache settings say after theirs.
    static std::string RepairedText(const std::string& sAppName);

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    void OnDestroy() override;
    void OnPaint() override;
    void OnLButtonDown(UINT nFlags, POINT point) override;

    LRESULT OnRepairDone(WPARAM wParam, LPARAM lParam);

    CBitmapButton m_ok;
    CBitmapButton m_cancel;
    CStatic m_IconImage;
    std::string m_sText;
    std::string m_sAppName;
    CBitmap m_Background;
    BITMAP BitmapInfo;

private:
    CBitmap m_bmpIconImage;
    bool m_bOutcomeShown;
    std::function<void()> m_fnCancel;
    bool m_bCancelled;
    bool m_bCloseOnOutcome;

    CRITICAL_SECTION m_Lock;
    // Under m_Lock: the window while it can take the outcome, and the outcome reported so
    // far (-1 none yet, else the flag as posted).
    HWND m_hWndPostTarget;
    int m_nOutcome;
};

} // namespace Zarn
