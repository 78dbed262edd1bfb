// A cache provider for the cache manager's tests: every folder holds a scripted cache file
// kept in memory (its files, which 32 KB pieces are cached, its descriptor), the caches it
// hands out read and fill it, and faults can be switched on. What the code under test did
// is counted and logged for the test to check.
#pragma once

#include "MorvaneProto/Client/Dovrel/CacheProvider.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace loadertest {

struct SPreloadItem
{
    std::string sPath;
    uint32_t uOffset;
    uint32_t uLength;
};

struct SRead
{
    std::string sPath;
    uint32_t uOffset;
    uint32_t uLength;
};

// One folder's cache file. Every member is guarded by the provider's lock.
struct SCacheFile
{
    struct SFile
    {
        uint32_t uSize = 0;
        bool bDir = false;
        std::string sContent;   // for small text files such as resource lists
    };
    std::map<std::string, SFile> mapFiles;   // by path
    std::vector<std::string> vecNodes;       // manifest node -> path
    std::vector<uint32_t> vecFootprint;      // node ids
    std::vector<SPreloadItem> vecPreload;
    std::vector<std::string> vecListNames;   // what the loader added to its preload list
    std::set<std::pair<std::string, uint32_t>> setCached;   // (path, piece index)
    uint32_t uMaxEntries = 100000;
    uint32_t uSizeInBytes = 200u << 20;

    // Descriptor (present when the folder holds a "zcache.zcf"): dirty, openings since the
    // last clean close; or a failure to read it.
    uint32_t uState = 0;
    uint32_t uOpenCount = 0;
    uint32_t uAppId = 0;        // the application the file was made for
    int nDescriptorFault = 0;   // 1 corruption, 2 open failure

    // Faults and pace.
    DWORD dwReadDelayMs = 0;
    // When set, each read waits (at most 30 s) until this event is signalled, and counts
    // itself in nGatedReads first: a test knows a read is in flight and ends it when it wants.
    HANDLE hReadGate = nullptr;
    int nGatedReads = 0;
    bool bThrowOnStatus = false;
    bool bThrowOnRead = false;
    bool bThrowOnOpen = false;
    // The opening finds the file damaged (a corruption exception).
    bool bDamagedOnOpen = false;

    // What happened.
    int nOpens = 0;
    int nOpen = 0;   // open now
    int nFlushes = 0;
    int nRepairs = 0;
    std::vector<uint32_t> vecResizes;
    std::vector<SRead> vecReads;

    std::string sDir;

    uint32_t AddFile(const std::string& sPath, uint32_t uSize, const std::string& sContent = std::string());
    void AddDir(const std::string& sPath);
};

// Whether the folder holds a real "zcache.zcf": the scripted cache exists exactly then.
bool HasCacheFile(const std::string& sCacheDir);

class CScriptedProvider : public Zarn::ICacheProvider
{
public:
    CScriptedProvider();
    ~CScriptedProvider() override;

    // The cache file of a folder (made on first use).
    std::shared_ptr<SCacheFile> File(const std::string& sCacheDir);
    // Runs f with the lock held, for reading or changing a file's state.
    template <class F>
    auto Locked(F f) -> decltype(f())
    {
        Lock lock(this);
        return f();
    }

    Zarn::ICache* OpenCache(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId,
                            const std::string& sUser, const Zarn::TCallbackInfo& RolloverCallbackInfo,
                            bool bAcquire) override;
    // Also writes "zcache.zcf" of the folder (1 MB at most), as the real creation does.
    Zarn::ICache* CreateCache(const std::string& sCacheDir, uint32_t uSizeInBytes, uint32_t uDataBlockSize,
                              uint32_t uAppId, uint32_t uAppVersionId, const std::string& sUser,
                              bool bAcquire) override;
    Zarn::IPreloadList* CreatePreloadList(Zarn::ICache& Cache) override;
    bool GetCacheFileDescriptor(const std::string& sCacheDir, Zarn::ICache::TCacheDesc* pCacheDesc) override;
    void RepairCache(const std::string& sCacheDir, const std::string& sUser, uint32_t uAppId, uint32_t uAppVersionId,
                     bool bForceFixUp) override;

    // Creations wait on this event (when set) before they return.
    HANDLE m_hCreateGate = nullptr;
    // Descriptor reads wait on this event (when set, at most 30 s) before they begin.
    std::atomic<HANDLE> m_hDescriptorGate{ nullptr };
    // Called (when set) as each descriptor read begins, on its thread: a read of the file.
    std::atomic<void (*)()> m_pfnDescriptorRead{ nullptr };
    std::atomic<int> m_nCreates{ 0 };
    std::atomic<uint32_t> m_uLastCreateSize{ 0 };
    std::atomic<uint32_t> m_uLastCreateVersion{ 0 };
    std::atomic<bool> m_bThrowOnCreate{ false };
    // A creation fails once it has made its file and passed the gate.
    std::atomic<bool> m_bThrowAfterGate{ false };

    class Lock
    {
    public:
        explicit Lock(CScriptedProvider* p) : m_p(p) { ::EnterCriticalSection(&p->m_cs); }
        ~Lock() { ::LeaveCriticalSection(&m_p->m_cs); }

    private:
        CScriptedProvider* m_p;
    };

private:
    CRITICAL_SECTION m_cs;
    std::map<std::string, std::shared_ptr<SCacheFile>> m_mapFiles;
    friend class CScriptedCache;
};

} // namespace loadertest
