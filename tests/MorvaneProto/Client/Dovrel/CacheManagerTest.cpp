// The cache manager and its loaders over scripted caches: loading order and its end, giving
// way to another party and coming back, the greedy rules, failures, and many loaders,
// greedy launches and user toggles at once.
#include "CacheManagerTestSupport.h"

#include "MorvaneProto/Client/Dovrel/CacheLoaderThread.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

using namespace loadertest;
using testsupport::WaitUntil;
using Zarn::CCacheLoaderThread;
using Zarn::TApp;

namespace {

// What the manager's callbacks were called with, in order.
struct SCallbackLog
{
    SCallbackLog() { ::InitializeCriticalSection(&cs); }
    ~SCallbackLog() { ::DeleteCriticalSection(&cs); }
    void Add(char cKind, uint32_t uArg)
    {
        ::EnterCriticalSection(&cs);
        vecEntries.push_back(std::make_pair(cKind, uArg));
        ::LeaveCriticalSection(&cs);
    }
    std::vector<std::pair<char, uint32_t>> Entries()
    {
        ::EnterCriticalSection(&cs);
        auto vec = vecEntries;
        ::LeaveCriticalSection(&cs);
        return vec;
    }
    size_t Count(char cKind, uint32_t uArg)
    {
        size_t n = 0;
        for (const auto& rEntry : Entries())
            n += rEntry.first == cKind && rEntry.second == uArg;
        return n;
    }
    CRITICAL_SECTION cs;
    std::vector<std::pair<char, uint32_t>> vecEntries;
};

void OnLoading(void* p, uint32_t u) { static_cast<SCallbackLog*>(p)->Add('L', u); }
void OnActive(void* p, uint32_t u) { static_cast<SCallbackLog*>(p)->Add('A', u); }
void OnInactive(void* p, uint32_t u) { static_cast<SCallbackLog*>(p)->Add('I', u); }
void OnStarted(void* p, uint32_t u) { static_cast<SCallbackLog*>(p)->Add('S', u); }
void OnStopped(void* p, uint32_t u) { static_cast<SCallbackLog*>(p)->Add('T', u); }

void Register(Zarn::CCacheManager& rManager, SCallbackLog& rLog)
{
    rManager.SetCacheIsLoadingCallback(&OnLoading, &rLog);
    rManager.SetAppWentActiveCallback(&OnActive, &rLog);
    rManager.SetAppWentInactiveCallback(&OnInactive, &rLog);
    rManager.SetAppCacheLoadingStartedCallback(&OnStarted, &rLog);
    rManager.SetAppCacheLoadingStoppedCallback(&OnStopped, &rLog);
}

int OpenNow(CScriptedProvider& rProvider, const std::shared_ptr<SCacheFile>& pFile)
{
    return rProvider.Locked([&] { return pFile->nOpen; });
}

int Opens(CScriptedProvider& rProvider, const std::shared_ptr<SCacheFile>& pFile)
{
    return rProvider.Locked([&] { return pFile->nOpens; });
}

size_t ReadCount(CScriptedProvider& rProvider, const std::shared_ptr<SCacheFile>& pFile)
{
    return rProvider.Locked([&] { return pFile->vecReads.size(); });
}

// A named event as another process holding or waiting for the cache makes it.
class COtherParty
{
public:
    explicit COtherParty(uint32_t uAppId)
        : m_hEvent(::CreateEventA(nullptr, TRUE, TRUE, Zarn::CCacheAccessMutex::GetEventName(uAppId).c_str()))
    {
    }
    ~COtherParty() { Leave(); }
    void Leave()
    {
        if (m_hEvent)
            ::CloseHandle(m_hEvent);
        m_hEvent = nullptr;
    }

private:
    HANDLE m_hEvent;
};

TEST(CacheManagerTest, LoaderLoadsTheFootprintThenTheListedRegionsAndStops)
{
    SManagerRig rig;
    SCallbackLog log;
    Register(*rig.m_pManager, log);
    const TApp App = MakeApp(UniqueAppId(), "Alpha");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 100000);
    rig.m_Provider.Locked([&] {
        pFile->AddFile("reslists\\bg.txt", 0, "main\r\n");
        pFile->AddFile("reslists\\main.txt", 0, "first/list\r\nsecond list\r\n");
        pFile->AddFile("data\\a.dat", 600);
        pFile->AddFile("data\\b.dat", 600);
        pFile->AddDir("data\\sub");
        // A footprint list that names a folder, as a damaged manifest from the server can.
        pFile->vecFootprint.push_back(static_cast<uint32_t>(pFile->vecNodes.size() - 1));
        pFile->vecPreload = { { "data\\a.dat", 100, 1000 }, { "data\\b.dat", 600, 10 }, { "data\\unknown", 0, 10 },
                              { "data\\sub", 0, 10 } };
        return 0;
    });

