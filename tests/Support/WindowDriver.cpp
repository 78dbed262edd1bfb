#include "Support/WindowDriver.h"

#include "Support/TestSupport.h"

#include <chrono>
#include <thread>

namespace testsupport {

namespace {

struct SFind
{
    const char* szTitle;
    HWND hExcept;
    HWND hFound;
};

BOOL CALLBACK FindTopWindow(HWND hWnd, LPARAM lParam)
{
    SFind* pFind = reinterpret_cast<SFind*>(lParam);
    if (hWnd == pFind->hExcept || !::IsWindowVisible(hWnd) || !::IsWindowEnabled(hWnd))
        return TRUE;
    if (pFind->szTitle && WindowText(hWnd) != pFind->szTitle)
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
        ::EnumThreadWindows(dwThreadId, &FindTopWindow, reinterpret_cast<LPARAM>(&find));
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

std::string WindowText(HWND hWnd)
{
    // WM_GETTEXT reaches windows of other threads too, unlike GetWindowText for controls.
    char szText[1024] = {};
    DWORD_PTR uLength = 0;
    if (!::SendMessageTimeoutA(hWnd, WM_GETTEXT, sizeof szText, reinterpret_cast<LPARAM>(szText), SMTO_ABORTIFHUNG,
                               5000, &uLength))
        return std::string();
    return std::string(szText, uLength);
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

void SaveWindowShot(HWND hWnd, const std::string& sName)
{
    char szFolder[MAX_PATH] = {};
    if (!::GetEnvironmentVariableA("TAVON_SCREENSHOT_DIR", szFolder, sizeof szFolder) || !szFolder[0])
        return;
    // What is still to be painted would be missing from the picture.
    WaitUntil([hWnd] { return !HasPendingPaint(hWnd); }, 5000);
    RECT rc;
    if (!::GetWindowRect(hWnd, &rc) || rc.right <= rc.left || rc.bottom <= rc.top)
        return;
    const int nWidth = rc.right - rc.left;
    const int nHeight = rc.bottom - rc.top;
    BITMAPINFOHEADER header = {};
    header.biSize = sizeof header;
    header.biWidth = nWidth;
    header.biHeight = nHeight;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    void* pBits = nullptr;
    HDC hScreen = ::GetDC(nullptr);
    HBITMAP hShot = ::CreateDIBSection(hScreen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &pBits, nullptr, 0);
    HDC hMemDC = ::CreateCompatibleDC(hScreen);
    if (hShot && hMemDC)
    {
        HGDIOBJ hOld = ::SelectObject(hMemDC, hShot);
        ::BitBlt(hMemDC, 0, 0, nWidth, nHeight, hScreen, rc.left, rc.top, SRCCOPY);
        ::SelectObject(hMemDC, hOld);
        ::GdiFlush();
        const DWORD dwStride = (static_cast<DWORD>(nWidth) * 3 + 3) & ~3u;
        header.biSizeImage = dwStride * static_cast<DWORD>(nHeight);
        BITMAPFILEHEADER file = {};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof file + sizeof header;
        file.bfSize = file.bfOffBits + header.biSizeImage;
        std::string sBytes(reinterpret_cast<const char*>(&file), sizeof file);
        sBytes.append(reinterpret_cast<const char*>(&header), sizeof header);
        sBytes.append(static_cast<const char*>(pBits), header.biSizeImage);
        WriteFileBytes(std::string(szFolder) + "\\" + sName + ".bmp", sBytes);
    }
    if (hMemDC)
        ::DeleteDC(hMemDC);
    if (hShot)
        ::DeleteObject(hShot);
    ::ReleaseDC(nullptr, hScreen);
}

} // namespace testsupport
