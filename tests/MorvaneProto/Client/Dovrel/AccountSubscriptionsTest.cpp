// The facade's subscribing, unsubscribing and launch entry against the protocol peer: what a
// change gives and takes per application when subscriptions share one, the administrator rule,
// the roll-back of a subscribe that fails on the way, a connection lost before the answer, and
// the launch entry's refusals, first-launch option, ticket renewal and environment.
#include "MorvaneProto/Client/Dovrel/Account.h"

#include "Common/Misc/FileUtil.h"
#include "AuthWaitTestSupport.h"
#include "DiskWorkDialogWatch.h"
#include "FacadeTestSupport.h"
#include "SlowDiskSupport.h"
#include "Support/AnswerWatch.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Dovrel/RecordFile.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/TicketCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

using facadetest::FacadeTest;
using tavonpeer::SAccountStore;

namespace {

const int64_t ci64Minute = 60LL * 1000000;
const uint32_t cuAbsent = 0xFFFFFFFF;

typedef std::vector<std::pair<std::string, bool>> Callbacks;

// What the subscribe callback heard; it throws for the application named in sThrowFor.
struct SCallbackLog
{
    Callbacks vecCalls;
    std::string sThrowFor;

    static void Callback(void* pContext, const Zarn::TApp* pApp, bool bSubscribed)
    {
        SCallbackLog* pLog = static_cast<SCallbackLog*>(pContext);
        pLog->vecCalls.push_back({pApp->Name, bSubscribed});
        if (bSubscribed && pApp->Name == pLog->sThrowFor)
            throw std::runtime_error("the page could not take it");
    }
};

std::vector<std::string> HeldAppNames(Zarn::CAccount& account)
{
    std::vector<Zarn::TApp> vecApps;
    account.GetSubscribedApps(vecApps);
    std::vector<std::string> vecNames;
    for (const Zarn::TApp& App : vecApps)
        vecNames.push_back(App.Name);
    return vecNames;
}

// A named event of the cache lock: the application's cache counts as held by another process.
class CCacheHeldElsewhere
{
public:
    explicit CCacheHeldElsewhere(uint32_t uAppId)
        : m_hEvent(::CreateEventA(nullptr, TRUE, FALSE, Zarn::CCacheAccessMutex::GetEventName(uAppId).c_str()))
    {
    }
    ~CCacheHeldElsewhere() { ::CloseHandle(m_hEvent); }

private:
    HANDLE m_hEvent;
};

// The passphrase variable as the process's environment and as the C library's hold it.
std::string EnvironmentPassphrase()
{
    char szValue[256] = {};
    const DWORD dwLen = ::GetEnvironmentVariableA("TavonUserPassphrase", szValue, sizeof szValue);
    if (dwLen)
        return szValue;
    if (const char* szCrt = std::getenv("TavonUserPassphrase"))
        return std::string("C library: ") + szCrt;
    return "<absent>";
}

// What one launch handed to the launcher.
struct SLaunchCall
{
    uint32_t uAppId;
    uint32_t uLaunchOption;
    std::string sArgs;
    std::string sAppDir;
    std::string sPassphraseSeen;
};

class SubscriptionTest : public FacadeTest
{
protected:
    void SetUp() override
    {
        FacadeTest::SetUp();
        // Tern's first launch runs its second option, Heron's its first.
        m_Catalogue.vecApps[0].u32OnFirstLaunch = 1;
        m_Catalogue.vecApps[1].u32OnFirstLaunch = 0;
        ServeCatalogue(m_Catalogue);
    }

    // A facade whose launches are recorded; logged on as alice.
    void MakeLoggedOnAccount()
    {
        MakeAccountWithLauncher();
        LogOn();
        m_pAccount->SetSubscribeCallback(&SCallbackLog::Callback, &m_Log);
    }

    // A case of a change of "Gold": alice holds "Basic", and "Gold" too unless the case
    // subscribes to it, and is logged on with no callback recorded yet.
    void StartChangeCase(bool bSubscribe)
    {
        HoldSubscriptions("alice", bSubscribe ? std::set<uint32_t>{m_uBasicId}
                                              : std::set<uint32_t>{m_uBasicId, m_uGoldId});
        m_Log = SCallbackLog();
        MakeLoggedOnAccount();
    }

    // Logs out and drops the facade, its boxes and the peer's records, for the table's next case.
    void EndCaseWithNewFacade()
    {
        m_pAccount->Logout();
        m_pAccount.reset();
        m_Ui = facadetest::CScriptedAccountUi();
        accounttests::Peer().Clear();
    }

    void MakeAccountWithLauncher()
    {
        Zarn::CAccount::TServices Services;
        Services.sDesktopPath = m_Desktop.Path();
        Services.sProgramsPath = m_Programs.Path();
        Services.pCacheProvider = &m_Provider;
        Services.pCacheUserInterface = &m_CacheUi;
        Services.pUserInterface = &m_Ui;
        Services.fnLaunch = [this](Zarn::CAccount* pAccount, const Zarn::TApp& App, uint32_t uOption,
                                   const std::string& sArgs, const std::string& sAppDir) {
            EXPECT_EQ(m_pAccount.get(), pAccount);
            m_vecLaunches.push_back({App.AppId, uOption, sArgs, sAppDir, EnvironmentPassphrase()});
            if (m_bLauncherThrows)
                throw std::runtime_error("the launcher failed");
        };
        m_pAccount.reset();
        m_pAccount.reset(new Zarn::CAccount(Services));
        m_pAccount->Init("Client", m_Root.Path());
    }

    // A cache folder with a scripted cache file in it, as a launch needs.
    std::string MakeCache(const std::string& sInstallDirName)
    {
        const std::string sDir = m_Root / sInstallDirName;
        ::CreateDirectoryA(sDir.c_str(), nullptr);
        EXPECT_TRUE(testsupport::WriteFileBytes(sDir + "\\zcache.zcf", "scripted"));
        m_Provider.File(sDir);
        return sDir;
    }

    // Enough to load, slowly, that a loader that started is still at it when asked.
    void SlowToLoad(const std::string& sDir)
    {
        std::shared_ptr<loadertest::SCacheFile> pFile = m_Provider.File(sDir);
        m_Provider.Locked([&] {
            if (pFile->mapFiles.count("bin\\tern.exe"))
                return 0;
            pFile->AddFile("bin\\tern.exe", 400u * 32768u);
            for (uint32_t i = 0; i < 400; ++i)
                pFile->vecPreload.push_back({"bin\\tern.exe", i * 32768u, 32768u});
            pFile->dwReadDelayMs = 50;
            return 0;
        });
    }

