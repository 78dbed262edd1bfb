// Reading through the cache: a range is split into pieces held in the cache and pieces asked
// of the content server in whole compression blocks; what the server sends is kept.
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include "Common/Logging/Src/Log.h"
#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheBatBlock.h"
#include "MorvaneProto/Client/Src/CacheDataBlock.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedDirectory.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheReplacementLru.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace Zarn {

namespace {

// A file this small is asked of the server whole on its first read.
const uint32_t cuSmallFileSize = 0x10000;
// How long a read waits for the preloader to leave the file it wants.
const uint32_t cuPreLoaderWaitMs = 10000;

bool SameText(const char* csz1, const char* csz2)
{
    for (;; ++csz1, ++csz2)
    {
        char c1 = *csz1;
        char c2 = *csz2;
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

struct TExtent
{
    uint32_t uOffset;
    uint32_t uLen;
    uint32_t uEntry;
};

} // namespace

void CCacheOneFileFixedBlock::CImpl::Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf,
                                          uint32_t* puBytesRead, uint32_t* puUncachedBytes)
{
    std::lock_guard<std::recursive_mutex> ReadLock(m_csRead);
    m_pCacheReadRequestContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", uOffset, uLen, cszFile);
    {
        // The path only, not the buffer's whole length: eviction reads it up to its end.
        const size_t uPathLen = std::min(strlen(cszFile), sizeof(m_szCurrentFile) - 1);
        std::lock_guard<std::recursive_mutex> Current(m_csCurrentFile);
        memcpy(m_szCurrentFile, cszFile, uPathLen);
        m_szCurrentFile[uPathLen] = '\0';
    }

    // The preloader of this client never works on a file; the wait is bounded all the same.
    // The clock is read only once there is something to wait for: under Wine each reading is
    // a call into the system, on every cached read.
    std::chrono::steady_clock::time_point Deadline;
    bool bWaiting = false;
    for (;;)
    {
        char szPreloading[256];
        m_pPreLoader->GetCurrentFile(szPreloading);
        szPreloading[sizeof(szPreloading) - 1] = '\0';
        if (!SameText(szPreloading, cszFile))
            break;
        const auto Now = std::chrono::steady_clock::now();
        if (!bWaiting)
        {
            Deadline = Now + std::chrono::milliseconds(cuPreLoaderWaitMs);
            bWaiting = true;
        }
        else if (Now >= Deadline)
        {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    uint32_t uNode = 0;
    if (!m_pCacheFsTreeBlock->GetManifestNode(cszFile, &uNode))
        throw CCacheNotFoundException();

    // The list's memory is kept from one read to the next (reads follow one another under
    // m_csRead): a heap call costs about as much as the rest of a cached read's look-ups.
    RequestList List;
    List.swap(m_ReadListSpare);
    List.clear();
    CreateRequestList(uOffset, uLen, List, uNode);
    *puUncachedBytes = 0;
    for (size_t i = 0; i < List.size(); ++i)
    {
        const TFileReq& Req = List[i];
        if (Req.m_bInCache)
        {
            m_pRequestListContext->LogFormat("Item=%d Off=%8.8u Len=%8.8u InCache=Y", static_cast<int>(i),
                                             Req.m_u32Offset, Req.m_u32Len);
        }
        else
        {
            *puUncachedBytes += Req.m_u32Len;
            m_pRequestListContext->LogFormat("Item=%d Off=%8.8u Len=%8.8u InCache=N SvrOff=%8.8u SvrLen=%8.8u",
                                             static_cast<int>(i), Req.m_u32Offset, Req.m_u32Len, Req.m_u32BlkOffset,
                                             Req.m_u32BlkLen);
        }
    }
    CacheRequestContext(cszFile, pu8Buf, puBytesRead, List, uNode);
    m_ReadListSpare.swap(List);
    m_pCacheReadCompleteContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", uOffset, uLen, cszFile);
    {
        std::lock_guard<std::recursive_mutex> Current(m_csCurrentFile);
        m_szCurrentFile[0] = '\0';
    }
}

void CCacheOneFileFixedBlock::CImpl::CreateRequestList(uint32_t uOffset, uint32_t uLen, RequestList& List,
                                                       uint32_t uFsNode)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CreateRequestList - NonZero vector size", List.empty());
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CreateRequestList - Bad length", uLen != 0);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CreateRequestList - Bad Node",
                         uFsNode < m_pCacheFsTreeBlock->GetNumOfNodes());
    List.clear();
    if (uLen == 0)
        return;

    const uint32_t N = GetMaxEntries();
    const uint32_t C = GetCompressionBlkSize();
    uint32_t K = N;
    bool bStat = m_pCacheFsTreeBlock->GetCacheSearchKey(uFsNode, &K);
    bool bFile = false;
    uint32_t F = 0;
    bStat = bStat && m_pCacheFsTreeBlock->GetNodeSize(uFsNode, &bFile, &F);
    DEBUG_ASSERT(bStat);
    if (!bStat || !bFile)
        throw CCacheNotFoundException();

    if (uOffset >= F)
        return;
    if (static_cast<uint64_t>(uOffset) + uLen > F)
        uLen = F - uOffset;

    const uint32_t uSvrOffset = uOffset - uOffset % C;
    const uint32_t uPreLength = uOffset - uSvrOffset;
    const uint64_t u64Rounded = (static_cast<uint64_t>(uPreLength) + uLen + C - 1) / C * C;
    const uint32_t uSvrLength = static_cast<uint32_t>(std::min<uint64_t>(u64Rounded, F - uSvrOffset));

    auto Push = [&](bool bInCache, uint32_t uPieceOffset, uint32_t uPieceLen, uint32_t uBlkOffset, uint32_t uBlkLen,
                    uint32_t uEntry) {
        TFileReq Req;
        Req.m_bInCache = bInCache ? 1 : 0;
        Req.m_u32Offset = uPieceOffset;
        Req.m_u32Len = uPieceLen;
        Req.m_u32BlkOffset = uBlkOffset;
        Req.m_u32BlkLen = uBlkLen;
        Req.m_u32DirEntry = uEntry;
        // Pieces that do not start on a compression block, or end short of one before the
        // file's end, come from damaged metadata: logged, not shown to the user as a box.
        if (uBlkOffset % C != 0 ||
            (static_cast<uint64_t>(uBlkOffset) + uBlkLen < F && uBlkLen % C != 0))
            m_pCacheErrorContext->LogFormat("Piece Off=%8.8u Len=%8.8u of a cached extent is not aligned", uBlkOffset,
                                            uBlkLen);
        List.push_back(Req);
    };

    if (K >= N)
    {
        if (F <= cuSmallFileSize)
            Push(false, uOffset, uLen, 0, F, N);
        else
            Push(false, uOffset, uLen, uSvrOffset, uSvrLength, N);
        Invariant();
        return;
    }

    // The file's extents in offset order; the chain is in the order they were made. The walk
    // is bounded by N and checks each link. A file of a few extents keeps them on the stack
    // (no heap call on a cached read); only a file cut into many takes heap memory.
    const size_t cnFew = 16;
    TExtent aFew[cnFew];
    std::vector<TExtent> vecMany;
    size_t nExtents = 0;
    CCacheFileFixedDirectoryEntry Entry;
    for (uint32_t uEntry = K; uEntry < N && nExtents < N;)
    {
        m_pCacheDirectoryBlock->GetEntry(uEntry, &Entry);
        if (!Entry.IsValid())
            break;
        const TExtent Found{Entry.GetOffset(), Entry.GetLen(), uEntry};
        if (nExtents < cnFew)
        {
            aFew[nExtents] = Found;
        }
        else
        {
            if (vecMany.empty())
                vecMany.assign(aFew, aFew + cnFew);
            vecMany.push_back(Found);
        }
        ++nExtents;
        uEntry = Entry.GetNextEntry();
    }
    TExtent* const pExtents = nExtents <= cnFew ? aFew : vecMany.data();
    const auto ByOffset = [](const TExtent& a, const TExtent& b) { return a.uOffset < b.uOffset; };
    if (nExtents <= cnFew)
    {
        // Insertion, which keeps extents of equal offsets in chain order as the stable sort does.
        for (size_t i = 1; i < nExtents; ++i)
        {
            const TExtent X = aFew[i];
            size_t j = i;
            for (; j > 0 && ByOffset(X, aFew[j - 1]); --j)
                aFew[j] = aFew[j - 1];
            aFew[j] = X;
        }
    }
    else
    {
        std::stable_sort(vecMany.begin(), vecMany.end(), ByOffset);
    }

    uint32_t P = uOffset;
    uint32_t S = uSvrOffset;
    uint32_t D = 0;
    uint32_t E = 0;
    for (size_t nExtent = 0; nExtent < nExtents; ++nExtent)
    {
        const TExtent& X = pExtents[nExtent];
        if (D >= uLen)
            break;
        const uint64_t u64XEnd = static_cast<uint64_t>(X.uOffset) + X.uLen;
        if (S < X.uOffset)
        {
            if (static_cast<uint64_t>(S) + (uSvrLength - E) <= X.uOffset)
            {
                Push(false, P, uLen - D, S, uSvrLength - E, N);
                D = uLen;
                break;
            }
            const uint32_t uGapLen = P < X.uOffset ? std::min(uLen - D, X.uOffset - P) : 0;
            const uint32_t uGapBlkLen = X.uOffset - S;
            Push(false, P, uGapLen, S, uGapBlkLen, N);
            P += uGapLen;
            D += uGapLen;
            S += uGapBlkLen;
            E += uGapBlkLen;
            if (D < uLen)
            {
                const uint32_t uPart = std::min(uLen - D, X.uLen);
                const uint32_t uBlk = std::min(uSvrLength - E, X.uLen);
                Push(true, P, uPart, S, uBlk, X.uEntry);
                P += uPart;
                D += uPart;
                S += uBlk;
                E += uBlk;
            }
        }
        else if (S < u64XEnd)
        {
            const uint32_t uPart =
                P < u64XEnd ? static_cast<uint32_t>(std::min<uint64_t>(u64XEnd - P, uLen - D)) : 0;
            const uint32_t uBlk = static_cast<uint32_t>(std::min<uint64_t>(u64XEnd - S, uSvrLength - E));
            Push(true, P, uPart, S, uBlk, X.uEntry);
            P += uPart;
            D += uPart;
            S += uBlk;
            E += uBlk;
        }
    }
    if (D < uLen)
        Push(false, P, uLen - D, S, uSvrLength - E, N);
    Invariant();
}

void CCacheOneFileFixedBlock::CImpl::CacheRequestContext(const char* cszFile, uint8_t* pu8Buf, uint32_t* puBytesRead,
                                                         RequestList& List, uint32_t uFsNode)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CacheRequestContext - Bad Filename", cszFile != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CacheRequestContext - Bad Data Ptr", pu8Buf != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CacheRequestContext - Bad Byte Ptr", puBytesRead != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CacheRequestContext - Bad Node",
                         uFsNode < m_pCacheFsTreeBlock->GetNumOfNodes());
    const uint32_t N = GetMaxEntries();
    const uint32_t B = GetBlockSize();
    *puBytesRead = 0;
    // The file's size bounds what the preloader reads ahead; looked up at the first server
    // piece, as a read served from the cache needs it not.
    uint32_t uFileSize = 0;

    // Each server piece keeps its bytes outside the caller's part in a region of the transfer
    // buffer of its own, so the first piece's leading bytes and the last one's trailing bytes
    // are both still there when the pieces are stored. Sized at the first server piece: a
    // read served wholly from the cache needs none.
    std::vector<uint32_t> vecSpillOffsets;
    uint32_t uSpill = 0;
    for (size_t i = 0; i < List.size(); ++i)
    {
        TFileReq& Req = List[i];
        if (!Req.m_bInCache)
        {
            m_pServerReadRequestContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", Req.m_u32BlkOffset, Req.m_u32BlkLen,
                                                   cszFile);
            const uint32_t uOutside = Req.m_u32BlkLen - Req.m_u32Len;
            if (Req.m_u32Len > Req.m_u32BlkLen ||
                static_cast<uint64_t>(uSpill) + uOutside > m_pu8TransferBuffer.size())
            {
                m_pCacheErrorContext->LogFormat("Request Off=%8.8u Len=%8.8u does not fit the transfer buffer",
                                                Req.m_u32BlkOffset, Req.m_u32BlkLen);
                throw CCacheInternalErrorException();
            }
            if (vecSpillOffsets.empty())
            {
                vecSpillOffsets.assign(List.size(), 0);
                bool bFile = false;
                uint32_t uSize = 0;
                if (m_pCacheFsTreeBlock->GetNodeSize(uFsNode, &bFile, &uSize) && bFile)
                    uFileSize = uSize;
            }
            vecSpillOffsets[i] = uSpill;
            uint32_t uCount = 0;
            if (Req.m_u32Len == 0)
                m_pPreLoader->Read(cszFile, m_pu8TransferBuffer.data() + uSpill, Req.m_u32BlkOffset, Req.m_u32BlkLen,
                                   nullptr, Req.m_u32BlkOffset, Req.m_u32BlkLen, &uCount, uFileSize);
            else
                m_pPreLoader->Read(cszFile, pu8Buf + *puBytesRead, Req.m_u32Offset, Req.m_u32Len,
                                   m_pu8TransferBuffer.data() + uSpill, Req.m_u32BlkOffset, Req.m_u32BlkLen, &uCount,
                                   uFileSize);
            m_pServerReadCompleteContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", Req.m_u32BlkOffset, uCount, cszFile);
            if (uCount != Req.m_u32BlkLen)
            {
                // A short answer must never pass for the file's end: the caller would take the
                // bytes it got for the whole file.
                m_pCacheErrorContext->LogFormat(
                    "Unexpected number of bytes returned.  Received %8.8u, expected %8.8u for file %s", uCount,
                    Req.m_u32BlkLen, cszFile);
                throw CCacheReadException(CCacheException::eNoSystemError);
            }
            uSpill += uOutside;
            *puBytesRead += Req.m_u32Len;
        }
        else
        {
            m_pCacheReadCacheRequestContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", Req.m_u32Offset, Req.m_u32Len,
                                                       cszFile);
            if (Req.m_u32Len != 0)
            {
                std::lock_guard<std::recursive_mutex> FileAccess(m_csFileAccess);
                try
                {
                    CCacheFileFixedDirectoryEntry Entry;
                    m_pCacheDirectoryBlock->GetEntry(Req.m_u32DirEntry, &Entry);
                    if (!Entry.IsValid() || Entry.GetFsNode() != uFsNode ||
                        Req.m_u32Offset < Entry.GetOffset() ||
                        static_cast<uint64_t>(Req.m_u32Offset) + Req.m_u32Len >
                            static_cast<uint64_t>(Entry.GetOffset()) + Entry.GetLen())
                        throw CCacheCorruptionException();
                    m_pCacheReplacementLru->Touch(Req.m_u32DirEntry);
                    uint32_t uIndex = (Req.m_u32Offset - Entry.GetOffset()) / B;
                    uint32_t k = (Req.m_u32Offset - Entry.GetOffset()) % B;
                    uint32_t b = GetExtentBlock(Req.m_u32DirEntry, Entry, uIndex);
                    uint32_t uLeft = Req.m_u32Len;
                    while (uLeft > 0)
                    {
                        if (b >= N)
                            throw CCacheCorruptionException();
                        // Blocks that follow each other in the file are read in one transfer:
                        // an extent stored in one go mostly lies in consecutive blocks.
                        uint32_t uCount = std::min(B - k, uLeft);
                        const uint32_t uRunStart = b;
                        const uint32_t uRunOffset = k;
                        while (uCount < uLeft)
                        {
                            const uint32_t uNextBlock = m_pCacheBatBlock->GetEntry(b);
                            if (uNextBlock != b + 1 || uNextBlock >= N)
                                break;
                            b = uNextBlock;
                            ++uIndex;
                            uCount += std::min(B, uLeft - uCount);
                        }
                        if (b == uRunStart)
                        {
                            m_pCacheDataBlock->ReadBlock(m_pFile.get(), b, k, uCount, pu8Buf + *puBytesRead);
                        }
                        else
                        {
                            const uint64_t u64Position = m_pCacheDataBlock->GetDataStart() +
                                                         static_cast<uint64_t>(uRunStart) * B + uRunOffset;
                            if (!SeekCacheFile(m_pFile.get(), u64Position) ||
                                m_pFile->Read(pu8Buf + *puBytesRead, uCount) != uCount)
                                throw CCacheReadException();
                        }
                        *puBytesRead += uCount;
                        uLeft -= uCount;
                        k = 0;
                        if (uLeft > 0)
                            b = GetExtentBlock(Req.m_u32DirEntry, Entry, ++uIndex);
                    }
                }
                catch (...)
                {
                    m_pCacheErrorContext->LogFormat("Cache read failed");
                    m_pFile->ClearError();
                    throw;
                }
            }
            m_pCacheReadCacheCompleteContext->LogFormat("Off=%8.8u Len=%8.8u File=%s", Req.m_u32Offset, Req.m_u32Len,
                                                        cszFile);
        }
    }

    const uint64_t u64WholeCache = static_cast<uint64_t>(N) * B;
    uint32_t R = 0;
    for (size_t i = 0; i < List.size(); ++i)
    {
        TFileReq& Req = List[i];
        if (!Req.m_bInCache && Req.m_u32Len <= u64WholeCache)
            AddFileToCache(cszFile, pu8Buf + R, uFsNode, &Req, vecSpillOffsets[i]);
        R += Req.m_u32Len;
    }
    Invariant();
}

