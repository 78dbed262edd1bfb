// Repair of a cache file that was not closed cleanly. This unit holds the least that is safe:
// everything cached is dropped (the metadata written between two write-backs cannot be
// trusted), the manifest and the file's layout stay.
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheBatBlock.h"
#include "MorvaneProto/Client/Src/CacheDataBlock.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedDirectory.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheReplacementLru.h"

namespace Zarn {

void CCacheOneFileFixedBlock::CImpl::FixUpCache()
{
    Invariant();
    if (m_pConfigDatabase->GetValue("CacheFixUpMode") == "disable")
        return;
    const uint32_t N = GetMaxEntries();
    const uint32_t B = GetBlockSize();
    const uint32_t uDataStart = m_pCacheDataBlock->GetDataStart();
    m_pCacheDirectoryBlock.reset(new CCacheFileFixedDirectory(N));
    m_pCacheBatBlock.reset(new CCacheBatBlock(N));
    m_pCacheReplacementLru.reset(new CCacheReplacementLru(N));
    m_pCacheDataBlock.reset(new CCacheDataBlock(N, B, uDataStart));
    SetAllSearchKeys(*m_pCacheFsTreeBlock, N);
    Serialize();
}

} // namespace Zarn
