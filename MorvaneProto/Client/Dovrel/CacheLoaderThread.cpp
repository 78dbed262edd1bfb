#include "MorvaneProto/Client/Dovrel/CacheLoaderThread.h"

#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/Win32StructuredExceptions.h"
#include "MorvaneProto/Client/Dovrel/CacheProvider.h"
#include "MorvaneProto/Client/Dovrel/CacheUserInterface.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/Cache.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "MorvaneProto/Common/Src/MasterResourceList.h"

#include <windows.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace Zarn {

namespace {

const uint32_t cuBufSize = 65536;
const DWORD cuStopPollMs = 1000;
const DWORD cuAccessPollMs = 1000;
const DWORD cuAccessRetryMs = 3000;
const DWORD cuPausePollMs = 20;
const int cnMaxAccessFailures = 5;
// The Wait forms' bound, in real time (steps of a sleep last longer than asked under load),
// and how often they look.
const DWORD cuModeWaitMs = 1000;
const DWORD cuWaitStepMs = 5;
// A thread that has not ended by then is stuck in a read or a box; the loader is left to it.
const DWORD cuExitWaitMs = 60000;
// How often a read of the loader's looks whether another party wants the cache.
const DWORD cuPartyWatchMs = 100;

// The version the folder's cache file holds; uFallback when its descriptor cannot be read (the
// opening that follows then says why). Read under the cache's lock, it stays the file's until
// the lock goes: the openings that ask for it never move the cache to another version.
uint32_t HeldVersion(ICacheProvider& Provider, const std::string& sCacheDir, uint32_t uFallback)
{
    ICache::TCacheDesc Desc = {};
    try
    {
        if (Provider.GetCacheFileDescriptor(sCacheDir, &Desc))
            return Desc.u32AppVersionId;
    }
    catch (const CCacheException&)
    {
    }
    return uFallback;
}

} // namespace

// What the loader thread tells its sink, collected under the lock and made after leaving it.
struct SReport
{
    enum EKind
    {
        eActive,
        eInactive,
        eStarted,
        eStopped
    } eKind;
};

class CCacheLoaderThread::CImpl
{
public:
    CImpl(ICacheLoaderSink* pManager, const TApp& App, const std::string& sPkgDir, const std::string& sUser,
          bool bStartLoading, const TCallbackInfo& RolloverCallbackInfo, ICacheProvider& Provider,
          ICacheUserInterface& UserInterface);
    virtual ~CImpl();
    virtual void Invariant() const {}

    static unsigned __stdcall ThreadProc(void* pArg);
    void Run();

    void Request(EMode eFrom, EMode eTo);
    // True once the thread is in the mode, or, with puOpensBefore, once it has opened the
    // cache since (a short load may be over before a poll sees it running).
    bool WaitForMode(EMode eTarget, bool bWaitCursor, const uint32_t* puOpensBefore = nullptr);
    void Wake() { ::SetEvent(m_hWakeEvent); }
    void Doze(DWORD dwMs) { ::WaitForSingleObject(m_hWakeEvent, dwMs); }

    enum EAccess
    {
        eOpened,
        eWanted,
        eDirty,
        // The opening was ended by a stop, the end or a party that wants the cache.
        eAbandoned
    };
    EAccess AccessAttempt(std::vector<SReport>& vecReports);
    void CloseCache(std::vector<SReport>& vecReports);
    void SendReports(std::vector<SReport>& vecReports);
    // False: the pass ends here (an item was skipped).
    bool SelectRegion();
    bool IsCacheFull();
    void ReadPiece(EMode& eMode);
    // Runs on a timer thread while a read of the loader's waits.
    static void CALLBACK WatchForParty(void* pArg, BOOLEAN bFired);
    // The same while the loader opens its cache.
    struct TOpeningWatch
    {
        CImpl* pThis;
        CServerReadAbort* pAbort;
    };
    static void CALLBACK WatchOpeningForParty(void* pArg, BOOLEAN bFired);
    // Ends the waits of an opening under way; under m_csMode.
    void AbandonOpening()
    {
        if (m_pOpeningAbort)
            m_pOpeningAbort->Fire();
    }
    std::string GetPkgDir();
    uint32_t GetVersionId();
    void Log(const char* szFormat, ...);

