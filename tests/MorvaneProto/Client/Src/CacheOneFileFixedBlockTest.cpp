// The one-file cache end to end against the project's content server on loopback: creating,
// opening and closing the file, reading every file back byte for byte, storing, eviction and
// the cache interface's operations. The file checker looks at the whole cache file after
// every scenario.
#include "CacheOneFileTestSupport.h"

#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "Common/Network/SocketWait.h"
#include "Support/TestSupport.h"

#include "CacheRefusal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using cachetest::CMemoryCacheStorage;
using cachetest::COneFileServer;
using cachetest::PatternBytes;
using cachetest::TCacheFileCheckOptions;
using cachetest::TMemoryFolder;
using Zarn::CCacheOneFileFixedBlock;
using Zarn::ICache;

const uint32_t C = 0x8000;
const uint32_t B = 0x2000;

class OneFileCacheTest : public testing::Test
{
protected:
    OneFileCacheTest() : m_uAppId(cachetest::UniqueOneFileAppId()), m_Server(m_uAppId, 1) {}

    void SetUp() override
    {
        m_Server.AddFile("readme.txt", PatternBytes(100, 1));
        m_Server.AddFile("data\\big.bin", PatternBytes(5 * C + 0x1234, 2));
        m_Server.AddFile("data\\mid.bin", PatternBytes(3 * C, 3));
        m_Server.AddFile("locked.dat", PatternBytes(2 * C + 5, 4), testcontent::CContentBuilder::cuLocked);
        m_Server.Content().AddFolder("empty");
        m_Server.Publish();
    }

    // The file size that gives N data blocks with this content's tree.
    uint32_t SizeFor(uint32_t N)
    {
        const std::string sManifest = m_Server.Content().BuildManifest();
        Zarn::CCacheFileFixedFsTree Tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));
        return Zarn::CCacheFileLayout::cuFixedSize + Tree.GetImageSize() + N * (40 + B);
    }

    std::unique_ptr<CCacheOneFileFixedBlock> Create(uint32_t uBlocks, uint32_t uVersion = 1)
    {
        return std::unique_ptr<CCacheOneFileFixedBlock>(
            new CCacheOneFileFixedBlock(m_Folder.sDir.c_str(), SizeFor(uBlocks), B, m_uAppId, uVersion, "alice", nullptr,
                                        true, m_Server.Environment(&m_Folder.Storage)));
    }

    std::unique_ptr<CCacheOneFileFixedBlock> Open(uint32_t uVersion = 1)
    {
        return std::unique_ptr<CCacheOneFileFixedBlock>(new CCacheOneFileFixedBlock(
            m_Folder.sDir.c_str(), m_uAppId, uVersion, "alice", nullptr, true, m_Server.Environment(&m_Folder.Storage)));
    }

    // A whole file read through the cache in pieces of uChunk bytes; every read must deliver
    // all it was asked for up to the file's end.
    static std::string ReadAll(ICache& Cache, const std::string& sPath, uint32_t uChunk, uint32_t* puUncached)
    {
        ICache::TFileInfo Info;
        EXPECT_TRUE(Cache.GetFileInfo(sPath.c_str(), &Info)) << sPath;
        std::string sBytes;
        *puUncached = 0;
        std::vector<uint8_t> vecBuf(uChunk);
        for (uint32_t uOffset = 0; uOffset < Info.uSize; uOffset += uChunk)
        {
            uint32_t uRead = 0;
            uint32_t uUncached = 0;
            Cache.Read(sPath.c_str(), uOffset, uChunk, vecBuf.data(), &uRead, &uUncached);
            EXPECT_EQ(std::min(uChunk, Info.uSize - uOffset), uRead) << sPath << " at " << uOffset;
            sBytes.append(reinterpret_cast<const char*>(vecBuf.data()), uRead);
            *puUncached += uUncached;
        }
        return sBytes;
    }

    void ExpectSound(const TCacheFileCheckOptions& Options = TCacheFileCheckOptions())
    {
        const cachetest::TCacheFileReport Report = m_Folder.Check(Options);
        EXPECT_TRUE(Report.IsSound()) << Report.Text();
    }

    Zarn::ICache::TCacheDesc Descriptor()
    {
        Zarn::ICache::TCacheDesc Desc;
        EXPECT_TRUE(ICache::GetCacheFileDescriptor(m_Folder.sDir.c_str(), &Desc, m_Folder.Storage));
        return Desc;
    }

    uint32_t m_uAppId;
    COneFileServer m_Server;
    TMemoryFolder m_Folder;
};

TEST_F(OneFileCacheTest, FillReadBackEvictAndReadAgain)
{
    // Room for every file at once.
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
        for (const std::string& sPath : m_Server.Paths())
        {
            uint32_t uUncached = 0;
            EXPECT_TRUE(ReadAll(*pCache, sPath, 0x10000, &uUncached) == m_Server.FileBytes(sPath)) << sPath;
            EXPECT_EQ(m_Server.FileBytes(sPath).size(), uUncached) << sPath << ": first read comes from the server";
        }
        for (const std::string& sPath : m_Server.Paths())
        {
            uint32_t uUncached = 0;
            EXPECT_TRUE(ReadAll(*pCache, sPath, 5000, &uUncached) == m_Server.FileBytes(sPath)) << sPath;
            EXPECT_EQ(0u, uUncached) << sPath << ": second read comes from the cache";
        }
        ICache::TCacheStatus Status;
        pCache->GetCacheStatus(&Status);
        EXPECT_EQ(1u + 21u + 12u + 9u, Status.u32EntriesInUse);
    }
    ExpectSound();

    // Reopened, it still holds everything.
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
        for (const std::string& sPath : m_Server.Paths())
        {
            uint32_t uUncached = 0;
            EXPECT_TRUE(ReadAll(*pCache, sPath, 0x8000, &uUncached) == m_Server.FileBytes(sPath)) << sPath;
            EXPECT_EQ(0u, uUncached) << sPath;
        }
    }
    ExpectSound();
}

TEST_F(OneFileCacheTest, SmallCacheEvictsOldestAndSparesLockedFiles)
{
    // 24 blocks: readme (1) and big (21) fit; mid (12) and locked (9) make room by eviction.
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(24);
        ICache::TCacheStatus Status;
        pCache->GetCacheStatus(&Status);
        ASSERT_EQ(24u, Status.u32MaxEntries);
        for (const char* szPath : {"locked.dat", "readme.txt", "data\\big.bin", "data\\mid.bin"})
        {
            uint32_t uUncached = 0;
            EXPECT_TRUE(ReadAll(*pCache, szPath, 0x10000, &uUncached) == m_Server.FileBytes(szPath)) << szPath;
        }
        EXPECT_TRUE(pCache->IsPresent("locked.dat", 0, 2 * C + 5)) << "locked files are never evicted";
        EXPECT_TRUE(pCache->IsPresent("data\\mid.bin", 0, 3 * C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("readme.txt", 0, 100)) << "the least recently used went first";
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\big.bin", 0, 5 * C + 0x1234));

        // Everything reads back right again, evicting once more.
        for (const std::string& sPath : m_Server.Paths())
        {
            uint32_t uUncached = 0;
            EXPECT_TRUE(ReadAll(*pCache, sPath, 0x10000, &uUncached) == m_Server.FileBytes(sPath)) << sPath;
        }
        pCache->GetCacheStatus(&Status);
        EXPECT_LE(Status.u32EntriesInUse, 24u);
    }
    ExpectSound();
}

