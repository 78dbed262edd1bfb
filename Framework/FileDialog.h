// CFileDialog: the system's Explorer-style open or save dialog with a hook.
//
// The system makes the dialog window D and, inside it, an empty child dialog for the hook;
// this object is bound to that child (m_hWnd), so GetParent() is D. The hook's
// notifications arrive as WM_NOTIFY and go to OnInitDone (D is laid out), OnFolderChange
// (the user opened a folder) and OnFileNameOK (the user accepted a name; true refuses it).
// The filter is given as "Text|*.ext|Text|*.ext||", as the system's pairs with '|' for
// the zero bytes.
#pragma once

#include "Framework/Dialog.h"

#include <commdlg.h>

#include <string>

class CFileDialog : public CDialog
{
public:
    CFileDialog(BOOL bOpenFileDialog, LPCSTR szDefExt = nullptr, LPCSTR szFileName = nullptr,
                DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCSTR szFilter = nullptr,
                CWnd* pParentWnd = nullptr);

    // IDOK or IDCANCEL.
    INT_PTR DoModal() override;

    std::string GetPathName() const { return m_szFileName; }
    // The folder the dialog shows (only while it is open).
    std::string GetFolderPath() const;

    OPENFILENAMEA m_ofn;

protected:
    virtual void OnInitDone();
    virtual void OnFolderChange();
    virtual BOOL OnFileNameOK();

    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult) override;

private:
    static UINT_PTR CALLBACK HookProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

    BOOL m_bOpenFileDialog;
    std::string m_sDefExt;
    std::string m_sFilter;
    char m_szFileName[MAX_PATH];
    char m_szFileTitle[MAX_PATH];
};
