#include "MorvaneProto/Client/Dovrel/CacheManager.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CountedPtr.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32StructuredExceptions.h"
#include "Common/Network/SocketWait.h"
#include "Common/Registry/Iterators.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Framework/WaitCursor.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheAccount.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/DiskWork.h"
#include "MorvaneProto/Client/Dovrel/CachePropertiesDlg.h"
#include "MorvaneProto/Client/Dovrel/CacheProvider.h"
#include "MorvaneProto/Client/Dovrel/CacheRepairRun.h"
#include "MorvaneProto/Client/Dovrel/CacheUserInterface.h"
#include "MorvaneProto/Client/Dovrel/Converter.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Dovrel/UserFilesVersion.h"
#include "MorvaneProto/Client/Dovrel/WorkerThread.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Common/Inc/ContentException.h"

#include <windows.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zarn {

namespace {

const uint32_t cuCreatedDataBlockSize = 8192;
const DWORD cuWatchPollMs = 100;
const int cnWatchOpenAttempts = 200;
const int cnWatchStallPolls = 100;
// A creation that has not ended by then is given up (it goes on alone, with its own copy
// of everything it uses); so is a watcher whose question the user leaves unanswered.
const DWORD cuCreateWaitMs = 30 * 60 * 1000;
const DWORD cuWatchWaitMs = 10 * 60 * 1000;
// The server's answer on the current version is awaited this long, in steps that look at Cancel.
const DWORD cuVersionQueryWaitMs = 30 * 1000;
const DWORD cuVersionQueryStepMs = 100;
// A question given up is stopped, and its end awaited this long: its server waits end at once
// with the stop, and a question left running would still be inside the network code when the
// process ends (whose exit takes the sockets and the statics from under it).
const DWORD cuVersionQueryStopMs = 10 * 1000;
const char* const cszCacheFileName = "zcache.zcf";
const char* const cszCreatingStatus = "Creating cache...";

typedef arg::counted_ptr<CCacheLoaderThread> TLoaderPtr;

bool Contains(const std::vector<uint32_t>& vec, uint32_t uId)
{
    return std::find(vec.begin(), vec.end(), uId) != vec.end();
}

void Remove(std::vector<uint32_t>& vec, uint32_t uId)
{
    vec.erase(std::remove(vec.begin(), vec.end(), uId), vec.end());
}

typedef std::function<bool(const std::string& sFolder)> TFolderIsFree;

// A name for a new cache folder below sParent that the client will accept: sName itself, else
// the first of "sName 2", "sName 3", ... whose folder is free for a cache. Empty when none is.
std::string FreeCacheFolderName(const std::string& sParent, const std::string& sName, const TFolderIsFree& fnIsFree)
{
    if (sName.empty())
        return std::string();
    for (uint32_t u = 1; u < 100; ++u)
    {
        const std::string sCandidate = u == 1 ? sName : sName + " " + std::to_string(u);
        if (IsPlainFolderName(sCandidate) && fnIsFree(sParent + "\\" + sCandidate))
            return sCandidate;
    }
    return std::string();
}

// The folder itself when the client may make a cache there, else a free one beside it.
std::string FreeCacheFolder(const std::string& sFolder, const TFolderIsFree& fnIsFree)
{
    if (fnIsFree(sFolder))
        return sFolder;
    const size_t uSlash = sFolder.find_last_of("\\/");
    if (uSlash == std::string::npos || uSlash + 1 == sFolder.size())
        return sFolder;
    const std::string sParent = sFolder.substr(0, uSlash);
    const std::string sName = FreeCacheFolderName(sParent, sFolder.substr(uSlash + 1), fnIsFree);
    return sName.empty() ? sFolder : sParent + "\\" + sName;
}

// A path stands on a line of its own: the box breaks a line wherever the system's line
// breaking allows, and under Wine that is also inside a path ("C:" | "\Games"), so a path
// that follows words on a line comes out broken.
std::string FolderRefusal(const std::string& sFolder, ECacheFolderUse eUse, const TApp& App)
{
    const char* szWhy = "already holds other files.";
    if (eUse == ECacheFolderUse::eOtherApplication)
        szWhy = "holds the cache of another application.";
    else if (eUse == ECacheFolderUse::eUnreadableCache)
        szWhy = "holds a cache file that cannot be read, which may be another application's.";
    else if (eUse == ECacheFolderUse::eLink)
        szWhy = "is a link to another place (a symbolic link, a junction or another reparse point), or cannot be "
                "looked at: what the client made or deleted in it would be made or deleted there.";
    return "The folder\n" + sFolder + "\n" + szWhy + " Please choose a new or empty folder for the cache of " +
           App.Name + ".";
}

std::string SizeText(uint32_t uMB)
{
    return std::to_string(uMB) + " MB";
}

// The catalogue's cache sizes are the server's: a pair the size dialog cannot offer ends what
// needs it with the reason, never with the dialog's own checks.
void RequireUsableCacheLimits(const TApp& App)
{
    if (!App.HasUsableCacheLimits())
        throw std::runtime_error("The cache of " + App.Name + " cannot be set up: the cache sizes the server gives for "
                                 "it (" + std::to_string(App.MinCacheFileSizeMB) + " MB to " +
                                 std::to_string(App.MaxCacheFileSizeMB) + " MB) are not usable.");
}

// Waits for a thread and closes its handle; false (handle still closed) after the limit.
bool JoinThread(HANDLE hThread, DWORD dwLimitMs)
{
    const bool bEnded = ::WaitForSingleObject(hThread, dwLimitMs) == WAIT_OBJECT_0;
    ::CloseHandle(hThread);
    return bEnded;
}

// A launch's look at its cache waits on the disk at each of its steps (the registry file, the
// cache folder, the list of installations and the drive a line names, the cache file's header):
// on a loaded disk each of them keeps the window waiting. So they run off the window's thread,
// as the opening's work does, under the loading dialog should they take long (its Cancel
// throws CUserCancelledException). The work gets only copies and counted references.
template <typename TResult>
TResult OffTheWindowsThread(const std::string& sAppName, const std::function<TResult()>& fnWork)
{
    const std::shared_ptr<TResult> pResult = std::make_shared<TResult>();
    CCacheOpeningThread::TShow Show;
    Show.sAppName = sAppName;
    Show.sStatus = "Checking cache...";
    Show.uKind = CInstallDlg::eKindLoading;
    CCacheOpeningThread::Run(Show, [pResult, fnWork](const TServerReadAbortPtr&) { *pResult = fnWork(); });
    return *pResult;
}

// The stored cache folder while it exists, else the default one below the root. Any thread.
std::string StoredOrDefaultCacheDir(registry::IRegistry& rRegistry, const std::string& sAppKey,
                                    const std::string& sRootDir, const TApp& App)
{
    std::string sCacheDir;
    if (rRegistry.ValueExists(sAppKey, "CacheDir"))
        rRegistry.GetStringValue(sAppKey, "CacheDir", sCacheDir);
    if (sCacheDir.empty() || !common::CFileUtil::DirectoryExists(sCacheDir))
    {
        // The name comes from the catalogue: it may name one folder below the root, no more.
        if (!IsPlainFolderName(App.InstallDirName))
            throw std::runtime_error("The cache folder name \"" + App.InstallDirName + "\" of " + App.Name +
                                     " is not a plain folder name");
        // Not stored: the folder becomes the application's only when a cache is made there.
        sCacheDir = sRootDir + "\\" + App.InstallDirName;
    }
    return sCacheDir;
}

// The uninstall mode of another installation that keeps a cache in the same folder leaves the
// folder to this one only once it is listed there. Listed at every check, so an installation
// made before the list existed notes itself too. Any thread; false when it is not listed.
bool NoteThisInstallationIn(const std::string& sCacheDir)
{
    std::string sClientFolder;
    try
    {
        sClientFolder = GetClientFolder();
    }
    catch (const std::exception&)
    {
    }
    return !sClientFolder.empty() && NoteClientInCacheFolder(sCacheDir, sClientFolder);
}

// Whether the client may make the application's cache in sFolder. Any thread.
ECacheFolderUse CheckFolderForApp(const registry::RegistryHandle& rcpRegistry, const std::string& sRootRegKey,
                                  ICacheProvider& Provider, const std::string& sFolder, uint32_t uAppId,
                                  const std::string& sOwnFolder)
{
    const ECacheFolderOwner eOwner = CCacheFolderOwners(rcpRegistry, sRootRegKey).FindOwner(sFolder, uAppId, sOwnFolder);
    if (eOwner == ECacheFolderOwner::eAnotherApplication)
        return ECacheFolderUse::eOtherApplication;
    const bool bOwnFolder = eOwner == ECacheFolderOwner::eThisApplication;
    return CheckFolderForCache(sFolder, uAppId, bOwnFolder, [&](uint32_t* puAppId) {
        try
        {
            ICache::TCacheDesc Desc = {};
            if (!Provider.GetCacheFileDescriptor(sFolder, &Desc))
                return false;
            *puAppId = Desc.u32AppId;
            return true;
        }
        catch (const CCacheException&)
        {
            return false;
        }
    });
}

// JoinThread for the window's thread: the thread awaited may still be inside a request to a
// server, so the window goes on answering and painting meanwhile.
bool JoinThreadAnsweringWindows(HANDLE hThread, DWORD dwLimitMs)
{
    const bool bEnded = WaitAnsweringWindows(hThread, dwLimitMs) == WAIT_OBJECT_0;
    ::CloseHandle(hThread);
    return bEnded;
}

// A question to the server about an application's current version, on a thread of its own: a
// wait for it can be given up (Cancel, a server that does not answer), and the question is then
// stopped; it holds this record, so that one that outlives even the wait for its stop still
// finds it.
struct TVersionQuery
{
    ICacheAccount::TCurrentVersionQuery m_fnQuery;
    uint32_t m_uAppId = 0;
    // Fired when the question is given up: its socket waits end at once.
    CServerReadAbort m_Stop;
    // Written by the question's thread before it ends; read only after that end was seen.
    bool m_bAnswered = false;
    uint32_t m_uVersionId = 0;
    std::string m_sError;
};
typedef std::shared_ptr<TVersionQuery> TVersionQueryPtr;

unsigned __stdcall VersionQueryThreadProc(void* pArg)
{
    ASSERT_PRE_CONDITION("NonNullArg", pArg != nullptr);
    TVersionQueryPtr pQuery = TakeThreadArg<TVersionQuery>(pArg);
    CStructuredExceptionTranslatorScope translator;
    try
    {
        const common::CSocketAbortScope stop(pQuery->m_Stop.Event());
        pQuery->m_uVersionId = pQuery->m_fnQuery(pQuery->m_uAppId);
        pQuery->m_bAnswered = true;
    }
    catch (const std::exception& e)
    {
        pQuery->m_sError = e.what();
    }
    catch (const CContentException& e)
    {
        pQuery->m_sError = e.GetMessageText();
    }
    catch (...)
    {
        pQuery->m_sError = "Unknown exception";
    }
    return 0;
}

// What the creation's three threads share. Held by each thread, so that a thread that
// outlives the wait for it still finds it.
struct TCreateCacheThreadArgs
{
    std::shared_ptr<CInstallDlg> m_pInstallDlg;
    TApp m_App;
    std::string m_sCacheDir;
    std::string m_sUser;
    uint32_t m_uSelectedCreateCacheSize = 0;
    // The server tells the version to make; without its answer, the fallback is made.
    ICacheAccount::TCurrentVersionQuery m_fnCurrentVersion;
    // Where the user's files' version is read, for the fallback (FallbackVersion).
    registry::RegistryHandle m_rcpRegistry;
    std::string m_sRootRegKey;
    // What was made, for the log: the version, and why the server's answer was not used.
    uint32_t m_uMadeVersionId = 0;
    std::string m_sVersionQueryError;
    ICacheProvider* m_pProvider = nullptr;
    ICacheUserInterface* m_pUserInterface = nullptr;
    CRITICAL_SECTION m_csError;
    std::string m_sError;
    std::atomic<bool> m_bAbandonWatch{ false };
    // The user asked to stop: Cancel in the dialog or No to waiting longer.
    std::atomic<bool> m_bUserAborted{ false };
    // Fired when the user stops the creation: its wait for a server that stays silent ends at
    // once, so the creation lets go of the cache's lock and its file can be deleted.
    TServerReadAbortPtr m_pReadAbort = std::make_shared<CServerReadAbort>();
    // The creation failed after that stop: its failure is the stop's, not one to report.
    std::atomic<bool> m_bFailedAfterStop{ false };

