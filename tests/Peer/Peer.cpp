/*
 * Plays the server's side of one exchange per connection and records what the client sent and
 * where it left the byte layout. The listener hands an accepted socket to CPeer::Serve, whose
 * CSession::Run checks the handshake, reads the length-prefixed request and calls the handler
 * found by command byte. Handlers reply through Answer, where a script may alter, delay or cut the
 * reply; a true result leads on to the acknowledgement. Sessions share the peer's state under
 * StateMutex, while the silent and held counters have a mutex and condition variable of their own,
 * on which other threads wait.
 */
#include "Peer/Peer.h"

#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tavonpeer {

CPeerState::CPeerState() : bAnswerExternalAddr(true), u32ExternalAddr(cu32DefaultExternalAddr)
{
    // A recognisable required version: product and file version 1.0.0.0, little-endian words.
    memset(au8RequiredClientVersion, 0, sizeof(au8RequiredClientVersion));
    au8RequiredClientVersion[0] = 1;
    // The 32 bytes hold two versions of four parts each, so a part takes 4 bytes and the second
    // version begins at byte 16.
    au8RequiredClientVersion[16] = 1;
}

// The returned pointer refers into the map. It stays valid while other commands are added, since
// std::map does not move its nodes.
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
        // Steps past one character when a space or the end follows the digit, else past two: "1
        // 02" gives 01, 02 and "0102" gives the same.
        p += (p[1] != '\0' && p[1] != ' ') ? 2 : 1;
    }
    return vecBytes;
}

std::string ToHex(const Bytes& vecBytes)
{
    std::string sText;
    // Room for the separating space, two digits and the terminator.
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
    : m_Peer(peer), m_hSocket(hSocket), m_Script(script), m_Record(record), m_bAnswerReplaced(false)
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

// Differing bytes are recorded one by one, but running out of input is recorded once and ends the
// check. With 3 bytes received, offset 1 and 4 bytes wanted, offsets 1 and 2 are compared and
// offset 3 is reported missing. Bytes beyond the wanted ones are not looked at, so a caller that
// needs an exact size must test it too.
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
    return ReadForSession(m_hSocket, uCount, m_Peer.GetSessionTimeoutMs(), m_Peer.StopFlag(), vecOut, m_Record);
}

// send may take fewer bytes than offered, so the loop continues from what was accepted. A size of
// 0 succeeds without a call.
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

// A rejecting script strikes at every stage whatever its eStage says. Otherwise the stage must
// match, and so must the command if one is named: SilentAtCommand(5) leaves a connection with
// command 2 served. At the handshake no command byte has arrived yet, so only cnAnyCommand can
// match there.
bool CSession::Strikes(EStage eStage) const
{
    if (m_Script.eAction == eRejectHandshake)
        return true;
    if (m_Script.eStage != eStage)
        return false;
    return m_Script.nCommand == cnAnyCommand || (eStage != eAtHandshake && m_Record.nCommand == m_Script.nCommand);
}

void CSession::StaySilent()
{
    // Marked and counted before the wait, so that WaitForSilenced can return while the client is
    // still hanging on the open link.
    m_Record.bSilenced = true;
    m_Peer.CountSilenced();
    // Whatever the client sends meanwhile is recorded; a client that gives up and closes ends
    // the session, and so do the peer's stop and the session's time limit, neither a fault of
    // the client's here.
    Bytes vecAfter;
    for (;;)
    {
        const EPeerRead eRead = ReadExactlyWithin(m_hSocket, 1, m_Peer.GetSessionTimeoutMs(), m_Peer.StopFlag(),
                                                  vecAfter, m_Record.vecReceived);
        if (eRead == ePeerReadClosed)
            m_Record.bClientClosed = true;
        if (eRead != ePeerReadDone)
            return;
    }
}

bool CSession::WaitWhileHeld()
{
    return m_Peer.HoldUntilReleased();
}

