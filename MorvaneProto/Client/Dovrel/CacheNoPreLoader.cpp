#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/Cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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

// The most a read-ahead asks for at once. It starts at the length of the reads it follows and
// doubles with each range they use up, so a file read through costs one request per megabyte
// and a reader that stops after a few reads leaves little unused.
const uint32_t cuMaxReadAhead = 0x100000;

class CCachePreLoader::CImpl
{
public:
    CImpl(ICache* pCache, std::unique_ptr<CContentServerConnection> pConnection)
        : m_pCache(pCache), m_pContentServerConnection(std::move(pConnection))
    {
    }
    virtual ~CImpl()
    {
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_bStop = true;
            // The answer is not wanted any more: a server that holds it back must not hold
            // up the cache's close for the socket's time limit.
            if (m_eState == eBusy)
                m_pContentServerConnection->AbortReads();
        }
        m_Changed.notify_all();
        if (m_Worker.joinable())
            m_Worker.join();
        m_pCache = nullptr;
    }
    virtual void Invariant() const
    {
        ASSERT_CLASS_INVARIANT("NonNullCachePtr", m_pCache != nullptr);
        ASSERT_CLASS_INVARIANT("NonNullContentServerConnection", m_pContentServerConnection != nullptr);
    }

    void Read(uint32_t uFileId, uint8_t* pu8Buf, uint32_t uOffset, uint32_t uLen, uint8_t* pu8SpillBuf,
              uint32_t uBlkOffset, uint32_t uBlkLen, uint32_t* puBytesRead, uint32_t uFileSize);
    // Waits until no read-ahead uses the connection; one not yet sent is withdrawn. The wait
    // lasts one request of the connection, which its socket time-out bounds (and the retry's
    // stop, in the endless retry).
    void Quiesce(std::unique_lock<std::mutex>& Lock);
    void Work();

    enum EState
    {
        eIdle,   // no read-ahead
        eQueued, // asked for, not yet sent
        eBusy,   // out on the connection
        eDone    // answered or failed
    };

    // Bytes of one file from uOffset on.
    struct TRange
    {
        uint32_t uFileId = 0;
        uint32_t uOffset = 0;
        uint32_t uLength = 0;
        bool Holds(uint32_t uId, uint32_t uFrom, uint64_t u64To) const
        {
            return uId == uFileId && uFrom >= uOffset && u64To <= static_cast<uint64_t>(uOffset) + uLength;
        }
        uint64_t End() const { return static_cast<uint64_t>(uOffset) + uLength; }
    };

    ICache* m_pCache;
    std::unique_ptr<CContentServerConnection> m_pContentServerConnection;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bStop = false;
    std::thread m_Worker;
    // What was read ahead and not yet used (uLength 0: nothing).
    TRange m_Ready;
    std::vector<uint8_t> m_vecReady;
    // The read-ahead out on the connection: the range asked for and, once done, what came.
    EState m_eState = eIdle;
    TRange m_Ahead;
    uint32_t m_uAheadDelivered = 0;
    bool m_bAheadGood = false;
    std::vector<uint8_t> m_vecAhead;
    // Where the last read ended, so that a read that continues it is known, and the length of
    // the next read-ahead (0: reads do not follow each other).
    uint32_t m_uLastFileId = 0;
    uint64_t m_u64LastEnd = UINT64_MAX;
    uint32_t m_uWindow = 0;
};

void CCachePreLoader::CImpl::Quiesce(std::unique_lock<std::mutex>& Lock)
{
    if (m_eState == eQueued)
        m_eState = eIdle;
    m_Changed.wait(Lock, [this] { return m_eState != eBusy; });
}

