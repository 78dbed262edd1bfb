#include "MorvaneProto/Tools/Installer/Installer/InstallerApp.h"

#include "MorvaneProto/Tools/Installer/Installer/InstallerDlg.h"

#include <commctrl.h>

namespace Zarn {

CInstallerApp::CInstallerApp() : CWinApp("Installer")
{
}

CInstallerApp::~CInstallerApp()
{
}

BOOL CInstallerApp::InitInstance()
{
    ::InitCommonControls();
    CInstallerDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    // The program ends with its dialog.
    return FALSE;
}

} // namespace Zarn

namespace {
Zarn::CInstallerApp s_TheApp;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return CWinApp::RunApplication();
}
