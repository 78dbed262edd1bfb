// Names and numbers both setup programs share with each other and with the client: what
// the installer writes, the uninstaller removes, and the client holds while it runs.
#pragma once

#include <windows.h>

namespace Zarn {
namespace SetupConstants {

// Folder name, registry key name, shortcut name and the title of the client's main window.
const char* const cszProductName = "Tavon";
const char* const cszClientExecutable = "Tavon.exe";
const char* const cszUninstallerExecutable = "Uninstall.exe";
// Under HKEY_LOCAL_MACHINE; the entry is its sub-key named after the product.
const char* const cszUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Under HKEY_CURRENT_USER; the client's run-at-log-on value is named after the product.
const char* const cszRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const cszBatchFileName = "TavonClean.bat";
// What the client started with "/uninstall" leaves in its folder for the uninstaller once it
// has done its part: the links into the folder, which go only with what they lead to, the
// Start-menu folders they lie in, and what it could not remove. Written whole under the
// name with ".tmp" appended, then renamed, so that a report that is there is complete.
const char* const cszUninstallReportName = "TavonUninstall.lst";
// The client's single-instance lock.
const char* const cszClientMutexName = "TavonApp";
// The command of the client's tray menu that ends it ("Exit").
const UINT cuClientExitCommand = 32771;
// How long a running client is given to end once asked, before the installed client's
// process is ended by force.
const DWORD cuClientExitWaitMs = 10000;
// How long the client started with "/uninstall" is given to clean up: on a busy machine its
// start alone (the system's COM services in a new session) can take over 10 s, and each other
// installation's registry file it asks is waited for up to 2 s.
const DWORD cuClientUninstallWaitMs = 120000;
// Once asked to stop (UninstallStopRequest.h), the client's "/uninstall" ends, with its report
// of what it did and did not reach, within this; it is ended by force only past it.
const DWORD cuClientStopWaitMs = 15000;

} // namespace SetupConstants
} // namespace Zarn
