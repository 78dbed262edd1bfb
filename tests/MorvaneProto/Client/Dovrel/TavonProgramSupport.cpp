/*
 * Gives a test its own client folder and current folder and runs programs in them with a time
 * limit. The constructor creates both folders and sets TavonInstallPath in the test's own process;
 * programs started later inherit it, so the environment object has to exist before a run.
 * RunProgram makes the current folder the program's working directory, where WriteConfig has put
 * the configuration, and RunClient goes through it with the built client.
 */
#include "MorvaneProto/Client/Dovrel/TavonProgramSupport.h"

#include "MorvaneProto/Client/Dovrel/DovrelStartupTestSupport.h"

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <vector>

using namespace testsupport;

namespace dovreltest {

namespace {

// Creates the folder if it is missing; a failure gives an empty string.
std::string ShellFolder(int nFolder)
{
    char szPath[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathA(nullptr, nFolder | CSIDL_FLAG_CREATE, nullptr, 0, szPath)))
        return std::string();
    return szPath;
}

} // namespace

bool CreateShellLink(const std::string& sLink, const std::string& sTarget)
{
    ::CoInitialize(nullptr);
    bool bSaved = false;
    IShellLinkA* pLink = nullptr;
    // True is returned only if setting the target, getting the file interface and saving all
    // succeed. Each interface is released only where it was obtained.
    if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                     reinterpret_cast<void**>(&pLink))))
    {
        IPersistFile* pFile = nullptr;
        if (SUCCEEDED(pLink->SetPath(sTarget.c_str())) &&
            SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pFile))))
        {
            WCHAR wszLink[MAX_PATH] = {};
            ::MultiByteToWideChar(CP_ACP, 0, sLink.c_str(), -1, wszLink, MAX_PATH);
            bSaved = SUCCEEDED(pFile->Save(wszLink, TRUE));
            pFile->Release();
        }
        pLink->Release();
    }
    ::CoUninitialize();
    return bSaved;
}

const char* const cszClientProgramLock = "TavonTestClientProgram";

CClientProgramEnvironment::CClientProgramEnvironment()
{
    ::CreateDirectoryA(ClientFolder().c_str(), nullptr);
    ::CreateDirectoryA(CurrentFolder().c_str(), nullptr);
    ::SetEnvironmentVariableA("TavonInstallPath", ClientFolder().c_str());
    m_sDesktop = ShellFolder(CSIDL_DESKTOPDIRECTORY);
    m_sPrograms = ShellFolder(CSIDL_PROGRAMS);
}

void CClientProgramEnvironment::WriteConfig(const std::string& sConfig)
{
    WriteFileBytes(CurrentFolder() + "\\TavonApp.cfg", sConfig);
}

std::string CClientProgramEnvironment::ClientProgram()
{
    return WindowsPath(TAVON_CLIENT_PROGRAM);
}

std::string CClientProgramEnvironment::ClientProgramWithStepPause()
{
    return WindowsPath(TAVON_CLIENT_WITH_STEP_PAUSE);
}

int CClientProgramEnvironment::RunClient(const std::string& sArgs, DWORD dwTimeoutMs)
{
    return RunProgram(ClientProgram(), sArgs, dwTimeoutMs);
}

int CClientProgramEnvironment::RunProgram(const std::string& sProgram, const std::string& sArgs, DWORD dwTimeoutMs)
{
    // The quotes keep a path with spaces in one piece. CreateProcess takes the command line as a
    // writable buffer, hence the terminated copy.
    std::string sCommandLine = "\"" + sProgram + "\"" + (sArgs.empty() ? "" : " " + sArgs);
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    const std::string sCurrent = CurrentFolder();
    // The null environment passes on this process's variables. -2 means the program never started,
    // unlike -1.
    if (!::CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          sCurrent.c_str(), &si, &pi))
        return -2;
    ::CloseHandle(pi.hThread);
    // Stays -1 when the time runs out. The second wait is needed because TerminateProcess returns
    // before the process is gone.
    int nExit = -1;
    if (::WaitForSingleObject(pi.hProcess, dwTimeoutMs) == WAIT_OBJECT_0)
    {
        DWORD dwExit = 0;
        ::GetExitCodeProcess(pi.hProcess, &dwExit);
        nExit = static_cast<int>(dwExit);
    }
    else
    {
        ::TerminateProcess(pi.hProcess, 3);
        ::WaitForSingleObject(pi.hProcess, 10000);
    }
    ::CloseHandle(pi.hProcess);
    return nExit;
}

} // namespace dovreltest
