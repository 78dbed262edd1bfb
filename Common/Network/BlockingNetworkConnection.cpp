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

// How long a receive that was ended early may take to let go of its buffer.
const DWORD cdwCancelWaitMs = 5000;

class CBlockingNetworkConnection::CImpl
{
public:
    CImpl(uint32_t u32IPAddr, uint16_t u16Port)
        : m_u32IPAddr(u32IPAddr), m_u16Port(u16Port), m_hSocket(INVALID_SOCKET), m_uReadAheadPos(0), m_uReadAheadEnd(0),
          m_dwSendLimitMs(0), m_hReceived(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_hShut(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_hAbort(nullptr)
    {
        memset(&m_Overlapped, 0, sizeof(m_Overlapped));
    }
    ~CImpl()
    {
        if (m_hReceived)
            ::CloseHandle(m_hReceived);
        if (m_hShut)
            ::CloseHandle(m_hShut);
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

    // The Windows Sockets error of an end that Shutdown or the abort event asked for, 0 when
    // neither did.
    int EndAsked() const
    {
        if (::WaitForSingleObject(m_hShut, 0) == WAIT_OBJECT_0)
            return WSAESHUTDOWN;
        if (m_hAbort && ::WaitForSingleObject(m_hAbort, 0) == WAIT_OBJECT_0)
            return WSAEINTR;
        return 0;
    }

    // One receive of up to uWanted bytes into pTarget: the count, 0 when the peer closed,
    // SOCKET_ERROR with the thread's socket error set.
    int ReceiveOnce(char* pTarget, uint32_t uWanted, const CSocketDeadline& deadline);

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
    // The socket's own time limit bounds each blocking send, in place of a select before
    // each: under Wine a select that has to wait wakes far later than the call does. The
    // limit the socket has now:
    DWORD m_dwSendLimitMs;
    // A receive is an overlapped one whose completion is waited for together with the
    // events that end it early: a blocking receive cannot be ended from another thread (a
    // shut-down socket leaves it waiting under Wine), and a select before each receive
    // would cost as much again. Completes a receive:
    HANDLE m_hReceived;
    // Set by Shutdown; the abort event is the owner's.
    HANDLE m_hShut;
    HANDLE m_hAbort;
    // The receive's own record, which the system fills in when it ends: kept with the
    // connection rather than on the stack of a call that may have returned by then.
    WSAOVERLAPPED m_Overlapped;
};

int CBlockingNetworkConnection::CImpl::ReceiveOnce(char* pTarget, uint32_t uWanted, const CSocketDeadline& deadline)
{
    const int nAsked = EndAsked();
    if (nAsked != 0)
    {
        WSASetLastError(nAsked);
        return SOCKET_ERROR;
    }
    WSABUF Buffer;
    Buffer.len = uWanted;
    Buffer.buf = pTarget;
    DWORD dwReceived = 0;
    DWORD dwFlags = 0;
    WSAOVERLAPPED& Overlapped = m_Overlapped;
    memset(&Overlapped, 0, sizeof(Overlapped));
    Overlapped.hEvent = m_hReceived;
    ::ResetEvent(m_hReceived);
    if (WSARecv(m_hSocket, &Buffer, 1, &dwReceived, &dwFlags, &Overlapped, nullptr) == 0)
        return static_cast<int>(dwReceived);
    if (WSAGetLastError() != WSA_IO_PENDING)
        return SOCKET_ERROR;

    const HANDLE ahWait[3] = {m_hReceived, m_hShut, m_hAbort};
    const DWORD dwWait = ::WaitForMultipleObjects(m_hAbort ? 3 : 2, ahWait, FALSE, deadline.RemainingMs());
    int nEarlyEnd = 0;
    if (dwWait == WAIT_TIMEOUT)
        nEarlyEnd = WSAETIMEDOUT;
    else if (dwWait == WAIT_OBJECT_0 + 1)
        nEarlyEnd = WSAESHUTDOWN;
    else if (dwWait == WAIT_OBJECT_0 + 2)
        nEarlyEnd = WSAEINTR;
    else if (dwWait != WAIT_OBJECT_0)
        nEarlyEnd = WSAEINVAL;
    if (nEarlyEnd != 0)
    {
        // The system writes into the buffer until the receive has ended, cancelled or not:
        // its end is awaited before the buffer goes back to the caller.
        ::CancelIoEx(reinterpret_cast<HANDLE>(m_hSocket), &Overlapped);
        if (::WaitForSingleObject(m_hReceived, cdwCancelWaitMs) != WAIT_OBJECT_0)
        {
            // Never seen: closing the socket ends whatever is left of the receive.
            closesocket(m_hSocket);
            m_hSocket = INVALID_SOCKET;
            const DWORD dwClosed = ::WaitForSingleObject(m_hReceived, cdwCancelWaitMs);
            DEBUG_ASSERT(dwClosed == WAIT_OBJECT_0);
            (void)dwClosed;
        }
        // Whatever came meanwhile is dropped with the connection's end.
        WSASetLastError(nEarlyEnd);
        return SOCKET_ERROR;
    }
    if (!WSAGetOverlappedResult(m_hSocket, &Overlapped, &dwReceived, FALSE, &dwFlags))
        return SOCKET_ERROR;
    return static_cast<int>(dwReceived);
}

CBlockingNetworkConnection::CBlockingNetworkConnection(uint32_t u32IPAddr, uint16_t u16Port)
    : m_pImpl(new CImpl(u32IPAddr, u16Port))
{
    if (!m_pImpl->m_hReceived || !m_pImpl->m_hShut)
    {
        WSASetLastError(WSAENOBUFS);
        CCommConnectException e("Failed to connect", 0, CErrorCodeException::eWinSockError);
        delete m_pImpl;
        throw e;
    }
    // Overlapped, so that a receive can be waited for together with the events that end it.
    m_pImpl->m_hSocket = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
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
    if (m_pImpl->m_hSocket != INVALID_SOCKET)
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
    ::SetEvent(m_pImpl->m_hShut);
    if (m_pImpl->m_hSocket != INVALID_SOCKET)
        shutdown(m_pImpl->m_hSocket, SD_BOTH);
}

void CBlockingNetworkConnection::SetAbortEvent(HANDLE hAbort)
{
    m_pImpl->m_hAbort = hAbort;
}

void CBlockingNetworkConnection::Send(const uint8_t* pData, uint32_t uCount, uint32_t* puWritten)
{
    AssertInvariant();
    ASSERT_PRE_CONDITION("Valid pData", pData != nullptr);
    ASSERT_PRE_CONDITION("Valid uCount", uCount >= 1);
    ASSERT_PRE_CONDITION("Valid puWritten", puWritten != nullptr);
    const CSocketDeadline deadline;
    if (const int nAsked = m_pImpl->EndAsked())
    {
        WSASetLastError(nAsked);
        throw CCommSendException(0, CErrorCodeException::eWinSockError);
    }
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
        if (deadline.RemainingMs() == 0)
        {
            WSASetLastError(WSAETIMEDOUT);
            throw CCommRecvException(0, CErrorCodeException::eWinSockError);
        }
        // A wish as large as the block goes straight into the caller's memory; a smaller one
        // goes through the block, whose rest waits for the next Recv.
        const uint32_t uWanted = uCount - uReceived;
        const bool bDirect = uWanted >= cuReadAheadSize;
        if (!bDirect && !m_pImpl->m_pu8ReadAhead)
            m_pImpl->m_pu8ReadAhead.reset(new uint8_t[cuReadAheadSize]);
        char* pTarget = bDirect ? reinterpret_cast<char*>(pData + uReceived)
                                : reinterpret_cast<char*>(m_pImpl->m_pu8ReadAhead.get());
        const int nRead = m_pImpl->ReceiveOnce(pTarget, bDirect ? uWanted : cuReadAheadSize, deadline);
        if (nRead == 0)
            throw CPeerGracefullyClosedConnectionCommException(0, CErrorCodeException::eNoSystemError);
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
