// What the user is told when the authentication server cannot be reached or cuts an exchange
// off: a network failure, in the words start-up uses for a version check that gets no answer,
// never the socket's own text and never a logon that expired (only the server's refusal of the
// ticket means that).
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace Zarn {

// The connection error, with the maker's support news page.
extern const char* const cszNetworkError;

// A ticket the server no longer takes: the logon has gone.
extern const char* const cszLogonExpiredError;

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

// What a box says of a failure that ended an action the user started: the connection error for
// a failure of the connection, the expired logon for a ticket the server refused (whose own text
// is the closed connection's), else the failure's own text. The socket's words are for logs.
std::string FailureText(const std::exception& Failure);

} // namespace Zarn
