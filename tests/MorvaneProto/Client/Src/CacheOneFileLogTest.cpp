// What the one-file cache writes to the activity log, in a child process whose configuration
// turns the cache's group on: creation, eviction, a piece that cannot be stored, a short answer
// of the server (an error line, never an assertion) and the close.
#include "CacheOneFileTestSupport.h"

#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const uint32_t C = 0x8000;
const uint32_t B = 0x2000;

TAVON_CHILD_PROCESS(OneFileCacheLogScenario)
{
    cachetest::COneFileServer Server(cachetest::UniqueOneFileAppId(), 1);
    Server.AddFile("a.bin", cachetest::PatternBytes(3 * C, 5));
    Server.AddFile("b.bin", cachetest::PatternBytes(3 * C, 6));
    Server.AddFile("readme.txt", std::string(100, 'r'));
    Server.Publish();
    const std::string sManifest = Server.Content().BuildManifest();
    Zarn::CCacheFileFixedFsTree Tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));
    // Room for eight blocks: two compression blocks.
    const uint32_t uSize = Zarn::CCacheFileLayout::cuFixedSize + Tree.GetImageSize() + 8 * (40 + B);
    cachetest::TMemoryFolder Folder;
    std::vector<uint8_t> vecBuf(2 * C);
    uint32_t uRead = 0;
    uint32_t uUncached = 0;
    {
        Zarn::CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), uSize, B, Server.AppId(), 1, "alice", nullptr, true,
                                            Server.Environment(&Folder.Storage));
        Cache.Read("a.bin", 0, 2 * C, vecBuf.data(), &uRead, &uUncached);
        Cache.Read("b.bin", 0, C, vecBuf.data(), &uRead, &uUncached);
        // Eight blocks wanted, four free, and the rest belongs to the file being read.
        Cache.Read("b.bin", C, 2 * C, vecBuf.data(), &uRead, &uUncached);
    }
    Server.Peer().PushScript(tavonpeer::SContentScript(tavonpeer::eContentDeliverShort, 50));
    {
        Zarn::CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), Server.AppId(), 1, "alice", nullptr, true,
                                            Server.Environment(&Folder.Storage));
        try
        {
            Cache.Read("readme.txt", 0, 100, vecBuf.data(), &uRead, &uUncached);
            return 1;
        }
        catch (const Zarn::CCacheReadException&)
        {
        }
    }
    return 0;
}

std::vector<std::string> SplitLines(const std::string& sText)
{
    std::vector<std::string> vecLines;
    size_t uStart = 0;
    for (size_t uEnd; (uEnd = sText.find("\r\n", uStart)) != std::string::npos; uStart = uEnd + 2)
    {
        if (uEnd > uStart)
            vecLines.push_back(sText.substr(uStart, uEnd - uStart));
    }
    return vecLines;
}

// Runs a child scenario with the cache's log group on and returns the lines it logged.
std::vector<std::string> LoggedLines(const char* szChild)
{
    testsupport::CTempFolder Temp;
    const std::string sLog = Temp / "activity.log";
    const std::string sConfig = Temp / "TavonApp.cfg";
    EXPECT_TRUE(testsupport::WriteFileBytes(
        sConfig, "ActivityLogEnable=enable\nActivityLogFile='" + sLog + "'\n"
                 "ActivityLogGroup=disable\nActivityLogContext=disable\nActivityLogDate=disable\n"
                 "ActivityLogTimestamp=disable\nActivityLogElapsedTime=disable\n"
                 "ActivityLogGroupCache=enable\nActivityLogContextCacheStatus=enable\n"
                 "ActivityLogContextCacheError=enable\nActivityLogContextCacheFlush=enable\n"));
    EXPECT_TRUE(SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sConfig.c_str()));
    EXPECT_EQ(0, testsupport::RunChild(szChild, {}));
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", nullptr);
    return SplitLines(testsupport::ReadFileBytes(sLog));
}

TEST(OneFileCacheLogTest, EvictionFailuresAndShortAnswersAreLoggedWithoutAssertions)
{
    const std::vector<std::string> vecLines = LoggedLines("OneFileCacheLogScenario");
    // In this order, other lines (write-backs) between them.
    const std::vector<std::string> vecExpected = {
        "Creating new cache file",
        "Downloading manifest",
        "Serializing",
        "Trying to flush 4 blocks from cache",
        "Off=00000000 Len=00065536 File=a.bin",
        "Flushed 8 cache blocks",
        "Trying to flush 4 blocks from cache",
        "Could only flush 0 cache blocks",
        "Could not add \"b.bin\" to cache",
        "Cache is shutting down",
        "Serializing",
        "Sucessfully created cache from existing cache file",
        "Unexpected number of bytes returned.  Received 00000050, expected 00000100 for file readme.txt",
        "Cache is shutting down",
    };
    size_t uNext = 0;
    for (const std::string& sLine : vecLines)
    {
        if (uNext < vecExpected.size() && sLine == vecExpected[uNext])
            ++uNext;
        EXPECT_EQ(std::string::npos, sLine.find("ssert")) << sLine;
    }
    EXPECT_EQ(vecExpected.size(), uNext) << "missing from the log: "
                                         << (uNext < vecExpected.size() ? vecExpected[uNext] : std::string());
}

// A file between one and two compression blocks: the first read fetches its first block
// only, which ends short of the file but on a block boundary. Nothing about it is unaligned.
TAVON_CHILD_PROCESS(OneFileCacheAlignedPiecesScenario)
{
    cachetest::COneFileServer Server(cachetest::UniqueOneFileAppId(), 1);
    Server.AddFile("c.bin", cachetest::PatternBytes(C + C / 2, 7));
    Server.AddFile("d.bin", cachetest::PatternBytes(3 * C + 100, 8));
    Server.Publish();
    cachetest::TMemoryFolder Folder;
    std::vector<uint8_t> vecBuf(2 * C);
    uint32_t uRead = 0;
    uint32_t uUncached = 0;
    Zarn::CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), 4u << 20, B, Server.AppId(), 1, "alice", nullptr, true,
                                        Server.Environment(&Folder.Storage));
    Cache.Read("c.bin", 0, 100, vecBuf.data(), &uRead, &uUncached);
    Cache.Read("c.bin", C + 10, 100, vecBuf.data(), &uRead, &uUncached);
    Cache.Read("c.bin", 0, C + C / 2, vecBuf.data(), &uRead, &uUncached);
    Cache.Read("d.bin", C + 5, 10, vecBuf.data(), &uRead, &uUncached);
    Cache.Read("d.bin", 3 * C, 100, vecBuf.data(), &uRead, &uUncached);
    Cache.Read("d.bin", 0, 2 * C, vecBuf.data(), &uRead, &uUncached);
    return 0;
}

TEST(OneFileCacheLogTest, PiecesOfWholeBlocksAreNotReportedAsUnaligned)
{
    const std::vector<std::string> vecLines = LoggedLines("OneFileCacheAlignedPiecesScenario");
    // The log is on: the creation is there.
    EXPECT_NE(vecLines.end(), std::find(vecLines.begin(), vecLines.end(), "Creating new cache file"));
    for (const std::string& sLine : vecLines)
        EXPECT_EQ(std::string::npos, sLine.find("not aligned")) << sLine;
}

} // namespace