    TCreateCacheThreadArgs() { ::InitializeCriticalSection(&m_csError); }
    ~TCreateCacheThreadArgs() { ::DeleteCriticalSection(&m_csError); }
    void SetError(const std::string& sError)
    {
        CCriticalSectionLock lock(&m_csError);
        m_sError = sError;
    }
    std::string GetError()
    {
        CCriticalSectionLock lock(&m_csError);
        return m_sError;
    }
};
typedef std::shared_ptr<TCreateCacheThreadArgs> TCreateArgsPtr;

unsigned __stdcall CacheSizeWatchThreadProc(void* pArg)
{
    ASSERT_PRE_CONDITION("NonNullArg", pArg != nullptr);
    TCreateArgsPtr pArgs = TakeThreadArg<TCreateCacheThreadArgs>(pArg);
    ASSERT_PRE_CONDITION("NonZeroSize", pArgs->m_uSelectedCreateCacheSize != 0);

    const std::string sPath = pArgs->m_sCacheDir + "\\" + cszCacheFileName;
    HANDLE hFile = INVALID_HANDLE_VALUE;
    try
    {
        for (int i = 0; i < cnWatchOpenAttempts && hFile == INVALID_HANDLE_VALUE; ++i)
        {
            if (pArgs->m_bAbandonWatch)
                return 0;
            hFile = ::CreateFileA(sPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
            if (hFile == INVALID_HANDLE_VALUE)
                ::Sleep(cuWatchPollMs);
        }
        if (hFile == INVALID_HANDLE_VALUE)
            throw common::CErrorCodeException("Failed to open file " + sPath, common::CErrorCodeException::eWin32Error);

        const uint32_t uFinalMB = pArgs->m_uSelectedCreateCacheSize >> 20;
        DEBUG_ASSERT(uFinalMB != 0);
        uint32_t uCurrentMB = 0;
        int nStalls = 0;
        CInstallDlg& rDlg = *pArgs->m_pInstallDlg;
        while (uCurrentMB != uFinalMB && uFinalMB != 0)
        {
            if (rDlg.IsCancelled() || pArgs->m_bAbandonWatch || pArgs->m_bUserAborted)
                break;
            const uint32_t uPreviousMB = uCurrentMB;
            LARGE_INTEGER liSize = {};
            if (!::GetFileSizeEx(hFile, &liSize))
                throw common::CErrorCodeException("Invalid file size for " + sPath,
                                                  common::CErrorCodeException::eWin32Error);
            const uint64_t u64MB = static_cast<uint64_t>(liSize.QuadPart) >> 20;
            uCurrentMB = u64MB > uFinalMB ? uFinalMB : static_cast<uint32_t>(u64MB);
            if (uCurrentMB == uPreviousMB)
            {
                if (++nStalls == cnWatchStallPolls)
                {
                    if (pArgs->m_pUserInterface->ShowMessage(
                            "Creating the cache has taken longer than expected.\nWould you like to continue waiting?",
                            MB_YESNO) == IDYES)
                    {
                        nStalls = 0;
                    }
                    else
                    {
                        // No stops the creation: the dialog goes now, the file once the
                        // creation has let go of it.
                        pArgs->m_bUserAborted = true;
                        rDlg.PostCancel();
                        throw std::runtime_error("user aborted");
                    }
                }
            }
            else
            {
                nStalls = 0;
            }
            const uint32_t uPercent = static_cast<uint32_t>(static_cast<uint64_t>(uCurrentMB) * 100 / uFinalMB);
            // Whole, however long the name: the dialog shortens the name, never the figures.
            rDlg.PostStatus(pArgs->m_App.Name + " cache : (" + std::to_string(uPercent) + "% completed)");
            rDlg.SetPercent(uPercent);
            ::Sleep(cuWatchPollMs);
        }
    }
    catch (const std::exception& e)
    {
        pArgs->SetError(FailureText(e));
    }
    catch (...)
    {
        pArgs->SetError("Unknown exception");
    }
    if (hFile != INVALID_HANDLE_VALUE)
        ::CloseHandle(hFile);
    return 0;
}

// Without the server's answer: the catalogue's version, never older than the user's files.
uint32_t FallbackVersion(const TCreateCacheThreadArgs& Args)
{
    return CUserFilesVersion(*Args.m_rcpRegistry, Args.m_sRootRegKey, Args.m_sUser, Args.m_App.AppId)
        .VersionToMakeWithoutServer(Args.m_App.CurVersionId);
}

// The version a new cache is made at: the server's current one, as a launch would open it. A
// process's catalogue may be older than what a launch elsewhere already brought the user's files
// to; a cache made at that older version would have the next launch convert them again.
uint32_t VersionToMake(TCreateCacheThreadArgs& Args, CInstallDlg& rDlg)
{
    if (!Args.m_fnCurrentVersion)
    {
        Args.m_sVersionQueryError = "no server to ask";
        return FallbackVersion(Args);
    }
    TVersionQueryPtr pQuery = std::make_shared<TVersionQuery>();
    pQuery->m_fnQuery = Args.m_fnCurrentVersion;
    pQuery->m_uAppId = Args.m_App.AppId;
    HANDLE hQuery = StartThreadWith(&VersionQueryThreadProc, pQuery);
    if (!hQuery)
    {
        Args.m_sVersionQueryError = "its thread did not start";
        return FallbackVersion(Args);
    }
    bool bEnded = false;
    for (DWORD dwWaited = 0; !bEnded && dwWaited < cuVersionQueryWaitMs; dwWaited += cuVersionQueryStepMs)
    {
        if (rDlg.IsCancelled() || Args.m_bUserAborted)
        {
            pQuery->m_Stop.Fire();
            Args.m_pReadAbort->Fire();
            JoinThread(hQuery, cuVersionQueryStopMs);
            throw CUserCancelledException("user aborted");
        }
        bEnded = ::WaitForSingleObject(hQuery, cuVersionQueryStepMs) == WAIT_OBJECT_0;
    }
    if (!bEnded)
    {
        pQuery->m_Stop.Fire();
        JoinThread(hQuery, cuVersionQueryStopMs);
        Args.m_sVersionQueryError = "the server did not answer in time";
        return FallbackVersion(Args);
    }
    ::CloseHandle(hQuery);
    if (!pQuery->m_bAnswered)
    {
        Args.m_sVersionQueryError = pQuery->m_sError;
        return FallbackVersion(Args);
    }
    return pQuery->m_uVersionId;
}

unsigned __stdcall CreateCacheThreadProc(void* pArg)
{
    ASSERT_PRE_CONDITION("NonNullArg", pArg != nullptr);
    TCreateArgsPtr pArgs = TakeThreadArg<TCreateCacheThreadArgs>(pArg);
    CInstallDlg& rDlg = *pArgs->m_pInstallDlg;
    CInstallDlg::CCancelGuard guard(rDlg);
    HANDLE hWatcher = nullptr;
    try
    {
        rDlg.ReleaseDisplayThread(cszCreatingStatus, CInstallDlg::eKindBuilding, 0);
        // Before the watcher, whose wait for the file to appear is short.
        pArgs->m_uMadeVersionId = VersionToMake(*pArgs, rDlg);
        hWatcher = StartThreadWith(&CacheSizeWatchThreadProc, pArgs);
        if (!hWatcher)
        {
            throw common::CErrorCodeException("Failed to launch cache watch thread",
                                              common::CErrorCodeException::eErrnoError);
        }
        std::unique_ptr<ICache> pCache;
        try
        {
            pCache.reset(pArgs->m_pProvider->CreateCacheAbortable(
                pArgs->m_sCacheDir, pArgs->m_uSelectedCreateCacheSize, cuCreatedDataBlockSize, pArgs->m_App.AppId,
                pArgs->m_uMadeVersionId, pArgs->m_sUser, true, pArgs->m_pReadAbort));
        }
        catch (...)
        {
            pArgs->m_bAbandonWatch = true;
            throw;
        }
        // The file is complete: the watcher has nothing left to show.
        pArgs->m_bAbandonWatch = true;
        HANDLE hJoin = hWatcher;
        hWatcher = nullptr;
        JoinThread(hJoin, cuWatchWaitMs);
        pArgs->SetError(std::string());
        if (!pArgs->m_bUserAborted && !rDlg.IsCancelled())
        {
            guard.Dismiss();
            rDlg.PostOk();
        }
        // Closes the new file cleanly before anyone looks at it.
        pCache.reset();
    }
    catch (const std::exception& e)
    {
        pArgs->SetError(FailureText(e));
    }
    catch (const CContentException& e)
    {
        pArgs->SetError(e.GetMessageText());
    }
    catch (...)
    {
        pArgs->SetError("Unknown exception");
    }
    if (!pArgs->GetError().empty() && pArgs->m_pReadAbort->IsFired())
        pArgs->m_bFailedAfterStop = true;
    if (hWatcher)
    {
        pArgs->m_bAbandonWatch = true;
        JoinThread(hWatcher, cuWatchWaitMs);
    }
    return 0;
}

} // namespace

class CCacheManager::CImpl
{
public:
    CImpl(CCacheManager* pOwner, ICacheAccount* pAccount, const TCallbackInfo& RolloverCallbackInfo,
          ICacheProvider& Provider, ICacheUserInterface& UserInterface, const registry::RegistryHandle& rcpRegistry)
        : m_pOwner(pOwner), m_pAccount(pAccount), m_rcpRegistry(rcpRegistry), m_uNumAppsLoading(0),
          m_uNumGreedyAppsRunning(0), m_RolloverCallbackInfo(RolloverCallbackInfo), m_bAbandonWatch(false),
          m_Provider(Provider), m_UserInterface(UserInterface), m_pAllContext(nullptr)
    {
        ::InitializeCriticalSection(&m_csManager);
        ::InitializeCriticalSection(&m_csCount);
        ::InitializeCriticalSection(&m_csInvoke);
        try
        {
            m_rcpLog = CActivityLog::GetInstance();
            m_pAllContext = m_rcpLog->RegisterContext("All", m_rcpLog->RegisterGroup("CacheManager"));
        }
        catch (const std::exception&)
        {
            m_pAllContext = nullptr;
        }
    }
    virtual ~CImpl()
    {
        ::DeleteCriticalSection(&m_csInvoke);
        ::DeleteCriticalSection(&m_csCount);
        ::DeleteCriticalSection(&m_csManager);
    }
    virtual void Invariant() const {}

