// The account facade against the protocol peer: initialisation, logons and their roll-back,
// the stored record per user, renewal of an expired ticket, logout, account deletion and the
// recent-users list. Each case is a process of its own, so the process-wide holders (ticket
// cache, catalogue file, icon cache, client registry) start fresh.
#include "MorvaneProto/Client/Dovrel/Account.h"

#include "Common/Misc/FileUtil.h"
#include "AuthWaitTestSupport.h"
#include "Support/DialogWatch.h"
#include "Common/Network/BlockingNetworkConnection.h"
#include "Common/Network/SocketWait.h"
#include "FacadeTestSupport.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/ContentDescriptionRecordFile.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "MorvaneProto/Client/Src/TicketRefusedException.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using facadetest::FacadeTest;
using tavonpeer::SAccountStore;

namespace {

const int64_t ci64Minute = 60LL * 1000000;

CThreadSafeRefCountedPtr<Zarn::CTicketCache> NewTicketCache()
{
    return CThreadSafeRefCountedPtr<Zarn::CTicketCache>(new Zarn::CTicketCache);
}

std::vector<std::string> Names(const std::vector<Zarn::TApp>& vecApps)
{
    std::vector<std::string> vecNames;
    for (const Zarn::TApp& App : vecApps)
        vecNames.push_back(App.Name);
    return vecNames;
}

std::vector<std::string> HeldAppNames(Zarn::CAccount& account)
{
    std::vector<Zarn::TApp> vecApps;
    account.GetSubscribedApps(vecApps);
    return Names(vecApps);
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

// The stored value of alice's logon ("Key" or "Phrase"), empty when there is none.
std::string StoredLogonValue(const char* szValueName)
{
    const std::string sKey = "Client\\_Users\\alice";
    registry::RegistryHandle rcpRegistry = GetClientRegistry();
    if (!rcpRegistry->KeyExists(sKey) || !rcpRegistry->ValueExists(sKey, szValueName))
        return std::string();
    std::vector<uint8_t> vecBytes(8192);
    uint32_t uRead = 0;
    rcpRegistry->GetBinaryValue(sKey, szValueName, vecBytes.data(), static_cast<uint32_t>(vecBytes.size()), &uRead);
    return std::string(vecBytes.begin(), vecBytes.begin() + uRead);
}

// A socket time-out short enough for a test that waits one out; the configured one comes
// back when the scope ends.
class CShortSocketTimeout
{
public:
    explicit CShortSocketTimeout(uint32_t uMs) { common::SetSocketTimeoutMs(uMs); }
    ~CShortSocketTimeout() { common::SetSocketTimeoutMs(0); }
};

// The client's clock, and the peer's with it, moved so that tickets issued now have expired.
void ExpireTickets(int64_t i64Offset)
{
    accounttests::MoveClientClock(i64Offset);
    tavonpeer::WithAccounts(accounttests::Peer(), [&](SAccountStore& store) { store.i64ClockOffset = i64Offset; });
}

} // namespace

TEST_F(FacadeTest, LogonBuildsTheOfferedAndHeldListsAndKeepsTheRecordFile)
{
    MakeAccount();
    const std::vector<Zarn::TSubscription>& vecOffered = m_pAccount->GetSubscriptionList();
    ASSERT_EQ(3u, vecOffered.size());
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    std::map<std::string, std::vector<std::string>> mapOffered;
    for (const Zarn::TSubscription& Subscription : vecOffered)
        mapOffered[Subscription.Name] = Names(Subscription.Apps);
    EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), mapOffered["Basic"]);
    EXPECT_EQ((std::vector<std::string>{"Tern Racer", "Heron: Gold\\Edition"}), mapOffered["Gold"]);
    EXPECT_EQ((std::vector<std::string>{"Heron: Gold\\Edition"}), mapOffered["Bonus"]);
    const Zarn::TApp& Tern = vecOffered[0].Apps.at(0);
    ASSERT_EQ(2u, Tern.LaunchOptions.size());
    EXPECT_EQ("Dedicated Server", Tern.LaunchOptions[1].Description);
    EXPECT_EQ(1u, Tern.LaunchOptions[1].AppIconIdx);
    EXPECT_EQ(1u, Tern.LaunchOptions[1].bNoDesktopShortcut);
    EXPECT_EQ("tern", Tern.InstallDirName);

    LogOn();
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    EXPECT_EQ("alice", m_pAccount->GetUserName());
    EXPECT_TRUE(m_pAccount->IsSubscribed("Basic"));
    EXPECT_FALSE(m_pAccount->IsSubscribed("Gold"));
    EXPECT_EQ(1u, m_pAccount->GetSubscribedAppCount());
    const std::string sFile = testsupport::ReadFileBytes(AccountFile("alice"));
    EXPECT_FALSE(sFile.empty());
    std::string sMru;
    GetClientRegistry()->GetStringValue("Client\\MRU", "MRU_0", sMru);
    EXPECT_EQ("alice", sMru);

    // Two subscriptions sharing an application: one entry, both names.
    HoldSubscriptions("alice", {m_uBasicId, m_uGoldId, m_uBonusId});
    m_pAccount->RefreshAccountRecord();
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
    EXPECT_EQ((std::vector<std::string>{"Tern Racer", "Heron: Gold\\Edition"}), HeldAppNames(*m_pAccount));
    EXPECT_NE(sFile, testsupport::ReadFileBytes(AccountFile("alice")));
}

TEST_F(FacadeTest, WrongPassphraseLeavesNoUserKeyBehindUnlessItExisted)
{
    MakeAccount();
    for (bool bKeyExisted : {false, true})
    {
        SCOPED_TRACE(bKeyExisted ? "key existed" : "no key");
        if (GetClientRegistry()->KeyExists("Client\\_Users\\alice"))
            GetClientRegistry()->DeleteKeyTree("Client\\_Users\\alice");
        if (bKeyExisted)
            GetClientRegistry()->CreateKey("Client\\_Users\\alice", false);
        EXPECT_THROW(LogOn("alice", "not the secret"), Zarn::CPreauthenticationFailedException);
        EXPECT_FALSE(m_pAccount->IsLoggedIn());
        EXPECT_EQ(bKeyExisted, GetClientRegistry()->KeyExists("Client\\_Users\\alice"));
    }
}

// The offset and tolerance reach the caller; a logon refused for the clock leaves nobody on.
TEST_F(FacadeTest, ClockSkewIsReportedOrRefused)
{
    MakeAccount();
    Accounts([](SAccountStore& store) { store.logon.i64ServerClockOffset = 10 * ci64Minute; });
    int64_t i64Offset = 0;
    int64_t i64Skew = 0;
    m_pAccount->Login("alice", "secret", false, &i64Offset, &i64Skew);
    EXPECT_NEAR(10.0 * ci64Minute, static_cast<double>(i64Offset < 0 ? -i64Offset : i64Offset), 1.0 * ci64Minute);
    EXPECT_EQ(15 * ci64Minute, i64Skew);
    m_pAccount->Logout();

    Accounts([](SAccountStore& store) {
        store.logon.bRefuse = true;
        store.logon.i64Tolerance = 5 * ci64Minute;
    });
    try
    {
        m_pAccount->Login("alice", "secret", false, &i64Offset, &i64Skew);
        ADD_FAILURE() << "the logon succeeded";
    }
    catch (const std::exception& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("clock")) << e.what();
    }
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
}

