// The system's message texts as the program quotes them.
#pragma once

#include <string>

namespace common {

// A system text without the line ends, spaces and tabs at its end; those inside stay. The
// system ends its messages with CR LF, and a text quoted with its line end puts whatever
// follows it on a line of its own.
std::string WithoutTrailingBlanks(const std::string& sSystemText);

} // namespace common
