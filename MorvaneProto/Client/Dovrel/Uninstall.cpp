#include "MorvaneProto/Client/Dovrel/Uninstall.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "Common/Registry/BlobRegistry.h"
#include "Common/Registry/Iterators.h"
#include "Common/Registry/Key.h"
#include "Common/Registry/Registry.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Value.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"
#include "MorvaneProto/Client/Dovrel/ContentDescriptionRecordFile.h"
#include "MorvaneProto/Client/Dovrel/OtherRegistryReader.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Dovrel/RecordFile.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallReportFields.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallStopRequest.h"

#include <windows.h>

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <tuple>

namespace Zarn {

namespace {

const char* const cszClientKey = "Client";
// Each installation's registry file, in its client folder.
const char* const cszRegistryFileName = "ClientRegistry.blob";
// How long this installation's own registry file is waited for while another process holds it.
const DWORD cuOwnRegistryWaitMs = 2000;
// The Start-menu folders below the client's looked into, and the entries looked at there: the
// client keeps one folder per application, and a user may file links deeper. A folder past
// either bound is named in the report.
const unsigned cuMaxStartMenuDepth = 32;
const unsigned cuMaxStartMenuEntries = 4096;

// A line of the report: the uninstaller's own routine (UninstallReportFields.h).
std::string ReportLine(const char* szKind, std::initializer_list<std::string> fields)
{
    return UninstallReport::Line(szKind, fields);
}

// The folder of the program a command names ("\"C:\x\Uninstall.exe\" /x", or unquoted up to
// ".exe"); empty when it names none.
std::string ProgramFolderOfCommand(const std::string& sCommand)
{
    std::string sProgram;
    if (!sCommand.empty() && sCommand[0] == '"')
    {
        const size_t uClose = sCommand.find('"', 1);
        if (uClose == std::string::npos)
            return std::string();
        sProgram = sCommand.substr(1, uClose - 1);
    }
    else
    {
        std::string sUpper(sCommand);
        for (char& c : sUpper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const size_t uExe = sUpper.find(".EXE");
        if (uExe == std::string::npos)
            return std::string();
        sProgram = sCommand.substr(0, uExe + 4);
    }
    const size_t uSlash = sProgram.find_last_of("\\/");
    return uSlash == std::string::npos ? std::string() : sProgram.substr(0, uSlash);
}

// A string value of the system registry, bounded; empty when it is missing or no text.
std::string SystemRegistryText(HKEY hRoot, const char* szKey, const char* szValue)
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExA(hRoot, szKey, 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return std::string();
    char szText[2 * MAX_PATH] = {};
    DWORD dwType = 0;
    DWORD dwSize = sizeof szText - 1;
    const LONG lResult = ::RegQueryValueExA(hKey, szValue, nullptr, &dwType, reinterpret_cast<BYTE*>(szText), &dwSize);
    ::RegCloseKey(hKey);
    if (lResult != ERROR_SUCCESS || (dwType != REG_SZ && dwType != REG_EXPAND_SZ))
        return std::string();
    return std::string(szText);
}

// Appends every "CacheDir" of every user's applications of this installation's registry, in
// the registry's order, and the applications' ids (their keys' names). A user without
// applications or a "CacheDir" that is no text ends the walk with the registry's error, what
// was found until then appended.
void FindCacheDirs(registry::IRegistry& Registry, std::vector<std::string>& vecCacheDirs,
                   std::vector<std::string>& vecAppIds)
{
    registry::KeyHandle hUsers = Registry.OpenKey(GetUsersKeyName(cszClientKey));
    for (registry::CSubKeyIterator iterUser = hUsers->SubKeysBegin(); iterUser != hUsers->SubKeysEnd(); ++iterUser)
    {
        registry::KeyHandle hUser = iterUser.OpenSubKey();
        registry::KeyHandle hApps = hUser->OpenSubKey("_Apps");
        for (registry::CSubKeyIterator iterApp = hApps->SubKeysBegin(); iterApp != hApps->SubKeysEnd(); ++iterApp)
        {
            vecAppIds.push_back(iterApp.GetSubKeyName());
            registry::KeyHandle hApp = iterApp.OpenSubKey();
            for (registry::CValueIterator iterValue = hApp->ValuesBegin(); iterValue != hApp->ValuesEnd(); ++iterValue)
            {
                const registry::CValue value = iterValue.GetValue();
                if (value.GetName() == "CacheDir")
                    vecCacheDirs.push_back(value.GetStringValue());
            }
        }
    }
}

// Thrown where the uninstaller has asked the mode to stop: no std::exception, so that no step
// takes it for its own failure.
struct CStopAsked
{
};

// "X:\..." or "X:/...": a path on a drive of this machine.
bool IsDrivePath(const std::string& sPath)
{
    return sPath.size() >= 3 && std::isalpha(static_cast<unsigned char>(sPath[0])) && sPath[1] == ':' &&
           (sPath[2] == '\\' || sPath[2] == '/');
}

std::string DescribeError(const std::exception_ptr& pError)
{
    try
    {
        std::rethrow_exception(pError);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    catch (...)
    {
        return "an unknown error";
    }
}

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
    virtual ~CImpl()
    {
        if (m_hStop)
            ::CloseHandle(m_hStop);
    }
    virtual void Invariant() const {}

    void FindCacheFolders();
    void FindLinks();
    void ClassifyLinks();
    void RemoveCacheFolders();
    void FinishLeftRemovals();
    // Folders an earlier removal was emptying that stand at their names again: this
    // installation's, with or without a cache file in them now.
    std::set<std::string> m_setFinishedFolders;
    void RemoveShortcuts();
    void WriteReport() const;
    // Reports the exception being handled as a failure of what was being done.
    void NoteFailure(const std::string& sWhat);
    // Takes the uninstaller's event that asks this mode to stop, when it was started with one.
    void OpenStopEvent();
    // Throws CStopAsked once the uninstaller has asked the mode to stop; waits up to dwWaitMs for
    // that first.
    void ThrowIfStopAsked(DWORD dwWaitMs = 0);
    // Once stopped: the cache folders not removed, each "kept" with why.
    void NoteNotReached();
    // Every folder this run leaves whole and has named nowhere yet, each "kept" with why: those
    // of the cache root (another's application's, one this installation does not hold, one that
    // someone else put there) and those a value names that hold no cache the client made.
    void NoteFoldersLeftWhole();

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
        // Each absolute "CacheDir" value by its spelling (NormalisePathForCompare).
        std::set<std::string> setSpellings;
        // The values on a drive of this machine, to be looked up only where the spelling cannot
        // decide: those spelt with a short name for every folder, the others for a folder spelt
        // so. Each is looked up once (the first uLookedUp of each are), and what it is kept.
        std::vector<std::string> vecShortSpelt;
        std::vector<std::string> vecLongSpelt;
        size_t uShortLookedUp = 0;
        size_t uLongLookedUp = 0;
        std::set<std::tuple<uint32_t, uint32_t, uint32_t>> setIdentities;
        // Its "RootDir" as it stands; empty when it has none. Looked up at most once.
        std::string sRootDir;
        bool bRootLookedUp = false;
        TKnownFolder Root;
        // Why it cannot be read, in words.
        std::string sProblem;
    };
    // A cache folder being asked about, normalised, and what it and its parent are, each read
    // at most once.
    struct TAskedFolder
    {
        std::string sFolder;
        std::string sParent; // empty for a folder in a root
        TKnownFolder Known;
        bool bParentKnown = false;
        TKnownFolder Parent;
    };

    void FindCacheFolder(const std::string& sCacheDir);
    // This installation's registry file, or null when it is missing or damaged: the report
    // then says so.
    registry::RegistryHandle OpenOwnRegistry();
    // The folders in the cache root that the applications (ids as the registry's key names)
    // use by default, as its copy of the catalogue names them: where the client finds an
    // application's cache without storing where.
    std::vector<std::string> FindDefaultFolders(const std::vector<std::string>& vecAppIds);
    // Other installations of the client that links and the system's entries name.
    void FindInstallationsOnMachine();
    bool IsThisInstallation(const std::string& sClientFolder) const;
    // Why another installation keeps the folder (normalised); empty when none does.
    std::string FindKeeper(const std::string& sFolder, const TKnownFolder& Known);
    std::string AskOtherInstallation(const std::string& sClientFolder, TAskedFolder& folder, bool bListed);
    // Looks up the values not looked up yet, from uLookedUp on, counting each against the run's
    // budget (which throws past it); what each identifies is added to the installation's.
    void LookUpValues(const std::vector<std::string>& vecValues, size_t& uLookedUp, TOtherInstallation& other);
    TOtherInstallation& ReadOtherInstallation(const std::string& sClientFolder);
    void FindStartMenuLinks(const std::string& sFolder, unsigned uDepth);
    // A Start-menu folder whose links were not looked at, and why; the report names it.
    void NoteStartMenuFolderNotLookedAt(const std::string& sFolder, const std::string& sWhy);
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
    TKnownFolder m_RegistryFolder;
    // Cache folders another installation keeps, or whose list cannot be used: left whole, this
    // one only leaves their lists.
    std::vector<std::string> m_vecKeptFolders;
    // Every cache folder looked at, by spelling: each once.
    std::set<std::string> m_setSeenFolders;
    // The folders a "kept" line names already, by spelling.
    std::set<std::string> m_setNamedKept;
    // Other installations not listed in a folder (one from before the lists existed).
    std::vector<std::string> m_vecInstallationsFound;
    // Each other installation's registry file is read once, by the spelling of its folder.
    std::map<std::string, TOtherInstallation> m_mapOtherInstallations;
    // What reading them may take, all together.
    COthersBudget m_OthersBudget;

    // The uninstaller's event, or null; the candidates for cache folders (the values, then the
    // default folders) and how many were looked at, and how many cache folders were removed.
    HANDLE m_hStop = nullptr;
    std::vector<std::string> m_vecCandidates;
    size_t m_uCandidatesLookedAt = 0;
    size_t m_uFoldersDone = 0;

    // Found before anything is removed: once a target is gone, nothing tells where it was.
    std::vector<TLink> m_vecStartMenuLinks;
    std::vector<std::string> m_vecStartMenuFolders; // deepest first
    unsigned m_uStartMenuEntries = 0;
    // "failed" lines for the Start-menu folders not looked into.
    std::vector<std::string> m_vecStartMenuNotLookedAt;
    std::vector<TLink> m_vecDesktopLinks;
    // A shell folder that cannot be found, or COM that cannot start, ends the mode where the
    // links of that folder would be removed: the cache folders and the links before it still go.
    std::exception_ptr m_pStartMenuError;
    std::exception_ptr m_pDesktopError;

    // The report's lines, in the order they are written; then what came of each cache folder
    // and what failed.
    std::vector<std::string> m_vecReport;
    std::vector<std::string> m_vecOutcome;
};

CUninstall::CImpl::CImpl(CUninstall* pUninstall) : m_pUninstall(pUninstall)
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
        m_RegistryFolder = KnowFolder(m_sRegistryFolder);
    }
    catch (const std::exception&)
    {
        // Unknown, no line of a list is taken for this installation's: each is asked.
    }
    FindInstallationsOnMachine();

