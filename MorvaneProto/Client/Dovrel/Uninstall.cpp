#include "MorvaneProto/Client/Dovrel/Uninstall.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "Common/Registry/BlobRegistry.h"
#include "Common/Registry/Iterators.h"
#include "Common/Registry/Key.h"
#include "Common/Registry/Registry.h"
#include "Common/Registry/Value.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <cctype>
#include <exception>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

namespace Zarn {

namespace {

const char* const cszClientKey = "Client";
// Each installation's registry file, in its client folder.
const char* const cszRegistryFileName = "ClientRegistry.blob";
// How long another installation's registry file is waited for while its client uses it. The
// uninstaller waits 10 s for the whole mode; a file still held then counts as naming every
// folder it is asked about, so each other installation is waited for once.
const DWORD cuOtherRegistryWaitMs = 2000;

// Appends every "CacheDir" of every user's applications, in the registry's order. With
// bEndAtGap, a user without applications or a "CacheDir" that is no text ends the walk with the
// registry's error, what was found until then appended; otherwise they are passed over.
void FindCacheDirs(registry::IRegistry& Registry, bool bEndAtGap, std::vector<std::string>& vecCacheDirs)
{
    const std::string sUsers = GetUsersKeyName(cszClientKey);
    if (!bEndAtGap && !Registry.KeyExists(sUsers))
        return;
    registry::KeyHandle hUsers = Registry.OpenKey(sUsers);
    for (registry::CSubKeyIterator iterUser = hUsers->SubKeysBegin(); iterUser != hUsers->SubKeysEnd(); ++iterUser)
    {
        registry::KeyHandle hUser = iterUser.OpenSubKey();
        if (!bEndAtGap && !hUser->SubKeyExists("_Apps"))
            continue;
        registry::KeyHandle hApps = hUser->OpenSubKey("_Apps");
        for (registry::CSubKeyIterator iterApp = hApps->SubKeysBegin(); iterApp != hApps->SubKeysEnd(); ++iterApp)
        {
            registry::KeyHandle hApp = iterApp.OpenSubKey();
            for (registry::CValueIterator iterValue = hApp->ValuesBegin(); iterValue != hApp->ValuesEnd(); ++iterValue)
            {
                const registry::CValue value = iterValue.GetValue();
                if (value.GetName() != "CacheDir")
                    continue;
                if (bEndAtGap || value.GetType() == registry::CValue::eString)
                    vecCacheDirs.push_back(value.GetStringValue());
            }
        }
    }
}

// Holds a blob registry file's semaphore, the one every client process takes to use the file.
class CRegistryFileLock
{
public:
    explicit CRegistryFileLock(const std::string& sPath) : m_hSemaphore(nullptr), m_bHeld(false)
    {
        m_hSemaphore = ::CreateSemaphoreA(nullptr, 1, 1, registry::CBlobRegistry::SemaphoreName(sPath).c_str());
        if (m_hSemaphore)
            m_bHeld = ::WaitForSingleObject(m_hSemaphore, cuOtherRegistryWaitMs) == WAIT_OBJECT_0;
    }
    ~CRegistryFileLock()
    {
        if (m_bHeld)
            ::ReleaseSemaphore(m_hSemaphore, 1, nullptr);
        if (m_hSemaphore)
            ::CloseHandle(m_hSemaphore);
    }
    bool IsHeld() const { return m_bHeld; }

private:
    CRegistryFileLock(const CRegistryFileLock&) = delete;
    CRegistryFileLock& operator=(const CRegistryFileLock&) = delete;
    HANDLE m_hSemaphore;
    bool m_bHeld;
};

std::string UpperCase(const std::string& sText)
{
    std::string sUpper(sText);
    if (!sUpper.empty())
        ::CharUpperBuffA(&sUpper[0], static_cast<DWORD>(sUpper.size()));
    return sUpper;
}

// Releases a COM interface however the scope is left.
template <class TInterface>
class CComRelease
{
public:
    CComRelease() : m_p(nullptr) {}
    ~CComRelease()
    {
        if (m_p)
            m_p->Release();
    }
    TInterface* m_p;

private:
    CComRelease(const CComRelease&) = delete;
    CComRelease& operator=(const CComRelease&) = delete;
};

class CComInit
{
public:
    CComInit()
    {
        const HRESULT hResult = ::CoInitialize(nullptr);
        if (hResult != S_OK && hResult != S_FALSE)
            throw common::CErrorCodeException("Unable to initialize COM", static_cast<uint32_t>(hResult),
                                              common::CErrorCodeException::eWin32Error);
    }
    ~CComInit() { ::CoUninitialize(); }

private:
    CComInit(const CComInit&) = delete;
    CComInit& operator=(const CComInit&) = delete;
};

// The target of a shell link file; false when the file is no link or cannot be read.
bool ReadLinkTarget(const std::string& sLink, std::string& sTarget)
{
    CComRelease<IShellLinkA> link;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                  reinterpret_cast<void**>(&link.m_p))))
        return false;
    CComRelease<IPersistFile> file;
    if (FAILED(link.m_p->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.m_p))))
        return false;
    WCHAR wszLink[MAX_PATH] = {};
    if (::MultiByteToWideChar(CP_ACP, 0, sLink.c_str(), -1, wszLink, MAX_PATH) == 0)
        return false;
    if (FAILED(file.m_p->Load(wszLink, STGM_READ)))
        return false;
    char szTarget[MAX_PATH] = {};
    if (FAILED(link.m_p->GetPath(szTarget, MAX_PATH, nullptr, SLGP_UNCPRIORITY)))
        return false;
    sTarget = szTarget;
    return true;
}

} // namespace

