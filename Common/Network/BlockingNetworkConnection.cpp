#include "Common/Network/BlockingNetworkConnection.h"

#include "Common/Misc/Assert.h"
#include "Common/Network/SocketWait.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace common {

namespace {

// The typed values go out and come in whole, through the virtual Send and Recv so that a
// derived connection serves them too; the byte order is the caller's.
template <typename T>
void SendWhole(CBlockingNetworkConnection& connection, T wire)
{
    uint32_t uWritten = 0;
    connection.Send(reinterpret_cast<const uint8_t*>(&wire), sizeof(wire), &uWritten);
    DEBUG_ASSERT(uWritten == sizeof(wire));
}

template <typename T>
T RecvWhole(CBlockingNetworkConnection& connection)
{
    T wire = 0;
    uint32_t uRead = 0;
    connection.Recv(reinterpret_cast<uint8_t*>(&wire), sizeof(wire), &uRead);
    DEBUG_ASSERT(uRead == sizeof(wire));
    return wire;
}

} // namespace

// What one receive from the socket may take beyond what the caller asked for. A content
// read's reply of a few hundred KB then costs one or two receives, where each is a round
// trip to Wine's server: a 1 MB read took a tenth longer with 64 KB.
const uint32_t cuReadAheadSize = 0x40000;

class CBlockingNetworkConnection::CImpl
{
public:
    CImpl(uint32_t u32IPAddr, uint16_t u16Port)
        : m_u32IPAddr(u32IPAddr), m_u16Port(u16Port), m_hSocket(INVALID_SOCKET), m_uReadAheadPos(0), m_uReadAheadEnd(0),
          m_dwRecvLimitMs(0), m_dwSendLimitMs(0)
    {
    }

    // Moves up to uCount bytes already received into pData; returns how many.
    uint32_t TakeReadAhead(uint8_t* pData, uint32_t uCount)
    {
        const uint32_t uTaken = std::min(uCount, m_uReadAheadEnd - m_uReadAheadPos);
        if (uTaken != 0)
            memcpy(pData, m_pu8ReadAhead.get() + m_uReadAheadPos, uTaken);
        m_uReadAheadPos += uTaken;
        return uTaken;
    }

    uint32_t m_u32IPAddr;
    uint16_t m_u16Port;
    SOCKET m_hSocket;
    // Replies come as many small pieces (a length, then a chunk, then the next length), and
    // every call to the socket costs far more than a copy (under Wine each is a round trip to
    // its server): a receive takes what has arrived, up to this block, and the next Recv calls
    // are served from it. Only this connection reads its socket, so nothing else misses them.
    // The block is not cleared: fresh memory costs when first touched (under Wine about 4 ms a
    // megabyte), and a connection that sees only small replies touches little of it.
    std::unique_ptr<uint8_t[]> m_pu8ReadAhead;
    uint32_t m_uReadAheadPos;
    uint32_t m_uReadAheadEnd;
    // The socket's own time limits bound each blocking send and receive, in place of a select
    // before each: under Wine a select that has to wait wakes far later than a receive does,
    // and made every request and reply cost twice its time. The limits the socket has now:
    DWORD m_dwRecvLimitMs;
    DWORD m_dwSendLimitMs;
};

CBlockingNetworkConnection::CBlockingNetworkConnection(uint32_t u32IPAddr, uint16_t u16Port)
    : m_pImpl(new CImpl(u32IPAddr, u16Port))
{
    m_pImpl->m_hSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (m_pImpl->m_hSocket == INVALID_SOCKET)
    {
        CCommConnectException e("Failed to connect", 0, CErrorCodeException::eWinSockError);
        delete m_pImpl;
        throw e;
    }
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(u16Port);
    address.sin_addr.s_addr = u32IPAddr;
    if (!ConnectWithin(m_pImpl->m_hSocket, address, CSocketDeadline()))
    {
        // The error is read before closesocket can change it.
        CCommConnectException e("Failed to connect", 0, CErrorCodeException::eWinSockError);
        closesocket(m_pImpl->m_hSocket);
        delete m_pImpl;
        throw e;
    }
}

CBlockingNetworkConnection::~CBlockingNetworkConnection()
{
    AssertInvariant();
    CloseSocket(m_pImpl->m_hSocket);
    delete m_pImpl;
}

uint32_t CBlockingNetworkConnection::GetIPAddr() const
{
    return m_pImpl->m_u32IPAddr;
}

uint16_t CBlockingNetworkConnection::GetPort() const
{
    return m_pImpl->m_u16Port;
}

void CBlockingNetworkConnection::AssertInvariant() const {}

void CBlockingNetworkConnection::Shutdown()
{
    shutdown(m_pImpl->m_hSocket, SD_BOTH);
}

