// Logon against the protocol peer: the second message against a vector computed outside the
// code, the user ticket and record of a good logon, refusals with and without clock text, the
// size limits of the user-ticket message, a wrong key, a bad MAC and a ticket created too far
// from the client's clock. Each case checks what the client returned and what the peer saw.
#include "MorvaneProto/Client/Src/ASLogin.h"

#include "AccountTestSupport.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"
#include "Vectors/AuthenticationVectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using tavonpeer::Bytes;
using tavonpeer::HexBytes;
using tavonpeer::SAccountStore;

namespace {

namespace av = authentication_vectors;

// Times here are counted in microseconds; the LL suffix keeps the product in 64 bits. Fifteen
// minutes are 900,000,000.
const int64_t ci64Minute = 60LL * 1000000;

class ASLoginTest : public accounttests::AccountTest
{
protected:

    // Logon uses this account name, so a test has to call this before its first Logon.
    void AddAlice() { Accounts([](SAccountStore& store) { store.AddAccount("alice", "secret"); }); }

    // Runs a logon; the text of its exception, or "" on success.
    std::string Logon(const std::string& sPassphrase, CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket>* prcpTicket = nullptr)
    {
        // The outputs are reset so that values from an earlier run cannot satisfy a check.
        // m_mbRecord is left alone on purpose: some tests fill it beforehand to see whether a
        // failed logon touches it.
        m_ServerClock = BSL::CTime();
        m_i64Tolerance = 0;
        try
        {
            CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket> rcpTicket =
                ASLogin("alice", "alice", sPassphrase, &m_ServerClock, &m_i64Tolerance, &m_mbRecord);
            // Reached only when ASLogin returned, so after an exception the caller's pointer is as
            // it was.
            if (prcpTicket != nullptr)
                *prcpTicket = rcpTicket;
            return "";
        }
        catch (const Zarn::CPreauthenticationFailedException& e)
        {
            // The prefix lets a test tell this exception type from others, whose bare text is
            // returned below.
            return std::string("preauth: ") + e.what();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
    }

    tavonpeer::SConnectionRecord LastConnection()
    {
        // Waits for the peer to finish, because the client can return before the peer has noted
        // the acknowledgement.
        EXPECT_TRUE(accounttests::Peer().WaitForFinished(accounttests::Peer().NumConnections(), 20000));
        std::vector<tavonpeer::SConnectionRecord> vecRecords = accounttests::Peer().Records();
        return vecRecords.empty() ? tavonpeer::SConnectionRecord() : vecRecords.back();
    }

    BSL::CTime m_ServerClock;
    int64_t m_i64Tolerance = 0;
    CMallocedBlock m_mbRecord{0, nullptr};
};

TEST_F(ASLoginTest, SecondMessageMatchesVector)
{
    // The vector holds for one fixed set of inputs, so the external address, passphrase, salt,
    // clocks and IV are pinned before the logon starts.
    accounttests::Peer().SetExternalAddr(av::logon::cu32External);
    const std::string sSalt = av::logon::Salt();
    Accounts([&](SAccountStore& store) {
        store.AddAccount("a", av::logon::Passphrase());
        tavonpeer::SPeerAccount& account = store.mapAccounts["a"];
        account.vecSalt.assign(sSalt.begin(), sSalt.end());
        // The digest depends on the salt, so it is computed again after the salt was replaced;
        // with the old digest the peer and the client would derive different keys.
        Zarn::SaltedPassphraseDigest(account.vecSalt.data(), av::logon::Passphrase(), account.vecDigest.data());
        // Added to the peer's running clock, this difference makes it read about ci64Now, close to
        // the client's clock, which is fixed at that value below.
        store.i64ClockOffset = av::logon::ci64Now - BSL::CTime::Now().GetMicroseconds();
    });
    accounttests::FixClientClock(av::logon::ci64Now);
    // Just a pointer to this object is handed over, so it has to live until the logon is done.
    accounttests::CFixedRandom random(av::logon::IV());
    Zarn::SetAuthenticationRandomForTesting(&random);

    CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket> rcpTicket(
        ASLogin("a", "a", av::logon::Passphrase(), &m_ServerClock, &m_i64Tolerance, &m_mbRecord));
    ASSERT_TRUE(rcpTicket.get() != nullptr);

    const tavonpeer::SConnectionRecord record = LastConnection();
    EXPECT_TRUE(record.vecDeviations.empty()) << record.vecDeviations.front();
    // The length 7 counts the bytes after it: 02, then the account name and the user name, each as
    // a 16-bit length of 1 and the letter a (61).
    EXPECT_EQ(HexBytes("00 07 02 00 01 61 00 01 61"), record.vecRequest);
    const std::string sSecond = av::logon::SecondMessage();
    // The peer received 9 bytes of handshake, 9 of request, the second message and at least 1 byte
    // of acknowledgement. The check must come first, since the range compared below starts at
    // offset 18 and assumes those bytes exist.
    ASSERT_GE(record.vecReceived.size(), 9u + 9u + sSecond.size() + 1);
    EXPECT_EQ(Bytes(sSecond.begin(), sSecond.end()),
              Bytes(record.vecReceived.begin() + 18, record.vecReceived.begin() + 18 + sSecond.size()));
    EXPECT_TRUE(record.bAckReceived);
}

TEST_F(ASLoginTest, GoodLogonGivesTicketAndRecord)
{
    AddAlice();
    // Two subscriptions are set here so that the stored record can be checked for exactly two
    // fields below.
    Accounts([](SAccountStore& store) { store.mapAccounts["alice"].setSubscriptions = {7, 9}; });
    CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket> rcpTicket;
    ASSERT_EQ("", Logon("secret", &rcpTicket));

    EXPECT_EQ("alice", rcpTicket->GetUniqueAccountName());
    EXPECT_EQ("alice", rcpTicket->GetAccountUserName());
    // The ticket must carry the same addresses as the two globals that the client keeps.
    EXPECT_EQ(g_u32ClientExternalIPAddrReceivedFromAS.load(), rcpTicket->GetClientExternalIPAddr());
    EXPECT_EQ(g_u32ClientLocalIPAddr.load(), rcpTicket->GetClientLocalIPAddr());
    const int64_t i64ValidFor = rcpTicket->GetTicketValidUntilTime() - accounttests::ClientNow();
    // The lower bound leaves five minutes of slack for the time the test takes; the upper bound
    // limits the validity to one hour.
    EXPECT_GT(i64ValidFor, 55 * ci64Minute);
    EXPECT_LE(i64ValidFor, 60 * ci64Minute);
    uint16_t u16ServerPartSize = 0;
    // The size comes back through the parameter; the returned part itself is not needed.
    rcpTicket->GetServerReadablePart(&u16ServerPartSize);
    EXPECT_EQ(100, u16ServerPartSize);
    EXPECT_EQ(15 * ci64Minute, m_i64Tolerance);

    // The stored form: stripped down, plaintext, two subscriptions.
    Zarn::CSubscriberAccountRecord record(common::CMultiFieldBlob::eCopyImmediately, m_mbRecord.GetBlock(),
                                          m_mbRecord.GetSize(), nullptr, 1, nullptr, 0);
    EXPECT_EQ("alice", record.GetFieldDataAsCStringById(Zarn::CSubscriberAccountRecord::eUniqueAccountName));
    // Built on top of the record as its parent, so the record has to outlive it.
    common::CMultiFieldBlob subscriptions(&record, Zarn::CSubscriberAccountRecord::eAccountSubscriptionsRecord, 1, nullptr);
    EXPECT_EQ(2u, subscriptions.GetNumFields());

    const tavonpeer::SConnectionRecord connection = LastConnection();
    EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
    EXPECT_TRUE(connection.bAckReceived);
    // The two clocks agree here, so the client has no reason to set its own.
    EXPECT_EQ(0, accounttests::ClockSetCalls().nCalls);
}

TEST_F(ASLoginTest, EncryptedRecordIsReadWithTheSessionKey)
{
    AddAlice();
    Accounts([](SAccountStore& store) { store.logon.bEncryptRecord = true; });
    ASSERT_EQ("", Logon("secret"));
    // No key is given to read the stored block, so finding the account name shows that ASLogin had
    // already decrypted the record.
    Zarn::CSubscriberAccountRecord record(common::CMultiFieldBlob::eCopyImmediately, m_mbRecord.GetBlock(),
                                          m_mbRecord.GetSize(), nullptr, 1, nullptr, 0);
    EXPECT_EQ("alice", record.GetFieldDataAsCStringById(Zarn::CSubscriberAccountRecord::eUniqueAccountName));
}

// A refusal's clock is not authenticated: it is reported, never set.
TEST_F(ASLoginTest, RefusalReportsTheClockButNeverSetsIt)
{
    AddAlice();
    const std::string sWrong = "preauth: Login failed. This account does not exist, or the password is incorrect.";
    // The text ends with the tolerance in minutes, appended per case, and then goes on with
    // details that vary, which is why just the beginning is compared.
    const std::string sClock = "preauth: Failed due to this machine's clock being too far out of synchronization with "
                               "the server. To continue you must correct this machine's clock by adjusting it to within ";
    // In the first row the peer does not refuse by itself and the wrong passphrase causes the
    // failure; in the others it refuses a correct one. Ten minutes off gives the clock text under
    // a tolerance of 5 but not under 15, and the last row shows that the sign does not matter: 100
    // minutes behind exceeds 90.
    const struct { const char* szName; bool bRefuse; int64_t i64Offset; int64_t i64Tolerance; std::string sPrefix; } cases[] = {
        {"wrong passphrase", false, 0, 15 * ci64Minute, sWrong},
        {"10 minutes off, tolerance 15", true, 10 * ci64Minute, 15 * ci64Minute, sWrong},
        {"10 minutes off, tolerance 5", true, 10 * ci64Minute, 5 * ci64Minute, sClock + "5 minutes of "},
        {"behind, tolerance 90", true, -100 * ci64Minute, 90 * ci64Minute, sClock + "90 minutes of "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        accounttests::Peer().Clear();
        Accounts([&](SAccountStore& store) {
            store.logon.bRefuse = c.bRefuse;
            store.logon.i64ServerClockOffset = c.i64Offset;
            store.logon.i64Tolerance = c.i64Tolerance;
        });
        const std::string sText = Logon(c.bRefuse ? "secret" : "not the secret");
        // substr shortens itself to the text's end, so a text shorter than the prefix fails the
        // comparison instead of throwing.
        EXPECT_EQ(c.sPrefix, sText.substr(0, c.sPrefix.size())) << sText;
        EXPECT_EQ(c.i64Tolerance, m_i64Tolerance);
        // The slack of 60e6 microseconds, one minute, covers the time between the peer reading its
        // clock and this line.
        EXPECT_NEAR(static_cast<double>(c.i64Offset),
                    static_cast<double>(m_ServerClock - accounttests::ClientNow()), 60e6);
        EXPECT_TRUE(LastConnection().bAckReceived);
        // The block was empty when the test began and a refusal must not fill it.
        EXPECT_EQ(0u, m_mbRecord.GetSize());
    }
    EXPECT_EQ(0, accounttests::ClockSetCalls().nCalls);
}

TEST_F(ASLoginTest, DifferenceEqualToTheToleranceIsInStep)
{
    AddAlice();
    // Both clocks are frozen at the same instant, so the difference is exactly five minutes. With
    // running clocks a few microseconds could push it over the tolerance and change the text.
    const int64_t i64Now = BSL::CTime::Now().GetMicroseconds();
    accounttests::FixClientClock(i64Now);
    Accounts([&](SAccountStore& store) {
        store.u64FixedClock = static_cast<uint64_t>(i64Now);
        store.logon.bRefuse = true;
        store.logon.i64ServerClockOffset = 5 * ci64Minute;
        store.logon.i64Tolerance = 5 * ci64Minute;
    });
    // The plain refusal text is expected, so the client must report the clock only when the
    // difference is greater than the tolerance, not equal to it.
    EXPECT_EQ("preauth: Login failed. This account does not exist, or the password is incorrect.", Logon("secret"));
}

TEST_F(ASLoginTest, SizesOfTheTicketMessageAtAndPastTheirLimits)
{
    AddAlice();
    // Each function changes one field of a default answer, and an empty result means the logon
    // succeeds. The rows come in pairs around a limit: 64 bytes of encrypted part are taken and 65
    // refused, 31 fail the size check, while 32 pass it and fail on the padding instead.
    const struct { const char* szName; std::function<void(tavonpeer::SLogonAnswer&)> fnSet; std::string sResult; } cases[] = {
        {"encrypted part 64", [](tavonpeer::SLogonAnswer& a) { a.u16EncryptedSize = 64; }, ""},
        {"encrypted part 65", [](tavonpeer::SLogonAnswer& a) { a.u16EncryptedSize = 65; },
         "FSM: Protocol Error: Bad u16SizeOfAESEncryptedClientReadableTGT"},
        {"encrypted part 31", [](tavonpeer::SLogonAnswer& a) { a.u16EncryptedSize = 31; },
         "FSM: Protocol Error: Bad u16SizeOfAESEncryptedClientReadableTGT"},
        {"server part 100", [](tavonpeer::SLogonAnswer& a) { a.u16ServerPartSize = 100; }, ""},
        {"server part 1000", [](tavonpeer::SLogonAnswer& a) { a.u16ServerPartSize = 1000; }, ""},
        {"server part 99", [](tavonpeer::SLogonAnswer& a) { a.u16ServerPartSize = 99; },
         "FSM: Protocol Error: Bad u16SizeOfServerReadableTGT"},
        {"server part 1001", [](tavonpeer::SLogonAnswer& a) { a.u16ServerPartSize = 1001; },
         "FSM: Protocol Error: Bad u16SizeOfServerReadableTGT"},
        {"record 102400", [](tavonpeer::SLogonAnswer& a) { a.u32RecordSize = 102400; }, ""},
        {"record 102401", [](tavonpeer::SLogonAnswer& a) { a.u32RecordSize = 102401; },
         "Protocol Error: Bad u32SizeOfAccountRecord"},
        {"version 1", [](tavonpeer::SLogonAnswer& a) { a.u16Version = 1; }, "Incompatible TGT VersionNum"},
        {"plaintext size 31", [](tavonpeer::SLogonAnswer& a) { a.u16PlaintextSize = 31; },
         "Protocol Error: Bad u16SizeOfPlaintextClientReadableTGT"},
        // 32 bytes hold the part without its padding block: the padding is checked like any other.
        {"unpadded part", [](tavonpeer::SLogonAnswer& a) { a.u16EncryptedSize = 32; }, Zarn::sc_szBadPaddingText},
        // Times the MAC vouches for, but a ticket that is never valid.
        {"valid for 1 us", [](tavonpeer::SLogonAnswer& a) { a.i64Validity = 1; }, ""},
        {"valid until its creation", [](tavonpeer::SLogonAnswer& a) { a.i64Validity = 0; },
         "Protocol Error: Bad TicketValidUntilTime"},
        {"valid until before its creation", [](tavonpeer::SLogonAnswer& a) { a.i64Validity = -ci64Minute; },
         "Protocol Error: Bad TicketValidUntilTime"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        accounttests::Peer().Clear();
        Accounts([&](SAccountStore& store) {
            // Starting from a fresh answer undoes the previous row's change, so one field at a
            // time is out of the ordinary.
            store.logon = tavonpeer::SLogonAnswer();
            c.fnSet(store.logon);
        });
        EXPECT_EQ(c.sResult, Logon("secret"));
        const tavonpeer::SConnectionRecord connection = LastConnection();
        // The client acknowledges even a message it rejects, since it has read it in full.
        // OversizedTicketMessageIsRefusedBeforeReading shows the opposite case.
        EXPECT_TRUE(connection.bAckReceived);
        EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
    }
}

// Nothing of the answer is used before its MAC verified: the caller's record stays as it was.
TEST_F(ASLoginTest, WrongKeyOrBadMacFailsBeforeTheRecordIsTouched)
{
    AddAlice();
    // Turn 0 has the peer use a wrong client key, turn 1 spoils the MAC.
    for (int nCase = 0; nCase < 2; ++nCase)
    {
        SCOPED_TRACE(nCase);
        accounttests::Peer().Clear();
        Accounts([&](SAccountStore& store) {
            store.logon = tavonpeer::SLogonAnswer();
            store.logon.bWrongClientKey = nCase == 0;
            store.logon.bBadMac = nCase == 1;
        });
        // Known bytes are put in place on each turn, so that a changed size or content after the
        // failure would show.
        m_mbRecord.Resize(3);
        memcpy(m_mbRecord.GetBlock(), "old", 3);
        // Both faults give the same text, because a failed MAC does not tell the client whether
        // the key or the message was wrong.
        EXPECT_EQ("FSM: Protocol Error: Bad macWholeMsg: Incorrect Passphrase or corrupt TGT", Logon("secret"));
        // An assertion and not an expectation, because the memcmp below reads three bytes of the
        // block.
        ASSERT_EQ(3u, m_mbRecord.GetSize());
        EXPECT_EQ(0, memcmp(m_mbRecord.GetBlock(), "old", 3));
        EXPECT_TRUE(LastConnection().bAckReceived);
    }
}

// The creation time is authenticated: it sets the clock (through the test's setter).
TEST_F(ASLoginTest, TicketCreatedTooFarFromTheClientClock)
{
    AddAlice();
    // The offset moves the ticket's creation time. Four minutes is accepted without touching the
    // clock, while six in either direction calls the setter once, whether it succeeds or not, and
    // the logon fails in both cases. An empty prefix marks the row that must succeed.
    const struct { const char* szName; int64_t i64Offset; BOOL bSetterSucceeds; int nSets; std::string sPrefix; } cases[] = {
        {"4 minutes ahead", 4 * ci64Minute, TRUE, 0, ""},
        {"6 minutes ahead, clock set", 6 * ci64Minute, TRUE, 1,
         "preauth: Failed due to this machine's clock being too far out of synchronization with the server. Your "
         "system clock has been set to "},
        {"6 minutes behind, setter fails", -6 * ci64Minute, FALSE, 1,
         "preauth: Failed due to this machine's clock being too far out of synchronization with the server. To "
         "continue you must correct this machine's clock by adjusting it to within 5 minutes of "},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        accounttests::Peer().Clear();
        // The whole record of calls is replaced first and bSucceed is set afterwards; in the other
        // order the reset would overwrite the choice.
        accounttests::ClockSetCalls() = accounttests::SClockSetCalls();
        accounttests::ClockSetCalls().bSucceed = c.bSetterSucceeds;
        Accounts([&](SAccountStore& store) { store.logon.i64CreationOffset = c.i64Offset; });
        m_mbRecord.Resize(3);
        memcpy(m_mbRecord.GetBlock(), "old", 3);
        CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket> rcpTicket;
        const std::string sText = Logon("secret", &rcpTicket);
        // With an empty prefix this comparison holds for whatever text came back; the success of
        // that row is proved by the ticket pointer checked next.
        EXPECT_EQ(c.sPrefix, sText.substr(0, c.sPrefix.size())) << sText;
        EXPECT_EQ(c.sPrefix.empty(), rcpTicket.get() != nullptr);
        // The record arrives only with a logon that succeeded.
        const bool bRecordUntouched = m_mbRecord.GetSize() == 3 && memcmp(m_mbRecord.GetBlock(), "old", 3) == 0;
        // The old bytes must remain exactly when the logon failed, so a success that left the
        // record unwritten is caught too.
        EXPECT_EQ(!c.sPrefix.empty(), bRecordUntouched);
        EXPECT_EQ(c.nSets, accounttests::ClockSetCalls().nCalls);
        EXPECT_TRUE(LastConnection().bAckReceived);
    }
}

TEST_F(ASLoginTest, OversizedTicketMessageIsRefusedBeforeReading)
{
    AddAlice();
    // The reply announces a message larger than every field at its limit together.
    Bytes vecReply = HexBytes("01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // One byte over the limit is the smallest size that has to be refused.
    const uint32_t u32Size = Zarn::cuMaxSizeOfTGTMsg + 1;
    // The size is appended as four bytes, most significant first; 0x00012345 would go out as 00 01
    // 23 45.
    vecReply.push_back(static_cast<uint8_t>(u32Size >> 24));
    vecReply.push_back(static_cast<uint8_t>(u32Size >> 16));
    vecReply.push_back(static_cast<uint8_t>(u32Size >> 8));
    vecReply.push_back(static_cast<uint8_t>(u32Size));
    // The script sends these bytes in place of the peer's own final reply. No ticket message
    // follows them, so the client has to decide from the announced size alone.
    accounttests::Peer().PushScript(tavonpeer::SScript(tavonpeer::eReplyBytes, tavonpeer::eAtFinalReply, 0, vecReply));
    EXPECT_EQ("Protocol Error: Bad u32SizeOfTGTMsg", Logon("secret"));
    // The client gives up before reading the message, so it has nothing to acknowledge, unlike the
    // size errors found inside a message that was read.
    EXPECT_FALSE(LastConnection().bAckReceived);
}

} // namespace
