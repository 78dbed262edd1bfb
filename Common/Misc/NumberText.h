// Numbers and bytes as text.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

// Unsigned decimal: no sign, no leading zeros, no separators.
std::string ToDecimalString(uint32_t u32Value);

// Two hexadecimal digits a byte (lower case unless the stream asks for upper case), nothing
// between them. The stream is left in decimal with its width and fill unchanged.
void WriteBinaryAsHex(const void* pData, uint32_t u32Length, std::ostream& os);
