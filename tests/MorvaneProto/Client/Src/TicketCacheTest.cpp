// The ticket cache's user side against the protocol peer and the client registry of this
// process's own folder. A fresh instance over the same registry is a new program run; one case
// runs the second run in a process of its own.
#include "MorvaneProto/Client/Src/TicketCache.h"

#include "AccountTestSupport.h"
#include "Common/Network/WinSockHelperFunctions.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "Support/RecordBuilders.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

using tavonpeer::SAccountStore;

namespace {

const int64_t ci64Minute = 60LL * 1000000;
const char sc_szUserKey[] = "Client\\_Users\\alice";

std::string StoredValue(const char* szName)
{
    registry::RegistryHandle rcpRegistry = GetClientRegistry();
    uint32_t uSize = 0;
    rcpRegistry->GetBinaryValue(sc_szUserKey, szName, nullptr, 0, &uSize);
    std::string sValue(uSize, '\0');
    if (uSize != 0)
        rcpRegistry->GetBinaryValue(sc_szUserKey, szName, reinterpret_cast<uint8_t*>(&sValue[0]), uSize, &uSize);
    return sValue;
}

bool ValueExists(const std::string& sKey, const char* szName)
{
    return GetClientRegistry()->ValueExists(sKey, szName);
}

// The second program run: selects the user and reports what it found.
//   args: user; exit 0 valid and cached, 1 valid not cached, 2 invalid, 3 exception, 4 the
//   passphrase in this process's environment.
TAVON_CHILD_PROCESS(TicketCacheSecondRun)
{
    // This run must never reach the host clock either.
    Zarn::SetClientClockFunctionForTesting([](const SYSTEMTIME*) -> BOOL { return FALSE; });
    try
    {
        common::CWinSockStartup winSock;
        uint8_t au8Version[32];
        ASGetRequiredClientVersionInfo(au8Version);
        CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpCache = Zarn::CTicketCache::GetSharedInstance();
        const bool bValid = rcpCache->SetUser(vecArgs.at(0), nullptr);
        if (GetEnvironmentVariableA("TavonUserPassphrase", nullptr, 0) != 0)
            return 4;
        if (!bValid)
            return 2;
        return rcpCache->IsPassphraseCached() ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "second run: %s\n", e.what());
        return 3;
    }
}

class TicketCacheTest : public accounttests::AccountTest
{
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        Accounts([](SAccountStore& store) { store.AddAccount("alice", "secret"); });
        GetClientRegistry()->CreateKey(sc_szUserKey, false);
        m_pCache.reset(new Zarn::CTicketCache);
    }

    // A new program run: a fresh instance over the same registry.
    void NewRun() { m_pCache.reset(new Zarn::CTicketCache); }

    void Login(bool bSave, const std::string& sPassphrase = "secret")
    {
        m_pCache->Login("alice", sPassphrase, &m_mbRecord, bSave, &m_i64Offset, &m_i64Tolerance);
    }

    std::unique_ptr<Zarn::CTicketCache> m_pCache;
    CMallocedBlock m_mbRecord{0, nullptr};
    int64_t m_i64Offset = 0;
    int64_t m_i64Tolerance = 0;
};

TEST_F(TicketCacheTest, UserAndPassphraseSurviveAProgramRun)
{
    Login(true);
    EXPECT_EQ("alice", m_pCache->GetUser());
    EXPECT_TRUE(m_pCache->IsPassphraseCached());
    EXPECT_TRUE(m_pCache->IsPassphraseSaved());
    EXPECT_GT(m_mbRecord.GetSize(), 0u);
    EXPECT_EQ(15 * ci64Minute, m_i64Tolerance);
    EXPECT_LT(m_i64Offset < 0 ? -m_i64Offset : m_i64Offset, ci64Minute);
    m_pCache.reset();

    EXPECT_EQ(0, testsupport::RunChild("TicketCacheSecondRun", {"alice"}));
}

