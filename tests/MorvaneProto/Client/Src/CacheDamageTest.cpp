// A cache file with one flipped bit in each kind of block, repaired by the user's repair: the
// damaged entry goes and every other file still reads right, or the file is refused as corrupt
// and made anew. Never a crash, a hang or a wrong byte served.
#include "CacheFileChecker.h"
#include "CacheRecoveryFixture.h"
#include "CacheTestStorage.h"

#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace cachetest;

namespace {

const std::string csFolder = "M:\\damage";
const uint32_t C = 0x8000;

uint32_t WordAt(const std::string& s, uint64_t u64Offset)
{
    return Zarn::GetLittleEndianU32(reinterpret_cast<const uint8_t*>(s.data()) + u64Offset);
}

void Read(Zarn::ICache& Cache, const char* cszFile, uint32_t uOffset, uint32_t uLen)
{
    std::vector<uint8_t> vecBuf(uLen);
    uint32_t uRead = 0;
    uint32_t uUncached = 0;
    Cache.Read(cszFile, uOffset, uLen, vecBuf.data(), &uRead, &uUncached);
}

// A closed cache of version 1 holding several files, some in more than one extent.
std::string BuildCleanFile(CRecoveryServer& Server)
{
    CMemoryCacheStorage Memory;
    Memory.AddFolder(csFolder);
    Server.Serve(1);
    {
        Zarn::CCacheOneFileFixedBlock Cache(csFolder.c_str(), RecoveryCacheSize(1, 40), cuRecoveryBlockSize,
                                            RecoveryAppId(), 1, "alice", nullptr, true, Server.Environment(Memory));
        Read(Cache, "bin\\app.exe", 0, 4 * C);
        Read(Cache, "readme.txt", 0, 700);
        Read(Cache, "data\\level1.pak", 2 * C, C);
        Read(Cache, "data\\level1.pak", 0, C);
        Read(Cache, "locked.dat", 0, C);
        Read(Cache, "cfg\\user.cfg", 0, 300);
    }
    return Memory.GetFileBytes(Zarn::GetCacheFilePath(csFolder.c_str()));
}

} // namespace

TEST(CacheDamageTest, AFlippedBitIsRepairedOrRefusedNeverServed)
{
    CRecoveryServer Server;
    const std::string sClean = BuildCleanFile(Server);
    const TCacheFileReport Clean = CheckCacheFileBytes(sClean, RecoveryCheckOptions());
    ASSERT_TRUE(Clean.IsSound()) << Clean.Text();
    const uint32_t N = Clean.uMaxEntries;
    const uint32_t B = Clean.uBlockSize;
    const uint32_t T = Clean.uFsTreeSize;

    // The first valid entry with more than one block, and its first block.
    uint32_t uEntry = N;
    for (uint32_t i = 0; i < N && uEntry == N; ++i)
    {
        const uint64_t o = Zarn::CCacheFileLayout::DirectoryEntryOffset(i);
        if ((WordAt(sClean, o) & 0x8000) != 0 && WordAt(sClean, o + 8) > B)
            uEntry = i;
    }
    ASSERT_LT(uEntry, N);
    const uint64_t u64Entry = Zarn::CCacheFileLayout::DirectoryEntryOffset(uEntry);
    const uint32_t uBlock = WordAt(sClean, u64Entry + 12);
    const uint64_t u64Tree = Zarn::CCacheFileLayout::FsTreeOffset(N);

    struct TCase
    {
        const char* szWhere;
        uint64_t u64Offset;
        uint8_t u8Bit;
    };
    const TCase aCases[] = {
        {"descriptor application id", 12, 0x01},
        {"descriptor max entries", 36, 0x04},
        {"descriptor checksum", 40, 0x80},
        {"directory header", Zarn::CCacheFileLayout::DirectoryOffset() + 4, 0x01},
        {"directory entry flags", u64Entry + 1, 0x40},
        {"directory entry offset", u64Entry + 6, 0x01},
        {"directory entry length", u64Entry + 8, 0x10},
        {"directory entry first block", u64Entry + 12, 0x01},
        {"directory entry next link", u64Entry + 16, 0x02},
        {"directory entry previous link", u64Entry + 20, 0x02},
        {"directory entry node", u64Entry + 24, 0x01},
        {"block table header", Zarn::CCacheFileLayout::BatOffset(N) + 4, 0x01},
        {"block table link", Zarn::CCacheFileLayout::BatEntryOffset(N, uBlock), 0x01},
        {"block table end mark", Zarn::CCacheFileLayout::BatEntryOffset(N, uBlock) + 3, 0x80},
        {"replacement list header", Zarn::CCacheFileLayout::LruOffset(N) + 4, 0x01},
        {"replacement list link", Zarn::CCacheFileLayout::LruOffset(N) + 20 + 8ull * uEntry, 0x01},
        {"manifest image", u64Tree + 200, 0x08},
        {"search key", u64Tree + T - 4, 0x01},
        {"data header", Zarn::CCacheFileLayout::DataHeaderOffset(N, T) + 8, 0x01},
        {"data block", Clean.uDataStart + static_cast<uint64_t>(uBlock) * B + 100, 0x20},
    };
    for (const TCase& Case : aCases)
    {
        SCOPED_TRACE(Case.szWhere);
        std::string sDamaged = sClean;
        ASSERT_LT(Case.u64Offset, sDamaged.size());
        sDamaged[static_cast<size_t>(Case.u64Offset)] ^= static_cast<char>(Case.u8Bit);
        CMemoryCacheStorage Memory;
        Memory.AddFolder(csFolder);
        Memory.PutFile(Zarn::GetCacheFilePath(csFolder.c_str()), sDamaged);

        Zarn::ICache::TCacheDesc Desc = Zarn::ICache::TCacheDesc();
        try
        {
            Zarn::CCacheOneFileFixedBlock::Repair(csFolder.c_str(), &Desc, "alice", RecoveryAppId(), 1, true,
                                                  Server.Environment(Memory));
        }
        catch (const Zarn::CCacheCorruptionException&)
        {
            // Refused: the opening below makes the file anew.
        }
        catch (const std::exception& e)
        {
            ADD_FAILURE() << "repair failed with " << e.what();
            continue;
        }
        const TRecoveryOutcome Outcome = ReopenAndCompare(Server, Memory, csFolder);
        EXPECT_EQ("", Outcome.sFailure);
        EXPECT_TRUE(Outcome.bOpened || Outcome.bRecreated);
        EXPECT_EQ(0u, Outcome.uCorruptBytes);
        for (const std::string& sProblem : Outcome.vecCheckerProblems)
            ADD_FAILURE() << sProblem;
    }
}

