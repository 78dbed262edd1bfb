// Background loaders whose content-server connections go over the process's ticket cache, as
// the client's do. A log-in holds the ticket cache from its start to its end, and another
// application's loader that opens its cache meanwhile waits for it; a content server that keeps
// the first log-in silent keeps it for the socket's time limit, tried again up to five times.
// Disabling the other application's loading, which the window's thread waits for, must not
// wait for that.
#include "CacheManagerTestSupport.h"

#include "../Src/AccountTestSupport.h"
#include "../Src/CacheOneFileTestSupport.h"
#include "Common/Network/SocketWait.h"
#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

using testsupport::WaitUntil;
using Zarn::TApp;

// The user the account tests log on.
class CAliceAccount : public loadertest::CTestAccount
{
public:
    explicit CAliceAccount(const std::string& sRoot) : loadertest::CTestAccount(sRoot) {}
    std::string GetUserName() const override { return "alice"; }
};

// The client's provider, noting which applications' openings have begun.
class CNotingProvider : public Zarn::COneFileCacheProvider
{
public:
    CNotingProvider() : Zarn::COneFileCacheProvider(Zarn::CCacheOneFileFixedBlock::TEnvironment(), nullptr) {}
    Zarn::ICache* OpenCacheAbortable(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId,
                                     const std::string& sUser, const Zarn::TCallbackInfo& RolloverCallbackInfo,
                                     bool bAcquire, const Zarn::TServerReadAbortPtr& pAbort) override
    {
        m_uLastOpening = uAppId;
        return Zarn::COneFileCacheProvider::OpenCacheAbortable(sCacheDir, uAppId, uAppVersionId, sUser,
                                                               RolloverCallbackInfo, bAcquire, pAbort);
    }
    std::atomic<uint32_t> m_uLastOpening{ 0 };
};

using CacheLoaderTicketTest = accounttests::LoggedOnAccountTest;

TEST_F(CacheLoaderTicketTest, DisablingOneApplicationDoesNotWaitForAnotherApplicationsSilentLogIn)
{
    common::SetSocketTimeoutMs(20000);
    testsupport::CTempFolder Root;
    TApp aApps[2];
    const char* const aszNames[2] = { "Lambda", "Mu" };
    for (int n = 0; n < 2; ++n)
    {
        // Each cache made beforehand from a server of its own.
        aApps[n] = loadertest::MakeApp(loadertest::UniqueAppId(), aszNames[n]);
        cachetest::COneFileServer Server(aApps[n].AppId, aApps[n].CurVersionId);
        Server.AddFile("bin\\game.exe", cachetest::PatternBytes(1u << 20, aApps[n].AppId),
                       testcontent::CContentBuilder::cuRequiredForLaunch);
        Server.Publish();
        const std::string sDir = Root / aApps[n].InstallDirName;
        ASSERT_TRUE(::CreateDirectoryA(sDir.c_str(), nullptr));
        Zarn::CCacheOneFileFixedBlock Cache(sDir.c_str(), 16u << 20, 8192, aApps[n].AppId, aApps[n].CurVersionId,
                                            "alice", nullptr, true, Server.Environment(nullptr));
    }
    const TApp& Silent = aApps[0];
    const TApp& Other = aApps[1];

    // From now on every content ticket names a server that never answers a log-in.
    tavonpeer::CContentServerPeer SilentServer;
    SilentServer.Start();
    SilentServer.SetSessionTimeoutMs(120000);
    SilentServer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentSilentLogin));
    Accounts([&SilentServer](tavonpeer::SAccountStore& store) {
        store.ticketGranting.vecServers = { { tavonpeer::CContentServerPeer::LoopbackAddr(), SilentServer.GetPort() } };
    });

    CAliceAccount Account(Root.Path());
    loadertest::CScriptedUi Ui;
    CNotingProvider Provider;
    registry::RegistryHandle rcpRegistry(new registry::CBlobRegistry(Root / "ClientRegistry.blob", false, 5000));
    {
        Zarn::CCacheManager Manager(&Account, Zarn::TCallbackInfo(), Provider, Ui, rcpRegistry);
        Manager.AddApp(Silent, true);
        ASSERT_TRUE(SilentServer.WaitForSilencedCommands(1, 30000)) << "the first loader did not log in";
        Manager.AddApp(Other, true);
        // Its connection is made next, and waits for the first log-in's hold on the ticket cache.
        ASSERT_TRUE(WaitUntil([&] { return Provider.m_uLastOpening.load() == Other.AppId; }, 10000));

        const ULONGLONG u64Start = ::GetTickCount64();
        EXPECT_TRUE(Manager.DisableApp(Other, true)) << "the loader did not stop while another log-in held the tickets";
        EXPECT_LT(::GetTickCount64() - u64Start, 2000u) << "the disable waited for the other application's log-in";
        EXPECT_FALSE(Manager.IsLoadingEnabled(Other.AppId));
        // The first log-in still waits; its own disable ends it.
        EXPECT_EQ(1u, SilentServer.NumConnections());
        EXPECT_TRUE(Manager.DisableApp(Silent, true));
    }
    EXPECT_TRUE(Ui.Messages().empty());
    SilentServer.Stop();
}

} // namespace
