// The content-server connection against the project's content server running in this process:
// the log-in with its retries, the manifest, checksum table and purge list, reads with their
// placement into the application and spill buffers, and the read retry. Each test checks what
// the client returned and what the server saw on the wire.
#include "MorvaneProto/Client/Src/ContentServerConnection.h"

#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"
#include "Peer/ContentServerPeer.h"
#include "Peer/Peer.h"
#include "Support/ContentBuilder.h"
#include "Support/RecordBuilders.h"
#include "Vectors/ContentLoginVector.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

using tavonpeer::Bytes;
using tavonpeer::CContentServerPeer;
using tavonpeer::HexBytes;
using tavonpeer::SContentRecord;
using tavonpeer::SContentScript;
using Zarn::CContentServerConnection;

namespace {

// The content builder, the peer and the connections share these values, so a mismatch in a log-in
// or a fingerprint points at the client.
const uint32_t cuAppId = 7;
const uint32_t cuAppVersion = 3;
const uint32_t cuFingerprint = 0x5EED1234;

// Tickets handed out in order; a discarded ticket is gone, as in the ticket cache.
class CTicketList : public Zarn::IContentTicketSource
{
public:
    // Returns the flag a test has set, so that a refused user can be played without touching the
    // tickets.
    bool SetUser(const std::string& sUserName) override
    {
        m_sUser = sUserName;
        return m_bUserValid;
    }
    std::string GetUserName() override { return m_sUser; }
    // BeginAccess and EndAccess form a bracket around a log-in. The expectations in this class
    // catch a nested bracket and a ticket fetched or discarded outside of one.
    void BeginAccess(uint32_t uAppId) override
    {
        EXPECT_EQ(cuAppId, uAppId);
        EXPECT_FALSE(m_bInBracket);
        m_bInBracket = true;
        ++m_nBegin;
    }
    // Hands out the front image without removing it. A caller that retried without DiscardTicket
    // would get the same ticket again, which is why the tests compare the counts of gets and
    // discards.
    CThreadSafeRefCountedPtr<Zarn::CClientContentTicket> GetCurrentTicket(uint32_t) override
    {
        EXPECT_TRUE(m_bInBracket);
        ++m_nGet;
        if (m_vecImages.empty())
            throw std::runtime_error("Failed to get valid content ticket");
        const std::string& sImage = m_vecImages.front();
        return CThreadSafeRefCountedPtr<Zarn::CClientContentTicket>(new Zarn::CClientContentTicket(
            common::CMultiFieldBlob::eCopyImmediately, reinterpret_cast<const uint8_t*>(sImage.data()),
            static_cast<uint32_t>(sImage.size()), 12));
    }
    void DiscardTicket(uint32_t) override
    {
        EXPECT_TRUE(m_bInBracket);
        // The ASSERT returns from this void method, so erase is not reached on an empty list.
        ASSERT_FALSE(m_vecImages.empty());
        m_vecImages.erase(m_vecImages.begin());
        ++m_nDiscard;
    }
    void EndAccess(uint32_t) override
    {
        EXPECT_TRUE(m_bInBracket);
        m_bInBracket = false;
        ++m_nEnd;
    }

    std::vector<std::string> m_vecImages;
    bool m_bUserValid = true;
    bool m_bInBracket = false;
    std::string m_sUser;
    // Counts of the calls since the object was made or assigned anew; the tests derive the number
    // of log-in attempts from them.
    int m_nBegin = 0, m_nGet = 0, m_nDiscard = 0, m_nEnd = 0;
};

// Always the same bytes, so that a message can be compared with a vector.
class CFixedRandom : public CryptoPP::RandomNumberGenerator
{
public:
    void GenerateBlock(CryptoPP::byte* pOutput, size_t uSize) override
    {
        // Repeats the 16 bytes of the vector's IV for as many bytes as are asked for, so byte 16
        // equals byte 0 again.
        for (size_t u = 0; u < uSize; ++u)
            pOutput[u] = contentloginvector::cau8IV[u % 16];
    }
};

// A plain function because the clock hook takes its address.
BSL::CTime FixedNow()
{
    return BSL::CTime(contentloginvector::ci64Now);
}

// Distinct bytes at every offset of a few blocks, so a byte out of place shows.
std::string PatternFile(uint32_t uSize)
{
    std::string s(uSize, '\0');
    // The first term alone would repeat every 256 bytes. The others change the value with the
    // 256-byte page and the 64 KB block: offset 0 gives 0, offset 0x100 gives 0x0D and offset
    // 0x10000 gives 0x01, so data shifted by whole pages is noticed too.
    for (uint32_t u = 0; u < uSize; ++u)
        s[u] = static_cast<char>((u * 7 + (u >> 8) * 13 + (u >> 16)) & 0xFF);
    return s;
}

class ContentServerTest : public testing::Test
{
protected:
    // The order matters: the peer must be started before its port goes into the ticket, and the
    // ticket must be complete before it is issued to the peer and before the images for the client
    // are built from it.
    void SetUp() override
    {
        common::SetSocketTimeoutMs(10000);
        // The retry mode is static and shared by the connections of the process. It is set here
        // for each test because several tests switch it off and do not restore it.
        CContentServerConnection::EnableEndlessReadRetry();
        m_Peer.Start();
        m_Ticket = recordbuilders::SampleContentTicket();
        m_Ticket.u32AppId = cuAppId;
        m_Ticket.u32ContentServerIPAddr = CContentServerPeer::LoopbackAddr();
        m_Ticket.u16ContentServerPort = m_Peer.GetPort();
        m_Peer.IssueTicket(IssuedTicket());

        testcontent::CContentBuilder builder(cuAppId, cuAppVersion);
        builder.SetFingerPrint(cuFingerprint);
        builder.AddFile("readme.txt", "hello");
        // Size 0x19234, or 102964 bytes: three full blocks of 0x8000 and a last one of 0x1234, so
        // that reads can hit whole blocks, a short one and the range past the end.
        builder.AddFile("data\\big.bin", PatternFile(3 * 0x8000 + 0x1234));
        m_sManifest = builder.BuildManifest();
        m_sChecksumTable = builder.BuildChecksumTable();
        m_vecFiles = builder.GetFileContents();
        ASSERT_TRUE(builder.GetFileId("data\\big.bin", m_uBigFileId));
        m_Peer.SetManifest(m_sManifest, cuFingerprint);
        m_Peer.SetChecksumTable(m_sChecksumTable);
        m_Peer.SetFiles(m_vecFiles);
        m_pTicketSource = CThreadSafeRefCountedPtr<Zarn::IContentTicketSource>(new CTicketList);
        // Eight equal tickets. The five attempts of a log-in can use up five, so tests that
        // reconnect do not run dry; an empty list would raise another error than the one under
        // test.
        Tickets().m_vecImages.assign(8, recordbuilders::BuildTicket(m_Ticket));
    }

    void TearDown() override
    {
        m_Peer.Stop();
        common::SetSocketTimeoutMs(0);
    }

    // The cast holds because SetUp puts a CTicketList into the pointer. The connection shares this
    // same object, so changes made here are seen by its next log-in.
    CTicketList& Tickets() { return static_cast<CTicketList&>(*m_pTicketSource); }

    // The constructor already logs in, so a failed log-in shows up as an exception from this call.
    // The default pause of 1 ms keeps retried reads from slowing the tests.
    std::unique_ptr<CContentServerConnection> Connect(uint32_t uPauseMs = 1)
    {
        std::unique_ptr<CContentServerConnection> pConnection(
            new CContentServerConnection(m_pTicketSource, "alice", cuAppId, cuAppVersion));
        pConnection->SetReadRetryPauseMs(uPauseMs);
        return pConnection;
    }

