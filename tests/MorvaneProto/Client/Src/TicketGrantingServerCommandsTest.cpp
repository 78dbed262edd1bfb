// Command 10 against a vector computed outside the code, and its reply's boundaries against the
// protocol peer, which opens the client's envelope by offset and lays out each content-ticket
// message from the protocol's table.
#include "MorvaneProto/Client/Src/TicketGrantingServerCommands.h"

#include "AccountTestSupport.h"
#include "MorvaneProto/Client/Src/ASLogin.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "Vectors/ContentTicketsVectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

using tavonpeer::Bytes;
using tavonpeer::SAccountStore;
using tavonpeer::STicketGrantingAnswer;

namespace {

namespace cv = content_tickets_vectors;

// 5 * 60 * 1000000 microseconds, the unit of GetMicroseconds() and of the creation offset set in
// the peer's answer.
const int64_t ci64FiveMinutes = 300000000;

// The pointer leads into the string's own buffer. With a temporary as argument it is good until
// the end of the full expression, which covers a constructor call but not a pointer kept for
// later.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// An absent field and a present field of no bytes both come back as an empty string, so a test
// that must tell them apart cannot use this. The explicit length keeps zero bytes inside the
// value.
std::string FieldBytes(Zarn::CClientContentTicket& ticket, uint32_t uFieldId)
{
    uint32_t uSize = 0;
    const uint8_t* p = ticket.GetFieldData(uFieldId, &uSize);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), uSize);
}

// Needs a ticket that holds a server part: unlike FieldBytes, it builds the string without testing
// the pointer for null.
std::string ServerPartOf(Zarn::CClientContentTicket& ticket)
{
    uint16_t u16Size = 0;
    const uint8_t* p = ticket.GetServerReadablePart(&u16Size);
    return std::string(reinterpret_cast<const char*>(p), u16Size);
}

// The tests share one path: a user ticket, from a login or built by hand, goes into Request, and
// LastConnection then shows what the peer saw of that exchange.
class TicketGrantingServerCommandsTest : public accounttests::AccountTest
{
protected:
    // The account has to be in the peer's store before ASLogin runs, since the peer answers the
    // login from that store. The clock, tolerance and record that ASLogin takes by pointer are
    // dropped here; the ticket is what the tests need.
    TClientTicketPtr LogOn()
    {
        Accounts([](SAccountStore& store) { store.AddAccount("alice", "secret"); });
        BSL::CTime ServerClock;
        int64_t i64Tolerance = 0;
        CMallocedBlock mbRecord(0, nullptr);
        return ASLogin("alice", "alice", "secret", &ServerClock, &i64Tolerance, &mbRecord);
    }

    // The list stays with the caller, so the tickets added before an exception can still be
    // counted after it. ReplyBoundaries relies on this for a reply that fails at its third
    // message.
    void Request(TClientTicketPtr rcpTGT, uint32_t u32AppId, TContentTicketList* pvecTickets)
    {
        RequestContentTickets("127.0.0.1", accounttests::Peer().GetPort(), rcpTGT, u32AppId, pvecTickets);
    }

    // The client can return before the peer has finished its side, so this waits until as many
    // connections have finished as were opened. A timeout is a failed EXPECT, because ASSERT
    // cannot be used in a function that returns a value; the code then goes on and may return an
    // empty record.
    tavonpeer::SConnectionRecord LastConnection()
    {
        EXPECT_TRUE(accounttests::Peer().WaitForFinished(accounttests::Peer().NumConnections(), 20000));
        std::vector<tavonpeer::SConnectionRecord> vecRecords = accounttests::Peer().Records();
        return vecRecords.empty() ? tavonpeer::SConnectionRecord() : vecRecords.back();
    }
};

