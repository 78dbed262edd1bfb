// Storing pieces of files, finding free blocks and directory entries, and making room by
// evicting the least recently used extents. Every change of an entry reaches the file at
// once; the replacement list is written every tenth stored piece.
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

#include <algorithm>
#include <cstring>

namespace Zarn {

namespace {

const uint32_t cuEOC = CCacheBatBlock::uEOC;

bool SamePath(const char* csz1, const char* csz2)
{
    // Paths name the same manifest file whatever their case or separator.
    for (;; ++csz1, ++csz2)
    {
        char c1 = *csz1 == '/' ? '\\' : *csz1;
        char c2 = *csz2 == '/' ? '\\' : *csz2;
        if (c1 >= 'A' && c1 <= 'Z')
            c1 = static_cast<char>(c1 - 'A' + 'a');
        if (c2 >= 'A' && c2 <= 'Z')
            c2 = static_cast<char>(c2 - 'A' + 'a');
        if (c1 != c2)
            return false;
        if (c1 == '\0')
            return true;
    }
}

} // namespace

void CCacheOneFileFixedBlock::CImpl::AddFileToCache(const char* cszFile, const uint8_t* pu8Buf, uint32_t uFsNode,
                                                    TFileReq* pRequest, uint32_t uSpillOffset)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::AddFileToCache - Bad File Ptr", cszFile != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::AddFileToCache - Bad Buffer Ptr",
                         pu8Buf != nullptr || (pRequest != nullptr && pRequest->m_u32Len == 0));
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::AddFileToCache - Bad Node",
                         uFsNode < m_pCacheFsTreeBlock->GetNumOfNodes());
    ASSERT_PRE_CONDITION("m_pFile", m_pFile != nullptr);
    if (cszFile == nullptr || pRequest == nullptr || !m_pFile)
        return;

    const uint32_t O = pRequest->m_u32BlkOffset;
    const uint32_t T = pRequest->m_u32BlkLen;
    if (T == 0)
        return;

    // Every decision below rests on the block structures, so they are held from the first one.
    std::lock_guard<std::recursive_mutex> FileAccess(m_csFileAccess);
    m_pCacheAddRequestContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", O, T, cszFile);

    const uint32_t N = GetMaxEntries();
    const uint32_t B = GetBlockSize();
    const uint32_t uCallerLen = pRequest->m_u32Len;
    const uint64_t u64PreLength = static_cast<uint64_t>(pRequest->m_u32Offset) - O;
    if (pRequest->m_u32Offset < O || u64PreLength + uCallerLen > T ||
        static_cast<uint64_t>(uSpillOffset) + (T - uCallerLen) > m_pu8TransferBuffer.size() ||
        (uCallerLen != 0 && pu8Buf == nullptr) || uFsNode >= m_pCacheFsTreeBlock->GetNumOfNodes())
    {
        m_pCacheErrorContext->LogFormat("Could not add \"%s\" to cache", cszFile);
        return;
    }
    const uint32_t uPreLength = static_cast<uint32_t>(u64PreLength);

    uint32_t K = N;
    bool bStat = m_pCacheFsTreeBlock->GetCacheSearchKey(uFsNode, &K);
    DEBUG_ASSERT(bStat);

    const uint64_t u64Needed = (static_cast<uint64_t>(T) + B - 1) / B;
    const uint32_t uInUse = m_pCacheDataBlock->GetEntriesInUse();
    const uint32_t uFree = uInUse < N ? N - uInUse : 0;
    if (u64Needed > uFree)
    {
        const uint64_t u64ToFree = u64Needed - uFree;
        if (u64Needed > N || u64ToFree >= N || !FlushCacheBlock(static_cast<uint32_t>(u64ToFree)))
        {
            m_pCacheErrorContext->LogFormat("Could not add \"%s\" to cache", cszFile);
            return;
        }
        bStat = m_pCacheFsTreeBlock->GetCacheSearchKey(uFsNode, &K);
        DEBUG_ASSERT(bStat);
    }

    // The extent this piece continues, if any; else the chain's last entry (N for none). The
    // walk is bounded by N, so a damaged chain cannot hold it.
    bool bAppend = false;
    uint32_t P = N;
    CCacheFileFixedDirectoryEntry Visited;
    for (uint32_t uEntry = K, uSteps = 0; uEntry < N && uSteps < N; ++uSteps)
    {
        m_pCacheDirectoryBlock->GetEntry(uEntry, &Visited);
        const uint64_t u64End = static_cast<uint64_t>(Visited.GetOffset()) + Visited.GetLen();
        P = uEntry;
        if (u64End == O)
        {
            bAppend = true;
            break;
        }
        // Extents of one file never overlap: a piece that would overlap one (a caller adding
        // what is cached already) is not stored.
        if (static_cast<uint64_t>(O) < u64End && Visited.GetOffset() < static_cast<uint64_t>(O) + T)
        {
            m_pCacheErrorContext->LogFormat("Could not add \"%s\" to cache", cszFile);
            return;
        }
        uEntry = Visited.GetNextEntry();
    }

    // What an abandoned add must put back.
    struct TTaken
    {
        uint32_t uBlock;
        bool bCounted;
    };
    std::vector<TTaken> vecTaken;
    CCacheFileFixedDirectoryEntry OldP;
    if (P < N)
        m_pCacheDirectoryBlock->GetEntry(P, &OldP);
    uint32_t uOldLastBlock = N;
    bool bLinkedAfterOldLast = false;
    bool bNewEntryAdded = false;
    bool bPChanged = false;
    bool bKeyChanged = false;
    uint32_t e = N;
    uint32_t b = N;
    uint32_t L = 0;

    const uint32_t uSavedContinued = m_uAddContinuedEntry;
    // The entry this add links to or extends stays until the add ends, also when an allocation
    // has to evict.
    m_uAddContinuedEntry = P;
    struct TRestoreContinued
    {
        uint32_t& uRef;
        uint32_t uValue;
        ~TRestoreContinued() { uRef = uValue; }
    } RestoreContinued{m_uAddContinuedEntry, uSavedContinued};

    // A block handed out is held in memory at once, so no later search in this add hands it
    // out again before its link is written.
    auto TakeBlock = [&]() -> uint32_t {
        const uint32_t uBlock = GetNextBatEntry();
        if (uBlock < N)
        {
            m_pCacheBatBlock->SetEntry(uBlock, cuEOC);
            vecTaken.push_back(TTaken{uBlock, false});
        }
        return uBlock;
    };

    if (!bAppend)
    {
        b = TakeBlock();
        e = b < N ? GetNextDirEntry() : N;
        if (b >= N || e >= N)
        {
            for (const TTaken& Taken : vecTaken)
                m_pCacheBatBlock->SetEntry(Taken.uBlock, N);
            m_pCacheErrorContext->LogFormat("Could not add \"%s\" to cache", cszFile);
            return;
        }
    }
    else
    {
        L = OldP.GetLen();
        // The chain's last block, found within the extent's own block count through the
        // extent's index, so that a file filled from its start costs no walk per piece.
        const uint32_t uBlocks = static_cast<uint32_t>((static_cast<uint64_t>(L) + B - 1) / B);
        uint32_t uLast = N;
        try
        {
            uLast = uBlocks != 0 ? GetExtentBlock(P, OldP, uBlocks - 1) : OldP.GetBatEntry();
        }
        catch (const CCacheCorruptionException&)
        {
            uLast = N;
        }
        if (uLast >= N || m_pCacheBatBlock->GetEntry(uLast) != cuEOC)
        {
            m_pCacheErrorContext->LogFormat("Could not add \"%s\" to cache", cszFile);
            return;
        }
        uOldLastBlock = uLast;
        if (L % B == 0)
        {
            b = TakeBlock();
            if (b >= N)
            {
                m_pCacheErrorContext->LogFormat("Could not add \"%s\" to cache", cszFile);
                return;
            }
        }
        else
        {
            b = uLast;
        }
    }

    try
    {
        // Each flag is raised before its change: a change whose write fails has still been
        // made in memory, and the abandoning must undo it.
        if (bAppend && b != uOldLastBlock)
        {
            bLinkedAfterOldLast = true;
            ModifyBatEntry(uOldLastBlock, b);
        }
        if (!m_pFile->Flush())
            throw CCacheWriteException(CCacheException::eErrnoError);

        // Every block the piece goes into is taken before a byte is written, so that each run
        // of consecutive blocks is written in one transfer and its links in one more: a piece
        // costs a few writes, not two per block. The links follow the data they lead to.
        std::vector<uint32_t> vecBlocks(1, b);
        const uint64_t u64LastIndex = (static_cast<uint64_t>(L) + T - 1) / B;
        for (uint64_t u64Index = L / B + 1; u64Index <= u64LastIndex; ++u64Index)
        {
            const uint32_t bNext = TakeBlock();
            if (bNext >= N)
                throw CCacheInternalErrorException();
            vecBlocks.push_back(bNext);
        }
        // vecBlocks ends with the blocks of vecTaken, in the same order.
        const size_t uFirstTaken = vecBlocks.size() - vecTaken.size();

        const uint8_t* pu8Transfer = m_pu8TransferBuffer.data() + uSpillOffset;
        const uint32_t auSegEnd[3] = {uPreLength, uPreLength + uCallerLen, T};
        const uint64_t u64DataStart = m_pCacheDataBlock->GetDataStart();
        uint32_t uDone = 0;
        for (size_t i = 0; uDone < T;)
        {
            size_t j = i;
            while (j + 1 < vecBlocks.size() && vecBlocks[j + 1] == vecBlocks[j] + 1)
                ++j;
            const uint32_t uInBlock = static_cast<uint32_t>((static_cast<uint64_t>(L) + uDone) % B);
            const uint64_t u64Room = static_cast<uint64_t>(j - i + 1) * B - uInBlock;
            const uint32_t uRunEnd = static_cast<uint32_t>(std::min<uint64_t>(T, uDone + u64Room));
            SeekForWrite(u64DataStart + static_cast<uint64_t>(vecBlocks[i]) * B + uInBlock);
            // One write per part of the piece the run holds: the leading bytes, the caller's
            // part and the trailing bytes lie in different buffers.
            while (uDone < uRunEnd)
            {
                const uint32_t uSeg = uDone < auSegEnd[0] ? 0 : (uDone < auSegEnd[1] ? 1 : 2);
                const uint8_t* pu8Source = uSeg == 0   ? pu8Transfer + uDone
                                           : uSeg == 1 ? pu8Buf + (uDone - uPreLength)
                                                       : pu8Transfer + uPreLength + (uDone - auSegEnd[1]);
                const uint32_t uCount = std::min(auSegEnd[uSeg], uRunEnd) - uDone;
                if (m_pFile->Write(pu8Source, uCount) != uCount)
                    throw CCacheWriteException(CCacheException::eErrnoError);
                uDone += uCount;
            }
            // The data header counts a block once a write from its start is done.
            for (size_t k = std::max(i, uFirstTaken); k <= j && k < vecBlocks.size(); ++k)
            {
                if (k > i || uInBlock == 0)
                {
                    m_pCacheDataBlock->IncrementEntriesInUse();
                    vecTaken[k - uFirstTaken].bCounted = true;
                }
            }
            i = j + 1;
        }

        for (size_t k = 0; k < vecBlocks.size(); ++k)
            m_pCacheBatBlock->ModifyEntry(vecBlocks[k], k + 1 < vecBlocks.size() ? vecBlocks[k + 1] : cuEOC);
        for (size_t i = 0; i < vecBlocks.size();)
        {
            size_t j = i;
            while (j + 1 < vecBlocks.size() && vecBlocks[j + 1] == vecBlocks[j] + 1)
                ++j;
            SeekForWrite(CCacheFileLayout::BatEntryOffset(N, vecBlocks[i]));
            m_pCacheBatBlock->WriteEntries(vecBlocks[i], static_cast<uint32_t>(j - i + 1), m_pFile.get());
            i = j + 1;
        }

        if (!bAppend)
        {
            CCacheFileFixedDirectoryEntry NewEntry;
            CCacheFileFixedDirectoryEntry::TEntry Fields;
            Fields.m_u16Flags = CCacheFileFixedDirectoryEntry::s_cu16ValidMask;
            if (m_pCacheFsTreeBlock->IsLocked(uFsNode))
                Fields.m_u16Flags |= CCacheFileFixedDirectoryEntry::s_cu16LockedMask;
            Fields.m_u32Offset = O;
            Fields.m_u32Len = T;
            Fields.m_u32BatEntry = vecTaken.front().uBlock;
            Fields.m_u32NextEntry = N;
            Fields.m_u32PrevEntry = P;
            Fields.m_u32FsNode = uFsNode;
            NewEntry.SetEntry(Fields);
            bNewEntryAdded = true;
            ModifyDirEntry(0, e, NewEntry);
            if (K == N)
            {
                bKeyChanged = true;
                bStat = m_pCacheFsTreeBlock->SetCacheSearchKey(uFsNode, e);
                DEBUG_ASSERT(bStat);
            }
            if (P < N)
            {
                CCacheFileFixedDirectoryEntry NewP;
                m_pCacheDirectoryBlock->GetEntry(P, &NewP);
                NewP.SetNextEntry(e);
                bPChanged = true;
                ModifyDirEntry(1, P, NewP);
            }
            m_pCacheReplacementLru->Add(e);
        }
        else
        {
            CCacheFileFixedDirectoryEntry NewP;
            m_pCacheDirectoryBlock->GetEntry(P, &NewP);
            NewP.SetLen(OldP.GetLen() + T);
            bPChanged = true;
            ModifyDirEntry(1, P, NewP);
            m_pCacheReplacementLru->Touch(P);
        }
    }
    catch (...)
    {
        // The directory goes back first and the blocks are freed after, so that a stop in
        // between leaves unreachable used blocks (which the fix-up frees), never a valid entry
        // over free blocks.
        try
        {
            if (bNewEntryAdded)
            {
                CCacheFileFixedDirectoryEntry Removed;
                m_pCacheDirectoryBlock->GetEntry(e, &Removed);
                if (Removed.IsValid())
                    ModifyDirEntry(2, e, Removed);
                m_pCacheReplacementLru->Remove(e);
            }
            if (bPChanged)
            {
                CCacheFileFixedDirectoryEntry RestoredP;
                m_pCacheDirectoryBlock->GetEntry(P, &RestoredP);
                RestoredP.SetNextEntry(OldP.GetNextEntry());
                RestoredP.SetLen(OldP.GetLen());
                ModifyDirEntry(1, P, RestoredP);
            }
            if (bKeyChanged)
            {
                bStat = m_pCacheFsTreeBlock->SetCacheSearchKey(uFsNode, K);
                DEBUG_ASSERT(bStat);
            }
            if (bLinkedAfterOldLast)
                ModifyBatEntry(uOldLastBlock, cuEOC);
            for (const TTaken& Taken : vecTaken)
            {
                ModifyBatEntry(Taken.uBlock, N);
                if (Taken.bCounted)
                    m_pCacheDataBlock->DecrementEntriesInUse();
            }
        }
        catch (...)
        {
            // The file itself is failing; what is left is dirty metadata for the next opening.
            for (const TTaken& Taken : vecTaken)
            {
                if (m_pCacheBatBlock->GetEntry(Taken.uBlock) == cuEOC)
                    m_pCacheBatBlock->SetEntry(Taken.uBlock, N);
            }
        }
        m_pCacheErrorContext->LogFormat("Could not add \"%s\" to cache", cszFile);
        m_pFile->Flush();
        // The failure is dealt with; the file goes on being used.
        m_pFile->ClearError();
        return;
    }

    try
    {
        CheckpointLru();
        if (!m_pFile->Flush())
            throw CCacheWriteException(CCacheException::eErrnoError);
    }
    catch (const std::exception& ex)
    {
        // The piece is stored; only the list on disk lags, which the next write-back mends.
        m_pCacheErrorContext->LogFormat("Could not write the replacement list: %s", ex.what());
    }
    m_pCacheAddCompleteContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", O, T, cszFile);
    Invariant();
}

