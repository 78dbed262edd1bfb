// Two client processes and one application's cache. The tray's process was made while the
// application was at version 4 and has not looked at the catalogue since; the server then
// publishes version 5, and a launch from the desktop link (a second process, which asks the
// server first) brings the cache to 5 and converts the user's config file once. Whatever the
// tray's process does with the cache afterwards (flush, resize, repair, a file query, its
// loader's opening, a cache made anew), the cache stays at 5, and the next launch converts
// nothing again. And when the server publishes 6 before the cache is made anew, above the
// user's files, the launch at 6 converts them 5->6 once. The launch's process is played by the
// launcher on the test's thread, the tray's by a cache manager made with the old application;
// both reach real one-file caches filled from content servers on loopback, one for each
// version, and share the cache's lock as two processes do. The authentication server's answer
// on the current version is the test account's.
#include "../Src/CacheOneFileTestSupport.h"
#include "CacheManagerTestSupport.h"
#include "LauncheeReport.h"
#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheManager.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "Support/ScriptedBoxes.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using testsupport::ReadFileBytes;
using testsupport::WaitUntil;
using testsupport::WriteFileBytes;
using Zarn::CLauncher;
using Zarn::TApp;

namespace {

const char* const cszUser = "tester";
const uint32_t cuOld = 4;
const uint32_t cuNew = 5;
const uint32_t cuNewer = 6;
const std::string csUsersOwn = "volume=3\r\n";
const std::string csConvertedOnce = csUsersOwn + "converted=4->5\r\n";

const std::string& StandInBytes()
{
    static const std::string s_sBytes = ReadFileBytes(launcheetest::WindowsPath(TAVON_TEST_LAUNCHEE_PROGRAM));
    return s_sBytes;
}

struct SLaunchAccount : Zarn::ILaunchAccount
{
    std::string GetUserName() const override { return cszUser; }
    std::string GetRootRegKey() const override { return "Client"; }
    bool GetPreventOverwriteMFP() const override { return false; }
};

void OnLoadingStopped(void* pContext, uint32_t)
{
    ++*static_cast<std::atomic<int>*>(pContext);
}

// One application at two versions, its cache folder below the test's root, the tray's manager
// (made with version 4) and what a launch needs.
struct SRig
{
    SRig()
        : m_uAppId(cachetest::UniqueOneFileAppId()), m_Account(m_Root.Path()),
          m_rcpRegistry(new registry::CBlobRegistry(m_Root / "ClientRegistry.blob", false, 5000))
    {
        using testcontent::CContentBuilder;
        for (uint32_t uVersion : { cuOld, cuNew, cuNewer })
        {
            std::unique_ptr<cachetest::COneFileServer> pServer(new cachetest::COneFileServer(m_uAppId, uVersion));
            pServer->AddFile("bin\\game.exe", StandInBytes(), CContentBuilder::cuRequiredForLaunch);
            pServer->AddFile("cfg\\user.cfg", "volume=7\r\n",
                             CContentBuilder::cuRequiredForLaunch | CContentBuilder::cuUserConfigFile);
            // What changes between the versions.
            pServer->AddFile("data\\level.pak", cachetest::PatternBytes(300000, uVersion),
                             CContentBuilder::cuRequiredForLaunch);
            pServer->AddFile(Zarn::g_szConvertProgramName, StandInBytes());
            pServer->Publish();
            m_mapServers[uVersion] = std::move(pServer);
        }
        Zarn::CCacheOneFileFixedBlock::TEnvironment Env;
        Env.fnConnect = [this](const std::string& sUser, uint32_t uAppId, uint32_t uVersionId, HANDLE hAbortEvent) {
            return m_mapServers.at(uVersionId)->ConnectionFactory()(sUser, uAppId, uVersionId, hAbortEvent);
        };
        // The client's own rollover record, writing to the test's registry file.
        m_Rollover.m_pf = &CLauncher::RecordOldVersion;
        m_Rollover.m_pContext = m_rcpRegistry.get();
        m_pProvider.reset(new Zarn::COneFileCacheProvider(Env, &m_Rollover));

        m_Old = loadertest::MakeApp(m_uAppId, "Wren Hollow", false);
        m_Old.CurVersionId = cuOld;
        m_Old.CurVersionLabel = "4.0";
        m_Old.LaunchOptions.resize(1);
        m_Old.LaunchOptions[0].CommandLine = "bin\\game.exe";
        m_New = m_Old;
        m_New.CurVersionId = cuNew;
        m_New.CurVersionLabel = "5.0";
        m_Newer = m_Old;
        m_Newer.CurVersionId = cuNewer;
        m_Newer.CurVersionLabel = "6.0";
        m_sAppDir = m_Root / m_Old.InstallDirName;

        // The cache as the tray's process made it, with the user's own settings beside it.
        ::CreateDirectoryA(m_sAppDir.c_str(), nullptr);
        delete m_pProvider->CreateCache(m_sAppDir, 32u << 20, 8192, m_uAppId, cuOld, cszUser, true);
        ::CreateDirectoryA(Path("cfg").c_str(), nullptr);
        EXPECT_TRUE(WriteFileBytes(Path("cfg\\user.cfg"), csUsersOwn));
        EXPECT_TRUE(WriteFileBytes(Path(Zarn::g_szConvertProgramName) + ".script", "convert=1"));

        m_pManager.reset(new Zarn::CCacheManager(&m_Account, Zarn::TCallbackInfo(), *m_pProvider, m_Ui, m_rcpRegistry));
        m_pManager->SetAppCacheLoadingStoppedCallback(&OnLoadingStopped, &m_nLoadsEnded);
        m_pManager->AddApp(m_Old, false);

        m_Services.pCacheProvider = m_pProvider.get();
        m_Services.Registry = m_rcpRegistry;
        m_Services.uVersionChangeRoundMs = 100;
        m_Services.fnBuildChildEnvironment = [](bool) {
            std::vector<char> vecBlock;
            LPCH pEnvironment = ::GetEnvironmentStringsA();
            for (const char* p = pEnvironment; *p != '\0'; p += std::strlen(p) + 1)
                vecBlock.insert(vecBlock.end(), p, p + std::strlen(p) + 1);
            ::FreeEnvironmentStringsA(pEnvironment);
            vecBlock.push_back('\0');
            return vecBlock;
        };
    }
    ~SRig() { m_pManager.reset(); }