    void Log(const char* szFormat, ...)
    {
        if (!m_pAllContext)
            return;
        char szLine[1024];
        va_list args;
        va_start(args, szFormat);
        std::vsnprintf(szLine, sizeof szLine, szFormat, args);
        va_end(args);
        m_pAllContext->LogFormat("%s", szLine);
    }

    std::string UserKey() { return GetUserKeyName(m_pAccount->GetRootRegKey(), m_pAccount->GetUserName()); }
    std::string UserAppKey(uint32_t uAppId)
    {
        return GetUserAppKeyName(m_pAccount->GetRootRegKey(), m_pAccount->GetUserName(), uAppId);
    }
    uint32_t ReadNumber(const std::string& sKey, const char* szName, uint32_t uAbsent)
    {
        if (!m_rcpRegistry->ValueExists(sKey, szName))
            return uAbsent;
        uint32_t uValue = uAbsent;
        m_rcpRegistry->GetUnsignedNumberValue(sKey, szName, &uValue);
        return uValue;
    }
    void WriteNumber(const std::string& sKey, const char* szName, uint32_t uValue)
    {
        m_rcpRegistry->CreateKey(sKey, false);
        m_rcpRegistry->SetUnsignedNumberValue(sKey, szName, uValue);
    }

    TLoaderPtr FindLoader(uint32_t uAppId)
    {
        CCriticalSectionLock lock(&m_csManager);
        auto iter = m_AppIdToThreadMap.find(uAppId);
        return iter == m_AppIdToThreadMap.end() ? TLoaderPtr() : iter->second;
    }
    TLoaderPtr RequireLoader(const TApp& App)
    {
        TLoaderPtr pLoader = FindLoader(App.AppId);
        ASSERT_PRE_CONDITION("AppNameExistsInMap", pLoader.get() != nullptr);
        if (!pLoader)
            throw std::runtime_error("No cache loader for " + App.Name);
        // The caller's application as its catalogue names it; the loader's openings still keep
        // the version the file holds.
        pLoader->SetAppVersion(App.CurVersionId);
        return pLoader;
    }
    TCallbackInfo Callback(const TCallbackInfo& rInfo)
    {
        CCriticalSectionLock lock(&m_csCount);
        return rInfo;
    }
    void InvokeUnderInvokeLock(const TCallbackInfo& rInfo, uint32_t uArg)
    {
        CCriticalSectionLock lock(&m_csInvoke);
        Callback(rInfo).Invoke(uArg);
    }
    void SetCallback(TCallbackInfo& rInfo, TCallbackInfo::PFNCallback pf, void* pContext)
    {
        ASSERT_PRE_CONDITION("NonZeroCallbackFunctionPtr", pf != nullptr);
        CCriticalSectionLock lockManager(&m_csManager);
        CCriticalSectionLock lockCount(&m_csCount);
        ASSERT_PRE_CONDITION("SingleCallbackNotSetYet", rInfo.m_pf == nullptr);
        rInfo.m_pf = pf;
        rInfo.m_pContext = pContext;
    }