// A logon that fails after the server accepted it (here: the catalogue it fetches is broken)
// leaves nobody logged on, in the facade or the ticket cache, and a later logon works.
TEST_F(FacadeTest, LogonThatFailsAfterTheTicketRollsBack)
{
    MakeAccount();
    const std::string sCatalogueFile = testsupport::ReadFileBytes(
        accounttests::ClientFolder() + "\\" + Zarn::CContentDescriptionRecordFile::s_szFileName);
    ASSERT_FALSE(sCatalogueFile.empty());
    Accounts([](SAccountStore& store) {
        store.vecBlob.assign(40, 0x5A);
        store.vecBlobDigest.assign(20, 0x01);
    });

    EXPECT_ANY_THROW(LogOn());
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_EQ("", m_pAccount->GetUserName());
    EXPECT_EQ(0u, m_pAccount->GetSubscribedAppCount());
    EXPECT_EQ("", Zarn::CTicketCache::GetSharedInstance()->GetUser());
    EXPECT_EQ(sCatalogueFile, testsupport::ReadFileBytes(accounttests::ClientFolder() + "\\" +
                                                         Zarn::CContentDescriptionRecordFile::s_szFileName));

    ServeCatalogue(m_Catalogue);
    LogOn();
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    EXPECT_EQ(1u, m_pAccount->GetSubscribedAppCount());
}

// Each user's record lands in that user's file, and a user never sees the record of the user
// logged on before (in the same run).
TEST_F(FacadeTest, EachUsersRecordStaysWithThatUser)
{
    Accounts([](SAccountStore& store) { store.AddAccount("bob", "hunter2"); });
    HoldSubscriptions("bob", {m_uGoldId});

    // A first run: alice logs on, remembered, and the client ends without logging her out.
    MakeAccount();
    LogOn("alice", "secret", true);
    m_pAccount.reset();
    const std::string sAliceFile = testsupport::ReadFileBytes(AccountFile("alice"));
    ASSERT_FALSE(sAliceFile.empty());

    // The next run: bob logs on and out, then alice's remembered logon.
    MakeAccount(NewTicketCache());
    LogOn("bob", "hunter2");
    EXPECT_EQ(2u, m_pAccount->GetSubscribedAppCount());
    m_pAccount->Logout();
    const std::string sBobFile = testsupport::ReadFileBytes(AccountFile("bob"));
    EXPECT_FALSE(sBobFile.empty());
    EXPECT_NE(sAliceFile, sBobFile);
    EXPECT_EQ(sAliceFile, testsupport::ReadFileBytes(AccountFile("alice")));

    ASSERT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
    EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), HeldAppNames(*m_pAccount));
    EXPECT_EQ(sAliceFile, testsupport::ReadFileBytes(AccountFile("alice")));
    EXPECT_EQ(sBobFile, testsupport::ReadFileBytes(AccountFile("bob")));
}

TEST_F(FacadeTest, RememberedLogonAndACorruptRecordFile)
{
    MakeAccount();
    LogOn("alice", "secret", true);
    m_pAccount.reset();

    MakeAccount(NewTicketCache());
    EXPECT_FALSE(m_pAccount->LoginWithSavedPassphrase("bob"));
    ASSERT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
    EXPECT_TRUE(m_pAccount->IsPassphraseRemembered());
    EXPECT_EQ(1u, m_pAccount->GetSubscribedAppCount());
    m_pAccount.reset();

    ASSERT_TRUE(testsupport::WriteFileBytes(AccountFile("alice"), std::string(300, 'x')));
    CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpTickets = NewTicketCache();
    MakeAccount(rcpTickets);
    EXPECT_FALSE(m_pAccount->LoginWithSavedPassphrase("alice"));
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_EQ("", rcpTickets->GetUser());
}

// A logon whose passphrase is not kept is taken up by a second client process only while
// another one still holds it; once every process of it has ended without a logout (as a
// killed one does), the next start drops the ticket, here and at the server (4), and asks.
// A kept passphrase is taken up whatever ran before.
TEST_F(FacadeTest, UnkeptLogonIsTakenUpOnlyWhileAnotherClientProcessHoldsIt)
{
    const struct
    {
        const char* szWhat;
        bool bRemember;
        bool bStillRunning;
        bool bTakenUp;
    } aCases[] = {
        { "not kept, its client still runs", false, true, true },
        { "not kept, every client ended", false, false, false },
        { "kept, every client ended", true, false, true },
    };
    const std::string sUserKey = GetUserKeyName("Client", "alice");
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        MakeAccount(NewTicketCache());
        LogOn("alice", "secret", c.bRemember);
        std::unique_ptr<Zarn::CAccount> pFirst = std::move(m_pAccount);
        if (!c.bStillRunning)
            pFirst.reset();

        const size_t uFirst = accounttests::Peer().NumConnections();
        CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpTickets = NewTicketCache();
        MakeAccount(rcpTickets);
        EXPECT_EQ(c.bTakenUp, m_pAccount->LoginWithSavedPassphrase("alice"));
        EXPECT_EQ(c.bTakenUp, m_pAccount->IsLoggedIn());
        EXPECT_EQ(c.bTakenUp ? "alice" : "", rcpTickets->GetUser());
        EXPECT_EQ(c.bTakenUp, GetClientRegistry()->ValueExists(sUserKey, "Key"));
        const std::vector<int> vecCommands = CommandsSince(uFirst);
        EXPECT_EQ(c.bTakenUp ? 0 : 1, std::count(vecCommands.begin(), vecCommands.end(), 4));
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());

        // The process that took it up holds it as well: with the first gone a third still
        // takes it up, and with every one gone none does.
        if (c.bTakenUp && pFirst)
        {
            pFirst.reset();
            std::unique_ptr<Zarn::CAccount> pSecond = std::move(m_pAccount);
            MakeAccount(NewTicketCache());
            EXPECT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
            pSecond.reset();
            m_pAccount.reset();
            MakeAccount(NewTicketCache());
            EXPECT_FALSE(m_pAccount->LoginWithSavedPassphrase("alice"));
            EXPECT_FALSE(GetClientRegistry()->ValueExists(sUserKey, "Key"));
        }
        else if (m_pAccount->IsLoggedIn())
        {
            m_pAccount->Logout();
        }
        m_pAccount.reset();
    }
}

// The account record file is read below 10240 bytes only.
TEST_F(FacadeTest, RecordFileAtItsSizeLimit)
{
    for (uint32_t uSize : {10239u, 10240u})
    {
        SCOPED_TRACE(uSize);
        Accounts([&](SAccountStore& store) { store.logon.u32RecordSize = uSize; });
        MakeAccount();
        LogOn("alice", "secret", true);
        m_pAccount.reset();
        ASSERT_EQ(uSize, testsupport::ReadFileBytes(AccountFile("alice")).size());

        MakeAccount(NewTicketCache());
        EXPECT_EQ(uSize < 10240, m_pAccount->LoginWithSavedPassphrase("alice"));
        if (m_pAccount->IsLoggedIn())
            m_pAccount->Logout();
        m_pAccount.reset();
        // A fresh ticket cache for the next size.
        Zarn::CTicketCache::GetSharedInstance()->Logout();
    }
}

// A record equal to the one held writes nothing.
TEST_F(FacadeTest, UnchangedRecordWritesNoFile)
{
    MakeAccount();
    LogOn();
    ASSERT_TRUE(::DeleteFileA(AccountFile("alice").c_str()));
    m_pAccount->RefreshAccountRecord();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(AccountFile("alice").c_str()));
}