    std::string AppKey(uint32_t uAppId) const { return GetUserAppKeyName("Client", "alice", uAppId); }
    uint32_t RunOnFirstLaunch(uint32_t uAppId) const
    {
        uint32_t uValue = cuAbsent;
        if (GetClientRegistry()->ValueExists(AppKey(uAppId), "RunOnFirstLaunch"))
            GetClientRegistry()->GetUnsignedNumberValue(AppKey(uAppId), "RunOnFirstLaunch", &uValue);
        return uValue;
    }
    void ForgetRunOnFirstLaunch(uint32_t uAppId)
    {
        if (GetClientRegistry()->ValueExists(AppKey(uAppId), "RunOnFirstLaunch"))
            GetClientRegistry()->DeleteValue(AppKey(uAppId), "RunOnFirstLaunch");
    }
    std::set<uint32_t> ServerHolds()
    {
        std::set<uint32_t> setIds;
        Accounts([&](SAccountStore& store) { setIds = store.mapAccounts["alice"].setSubscriptions; });
        return setIds;
    }
    std::string TernLink() const { return DesktopLink("Play"); }
    std::string HeronLink() const { return DesktopLink(Zarn::MakeSafePathComponent("..\\Heron:Play")); }
    // No connection of the peer saw a departure from the protocol or a refused request.
    void ExpectNoDeviations()
    {
        for (const tavonpeer::SConnectionRecord& record : accounttests::Peer().Records())
            EXPECT_TRUE(record.vecDeviations.empty()) << record.nCommand << ": " << record.vecDeviations[0];
    }

    SCallbackLog m_Log;
    std::vector<SLaunchCall> m_vecLaunches;
    bool m_bLauncherThrows = false;
};

} // namespace

// Two subscriptions share each application (Tern: Basic and Gold; Heron: Gold and Bonus). Only
// an application the account did not hold gets a key, "RunOnFirstLaunch", shortcuts and the
// callback; only one no held subscription includes any more loses its folder, links and key.
TEST_F(SubscriptionTest, SharedApplicationsComeOnceAndGoLast)
{
    MakeLoggedOnAccount();
    const std::string sTernDir = MakeCache("tern");
    const std::string sHeronDir = MakeCache("heron");
    ASSERT_TRUE(common::CFileUtil::FileExists(TernLink()));

    struct SAppState
    {
        bool bKey;
        uint32_t uRunOnFirstLaunch;
        bool bLink;
        bool bCacheFolder;
    };
    struct SStep
    {
        bool bSubscribe;
        const char* szSubscription;
        int nCommand;
        Callbacks vecCallbacks;
        std::vector<std::string> vecHeld;
        bool bOverwriteSettingCleared;
        SAppState tern;
        SAppState heron;
    };
    const SStep steps[] = {
        {true, "Gold", 5, {{"Heron: Gold\\Edition", true}}, {"Tern Racer", "Heron: Gold\\Edition"}, true,
         {false, cuAbsent, true, true}, {true, 0, true, true}},
        {false, "Basic", 6, {}, {"Tern Racer", "Heron: Gold\\Edition"}, false,
         {false, cuAbsent, true, true}, {true, cuAbsent, true, true}},
        {true, "Bonus", 5, {}, {"Tern Racer", "Heron: Gold\\Edition"}, false,
         {false, cuAbsent, true, true}, {true, cuAbsent, true, true}},
        {false, "Gold", 6, {{"Tern Racer", false}}, {"Heron: Gold\\Edition"}, false,
         {false, cuAbsent, false, false}, {true, cuAbsent, true, true}},
        {true, "Basic", 5, {{"Tern Racer", true}}, {"Tern Racer", "Heron: Gold\\Edition"}, true,
         {true, 1, true, false}, {true, cuAbsent, true, true}},
        {false, "Bonus", 6, {{"Heron: Gold\\Edition", false}}, {"Tern Racer"}, false,
         {true, cuAbsent, true, false}, {false, cuAbsent, false, false}},
    };
    for (const SStep& step : steps)
    {
        SCOPED_TRACE(std::string(step.bSubscribe ? "subscribe " : "unsubscribe ") + step.szSubscription);
        m_Log.vecCalls.clear();
        m_pAccount->SetPreventOverwriteMFP(true);
        for (uint32_t uAppId : {m_uTern, m_uHeron})
            ForgetRunOnFirstLaunch(uAppId);
        const size_t uFirst = accounttests::Peer().NumConnections();

        const bool bChanged =
            step.bSubscribe ? m_pAccount->Subscribe(step.szSubscription) : m_pAccount->Unsubscribe(step.szSubscription);

        EXPECT_TRUE(bChanged);
        EXPECT_EQ(step.bSubscribe, m_pAccount->IsSubscribed(step.szSubscription));
        EXPECT_EQ((std::vector<int>{step.nCommand}), CommandsSince(uFirst));
        EXPECT_EQ(step.vecCallbacks, m_Log.vecCalls);
        EXPECT_EQ(step.vecHeld, HeldAppNames(*m_pAccount));
        EXPECT_EQ(!step.bOverwriteSettingCleared, m_pAccount->GetPreventOverwriteMFP());
        const std::pair<uint32_t, const SAppState*> apps[] = {{m_uTern, &step.tern}, {m_uHeron, &step.heron}};
        for (const auto& app : apps)
        {
            SCOPED_TRACE(app.first == m_uTern ? "Tern" : "Heron");
            EXPECT_EQ(app.second->bKey, GetClientRegistry()->KeyExists(AppKey(app.first)));
            EXPECT_EQ(app.second->uRunOnFirstLaunch, RunOnFirstLaunch(app.first));
            EXPECT_EQ(app.second->bLink,
                      common::CFileUtil::FileExists(app.first == m_uTern ? TernLink() : HeronLink()));
            EXPECT_EQ(app.second->bCacheFolder,
                      common::CFileUtil::DirectoryExists(app.first == m_uTern ? sTernDir : sHeronDir));
        }
    }
    EXPECT_EQ((std::set<uint32_t>{m_uBasicId}), ServerHolds());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
    ExpectNoDeviations();
}