// A file's extents whose links lead round in a circle, in a file closed cleanly, so that no
// repair looks at the chains before the read does: the read's walk of the chain ends after one
// pass over the directory instead of growing without end, and what it serves is the server's.
TEST(CacheDamageTest, AChainInACircleEndsTheReadsWalk)
{
    CRecoveryServer Server;
    std::string sFile = BuildCleanFile(Server);
    const TCacheFileReport Clean = CheckCacheFileBytes(sFile, RecoveryCheckOptions());
    ASSERT_TRUE(Clean.IsSound()) << Clean.Text();
    const uint32_t N = Clean.uMaxEntries;

    // The two extents of "data\level1.pak" (read at 2C first, then at 0): the one without a
    // predecessor among them and the one without a successor.
    std::map<uint32_t, std::vector<uint32_t>> mapNodeEntries;
    for (uint32_t i = 0; i < N; ++i)
    {
        const uint64_t o = Zarn::CCacheFileLayout::DirectoryEntryOffset(i);
        if ((WordAt(sFile, o) & 0x8000) != 0)
            mapNodeEntries[WordAt(sFile, o + 24)].push_back(i);
    }
    std::vector<uint32_t> vecPieces;
    for (const auto& NodeEntries : mapNodeEntries)
        if (NodeEntries.second.size() == 2)
            vecPieces = NodeEntries.second;
    ASSERT_EQ(2u, vecPieces.size());
    const uint64_t o0 = Zarn::CCacheFileLayout::DirectoryEntryOffset(vecPieces[0]);
    const uint64_t o1 = Zarn::CCacheFileLayout::DirectoryEntryOffset(vecPieces[1]);
    const bool bFirstLeads = WordAt(sFile, o0 + 16) == vecPieces[1];
    ASSERT_TRUE(bFirstLeads || WordAt(sFile, o1 + 16) == vecPieces[0]);
    const uint64_t uHead = bFirstLeads ? o0 : o1;
    const uint64_t uTail = bFirstLeads ? o1 : o0;
    auto PutWord = [&](uint64_t u64At, uint32_t u) {
        for (int i = 0; i < 4; ++i)
            sFile[static_cast<size_t>(u64At) + i] = static_cast<char>(u >> (8 * i));
    };
    PutWord(uTail + 16, bFirstLeads ? vecPieces[0] : vecPieces[1]);
    PutWord(uHead + 20, bFirstLeads ? vecPieces[1] : vecPieces[0]);

    CMemoryCacheStorage Memory;
    Memory.AddFolder(csFolder);
    Memory.PutFile(Zarn::GetCacheFilePath(csFolder.c_str()), sFile);
    Zarn::CCacheOneFileFixedBlock Cache(csFolder.c_str(), RecoveryAppId(), 1, "alice", nullptr, true,
                                        Server.Environment(Memory));
    const std::string& sExpected = PublishedFile(1, "data\\level1.pak");
    EXPECT_TRUE(ReadThrough(Cache, "data\\level1.pak", 0, static_cast<uint32_t>(sExpected.size())) == sExpected);
}