    std::string Path(const std::string& sName) const { return m_sAppDir + "\\" + sName; }

    // A launch as the facade makes it once it has asked the server: at version 5 unless said.
    // Returns once the started program has ended, so that the next launch can write its file.
    void Launch() { Launch(m_New); }
    void Launch(const TApp& App)
    {
        const std::string sReport = Path("bin\\game.exe.report");
        ::DeleteFileA(sReport.c_str());
        SLaunchAccount Account;
        try
        {
            CLauncher::Launch(&Account, App, 0, std::string(), m_sAppDir, &m_Rollover, m_Services);
        }
        catch (const std::exception& e)
        {
            FAIL() << "the launch failed: " << e.what();
        }
        std::vector<std::string> vecPid;
        ASSERT_TRUE(WaitUntil(
            [&] { return !(vecPid = launcheetest::ReportValues(ReadFileBytes(sReport), "pid")).empty(); }, 30000))
            << "the program did not start";
        if (HANDLE hProcess = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(vecPid[0]))))
        {
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hProcess, 15000));
            ::CloseHandle(hProcess);
        }
    }

    // The cache file as a copy of it the user put back: made at that version, nothing loaded.
    void PutBackCacheAt(uint32_t uVersion)
    {
        ASSERT_TRUE(::DeleteFileA(Path(Zarn::g_szCacheFileName).c_str()));
        delete m_pProvider->CreateCache(m_sAppDir, 32u << 20, 8192, m_uAppId, uVersion, cszUser, true);
    }

    Zarn::ICache::TCacheDesc Descriptor() const
    {
        Zarn::ICache::TCacheDesc Desc = {};
        EXPECT_TRUE(Zarn::ICache::GetCacheFileDescriptor(m_sAppDir.c_str(), &Desc));
        return Desc;
    }
    bool ChangePending()
    {
        const std::string sKey = GetUserAppKeyName("Client", cszUser, m_uAppId);
        return m_rcpRegistry->KeyExists(sKey) && m_rcpRegistry->ValueExists(sKey, Zarn::g_szOldVersionValueName);
    }

    testsupport::CTempFolder m_Root;
    uint32_t m_uAppId;
    loadertest::CTestAccount m_Account;
    loadertest::CScriptedUi m_Ui;
    registry::RegistryHandle m_rcpRegistry;
    std::map<uint32_t, std::unique_ptr<cachetest::COneFileServer>> m_mapServers;
    Zarn::CCacheOneFileFixedBlock::TRolloverCallback m_Rollover;
    std::unique_ptr<Zarn::COneFileCacheProvider> m_pProvider;
    TApp m_Old;
    TApp m_New;
    TApp m_Newer;
    std::string m_sAppDir;
    std::unique_ptr<Zarn::CCacheManager> m_pManager;
    std::atomic<int> m_nLoadsEnded{ 0 };
    Zarn::TLaunchServices m_Services;
};