    ICacheLoaderSink* m_pManager;
    // Constant but for the version, which m_uVersionId follows.
    TApp m_App;
    // The application's current version as this process's catalogue last named it. Under
    // m_csMode. No opening of the loader's asks for it while the file names its own: another
    // process may have brought the cache to a version this process has not heard of yet.
    uint32_t m_uVersionId;
    std::string m_sUser;
    std::string m_sMutexName;
    std::string m_sPkgDir;
    bool m_bStartLoading;
    HANDLE m_hThreadDoneEvent;
    HANDLE m_hWakeEvent;
    HANDLE m_hThread;
    mutable CRITICAL_SECTION m_csMode;
    EMode m_eMode;
    EMode m_eNextMode;
    uint32_t m_uBufSize;
    std::vector<uint8_t> m_vecBuf;
    ICache* m_pCache;
    IPreloadList* m_pResources;
    HANDLE m_hCacheMutex;
    TCallbackInfo m_RolloverCallbackInfo;
    std::vector<uint32_t> m_vecMfpNodes;
    size_t m_MfpIterator;
    ICacheProvider& m_Provider;
    ICacheUserInterface& m_UserInterface;
    // Set when the owner gave up waiting for the thread: from then on it reports nothing.
    bool m_bOrphaned;
    // Set when the loader's read was ended because another party wants the open cache; the
    // loader then gives way instead of stopping. Cleared at each opening.
    std::atomic<bool> m_bEndedForParty;
    // The abort of the opening under way, which runs without m_csMode; under m_csMode.
    TServerReadAbortPtr m_pOpeningAbort;
    // Successful opens so far.
    uint32_t m_uOpens;
    // Set when the loader stopped because it had loaded all it could (nothing left to load, or
    // the cache full): loading is still enabled, only finished. Cleared by every request.
    bool m_bFinished;

    // The loop's region, kept by the loader thread across closes and opens.
    char m_szRegionPath[260];
    uint32_t m_uRegionOffset;
    uint32_t m_uRegionLength;
    bool m_bNeedNextRegion;
    bool m_bHaveRegion;

    CThreadSafeRefCountedPtr<CActivityLog> m_rcpLog;
    common::CLogContext* m_pLoadContext;
};

CCacheLoaderThread::CImpl::CImpl(ICacheLoaderSink* pManager, const TApp& App, const std::string& sPkgDir,
                                 const std::string& sUser, bool bStartLoading,
                                 const TCallbackInfo& RolloverCallbackInfo, ICacheProvider& Provider,
                                 ICacheUserInterface& UserInterface)
    : m_pManager(pManager), m_App(App), m_uVersionId(App.CurVersionId), m_sUser(sUser),
      m_sMutexName(CCacheAccessMutex::GetMutexName(App.AppId)), m_sPkgDir(sPkgDir), m_bStartLoading(bStartLoading),
      m_hThreadDoneEvent(nullptr), m_hWakeEvent(nullptr), m_hThread(nullptr), m_csMode(), m_eMode(eStop),
      m_eNextMode(bStartLoading ? eAccess : eStop), m_uBufSize(cuBufSize), m_vecBuf(cuBufSize), m_pCache(nullptr), m_pResources(nullptr),
      m_hCacheMutex(nullptr), m_RolloverCallbackInfo(RolloverCallbackInfo), m_MfpIterator(0), m_Provider(Provider),
      m_UserInterface(UserInterface), m_bOrphaned(false), m_bEndedForParty(false), m_uOpens(0), m_bFinished(false), m_szRegionPath(), m_uRegionOffset(0), m_uRegionLength(0),
      m_bNeedNextRegion(true), m_bHaveRegion(false), m_pLoadContext(nullptr)
{
    m_hThreadDoneEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    m_hWakeEvent = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ::InitializeCriticalSection(&m_csMode);
    try
    {
        m_rcpLog = CActivityLog::GetInstance();
        m_pLoadContext = m_rcpLog->RegisterContext("Load", m_rcpLog->RegisterGroup("CacheLoaderThread"));
    }
    catch (const std::exception&)
    {
        // Loading goes on without its log lines.
        m_pLoadContext = nullptr;
    }
    if (!m_hThreadDoneEvent || !m_hWakeEvent)
    {
        common::CErrorCodeException e("Failed to create event", common::CErrorCodeException::eWin32Error);
        if (m_hThreadDoneEvent)
            ::CloseHandle(m_hThreadDoneEvent);
        if (m_hWakeEvent)
            ::CloseHandle(m_hWakeEvent);
        ::DeleteCriticalSection(&m_csMode);
        throw e;
    }
    Invariant();
}

CCacheLoaderThread::CImpl::~CImpl()
{
    Invariant();
    ::CloseHandle(m_hThreadDoneEvent);
    ::CloseHandle(m_hWakeEvent);
    if (m_hThread)
        ::CloseHandle(m_hThread);
    ::DeleteCriticalSection(&m_csMode);
}

void CCacheLoaderThread::CImpl::Log(const char* szFormat, ...)
{
    if (!m_pLoadContext)
        return;
    char szLine[1024];
    va_list args;
    va_start(args, szFormat);
    std::vsnprintf(szLine, sizeof szLine, szFormat, args);
    va_end(args);
    m_pLoadContext->LogFormat("%s", szLine);
}

std::string CCacheLoaderThread::CImpl::GetPkgDir()
{
    CCriticalSectionLock lock(&m_csMode);
    return m_sPkgDir;
}

uint32_t CCacheLoaderThread::CImpl::GetVersionId()
{
    CCriticalSectionLock lock(&m_csMode);
    return m_uVersionId;
}

