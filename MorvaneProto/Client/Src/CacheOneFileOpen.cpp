// Building, opening, creating, writing back and closing a one-file cache.
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include "Common/Logging/Src/Log.h"
#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/CacheBatBlock.h"
#include "MorvaneProto/Client/Src/CacheDataBlock.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedDirectory.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CacheReplacementLru.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Zarn {

namespace {

// Carries a one-file cache through its whole life. The outer object takes hold of the folder and
// builds CImpl, which opens the existing file or makes a new one from the server's manifest. The
// tables lie one behind another from offset 0, so reading and writing must take them in the same
// order. The descriptor at the front stays marked dirty while the cache is in use and is marked
// clean as the last write of Close; a dirty file is fixed up when next opened. Repair uses this by
// marking the file dirty and then opening it.
const uint32_t cuNoVersion = 0xFFFFFFFF;

// The largest range a read hands to the server beside the caller's bytes: up to a compression
// block on each side, or a whole small file (up to 64 KiB) for a read of a single byte.
const uint32_t cuSmallFileSize = 0x10000;

// CreateNew wraps the manifest buffer it gets from the pre-loader in this. The buffer is released
// with free, so the default delete of unique_ptr would not match.
struct TFreeDeleter
{
    void operator()(uint8_t* p) const { free(p); }
};

// An environment may bring its own storage; without one the system's is used. Only a reference is
// returned, so a storage given in Env has to outlive every use made of it here.
ICacheStorage& StorageOf(const CCacheOneFileFixedBlock::TEnvironment& Env)
{
    return Env.pStorage != nullptr ? *Env.pStorage : ICacheStorage::System();
}

// A cache file that could not be opened: a refusal is told in its words (which file, and what
// stands there), any other failure by its errno.
[[noreturn]] void ThrowOpenFailure()
{
    // Both tests are needed: the error code ties the recorded refusal to this failure, and an
    // empty text would tell the caller nothing.
    if (::GetLastError() == cdwLinkRefused && !LastCheckedFileRefusal().empty())
        throw CCacheOpenException(CCacheException::eWin32Error, LastCheckedFileRefusal());
    throw CCacheOpenException();
}

// Bridges the interface's repair callback to Repair, wrapping the caller's storage in an
// environment by pointer. bForceFixUp is passed on but has no effect, because Repair leaves that
// parameter unnamed and runs the full fix-up every time.
void OneFileRepairHook(const char* cszLocalBaseDir, const ICache::TCacheDesc* pCacheDesc, const std::string& sUser,
                       uint32_t uAppId, uint32_t uAppVersionId, bool bForceFixUp, ICacheStorage& Storage)
{
    CCacheOneFileFixedBlock::TEnvironment Env;
    Env.pStorage = &Storage;
    CCacheOneFileFixedBlock::Repair(cszLocalBaseDir, pCacheDesc, sUser, uAppId, uAppVersionId, bForceFixUp, Env);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The implementation's life

CCacheOneFileFixedBlock::CImpl::CImpl(const char* cszLocalBaseDir, uint32_t uCacheFileSize, uint32_t uDataBlockSize,
                                      uint32_t uAppId, uint32_t uVersionId, ICache* pOwner, const std::string& sUser,
                                      uint32_t* puPreviousVersionId, bool bAcquire, const TEnvironment& Env,
                                      EOpenMode eMode)
    : m_CacheAccessMutex(uAppId, bAcquire), m_pFolder(FolderOf(Env, cszLocalBaseDir)),
      m_sLocalBaseDir(cszLocalBaseDir != nullptr ? cszLocalBaseDir : ""), m_sUser(sUser), m_uAppId(uAppId),
      m_pCacheLogGroup(nullptr), m_pCacheStatusContext(nullptr), m_pCacheErrorContext(nullptr),
      m_pServerReadRequestContext(nullptr), m_pServerReadCompleteContext(nullptr), m_pRequestListContext(nullptr),
      m_pCacheReadRequestContext(nullptr), m_pCacheReadCompleteContext(nullptr),
      m_pCacheReadCacheRequestContext(nullptr), m_pCacheReadCacheCompleteContext(nullptr),
      m_pCacheAddRequestContext(nullptr), m_pCacheAddCompleteContext(nullptr), m_pCacheFlushContext(nullptr),
      m_uAddsSinceLruWrite(0), m_bTablesWritten(false), m_uAddContinuedEntry(0xFFFFFFFF)
{
    m_szCurrentFile[0] = '\0';
    // Set before the file is read, since OpenExisting may run FixUpCache while this constructor is
    // still at work.
    m_bFullFixUp = Env.bFullFixUp;
    // Needed on both paths below: OpenExisting connects through it and CreateNew downloads the
    // manifest with it. pOwner is itself still under construction at this point; its constructor
    // resumes the pre-loader only at its very end, in CallRollover.
    m_pPreLoader.reset(new CCachePreLoader(pOwner, sUser, uAppId, uVersionId, Env.fnConnect));
    m_pPreLoader->WatchAbort(Env.pReadAbort);
    // When a corrupt file is to be replaced it is not opened at all. The null m_pFile then leads
    // to CreateNew, which removes the old file itself, and only once everything for the new one is
    // ready.
    if (eMode != eReplaceCorrupt)
        m_pFile = OpenCacheFile(*m_pFolder);
    m_pConfigDatabase = common::CMainConfigDatabase::GetInstance();
    m_pActivityLog = CActivityLog::GetInstance();

    ASSERT_PRE_CONDITION("BadLocalBaseDir", cszLocalBaseDir != nullptr);
    ASSERT_PRE_CONDITION("Zero CachFileSize", uCacheFileSize != 0);
    ASSERT_PRE_CONDITION("Zero DataBlockSize", uDataBlockSize != 0);

    // The contexts must exist before the first step on the file, because OpenExisting and
    // CreateNew log through them without a null test and Serialize checks them in Invariant. A new
    // context also needs its place in the failure handler below, in the destructor's list and in
    // Invariant.
    m_pCacheLogGroup = m_pActivityLog->RegisterGroup("Cache");
    m_pCacheStatusContext = m_pActivityLog->RegisterContext("Status", m_pCacheLogGroup);
    m_pCacheErrorContext = m_pActivityLog->RegisterContext("Error", m_pCacheLogGroup);
    m_pServerReadRequestContext = m_pActivityLog->RegisterContext("ServerRequest", m_pCacheLogGroup);
    m_pServerReadCompleteContext = m_pActivityLog->RegisterContext("ServerComplete", m_pCacheLogGroup);
    m_pRequestListContext = m_pActivityLog->RegisterContext("RequestList", m_pCacheLogGroup);
    m_pCacheReadRequestContext = m_pActivityLog->RegisterContext("ReadRequest", m_pCacheLogGroup);
    m_pCacheReadCompleteContext = m_pActivityLog->RegisterContext("ReadComplete", m_pCacheLogGroup);
    m_pCacheReadCacheRequestContext = m_pActivityLog->RegisterContext("CacheRequest", m_pCacheLogGroup);
    m_pCacheReadCacheCompleteContext = m_pActivityLog->RegisterContext("CacheComplete", m_pCacheLogGroup);
    m_pCacheAddRequestContext = m_pActivityLog->RegisterContext("AddRequest", m_pCacheLogGroup);
    m_pCacheAddCompleteContext = m_pActivityLog->RegisterContext("AddComplete", m_pCacheLogGroup);
    m_pCacheFlushContext = m_pActivityLog->RegisterContext("Flush", m_pCacheLogGroup);

    // Stays at cuNoVersion when the file is newly created, which CallRollover takes as nothing to
    // roll over. It is copied to the caller only after all else has succeeded, so a failed
    // construction leaves the caller's variable as it was.
    uint32_t uPreviousVersionId = cuNoVersion;
    try
    {
        if (m_pFile)
        {
            try
            {
                // A null pointer means that nobody asked for the previous version; OpenExisting
                // hands that fact on to CheckVersion as its last argument.
                OpenExisting(uVersionId, cszLocalBaseDir, puPreviousVersionId != nullptr ? &uPreviousVersionId : nullptr);
            }
            catch (...)
            {
                // The outer handler then drops the file without going through Close, so no clean
                // mark is written. A file that OpenExisting had already marked dirty is therefore
                // still dirty at the next opening and gets its fix-up.
                m_pCacheFsTreeBlock.reset();
                m_pCacheDataBlock.reset();
                m_pCacheReplacementLru.reset();
                m_pCacheBatBlock.reset();
                m_pCacheDirectoryBlock.reset();
                m_pCacheDescBlock.reset();
                m_pCacheErrorContext->LogFormat("Failed to create cache from existing file");
                throw;
            }
        }
        else if (eMode == eOpenOnly)
        {
            // The file went between the caller's look at it and the opening; only the new-cache
            // constructor may create one.
            m_pCacheErrorContext->LogFormat("Failed to create cache from existing file");
            throw CCacheOpenException();
        }
        else
        {
            try
            {
                CreateNew(cszLocalBaseDir, uCacheFileSize, uDataBlockSize, uAppId, uVersionId,
                          eMode == eReplaceCorrupt);
            }
            catch (...)
            {
                m_pCacheFsTreeBlock.reset();
                m_pCacheDataBlock.reset();
                m_pCacheReplacementLru.reset();
                m_pCacheBatBlock.reset();
                m_pCacheDirectoryBlock.reset();
                m_pCacheDescBlock.reset();
                m_pCacheErrorContext->LogFormat("Failed to create a new cache");
                throw;
            }
        }

        const uint32_t uCompressionBlkSize = m_pCacheFsTreeBlock->GetCompressionBlkSize();
        // Room for two compression blocks, but at least 64 KiB. With blocks of 32 KiB both come to
        // 65536 bytes; with blocks of 64 KiB the buffer grows to 131072. The size is widened
        // before it is doubled, so with a 64-bit size_t the product cannot wrap.
        m_pu8TransferBuffer.resize(std::max<size_t>(2 * static_cast<size_t>(uCompressionBlkSize), cuSmallFileSize));
        if (puPreviousVersionId != nullptr)
            *puPreviousVersionId = uPreviousVersionId;
        Invariant();
    }
    catch (...)
    {
        // The destructor does not run for a constructor that fails; the file closes through
        // its own member, the contexts go here.
        m_pFile.reset();
        // The contexts are held as plain pointers that no member releases, so each one registered
        // above has to be given back here by hand.
        m_pCacheLogGroup->DestroyContext(m_pCacheStatusContext);
        m_pCacheLogGroup->DestroyContext(m_pCacheErrorContext);
        m_pCacheLogGroup->DestroyContext(m_pServerReadRequestContext);
        m_pCacheLogGroup->DestroyContext(m_pServerReadCompleteContext);
        m_pCacheLogGroup->DestroyContext(m_pRequestListContext);
        m_pCacheLogGroup->DestroyContext(m_pCacheReadRequestContext);
        m_pCacheLogGroup->DestroyContext(m_pCacheReadCompleteContext);
        m_pCacheLogGroup->DestroyContext(m_pCacheReadCacheRequestContext);
        m_pCacheLogGroup->DestroyContext(m_pCacheReadCacheCompleteContext);
        m_pCacheLogGroup->DestroyContext(m_pCacheAddRequestContext);
        m_pCacheLogGroup->DestroyContext(m_pCacheAddCompleteContext);
        m_pCacheLogGroup->DestroyContext(m_pCacheFlushContext);
        throw;
    }
}

CCacheOneFileFixedBlock::CImpl::~CImpl()
{
    // Close comes first because it still logs through the contexts that are destroyed below.
    Close();
    // Holds the addresses of the members rather than their values, so that the loop can also set
    // each member to null.
    common::CLogContext** const apContexts[] = {
        &m_pCacheStatusContext,         &m_pCacheErrorContext,           &m_pServerReadRequestContext,
        &m_pServerReadCompleteContext,  &m_pRequestListContext,          &m_pCacheReadRequestContext,
        &m_pCacheReadCompleteContext,   &m_pCacheReadCacheRequestContext, &m_pCacheReadCacheCompleteContext,
        &m_pCacheAddRequestContext,     &m_pCacheAddCompleteContext,     &m_pCacheFlushContext};
    for (common::CLogContext** ppContext : apContexts)
    {
        if (*ppContext != nullptr && m_pCacheLogGroup != nullptr)
            m_pCacheLogGroup->DestroyContext(*ppContext);
        *ppContext = nullptr;
    }
}

// Writes the tables back if need be, marks the descriptor clean and closes the file. Failures are
// logged and go no further. Resetting m_pFile at the end makes a second call do nothing.
void CCacheOneFileFixedBlock::CImpl::Close()
{
    // A destructor must not throw: a write-back that fails leaves the file dirty, and the next
    // opening repairs it.
    try
    {
        // With a block absent there is no whole set of tables to write, so the file is merely
        // closed and keeps whatever mark it has.
        if (m_pFile && m_pCacheDescBlock && m_pCacheDirectoryBlock && m_pCacheBatBlock && m_pCacheReplacementLru &&
            m_pCacheDataBlock && m_pCacheFsTreeBlock)
        {
            Invariant();
            // A fix-up's or a version change's write-back with nothing changed after it leaves
            // the file's tables as they are here: writing them again would change no byte.
            if (m_bTablesWritten)
                m_pCacheStatusContext->LogFormat("Serializing");
            else
                Serialize();
            // The descriptor is the first table, so position 0 rewrites it alone. It has to follow
            // the other tables: if the process dies between the two writes, the file still reads
            // as dirty and is fixed up. If the seek fails, the clean mark is left out for the same
            // reason.
            if (SeekCacheFile(m_pFile.get(), 0))
            {
                m_pCacheDescBlock->SetClean();
                // CreateNew starts this count at 1 and OpenExisting raises it by one; a clean
                // close brings it back to 0.
                m_pCacheDescBlock->SetOpenCount(0);
                m_pCacheDescBlock->Serialize(m_pFile.get());
            }
            if (!m_pFile->Flush())
                throw CCacheWriteException(CCacheException::eErrnoError);
        }
    }
    catch (const std::exception& e)
    {
        if (m_pCacheErrorContext != nullptr)
            m_pCacheErrorContext->LogFormat("Cache was not closed cleanly: %s", e.what());
    }
    catch (...)
    {
        if (m_pCacheErrorContext != nullptr)
            m_pCacheErrorContext->LogFormat("Cache was not closed cleanly");
    }
    if (m_pFile)
    {
        // The last chance to learn of a write that failed late, so the result is logged; the
        // object is released either way.
        if (!m_pFile->Close() && m_pCacheErrorContext != nullptr)
            m_pCacheErrorContext->LogFormat("Cache was not closed cleanly: the file did not close");
        m_pFile.reset();
    }
}

// Holds from the moment the file and blocks are set until Close lets go of the file. Serialize
// calls it at its start and end, also from within the constructor by way of CreateNew, so
// everything tested here must be in place before the first write.
void CCacheOneFileFixedBlock::CImpl::Invariant() const
{
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad FilePtr", m_pFile != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheDesc Ptr", m_pCacheDescBlock != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheDirectory Ptr", m_pCacheDirectoryBlock != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheBat Ptr", m_pCacheBatBlock != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheData Ptr", m_pCacheDataBlock != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad Cachesystem Log Ptr", m_pCacheStatusContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad Cachesystem Log Ptr", m_pCacheErrorContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad Server Log Ptr", m_pServerReadRequestContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad Server Log Ptr", m_pServerReadCompleteContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad Request List Ptr", m_pRequestListContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheRead Log Ptr", m_pCacheReadRequestContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheRead Log Ptr", m_pCacheReadCompleteContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheReadCache Log Ptr",
                           m_pCacheReadCacheRequestContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheReadCache Log Ptr",
                           m_pCacheReadCacheCompleteContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheAdd Log Ptr", m_pCacheAddRequestContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheAdd Log Ptr", m_pCacheAddCompleteContext != nullptr);
    ASSERT_CLASS_INVARIANT("CCacheOneFileFixedBlock::CImpl - Bad CacheFlush Log Ptr", m_pCacheFlushContext != nullptr);
}

// ---------------------------------------------------------------------------------------------
// Opening and creating

void CCacheOneFileFixedBlock::CImpl::ReadTables(ICacheFile* pFile, TTables& Tables, common::CLogContext* pErrorContext)
{
    // Does not return. The exception type matters: CCacheCorruptionException is what lets the
    // creating constructor and Repair replace the file. CheckFile passes a null context, so its
    // refusals are thrown without being logged.
    const auto Refuse = [pErrorContext](const char* cszReason) {
        if (pErrorContext != nullptr)
            pErrorContext->LogFormat("%s", cszReason);
        throw CCacheCorruptionException();
    };
    // A failed seek is told as a read failure and not as corruption, so it does not lead to the
    // file being replaced.
    if (!SeekCacheFile(pFile, 0))
        throw CCacheReadException();
    try
    {
        // Each block's constructor reads on from where the one before it stopped. The order must
        // therefore be the one Serialize writes: descriptor, directory, BAT, replacement list,
        // tree, data.
        Tables.pDesc.reset(new CCacheDescBlock(pFile));
        // Refused before any further table is read, as the rest is only understood for version 1.
        if (Tables.pDesc->GetFileVersion() != 1)
            Refuse("Cache file version mismatch");
        Tables.pDirectory.reset(new CCacheFileFixedDirectory(pFile));
        Tables.pBat.reset(new CCacheBatBlock(pFile));
        // Only a clean close marks the file clean, and it writes the whole list first; in a
        // file left dirty the list's ends are for the fix-up to find.
        Tables.pLru.reset(new CCacheReplacementLru(pFile, Tables.pDesc->IsDirty()));
        Tables.pFsTree.reset(new CCacheFileFixedFsTree(pFile));
        Tables.pData.reset(new CCacheDataBlock(pFile));
    }
    catch (const CCacheReadException& e)
    {
        // A file that ends inside its tables has lost its end: damage, not a failure to read.
        if (!e.IsShortRead())
            throw;
        Refuse("Cache file ends inside its tables");
    }

    // Each block checks itself; whether they describe one file is checked here, before any of
    // their numbers is used to place a read or a write.
    const uint32_t N = Tables.pDesc->GetMaxEntries();
    // The descriptor's entry count and block size are the reference against which the other tables
    // are measured.
    const uint32_t B = Tables.pDesc->GetDataBlockSize();
    const uint32_t T = Tables.pFsTree->GetImageSize();
    const uint64_t u64MetadataEnd = CCacheFileLayout::CalculateDataStart(N, T);
    const uint64_t u64DataStart = Tables.pData->GetDataStart();
    const uint64_t u64DataEnd = CCacheFileLayout::CalculateDataEnd(u64DataStart, N, B);
    // The stored data start may lie beyond the end of the tables but not within them: for tables
    // that end at 5000, a start of 4096 is refused while 8192 passes. At the other end, the last
    // block must not reach past the size in the descriptor.
    if (Tables.pDirectory->GetMaxEntries() != N || Tables.pBat->GetMaxEntries() != N ||
        Tables.pLru->GetMaxEntries() != N || Tables.pData->GetMaxEntries() != N || Tables.pData->GetBlockSize() != B ||
        u64DataStart < u64MetadataEnd || u64DataEnd > Tables.pDesc->GetCacheFileSize())
        Refuse("Cache file layout is inconsistent");
    // The size the descriptor claims says nothing of the bytes the file still has: a file cut
    // short would serve the blocks it lost as zeros once a write past its end filled the gap.
    if (!FileHolds(pFile, u64DataEnd))
        Refuse("Cache file is shorter than its layout");
    // Every change keeps the list to exactly the entries in use, and a clean close writes
    // both whole: a clean file whose list misses one (a read's touch would assert) or holds a
    // free one (a later add there would assert) is damage. A file left dirty is the fix-up's.
    if (!Tables.pDesc->IsDirty())
    {
        for (uint32_t i = 0; i < N; ++i)
        {
            CCacheFileFixedDirectoryEntry Entry;
            Tables.pDirectory->GetEntry(i, &Entry);
            if (Entry.IsValid() != Tables.pLru->IsInList(i))
                Refuse("Cache replacement list does not hold the entries in use");
        }
    }
    RefuseUnusableCompressionBlk(*Tables.pFsTree, B, pErrorContext);
}

// Finds out whether the file really has u64End bytes by reading the last of them. For an end of
// 12288 it seeks to 12287 and reads one byte. The seek alone would prove nothing, since a position
// beyond the end of a file can be set without error.
bool CCacheOneFileFixedBlock::CImpl::FileHolds(ICacheFile* pFile, uint64_t u64End)
{
    uint8_t u8Last = 0;
    // An empty range is always held; without this exit, u64End - 1 would wrap to the largest
    // 64-bit value.
    if (u64End == 0)
        return true;
    if (!SeekCacheFile(pFile, u64End - 1))
        throw CCacheReadException();
    if (pFile->Read(&u8Last, 1) == 1)
        return true;
    // Takes no arguments, so it has to be built straight after the read whose outcome it
    // describes; a file operation placed between the two could change what it reports. A short
    // read means the file is too short and gives false, while a real read error is thrown.
    const CCacheReadException Failure;
    if (!Failure.IsShortRead())
        throw Failure;
    return false;
}

// Expects m_pFile to be open and the pre-loader to be set. The steps build on each other: tables
// read and checked, app matched, a dirty file fixed up, search keys checked, server reached, file
// marked dirty, and only then version and fingerprint compared with the server's.
void CCacheOneFileFixedBlock::CImpl::OpenExisting(uint32_t uVersionId, const char* cszLocalBaseDir,
                                                  uint32_t* puPreviousVersionId)
{
    ICacheFile* pFile = m_pFile.get();
    // Read into a local set first, so the members receive the tables only once ReadTables has
    // accepted all of them together.
    TTables Tables;
    ReadTables(pFile, Tables, m_pCacheErrorContext);
    m_pCacheDescBlock = std::move(Tables.pDesc);
    m_pCacheDirectoryBlock = std::move(Tables.pDirectory);
    m_pCacheBatBlock = std::move(Tables.pBat);
    m_pCacheReplacementLru = std::move(Tables.pLru);
    m_pCacheFsTreeBlock = std::move(Tables.pFsTree);
    m_pCacheDataBlock = std::move(Tables.pData);
    const uint32_t N = m_pCacheDescBlock->GetMaxEntries();

    // Tested ahead of the fix-up, so a file that belongs to another app is turned away before its
    // state is worked on.
    if (m_pCacheDescBlock->GetAppId() != m_uAppId)
    {
        m_pCacheErrorContext->LogFormat("AppId does not match with cache file");
        throw CCacheAppIdDoesNotMatchException();
    }

    // The mark is still there when the last user of the file did not get through Close, or when
    // Repair set it on purpose.
    if (m_pCacheDescBlock->IsDirty())
    {
        m_pCacheErrorContext->LogFormat("Previous cache was not shut down properly");
        m_pCacheErrorContext->LogFormat("Checking cache state...");
        FixUpCache();
        m_pCacheStatusContext->LogFormat("Cache recovery complete");
    }

    // A search key names a directory entry or N; a larger one would send every walk of that
    // file's chain outside the directory.
    const uint32_t uNodes = m_pCacheFsTreeBlock->GetNumOfNodes();
    for (uint32_t uNode = 0; uNode < uNodes; ++uNode)
    {
        // With N = 100, keys 0 to 99 name entries, 100 is the value CreateNew gives to every node
        // at the start, and 101 or more is refused. The check follows the fix-up, so it judges the
        // keys as the fix-up left them.
        uint32_t uKey = N;
        if (m_pCacheFsTreeBlock->GetCacheSearchKey(uNode, &uKey) && uKey > GetMaxEntries())
        {
            m_pCacheErrorContext->LogFormat("Search key %u of node %u is outside the directory", uKey, uNode);
            throw CCacheCorruptionException();
        }
    }

    // Nothing is written before the content server has been reached: an opening that cannot
    // reach it leaves the file as it found it.
    m_pPreLoader->EnsureConnected();
    // The dirty mark must reach the file before this session changes anything else in it. If the
    // process ends without Close, the next opening then sees the mark and checks the cache. The
    // descriptor lies at offset 0, so writing it leaves the other tables alone.
    SeekForWrite(0);
    m_pCacheDescBlock->SetDirty();
    m_pCacheDescBlock->SetOpenCount(m_pCacheDescBlock->GetOpenCount() + 1);
    m_pCacheDescBlock->Serialize(pFile);
    if (!pFile->Flush())
        throw CCacheWriteException(CCacheException::eErrnoError);

    // The result goes back to the caller as the previous version, which CallRollover compares with
    // the requested one.
    const uint32_t uHeldVersion = CheckVersion(uVersionId, cszLocalBaseDir, puPreviousVersionId == nullptr);
    if (puPreviousVersionId != nullptr)
        *puPreviousVersionId = uHeldVersion;

    // Compared only after CheckVersion, so that it is the tree as that call left it which has to
    // match the server's manifest.
    if (m_pPreLoader->GetManifestFingerprint() != m_pCacheFsTreeBlock->GetManifestFingerPrint())
    {
        m_pCacheErrorContext->LogFormat("Server depot fingerprint does not match with cache file");
        throw CCacheFingerPrintDoesNotMatchException();
    }
    m_pCacheStatusContext->LogFormat("Sucessfully created cache from existing cache file");
}

// Prepares the whole cache in memory first: manifest, tree, sizes and empty tables. Only after
// that does it touch the folder, removing a corrupt file if asked to, making the new one and
// writing all tables with Serialize.
void CCacheOneFileFixedBlock::CImpl::CreateNew(const char* cszLocalBaseDir, uint32_t uCacheFileSize,
                                               uint32_t uDataBlockSize, uint32_t uAppId, uint32_t uVersionId,
                                               bool bReplaceCorrupt)
{
    m_pCacheStatusContext->LogFormat("Creating new cache file");
    m_pCacheStatusContext->LogFormat("Downloading manifest");
    uint8_t* pu8Manifest = nullptr;
    uint32_t uManifestSize = 0;
    m_pPreLoader->GetManifest(&pu8Manifest, &uManifestSize);
    const std::unique_ptr<uint8_t, TFreeDeleter> pManifest(pu8Manifest);
    const uint32_t u32PreCalculatedManifestFingerprint = m_pPreLoader->GetManifestFingerprint();

    // The tree comes from the downloaded manifest, and both checks run before any size is taken
    // from it.
    m_pCacheFsTreeBlock.reset(new CCacheFileFixedFsTree(pManifest.get(), uManifestSize));
    CheckServerFingerprint(*m_pCacheFsTreeBlock, u32PreCalculatedManifestFingerprint);
    CheckCompressionBlkSize(*m_pCacheFsTreeBlock, uDataBlockSize);

    const uint32_t T = m_pCacheFsTreeBlock->GetImageSize();
    // The tree's image shares the file with the data blocks, so its size has to be known before
    // the number of entries can be worked out; a larger manifest leaves room for fewer blocks.
    const uint32_t N = CCacheFileLayout::CalculateMaxEntries(uCacheFileSize, uDataBlockSize, T);
    if (N == 0)
    {
        // Too small for the manifest and one block: refused before anything is written.
        m_pCacheErrorContext->LogFormat("Failed to create new cache file");
        throw CCacheOpenException(CCacheException::eNoSystemError);
    }
    const uint64_t u64DataStart = CCacheFileLayout::CalculateDataStart(N, T);

    // These tables describe an empty cache with N entries. The descriptor gets its sizes further
    // down, once the file exists.
    m_pCacheDescBlock.reset(new CCacheDescBlock(1, 1, uAppId, uVersionId));
    m_pCacheDirectoryBlock.reset(new CCacheFileFixedDirectory(N));
    m_pCacheBatBlock.reset(new CCacheBatBlock(N));
    m_pCacheReplacementLru.reset(new CCacheReplacementLru(N));
    m_pCacheDataBlock.reset(new CCacheDataBlock(N, uDataBlockSize, static_cast<uint32_t>(u64DataStart)));

    const std::string sPath = GetCacheFilePath(cszLocalBaseDir);
    // Everything above may fail or wait for the server, and the user may give up on it: only
    // now that the new file can be made does the damaged one go.
    if (bReplaceCorrupt && !m_pFolder->RemoveFile(GetCacheFileName()))
    {
        // Reads the system's last error as RemoveFile left it, so it must come before the next log
        // call, which might change it.
        LogIfLink(sPath);
        m_pCacheErrorContext->LogFormat("Failed to delete the corrupt cache file");
        // If the folder itself is no longer in place, this throws its own exception, which says
        // so. Otherwise control goes on to the corruption exception below.
        RefuseIfFolderMoved();
        throw CCacheCorruptionException();
    }
    m_pFile = CreateCacheFile(*m_pFolder, uCacheFileSize);
    if (!m_pFile)
    {
        // The exception reads the system's error: logging must not change it.
        const DWORD dwError = ::GetLastError();
        LogIfLink(sPath);
        m_pCacheErrorContext->LogFormat("Failed to create new cache file");
        ::SetLastError(dwError);
        // As in ThrowOpenFailure, the refusal's own words are used when there are any; other
        // failures are told by the system error that was restored just above.
        if (dwError == cdwLinkRefused && !LastCheckedFileRefusal().empty())
            throw CCacheOpenException(CCacheException::eWin32Error, LastCheckedFileRefusal());
        throw CCacheOpenException(CCacheException::eWin32Error);
    }

    m_pCacheDescBlock->SetDataBlockSize(uDataBlockSize);
    m_pCacheDescBlock->SetMaxEntries(N);
    m_pCacheDescBlock->SetCacheFileSize(uCacheFileSize);
    // Set before the first write, so a file whose process ends before a clean close already
    // carries the mark that calls for a fix-up.
    m_pCacheDescBlock->SetDirty();
    m_pCacheDescBlock->SetOpenCount(1);
    // Entries run from 0 to N - 1, so N names none of them: no node of the new cache has any data
    // yet.
    SetAllSearchKeys(*m_pCacheFsTreeBlock, N);
    Serialize();
}

// Makes the file at its full size, closes it and opens it again for updating. Returns null if a
// step fails and leaves the system's last error for the caller to read, so no logging belongs in
// here.
std::unique_ptr<ICacheFile> CCacheOneFileFixedBlock::CImpl::CreateCacheFile(ICacheStorage::IFolder& Folder,
                                                                           uint32_t uCacheFileSize)
{
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CreateCacheFile - Bad cache size", uCacheFileSize != 0);
    if (uCacheFileSize == 0)
        return nullptr;
    {
        std::unique_ptr<ICacheFile> pNew = Folder.Open(GetCacheFileName(), ICacheStorage::eCreateExclusive);
        if (!pNew)
            return nullptr;
        // SeekCacheFile moves by at most 2^30 at a time, as the system's seek requires.
        if (!SeekCacheFile(pNew.get(), uCacheFileSize) || !pNew->SetEndOfFile() || !pNew->Close())
            return nullptr;
    }
    // The handle that made the file has been released at the end of the inner block, before this
    // second opening.
    return Folder.Open(GetCacheFileName(), ICacheStorage::eOpenUpdate);
}

// Depends on the last error of the step that just failed, so it must be called before anything
// that could change it. With no recorded refusal it builds a text from sPath; that temporary
// string lives until the logging call has returned.
void CCacheOneFileFixedBlock::CImpl::LogIfLink(const std::string& sPath)
{
    if (::GetLastError() == cdwLinkRefused)
        m_pCacheErrorContext->LogFormat("%s: no cache file is made, written or deleted there",
                                        LastCheckedFileRefusal().empty() ? (sPath + " is a link").c_str()
                                                                          : LastCheckedFileRefusal().c_str());
}

// Null stands both for a missing file and for one that could not be opened. The constructor treats
// the two alike: eOpenOnly throws, and eOpenOrCreate goes on to CreateNew.
std::unique_ptr<ICacheFile> CCacheOneFileFixedBlock::CImpl::OpenCacheFile(ICacheStorage::IFolder& Folder)
{
    if (Folder.GetPathKind(GetCacheFileName()) == ICacheStorage::eMissing)
        return nullptr;
    return Folder.Open(GetCacheFileName(), ICacheStorage::eOpenUpdate);
}

// A folder already held in the environment wins, so an outer object, its CImpl and a repair all
// work on the same hold. A null path becomes an empty string, since CImpl calls this in its
// initializer list, ahead of its own assertions.
std::shared_ptr<ICacheStorage::IFolder> CCacheOneFileFixedBlock::CImpl::FolderOf(const TEnvironment& Env,
                                                                                const char* cszLocalBaseDir)
{
    if (Env.pFolder)
        return Env.pFolder;
    return StorageOf(Env).HoldFolder(cszLocalBaseDir != nullptr ? cszLocalBaseDir : "");
}

// Returns quietly while the folder is in place. Otherwise it throws, preferring the recorded
// refusal and falling back to a text made from the folder's path.
void CCacheOneFileFixedBlock::CImpl::RefuseIfFolderMoved()
{
    if (m_pFolder->IsInPlace())
        return;
    const std::string sRefusal =
        LastCheckedFileRefusal().empty() ? m_pFolder->Path() + " was moved or replaced" : LastCheckedFileRefusal();
    m_pCacheErrorContext->LogFormat("%s: nothing more is made, written or deleted there", sRefusal.c_str());
    throw CCacheOpenException(CCacheException::eNoSystemError, sRefusal);
}

// Guards against a manifest and a fingerprint that do not belong together: the value held by the
// tree built from the download must equal the one the pre-loader reports.
void CCacheOneFileFixedBlock::CImpl::CheckServerFingerprint(const CCacheFileFixedFsTree& Tree,
                                                            uint32_t u32ServerFingerprint)
{
    if (Tree.GetManifestFingerPrint() == u32ServerFingerprint)
        return;
    m_pCacheErrorContext->LogFormat("Server depot fingerprint does not match with its manifest");
    throw CCacheFingerPrintDoesNotMatchException();
}

// Supplies this object's error context. The check itself needs no object, because ReadTables also
// runs it for CheckFile, where no CImpl exists.
void CCacheOneFileFixedBlock::CImpl::CheckCompressionBlkSize(const CCacheFileFixedFsTree& Tree, uint32_t uBlockSize)
{
    RefuseUnusableCompressionBlk(Tree, uBlockSize, m_pCacheErrorContext);
}

void CCacheOneFileFixedBlock::CImpl::RefuseUnusableCompressionBlk(const CCacheFileFixedFsTree& Tree,
                                                                  uint32_t uBlockSize,
                                                                  common::CLogContext* pErrorContext)
{
    // Reads store whole compression blocks and the fix-up checks them block by block, so a
    // compression block must be a whole number of data blocks.
    const uint32_t C = Tree.GetCompressionBlkSize();
    // C & (C - 1) is zero only for powers of two: 0x8000 & 0x7FFF gives 0, while 0x6000 & 0x5FFF
    // gives 0x4000 and is refused. For C = 32768, data blocks of 8192 divide evenly, but 12288
    // leaves 8192 over. The zero test on uBlockSize must stay ahead of the modulo.
    if (C == 0 || (C & (C - 1)) != 0 || uBlockSize == 0 || C % uBlockSize != 0)
    {
        if (pErrorContext != nullptr)
            pErrorContext->LogFormat("Compression block size %u does not suit data blocks of %u bytes", C, uBlockSize);
        throw CCacheCorruptionException();
    }
}

// CreateNew calls this with the entry count, the one key value that leads to no directory entry.
void CCacheOneFileFixedBlock::CImpl::SetAllSearchKeys(CCacheFileFixedFsTree& Tree, uint32_t uKey)
{
    const uint32_t uNodes = Tree.GetNumOfNodes();
    for (uint32_t uNode = 0; uNode < uNodes; ++uNode)
    {
        const bool bStat = Tree.SetCacheSearchKey(uNode, uKey);
        DEBUG_ASSERT(bStat);
    }
}

// Turns a failed seek into a write exception, so that no write goes to a wrong position.
void CCacheOneFileFixedBlock::CImpl::SeekForWrite(uint64_t u64Position)
{
    if (!SeekCacheFile(m_pFile.get(), u64Position))
        throw CCacheWriteException(CCacheException::eErrnoError);
}

// This and the two getters below read straight from the blocks, so they may be called only once
// OpenExisting or CreateNew has set them.
uint32_t CCacheOneFileFixedBlock::CImpl::GetMaxEntries() const
{
    return m_pCacheDescBlock->GetMaxEntries();
}

uint32_t CCacheOneFileFixedBlock::CImpl::GetBlockSize() const
{
    return m_pCacheDescBlock->GetDataBlockSize();
}

uint32_t CCacheOneFileFixedBlock::CImpl::GetCompressionBlkSize() const
{
    return m_pCacheFsTreeBlock->GetCompressionBlkSize();
}

// Gives an empty string when the tree has no element for the node. The name is copied out before
// the local element goes away.
std::string CCacheOneFileFixedBlock::CImpl::GetNodePath(uint32_t uNode)
{
    CManifestBinElem Elem;
    if (!m_pCacheFsTreeBlock->GetManifestElement(uNode, Elem))
        return std::string();
    return Elem.m_szName;
}

// Writes all tables from offset 0 and flushes them. The dirty mark is written as the descriptor
// holds it; setting it clean is left to Close. A failure is logged and thrown on, with
// m_bTablesWritten not set by this call.
void CCacheOneFileFixedBlock::CImpl::Serialize()
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::Serialize - BadFilePtr", m_pFile != nullptr);
    ForgetChains();
    try
    {
        m_pCacheStatusContext->LogFormat("Serializing");
        // Tables that would end past the data start would overwrite the first blocks.
        if (CCacheFileLayout::CalculateDataStart(m_pCacheDescBlock->GetMaxEntries(),
                                                 m_pCacheFsTreeBlock->GetImageSize()) >
            m_pCacheDataBlock->GetDataStart())
            throw CCacheInternalErrorException();
        SeekForWrite(0);
        ICacheFile* pFile = m_pFile.get();
        // The blocks carry on from one another without a seek, so this order must stay the same as
        // the reading order in ReadTables.
        m_pCacheDescBlock->Serialize(pFile);
        m_pCacheDirectoryBlock->Serialize(pFile);
        m_pCacheBatBlock->Serialize(pFile);
        m_pCacheReplacementLru->Serialize(pFile);
        m_pCacheFsTreeBlock->Write(pFile);
        m_pCacheDataBlock->Serialize(pFile);
        if (!pFile->Flush())
            throw CCacheWriteException(CCacheException::eErrnoError);
    }
    catch (...)
    {
        m_pCacheErrorContext->LogFormat("Failed to serialize");
        throw;
    }
    // Lets Close skip a second, identical write. Code that changes a table afterwards must clear
    // it, or Close would mark the file clean while the tables on disk are out of date.
    m_bTablesWritten = true;
    Invariant();
}

