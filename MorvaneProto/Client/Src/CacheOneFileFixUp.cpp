// The fix-up of a cache file that was not closed cleanly: the metadata is made consistent
// again and only cached data that can be proved good is kept.
//
// Whatever the setting "CacheFixUpMode" asks, the structure is always rebuilt from the
// directory: each file's chain of entries, its search key, the free blocks and the count of
// blocks in use. A search key left as the file held it could name an entry of another file
// (or none at all) after a crash, and would then serve someone else's bytes. The reduced modes
// only skip the comparison with the content server's checksums ("array_only") or the server
// altogether ("disable"); the user's repair always runs the whole fix-up.
//
// Damage that the opening could read is repaired, never made permanent: an entry sharing a
// block with another, an entry of a file the checksum table does not know, and an entry whose
// chain is cut all leave the cache; the rest stays. An append that a crash cut short keeps the
// extent at its recorded length when its first blocks are whole.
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
#include "MorvaneProto/Common/Inc/FileIdChecksumTable.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Zarn {

namespace {

struct CMallocGuard
{
    explicit CMallocGuard(void* p) : m_p(p) {}
    ~CMallocGuard() { free(m_p); }
    void* Release()
    {
        void* p = m_p;
        m_p = nullptr;
        return p;
    }
    void* m_p;
};

const uint32_t cuVerifyBufferSize = 0x40000;

uint32_t BlocksFor(uint32_t uLen, uint32_t uBlockSize)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(uLen) + uBlockSize - 1) / uBlockSize);
}

// What the fix-up asks of the content server, fetched and parsed on a thread of its own. A
// failure is kept with the step it belongs to, and thrown where that step's answer is used.
struct TServerAnswers
{
    std::unique_ptr<CCacheFileFixedFsTree> pTree;
    uint32_t u32Fingerprint = 0;
    std::exception_ptr ManifestError;
    std::unique_ptr<CFileIdChecksumTable> pChecksums;
    uint32_t uTableSize = 0;
    bool bHaveTable = false;
    std::exception_ptr TableError;
};

// Work beside an opening on a thread the process keeps for it: under Wine making a thread
// costs a millisecond or two, as much as the work beside it saves on a small cache. When the
// kept thread is busy (two caches repairing at once) the work gets a thread of its own. The
// kept thread lives as long as the process and waits for work between openings.
class CSideWork
{
public:
    explicit CSideWork(const std::function<void()>& fnWork) : m_uTicket(0)
    {
        TKept& Kept = KeptThread();
        {
            std::lock_guard<std::mutex> Lock(Kept.Mutex);
            if (Kept.bStarted && !Kept.bBusy)
            {
                Kept.fnWork = fnWork;
                Kept.bBusy = true;
                m_uTicket = ++Kept.uGiven;
            }
        }
        if (m_uTicket != 0)
        {
            Kept.Changed.notify_all();
            return;
        }
        m_Own = std::thread(fnWork);
    }
    // The wait lasts the work, which bounds its own waits on the server.
    ~CSideWork() { Wait(); }

    void Wait()
    {
        if (m_Own.joinable())
            m_Own.join();
        if (m_uTicket != 0)
        {
            TKept& Kept = KeptThread();
            std::unique_lock<std::mutex> Lock(Kept.Mutex);
            Kept.Changed.wait(Lock, [&] { return Kept.uDone >= m_uTicket; });
            m_uTicket = 0;
        }
    }

private:
    CSideWork(const CSideWork&) = delete;
    CSideWork& operator=(const CSideWork&) = delete;

    struct TKept
    {
        std::mutex Mutex;
        std::condition_variable Changed;
        std::function<void()> fnWork;
        bool bStarted = false;
        bool bBusy = false;
        uint64_t uGiven = 0;
        uint64_t uDone = 0;
    };

    // Made on first use and never destroyed: the thread may still wait in it while the
    // process ends.
    static TKept& KeptThread()
    {
        static TKept* s_pKept = [] {
            TKept* pKept = new TKept;
            try
            {
                std::thread([pKept] { Serve(*pKept); }).detach();
                pKept->bStarted = true;
            }
            catch (const std::system_error&)
            {
            }
            return pKept;
        }();
        return *s_pKept;
    }

