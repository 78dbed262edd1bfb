/*
 * Runs a list of pages in the system's property sheet control, either modeless or with a message
 * loop of its own. AddPage collects the pages; Create or CreateModalWindow copies their
 * descriptions into one array and makes the window under a creation hook. A wanted style travels
 * through a thread-local pair to SheetCallback, which writes it into the dialog template. For a
 * modal sheet, RunModalLoopAndDestroy pumps messages until the control has no current page or
 * EndDialog clears m_bContinueModal, then answers m_nModalResult.
 */
#include "Framework/PropertySheet.h"

#include "Framework/ResourceException.h"
#include "Framework/WinApp.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The style pair the next sheet created on this thread gets.
thread_local CPropertySheet::CTemplateStyle t_templateStyle = { 0, 0 };

// The header the control is given is the first version's, 40 bytes in the 32-bit program.
static_assert(sizeof(void*) != 4 || offsetof(PROPSHEETHEADERA, pfnCallback) + sizeof(PFNPROPSHEETCALLBACK) == 40,
              "PROPSHEETHEADER's first version");

const DWORD c_dwDefaultSheetStyle = DS_MODALFRAME | DS_3DLOOK | DS_CONTEXTHELP | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION;

bool IsExtendedTemplate(const void* pTemplate)
{
    const WORD* pWords = static_cast<const WORD*>(pTemplate);
    // In a plain template these two words are the low and high halves of the style, so only a
    // style of 0xFFFF0001 would look extended.
    return pWords[0] == 1 && pWords[1] == 0xFFFF;
}

} // namespace

CPropertySheet::CPropertySheet() : m_psh()
{
    CommonConstruct(nullptr, 0);
}

CPropertySheet::CPropertySheet(UINT nIDCaption, CWnd* pParentWnd, UINT iSelectPage) : m_psh()
{
    char szCaption[256] = {};
    if (nIDCaption)
        ::LoadStringA(CWinApp::GetResourceInstance(), nIDCaption, szCaption, sizeof szCaption);
    m_strCaption = szCaption;
    CommonConstruct(pParentWnd, iSelectPage);
}

CPropertySheet::CPropertySheet(LPCSTR szCaption, CWnd* pParentWnd, UINT iSelectPage) : m_psh()
{
    m_strCaption = szCaption ? szCaption : "";
    CommonConstruct(pParentWnd, iSelectPage);
}

void CPropertySheet::CommonConstruct(CWnd* pParentWnd, UINT iSelectPage)
{
    m_psh.dwSize = PROPSHEETHEADERA_V1_SIZE;
    m_psh.dwFlags = PSH_PROPSHEETPAGE;
    m_psh.nStartPage = iSelectPage;
    m_pParentWnd = pParentWnd;
    m_bStacked = TRUE;
    m_bModeless = FALSE;
    // An end for which no command is noted counts as cancelled.
    m_nModalResult = IDCANCEL;
    m_bInModalLoop = false;
    m_bContinueModal = false;
    m_hWndDisabledOwner = nullptr;
}

CPropertySheet::~CPropertySheet()
{
    if (m_hWnd && !m_bInModalLoop)
    {
        // A sheet that outlives its object must not call into it.
        HWND hWnd = UnsubclassWindow();
        ::DestroyWindow(hWnd);
    }
}

void CPropertySheet::AddPage(CPropertyPage* pPage)
{
    // Before creation a page is only listed, and BuildPropPageArray describes it later. On an open
    // sheet the control must accept it first, so that a refused page does not enter the list.
    if (m_hWnd)
    {
        HPROPSHEETPAGE hPage = ::CreatePropertySheetPageA(&pPage->m_psp);
        if (!hPage)
            throw CResourceException("The property page could not be created.");
        // Once accepted, the page handle belongs to the control; only a refused one is destroyed
        // here.
        if (!SendMessage(PSM_ADDPAGE, 0, reinterpret_cast<LPARAM>(hPage)))
        {
            ::DestroyPropertySheetPage(hPage);
            throw CResourceException("The property sheet refused a page.");
        }
    }
    // Only the pointer is kept and the sheet does not delete it, so the page must live as long as
    // the sheet uses it.
    m_pages.push_back(pPage);
}

