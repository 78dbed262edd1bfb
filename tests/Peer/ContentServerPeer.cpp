/*
 * Plays the server side of a content protocol for tests, over a socket handed in by the listener.
 * Serve builds a CSession per connection, which checks the log-in, then answers commands in a loop
 * until an error, a scripted fault or the client ends it. The script picks one fault to act out,
 * and the record collects what the client sent and each departure from the protocol. Tickets,
 * files, manifest and counters belong to the peer and are shared with sessions under
 * m_ContentMutex, so tests can change content or wait for progress while a session runs.
 */
#include "Peer/ContentServerPeer.h"

#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"

#include <cryptopp/sha.h>
#include <zlib.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tavonpeer {

namespace {

// File data goes out in blocks of this size, plain or packed one by one. Both sizes are also the
// limits that the oversized-chunk fault passes by one byte: 32769 for plain data, 65537 for
// compressed.
const uint32_t cuBlock = 0x8000;
const uint32_t cuCompressedArea = 0x10000;
// What one receive of a session may take beyond the bytes it waits for.
const uint32_t cuReadAhead = 4096;

// Does not check bounds: the caller must know that four bytes exist at uOffset. The bytes 00 01 00
// 00 give 65536.
uint32_t GetU32BE(const Bytes& v, size_t uOffset)
{
    return (static_cast<uint32_t>(v[uOffset]) << 24) | (static_cast<uint32_t>(v[uOffset + 1]) << 16) |
           (static_cast<uint32_t>(v[uOffset + 2]) << 8) | v[uOffset + 3];
}

uint16_t GetU16BE(const Bytes& v, size_t uOffset)
{
    return static_cast<uint16_t>((v[uOffset] << 8) | v[uOffset + 1]);
}

void PutU32BE(Bytes& v, uint32_t u)
{
    v.push_back(static_cast<uint8_t>(u >> 24));
    v.push_back(static_cast<uint8_t>(u >> 16));
    v.push_back(static_cast<uint8_t>(u >> 8));
    v.push_back(static_cast<uint8_t>(u));
}

// The length written is that of the bytes that follow, so for a packed block it is the packed
// size, not the size after unpacking.
void AppendChunk(Bytes& v, const char* pData, uint32_t uSize)
{
    PutU32BE(v, uSize);
    v.insert(v.end(), pData, pData + uSize);
}

} // namespace

// One connection's conversation. It keeps its own copy of the script but writes into the caller's
// record and reads the peer's content by reference, so both must outlive it.
class CContentServerPeer::CSession
{
public:
    CSession(CContentServerPeer& peer, SOCKET hSocket, const SContentScript& script, SContentRecord& record)
        : m_Peer(peer), m_hSocket(hSocket), m_Script(script), m_Record(record), m_uReadsDone(0),
          m_bFirstCommandDone(false)
    {
    }

    void Run();

private:
    bool Read(uint32_t uCount, Bytes& vecOut);
    bool Send(const Bytes& vecData);
    void WaitForClientToLeave();
    // Reads nothing and sends nothing until the peer stops or the session's time limit passes,
    // as a server that has hung with the connection open: the client's half-close is never
    // seen, so the link stays up.
    void StaySilent();
    // False when the peer stops or the session's time limit passes first.
    bool WaitForRelease();
    void Deviation(const std::string& sText) { m_Record.vecDeviations.push_back(sText); }
    bool Login();
    // False when the session ends.
    bool ServeRead(const Bytes& vecArgs);
    // Into vecReply, whose memory the next reply uses again.
    void ReadReply(uint32_t uFileId, uint32_t uOffset, uint32_t uLength, bool bFault, Bytes& vecReply);

    CContentServerPeer& m_Peer;
    SOCKET m_hSocket;
    SContentScript m_Script;
    SContentRecord& m_Record;
    // Counts reads from zero, to be matched against the script's uAtRead.
    uint32_t m_uReadsDone;
    bool m_bFirstCommandDone;
    Bytes m_vecPending; // received, not yet read
    Bytes m_vecReply;
};

