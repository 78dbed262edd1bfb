#include "MorvaneProto/Client/Dovrel/AccountFiles.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Dovrel/RemovalRecord.h"

#include <windows.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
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

// Writes the footprint list anew below the folder held, naming sNames (lines) only.
bool KeepListed(const std::shared_ptr<const CHeldFolder>& pTop, const std::string& sNames, std::string* psProblem)
{
    const CPathBelowFolder List(pTop, g_szFootprintListName);
    const HANDLE hList = List.CreateNew(std::string(), psProblem);
    if (hList == INVALID_HANDLE_VALUE)
    {
        *psProblem = "The list of the client's files that were not looked at could not be kept: " + *psProblem;
        return false;
    }
    DWORD dwWritten = 0;
    const bool bWritten = sNames.size() <= cuMaxFootprintListBytes &&
                          ::WriteFile(hList, sNames.data(), static_cast<DWORD>(sNames.size()), &dwWritten, nullptr) &&
                          dwWritten == sNames.size();
    const DWORD dwError = ::GetLastError();
    ::CloseHandle(hList);
    if (!bWritten)
        *psProblem = "The list of the client's files that were not looked at could not be written (" + List.Path() +
                     ", error " + std::to_string(dwError) + ")";
    return bWritten;
}

// Deletes one of the client's names below the held folder, never through a link; what stays
// is noted in the outcome. False when it stays. Given the removal's listings of its folders, the
// name is judged by them, and true means that the file checked was marked for deletion: whether
// it went shows in its folder's next listing.
bool DeleteClientFile(const std::shared_ptr<const CHeldFolder>& pTop, const std::string& sName,
                      TCacheFolderRemoval& Outcome, const TListedLookUp& fnListed = TListedLookUp())
{
    const CPathBelowFolder Way(pTop, sName, fnListed);
    std::string sProblem;
    if (Way.DeleteFile(&sProblem))
        return true;
    if (Way.Result() == CPathBelowFolder::eReached && Way.End() == CPathBelowFolder::eFolder)
        return false; // a folder of the name is the user's, and shows among what is left
    // Only a file a program holds open is one of the client's that stays for now; anything else
    // that stands at the name (a link, a second name, a swap, another spelling) is said.
    if (Way.Result() != CPathBelowFolder::eRefused && sProblem.find(" a program holds it open") != std::string::npos)
        Outcome.vecHeld.push_back(Way.Path());
    else if (Way.Result() == CPathBelowFolder::eRefused || sProblem.find(" is a folder") == std::string::npos)
        Outcome.vecProblems.push_back(Way.Path() + " was not deleted: " + sProblem);
    return false;
}

// The entries of a folder that stays, for the user: sorted, bounded, listed through the folder
// held. Wine lists no link that leads nowhere: a folder that stays with nothing listed holds one.
void NoteWhatIsLeft(const std::shared_ptr<const CHeldFolder>& pTop, TCacheFolderRemoval& Outcome)
{
    const size_t cuMaxEntries = 4096;
    std::vector<CHeldFolder::TEntry> vecEntries;
    bool bComplete = true;
    if (!CHeldFolder::List(pTop->Handle(), cuMaxEntries, &vecEntries, &bComplete))
        return;
    std::vector<std::pair<std::string, DWORD>> vecNames;
    for (const CHeldFolder::TEntry& Entry : vecEntries)
        vecNames.push_back(std::make_pair(Entry.sName, Entry.dwAttributes));
    std::sort(vecNames.begin(), vecNames.end());
    const size_t uCount = vecNames.size();
    if (vecNames.size() > cuMaxLeftNames)
        vecNames.resize(cuMaxLeftNames);
    Outcome.uMoreLeft = uCount - vecNames.size();
    Outcome.vecLeft.clear();
    for (const auto& Entry : vecNames)
    {
        // A link to a file shows as one only by where it leads, on some systems.
        const bool bLink = (Entry.second & FILE_ATTRIBUTE_REPARSE_POINT) ||
                           CPathBelowFolder(pTop, Entry.first).Result() == CPathBelowFolder::eRefused;
        Outcome.vecLeft.push_back(Entry.first + ((Entry.second & FILE_ATTRIBUTE_DIRECTORY) ? "\\" : "") +
                                  (bLink ? " (a link)" : ""));
    }
    if (Outcome.vecLeft.empty())
        Outcome.vecLeft.push_back("a link that leads nowhere (the system lists no name for it)");
}

// Names compared as the system does: in upper case, with "\\" between the components.
std::string NameKey(const std::string& sName)
{
    std::string sKey(sName);
    for (char& c : sKey)
        c = c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return sKey;
}

// What the folders of a removal hold, each listed once through its handle, within a bound on
// all the entries listed: a name is acted on only where it is there.
class CListedFolders
{
public:
    // fnNow gives a folder's path below the top as it is now (folders set aside have new names).
    // bCloseToOthers: each folder below the top is closed to other users as it is listed, before
    // anything in it is deleted.
    CListedFolders(const std::shared_ptr<const CHeldFolder>& pTop, const std::function<std::string(const std::string&)>& fnNow,
                   bool bCloseToOthers)
        : m_pTop(pTop), m_fnNow(fnNow), m_uListed(0), m_bCloseToOthers(bCloseToOthers)
    {
    }
    // The folders below the top that could not be closed to other users, each with why.
    const std::vector<std::string>& OpenToOthers() const { return m_vecOpenToOthers; }

