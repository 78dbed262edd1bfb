// The one-file cache's version change, fix-up and resizing against the project's content
// server: what each keeps, drops and moves, checked through the cache's reads and the
// independent checker of the file.
#include "CacheFileChecker.h"
#include "CacheRecoveryFixture.h"
#include "CacheTestStorage.h"

#include "Common/Misc/ConfigDatabase.h"
#include "MorvaneProto/Client/Src/CacheBatBlock.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Common/Inc/ContentException.h"
#include "Support/TestSupport.h"

#include "CacheRefusal.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace cachetest;
using Zarn::CCacheOneFileFixedBlock;

namespace {

const uint32_t C = 0x8000;
const uint32_t B = cuRecoveryBlockSize;
const std::string csFolder = "M:\\recovery";

uint32_t WordAt(const std::string& s, uint64_t u64Offset)
{
    return Zarn::GetLittleEndianU32(reinterpret_cast<const uint8_t*>(s.data()) + u64Offset);
}

void PutWord(std::string& s, uint64_t u64Offset, uint32_t u)
{
    Zarn::PutLittleEndianU32(reinterpret_cast<uint8_t*>(&s[static_cast<size_t>(u64Offset)]), u);
}

// The descriptor of a file image marked dirty, its checksum made again.
void MarkDirty(std::string& sFile)
{
    CMemoryCacheStorage Memory;
    Memory.PutFile("M:\\d", sFile);
    std::unique_ptr<Zarn::ICacheFile> pFile = Memory.Open("M:\\d", Zarn::ICacheStorage::eOpenUpdate);
    Zarn::CCacheDescBlock Desc(pFile.get());
    Desc.SetDirty();
    Zarn::SeekCacheFile(pFile.get(), 0);
    Desc.Serialize(pFile.get());
    pFile->Close();
    sFile = Memory.GetFileBytes("M:\\d");
}

class CacheRecoveryTest : public testing::Test
{
protected:
    void SetUp() override { m_Memory.AddFolder(csFolder); }

    std::string Path() const { return Zarn::GetCacheFilePath(csFolder.c_str()); }
    std::string FileBytes() const { return m_Memory.GetFileBytes(Path()); }
    void PutFileBytes(const std::string& s) { m_Memory.PutFile(Path(), s); }

    std::unique_ptr<CCacheOneFileFixedBlock> Create(uint32_t uVersion, uint32_t uBlocks)
    {
        m_Server.Serve(uVersion);
        return std::unique_ptr<CCacheOneFileFixedBlock>(
            new CCacheOneFileFixedBlock(csFolder.c_str(), RecoveryCacheSize(uVersion, uBlocks), B, RecoveryAppId(),
                                        uVersion, "alice", nullptr, true, m_Server.Environment(m_Memory)));
    }

    std::unique_ptr<CCacheOneFileFixedBlock> Open(uint32_t uVersion, bool bWithCallback = true)
    {
        if (m_Server.ServedVersion() != uVersion)
            m_Server.Serve(uVersion);
        m_Callback = m_Rollover.Callback();
        return std::unique_ptr<CCacheOneFileFixedBlock>(
            new CCacheOneFileFixedBlock(csFolder.c_str(), RecoveryAppId(), uVersion, "alice",
                                        bWithCallback ? &m_Callback : nullptr, true, m_Server.Environment(m_Memory)));
    }

    Zarn::ICache::TCacheStatus Status(Zarn::ICache& Cache)
    {
        Zarn::ICache::TCacheStatus S;
        Cache.GetCacheStatus(&S);
        return S;
    }

    void ExpectReads(Zarn::ICache& Cache, uint32_t uVersion, const std::string& sPath, uint32_t uOffset, uint32_t uLen,
                     bool bFromCache)
    {
        uint32_t uUncached = 0;
        const std::string sGot = ReadThrough(Cache, sPath, uOffset, uLen, &uUncached);
        EXPECT_TRUE(sGot == PublishedFile(uVersion, sPath).substr(uOffset, uLen)) << sPath << " read wrong bytes";
        if (bFromCache)
            EXPECT_EQ(0u, uUncached) << sPath << " was not kept";
        else
            EXPECT_EQ(sGot.size(), uUncached) << sPath << " was kept";
    }

    void ExpectSoundFile()
    {
        const TCacheFileReport Report = CheckCacheFileBytes(FileBytes(), RecoveryCheckOptions());
        EXPECT_TRUE(Report.IsSound()) << Report.Text();
    }

    CRecoveryServer m_Server;
    CMemoryCacheStorage m_Memory;
    TRollover m_Rollover;
    CCacheOneFileFixedBlock::TRolloverCallback m_Callback;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Version change

TEST_F(CacheRecoveryTest, AnUpgradeWhoseTreeGrowsKeepsUnchangedFilesAndDropsChangedOnes)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "bin\\app.exe", 0, 4 * C);
        ReadThrough(*pCache, "data\\level2.pak", 0, 2 * C);
        ReadThrough(*pCache, "readme.txt", 0, 700);
    }
    const TPublishedVersion& V1 = RecoveryVersion(1);
    const TPublishedVersion& V2 = RecoveryVersion(2);
    ASSERT_GT(V2.uTreeSize, V1.uTreeSize + B);
    {
        auto pCache = Open(2);
        EXPECT_EQ(1u, m_Rollover.uCalls);
        EXPECT_EQ(1u, m_Rollover.uPrevious);
        const uint32_t k = (V2.uTreeSize - V1.uTreeSize + B - 1) / B;
        EXPECT_EQ(40u - k, Status(*pCache).u32MaxEntries);
        EXPECT_EQ(2u, Status(*pCache).u32AppVersionId);
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\level2.pak", 0, 4 * C));
        ExpectReads(*pCache, 2, "bin\\app.exe", 0, 3 * C + 1000, true);
        ExpectReads(*pCache, 2, "readme.txt", 0, 700, true);
        ExpectReads(*pCache, 2, "data\\level2.pak", 0, C, false);
    }
    ExpectSoundFile();
    // Opened again for the version it holds: no second change.
    auto pCache = Open(2);
    EXPECT_EQ(1u, m_Rollover.uCalls);
}