void CPropertySheet::RemovePage(CPropertyPage* pPage)
{
    const int nPage = GetPageIndex(pPage);
    if (nPage >= 0)
        RemovePage(nPage);
}

void CPropertySheet::RemovePage(int nPage)
{
    if (nPage < 0 || nPage >= GetPageCount())
        return;
    if (m_hWnd)
        SendMessage(PSM_REMOVEPAGE, static_cast<WPARAM>(nPage), 0);
    // Control and list drop the same index and so stay in step: with pages A, B, C and nPage 1,
    // both keep A and C.
    m_pages.erase(m_pages.begin() + nPage);
}

CPropertyPage* CPropertySheet::GetPage(int nPage) const
{
    return nPage >= 0 && nPage < GetPageCount() ? m_pages[static_cast<size_t>(nPage)] : nullptr;
}

int CPropertySheet::GetPageIndex(const CPropertyPage* pPage) const
{
    auto iter = std::find(m_pages.begin(), m_pages.end(), pPage);
    return iter == m_pages.end() ? -1 : static_cast<int>(iter - m_pages.begin());
}

int CPropertySheet::GetActiveIndex() const
{
    // Without a window the start page stands in for the active one.
    if (!m_hWnd)
        return static_cast<int>(m_psh.nStartPage);
    HWND hPage = reinterpret_cast<HWND>(SendMessage(PSM_GETCURRENTPAGEHWND));
    for (size_t i = 0; hPage && i < m_pages.size(); ++i)
        if (m_pages[i]->m_hWnd == hPage)
            return static_cast<int>(i);
    // No current page, or one that is not in the list, gives -1, which GetPage turns into null.
    return -1;
}

CPropertyPage* CPropertySheet::GetActivePage() const
{
    return GetPage(GetActiveIndex());
}

BOOL CPropertySheet::SetActivePage(int nPage)
{
    if (!m_hWnd)
    {
        // The index is not checked here; BuildPropPageArray puts it back to 0 if it is too large.
        // A value of -1 becomes the largest UINT and so ends as 0 as well.
        m_psh.nStartPage = static_cast<UINT>(nPage);
        return TRUE;
    }
    return static_cast<BOOL>(SendMessage(PSM_SETCURSEL, static_cast<WPARAM>(nPage), 0));
}

BOOL CPropertySheet::SetActivePage(CPropertyPage* pPage)
{
    const int nPage = GetPageIndex(pPage);
    return nPage >= 0 && SetActivePage(nPage);
}

void CPropertySheet::SetTitle(LPCSTR szText, UINT nStyle)
{
    m_strCaption = szText ? szText : "";
    // The old title bit is cleared first, so a call without PSH_PROPTITLE takes the prefix away
    // again; other bits of nStyle do not reach the flags.
    m_psh.dwFlags = (m_psh.dwFlags & ~static_cast<DWORD>(PSH_PROPTITLE)) | (nStyle & PSH_PROPTITLE);
    if (m_hWnd)
        SendMessage(PSM_SETTITLEA, nStyle, reinterpret_cast<LPARAM>(m_strCaption.c_str()));
}

void CPropertySheet::BuildPropPageArray()
{
    m_pageArray.clear();
    // The control wants the descriptions in one block. Each copy's lParam still points to its page
    // object.
    for (CPropertyPage* pPage : m_pages)
        m_pageArray.push_back(pPage->m_psp);
    m_psh.nPages = static_cast<UINT>(m_pageArray.size());
    // Taken only after the loop, because a growing vector may move its storage.
    m_psh.ppsp = m_pageArray.empty() ? nullptr : m_pageArray.data();
    m_psh.pszCaption = m_strCaption.c_str();
    m_psh.hInstance = CWinApp::GetResourceInstance();
    // A start page of 3 with two pages falls back to 0.
    if (m_psh.nStartPage >= m_psh.nPages)
        m_psh.nStartPage = 0;
}

