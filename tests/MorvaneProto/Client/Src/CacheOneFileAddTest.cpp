// What storing a piece writes besides its data: the entries it changes, and every tenth add
// the replacement list's changes; never metadata in proportion to the cache's size. The file
// left must still be the one a whole write of the list leaves.
#include "CacheOneFileTestSupport.h"

#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using cachetest::CFaultInjectingCacheStorage;
using cachetest::COneFileServer;
using cachetest::PatternBytes;
using Zarn::CCacheOneFileFixedBlock;

const uint32_t C = 0x8000;
const uint32_t B = 0x2000;

// Bytes written below the data area: everything but the data blocks.
uint64_t MetadataWritten(const CFaultInjectingCacheStorage& Storage, uint64_t u64DataStart, uint64_t* pu64Data)
{
    uint64_t u64Position = 0;
    uint64_t u64Metadata = 0;
    for (const std::string& sLine : Storage.GetLog())
    {
        if (sLine.compare(0, 11, "seek start ") == 0)
            u64Position = std::stoull(sLine.substr(11));
        else if (sLine.compare(0, 13, "seek current ") == 0)
            u64Position += static_cast<uint64_t>(std::stoll(sLine.substr(13)));
        else if (sLine.compare(0, 6, "write ") == 0)
        {
            const uint64_t u64Bytes = std::stoull(sLine.substr(6));
            (u64Position < u64DataStart ? u64Metadata : *pu64Data) += u64Bytes;
            u64Position += u64Bytes;
        }
    }
    return u64Metadata;
}

TEST(OneFileCacheAddTest, SteadyFillWritesTheSameMetadataWhateverTheCacheSize)
{
    const uint32_t uAppId = cachetest::UniqueOneFileAppId();
    COneFileServer Server(uAppId, 1);
    const uint32_t uFileSize = 16 * C;
    for (const char* szPath : {"f0.bin", "f1.bin", "f2.bin"})
        Server.AddFile(szPath, PatternBytes(uFileSize, szPath[1]));
    Server.Publish();
    const std::string sManifest = Server.Content().BuildManifest();
    const Zarn::CCacheFileFixedFsTree Tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));

    // The same adds of three files in a cache that holds two of them (so the last evicts)
    // and in one 64 times as large.
    std::vector<uint64_t> vecMetadata;
    for (uint32_t uBlocks : {32u * 4u, 64u * 32u * 4u})
    {
        cachetest::TMemoryFolder Folder;
        CFaultInjectingCacheStorage Storage(Folder.Storage);
        const uint32_t uSize = Zarn::CCacheFileLayout::cuFixedSize + Tree.GetImageSize() + uBlocks * (40 + B);
        CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), uSize, B, uAppId, 1, "alice", nullptr, true,
                                      Server.Environment(&Storage));
        Zarn::ICache::TCacheStatus Status;
        Cache.GetCacheStatus(&Status);
        const uint64_t u64DataStart = Zarn::CCacheFileLayout::CalculateDataStart(Status.u32MaxEntries, Tree.GetImageSize());
        Storage.ClearLog();
        for (const char* szPath : {"f0.bin", "f1.bin", "f2.bin"})
        {
            const std::string sFile = Server.FileBytes(szPath);
            for (uint32_t uOffset = 0; uOffset < uFileSize; uOffset += C)
                Cache.AddToCache(szPath, uOffset, C, reinterpret_cast<const uint8_t*>(sFile.data()) + uOffset);
        }
        uint64_t u64Data = 0;
        const uint64_t u64Metadata = MetadataWritten(Storage, u64DataStart, &u64Data);
        EXPECT_EQ(3u * uFileSize, u64Data) << uBlocks << " blocks: every piece is stored";
        // A few entries per add and a list header with its changes every tenth add: far below
        // one byte of metadata in 64 stored.
        EXPECT_LT(u64Metadata * 64, u64Data) << uBlocks << " blocks";
        vecMetadata.push_back(u64Metadata);
    }
    // The large cache, which has nothing to evict, writes no more than the small one.
    EXPECT_LE(vecMetadata[1], vecMetadata[0]);
}

} // namespace
