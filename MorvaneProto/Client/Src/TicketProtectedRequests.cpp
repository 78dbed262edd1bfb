/*
 * Runs single request-and-answer exchanges with the authentication server, opening a new
 * connection for each. The ticket commands go through two senders, one reading a result byte and
 * the other a sized record; both connect, shake hands, check the ticket's addresses, then append,
 * send and receive through one buffer wrapper. The handshake must come first, because the address
 * check compares the ticket with two globals that describe the last handshake. The last function
 * uses neither ticket nor envelope and fetches a blob by digest. Output blocks are swapped in
 * after the acknowledgement, so an earlier failure leaves the caller's block as it was.
 */
#include "MorvaneProto/Client/Src/TicketProtectedRequests.h"

#include "Common/Misc/Assert.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockHelperFunctions.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/TicketRefusedException.h"
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

const uint32_t cuResultRequestBufferSize = 450;
const uint32_t cuRecordRequestBufferSize = 768;
const uint32_t cuSerializedBlobBufferSize = 102400;

// These values go on the wire as the byte after the length, so the server's numbering fixes them.
const uint8_t cu8DeleteAccountCommand = 3;
const uint8_t cu8LogoutCommand = 4;
const uint8_t cu8SubscribeCommand = 5;
const uint8_t cu8UnsubscribeCommand = 6;
const uint8_t cu8RefreshAccountRecordCommand = 9;
const uint8_t cu8GetSerializedBlobCommand = 11;

// The fields read here are checked when the ticket is read or built; a field of another size
// is a fault of the caller's ticket, reported and refused.
const uint8_t* TicketField(Zarn::CClientAuthenticationTicket& ticket, uint32_t uFieldId, uint32_t uExpectedSize,
                           uint32_t* puSize)
{
    uint32_t uSize = 0;
    const uint8_t* pData = ticket.GetFieldData(uFieldId, &uSize);
    DEBUG_ASSERT(pData != nullptr);
    DEBUG_ASSERT(uExpectedSize == 0 || uSize == uExpectedSize);
    // The test repeats both asserts so that refusal does not depend on them. An expected size of 0
    // accepts a field of whatever length, as the server-readable part needs.
    if (pData == nullptr || (uExpectedSize != 0 && uSize != uExpectedSize))
        throw std::logic_error("ticket field missing or of the wrong size");
    if (puSize != nullptr)
        *puSize = uSize;
    // The caller does not own these bytes and must hold its ticket reference for as long as it
    // uses them.
    return pData;
}

// Low byte first: 300 (0x012C) becomes 2C 01. A size above 0xFFFF would lose its high bits here,
// but the string it describes then makes the authenticator too long, and the request is refused
// before it is appended.
void AppendLittleEndianU16(std::string& s, size_t uValue)
{
    s.push_back(static_cast<char>(uValue & 0xFF));
    s.push_back(static_cast<char>((uValue >> 8) & 0xFF));
}

void SendTicketRequest(SOCKET hSocket, CWSABUFWrapper& wrapper, uint8_t u8Command, TClientTicketPtr tsrcpTGT,
                       const TDataChunkList& vecChunks)
{
    // The handshake precedes the check because it renews the addresses compared there; the check
    // precedes the append so that a mismatch stops the request before any of the ticket is sent.
    ASHandshake(hSocket);
    ASCheckTicketIPAddrs(tsrcpTGT);
    ASAppendTicketProtectedRequest(u8Command, wrapper, tsrcpTGT, vecChunks);
    DoBlockingSend(hSocket, &wrapper);
}

// The first field of the answer (the result byte, or the record's size). The protocol has no
// refusal answer for a ticket the server does not accept: the server closes the connection,
// and only here does a close say so (one during the handshake, or after the first field, is
// a failed connection).
void ReceiveFirstField(SOCKET hSocket, CWSABUFWrapper& wrapper, uint32_t uSize)
{
    // The same wrapper that held the request is turned round to take exactly uSize bytes, 1 for a
    // result or 4 for a record size.
    wrapper.PrepareToReceive(uSize);
    try
    {
        DoBlockingReceive(hSocket, &wrapper);
    }
    catch (const common::CPeerGracefullyClosedConnectionCommException&)
    {
        // The new exception derives from the one caught, so handlers for a closed connection still
        // match it. Other communication errors pass through unchanged.
        throw Zarn::CTicketRefusedException();
    }
}

} // namespace