class CUninstall::CImpl
{
public:
    explicit CImpl(CUninstall* pUninstall);
    virtual ~CImpl() {}
    virtual void Invariant() const {}

    void FindCacheFolders();
    void FindLinks();
    void RemoveCacheFolders();
    void RemoveShortcuts();
    void WriteReport() const;

private:
    // A link and what it led to before anything was removed.
    struct TLink
    {
        std::string sPath;
        std::string sTarget;
        // Leads into the client's folder, or to the folder itself: the uninstaller empties it
        // after this mode, and removes the link once the target has gone.
        bool bIntoClient = false;
        // The target, or the nearest folder above it that exists, when that lies in (or is) a
        // cache folder of this run: the link goes once this has gone.
        bool bWatched = false;
        std::string sWatched;
        TKnownFolder Watched;
    };

    // What another installation's registry file says of the cache folders.
    struct TOtherInstallation
    {
        enum EState
        {
            eGone,       // no registry file any more: it keeps nothing
            eRead,
            eUnreadable  // held past the wait, or damaged: it may keep any folder
        };
        EState eState = eGone;
        std::vector<std::string> vecCacheDirs;
    };

    void FindCacheFolder(const std::string& sCacheDir);
    bool IsKeptByAnotherInstallation(const std::string& sFolder);
    const TOtherInstallation& ReadOtherInstallation(const std::string& sClientFolder);
    void FindStartMenuLinks(const std::string& sFolder, unsigned uDepth);
    void FindDesktopLinks(const std::string& sDesktop);
    TLink Classify(const std::string& sLink, const std::string& sTarget) const;
    static bool HasGone(const TLink& link);
    // Removes a link whose target has gone, or leaves it to the uninstaller; one that cannot
    // be deleted is reported.
    void RemoveLink(const TLink& link);

    CUninstall* m_pUninstall;
    CThreadSafeRefCountedPtr<registry::IRegistry> m_rcpRegistry;
    // Normalised, ending in "\".
    std::string m_sClientFolder;
    TKnownFolder m_ClientFolder;
    // Normalised, each ending in "\": every folder a "CacheDir" value names that holds a cache
    // the client made, with what it was before anything was removed.
    std::vector<std::string> m_vecCacheFolders;
    std::vector<TKnownFolder> m_vecKnownCacheFolders;
    // The cache root, normalised; never removed, and not a cache folder of any application.
    std::string m_sRootDir;
    // The folder of this installation's registry file, as the cache folders' lists name it.
    std::string m_sRegistryFolder;
    // Cache folders another installation keeps: left whole, this one only leaves their lists.
    std::vector<std::string> m_vecKeptFolders;
    // Each other installation's registry file is read once, by the spelling of its folder.
    std::map<std::string, TOtherInstallation> m_mapOtherInstallations;

