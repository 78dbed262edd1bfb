#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"

#include "Common/Misc/Assert.h"
#include "Framework/DataExchange.h"
#include "Framework/DeviceContext.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Layout in client pixels.
const int cImageX = 20;
const int cImageY = 19;
const int cMsgX = 20;
const int cMsgY = 70;
const int cMsgWidth = 300;
const int cMsgHeight = 100;
const int cButtonY = 175;
const int cErrButtonWidth = 115;
const int cErrButtonHeight = 27;
const int cSmallButtonWidth = 58;
const int c1ButtonX = 120;
const int c2ButtonX = 60;
const int c3ButtonX = 70;
// The text's largest height: a box of 220 + 360 - 100 pixels still fits a screen 600 high.
const int cMaxMsgHeight = 360;
// The background's rows between these two are plain panel: a grown box stretches them, so
// the banner above and the edge below keep their pixels.
const int cStretchTop = cMsgY;
const int cStretchBottom = cButtonY;

const UINT cuPlaceFlags = SWP_NOACTIVATE | SWP_NOZORDER;

std::mutex& ScriptLock()
{
    static std::mutex s_Lock;
    return s_Lock;
}

std::shared_ptr<IErrorDlgScript>& InstalledScript()
{
    static std::shared_ptr<IErrorDlgScript> s_pScript;
    return s_pScript;
}

} // namespace

CErrorDlg::CErrorDlg(CWnd* pParent)
    : CDialog(IDD_ERROR_DLG, pParent), BitmapInfo(), m_u32ButtonSet(MB_OK), m_u32IconKind(0), m_szMessage(""),
      m_nGrowth(0)
{
    DEBUG_ASSERT((m_bmpBackground.LoadBitmap(IDB_ERROR_BACKGROUND)) != 0);
    if (m_bmpBackground.m_hObject)
        m_bmpBackground.GetBitmap(&BitmapInfo);
}

CErrorDlg::~CErrorDlg()
{
}

INT_PTR CErrorDlg::DoModal(const char* szMessage, uint32_t u32Flags)
{
    m_u32ButtonSet = u32Flags & 0x0F;
    m_u32IconKind = u32Flags & 0xF0;
    m_szMessage = szMessage ? szMessage : "";
    m_nGrowth = 0;
    // Copied under the lock and answered outside it: a script may take its time, and a
    // test removing it meanwhile must not free it under a box that is answering.
    const std::shared_ptr<IErrorDlgScript> pScript = GetScript();
    if (pScript)
        return pScript->Answer(m_szMessage, u32Flags);
    return CDialog::DoModal();
}

std::shared_ptr<IErrorDlgScript> CErrorDlg::SetScript(std::shared_ptr<IErrorDlgScript> pScript)
{
    std::lock_guard<std::mutex> lock(ScriptLock());
    InstalledScript().swap(pScript);
    return pScript;
}

void CErrorDlg::RemoveScript(const IErrorDlgScript* pScript)
{
    std::shared_ptr<IErrorDlgScript> pRemoved;
    std::lock_guard<std::mutex> lock(ScriptLock());
    if (InstalledScript().get() == pScript)
        pRemoved.swap(InstalledScript());
}

std::shared_ptr<IErrorDlgScript> CErrorDlg::GetScript()
{
    std::lock_guard<std::mutex> lock(ScriptLock());
    return InstalledScript();
}

bool CErrorDlg::AnswersYesNo() const
{
    return m_u32ButtonSet == MB_YESNOCANCEL || m_u32ButtonSet == MB_YESNO;
}

void CErrorDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_ERROR_CANCEL1, m_Cancel1);
    DDX_Control(pDX, IDC_ERROR_MESSAGE, m_AlertMessage);
    DDX_Control(pDX, IDCANCEL, m_Cancel);
    DDX_Control(pDX, IDOK, m_Ok);
    DDX_Control(pDX, IDC_ERROR_ICON, m_IconImage);
}

