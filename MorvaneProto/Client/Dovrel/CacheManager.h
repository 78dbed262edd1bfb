// CCacheManager: the client's one point of control over application caches. It keeps one
// loader (CCacheLoaderThread) per application id, enables and disables background loading
// by the user's settings, suspends every other application's loading while a
// bandwidth-greedy application runs, counts the applications whose cache is loading (for
// the tray animation), finds each application's cache folder, verifies a cache before use
// (creating a missing one and offering to repair or re-create a damaged one), and runs the
// cache settings dialog with its resize, flush and repair.
//
// Threads and locks: the public operations belong to the user-interface thread, except the
// four reports, which come from loader threads. The manager's lock guards the map and the
// three lists; the user-interface operations take a loader reference under it and call the
// loader after leaving it, and no loader is destroyed or awaited under it. The greedy rules
// set other loaders' requested modes under it, which is safe because loaders report only
// after leaving their own locks. The loading count has a lock of its own that is never held
// while another is taken. Callbacks run on loader threads; the went-active and
// went-inactive callbacks run under the manager's lock and must not call the manager.
#pragma once

#include "Common/Registry/Registry.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Dovrel/CacheLoaderThread.h"

#include <cstdint>
#include <string>

namespace Zarn {

class ICacheAccount;
class ICacheProvider;
class ICacheUserInterface;

class CCacheManager : public ICacheLoaderSink
{
public:
    // The account, provider and user interface must outlive the manager. The registry is
    // the client's shared registry file.
    CCacheManager(ICacheAccount* pAccount, const TCallbackInfo& RolloverCallbackInfo, ICacheProvider& Provider,
                  ICacheUserInterface& UserInterface, const registry::RegistryHandle& rcpRegistry);
    // Clears the callbacks, then stops every loader and waits for it. Made once, at the
    // program's end: it also ends every content server read retry of the process for good.
    ~CCacheManager() override;

    void AddApp(const TApp& App, bool bStartLoading);
    // The application as the catalogue now describes it (a version published during the
    // session). Nothing for an application without loader. The operations below that take an
    // application do the same. No cache operation of the manager's moves a cache to another
    // version, whatever the application says: each opens the cache, under its lock, at the
    // version the file holds (another process may have brought it to one that this process's
    // catalogue does not know yet). Only a launch changes the version.
    void UpdateApp(const TApp& App);
    void RemoveApp(uint32_t uAppId);
    // Verifies, applies the settings and starts loading; false when loading had not started
    // within the wait (another party holds the cache, or the open takes longer).
    bool EnableApp(const TApp& App);
    // False when the loader had not stopped within the wait (it stops after its current piece).
    bool DisableApp(const TApp& App, bool bPersist);
    bool IsLoadingEnabled(uint32_t uAppId);
    uint32_t GetCacheSize(const TApp& App);
    // Both open the cache, which logs in to the content server, off the calling thread; one that
    // takes long shows the progress dialog, whose Cancel throws CUserCancelledException.
    void ResizeCache(const TApp& App, uint32_t uNewSizeInBytes);
    void FlushCache(const TApp& App);
    // Behind the repair notice, which closes at the outcome; the repair's failure is thrown.
    // The notice's Cancel: CUserCancelledException.
    void RepairCache(const TApp& App, bool bForceFixUp);
    bool GetAppFileInfo(const TApp& App, const std::string& sPath);

    // Reports of the loaders.
    void AppWentActive(uint32_t uAppId, bool bIsBandwidthGreedy) override;
    void AppWentInactive(uint32_t uAppId, bool bIsBandwidthGreedy) override;
    void AppCacheLoadingStarted(uint32_t uAppId) override;
    void AppCacheLoadingStopped(uint32_t uAppId) override;

    // True when the cache is ready for use. False when the user declined to repair or
    // re-create a damaged file or the file could not be used; the reason was shown. Its disk
    // work (the registry file, the cache folder, its list of installations and the drives the
    // list names, the file's header and tables) is done off the calling thread
    // (CCacheOpeningThread::Run, and RunDiskWork for what a new cache stores), whose windows
    // answer meanwhile; a wait that outlasts the quiet time shows the loading dialog, whose
    // Cancel ends it with CUserCancelledException.
    bool VerifyAppCache(const TApp& App);
    // VerifyAppCache for a launch, which opens the cache right after it: a cache made here has
    // its loading put off until LaunchEnded, so that the loader's opening never runs beside the
    // launch's (which would end it mid-way, a content server connection opened for nothing).
    // *psCacheDir receives the cache's folder, looked at with the rest: std::runtime_error when
    // it is not there.
    bool VerifyAppCacheForLaunch(const TApp& App, std::string* psCacheDir);
    // The launch that VerifyAppCacheForLaunch began has ended, however it ended: loading that
    // was put off starts now. Nothing when none was.
    void LaunchEnded(uint32_t uAppId);
    void ShowCacheProperties(const TApp& App);

    void SetCacheIsLoadingCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    void SetAppWentActiveCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    void SetAppWentInactiveCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    void SetAppCacheLoadingStartedCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    void SetAppCacheLoadingStoppedCallback(TCallbackInfo::PFNCallback pf, void* pContext);
    // Clears every callback registered with that context. Once it returns, no loader thread is
    // inside one of them or will call one, so the context may go; the callbacks may be set again.
    void WithdrawCallbacks(const void* pContext);

    // Throws std::runtime_error when the catalogue's folder name is not one plain folder name.
    std::string GetAppCacheDir(const TApp& App) override;
    void SetAppCacheDir(const TApp& App, const std::string& sCacheDir);
    bool IsAppCacheInUse(uint32_t uAppId);

    // The creation flow: chooses size and folder, stores the folder, creates the file under
    // the progress dialog; returns whether loading should start. std::runtime_error when
    // the user abandons it or the creation fails (the partial file is deleted).
    bool CreateAppCache(const TApp& App, const std::string& sCacheDir);
    // The repair flow: the repair runs on a worker behind the repair notice, which tells the
    // outcome (a failure also in a box). The notice's Cancel: CUserCancelledException.
    void RunCacheRepair(const std::string& sCacheDir, const TApp& App, const std::string& sUser, bool bForceFixUp);

    // For tests: the ids in the running list and in the re-enable list, and the loading count.
    std::vector<uint32_t> GetRunningAppIds();
    std::vector<uint32_t> GetReenableAppIds();
    uint32_t GetNumAppsLoading();

private:
    bool VerifyCache(const TApp& App, bool bForLaunch, std::string* psCacheDir);
    CCacheManager(const CCacheManager&) = delete;
    CCacheManager& operator=(const CCacheManager&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