// ---------------------------------------------------------------------------------------------
// The cache object's life

CCacheOneFileFixedBlock::CCacheOneFileFixedBlock(const char* cszLocalBaseDir, uint32_t uCacheFileSize,
                                                 uint32_t uDataBlockSize, uint32_t uAppId, uint32_t uVersionId,
                                                 const std::string& sUser, const TRolloverCallback* pRolloverCallback,
                                                 bool bAcquire, const TEnvironment& Env)
    : ICache(uAppId, cszLocalBaseDir != nullptr ? cszLocalBaseDir : ""), m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CCacheOneFileFixedBlock - No Base Directory given",
                         cszLocalBaseDir != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CCacheOneFileFixedBlock - No File Size given", uCacheFileSize != 0);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CCacheOneFileFixedBlock - No Data Blocksize given",
                         uDataBlockSize != 0);
    ASSERT_PRE_CONDITION("ValidCallbackStruct", pRolloverCallback == nullptr || pRolloverCallback->m_pf != nullptr);
    // Repeats the assertions as a plain test, so bad arguments are turned away whether or not an
    // assertion stops the program.
    if (cszLocalBaseDir == nullptr || uCacheFileSize == 0 || uDataBlockSize == 0)
        throw CCacheInternalErrorException();
    // Once a one-file cache exists in the process, the interface's repair can reach it.
    RegisterRepair();

    // Held from this first look until the cache closes: both tries below use the same hold.
    TEnvironment HeldEnv = Env;
    HeldEnv.pFolder = CImpl::FolderOf(Env, cszLocalBaseDir);
    // Noted before the first try, because that try may itself create a file. Anything other than a
    // regular file counts as not there, so corruption is then thrown on and nothing is deleted.
    const bool bHadFile = HeldEnv.pFolder->GetPathKind(GetCacheFileName()) == ICacheStorage::eRegularFile;
    const bool bWantPrevious = pRolloverCallback != nullptr && pRolloverCallback->m_pf != nullptr;
    uint32_t uPreviousVersionId = cuNoVersion;
    try
    {
        m_pImpl = new CImpl(cszLocalBaseDir, uCacheFileSize, uDataBlockSize, uAppId, uVersionId, this, sUser,
                            bWantPrevious ? &uPreviousVersionId : nullptr, bAcquire, HeldEnv, CImpl::eOpenOrCreate);
    }
    catch (const CCacheCorruptionException&)
    {
        // Only a file that was there and proved corrupt is replaced; a corrupt answer of the
        // server while creating is no reason to delete anything.
        if (!bHadFile)
            throw;
        DEBUG_ASSERT(!m_pImpl);
        uPreviousVersionId = cuNoVersion;
        // By the time this handler runs, the members of the failed CImpl are gone, its file and
        // access mutex included, so the second try can take them anew. The folder hold lives on in
        // HeldEnv.
        m_pImpl = new CImpl(cszLocalBaseDir, uCacheFileSize, uDataBlockSize, uAppId, uVersionId, this, sUser,
                            bWantPrevious ? &uPreviousVersionId : nullptr, bAcquire, HeldEnv, CImpl::eReplaceCorrupt);
    }
    // Called with a null callback too, because it also resumes the pre-loader.
    CallRollover(bWantPrevious ? pRolloverCallback : nullptr, sUser, uAppId, uVersionId, uPreviousVersionId);
}