// A short open of the cache by the caller's thread. The cache's lock is taken before the file's
// version is read, so that nobody changes it between the look and the opening.
class CCacheLoaderThread::CCallerCache
{
public:
    CCallerCache(CImpl& rImpl, const TServerReadAbortPtr& pAbort) : m_Lock(rImpl.m_App.AppId, true)
    {
        const std::string sPkgDir = rImpl.GetPkgDir();
        const uint32_t uVersionId = HeldVersion(rImpl.m_Provider, sPkgDir, rImpl.GetVersionId());
        m_pCache.reset(rImpl.m_Provider.OpenCacheAbortable(sPkgDir, rImpl.m_App.AppId, uVersionId, rImpl.m_sUser,
                                                           rImpl.m_RolloverCallbackInfo, false, pAbort));
    }
    ICache* operator->() const { return m_pCache.get(); }

private:
    // Declared first: the cache closes before the lock goes.
    CCacheAccessMutex m_Lock;
    std::unique_ptr<ICache> m_pCache;
};

unsigned __stdcall CCacheLoaderThread::CImpl::ThreadProc(void* pArg)
{
    ASSERT_PRE_CONDITION("NonNullArg", pArg != nullptr);
    CImpl* pThis = static_cast<CImpl*>(pArg);
    std::string sError;
    {
        CStructuredExceptionTranslatorScope translator;
        try
        {
            pThis->Run();
        }
        catch (const std::exception& e)
        {
            sError = FailureText(e);
            if (sError.empty())
                sError = "Unknown Exception Caught";
        }
        catch (...)
        {
            sError = "Unknown Exception Caught";
        }
    }
    if (!sError.empty())
        pThis->m_UserInterface.ShowMessage(sError, MB_OK | MB_ICONSTOP);
    // Last: the owner may delete this object as soon as it is set.
    ::SetEvent(pThis->m_hThreadDoneEvent);
    return 0;
}

void CCacheLoaderThread::CImpl::SendReports(std::vector<SReport>& vecReports)
{
    for (const SReport& rReport : vecReports)
    {
        {
            CCriticalSectionLock lock(&m_csMode);
            if (m_bOrphaned)
                break;
        }
        switch (rReport.eKind)
        {
        case SReport::eActive:
            m_pManager->AppWentActive(m_App.AppId, m_App.IsBandwidthGreedy);
            break;
        case SReport::eInactive:
            m_pManager->AppWentInactive(m_App.AppId, m_App.IsBandwidthGreedy);
            break;
        case SReport::eStarted:
            m_pManager->AppCacheLoadingStarted(m_App.AppId);
            break;
        case SReport::eStopped:
            m_pManager->AppCacheLoadingStopped(m_App.AppId);
            break;
        }
    }
    vecReports.clear();
}

void CCacheLoaderThread::CImpl::CloseCache(std::vector<SReport>& vecReports)
{
    ASSERT_PRE_CONDITION("CacheOpen", m_pCache != nullptr);
    delete m_pResources;
    m_pResources = nullptr;
    delete m_pCache;
    m_pCache = nullptr;
    const BOOL bReleased = ::ReleaseMutex(m_hCacheMutex);
    DEBUG_ASSERT(bReleased);
    vecReports.push_back(SReport{ SReport::eStopped });
}