// The session key and the passphrase do not lie in the shared file as they are.
TEST_F(TicketCacheTest, StoredValuesAreSealed)
{
    Accounts([](SAccountStore& store) { store.AddAccount("alice", "a very recognisable passphrase"); });
    Login(true, "a very recognisable passphrase");
    TClientTicketPtr rcpTicket = m_pCache->GetUserTicket();
    const std::string sKey = StoredValue("Key");
    const std::string sSessionKey(reinterpret_cast<const char*>(rcpTicket->GetClientToServerAESSessionKey()), 16);
    uint16_t u16Size = 0;
    const uint8_t* pServerPart = rcpTicket->GetServerReadablePart(&u16Size);
    EXPECT_EQ(std::string::npos, sKey.find(sSessionKey));
    EXPECT_EQ(std::string::npos, sKey.find(std::string(reinterpret_cast<const char*>(pServerPart), u16Size)));

    // A plain ticket image put there by hand is refused like a damaged one.
    m_pCache.reset();
    const std::string sPlain = recordbuilders::BuildTicket(recordbuilders::SampleUserTicket());
    GetClientRegistry()->SetBinaryValue(sc_szUserKey, "Key", reinterpret_cast<const uint8_t*>(sPlain.data()),
                                        static_cast<uint32_t>(sPlain.size()));
    NewRun();
    Handshake();
    EXPECT_THROW(m_pCache->SetUser("alice", nullptr), std::exception);
    EXPECT_EQ("", m_pCache->GetUser());
}

TEST_F(TicketCacheTest, StoredTicketWithoutPassphrase)
{
    Login(false);
    EXPECT_FALSE(ValueExists(sc_szUserKey, "Phrase"));
    NewRun();
    Handshake();
    EXPECT_TRUE(m_pCache->SetUser("alice", nullptr));
    EXPECT_FALSE(m_pCache->IsPassphraseCached());
    // Again: nothing is read, addresses and expiry are checked anew.
    GetClientRegistry()->DeleteValue(sc_szUserKey, "Key");
    EXPECT_TRUE(m_pCache->SetUser("alice", nullptr));
}

TEST_F(TicketCacheTest, DamagedPassphraseIsDropped)
{
    Login(true);
    GetClientRegistry()->SetBinaryValue(sc_szUserKey, "Phrase", reinterpret_cast<const uint8_t*>("garbage"), 7);
    NewRun();
    Handshake();
    EXPECT_TRUE(m_pCache->SetUser("alice", nullptr));
    EXPECT_FALSE(m_pCache->IsPassphraseCached());
    EXPECT_FALSE(m_pCache->IsPassphraseSaved());
}

TEST_F(TicketCacheTest, TicketFromOtherAddresses)
{
    for (bool bSaved : {false, true})
    {
        SCOPED_TRACE(bSaved);
        accounttests::Peer().SetExternalAddr(accounttests::AddressOf(198, 51, 100, 1));
        Login(bSaved);
        NewRun();
        accounttests::Peer().SetExternalAddr(accounttests::AddressOf(198, 51, 100, 2));
        Handshake();
        const bool bValid = m_pCache->SetUser("alice", &m_mbRecord);
        // With a remembered passphrase the ticket is renewed for the new address.
        EXPECT_EQ(bSaved, bValid);
        EXPECT_EQ(bSaved, ValueExists(sc_szUserKey, "Key"));
        EXPECT_EQ(bSaved, ValueExists(sc_szUserKey, "Phrase"));
        if (bSaved)
        {
            EXPECT_EQ(accounttests::AddressOf(198, 51, 100, 2), m_pCache->GetUserTicket()->GetClientExternalIPAddr());
            m_pCache->Logout();
        }
        else
        {
            EXPECT_EQ("", m_pCache->GetUser());
        }
        NewRun();
    }
}