TEST_F(CacheRecoveryTest, AnUpgradeWhoseTreeShrinksGivesBlocksBackBeforeTheData)
{
    {
        auto pCache = Create(2, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, 5 * C);
        ReadThrough(*pCache, "readme.txt", 0, 700);
    }
    const TCacheFileReport Before = CheckCacheFileBytes(FileBytes(), RecoveryCheckOptions());
    {
        auto pCache = Open(3);
        const uint32_t uGiven = Status(*pCache).u32MaxEntries - 40;
        // As many blocks as the tree gave up room for, each with its own metadata.
        const uint32_t uRoom = RecoveryVersion(2).uTreeSize - RecoveryVersion(3).uTreeSize;
        EXPECT_EQ(uRoom / (B + 40), uGiven);
        ExpectReads(*pCache, 3, "data\\level1.pak", 0, 5 * C, true);
        ExpectReads(*pCache, 3, "readme.txt", 0, 700, true);
        ExpectReads(*pCache, 3, "bin\\app.exe", 0, C, false);
    }
    const TCacheFileReport After = CheckCacheFileBytes(FileBytes(), RecoveryCheckOptions());
    EXPECT_TRUE(After.IsSound()) << After.Text();
    EXPECT_EQ(Before.uDataStart - (After.uMaxEntries - Before.uMaxEntries) * B, After.uDataStart);
}

// The rule floor((T_old - T_new) / B) hands out a block for a tree that shrinks by one block
// and a few bytes, though the block's own metadata (40 bytes) does not fit in those bytes.
TEST_F(CacheRecoveryTest, ATreeShrinkingByJustOverABlockNeverOverlapsBlockZero)
{
    // Versions that differ by padding files alone, tuned until the trees differ by B plus
    // less than 40 bytes.
    const std::vector<TPublishedFile> vecFiles = {{"big.bin", VersionPattern(4 * C, 1), 0}};
    const TPublishedVersion Small = PublishVersion(1, vecFiles);
    auto Padded = [&](uint32_t uPads, uint32_t uTune) {
        std::vector<TPublishedFile> vecMore = vecFiles;
        for (uint32_t i = 0; i < uPads; ++i)
            vecMore.push_back({"pad" + std::to_string(i) + std::string(180, 'x'), "p", 0});
        vecMore.push_back({"tune" + std::string(uTune, 'y'), "t", 0});
        return PublishVersion(2, vecMore);
    };
    TPublishedVersion Large;
    bool bFound = false;
    for (uint32_t uPads = 1; uPads < 100 && !bFound; ++uPads)
    {
        if (Padded(uPads, 200).uTreeSize - Small.uTreeSize <= B)
            continue;
        for (uint32_t uTune = 1; uTune <= 200 && !bFound; ++uTune)
        {
            Large = Padded(uPads, uTune);
            const uint32_t uDiff = Large.uTreeSize - Small.uTreeSize;
            bFound = uDiff > B && uDiff - B < 40;
        }
    }
    ASSERT_TRUE(bFound) << "no pair of trees found";
    TPublishedVersion Shrunk = Small;
    Shrunk.uVersion = 3;

    m_Server.Serve(Large);
    {
        CCacheOneFileFixedBlock Cache(csFolder.c_str(),
                                      static_cast<uint32_t>(Zarn::CCacheFileLayout::CalculateDataStart(20, Large.uTreeSize) + 20 * B),
                                      B, RecoveryAppId(), 2, "alice", nullptr, true, m_Server.Environment(m_Memory));
        ReadThrough(Cache, "big.bin", 0, 4 * C);
    }
    m_Server.Serve(Shrunk);
    m_Server.Peer().SetPurgeReply(2, tavonpeer::Bytes{3});
    {
        m_Callback = m_Rollover.Callback();
        CCacheOneFileFixedBlock Cache(csFolder.c_str(), RecoveryAppId(), 3, "alice", &m_Callback, true,
                                      m_Server.Environment(m_Memory));
        uint32_t uUncached = 1;
        EXPECT_TRUE(ReadThrough(Cache, "big.bin", 0, 4 * C, &uUncached) == Shrunk.vecFiles[0]);
        EXPECT_EQ(0u, uUncached);
    }
    ExpectSoundFile();
}

// The cached manifest's update word asks for a check of the same version: a new manifest whose
// word is 2 is discarded; any other runs the upgrade with the purge list of the version held.
TEST_F(CacheRecoveryTest, TheSameVersionIsCheckedOnlyWhenItsManifestSaysSo)
{
    const std::vector<TPublishedFile> vecFiles = {{"a.bin", VersionPattern(2 * C, 1), 0},
                                                  {"b.bin", VersionPattern(2 * C, 2), 0}};
    const TPublishedVersion Held = PublishVersion(1, vecFiles, 1);
    struct TCase
    {
        uint32_t uServedState;
        bool bKept;
    };
    for (const TCase& Case : {TCase{2, true}, TCase{0, false}, TCase{1, false}})
    {
        SCOPED_TRACE(Case.uServedState);
        m_Memory.RemoveFile(Path());
        m_Server.Serve(Held);
        {
            CCacheOneFileFixedBlock Cache(csFolder.c_str(), 200000, B, RecoveryAppId(), 1, "alice", nullptr, true,
                                          m_Server.Environment(m_Memory));
            ReadThrough(Cache, "a.bin", 0, 2 * C);
        }
        TPublishedVersion Served = PublishVersion(1, vecFiles, Case.uServedState);
        Served.u32Fingerprint = Held.u32Fingerprint;
        m_Server.Serve(Served);
        m_Server.Peer().SetPurgeReply(1, tavonpeer::Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0});
        auto pCache = Open(1);
        EXPECT_EQ(0u, m_Rollover.uCalls);
        EXPECT_EQ(Case.bKept, pCache->IsPresent("a.bin", 0, 2 * C));
    }
}