// Gives exactly uCount bytes on success. On failure vecOut holds whatever had arrived, possibly
// nothing, and the session should end.
bool CContentServerPeer::CSession::Read(uint32_t uCount, Bytes& vecOut)
{
    // A request arrives in one piece: what came beyond the bytes asked for waits here for the
    // next Read, so a request costs one receive, not one for its command and one for the rest.
    if (m_vecPending.size() < uCount)
    {
        // With 1 byte pending and 4 wanted, 3 are missing: the receive waits for those 3 but may
        // take up to 4099.
        Bytes vecMore;
        const uint32_t uMissing = uCount - static_cast<uint32_t>(m_vecPending.size());
        const bool bRead = ReadForSession(m_hSocket, uMissing, m_Peer.m_Listener.GetSessionTimeoutMs(),
                                          m_Peer.m_Listener.StopFlag(), vecMore, m_Record, uMissing + cuReadAhead);
        m_vecPending.insert(m_vecPending.end(), vecMore.begin(), vecMore.end());
        if (!bRead)
        {
            // What did arrive goes to the caller, as a read that stopped short leaves it.
            vecOut.swap(m_vecPending);
            // The swap put the caller's old bytes into m_vecPending. Without the clear a later
            // Read would take them for received data.
            m_vecPending.clear();
            return false;
        }
    }
    vecOut.assign(m_vecPending.begin(), m_vecPending.begin() + uCount);
    m_vecPending.erase(m_vecPending.begin(), m_vecPending.begin() + uCount);
    return true;
}

// Every reply passes through here, the single bytes of the log-in included, so the reply delay
// applies to those too.
bool CContentServerPeer::CSession::Send(const Bytes& vecData)
{
    // The delay is read once, so the test and the sleep use the same value even if a test changes
    // it in between.
    if (const uint32_t uDelayMs = m_Peer.m_uReplyDelayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(uDelayMs));
    size_t uSent = 0;
    while (uSent < vecData.size())
    {
        // send takes an int length and may accept fewer bytes than offered, so the data goes in
        // pieces of at most 1 MiB and the loop advances by what was really taken.
        const int nChunk = static_cast<int>(std::min<size_t>(vecData.size() - uSent, 0x100000));
        const int nSent = send(m_hSocket, reinterpret_cast<const char*>(vecData.data() + uSent), nChunk, 0);
        if (nSent <= 0)
            return false;
        uSent += static_cast<size_t>(nSent);
    }
    return true;
}

// Reads and drops bytes one at a time, so that the client is the one to end the connection. A
// failed read or the peer's stop ends the wait as well.
void CContentServerPeer::CSession::WaitForClientToLeave()
{
    Bytes vecAfter;
    while (!m_Record.bClientClosed && !m_Peer.m_Listener.IsStopping() && Read(1, vecAfter))
    {
    }
}

