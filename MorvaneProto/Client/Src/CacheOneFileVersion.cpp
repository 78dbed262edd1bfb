// The version check run at every opening of an existing cache file, and the upgrade of the
// cache to a new application version: the files the content server lists as changed lose
// their cached data and their local copies, every other cached file is carried over to the
// new manifest, and the data area moves by whole blocks when the new manifest needs more or
// less room in the file.
//
// Nothing here writes the file's metadata before the final Serialize: until then the file
// still describes the old layout, and the only other writes (freed entries, block copies into
// blocks that are free in the old layout too) keep it valid in that layout, so a crash at any
// point leaves a file the fix-up can repair.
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

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace Zarn {

namespace {

struct CFreeGuard
{
    explicit CFreeGuard(void* p) : m_p(p) {}
    ~CFreeGuard() { free(m_p); }
    void* m_p;
};

} // namespace

// A manifest path names a file inside the cache folder only when it is relative and none of
// its components climbs out or names a drive or stream: manifests come from the network, and
// the path is joined to the folder to delete files.
bool IsPathInsideCacheFolder(const char* cszPath)
{
    if (cszPath == nullptr || cszPath[0] == '\0')
        return false;
    const char* p = cszPath;
    while (true)
    {
        const char* pEnd = p;
        while (*pEnd != '\0' && *pEnd != '\\' && *pEnd != '/')
            ++pEnd;
        const size_t uLen = static_cast<size_t>(pEnd - p);
        if (uLen == 0)
            return false;
        if ((uLen == 1 && p[0] == '.') || (uLen == 2 && p[0] == '.' && p[1] == '.'))
            return false;
        for (const char* q = p; q < pEnd; ++q)
            if (*q == ':')
                return false;
        if (*pEnd == '\0')
            return true;
        p = pEnd + 1;
    }
}

uint32_t CCacheOneFileFixedBlock::CImpl::CheckVersion(uint32_t uVersionId, const char* cszLocalBaseDir,
                                                      bool bThrowIfVersionDiffers)
{
    ForgetChains();
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CheckVersion - NonNullBaseDirPtr", cszLocalBaseDir != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CheckVersion - LegalSizeBaseDir",
                         cszLocalBaseDir == nullptr || cszLocalBaseDir[0] != '\0');
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::CheckVersion - LegalSizeBaseDir",
                         cszLocalBaseDir == nullptr || strlen(cszLocalBaseDir) < 255);
    if (cszLocalBaseDir == nullptr)
        throw CCacheInternalErrorException();

    const uint32_t uHeldVersion = m_pCacheDescBlock->GetAppVersionId();
    const bool bVersionDiffers = uHeldVersion != uVersionId;
    if (!bVersionDiffers && m_pCacheFsTreeBlock->GetUpdateState() == 0)
        return uHeldVersion;

    m_pCacheStatusContext->LogFormat("Checking if cache needs to be upgraded");
    if (bVersionDiffers && bThrowIfVersionDiffers)
        throw CCacheVersionException();

    m_pCacheStatusContext->LogFormat("Downloading new manifest");
    uint8_t* pu8Manifest = nullptr;
    uint32_t uManifestSize = 0;
    m_pPreLoader->GetManifest(&pu8Manifest, &uManifestSize);
    CFreeGuard ManifestGuard(pu8Manifest);
    const uint32_t u32PreCalculatedManifestFingerprint = m_pPreLoader->GetManifestFingerprint();
    std::unique_ptr<CCacheFileFixedFsTree> pNewCacheFsTreeBlock(new CCacheFileFixedFsTree(pu8Manifest, uManifestSize));
    CheckServerFingerprint(*pNewCacheFsTreeBlock, u32PreCalculatedManifestFingerprint);
    if (!bVersionDiffers && pNewCacheFsTreeBlock->GetUpdateState() == 2)
        return uHeldVersion;
    CheckCompressionBlkSize(*pNewCacheFsTreeBlock, GetBlockSize());

    m_pCacheStatusContext->LogFormat("Cache version needs to be upgraded");
    m_pCacheStatusContext->LogFormat("Downloading manifest changes between versions: %u : %u", uHeldVersion,
                                     uVersionId);
    uint32_t* puFileIds = nullptr;
    uint32_t uIdCount = 0;
    bool bPurgeAll = false;
    m_pPreLoader->GetVersionChangePurgeList(uHeldVersion, &puFileIds, &uIdCount, &bPurgeAll);
    CFreeGuard IdsGuard(puFileIds);

    const uint32_t uMaxEntries = GetMaxEntries();
    const uint32_t uBlockSize = GetBlockSize();
    const uint32_t uFileSize = m_pCacheDescBlock->GetCacheFileSize();
    const uint32_t uOldTreeSize = m_pCacheFsTreeBlock->GetImageSize();
    const uint32_t uNewTreeSize = pNewCacheFsTreeBlock->GetImageSize();
    try
    {
        if (bPurgeAll)
        {
            const uint32_t uNewMaxEntries = CalculateMaxEntries(uFileSize, uBlockSize, uNewTreeSize);
            if (uNewMaxEntries == 0)
                throw CCacheInternalErrorException();
            const uint64_t u64NewDataStart = CalculateDataStart(uNewMaxEntries, uNewTreeSize);
            DeleteDirectory(cszLocalBaseDir, cszLocalBaseDir);
            m_pCacheDirectoryBlock.reset(new CCacheFileFixedDirectory(uNewMaxEntries));
            m_pCacheBatBlock.reset(new CCacheBatBlock(uNewMaxEntries));
            m_pCacheReplacementLru.reset(new CCacheReplacementLru(uNewMaxEntries));
            m_pCacheFsTreeBlock = std::move(pNewCacheFsTreeBlock);
            m_pCacheDataBlock.reset(
                new CCacheDataBlock(uNewMaxEntries, uBlockSize, static_cast<uint32_t>(u64NewDataStart)));
            SetAllSearchKeys(*m_pCacheFsTreeBlock, uNewMaxEntries);
            m_pCacheDescBlock->SetMaxEntries(uNewMaxEntries);
        }
        else
        {
            const uint64_t u64DataStart = m_pCacheDataBlock->GetDataStart();
            uint32_t uNumBlocks = 0;
            uint32_t uNewMaxEntries = uMaxEntries;
            uint64_t u64NewDataStart = u64DataStart;
            const bool bTreeGrew = uNewTreeSize > uOldTreeSize;
            if (bTreeGrew)
            {
                uNumBlocks = static_cast<uint32_t>((static_cast<uint64_t>(uNewTreeSize - uOldTreeSize) + uBlockSize - 1) /
                                                   uBlockSize);
                // A tree that needs the whole data area leaves no cache at all.
                if (uNumBlocks >= uMaxEntries)
                    throw CCacheInternalErrorException();
                uNewMaxEntries = uMaxEntries - uNumBlocks;
                u64NewDataStart = u64DataStart + static_cast<uint64_t>(uNumBlocks) * uBlockSize;
            }
            else
            {
                // Blocks given to the front of the data area must leave the metadata of the
                // larger table (40 bytes more per block) ending at or before the new data
                // start: k * (B + 40) <= data start - (132 + 40 N + T_new).
                const uint64_t u64MetadataEnd = CalculateDataStart(uMaxEntries, uNewTreeSize);
                const uint64_t u64Room = u64DataStart > u64MetadataEnd ? u64DataStart - u64MetadataEnd : 0;
                const uint64_t u64ByRoom = u64Room / (static_cast<uint64_t>(uBlockSize) + CCacheFileLayout::cuMetadataPerEntry);
                const uint64_t u64ByTree = (uOldTreeSize - uNewTreeSize) / uBlockSize;
                uint64_t u64Blocks = u64ByRoom < u64ByTree ? u64ByRoom : u64ByTree;
                // N + k stays far inside 32 bits (the data area itself is below 4 GiB).
                if (u64Blocks > 0xFFFFFFFFull - uMaxEntries)
                    u64Blocks = 0;
                uNumBlocks = static_cast<uint32_t>(u64Blocks);
                uNewMaxEntries = uMaxEntries + uNumBlocks;
                u64NewDataStart = u64DataStart - u64Blocks * uBlockSize;
            }
            // When the table shrinks, N' is also an old entry index; keys keep the old null
            // value until AdjustCacheData maps every key to the new table.
            SetAllSearchKeys(*pNewCacheFsTreeBlock, bTreeGrew ? uMaxEntries : uNewMaxEntries);
            for (uint32_t u = 0; u < uIdCount; ++u)
            {
                FlushCacheFile(puFileIds[u]);
                DeleteLocalFile(puFileIds[u], cszLocalBaseDir);
            }
            UpgradeFsTree(pNewCacheFsTreeBlock.get());
            m_pCacheFsTreeBlock = std::move(pNewCacheFsTreeBlock);
            if (uNumBlocks != 0)
                AdjustCacheData(uNumBlocks, uNewMaxEntries, static_cast<uint32_t>(u64NewDataStart), bTreeGrew);
        }
    }
    catch (...)
    {
        m_pCacheStatusContext->LogFormat("Version change was unsuccessful");
        throw;
    }

    m_pCacheDescBlock->SetAppVersionId(uVersionId);
    Serialize();
    m_pCacheStatusContext->LogFormat("Version change successfully completed");
    return uHeldVersion;
}

