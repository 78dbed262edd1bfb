/*
 * Sorts failures by exception type to decide what the user is told. The two predicates take a
 * stored exception_ptr and rethrow it to learn its type, so it must not be null; FailureText works
 * on an exception already caught. In both IsNetworkFailure and FailureText the refused ticket is
 * tested before the general connection error.
 */
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"

#include "Common/Network/BlockingNetworkConnection.h"
#include "MorvaneProto/Client/Dovrel/DovrelResource.h"
#include "MorvaneProto/Client/Src/TicketRefusedException.h"

#include <winsock2.h>

namespace Zarn {

const char* const cszNetworkError =
    "Sorry - unable to connect to a Tavon server.Please check your network connections and firewall settings.\n\n"
    "If you have web access but not Tavon access then you may wish to\ncheck " TAVON_SUPPORT_NEWS_URL
    " and try again later";

const char* const cszLogonExpiredError =
    "Your login has expired or been canceled.\nPlease logout then log back in again.";

bool IsNetworkFailure(const std::exception_ptr& pFailure)
{
    try
    {
        std::rethrow_exception(pFailure);
    }
    catch (const CTicketRefusedException&)
    {
        // This handler must stay ahead of the next one, or a refusal that is also a CCommException
        // would count as a network failure.
        return false;
    }
    catch (const common::CCommException&)
    {
        return true;
    }
    catch (...)
    {
    }
    return false;
}

bool IsNoAnswer(const std::exception_ptr& pFailure)
{
    try
    {
        std::rethrow_exception(pFailure);
    }
    catch (const common::CCommException& e)
    {
        // Only the socket timeout qualifies; a reset connection, for example, gives false.
        return e.GetSystemErrorNumber() == static_cast<uint32_t>(WSAETIMEDOUT);
    }
    catch (...)
    {
    }
    return false;
}

std::string FailureText(const std::exception& Failure)
{
    if (dynamic_cast<const CTicketRefusedException*>(&Failure))
        return cszLogonExpiredError;
    if (dynamic_cast<const common::CCommException*>(&Failure))
        return cszNetworkError;
    return Failure.what();
}

} // namespace Zarn
