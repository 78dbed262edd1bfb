// A TCP connection with typed, blocking sends and receives, and the communication exceptions
// that every socket failure of the client throws.
//
// Integers sent or received with the typed operations travel most significant byte first. The
// typed operations reach Send and Recv through the virtual table, so a derived class that
// replaces those two changes all of them. Every connect, send and receive ends within the
// socket time limit (SocketWait.h); a peer that stays silent gives the failure of that
// operation with the Windows Sockets error WSAETIMEDOUT. A receive that waits for the peer
// also ends at once when another thread shuts the connection down (WSAESHUTDOWN) or signals
// its abort event (WSAEINTR), whatever the peer does: a shut-down socket alone does not end a
// receive that is already waiting on every system.
//
// Exceptions carry the Windows Sockets suffix: ", WinSock Error ", the calling thread's last
// socket error and its text; a connection the peer closed is no socket error and has none.
//
// Thread safety: a connection has no lock; its owner serialises the requests. Shutdown may
// come from any thread, and so may the abort event's signal.
#pragma once

#include "Common/Misc/ErrorCodeException.h"

#include <winsock2.h>

#include <cstdint>
#include <string>

namespace common {

class CCommException : public CErrorCodeException
{
public:
    CCommException(const std::string& sMessage, uint32_t u32ErrorCode, EErrorKind eKind)
        : CErrorCodeException(sMessage, u32ErrorCode, eKind)
    {
    }
};

class CCommConnectException : public CCommException
{
public:
    CCommConnectException(const std::string& sMessage, uint32_t u32ErrorCode, EErrorKind eKind)
        : CCommException(sMessage, u32ErrorCode, eKind)
    {
    }
};

class CCommSendException : public CCommException
{
public:
    CCommSendException(uint32_t u32ErrorCode, EErrorKind eKind) : CCommException("Send Failure", u32ErrorCode, eKind) {}
};

class CCommRecvException : public CCommException
{
public:
    CCommRecvException(uint32_t u32ErrorCode, EErrorKind eKind) : CCommException("Receive Failure", u32ErrorCode, eKind)
    {
    }
};

class CPeerGracefullyClosedConnectionCommException : public CCommException
{
public:
    CPeerGracefullyClosedConnectionCommException(uint32_t u32ErrorCode, EErrorKind eKind)
        : CCommException("Connection Closed by Peer", u32ErrorCode, eKind)
    {
    }
};

class CBlockingNetworkConnection
{
public:
    // Address in network order as the socket API keeps it, port in host order. Connects at
    // once; throws CCommConnectException "Failed to connect".
    CBlockingNetworkConnection(uint32_t u32IPAddr, uint16_t u16Port);
    virtual ~CBlockingNetworkConnection();

    uint32_t GetIPAddr() const;
    uint16_t GetPort() const;

    virtual void SendU32(uint32_t u32Value);
    virtual void SendU16(uint16_t u16Value);
    virtual void SendU8(uint8_t u8Value);
    // One send of the whole count; anything less is a failure.
    virtual void Send(const uint8_t* pData, uint32_t uCount, uint32_t* puWritten);
    virtual void RecvU32(uint32_t* pu32Value);
    virtual void RecvU16(uint16_t* pu16Value);
    virtual void RecvU8(uint8_t* pu8Value);
    // Waits until the whole count has arrived.
    virtual void Recv(uint8_t* pData, uint32_t uCount, uint32_t* puRead);
    virtual void AssertInvariant() const;
    // Shuts the socket down both ways and leaves it open: a Send or Recv that another thread
    // has under way ends with a failure at once instead of at its time limit, and so does
    // every later one.
    void Shutdown();
    // A manual-reset event whose signal ends, at once and for good, a receive under way and
    // every later send and receive, as Shutdown does: an owner can end the connection's wait
    // without reaching the connection itself (which another thread may be replacing). The
    // caller keeps the event open for the connection's life; null: none. Set before the
    // connection is shared with another thread.
    void SetAbortEvent(HANDLE hAbort);

    // Shuts the socket down both ways and closes it, also when the shutdown fails; false when
    // either step failed.
    static bool CloseSocket(SOCKET hSocket);

private:
    CBlockingNetworkConnection(const CBlockingNetworkConnection&) = delete;
    CBlockingNetworkConnection& operator=(const CBlockingNetworkConnection&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace common
