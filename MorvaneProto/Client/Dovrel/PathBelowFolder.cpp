#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"

#include <stdexcept>

namespace Zarn {

namespace {

bool IsNotFound(DWORD dwError)
{
    return dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND;
}

std::string ErrorText(DWORD dwError)
{
    if (dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION)
        return "a program holds it open";
    if (dwError == ERROR_ACCESS_DENIED)
        return "access is denied";
    return "error " + std::to_string(dwError);
}

// The full path of what a handle has open, every link on the way resolved, in upper case for
// comparing; empty when the system cannot say.
std::string FinalPath(HANDLE hFile)
{
    char szPath[2 * MAX_PATH] = {};
    const DWORD dwLength = ::GetFinalPathNameByHandleA(hFile, szPath, sizeof szPath, FILE_NAME_NORMALIZED);
    if (dwLength == 0 || dwLength >= sizeof szPath)
        return std::string();
    std::string sPath(szPath, dwLength);
    if (sPath.compare(0, 4, "\\\\?\\") == 0)
        sPath.erase(0, 4);
    return NormalisePathForCompare(sPath);
}

// Whether the name leads where it says, below the folder whose own full path is
// sFinalFolder: a link on the way, or at the end, leads elsewhere. Wine shows a link to a file
// only so. True when nothing has the name.
bool LeadsWhereItSays(const std::string& sPath, const std::string& sFinalFolder, const std::string& sRelative)
{
    const HANDLE hFile = ::CreateFileA(sPath.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return IsNotFound(::GetLastError());
    const std::string sFinal = FinalPath(hFile);
    ::CloseHandle(hFile);
    return !sFinal.empty() && !sFinalFolder.empty() &&
           sFinal == NormalisePathForCompare(sFinalFolder + "\\" + sRelative);
}

// The attributes of a handle's file; INVALID_FILE_ATTRIBUTES when they cannot be read.
DWORD HandleAttributes(HANDLE hFile)
{
    BY_HANDLE_FILE_INFORMATION Info;
    return ::GetFileInformationByHandle(hFile, &Info) ? Info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
}

// Deletes a file by its name (a link loses its name, its target stays). A read-only mark is
// cleared through a handle of the name itself, never of what a link leads to where the system
// can tell the two apart.
bool DeleteByName(const std::string& sPath, DWORD dwAttributes, std::string* psProblem)
{
    if (::DeleteFileA(sPath.c_str()))
        return true;
    DWORD dwError = ::GetLastError();
    if (IsNotFound(dwError))
        return true;
    if (dwError == ERROR_ACCESS_DENIED && (dwAttributes & FILE_ATTRIBUTE_READONLY))
    {
        HANDLE hFile = ::CreateFileA(sPath.c_str(), FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
        {
            FILE_BASIC_INFO Basic;
            const DWORD dwHandleAttributes = HandleAttributes(hFile);
            if (dwHandleAttributes != INVALID_FILE_ATTRIBUTES && !(dwHandleAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                ::GetFileInformationByHandleEx(hFile, FileBasicInfo, &Basic, sizeof Basic))
            {
                Basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
                if (Basic.FileAttributes == 0)
                    Basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
                ::SetFileInformationByHandle(hFile, FileBasicInfo, &Basic, sizeof Basic);
            }
            ::CloseHandle(hFile);
            if (::DeleteFileA(sPath.c_str()))
                return true;
            dwError = ::GetLastError();
        }
    }
    if (psProblem)
        *psProblem = sPath + " could not be deleted: " + ErrorText(dwError);
    return false;
}

} // namespace

CPathBelowFolder::CPathBelowFolder(const std::string& sGivenFolder, const std::string& sName, bool bFolderToo,
                                   bool bMakeFolders)
    : m_eResult(eRefused), m_eEnd(eNothing)
{
    std::string sFolder(sGivenFolder);
    while (sFolder.size() > 3 && (sFolder.back() == '\\' || sFolder.back() == '/'))
        sFolder.pop_back();
    std::string sRelative(sName);
    for (char& c : sRelative)
        if (c == '/')
            c = '\\';
    m_sPath = sFolder + (!sFolder.empty() && sFolder.back() == '\\' ? "" : "\\") + sRelative;
    if (sFolder.empty() || !IsPlainRelativeName(sName))
    {
        m_sProblem = "\"" + sName + "\" names no place inside " + (sFolder.empty() ? "a folder" : sFolder);
        return;
    }
    if (bFolderToo && !HoldFolder(sFolder, false))
        return;
    {
        const HANDLE hFolder = ::CreateFileA(sFolder.c_str(), FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (hFolder == INVALID_HANDLE_VALUE)
        {
            const DWORD dwError = ::GetLastError();
            if (IsNotFound(dwError))
                m_eResult = eMissing;
            else
                m_sProblem = sFolder + " cannot be opened: " + ErrorText(dwError);
            return;
        }
        m_sFinalFolder = FinalPath(hFolder);
        ::CloseHandle(hFolder);
    }
    m_sRelative = sRelative;

    std::string sPath = sFolder + (sFolder.back() == '\\' ? "" : "\\");
    size_t uStart = 0;
    for (size_t uEnd = sRelative.find('\\'); uEnd != std::string::npos; uEnd = sRelative.find('\\', uStart))
    {
        sPath += sRelative.substr(uStart, uEnd - uStart);
        if (!HoldFolder(sPath, bMakeFolders, sRelative.substr(0, uEnd)))
            return;
        sPath += "\\";
        uStart = uEnd + 1;
    }
    const DWORD dwAttributes = ::GetFileAttributesA(m_sPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
    {
        const DWORD dwError = ::GetLastError();
        if (!IsNotFound(dwError))
        {
            m_sProblem = m_sPath + " cannot be looked at: " + ErrorText(dwError);
            return;
        }
    }
    else if ((dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !LeadsWhereItSays(m_sPath, m_sFinalFolder, sRelative))
    {
        m_sProblem = LinkText(m_sPath);
        return;
    }
    else
    {
        m_eEnd = (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? eFolder : eFile;
    }
    m_eResult = eReached;
}

CPathBelowFolder::~CPathBelowFolder()
{
    for (HANDLE hFolder : m_vecHeld)
        ::CloseHandle(hFolder);
}

bool CPathBelowFolder::HoldFolder(const std::string& sPath, bool bMake, const std::string& sRelative)
{
    DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
    {
        const DWORD dwError = ::GetLastError();
        if (!IsNotFound(dwError))
        {
            m_sProblem = sPath + " cannot be looked at: " + ErrorText(dwError);
            return false;
        }
        if (!bMake)
        {
            m_eResult = eMissing;
            return false;
        }
        if (!::CreateDirectoryA(sPath.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        {
            m_sProblem = sPath + " cannot be made: " + ErrorText(::GetLastError());
            return false;
        }
        dwAttributes = ::GetFileAttributesA(sPath.c_str());
    }
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    {
        m_sProblem = LinkText(sPath);
        return false;
    }
    if (dwAttributes == INVALID_FILE_ATTRIBUTES || !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
    {
        if (bMake)
            m_sProblem = sPath + " is no folder";
        else
            m_eResult = eMissing;
        return false;
    }
    // Not shared for deleting: while it is held, nobody renames it, removes it or puts a link
    // in its place.
    const HANDLE hFolder =
        ::CreateFileA(sPath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hFolder == INVALID_HANDLE_VALUE)
    {
        m_sProblem = sPath + " cannot be opened: " + ErrorText(::GetLastError());
        return false;
    }
    m_vecHeld.push_back(hFolder);
    const DWORD dwHeld = HandleAttributes(hFolder);
    // The name once more: a system that opened a link's target shows the link only by name, or
    // by where the folder held really is.
    const DWORD dwNow = ::GetFileAttributesA(sPath.c_str());
    const bool bWhereItSays =
        sRelative.empty() || (!m_sFinalFolder.empty() &&
                              FinalPath(hFolder) == NormalisePathForCompare(m_sFinalFolder + "\\" + sRelative));
    if (dwHeld == INVALID_FILE_ATTRIBUTES || (dwHeld & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(dwHeld & FILE_ATTRIBUTE_DIRECTORY) || dwNow == INVALID_FILE_ATTRIBUTES ||
        (dwNow & FILE_ATTRIBUTE_REPARSE_POINT) || !bWhereItSays)
    {
        m_sProblem = LinkText(sPath);
        return false;
    }
    return true;
}

bool CPathBelowFolder::DeleteFile(std::string* psProblem) const
{
    if (m_eResult == eMissing)
        return true;
    if (m_eResult == eRefused)
    {
        if (psProblem)
            *psProblem = m_sProblem;
        return false;
    }
    const DWORD dwAttributes = ::GetFileAttributesA(m_sPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        return IsNotFound(::GetLastError()) || DeleteByName(m_sPath, 0, psProblem);
    if ((dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !LeadsWhereItSays(m_sPath, m_sFinalFolder, m_sRelative))
    {
        if (psProblem)
            *psProblem = LinkText(m_sPath);
        return false;
    }
    if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
    {
        if (psProblem)
            *psProblem = m_sPath + " is a folder";
        return false;
    }
    return DeleteByName(m_sPath, dwAttributes, psProblem);
}

HANDLE CPathBelowFolder::CreateNew(const std::string& sSuffix, std::string* psProblem, bool bReplace) const
{
    if (m_eResult != eReached)
    {
        if (psProblem)
            *psProblem = m_eResult == eRefused ? m_sProblem : m_sPath + ": a folder on the way is missing";
        return INVALID_HANDLE_VALUE;
    }
    const std::string sPath = m_sPath + sSuffix;
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && bReplace)
    {
        std::string sProblem;
        if ((dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            !LeadsWhereItSays(sPath, m_sFinalFolder, m_sRelative + sSuffix))
            sProblem = LinkText(sPath);
        else if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
            sProblem = sPath + " is a folder";
        if (!sProblem.empty() || !DeleteByName(sPath, dwAttributes, &sProblem))
        {
            if (psProblem)
                *psProblem = sProblem;
            return INVALID_HANDLE_VALUE;
        }
    }
    // Made only where nothing has the name: a link planted since is not followed.
    const HANDLE hFile =
        ::CreateFileA(sPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE && psProblem)
        *psProblem = sPath + " cannot be made: " + ErrorText(::GetLastError());
    return hFile;
}

bool CPathBelowFolder::Read(size_t uMaxBytes, std::string* psBytes, std::string* psProblem) const
{
    psBytes->clear();
    if (m_eResult == eMissing)
        return true;
    if (m_eResult == eRefused)
    {
        *psProblem = m_sProblem;
        return false;
    }
    const HANDLE hFile = ::CreateFileA(m_sPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        const DWORD dwError = ::GetLastError();
        if (IsNotFound(dwError))
            return true;
        *psProblem = m_sPath + " cannot be read: " + ErrorText(dwError);
        return false;
    }
    bool bRead = false;
    const DWORD dwHeld = HandleAttributes(hFile);
    const DWORD dwNow = ::GetFileAttributesA(m_sPath.c_str());
    LARGE_INTEGER Size = {};
    if (dwHeld == INVALID_FILE_ATTRIBUTES || (dwHeld & FILE_ATTRIBUTE_REPARSE_POINT) ||
        (dwNow != INVALID_FILE_ATTRIBUTES && (dwNow & FILE_ATTRIBUTE_REPARSE_POINT)) ||
        FinalPath(hFile) != NormalisePathForCompare(m_sFinalFolder + "\\" + m_sRelative))
        *psProblem = LinkText(m_sPath);
    else if (dwHeld & FILE_ATTRIBUTE_DIRECTORY)
        *psProblem = m_sPath + " is a folder";
    else if (!::GetFileSizeEx(hFile, &Size))
        *psProblem = m_sPath + " cannot be read: " + ErrorText(::GetLastError());
    else if (static_cast<unsigned long long>(Size.QuadPart) > uMaxBytes)
        *psProblem = m_sPath + " is larger than " + std::to_string(uMaxBytes / 1024) + " KB";
    else
    {
        psBytes->resize(static_cast<size_t>(Size.QuadPart));
        DWORD dwRead = 0;
        bRead = psBytes->empty() ||
                (::ReadFile(hFile, &(*psBytes)[0], static_cast<DWORD>(psBytes->size()), &dwRead, nullptr) &&
                 dwRead == psBytes->size());
        if (!bRead)
        {
            *psProblem = m_sPath + " cannot be read: " + ErrorText(::GetLastError());
            psBytes->clear();
        }
    }
    ::CloseHandle(hFile);
    return bRead;
}

std::vector<std::string> CPathBelowFolder::Lines(const std::string& sBytes)
{
    std::vector<std::string> vecLines;
    for (size_t uStart = 0; uStart < sBytes.size();)
    {
        size_t uEnd = sBytes.find('\n', uStart);
        if (uEnd == std::string::npos)
            uEnd = sBytes.size();
        std::string sLine = sBytes.substr(uStart, uEnd - uStart);
        uStart = uEnd + 1;
        while (!sLine.empty() && sLine.back() == '\r')
            sLine.pop_back();
        vecLines.push_back(std::move(sLine));
    }
    return vecLines;
}

bool CPathBelowFolder::IsPlainRelativeName(const std::string& sName)
{
    if (sName.empty())
        return false;
    size_t uStart = 0;
    for (;;)
    {
        const size_t uEnd = sName.find_first_of("\\/", uStart);
        if (!IsPlainFolderName(sName.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart)))
            return false;
        if (uEnd == std::string::npos)
            return true;
        uStart = uEnd + 1;
    }
}

std::string CPathBelowFolder::LinkText(const std::string& sPath)
{
    return sPath + " is a link (a symbolic link, a junction or another reparse point)";
}

} // namespace Zarn