// A user who is not an administrator of the account gets the box, and nothing is sent.
TEST_F(SubscriptionTest, OnlyAnAdministratorChangesSubscriptions)
{
    Accounts([](SAccountStore& store) { store.mapAccounts["alice"].u16UserType = 0; });
    MakeLoggedOnAccount();
    const size_t uFirst = accounttests::Peer().NumConnections();
    EXPECT_FALSE(m_pAccount->Subscribe("Gold"));
    EXPECT_FALSE(m_pAccount->Unsubscribe("Basic"));
    EXPECT_TRUE(CommandsSince(uFirst).empty());
    ASSERT_EQ(2u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ("Only an Account Administrator may subscribe to applications.", m_Ui.m_vecBoxes[0].sText);
    EXPECT_EQ("Only an Account Administrator may unsubscribe from applications.", m_Ui.m_vecBoxes[1].sText);
    EXPECT_EQ(0x10u, m_Ui.m_vecBoxes[0].uStyle);
    EXPECT_EQ(0x10u, m_Ui.m_vecBoxes[1].uStyle);
    EXPECT_TRUE(m_pAccount->IsSubscribed("Basic"));
    EXPECT_FALSE(m_pAccount->IsSubscribed("Gold"));
    EXPECT_TRUE(m_Log.vecCalls.empty());
    EXPECT_EQ((std::set<uint32_t>{m_uBasicId}), ServerHolds());
}

// A failure in the second application's steps undoes the subscription on the server and
// everything the client made for both applications; the page hears of Tern's going too.
TEST_F(SubscriptionTest, FailureInAnApplicationsStepsRollsBack)
{
    HoldSubscriptions("alice", {});
    MakeLoggedOnAccount();
    m_Log.sThrowFor = "Heron: Gold\\Edition";
    const size_t uFirst = accounttests::Peer().NumConnections();
    try
    {
        m_pAccount->Subscribe("Gold");
        ADD_FAILURE() << "the subscribe succeeded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ("the page could not take it", std::string(e.what()));
    }
    EXPECT_EQ((std::vector<int>{5, 6}), CommandsSince(uFirst));
    EXPECT_TRUE(ServerHolds().empty());
    EXPECT_FALSE(m_pAccount->IsSubscribed("Gold"));
    EXPECT_TRUE(HeldAppNames(*m_pAccount).empty());
    EXPECT_EQ((Callbacks{{"Tern Racer", true}, {"Heron: Gold\\Edition", true}, {"Tern Racer", false}}), m_Log.vecCalls);
    for (uint32_t uAppId : {m_uTern, m_uHeron})
        EXPECT_FALSE(GetClientRegistry()->KeyExists(AppKey(uAppId))) << uAppId;
    EXPECT_FALSE(common::CFileUtil::FileExists(TernLink()));
    EXPECT_FALSE(common::CFileUtil::FileExists(HeronLink()));
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(StartMenuFolder()));

    // Nothing is left over that would stand in the way of the next attempt.
    m_Log.sThrowFor.clear();
    m_Log.vecCalls.clear();
    EXPECT_TRUE(m_pAccount->Subscribe("Gold"));
    EXPECT_EQ((std::vector<std::string>{"Tern Racer", "Heron: Gold\\Edition"}), HeldAppNames(*m_pAccount));
    EXPECT_EQ(0u, RunOnFirstLaunch(m_uHeron));
    ExpectNoDeviations();
}

// The connection breaks before the answer, after the server made the change or before it
// did: the client refreshes, asks again only when the change is not there, and then holds,
// keys, links and tells exactly what the server holds.
TEST_F(SubscriptionTest, LostConnectionRefreshesAndReconciles)
{
    struct SCase
    {
        const char* szName;
        bool bSubscribe;
        tavonpeer::EAction eAction; // the first request's connection
        std::vector<int> vecCommands; // -1: refused before a command; 11: the catalogue
    };
    const SCase cases[] = {
        {"subscribe, made before the break", true, tavonpeer::eCloseEarly, {5, 9, 11}},
        {"subscribe, refused", true, tavonpeer::eRefuse, {-1, 9, 11, 5, 11}},
        {"unsubscribe, made before the break", false, tavonpeer::eCloseEarly, {6, 9, 11}},
        {"unsubscribe, refused", false, tavonpeer::eRefuse, {-1, 9, 11, 6, 11}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        StartChangeCase(c.bSubscribe);
        const std::string sHeronDir = MakeCache("heron");
        ForgetRunOnFirstLaunch(m_uHeron);
        const size_t uFirst = accounttests::Peer().NumConnections();
        accounttests::Peer().PushScript(tavonpeer::SScript(c.eAction, tavonpeer::eAtReply, 0));

        const bool bChanged = c.bSubscribe ? m_pAccount->Subscribe("Gold") : m_pAccount->Unsubscribe("Gold");

        EXPECT_TRUE(bChanged);
        EXPECT_EQ(c.vecCommands, CommandsSince(uFirst));
        EXPECT_EQ(c.bSubscribe, m_pAccount->IsSubscribed("Gold"));
        EXPECT_TRUE(m_pAccount->IsSubscribed("Basic"));
        const std::vector<std::string> vecHeld =
            c.bSubscribe ? std::vector<std::string>{"Tern Racer", "Heron: Gold\\Edition"}
                         : std::vector<std::string>{"Tern Racer"};
        EXPECT_EQ(vecHeld, HeldAppNames(*m_pAccount));
        EXPECT_EQ((Callbacks{{"Heron: Gold\\Edition", c.bSubscribe}}), m_Log.vecCalls);
        EXPECT_EQ(c.bSubscribe, GetClientRegistry()->KeyExists(AppKey(m_uHeron)));
        EXPECT_EQ(c.bSubscribe ? 0u : cuAbsent, RunOnFirstLaunch(m_uHeron));
        EXPECT_EQ(c.bSubscribe, common::CFileUtil::FileExists(HeronLink()));
        EXPECT_EQ(c.bSubscribe, common::CFileUtil::DirectoryExists(sHeronDir));
        EXPECT_TRUE(common::CFileUtil::FileExists(TernLink()));
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
        ExpectNoDeviations();
        m_pAccount->Logout();
        accounttests::Peer().Clear();
    }
}

// A server that takes the request and never answers: the window answers meanwhile, the wait's
// dialog comes, and its Cancel ends the change at once with no box; the client's side stays
// as it was (what the server may have done is the next refresh's to reconcile).
TEST_F(SubscriptionTest, CancelAtASilentServerEndsTheChangeAtOnce)
{
    struct SCase
    {
        const char* szName;
        bool bSubscribe;
        uint8_t u8Command;
    };
    const SCase cases[] = {
        {"subscribe", true, 5},
        {"unsubscribe", false, 6},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        StartChangeCase(c.bSubscribe);
        const std::vector<std::string> vecHeldBefore = HeldAppNames(*m_pAccount);
        const size_t uFirst = accounttests::Peer().NumConnections();
        accounttests::Peer().PushScript(tavonpeer::SScript::SilentAtCommand(c.u8Command));

        const authwaittest::SCancelledWait Wait = authwaittest::CancelAtTheWait(accounttests::Peer(), [&] {
            c.bSubscribe ? m_pAccount->Subscribe("Gold") : m_pAccount->Unsubscribe("Gold");
        });

        authwaittest::ExpectCancelledPromptly(Wait);
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
        EXPECT_EQ(!c.bSubscribe, m_pAccount->IsSubscribed("Gold"));
        EXPECT_EQ(vecHeldBefore, HeldAppNames(*m_pAccount));
        EXPECT_TRUE(m_Log.vecCalls.empty());
        // The abort let go of the connection: the peer saw the client leave.
        ASSERT_TRUE(accounttests::Peer().WaitForFinished(uFirst + 1, 10000));
        const tavonpeer::SConnectionRecord Silenced = accounttests::Peer().Records().at(uFirst);
        EXPECT_EQ(c.u8Command, Silenced.nCommand);
        EXPECT_TRUE(Silenced.bSilenced);
        EXPECT_TRUE(Silenced.bClientClosed);
        m_pAccount->Logout();
        accounttests::Peer().Clear();
    }
}

// The server cannot be reached, or cuts the connection off before it answers, and the refresh
// that follows fails the same way: the user is told of the network, not of an expired logon;
// only the server's refusal of the ticket (a whole request that it closes on without a byte of
// answer) tells the user to log on again. Nothing changed either way.
TEST_F(SubscriptionTest, UnreachableServerChangesNothing)
{
    const std::string sExpired = "Your login has expired or been canceled.\nPlease logout then log back in again.";
    struct SCase
    {
        const char* szName;
        tavonpeer::SScript subscribe;
        tavonpeer::SScript refresh;
        std::vector<int> vecCommands; // -1: cut off before a command
        bool bRefused;
    };
    tavonpeer::SScript closedAtHandshake(tavonpeer::eCloseEarly, tavonpeer::eAtHandshake);
    tavonpeer::SScript resetAtHandshake(tavonpeer::eRefuse, tavonpeer::eAtHandshake);
    const SCase cases[] = {
        {"reset at the handshake", resetAtHandshake, resetAtHandshake, {-1, -1}, false},
        {"closed at the handshake", closedAtHandshake, closedAtHandshake, {-1, -1}, false},
        // No reset after the refresh's whole request: under Wine on a loaded machine the client
        // now and then reads that reset as the peer's close, which there is the server's refusal.
        {"the ticket refused", tavonpeer::SScript(), tavonpeer::SScript(), {5, 9}, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        MakeLoggedOnAccount();
        const size_t uFirst = accounttests::Peer().NumConnections();
        if (c.bRefused)
            Accounts([](SAccountStore& store) { store.mapSessions.clear(); });
        accounttests::Peer().PushScript(c.subscribe);
        accounttests::Peer().PushScript(c.refresh);
        try
        {
            m_pAccount->Subscribe("Gold");
            ADD_FAILURE() << "the subscribe succeeded";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(c.bRefused ? sExpired : std::string(Zarn::cszNetworkError), std::string(e.what()));
        }
        EXPECT_EQ(c.vecCommands, CommandsSince(uFirst));
        EXPECT_FALSE(m_pAccount->IsSubscribed("Gold"));
        EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), HeldAppNames(*m_pAccount));
        EXPECT_TRUE(m_Log.vecCalls.empty());
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
        EndCaseWithNewFacade();
    }
}

