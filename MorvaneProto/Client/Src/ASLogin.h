// Authentication-server command 2: logon. With the user's name and passphrase it obtains the
// user ticket (an AES session key with its validity period and a part only the server reads)
// and the user's stripped-down account record.
//
// The passphrase never travels: the client enciphers a masked time under a key derived from
// the passphrase and a salt the server sends, and the server answers with a message that only
// that key deciphers and whose MAC only the session key inside it verifies. Nothing of the
// answer is used before its MAC has verified.
//
// Thread safety: no shared state beyond the handshake's address words; any thread.
#pragma once

#include "BSL/Time.h"
#include "Common/Misc/MallocedBlock.h"
#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"

#include <cstdint>
#include <string>

// The server clock and tolerance are written as soon as the server has answered, also when the
// logon then fails. The account record block is filled only when the logon succeeds. Throws
// Zarn::CPreauthenticationFailedException when the server refuses (with the clock text, never
// setting the clock, when the clocks differ by more than the tolerance) or when the ticket's
// creation time is more than 5 minutes from the client's clock (the clock is then set to it);
// std::runtime_error for a reply that breaks the protocol; the socket layer's exceptions.
CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket>
ASLogin(const std::string& sAccountName, const std::string& sUserName, const std::string& sPassphrase,
        BSL::CTime* pReceiveServerClock, int64_t* pReceiveClientClockSkewTolerance,
        CMallocedBlock* pmbReceiveStrippedDownSerializedAccountRecord);

namespace Zarn {

// Limits of the user-ticket message; a size outside them is refused before anything is read.
enum
{
    cuLogonSaltSize = 8,
    cuLogonRefusalReplySize = 17,
    cuSizeOfPlaintextClientReadableTGT = 32,
    cuMaxSizeOfAESEncryptedClientReadableTGT = 64,
    cuMinSizeOfServerReadableTGT = 100,
    cuMaxSizeOfServerReadableTGT = 1000,
    cuMaxSizeOfAccountRecord = 102400,
    // 48 fixed bytes, the two parts and the record, each at its smallest and at its largest.
    cuMinSizeOfTGTMsg = 48 + cuSizeOfPlaintextClientReadableTGT + cuMinSizeOfServerReadableTGT,
    cuMaxSizeOfTGTMsg = 48 + cuMaxSizeOfAESEncryptedClientReadableTGT + cuMaxSizeOfServerReadableTGT +
                        cuMaxSizeOfAccountRecord,
    // How far a new ticket's creation time may lie from the client's clock.
    cuMaxTicketCreationSkewMicroseconds = 300000000
};

} // namespace Zarn
