#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"

#include "Common/Misc/Assert.h"
#include "MorvaneProto/Client/Src/Cache.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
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

// The connection, made when it is first needed rather than when the cache is built: a cache
// that repairs its file fetches what it needs of the server on a thread of its own while it
// reads and sums the file, and the log-in (which costs as much as reading tens of megabytes)
// goes with it. A failure to make it is thrown to whoever needed it, and again to every later
// use, exactly as making it at once would have thrown it.
class CPendingConnection
{
public:
    CPendingConnection(const CCachePreLoader::TConnectionFactory& fnConnect, const std::string& sUser, uint32_t uAppId,
                       uint32_t uVersionId)
        : m_fnConnect(fnConnect), m_sUser(sUser), m_uAppId(uAppId), m_uVersionId(uVersionId), m_bTried(false)
    {
    }

    std::unique_ptr<CContentServerConnection> Take()
    {
        if (m_Error)
            std::rethrow_exception(m_Error);
        if (m_bTried)
            throw std::logic_error("The content server connection was handed out already");
        m_bTried = true;
        try
        {
            return Connect(m_fnConnect, m_sUser, m_uAppId, m_uVersionId);
        }
        catch (...)
        {
            m_Error = std::current_exception();
            throw;
        }
    }

private:
    CPendingConnection(const CPendingConnection&) = delete;
    CPendingConnection& operator=(const CPendingConnection&) = delete;

    CCachePreLoader::TConnectionFactory m_fnConnect;
    std::string m_sUser;
    uint32_t m_uAppId;
    uint32_t m_uVersionId;
    bool m_bTried;
    std::exception_ptr m_Error;
};

} // namespace

// The most a read-ahead asks for at once. It starts at the length of the reads it follows and
// doubles with each range they use up, so a file read through costs one request per megabyte
// and a reader that stops after a few reads leaves little unused.
const uint32_t cuMaxReadAhead = 0x100000;
// Ranges asked for ahead of the one the reads use: one whose reply is being inflated, one the
// server works on meanwhile, and one more so that neither waits for the reads to come.
const size_t cuRangesAhead = 3;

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
            // The answers are not wanted any more: a server that holds one back must not hold
            // up the cache's close for the socket's time limit.
            if (AnyOut())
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
        ASSERT_CLASS_INVARIANT("NonNullContentServerConnection",
                               m_pContentServerConnection != nullptr || m_pPending != nullptr);
    }

    // Every use of the connection comes through here first.
    void EnsureConnected()
    {
        if (m_pContentServerConnection)
            return;
        std::unique_ptr<CContentServerConnection> pConnection = m_pPending->Take();
        std::lock_guard<std::mutex> Lock(m_HandOver);
        m_pContentServerConnection = std::move(pConnection);
        if (m_bAbortAsked)
            m_pContentServerConnection->AbortReads();
    }

    void Read(uint32_t uFileId, uint8_t* pu8Buf, uint32_t uOffset, uint32_t uLen, uint8_t* pu8SpillBuf,
              uint32_t uBlkOffset, uint32_t uBlkLen, uint32_t* puBytesRead, uint32_t uFileSize);
    // Waits until no read-ahead uses the connection and drops them all; those not yet sent are
    // withdrawn. The wait lasts the replies out on the connection, which its socket time-out
    // bounds (and the retry's stop, in the endless retry).
    void Quiesce(std::unique_lock<std::mutex>& Lock);
    void Work();

    enum EState
    {
        eQueued,    // asked for, not yet sent
        eSent,      // out on the connection
        eReceiving, // its reply being read and inflated
        eDone       // answered or failed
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

    // One read-ahead: the range asked for and, once done, what came.
    struct TAhead
    {
        TRange Range;
        EState eState = eQueued;
        bool bGood = false;
        uint32_t uDelivered = 0;
        std::vector<uint8_t> vecBytes;
    };

    bool AnyOut() const
    {
        for (const std::unique_ptr<TAhead>& pAhead : m_Ahead)
        {
            if (pAhead->eState == eSent || pAhead->eState == eReceiving)
                return true;
        }
        return false;
    }
    // A buffer for a read-ahead, from those the reads have finished with.
    std::vector<uint8_t> TakeBuffer()
    {
        std::vector<uint8_t> vec;
        if (!m_vecSpare.empty())
        {
            vec.swap(m_vecSpare.back());
            m_vecSpare.pop_back();
        }
        return vec;
    }
    void GiveBack(std::vector<uint8_t>& vec)
    {
        if (vec.capacity() != 0 && m_vecSpare.size() < cuRangesAhead + 1)
        {
            m_vecSpare.emplace_back();
            m_vecSpare.back().swap(vec);
        }
        vec.clear();
    }

    ICache* m_pCache;
    std::unique_ptr<CContentServerConnection> m_pContentServerConnection;
    // The connection until it is made; m_HandOver guards its move into place against an abort
    // from another thread, which is kept for it when it comes before the connection.
    std::unique_ptr<CPendingConnection> m_pPending;
    std::mutex m_HandOver;
    bool m_bAbortAsked = false;
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bStop = false;
    std::thread m_Worker;
    // What was read ahead and not yet used (uLength 0: nothing).
    TRange m_Ready;
    std::vector<uint8_t> m_vecReady;
    // The read-ahead ranges in file order, each following the one before.
    std::deque<std::unique_ptr<TAhead>> m_Ahead;
    std::vector<std::vector<uint8_t>> m_vecSpare;
    // Where the last read ended, so that a read that continues it is known, and the length of
    // the next read-ahead (0: reads do not follow each other).
    uint32_t m_uLastFileId = 0;
    uint64_t m_u64LastEnd = UINT64_MAX;
    uint32_t m_uWindow = 0;
};

