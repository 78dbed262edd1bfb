// Resource ids of the installer: its dialog, the About box, the system-menu string and the
// program's icon.
#pragma once

#define IDD_INSTALLER_ABOUTBOX 100
#define IDS_INSTALLER_ABOUTBOX 101
#define IDD_INSTALLER_DIALOG 102
#define IDI_INSTALLER_ICON 128

#define IDC_INSTALLER_INFO 1000
#define IDC_INSTALLER_PATH 1001
#define IDC_INSTALLER_BROWSE 1002
#define IDC_INSTALLER_RUN 1004
#define IDC_INSTALLER_DESKTOP 1005

// The About command of the system menu.
#define IDM_INSTALLER_ABOUTBOX 0x0010