// The order of the field report: the launch elsewhere, then the operation of the tray's
// process, then the next launch. One test for each operation, each a few seconds of launches.
void ExpectTheCacheKeepsItsVersionThrough(const char* szOperation, const std::function<void(SRig&)>& fnRun)
{
    SRig Rig;
    testsupport::CScriptedBoxes Boxes;

    // The launch from the desktop link, in the second process.
    ASSERT_NO_FATAL_FAILURE(Rig.Launch());
    ASSERT_EQ(cuNew, Rig.Descriptor().u32AppVersionId);
    ASSERT_EQ(csConvertedOnce, ReadFileBytes(Rig.Path("cfg\\user.cfg")));
    ASSERT_FALSE(Rig.ChangePending());

    // The tray's process, with the old application.
    try
    {
        fnRun(Rig);
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "the " << szOperation << " failed: " << e.what();
    }
    const Zarn::ICache::TCacheDesc Desc = Rig.Descriptor();
    EXPECT_EQ(cuNew, Desc.u32AppVersionId) << "the " << szOperation << " took the cache back";
    EXPECT_EQ(static_cast<uint32_t>(Zarn::CCacheDescBlock::eClean), Desc.eCacheState);
    EXPECT_EQ(0u, Desc.u32OpenCount);
    EXPECT_FALSE(Rig.ChangePending()) << "a version change is pending again";

    // The next launch finds nothing to convert.
    EXPECT_NO_FATAL_FAILURE(Rig.Launch());
    EXPECT_EQ(csConvertedOnce, ReadFileBytes(Rig.Path("cfg\\user.cfg")));
    EXPECT_EQ(cuNew, Rig.Descriptor().u32AppVersionId);
    EXPECT_EQ(0u, Boxes.Count());
    EXPECT_TRUE(Rig.m_Ui.Messages().empty());
}

} // namespace

TEST(CacheVersionTest, FlushOfAnOutOfDateProcessKeepsTheNewerVersion)
{
    ExpectTheCacheKeepsItsVersionThrough("flush", [](SRig& Rig) { Rig.m_pManager->FlushCache(Rig.m_Old); });
}

TEST(CacheVersionTest, ResizeOfAnOutOfDateProcessKeepsTheNewerVersion)
{
    ExpectTheCacheKeepsItsVersionThrough("resize",
                                         [](SRig& Rig) { Rig.m_pManager->ResizeCache(Rig.m_Old, 24u << 20); });
}