BOOL CErrorDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    UINT uIconBitmap = 0;
    switch (m_u32IconKind)
    {
    case MB_ICONERROR:
        uIconBitmap = IDB_KIND_ERROR;
        break;
    case MB_ICONQUESTION:
        uIconBitmap = IDB_KIND_QUESTION;
        break;
    case MB_ICONWARNING:
        uIconBitmap = IDB_KIND_WARNING;
        break;
    case MB_ICONINFORMATION:
        uIconBitmap = IDB_KIND_INFORMATION;
        break;
    case 0:
        m_IconImage.ShowWindow(SW_HIDE);
        break;
    default:
        // Kinds not in use keep the template's picture.
        break;
    }
    if (uIconBitmap)
    {
        DEBUG_ASSERT((m_bmpIconImage.LoadBitmap(uIconBitmap)) != 0);
        m_IconImage.SetBitmap(m_bmpIconImage);
        DEBUG_ASSERT((m_IconImage.SetWindowPos(nullptr, cImageX, cImageY, 0, 0, SWP_NOSIZE | cuPlaceFlags)) != false);
    }

    DEBUG_ASSERT((m_AlertMessage.SetWindowText(m_szMessage)) != false);
    PlaceMessage(MeasureMessageHeight());
    DEBUG_ASSERT((UpdateData(FALSE)) != false);
    const int nButtonY = cButtonY + m_nGrowth;

    // The pictures show the words; the texts say them to whatever reads the box instead of
    // looking at it (a screen reader, the tests' window driver).
    const bool bYesNo = AnswersYesNo();
    m_Ok.SetWindowText(bYesNo ? "Yes" : "OK");
    m_Cancel.SetWindowText(bYesNo ? "No" : "Cancel");
    m_Cancel1.SetWindowText("Cancel");

    switch (m_u32ButtonSet)
    {
    case MB_YESNO:
        m_Cancel1.ShowWindow(SW_HIDE);
        DEBUG_ASSERT((m_Ok.LoadBitmaps(IDB_LARGE_YES_UP, IDB_LARGE_YES_DOWN, 0, 0)) != 0);
        DEBUG_ASSERT((m_Ok.SetWindowPos(nullptr, c2ButtonX, nButtonY, cErrButtonWidth, cErrButtonHeight, cuPlaceFlags)) != false);
        DEBUG_ASSERT((m_Cancel.LoadBitmaps(IDB_LARGE_NO_UP, IDB_LARGE_NO_DOWN, 0, 0)) != 0);
        DEBUG_ASSERT((m_Cancel.SetWindowPos(nullptr, c2ButtonX + cErrButtonWidth + 10, nButtonY, cErrButtonWidth,
                                            cErrButtonHeight, cuPlaceFlags)) != false);
        break;
    case MB_OKCANCEL:
        m_Cancel1.ShowWindow(SW_HIDE);
        DEBUG_ASSERT((m_Ok.LoadBitmaps(IDB_LARGE_OK_UP, IDB_LARGE_OK_DOWN, 0, 0)) != 0);
        DEBUG_ASSERT((m_Ok.SetWindowPos(nullptr, c2ButtonX, nButtonY, cErrButtonWidth, cErrButtonHeight, cuPlaceFlags)) != false);
        DEBUG_ASSERT((m_Cancel.LoadBitmaps(IDB_LARGE_CANCEL_UP, IDB_LARGE_CANCEL_DOWN, 0, 0)) != 0);
        DEBUG_ASSERT((m_Cancel.SetWindowPos(nullptr, c2ButtonX + cErrButtonWidth + 10, nButtonY, cErrButtonWidth,
                                            cErrButtonHeight, cuPlaceFlags)) != false);
        break;
    case MB_YESNOCANCEL:
        m_Cancel1.ShowWindow(SW_SHOW);
        DEBUG_ASSERT((m_Ok.LoadBitmaps(IDB_SMALL_YES_UP, IDB_SMALL_YES_DOWN, 0, 0)) != 0);
        DEBUG_ASSERT((m_Ok.SetWindowPos(nullptr, c3ButtonX, nButtonY, cSmallButtonWidth, cErrButtonHeight, cuPlaceFlags)) != false);
        DEBUG_ASSERT((m_Cancel.LoadBitmaps(IDB_SMALL_NO_UP, IDB_SMALL_NO_DOWN, 0, 0)) != 0);
        DEBUG_ASSERT((m_Cancel.SetWindowPos(nullptr, c3ButtonX + cSmallButtonWidth + 20, nButtonY, cSmallButtonWidth,
                                            cErrButtonHeight, cuPlaceFlags)) != false);
        DEBUG_ASSERT((m_Cancel1.LoadBitmaps(IDB_SMALL_CANCEL_UP, IDB_SMALL_CANCEL_DOWN, 0, 0)) != 0);
        DEBUG_ASSERT((m_Cancel1.SetWindowPos(nullptr, c3ButtonX + 2 * cSmallButtonWidth + 40, nButtonY, cSmallButtonWidth,
                                             cErrButtonHeight, cuPlaceFlags)) != false);
        break;
    default:
        m_Cancel1.ShowWindow(SW_HIDE);
        m_Cancel.ShowWindow(SW_HIDE);
        DEBUG_ASSERT((m_Ok.LoadBitmaps(IDB_LARGE_OK_UP, IDB_LARGE_OK_DOWN, 0, 0)) != 0);
        DEBUG_ASSERT((m_Ok.SetWindowPos(nullptr, c1ButtonX, nButtonY, cErrButtonWidth, cErrButtonHeight, cuPlaceFlags)) != false);
        break;
    }

    DEBUG_ASSERT((SetWindowPos(nullptr, 0, 0, BitmapInfo.bmWidth, BitmapInfo.bmHeight + m_nGrowth, cuPlaceFlags)) != false);
    CenterWindow();
    ::MessageBeep(m_u32ButtonSet);
    return TRUE;
}

