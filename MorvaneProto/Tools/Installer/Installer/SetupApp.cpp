/*
 * Shows a dialog modally as the application's main window, with the common controls initialised
 * first.
 */
#include "MorvaneProto/Tools/Installer/Installer/SetupApp.h"

#include "Framework/Dialog.h"

#include <commctrl.h>

namespace Zarn {

void RunAsMainWindow(CWinApp& rApp, CDialog& rDialog)
{
    ::InitCommonControls();
    rApp.m_pMainWnd = &rDialog;
    rDialog.DoModal();
    // The dialog belongs to the caller and may go once this returns, so the application must not
    // keep its address.
    rApp.m_pMainWnd = nullptr;
}

} // namespace Zarn
