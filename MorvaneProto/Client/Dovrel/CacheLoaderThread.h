// CCacheLoaderThread: one application's background loader. While loading is enabled and no
// other party wants the cache file, its thread keeps the cache open and fills it piece by
// piece (at most 64 KB a pass): first the files the application needs to start, then what
// its resource lists name. When another party signals that it wants the cache (the named
// event of the cache access lock exists), it closes the cache at once and waits until the
// cache is free again; a read of its that waits for the content server is ended for that.
// It also carries out cache operations that need a short open of the file (resize, flush)
// and the repair, on the caller's thread.
//
// Threads and locks: the public operations are called by the cache manager, on the
// user-interface thread or from inside another loader's report. Requests only change the
// requested mode; the loader's thread carries them out at the start of its next pass.
// The loader makes every report to its sink after leaving its own lock, so a sink may call
// back into any loader, this one included, and may take its own locks.
#pragma once

#include "MorvaneProto/Client/Dovrel/AppTypes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Zarn {

class CServerReadAbort;
class ICache;
class ICacheProvider;
class ICacheUserInterface;

// Where a loader reports to: the cache manager.
class ICacheLoaderSink
{
public:
    virtual ~ICacheLoaderSink() {}
    virtual void AppWentActive(uint32_t uAppId, bool bIsBandwidthGreedy) = 0;
    virtual void AppWentInactive(uint32_t uAppId, bool bIsBandwidthGreedy) = 0;
    virtual void AppCacheLoadingStarted(uint32_t uAppId) = 0;
    virtual void AppCacheLoadingStopped(uint32_t uAppId) = 0;
    virtual std::string GetAppCacheDir(const TApp& App) = 0;
};

class CCacheLoaderThread
{
public:
    enum EMode
    {
        eStop = 0,
        eRun = 1,
        ePause = 2,
        eAccess = 3,
        eExit = 4
    };

    // Starts the thread before it returns: in eAccess when bStartLoading, else in eStop.
    // Throws common::CErrorCodeException "Failed to create event" or "Failed to spawn worker
    // thread". The sink, provider and user interface must outlive the loader.
    CCacheLoaderThread(ICacheLoaderSink* pManager, const TApp& App, const std::string& sPkgDir,
                       const std::string& sUser, bool bStartLoading, const TCallbackInfo& RolloverCallbackInfo,
                       ICacheProvider& Provider, ICacheUserInterface& UserInterface);
    // Tells the thread to end, ends a read of its that waits for the content server, and
    // waits for it (bounded); a thread that does not end in time is left to end on its own
    // and reports nothing any more.
    virtual ~CCacheLoaderThread();
    virtual void Invariant() const;

    // Each Wait form waits about one second at most and answers whether the mode came.
    bool EnableAndWait();
    void Enable();
    bool DisableAndWait();
    void Disable();
    // Whether loading is on: asked for, under way, or finished with all it could load. A
    // loader stopped by a disable, a damaged file or repeated failures is not.
    bool IsEnabled() const;
    // The mode the thread is in.
    EMode GetMode() const;

    // The application's current version as the catalogue names it (a version published during
    // the session); the constructor's application gives the first. An opening asks for it only
    // when the file's descriptor cannot be read.
    void SetAppVersion(uint32_t uVersionId);
    uint32_t GetAppVersion() const;

    // The loader's own openings and the operations below open the cache under its lock at the
    // version the file holds: none of them moves a cache to another version. Another process
    // may have brought the cache to a version this one's catalogue does not know yet; only a
    // launch, which asks the server first, changes the version.
    // 0 when the cache file's descriptor cannot be read.
    uint32_t GetCacheSize();
    // Each abort (may be null), fired from any thread, ends the command's waits for the content server.
    void ResizeCache(uint32_t uNewSizeInBytes, const std::shared_ptr<CServerReadAbort>& pAbort = nullptr);
    void FlushCache(const std::shared_ptr<CServerReadAbort>& pAbort = nullptr);
    void RepairCache(bool bForceFixUp, const std::shared_ptr<CServerReadAbort>& pAbort = nullptr);
    bool GetAppFileInfo(const std::string& sPath);
    // The repair of a folder's cache as RepairCache runs it, under the cache's lock at the
    // version the file holds (uVersionId when the descriptor cannot be read), on the caller's thread.
    static void RepairAtHeldVersion(ICacheProvider& Provider, const std::string& sCacheDir, const std::string& sUser,
                                    uint32_t uAppId, uint32_t uVersionId, bool bForceFixUp,
                                    const std::shared_ptr<CServerReadAbort>& pAbort = nullptr);

    // The names that "reslists\bg.txt" of the cache names through its ".txt" groups.
    static std::vector<std::string> ReadResourceListNames(ICache& Cache);
    // The lines of a list file as the loader reads them.
    static std::vector<std::string> ParseListLines(const uint8_t* pu8Data, uint32_t uSize);

private:
    CCacheLoaderThread(const CCacheLoaderThread&) = delete;
    CCacheLoaderThread& operator=(const CCacheLoaderThread&) = delete;

    class CImpl;
    class CCallerCache;
    CImpl* m_pImpl;
};

} // namespace Zarn