    rig.m_pManager->AddApp(App, true);
    ASSERT_TRUE(WaitUntil([&] { return log.Count('T', App.AppId) == 1; }, 20000));

    // The footprint file whole in pieces of 64 KB, then the one listed region that exists;
    // the footprint's folder, the item at the file's end, the unknown path and the folder are
    // skipped.
    std::vector<SRead> vecAllReads = rig.m_Provider.Locked([&] { return pFile->vecReads; });
    std::vector<SRead> vecReads;
    for (const SRead& rRead : vecAllReads)
        if (rRead.sPath.compare(0, 9, "reslists\\") != 0)
            vecReads.push_back(rRead);
    ASSERT_EQ(3u, vecReads.size());
    EXPECT_EQ("bin\\game.exe", vecReads[0].sPath);
    EXPECT_EQ(0u, vecReads[0].uOffset);
    EXPECT_EQ(65536u, vecReads[0].uLength);
    EXPECT_EQ(65536u, vecReads[1].uOffset);
    EXPECT_EQ(100000u - 65536u, vecReads[1].uLength);
    EXPECT_EQ("data\\a.dat", vecReads[2].sPath);
    EXPECT_EQ(600u, vecReads[2].uLength);
    EXPECT_EQ((std::vector<std::string>{ "first\\list", "second list" }),
              rig.m_Provider.Locked([&] { return pFile->vecListNames; }));

    EXPECT_EQ(0, OpenNow(rig.m_Provider, pFile));
    EXPECT_EQ((std::vector<std::pair<char, uint32_t>>{ { 'S', App.AppId }, { 'L', 1 }, { 'T', App.AppId }, { 'L', 0 } }),
              log.Entries());
    // Finished, not switched off: the user is offered to switch it off, and then it is off.
    EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    EXPECT_TRUE(rig.m_pManager->DisableApp(App, true));
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(App.AppId));
}

TEST(CacheManagerTest, LoaderStopsWhileTooFewBlocksAreFree)
{
    // Four 8 KB blocks make one compression block: with three free the loader reads nothing.
    for (uint32_t uFree : { 3u, 4u })
    {
        SCOPED_TRACE(uFree);
        SManagerRig rig;
        SCallbackLog log;
        Register(*rig.m_pManager, log);
        const TApp App = MakeApp(UniqueAppId(), "Beta");
        std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 1000);
        rig.m_Provider.Locked([&] { return pFile->uMaxEntries = uFree; });
        rig.m_pManager->AddApp(App, true);
        ASSERT_TRUE(WaitUntil([&] { return log.Count('T', App.AppId) == 1; }, 20000));
        EXPECT_EQ(uFree == 4 ? 1u : 0u, ReadCount(rig.m_Provider, pFile));
        // A full cache has all it can take: loading stays switched on.
        EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    }
}

TEST(CacheManagerTest, LoaderGivesWayToAnotherPartyAndComesBack)
{
    SManagerRig rig;
    SCallbackLog log;
    Register(*rig.m_pManager, log);
    const TApp App = MakeApp(UniqueAppId(), "Gamma");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 150u << 20);
    rig.m_Provider.Locked([&] { return pFile->dwReadDelayMs = 5; });
    rig.m_pManager->AddApp(App, true);
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(rig.m_Provider, pFile) >= 3; }, 20000));

    {
        // The launcher's lock: the loader closes its cache and the lock is taken in time.
        Zarn::CCacheAccessMutex lock(App.AppId, true);
        EXPECT_TRUE(lock.IsHeld());
        EXPECT_EQ(0, OpenNow(rig.m_Provider, pFile));
        EXPECT_TRUE(WaitUntil([&] { return log.Count('A', App.AppId) == 1; }, 5000));
        EXPECT_TRUE(rig.m_pManager->IsAppCacheInUse(App.AppId));
        EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    }
    // Free again: the loader opens the cache again and goes on where it was.
    const size_t uReadsBefore = ReadCount(rig.m_Provider, pFile);
    EXPECT_TRUE(WaitUntil([&] { return Opens(rig.m_Provider, pFile) == 2; }, 10000));
    EXPECT_TRUE(WaitUntil([&] { return ReadCount(rig.m_Provider, pFile) > uReadsBefore; }, 10000));
    EXPECT_FALSE(rig.m_pManager->IsAppCacheInUse(App.AppId));
    const std::vector<SRead> vecReads = rig.m_Provider.Locked([&] { return pFile->vecReads; });
    EXPECT_EQ(vecReads[uReadsBefore - 1].uOffset + 65536u, vecReads[uReadsBefore].uOffset);
    EXPECT_EQ(2u, log.Count('S', App.AppId));
}