void CCacheOneFileFixedBlock::CImpl::FlushCacheFile(uint32_t uFileId)
{
    Invariant();
    uint32_t uNode = 0;
    if (!m_pCacheFsTreeBlock->GetManifestNode(uFileId, &uNode))
        return;
    m_pCacheStatusContext->LogFormat("Flushing cache file %s", GetNodePath(uNode).c_str());
    const uint32_t uMaxEntries = GetMaxEntries();
    uint32_t uKey = uMaxEntries;
    const bool bStat = m_pCacheFsTreeBlock->GetCacheSearchKey(uNode, &uKey);
    DEBUG_ASSERT(bStat);
    // Each step frees one entry, so a chain longer than the directory is damage, not data.
    for (uint32_t uSteps = 0; uKey < uMaxEntries && uSteps < uMaxEntries; ++uSteps)
    {
        CCacheFileFixedDirectoryEntry RemoveEntry;
        m_pCacheDirectoryBlock->GetEntry(uKey, &RemoveEntry);
        // A chain of a damaged file can lead to an entry that is not in use: it ends there.
        if (!RemoveEntry.IsValid())
        {
            m_pCacheErrorContext->LogFormat("Chain of file %u reaches entry %u, which is not in use", uFileId, uKey);
            break;
        }
        const uint32_t uNext = RemoveEntry.GetNextEntry();
        FlushEntry(uKey);
        uKey = uNext;
    }
    const bool bSet = m_pCacheFsTreeBlock->SetCacheSearchKey(uNode, uMaxEntries);
    DEBUG_ASSERT(bSet);
}