// Builds the authenticator as a plain string, encrypts it, then lays out the envelope and signs
// it. All sizes are known and checked before the first append, so a refused request leaves the
// wrapper unchanged.
void ASAppendTicketProtectedRequest(uint8_t u8Command, CWSABUFWrapper& wrappedWSABUF, TClientTicketPtr tsrcpClientTGT,
                                    const TDataChunkList& vecChunks)
{
    ASSERT_PRE_CONDITION("Valid tsrcpClientTGT", tsrcpClientTGT.get() != nullptr);
    if (tsrcpClientTGT.get() == nullptr)
        throw std::logic_error("ASAppendTicketProtectedRequest(): no ticket");
    Zarn::CClientAuthenticationTicket& ticket = *tsrcpClientTGT;
    const BSL::CTime Now = Zarn::AuthenticationNow();

    uint32_t u32ExternalAddr = 0;
    uint32_t u32LocalAddr = 0;
    // Copied bytewise because a field inside a ticket need not be aligned for a uint32_t.
    memcpy(&u32ExternalAddr, TicketField(ticket, Zarn::CClientAuthenticationTicket::eClientExternalIPAddr, 4, nullptr), 4);
    memcpy(&u32LocalAddr, TicketField(ticket, Zarn::CClientAuthenticationTicket::eClientLocalIPAddr, 4, nullptr), 4);
    uint8_t au8AddrDigest[Zarn::cuSHA1DigestSize];
    // The time mask is derived from both addresses in the ticket, which ties the authenticator to
    // them as well as to the session key.
    Zarn::ClientIPAddrDigest(u32ExternalAddr, u32LocalAddr, au8AddrDigest);
    uint8_t au8MaskedTime[Zarn::cuMaskedTimeSize];
    Zarn::MaskTime(Now, au8AddrDigest, au8MaskedTime);

    uint8_t au8IV[Zarn::cuAESBlockSize];
    // CBC needs a fresh, unpredictable IV for each message; otherwise equal names at the start
    // would encrypt to equal blocks. It travels unencrypted in the envelope because decryption
    // needs it.
    Zarn::AuthenticationRandom().GenerateBlock(au8IV, sizeof(au8IV));

    const std::string sAccountName = ticket.GetUniqueAccountName();
    const std::string sUserName = ticket.GetAccountUserName();
    std::string sAuthenticator;
    // The length prefixes keep the two names apart: "ab" and "c" give 02 00 61 62 01 00 63, while
    // "a" and "bc" give 01 00 61 02 00 62 63.
    AppendLittleEndianU16(sAuthenticator, sAccountName.size());
    sAuthenticator += sAccountName;
    AppendLittleEndianU16(sAuthenticator, sUserName.size());
    sAuthenticator += sUserName;
    sAuthenticator.append(reinterpret_cast<const char*>(au8MaskedTime), sizeof(au8MaskedTime));
    // Chunks are joined with no count or length between them, so their layout has to follow from
    // the command. A null chunk is left out.
    for (const CDataChunk& chunk : vecChunks)
    {
        ASSERT_PRE_CONDITION("Valid chunk", chunk.pData != nullptr && chunk.u16SizeOfData != 0);
        if (chunk.pData != nullptr)
            sAuthenticator.append(reinterpret_cast<const char*>(chunk.pData), chunk.u16SizeOfData);
    }
    const uint8_t* pSessionKey =
        TicketField(ticket, Zarn::CClientAuthenticationTicket::eClientToServerAESSessionKey, Zarn::cuAESKeySize, nullptr);
    const std::string sCipher = Zarn::EncryptAES128CBC(
        pSessionKey, au8IV, reinterpret_cast<const uint8_t*>(sAuthenticator.data()), sAuthenticator.size());

    uint32_t uSizeOfServerReadablePart = 0;
    const uint8_t* pServerReadablePart =
        TicketField(ticket, Zarn::CClientAuthenticationTicket::eServerReadablePart, 0, &uSizeOfServerReadablePart);
    // Names are short; a request that would not fit its u16 length is the caller's fault.
    const size_t uLength = uSizeOfServerReadablePart + sCipher.size() + 43;
    // The 43 is command 1, P 2, IV 16, T 2, E 2 and HMAC 20; the length field does not count
    // itself. With P = 100 and E = 64, uLength is 207. This check also makes the u16 casts below
    // lossless.
    if (sAuthenticator.size() > 0xFFFF || uLength > 0xFFFF)
        throw std::runtime_error("ASAppendTicketProtectedRequest(): request too long");

    wrappedWSABUF.AppendU16(static_cast<uint16_t>(uLength));
    wrappedWSABUF.AppendU8(u8Command);
    // An offset is kept, not a pointer, because later appends may move the block. It is taken
    // after the length and command, where the signed range starts.
    const uint32_t uStartOfMACWholeRequestMsgProtectedBufferOfst = wrappedWSABUF.GetCurrentAppendOfst();
    wrappedWSABUF.AppendU16(static_cast<uint16_t>(uSizeOfServerReadablePart));
    wrappedWSABUF.AppendData(pServerReadablePart, uSizeOfServerReadablePart);
    wrappedWSABUF.AppendData(au8IV, sizeof(au8IV));
    // Both sizes are sent because AES-CBC output is a multiple of 16 bytes, so E alone does not
    // tell where the plain authenticator ends.
    wrappedWSABUF.AppendU16(static_cast<uint16_t>(sAuthenticator.size()));
    wrappedWSABUF.AppendU16(static_cast<uint16_t>(sCipher.size()));
    uint8_t* pCipherGap = wrappedWSABUF.AppendGap(static_cast<uint32_t>(sCipher.size()));
    memcpy(pCipherGap, sCipher.data(), sCipher.size());
    // Must be measured before the HMAC gap is added, or the signature would cover its own place.
    const uint32_t u16SizeOfMACProtectedRequestMsg =
        wrappedWSABUF.GetCurrentAppendOfst() - uStartOfMACWholeRequestMsgProtectedBufferOfst;
    // The 22 is P 2, IV 16, T 2 and E 2; with P = 100 and E = 64 the range is 186 bytes.
    DEBUG_ASSERT(u16SizeOfMACProtectedRequestMsg == uSizeOfServerReadablePart + sCipher.size() + 22);
    uint8_t* pMacGap = wrappedWSABUF.AppendGap(Zarn::cuSHA1DigestSize);
    // The gap may have moved the block: the range is found again from its offset.
    Zarn::HMACSHA1(pSessionKey, Zarn::cuAESKeySize,
                   wrappedWSABUF.GetPtrFromOffset(uStartOfMACWholeRequestMsgProtectedBufferOfst),
                   u16SizeOfMACProtectedRequestMsg, pMacGap);
}