void CCacheOneFileFixedBlock::CImpl::CheckpointLru()
{
    if (++m_uAddsSinceLruWrite < 10)
        return;
    m_uAddsSinceLruWrite = 0;
    // Only what changed since the list was last written: the whole list would cost 8 bytes
    // per block of the cache every ten adds, more than the data itself in a large cache.
    m_pCacheReplacementLru->SerializeChanges(m_pFile.get(), CCacheFileLayout::LruOffset(GetMaxEntries()));
}

bool CCacheOneFileFixedBlock::CImpl::FlushCacheBlock(uint32_t uNumBlocks)
{
    Invariant();
    const uint32_t N = GetMaxEntries();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::FlushCacheBlock - Bad Number of Blocks", uNumBlocks != 0);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::FlushCacheBlock - Bad Number of Blocks", uNumBlocks < N);
    m_pCacheFlushContext->LogFormat("Trying to flush %d blocks from cache", static_cast<int>(uNumBlocks));
    std::lock_guard<std::recursive_mutex> FileAccess(m_csFileAccess);
    m_pFile->Flush();

    char szReading[256];
    {
        std::lock_guard<std::recursive_mutex> Current(m_csCurrentFile);
        memcpy(szReading, m_szCurrentFile, sizeof(szReading));
    }
    char szPreloading[256];
    m_pPreLoader->GetCurrentFile(szPreloading);
    szPreloading[sizeof(szPreloading) - 1] = '\0';

    uint32_t uFreed = 0;
    // Every eviction puts the cursor back at the head; skips move it on. A list damaged into
    // a loop could otherwise keep the walk going for ever, so skips are bounded by N.
    uint32_t uSkipsSinceEviction = 0;
    for (;;)
    {
        const uint32_t uEntry = uSkipsSinceEviction > N ? N : m_pCacheReplacementLru->GetNext();
        if (uEntry >= N)
        {
            m_pFile->Flush();
            if (uFreed < uNumBlocks)
            {
                m_pCacheErrorContext->LogFormat("Could only flush %d cache blocks", static_cast<int>(uFreed));
                return false;
            }
            return true;
        }
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(uEntry, &Entry);
        const std::string sPath = Entry.IsValid() ? GetNodePath(Entry.GetFsNode()) : std::string();
        if (!Entry.IsValid() || Entry.IsLocked() || uEntry == m_uAddContinuedEntry ||
            (szReading[0] != '\0' && SamePath(sPath.c_str(), szReading)) ||
            (szPreloading[0] != '\0' && SamePath(sPath.c_str(), szPreloading)))
        {
            ++uSkipsSinceEviction;
            continue;
        }
        uSkipsSinceEviction = 0;
        uFreed += FlushEntry(uEntry);
        m_pCacheFlushContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", Entry.GetOffset(), Entry.GetLen(), sPath.c_str());
        if (uFreed >= uNumBlocks)
        {
            m_pFile->Flush();
            m_pCacheFlushContext->LogFormat("Flushed %d cache blocks", static_cast<int>(uFreed));
            Invariant();
            ASSERT_POST_CONDITION("CCacheOneFileFixedBlock::FlushCacheBlock - Bad Number of Blocks", uFreed >= uNumBlocks);
            return true;
        }
    }
}

