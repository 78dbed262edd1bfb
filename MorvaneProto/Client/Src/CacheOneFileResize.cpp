// Resizing a cache file: a new number of blocks means a new layout of the whole file, so the
// tables are rebuilt for it and every block that stays is moved to its place in the new data
// area; shrinking first evicts the least recently used extents until the rest fits.
//
// Blocks move inside one file, so the order of the copies matters: when the data area starts
// further into the file the copies go from the last block down, when it starts earlier from
// the first block up (after a version change the data start need not follow the block count,
// so it is the start's move that decides). Blocks and entries that must leave the part of the
// tables that goes are given free places through maps built in one pass: no chain is followed
// by recursion, however long it is.
//
// Until the final Serialize the file's tables describe the old layout while blocks already lie
// in the new one. A resize that fails on the way therefore leaves the object unusable: its
// tables are emptied so that nothing is served from blocks that may have moved, and its file is
// closed dirty, to be repaired at the next opening. The file's size changes through the open
// stream, growing before the tables are written and shrinking after, so that its descriptor
// never names more bytes than it has.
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

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Zarn {

namespace {

// What an unusable cache object holds in place of its file: every call fails, so every
// operation that would touch the file reports the cache's read or write failure.
class CClosedCacheFile : public ICacheFile
{
public:
    uint32_t Read(void*, uint32_t) override { return Fail(); }
    uint32_t Write(const void*, uint32_t) override { return Fail(); }
    bool Seek(int32_t, ESeekOrigin) override { return Fail() != 0; }
    uint64_t GetPosition() const override { return 0; }
    bool Flush() override { return Fail() != 0; }
    bool SetEndOfFile() override { return Fail() != 0; }
    bool HasError() const override { return true; }
    bool Close() override { return true; }

private:
    static uint32_t Fail()
    {
        errno = EBADF;
        return 0;
    }
};

} // namespace

void CCacheOneFileFixedBlock::CImpl::ResizeCache(uint32_t uNewCacheFileSize, const char* cszLocalBaseDir)
{
    ForgetChains();
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::ResizeCache - Bad LocalBaseDir", cszLocalBaseDir != nullptr);
    if (cszLocalBaseDir == nullptr)
        throw CCacheInternalErrorException();
    const uint32_t N = GetMaxEntries();
    const uint32_t B = GetBlockSize();
    const uint32_t T = m_pCacheFsTreeBlock->GetImageSize();
    const uint32_t S = m_pCacheDescBlock->GetCacheFileSize();
    const uint32_t uNewMaxEntries = CalculateMaxEntries(uNewCacheFileSize, B, T);
    if (uNewMaxEntries == N)
        return;
    if (uNewMaxEntries < 10)
        throw std::runtime_error("Resize request is too small");
    const uint64_t u64NewDataStart = CalculateDataStart(uNewMaxEntries, T);

    m_pCacheStatusContext->LogFormat("Resizing cache from %u to %u", S, uNewCacheFileSize);
    try
    {
        // The descriptor never claims more than the file holds: a file grows before its
        // tables say so and shrinks after.
        if (uNewCacheFileSize > S)
            SetFileSize(uNewCacheFileSize);
        if (uNewCacheFileSize < S)
        {
            // Strictly least recently used first; nothing is spared. Each eviction puts the
            // walk back at the head; a step that evicts nothing moves it on.
            for (uint32_t uSteps = 0; m_pCacheDataBlock->GetEntriesInUse() > uNewMaxEntries && uSteps <= 2 * N; ++uSteps)
            {
                const uint32_t uEntry = m_pCacheReplacementLru->GetNext();
                if (uEntry >= N)
                    break;
                FlushEntry(uEntry);
            }
        }
        AdjustCacheSize(uNewMaxEntries, static_cast<uint32_t>(u64NewDataStart));
        m_pCacheDescBlock->SetCacheFileSize(uNewCacheFileSize);
        Serialize();
        if (uNewCacheFileSize < S)
            SetFileSize(uNewCacheFileSize);
    }
    catch (...)
    {
        m_pCacheStatusContext->LogFormat("Cache resize was unsuccessful");
        MakeUnusable();
        throw;
    }
    m_pCacheStatusContext->LogFormat("Cache resize successfully completed");
    Invariant();
}

void CCacheOneFileFixedBlock::CImpl::SetFileSize(uint32_t uCacheFileSize)
{
    // The open stream changes the size, so the file is never without one (a second stream
    // could not be opened beside it without sharing).
    if (!SeekCacheFile(m_pFile.get(), uCacheFileSize) || !m_pFile->SetEndOfFile() || !m_pFile->Flush())
    {
        m_pCacheErrorContext->LogFormat("Failed to create new cache file");
        throw CCacheOpenException(CCacheException::eWin32Error);
    }
}

void CCacheOneFileFixedBlock::CImpl::MakeUnusable()
{
    // Nothing the tables say may be served any more (nor a remembered read position); the
    // file stays dirty.
    ForgetChains();
    const uint32_t N = GetMaxEntries();
    m_pCacheDirectoryBlock.reset(new CCacheFileFixedDirectory(N));
    m_pCacheBatBlock.reset(new CCacheBatBlock(N));
    m_pCacheReplacementLru.reset(new CCacheReplacementLru(N));
    m_pCacheDataBlock.reset(new CCacheDataBlock(N, GetBlockSize(), m_pCacheDataBlock->GetDataStart()));
    SetAllSearchKeys(*m_pCacheFsTreeBlock, N);
    if (m_pFile)
        m_pFile->Close();
    m_pFile.reset(new CClosedCacheFile());
}

void CCacheOneFileFixedBlock::CImpl::AdjustCacheSize(uint32_t uNewMaxEntries, uint32_t uNewDataStart)
{
    ForgetChains();
    Invariant();
    const uint32_t N = GetMaxEntries();
    const uint32_t NN = uNewMaxEntries;
    const uint32_t B = GetBlockSize();
    const uint32_t uEOC = CCacheBatBlock::uEOC;
    const uint64_t u64DataStart = m_pCacheDataBlock->GetDataStart();

    // What each valid entry's chain holds; an entry whose chain is not whole goes, and blocks
    // that no entry reaches are free whatever the table says.
    std::vector<uint32_t> vecOwner(N, N);
    uint32_t uOwned = 0;
    for (uint32_t e = 0; e < N; ++e)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e, &Entry);
        if (!Entry.IsValid())
            continue;
        const uint32_t m = static_cast<uint32_t>((static_cast<uint64_t>(Entry.GetLen()) + B - 1) / B);
        std::vector<uint32_t> vecChain;
        bool bWhole = m > 0;
        if (bWhole)
        {
            try
            {
                vecChain = m_pCacheBatBlock->GetChain(Entry.GetBatEntry(), m);
            }
            catch (const CCacheCorruptionException&)
            {
                bWhole = false;
            }
        }
        for (uint32_t b : vecChain)
            bWhole = bWhole && vecOwner[b] == N;
        if (!bWhole)
        {
            FlushEntry(e);
            continue;
        }
        for (uint32_t b : vecChain)
            vecOwner[b] = e;
        uOwned += m;
    }
    // Entries that the replacement list did not hold were not evicted for space; they go now,
    // in index order, until the rest fits.
    for (uint32_t e = N; uOwned > NN && e > 0; --e)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e - 1, &Entry);
        if (!Entry.IsValid())
            continue;
        FlushEntry(e - 1);
        for (uint32_t b = 0; b < N; ++b)
        {
            if (vecOwner[b] == e - 1)
            {
                vecOwner[b] = N;
                --uOwned;
            }
        }
    }
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::AdjustCacheSize - Too many entries", uOwned <= NN);
    if (uOwned > NN)
        throw CCacheInternalErrorException();

    // New places: entries and blocks below N' keep theirs, the others take free ones below N'.
    std::vector<uint32_t> vecBlockTo(N, NN);
    std::vector<uint8_t> vecBlockUsed(NN, 0);
    for (uint32_t b = 0; b < N && b < NN; ++b)
    {
        if (vecOwner[b] < N)
        {
            vecBlockTo[b] = b;
            vecBlockUsed[b] = 1;
        }
    }
    uint32_t uFreeBlock = 0;
    for (uint32_t b = NN; b < N; ++b)
    {
        if (vecOwner[b] >= N)
            continue;
        while (uFreeBlock < NN && vecBlockUsed[uFreeBlock])
            ++uFreeBlock;
        if (uFreeBlock >= NN)
            throw CCacheInternalErrorException();
        vecBlockTo[b] = uFreeBlock;
        vecBlockUsed[uFreeBlock] = 1;
    }
    std::vector<uint32_t> vecEntryTo(N, NN);
    std::vector<uint8_t> vecEntryUsed(NN, 0);
    std::vector<uint32_t> vecMoved;
    for (uint32_t e = 0; e < N; ++e)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e, &Entry);
        if (!Entry.IsValid())
            continue;
        if (e < NN)
        {
            vecEntryTo[e] = e;
            vecEntryUsed[e] = 1;
        }
        else
            vecMoved.push_back(e);
    }
    uint32_t uFreeEntry = 0;
    for (uint32_t e : vecMoved)
    {
        while (uFreeEntry < NN && vecEntryUsed[uFreeEntry])
            ++uFreeEntry;
        if (uFreeEntry >= NN)
            throw CCacheInternalErrorException();
        vecEntryTo[e] = uFreeEntry;
        vecEntryUsed[uFreeEntry] = 1;
    }

    // The new tables.
    std::unique_ptr<CCacheBatBlock> pNewBat(new CCacheBatBlock(NN));
    for (uint32_t b = 0; b < N; ++b)
    {
        if (vecOwner[b] >= N)
            continue;
        const uint32_t v = m_pCacheBatBlock->GetEntry(b);
        pNewBat->SetEntry(vecBlockTo[b], v == uEOC ? uEOC : vecBlockTo[v]);
    }
    auto MapEntry = [&](uint32_t uLink) { return uLink < N ? vecEntryTo[uLink] : NN; };
    std::unique_ptr<CCacheFileFixedDirectory> pNewDir(new CCacheFileFixedDirectory(NN));
    std::unique_ptr<CCacheReplacementLru> pNewLru(new CCacheReplacementLru(NN));
    std::vector<uint32_t> vecOrder;
    if (NN > N)
    {
        for (uint32_t e = N; e > 0; --e)
            vecOrder.push_back(e - 1);
    }
    else
    {
        for (uint32_t e = 0; e < NN; ++e)
            vecOrder.push_back(e);
        vecOrder.insert(vecOrder.end(), vecMoved.begin(), vecMoved.end());
    }
    for (uint32_t e : vecOrder)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e, &Entry);
        if (!Entry.IsValid())
            continue;
        const uint32_t d = vecEntryTo[e];
        Entry.SetBatEntry(vecBlockTo[Entry.GetBatEntry()]);
        Entry.SetNextEntry(MapEntry(Entry.GetNextEntry()));
        Entry.SetPrevEntry(MapEntry(Entry.GetPrevEntry()));
        pNewDir->StoreNewEntry(d, Entry);
        pNewLru->Add(d);
    }

    // The blocks: toward the end of the file from the last one down, toward its start from
    // the first one up; blocks that leave the end of the table go last, into places whose old
    // contents are free or already copied.
    std::vector<uint8_t> vecBuffer(B);
    std::unique_ptr<CCacheDataBlock> pNewData(new CCacheDataBlock(NN, B, uNewDataStart));
    auto Copy = [&](uint32_t b) {
        m_pCacheDataBlock->ReadBlock(m_pFile.get(), b, 0, B, vecBuffer.data());
        pNewData->WriteBlock(m_pFile.get(), vecBlockTo[b], 0, B, vecBuffer.data());
    };
    const uint32_t uKept = N < NN ? N : NN;
    if (uNewDataStart > u64DataStart)
    {
        for (uint32_t b = uKept; b > 0; --b)
            if (vecOwner[b - 1] < N)
                Copy(b - 1);
    }
    else if (uNewDataStart < u64DataStart)
    {
        for (uint32_t b = 0; b < uKept; ++b)
            if (vecOwner[b] < N)
                Copy(b);
    }
    for (uint32_t b = NN; b < N; ++b)
    {
        if (vecOwner[b] < N)
            Copy(b);
    }
    if (!m_pFile->Flush())
        throw CCacheWriteException(CCacheException::eErrnoError);
    // The data header counts what writes made, not what was copied.
    std::unique_ptr<CCacheDataBlock> pHeader(new CCacheDataBlock(NN, B, uNewDataStart));
    for (uint32_t u = 0; u < uOwned; ++u)
        pHeader->IncrementEntriesInUse();

    const uint32_t uNodes = m_pCacheFsTreeBlock->GetNumOfNodes();
    for (uint32_t uNode = 0; uNode < uNodes; ++uNode)
    {
        uint32_t uKey = 0;
        if (!m_pCacheFsTreeBlock->GetCacheSearchKey(uNode, &uKey))
            continue;
        const bool bStat = m_pCacheFsTreeBlock->SetCacheSearchKey(uNode, MapEntry(uKey));
        DEBUG_ASSERT(bStat);
    }
    m_pCacheBatBlock = std::move(pNewBat);
    m_pCacheDirectoryBlock = std::move(pNewDir);
    m_pCacheReplacementLru = std::move(pNewLru);
    m_pCacheDataBlock = std::move(pHeader);
    m_pCacheDescBlock->SetMaxEntries(NN);
    Invariant();
}

} // namespace Zarn
