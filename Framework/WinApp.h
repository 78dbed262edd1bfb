// CWinApp: the program's one application object and its message loop.
//
// The program's entry calls CWinApp::RunApplication, which runs InitInstance, then the
// message loop while InitInstance answered true, then ExitInstance. The loop offers every
// message to the windows it is for (PreTranslateMessage: dialog keys of modeless dialogs)
// before dispatching it, and ends when the main window is destroyed or WM_QUIT arrives.
// One object exists per process; its constructor registers it.
#pragma once

#include <windows.h>

#include <exception>
#include <string>

class CWnd;

class CWinApp
{
public:
    explicit CWinApp(const char* szAppName = nullptr);
    virtual ~CWinApp();

    static CWinApp* GetApp();
    // Resources (dialog templates, bitmaps) are the program's own.
    static HINSTANCE GetResourceInstance() { return ::GetModuleHandleA(nullptr); }
    // The application's title: the name given to the constructor, else the program's name.
    static std::string GetAppTitle();

    static int RunApplication();

    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();
    virtual BOOL PreTranslateMessage(MSG* pMsg);

    // Shows the text of an exception caught at a window procedure.
    virtual void ShowWindowException(const char* szText);
    // That text: the exception's own, unless the application words some failures its own way.
    virtual std::string WindowExceptionText(const std::exception& e) const;

    // The main window, to the application's own thread (the one that made this object) while
    // the window exists; null to every other thread, which never touches the main window.
    HWND GetMainWndOfThread() const;

    // When it is destroyed, the message loop ends.
    CWnd* m_pMainWnd;
    std::string m_sAppName;

private:
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;
    int m_nExitCode;
    DWORD m_dwThreadId;
};

// The application's message box: the application's title as caption, owned by the active
// window of the calling thread.
int AppMessageBox(const char* szText, UINT uType = MB_OK);
