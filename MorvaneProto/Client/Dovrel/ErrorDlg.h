// CErrorDlg: the program's own message box, drawn from a background bitmap, with a picture
// for the kind of message, the text and one, two or three picture buttons.
//
// It takes the Windows message box's style flags (button set in the low four bits, kind
// in the next four) and answers with the same button ids: IDOK, IDCANCEL, IDYES or IDNO,
// or -1 when the box could not be made. A modal dialog of whichever thread shows it; the
// message is not copied, so the caller keeps it alive during DoModal.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/Dialog.h"
#include "Framework/Gdi.h"
#include "Framework/Static.h"

#include <cstdint>

class CErrorDlg : public CDialog
{
public:
    explicit CErrorDlg(CWnd* pParent = nullptr);
    ~CErrorDlg() override;

    virtual INT_PTR DoModal(const char* szMessage, uint32_t u32Flags);

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnPaint() override;
    void OnLButtonDown(UINT nFlags, POINT point) override;

    CBitmapButton m_Cancel1;
    CStatic m_AlertMessage;
    CBitmapButton m_Cancel;
    CBitmapButton m_Ok;
    CStatic m_IconImage;

private:
    using CDialog::DoModal;
    bool AnswersYesNo() const;

    CBitmap m_bmpBackground;
    BITMAP BitmapInfo;
    CBitmap m_bmpIconImage;
    uint32_t m_u32ButtonSet;
    uint32_t m_u32IconKind;
    const char* m_szMessage;
};