    static void Serve(TKept& Kept)
    {
        std::unique_lock<std::mutex> Lock(Kept.Mutex);
        for (;;)
        {
            Kept.Changed.wait(Lock, [&] { return Kept.uGiven > Kept.uDone; });
            std::function<void()> fnWork;
            fnWork.swap(Kept.fnWork);
            Lock.unlock();
            try
            {
                fnWork();
            }
            catch (...)
            {
            }
            Lock.lock();
            Kept.uDone = Kept.uGiven;
            Kept.bBusy = false;
            Kept.Changed.notify_all();
        }
    }

    uint64_t m_uTicket;
    std::thread m_Own;
};

} // namespace

void CCacheOneFileFixedBlock::CImpl::SumExtentsEarly(uint32_t C, std::vector<uint8_t>& vecBuffer,
                                                     std::vector<TEarlySums>& vecEntries,
                                                     std::vector<uint32_t>& vecSums)
{
    // Reads only what is plainly an extent's own: a chain that leaves the table, ends early,
    // meets a block read for another entry or cannot be read is passed over, and the checks
    // that follow read it themselves if they still want it. So no block is read twice here,
    // and the time spent is at most one pass over the data area.
    const uint32_t N = GetMaxEntries();
    const uint32_t B = GetBlockSize();
    const uint32_t uGroupSums = static_cast<uint32_t>(vecBuffer.size() / C);
    std::vector<bool> vecSeen(N, false);
    std::vector<uint32_t> vecBlocks;
    for (uint32_t i = 0; i < N; ++i)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(i, &Entry);
        if (!Entry.IsValid() || Entry.GetLen() == 0 || Entry.GetOffset() % C != 0)
            continue;
        const uint32_t m = BlocksFor(Entry.GetLen(), B);
        vecBlocks.clear();
        uint32_t b = Entry.GetBatEntry();
        for (uint32_t j = 1; j <= m; ++j)
        {
            if (b >= N || vecSeen[b])
                break;
            vecSeen[b] = true;
            vecBlocks.push_back(b);
            const uint32_t uNext = m_pCacheBatBlock->GetEntry(b);
            if (j < m && (uNext == CCacheBatBlock::uEOC || uNext >= N))
                break;
            b = uNext;
        }
        if (vecBlocks.size() != m)
            continue;

        const uint32_t uSumCount = BlocksFor(Entry.GetLen(), C);
        const size_t uFirstSum = vecSums.size();
        bool bRead = true;
        uint32_t uDone = 0;
        size_t uNextBlock = 0;
        for (uint32_t s = 0; bRead && s < uSumCount;)
        {
            const uint32_t uGroup = uSumCount - s < uGroupSums ? uSumCount - s : uGroupSums;
            const uint32_t uLeft = Entry.GetLen() - uDone;
            const uint32_t uBytes = static_cast<uint64_t>(uGroup) * C < uLeft ? uGroup * C : uLeft;
            // Blocks that follow each other in the file go in one read.
            for (uint32_t uFilled = 0; bRead && uFilled < uBytes;)
            {
                const uint32_t uFirst = vecBlocks[uNextBlock++];
                uint32_t uRun = uBytes - uFilled < B ? uBytes - uFilled : B;
                while (uFilled + uRun < uBytes && vecBlocks[uNextBlock] == vecBlocks[uNextBlock - 1] + 1)
                {
                    ++uNextBlock;
                    uRun += uBytes - uFilled - uRun < B ? uBytes - uFilled - uRun : B;
                }
                const uint64_t u64Position = m_pCacheDataBlock->GetDataStart() + static_cast<uint64_t>(uFirst) * B;
                bRead = SeekCacheFile(m_pFile.get(), u64Position) &&
                        m_pFile->Read(vecBuffer.data() + uFilled, uRun) == uRun;
                uFilled += uRun;
            }
            for (uint32_t g = 0; bRead && g < uGroup; ++g)
            {
                const uint32_t uOffset = g * C;
                const uint32_t uPiece = uBytes - uOffset < C ? uBytes - uOffset : C;
                vecSums.push_back(static_cast<uint32_t>(adler32(0L, vecBuffer.data() + uOffset, uPiece)));
            }
            uDone += uBytes;
            s += uGroup;
        }
        if (!bRead)
        {
            // A short file (a resize cut short) is mended later; the checks read it then.
            m_pFile->ClearError();
            vecSums.resize(uFirstSum);
            continue;
        }
        TEarlySums Ref;
        Ref.uEntry = i;
        Ref.uOffset = Entry.GetOffset();
        Ref.uLen = Entry.GetLen();
        Ref.uFirstBlock = Entry.GetBatEntry();
        Ref.uFirstSum = static_cast<uint32_t>(uFirstSum);
        Ref.uSumCount = uSumCount;
        vecEntries.push_back(Ref);
    }
}