// A server whose manifest is not the build it named at log-in: a new cache, a version change
// and a repair all refuse it before the file takes anything of it, with no assertion on the
// server's values.
TEST_F(CacheRecoveryTest, AManifestThatIsNotTheBuildTheServerNamedIsRefused)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, 2 * C);
    }
    const std::string sClean = FileBytes();
    std::string sDirty = sClean;
    MarkDirty(sDirty);
    struct TCase
    {
        const char* szWhat;
        const std::string* psBytes; // null: no file yet
        uint32_t uVersion;
    };
    for (const TCase& Case : {TCase{"new cache", nullptr, 1}, TCase{"version change", &sClean, 2},
                              TCase{"repair", &sDirty, 1}})
    {
        SCOPED_TRACE(Case.szWhat);
        if (Case.psBytes)
            PutFileBytes(*Case.psBytes);
        else
            m_Memory.RemoveFile(Path());
        TPublishedVersion Served = RecoveryVersion(Case.uVersion);
        Served.u32Fingerprint ^= 0x100;
        m_Server.Serve(Served);
        m_Callback = m_Rollover.Callback();
        EXPECT_THROW(
            {
                if (Case.psBytes)
                    CCacheOneFileFixedBlock(csFolder.c_str(), RecoveryAppId(), Case.uVersion, "alice", &m_Callback,
                                            true, m_Server.Environment(m_Memory));
                else
                    CCacheOneFileFixedBlock(csFolder.c_str(), RecoveryCacheSize(1, 40), B, RecoveryAppId(), 1, "alice",
                                            nullptr, true, m_Server.Environment(m_Memory));
            },
            Zarn::CCacheFingerPrintDoesNotMatchException);
        if (Case.psBytes)
        {
            Zarn::ICache::TCacheDesc Desc;
            ASSERT_TRUE(Zarn::ICache::GetCacheFileDescriptor(csFolder.c_str(), &Desc, m_Memory));
            EXPECT_EQ(1u, Desc.u32AppVersionId);
            ExpectSoundFile();
        }
        else
        {
            EXPECT_EQ(Zarn::ICacheStorage::eMissing, m_Memory.GetPathKind(Path()));
        }
        EXPECT_EQ(0u, m_Rollover.uCalls);
    }
}

// A clean file whose chain goes on to an entry no extent uses, as damage on the disk leaves it
// (the opening checks only where chains start): the version change that purges that file ends
// the chain there and keeps the rest, with no assertion on the file's values.
TEST_F(CacheRecoveryTest, AChainThatLeadsToAFreeEntryEndsThere)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level2.pak", 0, C);
        ReadThrough(*pCache, "readme.txt", 0, 700);
    }
    // level2's extent was stored first: entry 0. Entry 20 is free.
    std::string sFile = FileBytes();
    const uint64_t o0 = Zarn::CCacheFileLayout::DirectoryEntryOffset(0);
    ASSERT_EQ(0u, WordAt(sFile, o0 + 4));
    ASSERT_EQ(0u, WordAt(sFile, Zarn::CCacheFileLayout::DirectoryEntryOffset(20)) & 0xFFFF);
    PutWord(sFile, o0 + 16, 20);
    PutFileBytes(sFile);
    {
        auto pCache = Open(2);
        EXPECT_EQ(1u, m_Rollover.uCalls);
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\level2.pak", 0, C));
        ExpectReads(*pCache, 2, "readme.txt", 0, 700, true);
    }
    ExpectSoundFile();
}

TEST_F(CacheRecoveryTest, AVersionChangeWithoutARolloverCallbackIsRefused)
{
    Create(1, 40).reset();
    try
    {
        Open(2, false);
        ADD_FAILURE() << "opened";
    }
    catch (const Zarn::CCacheVersionException& e)
    {
        EXPECT_STREQ("Cache version is incorrect", e.what());
        EXPECT_EQ(21u, e.GetErrorCode());
    }
    Zarn::ICache::TCacheDesc Desc;
    ASSERT_TRUE(Zarn::ICache::GetCacheFileDescriptor(csFolder.c_str(), &Desc, m_Memory));
    EXPECT_EQ(1u, Desc.u32AppVersionId);
}

TEST_F(CacheRecoveryTest, ATreeGrowingIntoAFullCacheDropsOnlyWhatCannotMove)
{
    {
        auto pCache = Create(1, 24);
        ReadThrough(*pCache, "data\\level1.pak", 0, 5 * C);
        ReadThrough(*pCache, "readme.txt", 0, 700);
        ASSERT_GE(Status(*pCache).u32EntriesInUse, 21u);
    }
    {
        auto pCache = Open(2);
        EXPECT_GT(Status(*pCache).u32EntriesInUse, 0u);
    }
    ExpectSoundFile();
    const TRecoveryOutcome Outcome = ReopenAndCompare(m_Server, m_Memory, csFolder);
    EXPECT_EQ("", Outcome.sFailure);
    EXPECT_EQ(0u, Outcome.uCorruptBytes);
    EXPECT_GT(Outcome.uBytesFromCache, 0u);
}

