#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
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
                                                  const std::string& sUser, uint32_t uAppId, uint32_t uVersionId,
                                                  HANDLE hAbortEvent)
{
    CCachePreLoader::TConnectionFactory fn = fnConnect;
    if (!fn)
    {
        std::lock_guard<std::mutex> Lock(s_FactoryMutex);
        fn = s_fnDefaultFactory;
    }
    // Without a factory of its own the connection takes its tickets from the process's ticket cache.
    if (!fn)
        return std::unique_ptr<CContentServerConnection>(
            new CContentServerConnection(sUser, uAppId, uVersionId, hAbortEvent));
    std::unique_ptr<CContentServerConnection> pConnection = fn(sUser, uAppId, uVersionId, hAbortEvent);
    if (!pConnection)
        throw std::runtime_error("No content server connection is set up for this process");
    return pConnection;
}

// The connection, made when it is first needed rather than when the cache is built: a cache
// that repairs its file fetches what it needs of the server on a thread of its own while it
// reads and sums the file, and the log-in (which costs as much as reading tens of megabytes)
// goes with it. A failure to make it is thrown to whoever needed it, and again to every later
// use, exactly as making it at once would have thrown it. An abort that comes before the
// connection exists reaches its log-in through an event the connection watches from its start.
class CPendingConnection
{
public:
    CPendingConnection(const CCachePreLoader::TConnectionFactory& fnConnect, const std::string& sUser, uint32_t uAppId,
                       uint32_t uVersionId)
        : m_fnConnect(fnConnect), m_sUser(sUser), m_uAppId(uAppId), m_uVersionId(uVersionId), m_bTried(false),
          m_hAbort(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~CPendingConnection()
    {
        if (m_hAbort)
            ::CloseHandle(m_hAbort);
    }

    // From any thread, also while Take makes the connection.
    void Abort()
    {
        if (m_hAbort)
            ::SetEvent(m_hAbort);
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
            return Connect(m_fnConnect, m_sUser, m_uAppId, m_uVersionId, m_hAbort);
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
    HANDLE m_hAbort;
};

} // namespace

// The most a read-ahead asks for at once. It starts at the length of the reads it follows and
// doubles with each range they use up, so a file read through costs one request per megabyte
// and a reader that stops after a few reads leaves little unused.
const uint32_t cuMaxReadAhead = 0x100000;
// Ranges asked for and not yet used up: the one the reads take from, which the server may
// still be sending, one the server works on meanwhile, and one more so that neither waits for
// the reads to come.
const size_t cuRangesAhead = 3;

class CCachePreLoader::CImpl : private CContentServerConnection::IReadSink
{
public:
    CImpl(ICache* pCache, std::unique_ptr<CContentServerConnection> pConnection)
        : m_pCache(pCache), m_pContentServerConnection(std::move(pConnection)),
          m_pu8Discard(new uint8_t[cuCompressionBlkSize])
    {
        // Started with the cache rather than at the first reads that follow each other: a
        // thread takes milliseconds to start, as long as a megabyte takes to arrive.
        m_Worker = std::thread([this] { Work(); });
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
    // withdrawn and the replies still coming are received into nothing. The wait lasts the
    // replies out on the connection, which its socket time-out bounds (and the retry's stop,
    // in the endless retry).
    void Quiesce(std::unique_lock<std::mutex>& Lock);
    void Work();

    enum EState
    {
        eQueued,    // asked for, not yet sent
        eSent,      // out on the connection
        eReceiving, // its reply coming in
        eDone       // answered or failed
    };

    // A compression block of a reply as it came: the block's room and the bytes in it.
    struct TBlock
    {
        uint8_t* pu8Bytes;
        uint32_t uSize;
    };

    // One read-ahead: bytes of one file from uOffset on, and what has come of them and not
    // yet been taken.
    struct TAhead
    {
        uint32_t uFileId = 0;
        uint32_t uOffset = 0;
        uint32_t uLength = 0;
        EState eState = eQueued;
        bool bGood = false;
        // The reads want none of it: what still comes is received into nothing.
        bool bDropped = false;
        uint32_t uDelivered = 0;
        // Bytes the reads have taken, from uOffset on, and of them in the first block.
        uint32_t uTaken = 0;
        uint32_t uBlockUsed = 0;
        std::deque<TBlock> Blocks;
        uint64_t End() const { return static_cast<uint64_t>(uOffset) + uLength; }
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
    // Puts [uBlkOffset, uBlkEnd) of the read-ahead where a read wants it; false when the
    // read-ahead failed or came short before the end, and the read must ask itself.
    bool Take(std::unique_lock<std::mutex>& Lock, uint8_t* pu8Buf, uint32_t uHead, uint32_t uLen,
              uint8_t* pu8SpillBuf, uint32_t uBlkLen);
    void Recycle(TAhead& Ahead)
    {
        for (const TBlock& Block : Ahead.Blocks)
            m_vecFree.push_back(Block.pu8Bytes);
        Ahead.Blocks.clear();
    }

    // The sink of the reply being received.
    uint8_t* NextBlock() override;
    void BlockDone(uint8_t* pBlock, uint32_t uBytes) override;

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
    // The read-ahead ranges in file order, each following the one before; the first is the
    // one the reads take from.
    std::deque<std::unique_ptr<TAhead>> m_Ahead;
    // The range whose reply the worker is receiving, and the range and count of its bytes not
    // yet taken that a read waits for.
    TAhead* m_pReceiving = nullptr;
    TAhead* m_pWaitFor = nullptr;
    uint32_t m_uWaitForBytes = 0;
    // Blocks are reused, never freed before the preloader goes: fresh memory costs more than
    // its copy under this system's emulation layer, and the read-ahead holds few at a time.
    std::vector<std::unique_ptr<uint8_t[]>> m_vecBlocks;
    std::vector<uint8_t*> m_vecFree;
    // Room for replies nobody wants any more.
    std::unique_ptr<uint8_t[]> m_pu8Discard;
    // Where the last read ended, so that a read that continues it is known, and the length of
    // the next read-ahead (0: reads do not follow each other).
    uint32_t m_uLastFileId = 0;
    uint64_t m_u64LastEnd = UINT64_MAX;
    uint32_t m_uWindow = 0;
};

uint8_t* CCachePreLoader::CImpl::NextBlock()
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    if (m_bStop || m_pReceiving == nullptr || m_pReceiving->bDropped)
        return m_pu8Discard.get();
    if (m_vecFree.empty())
    {
        m_vecBlocks.emplace_back(new uint8_t[cuCompressionBlkSize]);
        return m_vecBlocks.back().get();
    }
    uint8_t* const pBlock = m_vecFree.back();
    m_vecFree.pop_back();
    return pBlock;
}

void CCachePreLoader::CImpl::BlockDone(uint8_t* pBlock, uint32_t uBytes)
{
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        if (pBlock == m_pu8Discard.get())
            return;
        // Dropped between handing the room out and getting it back.
        if (m_pReceiving == nullptr || m_pReceiving->bDropped)
        {
            m_vecFree.push_back(pBlock);
            return;
        }
        m_pReceiving->Blocks.push_back(TBlock{pBlock, uBytes});
        m_pReceiving->uDelivered += uBytes;
        if (m_pWaitFor != m_pReceiving || m_pReceiving->uDelivered - m_pReceiving->uTaken < m_uWaitForBytes)
            return;
    }
    m_Changed.notify_all();
}

void CCachePreLoader::CImpl::Quiesce(std::unique_lock<std::mutex>& Lock)
{
    for (std::unique_ptr<TAhead>& pAhead : m_Ahead)
    {
        pAhead->bDropped = true;
        if (pAhead->eState == eQueued)
        {
            pAhead->eState = eDone;
            pAhead->bGood = false;
        }
    }
    m_Changed.wait(Lock, [this] { return !AnyOut(); });
    for (std::unique_ptr<TAhead>& pAhead : m_Ahead)
        Recycle(*pAhead);
    m_Ahead.clear();
}

bool CCachePreLoader::CImpl::Take(std::unique_lock<std::mutex>& Lock, uint8_t* pu8Buf, uint32_t uHead, uint32_t uLen,
                                  uint8_t* pu8SpillBuf, uint32_t uBlkLen)
{
    uint32_t uPlaced = 0;
    while (uPlaced < uBlkLen)
    {
        TAhead* const pFront = m_Ahead.front().get();
        // Woken once the bytes this read wants of the range are in, not at every block: a
        // thread's wake-up costs about what a block's inflate does.
        const uint32_t uWant = std::max<uint32_t>(1, std::min(uBlkLen - uPlaced, pFront->uLength - pFront->uTaken));
        if (pFront->eState != eDone && pFront->uDelivered - pFront->uTaken < uWant)
        {
            m_pWaitFor = pFront;
            m_uWaitForBytes = uWant;
            m_Changed.wait(Lock, [pFront, uWant] {
                return pFront->uDelivered - pFront->uTaken >= uWant || pFront->eState == eDone;
            });
            m_pWaitFor = nullptr;
        }
        if (pFront->eState == eDone && !pFront->bGood)
            return false;
        if (pFront->Blocks.empty())
        {
            // Used up: the next range goes on from its end, unless this one came short.
            if (pFront->uDelivered != pFront->uLength || m_Ahead.size() < 2)
                return false;
            m_Ahead.pop_front();
            continue;
        }
        // The worker only adds blocks behind this one, so its bytes are copied without the lock.
        const TBlock Block = pFront->Blocks.front();
        const uint32_t uFrom = pFront->uBlockUsed;
        const uint32_t uCount = std::min(Block.uSize - uFrom, uBlkLen - uPlaced);
        Lock.unlock();
        // Placed as the connection places a reply.
        CContentServerConnection::PlaceReadBytes(Block.pu8Bytes + uFrom, uCount, uPlaced, uHead, uLen, pu8Buf,
                                                 pu8SpillBuf);
        uPlaced += uCount;
        Lock.lock();
        pFront->uBlockUsed += uCount;
        pFront->uTaken += uCount;
        if (pFront->uBlockUsed == Block.uSize)
        {
            m_vecFree.push_back(Block.pu8Bytes);
            pFront->Blocks.pop_front();
            pFront->uBlockUsed = 0;
        }
    }
    // A range used up goes at once, so that those ahead count only what is still to come.
    TAhead& Front = *m_Ahead.front();
    if (Front.eState == eDone && Front.bGood && Front.Blocks.empty() && Front.uTaken == Front.uLength &&
        m_Ahead.size() > 1)
        m_Ahead.pop_front();
    return true;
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
        if (!m_Ahead.empty())
        {
            // A read that goes on where the reads before stopped takes the read-ahead's bytes;
            // any other drops them.
            const TAhead& Front = *m_Ahead.front();
            if (bPlaceable && Front.uFileId == uFileId && Front.uOffset + static_cast<uint64_t>(Front.uTaken) == uBlkOffset &&
                m_Ahead.back()->End() >= u64BlkEnd)
                bTaken = Take(Lock, pu8Buf, uOffset - uBlkOffset, uLen, pu8SpillBuf, uBlkLen);
            if (!bTaken)
                Quiesce(Lock);
        }
    }
    // Here no read-ahead is out unless the read was answered without the connection.
    if (bTaken)
        *puBytesRead = uBlkLen;
    else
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
        // The next ranges after those asked for, each a compression block multiple long.
        uint64_t u64Next = m_Ahead.empty() ? u64BlkEnd : m_Ahead.back()->End();
        while (m_Ahead.size() < cuRangesAhead && u64Next < uFileSize && u64Next % cuCompressionBlkSize == 0)
        {
            const uint64_t u64Grown = m_uWindow == 0 ? uBlkLen : 2 * static_cast<uint64_t>(m_uWindow);
            m_uWindow =
                static_cast<uint32_t>(std::max<uint64_t>(uBlkLen, std::min<uint64_t>(u64Grown, cuMaxReadAhead)));
            std::unique_ptr<TAhead> pAhead(new TAhead);
            pAhead->uFileId = uFileId;
            pAhead->uOffset = static_cast<uint32_t>(u64Next);
            pAhead->uLength = static_cast<uint32_t>(std::min<uint64_t>(m_uWindow, uFileSize - u64Next));
            u64Next = pAhead->End();
            m_Ahead.push_back(std::move(pAhead));
            bAsked = true;
        }
    }
    if (bAsked)
        m_Changed.notify_all();
}

