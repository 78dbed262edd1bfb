#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallApp.h"

#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallDlg.h"

#include <commctrl.h>

namespace Zarn {

CUninstallApp::CUninstallApp() : CWinApp("Uninstall")
{
}

CUninstallApp::~CUninstallApp()
{
}

BOOL CUninstallApp::InitInstance()
{
    ::InitCommonControls();
    CUninstallDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // The program ends with its dialog.
    return FALSE;
}

} // namespace Zarn

namespace {
Zarn::CUninstallApp s_TheApp;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return CWinApp::RunApplication();
}