TEST(CacheVersionTest, RepairOfAnOutOfDateProcessKeepsTheNewerVersion)
{
    ExpectTheCacheKeepsItsVersionThrough("repair", [](SRig& Rig) { Rig.m_pManager->RepairCache(Rig.m_Old, false); });
}

TEST(CacheVersionTest, FileQueryOfAnOutOfDateProcessKeepsTheNewerVersion)
{
    ExpectTheCacheKeepsItsVersionThrough("file query", [](SRig& Rig) {
        EXPECT_TRUE(Rig.m_pManager->GetAppFileInfo(Rig.m_Old, "data\\level.pak"));
    });
}

namespace {

// The user deletes the cache file, and the tray's process, whose catalogue holds Catalogue
// (the old application unless said), makes it anew through "Enable Cache Loading" or "Cache
// Properties": at the version the server names now.
void RemakeCache(SRig& Rig, bool bThroughProperties, const TApp* pCatalogue = nullptr)
{
    ASSERT_TRUE(::DeleteFileA(Rig.Path(Zarn::g_szCacheFileName).c_str()));
    // Sizes whose file is made in a moment.
    TApp App = pCatalogue ? *pCatalogue : Rig.m_Old;
    App.MinCacheFileSizeMB = 16;
    App.MaxCacheFileSizeMB = 32;
    if (bThroughProperties)
    {
        Rig.m_pManager->ShowCacheProperties(App);
        return;
    }
    const int nEndedBefore = Rig.m_nLoadsEnded;
    Rig.m_pManager->EnableApp(App);
    EXPECT_TRUE(WaitUntil([&] { return Rig.m_nLoadsEnded > nEndedBefore; }, 30000));
}

uint32_t ServerSaysNew(uint32_t)
{
    return cuNew;
}

uint32_t ServerSaysNewer(uint32_t)
{
    return cuNewer;
}

uint32_t ServerCannotBeReached(uint32_t)
{
    throw std::runtime_error("the server cannot be reached");
}

// The field report of a skipped conversion: the launch elsewhere brings the cache to 5 and
// converts the user's files 4->5; the user deletes the cache file; the server publishes 6 and
// the tray's process makes the cache anew (fnRemake), at uMadeAt. A cache the client makes above
// the user's files counts as a change pending from their version. The next launch, at 6,
// converts them 5->6 once; one more launch converts nothing.
void ExpectTheUsersFilesGoThroughEachStepOnceAfterARemake(uint32_t uMadeAt, const std::function<void(SRig&)>& fnRemake,
                                                          bool bMadeByTheClient = true)
{
    SRig Rig;
    testsupport::CScriptedBoxes Boxes;
    ASSERT_NO_FATAL_FAILURE(Rig.Launch());
    ASSERT_EQ(csConvertedOnce, ReadFileBytes(Rig.Path("cfg\\user.cfg")));

    ASSERT_NO_FATAL_FAILURE(fnRemake(Rig));
    ASSERT_EQ(uMadeAt, Rig.Descriptor().u32AppVersionId) << "the cache was made at another version";
    if (bMadeByTheClient)
    {
        EXPECT_EQ(uMadeAt > cuNew, Rig.ChangePending()) << "the made cache's change from the user's files' version";
    }

    const std::string sEachStepOnce = csConvertedOnce + "converted=5->6\r\n";
    for (const char* szLaunch : { "the launch at 6", "the launch after it" })
    {
        SCOPED_TRACE(szLaunch);
        ASSERT_NO_FATAL_FAILURE(Rig.Launch(Rig.m_Newer));
        EXPECT_EQ(cuNewer, Rig.Descriptor().u32AppVersionId);
        EXPECT_EQ(sEachStepOnce, ReadFileBytes(Rig.Path("cfg\\user.cfg")));
        EXPECT_FALSE(Rig.ChangePending());
    }
    EXPECT_EQ(0u, Boxes.Count());
    EXPECT_TRUE(Rig.m_Ui.Messages().empty());
}

} // namespace