    // Found before anything is removed: once a target is gone, nothing tells where it was.
    std::vector<TLink> m_vecStartMenuLinks;
    std::vector<std::string> m_vecStartMenuFolders; // deepest first
    std::vector<TLink> m_vecDesktopLinks;
    // A shell folder that cannot be found, or COM that cannot start, ends the mode where the
    // links of that folder would be removed: the cache folders and the links before it still go.
    std::exception_ptr m_pStartMenuError;
    std::exception_ptr m_pDesktopError;

    // The report's lines, in the order they are written.
    std::vector<std::string> m_vecReport;
};

CUninstall::CImpl::CImpl(CUninstall* pUninstall) : m_pUninstall(pUninstall), m_rcpRegistry(GetClientRegistry())
{
    ASSERT_PRE_CONDITION("NonNullUninstallPointer", pUninstall != 0);
}

void CUninstall::CImpl::FindCacheFolders()
{
    m_vecCacheFolders.clear();
    m_vecKnownCacheFolders.clear();
    char szProgram[MAX_PATH] = {};
    const DWORD dwLength = ::GetModuleFileNameA(nullptr, szProgram, MAX_PATH);
    if (dwLength > 0 && dwLength < MAX_PATH)
    {
        std::string sProgram(szProgram, dwLength);
        const size_t uSlash = sProgram.find_last_of('\\');
        if (uSlash != std::string::npos)
        {
            m_sClientFolder = NormaliseFolder(sProgram.substr(0, uSlash + 1));
            if (!m_sClientFolder.empty())
                m_ClientFolder = KnowFolder(m_sClientFolder);
        }
    }

    try
    {
        m_sRegistryFolder = GetClientFolder();
    }
    catch (const std::exception&)
    {
        // Unknown, no line of a list is taken for this installation's: each is asked.
    }

    std::vector<std::string> vecCacheDirs;
    try
    {
        if (m_rcpRegistry->ValueExists(cszClientKey, "RootDir"))
        {
            std::string sRoot;
            m_rcpRegistry->GetStringValue(cszClientKey, "RootDir", sRoot);
            m_sRootDir = NormaliseFolder(sRoot);
        }
        FindCacheDirs(*m_rcpRegistry, true, vecCacheDirs);
    }
    catch (const std::runtime_error&)
    {
        // A user without applications or a value of the wrong type ends the walk; the folders
        // found so far are still emptied.
    }
    // Looked at once the registry file is let go: another installation's file may be waited for.
    for (const std::string& sCacheDir : vecCacheDirs)
        FindCacheFolder(sCacheDir);
}

void CUninstall::CImpl::FindCacheFolder(const std::string& sCacheDir)
{
    // An empty or relative value would name the current folder or one below it, a drive or
    // share root or the cache root would take every link on the drive or of every
    // application with it: none of them is one application's cache folder.
    const std::string sFolder = NormaliseFolder(sCacheDir);
    if (sFolder.empty() || IsRootFolder(sFolder) || (!m_sRootDir.empty() && IsSameFolder(sFolder, m_sRootDir)))
        return;
    // A value names a folder the client only meant to use (a creation refused there, or never
    // made): what is in it is the user's own. Only a folder that holds a cache the client made
    // is emptied of the client's files.
    if (!common::CFileUtil::FileExists(sFolder + g_szCacheFileName) &&
        !common::CFileUtil::FileExists(sFolder + g_szFootprintListName))
        return;
    // Another installation that keeps its cache here keeps the folder as it is, and the links
    // into it.
    if (IsKeptByAnotherInstallation(sFolder))
    {
        m_vecKeptFolders.push_back(sFolder);
        return;
    }
    m_vecCacheFolders.push_back(sFolder);
    m_vecKnownCacheFolders.push_back(KnowFolder(sFolder));
}

bool CUninstall::CImpl::IsKeptByAnotherInstallation(const std::string& sFolder)
{
    for (const std::string& sClient : ReadCacheFolderClients(sFolder))
    {
        if (!m_sRegistryFolder.empty() && IsSameFolder(sClient, m_sRegistryFolder))
            continue;
        const TOtherInstallation& other = ReadOtherInstallation(sClient);
        // Losing another installation's cache is worse than leaving a folder behind.
        if (other.eState == TOtherInstallation::eUnreadable)
            return true;
        for (const std::string& sCacheDir : other.vecCacheDirs)
            if (IsAbsolutePath(sCacheDir) && IsSameFolder(sCacheDir, sFolder))
                return true;
    }
    return false;
}