void CCacheOneFileFixedBlock::CImpl::DeleteLocalFile(uint32_t uFileId, const char* cszLocalBaseDir)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::DeleteLocalFile - NonNullBaseDirPtr", cszLocalBaseDir != nullptr);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::DeleteLocalFile - LegalSizeBaseDir",
                         cszLocalBaseDir == nullptr || (cszLocalBaseDir[0] != '\0' && strlen(cszLocalBaseDir) < 255));
    if (cszLocalBaseDir == nullptr)
        return;
    uint32_t uNode = 0;
    if (!m_pCacheFsTreeBlock->GetManifestNode(uFileId, &uNode))
        return;
    CManifestBinElem Elem;
    const bool bStat = m_pCacheFsTreeBlock->GetManifestElement(uNode, Elem);
    DEBUG_ASSERT(bStat);
    if (!bStat || (Elem.m_eType & CManifestBinElem::eUserConfigFile) != 0)
        return;
    if (!IsPathInsideCacheFolder(Elem.m_szName))
        return;
    if (m_pFolder->GetPathKind(Elem.m_szName) != ICacheStorage::eRegularFile)
        return;
    m_pCacheStatusContext->LogFormat("Deleting local file %s", Elem.m_szName);
    // Checked against the cache folder held since the opening: a link at the name or on the
    // way keeps the file, and a folder moved away and replaced meanwhile stops the change.
    if (m_pFolder->RemoveFile(Elem.m_szName))
        return;
    RefuseIfFolderMoved();
    if (m_pFolder->GetPathKind(Elem.m_szName) != ICacheStorage::eMissing)
        m_pCacheStatusContext->LogFormat("Could not delete local file %s", Elem.m_szName);
}

