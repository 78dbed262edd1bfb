#include "MorvaneProto/Client/Dovrel/AccountFiles.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"

#include <windows.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <cctype>
#include <cstring>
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

// Deletes one of the client's names below the folder, never through a link; what stays is
// noted in the outcome. False when it stays.
bool DeleteClientFile(const std::string& sFolder, const std::string& sName, TCacheFolderRemoval& Outcome)
{
    const CPathBelowFolder Way(sFolder, sName);
    std::string sProblem;
    if (Way.DeleteFile(&sProblem))
        return true;
    const DWORD dwAttributes = ::GetFileAttributesA(Way.Path().c_str());
    if (Way.Result() == CPathBelowFolder::eRefused || (dwAttributes != INVALID_FILE_ATTRIBUTES &&
                                                       (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)))
        Outcome.vecProblems.push_back(Way.Path() + " was not deleted: " + sProblem);
    else if (dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
        Outcome.vecHeld.push_back(Way.Path());
    // A folder of the name is the user's, and shows among what is left.
    return false;
}

// The entries of a folder that stays, for the user: sorted, bounded.
void NoteWhatIsLeft(const std::string& sFolder, TCacheFolderRemoval& Outcome)
{
    const size_t cuMaxEntries = 4096;
    std::vector<std::pair<std::string, DWORD>> vecNames;
    size_t uCount = 0;
    WIN32_FIND_DATAA Found;
    const HANDLE hFind = ::FindFirstFileA((sFolder + "\\*").c_str(), &Found);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const std::string sName(Found.cFileName);
        if (sName == "." || sName == "..")
            continue;
        ++uCount;
        if (vecNames.size() < cuMaxEntries)
            vecNames.push_back(std::make_pair(sName, Found.dwFileAttributes));
    } while (::FindNextFileA(hFind, &Found));
    ::FindClose(hFind);
    std::sort(vecNames.begin(), vecNames.end());
    if (vecNames.size() > cuMaxLeftNames)
        vecNames.resize(cuMaxLeftNames);
    Outcome.uMoreLeft = uCount - vecNames.size();
    Outcome.vecLeft.clear();
    for (const auto& Entry : vecNames)
    {
        // A link to a file shows as one only by where it leads, on some systems.
        const bool bLink = (Entry.second & FILE_ATTRIBUTE_REPARSE_POINT) ||
                           CPathBelowFolder(sFolder, Entry.first).Result() == CPathBelowFolder::eRefused;
        Outcome.vecLeft.push_back(Entry.first + ((Entry.second & FILE_ATTRIBUTE_DIRECTORY) ? "\\" : "") +
                                  (bLink ? " (a link)" : ""));
    }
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

bool RemoveClientCacheFolder(const std::string& sGivenFolder, const std::string& sCacheRoot,
                             TCacheFolderRemoval* pOutcome)
{
    TCacheFolderRemoval Ignored;
    TCacheFolderRemoval& Outcome = pOutcome ? *pOutcome : Ignored;
    if (sGivenFolder.empty() || !IsAbsolutePath(sGivenFolder) || IsDriveRoot(sGivenFolder))
        return false;
    if (!sCacheRoot.empty() && NormalisePathForCompare(sGivenFolder) == NormalisePathForCompare(sCacheRoot))
        return false;
    std::string sFolder(sGivenFolder);
    while (sFolder.back() == '\\' || sFolder.back() == '/')
        sFolder.pop_back();
    const DWORD dwFolder = ::GetFileAttributesA(sFolder.c_str());
    if (dwFolder == INVALID_FILE_ATTRIBUTES || !(dwFolder & FILE_ATTRIBUTE_DIRECTORY))
        return true;
    if (dwFolder & FILE_ATTRIBUTE_REPARSE_POINT)
    {
        Outcome.vecProblems.push_back(CPathBelowFolder::LinkText(sFolder) + ": nothing in it was deleted");
        return false;
    }

    // The footprint as the cache file's manifest names it and as the list names it (a launch
    // that ended before writing its list left files the list does not know), then the
    // version change's lists: all of it the client's, and read before the cache file goes.
    std::vector<std::string> vecNames = ReadFootprintNames(sFolder);
    {
        std::string sBytes;
        std::string sProblem;
        if (!CPathBelowFolder(sFolder, g_szFootprintListName).Read(cuMaxFootprintListBytes, &sBytes, &sProblem))
            Outcome.vecProblems.push_back("The files the list names were not deleted: " + sProblem);
        // A line that names no place below the folder is no name of the client's.
        for (const std::string& sLine : CPathBelowFolder::Lines(sBytes))
            if (CPathBelowFolder::IsPlainRelativeName(sLine))
                vecNames.push_back(sLine);
    }
    for (const std::string& sName : FindVersionChangeLists(sFolder))
        vecNames.push_back(sName);

    bool bAllDeleted = true;
    std::set<std::string> setFolders;
    for (const std::string& sName : vecNames)
    {
        if (!DeleteClientFile(sFolder, sName, Outcome))
            bAllDeleted = false;
        // The folders on the way, deepest first below, go when they are left empty.
        for (size_t u = sName.find_last_of("\\/"); u != std::string::npos && u > 0;
             u = sName.find_last_of("\\/", u - 1))
            setFolders.insert(sName.substr(0, u));
    }
    for (auto it = setFolders.rbegin(); it != setFolders.rend(); ++it)
    {
        // Only a folder, never a link, and none reached through one.
        const CPathBelowFolder Way(sFolder, *it);
        if (Way.Result() == CPathBelowFolder::eReached && Way.End() == CPathBelowFolder::eFolder)
            ::RemoveDirectoryA(Way.Path().c_str());
    }
    for (const std::string& sName : { std::string(g_szFootprintListName), std::string(g_szCacheFileName),
                                      // With the cache goes the list of the installations that
                                      // kept it: one that makes a cache here again notes itself
                                      // anew.
                                      std::string(g_szClientListName), std::string(g_szClientListName) + ".tmp" })
        if (!DeleteClientFile(sFolder, sName, Outcome))
            bAllDeleted = false;
    if (Outcome.vecProblems.size() > cuMaxRemovalProblems)
    {
        const size_t uMore = Outcome.vecProblems.size() - (cuMaxRemovalProblems - 1);
        Outcome.vecProblems.resize(cuMaxRemovalProblems - 1);
        Outcome.vecProblems.push_back(std::to_string(uMore) + " more were not deleted for the same reasons");
    }
    if (!common::CFileUtil::IsDirectoryEmpty(sFolder) || !::RemoveDirectoryA(sFolder.c_str()))
    {
        NoteWhatIsLeft(sFolder, Outcome);
        return false;
    }
    return bAllDeleted;
}

std::string DescribeLeftInFolder(const TCacheFolderRemoval& Outcome)
{
    std::string sText;
    for (size_t u = 0; u < Outcome.vecLeft.size(); ++u)
    {
        if (u > 0)
            sText += (u + 1 == Outcome.vecLeft.size() && Outcome.uMoreLeft == 0) ? " and " : ", ";
        sText += Outcome.vecLeft[u];
    }
    if (Outcome.uMoreLeft > 0)
        sText += " and " + std::to_string(Outcome.uMoreLeft) + " more";
    return sText;
}

} // namespace Zarn
