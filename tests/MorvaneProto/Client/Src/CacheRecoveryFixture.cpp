/*
 * Publishes three versions of a small application, runs a cache through a fixed course of reads, a
 * flush, resizes and version changes, and can later reopen the folder and compare what it serves
 * with what was published. The versions are built once per process and shared by the server, the
 * size calculation and the comparison. RunRecoveryWorkload leaves a cache file behind;
 * ReopenAndCompare finds which version that file holds, has the server serve it, opens or
 * recreates the cache, and reads each file through it. The server must be serving a version before
 * a cache of that version is opened.
 */
#include "CacheRecoveryFixture.h"

#include "CacheFileChecker.h"
#include "CacheTestStorage.h"

#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"
#include "Support/ContentBuilder.h"
#include "Support/FixedTicketSource.h"
#include "Support/RecordBuilders.h"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace cachetest {

// Distinct bytes at every offset, different for each seed, so a byte out of place shows.
std::string VersionPattern(uint32_t uSize, uint32_t uSeed)
{
    std::string s(uSize, '\0');
    uint32_t x = uSeed * 2654435761u + 12345;
    for (uint32_t u = 0; u < uSize; ++u)
    {
        x = x * 1103515245u + 12345;
        s[u] = static_cast<char>((x >> 16) ^ u ^ (u >> 8));
    }
    return s;
}

namespace {

const uint32_t C = 0x8000;
const char* const cszUser = "alice";

// Version 2 changes level2.pak and adds 120 files; version 3 drops those files again, keeps the
// new level2.pak and changes app.exe. The changes pick files by their position in vecBase, so its
// order matters: 0 is app.exe and 2 is level2.pak.
std::vector<TPublishedVersion> BuildVersions()
{
    struct TFile
    {
        std::string sPath;
        uint32_t uSize;
        uint32_t uSeed;
        uint32_t uFlags;
    };
    const std::vector<TFile> vecBase = {
        {"bin\\app.exe", 3 * C + 1000, 1, 0},
        {"data\\level1.pak", 5 * C, 2, 0},
        {"data\\level2.pak", 4 * C + 10, 3, 0},
        {"readme.txt", 700, 4, 0},
        {"cfg\\user.cfg", 300, 5, testcontent::CContentBuilder::cuUserConfigFile},
        {"locked.dat", C, 6, testcontent::CContentBuilder::cuLocked},
    };
    std::vector<TFile> vecExtra;
    // Sizes run from 40 to 159 bytes and seeds from 100 to 219, clear of the seeds the base files
    // use in any version, so no two files of a version share a pattern.
    for (uint32_t u = 0; u < 120; ++u)
        vecExtra.push_back({"extra\\a-rather-long-file-name-that-makes-the-tree-grow-" + std::to_string(u) + ".txt",
                            40 + u, 100 + u, 0});

    std::vector<TPublishedVersion> vecVersions;
    for (uint32_t uVersion = 1; uVersion <= 3; ++uVersion)
    {
        std::vector<TFile> vecFiles = vecBase;
        if (uVersion == 2)
        {
            vecFiles[2].uSeed = 13; // level2.pak changes
            vecFiles.insert(vecFiles.end(), vecExtra.begin(), vecExtra.end());
        }
        if (uVersion == 3)
        {
            // Same seed as in version 2, so level2.pak stays as it was there and the purge list
            // for version 3 needs to name just app.exe.
            vecFiles[2].uSeed = 13;
            vecFiles[0].uSeed = 21; // app.exe changes
        }
        std::vector<TPublishedFile> vecPublished;
        for (const TFile& File : vecFiles)
            vecPublished.push_back({File.sPath, VersionPattern(File.uSize, File.uSeed), File.uFlags});
        vecVersions.push_back(PublishVersion(uVersion, vecPublished));
    }
    // What changed, in the numbering of the version before.
    auto IdOf = [](const TPublishedVersion& Version, const std::string& sPath) {
        for (uint32_t u = 0; u < Version.vecPaths.size(); ++u)
            if (Version.vecPaths[u] == sPath)
                return u;
        throw std::runtime_error("no such file");
    };
    // Ids belong to one version's content, so the changed file is looked up in the older version,
    // whose numbering the purge list uses. Version 1 has no predecessor and keeps an empty list.
    vecVersions[1].vecPurgeOfPrevious = {IdOf(vecVersions[0], "data\\level2.pak")};
    vecVersions[2].vecPurgeOfPrevious = {IdOf(vecVersions[1], "bin\\app.exe")};
    return vecVersions;
}

uint64_t FileSizeOf(Zarn::ICacheStorage& Storage, const std::string& sPath)
{
    // In-memory storage knows its own sizes; for other storage the path is taken as one of the
    // system's files, and a file whose attributes cannot be read counts as 0 bytes.
    if (CMemoryCacheStorage* pMemory = dynamic_cast<CMemoryCacheStorage*>(&Storage))
        return pMemory->GetFileSize(sPath);
    WIN32_FILE_ATTRIBUTE_DATA Data;
    if (!GetFileAttributesExA(sPath.c_str(), GetFileExInfoStandard, &Data))
        return 0;
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // High 1 and low 0 give 4294967296.
    return (static_cast<uint64_t>(Data.nFileSizeHigh) << 32) | Data.nFileSizeLow;
}

} // namespace

