// Account creation against the protocol peer, which signs its RSA key with the test master
// key, unwraps the client's AES key, checks the MAC and reads the record the client built.
#include "MorvaneProto/Client/Src/ASCreateAccount.h"

#include "AccountTestSupport.h"
#include "Common/Misc/MultiFieldBlob.h"
#include "MorvaneProto/Client/Src/ASLogin.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "Support/RecordBuilders.h"

#include <gtest/gtest.h>

#include <winsock2.h>

#include <string>
#include <utility>
#include <vector>

using tavonpeer::Bytes;
using tavonpeer::HexBytes;
using tavonpeer::SAccountStore;

namespace {

class ASCreateAccountTest : public accounttests::AccountTest
{
protected:
    // The peer finishes its record on its own side of the connection, so the call waits until as
    // many connections are finished as were counted. With no record it returns a default one, and
    // the test then fails on its own expectations instead of calling back() on an empty vector.
    tavonpeer::SConnectionRecord LastConnection()
    {
        EXPECT_TRUE(accounttests::Peer().WaitForFinished(accounttests::Peer().NumConnections(), 20000));
        std::vector<tavonpeer::SConnectionRecord> vecRecords = accounttests::Peer().Records();
        return vecRecords.empty() ? tavonpeer::SConnectionRecord() : vecRecords.back();
    }
    tavonpeer::SCreatedAccount LastCreated()
    {
        tavonpeer::SCreatedAccount created;
        // The value is copied inside the callback, so the test keeps its own snapshot when a later
        // call replaces lastCreated.
        Accounts([&](SAccountStore& store) { created = store.lastCreated; });
        return created;
    }
};

TEST_F(ASCreateAccountTest, CreatedAccountCanLogOn)
{
    // Taken before the call, so that it is a lower bound for the creation time checked below.
    const BSL::CTime Before = accounttests::ClientNow();
    bool bCreated = false;
    EXPECT_NO_THROW(bCreated = ASCreateAccount("carol", "carol", "pass phrase"));
    EXPECT_TRUE(bCreated);
    const tavonpeer::SConnectionRecord connection = LastConnection();
    // gtest evaluates the streamed text only when the check fails, so front() is not called on an
    // empty list. The same form is used in the other tests.
    EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
    EXPECT_TRUE(connection.bAckReceived);
    // The first two bytes are a big-endian length that counts what follows them, here one byte.
    EXPECT_EQ(HexBytes("00 01 01"), connection.vecRequest);

    const tavonpeer::SCreatedAccount created = LastCreated();
    ASSERT_TRUE(created.bSeen);
    EXPECT_EQ("carol", created.sAccountName);
    EXPECT_EQ("carol", created.sUserName);
    EXPECT_EQ(1, created.u16UserType);
    EXPECT_EQ(1u, created.uNumUsers);
    EXPECT_EQ(0u, created.uNumAccessRights);
    EXPECT_FALSE(created.bHasBilling);
    EXPECT_EQ(created.u64CreationTime, created.u64LastRecalcTime);
    EXPECT_GE(static_cast<int64_t>(created.u64CreationTime), Before.GetMicroseconds());
    // A 1024-bit server key wraps the AES key into 128 bytes; the length field is R + 154.
    EXPECT_EQ(128u, created.vecWrappedKey.size());
    // The second message starts at offset 12, after the 9 bytes of the handshake and the 3 of the
    // request.
    const size_t uSecond = 9 + 3 + 0;
    // Stops the test before the two indexed reads below could run past the received bytes.
    ASSERT_GT(connection.vecReceived.size(), uSecond + 2);
    const uint32_t u32Length = (connection.vecReceived[uSecond] << 8) | connection.vecReceived[uSecond + 1];
    // The 154 is the 128-byte wrapped key plus 26 bytes of fixed fields, which
    // forged::SecondMessage writes out. A record of 300 bytes would give 454, sent as 01 c6.
    EXPECT_EQ(created.vecRecordImage.size() + 154, u32Length);

    // The server now holds the digest of the passphrase: the logon proves it.
    BSL::CTime ServerClock;
    int64_t i64Tolerance = 0;
    // Starts out empty; the logon fills it. The test needs the block for the call but does not
    // look at its content.
    CMallocedBlock mbRecord(0, nullptr);
    EXPECT_TRUE(ASLogin("carol", "carol", "pass phrase", &ServerClock, &i64Tolerance, &mbRecord).get() != nullptr);
}

TEST_F(ASCreateAccountTest, FreshKeyAndIVForEveryCall)
{
    ASSERT_TRUE(ASCreateAccount("dave", "dave", "x"));
    // This copy has to be made before the second call, since the store keeps just the latest
    // creation message, including one that is refused.
    const tavonpeer::SCreatedAccount first = LastCreated();
    // The same inputs again: the name is taken now, so the server says no, but the message
    // was sent under keys of its own.
    EXPECT_FALSE(ASCreateAccount("dave", "dave", "x"));
    const tavonpeer::SCreatedAccount second = LastCreated();
    EXPECT_NE(first.vecWrappedKey, second.vecWrappedKey);
    EXPECT_NE(first.vecRecordImage, second.vecRecordImage);
}

TEST_F(ASCreateAccountTest, ATakenNameStaysWithItsAccount)
{
    // The refused second attempt carries a different passphrase. The logon with the first one at
    // the end shows that the refusal did not replace the stored digest.
    ASSERT_TRUE(ASCreateAccount("grace", "grace", "first phrase"));
    EXPECT_FALSE(ASCreateAccount("grace", "grace", "second phrase"));
    const tavonpeer::SConnectionRecord connection = LastConnection();
    EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
    EXPECT_TRUE(connection.bAckReceived);
    BSL::CTime ServerClock;
    int64_t i64Tolerance = 0;
    CMallocedBlock mbRecord(0, nullptr);
    EXPECT_TRUE(ASLogin("grace", "grace", "first phrase", &ServerClock, &i64Tolerance, &mbRecord).get() != nullptr);
}

TEST_F(ASCreateAccountTest, ServerKeyFormsAndAnswers)
{
    // The first row changes the form in which the server sends its key and expects success; the
    // second changes the answer byte, where 0 must come back as false and not as an exception.
    const struct { const char* szName; bool bPkcs1; uint8_t u8Answer; bool bCreated; } cases[] = {
        {"bare PKCS #1 key", true, 1, true},
        {"not created", false, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        accounttests::Peer().Clear();
        // Both fields are assigned in each row, so the key form of the first row does not carry
        // over into the second.
        Accounts([&](SAccountStore& store) {
            store.bPkcs1ServerKey = c.bPkcs1;
            store.u8CreateAnswer = c.u8Answer;
        });
        EXPECT_EQ(c.bCreated, ASCreateAccount("erin", "erin", "y"));
        const tavonpeer::SConnectionRecord connection = LastConnection();
        EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
        // The client acknowledges the answer even when it is a refusal.
        EXPECT_TRUE(connection.bAckReceived);
    }
}

TEST_F(ASCreateAccountTest, KeyNotSignedByTheMasterKeyStopsTheExchange)
{
    // The exchange must end when the signature check fails, before the client has sent a wrapped
    // key or a record. The checks after the exception confirm this from the peer's side.
    Accounts([](SAccountStore& store) { store.bBadKeySignature = true; });
    try
    {
        ASCreateAccount("frank", "frank", "z");
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("AuthenticationServerRSAPublicKey failed signature verifcation", e.what());
    }
    const tavonpeer::SConnectionRecord connection = LastConnection();
    // The handshake and the request, nothing after them.
    EXPECT_EQ(9u + 3u, connection.vecReceived.size());
    // Unlike a refusal, this failure ends the exchange before the peer's answer, so there is
    // nothing to acknowledge.
    EXPECT_FALSE(connection.bAckReceived);
    EXPECT_FALSE(LastCreated().bSeen);
}

// The peer's side of account creation: a message of the test's own, made from what a real
// client sent (the peer tells the test the AES key it unwrapped), with one fault each. The
// peer must refuse every fault with the answer 0 and name it, and make no account.
namespace forged {

// Big-endian, so 01 c6 reads as 454. There is no bounds check: the caller must have two bytes at
// uAt.
uint32_t Get16(const Bytes& vec, size_t uAt) { return (static_cast<uint32_t>(vec[uAt]) << 8) | vec[uAt + 1]; }
// Appends the low 16 bits, high byte first, and drops anything above them; a larger value has to
// be split by the caller.
void Put16(Bytes& vec, uint32_t u)
{
    vec.push_back(static_cast<uint8_t>(u >> 8));
    vec.push_back(static_cast<uint8_t>(u));
}

// Reads exactly uCount bytes; empty when the peer closed or stayed silent for 10 s.
Bytes RecvExactly(SOCKET hSocket, size_t uCount)
{
    // An empty result also comes back for a count of 0, so Exchange treats a key or signature of
    // length zero as a broken exchange.
    Bytes vec(uCount);
    size_t uGot = 0;
    // TCP may deliver a block in pieces, so recv is repeated at a growing offset until the count
    // is reached.
    while (uGot < uCount)
    {
        const int n = recv(hSocket, reinterpret_cast<char*>(vec.data() + uGot), static_cast<int>(uCount - uGot), 0);
        // Zero means the peer closed, a negative value an error or the timeout; either way the
        // part already read is thrown away.
        if (n <= 0)
            return Bytes();
        uGot += static_cast<size_t>(n);
    }
    return vec;
}

bool SendAll(SOCKET hSocket, const Bytes& vec)
{
    // One send call is expected to take the whole message, and a shorter count is reported as
    // failure.
    return send(hSocket, reinterpret_cast<const char*>(vec.data()), static_cast<int>(vec.size()), 0) ==
           static_cast<int>(vec.size());
}

// One account creation over a socket of the test's own with the given second message;
// answers the peer's last byte, or -1 when the exchange broke off.
int Exchange(const Bytes& vecSecondMessage)
{
    SOCKET hSocket = socket(AF_INET, SOCK_STREAM, 0);
    // Winsock takes this limit in milliseconds, and it applies to each recv call, so a silent peer
    // cannot hang the test.
    const DWORD dwLimitMs = 10000;
    setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwLimitMs), sizeof dwLimitMs);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(accounttests::Peer().GetPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nAnswer = -1;
    // The chain performs the steps in protocol order and stops at the first one that fails, which
    // leaves nAnswer at -1. The five bytes of the peer's reply are just read away.
    if (connect(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        SendAll(hSocket, HexBytes("01 00 00 00 00 01 00 00 7f")) && RecvExactly(hSocket, 5).size() == 5 &&
        SendAll(hSocket, HexBytes("00 01 01")))
    {
        // The key and its signature arrive as a 16-bit length and that many bytes each. Each read
        // depends on the one before having succeeded, because Get16 on an empty vector would read
        // out of bounds.
        const Bytes vecK = RecvExactly(hSocket, 2);
        const Bytes vecKey = vecK.empty() ? Bytes() : RecvExactly(hSocket, Get16(vecK, 0));
        const Bytes vecG = vecKey.empty() ? Bytes() : RecvExactly(hSocket, 2);
        const Bytes vecSignature = vecG.empty() ? Bytes() : RecvExactly(hSocket, Get16(vecG, 0));
        // The second message goes out only after the signature is fully read, as a client would
        // send it. Neither key nor signature is checked here, since the peer is what is being
        // tested.
        if (!vecSignature.empty() && SendAll(hSocket, vecSecondMessage))
        {
            const Bytes vecAnswer = RecvExactly(hSocket, 1);
            if (!vecAnswer.empty())
            {
                nAnswer = vecAnswer[0];
                // The acknowledgement ends the exchange as the client does. Its result is ignored
                // because the answer is already known.
                SendAll(hSocket, HexBytes("01"));
            }
        }
    }
    closesocket(hSocket);
    return nAnswer;
}

// The real client's record, decrypted, as its list of top-level fields.
recordbuilders::FieldList TopFields(const tavonpeer::SCreatedAccount& created)
{
    // The image is the encrypted one the client sent, so the AES key the peer unwrapped is passed
    // along to read it.
    common::CMultiFieldBlob record(common::CMultiFieldBlob::eCopyImmediately, created.vecRecordImage.data(),
                                   static_cast<uint32_t>(created.vecRecordImage.size()), 0, 0,
                                   created.vecAesKey.data());
    // Has to be set before GetSerializedVersion, so that the serialized form is the plain one
    // PlainFields can take apart.
    record.SetAutoPreprocessPlaintext();
    uint32_t uSize = 0;
    const uint8_t* pPlain = record.GetSerializedVersion(&uSize);
    std::vector<std::pair<Bytes, Bytes>> vecFields;
    EXPECT_TRUE(tavonpeer::PlainFields(pPlain, uSize, &vecFields));
    recordbuilders::FieldList fields;
    // Names and values are copied by range, so zero bytes inside them survive.
    for (const auto& field : vecFields)
        fields.push_back({std::string(field.first.begin(), field.first.end()),
                          std::string(field.second.begin(), field.second.end())});
    return fields;
}

// With no flag set the message is a valid one. The case table fills the flags by position, so the
// order of these members must stay as it is.
struct SFault
{
    bool bPlain = false;      // the record in its plain form
    bool bSwap = false;       // fields 2 and 9 (both times) change places
    bool bBadMac = false;
};

// The wrapped key is reused as the client sent it, so the peer unwraps it to the same AES key that
// is used here for the record and the MAC.
Bytes SecondMessage(const tavonpeer::SCreatedAccount& created, const std::string& sName, const SFault& fault)
{
    recordbuilders::FieldList fields = TopFields(created);
    // Field 1 carries the account name. Each case needs a new one, because a name already taken
    // would be refused for that reason and hide the fault under test.
    recordbuilders::SetField(fields, 1, recordbuilders::Text(sName));
    // The fields stand in the order 0, 1, 10, 2, 9, ..., so positions 3 and 4 hold fields 2 and 9.
    // As both are times, nothing but the order is wrong.
    if (fault.bSwap)
        std::swap(fields.at(3), fields.at(4));
    const std::string sPlain = recordbuilders::Image(fields);
    std::string sImage = sPlain;
    if (!fault.bPlain)
    {
        common::CMultiFieldBlob blob(common::CMultiFieldBlob::eCopyImmediately,
                                     reinterpret_cast<const uint8_t*>(sPlain.data()),
                                     static_cast<uint32_t>(sPlain.size()), 0, 0, nullptr);
        const uint8_t au8IV[16] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
        blob.SetAutoPreprocessAES128(created.vecAesKey.data(), au8IV);
        uint32_t uSize = 0;
        const uint8_t* p = blob.GetSerializedVersion(&uSize);
        // The bytes are copied out here because the blob is destroyed at the end of this block.
        sImage.assign(reinterpret_cast<const char*>(p), uSize);
    }
    const size_t uC = created.vecWrappedKey.size();
    Bytes vecMsg;
    // The length does not count itself. The 26 is made of 2 bytes for the key's length, 4 for the
    // record's size and 20 for the MAC.
    Put16(vecMsg, static_cast<uint32_t>(uC + sImage.size() + 26));
    Put16(vecMsg, static_cast<uint32_t>(uC));
    vecMsg.insert(vecMsg.end(), created.vecWrappedKey.begin(), created.vecWrappedKey.end());
    // The record's size is a 32-bit field written as two halves, high half first; for a record
    // under 65536 bytes the first half is 0.
    Put16(vecMsg, static_cast<uint32_t>(sImage.size() >> 16));
    Put16(vecMsg, static_cast<uint32_t>(sImage.size() & 0xFFFF));
    vecMsg.insert(vecMsg.end(), sImage.begin(), sImage.end());
    uint8_t au8Mac[20];
    // The MAC covers everything after the leading length field and is computed before it is
    // appended itself, so this must stay the last step before the append.
    Zarn::HMACSHA1(created.vecAesKey.data(), 16, vecMsg.data() + 2, vecMsg.size() - 2, au8Mac);
    // Flipping one bit in the last byte also shows that the peer compares the code to its end.
    if (fault.bBadMac)
        au8Mac[19] ^= 0x01;
    vecMsg.insert(vecMsg.end(), au8Mac, au8Mac + 20);
    return vecMsg;
}

} // namespace forged

TEST_F(ASCreateAccountTest, ThePeerRefusesEveryFaultOfTheClientsMessage)
{
    ASSERT_TRUE(ASCreateAccount("heidi", "heidi", "phrase"));
    const tavonpeer::SCreatedAccount created = LastCreated();
    // The forged messages pass this key on as a bare pointer and read 16 bytes from it, so a
    // shorter key has to stop the test here.
    ASSERT_EQ(16u, created.vecAesKey.size());
    const struct
    {
        const char* szName;
        forged::SFault fault;
        int nAnswer;
        const char* szDeviation;
    } aCases[] = {
        // The test's own message without a fault is taken: what follows is the peer's doing.
        {"ivan", {}, 1, nullptr},
        {"judy", {true, false, false}, 0, "account creation: the record is not in the encrypted form"},
        {"kyle", {false, true, false}, 0,
         "account creation: the record's fields are not 0, 1, 10, 2, 9, 5, 6, 7, 8 in this order"},
        {"lena", {false, false, true}, 0, "account creation: bad MAC"},
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        accounttests::Peer().Clear();
        // The case's name is also the account name, which makes it possible to look up afterwards
        // whether that account was made.
        EXPECT_EQ(c.nAnswer, forged::Exchange(forged::SecondMessage(created, c.szName, c.fault)));
        const tavonpeer::SConnectionRecord connection = LastConnection();
        if (c.szDeviation)
        {
            ASSERT_FALSE(connection.vecDeviations.empty());
            EXPECT_EQ(c.szDeviation, connection.vecDeviations.front());
        }
        else
        {
            EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
        }
        bool bMade = false;
        Accounts([&](SAccountStore& store) { bMade = store.mapAccounts.count(c.szName) != 0; });
        // The account must exist exactly when the answer was 1, so a peer that refuses but stores
        // the account anyway fails here.
        EXPECT_EQ(c.nAnswer == 1, bMade);
    }
}

} // namespace