// The account's refresh whose connection is cut off (reset or closed at the handshake, reset at
// its request) tells the user of the network; only the server's refusal of the ticket (it
// closes on the whole request without a byte of answer) tells the user that the logon expired.
// Either way the lists stay as they were.
TEST_F(FacadeTest, RefreshCutOffFromTheServerSaysSoAndARefusedOneThatTheLogonExpired)
{
    const std::string sExpired = "Your login has expired or been canceled.\nPlease logout then log back in again.";
    const struct
    {
        const char* szWhat;
        tavonpeer::SScript script;
        int nCommand; // what the peer saw of the request; -1 none
        bool bRefused;
    } aCases[] = {
        {"reset at the handshake", tavonpeer::SScript(tavonpeer::eRefuse, tavonpeer::eAtHandshake), -1, false},
        {"closed at the handshake", tavonpeer::SScript(tavonpeer::eCloseEarly, tavonpeer::eAtHandshake), -1, false},
        // No reset after the whole request: under Wine on a loaded machine the client now and
        // then reads that reset as the peer's close, which there is the server's refusal.
        {"the ticket refused", tavonpeer::SScript(), 9, true},
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        m_Ui = facadetest::CScriptedAccountUi();
        MakeAccount();
        LogOn();
        if (c.bRefused)
            Accounts([](SAccountStore& store) { store.mapSessions.clear(); });
        const size_t uFirst = accounttests::Peer().NumConnections();
        accounttests::Peer().PushScript(c.script);
        m_pAccount->RefreshAccountRecord();
        EXPECT_EQ((std::vector<int>{c.nCommand}), CommandsSince(uFirst));
        ASSERT_EQ(1u, m_Ui.m_vecBoxes.size());
        EXPECT_EQ(c.bRefused ? sExpired : std::string(Zarn::cszNetworkError), m_Ui.m_vecBoxes[0].sText);
        EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONHAND), m_Ui.m_vecBoxes[0].uStyle);
        EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), HeldAppNames(*m_pAccount));
        EXPECT_TRUE(m_pAccount->IsLoggedIn());
        m_pAccount->Logout();
        m_pAccount.reset();
        accounttests::Peer().Clear();
    }
}

// An expired ticket is renewed: with the remembered passphrase at start-up, else through the
// logon dialog, which can be left.
TEST_F(FacadeTest, ExpiredTicketIsRenewed)
{
    MakeAccount();
    LogOn("alice", "secret", true);
    m_pAccount.reset();
    accounttests::MoveClientClock(120 * ci64Minute);
    Accounts([](SAccountStore& store) { store.i64ClockOffset = 120 * ci64Minute; });
    size_t uFirst = accounttests::Peer().NumConnections();
    MakeAccount(NewTicketCache());
    ASSERT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
    std::vector<int> vecCommands = CommandsSince(uFirst);
    EXPECT_EQ(1, std::count(vecCommands.begin(), vecCommands.end(), 2));
    EXPECT_EQ(1u, m_pAccount->GetSubscribedAppCount());
    m_pAccount->Logout();

    // Not remembered: a second client process, while this one runs, has the ticket but no
    // passphrase.
    LogOn("alice", "secret", false);
    const std::unique_ptr<Zarn::CAccount> pRunning = std::move(m_pAccount);
    MakeAccount(NewTicketCache());
    ASSERT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
    accounttests::MoveClientClock(240 * ci64Minute);
    Accounts([](SAccountStore& store) { store.i64ClockOffset = 240 * ci64Minute; });

    uFirst = accounttests::Peer().NumConnections();
    m_Ui.m_nLogonAnswer = IDCANCEL;
    EXPECT_FALSE(m_pAccount->DeleteAccount());
    EXPECT_EQ(1, m_Ui.m_nLogonDialogs);
    EXPECT_TRUE(CommandsSince(uFirst).empty());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());

    m_Ui.m_nLogonAnswer = IDOK;
    m_Ui.m_sLogonPassphrase = "secret";
    m_Ui.m_dqAnswers = {IDNO};
    EXPECT_FALSE(m_pAccount->DeleteAccount());
    EXPECT_EQ((std::vector<int>{2}), CommandsSince(uFirst));
    ASSERT_EQ(1u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ(0x24u, m_Ui.m_vecBoxes[0].uStyle);
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
}

// A saved logon that cannot get through to the server (no answer, a connection closed or
// reset), while refreshing the catalogue or renewing an expired ticket, fails that start but
// keeps the saved ticket and passphrase: the next start that reaches the server logs on by
// itself, without the logon dialog.
TEST_F(FacadeTest, SavedLogonCutOffFromTheServerKeepsTicketAndPassphrase)
{
    const struct
    {
        const char* szWhat;
        bool bExpired; // the saved ticket has expired: the start renews it before anything else
        tavonpeer::SScript failing;
    } aCases[] = {
        {"catalogue refresh gets no answer", false, tavonpeer::SScript(tavonpeer::eStall, tavonpeer::eAtReply)},
        {"catalogue refresh's connection closed", false, tavonpeer::SScript(tavonpeer::eCloseEarly, tavonpeer::eAtReply)},
        {"catalogue refresh's connection reset", false, tavonpeer::SScript(tavonpeer::eRefuse, tavonpeer::eAtHandshake)},
        {"renewal gets no answer", true, tavonpeer::SScript(tavonpeer::eStall, tavonpeer::eAtHandshake)},
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        MakeAccount(NewTicketCache());
        LogOn("alice", "secret", true);
        m_pAccount.reset();
        const std::string sKey = StoredLogonValue("Key");
        const std::string sPhrase = StoredLogonValue("Phrase");
        ASSERT_FALSE(sKey.empty());
        ASSERT_FALSE(sPhrase.empty());
        if (c.bExpired)
            ExpireTickets(120 * ci64Minute);

        CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpTickets = NewTicketCache();
        MakeAccount(rcpTickets);
        // A ticket that has not expired is checked first, and the check is answered.
        if (!c.bExpired)
            accounttests::Peer().PushScript(tavonpeer::SScript());
        accounttests::Peer().PushScript(c.failing);
        {
            CShortSocketTimeout timeout(3000);
            EXPECT_THROW(m_pAccount->LoginWithSavedPassphrase("alice"), common::CCommException);
        }
        EXPECT_FALSE(m_pAccount->IsLoggedIn());
        EXPECT_EQ("", rcpTickets->GetUser());
        EXPECT_TRUE(StoredLogonValue("Key") == sKey) << "the saved ticket was dropped or changed";
        EXPECT_TRUE(StoredLogonValue("Phrase") == sPhrase) << "the saved passphrase was dropped or changed";

        // The next start, the server answering.
        MakeAccount(NewTicketCache());
        ASSERT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
        EXPECT_TRUE(m_pAccount->IsPassphraseRemembered());
        EXPECT_EQ(1u, m_pAccount->GetSubscribedAppCount());
        EXPECT_EQ(0, m_Ui.m_nLogonDialogs);
        m_pAccount->Logout();
        ExpireTickets(0);
    }
}

// The server's refusal drops the saved logon: a ticket it no longer knows with a passphrase
// it no longer takes, or an expired ticket whose renewal it refuses. The answer is false, for
// the logon dialog, and what is typed there logs on.
TEST_F(FacadeTest, SavedLogonThatTheServerRefusesIsDropped)
{
    for (bool bExpired : {false, true})
    {
        SCOPED_TRACE(bExpired ? "renewal of the expired ticket refused" : "ticket and passphrase refused");
        Accounts([](SAccountStore& store) { store.AddAccount("alice", "secret"); });
        MakeAccount(NewTicketCache());
        LogOn("alice", "secret", true);
        m_pAccount.reset();
        // The server started anew, and the account was made again with another passphrase.
        Accounts([](SAccountStore& store) {
            store.mapSessions.clear();
            store.AddAccount("alice", "harbour-71");
        });
        if (bExpired)
            ExpireTickets(120 * ci64Minute);

        CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpTickets = NewTicketCache();
        MakeAccount(rcpTickets);
        EXPECT_FALSE(m_pAccount->LoginWithSavedPassphrase("alice"));
        EXPECT_FALSE(m_pAccount->IsLoggedIn());
        EXPECT_EQ("", rcpTickets->GetUser());
        EXPECT_EQ("", StoredLogonValue("Key"));
        EXPECT_EQ("", StoredLogonValue("Phrase"));
        LogOn("alice", "harbour-71", true);
        EXPECT_TRUE(m_pAccount->IsLoggedIn());
        m_pAccount->Logout();
        ExpireTickets(0);
    }
}