// The running list learns that the other party let go only at the loader's next look; the
// cache counts as free from the moment the party lets go, so that a launch right after a
// cancelled one is not told that the application runs.
TEST(CacheManagerTest, CacheIsFreeOnceThePartyLetsGoBeforeTheLoaderLooksAgain)
{
    SManagerRig rig;
    SCallbackLog log;
    Register(*rig.m_pManager, log);
    const TApp App = MakeApp(UniqueAppId(), "Delta");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 150u << 20);
    rig.m_Provider.Locked([&] { return pFile->dwReadDelayMs = 5; });
    rig.m_pManager->AddApp(App, true);
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(rig.m_Provider, pFile) >= 1; }, 20000));

    // The loader's next look stops before it reports, however soon it comes. A look that
    // falls between the party's release of the mutex and of its event sees neither and
    // reports at once; the party then comes again.
    HANDLE hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool bStale = false;
    for (int nTry = 1; nTry <= 3 && !bStale; ++nTry)
    {
        {
            Zarn::CCacheAccessMutex lock(App.AppId, true);
            ASSERT_TRUE(lock.IsHeld());
            ASSERT_TRUE(WaitUntil([&] { return log.Count('A', App.AppId) == static_cast<size_t>(nTry); }, 5000));
            EXPECT_TRUE(rig.m_pManager->IsAppCacheInUse(App.AppId));
            ::ResetEvent(hGate);
            rig.m_Provider.m_hDescriptorGate = hGate;
        }
        bStale = rig.m_pManager->GetRunningAppIds() == std::vector<uint32_t>{ App.AppId };
        if (bStale)
        {
            EXPECT_FALSE(rig.m_pManager->IsAppCacheInUse(App.AppId));
        }
        ::SetEvent(hGate);
        EXPECT_TRUE(WaitUntil([&] { return Opens(rig.m_Provider, pFile) == nTry + 1; }, 10000));
        rig.m_Provider.m_hDescriptorGate = nullptr;
    }
    EXPECT_TRUE(bStale) << "the loader always looked again before the test";
    // The loader's report of the party's going follows its opening of the cache.
    EXPECT_TRUE(WaitUntil([&] { return rig.m_pManager->GetRunningAppIds().empty(); }, 10000));
    EXPECT_FALSE(rig.m_pManager->IsAppCacheInUse(App.AppId));
    ::CloseHandle(hGate);
}

