// Resizing a one-file cache. This unit holds the least the class needs: a resize is refused.
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"

namespace Zarn {

void CCacheOneFileFixedBlock::CImpl::ResizeCache(uint32_t, const char* cszLocalBaseDir)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::ResizeCache - Bad LocalBaseDir", cszLocalBaseDir != nullptr);
    throw CCacheInternalErrorException();
}

void CCacheOneFileFixedBlock::CImpl::AdjustCacheSize(uint32_t, uint32_t)
{
    throw CCacheInternalErrorException();
}

uint32_t CCacheOneFileFixedBlock::CImpl::RelocateDirEntry(uint32_t, uint32_t, uint32_t, CCacheFileFixedDirectory*,
                                                          CCacheReplacementLru*)
{
    throw CCacheInternalErrorException();
}

uint32_t CCacheOneFileFixedBlock::CImpl::RelocateBatEntry(uint32_t, uint32_t, uint8_t*, CCacheBatBlock*,
                                                          CCacheDataBlock*)
{
    throw CCacheInternalErrorException();
}

} // namespace Zarn
