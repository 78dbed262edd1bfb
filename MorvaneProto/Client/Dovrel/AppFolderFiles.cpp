#include "MorvaneProto/Client/Dovrel/AppFolderFiles.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"

#include <fcntl.h>
#include <io.h>

#include <set>
#include <stdexcept>

namespace Zarn {

std::string PathInsideAppFolder(const std::string& sAppDir, const std::string& sRelative)
{
    const std::string sPath = sAppDir + "\\" + sRelative;
    bool bInside = CLauncher::IsPathInsideAppFolder(sRelative);
    if (bInside)
    {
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
    const CPathBelowFolder List(sAppDir, g_szFootprintListName, true);
    std::vector<std::string> vecLines;
    std::set<std::string> setSeen;
    {
        std::string sBytes;
        std::string sProblem;
        if (!List.Read(cuMaxFootprintListBytes, &sBytes, &sProblem))
            throw std::runtime_error(std::string("failed to read ") + g_szFootprintListName + ": " + sProblem);
        for (const std::string& sLine : CPathBelowFolder::Lines(sBytes))
            if (!sLine.empty() && setSeen.insert(NormalisePathForCompare(sLine)).second)
                vecLines.push_back(sLine);
    }
    bool bChanged = false;
    for (const std::string& sName : vecNames)
        if (setSeen.insert(NormalisePathForCompare(sName)).second)
        {
            vecLines.push_back(sName);
            bChanged = true;
        }
    if (!bChanged)
        return;
    const std::string sPartial = List.Path() + g_szPartialSuffix;
    CDeleteFileGuard guard(sAppDir, g_szFootprintListName + std::string(g_szPartialSuffix));
    std::string sProblem;
    CFileCloser file(FileOfHandle(List.CreateNew(g_szPartialSuffix, &sProblem), false));
    if (!file.Get())
        throw std::runtime_error(std::string("failed to open file ") + g_szFootprintListName +
                                 (sProblem.empty() ? "" : ": " + sProblem));
    for (const std::string& sLine : vecLines)
        if (std::fprintf(file.Get(), "%s\r\n", sLine.c_str()) < 0)
            throw std::runtime_error(std::string("failed to write ") + g_szFootprintListName);
    if (!file.Close() ||
        !::MoveFileExA(sPartial.c_str(), List.Path().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw std::runtime_error(std::string("failed to write ") + g_szFootprintListName);
    guard.Dismiss();
}

} // namespace Zarn
