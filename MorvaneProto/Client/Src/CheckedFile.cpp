#include "MorvaneProto/Client/Src/CheckedFile.h"

#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"

#include <memory>
#include <vector>

namespace Zarn {

namespace {

// The longest path that is handed on (the system's own limit for a wide path).
const DWORD cdwMaxFinalPath = 32768;

// Plain characters: a thread's object with a destructor would be destroyed by the thread
// library at the thread's end, outside the program's own memory rules.
thread_local char t_szLastRefusal[1024];

void SetLastRefusal(const std::string& sRefusal)
{
    const size_t uLength = sRefusal.size() < sizeof t_szLastRefusal - 1 ? sRefusal.size() : sizeof t_szLastRefusal - 1;
    sRefusal.copy(t_szLastRefusal, uLength);
    t_szLastRefusal[uLength] = '\0';
}

HANDLE Failed(DWORD dwError)
{
    ::SetLastError(dwError);
    return INVALID_HANDLE_VALUE;
}

// The folder held for one call, and the error for a folder that is no plain folder of its own.
std::shared_ptr<const CHeldFolder> HoldFolder(const std::string& sFolder, DWORD* pdwError)
{
    auto pFolder = std::make_shared<const CHeldFolder>(sFolder, true);
    SetLastRefusal(std::string());
    if (pFolder->State() == CHeldFolder::eMissing)
        *pdwError = ERROR_PATH_NOT_FOUND;
    else if (pFolder->State() == CHeldFolder::eRefused)
    {
        *pdwError = cdwLinkRefused;
        SetLastRefusal(pFolder->Problem());
    }
    else
        *pdwError = ERROR_SUCCESS;
    return pFolder;
}

} // namespace

HANDLE OpenCheckedFile(const std::string& sFolder, const std::string& sName, DWORD dwAccess, DWORD dwShare,
                       ECheckedOpen eHow)
{
    DWORD dwError = ERROR_SUCCESS;
    const std::shared_ptr<const CHeldFolder> pFolder = HoldFolder(sFolder, &dwError);
    if (dwError != ERROR_SUCCESS)
        return Failed(dwError);
    const CPathBelowFolder Way(pFolder, sName);
    std::string sProblem;
    const HANDLE hFile =
        Way.OpenFile(dwAccess, dwShare,
                     eHow == eCheckedOpenExisting ? CPathBelowFolder::eOpenExisting
                                                  : eHow == eCheckedCreateNew ? CPathBelowFolder::eCreateNew
                                                                              : CPathBelowFolder::eCreateOrOpen,
                     &dwError, &sProblem);
    if (hFile == INVALID_HANDLE_VALUE && dwError == cdwLinkRefused)
        SetLastRefusal(sProblem);
    return hFile == INVALID_HANDLE_VALUE ? Failed(dwError) : hFile;
}

std::string LastCheckedFileRefusal()
{
    return t_szLastRefusal;
}

bool DeleteCheckedFile(const std::string& sFolder, const std::string& sName)
{
    DWORD dwError = ERROR_SUCCESS;
    const std::shared_ptr<const CHeldFolder> pFolder = HoldFolder(sFolder, &dwError);
    if (dwError != ERROR_SUCCESS)
    {
        ::SetLastError(dwError);
        return false;
    }
    const CPathBelowFolder Way(pFolder, sName);
    if (Way.Result() == CPathBelowFolder::eMissing ||
        (Way.Result() == CPathBelowFolder::eReached && Way.End() == CPathBelowFolder::eNothing))
    {
        ::SetLastError(Way.Result() == CPathBelowFolder::eMissing ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (Way.Result() == CPathBelowFolder::eRefused)
    {
        SetLastRefusal(Way.Problem());
        ::SetLastError(cdwLinkRefused);
        return false;
    }
    if (Way.End() == CPathBelowFolder::eFolder)
    {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::string sProblem;
    if (Way.DeleteFile(&sProblem))
        return true;
    const bool bHeld = sProblem.find(" program holds it") != std::string::npos;
    if (!bHeld)
        SetLastRefusal(sProblem);
    ::SetLastError(bHeld ? ERROR_SHARING_VIOLATION : cdwLinkRefused);
    return false;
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