void CCacheOneFileFixedBlock::CImpl::FixUpCache()
{
    ForgetChains();
    Invariant();
    const std::string sModeSetting = "CacheFixUpMode";
    const std::string sMode = m_bFullFixUp ? std::string() : m_pConfigDatabase->GetValue(sModeSetting.c_str());
    const bool bUseServer = sMode != "disable";

    uint32_t N = GetMaxEntries();
    const uint32_t B = GetBlockSize();

    // The directory's own check relinks each file's entries into one chain in offset order
    // and drops entries that cannot be (outside the data area, overlapping a longer one).
    if (!m_pCacheDirectoryBlock->FixUpChains())
    {
        m_pCacheErrorContext->LogFormat("Cache directory is unusable; emptying the cache");
        ResetCacheTables();
        N = GetMaxEntries();
    }

    bool bLruRebuilt = false;
    if (!m_pCacheReplacementLru->ValidateAndRepairEnds())
    {
        m_pCacheReplacementLru.reset(new CCacheReplacementLru(N));
        bLruRebuilt = true;
    }

    // The content server's answers are fetched on a thread of their own while the cached data
    // is read and summed here: the log-in and the two downloads cost as much as reading tens
    // of megabytes. Nothing is decided on those sums until the server's checksums are here,
    // and nothing is written before the server has answered.
    TServerAnswers Answers;
    const bool bWantTable = bUseServer && (m_bFullFixUp || sMode != "array_only");
    std::unique_ptr<CSideWork> pFetcher;
    if (bUseServer)
    {
        m_pCacheStatusContext->LogFormat("Establishing server session");
        m_pCacheStatusContext->LogFormat("Downloading manifest");
        CCachePreLoader* pPreLoader = m_pPreLoader.get();
        auto Fetch = [pPreLoader, bWantTable, &Answers] {
            try
            {
                uint8_t* pu8Manifest = nullptr;
                uint32_t uManifestSize = 0;
                pPreLoader->GetManifest(&pu8Manifest, &uManifestSize);
                CMallocGuard ManifestGuard(pu8Manifest);
                Answers.u32Fingerprint = pPreLoader->GetManifestFingerprint();
                Answers.pTree.reset(new CCacheFileFixedFsTree(pu8Manifest, uManifestSize));
            }
            catch (...)
            {
                Answers.ManifestError = std::current_exception();
                return;
            }
            if (!bWantTable)
                return;
            try
            {
                uint8_t* pu8Table = nullptr;
                pPreLoader->GetChecksumTable(&pu8Table, &Answers.uTableSize);
                CMallocGuard TableGuard(pu8Table);
                Answers.bHaveTable = true;
                // The table takes the block, also when it refuses it.
                if (Answers.uTableSize != 0)
                    Answers.pChecksums.reset(new CFileIdChecksumTable(TableGuard.Release(), Answers.uTableSize));
            }
            catch (...)
            {
                Answers.TableError = std::current_exception();
            }
        };
        try
        {
            pFetcher.reset(new CSideWork(Fetch));
        }
        catch (const std::system_error&)
        {
            Fetch();
        }
    }

    // Several compression blocks are read at a time. The buffer stays small enough for the
    // heap to hand back the same memory at every opening: a fresh megabyte costs more to
    // touch the first time (several milliseconds under Wine) than the reads it would save.
    const uint32_t uEarlyC = m_pCacheFsTreeBlock->GetCompressionBlkSize();
    std::vector<uint8_t> vecBuffer;
    std::vector<TEarlySums> vecEarly;
    std::vector<uint32_t> vecEarlySums;
    if (bWantTable)
    {
        vecBuffer.resize(uEarlyC < cuVerifyBufferSize ? cuVerifyBufferSize / uEarlyC * uEarlyC : uEarlyC);
        SumExtentsEarly(uEarlyC, vecBuffer, vecEarly, vecEarlySums);
    }
    if (pFetcher)
        pFetcher->Wait();
    if (Answers.ManifestError)
        std::rethrow_exception(Answers.ManifestError);
    m_pPreLoader->EnsureConnected();

    // A crash in the middle of a resize can leave the file longer or shorter than its
    // descriptor says; blocks past a short end then read as zeros and fail their checks.
    SetFileSize(m_pCacheDescBlock->GetCacheFileSize());

    // Entries name nodes of the tree they were made with; a different tree makes those numbers
    // meaningless unless each entry's bytes are checked against the new tree's checksums.
    bool bTreeChanged = false;
    const uint32_t uOldTreeSize = m_pCacheFsTreeBlock->GetImageSize();
    if (bUseServer)
    {
        const uint32_t u32PreCalculatedManifestFingerprint = Answers.u32Fingerprint;
        std::unique_ptr<CCacheFileFixedFsTree> pTree = std::move(Answers.pTree);
        CheckServerFingerprint(*pTree, u32PreCalculatedManifestFingerprint);
        CheckCompressionBlkSize(*pTree, B);
        bTreeChanged = pTree->GetImageSize() != uOldTreeSize ||
                       pTree->GetNumOfNodes() != m_pCacheFsTreeBlock->GetNumOfNodes() ||
                       pTree->GetManifestFingerPrint() != m_pCacheFsTreeBlock->GetManifestFingerPrint();
        m_pCacheFsTreeBlock = std::move(pTree);
    }
    SetAllSearchKeys(*m_pCacheFsTreeBlock, N);

    const bool bVerify = bUseServer && (m_bFullFixUp || m_pConfigDatabase->GetValue(sModeSetting.c_str()) != "array_only");
    if (!bVerify && bTreeChanged)
    {
        // Nothing can tie the old entries to the new tree's files without their checksums.
        ResetCacheTables();
        N = GetMaxEntries();
        bLruRebuilt = false;
    }

    std::unique_ptr<CFileIdChecksumTable> pChecksums;
    if (bVerify)
    {
        if (Answers.TableError)
            std::rethrow_exception(Answers.TableError);
        if (!Answers.bHaveTable)
        {
            // The setting asked for no checks when the fetch began.
            uint8_t* pu8Table = nullptr;
            m_pPreLoader->GetChecksumTable(&pu8Table, &Answers.uTableSize);
            CMallocGuard TableGuard(pu8Table);
            if (Answers.uTableSize != 0)
                Answers.pChecksums.reset(new CFileIdChecksumTable(TableGuard.Release(), Answers.uTableSize));
        }
        if (Answers.uTableSize == 0)
            throw CCacheCorruptionException();
        pChecksums = std::move(Answers.pChecksums);
    }

    const uint32_t C = m_pCacheFsTreeBlock->GetCompressionBlkSize();
    const uint32_t uNodes = m_pCacheFsTreeBlock->GetNumOfNodes();
    const uint32_t uGroupSums = C < cuVerifyBufferSize ? cuVerifyBufferSize / C : 1;
    if (bVerify)
        vecBuffer.resize(static_cast<size_t>(uGroupSums) * C);
    // Sums taken with another compression block size stand for nothing.
    if (C != uEarlyC)
        vecEarly.clear();
    size_t uNextEarly = 0;
    // The entry that holds each block, N for none. An entry's blocks are found again through
    // the table: the ones it holds are the first of its chain.
    std::vector<uint32_t> vecOwner(N, N);
    std::vector<uint8_t> vecFailed(N, 0);
    // Appends that did not finish: the entry and the block where its chain is to end.
    std::vector<std::pair<uint32_t, uint32_t>> vecCuts;
    // Blocks that two unchecked entries claimed: nobody may have them.
    std::vector<uint8_t> vecContested(N, 0);

    auto ReleaseBlocks = [&](uint32_t e) {
        CCacheFileFixedDirectoryEntry Owner;
        m_pCacheDirectoryBlock->GetEntry(e, &Owner);
        const uint32_t m = BlocksFor(Owner.GetLen(), B);
        uint32_t b = Owner.GetBatEntry();
        for (uint32_t j = 0; j < m && b < N && vecOwner[b] == e; ++j)
        {
            vecOwner[b] = N;
            b = m_pCacheBatBlock->GetEntry(b);
        }
    };

    for (uint32_t i = 0; i < N; ++i)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(i, &Entry);
        if (!Entry.IsValid())
            continue;
        bool bGood = true;

        // The extent must lie in a file of the tree, start on a compression block and end on
        // one unless it reaches the file's end.
        CManifestBinElem Elem;
        const uint32_t uNode = Entry.GetFsNode();
        if (uNode >= uNodes || !m_pCacheFsTreeBlock->GetManifestElement(uNode, Elem) || !Elem.IsFile())
            bGood = false;
        const uint64_t u64End = static_cast<uint64_t>(Entry.GetOffset()) + Entry.GetLen();
        if (bGood)
        {
            const uint32_t uFileSize = Elem.GetFileSize();
            if (Entry.GetLen() == 0 || u64End > uFileSize || Entry.GetOffset() % C != 0 ||
                (u64End < uFileSize && Entry.GetLen() % C != 0))
                bGood = false;
        }

        // The chain: exactly m blocks, each inside the data area, none claimed twice.
        if (bGood)
        {
            const uint32_t m = BlocksFor(Entry.GetLen(), B);
            uint32_t b = Entry.GetBatEntry();
            for (uint32_t j = 1; bGood && j <= m; ++j)
            {
                if (b >= N)
                {
                    bGood = false;
                    break;
                }
                if (vecOwner[b] != N || vecContested[b])
                {
                    // Only one of the two can be right. Checked content decides for the one
                    // verified first; without checksums neither can be trusted.
                    if (!bVerify && vecOwner[b] != N)
                    {
                        const uint32_t uOther = vecOwner[b];
                        vecFailed[uOther] = 1;
                        ReleaseBlocks(uOther);
                        vecContested[b] = 1;
                    }
                    bGood = false;
                    break;
                }
                const uint32_t uNext = m_pCacheBatBlock->GetEntry(b);
                if (j < m && (uNext == CCacheBatBlock::uEOC || uNext >= N))
                {
                    bGood = false;
                    break;
                }
                vecOwner[b] = i;
                if (j == m && uNext != CCacheBatBlock::uEOC)
                    // An append that did not finish: its first m blocks hold the extent.
                    vecCuts.push_back(std::make_pair(i, b));
                b = uNext;
            }
            if (!bGood)
                ReleaseBlocks(i);
        }

        if (bGood && bVerify)
        {
            std::vector<uint32_t> vecSums;
            uint32_t uFileId = 0;
            bool bHaveSums = m_pCacheFsTreeBlock->GetFileId(Elem.m_szName, &uFileId);
            if (bHaveSums)
            {
                try
                {
                    pChecksums->GetFileChecksums(uFileId, vecSums);
                }
                catch (const CFileIdChecksumTable::CException&)
                {
                    bHaveSums = false;
                }
            }
            const uint32_t uFirstSum = Entry.GetOffset() / C;
            const uint32_t uSumCount = BlocksFor(Entry.GetLen(), C);
            if (!bHaveSums || vecSums.size() < static_cast<uint64_t>(uFirstSum) + uSumCount)
                bGood = false;
            // The sums taken while the server answered, when they are this extent's.
            while (uNextEarly < vecEarly.size() && vecEarly[uNextEarly].uEntry < i)
                ++uNextEarly;
            const TEarlySums* pEarly = uNextEarly < vecEarly.size() ? &vecEarly[uNextEarly] : nullptr;
            if (pEarly != nullptr && (pEarly->uEntry != i || pEarly->uOffset != Entry.GetOffset() ||
                                      pEarly->uLen != Entry.GetLen() || pEarly->uFirstBlock != Entry.GetBatEntry() ||
                                      pEarly->uSumCount != uSumCount))
                pEarly = nullptr;
            for (uint32_t s = 0; bGood && pEarly != nullptr && s < uSumCount; ++s)
            {
                if (vecEarlySums[pEarly->uFirstSum + s] != vecSums[uFirstSum + s])
                {
                    m_pCacheStatusContext->LogFormat("Checksum mismatch for file: %s", Elem.m_szName);
                    bGood = false;
                }
            }
            // Else the extent is read and summed now.
            const uint32_t uToRead = pEarly != nullptr ? 0 : uSumCount;
            // Several compression blocks at a time, and blocks that follow each other in the
            // file in one read: the content is read once, at close to the speed of the disk.
            // The chain was walked whole above, so each link followed here stays inside it.
            uint32_t uDone = 0;
            uint32_t uBlock = Entry.GetBatEntry();
            for (uint32_t s = 0; bGood && s < uToRead;)
            {
                const uint32_t uGroup = uToRead - s < uGroupSums ? uToRead - s : uGroupSums;
                const uint32_t uLeft = Entry.GetLen() - uDone;
                const uint32_t uBytes = static_cast<uint64_t>(uGroup) * C < uLeft ? uGroup * C : uLeft;
                for (uint32_t uFilled = 0; uFilled < uBytes;)
                {
                    const uint32_t uFirst = uBlock;
                    uint32_t uRun = uBytes - uFilled < B ? uBytes - uFilled : B;
                    while (uFilled + uRun < uBytes && m_pCacheBatBlock->GetEntry(uBlock) == uBlock + 1)
                    {
                        ++uBlock;
                        uRun += uBytes - uFilled - uRun < B ? uBytes - uFilled - uRun : B;
                    }
                    ReadDataRun(uFirst, uRun, vecBuffer.data() + uFilled);
                    uFilled += uRun;
                    if (uDone + uFilled < Entry.GetLen())
                        uBlock = m_pCacheBatBlock->GetEntry(uBlock);
                }
                for (uint32_t g = 0; bGood && g < uGroup; ++g)
                {
                    const uint32_t uOffset = g * C;
                    const uint32_t uPiece = uBytes - uOffset < C ? uBytes - uOffset : C;
                    const uint32_t uSum = static_cast<uint32_t>(adler32(0L, vecBuffer.data() + uOffset, uPiece));
                    if (uSum != vecSums[uFirstSum + s + g])
                    {
                        m_pCacheStatusContext->LogFormat("Checksum mismatch for file: %s", Elem.m_szName);
                        bGood = false;
                    }
                }
                uDone += uBytes;
                s += uGroup;
            }
            if (!bGood)
                ReleaseBlocks(i);
        }
        if (!bGood)
            vecFailed[i] = 1;
    }

    // Drop what failed, relink what is left and give each file its first entry as key.
    for (uint32_t i = 0; i < N; ++i)
    {
        if (vecFailed[i])
        {
            CCacheFileFixedDirectoryEntry Entry;
            m_pCacheDirectoryBlock->GetEntry(i, &Entry);
            if (Entry.IsValid())
                m_pCacheDirectoryBlock->RemoveEntry(i);
        }
    }
    m_pCacheDirectoryBlock->FixUpChains();
    for (uint32_t b = 0; b < N; ++b)
    {
        if (vecOwner[b] == N)
            continue;
        CCacheFileFixedDirectoryEntry Owner;
        m_pCacheDirectoryBlock->GetEntry(vecOwner[b], &Owner);
        if (!Owner.IsValid())
            vecOwner[b] = N;
    }
    for (uint32_t i = 0; i < N; ++i)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(i, &Entry);
        if (!Entry.IsValid())
        {
            if (m_pCacheReplacementLru->IsInList(i))
                m_pCacheReplacementLru->Remove(i);
            continue;
        }
        if (Entry.GetPrevEntry() >= N)
        {
            const bool bStat = m_pCacheFsTreeBlock->SetCacheSearchKey(Entry.GetFsNode(), i);
            DEBUG_ASSERT(bStat);
        }
        if (bLruRebuilt || !m_pCacheReplacementLru->IsInList(i))
            m_pCacheReplacementLru->Add(i);
    }

    for (const std::pair<uint32_t, uint32_t>& Cut : vecCuts)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(Cut.first, &Entry);
        if (Entry.IsValid())
            m_pCacheBatBlock->SetEntry(Cut.second, CCacheBatBlock::uEOC);
    }

    // Free blocks are exactly the ones no surviving chain reaches.
    uint32_t uInUse = 0;
    for (uint32_t b = 0; b < N; ++b)
    {
        if (vecOwner[b] == N)
            m_pCacheBatBlock->SetEntry(b, N);
        else
            ++uInUse;
    }
    std::unique_ptr<CCacheDataBlock> pData(new CCacheDataBlock(N, B, m_pCacheDataBlock->GetDataStart()));
    for (uint32_t u = 0; u < uInUse; ++u)
        pData->IncrementEntriesInUse();
    m_pCacheDataBlock = std::move(pData);

    // The server's tree may need more room than the file's own had: the data area gives up
    // blocks at its front, as a version change does, before any metadata is written.
    const uint64_t u64MetadataEnd = CalculateDataStart(N, m_pCacheFsTreeBlock->GetImageSize());
    const uint64_t u64DataStart = m_pCacheDataBlock->GetDataStart();
    if (u64MetadataEnd > u64DataStart)
    {
        const uint64_t u64Need = u64MetadataEnd - u64DataStart;
        const uint64_t u64Blocks =
            (u64Need + B + CCacheFileLayout::cuMetadataPerEntry - 1) / (B + CCacheFileLayout::cuMetadataPerEntry);
        if (u64Blocks >= N)
        {
            ResetCacheTables();
        }
        else
        {
            const uint32_t k = static_cast<uint32_t>(u64Blocks);
            AdjustCacheData(k, N - k, static_cast<uint32_t>(u64DataStart + static_cast<uint64_t>(k) * B), true);
        }
        N = GetMaxEntries();
    }

    Serialize();
}

