// The uninstaller program's application object: it runs the uninstall dialog and ends with it.
#pragma once

#include "Framework/WinApp.h"

namespace Zarn {

class CUninstallApp : public CWinApp
{
public:
    CUninstallApp();
    ~CUninstallApp() override;

    BOOL InitInstance() override;
};

} // namespace Zarn
