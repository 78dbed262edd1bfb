// The cache interface's operations over a one-file cache: look-ups in the file-system tree,
// status, presence tests, missing pieces, adding, emptying and the forwarding to the preloader.
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include "Common/Logging/Src/Log.h"
#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheBatBlock.h"
#include "MorvaneProto/Client/Src/CacheDataBlock.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedDirectory.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CacheReplacementLru.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "MorvaneProto/Common/Src/MasterResourceList.h"

#include <algorithm>
#include <cstring>

namespace Zarn {

// Answers the cache interface by checking arguments and handing the work to the tables and
// routines behind m_pImpl. A path first becomes a node number in the file-system tree, and the
// node then leads to the manifest element, the search key of its cached extents or a list of
// pieces. IsPresent and GetUncachedList judge the list CreateRequestList builds, while
// IsAnyPartPresent follows the directory chain itself. Calls that may change the tables hold a
// TChangingTables object while they work. Refused arguments give false in the look-ups but
// CCacheNotFoundException in Read, GetUncachedList and AddToCache.
bool CCacheOneFileFixedBlock::GetFileInfo(const char* cszPath, TFileInfo* pInfo)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullPathPtr", cszPath != nullptr);
    ASSERT_PRE_CONDITION("NonNullPath", cszPath == nullptr || cszPath[0] != '\0');
    ASSERT_PRE_CONDITION("PathNotTooBig", cszPath == nullptr || strlen(cszPath) < 255);
    ASSERT_PRE_CONDITION("NonNullElementPtr", pInfo != nullptr);
    // The conditions above tolerate a null path, so execution may get here with one; the null test
    // must stand before strlen. The longest path let through has 254 characters.
    if (cszPath == nullptr || pInfo == nullptr || strlen(cszPath) >= 255)
        return false;
    uint32_t uNode = 0;
    // An unknown path returns before anything is written, so the caller's structure keeps its old
    // contents.
    if (!m_pImpl->m_pCacheFsTreeBlock->GetManifestNode(cszPath, &uNode))
        return false;
    pInfo->uReserved = 0;
    CManifestBinElem Elem;
    const bool bRet = m_pImpl->m_pCacheFsTreeBlock->GetManifestElement(uNode, Elem);
    DEBUG_ASSERT(bRet);
    // strncpy adds no terminator when the name fills the space, hence the explicit one on the next
    // line; a longer name is cut.
    strncpy(pInfo->szName, Elem.m_szName, sizeof(pInfo->szName) - 1);
    pInfo->szName[sizeof(pInfo->szName) - 1] = '\0';
    if (Elem.IsDir())
    {
        pInfo->uIsDir = 1;
        pInfo->uSize = Elem.m_uSize;
    }
    else
    {
        DEBUG_ASSERT(Elem.IsFile());
        pInfo->uIsDir = 0;
        // An element that is neither folder nor file is reported as a file with its raw size
        // field, as GetFileSize is asked of files only.
        pInfo->uSize = Elem.IsFile() ? Elem.GetFileSize() : Elem.m_uSize;
    }
    // All three times are the creation time of the cache file itself, so every path in one cache
    // gets the same answer.
    const uint32_t uTime = StatCacheFile(cszPath);
    pInfo->u32Times[0] = pInfo->u32Times[1] = pInfo->u32Times[2] = uTime;
    Invariant();
    return true;
}

void CCacheOneFileFixedBlock::Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf,
                                   uint32_t* puBytesRead, uint32_t* puUncachedBytes)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::Read - Null filename ptr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::Read - ZeroLengthName", cszFile == nullptr || cszFile[0] != '\0');
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::Read - PathTooBig", cszFile == nullptr || strlen(cszFile) < 255);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::Read - Zero Length", uLen != 0);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::Read - Null Buffer ptr", pu8Buf != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::Read - Null BytesRead ptr", puBytesRead != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::Read - Null UncachedBytes ptr", puUncachedBytes != nullptr);
    if (cszFile == nullptr || pu8Buf == nullptr || puBytesRead == nullptr || puUncachedBytes == nullptr ||
        strlen(cszFile) >= 255)
        throw CCacheNotFoundException();
    // Answered before any look-up, so a zero-length read of an unknown file reports zero bytes
    // instead of throwing.
    if (uLen == 0)
    {
        *puBytesRead = 0;
        *puUncachedBytes = 0;
        return;
    }
    // Needed even for a read: pieces fetched from the server are stored, and cached ones are
    // touched in the replacement order. As a local object it lasts until the method is left, by
    // return or by exception.
    const CImpl::TChangingTables Changing(*m_pImpl);
    m_pImpl->Read(cszFile, uOffset, uLen, pu8Buf, puBytesRead, puUncachedBytes);
    Invariant();
}

