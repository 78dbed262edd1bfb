// The authentication-server commands that a user ticket protects (delete account 3, logout 4,
// subscribe 5, unsubscribe 6, refresh the account record 9), the envelope they share, and
// command 11, which fetches a serialised record by its digest without a ticket.
//
// Envelope: u16 length | command | u16 P | the ticket's server-readable part (P bytes) | IV |
// u16 T | u16 E | authenticator (E bytes, AES-128-CBC under the session key) | HMAC-SHA1 (20)
// over everything from P to the end of the authenticator, keyed with the session key. The
// authenticator proves possession of the key: the two names, a time masked with the client's
// addresses, then the request's data chunks.
//
// Thread safety: each call has its own socket, buffer and ticket reference; any thread.
#pragma once

#include "Common/Misc/MallocedBlock.h"
#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"

#include <cstdint>
#include <vector>

class CWSABUFWrapper;

// One piece of extra data in the authenticator; neither pointer nor size may be 0.
struct CDataChunk
{
    CDataChunk(const void* pChunkData, uint16_t u16ChunkSize)
        : pData(static_cast<const uint8_t*>(pChunkData)), u16SizeOfData(u16ChunkSize)
    {
    }
    const uint8_t* pData;
    uint16_t u16SizeOfData;
};
typedef std::vector<CDataChunk> TDataChunkList;

typedef CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket> TClientTicketPtr;

namespace Zarn {

enum
{
    // A record reply larger than this is refused before anything is allocated for it.
    cuMaxSizeOfRecordReply = 102400,
    // A serialised blob fetched by digest (the content description record) is refused above this.
    cuMaxSizeOfSerializedBlob = 32 * 1024 * 1024
};

} // namespace Zarn

// Appends the whole request to a fresh buffer; sends nothing.
void ASAppendTicketProtectedRequest(uint8_t u8Command, CWSABUFWrapper& wrappedWSABUF, TClientTicketPtr tsrcpClientTGT,
                                    const TDataChunkList& vecChunks);

// Throws std::runtime_error when the ticket's addresses are not those of the last handshake
// (the external one is checked first).
void ASCheckTicketIPAddrs(TClientTicketPtr tsrcpClientTGT);

// Both throw Zarn::CTicketRefusedException (TicketRefusedException.h) when the server closes
// the connection instead of answering the request it was sent.
// Returns the server's one-byte answer.
uint8_t ASSendTicketRequestGetResult(uint8_t u8Command, TClientTicketPtr tsrcpTGT, const TDataChunkList& vecChunks);
// Fills the block with the stripped-down account record the server returned.
void ASSendTicketRequestGetRecord(uint8_t u8Command, TClientTicketPtr tsrcpTGT, const TDataChunkList& vecChunks,
                                  CMallocedBlock* pmbReceiveRecord);

// A server answer of 0 is a refusal and throws std::runtime_error.
void ASDeleteAccount(TClientTicketPtr tsrcpTGT);
void ASLogout(TClientTicketPtr tsrcpTGT);

void ASSubscribe(TClientTicketPtr tsrcpAdminTGT, uint32_t u32SubscriptionId, CMallocedBlock* pmbReceiveUpdatedAccountRecord);
void ASUnsubscribe(TClientTicketPtr tsrcpAdminTGT, uint32_t u32SubscriptionId,
                   CMallocedBlock* pmbReceiveUpdatedAccountRecord);
void ASRefreshAccountRecord(TClientTicketPtr tsrcpTGT, CMallocedBlock* pReceiveUpdatedStrippedDownAccountRecord);

// Command 11. False when the server holds nothing newer than the digest (the block is then
// untouched); true when the block now holds the blob.
bool ASGetSerializedBlob(const uint8_t* pDigest, CMallocedBlock* pmbReceiveSerializedBlob);