void CCacheOneFileFixedBlock::CImpl::DeleteDirectory(const std::string& sRoot, const std::string& sPath)
{
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::DeleteDirectory - NonNullBaseDirPtr", !sRoot.empty());
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::DeleteDirectory - NonNullDirPtr", !sPath.empty());
    // Folders are walked with an explicit stack, so a deep tree costs no stack depth, and
    // links to other places are never followed: only what lies inside the root is touched.
    std::vector<std::string> vecPending(1, sPath);
    std::vector<std::string> vecVisited;
    while (!vecPending.empty())
    {
        const std::string sFolder = vecPending.back();
        vecPending.pop_back();
        vecVisited.push_back(sFolder);
        WIN32_FIND_DATAA FindData;
        const HANDLE hFind = FindFirstFileA((sFolder + "\\*.*").c_str(), &FindData);
        if (hFind == INVALID_HANDLE_VALUE)
            continue;
        do
        {
            const std::string sName = FindData.cFileName;
            if (sName == "." || sName == "..")
                continue;
            if ((FindData.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
                continue;
            const std::string sFull = sFolder + "\\" + sName;
            if ((FindData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            {
                vecPending.push_back(sFull);
                continue;
            }
            const std::string sRelative =
                sFolder.size() == sRoot.size() ? sName : sFolder.substr(sRoot.size() + 1) + "\\" + sName;
            uint32_t uFileId = 0;
            if (sRelative.size() < 255 && m_pCacheFsTreeBlock->GetFileId(sRelative.c_str(), &uFileId))
                DeleteLocalFile(uFileId, sRoot.c_str());
        } while (FindNextFileA(hFind, &FindData));
        FindClose(hFind);
    }
    // Deepest folders first; a folder that still holds something simply stays.
    for (size_t u = vecVisited.size(); u > 0; --u)
        RemoveDirectoryA(vecVisited[u - 1].c_str());
}

void CCacheOneFileFixedBlock::CImpl::UpgradeFsTree(CCacheFileFixedFsTree* pNewCacheFsTreeBlock)
{
    ForgetChains();
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::UpgradeFsTree - Bad FsTree Ptr", pNewCacheFsTreeBlock != nullptr);
    if (pNewCacheFsTreeBlock == nullptr)
        throw CCacheInternalErrorException();
    const uint32_t uMaxEntries = GetMaxEntries();
    const uint32_t uNodes = m_pCacheFsTreeBlock->GetNumOfNodes();
    for (uint32_t uNode = 0; uNode < uNodes; ++uNode)
    {
        uint32_t uKey = uMaxEntries;
        bool bStat = m_pCacheFsTreeBlock->GetCacheSearchKey(uNode, &uKey);
        DEBUG_ASSERT(bStat);
        if (!bStat || uKey >= uMaxEntries)
            continue;
        CManifestBinElem Elem;
        bStat = m_pCacheFsTreeBlock->GetManifestElement(uNode, Elem);
        DEBUG_ASSERT(bStat);
        uint32_t uNewNode = 0;
        const bool bFound = bStat && pNewCacheFsTreeBlock->GetManifestNode(Elem.m_szName, &uNewNode);
        if (bFound)
        {
            bStat = pNewCacheFsTreeBlock->SetCacheSearchKey(uNewNode, uKey);
            DEBUG_ASSERT(bStat);
        }
        for (uint32_t uSteps = 0; uKey < uMaxEntries && uSteps < uMaxEntries; ++uSteps)
        {
            CCacheFileFixedDirectoryEntry DirEntry;
            m_pCacheDirectoryBlock->GetEntry(uKey, &DirEntry);
            // A chain of a damaged file can lead to an entry that is not in use: it ends there.
            if (!DirEntry.IsValid())
            {
                m_pCacheErrorContext->LogFormat("Chain of node %u reaches entry %u, which is not in use", uNode, uKey);
                break;
            }
            const uint32_t uNext = DirEntry.GetNextEntry();
            if (bFound)
            {
                DirEntry.SetFsNode(uNewNode);
                m_pCacheDirectoryBlock->ModifyEntry(uKey, DirEntry);
            }
            else
            {
                FlushEntry(uKey);
            }
            uKey = uNext;
        }
    }
}

void CCacheOneFileFixedBlock::CImpl::AdjustCacheData(uint32_t uNumBlocks, uint32_t uNewMaxEntries, uint32_t uNewDataStart,
                                                     bool bTreeGrew)
{
    ForgetChains();
    Invariant();
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::AdjustCacheData - Bad Block number", uNumBlocks != 0);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::AdjustCacheData - Bad max entries", uNewMaxEntries != 0);
    ASSERT_PRE_CONDITION("CCacheOneFileFixedBlock::AdjustCacheData - Bad data start", uNewDataStart != 0);
    if (uNumBlocks == 0 || uNewMaxEntries == 0 || uNewDataStart == 0)
        throw CCacheInternalErrorException();
    const uint32_t N = GetMaxEntries();
    const uint32_t B = GetBlockSize();
    const uint32_t k = uNumBlocks;
    const uint32_t NN = uNewMaxEntries;
    const uint32_t uEOC = CCacheBatBlock::uEOC;
    const uint32_t uInUse = m_pCacheDataBlock->GetEntriesInUse();

    if (!bTreeGrew)
    {
        if (NN != N + k)
            throw CCacheInternalErrorException();
        std::unique_ptr<CCacheBatBlock> pNewBat(new CCacheBatBlock(NN));
        for (uint32_t i = 0; i < N; ++i)
        {
            const uint32_t v = m_pCacheBatBlock->GetEntry(i);
            pNewBat->SetEntry(i + k, v == uEOC ? uEOC : (v >= N ? NN : v + k));
        }
        std::unique_ptr<CCacheFileFixedDirectory> pNewDir(new CCacheFileFixedDirectory(NN));
        std::unique_ptr<CCacheReplacementLru> pNewLru(new CCacheReplacementLru(NN));
        for (uint32_t i = 0; i < N; ++i)
        {
            CCacheFileFixedDirectoryEntry Entry;
            m_pCacheDirectoryBlock->GetEntry(i, &Entry);
            if (!Entry.IsValid())
                continue;
            Entry.SetBatEntry(Entry.GetBatEntry() + k);
            if (Entry.GetNextEntry() >= N)
                Entry.SetNextEntry(NN);
            if (Entry.GetPrevEntry() >= N)
                Entry.SetPrevEntry(NN);
            pNewDir->StoreNewEntry(i, Entry);
            pNewLru->Add(i);
        }
        std::unique_ptr<CCacheDataBlock> pNewData(new CCacheDataBlock(NN, B, uNewDataStart));
        for (uint32_t u = 0; u < uInUse; ++u)
            pNewData->IncrementEntriesInUse();
        // Keys that named no entry take the new null value; entry indexes stay.
        const uint32_t uNodes = m_pCacheFsTreeBlock->GetNumOfNodes();
        for (uint32_t uNode = 0; uNode < uNodes; ++uNode)
        {
            uint32_t uKey = 0;
            if (m_pCacheFsTreeBlock->GetCacheSearchKey(uNode, &uKey) && uKey >= N)
                m_pCacheFsTreeBlock->SetCacheSearchKey(uNode, NN);
        }
        m_pCacheBatBlock = std::move(pNewBat);
        m_pCacheDirectoryBlock = std::move(pNewDir);
        m_pCacheReplacementLru = std::move(pNewLru);
        m_pCacheDataBlock = std::move(pNewData);
        m_pCacheDescBlock->SetMaxEntries(NN);
        return;
    }

    if (k >= N || NN != N - k)
        throw CCacheInternalErrorException();

    // The entry that owns each block, from one walk of every chain; a chain that is not
    // whole was cut by damage and its entry goes.
    std::vector<uint32_t> vecOwner(N, N);
    for (uint32_t e = 0; e < N; ++e)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e, &Entry);
        if (!Entry.IsValid())
            continue;
        const uint32_t m = static_cast<uint32_t>((static_cast<uint64_t>(Entry.GetLen()) + B - 1) / B);
        std::vector<uint32_t> vecChain;
        try
        {
            vecChain = m_pCacheBatBlock->GetChain(Entry.GetBatEntry(), m);
        }
        catch (const CCacheCorruptionException&)
        {
            FlushEntry(e);
            continue;
        }
        for (uint32_t b : vecChain)
            vecOwner[b] = e;
    }

    // 1. Vacate the first k blocks. Copies go only to blocks at k or beyond that are free in
    // the old layout as well, and the old chains are given back only when every copy is
    // done, so until Serialize the file still holds every extent where its old tables say.
    std::vector<uint8_t> vecBuffer(B);
    std::vector<uint32_t> vecToFree;
    std::vector<uint8_t> vecTaken(N, 0);
    uint32_t uScan = k;
    for (uint32_t b = 0; b < k; ++b)
    {
        const uint32_t e = vecOwner[b];
        if (e >= N)
            continue;
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e, &Entry);
        if (!Entry.IsValid())
            continue;
        const uint32_t m = static_cast<uint32_t>((static_cast<uint64_t>(Entry.GetLen()) + B - 1) / B);
        const std::vector<uint32_t> vecOld = m_pCacheBatBlock->GetChain(Entry.GetBatEntry(), m);
        std::vector<uint32_t> vecNew;
        for (uint32_t uProbe = uScan; uProbe < N && vecNew.size() < m; ++uProbe)
        {
            if (m_pCacheBatBlock->GetEntry(uProbe) == N && !vecTaken[uProbe])
                vecNew.push_back(uProbe);
        }
        if (vecNew.size() < m)
        {
            // No room: the extent leaves the cache rather than the whole cache going.
            for (uint32_t uOld : vecOld)
                vecOwner[uOld] = N;
            FlushEntry(e);
            continue;
        }
        for (uint32_t j = 0; j < m; ++j)
        {
            m_pCacheDataBlock->ReadBlock(m_pFile.get(), vecOld[j], 0, B, vecBuffer.data());
            m_pFile->Flush();
            m_pCacheDataBlock->WriteBlock(m_pFile.get(), vecNew[j], 0, B, vecBuffer.data());
            m_pFile->Flush();
            vecTaken[vecNew[j]] = 1;
        }
        for (uint32_t j = 0; j < m; ++j)
        {
            m_pCacheBatBlock->SetEntry(vecNew[j], j + 1 < m ? vecNew[j + 1] : uEOC);
            vecOwner[vecNew[j]] = e;
        }
        for (uint32_t uOld : vecOld)
        {
            vecToFree.push_back(uOld);
            vecOwner[uOld] = N;
        }
        Entry.SetBatEntry(vecNew[0]);
        m_pCacheDirectoryBlock->ModifyEntry(e, Entry);
        while (uScan < N && vecTaken[uScan])
            ++uScan;
    }
    for (uint32_t uOld : vecToFree)
        m_pCacheBatBlock->SetEntry(uOld, N);

    // 2. The smaller directory must hold every entry that is left.
    while (m_pCacheDirectoryBlock->GetEntriesInUse() > NN)
    {
        if (!FlushCacheBlock(1))
            throw CCacheInternalErrorException();
    }

    // 3. The new table: block j becomes j - k.
    // A block that no entry owns holds nothing anybody can reach and becomes free.
    std::unique_ptr<CCacheBatBlock> pNewBat(new CCacheBatBlock(NN));
    uint32_t uNewInUse = 0;
    for (uint32_t j = k; j < N; ++j)
    {
        const uint32_t v = m_pCacheBatBlock->GetEntry(j);
        uint32_t uNew = NN;
        if (v != N && vecOwner[j] < N)
        {
            if (v == uEOC)
                uNew = uEOC;
            else if (v >= k && v < N)
                uNew = v - k;
            else
                // Every owned chain left the first k blocks above; a link into them would wrap.
                throw CCacheInternalErrorException();
            ++uNewInUse;
        }
        pNewBat->SetEntry(j - k, uNew);
    }

    // 4, 5. Entries at N' or beyond take free indexes below N'; every link and key follows.
    std::vector<uint32_t> vecNewIndex(N, NN);
    std::vector<uint8_t> vecUsed(NN, 0);
    for (uint32_t e = 0; e < NN; ++e)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e, &Entry);
        if (Entry.IsValid())
        {
            vecNewIndex[e] = e;
            vecUsed[e] = 1;
        }
    }
    uint32_t uFree = 0;
    for (uint32_t e = NN; e < N; ++e)
    {
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e, &Entry);
        if (!Entry.IsValid())
            continue;
        while (uFree < NN && vecUsed[uFree])
            ++uFree;
        if (uFree >= NN)
            throw CCacheInternalErrorException();
        vecNewIndex[e] = uFree;
        vecUsed[uFree] = 1;
    }
    std::unique_ptr<CCacheFileFixedDirectory> pNewDir(new CCacheFileFixedDirectory(NN));
    std::unique_ptr<CCacheReplacementLru> pNewLru(new CCacheReplacementLru(NN));
    std::vector<uint32_t> vecByNewIndex(NN, N);
    for (uint32_t e = 0; e < N; ++e)
    {
        if (vecNewIndex[e] < NN)
            vecByNewIndex[vecNewIndex[e]] = e;
    }
    auto MapLink = [&](uint32_t uLink) { return uLink < N ? vecNewIndex[uLink] : NN; };
    for (uint32_t d = 0; d < NN; ++d)
    {
        const uint32_t e = vecByNewIndex[d];
        if (e >= N)
            continue;
        CCacheFileFixedDirectoryEntry Entry;
        m_pCacheDirectoryBlock->GetEntry(e, &Entry);
        if (Entry.GetBatEntry() < k || Entry.GetBatEntry() >= N)
            throw CCacheInternalErrorException();
        Entry.SetBatEntry(Entry.GetBatEntry() - k);
        Entry.SetNextEntry(MapLink(Entry.GetNextEntry()));
        Entry.SetPrevEntry(MapLink(Entry.GetPrevEntry()));
        pNewDir->StoreNewEntry(d, Entry);
        pNewLru->Add(d);
    }
    const uint32_t uNodes = m_pCacheFsTreeBlock->GetNumOfNodes();
    for (uint32_t uNode = 0; uNode < uNodes; ++uNode)
    {
        uint32_t uKey = 0;
        if (!m_pCacheFsTreeBlock->GetCacheSearchKey(uNode, &uKey))
            continue;
        // Keys hold old indexes (or the old null value N) until here, so N' as a new null value
        // never meets entry N' of the old table.
        const bool bStat = m_pCacheFsTreeBlock->SetCacheSearchKey(uNode, MapLink(uKey));
        DEBUG_ASSERT(bStat);
    }

    // 6.
    std::unique_ptr<CCacheDataBlock> pNewData(new CCacheDataBlock(NN, B, uNewDataStart));
    for (uint32_t u = 0; u < uNewInUse; ++u)
        pNewData->IncrementEntriesInUse();
    m_pCacheBatBlock = std::move(pNewBat);
    m_pCacheDirectoryBlock = std::move(pNewDir);
    m_pCacheReplacementLru = std::move(pNewLru);
    m_pCacheDataBlock = std::move(pNewData);
    m_pCacheDescBlock->SetMaxEntries(NN);
}

} // namespace Zarn