TCacheFileCheckOptions RecoveryCheckOptions()
{
    TCacheFileCheckOptions Options;
    // Pieces are stored in the order they are read, and eviction can bring an earlier piece back
    // after a later one, so offset order cannot be demanded here.
    Options.bRequireOffsetOrder = false;
    return Options;
}

TCacheFileReport CheckCacheFolder(Zarn::ICacheStorage& Storage, const std::string& sFolder, bool bWhole)
{
    const std::string sPath = Zarn::GetCacheFilePath(sFolder.c_str());
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open(sPath, Zarn::ICacheStorage::eOpenRead);
    TCacheFileReport Report;
    if (!pFile)
    {
        Report.vecProblems.push_back("the cache file cannot be opened");
        return Report;
    }
    TCacheFileCheckOptions Options = RecoveryCheckOptions();
    // The reduced check leaves out file size, search keys, directory chains and the replacement
    // list. ReopenAndCompare uses it to count valid entries before the cache has been opened, and
    // the whole check once a cache has been opened and closed.
    if (!bWhole)
    {
        Options.bCheckFileSize = false;
        Options.bCheckSearchKeys = false;
        Options.bCheckDirectoryChains = false;
        Options.bCheckReplacementList = false;
    }
    return CheckCacheFile(pFile.get(), FileSizeOf(Storage, sPath), Options);
}

namespace {

void ReadRange(Zarn::ICache& Cache, const char* cszFile, uint32_t uOffset, uint32_t uLen)
{
    // Bytes and counts are dropped: the workload reads for what the cache does to its file, and
    // ReopenAndCompare checks contents later.
    std::vector<uint8_t> vecBuf(uLen);
    uint32_t uRead = 0;
    uint32_t uUncached = 0;
    Cache.Read(cszFile, uOffset, uLen, vecBuf.data(), &uRead, &uUncached);
}

void ReadWhole(Zarn::ICache& Cache, const char* cszFile)
{
    // Six compression blocks exceed the largest published file, level1.pak with five, so one read
    // reaches the end of each. A larger file added to BuildVersions would be read in part.
    ReadRange(Cache, cszFile, 0, 6 * C);
}

void NoRollover(void*, const std::string&, uint32_t, uint32_t) {}

} // namespace

// The builder chooses the file ids, and its contents come back indexed by id. The paths are
// therefore placed by id too, so that one index gives both name and bytes in a published version.
// A file the builder does not know, or an id beyond the contents, throws.
TPublishedVersion PublishVersion(uint32_t uVersion, const std::vector<TPublishedFile>& vecFiles, uint32_t uUpdateState)
{
    testcontent::CContentBuilder Builder(RecoveryAppId(), uVersion);
    Builder.SetUpdateState(uUpdateState);
    Builder.SetFingerPrint(0x5EED0000u + uVersion);
    for (const TPublishedFile& File : vecFiles)
        Builder.AddFile(File.sPath, File.sContent, File.uFlags);
    TPublishedVersion Published;
    Published.uVersion = uVersion;
    Published.sManifest = Builder.BuildManifest();
    // Must equal the fingerprint given to the builder above, because the server announces this
    // value alongside the manifest; version 2 has 0x5EED0002 in both places.
    Published.u32Fingerprint = 0x5EED0000u + uVersion;
    Published.sChecksumTable = Builder.BuildChecksumTable();
    Published.vecFiles = Builder.GetFileContents();
    Published.vecPaths.resize(Published.vecFiles.size());
    for (const TPublishedFile& File : vecFiles)
    {
        uint32_t uId = 0;
        if (!Builder.GetFileId(File.sPath, uId) || uId >= Published.vecPaths.size())
            throw std::runtime_error("content builder lost a file");
        Published.vecPaths[uId] = File.sPath;
    }
    // The tree is built just to learn its size in the cache file, which RecoveryCacheSize needs.
    Zarn::CCacheFileFixedFsTree Tree(Published.sManifest.data(), static_cast<uint32_t>(Published.sManifest.size()));
    Published.uTreeSize = Tree.GetImageSize();
    return Published;
}