void CCacheLoaderThread::CImpl::Run()
{
    ASSERT_PRE_CONDITION("NullCache", m_pCache == nullptr);
    ASSERT_PRE_CONDITION("NonNullManager", m_pManager != nullptr);
    EMode eMode;
    {
        // The starting mode was set by the constructor, so that a request made before this
        // thread first ran (an enable, a disable, the end) is not lost.
        CCriticalSectionLock lock(&m_csMode);
        eMode = m_eNextMode;
    }
    m_hCacheMutex = ::CreateMutexA(nullptr, FALSE, m_sMutexName.c_str());
    if (!m_hCacheMutex)
        throw CCacheException("Failed to create/open cache file mutex", 0, common::CErrorCodeException::eWin32Error);

    std::vector<SReport> vecReports;
    int nAccessFailures = 0;
    bool bReportedActive = false;
    try
    {
        for (;;)
        {
            CCriticalSectionLock lock(&m_csMode);
            const EMode eNext = m_eNextMode;
            switch (eMode)
            {
            case eStop:
            {
                DEBUG_ASSERT(eNext == eMode || eNext == eAccess || eNext == eExit);
                DEBUG_ASSERT(m_pCache == nullptr);
                m_eMode = eStop;
                if (eNext != eMode)
                {
                    eMode = eNext;
                    break;
                }
                lock.Unlock();
                const bool bWanted = CCacheAccessMutex::IsWanted(m_App.AppId);
                if (!bWanted && bReportedActive)
                {
                    bReportedActive = false;
                    vecReports.push_back(SReport{ SReport::eInactive });
                }
                else if (bWanted && !bReportedActive)
                {
                    bReportedActive = true;
                    vecReports.push_back(SReport{ SReport::eActive });
                }
                SendReports(vecReports);
                Doze(cuStopPollMs);
                break;
            }
            case eAccess:
            {
                DEBUG_ASSERT(eNext == eMode || eNext == eStop || eNext == eExit);
                DEBUG_ASSERT(m_pCache == nullptr);
                m_eMode = eAccess;
                if (eNext != eMode)
                {
                    eMode = eNext;
                    break;
                }
                bool bThrew = false;
                EAccess eResult = eWanted;
                try
                {
                    eResult = AccessAttempt(vecReports);
                }
                catch (...)
                {
                    bThrew = true;
                    if (++nAccessFailures >= cnMaxAccessFailures)
                    {
                        m_eNextMode = eMode = eStop;
                        nAccessFailures = 0;
                    }
                }
                if (!bThrew)
                {
                    nAccessFailures = 0;
                    if (eResult == eOpened)
                    {
                        ++m_uOpens;
                        // A stop asked for during the attempt (by the manager answering its
                        // report) outlives the open: the report is made only now.
                        m_eNextMode = eMode = eRun;
                        bReportedActive = false;
                    }
                    else if (eResult == eDirty || eResult == eAbandoned)
                    {
                        eMode = m_eNextMode;
                    }
                    else if (!bReportedActive)
                    {
                        bReportedActive = true;
                        vecReports.push_back(SReport{ SReport::eActive });
                    }
                }
                lock.Unlock();
                SendReports(vecReports);
                if (eMode == eAccess)
                    Doze(nAccessFailures ? cuAccessRetryMs : cuAccessPollMs);
                break;
            }
            case eRun:
            {
                // eAccess: a stop and an enable came in one pass; the cache is closed as for the stop.
                DEBUG_ASSERT(m_pCache != nullptr && m_pResources != nullptr);
                m_eMode = eRun;
                if (eNext != eMode)
                {
                    eMode = eNext;
                    if (eNext != ePause)
                        CloseCache(vecReports);
                    lock.Unlock();
                    SendReports(vecReports);
                    break;
                }
                if (CCacheAccessMutex::IsWanted(m_App.AppId))
                {
                    m_eNextMode = eMode = eAccess;
                    vecReports.push_back(SReport{ SReport::eActive });
                    bReportedActive = true;
                    CloseCache(vecReports);
                    lock.Unlock();
                    SendReports(vecReports);
                    break;
                }
                if (m_bNeedNextRegion && !SelectRegion())
                    break;
                if (!m_bHaveRegion || IsCacheFull())
                {
                    m_eNextMode = eMode = eStop;
                    m_bFinished = true;
                    CloseCache(vecReports);
                    lock.Unlock();
                    SendReports(vecReports);
                    break;
                }
                lock.Unlock();
                ReadPiece(eMode);
                SendReports(vecReports);
                break;
            }
            case ePause:
                DEBUG_ASSERT(m_pCache != nullptr);
                m_eMode = ePause;
                // Anything but a resume or the end goes through the run mode, which closes the
                // cache on its way out.
                eMode = eNext == eExit || eNext == ePause ? eNext : eRun;
                lock.Unlock();
                if (eMode == ePause)
                    Doze(cuPausePollMs);
                break;
            default:
                DEBUG_ASSERT(eMode == eExit);
                m_eMode = eExit;
                if (m_pCache)
                    CloseCache(vecReports);
                lock.Unlock();
                SendReports(vecReports);
                ::CloseHandle(m_hCacheMutex);
                m_hCacheMutex = nullptr;
                return;
            }
        }
    }
    catch (...)
    {
        // Whatever ends the loop, the cache is closed first: an open file left behind would
        // stay dirty, its lock held by a thread that no longer runs.
        {
            CCriticalSectionLock lock(&m_csMode);
            if (m_pCache)
            {
                try
                {
                    CloseCache(vecReports);
                }
                catch (...)
                {
                    m_pCache = nullptr;
                    m_pResources = nullptr;
                }
            }
            m_eMode = m_eNextMode = eStop;
            m_bFinished = false;
        }
        try
        {
            SendReports(vecReports);
        }
        catch (...)
        {
        }
        ::CloseHandle(m_hCacheMutex);
        m_hCacheMutex = nullptr;
        throw;
    }
}