bool CCacheOneFileFixedBlock::GetManifestNode(const char* cszPath, uint32_t* puNode)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::GetManifestNode - NonNullPathPtr", cszPath != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::GetManifestNode - PathTooBig",
                         cszPath == nullptr || strlen(cszPath) < 255);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::GetManifestNode - NonNullElemPtrPtr", puNode != nullptr);
    Invariant();
    if (cszPath == nullptr || puNode == nullptr || strlen(cszPath) >= 255)
        return false;
    return m_pImpl->m_pCacheFsTreeBlock->GetManifestNode(cszPath, puNode);
}

bool CCacheOneFileFixedBlock::GetManifestElement(uint32_t uNode, CManifestBinElem& Elem)
{
    Invariant();
    Invariant();
    return m_pImpl->m_pCacheFsTreeBlock->GetManifestElement(uNode, Elem);
}

void CCacheOneFileFixedBlock::PreLoaderHookA(uint32_t uValue, bool bFlag)
{
    m_pImpl->m_pPreLoader->PreLoaderHook5(uValue, bFlag);
}

void CCacheOneFileFixedBlock::PreLoaderHookB()
{
    m_pImpl->m_pPreLoader->PreLoaderHook6();
}

// Suspends the preloader, PreLoaderHookD being the counterpart. PreLoadResourceLists respects a
// suspension made here and leaves it in place.
void CCacheOneFileFixedBlock::PreLoaderHookC()
{
    m_pImpl->m_pPreLoader->Suspend();
}

void CCacheOneFileFixedBlock::PreLoaderHookD()
{
    m_pImpl->m_pPreLoader->Resume();
}

// Fills the cache on the caller's thread by reading what the lists name. An item with several gaps
// gets only its first one filled per call. A wholly missing item of 200000 bytes at offset 0, for
// example, has its first 65536 bytes read and the rest left for later reads. An exception from any
// item ends the whole preload.
void CCacheOneFileFixedBlock::PreLoadResourceLists(const std::vector<std::string>& vecListNames)
{
    // Reads at most one missing piece of at most 64 KiB per item: what is cached costs no
    // server request, and a long preload never holds the read lock for long.
    const CImpl::TChangingTables Changing(*m_pImpl);
    CCachePreLoader& PreLoader = *m_pImpl->m_pPreLoader;
    // Remembers whether the suspension is ours: resuming a preloader that was already suspended
    // would undo somebody else's request.
    const bool bSuspendHere = !PreLoader.IsSuspended();
    if (bSuspendHere)
        PreLoader.Suspend();
    // A guard rather than a call at the end, because GetUncachedList and Read can throw and the
    // preloader must be resumed on that way out too.
    struct TResume
    {
        CCachePreLoader& PreLoader;
        bool bResume;
        ~TResume()
        {
            if (bResume)
                PreLoader.Resume();
        }
    } Resume{PreLoader, bSuspendHere};

    const uint32_t cuBufSize = 0x10000;
    std::vector<uint8_t> vecBuf(cuBufSize);
    CMasterResourceList Master(this);
    Master.AddResourceLists(vecListNames, false);
    char szListName[260];
    char szFileName[260];
    uint32_t uOffset = 0;
    uint32_t uLen = 0;
    while (Master.GetNext(szListName, szFileName, &uOffset, &uLen))
    {
        // Made anew for each item, since GetUncachedList requires an empty list and appends to it.
        TUncachedList Missing;
        if (uLen == 0)
            continue;
        GetUncachedList(szFileName, uOffset, uLen, Missing);
        if (Missing.empty())
            continue;
        uint32_t uRead = 0;
        uint32_t uUncached = 0;
        // The bytes in vecBuf are not used afterwards; the read is made for its side effect of
        // storing the piece in the cache.
        Read(szFileName, Missing.front().uOffset, std::min(cuBufSize, Missing.front().uLen), vecBuf.data(), &uRead,
             &uUncached);
    }
}

// The path is only checked for null and has no influence on the result, which belongs to the cache
// file as a whole.
uint32_t CCacheOneFileFixedBlock::StatCacheFile(const char* cszFile)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullPathPtr", cszFile != nullptr);
    uint32_t uTime = 0;
    // A folder moved away meanwhile answers no time: 0, as for a file that cannot be read.
    if (!m_pImpl->m_pFolder->GetCreationTime(GetCacheFileName(), &uTime))
        uTime = 0;
    Invariant();
    return uTime;
}