    // Only this installation's own registry file says which folders are its own: a folder's
    // list of installations is anyone's to write. Without the file nothing is removed.
    m_rcpRegistry = OpenOwnRegistry();
    if (!m_rcpRegistry)
        return;
    std::vector<std::string> vecCacheDirs;
    std::vector<std::string> vecAppIds;
    try
    {
        if (m_rcpRegistry->ValueExists(cszClientKey, "RootDir"))
        {
            std::string sRoot;
            m_rcpRegistry->GetStringValue(cszClientKey, "RootDir", sRoot);
            m_sRootDir = NormaliseFolder(sRoot);
        }
        FindCacheDirs(*m_rcpRegistry, vecCacheDirs, vecAppIds);
    }
    catch (const std::runtime_error&)
    {
        // A user without applications or a value of the wrong type ends the walk; the folders
        // found so far are still emptied.
    }
    m_rcpRegistry = registry::RegistryHandle();
    // Looked at once the registry file is let go: another installation's file may be waited for.
    m_vecCandidates = vecCacheDirs;
    for (const std::string& sFolder : FindDefaultFolders(vecAppIds))
        m_vecCandidates.push_back(sFolder);
    for (m_uCandidatesLookedAt = 0; m_uCandidatesLookedAt < m_vecCandidates.size(); ++m_uCandidatesLookedAt)
    {
        ThrowIfStopAsked();
        FindCacheFolder(m_vecCandidates[m_uCandidatesLookedAt]);
    }
}

