// Resource ids of the uninstaller's dialog. The icon (IDI_SETUP) comes with the artwork,
// SetupArtworkResource.h.
#pragma once

#include "MorvaneProto/Tools/Installer/res/SetupArtworkResource.h"

#define IDD_UNINSTALL_DIALOG 102

#define IDC_UNINSTALL_INFO 1000
