// CPropertySheet: the system's property-sheet control (PropertySheetA) around pages of the
// framework (PropertyPage.h), run modelessly (Create) or modally (DoModal).
//
// The sheet window is bound to the object by the creation hook, so it sees WM_NCCREATE and
// WM_INITDIALOG before the control's own handling, which is the object's default.
// DoModal makes the sheet modeless and runs the framework's modal loop, which ends when
// EndDialog is called, when the window goes, or when the control has no page left to show
// (it closed itself after OK, Cancel or Finish); the result is the command that ended it
// (IDOK, IDCANCEL, ID_WIZFINISH) or the value given to EndDialog.
//
// Create and (when asked) DoModal give the control a callback that puts the creator's
// window style into the sheet's template before the window is made (TemplateStyle).
// The object does not own its pages; pages outlive their sheet's window.
#pragma once

#include "Framework/PropertyPage.h"
#include "Framework/Window.h"

#include <string>
#include <vector>

#ifndef ID_WIZFINISH
#define ID_WIZFINISH 0x3025
#endif
#ifndef ID_APPLY_NOW
#define ID_APPLY_NOW 0x3021
#endif
// The sheet control's own child windows.
#define AFX_IDC_TAB_CONTROL 0x3020
#define ID_WIZARD_SEPARATOR 0x3026

class CPropertySheet : public CWnd
{
public:
    CPropertySheet();
    explicit CPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    explicit CPropertySheet(LPCSTR szCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    ~CPropertySheet() override;

    // Before the window exists the page joins the array the sheet is built from; after,
    // the control makes it at once (CResourceException when it refuses).
    void AddPage(CPropertyPage* pPage);
    void RemovePage(CPropertyPage* pPage);
    void RemovePage(int nPage);
    int GetPageCount() const { return static_cast<int>(m_pages.size()); }
    CPropertyPage* GetPage(int nPage) const;
    int GetPageIndex(const CPropertyPage* pPage) const;
    int GetActiveIndex() const;
    CPropertyPage* GetActivePage() const;
    // Before the window exists, only the start page is stored.
    virtual BOOL SetActivePage(int nPage);
    BOOL SetActivePage(CPropertyPage* pPage);

    // Modeless. A style of all ones is the framework's default sheet style.
    virtual BOOL Create(CWnd* pParentWnd = nullptr, DWORD dwStyle = static_cast<DWORD>(-1), DWORD dwExStyle = 0);
    virtual INT_PTR DoModal();
    void EndDialog(int nEndID);

    void SetTitle(LPCSTR szText, UINT nStyle = 0);
    void EnableStackedTabs(BOOL bStacked) { m_bStacked = bStacked; }
    void SetWizardMode() { m_psh.dwFlags |= PSH_WIZARD; }
    bool IsWizard() const { return (m_psh.dwFlags & PSH_WIZARD) != 0; }

    BOOL PreTranslateMessage(MSG* pMsg) override;
    // A page tells the modal run how the control is about to end (IDOK, IDCANCEL,
    // ID_WIZFINISH), whichever way the control was asked to end.
    void NoteEndingCommand(int nID);

    PROPSHEETHEADERA m_psh;

    // The style the template gets at creation: stored per thread by Create. Visible for
    // tests of the callback.
    struct CTemplateStyle
    {
        DWORD dwStyle;
        DWORD dwExStyle;
    };
    static CTemplateStyle GetStoredTemplateStyle();
    // Writes the stored style into a dialog template (either template format), keeping
    // its DS_SETFONT bit; leaves it alone when it already matches.
    static void PatchTemplateStyle(void* pTemplate, const CTemplateStyle& style);

protected:
    virtual BOOL OnInitDialog();
    virtual void BuildPropPageArray();
    virtual BOOL ContinueModal();

    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnClose() override;
    void OnSysCommand(UINT nID, LPARAM lParam) override;

    // Steps of DoModal for classes that add their own between them: make the window
    // (false when the control refused), then run the loop and take the window down.
    BOOL CreateModalWindow(bool bPatchTemplate);
    INT_PTR RunModalLoopAndDestroy();
    // Gives the control the template callback with the given style stored for this thread.
    void InstallTemplateCallback();
    static void StoreTemplateStyle(DWORD dwStyle, DWORD dwExStyle);

    std::vector<CPropertyPage*> m_pages;
    std::vector<PROPSHEETPAGEA> m_pageArray;
    std::string m_strCaption;
    CWnd* m_pParentWnd;
    BOOL m_bStacked;
    BOOL m_bModeless;
    int m_nModalResult;

private:
    void CommonConstruct(CWnd* pParentWnd, UINT iSelectPage);
    static int CALLBACK SheetCallback(HWND hWnd, UINT uMsg, LPARAM lParam);

    bool m_bInModalLoop;
    bool m_bContinueModal;
    HWND m_hWndDisabledOwner;
};