// Starts from the proper answer. A script either ends the exchange here with false or changes
// vecToSend and falls through to the common send below. False tells the handler to stop, and Run
// then skips the acknowledgement.
bool CSession::Answer(EStage eStage, const Bytes& vecAnswer)
{
    Bytes vecToSend = vecAnswer;
    if (Strikes(eStage))
    {
        switch (m_Script.eAction)
        {
        case eSilent:
            StaySilent();
            return false;
        case eReset:
        {
            // The listener's close then resets the connection instead of closing it.
            linger lingerOption;
            lingerOption.l_onoff = 1;
            lingerOption.l_linger = 0;
            setsockopt(m_hSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerOption),
                       sizeof(lingerOption));
            return false;
        }
        // A release leaves the answer unchanged and sends it late; a stop or the time limit sends
        // nothing.
        case eHold:
            if (!WaitWhileHeld())
                return false;
            break;
        case eCloseEarly:
        case eStall:
        {
            // Capped at the answer's size: a uCount of 10 against the 5-byte handshake answer
            // sends all 5 bytes.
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
            // ExpectAckAndClose reads this flag and then does not blame a client that leaves
            // without acknowledging.
            m_bAnswerReplaced = true;
            break;
        case eOversized:
            vecToSend.insert(vecToSend.end(), m_Script.vecBytes.begin(), m_Script.vecBytes.end());
            // With no bytes given, zeros are added instead, at least one: uCount 0 adds 1 byte,
            // uCount 4 adds 4.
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
        // Whatever else the client made of it, a rejection is acknowledged.
        m_bAnswerReplaced = false;
        ExpectAckAndClose();
        return false;
    }
    return true;
}

void CSession::ExpectAckAndClose()
{
    Bytes vecAck;
    if (!Read(1, vecAck))
    {
        // A client that took a whole answer owes the byte; one given bytes of a script's own
        // may rightly refuse them and leave without it.
        if (!m_bAnswerReplaced && !m_Peer.IsStopping())
            Deviation("no acknowledgement after the answer");
        return;
    }
    // A wrong byte is recorded through Expect, and the session still waits for the client to
    // close.
    if (vecAck[0] == 0x01)
        m_Record.bAckReceived = true;
    else
        Expect("acknowledgement", vecAck, 0, Bytes(1, 0x01));
    const size_t uBefore = m_Record.vecReceived.size();
    WaitForClientToLeave();
    if (m_Record.vecReceived.size() != uBefore)
        Deviation("the client sent bytes after the acknowledgement");
}

// Each part is copied to the record before the read's result is tested, so a truncated handshake
// or request still shows there.
void CSession::Run()
{
    // The listener gets the same eRefuse test as a callback of its own; here the session just
    // reads and sends nothing.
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
        // The lock ends with this block, because Answer below may wait on the client or on a
        // release for as long as the session time limit.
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
    // The length does not count its own two bytes: 00 15 announces 21 more, the command byte and
    // 20 of body.
    const uint32_t uLength = (static_cast<uint32_t>(vecPrefix[0]) << 8) | vecPrefix[1];
    // A request of length 0 has no command byte, and vecBody[0] below needs one.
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
    // Must be set before the handler runs, since Strikes compares it with the script's command
    // when the handler answers.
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
    : m_Listener(
          "peer", [this](SOCKET hSocket, const SScript& script, SConnectionRecord& record) { Serve(hSocket, script, record); },
          [](const SScript& script) { return script.eAction == eRefuse; })
{
    AddAuthenticationServerCommands(m_Commands);
}

// Sessions are stopped while the command table, state and mutexes they use still exist.
CPeer::~CPeer()
{
    Stop();
}

void CPeer::SetRequiredClientVersion(const uint8_t (&au8Version)[32])
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    // The parameter is a reference to an array, so sizeof gives the full 32 bytes and not a
    // pointer's size.
    memcpy(m_State.au8RequiredClientVersion, au8Version, sizeof(au8Version));
}

void CPeer::SetExternalAddr(uint32_t u32Addr)
{
    std::lock_guard<std::mutex> lock(m_StateMutex);
    // Without the flag the sessions would go on answering the client's own address and ignore the
    // one set here.
    m_State.bAnswerExternalAddr = true;
    m_State.u32ExternalAddr = u32Addr;
}

void CPeer::CountSilenced()
{
    std::lock_guard<std::mutex> lock(m_SilencedMutex);
    ++m_uSilenced;
    m_Silenced.notify_all();
}

// The count runs on through Clear, which resets the listener only, so a later test case must wait
// for the earlier total plus its own.
bool CPeer::WaitForSilenced(size_t uCount, uint32_t uTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_SilencedMutex);
    return m_Silenced.wait_for(lock, std::chrono::milliseconds(uTimeoutMs), [&] { return m_uSilenced >= uCount; });
}

// Each held session takes the next number and waits until the released mark reaches it. Two
// sessions take 1 and 2, ReleaseHeld sets the mark to 2 and frees both, and a third takes 3 and
// waits for another release.
bool CPeer::HoldUntilReleased()
{
    std::unique_lock<std::mutex> lock(m_SilencedMutex);
    const size_t uMine = ++m_uHeld;
    m_Silenced.notify_all();
    // In slices, so that the peer's stop ends the hold too.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetSessionTimeoutMs());
    while (m_uHeldReleased < uMine && !IsStopping() && std::chrono::steady_clock::now() < tEnd)
        m_Silenced.wait_for(lock, std::chrono::milliseconds(50));
    return m_uHeldReleased >= uMine && !IsStopping();
}

bool CPeer::WaitForHeld(size_t uCount, uint32_t uTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_SilencedMutex);
    return m_Silenced.wait_for(lock, std::chrono::milliseconds(uTimeoutMs), [&] { return m_uHeld >= uCount; });
}

size_t CPeer::NumHeld()
{
    std::lock_guard<std::mutex> lock(m_SilencedMutex);
    return m_uHeld;
}

// Frees only sessions already counted in m_uHeld. Called before a session is held it releases
// nothing, so wait with WaitForHeld first.
void CPeer::ReleaseHeld()
{
    std::lock_guard<std::mutex> lock(m_SilencedMutex);
    m_uHeldReleased = m_uHeld;
    m_Silenced.notify_all();
}

size_t CPeer::NumSilenced()
{
    std::lock_guard<std::mutex> lock(m_SilencedMutex);
    return m_uSilenced;
}

void CPeer::Serve(SOCKET hSocket, const SScript& script, SConnectionRecord& record)
{
    sockaddr_in clientAddress;
    int nLength = sizeof(clientAddress);
    // If the address cannot be had, u32ClientAddr stays 0 and the handshake's address is compared
    // with that.
    if (getpeername(hSocket, reinterpret_cast<sockaddr*>(&clientAddress), &nLength) == 0)
        record.u32ClientAddr = clientAddress.sin_addr.s_addr;
    CSession session(*this, hSocket, script, record);
    session.Run();
}

} // namespace tavonpeer
