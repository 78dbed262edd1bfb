// CErrorDlg: the program's own message box, drawn from a background bitmap, with a picture
// for the kind of message, the text and one, two or three picture buttons.
//
// It takes the Windows message box's style flags (button set in the low four bits, kind
// in the next four) and answers with the same button ids: IDOK, IDCANCEL, IDYES or IDNO,
// or -1 when the box could not be made. A box that goes without an answer (its owner was
// destroyed) answers No where it asks Yes or No, else Cancel. A modal dialog of whichever
// thread shows it; the message is not copied, so the caller keeps it alive during DoModal.
//
// The box grows downwards to show a long text whole, up to a height that still fits a small
// screen; a text longer than that gets a scroll bar.
//
// Test seam: while a script is installed (SetScript), DoModal shows nothing and answers
// what the script answers, so that a flow runs without a display where the box is not what
// is being tested. The shipped program never installs one. Installing, removing and
// answering are safe from any thread: boxes are shown from worker threads too.
#pragma once

#include "Framework/BitmapButton.h"
#include "Framework/Dialog.h"
#include "Framework/Gdi.h"
#include "Framework/Static.h"

#include <cstdint>
#include <memory>

// Answers boxes in place of the user. Called on the thread that shows the box, possibly on
// several threads at once.
class IErrorDlgScript
{
public:
    virtual ~IErrorDlgScript() {}
    // The button id the box answers with (IDOK, IDCANCEL, IDYES, IDNO).
    virtual INT_PTR Answer(const char* szMessage, uint32_t u32Flags) = 0;
};

class CErrorDlg : public CDialog
{
public:
    explicit CErrorDlg(CWnd* pParent = nullptr);
    ~CErrorDlg() override;

    virtual INT_PTR DoModal(const char* szMessage, uint32_t u32Flags);

    // Installs a script (null removes it) and returns the one it replaces. A box being
    // answered keeps its script alive until it has answered.
    static std::shared_ptr<IErrorDlgScript> SetScript(std::shared_ptr<IErrorDlgScript> pScript);
    // Removes the script only when it is still the installed one.
    static void RemoveScript(const IErrorDlgScript* pScript);
    static std::shared_ptr<IErrorDlgScript> GetScript();

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnCmdMsg(UINT nID, int nCode) override;
    BOOL PreTranslateMessage(MSG* pMsg) override;
    void OnPaint() override;
    void OnLButtonDown(UINT nFlags, POINT point) override;
    int GetDismissResult() const override;
    void Dismiss() override;

    CBitmapButton m_Cancel1;
    CStatic m_AlertMessage;
    CBitmapButton m_Cancel;
    CBitmapButton m_Ok;
    CStatic m_IconImage;

private:
    using CDialog::DoModal;
    bool AnswersYesNo() const;
    // The height the text needs in the message control's width, in pixels.
    int MeasureMessageHeight() const;
    // Places the text, in the scrolling control when it needs more than the largest height.
    void PlaceMessage(int nTextHeight);

    CBitmap m_bmpBackground;
    BITMAP BitmapInfo;
    CBitmap m_bmpIconImage;
    uint32_t m_u32ButtonSet;
    uint32_t m_u32IconKind;
    const char* m_szMessage;
    // Pixels the box has grown by beyond its background's height.
    int m_nGrowth;
};
