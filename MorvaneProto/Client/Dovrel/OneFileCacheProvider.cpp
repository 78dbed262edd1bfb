/*
 * Opens, creates, checks and repairs caches kept in a single file, giving each operation the
 * environment stored at construction. The abortable variants work on a local copy of that
 * environment with the caller's abort object put in, so one operation's abort never reaches the
 * next through the provider. Opened and created caches, like preload lists, are handed out as new
 * objects that the provider does not keep track of.
 */
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"

#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Common/Src/MasterResourceList.h"

#include <memory>

namespace Zarn {

namespace {

// Adapts the master resource list to the preload interface, so callers see files and ranges but
// not which list they came from.
class CMasterPreloadList : public IPreloadList
{
public:
    explicit CMasterPreloadList(ICache& Cache) : m_List(&Cache) {}
    void AddResourceLists(const std::vector<std::string>& vecListNames, bool bReplace) override
    {
        m_List.AddResourceLists(vecListNames, bReplace);
    }
    bool GetNext(char* szPath, uint32_t* puOffset, uint32_t* puLength) override
    {
        // The list's name is needed only as an output for the call and is dropped afterwards. No
        // size goes with szPath, so the caller's buffer must be large enough for any path in the
        // list.
        char szListName[260] = {};
        return m_List.GetNext(szListName, szPath, puOffset, puLength);
    }

private:
    CMasterResourceList m_List;
};

} // namespace

// The callback is copied, so the caller's structure may be released after construction.
// m_bHasRollover records whether there was one, because m_Rollover itself exists either way.
COneFileCacheProvider::COneFileCacheProvider(const CCacheOneFileFixedBlock::TEnvironment& Env,
                                             const CCacheOneFileFixedBlock::TRolloverCallback* pRolloverCallback)
    : m_Env(Env), m_bHasRollover(pRolloverCallback != nullptr), m_Rollover()
{
    if (pRolloverCallback)
        m_Rollover = *pRolloverCallback;
    CCacheOneFileFixedBlock::RegisterRepair();
}

// The caller owns the returned cache. The callback information is not used; the rollover callback
// given to the constructor is passed instead, or null if there was none.
ICache* COneFileCacheProvider::OpenCache(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId,
                                         const std::string& sUser, const TCallbackInfo&, bool bAcquire)
{
    return new CCacheOneFileFixedBlock(sCacheDir.c_str(), uAppId, uAppVersionId, sUser,
                                       m_bHasRollover ? &m_Rollover : nullptr, bAcquire, m_Env);
}

ICache* COneFileCacheProvider::OpenCacheAbortable(const std::string& sCacheDir, uint32_t uAppId,
                                                  uint32_t uAppVersionId, const std::string& sUser,
                                                  const TCallbackInfo&, bool bAcquire, const TServerReadAbortPtr& pAbort)
{
    CCacheOneFileFixedBlock::TEnvironment Env = m_Env;
    // Replaces the abort object even when pAbort is null, unlike RepairCacheAbortable, which then
    // keeps the provider's own.
    Env.pReadAbort = pAbort;
    return new CCacheOneFileFixedBlock(sCacheDir.c_str(), uAppId, uAppVersionId, sUser,
                                       m_bHasRollover ? &m_Rollover : nullptr, bAcquire, Env);
}

// A created cache gets no rollover callback, even when the provider has one.
ICache* COneFileCacheProvider::CreateCache(const std::string& sCacheDir, uint32_t uSizeInBytes,
                                           uint32_t uDataBlockSize, uint32_t uAppId, uint32_t uAppVersionId,
                                           const std::string& sUser, bool bAcquire)
{
    return new CCacheOneFileFixedBlock(sCacheDir.c_str(), uSizeInBytes, uDataBlockSize, uAppId, uAppVersionId, sUser,
                                       nullptr, bAcquire, m_Env);
}

ICache* COneFileCacheProvider::CreateCacheAbortable(const std::string& sCacheDir, uint32_t uSizeInBytes,
                                                    uint32_t uDataBlockSize, uint32_t uAppId, uint32_t uAppVersionId,
                                                    const std::string& sUser, bool bAcquire,
                                                    const TServerReadAbortPtr& pAbort)
{
    CCacheOneFileFixedBlock::TEnvironment Env = m_Env;
    Env.pReadAbort = pAbort;
    return new CCacheOneFileFixedBlock(sCacheDir.c_str(), uSizeInBytes, uDataBlockSize, uAppId, uAppVersionId, sUser,
                                       nullptr, bAcquire, Env);
}

void COneFileCacheProvider::AbortServerReads(ICache& Cache)
{
    // A cache of another type is left alone without an error.
    if (CCacheOneFileFixedBlock* pCache = dynamic_cast<CCacheOneFileFixedBlock*>(&Cache))
        pCache->AbortServerReads();
}

IPreloadList* COneFileCacheProvider::CreatePreloadList(ICache& Cache)
{
    return new CMasterPreloadList(Cache);
}

void COneFileCacheProvider::CheckCacheFile(const std::string& sCacheDir, uint32_t uAppId)
{
    // Under the cache's lock, so that no loader writes the tables while they are read (a loader
    // of this process gives the file up when the lock is wanted). A holder that keeps the lock
    // past the wait has opened the file, and its opening made the same checks.
    std::unique_ptr<CCacheAccessMutex> pLock;
    // Only taking the lock is inside the try. A lock that cannot be had ends the method quietly,
    // while whatever CheckFile throws reaches the caller, with the lock released on the way out by
    // pLock.
    try
    {
        pLock.reset(new CCacheAccessMutex(uAppId, true));
    }
    catch (const CCacheMutexException&)
    {
        return;
    }
    CCacheOneFileFixedBlock::CheckFile(sCacheDir.c_str(), m_Env);
}

void COneFileCacheProvider::RepairCache(const std::string& sCacheDir, const std::string& sUser, uint32_t uAppId,
                                        uint32_t uAppVersionId, bool bForceFixUp)
{
    // The null abort object makes the shared path below use the one in the provider's environment,
    // if it has any.
    RepairCacheAbortable(sCacheDir, sUser, uAppId, uAppVersionId, bForceFixUp, nullptr);
}

void COneFileCacheProvider::RepairCacheAbortable(const std::string& sCacheDir, const std::string& sUser,
                                                 uint32_t uAppId, uint32_t uAppVersionId, bool bForceFixUp,
                                                 const TServerReadAbortPtr& pAbort)
{
    // As ICache::RepairCache, with this provider's environment.
    ICache::TCacheDesc Desc = {};
    // The descriptor is read first because its type decides what happens: type 0 returns with
    // nothing repaired, type 1 goes on to the repair, and any other, such as 2, is thrown as an
    // internal error. An unreadable descriptor is reported as a failure to open.
    if (!ICache::GetCacheFileDescriptor(sCacheDir.c_str(), &Desc))
        throw CCacheOpenException();
    if (Desc.u32CacheType == 0)
        return;
    if (Desc.u32CacheType != 1)
        throw CCacheInternalErrorException();
    CCacheOneFileFixedBlock::TEnvironment Env = m_Env;
    if (pAbort)
        Env.pReadAbort = pAbort;
    CCacheOneFileFixedBlock::Repair(sCacheDir.c_str(), &Desc, sUser, uAppId, uAppVersionId, bForceFixUp, Env);
}

} // namespace Zarn
