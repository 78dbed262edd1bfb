#include "Common/Network/BlockingNetworkConnection.h"

#include "Common/Misc/Assert.h"
#include "Common/Network/SocketWait.h"

#include <cstring>

namespace common {

class CBlockingNetworkConnection::CImpl
{
public:
    CImpl(uint32_t u32IPAddr, uint16_t u16Port) : m_u32IPAddr(u32IPAddr), m_u16Port(u16Port), m_hSocket(INVALID_SOCKET)
    {
    }

    uint32_t m_u32IPAddr;
    uint16_t m_u16Port;
    SOCKET m_hSocket;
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

void CBlockingNetworkConnection::Send(const uint8_t* pData, uint32_t uCount, uint32_t* puWritten)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pData", pData != nullptr);
    ASSERT_PRE_CONDITION("Valid uCount", uCount >= 1);
    ASSERT_PRE_CONDITION("Valid puWritten", puWritten != nullptr);
    const CSocketDeadline deadline;
    if (!WaitForSocket(m_pImpl->m_hSocket, true, deadline) || !LimitSendTime(m_pImpl->m_hSocket, deadline))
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
    uint32_t uReceived = 0;
    while (uReceived < uCount)
    {
        if (!WaitForSocket(m_pImpl->m_hSocket, false, deadline))
            throw CCommRecvException(0, CErrorCodeException::eWinSockError);
        const int nRead =
            recv(m_pImpl->m_hSocket, reinterpret_cast<char*>(pData + uReceived), static_cast<int>(uCount - uReceived), 0);
        if (nRead == 0)
            throw CPeerGracefullyClosedConnectionCommException(0, CErrorCodeException::eWinSockError);
        if (nRead == SOCKET_ERROR)
            throw CCommRecvException(0, CErrorCodeException::eWinSockError);
        uReceived += static_cast<uint32_t>(nRead);
    }
    *puRead = uCount;
    AssertInvariant();
}

void CBlockingNetworkConnection::SendU32(uint32_t u32Value)
{
    const uint32_t u32Wire = htonl(u32Value);
    uint32_t uWritten = 0;
    Send(reinterpret_cast<const uint8_t*>(&u32Wire), 4, &uWritten);
    DEBUG_ASSERT(uWritten == 4);
}

void CBlockingNetworkConnection::SendU16(uint16_t u16Value)
{
    const uint16_t u16Wire = htons(u16Value);
    uint32_t uWritten = 0;
    Send(reinterpret_cast<const uint8_t*>(&u16Wire), 2, &uWritten);
    DEBUG_ASSERT(uWritten == 2);
}

void CBlockingNetworkConnection::SendU8(uint8_t u8Value)
{
    uint32_t uWritten = 0;
    Send(&u8Value, 1, &uWritten);
    DEBUG_ASSERT(uWritten == 1);
}

void CBlockingNetworkConnection::RecvU32(uint32_t* pu32Value)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pu32Value", pu32Value != nullptr);
    uint32_t u32Wire = 0;
    uint32_t uRead = 0;
    Recv(reinterpret_cast<uint8_t*>(&u32Wire), 4, &uRead);
    DEBUG_ASSERT(uRead == 4);
    *pu32Value = ntohl(u32Wire);
    AssertInvariant();
}

void CBlockingNetworkConnection::RecvU16(uint16_t* pu16Value)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pu16Value", pu16Value != nullptr);
    uint16_t u16Wire = 0;
    uint32_t uRead = 0;
    Recv(reinterpret_cast<uint8_t*>(&u16Wire), 2, &uRead);
    DEBUG_ASSERT(uRead == 2);
    *pu16Value = ntohs(u16Wire);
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