// The change's connection breaks, the refresh after it is served, and the change asked once
// more breaks too (closed at its answer, or reset before its command): the user is told of the
// network, never the socket's own words, and the client holds what the refresh found.
TEST_F(SubscriptionTest, SecondTryCutOffIsToldAsTheNetwork)
{
    struct SCase
    {
        const char* szName;
        bool bSubscribe;
        tavonpeer::SScript second;
        std::vector<int> vecCommands; // -1: cut off before a command
    };
    tavonpeer::SScript resetAtHandshake(tavonpeer::eRefuse, tavonpeer::eAtHandshake);
    tavonpeer::SScript closedAtAnswer(tavonpeer::eCloseEarly, tavonpeer::eAtReply);
    const SCase cases[] = {
        {"subscribe, closed at the answer", true, closedAtAnswer, {-1, 9, 11, 5}},
        {"subscribe, reset", true, resetAtHandshake, {-1, 9, 11, -1}},
        {"unsubscribe, closed at the answer", false, closedAtAnswer, {-1, 9, 11, 6}},
        {"unsubscribe, reset", false, resetAtHandshake, {-1, 9, 11, -1}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        StartChangeCase(c.bSubscribe);
        const std::vector<std::string> vecHeldBefore = HeldAppNames(*m_pAccount);
        const size_t uFirst = accounttests::Peer().NumConnections();
        accounttests::Peer().PushScript(resetAtHandshake);
        accounttests::Peer().PushScript(tavonpeer::SScript());
        accounttests::Peer().PushScript(tavonpeer::SScript());
        accounttests::Peer().PushScript(c.second);
        std::string sText = "no failure";
        try
        {
            c.bSubscribe ? m_pAccount->Subscribe("Gold") : m_pAccount->Unsubscribe("Gold");
        }
        catch (const std::exception& e)
        {
            sText = e.what();
        }
        EXPECT_EQ(Zarn::cszNetworkError, sText);
        EXPECT_EQ(c.vecCommands, CommandsSince(uFirst));
        // The client's side is what the refresh found: the change had not been made then.
        EXPECT_EQ(!c.bSubscribe, m_pAccount->IsSubscribed("Gold"));
        EXPECT_EQ(vecHeldBefore, HeldAppNames(*m_pAccount));
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
        EndCaseWithNewFacade();
    }
}

// An application in use stops an unsubscribe before the server is asked.
TEST_F(SubscriptionTest, UnsubscribeWithAnApplicationInUseSendsNothing)
{
    HoldSubscriptions("alice", {m_uBasicId, m_uGoldId});
    MakeLoggedOnAccount();
    const size_t uFirst = accounttests::Peer().NumConnections();
    {
        CCacheHeldElsewhere held(m_uHeron);
        try
        {
            m_pAccount->Unsubscribe("Gold");
            ADD_FAILURE() << "unsubscribed with an application in use";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ("The application Heron: Gold\\Edition is currently in use", std::string(e.what()));
        }
    }
    EXPECT_TRUE(CommandsSince(uFirst).empty());
    EXPECT_TRUE(m_pAccount->IsSubscribed("Gold"));
    EXPECT_EQ(2u, m_pAccount->GetSubscribedAppCount());
}

// Anyone who can write the cache root can plant a link in an application's cache folder ("j",
// to the user's letters) and a footprint list line through it: the unsubscribe deletes nothing
// through it, and the box names the folder that stays, the link and what is left.
TEST_F(SubscriptionTest, UnsubscribeDeletesNothingThroughALink)
{
    HoldSubscriptions("alice", {m_uBasicId, m_uGoldId});
    MakeLoggedOnAccount();
    const std::string sHeronDir = MakeCache("heron");
    testsupport::CTempFolder Letters;
    ASSERT_TRUE(testsupport::WriteFileBytes(Letters / "letter.txt", "Dear Heron"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sHeronDir + "\\zfootprint.lst", "j\\letter.txt\r\n"));
    ASSERT_TRUE(testsupport::MakeSymbolicLink(sHeronDir + "\\j", Letters.Path(), true));

    EXPECT_TRUE(m_pAccount->Unsubscribe("Gold"));

    EXPECT_EQ("Dear Heron", testsupport::ReadFileBytes(Letters / "letter.txt"));
    EXPECT_FALSE(common::CFileUtil::FileExists(sHeronDir + "\\zcache.zcf"));
    EXPECT_FALSE(common::CFileUtil::FileExists(sHeronDir + "\\zfootprint.lst"));
    EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), HeldAppNames(*m_pAccount));
    ASSERT_EQ(1u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ("Unable to remove directory\n" + sHeronDir + "\n\n" + sHeronDir + "\\j\\letter.txt was not deleted: " +
                  sHeronDir + "\\j is a link (a symbolic link, a junction or another reparse point).\n\nIt still holds "
                  "j\\ (a link).",
              m_Ui.m_vecBoxes[0].sText);
    EXPECT_EQ(static_cast<unsigned>(MB_OK | MB_ICONEXCLAMATION), m_Ui.m_vecBoxes[0].uStyle);
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(sHeronDir + "\\j"));
}