void CCacheOneFileFixedBlock::GetCacheStatus(TCacheStatus* pCacheStatus)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullStructPtr", pCacheStatus != nullptr);
    if (pCacheStatus == nullptr)
        return;
    // Type and file version are fixed answers, whereas the fields below come from the descriptor
    // and data blocks.
    pCacheStatus->u32CacheType = 1;
    pCacheStatus->u32FileVersion = 1;
    pCacheStatus->u32AppId = m_pImpl->m_pCacheDescBlock->GetAppId();
    pCacheStatus->u32AppVersionId = m_pImpl->m_pCacheDescBlock->GetAppVersionId();
    pCacheStatus->u32DataBlockSize = m_pImpl->m_pCacheDescBlock->GetDataBlockSize();
    pCacheStatus->u32MaxEntries = m_pImpl->m_pCacheDescBlock->GetMaxEntries();
    pCacheStatus->u32EntriesInUse = m_pImpl->m_pCacheDataBlock->GetEntriesInUse();
    pCacheStatus->u32CacheFileSize = m_pImpl->m_pCacheDescBlock->GetCacheFileSize();
    Invariant();
}

bool CCacheOneFileFixedBlock::GetFileId(const char* cszFile, uint32_t* puFileId)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullPathPtr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("NonNullElemPtrPtr", puFileId != nullptr);
    Invariant();
    if (cszFile == nullptr || puFileId == nullptr)
        return false;
    return m_pImpl->m_pCacheFsTreeBlock->GetFileId(cszFile, puFileId);
}

void CCacheOneFileFixedBlock::ResizeCache(uint32_t uNewSize)
{
    Invariant();
    const CImpl::TChangingTables Changing(*m_pImpl);
    m_pImpl->ResizeCache(uNewSize, GetLocalBaseDir());
    Invariant();
}

void CCacheOneFileFixedBlock::FlushCache()
{
    Invariant();
    const CImpl::TChangingTables Changing(*m_pImpl);
    m_pImpl->EmptyCache();
    Invariant();
}

// Replaces the directory, block table, replacement order and data block with new ones of the same
// entry count and block size. The file-system tree and the descriptor stay, so the files remain
// known but have nothing cached.
void CCacheOneFileFixedBlock::CImpl::EmptyCache()
{
    // Remembered chains are recognised only by directory entry and first block. A new extent that
    // reused both could otherwise be read through the old extent's later blocks.
    ForgetChains();
    const uint32_t T = m_pCacheFsTreeBlock->GetImageSize();
    const uint32_t B = m_pCacheDescBlock->GetDataBlockSize();
    const uint32_t N = m_pCacheDirectoryBlock->GetMaxEntries();
    // Where the file's data area starts now: the version check may have left room between
    // the metadata and the data, which an emptied cache keeps.
    const uint64_t u64DataStart = std::max<uint64_t>(CCacheFileLayout::CalculateDataStart(N, T),
                                                     m_pCacheDataBlock->GetDataStart());
    m_pCacheDirectoryBlock.reset(new CCacheFileFixedDirectory(N));
    m_pCacheBatBlock.reset(new CCacheBatBlock(N));
    m_pCacheReplacementLru.reset(new CCacheReplacementLru(N));
    // The start was taken from the old data block before this line replaces it. With a calculated
    // start of 40960 and a present one of 65536, the data area stays at 65536.
    m_pCacheDataBlock.reset(new CCacheDataBlock(N, B, static_cast<uint32_t>(u64DataStart)));
    // Entries are numbered from 0 to N - 1, so a key of N means that nothing is cached. Keys left
    // as they were would lead look-ups into the new, empty directory.
    SetAllSearchKeys(*m_pCacheFsTreeBlock, N);
    m_uAddsSinceLruWrite = 0;
    // Comes last, so that the new tables and the reset keys are written out together.
    Serialize();
}

void CCacheOneFileFixedBlock::GetMinimumFootprintNodes(std::vector<uint32_t>* pNodes)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullCallerVectorPtr", pNodes != nullptr);
    if (pNodes != nullptr)
        m_pImpl->m_pCacheFsTreeBlock->GetMinimumFootprintNodes(pNodes);
    Invariant();
}

void CCacheOneFileFixedBlock::GetUserConfigFileNodes(std::vector<uint32_t>* pNodes)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullCallerVectorPtr", pNodes != nullptr);
    if (pNodes != nullptr)
        m_pImpl->m_pCacheFsTreeBlock->GetUserConfigFileNodes(pNodes);
    Invariant();
}

