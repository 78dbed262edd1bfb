// Version check of a one-file cache at opening. This unit holds the least that opening needs:
// a cache of the asked version opens as it is, a version change is refused.
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include "Common/Logging/Src/Log.h"
#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"

#include <cstring>

namespace Zarn {

uint32_t CCacheOneFileFixedBlock::CImpl::CheckVersion(uint32_t uVersionId, const char* cszLocalBaseDir,
                                                      bool bThrowIfVersionDiffers)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CheckVersion - NonNullBaseDirPtr", cszLocalBaseDir != nullptr);
    const uint32_t uHeldVersion = m_pCacheDescBlock->GetAppVersionId();
    if (uHeldVersion == uVersionId)
        return uHeldVersion;
    m_pCacheStatusContext->LogFormat("Checking if cache needs to be upgraded");
    if (bThrowIfVersionDiffers)
        throw CCacheVersionException();
    m_pCacheErrorContext->LogFormat("Version change was unsuccessful");
    throw CCacheInternalErrorException();
}

void CCacheOneFileFixedBlock::CImpl::FlushCacheFile(uint32_t)
{
    throw CCacheInternalErrorException();
}

void CCacheOneFileFixedBlock::CImpl::DeleteLocalFile(uint32_t, const char*)
{
    throw CCacheInternalErrorException();
}

void CCacheOneFileFixedBlock::CImpl::DeleteDirectory(const std::string&, const std::string&)
{
    throw CCacheInternalErrorException();
}

void CCacheOneFileFixedBlock::CImpl::UpgradeFsTree(CCacheFileFixedFsTree*)
{
    throw CCacheInternalErrorException();
}

void CCacheOneFileFixedBlock::CImpl::AdjustCacheData(uint32_t, uint32_t, uint32_t, bool)
{
    throw CCacheInternalErrorException();
}

} // namespace Zarn
