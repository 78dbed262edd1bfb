// The setup programs' application object: each program is its one dialog, which runs as the
// main window, and the program ends when the dialog closes.
#pragma once

#include "Framework/WinApp.h"

class CDialog;

namespace Zarn {

// Runs the dialog modally as the application's main window.
void RunAsMainWindow(CWinApp& rApp, CDialog& rDialog);

template <class TDialog>
class CSetupApp : public CWinApp
{
public:
    explicit CSetupApp(const char* szAppName) : CWinApp(szAppName) {}

    BOOL InitInstance() override
    {
        TDialog dlg;
        RunAsMainWindow(*this, dlg);
        // No message loop follows: the program ends with its dialog.
        return FALSE;
    }
};

} // namespace Zarn
