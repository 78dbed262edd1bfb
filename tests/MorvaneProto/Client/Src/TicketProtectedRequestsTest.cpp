// The ticket-protected envelope against a vector computed outside the code, and the account
// commands against the protocol peer, which opens every envelope and checks it by offset.
#include "MorvaneProto/Client/Src/TicketProtectedRequests.h"

#include "AccountTestSupport.h"
#include "Common/Network/WSABUFWrapper.h"
#include "MorvaneProto/Client/Src/ASLogin.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"
#include "Vectors/AuthenticationVectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

using tavonpeer::Bytes;
using tavonpeer::HexBytes;
using tavonpeer::SAccountStore;

namespace {

namespace av = authentication_vectors;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Makes a ticket without a login, from the parts a test wants to control. The key is passed
// without a length, so sKey must be as long as the ticket expects, 16 bytes in the tests here. The
// server part's size is cut to 16 bits and must not exceed 65535. The times, 1000 and 2000
// microseconds, are fixed fillers on which no test here depends.
TClientTicketPtr TicketOf(uint32_t u32External, uint32_t u32Local, const std::string& sKey, const std::string& sServerPart)
{
    return TClientTicketPtr(new Zarn::CClientAuthenticationTicket(
        0, "alice", "alice", u32External, u32Local, U8(sKey), BSL::CTime(1000), BSL::CTime(2000),
        static_cast<uint16_t>(sServerPart.size()), U8(sServerPart), 9));
}

// The tests run a command with a ticket and then judge both ends: the result or exception at the
// client, and the request, deviations and acknowledgement that the peer recorded.
class TicketProtectedRequestsTest : public accounttests::AccountTest
{
protected:
    // A logged-on ticket for "alice" from the peer.
    TClientTicketPtr LogOn()
    {
        // The peer answers the login from this store, so the account is added first.
        Accounts([](SAccountStore& store) { store.AddAccount("alice", "secret"); });
        BSL::CTime ServerClock;
        int64_t i64Tolerance = 0;
        CMallocedBlock mbRecord(0, nullptr);
        return ASLogin("alice", "alice", "secret", &ServerClock, &i64Tolerance, &mbRecord);
    }

    // Waits for the peer to finish the connections opened so far, since its record may be
    // incomplete when the client's call returns. Without any connection the result is a default
    // record, not an error.
    tavonpeer::SConnectionRecord LastConnection()
    {
        EXPECT_TRUE(accounttests::Peer().WaitForFinished(accounttests::Peer().NumConnections(), 20000));
        std::vector<tavonpeer::SConnectionRecord> vecRecords = accounttests::Peer().Records();
        return vecRecords.empty() ? tavonpeer::SConnectionRecord() : vecRecords.back();
    }

