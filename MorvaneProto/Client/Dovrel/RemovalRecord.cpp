/*
 * Keeps a removal's log as a text file of lines ending in CR LF, each flushed before the call that
 * adds it returns. A new log starts with Begin, an earlier one is found by LeftRecords and opened
 * by TakeOver; both leave the handle open for Note and Delete. That open handle is also the lock
 * between processes, as it shares reading only while every opener here asks to write. The lines
 * kept in memory follow those on the disk, without the two that open the file.
 */
#include "MorvaneProto/Client/Dovrel/RemovalRecord.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"

#include <algorithm>
#include <stdexcept>

namespace Zarn {

namespace {

const char* const cszHead = "Tavon removal record 1";
const char* const cszPrefix = "TavonRemoval-";
const char* const cszSuffix = ".rec";
// A record names one folder, a room and a few hundred folders on the way at most.
const DWORD cdwMaxRecordBytes = 1024 * 1024;

// The client's folder; empty when it cannot be known or written.
std::string RecordFolder()
{
    // An exception becomes an empty string, which both callers test for before they build a path.
    try
    {
        return GetClientFolder();
    }
    catch (const std::exception&)
    {
        return std::string();
    }
}

} // namespace

CRemovalRecord::~CRemovalRecord()
{
    if (m_hFile != INVALID_HANDLE_VALUE)
        ::CloseHandle(m_hFile);
}

bool CRemovalRecord::Begin(const std::string& sFolder, std::string* psProblem)
{
    const std::string sClient = RecordFolder();
    if (sClient.empty())
    {
        *psProblem = "the client's own folder cannot be written";
        return false;
    }
    // A random part, as for a folder set aside: "TavonRemoval-" + what follows "x.removing-".
    const std::string sFresh = FreshAsideName("x");
    m_sPath = sClient + "\\" + cszPrefix + sFresh.substr(sFresh.find('-') + 1) + cszSuffix;
    // CREATE_NEW fails on a name already taken, so an existing record is never overwritten. DELETE
    // access is asked for now because Delete() works through this handle.
    m_hFile = ::CreateFileA(m_sPath.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE)
    {
        *psProblem = "the record of the removal, " + m_sPath + ", cannot be made (error " +
                     std::to_string(::GetLastError()) + ")";
        return false;
    }
    m_sFolder = sFolder;
    m_vecLines.clear();
    // The opening lines go through Note to be flushed like the others. Note also adds them to
    // m_vecLines, which is therefore cleared again afterwards, so that Lines() means the same here
    // as after TakeOver.
    if (!Note(cszHead) || !Note("folder|" + sFolder))
    {
        *psProblem = "the record of the removal, " + m_sPath + ", cannot be written";
        Delete();
        return false;
    }
    m_vecLines.clear();
    return true;
}

bool CRemovalRecord::TakeOver(const std::string& sPath)
{
    m_sPath = sPath;
    // While the removal that made the record still runs, this open fails with a sharing violation,
    // since it asks for write access.
    m_hFile = ::CreateFileA(sPath.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_hFile == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER Size = {};
    std::string sBytes;
    DWORD dwRead = 0;
    // Checked before the buffer is sized, so an oversized file costs no memory. On this and the
    // later failures the handle stays open until the destructor or Delete().
    if (!::GetFileSizeEx(m_hFile, &Size) || Size.QuadPart > cdwMaxRecordBytes)
        return false;
    sBytes.resize(static_cast<size_t>(Size.QuadPart));
    if (!sBytes.empty() &&
        (!::ReadFile(m_hFile, &sBytes[0], static_cast<DWORD>(sBytes.size()), &dwRead, nullptr) || dwRead != sBytes.size()))
        return false;
    // Only whole lines count: one cut by the end of a removal announced a move never made.
    std::vector<std::string> vecLines;
    // "a\r\nb\r\nc" gives "a" and "b"; the unfinished "c" is dropped.
    for (size_t uStart = 0, uEnd; (uEnd = sBytes.find("\r\n", uStart)) != std::string::npos; uStart = uEnd + 2)
        vecLines.push_back(sBytes.substr(uStart, uEnd - uStart));
    // The 7 is the length of "folder|". The first line takes 24 bytes with its line end, so a
    // record whose folder line was cut within 39 bytes is under 64 and is deleted. A file that
    // fails the test in another way stays where it is.
    if (vecLines.size() < 2 || vecLines[0] != cszHead || vecLines[1].compare(0, 7, "folder|") != 0)
    {
        // A record cut before its folder was written names nothing set aside.
        if (vecLines.size() < 2 && sBytes.size() < 64)
            Delete();
        return false;
    }
    m_sFolder = vecLines[1].substr(7);
    m_vecLines.assign(vecLines.begin() + 2, vecLines.end());
    LARGE_INTEGER Zero = {};
    return ::SetFilePointerEx(m_hFile, Zero, nullptr, FILE_END) != FALSE;
}

// The caller may make a move only after this returns true. On false the line is missing from
// Lines(), though part of it may have reached the file. A line must not contain CR LF, or TakeOver
// would read it as two.
bool CRemovalRecord::Note(const std::string& sLine)
{
    if (m_hFile == INVALID_HANDLE_VALUE)
        return false;
    const std::string sBytes = sLine + "\r\n";
    DWORD dwWritten = 0;
    if (!::WriteFile(m_hFile, sBytes.data(), static_cast<DWORD>(sBytes.size()), &dwWritten, nullptr) ||
        dwWritten != sBytes.size() || !::FlushFileBuffers(m_hFile))
        return false;
    m_vecLines.push_back(sLine);
    return true;
}

bool CRemovalRecord::Delete()
{
    if (m_hFile == INVALID_HANDLE_VALUE)
        return false;
    // Marks the open file for deletion, so the lock is not given up between closing it and
    // deleting it by name.
    FILE_DISPOSITION_INFO Disposition = {};
    Disposition.DeleteFile = TRUE;
    const bool bMarked = ::SetFileInformationByHandle(m_hFile, FileDispositionInfo, &Disposition, sizeof Disposition) != FALSE;
    ::CloseHandle(m_hFile);
    // From here Note and Delete return false, and the destructor has nothing to close.
    m_hFile = INVALID_HANDLE_VALUE;
    return bMarked;
}

// The list can include records of removals still running, this process's own among them; TakeOver
// tells them apart. It stops at 4096 paths, and the sort makes the order independent of the file
// system's.
std::vector<std::string> CRemovalRecord::LeftRecords()
{
    std::vector<std::string> vecPaths;
    const std::string sClient = RecordFolder();
    if (sClient.empty())
        return vecPaths;
    WIN32_FIND_DATAA Found;
    const HANDLE hFind = ::FindFirstFileA((sClient + "\\" + cszPrefix + "*" + cszSuffix).c_str(), &Found);
    if (hFind == INVALID_HANDLE_VALUE)
        return vecPaths;
    do
        if (!(Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            vecPaths.push_back(sClient + "\\" + Found.cFileName);
    while (vecPaths.size() < 4096 && ::FindNextFileA(hFind, &Found));
    ::FindClose(hFind);
    std::sort(vecPaths.begin(), vecPaths.end());
    return vecPaths;
}

// Empty fields are kept: "a||b" gives "a", "" and "b", and an empty line gives one empty field.
// The result therefore has at least one element.
std::vector<std::string> RecordFields(const std::string& sLine)
{
    std::vector<std::string> vecFields;
    size_t uStart = 0;
    for (size_t uEnd; (uEnd = sLine.find('|', uStart)) != std::string::npos; uStart = uEnd + 1)
        vecFields.push_back(sLine.substr(uStart, uEnd - uStart));
    vecFields.push_back(sLine.substr(uStart));
    return vecFields;
}

} // namespace Zarn