    enum EPresence
    {
        eAbsent,
        ePresent,
        eUnknown // a folder on the way holds more than the bound let be listed
    };
    EPresence Find(const std::string& sKey)
    {
        size_t uStart = 0;
        for (;;)
        {
            const size_t uEnd = sKey.find('\\', uStart);
            const std::string sFolder = uStart == 0 ? std::string() : sKey.substr(0, uStart - 1);
            const TListing& Listing = Listed(sFolder);
            if (Listing.bUnlisted)
                return ePresent;
            const std::string sComponent = sKey.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart);
            if (!Listing.mapNames.count(sComponent))
                return Listing.bComplete ? eAbsent : eUnknown;
            if (uEnd == std::string::npos)
                return ePresent;
            uStart = uEnd + 1;
        }
    }
    // The top folder's entries, as listed.
    const std::vector<CHeldFolder::TEntry>& TopEntries()
    {
        Listed(std::string());
        return m_vecTop;
    }
    // The entry for sKey (a name below the top, its folders as given) that its folder's listing
    // showed: the listing a walk judges it by. False when that folder was not listed.
    bool Entry(const std::string& sKey, TListedEntry* pEntry) const
    {
        const size_t uSeparator = sKey.find_last_of('\\');
        const auto it = m_mapListed.find(uSeparator == std::string::npos ? std::string() : sKey.substr(0, uSeparator));
        if (it == m_mapListed.end() || it->second.bUnlisted)
            return false;
        const auto itName = it->second.mapNames.find(sKey.substr(uSeparator + 1));
        *pEntry = TListedEntry();
        if (itName != it->second.mapNames.end())
            *pEntry = itName->second;
        return true;
    }

private:
    struct TListing
    {
        std::map<std::string, TListedEntry> mapNames; // by NameKey
        bool bComplete = true;
        // Not listed: a link, or no folder, where the name says one is. Every name through it
        // is looked at (at a cost within the bound on names), and refused with its reason.
        bool bUnlisted = false;
    };
    const TListing& Listed(const std::string& sFolder)
    {
        auto it = m_mapListed.find(sFolder);
        if (it != m_mapListed.end())
            return it->second;
        TListing& Listing = m_mapListed[sFolder];
        std::vector<CHeldFolder::TEntry> vecEntries;
        const size_t uLeft = cuMaxListedEntries - m_uListed;
        bool bListed = false;
        if (sFolder.empty())
            bListed = CHeldFolder::List(m_pTop->Handle(), uLeft, &vecEntries, &Listing.bComplete);
        else
        {
            std::string sOpen;
            bListed = CPathBelowFolder(m_pTop, m_fnNow(sFolder))
                          .ListFolder(uLeft, &vecEntries, &Listing.bComplete, m_bCloseToOthers ? &sOpen : nullptr);
            if (!sOpen.empty())
                m_vecOpenToOthers.push_back(sFolder + " (" + sOpen + ")");
        }
        if (!bListed)
        {
            Listing.mapNames.clear();
            Listing.bUnlisted = true;
            return Listing;
        }
        m_uListed += vecEntries.size();
        for (const CHeldFolder::TEntry& Entry : vecEntries)
        {
            TListedEntry& Listed = Listing.mapNames[NameKey(Entry.sName)];
            Listed.bListed = true;
            Listed.ullIndex = Entry.ullIndex;
            Listed.dwAttributes = Entry.dwAttributes;
            Listed.sName = Entry.sName;
        }
        if (sFolder.empty())
            m_vecTop = vecEntries;
        return Listing;
    }

    std::shared_ptr<const CHeldFolder> m_pTop;
    std::function<std::string(const std::string&)> m_fnNow;
    size_t m_uListed;
    bool m_bCloseToOthers;
    std::vector<std::string> m_vecOpenToOthers;
    std::map<std::string, TListing> m_mapListed;
    std::vector<CHeldFolder::TEntry> m_vecTop;
};

// The folders on the way of a removal that were given fresh names in place (where the cache
// folder could not be moved into a room), so that the paths Wine keeps for the files deleted
// below them are known to no program that swaps by the names it knew; each gets its name back
// when it stays.
class CFoldersAside
{
public:
    // With a record, each folder is noted there before it is renamed, and one that cannot be
    // noted keeps its name.
    CFoldersAside(const std::shared_ptr<const CHeldFolder>& pTop, CRemovalRecord* pRecord)
        : m_pTop(pTop), m_pRecord(pRecord)
    {
    }

