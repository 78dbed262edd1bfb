// Where the setup programs find what they act on: the registry keys of the uninstall entry
// and of the client's run-at-log-on value, the client's lock and window, the shell folders
// for the shortcuts, their own program file, the temporary folder and the boxes that ask
// the user. The programs run with the defaults; a test points each at places of its own,
// so that tests running side by side never share a key, a lock, a window or a folder.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Zarn {

struct SSetupEnvironment
{
    typedef std::function<int(HWND hOwner, const std::string& sText, const std::string& sCaption, UINT uType)>
        TMessageBox;

    // The shipped programs' places (Setup constants), the system's message box.
    SSetupEnvironment();

    HKEY hUninstallRoot;
    std::string sUninstallKey;
    HKEY hRunRoot;
    std::string sRunKey;
    std::string sClientMutexName;
    std::string sClientWindowTitle;
    // Empty: the user's Programs and desktop folders as the shell names them.
    std::string sProgramsFolder;
    std::string sDesktopFolder;
    // Empty: the running program's own file.
    std::string sOwnProgramPath;
    // Empty: the user's temporary folder.
    std::string sTempFolder;
    DWORD dwClientExitWaitMs;
    DWORD dwClientUninstallWaitMs;
    // How long the client's "/uninstall", asked to stop, is given before it is ended by force.
    DWORD dwClientStopWaitMs;
    TMessageBox fnMessageBox;
    // The operating-system code (common::CStaticWin32Helper::GetOSVersion by default).
    std::function<int32_t()> fnOSVersion;
    // Ends a process by force (::TerminateProcess by default).
    std::function<BOOL(HANDLE hProcess, UINT uExitCode)> fnTerminateProcess;

    // The running setup program's full path; throws std::runtime_error
    // "Cannot get current directory." when the system cannot tell it.
    std::string OwnProgramPath() const;
    // Its folder, without a closing backslash.
    std::string OwnFolder() const;
    // The user's Programs (bStartMenu) or desktop folder; throws std::runtime_error with
    // sFailure when the shell cannot name it.
    std::string ShellFolder(bool bStartMenu, const std::string& sFailure) const;
    // The temporary folder, without a closing backslash.
    std::string TempFolder() const;
    int MessageBox(HWND hOwner, const std::string& sText, const std::string& sCaption, UINT uType) const;
};

// The folder part of a path (cut before its last backslash); the path itself when it has none.
std::string FolderOfPath(const std::string& sPath);

} // namespace Zarn
