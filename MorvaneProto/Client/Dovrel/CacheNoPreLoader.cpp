#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/Cache.h"

#include <mutex>
#include <stdexcept>

namespace Zarn {

namespace {

std::mutex s_FactoryMutex;
CCachePreLoader::TConnectionFactory s_fnDefaultFactory;

std::unique_ptr<CContentServerConnection> Connect(const CCachePreLoader::TConnectionFactory& fnConnect,
                                                  const std::string& sUser, uint32_t uAppId, uint32_t uVersionId)
{
    CCachePreLoader::TConnectionFactory fn = fnConnect;
    if (!fn)
    {
        std::lock_guard<std::mutex> Lock(s_FactoryMutex);
        fn = s_fnDefaultFactory;
    }
    // Without a factory of its own the connection takes its tickets from the process's ticket cache.
    if (!fn)
        return std::unique_ptr<CContentServerConnection>(new CContentServerConnection(sUser, uAppId, uVersionId));
    std::unique_ptr<CContentServerConnection> pConnection = fn(sUser, uAppId, uVersionId);
    if (!pConnection)
        throw std::runtime_error("No content server connection is set up for this process");
    return pConnection;
}

} // namespace

class CCachePreLoader::CImpl
{
public:
    CImpl(ICache* pCache, std::unique_ptr<CContentServerConnection> pConnection)
        : m_pCache(pCache), m_pContentServerConnection(std::move(pConnection))
    {
    }
    virtual ~CImpl() { m_pCache = nullptr; }
    virtual void Invariant() const
    {
        ASSERT_CLASS_INVARIANT("NonNullCachePtr", m_pCache != nullptr);
        ASSERT_CLASS_INVARIANT("NonNullContentServerConnection", m_pContentServerConnection != nullptr);
    }

    ICache* m_pCache;
    std::unique_ptr<CContentServerConnection> m_pContentServerConnection;
};

CCachePreLoader::CCachePreLoader(ICache* pCache, const std::string& sUser, uint32_t uAppId, uint32_t uVersionId)
    : CCachePreLoader(pCache, sUser, uAppId, uVersionId, TConnectionFactory())
{
}

CCachePreLoader::CCachePreLoader(ICache* pCache, const std::string& sUser, uint32_t uAppId, uint32_t uVersionId,
                                 const TConnectionFactory& fnConnect)
    : m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("NonNullCachePtr", pCache != nullptr);
    m_pImpl = new CImpl(pCache, Connect(fnConnect, sUser, uAppId, uVersionId));
    Invariant();
}

CCachePreLoader::~CCachePreLoader()
{
    delete m_pImpl;
}

void CCachePreLoader::Resume()
{
    Invariant();
}

void CCachePreLoader::Suspend()
{
    Invariant();
}

bool CCachePreLoader::IsSuspended()
{
    Invariant();
    return true;
}

void CCachePreLoader::Read(const char* cszPath, uint8_t* pu8Buf, uint32_t uOffset, uint32_t uLen, uint8_t* pu8SpillBuf,
                           uint32_t uBlkOffset, uint32_t uBlkLen, uint32_t* puBytesRead)
{
    Invariant();
    ASSERT_PRE_CONDITION("ValidImpl", m_pImpl != nullptr);
    uint32_t uFileId = 0;
    const bool bFound = m_pImpl->m_pCache->GetFileId(cszPath, &uFileId);
    DEBUG_ASSERT((bFound) != false);
    if (!bFound)
        throw std::invalid_argument("The cache asked for a file its manifest does not hold");
    m_pImpl->m_pContentServerConnection->ReadForPreloader(uFileId, pu8Buf, uOffset, uLen, pu8SpillBuf, uBlkOffset,
                                                          uBlkLen, puBytesRead);
    Invariant();
}

void CCachePreLoader::GetManifest(uint8_t** ppu8Manifest, uint32_t* puSize)
{
    Invariant();
    m_pImpl->m_pContentServerConnection->GetManifest(ppu8Manifest, puSize);
    Invariant();
}

void CCachePreLoader::GetChecksumTable(uint8_t** ppu8Table, uint32_t* puSize)
{
    Invariant();
    m_pImpl->m_pContentServerConnection->GetChecksumTable(ppu8Table, puSize);
    Invariant();
}

void CCachePreLoader::GetVersionChangePurgeList(uint32_t uVersion, uint32_t** ppuFileIds, uint32_t* puCount,
                                                bool* pbPurgeAll)
{
    Invariant();
    m_pImpl->m_pContentServerConnection->GetVersionChangePurgeList(uVersion, ppuFileIds, puCount, pbPurgeAll);
    Invariant();
}

uint32_t CCachePreLoader::GetManifestFingerprint()
{
    Invariant();
    return m_pImpl->m_pContentServerConnection->GetManifestFingerprint();
}

void CCachePreLoader::PreLoaderHook5(uint32_t, bool)
{
    Invariant();
}

void CCachePreLoader::PreLoaderHook6()
{
    Invariant();
}

void CCachePreLoader::GetCurrentFile(char* szPath)
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullCallerBufPtr", szPath != nullptr);
    if (szPath != nullptr)
        szPath[0] = '\0';
}

void CCachePreLoader::Invariant() const
{
    if (m_pImpl != nullptr)
        m_pImpl->Invariant();
}

void CCachePreLoader::SetDefaultConnectionFactory(const TConnectionFactory& fnConnect)
{
    std::lock_guard<std::mutex> Lock(s_FactoryMutex);
    s_fnDefaultFactory = fnConnect;
}

} // namespace Zarn
