// The launch's files in the application's cache folder: where a file of the manifest lies,
// never through a link nor outside the folder; the client's list of the files it wrote there;
// the writes through a temporary file that goes into the old one only when complete. Nothing
// is renamed over a file by name there: another user may exchange a folder on the way meanwhile
// (CPathBelowFolder::WriteInPlace).
//
// Threads: any thread; nothing here keeps state between calls.
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace Zarn {

// The suffix of a footprint file being written; its bytes go into the file only when complete.
const char* const g_szPartialSuffix = ".tvnpart";

// The full path of a place inside the application's folder; throws when the manifest's path
// would lead anywhere else, or through a link below the folder.
std::string PathInsideAppFolder(const std::string& sAppDir, const std::string& sRelative);

// Deletes a file of the launch's below the application's folder, never through a link.
bool DeleteFileIfThere(const std::string& sAppDir, const std::string& sName);

// The file a handle from CPathBelowFolder::CreateNew opened, for the C library's writes; null
// (the handle closed) when there is none.
FILE* FileOfHandle(HANDLE hFile, bool bText);

// True when a program holds the file so that it cannot be replaced now: a program runs from
// it (its image is mapped), or keeps it open without letting others write or delete it.
// Missing rights or a missing file are no holder: the copy reports those itself.
bool IsFileHeldByAProgram(const std::string& sPath);

// Adds names to the cache folder's list of the files the client wrote there, so that removing
// the folder later takes them too. The names not listed yet are added at the list's end, in
// place: whatever happens meanwhile, every name listed before stays listed.
void RecordClientFiles(const std::string& sAppDir, const std::vector<std::string>& vecNames);

// Copies the whole of one open file into another from their starts, with its attributes and
// times, as the system's copy would (hFrom opened for reading, hTo for writing and writing
// attributes); hTo's pointer ends after the bytes. False with the last error set.
bool CopyFileBytes(HANDLE hFrom, HANDLE hTo);

// Deletes a file below the application's folder when the scope is left, unless dismissed.
class CDeleteFileGuard
{
public:
    CDeleteFileGuard(const std::string& sAppDir, const std::string& sName)
        : m_sAppDir(sAppDir), m_sName(sName), m_bArmed(true)
    {
    }
    ~CDeleteFileGuard()
    {
        if (m_bArmed)
            DeleteFileIfThere(m_sAppDir, m_sName);
    }
    void Dismiss() { m_bArmed = false; }

private:
    CDeleteFileGuard(const CDeleteFileGuard&) = delete;
    CDeleteFileGuard& operator=(const CDeleteFileGuard&) = delete;
    std::string m_sAppDir;
    std::string m_sName;
    bool m_bArmed;
};

// Closes a C library file when the scope is left.
class CFileCloser
{
public:
    explicit CFileCloser(FILE* pFile) : m_pFile(pFile) {}
    ~CFileCloser() { Close(); }
    // False when the data could not all be written out.
    bool Close()
    {
        FILE* pFile = m_pFile;
        m_pFile = nullptr;
        return pFile == nullptr || std::fclose(pFile) == 0;
    }
    FILE* Get() const { return m_pFile; }

private:
    CFileCloser(const CFileCloser&) = delete;
    CFileCloser& operator=(const CFileCloser&) = delete;
    FILE* m_pFile;
};

} // namespace Zarn
