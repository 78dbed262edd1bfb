// What the user is told when the authentication server cannot be reached or cuts an exchange
// off: a network failure, in the words start-up uses for a version check that gets no answer,
// never the socket's own text and never a logon that expired (only the server's refusal of the
// ticket means that).
#pragma once

#include <exception>
#include <stdexcept>

namespace Zarn {

// The connection error, with the maker's support news page.
extern const char* const cszNetworkError;

// A failure of the network that the account facade or start-up reports in those words.
class CNetworkFailureException : public std::runtime_error
{
public:
    CNetworkFailureException() : std::runtime_error(cszNetworkError) {}
};

// True for a failure of the connection itself (refused, reset, closed, or no answer within the
// socket's time limit), which the server's own refusal of a ticket is not.
bool IsNetworkFailure(const std::exception_ptr& pFailure);

// True for a connection that got no answer within the socket's time limit.
bool IsNoAnswer(const std::exception_ptr& pFailure);

} // namespace Zarn
