// The cache manager and its loaders over real one-file caches filled from the project's
// content server on loopback: the cache is created under the real progress dialog (and a
// Cancel there ends the creation's wait for a silent server), loading
// waits for another party, resumes when it is gone, yields to a bandwidth-greedy
// application, and ends with the cache closed cleanly, also while a read waits for a server that is gone,
// whether the whole manager ends or one application is removed.
#include "CacheManagerTestSupport.h"

#include "../Src/CacheOneFileTestSupport.h"
#include "Common/Network/SocketWait.h"
#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "Support/AnswerWatch.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <ostream>

using testsupport::WaitUntil;
using Zarn::TApp;

namespace {

const uint32_t cuFootprintSize = 3u << 20;

// A cache command of the settings dialog, run on the test's thread as the window would.
struct SCacheCommandCase
{
    const char* szName;
    std::function<void()> fnRun;
};

void OnStarted(void* p, uint32_t u);
void OnStopped(void* p, uint32_t u);
// As the client's own: an opening may bring a cache to another version (the client records
// the one it held; the rig has nothing to record).
void OnRollover(void*, const std::string&, uint32_t, uint32_t) {}

// Applications served by servers of their own, and a manager whose caches reach them.
struct SPeerRig
{
    SPeerRig()
        : m_Account(m_Root.Path()),
          m_rcpRegistry(new registry::CBlobRegistry(m_Root / "ClientRegistry.blob", false, 5000))
    {
        ::InitializeCriticalSection(&m_cs);
        Zarn::CCacheOneFileFixedBlock::TEnvironment Env;
        Env.fnConnect = [this](const std::string& sUser, uint32_t uAppId, uint32_t uVersionId, HANDLE hAbortEvent) {
            cachetest::COneFileServer* pServer = nullptr;
            ::EnterCriticalSection(&m_cs);
            m_vecConnects.push_back(std::make_pair(uAppId, uVersionId));
            auto itLater = m_mapLaterVersions.find(std::make_pair(uAppId, uVersionId));
            pServer = itLater != m_mapLaterVersions.end() ? itLater->second.get() : m_mapServers.at(uAppId).get();
            ::LeaveCriticalSection(&m_cs);
            return pServer->ConnectionFactory()(sUser, uAppId, uVersionId, hAbortEvent);
        };
        const Zarn::CCacheOneFileFixedBlock::TRolloverCallback Rollover = { &OnRollover, nullptr };
        m_pProvider.reset(new Zarn::COneFileCacheProvider(Env, &Rollover));
        m_pManager.reset(
            new Zarn::CCacheManager(&m_Account, Zarn::TCallbackInfo(), *m_pProvider, m_Ui, m_rcpRegistry));
        m_pManager->SetAppCacheLoadingStartedCallback(&OnStarted, this);
        m_pManager->SetAppCacheLoadingStoppedCallback(&OnStopped, this);
        m_Ui.m_dqFreeMB = { 100000 };
    }
    ~SPeerRig()
    {
        m_pManager.reset();
        ::DeleteCriticalSection(&m_cs);
    }

    TApp AddApplication(const std::string& sName, bool bGreedy)
    {
        TApp App = loadertest::MakeApp(loadertest::UniqueAppId(), sName, bGreedy);
        App.MinCacheFileSizeMB = 8;
        App.MaxCacheFileSizeMB = 24;
        std::unique_ptr<cachetest::COneFileServer> pServer(new cachetest::COneFileServer(App.AppId, App.CurVersionId));
        pServer->AddFile("bin\\game.exe", cachetest::PatternBytes(cuFootprintSize, App.AppId),
                         testcontent::CContentBuilder::cuRequiredForLaunch);
        pServer->AddFile("readme.txt", cachetest::PatternBytes(1000, 7));
        pServer->Publish();
        m_mapServers[App.AppId] = std::move(pServer);
        return App;
    }
    // The next version of an application, published beside the one its server serves: the
    // main file changes.
    TApp PublishNextVersion(const TApp& App)
    {
        TApp Next = App;
        ++Next.CurVersionId;
        std::unique_ptr<cachetest::COneFileServer> pServer(new cachetest::COneFileServer(App.AppId, Next.CurVersionId));
        pServer->AddFile("bin\\game.exe", cachetest::PatternBytes(cuFootprintSize, App.AppId + 1),
                         testcontent::CContentBuilder::cuRequiredForLaunch);
        pServer->AddFile("readme.txt", cachetest::PatternBytes(1000, 7));
        pServer->Publish();
        ::EnterCriticalSection(&m_cs);
        m_mapLaterVersions[std::make_pair(App.AppId, Next.CurVersionId)] = std::move(pServer);
        ::LeaveCriticalSection(&m_cs);
        return Next;
    }
    // The versions the application's caches logged on to the content server with, since the last call.
    std::vector<uint32_t> TakeConnectedVersions(uint32_t uAppId)
    {
        std::vector<uint32_t> vecVersions;
        ::EnterCriticalSection(&m_cs);
        for (const auto& rConnect : m_vecConnects)
            if (rConnect.first == uAppId)
                vecVersions.push_back(rConnect.second);
        m_vecConnects.clear();
        ::LeaveCriticalSection(&m_cs);
        return vecVersions;
    }
    uint32_t CachedVersion(const TApp& App)
    {
        Zarn::ICache::TCacheDesc Desc = {};
        EXPECT_TRUE(Zarn::ICache::GetCacheFileDescriptor((m_Root / App.InstallDirName).c_str(), &Desc));
        return Desc.u32AppVersionId;
    }