    // Waits until the peer is done with that many connections before copying its records. A test
    // that still holds its connection has to drop it first, or the exchange does not end.
    std::vector<SContentRecord> Finished(size_t uCount)
    {
        EXPECT_TRUE(m_Peer.WaitForFinished(uCount, 30000));
        return m_Peer.Records();
    }

    const std::string& BigFile() const { return m_vecFiles[m_uBigFileId]; }

    // Its log-in checks compare what the client sends with the ticket last issued to it, which is
    // why SetUp and the refusal test call IssueTicket before connecting.
    CContentServerPeer m_Peer;
    // What the account server told the content server when it issued the client's ticket.
    tavonpeer::SIssuedTicket IssuedTicket() const
    {
        // Copies from m_Ticket, from which the client's images are built too, so the two sides
        // agree unless a test alters the copy.
        tavonpeer::SIssuedTicket issued;
        issued.sServerReadablePart = m_Ticket.sServerReadablePart;
        issued.sSessionKey = m_Ticket.sSessionKey;
        issued.sAccountName = m_Ticket.sAccountName;
        issued.sUserName = m_Ticket.sUserName;
        issued.u32ClientExternalIPAddr = m_Ticket.u32ClientExternalIPAddr;
        issued.u32ClientLocalIPAddr = m_Ticket.u32ClientLocalIPAddr;
        return issued;
    }

    recordbuilders::STicket m_Ticket;
    CThreadSafeRefCountedPtr<Zarn::IContentTicketSource> m_pTicketSource;
    std::string m_sManifest;
    std::string m_sChecksumTable;
    std::vector<std::string> m_vecFiles;
    uint32_t m_uBigFileId = 0;
};

// Returns the text of the expected exception type. Another std::exception comes back with a prefix
// and a normal return as "no exception", so one string comparison checks both the type and the
// message.
template <class TException>
std::string FailureText(const std::function<void()>& fnCall)
{
    try
    {
        fnCall();
    }
    catch (const TException& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        return std::string("other exception: ") + e.what();
    }
    return "no exception";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Log-in

TEST_F(ContentServerTest, LoginMessageIsTheProtocolsByteForByte)
{
    m_Ticket.u32AppId = contentloginvector::cu32AppId;
    // With the random bytes and the clock pinned, the log-in message is the same on each run and
    // can be compared with the stored vector.
    CFixedRandom random;
    Zarn::SetAuthenticationRandomForTesting(&random);
    Zarn::SetAuthenticationNowForTesting(&FixedNow);
    {
        CContentServerConnection connection(m_pTicketSource, "alice", contentloginvector::cu32AppId,
                                            contentloginvector::cu32AppVersion);
        EXPECT_EQ(cuFingerprint, connection.GetManifestFingerprint());
    }
    // The hook points at the local generator, so it must be cleared before the test returns; later
    // tests would otherwise use a dead object and a frozen clock.
    Zarn::SetAuthenticationRandomForTesting(nullptr);
    Zarn::SetAuthenticationNowForTesting(nullptr);

    const std::vector<SContentRecord> vecRecords = Finished(1);
    ASSERT_EQ(1u, vecRecords.size());
    const SContentRecord& record = vecRecords[0];
    // The client opens each connection with four zero bytes, ahead of the log-in message that is
    // compared next.
    EXPECT_EQ(Bytes(4, 0), Bytes(record.vecReceived.begin(), record.vecReceived.begin() + 4));
    const Bytes vecWant(std::begin(contentloginvector::cau8Message), std::end(contentloginvector::cau8Message));
    // Compared as hex text, so a mismatch prints readable bytes.
    EXPECT_EQ(tavonpeer::ToHex(vecWant), tavonpeer::ToHex(record.vecLogin));
    EXPECT_TRUE(record.bLoginVerified);
    EXPECT_TRUE(record.vecDeviations.empty()) << record.vecDeviations.front();
    EXPECT_EQ(static_cast<uint64_t>(contentloginvector::ci64Now), record.u64ClientTime);
    // One bracket and no discard: a ticket that worked stays in the source for later log-ins.
    EXPECT_EQ(1, Tickets().m_nBegin);
    EXPECT_EQ(1, Tickets().m_nEnd);
    EXPECT_EQ(0, Tickets().m_nDiscard);
    EXPECT_EQ("alice", Tickets().m_sUser);
}

TEST_F(ContentServerTest, LoginWithFreshRandomAndClockVerifiesAtTheServer)
{
    // Two log-ins: the server checks each MAC and authenticator under the key it issued, and
    // the two messages differ because each has a fresh IV.
    Connect();
    Connect();
    const std::vector<SContentRecord> vecRecords = Finished(2);
    ASSERT_EQ(2u, vecRecords.size());
    for (const SContentRecord& record : vecRecords)
    {
        EXPECT_TRUE(record.bLoginVerified);
        EXPECT_EQ(cuAppId, record.u32AppId);
        EXPECT_EQ(cuAppVersion, record.u32AppVersion);
        EXPECT_EQ("acme", record.sAccountName);
        EXPECT_EQ("alice", record.sUserName);
    }
    EXPECT_NE(vecRecords[0].vecLogin, vecRecords[1].vecLogin);
}

TEST_F(ContentServerTest, EveryFailedAttemptTakesAFreshTicketAndFiveEndTheLogin)
{
    struct SCase
    {
        const char* szName;
        tavonpeer::EContentAction eAction;
        Bytes vecClientSent; // per connection, when the exchange ends early
    };
    // An empty byte list means that the received bytes are not compared for that case. Only a
    // refusal at the first step stops the client at a fixed point: the four opening zeros and one
    // more byte.
    const SCase aCases[] = {
        {"version refused", tavonpeer::eContentRefuseVersion, HexBytes("00 00 00 00 00")},
        {"closed during the log-in", tavonpeer::eContentCloseInLogin, Bytes()},
        {"log-in status 0", tavonpeer::eContentLoginStatus0, Bytes()},
        {"reset at once", tavonpeer::eContentRefuse, Bytes()},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szName);
        m_Peer.Clear();
        // Assigning a new object resets counters, flags and images in place, while the pointer the
        // connections share stays the same.
        Tickets() = CTicketList();
        // One ticket more than the five attempts need. If the list ran dry, the log-in would end
        // with the ticket error instead of the rejection expected here.
        Tickets().m_vecImages.assign(6, recordbuilders::BuildTicket(m_Ticket));
        // One script is used per connection, so five of them cover the five attempts.
        for (int n = 0; n < 5; ++n)
            m_Peer.PushScript(SContentScript(testCase.eAction));
        EXPECT_EQ("Content Server rejected login",
                  FailureText<std::runtime_error>([&] { Connect(); }));
        const std::vector<SContentRecord> vecRecords = Finished(5);
        EXPECT_EQ(5u, vecRecords.size());
        // Each attempt fetched a ticket and discarded it, yet EndAccess ran once: the bracket
        // spans the whole log-in, not the single attempt.
        EXPECT_EQ(5, Tickets().m_nDiscard);
        EXPECT_EQ(5, Tickets().m_nGet);
        EXPECT_EQ(1, Tickets().m_nEnd);
        if (!testCase.vecClientSent.empty())
        {
            for (const SContentRecord& record : vecRecords)
                EXPECT_EQ(tavonpeer::ToHex(testCase.vecClientSent), tavonpeer::ToHex(record.vecReceived));
        }
    }

    // Four failures, then a server that takes the log-in: the fifth attempt holds.
    m_Peer.Clear();
    Tickets() = CTicketList();
    Tickets().m_vecImages.assign(6, recordbuilders::BuildTicket(m_Ticket));
    for (int n = 0; n < 4; ++n)
        m_Peer.PushScript(SContentScript(tavonpeer::eContentLoginStatus0));
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    // Four discards belong to the four failures. The fifth ticket was accepted and is kept.
    EXPECT_EQ(4, Tickets().m_nDiscard);
    EXPECT_EQ(cuFingerprint, pConnection->GetManifestFingerprint());
}

TEST_F(ContentServerTest, UnreachableServerGivesUpAfterFiveConnectsWithCode5)
{
    // A port that nobody listens on any more.
    CContentServerPeer gone;
    // Started only to be given a port and then stopped, so that a connect to this port finds no
    // listener.
    gone.Start();
    m_Ticket.u16ContentServerPort = gone.GetPort();
    gone.Stop();
    // The port is part of the ticket, so the images are rebuilt; those from SetUp still name the
    // running peer.
    Tickets().m_vecImages.assign(6, recordbuilders::BuildTicket(m_Ticket));
    uint32_t u32Code = 0;
    try
    {
        Connect();
        ADD_FAILURE() << "connected";
    }
    catch (const common::CCommConnectException& e)
    {
        // Five gets and five discards below show that a failed connect costs a ticket just as a
        // refused log-in does.
        u32Code = e.GetErrorCode();
    }
    EXPECT_EQ(5u, u32Code);
    EXPECT_EQ(5, Tickets().m_nGet);
    EXPECT_EQ(5, Tickets().m_nDiscard);
    EXPECT_EQ(1, Tickets().m_nEnd);
}

TEST_F(ContentServerTest, NoTicketOrNoUserEndsTheLoginAtOnce)
{
    // The source throws inside the bracket. EndAccess must still be called, or the next
    // BeginAccess would find the bracket open.
    Tickets().m_vecImages.clear();
    EXPECT_EQ("Failed to get valid content ticket", FailureText<std::runtime_error>([&] { Connect(); }));
    EXPECT_EQ(1, Tickets().m_nEnd);

    Tickets().m_bUserValid = false;
    EXPECT_EQ("User's key expired", FailureText<std::runtime_error>([&] { Connect(); }));
    // The counters were not reset, so this 1 is from the first half: a refused user ends the
    // log-in before BeginAccess is reached.
    EXPECT_EQ(1, Tickets().m_nBegin);
    EXPECT_EQ(0u, m_Peer.NumConnections());
}

// A log-in the server cannot verify is refused, never served: a client that sealed it under
// the wrong key or for other names fails to connect, so a regression fails its own test.
TEST_F(ContentServerTest, ALoginTheServerCannotVerifyIsRefused)
{
    struct SCase
    {
        const char* szName;
        std::function<void(tavonpeer::SIssuedTicket&)> fnSkew;
        const char* szDeviation;
    };
    // The key case flips the lowest bit of the first key byte, the smallest change there is. The
    // name cases leave the key right, so the MAC matches and the comparison of names has to catch
    // them.
    const SCase aCases[] = {
        {"sealed under another key",
         [](tavonpeer::SIssuedTicket& issued) { issued.sSessionKey[0] = static_cast<char>(issued.sSessionKey[0] ^ 1); },
         "log-in: MAC does not match"},
        {"for another user",
         [](tavonpeer::SIssuedTicket& issued) { issued.sUserName = "mallory"; },
         "log-in: names differ from the ticket's"},
        {"for another account",
         [](tavonpeer::SIssuedTicket& issued) { issued.sAccountName = "umbrel"; },
         "log-in: names differ from the ticket's"},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szName);
        // Only the server's copy is skewed. The client's images come from the unchanged m_Ticket,
        // so the client behaves normally and the two sides disagree.
        tavonpeer::SIssuedTicket issued = IssuedTicket();
        testCase.fnSkew(issued);
        m_Peer.IssueTicket(issued);
        m_Peer.Clear();
        Tickets() = CTicketList();
        Tickets().m_vecImages.assign(6, recordbuilders::BuildTicket(m_Ticket));

        EXPECT_EQ("Content Server rejected login", FailureText<std::runtime_error>([&] { Connect(); }));
        const std::vector<SContentRecord> vecRecords = Finished(5);
        ASSERT_EQ(5u, vecRecords.size());
        for (const SContentRecord& record : vecRecords)
        {
            EXPECT_FALSE(record.bLoginVerified);
            // ASSERT, because front() on an empty list is undefined.
            ASSERT_FALSE(record.vecDeviations.empty());
            EXPECT_EQ(testCase.szDeviation, record.vecDeviations.front());
            // Nothing was asked after the refusal.
            EXPECT_TRUE(record.vecRequests.empty());
        }
        EXPECT_EQ(5, Tickets().m_nDiscard);
    }
}

