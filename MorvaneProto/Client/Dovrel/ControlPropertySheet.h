// CControlPropertySheet: the client's main window, the skinned sheet "Tavon" with the pages
// "My Games", Subscriptions, Configure and Account, and the client's icon in the
// notification area.
//
// Closing the window (the system's Close, the tray's "Hide") hides it to the tray; the
// tray's "Restore" shows it again. The tray's "Exit", and the sheet's own Close button when
// the passphrase is not remembered, log the user out and destroy the window; a logout that
// the account refuses (an application in use) is shown and the window stays. An Exit while
// a dialog runs over the window (a question, a wait for a server) ends that dialog first, and
// logs out only once what ran beneath it has unwound, as an Exit without it does. WM_CLOSE (the
// system's "End task") does what Exit does. At the end of the Windows session a passphrase
// that is not remembered is logged out at once, without a box and whatever is in use, and
// the window goes; an action of the user's under way beneath (the end came in one of its
// waits) is settled first, its disk work waited for, and called off (CAccount). While any cache loads, the tray icon animates.
//
// While an action of the user's runs (ActionGate.h), input and commands posted to the window
// and its pages are dropped before they are dispatched, but for the tray's commands: nothing
// else of the window starts beneath the action, and Exit still ends it.
//
// Ownership: made on the heap; it deletes itself when its window goes, which ends the
// application's message loop when it is the main window. The account is the caller's and
// outlives the window. Before the window goes, the sheet withdraws the callback it gave the
// account, so no loader thread calls into it afterwards. Used on the user-interface thread;
// only CacheIsLoadingCallback comes from other threads.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include "MorvaneProto/Client/Dovrel/CustomPropertySheet.h"

#include <cstdint>

class CTrayIcon;

namespace Zarn {

class CAccount;

class CControlPropertySheet : public CCustomPropertySheet
{
public:
    // Makes the pages, starts the cache loaders and creates the window, shown unless bBackground.
    CControlPropertySheet(CAccount* pAccount, bool bBackground);
    ~CControlPropertySheet() override;

    // Makes "My Games" the active page.
    virtual void ShowAppsPage();

    // Given to the account: a cache started (uLoading non-zero) or the last one stopped
    // loading. Any thread; pObjThis is the sheet's implementation.
    static void CacheIsLoadingCallback(void* pObjThis, uint32_t uLoading);

    // The registered messages of the tray icon and its animation.
    static UINT IconNotifyMessage();
    static UINT IconStartAnimateMessage();
    static UINT IconStopAnimateMessage();

    // For tests: the tray icon.
    const CTrayIcon& GetTray() const;

    class CImpl;

protected:
    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnCloseButton() override;
    void PostNcDestroy() override;
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    void OnSysCommand(UINT nID, LPARAM lParam) override;
    void OnDestroy() override;
    void OnClose() override;
    void OnTimer(UINT_PTR nIDEvent) override;

    void OnHide();
    void OnRestore();
    void OnExit();
    void OnEndSession(bool bEnding);
    LRESULT OnIconStartAnimate();
    LRESULT OnIconStopAnimate();

private:
    CControlPropertySheet(const CControlPropertySheet&) = delete;
    CControlPropertySheet& operator=(const CControlPropertySheet&) = delete;

    CImpl* m_pImpl;
};

} // namespace Zarn