    void Add(int nKind, uint32_t uAppId)
    {
        ::EnterCriticalSection(&m_cs);
        ++m_amapCounts[nKind][uAppId];
        ::LeaveCriticalSection(&m_cs);
    }
    int Count(int nKind, uint32_t uAppId)
    {
        ::EnterCriticalSection(&m_cs);
        const int n = m_amapCounts[nKind][uAppId];
        ::LeaveCriticalSection(&m_cs);
        return n;
    }
    // Whether the cache holds the footprint whole; opened as the launcher does.
    bool FootprintCached(const TApp& App)
    {
        std::unique_ptr<Zarn::ICache> pCache(m_pProvider->OpenCache(m_Root / App.InstallDirName, App.AppId,
                                                                    App.CurVersionId, "tester", Zarn::TCallbackInfo(),
                                                                    true));
        return pCache->IsPresent("bin\\game.exe", 0, cuFootprintSize);
    }
    void SetPrevent(uint32_t uValue)
    {
        m_rcpRegistry->CreateKey("Client\\_Users\\tester", false);
        m_rcpRegistry->SetUnsignedNumberValue("Client\\_Users\\tester", "PreventCacheLoading", uValue);
    }

    // An application whose cache was made while loading was off, whose server answers every
    // connection by the script, and whose reads are retried until the server answers.
    void AddApplicationWhoseServerFails(const std::string& sName, const tavonpeer::SContentScript& Script, TApp* pApp)
    {
        *pApp = AddApplication(sName, false);
        SetPrevent(1);
        ASSERT_TRUE(m_pManager->VerifyAppCache(*pApp));
        SetPrevent(0);
        m_mapServers.at(pApp->AppId)->Peer().SetDefaultScript(Script);
        Zarn::CContentServerConnection::EnableEndlessReadRetry();
    }

    testsupport::CTempFolder m_Root;
    loadertest::CTestAccount m_Account;
    loadertest::CScriptedUi m_Ui;
    registry::RegistryHandle m_rcpRegistry;
    std::map<uint32_t, std::unique_ptr<cachetest::COneFileServer>> m_mapServers;
    // Under m_cs: versions published later, and every connection made as (application, version).
    std::map<std::pair<uint32_t, uint32_t>, std::unique_ptr<cachetest::COneFileServer>> m_mapLaterVersions;
    std::vector<std::pair<uint32_t, uint32_t>> m_vecConnects;
    std::unique_ptr<Zarn::COneFileCacheProvider> m_pProvider;
    std::unique_ptr<Zarn::CCacheManager> m_pManager;
    // Calls of the loading-started (0) and loading-stopped (1) callbacks by application.
    std::map<uint32_t, int> m_amapCounts[2];
    CRITICAL_SECTION m_cs;
};

void OnStarted(void* p, uint32_t u)
{
    static_cast<SPeerRig*>(p)->Add(0, u);
}

void OnStopped(void* p, uint32_t u)
{
    static_cast<SPeerRig*>(p)->Add(1, u);
}

// The loader's thread closed the application's cache on its way out: clean, nobody has it
// open, and nobody holds its lock any more.
void ExpectClosedAndFree(const SPeerRig& rig, const TApp& App)
{
    Zarn::ICache::TCacheDesc Desc = {};
    ASSERT_TRUE(Zarn::ICache::GetCacheFileDescriptor((rig.m_Root / App.InstallDirName).c_str(), &Desc));
    EXPECT_EQ(static_cast<uint32_t>(Zarn::CCacheDescBlock::eClean), Desc.eCacheState);
    EXPECT_EQ(0u, Desc.u32OpenCount);
    Zarn::CCacheAccessMutex lock(App.AppId, true);
    EXPECT_TRUE(lock.IsHeld());
}

TEST(CacheLoaderPeerTest, LoadingWaitsForAnotherPartyResumesAndYieldsToAGreedyApplication)
{
    SPeerRig rig;
    const TApp App = rig.AddApplication("Alpha", false);
    const TApp Greedy = rig.AddApplication("Greedy", true);

    // Created under the real progress dialog; no loading yet (the user's global switch).
    rig.SetPrevent(1);
    ASSERT_TRUE(rig.m_pManager->VerifyAppCache(App));
    ASSERT_TRUE(rig.m_pManager->VerifyAppCache(Greedy));
    EXPECT_EQ(2, rig.m_Ui.m_nProgressRuns);
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    rig.SetPrevent(0);

    {
        // Another party holds the cache: loading is asked for but cannot start.
        Zarn::CCacheAccessMutex other(App.AppId, true);
        EXPECT_FALSE(rig.m_pManager->EnableApp(App));
        EXPECT_TRUE(WaitUntil([&] { return rig.m_pManager->IsAppCacheInUse(App.AppId); }, 10000));
        EXPECT_EQ(0, rig.Count(0, App.AppId));
    }
    // Free again: the loader opens the cache, fills the footprint from the server and stops.
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(1, App.AppId) == 1; }, 60000));
    EXPECT_EQ(1, rig.Count(0, App.AppId));
    EXPECT_FALSE(rig.m_pManager->IsAppCacheInUse(App.AppId));
    EXPECT_TRUE(rig.FootprintCached(App));

    // A greedy application runs: enabling another one's loading only puts it on the list.
    rig.m_pManager->FlushCache(App);
    EXPECT_FALSE(rig.FootprintCached(App));
    {
        Zarn::CCacheAccessMutex greedyRuns(Greedy.AppId, true);
        ASSERT_TRUE(WaitUntil([&] { return !rig.m_pManager->GetRunningAppIds().empty(); }, 10000));
        rig.m_pManager->EnableApp(App);
        EXPECT_TRUE(WaitUntil(
            [&] { return rig.m_pManager->GetReenableAppIds() == std::vector<uint32_t>{ App.AppId }; }, 10000));
        EXPECT_TRUE(WaitUntil([&] { return !rig.m_pManager->IsLoadingEnabled(App.AppId); }, 10000));
        EXPECT_TRUE(WaitUntil([&] { return rig.Count(1, App.AppId) == rig.Count(0, App.AppId); }, 10000));
    }
    // The greedy application ends: the other one's loading comes back and completes. Loading
    // that has finished is still switched on.
    EXPECT_TRUE(WaitUntil([&] { return rig.m_pManager->GetReenableAppIds().empty(); }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return rig.Count(1, App.AppId) == 3 && rig.m_pManager->GetNumAppsLoading() == 0; },
                          60000));
    EXPECT_TRUE(rig.FootprintCached(App));
    EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
}

