// Reading ahead from the content server while the cache stores: reads that follow each other
// through a file have the next range asked for before they come, every byte once and nothing
// past the file's end; reads that jump ask only for what they want. A server that stalls or drops the read-ahead's reply, and a cache closed while the
// read-ahead is out, lose nothing: every byte served is the server's, the file is sound, and
// the close does not wait for the stalled server.
#include "CacheOneFileTestSupport.h"

#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using cachetest::COneFileServer;
using cachetest::PatternBytes;
using cachetest::TMemoryFolder;
using Zarn::CCacheOneFileFixedBlock;

const uint32_t C = 0x8000;
const uint32_t B = 0x2000;
// Ends inside a compression block, so the last read-ahead is shorter than the others.
const uint32_t cuFileSize = 12 * C + 100;
const uint32_t cuRead = 2 * C;

uint32_t GetU32BE(const tavonpeer::Bytes& v, size_t u)
{
    return static_cast<uint32_t>(v[u]) << 24 | static_cast<uint32_t>(v[u + 1]) << 16 |
           static_cast<uint32_t>(v[u + 2]) << 8 | v[u + 3];
}

class OneFileCacheReadAheadTest : public testing::Test
{
protected:
    OneFileCacheReadAheadTest() : m_uAppId(cachetest::UniqueOneFileAppId()), m_Server(m_uAppId, 1) {}

    void SetUp() override
    {
        m_Server.AddFile("levels\\harbour.pak", PatternBytes(cuFileSize, 31));
        m_Server.AddFile("other.bin", PatternBytes(3 * C, 32));
        m_Server.Publish();
        m_sFile = m_Server.FileBytes("levels\\harbour.pak");
    }

    void TearDown() override { common::SetSocketTimeoutMs(0); }

    std::unique_ptr<CCacheOneFileFixedBlock> Create() { return Create(m_Folder); }
    std::unique_ptr<CCacheOneFileFixedBlock> Create(TMemoryFolder& Folder)
    {
        const std::string sManifest = m_Server.Content().BuildManifest();
        Zarn::CCacheFileFixedFsTree Tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));
        const uint32_t uSize = Zarn::CCacheFileLayout::cuFixedSize + Tree.GetImageSize() + 64 * (40 + B);
        return std::unique_ptr<CCacheOneFileFixedBlock>(
            new CCacheOneFileFixedBlock(Folder.sDir.c_str(), uSize, B, m_uAppId, 1, "alice", nullptr, true,
                                        m_Server.Environment(&Folder.Storage)));
    }

    std::unique_ptr<CCacheOneFileFixedBlock> Reopen()
    {
        return std::unique_ptr<CCacheOneFileFixedBlock>(new CCacheOneFileFixedBlock(
            m_Folder.sDir.c_str(), m_uAppId, 1, "alice", nullptr, true, m_Server.Environment(&m_Folder.Storage)));
    }

    // A read of the file that must give the server's bytes; returns the bytes the server sent.
    uint32_t ExpectRead(CCacheOneFileFixedBlock& Cache, uint32_t uOffset, uint32_t uLen)
    {
        std::vector<uint8_t> vecBuf(uLen);
        uint32_t uRead = 0;
        uint32_t uUncached = 0;
        Cache.Read("levels\\harbour.pak", uOffset, uLen, vecBuf.data(), &uRead, &uUncached);
        const uint32_t uWant = uOffset < cuFileSize ? std::min(uLen, cuFileSize - uOffset) : 0;
        EXPECT_EQ(uWant, uRead) << "at " << uOffset;
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(vecBuf.data()), uRead) == m_sFile.substr(uOffset, uRead))
            << "at " << uOffset;
        return uUncached;
    }

    // The file read from the cache alone, with the server gone quiet: every byte cached and right.
    void ExpectWholeFileCached(CCacheOneFileFixedBlock& Cache)
    {
        EXPECT_TRUE(Cache.IsPresent("levels\\harbour.pak", 0, cuFileSize));
        EXPECT_EQ(0u, ExpectRead(Cache, 0, cuFileSize));
    }

    void ExpectSound(bool bInOffsetOrder = true) { ExpectSound(m_Folder, bInOffsetOrder); }
    void ExpectSound(const TMemoryFolder& Folder, bool bInOffsetOrder = true)
    {
        cachetest::TCacheFileCheckOptions Options;
        Options.bRequireOffsetOrder = bInOffsetOrder;
        const cachetest::TCacheFileReport Report = Folder.Check(Options);
        EXPECT_TRUE(Report.IsSound()) << Report.Text();
    }

    // The read requests of the cache's connection once it has ended, as (offset, length).
    std::vector<std::pair<uint32_t, uint32_t>> ReadRequests()
    {
        EXPECT_TRUE(m_Server.Peer().WaitForFinished(1, 10000));
        std::vector<std::pair<uint32_t, uint32_t>> vecReads;
        for (const tavonpeer::SContentRecord& Record : m_Server.Peer().Records())
        {
            for (const tavonpeer::Bytes& vecRequest : Record.vecRequests)
            {
                if (vecRequest.size() == 13 && vecRequest[0] == 5)
                    vecReads.push_back(std::make_pair(GetU32BE(vecRequest, 5), GetU32BE(vecRequest, 9)));
            }
        }
        return vecReads;
    }

    uint32_t m_uAppId;
    COneFileServer m_Server;
    TMemoryFolder m_Folder;
    std::string m_sFile;
};

