#include "MorvaneProto/Client/Dovrel/CacheFolder.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"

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
#include <set>

namespace Zarn {

namespace {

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

} // namespace Zarn