void CCachePreLoader::CImpl::Work()
{
    std::unique_lock<std::mutex> Lock(m_Mutex);
    for (;;)
    {
        // Requests go out before the oldest reply is read: the server works on the next range
        // while this thread inflates the one before, and the reads take its blocks as they come.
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
        // The connection is made by the first read that needs the server, before that read asks
        // for anything ahead: with nothing asked for it may not exist yet.
        CContentServerConnection* const pConnection = m_pContentServerConnection.get();
        if (m_bStop)
        {
            Lock.unlock();
            // Replies still owed are left on a link nobody reads again.
            if (pConnection != nullptr && pConnection->GetReadsOut() != 0)
                pConnection->AbandonReads();
            return;
        }
        CContentServerConnection& Connection = *pConnection;
        if (pToSend != nullptr)
        {
            pToSend->eState = eSent;
            const uint32_t uFileId = pToSend->uFileId;
            const uint32_t uOffset = pToSend->uOffset;
            const uint32_t uLength = pToSend->uLength;
            Lock.unlock();
            bool bSent = true;
            try
            {
                Connection.SendRead(uFileId, uOffset, uLength);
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
        m_pReceiving = pToReceive;
        Lock.unlock();
        uint32_t uDelivered = 0;
        bool bGood = false;
        try
        {
            Connection.ReceiveRead(*this, &uDelivered);
            bGood = true;
        }
        catch (...)
        {
        }
        const uint32_t uStillOut = Connection.GetReadsOut();
        Lock.lock();
        m_pReceiving = nullptr;
        pToReceive->bGood = bGood && (pToReceive->bDropped || pToReceive->uDelivered == uDelivered);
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
    // Before the connection goes: a Fire on another thread reaches this preloader until then.
    if (m_pAbort)
        m_pAbort->Unwatch(this);
    delete m_pImpl;
}

void CCachePreLoader::WatchAbort(const TServerReadAbortPtr& pAbort)
{
    DEBUG_ASSERT(!m_pAbort);
    m_pAbort = pAbort;
    if (m_pAbort)
        m_pAbort->Watch(this);
}

CServerReadAbort::CServerReadAbort() : m_hFired(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    if (m_hFired == nullptr)
        throw common::CErrorCodeException("Failed to create the abort's event", common::CErrorCodeException::eWin32Error);
}

CServerReadAbort::~CServerReadAbort()
{
    ::CloseHandle(m_hFired);
}

void CServerReadAbort::Fire()
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_bFired = true;
    ::SetEvent(m_hFired);
    for (CCachePreLoader* pPreLoader : m_vecWatchers)
        pPreLoader->AbortReads();
}

bool CServerReadAbort::IsFired() const
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    return m_bFired;
}

void CServerReadAbort::Watch(CCachePreLoader* pPreLoader)
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_vecWatchers.push_back(pPreLoader);
    if (m_bFired)
        pPreLoader->AbortReads();
}

void CServerReadAbort::Unwatch(CCachePreLoader* pPreLoader)
{
    std::lock_guard<std::mutex> Lock(m_Mutex);
    m_vecWatchers.erase(std::remove(m_vecWatchers.begin(), m_vecWatchers.end(), pPreLoader), m_vecWatchers.end());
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
    {
        m_pImpl->m_bAbortAsked = true;
        if (m_pImpl->m_pPending)
            m_pImpl->m_pPending->Abort();
    }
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