CCacheOneFileFixedBlock::CCacheOneFileFixedBlock(const char* cszLocalBaseDir, uint32_t uAppId, uint32_t uVersionId,
                                                 const std::string& sUser, const TRolloverCallback* pRolloverCallback,
                                                 bool bAcquire, const TEnvironment& Env)
    : ICache(uAppId, cszLocalBaseDir != nullptr ? cszLocalBaseDir : ""), m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CCacheOneFileFixedBlock - No Base Directory given",
                         cszLocalBaseDir != nullptr);
    ASSERT_PRE_CONDITION("ValidCallbackStruct", pRolloverCallback == nullptr || pRolloverCallback->m_pf != nullptr);
    if (cszLocalBaseDir == nullptr)
        throw CCacheOpenException();
    RegisterRepair();

    // Held from this first look until the cache closes.
    TEnvironment HeldEnv = Env;
    HeldEnv.pFolder = CImpl::FolderOf(Env, cszLocalBaseDir);
    TCacheDesc Desc;
    {
        // This constructor never makes a file, so anything but a regular file ends it here.
        if (HeldEnv.pFolder->GetPathKind(GetCacheFileName()) != ICacheStorage::eRegularFile)
            throw CCacheOpenException();
        // A short look with read access, just to learn the sizes. The handle is released at the
        // end of this block, before CImpl opens the file for updating.
        const std::unique_ptr<ICacheFile> pFile = HeldEnv.pFolder->Open(GetCacheFileName(), ICacheStorage::eOpenRead);
        if (!pFile)
        {
            // Told as the descriptor's read by name tells it (ICache::GetCacheFileDescriptor).
            if (::GetLastError() == cdwLinkRefused && !LastCheckedFileRefusal().empty())
                throw CCacheOpenException(CCacheException::eNoSystemError, "\n" + LastCheckedFileRefusal() + ".");
            throw CCacheOpenException();
        }
        CCacheDescBlock(pFile.get()).GetCacheDesc(&Desc);
    }
    DEBUG_ASSERT(m_pImpl == 0);
    const bool bWantPrevious = pRolloverCallback != nullptr && pRolloverCallback->m_pf != nullptr;
    uint32_t uPreviousVersionId = cuNoVersion;
    // The sizes come from the file itself. Corruption is not caught here but goes to the caller;
    // Repair relies on that to decide whether the file must be made anew.
    m_pImpl = new CImpl(cszLocalBaseDir, Desc.u32CacheFileSize, Desc.u32DataBlockSize, uAppId, uVersionId, this, sUser,
                        bWantPrevious ? &uPreviousVersionId : nullptr, bAcquire, HeldEnv, CImpl::eOpenOnly);
    CallRollover(bWantPrevious ? pRolloverCallback : nullptr, sUser, uAppId, uVersionId, uPreviousVersionId);
}

