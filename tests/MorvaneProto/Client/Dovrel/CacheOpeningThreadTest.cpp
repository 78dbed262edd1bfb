// The cache opening's own thread: a cache opened there keeps its lock, which is a mutex of the
// thread that took it, for as long as the cache object lives, while other threads use the
// object; the last reference closes it there and frees the lock.
#include "../Src/CacheOneFileTestSupport.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

namespace {

} // namespace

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
