// File-system operations shared by the programs. Paths are narrow Windows paths with "\"
// as separator, used exactly as passed (relative paths against the current folder).
// No operation holds a lock; a search object is used by one thread at a time.
#pragma once

#include "Common/Misc/ThreadSafeRefCountedPtr.h"

#include <windows.h>

#include <string>

namespace common {

class CFileUtil
{
public:
    class IFindFile
    {
    public:
        virtual ~IFindFile() {}
        // The current entry's name; empty when there is none.
        virtual std::string GetFileName() const = 0;
        virtual bool IsDirectory() const = 0;
        // False, with the entry cleared, when there is no next entry.
        virtual bool FindNext() = 0;
    };

    static bool FileExists(const std::string& sPath);
    static bool DirectoryExists(const std::string& sPath);
    // Throws CErrorCodeException "Failed to create directory <path>" with the Windows error.
    static void CreateDirectory(const std::string& sPath);
    static void CreateDirectoryPath(const std::string& sPath);
    // Creates every folder on an absolute file path, not the file.
    static void CreateDirectoriesForFile(const std::string& sFullFilePath);
    static void CreateDirectoriesForFile(const char* cszFullFilePath);
    // Deletes a file, or a folder and everything below it; a failure part-way stays partial.
    static bool DeleteRecursive(const std::string& sPath);
    // True only when the folder could be searched and holds nothing but "." and "..".
    static bool IsDirectoryEmpty(const std::string& sPath);
    // The first match is current at once; a search that matched nothing has an empty name.
    static CThreadSafeRefCountedPtr<IFindFile> FindFile(const std::string& sFolder, const std::string& sPattern);
};

class CFindFile : public CFileUtil::IFindFile
{
public:
    CFindFile(const std::string& sFolder, const std::string& sPattern);
    ~CFindFile() override;

    std::string GetFileName() const override;
    bool IsDirectory() const override;
    bool FindNext() override;

private:
    CFindFile(const CFindFile&) = delete;
    CFindFile& operator=(const CFindFile&) = delete;

    HANDLE m_hFind;
    WIN32_FIND_DATAA m_FindData;
};

} // namespace common
