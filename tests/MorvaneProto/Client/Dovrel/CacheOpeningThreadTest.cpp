// The cache opening's own thread: a cache opened there keeps its lock, which is a mutex of the
// thread that took it, for as long as the cache object lives, while other threads use the
// object; the last reference closes it there and frees the lock.
#include "../Src/CacheOneFileTestSupport.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "Support/DialogWatch.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

Zarn::CCacheOpeningThread::TShow WaitShow(const std::string& sTitle, const std::string& sStatus)
{
    Zarn::CCacheOpeningThread::TShow Show;
    Show.sAppName = "Quill Wick";
    Show.sTitle = sTitle;
    Show.sStatus = sStatus;
    Show.uKind = Zarn::CInstallDlg::eKindUpdating;
    return Show;
}

// A work that waits (boundedly) for the test's event or the abort.
Zarn::CCacheOpeningThread::TWork WorkUntil(HANDLE hGo)
{
    return [hGo](const Zarn::CCacheOpeningThread::TAbortPtr& pAbort) {
        const HANDLE ah[] = { hGo, pAbort->Event() };
        ::WaitForMultipleObjects(2, ah, FALSE, 20000);
    };
}

struct SEvent
{
    SEvent() : h(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~SEvent() { ::CloseHandle(h); }
    HANDLE h;
};

} // namespace

// Waits of one action under one dialog: the window that came for the first wait stays up
// between the waits and for the next one, with that one's title; a box of the action takes its
// place (it goes first, so that the box is neither hidden nor owned by it); a later wait brings
// a dialog back, and a Cancel pressed between two waits ends the next one at once. When the
// action ends, its dialog goes.
TEST(CacheOpeningThreadTest, WaitsOfOneActionShareOneDialog)
{
    const DWORD dwUiThread = ::GetCurrentThreadId();
    SEvent First, Second, BoxSeen, Third, Clicked;
    std::atomic<HWND> hFirst{ nullptr }, hSecond{ nullptr }, hThird{ nullptr };
    std::atomic<bool> bGoneForTheBox{ false }, bUserDone{ false };
    testsupport::CDialogWatch Watch(testsupport::CWindowQuery().Thread(dwUiThread));
    std::thread User([&] {
        testsupport::CWindowQuery Dialogs = testsupport::CWindowQuery().Thread(dwUiThread).Class("#32770");
        hFirst = testsupport::WaitForWindow(testsupport::CWindowQuery(Dialogs).Title("First wait"), 15000);
        testsupport::SaveWindowShot(hFirst, "shared-dialog-first-wait");
        ::SetEvent(First.h);
        hSecond = testsupport::WaitForWindow(testsupport::CWindowQuery(Dialogs).Title("Second wait"), 15000);
        testsupport::SaveWindowShot(hSecond, "shared-dialog-second-wait");
        ::SetEvent(Second.h);
        const HWND hBox = testsupport::WaitForWindow(testsupport::CWindowQuery(Dialogs).Except(hSecond.load()), 15000);
        bGoneForTheBox = !::IsWindow(hSecond.load());
        if (hBox)
            testsupport::ClickButton(hBox, IDOK);
        hThird = testsupport::WaitForWindow(testsupport::CWindowQuery(Dialogs).Title("Third wait"), 15000);
        ::SetEvent(Third.h);
        // Cancel while the action is between two waits.
        ::WaitForSingleObject(Clicked.h, 15000);
        if (hThird.load())
            testsupport::ClickButton(hThird.load(), IDCANCEL);
        bUserDone = true;
    });

    std::string sFourth = "<none>";
    {
        Zarn::CCacheOpeningThread::CSharedDialog Shared;
        Zarn::CCacheOpeningThread::Run(WaitShow("First wait", "Refreshing your account..."), WorkUntil(First.h));
        // The action's own work between the waits: the dialog stays.
        Zarn::WaitAnsweringWindows(nullptr, 300);
        Zarn::CCacheOpeningThread::Run(WaitShow("Second wait", "minimum footprint..."), WorkUntil(Second.h));
        CErrorDlg(nullptr).DoModal("A question of the action's own.", MB_OK);
        Zarn::CCacheOpeningThread::Run(WaitShow("Third wait", "Checking..."), WorkUntil(Third.h));
        ::SetEvent(Clicked.h);
        testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 15000);
        SEvent Never;
        const ULONGLONG u64Start = ::GetTickCount64();
        try
        {
            Zarn::CCacheOpeningThread::Run(WaitShow("Fourth wait", "Never..."), WorkUntil(Never.h));
            sFourth = "not cancelled";
        }
        catch (const Zarn::CUserCancelledException&)
        {
            sFourth = ::GetTickCount64() - u64Start < 5000 ? "cancelled" : "cancelled late";
        }
        EXPECT_TRUE(hThird.load() && ::IsWindow(hThird.load())) << "the dialog went before the action's end";
    }
    testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 15000);
    User.join();
    Watch.Stop();

    ASSERT_TRUE(hFirst.load() != nullptr) << "no dialog for the first wait";
    EXPECT_EQ(hFirst.load(), hSecond.load()) << "the second wait showed a dialog of its own";
    EXPECT_TRUE(bGoneForTheBox) << "the dialog stayed under the action's box";
    EXPECT_TRUE(hThird.load() != nullptr) << "no dialog came back after the box";
    EXPECT_EQ("cancelled", sFourth) << "a Cancel between two waits did not end the next";
    EXPECT_FALSE(hThird.load() && ::IsWindow(hThird.load())) << "the dialog outlived its action";
    // The watch saw the first dialog with both titles, with no moment between the two waits
    // without it; then the box, then the dialog that came back.
    const std::vector<testsupport::CDialogWatch::SSeen> vecSeen = Watch.Seen();
    ASSERT_GE(vecSeen.size(), 1u);
    EXPECT_EQ((std::vector<std::string>{ "First wait", "Second wait" }), vecSeen[0].vecTitles);
    EXPECT_EQ(0, Watch.Gaps()) << "the dialog left the screen between the waits";
    ASSERT_GE(vecSeen.size(), 2u);
    EXPECT_NE(hFirst.load(), vecSeen[1].hWnd);
}