// Local copies live in a real folder: the version change deletes what changed, never a
// user's configuration and never anything the manifest does not name.
TEST_F(CacheRecoveryTest, AnUpgradeDeletesLocalCopiesOfChangedFilesOnly)
{
    testsupport::CTempFolder Folder;
    CreateDirectoryA((Folder / "data").c_str(), nullptr);
    CreateDirectoryA((Folder / "cfg").c_str(), nullptr);
    ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "data\\level2.pak", "old copy"));
    ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "data\\level1.pak", "kept copy"));
    ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "cfg\\user.cfg", "mine"));
    Zarn::ICacheStorage& System = Zarn::ICacheStorage::System();
    m_Server.Serve(1);
    {
        CCacheOneFileFixedBlock Cache(Folder.Path().c_str(), RecoveryCacheSize(1, 30), B, RecoveryAppId(), 1, "alice",
                                      nullptr, true, m_Server.Environment(System));
    }
    m_Server.Serve(2);
    m_Callback = m_Rollover.Callback();
    {
        CCacheOneFileFixedBlock Cache(Folder.Path().c_str(), RecoveryAppId(), 2, "alice", &m_Callback, true,
                                      m_Server.Environment(System));
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((Folder / "data\\level2.pak").c_str()))
        << "the changed file's copy is still there, though it was not even cached";
    EXPECT_EQ("kept copy", testsupport::ReadFileBytes(Folder / "data\\level1.pak"));
    EXPECT_EQ("mine", testsupport::ReadFileBytes(Folder / "cfg\\user.cfg"));
}

// The cache folder moved away by another user while a version change runs, right before the
// copy of a changed file goes, and a link to the user's folder or another plain folder put in
// its place: the change stops with words that name the folder, and nothing of what took its
// place is deleted, nor the copy in the folder moved away.
TEST_F(CacheRecoveryTest, AVersionChangeDeletesNothingInWhatTookTheFoldersPlace)
{
    for (const bool bLink : {true, false})
    {
        SCOPED_TRACE(bLink ? "a link to the user's folder" : "another plain folder");
        testsupport::CTempFolder Root;
        testsupport::CTempFolder Documents;
        const std::string sApp = Root / "app";
        const std::string sMoved = Root / "app.moved";
        ASSERT_TRUE(CreateDirectoryA(sApp.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryA((sApp + "\\data").c_str(), nullptr));
        ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\data\\level2.pak", "old copy"));
        m_Server.Serve(1);
        {
            CCacheOneFileFixedBlock Cache(sApp.c_str(), RecoveryCacheSize(1, 30), B, RecoveryAppId(), 1, "alice",
                                          nullptr, true, m_Server.Environment(Zarn::ICacheStorage::System()));
        }
        m_Server.Serve(2);
        m_Rollover.uCalls = 0;
        m_Callback = m_Rollover.Callback();
        CFolderStepStorage Storage(CFolderStepStorage::eRemoveCall, "data\\level2.pak", [&] {
            ASSERT_TRUE(MoveFileA(sApp.c_str(), sMoved.c_str())) << GetLastError();
            const std::string sNew = bLink ? Documents.Path() : sApp;
            if (!bLink)
            {
                ASSERT_TRUE(CreateDirectoryA(sApp.c_str(), nullptr));
            }
            ASSERT_TRUE(CreateDirectoryA((sNew + "\\data").c_str(), nullptr));
            ASSERT_TRUE(testsupport::WriteFileBytes(sNew + "\\data\\level2.pak", "Dear Quill"));
            if (bLink)
            {
                ASSERT_TRUE(testsupport::MakeSymbolicLink(sApp, Documents.Path(), true));
            }
        });
        cachetest::ExpectRefusedNaming(
            [&] {
                CCacheOneFileFixedBlock Cache(sApp.c_str(), RecoveryAppId(), 2, "alice", &m_Callback, true,
                                              m_Server.Environment(Storage));
            },
            sApp, "the version change went on in what took the folder's place");
        EXPECT_TRUE(Storage.StepTaken());
        EXPECT_EQ(0u, m_Rollover.uCalls);
        EXPECT_EQ("Dear Quill", testsupport::ReadFileBytes(sApp + "\\data\\level2.pak"));
        EXPECT_EQ("old copy", testsupport::ReadFileBytes(sMoved + "\\data\\level2.pak"));
        if (bLink)
        {
            EXPECT_TRUE(testsupport::RemoveSymbolicLink(sApp));
        }
    }
}

TEST_F(CacheRecoveryTest, PurgeAllEmptiesTheCacheAndTheCopiesButUserFiles)
{
    testsupport::CTempFolder Folder;
    CreateDirectoryA((Folder / "bin").c_str(), nullptr);
    CreateDirectoryA((Folder / "cfg").c_str(), nullptr);
    ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "bin\\app.exe", "copy"));
    ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "cfg\\user.cfg", "mine"));
    ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "notes.txt", "not the application's"));
    Zarn::ICacheStorage& System = Zarn::ICacheStorage::System();
    m_Server.Serve(1);
    {
        CCacheOneFileFixedBlock Cache(Folder.Path().c_str(), RecoveryCacheSize(1, 30), B, RecoveryAppId(), 1, "alice",
                                      nullptr, true, m_Server.Environment(System));
        ReadThrough(Cache, "bin\\app.exe", 0, 4 * C);
    }
    m_Server.Serve(2);
    m_Server.Peer().SetPurgeReply(1, tavonpeer::Bytes{2});
    m_Callback = m_Rollover.Callback();
    {
        CCacheOneFileFixedBlock Cache(Folder.Path().c_str(), RecoveryAppId(), 2, "alice", &m_Callback, true,
                                      m_Server.Environment(System));
        Zarn::ICache::TCacheStatus S;
        Cache.GetCacheStatus(&S);
        EXPECT_EQ(0u, S.u32EntriesInUse);
        EXPECT_EQ(CCacheOneFileFixedBlock::CalculateMaxEntries(RecoveryCacheSize(1, 30), B, RecoveryVersion(2).uTreeSize),
                  S.u32MaxEntries);
        EXPECT_FALSE(Cache.IsAnyPartPresent("bin\\app.exe", 0, C));
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((Folder / "bin").c_str()));
    EXPECT_EQ("mine", testsupport::ReadFileBytes(Folder / "cfg\\user.cfg"));
    EXPECT_EQ("not the application's", testsupport::ReadFileBytes(Folder / "notes.txt"));
    const TCacheFileReport Report = CheckCacheFolder(System, Folder.Path());
    EXPECT_TRUE(Report.IsSound()) << Report.Text();
}

