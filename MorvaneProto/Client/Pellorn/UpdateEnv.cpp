/*
 * Does the updater's file and process work with Win32 calls. The installer writes new programs
 * beside the old ones with WriteFlushed, reads them back, and then renames them into place with
 * Replace, so a program's bytes are on the disk before it takes over a name. File failures are
 * thrown with the path and the system's error text, while StartProgram returns its reason as text.
 * Error codes are saved before a further call can overwrite them.
 */
#include "MorvaneProto/Client/Pellorn/UpdateEnv.h"

#include <windows.h>

#include <algorithm>
#include <stdexcept>

namespace Zarn {

namespace {

// Closes a handle when it goes.
class CHandle
{
public:
    explicit CHandle(HANDLE h) : m_h(h) {}
    ~CHandle()
    {
        // CreateFileA reports failure as INVALID_HANDLE_VALUE, many other calls as null; neither
        // may be closed.
        if (m_h != nullptr && m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
    }
    HANDLE Get() const { return m_h; }
    bool Valid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }

private:
    CHandle(const CHandle&) = delete;
    CHandle& operator=(const CHandle&) = delete;
    HANDLE m_h;
};

[[noreturn]] void ThrowLastError(const std::string& sWhat)
{
    // Read before any text is put together, since the calls behind that may change the last error.
    const DWORD dwError = GetLastError();
    throw std::runtime_error(sWhat + Win32ErrorSuffix(dwError));
}

} // namespace

std::string Win32ErrorSuffix(uint32_t u32Error)
{
    char szText[512] = "";
    // System messages may contain inserts such as %1; no arguments are supplied, so they must be
    // left alone. On failure the length is 0 and the quoted text stays empty.
    DWORD dwLength = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, u32Error, 0,
                                    szText, sizeof(szText), nullptr);
    // System messages end in a line break, which would split the sentence this suffix is added to.
    while (dwLength > 0 && (szText[dwLength - 1] == '\n' || szText[dwLength - 1] == '\r' || szText[dwLength - 1] == ' '))
        szText[--dwLength] = '\0';
    return ", Win32 Error " + std::to_string(u32Error) + " \"" + szText + "\"";
}

CWindowsUpdateEnv::CWindowsUpdateEnv(uint32_t uInUseWaitMs, uint32_t uStartWaitMs)
    : m_uInUseWaitMs(uInUseWaitMs), m_uStartWaitMs(uStartWaitMs)
{
}