// The id is settled on the first call. A process that finds the variable set takes its id from
// there; otherwise it makes one from its process id and sets the variable, so child processes
// started afterwards with its environment work on the same application.
uint32_t RecoveryAppId()
{
    static const uint32_t s_uAppId = [] {
        char szValue[32] = "";
        if (GetEnvironmentVariableA("TAVON_RECOVERY_APP_ID", szValue, sizeof(szValue)) > 0)
            return static_cast<uint32_t>(strtoul(szValue, nullptr, 10));
        // Process 1234 gives 3900001234. The highest possible value, 3999999999, still fits in 32
        // bits and lies above the range of UniqueOneFileAppId.
        const uint32_t uAppId = 3900000000u + GetCurrentProcessId() % 100000000u;
        SetEnvironmentVariableA("TAVON_RECOVERY_APP_ID", std::to_string(uAppId).c_str());
        return uAppId;
    }();
    return s_uAppId;
}

// Built on the first call and kept until the process ends, so references handed out by the
// functions below stay valid. BuildVersions must not call back into this function or those below
// while the list is being built, which is why it looks up ids with a lambda of its own.
const std::vector<TPublishedVersion>& RecoveryVersions()
{
    static const std::vector<TPublishedVersion> s_vecVersions = BuildVersions();
    return s_vecVersions;
}

const TPublishedVersion& RecoveryVersion(uint32_t uVersion)
{
    // Versions count from 1. Version 0 wraps to a huge index, and at() throws for it as for any
    // version past the last.
    return RecoveryVersions().at(uVersion - 1);
}

uint32_t PublishedFileId(uint32_t uVersion, const std::string& sPath)
{
    const TPublishedVersion& Version = RecoveryVersion(uVersion);
    for (uint32_t u = 0; u < Version.vecPaths.size(); ++u)
        if (Version.vecPaths[u] == sPath)
            return u;
    throw std::runtime_error("no such file: " + sPath);
}

const std::string& PublishedFile(uint32_t uVersion, const std::string& sPath)
{
    return RecoveryVersion(uVersion).vecFiles[PublishedFileId(uVersion, sPath)];
}

std::string ReadThrough(Zarn::ICache& Cache, const std::string& sPath, uint32_t uOffset, uint32_t uLen,
                        uint32_t* puUncached)
{
    std::string sBuf(uLen, '\0');
    uint32_t uRead = 0;
    uint32_t uUncached = 0;
    Cache.Read(sPath.c_str(), uOffset, uLen, reinterpret_cast<uint8_t*>(&sBuf[0]), &uRead, &uUncached);
    // Cut to what was read, so a short read shows as a shorter string instead of trailing zero
    // bytes.
    sBuf.resize(uRead);
    if (puUncached != nullptr)
        *puUncached = uUncached;
    return sBuf;
}

// The size of a cache with exactly uBlocks blocks: where the data starts for that many blocks and
// this version's tree, plus the blocks. The sum is made in 64 bits and then narrowed, so it has to
// stay below 4 GiB.
uint32_t RecoveryCacheSize(uint32_t uVersion, uint32_t uBlocks)
{
    return static_cast<uint32_t>(Zarn::CCacheFileLayout::CalculateDataStart(uBlocks, RecoveryVersion(uVersion).uTreeSize) +
                                 static_cast<uint64_t>(uBlocks) * cuRecoveryBlockSize);
}

