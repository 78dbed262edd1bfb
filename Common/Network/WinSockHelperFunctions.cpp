#include "Common/Network/WinSockHelperFunctions.h"

#include "Common/Misc/Assert.h"
#include "Common/Network/BlockingNetworkConnection.h"
#include "Common/Network/SocketWait.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockErrorText.h"

#include <ws2tcpip.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

namespace {

const common::CErrorCodeException::EErrorKind sc_eWinSock = common::CErrorCodeException::eWinSockError;

// atoi's reading (leading blanks, a sign, digits up to the first other character, none gives
// 0), but without its overflow: a long run of digits stays a large number.
int64_t ReadPortNumber(const std::string& sText)
{
    size_t uPos = 0;
    while (uPos < sText.size() && isspace(static_cast<unsigned char>(sText[uPos])))
        ++uPos;
    bool bNegative = false;
    if (uPos < sText.size() && (sText[uPos] == '+' || sText[uPos] == '-'))
        bNegative = sText[uPos++] == '-';
    int64_t n64Value = 0;
    while (uPos < sText.size() && isdigit(static_cast<unsigned char>(sText[uPos])))
    {
        if (n64Value < 1000000000)
            n64Value = n64Value * 10 + (sText[uPos] - '0');
        ++uPos;
    }
    return bNegative ? -n64Value : n64Value;
}

std::string HostAddressText(uint32_t u32IPAddr)
{
    in_addr address;
    address.s_addr = u32IPAddr;
    const char* szText = inet_ntoa(address);
    return szText != nullptr ? szText : "";
}

} // namespace

uint32_t GetIPAddrFromString(const std::string& sIPAddr)
{
    if (sIPAddr.empty())
    {
        char szHostName[128];
        if (gethostname(szHostName, sizeof(szHostName)) == SOCKET_ERROR)
            throw common::CCommException("GetIPAddrFromString(): gethostname() failed with error ", 0, sc_eWinSock);
        const hostent* pHost = gethostbyname(szHostName);
        if (pHost == nullptr || pHost->h_addr_list == nullptr || pHost->h_addr_list[0] == nullptr)
            throw common::CCommException("GetIPAddrFromString(): No addresses returned by gethostname()", 0,
                                         sc_eWinSock);
        uint32_t u32IPAddr = 0;
        memcpy(&u32IPAddr, pHost->h_addr_list[0], sizeof(u32IPAddr));
        return u32IPAddr;
    }
    if (sIPAddr == "INADDR_ANY")
        return 0;
    const uint32_t u32IPAddr = inet_addr(sIPAddr.c_str());
    if (u32IPAddr == INADDR_NONE)
        throw common::CCommException("Bad sIPAddr: " + sIPAddr, 0, sc_eWinSock);
    return u32IPAddr;
}

bool ParseIPAddrAndPort(const std::string& sText, std::string* psIPAddr, int* pnPort, bool bValidate)
{
    const std::string::size_type uColon = sText.find(':');
    if (uColon == std::string::npos)
    {
        *psIPAddr = sText;
        if (bValidate)
            GetIPAddrFromString(*psIPAddr);
        return false;
    }
    *psIPAddr = sText.substr(0, uColon);
    const std::string sPortText = sText.substr(uColon + 1);
    bool bPortGiven = false;
    if (!sPortText.empty())
    {
        const int64_t n64Port = ReadPortNumber(sPortText);
        // The whole unsigned 16-bit range is a port; a negative number is none.
        if (n64Port < 0 || n64Port > 65535 || (bValidate && n64Port == 0))
            throw common::CCommException("Invalid port: " + sPortText, 0, sc_eWinSock);
        *pnPort = static_cast<int>(n64Port);
        bPortGiven = true;
    }
    if (bValidate)
        GetIPAddrFromString(*psIPAddr);
    return bPortGiven;
}

std::string IPAddrToString(uint32_t u32IPAddr, uint16_t u16Port)
{
    return HostAddressText(u32IPAddr) + ":" + std::to_string(u16Port);
}

std::string IPAddrToString(uint32_t u32IPAddr)
{
    return HostAddressText(u32IPAddr);
}

bool IsLocalHostIPAddr(uint32_t u32IPAddr)
{
    char szHostName[128];
    if (gethostname(szHostName, sizeof(szHostName)) == SOCKET_ERROR)
        throw common::CErrorCodeException("gethostname() failed with error", sc_eWinSock);
    const hostent* pHost = gethostbyname(szHostName);
    if (pHost == nullptr)
        throw common::CErrorCodeException("gethostbyname() failed with error", sc_eWinSock);
    for (char** ppAddr = pHost->h_addr_list; ppAddr != nullptr && *ppAddr != nullptr; ++ppAddr)
    {
        uint32_t u32Entry = 0;
        memcpy(&u32Entry, *ppAddr, sizeof(u32Entry));
        if (u32Entry == u32IPAddr)
            return true;
    }
    return false;
}

