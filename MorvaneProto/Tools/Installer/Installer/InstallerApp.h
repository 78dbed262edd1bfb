// The installer program's application object: it runs the installer dialog and ends with it.
#pragma once

#include "Framework/WinApp.h"

namespace Zarn {

class CInstallerApp : public CWinApp
{
public:
    CInstallerApp();
    ~CInstallerApp() override;

    BOOL InitInstance() override;
};

} // namespace Zarn