void ASCheckTicketIPAddrs(TClientTicketPtr tsrcpClientTGT)
{
    ASSERT_PRE_CONDITION("Valid tsrcpClientTGT", tsrcpClientTGT.get() != nullptr);
    if (tsrcpClientTGT.get() == nullptr)
        throw std::logic_error("ASCheckTicketIPAddrs(): no ticket");
    // The request masks its time with the ticket's addresses, so a client whose address has
    // changed since logon is stopped here with a clear error.
    if (tsrcpClientTGT->GetClientExternalIPAddr() != g_u32ClientExternalIPAddrReceivedFromAS)
        throw std::runtime_error("ClientExternalIPAddr does not match that in ticket");
    if (tsrcpClientTGT->GetClientLocalIPAddr() != g_u32ClientLocalIPAddr)
        throw std::runtime_error("ClientLocalIPAddr does not match that in ticket");
}

// Returns the answer byte uninterpreted; 0 is not an error at this level, and the callers turn it
// into one.
uint8_t ASSendTicketRequestGetResult(uint8_t u8Command, TClientTicketPtr tsrcpTGT, const TDataChunkList& vecChunks)
{
    ASSERT_PRE_CONDITION("Valid tsrcpTGT", tsrcpTGT.get() != nullptr);
    const SOCKET hSocket = ASConnect();
    // Takes the socket before the handshake, so that unwinding from a later throw passes through
    // the guard.
    CASSocketGuard socketGuard(hSocket);
    CWSABUFWrapper wrapper(cuResultRequestBufferSize, 1);
    SendTicketRequest(hSocket, wrapper, u8Command, tsrcpTGT, vecChunks);

    uint8_t u8Result = 0;
    ReceiveFirstField(hSocket, wrapper, 1);
    wrapper.ExtractNext(&u8Result);
    wrapper.DoneExtracting();
    DoBlockingSendAck(&wrapper, hSocket);
    return u8Result;
}