// The request, with the clock and the IV fixed, and the parse of a two-ticket reply.
TEST_F(TicketGrantingServerCommandsTest, RequestAndReplyMatchVectors)
{
    // The peer has to report the same external address as the ticket built below, since a ticket
    // for another address is refused before the request is sent.
    accounttests::Peer().SetExternalAddr(cv::cu32External);
    const std::string sSessionKey = cv::SessionKey();
    const std::string sServerPart = cv::ServerPart();
    Accounts([&](SAccountStore& store) {
        tavonpeer::SPeerSession session;
        session.sAccount = cv::Account();
        session.sUser = cv::User();
        session.vecSessionKey.assign(sSessionKey.begin(), sSessionKey.end());
        session.u32ExternalAddr = cv::cu32External;
        session.u32LocalAddr = cv::cu32Local;
        // No login takes place in this test. The session is filed under the same server part that
        // the ticket below carries, so that peer and client hold one session key for it.
        store.mapSessions[Bytes(sServerPart.begin(), sServerPart.end())] = session;
        // Peer and client stand at the same instant. The peer compares the time in the
        // authenticator with its own clock, and the real time would be far from the vector's.
        store.u64FixedClock = cv::ci64Now;
    });
    const std::string sReply = cv::Reply();
    // The reply is the vector's bytes, sent as they are, so the parse is tested without the peer's
    // own way of building messages.
    accounttests::Peer().PushScript(
        tavonpeer::SScript(tavonpeer::eReplyBytes, tavonpeer::eAtReply, 0, Bytes(sReply.begin(), sReply.end())));
    accounttests::FixClientClock(cv::ci64Now);
    // Only the address of this object is handed over, so it has to stay alive until Request has
    // drawn its IV from it.
    accounttests::CFixedRandom random(cv::RequestIV());
    Zarn::SetAuthenticationRandomForTesting(&random);
    // The two times lie around the fixed clock: 1000 microseconds before it and 3600000000
    // microseconds, one hour, after it.
    TClientTicketPtr rcpTGT(new Zarn::CClientAuthenticationTicket(
        0, cv::Account(), cv::User(), cv::cu32External, cv::cu32Local, U8(cv::SessionKey()),
        BSL::CTime(cv::ci64Now - 1000), BSL::CTime(cv::ci64Now + 3600000000LL),
        static_cast<uint16_t>(cv::ServerPart().size()), U8(cv::ServerPart()), 9));

    TContentTicketList vecTickets;
    Request(rcpTGT, cv::cu32AppId, &vecTickets);

    const tavonpeer::SConnectionRecord connection = LastConnection();
    const std::string sRequest(connection.vecRequest.begin(), connection.vecRequest.end());
    EXPECT_EQ(cv::Request(), sRequest);
    EXPECT_TRUE(connection.bAckReceived);
    // ASSERT, because the loop below indexes the list up to cnTickets and would read past the end
    // of a shorter one.
    ASSERT_EQ(static_cast<size_t>(cv::cnTickets), vecTickets.size());
    for (int n = 0; n < cv::cnTickets; ++n)
    {
        SCOPED_TRACE(n);
        const cv::STicket expected = cv::Ticket(n);
        Zarn::CClientContentTicket& ticket = *vecTickets[n];
        ticket.ValidateFields();
        EXPECT_EQ(expected.sSessionKey, std::string(reinterpret_cast<const char*>(ticket.GetClientToServerAESSessionKey()), 16));
        EXPECT_EQ(expected.i64ValidUntil, ticket.GetTicketValidUntilTime().GetMicroseconds());
        EXPECT_EQ(expected.u32ServerAddr, ticket.GetContentServerIPAddr());
        EXPECT_EQ(expected.u16Port, ticket.GetContentServerListeningOnPort());
        EXPECT_EQ(expected.sServerPart, ServerPartOf(ticket));
        std::string sCreated(8, '\0');
        // The ticket gives this field as raw bytes, so the expected time is put through the time
        // encoding first and the two are compared as 8 bytes.
        Zarn::WriteTimeBytes(BSL::CTime(expected.i64Created), reinterpret_cast<uint8_t*>(&sCreated[0]));
        EXPECT_EQ(sCreated, FieldBytes(ticket, Zarn::CClientAuthenticationTicket::eTicketCreationTime));
        // Names and addresses are the user ticket's; the application is the one asked for.
        EXPECT_EQ(cv::Account(), ticket.GetUniqueAccountName());
        EXPECT_EQ(cv::User(), ticket.GetAccountUserName());
        EXPECT_EQ(cv::cu32External, ticket.GetClientExternalIPAddr());
        EXPECT_EQ(cv::cu32Local, ticket.GetClientLocalIPAddr());
        // A local copy gives the constant an address, from which its four bytes are read in the
        // machine's own order, the order the field is expected to have.
        const uint32_t u32AppId = cv::cu32AppId;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&u32AppId), 4),
                  FieldBytes(ticket, Zarn::CClientContentTicket::eAppId));
    }
}

