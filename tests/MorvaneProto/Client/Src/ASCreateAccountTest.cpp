// Account creation against the protocol peer, which signs its RSA key with the test master
// key, unwraps the client's AES key, checks the MAC and reads the record the client built.
#include "MorvaneProto/Client/Src/ASCreateAccount.h"

#include "AccountTestSupport.h"
#include "MorvaneProto/Client/Src/ASLogin.h"

#include <gtest/gtest.h>

#include <string>

using tavonpeer::Bytes;
using tavonpeer::HexBytes;
using tavonpeer::SAccountStore;

namespace {

class ASCreateAccountTest : public accounttests::AccountTest
{
protected:
    tavonpeer::SConnectionRecord LastConnection()
    {
        EXPECT_TRUE(accounttests::Peer().WaitForFinished(accounttests::Peer().NumConnections(), 20000));
        std::vector<tavonpeer::SConnectionRecord> vecRecords = accounttests::Peer().Records();
        return vecRecords.empty() ? tavonpeer::SConnectionRecord() : vecRecords.back();
    }
    tavonpeer::SCreatedAccount LastCreated()
    {
        tavonpeer::SCreatedAccount created;
        Accounts([&](SAccountStore& store) { created = store.lastCreated; });
        return created;
    }
};

TEST_F(ASCreateAccountTest, CreatedAccountCanLogOn)
{
    const BSL::CTime Before = accounttests::ClientNow();
    bool bCreated = false;
    EXPECT_NO_THROW(bCreated = ASCreateAccount("carol", "carol", "pass phrase"));
    EXPECT_TRUE(bCreated);
    const tavonpeer::SConnectionRecord connection = LastConnection();
    EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
    EXPECT_TRUE(connection.bAckReceived);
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
    const size_t uSecond = 9 + 3 + 0;
    ASSERT_GT(connection.vecReceived.size(), uSecond + 2);
    const uint32_t u32Length = (connection.vecReceived[uSecond] << 8) | connection.vecReceived[uSecond + 1];
    EXPECT_EQ(created.vecRecordImage.size() + 154, u32Length);

    // The server now holds the digest of the passphrase: the logon proves it.
    BSL::CTime ServerClock;
    int64_t i64Tolerance = 0;
    CMallocedBlock mbRecord(0, nullptr);
    EXPECT_TRUE(ASLogin("carol", "carol", "pass phrase", &ServerClock, &i64Tolerance, &mbRecord).get() != nullptr);
}

TEST_F(ASCreateAccountTest, FreshKeyAndIVForEveryCall)
{
    ASSERT_TRUE(ASCreateAccount("dave", "dave", "x"));
    const tavonpeer::SCreatedAccount first = LastCreated();
    ASSERT_TRUE(ASCreateAccount("dave", "dave", "x"));
    const tavonpeer::SCreatedAccount second = LastCreated();
    EXPECT_NE(first.vecWrappedKey, second.vecWrappedKey);
    EXPECT_NE(first.vecRecordImage, second.vecRecordImage);
}

TEST_F(ASCreateAccountTest, ServerKeyFormsAndAnswers)
{
    const struct { const char* szName; bool bPkcs1; uint8_t u8Answer; bool bCreated; } cases[] = {
        {"bare PKCS #1 key", true, 1, true},
        {"not created", false, 0, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        accounttests::Peer().Clear();
        Accounts([&](SAccountStore& store) {
            store.bPkcs1ServerKey = c.bPkcs1;
            store.u8CreateAnswer = c.u8Answer;
        });
        EXPECT_EQ(c.bCreated, ASCreateAccount("erin", "erin", "y"));
        const tavonpeer::SConnectionRecord connection = LastConnection();
        EXPECT_TRUE(connection.vecDeviations.empty()) << connection.vecDeviations.front();
        EXPECT_TRUE(connection.bAckReceived);
    }
}

TEST_F(ASCreateAccountTest, KeyNotSignedByTheMasterKeyStopsTheExchange)
{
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
    EXPECT_FALSE(connection.bAckReceived);
    EXPECT_FALSE(LastCreated().bSeen);
}

} // namespace