    // A path below the top as it is now: each folder on its way that was set aside by its new name.
    std::string Now(const std::string& sName) const
    {
        std::string sNow;
        size_t uStart = 0;
        for (;;)
        {
            const size_t uEnd = sName.find_first_of("\\/", uStart);
            const std::string sPrefix = NameKey(sName.substr(0, uEnd));
            const auto it = m_mapNow.find(sPrefix);
            const std::string sComponent = sName.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart);
            sNow = it != m_mapNow.end() ? it->second : sNow.empty() ? sComponent : sNow + "\\" + sComponent;
            if (uEnd == std::string::npos)
                return sNow;
            uStart = uEnd + 1;
        }
    }

    // Sets aside each folder on the way to the file sName, shallowest first, that is not yet;
    // false (with the words in Outcome) when one was exchanged while it was renamed: nothing
    // below it may be deleted.
    bool SetAsideOnTheWay(const std::string& sName, TCacheFolderRemoval& Outcome)
    {
        if (!m_pRecord)
            return true;
        for (size_t uEnd = sName.find_first_of("\\/"); uEnd != std::string::npos; uEnd = sName.find_first_of("\\/", uEnd + 1))
        {
            const std::string sFolder = sName.substr(0, uEnd);
            const std::string sKey = NameKey(sFolder);
            if (m_setRefused.count(sKey))
                return false;
            if (m_setLooked.count(sKey))
                continue;
            m_setLooked.insert(sKey);
            const std::string sNow = Now(sFolder);
            const CPathBelowFolder Way(m_pTop, sNow);
            if (Way.Result() != CPathBelowFolder::eReached || Way.End() != CPathBelowFolder::eFolder)
                continue;
            const size_t uSeparator = sNow.find_last_of('\\');
            const std::string sLeaf = uSeparator == std::string::npos ? sNow : sNow.substr(uSeparator + 1);
            const std::string sNewLeaf = FreshAsideName(sLeaf);
            const std::string sNew = uSeparator == std::string::npos ? sNewLeaf : sNow.substr(0, uSeparator + 1) + sNewLeaf;
            if (!m_pRecord || !m_pRecord->Note("inplace|" + sNew + "|" + sLeaf))
                continue;
            std::string sProblem;
            std::string sOnDisk;
            const CHeldFolder::EAside eAside = Way.RenameFolder(sNewLeaf, &sProblem, &sOnDisk);
            if (eAside == CHeldFolder::eSwapped)
            {
                m_setRefused.insert(sKey);
                Outcome.vecProblems.push_back(sProblem);
                return false;
            }
            if (eAside == CHeldFolder::eAside)
            {
                m_mapNow[sKey] = sNew;
                m_vecAside.push_back(TAside{ sNew, sLeaf, sOnDisk });
            }
        }
        return true;
    }

    // Gives every folder set aside that is still there its name back, deepest first; what cannot
    // be is named with where it stays. The pairs (path now, path as named) for words. False when
    // one stays under its new name.
    bool PutBack(TCacheFolderRemoval& Outcome, std::vector<std::pair<std::string, std::string>>* pvecNames)
    {
        bool bAllBack = true;
        for (auto it = m_vecAside.rbegin(); it != m_vecAside.rend(); ++it)
        {
            const CPathBelowFolder Way(m_pTop, it->sNow);
            const size_t uSeparator = it->sNow.find_last_of('\\');
            const std::string sGiven = (uSeparator == std::string::npos ? std::string() : it->sNow.substr(0, uSeparator + 1)) + it->sGivenLeaf;
            if (Way.Result() != CPathBelowFolder::eReached || Way.End() != CPathBelowFolder::eFolder)
            {
                pvecNames->push_back(std::make_pair(it->sNow, sGiven));
                continue;
            }
            std::string sProblem;
            if (Way.RenameFolder(it->sLeafOnDisk, &sProblem) == CHeldFolder::eAside)
                pvecNames->push_back(std::make_pair(it->sNow, sGiven));
            else
            {
                bAllBack = false;
                Outcome.vecProblems.push_back(m_pTop->Path() + "\\" + sGiven + " stays as " + Way.Path() +
                                              ": its name could not be given back" +
                                              (sProblem.empty() ? std::string(" (something else has it now)") : ": " + sProblem));
            }
        }
        return bAllBack;
    }

private:
    std::shared_ptr<const CHeldFolder> m_pTop;
    CRemovalRecord* m_pRecord;
    std::map<std::string, std::string> m_mapNow;
    std::set<std::string> m_setLooked;
    std::set<std::string> m_setRefused;
    struct TAside
    {
        std::string sNow;        // its path below the top now
        std::string sGivenLeaf;  // its name as the list gives it
        std::string sLeafOnDisk; // its name as its folder spelt it
    };
    std::vector<TAside> m_vecAside;
};

// Replaces, in every text of an outcome, the paths of folders set aside by the names they were
// given (the longest first, as a folder's path begins with its parent's).
void NameAsGiven(std::vector<std::pair<std::string, std::string>> vecNames, TCacheFolderRemoval& Outcome)
{
    std::sort(vecNames.begin(), vecNames.end(),
              [](const std::pair<std::string, std::string>& a, const std::pair<std::string, std::string>& b) {
                  return a.first.size() > b.first.size();
              });
    const auto fnRename = [&](std::string& sText) {
        for (const auto& Names : vecNames)
            for (size_t u = sText.find(Names.first); u != std::string::npos; u = sText.find(Names.first, u + Names.second.size()))
                sText.replace(u, Names.first.size(), Names.second);
    };
    for (std::string& sText : Outcome.vecProblems)
        fnRename(sText);
    for (std::string& sText : Outcome.vecHeld)
        fnRename(sText);
}