// A manifest comes from the network: a name that climbs out of the cache folder, or names a
// drive, is refused with the manifest before any path made from it reaches the file system.
TEST_F(CacheRecoveryTest, ManifestPathsThatLeaveTheCacheFolderAreRefused)
{
    for (const char* szName : {"..\\victim.txt", "a\\..\\..\\victim.txt", "c:\\victim.txt", "a\\ ..\\victim.txt"})
    {
        SCOPED_TRACE(szName);
        EXPECT_THROW(PublishVersion(1, {{szName, "x", 0}, {"plain.txt", "y", 0}}), Zarn::CManifestBinException);
    }
    // The same names from the server, past any publisher: a manifest published with a
    // harmless folder name whose bytes are then changed, its checksum made again. The cache
    // that would be made from it is refused before anything of it is written.
    for (const char* szName : {"..", "c:", ". ."})
    {
        SCOPED_TRACE(szName);
        const std::string sPlaceholder(strlen(szName), 'q');
        TPublishedVersion Version = PublishVersion(1, {{sPlaceholder + "\\victim.txt", "x", 0}, {"plain.txt", "y", 0}});
        const size_t uAt = Version.sManifest.find('\0' + sPlaceholder + '\0');
        ASSERT_NE(std::string::npos, uAt);
        ASSERT_EQ(std::string::npos, Version.sManifest.find('\0' + sPlaceholder + '\0', uAt + 1));
        Version.sManifest.replace(uAt + 1, sPlaceholder.size(), szName);
        std::string sSealed = Version.sManifest;
        PutWord(sSealed, 48, 0);
        PutWord(sSealed, 52, 0);
        PutWord(Version.sManifest, 52,
                static_cast<uint32_t>(adler32(0L, reinterpret_cast<const Bytef*>(sSealed.data()),
                                              static_cast<uInt>(sSealed.size()))));
        m_Server.Serve(Version);
        EXPECT_THROW(CCacheOneFileFixedBlock(csFolder.c_str(), RecoveryCacheSize(1, 30), B, RecoveryAppId(), 1, "alice",
                                             nullptr, true, m_Server.Environment(m_Memory)),
                     Zarn::CManifestBinException);
        EXPECT_EQ(Zarn::ICacheStorage::eMissing, m_Memory.GetPathKind(Path()));
    }
}

// ---------------------------------------------------------------------------------------------
// Fix-up

TEST_F(CacheRecoveryTest, ADirtyFileLosesOnlyTheExtentWhoseContentIsWrong)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, C);
        ReadThrough(*pCache, "data\\level1.pak", 2 * C, C);
        ReadThrough(*pCache, "bin\\app.exe", 0, 4 * C);
    }
    // level1's first extent was stored first: its first block is block 0.
    std::string sFile = FileBytes();
    const TCacheFileReport Clean = CheckCacheFileBytes(sFile, RecoveryCheckOptions());
    ASSERT_EQ(0u, WordAt(sFile, Zarn::CCacheFileLayout::DirectoryEntryOffset(0) + 12));
    ASSERT_EQ(0u, WordAt(sFile, Zarn::CCacheFileLayout::DirectoryEntryOffset(0) + 4));
    sFile[Clean.uDataStart + 5000] ^= 1;
    MarkDirty(sFile);
    PutFileBytes(sFile);
    {
        auto pCache = Open(1);
        EXPECT_FALSE(pCache->IsAnyPartPresent("data\\level1.pak", 0, C));
        EXPECT_TRUE(pCache->IsPresent("data\\level1.pak", 2 * C, C));
        EXPECT_TRUE(pCache->IsPresent("bin\\app.exe", 0, 3 * C + 1000));
        ExpectReads(*pCache, 1, "data\\level1.pak", 2 * C, C, true);
    }
    ExpectSoundFile();
}

// The server's tree may be larger than the one the file holds (the file was left by an older
// version): the fix-up must not write it over the first data blocks.
TEST_F(CacheRecoveryTest, AFixUpAgainstALargerTreeMovesTheDataFirst)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "readme.txt", 0, 700);
        ReadThrough(*pCache, "bin\\app.exe", 0, 4 * C);
    }
    std::string sFile = FileBytes();
    MarkDirty(sFile);
    PutFileBytes(sFile);
    Open(2).reset();
    ExpectSoundFile();
    const TRecoveryOutcome Outcome = ReopenAndCompare(m_Server, m_Memory, csFolder);
    EXPECT_EQ(2u, Outcome.uVersion);
    EXPECT_EQ("", Outcome.sFailure);
    EXPECT_EQ(0u, Outcome.uCorruptBytes);
    EXPECT_GT(Outcome.uBytesFromCache, 0u) << "the fix-up kept nothing";
}