// A clock out of step with the server's is no wrong passphrase: the saved logon whose expired
// ticket's renewal meets it (the server accepts the renewal but its ticket's time is more than
// five minutes from the client's clock, or the server refuses the renewal for the clock) keeps
// the saved ticket and passphrase and says what is wrong with the clock, with no logon dialog;
// once the clocks agree, the next start logs on by itself.
TEST_F(FacadeTest, SavedLogonAtAClockOutOfStepKeepsTicketAndPassphraseAndSaysSo)
{
    const struct
    {
        const char* szWhat;
        int64_t i64ServerAhead;
        int nClockSets; // the client's attempts to set its clock to the server's
    } aCases[] = {
        {"renewal accepted, its ticket's time ten minutes off", 10 * ci64Minute, 1},
        {"renewal refused for the clock, twenty minutes off", 20 * ci64Minute, 0},
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        MakeAccount(NewTicketCache());
        LogOn("alice", "secret", true);
        m_pAccount.reset();
        const std::string sKey = StoredLogonValue("Key");
        const std::string sPhrase = StoredLogonValue("Phrase");
        ASSERT_FALSE(sKey.empty());
        ASSERT_FALSE(sPhrase.empty());
        // The saved ticket has expired, and the server's clock runs ahead of the client's.
        ExpireTickets(120 * ci64Minute);
        Accounts([&](SAccountStore& store) { store.i64ClockOffset = 120 * ci64Minute + c.i64ServerAhead; });
        accounttests::ClockSetCalls() = accounttests::SClockSetCalls();

        CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpTickets = NewTicketCache();
        MakeAccount(rcpTickets);
        const size_t uFirst = accounttests::Peer().NumConnections();
        std::string sTold;
        try
        {
            const bool bLoggedOn = m_pAccount->LoginWithSavedPassphrase("alice");
            ADD_FAILURE() << "no clock text; logged on: " << bLoggedOn;
        }
        catch (const Zarn::CPreauthenticationFailedException& e)
        {
            sTold = e.what();
        }
        EXPECT_EQ(0u, sTold.find("Failed due to this machine's clock being too far out of synchronization with the "
                                 "server. "))
            << sTold;
        EXPECT_EQ((std::vector<int>{2}), CommandsSince(uFirst));
        EXPECT_EQ(c.nClockSets, accounttests::ClockSetCalls().nCalls);
        EXPECT_FALSE(m_pAccount->IsLoggedIn());
        EXPECT_EQ("", rcpTickets->GetUser());
        EXPECT_EQ(0, m_Ui.m_nLogonDialogs);
        EXPECT_TRUE(StoredLogonValue("Key") == sKey) << "the saved ticket was dropped or changed";
        EXPECT_TRUE(StoredLogonValue("Phrase") == sPhrase) << "the saved passphrase was dropped or changed";

        // The clocks agree again: the next start renews the ticket with the kept passphrase.
        Accounts([](SAccountStore& store) { store.i64ClockOffset = 120 * ci64Minute; });
        MakeAccount(NewTicketCache());
        ASSERT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
        EXPECT_TRUE(m_pAccount->IsPassphraseRemembered());
        EXPECT_EQ(0, m_Ui.m_nLogonDialogs);
        m_pAccount->Logout();
        ExpireTickets(0);
    }
}

// A typed logon that the server accepted but whose catalogue refresh loses its connection
// leaves nobody logged on, yet keeps what the server accepted, the user's new key with it:
// the next start logs on by itself.
TEST_F(FacadeTest, TypedLogonCutOffAfterTheServerAcceptedItIsKeptForTheNextStart)
{
    MakeAccount();
    if (GetClientRegistry()->KeyExists("Client\\_Users\\alice"))
        GetClientRegistry()->DeleteKeyTree("Client\\_Users\\alice");
    CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpTickets = NewTicketCache();
    MakeAccount(rcpTickets);
    accounttests::Peer().PushScript(tavonpeer::SScript());
    accounttests::Peer().PushScript(tavonpeer::SScript(tavonpeer::eCloseEarly, tavonpeer::eAtReply));
    EXPECT_THROW(LogOn("alice", "secret", true), common::CCommException);
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_EQ("", rcpTickets->GetUser());
    EXPECT_NE("", StoredLogonValue("Key"));
    EXPECT_NE("", StoredLogonValue("Phrase"));

    MakeAccount(NewTicketCache());
    ASSERT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
    EXPECT_TRUE(m_pAccount->IsPassphraseRemembered());
    EXPECT_EQ(1u, m_pAccount->GetSubscribedAppCount());
}

TEST_F(FacadeTest, LogoutOnlineAndOffline)
{
    MakeAccount();
    LogOn();
    size_t uFirst = accounttests::Peer().NumConnections();
    m_pAccount->Logout();
    EXPECT_EQ((std::vector<int>{4}), CommandsSince(uFirst));
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_EQ(0u, m_pAccount->GetSubscribedAppCount());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());

    LogOn();
    tavonpeer::SScript refuse;
    refuse.eAction = tavonpeer::eRefuse;
    accounttests::Peer().PushScript(refuse);
    m_pAccount->Logout();
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_EQ("", Zarn::CTicketCache::GetSharedInstance()->GetUser());
    ASSERT_EQ(1u, m_Ui.m_vecBoxes.size());
    // The errors follow the colon, with no stray mark between.
    const std::string sPrefix = "Error(s) when logging out:\n\n";
    EXPECT_EQ(0, m_Ui.m_vecBoxes[0].sText.compare(0, sPrefix.size(), sPrefix)) << m_Ui.m_vecBoxes[0].sText;
    EXPECT_GT(m_Ui.m_vecBoxes[0].sText.size(), sPrefix.size());
    EXPECT_EQ(0x30u, m_Ui.m_vecBoxes[0].uStyle);
}