// A version published while the client runs. The catalogue names it, and the launch's own
// opening brings the cache to it; from then on nothing takes the cache back to the version the
// loader was made with: not the loader when it opens the cache again after the launch, nor a
// flush, a resize, a repair or a file query from the cache settings.
TEST(CacheLoaderPeerTest, VersionPublishedDuringTheSessionStaysThroughEveryCacheOperation)
{
    for (const bool bLoaderWaitsForTheLaunch : { true, false })
    {
        SCOPED_TRACE(bLoaderWaitsForTheLaunch ? "the loader opens after the launch" : "cache operations");
        SPeerRig rig;
        const TApp Old = rig.AddApplication("Lantern", false);
        rig.SetPrevent(1);
        ASSERT_TRUE(rig.m_pManager->VerifyAppCache(Old));
        rig.SetPrevent(0);
        ASSERT_EQ(Old.CurVersionId, rig.CachedVersion(Old));
        const TApp New = rig.PublishNextVersion(Old);
        {
            std::unique_ptr<Zarn::ICache> pLaunch(rig.m_pProvider->OpenCache(
                rig.m_Root / Old.InstallDirName, Old.AppId, New.CurVersionId, "tester", Zarn::TCallbackInfo(), true));
            ASSERT_EQ(New.CurVersionId, rig.CachedVersion(Old));
            if (bLoaderWaitsForTheLaunch)
            {
                // The loader of the session, made for the old version, wants the cache while
                // the launch has it; the catalogue's refresh tells the manager of the new one.
                rig.m_pManager->RemoveApp(Old.AppId);
                rig.m_pManager->AddApp(Old, true);
                ASSERT_TRUE(WaitUntil([&] { return rig.m_pManager->IsAppCacheInUse(Old.AppId); }, 10000));
                rig.m_pManager->UpdateApp(New);
            }
            rig.TakeConnectedVersions(Old.AppId);
        }
        if (bLoaderWaitsForTheLaunch)
        {
            ASSERT_TRUE(WaitUntil([&] { return rig.Count(1, Old.AppId) == 1; }, 60000));
            EXPECT_EQ(New.CurVersionId, rig.CachedVersion(Old));
        }
        else
        {
            rig.m_pManager->FlushCache(New);
            EXPECT_EQ(New.CurVersionId, rig.CachedVersion(Old)) << "flush";
            rig.m_pManager->ResizeCache(New, 16u << 20);
            EXPECT_EQ(New.CurVersionId, rig.CachedVersion(Old)) << "resize";
            rig.m_pManager->RepairCache(New, false);
            EXPECT_EQ(New.CurVersionId, rig.CachedVersion(Old)) << "repair";
            EXPECT_TRUE(rig.m_pManager->GetAppFileInfo(New, "bin\\game.exe"));
            EXPECT_EQ(New.CurVersionId, rig.CachedVersion(Old)) << "file query";
            rig.m_pManager->EnableApp(New);
            ASSERT_TRUE(WaitUntil([&] { return rig.Count(1, Old.AppId) == 1; }, 60000));
        }
        EXPECT_TRUE(rig.FootprintCached(New));
        EXPECT_EQ(New.CurVersionId, rig.CachedVersion(Old));
        for (uint32_t uVersion : rig.TakeConnectedVersions(Old.AppId))
            EXPECT_EQ(New.CurVersionId, uVersion);
    }
}

TEST(CacheLoaderPeerTest, ExitWhileLoadingLeavesTheCacheClosedCleanly)
{
    SPeerRig rig;
    const TApp App = rig.AddApplication("Beta", false);
    ASSERT_TRUE(rig.m_pManager->VerifyAppCache(App));
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(0, App.AppId) == 1; }, 30000));
    rig.m_pManager.reset();

    ExpectClosedAndFree(rig, App);
}

// The server breaks the loader's reads and then goes away while reads are retried until it
// answers: the manager's end lets the loader out of its retry, so the loader's thread ends
// and closes its cache.
TEST(CacheLoaderPeerTest, ExitWhileTheServerIsGoneEndsTheReadRetryAndClosesTheCache)
{
    SPeerRig rig;
    TApp App;
    ASSERT_NO_FATAL_FAILURE(rig.AddApplicationWhoseServerFails(
        "Gamma", tavonpeer::SContentScript(tavonpeer::eContentDropMidRead, 3), &App));
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    const size_t uConnectionsBefore = Peer.NumConnections();
    rig.m_pManager->EnableApp(App);
    // The loader's own connection and at least one made again by the retry.
    ASSERT_TRUE(WaitUntil([&] { return Peer.NumConnections() >= uConnectionsBefore + 2; }, 30000));
    // And now it is gone for good.
    Peer.Stop();
    rig.m_pManager.reset();
    Zarn::CContentServerConnection::DisableEndlessReadRetry();

    ExpectClosedAndFree(rig, App);
}

