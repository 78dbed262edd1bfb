// Where each block of "zcache.zcf" lies. The file is, from offset 0 and without padding: the
// descriptor (44 bytes), the directory (32 + 28 N), the block allocation table (16 + 4 N),
// the least-recently-used list (20 + 8 N), the file-system tree (T bytes, the manifest with
// its search keys), the data header (20) and then N data blocks of B bytes each.
//
// Every figure is worked out in 64 bits, so no size a 32-bit file-size word can name wraps
// on its way; the callers store a result in a 32-bit word only after checking that it fits.
#pragma once

#include <cstdint>

namespace Zarn {

class CCacheFileLayout
{
public:
    enum
    {
        cuDescSize = 44,
        cuDirHeaderSize = 32,
        cuDirEntrySize = 28,
        cuBatHeaderSize = 16,
        cuBatEntrySize = 4,
        cuLruHeaderSize = 20,
        cuLruEntrySize = 8,
        cuDataHeaderSize = 20,
        // Sum of the fixed parts, and the metadata each data block costs besides its B bytes.
        cuFixedSize = cuDescSize + cuDirHeaderSize + cuBatHeaderSize + cuLruHeaderSize + cuDataHeaderSize,
        cuMetadataPerEntry = cuDirEntrySize + cuBatEntrySize + cuLruEntrySize,
        // What a table reader sets aside before it has read a single entry: enough for any
        // cache of 8 KiB blocks, so a table fills its room once instead of doubling its way
        // there (each doubling a fresh allocation and a copy), and still a bounded cost when a
        // damaged count names far more entries than the file holds.
        cuEntriesToReserve = 0x80000
    };

    // The number of data blocks a file of S bytes holds with blocks of B bytes beside a tree
    // of T bytes; 0 when S cannot hold the metadata and one block (so a size too small for
    // the tree is refused before anything is written, never wrapped into a huge count).
    static uint32_t CalculateMaxEntries(uint32_t uCacheFileSize, uint32_t uBlockSize, uint32_t uFsTreeSize);
    // 132 + 40 N + T: where block 0 begins when the metadata ends right before it.
    static uint64_t CalculateDataStart(uint32_t uMaxEntries, uint32_t uFsTreeSize);
    // The end of the data area, data start + N B.
    static uint64_t CalculateDataEnd(uint64_t u64DataStart, uint32_t uMaxEntries, uint32_t uBlockSize);

    static uint64_t DirectoryOffset() { return cuDescSize; }
    static uint64_t DirectoryEntryOffset(uint32_t uEntry)
    {
        return cuDescSize + cuDirHeaderSize + static_cast<uint64_t>(cuDirEntrySize) * uEntry;
    }
    static uint64_t BatOffset(uint32_t uMaxEntries) { return DirectoryEntryOffset(uMaxEntries); }
    static uint64_t BatEntryOffset(uint32_t uMaxEntries, uint32_t uEntry)
    {
        return BatOffset(uMaxEntries) + cuBatHeaderSize + static_cast<uint64_t>(cuBatEntrySize) * uEntry;
    }
    static uint64_t LruOffset(uint32_t uMaxEntries) { return BatEntryOffset(uMaxEntries, uMaxEntries); }
    static uint64_t FsTreeOffset(uint32_t uMaxEntries)
    {
        return LruOffset(uMaxEntries) + cuLruHeaderSize + static_cast<uint64_t>(cuLruEntrySize) * uMaxEntries;
    }
    static uint64_t DataHeaderOffset(uint32_t uMaxEntries, uint32_t uFsTreeSize)
    {
        return FsTreeOffset(uMaxEntries) + uFsTreeSize;
    }
};

// Little-endian words of the file, whatever the machine.
inline uint32_t GetLittleEndianU32(const uint8_t* pu8)
{
    return static_cast<uint32_t>(pu8[0]) | (static_cast<uint32_t>(pu8[1]) << 8) |
           (static_cast<uint32_t>(pu8[2]) << 16) | (static_cast<uint32_t>(pu8[3]) << 24);
}

inline void PutLittleEndianU32(uint8_t* pu8, uint32_t u32)
{
    pu8[0] = static_cast<uint8_t>(u32);
    pu8[1] = static_cast<uint8_t>(u32 >> 8);
    pu8[2] = static_cast<uint8_t>(u32 >> 16);
    pu8[3] = static_cast<uint8_t>(u32 >> 24);
}

inline uint16_t GetLittleEndianU16(const uint8_t* pu8)
{
    return static_cast<uint16_t>(pu8[0] | (pu8[1] << 8));
}

inline void PutLittleEndianU16(uint8_t* pu8, uint16_t u16)
{
    pu8[0] = static_cast<uint8_t>(u16);
    pu8[1] = static_cast<uint8_t>(u16 >> 8);
}

} // namespace Zarn