// The last step of both constructors, with m_pImpl already set. If the file held version 3 and 5
// was asked for, the callback is told 3; if it already held 5, the callback is not called.
void CCacheOneFileFixedBlock::CallRollover(const TRolloverCallback* pRolloverCallback, const std::string& sUser,
                                           uint32_t uAppId, uint32_t uVersionId, uint32_t uPreviousVersionId)
{
    // A file made just now held no version, so nothing rolled over.
    if (pRolloverCallback != nullptr && uPreviousVersionId != uVersionId && uPreviousVersionId != cuNoVersion)
    {
        try
        {
            pRolloverCallback->m_pf(pRolloverCallback->m_pContext, sUser, uAppId, uPreviousVersionId);
        }
        catch (...)
        {
            // An exception here leaves the outer constructor, whose destructor will then not run,
            // so the implementation has to be deleted by hand. That also closes the cache file.
            delete m_pImpl;
            m_pImpl = nullptr;
            throw;
        }
    }
    // Comes after the callback, so the pre-loader is not resumed before the rollover has been
    // dealt with.
    m_pImpl->m_pPreLoader->Resume();
    Invariant();
}

void CCacheOneFileFixedBlock::AbortServerReads()
{
    if (m_pImpl != nullptr && m_pImpl->m_pPreLoader)
        m_pImpl->m_pPreLoader->AbortReads();
}

