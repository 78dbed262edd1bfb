#include "MorvaneProto/Client/Dovrel/UserFilesKeeper.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Misc/NumberText.h"
#include "MorvaneProto/Client/Dovrel/AppFolderFiles.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"

#include <cstdint>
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
    LARGE_INTEGER Size = {};
    if (!::GetFileSizeEx(hFrom, &Size))
        return ::GetLastError();
    std::vector<char> vecBuffer(cuCopyPieceSize);
    for (uint64_t u64Left = static_cast<uint64_t>(Size.QuadPart); u64Left > 0;)
    {
        const DWORD dwWant = u64Left < cuCopyPieceSize ? static_cast<DWORD>(u64Left) : cuCopyPieceSize;
        DWORD dwRead = 0;
        if (!::ReadFile(hFrom, vecBuffer.data(), dwWant, &dwRead, nullptr))
            return ::GetLastError();
        if (dwRead == 0)
            return ERROR_HANDLE_EOF;
        DWORD dwWritten = 0;
        if (!::WriteFile(hTo, vecBuffer.data(), dwRead, &dwWritten, nullptr))
            return ::GetLastError();
        if (dwWritten != dwRead)
            return ERROR_DISK_FULL;
        u64Left -= dwRead;
    }
    FILE_BASIC_INFO Basic;
    if (::GetFileInformationByHandleEx(hFrom, FileBasicInfo, &Basic, sizeof Basic))
    {
        Basic.ChangeTime.QuadPart = 0;
        ::SetFileInformationByHandle(hTo, FileBasicInfo, &Basic, sizeof Basic);
    }
    return ERROR_SUCCESS;
}

// The copy takes the file's name again: the copy checked on its handle, renamed through
// it (what has the name meanwhile, a link too, loses only its name).
bool CUserFilesKeeper::PutBack(const TKept& Kept) const
{
    const HANDLE hCopy = OpenCheckedFile(m_sAppDir, Kept.sName + cszKeptSuffix, DELETE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, eCheckedOpenExisting);
    if (hCopy == INVALID_HANDLE_VALUE)
        return false;
    char szFull[MAX_PATH] = {};
    const DWORD dwFull = ::GetFullPathNameA(Kept.sPath.c_str(), MAX_PATH, szFull, nullptr);
    const bool bPut = dwFull != 0 && dwFull < MAX_PATH && RenameCheckedFile(hCopy, szFull);
    ::CloseHandle(hCopy);
    return bPut;
}
} // namespace Zarn
