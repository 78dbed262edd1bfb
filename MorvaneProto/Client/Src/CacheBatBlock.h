// The block allocation table: one word per data block, N (free), the next block of the
// block's chain, or uEOC at a chain's end. A directory entry names a chain's first block.
//
// Tables of fewer than 65,535 blocks keep their entries as 16-bit values in memory; the file
// holds 32-bit words in both forms (uEOC is 0x0000FFFF in a 16-bit table's file).
//
// Thread safety: FindFreeEntry holds the table's lock; reads and writes of single entries
// take none (the cache serialises them).
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>
#include <vector>

namespace Zarn {

class CCacheBatBlock
{
public:
    enum ESize
    {
        e16Bit = 0,
        e32Bit = 1
    };
    static const uint32_t uEOC = 0xFFFFFFFF;

    // A new table with every block free.
    explicit CCacheBatBlock(uint32_t uMaxEntries);
    // Reads and checks a table at the file's position.
    explicit CCacheBatBlock(ICacheFile* pFile);
    CCacheBatBlock(const CCacheBatBlock& other);
    CCacheBatBlock& operator=(const CCacheBatBlock& other);
    virtual ~CCacheBatBlock();

    virtual void Invariant() const;

    static uint32_t GetDiskFixedSize() { return 16; }
    static uint32_t GetDiskEntrySize() { return 4; }

    void Serialize(ICacheFile* pFile);
    uint32_t GetMaxEntries() const;
    ESize GetSize() const;
    uint32_t GetNextFreeEntry() const;

    uint32_t GetEntry(uint32_t uEntry) const;
    // Value must be at most N or uEOC.
    void ModifyEntry(uint32_t uEntry, uint32_t uData);
    // Stores any value (truncated in the 16-bit form); the resize uses it.
    void SetEntry(uint32_t uEntry, uint32_t uData);
    // A free block at or after the next-free position, wrapping once; N when none. The block
    // is not marked: the caller does that.
    uint32_t FindFreeEntry();
    // Writes one entry at the file's position (the caller seeks to it first).
    void WriteEntry(uint32_t uEntry, ICacheFile* pFile);
    // Writes uCount entries from uFirst on in one transfer, the same way.
    void WriteEntries(uint32_t uFirst, uint32_t uCount, ICacheFile* pFile);

    // The uBlockCount blocks of the chain that starts at uFirstBlock, in chain order. Every
    // link is checked to be below N before it is followed, the walk ends after uBlockCount
    // blocks (at most N), and the last block must hold uEOC: anything else (a free block, a
    // wild link, a chain too short or too long, a cycle) is CCacheCorruptionException.
    std::vector<uint32_t> GetChain(uint32_t uFirstBlock, uint32_t uBlockCount) const;

    bool IsValidHeader() const;
    bool AreEntriesValid() const;

private:
    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