// ---------------------------------------------------------------------------------------------
// Manifest, checksum table, purge list

TEST_F(ContentServerTest, ManifestAndChecksumTableArriveWhole)
{
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    uint8_t* pBlock = nullptr;
    uint32_t uSize = 0;
    pConnection->GetManifest(&pBlock, &uSize);
    EXPECT_EQ(m_sManifest, std::string(reinterpret_cast<char*>(pBlock), uSize));
    // The block belongs to the caller and is given back with free, not delete. The same holds for
    // the checksum table and the purge list.
    free(pBlock);
    pBlock = nullptr;
    pConnection->GetChecksumTable(&pBlock, &uSize);
    EXPECT_EQ(m_sChecksumTable, std::string(reinterpret_cast<char*>(pBlock), uSize));
    free(pBlock);
    // Ends the connection, so that Finished can see the exchange as complete.
    pConnection.reset();
    const std::vector<SContentRecord> vecRecords = Finished(1);
    ASSERT_EQ(2u, vecRecords[0].vecRequests.size());
    // Both requests are a single command byte without arguments: 02 asks for the manifest and 04
    // for the checksum table.
    EXPECT_EQ(HexBytes("02"), vecRecords[0].vecRequests[0]);
    EXPECT_EQ(HexBytes("04"), vecRecords[0].vecRequests[1]);
}

TEST_F(ContentServerTest, PurgeListReplies)
{
    struct SCase
    {
        const char* szReply;
        bool bBlock;
        std::vector<uint32_t> vecIds;
        bool bPurgeAll;
    };
    // Replies 02 and 03 stand alone. Otherwise a four-byte count follows with its high byte first,
    // then the ids with their low byte first: in the last row 00 00 00 02 is two ids, and 04 03 02
    // 01 is read as 0x01020304. A count of 0 gives no block at all.
    const SCase aCases[] = {
        {"02", true, {}, true},
        {"03", false, {}, false},
        {"01 00 00 00 00", false, {}, false},
        {"01 00 00 00 01 01 00 00 00", true, {1}, false},
        {"07 00 00 00 02 01 00 00 00 04 03 02 01", true, {1, 0x01020304}, false},
    };
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    uint32_t uVersion = 100;
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szReply);
        m_Peer.SetPurgeReply(++uVersion, HexBytes(testCase.szReply));
        // The outputs start with values that no case expects, so a call that leaves the pointer or
        // the count unwritten is noticed.
        uint32_t* pIds = reinterpret_cast<uint32_t*>(1);
        uint32_t uCount = 99;
        bool bPurgeAll = false;
        pConnection->GetVersionChangePurgeList(uVersion, &pIds, &uCount, &bPurgeAll);
        EXPECT_EQ(testCase.bBlock, pIds != nullptr);
        EXPECT_EQ(testCase.vecIds.size(), uCount);
        for (uint32_t u = 0; u < uCount && pIds != nullptr; ++u)
            EXPECT_EQ(testCase.vecIds[u], pIds[u]);
        EXPECT_EQ(testCase.bPurgeAll, bPurgeAll);
        free(pIds);
    }
    pConnection.reset();
    const std::vector<SContentRecord> vecRecords = Finished(1);
    ASSERT_EQ(5u, vecRecords[0].vecRequests.size());
    // The first case asks with version 101, which is 0x65, sent after command 03 with its high
    // byte first.
    EXPECT_EQ(HexBytes("03 00 00 00 65"), vecRecords[0].vecRequests[0]);
}