void CCacheOneFileFixedBlock::CImpl::ReadDataRun(uint32_t uFirstBlock, uint32_t uLen, uint8_t* pu8Buf)
{
    const uint64_t u64Position =
        m_pCacheDataBlock->GetDataStart() + static_cast<uint64_t>(uFirstBlock) * GetBlockSize();
    if (!SeekCacheFile(m_pFile.get(), u64Position) || m_pFile->Read(pu8Buf, uLen) != uLen)
        throw CCacheReadException();
}

void CCacheOneFileFixedBlock::CImpl::ResetCacheTables()
{
    ForgetChains();
    // The file keeps its size; the tables are laid out anew for the tree it holds now.
    const uint32_t B = GetBlockSize();
    const uint32_t uMaxEntries =
        CalculateMaxEntries(m_pCacheDescBlock->GetCacheFileSize(), B, m_pCacheFsTreeBlock->GetImageSize());
    if (uMaxEntries == 0)
        throw CCacheCorruptionException();
    const uint64_t u64DataStart = CalculateDataStart(uMaxEntries, m_pCacheFsTreeBlock->GetImageSize());
    m_pCacheDirectoryBlock.reset(new CCacheFileFixedDirectory(uMaxEntries));
    m_pCacheBatBlock.reset(new CCacheBatBlock(uMaxEntries));
    m_pCacheReplacementLru.reset(new CCacheReplacementLru(uMaxEntries));
    m_pCacheDataBlock.reset(new CCacheDataBlock(uMaxEntries, B, static_cast<uint32_t>(u64DataStart)));
    SetAllSearchKeys(*m_pCacheFsTreeBlock, uMaxEntries);
    m_pCacheDescBlock->SetMaxEntries(uMaxEntries);
}

} // namespace Zarn
