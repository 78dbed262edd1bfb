// Blob registry images written out by hand from the file's layout, so that a drift in the
// layout fails a test even when writing and reading still agree with each other: a header
// (format 1, 'P', used size, spare) and fields (u16 name length, u32 data length, name, data),
// all little-endian. A key holds fields 1 (its sub-keys) and 2 (its values), a value fields
// 1 (its type) and 2 (its data).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace blobimage {

inline std::string U16(uint16_t u)
{
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
}

inline std::string U32(uint32_t u)
{
    return U16(static_cast<uint16_t>(u)) + U16(static_cast<uint16_t>(u >> 16));
}

inline std::string Blob(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string sBody;
    for (const auto& field : fields)
        sBody += U16(static_cast<uint16_t>(field.first.size())) + U32(static_cast<uint32_t>(field.second.size())) +
                 field.first + field.second;
    return std::string("\x01P", 2) + U32(static_cast<uint32_t>(10 + sBody.size())) + U32(0) + sBody;
}

// The names of fields 1 and 2.
inline const std::string One("\x01\0\0\0", 4);
inline const std::string Two("\x02\0\0\0", 4);

inline std::string Key(const std::string& sSubKeys, const std::string& sValues)
{
    return Blob({{One, sSubKeys}, {Two, sValues}});
}

inline const std::string EmptyKey = Key(Blob({}), Blob({}));

} // namespace blobimage
