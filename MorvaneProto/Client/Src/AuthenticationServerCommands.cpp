/*
 * Locates the authentication server, connects to it and runs the opening exchange that precedes a
 * command's request. The address comes from the configuration or the built-in resource, ASConnect
 * turns it into a socket, and ASHandshake trades addresses with the server and stores both in the
 * process-wide words. ASGetRequiredClientVersionInfo shows the full sequence of a command. The
 * functions report failure by throwing, so cleanup rests on the two guards, whose destructors let
 * no exception out.
 */
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ConfigDatabase.h"
#include "Common/Network/BlockingNetworkConnection.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockHelperFunctions.h"

#include <windows.h>

std::atomic<uint32_t> g_u32ClientLocalIPAddr(0xFFFFFFFFu);
std::atomic<uint32_t> g_u32ClientExternalIPAddrReceivedFromAS(0xFFFFFFFFu);

namespace {

const char sc_szAddressKey[] = "AuthenticationServerAdrs";

// Initial buffers sized for the usual message, so the common case needs no regrowth.
const uint32_t cuHandshakeBufferSize = 20;
const uint32_t cuVersionBufferSize = 32;
const uint32_t cuSizeOfRequiredClientVersionInfo = 32;

std::string BuiltInAuthenticationServerAddress()
{
    // A null name selects the executable's own module. Each later step passes a null on, so a
    // missing resource ends as an empty string; nothing needs freeing, because the locked pointer
    // refers to the loaded module.
    HMODULE hModule = GetModuleHandleA(nullptr);
    HRSRC hRes = FindResourceA(hModule, "AUTHENTICATIONSERVERADRS", "CONFIGDATA");
    DEBUG_ASSERT(hRes != 0);
    HGLOBAL hResLoad = hRes != nullptr ? LoadResource(hModule, hRes) : nullptr;
    DEBUG_ASSERT(hResLoad != 0);
    const char* szDefaultAdrs = hResLoad != nullptr ? static_cast<const char*>(LockResource(hResLoad)) : nullptr;
    DEBUG_ASSERT(szDefaultAdrs != 0);
    if (szDefaultAdrs == nullptr)
        return std::string();
    // The resource holds the text without a terminating zero.
    return std::string(szDefaultAdrs, SizeofResource(hModule, hRes));
}

} // namespace

namespace Zarn {

CClientToASProtocolOutOfDateException::CClientToASProtocolOutOfDateException()
    : std::runtime_error("A new version of Tavon is available. Please shut-down Tavon and restart it to obtain the new "
                         "version.")
{
}

} // namespace Zarn

void GetAuthenticationServerAddress(const common::CConfigDatabase& config, std::string* psIpAdrs, int* pnPort)
{
    ASSERT_PRE_CONDITION("NonNullCallerIpAdrsStringAdrs", psIpAdrs != nullptr);
    ASSERT_PRE_CONDITION("NonNullCallerPortAdrs", pnPort != nullptr);
    if (psIpAdrs == nullptr || pnPort == nullptr)
        throw std::logic_error("GetAuthenticationServerAddress(): null output");
    const std::string sDefault = BuiltInAuthenticationServerAddress();
    std::string sAdrs = config.GetValue(sc_szAddressKey);
    // An empty value alone does not tell a missing key from one defined as empty, hence the second
    // test.
    if (sAdrs.empty() && !config.IsDefined(sc_szAddressKey))
        sAdrs = sDefault;
    int nPort = cnDefaultAuthenticationServerPort;
    std::string sIpAdrs;
    // An empty address would mean this host: a setting that was emptied to keep the client off
    // the built-in server must not send it to whatever listens here instead.
    const std::string::size_type uColon = sAdrs.find(':');
    // Refuses "" and ":80" but lets "host:80" and "host" through. An undefined key with no
    // built-in resource ends here too.
    if ((uColon == std::string::npos ? sAdrs : sAdrs.substr(0, uColon)).empty())
        throw common::CCommException("Bad sIPAddr: ", 0, common::CErrorCodeException::eWinSockError);
    // When no port is parsed the default is put back, whatever the call left in nPort. The
    // caller's outputs are written last, so an exception leaves them unchanged.
    if (!ParseIPAddrAndPort(sAdrs, &sIpAdrs, &nPort, true))
        nPort = cnDefaultAuthenticationServerPort;
    *psIpAdrs = sIpAdrs;
    *pnPort = nPort;
}

void GetAuthenticationServerAddress(std::string* psIpAdrs, int* pnPort)
{
    GetAuthenticationServerAddress(*common::CMainConfigDatabase::GetInstance(), psIpAdrs, pnPort);
}