TEST_F(OneFileCacheTest, FileLargerThanTheCacheIsReadButNotKept)
{
    // 8 blocks hold two compression blocks; the file being read cannot evict itself.
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(8);
        uint32_t uUncached = 0;
        EXPECT_TRUE(ReadAll(*pCache, "data\\big.bin", 0x10000, &uUncached) == m_Server.FileBytes("data\\big.bin"));
        EXPECT_TRUE(pCache->IsPresent("data\\big.bin", 0, 2 * C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\big.bin", 2 * C, 3 * C));
        EXPECT_TRUE(ReadAll(*pCache, "data\\big.bin", 5 * C + 0x1234, &uUncached) == m_Server.FileBytes("data\\big.bin"));
    }
    ExpectSound();
}

TEST_F(OneFileCacheTest, CacheOnDiskSurvivesCloseAndReopen)
{
    testsupport::CTempFolder Folder;
    CCacheOneFileFixedBlock::TEnvironment Env = m_Server.Environment(nullptr);
    {
        CCacheOneFileFixedBlock Cache(Folder.Path().c_str(), SizeFor(40), B, m_uAppId, 1, "alice", nullptr, true, Env);
        uint32_t uUncached = 0;
        EXPECT_TRUE(ReadAll(Cache, "data\\big.bin", 0x10000, &uUncached) == m_Server.FileBytes("data\\big.bin"));
        ICache::TFileInfo Info;
        ASSERT_TRUE(Cache.GetFileInfo("data\\big.bin", &Info));
        EXPECT_NE(0u, Info.u32Times[0]) << "the cache file's creation time";
        EXPECT_EQ(Cache.StatCacheFile("anything"), Info.u32Times[2]);
    }
    ICache::TCacheDesc Desc;
    ASSERT_TRUE(ICache::GetCacheFileDescriptor(Folder.Path().c_str(), &Desc));
    EXPECT_EQ(0u, Desc.eCacheState);
    EXPECT_EQ(0u, Desc.u32OpenCount);
    EXPECT_EQ(SizeFor(40), Desc.u32CacheFileSize);
    EXPECT_EQ(40u, Desc.u32MaxEntries);
    {
        CCacheOneFileFixedBlock Cache(Folder.Path().c_str(), m_uAppId, 1, "alice", nullptr, true, Env);
        uint32_t uUncached = 0;
        EXPECT_TRUE(ReadAll(Cache, "data\\big.bin", 0x10000, &uUncached) == m_Server.FileBytes("data\\big.bin"));
        EXPECT_EQ(0u, uUncached);
    }
    const std::string sBytes = testsupport::ReadFileBytes(Folder / "zcache.zcf");
    ASSERT_EQ(SizeFor(40), sBytes.size());
    const cachetest::TCacheFileReport Report = cachetest::CheckCacheFileBytes(sBytes);
    EXPECT_TRUE(Report.IsSound()) << Report.Text();
}

// A cache folder is one that other users may write. A link at the cache file's name, dangling
// or leading to one of the user's files (which the cache would take for a damaged cache file
// and replace), makes the creation fail with the cache's own exception, the link's refusal as
// its system error, and what the link leads to is neither made nor changed. A damaged cache
// file of the cache's own is still replaced.
TEST_F(OneFileCacheTest, NoCacheFileIsMadeOrReplacedThroughALinkAtItsName)
{
    std::string sLetter;
    for (int i = 0; i < 4096; ++i)
        sLetter += "Dear diary, ";
    const struct
    {
        const char* szCase;
        bool bLink;
        bool bTargetThere;
    } aCases[] = {
        { "a dangling link", true, false },
        { "a link to the user's file", true, true },
        { "the cache's own damaged file", false, true },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        testsupport::CTempFolder Folder;
        testsupport::CTempFolder Documents;
        const std::string sPath = Folder / "zcache.zcf";
        const std::string sTarget = rCase.bLink ? Documents / "cachefile.bin" : sPath;
        ASSERT_TRUE(testsupport::WriteFileBytes(sTarget, sLetter));
        if (rCase.bLink)
        {
            ASSERT_TRUE(testsupport::MakeSymbolicLink(sPath, sTarget, false));
        }
        if (!rCase.bTargetThere)
        {
            ASSERT_TRUE(::DeleteFileA(sTarget.c_str()));
        }

        try
        {
            CCacheOneFileFixedBlock Cache(Folder.Path().c_str(), SizeFor(16), B, m_uAppId, 1, "alice", nullptr, true,
                                          m_Server.Environment(nullptr));
            EXPECT_FALSE(rCase.bLink) << "a cache was made";
        }
        catch (const Zarn::CCacheOpenException& e)
        {
            EXPECT_TRUE(rCase.bLink) << e.what();
            EXPECT_EQ(Zarn::cdwLinkRefused, e.GetSystemErrorNumber()) << e.what();
            // The user is told which file and what it is.
            const std::string sWhat = e.what();
            EXPECT_NE(std::string::npos, sWhat.find(sPath)) << sWhat;
            EXPECT_NE(std::string::npos, sWhat.find("is a link")) << sWhat;
        }

        if (!rCase.bLink)
        {
            EXPECT_EQ(SizeFor(16), testsupport::ReadFileBytes(sPath).size());
            continue;
        }
        if (rCase.bTargetThere)
        {
            EXPECT_TRUE(testsupport::ReadFileBytes(sTarget) == sLetter);
        }
        else
        {
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(sTarget.c_str())) << "made through the link";
            if (::GetFileAttributesA(sTarget.c_str()) == INVALID_FILE_ATTRIBUTES)
                testsupport::WriteFileBytes(sTarget, "back for the link's removal");
        }
        EXPECT_TRUE(testsupport::RemoveSymbolicLink(sPath));
    }
}

// The cache folder moved away by another user right before a damaged cache file's replacement
// deletes it, or before a first creation makes the file, and a link to the user's folder or
// another plain folder put in its place: the opening fails with words that name the folder, and
// nothing is deleted or made in what took its place, nor in the folder moved away.
TEST_F(OneFileCacheTest, NoCacheFileIsReplacedOrMadeInWhatTookTheFoldersPlace)
{
    std::string sDamaged;
    for (int i = 0; i < 4096; ++i)
        sDamaged += "not a cache ";
    const struct
    {
        const char* szCase;
        cachetest::CFolderStepStorage::ECall eAt;
        bool bDamagedFile;
        bool bLink;
    } aCases[] = {
        { "a damaged file's replacement, a link in the folder's place", cachetest::CFolderStepStorage::eRemoveCall,
          true, true },
        { "a damaged file's replacement, another folder in its place", cachetest::CFolderStepStorage::eRemoveCall,
          true, false },
        { "a first creation, a link in the folder's place", cachetest::CFolderStepStorage::eCreateCall, false, true },
        { "a first creation, another folder in its place", cachetest::CFolderStepStorage::eCreateCall, false, false },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        testsupport::CTempFolder Root;
        testsupport::CTempFolder Documents;
        const std::string sApp = Root / "app";
        const std::string sMoved = Root / "app.moved";
        ASSERT_TRUE(::CreateDirectoryA(sApp.c_str(), nullptr));
        if (rCase.bDamagedFile)
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\zcache.zcf", sDamaged));
        }
        cachetest::CFolderStepStorage Storage(rCase.eAt, "zcache.zcf", [&] {
            ASSERT_TRUE(::MoveFileA(sApp.c_str(), sMoved.c_str())) << ::GetLastError();
            if (!rCase.bLink)
            {
                ASSERT_TRUE(::CreateDirectoryA(sApp.c_str(), nullptr));
            }
            ASSERT_TRUE(testsupport::WriteFileBytes((rCase.bLink ? Documents.Path() : sApp) + "\\zcache.zcf",
                                                    "Dear diary"));
            if (rCase.bLink)
            {
                ASSERT_TRUE(testsupport::MakeSymbolicLink(sApp, Documents.Path(), true));
            }
        });
        cachetest::ExpectRefusedNaming(
            [&] {
                CCacheOneFileFixedBlock Cache(sApp.c_str(), SizeFor(16), B, m_uAppId, 1, "alice", nullptr, true,
                                              m_Server.Environment(&Storage));
            },
            sApp, "a cache was opened in what took the folder's place");
        EXPECT_TRUE(Storage.StepTaken());
        EXPECT_EQ("Dear diary", testsupport::ReadFileBytes(sApp + "\\zcache.zcf"));
        if (rCase.bDamagedFile)
        {
            EXPECT_TRUE(testsupport::ReadFileBytes(sMoved + "\\zcache.zcf") == sDamaged);
        }
        else
        {
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((sMoved + "\\zcache.zcf").c_str()));
        }
        if (rCase.bLink)
        {
            EXPECT_TRUE(testsupport::RemoveSymbolicLink(sApp));
        }
    }
}

TEST_F(OneFileCacheTest, OpeningMarksDirtyAndClosingMarksClean)
{
    Create(16).reset();
    Zarn::ICache::TCacheDesc Desc = Descriptor();
    EXPECT_EQ(0u, Desc.eCacheState);
    EXPECT_EQ(0u, Desc.u32OpenCount);
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
        Desc = Descriptor();
        EXPECT_EQ(1u, Desc.eCacheState);
        EXPECT_EQ(1u, Desc.u32OpenCount);
    }
    Desc = Descriptor();
    EXPECT_EQ(0u, Desc.eCacheState);
    EXPECT_EQ(0u, Desc.u32OpenCount);
    ExpectSound();
}