registry::RegistryHandle CUninstall::CImpl::OpenOwnRegistry()
{
    const std::string sPath = GetClientFolder() + "\\" + cszRegistryFileName;
    const std::string sUnknown = ": which cache folders are this installation's is not known, so no cache folder was removed";
    if (!common::CFileUtil::FileExists(sPath))
    {
        // A client that never logged on has no catalogue and no account file either, and made
        // no cache: nothing of it is missing.
        const std::string sClient = GetClientFolder();
        const bool bUsed =
            common::CFileUtil::FileExists(sClient + "\\" + CContentDescriptionRecordFile::s_szFileName) ||
            !common::CFileUtil::FindFile(sClient, "Account_*.blob")->GetFileName().empty();
        if (bUsed)
            m_vecOutcome.push_back(ReportLine("failed", { "This installation's registry file " + sPath + " is missing" + sUnknown }));
        return registry::RegistryHandle();
    }
    try
    {
        // Opened as it is: the shared accessor would set a damaged file aside and go on with an
        // empty registry, as if this installation had no cache at all.
        return registry::RegistryHandle(new registry::CBlobRegistry(sPath, true, cuOwnRegistryWaitMs));
    }
    catch (const registry::CDamagedFileException& e)
    {
        m_vecOutcome.push_back(ReportLine(
            "failed", { "This installation's registry file " + sPath + " is damaged (" + e.what() + ")" + sUnknown }));
        return registry::RegistryHandle();
    }
}

std::vector<std::string> CUninstall::CImpl::FindDefaultFolders(const std::vector<std::string>& vecAppIds)
{
    std::vector<std::string> vecFolders;
    if (m_sRootDir.empty() || vecAppIds.empty())
        return vecFolders;
    // The catalogue the client last had, as it names each application's folder in the root.
    const std::string sCatalogue = GetClientFolder() + "\\" + CContentDescriptionRecordFile::s_szFileName;
    try
    {
        CMallocedBlock mbRecord(0, nullptr);
        if (!ReadRecordFile(sCatalogue, CContentDescriptionRecordFile::cuMaxFileSize, mbRecord))
            throw std::runtime_error("it cannot be read");
        CContentDescriptionRecord record(mbRecord.GetBlock(), mbRecord.GetSize());
        CAllAppsRecord allApps(&record);
        std::set<std::string> setSeen;
        for (const std::string& sAppId : vecAppIds)
        {
            // Decimal, as the client names the keys; anything else is no application of its.
            if (sAppId.empty() || sAppId.size() > 10 || sAppId.find_first_not_of("0123456789") != std::string::npos ||
                !setSeen.insert(sAppId).second)
                continue;
            const unsigned long long u64Id = std::stoull(sAppId);
            if (u64Id > 0xFFFFFFFFull)
                continue;
            const uint32_t uAppId = static_cast<uint32_t>(u64Id);
            uint32_t uSize = 0;
            // An application the catalogue no longer holds cannot be used by default.
            if (allApps.GetFieldData(uAppId, &uSize) == nullptr)
                continue;
            CAppRecord app(uAppId, &allApps);
            const std::string sName = app.GetInstallDirName();
            if (IsPlainFolderName(sName))
                vecFolders.push_back(m_sRootDir + sName);
        }
    }
    catch (const std::exception& e)
    {
        m_vecOutcome.push_back(ReportLine(
            "failed", { "The cache folders in " + m_sRootDir.substr(0, m_sRootDir.size() - 1) +
                        " that this installation's applications use by default were not looked at, and stay: "
                        "its copy of the catalogue, " + sCatalogue + ", cannot be used (" + e.what() + ")" }));
        vecFolders.clear();
    }
    return vecFolders;
}

