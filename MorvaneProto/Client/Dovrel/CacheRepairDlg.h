// CCacheRepairDlg: the notice shown while an application's cache file is repaired, and then
// whether the repair succeeded.
//
// The cache manager runs it modally on the user-interface thread while a repair worker
// works; the worker reports the outcome with PostRepairDone and the user closes the notice
// with OK, which is enabled only once the outcome is in. The notice cannot be closed before.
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

#include <string>

namespace Zarn {

// Registered once per process. wParam 1: the repair succeeded; any other value: it failed.
extern const UINT ZARN_UWM_CACHE_REPAIR_DONE;

class CCacheRepairDlg : public CDialog
{
public:
    explicit CCacheRepairDlg(const std::string& sAppName, CWnd* pParentWnd = nullptr);
    ~CCacheRepairDlg() override;

    // Worker side.
    void PostRepairDone(bool bSuccess);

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
    CStatic m_IconImage;
    std::string m_sText;
    std::string m_sAppName;
    CBitmap m_Background;
    BITMAP BitmapInfo;

private:
    CBitmap m_bmpIconImage;
    bool m_bOutcomeShown;

    CRITICAL_SECTION m_Lock;
    // Under m_Lock: the window while it can take the outcome, and the outcome reported so
    // far (-1 none yet, else the flag as posted).
    HWND m_hWndPostTarget;
    int m_nOutcome;
};

} // namespace Zarn