CPropertySheet::CTemplateStyle CPropertySheet::GetStoredTemplateStyle()
{
    return t_templateStyle;
}

void CPropertySheet::StoreTemplateStyle(DWORD dwStyle, DWORD dwExStyle)
{
    t_templateStyle = CTemplateStyle{ dwStyle, dwExStyle };
}

void CPropertySheet::InstallTemplateCallback()
{
    // Without this flag the control ignores pfnCallback.
    m_psh.dwFlags |= PSH_USECALLBACK;
    m_psh.pfnCallback = &CPropertySheet::SheetCallback;
}

void CPropertySheet::PatchTemplateStyle(void* pTemplate, const CTemplateStyle& style)
{
    // The style pair's place: DLGTEMPLATE starts with style, extended style; DLGTEMPLATEEX
    // with version, signature, help id, extended style, style.
    BYTE* pBytes = static_cast<BYTE*>(pTemplate);
    // In the extended layout version and signature take 2 bytes each, help id and extended style 4
    // each, so the extended style lies at 8 and the style at 12.
    const size_t nStyleOffset = IsExtendedTemplate(pTemplate) ? 12 : 0;
    const size_t nExStyleOffset = IsExtendedTemplate(pTemplate) ? 8 : 4;
    DWORD dwStyle;
    DWORD dwExStyle;
    std::memcpy(&dwStyle, pBytes + nStyleOffset, sizeof dwStyle);
    std::memcpy(&dwExStyle, pBytes + nExStyleOffset, sizeof dwExStyle);
    // Nothing to change, so the memory and its protection are left alone.
    if (dwStyle == style.dwStyle && dwExStyle == style.dwExStyle)
        return;

    // The control hands over its own copy of the template; make sure it can be written.
    MEMORY_BASIC_INFORMATION info = {};
    // Sixteen bytes cover both layouts, as the last field written ends at 12 + 4.
    DWORD dwOldProtect = 0;
    if (::VirtualQuery(pBytes, &info, sizeof info) &&
        !(info.Protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)))
        ::VirtualProtect(pBytes, 16, PAGE_READWRITE, &dwOldProtect);

    // DS_SETFONT tells the dialog manager that font data follows in the template, so a template
    // that has the bit keeps it whatever style is wanted; without it that data would be misread.
    dwStyle = style.dwStyle | (dwStyle & DS_SETFONT);
    std::memcpy(pBytes + nStyleOffset, &dwStyle, sizeof dwStyle);
    std::memcpy(pBytes + nExStyleOffset, &style.dwExStyle, sizeof style.dwExStyle);
}

int CALLBACK CPropertySheet::SheetCallback(HWND, UINT uMsg, LPARAM lParam)
{
    // This call comes before the dialog is created and carries its template, so a change here
    // still takes effect. The callback receives no object, hence the thread's stored pair.
    if (uMsg == PSCB_PRECREATE && lParam)
        PatchTemplateStyle(reinterpret_cast<void*>(lParam), t_templateStyle);
    return 0;
}

BOOL CPropertySheet::Create(CWnd* pParentWnd, DWORD dwStyle, DWORD dwExStyle)
{
    // A style of -1 asks for the default; a sheet that is not a wizard also gets the system menu
    // and with it a close button.
    if (dwStyle == static_cast<DWORD>(-1))
        dwStyle = c_dwDefaultSheetStyle | (IsWizard() ? 0 : WS_SYSMENU);
    // Must precede PropertySheetA, which runs the callback that reads the pair.
    StoreTemplateStyle(dwStyle, dwExStyle);
    InstallTemplateCallback();

    if (pParentWnd)
        m_pParentWnd = pParentWnd;
    m_bModeless = TRUE;
    BuildPropPageArray();
    m_psh.dwFlags |= PSH_MODELESS;
    m_psh.hwndParent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;
    HWND hWnd;
    {
        CCreationHook hook(this);
        hWnd = reinterpret_cast<HWND>(::PropertySheetA(&m_psh));
    }
    // Failure is null or -1, but the object may have been bound during the attempt; unbinding
    // keeps later calls from taking the sheet for open.
    if ((!hWnd || hWnd == reinterpret_cast<HWND>(-1)) && m_hWnd)
        UnsubclassWindow();
    return hWnd && hWnd != reinterpret_cast<HWND>(-1);
}

