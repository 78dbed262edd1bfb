/*
 * Opens, deletes and classifies files below a folder through CHeldFolder and CPathBelowFolder,
 * turning their answers into return values, Win32 last errors and a kept refusal text. An
 * operation judges the folder first (HeldFolderError for one held just for the call,
 * UsableFolderError for one held earlier) and then walks the name with a CPathBelowFolder. Judging
 * the folder clears this thread's refusal text and later steps fill it only for a refusal, so
 * folder first, name second is an order to keep. The text is per thread and needs no lock.
 */
#include "MorvaneProto/Client/Src/CheckedFile.h"

#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"

#include <memory>

namespace Zarn {

namespace {

// Plain characters: a thread's object with a destructor would be destroyed by the thread
// library at the thread's end, outside the program's own memory rules.
thread_local char t_szLastRefusal[1024];

void SetLastRefusal(const std::string& sRefusal)
{
    // std::string::copy writes no terminator, so one of the 1024 bytes is kept for it: a text of
    // 1500 characters is cut to 1023 and the NUL goes to index 1023. An empty text puts the NUL at
    // index 0, which clears the buffer.
    const size_t uLength = sRefusal.size() < sizeof t_szLastRefusal - 1 ? sRefusal.size() : sizeof t_szLastRefusal - 1;
    sRefusal.copy(t_szLastRefusal, uLength);
    t_szLastRefusal[uLength] = '\0';
}

HANDLE Failed(DWORD dwError)
{
    ::SetLastError(dwError);
    return INVALID_HANDLE_VALUE;
}

// The error for a held folder that is no plain folder of its own, its words kept for
// LastCheckedFileRefusal; ERROR_SUCCESS for one that is held.
DWORD HeldFolderError(const CHeldFolder& Folder)
{
    // Cleared before anything is judged, so that words from an earlier call cannot be taken for
    // this one's. A missing folder leaves the text empty: only its error code tells.
    SetLastRefusal(std::string());
    if (Folder.State() == CHeldFolder::eMissing)
        return ERROR_PATH_NOT_FOUND;
    if (Folder.State() == CHeldFolder::eRefused)
    {
        SetLastRefusal(Folder.Problem());
        return cdwLinkRefused;
    }
    return ERROR_SUCCESS;
}

// The error for a held folder that cannot be used now: missing, refused from the start, or
// moved away and replaced since it was held.
DWORD UsableFolderError(const CHeldFolder& Folder)
{
    // The state found when the folder was first held comes first; IsStillInPlace is asked only of
    // a folder that was really held.
    const DWORD dwError = HeldFolderError(Folder);
    if (dwError != ERROR_SUCCESS)
        return dwError;
    std::string sProblem;
    if (Folder.IsStillInPlace(&sProblem))
        return ERROR_SUCCESS;
    SetLastRefusal(sProblem);
    return cdwLinkRefused;
}

HANDLE OpenBelowHeld(const THeldFolderPtr& pFolder, const std::string& sName, DWORD dwAccess, DWORD dwShare,
                     ECheckedOpen eHow)
{
    const CPathBelowFolder Way(pFolder, sName);
    DWORD dwError = ERROR_SUCCESS;
    std::string sProblem;
    const HANDLE hFile =
        Way.OpenFile(dwAccess, dwShare,
                     eHow == eCheckedOpenExisting ? CPathBelowFolder::eOpenExisting
                                                  : eHow == eCheckedCreateNew ? CPathBelowFolder::eCreateNew
                                                                              : CPathBelowFolder::eCreateOrOpen,
                     &dwError, &sProblem);
    // Only a refusal has words worth keeping. Any other failure, such as a file that is not there,
    // is told by its error code alone and leaves the text empty.
    if (hFile == INVALID_HANDLE_VALUE && dwError == cdwLinkRefused)
        SetLastRefusal(sProblem);
    return hFile == INVALID_HANDLE_VALUE ? Failed(dwError) : hFile;
}

bool DeleteBelowHeld(const THeldFolderPtr& pFolder, const std::string& sName)
{
    const CPathBelowFolder Way(pFolder, sName);
    // End is read only once the walk has reached the name. A folder missing on the way gives
    // ERROR_PATH_NOT_FOUND, a missing last name ERROR_FILE_NOT_FOUND.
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
    // A folder is turned down here with ERROR_ACCESS_DENIED and no refusal text, so DeleteFile
    // below is not asked to delete one.
    if (Way.End() == CPathBelowFolder::eFolder)
    {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    std::string sProblem;
    if (Way.DeleteFile(&sProblem))
        return true;
    // DeleteFile reports its reason only as text, so this phrase alone separates a file in use
    // from a refusal. It must stay in step with the wording in CPathBelowFolder: if that changed,
    // a busy file would come back as cdwLinkRefused instead of ERROR_SHARING_VIOLATION.
    const bool bHeld = sProblem.find(" program holds it") != std::string::npos;
    if (!bHeld)
        SetLastRefusal(sProblem);
    ::SetLastError(bHeld ? ERROR_SHARING_VIOLATION : cdwLinkRefused);
    return false;
}

} // namespace

THeldFolderPtr HoldCheckedFolder(const std::string& sFolder)
{
    return std::make_shared<const CHeldFolder>(sFolder, true, false, true);
}

const std::string& HeldFolderPath(const THeldFolderPtr& pFolder)
{
    return pFolder->Path();
}

// Sets the last error either way: ERROR_SUCCESS when the folder is in place, so a stale code does
// not survive a good answer.
bool IsHeldFolderInPlace(const THeldFolderPtr& pFolder)
{
    const DWORD dwError = UsableFolderError(*pFolder);
    ::SetLastError(dwError);
    return dwError == ERROR_SUCCESS;
}

// A folder held for one call is in place by its own checks: it was judged just now.
HANDLE OpenCheckedFile(const std::string& sFolder, const std::string& sName, DWORD dwAccess, DWORD dwShare,
                       ECheckedOpen eHow)
{
    const THeldFolderPtr pFolder = std::make_shared<const CHeldFolder>(sFolder, true);
    const DWORD dwError = HeldFolderError(*pFolder);
    return dwError != ERROR_SUCCESS ? Failed(dwError) : OpenBelowHeld(pFolder, sName, dwAccess, dwShare, eHow);
}

HANDLE OpenCheckedFile(const THeldFolderPtr& pFolder, const std::string& sName, DWORD dwAccess, DWORD dwShare,
                       ECheckedOpen eHow)
{
    // The hold may be much older than this call, so the folder is judged again each time rather
    // than once when it was held.
    const DWORD dwError = UsableFolderError(*pFolder);
    return dwError != ERROR_SUCCESS ? Failed(dwError) : OpenBelowHeld(pFolder, sName, dwAccess, dwShare, eHow);
}

std::string LastCheckedFileRefusal()
{
    return t_szLastRefusal;
}

bool DeleteCheckedFile(const std::string& sFolder, const std::string& sName)
{
    const THeldFolderPtr pFolder = std::make_shared<const CHeldFolder>(sFolder, true);
    const DWORD dwError = HeldFolderError(*pFolder);
    if (dwError != ERROR_SUCCESS)
    {
        ::SetLastError(dwError);
        return false;
    }
    return DeleteBelowHeld(pFolder, sName);
}

bool DeleteCheckedFile(const THeldFolderPtr& pFolder, const std::string& sName)
{
    const DWORD dwError = UsableFolderError(*pFolder);
    if (dwError != ERROR_SUCCESS)
    {
        ::SetLastError(dwError);
        return false;
    }
    return DeleteBelowHeld(pFolder, sName);
}

// Answers through its return value and sets no last error itself; for a refusal the words are kept
// for LastCheckedFileRefusal. The answer describes this moment only, so a later open or delete
// walks the name again.
ECheckedKind CheckedKind(const THeldFolderPtr& pFolder, const std::string& sName)
{
    const DWORD dwError = UsableFolderError(*pFolder);
    // A missing folder holds nothing, so it counts as an absent name, not as a refusal; this test
    // must precede the general one below.
    if (dwError == ERROR_PATH_NOT_FOUND)
        return eCheckedNothing;
    if (dwError != ERROR_SUCCESS)
        return eCheckedRefused;
    const CPathBelowFolder Way(pFolder, sName);
    if (Way.Result() == CPathBelowFolder::eRefused)
    {
        SetLastRefusal(Way.Problem());
        return eCheckedRefused;
    }
    if (Way.Result() == CPathBelowFolder::eMissing || Way.End() == CPathBelowFolder::eNothing)
        return eCheckedNothing;
    return Way.End() == CPathBelowFolder::eFolder ? eCheckedFolder : eCheckedFile;
}

bool DeleteOpenFile(HANDLE hFile)
{
    FILE_DISPOSITION_INFO Disposition;
    Disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(hFile, FileDispositionInfo, &Disposition, sizeof Disposition) != FALSE;
}

void SplitFilePath(const std::string& sPath, std::string* psFolder, std::string* psName)
{
    // Either separator counts, and the last one wins: "C:\cache\a.dat" gives "C:\cache" and
    // "a.dat", while "C:\a.dat" first gives "C:" and then gets its backslash back below. A path
    // ending in a separator gives an empty name.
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
