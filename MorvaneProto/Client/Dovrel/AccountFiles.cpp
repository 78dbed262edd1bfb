#include "MorvaneProto/Client/Dovrel/AccountFiles.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"

#include <windows.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

namespace Zarn {

const char* const g_szCacheFileName = "zcache.zcf";
const char* const g_szFootprintListName = "zfootprint.lst";

std::string GetClientFolder()
{
    std::string sFolder = GetInstallPath();
    while (sFolder.size() > 3 && (sFolder.back() == '\\' || sFolder.back() == '/'))
        sFolder.pop_back();
    return sFolder;
}

std::string GetAccountFileName(const std::string& sUser)
{
    uint8_t au8Digest[CryptoPP::Weak::MD5::DIGESTSIZE];
    CryptoPP::Weak::MD5().CalculateDigest(au8Digest, reinterpret_cast<const uint8_t*>(sUser.data()), sUser.size());
    static const char s_szHex[] = "0123456789ABCDEF";
    std::string sName = "Account_";
    for (uint8_t u8 : au8Digest)
    {
        sName += s_szHex[u8 >> 4];
        sName += s_szHex[u8 & 0x0F];
    }
    return sName + ".blob";
}

std::string MakeSafePathComponent(const std::string& sName)
{
    std::string sSafe;
    for (char c : sName)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        sSafe += (u < 0x20 || u == 0x7F || std::strchr("\\/:*?\"<>|", c)) ? '_' : c;
    }
    if (sSafe.size() > 100)
        sSafe.resize(100);
    while (!sSafe.empty() && (sSafe.back() == '.' || sSafe.back() == ' '))
        sSafe.pop_back();
    while (!sSafe.empty() && sSafe.front() == ' ')
        sSafe.erase(0, 1);
    if (!IsPlainFolderName(sSafe))
        sSafe = "_" + sSafe;
    return sSafe;
}