// A removal of the cache folder ended half-way (as when the client ends during an unsubscribe)
// left it in the folder made for its removal, gone from its name: the next unsubscribe finishes
// it, and nothing of it stays anywhere.
TEST_F(SubscriptionTest, UnsubscribeFinishesARemovalThatEndedHalfWay)
{
    HoldSubscriptions("alice", {m_uBasicId, m_uGoldId});
    MakeLoggedOnAccount();
    const std::string sHeronDir = MakeCache("heron");
    for (const char* szName : {"heron.exe", "heron.pak"})
        ASSERT_TRUE(testsupport::WriteFileBytes(sHeronDir + "\\" + szName, "client's"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sHeronDir + "\\zfootprint.lst", "heron.exe\r\nheron.pak\r\n"));
    struct TEnded
    {
    };
    Zarn::SetRemovalStepHook([](const char* szStep, const std::string&) {
        if (std::string(szStep) == "name")
            throw TEnded();
    });
    EXPECT_THROW(Zarn::RemoveClientCacheFolder(sHeronDir, m_Root.Path()), TEnded);
    Zarn::SetRemovalStepHook(nullptr);
    ASSERT_FALSE(common::CFileUtil::DirectoryExists(sHeronDir));

    EXPECT_TRUE(m_pAccount->Unsubscribe("Gold"));

    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
    std::vector<std::string> vecLeft;
    auto pFind = common::CFileUtil::FindFile(m_Root.Path(), "*");
    for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
        if (pFind->GetFileName().find("heron") != std::string::npos)
            vecLeft.push_back(pFind->GetFileName());
    EXPECT_TRUE(vecLeft.empty()) << ::testing::PrintToString(vecLeft);
}

// Another user renames the cache folder away once one of the client's files in it has gone and
// puts a link to the user's letters in its place: the unsubscribe deletes none of the letters,
// nor their folder, and the box says the folder was not removed.
TEST_F(SubscriptionTest, UnsubscribeDeletesNothingOfAFolderSwappedIn)
{
    HoldSubscriptions("alice", {m_uBasicId, m_uGoldId});
    MakeLoggedOnAccount();
    const std::string sHeronDir = MakeCache("heron");
    testsupport::CTempFolder Letters;
    for (const char* szName : {"letter.txt", "photo.txt"})
    {
        ASSERT_TRUE(testsupport::WriteFileBytes(Letters / szName, "Dear Heron"));
        ASSERT_TRUE(testsupport::WriteFileBytes(sHeronDir + "\\" + szName, "client's"));
    }
    ASSERT_TRUE(testsupport::WriteFileBytes(sHeronDir + "\\heron.exe", "client's"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sHeronDir + "\\zfootprint.lst", "heron.exe\r\nletter.txt\r\nphoto.txt\r\n"));
    bool bSwapped = false;
    std::string sNow;
    Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
        // By the name the removal gave the folder for its time, as one who watches sees it.
        const size_t uSeparator = sPath.find_last_of('\\');
        if (bSwapped || std::string(szStep) != "name" || sPath.substr(uSeparator + 1) != "letter.txt")
            return;
        bSwapped = true;
        sNow = sPath.substr(0, uSeparator);
        EXPECT_TRUE(testsupport::HostRename(sNow, sNow + ".moved", Letters.Path()));
    });

    EXPECT_TRUE(m_pAccount->Unsubscribe("Gold"));
    Zarn::SetRemovalStepHook(nullptr);

    EXPECT_TRUE(bSwapped);
    EXPECT_EQ("Dear Heron", testsupport::ReadFileBytes(Letters / "letter.txt"));
    EXPECT_EQ("Dear Heron", testsupport::ReadFileBytes(Letters / "photo.txt"));
    EXPECT_TRUE(common::CFileUtil::DirectoryExists(Letters.Path()));
    ASSERT_EQ(1u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ(0u, m_Ui.m_vecBoxes[0].sText.find("Unable to remove directory\n" + sHeronDir + "\n"))
        << m_Ui.m_vecBoxes[0].sText;
    testsupport::HostRemove(sHeronDir);
    testsupport::HostRemove(sNow);
    testsupport::HostRemove(sNow + ".moved");
}

// Every flush and every step of a folder's removal takes 2 s: Subscribe (the record file, the
// application's key), Unsubscribe (the key's deletion, the cache folder's removal) and the
// log-out (the tickets' keys) each wait on the disk for seconds, and the window of the thread
// that asked answers every WM_NULL meanwhile. Each action's result is as on a quick disk.
TEST_F(SubscriptionTest, TheWindowAnswersWhileAChangeWaitsOnTheDisk)
{
    HoldSubscriptions("alice", {m_uBasicId});
    MakeLoggedOnAccount();
    const testsupport::CProbeWindow Window;
    const std::string sHeronDir = m_Root / "heron";

    struct SAction
    {
        const char* szWhat;
        std::function<void()> fnRun;
        std::function<void()> fnCheck;
    };
    const SAction aActions[] = {
        { "Subscribe to Gold",
          [&] { EXPECT_TRUE(m_pAccount->Subscribe("Gold")); },
          [&] {
              EXPECT_TRUE(m_pAccount->IsSubscribed("Gold"));
              EXPECT_TRUE(GetClientRegistry()->KeyExists(AppKey(m_uHeron)));
              EXPECT_EQ(0u, RunOnFirstLaunch(m_uHeron));
              EXPECT_TRUE(common::CFileUtil::FileExists(HeronLink()));
              EXPECT_EQ((Callbacks{ { "Heron: Gold\\Edition", true } }), m_Log.vecCalls);
              EXPECT_EQ((std::set<uint32_t>{ m_uBasicId, m_uGoldId }), ServerHolds());
          } },
        { "Unsubscribe from Gold",
          [&] {
              MakeCache("heron");
              m_Log = SCallbackLog();
              EXPECT_TRUE(m_pAccount->Unsubscribe("Gold"));
          },
          [&] {
              EXPECT_FALSE(m_pAccount->IsSubscribed("Gold"));
              EXPECT_FALSE(GetClientRegistry()->KeyExists(AppKey(m_uHeron)));
              EXPECT_FALSE(common::CFileUtil::DirectoryExists(sHeronDir)) << "the cache folder stayed";
              EXPECT_FALSE(common::CFileUtil::FileExists(HeronLink()));
              EXPECT_EQ((Callbacks{ { "Heron: Gold\\Edition", false } }), m_Log.vecCalls);
              EXPECT_EQ((std::set<uint32_t>{ m_uBasicId }), ServerHolds());
          } },
        { "Log out",
          [&] { m_pAccount->Logout(); },
          [&] { EXPECT_FALSE(m_pAccount->IsLoggedIn()); } },
    };
    for (const SAction& Action : aActions)
    {
        SCOPED_TRACE(Action.szWhat);
        slowdisktest::ExpectTheWindowAnswered(Action.szWhat, "the action",
                                              slowdisktest::RunOnASlowDisk(Window, Action.fnRun));
        Action.fnCheck();
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty()) << m_Ui.m_vecBoxes[0].sText;
    }
    ExpectNoDeviations();
}

