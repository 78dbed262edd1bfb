// The cache of one application in one file, "zcache.zcf" in the application's cache folder:
// the application's files kept as extents in a chain of fixed-size data blocks, with the
// metadata that says which block holds which part of which file (descriptor, directory,
// block allocation table, replacement list, file-system tree, data header; see
// CacheFileLayout.h). What is missing is fetched from the content server in whole
// compression blocks through the preloader and kept; when no block is free, the least
// recently used extents make room.
//
// The object is the open cache: constructing it creates or opens the file under the
// cross-process cache lock (held for the object's life when the caller asks to acquire it),
// and destroying it writes the metadata back and marks the file clean. A file left dirty by
// an unclean end is repaired at its next opening. Every file access goes through the storage
// of CacheStorage.h.
//
// Thread safety: the object is built and destroyed on one thread. Read holds the read lock
// for its whole run, so reads of one object follow one another; adding, eviction and block
// reads hold the file-access lock. Emptying and resizing replace the block objects and must
// not run beside any other operation. The other operations may run from any thread.
#pragma once

#include "Common/Misc/ConfigDatabase.h"
#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Src/Cache.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace common {
class CLogGroup;
class CLogContext;
} // namespace common

namespace Zarn {

class CActivityLog;
class CCacheDescBlock;
class CCacheFileFixedDirectory;
class CCacheFileFixedDirectoryEntry;
class CCacheBatBlock;
class CCacheReplacementLru;
class CCacheDataBlock;
class CCacheFileFixedFsTree;

class CCacheOneFileFixedBlock : public ICache
{
public:
    // Called when an opened cache held another application version than the one asked for,
    // with the version it held (the cache has already been brought to the asked version).
    struct TRolloverCallback
    {
        void (*m_pf)(void* pContext, const std::string& sUser, uint32_t uAppId, uint32_t uPreviousVersionId);
        void* m_pContext;
    };

    // Where the object reaches the outside world: its files (null: the system's) and its
    // content server (empty: the connection factory the process has set up).
    struct TEnvironment
    {
        TEnvironment() : pStorage(nullptr), bFullFixUp(false) {}
        ICacheStorage* pStorage;
        // The cache folder, held already by the caller (a repair holds it for its own look and
        // the cache it opens); null: the cache holds it from its first look at the folder. Kept
        // for as long as the cache lives, and every name in the folder is judged against it.
        std::shared_ptr<ICacheStorage::IFolder> pFolder;
        CCachePreLoader::TConnectionFactory fnConnect;
        // A dirty file is verified whole whatever "CacheFixUpMode" says (the user's repair).
        bool bFullFixUp;
        // Ends the server reads of the build and of the cache it makes (null: nothing can).
        TServerReadAbortPtr pReadAbort;
    };

    // Opens the folder's cache file when there is one (S and B are then ignored), else creates
    // one of S bytes with blocks of B bytes. An existing file found corrupt is deleted and
    // created anew; it is deleted only once the new file's manifest has come, so a creation
    // that fails or is aborted before leaves it as it was.
    CCacheOneFileFixedBlock(const char* cszLocalBaseDir, uint32_t uCacheFileSize, uint32_t uDataBlockSize,
                            uint32_t uAppId, uint32_t uVersionId, const std::string& sUser,
                            const TRolloverCallback* pRolloverCallback, bool bAcquire,
                            const TEnvironment& Env = TEnvironment());
    // Opens the folder's cache file; CCacheOpenException when there is none. Never creates.
    CCacheOneFileFixedBlock(const char* cszLocalBaseDir, uint32_t uAppId, uint32_t uVersionId,
                            const std::string& sUser, const TRolloverCallback* pRolloverCallback, bool bAcquire,
                            const TEnvironment& Env = TEnvironment());
    // Closes cleanly; never throws (a failed write-back leaves the file dirty for the next
    // opening to repair).
    ~CCacheOneFileFixedBlock() override;