TEST_F(OneFileCacheReadAheadTest, ReadsThroughAFileAreReadAheadEveryByteOnce)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create();
        EXPECT_EQ(cuRead, ExpectRead(*pCache, 0, cuRead));
        EXPECT_EQ(cuRead, ExpectRead(*pCache, cuRead, cuRead));
        // The second read follows the first: the third range is asked for before it is read.
        EXPECT_TRUE(m_Server.Peer().WaitForReadRequests(3, 10000));
        for (uint32_t uOffset = 2 * cuRead; uOffset < cuFileSize; uOffset += cuRead)
            ExpectRead(*pCache, uOffset, cuRead);
        ExpectWholeFileCached(*pCache);
    }
    ExpectSound();
    // Each byte asked for once, in order, in ranges of whole compression blocks, none past the
    // file's end. How far the ranges grow depends on how the threads of a loaded machine take
    // turns (a read that comes before its read-ahead went out asks for itself), so it is shown,
    // not required; the benchmarks measure what it gains.
    const std::vector<std::pair<uint32_t, uint32_t>> vecReads = ReadRequests();
    uint32_t uNext = 0;
    uint32_t uLongest = 0;
    for (const std::pair<uint32_t, uint32_t>& Read : vecReads)
    {
        EXPECT_EQ(uNext, Read.first);
        EXPECT_TRUE(Read.second % C == 0 || Read.first + Read.second == cuFileSize) << Read.second;
        uNext = Read.first + Read.second;
        uLongest = std::max(uLongest, Read.second);
    }
    EXPECT_EQ(cuFileSize, uNext);
    std::printf("longest range asked for: %u bytes (reads of %u)\n", static_cast<unsigned>(uLongest),
                static_cast<unsigned>(cuRead));
}

TEST_F(OneFileCacheReadAheadTest, ReadsThatJumpAskOnlyForWhatTheyWant)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create();
        ExpectRead(*pCache, 6 * C, C);
        ExpectRead(*pCache, 0, C);
        ExpectRead(*pCache, 3 * C, C);
        // Another file between two reads that would follow each other.
        std::vector<uint8_t> vecBuf(C);
        uint32_t uRead = 0;
        uint32_t uUncached = 0;
        pCache->Read("other.bin", 0, C, vecBuf.data(), &uRead, &uUncached);
        ExpectRead(*pCache, 4 * C, C);
        ExpectRead(*pCache, 10 * C, C);
    }
    // Stored in the order read, not the file's.
    ExpectSound(false);
    const std::vector<std::pair<uint32_t, uint32_t>> vecWant = {
        {6 * C, C}, {0, C}, {3 * C, C}, {0, C}, {4 * C, C}, {10 * C, C}};
    EXPECT_EQ(vecWant, ReadRequests());
}

