/*
 * Tests, creates, deletes and searches files and folders through the C library and Win32 calls.
 * The creating functions go through CreateDirectory, which accepts an existing folder and throws
 * on failure, while the tests and DeleteRecursive answer with a bool. FindFile hands out a
 * CFindFile that owns its search handle and starts out on the first match, so a caller reads the
 * current entry before calling FindNext.
 */
#include "Common/Misc/FileUtil.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"

#include <io.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace common {

namespace {

// The C library's stat refuses a folder named with a closing separator ("C:\\x\\"), which
// the client's folder always has; a drive's root keeps its own ("C:\\").
std::string WithoutClosingSeparators(const std::string& sPath)
{
    std::string sTrimmed(sPath);
    // Strips the closing separator of "C:\x\" but stops at "C:\", because "C:" alone would mean
    // the current folder of that drive.
    while (sTrimmed.size() > 1 && (sTrimmed.back() == '\\' || sTrimmed.back() == '/') &&
           !(sTrimmed.size() == 3 && sTrimmed[1] == ':'))
        sTrimmed.pop_back();
    return sTrimmed;
}

} // namespace

bool CFileUtil::FileExists(const std::string& sPath)
{
    struct _stat st;
    return _stat(sPath.c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
}

bool CFileUtil::DirectoryExists(const std::string& sPath)
{
    struct _stat st;
    return _stat(WithoutClosingSeparators(sPath).c_str(), &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFDIR;
}

void CFileUtil::CreateDirectory(const std::string& sPath)
{
    // An existing folder counts as success, which lets the path functions below call this for
    // every level.
    if (DirectoryExists(sPath))
        return;
    if (!::CreateDirectoryA(sPath.c_str(), nullptr))
        throw CErrorCodeException("Failed to create directory " + sPath, CErrorCodeException::eWin32Error);
}

void CFileUtil::CreateDirectoryPath(const std::string& sPath)
{
    if (DirectoryExists(sPath))
        return;
    const std::string::size_type uLastSep = sPath.rfind('\\');
    // The recursion ends at a leading separator or just after a drive's colon: "C:\a\b" goes to
    // "C:\a", whose last separator follows the colon, so "C:\a" is created first and "C:\a\b"
    // after it.
    if (uLastSep != std::string::npos && uLastSep != 0 && sPath[uLastSep - 1] != ':')
        CreateDirectoryPath(sPath.substr(0, uLastSep));
    CreateDirectory(sPath);
}

void CFileUtil::CreateDirectoriesForFile(const std::string& sFullFilePath)
{
    CreateDirectoriesForFile(sFullFilePath.c_str());
}

void CFileUtil::CreateDirectoriesForFile(const char* cszFullFilePath)
{
    ASSERT_PRE_CONDITION("ValidPathPtr", cszFullFilePath);
    if (cszFullFilePath == nullptr)
        return;
    ASSERT_PRE_CONDITION("NonNullPath", strlen(cszFullFilePath));
    ASSERT_PRE_CONDITION("LegalPathLen", strlen(cszFullFilePath) < 260);
    // Longer paths are left alone, since _splitpath below writes into fixed buffers.
    if (strlen(cszFullFilePath) >= MAX_PATH)
        return;

    char szDrive[_MAX_DRIVE];
    char szDir[_MAX_DIR];
    char szName[_MAX_FNAME];
    char szExt[_MAX_EXT];
    _splitpath(cszFullFilePath, szDrive, szDir, szName, szExt);

    std::string sWorking = szDrive;
    // For "C:\a\b\f.txt" the drive is "C:" and the folder part "\a\b\", so the loop creates "C:\a"
    // and then "C:\a\b"; the closing separator ends it.
    const char* szDirPtr = szDir;
    while (*szDirPtr != '\0')
    {
        DEBUG_ASSERT(((*szDirPtr) == '/') || ((*szDirPtr) == '\\'));
        ++szDirPtr;
        if (*szDirPtr == '\0')
            break;
        const char* szEnd = szDirPtr;
        while (*szEnd != '\0' && *szEnd != '/' && *szEnd != '\\')
            ++szEnd;
        sWorking += '\\';
        sWorking.append(szDirPtr, szEnd);
        CreateDirectory(sWorking);
        szDirPtr = szEnd;
    }
}

bool CFileUtil::DeleteRecursive(const std::string& sPath)
{
    if (FileExists(sPath))
    {
        // A read-only file cannot be deleted, so write permission is given first.
        if (_access(sPath.c_str(), 2) != 0 && _chmod(sPath.c_str(), _S_IREAD | _S_IWRITE) != 0)
            return false;
        if (DeleteFileA(sPath.c_str()))
            return true;
        std::cerr << "Cannot delete file " << sPath << " error " << GetLastError() << std::endl;
        return false;
    }
    if (!DirectoryExists(sPath))
        return false;

    WIN32_FIND_DATAA findData;
    HANDLE hFind = FindFirstFileA((sPath + "\\*").c_str(), &findData);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        if (GetLastError() != ERROR_NO_MORE_FILES)
            return false;
    }
    else
    {
        do
        {
            // Without this the recursion would enter the folder itself and its parent. In a
            // do-while loop continue still runs FindNextFileA, so skipping an entry moves on to
            // the next.
            if (strcmp(findData.cFileName, ".") == 0 || strcmp(findData.cFileName, "..") == 0)
                continue;
            if (!DeleteRecursive(sPath + "\\" + findData.cFileName))
            {
                FindClose(hFind);
                return false;
            }
        } while (FindNextFileA(hFind, &findData));
        if (!FindClose(hFind))
            std::cerr << "error in closing find handle " << std::endl;
    }
    // RemoveDirectoryA takes an empty folder only, so this runs after the loop has emptied it and
    // the search is closed.
    if (!RemoveDirectoryA(sPath.c_str()))
    {
        std::cerr << "Cannot Remove Directory, Error is " << GetLastError() << std::endl;
        return false;
    }
    return true;
}

bool CFileUtil::IsDirectoryEmpty(const std::string& sPath)
{
    WIN32_FIND_DATAA findData;
    HANDLE hFind = FindFirstFileA((sPath + "\\*").c_str(), &findData);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        // A folder that is missing or cannot be read is not known to be empty; only a search
        // that ran and found nothing (the root of an empty drive) says so.
        return GetLastError() == ERROR_FILE_NOT_FOUND && DirectoryExists(sPath);
    }
    bool bEmpty = true;
    do
    {
        if (strcmp(findData.cFileName, ".") != 0 && strcmp(findData.cFileName, "..") != 0)
        {
            bEmpty = false;
            break;
        }
    } while (FindNextFileA(hFind, &findData));
    FindClose(hFind);
    return bEmpty;
}

