// The typed blocking connection against a far end played by hand.
#include "Common/Network/BlockingNetworkConnection.h"

#include "Common/Network/SocketWait.h"
#include "LoopbackListener.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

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
        // A close is no socket error: it has no error number to name.
        EXPECT_STREQ("Connection Closed by Peer", e.what());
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

// The receive gives up with the time-out error, well before a wait with no limit would.
static void ExpectReceiveTimesOut(common::CBlockingNetworkConnection& connection)
{
    uint8_t u8 = 0;
    const ULONGLONG u64Start = GetTickCount64();
    try
    {
        connection.RecvU8(&u8);
        ADD_FAILURE() << "received";
    }
    catch (const common::CCommRecvException& e)
    {
        EXPECT_EQ("Receive Failure, WinSock Error 10060 \"Connection timed out\"", std::string(e.what()));
    }
    EXPECT_LT(GetTickCount64() - u64Start, 10000u);
}

TEST(BlockingNetworkConnectionTest, ASilentPeerEndsTheReceiveWithinTheTimeLimit)
{
    common::SetSocketTimeoutMs(300);
    SConnected link;
    ExpectReceiveTimesOut(link.connection);
    common::SetSocketTimeoutMs(0);
}

// Each receive and send is bounded by a limit the socket keeps between calls: a limit left on
// it by a longer setting must not outlast a shorter one set later.
TEST(BlockingNetworkConnectionTest, AShorterTimeLimitBoundsTheReceiveAfterALongerOne)
{
    common::SetSocketTimeoutMs(60000);
    SConnected link;
    nettest::SendBytes(link.hServer, Bytes{0x07});
    uint8_t u8 = 0;
    link.connection.RecvU8(&u8);
    EXPECT_EQ(7u, u8);
    common::SetSocketTimeoutMs(300);
    ExpectReceiveTimesOut(link.connection);
    common::SetSocketTimeoutMs(0);
}

TEST(BlockingNetworkConnectionTest, APeerThatStopsReadingEndsTheSendWithinTheTimeLimit)
{
    common::SetSocketTimeoutMs(300);
    SConnected link;
    // The far end reads nothing: once the buffers on the way are full, a send must give up.
    const Bytes vecBlock(0x100000, 0x5A);
    const ULONGLONG u64Start = GetTickCount64();
    try
    {
        for (int n = 0; n < 256; ++n)
        {
            uint32_t uWritten = 0;
            link.connection.Send(vecBlock.data(), static_cast<uint32_t>(vecBlock.size()), &uWritten);
        }
        FAIL() << "256 MB went into a link nobody reads";
    }
    catch (const common::CCommSendException& e)
    {
        EXPECT_EQ("Send Failure, WinSock Error 10060 \"Connection timed out\"", std::string(e.what()));
    }
    EXPECT_LT(GetTickCount64() - u64Start, 10000u);
    common::SetSocketTimeoutMs(0);
}

// A far end that holds the link open and says nothing: a receive that waits for it ends at
// once when another thread shuts the connection down or signals the owner's abort event, not
// at the time limit (60 s here), and every later receive and send fails at once too.
TEST(BlockingNetworkConnectionTest, AShutdownOrAnAbortFromAnotherThreadEndsAWaitingReceiveAtOnce)
{
    struct SCase
    {
        const char* szName;
        bool bAbortEvent;
        const char* szError;
    };
    const SCase aCases[] = {
        {"shut down", false, "WinSock Error 10058 "},
        {"abort event", true, "WinSock Error 10004 "},
    };
    common::SetSocketTimeoutMs(60000);
    for (const SCase& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        SConnected link;
        ASSERT_NE(INVALID_SOCKET, link.hServer);
        HANDLE hAbort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(hAbort != nullptr);
        link.connection.SetAbortEvent(hAbort);
        HANDLE hStarted = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE hEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        std::string sError;
        std::thread receiver([&] {
            uint8_t u8 = 0;
            SetEvent(hStarted);
            try
            {
                link.connection.RecvU8(&u8);
                sError = "received";
            }
            catch (const common::CCommException& e)
            {
                sError = e.what();
            }
            SetEvent(hEnded);
        });
        const HANDLE hThread = hEnded;
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hStarted, 10000));
        // The receive waits for the far end: it has not ended by itself.
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hThread, 200));
        const ULONGLONG u64Asked = GetTickCount64();
        if (c.bAbortEvent)
            SetEvent(hAbort);
        else
            link.connection.Shutdown();
        // Generous against a loaded machine, far short of the time limit.
        const bool bEnded = WaitForSingleObject(hThread, 5000) == WAIT_OBJECT_0;
        EXPECT_TRUE(bEnded) << "the receive went on waiting for the far end";
        if (!bEnded)
        {
            // The far end's close ends it then, so that the test does not wait the time limit.
            closesocket(link.hServer);
            link.hServer = INVALID_SOCKET;
        }
        receiver.join();
        EXPECT_LT(GetTickCount64() - u64Asked, 5000u);
        EXPECT_NE(std::string::npos, sError.find(c.szError)) << sError;

        // Ended for good: no later call waits either.
        uint8_t u8 = 0;
        EXPECT_THROW(link.connection.RecvU8(&u8), common::CCommRecvException);
        EXPECT_THROW(link.connection.SendU8(1), common::CCommSendException);
        CloseHandle(hStarted);
        CloseHandle(hEnded);
        CloseHandle(hAbort);
    }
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


