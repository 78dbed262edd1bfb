// The stored tables keep their 32-bit fields least significant byte first whatever the host;
// reading byte by byte also needs no alignment.
#pragma once

#include <cstdint>

namespace Zarn {

inline uint32_t GetU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void PutU32(uint8_t* p, uint32_t u)
{
    p[0] = uint8_t(u);
    p[1] = uint8_t(u >> 8);
    p[2] = uint8_t(u >> 16);
    p[3] = uint8_t(u >> 24);
}

} // namespace Zarn
