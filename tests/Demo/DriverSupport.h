// What the demo's drivers (run-client's smoke and guided runs, the new user's walk and the
// cancel timing) share: the client's windows as a user sees them, bounded messages to another
// process's windows, and the watch for boxes that no step expects.
#pragma once

#include "MorvaneProto/Client/Dovrel/CustomPropertySheetResource.h"
#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"
#include "Support/WindowDriver.h"

#include <windows.h>

#include <commctrl.h>
#include <prsht.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace demodriver {

const char* const cszPickerTitle = "Specify Tavon Cache Root Folder";
// The folder box of the picker.
const int cnPickerFolderBox = 102;
// The tray menu's Exit, as the installer asks a running client to end.
const WPARAM cwExitCommand = 32771;
const char* const cszDemoTitle = "Quillet Demo";
// The demo's edit that shows where it runs from.
const int cnDemoReport = 100;
// The cache folder below the cache root, as the demo catalogue names it.
const char* const cszDemoCacheFolder = "quillet";
// A step's own bound; the account's creation and the first logon of a fresh prefix take the
// longest.
const DWORD cdwStepMs = 60000;

// A message to another process's window that gives up (as 0) when the window does not answer.
inline LRESULT SendBounded(HWND hWnd, UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0)
{
    DWORD_PTR uResult = 0;
    if (!::SendMessageTimeoutA(hWnd, uMsg, wParam, lParam, SMTO_NORMAL, 10000, &uResult))
        return 0;
    return static_cast<LRESULT>(uResult);
}

inline bool SameText(const std::string& s1, const std::string& s2)
{
    return ::lstrcmpiA(s1.c_str(), s2.c_str()) == 0;
}

inline std::string FolderOf(const std::string& sPath)
{
    const std::string::size_type uSlash = sPath.find_last_of('\\');
    return uSlash == std::string::npos ? std::string() : sPath.substr(0, uSlash);
}

inline bool IsLogonDialog(HWND hWnd)
{
    return ::GetDlgItem(hWnd, IDC_LOGON_NEW_ACCOUNT) != nullptr && ::GetDlgItem(hWnd, IDC_LOGON_PASSPHRASE) != nullptr;
}

inline bool IsMainSheet(HWND hWnd)
{
    return ::GetDlgItem(hWnd, IDC_SHEET_PAGE_ACCOUNT) != nullptr && ::GetDlgItem(hWnd, IDC_SHEET_PAGE_GAMES) != nullptr;
}

inline HWND CurrentPage(HWND hSheet)
{
    return reinterpret_cast<HWND>(SendBounded(hSheet, PSM_GETCURRENTPAGEHWND));
}

// The current page of the sheet when it holds the control; null otherwise.
inline HWND PageWith(HWND hSheet, int nID)
{
    HWND hPage = CurrentPage(hSheet);
    return hPage && ::GetDlgItem(hPage, nID) ? hPage : nullptr;
}

// Starts the program with the given current folder, as a shortcut or a double click does. On
// failure GetLastError tells why.
inline bool StartProgram(const std::string& sProgram, const std::string& sFolder, PROCESS_INFORMATION& pi)
{
    const std::string sCommandLine = "\"" + sProgram + "\"";
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    if (!::CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          sFolder.c_str(), &si, &pi))
        return false;
    ::CloseHandle(pi.hThread);
    pi.hThread = nullptr;
    return true;
}

// A box no one answered that has stayed a while; null when there is none. A box shows before
// its text is set, so a step that expects it may not have known it at first sight: it is
// unexpected only once it has stayed unclaimed. mapBoxesSeen keeps when each box was first seen.
inline HWND StaleUnclaimedBox(std::map<HWND, DWORD>& mapBoxesSeen, const std::set<HWND>& setAnswered)
{
    for (HWND hWnd : testsupport::FindTopWindows(testsupport::CWindowQuery()))
    {
        if (!testsupport::IsMessageBox(hWnd) || setAnswered.count(hWnd))
            continue;
        const DWORD dwNow = ::GetTickCount();
        if (dwNow - mapBoxesSeen.emplace(hWnd, dwNow).first->second < 2000)
            continue;
        return hWnd;
    }
    return nullptr;
}

// Closes a box with the first of OK, No and Cancel that it offers.
inline void DismissBox(HWND hBox)
{
    testsupport::AnswerMessageBox(hBox, IDOK) || testsupport::AnswerMessageBox(hBox, IDNO) ||
        testsupport::AnswerMessageBox(hBox, IDCANCEL);
}

