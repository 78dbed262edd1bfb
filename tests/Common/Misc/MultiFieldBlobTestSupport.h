// Hand-built blob images for the blob tests.
#pragma once

#include "Common/Misc/MultiFieldBlob.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace blobtest {

// Builds blob images from their parts and reads blobs back into plain byte vectors, so that tests
// can compare whole images. IdName or Text gives a name, Field puts the lengths in front of it and
// its data, and PlainImage adds the header and the spare bytes. Numbers are written little-endian.
typedef std::vector<uint8_t> Bytes;

// "01 50 0a 00" -> bytes.
inline Bytes Hex(const std::string& sHex)
{
    Bytes out;
    for (size_t i = 0; i < sHex.size();)
    {
        // Spaces are optional between pairs, so adjoining string literals can be joined without
        // one.
        if (sHex[i] == ' ')
        {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::strtoul(sHex.substr(i, 2).c_str(), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline void PutU16(Bytes& b, uint16_t u)
{
    b.push_back(static_cast<uint8_t>(u));
    b.push_back(static_cast<uint8_t>(u >> 8));
}

inline void PutU32(Bytes& b, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(u >> (8 * i)));
}

// The top byte is widened to unsigned first: as an int, a value of 0x80 or more shifted by 24
// would run into the sign bit.
inline uint32_t GetU32(const uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Both lengths come before the name, 6 bytes in all: id 1 with data AA gives 01's length 4, then
// 1, then five bytes.
inline Bytes Field(const Bytes& name, const Bytes& data)
{
    Bytes b;
    PutU16(b, static_cast<uint16_t>(name.size()));
    PutU32(b, static_cast<uint32_t>(data.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes IdName(uint32_t uId)
{
    Bytes b;
    PutU32(b, uId);
    return b;
}

inline Bytes Text(const std::string& s)
{
    return Bytes(s.begin(), s.end());
}

// A plain image of the given fields (in this order) and spare bytes (filled with uFill).
inline Bytes PlainImage(const std::vector<Bytes>& vecFields, uint32_t uSpare = 0, uint8_t u8Fill = 0)
{
    // The body is gathered first because the used size, 10 + body, precedes it; spare is not
    // counted in it.
    Bytes body;
    for (const Bytes& f : vecFields)
        body.insert(body.end(), f.begin(), f.end());
    Bytes b{1, 'P'};
    PutU32(b, static_cast<uint32_t>(10 + body.size()));
    PutU32(b, uSpare);
    b.insert(b.end(), body.begin(), body.end());
    b.insert(b.end(), uSpare, u8Fill);
    return b;
}

inline Bytes Serialized(common::CMultiFieldBlob& blob)
{
    uint32_t uSize = 0;
    const uint8_t* p = blob.GetSerializedVersion(&uSize);
    return Bytes(p, p + uSize);
}

// An absent field and one without data both come back empty.
inline Bytes FieldBytes(common::CMultiFieldBlob& blob, uint32_t uId)
{
    uint32_t uSize = 0;
    const uint8_t* p = blob.GetFieldData(uId, &uSize);
    return p ? Bytes(p, p + uSize) : Bytes();
}

inline bool Has(common::CMultiFieldBlob& blob, uint32_t uId)
{
    uint32_t uSize = 0;
    return blob.GetFieldData(uId, &uSize) != nullptr;
}

// Field ids in the order an iterator visits them.
inline std::vector<uint32_t> VisitedIds(common::CMultiFieldBlob& blob)
{
    // Every name must be numeric, or GetNumericFieldName throws.
    std::vector<uint32_t> ids;
    for (common::CMultiFieldBlob::index_iterator it = blob.begin(); !(it == blob.end()); ++it)
        ids.push_back(it.GetNumericFieldName());
    return ids;
}

} // namespace blobtest