TEST(CacheOpeningThreadTest, TheOpenedCacheKeepsItsLockUntilTheLastReferenceGoes)
{
    testsupport::CTempFolder Root;
    cachetest::COneFileServer Server(cachetest::UniqueOneFileAppId(), 3);
    Server.AddFile("bin\\game.exe", "game");
    Server.Publish();
    Zarn::COneFileCacheProvider Provider(Server.Environment(nullptr));
    const std::string sDir = Root / "Quill Wick";
    ASSERT_TRUE(::CreateDirectoryA(sDir.c_str(), nullptr));
    delete Provider.CreateCache(sDir, 32u << 20, 8192, Server.AppId(), Server.AppVersion(), "tester", true);
    const uint32_t uAppId = Server.AppId();
    // The creation's own lock is free again.
    ASSERT_EQ(WAIT_OBJECT_0, cachetest::LockSeenFromAnotherThread(uAppId));

    Zarn::CCacheOpeningThread::TShow Show;
    Show.sAppName = "Quill Wick";
    Show.sStatus = "minimum footprint...";
    std::shared_ptr<Zarn::ICache> pCache =
        Zarn::CCacheOpeningThread::Open(Show, [&](const Zarn::CCacheOpeningThread::TAbortPtr& pAbort) {
            return Provider.OpenCacheAbortable(sDir, uAppId, Server.AppVersion(), "tester", Zarn::TCallbackInfo(),
                                               true, pAbort);
        });
    ASSERT_TRUE(pCache != nullptr);
    // Used by this thread meanwhile, as the launch uses it.
    Zarn::ICache::TFileInfo Info = {};
    EXPECT_TRUE(pCache->GetFileInfo("bin\\game.exe", &Info));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), cachetest::LockSeenFromAnotherThread(uAppId))
        << "the open cache's lock was not held (WAIT_ABANDONED: its thread ended holding it)";
    std::shared_ptr<Zarn::ICache> pSecond = pCache;
    pCache.reset();
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), cachetest::LockSeenFromAnotherThread(uAppId)) << "closed before the last reference";
    pSecond.reset();
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), cachetest::LockSeenFromAnotherThread(uAppId))
        << "the closed cache's lock was not freed (WAIT_ABANDONED: its thread ended holding it)";
}