// True when no piece of the range is missing. The part beyond the file's end is not counted, and a
// range that starts there yields an empty list and so true. An unknown path gives false, but a
// folder makes CreateRequestList throw.
bool CCacheOneFileFixedBlock::IsPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::IsPresent - Null filename ptr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::IsPresent - ZeroLengthName", cszFile == nullptr || cszFile[0] != '\0');
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::IsPresent - PathTooBig", cszFile == nullptr || strlen(cszFile) < 255);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::IsPresent - ZeroLength", uLen != 0);
    if (cszFile == nullptr || strlen(cszFile) >= 255 || uLen == 0)
        return false;
    uint32_t uNode = 0;
    if (!m_pImpl->m_pCacheFsTreeBlock->GetManifestNode(cszFile, &uNode))
        return false;
    CImpl::RequestList List;
    m_pImpl->CreateRequestList(uOffset, uLen, List, uNode);
    // Summed in 64 bits, as offset 0xFFFFFF00 plus length 0x200 would wrap to 0x100 in 32.
    const uint64_t u64End = static_cast<uint64_t>(uOffset) + uLen;
    for (const CImpl::TFileReq& Req : List)
    {
        // Compares the caller's part of the piece, not its block offset, which may lie before
        // uOffset. With compression blocks of 0x8000 bytes, a read at 0x9000 has block offset
        // 0x8000.
        if (!Req.m_bInCache && Req.m_u32Offset >= uOffset && Req.m_u32Offset <= u64End)
            return false;
    }
    Invariant();
    return true;
}

// One cached byte within the range is enough. The chain is in the order the extents were made, not
// by offset, so an extent past the range does not end the search.
bool CCacheOneFileFixedBlock::IsAnyPartPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::IsAnyPartPresent - Null filename ptr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::IsAnyPartPresent - ZeroLengthName",
                         cszFile == nullptr || cszFile[0] != '\0');
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::IsAnyPartPresent - PathTooBig",
                         cszFile == nullptr || strlen(cszFile) < 255);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::IsAnyPartPresent - ZeroLength", uLen != 0);
    if (cszFile == nullptr || strlen(cszFile) >= 255 || uLen == 0)
        return false;
    uint32_t uNode = 0;
    if (!m_pImpl->m_pCacheFsTreeBlock->GetManifestNode(cszFile, &uNode))
        return false;
    const uint32_t N = m_pImpl->GetMaxEntries();
    // Starts at N, the mark for no entry, so a look-up that sets nothing counts as nothing cached.
    uint32_t uEntry = N;
    const bool bStat = m_pImpl->m_pCacheFsTreeBlock->GetCacheSearchKey(uNode, &uEntry);
    DEBUG_ASSERT(bStat);
    DEBUG_ASSERT(uEntry <= m_pImpl->m_pCacheDescBlock->GetMaxEntries());
    if (uEntry >= N)
        return false;
    const uint64_t u64Start = uOffset;
    const uint64_t u64End = u64Start + uLen;
    CCacheFileFixedDirectoryEntry Entry;
    // A chain cannot hold more than N different entries; the step count ends the walk even if
    // damaged links form a loop.
    for (uint32_t uSteps = 0; uEntry < N && uSteps < N; ++uSteps)
    {
        m_pImpl->m_pCacheDirectoryBlock->GetEntry(uEntry, &Entry);
        const uint64_t u64EntryStart = Entry.GetOffset();
        const uint64_t u64EntryEnd = u64EntryStart + Entry.GetLen();
        // Ends are exclusive: for a request of 100 to 200, an extent starting at 200 does not
        // overlap and one starting at 199 does.
        if (u64EntryStart < u64End && u64Start < u64EntryEnd)
        {
            Invariant();
            return true;
        }
        uEntry = Entry.GetNextEntry();
    }
    Invariant();
    return false;
}

uint32_t CCacheOneFileFixedBlock::GetNumOfNodes()
{
    Invariant();
    return m_pImpl->m_pCacheFsTreeBlock->GetNumOfNodes();
}

uint32_t CCacheOneFileFixedBlock::GetManifestHeaderWord4()
{
    Invariant();
    return m_pImpl->m_pCacheFsTreeBlock->GetHeaderWord4();
}