TEST_F(ContentServerTest, RefusedShortOrOversizedRepliesAreTheCommandsFailures)
{
    enum ECommand { eManifest, eChecksums, ePurge };
    struct SCase
    {
        ECommand eCommand;
        const char* szReply;
        const char* szText;
    };
    // The short replies promise more than they send: a manifest size of 0x10 is followed by 3
    // bytes, and a purge count of 2 by one id. In the row with 0x40000001 ids, 4 times the count
    // is 0x100000004, whose low 32 bits are 4. Exactly one id follows, so a wrapped size would
    // look like a complete reply.
    const SCase aCases[] = {
        {eManifest, "00", "Server refused manifest request"},
        {eManifest, "01 00 00 00 00", "Server returned illegal manifest size"},
        // Above the cap: refused before any allocation.
        {eManifest, "01 04 00 00 01", "Server returned illegal manifest size"},
        {eManifest, "01 00 00 00 10 01 02 03", "Failed to get manifest from server"},
        {eChecksums, "00", "Failed to get manifest from server"},
        {eChecksums, "01 ff ff ff ff", "Failed to get manifest from server"},
        {eChecksums, "01 00 00 00 08 01 02", "Failed to get manifest from server"},
        {ePurge, "00", "Failed to get diff manifest from server"},
        // 4N would wrap to 4 bytes in 32 bits.
        {ePurge, "01 40 00 00 01 01 00 00 00", "Failed to get diff manifest from server"},
        {ePurge, "01 00 00 00 02 01 00 00 00", "Failed to get diff manifest from server"},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szReply);
        Tickets().m_vecImages.assign(2, recordbuilders::BuildTicket(m_Ticket));
        m_Peer.PushScript(SContentScript(tavonpeer::eContentReplyBytes, 0, HexBytes(testCase.szReply)));
        std::unique_ptr<CContentServerConnection> pConnection = Connect();
        uint8_t* pBlock = nullptr;
        uint32_t* pIds = nullptr;
        uint32_t uSize = 0;
        bool bAll = false;
        EXPECT_EQ(testCase.szText, FailureText<std::runtime_error>([&] {
                      if (testCase.eCommand == eManifest)
                          pConnection->GetManifest(&pBlock, &uSize);
                      else if (testCase.eCommand == eChecksums)
                          pConnection->GetChecksumTable(&pBlock, &uSize);
                      else
                          pConnection->GetVersionChangePurgeList(1, &pIds, &uSize, &bAll);
                  }));
        // After a failure the out pointers are still null, so a caller has nothing to free.
        EXPECT_EQ(nullptr, pBlock);
        EXPECT_EQ(nullptr, pIds);
    }
}

TEST_F(ContentServerTest, ChecksumTableOfSizeZeroReturnsNoBlock)
{
    m_Peer.SetChecksumTable("");
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    uint8_t* pBlock = nullptr;
    uint32_t uSize = 77;
    pConnection->GetChecksumTable(&pBlock, &uSize);
    EXPECT_EQ(nullptr, pBlock);
    // With an empty table neither output is written, so callers must set the size themselves and
    // go by the pointer.
    EXPECT_EQ(77u, uSize);
}

// ---------------------------------------------------------------------------------------------
// Reads

namespace {

// The application range lies inside the block range. What precedes it is the head, uAppOffset -
// uBlockOffset bytes long, and what follows is the tail. Both go into a spill buffer of
// uBlockLength - uAppLength bytes.
struct SPlacementCase
{
    const char* szName;
    uint32_t uBlockOffset;
    uint32_t uBlockLength;
    uint32_t uAppOffset;
    uint32_t uAppLength;
    uint32_t uDeliverAtMost; // 0: as much as the file has
};

// What the buffers must hold, worked out from the file alone.
void ExpectPlacement(const std::string& sFile, const SPlacementCase& c, const std::string& sApp,
                     const std::string& sSpill, uint32_t uRead)
{
    // The comparison comes first because the subtraction is unsigned: an offset past the end of
    // the file would otherwise wrap to a huge length.
    const uint32_t uInFile = c.uBlockOffset >= sFile.size()
                                 ? 0
                                 : std::min<uint32_t>(c.uBlockLength, static_cast<uint32_t>(sFile.size()) - c.uBlockOffset);
    const uint32_t uT = c.uDeliverAtMost != 0 ? std::min(uInFile, c.uDeliverAtMost) : uInFile;
    EXPECT_EQ(uT, uRead);
    // The offset is clamped since substr throws when it starts beyond the end of the string.
    const std::string sDelivered = sFile.substr(std::min<size_t>(c.uBlockOffset, sFile.size()), uT);
    const uint32_t uHead = c.uAppOffset - c.uBlockOffset;
    // 0xEE marks bytes that were not written, so a write outside the delivered range shows as
    // well.
    std::string sWantApp(c.uAppLength, '\xEE');
    std::string sWantSpill(c.uBlockLength - c.uAppLength, '\xEE');
    // Head and tail lie next to each other in the spill buffer. With a head of 0x100 and 0x100
    // wanted bytes, delivered byte 0x80 goes to spill 0x80, byte 0x180 to application 0x80, and
    // byte 0x300 to spill 0x200.
    for (uint32_t u = 0; u < uT; ++u)
    {
        if (u < uHead)
            sWantSpill[u] = sDelivered[u];
        else if (u < uHead + c.uAppLength)
            sWantApp[u - uHead] = sDelivered[u];
        else
            sWantSpill[u - c.uAppLength] = sDelivered[u];
    }
    // Compared inside EXPECT_TRUE, so a failure does not print whole buffers.
    EXPECT_TRUE(sWantApp == sApp) << "application buffer differs";
    EXPECT_TRUE(sWantSpill == sSpill) << "spill buffer differs";
}

} // namespace

