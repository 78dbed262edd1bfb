/*
 * Keeps the list of installations that share a cache folder, names the client's own files there
 * and hands the folder's removal to RemoveClientCacheFolder. Each change of the list is a read, an
 * edit in memory and a rewrite of the whole: ReadClientList checks the bounds and fills a
 * TCacheFolderClients, and WriteClientList puts the kept lines back. A list found unusable is
 * never rewritten, since a rewrite would lose the lines that could not be read. The public list
 * functions turn standard exceptions into an unusable list or false, so a caller sees a failure as
 * "not known" rather than as "no clients".
 */
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"

#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <fstream>
#include <set>

namespace Zarn {

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header, included above, is what makes this one visible elsewhere.
const char* const g_szClientListName = "TavonClients.lst";

namespace {

// Atomic because the list may be read on a thread other than the one that sets the hook.
std::atomic<void (*)()> s_pfnClientListHook(nullptr);

void ClientListStep()
{
    // Loaded once into a local, so that the pointer tested is the pointer called even if the hook
    // is reset in between.
    void (*const pfnHook)() = s_pfnClientListHook;
    if (pfnHook)
        pfnHook();
}

std::string ClientListPath(const std::string& sGivenFolder)
{
    // Closing separators are dropped down to a length of 3, which leaves a drive root such as
    // "C:\" whole: "D:\Games\\" becomes "D:\Games", and the list's name is then added after one
    // backslash.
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
    // On success the length excludes the closing null; when the buffer is too small the call
    // returns the size it needs instead, so a result of MAX_PATH or more means that szFull holds
    // no path.
    const DWORD dwLength = ::GetFullPathNameA(sFolder.c_str(), MAX_PATH, szFull, nullptr);
    if (dwLength == 0 || dwLength >= MAX_PATH)
        return std::string();
    std::string sFull(szFull, dwLength);
    while (sFull.size() > 3 && sFull.back() == '\\')
        sFull.pop_back();
    return sFull;
}

// Reads the list within its bounds; a missing list reads as empty.
TCacheFolderClients ReadClientList(const std::string& sFolder)
{
    TCacheFolderClients clients;
    const std::string sList = ClientListPath(sFolder);
    ClientListStep();
    HANDLE hFile = ::CreateFileA(sList.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
    {
        // Taken before GetFileAttributesA, which may replace the last error. The list counts as
        // missing only when the open found nothing and the name itself has no attributes either. A
        // link whose target is gone fails the first test's way but still has attributes of its
        // own, so it makes the list unusable instead of absent.
        const DWORD dwError = ::GetLastError();
        if (::GetFileAttributesA(sList.c_str()) == INVALID_FILE_ATTRIBUTES &&
            (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND))
            return clients;
        clients.eState = TCacheFolderClients::eUnusable;
        clients.sProblem = "it cannot be opened (error " + std::to_string(dwError) + ")";
        return clients;
    }
    // Unusable until proven otherwise: each early return below leaves this state, and only the end
    // of the line loop changes it to eRead.
    clients.eState = TCacheFolderClients::eUnusable;
    std::string sBytes;
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(hFile, &size))
        clients.sProblem = "its size cannot be read";
    else if (size.QuadPart > static_cast<LONGLONG>(cuMaxClientListBytes))
        clients.sProblem = "it is larger than " + std::to_string(cuMaxClientListBytes / 1024) + " KB";
    else
    {
        sBytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD dwRead = 0;
        // An empty file skips the read and counts as a readable list without clients. A read that
        // brings fewer bytes than the size announced is a failure, because a shortened list could
        // hide an installation.
        if (!sBytes.empty() &&
            (!::ReadFile(hFile, &sBytes[0], static_cast<DWORD>(sBytes.size()), &dwRead, nullptr) ||
             dwRead != sBytes.size()))
            clients.sProblem = "it cannot be read";
    }
    ::CloseHandle(hFile);
    // The problem text doubles as the failure flag, tested only here so that the handle is closed
    // on each of the branches above.
    if (!clients.sProblem.empty())
        return clients;

    std::set<std::string> setSpellings;
    const std::vector<std::string> vecLines = CPathBelowFolder::Lines(sBytes);
    if (vecLines.size() > cuMaxClientListLines)
    {
        clients.sProblem = "it has more than " + std::to_string(cuMaxClientListLines) + " lines";
        return clients;
    }
    size_t uLine = 0;
    for (const std::string& sLine : vecLines)
    {
        ++uLine;
        if (sLine.size() > cuMaxClientLineLength)
        {
            clients.sProblem = "its line " + std::to_string(uLine) + " is longer than " +
                               std::to_string(cuMaxClientLineLength) + " characters";
            // The clients gathered from earlier lines are dropped as well, so that a caller never
            // takes part of an unusable list for the whole.
            clients.vecClients.clear();
            return clients;
        }
        // Refused lines are only counted, which lets a caller tell a list that had such lines from
        // one that was empty. The set compares normalised spellings, while vecClients keeps the
        // line as it was written; two different spellings of one folder can therefore both stay.
        if (!IsLocalClientFolder(sLine))
            ++clients.uRefusedLines;
        else if (setSpellings.insert(NormalisePathForCompare(sLine)).second)
            clients.vecClients.push_back(sLine);
    }
    clients.eState = TCacheFolderClients::eRead;
    return clients;
}

// Replaces the list whole, in place: a reader finds the old list or the new one, or the list
// held and so unusable for that moment (which keeps the folder), never a part.
bool WriteClientList(const std::string& sFolder, const std::vector<std::string>& vecClients)
{
    // Others can write the folder: a link planted at the list's name is refused and never
    // deleted or written through (its target is someone's file), and so is a second name.
    const CPathBelowFolder List(sFolder, g_szClientListName, true);
    ClientListStep();
    // A list without clients is no file at all rather than an empty one.
    if (vecClients.empty())
        return List.DeleteFile(nullptr);
    std::string sBytes;
    for (const std::string& sClient : vecClients)
        sBytes += sClient + "\r\n";
    // Not shared while it is written: a second writer at the same moment fails, and notes
    // itself next time.
    std::string sProblem;
    return List.WriteInPlace(
        [&](HANDLE hFile) {
            DWORD dwWritten = 0;
            return ::WriteFile(hFile, sBytes.data(), static_cast<DWORD>(sBytes.size()), &dwWritten, nullptr) &&
                   dwWritten == sBytes.size();
        },
        &sProblem);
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
        // The last component runs to the end of the name. Empty components catch a leading,
        // doubled or closing separator: "a\\b" with two backslashes gives "a", then "", and is
        // refused, as is "a\..\b" at its second component.
        const std::string sPart = sName.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart);
        if (sPart.empty() || sPart == "." || sPart == "..")
            return false;
        if (uEnd == std::string::npos)
            return true;
        uStart = uEnd + 1;
    }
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
    // Asked before opening, so that a folder or anything else but a regular file under the cache
    // file's name yields no footprint.
    if (storage.GetPathKind(sCacheFile) != ICacheStorage::eRegularFile)
        return vecNames;
    try
    {
        std::unique_ptr<ICacheFile> pFile = storage.Open(sCacheFile, ICacheStorage::eOpenRead);
        if (!pFile)
            return vecNames;
        CCacheDescBlock desc(pFile.get());
        // The tree is given the file but no offset, so the position has to be set first; where the
        // tree starts depends on the entry count in the description block, which is why that block
        // is read before it.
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
            // The manifest comes from a file in the folder, so its names are checked before a
            // caller joins them to the folder's path.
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

bool IsVersionChangeListName(const std::string& sName)
{
    // Three letters, one to four digits and four characters of ending make 8 to 11. This check
    // also keeps the subtractions of 4 below from wrapping round on a short name.
    if (sName.size() < 8 || sName.size() > 11)
        return false;
    std::string sLower(sName);
    std::transform(sLower.begin(), sLower.end(), sLower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (sLower.compare(0, 3, "tvn") != 0 || sLower.compare(sLower.size() - 4, 4, ".tmp") != 0)
        return false;
    // For "TVN1A.tmp" (9 characters) this looks at positions 3 and 4, "1" and "a".
    for (size_t u = 3; u < sLower.size() - 4; ++u)
        if (!std::isxdigit(static_cast<unsigned char>(sLower[u])))
            return false;
    return true;
}

std::vector<std::string> FindVersionChangeLists(const std::string& sFolder)
{
    std::vector<std::string> vecLists;
    // The wildcard is wider than the rule: "tvnotes.tmp" matches it and even has an allowed
    // length, but "o" is no hexadecimal digit, so IsVersionChangeListName leaves that file to the
    // user.
    CThreadSafeRefCountedPtr<common::CFileUtil::IFindFile> pFind = common::CFileUtil::FindFile(sFolder, "tvn*.tmp");
    for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
    {
        if (!pFind->IsDirectory() && IsVersionChangeListName(pFind->GetFileName()))
            vecLists.push_back(pFind->GetFileName());
    }
    return vecLists;
}

bool RemoveClientFilesFromCacheFolder(const std::string& sFolder, TCacheFolderRemoval* pOutcome)
{
    try
    {
        // The same removal as an unsubscribe's; uninstall mode has refused roots already. A
        // folder gone from its name may have been moved meanwhile (from the name the removal
        // gave it for that time): the removal's own answer says.
        const bool bRemoved = RemoveClientCacheFolder(sFolder, std::string(), pOutcome);
        return bRemoved && !common::CFileUtil::DirectoryExists(sFolder);
    }
    catch (const std::exception& e)
    {
        if (pOutcome)
            pOutcome->vecProblems.push_back(std::string("The removal stopped: ") + e.what());
        return false;
    }
}

TCacheFolderClients ReadCacheFolderClients(const std::string& sFolder)
{
    try
    {
        return ReadClientList(sFolder);
    }
    catch (const std::exception& e)
    {
        // An exception must not read as "no list", which would say that nobody else keeps the
        // folder.
        TCacheFolderClients clients;
        clients.eState = TCacheFolderClients::eUnusable;
        clients.sProblem = e.what();
        return clients;
    }
}

bool IsLocalClientFolder(const std::string& sLine)
{
    // The first character must be a letter, which rules out shares and "\\?\" paths, as both start
    // with a backslash. The search for a colon starts at 2, past the drive's own, so one found
    // there belongs to a stream.
    if (sLine.size() < 3 || sLine.size() > cuMaxClientLineLength ||
        !std::isalpha(static_cast<unsigned char>(sLine[0])) || sLine[1] != ':' || (sLine[2] != '\\' && sLine[2] != '/') ||
        sLine.find(':', 2) != std::string::npos)
        return false;
    // Control characters would break the one-folder-per-line form. The cast keeps bytes above
    // 0x7F, negative where char is signed, from being taken for them.
    for (char c : sLine)
        if (static_cast<unsigned char>(c) < 0x20)
            return false;
    // GetDriveTypeA wants the root with its closing backslash. It comes after the checks of the
    // text, so a malformed line causes no look at a drive.
    const char szDrive[] = { sLine[0], ':', '\\', '\0' };
    ClientListStep();
    return ::GetDriveTypeA(szDrive) == DRIVE_FIXED;
}

bool NoteClientInCacheFolder(const std::string& sFolder, const std::string& sClientFolder)
{
    try
    {
        const std::string sClient = FullFolderPath(sClientFolder);
        if (sClient.empty() || !common::CFileUtil::DirectoryExists(sFolder))
            return false;
        // A missing list is not a failure: it reads as no clients, and the write below then
        // creates it.
        TCacheFolderClients clients = ReadClientList(sFolder);
        if (clients.eState == TCacheFolderClients::eUnusable)
            return false;
        // Compared by what the paths lead to, so a line holding a folder's short 8.3 name still
        // counts and the list is not written again.
        for (const std::string& sListed : clients.vecClients)
            if (IsSameFolder(sListed, sClient))
                return true;
        // Refuses what a later read would pass over or reject. A full list of 64 lines of 222
        // characters, each with CR LF, takes 64 * 224 = 14336 bytes and so stays below the limit
        // of 16384.
        if (!IsLocalClientFolder(sClient) || clients.vecClients.size() >= cuMaxClientListLines)
            return false;
        clients.vecClients.push_back(sClient);
        return WriteClientList(sFolder, clients.vecClients);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

void SetClientListHookForTesting(void (*pfnHook)())
{
    s_pfnClientListHook = pfnHook;
}

bool RemoveClientFromCacheFolderList(const std::string& sFolder, const std::string& sClientFolder)
{
    try
    {
        const TCacheFolderClients clients = ReadClientList(sFolder);
        if (clients.eState == TCacheFolderClients::eUnusable)
            return false;
        std::vector<std::string> vecKept;
        // No early exit: several lines may name the same folder in different spellings, and all of
        // them have to go.
        for (const std::string& sListed : clients.vecClients)
            if (!IsSameFolder(sListed, sClientFolder))
                vecKept.push_back(sListed);
        // Equal sizes mean that no line named the client, which is success without touching the
        // file; a missing list ends here too. When the last line was taken out, WriteClientList
        // gets an empty vector and deletes the file.
        return vecKept.size() == clients.vecClients.size() || WriteClientList(sFolder, vecKept);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace Zarn