const CUninstall::CImpl::TOtherInstallation& CUninstall::CImpl::ReadOtherInstallation(const std::string& sClientFolder)
{
    const std::string sKey = NormalisePathForCompare(sClientFolder);
    const auto itKnown = m_mapOtherInstallations.find(sKey);
    if (itKnown != m_mapOtherInstallations.end())
        return itKnown->second;
    TOtherInstallation& other = m_mapOtherInstallations[sKey];

    std::string sPath(sClientFolder);
    while (sPath.size() > 3 && (sPath.back() == '\\' || sPath.back() == '/'))
        sPath.pop_back();
    sPath += std::string("\\") + cszRegistryFileName;
    if (!common::CFileUtil::FileExists(sPath))
        return other;
    other.eState = TOtherInstallation::eUnreadable;

    // Read from a copy taken under the file's lock: the registry writes its file back whenever
    // it lets go, even after reads only, and another installation's file is not this one's to
    // write (nor need its folder be writable).
    char szTempFolder[MAX_PATH] = {};
    char szCopy[MAX_PATH] = {};
    const DWORD dwTempLength = ::GetTempPathA(MAX_PATH, szTempFolder);
    if (dwTempLength == 0 || dwTempLength >= MAX_PATH || !::GetTempFileNameA(szTempFolder, "tvr", 0, szCopy))
        return other;
    const std::string sCopy(szCopy);
    bool bCopied = false;
    {
        CRegistryFileLock lock(sPath);
        if (lock.IsHeld())
        {
            bCopied = ::CopyFileA(sPath.c_str(), sCopy.c_str(), FALSE) != FALSE;
            // Gone meanwhile: the installation keeps nothing.
            if (!bCopied && !common::CFileUtil::FileExists(sPath))
                other.eState = TOtherInstallation::eGone;
        }
    }
    if (bCopied)
    {
        try
        {
            registry::CBlobRegistry Registry(sCopy, true, cuOtherRegistryWaitMs);
            FindCacheDirs(Registry, false, other.vecCacheDirs);
            other.eState = TOtherInstallation::eRead;
        }
        catch (const std::exception&)
        {
            // Damaged, or not readable as a registry: counts as naming the folder.
            other.vecCacheDirs.clear();
        }
    }
    ::DeleteFileA(sCopy.c_str());
    ::DeleteFileA((sCopy + ".new").c_str());
    return other;
}

void CUninstall::CImpl::FindLinks()
{
    m_vecStartMenuLinks.clear();
    m_vecStartMenuFolders.clear();
    m_vecDesktopLinks.clear();
    try
    {
        char szPrograms[MAX_PATH] = {};
        if (common::CStaticWin32Helper::GetFolderPath(nullptr, CSIDL_PROGRAMS, nullptr, 0, szPrograms) != 0)
            throw std::runtime_error("Failed to get Start Menu folder path");
        CComInit com;
        // Another installation's client shares the folder's name, and its Start-menu link
        // lives here too: only what leads to what this uninstall removes goes.
        FindStartMenuLinks(std::string(szPrograms) + "\\Tavon", 0);
    }
    catch (const std::exception&)
    {
        m_pStartMenuError = std::current_exception();
        return;
    }
    try
    {
        char szDesktop[MAX_PATH] = {};
        if (common::CStaticWin32Helper::GetFolderPath(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, szDesktop) != 0)
            throw std::runtime_error("Failed to get desktop folder path");
        FindDesktopLinks(szDesktop);
    }
    catch (const std::exception&)
    {
        m_pDesktopError = std::current_exception();
    }
}

