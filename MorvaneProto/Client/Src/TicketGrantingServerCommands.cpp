/*
 * Fetches the content tickets of one application from the server that honours the user ticket, and
 * turns each reply message into a ticket object. RequestContentTickets drives the exchange:
 * connect, handshake, address check, request, a count, then one size and one body per ticket. One
 * wrapper buffer carries the request and then every reply, so each piece is fully extracted before
 * the next receive is prepared. ExtractContentTicketMsg takes each body from that buffer,
 * deciphers it with the user ticket's session key and checks it before building the ticket.
 */
#include "MorvaneProto/Client/Src/TicketGrantingServerCommands.h"

#include "Common/Misc/Assert.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockHelperFunctions.h"
#include "MorvaneProto/Client/Src/ASLogin.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"

#include <cryptopp/secblock.h>

#include <cstring>
#include <stdexcept>

namespace {

const uint8_t cu8RequestContentTicketsCommand = 10;
const uint32_t cuRequestBufferSize = 500;

// The decrypted client-readable part.
const uint32_t cuOfstSessionKey = 0;
// Offsets follow the fields without gaps: a 16-byte key, two 8-byte times, a 4-byte address and a
// 2-byte port, ending at 36 + 2 = 38, the plaintext size the message must declare.
const uint32_t cuOfstCreationTime = 16;
const uint32_t cuOfstValidUntilTime = 24;
const uint32_t cuOfstContentServerIPAddr = 32;
const uint32_t cuOfstContentServerPort = 36;

} // namespace