// Called by the thread's pass, which holds m_csMode once; the opening lets go of it for a while.
CCacheLoaderThread::CImpl::EAccess CCacheLoaderThread::CImpl::AccessAttempt(std::vector<SReport>& vecReports)
{
    ASSERT_PRE_CONDITION("MutexHandle", m_hCacheMutex != nullptr);
    ASSERT_PRE_CONDITION("NoCache", m_pCache == nullptr && m_pResources == nullptr);
    const DWORD dwTaken = ::WaitForSingleObject(m_hCacheMutex, 0);
    const bool bOwned = dwTaken == WAIT_OBJECT_0 || dwTaken == WAIT_ABANDONED;
    struct SMutexGuard
    {
        HANDLE hMutex;
        bool bHeld;
        ~SMutexGuard()
        {
            if (bHeld)
                ::ReleaseMutex(hMutex);
        }
    } guard = { m_hCacheMutex, bOwned };

    if (CCacheAccessMutex::IsWanted(m_App.AppId))
        return eWanted;
    vecReports.push_back(SReport{ SReport::eInactive });
    // Another party holds the mutex without its event: it is just letting go, or about to
    // take the cache. Either way the cache is not ours yet.
    if (!bOwned)
        return eWanted;

    // The folder may have changed since the loader was made (a cache created elsewhere).
    const std::string sPkgDir = m_pManager->GetAppCacheDir(m_App);
    m_sPkgDir = sPkgDir;
    ICache::TCacheDesc Desc = {};
    const bool bHaveDesc = m_Provider.GetCacheFileDescriptor(sPkgDir, &Desc);
    if (bHaveDesc && Desc.eCacheState == CCacheDescBlock::eDirty)
    {
        m_eNextMode = eStop;
        return eDirty;
    }

    // Under the lock, at the version the file holds: the loader never moves a cache to another
    // version, so it cannot take back one that a launch elsewhere has brought to a version this
    // process's catalogue does not know yet. Only a launch, which has just asked the server,
    // changes the version.
    const uint32_t uVersionId = bHaveDesc ? Desc.u32AppVersionId : m_uVersionId;
    // The opening logs in to the content server and reads the resource lists from it. Under
    // the mode lock a server that keeps silent would hold the window's enable, disable and
    // every look at the loader until the socket's time limit: the lock is let go meanwhile
    // (the cache's own lock, held, keeps the file), and a stop, the end or a party that
    // wants the cache ends the opening's waits at once.
    TServerReadAbortPtr pAbort = std::make_shared<CServerReadAbort>();
    m_pOpeningAbort = pAbort;
    std::unique_ptr<ICache> pCache;
    std::unique_ptr<IPreloadList> pResources;
    std::vector<uint32_t> vecNodes;
    std::exception_ptr pFailure;
    {
        ::LeaveCriticalSection(&m_csMode);
        TOpeningWatch Watch = { this, pAbort.get() };
        HANDLE hWatch = nullptr;
        if (!::CreateTimerQueueTimer(&hWatch, nullptr, &CImpl::WatchOpeningForParty, &Watch, cuPartyWatchMs,
                                     cuPartyWatchMs, WT_EXECUTEDEFAULT))
            hWatch = nullptr;
        try
        {
            pCache.reset(m_Provider.OpenCacheAbortable(sPkgDir, m_App.AppId, uVersionId, m_sUser,
                                                       m_RolloverCallbackInfo, false, pAbort));
            pResources.reset(m_Provider.CreatePreloadList(*pCache));
            pResources->AddResourceLists(CCacheLoaderThread::ReadResourceListNames(*pCache), false);
            pCache->GetMinimumFootprintNodes(&vecNodes);
        }
        catch (...)
        {
            pFailure = std::current_exception();
            pResources.reset();
            pCache.reset();
        }
        // Waits for a look under way: none may outlive the opening's objects.
        if (hWatch)
            ::DeleteTimerQueueTimer(nullptr, hWatch, INVALID_HANDLE_VALUE);
        // A party that wants the cache may wait for its lock while it holds the mode lock (a
        // caller's short open does): the cache goes first, or each would wait for the other.
        if (pAbort->IsFired())
        {
            pResources.reset();
            pCache.reset();
            guard.bHeld = false;
            ::ReleaseMutex(m_hCacheMutex);
        }
        ::EnterCriticalSection(&m_csMode);
    }
    m_pOpeningAbort.reset();
    // Given up on by whoever fired the abort, or overtaken by a stop or the end (the opening
    // made meanwhile is closed again): no failure of the loader's.
    if (pAbort->IsFired() || m_eNextMode != eAccess)
    {
        pResources.reset();
        pCache.reset();
        return eAbandoned;
    }
    if (pFailure)
        std::rethrow_exception(pFailure);

    m_vecMfpNodes.swap(vecNodes);
    m_MfpIterator = 0;
    m_pResources = pResources.release();
    m_bEndedForParty = false;
    m_pCache = pCache.release();
    guard.bHeld = false;
    vecReports.push_back(SReport{ SReport::eStarted });
    return eOpened;
}

bool CCacheLoaderThread::CImpl::SelectRegion()
{
    if (m_MfpIterator < m_vecMfpNodes.size())
    {
        const uint32_t uNode = m_vecMfpNodes[m_MfpIterator++];
        CManifestBinElem Elem;
        // The list comes from the server's manifest: a node that is no file has nothing to load.
        if (!m_pCache->GetManifestElement(uNode, Elem) || !Elem.IsFile())
        {
            Log(" !!! footprint node %lu is no file !!!", static_cast<unsigned long>(uNode));
            m_bNeedNextRegion = true;
            return false;
        }
        std::strncpy(m_szRegionPath, Elem.m_szName, sizeof m_szRegionPath - 1);
        m_szRegionPath[sizeof m_szRegionPath - 1] = 0;
        m_uRegionOffset = 0;
        m_uRegionLength = Elem.GetFileSize();
        m_bHaveRegion = true;
        m_bNeedNextRegion = false;
        return true;
    }
    m_bHaveRegion = m_pResources->GetNext(m_szRegionPath, &m_uRegionOffset, &m_uRegionLength);
    if (!m_bHaveRegion)
        return true;
    m_bNeedNextRegion = false;
    ICache::TFileInfo Info = {};
    bool bSkip = false;
    if (!m_pCache->GetFileInfo(m_szRegionPath, &Info))
        bSkip = true;
    else if (Info.uIsDir)
    {
        Log(" !!! resource is a directory: %s !!!", m_szRegionPath);
        bSkip = true;
    }
    else if (m_uRegionOffset >= Info.uSize)
        bSkip = true;
    else if (static_cast<uint64_t>(m_uRegionOffset) + m_uRegionLength > Info.uSize)
        m_uRegionLength = Info.uSize - m_uRegionOffset;
    if (bSkip)
        m_bNeedNextRegion = true;
    return !bSkip;
}