TEST_F(OneFileCacheTest, OpeningRefusesFilesItCannotUse)
{
    Create(16).reset();
    const std::string sGood = m_Folder.Storage.GetFileBytes(m_Folder.CacheFile());
    ASSERT_EQ(SizeFor(16), sGood.size());

    // Another application's file is refused and left as it was.
    EXPECT_THROW(CCacheOneFileFixedBlock(m_Folder.sDir.c_str(), m_uAppId + 1, 1, "alice", nullptr, true,
                                         m_Server.Environment(&m_Folder.Storage)),
                 Zarn::CCacheAppIdDoesNotMatchException);
    EXPECT_TRUE(m_Folder.Storage.GetFileBytes(m_Folder.CacheFile()) == sGood);

    // A server whose manifest is another build: refused after the file was marked dirty.
    m_Server.Publish(0x0BADF00D);
    EXPECT_THROW(Open(), Zarn::CCacheFingerPrintDoesNotMatchException);
    EXPECT_EQ(1u, Descriptor().eCacheState);
    EXPECT_EQ(1u, Descriptor().u32OpenCount);
    m_Server.Publish();

    // No file: the existing-cache constructor never makes one.
    TMemoryFolder Empty("C:\\other");
    EXPECT_THROW(CCacheOneFileFixedBlock(Empty.sDir.c_str(), m_uAppId, 1, "alice", nullptr, true,
                                         m_Server.Environment(&Empty.Storage)),
                 Zarn::CCacheOpenException);
    EXPECT_EQ(Zarn::ICacheStorage::eMissing, Empty.Storage.GetPathKind(Empty.CacheFile()));
}

// A storage whose cache file goes away right after its descriptor was read: between the
// existing-cache constructor's look at the file and its opening.
class CVanishingFileStorage : public Zarn::ICacheStorage
{
public:
    explicit CVanishingFileStorage(CMemoryCacheStorage& Inner) : m_Inner(Inner) {}
    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override
    {
        Vanish(sPath);
        std::unique_ptr<Zarn::ICacheFile> pFile = m_Inner.Open(sPath, eMode);
        if (pFile && eMode == eOpenRead && !m_bDone)
            m_sVanishing = sPath;
        return pFile;
    }
    EPathKind GetPathKind(const std::string& sPath) override
    {
        Vanish(sPath);
        return m_Inner.GetPathKind(sPath);
    }
    bool RemoveFile(const std::string& sFolder, const std::string& sName) override
    {
        return m_Inner.RemoveFile(sFolder, sName);
    }
    bool GetCreationTime(const std::string& sPath, uint32_t* puTime) override
    {
        return m_Inner.GetCreationTime(sPath, puTime);
    }

private:
    // The next look at the file after its first read finds it gone.
    void Vanish(const std::string& sPath)
    {
        if (!m_bDone && !m_sVanishing.empty() && sPath == m_sVanishing)
        {
            m_Inner.RemoveFile(sPath);
            m_bDone = true;
        }
    }

    CMemoryCacheStorage& m_Inner;
    std::string m_sVanishing;
    bool m_bDone = false;
};

TEST_F(OneFileCacheTest, AFileThatGoesWhileTheCacheOpensIsNotMadeAnew)
{
    Create(16).reset();
    CVanishingFileStorage Vanishing(m_Folder.Storage);
    EXPECT_THROW(CCacheOneFileFixedBlock(m_Folder.sDir.c_str(), m_uAppId, 1, "alice", nullptr, true,
                                         m_Server.Environment(&Vanishing)),
                 Zarn::CCacheOpenException);
    EXPECT_EQ(Zarn::ICacheStorage::eMissing, m_Folder.Storage.GetPathKind(m_Folder.CacheFile()));
}

TEST_F(OneFileCacheTest, NewCacheOverACorruptFileReplacesItAndOverAGoodOneOpensIt)
{
    Create(16).reset();
    // A format version of 2: the existing-cache constructor refuses, the new-cache one replaces.
    Zarn::CCacheDescBlock Desc(1, 2, m_uAppId, 1);
    Desc.SetCacheFileSize(SizeFor(16));
    Desc.SetDataBlockSize(B);
    Desc.SetMaxEntries(16);
    {
        std::unique_ptr<Zarn::ICacheFile> pFile =
            m_Folder.Storage.Open(m_Folder.CacheFile(), Zarn::ICacheStorage::eOpenUpdate);
        Desc.Serialize(pFile.get());
    }
    EXPECT_THROW(Open(), Zarn::CCacheCorruptionException);
    {
        CCacheOneFileFixedBlock Cache(m_Folder.sDir.c_str(), SizeFor(20), B, m_uAppId, 1, "alice", nullptr, true,
                                      m_Server.Environment(&m_Folder.Storage));
        ICache::TCacheStatus Status;
        Cache.GetCacheStatus(&Status);
        EXPECT_EQ(20u, Status.u32MaxEntries) << "made anew at the asked size";
    }
    ExpectSound();

    // A good file is opened, keeping its size; the asked size is ignored.
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(30);
        ICache::TCacheStatus Status;
        pCache->GetCacheStatus(&Status);
        EXPECT_EQ(20u, Status.u32MaxEntries);
        EXPECT_EQ(SizeFor(20), Status.u32CacheFileSize);
    }
    // Of another version, without a rollover callback: refused.
    EXPECT_THROW(Create(30, 2), Zarn::CCacheVersionException);
    ExpectSound();
}

// A cache file whose end was lost (the machine went down before the file reached the disk):
// wherever the cut falls, the file is damaged. An opening refuses it before anything is
// written, so no store past the cut (as the loader made on a user's machine) can fill the
// lost blocks with zeros for a later read to serve; a repair or a new cache over it makes
// the file whole again at its size.
TEST_F(OneFileCacheTest, AFileCutShortIsDamagedWhereverTheCutFalls)
{
    using Zarn::CCacheFileLayout;
    const uint32_t N = 64;
    const std::vector<std::string> vecCached = { "readme.txt", "data\\big.bin", "data\\mid.bin" };
    // Room after the last block that no table names.
    const uint32_t S = SizeFor(N) + 1000;
    const auto CreateAtS = [&] {
        CCacheOneFileFixedBlock(m_Folder.sDir.c_str(), S, B, m_uAppId, 1, "alice", nullptr, true,
                                m_Server.Environment(&m_Folder.Storage));
    };
    CreateAtS();
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
        for (const std::string& sPath : vecCached)
        {
            uint32_t uUncached = 0;
            ReadAll(*pCache, sPath, 0x10000, &uUncached);
        }
    }
    const std::string sWhole = m_Folder.Storage.GetFileBytes(m_Folder.CacheFile());
    ASSERT_EQ(S, sWhole.size());
    const uint32_t T = SizeFor(N) - CCacheFileLayout::cuFixedSize - N * (40 + B);
    const uint64_t u64DataStart = CCacheFileLayout::CalculateDataStart(N, T);
    const std::string sShortRead = "Cache Read Failure, short read: the cache file ends early";
    const std::string sCorrupt = "Cache File Corrupted";

    struct TCut
    {
        const char* szWhere;
        uint64_t u64Length;
        // What the opening and the repair say of it.
        std::string sRefusal;
    };
    const TCut aCuts[] = {
        { "inside the descriptor", 20, sShortRead },
        { "inside the directory", CCacheFileLayout::DirectoryEntryOffset(N / 2) + 5, sCorrupt },
        { "inside the block allocation table", CCacheFileLayout::BatEntryOffset(N, N / 2) + 2, sCorrupt },
        { "inside the replacement list", CCacheFileLayout::LruOffset(N) + 20 + 8 * (N / 2) + 3, sCorrupt },
        { "inside the file-system tree", CCacheFileLayout::FsTreeOffset(N) + T / 2, sCorrupt },
        { "inside the data header", CCacheFileLayout::DataHeaderOffset(N, T) + 10, sCorrupt },
        { "where the data starts", u64DataStart, sCorrupt },
        { "at a block boundary inside the data", u64DataStart + 5 * B, sCorrupt },
        { "inside a block", u64DataStart + 5 * B + 100, sCorrupt },
        { "before the last byte of the last block", u64DataStart + static_cast<uint64_t>(N) * B - 1, sCorrupt },
    };
    for (const TCut& Cut : aCuts)
    {
        SCOPED_TRACE(Cut.szWhere);
        m_Folder.Storage.PutFile(m_Folder.CacheFile(), sWhole.substr(0, static_cast<size_t>(Cut.u64Length)));

        // The loader's opening, then what it stores of a file the cache lacks.
        std::string sRefusal;
        try
        {
            std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
            uint32_t uUncached = 0;
            ReadAll(*pCache, "locked.dat", 0x10000, &uUncached);
        }
        catch (const Zarn::CCacheException& e)
        {
            sRefusal = e.what();
        }
        EXPECT_EQ(Cut.sRefusal, sRefusal);
        EXPECT_EQ(Cut.u64Length, m_Folder.Storage.GetFileSize(m_Folder.CacheFile())) << "nothing was written";
        // Whatever an opening lets through is served as the server has it, never as zeros.
        try
        {
            std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
            for (const std::string& sPath : vecCached)
            {
                uint32_t uUncached = 0;
                EXPECT_TRUE(ReadAll(*pCache, sPath, 0x10000, &uUncached) == m_Server.FileBytes(sPath)) << sPath;
            }
        }
        catch (const Zarn::CCacheException&)
        {
        }

        // A repair makes the file anew at its size; one that cannot read the descriptor says
        // so, and a new cache over the file replaces it.
        std::string sRepairFailure;
        try
        {
            Zarn::ICache::TCacheDesc Desc;
            ASSERT_TRUE(ICache::GetCacheFileDescriptor(m_Folder.sDir.c_str(), &Desc, m_Folder.Storage));
            CCacheOneFileFixedBlock::Repair(m_Folder.sDir.c_str(), &Desc, "alice", m_uAppId, 1, true,
                                            m_Server.Environment(&m_Folder.Storage));
        }
        catch (const Zarn::CCacheException& e)
        {
            sRepairFailure = e.what();
        }
        try
        {
            if (Cut.sRefusal == sShortRead)
            {
                EXPECT_EQ(sShortRead, sRepairFailure);
                CreateAtS();
            }
            else
            {
                EXPECT_EQ("", sRepairFailure);
            }
            EXPECT_EQ(S, m_Folder.Storage.GetFileSize(m_Folder.CacheFile()));
            ExpectSound();
            std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
            for (const std::string& sPath : vecCached)
            {
                uint32_t uUncached = 0;
                EXPECT_TRUE(ReadAll(*pCache, sPath, 0x10000, &uUncached) == m_Server.FileBytes(sPath)) << sPath;
            }
        }
        catch (const Zarn::CCacheException& e)
        {
            ADD_FAILURE() << "not made whole: " << e.what();
        }
    }

    // Only the space after the last block, which no table names, may go.
    m_Folder.Storage.PutFile(m_Folder.CacheFile(), sWhole.substr(0, static_cast<size_t>(u64DataStart) + N * B));
    std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
    uint32_t uUncached = 0;
    EXPECT_TRUE(ReadAll(*pCache, "data\\big.bin", 0x10000, &uUncached) == m_Server.FileBytes("data\\big.bin"));
    EXPECT_EQ(0u, uUncached);
}