TEST_F(CacheRecoveryTest, EntriesSharingABlockAreDroppedNotTheCache)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "readme.txt", 0, 700);
        ReadThrough(*pCache, "locked.dat", 0, C);
        ReadThrough(*pCache, "data\\level1.pak", 0, C);
    }
    std::string sFile = FileBytes();
    // Entry 2 (level1) claims entry 1's (locked.dat) first block.
    const uint64_t o1 = Zarn::CCacheFileLayout::DirectoryEntryOffset(1);
    const uint64_t o2 = Zarn::CCacheFileLayout::DirectoryEntryOffset(2);
    PutWord(sFile, o2 + 12, WordAt(sFile, o1 + 12));
    MarkDirty(sFile);
    PutFileBytes(sFile);
    {
        auto pCache = Open(1);
        ExpectReads(*pCache, 1, "readme.txt", 0, 700, true);
        ExpectReads(*pCache, 1, "locked.dat", 0, C, true);
        ExpectReads(*pCache, 1, "data\\level1.pak", 0, C, false);
    }
    ExpectSoundFile();
}

// An append that a crash cut short: the last block's link was written, the entry's new
// length was not. The extent stays at its recorded length.
TEST_F(CacheRecoveryTest, AnAppendCutShortKeepsTheExtentAtItsRecordedLength)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, 2 * C);
    }
    std::string sFile = FileBytes();
    const TCacheFileReport Clean = CheckCacheFileBytes(sFile, RecoveryCheckOptions());
    const uint32_t N = Clean.uMaxEntries;
    // Blocks 0..7 hold the extent; 8 and 9 are the cut append's.
    // (A table of 16-bit links keeps its end mark as 0xFFFF in the file.)
    ASSERT_EQ(0xFFFFu, WordAt(sFile, Zarn::CCacheFileLayout::BatEntryOffset(N, 7)) & 0xFFFF);
    PutWord(sFile, Zarn::CCacheFileLayout::BatEntryOffset(N, 7), 8);
    PutWord(sFile, Zarn::CCacheFileLayout::BatEntryOffset(N, 8), 9);
    MarkDirty(sFile);
    PutFileBytes(sFile);
    {
        auto pCache = Open(1);
        EXPECT_EQ(8u, Status(*pCache).u32EntriesInUse);
        ExpectReads(*pCache, 1, "data\\level1.pak", 0, 2 * C, true);
    }
    ExpectSoundFile();
}

// After a crash a key can name an entry that now holds another file's extent: the keys are
// rebuilt from the directory in every mode, so no file is served another's bytes.
class CacheFixUpModeTest : public CacheRecoveryTest, public testing::WithParamInterface<const char*>
{
};

TEST_P(CacheFixUpModeTest, StaleKeysNeverServeAnotherFilesBytes)
{
    const std::string sMode = GetParam();
    testsupport::CTempFolder Config;
    ASSERT_TRUE(testsupport::WriteFileBytes(Config / "TavonApp.cfg", "CacheFixUpMode=" + sMode + "\r\n"));
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", (Config / "TavonApp.cfg").c_str());
    _putenv(("DOVREL_CONFIG_FILE=" + (Config / "TavonApp.cfg")).c_str());
    if (common::CMainConfigDatabase::GetInstance()->GetValue("CacheFixUpMode") != sMode)
        GTEST_SKIP() << "the configuration of this process was loaded before the test";

    // A: level1 in entry 0 and its key saved. B: level2 in entry 0 instead.
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, C);
    }
    const std::string sA = FileBytes();
    m_Memory.RemoveFile(Path());
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level2.pak", 0, C);
    }
    std::string sMixed = FileBytes();
    const TCacheFileReport Report = CheckCacheFileBytes(sA, RecoveryCheckOptions());
    const uint64_t u64Tree = Zarn::CCacheFileLayout::FsTreeOffset(Report.uMaxEntries);
    sMixed.replace(static_cast<size_t>(u64Tree), Report.uFsTreeSize, sA, static_cast<size_t>(u64Tree), Report.uFsTreeSize);
    MarkDirty(sMixed);
    PutFileBytes(sMixed);
    {
        auto pCache = Open(1);
        EXPECT_TRUE(ReadThrough(*pCache, "data\\level1.pak", 0, C) == PublishedFile(1, "data\\level1.pak").substr(0, C));
        EXPECT_TRUE(ReadThrough(*pCache, "data\\level2.pak", 0, C) == PublishedFile(1, "data\\level2.pak").substr(0, C));
    }
    ExpectSoundFile();
}

INSTANTIATE_TEST_SUITE_P(Modes, CacheFixUpModeTest, testing::Values("full", "array_only", "disable"));

// The setting that skips content checks after an unclean end ("disable") does not reach the
// user's repair: that one always checks every cached byte.
TEST_F(CacheRecoveryTest, TheUsersRepairAlwaysVerifiesContent)
{
    testsupport::CTempFolder Config;
    ASSERT_TRUE(testsupport::WriteFileBytes(Config / "TavonApp.cfg", "CacheFixUpMode=disable\r\n"));
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", (Config / "TavonApp.cfg").c_str());
    _putenv(("DOVREL_CONFIG_FILE=" + (Config / "TavonApp.cfg")).c_str());
    if (common::CMainConfigDatabase::GetInstance()->GetValue("CacheFixUpMode") != "disable")
        GTEST_SKIP() << "the configuration of this process was loaded before the test";
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, C);
    }
    std::string sFile = FileBytes();
    sFile[CheckCacheFileBytes(sFile, RecoveryCheckOptions()).uDataStart + 10] ^= 4;
    PutFileBytes(sFile);
    Zarn::ICache::TCacheDesc Desc = Zarn::ICache::TCacheDesc();
    CCacheOneFileFixedBlock::Repair(csFolder.c_str(), &Desc, "alice", RecoveryAppId(), 1, true,
                                    m_Server.Environment(m_Memory));
    auto pCache = Open(1);
    EXPECT_FALSE(pCache->IsAnyPartPresent("data\\level1.pak", 0, C));
}

