/*
 * Plays a cache to the code under test from state kept in memory, with the real file system
 * deciding only whether a folder has a cache at all. The provider keeps one shared state per
 * folder, and the caches and preload lists it hands out hold that same state, so what one cache
 * reads is cached for the next one opened on the folder. A read marks 32 KB pieces as cached, and
 * the status and the uncached list are worked out from those marks. State is touched under the
 * provider's lock, while gates and delays are waited for outside it. The provider must outlive its
 * caches and lists, which keep a plain reference to it.
 */
#include "ScriptedCache.h"

#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace loadertest {

namespace {

const uint32_t cuPiece = 0x8000;
// A quarter of a piece, so each cached piece counts as four entries in the status.
const uint32_t cuBlock = 8192;

std::string Lower(std::string s)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 may have.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// Asks the disk each time, so deleting the file makes the cache vanish for the provider while the
// folder's state in memory stays. A directory of that name does not count.
bool HasCacheFile(const std::string& sCacheDir)
{
    const DWORD dwAttributes = ::GetFileAttributesA((sCacheDir + "\\zcache.zcf").c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Content, when given, sets the size and uSize is ignored. The result is the node number, the
// path's index in vecNodes. Adding a path again replaces its entry but appends a second node, and
// lookup by path finds the first. No lock is taken here, so a caller sharing the state with
// running threads must hold it.
uint32_t SCacheFile::AddFile(const std::string& sPath, uint32_t uSize, const std::string& sContent)
{
    SFile& rFile = mapFiles[sPath];
    rFile.uSize = sContent.empty() ? uSize : static_cast<uint32_t>(sContent.size());
    rFile.sContent = sContent;
    vecNodes.push_back(sPath);
    return static_cast<uint32_t>(vecNodes.size() - 1);
}

// A directory takes a node number too, so it shifts the numbers of the files added after it.
void SCacheFile::AddDir(const std::string& sPath)
{
    mapFiles[sPath].bDir = true;
    vecNodes.push_back(sPath);
}

class CScriptedCache : public Zarn::ICache
{
public:
    CScriptedCache(CScriptedProvider& Provider, std::shared_ptr<SCacheFile> pFile, uint32_t uAppId,
                   const std::string& sDir)
        : ICache(uAppId, sDir.c_str()), m_Provider(Provider), m_pFile(pFile)
    {
    }
    ~CScriptedCache() override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        // Balances the increment made by OpenCache or CreateCache, so nOpen returns to zero only
        // when every cache handed out has been deleted.
        --m_pFile->nOpen;
    }

    bool GetFileInfo(const char* cszPath, TFileInfo* pInfo) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        auto iter = m_pFile->mapFiles.find(cszPath);
        if (iter == m_pFile->mapFiles.end())
            return false;
        *pInfo = TFileInfo();
        pInfo->uIsDir = iter->second.bDir ? 1 : 0;
        pInfo->uSize = iter->second.uSize;
        std::strncpy(pInfo->szName, cszPath, sizeof pInfo->szName - 1);
        return true;
    }
    void Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf, uint32_t* puBytesRead,
              uint32_t* puUncachedBytes) override
    {
        DWORD dwDelay;
        HANDLE hGate;
        {
            // Gate and delay are copied under the lock and waited for after its release; otherwise
            // a held read would block the test from looking at the state or changing it.
            CScriptedProvider::Lock lock(&m_Provider);
            dwDelay = m_pFile->dwReadDelayMs;
            hGate = m_pFile->hReadGate;
            if (hGate)
                ++m_pFile->nGatedReads;
        }
        if (hGate)
            ::WaitForSingleObject(hGate, 30000);
        if (dwDelay)
            ::Sleep(dwDelay);
        // File and fault are looked up only after the wait, so a change made while the read was
        // held decides its outcome. An unknown path is reported before bThrowOnRead is considered.
        CScriptedProvider::Lock lock(&m_Provider);
        auto iter = m_pFile->mapFiles.find(cszFile);
        if (iter == m_pFile->mapFiles.end())
            throw Zarn::CCacheNotFoundException();
        if (m_pFile->bThrowOnRead)
            throw Zarn::CCacheReadException();
        const SCacheFile::SFile& rFile = iter->second;
        uint32_t uRead = 0;
        // An offset at or past the end reads nothing, and the test keeps the subtraction from
        // wrapping. With size 100, offset 90 and length 50, 10 bytes are read.
        if (uOffset < rFile.uSize)
            uRead = std::min(uLen, rFile.uSize - uOffset);
        // Bytes beyond sContent come back as zero, so a file added with a size alone reads as all
        // zeros.
        for (uint32_t u = 0; u < uRead; ++u)
            pu8Buf[u] = uOffset + u < rFile.sContent.size() ? static_cast<uint8_t>(rFile.sContent[uOffset + u]) : 0;
        uint32_t uUncached = 0;
        // Only pieces not yet in the set are charged, and each at its full size. Reading 0x2000
        // bytes at 0x7000 touches pieces 0 and 1: 65536 uncached bytes the first time, 0 the
        // second. Without the check on uRead, an empty read at offset 0 would wrap the last index.
        if (uRead)
            for (uint32_t uPiece = uOffset / cuPiece; uPiece <= (uOffset + uRead - 1) / cuPiece; ++uPiece)
                if (m_pFile->setCached.insert(std::make_pair(std::string(cszFile), uPiece)).second)
                    uUncached += cuPiece;
        // Logs the length asked for, not the clipped one. Reads that threw above are not logged.
        m_pFile->vecReads.push_back(SRead{ cszFile, uOffset, uLen });
        *puBytesRead = uRead;
        *puUncachedBytes = uUncached;
    }
    bool GetManifestNode(const char* cszPath, uint32_t* puNode) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        auto iter = std::find(m_pFile->vecNodes.begin(), m_pFile->vecNodes.end(), cszPath);
        if (iter == m_pFile->vecNodes.end())
            return false;
        *puNode = static_cast<uint32_t>(iter - m_pFile->vecNodes.begin());
        return true;
    }
    bool GetManifestElement(uint32_t uNode, Zarn::CManifestBinElem& Elem) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        if (uNode >= m_pFile->vecNodes.size())
            return false;
        const std::string& sPath = m_pFile->vecNodes[uNode];
        const SCacheFile::SFile& rFile = m_pFile->mapFiles[sPath];
        Elem.m_eType = rFile.bDir ? Zarn::CManifestBinElem::eDir : Zarn::CManifestBinElem::eFile;
        Elem.m_uNode = uNode;
        std::strncpy(Elem.m_szName, sPath.c_str(), sizeof Elem.m_szName - 1);
        Elem.m_uSize = rFile.uSize;
        return true;
    }
    uint32_t StatCacheFile(const char*) override { return 0; }
    void GetCacheStatus(TCacheStatus* pCacheStatus) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        if (m_pFile->bThrowOnStatus)
            throw std::runtime_error("status broken");
        *pCacheStatus = TCacheStatus();
        pCacheStatus->u32CacheType = 1;
        pCacheStatus->u32FileVersion = 1;
        pCacheStatus->u32AppId = m_uAppId;
        pCacheStatus->u32DataBlockSize = cuBlock;
        pCacheStatus->u32MaxEntries = m_pFile->uMaxEntries;
        // Three cached pieces give 12 entries, capped at the maximum. A short last piece still
        // counts as four.
        pCacheStatus->u32EntriesInUse =
            std::min<uint32_t>(m_pFile->uMaxEntries, static_cast<uint32_t>(m_pFile->setCached.size()) * (cuPiece / cuBlock));
        pCacheStatus->u32CacheFileSize = m_pFile->uSizeInBytes;
    }
    bool GetFileId(const char* cszFile, uint32_t* puFileId) override { return GetManifestNode(cszFile, puFileId); }
    // Only the size and the log change; cached pieces and the maximum of entries stay as they
    // were.
    void ResizeCache(uint32_t uNewSize) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        m_pFile->vecResizes.push_back(uNewSize);
        m_pFile->uSizeInBytes = uNewSize;
    }
    void FlushCache() override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        ++m_pFile->nFlushes;
        // The files themselves remain, so later reads succeed but are charged as uncached again.
        m_pFile->setCached.clear();
    }
    void GetMinimumFootprintNodes(std::vector<uint32_t>* pNodes) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        // Appends, keeping whatever the caller's vector already holds.
        pNodes->insert(pNodes->end(), m_pFile->vecFootprint.begin(), m_pFile->vecFootprint.end());
    }
    void GetUserConfigFileNodes(std::vector<uint32_t>*) override {}
    // A fixed answer that does not consult setCached; GetUncachedList is the call that reflects
    // it.
    bool IsPresent(const char*, uint32_t, uint32_t) override { return false; }
    bool IsAnyPartPresent(const char*, uint32_t, uint32_t) override { return false; }
    uint32_t GetNumOfNodes() override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        return static_cast<uint32_t>(m_pFile->vecNodes.size());
    }
    uint32_t GetManifestHeaderWord4() override { return 0; }
    // Reports missing pieces without marking them, joining neighbours into one range. Take size
    // 100000, the whole file asked for and piece 1 cached: piece 0 gives 0 + 32768, piece 2 starts
    // a new range at 65536, and piece 3, only 1696 bytes long, extends that to 34464.
    void GetUncachedList(const char* cszFile, uint32_t uOffset, uint32_t uLen, TUncachedList& UncachedList) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        auto iter = m_pFile->mapFiles.find(cszFile);
        if (iter == m_pFile->mapFiles.end())
            throw Zarn::CCacheNotFoundException();
        const uint32_t uSize = iter->second.uSize;
        // Also guarantees that uEnd is above zero, so uEnd - 1 below cannot wrap.
        if (uLen == 0 || uOffset >= uSize)
            return;
        // The sum is taken in 64 bits because offset plus length may exceed 32 bits; the file size
        // then brings it back into range.
        const uint32_t uEnd = std::min<uint64_t>(static_cast<uint64_t>(uOffset) + uLen, uSize);
        for (uint32_t uPiece = uOffset / cuPiece; uPiece <= (uEnd - 1) / cuPiece; ++uPiece)
        {
            if (m_pFile->setCached.count(std::make_pair(std::string(cszFile), uPiece)))
                continue;
            const uint32_t uStart = uPiece * cuPiece;
            // Ranges follow piece borders, not the request, so they may begin before uOffset and
            // run past its end, but not past the file's.
            const uint32_t uPieceLen = std::min(cuPiece, uSize - uStart);
            if (!UncachedList.empty() && UncachedList.back().uOffset + UncachedList.back().uLen == uStart)
                UncachedList.back().uLen += uPieceLen;
            else
                UncachedList.push_back(TUncachedRange{ uStart, uPieceLen });
        }
    }
    // Data offered here is dropped and marks nothing as cached.
    void AddToCache(const char*, uint32_t, uint32_t, const uint8_t*) override {}
    void GetLoadInProgress(char* szPath) override { szPath[0] = 0; }

