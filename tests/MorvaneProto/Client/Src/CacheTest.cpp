/*
 * Checks the cache exceptions, the base behaviour of Zarn::ICache and its static calls that read
 * or repair a folder's zcache.zcf. Descriptor() builds the bytes of such a file; a test puts them
 * on disk or into a CMemoryCacheStorage, calls ICache, then checks the filled record or the
 * exception type. The failed open of a file that is present comes from a
 * CFaultInjectingCacheStorage laid over the memory storage. The repair test reaches RecordRepair
 * through a process-wide function pointer, so it sets the pointer, makes one call and puts null
 * back before it reads s_vecRepairs.
 */
#include "CacheTestBytes.h"
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/Cache.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace {

using namespace cachetest;
using common::CErrorCodeException;

// Errno is preset to ENOENT for each row, which shows which classes pick up the system error:
// eErrnoError rows must end in errno 2 and the system's text, while eNoSystemError rows must show
// their bare text.
TEST(CacheExceptionTest, EachClassCarriesItsTextCodeAndSystemError)
{
    struct TCase
    {
        std::function<void()> fnThrow;
        const char* szText;
        uint32_t u32Code;
        CErrorCodeException::EErrorKind eKind;
    };
    const TCase aCases[] = {
        {[] { throw Zarn::CCacheNotFoundException(); }, "Not Found in Cache", 9, CErrorCodeException::eNoSystemError},
        {[] { throw Zarn::CCacheOpenException(); }, "Cache Open Failed", 14, CErrorCodeException::eErrnoError},
        {[] { throw Zarn::CCacheMutexException(); }, "Failed to aquire cache mutex", 14, CErrorCodeException::eNoSystemError},
        {[] { throw Zarn::CCacheReadException(); }, "Cache Read Failure", 15, CErrorCodeException::eErrnoError},
        // A read that ended early without a system error.
        {[] {
             // Replaces the ENOENT set by the loop, so the same class has to switch to its
             // short-read text and to eNoSystemError. It must come before the throw, as the
             // exception looks at errno when it is built.
             errno = 0;
             throw Zarn::CCacheReadException();
         },
         "Cache Read Failure, short read: the cache file ends early", 15, CErrorCodeException::eNoSystemError},
        {[] { throw Zarn::CCacheCorruptionException(); }, "Cache File Corrupted", 16, CErrorCodeException::eNoSystemError},
        {[] { throw Zarn::CCacheWriteException(CErrorCodeException::eErrnoError); }, "Cache Write Failure", 17,
         CErrorCodeException::eErrnoError},
        {[] { throw Zarn::CCacheInternalErrorException(); }, "Internal Cache Error", 19, CErrorCodeException::eNoSystemError},
        {[] { throw Zarn::CCacheAppIdDoesNotMatchException(); }, "Cache file created for a different application", 20,
         CErrorCodeException::eNoSystemError},
        {[] { throw Zarn::CCacheVersionException(); }, "Cache version is incorrect", 21, CErrorCodeException::eNoSystemError},
        {[] { throw Zarn::CCacheFingerPrintDoesNotMatchException(); },
         "Cache file does not match the current build of the server depot", 22, CErrorCodeException::eNoSystemError},
    };
    for (const TCase& Case : aCases)
    {
        // Set anew for each row, because the short-read row leaves errno at 0 and the write row
        // after it expects errno 2 again.
        errno = ENOENT;
        try
        {
            Case.fnThrow();
            ADD_FAILURE() << Case.szText;
        }
        catch (const Zarn::CCacheException& e)
        {
            // A copy keeps everything, as callers pass these on by value.
            const Zarn::CCacheException Copy(e);
            EXPECT_EQ(Case.u32Code, Copy.GetErrorCode()) << Case.szText;
            EXPECT_EQ(Case.eKind, Copy.GetErrorKind()) << Case.szText;
            if (Case.eKind == CErrorCodeException::eErrnoError)
                EXPECT_EQ(std::string(Case.szText) + ", errno 2 \"" + strerror(ENOENT) + "\"", Copy.what());
            else
                EXPECT_STREQ(Case.szText, Copy.what());
        }
    }
}

// Smallest concrete ICache: the overrides return false, zero or nothing, so what the tests see
// through it comes from the base class. GetLocalBaseDir, Invariant and the preload calls are not
// overridden and run the base code.
class CStubCache : public Zarn::ICache
{
public:
    CStubCache(const char* cszFolder) : Zarn::ICache(70, cszFolder) {}
    bool GetFileInfo(const char*, TFileInfo*) override { return false; }
    void Read(const char*, uint32_t, uint32_t, uint8_t*, uint32_t*, uint32_t*) override {}
    bool GetManifestNode(const char*, uint32_t*) override { return false; }
    bool GetManifestElement(uint32_t, Zarn::CManifestBinElem&) override { return false; }
    uint32_t StatCacheFile(const char*) override { return 0; }
    void GetCacheStatus(TCacheStatus*) override {}
    bool GetFileId(const char*, uint32_t*) override { return false; }
    void ResizeCache(uint32_t) override {}
    void FlushCache() override {}
    void GetMinimumFootprintNodes(std::vector<uint32_t>*) override {}
    void GetUserConfigFileNodes(std::vector<uint32_t>*) override {}
    bool IsPresent(const char*, uint32_t, uint32_t) override { return false; }
    bool IsAnyPartPresent(const char*, uint32_t, uint32_t) override { return false; }
    uint32_t GetNumOfNodes() override { return 0; }
    uint32_t GetManifestHeaderWord4() override { return 0; }
    void GetUncachedList(const char*, uint32_t, uint32_t, TUncachedList&) override {}
    void AddToCache(const char*, uint32_t, uint32_t, const uint8_t*) override {}
    void GetLoadInProgress(char*) override {}
};

TEST(CacheInterfaceTest, KeepsItsOwnCopyOfTheFolder)
{
    char szFolder[] = "C:\\Games\\70";
    CStubCache Cache(szFolder);
    // Changing the caller's buffer after construction tells a copy from a kept pointer, which
    // would now read D:\Games\70.
    szFolder[0] = 'D';
    EXPECT_STREQ("C:\\Games\\70", Cache.GetLocalBaseDir());
    // The hooks nothing calls stay without effect.
    Cache.PreLoaderHookA(1, true);
    Cache.PreLoaderHookB();
    Cache.PreLoaderHookC();
    Cache.PreLoaderHookD();
    Cache.PreLoadResourceLists({"bg"});
    Cache.Invariant();
}

TEST(CacheInterfaceTest, AnEmptyFolderFailsThePrecondition)
{
    // Has to exist before the cache is built, since the assertion fires during construction and is
    // read back from Records() afterwards.
    testsupport::CExpectAssertions Expect;
    CStubCache Cache("");
    EXPECT_EQ("strlen(cszLocalBaseDir) > 0", Expect.Records().front().sName);
}

// A valid descriptor of cache type 7 (only the repair refuses that type).
std::string Descriptor(uint32_t u32CacheType, uint32_t u32State = 1, uint32_t u32OpenCount = 1)
{
    // Ten words make 40 bytes, and the sum of those bytes follows as an eleventh word, 44 bytes in
    // all. For type 1 with the default state and open count the sum is 422.
    std::string s = Words({1, u32CacheType, 1, 70, 5, u32State, u32OpenCount, 104857600, 8192, 12735});
    uint32_t uSum = 0;
    // The cast keeps bytes above 127 positive: 12735 is stored as 191 and 49, and a signed char
    // would add the 191 as -65.
    for (char c : s)
        uSum += static_cast<unsigned char>(c);
    return s + U32(uSum);
}

TEST(CacheFileDescriptorTest, ReadsAFoldersDescriptorFromDisk)
{
    testsupport::CTempFolder Folder;
    Zarn::ICache::TCacheDesc Desc;
    // A non-zero pattern, so that a record cleared by the call would be noticed as well as a
    // filled one.
    memset(&Desc, 0xAB, sizeof(Desc));
    EXPECT_FALSE(Zarn::ICache::GetCacheFileDescriptor(Folder.Path().c_str(), &Desc));
    // Without a descriptor the caller's record is left as it was.
    EXPECT_EQ(std::string(sizeof(Desc), '\xAB'), std::string(reinterpret_cast<const char*>(&Desc), sizeof(Desc)));

    // The hundred extra bytes show that data behind the 44-byte descriptor is accepted. State 0
    // and open count 3 differ from each other and from the defaults, so mixed-up fields fail the
    // comparison.
    ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "zcache.zcf", Descriptor(7, 0, 3) + std::string(100, 'x')));
    ASSERT_TRUE(Zarn::ICache::GetCacheFileDescriptor(Folder.Path().c_str(), &Desc));
    // The record's order is not the file's: the leading 1 and the sum are left out, and 104857600,
    // the eighth word on disk, comes last.
    const uint32_t au32Expected[9] = {7, 1, 70, 5, 0, 3, 8192, 12735, 104857600};
    EXPECT_EQ(0, memcmp(au32Expected, &Desc, sizeof(au32Expected)));
}