bool CCacheLoaderThread::CImpl::IsCacheFull()
{
    ICache::TCacheStatus Status = {};
    m_pCache->GetCacheStatus(&Status);
    // The loader stops while fewer blocks than one compression block of the content server's
    // are free, so that preloading never makes the cache evict content.
    DEBUG_ASSERT(Status.u32DataBlockSize <= cuCompressionBlkSize);
    DEBUG_ASSERT(Status.u32EntriesInUse <= Status.u32MaxEntries);
    DEBUG_ASSERT(static_cast<uint64_t>(Status.u32EntriesInUse) * Status.u32DataBlockSize < Status.u32CacheFileSize);
    if (Status.u32DataBlockSize == 0)
        return true;
    const uint32_t uFree =
        Status.u32MaxEntries > Status.u32EntriesInUse ? Status.u32MaxEntries - Status.u32EntriesInUse : 0;
    return uFree < cuCompressionBlkSize / Status.u32DataBlockSize;
}

void CCacheLoaderThread::CImpl::ReadPiece(EMode& eMode)
{
    ICache::TUncachedList UncachedList;
    try
    {
        m_pCache->GetUncachedList(m_szRegionPath, m_uRegionOffset, m_uRegionLength, UncachedList);
    }
    catch (const CCacheNotFoundException&)
    {
        UncachedList.clear();
    }
    if (!UncachedList.empty())
    {
        const uint32_t uOffset = UncachedList[0].uOffset;
        const uint32_t uLen = UncachedList[0].uLen < m_uBufSize ? UncachedList[0].uLen : m_uBufSize;
        std::string sFailure;
        // A read may wait long for a server that stalls; a launch that wants the cache
        // meanwhile would wait for it in vain and hear that the application runs. The watch
        // ends the read as soon as the party shows.
        HANDLE hWatch = nullptr;
        if (!::CreateTimerQueueTimer(&hWatch, nullptr, &CImpl::WatchForParty, this, cuPartyWatchMs, cuPartyWatchMs,
                                     WT_EXECUTEDEFAULT))
            hWatch = nullptr;
        try
        {
            uint32_t uRead = 0, uUncached = 0;
            m_pCache->Read(m_szRegionPath, uOffset, uLen, &m_vecBuf[0], &uRead, &uUncached);
            Log("app %s, file %s, offset %u, len %u", m_App.Name.c_str(), m_szRegionPath, uOffset, uLen);
        }
        catch (const CCacheNotFoundException&)
        {
            UncachedList.clear();
        }
        catch (const std::exception& e)
        {
            sFailure = e.what();
            if (sFailure.empty())
                sFailure = "?";
        }
        catch (...)
        {
            sFailure = "unknown exception";
        }
        // Waits for a look under way: none may outlive the read, which the cache's close may follow.
        if (hWatch)
            ::DeleteTimerQueueTimer(nullptr, hWatch, INVALID_HANDLE_VALUE);
        if (!sFailure.empty())
        {
            std::vector<SReport> vecReports;
            {
                CCriticalSectionLock lock(&m_csMode);
                // Ended for a party that wants the cache: the loader gives way as it does
                // between reads, and comes back when the party has gone.
                // An enable that came after a disable ended the read stands.
                if (m_bEndedForParty && m_eNextMode == eRun)
                    m_eNextMode = eAccess;
                else if (m_eNextMode != eExit && m_eNextMode != eAccess)
                    m_eNextMode = eStop;
                eMode = m_eNextMode;
                CloseCache(vecReports);
            }
            SendReports(vecReports);
            Log("Aborted app %s, file %s, offset %u (%s)", m_App.Name.c_str(), m_szRegionPath, uOffset,
                sFailure.c_str());
        }
    }
    m_bNeedNextRegion = UncachedList.empty();
}

void CALLBACK CCacheLoaderThread::CImpl::WatchOpeningForParty(void* pArg, BOOLEAN)
{
    TOpeningWatch* pWatch = static_cast<TOpeningWatch*>(pArg);
    if (!pWatch->pAbort->IsFired() && CCacheAccessMutex::IsWanted(pWatch->pThis->m_App.AppId))
        pWatch->pAbort->Fire();
}