CRecoveryServer::CRecoveryServer() : m_uVersion(0)
{
    common::SetSocketTimeoutMs(10000);
    // A read the server refuses must fail at once, not be retried for ever.
    Zarn::CContentServerConnection::DisableEndlessReadRetry();
    m_Peer.Start();
    m_sTicket = testtickets::IssueLoopbackTicket(m_Peer, RecoveryAppId());
    for (const TPublishedVersion& Version : RecoveryVersions())
    {
        // The reply is a byte 1, the count with its high byte first, then each id with its low
        // byte first. One id of 3 gives 1, 0 0 0 1, 3 0 0 0.
        tavonpeer::Bytes vecReply;
        vecReply.push_back(1);
        const uint32_t uCount = static_cast<uint32_t>(Version.vecPurgeOfPrevious.size());
        for (int nShift = 24; nShift >= 0; nShift -= 8)
            vecReply.push_back(static_cast<uint8_t>(uCount >> nShift));
        for (uint32_t uId : Version.vecPurgeOfPrevious)
            for (int nShift = 0; nShift < 32; nShift += 8)
                vecReply.push_back(static_cast<uint8_t>(uId >> nShift));
        // Filed under the version a cache comes from, so the replies for all the upgrades are set
        // once here and Serve need not touch them.
        m_Peer.SetPurgeReply(Version.uVersion - 1, vecReply);
    }
    Serve(1);
}

CRecoveryServer::~CRecoveryServer()
{
    m_Peer.Stop();
}

void CRecoveryServer::Serve(uint32_t uVersion)
{
    Serve(RecoveryVersion(uVersion));
}

// Swaps manifest, checksum table and files on the running peer; purge replies and ticket stay. A
// caller may pass a version of its own from PublishVersion, not just one of the three.
void CRecoveryServer::Serve(const TPublishedVersion& Version)
{
    const uint32_t uVersion = Version.uVersion;
    m_Peer.SetManifest(Version.sManifest, Version.u32Fingerprint);
    m_Peer.SetChecksumTable(Version.sChecksumTable);
    m_Peer.SetFiles(Version.vecFiles);
    m_uVersion = uVersion;
}

Zarn::CCacheOneFileFixedBlock::TEnvironment CRecoveryServer::Environment(Zarn::ICacheStorage& Storage) const
{
    Zarn::CCacheOneFileFixedBlock::TEnvironment Env;
    // Kept as a pointer, so the storage must outlive the caches made with this environment. The
    // ticket is copied into the factory.
    Env.pStorage = &Storage;
    const std::string sTicket = m_sTicket;
    Env.fnConnect = [sTicket](const std::string& sUser, uint32_t uAppId, uint32_t uVersionId, HANDLE hAbortEvent) {
        CThreadSafeRefCountedPtr<Zarn::IContentTicketSource> pTickets(new testtickets::CFixedTicketSource(sTicket));
        std::unique_ptr<Zarn::CContentServerConnection> pConnection(
            new Zarn::CContentServerConnection(pTickets, sUser, uAppId, uVersionId, hAbortEvent));
        pConnection->SetReadRetryPauseMs(1);
        return pConnection;
    };
    return Env;
}

namespace {

void RecordRollover(void* pContext, const std::string&, uint32_t, uint32_t uPrevious)
{
    TRollover* pRollover = static_cast<TRollover*>(pContext);
    ++pRollover->uCalls;
    // Calls are counted, but just the latest previous version is kept.
    pRollover->uPrevious = uPrevious;
}

} // namespace

Zarn::CCacheOneFileFixedBlock::TRolloverCallback TRollover::Callback()
{
    Zarn::CCacheOneFileFixedBlock::TRolloverCallback Callback;
    Callback.m_pf = &RecordRollover;
    // The callback points at this object, which must stay alive and in place while a cache may
    // call it.
    Callback.m_pContext = this;
    return Callback;
}

