// The typed blocking connection against a far end played by hand.
#include "Common/Network/BlockingNetworkConnection.h"

#include "Common/Network/SocketWait.h"
#include "LoopbackListener.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using nettest::Bytes;

namespace {

const uint32_t cu32Loopback = htonl(INADDR_LOOPBACK);

struct SConnected
{
    nettest::CLoopbackListener listener;
    common::CBlockingNetworkConnection connection;
    SOCKET hServer;

    SConnected() : connection(cu32Loopback, listener.Port()), hServer(listener.Accept()) {}
    ~SConnected() { closesocket(hServer); }
};

} // namespace

TEST(BlockingNetworkConnectionTest, TypedValuesTravelMostSignificantByteFirst)
{
    SConnected link;
    ASSERT_NE(INVALID_SOCKET, link.hServer);
    EXPECT_EQ(cu32Loopback, link.connection.GetIPAddr());
    EXPECT_EQ(link.listener.Port(), link.connection.GetPort());

    link.connection.SendU32(1);
    link.connection.SendU16(258);
    link.connection.SendU8(0xAB);
    EXPECT_EQ((Bytes{0x00, 0x00, 0x00, 0x01, 0x01, 0x02, 0xAB}), nettest::ReadBytes(link.hServer, 7));

    nettest::SendBytes(link.hServer, Bytes{0x01, 0x02});
    nettest::SendBytes(link.hServer, Bytes{0x0A, 0x0B});
    nettest::SendBytes(link.hServer, Bytes{0x0C, 0x0D, 0xEE});
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint8_t u8 = 0;
    link.connection.RecvU16(&u16);
    link.connection.RecvU32(&u32);
    link.connection.RecvU8(&u8);
    EXPECT_EQ(258u, u16);
    EXPECT_EQ(0x0A0B0C0Du, u32);
    EXPECT_EQ(0xEEu, u8);
}

TEST(BlockingNetworkConnectionTest, APeerThatClosesBeforeTheValueIsCompleteEndsTheReceive)
{
    SConnected link;
    nettest::SendBytes(link.hServer, Bytes{0x01, 0x02, 0x03});
    closesocket(link.hServer);
    link.hServer = INVALID_SOCKET;
    uint32_t u32 = 0;
    try
    {
        link.connection.RecvU32(&u32);
        FAIL() << "received";
    }
    catch (const common::CPeerGracefullyClosedConnectionCommException& e)
    {
        EXPECT_EQ(0, std::string(e.what()).find("Connection Closed by Peer, WinSock Error ")) << e.what();
    }
}

TEST(BlockingNetworkConnectionTest, ARefusedConnectionThrowsFromTheConstructor)
{
    try
    {
        common::CBlockingNetworkConnection connection(cu32Loopback, nettest::UnusedPort());
        FAIL() << "connected";
    }
    catch (const common::CCommConnectException& e)
    {
        EXPECT_EQ("Failed to connect, WinSock Error 10061 \"Connection refused\"", std::string(e.what()));
    }
}

TEST(BlockingNetworkConnectionTest, ASilentPeerEndsTheReceiveWithinTheTimeLimit)
{
    common::SetSocketTimeoutMs(300);
    SConnected link;
    uint8_t u8 = 0;
    const ULONGLONG u64Start = GetTickCount64();
    try
    {
        link.connection.RecvU8(&u8);
        FAIL() << "received";
    }
    catch (const common::CCommRecvException& e)
    {
        EXPECT_EQ("Receive Failure, WinSock Error 10060 \"Connection timed out\"", std::string(e.what()));
    }
    EXPECT_LT(GetTickCount64() - u64Start, 10000u);
    common::SetSocketTimeoutMs(0);
}

namespace {

// Replaces Send and Recv only: the typed operations must come through them.
class CRecordingConnection : public common::CBlockingNetworkConnection
{
public:
    CRecordingConnection(uint32_t u32IPAddr, uint16_t u16Port) : CBlockingNetworkConnection(u32IPAddr, u16Port) {}

    void Send(const uint8_t* pData, uint32_t uCount, uint32_t* puWritten) override
    {
        m_vecSent.insert(m_vecSent.end(), pData, pData + uCount);
        *puWritten = uCount;
    }
    void Recv(uint8_t* pData, uint32_t uCount, uint32_t* puRead) override
    {
        for (uint32_t u = 0; u < uCount; ++u)
            pData[u] = static_cast<uint8_t>(0x10 + u);
        *puRead = uCount;
    }

    Bytes m_vecSent;
};

} // namespace

TEST(BlockingNetworkConnectionTest, TypedOperationsGoThroughAReplacedSendAndRecv)
{
    nettest::CLoopbackListener listener;
    CRecordingConnection connection(cu32Loopback, listener.Port());
    connection.SendU16(0x0102);
    connection.SendU32(0x03040506);
    EXPECT_EQ((Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), connection.m_vecSent);
    uint32_t u32 = 0;
    connection.RecvU32(&u32);
    EXPECT_EQ(0x10111213u, u32);
}
