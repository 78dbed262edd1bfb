// The data header and every transfer of data-block bytes. The header gives the data area's
// geometry (N blocks of B bytes from the data start) and the count of blocks in use.
//
// Thread safety: ReadBlock, WriteBlock and the in-use counters hold the header's lock, so a
// seek and its transfer on the shared file are one step.
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>

namespace Zarn {

class CCacheDataBlock
{
public:
    // A new header with no block in use. The data area must end within a 32-bit file size.
    CCacheDataBlock(uint32_t uMaxEntries, uint32_t uBlockSize, uint32_t uDataStart);
    // Reads and checks a header at the file's position.
    explicit CCacheDataBlock(ICacheFile* pFile);
    CCacheDataBlock(const CCacheDataBlock& other);
    CCacheDataBlock& operator=(const CCacheDataBlock& other);
    virtual ~CCacheDataBlock();

    virtual void Invariant() const;

    static uint32_t GetDiskFixedSize() { return 20; }
    void Serialize(ICacheFile* pFile);

    // uLen bytes from uOffset within block uEntry; CCacheReadException when the seek or the
    // transfer falls short.
    void ReadBlock(ICacheFile* pFile, uint32_t uEntry, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf);
    // The same for writing (CCacheWriteException); writing at offset 0 counts the block as
    // newly used once the write is complete.
    void WriteBlock(ICacheFile* pFile, uint32_t uEntry, uint32_t uOffset, uint32_t uLen, const uint8_t* pu8Buf);

    uint32_t GetMaxEntries() const;
    uint32_t GetBlockSize() const;
    uint32_t GetEntriesInUse() const;
    uint32_t GetDataStart() const;
    void IncrementEntriesInUse();
    void DecrementEntriesInUse();

private:
    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