// Opens the cache three times, once per version, and each time closes it through Close. A given
// fnClose runs twice per close, with false while the cache is still open and with true once it is
// destroyed; an empty one is skipped.
void RunRecoveryWorkload(CRecoveryServer& Server, Zarn::ICacheStorage& Storage, const std::string& sFolder,
                         const std::function<void(bool bClosed)>& fnClose)
{
    using Zarn::CCacheOneFileFixedBlock;
    const CCacheOneFileFixedBlock::TEnvironment Env = Server.Environment(Storage);
    Zarn::CCacheOneFileFixedBlock::TRolloverCallback Callback;
    Callback.m_pf = &NoRollover;
    Callback.m_pContext = nullptr;
    const auto Close = [&fnClose](std::unique_ptr<CCacheOneFileFixedBlock>& pCache) {
        if (fnClose)
            fnClose(false);
        pCache.reset();
        if (fnClose)
            fnClose(true);
    };

    Server.Serve(1);
    {
        // The constructor with a size and a block size makes the cache; the two openings below
        // name neither and work on the file this one leaves.
        std::unique_ptr<CCacheOneFileFixedBlock> pCache(new CCacheOneFileFixedBlock(
            sFolder.c_str(), RecoveryCacheSize(1, 40), cuRecoveryBlockSize, RecoveryAppId(), 1, cszUser, nullptr, true,
            Env));
        CCacheOneFileFixedBlock& Cache = *pCache;
        ReadWhole(Cache, "readme.txt");
        ReadRange(Cache, "bin\\app.exe", 0, 2 * C);
        ReadRange(Cache, "bin\\app.exe", 2 * C, C + 1000); // continues the extent
        ReadWhole(Cache, "data\\level1.pak");
        ReadRange(Cache, "data\\level2.pak", 0, 2 * C); // evicts
        ReadWhole(Cache, "locked.dat");
        ReadWhole(Cache, "cfg\\user.cfg");
        Cache.FlushCache();
        // Reads again after the flush, so the file is filled a second time before the resizes.
        ReadRange(Cache, "bin\\app.exe", 0, C);
        ReadRange(Cache, "data\\level2.pak", C, 2 * C);
        ReadWhole(Cache, "data\\level1.pak");
        // Grows from 40 blocks to 60 and then shrinks to 24, with a read after each, so blocks are
        // used at both sizes.
        Cache.ResizeCache(RecoveryCacheSize(1, 60));
        ReadWhole(Cache, "data\\level2.pak");
        Cache.ResizeCache(RecoveryCacheSize(1, 24));
        ReadRange(Cache, "bin\\app.exe", C, C);
        Close(pCache);
    }
    Server.Serve(2);
    {
        // The tree grows: the front of the data area goes to the metadata.
        std::unique_ptr<CCacheOneFileFixedBlock> pCache(
            new CCacheOneFileFixedBlock(sFolder.c_str(), RecoveryAppId(), 2, cszUser, &Callback, true, Env));
        CCacheOneFileFixedBlock& Cache = *pCache;
        ReadWhole(Cache, "extra\\a-rather-long-file-name-that-makes-the-tree-grow-7.txt");
        // level2.pak is the file version 2 changed, while readme.txt is one it left alone, so both
        // a purged and a kept file are read.
        ReadRange(Cache, "data\\level2.pak", 0, C);
        ReadWhole(Cache, "readme.txt");
        Close(pCache);
    }
    Server.Serve(3);
    {
        // The tree shrinks again; then the cache grows from a data start with room before it.
        std::unique_ptr<CCacheOneFileFixedBlock> pCache(
            new CCacheOneFileFixedBlock(sFolder.c_str(), RecoveryAppId(), 3, cszUser, &Callback, true, Env));
        CCacheOneFileFixedBlock& Cache = *pCache;
        ReadWhole(Cache, "bin\\app.exe");
        Cache.ResizeCache(RecoveryCacheSize(3, 30));
        ReadRange(Cache, "data\\level1.pak", 2 * C, 2 * C);
        Close(pCache);
    }
}