bool CWindowsUpdateEnv::FileExists(const std::string& sPath)
{
    // A folder of that name does not count as a file, and neither does a path whose attributes
    // cannot be read.
    const DWORD dwAttributes = GetFileAttributesA(sPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::vector<std::string> CWindowsUpdateEnv::FileNames(const std::string& sFolder)
{
    std::vector<std::string> vecNames;
    WIN32_FIND_DATAA data;
    // A search handle is closed with FindClose, not CloseHandle, so CHandle cannot hold it.
    HANDLE hFind = FindFirstFileA((sFolder + "\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        ThrowLastError("Could not read the folder " + sFolder);
    do
    {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            vecNames.push_back(data.cFileName);
    } while (FindNextFileA(hFind, &data));
    // FindNextFileA returns false both at the end and on failure; only ERROR_NO_MORE_FILES means
    // the list is whole. The code is saved because FindClose may change it, and put back for
    // ThrowLastError.
    const DWORD dwError = GetLastError();
    FindClose(hFind);
    if (dwError != ERROR_NO_MORE_FILES)
    {
        SetLastError(dwError);
        ThrowLastError("Could not read the folder " + sFolder);
    }
    return vecNames;
}

std::vector<uint8_t> CWindowsUpdateEnv::ReadWholeFile(const std::string& sPath)
{
    // Without write sharing, the open fails while someone has the file open for writing, so a
    // half-written file is not copied.
    CHandle file(CreateFileA(sPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        ThrowLastError("Could not open " + sPath);
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(file.Get(), &size))
        ThrowLastError("Could not read the size of " + sPath);
    // Keeps the size within a DWORD, which ReadFile takes, and within a 32-bit size_t.
    if (size.QuadPart > 0x7FFFFFFF)
        throw std::runtime_error(sPath + " is too large to copy");
    std::vector<uint8_t> vecBytes(static_cast<size_t>(size.QuadPart));
    size_t uDone = 0;
    while (uDone < vecBytes.size())
    {
        DWORD dwRead = 0;
        if (!::ReadFile(file.Get(), vecBytes.data() + uDone, static_cast<DWORD>(vecBytes.size() - uDone), &dwRead, nullptr))
            ThrowLastError("Could not read " + sPath);
        // The file became shorter after its size was read; without this check the loop would not
        // end.
        if (dwRead == 0)
            throw std::runtime_error(sPath + " ended early");
        uDone += dwRead;
    }
    return vecBytes;
}

void CWindowsUpdateEnv::WriteFlushed(const std::string& sPath, const std::vector<uint8_t>& vecBytes)
{
    CHandle file(CreateFileA(sPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        ThrowLastError("Could not create " + sPath);
    size_t uDone = 0;
    while (uDone < vecBytes.size())
    {
        DWORD dwWritten = 0;
        // At most 1 MiB per call: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const DWORD dwChunk = static_cast<DWORD>(std::min<size_t>(vecBytes.size() - uDone, 1u << 20));
        if (!::WriteFile(file.Get(), vecBytes.data() + uDone, dwChunk, &dwWritten, nullptr) || dwWritten == 0)
            ThrowLastError("Could not write " + sPath);
        uDone += dwWritten;
    }
    // The rename that follows could otherwise reach the disk before the bytes do, and a power loss
    // would leave a damaged program under the final name.
    if (!FlushFileBuffers(file.Get()))
        ThrowLastError("Could not flush " + sPath);
}

void CWindowsUpdateEnv::Replace(const std::string& sFrom, const std::string& sTo)
{
    const DWORD dwStart = GetTickCount();
    for (;;)
    {
        // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a
        // copy, which would not be one step.
        if (MoveFileExA(sFrom.c_str(), sTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return;
        const DWORD dwError = GetLastError();
        // Windows also answers ERROR_ACCESS_DENIED for a rename over a running program, so it
        // counts as in use. A real lack of rights therefore fails only after the whole wait; other
        // errors fail at once.
        const bool bInUse = dwError == ERROR_ACCESS_DENIED || dwError == ERROR_SHARING_VIOLATION ||
                            dwError == ERROR_LOCK_VIOLATION;
        if (!bInUse || GetTickCount() - dwStart >= m_uInUseWaitMs)
            throw std::runtime_error("Could not put " + sFrom + " in the place of " + sTo + Win32ErrorSuffix(dwError));
        // The client that started this program may still be ending; its file is in use until
        // it has.
        Sleep(100);
    }
}

void CWindowsUpdateEnv::Delete(const std::string& sPath)
{
    if (!DeleteFileA(sPath.c_str()))
    {
        const DWORD dwError = GetLastError();
        // A file already gone is the wanted result, so a clean-up that was interrupted can be run
        // again.
        if (dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND)
            throw std::runtime_error("Could not delete " + sPath + Win32ErrorSuffix(dwError));
    }
}

bool CWindowsUpdateEnv::ReadFileVersion(const std::string& sPath, TProgramVersion& version)
{
    return ReadProgramFileVersion(sPath, version);
}

std::string CWindowsUpdateEnv::StartProgram(const std::string& sPath, const std::string& sFolder)
{
    // Quoted so that a path with blanks stays one argument. The copy into a vector supplies the
    // writable, null-terminated buffer that CreateProcessA's parameter type asks for.
    std::string sCommandLine = "\"" + sPath + "\"";
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(sPath.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr,
                        sFolder.c_str(), &si, &pi))
        return "it could not be started" + Win32ErrorSuffix(GetLastError());
    CHandle process(pi.hProcess);
    // Closing the thread's handle does not end the thread; only the process handle is needed
    // below.
    CloseHandle(pi.hThread);
    // Ready for input, or ended: a program that ends at once with a failure has not started.
    WaitForInputIdle(pi.hProcess, m_uStartWaitMs);
    // A wait of 0 ms only asks whether the process has ended. Still running, or ended with code 0,
    // counts as started.
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0)
    {
        DWORD dwExitCode = 0;
        GetExitCodeProcess(pi.hProcess, &dwExitCode);
        if (dwExitCode != 0)
            return "it ended at once with exit code " + std::to_string(dwExitCode);
    }
    return std::string();
}

} // namespace Zarn