// A server that takes the connection and never answers, at each exchange of the facade's own
// that the user starts: the window answers meanwhile, the wait's dialog comes within a second,
// and its Cancel ends the wait at once with no box; the logon stays as the user can see it.
TEST_F(FacadeTest, CancelAtASilentServer)
{
    enum EAction
    {
        eLogon,
        eLogout,
        eRefresh,
        eDelete,
        eSavedLogon
    };
    struct SCase
    {
        const char* szName;
        EAction eAction;
        tavonpeer::SScript Script;
        bool bLoggedOnAfter;
    };
    const SCase cases[] = {
        {"logon, silent at the handshake", eLogon, tavonpeer::SScript(tavonpeer::eSilent, tavonpeer::eAtHandshake), false},
        {"logon, silent at its first answer", eLogon, tavonpeer::SScript::SilentAtCommand(2), false},
        {"logon, silent at its second answer", eLogon,
         [] {
             tavonpeer::SScript Script = tavonpeer::SScript::SilentAtCommand(2);
             Script.eStage = tavonpeer::eAtFinalReply;
             return Script;
         }(),
         false},
        // The logon ends on this machine all the same.
        {"log-out", eLogout, tavonpeer::SScript::SilentAtCommand(4), false},
        {"the account's refresh", eRefresh, tavonpeer::SScript::SilentAtCommand(9), true},
        // The start's check of a saved ticket: the start ends, the kept logon stays for the next.
        {"saved logon's check", eSavedLogon, tavonpeer::SScript::SilentAtCommand(9), false},
        // Last: the server deletes before its silence, as a server may do what it was asked and
        // not say so; the client keeps the account it knows until it hears otherwise.
        {"account deletion", eDelete, tavonpeer::SScript::SilentAtCommand(3), true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        m_Ui = facadetest::CScriptedAccountUi();
        FreshFacade(c.eAction == eSavedLogon ? EStartAs::eKeptLogon
                    : c.eAction == eLogon    ? EStartAs::eNobody
                                             : EStartAs::eLoggedOn);
        // The deletion's question is answered Yes.
        m_Ui.m_dqAnswers = {IDYES};
        const size_t uBoxesBefore = c.eAction == eDelete ? 1 : 0;
        const size_t uFirst = accounttests::Peer().NumConnections();
        accounttests::Peer().PushScript(c.Script);

        const authwaittest::SCancelledWait Wait = authwaittest::CancelAtTheWait(accounttests::Peer(), [&] {
            switch (c.eAction)
            {
            case eLogon:
                LogOn();
                break;
            case eLogout:
                m_pAccount->Logout();
                break;
            case eRefresh:
                m_pAccount->RefreshAccountRecord();
                break;
            case eDelete:
                EXPECT_FALSE(m_pAccount->DeleteAccount());
                break;
            case eSavedLogon:
                m_pAccount->LoginWithSavedPassphrase("alice");
                break;
            }
        });

        authwaittest::ExpectCancelledPromptly(Wait, c.eAction != eLogout && c.eAction != eDelete);
        EXPECT_EQ(uBoxesBefore, m_Ui.m_vecBoxes.size());
        EXPECT_EQ(c.bLoggedOnAfter, m_pAccount->IsLoggedIn());
        ASSERT_TRUE(accounttests::Peer().WaitForFinished(uFirst + 1, 10000));
        const tavonpeer::SConnectionRecord Silenced = accounttests::Peer().Records().at(uFirst);
        EXPECT_TRUE(Silenced.bSilenced);
        EXPECT_TRUE(Silenced.bClientClosed) << "the client held the connection after the Cancel";
        if (c.eAction == eDelete)
        {
            Accounts([](SAccountStore& store) { EXPECT_EQ(0u, store.mapAccounts.count("alice")); });
            break;
        }
        // Nothing is left half done: the next logon (the kept one after a start) goes ahead.
        if (c.eAction == eSavedLogon)
        {
            MakeAccount(NewTicketCache());
            EXPECT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
        }
        else if (!m_pAccount->IsLoggedIn())
        {
            LogOn();
        }
        EXPECT_TRUE(m_pAccount->IsLoggedIn());
        Accounts([](SAccountStore& store) { EXPECT_EQ(1u, store.mapAccounts.count("alice")); });
        m_pAccount->Logout();
        m_pAccount.reset();
        accounttests::Peer().Clear();
    }
}

// An action that waits for a slow server twice, an exchange and then the catalogue: one dialog
// shows from the first wait to the end of the second, saying each in turn, and never leaves the
// screen between them; the action ends as the server answered. A subscription whose connection
// broke waits so in its refresh.
TEST_F(FacadeTest, TwoWaitsOfOneActionShowInOneDialog)
{
    enum EAction
    {
        eLogon,
        eSavedLogon,
        eRefresh,
        eSubscribe
    };
    struct SCase
    {
        const char* szName;
        EAction eAction;
        // Scripted before the first held wait.
        std::vector<tavonpeer::SScript> vecBefore;
        uint8_t u8FirstHeld;
    };
    tavonpeer::SScript Broken(tavonpeer::eCloseEarly, tavonpeer::eAtReply, 0);
    Broken.nCommand = 5;
    const SCase cases[] = {
        {"logon", eLogon, {}, 2},
        {"saved logon's check", eSavedLogon, {}, 9},
        {"refresh", eRefresh, {}, 9},
        {"subscription whose connection broke", eSubscribe, {Broken}, 9},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        m_Ui = facadetest::CScriptedAccountUi();
        FreshFacade(c.eAction == eSavedLogon ? EStartAs::eKeptLogon
                    : c.eAction == eLogon    ? EStartAs::eNobody
                                             : EStartAs::eLoggedOn);
        tavonpeer::CPeer& Peer = accounttests::Peer();
        const size_t uHeld = Peer.NumHeld();
        for (const tavonpeer::SScript& Script : c.vecBefore)
            Peer.PushScript(Script);
        Peer.PushScript(tavonpeer::SScript::HeldAtCommand(c.u8FirstHeld));
        Peer.PushScript(tavonpeer::SScript::HeldAtCommand(11));

        const DWORD dwUiThread = ::GetCurrentThreadId();
        std::atomic<HWND> hFirst{nullptr};
        std::atomic<bool> bSecondInTheSame{false};
        std::atomic<bool> bBothHeld{false};
        std::atomic<bool> bUserDone{false};
        testsupport::CDialogWatch Watch(testsupport::CWindowQuery().Thread(dwUiThread));
        std::thread User([&] {
            hFirst = testsupport::WaitForWindow(
                testsupport::CWindowQuery().Thread(dwUiThread).Title(Zarn::CAuthServerWait::s_szDialogName), 15000);
            const bool bFirstHeld = Peer.WaitForHeld(uHeld + 1, 15000);
            Peer.ReleaseHeld();
            bBothHeld = bFirstHeld && Peer.WaitForHeld(uHeld + 2, 15000);
            // The catalogue's wait says so in the same window.
            bSecondInTheSame = hFirst.load() && testsupport::WaitUntil(
                                                    [&] {
                                                        return testsupport::HasChildText(
                                                            hFirst.load(), "Updating the list of applications...");
                                                    },
                                                    10000);
            if (c.eAction == eSubscribe)
                testsupport::SaveWindowShot(hFirst.load(), "subscribe-catalogue-wait");
            Peer.ReleaseHeld();
            bUserDone = true;
        });
        std::string sError;
        try
        {
            switch (c.eAction)
            {
            case eLogon:
                LogOn();
                break;
            case eSavedLogon:
                EXPECT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
                break;
            case eRefresh:
                m_pAccount->RefreshAccountRecord();
                break;
            case eSubscribe:
                EXPECT_TRUE(m_pAccount->Subscribe("Gold"));
                break;
            }
        }
        catch (const std::exception& e)
        {
            sError = e.what();
        }
        testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 60000);
        User.join();
        Watch.Stop();

        EXPECT_EQ("", sError);
        EXPECT_TRUE(bBothHeld) << "the server was not asked twice";
        ASSERT_TRUE(hFirst.load() != nullptr) << "no dialog showed the first wait";
        EXPECT_TRUE(bSecondInTheSame) << "the catalogue's wait was not shown in the first wait's dialog";
        testsupport::ExpectOneDialogThroughout(Watch);
        EXPECT_FALSE(::IsWindow(hFirst.load())) << "the dialog outlived the action";
        EXPECT_TRUE(m_pAccount->IsLoggedIn());
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
        m_pAccount->Logout();
        m_pAccount.reset();
        Peer.Clear();
    }
}