CCacheOneFileFixedBlock::~CCacheOneFileFixedBlock()
{
    if (m_pImpl == nullptr)
        return;
    Invariant();
    try
    {
        // The pre-loader is suspended before the implementation goes, since its destructor writes
        // the tables back. A failure here is swallowed so that the file is still closed.
        m_pImpl->m_pPreLoader->Suspend();
        m_pImpl->m_pCacheStatusContext->LogFormat("Cache is shutting down");
    }
    catch (...)
    {
    }
    delete m_pImpl;
    m_pImpl = nullptr;
}

void CCacheOneFileFixedBlock::Repair(const char* cszLocalBaseDir, const TCacheDesc* pCacheDesc,
                                     const std::string& sUser, uint32_t uAppId, uint32_t uVersionId, bool,
                                     const TEnvironment& Env)
{
    ASSERT_PRE_CONDITION("LocalBaseDirPtr", cszLocalBaseDir != nullptr);
    ASSERT_PRE_CONDITION("LocalBaseDirLength", cszLocalBaseDir == nullptr || strlen(cszLocalBaseDir) < 255);
    ASSERT_PRE_CONDITION("CacheDesc", pCacheDesc != nullptr);
    if (cszLocalBaseDir == nullptr)
        throw CCacheOpenException();
    // A repair is never reported done without repairing: the file is always marked dirty (a
    // clean one would otherwise open unchecked), every step of that is checked, and the whole
    // fix-up runs whatever "CacheFixUpMode" says. A file too damaged to open is made anew at
    // its size; until the server has given the new file's manifest it stays as it is (dirty),
    // so a repair cut short still finds it damaged next time.
    TEnvironment RepairEnv = Env;
    RepairEnv.bFullFixUp = true;
    // One hold of the folder for the repair's own look and every cache it opens.
    RepairEnv.pFolder = CImpl::FolderOf(Env, cszLocalBaseDir);
    // The caller's descriptor gives the first values, and the file's own replace them as soon as
    // its descriptor can be read. If it cannot be read, the handler below still has the caller's
    // sizes to build a new file with.
    uint32_t uCacheFileSize = pCacheDesc != nullptr ? pCacheDesc->u32CacheFileSize : 0;
    uint32_t uDataBlockSize = pCacheDesc != nullptr ? pCacheDesc->u32DataBlockSize : 0;
    try
    {
        {
            std::unique_ptr<ICacheFile> pFile = RepairEnv.pFolder->Open(GetCacheFileName(), ICacheStorage::eOpenUpdate);
            if (!pFile)
                ThrowOpenFailure();
            CCacheDescBlock Desc(pFile.get());
            uCacheFileSize = Desc.GetCacheFileSize();
            uDataBlockSize = Desc.GetDataBlockSize();
            Desc.SetDirty();
            if (!SeekCacheFile(pFile.get(), 0))
                throw CCacheWriteException(CCacheException::eErrnoError);
            Desc.Serialize(pFile.get());
            // Closed explicitly so that a failure is noticed, and before the cache below opens the
            // same file.
            if (!pFile->Flush() || !pFile->Close())
                throw CCacheWriteException(CCacheException::eErrnoError);
        }
        // The object's life is the repair: its constructor finds the dirty mark and runs the
        // fix-up, and its destructor writes the result back and marks the file clean.
        CCacheOneFileFixedBlock Cache(cszLocalBaseDir, uAppId, uVersionId, sUser, nullptr, true, RepairEnv);
    }
    catch (const CCacheCorruptionException&)
    {
        // Without both sizes no new file can be laid out, so the corruption is passed on.
        if (uCacheFileSize == 0 || uDataBlockSize == 0)
            throw;
        // This constructor first tries once more to open the file. Only if that again ends in
        // corruption does it replace the file, keeping the sizes found above.
        CCacheOneFileFixedBlock Cache(cszLocalBaseDir, uCacheFileSize, uDataBlockSize, uAppId, uVersionId, sUser,
                                      nullptr, true, RepairEnv);
    }
}