TEST_F(OneFileCacheTest, ShortServerAnswerIsAnErrorAndStoresNothing)
{
    Create(64).reset();
    // The cache's connection is the next one: every read it makes is answered short.
    m_Server.Peer().PushScript(tavonpeer::SContentScript(tavonpeer::eContentDeliverShort, 50));
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
        std::vector<uint8_t> vecBuf(2 * C);
        uint32_t uRead = 0;
        uint32_t uUncached = 0;
        EXPECT_THROW(pCache->Read("data\\big.bin", 10, C, vecBuf.data(), &uRead, &uUncached),
                     Zarn::CCacheReadException);
        EXPECT_THROW(pCache->Read("readme.txt", 0, 100, vecBuf.data(), &uRead, &uUncached), Zarn::CCacheReadException);
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\big.bin", 0, 5 * C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("readme.txt", 0, 100));
    }
    ExpectSound();
}

TEST_F(OneFileCacheTest, SmallFileReadWholeWithSmallCompressionBlocks)
{
    // With compression blocks of one data block, the bytes around one byte of a 60000-byte
    // file are far more than two compression blocks: the transfer buffer must hold them.
    COneFileServer Server(cachetest::UniqueOneFileAppId(), 1, B);
    const std::string sFile = PatternBytes(60000, 11);
    Server.AddFile("small.bin", sFile);
    Server.Publish();
    TMemoryFolder Folder;
    {
        CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), SizeFor(16), B, Server.AppId(), 1, "alice", nullptr, true,
                                      Server.Environment(&Folder.Storage));
        uint8_t u8Byte = 0;
        uint32_t uRead = 0;
        uint32_t uUncached = 0;
        Cache.Read("small.bin", 30000, 1, &u8Byte, &uRead, &uUncached);
        EXPECT_EQ(1u, uRead);
        EXPECT_EQ(static_cast<uint8_t>(sFile[30000]), u8Byte);
        EXPECT_TRUE(Cache.IsPresent("small.bin", 0, 60000));
        EXPECT_TRUE(ReadAll(Cache, "small.bin", 7000, &uUncached) == sFile);
        EXPECT_EQ(0u, uUncached);
    }
    const cachetest::TCacheFileReport Report = Folder.Check();
    EXPECT_TRUE(Report.IsSound()) << Report.Text();
}

TEST_F(OneFileCacheTest, NewFileHasItsSizeReachedBySeeksOfAtMostOneGiB)
{
    const std::string sManifest = m_Server.Content().BuildManifest();
    Zarn::CCacheFileFixedFsTree Tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));
    const uint32_t T = Tree.GetImageSize();
    for (uint32_t S : {100u << 20, 0xC0000000u})
    {
        TMemoryFolder Folder;
        cachetest::CFaultInjectingCacheStorage Logged(Folder.Storage);
        {
            CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), S, B, m_uAppId, 1, "alice", nullptr, true,
                                          m_Server.Environment(&Logged));
            ICache::TCacheStatus Status;
            Cache.GetCacheStatus(&Status);
            EXPECT_EQ((S - 132 - T) / 8232, Status.u32MaxEntries) << S;
            EXPECT_EQ(S, Status.u32CacheFileSize);
        }
        EXPECT_EQ(S, Folder.Storage.GetFileSize(Folder.CacheFile()));
        // The file is made at its full size before any metadata is written.
        const std::vector<std::string> vecLog = Logged.GetLog();
        std::vector<std::string> vecExpected = {"open " + Folder.CacheFile(),
                                                 "seek start " + std::to_string(S % (1u << 30))};
        for (uint32_t u = 0; u < S / (1u << 30); ++u)
            vecExpected.push_back("seek current 1073741824");
        vecExpected.push_back("end");
        ASSERT_LE(vecExpected.size(), vecLog.size());
        EXPECT_EQ(vecExpected, std::vector<std::string>(vecLog.begin(), vecLog.begin() + vecExpected.size())) << S;
        const cachetest::TCacheFileReport Report = Folder.Check();
        EXPECT_TRUE(Report.IsSound()) << S << Report.Text();
        EXPECT_EQ(132 + 40ull * Report.uMaxEntries + T, Report.uDataStart) << S;
    }
}

TEST_F(OneFileCacheTest, CompressionBlockThatBlocksCannotHoldIsRefused)
{
    for (uint32_t uCompression : {0x3000u, 0x1000u})
    {
        COneFileServer Server(cachetest::UniqueOneFileAppId(), 1, uCompression);
        Server.AddFile("a.bin", PatternBytes(50000, 9));
        Server.Publish();
        TMemoryFolder Folder;
        EXPECT_THROW(CCacheOneFileFixedBlock(Folder.sDir.c_str(), 1 << 20, B, Server.AppId(), 1, "alice", nullptr, true,
                                             Server.Environment(&Folder.Storage)),
                     Zarn::CCacheCorruptionException)
            << uCompression;
        EXPECT_EQ(Zarn::ICacheStorage::eMissing, Folder.Storage.GetPathKind(Folder.CacheFile())) << uCompression;
    }
}


