// The uninstaller program's application object: it runs the uninstall dialog and ends with it.
#pragma once

#include "MorvaneProto/Tools/Installer/Installer/SetupApp.h"
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallDlg.h"

namespace Zarn {

class CUninstallApp : public CSetupApp<CUninstallDlg>
{
public:
    CUninstallApp() : CSetupApp("Uninstall") {}
};

} // namespace Zarn