void CUninstall::CImpl::FindInstallationsOnMachine()
{
    m_vecInstallationsFound.clear();
    std::vector<std::string> vecCandidates;
    std::string sProductKey = std::string(SetupConstants::cszUninstallKey) + "\\" + SetupConstants::cszProductName;
    vecCandidates.push_back(ProgramFolderOfCommand(
        SystemRegistryText(HKEY_LOCAL_MACHINE, sProductKey.c_str(), "UninstallString")));
    vecCandidates.push_back(ProgramFolderOfCommand(
        SystemRegistryText(HKEY_CURRENT_USER, SetupConstants::cszRunKey, SetupConstants::cszProductName)));
    for (const std::vector<TLink>* pLinks : { &m_vecStartMenuLinks, &m_vecDesktopLinks })
        for (const TLink& link : *pLinks)
        {
            const size_t uSlash = link.sTarget.find_last_of("\\/");
            if (uSlash != std::string::npos &&
                ::lstrcmpiA(link.sTarget.substr(uSlash + 1).c_str(), SetupConstants::cszClientExecutable) == 0)
                vecCandidates.push_back(link.sTarget.substr(0, uSlash));
        }
    std::set<std::string> setSpellings;
    for (const std::string& sCandidate : vecCandidates)
    {
        if (!IsLocalClientFolder(sCandidate) || !setSpellings.insert(NormalisePathForCompare(sCandidate)).second)
            continue;
        if (IsThisInstallation(sCandidate) ||
            (!m_sClientFolder.empty() && IsSameFolder(KnowFolder(sCandidate), m_ClientFolder)))
            continue;
        m_vecInstallationsFound.push_back(sCandidate);
    }
}

bool CUninstall::CImpl::IsThisInstallation(const std::string& sClientFolder) const
{
    return !m_sRegistryFolder.empty() && IsSameFolder(KnowFolder(sClientFolder), m_RegistryFolder);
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
        !common::CFileUtil::FileExists(sFolder + g_szFootprintListName) &&
        !m_setFinishedFolders.count(NormalisePathForCompare(sFolder)))
        return;
    if (!m_setSeenFolders.insert(NormalisePathForCompare(sFolder)).second)
        return;
    // The same folder spelt otherwise (a short 8.3 name) is looked at once.
    const TKnownFolder Known = KnowFolder(sFolder);
    for (const TKnownFolder& Found : m_vecKnownCacheFolders)
        if (IsSameFolder(Known, Found))
            return;
    // Another installation that keeps its cache here keeps the folder as it is, and the links
    // into it.
    const std::string sKeeper = FindKeeper(sFolder, Known);
    if (!sKeeper.empty())
    {
        m_vecKeptFolders.push_back(sFolder);
        m_vecOutcome.push_back(ReportLine("kept", { sFolder.substr(0, sFolder.size() - 1), sKeeper }));
        return;
    }
    m_vecCacheFolders.push_back(sFolder);
    m_vecKnownCacheFolders.push_back(Known);
}

std::string CUninstall::CImpl::FindKeeper(const std::string& sFolder, const TKnownFolder& Known)
{
    const std::string sBase = sFolder.substr(0, sFolder.size() - 1);
    const TCacheFolderClients clients = ReadCacheFolderClients(sBase);
    // Who else keeps it is not known: losing another installation's cache is worse than
    // leaving a folder behind.
    if (clients.eState == TCacheFolderClients::eUnusable)
        return "its list of installations, " + sFolder + g_szClientListName + ", cannot be used: " + clients.sProblem;
    TAskedFolder folder;
    folder.sFolder = sFolder;
    // The folder it would find an application's cache in by default: one below its root.
    const size_t uSlash = sFolder.find_last_of('\\', sFolder.size() - 2);
    if (uSlash != std::string::npos)
        folder.sParent = sFolder.substr(0, uSlash + 1);
    folder.Known = Known;
    // A listed installation uses the folder until its registry file, or its absence, says
    // otherwise.
    for (const std::string& sClient : clients.vecClients)
    {
        if (IsThisInstallation(sClient))
            continue;
        const std::string sWhy = AskOtherInstallation(sClient, folder, true);
        if (!sWhy.empty())
            return sWhy;
    }
    for (const std::string& sClient : m_vecInstallationsFound)
    {
        const std::string sWhy = AskOtherInstallation(sClient, folder, false);
        if (!sWhy.empty())
            return sWhy;
    }
    return std::string();
}

