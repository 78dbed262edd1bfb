/*
 * Takes the program from start to exit code. RunApplication uses the object that the constructor
 * registered in s_pApp, calls its InitInstance, and Run then pumps messages until WM_QUIT or the
 * loss of the main window. m_pMainWnd has to be set by the time InitInstance returns, or Run ends
 * at once. The title of message boxes comes from s_pApp too, with the program's file name as the
 * fallback.
 */
#include "Framework/WinApp.h"

#include "Framework/Window.h"

namespace {
CWinApp* s_pApp = nullptr;
}

CWinApp::CWinApp(const char* szAppName)
    : m_pMainWnd(nullptr), m_sAppName(szAppName ? szAppName : ""), m_nExitCode(0), m_dwThreadId(::GetCurrentThreadId())
{
    s_pApp = this;
}

CWinApp::~CWinApp()
{
    // Destroying an object that is not the registered one leaves the registration alone.
    if (s_pApp == this)
        s_pApp = nullptr;
}

CWinApp* CWinApp::GetApp()
{
    return s_pApp;
}

std::string CWinApp::GetAppTitle()
{
    if (s_pApp && !s_pApp->m_sAppName.empty())
        return s_pApp->m_sAppName;
    char szPath[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string sName(szPath);
    // The directory goes first, so a dot in a folder name cannot cut the title: "C:\v1.2\Tool.exe"
    // becomes "Tool.exe", then "Tool".
    const size_t uSlash = sName.find_last_of("\\/");
    if (uSlash != std::string::npos)
        sName.erase(0, uSlash + 1);
    const size_t uDot = sName.rfind('.');
    if (uDot != std::string::npos)
        sName.erase(uDot);
    return sName;
}

int CWinApp::RunApplication()
{
    CWinApp* pApp = GetApp();
    if (!pApp)
        return -1;
    if (!pApp->InitInstance())
        return pApp->ExitInstance();
    return pApp->Run();
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

int CWinApp::Run()
{
    // Started with no main window, there is nothing to wait for.
    if (!m_pMainWnd || !::IsWindow(m_pMainWnd->m_hWnd))
        return ExitInstance();
    MSG msg;
    for (;;)
    {
        const BOOL bResult = ::GetMessageA(&msg, nullptr, 0, 0);
        if (bResult == 0 || bResult == -1)
            break;
        if (!PreTranslateMessage(&msg))
        {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
        if (!m_pMainWnd || !::IsWindow(m_pMainWnd->m_hWnd))
            break;
    }
    // When the main window's end broke the loop, msg still holds the last dispatched message and
    // the exit code is 0.
    m_nExitCode = msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : 0;
    return ExitInstance();
}

int CWinApp::ExitInstance()
{
    return m_nExitCode;
}

BOOL CWinApp::PreTranslateMessage(MSG* pMsg)
{
    return CWnd::WalkPreTranslateTree(pMsg);
}

HWND CWinApp::GetMainWndOfThread() const
{
    // The thread test comes first, so another thread returns before m_pMainWnd is read.
    if (::GetCurrentThreadId() != m_dwThreadId || !m_pMainWnd || !::IsWindow(m_pMainWnd->m_hWnd))
        return nullptr;
    return m_pMainWnd->m_hWnd;
}

std::string CWinApp::WindowExceptionText(const std::exception& e) const
{
    return e.what();
}

void CWinApp::ShowWindowException(const char* szText)
{
    AppMessageBox(szText, MB_OK | MB_ICONERROR);
}

int AppMessageBox(const char* szText, UINT uType)
{
    const std::string sTitle = CWinApp::GetAppTitle();
    return ::MessageBoxA(::GetActiveWindow(), szText, sTitle.c_str(), uType);
}