void ASSendTicketRequestGetRecord(uint8_t u8Command, TClientTicketPtr tsrcpTGT, const TDataChunkList& vecChunks,
                                  CMallocedBlock* pmbReceiveRecord)
{
    ASSERT_PRE_CONDITION("Valid tsrcpTGT", tsrcpTGT.get() != nullptr);
    ASSERT_PRE_CONDITION("Valid pmbReceiveRecord", pmbReceiveRecord != nullptr);
    // Tested before connecting, so that a command that changes the account is not sent when its
    // answer has nowhere to go.
    if (pmbReceiveRecord == nullptr)
        throw std::logic_error("ASSendTicketRequestGetRecord(): null output");
    const SOCKET hSocket = ASConnect();
    CASSocketGuard socketGuard(hSocket);
    CWSABUFWrapper wrapper(cuRecordRequestBufferSize, 1);
    SendTicketRequest(hSocket, wrapper, u8Command, tsrcpTGT, vecChunks);

    uint32_t u32SizeOfRecord = 0;
    ReceiveFirstField(hSocket, wrapper, 4);
    wrapper.ExtractNext(&u32SizeOfRecord);
    wrapper.DoneExtracting();
    // The size comes from the wire, so it is bounded before it sizes a receive: 102400 is
    // accepted, while 0 and 102401 are refused.
    if (u32SizeOfRecord == 0 || u32SizeOfRecord > Zarn::cuMaxSizeOfRecordReply)
        throw std::runtime_error("Protocol Error: Bad u32SizeOfRecord");
    wrapper.PrepareToReceive(u32SizeOfRecord);
    DoBlockingReceive(hSocket, &wrapper);
    // pRecord points into the wrapper's own block, so the wrapper must not receive or send again
    // while it is in use.
    const uint8_t* pRecord = wrapper.ExtractGap(u32SizeOfRecord);

    // The record reads the received bytes in place; it is gone before the block is reused.
    CMallocedBlock mbRecord(0, nullptr);
    {
        // The key that protected the request also opens the answer, so the record must be read
        // with the same ticket.
        const uint8_t* pSessionKey = tsrcpTGT->GetClientToServerAESSessionKey();
        Zarn::CSubscriberAccountRecord record(common::CMultiFieldBlob::eCopyOnWrite, pRecord, u32SizeOfRecord,
                                              pSessionKey, 1, nullptr, 0);
        record.SetAutoPreprocessPlaintext();
        uint32_t uSizeOfStripped = 0;
        const uint8_t* pStripped = record.StripDownAndGetSerializedVersion(&uSizeOfStripped);
        // The stripped bytes belong to the record and go with it, so they are copied here and
        // swapped into a block that outlives this scope.
        CMallocedBlock mbStripped(uSizeOfStripped);
        memcpy(mbStripped.GetBlock(), pStripped, uSizeOfStripped);
        mbRecord.Swap(mbStripped);
    }
    wrapper.DoneExtracting();
    // Sent after the record has been opened and stripped; a record that throws on the way is not
    // acknowledged.
    DoBlockingSendAck(&wrapper, hSocket);
    pmbReceiveRecord->Swap(mbRecord);
}

void ASDeleteAccount(TClientTicketPtr tsrcpTGT)
{
    // Any nonzero byte counts as success. With no chunks the authenticator ends at the masked
    // time.
    if (ASSendTicketRequestGetResult(cu8DeleteAccountCommand, tsrcpTGT, TDataChunkList()) == 0)
        throw std::runtime_error("The server refused to delete the account");
}