// The first uCount components of a name, "\\" between them.
std::string LeadingComponents(const std::string& sName, size_t uCount)
{
    size_t uEnd = 0;
    for (size_t u = 0; u < uCount; ++u)
    {
        uEnd = sName.find_first_of("\\/", u == 0 ? 0 : uEnd + 1);
        if (uEnd == std::string::npos)
            return sName;
    }
    return sName.substr(0, uEnd);
}

// A file of the removal's marked for deletion, judged by its folder's listing: whether it went
// shows in the next listing of that folder.
struct TMarked
{
    std::string sFolder; // below the top, as given ("" for the top)
    std::string sPath;   // as named now, for the words
    TListedEntry Entry;  // as its folder listed it
};

// Looks for the files marked for deletion in one listing of each of their folders: a file still
// listed under its name, as the object that was checked, was not deleted (the system deletes by
// the name, and not at all when the name leads elsewhere by then). False when one stays.
bool ConfirmDeleted(const std::shared_ptr<const CHeldFolder>& pTop, std::vector<TMarked> vecMarked,
                    const std::function<std::string(const std::string&)>& fnNow, TCacheFolderRemoval& Outcome)
{
    std::stable_sort(vecMarked.begin(), vecMarked.end(),
                     [](const TMarked& a, const TMarked& b) { return NameKey(a.sFolder) < NameKey(b.sFolder); });
    bool bAllGone = true;
    for (size_t uStart = 0; uStart < vecMarked.size();)
    {
        const std::string sFolderKey = NameKey(vecMarked[uStart].sFolder);
        size_t uEnd = uStart;
        while (uEnd < vecMarked.size() && NameKey(vecMarked[uEnd].sFolder) == sFolderKey)
            ++uEnd;
        std::vector<CHeldFolder::TEntry> vecEntries;
        bool bComplete = true;
        const bool bListed =
            sFolderKey.empty()
                ? CHeldFolder::List(pTop->Handle(), cuMaxListedEntries, &vecEntries, &bComplete)
                : CPathBelowFolder(pTop, fnNow(vecMarked[uStart].sFolder)).ListFolder(cuMaxListedEntries, &vecEntries,
                                                                                     &bComplete);
        std::set<std::pair<std::string, ULONGLONG>> setThere;
        for (const CHeldFolder::TEntry& Entry : vecEntries)
            setThere.insert(std::make_pair(NameKey(Entry.sName), Entry.ullIndex));
        for (size_t u = uStart; u < uEnd; ++u)
        {
            const TMarked& Marked = vecMarked[u];
            if (bListed && bComplete && !setThere.count(std::make_pair(NameKey(Marked.Entry.sName), Marked.Entry.ullIndex)))
                continue;
            bAllGone = false;
            Outcome.vecProblems.push_back(Marked.sPath +
                                          " was not deleted: it, or a folder on its way, was moved or replaced meanwhile");
        }
        uStart = uEnd;
    }
    return bAllGone;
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
    // Judged by the folder object itself, before anything in it: a link there leads elsewhere.
    if (CHeldFolder(sFolder, true).State() == CHeldFolder::eRefused)
        return ECacheFolderUse::eLink;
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

namespace {

// The folder a full path lies in ("C:\" for one at a drive's root).
std::string FolderOf(const std::string& sPath)
{
    const size_t uSeparator = sPath.find_last_of("\\/");
    if (uSeparator == std::string::npos)
        return std::string();
    std::string sParent = sPath.substr(0, uSeparator);
    if (sParent.size() == 2 && sParent[1] == ':')
        sParent += "\\";
    return sParent;
}

std::string LeafOfPath(const std::string& sPath)
{
    const size_t uSeparator = sPath.find_last_of("\\/");
    return uSeparator == std::string::npos ? sPath : sPath.substr(uSeparator + 1);
}

// Removes the client's files of the cache folder held, then the folder once empty (sFolder: its
// path as given, for words). Before anything below it is deleted, the folder is moved into a
// room made for the removal that only this user can enter (CRemovalRoom), in the client's own
// folder or else beside it, on the same volume, the room and the move noted in Record first; one already in a room (bInRoom) stays
// there. Where no room can be had, or the folder cannot be moved (a program holds a file in it,
// where the system keeps moves from it), each folder on the way gets a fresh name in place, noted
// so too, and the outcome says that the folder was deleted where other users can rename it. A
// folder that stays goes back to its name. *pbAside: something of it stays set aside, and the
// record is to be kept.
bool RemoveHeld(const std::shared_ptr<CHeldFolder>& pTop, const std::string& sFolder, CRemovalRecord& Record,
                bool bInRoom, TCacheFolderRemoval& Outcome, bool* pbAside)
{
    *pbAside = false;
    std::unique_ptr<CRemovalRoom> pRoom;
    std::string sNoRoom;
    // A folder found in a room: the room is its finisher's to remove.
    if (!bInRoom)
    {
        const std::string sRoomLeaf = FreshAsideName(LeafOfPath(sFolder));
        const std::string sInner = FreshAsideName(LeafOfPath(sFolder));
        DWORD dwVolume = 0;
        ULONGLONG ullIndex = 0;
        const bool bKnown = pTop->Identity(&dwVolume, &ullIndex);
        // The room goes first into the client's own folder, which other users cannot write, where
        // that is on the cache folder's volume: no name on its way is theirs to take or exchange.
        // Where none can be had there, or the folder cannot be moved there after all (the system
        // says another device), it goes beside the cache folder, where others see its name and
        // may take it.
        // A client's folder that is the cache folder's own parent is no room of its own.
        std::vector<std::string> vecParents;
        const std::string sBeside = FolderOf(pTop->Path());
        {
            const CHeldFolder Own(GetClientFolder(), true);
            DWORD dwOwnVolume = 0;
            ULONGLONG ullOwnIndex = 0;
            if (bKnown && Own.State() == CHeldFolder::eHeld && Own.Identity(&dwOwnVolume, &ullOwnIndex) &&
                dwOwnVolume == dwVolume && NormalisePathForCompare(Own.Path()) != NormalisePathForCompare(sBeside))
                vecParents.push_back(Own.Path());
        }
        vecParents.push_back(sBeside);
        // Where the room beside it was taken or replaced, or the folder could not be moved into
        // it, the removal stops with nothing deleted: going on without the room would delete
        // within the reach of whoever took it, who could do so at will. Only a volume that keeps
        // nobody out (no access rules) lets it go on where others can rename its folders.
        std::string sStop;
        bool bIntoNoted = false;
        for (size_t u = 0; u < vecParents.size() && !bInRoom; ++u)
        {
            const std::string& sParent = vecParents[u];
            const bool bLast = u + 1 == vecParents.size();
            sStop.clear();
            sNoRoom.clear();
            if (sParent.empty() || !Record.Note("room|" + sParent + (sParent.back() == '\\' ? "" : "\\") + sRoomLeaf))
            {
                sNoRoom = "its removal could not be recorded";
                continue;
            }
            pRoom.reset(new CRemovalRoom(sParent, sRoomLeaf));
            if (pRoom->State() != CRemovalRoom::eReady)
            {
                sNoRoom = pRoom->Problem();
                if (!pRoom->LeavesOthersIn())
                    sStop = pRoom->Problem();
            }
            else if (!bKnown || (!bIntoNoted && !Record.Note("into|" + sInner + "|" + std::to_string(dwVolume) + "|" +
                                                             std::to_string(ullIndex))))
                sNoRoom = "its removal could not be recorded";
            else
            {
                bIntoNoted = true;
                const CHeldFolder::EAside eMove = pTop->MoveInto(*pRoom, sInner);
                if (eMove == CHeldFolder::eSwapped)
                {
                    // What was moved into the room is not the folder held: nothing of it is
                    // touched, and the record keeps naming it.
                    Outcome.vecProblems.push_back(pTop->Problem());
                    *pbAside = true;
                    return false;
                }
                if (eMove == CHeldFolder::eAside)
                    bInRoom = true;
                else
                    sStop = "it could not be moved into " + pRoom->Path() +
                            ", the folder made for its removal (another program holds a file in it, or the "
                            "folder made was taken away)";
            }
            if (!bInRoom)
            {
                pRoom->RemoveIfEmpty();
                pRoom.reset();
                if (!bLast)
                    sStop.clear();
            }
        }
        if (!sStop.empty())
        {
            Outcome.vecProblems.push_back(sFolder + " was not removed, and nothing in it was deleted: " + sStop);
            return false;
        }
    }

    // The footprint as the cache file's manifest names it and as the list names it (a launch
    // that ended before writing its list left files the list does not know), then the
    // version change's lists: all of it the client's, and read before the cache file goes.
    std::vector<std::string> vecNames = ReadFootprintNames(pTop->Path());
    {
        std::string sBytes;
        std::string sProblem;
        if (!CPathBelowFolder(pTop, g_szFootprintListName).Read(cuMaxFootprintListBytes, &sBytes, &sProblem))
            Outcome.vecProblems.push_back("The files the list names were not deleted: " + sProblem);
        // A line that names no place below the folder is no name of the client's.
        for (const std::string& sLine : CPathBelowFolder::Lines(sBytes))
            if (CPathBelowFolder::IsPlainRelativeName(sLine))
                vecNames.push_back(sLine);
    }
    // In a room, the folder and each folder below it are closed to other users before anything in
    // them is deleted: one who took a handle on a folder before it went into the room acts
    // through it wherever the folder has gone, until the folder keeps them out. Then nothing below
    // the folder is in anyone else's reach: its folders keep their names.
    std::string sTopOpen;
    if (bInRoom && !CRemovalRoom::CloseToOthers(pTop->Handle(), &sTopOpen) && sTopOpen.empty())
        sTopOpen = "it cannot be made to keep others out";
    CFoldersAside Aside(pTop, bInRoom ? nullptr : &Record);
    CListedFolders Listed(pTop, [&Aside](const std::string& sName) { return Aside.Now(sName); }, bInRoom);
    for (const CHeldFolder::TEntry& Entry : Listed.TopEntries())
        if (!(Entry.dwAttributes & FILE_ATTRIBUTE_DIRECTORY) && IsVersionChangeListName(Entry.sName))
            vecNames.push_back(Entry.sName);

    // Only the names that are there cost work, and only so many: the rest stays, and is named.
    bool bAllDeleted = true;
    bool bMoved = false;
    size_t uActedOn = 0;
    size_t uNotReached = 0;
    std::string sRest;
    std::set<std::string> setSeen;
    std::set<std::string> setFolders;
    // The folders on the way, deepest first below, go when they are left empty.
    const auto fnNoteFolders = [&setFolders](const std::string& sName) {
        for (size_t u = sName.find_last_of("\\/"); u != std::string::npos && u > 0; u = sName.find_last_of("\\/", u - 1))
            setFolders.insert(sName.substr(0, u));
    };
    std::vector<TMarked> vecMarked;
    for (const std::string& sName : vecNames)
    {
        const std::string sKey = NameKey(sName);
        if (!setSeen.insert(sKey).second)
            continue;
        const CListedFolders::EPresence ePresence = Listed.Find(sKey);
        if (ePresence == CListedFolders::eAbsent)
        {
            // A removal that ended after its delete left its folders, empty, to this one.
            if (setFolders.size() < cuMaxRemovalNames)
                fnNoteFolders(sName);
            continue;
        }
        if (ePresence == CListedFolders::eUnknown || uActedOn >= cuMaxRemovalNames)
        {
            ++uNotReached;
            sRest += sName + "\r\n";
            continue;
        }
        ++uActedOn;
        if (!Aside.SetAsideOnTheWay(sName, Outcome))
        {
            bAllDeleted = false;
            continue;
        }
        RemovalStep("name", pTop->Path() + "\\" + Aside.Now(sName));
        // Judged by the listings taken above, which name the folders as they were given: the
        // walk names them as they are now, set aside or not, each component for one.
        const TListedLookUp fnListed = [&Listed, &sKey](const std::string& sRelative, TListedEntry* pEntry) {
            return Listed.Entry(LeadingComponents(sKey, 1 + static_cast<size_t>(
                                                                std::count(sRelative.begin(), sRelative.end(), '\\'))),
                                pEntry);
        };
        TMarked Marked;
        const bool bByListing = Listed.Entry(sKey, &Marked.Entry) && Marked.Entry.bListed;
        if (DeleteClientFile(pTop, Aside.Now(sName), Outcome, fnListed))
        {
            if (bByListing)
            {
                const size_t uSeparator = sName.find_last_of("\\/");
                Marked.sFolder = uSeparator == std::string::npos ? std::string() : sName.substr(0, uSeparator);
                Marked.sPath = pTop->Path() + "\\" + Aside.Now(sName);
                vecMarked.push_back(Marked);
            }
        }
        else
        {
            bAllDeleted = false;
            // Renamed away by another process while held (where the system lets it): nothing
            // more of it is touched.
            if (!pTop->NameLeadsHere())
            {
                bMoved = true;
                break;
            }
        }
        fnNoteFolders(sName);
    }
    if (!bMoved && !ConfirmDeleted(pTop, vecMarked, [&Aside](const std::string& sName) { return Aside.Now(sName); },
                                   Outcome))
        bAllDeleted = false;
    if (!bMoved)
    {
        for (auto it = setFolders.rbegin(); it != setFolders.rend(); ++it)
            // Only a folder, never a link, and none reached through one.
            CPathBelowFolder(pTop, Aside.Now(*it)).RemoveFolder();
        // What was not reached stays listed as the client's, so that a later removal finishes it
        // and the folder never counts as holding the user's own files.
        if (uNotReached > 0)
        {
            std::string sProblem;
            if (!KeepListed(pTop, sRest, &sProblem))
            {
                Outcome.vecProblems.push_back(sProblem);
                bAllDeleted = false;
            }
        }
        for (const std::string& sName : { std::string(uNotReached > 0 ? "" : g_szFootprintListName),
                                          std::string(g_szCacheFileName),
                                          // With the cache goes the list of the installations that
                                          // kept it: one that makes a cache here again notes itself
                                          // anew.
                                          std::string(g_szClientListName), std::string(g_szClientListName) + ".tmp" })
            if (!sName.empty() && !DeleteClientFile(pTop, sName, Outcome))
                bAllDeleted = false;
        bMoved = !pTop->NameLeadsHere();
    }
    // The folders that stay get their names back, and every text names them so.
    std::vector<std::pair<std::string, std::string>> vecAsGiven;
    if (!bMoved && !Aside.PutBack(Outcome, &vecAsGiven))
        *pbAside = true;
    if (pTop->Path() != pTop->GivenPath())
        vecAsGiven.push_back(std::make_pair(pTop->Path(), pTop->GivenPath()));
    NameAsGiven(vecAsGiven, Outcome);
    if (bMoved)
        Outcome.vecProblems.insert(Outcome.vecProblems.begin(),
                                   sFolder + " was moved or replaced while its files were deleted" +
                                       (pTop->Path() != pTop->GivenPath()
                                            ? " (it had been renamed " + pTop->Path() + " for its removal)"
                                            : std::string()) +
                                       ": nothing more was deleted, and what is there now is not the client's");
    if (uNotReached > 0)
        Outcome.vecProblems.insert(Outcome.vecProblems.begin(),
                                   std::to_string(uNotReached) + " of the client's files in " + sFolder +
                                       " were not looked at: the removal of one folder acts on at most " +
                                       std::to_string(cuMaxRemovalNames) + " of them");
    // A folder that could not be closed was worked in all the same, as where no room could be had.
    for (const std::string& sOpen : Listed.OpenToOthers())
        Outcome.vecProblems.insert(Outcome.vecProblems.begin(),
                                   sFolder + "\\" + sOpen +
                                       " could not be closed to other users: its files were deleted where they can "
                                       "rename what is in it");
    if (!sTopOpen.empty())
        Outcome.vecProblems.insert(Outcome.vecProblems.begin(),
                                   sFolder + " (" + sTopOpen +
                                       ") could not be closed to other users: its files were deleted where they can "
                                       "rename what is in it");
    if (!bInRoom)
        Outcome.vecProblems.insert(Outcome.vecProblems.begin(),
                                   sFolder + " was deleted where other users can rename it: no folder of this "
                                             "user's alone could take it in (" + sNoRoom + ")");
    if (Outcome.vecProblems.size() > cuMaxRemovalProblems)
    {
        const size_t uMore = Outcome.vecProblems.size() - (cuMaxRemovalProblems - 1);
        Outcome.vecProblems.resize(cuMaxRemovalProblems - 1);
        Outcome.vecProblems.push_back(std::to_string(uMore) + " more were not deleted for the same reasons");
    }
    if (bMoved)
    {
        // Its room moved away meanwhile, or its name where no room could be had: the record
        // keeps naming where it was set aside.
        *pbAside = *pbAside || pTop->Path() != pTop->GivenPath();
        return false;
    }
    std::string sProblem;
    std::vector<CHeldFolder::TEntry> vecLeft;
    bool bComplete = true;
    bool bGone = false;
    if (CHeldFolder::List(pTop->Handle(), 1, &vecLeft, &bComplete) && vecLeft.empty() && pTop->RemoveIfEmpty(&sProblem))
        bGone = true;
    else if (pTop->Handle() != INVALID_HANDLE_VALUE)
    {
        if (!pTop->PutBack(&sProblem))
        {
            Outcome.vecProblems.push_back(sProblem);
            *pbAside = true;
        }
        NoteWhatIsLeft(pTop, Outcome);
    }
    else if (sProblem.find("not empty") != std::string::npos)
        Outcome.vecLeft.push_back("a link that leads nowhere (the system lists no name for it)");
    else
        Outcome.vecProblems.push_back(sProblem);
    if (pRoom && !*pbAside && !pRoom->RemoveIfEmpty())
    {
        Outcome.vecProblems.push_back(pRoom->Path() + ", made for the removal of " + sFolder +
                                      ", could not be removed");
        *pbAside = true;
    }
    return bGone && bAllDeleted;
}

// Finishes what the removal of one record left set aside. The folders on the way renamed in
// place get their names back; a cache folder in the room is removed there as any removal would,
// and goes back to its name when something of the user's stays in it; the room goes once empty,
// and the record with it. *pbPutBack: the folder stands at its name again, and the outcome's
// words about it are to be told only by a removal of it there. True when nothing the record
// names stays set aside.
bool FinishRecord(CRemovalRecord& Record, TCacheFolderRemoval& Outcome, bool* pbPutBack)
{
    *pbPutBack = false;
    std::string sRoom;
    std::vector<std::vector<std::string>> vecInto;
    std::vector<std::vector<std::string>> vecInPlace;
    for (const std::string& sLine : Record.Lines())
    {
        const std::vector<std::string> vecFields = RecordFields(sLine);
        if (vecFields[0] == "room" && vecFields.size() == 2)
            sRoom = vecFields[1];
        else if (vecFields[0] == "into" && vecFields.size() == 4)
            vecInto.push_back(vecFields);
        else if (vecFields[0] == "inplace" && vecFields.size() == 3)
            vecInPlace.push_back(vecFields);
    }
    const std::string& sFolder = Record.Folder();
    bool bLeft = false;
    if (!vecInPlace.empty())
    {
        const std::shared_ptr<CHeldFolder> pTop = std::make_shared<CHeldFolder>(sFolder, true, true);
        if (pTop->State() == CHeldFolder::eHeld)
            for (auto it = vecInPlace.rbegin(); it != vecInPlace.rend(); ++it)
            {
                const CPathBelowFolder Way(pTop, (*it)[1]);
                if (Way.Result() != CPathBelowFolder::eReached || Way.End() != CPathBelowFolder::eFolder)
                    continue;
                std::string sProblem;
                if (Way.RenameFolder((*it)[2], &sProblem) != CHeldFolder::eAside)
                {
                    bLeft = true;
                    Outcome.vecProblems.push_back(Way.Path() + " stays under the name its removal gave it" +
                                                  (sProblem.empty() ? std::string() : ": " + sProblem));
                }
            }
        else if (pTop->State() == CHeldFolder::eRefused)
        {
            bLeft = true;
            Outcome.vecProblems.push_back(pTop->Problem() + ": the folders its removal renamed in it stay so");
        }
    }
    if (!sRoom.empty())
    {
        CRemovalRoom Room(sRoom);
        if (Room.State() == CRemovalRoom::eRefused)
        {
            bLeft = true;
            Outcome.vecProblems.push_back(Room.Problem() + ": what the removal of " + sFolder +
                                          " moved there stays, untouched");
        }
        else if (Room.State() == CRemovalRoom::eReady)
        {
            for (const std::vector<std::string>& vecFields : vecInto)
            {
                const std::string sPath = sRoom + "\\" + vecFields[1];
                const std::shared_ptr<CHeldFolder> pInner = std::make_shared<CHeldFolder>(sPath, true, true);
                if (pInner->State() == CHeldFolder::eMissing)
                    continue;
                DWORD dwVolume = 0;
                ULONGLONG ullIndex = 0;
                if (pInner->State() != CHeldFolder::eHeld || !pInner->Identity(&dwVolume, &ullIndex) ||
                    std::to_string(dwVolume) != vecFields[2] || std::to_string(ullIndex) != vecFields[3])
                {
                    bLeft = true;
                    Outcome.vecProblems.push_back(sPath + ", in the folder made for the removal of " + sFolder +
                                                  ", is not the folder that was moved there: it stays, untouched");
                    continue;
                }
                pInner->TakeGivenPath(sFolder);
                TCacheFolderRemoval Finished;
                bool bAside = false;
                const bool bGone = RemoveHeld(pInner, sFolder, Record, true, Finished, &bAside);
                if (bAside)
                    bLeft = true;
                if (!bGone && !bAside && pInner->Path() == pInner->GivenPath())
                    *pbPutBack = true;
                for (const std::string& sProblem : Finished.vecProblems)
                    Outcome.vecProblems.push_back(sProblem);
                for (const std::string& sHeld : Finished.vecHeld)
                    Outcome.vecHeld.push_back(sHeld);
                Outcome.vecLeft = Finished.vecLeft;
                Outcome.uMoreLeft = Finished.uMoreLeft;
            }
            std::vector<std::string> vecNames;
            if (!bLeft && Room.List(&vecNames) && !vecNames.empty())
            {
                bLeft = true;
                Outcome.vecProblems.push_back(Room.Path() + ", made for the removal of " + sFolder +
                                              ", holds what the removal did not put there: it stays, untouched");
            }
            if (!bLeft && !Room.RemoveIfEmpty())
            {
                bLeft = true;
                Outcome.vecProblems.push_back(Room.Path() + ", made for the removal of " + sFolder +
                                              ", could not be removed");
            }
        }
    }
    if (!bLeft)
        Record.Delete();
    return !bLeft;
}

// Finishes the removals that earlier runs left (all of them, or those of sFolder alone); a
// record whose removal still runs is left to it.
std::vector<TLeftRemoval> FinishLeft(const std::string& sFolder)
{
    std::vector<TLeftRemoval> vecFinished;
    for (const std::string& sPath : CRemovalRecord::LeftRecords())
    {
        CRemovalRecord Record;
        if (!Record.TakeOver(sPath))
            continue;
        if (!sFolder.empty() && NormalisePathForCompare(Record.Folder()) != NormalisePathForCompare(sFolder))
            continue;
        TLeftRemoval Left;
        Left.sFolder = Record.Folder();
        bool bPutBack = false;
        Left.bFinished = FinishRecord(Record, Left.Outcome, &bPutBack);
        Left.bGone = Left.bFinished && !bPutBack && ::GetFileAttributesA(Left.sFolder.c_str()) == INVALID_FILE_ATTRIBUTES;
        vecFinished.push_back(Left);
    }
    return vecFinished;
}

} // namespace

std::vector<TLeftRemoval> FinishLeftRemovals()
{
    return FinishLeft(std::string());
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
    // What an earlier removal of this folder left set aside is finished first; a folder it puts
    // back is removed below as found at its name.
    bool bEarlierFinished = true;
    for (const TLeftRemoval& Left : FinishLeft(sFolder))
        if (!Left.bFinished)
        {
            bEarlierFinished = false;
            for (const std::string& sProblem : Left.Outcome.vecProblems)
                Outcome.vecProblems.push_back(sProblem);
            for (const std::string& sHeld : Left.Outcome.vecHeld)
                Outcome.vecHeld.push_back(sHeld);
        }
    // Held from the first look to the last delete: every name below is checked against the
    // folder as it was now, wherever its name leads later.
    const std::shared_ptr<CHeldFolder> pTop = std::make_shared<CHeldFolder>(sFolder, true, true);
    if (pTop->State() == CHeldFolder::eMissing)
        return bEarlierFinished;
    if (pTop->State() == CHeldFolder::eRefused)
    {
        Outcome.vecProblems.push_back(pTop->Problem() + ": nothing in it was deleted");
        return false;
    }
    // Noted before anything is set aside, so that a removal that ends half-way is finished by
    // the next; a removal that cannot note it sets nothing aside.
    CRemovalRecord Record;
    std::string sNoRecord;
    if (!Record.Begin(sFolder, &sNoRecord))
        Outcome.vecProblems.push_back("The removal of " + sFolder + " could not be recorded: " + sNoRecord);
    bool bAside = false;
    const bool bRemoved = RemoveHeld(pTop, sFolder, Record, false, Outcome, &bAside);
    if (!bAside)
        Record.Delete();
    return bRemoved && bEarlierFinished;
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
