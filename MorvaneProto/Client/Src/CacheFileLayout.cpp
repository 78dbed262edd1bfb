#include "MorvaneProto/Client/Src/CacheFileLayout.h"

namespace Zarn {

uint32_t CCacheFileLayout::CalculateMaxEntries(uint32_t uCacheFileSize, uint32_t uBlockSize, uint32_t uFsTreeSize)
{
    const uint64_t u64Metadata = static_cast<uint64_t>(cuFixedSize) + uFsTreeSize;
    if (uBlockSize == 0 || uCacheFileSize <= u64Metadata)
        return 0;
    // Below 2^32 / 41, so the count, its links and N itself fit every 32-bit word that holds them.
    return static_cast<uint32_t>((uCacheFileSize - u64Metadata) / (static_cast<uint64_t>(cuMetadataPerEntry) + uBlockSize));
}

uint64_t CCacheFileLayout::CalculateDataStart(uint32_t uMaxEntries, uint32_t uFsTreeSize)
{
    return static_cast<uint64_t>(cuFixedSize) + static_cast<uint64_t>(cuMetadataPerEntry) * uMaxEntries + uFsTreeSize;
}

uint64_t CCacheFileLayout::CalculateDataEnd(uint64_t u64DataStart, uint32_t uMaxEntries, uint32_t uBlockSize)
{
    return u64DataStart + static_cast<uint64_t>(uMaxEntries) * uBlockSize;
}

} // namespace Zarn