TEST_F(ContentServerTest, ReadPlacesHeadApplicationRangeAndTailByteForByte)
{
    // The short answers are cut at chosen points. With a head of 0x7C00 and 0x200 wanted, the
    // wanted range ends at 0x7E00: 0x7F00 bytes fill it and leave 0x100 for the tail, while 0x7D00
    // bytes fill only half of it. The last block starts at 0x18000, so 0x1234 bytes remain in the
    // file.
    const SPlacementCase aCases[] = {
        {"block range is the application range", 0, 0x8000, 0, 0x8000, 0},
        {"head 0x100, wanted 0x100, tail 0x7E00", 0x8000, 0x8000, 0x8100, 0x100, 0},
        {"wanted range across two chunks", 0, 0x10000, 0x7F00, 0x200, 0},
        {"last block of the file is short", 0x18000, 0x8000, 0x18010, 0x100, 0},
        {"short answer shortens the tail first", 0x8000, 0x8000, 0x8000 + 0x7C00, 0x200, 0x7F00},
        {"short answer into the wanted range", 0x8000, 0x8000, 0x8000 + 0x7C00, 0x200, 0x7D00},
        {"less than the head: nothing wanted arrives", 0x8000, 0x8000, 0x8100, 0x100, 0x80},
        {"nothing beyond the end of the file", 0x20000, 0x8000, 0x20000, 0x10, 0},
    };
    for (bool bCompressed : {false, true})
    {
        m_Peer.SetCompressed(bCompressed);
        for (const SPlacementCase& c : aCases)
        {
            SCOPED_TRACE(std::string(c.szName) + (bCompressed ? ", zlib chunks" : ", raw chunks"));
            m_Peer.Clear();
            Tickets().m_vecImages.assign(2, recordbuilders::BuildTicket(m_Ticket));
            if (c.uDeliverAtMost != 0)
                m_Peer.PushScript(SContentScript(tavonpeer::eContentDeliverShort, c.uDeliverAtMost));
            std::unique_ptr<CContentServerConnection> pConnection = Connect();
            std::string sApp(c.uAppLength, '\xEE');
            std::string sSpill(c.uBlockLength - c.uAppLength, '\xEE');
            // A value that no case yields, so a read that delivers nothing still has to store 0.
            uint32_t uRead = 12345;
            // When the application range is the whole block range there is nothing to spill, and a
            // null spill buffer is allowed.
            pConnection->ReadForPreloader(m_uBigFileId, reinterpret_cast<uint8_t*>(&sApp[0]), c.uAppOffset,
                                          c.uAppLength, sSpill.empty() ? nullptr : reinterpret_cast<uint8_t*>(&sSpill[0]),
                                          c.uBlockOffset, c.uBlockLength, &uRead);
            ExpectPlacement(BigFile(), c, sApp, sSpill, uRead);
            pConnection.reset();
            const std::vector<SContentRecord> vecRecords = Finished(1);
            ASSERT_EQ(1u, vecRecords[0].vecRequests.size());
            // Command 5, then file id, block offset and block length as four bytes each, high byte
            // first: 0x8000 becomes 00 00 80 00. The id is written as one byte behind three zeros,
            // which holds for ids below 256. The application range does not appear on the wire.
            Bytes vecWant{5, 0, 0, 0, static_cast<uint8_t>(m_uBigFileId)};
            for (uint32_t u : {c.uBlockOffset, c.uBlockLength})
                for (int n = 3; n >= 0; --n)
                    vecWant.push_back(static_cast<uint8_t>(u >> (8 * n)));
            EXPECT_EQ(tavonpeer::ToHex(vecWant), tavonpeer::ToHex(vecRecords[0].vecRequests[0]));
        }
    }
}

TEST_F(ContentServerTest, PlainReadRequestIsTheProtocolsByteForByte)
{
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    std::string sBuffer(0x8000, '\0');
    uint32_t uRead = 0;
    // Read takes one range for both purposes and needs no spill buffer. Offset and length are
    // equal here, so both encode as 00 00 80 00.
    pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0x8000, 0x8000, &uRead);
    EXPECT_EQ(0x8000u, uRead);
    EXPECT_TRUE(BigFile().substr(0x8000, 0x8000) == sBuffer);
    pConnection.reset();
    const std::vector<SContentRecord> vecRecords = Finished(1);
    char szWant[64];
    snprintf(szWant, sizeof(szWant), "05 00 00 00 %02x 00 00 80 00 00 00 80 00", m_uBigFileId);
    EXPECT_EQ(HexBytes(szWant), vecRecords[0].vecRequests.at(0));
}

TEST_F(ContentServerTest, ReadArgumentsThatCannotBePlacedAreRefusedBeforeSending)
{
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    std::string sBuffer(0x10000, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(&sBuffer[0]);
    uint32_t uRead = 0;
    // The first read starts at 0x100 and the second has length 0. The third wants a range with a
    // head of 0x100 but offers no spill buffer, and the last ends at 0x7F00 + 0x200 = 0x8100, past
    // the block's 0x8000.
    EXPECT_THROW(pConnection->Read(1, p, 0x100, 0x100, &uRead), std::invalid_argument);       // not aligned
    EXPECT_THROW(pConnection->Read(1, p, 0, 0, &uRead), std::invalid_argument);               // nothing wanted
    EXPECT_THROW(pConnection->ReadForPreloader(1, p, 0x100, 0x100, nullptr, 0, 0x8000, &uRead),
                 std::invalid_argument);                                                        // no spill buffer
    EXPECT_THROW(pConnection->ReadForPreloader(1, p, 0x7F00, 0x200, p, 0, 0x8000, &uRead),
                 std::invalid_argument);                                                        // past the block range
    pConnection.reset();
    const std::vector<SContentRecord> vecRecords = Finished(1);
    // The log-in went through, but no request followed it: bad arguments are caught before they
    // can disturb the link.
    EXPECT_TRUE(vecRecords[0].vecRequests.empty());
}

TEST_F(ContentServerTest, RefusedReadIsNotRetriedEvenWithTheEndlessFlag)
{
    m_Peer.PushScript(SContentScript(tavonpeer::eContentReadStatus0));
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    std::string sBuffer(0x8000, '\xEE');
    uint32_t uRead = 9;
    // SetUp has left the endless flag set, and the peer would serve a second request. A retry
    // would therefore succeed and the result would be "no exception".
    EXPECT_EQ("Server aborted invalid read", FailureText<CContentServerConnection::CInvalidReadException>([&] {
                  pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x8000, &uRead);
              }));
    EXPECT_EQ(std::string(0x8000, '\xEE'), sBuffer);
    // The link is still good for the next read.
    pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x8000, &uRead);
    EXPECT_TRUE(BigFile().substr(0, 0x8000) == sBuffer);
    // A single connection for both reads shows that the refusal did not cost the link.
    EXPECT_EQ(1u, m_Peer.NumConnections());
}