// A socket whose link cannot be shut down (here one that never connected) is closed all the
// same: every broken connection would otherwise keep its handle.
TEST(BlockingNetworkConnectionTest, ASocketThatCannotBeShutDownIsClosedAllTheSame)
{
    SOCKET hSocket = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(INVALID_SOCKET, hSocket);
    EXPECT_FALSE(common::CBlockingNetworkConnection::CloseSocket(hSocket));
    EXPECT_EQ(SOCKET_ERROR, closesocket(hSocket)) << "the socket was still open";
    EXPECT_EQ(WSAENOTSOCK, WSAGetLastError());
}

// Whatever pieces the caller asks for, the bytes come whole and in order: small pieces out of
// what one receive brought ahead, large ones straight from the socket, and pieces that span both.
TEST(BlockingNetworkConnectionTest, PiecesOfEverySizeComeWholeAndInOrder)
{
    SConnected link;
    Bytes vecSent(1400000);
    for (size_t u = 0; u < vecSent.size(); ++u)
        vecSent[u] = static_cast<uint8_t>(u * 7 + u / 251);
    std::thread sender([&] {
        try
        {
            nettest::SendBytes(link.hServer, vecSent);
        }
        catch (const std::exception&)
        {
            // The receive side reports what is missing.
        }
    });
    // A failed receive must not leave the sender blocked on a link nobody reads.
    struct SJoinSender
    {
        std::thread& thread;
        SOCKET hSocket;
        ~SJoinSender()
        {
            if (thread.joinable())
            {
                shutdown(hSocket, SD_BOTH);
                thread.join();
            }
        }
    } joinSender{sender, link.hServer};
    // Pieces just below, at and above 64 KiB and 256 KiB (the read-ahead block).
    const uint32_t auPieces[] = {4, 9000, 1, 0x10000, 4, 70000, 3, 0xFFFF, 2, 0x10001, 5, 0x3FFFF, 1, 0x40000, 7, 0x40001};
    Bytes vecReceived;
    for (size_t uPiece = 0; vecReceived.size() < vecSent.size(); ++uPiece)
    {
        const uint32_t uWant = std::min<uint32_t>(auPieces[uPiece % (sizeof(auPieces) / sizeof(auPieces[0]))],
                                                  static_cast<uint32_t>(vecSent.size() - vecReceived.size()));
        Bytes vecPiece(uWant);
        uint32_t uRead = 0;
        link.connection.Recv(vecPiece.data(), uWant, &uRead);
        ASSERT_EQ(uWant, uRead);
        vecReceived.insert(vecReceived.end(), vecPiece.begin(), vecPiece.end());
    }
    sender.join();
    EXPECT_TRUE(vecSent == vecReceived);

    // Nothing was kept back or read twice: the next value is the next one sent.
    nettest::SendBytes(link.hServer, Bytes{0x00, 0x00, 0x01, 0x02});
    uint32_t u32 = 0;
    link.connection.RecvU32(&u32);
    EXPECT_EQ(0x0102u, u32);
}