std::string CUninstall::CImpl::AskOtherInstallation(const std::string& sClientFolder, TAskedFolder& folder,
                                                    bool bListed)
{
    TOtherInstallation& other = ReadOtherInstallation(sClientFolder);
    const std::string sUnreadable =
        "the registry file of another installation of Tavon, " + sClientFolder + ", cannot be read (";
    switch (other.eState)
    {
    case TOtherInstallation::eGone:
        return std::string();
    case TOtherInstallation::eUnreadable:
        // One found only on the machine may use what lies in a root shared with it; what it
        // keeps elsewhere it names in its registry file, which cannot be read.
        if (bListed ||
            (!m_sRootDir.empty() && !folder.sParent.empty() && IsSameFolder(folder.sParent, m_sRootDir)))
            return sUnreadable + other.sProblem + ")";
        return std::string();
    case TOtherInstallation::eRead:
        break;
    }
    // Its file is anyone's who could write its folder: its values were gathered once, by their
    // spellings, and a path is looked up only where the spelling cannot decide (a short 8.3 name
    // on a drive of this machine, in the value or in the folder's own spelling); a share or
    // device path never is. Each value is looked up once in the run, within its budget.
    const std::string sKeeps = "another installation of Tavon, " + sClientFolder + ", keeps its cache there";
    const std::string sSpelling = NormalisePathForCompare(folder.sFolder);
    if (other.setSpellings.count(sSpelling) != 0)
        return sKeeps;
    // Only a folder known by its identity can be another spelling's: one that cannot be told
    // apart is known by its spelling alone.
    if (folder.Known.eState == TKnownFolder::eIdentified)
    {
        const std::tuple<uint32_t, uint32_t, uint32_t> identity(
            folder.Known.Identity.u32VolumeSerial, folder.Known.Identity.u32FileIndexHigh,
            folder.Known.Identity.u32FileIndexLow);
        try
        {
            LookUpValues(other.vecShortSpelt, other.uShortLookedUp, other);
            if (sSpelling.find('~') != std::string::npos)
                LookUpValues(other.vecLongSpelt, other.uLongLookedUp, other);
        }
        catch (const COthersBudget::CPastBound& e)
        {
            if (other.setIdentities.count(identity) != 0)
                return sKeeps;
            return sUnreadable + e.what() + ")";
        }
        if (other.setIdentities.count(identity) != 0)
            return sKeeps;
    }
    if (folder.sParent.empty() || !IsAbsolutePath(other.sRootDir))
        return std::string();
    const std::string sRootSpelling = NormalisePathForCompare(other.sRootDir);
    if (sRootSpelling == NormalisePathForCompare(folder.sParent))
        return "another installation of Tavon, " + sClientFolder + ", finds it in its cache root";
    if (!IsDrivePath(other.sRootDir) || (sRootSpelling.find('~') == std::string::npos &&
                                         NormalisePathForCompare(folder.sParent).find('~') == std::string::npos))
        return std::string();
    try
    {
        if (!other.bRootLookedUp)
        {
            m_OthersBudget.CountLookUp();
            other.Root = KnowFolder(other.sRootDir);
            other.bRootLookedUp = true;
        }
    }
    catch (const COthersBudget::CPastBound& e)
    {
        return sUnreadable + e.what() + ")";
    }
    if (!folder.bParentKnown)
    {
        folder.Parent = KnowFolder(folder.sParent);
        folder.bParentKnown = true;
    }
    if (IsSameFolder(other.Root, folder.Parent))
        return "another installation of Tavon, " + sClientFolder + ", finds it in its cache root";
    return std::string();
}

void CUninstall::CImpl::LookUpValues(const std::vector<std::string>& vecValues, size_t& uLookedUp,
                                     TOtherInstallation& other)
{
    for (; uLookedUp < vecValues.size(); ++uLookedUp)
    {
        // Many look-ups may take a while: the uninstaller's ask is not left waiting for all.
        if (uLookedUp % 64 == 0)
            ThrowIfStopAsked();
        m_OthersBudget.CountLookUp();
        const TKnownFolder Known = KnowFolder(vecValues[uLookedUp]);
        if (Known.eState == TKnownFolder::eIdentified)
            other.setIdentities.insert(std::make_tuple(Known.Identity.u32VolumeSerial, Known.Identity.u32FileIndexHigh,
                                                       Known.Identity.u32FileIndexLow));
    }
}

CUninstall::CImpl::TOtherInstallation& CUninstall::CImpl::ReadOtherInstallation(const std::string& sClientFolder)
{
    const std::string sKey = NormalisePathForCompare(sClientFolder);
    const auto itKnown = m_mapOtherInstallations.find(sKey);
    if (itKnown != m_mapOtherInstallations.end())
        return itKnown->second;
    ThrowIfStopAsked();
    TOtherInstallation& other = m_mapOtherInstallations[sKey];
    std::string sPath(sClientFolder);
    while (sPath.size() > 3 && (sPath.back() == '\\' || sPath.back() == '/'))
        sPath.pop_back();
    sPath += std::string("\\") + cszRegistryFileName;
    const SOtherRegistry read = ReadOtherRegistry(sPath, m_OthersBudget, [this](DWORD dwMs) { ThrowIfStopAsked(dwMs); });
    other.sProblem = read.sProblem;
    other.sRootDir = read.sRootDir;
    switch (read.eState)
    {
    case SOtherRegistry::eGone:
        other.eState = TOtherInstallation::eGone;
        return other;
    case SOtherRegistry::eUnreadable:
        other.eState = TOtherInstallation::eUnreadable;
        return other;
    case SOtherRegistry::eRead:
        break;
    }
    // Gathered once for every folder asked about.
    for (const std::string& sCacheDir : read.vecCacheDirs)
    {
        if (!IsAbsolutePath(sCacheDir))
            continue;
        const std::string sSpelling = NormalisePathForCompare(sCacheDir);
        if (!other.setSpellings.insert(sSpelling).second || !IsDrivePath(sCacheDir))
            continue;
        (sSpelling.find('~') != std::string::npos ? other.vecShortSpelt : other.vecLongSpelt).push_back(sCacheDir);
    }
    other.eState = TOtherInstallation::eRead;
    return other;
}