void CCacheOneFileFixedBlock::RegisterRepair()
{
    ICache::SetOneFileRepair(&OneFileRepairHook);
}

// Runs the checks of an opening on a file opened for reading alone and returns normally if they
// pass. It compares neither app nor version and fixes nothing. For a dirty file the comparison of
// list and directory is left out, as in ReadTables.
void CCacheOneFileFixedBlock::CheckFile(const char* cszLocalBaseDir, const TEnvironment& Env)
{
    ASSERT_PRE_CONDITION("LocalBaseDirPtr", cszLocalBaseDir != nullptr);
    if (cszLocalBaseDir == nullptr)
        throw CCacheOpenException(CCacheException::eNoSystemError);
    const std::unique_ptr<ICacheFile> pFile =
        CImpl::FolderOf(Env, cszLocalBaseDir)->Open(GetCacheFileName(), ICacheStorage::eOpenRead);
    if (!pFile)
        ThrowOpenFailure();
    CImpl::TTables Tables;
    CImpl::ReadTables(pFile.get(), Tables, nullptr);
}

// Uses the same arithmetic as CreateNew, so a caller can find out beforehand how many entries a
// given size will hold; 0 means CreateNew would refuse it.
uint32_t CCacheOneFileFixedBlock::CalculateMaxEntries(uint32_t uCacheFileSize, uint32_t uDataBlockSize,
                                                      uint32_t uFsTreeSize)
{
    return CCacheFileLayout::CalculateMaxEntries(uCacheFileSize, uDataBlockSize, uFsTreeSize);
}

