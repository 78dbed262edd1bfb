#include "Support/WindowDriver.h"

#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace testsupport {

namespace {

// The last of the application's own message numbers: no window of the tests uses it.
const UINT c_uNoMessage = 0xBFFF;
// How long a look for a window by its title waits for one window's answer: one that has not
// answered by then is not taken this time, and the waits look again.
const DWORD cuLookTextMs = 5000;

// WM_GETTEXT reaches windows of other threads too, unlike GetWindowText for controls.
bool SendGetText(HWND hWnd, UINT uFlags, DWORD dwLimitMs, std::string& sText)
{
    char szText[1024] = {};
    DWORD_PTR uLength = 0;
    sText.clear();
    if (!::SendMessageTimeoutA(hWnd, WM_GETTEXT, sizeof szText, reinterpret_cast<LPARAM>(szText), uFlags, dwLimitMs,
                               &uLength))
        return false;
    sText.assign(szText, std::min<size_t>(uLength, sizeof szText - 1));
    return true;
}

bool LookAtWindowText(HWND hWnd, std::string& sText)
{
    // A window whose thread seems hung is passed over at once: the look is made again.
    return SendGetText(hWnd, SMTO_ABORTIFHUNG, cuLookTextMs, sText);
}

struct SFind
{
    const char* szTitle;
    HWND hExcept;
    HWND hFound;
};

BOOL CALLBACK FindThreadWindow(HWND hWnd, LPARAM lParam)
{
    SFind* pFind = reinterpret_cast<SFind*>(lParam);
    if (hWnd == pFind->hExcept || !::IsWindowVisible(hWnd) || !::IsWindowEnabled(hWnd))
        return TRUE;
    std::string sTitle;
    if (pFind->szTitle && (!LookAtWindowText(hWnd, sTitle) || sTitle != pFind->szTitle))
        return TRUE;
    pFind->hFound = hWnd;
    return FALSE;
}

BOOL CALLBACK CollectChildText(HWND hWnd, LPARAM lParam)
{
    if (::IsWindowVisible(hWnd))
        reinterpret_cast<std::vector<std::string>*>(lParam)->push_back(WindowText(hWnd));
    return TRUE;
}

BOOL CALLBACK FindPendingPaint(HWND hWnd, LPARAM lParam)
{
    if (!::GetUpdateRect(hWnd, nullptr, FALSE))
        return TRUE;
    *reinterpret_cast<bool*>(lParam) = true;
    return FALSE;
}

bool HasPendingPaint(HWND hWnd)
{
    bool bPending = ::GetUpdateRect(hWnd, nullptr, FALSE) != FALSE;
    if (!bPending)
        ::EnumChildWindows(hWnd, &FindPendingPaint, reinterpret_cast<LPARAM>(&bPending));
    return bPending;
}

// How long a window's thread that still takes its messages may be slow to answer: on a loaded
// machine that is seconds. One that has stopped taking them is not waited for (SMTO_ABORTIFHUNG).
const UINT cuAnswerWaitMs = 30000;

// Wine keeps what a thread paints in the window's own copy and puts it on the screen when
// that thread next finds its queue empty (or once it has not for a while), not at once: what
// was painted last, often the child made last, would be missing from a copy of the screen
// taken straight after painting. False when the window's thread did not answer.
bool ShowWhatWasPainted(HWND hWnd, bool bOwnThread)
{
    if (bOwnThread)
    {
        // A look for a message that nobody sends finds the queue empty.
        MSG msg;
        ::PeekMessageA(&msg, hWnd, c_uNoMessage, c_uNoMessage, PM_NOREMOVE);
        return true;
    }
    // The thread answers the second call only after it went back to its queue and found it
    // empty once, which is when it shows its painting; messages sent to it are taken in turn,
    // so it answers only once it has also moved the window as asked before.
    for (int i = 0; i < 2; ++i)
    {
        DWORD_PTR dwResult = 0;
        if (!::SendMessageTimeoutA(hWnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, cuAnswerWaitMs, &dwResult))
            return false;
    }
    return true;
}

struct SOverlapWalk
{
    HWND hWnd;
    RECT rc;
    std::vector<HWND> vecFound;
};

BOOL CALLBACK CollectOverlapping(HWND hWnd, LPARAM lParam)
{
    SOverlapWalk* pWalk = reinterpret_cast<SOverlapWalk*>(lParam);
    RECT rcOther, rcCommon;
    if (hWnd != pWalk->hWnd && ::IsWindowVisible(hWnd) && ::GetWindowRect(hWnd, &rcOther) &&
        ::IntersectRect(&rcCommon, &rcOther, &pWalk->rc))
        pWalk->vecFound.push_back(hWnd);
    return TRUE;
}

// The visible top-level windows of every program that overlap the window, sorted.
std::vector<HWND> OverlappingWindows(HWND hWnd)
{
    SOverlapWalk walk = { hWnd, {}, {} };
    if (::GetWindowRect(hWnd, &walk.rc))
        ::EnumWindows(&CollectOverlapping, reinterpret_cast<LPARAM>(&walk));
    std::sort(walk.vecFound.begin(), walk.vecFound.end());
    return walk.vecFound;
}

BOOL CALLBACK CloseWindow(HWND hWnd, LPARAM)
{
    ::PostMessageA(hWnd, WM_COMMAND, IDCANCEL, 0);
    ::PostMessageA(hWnd, WM_CLOSE, 0, 0);
    return TRUE;
}

} // namespace

