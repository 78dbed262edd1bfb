#include "Peer/Peer.h"

#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace tavonpeer {

namespace {

// The peer looks at its stop flag at least this often while it waits.
const uint32_t cuPollMs = 50;

} // namespace

class CPeer::CThreads
{
public:
    std::thread m_Listener;
    std::vector<std::thread> m_vecSessions;
};

CPeerState::CPeerState() : bAnswerExternalAddr(false), u32ExternalAddr(0)
{
    // A recognisable required version: product and file version 1.0.0.0, little-endian words.
    memset(au8RequiredClientVersion, 0, sizeof(au8RequiredClientVersion));
    au8RequiredClientVersion[0] = 1;
    au8RequiredClientVersion[16] = 1;
}

const PFNCommand* CCommandTable::Find(uint8_t u8Command) const
{
    std::map<uint8_t, PFNCommand>::const_iterator it = m_mapCommands.find(u8Command);
    return it == m_mapCommands.end() ? nullptr : &it->second;
}

Bytes HexBytes(const char* szHex)
{
    Bytes vecBytes;
    const char* p = szHex;
    while (*p != '\0')
    {
        if (*p == ' ')
        {
            ++p;
            continue;
        }
        unsigned uValue = 0;
        if (sscanf(p, "%2x", &uValue) != 1)
            throw std::invalid_argument(std::string("HexBytes: ") + szHex);
        vecBytes.push_back(static_cast<uint8_t>(uValue));
        p += (p[1] != '\0' && p[1] != ' ') ? 2 : 1;
    }
    return vecBytes;
}

std::string ToHex(const Bytes& vecBytes)
{
    std::string sText;
    char szByte[4];
    for (size_t u = 0; u < vecBytes.size(); ++u)
    {
        snprintf(szByte, sizeof(szByte), u == 0 ? "%02x" : " %02x", vecBytes[u]);
        sText += szByte;
    }
    return sText;
}

// ---------------------------------------------------------------------------------------------
// Session

CSession::CSession(CPeer& peer, SOCKET hSocket, const SScript& script, SConnectionRecord& record)
    : m_Peer(peer), m_hSocket(hSocket), m_Script(script), m_Record(record)
{
}

CPeerState& CSession::State()
{
    return m_Peer.State();
}

std::mutex& CSession::StateMutex()
{
    return m_Peer.StateMutex();
}

void CSession::Deviation(const std::string& sText)
{
    m_Record.vecDeviations.push_back(sText);
}

void CSession::Expect(const char* szWhat, const Bytes& vecGot, size_t uOffset, const Bytes& vecWant)
{
    for (size_t u = 0; u < vecWant.size(); ++u)
    {
        if (uOffset + u >= vecGot.size())
        {
            Deviation(std::string(szWhat) + ": missing bytes from offset " + std::to_string(uOffset + u));
            return;
        }
        if (vecGot[uOffset + u] != vecWant[u])
        {
            char szText[160];
            snprintf(szText, sizeof(szText), "%s: byte at offset %u is %02x, the layout wants %02x", szWhat,
                     static_cast<unsigned>(uOffset + u), vecGot[uOffset + u], vecWant[u]);
            Deviation(szText);
        }
    }
}

bool CSession::Read(uint32_t uCount, Bytes& vecOut)
{
    vecOut.clear();
    const uint64_t u64Deadline = GetTickCount64() + m_Peer.GetSessionTimeoutMs();
    uint8_t au8Chunk[4096];
    while (vecOut.size() < uCount)
    {
        if (m_Peer.IsStopping())
            return false;
        const uint64_t u64Now = GetTickCount64();
        if (u64Now >= u64Deadline)
        {
            Deviation("the client went silent while the peer waited for " + std::to_string(uCount) + " bytes");
            return false;
        }
        const uint32_t uWaitMs = static_cast<uint32_t>(std::min<uint64_t>(u64Deadline - u64Now, cuPollMs));
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(m_hSocket, &readSet);
        timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = static_cast<long>(uWaitMs * 1000);
        const int nReady = select(0, &readSet, nullptr, nullptr, &tv);
        if (nReady == SOCKET_ERROR)
            return false;
        if (nReady == 0)
            continue;
        const size_t uWant = std::min<size_t>(sizeof(au8Chunk), uCount - vecOut.size());
        const int nRead = recv(m_hSocket, reinterpret_cast<char*>(au8Chunk), static_cast<int>(uWant), 0);
        if (nRead <= 0)
        {
            m_Record.bClientClosed = true;
            return false;
        }
        vecOut.insert(vecOut.end(), au8Chunk, au8Chunk + nRead);
        m_Record.vecReceived.insert(m_Record.vecReceived.end(), au8Chunk, au8Chunk + nRead);
    }
    return true;
}

