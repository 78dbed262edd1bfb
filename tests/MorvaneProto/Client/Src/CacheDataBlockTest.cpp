/*
 * Tests how the data area of a cache file is described, checked and addressed. Its header is five
 * words: block count, block size, data start, blocks in use, and the sum of those four. Header
 * builds such bytes and Parse reads them back, while the later tests write and read blocks at data
 * start + block * block size + offset in an in-memory file. Where a failure matters, a
 * fault-injecting storage wraps the memory one, and the test looks at both the exception and the
 * in-use count left behind.
 */
#include "CacheTestBytes.h"
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheDataBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace cachetest;
using Zarn::CCacheDataBlock;

// Storage and pFile both end with this call, so what the tests ask of the returned block must come
// from what its constructor read. An exception from that constructor passes straight to the
// caller, where the rejection tests expect it.
std::unique_ptr<CCacheDataBlock> Parse(const std::string& sBytes)
{
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", sBytes);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenRead);
    return std::unique_ptr<CCacheDataBlock>(new CCacheDataBlock(pFile.get()));
}

// Derives the fifth word from the other four, so a header with one bad field still has a matching
// sum and has to be refused for that field. Whole words are added, not bytes: 4 + 16 + 200 + 0
// gives 220.
std::string Header(uint32_t uMaxEntries, uint32_t uBlockSize, uint32_t uDataStart, uint32_t uInUse)
{
    return Words({uMaxEntries, uBlockSize, uDataStart, uInUse, uMaxEntries + uBlockSize + uDataStart + uInUse});
}

TEST(CacheDataBlockTest, TheWorkedExamplesHeader)
{
    CCacheDataBlock Data(12735, 8192, 529532);
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", "");
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    Data.Serialize(pFile.get());
    EXPECT_EQ(Words({12735, 8192, 529532, 0, 550459}), Storage.GetFileBytes("f"));

    std::unique_ptr<CCacheDataBlock> pRead = Parse(Header(12735, 8192, 529532, 17));
    EXPECT_EQ(529532u, pRead->GetDataStart());
    EXPECT_EQ(17u, pRead->GetEntriesInUse());
}

TEST(CacheDataBlockTest, RejectsDamagedHeaders)
{
    std::string sBadSum = Header(4, 16, 200, 0);
    // Byte 16 is where the fifth word starts, so the stored sum changes from 220 to 1 while the
    // four fields stay valid.
    PutWordAt(sBadSum, 16, 1);
    struct TCase
    {
        const char* szWhat;
        std::string sBytes;
    };
    const TCase aCases[] = {
        {"sum", sBadSum},
        {"no blocks", Header(0, 16, 200, 0)},
        {"block size 0", Header(4, 0, 200, 0)},
        {"data start 0", Header(4, 16, 0, 0)},
        {"more blocks in use than exist", Header(4, 16, 200, 5)},
        // 0x10000 blocks of 0x10000 bytes from 0x1000 end past 4 GiB: positions would wrap
        // onto the metadata in 32 bits.
        {"a data area past what a file size word can name", Header(0x10000, 0x10000, 0x1000, 0)},
    };
    for (const TCase& Case : aCases)
        EXPECT_THROW(Parse(Case.sBytes), Zarn::CCacheCorruptionException) << Case.szWhat;
    // One byte short of the twenty counts as a failed read, not as corruption.
    EXPECT_THROW(Parse(Header(4, 16, 200, 0).substr(0, 19)), Zarn::CCacheReadException);
}

TEST(CacheDataBlockTest, ReachesAPositionPast3GiBWithMovesOfAtMost1GiB)
{
    // Block 3 of 1 GiB blocks from data start 10 lies at 3 GiB + 10.
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    Memory.PutFile("f", "");
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    CCacheDataBlock Data(3, 0x40000000, 10);
    const uint8_t au8[4] = {'d', 'a', 't', 'a'};
    Storage.ClearLog();
    // The target is 10 + 2 * 0x40000000 + 0x3FFFFFFC = 0xC0000006. The expected log splits it with
    // the remainder first: 6 from the start, then three relative moves of 0x40000000.
    Data.WriteBlock(pFile.get(), 2, 0x3FFFFFFC, 4, au8);
    EXPECT_EQ((std::vector<std::string>{"seek start 6", "seek current 1073741824", "seek current 1073741824",
                                        "seek current 1073741824", "write 4"}),
              Storage.GetLog());
    EXPECT_EQ("data", Memory.GetBytes("f", 0xC0000006ull, 4));
    EXPECT_EQ(0xC000000Aull, Memory.GetFileSize("f"));
    // The file is over 3 GiB long but less than 1 MiB of it may really be held, which keeps the
    // test cheap in memory.
    EXPECT_LT(Memory.GetStoredBytes("f"), 1u << 20);

    uint8_t au8Back[4] = {};
    Data.ReadBlock(pFile.get(), 2, 0x3FFFFFFC, 4, au8Back);
    EXPECT_EQ(0, memcmp(au8, au8Back, 4));
}