void CUninstall::CImpl::FindStartMenuLinks(const std::string& sFolder, unsigned uDepth)
{
    // The client keeps one folder per application below it; deeper ones are not its own.
    const unsigned cuMaxDepth = 4;
    std::vector<std::string> vecFiles;
    std::vector<std::string> vecFolders;
    WIN32_FIND_DATAA findData = {};
    HANDLE hFind = ::FindFirstFileA((sFolder + "\\*").c_str(), &findData);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const std::string sName(findData.cFileName);
        if (sName == "." || sName == "..")
            continue;
        if (!(findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            vecFiles.push_back(sFolder + "\\" + sName);
        else if (!(findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && uDepth < cuMaxDepth)
            vecFolders.push_back(sFolder + "\\" + sName);
    } while (::FindNextFileA(hFind, &findData));
    ::FindClose(hFind);

    for (const std::string& sLink : vecFiles)
    {
        std::string sTarget;
        // Not a link: the user's, it stays.
        if (ReadLinkTarget(sLink, sTarget))
            m_vecStartMenuLinks.push_back(Classify(sLink, sTarget));
    }
    for (const std::string& sSubFolder : vecFolders)
        FindStartMenuLinks(sSubFolder, uDepth + 1);
    m_vecStartMenuFolders.push_back(sFolder);
}

void CUninstall::CImpl::FindDesktopLinks(const std::string& sDesktop)
{
    WIN32_FIND_DATAA findData = {};
    HANDLE hFind = ::FindFirstFileA((sDesktop + "\\*.*").c_str(), &findData);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    struct CFindClose
    {
        HANDLE h;
        ~CFindClose() { ::FindClose(h); }
    } findClose = { hFind };

    CComInit com;
    std::string sPrevious;
    for (;;)
    {
        const std::string sName(findData.cFileName);
        // A failed advance leaves the entry as it was.
        if (sName == sPrevious)
            break;
        sPrevious = sName;
        if (sName != "." && sName != ".." && !(findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            const std::string sLink = sDesktop + "\\" + sName;
            std::string sTarget;
            if (ReadLinkTarget(sLink, sTarget))
                m_vecDesktopLinks.push_back(Classify(sLink, sTarget));
        }
        if (!::FindNextFileA(hFind, &findData))
        {
            if (::GetLastError() == ERROR_NO_MORE_FILES)
                break;
            ::MessageBoxA(nullptr, "FindNextFile failed", "Uninstaller", MB_OK);
        }
    }
}

CUninstall::CImpl::TLink CUninstall::CImpl::Classify(const std::string& sLink, const std::string& sTarget) const
{
    TLink link;
    link.sPath = sLink;
    link.sTarget = sTarget;
    const std::string sNormalised = NormaliseFolder(sTarget);
    if (sNormalised.empty())
        return link;
    // One spelling leads to one place: the folders are opened only for a target spelt
    // otherwise (a short 8.3 name, another drive letter that leads there).
    if (!m_sClientFolder.empty() && PointsIntoFolder(sTarget, { m_sClientFolder }))
    {
        link.bIntoClient = true;
        return link;
    }
    // The target and every folder above it, as they are now.
    std::vector<std::string> vecChain;
    for (std::string sPath = sNormalised;;)
    {
        const bool bRoot = IsRootFolder(sPath);
        vecChain.push_back(bRoot ? sPath : sPath.substr(0, sPath.size() - 1));
        if (bRoot || sPath.size() < 2)
            break;
        const size_t uSlash = sPath.find_last_of('\\', sPath.size() - 2);
        if (uSlash == std::string::npos || uSlash < 2)
            break;
        sPath.resize(uSlash + 1);
    }
    std::vector<TKnownFolder> vecKnown;
    for (const std::string& sPath : vecChain)
        vecKnown.push_back(KnowFolder(sPath));

    // A target of the client's folder, or the folder itself, goes with it even when it is
    // missing already: the client's folder is there, and another installation's folder is
    // another folder.
    if (m_ClientFolder.eState != TKnownFolder::eMissing)
        for (size_t u = 0; u < vecKnown.size(); ++u)
            if (IsSameFolder(vecKnown[u], m_ClientFolder))
            {
                link.bIntoClient = true;
                return link;
            }

    // A cache folder loses only the client's files, and itself only once nothing else is left:
    // whether the target goes is known once they are deleted. What is watched is what exists
    // now, the target or the folder it would lie in.
    size_t uExisting = 0;
    while (uExisting < vecKnown.size() && vecKnown[uExisting].eState == TKnownFolder::eMissing)
        ++uExisting;
    for (size_t u = uExisting; u < vecKnown.size() && !link.bWatched; ++u)
        for (const TKnownFolder& cacheFolder : m_vecKnownCacheFolders)
            if (IsSameFolder(vecKnown[u], cacheFolder))
            {
                link.bWatched = true;
                link.sWatched = vecChain[uExisting];
                link.Watched = vecKnown[uExisting];
                break;
            }
    return link;
}

bool CUninstall::CImpl::HasGone(const TLink& link)
{
    if (link.bIntoClient)
        return true;
    if (!link.bWatched)
        return false;
    const TKnownFolder Now = KnowFolder(link.sWatched);
    if (Now.eState == TKnownFolder::eMissing)
        return true;
    // Something else of that name made meanwhile is not what the link led to.
    return Now.eState == TKnownFolder::eIdentified && link.Watched.eState == TKnownFolder::eIdentified &&
           Now.Identity != link.Watched.Identity;
}

void CUninstall::CImpl::RemoveCacheFolders()
{
    // A kept folder goes with the installation that keeps it; this one no longer does.
    if (!m_sRegistryFolder.empty())
        for (const std::string& sFolder : m_vecKeptFolders)
            RemoveClientFromCacheFolderList(sFolder, m_sRegistryFolder);
    for (const std::string& sFolder : m_vecCacheFolders)
    {
        // The client's files are named by the cache file and the footprint list, which go
        // with them: what is left of them is known only from before.
        std::set<std::string> setClientFiles;
        const std::string sBase = sFolder.substr(0, sFolder.size() - 1);
        setClientFiles.insert(sFolder + g_szCacheFileName);
        setClientFiles.insert(sFolder + g_szFootprintListName);
        for (const std::string& sName : ReadFootprintNames(sBase))
            setClientFiles.insert(sFolder + sName);
        for (const std::string& sName : FindVersionChangeLists(sBase))
            setClientFiles.insert(sFolder + sName);
        std::ifstream list((sFolder + g_szFootprintListName).c_str());
        for (std::string sLine; list && std::getline(list, sLine);)
        {
            while (!sLine.empty() && (sLine.back() == '\r' || sLine.back() == '\n'))
                sLine.pop_back();
            // Only what the removal itself would take: a name below the folder.
            if (!sLine.empty() && PointsIntoFolder(sFolder + sLine, { sFolder }))
                setClientFiles.insert(sFolder + sLine);
        }
        list.close();

        if (RemoveClientFilesFromCacheFolder(sBase))
            continue;
        // A program still running from its cache folder keeps its file; the user is told.
        for (const std::string& sPath : setClientFiles)
        {
            const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
            if (dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
                m_vecReport.push_back(std::string("remains|") + sPath);
        }
    }
}

void CUninstall::CImpl::RemoveLink(const TLink& link)
{
    if (link.bIntoClient)
    {
        // What it leads to is still there while this program runs from it.
        m_vecReport.push_back("link|" + link.sPath + "|" + link.sTarget);
        return;
    }
    if (HasGone(link) && !::DeleteFileA(link.sPath.c_str()) &&
        ::GetFileAttributesA(link.sPath.c_str()) != INVALID_FILE_ATTRIBUTES)
        m_vecReport.push_back("remains|" + link.sPath);
}

void CUninstall::CImpl::RemoveShortcuts()
{
    if (m_pStartMenuError)
        std::rethrow_exception(m_pStartMenuError);
    for (const TLink& link : m_vecStartMenuLinks)
        RemoveLink(link);
    // Goes only once nothing is left in it; the uninstaller tries again once it has removed
    // the links into the client's folder.
    for (const std::string& sFolder : m_vecStartMenuFolders)
        if (!::RemoveDirectoryA(sFolder.c_str()) && ::GetFileAttributesA(sFolder.c_str()) != INVALID_FILE_ATTRIBUTES)
            m_vecReport.push_back("folder|" + sFolder);

    if (m_pDesktopError)
        std::rethrow_exception(m_pDesktopError);
    for (const TLink& link : m_vecDesktopLinks)
        RemoveLink(link);
}

void CUninstall::CImpl::WriteReport() const
{
    std::string sBytes;
    for (const std::string& sLine : m_vecReport)
        sBytes += sLine + "\r\n";
    const std::string sReport = GetClientFolder() + "\\" + SetupConstants::cszUninstallReportName;
    const std::string sTemporary = sReport + ".tmp";
    HANDLE hFile =
        ::CreateFileA(sTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        throw common::CErrorCodeException("Cannot write " + sTemporary, static_cast<uint32_t>(::GetLastError()),
                                          common::CErrorCodeException::eWin32Error);
    DWORD dwWritten = 0;
    const bool bWritten =
        sBytes.empty() || (::WriteFile(hFile, sBytes.data(), static_cast<DWORD>(sBytes.size()), &dwWritten, nullptr) &&
                           dwWritten == sBytes.size());
    const bool bClosed = ::CloseHandle(hFile) != FALSE;
    // The uninstaller takes a report that is there as whole.
    if (!bWritten || !bClosed || !::MoveFileExA(sTemporary.c_str(), sReport.c_str(), MOVEFILE_REPLACE_EXISTING))
    {
        const DWORD dwError = ::GetLastError();
        ::DeleteFileA(sTemporary.c_str());
        throw common::CErrorCodeException("Cannot write " + sReport, static_cast<uint32_t>(dwError),
                                          common::CErrorCodeException::eWin32Error);
    }
}

CUninstall::CUninstall() : m_pImpl(nullptr)
{
    m_pImpl = new CImpl(this);
}

CUninstall::~CUninstall()
{
    delete m_pImpl;
}

void CUninstall::Run()
{
    // Every link's target is found before anything goes; a link goes once what it led to has.
    m_pImpl->FindCacheFolders();
    m_pImpl->FindLinks();
    m_pImpl->RemoveCacheFolders();
    m_pImpl->RemoveShortcuts();
    m_pImpl->WriteReport();
}

std::string CUninstall::NormaliseFolder(const std::string& sFolder)
{
    std::string sPath(sFolder);
    for (char& c : sPath)
        if (c == '/')
            c = '\\';
    const bool bDrive = sPath.size() >= 3 && std::isalpha(static_cast<unsigned char>(sPath[0])) && sPath[1] == ':' &&
                        sPath[2] == '\\';
    const bool bShare = sPath.size() >= 3 && sPath[0] == '\\' && sPath[1] == '\\' && sPath[2] != '\\' &&
                        sPath[2] != '?' && sPath[2] != '.';
    if (!bDrive && !bShare)
        return std::string();
    char szFull[MAX_PATH] = {};
    const DWORD dwLength = ::GetFullPathNameA(sPath.c_str(), MAX_PATH, szFull, nullptr);
    if (dwLength == 0 || dwLength >= MAX_PATH)
        return std::string();
    std::string sFull(szFull, dwLength);
    while (sFull.size() > 1 && sFull.back() == '\\')
        sFull.pop_back();
    return sFull + "\\";
}

bool CUninstall::IsRootFolder(const std::string& sNormalisedFolder)
{
    const std::string& s = sNormalisedFolder;
    if (s.size() == 3 && s[1] == ':' && s[2] == '\\')
        return true;
    if (s.size() > 2 && s[0] == '\\' && s[1] == '\\')
    {
        // "\\server\share\": two separators after the leading pair, the second the last one.
        const size_t uServerEnd = s.find('\\', 2);
        return uServerEnd == std::string::npos || s.find('\\', uServerEnd + 1) == s.size() - 1;
    }
    return false;
}

bool CUninstall::PointsIntoFolder(const std::string& sTarget, const std::vector<std::string>& vecFolders)
{
    // The target is normalised as a folder would be, so that its last backslash shows where
    // its own name begins: "C:\Games\X\a.exe" becomes "C:\GAMES\X\A.EXE\".
    const std::string sPath = UpperCase(NormaliseFolder(sTarget));
    if (sPath.empty())
        return false;
    for (const std::string& sFolder : vecFolders)
    {
        const std::string sUpperFolder = UpperCase(sFolder);
        if (!sUpperFolder.empty() && sPath.size() >= sUpperFolder.size() &&
            sPath.compare(0, sUpperFolder.size(), sUpperFolder) == 0)
            return true;
    }
    return false;
}

} // namespace Zarn
