/*
 * Builds the application object statically, so it exists before WinMain runs RunApplication.
 */
#include "MorvaneProto/Tools/Installer/Installer/InstallerApp.h"

namespace {
Zarn::CInstallerApp s_TheApp;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    return CWinApp::RunApplication();
}
