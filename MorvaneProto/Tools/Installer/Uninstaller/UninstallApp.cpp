/*
 * Runs the uninstaller; its application object is constructed before WinMain starts.
 */
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallApp.h"

namespace {
Zarn::CUninstallApp s_TheApp;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return CWinApp::RunApplication();
}
