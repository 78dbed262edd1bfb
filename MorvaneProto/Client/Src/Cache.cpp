/*
 * Keeps the folder path of an open cache, and works on a folder's cache file without opening the
 * cache: it reads the descriptor, or picks a repair by the cache type found there. Both static
 * operations go through ReadDescriptor, which tells a missing file (null) from one that cannot be
 * opened (an exception). The lookup turns null into false, the repair turns it into an open
 * exception. The repair itself is called through a process-wide pointer, so SetOneFileRepair must
 * have run before a type-1 repair.
 */
#include "MorvaneProto/Client/Src/Cache.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"

#include <atomic>
#include <cstring>

namespace Zarn {

namespace {

// Atomic, so one thread may install the repair while another loads it; null until SetOneFileRepair
// is called.
std::atomic<ICache::PFNOneFileRepair> s_pfnOneFileRepair(nullptr);

// Opens a folder's cache file read-only and reads its descriptor; null when there is none.
std::unique_ptr<CCacheDescBlock> ReadDescriptor(const char* cszLocalBaseDir, ICacheStorage& Storage, bool* pbFileExists)
{
    const std::string sPath = GetCacheFilePath(cszLocalBaseDir);
    *pbFileExists = Storage.GetPathKind(sPath) == ICacheStorage::eRegularFile;
    if (!*pbFileExists)
        return nullptr;
    std::unique_ptr<ICacheFile> pFile = Storage.Open(sPath, ICacheStorage::eOpenRead);
    // The last error is read straight after the failed open, before another call can replace it.
    if (!pFile)
    {
        // A refused link is told as what it is, the refused path beginning a line of its own:
        // the bare system error ("Permission denied") names neither the folder nor the reason.
        if (::GetLastError() == cdwLinkRefused && !LastCheckedFileRefusal().empty())
            throw CCacheOpenException(CCacheException::eNoSystemError, "\n" + LastCheckedFileRefusal() + ".");
        throw CCacheOpenException();
    }
    // pFile closes over the return, so the block must take what it needs from the file while it is
    // being constructed.
    return std::unique_ptr<CCacheDescBlock>(new CCacheDescBlock(pFile.get()));
}

} // namespace

// Keeps its own copy of the path with the terminator, so a path of 4 characters takes 5 bytes and
// the caller's buffer may go afterwards. A null path is replaced by an empty one, so strlen is not
// given null if the assertion returns.
ICache::ICache(uint32_t uAppId, const char* cszLocalBaseDir) : m_uAppId(uAppId), m_cszLocalBaseDir(nullptr)
{
    ASSERT_PRE_CONDITION("NonNullBaseDirPtr", cszLocalBaseDir != nullptr);
    if (cszLocalBaseDir == nullptr)
        cszLocalBaseDir = "";
    ASSERT_PRE_CONDITION("strlen(cszLocalBaseDir) > 0", strlen(cszLocalBaseDir) > 0);
    const size_t uLen = strlen(cszLocalBaseDir);
    m_cszLocalBaseDir = new char[uLen + 1];
    memcpy(m_cszLocalBaseDir, cszLocalBaseDir, uLen + 1);
    ASSERT_POST_CONDITION("strcmp(m_cszLocalBaseDir, cszLocalBaseDir) == 0",
                          strcmp(m_cszLocalBaseDir, cszLocalBaseDir) == 0);
}

ICache::~ICache()
{
    delete[] m_cszLocalBaseDir;
}

void ICache::PreLoaderHookA(uint32_t, bool) {}
void ICache::PreLoaderHookB() {}
void ICache::PreLoaderHookC() {}
void ICache::PreLoaderHookD() {}
void ICache::PreLoadResourceLists(const std::vector<std::string>&) {}

const char* ICache::GetLocalBaseDir() const
{
    return m_cszLocalBaseDir;
}

void ICache::Invariant() const
{
    ASSERT_CLASS_INVARIANT("m_cszLocalBaseDir", m_cszLocalBaseDir != nullptr);
    // Null is tested again so that strlen is not reached with it should the first assertion
    // return.
    ASSERT_CLASS_INVARIANT("strlen(m_cszLocalBaseDir) > 0", m_cszLocalBaseDir != nullptr && strlen(m_cszLocalBaseDir) > 0);
}

bool ICache::GetCacheFileDescriptor(const char* cszLocalBaseDir, TCacheDesc* pCacheDesc)
{
    return GetCacheFileDescriptor(cszLocalBaseDir, pCacheDesc, ICacheStorage::System());
}

bool ICache::GetCacheFileDescriptor(const char* cszLocalBaseDir, TCacheDesc* pCacheDesc, ICacheStorage& Storage)
{
    ASSERT_PRE_CONDITION("LocalBaseDirPtr", cszLocalBaseDir != nullptr);
    ASSERT_PRE_CONDITION("strlen(cszLocalBaseDir) < 255", cszLocalBaseDir == nullptr || strlen(cszLocalBaseDir) < 255);
    ASSERT_PRE_CONDITION("DescriptorPtr", pCacheDesc != nullptr);
    if (cszLocalBaseDir == nullptr || pCacheDesc == nullptr)
        return false;
    bool bFileExists = false;
    std::unique_ptr<CCacheDescBlock> pDesc = ReadDescriptor(cszLocalBaseDir, Storage, &bFileExists);
    if (!pDesc)
        return false;
    // The caller's record is first touched here, after the descriptor has been read, so false or
    // an exception leaves it as it was.
    pDesc->GetCacheDesc(pCacheDesc);
    return true;
}

void ICache::RepairCache(const char* cszLocalBaseDir, const std::string& sUser, uint32_t uAppId,
                         uint32_t uAppVersionId, bool bForceFixUp)
{
    RepairCache(cszLocalBaseDir, sUser, uAppId, uAppVersionId, bForceFixUp, ICacheStorage::System());
}

void ICache::RepairCache(const char* cszLocalBaseDir, const std::string& sUser, uint32_t uAppId,
                         uint32_t uAppVersionId, bool bForceFixUp, ICacheStorage& Storage)
{
    ASSERT_PRE_CONDITION("LocalBaseDirPtr", cszLocalBaseDir != nullptr);
    ASSERT_PRE_CONDITION("strlen(cszLocalBaseDir) < 255", cszLocalBaseDir == nullptr || strlen(cszLocalBaseDir) < 255);
    if (cszLocalBaseDir == nullptr)
        throw CCacheInternalErrorException();
    bool bFileExists = false;
    std::unique_ptr<CCacheDescBlock> pDesc = ReadDescriptor(cszLocalBaseDir, Storage, &bFileExists);
    if (!pDesc)
        throw CCacheOpenException();
    TCacheDesc Desc;
    pDesc->GetCacheDesc(&Desc);
    // The type comes from the file on disk, not from the caller.
    switch (Desc.u32CacheType)
    {
    case 0:
        // A file that names no kind of cache cannot be repaired, and saying it was would be a lie.
        throw CCacheCorruptionException();
    case 1:
    {
        // Loaded once, so the null test and the call use the same pointer even if another is
        // installed in between.
        const PFNOneFileRepair pfnRepair = s_pfnOneFileRepair.load();
        if (pfnRepair == nullptr)
            throw CCacheInternalErrorException();
        pfnRepair(cszLocalBaseDir, &Desc, sUser, uAppId, uAppVersionId, bForceFixUp, Storage);
        return;
    }
    default:
        // Any type but 0 and 1, such as 2, has no repair to go to.
        throw CCacheInternalErrorException();
    }
}

void ICache::SetOneFileRepair(PFNOneFileRepair pfnRepair)
{
    // Storing null uninstalls the repair, and the next type-1 repair then throws.
    s_pfnOneFileRepair.store(pfnRepair);
}

} // namespace Zarn