void CALLBACK CCacheLoaderThread::CImpl::WatchForParty(void* pArg, BOOLEAN)
{
    CImpl* pThis = static_cast<CImpl*>(pArg);
    // The cache stays open while the watch runs: the loader's thread closes it only after it
    // has ended the watch.
    if (!pThis->m_bEndedForParty && CCacheAccessMutex::IsWanted(pThis->m_App.AppId))
    {
        pThis->m_bEndedForParty = true;
        pThis->m_Provider.AbortServerReads(*pThis->m_pCache);
    }
}

void CCacheLoaderThread::CImpl::Request(EMode eFrom, EMode eTo)
{
    {
        CCriticalSectionLock lock(&m_csMode);
        if (eFrom == eExit || m_eNextMode == eFrom)
        {
            m_eNextMode = eTo;
            m_bFinished = false;
        }
    }
    Wake();
}

bool CCacheLoaderThread::CImpl::WaitForMode(EMode eTarget, bool bWaitCursor, const uint32_t* puOpensBefore)
{
    const ULONGLONG u64End = ::GetTickCount64() + cuModeWaitMs;
    for (;;)
    {
        if (bWaitCursor)
            ::SetCursor(::LoadCursorA(nullptr, MAKEINTRESOURCEA(32514) /* IDC_WAIT */));
        {
            CCriticalSectionLock lock(&m_csMode);
            if (m_eMode == eTarget || (puOpensBefore && m_uOpens != *puOpensBefore))
                return true;
        }
        const ULONGLONG u64Now = ::GetTickCount64();
        if (u64Now >= u64End)
            return false;
        // The caller is the window's thread: it goes on answering and painting meanwhile (a
        // report of this loader's may be sent to the window), the user's input waits.
        WaitAnsweringWindows(nullptr, static_cast<DWORD>(std::min<ULONGLONG>(cuWaitStepMs, u64End - u64Now)));
    }
}

CCacheLoaderThread::CCacheLoaderThread(ICacheLoaderSink* pManager, const TApp& App, const std::string& sPkgDir,
                                       const std::string& sUser, bool bStartLoading,
                                       const TCallbackInfo& RolloverCallbackInfo, ICacheProvider& Provider,
                                       ICacheUserInterface& UserInterface)
    : m_pImpl(new CImpl(pManager, App, sPkgDir, sUser, bStartLoading, RolloverCallbackInfo, Provider, UserInterface))
{
    const uintptr_t uThread = ::_beginthreadex(nullptr, 0, &CImpl::ThreadProc, m_pImpl, 0, nullptr);
    if (!uThread)
    {
        common::CErrorCodeException e("Failed to spawn worker thread", common::CErrorCodeException::eErrnoError);
        delete m_pImpl;
        throw e;
    }
    m_pImpl->m_hThread = reinterpret_cast<HANDLE>(uThread);
}

CCacheLoaderThread::~CCacheLoaderThread()
{
    m_pImpl->Request(eExit, eExit);
    {
        // A read of the loader's may wait for a server that does not answer, retrying until
        // it does: its cache is about to close, so the read is ended now instead. Under the
        // mode lock, which the thread holds wherever it opens or closes the cache; a pass that
        // starts after the request sees the end and reads nothing more.
        CCriticalSectionLock lock(&m_pImpl->m_csMode);
        if (m_pImpl->m_pCache)
            m_pImpl->m_Provider.AbortServerReads(*m_pImpl->m_pCache);
        m_pImpl->AbandonOpening();
    }
    // Often on the window's thread: it answers meanwhile, the thread's last report among what
    // it may be sent.
    const DWORD dwWait = WaitAnsweringWindows(m_pImpl->m_hThreadDoneEvent, cuExitWaitMs);
    DEBUG_ASSERT(dwWait == WAIT_OBJECT_0);
    if (dwWait != WAIT_OBJECT_0)
    {
        // The thread still uses its object: it is left to it, and tells nobody anything more.
        CCriticalSectionLock lock(&m_pImpl->m_csMode);
        m_pImpl->m_bOrphaned = true;
        return;
    }
    // The event comes just before the thread's end; its handle tells when it has ended.
    WaitAnsweringWindows(m_pImpl->m_hThread, cuExitWaitMs);
    DEBUG_ASSERT(m_pImpl->m_pCache == nullptr);
    DEBUG_ASSERT(m_pImpl->m_hCacheMutex == nullptr);
    delete m_pImpl->m_pResources;
    delete m_pImpl;
}

void CCacheLoaderThread::Invariant() const
{
}

bool CCacheLoaderThread::EnableAndWait()
{
    uint32_t uOpensBefore;
    {
        CCriticalSectionLock lock(&m_pImpl->m_csMode);
        uOpensBefore = m_pImpl->m_uOpens;
    }
    m_pImpl->Request(eStop, eAccess);
    return m_pImpl->WaitForMode(eRun, true, &uOpensBefore);
}

void CCacheLoaderThread::Enable()
{
    m_pImpl->Request(eStop, eAccess);
}

bool CCacheLoaderThread::DisableAndWait()
{
    Disable();
    return m_pImpl->WaitForMode(eStop, true);
}