SOCKET ASConnect()
{
    std::string sIpAdrs;
    int nPort = 0;
    GetAuthenticationServerAddress(&sIpAdrs, &nPort);
    return DoBlockingConnect(sIpAdrs, static_cast<uint16_t>(nPort));
}

uint32_t ASHandshake(SOCKET hSocket)
{
    sockaddr_in localAddress;
    int nLength = sizeof(localAddress);
    // The socket must already be connected, since the system picks the local address on
    // connecting. The length and family checks make sure the result is an IPv4 address, the only
    // kind that fits the 32-bit word.
    if (getsockname(hSocket, reinterpret_cast<sockaddr*>(&localAddress), &nLength) == SOCKET_ERROR ||
        nLength != static_cast<int>(sizeof(localAddress)) || localAddress.sin_family != AF_INET)
        throw std::runtime_error("Failed to get local IP address of SocketToServer");
    g_u32ClientLocalIPAddr = localAddress.sin_addr.s_addr;

    // Nine bytes: a 1, four zero bytes and the local address. Unlike a command request, the
    // handshake has no length in front.
    CWSABUFWrapper wrapper(cuHandshakeBufferSize, 1);
    wrapper.AppendU8(1);
    wrapper.AppendU32(0);
    wrapper.AppendU32(g_u32ClientLocalIPAddr);
    DoBlockingSend(hSocket, &wrapper);

    uint8_t u8Accepted = 0;
    // The answer is read in two steps because a refusal is handled after its single byte; the four
    // address bytes are awaited only once the server has accepted.
    wrapper.PrepareToReceive(1);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&u8Accepted);
    wrapper.DoneExtracting();
    if (u8Accepted == 0)
    {
        DoBlockingSendAck(&wrapper, hSocket);
        throw Zarn::CClientToASProtocolOutOfDateException();
    }

    uint32_t u32External = 0;
    wrapper.PrepareToReceive(4);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&u32External);
    wrapper.DoneExtracting();
    // The one address that means "no handshake yet" cannot name the client: the connection
    // ends with nothing more sent.
    if (u32External == 0xFFFFFFFFu)
        throw std::runtime_error("Protocol Error: Bad external IP address");
    // Stored only after the check, so a refused or malformed handshake keeps the previous external
    // address, although the local one has already been replaced.
    g_u32ClientExternalIPAddrReceivedFromAS = u32External;

    ASSERT_POST_CONDITION("Valid g_u32ClientExternalIPAddrReceivedFromAS",
                          g_u32ClientExternalIPAddrReceivedFromAS != 0xFFFFFFFFu);
    ASSERT_POST_CONDITION("Valid g_u32ClientLocalIPAddr", g_u32ClientLocalIPAddr != 0xFFFFFFFFu);
    // Returns this connection's own value; the shared word may by now hold the result of another
    // thread's handshake.
    return u32External;
}

void ASGetRequiredClientVersionInfo(uint8_t* pReceiveRequiredClientVersionInfo)
{
    ASSERT_PRE_CONDITION("Valid pReceiveRequiredClientVersionInfo", pReceiveRequiredClientVersionInfo != nullptr);
    if (pReceiveRequiredClientVersionInfo == nullptr)
        throw std::logic_error("ASGetRequiredClientVersionInfo(): null output");
    const SOCKET hSocket = ASConnect();
    // Must exist before the handshake, which can throw and does not close the socket itself.
    CASSocketGuard socketGuard(hSocket);
    ASHandshake(hSocket);

    CWSABUFWrapper wrapper(cuVersionBufferSize, 1);
    // The length 1 counts just the command byte 0, as there is no body: three bytes in all.
    wrapper.AppendU16(1);
    wrapper.AppendU8(0);
    DoBlockingSend(hSocket, &wrapper);

    wrapper.PrepareToReceive(cuSizeOfRequiredClientVersionInfo);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(pReceiveRequiredClientVersionInfo, cuSizeOfRequiredClientVersionInfo);
    wrapper.DoneExtracting();
    // Sent directly and not through CASAckGuard, so a failure to send it reaches the caller, by
    // then with the output already filled. If the receive throws, no acknowledgement goes out and
    // the socket is simply closed.
    DoBlockingSendAck(&wrapper, hSocket);
}

CASSocketGuard::~CASSocketGuard()
{
    closesocket(m_hSocket);
}

CASAckGuard::~CASAckGuard()
{
    // Leaving before Arm sends nothing. The guard uses both the wrapper and the socket, so it must
    // be declared after the wrapper and the socket guard: locals are destroyed in reverse order,
    // and both are then still usable here.
    if (!m_bArmed)
        return;
    // This may run while another exception is unwinding the stack, and one escaping a destructor
    // would end the program.
    try
    {
        DoBlockingSendAck(m_pWrapper, m_hSocket);
    }
    catch (...)
    {
    }
}
