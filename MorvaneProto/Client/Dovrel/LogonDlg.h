// CLogonDlg: the modal window in which the user names the account user, types the passphrase
// and chooses whether the client may keep it. It offers the recent user names, a button that
// asks for a new account and an Exit button, and checks only that both fields are filled;
// the logon itself is its caller's.
//
// The window has no frame: it takes the size of its background bitmap, paints it, and is
// dragged by any point of the background.
//
// DoModal answers IDOK after a valid entry, IDCANCEL for Exit (or Escape) and
// IDC_LOGON_NEW_ACCOUNT (1108) for "New Acct"; the entry is read afterwards from the object.
// User-interface thread only.
#pragma once

// Before the dialog's GetUserName: the system's macro renames it alike everywhere.
#include <windows.h>

#include "Framework/BitmapButton.h"
#include "Framework/Button.h"
#include "Framework/ComboBox.h"
#include "Framework/Dialog.h"
#include "Framework/Edit.h"

#include <list>
#include <string>

namespace Zarn {

class CLogonDlg : public CDialog
{
public:
    // The names to offer, most recent first; with bAllowNewAccount false "New Acct" is disabled.
    CLogonDlg(const std::list<std::string>& UserNames, bool bAllowNewAccount, CWnd* pParentWnd = nullptr);
    ~CLogonDlg() override;

    std::string GetUserName() const { return m_sUserName; }
    std::string GetPassphrase() const { return m_sPassphrase; }
    bool IsPassphraseRemembered() const { return m_bRememberPassphrase; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    int OnCreate(CREATESTRUCTA* pCreateStruct) override;
    void OnDestroy() override;
    BOOL OnEraseBkgnd(HDC hDC) override;
    void OnLButtonDown(UINT nFlags, POINT point) override;
    HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor) override;

    // "Login Failed! - ..." for an empty field; the program's error box.
    virtual void ShowIncompleteEntry();

    CButton m_InsecureRadio;
    CBitmapButton m_NewAcct;
    CBitmapButton m_Exit;
    CBitmapButton m_OK;
    CEdit m_PassPhraseEdit;
    CComboBox m_UserNameComboBox;
    std::string m_sUserName;
    std::list<std::string> m_UserNames;
    std::string m_sPassphrase;
    bool m_bRememberPassphrase;
    bool m_bAllowNewAccount;
    HBITMAP m_hBackgroundBitmap;
    HGDIOBJ m_hOldBitmap;
    HDC m_hMemDC;
    BITMAP BitmapInfo;

private:
    CLogonDlg(const CLogonDlg&) = delete;
    CLogonDlg& operator=(const CLogonDlg&) = delete;

    // The radio buttons' background, the colour of the bitmap behind them.
    HBRUSH m_hRadioBrush;
};

} // namespace Zarn