HWND WaitForTopWindow(DWORD dwThreadId, const char* szTitle, HWND hExcept, DWORD dwTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    do
    {
        SFind find = { szTitle, hExcept, nullptr };
        ::EnumThreadWindows(dwThreadId, &FindThreadWindow, reinterpret_cast<LPARAM>(&find));
        if (find.hFound)
            return find.hFound;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < tEnd);
    return nullptr;
}

bool WaitForWindowGone(HWND hWnd, DWORD dwTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    while (::IsWindow(hWnd) && ::IsWindowVisible(hWnd))
    {
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ReadWindowText(HWND hWnd, std::string& sText, DWORD dwLimitMs)
{
    // Not SMTO_ABORTIFHUNG: Wine counts a thread that has not looked at its queue for 5 s as hung
    // and gives up at once, and a thread that has just shown a dialog after a long step (a
    // start's work on a loaded machine) is such a thread until its dialog's loop first runs.
    return SendGetText(hWnd, SMTO_NORMAL, dwLimitMs, sText);
}

std::string WindowText(HWND hWnd)
{
    std::string sText;
    if (ReadWindowText(hWnd, sText, cuAnswerWaitMs) || !::IsWindow(hWnd))
        return sText;
    // Not an empty text: a text that could not be read.
    ADD_FAILURE() << "a window of class " << ClassName(hWnd) << " (id " << ::GetDlgCtrlID(hWnd)
                  << ") did not answer WM_GETTEXT within " << cuAnswerWaitMs << " ms: its text is unknown";
    return sText;
}

std::vector<std::string> ChildTexts(HWND hWnd)
{
    std::vector<std::string> vecTexts;
    ::EnumChildWindows(hWnd, &CollectChildText, reinterpret_cast<LPARAM>(&vecTexts));
    return vecTexts;
}

bool HasChildText(HWND hWnd, const std::string& sText)
{
    for (const std::string& sChild : ChildTexts(hWnd))
        if (sChild.find(sText) != std::string::npos)
            return true;
    return false;
}

void ClickButton(HWND hDlg, int nID)
{
    ::PostMessageA(::GetDlgItem(hDlg, nID), BM_CLICK, 0, 0);
}

void PressKey(HWND hWnd, UINT uVirtualKey)
{
    GUITHREADINFO info = { sizeof info, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {} };
    HWND hTarget = hWnd;
    if (::GetGUIThreadInfo(::GetWindowThreadProcessId(hWnd, nullptr), &info) && info.hwndFocus)
        hTarget = info.hwndFocus;
    const DWORD dwScan = ::MapVirtualKeyA(uVirtualKey, 0 /* MAPVK_VK_TO_VSC */) << 16;
    ::PostMessageA(hTarget, WM_KEYDOWN, uVirtualKey, static_cast<LPARAM>(dwScan | 1));
    ::PostMessageA(hTarget, WM_KEYUP, uVirtualKey, static_cast<LPARAM>(dwScan | 0xC0000001u));
}

void TypeText(HWND hCtrl, const std::string& sText)
{
    for (char c : sText)
        ::PostMessageA(hCtrl, WM_CHAR, static_cast<unsigned char>(c), 1);
}

void Post(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    ::PostMessageA(hWnd, uMsg, wParam, lParam);
}

void CloseThreadWindows(DWORD dwThreadId)
{
    ::EnumThreadWindows(dwThreadId, &CloseWindow, 0);
}

bool WaitUntil(const std::function<bool()>& fnCondition, DWORD dwTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    while (!fnCondition())
    {
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

CWindowQuery& CWindowQuery::Title(const std::string& sTitle)
{
    m_bTitle = true;
    m_sTitle = sTitle;
    return *this;
}

CWindowQuery& CWindowQuery::Class(const std::string& sClass)
{
    m_bClass = true;
    m_sClass = sClass;
    return *this;
}

CWindowQuery& CWindowQuery::Process(DWORD dwProcessId)
{
    m_dwProcessId = dwProcessId;
    return *this;
}

CWindowQuery& CWindowQuery::Thread(DWORD dwThreadId)
{
    m_dwThreadId = dwThreadId;
    return *this;
}

CWindowQuery& CWindowQuery::Hidden()
{
    m_bHidden = true;
    return *this;
}

CWindowQuery& CWindowQuery::Except(HWND hWnd)
{
    m_hExcept = hWnd;
    return *this;
}

CWindowQuery& CWindowQuery::Where(std::function<bool(HWND)> fnCondition)
{
    m_fnCondition = std::move(fnCondition);
    return *this;
}

bool CWindowQuery::Matches(HWND hWnd) const
{
    if (hWnd == m_hExcept)
        return false;
    if (!m_bHidden && (!::IsWindowVisible(hWnd) || !::IsWindowEnabled(hWnd)))
        return false;
    DWORD dwProcessId = 0;
    const DWORD dwThreadId = ::GetWindowThreadProcessId(hWnd, &dwProcessId);
    if ((m_dwProcessId && dwProcessId != m_dwProcessId) || (m_dwThreadId && dwThreadId != m_dwThreadId))
        return false;
    if (m_bClass && ::lstrcmpiA(ClassName(hWnd).c_str(), m_sClass.c_str()) != 0)
        return false;
    std::string sTitle;
    if (m_bTitle && (!LookAtWindowText(hWnd, sTitle) || sTitle != m_sTitle))
        return false;
    return !m_fnCondition || m_fnCondition(hWnd);
}

namespace {

struct SQueryWalk
{
    const CWindowQuery* pQuery;
    std::vector<HWND> vecFound;
    bool bFirstOnly;
};

BOOL CALLBACK WalkTopWindow(HWND hWnd, LPARAM lParam)
{
    SQueryWalk* pWalk = reinterpret_cast<SQueryWalk*>(lParam);
    if (!pWalk->pQuery->Matches(hWnd))
        return TRUE;
    pWalk->vecFound.push_back(hWnd);
    return pWalk->bFirstOnly ? FALSE : TRUE;
}

// A message sent with a bound: a window that does not answer in time gives 0.
LRESULT SendBounded(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, bool* pbAnswered = nullptr)
{
    DWORD_PTR uResult = 0;
    const bool bAnswered = ::SendMessageTimeoutA(hWnd, uMsg, wParam, lParam, SMTO_NORMAL, 10000, &uResult) != 0;
    if (pbAnswered)
        *pbAnswered = bAnswered;
    return bAnswered ? static_cast<LRESULT>(uResult) : 0;
}

std::string WithoutMnemonics(const std::string& sText)
{
    std::string sPlain;
    for (size_t i = 0; i < sText.size(); ++i)
    {
        if (sText[i] == '&' && i + 1 < sText.size())
            ++i;
        else if (sText[i] == '\t')
            break;
        sPlain += sText[i];
    }
    return sPlain;
}

bool IsButton(HWND hWnd)
{
    if (::lstrcmpiA(ClassName(hWnd).c_str(), "Button") != 0)
        return false;
    const LONG_PTR lType = ::GetWindowLongPtrA(hWnd, GWL_STYLE) & BS_TYPEMASK;
    return lType != BS_GROUPBOX;
}

BOOL CALLBACK CollectButtons(HWND hWnd, LPARAM lParam)
{
    if (::IsWindowVisible(hWnd) && IsButton(hWnd))
        reinterpret_cast<std::vector<HWND>*>(lParam)->push_back(hWnd);
    return TRUE;
}

// The visible buttons of a box, left to right.
std::vector<HWND> BoxButtons(HWND hBox)
{
    std::vector<HWND> vecButtons;
    ::EnumChildWindows(hBox, &CollectButtons, reinterpret_cast<LPARAM>(&vecButtons));
    std::sort(vecButtons.begin(), vecButtons.end(), [](HWND a, HWND b) { return RectOf(a).left < RectOf(b).left; });
    return vecButtons;
}

struct SStaticWalk
{
    HWND hMessage;
    HWND hFirstWithText;
};

BOOL CALLBACK FindMessageStatic(HWND hWnd, LPARAM lParam)
{
    SStaticWalk* pWalk = reinterpret_cast<SStaticWalk*>(lParam);
    if (::lstrcmpiA(ClassName(hWnd).c_str(), "Static") != 0)
        return TRUE;
    // The system box's text is the static without an id (0xFFFF); the client's box names
    // its text control.
    const int nID = ::GetDlgCtrlID(hWnd) & 0xFFFF;
    if (nID == 0xFFFF || nID == IDC_ERROR_MESSAGE)
    {
        pWalk->hMessage = hWnd;
        return FALSE;
    }
    if (!pWalk->hFirstWithText && !WindowText(hWnd).empty())
        pWalk->hFirstWithText = hWnd;
    return TRUE;
}

BOOL CALLBACK FindOtherControl(HWND hWnd, LPARAM lParam)
{
    const std::string sClass = ClassName(hWnd);
    if (::lstrcmpiA(sClass.c_str(), "Static") == 0 || ::lstrcmpiA(sClass.c_str(), "Button") == 0)
        return TRUE;
    *reinterpret_cast<bool*>(lParam) = true;
    return FALSE;
}

bool HasOtherControls(HWND hWnd)
{
    bool bOther = false;
    ::EnumChildWindows(hWnd, &FindOtherControl, reinterpret_cast<LPARAM>(&bOther));
    return bOther;
}

HWND MessageStatic(HWND hBox)
{
    SStaticWalk walk = { nullptr, nullptr };
    ::EnumChildWindows(hBox, &FindMessageStatic, reinterpret_cast<LPARAM>(&walk));
    return walk.hMessage ? walk.hMessage : walk.hFirstWithText;
}

const char* AnswerText(int nAnswer)
{
    switch (nAnswer)
    {
    case IDOK:
        return "OK";
    case IDCANCEL:
        return "Cancel";
    case IDYES:
        return "Yes";
    case IDNO:
        return "No";
    case IDABORT:
        return "Abort";
    case IDRETRY:
        return "Retry";
    case IDIGNORE:
        return "Ignore";
    default:
        return "";
    }
}

HMENU MenuOfWindow(HWND hMenuWnd)
{
    return reinterpret_cast<HMENU>(SendBounded(hMenuWnd, MN_GETHMENU, 0, 0));
}

void PostKey(HWND hWnd, UINT uVirtualKey)
{
    const DWORD dwScan = ::MapVirtualKeyA(uVirtualKey, 0 /* MAPVK_VK_TO_VSC */) << 16;
    ::PostMessageA(hWnd, WM_KEYDOWN, uVirtualKey, static_cast<LPARAM>(dwScan | 1));
    ::PostMessageA(hWnd, WM_KEYUP, uVirtualKey, static_cast<LPARAM>(dwScan | 0xC0000001u));
}

} // namespace

HWND FindTopWindow(const CWindowQuery& query)
{
    SQueryWalk walk = { &query, {}, true };
    ::EnumWindows(&WalkTopWindow, reinterpret_cast<LPARAM>(&walk));
    return walk.vecFound.empty() ? nullptr : walk.vecFound.front();
}

std::vector<HWND> FindTopWindows(const CWindowQuery& query)
{
    SQueryWalk walk = { &query, {}, false };
    ::EnumWindows(&WalkTopWindow, reinterpret_cast<LPARAM>(&walk));
    return walk.vecFound;
}

HWND WaitForWindow(const CWindowQuery& query, DWORD dwTimeoutMs)
{
    HWND hFound = nullptr;
    WaitUntil([&] { return (hFound = FindTopWindow(query)) != nullptr; }, dwTimeoutMs);
    return hFound;
}

std::string ClassName(HWND hWnd)
{
    char szClass[256] = {};
    const int nLength = ::GetClassNameA(hWnd, szClass, sizeof szClass);
    return std::string(szClass, nLength > 0 ? static_cast<size_t>(nLength) : 0);
}

DWORD ProcessOf(HWND hWnd)
{
    DWORD dwProcessId = 0;
    ::GetWindowThreadProcessId(hWnd, &dwProcessId);
    return dwProcessId;
}

SControlState ReadControl(HWND hDlg, int nID)
{
    SControlState state;
    HWND hCtrl = ::GetDlgItem(hDlg, nID);
    if (!hCtrl)
        return state;
    state.bExists = true;
    state.sText = WindowText(hCtrl);
    state.bVisible = ::IsWindowVisible(hCtrl) != FALSE;
    state.bEnabled = ::IsWindowEnabled(hCtrl) != FALSE;
    if (IsButton(hCtrl))
        state.nCheck = static_cast<int>(SendBounded(hCtrl, BM_GETCHECK, 0, 0));
    state.rc = RectOf(hCtrl, hDlg);
    return state;
}

std::string ControlText(HWND hDlg, int nID)
{
    HWND hCtrl = ::GetDlgItem(hDlg, nID);
    return hCtrl ? WindowText(hCtrl) : std::string();
}

bool SetControlText(HWND hDlg, int nID, const std::string& sText)
{
    HWND hCtrl = ::GetDlgItem(hDlg, nID);
    bool bAnswered = false;
    const LRESULT lResult = hCtrl ? SendBounded(hCtrl, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(sText.c_str()), &bAnswered) : 0;
    return bAnswered && lResult == TRUE;
}

int CheckState(HWND hDlg, int nID)
{
    return ReadControl(hDlg, nID).nCheck;
}

RECT RectOf(HWND hWnd, HWND hRelativeTo)
{
    RECT rc = {};
    if (!::GetWindowRect(hWnd, &rc))
        return RECT{};
    if (hRelativeTo)
        ::MapWindowPoints(nullptr, hRelativeTo, reinterpret_cast<POINT*>(&rc), 2);
    return rc;
}

void ClickControl(HWND hDlg, int nID)
{
    HWND hCtrl = ::GetDlgItem(hDlg, nID);
    if (!hCtrl)
        return;
    if (IsButton(hCtrl))
    {
        ::PostMessageA(hCtrl, BM_CLICK, 0, 0);
        return;
    }
    RECT rc;
    ::GetClientRect(hCtrl, &rc);
    const LPARAM lPoint = MAKELPARAM(rc.right / 2, rc.bottom / 2);
    ::PostMessageA(hCtrl, WM_LBUTTONDOWN, MK_LBUTTON, lPoint);
    ::PostMessageA(hCtrl, WM_LBUTTONUP, 0, lPoint);
}

bool IsMessageBox(HWND hWnd)
{
    if (ClassName(hWnd) != "#32770")
        return false;
    HWND hText = ::GetDlgItem(hWnd, IDC_ERROR_MESSAGE);
    if (hText && ::GetDlgItem(hWnd, IDC_ERROR_ICON))
        return true;
    // The system's box: a static without an id, and nothing but statics and buttons; a
    // dialog with an edit, a list or a bar is not a box, whatever labels it has.
    SStaticWalk walk = { nullptr, nullptr };
    ::EnumChildWindows(hWnd, &FindMessageStatic, reinterpret_cast<LPARAM>(&walk));
    return walk.hMessage != nullptr && !HasOtherControls(hWnd) && !BoxButtons(hWnd).empty();
}

SMessageBox ReadMessageBox(HWND hBox)
{
    SMessageBox box;
    if (!::IsWindow(hBox))
        return box;
    box.bFound = true;
    box.sTitle = WindowText(hBox);
    HWND hText = MessageStatic(hBox);
    if (hText)
        box.sText = WindowText(hText);
    for (HWND hButton : BoxButtons(hBox))
        box.vecButtons.push_back(WithoutMnemonics(WindowText(hButton)));
    return box;
}

HWND WaitForMessageBox(CWindowQuery query, DWORD dwTimeoutMs)
{
    query.Class("#32770").Where(&IsMessageBox);
    return WaitForWindow(query, dwTimeoutMs);
}

bool AnswerMessageBox(HWND hBox, int nAnswer)
{
    const std::string sWanted = AnswerText(nAnswer);
    if (sWanted.empty())
        return false;
    for (HWND hButton : BoxButtons(hBox))
    {
        if (::lstrcmpiA(WithoutMnemonics(WindowText(hButton)).c_str(), sWanted.c_str()) != 0)
            continue;
        ::PostMessageA(hButton, BM_CLICK, 0, 0);
        return true;
    }
    return false;
}

void OpenContextMenu(HWND hWnd)
{
    const RECT rc = RectOf(hWnd);
    ::PostMessageA(hWnd, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(hWnd),
                   MAKELPARAM((rc.left + rc.right) / 2, (rc.top + rc.bottom) / 2));
}

void PostTrayEvent(HWND hTrayWnd, UINT uCallbackMessage, UINT uIconID, UINT uMouseMessage)
{
    ::PostMessageA(hTrayWnd, uCallbackMessage, uIconID, static_cast<LPARAM>(uMouseMessage));
}

HWND WaitForPopupMenu(DWORD dwProcessId, DWORD dwTimeoutMs)
{
    return WaitForWindow(CWindowQuery().Class("#32768").Process(dwProcessId), dwTimeoutMs);
}

std::vector<SMenuItem> PopupMenuItems(HWND hMenuWnd)
{
    std::vector<SMenuItem> vecItems;
    if (ProcessOf(hMenuWnd) != ::GetCurrentProcessId())
        return vecItems;
    HMENU hMenu = MenuOfWindow(hMenuWnd);
    const int nCount = hMenu ? ::GetMenuItemCount(hMenu) : 0;
    for (int i = 0; i < nCount; ++i)
    {
        char szText[256] = {};
        MENUITEMINFOA info = {};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
        info.dwTypeData = szText;
        info.cch = sizeof szText - 1;
        if (!::GetMenuItemInfoA(hMenu, static_cast<UINT>(i), TRUE, &info))
            continue;
        SMenuItem item;
        item.uID = info.wID;
        item.sText = WithoutMnemonics(szText);
        item.bSeparator = (info.fType & MFT_SEPARATOR) != 0;
        item.bDefault = (info.fState & MFS_DEFAULT) != 0;
        item.bEnabled = (info.fState & MFS_DISABLED) == 0;
        item.bChecked = (info.fState & MFS_CHECKED) != 0;
        vecItems.push_back(item);
    }
    return vecItems;
}

namespace {

int HighlightedItemOf(HMENU hMenu)
{
    const int nCount = hMenu ? ::GetMenuItemCount(hMenu) : 0;
    for (int i = 0; i < nCount; ++i)
        if ((::GetMenuState(hMenu, static_cast<UINT>(i), MF_BYPOSITION) & MF_HILITE) != 0)
            return i;
    return -1;
}

// The Enter of a pick, checked on the menu's own thread as its loop takes the key: posted
// messages come before the pointer's, so nothing moves the highlight between this look and
// the item's execution, which the key's character brings right after it.
const LPARAM clPickEnterMark = 0x5A1C0001;
// One pick at a time: what the hook on the menu's thread compares with and what it found.
std::atomic<HMENU> s_hPickMenu(nullptr);
std::atomic<int> s_nPickTarget(-1);
std::atomic<int> s_nPickEnter(0);  // 0 not seen yet, 1 let through, 2 turned into a key without effect

LRESULT CALLBACK GuardPickEnter(int nCode, WPARAM wParam, LPARAM lParam)
{
    MSG* pMsg = reinterpret_cast<MSG*>(lParam);
    if (nCode == HC_ACTION && pMsg->message == WM_KEYDOWN && pMsg->wParam == VK_RETURN &&
        pMsg->lParam == clPickEnterMark)
    {
        if (HighlightedItemOf(s_hPickMenu) == s_nPickTarget)
        {
            s_nPickEnter = 1;
        }
        else
        {
            pMsg->wParam = VK_F24;
            s_nPickEnter = 2;
        }
    }
    return ::CallNextHookEx(nullptr, nCode, wParam, lParam);
}

} // namespace

int HighlightedMenuItem(HWND hMenuWnd)
{
    if (ProcessOf(hMenuWnd) != ::GetCurrentProcessId())
        return -1;
    return HighlightedItemOf(MenuOfWindow(hMenuWnd));
}

bool PickPopupMenuItem(HWND hMenuWnd, UINT uCommand)
{
    const std::vector<SMenuItem> vecItems = PopupMenuItems(hMenuWnd);
    int nTarget = -1;
    for (size_t i = 0; i < vecItems.size() && nTarget < 0; ++i)
        if (!vecItems[i].bSeparator && vecItems[i].uID == uCommand)
            nTarget = static_cast<int>(i);
    if (nTarget < 0)
        return false;
    // A menu opens where the pointer is, so the pointer lies on it, and the pointer's events
    // (the menu appearing under it, another program of the display moving it) move or clear
    // the highlight whenever the menu's thread takes them, also between two of these keys.
    // Counting keys from an empty highlight then picks another item; so each key goes by the
    // highlight the menu shows, and the Enter is let through only where the menu's thread
    // finds the highlight on the item wanted as it takes the key.
    const HMENU hMenu = MenuOfWindow(hMenuWnd);
    const DWORD dwMenuThread = ::GetWindowThreadProcessId(hMenuWnd, nullptr);
    s_hPickMenu = hMenu;
    s_nPickTarget = nTarget;
    HHOOK hGuard = ::SetWindowsHookExA(WH_GETMESSAGE, &GuardPickEnter, nullptr, dwMenuThread);
    if (hGuard == nullptr)
        return false;
    bool bPicked = false;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!bPicked && ::IsWindowVisible(hMenuWnd) && std::chrono::steady_clock::now() < tEnd)
    {
        const int nNow = HighlightedItemOf(hMenu);
        if (nNow == nTarget)
        {
            s_nPickEnter = 0;
            ::PostMessageA(hMenuWnd, WM_KEYDOWN, VK_RETURN, clPickEnterMark);
            WaitUntil([&] { return s_nPickEnter != 0 || !::IsWindowVisible(hMenuWnd); }, 5000);
            bPicked = s_nPickEnter == 1;
            continue;
        }
        PostKey(hMenuWnd, nNow < 0 || nNow < nTarget ? VK_DOWN : VK_UP);
        WaitUntil([&] { return HighlightedItemOf(hMenu) != nNow || !::IsWindowVisible(hMenuWnd); }, 2000);
    }
    ::UnhookWindowsHookEx(hGuard);
    return bPicked;
}

void PickPopupMenuItemAt(HWND hMenuWnd, int nItem)
{
    // A menu opened by a program has no item selected: the first Down selects the first
    // item, and Down passes over separators.
    for (int i = 0; i <= nItem; ++i)
        PostKey(hMenuWnd, VK_DOWN);
    PostKey(hMenuWnd, VK_RETURN);
}

void CloseMenu(HWND hMenuWnd)
{
    PostKey(hMenuWnd, VK_ESCAPE);
}

bool OpenMenuAndPick(const std::function<void()>& fnOpen, DWORD dwProcessId,
                     const std::function<void(HWND hMenuWnd)>& fnPick, const std::function<bool()>& fnPicked,
                     int nAttempts)
{
    for (int nAttempt = 0; nAttempt < nAttempts; ++nAttempt)
    {
        fnOpen();
        HWND hMenu = WaitForPopupMenu(dwProcessId, 10000);
        if (!hMenu)
            continue;
        fnPick(hMenu);
        WaitUntil([&] { return fnPicked() || !::IsWindowVisible(hMenu); }, 10000);
        // The pick's command arrives just after its menu closes.
        if (WaitUntil(fnPicked, 3000))
            return true;
        const bool bStillOpen = ::IsWindowVisible(hMenu) != FALSE;
        std::printf("The menu %s without the pick's effect (attempt %d of %d).\n",
                    bStillOpen ? "stayed open" : "closed", nAttempt + 1, nAttempts);
        if (bStillOpen)
        {
            CloseMenu(hMenu);
            WaitForWindowGone(hMenu, 5000);
        }
    }
    return false;
}

UINT PostRegistered(HWND hWnd, const char* szName, WPARAM wParam, LPARAM lParam)
{
    const UINT uMessage = ::RegisterWindowMessageA(szName);
    ::PostMessageA(hWnd, uMessage, wParam, lParam);
    return uMessage;
}

bool PumpMessagesUntil(const std::function<bool()>& fnCondition, DWORD dwTimeoutMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwTimeoutMs);
    for (;;)
    {
        MSG msg;
        while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
        if (fnCondition())
            return true;
        const auto tNow = std::chrono::steady_clock::now();
        if (tNow >= tEnd)
            return false;
        const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count();
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(nLeft, 20)), QS_ALLINPUT);
    }
}

