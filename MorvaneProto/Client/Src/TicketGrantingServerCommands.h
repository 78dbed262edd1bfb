// Authentication-server command 10: with the user ticket, the content tickets of one
// application, each for one content server.
//
// Each content ticket arrives sealed as the user ticket does at logon: a part only the client
// reads (AES-128-CBC under the user ticket's session key, holding a fresh session key for the
// content server, the ticket's period and the server's address), a part only the content
// server reads, and an HMAC-SHA1 over the whole message keyed with the fresh key. Nothing
// deciphered is trusted, not even its padding, before that MAC has verified.
//
// Thread safety: its own socket and buffer; any thread, in parallel with other commands.
#pragma once

#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "MorvaneProto/Client/Src/TicketProtectedRequests.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"

#include <cstdint>
#include <string>
#include <vector>

typedef CThreadSafeRefCountedPtr<Zarn::CClientContentTicket> TContentTicketPtr;
typedef std::vector<TContentTicketPtr> TContentTicketList;

namespace Zarn {

// Limits of one content-ticket message; a size outside them is refused before it is used.
enum
{
    cuSizeOfPlaintextClientReadableContentTicket = 38,
    cuMaxSizeOfAESEncryptedClientReadableContentTicket = 2 * cuSizeOfPlaintextClientReadableContentTicket,
    cuMinSizeOfServerReadableContentTicket = 100,
    cuMaxSizeOfServerReadableContentTicket = 1000,
    // Everything of a message but its two parts.
    cuSizeOfContentTicketMsgFixedFields = 44
};

} // namespace Zarn

// Appends one ticket per accepted message to the caller's list, in the order received, and
// empties nothing. A failure at a message leaves the tickets accepted before it in the list.
// Throws std::runtime_error for a reply that breaks the protocol (the user ticket's addresses
// not the current ones: before anything is sent), Zarn::CPreauthenticationFailedException when
// a ticket's creation time lies more than 5 minutes from the client's clock (the clock is then
// set to it), and the socket layer's exceptions. The acknowledgement byte is sent however the
// call ends once the request went out.
void RequestContentTickets(const std::string& sIpAdrs, int nPort, TClientTicketPtr tsrcpTGT, uint32_t u32AppId,
                           TContentTicketList* pvecContentTickets);