// A file of six compression blocks kept out of the fixture's list, for tests that place
// extents by hand.
// A file the repair cannot mend in place (here cut inside its last block) is made anew, which
// needs a log-in to the content server and its manifest. The owner of the repair (the notice's
// Cancel) may end either wait: the repair then fails and the damaged file stays byte for byte
// as the repair's own dirty mark left it, so the next opening still finds it damaged and the
// user is asked again. Once the server answers, a repair makes the file new at its size.
TEST_F(OneFileCacheTest, ARepairAbortedAtTheLogInOrTheManifestLeavesTheDamagedFile)
{
    const uint32_t S = SizeFor(32);
    {
        CCacheOneFileFixedBlock(m_Folder.sDir.c_str(), S, B, m_uAppId, 1, "alice", nullptr, true,
                                m_Server.Environment(&m_Folder.Storage));
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
        uint32_t uUncached = 0;
        ReadAll(*pCache, "data\\big.bin", 0x10000, &uUncached);
    }
    const std::string sWhole = m_Folder.Storage.GetFileBytes(m_Folder.CacheFile());
    m_Folder.Storage.PutFile(m_Folder.CacheFile(), sWhole.substr(0, S - 100));
    {
        // What the repair writes before anything else: the dirty mark.
        std::unique_ptr<Zarn::ICacheFile> pFile =
            m_Folder.Storage.Open(m_Folder.CacheFile(), Zarn::ICacheStorage::eOpenUpdate);
        Zarn::CCacheDescBlock Desc(pFile.get());
        Desc.SetDirty();
        ASSERT_TRUE(Zarn::SeekCacheFile(pFile.get(), 0));
        Desc.Serialize(pFile.get());
    }
    const std::string sDamaged = m_Folder.Storage.GetFileBytes(m_Folder.CacheFile());
    const ICache::TCacheDesc Desc = Descriptor();
    const auto RunRepair = [&](const Zarn::TServerReadAbortPtr& pAbort) {
        CCacheOneFileFixedBlock::TEnvironment Env = m_Server.Environment(&m_Folder.Storage);
        Env.pReadAbort = pAbort;
        try
        {
            CCacheOneFileFixedBlock::Repair(m_Folder.sDir.c_str(), &Desc, "alice", m_uAppId, 1, true, Env);
        }
        catch (const std::exception& e)
        {
            return std::string(e.what());
        }
        return std::string();
    };

    // A log-in or a request that the abort does not end fails at the socket's limit instead.
    struct TSocketLimit
    {
        TSocketLimit() { common::SetSocketTimeoutMs(15000); }
        ~TSocketLimit() { common::SetSocketTimeoutMs(0); }
    } SocketLimit;
    m_Server.Peer().SetSessionTimeoutMs(120000);
    const struct
    {
        const char* szAt;
        tavonpeer::EContentAction eSilence;
    } aCases[] = {
        { "the log-in", tavonpeer::eContentSilentLogin },
        { "the manifest", tavonpeer::eContentSilentCommand },
    };
    size_t uSilenced = 0;
    for (const auto& Case : aCases)
    {
        SCOPED_TRACE(Case.szAt);
        // Each case from the damaged file, whatever the one before did to it.
        m_Folder.Storage.PutFile(m_Folder.CacheFile(), sDamaged);
        m_Server.Peer().PushScript(tavonpeer::SContentScript(Case.eSilence));
        const Zarn::TServerReadAbortPtr pAbort = std::make_shared<Zarn::CServerReadAbort>();
        std::future<std::string> Repair = std::async(std::launch::async, RunRepair, pAbort);
        EXPECT_TRUE(m_Server.Peer().WaitForSilencedCommands(++uSilenced, 30000)) << "the repair asked the server nothing";
        pAbort->Fire();
        ASSERT_EQ(std::future_status::ready, Repair.wait_for(std::chrono::seconds(30)));
        EXPECT_NE("", Repair.get()) << "an aborted repair was reported done";
        if (m_Folder.Storage.GetPathKind(m_Folder.CacheFile()) != Zarn::ICacheStorage::eRegularFile)
        {
            ADD_FAILURE() << "the aborted repair deleted the damaged file";
            continue;
        }
        EXPECT_TRUE(m_Folder.Storage.GetFileBytes(m_Folder.CacheFile()) == sDamaged) << "the damaged file changed";
        EXPECT_THROW(Open(), Zarn::CCacheCorruptionException);
    }

    EXPECT_EQ("", RunRepair(nullptr));
    EXPECT_EQ(S, m_Folder.Storage.GetFileSize(m_Folder.CacheFile()));
    ExpectSound();
    std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
    uint32_t uUncached = 0;
    EXPECT_TRUE(ReadAll(*pCache, "data\\big.bin", 0x10000, &uUncached) == m_Server.FileBytes("data\\big.bin"));
}

class OneFileCachePiecesTest : public OneFileCacheTest
{
protected:
    void SetUp() override
    {
        m_sSix = PatternBytes(6 * C, 6);
        m_Server.Content().AddFile("six.bin", m_sSix);
        m_Server.Content().AddFile("reslists\\start.lst",
                                   "data\\big.bin,40000,100000\nreadme.txt\ndata\\mid.bin,0,10\nnothere.bin,0,5\n");
        OneFileCacheTest::SetUp();
    }

    void Add(ICache& Cache, const char* szPath, const std::string& sFile, uint32_t uOffset, uint32_t uLen)
    {
        Cache.AddToCache(szPath, uOffset, uLen, reinterpret_cast<const uint8_t*>(sFile.data()) + uOffset);
    }

    std::string Read(ICache& Cache, const char* szPath, uint32_t uOffset, uint32_t uLen, uint32_t* puUncached)
    {
        std::vector<uint8_t> vecBuf(uLen + 1, 0xEE);
        uint32_t uRead = 0xFFFFFFFF;
        Cache.Read(szPath, uOffset, uLen, vecBuf.data(), &uRead, puUncached);
        EXPECT_EQ(0xEE, vecBuf[uLen]) << "nothing is written past the asked length";
        return std::string(reinterpret_cast<const char*>(vecBuf.data()), std::min(uRead, uLen));
    }

    static std::vector<std::pair<uint32_t, uint32_t>> Uncached(ICache& Cache, const char* szPath, uint32_t uOffset,
                                                               uint32_t uLen)
    {
        ICache::TUncachedList List;
        Cache.GetUncachedList(szPath, uOffset, uLen, List);
        std::vector<std::pair<uint32_t, uint32_t>> vec;
        for (const ICache::TUncachedRange& Range : List)
            vec.push_back({Range.uOffset, Range.uLen});
        return vec;
    }

    TCacheFileCheckOptions AnyChainOrder()
    {
        TCacheFileCheckOptions Options;
        Options.bRequireOffsetOrder = false;
        return Options;
    }

    std::string m_sSix;
};

TEST_F(OneFileCachePiecesTest, ReadAroundACachedExtentAsksOnlyForTheGaps)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
        Add(*pCache, "six.bin", m_sSix, C, C);
        typedef std::vector<std::pair<uint32_t, uint32_t>> TPairs;
        EXPECT_EQ((TPairs{{0, C}, {2 * C, C}}), Uncached(*pCache, "six.bin", 100, 3 * C - 100));
        EXPECT_EQ((TPairs{{0, C}}), Uncached(*pCache, "six.bin", 0, C)) << "a range ending where an extent starts";
        uint32_t uUncached = 0;
        EXPECT_TRUE(Read(*pCache, "six.bin", 100, 3 * C - 100, &uUncached) == m_sSix.substr(100, 3 * C - 100));
        EXPECT_EQ(2 * C - 100, uUncached);
        // The server's whole compression blocks were kept, the bytes before offset 100 too.
        EXPECT_TRUE(pCache->IsPresent("six.bin", 0, 3 * C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("six.bin", 3 * C, 3 * C));
        EXPECT_EQ((TPairs{{3 * C, 3 * C}}), Uncached(*pCache, "six.bin", 0, 6 * C));
        EXPECT_TRUE(Read(*pCache, "six.bin", 0, 6 * C, &uUncached) == m_sSix);
        EXPECT_EQ(3 * C, uUncached);
        EXPECT_TRUE(Read(*pCache, "six.bin", 5, 6 * C, &uUncached) == m_sSix.substr(5));
        EXPECT_EQ(0u, uUncached);
    }
    ExpectSound(AnyChainOrder());
}