// Replacement list headers written by hand, their sum made to fit, over the links of a file's
// list. A clean file with such a header is damage: its opening is refused as corrupt, which
// makes the user the offer of a new cache (here the file is made anew). A file left dirty
// opens: the fix-up finds the list's ends from the links, and what it then adds goes to a sound
// list.
TEST(CacheDamageTest, AReplacementListHeaderThatDoesNotFitItsLinksIsRefusedWhenCleanAndRepairedWhenDirty)
{
    CRecoveryServer Server;
    const std::string sClean = BuildCleanFile(Server);
    const TCacheFileReport Clean = CheckCacheFileBytes(sClean, RecoveryCheckOptions());
    ASSERT_TRUE(Clean.IsSound()) << Clean.Text();
    const uint32_t N = Clean.uMaxEntries;
    const uint64_t u64Lru = Zarn::CCacheFileLayout::LruOffset(N);
    const uint32_t uHead = WordAt(sClean, u64Lru + 4);
    const uint32_t uTail = WordAt(sClean, u64Lru + 8);
    ASSERT_LT(uHead, N);
    ASSERT_LT(uTail, N);
    ASSERT_NE(uHead, uTail);
    // An entry the list does not hold.
    uint32_t uFree = N;
    for (uint32_t i = 0; i < N && uFree == N; ++i)
        if (i != uHead && WordAt(sClean, u64Lru + 20 + 8ull * i) == N && WordAt(sClean, u64Lru + 24 + 8ull * i) == N)
            uFree = i;
    ASSERT_LT(uFree, N);

    struct TCase
    {
        const char* szName;
        uint32_t uHead, uTail, uCursor;
        bool bUnlink;  // every link N: the header alone makes the list
    };
    const TCase aCases[] = {
        {"head N over the list", N, uTail, N, false},
        {"tail N over the list", uHead, N, uHead, false},
        {"both ends N over the list", N, N, N, false},
        {"head and tail a free entry", uFree, uFree, uFree, false},
        {"tail a free entry", uHead, uFree, uHead, false},
        {"head beyond N", N + 1, uTail, uHead, false},
        {"ends swapped", uTail, uHead, uTail, false},
        {"cursor on a free entry", uHead, uTail, uFree, false},
        {"a list of a free entry alone", uFree, uFree, uFree, true},
        {"a list of one entry in use alone", uHead, uHead, uHead, true},
    };
    for (const TCase& Case : aCases)
    {
        for (const bool bDirty : {false, true})
        {
            SCOPED_TRACE(std::string(Case.szName) + (bDirty ? ", dirty" : ", clean"));
            CMemoryCacheStorage Memory;
            Memory.AddFolder(csFolder);
            const std::string sPath = Zarn::GetCacheFilePath(csFolder.c_str());
            Memory.PutFile(sPath, sClean);
            {
                std::unique_ptr<Zarn::ICacheFile> pFile = Memory.Open(sPath, Zarn::ICacheStorage::eOpenUpdate);
                ASSERT_TRUE(pFile);
                const uint32_t auWords[] = {Case.uHead, Case.uTail, Case.uCursor, N + Case.uHead + Case.uTail + Case.uCursor};
                uint8_t au8Words[16];
                for (int i = 0; i < 4; ++i)
                    Zarn::PutLittleEndianU32(au8Words + 4 * i, auWords[i]);
                ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), u64Lru + 4));
                ASSERT_EQ(16u, pFile->Write(au8Words, 16));
                if (Case.bUnlink)
                {
                    std::vector<uint8_t> vecLinks(8 * static_cast<size_t>(N));
                    for (uint32_t i = 0; i < 2 * N; ++i)
                        Zarn::PutLittleEndianU32(&vecLinks[4 * static_cast<size_t>(i)], N);
                    ASSERT_EQ(8 * N, pFile->Write(vecLinks.data(), 8 * N));
                }
                if (bDirty)
                {
                    ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), 0));
                    Zarn::CCacheDescBlock Desc(pFile.get());
                    Desc.SetDirty();
                    ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), 0));
                    Desc.Serialize(pFile.get());
                }
            }
            EXPECT_FALSE(CheckCacheFolder(Memory, csFolder).IsSound());

            const TRecoveryOutcome Outcome = ReopenAndCompare(Server, Memory, csFolder);
            EXPECT_EQ("", Outcome.sFailure);
            EXPECT_EQ(bDirty, Outcome.bOpened);
            EXPECT_EQ(!bDirty, Outcome.bRecreated);
            if (bDirty)
            {
                EXPECT_GT(Outcome.uBytesFromCache, 0u) << "the repair kept the cached data";
            }
            EXPECT_EQ(0u, Outcome.uCorruptBytes);
            for (const std::string& sProblem : Outcome.vecCheckerProblems)
                ADD_FAILURE() << sProblem;
        }
    }
}