uint32_t CCacheOneFileFixedBlock::CImpl::FlushEntry(uint32_t uEntry)
{
    Invariant();
    const uint32_t N = GetMaxEntries();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::FlushEntry - Bad entry", uEntry < N);
    if (uEntry >= N)
        return 0;
    std::lock_guard<std::recursive_mutex> FileAccess(m_csFileAccess);
    try
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(uEntry, &Entry);
        if (!Entry.IsValid())
        {
            m_pCacheErrorContext->LogFormat("Entry %u to be evicted is not in use", uEntry);
            return 0;
        }
        const uint32_t uPrev = Entry.GetPrevEntry();
        const uint32_t uNext = Entry.GetNextEntry();
        ModifyDirEntry(2, uEntry, Entry);
        // The links come from the file: a neighbour that is not in use (damage the opening
        // does not look for) is left as it is.
        if (uPrev < N)
        {
            CCacheFileFixedDirectoryEntry Prev;
            m_pCacheDirectoryBlock->GetEntry(uPrev, &Prev);
            Prev.SetNextEntry(uNext);
            if (Prev.IsValid())
                ModifyDirEntry(1, uPrev, Prev);
            else
                m_pCacheErrorContext->LogFormat("Entry %u links to entry %u, which is not in use", uEntry, uPrev);
        }
        if (uNext < N)
        {
            CCacheFileFixedDirectoryEntry Next;
            m_pCacheDirectoryBlock->GetEntry(uNext, &Next);
            Next.SetPrevEntry(uPrev);
            if (Next.IsValid())
                ModifyDirEntry(1, uNext, Next);
            else
                m_pCacheErrorContext->LogFormat("Entry %u links to entry %u, which is not in use", uEntry, uNext);
        }
        uint32_t uKey = N;
        bool bStat = m_pCacheFsTreeBlock->GetCacheSearchKey(Entry.GetFsNode(), &uKey);
        DEBUG_ASSERT(bStat);
        if (bStat && uKey == uEntry)
        {
            bStat = m_pCacheFsTreeBlock->SetCacheSearchKey(Entry.GetFsNode(), uNext < N ? uNext : N);
            DEBUG_ASSERT(bStat);
        }

        // The chain is given back within the extent's own block count, each link checked
        // before it is followed.
        const uint32_t B = GetBlockSize();
        const uint64_t u64Blocks = (static_cast<uint64_t>(Entry.GetLen()) + B - 1) / B;
        uint32_t uFreed = 0;
        uint32_t uBlock = Entry.GetBatEntry();
        while (uBlock < N && uFreed < u64Blocks)
        {
            const uint32_t uLink = m_pCacheBatBlock->GetEntry(uBlock);
            if (uLink == N)
                break;
            ModifyBatEntry(uBlock, N);
            m_pCacheDataBlock->DecrementEntriesInUse();
            ++uFreed;
            if (uLink == cuEOC)
                break;
            uBlock = uLink;
        }
        m_pCacheReplacementLru->Remove(uEntry);
        Invariant();
        return uFreed;
    }
    catch (const std::exception& ex)
    {
        m_pCacheErrorContext->LogFormat("Could not evict entry %u: %s", uEntry, ex.what());
        m_pFile->ClearError();
        return 0;
    }
}