void CCachePreLoader::CImpl::Read(uint32_t uFileId, uint8_t* pu8Buf, uint32_t uOffset, uint32_t uLen,
                                  uint8_t* pu8SpillBuf, uint32_t uBlkOffset, uint32_t uBlkLen, uint32_t* puBytesRead,
                                  uint32_t uFileSize)
{
    const uint64_t u64BlkEnd = static_cast<uint64_t>(uBlkOffset) + uBlkLen;
    const bool bPlaceable = uOffset >= uBlkOffset && static_cast<uint64_t>(uOffset) + uLen <= u64BlkEnd &&
                            (pu8SpillBuf != nullptr || uLen == uBlkLen);
    bool bTaken = false;
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        if (!bPlaceable || !m_Ready.Holds(uFileId, uBlkOffset, u64BlkEnd))
        {
            // The read-ahead under way holds the bytes: its answer is waited for and used.
            const bool bWanted = bPlaceable && m_eState != eIdle && m_Ahead.Holds(uFileId, uBlkOffset, u64BlkEnd);
            Quiesce(Lock);
            m_Ready.uLength = 0;
            if (bWanted && m_eState == eDone && m_bAheadGood)
            {
                m_vecReady.swap(m_vecAhead);
                m_Ready = m_Ahead;
                m_Ready.uLength = m_uAheadDelivered;
            }
            m_eState = eIdle;
        }
        if (bPlaceable && m_Ready.Holds(uFileId, uBlkOffset, u64BlkEnd))
        {
            // Placed as the connection places a reply: the bytes before the wanted ones at the
            // spill buffer's start, the wanted ones in the buffer, the rest behind the first.
            const uint8_t* pFrom = m_vecReady.data() + (uBlkOffset - m_Ready.uOffset);
            const uint32_t uHead = uOffset - uBlkOffset;
            if (uHead != 0)
                memcpy(pu8SpillBuf, pFrom, uHead);
            memcpy(pu8Buf, pFrom + uHead, uLen);
            if (uBlkLen - uHead - uLen != 0)
                memcpy(pu8SpillBuf + uHead, pFrom + uHead + uLen, uBlkLen - uHead - uLen);
            *puBytesRead = uBlkLen;
            bTaken = true;
        }
    }
    // Here no read-ahead is out unless the read was answered without the connection.
    if (!bTaken)
        m_pContentServerConnection->ReadForPreloader(uFileId, pu8Buf, uOffset, uLen, pu8SpillBuf, uBlkOffset, uBlkLen,
                                                     puBytesRead);

    const bool bFollows = bTaken || (uFileId == m_uLastFileId && uBlkOffset == m_u64LastEnd);
    m_uLastFileId = uFileId;
    m_u64LastEnd = static_cast<uint64_t>(uBlkOffset) + *puBytesRead;
    if (!bFollows || *puBytesRead != uBlkLen || u64BlkEnd % cuCompressionBlkSize != 0)
    {
        m_uWindow = 0;
        return;
    }
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        if (m_bStop || m_eState != eIdle)
            return;
        // The next range after what is at hand, one compression block multiple long.
        const uint64_t u64Next =
            m_Ready.uLength != 0 && m_Ready.uFileId == uFileId && m_Ready.End() > u64BlkEnd ? m_Ready.End() : u64BlkEnd;
        if (u64Next >= uFileSize || u64Next % cuCompressionBlkSize != 0)
            return;
        const uint64_t u64Grown = m_uWindow == 0 ? uBlkLen : 2 * static_cast<uint64_t>(m_uWindow);
        m_uWindow = static_cast<uint32_t>(std::max<uint64_t>(uBlkLen, std::min<uint64_t>(u64Grown, cuMaxReadAhead)));
        m_Ahead.uFileId = uFileId;
        m_Ahead.uOffset = static_cast<uint32_t>(u64Next);
        m_Ahead.uLength = static_cast<uint32_t>(std::min<uint64_t>(m_uWindow, uFileSize - u64Next));
        m_uAheadDelivered = 0;
        m_bAheadGood = false;
        m_eState = eQueued;
        if (!m_Worker.joinable())
            m_Worker = std::thread([this] { Work(); });
    }
    m_Changed.notify_all();
}

void CCachePreLoader::CImpl::Work()
{
    std::unique_lock<std::mutex> Lock(m_Mutex);
    for (;;)
    {
        m_Changed.wait(Lock, [this] { return m_bStop || m_eState == eQueued; });
        if (m_bStop)
            return;
        m_eState = eBusy;
        const TRange Range = m_Ahead;
        if (m_vecAhead.size() < Range.uLength)
            m_vecAhead.resize(Range.uLength);
        uint8_t* const pu8Into = m_vecAhead.data();
        Lock.unlock();
        uint32_t uDelivered = 0;
        bool bGood = false;
        try
        {
            m_pContentServerConnection->ReadForPreloader(Range.uFileId, pu8Into, Range.uOffset, Range.uLength, nullptr,
                                                         Range.uOffset, Range.uLength, &uDelivered);
            bGood = true;
        }
        catch (...)
        {
            // The read that wants these bytes asks for them itself and meets the failure there.
        }
        Lock.lock();
        m_uAheadDelivered = uDelivered;
        m_bAheadGood = bGood;
        m_eState = eDone;
        m_Changed.notify_all();
    }
}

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
                           uint32_t uBlkOffset, uint32_t uBlkLen, uint32_t* puBytesRead, uint32_t uFileSize)
{
    Invariant();
    ASSERT_PRE_CONDITION("ValidImpl", m_pImpl != nullptr);
    uint32_t uFileId = 0;
    const bool bFound = m_pImpl->m_pCache->GetFileId(cszPath, &uFileId);
    DEBUG_ASSERT((bFound) != false);
    if (!bFound)
        throw std::invalid_argument("The cache asked for a file its manifest does not hold");
    m_pImpl->Read(uFileId, pu8Buf, uOffset, uLen, pu8SpillBuf, uBlkOffset, uBlkLen, puBytesRead, uFileSize);
    Invariant();
}

void CCachePreLoader::GetManifest(uint8_t** ppu8Manifest, uint32_t* puSize)
{
    Invariant();
    {
        std::unique_lock<std::mutex> Lock(m_pImpl->m_Mutex);
        m_pImpl->Quiesce(Lock);
    }
    m_pImpl->m_pContentServerConnection->GetManifest(ppu8Manifest, puSize);
    Invariant();
}

void CCachePreLoader::GetChecksumTable(uint8_t** ppu8Table, uint32_t* puSize)
{
    Invariant();
    {
        std::unique_lock<std::mutex> Lock(m_pImpl->m_Mutex);
        m_pImpl->Quiesce(Lock);
    }
    m_pImpl->m_pContentServerConnection->GetChecksumTable(ppu8Table, puSize);
    Invariant();
}

void CCachePreLoader::GetVersionChangePurgeList(uint32_t uVersion, uint32_t** ppuFileIds, uint32_t* puCount,
                                                bool* pbPurgeAll)
{
    Invariant();
    {
        std::unique_lock<std::mutex> Lock(m_pImpl->m_Mutex);
        m_pImpl->Quiesce(Lock);
    }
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

void CCachePreLoader::AbortReads()
{
    // The connection's own abort is safe beside a read of another thread; the read-ahead's
    // request fails with it and is dropped as any failed read-ahead is.
    m_pImpl->m_pContentServerConnection->AbortReads();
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