BOOL CPropertySheet::CreateModalWindow(bool bPatchTemplate)
{
    if (bPatchTemplate)
        InstallTemplateCallback();
    m_bModeless = FALSE;
    BuildPropPageArray();
    // Even a modal sheet is modeless to the control: PropertySheetA then returns at once and
    // RunModalLoopAndDestroy supplies the loop.
    m_psh.dwFlags |= PSH_MODELESS;
    m_psh.hwndParent = m_pParentWnd ? m_pParentWnd->m_hWnd : nullptr;

    m_hWndDisabledOwner = nullptr;
    // The owner is remembered only if it was enabled, so one that was already disabled is not
    // enabled at the end.
    if (m_psh.hwndParent && ::IsWindowEnabled(m_psh.hwndParent))
    {
        ::EnableWindow(m_psh.hwndParent, FALSE);
        m_hWndDisabledOwner = m_psh.hwndParent;
    }
    // This state is set before the window exists, so that an EndDialog from a page handler during
    // creation is not overwritten afterwards.
    m_nModalResult = IDCANCEL;
    m_bInModalLoop = true;
    m_bContinueModal = true;
    HWND hWnd;
    {
        CCreationHook hook(this);
        hWnd = reinterpret_cast<HWND>(::PropertySheetA(&m_psh));
    }
    if (!hWnd || hWnd == reinterpret_cast<HWND>(-1))
    {
        if (m_hWnd)
            UnsubclassWindow();
        m_bInModalLoop = false;
        if (m_hWndDisabledOwner)
            ::EnableWindow(m_hWndDisabledOwner, TRUE);
        return FALSE;
    }
    return TRUE;
}

