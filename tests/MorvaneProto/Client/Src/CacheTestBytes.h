// Byte fixtures for cache tests, written out word by word from the file's layout tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace cachetest {

inline std::string U32(uint32_t u32)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((u32 >> (8 * i)) & 0xFF);
    return s;
}

inline std::string U16(uint16_t u16)
{
    return std::string{static_cast<char>(u16 & 0xFF), static_cast<char>(u16 >> 8)};
}

inline std::string Words(std::initializer_list<uint32_t> words)
{
    std::string s;
    for (uint32_t u32 : words)
        s += U32(u32);
    return s;
}

inline uint32_t WordAt(const std::string& s, size_t uOffset)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + uOffset;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

inline void PutWordAt(std::string& s, size_t uOffset, uint32_t u32)
{
    s.replace(uOffset, 4, U32(u32));
}

// A 28-byte directory entry: flags, two reserved bytes, then offset, length, first block,
// next, prev and node.
inline std::string DirEntry(uint16_t u16Flags, uint32_t uOffset, uint32_t uLen, uint32_t uFirstBlock, uint32_t uNext,
                            uint32_t uPrev, uint32_t uNode)
{
    return U16(u16Flags) + U16(0) + Words({uOffset, uLen, uFirstBlock, uNext, uPrev, uNode});
}

} // namespace cachetest