TEST_F(TicketCacheTest, ExpiredTicketIsRenewedWithTheCachedPassphrase)
{
    Login(true);
    const std::string sOldKey = StoredValue("Key");
    const BSL::CTime ValidUntil = m_pCache->GetUserTicket()->GetTicketValidUntilTime();

    accounttests::FixClientClock(ValidUntil.GetMicroseconds());
    EXPECT_FALSE(m_pCache->IsUserTicketExpired());
    accounttests::FixClientClock(ValidUntil.GetMicroseconds() + 1);
    EXPECT_TRUE(m_pCache->IsUserTicketExpired());

    // Two hours on, for client and peer alike.
    accounttests::MoveClientClock(120 * ci64Minute);
    Accounts([](SAccountStore& store) { store.i64ClockOffset = 120 * ci64Minute; });
    m_mbRecord.Resize(0);
    EXPECT_TRUE(m_pCache->SetUser("alice", &m_mbRecord));
    EXPECT_GT(m_mbRecord.GetSize(), 0u);
    EXPECT_FALSE(m_pCache->IsUserTicketExpired());
    EXPECT_NE(sOldKey, StoredValue("Key"));

    // Without a passphrase the user is logged off locally.
    NewRun();
    GetClientRegistry()->DeleteValue(sc_szUserKey, "Phrase");
    accounttests::MoveClientClock(240 * ci64Minute);
    EXPECT_FALSE(m_pCache->SetUser("alice", nullptr));
    EXPECT_EQ("", m_pCache->GetUser());
    EXPECT_FALSE(ValueExists(sc_szUserKey, "Key"));
}

// The user's ticket, got on one thread, is read by the next one that asks (the window's thread,
// a launch's, the disk work's log-out), each in turn under the cache's user lock; none of those
// reads is reported as a use of the ticket by a thread that may not.
TEST_F(TicketCacheTest, TheUsersTicketServesEveryThreadInTurn)
{
    Login(true);
    const BSL::CTime ValidUntil = m_pCache->GetUserTicket()->GetTicketValidUntilTime();
    const struct
    {
        const char* szUse;
        std::function<void()> use;
    } uses[] = {
        {"a copy of the ticket",
         [&] { EXPECT_EQ(ValidUntil.GetMicroseconds(), m_pCache->GetUserTicket()->GetTicketValidUntilTime().GetMicroseconds()); }},
        {"its expiry", [&] { EXPECT_FALSE(m_pCache->IsUserTicketExpired()); }},
        {"a child's environment", [&] { EXPECT_FALSE(m_pCache->BuildChildEnvironment(true).empty()); }},
    };
    for (int nRound = 0; nRound < 2; ++nRound)
    {
        for (const auto& u : uses)
        {
            SCOPED_TRACE(u.szUse);
            std::thread(u.use).join();
            u.use();
        }
    }
    std::thread([&] { m_pCache->Logout(); }).join();
    EXPECT_EQ("", m_pCache->GetUser());
    EXPECT_TRUE(m_pCache->GetUserTicket().get() == nullptr);
}

// The remembered passphrase changes only with a logon that succeeded.
TEST_F(TicketCacheTest, RememberedPassphraseChangesOnlyAfterASuccessfulLogon)
{
    Login(true);
    const std::string sPhrase = StoredValue("Phrase");
    NewRun();
    EXPECT_THROW(Login(false, "wrong"), std::exception);
    EXPECT_EQ(sPhrase, StoredValue("Phrase"));
    EXPECT_EQ("", m_pCache->GetUser());

    Login(false);
    EXPECT_FALSE(ValueExists(sc_szUserKey, "Phrase"));
    EXPECT_TRUE(m_pCache->IsPassphraseCached());

    EXPECT_THROW(m_pCache->RenewUserTicket("wrong", true, &m_mbRecord), std::exception);
    EXPECT_FALSE(ValueExists(sc_szUserKey, "Phrase"));
    m_pCache->RenewUserTicket("secret", true, &m_mbRecord);
    NewRun();
    Handshake();
    EXPECT_TRUE(m_pCache->SetUser("alice", nullptr));
    EXPECT_TRUE(m_pCache->IsPassphraseCached());
}

TEST_F(TicketCacheTest, LogoutForgetsEverythingEvenWhenTheTicketIsGone)
{
    Login(true);
    const std::string sAppKey = std::string(sc_szUserKey) + "\\_Apps\\7";
    GetClientRegistry()->CreateKey(sAppKey, false);
    GetClientRegistry()->SetBinaryValue(sAppKey, "Key", reinterpret_cast<const uint8_t*>("tickets"), 7);
    GetClientRegistry()->DeleteValue(sc_szUserKey, "Key");

    m_pCache->Logout();
    EXPECT_EQ("", m_pCache->GetUser());
    EXPECT_TRUE(m_pCache->GetUserTicket().get() == nullptr);
    EXPECT_FALSE(m_pCache->IsPassphraseCached());
    EXPECT_FALSE(ValueExists(sc_szUserKey, "Phrase"));
    EXPECT_FALSE(ValueExists(sAppKey, "Key"));
    // Another user may log on now.
    Accounts([](SAccountStore& store) { store.AddAccount("bob", "pw"); });
    GetClientRegistry()->CreateKey("Client\\_Users\\bob", false);
    m_pCache->Login("bob", "pw", &m_mbRecord, false, nullptr, nullptr);
    EXPECT_EQ("bob", m_pCache->GetUser());
}