INT_PTR CPropertySheet::RunModalLoopAndDestroy()
{
    HWND hWnd = m_hWnd;
    if (hWnd && ContinueModal())
        ::ShowWindow(hWnd, SW_SHOWNORMAL);
    MSG msg;
    while (ContinueModal())
    {
        const BOOL bResult = ::GetMessageA(&msg, nullptr, 0, 0);
        // An error from GetMessageA ends the loop with the result noted so far.
        if (bResult == -1)
            break;
        if (bResult == 0)
        {
            // WM_QUIT belongs to the outer loop.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        // A message used up here, such as a key the sheet handled, must not be dispatched a second
        // time.
        if (!CWnd::WalkPreTranslateTree(&msg))
        {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
    }
    m_bInModalLoop = false;
    m_bContinueModal = false;

    // The owner comes back before the sheet goes, so that it gets the activation.
    if (m_hWndDisabledOwner)
        ::EnableWindow(m_hWndDisabledOwner, TRUE);
    m_hWndDisabledOwner = nullptr;
    // The window may already be gone when the loop ends, hence the test before hiding and
    // destroying it.
    if (hWnd && ::IsWindow(hWnd))
    {
        ::SetWindowPos(hWnd, nullptr, 0, 0, 0, 0, SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
        ::DestroyWindow(hWnd);
    }
    return m_nModalResult;
}

INT_PTR CPropertySheet::DoModal()
{
    // Failure answers -1, which differs from the command ids that end a sheet.
    if (!CreateModalWindow(true))
        return -1;
    return RunModalLoopAndDestroy();
}

BOOL CPropertySheet::ContinueModal()
{
    // The control drops its pages when OK, Cancel or Finish closed it.
    return m_bContinueModal && m_hWnd && SendMessage(PSM_GETCURRENTPAGEHWND) != 0;
}

void CPropertySheet::EndDialog(int nEndID)
{
    m_nModalResult = nEndID;
    const bool bWasInLoop = m_bContinueModal;
    // Cleared before the Cancel button is pressed below: the pages' PSN_RESET then reaches
    // NoteEndingCommand, which ignores it, and nEndID stays the result.
    m_bContinueModal = false;
    if (!m_hWnd)
        return;
    // The loop may be waiting in GetMessageA; an empty message wakes it so that it tests
    // ContinueModal again.
    if (bWasInLoop)
        PostMessage(WM_NULL);
    // A modal sheet is not destroyed here. Its pages are told of the cancel, and
    // RunModalLoopAndDestroy removes the window.
    if (m_bModeless)
        DestroyWindow();
    else
        SendMessage(PSM_PRESSBUTTON, PSBTN_CANCEL, 0);
}

void CPropertySheet::NoteEndingCommand(int nID)
{
    if (m_bContinueModal)
        m_nModalResult = nID;
}

BOOL CPropertySheet::PreTranslateMessage(MSG* pMsg)
{
    // Only keyboard messages are offered to the control, which handles the sheet's navigation
    // keys; the rest go on to normal dispatch.
    if (pMsg->message < WM_KEYFIRST || pMsg->message > WM_KEYLAST)
        return FALSE;
    return static_cast<BOOL>(SendMessage(PSM_ISDIALOGMESSAGE, 0, reinterpret_cast<LPARAM>(pMsg)));
}

BOOL CPropertySheet::OnInitDialog()
{
    // Default handling comes first, so that the control has set up its tabs before their style is
    // changed.
    const BOOL bResult = static_cast<BOOL>(Default());
    // Without TCS_MULTILINE the tabs stay in one row that scrolls.
    if (!m_bStacked)
    {
        HWND hTab = GetDlgItem(AFX_IDC_TAB_CONTROL);
        if (hTab)
            ::SetWindowLongPtrA(hTab, GWL_STYLE, ::GetWindowLongPtrA(hTab, GWL_STYLE) & ~static_cast<LONG_PTR>(TCS_MULTILINE));
    }
    return bResult;
}

LRESULT CPropertySheet::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_NCCREATE:
        // The sheet has no help of its own to offer through the caption's help button.
        ::SetWindowLongPtrA(m_hWnd, GWL_EXSTYLE, GetExStyle() & ~static_cast<LONG_PTR>(WS_EX_CONTEXTHELP));
        return Default();
    case WM_INITDIALOG:
        return OnInitDialog();
    default:
        return CWnd::WindowProc(uMsg, wParam, lParam);
    }
}

BOOL CPropertySheet::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const UINT nID = LOWORD(wParam);
    // Noted before the click is passed on, because handling it may close the sheet. If a page
    // refuses, the sheet stays open and the next button replaces the value.
    if (HIWORD(wParam) == BN_CLICKED && (nID == IDOK || nID == IDCANCEL || nID == ID_WIZFINISH))
        NoteEndingCommand(static_cast<int>(nID));
    return CWnd::OnCommand(wParam, lParam);
}

void CPropertySheet::OnClose()
{
    m_nModalResult = IDCANCEL;
    // A modeless sheet has no loop to remove its window, so it is destroyed here; a modal one
    // leaves the closing to the control.
    if (m_bModeless)
        DestroyWindow();
    else
        Default();
}

void CPropertySheet::OnSysCommand(UINT nID, LPARAM lParam)
{
    // The low four bits of the id are used by the system, so 0xF063 still counts as SC_CLOSE,
    // 0xF060.
    if ((nID & 0xFFF0) == SC_CLOSE)
    {
        m_nModalResult = IDCANCEL;
        if (m_bModeless)
        {
            // Sent as WM_CLOSE, so that closing from the system menu ends a modeless sheet the
            // same way as any other close request.
            SendMessage(WM_CLOSE);
            return;
        }
    }
    Default();
}