void CUninstall::CImpl::FindLinks()
{
    m_vecStartMenuLinks.clear();
    m_vecStartMenuFolders.clear();
    m_vecStartMenuNotLookedAt.clear();
    m_uStartMenuEntries = 0;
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
    std::vector<std::string> vecFiles;
    std::vector<std::string> vecFolders;
    WIN32_FIND_DATAA findData = {};
    HANDLE hFind = ::FindFirstFileA((sFolder + "\\*").c_str(), &findData);
    if (hFind == INVALID_HANDLE_VALUE)
    {
        // The client's folder may well be missing; one below it was there a moment ago.
        const DWORD dwError = ::GetLastError();
        if (uDepth > 0 || (dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND))
            NoteStartMenuFolderNotLookedAt(sFolder, "it cannot be searched (error " + std::to_string(dwError) + ")");
        return;
    }
    do
    {
        const std::string sName(findData.cFileName);
        if (sName == "." || sName == "..")
            continue;
        if (++m_uStartMenuEntries > cuMaxStartMenuEntries)
        {
            NoteStartMenuFolderNotLookedAt(sFolder, "the Start menu's Tavon folder holds more than " +
                                                        std::to_string(cuMaxStartMenuEntries) + " entries");
            ::FindClose(hFind);
            return;
        }
        const std::string sPath = sFolder + "\\" + sName;
        if (!(findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            vecFiles.push_back(sPath);
        // A folder link is not the client's; what it leads to is not looked into.
        else if (findData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            continue;
        else if (uDepth < cuMaxStartMenuDepth)
            vecFolders.push_back(sPath);
        else
            NoteStartMenuFolderNotLookedAt(sPath, "it lies more than " + std::to_string(cuMaxStartMenuDepth) +
                                                      " folders deep in the Start menu's Tavon folder");
    } while (::FindNextFileA(hFind, &findData));
    ::FindClose(hFind);

    for (const std::string& sLink : vecFiles)
    {
        std::string sTarget;
        // Not a link: the user's, it stays.
        if (ReadLinkTarget(sLink, sTarget))
        {
            m_vecStartMenuLinks.emplace_back();
            m_vecStartMenuLinks.back().sPath = sLink;
            m_vecStartMenuLinks.back().sTarget = sTarget;
        }
    }
    for (const std::string& sSubFolder : vecFolders)
        FindStartMenuLinks(sSubFolder, uDepth + 1);
    m_vecStartMenuFolders.push_back(sFolder);
}

void CUninstall::CImpl::NoteStartMenuFolderNotLookedAt(const std::string& sFolder, const std::string& sWhy)
{
    m_vecStartMenuNotLookedAt.push_back(
        ReportLine("failed", { "The links in " + sFolder + " were not looked at, and stay: " + sWhy }));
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
            {
                m_vecDesktopLinks.emplace_back();
                m_vecDesktopLinks.back().sPath = sLink;
                m_vecDesktopLinks.back().sTarget = sTarget;
            }
        }
        if (!::FindNextFileA(hFind, &findData))
        {
            if (::GetLastError() == ERROR_NO_MORE_FILES)
                break;
            ::MessageBoxA(nullptr, "FindNextFile failed", "Uninstaller", MB_OK);
        }
    }
}

void CUninstall::CImpl::ClassifyLinks()
{
    for (std::vector<TLink>* pLinks : { &m_vecStartMenuLinks, &m_vecDesktopLinks })
        for (TLink& link : *pLinks)
            link = Classify(link.sPath, link.sTarget);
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

void CUninstall::CImpl::FinishLeftRemovals()
{
    // A removal that ended half-way (this mode or an unsubscribe, ended meanwhile) is finished
    // first: a folder it gives its name back is then found there as any other, and one it removes
    // is reported gone only now that nothing of it stays anywhere.
    for (const TLeftRemoval& Left : Zarn::FinishLeftRemovals())
    {
        if (Left.bGone)
        {
            m_vecOutcome.push_back(ReportLine("removed", { Left.sFolder }));
            continue;
        }
        for (const std::string& sPath : Left.Outcome.vecHeld)
            m_vecReport.push_back(ReportLine("remains", { sPath }));
        for (const std::string& sProblem : Left.Outcome.vecProblems)
            m_vecOutcome.push_back(ReportLine("failed", { sProblem }));
        // One at its name again is removed (or named) below as any other.
        if (Left.bFinished)
            m_setFinishedFolders.insert(NormalisePathForCompare(Left.sFolder));
        else if (!Left.Outcome.vecLeft.empty())
            m_vecOutcome.push_back(ReportLine("left", { Left.sFolder, DescribeLeftInFolder(Left.Outcome) }));
    }
}

void CUninstall::CImpl::RemoveCacheFolders()
{
    // A kept folder goes with the installation that keeps it; this one no longer does.
    if (!m_sRegistryFolder.empty())
        for (const std::string& sFolder : m_vecKeptFolders)
            RemoveClientFromCacheFolderList(sFolder, m_sRegistryFolder);
    for (m_uFoldersDone = 0; m_uFoldersDone < m_vecCacheFolders.size(); ++m_uFoldersDone)
    {
        ThrowIfStopAsked();
        const std::string& sFolder = m_vecCacheFolders[m_uFoldersDone];
        // A folder is reported gone only when it is; otherwise the report names what stays in
        // it, and why what the client would have deleted stays.
        const std::string sBase = sFolder.substr(0, sFolder.size() - 1);
        TCacheFolderRemoval Outcome;
        if (RemoveClientFilesFromCacheFolder(sBase, &Outcome))
        {
            m_vecOutcome.push_back(ReportLine("removed", { sBase }));
            // How it went, where it was not out of other users' reach.
            for (const std::string& sProblem : Outcome.vecProblems)
                m_vecOutcome.push_back(ReportLine("failed", { sProblem }));
            continue;
        }
        // A program still running from its cache folder keeps its file; the user is told.
        for (const std::string& sPath : Outcome.vecHeld)
            m_vecReport.push_back(ReportLine("remains", { sPath }));
        for (const std::string& sProblem : Outcome.vecProblems)
            m_vecOutcome.push_back(ReportLine("failed", { sProblem }));
        if (!Outcome.vecLeft.empty())
            m_vecOutcome.push_back(ReportLine("left", { sBase, DescribeLeftInFolder(Outcome) }));
        else if (Outcome.vecProblems.empty() && Outcome.vecHeld.empty())
            m_vecOutcome.push_back(ReportLine("failed", { sBase + " could not be removed" }));
    }
}

void CUninstall::CImpl::RemoveLink(const TLink& link)
{
    if (link.bIntoClient)
    {
        // What it leads to is still there while this program runs from it.
        m_vecReport.push_back(ReportLine("link", { link.sPath, link.sTarget }));
        return;
    }
    if (HasGone(link) && !::DeleteFileA(link.sPath.c_str()) &&
        ::GetFileAttributesA(link.sPath.c_str()) != INVALID_FILE_ATTRIBUTES)
        m_vecReport.push_back(ReportLine("remains", { link.sPath }));
}

void CUninstall::CImpl::RemoveShortcuts()
{
    if (m_pStartMenuError)
        m_vecOutcome.push_back(ReportLine(
            "failed", { "The links in the Start menu were not looked at: " + DescribeError(m_pStartMenuError) }));
    m_vecOutcome.insert(m_vecOutcome.end(), m_vecStartMenuNotLookedAt.begin(), m_vecStartMenuNotLookedAt.end());
    for (const TLink& link : m_vecStartMenuLinks)
        RemoveLink(link);
    // Goes only once nothing is left in it; the uninstaller tries again once it has removed
    // the links into the client's folder.
    for (const std::string& sFolder : m_vecStartMenuFolders)
        if (!::RemoveDirectoryA(sFolder.c_str()) && ::GetFileAttributesA(sFolder.c_str()) != INVALID_FILE_ATTRIBUTES)
            m_vecReport.push_back(ReportLine("folder", { sFolder }));

    if (m_pDesktopError)
        m_vecOutcome.push_back(ReportLine(
            "failed", { "The links on the desktop were not looked at: " + DescribeError(m_pDesktopError) }));
    for (const TLink& link : m_vecDesktopLinks)
        RemoveLink(link);
}

void CUninstall::CImpl::OpenStopEvent()
{
    // Started otherwise, nothing asks it to stop.
    m_hStop = UninstallStopRequest::Take();
}

void CUninstall::CImpl::ThrowIfStopAsked(DWORD dwWaitMs)
{
    if (!m_hStop)
    {
        if (dwWaitMs > 0)
            ::Sleep(dwWaitMs);
        return;
    }
    if (::WaitForSingleObject(m_hStop, dwWaitMs) == WAIT_OBJECT_0)
        throw CStopAsked();
}

void CUninstall::CImpl::NoteNotReached()
{
    const std::string sWhy = "the uninstall was asked to stop before it reached it";
    // The folders found and not removed, then those not looked at yet: each existing one that
    // holds a cache the client made.
    std::vector<std::string> vecNotReached;
    for (size_t u = m_uFoldersDone; u < m_vecCacheFolders.size(); ++u)
        vecNotReached.push_back(m_vecCacheFolders[u]);
    for (size_t u = m_uCandidatesLookedAt; u < m_vecCandidates.size(); ++u)
    {
        const std::string sFolder = NormaliseFolder(m_vecCandidates[u]);
        if (!sFolder.empty() && !IsRootFolder(sFolder) &&
            (common::CFileUtil::FileExists(sFolder + g_szCacheFileName) ||
             common::CFileUtil::FileExists(sFolder + g_szFootprintListName)) &&
            std::find(vecNotReached.begin(), vecNotReached.end(), sFolder) == vecNotReached.end())
            vecNotReached.push_back(sFolder);
    }
    for (const std::string& sFolder : vecNotReached)
    {
        m_setNamedKept.insert(NormalisePathForCompare(sFolder));
        m_vecOutcome.push_back(ReportLine("kept", { sFolder.substr(0, sFolder.size() - 1), sWhy }));
    }
    m_vecOutcome.push_back(ReportLine(
        "failed", { "The uninstall was asked to stop before it removed the links in the Start menu and on the "
                    "desktop: they stay" }));
}

void CUninstall::CImpl::NoteFoldersLeftWhole()
{
    // Named already: the cache folders this run took as its own (removed, left, failed or not
    // reached) and those kept for another installation or not reached.
    std::set<std::string> setNamed = m_setNamedKept;
    for (const std::vector<std::string>* pFolders : { &m_vecCacheFolders, &m_vecKeptFolders })
        for (const std::string& sFolder : *pFolders)
            setNamed.insert(NormalisePathForCompare(sFolder));
    std::set<std::string> setCandidates;
    std::vector<std::string> vecLeftWhole;
    for (const std::string& sCandidate : m_vecCandidates)
    {
        const std::string sFolder = NormaliseFolder(sCandidate);
        if (sFolder.empty() || IsRootFolder(sFolder) || (!m_sRootDir.empty() && IsSameFolder(sFolder, m_sRootDir)))
            continue;
        setCandidates.insert(NormalisePathForCompare(sFolder));
        if (common::CFileUtil::DirectoryExists(sFolder.substr(0, sFolder.size() - 1)))
            vecLeftWhole.push_back(sFolder);
    }
    const size_t cuMaxRootEntries = 4096;
    if (!m_sRootDir.empty())
    {
        const CHeldFolder Root(m_sRootDir.substr(0, m_sRootDir.size() - 1), false);
        std::vector<CHeldFolder::TEntry> vecEntries;
        bool bComplete = true;
        if (Root.State() == CHeldFolder::eHeld && CHeldFolder::List(Root.Handle(), cuMaxRootEntries, &vecEntries, &bComplete))
        {
            for (const CHeldFolder::TEntry& Entry : vecEntries)
                if (Entry.dwAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    vecLeftWhole.push_back(m_sRootDir + Entry.sName + "\\");
            if (!bComplete)
                m_vecOutcome.push_back(ReportLine(
                    "failed", { "The cache root " + m_sRootDir.substr(0, m_sRootDir.size() - 1) + " holds more than " +
                                std::to_string(cuMaxRootEntries) +
                                " entries: the folders past them stay as they are, and are not named here" }));
        }
    }
    for (const std::string& sFolder : vecLeftWhole)
    {
        if (!setNamed.insert(NormalisePathForCompare(sFolder)).second)
            continue;
        const bool bValue = setCandidates.count(NormalisePathForCompare(sFolder)) != 0;
        m_vecOutcome.push_back(ReportLine(
            "kept", { sFolder.substr(0, sFolder.size() - 1),
                      bValue ? "it holds no cache that Tavon made: what is in it is not Tavon's"
                             : "it is not this installation's: none of its applications keeps its cache there" }));
    }
}

void CUninstall::CImpl::NoteFailure(const std::string& sWhat)
{
    m_vecOutcome.push_back(ReportLine("failed", { sWhat + ": " + DescribeError(std::current_exception()) }));
}

void CUninstall::CImpl::WriteReport() const
{
    std::string sBytes;
    for (const std::vector<std::string>* pLines : { &m_vecReport, &m_vecOutcome })
        for (const std::string& sLine : *pLines)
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
    // The links name other installations too, which may keep a cache folder. A step that fails
    // is reported, and the steps after it still run: the uninstaller goes on only with a report.
    CImpl& r = *m_pImpl;
    r.OpenStopEvent();
    try
    {
        try
        {
            r.FinishLeftRemovals();
        }
        catch (...)
        {
            r.NoteFailure("The removals an earlier run left were not finished");
        }
        try
        {
            r.FindLinks();
        }
        catch (const CStopAsked&)
        {
            throw;
        }
        catch (...)
        {
            r.NoteFailure("The links were not looked at");
        }
        bool bFoldersFound = false;
        try
        {
            r.FindCacheFolders();
            bFoldersFound = true;
        }
        catch (const CStopAsked&)
        {
            throw;
        }
        catch (...)
        {
            r.NoteFailure("The cache folders were not looked at");
        }
        try
        {
            r.ClassifyLinks();
            if (bFoldersFound)
                r.RemoveCacheFolders();
            r.ThrowIfStopAsked();
            r.RemoveShortcuts();
        }
        catch (const CStopAsked&)
        {
            throw;
        }
        catch (...)
        {
            r.NoteFailure("The uninstall stopped");
        }
    }
    catch (const CStopAsked&)
    {
        // Asked by the uninstaller, whose time is up: what was not reached stays, and the
        // report says so.
        r.NoteNotReached();
    }
    try
    {
        r.NoteFoldersLeftWhole();
    }
    catch (...)
    {
        r.NoteFailure("The folders left whole were not all named");
    }
    r.WriteReport();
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