// A launch wants the cache while the loader's read waits for a server that never answers:
// the read is ended, so the launch gets the cache within its lock's wait instead of hearing
// that the application runs, and the loader, which gave way and did not stop, loads again
// once the launch has let go. Whether the server closes when the client lets go of the link
// or keeps it open and silent.
void ExpectAPartyWantingTheCacheEndsTheLoadersStalledRead(tavonpeer::EContentAction eAction)
{
    SPeerRig rig;
    TApp App;
    ASSERT_NO_FATAL_FAILURE(rig.AddApplicationWhoseServerFails("Epsilon", tavonpeer::SContentScript(eAction, 0), &App));
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    rig.m_pManager->EnableApp(App);
    ASSERT_TRUE(Peer.WaitForReadRequests(1, 30000));
    {
        // As the launcher takes it, waiting as long as its lock does (10 s).
        std::unique_ptr<Zarn::CCacheAccessMutex> pLock;
        try
        {
            pLock.reset(new Zarn::CCacheAccessMutex(App.AppId, true));
        }
        catch (const Zarn::CCacheMutexException&)
        {
        }
        ASSERT_TRUE(pLock && pLock->IsHeld()) << "the loader kept the cache while its read waited";
        EXPECT_TRUE(WaitUntil([&] { return rig.m_pManager->IsAppCacheInUse(App.AppId); }, 10000));
        EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
        Peer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    }
    EXPECT_TRUE(WaitUntil([&] { return rig.Count(0, App.AppId) == 2; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(1, App.AppId) == 2; }, 60000));
    EXPECT_TRUE(rig.FootprintCached(App));
    Zarn::CContentServerConnection::DisableEndlessReadRetry();
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
}

TEST(CacheLoaderPeerTest, APartyWantingTheCacheEndsTheLoadersStalledRead)
{
    ExpectAPartyWantingTheCacheEndsTheLoadersStalledRead(tavonpeer::eContentStallRead);
}

TEST(CacheLoaderPeerTest, APartyWantingTheCacheEndsTheLoadersReadOfASilentServer)
{
    ExpectAPartyWantingTheCacheEndsTheLoadersStalledRead(tavonpeer::eContentSilentRead);
}

// Disabling the loading while the loader's read waits for a server that keeps the link open
// and silent: the read is ended, so the loader stops within the disable's own wait (about a
// second) instead of when the server answers, and the window's thread is back at once. An
// enable afterwards loads again once the server serves.
TEST(CacheLoaderPeerTest, DisablingTheLoadingEndsTheLoadersReadOfASilentServer)
{
    SPeerRig rig;
    TApp App;
    ASSERT_NO_FATAL_FAILURE(rig.AddApplicationWhoseServerFails(
        "Zeta", tavonpeer::SContentScript(tavonpeer::eContentSilentRead, 0), &App));
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    rig.m_pManager->EnableApp(App);
    ASSERT_TRUE(Peer.WaitForReadRequests(1, 30000));

    const ULONGLONG u64Start = ::GetTickCount64();
    EXPECT_TRUE(rig.m_pManager->DisableApp(App, true)) << "the loader did not stop while its read waited";
    EXPECT_LT(::GetTickCount64() - u64Start, 5000u);
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    EXPECT_FALSE(rig.m_pManager->IsAppCacheInUse(App.AppId));

    Peer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    const int nStopsBefore = rig.Count(1, App.AppId);
    rig.m_pManager->EnableApp(App);
    ASSERT_TRUE(WaitUntil([&] { return rig.Count(1, App.AppId) > nStopsBefore; }, 60000));
    EXPECT_TRUE(rig.FootprintCached(App));
    Zarn::CContentServerConnection::DisableEndlessReadRetry();
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
}

// The loader opens its cache, and logs in to the content server, holding the cache's lock and
// its own mode lock. A server that keeps that log-in silent must neither keep a launch from the
// cache (it would hear that the application runs) nor hold a disable, which the window's
// thread asks for, until the socket's time limit (set far above the bounds here). The loader
// gives way to the launch without counting a failure, and tries again once it has gone.
TEST(CacheLoaderPeerTest, TheLoadersOpeningGivesWayWhileItsLogInWaitsForASilentServer)
{
    common::SetSocketTimeoutMs(40000);
    SPeerRig rig;
    TApp App;
    ASSERT_NO_FATAL_FAILURE(rig.AddApplicationWhoseServerFails(
        "Iota", tavonpeer::SContentScript(tavonpeer::eContentSilentLogin), &App));
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    Peer.SetSessionTimeoutMs(120000);
    const ULONGLONG u64Enable = ::GetTickCount64();
    rig.m_pManager->EnableApp(App);
    EXPECT_LT(::GetTickCount64() - u64Enable, 5000u) << "the enable waited for the loader's log-in";
    ASSERT_TRUE(Peer.WaitForSilencedCommands(1, 30000)) << "the loader did not log in";
    {
        // As the launcher takes it, waiting as long as its lock does (10 s).
        std::unique_ptr<Zarn::CCacheAccessMutex> pLock;
        try
        {
            pLock.reset(new Zarn::CCacheAccessMutex(App.AppId, true));
        }
        catch (const Zarn::CCacheMutexException&)
        {
        }
        ASSERT_TRUE(pLock && pLock->IsHeld()) << "the loader kept the cache while its log-in waited";
        EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    }
    ASSERT_TRUE(Peer.WaitForSilencedCommands(2, 30000)) << "the loader did not come back once the cache was free";
    const ULONGLONG u64Start = ::GetTickCount64();
    EXPECT_TRUE(rig.m_pManager->DisableApp(App, true)) << "the loader did not stop while its log-in waited";
    EXPECT_LT(::GetTickCount64() - u64Start, 5000u) << "the disable waited for the loader's log-in";
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    EXPECT_FALSE(rig.m_pManager->IsAppCacheInUse(App.AppId));
    Zarn::CContentServerConnection::DisableEndlessReadRetry();
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
}

// Runs what the user started; true when it ended with the user's cancel. Any other failure
// fails the test.
bool EndsWithUsersCancel(const std::function<void()>& fnRun)
{
    try
    {
        fnRun();
    }
    catch (const Zarn::CUserCancelledException&)
    {
        return true;
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << e.what();
    }
    return false;
}