// The same at the catalogue's refresh that follows a logon or an account refresh, at the
// account's creation, and at the start's drop of a logon that no client process holds: the
// catalogue's Cancel ends a logon as its other failures that are not a refusal do (the kept
// logon stays for the next start), leaves a refreshed account logged on with the lists it had,
// a creation creates nothing, and the drop goes on here (the server lets the ticket lapse); the
// next action goes ahead.
TEST_F(FacadeTest, CancelAtTheCatalogueOrTheCreationOfASilentServer)
{
    enum EAction
    {
        eLogon,
        eRefresh,
        eSavedLogon,
        eCreate,
        eUnheldLogon
    };
    struct SCase
    {
        const char* szName;
        EAction eAction;
        uint8_t u8SilentCommand;
        bool bLoggedOnAfter;
    };
    const SCase cases[] = {
        {"the catalogue after a typed logon", eLogon, 11, false},
        {"the catalogue after the account's refresh", eRefresh, 11, true},
        {"the catalogue after a saved logon's check", eSavedLogon, 11, false},
        {"the account's creation", eCreate, 1, false},
        {"the drop of a logon no client process holds", eUnheldLogon, 4, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        m_Ui = facadetest::CScriptedAccountUi();
        CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpTickets = NewTicketCache();
        MakeAccount(rcpTickets);
        if (c.eAction == eSavedLogon || c.eAction == eUnheldLogon)
        {
            // The passphrase not kept: with its process gone, the logon is dropped at the start.
            LogOn("alice", "secret", c.eAction == eSavedLogon);
            rcpTickets = NewTicketCache();
            MakeAccount(rcpTickets);
        }
        else if (c.eAction == eRefresh)
        {
            LogOn();
            // What the refresh would bring: Gold's second application.
            HoldSubscriptions("alice", {m_uBasicId, m_uGoldId});
        }
        const std::string sKey = StoredLogonValue("Key");
        const std::string sPhrase = StoredLogonValue("Phrase");
        const size_t uFirst = accounttests::Peer().NumConnections();
        // Every connection: the exchanges before the silent one are answered.
        accounttests::Peer().SetDefaultScript(tavonpeer::SScript::SilentAtCommand(c.u8SilentCommand));

        const authwaittest::SCancelledWait Wait = authwaittest::CancelAtTheWait(accounttests::Peer(), [&] {
            switch (c.eAction)
            {
            case eLogon:
                LogOn();
                break;
            case eRefresh:
                m_pAccount->RefreshAccountRecord();
                break;
            case eSavedLogon:
                m_pAccount->LoginWithSavedPassphrase("alice");
                break;
            case eCreate:
                m_pAccount->CreateAccount("carol", "larks");
                break;
            case eUnheldLogon:
                EXPECT_FALSE(m_pAccount->LoginWithSavedPassphrase("alice"));
                break;
            }
        });
        accounttests::Peer().SetDefaultScript(tavonpeer::SScript());

        authwaittest::ExpectCancelledPromptly(Wait, c.eAction != eUnheldLogon);
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
        EXPECT_EQ(c.bLoggedOnAfter, m_pAccount->IsLoggedIn());
        EXPECT_EQ(c.bLoggedOnAfter ? "alice" : "", rcpTickets->GetUser());
        // Once every connection has finished: the one silenced, closed by the client.
        CommandsSince(uFirst);
        const std::vector<tavonpeer::SConnectionRecord> vecRecords = accounttests::Peer().Records();
        std::vector<int> vecSilenced;
        for (size_t i = uFirst; i < vecRecords.size(); ++i)
            if (vecRecords[i].bSilenced)
            {
                vecSilenced.push_back(vecRecords[i].nCommand);
                EXPECT_TRUE(vecRecords[i].bClientClosed) << "the client held the connection after the Cancel";
            }
        EXPECT_EQ(std::vector<int>(1, c.u8SilentCommand), vecSilenced);
        // What the server accepted before stays stored, for the next start: the typed logon's
        // new ticket, the saved logon as it was.
        if (c.eAction == eLogon)
        {
            EXPECT_NE("", StoredLogonValue("Key"));
        }
        else if (c.eAction == eUnheldLogon)
        {
            EXPECT_EQ("", StoredLogonValue("Key"));
        }
        else
        {
            EXPECT_TRUE(StoredLogonValue("Key") == sKey) << "the stored ticket was dropped or changed";
            EXPECT_TRUE(StoredLogonValue("Phrase") == sPhrase) << "the stored passphrase was dropped or changed";
        }

        // Nothing is left half done: the next action goes ahead.
        switch (c.eAction)
        {
        case eLogon:
            LogOn();
            EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), HeldAppNames(*m_pAccount));
            break;
        case eRefresh:
            // The lists as they were, until a refresh that ends brings the server's.
            EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), HeldAppNames(*m_pAccount));
            m_pAccount->RefreshAccountRecord();
            EXPECT_EQ((std::vector<std::string>{"Tern Racer", "Heron: Gold\\Edition"}), HeldAppNames(*m_pAccount));
            EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
            break;
        case eSavedLogon:
            MakeAccount(NewTicketCache());
            EXPECT_TRUE(m_pAccount->LoginWithSavedPassphrase("alice"));
            break;
        case eUnheldLogon:
            LogOn();
            break;
        case eCreate:
            Accounts([](SAccountStore& store) { EXPECT_EQ(0u, store.mapAccounts.count("carol")); });
            EXPECT_TRUE(m_pAccount->CreateAccount("carol", "larks"));
            LogOn("carol", "larks");
            break;
        }
        EXPECT_TRUE(m_pAccount->IsLoggedIn());
        m_pAccount->Logout();
        m_pAccount.reset();
        accounttests::Peer().Clear();
    }
}