    bool GetFileInfo(const char* cszPath, TFileInfo* pInfo) override;
    void Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf, uint32_t* puBytesRead,
              uint32_t* puUncachedBytes) override;
    bool GetManifestNode(const char* cszPath, uint32_t* puNode) override;
    bool GetManifestElement(uint32_t uNode, CManifestBinElem& Elem) override;
    void PreLoaderHookA(uint32_t uValue, bool bFlag) override;
    void PreLoaderHookB() override;
    void PreLoaderHookC() override;
    void PreLoaderHookD() override;
    void PreLoadResourceLists(const std::vector<std::string>& vecListNames) override;
    uint32_t StatCacheFile(const char* cszFile) override;
    void GetCacheStatus(TCacheStatus* pCacheStatus) override;
    bool GetFileId(const char* cszFile, uint32_t* puFileId) override;
    void ResizeCache(uint32_t uNewSize) override;
    void FlushCache() override;
    void GetMinimumFootprintNodes(std::vector<uint32_t>* pNodes) override;
    void GetUserConfigFileNodes(std::vector<uint32_t>* pNodes) override;
    bool IsPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen) override;
    bool IsAnyPartPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen) override;
    uint32_t GetNumOfNodes() override;
    uint32_t GetManifestHeaderWord4() override;
    void GetUncachedList(const char* cszFile, uint32_t uOffset, uint32_t uLen, TUncachedList& UncachedList) override;
    void AddToCache(const char* cszFile, uint32_t uOffset, uint32_t uLen, const uint8_t* pu8DataBuf) override;
    void GetLoadInProgress(char* szPath) override;
    void Invariant() const override;

    // Ends at once a read of this cache that waits for the content server on another thread
    // (it fails as on a broken link, its retry included), and every later fetch: for an owner
    // that is about to close the cache. Final for the object; any thread.
    void AbortServerReads();

    // Marks the folder's cache file dirty when asked, then opens the cache (which repairs a
    // dirty file) and closes it at once.
    static void Repair(const char* cszLocalBaseDir, const TCacheDesc* pCacheDesc, const std::string& sUser,
                       uint32_t uAppId, uint32_t uVersionId, bool bMarkDirty, const TEnvironment& Env = TEnvironment());
    // Lets ICache::RepairCache reach Repair for one-file caches.
    static void RegisterRepair();
    // Reads the tables of the folder's cache file as an opening does, writing nothing:
    // CCacheCorruptionException when they do not describe one file or the file ends before
    // its layout does (a file cut short), CCacheReadException when it cannot be read,
    // CCacheOpenException when it cannot be opened.
    static void CheckFile(const char* cszLocalBaseDir, const TEnvironment& Env = TEnvironment());

    static uint32_t CalculateMaxEntries(uint32_t uCacheFileSize, uint32_t uDataBlockSize, uint32_t uFsTreeSize);
    static uint64_t CalculateDataStart(uint32_t uMaxEntries, uint32_t uFsTreeSize);

    // The implementation; its definition below is shared by the units that make up the class.
    class CImpl;

private:
    CCacheOneFileFixedBlock(const CCacheOneFileFixedBlock&) = delete;
    CCacheOneFileFixedBlock& operator=(const CCacheOneFileFixedBlock&) = delete;

    void CallRollover(const TRolloverCallback* pRolloverCallback, const std::string& sUser, uint32_t uAppId,
                      uint32_t uVersionId, uint32_t uPreviousVersionId);

    CImpl* m_pImpl;
};

class CCacheOneFileFixedBlock::CImpl
{
public:
    // One piece of a read: the caller's part [m_u32Offset, +m_u32Len) and the range held in the
    // cache or asked of the server [m_u32BlkOffset, +m_u32BlkLen) that contains it.
    struct TFileReq
    {
        uint8_t m_bInCache;
        uint32_t m_u32Offset;
        uint32_t m_u32Len;
        uint32_t m_u32BlkOffset;
        uint32_t m_u32BlkLen;
        uint32_t m_u32DirEntry;
    };
    typedef std::vector<TFileReq> RequestList;