bool CSession::SendAll(const uint8_t* pData, size_t uSize)
{
    size_t uSent = 0;
    while (uSent < uSize)
    {
        const int nSent = send(m_hSocket, reinterpret_cast<const char*>(pData + uSent), static_cast<int>(uSize - uSent), 0);
        if (nSent <= 0)
            return false;
        uSent += static_cast<size_t>(nSent);
    }
    return true;
}

void CSession::WaitForClientToLeave()
{
    // Whatever the client sends now is recorded by Read; it ends when the client closes.
    Bytes vecAfter;
    while (!m_Record.bClientClosed && !m_Peer.IsStopping())
    {
        if (Read(1, vecAfter))
            continue;
        return;
    }
}

bool CSession::Answer(EStage eStage, const Bytes& vecAnswer)
{
    Bytes vecToSend = vecAnswer;
    if (m_Script.eStage == eStage || m_Script.eAction == eRejectHandshake)
    {
        switch (m_Script.eAction)
        {
        case eCloseEarly:
        case eStall:
        {
            const size_t uPart = std::min<size_t>(m_Script.uCount, vecAnswer.size());
            SendAll(vecAnswer.data(), uPart);
            if (m_Script.eAction == eStall)
            {
                const size_t uBefore = m_Record.vecReceived.size();
                WaitForClientToLeave();
                if (m_Record.vecReceived.size() != uBefore)
                    Deviation("the client sent bytes while its answer was incomplete");
            }
            return false;
        }
        case eReplyBytes:
            vecToSend = m_Script.vecBytes;
            break;
        case eOversized:
            vecToSend.insert(vecToSend.end(), m_Script.vecBytes.begin(), m_Script.vecBytes.end());
            if (m_Script.vecBytes.empty())
                vecToSend.resize(vecToSend.size() + std::max<uint32_t>(m_Script.uCount, 1), 0);
            break;
        case eRejectHandshake:
            if (eStage == eAtHandshake)
                vecToSend = Bytes(1, 0);
            break;
        default:
            break;
        }
    }
    if (!vecToSend.empty() && !SendAll(vecToSend.data(), vecToSend.size()))
        return false;
    // A handshake answered with 0 ends the exchange after the client's acknowledgement.
    if (eStage == eAtHandshake && (vecToSend.empty() || vecToSend[0] == 0))
    {
        ExpectAckAndClose();
        return false;
    }
    return true;
}

void CSession::ExpectAckAndClose()
{
    Bytes vecAck;
    if (!Read(1, vecAck))
        return;
    if (vecAck[0] == 0x01)
        m_Record.bAckReceived = true;
    else
        Expect("acknowledgement", vecAck, 0, Bytes(1, 0x01));
    const size_t uBefore = m_Record.vecReceived.size();
    WaitForClientToLeave();
    if (m_Record.vecReceived.size() != uBefore)
        Deviation("the client sent bytes after the acknowledgement");
}