// Expects the wrapper to hold exactly one received message, positioned at its start. It first
// walks the fields in wire order, checking each size before skipping over that many bytes, and
// only then does any cryptography.
TContentTicketPtr ExtractContentTicketMsg(CWSABUFWrapper& wrapper, uint16_t u16SizeOfContentTicketMsg,
                                          Zarn::CClientAuthenticationTicket& userTicket, uint32_t u32AppId)
{
    const uint8_t* pUserSessionKey = userTicket.GetClientToServerAESSessionKey();
    // Kept because the MAC runs over the raw message bytes, which the extractions below step past.
    const uint8_t* pMsg = wrapper.GetCurrentExtractionPoint();
    uint16_t u16VersionNum = 0;
    wrapper.ExtractNext(&u16VersionNum);
    if (u16VersionNum != 0)
        throw std::runtime_error("Incompatible ContentTicket VersionNum");
    uint8_t au8IV[Zarn::cuAESBlockSize];
    wrapper.ExtractNext(au8IV, sizeof(au8IV));
    uint16_t u16SizeOfPlaintext = 0;
    wrapper.ExtractNext(&u16SizeOfPlaintext);
    // This is only the size the message declares; the size really deciphered is checked again once
    // the padding has been removed.
    if (u16SizeOfPlaintext != Zarn::cuSizeOfPlaintextClientReadableContentTicket)
        throw std::runtime_error("FSM: Protocol Error: Bad u16SizeOfPlaintextClientReadableContentTicket");
    uint16_t u16SizeOfEncrypted = 0;
    wrapper.ExtractNext(&u16SizeOfEncrypted);
    if (u16SizeOfEncrypted < Zarn::cuSizeOfPlaintextClientReadableContentTicket ||
        u16SizeOfEncrypted > Zarn::cuMaxSizeOfAESEncryptedClientReadableContentTicket)
        throw std::runtime_error("Protocol Error: Bad u16SizeOfAESEncryptedClientReadableContentTicket");
    const uint8_t* pEncrypted = wrapper.ExtractGap(u16SizeOfEncrypted);
    uint16_t u16SizeOfServerReadable = 0;
    wrapper.ExtractNext(&u16SizeOfServerReadable);
    if (u16SizeOfServerReadable < Zarn::cuMinSizeOfServerReadableContentTicket ||
        u16SizeOfServerReadable > Zarn::cuMaxSizeOfServerReadableContentTicket)
        throw std::runtime_error("Protocol Error: Bad u16SizeOfServerReadableContentTicket");
    const uint8_t* pServerReadable = wrapper.ExtractGap(u16SizeOfServerReadable);
    // Must be taken before the MAC is extracted, since the MAC does not cover itself. With 48
    // enciphered bytes and 100 server-readable ones it is 2 + 16 + 2 + 2 + 48 + 2 + 100 = 172, in
    // a message of 192.
    const uint32_t uSizeOfMACProtectedMsg = static_cast<uint32_t>(wrapper.GetCurrentExtractionPoint() - pMsg);
    uint8_t au8Mac[Zarn::cuSHA1DigestSize];
    wrapper.ExtractNext(au8Mac, sizeof(au8Mac));
    // Bytes left over mean the sizes inside disagree with the message's own.
    wrapper.DoneExtracting();
    DEBUG_ASSERT(uSizeOfMACProtectedMsg + Zarn::cuSHA1DigestSize == u16SizeOfContentTicketMsg);

    // The MAC's key lies in the first deciphered block, so the whole blocks are deciphered
    // first; their padding and contents are used only once the MAC has verified. The smallest
    // size allowed holds two whole blocks, so the key is always among them.
    const uint32_t uWholeBlocks = u16SizeOfEncrypted / Zarn::cuAESBlockSize * Zarn::cuAESBlockSize;
    // A SecByteBlock wipes its memory when destroyed, so the session key and times do not linger
    // on the heap after a return or a throw.
    CryptoPP::SecByteBlock decrypted(uWholeBlocks);
    Zarn::DecryptAES128CBCBlocks(pUserSessionKey, au8IV, pEncrypted, uWholeBlocks, decrypted);
    const uint8_t* pContentSessionKey = decrypted + cuOfstSessionKey;
    uint8_t au8ComputedMac[Zarn::cuSHA1DigestSize];
    // The key comes out of the message itself, so a wrong user session key deciphers to a
    // different key and shows up here as a MAC mismatch.
    Zarn::HMACSHA1(pContentSessionKey, Zarn::cuAESKeySize, pMsg, uSizeOfMACProtectedMsg, au8ComputedMac);
    if (!Zarn::MacsEqual(au8ComputedMac, au8Mac))
        throw std::runtime_error("Protocol Error: Bad macWholeContentTicket: Incorrect Passphrase or corrupt TGT");
    size_t uPlainSize = 0;
    // A size that is not a multiple of the block fails here, after the MAC: 40 bytes give 32 whole
    // ones. A size of 48 with 10 bytes of padding gives exactly the 38 needed; longer padding
    // leaves too little and is refused next.
    if (uWholeBlocks != u16SizeOfEncrypted || !Zarn::SizeWithoutPadding(decrypted, uWholeBlocks, &uPlainSize))
        throw std::runtime_error(Zarn::sc_szBadPaddingText);
    // A part that deciphers to less than its layout would leave fields unset.
    if (uPlainSize < Zarn::cuSizeOfPlaintextClientReadableContentTicket)
        throw std::runtime_error("FSM: Protocol Error: Bad u16SizeOfPlaintextClientReadableContentTicket");

    const BSL::CTime TicketCreationTime = Zarn::ReadTimeBytes(decrypted + cuOfstCreationTime);
    const BSL::CTime TicketValidUntilTime = Zarn::ReadTimeBytes(decrypted + cuOfstValidUntilTime);
    uint32_t u32ContentServerIPAddr = 0;
    // The address keeps the byte order it has in the message, while the port is assembled low byte
    // first: 0x39, 0x30 becomes 0x3039, or 12345.
    memcpy(&u32ContentServerIPAddr, decrypted + cuOfstContentServerIPAddr, 4);
    const uint16_t u16ContentServerPort = static_cast<uint16_t>(decrypted[cuOfstContentServerPort] |
                                                                (decrypted[cuOfstContentServerPort + 1] << 8));
    // A ticket that ends before it begins could never be used.
    if (!(TicketCreationTime < TicketValidUntilTime))
        throw std::runtime_error("Protocol Error: Bad TicketValidUntilTime");
    // This time is authenticated, so it may set the clock.
    if (BSL::AbsTimeDelta(Zarn::AuthenticationNow() - TicketCreationTime) > Zarn::cuMaxTicketCreationSkewMicroseconds)
        throw Zarn::CPreauthenticationFailedException(TicketCreationTime, Zarn::cuMaxTicketCreationSkewMicroseconds, true);

    // Account names and client addresses are taken from the user ticket, as the message carries
    // neither; the application id is the one the caller asked for.
    return TContentTicketPtr(new Zarn::CClientContentTicket(
        u16VersionNum, userTicket.GetUniqueAccountName(), userTicket.GetAccountUserName(),
        userTicket.GetClientExternalIPAddr(), userTicket.GetClientLocalIPAddr(), pContentSessionKey, TicketCreationTime,
        TicketValidUntilTime, u16SizeOfServerReadable, pServerReadable, u32AppId, u32ContentServerIPAddr,
        u16ContentServerPort));
}