TEST_F(OneFileCachePiecesTest, ReadEdgesOfFilesAndRanges)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
        const std::string sReadme = m_Server.FileBytes("readme.txt");
        const std::string sMid = m_Server.FileBytes("data\\mid.bin");
        typedef std::vector<std::pair<uint32_t, uint32_t>> TPairs;
        uint32_t uUncached = 0;

        // A small file is asked for whole, whatever part is read.
        EXPECT_EQ((TPairs{{0, 100}}), Uncached(*pCache, "readme.txt", 50, 10));
        EXPECT_TRUE(Read(*pCache, "readme.txt", 50, 1, &uUncached) == sReadme.substr(50, 1));
        EXPECT_EQ(1u, uUncached);
        EXPECT_TRUE(pCache->IsPresent("readme.txt", 0, 100));
        // Past the end: clipped; at or beyond it: nothing, and nothing missing.
        EXPECT_TRUE(Read(*pCache, "readme.txt", 90, 50, &uUncached) == sReadme.substr(90));
        EXPECT_EQ(0u, uUncached);
        EXPECT_TRUE(Read(*pCache, "readme.txt", 100, 10, &uUncached).empty());
        EXPECT_EQ(0u, uUncached);
        EXPECT_TRUE(pCache->IsPresent("readme.txt", 100, 10));
        EXPECT_FALSE(pCache->IsAnyPartPresent("readme.txt", 100, 10));
        EXPECT_TRUE(Uncached(*pCache, "readme.txt", 200, 10).empty());

        // Ten bytes inside the second compression block bring that whole block.
        EXPECT_TRUE(Read(*pCache, "data\\mid.bin", C + 5, 10, &uUncached) == sMid.substr(C + 5, 10));
        EXPECT_EQ(10u, uUncached);
        EXPECT_TRUE(pCache->IsPresent("data\\mid.bin", C, C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\mid.bin", 0, C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\mid.bin", 2 * C, C));
        EXPECT_TRUE(pCache->IsAnyPartPresent("data\\mid.bin", C - 1, 2));
        EXPECT_TRUE(pCache->IsAnyPartPresent("data\\mid.bin", 0, 3 * C));
        EXPECT_TRUE(Read(*pCache, "data\\mid.bin", C, C, &uUncached) == sMid.substr(C, C));
        EXPECT_EQ(0u, uUncached);

        // Paths the manifest lacks.
        std::vector<uint8_t> vecBuf(16);
        uint32_t uRead = 0;
        EXPECT_THROW(pCache->Read("nothere.bin", 0, 16, vecBuf.data(), &uRead, &uUncached),
                     Zarn::CCacheNotFoundException);
        EXPECT_FALSE(pCache->IsPresent("nothere.bin", 0, 16));
        EXPECT_FALSE(pCache->IsAnyPartPresent("nothere.bin", 0, 16));
        EXPECT_THROW(Uncached(*pCache, "nothere.bin", 0, 16), Zarn::CCacheNotFoundException);
        EXPECT_THROW(pCache->AddToCache("nothere.bin", 0, 16, vecBuf.data()), Zarn::CCacheNotFoundException);
        char szLoading[256] = "x";
        pCache->GetLoadInProgress(szLoading);
        EXPECT_STREQ("nothere.bin", szLoading) << "a failed read leaves its path for eviction to spare";
    }
    ExpectSound();
}

TEST_F(OneFileCachePiecesTest, PiecesInOrderMakeOneExtentOutOfOrderTwo)
{
    struct TCase
    {
        const char* szName;
        std::vector<uint32_t> vecOffsets;
        uint32_t uExtents;
    };
    const TCase aCases[] = {
        {"in order", {0, C, 2 * C}, 1},
        {"second first", {C, 0}, 2},
        {"gap then filled", {0, 2 * C, C}, 2},
        {"to the end of the file", {4 * C, 5 * C}, 1},
    };
    for (const TCase& Case : aCases)
    {
        TMemoryFolder Folder;
        {
            CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), SizeFor(64), B, m_uAppId, 1, "alice", nullptr, true,
                                          m_Server.Environment(&Folder.Storage));
            for (uint32_t uOffset : Case.vecOffsets)
                Add(Cache, "six.bin", m_sSix, uOffset, C);
            // A piece over what is held already is not stored a second time.
            Add(Cache, "six.bin", m_sSix, Case.vecOffsets[0], C);
            ICache::TCacheStatus Status;
            Cache.GetCacheStatus(&Status);
            EXPECT_EQ(4u * Case.vecOffsets.size(), Status.u32EntriesInUse) << Case.szName;
            for (uint32_t uOffset : Case.vecOffsets)
            {
                uint32_t uUncached = 0;
                EXPECT_TRUE(Read(Cache, "six.bin", uOffset, C, &uUncached) == m_sSix.substr(uOffset, C)) << Case.szName;
                EXPECT_EQ(0u, uUncached) << Case.szName;
            }
        }
        const cachetest::TCacheFileReport Report = Folder.Check(AnyChainOrder());
        EXPECT_TRUE(Report.IsSound()) << Case.szName << Report.Text();
        EXPECT_EQ(Case.uExtents, Report.uValidEntries) << Case.szName;
        EXPECT_EQ(4u * Case.vecOffsets.size(), Report.uReachableBlocks) << Case.szName;
    }
}

TEST_F(OneFileCachePiecesTest, EvictionFreesWholeExtentsAndMovesTheSearchKey)
{
    // Eight blocks: two extents of six.bin fill the cache; a third piece evicts the older.
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(8);
        Add(*pCache, "six.bin", m_sSix, 0, C);
        Add(*pCache, "six.bin", m_sSix, 2 * C, C);
        EXPECT_TRUE(pCache->IsPresent("six.bin", 0, C));
        Add(*pCache, "six.bin", m_sSix, 4 * C, C);
        EXPECT_FALSE(pCache->IsAnyPartPresent("six.bin", 0, C)) << "the least recently used extent went";
        EXPECT_TRUE(pCache->IsPresent("six.bin", 2 * C, C));
        EXPECT_TRUE(pCache->IsPresent("six.bin", 4 * C, C));
        ICache::TCacheStatus Status;
        pCache->GetCacheStatus(&Status);
        EXPECT_EQ(8u, Status.u32EntriesInUse);

        // Reading the older extent makes it the most recently used: the next add evicts the other.
        uint32_t uUncached = 0;
        EXPECT_TRUE(Read(*pCache, "six.bin", 2 * C, 10, &uUncached) == m_sSix.substr(2 * C, 10));
        Add(*pCache, "six.bin", m_sSix, 0, C);
        EXPECT_TRUE(pCache->IsPresent("six.bin", 2 * C, C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("six.bin", 4 * C, C));

        // Locked files stay whatever their age.
        Add(*pCache, "locked.dat", m_Server.FileBytes("locked.dat"), 0, C);
        Add(*pCache, "six.bin", m_sSix, 5 * C, C);
        EXPECT_TRUE(pCache->IsPresent("locked.dat", 0, C));
        // A piece as large as the whole cache cannot be had beside anything: not stored, and
        // nothing evicted for it.
        Add(*pCache, "data\\mid.bin", m_Server.FileBytes("data\\mid.bin"), 0, 2 * C);
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\mid.bin", 0, 2 * C));
        EXPECT_TRUE(pCache->IsPresent("six.bin", 5 * C, C));
        EXPECT_TRUE(pCache->IsPresent("locked.dat", 0, C));
        pCache->GetCacheStatus(&Status);
        EXPECT_EQ(8u, Status.u32EntriesInUse);
    }
    ExpectSound(AnyChainOrder());
}

TEST_F(OneFileCachePiecesTest, TenthAddWritesTheReplacementListNinthDoesNot)
{
    std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
    const uint64_t u64Lru = Zarn::CCacheFileLayout::LruOffset(64);
    const std::string sEmpty = m_Folder.Storage.GetBytes(m_Folder.CacheFile(), u64Lru, 20);
    for (uint32_t u = 0; u < 6; ++u)
        Add(*pCache, "six.bin", m_sSix, u * C, C);
    Add(*pCache, "data\\mid.bin", m_Server.FileBytes("data\\mid.bin"), 0, C);
    Add(*pCache, "data\\mid.bin", m_Server.FileBytes("data\\mid.bin"), 2 * C, C);
    // Stores nothing (held already): not counted.
    Add(*pCache, "data\\mid.bin", m_Server.FileBytes("data\\mid.bin"), 0, C);
    Add(*pCache, "locked.dat", m_Server.FileBytes("locked.dat"), 0, C);
    EXPECT_TRUE(m_Folder.Storage.GetBytes(m_Folder.CacheFile(), u64Lru, 20) == sEmpty) << "after nine adds";
    Add(*pCache, "locked.dat", m_Server.FileBytes("locked.dat"), C, C);
    EXPECT_FALSE(m_Folder.Storage.GetBytes(m_Folder.CacheFile(), u64Lru, 20) == sEmpty) << "after ten adds";
}