// The passphrase reaches one child's environment block and never this process's environment.
TEST_F(TicketCacheTest, PassphraseOnlyInAChildsEnvironment)
{
    Login(false);
    SetEnvironmentVariableA("TavonUserPassphrase", "stale");
    const struct { bool bExport; bool bHasSecret; } cases[] = {{true, true}, {false, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bExport);
        const std::vector<char> vecBlock = m_pCache->BuildChildEnvironment(c.bExport);
        ASSERT_GE(vecBlock.size(), 2u);
        EXPECT_EQ('\0', vecBlock[vecBlock.size() - 1]);
        EXPECT_EQ('\0', vecBlock[vecBlock.size() - 2]);
        int nPassphraseEntries = 0;
        bool bHasInstallPath = false;
        for (const char* p = vecBlock.data(); *p != '\0'; p += strlen(p) + 1)
        {
            const std::string sEntry = p;
            if (sEntry.compare(0, 20, "TavonUserPassphrase=") == 0)
            {
                ++nPassphraseEntries;
                EXPECT_EQ("TavonUserPassphrase=secret", sEntry);
            }
            if (sEntry.compare(0, 17, "TavonInstallPath=") == 0)
                bHasInstallPath = true;
        }
        EXPECT_EQ(c.bHasSecret ? 1 : 0, nPassphraseEntries);
        EXPECT_TRUE(bHasInstallPath);
    }
    char szValue[16] = {};
    GetEnvironmentVariableA("TavonUserPassphrase", szValue, sizeof(szValue));
    EXPECT_STREQ("stale", szValue);

    m_pCache->Logout();
    const std::vector<char> vecBlock = m_pCache->BuildChildEnvironment(true);
    EXPECT_EQ(std::string::npos, std::string(vecBlock.begin(), vecBlock.end()).find("TavonUserPassphrase="));
}

// A child's block is in the system's order: names folded to upper case and compared as
// unsigned, so "_" and "[\]^`" come after the letters (a folding to lower case puts them
// before), the passphrase among the others in its place.
TEST_F(TicketCacheTest, ChildsEnvironmentIsInTheSystemsOrder)
{
    Login(false);
    // In the order the block must hold them.
    const char* const aszNames[] = {
        "ALLUSERSPROFILE", "PYTHONPATH", "PYTHON_HOME", "QuillwickZ", "Quillwick[", "Quillwick\\", "Quillwick]",
        "Quillwick^", "Quillwick_", "Quillwick`", "TavonUserPassphrase", "_NT_SYMBOL_PATH", "__COMPAT_LAYER",
    };
    for (const char* szName : aszNames)
        if (std::string(szName) != "TavonUserPassphrase" && GetEnvironmentVariableA(szName, nullptr, 0) == 0)
            SetEnvironmentVariableA(szName, "order");
    const std::vector<char> vecBlock = m_pCache->BuildChildEnvironment(true);
    for (const char* szName : aszNames)
        if (std::string(szName) != "ALLUSERSPROFILE")
            SetEnvironmentVariableA(szName, nullptr);

    std::vector<std::string> vecNames;
    for (const char* p = vecBlock.data(); *p != '\0'; p += strlen(p) + 1)
    {
        const char* pEquals = strchr(p + 1, '=');
        vecNames.push_back(pEquals ? std::string(p, pEquals) : std::string(p));
    }
    int nLast = -1;
    for (const char* szName : aszNames)
    {
        int nPlace = -1;
        for (size_t u = 0; u < vecNames.size(); ++u)
            if (_stricmp(vecNames[u].c_str(), szName) == 0)
                nPlace = nPlace == -1 ? static_cast<int>(u) : -2;
        EXPECT_GT(nPlace, nLast) << szName << " out of order, missing (-1) or twice (-2)";
        nLast = std::max(nLast, nPlace);
    }
}

} // namespace