// A repair logs in to the content server and asks it for what the file's tables need. A server
// that keeps the log-in, or the first request after it, silent would hold the repair, and the
// user behind its notice, until the socket's time limit (set above the bound here). The
// notice's Cancel ends it at once and no box follows, whether the repair was offered before a
// launch or asked for in the cache settings. The repair then counts as not done and leaves the
// file as damaged as it found it, never worse: the next launch offers the repair again, which
// mends the file once the server answers.
void ExpectCancelEndsTheRepair(tavonpeer::EContentAction eSilence)
{
    // Twice the bound of the Cancel below, and short enough that a repair Cancel cannot end
    // still ends within the test's time.
    common::SetSocketTimeoutMs(10000);
    SPeerRig rig;
    const TApp App = rig.AddApplication("Kappa", false);
    rig.SetPrevent(1);
    ASSERT_TRUE(rig.m_pManager->VerifyAppCache(App));
    ASSERT_NO_FATAL_FAILURE(loadertest::MarkCacheLeftOpen(rig.m_Root / App.InstallDirName + "\\zcache.zcf"));
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    Peer.SetSessionTimeoutMs(120000);
    Peer.SetDefaultScript(tavonpeer::SContentScript(eSilence));
    const struct
    {
        const char* szFrom;
        std::function<void()> fnRepair;
    } aCases[] = {
        { "offered before a launch", [&] { rig.m_pManager->VerifyAppCache(App); } },
        { "asked for in the cache settings", [&] { rig.m_pManager->RepairCache(App, false); } },
    };
    size_t uSilenced = 0;
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szFrom);
        ++uSilenced;
        std::atomic<ULONGLONG> u64Cancelled{ 0 };
        rig.m_Ui.m_fnRepairDriver = [&](HWND hDlg) {
            EXPECT_TRUE(Peer.WaitForSilencedCommands(uSilenced, 30000)) << "the repair did not log in";
            u64Cancelled = ::GetTickCount64();
            testsupport::ClickButton(hDlg, IDCANCEL);
            EXPECT_TRUE(testsupport::WaitForWindowGone(hDlg, 10000));
        };
        rig.m_Ui.m_dqMessageAnswers = { IDYES };
        const size_t uMessagesBefore = rig.m_Ui.Messages().size();
        const bool bUsersCancel = EndsWithUsersCancel(rCase.fnRepair);
        const ULONGLONG u64Ended = ::GetTickCount64();
        EXPECT_TRUE(bUsersCancel);
        ASSERT_NE(0u, u64Cancelled.load());
        EXPECT_LT(u64Ended - u64Cancelled, 5000u) << "the repair waited for the silent server after Cancel";
        // The offer before a launch is the one box; nothing follows the Cancel.
        const std::vector<loadertest::SMessage> vecMessages = rig.m_Ui.Messages();
        const size_t uOffers = rCase.szFrom == aCases[0].szFrom ? 1 : 0;
        ASSERT_EQ(uMessagesBefore + uOffers, vecMessages.size());
        if (uOffers)
        {
            EXPECT_EQ("The Kappa cache file is damaged. Would you like to repair the cache?\n", vecMessages.back().sText);
        }
        Zarn::ICache::TCacheDesc Desc = {};
        ASSERT_TRUE(Zarn::ICache::GetCacheFileDescriptor((rig.m_Root / App.InstallDirName).c_str(), &Desc));
        EXPECT_EQ(static_cast<uint32_t>(Zarn::CCacheDescBlock::eDirty), Desc.eCacheState);
        EXPECT_GE(Desc.u32OpenCount, 1u);
        Zarn::CCacheAccessMutex lock(App.AppId, true);
        EXPECT_TRUE(lock.IsHeld());
    }

    Peer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    rig.m_Ui.m_fnRepairDriver = nullptr;
    rig.m_Ui.m_dqMessageAnswers = { IDYES };
    const size_t uMessagesBefore = rig.m_Ui.Messages().size();
    EXPECT_TRUE(rig.m_pManager->VerifyAppCache(App));
    const std::vector<loadertest::SMessage> vecMessages = rig.m_Ui.Messages();
    ASSERT_EQ(uMessagesBefore + 1, vecMessages.size()) << "the damaged file was not offered for repair again";
    Zarn::ICache::TCacheDesc Desc = {};
    ASSERT_TRUE(Zarn::ICache::GetCacheFileDescriptor((rig.m_Root / App.InstallDirName).c_str(), &Desc));
    EXPECT_EQ(static_cast<uint32_t>(Zarn::CCacheDescBlock::eClean), Desc.eCacheState);
    EXPECT_EQ(0u, Desc.u32OpenCount);
    EXPECT_EQ(3, rig.m_Ui.m_nRepairNotices);
}

TEST(CacheLoaderPeerTest, CancelEndsARepairWhoseLogInWaitsForASilentServer)
{
    ExpectCancelEndsTheRepair(tavonpeer::eContentSilentLogin);
}

TEST(CacheLoaderPeerTest, CancelEndsARepairWhoseRequestWaitsForASilentServer)
{
    ExpectCancelEndsTheRepair(tavonpeer::eContentSilentCommand);
}

