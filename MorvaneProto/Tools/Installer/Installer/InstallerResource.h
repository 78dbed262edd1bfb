// Resource ids of the installer's dialog and About box. The icon (IDI_SETUP) and the
// system-menu string (IDS_ABOUT_INSTALLER) come with the artwork, SetupArtworkResource.h.
#pragma once

#include "MorvaneProto/Tools/Installer/res/SetupArtworkResource.h"

#define IDD_INSTALLER_ABOUTBOX 100
#define IDD_INSTALLER_DIALOG 102

#define IDC_INSTALLER_INFO 1000
#define IDC_INSTALLER_PATH 1001
#define IDC_INSTALLER_BROWSE 1002
#define IDC_INSTALLER_RUN 1004
#define IDC_INSTALLER_DESKTOP 1005

// The About command of the system menu.
#define IDM_INSTALLER_ABOUTBOX 0x0010