// Returns the ranges as they would be asked of the server, widened to compression blocks, so they
// may start before uOffset and end after the requested range. For a file of 5000 bytes with
// nothing cached, asking for 100 bytes at 4000 gives one range, offset 0 and length 5000, because
// small files are fetched whole.
void CCacheOneFileFixedBlock::GetUncachedList(const char* cszFile, uint32_t uOffset, uint32_t uLen,
                                              TUncachedList& UncachedList)
{
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::GetUncachedList - Bad FileNamePtr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::GetUncachedList - FileName too long",
                         cszFile == nullptr || strlen(cszFile) < 255);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::GetUncachedList - NonZero vector size", UncachedList.empty());
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::GetUncachedList - Bad length", uLen != 0);
    if (cszFile == nullptr || strlen(cszFile) >= 255)
        throw CCacheNotFoundException();
    uint32_t uNode = 0;
    if (!m_pImpl->m_pCacheFsTreeBlock->GetManifestNode(cszFile, &uNode))
        throw CCacheNotFoundException();
    // Tested after the look-up, so an unknown file throws even when the length is zero.
    if (uLen == 0)
        return;
    CImpl::RequestList List;
    m_pImpl->CreateRequestList(uOffset, uLen, List, uNode);
    for (const CImpl::TFileReq& Req : List)
    {
        if (!Req.m_bInCache)
            UncachedList.push_back(TUncachedRange{Req.m_u32BlkOffset, Req.m_u32BlkLen});
    }
    Invariant();
}

// Stores data the caller already has, without asking the server. An unknown file throws, while
// data that does not fit the rules is dropped without an exception.
void CCacheOneFileFixedBlock::AddToCache(const char* cszFile, uint32_t uOffset, uint32_t uLen, const uint8_t* pu8DataBuf)
{
    Invariant();
    const uint32_t C = m_pImpl->GetCompressionBlkSize();
    ASSERT_PRE_CONDITION("NonNullPathPtr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("PathNotTooBig", cszFile == nullptr || strlen(cszFile) < 255);
    ASSERT_PRE_CONDITION("OffsetOnCompressionBlock", uOffset % C == 0);
    ASSERT_PRE_CONDITION("NonZeroLength", uLen != 0);
    ASSERT_PRE_CONDITION("NonNullDataPtr", pu8DataBuf != nullptr);
    if (cszFile == nullptr || strlen(cszFile) >= 255)
        throw CCacheNotFoundException();
    uint32_t uNode = 0;
    if (!m_pImpl->m_pCacheFsTreeBlock->GetManifestNode(cszFile, &uNode))
        throw CCacheNotFoundException();
    if (uLen == 0 || pu8DataBuf == nullptr || uOffset % C != 0)
        return;
    // Reads rely on every extent ending on a compression block or at the file's end.
    CManifestBinElem Elem;
    // With compression blocks of 0x8000 bytes and a file of 0x9000, 0x1000 bytes at offset 0x8000
    // are taken because they end at the file's end. The same length at offset 0 is refused, as it
    // stops inside a block.
    if (!m_pImpl->m_pCacheFsTreeBlock->GetManifestElement(uNode, Elem) || !Elem.IsFile() ||
        static_cast<uint64_t>(uOffset) + uLen > Elem.GetFileSize() ||
        (uLen % C != 0 && static_cast<uint64_t>(uOffset) + uLen != Elem.GetFileSize()))
    {
        m_pImpl->m_pCacheErrorContext->LogFormat("Could not add \"%s\" to cache", cszFile);
        return;
    }
    // Describes the data as CreateRequestList describes a missing piece. The caller's part and the
    // block part are equal, so no bytes lie outside the caller's buffer, and the entry N says that
    // no extent holds them yet.
    CImpl::TFileReq Req;
    Req.m_bInCache = 0;
    Req.m_u32Offset = uOffset;
    Req.m_u32BlkOffset = uOffset;
    Req.m_u32Len = uLen;
    Req.m_u32BlkLen = uLen;
    Req.m_u32DirEntry = m_pImpl->GetMaxEntries();
    const CImpl::TChangingTables Changing(*m_pImpl);
    m_pImpl->AddFileToCache(cszFile, pu8DataBuf, uNode, &Req);
    Invariant();
}

// Gives the path that Read is working on, or an empty string once a read has completed. The
// caller's buffer must have room for the whole m_szCurrentFile array, however short the path is.
void CCacheOneFileFixedBlock::GetLoadInProgress(char* szPath)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullPathPtr", szPath != nullptr);
    if (szPath == nullptr)
        return;
    // Read holds this lock only while it sets or clears the path, so the answer need not wait for
    // a long read, which holds m_csRead throughout.
    std::lock_guard<std::recursive_mutex> Current(m_pImpl->m_csCurrentFile);
    // Copies the full array, so leftovers of an earlier, longer path may follow the terminator.
    memcpy(szPath, m_pImpl->m_szCurrentFile, sizeof(m_pImpl->m_szCurrentFile));
    Invariant();
}

} // namespace Zarn