void CCachePreLoader::CImpl::Quiesce(std::unique_lock<std::mutex>& Lock)
{
    for (std::unique_ptr<TAhead>& pAhead : m_Ahead)
    {
        if (pAhead->eState == eQueued)
        {
            pAhead->eState = eDone;
            pAhead->bGood = false;
        }
    }
    m_Changed.wait(Lock, [this] { return !AnyOut(); });
    for (std::unique_ptr<TAhead>& pAhead : m_Ahead)
        GiveBack(pAhead->vecBytes);
    m_Ahead.clear();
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
            // The first read-ahead holds the bytes, alone or after the end of what is at hand:
            // its answer is waited for and used, and the ones after it go on.
            TAhead* pFirst = m_Ahead.empty() ? nullptr : m_Ahead.front().get();
            const bool bJoins = pFirst != nullptr && m_Ready.uLength != 0 && m_Ready.uFileId == uFileId &&
                                m_Ready.End() == pFirst->Range.uOffset && uBlkOffset >= m_Ready.uOffset &&
                                uBlkOffset < m_Ready.End();
            const bool bWanted = bPlaceable && pFirst != nullptr &&
                                 (bJoins ? pFirst->Range.End() >= u64BlkEnd && pFirst->Range.uFileId == uFileId
                                         : pFirst->Range.Holds(uFileId, uBlkOffset, u64BlkEnd));
            if (bWanted)
                m_Changed.wait(Lock, [pFirst] { return pFirst->eState == eDone; });
            if (bWanted && pFirst->bGood)
            {
                // A short answer holds what it delivered.
                pFirst->Range.uLength = pFirst->uDelivered;
                if (bJoins)
                {
                    // The rest of what is at hand goes before the new bytes; a read that
                    // spans the two ranges is rare enough for the copy.
                    const uint32_t uKeep = static_cast<uint32_t>(m_Ready.End() - uBlkOffset);
                    std::vector<uint8_t> vecJoined = TakeBuffer();
                    vecJoined.resize(static_cast<size_t>(uKeep) + pFirst->uDelivered);
                    memcpy(vecJoined.data(), m_vecReady.data() + (uBlkOffset - m_Ready.uOffset), uKeep);
                    memcpy(vecJoined.data() + uKeep, pFirst->vecBytes.data(), pFirst->uDelivered);
                    GiveBack(pFirst->vecBytes);
                    pFirst->vecBytes.swap(vecJoined);
                    pFirst->Range.uOffset = uBlkOffset;
                    pFirst->Range.uLength = uKeep + pFirst->uDelivered;
                }
                GiveBack(m_vecReady);
                m_vecReady.swap(pFirst->vecBytes);
                m_Ready = pFirst->Range;
                m_Ahead.pop_front();
            }
            if (!bPlaceable || !m_Ready.Holds(uFileId, uBlkOffset, u64BlkEnd))
            {
                Quiesce(Lock);
                m_Ready.uLength = 0;
            }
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
    bool bAsked = false;
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        if (m_bStop)
            return;
        // The next ranges after what is at hand and asked for, each a compression block
        // multiple long.
        uint64_t u64Next = u64BlkEnd;
        if (!m_Ahead.empty())
            u64Next = m_Ahead.back()->Range.End();
        else if (m_Ready.uLength != 0 && m_Ready.uFileId == uFileId && m_Ready.End() > u64BlkEnd)
            u64Next = m_Ready.End();
        while (m_Ahead.size() < cuRangesAhead && u64Next < uFileSize && u64Next % cuCompressionBlkSize == 0)
        {
            const uint64_t u64Grown = m_uWindow == 0 ? uBlkLen : 2 * static_cast<uint64_t>(m_uWindow);
            m_uWindow =
                static_cast<uint32_t>(std::max<uint64_t>(uBlkLen, std::min<uint64_t>(u64Grown, cuMaxReadAhead)));
            std::unique_ptr<TAhead> pAhead(new TAhead);
            pAhead->Range.uFileId = uFileId;
            pAhead->Range.uOffset = static_cast<uint32_t>(u64Next);
            pAhead->Range.uLength = static_cast<uint32_t>(std::min<uint64_t>(m_uWindow, uFileSize - u64Next));
            pAhead->vecBytes = TakeBuffer();
            u64Next = pAhead->Range.End();
            m_Ahead.push_back(std::move(pAhead));
            bAsked = true;
        }
        if (bAsked && !m_Worker.joinable())
            m_Worker = std::thread([this] { Work(); });
    }
    if (bAsked)
        m_Changed.notify_all();
}