void ASLogout(TClientTicketPtr tsrcpTGT)
{
    if (ASSendTicketRequestGetResult(cu8LogoutCommand, tsrcpTGT, TDataChunkList()) == 0)
        throw std::runtime_error("The server refused the logout");
}

void ASSubscribe(TClientTicketPtr tsrcpAdminTGT, uint32_t u32SubscriptionId, CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    // Chunks travel as they lie in memory: the id's little-endian bytes.
    const TDataChunkList vecChunks(1, CDataChunk(&u32SubscriptionId, sizeof(u32SubscriptionId)));
    // The chunk holds a pointer to the parameter, not a copy, which works because the whole
    // exchange ends before this function returns. Id 258 travels as 02 01 00 00.
    ASSendTicketRequestGetRecord(cu8SubscribeCommand, tsrcpAdminTGT, vecChunks, pmbReceiveUpdatedAccountRecord);
}

void ASUnsubscribe(TClientTicketPtr tsrcpAdminTGT, uint32_t u32SubscriptionId,
                   CMallocedBlock* pmbReceiveUpdatedAccountRecord)
{
    const TDataChunkList vecChunks(1, CDataChunk(&u32SubscriptionId, sizeof(u32SubscriptionId)));
    ASSendTicketRequestGetRecord(cu8UnsubscribeCommand, tsrcpAdminTGT, vecChunks, pmbReceiveUpdatedAccountRecord);
}

void ASRefreshAccountRecord(TClientTicketPtr tsrcpTGT, CMallocedBlock* pReceiveUpdatedStrippedDownAccountRecord)
{
    // No chunk is needed, since the names in the authenticator already say whose record is wanted.
    ASSendTicketRequestGetRecord(cu8RefreshAccountRecordCommand, tsrcpTGT, TDataChunkList(),
                                 pReceiveUpdatedStrippedDownAccountRecord);
}

bool ASGetSerializedBlob(const uint8_t* pDigest, CMallocedBlock* pmbReceiveSerializedBlob)
{
    ASSERT_PRE_CONDITION("Valid pDigest", pDigest != nullptr);
    ASSERT_PRE_CONDITION("Valid pmbReceiveSerializedBlob", pmbReceiveSerializedBlob != nullptr);
    if (pDigest == nullptr || pmbReceiveSerializedBlob == nullptr)
        throw std::logic_error("ASGetSerializedBlob(): null argument");
    const SOCKET hSocket = ASConnect();
    CASSocketGuard socketGuard(hSocket);
    ASHandshake(hSocket);

    CWSABUFWrapper wrapper(cuSerializedBlobBufferSize, 1);
    // The length is 21, the command byte plus the 20-byte digest, and again leaves itself out.
    wrapper.AppendU16(1 + Zarn::cuSHA1DigestSize);
    wrapper.AppendU8(cu8GetSerializedBlobCommand);
    wrapper.AppendData(pDigest, Zarn::cuSHA1DigestSize);
    DoBlockingSend(hSocket, &wrapper);

    uint32_t u32SizeOfBlob = 0;
    wrapper.PrepareToReceive(4);
    // Received directly and not through ReceiveFirstField: no ticket was sent, so a closed
    // connection here stays a plain connection error.
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&u32SizeOfBlob);
    wrapper.DoneExtracting();
    // This path sends no acknowledgement and leaves the caller's block alone.
    if (u32SizeOfBlob == 0)
        return false;
    // Checked before the receive and the allocation, so a wire value cannot ask for more than
    // 33554432 bytes.
    if (u32SizeOfBlob > Zarn::cuMaxSizeOfSerializedBlob)
        throw std::runtime_error("Protocol Error: Bad u32SizeOfSerializedBlob");
    wrapper.PrepareToReceive(u32SizeOfBlob);
    DoBlockingReceive(hSocket, &wrapper);
    CMallocedBlock mbBlob(u32SizeOfBlob);
    // Copied into a block of its own because the wrapper is used again for the acknowledgement.
    wrapper.ExtractNext(mbBlob.GetBlock(), u32SizeOfBlob);
    wrapper.DoneExtracting();
    DoBlockingSendAck(&wrapper, hSocket);
    pmbReceiveSerializedBlob->Swap(mbBlob);
    return true;
}