// What a work captured goes on the caller's thread once the work has ended, never on the work's
// own: a capture may be a reference that the caller's thread goes on using (a ticket cache, a
// registry), and the last holder of a blob tree, a key or a window must not let it go beside
// its users. Every copy of the capture notes a thread other than the caller's that drops it.
// The work ends at once, after the dialog came, or with an error; alone and in a shared dialog.
TEST(CacheOpeningThreadTest, WhatTheWorkCapturedGoesOnTheCallersThread)
{
    struct STracer
    {
        std::shared_ptr<std::atomic<DWORD>> pWrongThread = std::make_shared<std::atomic<DWORD>>(0);
        DWORD dwCaller = ::GetCurrentThreadId();
        ~STracer()
        {
            if (::GetCurrentThreadId() != dwCaller)
                pWrongThread->store(::GetCurrentThreadId());
        }
    };
    enum EEnd
    {
        eAtOnce,
        eAfterTheDialog,
        eWithAnError
    };
    for (const bool bShared : { false, true })
    {
        for (const EEnd eEnd : { eAtOnce, eAfterTheDialog, eWithAnError })
        {
            SCOPED_TRACE(std::string(bShared ? "shared dialog, " : "") +
                         (eEnd == eAtOnce ? "at once" : eEnd == eAfterTheDialog ? "after the dialog" : "error"));
            // The work's thread ends right behind the work: only many rounds show which thread
            // drops the last reference (a late one is seen by the next round's check).
            const int cnRounds = eEnd == eAfterTheDialog ? 3 : 40;
            const std::shared_ptr<std::atomic<DWORD>> pWrongThread = std::make_shared<std::atomic<DWORD>>(0);
            for (int n = 0; n < cnRounds; ++n)
            {
                std::unique_ptr<Zarn::CCacheOpeningThread::CSharedDialog> pScope;
                if (bShared)
                    pScope.reset(new Zarn::CCacheOpeningThread::CSharedDialog);
                STracer Tracer;
                Tracer.pWrongThread = pWrongThread;
                try
                {
                    Zarn::CCacheOpeningThread::Run(WaitShow("Capture", "Working..."),
                                                   [Tracer, eEnd](const Zarn::CCacheOpeningThread::TAbortPtr& pAbort) {
                                                       if (eEnd == eAfterTheDialog)
                                                           ::WaitForSingleObject(pAbort->Event(), 800);
                                                       if (eEnd == eWithAnError)
                                                           throw std::runtime_error("the work failed");
                                                   });
                    EXPECT_NE(eWithAnError, eEnd);
                }
                catch (const std::runtime_error& e)
                {
                    EXPECT_EQ(eWithAnError, eEnd);
                    EXPECT_STREQ("the work failed", e.what());
                }
                pScope.reset();
                ASSERT_EQ(0u, pWrongThread->load()) << "a capture went on thread " << pWrongThread->load();
            }
        }
    }
}

namespace {

// A cache whose close waits (at most a minute) for the test's event, counting itself first.
class CSlowToCloseCache : public Zarn::CCacheOneFileFixedBlock
{
public:
    CSlowToCloseCache(const std::string& sDir, uint32_t uAppId, uint32_t uVersionId, const TEnvironment& Env,
                      HANDLE hClose, std::atomic<int>* pnCloses)
        : CCacheOneFileFixedBlock(sDir.c_str(), uAppId, uVersionId, "tester", nullptr, true, Env), m_hClose(hClose),
          m_pnCloses(pnCloses)
    {
    }
    ~CSlowToCloseCache() override
    {
        ++*m_pnCloses;
        ::WaitForSingleObject(m_hClose, 60000);
    }

private:
    HANDLE m_hClose;
    std::atomic<int>* m_pnCloses;
};

// What the opening's thread holds until the cache has closed: notes where and when it goes.
struct SHeldUntilClosed
{
    uint32_t uAppId = 0;
    HANDLE hGone = nullptr;
    std::atomic<DWORD>* pdwLockWhenGone = nullptr;
    ~SHeldUntilClosed()
    {
        *pdwLockWhenGone = cachetest::LockSeenFromAnotherThread(uAppId);
        ::SetEvent(hGone);
    }
};

} // namespace

