// The client's thin layer over Windows Sockets 2: address texts, "address:port" settings, a
// TCP connection, and one message of the message buffer sent or received whole.
//
// Addresses are u32 values holding the four octets in network order as the socket API keeps
// them in memory (inet_addr's result); ports are host-order numbers. Whoever gets a socket from
// DoBlockingConnect owns it and closes it.
//
// Sockets are blocking, but no helper waits for ever: each call finishes its connect, send or
// receive within the socket time limit (SocketWait.h) or throws the failure of its kind with
// the Windows Sockets error WSAETIMEDOUT. Under the thread's abort scope (SocketWait.h) a
// receive that waits for the peer ends at once with WSAEINTR when the scope's event is set.
//
// Every communication exception and CErrorCodeException thrown here carries error code 0 and
// the Windows Sockets suffix; the graceful shutdown's std::runtime_error carries none.
//
// Thread safety: free functions without shared data; any thread, at once.
#pragma once

#include <winsock2.h>

#include <cstdint>
#include <string>

class CWSABUFWrapper;

// "" is this host (its first address); "INADDR_ANY" is 0; otherwise a dotted address only:
// host names are not looked up. Throws common::CCommException.
uint32_t GetIPAddrFromString(const std::string& sIPAddr);

// Splits "address[:port]" at the first colon. Returns whether a port was given; without one
// the port is left as it was. Ports 1 to 65535 are valid (0 only when not validating);
// validating also checks the address. Throws common::CCommException "Invalid port: ".
bool ParseIPAddrAndPort(const std::string& sText, std::string* psIPAddr, int* pnPort, bool bValidate);

std::string IPAddrToString(uint32_t u32IPAddr, uint16_t u16Port);
std::string IPAddrToString(uint32_t u32IPAddr);

// Whether the address is one of this host's. Throws common::CErrorCodeException.
bool IsLocalHostIPAddr(uint32_t u32IPAddr);

// A connected TCP socket; the caller owns it. Throws common::CCommConnectException.
SOCKET DoBlockingConnect(const std::string& sIPAddr, uint16_t u16Port);
// Sends the message built in the buffer whole; the buffer is then reset.
void DoBlockingSend(SOCKET hSocket, CWSABUFWrapper* pWrapper);
// Fills a buffer prepared to receive; it is then ready for extraction.
void DoBlockingReceive(SOCKET hSocket, CWSABUFWrapper* pWrapper);
// Sends the single byte 01 that closes an authentication-server exchange.
void DoBlockingSendAck(CWSABUFWrapper* pWrapper, SOCKET hSocket);
// Shuts sending down and reads until the peer closes, discarding what arrives.
void DoBlockingConnectionShutdown(SOCKET hSocket, CWSABUFWrapper* pWrapper);

namespace common {

// Windows Sockets 2.0 for the lifetime of the object. Throws CErrorCodeException
// "WSAStartup failed" with the Windows Sockets kind.
class CWinSockStartup
{
public:
    CWinSockStartup();
    ~CWinSockStartup();

private:
    CWinSockStartup(const CWinSockStartup&) = delete;
    CWinSockStartup& operator=(const CWinSockStartup&) = delete;
};

} // namespace common