TEST_F(OneFileCachePiecesTest, EmptyingKeepsTheLayoutAndDropsEverything)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
        uint32_t uUncached = 0;
        ReadAll(*pCache, "data\\big.bin", 0x10000, &uUncached);
        ReadAll(*pCache, "readme.txt", 0x10000, &uUncached);
        pCache->FlushCache();
        ICache::TCacheStatus Status;
        pCache->GetCacheStatus(&Status);
        EXPECT_EQ(64u, Status.u32MaxEntries);
        EXPECT_EQ(B, Status.u32DataBlockSize);
        EXPECT_EQ(0u, Status.u32EntriesInUse);
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\big.bin", 0, 5 * C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("readme.txt", 0, 100));
        EXPECT_TRUE(ReadAll(*pCache, "readme.txt", 0x10000, &uUncached) == m_Server.FileBytes("readme.txt"));
        EXPECT_EQ(100u, uUncached);
    }
    ExpectSound();
}

TEST_F(OneFileCachePiecesTest, FileInformationAndStatus)
{
    std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
    ICache::TFileInfo Info;
    memset(&Info, 0xAB, sizeof(Info));
    const ICache::TFileInfo Before = Info;
    EXPECT_FALSE(pCache->GetFileInfo("nothere.bin", &Info));
    EXPECT_EQ(0, memcmp(&Before, &Info, sizeof(Info))) << "the record stays as it was";

    ASSERT_TRUE(pCache->GetFileInfo("data", &Info));
    EXPECT_EQ(1u, Info.uIsDir);
    EXPECT_EQ(2u, Info.uSize) << "a folder's number of entries";
    EXPECT_EQ(0u, Info.uReserved);
    ASSERT_TRUE(pCache->GetFileInfo("data\\mid.bin", &Info));
    EXPECT_EQ(0u, Info.uIsDir);
    EXPECT_EQ(3 * C, Info.uSize);
    EXPECT_STREQ("data\\mid.bin", Info.szName);
    for (uint32_t uTime : Info.u32Times)
        EXPECT_EQ(CMemoryCacheStorage::cuCreationTime, uTime);
    EXPECT_EQ(CMemoryCacheStorage::cuCreationTime, pCache->StatCacheFile("any path at all"));

    ICache::TCacheStatus Status;
    pCache->GetCacheStatus(&Status);
    EXPECT_EQ(1u, Status.u32CacheType);
    EXPECT_EQ(1u, Status.u32FileVersion);
    EXPECT_EQ(m_uAppId, Status.u32AppId);
    EXPECT_EQ(1u, Status.u32AppVersionId);
    EXPECT_EQ(SizeFor(64), Status.u32CacheFileSize);
    char szLoading[256] = "x";
    pCache->GetLoadInProgress(szLoading);
    EXPECT_STREQ("", szLoading);
    uint32_t uFileId = 99;
    EXPECT_TRUE(pCache->GetFileId("DATA\\MID.BIN", &uFileId)) << "paths are found whatever their case";
    EXPECT_FALSE(pCache->GetFileId("nothere.bin", &uFileId));
}

TEST_F(OneFileCacheTest, TwoThreadsReadingOneCacheEachGetTheirBytes)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
        std::string sBig;
        std::string sMid;
        uint32_t uUncachedBig = 0;
        uint32_t uUncachedMid = 0;
        std::thread Other([&] { sBig = ReadAll(*pCache, "data\\big.bin", 5000, &uUncachedBig); });
        sMid = ReadAll(*pCache, "data\\mid.bin", 7000, &uUncachedMid);
        Other.join();
        EXPECT_TRUE(sBig == m_Server.FileBytes("data\\big.bin"));
        EXPECT_TRUE(sMid == m_Server.FileBytes("data\\mid.bin"));
    }
    ExpectSound();
}


TEST_F(OneFileCacheTest, FailedWriteAbandonsTheAddAndTheReadStillDelivers)
{
    using cachetest::CFaultInjectingCacheStorage;
    const std::string sMid = m_Server.FileBytes("data\\mid.bin");
    // Storing [0, C) of mid.bin in an empty cache takes four writes: two into its run of four
    // consecutive blocks (the caller's ten bytes, then the rest), the four links in one, and
    // the directory entry.
    for (uint32_t k = 1; k <= 4; ++k)
    {
        TMemoryFolder Folder;
        CFaultInjectingCacheStorage Faulty(Folder.Storage);
        {
            CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), SizeFor(64), B, m_uAppId, 1, "alice", nullptr, true,
                                          m_Server.Environment(&Faulty));
            Faulty.FailCall(CFaultInjectingCacheStorage::eWrite, Faulty.GetCount(CFaultInjectingCacheStorage::eWrite) + k);
            std::vector<uint8_t> vecBuf(10);
            uint32_t uRead = 0;
            uint32_t uUncached = 0;
            Cache.Read("data\\mid.bin", 0, 10, vecBuf.data(), &uRead, &uUncached);
            EXPECT_EQ(10u, uRead) << k;
            EXPECT_TRUE(std::string(vecBuf.begin(), vecBuf.end()) == sMid.substr(0, 10)) << k;
            EXPECT_FALSE(Cache.IsAnyPartPresent("data\\mid.bin", 0, C)) << k << ": nothing of the add stays";
            ICache::TCacheStatus Status;
            Cache.GetCacheStatus(&Status);
            EXPECT_EQ(0u, Status.u32EntriesInUse) << k;

            // The cache goes on working: the same read stores the piece now.
            Cache.Read("data\\mid.bin", 0, 10, vecBuf.data(), &uRead, &uUncached);
            EXPECT_TRUE(Cache.IsPresent("data\\mid.bin", 0, C)) << k;
        }
        const cachetest::TCacheFileReport Report = Folder.Check();
        EXPECT_TRUE(Report.IsSound()) << k << Report.Text();
        EXPECT_EQ(4u, Report.uReachableBlocks) << k;
    }
}

// Blocks go back to the free list only after the entry that held them is gone, so a stop at
// any write in between leaves used blocks that no entry reaches (which the next opening
// frees), never a valid entry over blocks marked free that a later add would hand to another
// piece. Two steps give blocks back: an add abandoned after its entry was written (the write
// linking the file's earlier extent to it fails), and an eviction. The writer stops right
// after each write of the step in turn; the file as it was left, and the file after the next
// opening has read every file through it, are checked.
TEST_F(OneFileCacheTest, AStopWhileBlocksGoBackNeverLeavesAnEntryOverFreeBlocks)
{
    using cachetest::CFaultInjectingCacheStorage;
    using cachetest::CSimulatedCrash;
    struct TCase
    {
        const char* cszWhat;
        uint32_t uBlocks;
        std::vector<std::pair<std::string, uint32_t>> vecBefore;  // reads of 10 bytes that fill the cache
        std::pair<std::string, uint32_t> Step;                     // the read whose writes are swept
        uint32_t uFailAt;                                          // write of the step that fails, 0 for none
    };
    // The abandoned add: [C, 2C) of mid.bin is cached, so storing [0, C) writes its run of four
    // blocks (two writes), their links, its entry, and then the earlier extent's link to it,
    // the fifth write, which fails. The eviction: the cache is full when readme.txt comes.
    const std::vector<TCase> vecCases = {
        {"abandoned add", 64, {{"data\\mid.bin", C}}, {"data\\mid.bin", 0}, 5},
        {"eviction", 8, {{"data\\mid.bin", 0}, {"data\\big.bin", 0}}, {"readme.txt", 0}, 0},
    };
    for (const TCase& Case : vecCases)
    {
        uint32_t uStepWrites = 0;
        // The first round (0) runs the step whole and counts its writes.
        for (uint32_t uCrashAt = 0; uCrashAt <= uStepWrites; uCrashAt = uCrashAt == 0 ? Case.uFailAt + 1 : uCrashAt + 1)
        {
            SCOPED_TRACE(std::string(Case.cszWhat) + ", stopped after write " + std::to_string(uCrashAt) + " of the step");
            TMemoryFolder Folder;
            CFaultInjectingCacheStorage Faulty(Folder.Storage);
            bool bCrashed = false;
            {
                CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), SizeFor(Case.uBlocks), B, m_uAppId, 1, "alice", nullptr,
                                              true, m_Server.Environment(&Faulty));
                std::vector<uint8_t> vecBuf(10);
                uint32_t uRead = 0;
                uint32_t uUncached = 0;
                for (const auto& Before : Case.vecBefore)
                    Cache.Read(Before.first.c_str(), Before.second, 10, vecBuf.data(), &uRead, &uUncached);
                const uint32_t uBase = Faulty.GetCount(CFaultInjectingCacheStorage::eWrite);
                if (Case.uFailAt != 0)
                    Faulty.FailCall(CFaultInjectingCacheStorage::eWrite, uBase + Case.uFailAt);
                if (uCrashAt != 0)
                    Faulty.CrashAfterWrite(uBase + uCrashAt);
                try
                {
                    Cache.Read(Case.Step.first.c_str(), Case.Step.second, 10, vecBuf.data(), &uRead, &uUncached);
                }
                catch (const CSimulatedCrash&)
                {
                }
                bCrashed = Faulty.HasCrashed();
                if (uCrashAt == 0)
                {
                    uStepWrites = Faulty.GetCount(CFaultInjectingCacheStorage::eWrite) - uBase;
                    ASSERT_GT(uStepWrites, Case.uFailAt + 4) << "the step gives no blocks back";
                }
            }
            if (!bCrashed)
                continue;
            const cachetest::TCacheFileReport Left = Folder.Check(TCacheFileCheckOptions{false, false, false, false});
            for (const std::string& sProblem : Left.vecProblems)
                EXPECT_EQ(std::string::npos, sProblem.find("marked free")) << sProblem;

            {
                CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), m_uAppId, 1, "alice", nullptr, true,
                                              m_Server.Environment(&Folder.Storage));
                for (const std::string& sPath : m_Server.Paths())
                {
                    uint32_t uUncached = 0;
                    EXPECT_TRUE(ReadAll(Cache, sPath, 3000, &uUncached) == m_Server.FileBytes(sPath)) << sPath;
                }
            }
            TCacheFileCheckOptions AnyOrder;
            AnyOrder.bRequireOffsetOrder = false;
            const cachetest::TCacheFileReport Report = Folder.Check(AnyOrder);
            EXPECT_TRUE(Report.IsSound()) << Report.Text();
            if (HasFailure())
                return;
        }
    }
}

