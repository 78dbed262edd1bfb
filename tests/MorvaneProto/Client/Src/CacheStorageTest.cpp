#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace cachetest;
using Zarn::ICacheFile;
using Zarn::ICacheStorage;

TEST(CacheStorageTest, SeekStepsOf1GiBReachFarPositions)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    std::unique_ptr<ICacheFile> pFile = Storage.Open("f", ICacheStorage::eCreateExclusive);
    ASSERT_TRUE(pFile != nullptr);
    const uint64_t u64Far = 5ull * 0x40000000 + 123;
    ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), u64Far));
    EXPECT_EQ(u64Far, pFile->GetPosition());
    EXPECT_EQ(6u, Storage.GetCount(CFaultInjectingCacheStorage::eSeek));
    EXPECT_EQ(4u, pFile->Write("far!", 4));
    EXPECT_EQ(u64Far + 4, Memory.GetFileSize("f"));
    EXPECT_EQ("far!", Memory.GetBytes("f", u64Far, 4));
    EXPECT_EQ(std::string(4, '\0'), Memory.GetBytes("f", u64Far - 4, 4));
    EXPECT_LT(Memory.GetStoredBytes("f"), 1u << 20);

    // Cutting the file back and growing it again reads zeros where the bytes were.
    ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), u64Far + 2));
    ASSERT_TRUE(pFile->SetEndOfFile());
    ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), u64Far + 8));
    ASSERT_TRUE(pFile->SetEndOfFile());
    EXPECT_EQ(std::string("fa") + std::string(6, '\0'), Memory.GetBytes("f", u64Far, 8));
}

TEST(CacheStorageTest, TheSystemFileSizeAndPositions)
{
    testsupport::CTempFolder Folder;
    ICacheStorage& System = ICacheStorage::System();
    const std::string sPath = Folder / "zcache.zcf";
    EXPECT_EQ(ICacheStorage::eMissing, System.GetPathKind(sPath));
    EXPECT_EQ(ICacheStorage::eFolder, System.GetPathKind(Folder.Path()));
    EXPECT_TRUE(System.Open(sPath, ICacheStorage::eOpenUpdate) == nullptr);
    EXPECT_EQ(ENOENT, errno);
    {
        std::unique_ptr<ICacheFile> pNew = System.Open(sPath, ICacheStorage::eCreateExclusive);
        ASSERT_TRUE(pNew != nullptr);
        // Nobody else gets at a file while it is being created.
        EXPECT_TRUE(System.Open(sPath, ICacheStorage::eOpenRead) == nullptr);
        ASSERT_TRUE(Zarn::SeekCacheFile(pNew.get(), 3 * 65536 + 5));
        ASSERT_TRUE(pNew->SetEndOfFile());
        EXPECT_TRUE(pNew->Close());
    }
    EXPECT_EQ(ICacheStorage::eRegularFile, System.GetPathKind(sPath));
    EXPECT_EQ(static_cast<size_t>(3 * 65536 + 5), testsupport::ReadFileBytes(sPath).size());

    std::unique_ptr<ICacheFile> pUpdate = System.Open(sPath, ICacheStorage::eOpenUpdate);
    std::unique_ptr<ICacheFile> pReader = System.Open(sPath, ICacheStorage::eOpenRead);
    ASSERT_TRUE(pUpdate && pReader);
    ASSERT_TRUE(pUpdate->Seek(65536, ICacheFile::eFromStart));
    ASSERT_TRUE(pUpdate->Seek(-2, ICacheFile::eFromCurrent));
    EXPECT_EQ(5u, pUpdate->Write("hello", 5));
    EXPECT_TRUE(pUpdate->Flush());
    char szBack[6] = {};
    ASSERT_TRUE(pReader->Seek(65534, ICacheFile::eFromStart));
    EXPECT_EQ(5u, pReader->Read(szBack, 5));
    EXPECT_STREQ("hello", szBack);
    // A read over the end delivers what is there, and is no failure of the file.
    ASSERT_TRUE(pReader->Seek(3 * 65536 + 3, ICacheFile::eFromStart));
    EXPECT_EQ(2u, pReader->Read(szBack, 5));
    EXPECT_FALSE(pReader->HasError());
    // A read-only file refuses writes.
    EXPECT_EQ(0u, pReader->Write("x", 1));
    EXPECT_TRUE(pReader->HasError());
    EXPECT_FALSE(pUpdate->Seek(-1, ICacheFile::eFromStart));
    pUpdate.reset();
    pReader.reset();
    EXPECT_TRUE(System.RemoveFile(sPath));
    EXPECT_EQ(ICacheStorage::eMissing, System.GetPathKind(sPath));
}

TEST(CacheStorageTest, FaultsArriveAtTheChosenCall)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    std::unique_ptr<ICacheFile> pFile = Storage.Open("f", ICacheStorage::eCreateExclusive);
    Storage.FailCall(CFaultInjectingCacheStorage::eWrite, 2);
    Storage.ShortWrite(3);
    EXPECT_EQ(2u, pFile->Write("ab", 2));
    errno = 0;
    EXPECT_EQ(0u, pFile->Write("cd", 2));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(2u, pFile->Write("efgh", 4));
    EXPECT_TRUE(pFile->HasError());
    EXPECT_EQ("abef", Memory.GetFileBytes("f"));
    Storage.FailCall(CFaultInjectingCacheStorage::eOpen, 2);
    EXPECT_TRUE(Storage.Open("f", ICacheStorage::eOpenRead) == nullptr);
}

TEST(CacheStorageTest, ACrashAfterAWriteKeepsEverythingLaterAway)
{
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    std::unique_ptr<ICacheFile> pFile = Storage.Open("f", ICacheStorage::eCreateExclusive);
    Storage.CrashAfterWrite(2);
    pFile->Write("one", 3);
    try
    {
        pFile->Write("two", 3);
        FAIL();
    }
    catch (const CSimulatedCrash& Crash)
    {
        EXPECT_EQ(2u, Crash.uWriteNumber);
    }
    EXPECT_TRUE(Storage.HasCrashed());
    // Clean-up code of the stopped writer still "succeeds", but reaches nothing.
    EXPECT_EQ(5u, pFile->Write("three", 5));
    EXPECT_TRUE(pFile->Seek(0, ICacheFile::eFromStart));
    EXPECT_TRUE(pFile->SetEndOfFile());
    EXPECT_EQ("onetwo", Memory.GetFileBytes("f"));
}

TAVON_CHILD_PROCESS(CacheWriterThatStops)
{
    // args: file path; the process ends right after its second write.
    CFaultInjectingCacheStorage Storage(ICacheStorage::System());
    Storage.CrashAfterWrite(2, CFaultInjectingCacheStorage::eEndProcess, 42);
    std::unique_ptr<ICacheFile> pFile = Storage.Open(vecArgs.at(0), ICacheStorage::eCreateExclusive);
    pFile->Write("one", 3);
    pFile->Write("two", 3);
    pFile->Write("three", 5);
    return 0;
}

TEST(CacheStorageTest, AWriterProcessCanStopRightAfterAWrite)
{
    testsupport::CTempFolder Folder;
    EXPECT_EQ(42, testsupport::RunChild("CacheWriterThatStops", {Folder / "f"}));
    EXPECT_EQ("onetwo", testsupport::ReadFileBytes(Folder / "f"));
}

} // namespace