// The last reference to an opened cache, let go on a thread other than the window's (a launch's
// own step), waits for the close up to its bound. A close that outlasts it goes on on the
// opening's thread: the one that let go is told (no assertion box comes from it, the tests
// fail on any), and what the caller asked the opening's thread to hold until the close is over
// (the launch's record) goes only then, after the cache's lock is free. A close within the
// bound tells nothing, and what was held has gone when the reference's release returns.
TEST(CacheOpeningThreadTest, ACloseOutlastingItsBoundGoesOnAndKeepsWhatWaitsForItUntilItIsOver)
{
    for (const bool bLate : { true, false })
    {
        SCOPED_TRACE(bLate ? "late close" : "close in time");
        testsupport::CTempFolder Root;
        cachetest::COneFileServer Server(cachetest::UniqueOneFileAppId(), 3);
        Server.AddFile("bin\\game.exe", "game");
        Server.Publish();
        Zarn::COneFileCacheProvider Provider(Server.Environment(nullptr));
        const std::string sDir = Root / "Quill Wick";
        ASSERT_TRUE(::CreateDirectoryA(sDir.c_str(), nullptr));
        delete Provider.CreateCache(sDir, 32u << 20, 8192, Server.AppId(), Server.AppVersion(), "tester", true);
        const uint32_t uAppId = Server.AppId();

        SEvent Close, Gone;
        if (!bLate)
            ::SetEvent(Close.h);
        std::atomic<int> nCloses{ 0 }, nToldLate{ 0 };
        std::atomic<DWORD> dwToldOn{ 0 }, dwLockWhenGone{ 0 };
        Zarn::CCacheOpeningThread::TShow Show = WaitShow("Close", "minimum footprint...");
        std::shared_ptr<SHeldUntilClosed> pHeld = std::make_shared<SHeldUntilClosed>();
        pHeld->uAppId = uAppId;
        pHeld->hGone = Gone.h;
        pHeld->pdwLockWhenGone = &dwLockWhenGone;
        Show.pHeldUntilClosed = pHeld;
        // In time: a bound no loaded machine comes near.
        Show.dwCloseWaitMs = bLate ? 200 : 60000;
        Show.fnOnCloseLate = [&] {
            ++nToldLate;
            dwToldOn = ::GetCurrentThreadId();
        };
        const Zarn::CCacheOneFileFixedBlock::TEnvironment Env = Server.Environment(nullptr);
        std::shared_ptr<Zarn::ICache> pCache =
            Zarn::CCacheOpeningThread::Open(Show, [&](const Zarn::CCacheOpeningThread::TAbortPtr&) {
                return new CSlowToCloseCache(sDir, uAppId, Server.AppVersion(), Env, Close.h, &nCloses);
            });
        ASSERT_TRUE(pCache != nullptr);
        // Only the opening's thread holds it now.
        const std::weak_ptr<SHeldUntilClosed> pWeak = pHeld;
        pHeld.reset();
        Show.pHeldUntilClosed.reset();
        EXPECT_FALSE(pWeak.expired());

        DWORD dwDropper = 0;
        bool bGoneWhenDropped = false;
        std::thread Dropper([&] {
            dwDropper = ::GetCurrentThreadId();
            pCache.reset();
            bGoneWhenDropped = ::WaitForSingleObject(Gone.h, 0) == WAIT_OBJECT_0;
        });
        Dropper.join();
        EXPECT_TRUE(testsupport::WaitUntil([&] { return nCloses.load() == 1; }, 60000)) << "the close never began";
        EXPECT_EQ(bLate ? 1 : 0, nToldLate.load());
        if (bLate)
        {
            EXPECT_EQ(dwDropper, dwToldOn.load()) << "told on another thread than the one that let go";
            EXPECT_FALSE(bGoneWhenDropped) << "what waits for the close went before the close was over";
            EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), cachetest::LockSeenFromAnotherThread(uAppId));
            ::SetEvent(Close.h);
        }
        else
        {
            EXPECT_TRUE(bGoneWhenDropped) << "what waited for the close outlived a close in time";
        }
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(Gone.h, 60000));
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), dwLockWhenGone.load())
            << "what waited for the close went while the cache's lock was still held";
    }
}
