// Secrets the client keeps in its shared registry file (tickets with their session keys, the
// remembered passphrase) are stored sealed with the system's data protection for the current
// Windows user, so that the file alone does not give them away. Inside the seal the bytes keep
// their own form. A seal that does not open (another user, another machine, damage) is treated
// by the callers as a damaged value.
//
// Thread safety: plain functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace Zarn {

// The purpose text separates the kinds of value: one kind's seal does not open as another's.
// Throws std::runtime_error when the system cannot seal.
std::string ProtectForCurrentUser(const uint8_t* pData, uint32_t uSize, const char* szPurpose);
// False when the seal does not open; sPlain then holds nothing.
bool UnprotectForCurrentUser(const uint8_t* pSealed, uint32_t uSize, const char* szPurpose, std::string& sPlain);

} // namespace Zarn