    // Opens the reply's bytes as an account record and collects the field names of its
    // subscriptions child, as the ids are the names of the fields and not their contents. A set
    // makes the order in the record irrelevant.
    std::set<uint32_t> SubscriptionsOf(const CMallocedBlock& mbRecord)
    {
        Zarn::CSubscriberAccountRecord record(common::CMultiFieldBlob::eCopyImmediately, mbRecord.GetBlock(),
                                              mbRecord.GetSize(), nullptr, 1, nullptr, 0);
        common::CMultiFieldBlob subscriptions(&record, Zarn::CSubscriberAccountRecord::eAccountSubscriptionsRecord, 1,
                                              nullptr);
        std::set<uint32_t> setIds;
        for (common::CMultiFieldBlob::index_iterator it = subscriptions.begin(); !(it == subscriptions.end()); ++it)
            setIds.insert(it.GetNumericFieldName());
        return setIds;
    }
};

TEST_F(TicketProtectedRequestsTest, EnvelopeMatchesVector)
{
    // Time and IV both go into the envelope. With either left free the bytes would differ from run
    // to run and could not be compared with a vector.
    accounttests::FixClientClock(av::ticket::ci64Now);
    accounttests::CFixedRandom random(av::ticket::IV());
    Zarn::SetAuthenticationRandomForTesting(&random);
    TClientTicketPtr rcpTicket =
        TicketOf(av::ticket::cu32External, av::ticket::cu32Local, av::ticket::SessionKey(), av::ticket::ServerPart());
    const uint32_t u32Id = av::ticket::cu32SubscriptionId;
    // Nothing is sent in this test: the request is laid out in the wrapper and read back from
    // offset 0, and the append offset gives its length.
    CWSABUFWrapper wrapper(450, 1);
    ASAppendTicketProtectedRequest(av::ticket::cu8Command, wrapper, rcpTicket, TDataChunkList(1, CDataChunk(&u32Id, 4)));
    const uint32_t uSize = wrapper.GetCurrentAppendOfst();
    EXPECT_EQ(av::ticket::Request(), std::string(reinterpret_cast<const char*>(wrapper.GetPtrFromOffset(0)), uSize));
}

// Names of 5 bytes and a 100-byte server part: T = 22, E = 32, length 175, MAC over 154 bytes.
TEST_F(TicketProtectedRequestsTest, DeleteAccountAsThePeerSeesIt)
{
    TClientTicketPtr rcpTicket = LogOn();
    // Forget the login's connection, so that the records hold the delete request alone.
    accounttests::Peer().Clear();
    ASDeleteAccount(rcpTicket);
    const tavonpeer::SConnectionRecord connection = LastConnection();
    EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
    // 2 bytes of length, 1 of command, 2 of server part size, 100 of server part, 16 of IV, 2 + 2
    // for T and E, 32 of ciphertext and 20 of MAC make 177. The length field leaves itself out:
    // 0x00af = 175. T and E stand at 5 + 100 + 16 = 121 as 0x0016 = 22 and 0x0020 = 32. The MAC
    // covers what lies between the command and itself, 177 - 3 - 20 = 154. ASSERT guards the
    // offsets used below.
    ASSERT_EQ(177u, connection.vecRequest.size());
    EXPECT_EQ(HexBytes("00 af 03 00 64"), Bytes(connection.vecRequest.begin(), connection.vecRequest.begin() + 5));
    EXPECT_EQ(HexBytes("00 16 00 20"), Bytes(connection.vecRequest.begin() + 121, connection.vecRequest.begin() + 125));
    EXPECT_TRUE(connection.bAckReceived);
    Accounts([](SAccountStore& store) { EXPECT_EQ(0u, store.mapAccounts.count("alice")); });
}

// An authenticator whose time is not the present (here: the client's clock ten minutes out)
// proves nothing: the server refuses the request, it does not answer it.
TEST_F(TicketProtectedRequestsTest, AnAuthenticatorOfAnotherTimeIsRefused)
{
    TClientTicketPtr rcpTicket = LogOn();
    accounttests::Peer().Clear();
    // Moved after the login, so the ticket itself is good and the time in the authenticator is the
    // one thing that is wrong.
    accounttests::MoveClientClock(10LL * 60 * 1000000);
    EXPECT_ANY_THROW(ASLogout(rcpTicket));
    const tavonpeer::SConnectionRecord connection = LastConnection();
    ASSERT_EQ(1u, connection.vecDeviations.size());
    EXPECT_EQ("ticket request: masked time is not the present", connection.vecDeviations[0]);
    // There was no reply, so there is nothing for the client to acknowledge.
    EXPECT_FALSE(connection.bAckReceived);
}

TEST_F(TicketProtectedRequestsTest, RefusedDeleteOrLogoutIsAFailure)
{
    TClientTicketPtr rcpTicket = LogOn();
    // An answer byte of 0 is a refusal. The request itself is well formed and is answered, so the
    // exception comes from the byte alone.
    Accounts([](SAccountStore& store) {
        store.u8DeleteAnswer = 0;
        store.u8LogoutAnswer = 0;
    });
    try
    {
        ASDeleteAccount(rcpTicket);
        ADD_FAILURE() << "delete succeeded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("The server refused to delete the account", e.what());
    }
    try
    {
        ASLogout(rcpTicket);
        ADD_FAILURE() << "logout succeeded";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("The server refused the logout", e.what());
    }
    // The same ticket succeeds once the answer is 1, so the refusals above did not use it up.
    Accounts([](SAccountStore& store) { store.u8LogoutAnswer = 1; });
    ASLogout(rcpTicket);
    EXPECT_TRUE(LastConnection().vecDeviations.empty());
}

TEST_F(TicketProtectedRequestsTest, SubscribeUnsubscribeAndRefresh)
{
    TClientTicketPtr rcpTicket = LogOn();
    CMallocedBlock mbRecord(0, nullptr);
    // 258 is 0x0102. Two of its bytes are not zero and they differ, so an id cut to one byte or
    // sent in the wrong order would come back as another number.
    ASSubscribe(rcpTicket, 258, &mbRecord);
    EXPECT_EQ(std::set<uint32_t>({258}), SubscriptionsOf(mbRecord));
    // A copy, because after the next command LastConnection gives that command's record instead.
    const Bytes vecFirst = LastConnection().vecRequest;
    ASSubscribe(rcpTicket, 7, &mbRecord);
    EXPECT_EQ(std::set<uint32_t>({7, 258}), SubscriptionsOf(mbRecord));
    const Bytes vecSecond = LastConnection().vecRequest;
    // Fresh IVs: the two requests differ from the IV on, though ticket and time barely change.
    EXPECT_NE(Bytes(vecFirst.begin() + 105, vecFirst.begin() + 121), Bytes(vecSecond.begin() + 105, vecSecond.begin() + 121));

    ASUnsubscribe(rcpTicket, 258, &mbRecord);
    EXPECT_EQ(std::set<uint32_t>({7}), SubscriptionsOf(mbRecord));
    // From here the peer encrypts the records it returns. The refresh has to give the same
    // subscriptions as the plain reply did.
    Accounts([](SAccountStore& store) { store.bEncryptRecordReplies = true; });
    ASRefreshAccountRecord(rcpTicket, &mbRecord);
    EXPECT_EQ(std::set<uint32_t>({7}), SubscriptionsOf(mbRecord));
    ASSERT_TRUE(accounttests::Peer().WaitForFinished(accounttests::Peer().NumConnections(), 20000));
    for (const tavonpeer::SConnectionRecord& connection : accounttests::Peer().Records())
    {
        EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
        EXPECT_TRUE(connection.bAckReceived);
    }
}

// The peer refuses what a client must never ask (no answer, a deviation) and changes nothing.
TEST_F(TicketProtectedRequestsTest, PeerRefusesForbiddenSubscriptionChanges)
{
    TClientTicketPtr rcpTicket = LogOn();
    // Each case breaks one rule. The first two ask for a change that would be allowed, as 7 is not
    // held and 258 is, but with user types 0 and 2. The last two have type 1 and ask for a change
    // that does not fit what is held.
    const struct
    {
        const char* szName;
        uint16_t u16UserType;
        bool bSubscribe;
        uint32_t u32Id;
    } cases[] = {
        {"not an administrator subscribes", 0, true, 7},
        {"not an administrator unsubscribes", 2, false, 258},
        {"subscribe to a held subscription", 1, true, 258},
        {"unsubscribe from one not held", 1, false, 7},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        Accounts([&](SAccountStore& store) {
            // Set anew for each case, so that a change wrongly made in one cannot hide or cause a
            // failure in the next.
            store.mapAccounts["alice"].u16UserType = c.u16UserType;
            store.mapAccounts["alice"].setSubscriptions = {258};
        });
        // The wait below counts to 1, which holds only when the earlier connections are forgotten.
        accounttests::Peer().Clear();
        CMallocedBlock mbRecord(0, nullptr);
        EXPECT_ANY_THROW(c.bSubscribe ? ASSubscribe(rcpTicket, c.u32Id, &mbRecord)
                                      : ASUnsubscribe(rcpTicket, c.u32Id, &mbRecord));
        ASSERT_TRUE(accounttests::Peer().WaitForFinished(1, 20000));
        EXPECT_EQ(1u, LastConnection().vecDeviations.size());
        Accounts([](SAccountStore& store) {
            EXPECT_EQ(std::set<uint32_t>({258}), store.mapAccounts["alice"].setSubscriptions);
        });
    }
}

TEST_F(TicketProtectedRequestsTest, RecordReplySizeLimit)
{
    TClientTicketPtr rcpTicket = LogOn();
    // The limit is 100 * 1024 = 102400 bytes, itself still accepted.
    const struct { uint32_t u32Size; bool bAccepted; } cases[] = {{102400, true}, {102401, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.u32Size);
        accounttests::Peer().Clear();
        Accounts([&](SAccountStore& store) { store.u32RecordReplySize = c.u32Size; });
        CMallocedBlock mbRecord(0, nullptr);
        if (c.bAccepted)
        {
            ASRefreshAccountRecord(rcpTicket, &mbRecord);
            EXPECT_GT(mbRecord.GetSize(), 0u);
        }
        else
        {
            try
            {
                ASRefreshAccountRecord(rcpTicket, &mbRecord);
                ADD_FAILURE() << "accepted";
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ("Protocol Error: Bad u32SizeOfRecord", e.what());
            }
        }
        // A record refused for its size is not acknowledged, while an accepted one is.
        EXPECT_EQ(c.bAccepted, LastConnection().bAckReceived);
    }
}

// The check runs after the handshake and before anything of the request is sent.
TEST_F(TicketProtectedRequestsTest, TicketFromOtherAddressesIsRefusedBeforeTheRequest)
{
    // Fills the two globals with the addresses of this connection, which are the ones a ticket is
    // compared with.
    Handshake();
    const uint32_t u32External = g_u32ClientExternalIPAddrReceivedFromAS;
    const uint32_t u32Local = g_u32ClientLocalIPAddr;
    const uint32_t u32Other = accounttests::AddressOf(10, 9, 8, 7);
    // When both addresses differ the external one is named, so it is compared first.
    const struct { const char* szName; uint32_t u32TicketExternal; uint32_t u32TicketLocal; const char* szText; } cases[] = {
        {"external differs", u32Other, u32Local, "ClientExternalIPAddr does not match that in ticket"},
        {"local differs", u32External, u32Other, "ClientLocalIPAddr does not match that in ticket"},
        {"both differ", u32Other, u32Other, "ClientExternalIPAddr does not match that in ticket"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        accounttests::Peer().Clear();
        TClientTicketPtr rcpTicket =
            TicketOf(c.u32TicketExternal, c.u32TicketLocal, std::string(16, 'k'), std::string(100, 's'));
        try
        {
            ASLogout(rcpTicket);
            ADD_FAILURE() << "sent";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ(c.szText, e.what());
        }
        const tavonpeer::SConnectionRecord connection = LastConnection();
        // The handshake accounts for 9 bytes. Any part of the request would make it more.
        EXPECT_EQ(9u, connection.vecReceived.size());
        EXPECT_FALSE(connection.bAckReceived);
    }
}

TEST_F(TicketProtectedRequestsTest, SerializedBlobByDigest)
{
    // 20 bytes, the length that the request carries without a size of its own.
    const Bytes vecDigest = HexBytes("01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14");
    const Bytes vecBlob(5000, 0x42);
    Accounts([&](SAccountStore& store) {
        store.vecBlob = vecBlob;
        store.vecBlobDigest = vecDigest;
    });

    // Up to date: size 0, nothing more either way, the caller's block untouched.
    CMallocedBlock mbBlob(3);
    // Known contents, so that the checks after the call can tell an untouched block from one
    // emptied or replaced.
    memcpy(mbBlob.GetBlock(), "old", 3);
    EXPECT_FALSE(ASGetSerializedBlob(vecDigest.data(), &mbBlob));
    ASSERT_EQ(3u, mbBlob.GetSize());
    EXPECT_EQ(0, memcmp(mbBlob.GetBlock(), "old", 3));
    tavonpeer::SConnectionRecord connection = LastConnection();
    // 0x0015 = 21 is the command byte and 20 bytes of digest. With the 2 bytes of the length the
    // request has 23, and the handshake's 9 come before it.
    EXPECT_EQ(HexBytes("00 15 0b 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14"), connection.vecRequest);
    EXPECT_EQ(9u + 23u, connection.vecReceived.size());
    EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();

    Bytes vecOld = vecDigest;
    // One changed byte makes the digest unknown to the peer, which then sends the blob. The result
    // turns true and the old three bytes are replaced.
    vecOld[0] = 0xFF;
    EXPECT_TRUE(ASGetSerializedBlob(vecOld.data(), &mbBlob));
    EXPECT_EQ(vecBlob, Bytes(mbBlob.GetBlock(), mbBlob.GetBlock() + mbBlob.GetSize()));
    connection = LastConnection();
    EXPECT_TRUE(connection.bAckReceived);

    // An announced size past the limit is refused before anything is allocated.
    Bytes vecHuge = HexBytes("02 00 00 01");
    accounttests::Peer().PushScript(tavonpeer::SScript(tavonpeer::eReplyBytes, tavonpeer::eAtReply, 0, vecHuge));
    try
    {
        ASGetSerializedBlob(vecOld.data(), &mbBlob);
        ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Protocol Error: Bad u32SizeOfSerializedBlob", e.what());
    }
}

} // namespace