void CSession::Run()
{
    if (m_Script.eAction == eRefuse)
        return;

    // Handshake, client to server: u8 01 | u32 0 | the client's local address, octets reversed.
    Bytes vecHandshake;
    const bool bHandshakeRead = Read(9, vecHandshake);
    m_Record.vecHandshake = vecHandshake;
    if (!bHandshakeRead)
        return;
    const uint8_t* pOctets = reinterpret_cast<const uint8_t*>(&m_Record.u32ClientAddr);
    Expect("handshake", vecHandshake, 0, HexBytes("01"));
    Expect("handshake", vecHandshake, 1, HexBytes("00 00 00 00"));
    Expect("handshake local address", vecHandshake, 5, Bytes{pOctets[3], pOctets[2], pOctets[1], pOctets[0]});

    // Accepted: u8 01, then the client's address as the server sees it, octets reversed.
    uint32_t u32External = m_Record.u32ClientAddr;
    {
        std::lock_guard<std::mutex> lock(m_Peer.StateMutex());
        if (State().bAnswerExternalAddr)
            u32External = State().u32ExternalAddr;
    }
    const uint8_t* pExternal = reinterpret_cast<const uint8_t*>(&u32External);
    if (!Answer(eAtHandshake, Bytes{0x01, pExternal[3], pExternal[2], pExternal[1], pExternal[0]}))
        return;

    // Request: u16 length (most significant byte first) counting the command byte and body.
    Bytes vecPrefix;
    const bool bPrefixRead = Read(2, vecPrefix);
    m_Record.vecRequest = vecPrefix;
    if (!bPrefixRead)
        return;
    const uint32_t uLength = (static_cast<uint32_t>(vecPrefix[0]) << 8) | vecPrefix[1];
    if (uLength == 0)
    {
        Deviation("request length 0");
        return;
    }
    Bytes vecBody;
    const bool bBodyRead = Read(uLength, vecBody);
    m_Record.vecRequest.insert(m_Record.vecRequest.end(), vecBody.begin(), vecBody.end());
    if (!bBodyRead)
        return;
    m_Record.nCommand = vecBody[0];
    const PFNCommand* pfnCommand = m_Peer.Commands().Find(vecBody[0]);
    if (pfnCommand == nullptr)
    {
        Deviation("unknown command " + std::to_string(vecBody[0]));
        return;
    }
    if (!(*pfnCommand)(*this, vecBody))
        return;
    ExpectAckAndClose();
}

// ---------------------------------------------------------------------------------------------
// Peer

CPeer::CPeer()
    : m_hListen(INVALID_SOCKET),
      m_u16Port(0),
      m_bStopping(false),
      m_uSessionTimeoutMs(20000),
      m_bWinSockStarted(false),
      m_uGeneration(0),
      m_pThreads(new CThreads)
{
    AddAuthenticationServerCommands(m_Commands);
}

CPeer::~CPeer()
{
    Stop();
}

void CPeer::Start(uint16_t u16Port)
{
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        throw std::runtime_error("peer: WSAStartup failed");
    m_bWinSockStarted = true;
    m_hListen = socket(AF_INET, SOCK_STREAM, 0);
    if (m_hListen == INVALID_SOCKET)
        throw std::runtime_error("peer: socket failed");
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(u16Port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(m_hListen, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == SOCKET_ERROR ||
        listen(m_hListen, SOMAXCONN) == SOCKET_ERROR)
        throw std::runtime_error("peer: cannot listen on 127.0.0.1:" + std::to_string(u16Port));
    int nLength = sizeof(address);
    if (getsockname(m_hListen, reinterpret_cast<sockaddr*>(&address), &nLength) == SOCKET_ERROR)
        throw std::runtime_error("peer: getsockname failed");
    m_u16Port = ntohs(address.sin_port);
    m_bStopping = false;
    m_pThreads->m_Listener = std::thread([this] { ListenLoop(); });
}

void CPeer::Stop()
{
    m_bStopping = true;
    if (m_pThreads->m_Listener.joinable())
        m_pThreads->m_Listener.join();
    std::vector<std::thread> vecSessions;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        vecSessions.swap(m_pThreads->m_vecSessions);
    }
    for (std::thread& session : vecSessions)
        session.join();
    if (m_hListen != INVALID_SOCKET)
    {
        closesocket(m_hListen);
        m_hListen = INVALID_SOCKET;
    }
    if (m_bWinSockStarted)
    {
        WSACleanup();
        m_bWinSockStarted = false;
    }
}

void CPeer::PushScript(const SScript& script)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_vecScripts.push_back(script);
}

void CPeer::SetRequiredClientVersion(const uint8_t (&au8Version)[32])
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    memcpy(m_State.au8RequiredClientVersion, au8Version, sizeof(au8Version));
}