// The last lines of a text file that another program may be writing (a log), for a failure's
// report; what cannot be read says so.
inline std::string LastLines(const std::string& sPath, unsigned uLines)
{
    HANDLE hFile = ::CreateFileA(sPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return "(" + sPath + " cannot be read, error " + std::to_string(::GetLastError()) + ")\n";
    // The file's end is enough for a few lines.
    const DWORD dwTail = 8192;
    LARGE_INTEGER size = {};
    if (::GetFileSizeEx(hFile, &size) && size.QuadPart > dwTail)
    {
        LARGE_INTEGER at = {};
        at.QuadPart = size.QuadPart - dwTail;
        ::SetFilePointerEx(hFile, at, nullptr, FILE_BEGIN);
    }
    std::string sTail(dwTail, '\0');
    DWORD dwRead = 0;
    if (!::ReadFile(hFile, &sTail[0], dwTail, &dwRead, nullptr))
        dwRead = 0;
    ::CloseHandle(hFile);
    sTail.resize(dwRead);
    // From the start of the uLines-th line before the end (a last line without its end counts).
    size_t uFrom = sTail.size();
    if (uFrom > 0 && sTail[uFrom - 1] == '\n')
        --uFrom;
    for (unsigned u = 0; u < uLines && uFrom > 0; ++u)
    {
        const size_t uBreak = sTail.find_last_of('\n', uFrom - 1);
        uFrom = uBreak == std::string::npos ? 0 : uBreak;
    }
    return sTail.substr(uFrom == 0 ? 0 : uFrom + 1);
}

// The activity log a client writes by its configuration file's "ActivityLogFile" line; empty
// when it names none.
inline std::string ActivityLogOf(const std::string& sConfigFile)
{
    HANDLE hFile = ::CreateFileA(sConfigFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return std::string();
    std::string sConfig(16384, '\0');
    DWORD dwRead = 0;
    if (!::ReadFile(hFile, &sConfig[0], static_cast<DWORD>(sConfig.size()), &dwRead, nullptr))
        dwRead = 0;
    ::CloseHandle(hFile);
    sConfig.resize(dwRead);
    const std::string sKey = "ActivityLogFile=";
    for (size_t uAt = 0; uAt < sConfig.size();)
    {
        const size_t uEnd = std::min(sConfig.find('\n', uAt), sConfig.size());
        std::string sLine = sConfig.substr(uAt, uEnd - uAt);
        if (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        if (sLine.compare(0, sKey.size(), sKey) == 0)
            return sLine.substr(sKey.size());
        uAt = uEnd + 1;
    }
    return std::string();
}

// What a client process shows and did last, for a failure that waited on it: whether it still
// runs, each of its shown windows with its texts, and the end of its activity log (sLog; none
// when empty).
inline std::string WhatTheClientDid(HANDLE hProcess, const std::string& sLog)
{
    std::string sSaid;
    DWORD dwExit = 0;
    if (hProcess && ::WaitForSingleObject(hProcess, 0) == WAIT_OBJECT_0 && ::GetExitCodeProcess(hProcess, &dwExit))
        sSaid += "the client has ended, with code " + std::to_string(dwExit) + "\n";
    else
        sSaid += "the client still runs\n";
    const DWORD dwPid = hProcess ? ::GetProcessId(hProcess) : 0;
    for (HWND hWnd : testsupport::FindTopWindows(testsupport::CWindowQuery().Process(dwPid).Hidden()))
    {
        if (dwPid == 0 || !::IsWindowVisible(hWnd))
            continue;
        std::string sTexts;
        for (const std::string& sText : testsupport::ChildTexts(hWnd))
            sTexts += " [" + sText + "]";
        sSaid += "  its window \"" + testsupport::WindowText(hWnd) + "\" of class " + testsupport::ClassName(hWnd) +
                 (::IsWindowEnabled(hWnd) ? "" : ", disabled") + sTexts + "\n";
    }
    if (!sLog.empty())
        sSaid += "its log " + sLog + " ends:\n" + LastLines(sLog, 15);
    return sSaid;
}

class CStepFailure : public std::runtime_error
{
public:
    explicit CStepFailure(const std::string& sWhy) : std::runtime_error(sWhy) {}
};

// What a driver that walks the client step by step stands on: a step fails by throwing its
// reason, every wait is bounded, and a box that no step claims fails the step with its text.
class CStepDriver
{
public:
    virtual ~CStepDriver() = default;

protected:
    // sRunName names the whole run in a failure ("the run's time was up").
    CStepDriver(const std::string& sRunName, DWORD dwLimitMs)
        : m_dwStart(::GetTickCount()), m_dwLimitMs(dwLimitMs), m_sRunName(sRunName)
    {
    }

    [[noreturn]] void Fail(const std::string& sWhy) { throw CStepFailure(sWhy); }
    void Require(bool bHolds, const std::string& sWhat)
    {
        if (!bHolds)
            Fail(sWhat);
    }
    virtual void Shot(HWND hWnd, const std::string& sName) = 0;
    // Fails the step when a program it waits on has ended; nothing by default.
    virtual void FailIfEnded(const std::string& sWhat) { (void)sWhat; }
    // Polls until fnFind finds its window, within the step's bound and the run's; a box that
    // fnFind does not take fails the step once it has stayed a while.
    HWND Await(const std::string& sWhat, const std::function<HWND()>& fnFind, DWORD dwBoundMs = cdwStepMs)
    {
        const DWORD dwBegin = ::GetTickCount();
        for (;;)
        {
            if (HWND hFound = fnFind())
                return hFound;
            FailOnUnexpectedBox();
            FailIfEnded(sWhat);
            const DWORD dwNow = ::GetTickCount();
            if (dwNow - dwBegin >= dwBoundMs)
                Fail(sWhat + " did not come within " + std::to_string(dwBoundMs / 1000) + " s");
            if (dwNow - m_dwStart >= m_dwLimitMs)
                Fail(sWhat + " did not come before the " + m_sRunName + "'s time was up");
            ::Sleep(25);
        }
    }
    // A box not yet answered whose text begins so, of the given process (0: of any).
    HWND AwaitBox(const std::string& sBeginning, DWORD dwProcessId = 0)
    {
        return Await("the box \"" + sBeginning + "...\"", [&]() -> HWND {
            for (HWND hWnd : testsupport::FindTopWindows(testsupport::CWindowQuery().Process(dwProcessId)))
            {
                if (testsupport::IsMessageBox(hWnd) && !m_setAnswered.count(hWnd) &&
                    testsupport::ReadMessageBox(hWnd).sText.compare(0, sBeginning.size(), sBeginning) == 0)
                    return hWnd;
            }
            return nullptr;
        });
    }
    void AwaitCondition(const std::string& sWhat, const std::function<bool()>& fnHolds, DWORD dwBoundMs = cdwStepMs)
    {
        Await(sWhat, [&]() -> HWND { return fnHolds() ? ::GetDesktopWindow() : nullptr; }, dwBoundMs);
    }
    void AwaitGone(HWND hWnd, const std::string& sWhat)
    {
        AwaitCondition(sWhat + " to close", [hWnd] { return !::IsWindow(hWnd) || !::IsWindowVisible(hWnd); });
    }
    // Sets a control's text and waits until it reads back so (a password box cannot be read
    // from another process, so it is only set, and a failure never names what was typed).
    void Enter(HWND hDlg, int nID, const std::string& sText, bool bReadable = true)
    {
        Require(testsupport::SetControlText(hDlg, nID, sText), "control " + std::to_string(nID) + " did not take the text");
        if (!bReadable)
            return;
        AwaitCondition("the text \"" + sText + "\" in control " + std::to_string(nID), [&] {
            if (testsupport::ControlText(hDlg, nID) == sText)
                return true;
            // A dialog still filling in its defaults as it shows may have overwritten it.
            testsupport::SetControlText(hDlg, nID, sText);
            return false;
        });
    }
    void Answer(HWND hBox, int nAnswer, const std::string& sWhat)
    {
        Require(testsupport::AnswerMessageBox(hBox, nAnswer), sWhat + " offers no such answer");
        m_setAnswered.insert(hBox);
    }
    void FailOnUnexpectedBox()
    {
        if (HWND hWnd = StaleUnclaimedBox(m_mapBoxesSeen, m_setAnswered))
        {
            const testsupport::SMessageBox box = testsupport::ReadMessageBox(hWnd);
            Shot(hWnd, "unexpected-box");
            DismissBox(hWnd);
            m_setAnswered.insert(hWnd);
            Fail("a box no step expects showed, \"" + box.sTitle + "\": " + box.sText);
        }
    }
    // Clicks the item of the Subscriptions list. The items are as tall as their applications
    // need: the click goes to the item's middle, from the top.
    void ClickSubscription(HWND hList, LRESULT lItem)
    {
        SendBounded(hList, LB_SETTOPINDEX, static_cast<WPARAM>(lItem));
        const int nHeight = static_cast<int>(SendBounded(hList, LB_GETITEMHEIGHT, static_cast<WPARAM>(lItem)));
        Require(nHeight > 0, "the subscription's item has no height");
        const LPARAM lPoint = MAKELPARAM(20, nHeight / 2);
        testsupport::Post(hList, WM_LBUTTONDOWN, MK_LBUTTON, lPoint);
        testsupport::Post(hList, WM_LBUTTONUP, 0, lPoint);
    }
    // Chooses the demo, the only item of My Games, and double-clicks it. It sits in the first
    // place of the icon grid: the clicks go to a point on its icon.
    void DoubleClickTheDemo(HWND hList)
    {
        const LRESULT lSpacing = SendBounded(hList, LVM_GETITEMSPACING, FALSE);
        const LPARAM lPoint = MAKELPARAM(LOWORD(lSpacing) / 2, 20);
        testsupport::Post(hList, WM_LBUTTONDOWN, MK_LBUTTON, lPoint);
        testsupport::Post(hList, WM_LBUTTONUP, 0, lPoint);
        AwaitCondition("the demo selected on My Games", [hList] {
            return SendBounded(hList, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED) == 0;
        });
        testsupport::Post(hList, WM_LBUTTONDBLCLK, MK_LBUTTON, lPoint);
        testsupport::Post(hList, WM_LBUTTONUP, 0, lPoint);
    }

    DWORD m_dwStart;
    DWORD m_dwLimitMs;
    std::string m_sRunName;
    // When each box was first seen.
    std::map<HWND, DWORD> m_mapBoxesSeen;
    // Boxes the steps answered: they may take a moment to close.
    std::set<HWND> m_setAnswered;
};

} // namespace demodriver
