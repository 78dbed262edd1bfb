#include "Peer/PeerListener.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tavonpeer {

namespace {

// select for reading on one socket, waiting at most uWaitMs (below a second).
int SelectReadable(SOCKET hSocket, uint32_t uWaitMs)
{
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(hSocket, &readSet);
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = static_cast<long>(uWaitMs * 1000);
    return select(0, &readSet, nullptr, nullptr, &tv);
}

} // namespace

SOCKET ListenOnLoopback(const std::string& sName, uint16_t u16Port, uint16_t* pu16BoundPort)
{
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        throw std::runtime_error(sName + ": WSAStartup failed");
    SOCKET hListen = socket(AF_INET, SOCK_STREAM, 0);
    if (hListen == INVALID_SOCKET)
    {
        WSACleanup();
        throw std::runtime_error(sName + ": socket failed");
    }
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(u16Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string sFailure;
    int nLength = sizeof(address);
    if (bind(hListen, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR ||
        listen(hListen, SOMAXCONN) == SOCKET_ERROR)
        sFailure = sName + ": cannot listen on 127.0.0.1:" + std::to_string(u16Port);
    else if (getsockname(hListen, reinterpret_cast<sockaddr*>(&address), &nLength) == SOCKET_ERROR)
        sFailure = sName + ": getsockname failed";
    if (!sFailure.empty())
    {
        StopListening(hListen);
        throw std::runtime_error(sFailure);
    }
    *pu16BoundPort = ntohs(address.sin_port);
    return hListen;
}

void StopListening(SOCKET hListen)
{
    closesocket(hListen);
    WSACleanup();
}

SOCKET AcceptWithinPoll(SOCKET hListen)
{
    // An event rather than select: under Wine a select that has to wait wakes milliseconds
    // after the connection came, and every client of the peer waited through that.
    WSAEVENT hEvent = WSACreateEvent();
    if (hEvent == WSA_INVALID_EVENT)
        return SelectReadable(hListen, cuPeerPollMs) > 0 ? accept(hListen, nullptr, nullptr) : INVALID_SOCKET;
    SOCKET hSocket = INVALID_SOCKET;
    if (WSAEventSelect(hListen, hEvent, FD_ACCEPT) == 0 && WaitForSingleObject(hEvent, cuPeerPollMs) == WAIT_OBJECT_0)
        hSocket = accept(hListen, nullptr, nullptr);
    // The listener and the connection it made are plain blocking sockets again.
    u_long ulBlocking = 0;
    WSAEventSelect(hListen, nullptr, 0);
    ioctlsocket(hListen, FIONBIO, &ulBlocking);
    if (hSocket != INVALID_SOCKET)
    {
        WSAEventSelect(hSocket, nullptr, 0);
        ioctlsocket(hSocket, FIONBIO, &ulBlocking);
    }
    WSACloseEvent(hEvent);
    return hSocket;
}

void PrepareAccepted(SOCKET hSocket, uint32_t uSendTimeoutMs)
{
    // A client that stops reading must not hold the peer's sends for ever either.
    const DWORD dwSendTimeoutMs = uSendTimeoutMs;
    setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSendTimeoutMs),
               sizeof(dwSendTimeoutMs));
    // A receive returns at least every poll interval, so the reader can look at the stop flag.
    const DWORD dwPollMs = cuPeerPollMs;
    setsockopt(hSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwPollMs), sizeof(dwPollMs));
}

void CloseConnection(SOCKET hSocket, bool bReset)
{
    if (bReset)
    {
        linger lingerOption;
        lingerOption.l_onoff = 1;
        lingerOption.l_linger = 0;
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOption),
                   sizeof(lingerOption));
    }
    closesocket(hSocket);
}

EPeerRead ReadExactlyWithin(SOCKET hSocket, uint32_t uCount, uint32_t uTimeoutMs, const std::atomic<bool>& bStopping,
                            std::vector<uint8_t>& vecOut, std::vector<uint8_t>& vecRecorded, uint32_t uAtMost)
{
    vecOut.clear();
    uAtMost = std::max(uAtMost, uCount);
    const uint64_t u64Deadline = GetTickCount64() + uTimeoutMs;
    uint8_t au8Chunk[4096];
    while (vecOut.size() < uCount)
    {
        if (bStopping)
            return ePeerReadStopped;
        const uint64_t u64Now = GetTickCount64();
        if (u64Now >= u64Deadline)
            return ePeerReadSilent;
        // A plain receive bounded by the socket's poll-interval limit, not a select before it:
        // under Wine a select that has to wait wakes far later than a receive, and a request
        // waited for that way cost the client more than the peer's whole work on it.
        const size_t uWant = std::min<size_t>(sizeof(au8Chunk), uAtMost - vecOut.size());
        const int nRead = recv(hSocket, reinterpret_cast<char*>(au8Chunk), static_cast<int>(uWant), 0);
        if (nRead == SOCKET_ERROR && WSAGetLastError() == WSAETIMEDOUT)
            continue;
        if (nRead <= 0)
            return ePeerReadClosed;
        vecOut.insert(vecOut.end(), au8Chunk, au8Chunk + nRead);
        vecRecorded.insert(vecRecorded.end(), au8Chunk, au8Chunk + nRead);
    }
    return ePeerReadDone;
}

} // namespace tavonpeer