// Every application is checked for use before any loader is touched, and the loaders stop
// without the user's per-application choice being written.
TEST_F(FacadeTest, LogoutChecksEveryApplicationFirstAndKeepsLoadingChoices)
{
    HoldSubscriptions("alice", {m_uGoldId});
    MakeAccount();
    LogOn();
    // Tern has a cache and a loader; Heron, the later id, is held open by another process.
    const std::string sTernDir = m_Root / "tern";
    ASSERT_TRUE(::CreateDirectoryA(sTernDir.c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(sTernDir + "\\zcache.zcf", "scripted"));
    // Enough to load, slowly, that the loader is still at it when the logout comes.
    std::shared_ptr<loadertest::SCacheFile> pFile = m_Provider.File(sTernDir);
    m_Provider.Locked([&] {
        pFile->AddFile("bin\\tern.exe", 400u * 32768u);
        for (uint32_t i = 0; i < 400; ++i)
            pFile->vecPreload.push_back({"bin\\tern.exe", i * 32768u, 32768u});
        pFile->dwReadDelayMs = 50;
        return 0;
    });
    m_pAccount->StartCacheLoaders();
    ASSERT_TRUE(m_pAccount->IsCacheLoadingEnabled(m_uTern));
    const std::string sTernKey = GetUserAppKeyName("Client", "alice", m_uTern);
    const bool bChoiceBefore = GetClientRegistry()->ValueExists(sTernKey, "EnableCacheLoading");

    {
        CCacheHeldElsewhere held(m_uHeron);
        try
        {
            m_pAccount->Logout();
            ADD_FAILURE() << "logged out with an application in use";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ("The application Heron: Gold\\Edition is currently in use. ", std::string(e.what()));
        }
        EXPECT_TRUE(m_pAccount->IsLoggedIn());
        EXPECT_TRUE(m_pAccount->IsCacheLoadingEnabled(m_uTern));
    }

    m_pAccount->Logout();
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_EQ(bChoiceBefore, GetClientRegistry()->ValueExists(sTernKey, "EnableCacheLoading"));
}

TEST_F(FacadeTest, DeleteAnsweredNoOrWithAnApplicationInUseSendsNothing)
{
    MakeAccount();
    LogOn();
    const size_t uFirst = accounttests::Peer().NumConnections();

    m_Ui.m_dqAnswers = {IDNO};
    EXPECT_FALSE(m_pAccount->DeleteAccount());
    ASSERT_EQ(1u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ("This will unsubscribe you from all applications and remove your account from the system.\n"
              "Are you sure you want to continue?",
              m_Ui.m_vecBoxes[0].sText);
    EXPECT_EQ(0x24u, m_Ui.m_vecBoxes[0].uStyle);

    {
        CCacheHeldElsewhere held(m_uTern);
        m_Ui.m_dqAnswers = {IDYES};
        EXPECT_FALSE(m_pAccount->DeleteAccount());
    }
    ASSERT_EQ(3u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ("Error(s) when deleting account:\n\nThe application Tern Racer is currently in use. ",
              m_Ui.m_vecBoxes[2].sText);
    EXPECT_EQ(0x30u, m_Ui.m_vecBoxes[2].uStyle);

    EXPECT_TRUE(CommandsSince(uFirst).empty());
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    Accounts([](SAccountStore& store) { EXPECT_EQ(1u, store.mapAccounts.count("alice")); });
}

// The account goes on the server; the client removes what it made and logs out locally.
TEST_F(FacadeTest, DeleteRemovesTheClientsOwnAndLogsOut)
{
    HoldSubscriptions("alice", {m_uBasicId, m_uGoldId});
    MakeAccount();
    std::list<std::string> lUsers = {"bob"};
    m_pAccount->AddUserToMRU(lUsers, "bob");
    LogOn();
    // Tern's cache folder holds the client's cache file and a file of the user's; Heron's only
    // the client's.
    const std::string sTernDir = m_Root / "tern";
    const std::string sHeronDir = m_Root / "heron";
    ASSERT_TRUE(::CreateDirectoryA(sTernDir.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA(sHeronDir.c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(sTernDir + "\\zcache.zcf", "cache"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sTernDir + "\\notes.txt", "mine"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sHeronDir + "\\zcache.zcf", "cache"));
    ASSERT_TRUE(common::CFileUtil::FileExists(DesktopLink("Play")));

    const size_t uFirst = accounttests::Peer().NumConnections();
    m_Ui.m_dqAnswers = {IDYES};
    EXPECT_TRUE(m_pAccount->DeleteAccount());
    EXPECT_EQ((std::vector<int>{3}), CommandsSince(uFirst));
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_EQ("", Zarn::CTicketCache::GetSharedInstance()->GetUser());
    EXPECT_FALSE(GetClientRegistry()->KeyExists("Client\\_Users\\alice"));
    std::list<std::string> lAfter;
    m_pAccount->GetMRUUsers(lAfter);
    EXPECT_EQ((std::list<std::string>{"bob"}), lAfter);

    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sHeronDir));
    EXPECT_FALSE(common::CFileUtil::FileExists(sTernDir + "\\zcache.zcf"));
    EXPECT_EQ("mine", testsupport::ReadFileBytes(sTernDir + "\\notes.txt"));
    EXPECT_TRUE(common::CFileUtil::DirectoryExists(m_Root.Path()));
    EXPECT_FALSE(common::CFileUtil::FileExists(DesktopLink("Play")));
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(StartMenuFolder()));
    // The one box: the folder that keeps the user's file.
    ASSERT_EQ(2u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ("Unable to remove directory\n" + sTernDir + "\n\nIt still holds notes.txt.", m_Ui.m_vecBoxes[1].sText);
}

// Another thread holds a key below the user's key for the whole deletion (past the keys' wait
// on every try): the user's key stays, but never the logon sealed in it, and the user is told
// what stays.
TEST_F(FacadeTest, DeleteWhileAKeyOfTheUserIsHeldRemovesTheSealedLogonAndSaysWhatStays)
{
    MakeAccount();
    LogOn("alice", "secret", true);
    const registry::RegistryHandle rcpRegistry = GetClientRegistry();
    const std::string sUserKey = "Client\\_Users\\alice";
    ASSERT_TRUE(rcpRegistry->ValueExists(sUserKey, "Phrase"));
    ASSERT_TRUE(rcpRegistry->ValueExists(sUserKey, "Key"));
    HANDLE hHeld = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hLetGo = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hHeld && hLetGo);
    std::thread holder([&] {
        {
            registry::KeyHandle rcpHeld = rcpRegistry->CreateKey(sUserKey + "\\Held", false);
            ::SetEvent(hHeld);
            ::WaitForSingleObject(hLetGo, 120000);
        }
    });
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(hHeld, 30000));
    m_Ui.m_dqAnswers = {IDYES};
    EXPECT_TRUE(m_pAccount->DeleteAccount());
    ::SetEvent(hLetGo);
    holder.join();
    ::CloseHandle(hHeld);
    ::CloseHandle(hLetGo);
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    EXPECT_FALSE(rcpRegistry->ValueExists(sUserKey, "Phrase"));
    EXPECT_FALSE(rcpRegistry->ValueExists(sUserKey, "Key"));
    ASSERT_EQ(2u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ(0u, m_Ui.m_vecBoxes[1].sText.find("The account was deleted, but cleaning up after it failed:\n\n"
                                                 "The account's data under Client\\_Users\\alice could not be removed: "))
        << m_Ui.m_vecBoxes[1].sText;
}

// Once the server has deleted the account, a failure of the local clean-up is a warning: the
// answer is true and nobody stays logged on.
TEST_F(FacadeTest, CleanUpFailureAfterTheServerDeletedIsAWarning)
{
    MakeAccount();
    LogOn();
    // A recent-users place that is not text: moving the list up fails.
    GetClientRegistry()->SetUnsignedNumberValue("Client\\MRU", "MRU_1", 7);
    m_Ui.m_dqAnswers = {IDYES};
    EXPECT_TRUE(m_pAccount->DeleteAccount());
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    Accounts([](SAccountStore& store) { EXPECT_EQ(0u, store.mapAccounts.count("alice")); });
    ASSERT_EQ(2u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ(0u, m_Ui.m_vecBoxes[1].sText.find("The account was deleted, but")) << m_Ui.m_vecBoxes[1].sText;
    EXPECT_EQ(0x30u, m_Ui.m_vecBoxes[1].uStyle);
}

// The recent-users list: places "MRU_0" to "MRU_3" of the key "MRU" before, the operation,
// the places after ("-" for a missing value).
TEST_F(FacadeTest, RecentUsersList)
{
    MakeAccount();
    struct SCase
    {
        const char* szName;
        std::vector<const char*> vecBefore; // nullptr: no key at all
        std::function<void(Zarn::CAccount&)> fnOperation;
        std::vector<std::string> vecAfter;
        std::list<std::string> lRead;
    };
    auto Add = [](const char* szUser) {
        return [szUser](Zarn::CAccount& account) {
            std::list<std::string> lUsers;
            account.GetMRUUsers(lUsers);
            account.AddUserToMRU(lUsers, szUser);
        };
    };
    auto Shift = [](Zarn::CAccount& account) { account.RemoveFirstMRUUser(true); };
    auto Nothing = [](Zarn::CAccount&) {};
    const SCase cases[] = {
        {"no key", {}, Nothing, {"-", "-", "-", "-"}, {}},
        {"first user", {}, Add("ann"), {"ann", "-", "-", "-"}, {"ann"}},
        {"new name goes first", {"ann", "ben"}, Add("cy"), {"cy", "ann", "ben", "-"}, {"cy", "ann", "ben"}},
        {"known name moves up", {"ann", "ben", "cy"}, Add("cy"), {"cy", "ann", "ben", "-"}, {"cy", "ann", "ben"}},
        {"full list drops the oldest", {"ann", "ben", "cy", "dee"}, Add("eve"), {"eve", "ann", "ben", "cy"},
         {"eve", "ann", "ben", "cy"}},
        {"known name in a full list", {"ann", "ben", "cy", "dee"}, Add("dee"), {"dee", "ann", "ben", "cy"},
         {"dee", "ann", "ben", "cy"}},
        {"names are compared exactly", {"ann"}, Add("Ann"), {"Ann", "ann", "-", "-"}, {"Ann", "ann"}},
        {"missing places are skipped", {"ann", "-", "-", "dee"}, Nothing, {"ann", "-", "-", "dee"}, {"ann", "dee"}},
        {"a list with a gap moves up", {"ann", "-", "cy"}, Add("dee"), {"dee", "ann", "cy", "-"}, {"dee", "ann", "cy"}},
        {"shift a full list", {"ann", "ben", "cy", "dee"}, Shift, {"ben", "cy", "dee", "-"}, {"ben", "cy", "dee"}},
        {"shift the only name", {"ann"}, Shift, {"-", "-", "-", "-"}, {}},
        {"shift does nothing when false", {"ann", "ben"},
         [](Zarn::CAccount& account) { account.RemoveFirstMRUUser(false); }, {"ann", "ben", "-", "-"},
         {"ann", "ben"}},
    };
    registry::RegistryHandle rcpRegistry = GetClientRegistry();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        rcpRegistry->DeleteKeyTreeNoThrow("Client\\MRU");
        if (!c.vecBefore.empty())
            rcpRegistry->CreateKey("Client\\MRU", false);
        for (size_t i = 0; i < c.vecBefore.size(); ++i)
            if (std::string(c.vecBefore[i]) != "-")
                rcpRegistry->SetStringValue("Client\\MRU", "MRU_" + std::to_string(i), c.vecBefore[i]);
        c.fnOperation(*m_pAccount);
        for (size_t i = 0; i < 4; ++i)
        {
            const std::string sName = "MRU_" + std::to_string(i);
            std::string sValue = "-";
            if (rcpRegistry->ValueExists("Client\\MRU", sName))
                rcpRegistry->GetStringValue("Client\\MRU", sName, sValue);
            EXPECT_EQ(c.vecAfter[i], sValue) << sName;
        }
        std::list<std::string> lRead;
        m_pAccount->GetMRUUsers(lRead);
        EXPECT_EQ(c.lRead, lRead);
    }
}

TEST_F(FacadeTest, PerUserSettingsAndTheirDefaults)
{
    MakeAccount();
    LogOn();
    EXPECT_TRUE(m_pAccount->GetAcceptDefaultCacheSize());
    EXPECT_FALSE(m_pAccount->GetPreventCacheLoading());
    EXPECT_TRUE(m_pAccount->GetEnableDesktopShortcuts());
    EXPECT_TRUE(m_pAccount->GetEnableStartMenuShortcuts());
    EXPECT_FALSE(m_pAccount->GetPreventOverwriteMFP());

    m_pAccount->SetEnableDesktopShortcuts(false);
    m_pAccount->SetPreventCacheLoading(true);
    uint32_t uValue = 9;
    GetClientRegistry()->GetUnsignedNumberValue("Client\\_Users\\alice", "EnableDesktopShortcuts", &uValue);
    EXPECT_EQ(0u, uValue);
    EXPECT_FALSE(m_pAccount->GetEnableDesktopShortcuts());
    EXPECT_TRUE(m_pAccount->GetPreventCacheLoading());
    // Any number but 0 is on.
    GetClientRegistry()->SetUnsignedNumberValue("Client\\_Users\\alice", "EnableDesktopShortcuts", 5);
    EXPECT_TRUE(m_pAccount->GetEnableDesktopShortcuts());
}

// Account creation names the account and its first user alike and does not log on.
TEST_F(FacadeTest, CreateAccountThenLogOn)
{
    MakeAccount();
    EXPECT_TRUE(m_pAccount->CreateAccount("carol", "larks"));
    EXPECT_FALSE(m_pAccount->IsLoggedIn());
    Accounts([](SAccountStore& store) {
        EXPECT_EQ("carol", store.lastCreated.sAccountName);
        EXPECT_EQ("carol", store.lastCreated.sUserName);
        store.AddAccount("carol", "larks");
        store.u8CreateAnswer = 0;
    });
    LogOn("carol", "larks");
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    EXPECT_EQ(0u, m_pAccount->GetSubscribedAppCount());
    m_pAccount->Logout();
    // The server's refusal is the answer.
    EXPECT_FALSE(m_pAccount->CreateAccount("dora", "wrens"));
}

// The window's thread and the threads that reach the server for it work on one account, one
// ticket cache and one registry at once: exchanges that run to their end, exchanges that the
// user cancels, subscriptions and logons, beside a loader that brackets an application for its
// content tickets on a thread of its own, as the client's loaders do. Round after round nothing
// is reached from two threads (the test programs check the owner of every blob tree and keep
// freed blocks poisoned), and the account ends as the server has it.
TEST_F(FacadeTest, WindowAndServerThreadsShareOneAccountSafely)
{
    const CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpTickets(new Zarn::CTicketCache);
    MakeAccount(rcpTickets);
    LogOn();
    const uint32_t uAppsAtStart = m_pAccount->GetSubscribedAppCount();
    tavonpeer::CPeer& Peer = accounttests::Peer();

    // The loader pauses while the user logs off and on (a bracket needs somebody logged on),
    // and while the refresh meets a silent server.
    std::mutex LoggedOn;
    std::atomic<bool> bStop{false};
    std::atomic<uint32_t> uBrackets{0};
    std::string sLoaderError;
    const HANDLE hAbort = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hAbort != nullptr);
    std::thread Loader([&] {
        while (!bStop)
        {
            std::lock_guard<std::mutex> lock(LoggedOn);
            try
            {
                rcpTickets->BeginAccess(m_uTern, hAbort);
                try
                {
                    const TContentTicketPtr rcpTicket = rcpTickets->GetCurrentTicket(m_uTern);
                    rcpTicket->GetTicketValidUntilTime();
                    // An empty list next time: each bracket asks the server with the user's ticket.
                    rcpTickets->DiscardTicket(m_uTern);
                }
                catch (...)
                {
                    rcpTickets->EndAccess(m_uTern);
                    throw;
                }
                rcpTickets->EndAccess(m_uTern);
                ++uBrackets;
            }
            catch (const std::exception& e)
            {
                sLoaderError = e.what();
                return;
            }
        }
    });

    const int cnRounds = 8;
    for (int nRound = 0; nRound < cnRounds && !HasFailure(); ++nRound)
    {
        SCOPED_TRACE("round " + std::to_string(nRound));
        m_Ui = facadetest::CScriptedAccountUi();
        m_pAccount->RefreshAccountRecord();
        EXPECT_TRUE(m_pAccount->Subscribe("Gold"));

        {
            // The loader's connections would take the silence meant for the refresh.
            std::lock_guard<std::mutex> lock(LoggedOn);
            Peer.PushScript(tavonpeer::SScript::SilentAtCommand(9));
            const authwaittest::SCancelledWait Wait =
                authwaittest::CancelAtTheWait(Peer, [&] { m_pAccount->RefreshAccountRecord(); });
            EXPECT_TRUE(Wait.bPeerSilenced);
            EXPECT_EQ("", Wait.sError);
        }

        EXPECT_TRUE(m_pAccount->Unsubscribe("Gold"));
        EXPECT_TRUE(m_pAccount->IsLoggedIn());
        {
            std::lock_guard<std::mutex> lock(LoggedOn);
            m_pAccount->Logout();
            LogOn("alice", "secret", nRound % 2 == 0);
        }
        EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
    }
    bStop = true;
    ::SetEvent(hAbort);
    Loader.join();
    ::CloseHandle(hAbort);
    EXPECT_EQ("", sLoaderError);
    EXPECT_GT(uBrackets.load(), 0u);
    EXPECT_TRUE(m_pAccount->IsLoggedIn());
    EXPECT_EQ(uAppsAtStart, m_pAccount->GetSubscribedAppCount());
    m_pAccount->Logout();
}

// What a box says of each way an exchange can fail: every failure of the connection (refused,
// reset, closed, no answer in time) in the network's words, a ticket the server refused (whose
// own text is a closed connection's) as a logon gone, and the server's own answers as they are.
TEST(FailureTextTest, ConnectionFailuresReadAsTheNetwork)
{
    using common::CErrorCodeException;
    const std::string sNetwork = Zarn::cszNetworkError;
    const std::string sExpired = Zarn::cszLogonExpiredError;
    const std::string sWrongLogon = Zarn::CPreauthenticationFailedException().what();
    const struct
    {
        const char* szWhat;
        std::exception_ptr pFailure;
        std::string sText;
    } aCases[] = {
        { "refused", std::make_exception_ptr(common::CCommConnectException("Failed to connect to 127.0.0.1:1", 10061, CErrorCodeException::eWinSockError)), sNetwork },
        { "reset", std::make_exception_ptr(common::CCommRecvException(10054, CErrorCodeException::eWinSockError)), sNetwork },
        { "no answer", std::make_exception_ptr(common::CCommRecvException(10060, CErrorCodeException::eWinSockError)), sNetwork },
        { "closed", std::make_exception_ptr(common::CPeerGracefullyClosedConnectionCommException(0, CErrorCodeException::eNoSystemError)), sNetwork },
        { "ticket refused", std::make_exception_ptr(Zarn::CTicketRefusedException()), sExpired },
        { "wrong passphrase", std::make_exception_ptr(Zarn::CPreauthenticationFailedException()), sWrongLogon },
        { "another failure", std::make_exception_ptr(std::runtime_error("The application Quill Wick is currently in use")), "The application Quill Wick is currently in use" },
    };
    for (const auto& c : aCases)
    {
        try
        {
            std::rethrow_exception(c.pFailure);
        }
        catch (const std::exception& e)
        {
            EXPECT_EQ(c.sText, Zarn::FailureText(e)) << c.szWhat;
        }
    }
}
