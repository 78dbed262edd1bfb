// Resource ids of the uninstaller: its dialog and the program's icon.
#pragma once

#define IDD_UNINSTALL_DIALOG 102
#define IDI_UNINSTALL_ICON 128

#define IDC_UNINSTALL_INFO 1000