TEST_F(ContentServerTest, BrokenRepliesFailBeforeCopyingAndAreRetriedOnceWithTheFlagClear)
{
    // With the flag clear a read is retried once, so a fault scripted twice reaches the caller
    // instead of being retried further.
    CContentServerConnection::DisableEndlessReadRetry();
    struct SCase
    {
        const char* szName;
        tavonpeer::EContentAction eAction;
        bool bCompressed;
        uint32_t uCount;
        const char* szText; // what the caller sees when the retry meets the same fault
    };
    // The texts are compared as prefixes. The compressed flag picks the area a chunk is checked
    // against, which is why the oversized chunk has a different message for raw and for zlib.
    const SCase aCases[] = {
        {"drop mid-reply", tavonpeer::eContentDropMidRead, false, 7, "Connection Closed by Peer"},
        {"short chunk", tavonpeer::eContentShortChunk, false, 0, "Connection Closed by Peer"},
        {"short zlib chunk", tavonpeer::eContentShortChunk, true, 0, "Connection Closed by Peer"},
        {"oversized raw chunk", tavonpeer::eContentOversizedChunk, false, 0,
         "ProtocolError - Raw chunk larger than a compression block"},
        {"oversized zlib chunk", tavonpeer::eContentOversizedChunk, true, 0,
         "ProtocolError - Compressed chunk larger than its area"},
        {"bad zlib data", tavonpeer::eContentBadZlib, false, 0, "Compression Failure"},
        {"more than the block length", tavonpeer::eContentDeliverMore, false, 0,
         "ProtocolError - Server delivered more than the block length"},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szName);
        m_Peer.SetCompressed(testCase.bCompressed);

        // The fault once: the read reconnects, logs in again and succeeds.
        m_Peer.Clear();
        Tickets().m_vecImages.assign(4, recordbuilders::BuildTicket(m_Ticket));
        m_Peer.PushScript(SContentScript(testCase.eAction, testCase.uCount));
        std::unique_ptr<CContentServerConnection> pConnection = Connect();
        std::string sBuffer(0x10000, '\xEE');
        uint32_t uRead = 0;
        pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x10000, &uRead);
        EXPECT_EQ(0x10000u, uRead);
        EXPECT_TRUE(BigFile().substr(0, 0x10000) == sBuffer);
        pConnection.reset();
        // The first record is the broken exchange, the second the reconnect with its own verified
        // log-in.
        std::vector<SContentRecord> vecRecords = Finished(2);
        ASSERT_EQ(2u, vecRecords.size());
        EXPECT_TRUE(vecRecords[1].bLoginVerified);

        // The fault twice: the caller gets it, and a refused reply copied nothing.
        m_Peer.Clear();
        Tickets().m_vecImages.assign(4, recordbuilders::BuildTicket(m_Ticket));
        // One script for the first connection and one for the reconnect, since a script is used up
        // by its connection.
        m_Peer.PushScript(SContentScript(testCase.eAction, testCase.uCount));
        m_Peer.PushScript(SContentScript(testCase.eAction, testCase.uCount));
        pConnection = Connect();
        sBuffer.assign(0x10000, '\xEE');
        EXPECT_EQ(testCase.szText, FailureText<common::CCommException>([&] {
                      pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x10000, &uRead);
                  }).substr(0, strlen(testCase.szText)));
        // The two excluded faults cut the link partway through the data, so bytes may have been
        // placed before the read failed. The others are found before a chunk is copied, and the
        // buffer must keep its fill.
        if (testCase.eAction != tavonpeer::eContentDropMidRead && testCase.eAction != tavonpeer::eContentShortChunk)
        {
            EXPECT_EQ(std::string(0x10000, '\xEE'), sBuffer);
        }
        EXPECT_EQ(2u, m_Peer.NumConnections());
    }
}

TEST_F(ContentServerTest, ReadRetryRoundsWithTheFlagSetAndOneRetryWithItClear)
{
    for (bool bEndless : {true, false})
    {
        SCOPED_TRACE(bEndless ? "flag set" : "flag clear");
        if (bEndless)
            CContentServerConnection::EnableEndlessReadRetry();
        else
            CContentServerConnection::DisableEndlessReadRetry();
        m_Peer.Clear();
        Tickets().m_vecImages.assign(8, recordbuilders::BuildTicket(m_Ticket));
        // Three faults in a row. With the flag set, connections 1 to 3 drop and the fourth
        // delivers, after rounds 1, 2 and 3. With it clear, the read gives up after the second
        // connection and the third script is left over.
        m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
        m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
        m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
        std::unique_ptr<CContentServerConnection> pConnection = Connect();
        std::vector<uint32_t> vecRounds;
        pConnection->SetReadRetryObserver([&](uint32_t uRound) { vecRounds.push_back(uRound); });
        std::string sBuffer(0x8000, '\0');
        uint32_t uRead = 0;
        if (bEndless)
        {
            pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x8000, &uRead);
            EXPECT_TRUE(BigFile().substr(0, 0x8000) == sBuffer);
            EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), vecRounds);
            EXPECT_EQ(4u, m_Peer.NumConnections());
        }
        else
        {
            EXPECT_THROW(pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x8000, &uRead),
                         common::CCommException);
            // The single retry made with the flag clear is not reported as a round.
            EXPECT_TRUE(vecRounds.empty());
            EXPECT_EQ(2u, m_Peer.NumConnections());
        }
    }
}

// A server that took a new build while the client was away reports another fingerprint at the
// next log-in: the connection takes it and goes on, with no assertion on the server's value.
TEST_F(ContentServerTest, FingerprintThatChangesBetweenLoginsIsTaken)
{
    m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    EXPECT_EQ(cuFingerprint, pConnection->GetManifestFingerprint());
    // Changed after the first log-in, so the new fingerprint can reach the client only through the
    // log-in that follows the dropped read.
    m_Peer.SetManifest(m_sManifest, cuFingerprint + 1);
    std::string sBuffer(0x8000, '\0');
    uint32_t uRead = 0;
    pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x8000, &uRead);
    EXPECT_TRUE(BigFile().substr(0, 0x8000) == sBuffer);
    EXPECT_EQ(2u, m_Peer.NumConnections());
    EXPECT_EQ(cuFingerprint + 1, pConnection->GetManifestFingerprint());
}

TEST_F(ContentServerTest, FailedLoginDuringTheRetryLeavesNoConnection)
{
    CContentServerConnection::DisableEndlessReadRetry();
    m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
    // Five refusals use up the attempts of the log-in made by the retry, which therefore ends in
    // the rejection and not in the read's own fault.
    for (int n = 0; n < 5; ++n)
        m_Peer.PushScript(SContentScript(tavonpeer::eContentLoginStatus0));
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    std::string sBuffer(0x8000, '\0');
    uint32_t uRead = 0;
    uint8_t* p = reinterpret_cast<uint8_t*>(&sBuffer[0]);
    EXPECT_EQ("Content Server rejected login",
              FailureText<std::runtime_error>([&] { pConnection->Read(m_uBigFileId, p, 0, 0x8000, &uRead); }));
    // The failed log-in left the connection without a link. A further read reports that at once
    // and does not start a new log-in.
    EXPECT_EQ("Failed to connect", FailureText<common::CCommConnectException>([&] {
                  pConnection->Read(m_uBigFileId, p, 0, 0x8000, &uRead);
              }).substr(0, 17));
    // One connection for the dropped read and five for the refused attempts. The second read added
    // none.
    EXPECT_EQ(6u, m_Peer.NumConnections());
}

TEST_F(ContentServerTest, EndlessRetryEndsWhenItsOwnerOrTheProgramStopsIt)
{
    for (bool bWholeProgram : {false, true})
    {
        SCOPED_TRACE(bWholeProgram ? "program" : "owner");
        m_Peer.Clear();
        Tickets().m_vecImages.assign(2, recordbuilders::BuildTicket(m_Ticket));
        m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
        // The full pause: the stop must cut it short, not wait it out.
        std::unique_ptr<CContentServerConnection> pConnection = Connect(CContentServerConnection::cuDefaultReadRetryPauseMs);
        std::promise<void> firstRound;
        pConnection->SetReadRetryObserver([&](uint32_t uRound) {
            // Set in round 1 only, because a promise throws when its value is set twice.
            if (uRound == 1)
                firstRound.set_value();
        });
        std::string sBuffer(0x8000, '\0');
        // The read runs on its own thread, since it stays in the retry pause until this thread
        // stops it.
        std::future<std::string> result = std::async(std::launch::async, [&] {
            uint32_t uRead = 0;
            return FailureText<common::CCommException>([&] {
                pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x8000, &uRead);
            });
        });
        // Waiting for the first round makes sure that the stop meets a read already in its retry
        // loop and not one that has yet to fail.
        ASSERT_EQ(std::future_status::ready, firstRound.get_future().wait_for(std::chrono::seconds(30)));
        if (bWholeProgram)
            CContentServerConnection::StopAllReadRetries();
        else
            pConnection->StopReadRetry();
        ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::milliseconds(4000)));
        // The stopped read reports the fault that started the retrying, not an error of its own
        // for the stop. 25 is the length of the expected text.
        EXPECT_EQ("Connection Closed by Peer", result.get().substr(0, 25));
        // The stop came during the pause, so the reconnect was not attempted.
        EXPECT_EQ(1u, m_Peer.NumConnections());
    }
}