TEST_F(OneFileCacheTest, CloseThatCannotWriteNeverThrowsAndLeavesTheFileDirty)
{
    using cachetest::CFaultInjectingCacheStorage;
    {
        CFaultInjectingCacheStorage Faulty(m_Folder.Storage);
        std::unique_ptr<CCacheOneFileFixedBlock> pCache(
            new CCacheOneFileFixedBlock(m_Folder.sDir.c_str(), SizeFor(64), B, m_uAppId, 1, "alice", nullptr, true,
                                        m_Server.Environment(&Faulty)));
        uint32_t uUncached = 0;
        ReadAll(*pCache, "readme.txt", 100, &uUncached);
        Faulty.FailCall(CFaultInjectingCacheStorage::eSeek, Faulty.GetCount(CFaultInjectingCacheStorage::eSeek) + 1);
        EXPECT_NO_THROW(pCache.reset());
    }
    EXPECT_EQ(1u, Descriptor().eCacheState) << "left for the next opening to repair";
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Open();
        uint32_t uUncached = 0;
        EXPECT_TRUE(ReadAll(*pCache, "readme.txt", 100, &uUncached) == m_Server.FileBytes("readme.txt"));
    }
    EXPECT_EQ(0u, Descriptor().eCacheState);
    ExpectSound();
}


TEST_F(OneFileCachePiecesTest, PreloadReadsOneMissingPieceOfEachListedItem)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
        uint32_t uUncached = 0;
        Read(*pCache, "data\\big.bin", 40000, 1, &uUncached);
        // The list names a file the manifest lacks: the preload ends there, with what it read.
        EXPECT_THROW(pCache->PreLoadResourceLists({"start"}), Zarn::CCacheNotFoundException);
        EXPECT_TRUE(pCache->IsPresent("reslists\\start.lst", 0, 10)) << "the list itself is read through the cache";
        EXPECT_TRUE(pCache->IsPresent("data\\big.bin", C, 3 * C)) << "64 KiB after the cached block";
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\big.bin", 4 * C, C));
        EXPECT_TRUE(pCache->IsPresent("readme.txt", 0, 100));
        EXPECT_TRUE(pCache->IsPresent("data\\mid.bin", 0, C));
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\mid.bin", C, 2 * C));
        EXPECT_TRUE(Read(*pCache, "data\\big.bin", 0, 5 * C, &uUncached) == m_Server.FileBytes("data\\big.bin").substr(0, 5 * C));
    }
    ExpectSound(AnyChainOrder());
}

TEST_F(OneFileCachePiecesTest, ExtentWhoseBlocksAreNotConsecutiveReadsBackWhole)
{
    {
        std::unique_ptr<CCacheOneFileFixedBlock> pCache = Create(64);
        const std::string sMid = m_Server.FileBytes("data\\mid.bin");
        // Interleaved adds: six.bin's one extent lies in blocks 0-3, then 8-11, then 16-19.
        Add(*pCache, "six.bin", m_sSix, 0, C);
        Add(*pCache, "data\\mid.bin", sMid, 0, C);
        Add(*pCache, "six.bin", m_sSix, C, C);
        Add(*pCache, "data\\mid.bin", sMid, C, C);
        Add(*pCache, "six.bin", m_sSix, 2 * C, C);
        uint32_t uUncached = 0;
        const struct
        {
            uint32_t uOffset;
            uint32_t uLen;
        } aRanges[] = {{0, 3 * C}, {C - 100, 200}, {100, 2 * C}, {B - 1, 2 * B + 2}, {2 * C - 1, C + 1}, {5, 7}};
        for (const auto& Range : aRanges)
        {
            EXPECT_TRUE(Read(*pCache, "six.bin", Range.uOffset, Range.uLen, &uUncached) ==
                        m_sSix.substr(Range.uOffset, Range.uLen))
                << Range.uOffset << "+" << Range.uLen;
            EXPECT_EQ(0u, uUncached);
        }
        EXPECT_TRUE(Read(*pCache, "data\\mid.bin", 0, 2 * C, &uUncached) == sMid.substr(0, 2 * C));
    }
    const cachetest::TCacheFileReport Report = m_Folder.Check();
    EXPECT_TRUE(Report.IsSound()) << Report.Text();
    EXPECT_EQ(2u, Report.uValidEntries);
}

// A file of many extents, each made before the one in front of it.
class OneFileCacheManyExtentsTest : public OneFileCachePiecesTest
{
protected:
    void SetUp() override
    {
        m_sMany = PatternBytes(48 * C, 8);
        m_Server.Content().AddFile("many.bin", m_sMany);
        OneFileCachePiecesTest::SetUp();
    }

    std::string m_sMany;
};

TEST_F(OneFileCacheManyExtentsTest, ExtentsMadeBackwardsAreReadInOffsetOrder)
{
    // Around the number of extents a read sorts without taking heap memory.
    for (uint32_t uExtents : {2u, 16u, 17u, 24u})
    {
        TMemoryFolder Folder;
        const uint32_t uSpan = 2 * uExtents * C;
        {
            CCacheOneFileFixedBlock Cache(Folder.sDir.c_str(), SizeFor(200), B, m_uAppId, 1, "alice", nullptr, true,
                                          m_Server.Environment(&Folder.Storage));
            // Every other compression block, from the last to the first: one extent each.
            for (uint32_t u = uExtents; u-- > 0;)
                Add(Cache, "many.bin", m_sMany, 2 * u * C, C);
            std::vector<std::pair<uint32_t, uint32_t>> vecGaps;
            for (uint32_t u = 0; u < uExtents; ++u)
                vecGaps.push_back({(2 * u + 1) * C, C});
            EXPECT_EQ(vecGaps, Uncached(Cache, "many.bin", 0, uSpan)) << uExtents;
            uint32_t uUncached = 0;
            EXPECT_TRUE(Read(Cache, "many.bin", 0, uSpan, &uUncached) == m_sMany.substr(0, uSpan)) << uExtents;
            EXPECT_EQ(uExtents * C, uUncached) << uExtents;
            EXPECT_TRUE(Read(Cache, "many.bin", C / 2, uSpan - C, &uUncached) == m_sMany.substr(C / 2, uSpan - C))
                << uExtents;
            EXPECT_EQ(0u, uUncached) << uExtents;
        }
        const cachetest::TCacheFileReport Report = Folder.Check(AnyChainOrder());
        EXPECT_TRUE(Report.IsSound()) << uExtents << Report.Text();
    }
}

} // namespace