// Each size at and past its limit, damage after the MAC was made, and a failure at the third of
// three messages, which leaves the two before it with the caller.
TEST_F(TicketGrantingServerCommandsTest, ReplyBoundaries)
{
    const char* const szCipherSize = "Protocol Error: Bad u16SizeOfAESEncryptedClientReadableContentTicket";
    const char* const szPlainSize = "FSM: Protocol Error: Bad u16SizeOfPlaintextClientReadableContentTicket";
    const char* const szServerSize = "Protocol Error: Bad u16SizeOfServerReadableContentTicket";
    const char* const szBadMac = "Protocol Error: Bad macWholeContentTicket: Incorrect Passphrase or corrupt TGT";
    // A case edits the peer's default answer, which yields one good ticket, as "E 48" with its
    // empty edit shows.
    struct SCase
    {
        const char* szName;
        std::function<void(STicketGrantingAnswer&)> fnEdit;
        size_t uTickets;      // in the caller's list afterwards
        const char* szError;  // null: no failure; otherwise the start of the text
    };
    tavonpeer::SContentServerAddr server;
    server.u32Addr = accounttests::AddressOf(192, 0, 2, 1);
    server.u16Port = 27030;
    // The names E and R stand for the sizes of the ciphertext and the server part. E of 37 or 77
    // fails the size check, while 38 passes it and fails later in deciphering, as 38 = 2 * 16 + 6
    // is not whole AES blocks. The 38-byte plaintext itself needs 48 bytes once padded. R is
    // refused at 99 and 1001 and taken at 1000. The flips hit the IV, the ciphertext and the
    // server part in turn, and all three end in the same MAC text.
    const SCase cases[] = {
        {"no tickets", [](STicketGrantingAnswer& a) { a.bNoTickets = true; }, 0, nullptr},
        {"E 48", [](STicketGrantingAnswer&) {}, 1, nullptr},
        {"E 64, longer plaintext", [](STicketGrantingAnswer& a) { a.u16EncryptedSize = 64; }, 1, nullptr},
        {"E 37", [](STicketGrantingAnswer& a) { a.u16EncryptedSize = 37; }, 0, szCipherSize},
        {"E 77", [](STicketGrantingAnswer& a) { a.u16EncryptedSize = 77; }, 0, szCipherSize},
        {"E 38, not whole blocks", [](STicketGrantingAnswer& a) { a.u16EncryptedSize = 38; }, 0,
         Zarn::sc_szBadPaddingText},
        {"R 1000", [](STicketGrantingAnswer& a) { a.u16ServerPartSize = 1000; }, 1, nullptr},
        {"R 99", [](STicketGrantingAnswer& a) { a.u16ServerPartSize = 99; }, 0, szServerSize},
        {"R 1001", [](STicketGrantingAnswer& a) { a.u16ServerPartSize = 1001; }, 0, szServerSize},
        {"plaintext size 37", [](STicketGrantingAnswer& a) { a.u16PlaintextSize = 37; }, 0, szPlainSize},
        {"plaintext size 39", [](STicketGrantingAnswer& a) { a.u16PlaintextSize = 39; }, 0, szPlainSize},
        {"part deciphers to 32 bytes", [](STicketGrantingAnswer& a) { a.u16PlainLength = 32; }, 0, szPlainSize},
        {"version 1", [](STicketGrantingAnswer& a) { a.u16Version = 1; }, 0, "Incompatible ContentTicket VersionNum"},
        {"valid until its creation", [](STicketGrantingAnswer& a) { a.i64Validity = 0; }, 0,
         "Protocol Error: Bad TicketValidUntilTime"},
        {"valid until before its creation", [](STicketGrantingAnswer& a) { a.i64Validity = -1; }, 0,
         "Protocol Error: Bad TicketValidUntilTime"},
        {"S one too many", [](STicketGrantingAnswer& a) { a.i32MsgSizeDelta = 1; }, 0,
         "ProtocolError - Message not fully consumed"},
        {"S one too few", [](STicketGrantingAnswer& a) { a.i32MsgSizeDelta = -1; }, 0,
         "ProtocolError - Not enough data"},
        {"part under another key", [](STicketGrantingAnswer& a) { a.bWrongUserKey = true; }, 0, szBadMac},
        {"IV changed", [](STicketGrantingAnswer& a) { a.iFlipMsg = 0; a.uFlipOffset = 2; }, 0, szBadMac},
        {"ciphertext changed", [](STicketGrantingAnswer& a) { a.iFlipMsg = 0; a.uFlipOffset = 40; }, 0, szBadMac},
        {"server part changed", [](STicketGrantingAnswer& a) { a.iFlipMsg = 0; a.uFlipOffset = 24 + 48 + 50; }, 0,
         szBadMac},
        {"bad MAC on the third of three",
         [server](STicketGrantingAnswer& a) {
             // Three servers make three messages, counted from 0, so message 2 is the last and the
             // two before it are good.
             a.vecServers.assign(3, server);
             a.iFlipMsg = 2;
             // With 48 bytes of ciphertext and 100 of server part a message has 44 + 48 + 100 =
             // 192 bytes. Offset 191 is therefore its last byte, which belongs to the MAC.
             a.uFlipOffset = 44 + 48 + 100 - 1;
         },
         2, szBadMac},
    };
    // One login serves the whole table; a case replaces the answer to command 10 and leaves the
    // session as it is.
    TClientTicketPtr rcpTGT = LogOn();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        accounttests::Peer().Clear();
        Accounts([&c](SAccountStore& store) {
            // Start again from the default answer, or the edit of the case before would still be
            // in force.
            store.ticketGranting = STicketGrantingAnswer();
            c.fnEdit(store.ticketGranting);
        });
        TContentTicketList vecTickets;
        std::string sError;
        try
        {
            Request(rcpTGT, 77, &vecTickets);
        }
        catch (const std::exception& e)
        {
            sError = e.what();
        }
        // The expected text has to stand at position 0 and may be followed by more. When nothing
        // was thrown sError is empty, find returns npos, and a case that expects a failure fails
        // here too.
        if (c.szError == nullptr)
            EXPECT_EQ("", sError);
        else
            EXPECT_EQ(0u, sError.find(c.szError)) << sError;
        EXPECT_EQ(c.uTickets, vecTickets.size());
        const tavonpeer::SConnectionRecord connection = LastConnection();
        // The streamed front() is evaluated only when the expectation fails, that is when the list
        // has an element, so it does not touch an empty list.
        EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
        // However the reply ends, the server hears that it arrived.
        EXPECT_TRUE(connection.bAckReceived);
    }
}

