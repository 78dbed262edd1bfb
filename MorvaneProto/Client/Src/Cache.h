// The one interface through which the client reaches an application's cache: its files by
// path as the manifest names them, their bytes read through the cache (fetching what is
// missing), stored data, status, resizing, emptying and repair.
//
// An ICache object is the open cache: its construction opens or creates the cache file and
// its destruction closes it. Owners create it with new and delete it through the virtual
// destructor. ICache itself holds no lock; an implementation says which of its operations
// may run on several threads. The static operations take no lock.
//
// Paths are the application's relative paths, non-null and shorter than 255 characters;
// offsets and lengths are 32-bit. Failures are the exceptions of CacheExceptions.h.
#pragma once

#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zarn {

class CManifestBinElem;

class ICache
{
public:
    struct TFileInfo
    {
        uint32_t uIsDir;      // 1 for a folder, 0 for a file
        uint32_t uSize;       // a file's size; a folder's manifest size word
        uint32_t uReserved;   // 0
        char szName[256];     // path from the manifest's root
        uint32_t u32Times[3]; // each the cache file's creation time
    };

    struct TCacheStatus
    {
        uint32_t u32CacheType;
        uint32_t u32FileVersion;
        uint32_t u32AppId;
        uint32_t u32AppVersionId;
        uint32_t u32DataBlockSize;
        uint32_t u32MaxEntries;
        uint32_t u32EntriesInUse;
        uint32_t u32CacheFileSize;
    };

    // A copy of a cache file's descriptor. Mind the order of the last three members.
    struct TCacheDesc
    {
        uint32_t u32CacheType;
        uint32_t u32FileVersion;
        uint32_t u32AppId;
        uint32_t u32AppVersionId;
        uint32_t eCacheState;
        uint32_t u32OpenCount;
        uint32_t u32DataBlockSize;
        uint32_t u32MaxEntries;
        uint32_t u32CacheFileSize;
    };

    struct TUncachedRange
    {
        uint32_t uOffset;
        uint32_t uLen;
    };
    typedef std::vector<TUncachedRange> TUncachedList;

    ICache(uint32_t uAppId, const char* cszLocalBaseDir);
    virtual ~ICache();

    virtual bool GetFileInfo(const char* cszPath, TFileInfo* pInfo) = 0;
    // Delivers up to uLen bytes from uOffset (no further than the file's end), fetching what is
    // not cached; a path the manifest lacks throws CCacheNotFoundException.
    virtual void Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf,
                      uint32_t* puBytesRead, uint32_t* puUncachedBytes) = 0;
    virtual bool GetManifestNode(const char* cszPath, uint32_t* puNode) = 0;
    virtual bool GetManifestElement(uint32_t uNode, CManifestBinElem& Elem) = 0;
    // Read-ahead hooks that nothing in the client uses; they do nothing unless overridden.
    virtual void PreLoaderHookA(uint32_t uValue, bool bFlag);
    virtual void PreLoaderHookB();
    virtual void PreLoaderHookC();
    virtual void PreLoaderHookD();
    virtual void PreLoadResourceLists(const std::vector<std::string>& vecListNames);
    virtual uint32_t StatCacheFile(const char* cszFile) = 0;
    virtual void GetCacheStatus(TCacheStatus* pCacheStatus) = 0;
    virtual bool GetFileId(const char* cszFile, uint32_t* puFileId) = 0;
    virtual void ResizeCache(uint32_t uNewSize) = 0;
    virtual void FlushCache() = 0;
    virtual const char* GetLocalBaseDir() const;
    virtual void GetMinimumFootprintNodes(std::vector<uint32_t>* pNodes) = 0;
    virtual void GetUserConfigFileNodes(std::vector<uint32_t>* pNodes) = 0;
    virtual bool IsPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen) = 0;
    virtual bool IsAnyPartPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen) = 0;
    virtual uint32_t GetNumOfNodes() = 0;
    virtual uint32_t GetManifestHeaderWord4() = 0;
    virtual void GetUncachedList(const char* cszFile, uint32_t uOffset, uint32_t uLen, TUncachedList& UncachedList) = 0;
    virtual void AddToCache(const char* cszFile, uint32_t uOffset, uint32_t uLen, const uint8_t* pu8DataBuf) = 0;
    virtual void GetLoadInProgress(char* szPath) = 0;
    virtual void Invariant() const;

    // Reads the descriptor of a folder's cache file without opening the cache. False when the
    // folder holds no "zcache.zcf" (or holds a folder of that name); throws when the file is
    // there but cannot be opened or read or is damaged. The record is filled only on true.
    static bool GetCacheFileDescriptor(const char* cszLocalBaseDir, TCacheDesc* pCacheDesc);
    static bool GetCacheFileDescriptor(const char* cszLocalBaseDir, TCacheDesc* pCacheDesc, ICacheStorage& Storage);

    // Repairs a folder's cache file on the caller's thread; bForceFixUp repairs even a file
    // that was closed properly.
    static void RepairCache(const char* cszLocalBaseDir, const std::string& sUser, uint32_t uAppId,
                            uint32_t uAppVersionId, bool bForceFixUp);
    static void RepairCache(const char* cszLocalBaseDir, const std::string& sUser, uint32_t uAppId,
                            uint32_t uAppVersionId, bool bForceFixUp, ICacheStorage& Storage);

    // The repair of a one-file cache (cache type 1) belongs to that cache's own code, which
    // installs it here; until then a type-1 repair is an internal error.
    typedef void (*PFNOneFileRepair)(const char* cszLocalBaseDir, const TCacheDesc* pCacheDesc, const std::string& sUser,
                                     uint32_t uAppId, uint32_t uAppVersionId, bool bForceFixUp, ICacheStorage& Storage);
    static void SetOneFileRepair(PFNOneFileRepair pfnRepair);

protected:
    uint32_t m_uAppId;
    char* m_cszLocalBaseDir;

private:
    ICache(const ICache&) = delete;
    ICache& operator=(const ICache&) = delete;
};

} // namespace Zarn