// AbortReads reaches the link without the connection's lock, which a reconnect holds while it
// lets go of the broken link (a close of its socket can take long; here it is held on
// purpose): the window's thread, which aborts, must not wait for it. The read then ends.
TEST_F(ContentServerTest, AbortReadsReturnsAtOnceWhileAReconnectHoldsTheLink)
{
    m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    HANDLE hHolding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hHolding != nullptr && hRelease != nullptr);
    std::atomic<bool> bHeldOnce{false};
    pConnection->SetLinkDropObserver([&] {
        // Only the first drop is held. Later ones, such as when the connection is destroyed, pass
        // straight through and do not wait for an event.
        if (bHeldOnce.exchange(true))
            return;
        SetEvent(hHolding);
        // The limit of 10 seconds lets the reader go on even if the release does not come.
        WaitForSingleObject(hRelease, 10000);
    });
    std::string sBuffer(0x8000, '\0');
    std::future<std::string> result = std::async(std::launch::async, [&] {
        uint32_t uRead = 0;
        return FailureText<common::CCommException>([&] {
            pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x8000, &uRead);
        });
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hHolding, 30000)) << "the read did not reconnect";
    // Run on another thread so that a blocked AbortReads can be measured. Called directly, it
    // would hold up this thread, which has to set hRelease.
    std::future<void> aborted = std::async(std::launch::async, [&] { pConnection->AbortReads(); });
    // The 2 seconds are well below the 10 that the link can be held, so an AbortReads that waits
    // for the hold cannot pass as immediate.
    const bool bAtOnce = aborted.wait_for(std::chrono::milliseconds(2000)) == std::future_status::ready;
    // Released before the result is checked, so the reader and a waiting AbortReads can finish
    // whatever the outcome.
    SetEvent(hRelease);
    EXPECT_TRUE(bAtOnce) << "AbortReads waited for the reconnect's hold on the link";
    aborted.get();
    ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10))) << "the read went on after the abort";
    EXPECT_NE("no exception", result.get());
    // The connection goes before the handles, because its observer refers to them.
    pConnection.reset();
    CloseHandle(hHolding);
    CloseHandle(hRelease);
}

// A server outage longer than the socket time-out: the reader waits it out with the flag set
// and gets its bytes once the server is back.
TEST_F(ContentServerTest, EndlessRetryOutlastsTheSocketTimeOut)
{
    m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
    m_Peer.PushScript(SContentScript(tavonpeer::eContentDropMidRead, 3));
    std::unique_ptr<CContentServerConnection> pConnection = Connect(20);
    // Shortened after the log-in, so only the read and its retries run under the 500 ms limit.
    common::SetSocketTimeoutMs(500);
    std::vector<uint32_t> vecRounds;
    // The observer runs between the tries on the reading thread. Sleeping 700 ms in round 1
    // exceeds the 500 ms time-out, after which the longer limit is put back for the tries that
    // follow.
    pConnection->SetReadRetryObserver([&](uint32_t uRound) {
        vecRounds.push_back(uRound);
        // The outage outlasts the socket time-out that bounds each try.
        if (uRound == 1)
            Sleep(700);
        common::SetSocketTimeoutMs(10000);
    });
    std::string sBuffer(0x8000, '\0');
    uint32_t uRead = 0;
    pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 0x8000, &uRead);
    EXPECT_TRUE(BigFile().substr(0, 0x8000) == sBuffer);
    // Two dropped connections make two rounds, and the third connection delivers.
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), vecRounds);
    EXPECT_EQ(3u, m_Peer.NumConnections());
}

// Chunks that contradict the reply around them: an empty one (raw, or packed to nothing) would
// place nothing and leave the read waiting for more; one longer than the delivered length may
// not write past that length.
TEST_F(ContentServerTest, ChunksThatPlaceNothingOrRunPastTheDeliveredLength)
{
    CContentServerConnection::DisableEndlessReadRetry();
    // A reply starts with status 01 and the delivered length, here 0x10. Each chunk then has a
    // four-byte kind, 0 for raw and 1 for zlib, and its own length. The raw chunk has length 0,
    // while the zlib one has 8 bytes that unpack to none.
    const struct
    {
        const char* szName;
        const char* szReply;
    } aEmptyChunks[] = {
        {"raw chunk of no bytes", "01 00 00 00 10 00 00 00 00 00 00 00 00"},
        // zlib's stream of no bytes (78 9c 03 00 00 00 00 01).
        {"zlib chunk of nothing", "01 00 00 00 10 00 00 00 01 00 00 00 08 78 9c 03 00 00 00 00 01"},
    };
    for (const auto& testCase : aEmptyChunks)
    {
        SCOPED_TRACE(testCase.szName);
        m_Peer.Clear();
        Tickets().m_vecImages.assign(4, recordbuilders::BuildTicket(m_Ticket));
        // The same reply to the read and to its retry: the caller gets the fault.
        m_Peer.PushScript(SContentScript(tavonpeer::eContentReplyBytes, 0, HexBytes(testCase.szReply)));
        m_Peer.PushScript(SContentScript(tavonpeer::eContentReplyBytes, 0, HexBytes(testCase.szReply)));
        std::unique_ptr<CContentServerConnection> pConnection = Connect();
        std::string sBuffer(16, '\xEE');
        uint32_t uRead = 0;
        const std::string sText = "ProtocolError - Empty content chunk";
        EXPECT_EQ(sText, FailureText<common::CCommException>([&] {
                             pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 16, &uRead);
                         }).substr(0, sText.size()));
        // The promised 16 bytes did not arrive and the fill is untouched, so the fault was raised
        // before anything was placed.
        EXPECT_EQ(std::string(16, '\xEE'), sBuffer);
    }

    // 10 bytes delivered in a raw chunk of 16: the read ends with the 10, nothing after them.
    m_Peer.Clear();
    Tickets().m_vecImages.assign(2, recordbuilders::BuildTicket(m_Ticket));
    // The delivered length is 0x0a but the chunk holds 0x10 bytes. "abcdefghij" is copied and the
    // six letters after it are dropped, so the last six bytes of the buffer keep their fill.
    m_Peer.PushScript(SContentScript(tavonpeer::eContentReplyBytes, 0,
                                     HexBytes("01 00 00 00 0a 00 00 00 00 00 00 00 10 "
                                              "61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70")));
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    std::string sBuffer(16, '\xEE');
    uint32_t uRead = 0;
    pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0, 16, &uRead);
    EXPECT_EQ(10u, uRead);
    EXPECT_EQ(std::string("abcdefghij") + std::string(6, '\xEE'), sBuffer);
}

// ---------------------------------------------------------------------------------------------
// Reads kept flowing: requests out before their replies are read

