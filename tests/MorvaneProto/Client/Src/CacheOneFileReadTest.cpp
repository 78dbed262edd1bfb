// Reading cached extents: a read finds its block in the extent's chain without walking it from
// the start, so these tests read at every block of extents whose blocks are scattered, in
// orders that defeat any "go on from the last read", and again after the blocks and
// directory entries have been handed to other extents by eviction, by an abandoned add and by
// resizing. Every byte is compared with what the content server serves.
#include "CacheOneFileTestSupport.h"

#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using cachetest::COneFileServer;
using cachetest::PatternBytes;
using cachetest::TMemoryFolder;
using Zarn::CCacheOneFileFixedBlock;
using Zarn::ICache;

const uint32_t C = 0x8000;
const uint32_t B = 0x2000;

class OneFileCacheReadTest : public testing::Test
{
protected:
    OneFileCacheReadTest() : m_uAppId(cachetest::UniqueOneFileAppId()), m_Server(m_uAppId, 1) {}

    void SetUp() override
    {
        // Sizes that end inside a block, so the last block of an extent is partly used.
        m_Server.AddFile("a.bin", PatternBytes(6 * C + 3 * B + 100, 11));
        m_Server.AddFile("b.bin", PatternBytes(5 * C + 17, 12));
        m_Server.AddFile("c.bin", PatternBytes(4 * C, 13));
        m_Server.Publish();
    }

    uint32_t SizeFor(uint32_t N)
    {
        const std::string sManifest = m_Server.Content().BuildManifest();
        Zarn::CCacheFileFixedFsTree Tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));
        return Zarn::CCacheFileLayout::cuFixedSize + Tree.GetImageSize() + N * (40 + B);
    }

    std::unique_ptr<CCacheOneFileFixedBlock> Create(uint32_t uBlocks, Zarn::ICacheStorage* pStorage = nullptr)
    {
        return std::unique_ptr<CCacheOneFileFixedBlock>(new CCacheOneFileFixedBlock(
            m_Folder.sDir.c_str(), SizeFor(uBlocks), B, m_uAppId, 1, "alice", nullptr, true,
            m_Server.Environment(pStorage ? pStorage : &m_Folder.Storage)));
    }

    void Add(ICache& Cache, const char* szPath, uint32_t uOffset, uint32_t uLen)
    {
        const std::string sFile = m_Server.FileBytes(szPath);
        Cache.AddToCache(szPath, uOffset, uLen, reinterpret_cast<const uint8_t*>(sFile.data()) + uOffset);
    }

    // Reads of every block of the cached part of a file, from the last block to the first,
    // each crossing into the next block, then the whole cached part at once; each must give
    // the server's bytes and come from the cache. Returns the number of reads checked.
    int ExpectCachedReadsEverywhere(ICache& Cache, const char* szPath)
    {
        const std::string sFile = m_Server.FileBytes(szPath);
        const uint32_t uSize = static_cast<uint32_t>(sFile.size());
        int nChecked = 0;
        for (uint32_t uStart = 0; uStart < uSize; uStart += C)
        {
            const uint32_t uEnd = std::min(uSize, uStart + C);
            if (!Cache.IsPresent(szPath, uStart, uEnd - uStart))
                continue;
            // The whole run of cached compression blocks from here.
            uint32_t uRunEnd = uEnd;
            while (uRunEnd < uSize && Cache.IsPresent(szPath, uRunEnd, std::min(uSize, uRunEnd + C) - uRunEnd))
                uRunEnd = std::min(uSize, uRunEnd + C);
            for (uint32_t uBlock = (uRunEnd - uStart - 1) / B + 1; uBlock-- > 0;)
            {
                const uint32_t uOffset = uStart + uBlock * B + (uBlock % 3) * 1000;
                if (uOffset >= uRunEnd)
                    continue;
                ExpectRead(Cache, szPath, sFile, uOffset, std::min(B + 50, uRunEnd - uOffset));
                ++nChecked;
            }
            ExpectRead(Cache, szPath, sFile, uStart, uRunEnd - uStart);
            ++nChecked;
            uStart = uRunEnd - C;
        }
        return nChecked;
    }

    void ExpectRead(ICache& Cache, const char* szPath, const std::string& sFile, uint32_t uOffset, uint32_t uLen)
    {
        std::vector<uint8_t> vecBuf(uLen);
        uint32_t uRead = 0;
        uint32_t uUncached = 0xFFFFFFFF;
        Cache.Read(szPath, uOffset, uLen, vecBuf.data(), &uRead, &uUncached);
        EXPECT_EQ(uLen, uRead) << szPath << " at " << uOffset;
        EXPECT_EQ(0u, uUncached) << szPath << " at " << uOffset;
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(vecBuf.data()), uRead) == sFile.substr(uOffset, uLen))
            << szPath << " at " << uOffset << "+" << uLen;
    }

    void ExpectSound()
    {
        cachetest::TCacheFileCheckOptions Options;
        Options.bRequireOffsetOrder = false;
        const cachetest::TCacheFileReport Report = m_Folder.Check(Options);
        EXPECT_TRUE(Report.IsSound()) << Report.Text();
    }

    uint32_t m_uAppId;
    COneFileServer m_Server;
    TMemoryFolder m_Folder;
};

