// The installer program's application object: it runs the installer dialog and ends with it.
#pragma once

#include "MorvaneProto/Tools/Installer/Installer/InstallerDlg.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupApp.h"

namespace Zarn {

class CInstallerApp : public CSetupApp<CInstallerDlg>
{
public:
    CInstallerApp() : CSetupApp("Installer") {}
};

} // namespace Zarn