// A window of the test's thread that runs a function when it is sent its message: the end of
// the Windows session as the main window takes it, in whatever wait the thread is in.
class CSessionEndWindow
{
public:
    explicit CSessionEndWindow(std::function<void()> fnRun) : m_fnRun(std::move(fnRun))
    {
        m_hWnd = ::CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        ::SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        m_pfnStatic = reinterpret_cast<WNDPROC>(
            ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CSessionEndWindow::Proc)));
    }
    ~CSessionEndWindow() { ::DestroyWindow(m_hWnd); }
    HWND Handle() const { return m_hWnd; }
    static const UINT cuEndMessage = WM_APP + 0x41;

private:
    CSessionEndWindow(const CSessionEndWindow&) = delete;
    CSessionEndWindow& operator=(const CSessionEndWindow&) = delete;
    static LRESULT CALLBACK Proc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        CSessionEndWindow* pSelf = reinterpret_cast<CSessionEndWindow*>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA));
        if (pSelf && uMsg == cuEndMessage)
        {
            pSelf->m_fnRun();
            return 0;
        }
        return pSelf ? ::CallWindowProcA(pSelf->m_pfnStatic, hWnd, uMsg, wParam, lParam)
                     : ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
    }
    std::function<void()> m_fnRun;
    HWND m_hWnd;
    WNDPROC m_pfnStatic;
};

// The Windows session ends (the main window's handler, sent in the action's wait) while a change
// or a first launch waits for one of its disk works: the log-off waits for the work, then does
// or undoes at the server and here what the action owes, and logs out after. The server's list
// and the client's keys agree; the action, called off, goes on with nothing (no key made for an
// empty user, no box, no launch), and ends as a Cancel does. Also with the account's record
// failing to save, and at a subscription's second disk work.
TEST_F(SubscriptionTest, ALogOffDuringADiskWorkSettlesTheActionThenLogsOut)
{
    enum EAction
    {
        eSubscribe,
        eUnsubscribe,
        eFirstLaunch
    };
    struct SCase
    {
        const char* szName;
        EAction eAction;
        // The disk work's step (of those off the window's thread) at which the session ends.
        unsigned uAtStep;
        bool bRecordSaveFails;
        // The passphrase is remembered: the session's end settles the action and logs nobody out.
        bool bRemembered;
        std::set<uint32_t> setServerHolds;
    };
    const SCase cases[] = {
        { "subscribe, saving the account", eSubscribe, 1, false, false, { m_uBasicId } },
        { "subscribe, saving the application's key", eSubscribe, 2, false, false, { m_uBasicId } },
        { "subscribe, saving the account, the passphrase remembered", eSubscribe, 1, false, true, { m_uBasicId } },
        { "unsubscribe, removing the cache folder", eUnsubscribe, 1, false, false, { m_uBasicId } },
        { "unsubscribe, removing the cache folder, the record failing", eUnsubscribe, 1, true, false, { m_uBasicId } },
        { "first launch, storing its cache folder", eFirstLaunch, 1, false, false, { m_uBasicId, m_uGoldId } },
    };
    const DWORD dwUiThread = ::GetCurrentThreadId();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        StartChangeCase(c.eAction == eSubscribe);
        const std::string sHeronDir = m_Root / "heron";
        if (c.eAction == eUnsubscribe)
            MakeCache("heron");
        const size_t uFirst = accounttests::Peer().NumConnections();

        HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bool bEnded = false;
        bool bLoggedOnInEnd = false;
        CSessionEndWindow EndWindow([&] {
            bEnded = true;
            ::SetEvent(hEnded);
            // As the main window's handler does.
            if (c.bRemembered)
                m_pAccount->SettleActionAtSessionEnd();
            else
                m_pAccount->LogoutAtSessionEnd();
            bLoggedOnInEnd = m_pAccount->IsLoggedIn();
        });
        std::atomic<unsigned> uSteps{ 0 };
        std::atomic<bool> bHandlerCame{ false };
        const HWND hEndWindow = EndWindow.Handle();
        const std::function<void()> fnAtStep = [&] {
            // A step on the window's own thread (a launch's registry write) is not the disk work's.
            if (::GetCurrentThreadId() == dwUiThread || ++uSteps != c.uAtStep)
                return;
            ::SendNotifyMessageA(hEndWindow, CSessionEndWindow::cuEndMessage, 0, 0);
            // The work goes on only once the session's end has begun: it then finds it under way.
            bHandlerCame = ::WaitForSingleObject(hEnded, 30000) == WAIT_OBJECT_0;
        };
        std::string sOutcome = "no exception";
        {
            const slowdisktest::CSlowDisk SlowDisk;
            slowdisktest::SlowStepWait().store(&fnAtStep);
            if (c.bRecordSaveFails)
                Zarn::SetRecordFileCutForTesting(0);
            try
            {
                if (c.eAction == eSubscribe)
                    m_pAccount->Subscribe("Gold");
                else if (c.eAction == eUnsubscribe)
                    m_pAccount->Unsubscribe("Gold");
                else
                    m_pAccount->Launch(m_uHeron, 0, "");
            }
            catch (const Zarn::CUserCancelledException&)
            {
                sOutcome = "cancelled";
            }
            catch (const std::exception& e)
            {
                sOutcome = e.what();
            }
            Zarn::SetRecordFileCutForTesting(-1);
            slowdisktest::SlowStepWait().store(nullptr);
        }
        ::CloseHandle(hEnded);

        ASSERT_TRUE(bEnded) << "the session never ended in a disk work (" << uSteps << " steps)";
        EXPECT_TRUE(bHandlerCame);
        EXPECT_EQ(c.bRemembered, bLoggedOnInEnd);
        EXPECT_EQ(c.bRemembered, m_pAccount->IsLoggedIn());
        EXPECT_EQ("cancelled", sOutcome);
        EXPECT_EQ(c.setServerHolds, ServerHolds());
        const bool bServerHoldsGold = c.setServerHolds.count(m_uGoldId) != 0;
        EXPECT_EQ(bServerHoldsGold, GetClientRegistry()->KeyExists(AppKey(m_uHeron))) << "the client's keys";
        EXPECT_EQ(bServerHoldsGold, common::CFileUtil::FileExists(HeronLink()));
        if (c.eAction == eUnsubscribe)
        {
            EXPECT_FALSE(common::CFileUtil::DirectoryExists(sHeronDir));
        }
        EXPECT_TRUE(m_vecLaunches.empty()) << "the launch went on after the log-off";
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty()) << m_Ui.m_vecBoxes[0].sText;
        // The log-out is the last the server heard, after what settled the action.
        const std::vector<int> vecCommands = CommandsSince(uFirst);
        ASSERT_FALSE(vecCommands.empty());
        EXPECT_EQ(!c.bRemembered, vecCommands.back() == 4);
        if (c.eAction == eSubscribe)
        {
            EXPECT_EQ((c.bRemembered ? std::vector<int>{ 5, 6 } : std::vector<int>{ 5, 6, 4 }), vecCommands);
        }
        ExpectNoDeviations();
        // Once the action has unwound, the facade works on as before.
        if (m_pAccount->IsLoggedIn())
            m_pAccount->Logout();
        m_pAccount.reset();
        m_Ui = facadetest::CScriptedAccountUi();
        accounttests::Peer().Clear();
    }
}

