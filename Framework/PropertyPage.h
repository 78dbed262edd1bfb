// CPropertyPage: one page of a property sheet (PropertySheet.h), made from a dialog template
// of the program's resources.
//
// The sheet control creates the page's window when the page is first shown. The window is
// bound to the object at WM_INITDIALOG, whose parameter is the page description that
// carries the object (m_psp.lParam); from then on it is a dialog of the framework's. The
// sheet's notifications arrive as WM_NOTIFY and go to the named handlers below; their
// answers go back as the window procedure's result.
// Keys are the sheet's: a page leaves them to its sheet (PSM_ISDIALOGMESSAGE).
#pragma once

#include "Framework/Dialog.h"

#include <commctrl.h>

class CPropertyPage : public CDialog
{
public:
    // nIDCaption: a string of the program's resources for the tab, 0 for the template's.
    explicit CPropertyPage(UINT nIDTemplate, UINT nIDCaption = 0);

    // The description the sheet builds the page from.
    PROPSHEETPAGEA m_psp;

    BOOL PreTranslateMessage(MSG* pMsg) override;

    // Sheet notifications. OnSetActive and OnKillActive answer true to let the page be
    // shown or left; OnWizardNext and OnWizardBack answer 0 (go on), -1 (stay) or a page's
    // template id; OnWizardFinish answers true to let the wizard end.
    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();
    virtual LRESULT OnWizardNext();
    virtual LRESULT OnWizardBack();
    virtual BOOL OnWizardFinish();
    virtual BOOL OnApply();
    virtual void OnReset();

protected:
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;
    // Enter and Escape on a page belong to the sheet, not to the page's own dialog handling.
    void OnOK() override;
    void OnCancel() override;

private:
    void NoteEndingCommand(int nID);
    static INT_PTR CALLBACK PageDialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);
};