TEST(CacheFileDescriptorTest, ReadsWhileAnotherHolderHasTheFileOpenForUpdate)
{
    testsupport::CTempFolder Folder;
    ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "zcache.zcf", Descriptor(1)));
    // The local pointer keeps the file open for update during the call below. Being declared after
    // Folder, it is destroyed first.
    std::unique_ptr<Zarn::ICacheFile> pHolder =
        Zarn::ICacheStorage::System().Open(Folder / "zcache.zcf", Zarn::ICacheStorage::eOpenUpdate);
    ASSERT_TRUE(pHolder != nullptr);
    Zarn::ICache::TCacheDesc Desc;
    EXPECT_TRUE(Zarn::ICache::GetCacheFileDescriptor(Folder.Path().c_str(), &Desc));
    EXPECT_EQ(1u, Desc.u32OpenCount);
}

TEST(CacheFileDescriptorTest, FailuresOfAFolderThatHoldsSomething)
{
    CMemoryCacheStorage Memory;
    Zarn::ICache::TCacheDesc Desc;
    // A sub-folder of that name is no cache file.
    Memory.AddFolder("A\\zcache.zcf");
    EXPECT_FALSE(Zarn::ICache::GetCacheFileDescriptor("A", &Desc, Memory));

    // One byte short of the 44, so the sum is incomplete; this has to count as a failed read and
    // not as corruption.
    Memory.PutFile("B\\zcache.zcf", Descriptor(1).substr(0, 43));
    EXPECT_THROW(Zarn::ICache::GetCacheFileDescriptor("B", &Desc, Memory), Zarn::CCacheReadException);

    std::string sDamaged = Descriptor(1);
    // The first word becomes 2 and the bytes now add up to 423, while the stored sum stays 422.
    sDamaged[0] = 2;
    Memory.PutFile("C\\zcache.zcf", sDamaged);
    EXPECT_THROW(Zarn::ICache::GetCacheFileDescriptor("C", &Desc, Memory), Zarn::CCacheCorruptionException);

    // A file that is there but cannot be opened.
    Memory.PutFile("D\\zcache.zcf", Descriptor(1));
    CFaultInjectingCacheStorage Failing(Memory);
    // Refuses the first open made through Failing. GetPathKind still passes through to Memory and
    // finds the file, so the outcome is an exception and not the false that a missing file gives.
    Failing.FailCall(CFaultInjectingCacheStorage::eOpen, 1);
    EXPECT_THROW(Zarn::ICache::GetCacheFileDescriptor("D", &Desc, Failing), Zarn::CCacheOpenException);
}