private:
    CScriptedProvider& m_Provider;
    std::shared_ptr<SCacheFile> m_pFile;
};

// Items come from the shared state, but the position is the list's own, so each new list starts
// from the first item.
class CScriptedPreloadList : public Zarn::IPreloadList
{
public:
    CScriptedPreloadList(CScriptedProvider& Provider, std::shared_ptr<SCacheFile> pFile)
        : m_Provider(Provider), m_pFile(pFile), m_uNext(0)
    {
    }
    void AddResourceLists(const std::vector<std::string>& vecListNames, bool) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        // Replaces the names of an earlier call. They are only recorded: GetNext hands out
        // vecPreload whatever they are.
        m_pFile->vecListNames = vecListNames;
    }
    bool GetNext(char* szPath, uint32_t* puOffset, uint32_t* puLength) override
    {
        CScriptedProvider::Lock lock(&m_Provider);
        if (m_uNext >= m_pFile->vecPreload.size())
            return false;
        const SPreloadItem& rItem = m_pFile->vecPreload[m_uNext++];
        // The caller's buffer must hold at least 260 characters, since the terminator is written
        // at index 259 even for short paths.
        std::strncpy(szPath, rItem.sPath.c_str(), 259);
        szPath[259] = 0;
        *puOffset = rItem.uOffset;
        *puLength = rItem.uLength;
        return true;
    }
