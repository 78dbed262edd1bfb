#include "MorvaneProto/Client/Dovrel/UserFilesKeeper.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Misc/NumberText.h"
#include "MorvaneProto/Client/Dovrel/AppFolderFiles.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"

#include <cstdint>
#include <vector>
#include <stdexcept>

namespace Zarn {

namespace {

// The suffix of the copy of a user's file kept while a conversion runs.
const char* const cszKeptSuffix = ".tvnkeep";
// The bytes a copy moves at a time.
const uint32_t cuCopyPieceSize = 65536;

} // namespace

CUserFilesKeeper::CUserFilesKeeper(const std::string& sAppDir, bool* pbAllPutBack)
    : m_sAppDir(sAppDir), m_pbAllPutBack(pbAllPutBack), m_bCommitted(false)
{
}

CUserFilesKeeper::~CUserFilesKeeper()
{
    if (m_bCommitted)
        return;
    bool bAll = true;
    for (const TKept& Kept : m_vecKept)
    {
        if (Kept.bExisted)
            bAll = PutBack(Kept) && bAll;
        else
            bAll = (DeleteCheckedFile(m_sAppDir, Kept.sName) || IsGone(::GetLastError())) && bAll;
    }
    *m_pbAllPutBack = bAll;
}

// Before the conversion starts; throws when a copy cannot be made, so that nothing runs.
void CUserFilesKeeper::Keep(const std::vector<std::string>& vecNames)
{
    std::vector<std::string> vecKeptNames;
    for (const std::string& sName : vecNames)
        vecKeptNames.push_back(sName + cszKeptSuffix);
    // A copy that a crash leaves behind goes with the folder.
    RecordClientFiles(m_sAppDir, vecKeptNames);
    for (const std::string& sName : vecNames)
    {
        TKept Kept;
        Kept.sName = sName;
        Kept.sPath = PathInsideAppFolder(m_sAppDir, sName);
        Kept.bExisted = common::CFileUtil::FileExists(Kept.sPath);
        if (Kept.bExisted)
            MakeCopy(sName);
        m_vecKept.push_back(Kept);
    }
}

// The conversion succeeded: its files stay, the copies go.
void CUserFilesKeeper::Commit()
{
    m_bCommitted = true;
    for (const TKept& Kept : m_vecKept)
        if (Kept.bExisted)
            DeleteCheckedFile(m_sAppDir, Kept.sName + cszKeptSuffix);
}

std::string CUserFilesKeeper::Refusal(const std::string& sName, const std::string& sWhat) const
{
    return "failed to keep a copy of " + sName + ": " + sWhat;
}

std::string CUserFilesKeeper::ErrorOf(const std::string& sName, const std::string& sPath, DWORD dwError) const
{
    if (dwError == cdwLinkRefused)
        return Refusal(sName, CPathBelowFolder::LinkText(sPath));
    if (dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION)
        return Refusal(sName, sPath + ": a program holds it open");
    if (dwError == ERROR_ACCESS_DENIED)
        return Refusal(sName, sPath + ": access is denied");
    return Refusal(sName, sPath + ": error " + ToDecimalString(static_cast<uint32_t>(dwError)));
}

// The copy is made only where nothing has its name, told not to follow a link, and the
// bytes go from handle to handle: a link planted at the copy's name, dangling or not, is
// refused and never written through, and the user's file is read only as the plain file
// below the folder that its name says.
void CUserFilesKeeper::MakeCopy(const std::string& sName)
{
    const std::string sCopyName = sName + cszKeptSuffix;
    const std::string sCopyPath = m_sAppDir + "\\" + sCopyName;
    // A copy that a crash left behind.
    if (!DeleteCheckedFile(m_sAppDir, sCopyName) && !IsGone(::GetLastError()))
        throw std::runtime_error(ErrorOf(sName, sCopyPath, ::GetLastError()));
    const HANDLE hFrom = OpenCheckedFile(m_sAppDir, sName, GENERIC_READ, FILE_SHARE_READ, eCheckedOpenExisting);
    if (hFrom == INVALID_HANDLE_VALUE)
        throw std::runtime_error(ErrorOf(sName, m_sAppDir + "\\" + sName, ::GetLastError()));
    const HANDLE hTo = OpenCheckedFile(m_sAppDir, sCopyName, GENERIC_WRITE, 0, eCheckedCreateNew);
    if (hTo == INVALID_HANDLE_VALUE)
    {
        const DWORD dwError = ::GetLastError();
        ::CloseHandle(hFrom);
        throw std::runtime_error(ErrorOf(sName, sCopyPath, dwError));
    }
    const DWORD dwError = CopyBytes(hFrom, hTo);
    if (dwError != ERROR_SUCCESS)
        DeleteOpenFile(hTo);
    ::CloseHandle(hFrom);
    const bool bClosed = ::CloseHandle(hTo) != FALSE;
    if (dwError != ERROR_SUCCESS || !bClosed)
        throw std::runtime_error(ErrorOf(sName, sCopyPath, dwError != ERROR_SUCCESS ? dwError : ::GetLastError()));
}

// The file's bytes as they were when the copy began, its attributes and times with them,
// as the system's copy would have; ERROR_SUCCESS or what failed.
DWORD CUserFilesKeeper::CopyBytes(HANDLE hFrom, HANDLE hTo)
{
    return CopyFileBytes(hFrom, hTo) ? static_cast<DWORD>(ERROR_SUCCESS) : ::GetLastError();
}

// The copy's bytes go back into the file of the name, in place: the copy is read through a
// checked handle, and the file is written only as the plain file its folder lists under the
// name (or made there), never by a rename that a folder swapped on the way would send to
// another file of that name. A link or a second name there now is left as it is, and the copy
// stays. The copy goes once its bytes are back.
bool CUserFilesKeeper::PutBack(const TKept& Kept) const
{
    const HANDLE hCopy = OpenCheckedFile(m_sAppDir, Kept.sName + cszKeptSuffix, GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_DELETE, eCheckedOpenExisting);
    if (hCopy == INVALID_HANDLE_VALUE)
        return false;
    const CPathBelowFolder Way(m_sAppDir, Kept.sName, true);
    std::string sProblem;
    const bool bPut = Way.WriteInPlace([&](HANDLE hFile) { return CopyFileBytes(hCopy, hFile); }, &sProblem);
    ::CloseHandle(hCopy);
    // A copy that cannot go now is listed, and goes with the folder.
    if (bPut)
        DeleteCheckedFile(m_sAppDir, Kept.sName + cszKeptSuffix);
    return bPut;
}
} // namespace Zarn