// ---------------------------------------------------------------------------------------------
// Resizing

TEST_F(CacheRecoveryTest, ResizingKeepsEveryCachedByteAndTheFileSize)
{
    struct TCase
    {
        uint32_t uBlocks;
        const char* szWhat;
    };
    const TCase aCases[] = {{60, "grow"}, {41, "grow by one block"}, {39, "shrink by one block"}, {20, "shrink by half"}};
    for (const TCase& Case : aCases)
    {
        SCOPED_TRACE(Case.szWhat);
        m_Memory.RemoveFile(Path());
        {
            auto pCache = Create(1, 40);
            ReadThrough(*pCache, "data\\level2.pak", 0, 2 * C);
            ReadThrough(*pCache, "readme.txt", 0, 700);
            ReadThrough(*pCache, "data\\level1.pak", 0, 3 * C);
            pCache->ResizeCache(RecoveryCacheSize(1, Case.uBlocks));
            EXPECT_EQ(Case.uBlocks, Status(*pCache).u32MaxEntries);
            EXPECT_EQ(RecoveryCacheSize(1, Case.uBlocks), Status(*pCache).u32CacheFileSize);
            EXPECT_LE(Status(*pCache).u32EntriesInUse, Case.uBlocks);
            if (Case.uBlocks >= 21)
                ExpectReads(*pCache, 1, "data\\level2.pak", 0, 2 * C, true);
            ExpectReads(*pCache, 1, "data\\level1.pak", 0, 3 * C, true);
        }
        EXPECT_EQ(RecoveryCacheSize(1, Case.uBlocks), m_Memory.GetFileSize(Path()));
        ExpectSoundFile();
    }
}

TEST_F(CacheRecoveryTest, ShrinkingEvictsInUseOrderSparingNothing)
{
    auto pCache = Create(1, 40);
    ReadThrough(*pCache, "locked.dat", 0, C);          // least recently used, and locked
    ReadThrough(*pCache, "data\\level1.pak", 0, 2 * C);
    ReadThrough(*pCache, "readme.txt", 0, 700);
    pCache->ResizeCache(RecoveryCacheSize(1, 10));
    EXPECT_FALSE(pCache->IsAnyPartPresent("locked.dat", 0, C));
    ExpectReads(*pCache, 1, "data\\level1.pak", 0, 2 * C, true);
    ExpectReads(*pCache, 1, "readme.txt", 0, 700, true);
    pCache.reset();
    ExpectSoundFile();
}

// Entries and blocks at the end of the tables move into free places below N'; a file's chain
// of several extents keeps its links and its key.
TEST_F(CacheRecoveryTest, ShrinkingMovesEntriesAndBlocksFromTheEndOfTheTables)
{
    auto pCache = Create(2, 40);
    std::vector<std::string> vecPaths;
    for (int i = 0; i < 30; ++i)
        vecPaths.push_back("extra\\a-rather-long-file-name-that-makes-the-tree-grow-" + std::to_string(i) + ".txt");
    for (const std::string& sPath : vecPaths)
        ReadThrough(*pCache, sPath, 0, 1000);
    // A file of two extents, the later part cached first, made last: its entries are the
    // highest.
    ReadThrough(*pCache, "data\\level1.pak", C, C);
    ReadThrough(*pCache, "data\\level1.pak", 0, C);
    pCache->ResizeCache(RecoveryCacheSize(2, 12));
    EXPECT_EQ(12u, Status(*pCache).u32MaxEntries);
    ExpectReads(*pCache, 2, "data\\level1.pak", 0, 2 * C, true);
    for (size_t u = 26; u < vecPaths.size(); ++u)
        ExpectReads(*pCache, 2, vecPaths[u], 0, static_cast<uint32_t>(PublishedFile(2, vecPaths[u]).size()), true);
    pCache.reset();
    ExpectSoundFile();
}

TEST_F(CacheRecoveryTest, ResizeLimits)
{
    auto pCache = Create(1, 40);
    const std::string sBefore = FileBytes();
    pCache->ResizeCache(RecoveryCacheSize(1, 40) + B / 2);
    EXPECT_EQ(RecoveryCacheSize(1, 40), Status(*pCache).u32CacheFileSize) << "same block count, yet changed";
    try
    {
        pCache->ResizeCache(RecoveryCacheSize(1, 9));
        ADD_FAILURE() << "9 blocks accepted";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("Resize request is too small", e.what());
    }
    EXPECT_EQ(40u, Status(*pCache).u32MaxEntries);
    pCache->ResizeCache(RecoveryCacheSize(1, 10));
    EXPECT_EQ(10u, Status(*pCache).u32MaxEntries);
}

// After a tree grew the data starts later than a fresh layout would put it (the blocks given
// up carry no metadata any more); growing by one block then moves the blocks toward the start
// of the file, which must go from the first block up.
TEST_F(CacheRecoveryTest, GrowingAfterATreeGrewCopiesTowardTheStart)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, 2 * C);
        ReadThrough(*pCache, "readme.txt", 0, 700);
    }
    {
        auto pCache = Open(2);
        const TCacheFileReport Before = CheckCacheFileBytes(FileBytes(), RecoveryCheckOptions());
        const uint32_t N = Status(*pCache).u32MaxEntries;
        pCache->ResizeCache(RecoveryCacheSize(2, N + 1));
        const TCacheFileReport After = CheckCacheFileBytes(FileBytes(), RecoveryCheckOptions());
        EXPECT_LT(After.uDataStart, Before.uDataStart) << "the case this test is for did not arise";
        ExpectReads(*pCache, 2, "data\\level1.pak", 0, 2 * C, true);
        ExpectReads(*pCache, 2, "readme.txt", 0, 700, true);
    }
    ExpectSoundFile();
}

