// The descriptor: the first 44 bytes of "zcache.zcf". It names the file's kind, format,
// application and version, records whether the file was closed properly and how often it
// was opened since, and gives the file size S, block size B and entry count N.
//
// A value object (copying copies the record) without a lock; the cache serialises its use.
#pragma once

#include "MorvaneProto/Client/Src/Cache.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <cstdint>

namespace Zarn {

class CCacheDescBlock
{
public:
    enum EDescVersion
    {
        eCurVersion = 1
    };
    enum ECacheState
    {
        eClean = 0,
        eDirty = 1
    };

    // A new record: dirty, descriptor version 1, the four given words, every other word 0.
    CCacheDescBlock(uint32_t u32CacheType, uint32_t u32FileVersion, uint32_t u32AppId, uint32_t u32AppVersionId);
    // Reads and checks 44 bytes at the file's position: CCacheReadException when they are not
    // all there, CCacheCorruptionException when a field or the checksum is wrong.
    explicit CCacheDescBlock(ICacheFile* pFile);
    CCacheDescBlock(const CCacheDescBlock& other);
    CCacheDescBlock& operator=(const CCacheDescBlock& other);
    virtual ~CCacheDescBlock();

    virtual void Invariant() const;

    // Writes 44 bytes at the file's position with a fresh checksum; CCacheWriteException when
    // short. The record keeps its old checksum word when the write fails.
    void Serialize(ICacheFile* pFile);
    static uint32_t GetDiskFixedSize() { return 44; }

    uint32_t GetCacheType() const;
    uint32_t GetFileVersion() const;
    uint32_t GetAppId() const;
    uint32_t GetAppVersionId() const;
    void SetAppVersionId(uint32_t u32AppVersionId);
    bool IsDirty() const;
    void SetDirty();
    void SetClean();
    uint32_t GetOpenCount() const;
    void SetOpenCount(uint32_t u32OpenCount);
    uint32_t GetCacheFileSize() const;
    void SetCacheFileSize(uint32_t uCacheFileSize);
    uint32_t GetDataBlockSize() const;
    void SetDataBlockSize(uint32_t u32DataSize);
    uint32_t GetMaxEntries() const;
    void SetMaxEntries(uint32_t u32MaxEntries);
    void GetCacheDesc(ICache::TCacheDesc* pCacheDesc) const;

private:
    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