TEST(CacheVersionTest, CacheRemadeByEnablingLoadingAboveTheUsersFilesHasThemConvertedOnce)
{
    ExpectTheUsersFilesGoThroughEachStepOnceAfterARemake(cuNewer, [](SRig& Rig) {
        Rig.m_Account.m_fnCurrentVersion = &ServerSaysNewer;
        RemakeCache(Rig, false);
    });
}

TEST(CacheVersionTest, CacheRemadeByThePropertiesAboveTheUsersFilesHasThemConvertedOnce)
{
    ExpectTheUsersFilesGoThroughEachStepOnceAfterARemake(cuNewer, [](SRig& Rig) {
        Rig.m_Account.m_fnCurrentVersion = &ServerSaysNewer;
        RemakeCache(Rig, true);
    });
}

// Without the server's answer, a process whose catalogue is older makes the cache at the
// user's files' version, and the launch at 6 upgrades it; one whose catalogue learnt 6 already
// makes it at 6.
TEST(CacheVersionTest, CacheRemadeWhileTheServerCannotBeReachedHasTheUsersFilesConvertedOnce)
{
    ExpectTheUsersFilesGoThroughEachStepOnceAfterARemake(cuNew, [](SRig& Rig) {
        Rig.m_Account.m_fnCurrentVersion = &ServerCannotBeReached;
        RemakeCache(Rig, false);
    });
}

TEST(CacheVersionTest, CacheRemadeAtTheCataloguesNewerVersionWithoutTheServerHasTheUsersFilesConvertedOnce)
{
    ExpectTheUsersFilesGoThroughEachStepOnceAfterARemake(cuNewer, [](SRig& Rig) {
        Rig.m_Account.m_fnCurrentVersion = &ServerCannotBeReached;
        RemakeCache(Rig, true, &Rig.m_Newer);
    });
}

TEST(CacheVersionTest, CacheRemadeByEnablingLoadingInAnOutOfDateProcessIsMadeAtTheServersVersion)
{
    ExpectTheCacheKeepsItsVersionThrough("re-made cache", [](SRig& Rig) {
        Rig.m_Account.m_fnCurrentVersion = &ServerSaysNew;
        RemakeCache(Rig, false);
    });
}

TEST(CacheVersionTest, CacheRemadeByThePropertiesOfAnOutOfDateProcessIsMadeAtTheServersVersion)
{
    ExpectTheCacheKeepsItsVersionThrough("re-made cache", [](SRig& Rig) {
        Rig.m_Account.m_fnCurrentVersion = &ServerSaysNew;
        RemakeCache(Rig, true);
    });
}

// Without the server's answer the cache is made at the version the launch brought the user's
// files to, which the out-of-date process does not know from its catalogue.
TEST(CacheVersionTest, CacheRemadeWhileTheServerCannotBeReachedIsNotOlderThanTheUsersFiles)
{
    ExpectTheCacheKeepsItsVersionThrough("re-made cache", [](SRig& Rig) {
        Rig.m_Account.m_fnCurrentVersion = &ServerCannotBeReached;
        RemakeCache(Rig, false);
    });
}