// The server fails the read-ahead's reply: the reads after it still get the server's bytes,
// from a read made again, and the cache keeps exactly those.
TEST_F(OneFileCacheReadAheadTest, AReadAheadTheServerStallsOrDropsLosesNothing)
{
    struct TCase
    {
        const char* szName;
        tavonpeer::EContentAction eAction;
        uint32_t uCount;
        bool bCompressed;
    };
    const TCase aCases[] = {
        {"stalled before its reply", tavonpeer::eContentStallRead, 0, true},
        {"stalled mid-reply", tavonpeer::eContentStallRead, 9 + 4 + 100, true},
        {"dropped mid-reply", tavonpeer::eContentDropMidRead, 9 + 4 + 100, true},
        // The read has taken the first block of the reply when the rest fails to come.
        {"dropped after its first block", tavonpeer::eContentDropMidRead, 9 + 4 + C + 4 + 100, false},
        {"a chunk that does not inflate", tavonpeer::eContentBadZlib, 0, true},
    };
    for (const TCase& Case : aCases)
    {
        SCOPED_TRACE(Case.szName);
        m_Server.Peer().SetCompressed(Case.bCompressed);
        TMemoryFolder Folder;
        // The read-ahead is the connection's third read.
        m_Server.Peer().PushScript(tavonpeer::SContentScript(Case.eAction, Case.uCount, tavonpeer::Bytes(), 2));
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(Folder);
        common::SetSocketTimeoutMs(1500);
        for (uint32_t uOffset = 0; uOffset < cuFileSize; uOffset += cuRead)
            ExpectRead(*pCache, uOffset, cuRead);
        ExpectWholeFileCached(*pCache);
        pCache.reset();
        common::SetSocketTimeoutMs(0);
        ExpectSound(Folder);
    }
}

// The reader goes while the read-ahead waits for a server that holds its reply: the close
// ends the request instead of waiting for the socket's time limit, keeps what was read, and
// nothing of the read-ahead reaches the file.
TEST_F(OneFileCacheReadAheadTest, ACacheClosedWhileTheReadAheadIsOutLosesNothing)
{
    // The server holds the reply longer than the client's socket waits.
    const uint32_t cuSocketLimitMs = 60000;
    m_Server.Peer().SetSessionTimeoutMs(2 * cuSocketLimitMs);
    m_Server.Peer().PushScript(tavonpeer::SContentScript(tavonpeer::eContentStallRead, 9 + 4 + 100, tavonpeer::Bytes(), 2));
    std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create();
    common::SetSocketTimeoutMs(cuSocketLimitMs);
    ExpectRead(*pCache, 0, cuRead);
    ExpectRead(*pCache, cuRead, cuRead);
    ASSERT_TRUE(m_Server.Peer().WaitForReadRequests(3, 10000));
    const DWORD dwStart = GetTickCount();
    pCache.reset();
    EXPECT_LT(GetTickCount() - dwStart, cuSocketLimitMs / 4) << "the close waited for the stalled server";
    common::SetSocketTimeoutMs(0);
    ExpectSound();

    pCache = Reopen();
    EXPECT_TRUE(pCache->IsPresent("levels\\harbour.pak", 0, 2 * cuRead));
    EXPECT_FALSE(pCache->IsAnyPartPresent("levels\\harbour.pak", 2 * cuRead, cuFileSize - 2 * cuRead));
    EXPECT_EQ(0u, ExpectRead(*pCache, 0, 2 * cuRead));
    EXPECT_EQ(cuRead, ExpectRead(*pCache, 2 * cuRead, cuRead));
}

} // namespace
