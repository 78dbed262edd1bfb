// The client's side of the authentication server: where it is, the handshake every
// connection starts with, the acknowledgement byte that closes an exchange, and command 0
// (the client version the server requires).
//
// Every command is one exchange on a connection of its own: connect, handshake, one request,
// the reply read in pieces of known size, the acknowledgement byte, close. Nothing is kept
// open between commands and nothing is retried here. Requests are a u16 length counting every
// byte after it (command byte included), the command byte, then the body; integers travel most
// significant byte first, raw data as it lies in memory.
//
// Thread safety: commands may run on several threads at once; they share only the two
// address words, which every handshake overwrites whole.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

class CWSABUFWrapper;

namespace common {
class CConfigDatabase;
}

// The client's local and external IPv4 addresses as the socket API keeps them in memory,
// written by every handshake; 0xFFFFFFFF until the first one.
extern std::atomic<uint32_t> g_u32ClientLocalIPAddr;
extern std::atomic<uint32_t> g_u32ClientExternalIPAddrReceivedFromAS;

const int cnDefaultAuthenticationServerPort = 5273;

namespace Zarn {

// The server refused the client's protocol: the client must update itself.
class CClientToASProtocolOutOfDateException : public std::runtime_error
{
public:
    CClientToASProtocolOutOfDateException();
};

} // namespace Zarn

// The server's address text and port: the setting "AuthenticationServerAdrs", or, only when
// that key is not defined at all, the program's built-in "CONFIGDATA" resource
// "AUTHENTICATIONSERVERADRS"; 5273 when no port is given. A setting that names no address
// (defined but empty, or ":port") throws common::CCommException "Bad sIPAddr: " rather than
// reaching this host.
void GetAuthenticationServerAddress(std::string* psIpAdrs, int* pnPort);
// The same lookup in a given configuration.
void GetAuthenticationServerAddress(const common::CConfigDatabase& config, std::string* psIpAdrs, int* pnPort);

// A connected socket to the authentication server; the caller owns it.
SOCKET ASConnect();
// Runs the handshake on a fresh connection, sets both address words and returns the external
// one. Throws Zarn::CClientToASProtocolOutOfDateException when the server refuses the client.
uint32_t ASHandshake(SOCKET hSocket);
// Command 0: the 32-byte block of the client version the server requires.
void ASGetRequiredClientVersionInfo(uint8_t* pReceiveRequiredClientVersionInfo);

// Closes a command's socket however the command function is left; errors of the close are
// swallowed.
class CASSocketGuard
{
public:
    explicit CASSocketGuard(SOCKET hSocket) : m_hSocket(hSocket) {}
    ~CASSocketGuard();

private:
    CASSocketGuard(const CASSocketGuard&) = delete;
    CASSocketGuard& operator=(const CASSocketGuard&) = delete;
    SOCKET m_hSocket;
};

// Once armed, sends the acknowledgement byte however the function is left; an error while
// sending it is swallowed.
class CASAckGuard
{
public:
    CASAckGuard(CWSABUFWrapper* pWrapper, SOCKET hSocket) : m_pWrapper(pWrapper), m_hSocket(hSocket), m_bArmed(false) {}
    ~CASAckGuard();
    void Arm() { m_bArmed = true; }

private:
    CASAckGuard(const CASAckGuard&) = delete;
    CASAckGuard& operator=(const CASAckGuard&) = delete;
    CWSABUFWrapper* m_pWrapper;
    SOCKET m_hSocket;
    bool m_bArmed;
};
