// CCustomAcctPropertySheet: the skinned, caption-less sheet of the new-account wizard: the
// background bitmap fills the window, which takes its size and is centred; the tab strip
// and the wizard's separator line are hidden; the window is moved by dragging its
// background. A derived class makes its own buttons and adds the pages. Used on the thread
// of its window only.
#pragma once

#include "Framework/Gdi.h"
#include "Framework/PropertySheet.h"

class CCustomAcctPropertySheet : public CPropertySheet
{
public:
    CCustomAcctPropertySheet();
    explicit CCustomAcctPropertySheet(UINT nIDCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);
    explicit CCustomAcctPropertySheet(LPCSTR szCaption, CWnd* pParentWnd = nullptr, UINT iSelectPage = 0);

    // Shows the page and puts every page window in the page area. Before the window
    // exists only the start page is stored.
    BOOL SetActivePage(int nPage) override;
    using CPropertySheet::SetActivePage;

    BOOL Create(CWnd* pParentWnd = nullptr, DWORD dwStyle = static_cast<DWORD>(-1), DWORD dwExStyle = 0) override;
    // The template gets the style of this thread's last Create (none: zero).
    INT_PTR DoModal() override;

    static const RECT c_rcPageArea;

protected:
    BOOL OnInitDialog() override;
    void OnPaint() override;
    void OnLButtonDown(UINT nFlags, POINT point) override;

    CBitmap m_bmBackground;
};