TEST(CacheManagerTest, GreedyApplicationSuspendsTheOthersUntilItEnds)
{
    SManagerRig rig;
    SCallbackLog log;
    Register(*rig.m_pManager, log);
    const TApp Greedy = MakeApp(UniqueAppId(), "Greedy", true);
    const TApp B = MakeApp(UniqueAppId(), "B");
    const TApp C = MakeApp(UniqueAppId(), "C");
    const TApp D = MakeApp(UniqueAppId(), "D");
    for (const TApp* pApp : { &Greedy, &B, &C, &D })
    {
        std::shared_ptr<SCacheFile> pFile = rig.AddCache(*pApp, 150u << 20);
        rig.m_Provider.Locked([&] { return pFile->dwReadDelayMs = 5; });
    }
    rig.m_pManager->AddApp(Greedy, false);
    rig.m_pManager->AddApp(B, true);
    rig.m_pManager->AddApp(C, true);
    rig.m_pManager->AddApp(D, false);
    ASSERT_TRUE(WaitUntil([&] { return log.Count('S', B.AppId) == 1 && log.Count('S', C.AppId) == 1; }, 20000));

    COtherParty launch(Greedy.AppId);
    ASSERT_TRUE(WaitUntil([&] { return log.Count('I', C.AppId) == 1; }, 10000));
    EXPECT_EQ((std::vector<uint32_t>{ B.AppId, C.AppId }), rig.m_pManager->GetReenableAppIds());
    EXPECT_EQ((std::vector<uint32_t>{ Greedy.AppId }), rig.m_pManager->GetRunningAppIds());
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(B.AppId));
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(C.AppId));
    EXPECT_TRUE(WaitUntil([&] { return rig.m_pManager->GetNumAppsLoading() == 0; }, 10000));

    launch.Leave();
    ASSERT_TRUE(WaitUntil([&] { return log.Count('I', C.AppId) == 2; }, 10000));
    EXPECT_TRUE(rig.m_pManager->GetReenableAppIds().empty());
    EXPECT_TRUE(rig.m_pManager->GetRunningAppIds().empty());
    EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(B.AppId));
    EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(C.AppId));
    // The user's choice for D holds throughout.
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(D.AppId));
    EXPECT_TRUE(WaitUntil([&] { return rig.m_pManager->GetNumAppsLoading() == 2; }, 10000));
}

TEST(CacheManagerTest, LoaderThatFailsClosesItsCacheAndSaysWhy)
{
    SManagerRig rig;
    SCallbackLog log;
    Register(*rig.m_pManager, log);
    const TApp App = MakeApp(UniqueAppId(), "Delta");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App);
    rig.m_Provider.Locked([&] { return pFile->bThrowOnStatus = true; });
    rig.m_pManager->AddApp(App, true);

    ASSERT_TRUE(WaitUntil([&] { return !rig.m_Ui.Messages().empty(); }, 20000));
    EXPECT_EQ("status broken", rig.m_Ui.Messages()[0].sText);
    EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONSTOP), rig.m_Ui.Messages()[0].uFlags);
    // Closed before the thread ended: the file is not left open and its lock is free.
    EXPECT_EQ(0, OpenNow(rig.m_Provider, pFile));
    EXPECT_EQ(1u, log.Count('T', App.AppId));
    // Stopped by the failure, not finished: the user can switch it on again.
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    Zarn::CCacheAccessMutex lock(App.AppId, true);
    EXPECT_TRUE(lock.IsHeld());
}

TEST(CacheManagerTest, WaitsReportWhetherTheModeCame)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Epsilon");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 150u << 20);
    rig.m_Provider.Locked([&] { return pFile->dwReadDelayMs = 5; });
    rig.m_pManager->AddApp(App, false);
    {
        // Somebody else has the cache: loading cannot start.
        COtherParty other(App.AppId);
        EXPECT_FALSE(rig.m_pManager->EnableApp(App));
        EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    }
    ASSERT_TRUE(WaitUntil([&] { return OpenNow(rig.m_Provider, pFile) == 1; }, 10000));

    // A piece held in flight for as long as the wait lasts: the stop comes after it.
    HANDLE hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hGate != nullptr);
    rig.m_Provider.Locked([&] { return pFile->hReadGate = hGate; });
    ASSERT_TRUE(WaitUntil([&] { return rig.m_Provider.Locked([&] { return pFile->nGatedReads; }) > 0; }, 10000));
    EXPECT_FALSE(rig.m_pManager->DisableApp(App, false));
    EXPECT_EQ(1, OpenNow(rig.m_Provider, pFile));
    rig.m_Provider.Locked([&] { return pFile->hReadGate = nullptr; });
    ::SetEvent(hGate);
    EXPECT_TRUE(WaitUntil([&] { return OpenNow(rig.m_Provider, pFile) == 0; }, 10000));
    ::CloseHandle(hGate);
    EXPECT_TRUE(rig.m_pManager->EnableApp(App));
    EXPECT_TRUE(rig.m_pManager->DisableApp(App, true));
}