TEST_F(ContentServerTest, ReadsOutComeBackInTheOrderTheyWentOnTheLink)
{
    for (bool bCompressed : {false, true})
    {
        SCOPED_TRACE(bCompressed ? "zlib chunks" : "raw chunks");
        m_Peer.Clear();
        m_Peer.SetCompressed(bCompressed);
        Tickets().m_vecImages.assign(2, recordbuilders::BuildTicket(m_Ticket));
        std::unique_ptr<CContentServerConnection> pConnection = Connect();
        // The second range runs past the end of the file: its reply is short.
        pConnection->SendRead(m_uBigFileId, 0, 0x8000);
        // Asks up to 0x28000 in a file of 0x19234 bytes, so the reply brings 0x11234 bytes, spread
        // over several chunks.
        pConnection->SendRead(m_uBigFileId, 0x8000, 0x20000);
        EXPECT_EQ(2u, pConnection->GetReadsOut());
        // At most two reads may be out. The refusal must come before sending, or the link would
        // carry a reply that no ReceiveRead expects; the count of three requests at the end
        // confirms that.
        EXPECT_THROW(pConnection->SendRead(m_uBigFileId, 0x28000, 0x8000), std::logic_error) << "a third is refused";
        std::string sFirst(0x8000, '\xEE');
        std::string sSecond(0x20000, '\xEE');
        uint32_t uRead = 0;
        // ReceiveRead takes no file or offset. Replies are matched to requests by order alone, so
        // each buffer must fit the oldest read still out.
        pConnection->ReceiveRead(reinterpret_cast<uint8_t*>(&sFirst[0]), &uRead);
        EXPECT_EQ(0x8000u, uRead);
        EXPECT_TRUE(BigFile().substr(0, 0x8000) == sFirst);
        pConnection->ReceiveRead(reinterpret_cast<uint8_t*>(&sSecond[0]), &uRead);
        EXPECT_EQ(BigFile().size() - 0x8000, uRead);
        EXPECT_TRUE(BigFile().substr(0x8000) == sSecond.substr(0, uRead));
        EXPECT_EQ(std::string(sSecond.size() - uRead, '\xEE'), sSecond.substr(uRead)) << "nothing past the reply";
        EXPECT_EQ(0u, pConnection->GetReadsOut());
        // With no read out this must throw at once; waiting for a reply would block, as the server
        // has nothing to send.
        EXPECT_THROW(pConnection->ReceiveRead(reinterpret_cast<uint8_t*>(&sFirst[0]), &uRead), std::logic_error);
        // The link is in step for an ordinary read after them.
        std::string sThird(0x8000, '\0');
        pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sThird[0]), 0x10000, 0x8000, &uRead);
        EXPECT_TRUE(BigFile().substr(0x10000, 0x8000) == sThird);
        pConnection.reset();
        const std::vector<SContentRecord> vecRecords = Finished(1);
        ASSERT_EQ(1u, vecRecords.size());
        char szWant[3][64];
        snprintf(szWant[0], sizeof(szWant[0]), "05 00 00 00 %02x 00 00 00 00 00 00 80 00", m_uBigFileId);
        snprintf(szWant[1], sizeof(szWant[1]), "05 00 00 00 %02x 00 00 80 00 00 02 00 00", m_uBigFileId);
        snprintf(szWant[2], sizeof(szWant[2]), "05 00 00 00 %02x 00 01 00 00 00 00 80 00", m_uBigFileId);
        ASSERT_EQ(3u, vecRecords[0].vecRequests.size());
        // The two sent reads and the ordinary one, in this order. The refused third SendRead left
        // no trace on the wire.
        for (size_t u = 0; u < 3; ++u)
            EXPECT_EQ(HexBytes(szWant[u]), vecRecords[0].vecRequests[u]) << u;
    }
}

// A refusal is the whole reply, so the replies behind it are read from the same link; a reply
// that breaks shuts the link, the replies behind it are lost, and the next ordinary read
// reconnects. A sender that stops early abandons what is out the same way.
TEST_F(ContentServerTest, AFailedReadOutShutsTheLinkUnlessTheServerOnlyRefusedIt)
{
    CContentServerConnection::DisableEndlessReadRetry();
    struct SCase
    {
        const char* szName;
        tavonpeer::EContentAction eAction; // of the first read; eContentServe: abandoned
        bool bLinkKept;
    };
    const SCase aCases[] = {
        {"refused", tavonpeer::eContentReadStatus0, true},
        {"dropped mid-reply", tavonpeer::eContentDropMidRead, false},
        {"not a zlib stream", tavonpeer::eContentBadZlib, false},
        {"abandoned", tavonpeer::eContentServe, false},
    };
    for (const SCase& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        m_Peer.Clear();
        m_Peer.SetCompressed(true);
        Tickets().m_vecImages.assign(4, recordbuilders::BuildTicket(m_Ticket));
        // Applies to the first connection. The reconnect after a broken link finds no script and
        // is served normally.
        m_Peer.PushScript(SContentScript(c.eAction, 100));
        std::unique_ptr<CContentServerConnection> pConnection = Connect();
        pConnection->SendRead(m_uBigFileId, 0, 0x8000);
        pConnection->SendRead(m_uBigFileId, 0x8000, 0x8000);
        std::string sBuffer(0x8000, '\xEE');
        uint32_t uRead = 0;
        if (c.eAction == tavonpeer::eContentServe)
            pConnection->AbandonReads();
        else
            EXPECT_ANY_THROW(pConnection->ReceiveRead(reinterpret_cast<uint8_t*>(&sBuffer[0]), &uRead));
        // The refusal takes the first read off the count and leaves the second. A broken or
        // abandoned link loses both, so the count must fall to 0, or a later read would wait for
        // replies that cannot come.
        EXPECT_EQ(c.bLinkKept ? 1u : 0u, pConnection->GetReadsOut());
        if (c.bLinkKept)
        {
            // The bytes of the second range, not the first, show that the refusal was consumed
            // completely and the link is still in step.
            pConnection->ReceiveRead(reinterpret_cast<uint8_t*>(&sBuffer[0]), &uRead);
            EXPECT_TRUE(BigFile().substr(0x8000, 0x8000) == sBuffer);
        }
        // An ordinary read works in each case: on the same link after a refusal, and after a
        // reconnect and a new log-in otherwise, which the connection count below tells apart.
        pConnection->Read(m_uBigFileId, reinterpret_cast<uint8_t*>(&sBuffer[0]), 0x10000, 0x8000, &uRead);
        EXPECT_TRUE(BigFile().substr(0x10000, 0x8000) == sBuffer);
        EXPECT_EQ(c.bLinkKept ? 1u : 2u, m_Peer.NumConnections());
    }
}

// While reads are out the link is theirs: a request of another thread waits for the last of
// their replies instead of taking one of them for its own.
TEST_F(ContentServerTest, AnotherThreadsRequestWaitsForTheReadsOut)
{
    std::unique_ptr<CContentServerConnection> pConnection = Connect();
    pConnection->SendRead(m_uBigFileId, 0, 0x8000);
    // GetManifest runs on another thread because it has to block until the read that is out has
    // been received.
    std::future<std::string> Manifest = std::async(std::launch::async, [&] {
        uint8_t* pBlock = nullptr;
        uint32_t uSize = 0;
        pConnection->GetManifest(&pBlock, &uSize);
        const std::string s(reinterpret_cast<const char*>(pBlock), uSize);
        free(pBlock);
        return s;
    });
    // Still waiting after 300 ms is the expected state. A request that ignored the read would have
    // had time to finish.
    EXPECT_EQ(std::future_status::timeout, Manifest.wait_for(std::chrono::milliseconds(300)))
        << "the manifest request went out while a read was out";
    std::string sBuffer(0x8000, '\0');
    uint32_t uRead = 0;
    // Receiving the last reply frees the link, which lets the waiting manifest request go out.
    pConnection->ReceiveRead(reinterpret_cast<uint8_t*>(&sBuffer[0]), &uRead);
    EXPECT_TRUE(BigFile().substr(0, 0x8000) == sBuffer);
    // get waits for the other thread. The whole manifest shows that it read its own reply and not
    // part of the file's.
    EXPECT_TRUE(Manifest.get() == m_sManifest);
}