void CPeer::SetExternalAddr(uint32_t u32Addr)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    m_State.bAnswerExternalAddr = true;
    m_State.u32ExternalAddr = u32Addr;
}

void CPeer::SetObserver(std::function<void(const SConnectionRecord&)> fnObserver)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_fnObserver = fnObserver;
}

void CPeer::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_vecScripts.clear();
    m_vecRecords.clear();
    m_vecDone.clear();
    ++m_uGeneration;
}

bool CPeer::WaitForFinished(size_t uCount, uint32_t uTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Finished.wait_for(lock, std::chrono::milliseconds(uTimeoutMs), [&] {
        return static_cast<size_t>(std::count(m_vecDone.begin(), m_vecDone.end(), true)) >= uCount;
    });
}

std::vector<SConnectionRecord> CPeer::Records() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<SConnectionRecord> vecRecords;
    for (size_t u = 0; u < m_vecRecords.size(); ++u)
        vecRecords.push_back(m_vecDone[u] ? *m_vecRecords[u] : SConnectionRecord());
    return vecRecords;
}

size_t CPeer::NumConnections() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_vecRecords.size();
}

void CPeer::ListenLoop()
{
    while (!m_bStopping)
    {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(m_hListen, &readSet);
        timeval tv;
        tv.tv_sec = 0;
        tv.tv_usec = static_cast<long>(cuPollMs * 1000);
        const int nReady = select(0, &readSet, nullptr, nullptr, &tv);
        if (nReady <= 0)
            continue;
        SOCKET hSocket = accept(m_hListen, nullptr, nullptr);
        if (hSocket == INVALID_SOCKET)
            continue;
        std::lock_guard<std::mutex> lock(m_Mutex);
        SScript script;
        if (!m_vecScripts.empty())
        {
            script = m_vecScripts.front();
            m_vecScripts.erase(m_vecScripts.begin());
        }
        const size_t uIndex = m_vecRecords.size();
        m_vecRecords.push_back(std::unique_ptr<SConnectionRecord>(new SConnectionRecord));
        m_vecDone.push_back(false);
        const uint32_t uGeneration = m_uGeneration;
        m_pThreads->m_vecSessions.push_back(
            std::thread([this, hSocket, uIndex, uGeneration, script] { Serve(hSocket, uIndex, uGeneration, script); }));
    }
}

void CPeer::Serve(SOCKET hSocket, size_t uIndex, uint32_t uGeneration, SScript script)
{
    SConnectionRecord record;
    record.uIndex = static_cast<uint32_t>(uIndex);
    sockaddr_in clientAddress;
    int nLength = sizeof(clientAddress);
    if (getpeername(hSocket, reinterpret_cast<sockaddr*>(&clientAddress), &nLength) == 0)
        record.u32ClientAddr = clientAddress.sin_addr.s_addr;
    // A client that stops reading must not hold the peer's sends for ever either.
    const DWORD dwSendTimeoutMs = m_uSessionTimeoutMs;
    setsockopt(hSocket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSendTimeoutMs), sizeof(dwSendTimeoutMs));
    CSession session(*this, hSocket, script, record);
    try
    {
        session.Run();
    }
    catch (const std::exception& e)
    {
        record.vecDeviations.push_back(std::string("peer failure: ") + e.what());
    }
    if (script.eAction == eRefuse)
    {
        // Closing with a zero linger time resets the connection.
        linger lingerOption;
        lingerOption.l_onoff = 1;
        lingerOption.l_linger = 0;
        setsockopt(hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOption), sizeof(lingerOption));
    }
    closesocket(hSocket);

    std::function<void(const SConnectionRecord&)> fnObserver;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Records cleared meanwhile belong to an earlier test case.
        if (uGeneration == m_uGeneration && uIndex < m_vecRecords.size())
        {
            *m_vecRecords[uIndex] = record;
            m_vecDone[uIndex] = true;
        }
        fnObserver = m_fnObserver;
    }
    m_Finished.notify_all();
    if (fnObserver)
        fnObserver(record);
}

} // namespace tavonpeer