    enum EOpenMode
    {
        eOpenOrCreate,
        eOpenOnly,
        // The folder's file proved corrupt: a new one takes its place, but the old one goes only
        // once the server has given what the new one needs (log-in, manifest), so that a
        // creation cut short leaves the damaged file for the user to decide on.
        eReplaceCorrupt
    };

    // Opens or creates as the mode allows. puPreviousVersionId, when given, receives the
    // version the file held (0xFFFFFFFF for a new file); without it a version change is refused.
    CImpl(const char* cszLocalBaseDir, uint32_t uCacheFileSize, uint32_t uDataBlockSize, uint32_t uAppId,
          uint32_t uVersionId, ICache* pOwner, const std::string& sUser, uint32_t* puPreviousVersionId,
          bool bAcquire, const TEnvironment& Env, EOpenMode eMode);
    // Writes the metadata back and marks the file clean; never throws.
    virtual ~CImpl();
    virtual void Invariant() const;

    // The tables of a file as read from it.
    struct TTables
    {
        std::unique_ptr<CCacheDescBlock> pDesc;
        std::unique_ptr<CCacheFileFixedDirectory> pDirectory;
        std::unique_ptr<CCacheBatBlock> pBat;
        std::unique_ptr<CCacheReplacementLru> pLru;
        std::unique_ptr<CCacheFileFixedFsTree> pFsTree;
        std::unique_ptr<CCacheDataBlock> pData;
    };
    // Reads every table from offset 0 and checks that together they describe one layout that
    // the file holds whole, up to the end of its last data block. CCacheCorruptionException
    // (its reason logged to pErrorContext when given) for tables that disagree or a file that
    // ends early, CCacheReadException for a file that cannot be read.
    static void ReadTables(ICacheFile* pFile, TTables& Tables, common::CLogContext* pErrorContext);
    // Whether the file has every byte before u64End; CCacheReadException when it cannot tell.
    static bool FileHolds(ICacheFile* pFile, uint64_t u64End);

    // Opening, creation, write-back.
    void OpenExisting(uint32_t uVersionId, const char* cszLocalBaseDir, uint32_t* puPreviousVersionId);
    // bReplaceCorrupt: the folder's file is removed right before the new one is created.
    void CreateNew(const char* cszLocalBaseDir, uint32_t uCacheFileSize, uint32_t uDataBlockSize, uint32_t uAppId,
                   uint32_t uVersionId, bool bReplaceCorrupt);
    // Says in the error log when the storage's last failure was the refusal of a link at sPath.
    void LogIfLink(const std::string& sPath);
    void Serialize();
    void Close();
    static std::unique_ptr<ICacheFile> CreateCacheFile(ICacheStorage::IFolder& Folder, uint32_t uCacheFileSize);
    static std::unique_ptr<ICacheFile> OpenCacheFile(ICacheStorage::IFolder& Folder);
    // The folder held for a cache of cszLocalBaseDir: the environment's, or held now.
    static std::shared_ptr<ICacheStorage::IFolder> FolderOf(const TEnvironment& Env, const char* cszLocalBaseDir);
    // Throws, for a cache folder that is no longer the one held, the words that name it (the
    // version change's deletes and a damaged file's replacement stop there).
    void RefuseIfFolderMoved();
    // Refuses a manifest from the server whose fingerprint is not the one the server gave at
    // log-in: the two come from the server, and a cache built on either would not match.
    void CheckServerFingerprint(const CCacheFileFixedFsTree& Tree, uint32_t u32ServerFingerprint);
    // Refuses a tree whose compression block the cache cannot store in whole blocks.
    void CheckCompressionBlkSize(const CCacheFileFixedFsTree& Tree, uint32_t uBlockSize);
    static void RefuseUnusableCompressionBlk(const CCacheFileFixedFsTree& Tree, uint32_t uBlockSize,
                                             common::CLogContext* pErrorContext);
    // Every node's search key to uKey.
    void SetAllSearchKeys(CCacheFileFixedFsTree& Tree, uint32_t uKey);
    // Positions the file; CCacheWriteException when it cannot.
    void SeekForWrite(uint64_t u64Position);
    uint32_t GetMaxEntries() const;
    uint32_t GetBlockSize() const;
    uint32_t GetCompressionBlkSize() const;
    std::string GetNodePath(uint32_t uNode);

