// A flow that the user ended with a choice of their own (Cancel in the cache folder picker, in
// the question about the disk's space or on the cache's progress dialog). It still ends what
// called it, as any error does, but whatever shows errors shows nothing for it: the user knows
// already, and a box would only ask them to agree to what they chose.
#pragma once

#include <stdexcept>
#include <string>

namespace Zarn {

class CUserCancelledException : public std::runtime_error
{
public:
    explicit CUserCancelledException(const std::string& sWhat) : std::runtime_error(sWhat) {}
};

} // namespace Zarn
