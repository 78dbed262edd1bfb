/*
 * Tests the descriptor record at the front of a cache file: eleven little-endian words, the last
 * being the sum of the first 40 bytes. Several tests start from one good record, csExample, which
 * OpenBytes puts into an in-memory file, as it stands or damaged. Constructing a CCacheDescBlock
 * from the file reads and checks the record, and Serialize writes it at the current position for a
 * byte comparison. Failed reads and writes are told apart by exception type and error code, and a
 * record whose write failed can be written again.
 */
#include "CacheTestBytes.h"
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace cachetest;
using Zarn::CCacheDescBlock;

// The worked example of the layout table: application 70, version 5, dirty, opened once,
// S = 104,857,600, B = 8192, N = 12,735; its byte sum is 422.
const std::string csExample = Words({1, 1, 1, 70, 5, 1, 1, 104857600, 8192, 12735, 422});

// The storage belongs to the caller, which can still fetch the file's bytes from it after writing
// through the returned handle.
std::unique_ptr<Zarn::ICacheFile> OpenBytes(CMemoryCacheStorage& Storage, const std::string& sBytes)
{
    Storage.PutFile("f", sBytes);
    return Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
}

TEST(CacheDescBlockTest, WritesTheWorkedExampleByteForByte)
{
    CCacheDescBlock Desc(1, 1, 70, 5);
    Desc.SetDataBlockSize(8192);
    Desc.SetMaxEntries(12735);
    Desc.SetCacheFileSize(104857600);
    Desc.SetOpenCount(1);
    CMemoryCacheStorage Storage;
    std::unique_ptr<Zarn::ICacheFile> pFile = OpenBytes(Storage, "");
    Desc.Serialize(pFile.get());
    // The checksum adds bytes, not words. The seven small words give 80, 104857600 is 0x06400000
    // and gives 6 + 64 = 70, 8192 is 0x2000 and gives 32, and 12735 is 0x31BF and gives 49 + 191 =
    // 240, together 422.
    EXPECT_EQ(csExample, Storage.GetFileBytes("f"));
}

TEST(CacheDescBlockTest, ANewRecordIsDirtyWithOnlyItsFourWordsSet)
{
    CCacheDescBlock Desc(7, 2, 3, 4);
    EXPECT_TRUE(Desc.IsDirty());
    EXPECT_EQ(0u, Desc.GetOpenCount());
    // File size, block size and entry count start at 0, which the reading constructor refuses, so
    // all three must be set before a written record can be read back.
    EXPECT_EQ(0u, Desc.GetCacheFileSize());
    EXPECT_EQ(0u, Desc.GetDataBlockSize());
    EXPECT_EQ(0u, Desc.GetMaxEntries());
    EXPECT_EQ(7u, Desc.GetCacheType());
    EXPECT_EQ(2u, Desc.GetFileVersion());
    EXPECT_EQ(3u, Desc.GetAppId());
    EXPECT_EQ(4u, Desc.GetAppVersionId());
}

TEST(CacheDescBlockTest, ReadsTheWorkedExampleAndLeavesTheFileAfterIt)
{
    CMemoryCacheStorage Storage;
    std::unique_ptr<Zarn::ICacheFile> pFile = OpenBytes(Storage, csExample + "tail");
    CCacheDescBlock Desc(pFile.get());
    // Eleven words of four bytes end at 44, so the four bytes of the tail are left unread for
    // whatever follows the record.
    EXPECT_EQ(44u, pFile->GetPosition());
    EXPECT_EQ(70u, Desc.GetAppId());
    EXPECT_EQ(5u, Desc.GetAppVersionId());
    EXPECT_TRUE(Desc.IsDirty());
    EXPECT_EQ(1u, Desc.GetOpenCount());
    Zarn::ICache::TCacheDesc Copy;
    Desc.GetCacheDesc(&Copy);
    // Block size, entry count, then file size: not the file's word order.
    EXPECT_EQ(8192u, Copy.u32DataBlockSize);
    EXPECT_EQ(12735u, Copy.u32MaxEntries);
    EXPECT_EQ(104857600u, Copy.u32CacheFileSize);
    EXPECT_EQ(1u, Copy.eCacheState);
    EXPECT_EQ(1u, Copy.u32OpenCount);
}