// Exactly 5 minutes either way is accepted; a microsecond more is refused with the clock text,
// and the clock is set to the ticket's creation time, which the MAC vouches for.
TEST_F(TicketGrantingServerCommandsTest, CreationTimeWithinFiveMinutes)
{
    TClientTicketPtr rcpTGT = LogOn();
    // A time just short of a whole second: the clock is set to the time truncated, never rounded
    // up into the next second.
    const int64_t i64Now = BSL::CTime::Now().GetMicroseconds() / 1000000 * 1000000 + 999600;
    // The clock is pinned after the login, at 999600 microseconds into a second. Cut to
    // milliseconds that is 999 in the same second; rounded it would be 1000, the next second. The
    // refused offsets end in 999601 and 999599, which both cut to 999.
    accounttests::FixClientClock(i64Now);
    const struct
    {
        int64_t i64Offset;
        bool bAccepted;
    } cases[] = {{ci64FiveMinutes, true},
                 {-ci64FiveMinutes, true},
                 {ci64FiveMinutes + 1, false},
                 {-ci64FiveMinutes - 1, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.i64Offset);
        // The count is shared by the cases. Without the reset the second refusal would find two
        // calls instead of one.
        accounttests::ClockSetCalls() = accounttests::SClockSetCalls();
        Accounts([&c, i64Now](SAccountStore& store) {
            // The peer stamps the ticket from this clock, so creation time minus client time is
            // exactly the offset. With a running clock a limit could not be tested to the
            // microsecond.
            store.u64FixedClock = static_cast<uint64_t>(i64Now);
            store.ticketGranting = STicketGrantingAnswer();
            store.ticketGranting.i64CreationOffset = c.i64Offset;
        });
        TContentTicketList vecTickets;
        if (c.bAccepted)
        {
            Request(rcpTGT, 5, &vecTickets);
            EXPECT_EQ(1u, vecTickets.size());
            EXPECT_EQ(0, accounttests::ClockSetCalls().nCalls);
            continue;
        }
        try
        {
            Request(rcpTGT, 5, &vecTickets);
            ADD_FAILURE() << "accepted";
        }
        catch (const Zarn::CPreauthenticationFailedException& e)
        {
            // The text is built from the ticket's creation time, not from the client's clock.
            EXPECT_EQ(Zarn::FormatClockSkewMessage(BSL::CTime(i64Now + c.i64Offset), ci64FiveMinutes, false),
                      std::string(e.what()));
        }
        EXPECT_TRUE(vecTickets.empty());
        EXPECT_EQ(1, accounttests::ClockSetCalls().nCalls);
        BSL::CUnpackedTime wanted = BSL::CTime(i64Now + c.i64Offset).Unpack(BSL::CUnpackedTime::ePrecisionMicroseconds);
        // The clock is set through a structure with milliseconds as its finest field, so the
        // comparison stops there and the remaining microseconds are lost.
        EXPECT_EQ(static_cast<WORD>(wanted.m_u32Second), accounttests::ClockSetCalls().lastTime.wSecond);
        EXPECT_EQ(static_cast<WORD>(wanted.m_u32Millisecond), accounttests::ClockSetCalls().lastTime.wMilliseconds);
    }
}