// Every flush and removal step waits on a slow disk (here: until the dialog up has been looked
// at), so each disk work of a change outlasts the quiet time: the progress dialog comes and says,
// one after the other, what each work saves or removes, whole in the dialog's font, clear of its
// other controls.
TEST_F(SubscriptionTest, EachWaitOnTheDiskSaysWhatItDoesWholeInItsDialog)
{
    HoldSubscriptions("alice", {m_uBasicId});
    MakeLoggedOnAccount();

    struct SAction
    {
        const char* szWhat;
        const char* szShot;
        std::function<void()> fnBefore;
        std::function<void()> fnRun;
        std::vector<std::string> vecStatuses;
    };
    const SAction aActions[] = {
        { "Subscribe to Gold", "disk-work-subscribe", [] {},
          [&] { EXPECT_TRUE(m_pAccount->Subscribe("Gold")); },
          { "Saving your account...", "Saving your subscription..." } },
        { "Unsubscribe from Gold", "disk-work-unsubscribe", [&] { MakeCache("heron"); },
          [&] { EXPECT_TRUE(m_pAccount->Unsubscribe("Gold")); },
          { "Removing the files of Heron: Gold\\Edition...", "Saving your subscriptions...", "Saving your account..." } },
        { "Log out", "disk-work-log-out", [] {}, [&] { m_pAccount->Logout(); }, { "Logging out..." } },
    };
    for (const SAction& Action : aActions)
    {
        SCOPED_TRACE(Action.szWhat);
        Action.fnBefore();
        std::vector<slowdisktest::SDiskWorkLook> vecLooks;
        {
            const slowdisktest::CSlowDisk SlowDisk;
            slowdisktest::CDiskWorkDialogWatch Watch(::GetCurrentThreadId(), Action.szShot);
            Action.fnRun();
            vecLooks = Watch.Looks();
        }
        slowdisktest::ExpectDialogsShowWhole(Action.vecStatuses, vecLooks);
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty()) << m_Ui.m_vecBoxes[0].sText;
    }
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    ExpectNoDeviations();
}

// The server makes the change and its record cannot be stored (the write stops as a crash
// would stop it): the client stays in step with the server. A subscribe is taken back there;
// an unsubscribe is done here too before the record is stored.
TEST_F(SubscriptionTest, ARecordThatCannotBeStoredKeepsClientAndServerInStep)
{
    struct SCase
    {
        const char* szName;
        bool bSubscribe;
        std::vector<int> vecCommands;
        std::set<uint32_t> setServerHolds;
        std::vector<std::string> vecHeld;
        Callbacks vecCallbacks;
    };
    const SCase cases[] = {
        {"subscribe", true, {5, 6}, {m_uBasicId}, {"Tern Racer"}, {}},
        {"unsubscribe", false, {6}, {m_uBasicId}, {"Tern Racer"}, {{"Heron: Gold\\Edition", false}}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        StartChangeCase(c.bSubscribe);
        const std::string sHeronDir = MakeCache("heron");
        const size_t uFirst = accounttests::Peer().NumConnections();

        Zarn::SetRecordFileCutForTesting(0);
        bool bStopped = false;
        try
        {
            c.bSubscribe ? m_pAccount->Subscribe("Gold") : m_pAccount->Unsubscribe("Gold");
        }
        catch (const Zarn::CRecordFileCutForTesting&)
        {
            bStopped = true;
        }
        Zarn::SetRecordFileCutForTesting(-1);

        EXPECT_TRUE(bStopped);
        EXPECT_EQ(c.vecCommands, CommandsSince(uFirst));
        EXPECT_EQ(c.setServerHolds, ServerHolds());
        EXPECT_FALSE(m_pAccount->IsSubscribed("Gold"));
        EXPECT_TRUE(m_pAccount->IsSubscribed("Basic"));
        EXPECT_EQ(c.vecHeld, HeldAppNames(*m_pAccount));
        EXPECT_EQ(c.vecCallbacks, m_Log.vecCalls);
        EXPECT_EQ(c.bSubscribe, common::CFileUtil::DirectoryExists(sHeronDir));
        EXPECT_FALSE(GetClientRegistry()->KeyExists(AppKey(m_uHeron)));
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());

        // Nothing stands in the way of the next change.
        EXPECT_TRUE(c.bSubscribe ? m_pAccount->Subscribe("Gold") : m_pAccount->Unsubscribe("Basic"));
        EXPECT_EQ(c.bSubscribe, m_pAccount->IsSubscribed("Gold"));
        ExpectNoDeviations();
        m_pAccount->Logout();
        accounttests::Peer().Clear();
    }
}

