// The provider the client hands its cache manager: one-file caches (CCacheOneFileFixedBlock)
// over the system's files, with the resource lists of CMasterResourceList as preload lists.
// The environment names where the caches reach their content server (empty: the process's
// connection factory); the rollover callback is handed to every cache opened.
#pragma once

#include "MorvaneProto/Client/Dovrel/CacheProvider.h"
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

namespace Zarn {

class COneFileCacheProvider : public ICacheProvider
{
public:
    explicit COneFileCacheProvider(
        const CCacheOneFileFixedBlock::TEnvironment& Env = CCacheOneFileFixedBlock::TEnvironment(),
        const CCacheOneFileFixedBlock::TRolloverCallback* pRolloverCallback = nullptr);

    ICache* OpenCache(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId, const std::string& sUser,
                      const TCallbackInfo& RolloverCallbackInfo, bool bAcquire) override;
    ICache* OpenCacheAbortable(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId,
                               const std::string& sUser, const TCallbackInfo& RolloverCallbackInfo, bool bAcquire,
                               const TServerReadAbortPtr& pAbort) override;
    ICache* CreateCache(const std::string& sCacheDir, uint32_t uSizeInBytes, uint32_t uDataBlockSize, uint32_t uAppId,
                        uint32_t uAppVersionId, const std::string& sUser, bool bAcquire) override;
    ICache* CreateCacheAbortable(const std::string& sCacheDir, uint32_t uSizeInBytes, uint32_t uDataBlockSize,
                                 uint32_t uAppId, uint32_t uAppVersionId, const std::string& sUser, bool bAcquire,
                                 const TServerReadAbortPtr& pAbort) override;
    IPreloadList* CreatePreloadList(ICache& Cache) override;
    void AbortServerReads(ICache& Cache) override;
    void CheckCacheFile(const std::string& sCacheDir, uint32_t uAppId) override;
    void RepairCache(const std::string& sCacheDir, const std::string& sUser, uint32_t uAppId, uint32_t uAppVersionId,
                     bool bForceFixUp) override;
    void RepairCacheAbortable(const std::string& sCacheDir, const std::string& sUser, uint32_t uAppId,
                              uint32_t uAppVersionId, bool bForceFixUp, const TServerReadAbortPtr& pAbort) override;

private:
    CCacheOneFileFixedBlock::TEnvironment m_Env;
    bool m_bHasRollover;
    CCacheOneFileFixedBlock::TRolloverCallback m_Rollover;
};

} // namespace Zarn
