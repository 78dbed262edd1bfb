#include "MorvaneProto/Client/Dovrel/CacheFolder.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"

#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <fstream>
#include <set>

namespace Zarn {

const char* const g_szClientListName = "TavonClients.lst";

namespace {

std::string ClientListPath(const std::string& sGivenFolder)
{
    std::string sFolder(sGivenFolder);
    while (sFolder.size() > 3 && (sFolder.back() == '\\' || sFolder.back() == '/'))
        sFolder.pop_back();
    return sFolder + "\\" + g_szClientListName;
}

// The folder as a full path as the system spells it, without a closing separator except
// after a drive; empty when it cannot be made one.
std::string FullFolderPath(const std::string& sFolder)
{
    if (sFolder.empty())
        return std::string();
    char szFull[MAX_PATH] = {};
    const DWORD dwLength = ::GetFullPathNameA(sFolder.c_str(), MAX_PATH, szFull, nullptr);
    if (dwLength == 0 || dwLength >= MAX_PATH)
        return std::string();
    std::string sFull(szFull, dwLength);
    while (sFull.size() > 3 && sFull.back() == '\\')
        sFull.pop_back();
    return sFull;
}

// False when the list is there but cannot be read: writing one then would lose its lines.
bool ReadClientList(const std::string& sFolder, std::vector<std::string>& vecClients)
{
    vecClients.clear();
    const std::string sList = ClientListPath(sFolder);
    std::ifstream list(sList.c_str(), std::ios::binary);
    if (!list)
        return ::GetFileAttributesA(sList.c_str()) == INVALID_FILE_ATTRIBUTES;
    for (std::string sLine; std::getline(list, sLine);)
    {
        while (!sLine.empty() && (sLine.back() == '\r' || sLine.back() == '\n'))
            sLine.pop_back();
        if (IsAbsolutePath(sLine))
            vecClients.push_back(sLine);
    }
    return !list.bad();
}

// Replaces the list whole: a reader finds the old list or the new one, never a part.
bool WriteClientList(const std::string& sFolder, const std::vector<std::string>& vecClients)
{
    const std::string sList = ClientListPath(sFolder);
    if (vecClients.empty())
        return ::DeleteFileA(sList.c_str()) || ::GetFileAttributesA(sList.c_str()) == INVALID_FILE_ATTRIBUTES;
    std::string sBytes;
    for (const std::string& sClient : vecClients)
        sBytes += sClient + "\r\n";
    const std::string sTemporary = sList + ".tmp";
    // Not shared: a second writer at the same moment fails here, and notes itself next time.
    HANDLE hFile =
        ::CreateFileA(sTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return false;
    DWORD dwWritten = 0;
    const bool bWritten = ::WriteFile(hFile, sBytes.data(), static_cast<DWORD>(sBytes.size()), &dwWritten, nullptr) &&
                          dwWritten == sBytes.size();
    const bool bClosed = ::CloseHandle(hFile) != FALSE;
    if (!bWritten || !bClosed || !::MoveFileExA(sTemporary.c_str(), sList.c_str(), MOVEFILE_REPLACE_EXISTING))
    {
        ::DeleteFileA(sTemporary.c_str());
        return false;
    }
    return true;
}

// A manifest path that stays below the folder: relative, no drive or stream colon, no empty,
// "." or ".." component.
bool IsPlainRelativePath(const std::string& sName)
{
    if (sName.empty() || sName.find(':') != std::string::npos)
        return false;
    size_t uStart = 0;
    for (;;)
    {
        const size_t uEnd = sName.find_first_of("\\/", uStart);
        const std::string sPart = sName.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart);
        if (sPart.empty() || sPart == "." || sPart == "..")
            return false;
        if (uEnd == std::string::npos)
            return true;
        uStart = uEnd + 1;
    }
}

// "tvn", one to four hexadecimal digits, ".tmp", in any letter case.
bool IsVersionChangeListName(const std::string& sName)
{
    if (sName.size() < 8 || sName.size() > 11)
        return false;
    std::string sLower(sName);
    std::transform(sLower.begin(), sLower.end(), sLower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (sLower.compare(0, 3, "tvn") != 0 || sLower.compare(sLower.size() - 4, 4, ".tmp") != 0)
        return false;
    for (size_t u = 3; u < sLower.size() - 4; ++u)
        if (!std::isxdigit(static_cast<unsigned char>(sLower[u])))
            return false;
    return true;
}

} // namespace

std::vector<std::string> ReadFootprintNames(const std::string& sGivenFolder)
{
    std::string sFolder(sGivenFolder);
    while (sFolder.size() > 1 && (sFolder.back() == '\\' || sFolder.back() == '/'))
        sFolder.pop_back();
    std::vector<std::string> vecNames;
    const std::string sCacheFile = GetCacheFilePath(sFolder.c_str());
    ICacheStorage& storage = ICacheStorage::System();
    if (storage.GetPathKind(sCacheFile) != ICacheStorage::eRegularFile)
        return vecNames;
    try
    {
        std::unique_ptr<ICacheFile> pFile = storage.Open(sCacheFile, ICacheStorage::eOpenRead);
        if (!pFile)
            return vecNames;
        CCacheDescBlock desc(pFile.get());
        if (!SeekCacheFile(pFile.get(), CCacheFileLayout::FsTreeOffset(desc.GetMaxEntries())))
            return vecNames;
        CCacheFileFixedFsTree tree(pFile.get());
        std::vector<uint32_t> vecNodes;
        tree.GetMinimumFootprintNodes(&vecNodes);
        for (uint32_t uNode : vecNodes)
        {
            CManifestBinElem elem;
            if (!tree.GetManifestElement(uNode, elem) || !elem.IsFile())
                continue;
            const std::string sName(elem.m_szName);
            if (IsPlainRelativePath(sName))
                vecNames.push_back(sName);
        }
    }
    catch (...)
    {
        // A cache file that cannot be read names no footprint; its other files still go.
        vecNames.clear();
    }
    return vecNames;
}

std::vector<std::string> FindVersionChangeLists(const std::string& sFolder)
{
    std::vector<std::string> vecLists;
    CThreadSafeRefCountedPtr<common::CFileUtil::IFindFile> pFind = common::CFileUtil::FindFile(sFolder, "tvn*.tmp");
    for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
    {
        if (!pFind->IsDirectory() && IsVersionChangeListName(pFind->GetFileName()))
            vecLists.push_back(pFind->GetFileName());
    }
    return vecLists;
}

bool RemoveClientFilesFromCacheFolder(const std::string& sFolder)
{
    try
    {
        // The same removal as an unsubscribe's; uninstall mode has refused roots already.
        RemoveClientCacheFolder(sFolder, std::string());
        return !common::CFileUtil::DirectoryExists(sFolder);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

std::vector<std::string> ReadCacheFolderClients(const std::string& sFolder)
{
    std::vector<std::string> vecClients;
    ReadClientList(sFolder, vecClients);
    return vecClients;
}

bool NoteClientInCacheFolder(const std::string& sFolder, const std::string& sClientFolder)
{
    try
    {
        const std::string sClient = FullFolderPath(sClientFolder);
        if (sClient.empty() || !common::CFileUtil::DirectoryExists(sFolder))
            return false;
        std::vector<std::string> vecClients;
        if (!ReadClientList(sFolder, vecClients))
            return false;
        for (const std::string& sListed : vecClients)
            if (IsSameFolder(sListed, sClient))
                return true;
        vecClients.push_back(sClient);
        return WriteClientList(sFolder, vecClients);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool RemoveClientFromCacheFolderList(const std::string& sFolder, const std::string& sClientFolder)
{
    try
    {
        std::vector<std::string> vecClients;
        if (!ReadClientList(sFolder, vecClients))
            return false;
        std::vector<std::string> vecKept;
        for (const std::string& sListed : vecClients)
            if (!IsSameFolder(sListed, sClientFolder))
                vecKept.push_back(sListed);
        return vecKept.size() == vecClients.size() || WriteClientList(sFolder, vecKept);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace Zarn
