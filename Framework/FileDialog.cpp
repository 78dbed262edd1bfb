/*
 * Fills an OPENFILENAMEA, runs the system's open or save dialog on it and routes the hook's
 * notifications to virtual handlers. The constructor stores strings and flags, DoModal refreshes
 * the pointers and makes the blocking call, and HookProc binds the object to the hook's child
 * window. From then on CDN_ codes reach OnNotify until the dialog closes and DoModal unbinds the
 * window.
 */
#include "Framework/FileDialog.h"

#include <cstring>

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCSTR szDefExt, LPCSTR szFileName, DWORD dwFlags,
                         LPCSTR szFilter, CWnd* pParentWnd)
    : CDialog(0, pParentWnd), m_ofn(), m_bOpenFileDialog(bOpenFileDialog), m_sDefExt(szDefExt ? szDefExt : ""),
      m_szFileName(), m_szFileTitle()
{
    m_ofn.lStructSize = sizeof m_ofn;
    // Both flags are forced on: without OFN_ENABLEHOOK the system would not call HookProc, and
    // without OFN_EXPLORER it would send no CDN_ notifications.
    m_ofn.Flags = dwFlags | OFN_EXPLORER | OFN_ENABLEHOOK;
    m_ofn.lpfnHook = &CFileDialog::HookProc;
    m_ofn.lCustData = reinterpret_cast<LPARAM>(this);
    m_ofn.lpstrFile = m_szFileName;
    m_ofn.nMaxFile = MAX_PATH;
    m_ofn.lpstrFileTitle = m_szFileTitle;
    m_ofn.nMaxFileTitle = MAX_PATH;
    if (szDefExt)
        m_ofn.lpstrDefExt = m_sDefExt.c_str();
    if (szFileName)
        ::lstrcpynA(m_szFileName, szFileName, MAX_PATH);
    if (szFilter)
    {
        m_sFilter = szFilter;
        for (char& c : m_sFilter)
            if (c == '|')
                c = '\0';
        // The extra zero ends the list even if the caller left out the last bar: "Text|*.txt|"
        // becomes Text, zero, *.txt, zero, zero.
        m_sFilter.push_back('\0');
        m_ofn.lpstrFilter = m_sFilter.c_str();
    }
}

INT_PTR CFileDialog::DoModal()
{
    // Pointers into this object are taken now: the object may have been copied or moved
    // since construction.
    m_ofn.hwndOwner = GetOwnerHandle();
    m_ofn.lCustData = reinterpret_cast<LPARAM>(this);
    m_ofn.lpstrFile = m_szFileName;
    m_ofn.lpstrFileTitle = m_szFileTitle;
    m_ofn.lpstrDefExt = m_sDefExt.empty() ? nullptr : m_sDefExt.c_str();
    m_ofn.lpstrFilter = m_sFilter.empty() ? nullptr : m_sFilter.c_str();
    const BOOL bResult = m_bOpenFileDialog ? ::GetOpenFileNameA(&m_ofn) : ::GetSaveFileNameA(&m_ofn);
    if (m_hWnd)
        UnsubclassWindow();
    // A cancelled dialog and one that failed to open both answer IDCANCEL.
    return bResult ? IDOK : IDCANCEL;
}

std::string CFileDialog::GetFolderPath() const
{
    char szFolder[MAX_PATH] = {};
    HWND hWndDialog = GetParent();
    // The message goes to the outer dialog, since the hook's child does not answer CDM_ messages;
    // a negative result means failure.
    if (!hWndDialog || ::SendMessageA(hWndDialog, CDM_GETFOLDERPATH, MAX_PATH, reinterpret_cast<LPARAM>(szFolder)) < 0)
        return std::string();
    return szFolder;
}

void CFileDialog::OnInitDone()
{
}

void CFileDialog::OnFolderChange()
{
}

BOOL CFileDialog::OnFileNameOK()
{
    return FALSE;
}

BOOL CFileDialog::OnNotify(WPARAM, LPARAM lParam, LRESULT* pResult)
{
    const NMHDR* pHeader = reinterpret_cast<const NMHDR*>(lParam);
    switch (pHeader->code)
    {
    case CDN_INITDONE:
        OnInitDone();
        *pResult = 0;
        return TRUE;
    case CDN_FOLDERCHANGE:
        OnFolderChange();
        *pResult = 0;
        return TRUE;
    case CDN_FILEOK:
        // The system reads a hook child's answer from its message result.
        *pResult = OnFileNameOK();
        ::SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, *pResult);
        return TRUE;
    default:
        return FALSE;
    }
}

UINT_PTR CALLBACK CFileDialog::HookProc(HWND hWnd, UINT uMsg, WPARAM, LPARAM lParam)
{
    // The hook only binds the object; its messages then come through the framework's
    // window procedure like any other window's.
    if (uMsg == WM_INITDIALOG)
    {
        const OPENFILENAMEA* pOfn = reinterpret_cast<const OPENFILENAMEA*>(lParam);
        CFileDialog* pDialog = reinterpret_cast<CFileDialog*>(pOfn->lCustData);
        pDialog->SubclassWindow(hWnd);
    }
    // Zero leaves the message to the default dialog handling.
    return 0;
}