// The launch entry's refusals, each after the record refresh; none reaches the launcher.
TEST_F(SubscriptionTest, LaunchRefusals)
{
    MakeLoggedOnAccount();
    MakeCache("tern");
    struct SCase
    {
        const char* szName;
        std::function<uint32_t()> fnAppId;
        uint32_t uOption;
        uint32_t uRunOnFirstLaunch; // written before, cuAbsent: none
        std::function<std::string()> fnText;
    };
    const SCase cases[] = {
        {"application no longer held", [this] { return m_uHeron; }, 0, cuAbsent,
         [this] {
             return "Cannot launch application \"" + std::to_string(m_uHeron) +
                    "\". \nThis shortcut is obsolete and should be removed.";
         }},
        {"option one past the last", [this] { return m_uTern; }, 2, cuAbsent,
         [] { return std::string("Launch option 2 does not exist for Tern Racer"); }},
        {"first-launch option out of range", [this] { return m_uTern; }, 0, 7,
         [] { return std::string("Launch option 7 does not exist for Tern Racer"); }},
        {"already running", [this] { return m_uTern; }, 0, cuAbsent,
         [] { return std::string("The application 'Tern Racer' is already running"); }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        GetClientRegistry()->CreateKey(AppKey(m_uTern), false);
        if (c.uRunOnFirstLaunch != cuAbsent)
            GetClientRegistry()->SetUnsignedNumberValue(AppKey(m_uTern), "RunOnFirstLaunch", c.uRunOnFirstLaunch);
        std::unique_ptr<CCacheHeldElsewhere> pHeld;
        if (std::string(c.szName) == "already running")
            pHeld.reset(new CCacheHeldElsewhere(m_uTern));
        const size_t uFirst = accounttests::Peer().NumConnections();
        try
        {
            m_pAccount->Launch(c.fnAppId(), c.uOption, "");
            ADD_FAILURE() << "launched";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(c.fnText(), std::string(e.what()));
        }
        EXPECT_EQ((std::vector<int>{9, 11}), CommandsSince(uFirst));
        // A first-launch option is used up, even by a launch it made fail.
        EXPECT_EQ(cuAbsent, RunOnFirstLaunch(m_uTern));
    }
    EXPECT_TRUE(m_vecLaunches.empty());
}

// The first launch after subscribing runs the application's first-launch option whatever was
// asked; the next runs the option asked for. The launcher gets the cache folder and the
// arguments, and the client's own environment never holds the passphrase, not even for Tern's
// long-running unattended option (the first launch's and the third's), whose program the
// launcher gives it in an environment of its own.
TEST_F(SubscriptionTest, LaunchUsesTheFirstLaunchOptionOnceAndKeepsThePassphraseOut)
{
    HoldSubscriptions("alice", {});
    MakeLoggedOnAccount();
    ASSERT_TRUE(m_pAccount->Subscribe("Basic"));
    ASSERT_EQ(1u, RunOnFirstLaunch(m_uTern));
    const std::string sTernDir = MakeCache("tern");
    ::SetEnvironmentVariableA("TavonUserPassphrase", "left over");

    m_pAccount->Launch(m_uTern, 0, "-fast");
    m_pAccount->Launch(m_uTern, 0, "");
    m_bLauncherThrows = true;
    EXPECT_THROW(m_pAccount->Launch(m_uTern, 1, ""), std::runtime_error);

    ASSERT_EQ(3u, m_vecLaunches.size());
    EXPECT_EQ(1u, m_vecLaunches[0].uLaunchOption);
    EXPECT_EQ(0u, m_vecLaunches[1].uLaunchOption);
    EXPECT_EQ(m_uTern, m_vecLaunches[0].uAppId);
    EXPECT_EQ("-fast", m_vecLaunches[0].sArgs);
    EXPECT_EQ(sTernDir, m_vecLaunches[0].sAppDir);
    for (const SLaunchCall& call : m_vecLaunches)
        EXPECT_EQ("<absent>", call.sPassphraseSeen);
    EXPECT_EQ("<absent>", EnvironmentPassphrase());
    EXPECT_EQ(nullptr, std::getenv("TavonUserPassphrase"));
}

// An expired ticket is renewed before the launch's refresh, which needs a valid one.
TEST_F(SubscriptionTest, LaunchRenewsTheTicketBeforeTheRefresh)
{
    MakeLoggedOnAccount();
    MakeCache("tern");
    accounttests::MoveClientClock(120 * ci64Minute);
    Accounts([](SAccountStore& store) { store.i64ClockOffset = 120 * ci64Minute; });
    m_Ui.m_nLogonAnswer = IDOK;
    m_Ui.m_sLogonPassphrase = "secret";
    const size_t uFirst = accounttests::Peer().NumConnections();
    m_pAccount->Launch(m_uTern, 0, "");
    EXPECT_EQ((std::vector<int>{2, 9, 11}), CommandsSince(uFirst));
    EXPECT_EQ(1u, m_vecLaunches.size());
}

// A version published after the facade last looked: a cache made outside a launch ("Enable
// Cache Loading", or the offer of a new one) is made at the version the server has now, the one
// a launch would open it at, never at the facade's older one.
TEST_F(SubscriptionTest, ACacheMadeOutsideALaunchIsMadeAtTheServersVersion)
{
    HoldSubscriptions("alice", {m_uGoldId});
    MakeLoggedOnAccount();
    m_Catalogue.vecApps[1].u32VersionId = 3;
    ServeCatalogue(m_Catalogue);

    m_pAccount->EnableCacheLoading(m_uHeron);

    EXPECT_EQ(1, m_Provider.m_nCreates.load());
    EXPECT_EQ(3u, m_Provider.m_uLastCreateVersion.load());
    EXPECT_TRUE(m_CacheUi.Messages().empty());
    m_pAccount->Logout();
}

// The loaders: an application whose cache file exists is added, loading as the user's and the
// application's settings say; one without a cache file is left out.
TEST_F(SubscriptionTest, CacheLoadersStartOnlyWhereACacheFileExists)
{
    HoldSubscriptions("alice", {m_uGoldId});
    struct SCase
    {
        const char* szName;
        bool bPreventCacheLoading;
        uint32_t uTernEnable; // "EnableCacheLoading" of Tern; cuAbsent: none
        bool bTernLoading;
    };
    const SCase cases[] = {
        {"loading by default", false, cuAbsent, true},
        {"the application's choice off", false, 0, false},
        {"the user's override", true, 1, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        MakeAccountWithLauncher();
        LogOn();
        SlowToLoad(MakeCache("tern"));
        m_pAccount->SetPreventCacheLoading(c.bPreventCacheLoading);
        GetClientRegistry()->CreateKey(AppKey(m_uTern), false);
        if (c.uTernEnable != cuAbsent)
            GetClientRegistry()->SetUnsignedNumberValue(AppKey(m_uTern), "EnableCacheLoading", c.uTernEnable);
        else if (GetClientRegistry()->ValueExists(AppKey(m_uTern), "EnableCacheLoading"))
            GetClientRegistry()->DeleteValue(AppKey(m_uTern), "EnableCacheLoading");

        m_pAccount->StartCacheLoaders();

        EXPECT_EQ(c.bTernLoading, m_pAccount->IsCacheLoadingEnabled(m_uTern));
        // Heron has no cache file: it is not loaded, and no folder is made for it.
        EXPECT_FALSE(m_pAccount->IsCacheLoadingEnabled(m_uHeron));
        EXPECT_FALSE(common::CFileUtil::DirectoryExists(m_Root / "heron"));
        // Nor is a folder recorded for it: only a folder with a cache the client made is one.
        EXPECT_FALSE(GetClientRegistry()->KeyExists(AppKey(m_uHeron)) &&
                     GetClientRegistry()->ValueExists(AppKey(m_uHeron), "CacheDir"));
        m_pAccount->Logout();
    }
}

// A folder name from the server that is not one plain name refuses that application alone:
// the others load, and its own launch says why.
TEST_F(SubscriptionTest, AFolderNameThatIsAPathRefusesOnlyItsApplication)
{
    for (const char* szBadName : {"..", "..\\..\\Windows", "C:\\Games"})
    {
        SCOPED_TRACE(szBadName);
        m_Catalogue.vecApps[1].sInstallDirName = szBadName;
        ServeCatalogue(m_Catalogue);
        HoldSubscriptions("alice", {m_uGoldId});
        MakeAccountWithLauncher();
        LogOn();
        SlowToLoad(MakeCache("tern"));
        EXPECT_NO_THROW(m_pAccount->StartCacheLoaders());
        EXPECT_TRUE(m_pAccount->IsCacheLoadingEnabled(m_uTern));
        EXPECT_FALSE(m_pAccount->IsCacheLoadingEnabled(m_uHeron));
        try
        {
            m_pAccount->Launch(m_uHeron, 0, "");
            ADD_FAILURE() << "launched with a path for a folder name";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("is not a plain folder name")) << e.what();
        }
        EXPECT_TRUE(m_vecLaunches.empty());
        m_pAccount->Logout();
    }
}