// Failures are reported in the outcome, not thrown, for exceptions while opening, recreating or
// reading; counts gathered up to then are kept. An empty sFailure alone does not mean success:
// corrupt bytes and checker problems are counted separately.
TRecoveryOutcome ReopenAndCompare(CRecoveryServer& Server, Zarn::ICacheStorage& Storage, const std::string& sFolder)
{
    using Zarn::CCacheOneFileFixedBlock;
    TRecoveryOutcome Outcome;
    // Stays 1 when the descriptor cannot be read or names a version outside 1 to 3, which
    // RecoveryVersion would reject by throwing.
    uint32_t uVersion = 1;
    try
    {
        Zarn::ICache::TCacheDesc Desc;
        if (Zarn::ICache::GetCacheFileDescriptor(sFolder.c_str(), &Desc, Storage) && Desc.u32AppVersionId >= 1 &&
            Desc.u32AppVersionId <= 3)
            uVersion = Desc.u32AppVersionId;
    }
    catch (const std::exception&)
    {
    }
    Outcome.uVersion = uVersion;
    Server.Serve(uVersion);
    // Counted before the cache is opened, since opening may change the file.
    Outcome.uEntriesBefore = CheckCacheFolder(Storage, sFolder, false).uValidEntries;

    const CCacheOneFileFixedBlock::TEnvironment Env = Server.Environment(Storage);
    TRollover Rollover;
    const CCacheOneFileFixedBlock::TRolloverCallback Callback = Rollover.Callback();
    try
    {
        try
        {
            // Opened and closed at once: the check that follows must see the file as opening left
            // it, before reads add to it.
            CCacheOneFileFixedBlock Cache(sFolder.c_str(), RecoveryAppId(), uVersion, cszUser, &Callback, true, Env);
            Outcome.bOpened = true;
        }
        catch (const Zarn::CCacheCorruptionException&)
        {
            // Corruption is the one failure answered by making the cache anew. Any other
            // exception, or one from this second constructor, goes to the outer handler and ends
            // the comparison.
            CCacheOneFileFixedBlock Cache(sFolder.c_str(), RecoveryCacheSize(uVersion, 40), cuRecoveryBlockSize,
                                          RecoveryAppId(), uVersion, cszUser, &Callback, true, Env);
            Outcome.bRecreated = true;
        }
    }
    catch (const std::exception& e)
    {
        Outcome.sFailure = e.what();
        return Outcome;
    }
    TCacheFileReport Report = CheckCacheFolder(Storage, sFolder, true);
    Outcome.uEntriesAfter = Report.uValidEntries;
    for (const std::string& sProblem : Report.vecProblems)
        Outcome.vecCheckerProblems.push_back("after opening: " + sProblem);

    const TPublishedVersion& Version = RecoveryVersion(uVersion);
    try
    {
        CCacheOneFileFixedBlock Cache(sFolder.c_str(), RecoveryAppId(), uVersion, cszUser, &Callback, true, Env);
        for (size_t uId = 0; uId < Version.vecFiles.size(); ++uId)
        {
            const std::string& sExpected = Version.vecFiles[uId];
            // Reads that start inside compression blocks, so pieces join cached and fetched bytes.
            const uint32_t uSize = static_cast<uint32_t>(sExpected.size());
            for (uint32_t uOffset = 0; uOffset < uSize;)
            {
                // Pieces of 33545 bytes drift against the compression blocks. app.exe, 99304 bytes
                // long, is read as 33545, 33545 and 32214. Comparing the remainder, not offset
                // plus length, keeps the sum from overflowing.
                const uint32_t uLen = uSize - uOffset < C + 777 ? uSize - uOffset : C + 777;
                std::vector<uint8_t> vecBuf(uLen, 0xCD);
                uint32_t uRead = 0;
                uint32_t uUncached = 0;
                Cache.Read(Version.vecPaths[uId].c_str(), uOffset, uLen, vecBuf.data(), &uRead, &uUncached);
                // Runs over the length asked for, so each byte missing from a short read counts as
                // corrupt, like a wrong one.
                for (uint32_t u = 0; u < uLen; ++u)
                    if (u >= uRead || vecBuf[u] != static_cast<uint8_t>(sExpected[uOffset + u]))
                        ++Outcome.uCorruptBytes;
                Outcome.uBytesCompared += uLen;
                // The subtraction is unsigned, so a read that reports more uncached bytes than it
                // returned adds nothing instead of wrapping.
                Outcome.uBytesFromCache += uRead >= uUncached ? uRead - uUncached : 0;
                uOffset += uLen;
            }
        }
    }
    catch (const std::exception& e)
    {
        Outcome.sFailure = std::string("reading: ") + e.what();
        return Outcome;
    }
    // The cache closed at the end of the try block, so this checks the file with what the reads
    // stored in it.
    Report = CheckCacheFolder(Storage, sFolder, true);
    for (const std::string& sProblem : Report.vecProblems)
        Outcome.vecCheckerProblems.push_back("after reading: " + sProblem);
    return Outcome;
}

} // namespace cachetest