COLORREF SPicture::Pixel(int x, int y) const
{
    if (x < 0 || y < 0 || x >= nWidth || y >= nHeight)
        return CLR_INVALID;
    const size_t nStride = (static_cast<size_t>(nWidth) * 3 + 3) & ~static_cast<size_t>(3);
    const unsigned char* p = &vecPixels[static_cast<size_t>(y) * nStride + static_cast<size_t>(x) * 3];
    return RGB(p[2], p[1], p[0]);
}

void KeepAboveOtherWindows(HWND hWnd, bool bAbove)
{
    // Asynchronous, so that a window whose thread is busy never holds the driver up.
    ::SetWindowPos(hWnd, bAbove ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
    WaitUntil([hWnd, bAbove] {
        return ((::GetWindowLongA(hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0) == bAbove || !::IsWindow(hWnd);
    }, 2000);
}

CScreenLook::CScreenLook(HWND hWnd)
    : m_hWnd(hWnd), m_hLock(::CreateMutexA(nullptr, FALSE, "TavonTestScreenLook")), m_bHeld(false),
      m_bWasTopmost((::GetWindowLongA(hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0)
{
    if (m_hLock)
    {
        // A test that died while it looked leaves the lock abandoned, which still hands it on.
        const DWORD dwWait = ::WaitForSingleObject(m_hLock, 30000);
        m_bHeld = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED;
    }
    BringAbove();
}

void CScreenLook::BringAbove()
{
    // Taken before the raise: each of these was on the screen already, so the raise puts the
    // window above it.
    m_vecBelow = OverlappingWindows(m_hWnd);
    // Wine raises a window on the screen only when its place among the windows changes: one
    // that is the first topmost window already leaves the topmost ones for a moment.
    if (::GetWindowLongA(m_hWnd, GWL_EXSTYLE) & WS_EX_TOPMOST)
        KeepAboveOtherWindows(m_hWnd, false);
    KeepAboveOtherWindows(m_hWnd, true);
}

bool CScreenLook::Covered() const
{
    for (HWND hOther : OverlappingWindows(m_hWnd))
        if (!std::binary_search(m_vecBelow.begin(), m_vecBelow.end(), hOther))
            return true;
    return false;
}

CScreenLook::~CScreenLook()
{
    if (!m_bWasTopmost)
        KeepAboveOtherWindows(m_hWnd, false);
    if (m_bHeld)
        ::ReleaseMutex(m_hLock);
    if (m_hLock)
        ::CloseHandle(m_hLock);
}

namespace {

// The pixels of a rectangle of a device context, in the pictures' form.
SPicture CopyFromDC(HDC hSource, const RECT& rc)
{
    SPicture picture;
    const int nWidth = rc.right - rc.left;
    const int nHeight = rc.bottom - rc.top;
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = nWidth;
    header.biHeight = -nHeight;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    void* pBits = nullptr;
    HBITMAP hShot = ::CreateDIBSection(hSource, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &pBits, nullptr, 0);
    HDC hMemDC = ::CreateCompatibleDC(hSource);
    if (hShot && hMemDC && pBits)
    {
        HGDIOBJ hOld = ::SelectObject(hMemDC, hShot);
        ::BitBlt(hMemDC, 0, 0, nWidth, nHeight, hSource, rc.left, rc.top, SRCCOPY);
        ::SelectObject(hMemDC, hOld);
        ::GdiFlush();
        const size_t nStride = (static_cast<size_t>(nWidth) * 3 + 3) & ~static_cast<size_t>(3);
        picture.nWidth = nWidth;
        picture.nHeight = nHeight;
        const unsigned char* pFirst = static_cast<const unsigned char*>(pBits);
        picture.vecPixels.assign(pFirst, pFirst + nStride * static_cast<size_t>(nHeight));
    }
    if (hMemDC)
        ::DeleteDC(hMemDC);
    if (hShot)
        ::DeleteObject(hShot);
    return picture;
}

} // namespace

SPicture CopyScreen(const RECT& rc)
{
    HDC hScreen = ::GetDC(nullptr);
    SPicture picture = CopyFromDC(hScreen, rc);
    ::ReleaseDC(nullptr, hScreen);
    return picture;
}

namespace {

// The screen's copy of a window raised above the others, once it shows what the window painted.
SPicture CopyWhatWasPainted(HWND hWnd, bool bOwnThread)
{
    SPicture picture;
    // A window of this thread paints only when asked here, since nobody else dispatches its
    // messages meanwhile: what it did not paint since it came above would show the screen's
    // old pixels, another test's window among them.
    if (bOwnThread)
        ::RedrawWindow(hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    // What is still to be painted would be missing from the picture.
    WaitUntil([hWnd] { return !HasPendingPaint(hWnd); }, cuAnswerWaitMs);
    bool bShown = ShowWhatWasPainted(hWnd, bOwnThread);
    RECT rc;
    if (!::GetWindowRect(hWnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top)
        return picture;
    // Wine keeps what the windows of a process paint in memory of that process and copies it
    // to the screen, where a window made later by another program can lie over it: a window of
    // this process is read from that memory through its own device context, so the picture
    // holds it whatever covers it on the screen.
    const bool bOwnProcess = ProcessOf(hWnd) == ::GetCurrentProcessId();
    const auto Copy = [&] {
        if (!bOwnProcess)
            return CopyScreen(rc);
        HDC hWindowDC = ::GetWindowDC(hWnd);
        const RECT rcWindow = { 0, 0, rc.right - rc.left, rc.bottom - rc.top };
        SPicture copy = CopyFromDC(hWindowDC, rcWindow);
        ::ReleaseDC(hWnd, hWindowDC);
        return copy;
    };
    picture = Copy();
    // The painting reaches the display over a connection of its own, which the display may
    // serve after this copy (seen for windows of this thread too, on a display just started
    // and busy), and what the raise uncovered is shown again only once the window's thread has
    // seen the display's notice of it: a picture counts once the next one, taken after the
    // thread went back to its queue, agrees. Two copies taken while the thread had not yet
    // answered agree on what lay there before the raise, which a slow thread has not covered.
    for (int nCopy = 0; nCopy < 50; ++nCopy)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool bShownNext = ShowWhatWasPainted(hWnd, bOwnThread);
        SPicture next = Copy();
        const bool bSame = bShown && bShownNext && next.vecPixels == picture.vecPixels;
        picture = std::move(next);
        bShown = bShownNext;
        if (bSame)
            break;
    }
    return picture;
}

} // namespace

SPicture CaptureWindow(HWND hWnd)
{
    SPicture picture;
    if (!::IsWindow(hWnd))
        return picture;
    WaitUntil([hWnd] { return ::IsWindowVisible(hWnd) != FALSE; }, 5000);
    // Tests run side by side on one display: another test's window may lie on top, or come up
    // while the screen is copied.
    CScreenLook look(hWnd);
    const bool bOwnThread = ::GetWindowThreadProcessId(hWnd, nullptr) == ::GetCurrentThreadId();
    for (int nLook = 0; nLook < 5; ++nLook)
    {
        if (nLook > 0)
        {
            std::printf("CaptureWindow: a window came over the one pictured while the screen was copied; "
                        "it is raised again (look %d).\n", nLook + 1);
            look.BringAbove();
        }
        picture = CopyWhatWasPainted(hWnd, bOwnThread);
        if (picture.vecPixels.empty() || !look.Covered())
            break;
    }
    return picture;
}

SPicture CaptureChild(HWND hChild)
{
    SPicture part;
    HWND hTop = ::GetAncestor(hChild, GA_ROOT);
    RECT rcTop = {}, rcChild = {};
    if (!hTop || !::GetWindowRect(hTop, &rcTop) || !::GetWindowRect(hChild, &rcChild))
        return part;
    const SPicture whole = CaptureWindow(hTop);
    const int nLeft = std::max(static_cast<int>(rcChild.left - rcTop.left), 0);
    const int nTop = std::max(static_cast<int>(rcChild.top - rcTop.top), 0);
    const int nRight = std::min(static_cast<int>(rcChild.right - rcTop.left), whole.nWidth);
    const int nBottom = std::min(static_cast<int>(rcChild.bottom - rcTop.top), whole.nHeight);
    if (whole.vecPixels.empty() || nRight <= nLeft || nBottom <= nTop)
        return part;
    const size_t nWholeStride = (static_cast<size_t>(whole.nWidth) * 3 + 3) & ~static_cast<size_t>(3);
    part.nWidth = nRight - nLeft;
    part.nHeight = nBottom - nTop;
    const size_t nStride = (static_cast<size_t>(part.nWidth) * 3 + 3) & ~static_cast<size_t>(3);
    part.vecPixels.assign(nStride * static_cast<size_t>(part.nHeight), 0);
    for (int y = 0; y < part.nHeight; ++y)
    {
        const unsigned char* pRow = &whole.vecPixels[static_cast<size_t>(nTop + y) * nWholeStride + static_cast<size_t>(nLeft) * 3];
        std::copy(pRow, pRow + static_cast<size_t>(part.nWidth) * 3, &part.vecPixels[static_cast<size_t>(y) * nStride]);
    }
    return part;
}

SPicture PictureOfBitmap(HBITMAP hBitmap)
{
    SPicture image;
    BITMAP bm = {};
    if (!hBitmap || !::GetObjectA(hBitmap, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0)
        return image;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = bm.bmWidth;
    info.bmiHeader.biHeight = -bm.bmHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    const size_t nStride = (static_cast<size_t>(bm.bmWidth) * 3 + 3) & ~static_cast<size_t>(3);
    std::vector<unsigned char> vecPixels(nStride * static_cast<size_t>(bm.bmHeight));
    HDC hScreen = ::GetDC(nullptr);
    const int nRows = ::GetDIBits(hScreen, hBitmap, 0, static_cast<UINT>(bm.bmHeight), vecPixels.data(), &info,
                                  DIB_RGB_COLORS);
    ::ReleaseDC(nullptr, hScreen);
    if (nRows != bm.bmHeight)
        return image;
    image.nWidth = bm.bmWidth;
    image.nHeight = bm.bmHeight;
    image.vecPixels = std::move(vecPixels);
    return image;
}

void SaveWindowShot(HWND hWnd, const std::string& sName)
{
    char szFolder[MAX_PATH] = {};
    if (!::GetEnvironmentVariableA("TAVON_SCREENSHOT_DIR", szFolder, sizeof szFolder) || !szFolder[0])
        return;
    const SPicture picture = CaptureWindow(hWnd);
    if (picture.vecPixels.empty())
        return;
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = picture.nWidth;
    // Negative: the rows are stored from the top.
    header.biHeight = -picture.nHeight;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(picture.vecPixels.size());
    BITMAPFILEHEADER file = {};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof header;
    file.bfSize = file.bfOffBits + header.biSizeImage;
    std::string sBytes(reinterpret_cast<const char*>(&file), sizeof file);
    sBytes.append(reinterpret_cast<const char*>(&header), sizeof header);
    sBytes.append(reinterpret_cast<const char*>(picture.vecPixels.data()), picture.vecPixels.size());
    WriteFileBytes(std::string(szFolder) + "\\" + sName + ".bmp", sBytes);
}

CProbeWindow::CProbeWindow()
{
    static const ATOM s_atom = [] {
        WNDCLASSA Class = {};
        Class.lpfnWndProc = &::DefWindowProcA;
        Class.hInstance = ::GetModuleHandleA(nullptr);
        Class.lpszClassName = "TavonTestProbeWindow";
        return ::RegisterClassA(&Class);
    }();
    (void)s_atom;
    m_hWnd = ::CreateWindowA("TavonTestProbeWindow", "probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                             ::GetModuleHandleA(nullptr), nullptr);
}

CProbeWindow::~CProbeWindow()
{
    if (m_hWnd)
        ::DestroyWindow(m_hWnd);
}

DWORD CProbeWindow::AnswerMs(DWORD dwLimitMs) const
{
    const ULONGLONG u64Start = ::GetTickCount64();
    DWORD_PTR uResult = 0;
    if (!m_hWnd || !::SendMessageTimeoutA(m_hWnd, WM_NULL, 0, 0, SMTO_NORMAL, dwLimitMs, &uResult))
        return dwLimitMs + 1;
    return static_cast<DWORD>(::GetTickCount64() - u64Start);
}

} // namespace testsupport