// A read of the loader's that the disable could not end at once (a scripted cache has no abort;
// a real one ends its read a moment after the disable) is still out when the user switches
// loading on again. The read then fails, as an aborted one does: its end must not take back the
// enable, which came after the disable. The loader opens its cache again and goes on loading.
TEST(CacheManagerTest, AnEnableRightAfterADisableOutlastsTheEndOfTheReadThatWasOut)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Eta");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 150u << 20);
    HANDLE hFirstGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hNextGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hFirstGate != nullptr && hNextGate != nullptr);
    const auto GatedReads = [&] { return rig.m_Provider.Locked([&] { return pFile->nGatedReads; }); };
    rig.m_Provider.Locked([&] { return pFile->hReadGate = hFirstGate; });
    rig.m_pManager->AddApp(App, true);
    ASSERT_TRUE(WaitUntil([&] { return GatedReads() > 0; }, 10000));
    // The read out fails when it ends, as one ended by an abort does; the next one waits.
    rig.m_Provider.Locked([&] {
        pFile->hReadGate = hNextGate;
        return pFile->bThrowOnRead = true;
    });
    EXPECT_FALSE(rig.m_pManager->DisableApp(App, true)) << "the read ended before the enable could come";
    rig.m_pManager->EnableApp(App);
    EXPECT_EQ(1, Opens(rig.m_Provider, pFile));
    ::SetEvent(hFirstGate);
    EXPECT_TRUE(WaitUntil([&] { return GatedReads() > 1; }, 10000)) << "the end of the read took back the enable";
    EXPECT_EQ(2, Opens(rig.m_Provider, pFile));
    rig.m_Provider.Locked([&] {
        pFile->hReadGate = nullptr;
        return pFile->bThrowOnRead = false;
    });
    ::SetEvent(hNextGate);
    const size_t uReads = ReadCount(rig.m_Provider, pFile);
    EXPECT_TRUE(WaitUntil([&] { return ReadCount(rig.m_Provider, pFile) > uReads + 1; }, 10000)) << "no loading after the enable";
    EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    EXPECT_TRUE(rig.m_pManager->DisableApp(App, true));
    ::CloseHandle(hFirstGate);
    ::CloseHandle(hNextGate);
}

// The window's thread waits for a loader that does not stop at once (its read is still out):
// meanwhile it goes on answering what is sent to its windows (the system's WM_NULL, asked here
// every 20 ms) and painting them, while the user's input waits for the end of the operation.
TEST(CacheManagerTest, TheWindowsThreadAnswersWhileItWaitsForALoader)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Theta");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 150u << 20);
    HANDLE hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hGate != nullptr);
    rig.m_Provider.Locked([&] { return pFile->hReadGate = hGate; });
    rig.m_pManager->AddApp(App, true);
    ASSERT_TRUE(WaitUntil([&] { return rig.m_Provider.Locked([&] { return pFile->nGatedReads; }) > 0; }, 10000));

    testsupport::CProbeWindow Probe;
    // The user's click, queued before the operation: it waits.
    const UINT uUserInput = WM_APP + 7;
    ASSERT_TRUE(::PostMessageA(Probe.Handle(), uUserInput, 0, 0));
    std::atomic<bool> bDone{ false };
    std::atomic<bool> bProberEnded{ false };
    std::atomic<DWORD> dwLongest{ 0 };
    std::atomic<int> nAnswers{ 0 };
    std::thread prober([&] {
        while (!bDone)
        {
            const DWORD dwMs = Probe.AnswerMs(5000);
            if (dwMs > dwLongest)
                dwLongest = dwMs;
            ++nAnswers;
            ::Sleep(20);
        }
        bProberEnded = true;
    });
    const ULONGLONG u64Start = ::GetTickCount64();
    EXPECT_FALSE(rig.m_pManager->DisableApp(App, true));
    const ULONGLONG u64Waited = ::GetTickCount64() - u64Start;
    MSG msg;
    EXPECT_TRUE(::PeekMessageA(&msg, Probe.Handle(), uUserInput, uUserInput, PM_REMOVE))
        << "the user's input was handled in the middle of the operation";
    bDone = true;
    // A question asked as the disable returned is answered here, as the window's loop would.
    testsupport::PumpMessagesUntil([&] { return bProberEnded.load(); }, 10000);
    prober.join();
    EXPECT_GE(u64Waited, 900u) << "the disable did not wait for the loader";
    EXPECT_LT(u64Waited, 3000u);
    EXPECT_GE(nAnswers.load(), 5);
    EXPECT_LT(dwLongest.load(), 400u) << "the window stood still while the disable waited";

    rig.m_Provider.Locked([&] { return pFile->hReadGate = nullptr; });
    ::SetEvent(hGate);
    EXPECT_TRUE(WaitUntil([&] { return OpenNow(rig.m_Provider, pFile) == 0; }, 10000));
    ::CloseHandle(hGate);
}

