#include "MorvaneProto/Client/Src/CheckedFile.h"

#include <cctype>
#include <vector>

namespace Zarn {

namespace {

// Each open is tried this often when the name is taken at one moment and missing at the next:
// a file that came and went meanwhile, or else a dangling link, which Wine never opens.
const int cnTakenTries = 3;
// The longest resolved path that is compared (the system's own limit for a wide path).
const DWORD cdwMaxFinalPath = 32768;

bool IsNotFound(DWORD dwError)
{
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

bool IsTaken(DWORD dwError)
{
    return dwError == ERROR_FILE_EXISTS || dwError == ERROR_ALREADY_EXISTS;
}

// A path in one form for comparing: "/" as "\", a run of separators as one, no separator at the
// end, no "\\?\" in front, upper case.
std::string ComparablePath(const std::string& sPath)
{
    std::string sIn(sPath);
    if (sIn.compare(0, 4, "\\\\?\\") == 0)
        sIn.erase(0, 4);
    std::string sOut;
    sOut.reserve(sIn.size());
    for (char c : sIn)
    {
        if (c == '/')
            c = '\\';
        if (c == '\\' && !sOut.empty() && sOut.back() == '\\')
            continue;
        sOut += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    while (!sOut.empty() && sOut.back() == '\\')
        sOut.pop_back();
    return sOut;
}

std::string JoinPath(const std::string& sFolder, const std::string& sName)
{
    return sFolder + (!sFolder.empty() && (sFolder.back() == '\\' || sFolder.back() == '/') ? "" : "\\") + sName;
}

// Where a handle's object really is, every link on the way resolved; empty when the system
// cannot say. Some file systems cannot give the normalised name; the name as opened (links
// still resolved) serves there.
std::string FinalPathOf(HANDLE hFile)
{
    for (const DWORD dwForm : { static_cast<DWORD>(FILE_NAME_NORMALIZED), static_cast<DWORD>(FILE_NAME_OPENED) })
    {
        std::vector<char> vecPath(MAX_PATH * 2);
        for (int nTry = 0; nTry < 2; ++nTry)
        {
            const DWORD dwLength =
                ::GetFinalPathNameByHandleA(hFile, vecPath.data(), static_cast<DWORD>(vecPath.size()), dwForm);
            if (dwLength == 0)
                break;
            if (dwLength < vecPath.size())
                return ComparablePath(std::string(vecPath.data(), dwLength));
            if (dwLength > cdwMaxFinalPath)
                return std::string();
            vecPath.resize(static_cast<size_t>(dwLength) + 1);
        }
    }
    return std::string();
}

std::string FolderFinalPath(const std::string& sFolder)
{
    const HANDLE hFolder =
        ::CreateFileA(sFolder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFolder == INVALID_HANDLE_VALUE)
        return std::string();
    const std::string sFinal = FinalPathOf(hFolder);
    ::CloseHandle(hFolder);
    return sFinal;
}

// ERROR_SUCCESS when the handle holds the plain file sFolder\sName itself; the error to report
// when not.
DWORD CheckHandle(HANDLE hFile, const std::string& sFolder, const std::string& sName)
{
    BY_HANDLE_FILE_INFORMATION Info;
    if (!::GetFileInformationByHandle(hFile, &Info))
        return ::GetLastError();
    if (Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return cdwLinkRefused;
    if (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return ERROR_ACCESS_DENIED;
    const std::string sFinal = FinalPathOf(hFile);
    const std::string sFinalFolder = FolderFinalPath(sFolder);
    if (sFinal.empty() || sFinalFolder.empty() || sFinal != ComparablePath(JoinPath(sFinalFolder, sName)))
        return cdwLinkRefused;
    return ERROR_SUCCESS;
}

// Whether a link has the name that could not be opened as asked (a read-only file that it
// leads to refuses writing first): the refusal that says more.
bool IsLink(const std::string& sFolder, const std::string& sName)
{
    const HANDLE hFile = ::CreateFileA(JoinPath(sFolder, sName).c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    const bool bLink = CheckHandle(hFile, sFolder, sName) == cdwLinkRefused;
    ::CloseHandle(hFile);
    return bLink;
}

HANDLE Failed(DWORD dwError)
{
    ::SetLastError(dwError);
    return INVALID_HANDLE_VALUE;
}

} // namespace

HANDLE OpenCheckedFile(const std::string& sFolder, const std::string& sName, DWORD dwAccess, DWORD dwShare,
                       ECheckedOpen eHow)
{
    const std::string sPath = JoinPath(sFolder, sName);
    // Told not to follow a link: Windows opens or takes the link's own name, Wine follows it,
    // and the check on the handle shows where it led.
    const DWORD dwFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    dwAccess |= FILE_READ_ATTRIBUTES;
    for (int nTry = 0; nTry < cnTakenTries; ++nTry)
    {
        if (eHow != eCheckedOpenExisting)
        {
            HANDLE hFile = ::CreateFileA(sPath.c_str(), dwAccess | DELETE, dwShare, nullptr, CREATE_NEW, dwFlags, nullptr);
            if (hFile != INVALID_HANDLE_VALUE)
            {
                const DWORD dwCheck = CheckHandle(hFile, sFolder, sName);
                if (dwCheck == ERROR_SUCCESS)
                    return hFile;
                // Made through a link on the way below the folder: taken back.
                DeleteOpenFile(hFile);
                ::CloseHandle(hFile);
                return Failed(dwCheck);
            }
            const DWORD dwError = ::GetLastError();
            if (!IsTaken(dwError))
                return Failed(dwError);
        }
        HANDLE hFile = ::CreateFileA(sPath.c_str(), eHow == eCheckedCreateNew ? FILE_READ_ATTRIBUTES : dwAccess,
                                     eHow == eCheckedCreateNew ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                                               : dwShare,
                                     nullptr, OPEN_EXISTING, dwFlags, nullptr);
        if (hFile == INVALID_HANDLE_VALUE)
        {
            const DWORD dwError = ::GetLastError();
            if (eHow == eCheckedOpenExisting || !IsNotFound(dwError))
                return Failed(IsNotFound(dwError) || !IsLink(sFolder, sName) ? dwError : cdwLinkRefused);
            continue;
        }
        const DWORD dwCheck = CheckHandle(hFile, sFolder, sName);
        if (dwCheck == ERROR_SUCCESS && eHow != eCheckedCreateNew)
            return hFile;
        ::CloseHandle(hFile);
        // A plain file that has the name keeps it; anything else that has it is refused.
        return Failed(dwCheck == ERROR_SUCCESS ? ERROR_FILE_EXISTS : dwCheck);
    }
    // Taken at every try, yet never there to open: only a dangling link has a name that leads
    // nowhere.
    return Failed(cdwLinkRefused);
}

bool DeleteCheckedFile(const std::string& sFolder, const std::string& sName)
{
    const HANDLE hFile =
        OpenCheckedFile(sFolder, sName, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, eCheckedOpenExisting);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    FILE_BASIC_INFO Basic;
    bool bCleared = false;
    if (::GetFileInformationByHandleEx(hFile, FileBasicInfo, &Basic, sizeof Basic) &&
        (Basic.FileAttributes & FILE_ATTRIBUTE_READONLY))
    {
        // Zero times leave the file's times as they are.
        Basic.CreationTime.QuadPart = 0;
        Basic.LastAccessTime.QuadPart = 0;
        Basic.LastWriteTime.QuadPart = 0;
        Basic.ChangeTime.QuadPart = 0;
        Basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (Basic.FileAttributes == 0)
            Basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        bCleared = ::SetFileInformationByHandle(hFile, FileBasicInfo, &Basic, sizeof Basic) != FALSE;
    }
    const bool bDeleted = DeleteOpenFile(hFile);
    const DWORD dwError = bDeleted ? ERROR_SUCCESS : ::GetLastError();
    if (!bDeleted && bCleared)
    {
        // The file stays: as it was.
        Basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
        Basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
        ::SetFileInformationByHandle(hFile, FileBasicInfo, &Basic, sizeof Basic);
    }
    ::CloseHandle(hFile);
    ::SetLastError(dwError);
    return bDeleted;
}

bool DeleteOpenFile(HANDLE hFile)
{
    FILE_DISPOSITION_INFO Disposition;
    Disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(hFile, FileDispositionInfo, &Disposition, sizeof Disposition) != FALSE;
}

bool RenameCheckedFile(HANDLE hFile, const std::string& sNewPath)
{
    const int nWide = ::MultiByteToWideChar(CP_ACP, 0, sNewPath.c_str(), -1, nullptr, 0);
    if (nWide <= 1 || static_cast<DWORD>(nWide) > cdwMaxFinalPath)
    {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const size_t uNameBytes = static_cast<size_t>(nWide) * sizeof(WCHAR);
    std::vector<char> vecInfo(sizeof(FILE_RENAME_INFO) + uNameBytes);
    FILE_RENAME_INFO* pInfo = reinterpret_cast<FILE_RENAME_INFO*>(vecInfo.data());
    pInfo->ReplaceIfExists = TRUE;
    pInfo->RootDirectory = nullptr;
    pInfo->FileNameLength = static_cast<DWORD>(uNameBytes - sizeof(WCHAR));
    if (::MultiByteToWideChar(CP_ACP, 0, sNewPath.c_str(), -1, pInfo->FileName, nWide) != nWide)
        return false;
    return ::SetFileInformationByHandle(hFile, FileRenameInfo, pInfo, static_cast<DWORD>(vecInfo.size())) != FALSE;
}

void SplitFilePath(const std::string& sPath, std::string* psFolder, std::string* psName)
{
    const size_t uLast = sPath.find_last_of("\\/");
    if (uLast == std::string::npos)
    {
        *psFolder = ".";
        *psName = sPath;
        return;
    }
    *psFolder = sPath.substr(0, uLast);
    *psName = sPath.substr(uLast + 1);
    // The root of a drive is "C:\", never "C:" (the drive's current folder).
    if (psFolder->size() == 2 && (*psFolder)[1] == ':')
        *psFolder += "\\";
}

} // namespace Zarn