private:
    CScriptedProvider& m_Provider;
    std::shared_ptr<SCacheFile> m_pFile;
    size_t m_uNext;
};

CScriptedProvider::CScriptedProvider()
{
    ::InitializeCriticalSection(&m_cs);
}

CScriptedProvider::~CScriptedProvider()
{
    ::DeleteCriticalSection(&m_cs);
}

std::shared_ptr<SCacheFile> CScriptedProvider::File(const std::string& sCacheDir)
{
    Lock lock(this);
    // The lower-case key lets two spellings of a folder share one state, while sDir keeps the
    // first spelling used. A critical section can be entered again by its owner, so calling this
    // inside Locked is fine.
    std::shared_ptr<SCacheFile>& rpFile = m_mapFiles[Lower(sCacheDir)];
    if (!rpFile)
    {
        rpFile = std::make_shared<SCacheFile>();
        rpFile->sDir = sCacheDir;
    }
    return rpFile;
}

Zarn::ICache* CScriptedProvider::OpenCache(const std::string& sCacheDir, uint32_t uAppId, uint32_t,
                                           const std::string&, const Zarn::TCallbackInfo&, bool)
{
    std::shared_ptr<SCacheFile> pFile = File(sCacheDir);
    {
        Lock lock(this);
        // A missing file and bThrowOnOpen look the same to the caller, and both win over
        // bDamagedOnOpen. Failed openings raise neither counter.
        if (!HasCacheFile(sCacheDir) || pFile->bThrowOnOpen)
            throw Zarn::CCacheOpenException();
        if (pFile->bDamagedOnOpen)
            throw Zarn::CCacheCorruptionException();
        ++pFile->nOpens;
        ++pFile->nOpen;
    }
    return new CScriptedCache(*this, pFile, uAppId, sCacheDir);
}