    // AddApp at a folder the caller has found already.
    void AddLoader(const TApp& App, const std::string& sCacheDir, bool bStartLoading);
    // Offers to make a damaged cache anew and, on Yes, makes it: VerifyCache's answer for the new
    // one, with bForLaunch and psCacheDir as given to it (a launch needs the new cache's folder).
    bool OfferRecreation(const TApp& App, const std::string& sCacheDir, const CCacheException& e,
                         bool bForLaunch = false, std::string* psCacheDir = nullptr);
    void OnExistingCache(const TApp& App, const std::function<void()>& fnCommand);
    void DeleteCacheFile(const std::string& sCacheDir);
    void LogNotListed(const std::string& sCacheDir, uint32_t uAppId);

    CCacheManager* m_pOwner;
    ICacheAccount* m_pAccount;
    registry::RegistryHandle m_rcpRegistry;
    TCallbackInfo m_CacheIsLoadingCallbackInfo;
    TCallbackInfo m_AppWentActiveCallbackInfo;
    TCallbackInfo m_AppWentInactiveCallbackInfo;
    TCallbackInfo m_AppCacheLoadingStartedCallbackInfo;
    TCallbackInfo m_AppCacheLoadingStoppedCallbackInfo;
    uint32_t m_uNumAppsLoading;
    std::map<uint32_t, TLoaderPtr> m_AppIdToThreadMap;
    std::vector<uint32_t> m_AppIdsRunning;
    std::vector<uint32_t> m_AppIdsToReenable;
    // New caches whose loading starts when the launch that made them ends (LaunchEnded).
    std::vector<uint32_t> m_AppIdsLoadingAfterLaunch;
    uint32_t m_uNumGreedyAppsRunning;
    TCallbackInfo m_RolloverCallbackInfo;
    bool m_bAbandonWatch;
    CRITICAL_SECTION m_csManager;
    // Guards m_uNumAppsLoading and the callback records.
    CRITICAL_SECTION m_csCount;
    // Held while the loading-started and loading-stopped callbacks run, which take locks of
    // their own: a withdrawal waits for a call under way. Taken before the other two.
    CRITICAL_SECTION m_csInvoke;
    ICacheProvider& m_Provider;
    ICacheUserInterface& m_UserInterface;
    CThreadSafeRefCountedPtr<CActivityLog> m_rcpLog;
    common::CLogContext* m_pAllContext;
};

CCacheManager::CCacheManager(ICacheAccount* pAccount, const TCallbackInfo& RolloverCallbackInfo,
                             ICacheProvider& Provider, ICacheUserInterface& UserInterface,
                             const registry::RegistryHandle& rcpRegistry)
    : m_pImpl(new CImpl(this, pAccount, RolloverCallbackInfo, Provider, UserInterface, rcpRegistry))
{
}

CCacheManager::~CCacheManager()
{
    {
        CCriticalSectionLock lockManager(&m_pImpl->m_csManager);
        CCriticalSectionLock lockCount(&m_pImpl->m_csCount);
        m_pImpl->m_CacheIsLoadingCallbackInfo = TCallbackInfo();
        m_pImpl->m_AppWentActiveCallbackInfo = TCallbackInfo();
        m_pImpl->m_AppWentInactiveCallbackInfo = TCallbackInfo();
        m_pImpl->m_AppCacheLoadingStartedCallbackInfo = TCallbackInfo();
        m_pImpl->m_AppCacheLoadingStoppedCallbackInfo = TCallbackInfo();
    }
    // The manager ends with the program: a loader whose read waits for a server that does not
    // answer is let go of its retry, so that its thread ends and closes its cache.
    CContentServerConnection::StopAllReadRetries();
    // The loaders go outside the lock: each waits for its thread, which may be reporting.
    std::map<uint32_t, TLoaderPtr> mapLoaders;
    {
        CCriticalSectionLock lock(&m_pImpl->m_csManager);
        mapLoaders.swap(m_pImpl->m_AppIdToThreadMap);
    }
    mapLoaders.clear();
    delete m_pImpl;
}

void CCacheManager::AddApp(const TApp& App, bool bStartLoading)
{
    m_pImpl->AddLoader(App, GetAppCacheDir(App), bStartLoading);
}

void CCacheManager::CImpl::AddLoader(const TApp& App, const std::string& sCacheDir, bool bStartLoading)
{
    Log("Adding %s, bStartLoading %s", App.Name.c_str(), bStartLoading ? "yes" : "no");
    const std::string sUser = m_pAccount->GetUserName();
    TLoaderPtr pLoader(new CCacheLoaderThread(m_pOwner, App, sCacheDir, sUser, bStartLoading, m_RolloverCallbackInfo,
                                              m_Provider, m_UserInterface));
    bool bInserted;
    {
        CCriticalSectionLock lock(&m_csManager);
        bInserted = m_AppIdToThreadMap.insert(std::make_pair(App.AppId, pLoader)).second;
    }
    // A loader that was not entered stops here, outside the lock.
    DEBUG_ASSERT(bInserted && "InsertRet.second");
}

void CCacheManager::UpdateApp(const TApp& App)
{
    TLoaderPtr pLoader = m_pImpl->FindLoader(App.AppId);
    if (pLoader && pLoader->GetAppVersion() != App.CurVersionId)
    {
        m_pImpl->Log("App %u is now at version %u", App.AppId, App.CurVersionId);
        pLoader->SetAppVersion(App.CurVersionId);
    }
}

void CCacheManager::RemoveApp(uint32_t uAppId)
{
    m_pImpl->Log("Removing app %u", uAppId);
    TLoaderPtr pLoader;
    {
        CCriticalSectionLock lock(&m_pImpl->m_csManager);
        auto iter = m_pImpl->m_AppIdToThreadMap.find(uAppId);
        if (iter != m_pImpl->m_AppIdToThreadMap.end())
        {
            pLoader = iter->second;
            m_pImpl->m_AppIdToThreadMap.erase(iter);
        }
        Remove(m_pImpl->m_AppIdsRunning, uAppId);
        Remove(m_pImpl->m_AppIdsLoadingAfterLaunch, uAppId);
    }
    // The last reference goes here, after the lock: the loader waits for its thread.
    pLoader.reset();
}

bool CCacheManager::EnableApp(const TApp& App)
{
    if (!VerifyAppCache(App))
        throw std::runtime_error("Failed to verify cache");
    m_pImpl->Log("Enabling app %u", App.AppId);
    if (m_pImpl->ReadNumber(m_pImpl->UserKey(), "PreventCacheLoading", 0) != 0)
        throw std::runtime_error("Global override prevents enabling cache loading");
    const std::string sAppKey = m_pImpl->UserAppKey(App.AppId);
    if (m_pImpl->ReadNumber(sAppKey, "EnableCacheLoading", 1) == 0)
        m_pImpl->m_rcpRegistry->SetUnsignedNumberValue(sAppKey, "EnableCacheLoading", 1);
    TLoaderPtr pLoader = m_pImpl->RequireLoader(App);
    const bool bStarted = pLoader->EnableAndWait();
    if (!bStarted)
        m_pImpl->Log("Loading of app %u has not started yet", App.AppId);
    return bStarted;
}

bool CCacheManager::DisableApp(const TApp& App, bool bPersist)
{
    ASSERT_PRE_CONDITION("NonNullAppName", !App.Name.empty());
    if (bPersist)
    {
        m_pImpl->Log("Disabling app %u", App.AppId);
        m_pImpl->WriteNumber(m_pImpl->UserAppKey(App.AppId), "EnableCacheLoading", 0);
        // The user's choice outlasts a greedy application's end.
        CCriticalSectionLock lock(&m_pImpl->m_csManager);
        Remove(m_pImpl->m_AppIdsToReenable, App.AppId);
    }
    TLoaderPtr pLoader = m_pImpl->RequireLoader(App);
    const bool bStopped = pLoader->DisableAndWait();
    if (!bStopped)
        m_pImpl->Log("Loading of app %u has not stopped yet", App.AppId);
    return bStopped;
}

bool CCacheManager::IsLoadingEnabled(uint32_t uAppId)
{
    TLoaderPtr pLoader = m_pImpl->FindLoader(uAppId);
    return pLoader ? pLoader->IsEnabled() : false;
}

uint32_t CCacheManager::GetCacheSize(const TApp& App)
{
    return m_pImpl->RequireLoader(App)->GetCacheSize();
}

void CCacheManager::ResizeCache(const TApp& App, uint32_t uNewSizeInBytes)
{
    m_pImpl->OnExistingCache(App, [&] {
        TLoaderPtr pLoader = m_pImpl->RequireLoader(App);
        CCacheOpeningThread::RunCommand(m_pImpl->m_UserInterface, App.Name, "Resizing cache...",
                                        [pLoader, uNewSizeInBytes](const TServerReadAbortPtr& pAbort) {
                                            pLoader->ResizeCache(uNewSizeInBytes, pAbort);
                                        });
    });
}

void CCacheManager::FlushCache(const TApp& App)
{
    m_pImpl->OnExistingCache(App, [&] {
        TLoaderPtr pLoader = m_pImpl->RequireLoader(App);
        CCacheOpeningThread::RunCommand(m_pImpl->m_UserInterface, App.Name, "Flushing cache...",
                                        [pLoader](const TServerReadAbortPtr& pAbort) { pLoader->FlushCache(pAbort); });
    });
}

void CCacheManager::RepairCache(const TApp& App, bool bForceFixUp)
{
    m_pImpl->OnExistingCache(App, [&] {
        // Behind the notice, whose Cancel ends the repair's waits for the content server; the
        // caller tells the outcome.
        TLoaderPtr pLoader = m_pImpl->RequireLoader(App);
        RunCacheRepairBehindNotice(
            App.Name, [pLoader, bForceFixUp](const TServerReadAbortPtr& pAbort) { pLoader->RepairCache(bForceFixUp, pAbort); },
            ERepairOutcomeShownBy::eCaller, m_pImpl->m_UserInterface);
    });
}

namespace {

// The file itself is damaged: its bytes, or its end lost. A read the system failed, or a short
// answer of the content server, says nothing of the file.
bool IsDamageOfTheFile(const CCacheException& e)
{
    if (dynamic_cast<const CCacheCorruptionException*>(&e) != nullptr)
        return true;
    const CCacheReadException* pRead = dynamic_cast<const CCacheReadException*>(&e);
    return pRead != nullptr && pRead->IsShortRead();
}

} // namespace

void CCacheManager::CImpl::OnExistingCache(const TApp& App, const std::function<void()>& fnCommand)
{
    // These commands start by reading the file the application has; one that proves damaged
    // (a repair cannot even start from a descriptor it cannot read) gets the offer a launch
    // gives the same file, never a bare read failure that leaves it in place.
    try
    {
        fnCommand();
    }
    catch (const CCacheException& e)
    {
        if (!IsDamageOfTheFile(e))
            throw;
        Log("The cache of app %u proved damaged: %s", App.AppId, e.what());
        if (!OfferRecreation(App, m_pOwner->GetAppCacheDir(App), e))
            throw std::runtime_error("The " + App.Name + " cache file was left as it was.");
    }
}

bool CCacheManager::GetAppFileInfo(const TApp& App, const std::string& sPath)
{
    ASSERT_PRE_CONDITION("NonEmptyPath", !sPath.empty());
    return m_pImpl->RequireLoader(App)->GetAppFileInfo(sPath);
}

void CCacheManager::AppWentActive(uint32_t uAppId, bool bIsBandwidthGreedy)
{
    CImpl& r = *m_pImpl;
    CCriticalSectionLock lock(&r.m_csManager);
    ASSERT_PRE_CONDITION("AppNotAlreadyRunning", !Contains(r.m_AppIdsRunning, uAppId));
    r.Log("App %u is now active (thread disabled itself)", uAppId);
    r.Callback(r.m_AppWentActiveCallbackInfo).Invoke(uAppId);
    if (!Contains(r.m_AppIdsRunning, uAppId))
        r.m_AppIdsRunning.push_back(uAppId);
    Remove(r.m_AppIdsToReenable, uAppId);
    if (!bIsBandwidthGreedy)
        return;
    ++r.m_uNumGreedyAppsRunning;
    // Other loaders are only told their next mode here: their locks are short, and no
    // loader waits for this lock while holding its own.
    for (auto& rEntry : r.m_AppIdToThreadMap)
    {
        const uint32_t uOther = rEntry.first;
        if (uOther == uAppId)
            continue;
        const bool bOnList = Contains(r.m_AppIdsToReenable, uOther);
        if (rEntry.second->IsEnabled() && !bOnList)
        {
            rEntry.second->Disable();
            r.m_AppIdsToReenable.push_back(uOther);
            r.Callback(r.m_AppWentInactiveCallbackInfo).Invoke(uOther);
            r.Log("---- Disabling app %u (pushing on reenable list)", uOther);
        }
        else
        {
            r.Log("---- Ignoring app %u (%s in reenable list)", uOther, bOnList ? "already" : "not");
        }
    }
}

void CCacheManager::AppWentInactive(uint32_t uAppId, bool bIsBandwidthGreedy)
{
    CImpl& r = *m_pImpl;
    CCriticalSectionLock lock(&r.m_csManager);
    r.Log("App %u is now inactive (thread enabled itself)", uAppId);
    if (Contains(r.m_AppIdsRunning, uAppId))
    {
        Remove(r.m_AppIdsRunning, uAppId);
        if (bIsBandwidthGreedy)
        {
            ASSERT_PRE_CONDITION("m_uNumGreedyAppsRunning", r.m_uNumGreedyAppsRunning != 0);
            if (r.m_uNumGreedyAppsRunning)
                --r.m_uNumGreedyAppsRunning;
        }
    }
    if (r.m_uNumGreedyAppsRunning == 0)
    {
        for (uint32_t uOther : r.m_AppIdsToReenable)
        {
            auto iter = r.m_AppIdToThreadMap.find(uOther);
            if (iter == r.m_AppIdToThreadMap.end())
                continue;
            iter->second->Enable();
            r.Callback(r.m_AppWentInactiveCallbackInfo).Invoke(uOther);
            r.Log("---- Reenabling app %u", uOther);
        }
        r.m_AppIdsToReenable.clear();
        return;
    }
    auto iter = r.m_AppIdToThreadMap.find(uAppId);
    // Loading the user switched off stays off: it never goes on the list.
    if (iter == r.m_AppIdToThreadMap.end() || !iter->second->IsEnabled())
        return;
    if (!Contains(r.m_AppIdsToReenable, uAppId))
        r.m_AppIdsToReenable.push_back(uAppId);
    iter->second->Disable();
    r.Log("---- Disabling app %u because other app(s) running", uAppId);
}

void CCacheManager::AppCacheLoadingStarted(uint32_t uAppId)
{
    CImpl& r = *m_pImpl;
    r.InvokeUnderInvokeLock(r.m_AppCacheLoadingStartedCallbackInfo, uAppId);
    CCriticalSectionLock lock(&r.m_csCount);
    if (r.m_uNumAppsLoading++ == 0)
        r.m_CacheIsLoadingCallbackInfo.Invoke(1);
}

void CCacheManager::AppCacheLoadingStopped(uint32_t uAppId)
{
    CImpl& r = *m_pImpl;
    r.InvokeUnderInvokeLock(r.m_AppCacheLoadingStoppedCallbackInfo, uAppId);
    CCriticalSectionLock lock(&r.m_csCount);
    DEBUG_ASSERT(r.m_uNumAppsLoading != 0);
    if (r.m_uNumAppsLoading == 0)
        return;
    if (--r.m_uNumAppsLoading == 0)
        r.m_CacheIsLoadingCallbackInfo.Invoke(0);
}

std::string CCacheManager::GetAppCacheDir(const TApp& App)
{
    return StoredOrDefaultCacheDir(*m_pImpl->m_rcpRegistry, m_pImpl->UserAppKey(App.AppId),
                                   m_pImpl->m_pAccount->GetRootDirPath(), App);
}

void CCacheManager::SetAppCacheDir(const TApp& App, const std::string& sCacheDir)
{
    const std::string sAppKey = m_pImpl->UserAppKey(App.AppId);
    const registry::RegistryHandle rcpRegistry = m_pImpl->m_rcpRegistry;
    const std::string sRootRegKey = m_pImpl->m_pAccount->GetRootRegKey();
    RunDiskWork("Saving the cache folder of " + App.Name, [rcpRegistry, sRootRegKey, sAppKey, sCacheDir] {
        rcpRegistry->CreateKey(sAppKey, false);
        CCacheFolderOwners(rcpRegistry, sRootRegKey).NoteNewCacheDir(sAppKey, sCacheDir);
        rcpRegistry->SetStringValue(sAppKey, "CacheDir", sCacheDir);
    });
}

bool CCacheManager::IsAppCacheInUse(uint32_t uAppId)
{
    {
        CCriticalSectionLock lock(&m_pImpl->m_csManager);
        // The running list learns that the other party let go only at the loader's next look,
        // seconds later; the event goes at once. Until it goes, the cache is in use.
        if (!Contains(m_pImpl->m_AppIdsRunning, uAppId) && m_pImpl->m_AppIdToThreadMap.count(uAppId))
            return false;
    }
    // The loader's looks keep the event in being for a moment; this look never overlaps one.
    return CCacheAccessMutex::IsWanted(uAppId);
}

bool CCacheManager::VerifyAppCache(const TApp& App)
{
    return VerifyCache(App, false, nullptr);
}

bool CCacheManager::VerifyAppCacheForLaunch(const TApp& App, std::string* psCacheDir)
{
    return VerifyCache(App, true, psCacheDir);
}

void CCacheManager::LaunchEnded(uint32_t uAppId)
{
    TLoaderPtr pLoader;
    {
        CCriticalSectionLock lock(&m_pImpl->m_csManager);
        if (!Contains(m_pImpl->m_AppIdsLoadingAfterLaunch, uAppId))
            return;
        Remove(m_pImpl->m_AppIdsLoadingAfterLaunch, uAppId);
        auto iter = m_pImpl->m_AppIdToThreadMap.find(uAppId);
        if (iter != m_pImpl->m_AppIdToThreadMap.end())
            pLoader = iter->second;
    }
    if (pLoader)
    {
        m_pImpl->Log("Starting the loading of app %u put off for its launch", uAppId);
        pLoader->Enable();
    }
}

bool CCacheManager::VerifyCache(const TApp& App, bool bForLaunch, std::string* psCacheDir)
{
    ASSERT_PRE_CONDITION("NonNullOwner", m_pImpl->m_pOwner != nullptr);
    CImpl& r = *m_pImpl;
    const registry::RegistryHandle rcpRegistry = r.m_rcpRegistry;
    const std::string sAppKey = r.UserAppKey(App.AppId);
    const std::string sUserKey = r.UserKey();
    const std::string sRootDir = r.m_pAccount->GetRootDirPath();
    ICacheProvider* const pProvider = &r.m_Provider;
    // What the first look finds; its folder is known to the caller even when the look at the
    // file fails.
    struct TLook
    {
        std::string sCacheDir;
        bool bFound = false;
        bool bListed = false;
    };
    const std::shared_ptr<TLook> pLook = std::make_shared<TLook>();
    try
    {
        bool bCreated = false;
        bool bStartLoading = false;
        // The folder, the file and this installation's line in the folder's list are looked at
        // off this thread (OffTheWindowsThread), and the check's wait for the cache's lock lasts
        // until a loader of this process lets go.
        CCacheOpeningThread::TShow Show;
        Show.sAppName = App.Name;
        Show.sStatus = "Checking cache...";
        Show.uKind = CInstallDlg::eKindLoading;
        CCacheOpeningThread::Run(Show, [pProvider, rcpRegistry, sAppKey, sRootDir, App, pLook](const TServerReadAbortPtr&) {
            pLook->sCacheDir = StoredOrDefaultCacheDir(*rcpRegistry, sAppKey, sRootDir, App);
            ICache::TCacheDesc Found = {};
            if (!pProvider->GetCacheFileDescriptor(pLook->sCacheDir, &Found))
                return;
            pLook->bFound = true;
            // A sound descriptor says nothing of the tables behind it, nor whether the file
            // still holds them: a file cut short is found here, where it can be made anew.
            pProvider->CheckCacheFile(pLook->sCacheDir, App.AppId);
            pLook->bListed = NoteThisInstallationIn(pLook->sCacheDir);
        });
        if (pLook->bFound && !pLook->bListed)
            r.LogNotListed(pLook->sCacheDir, App.AppId);
        if (!pLook->bFound)
        {
            // Stores the folder and lists this installation there.
            bStartLoading = CreateAppCache(App, pLook->sCacheDir);
            bCreated = true;
        }
        // The folder as stored now, the loader's settings, the file's descriptor, and for a new
        // cache a retail installation that could fill it (the client only notes where it is
        // and leaves the copying to the converter's caller).
        struct TAfter
        {
            std::string sCacheDir;
            bool bPreventLoading = false;
            bool bRead = false;
            ICache::TCacheDesc Desc = {};
            std::string sRetailDir;
            bool bRetail = false;
            bool bFolderThere = false;
        };
        const bool bNeedsLoader = !r.FindLoader(App.AppId);
        const TAfter After = OffTheWindowsThread<TAfter>(App.Name, [pProvider, rcpRegistry, sAppKey, sUserKey, sRootDir,
                                                                    App, bCreated, bStartLoading, bNeedsLoader] {
            TAfter Found;
            Found.sCacheDir = StoredOrDefaultCacheDir(*rcpRegistry, sAppKey, sRootDir, App);
            if (bCreated && bNeedsLoader)
            {
                if (!bStartLoading)
                {
                    rcpRegistry->CreateKey(sAppKey, false);
                    rcpRegistry->SetUnsignedNumberValue(sAppKey, "EnableCacheLoading", 0);
                }
                uint32_t uPrevent = 0;
                if (rcpRegistry->ValueExists(sUserKey, "PreventCacheLoading"))
                    rcpRegistry->GetUnsignedNumberValue(sUserKey, "PreventCacheLoading", &uPrevent);
                Found.bPreventLoading = uPrevent != 0;
            }
            if (bCreated && CConverter::FindRetailInstall(App))
            {
                Found.bRetail = true;
                CConverter::GetRetailInstallDir(App, Found.sRetailDir);
            }
            Found.bRead = pProvider->GetCacheFileDescriptor(Found.sCacheDir, &Found.Desc);
            Found.bFolderThere = common::CFileUtil::DirectoryExists(Found.sCacheDir);
            return Found;
        });
        const std::string& sCacheDir = After.sCacheDir;
        pLook->sCacheDir = sCacheDir;
        if (After.bRetail)
            r.Log("A retail installation of %s is in %s", App.Name.c_str(), After.sRetailDir.c_str());
        if (bNeedsLoader)
        {
            const bool bLoad = bCreated && bStartLoading && !After.bPreventLoading;
            // The launch takes the new cache at once: a loader that opened it meanwhile would
            // be stopped mid-way by the launch's opening.
            if (bLoad && bForLaunch)
            {
                CCriticalSectionLock lock(&r.m_csManager);
                if (!Contains(r.m_AppIdsLoadingAfterLaunch, App.AppId))
                    r.m_AppIdsLoadingAfterLaunch.push_back(App.AppId);
            }
            r.AddLoader(App, sCacheDir, bLoad && !bForLaunch);
        }
        DEBUG_ASSERT(After.bRead);
        if (After.bRead && After.Desc.u32OpenCount >= 1 && !IsLoadingEnabled(App.AppId) && !IsAppCacheInUse(App.AppId))
        {
            if (m_pImpl->m_UserInterface.ShowMessage("The " + App.Name +
                                                         " cache file is damaged. Would you like to repair the cache?\n",
                                                     MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
                throw std::runtime_error("User Aborted");
            RunCacheRepair(sCacheDir, App, m_pImpl->m_pAccount->GetUserName(), false);
        }
        if (psCacheDir)
        {
            if (!After.bFolderThere)
                throw std::runtime_error(App.Name + " directory does not exist - " + sCacheDir);
            *psCacheDir = sCacheDir;
        }
        return true;
    }
    catch (const CCacheException& e)
    {
        // Never silent: the user learns why the cache cannot be used, and a damaged file is
        // offered for re-creation (a repair starts from the descriptor, so it cannot help).
        m_pImpl->Log("Verifying the cache of app %u failed: %s", App.AppId, e.what());
        return m_pImpl->OfferRecreation(App, pLook->sCacheDir, e, bForLaunch, psCacheDir);
    }
}

void CCacheManager::CImpl::DeleteCacheFile(const std::string& sCacheDir)
{
    // By its fixed name in a folder others may write: a link planted there is not deleted (its
    // target would go with it on some systems).
    const CPathBelowFolder CacheFile(sCacheDir, cszCacheFileName, true);
    std::string sProblem;
    if (!CacheFile.DeleteFile(&sProblem))
        Log("Could not delete the cache file: %s", sProblem.c_str());
}

// The launch goes on without its line in the folder's list; the log says so.
void CCacheManager::CImpl::LogNotListed(const std::string& sCacheDir, uint32_t uAppId)
{
    Log("Could not list this installation in %s\\%s for app %u", sCacheDir.c_str(), g_szClientListName, uAppId);
}

bool CCacheManager::CImpl::OfferRecreation(const TApp& App, const std::string& sCacheDir, const CCacheException& e,
                                           bool bForLaunch, std::string* psCacheDir)
{
    const bool bDamaged = dynamic_cast<const CCacheCorruptionException*>(&e) != nullptr ||
                          dynamic_cast<const CCacheReadException*>(&e) != nullptr;
    if (!bDamaged)
    {
        m_UserInterface.ShowMessage("The " + App.Name + " cache file cannot be used:\n\n" + e.what(),
                                    MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    if (m_UserInterface.ShowMessage("The " + App.Name + " cache file is damaged and cannot be repaired:\n\n" +
                                        e.what() + "\n\nWould you like to delete it and create a new cache?",
                                    MB_YESNO | MB_ICONEXCLAMATION) != IDYES)
        return false;
    // A loader of this application must not hold the file while it goes.
    TLoaderPtr pLoader = FindLoader(App.AppId);
    if (pLoader && !pLoader->DisableAndWait())
    {
        m_UserInterface.ShowMessage("The " + App.Name + " cache file is still in use. Please try again.",
                                    MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    const CPathBelowFolder CacheFile(sCacheDir, cszCacheFileName, true);
    std::string sProblem;
    if (!CacheFile.DeleteFile(&sProblem))
    {
        m_UserInterface.ShowMessage("The " + App.Name + " cache file could not be deleted:\n\n" + sProblem,
                                    MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    Log("Deleted the damaged cache file %s", CacheFile.Path().c_str());
    return m_pOwner->VerifyCache(App, bForLaunch, psCacheDir);
}

void CCacheManager::ShowCacheProperties(const TApp& App)
{
    if (!VerifyAppCache(App))
        throw std::runtime_error("Failed to verify cache");
    RequireUsableCacheLimits(App);
    const std::string sCacheDir = GetAppCacheDir(App);
    DEBUG_ASSERT(!sCacheDir.empty());
    // The file's own size, whatever it is: the dialog keeps it until the user moves the slider.
    const uint32_t uSizeMB = GetCacheSize(App) >> 20;
    CCachePropertiesDialog dlg(this, App, sCacheDir, uSizeMB, false, false);
    ICacheUserInterface* pUi = &m_pImpl->m_UserInterface;
    dlg.SetDiskSpaceSource([pUi](const std::string& sRoot, uint64_t* pu64Total, uint64_t* pu64Free) {
        return pUi->GetDiskSpace(sRoot, pu64Total, pu64Free);
    });
    if (m_pImpl->m_UserInterface.RunPropertiesDialog(dlg) == IDOK && dlg.GetSelectedSizeMB() != uSizeMB)
    {
        CWaitCursor wait;
        ResizeCache(App, dlg.GetSelectedSizeInBytes());
    }
}

bool CCacheManager::CreateAppCache(const TApp& App, const std::string& sCacheDir)
{
    CImpl& r = *m_pImpl;
    RequireUsableCacheLimits(App);
    // The client refuses a folder that holds the user's files or another application's (it
    // later deletes what it made there, and a creation that fails deletes the cache file it
    // finds): the flow starts from, and the picker proposes, folders it will take.
    // The looks at a folder (its files, the registry's owners of cache folders) wait on the disk:
    // off this thread.
    const registry::RegistryHandle rcpRegistry = r.m_rcpRegistry;
    const std::string sRootRegKey = r.m_pAccount->GetRootRegKey();
    const std::string sRootDir = r.m_pAccount->GetRootDirPath();
    ICacheProvider* const pProvider = &r.m_Provider;
    const uint32_t uAppId = App.AppId;
    const auto fnCheckHere = [rcpRegistry, sRootRegKey, pProvider, uAppId, sCacheDir](const std::string& sCandidate) {
        return CheckFolderForApp(rcpRegistry, sRootRegKey, *pProvider, sCandidate, uAppId, sCacheDir);
    };
    const auto fnCheck = [&](const std::string& sCandidate) {
        return OffTheWindowsThread<ECacheFolderUse>(App.Name, [fnCheckHere, sCandidate] { return fnCheckHere(sCandidate); });
    };
    // A folder name proposed below the folder the user browses to must be one name.
    const std::string sProposedName = IsPlainFolderName(App.Name)             ? App.Name
                                      : IsPlainFolderName(App.InstallDirName) ? App.InstallDirName
                                                                              : std::string();
    const std::pair<std::string, std::string> Free =
        OffTheWindowsThread<std::pair<std::string, std::string>>(App.Name, [fnCheckHere, sCacheDir, sRootDir, sProposedName] {
            const TFolderIsFree fnIsFree = [&](const std::string& sCandidate) {
                return fnCheckHere(sCandidate) == ECacheFolderUse::eFree;
            };
            return std::make_pair(FreeCacheFolder(sCacheDir, fnIsFree), FreeCacheFolderName(sRootDir, sProposedName, fnIsFree));
        });
    std::string sFolder = Free.first;
    const std::string& sSubfolder = Free.second;
    const bool bAcceptDefault = r.m_pAccount->GetAcceptDefaultCacheSize();
    ICacheUserInterface* pUi = &r.m_UserInterface;
    const CCachePropertiesDialog::TDiskSpaceSource fnDiskSpace =
        [pUi](const std::string& sRoot, uint64_t* pu64Total, uint64_t* pu64Free) {
            return pUi->GetDiskSpace(sRoot, pu64Total, pu64Free);
        };
    // Taken without asking, a size never exceeds the server's maximum, although the size
    // dialog's steps may all lie above it.
    const uint32_t uDefaultMB = App.GetDefaultCacheFileSizeMB();
    const uint32_t uSmallestMB = App.GetSmallestCacheFileSizeMB();

    uint32_t uSizeMB = 0;
    bool bStartLoading = false;
    for (;;)
    {
        CCachePropertiesDialog dlg(nullptr, App, sFolder, 0, true, true);
        dlg.SetDiskSpaceSource(fnDiskSpace);
        if (bAcceptDefault)
        {
            dlg.HasEnoughDiskSpace();
            const long long nFreeMB = dlg.GetDiskFreeMB();
            if (nFreeMB > static_cast<long long>(uDefaultMB))
            {
                uSizeMB = uDefaultMB;
                bStartLoading = true;
                break;
            }
            if (nFreeMB > static_cast<long long>(uSmallestMB))
            {
                const int nAnswer = r.m_UserInterface.ShowMessage(
                    "There is not enough space on the current disk for\nthe default cache size of " +
                        SizeText(uDefaultMB) + ".\n\n - Click 'Yes' to use this location with the minimum cache size of " +
                        SizeText(uSmallestMB) + "\n - Click 'No' to choose a new location\n",
                    MB_YESNOCANCEL | MB_ICONEXCLAMATION);
                if (nAnswer == IDYES)
                {
                    uSizeMB = uSmallestMB;
                    bStartLoading = true;
                    break;
                }
                if (nAnswer != IDNO)
                    throw CUserCancelledException("user aborted");
            }
            else
            {
                r.m_UserInterface.ShowMessage("There is not enough space on the current disk for\nthis application: "
                                              "its cache needs at least " +
                                                  SizeText(uSmallestMB) +
                                                  ".\nYou will need to select a new location for the cache directory.",
                                              MB_OK | MB_ICONEXCLAMATION);
            }
        }

        // A folder the client refuses is said so, and the user picks again.
        std::string sChosen;
        for (;;)
        {
            char szCurrentDir[MAX_PATH] = {};
            const DWORD dwCurrentDir = ::GetCurrentDirectoryA(sizeof szCurrentDir, szCurrentDir);
            const bool bPicked = r.m_UserInterface.PickFolder(
                r.m_pAccount->GetRootDirPath(), "Select a cache folder for " + App.Name, sSubfolder, sChosen);
            if (dwCurrentDir && dwCurrentDir < sizeof szCurrentDir)
                ::SetCurrentDirectoryA(szCurrentDir);
            if (!bPicked)
                throw CUserCancelledException("User cancelled picking cache dir");
            const ECacheFolderUse eUse = fnCheck(sChosen);
            if (eUse == ECacheFolderUse::eFree)
                break;
            r.m_UserInterface.ShowMessage(FolderRefusal(sChosen, eUse, App), MB_OK | MB_ICONEXCLAMATION);
        }
        sFolder = sChosen;
        dlg.SetCacheFolder(sFolder);

        if (!bAcceptDefault && r.m_UserInterface.RunPropertiesDialog(dlg) == IDOK)
        {
            uSizeMB = dlg.GetSelectedSizeMB();
            bStartLoading = dlg.GetStartLoadingImmediately();
            break;
        }
    }

    // The client deletes what it makes in a cache folder: never one that holds the user's or
    // another application's files (no free name was left beside the default one).
    const ECacheFolderUse eUse = OffTheWindowsThread<ECacheFolderUse>(App.Name, [fnCheckHere, sFolder] {
        const ECacheFolderUse eFound = fnCheckHere(sFolder);
        if (eFound == ECacheFolderUse::eFree)
            common::CFileUtil::CreateDirectoryPath(sFolder);
        return eFound;
    });
    if (eUse != ECacheFolderUse::eFree)
    {
        r.m_UserInterface.ShowMessage(FolderRefusal(sFolder, eUse, App), MB_OK | MB_ICONEXCLAMATION);
        throw std::runtime_error("Cache folder " + sFolder + " is not empty");
    }

    r.m_bAbandonWatch = false;
    TCreateArgsPtr pArgs = std::make_shared<TCreateCacheThreadArgs>();
    // A launch shows the creation in its own dialog, as one more step of the launch (bringing
    // the dialog up when no wait of the launch has yet), and goes on to the cache's opening in
    // the same window.
    const std::shared_ptr<CInstallDlg> pHeldDlg =
        CCacheOpeningThread::CSharedDialog::HoldForJob(App.Name, cszCreatingStatus, CInstallDlg::eKindBuilding);
    pArgs->m_pInstallDlg = pHeldDlg ? pHeldDlg : std::make_shared<CInstallDlg>(App.Name);
    pArgs->m_App = App;
    pArgs->m_sCacheDir = sFolder;
    pArgs->m_sUser = r.m_pAccount->GetUserName();
    pArgs->m_uSelectedCreateCacheSize = TApp::ClampCacheFileSizeMB(uSizeMB) << 20;
    pArgs->m_fnCurrentVersion = r.m_pAccount->GetCurrentVersionQuery();
    pArgs->m_rcpRegistry = rcpRegistry;
    pArgs->m_sRootRegKey = sRootRegKey;
    pArgs->m_pProvider = &r.m_Provider;
    pArgs->m_pUserInterface = &r.m_UserInterface;

    HANDLE hThread = StartThreadWith(&CreateCacheThreadProc, pArgs);
    if (!hThread)
    {
        throw common::CErrorCodeException("Failed to launch cache create thread",
                                          common::CErrorCodeException::eErrnoError);
    }

    // The creation thread is awaited however the dialog ends, before the result is read.
    INT_PTR nResult = IDCANCEL;
    bool bEnded;
    try
    {
        nResult = pHeldDlg ? pHeldDlg->RunModalStep() : r.m_UserInterface.RunProgressDialog(*pArgs->m_pInstallDlg);
    }
    catch (...)
    {
        pArgs->m_bUserAborted = true;
        pArgs->m_pReadAbort->Fire();
        r.m_bAbandonWatch = pArgs->m_bAbandonWatch = true;
        if (JoinThreadAnsweringWindows(hThread, cuCreateWaitMs))
            r.DeleteCacheFile(sFolder);
        throw;
    }
    if (nResult != IDOK)
    {
        pArgs->m_bUserAborted = true;
        pArgs->m_pReadAbort->Fire();
    }
    r.m_bAbandonWatch = pArgs->m_bAbandonWatch = true;
    bEnded = JoinThreadAnsweringWindows(hThread, cuCreateWaitMs);
    if (!bEnded)
        throw std::runtime_error("Creating the cache did not end in time");

    const std::string sError = pArgs->GetError();
    if (!sError.empty() || pArgs->m_bUserAborted)
    {
        // Neither a failed nor an abandoned creation leaves a file behind.
        r.DeleteCacheFile(sFolder);
        // The user's stop ends the creation's server wait with a failure of its own: the
        // stop is what the caller hears of.
        if (!sError.empty() && !pArgs->m_bFailedAfterStop)
            throw std::runtime_error(sError);
        if (!sError.empty())
            r.Log("The creation of the cache of app %u stopped: %s", App.AppId, sError.c_str());
        throw CUserCancelledException("user aborted");
    }
    if (pArgs->m_sVersionQueryError.empty())
        r.Log("Made the cache of app %u at the server's version %u", App.AppId, pArgs->m_uMadeVersionId);
    else
        r.Log("Made the cache of app %u at version %u: the server's was not learnt (%s)", App.AppId,
              pArgs->m_uMadeVersionId, pArgs->m_sVersionQueryError.c_str());
    // Only a folder that holds a cache the client made is the application's cache folder: the
    // uninstall mode removes the desktop links into it. Listed there as it is stored.
    const std::string sAppKey = r.UserAppKey(App.AppId);
    const std::string sUser = pArgs->m_sUser;
    const uint32_t uMadeVersionId = pArgs->m_uMadeVersionId;
    const std::shared_ptr<bool> pbListed = std::make_shared<bool>(false);
    RunDiskWork("Saving the cache folder of " + App.Name,
                [rcpRegistry, sRootRegKey, sAppKey, sUser, uAppId, uMadeVersionId, sFolder, pbListed] {
                    CUserFilesVersion(*rcpRegistry, sRootRegKey, sUser, uAppId).RecordCacheMadeAt(uMadeVersionId);
                    rcpRegistry->CreateKey(sAppKey, false);
                    CCacheFolderOwners(rcpRegistry, sRootRegKey).NoteNewCacheDir(sAppKey, sFolder);
                    rcpRegistry->SetStringValue(sAppKey, "CacheDir", sFolder);
                    *pbListed = NoteThisInstallationIn(sFolder);
                });
    if (!*pbListed)
        r.LogNotListed(sFolder, App.AppId);
    return bStartLoading;
}

void CCacheManager::RunCacheRepair(const std::string& sCacheDir, const TApp& App, const std::string& sUser,
                                   bool bForceFixUp)
{
    ASSERT_PRE_CONDITION("NonNullCacheDir", !sCacheDir.empty());
    ASSERT_PRE_CONDITION("NonNullApp", !App.Name.empty());
    ASSERT_PRE_CONDITION("NonNullUser", !sUser.empty());
    ICacheProvider* pProvider = &m_pImpl->m_Provider;
    const uint32_t uAppId = App.AppId;
    const uint32_t uVersionId = App.CurVersionId;
    // At the version the file holds: a repair mends the file, it never changes its version
    // (the fix-up would fetch another version's manifest for the file's tables).
    RunCacheRepairBehindNotice(
        App.Name,
        [=](const TServerReadAbortPtr& pAbort) {
            CCacheLoaderThread::RepairAtHeldVersion(*pProvider, sCacheDir, sUser, uAppId, uVersionId, bForceFixUp,
                                                    pAbort);
        },
        ERepairOutcomeShownBy::eNotice, m_pImpl->m_UserInterface);
}

void CCacheManager::SetCacheIsLoadingCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->SetCallback(m_pImpl->m_CacheIsLoadingCallbackInfo, pf, pContext);
}

void CCacheManager::SetAppWentActiveCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->SetCallback(m_pImpl->m_AppWentActiveCallbackInfo, pf, pContext);
}

void CCacheManager::SetAppWentInactiveCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->SetCallback(m_pImpl->m_AppWentInactiveCallbackInfo, pf, pContext);
}

void CCacheManager::SetAppCacheLoadingStartedCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->SetCallback(m_pImpl->m_AppCacheLoadingStartedCallbackInfo, pf, pContext);
}

void CCacheManager::SetAppCacheLoadingStoppedCallback(TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_pImpl->SetCallback(m_pImpl->m_AppCacheLoadingStoppedCallbackInfo, pf, pContext);
}

void CCacheManager::WithdrawCallbacks(const void* pContext)
{
    // Each callback runs under one of these three locks: holding all of them, no call is
    // under way, and none starts with the record cleared.
    CCriticalSectionLock lockInvoke(&m_pImpl->m_csInvoke);
    CCriticalSectionLock lockManager(&m_pImpl->m_csManager);
    CCriticalSectionLock lockCount(&m_pImpl->m_csCount);
    for (TCallbackInfo* pInfo :
         { &m_pImpl->m_CacheIsLoadingCallbackInfo, &m_pImpl->m_AppWentActiveCallbackInfo,
           &m_pImpl->m_AppWentInactiveCallbackInfo, &m_pImpl->m_AppCacheLoadingStartedCallbackInfo,
           &m_pImpl->m_AppCacheLoadingStoppedCallbackInfo })
    {
        if (pInfo->m_pf && pInfo->m_pContext == pContext)
            *pInfo = TCallbackInfo();
    }
}

std::vector<uint32_t> CCacheManager::GetRunningAppIds()
{
    CCriticalSectionLock lock(&m_pImpl->m_csManager);
    return m_pImpl->m_AppIdsRunning;
}

std::vector<uint32_t> CCacheManager::GetReenableAppIds()
{
    CCriticalSectionLock lock(&m_pImpl->m_csManager);
    return m_pImpl->m_AppIdsToReenable;
}

uint32_t CCacheManager::GetNumAppsLoading()
{
    CCriticalSectionLock lock(&m_pImpl->m_csCount);
    return m_pImpl->m_uNumAppsLoading;
}

} // namespace Zarn
