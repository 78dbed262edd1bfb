// The authentication server took a whole ticket-protected request and closed the connection
// without a byte of answer: it does not accept the ticket (it no longer knows it, or it never
// issued it). The protocol has no refusal answer for that.
#pragma once

#include "Common/Network/BlockingNetworkConnection.h"

namespace Zarn {

// Its text is the closed connection's, so that it reads as before wherever it is shown.
class CTicketRefusedException : public common::CPeerGracefullyClosedConnectionCommException
{
public:
    CTicketRefusedException()
        : common::CPeerGracefullyClosedConnectionCommException(0, common::CErrorCodeException::eNoSystemError)
    {
    }
};

} // namespace Zarn