// A resize that fails on the way has blocks in new places under old tables: the object must
// not serve from them, and the next opening repairs the file.
TEST_F(CacheRecoveryTest, AFailedResizeLeavesTheObjectUnusableAndTheFileRepairable)
{
    for (uint32_t uFailAt : {1u, 5u, 20u})
    {
        SCOPED_TRACE("write " + std::to_string(uFailAt) + " of the resize fails");
        m_Memory.RemoveFile(Path());
        Create(1, 40).reset();
        CFaultInjectingCacheStorage Faulty(m_Memory);
        m_Server.Serve(1);
        {
            m_Callback = m_Rollover.Callback();
            CCacheOneFileFixedBlock Cache(csFolder.c_str(), RecoveryAppId(), 1, "alice", &m_Callback, true,
                                          m_Server.Environment(Faulty));
            ReadThrough(Cache, "data\\level1.pak", 0, 5 * C);
            ReadThrough(Cache, "bin\\app.exe", 0, 2 * C);
            Faulty.FailCall(CFaultInjectingCacheStorage::eWrite, Faulty.GetCount(CFaultInjectingCacheStorage::eWrite) + uFailAt);
            EXPECT_ANY_THROW(Cache.ResizeCache(RecoveryCacheSize(1, 60)));
            // Nothing comes from the blocks any more; reads still get the server's bytes.
            EXPECT_FALSE(Cache.IsAnyPartPresent("data\\level1.pak", 0, 5 * C));
            ExpectReads(Cache, 1, "data\\level1.pak", 0, C, false);
        }
        Zarn::ICache::TCacheDesc Desc;
        ASSERT_TRUE(Zarn::ICache::GetCacheFileDescriptor(csFolder.c_str(), &Desc, m_Memory));
        EXPECT_EQ(1u, Desc.eCacheState) << "left clean";
        const TRecoveryOutcome Outcome = ReopenAndCompare(m_Server, m_Memory, csFolder);
        EXPECT_EQ("", Outcome.sFailure);
        EXPECT_EQ(0u, Outcome.uCorruptBytes);
        for (const std::string& sProblem : Outcome.vecCheckerProblems)
            ADD_FAILURE() << sProblem;
    }
}

// ---------------------------------------------------------------------------------------------
// The content server reached only when needed

// The connection is made when the opening first needs the server (a repair fetches its
// answers while it reads the file). One that cannot be made still fails the opening with what
// making it threw, clean file or dirty, and the file is left as it was found.
TEST_F(CacheRecoveryTest, AServerThatCannotBeReachedFailsTheOpeningAndLeavesTheFileAsItWas)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, 2 * C);
        ReadThrough(*pCache, "bin\\app.exe", 0, C);
    }
    const std::string sClean = FileBytes();
    std::string sDirty = sClean;
    MarkDirty(sDirty);
    Zarn::CCacheOneFileFixedBlock::TEnvironment Env = m_Server.Environment(m_Memory);
    uint32_t uAttempts = 0;
    Env.fnConnect = [&uAttempts](const std::string&, uint32_t, uint32_t,
                                 HANDLE) -> std::unique_ptr<Zarn::CContentServerConnection> {
        ++uAttempts;
        throw std::runtime_error("Content Server rejected login");
    };
    struct TCase
    {
        const char* szWhat;
        const std::string* psBytes;
    };
    for (const TCase& Case : {TCase{"clean", &sClean}, TCase{"dirty", &sDirty}})
    {
        PutFileBytes(*Case.psBytes);
        uAttempts = 0;
        std::string sFailure;
        try
        {
            CCacheOneFileFixedBlock Cache(csFolder.c_str(), RecoveryAppId(), 1, "alice", nullptr, true, Env);
        }
        catch (const std::runtime_error& e)
        {
            sFailure = e.what();
        }
        EXPECT_EQ("Content Server rejected login", sFailure) << Case.szWhat;
        EXPECT_EQ(1u, uAttempts) << Case.szWhat;
        EXPECT_TRUE(FileBytes() == *Case.psBytes) << Case.szWhat << ": the file changed";
    }
    // With the server back, the dirty file is repaired and keeps what it had.
    PutFileBytes(sDirty);
    auto pCache = Open(1);
    ExpectReads(*pCache, 1, "data\\level1.pak", 0, 2 * C, true);
}

// A repair writes the tables back; closing then writes only the descriptor. Whatever changes
// the tables after that (a read that stores, a touch of the replacement order) must still
// reach the file when the cache closes.
TEST_F(CacheRecoveryTest, ChangesAfterARepairReachTheFileAtClose)
{
    {
        auto pCache = Create(1, 40);
        ReadThrough(*pCache, "data\\level1.pak", 0, 2 * C);
    }
    std::string sFile = FileBytes();
    MarkDirty(sFile);
    PutFileBytes(sFile);
    {
        auto pCache = Open(1);
        ReadThrough(*pCache, "bin\\app.exe", 0, 3 * C);
        ReadThrough(*pCache, "data\\level1.pak", 0, C);
    }
    ExpectSoundFile();
    const std::string sAfter = FileBytes();
    auto pCache = Open(1);
    EXPECT_EQ(0u, WordAt(sAfter, 20)) << "closed dirty";
    ExpectReads(*pCache, 1, "bin\\app.exe", 0, 3 * C, true);
    ExpectReads(*pCache, 1, "data\\level1.pak", 0, 2 * C, true);
}
