// CCustomPropertySheet: the skinned, caption-less sheet of the main window. Its background
// bitmap fills the window, which takes the bitmap's size and is centred; the tab strip and
// the standard buttons are hidden; a row of four skinned radio buttons chooses pages 0 to 3;
// a Close button, and buttons that open the maker's home and support pages (addresses set
// when the program is built). The window is moved by dragging its background. Closing it
// (WM_CLOSE, Alt+F4) ends a modal sheet with Cancel and destroys a modeless one.
//
// A derived class adds the pages before creating the sheet and may replace OnCloseButton,
// OpenHomePage and OpenSupportPage. Used on the thread of its window only.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/Gdi.h"
#include "Framework/PropertySheet.h"
#include "MorvaneProto/Client/Dovrel/SkinButton.h"

class CDataExchange;

class CCustomPropertySheet : public CPropertySheet
{
public:
    explicit CCustomPropertySheet(LPCSTR szCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    ~CCustomPropertySheet() override;

    // Checks the page's button (pages 0 to 3), shows the page and puts every page window in
    // the page area. Before the window exists only the start page is stored.
    BOOL SetActivePage(int nPage) override;
    using CPropertySheet::SetActivePage;

    BOOL Create(CWnd* pParentWnd = nullptr, DWORD dwStyle = static_cast<DWORD>(-1), DWORD dwExStyle = 0) override;
    INT_PTR DoModal() override;

    // Where the pages sit in the sheet, in client pixels.
    static const RECT c_rcPageArea;

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    BOOL OnInitDialog() override;
    virtual void OnCloseButton();
    virtual void OpenHomePage();
    virtual void OpenSupportPage();

    BOOL OnCmdMsg(UINT nID, int nCode) override;
    void OnPaint() override;
    void OnLButtonDown(UINT nFlags, POINT point) override;

    CSkinButton m_btnGames;
    CSkinButton m_btnSubscriptions;
    CSkinButton m_btnConfigure;
    CSkinButton m_btnAccount;
    CBitmapButton m_btnClose;
    CSkinButton m_btnHome;
    CSkinButton m_btnSupport;
    CBitmap m_bmBackground;

private:
    void CreateButtons();
    HWND PageButton(int nPage) const;
};