uint64_t CCacheOneFileFixedBlock::CalculateDataStart(uint32_t uMaxEntries, uint32_t uFsTreeSize)
{
    return CCacheFileLayout::CalculateDataStart(uMaxEntries, uFsTreeSize);
}

void CCacheOneFileFixedBlock::Invariant() const
{
    ASSERT_CLASS_INVARIANT("m_pImpl", m_pImpl != nullptr);
    // The lines below go through m_pImpl, so a null pointer has to end the check here even if the
    // assertion above lets the program continue.
    if (m_pImpl == nullptr)
        return;
    ASSERT_CLASS_INVARIANT("m_pCacheDescBlock", m_pImpl->m_pCacheDescBlock != nullptr);
    ASSERT_CLASS_INVARIANT("m_pCacheDirectoryBlock", m_pImpl->m_pCacheDirectoryBlock != nullptr);
    ASSERT_CLASS_INVARIANT("m_pCacheBatBlock", m_pImpl->m_pCacheBatBlock != nullptr);
    ASSERT_CLASS_INVARIANT("m_pCacheDataBlock", m_pImpl->m_pCacheDataBlock != nullptr);
    ASSERT_CLASS_INVARIANT("m_pCacheFsTreeBlock", m_pImpl->m_pCacheFsTreeBlock != nullptr);
    ASSERT_CLASS_INVARIANT("m_pFile", m_pImpl->m_pFile != nullptr);
}

} // namespace Zarn