// A file the repair cannot mend in place (cut inside its data: the machine went down before
// it reached the disk) is made anew by the repair from Cache Properties, which needs a log-in and the
// manifest. Cancel on the notice during either wait keeps its promise: the file stays byte for
// byte, and the next launch offers a new cache for it as for any damaged file instead of
// making one without a word. Declined, the file is still there; accepted with the server
// answering, the new cache is made and sound.
TEST(CacheLoaderPeerTest, CancelOnTheRepairOfAFileToBeMadeAnewLeavesItForTheNextLaunchToOffer)
{
    common::SetSocketTimeoutMs(10000);
    SPeerRig rig;
    const TApp App = rig.AddApplication("Lambda", false);
    rig.SetPrevent(1);
    ASSERT_TRUE(rig.m_pManager->VerifyAppCache(App));
    const std::string sCacheDir = rig.m_Root / App.InstallDirName;
    const std::string sCacheFile = sCacheDir + "\\zcache.zcf";
    const std::string sWhole = testsupport::ReadFileBytes(sCacheFile);
    ASSERT_GT(sWhole.size(), 1u << 20);
    // Past the tables, inside the data blocks.
    ASSERT_TRUE(testsupport::WriteFileBytes(sCacheFile, sWhole.substr(0, sWhole.size() / 2 + 100)));
    // As the repair marks it before it opens it, so that its bytes are the ones to keep.
    ASSERT_NO_FATAL_FAILURE(loadertest::MarkCacheLeftOpen(sCacheFile));
    const std::string sDamaged = testsupport::ReadFileBytes(sCacheFile);
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    Peer.SetSessionTimeoutMs(120000);
    const struct
    {
        const char* szAt;
        tavonpeer::EContentAction eSilence;
    } aCases[] = {
        { "the log-in", tavonpeer::eContentSilentLogin },
        { "the manifest", tavonpeer::eContentSilentCommand },
    };
    size_t uSilenced = 0;
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szAt);
        Peer.SetDefaultScript(tavonpeer::SContentScript(rCase.eSilence));
        ++uSilenced;
        rig.m_Ui.m_fnRepairDriver = [&](HWND hDlg) {
            EXPECT_TRUE(Peer.WaitForSilencedCommands(uSilenced, 30000)) << "the repair asked the server nothing";
            testsupport::ClickButton(hDlg, IDCANCEL);
            EXPECT_TRUE(testsupport::WaitForWindowGone(hDlg, 10000));
        };
        const size_t uMessagesBefore = rig.m_Ui.Messages().size();
        EXPECT_TRUE(EndsWithUsersCancel([&] { rig.m_pManager->RepairCache(App, false); }));
        EXPECT_EQ(uMessagesBefore, rig.m_Ui.Messages().size());
        EXPECT_TRUE(testsupport::ReadFileBytes(sCacheFile) == sDamaged) << "the cancelled repair changed the file";
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(sCacheFile.c_str()))
            << "the cancelled repair deleted the file";
    }
    rig.m_Ui.m_fnRepairDriver = nullptr;
    Peer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    common::SetSocketTimeoutMs(0);

    // The next launch: the offer of a new cache, declined, then accepted.
    const std::string sOffer = "The Lambda cache file is damaged and cannot be repaired:";
    rig.m_Ui.m_dqMessageAnswers = { IDNO };
    size_t uMessagesBefore = rig.m_Ui.Messages().size();
    EXPECT_FALSE(rig.m_pManager->VerifyAppCache(App));
    std::vector<loadertest::SMessage> vecMessages = rig.m_Ui.Messages();
    ASSERT_EQ(uMessagesBefore + 1, vecMessages.size()) << "the damaged file was not offered a new cache";
    EXPECT_EQ(0u, vecMessages.back().sText.find(sOffer)) << vecMessages.back().sText;
    EXPECT_TRUE(testsupport::ReadFileBytes(sCacheFile) == sDamaged) << "the declined offer changed the file";

    rig.m_Ui.m_dqMessageAnswers = { IDYES };
    uMessagesBefore = rig.m_Ui.Messages().size();
    EXPECT_TRUE(rig.m_pManager->VerifyAppCache(App));
    vecMessages = rig.m_Ui.Messages();
    ASSERT_EQ(uMessagesBefore + 1, vecMessages.size());
    EXPECT_EQ(0u, vecMessages.back().sText.find(sOffer)) << vecMessages.back().sText;
    EXPECT_NO_THROW(rig.m_pProvider->CheckCacheFile(rig.m_pManager->GetAppCacheDir(App), App.AppId));
    ExpectClosedAndFree(rig, App);
}

// Cancel while the creation of a cache waits for a content server that neither answers nor
// closes the link, at its first request or already at its log-in: the creation's wait ends
// with the Cancel, not at the socket's time limit, and leaves neither its file nor the cache's
// lock behind, so a launch right after finds the cache free. Unmended, the wait lasted the
// time limit, set above the bound here (and a silent log-in is tried five times over).
void ExpectCancelEndsTheCreationAtOnce(tavonpeer::EContentAction eSilence)
{
    SPeerRig rig;
    const TApp App = rig.AddApplication("Theta", false);
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    common::SetSocketTimeoutMs(15000);
    Peer.SetSessionTimeoutMs(120000);
    Peer.SetDefaultScript(tavonpeer::SContentScript(eSilence));
    const size_t uConnectionsBefore = Peer.NumConnections();
    std::atomic<ULONGLONG> u64Cancelled{ 0 };
    rig.m_Ui.m_fnProgressDriver = [&](HWND hDlg) {
        EXPECT_TRUE(Peer.WaitForSilencedCommands(1, 30000)) << "the creation asked the server nothing";
        u64Cancelled = ::GetTickCount64();
        testsupport::ClickButton(hDlg, IDCANCEL);
        EXPECT_TRUE(testsupport::WaitForWindowGone(hDlg, 10000));
    };
    const bool bUsersCancel = EndsWithUsersCancel([&] { rig.m_pManager->VerifyAppCache(App); });
    const ULONGLONG u64Ended = ::GetTickCount64();
    EXPECT_TRUE(bUsersCancel);
    ASSERT_NE(0u, u64Cancelled.load());
    EXPECT_LT(u64Ended - u64Cancelled, 10000u) << "the creation waited for the silent server after Cancel";
    // A log-in given up on is not tried again (nor its ticket thrown away).
    EXPECT_EQ(uConnectionsBefore + 1, Peer.NumConnections()) << "the creation went on trying the server after Cancel";
    EXPECT_FALSE(rig.m_pManager->IsAppCacheInUse(App.AppId));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((rig.m_Root / App.InstallDirName + "\\zcache.zcf").c_str()));
    Zarn::CCacheAccessMutex lock(App.AppId, true);
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
}

