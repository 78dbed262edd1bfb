// CEulaDlg: the licence agreement shown before a new account is made. "I Agree" can be
// clicked only while the box saying that the agreement was read is ticked.
//
// The window has no frame: it takes the size of its background bitmap, paints it, and is
// dragged by any point of the background. The text is the program's licence resource,
// delimited by the resource's size.
//
// DoModal answers IDOK for "I Agree", IDCANCEL for "I Do Not Agree" or Escape.
// User-interface thread only.
#pragma once

#include <windows.h>

#include "Framework/BitmapButton.h"
#include "Framework/Button.h"
#include "Framework/Dialog.h"

#include <string>

namespace Zarn {

class CEulaDlg : public CDialog
{
public:
    explicit CEulaDlg(CWnd* pParentWnd = nullptr);
    ~CEulaDlg() override;

    // The licence text as the resource holds it; empty when it is missing.
    static std::string LoadAgreementText();

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    HBRUSH OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor) override;
    void OnLButtonDown(UINT nFlags, POINT point) override;
    int OnCreate(CREATESTRUCTA* pCreateStruct) override;
    void OnDestroy() override;
    BOOL OnEraseBkgnd(HDC hDC) override;

    void OnAgreementClicked();

    CBitmapButton m_dontagree;
    CBitmapButton m_agree;
    CButton m_checkAgreement;
    HBRUSH m_brBackground;
    HBRUSH m_brText;
    HBITMAP m_hBackgroundBitmap;
    HGDIOBJ m_hOldBitmap;
    HDC m_hMemDC;
    BITMAP BitmapInfo;

private:
    CEulaDlg(const CEulaDlg&) = delete;
    CEulaDlg& operator=(const CEulaDlg&) = delete;
};

} // namespace Zarn