TEST(CacheManagerTest, ManyLoadersGreedyLaunchesAndTogglesNeverWaitForEachOther)
{
    // Run on a worker: a deadlock shows as a worker that does not end in time.
    std::atomic<bool> bDone(false);
    std::thread worker([&] {
        SManagerRig rig;
        SCallbackLog log;
        Register(*rig.m_pManager, log);
        std::vector<TApp> vecApps;
        for (int i = 0; i < 8; ++i)
        {
            vecApps.push_back(MakeApp(UniqueAppId(), "Stress", i < 3));
            std::shared_ptr<SCacheFile> pFile = rig.AddCache(vecApps.back(), 64u << 20);
            rig.m_Provider.Locked([&] { return pFile->dwReadDelayMs = 1; });
            rig.m_pManager->AddApp(vecApps.back(), true);
        }
        std::atomic<bool> bStop(false);
        // Greedy launches: events of the first three come and go.
        std::thread launcher([&] {
            std::mt19937 random(1234);
            HANDLE ahEvents[3] = {};
            while (!bStop)
            {
                const int i = static_cast<int>(random() % 3);
                if (ahEvents[i])
                {
                    ::CloseHandle(ahEvents[i]);
                    ahEvents[i] = nullptr;
                }
                else
                {
                    ahEvents[i] = ::CreateEventA(nullptr, TRUE, TRUE,
                                                 Zarn::CCacheAccessMutex::GetEventName(vecApps[i].AppId).c_str());
                }
                ::Sleep(random() % 40);
            }
            for (HANDLE h : ahEvents)
                if (h)
                    ::CloseHandle(h);
        });
        // Another process taking a plain application's cache now and then.
        std::thread other([&] {
            while (!bStop)
            {
                try
                {
                    Zarn::CCacheAccessMutex lock(vecApps[7].AppId, true);
                    ::Sleep(30);
                }
                catch (const std::exception&)
                {
                }
                ::Sleep(50);
            }
        });
        // The user toggling loading and asking about it.
        std::mt19937 random(99);
        const DWORD dwEnd = ::GetTickCount() + 4000;
        while (::GetTickCount() < dwEnd)
        {
            const TApp& rApp = vecApps[3 + random() % 5];
            switch (random() % 4)
            {
            case 0:
                rig.m_pManager->DisableApp(rApp, false);
                break;
            case 1:
                rig.m_pManager->EnableApp(rApp);
                break;
            case 2:
                rig.m_pManager->IsAppCacheInUse(rApp.AppId);
                break;
            default:
                rig.m_pManager->IsLoadingEnabled(rApp.AppId);
                break;
            }
        }
        bStop = true;
        launcher.join();
        other.join();
        // Removing and destroying while loaders still report.
        rig.m_pManager->RemoveApp(vecApps[0].AppId);
        rig.m_pManager->RemoveApp(vecApps[4].AppId);
        // The manager drops its callbacks before it stops its loaders, so the loading count can
        // only be seen reaching 0 while it stands: stop the others' loading first.
        for (const TApp& rApp : vecApps)
        {
            if (rApp.AppId != vecApps[0].AppId && rApp.AppId != vecApps[4].AppId)
                rig.m_pManager->DisableApp(rApp, true);
        }
        EXPECT_TRUE(WaitUntil([&] { return rig.m_pManager->GetNumAppsLoading() == 0; }, 30000));
        const std::vector<std::pair<char, uint32_t>> vecEntries = log.Entries();
        rig.m_pManager.reset();
        for (const TApp& rApp : vecApps)
            EXPECT_EQ(0, OpenNow(rig.m_Provider, rig.m_Provider.File(rig.CacheDir(rApp))));
        // The loading count reached 0 with the last loader; 1 never twice in a row.
        char cLast = 0;
        uint32_t uLast = 0;
        for (const auto& rEntry : vecEntries)
        {
            if (rEntry.first != 'L')
                continue;
            EXPECT_FALSE(cLast == 'L' && uLast == rEntry.second);
            cLast = 'L';
            uLast = rEntry.second;
        }
        EXPECT_EQ(0u, uLast);
        bDone = true;
    });
    if (!WaitUntil([&] { return bDone.load(); }, 120000))
    {
        ADD_FAILURE() << "the manager and its loaders are waiting for each other";
        std::fflush(stdout);
        ::TerminateProcess(::GetCurrentProcess(), 3);
    }
    worker.join();
}