uint32_t CCacheOneFileFixedBlock::CImpl::GetNextBatEntry()
{
    const uint32_t N = GetMaxEntries();
    uint32_t uBlock = m_pCacheBatBlock->FindFreeEntry();
    if (uBlock >= N)
    {
        m_pCacheStatusContext->LogFormat("No free BAT entries available.  Attempting to release one...");
        if (N < 2 || !FlushCacheBlock(1))
        {
            m_pCacheErrorContext->LogFormat("Could not get free BAT entry");
            return N;
        }
        uBlock = m_pCacheBatBlock->FindFreeEntry();
    }
    ASSERT_POST_CONDITION("CCacheOneFileFixedBlock::GetNextBatEntry - Invalid Free BAT", uBlock < N);
    return uBlock;
}

uint32_t CCacheOneFileFixedBlock::CImpl::GetNextDirEntry()
{
    const uint32_t N = GetMaxEntries();
    uint32_t uEntry = m_pCacheDirectoryBlock->FindNextFreeEntry();
    if (uEntry >= N)
    {
        m_pCacheStatusContext->LogFormat("No free directory entries available.  Attempting to release one...");
        if (N < 2 || !FlushCacheBlock(1))
        {
            m_pCacheErrorContext->LogFormat("Could not get free Directory entry");
            return N;
        }
        uEntry = m_pCacheDirectoryBlock->FindNextFreeEntry();
    }
    ASSERT_POST_CONDITION("CCacheOneFileFixedBlock::GetNextDirEntry - Invalid Free Directory", uEntry < N);
    return uEntry;
}