CThreadSafeRefCountedPtr<CFileUtil::IFindFile> CFileUtil::FindFile(const std::string& sFolder,
                                                                   const std::string& sPattern)
{
    return CThreadSafeRefCountedPtr<IFindFile>(new CFindFile(sFolder, sPattern));
}

CFindFile::CFindFile(const std::string& sFolder, const std::string& sPattern) : m_hFind(INVALID_HANDLE_VALUE)
{
    memset(&m_FindData, 0, sizeof(m_FindData));
    m_hFind = FindFirstFileA((sFolder + "\\" + sPattern).c_str(), &m_FindData);
    // Cleared so that GetFileName gives an empty name and IsDirectory false after a search that
    // found nothing.
    if (m_hFind == INVALID_HANDLE_VALUE)
        memset(&m_FindData, 0, sizeof(m_FindData));
}

CFindFile::~CFindFile()
{
    if (m_hFind != INVALID_HANDLE_VALUE)
        FindClose(m_hFind);
}

std::string CFindFile::GetFileName() const
{
    const char* szName = m_FindData.cFileName;
    const char* szLastSep = strrchr(szName, '\\');
    return szLastSep ? std::string(szLastSep + 1) : std::string(szName);
}

bool CFindFile::IsDirectory() const
{
    return (m_FindData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool CFindFile::FindNext()
{
    // The handle stays open after the last entry; the destructor closes it.
    if (m_hFind != INVALID_HANDLE_VALUE && FindNextFileA(m_hFind, &m_FindData))
        return true;
    memset(&m_FindData, 0, sizeof(m_FindData));
    return false;
}

} // namespace common
