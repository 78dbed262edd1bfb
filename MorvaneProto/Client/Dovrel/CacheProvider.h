// The cache manager's and the loaders' one way to the cache files: opening and creating a
// cache object, the preload list over an open cache, and the two static operations of the
// cache interface. The client hands the manager the provider of the one-file cache; tests
// hand it a scripted one.
//
// Thread safety: called from the user-interface thread, the loader threads and the
// creation and repair workers at once; an implementation must allow that.
#pragma once

#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Src/Cache.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zarn {

class CServerReadAbort;

// The items that an application's resource lists name, in order: file path, offset, length.
class IPreloadList
{
public:
    virtual ~IPreloadList() {}
    // Adds the lists "reslists\<name>.lst" for each name.
    virtual void AddResourceLists(const std::vector<std::string>& vecListNames, bool bReplace) = 0;
    // The next item; false, with the outputs untouched, when none is left. szPath holds 260
    // characters.
    virtual bool GetNext(char* szPath, uint32_t* puOffset, uint32_t* puLength) = 0;
};

class ICacheProvider
{
public:
    virtual ~ICacheProvider() {}

    // An existing cache file; bAcquire holds the cross-process cache lock for the object's life.
    virtual ICache* OpenCache(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId,
                              const std::string& sUser, const TCallbackInfo& RolloverCallbackInfo, bool bAcquire) = 0;
    // As OpenCache; pAbort's Fire, from any thread, ends at once the opening's waits for the
    // content server (its log-in among them) and every later read of the cache. The default
    // is for caches that fetch nothing.
    virtual ICache* OpenCacheAbortable(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId,
                                       const std::string& sUser, const TCallbackInfo& RolloverCallbackInfo,
                                       bool bAcquire, const std::shared_ptr<CServerReadAbort>& pAbort)
    {
        (void)pAbort;
        return OpenCache(sCacheDir, uAppId, uAppVersionId, sUser, RolloverCallbackInfo, bAcquire);
    }
    // A new cache file of the given size in bytes.
    virtual ICache* CreateCache(const std::string& sCacheDir, uint32_t uSizeInBytes, uint32_t uDataBlockSize,
                                uint32_t uAppId, uint32_t uAppVersionId, const std::string& sUser, bool bAcquire) = 0;
    // As CreateCache; pAbort's Fire, from any thread, ends at once the creation's waits for the
    // content server (the creation then fails, letting go of the cache's lock). The default
    // is for caches that fetch nothing.
    virtual ICache* CreateCacheAbortable(const std::string& sCacheDir, uint32_t uSizeInBytes, uint32_t uDataBlockSize,
                                         uint32_t uAppId, uint32_t uAppVersionId, const std::string& sUser,
                                         bool bAcquire, const std::shared_ptr<CServerReadAbort>& pAbort)
    {
        (void)pAbort;
        return CreateCache(sCacheDir, uSizeInBytes, uDataBlockSize, uAppId, uAppVersionId, sUser, bAcquire);
    }
    // The preload list over an open cache; it lives no longer than the cache.
    virtual IPreloadList* CreatePreloadList(ICache& Cache) = 0;

    // Ends at once a read of a cache this provider opened that waits for the content server
    // on another thread, and every later one; the owner closes the cache next. Called from
    // any thread while the cache's own thread may be reading. Nothing for caches that fetch
    // nothing.
    virtual void AbortServerReads(ICache& Cache) { (void)Cache; }

    virtual bool GetCacheFileDescriptor(const std::string& sCacheDir, ICache::TCacheDesc* pCacheDesc)
    {
        return ICache::GetCacheFileDescriptor(sCacheDir.c_str(), pCacheDesc);
    }
    // Reads an existing cache file's tables as its opening would, writing nothing, so that a
    // file cut short or otherwise damaged is found before anything uses it; a cache exception
    // says what is wrong. Nothing for caches without such tables.
    virtual void CheckCacheFile(const std::string& sCacheDir, uint32_t uAppId)
    {
        (void)sCacheDir;
        (void)uAppId;
    }
    virtual void RepairCache(const std::string& sCacheDir, const std::string& sUser, uint32_t uAppId,
                             uint32_t uAppVersionId, bool bForceFixUp)
    {
        ICache::RepairCache(sCacheDir.c_str(), sUser, uAppId, uAppVersionId, bForceFixUp);
    }
    // As RepairCache; pAbort's Fire, from any thread, ends at once the repair's waits for the
    // content server (its log-in among them), and the repair fails. Null: none. The default is
    // for caches that fetch nothing.
    virtual void RepairCacheAbortable(const std::string& sCacheDir, const std::string& sUser, uint32_t uAppId,
                                      uint32_t uAppVersionId, bool bForceFixUp,
                                      const std::shared_ptr<CServerReadAbort>& pAbort)
    {
        (void)pAbort;
        RepairCache(sCacheDir, sUser, uAppId, uAppVersionId, bForceFixUp);
    }
};

} // namespace Zarn
