/*
 * Plays the far end of a TCP link for the network tests, using plain blocking sockets on the
 * loopback address. The listener takes its port from the system, so a test hands that port to the
 * code under test and then accepts the connection it made. Bytes are then exchanged on the
 * accepted socket, which the caller must close itself. Waits for a connection or for bytes go
 * through one select-based helper, so a silent peer ends them instead of hanging the test.
 */
#include "LoopbackListener.h"

#include "Common/Network/WinSockHelperFunctions.h"

#include <cstring>
#include <stdexcept>

namespace nettest {

namespace {

// Every program of these tests, and every child it starts, uses Windows Sockets.
common::CWinSockStartup s_WinSock;

// A time-out (0) and a select error (-1) both come back as false, so callers can't tell them
// apart.
bool WaitReadable(SOCKET hSocket, long lMs)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(hSocket, &set);
    timeval tv;
    tv.tv_sec = lMs / 1000;
    // 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = (lMs % 1000) * 1000;
    return select(0, &set, nullptr, nullptr, &tv) == 1;
}

} // namespace

CLoopbackListener::CLoopbackListener() : m_hListen(socket(AF_INET, SOCK_STREAM, 0)), m_u16Port(0)
{
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    // The port stays 0 from the memset, which makes bind pick a free one; getsockname then reads
    // it back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nLength = sizeof(address);
    if (m_hListen == INVALID_SOCKET || bind(m_hListen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_hListen, 4) != 0 || getsockname(m_hListen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        throw std::runtime_error("CLoopbackListener: cannot listen");
    m_u16Port = ntohs(address.sin_port);
}

CLoopbackListener::~CLoopbackListener()
{
    closesocket(m_hListen);
}

SOCKET CLoopbackListener::Accept()
{
    if (!WaitReadable(m_hListen, 10000))
        return INVALID_SOCKET;
    return accept(m_hListen, nullptr, nullptr);
}

uint16_t UnusedPort()
{
    CLoopbackListener listener;
    // The port is read before the listener's destructor closes the socket.
    return listener.Port();
}

std::vector<uint8_t> ReadBytes(SOCKET hSocket, size_t uCount)
{
    std::vector<uint8_t> vecBytes;
    while (vecBytes.size() < uCount && WaitReadable(hSocket, 10000))
    {
        char achChunk[256];
        // For 300 bytes the passes ask for at most 256 and then the rest, so bytes after uCount
        // stay in the socket for the next read.
        const size_t uWant = uCount - vecBytes.size() < sizeof(achChunk) ? uCount - vecBytes.size() : sizeof(achChunk);
        const int nRead = recv(hSocket, achChunk, static_cast<int>(uWant), 0);
        // 0 is a close by the peer and a negative value an error; what came before is still
        // returned.
        if (nRead <= 0)
            break;
        vecBytes.insert(vecBytes.end(), achChunk, achChunk + nRead);
    }
    return vecBytes;
}

void SendBytes(SOCKET hSocket, const std::vector<uint8_t>& vecBytes)
{
    if (send(hSocket, reinterpret_cast<const char*>(vecBytes.data()), static_cast<int>(vecBytes.size()), 0) !=
        static_cast<int>(vecBytes.size()))
        throw std::runtime_error("SendBytes failed");
}

} // namespace nettest