TEST(CacheLoaderPeerTest, CancelWhileTheCreationWaitsForASilentServerEndsTheCreationAtOnce)
{
    ExpectCancelEndsTheCreationAtOnce(tavonpeer::eContentSilentCommand);
}

TEST(CacheLoaderPeerTest, CancelWhileTheCreationsLogInWaitsForASilentServerEndsTheCreationAtOnce)
{
    ExpectCancelEndsTheCreationAtOnce(tavonpeer::eContentSilentLogin);
}

// Flush and a new size under the cache settings open the cache, which logs in to the content
// server. A server that takes the connection and never answers the log-in: the window goes
// on answering, the progress dialog comes within a second, and its Cancel ends the command
// within a second or two as the user's own (no box), leaving the cache free. Once the server
// answers again both commands go through. With the opening on the window's thread the window
// stood still and no dialog came until the log-in had given up, five times over.
TEST(CacheLoaderPeerTest, CancelWhileACacheCommandsLogInWaitsForASilentServerEndsTheCommandQuietly)
{
    // Far above the bounds below, so that a log-in that is not ended shows as one.
    common::SetSocketTimeoutMs(5000);
    SPeerRig rig;
    const TApp App = rig.AddApplication("Kappa", false);
    rig.SetPrevent(1);
    ASSERT_TRUE(rig.m_pManager->VerifyAppCache(App));
    rig.SetPrevent(0);
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    Peer.SetSessionTimeoutMs(120000);
    Peer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentSilentLogin));
    const std::vector<SCacheCommandCase> vecCommands = {
        { "flush", [&] { rig.m_pManager->FlushCache(App); } },
        { "new size", [&] { rig.m_pManager->ResizeCache(App, 16u << 20); } },
    };
    testsupport::CProbeWindow Probe;
    size_t uSilenced = 0;
    for (const SCacheCommandCase& Command : vecCommands)
    {
        SCOPED_TRACE(Command.szName);
        ++uSilenced;
        std::atomic<bool> bSilenced{ false };
        std::atomic<ULONGLONG> u64Shown{ 0 };
        std::atomic<ULONGLONG> u64Cancelled{ 0 };
        rig.m_Ui.m_fnProgressDriver = [&](HWND hDlg) {
            u64Shown = ::GetTickCount64();
            bSilenced = Peer.WaitForSilencedCommands(uSilenced, 15000);
            u64Cancelled = ::GetTickCount64();
            testsupport::ClickButton(hDlg, IDCANCEL);
            testsupport::WaitForWindowGone(hDlg, 10000);
        };
        bool bUsersCancel = false;
        DWORD dwLongestAnswerMs = 0;
        ULONGLONG u64LongestAsked = 0;
        const ULONGLONG u64Start = ::GetTickCount64();
        {
            testsupport::CAnswerWatch Answers(Probe);
            bUsersCancel = EndsWithUsersCancel(Command.fnRun);
            dwLongestAnswerMs = Answers.Stop();
            u64LongestAsked = Answers.LongestAsked();
        }
        const ULONGLONG u64Ended = ::GetTickCount64();
        EXPECT_TRUE(bUsersCancel);
        EXPECT_TRUE(bSilenced) << "the command did not log in";
        ASSERT_NE(0u, u64Shown.load()) << "no dialog while the log-in waited";
        // Generous against a loaded machine: the dialog comes after half a second.
        EXPECT_LT(u64Shown - u64Start, 2000u) << "the dialog came late";
        EXPECT_LT(u64Ended - u64Cancelled, 3000u) << "the command waited for the server after Cancel";
        EXPECT_LT(dwLongestAnswerMs, 1000u) << "the window stood still while the log-in waited, from "
                                            << (u64LongestAsked - u64Start) << " ms after the command began";
        {
            Zarn::CCacheAccessMutex Lock(App.AppId, true);
            EXPECT_TRUE(Lock.IsHeld()) << "the cancelled command kept the cache";
        }
        EXPECT_TRUE(rig.m_Ui.Messages().empty());
    }

    Peer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    rig.m_Ui.m_fnProgressDriver = nullptr;
    for (const SCacheCommandCase& Command : vecCommands)
    {
        SCOPED_TRACE(Command.szName);
        EXPECT_NO_THROW(Command.fnRun());
    }
    EXPECT_EQ(16u << 20, rig.m_pManager->GetCacheSize(App));
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
}

// Removing one application while its loader's read waits for its server, which keeps
// failing it: the read is ended at once, so the loader's thread ends and closes its cache
// long before the loader's own wait for its thread (a minute) would give up on it. The manager
// lives on, so nothing process-wide ends the retry. Each kind of failure runs in a test of
// its own: the end of a manager stops every retry of the process for good.
void ExpectRemovingTheAppEndsItsReadRetry(tavonpeer::EContentAction eAction, uint32_t uCount, size_t uReadsSeen)
{
    // Every connection fails, however many the retry makes: with a counted queue of failing
    // connections the retry once got through to a serving one and the loader finished, which
    // looked like a loader ending by itself.
    SPeerRig rig;
    TApp App;
    ASSERT_NO_FATAL_FAILURE(
        rig.AddApplicationWhoseServerFails("Delta", tavonpeer::SContentScript(eAction, uCount), &App));
    tavonpeer::CContentServerPeer& Peer = rig.m_mapServers.at(App.AppId)->Peer();
    rig.m_pManager->EnableApp(App);
    ASSERT_TRUE(Peer.WaitForReadRequests(uReadsSeen, 30000));
    // The retry goes on: the loader has not given up on its own.
    EXPECT_EQ(0, rig.Count(1, App.AppId));

    std::future<void> Removed = std::async(std::launch::async, [&] { rig.m_pManager->RemoveApp(App.AppId); });
    const bool bPrompt = Removed.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    Zarn::CContentServerConnection::DisableEndlessReadRetry();
    ASSERT_TRUE(bPrompt) << "RemoveApp waited for the loader's read";
    Removed.get();
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(App.AppId));

    ExpectClosedAndFree(rig, App);
}