TEST(CacheDescBlockTest, RejectsDamagedRecords)
{
    struct TCase
    {
        const char* szWhat;
        size_t uWord;
        uint32_t u32Value;
        bool bFixChecksum;
    };
    const TCase aCases[] = {
        {"descriptor version 2", 0, 2, true},
        {"state 2", 5, 2, true},
        {"file size 0", 7, 0, true},
        {"block size 0", 8, 0, true},
        {"entry count 0", 9, 0, true},
        {"application id changed without the checksum", 3, 71, false},
        {"checksum one off", 10, 423, false},
    };
    for (const TCase& Case : aCases)
    {
        std::string sBytes = csExample;
        PutWordAt(sBytes, 4 * Case.uWord, Case.u32Value);
        // A recomputed sum agrees with the damaged field, so the check of that field has to catch
        // it. The last two cases keep the mismatch: application id 71 makes the bytes add up to
        // 423 against a stored 422, and the final case stores 423 against a true 422.
        if (Case.bFixChecksum)
        {
            uint32_t uSum = 0;
            for (size_t i = 0; i < 40; ++i)
                uSum += static_cast<unsigned char>(sBytes[i]);
            PutWordAt(sBytes, 40, uSum);
        }
        CMemoryCacheStorage Storage;
        std::unique_ptr<Zarn::ICacheFile> pFile = OpenBytes(Storage, sBytes);
        EXPECT_THROW(CCacheDescBlock Desc(pFile.get()), Zarn::CCacheCorruptionException) << Case.szWhat;
    }
}

TEST(CacheDescBlockTest, ExchangedBytesKeepTheSumAndOnlyTheFieldChecksCatchThem)
{
    // State byte 1 and the block size's byte 0x20 change places: the sum stays, the state
    // (0x20) is refused.
    std::string sCaught = csExample;
    // Byte 20 is the low byte of the state word and byte 33 the second byte of block size 0x2000.
    // After the exchange the block size reads 0x100, still nonzero, so the state is what gives the
    // damage away.
    std::swap(sCaught[20], sCaught[33]);
    CMemoryCacheStorage Storage;
    std::unique_ptr<Zarn::ICacheFile> pFile = OpenBytes(Storage, sCaught);
    EXPECT_THROW(CCacheDescBlock Desc(pFile.get()), Zarn::CCacheCorruptionException);

    // The application id's two low bytes change places: no check looks at that word here.
    std::string sUnnoticed = csExample;
    std::swap(sUnnoticed[12], sUnnoticed[13]);
    pFile = OpenBytes(Storage, sUnnoticed);
    CCacheDescBlock Desc(pFile.get());
    // The 70 moves up one byte, so the id reads 70 * 256 = 17920 while the sum is still 422.
    EXPECT_EQ(70u << 8, Desc.GetAppId());
}

TEST(CacheDescBlockTest, AShortFileIsAReadFailureThatSaysSo)
{
    CMemoryCacheStorage Storage;
    std::unique_ptr<Zarn::ICacheFile> pFile = OpenBytes(Storage, csExample.substr(0, 43));
    try
    {
        CCacheDescBlock Desc(pFile.get());
        // FAIL returns from the test body, so a constructor that accepts 43 of the 44 bytes is
        // reported here.
        FAIL();
    }
    catch (const Zarn::CCacheReadException& e)
    {
        EXPECT_EQ(15u, e.GetErrorCode());
        EXPECT_TRUE(e.IsShortRead());
        EXPECT_STREQ("Cache Read Failure, short read: the cache file ends early", e.what());
    }
}

TEST(CacheDescBlockTest, AShortWriteThrowsAndKeepsTheRecord)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    Memory.PutFile("f", csExample);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenUpdate);
    CCacheDescBlock Desc(pFile.get());
    Desc.SetClean();
    Storage.ShortWrite(1);
    // Reading the record left the position at 44, so the test goes back to 0 to write over the old
    // record and not behind it.
    ASSERT_TRUE(pFile->Seek(0, Zarn::ICacheFile::eFromStart));
    try
    {
        Desc.Serialize(pFile.get());
        FAIL();
    }
    catch (const Zarn::CCacheWriteException& e)
    {
        EXPECT_EQ(17u, e.GetErrorCode());
        // Just the start of the text is compared, because the errno value after it can differ
        // between platforms.
        EXPECT_EQ(0u, std::string(e.what()).find("Cache Write Failure, errno "));
    }
    EXPECT_FALSE(Desc.IsDirty());
    // The next write puts the whole record, with its fresh sum, in place.
    ASSERT_TRUE(pFile->Seek(0, Zarn::ICacheFile::eFromStart));
    Desc.Serialize(pFile.get());
    std::string sExpected = csExample;
    PutWordAt(sExpected, 20, 0);
    // The state byte went from 1 to 0, so the byte sum drops from 422 to 421.
    PutWordAt(sExpected, 40, 421);
    EXPECT_EQ(sExpected, Memory.GetFileBytes("f"));
}

TEST(CacheDescBlockTest, SettersRefuseZeroSizes)
{
    CCacheDescBlock Desc(1, 1, 70, 5);
    testsupport::CExpectAssertions Expect;
    Desc.SetDataBlockSize(0);
    Desc.SetMaxEntries(0);
    Desc.SetCacheFileSize(0);
    // One assertion is expected per refused call; Expect records them so that the test can run on
    // and count them.
    EXPECT_EQ(3u, Expect.Count());
}

} // namespace