int CErrorDlg::MeasureMessageHeight() const
{
    // As the control breaks its lines: at its width, in its font, words kept whole.
    HDC hDC = ::GetDC(m_AlertMessage.m_hWnd);
    if (!hDC)
        return cMsgHeight;
    const HFONT hFont = m_AlertMessage.GetFont();
    const HGDIOBJ hOldFont = hFont ? ::SelectObject(hDC, hFont) : nullptr;
    RECT rc = { 0, 0, cMsgWidth, 0 };
    ::DrawTextA(hDC, m_szMessage, -1, &rc, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    if (hOldFont)
        ::SelectObject(hDC, hOldFont);
    ::ReleaseDC(m_AlertMessage.m_hWnd, hDC);
    return rc.bottom - rc.top;
}

void CErrorDlg::PlaceMessage(int nTextHeight)
{
    const int nHeight = std::max(cMsgHeight, std::min(nTextHeight, cMaxMsgHeight));
    m_nGrowth = nHeight - cMsgHeight;
    DEBUG_ASSERT((m_AlertMessage.SetWindowPos(nullptr, cMsgX, cMsgY, cMsgWidth, nHeight, cuPlaceFlags)) != false);
    if (nTextHeight <= cMaxMsgHeight)
        return;

    // Too long even for the grown box: the same text in a control that scrolls. The label
    // keeps the text, hidden, for whatever reads the box instead of looking at it.
    HWND hScrolling = GetDlgItem(IDC_ERROR_SCROLLING_MESSAGE);
    if (!hScrolling)
        return;
    std::string sText;
    for (const char* p = m_szMessage; *p; ++p)
    {
        if (*p == '\n' && (p == m_szMessage || p[-1] != '\r'))
            sText += '\r';
        sText += *p;
    }
    ::SendMessageA(hScrolling, WM_SETFONT, reinterpret_cast<WPARAM>(m_AlertMessage.GetFont()), FALSE);
    ::SetWindowTextA(hScrolling, sText.c_str());
    ::SetWindowPos(hScrolling, nullptr, cMsgX, cMsgY, cMsgWidth, nHeight, cuPlaceFlags);
    ::ShowWindow(hScrolling, SW_SHOWNA);
    m_AlertMessage.ShowWindow(SW_HIDE);
}

void CErrorDlg::OnOK()
{
    EndDialog(AnswersYesNo() ? IDYES : IDOK);
}

void CErrorDlg::OnCancel()
{
    EndDialog(AnswersYesNo() ? IDNO : IDCANCEL);
}

int CErrorDlg::GetDismissResult() const
{
    // Gone without an answer is "No" to a Yes/No question and "neither" to everything else.
    return m_u32ButtonSet == MB_YESNO ? IDNO : IDCANCEL;
}

void CErrorDlg::Dismiss()
{
    EndDialog(GetDismissResult());
}

BOOL CErrorDlg::OnCmdMsg(UINT nID, int nCode)
{
    if (nID == IDC_ERROR_CANCEL1 && nCode == BN_CLICKED)
    {
        if (m_u32ButtonSet == MB_YESNOCANCEL)
            EndDialog(IDCANCEL);
        return TRUE;
    }
    return CDialog::OnCmdMsg(nID, nCode);
}

BOOL CErrorDlg::PreTranslateMessage(MSG* pMsg)
{
    // Escape means "neither": in a box that offers Cancel it answers Cancel, not No. The
    // dialog manager would turn it into the No button's command, so it is taken here.
    if (m_u32ButtonSet == MB_YESNOCANCEL && pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_ESCAPE)
    {
        EndDialog(IDCANCEL);
        return TRUE;
    }
    return CDialog::PreTranslateMessage(pMsg);
}

void CErrorDlg::OnPaint()
{
    CPaintDC dc(m_hWnd);
    if (m_nGrowth <= 0)
    {
        dc.DrawBitmap(m_bmpBackground, 0, 0);
        return;
    }
    CDC memDC;
    if (!memDC.CreateCompatibleDC(dc))
        return;
    const HGDIOBJ hOld = memDC.SelectObject(m_bmpBackground);
    const int nWidth = BitmapInfo.bmWidth;
    const int nPlain = cStretchBottom - cStretchTop;
    dc.BitBlt(0, 0, nWidth, cStretchTop, memDC, 0, 0, SRCCOPY);
    ::StretchBlt(dc, 0, cStretchTop, nWidth, nPlain + m_nGrowth, memDC, 0, cStretchTop, nWidth, nPlain, SRCCOPY);
    dc.BitBlt(0, cStretchBottom + m_nGrowth, nWidth, BitmapInfo.bmHeight - cStretchBottom, memDC, 0, cStretchBottom,
              SRCCOPY);
    memDC.SelectObject(hOld);
}

void CErrorDlg::OnLButtonDown(UINT nFlags, POINT point)
{
    CDialog::OnLButtonDown(nFlags, point);
    // The box has no caption: a press anywhere drags it as if it were one.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
}