TEST_F(OneFileCacheReadTest, EveryBlockOfAScatteredExtentIsFoundInAnyOrder)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
        // Interleaved adds: a.bin's one extent lies in runs of four blocks with gaps between,
        // and grows at its end between reads.
        for (uint32_t u = 0; u < 4; ++u)
        {
            Add(*pCache, "a.bin", u * C, C);
            Add(*pCache, "b.bin", u * C, C);
            EXPECT_GT(ExpectCachedReadsEverywhere(*pCache, "a.bin"), 0);
        }
        // The last piece ends inside a block; the file's end is read through the cache.
        Add(*pCache, "a.bin", 4 * C, 2 * C + 3 * B + 100);
        EXPECT_TRUE(pCache->IsPresent("a.bin", 0, 6 * C + 3 * B + 100));
        ExpectCachedReadsEverywhere(*pCache, "a.bin");
        ExpectCachedReadsEverywhere(*pCache, "b.bin");
    }
    ExpectSound();
}

TEST_F(OneFileCacheReadTest, BlocksAndEntriesHandedOnByEvictionServeTheirNewExtent)
{
    {
        // Room for three compression blocks: every few adds evict, and blocks and directory
        // entries that held one file's extent soon hold another's.
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(12);
        const char* const aszPaths[] = {"a.bin", "b.bin", "c.bin"};
        for (uint32_t uRound = 0; uRound < 12; ++uRound)
        {
            const char* szPath = aszPaths[uRound % 3];
            const uint32_t uPiece = (uRound * 5) % 4;
            Add(*pCache, szPath, uPiece * C, C);
            if (uRound % 2 == 0)
                Add(*pCache, szPath, (uPiece + 1) * C, C);
            for (const char* szRead : aszPaths)
                ExpectCachedReadsEverywhere(*pCache, szRead);
        }
    }
    ExpectSound();
}

TEST_F(OneFileCacheReadTest, AbandonedAppendLeavesTheExtentReadableAsBefore)
{
    cachetest::CFaultInjectingCacheStorage Storage(m_Folder.Storage);
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64, &Storage);
        Add(*pCache, "a.bin", 0, C);
        Add(*pCache, "b.bin", 0, C);
        Add(*pCache, "a.bin", C, C);
        ExpectCachedReadsEverywhere(*pCache, "a.bin");
        // The append's second block write fails: the add is abandoned and its blocks go back.
        Storage.FailCall(cachetest::CFaultInjectingCacheStorage::eWrite,
                         Storage.GetCount(cachetest::CFaultInjectingCacheStorage::eWrite) + 3);
        Add(*pCache, "a.bin", 2 * C, C);
        EXPECT_FALSE(pCache->IsAnyPartPresent("a.bin", 2 * C, C));
        ExpectCachedReadsEverywhere(*pCache, "a.bin");
        // The blocks it gave back now hold another file; the extent grows again past them.
        Add(*pCache, "c.bin", 0, C);
        Add(*pCache, "a.bin", 2 * C, C);
        EXPECT_TRUE(pCache->IsPresent("a.bin", 0, 3 * C));
        ExpectCachedReadsEverywhere(*pCache, "a.bin");
        ExpectCachedReadsEverywhere(*pCache, "c.bin");
    }
    ExpectSound();
}

TEST_F(OneFileCacheReadTest, ResizingMovesBlocksAndReadsFollowThem)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(40);
        for (uint32_t u = 0; u < 3; ++u)
        {
            Add(*pCache, "a.bin", u * C, C);
            Add(*pCache, "b.bin", u * C, C);
            Add(*pCache, "c.bin", u * C, C);
        }
        for (const char* szPath : {"a.bin", "b.bin", "c.bin"})
            ExpectCachedReadsEverywhere(*pCache, szPath);
        // Shrinking moves blocks from the end of the table into free places below; growing
        // and shrinking again moves what is left once more.
        for (uint32_t uBlocks : {30u, 44u, 20u})
        {
            pCache->ResizeCache(SizeFor(uBlocks));
            int nChecked = 0;
            for (const char* szPath : {"a.bin", "b.bin", "c.bin"})
                nChecked += ExpectCachedReadsEverywhere(*pCache, szPath);
            EXPECT_GT(nChecked, 0) << uBlocks;
        }
    }
    ExpectSound();
}

} // namespace