TEST(CacheLoaderPeerTest, RemovingAnAppEndsItsReadThatWaitsForAReplyThatNeverComes)
{
    // The server takes the read and never answers: the loader waits in its receive.
    ExpectRemovingTheAppEndsItsReadRetry(tavonpeer::eContentStallRead, 0, 1);
}

TEST(CacheLoaderPeerTest, RemovingAnAppEndsItsReadOfAServerThatKeepsTheLinkSilent)
{
    // The server takes the read and neither answers nor closes, whatever the client does.
    ExpectRemovingTheAppEndsItsReadRetry(tavonpeer::eContentSilentRead, 0, 1);
}

TEST(CacheLoaderPeerTest, RemovingAnAppEndsItsReadRetryOfAServerThatBreaksEveryRead)
{
    // Every connection breaks its read: the loader reconnects and tries again without end
    // (fifty tries here, none of them its last).
    ExpectRemovingTheAppEndsItsReadRetry(tavonpeer::eContentDropMidRead, 3, 50);
}

} // namespace

// A cache file cut inside its descriptor, met by the commands of the cache settings (repair,
// flush, resize), which only open the file the application has: the user gets the offer a
// launch makes for the same file. Yes makes a new whole file; no leaves the file and says so,
// never a bare read failure.
namespace {

struct SCacheCommand
{
    const char* szName;
    std::function<void(Zarn::CCacheManager&, const TApp&)> fnRun;
};

void PrintTo(const SCacheCommand& Command, std::ostream* pOut)
{
    *pOut << Command.szName;
}

class CacheCommandOnACutFileTest : public testing::TestWithParam<SCacheCommand>
{
};

} // namespace

TEST_P(CacheCommandOnACutFileTest, OffersANewCacheAsALaunchDoes)
{
    for (const int nAnswer : { IDNO, IDYES })
    {
        SCOPED_TRACE(nAnswer == IDYES ? "new cache" : "kept");
        SPeerRig rig;
        const TApp App = rig.AddApplication("Quarry", false);
        rig.SetPrevent(1);
        ASSERT_TRUE(rig.m_pManager->VerifyAppCache(App));
        rig.SetPrevent(0);
        const std::string sCacheFile = rig.m_Root / (App.InstallDirName + "\\zcache.zcf");
        {
            HANDLE hFile =
                ::CreateFileA(sCacheFile.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
            LARGE_INTEGER liCut;
            liCut.QuadPart = 20;
            const bool bCut = ::SetFilePointerEx(hFile, liCut, nullptr, FILE_BEGIN) && ::SetEndOfFile(hFile);
            ::CloseHandle(hFile);
            ASSERT_TRUE(bCut);
        }
        rig.m_Ui.m_dqMessageAnswers = { nAnswer };
        std::string sError;
        try
        {
            GetParam().fnRun(*rig.m_pManager, App);
        }
        catch (const std::exception& e)
        {
            sError = e.what();
        }
        const std::vector<loadertest::SMessage> vecBoxes = rig.m_Ui.Messages();
        ASSERT_EQ(1u, vecBoxes.size()) << sError;
        EXPECT_EQ(0u, vecBoxes[0].sText.find("The Quarry cache file is damaged and cannot be repaired:\n\n"))
            << vecBoxes[0].sText;
        EXPECT_NE(std::string::npos, vecBoxes[0].sText.find("Would you like to delete it and create a new cache?"))
            << vecBoxes[0].sText;
        EXPECT_EQ(static_cast<uint32_t>(MB_YESNO | MB_ICONEXCLAMATION), vecBoxes[0].uFlags);
        Zarn::ICache::TCacheDesc Desc = {};
        if (nAnswer == IDNO)
        {
            EXPECT_EQ("The Quarry cache file was left as it was.", sError);
            EXPECT_EQ(20u, testsupport::ReadFileBytes(sCacheFile).size());
        }
        else
        {
            EXPECT_EQ("", sError);
            ASSERT_TRUE(Zarn::ICache::GetCacheFileDescriptor((rig.m_Root / App.InstallDirName).c_str(), &Desc));
            EXPECT_EQ(App.CurVersionId, Desc.u32AppVersionId);
            EXPECT_EQ(Desc.u32CacheFileSize, testsupport::ReadFileBytes(sCacheFile).size());
            EXPECT_NO_THROW(rig.m_pProvider->CheckCacheFile(rig.m_Root / App.InstallDirName, App.AppId));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CacheCommandOnACutFileTest,
    testing::Values(
        SCacheCommand{ "Repair", [](Zarn::CCacheManager& Manager, const TApp& App) { Manager.RepairCache(App, false); } },
        SCacheCommand{ "Flush", [](Zarn::CCacheManager& Manager, const TApp& App) { Manager.FlushCache(App); } },
        SCacheCommand{ "Resize",
                       [](Zarn::CCacheManager& Manager, const TApp& App) { Manager.ResizeCache(App, 16u << 20); } }),
    [](const testing::TestParamInfo<SCacheCommand>& Info) { return std::string(Info.param.szName); });