    // Reading.
    void Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf, uint32_t* puBytesRead,
              uint32_t* puUncachedBytes);
    void CreateRequestList(uint32_t uOffset, uint32_t uLen, RequestList& List, uint32_t uFsNode);
    void CacheRequestContext(const char* cszFile, uint8_t* pu8Buf, uint32_t* puBytesRead, RequestList& List,
                             uint32_t uFsNode);

    // Adding, allocation and eviction. uSpillOffset is where the piece's bytes outside the
    // caller's part lie in the transfer buffer.
    void AddFileToCache(const char* cszFile, const uint8_t* pu8Buf, uint32_t uFsNode, TFileReq* pRequest,
                        uint32_t uSpillOffset = 0);
    void CheckpointLru();
    bool FlushCacheBlock(uint32_t uNumBlocks);
    uint32_t FlushEntry(uint32_t uEntry);
    uint32_t GetNextBatEntry();
    uint32_t GetNextDirEntry();
    void ModifyBatEntry(uint32_t uEntry, uint32_t uValue);
    void ModifyDirEntry(uint32_t uOperation, uint32_t uEntry, const CCacheFileFixedDirectoryEntry& Entry);

    // Emptying.
    void EmptyCache();

    // Version check and file-system tree upgrade.
    uint32_t CheckVersion(uint32_t uVersionId, const char* cszLocalBaseDir, bool bThrowIfVersionDiffers);
    void FlushCacheFile(uint32_t uFileId);
    void DeleteLocalFile(uint32_t uFileId, const char* cszLocalBaseDir);
    void DeleteDirectory(const std::string& sRoot, const std::string& sPath);
    void UpgradeFsTree(CCacheFileFixedFsTree* pNewCacheFsTreeBlock);
    void AdjustCacheData(uint32_t uNumBlocks, uint32_t uNewMaxEntries, uint32_t uNewDataStart, bool bTreeGrew);

    // Fix-up after an unclean end.
    void FixUpCache();
    // The sums of a cached extent, one per compression block of C bytes, taken while the
    // content server's answers are on their way; they stand for the entry only while it still
    // names the extent they were taken of.
    struct TEarlySums
    {
        uint32_t uEntry;
        uint32_t uOffset;
        uint32_t uLen;
        uint32_t uFirstBlock;
        uint32_t uFirstSum;
        uint32_t uSumCount;
    };
    void SumExtentsEarly(uint32_t C, std::vector<uint8_t>& vecBuffer, std::vector<TEarlySums>& vecEntries,
                         std::vector<uint32_t>& vecSums);
    // Empty tables laid out anew for the file's size and the tree it holds now.
    void ResetCacheTables();
    // Reads uLen bytes of data blocks that follow each other in the file, from uFirstBlock on.
    void ReadDataRun(uint32_t uFirstBlock, uint32_t uLen, uint8_t* pu8Buf);

    // Resizing.
    void ResizeCache(uint32_t uNewCacheFileSize, const char* cszLocalBaseDir);
    // After a failure that may have moved blocks: empty tables, the file closed dirty.
    void MakeUnusable();
    // Sets the file's size through the open stream; CCacheOpenException when it cannot.
    void SetFileSize(uint32_t uCacheFileSize);
    void AdjustCacheSize(uint32_t uNewMaxEntries, uint32_t uNewDataStart);

    CCacheAccessMutex m_CacheAccessMutex;
    // The cache folder, held for the object's life; any thread may call it (CacheStorage.h).
    std::shared_ptr<ICacheStorage::IFolder> m_pFolder;
    std::string m_sLocalBaseDir;
    std::string m_sUser;
    uint32_t m_uAppId;
    std::unique_ptr<CCachePreLoader> m_pPreLoader;
    std::unique_ptr<ICacheFile> m_pFile;
    arg::counted_ptr<common::CMainConfigDatabase> m_pConfigDatabase;
    CThreadSafeRefCountedPtr<CActivityLog> m_pActivityLog;
    common::CLogGroup* m_pCacheLogGroup;
    common::CLogContext* m_pCacheStatusContext;
    common::CLogContext* m_pCacheErrorContext;
    common::CLogContext* m_pServerReadRequestContext;
    common::CLogContext* m_pServerReadCompleteContext;
    common::CLogContext* m_pRequestListContext;
    common::CLogContext* m_pCacheReadRequestContext;
    common::CLogContext* m_pCacheReadCompleteContext;
    common::CLogContext* m_pCacheReadCacheRequestContext;
    common::CLogContext* m_pCacheReadCacheCompleteContext;
    common::CLogContext* m_pCacheAddRequestContext;
    common::CLogContext* m_pCacheAddCompleteContext;
    common::CLogContext* m_pCacheFlushContext;
    std::vector<uint8_t> m_pu8TransferBuffer;
    std::unique_ptr<CCacheDescBlock> m_pCacheDescBlock;
    std::unique_ptr<CCacheFileFixedDirectory> m_pCacheDirectoryBlock;
    std::unique_ptr<CCacheBatBlock> m_pCacheBatBlock;
    std::unique_ptr<CCacheReplacementLru> m_pCacheReplacementLru;
    std::unique_ptr<CCacheDataBlock> m_pCacheDataBlock;
    std::unique_ptr<CCacheFileFixedFsTree> m_pCacheFsTreeBlock;
    // Critical sections are re-entrant: allocation evicts while the add holds file access.
    std::recursive_mutex m_csFileAccess;
    std::recursive_mutex m_csRead;
    std::recursive_mutex m_csCurrentFile;
    char m_szCurrentFile[256];
    // A read's request list between reads, so that its memory is reused (under m_csRead).
    RequestList m_ReadListSpare;
    uint32_t m_uAddsSinceLruWrite;
    bool m_bFullFixUp;
    // The tables in the file are the ones held here: the last Serialize wrote them and no
    // operation that changes them has run since. Closing then writes only the descriptor.
    std::atomic<bool> m_bTablesWritten;
    // Marks the tables as changed for the life of an operation that may change them.
    struct TChangingTables
    {
        explicit TChangingTables(CImpl& Impl) : m_Impl(Impl) { m_Impl.m_bTablesWritten = false; }
        ~TChangingTables() { m_Impl.m_bTablesWritten = false; }
        CImpl& m_Impl;
    };
    // The extent an add is extending; eviction spares it until the add ends (N: none).
    uint32_t m_uAddContinuedEntry;
    // The blocks of an extent's chain in order, as far as reads have needed them, so that a
    // read anywhere in a long extent finds its block at once instead of walking the chain
    // from its start. An extent only grows at its end or goes whole, so what is known stays
    // true while the entry keeps its first block; an entry removed or changed forgets its
    // chain there (ModifyDirEntry), and whatever moves blocks or replaces the tables forgets
    // every chain (ForgetChains). Used under m_csFileAccess.
    struct TChainIndex
    {
        uint32_t uFirstBlock;
        std::vector<uint32_t> vecBlocks;
    };
    std::unordered_map<uint32_t, TChainIndex> m_ChainIndex;
    void ForgetChains();
    void ForgetChain(uint32_t uEntry, const CCacheFileFixedDirectoryEntry* pNewEntry);
    // The uIndex-th block of the entry's chain; CCacheCorruptionException when the chain
    // ends before it or leaves the table.
    uint32_t GetExtentBlock(uint32_t uEntry, const CCacheFileFixedDirectoryEntry& Entry, uint32_t uIndex);
};

} // namespace Zarn
