/*
 * Fills an environment with the shipped defaults and answers the lookups that depend on the
 * system. A path or folder that was set is what the lookup works from; an empty one makes it ask
 * Windows at the time of the call. When Windows gives no usable answer, these lookups throw
 * std::runtime_error, so callers need not test for an empty path.
 */
#include "MorvaneProto/Tools/Installer/Installer/SetupEnvironment.h"

#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"

#include <shlobj.h>

#include <stdexcept>

namespace Zarn {

// The path and folder strings are left out here and so start empty, which sends the lookups below
// to the system.
SSetupEnvironment::SSetupEnvironment()
    : hUninstallRoot(HKEY_LOCAL_MACHINE), sUninstallKey(SetupConstants::cszUninstallKey),
      hRunRoot(HKEY_CURRENT_USER), sRunKey(SetupConstants::cszRunKey),
      sClientMutexName(SetupConstants::cszClientMutexName), sClientWindowTitle(SetupConstants::cszProductName),
      dwClientExitWaitMs(SetupConstants::cuClientExitWaitMs),
      dwClientUninstallWaitMs(SetupConstants::cuClientUninstallWaitMs),
      dwClientStopWaitMs(SetupConstants::cuClientStopWaitMs),
      fnMessageBox([](HWND hOwner, const std::string& sText, const std::string& sCaption, UINT uType) {
          return ::MessageBoxA(hOwner, sText.c_str(), sCaption.c_str(), uType);
      }),
      fnOSVersion(&common::CStaticWin32Helper::GetOSVersion),
      fnTerminateProcess([](HANDLE hProcess, UINT uExitCode) { return ::TerminateProcess(hProcess, uExitCode); })
{
}

std::string SSetupEnvironment::OwnProgramPath() const
{
    if (!sOwnProgramPath.empty())
        return sOwnProgramPath;
    char szPath[MAX_PATH + 1] = "";
    const DWORD dwLength = ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    // A path too long for the buffer is cut and reported with the length MAX_PATH, so that length
    // is refused along with 0, the sign of a failed call.
    if (dwLength == 0 || dwLength >= MAX_PATH)
        throw std::runtime_error("Cannot get current directory.");
    return std::string(szPath, dwLength);
}

std::string SSetupEnvironment::OwnFolder() const
{
    return FolderOfPath(OwnProgramPath());
}

std::string SSetupEnvironment::ShellFolder(bool bStartMenu, const std::string& sFailure) const
{
    const std::string& sGiven = bStartMenu ? sProgramsFolder : sDesktopFolder;
    if (!sGiven.empty())
        return sGiven;
    char szPath[MAX_PATH + 1] = "";
    const HRESULT hr = common::CStaticWin32Helper::GetFolderPath(
        nullptr, bStartMenu ? CSIDL_PROGRAMS : CSIDL_DESKTOPDIRECTORY, nullptr, 0, szPath);
    // A call that succeeds but leaves the buffer empty is refused too.
    if (FAILED(hr) || szPath[0] == '\0')
        throw std::runtime_error(sFailure);
    return szPath;
}

std::string SSetupEnvironment::TempFolder() const
{
    std::string sFolder = sTempFolder;
    if (sFolder.empty())
    {
        char szPath[MAX_PATH + 1] = "";
        const DWORD dwLength = ::GetTempPathA(MAX_PATH, szPath);
        if (dwLength == 0 || dwLength >= MAX_PATH)
            throw std::runtime_error("Cannot find the temporary folder.");
        sFolder.assign(szPath, dwLength);
    }
    // Applies to a given folder as well: "C:\Temp\" becomes "C:\Temp". The limit of 3 keeps the
    // backslash of "C:\", because "C:" alone means the current folder of that drive.
    while (sFolder.size() > 3 && sFolder.back() == '\\')
        sFolder.pop_back();
    return sFolder;
}

int SSetupEnvironment::MessageBox(HWND hOwner, const std::string& sText, const std::string& sCaption, UINT uType) const
{
    return fnMessageBox(hOwner, sText, sCaption, uType);
}

std::string FolderOfPath(const std::string& sPath)
{
    // "C:\Tavon\Uninstall.exe" gives "C:\Tavon".
    const std::string::size_type uSlash = sPath.rfind('\\');
    return uSlash == std::string::npos ? sPath : sPath.substr(0, uSlash);
}

} // namespace Zarn