void CCacheLoaderThread::Disable()
{
    {
        CCriticalSectionLock lock(&m_pImpl->m_csMode);
        if (m_pImpl->m_eNextMode != eExit)
            m_pImpl->m_eNextMode = eStop;
        m_pImpl->m_bFinished = false;
        // A read that waits for the content server would hold the stop back until the server
        // answers, and the window with it: the read is ended now, and the loader closes its
        // cache. Under the mode lock, which the thread holds wherever it opens or closes the
        // cache; the abort itself never waits.
        if (m_pImpl->m_pCache && m_pImpl->m_eMode == eRun)
            m_pImpl->m_Provider.AbortServerReads(*m_pImpl->m_pCache);
        m_pImpl->AbandonOpening();
    }
    m_pImpl->Wake();
}

bool CCacheLoaderThread::IsEnabled() const
{
    CCriticalSectionLock lock(&m_pImpl->m_csMode);
    return m_pImpl->m_eNextMode != eStop || m_pImpl->m_bFinished;
}

CCacheLoaderThread::EMode CCacheLoaderThread::GetMode() const
{
    CCriticalSectionLock lock(&m_pImpl->m_csMode);
    return m_pImpl->m_eMode;
}

uint32_t CCacheLoaderThread::GetCacheSize()
{
    ICache::TCacheDesc Desc = {};
    try
    {
        if (m_pImpl->m_Provider.GetCacheFileDescriptor(m_pImpl->GetPkgDir(), &Desc))
            return Desc.u32CacheFileSize;
    }
    catch (const CCacheException&)
    {
    }
    return 0;
}

void CCacheLoaderThread::SetAppVersion(uint32_t uVersionId)
{
    CCriticalSectionLock lock(&m_pImpl->m_csMode);
    m_pImpl->m_uVersionId = uVersionId;
}

uint32_t CCacheLoaderThread::GetAppVersion() const
{
    return m_pImpl->GetVersionId();
}

void CCacheLoaderThread::ResizeCache(uint32_t uNewSizeInBytes, const TServerReadAbortPtr& pAbort)
{
    CCallerCache Cache(*m_pImpl, pAbort);
    Cache->ResizeCache(uNewSizeInBytes);
}

void CCacheLoaderThread::FlushCache(const TServerReadAbortPtr& pAbort)
{
    CCallerCache Cache(*m_pImpl, pAbort);
    Cache->FlushCache();
}

void CCacheLoaderThread::RepairCache(bool bForceFixUp, const TServerReadAbortPtr& pAbort)
{
    RepairAtHeldVersion(m_pImpl->m_Provider, m_pImpl->GetPkgDir(), m_pImpl->m_sUser, m_pImpl->m_App.AppId,
                        m_pImpl->GetVersionId(), bForceFixUp, pAbort);
}

void CCacheLoaderThread::RepairAtHeldVersion(ICacheProvider& Provider, const std::string& sCacheDir,
                                             const std::string& sUser, uint32_t uAppId, uint32_t uVersionId,
                                             bool bForceFixUp, const TServerReadAbortPtr& pAbort)
{
    // The repair's own opening takes the lock again on this thread, which a mutex allows.
    CCacheAccessMutex Lock(uAppId, true);
    Provider.RepairCacheAbortable(sCacheDir, sUser, uAppId, HeldVersion(Provider, sCacheDir, uVersionId), bForceFixUp,
                                  pAbort);
}

bool CCacheLoaderThread::GetAppFileInfo(const std::string& sPath)
{
    CImpl& rImpl = *m_pImpl;
    ICache::TFileInfo Info = {};
    {
        CCriticalSectionLock lock(&rImpl.m_csMode);
        if (rImpl.m_eMode != eRun)
        {
            // Not running: a short open of its own, with the lock held so the loader cannot
            // open the file meanwhile.
            CCallerCache Cache(rImpl, nullptr);
            return Cache->GetFileInfo(sPath.c_str(), &Info);
        }
        if (rImpl.m_eNextMode == eRun)
            rImpl.m_eNextMode = ePause;
    }
    rImpl.Wake();
    rImpl.WaitForMode(ePause, false);
    struct SResume
    {
        CImpl& rImpl;
        ~SResume()
        {
            CCriticalSectionLock lock(&rImpl.m_csMode);
            if (rImpl.m_eNextMode == ePause)
                rImpl.m_eNextMode = eRun;
        }
    } resume = { rImpl };
    CCriticalSectionLock lock(&rImpl.m_csMode);
    // The loader may have closed the cache meanwhile (another party wanted it).
    if (rImpl.m_eMode != ePause || !rImpl.m_pCache)
        throw CCacheInternalErrorException();
    return rImpl.m_pCache->GetFileInfo(sPath.c_str(), &Info);
}

std::vector<std::string> CCacheLoaderThread::ParseListLines(const uint8_t* pu8Data, uint32_t uSize)
{
    std::vector<std::string> vecLines;
    CMasterResourceList::ParseListNames(pu8Data, uSize, vecLines);
    return vecLines;
}

std::vector<std::string> CCacheLoaderThread::ReadResourceListNames(ICache& Cache)
{
    return CMasterResourceList::ReadBackgroundListNames(&Cache);
}

} // namespace Zarn