// A user ticket issued for other addresses fails before anything is sent; tickets from the peer
// carry the user ticket's names and addresses and the key the peer issued.
TEST_F(TicketGrantingServerCommandsTest, TicketsComeFromTheUserTicketAndThePeer)
{
    // Set before the login, so that the user ticket is issued for this address and the content
    // ticket can be checked for it.
    accounttests::Peer().SetExternalAddr(accounttests::AddressOf(198, 51, 100, 1));
    TClientTicketPtr rcpTGT = LogOn();
    TContentTicketList vecTickets;
    Request(rcpTGT, 4242, &vecTickets);
    ASSERT_EQ(1u, vecTickets.size());
    tavonpeer::SIssuedContentTicket issued;
    // The ASSERT leaves only the lambda, not the test. If it fails, issued keeps its default
    // values and the comparisons below fail as well.
    Accounts([&issued](SAccountStore& store) {
        ASSERT_EQ(1u, store.vecIssuedContentTickets.size());
        issued = store.vecIssuedContentTickets[0];
    });
    Zarn::CClientContentTicket& ticket = *vecTickets[0];
    EXPECT_EQ(4242u, issued.u32AppId);
    EXPECT_EQ(std::string(issued.vecSessionKey.begin(), issued.vecSessionKey.end()),
              std::string(reinterpret_cast<const char*>(ticket.GetClientToServerAESSessionKey()), 16));
    EXPECT_EQ(std::string(issued.vecServerPart.begin(), issued.vecServerPart.end()), ServerPartOf(ticket));
    EXPECT_EQ(rcpTGT->GetClientExternalIPAddr(), ticket.GetClientExternalIPAddr());
    EXPECT_EQ(rcpTGT->GetClientLocalIPAddr(), ticket.GetClientLocalIPAddr());
    EXPECT_EQ(accounttests::AddressOf(198, 51, 100, 1), ticket.GetClientExternalIPAddr());
    EXPECT_EQ(27030, ticket.GetContentServerListeningOnPort());

    // The peer now reports another external address than the one in rcpTGT, which makes the same
    // ticket unusable.
    accounttests::Peer().SetExternalAddr(accounttests::AddressOf(198, 51, 100, 2));
    accounttests::Peer().Clear();
    vecTickets.clear();
    EXPECT_THROW(Request(rcpTGT, 4242, &vecTickets), std::runtime_error);
    const tavonpeer::SConnectionRecord connection = LastConnection();
    // The connection was opened, but no command arrived on it: -1 is the value for a connection
    // without one.
    EXPECT_EQ(-1, connection.nCommand);
    EXPECT_TRUE(vecTickets.empty());
}

} // namespace