SOCKET DoBlockingConnect(const std::string& sIPAddr, uint16_t u16Port)
{
    const common::CSocketDeadline deadline;
    // Overlapped, so that a receive under an abort scope can wait for the scope's event too.
    SOCKET hSocket = WSASocketA(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (hSocket == INVALID_SOCKET)
        throw common::CCommException("WSASocket() failed to create session socket, with error ", 0, sc_eWinSock);
    try
    {
        const uint32_t u32IPAddr = GetIPAddrFromString(sIPAddr);
        const std::string sShownAddr = sIPAddr.empty() ? HostAddressText(u32IPAddr) : sIPAddr;
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(u16Port);
        address.sin_addr.s_addr = u32IPAddr;
        if (!common::ConnectWithin(hSocket, address, deadline))
            throw common::CCommConnectException("Failed to connect to " + sShownAddr + ":" + std::to_string(u16Port), 0,
                                                sc_eWinSock);
    }
    catch (...)
    {
        // The exception has read the socket error already; closing cannot change its text.
        closesocket(hSocket);
        throw;
    }
    return hSocket;
}

namespace {

// Switches a socket to non-blocking for the life of the object, so that a send takes what the
// socket can hold now and the loop waits for room with the time limit.
class CNonBlockingScope
{
public:
    explicit CNonBlockingScope(SOCKET hSocket) : m_hSocket(hSocket)
    {
        u_long ulOn = 1;
        m_bSet = ioctlsocket(m_hSocket, FIONBIO, &ulOn) != SOCKET_ERROR;
    }
    ~CNonBlockingScope()
    {
        // The thread's socket error belongs to the exception being built, not to this call.
        const int nError = WSAGetLastError();
        u_long ulOff = 0;
        ioctlsocket(m_hSocket, FIONBIO, &ulOff);
        WSASetLastError(nError);
    }
    bool IsSet() const { return m_bSet; }

private:
    SOCKET m_hSocket;
    bool m_bSet;
};

} // namespace

void DoBlockingSend(SOCKET hSocket, CWSABUFWrapper* pWrapper)
{
    const common::CSocketDeadline deadline;
    pWrapper->GetWSABUFsToSend();
    for (;;)
    {
        if (!common::WaitForSocket(hSocket, true, deadline))
            throw common::CCommSendException(0, sc_eWinSock);
        DWORD dwSent = 0;
        int nResult = 0;
        {
            CNonBlockingScope nonBlocking(hSocket);
            if (!nonBlocking.IsSet())
                throw common::CCommSendException(0, sc_eWinSock);
            nResult = WSASend(hSocket, pWrapper->GetPendingWSABUFs(), pWrapper->GetNumWSABUFsToSend(), &dwSent, 0,
                              nullptr, nullptr);
        }
        if (nResult == SOCKET_ERROR)
        {
            if (WSAGetLastError() == WSAEWOULDBLOCK)
                continue; // no room after all: wait again
            throw common::CCommSendException(0, sc_eWinSock);
        }
        if (dwSent == 0)
            throw common::CCommException("DoBlockingSend() : WSASend() succeeded but transferred 0 bytes.", 0,
                                         sc_eWinSock);
        if (pWrapper->SendCompleted(dwSent))
            return;
    }
}

namespace {

// How long a receive ended by its abort may take to let go of the caller's buffers.
const DWORD cdwCancelWaitMs = 5000;

// One receive into the buffers under the thread's abort event: an overlapped receive whose end
// is waited for together with the event, since a select cannot wait for an event and a
// blocking receive cannot be ended from another thread. False with the thread's socket error
// set (WSAEINTR: the abort; WSAETIMEDOUT: the deadline).
bool ReceiveUnderAbort(SOCKET hSocket, WSABUF* pWSABUFs, DWORD dwCount, HANDLE hAbort,
                       const common::CSocketDeadline& deadline, DWORD* pdwReceived)
{
    const HANDLE hDone = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (hDone == nullptr)
    {
        WSASetLastError(WSAENOBUFS);
        return false;
    }
    WSAOVERLAPPED overlapped;
    memset(&overlapped, 0, sizeof(overlapped));
    overlapped.hEvent = hDone;
    DWORD dwFlags = 0;
    bool bDone = false;
    int nError = 0;
    if (WSARecv(hSocket, pWSABUFs, dwCount, pdwReceived, &dwFlags, &overlapped, nullptr) == 0)
        bDone = true;
    else if ((nError = WSAGetLastError()) == WSA_IO_PENDING)
    {
        nError = 0;
        const HANDLE ahWait[2] = {hDone, hAbort};
        const DWORD dwWait = ::WaitForMultipleObjects(2, ahWait, FALSE, deadline.RemainingMs());
        if (dwWait == WAIT_OBJECT_0)
        {
            if (WSAGetOverlappedResult(hSocket, &overlapped, pdwReceived, FALSE, &dwFlags))
                bDone = true;
            else
                nError = WSAGetLastError();
        }
        else
        {
            nError = dwWait == WAIT_OBJECT_0 + 1 ? WSAEINTR : dwWait == WAIT_TIMEOUT ? WSAETIMEDOUT : WSAEINVAL;
            // The system writes into the buffers until the receive has ended, cancelled or
            // not: its end is awaited before they go back to the caller.
            ::CancelIoEx(reinterpret_cast<HANDLE>(hSocket), &overlapped);
            if (::WaitForSingleObject(hDone, cdwCancelWaitMs) != WAIT_OBJECT_0)
            {
                // Never seen: a shut-down socket ends whatever is left of the receive.
                shutdown(hSocket, SD_BOTH);
                const DWORD dwEnded = ::WaitForSingleObject(hDone, cdwCancelWaitMs);
                DEBUG_ASSERT(dwEnded == WAIT_OBJECT_0);
                (void)dwEnded;
            }
        }
    }
    ::CloseHandle(hDone);
    if (!bDone)
        WSASetLastError(nError);
    return bDone;
}

} // namespace

void DoBlockingReceive(SOCKET hSocket, CWSABUFWrapper* pWrapper)
{
    const common::CSocketDeadline deadline;
    const HANDLE hAbort = common::GetThreadSocketAbortEvent();
    DWORD dwFlags = 0;
    for (;;)
    {
        WSABUF* pWSABUFs = pWrapper->GetWSABUFsToReceive();
        DWORD dwReceived = 0;
        if (hAbort != nullptr)
        {
            if (common::IsThreadSocketWorkAborted() ||
                !ReceiveUnderAbort(hSocket, pWSABUFs, pWrapper->GetNumWSABUFsToReceive(), hAbort, deadline,
                                   &dwReceived))
                throw common::CCommRecvException(0, sc_eWinSock);
        }
        else
        {
            if (!common::WaitForSocket(hSocket, false, deadline))
                throw common::CCommRecvException(0, sc_eWinSock);
            if (WSARecv(hSocket, pWSABUFs, pWrapper->GetNumWSABUFsToReceive(), &dwReceived, &dwFlags, nullptr,
                        nullptr) == SOCKET_ERROR)
                throw common::CCommRecvException(0, sc_eWinSock);
        }
        if (dwReceived == 0)
            throw common::CPeerGracefullyClosedConnectionCommException(0,
                                                                       common::CErrorCodeException::eNoSystemError);
        if (pWrapper->ReceiveCompleted(dwReceived))
            return;
    }
}

void DoBlockingSendAck(CWSABUFWrapper* pWrapper, SOCKET hSocket)
{
    pWrapper->Reset();
    pWrapper->AppendU8(1);
    DoBlockingSend(hSocket, pWrapper);
}

void DoBlockingConnectionShutdown(SOCKET hSocket, CWSABUFWrapper* pWrapper)
{
    if (shutdown(hSocket, SD_SEND) == SOCKET_ERROR)
        throw std::runtime_error(std::string("DoBlockingConnectionShutdown() : shutdown() failed with error ") +
                                 GetWinSockErrorText(WSAGetLastError()));
    const common::CSocketDeadline deadline;
    for (;;)
    {
        pWrapper->Reset();
        const uint32_t uBlockSize = pWrapper->GetWSABUFInfo(0).m_uSizeOfMallocedDataBuffer;
        if (uBlockSize == 0)
            throw std::logic_error("DoBlockingConnectionShutdown() : the buffer has no block");
        pWrapper->PrepareToReceive(uBlockSize);
        WSABUF* pWSABUFs = pWrapper->GetWSABUFsToReceive();
        DWORD dwFlags = 0;
        DWORD dwReceived = 0;
        if (!common::WaitForSocket(hSocket, false, deadline) ||
            WSARecv(hSocket, pWSABUFs, 1, &dwReceived, &dwFlags, nullptr, nullptr) == SOCKET_ERROR)
            throw std::runtime_error(std::string("DoBlockingConnectionShutdown() : WSARecv() failed with error ") +
                                     GetWinSockErrorText(WSAGetLastError()));
        if (dwReceived == 0)
        {
            pWrapper->Reset();
            return;
        }
    }
}

namespace common {

CWinSockStartup::CWinSockStartup()
{
    WSADATA wsaData;
    // WSAStartup returns its error: the thread's last socket error is not set by it.
    const int nResult = WSAStartup(MAKEWORD(2, 0), &wsaData);
    if (nResult != 0)
        throw CErrorCodeException("WSAStartup failed", CErrorCodeException::eWinSockError, static_cast<uint32_t>(nResult));
}

CWinSockStartup::~CWinSockStartup()
{
    WSACleanup();
}

} // namespace common