void CCacheOneFileFixedBlock::CImpl::ForgetChains()
{
    std::lock_guard<std::recursive_mutex> FileAccess(m_csFileAccess);
    m_ChainIndex.clear();
}

void CCacheOneFileFixedBlock::CImpl::ForgetChain(uint32_t uEntry, const CCacheFileFixedDirectoryEntry* pNewEntry)
{
    std::lock_guard<std::recursive_mutex> FileAccess(m_csFileAccess);
    auto it = m_ChainIndex.find(uEntry);
    if (it == m_ChainIndex.end())
        return;
    // An extent that keeps its first block keeps the blocks it still covers: it grew at its
    // end, or an abandoned add put its old length back.
    if (pNewEntry && pNewEntry->GetBatEntry() == it->second.uFirstBlock)
    {
        const uint32_t B = GetBlockSize();
        const uint64_t u64Blocks = (static_cast<uint64_t>(pNewEntry->GetLen()) + B - 1) / B;
        if (it->second.vecBlocks.size() > u64Blocks)
            it->second.vecBlocks.resize(static_cast<size_t>(u64Blocks));
        if (!it->second.vecBlocks.empty())
            return;
    }
    m_ChainIndex.erase(it);
}

uint32_t CCacheOneFileFixedBlock::CImpl::GetExtentBlock(uint32_t uEntry, const CCacheFileFixedDirectoryEntry& Entry,
                                                        uint32_t uIndex)
{
    std::lock_guard<std::recursive_mutex> FileAccess(m_csFileAccess);
    const uint32_t N = GetMaxEntries();
    const uint32_t B = GetBlockSize();
    const uint64_t u64Blocks = (static_cast<uint64_t>(Entry.GetLen()) + B - 1) / B;
    if (uIndex >= u64Blocks || Entry.GetBatEntry() >= N)
        throw CCacheCorruptionException();
    TChainIndex& Chain = m_ChainIndex[uEntry];
    if (Chain.vecBlocks.empty() || Chain.uFirstBlock != Entry.GetBatEntry())
    {
        Chain.uFirstBlock = Entry.GetBatEntry();
        Chain.vecBlocks.assign(1, Chain.uFirstBlock);
    }
    // The chain is walked once, as far as it is needed, and never past the extent's length.
    while (Chain.vecBlocks.size() <= uIndex)
    {
        const uint32_t uNext = m_pCacheBatBlock->GetEntry(Chain.vecBlocks.back());
        if (uNext >= N)
        {
            m_ChainIndex.erase(uEntry);
            throw CCacheCorruptionException();
        }
        Chain.vecBlocks.push_back(uNext);
    }
    return Chain.vecBlocks[uIndex];
}

} // namespace Zarn
