// Quillet Demo: the small application of the demo service. It opens a window that says where
// it runs from (its own path and the current folder) and whether that is a cache folder of
// the client (a "zcache.zcf" beside it), so that a launch from the cache can be seen.
#include <windows.h>

#include <string>

namespace {

// The drivers find this window by its exact title, so it must stay equal to cszDemoTitle in
// DriverSupport.h.
const char* const cszTitle = "Quillet Demo";
const char* const cszClass = "QuilletDemoWindow";

// A missing variable, an empty one and one of 512 characters or more all give "(not set)"; the
// longest value returned has 511, as the terminator needs a place.
std::string Environment(const char* szName)
{
    char szValue[512] = {};
    const DWORD dwLength = ::GetEnvironmentVariableA(szName, szValue, sizeof szValue);
    if (dwLength == 0 || dwLength >= sizeof szValue)
        return "(not set)";
    return szValue;
}

std::string FolderOf(const std::string& sPath)
{
    const size_t uSlash = sPath.find_last_of("\\/");
    return uSlash == std::string::npos ? std::string() : sPath.substr(0, uSlash);
}

std::string WithoutTrailingSlash(std::string s)
{
    // A drive's root such as "C:\" has three characters and keeps its slash, while "C:\Games\"
    // becomes "C:\Games", the form FolderOf gives for comparison.
    while (s.size() > 3 && (s.back() == '\\' || s.back() == '/'))
        s.pop_back();
    return s;
}

std::string Report()
{
    char szProgram[MAX_PATH] = {};
    const DWORD dwProgram = ::GetModuleFileNameA(nullptr, szProgram, MAX_PATH);
    // A truncated path returns MAX_PATH and a failure 0. Both leave sProgram empty, and the two
    // checks below then answer no.
    const std::string sProgram(szProgram, dwProgram < MAX_PATH ? dwProgram : 0);
    char szCurrent[MAX_PATH] = {};
    const DWORD dwCurrent = ::GetCurrentDirectoryA(MAX_PATH, szCurrent);
    const std::string sCurrent = WithoutTrailingSlash(std::string(szCurrent, dwCurrent < MAX_PATH ? dwCurrent : 0));
    const std::string sFolder = FolderOf(sProgram);
    // The comparison ignores case, as Windows paths do. The test for an empty folder keeps two
    // failed lookups from counting as equal.
    const bool bInOwnFolder = !sFolder.empty() && ::lstrcmpiA(sFolder.c_str(), sCurrent.c_str()) == 0;
    // The path is built from the program's folder, so the answer does not depend on the current
    // folder.
    const bool bCacheBeside =
        !sFolder.empty() && ::GetFileAttributesA((sFolder + "\\zcache.zcf").c_str()) != INVALID_FILE_ATTRIBUTES;

    std::string s = "Quillet Demo started.\r\n\r\n";
    s += "Program: " + sProgram + "\r\n";
    s += "Current folder: " + sCurrent + "\r\n";
    s += std::string("Started in its own folder: ") + (bInOwnFolder ? "yes" : "no") + "\r\n";
    // LinkedCacheFolderDriver.cpp searches the edit for "Cache file beside it: yes", so this
    // wording must not change alone.
    s += std::string("Cache file beside it: ") + (bCacheBeside ? "yes (started from its cache folder)" : "no") + "\r\n";
    s += "\r\nApplication " + Environment("TavonAppId") + ", version " + Environment("TavonAppVersionId") +
         ", user " + Environment("TavonAppUser") + "\r\n";
    return s;
}

LRESULT CALLBACK WindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg)
    {
    case WM_CREATE:
    {
        const CREATESTRUCTA* pCreate = reinterpret_cast<const CREATESTRUCTA*>(lParam);
        RECT rc;
        ::GetClientRect(hWnd, &rc);
        // A read-only edit: the paths can be long, and a reader may want to copy them.
        HWND hText = ::CreateWindowExA(0, "EDIT", static_cast<const char*>(pCreate->lpCreateParams),
                                       WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL,
                                       12, 12, rc.right - 24, rc.bottom - 24, hWnd, reinterpret_cast<HMENU>(100),
                                       pCreate->hInstance, nullptr);
        ::SendMessageA(hText, WM_SETFONT, reinterpret_cast<WPARAM>(::GetStockObject(DEFAULT_GUI_FONT)), TRUE);
        return 0;
    }
    // The edit keeps a margin of 12 pixels on each side: a client area 600 wide gives it 576.
    case WM_SIZE:
        ::MoveWindow(::GetDlgItem(hWnd, 100), 12, 12, LOWORD(lParam) - 24, HIWORD(lParam) - 24, TRUE);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        // WM_CLOSE ends here: the default handling destroys the window, and WM_DESTROY then stops
        // the message loop.
        return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int nShow)
{
    // The report is taken once, before the window exists, and WM_CREATE reads its text through the
    // pointer given to CreateWindowExA.
    const std::string sReport = Report();
    WNDCLASSA wc = {};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = hInstance;
    wc.hCursor = ::LoadCursor(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = cszClass;
    if (!::RegisterClassA(&wc))
        return 1;
    HWND hWnd = ::CreateWindowExA(0, cszClass, cszTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 620, 220,
                                  nullptr, nullptr, hInstance, const_cast<char*>(sReport.c_str()));
    if (!hWnd)
        return 1;
    ::ShowWindow(hWnd, nShow);
    ::UpdateWindow(hWnd);
    MSG msg;
    // GetMessageA returns 0 for WM_QUIT and -1 on an error; testing for more than 0 ends the loop
    // on both.
    while (::GetMessageA(&msg, nullptr, 0, 0) > 0)
    {
        ::TranslateMessage(&msg);
        ::DispatchMessageA(&msg);
    }
    return static_cast<int>(msg.wParam);
}