void CContentServerPeer::CSession::StaySilent()
{
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_Peer.m_Listener.GetSessionTimeoutMs());
    // The peer's stop has no signal of its own: it is looked at every few milliseconds.
    while (!m_Peer.m_Listener.IsStopping() && std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool CContentServerPeer::CSession::WaitForRelease()
{
    const auto Deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_Peer.m_Listener.GetSessionTimeoutMs());
    // The lock guards m_bHeldReleased. wait_for gives it up while sleeping, so ReleaseHeldReads
    // and other sessions can get in.
    std::unique_lock<std::mutex> lock(m_Peer.m_ContentMutex);
    // The peer's stop has no signal of its own: it is looked at every few milliseconds.
    while (!m_Peer.m_bHeldReleased)
    {
        if (m_Peer.m_Listener.IsStopping() || std::chrono::steady_clock::now() >= Deadline)
            return false;
        m_Peer.m_HeldReleased.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

// Returns true only for a verified log-in that the script lets through. False ends the session,
// whether by script, by a failed read or send, or by a bad message.
bool CContentServerPeer::CSession::Login()
{
    // Opening: u32 0, the client's protocol version.
    Bytes vecOpening;
    if (!Read(4, vecOpening))
        return false;
    if (GetU32BE(vecOpening, 0) != 0)
        Deviation("opening: protocol version is not 0");
    if (m_Script.eAction == eContentSilentLogin)
    {
        {
            // A silent log-in is counted like a silenced command, though no command has come yet,
            // so WaitForSilencedCommands can wait for either.
            std::lock_guard<std::mutex> lock(m_Peer.m_ContentMutex);
            ++m_Peer.m_uSilencedCommands;
        }
        m_Peer.m_ReadArrived.notify_all();
        StaySilent();
        return false;
    }
    if (m_Script.eAction == eContentRefuseVersion)
    {
        // The refusal is a single 0 byte. The client is then expected to send one 0 byte and
        // close; a missing byte is not recorded as a deviation, a different one is.
        Send(Bytes{0});
        Bytes vecByte;
        if (Read(1, vecByte) && vecByte[0] != 0)
            Deviation("refused version: the client's closing byte is not 0");
        WaitForClientToLeave();
        return false;
    }
    if (const uint32_t uDelayMs = m_Peer.m_uLoginDelayMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(uDelayMs));
    if (!Send(Bytes{1}))
        return false;

    // Log-in: u16 length, then command 0, app id, version, P, server part, IV, T, E, cipher, MAC.
    Bytes vecPrefix;
    if (!Read(2, vecPrefix))
        return false;
    const uint32_t uLength = GetU16BE(vecPrefix, 0);
    Bytes vecBody;
    const bool bRead = Read(uLength, vecBody);
    Bytes& msg = m_Record.vecLogin;
    // The message is recorded before bRead is looked at, so a log-in cut short still shows in the
    // record. The two length bytes stay in front, which is why the offsets below count from them.
    msg = vecPrefix;
    msg.insert(msg.end(), vecBody.begin(), vecBody.end());
    if (!bRead)
        return false;
    if (m_Script.eAction == eContentCloseInLogin)
        return false;

    // 53 bytes is the size with P and E both zero: 13 up to the server part, 16 of IV, 4 for T and
    // E, 20 of MAC.
    if (msg.size() < 13 + 16 + 4 + 20 || msg[2] != 0)
    {
        Deviation("log-in: too short or command is not 0");
        return false;
    }
    m_Record.u32AppId = GetU32BE(msg, 3);
    m_Record.u32AppVersion = GetU32BE(msg, 7);
    const size_t uP = GetU16BE(msg, 11);
    // P comes from the client, so it is checked before it is used as an offset. Passing this means
    // that IV, T and E lie inside the message.
    if (13 + uP + 20 + 20 > msg.size())
    {
        Deviation("log-in: server part runs past the message");
        return false;
    }
    const size_t uT = GetU16BE(msg, 29 + uP);
    const size_t uE = GetU16BE(msg, 31 + uP);
    // With P = 100 and E = 32 the length field must be 183 and the whole message 185 bytes, its
    // two length bytes included. The MAC and decrypt calls below rely on this to stay within msg.
    if (uLength != uP + uE + 51 || msg.size() != 33 + uP + uE + 20)
    {
        Deviation("log-in: length field does not match P + E + 51");
        return false;
    }
    const std::string sServerPart(msg.begin() + 13, msg.begin() + 13 + static_cast<ptrdiff_t>(uP));
    SIssuedTicket ticket;
    bool bKnown = false;
    std::function<bool(const std::string&, SIssuedTicket&)> fnLookup;
    {
        // Ticket and lookup function are copied out under the lock, and the function is called
        // after it is released. The callback may then call the peer's own methods, which would
        // deadlock on this non-recursive mutex otherwise.
        std::lock_guard<std::mutex> lock(m_Peer.m_ContentMutex);
        std::map<std::string, SIssuedTicket>::const_iterator it = m_Peer.m_mapTickets.find(sServerPart);
        if (it != m_Peer.m_mapTickets.end())
        {
            ticket = it->second;
            bKnown = true;
        }
        fnLookup = m_Peer.m_fnTicketLookup;
    }
    // A looked-up ticket counts only if it names the same server part and has a 16-byte key, the
    // size the HMAC and AES calls read.
    if (!bKnown && fnLookup)
        bKnown = fnLookup(sServerPart, ticket) && ticket.sServerReadablePart == sServerPart &&
                 ticket.sSessionKey.size() == 16;
    if (!bKnown)
    {
        Deviation("log-in: a ticket this server did not issue");
        return false;
    }
    const uint8_t* pKey = reinterpret_cast<const uint8_t*>(ticket.sSessionKey.data());
    uint8_t au8Mac[20];
    // The MAC covers everything from the P field to the end of the cipher text. With P = 100 and E
    // = 32 that is 154 bytes from offset 11, and the MAC itself starts at 165.
    Zarn::HMACSHA1(pKey, 16, msg.data() + 11, uP + uE + 22, au8Mac);
    // A mismatch does not stop the parsing, so names and time still reach the record. The
    // deviation alone keeps bLoginVerified false further down.
    if (memcmp(au8Mac, msg.data() + 33 + uP + uE, 20) != 0)
        Deviation("log-in: MAC does not match");
    std::string sPlain;
    if (!Zarn::DecryptAES128CBC(pKey, msg.data() + 13 + uP, msg.data() + 33 + uP, uE, sPlain))
        Deviation("log-in: authenticator does not decrypt");
    else if (sPlain.size() != uT)
        Deviation("log-in: T is not the authenticator's size");
    else
    {
        // The plain text holds two names, each after a u16 length, then 8 bytes of time. Names of
        // 5 and 3 bytes make 7 + 5 + 8 = 20 bytes.
        const Bytes plain(sPlain.begin(), sPlain.end());
        size_t uAt = 0;
        std::string asNames[2];
        bool bOk = true;
        for (std::string& sName : asNames)
        {
            if (uAt + 2 > plain.size())
            {
                bOk = false;
                break;
            }
            // Lengths inside the authenticator are little-endian, unlike the big-endian fields of
            // the message around it: 05 00 means 5.
            const size_t uLen = plain[uAt] | (plain[uAt + 1] << 8);
            uAt += 2;
            if (uAt + uLen > plain.size())
            {
                bOk = false;
                break;
            }
            sName.assign(plain.begin() + static_cast<ptrdiff_t>(uAt), plain.begin() + static_cast<ptrdiff_t>(uAt + uLen));
            uAt += uLen;
        }
        // Exactly 8 bytes must be left after the names; both fewer and more are a deviation.
        if (!bOk || uAt + 8 != plain.size())
            Deviation("log-in: authenticator layout");
        else
        {
            m_Record.sAccountName = asNames[0];
            m_Record.sUserName = asNames[1];
            // The time is masked with the first 8 bytes of a SHA-1 over these three addresses,
            // hashed as they lie in memory. A client that used other addresses yields a wrong time
            // here, not a deviation.
            const uint32_t au32Addrs[3] = {ticket.u32ClientExternalIPAddr, ticket.u32ClientLocalIPAddr, LoopbackAddr()};
            uint8_t au8Digest[20];
            CryptoPP::SHA1().CalculateDigest(au8Digest, reinterpret_cast<const uint8_t*>(au32Addrs), 12);
            uint64_t u64Time = 0;
            // The time is little-endian, so the loop starts at its last byte to shift the highest
            // one in first.
            for (int n = 7; n >= 0; --n)
                u64Time = (u64Time << 8) | static_cast<uint8_t>(plain[uAt + n] ^ au8Digest[n]);
            m_Record.u64ClientTime = u64Time;
            if (asNames[0] != ticket.sAccountName || asNames[1] != ticket.sUserName)
                Deviation("log-in: names differ from the ticket's");
            else if (m_Record.vecDeviations.empty())
                m_Record.bLoginVerified = true;
        }
    }

    // A log-in that departs from the protocol in any way is refused, as a real server refuses
    // it: a client that regresses then fails the test that drove it, instead of being served.
    const bool bRefused = !m_Record.bLoginVerified;
    // The reply is a status byte and the fingerprint, 5 bytes in all, and has the same shape when
    // the log-in is refused.
    Bytes vecReply{static_cast<uint8_t>(m_Script.eAction == eContentLoginStatus0 || bRefused ? 0 : 1)};
    {
        std::lock_guard<std::mutex> lock(m_Peer.m_ContentMutex);
        PutU32BE(vecReply, m_Peer.m_u32Fingerprint);
    }
    if (!Send(vecReply))
        return false;
    if (bRefused)
        return false;
    if (m_Script.eAction == eContentLoginStatus0)
    {
        // A scripted status 0 leaves the closing to the client, while a log-in refused for a
        // deviation is closed from this side at once.
        WaitForClientToLeave();
        return false;
    }
    return true;
}

// Builds the whole reply: status 1, bytes delivered, compression flag, then chunks each with its
// length. bFault says whether the script's fault belongs to this read.
void CContentServerPeer::CSession::ReadReply(uint32_t uFileId, uint32_t uOffset, uint32_t uLength, bool bFault,
                                              Bytes& vecReply)
{
    vecReply.clear();
    std::shared_ptr<const std::vector<std::string>> pFiles;
    bool bCompressed = false;
    {
        // The shared pointer keeps this set of files alive if SetFiles replaces it meanwhile. The
        // lock must be gone before Compressed is called, since that takes the same mutex.
        std::lock_guard<std::mutex> lock(m_Peer.m_ContentMutex);
        pFiles = m_Peer.m_pFiles;
        bCompressed = m_Peer.m_bCompressed;
    }
    if (!pFiles || uFileId >= pFiles->size())
    {
        // An unknown file id gets the lone status byte 0, and the session goes on.
        vecReply.push_back(0);
        return;
    }
    const std::string& sFile = (*pFiles)[uFileId];
    const EContentAction eFault = bFault ? m_Script.eAction : eContentServe;
    if (eFault == eContentReadStatus0)
    {
        vecReply.push_back(0);
        return;
    }
    // The length is cut at the end of the file: 32768 bytes asked at offset 32768 of a 40000-byte
    // file deliver 7232. An offset at or past the end delivers 0, which is not an error.
    uint32_t uDelivered = uOffset >= sFile.size() ? 0 : static_cast<uint32_t>(std::min<size_t>(uLength, sFile.size() - uOffset));
    // This tests the script and not eFault, so the cap holds for every read of the session, not
    // just for the one at uAtRead.
    if (m_Script.eAction == eContentDeliverShort)
        uDelivered = std::min(uDelivered, m_Script.uCount);
    if (eFault == eContentBadZlib)
        bCompressed = true;

    vecReply.push_back(1);
    // The deliver-more fault changes just this count. The chunks that follow still carry
    // uDelivered real bytes.
    PutU32BE(vecReply, eFault == eContentDeliverMore ? uLength + 1 : uDelivered);
    // An empty delivery ends after status and count, 5 bytes, with no compression flag.
    if (uDelivered == 0 && eFault != eContentDeliverMore)
        return;
    PutU32BE(vecReply, bCompressed ? 1 : 0);
    if (eFault == eContentOversizedChunk)
    {
        // The announced length is one over the limit and just 64 bytes follow it, so a client has
        // to judge by the length and not by the data.
        const uint32_t uTooLong = (bCompressed ? cuCompressedArea : cuBlock) + 1;
        PutU32BE(vecReply, uTooLong);
        vecReply.resize(vecReply.size() + 64, 0xAB);
        return;
    }
    if (eFault == eContentBadZlib)
    {
        // The chunk length is honest and the flag says compressed, but sixteen 0xFF bytes are no
        // valid zlib stream, so the failure comes from unpacking.
        PutU32BE(vecReply, 16);
        vecReply.resize(vecReply.size() + 16, 0xFF);
        return;
    }
    // The reply is sized once, in the memory of the last one, and the packed chunks are shared,
    // not copied: fresh memory for a reply of a few hundred KB cost the peer more than its send.
    std::vector<std::shared_ptr<const std::string>> vecPacked;
    // Allows 4 length bytes per chunk, rounding up: 70000 bytes give 70000 / 32768 + 1 = 3 chunks.
    // An exact multiple reserves 4 bytes too many, which does no harm.
    size_t uReplySize = vecReply.size() + static_cast<size_t>(uDelivered / cuBlock + 1) * 4;
    if (bCompressed)
    {
        for (uint32_t uDone = 0; uDone < uDelivered; uDone += cuBlock)
        {
            vecPacked.push_back(m_Peer.Compressed(uFileId, uOffset + uDone, sFile.data() + uOffset + uDone,
                                                  std::min(cuBlock, uDelivered - uDone)));
            uReplySize += vecPacked.back()->size();
        }
    }
    else
    {
        uReplySize += uDelivered;
    }
    vecReply.reserve(uReplySize);
    for (uint32_t uDone = 0; uDone < uDelivered; uDone += cuBlock)
    {
        if (bCompressed)
        {
            const std::string& sPacked = *vecPacked[uDone / cuBlock];
            AppendChunk(vecReply, sPacked.data(), static_cast<uint32_t>(sPacked.size()));
        }
        else
        {
            AppendChunk(vecReply, sFile.data() + uOffset + uDone, std::min(cuBlock, uDelivered - uDone));
        }
        if (eFault == eContentShortChunk)
        {
            // The first chunk stops half-way through its bytes.
            const size_t uChunkBytes = vecReply.size() - 9;
            vecReply.resize(9 + 4 + (uChunkBytes - 4) / 2);
            return;
        }
    }
    // Here the script's uCount is the number of reply bytes that get out before the close, header
    // included.
    if (eFault == eContentDropMidRead)
        vecReply.resize(std::min<size_t>(m_Script.uCount, vecReply.size()));
}

bool CContentServerPeer::CSession::ServeRead(const Bytes& vecArgs)
{
    const uint32_t uFileId = GetU32BE(vecArgs, 0);
    const uint32_t uOffset = GetU32BE(vecArgs, 4);
    const uint32_t uLength = GetU32BE(vecArgs, 8);
    // A misaligned offset is recorded, but the read is served all the same.
    if (uOffset % cuBlock != 0)
        Deviation("read: block offset is not a multiple of the compression block");
    {
        // The read is counted before any hold or silence, so a test can wait for it to arrive and
        // then release it.
        std::lock_guard<std::mutex> lock(m_Peer.m_ContentMutex);
        ++m_Peer.m_uReadRequests;
    }
    m_Peer.m_ReadArrived.notify_all();
    // uAtRead counts from zero: 2 picks the third read. The counter moves on every read, so the
    // fault strikes once.
    const bool bFault = m_uReadsDone++ == m_Script.uAtRead;
    // A released read falls through to a normal reply; a hold that runs out ends the session.
    if (bFault && m_Script.eAction == eContentHoldRead && !WaitForRelease())
        return false;
    if (bFault && m_Script.eAction == eContentSilentRead)
    {
        StaySilent();
        return false;
    }
    ReadReply(uFileId, uOffset, uLength, bFault, m_vecReply);
    if (bFault && m_Script.eAction == eContentStallRead)
    {
        // ReadReply built this reply whole. It is cut to uCount bytes here and the link then stays
        // open, where the drop fault would close it.
        m_vecReply.resize(std::min<size_t>(m_Script.uCount, m_vecReply.size()));
        Send(m_vecReply);
        WaitForClientToLeave();
        return false;
    }
    if (!Send(m_vecReply))
        return false;
    // A broken reply ends the connection at once: a client waiting for the rest must see
    // the close, not a silence.
    switch (bFault ? m_Script.eAction : eContentServe)
    {
    case eContentDropMidRead:
    case eContentShortChunk:
    case eContentOversizedChunk:
    case eContentBadZlib:
    case eContentDeliverMore:
        return false;
    default:
        return true;
    }
}

// Serves commands one after another; each return ends the session.
void CContentServerPeer::CSession::Run()
{
    if (m_Script.eAction == eContentRefuse || !Login())
        return;
    for (;;)
    {
        Bytes vecCommand;
        if (!Read(1, vecCommand))
            return;
        const uint8_t u8Command = vecCommand[0];
        Bytes vecRequest = vecCommand;
        Bytes vecArgs;
        // Command 3 carries one u32, command 5 three (file id, offset, length), and 2 and 4 carry
        // nothing.
        const uint32_t uArgs = u8Command == 3 ? 4 : u8Command == 5 ? 12 : 0;
        // An unknown command must end the session: its argument length is not known, so the start
        // of the next command could not be found.
        if (u8Command != 2 && u8Command != 3 && u8Command != 4 && u8Command != 5)
        {
            Deviation("unknown command " + std::to_string(u8Command));
            m_Record.vecRequests.push_back(vecRequest);
            return;
        }
        if (uArgs != 0 && !Read(uArgs, vecArgs))
            return;
        vecRequest.insert(vecRequest.end(), vecArgs.begin(), vecArgs.end());
        // Each request is kept as its command byte plus arguments, 13 bytes for a read. One whose
        // arguments did not fully arrive is not recorded.
        m_Record.vecRequests.push_back(vecRequest);

        if (!m_bFirstCommandDone && m_Script.eAction == eContentSilentCommand)
        {
            m_bFirstCommandDone = true;
            {
                std::lock_guard<std::mutex> lock(m_Peer.m_ContentMutex);
                ++m_Peer.m_uSilencedCommands;
            }
            m_Peer.m_ReadArrived.notify_all();
            StaySilent();
            return;
        }
        if (!m_bFirstCommandDone && m_Script.eAction == eContentReplyBytes)
        {
            m_bFirstCommandDone = true;
            // The scripted bytes replace the first reply whatever the command was, and the
            // connection then ends.
            Send(m_Script.vecBytes);
            return;
        }
        m_bFirstCommandDone = true;

        Bytes vecReply;
        if (u8Command == 5)
        {
            if (!ServeRead(vecArgs))
                return;
            continue;
        }
        {
            // The reply is copied under the lock and sent after it is released, so a slow client
            // does not hold up the setters or other sessions.
            std::lock_guard<std::mutex> lock(m_Peer.m_ContentMutex);
            if (u8Command == 2 || u8Command == 4)
            {
                const std::string& s = u8Command == 2 ? m_Peer.m_sManifest : m_Peer.m_sChecksumTable;
                // Both texts go out as status 1, u32 size and bytes: 300 bytes of manifest make a
                // 305-byte reply.
                vecReply.push_back(1);
                PutU32BE(vecReply, static_cast<uint32_t>(s.size()));
                vecReply.insert(vecReply.end(), s.begin(), s.end());
            }
            else
            {
                std::map<uint32_t, Bytes>::const_iterator it = m_Peer.m_mapPurgeReplies.find(GetU32BE(vecArgs, 0));
                // A reply set by SetPurgeReply is sent as it stands, with nothing added. A version
                // without one gets the single byte 3.
                vecReply = it != m_Peer.m_mapPurgeReplies.end() ? it->second : Bytes{3};
            }
        }
        if (!Send(vecReply))
            return;
    }
}

// ---------------------------------------------------------------------------------------------

CContentServerPeer::CContentServerPeer()
    : m_u32Fingerprint(0),
      m_bCompressed(false),
      m_Listener(
          "content peer",
          [this](SOCKET hSocket, const SContentScript& script, SContentRecord& record) { Serve(hSocket, script, record); },
          [](const SContentScript& script) { return script.eAction == eContentRefuse; })
{
}

CContentServerPeer::~CContentServerPeer()
{
    // Runs while the mutex, conditions and content still exist, as sessions use them through
    // m_Peer.
    Stop();
}

// uCount is a running total over all sessions, not a number of new reads. Returns at once if it is
// already reached, false if the time runs out.
bool CContentServerPeer::WaitForReadRequests(size_t uCount, uint32_t uTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_ContentMutex);
    return m_ReadArrived.wait_for(lock, std::chrono::milliseconds(uTimeoutMs),
                                  [&] { return m_uReadRequests >= uCount; });
}

// Shares m_ReadArrived with the wait for reads, which is why the sessions wake all waiters and
// each checks its own counter.
bool CContentServerPeer::WaitForSilencedCommands(size_t uCount, uint32_t uTimeoutMs)
{
    std::unique_lock<std::mutex> lock(m_ContentMutex);
    return m_ReadArrived.wait_for(lock, std::chrono::milliseconds(uTimeoutMs),
                                  [&] { return m_uSilencedCommands >= uCount; });
}

// The release may come before the read does: WaitForRelease finds the flag set and does not wait.
void CContentServerPeer::ReleaseHeldReads()
{
    {
        std::lock_guard<std::mutex> lock(m_ContentMutex);
        m_bHeldReleased = true;
    }
    m_HeldReleased.notify_all();
}

uint32_t CContentServerPeer::LoopbackAddr()
{
    // In network order, so the bytes in memory are 127, 0, 0, 1, the form in which Login hashes
    // it.
    return htonl(INADDR_LOOPBACK);
}

std::shared_ptr<const std::string> CContentServerPeer::Compressed(uint32_t uFileId, uint32_t uOffset, const char* pPart,
                                                                  uint32_t uPartSize)
{
    // Kept, so that a server reading the same content again spends no time packing it.
    const std::tuple<uint32_t, uint32_t, uint32_t> key(uFileId, uOffset, uPartSize);
    {
        std::lock_guard<std::mutex> lock(m_ContentMutex);
        auto it = m_mapPacked.find(key);
        if (it != m_mapPacked.end())
            return it->second;
    }
    // compress2 takes the buffer's capacity in ulSize and leaves the packed size there, so the
    // string is cut to it afterwards.
    uLongf ulSize = compressBound(static_cast<uLong>(uPartSize));
    std::string sPacked(ulSize, '\0');
    compress2(reinterpret_cast<Bytef*>(&sPacked[0]), &ulSize, reinterpret_cast<const Bytef*>(pPart),
              static_cast<uLong>(uPartSize), Z_DEFAULT_COMPRESSION);
    sPacked.resize(ulSize);
    std::shared_ptr<const std::string> pPacked = std::make_shared<const std::string>(std::move(sPacked));
    // Packing ran without the lock, so two sessions may pack the same part at once. The later
    // result replaces an equal one, and shared pointers already handed out stay valid.
    std::lock_guard<std::mutex> lock(m_ContentMutex);
    m_mapPacked[key] = pPacked;
    return pPacked;
}

void CContentServerPeer::IssueTicket(const SIssuedTicket& ticket)
{
    std::lock_guard<std::mutex> lock(m_ContentMutex);
    // A second ticket with the same server part replaces the first.
    m_mapTickets[ticket.sServerReadablePart] = ticket;
}

// An empty function turns the lookup off. It is asked just for server parts that no issued ticket
// matches.
void CContentServerPeer::SetTicketLookup(std::function<bool(const std::string&, SIssuedTicket&)> fnLookup)
{
    std::lock_guard<std::mutex> lock(m_ContentMutex);
    m_fnTicketLookup = fnLookup;
}

// The fingerprint goes out with the log-in reply and the manifest with command 2, so a session
// that logged in before this call can see the old fingerprint with the new manifest.
void CContentServerPeer::SetManifest(const std::string& sManifest, uint32_t u32Fingerprint)
{
    std::lock_guard<std::mutex> lock(m_ContentMutex);
    m_sManifest = sManifest;
    m_u32Fingerprint = u32Fingerprint;
}

void CContentServerPeer::SetChecksumTable(const std::string& sTable)
{
    std::lock_guard<std::mutex> lock(m_ContentMutex);
    m_sChecksumTable = sTable;
}

void CContentServerPeer::SetFiles(const std::vector<std::string>& vecFiles)
{
    std::lock_guard<std::mutex> lock(m_ContentMutex);
    m_pFiles = std::make_shared<const std::vector<std::string>>(vecFiles);
    // Packed parts are keyed by file id, offset and size, not by content, so entries of the old
    // files would match requests for the new ones.
    m_mapPacked.clear();
}

// Read once per reply, so a change takes effect from the next read and never within one.
void CContentServerPeer::SetCompressed(bool bCompressed)
{
    std::lock_guard<std::mutex> lock(m_ContentMutex);
    m_bCompressed = bCompressed;
}

void CContentServerPeer::SetPurgeReply(uint32_t u32Version, const Bytes& vecReply)
{
    std::lock_guard<std::mutex> lock(m_ContentMutex);
    m_mapPurgeReplies[u32Version] = vecReply;
}

void CContentServerPeer::Serve(SOCKET hSocket, const SContentScript& script, SContentRecord& record)
{
    CSession session(*this, hSocket, script, record);
    session.Run();
}

} // namespace tavonpeer