void CBlockingNetworkConnection::Send(const uint8_t* pData, uint32_t uCount, uint32_t* puWritten)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pData", pData != nullptr);
    ASSERT_PRE_CONDITION("Valid uCount", uCount >= 1);
    ASSERT_PRE_CONDITION("Valid puWritten", puWritten != nullptr);
    const CSocketDeadline deadline;
    if (!LimitSocketTime(m_pImpl->m_hSocket, SO_SNDTIMEO, deadline, &m_pImpl->m_dwSendLimitMs))
        throw CCommSendException(0, CErrorCodeException::eWinSockError);
    const int nSent = send(m_pImpl->m_hSocket, reinterpret_cast<const char*>(pData), static_cast<int>(uCount), 0);
    if (nSent == SOCKET_ERROR || static_cast<uint32_t>(nSent) != uCount)
        throw CCommSendException(0, CErrorCodeException::eWinSockError);
    *puWritten = uCount;
    AssertInvariant();
}

void CBlockingNetworkConnection::Recv(uint8_t* pData, uint32_t uCount, uint32_t* puRead)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pData", pData != nullptr);
    ASSERT_PRE_CONDITION("Valid uCount", uCount >= 1);
    ASSERT_PRE_CONDITION("Valid puRead", puRead != nullptr);
    const CSocketDeadline deadline;
    uint32_t uReceived = m_pImpl->TakeReadAhead(pData, uCount);
    while (uReceived < uCount)
    {
        if (!LimitSocketTime(m_pImpl->m_hSocket, SO_RCVTIMEO, deadline, &m_pImpl->m_dwRecvLimitMs))
            throw CCommRecvException(0, CErrorCodeException::eWinSockError);
        // A wish as large as the block goes straight into the caller's memory; a smaller one
        // goes through the block, whose rest waits for the next Recv.
        const uint32_t uWanted = uCount - uReceived;
        const bool bDirect = uWanted >= cuReadAheadSize;
        if (!bDirect && !m_pImpl->m_pu8ReadAhead)
            m_pImpl->m_pu8ReadAhead.reset(new uint8_t[cuReadAheadSize]);
        char* pTarget = bDirect ? reinterpret_cast<char*>(pData + uReceived)
                                : reinterpret_cast<char*>(m_pImpl->m_pu8ReadAhead.get());
        const int nRead = recv(m_pImpl->m_hSocket, pTarget, static_cast<int>(bDirect ? uWanted : cuReadAheadSize), 0);
        if (nRead == 0)
            throw CPeerGracefullyClosedConnectionCommException(0, CErrorCodeException::eWinSockError);
        if (nRead == SOCKET_ERROR)
            throw CCommRecvException(0, CErrorCodeException::eWinSockError);
        if (bDirect)
        {
            uReceived += static_cast<uint32_t>(nRead);
        }
        else
        {
            m_pImpl->m_uReadAheadPos = 0;
            m_pImpl->m_uReadAheadEnd = static_cast<uint32_t>(nRead);
            uReceived += m_pImpl->TakeReadAhead(pData + uReceived, uWanted);
        }
    }
    *puRead = uCount;
    AssertInvariant();
}

void CBlockingNetworkConnection::SendU32(uint32_t u32Value)
{
    SendWhole<uint32_t>(*this, htonl(u32Value));
}

void CBlockingNetworkConnection::SendU16(uint16_t u16Value)
{
    SendWhole<uint16_t>(*this, htons(u16Value));
}

void CBlockingNetworkConnection::SendU8(uint8_t u8Value)
{
    SendWhole(*this, u8Value);
}

void CBlockingNetworkConnection::RecvU32(uint32_t* pu32Value)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pu32Value", pu32Value != nullptr);
    *pu32Value = ntohl(RecvWhole<uint32_t>(*this));
    AssertInvariant();
}

void CBlockingNetworkConnection::RecvU16(uint16_t* pu16Value)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pu16Value", pu16Value != nullptr);
    *pu16Value = ntohs(RecvWhole<uint16_t>(*this));
    AssertInvariant();
}

void CBlockingNetworkConnection::RecvU8(uint8_t* pu8Value)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pu8Value", pu8Value != nullptr);
    uint32_t uRead = 0;
    Recv(pu8Value, 1, &uRead);
    DEBUG_ASSERT(uRead == 1);
    AssertInvariant();
}

bool CBlockingNetworkConnection::CloseSocket(SOCKET hSocket)
{
    ASSERT_PRE_CONDITION("Valid socket", hSocket != INVALID_SOCKET && hSocket > 0);
    // A socket whose peer already reset the link cannot be shut down, yet must still be
    // closed, or every broken connection would leak its handle.
    const bool bShutDown = shutdown(hSocket, SD_BOTH) != SOCKET_ERROR;
    const bool bClosed = closesocket(hSocket) != SOCKET_ERROR;
    return bShutDown && bClosed;
}

} // namespace common