void CCachePreLoader::CImpl::Work()
{
    CContentServerConnection& Connection = *m_pContentServerConnection;
    std::unique_lock<std::mutex> Lock(m_Mutex);
    for (;;)
    {
        // Requests go out before the oldest reply is read: the server works on the next range
        // while this thread inflates the one before, and the reads store the one before that.
        TAhead* pToSend = nullptr;
        TAhead* pToReceive = nullptr;
        m_Changed.wait(Lock, [&] {
            if (m_bStop)
                return true;
            pToSend = nullptr;
            pToReceive = nullptr;
            size_t uOut = 0;
            for (const std::unique_ptr<TAhead>& pAhead : m_Ahead)
            {
                if (pAhead->eState == eSent)
                {
                    ++uOut;
                    if (pToReceive == nullptr)
                        pToReceive = pAhead.get();
                }
                else if (pAhead->eState == eQueued && pToSend == nullptr)
                {
                    pToSend = pAhead.get();
                }
            }
            if (uOut >= CContentServerConnection::cuMaxReadsOut)
                pToSend = nullptr;
            return pToSend != nullptr || pToReceive != nullptr;
        });
        if (m_bStop)
        {
            Lock.unlock();
            // Replies still owed are left on a link nobody reads again.
            if (Connection.GetReadsOut() != 0)
                Connection.AbandonReads();
            return;
        }
        if (pToSend != nullptr)
        {
            pToSend->eState = eSent;
            const TRange Range = pToSend->Range;
            Lock.unlock();
            bool bSent = true;
            try
            {
                Connection.SendRead(Range.uFileId, Range.uOffset, Range.uLength);
            }
            catch (...)
            {
                // The read that wants these bytes asks for them itself and meets the failure there.
                bSent = false;
            }
            Lock.lock();
            if (!bSent)
            {
                // The link went with every reply owed on it.
                for (std::unique_ptr<TAhead>& pAhead : m_Ahead)
                {
                    if (pAhead->eState == eSent)
                    {
                        pAhead->eState = eDone;
                        pAhead->bGood = false;
                    }
                }
                m_Changed.notify_all();
            }
            continue;
        }
        pToReceive->eState = eReceiving;
        if (pToReceive->vecBytes.size() < pToReceive->Range.uLength)
            pToReceive->vecBytes.resize(pToReceive->Range.uLength);
        uint8_t* const pu8Into = pToReceive->vecBytes.data();
        Lock.unlock();
        uint32_t uDelivered = 0;
        bool bGood = false;
        try
        {
            Connection.ReceiveRead(pu8Into, &uDelivered);
            bGood = true;
        }
        catch (...)
        {
        }
        const uint32_t uStillOut = Connection.GetReadsOut();
        Lock.lock();
        pToReceive->uDelivered = uDelivered;
        pToReceive->bGood = bGood;
        pToReceive->eState = eDone;
        // What the connection no longer holds out was lost with the link.
        size_t uSent = 0;
        for (std::unique_ptr<TAhead>& pAhead : m_Ahead)
        {
            if (pAhead->eState == eSent && ++uSent > uStillOut)
            {
                pAhead->eState = eDone;
                pAhead->bGood = false;
            }
        }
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
    m_pImpl = new CImpl(pCache, nullptr);
    m_pImpl->m_pPending.reset(new CPendingConnection(fnConnect, sUser, uAppId, uVersionId));
    Invariant();
}

CCachePreLoader::~CCachePreLoader()
{
    delete m_pImpl;
}

void CCachePreLoader::EnsureConnected()
{
    m_pImpl->EnsureConnected();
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
    m_pImpl->EnsureConnected();
    m_pImpl->Read(uFileId, pu8Buf, uOffset, uLen, pu8SpillBuf, uBlkOffset, uBlkLen, puBytesRead, uFileSize);
    Invariant();
}

void CCachePreLoader::GetManifest(uint8_t** ppu8Manifest, uint32_t* puSize)
{
    Invariant();
    m_pImpl->EnsureConnected();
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
    m_pImpl->EnsureConnected();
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
    m_pImpl->EnsureConnected();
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
    m_pImpl->EnsureConnected();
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
    std::lock_guard<std::mutex> Lock(m_pImpl->m_HandOver);
    if (m_pImpl->m_pContentServerConnection)
        m_pImpl->m_pContentServerConnection->AbortReads();
    else
        m_pImpl->m_bAbortAsked = true;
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