std::string NormalisePathForCompare(const std::string& sPath)
{
    std::string sOut;
    for (size_t i = 0; i < sPath.size(); ++i)
    {
        char c = sPath[i] == '/' ? '\\' : sPath[i];
        // A run of separators is one, except the two that open a share name.
        if (c == '\\' && !sOut.empty() && sOut.back() == '\\' && sOut.size() > 1)
            continue;
        sOut += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    while (sOut.size() > 1 && sOut.back() == '\\' && !(sOut.size() == 3 && sOut[1] == ':'))
        sOut.pop_back();
    return sOut;
}

bool IsPathInsideFolder(const std::string& sPath, const std::string& sFolder)
{
    const std::string sP = NormalisePathForCompare(sPath);
    std::string sF = NormalisePathForCompare(sFolder);
    if (sF.empty())
        return false;
    if (sP == sF)
        return true;
    if (sF.back() != '\\')
        sF += '\\';
    return sP.compare(0, sF.size(), sF) == 0;
}

bool IsAbsolutePath(const std::string& sPath)
{
    const std::string s = NormalisePathForCompare(sPath);
    if (s.size() >= 3 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && s[2] == '\\')
        return true;
    return s.size() > 2 && s[0] == '\\' && s[1] == '\\';
}

bool IsDriveRoot(const std::string& sPath)
{
    const std::string s = NormalisePathForCompare(sPath);
    if (s.size() <= 3 && s.size() >= 2 && s[1] == ':')
        return true;
    if (s.size() > 2 && s[0] == '\\' && s[1] == '\\')
    {
        // \\server\share and nothing below it.
        const size_t uServerEnd = s.find('\\', 2);
        return uServerEnd == std::string::npos || s.find('\\', uServerEnd + 1) == std::string::npos;
    }
    return s.empty() || s == "\\";
}

namespace {

// A line of the footprint list as a path below the folder: plain components only.
bool IsSafeRelativePath(const std::string& sRelative)
{
    if (sRelative.empty())
        return false;
    size_t uStart = 0;
    for (;;)
    {
        const size_t uEnd = sRelative.find_first_of("\\/", uStart);
        const std::string sPart = sRelative.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart);
        if (!IsPlainFolderName(sPart))
            return false;
        if (uEnd == std::string::npos)
            return true;
        uStart = uEnd + 1;
    }
}

bool DeleteClientFile(const std::string& sPath)
{
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        return true;
    if (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return false;
    if (dwAttributes & FILE_ATTRIBUTE_READONLY)
        ::SetFileAttributesA(sPath.c_str(), dwAttributes & ~FILE_ATTRIBUTE_READONLY);
    return ::DeleteFileA(sPath.c_str()) != 0;
}

// Empty but for the list of installations that keep a cache there (CacheFolder.h): it is the
// client's, and names no application.
bool HoldsNothingButTheClientList(const std::string& sFolder)
{
    const std::string sList(g_szClientListName);
    CThreadSafeRefCountedPtr<common::CFileUtil::IFindFile> pFind = common::CFileUtil::FindFile(sFolder, "*");
    for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
    {
        const std::string sName = pFind->GetFileName();
        if (sName == "." || sName == "..")
            continue;
        if (pFind->IsDirectory() || (::lstrcmpiA(sName.c_str(), sList.c_str()) != 0 &&
                                     ::lstrcmpiA(sName.c_str(), (sList + ".tmp").c_str()) != 0))
            return false;
    }
    return true;
}

} // namespace

ECacheFolderUse CheckFolderForCache(const std::string& sFolder, uint32_t uAppId, bool bOwnFolder,
                                    const std::function<bool(uint32_t* puAppId)>& fnReadCacheAppId)
{
    if (!common::CFileUtil::DirectoryExists(sFolder) || common::CFileUtil::IsDirectoryEmpty(sFolder) ||
        HoldsNothingButTheClientList(sFolder))
        return ECacheFolderUse::eFree;
    if (common::CFileUtil::FileExists(sFolder + "\\" + g_szCacheFileName))
    {
        uint32_t uOwner = 0;
        if (!fnReadCacheAppId(&uOwner))
            return ECacheFolderUse::eUnreadableCache;
        return uOwner == uAppId ? ECacheFolderUse::eFree : ECacheFolderUse::eOtherApplication;
    }
    if (common::CFileUtil::FileExists(sFolder + "\\" + g_szFootprintListName))
        return bOwnFolder ? ECacheFolderUse::eFree : ECacheFolderUse::eOtherApplication;
    return ECacheFolderUse::eUserFiles;
}

bool RemoveClientCacheFolder(const std::string& sGivenFolder, const std::string& sCacheRoot)
{
    if (sGivenFolder.empty() || !IsAbsolutePath(sGivenFolder) || IsDriveRoot(sGivenFolder))
        return false;
    if (!sCacheRoot.empty() && NormalisePathForCompare(sGivenFolder) == NormalisePathForCompare(sCacheRoot))
        return false;
    std::string sFolder(sGivenFolder);
    while (sFolder.back() == '\\' || sFolder.back() == '/')
        sFolder.pop_back();
    if (!common::CFileUtil::DirectoryExists(sFolder))
        return true;

    // The footprint as the cache file's manifest names it and as the list names it (a launch
    // that ended before writing its list left files the list does not know), then the
    // version change's lists: all of it the client's, and read before the cache file goes.
    std::vector<std::string> vecNames = ReadFootprintNames(sFolder);
    const std::string sList = sFolder + "\\" + g_szFootprintListName;
    {
        std::ifstream list(sList.c_str());
        std::string sLine;
        while (list && std::getline(list, sLine))
        {
            while (!sLine.empty() && (sLine.back() == '\r' || sLine.back() == '\n'))
                sLine.pop_back();
            if (IsSafeRelativePath(sLine))
                vecNames.push_back(sLine);
        }
    }
    for (const std::string& sName : FindVersionChangeLists(sFolder))
        vecNames.push_back(sName);

    bool bAllDeleted = true;
    std::set<std::string> setFolders;
    for (const std::string& sName : vecNames)
    {
        if (!DeleteClientFile(sFolder + "\\" + sName))
            bAllDeleted = false;
        // The folders on the way, deepest first below, go when they are left empty.
        for (size_t u = sName.find_last_of("\\/"); u != std::string::npos && u > 0;
             u = sName.find_last_of("\\/", u - 1))
            setFolders.insert(sName.substr(0, u));
    }
    for (auto it = setFolders.rbegin(); it != setFolders.rend(); ++it)
        ::RemoveDirectoryA((sFolder + "\\" + *it).c_str());
    if (!DeleteClientFile(sList))
        bAllDeleted = false;
    if (!DeleteClientFile(sFolder + "\\" + g_szCacheFileName))
        bAllDeleted = false;
    // With the cache goes the list of the installations that kept it: one that makes a cache
    // here again notes itself anew.
    if (!DeleteClientFile(sFolder + "\\" + g_szClientListName) ||
        !DeleteClientFile(sFolder + "\\" + g_szClientListName + ".tmp"))
        bAllDeleted = false;
    if (!common::CFileUtil::IsDirectoryEmpty(sFolder))
        return false;
    return ::RemoveDirectoryA(sFolder.c_str()) != 0 && bAllDeleted;
}

} // namespace Zarn