TEST(CacheFileDescriptorTest, AFolderPathOf255CharactersIsAPrecondition)
{
    const std::string sLong(255, 'a');
    Zarn::ICache::TCacheDesc Desc;
    CMemoryCacheStorage Memory;
    testsupport::CExpectAssertions Expect;
    EXPECT_FALSE(Zarn::ICache::GetCacheFileDescriptor(sLong.c_str(), &Desc, Memory));
}

// The repair hook is a plain function pointer and carries no state, so its calls are noted here.
// Nothing clears the list; comparing it with a single entry also shows that the hook ran just
// once.
std::vector<std::string> s_vecRepairs;

// Joins the arguments into one line, such as "one user 70 5 force type 1", so a single comparison
// covers folder, user, numbers, flag and the type read from the descriptor.
void RecordRepair(const char* cszFolder, const Zarn::ICache::TCacheDesc* pDesc, const std::string& sUser, uint32_t uAppId,
                  uint32_t uVersion, bool bForce, Zarn::ICacheStorage&)
{
    s_vecRepairs.push_back(std::string(cszFolder) + " " + sUser + " " + std::to_string(uAppId) + " " +
                           std::to_string(uVersion) + (bForce ? " force" : "") + " type " +
                           std::to_string(pDesc->u32CacheType));
}

// A missing file throws here, whereas GetCacheFileDescriptor returns false for it. Type 1 is
// refused as an internal error until a repair function is set, type 2 is refused the same way.
TEST(CacheRepairTest, DispatchesOnTheCacheType)
{
    CMemoryCacheStorage Memory;
    EXPECT_THROW(Zarn::ICache::RepairCache("none", "user", 70, 5, false, Memory), Zarn::CCacheOpenException);

    // Kind 0 names no cache at all: refused as corrupt, never reported repaired; the file stays.
    Memory.PutFile("zero\\zcache.zcf", Descriptor(0));
    EXPECT_THROW(Zarn::ICache::RepairCache("zero", "user", 70, 5, true, Memory), Zarn::CCacheCorruptionException);
    EXPECT_EQ(Descriptor(0), Memory.GetFileBytes("zero\\zcache.zcf"));

    Memory.PutFile("two\\zcache.zcf", Descriptor(2));
    EXPECT_THROW(Zarn::ICache::RepairCache("two", "user", 70, 5, false, Memory), Zarn::CCacheInternalErrorException);

    Memory.PutFile("one\\zcache.zcf", Descriptor(1));
    EXPECT_THROW(Zarn::ICache::RepairCache("one", "user", 70, 5, false, Memory), Zarn::CCacheInternalErrorException);
    Zarn::ICache::SetOneFileRepair(&RecordRepair);
    Zarn::ICache::RepairCache("one", "user", 70, 5, true, Memory);
    // The pointer outlives this test, so null goes back in and type 1 is again without a repair
    // for whatever runs next.
    Zarn::ICache::SetOneFileRepair(nullptr);
    EXPECT_EQ(std::vector<std::string>{"one user 70 5 force type 1"}, s_vecRepairs);
}

} // namespace