TEST(CacheManagerTest, FileQueriesPauseARunningLoaderOrOpenTheCacheBriefly)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Theta");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 150u << 20);
    rig.m_Provider.Locked([&] { return pFile->dwReadDelayMs = 5; });

    // Not loading: a short open of its own.
    rig.m_pManager->AddApp(App, false);
    EXPECT_TRUE(rig.m_pManager->GetAppFileInfo(App, "bin\\game.exe"));
    EXPECT_FALSE(rig.m_pManager->GetAppFileInfo(App, "bin\\missing.exe"));
    EXPECT_EQ(2, Opens(rig.m_Provider, pFile));
    EXPECT_EQ(0, OpenNow(rig.m_Provider, pFile));

    // Loading: the loader's own cache, paused for the query, and loading goes on afterwards.
    EXPECT_TRUE(rig.m_pManager->EnableApp(App));
    ASSERT_TRUE(WaitUntil([&] { return ReadCount(rig.m_Provider, pFile) >= 2; }, 10000));
    EXPECT_TRUE(rig.m_pManager->GetAppFileInfo(App, "bin\\game.exe"));
    EXPECT_EQ(3, Opens(rig.m_Provider, pFile));
    const size_t uReads = ReadCount(rig.m_Provider, pFile);
    EXPECT_TRUE(WaitUntil([&] { return ReadCount(rig.m_Provider, pFile) > uReads; }, 10000));
    EXPECT_TRUE(rig.m_pManager->IsLoadingEnabled(App.AppId));
}

TEST(CacheManagerTest, ResourceListLines)
{
    const struct
    {
        const char* szCase;
        std::string sBytes;
        std::vector<std::string> vecLines;
    } aCases[] = {
        { "forward slashes turn into backslashes", "maps/de_dust\r\n", { "maps\\de_dust" } },
        { "spaces belong to the line, a tab ends it", "a b\tc\n", { "a b", "c" } },
        { "no line end at the end", "one\r\ntwo", { "one", "two" } },
        { "a file that starts with a line break names nothing", "\r\none\r\n", {} },
        { "empty lines in between are skipped", "one\r\n\r\ntwo\n", { "one", "two" } },
        { "bytes above 0x7E end a line", std::string("ab\xC3\xA9" "cd", 6), { "ab", "cd" } },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        EXPECT_EQ(rCase.vecLines,
                  CCacheLoaderThread::ParseListLines(reinterpret_cast<const uint8_t*>(rCase.sBytes.data()),
                                                     static_cast<uint32_t>(rCase.sBytes.size())));
    }
}

TEST(CacheManagerTest, CacheFolderNameFromTheCatalogueIsOnePlainName)
{
    const struct
    {
        const char* szName;
        bool bPlain;
    } aCases[] = {
        { "Fern-Gale", true },    { "Skerry Point 1.6", true }, { "", false },        { ".", false },
        { "..", false },          { "..\\..\\Windows", false },   { "a\\b", false },    { "a/b", false },
        { "C:", false },          { "C:\\Games", false },         { "name.", false },   { "name ", false },
        { "NUL", false },         { "com1", false },              { "lpt9.txt", false }, { "bad|pipe", false },
        { "tab\there", false },   { "console", true },
    };
    for (const auto& rCase : aCases)
        EXPECT_EQ(rCase.bPlain, Zarn::IsPlainFolderName(rCase.szName)) << '"' << rCase.szName << '"';

    SManagerRig rig;
    TApp App = MakeApp(UniqueAppId(), "Zeta");
    App.InstallDirName = "..\\..\\Escape";
    try
    {
        rig.m_pManager->GetAppCacheDir(App);
        ADD_FAILURE() << "a path was taken for a folder name";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("not a plain folder name"));
    }
    App.InstallDirName = "Zeta";
    EXPECT_EQ(rig.m_Root / "Zeta", rig.m_pManager->GetAppCacheDir(App));
}

} // namespace