TEST(CacheDataBlockTest, TheLastByteBelow4GiBIsReachable)
{
    // N B + data start = 2^32 - 1 exactly: the largest data area a file can hold.
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", "");
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    CCacheDataBlock Edge(1, 0xFFFFFFFE, 1);
    const uint8_t u8Last = 0x5A;
    // The byte goes to 1 + 0xFFFFFFFD = 0xFFFFFFFE, so the file becomes 0xFFFFFFFF bytes long, the
    // largest size a 32-bit word can hold.
    Edge.WriteBlock(pFile.get(), 0, 0xFFFFFFFD, 1, &u8Last);
    EXPECT_EQ(0xFFFFFFFFull, Storage.GetFileSize("f"));
    EXPECT_EQ("\x5A", Storage.GetBytes("f", 0xFFFFFFFEull, 1));
}

TEST(CacheDataBlockTest, CountsABlockInUseOnlyWhenItsFirstWriteIsComplete)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    Memory.PutFile("f", std::string(200, '\0'));
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    CCacheDataBlock Data(2, 16, 100);
    const uint8_t au8[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Storage.ShortWrite(1);
    EXPECT_THROW(Data.WriteBlock(pFile.get(), 0, 0, 16, au8), Zarn::CCacheWriteException);
    EXPECT_EQ(0u, Data.GetEntriesInUse());
    // A seek that fails inside WriteBlock also comes out as a write exception, and the block stays
    // uncounted as it did after the short write.
    Storage.FailCall(CFaultInjectingCacheStorage::eSeek, 2);
    EXPECT_THROW(Data.WriteBlock(pFile.get(), 0, 0, 16, au8), Zarn::CCacheWriteException);
    EXPECT_EQ(0u, Data.GetEntriesInUse());
    Data.WriteBlock(pFile.get(), 0, 0, 16, au8);
    // This write starts at offset 8, so it does not count the block again. It replaces the values
    // 9 to 16 with 1 to 8, which is why the comparison at position 100 expects the same eight
    // bytes twice.
    Data.WriteBlock(pFile.get(), 0, 8, 8, au8);
    Data.WriteBlock(pFile.get(), 1, 0, 4, au8);
    EXPECT_EQ(2u, Data.GetEntriesInUse());
    // A third first write of two blocks cannot count more blocks than exist.
    Data.WriteBlock(pFile.get(), 1, 0, 4, au8);
    EXPECT_EQ(2u, Data.GetEntriesInUse());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(au8), 8) + std::string(reinterpret_cast<const char*>(au8), 8),
              Memory.GetBytes("f", 100, 16));

    Storage.FailCall(CFaultInjectingCacheStorage::eRead, 1);
    uint8_t au8Back[16];
    EXPECT_THROW(Data.ReadBlock(pFile.get(), 0, 0, 16, au8Back), Zarn::CCacheReadException);
    // Reading past the end of a file that was cut short is a read failure too.
    CCacheDataBlock Beyond(20, 16, 100);
    // Block 10 would start at 100 + 10 * 16 = 260, beyond the 200 bytes of the file.
    EXPECT_THROW(Beyond.ReadBlock(pFile.get(), 10, 0, 16, au8Back), Zarn::CCacheReadException);

    Data.DecrementEntriesInUse();
    Data.DecrementEntriesInUse();
    // The third call finds the count already at 0 and must leave it there, since an unsigned count
    // would otherwise wrap to 0xFFFFFFFF.
    Data.DecrementEntriesInUse();
    EXPECT_EQ(0u, Data.GetEntriesInUse());
}

TEST(CacheDataBlockTest, TransfersOutsideABlockAreRefused)
{
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", std::string(200, '\0'));
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    CCacheDataBlock Data(2, 16, 100);
    uint8_t au8[17] = {};
    testsupport::CExpectAssertions Expect;
    // With 16-byte blocks, offset 1 plus length 16 ends at 17, one past the block. The next two
    // calls name a block index equal to the block count, and an offset where the block has already
    // ended.
    EXPECT_THROW(Data.WriteBlock(pFile.get(), 0, 1, 16, au8), Zarn::CCacheInternalErrorException);
    EXPECT_THROW(Data.WriteBlock(pFile.get(), 2, 0, 1, au8), Zarn::CCacheInternalErrorException);
    EXPECT_THROW(Data.ReadBlock(pFile.get(), 0, 16, 1, au8), Zarn::CCacheInternalErrorException);
    EXPECT_EQ(std::string(200, '\0'), Storage.GetFileBytes("f"));
    EXPECT_EQ("(uLen > 0) && ((uOffset+uLen) <= m_pImpl->m_u32BlockSize)", Expect.Records().front().sName);
}

} // namespace