// A cache older than the user's files (a copy of the old version's put back) is upgraded again
// by the next launch: a step converted before is not run again, a new one is, from the version
// the files are at.
TEST(CacheVersionTest, ALaunchNeverConvertsAStepAgain)
{
    SRig Rig;
    testsupport::CScriptedBoxes Boxes;
    ASSERT_NO_FATAL_FAILURE(Rig.Launch());
    ASSERT_EQ(csConvertedOnce, ReadFileBytes(Rig.Path("cfg\\user.cfg")));

    ASSERT_NO_FATAL_FAILURE(Rig.PutBackCacheAt(cuOld));
    ASSERT_NO_FATAL_FAILURE(Rig.Launch());
    EXPECT_EQ(cuNew, Rig.Descriptor().u32AppVersionId);
    EXPECT_EQ(csConvertedOnce, ReadFileBytes(Rig.Path("cfg\\user.cfg"))) << "a step done was converted again";
    EXPECT_FALSE(Rig.ChangePending());

    ASSERT_NO_FATAL_FAILURE(Rig.PutBackCacheAt(cuOld));
    ASSERT_NO_FATAL_FAILURE(Rig.Launch(Rig.m_Newer));
    EXPECT_EQ(cuNewer, Rig.Descriptor().u32AppVersionId);
    EXPECT_EQ(csConvertedOnce + "converted=5->6\r\n", ReadFileBytes(Rig.Path("cfg\\user.cfg")));
    EXPECT_FALSE(Rig.ChangePending());
    EXPECT_EQ(0u, Boxes.Count());
}

// A cache newer than the user's files that no creation of this client recorded (a copy of it
// put back, one made by another client) has them converted from their version, once.
TEST(CacheVersionTest, ACacheNewerThanTheUsersFilesHasThemConvertedOnce)
{
    ExpectTheUsersFilesGoThroughEachStepOnceAfterARemake(
        cuNewer, [](SRig& Rig) { Rig.PutBackCacheAt(cuNewer); }, false);
}

TEST(CacheVersionTest, LoaderOfAnOutOfDateProcessKeepsTheNewerVersion)
{
    ExpectTheCacheKeepsItsVersionThrough("loader's opening", [](SRig& Rig) {
        const int nEndedBefore = Rig.m_nLoadsEnded;
        Rig.m_pManager->EnableApp(Rig.m_Old);
        // It fills what the cache lacks, then closes the cache.
        EXPECT_TRUE(WaitUntil([&] { return Rig.m_nLoadsEnded > nEndedBefore; }, 30000));
    });
}

// The launch's process finds the cache of version 4 left open by an end that never closed it,
// while the server has 5: the repair it offers mends the file at the version the file holds
// (never with the tables of another), and the launch then brings it to 5 and converts once.
TEST(CacheVersionTest, RepairOfferedBeforeALaunchMendsTheFileAtItsOwnVersion)
{
    SRig Rig;
    testsupport::CScriptedBoxes Boxes;
    ASSERT_NO_FATAL_FAILURE(loadertest::MarkCacheLeftOpen(Rig.Path(Zarn::g_szCacheFileName)));
    Rig.m_Ui.m_dqMessageAnswers = { IDYES };
    // A launch-mode process has no loaders: the verify makes one only after it has read the file.
    Rig.m_pManager->RemoveApp(Rig.m_uAppId);

    EXPECT_TRUE(Rig.m_pManager->VerifyAppCache(Rig.m_New));
    std::string sMessages;
    for (const loadertest::SMessage& rMessage : Rig.m_Ui.Messages())
        sMessages += rMessage.sText + "\n--\n";
    EXPECT_EQ(0u, sMessages.find("The Wren Hollow cache file is damaged. Would you like to repair the cache?\n\n--\n"))
        << sMessages;
    EXPECT_EQ(std::string::npos, sMessages.find("Cache repair failed")) << sMessages;
    const Zarn::ICache::TCacheDesc Desc = Rig.Descriptor();
    EXPECT_EQ(cuOld, Desc.u32AppVersionId);
    EXPECT_EQ(static_cast<uint32_t>(Zarn::CCacheDescBlock::eClean), Desc.eCacheState);
    EXPECT_EQ(0u, Desc.u32OpenCount);

    ASSERT_NO_FATAL_FAILURE(Rig.Launch());
    EXPECT_EQ(cuNew, Rig.Descriptor().u32AppVersionId);
    EXPECT_EQ(csConvertedOnce, ReadFileBytes(Rig.Path("cfg\\user.cfg")));
    EXPECT_FALSE(Rig.ChangePending());
    EXPECT_EQ(0u, Boxes.Count());
}