void RequestContentTickets(const std::string& sIpAdrs, int nPort, TClientTicketPtr tsrcpTGT, uint32_t u32AppId,
                           TContentTicketList* pvecContentTickets)
{
    ASSERT_PRE_CONDITION("Valid pvecContentTickets", pvecContentTickets != nullptr);
    ASSERT_PRE_CONDITION("Valid tsrcpTGT", tsrcpTGT.get() != nullptr);
    if (pvecContentTickets == nullptr || tsrcpTGT.get() == nullptr)
        throw std::logic_error("RequestContentTickets(): null argument");
    // Checked before the cast to 16 bits, which would otherwise turn 65537 into port 1.
    if (nPort <= 0 || nPort > 0xFFFF)
        throw std::runtime_error("RequestContentTickets(): bad port");

    const SOCKET hSocket = DoBlockingConnect(sIpAdrs, static_cast<uint16_t>(nPort));
    CASSocketGuard socketGuard(hSocket);
    ASHandshake(hSocket);
    // Done before the request is built, so a ticket issued for other addresses ends the call
    // without the command being sent.
    ASCheckTicketIPAddrs(tsrcpTGT);

    CWSABUFWrapper wrapper(cuRequestBufferSize, 1);
    // Chunks travel as they lie in memory: the id's little-endian bytes.
    const TDataChunkList vecChunks(1, CDataChunk(&u32AppId, sizeof(u32AppId)));
    ASAppendTicketProtectedRequest(cu8RequestContentTicketsCommand, wrapper, tsrcpTGT, vecChunks);
    DoBlockingSend(hSocket, &wrapper);
    CASAckGuard ackGuard(&wrapper, hSocket);
    // Armed only after the send has succeeded, so a failed send unwinds with the guard unarmed.
    // Declared after socketGuard, this guard is destroyed first, while the socket's guard still
    // exists.
    ackGuard.Arm();

    uint16_t u16NumTickets = 0;
    // The count comes alone in two bytes. A count of zero skips the loop and returns normally with
    // the caller's list unchanged.
    wrapper.PrepareToReceive(2);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&u16NumTickets);
    wrapper.DoneExtracting();

    for (uint32_t uTicket = 0; uTicket < u16NumTickets; ++uTicket)
    {
        uint16_t u16SizeOfMsg = 0;
        wrapper.PrepareToReceive(2);
        DoBlockingReceive(hSocket, &wrapper);
        wrapper.ExtractNext(&u16SizeOfMsg);
        wrapper.DoneExtracting();
        // At most 64 KiB by its u16; a size that cannot hold the fields fails as they are read.
        if (u16SizeOfMsg == 0)
            throw std::runtime_error("Protocol Error: Bad u16SizeOfContentTicketMsg");
        wrapper.PrepareToReceive(u16SizeOfMsg);
        DoBlockingReceive(hSocket, &wrapper);
        pvecContentTickets->push_back(ExtractContentTicketMsg(wrapper, u16SizeOfMsg, *tsrcpTGT, u32AppId));
    }
}