void CCacheOneFileFixedBlock::CImpl::ModifyBatEntry(uint32_t uEntry, uint32_t uValue)
{
    const uint32_t N = GetMaxEntries();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::ModifyBatEntry - Data Out of Bounds", uEntry < N);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::ModifyBatEntry - Data Out of Bounds", uValue <= N || uValue == cuEOC);
    if (uEntry >= N || (uValue > N && uValue != cuEOC))
        throw CCacheInternalErrorException();
    m_pCacheBatBlock->ModifyEntry(uEntry, uValue);
    SeekForWrite(CCacheFileLayout::BatEntryOffset(N, uEntry));
    m_pCacheBatBlock->WriteEntry(uEntry, m_pFile.get());
}

void CCacheOneFileFixedBlock::CImpl::ModifyDirEntry(uint32_t uOperation, uint32_t uEntry,
                                                    const CCacheFileFixedDirectoryEntry& Entry)
{
    const uint32_t N = GetMaxEntries();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::ModifyDirEntry - Invalid Directory", uEntry < N);
    if (uEntry >= N)
        throw CCacheInternalErrorException();
    ForgetChain(uEntry, uOperation == 1 ? &Entry : nullptr);
    switch (uOperation)
    {
    case 0:
        m_pCacheDirectoryBlock->AddEntry(uEntry, Entry);
        break;
    case 1:
        m_pCacheDirectoryBlock->ModifyEntry(uEntry, Entry);
        break;
    case 2:
        m_pCacheDirectoryBlock->RemoveEntry(uEntry);
        break;
    default:
        break;
    }
    SeekForWrite(CCacheFileLayout::DirectoryEntryOffset(uEntry));
    m_pCacheDirectoryBlock->WriteEntry(uEntry, m_pFile.get());
}

} // namespace Zarn
