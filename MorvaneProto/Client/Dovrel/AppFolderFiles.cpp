/*
 * Turns names from an application's content into paths below its cache folder, and deletes,
 * probes, lists and copies files there. The text of a name is checked first and the way to it
 * second, by a CPathBelowFolder built from the folder and the relative name. Path and list
 * failures are thrown as std::runtime_error with a text for the user, while the functions that
 * work on handles answer null or false.
 */
#include "MorvaneProto/Client/Dovrel/AppFolderFiles.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"

#include <fcntl.h>
#include <io.h>

#include <set>
#include <stdexcept>
#include <vector>

namespace Zarn {

std::string PathInsideAppFolder(const std::string& sAppDir, const std::string& sRelative)
{
    const std::string sPath = sAppDir + "\\" + sRelative;
    bool bInside = CLauncher::IsPathInsideAppFolder(sRelative);
    if (bInside)
    {
        // The system resolves both paths before they are compared, so "." and ".." parts count as
        // it takes them. GetFullPathNameA answers 0 on failure and the needed size when the buffer
        // is too small: either way the name is refused. So is a name that resolves to the folder
        // itself, as "data\.." would.
        char szFullDir[MAX_PATH] = {};
        char szFullPath[MAX_PATH] = {};
        const DWORD dwDir = ::GetFullPathNameA(sAppDir.c_str(), MAX_PATH, szFullDir, nullptr);
        const DWORD dwPath = ::GetFullPathNameA(sPath.c_str(), MAX_PATH, szFullPath, nullptr);
        bInside = dwDir != 0 && dwDir < MAX_PATH && dwPath != 0 && dwPath < MAX_PATH &&
                  NormalisePathForCompare(szFullPath) != NormalisePathForCompare(szFullDir) &&
                  IsPathInsideFolder(szFullPath, szFullDir);
    }
    if (!bInside)
        throw std::runtime_error("The file name " + sRelative +
                                 " of the application's content leads outside the application's folder.");
    // Anyone who can write the folder can put a link there that leads to another file: the
    // launch neither reads nor writes through one.
    const CPathBelowFolder Way(sAppDir, sRelative, true);
    if (Way.Result() == CPathBelowFolder::eRefused)
        throw std::runtime_error("The file " + sRelative + " of the application cannot be used: " + Way.Problem() +
                                 ".\nTavon reads and writes no file of an application through a link. Remove the "
                                 "link and try again.");
    return sPath;
}

bool DeleteFileIfThere(const std::string& sAppDir, const std::string& sName)
{
    return CPathBelowFolder(sAppDir, sName, true).DeleteFile(nullptr);
}

FILE* FileOfHandle(HANDLE hFile, bool bText)
{
    if (hFile == INVALID_HANDLE_VALUE)
        return nullptr;
    // _open_osfhandle hands the handle over to the descriptor, and _fdopen the descriptor to the
    // FILE. A failure therefore closes whatever owns the handle at that step, and the caller must
    // not close hFile in any case.
    const int nFile = ::_open_osfhandle(reinterpret_cast<intptr_t>(hFile), bText ? _O_TEXT : _O_BINARY);
    if (nFile == -1)
    {
        ::CloseHandle(hFile);
        return nullptr;
    }
    FILE* pFile = ::_fdopen(nFile, bText ? "wt" : "wb");
    if (!pFile)
        ::_close(nFile);
    return pFile;
}

bool IsFileHeldByAProgram(const std::string& sPath)
{
    // The probe asks for write and delete rights and shares everything, so a sharing violation
    // tells of another holder. OPEN_EXISTING keeps it from creating the file.
    HANDLE hFile = ::CreateFileA(sPath.c_str(), GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile != INVALID_HANDLE_VALUE)
    {
        ::CloseHandle(hFile);
        return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

void RecordClientFiles(const std::string& sAppDir, const std::vector<std::string>& vecNames)
{
    if (vecNames.empty())
        return;
    const CPathBelowFolder List(sAppDir, g_szFootprintListName, true);
    std::string sProblem;
    std::string sFailure = "failed to write ";
    bool bTooLarge = false;
    // The lambda can answer only true or false, so it leaves the reason in sFailure and bTooLarge
    // for the throws below.
    const bool bWritten = List.WriteInPlace(
        [&](HANDLE hList) {
            LARGE_INTEGER Size = {};
            if (!::GetFileSizeEx(hList, &Size))
                return false;
            if (static_cast<unsigned long long>(Size.QuadPart) > cuMaxFootprintListBytes)
            {
                sFailure = "failed to read ";
                bTooLarge = true;
                return false;
            }
            std::string sBytes(static_cast<size_t>(Size.QuadPart), '\0');
            DWORD dwRead = 0;
            // Reading the whole list leaves the file pointer at its end, so the WriteFile below
            // appends without a seek.
            if (!sBytes.empty() &&
                (!::ReadFile(hList, &sBytes[0], static_cast<DWORD>(sBytes.size()), &dwRead, nullptr) ||
                 dwRead != sBytes.size()))
            {
                sFailure = "failed to read ";
                return false;
            }
            std::set<std::string> setSeen;
            for (const std::string& sLine : CPathBelowFolder::Lines(sBytes))
                if (!sLine.empty())
                    setSeen.insert(NormalisePathForCompare(sLine));
            // A last line without its end gets one first.
            std::string sAdded = !sBytes.empty() && sBytes.back() != '\n' ? "\r\n" : "";
            // Each name enters setSeen as it is added, so one that stands twice in vecNames is
            // written once.
            for (const std::string& sName : vecNames)
                if (setSeen.insert(NormalisePathForCompare(sName)).second)
                    sAdded += sName + "\r\n";
            // A list that the removal could not read would lose every name.
            if (sBytes.size() + sAdded.size() > cuMaxFootprintListBytes)
            {
                bTooLarge = true;
                return false;
            }
            DWORD dwWritten = 0;
            return sAdded.empty() ||
                   (::WriteFile(hList, sAdded.data(), static_cast<DWORD>(sAdded.size()), &dwWritten, nullptr) &&
                    dwWritten == sAdded.size());
        },
        &sProblem);
    if (bTooLarge)
        throw std::runtime_error(sFailure + g_szFootprintListName + ": " + List.Path() + " is larger than " +
                                 std::to_string(cuMaxFootprintListBytes / 1024) + " KB");
    if (!bWritten)
        throw std::runtime_error(sFailure + g_szFootprintListName + ": " + sProblem);
}

// Nothing here cuts hTo: where it was longer, its old bytes stay after the pointer until the
// caller ends the file there.
bool CopyFileBytes(HANDLE hFrom, HANDLE hTo)
{
    LARGE_INTEGER Size = {};
    const LARGE_INTEGER Start = {};
    if (!::GetFileSizeEx(hFrom, &Size) || !::SetFilePointerEx(hFrom, Start, nullptr, FILE_BEGIN) ||
        !::SetFilePointerEx(hTo, Start, nullptr, FILE_BEGIN))
        return false;
    const DWORD cdwPiece = 65536;
    std::vector<char> vecBuffer(cdwPiece);
    // The size is read once, so bytes added to the source meanwhile are left out. For 150000 bytes
    // the pieces are 65536, 65536 and 18928.
    for (unsigned long long u64Left = static_cast<unsigned long long>(Size.QuadPart); u64Left > 0;)
    {
        const DWORD dwWant = u64Left < cdwPiece ? static_cast<DWORD>(u64Left) : cdwPiece;
        DWORD dwRead = 0;
        if (!::ReadFile(hFrom, vecBuffer.data(), dwWant, &dwRead, nullptr))
            return false;
        // At the end of a file ReadFile succeeds with 0 bytes, so an error is set here for a
        // source that has become shorter; without this test the loop would not end.
        if (dwRead == 0)
        {
            ::SetLastError(ERROR_HANDLE_EOF);
            return false;
        }
        DWORD dwWritten = 0;
        if (!::WriteFile(hTo, vecBuffer.data(), dwRead, &dwWritten, nullptr))
            return false;
        if (dwWritten != dwRead)
        {
            ::SetLastError(ERROR_DISK_FULL);
            return false;
        }
        u64Left -= dwRead;
    }
    FILE_BASIC_INFO Basic;
    if (::GetFileInformationByHandleEx(hFrom, FileBasicInfo, &Basic, sizeof Basic))
    {
        // A zero time tells the system to leave that time as it is. The times are set after the
        // last write, which would otherwise move the last-write time again.
        Basic.ChangeTime.QuadPart = 0;
        ::SetFileInformationByHandle(hTo, FileBasicInfo, &Basic, sizeof Basic);
    }
    return true;
}

} // namespace Zarn