Zarn::ICache* CScriptedProvider::CreateCache(const std::string& sCacheDir, uint32_t uSizeInBytes, uint32_t,
                                             uint32_t uAppId, uint32_t uAppVersionId, const std::string&, bool)
{
    // Recorded ahead of the faults, so failed attempts count as well.
    m_uLastCreateSize = uSizeInBytes;
    m_uLastCreateVersion = uAppVersionId;
    ++m_nCreates;
    if (m_bThrowOnCreate)
        throw Zarn::CCacheOpenException(Zarn::CCacheOpenException::eNoSystemError);
    const std::string sPath = sCacheDir + "\\zcache.zcf";
    // The file appears on disk before the gate, and the sharing flags let others open it while the
    // creation is held there.
    HANDLE hFile = ::CreateFileA(sPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 CREATE_ALWAYS, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        throw Zarn::CCacheOpenException(Zarn::CCacheOpenException::eWin32Error);
    if (m_hCreateGate)
        ::WaitForSingleObject(m_hCreateGate, 30000);
    if (m_bThrowAfterGate)
    {
        ::CloseHandle(hFile);
        // Leaves an empty file behind and the folder's state untouched, as a creation that broke
        // off midway.
        throw Zarn::CCacheOpenException(Zarn::CCacheOpenException::eNoSystemError);
    }
    // Large files cost time to make on some file systems; a MB shows the progress as well.
    LARGE_INTEGER liSize;
    // A size of 200 MB makes a 1 MB file, 300 KB one of 300 KB; the state below keeps the full
    // size.
    liSize.QuadPart = uSizeInBytes < (1u << 20) ? uSizeInBytes : (1u << 20);
    ::SetFilePointerEx(hFile, liSize, nullptr, FILE_BEGIN);
    ::SetEndOfFile(hFile);
    ::CloseHandle(hFile);
    std::shared_ptr<SCacheFile> pFile = File(sCacheDir);
    {
        Lock lock(this);
        pFile->uSizeInBytes = uSizeInBytes;
        pFile->uAppId = uAppId;
        // Only the descriptor's fault and open count are reset. Files, cached pieces and uState
        // carry over, and nOpens is left alone because it counts OpenCache calls.
        pFile->nDescriptorFault = 0;
        pFile->uOpenCount = 0;
        ++pFile->nOpen;
    }
    return new CScriptedCache(*this, pFile, uAppId, sCacheDir);
}

Zarn::IPreloadList* CScriptedProvider::CreatePreloadList(Zarn::ICache& Cache)
{
    return new CScriptedPreloadList(*this, File(Cache.GetLocalBaseDir()));
}

bool CScriptedProvider::GetCacheFileDescriptor(const std::string& sCacheDir, Zarn::ICache::TCacheDesc* pCacheDesc)
{
    // Gate and hook run before the lock is taken, so a held descriptor read does not stop other
    // threads. Each is loaded once, so the value tested is the value used even if a test clears it
    // meanwhile.
    if (HANDLE hGate = m_hDescriptorGate.load())
        ::WaitForSingleObject(hGate, 30000);
    if (void (*const pfnRead)() = m_pfnDescriptorRead.load())
        pfnRead();
    std::shared_ptr<SCacheFile> pFile = File(sCacheDir);
    Lock lock(this);
    // Faults apply only while the file exists; without it the answer is false, whatever
    // nDescriptorFault says.
    if (HasCacheFile(sCacheDir) && pFile->nDescriptorFault == 1)
        throw Zarn::CCacheCorruptionException();
    if (HasCacheFile(sCacheDir) && pFile->nDescriptorFault == 2)
        throw Zarn::CCacheOpenException();
    if (!HasCacheFile(sCacheDir))
        return false;
    *pCacheDesc = Zarn::ICache::TCacheDesc();
    pCacheDesc->u32CacheType = 1;
    pCacheDesc->u32FileVersion = 1;
    pCacheDesc->u32AppId = pFile->uAppId;
    pCacheDesc->eCacheState = pFile->uState;
    pCacheDesc->u32OpenCount = pFile->uOpenCount;
    pCacheDesc->u32DataBlockSize = cuBlock;
    pCacheDesc->u32MaxEntries = pFile->uMaxEntries;
    pCacheDesc->u32CacheFileSize = pFile->uSizeInBytes;
    return true;
}

void CScriptedProvider::RepairCache(const std::string& sCacheDir, const std::string&, uint32_t, uint32_t, bool)
{
    std::shared_ptr<SCacheFile> pFile = File(sCacheDir);
    Lock lock(this);
    // Counted even when the repair then fails. Success clears the dirty state and the open count
    // but leaves nDescriptorFault set.
    ++pFile->nRepairs;
    if (pFile->bThrowOnOpen)
        throw Zarn::CCacheOpenException();
    pFile->uOpenCount = 0;
    pFile->uState = 0;
}

} // namespace loadertest
