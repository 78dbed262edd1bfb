/*
 * Describes a dialog as a property page and turns the sheet's notifications into virtual calls.
 * The constructor fills m_psp, and PageDialogProc binds the object it finds there when the window
 * starts up. OnNotify then converts each handler's answer into the value its PSN_ code expects and
 * reports the ending command to the sheet object.
 */
#include "Framework/PropertyPage.h"

#include "Framework/PropertySheet.h"
#include "Framework/WinApp.h"

CPropertyPage::CPropertyPage(UINT nIDTemplate, UINT nIDCaption) : CDialog(nIDTemplate), m_psp()
{
    m_psp.dwSize = sizeof m_psp;
    m_psp.dwFlags = PSP_DEFAULT | (nIDCaption ? PSP_USETITLE : 0);
    m_psp.hInstance = CWinApp::GetResourceInstance();
    m_psp.pszTemplate = MAKEINTRESOURCEA(nIDTemplate);
    m_psp.pszTitle = nIDCaption ? MAKEINTRESOURCEA(nIDCaption) : nullptr;
    m_psp.pfnDlgProc = &CPropertyPage::PageDialogProc;
    // The raw address travels with each copy of the description, so the page must stay where it is
    // while a sheet uses it.
    m_psp.lParam = reinterpret_cast<LPARAM>(this);
}

INT_PTR CALLBACK CPropertyPage::PageDialogProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Once bound, the window procedure does the work and the dialog manager is only the
    // object's default handling.
    if (uMsg != WM_INITDIALOG || CWnd::FromHandlePermanent(hWnd))
        return FALSE;
    const PROPSHEETPAGEA* pPage = reinterpret_cast<const PROPSHEETPAGEA*>(lParam);
    CPropertyPage* pThis = pPage ? reinterpret_cast<CPropertyPage*>(pPage->lParam) : nullptr;
    if (!pThis || !pThis->SubclassWindow(hWnd))
        return FALSE;
    // The binding happened in the middle of WM_INITDIALOG, so this message is passed on by hand;
    // otherwise the object would miss its own initialisation.
    return CWnd::WindowProcEntry(hWnd, uMsg, wParam, lParam);
}

BOOL CPropertyPage::PreTranslateMessage(MSG*)
{
    return FALSE;
}

BOOL CPropertyPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    const NMHDR* pHeader = reinterpret_cast<const NMHDR*>(lParam);
    // Only the parent sheet's notifications are handled here; those of the page's own controls go
    // to the base class.
    if (!pHeader || pHeader->hwndFrom != ::GetParent(m_hWnd))
        return CDialog::OnNotify(wParam, lParam, pResult);
    switch (pHeader->code)
    {
    case PSN_SETACTIVE:
        *pResult = OnSetActive() ? 0 : -1;
        break;
    // The sense is reversed: TRUE tells the sheet to stay on the page, so a true answer from
    // OnKillActive becomes FALSE.
    case PSN_KILLACTIVE:
        *pResult = OnKillActive() ? FALSE : TRUE;
        break;
    case PSN_WIZNEXT:
        *pResult = OnWizardNext();
        break;
    case PSN_WIZBACK:
        *pResult = OnWizardBack();
        break;
    case PSN_WIZFINISH:
        *pResult = OnWizardFinish() ? FALSE : TRUE;
        // The command is noted only when the finish was accepted, since a refusal keeps the wizard
        // open.
        if (!*pResult)
            NoteEndingCommand(ID_WIZFINISH);
        break;
    case PSN_APPLY:
        *pResult = OnApply() ? PSNRET_NOERROR : PSNRET_INVALID_NOCHANGEPAGE;
        if (*pResult == PSNRET_NOERROR)
            NoteEndingCommand(IDOK);
        break;
    case PSN_RESET:
        OnReset();
        NoteEndingCommand(IDCANCEL);
        *pResult = 0;
        break;
    default:
        return CDialog::OnNotify(wParam, lParam, pResult);
    }
    // The dialog manager's copy of the answer, for callers that read it there.
    ::SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, *pResult);
    return TRUE;
}

void CPropertyPage::NoteEndingCommand(int nID)
{
    // If the parent is not bound to a CPropertySheet the cast gives null and nothing is noted.
    CPropertySheet* pSheet = dynamic_cast<CPropertySheet*>(CWnd::FromHandlePermanent(::GetParent(m_hWnd)));
    if (pSheet)
        pSheet->NoteEndingCommand(nID);
}

BOOL CPropertyPage::OnSetActive()
{
    return TRUE;
}

BOOL CPropertyPage::OnKillActive()
{
    // A false result keeps the user on this page.
    return UpdateData(TRUE);
}

LRESULT CPropertyPage::OnWizardNext()
{
    return 0;
}

LRESULT CPropertyPage::OnWizardBack()
{
    return 0;
}

BOOL CPropertyPage::OnWizardFinish()
{
    return TRUE;
}

BOOL CPropertyPage::OnApply()
{
    return TRUE;
}

void CPropertyPage::OnReset()
{
}

void CPropertyPage::OnOK()
{
}

void CPropertyPage::OnCancel()
{
}
