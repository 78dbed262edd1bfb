// The client's link to one content server for one application version: it logs in with a
// content ticket and then serves the manifest, the file-id checksum table, the purge list of a
// version change and file data in compression blocks.
//
// Tickets come through IContentTicketSource: the process's ticket cache (CTicketCache) for a
// connection made with the user name alone, or a source of the caller's. The log-in brackets
// its attempts with BeginAccess and EndAccess and asks for a fresh ticket after every failed
// attempt, five attempts in all.
//
// A read that meets a broken link reconnects, logs in again and tries once more; while the
// process-wide endless-retry flag is set it keeps trying, a pause between tries, until the
// server answers, the connection's owner calls StopReadRetry or the program calls
// StopAllReadRetries; each try is bounded by the socket time-out. Only communication
// failures are retried; a read the server refuses is not.
//
// Replies are checked before anything is copied: a delivered size above the block length, a
// chunk larger than its area, or an announced manifest, table or list above its cap is a
// protocol error, never a write outside a buffer.
//
// Thread safety: requests hold the request lock for their whole exchange, so several threads
// may share one connection. StopReadRetry, StopAllReadRetries and the two flag calls may be
// made from any thread at any time.
#pragma once

#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "Common/Network/BlockingNetworkConnection.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace common {

// A chunk of content data that does not inflate.
class CCommCompressionException : public CCommException
{
public:
    CCommCompressionException() : CCommException("Compression Failure", 0, eWinSockError) {}
};

} // namespace common

namespace Zarn {

class CClientContentTicket;

// 0x8000: the compression block of content data.
const uint32_t cuCompressionBlkSize = 0x8000;

// What the log-in needs of the ticket cache. Calls between BeginAccess and EndAccess come from
// the thread that began the bracket.
class IContentTicketSource
{
public:
    virtual ~IContentTicketSource() {}
    // Selects the user whose tickets are used; false when that user's key has expired.
    virtual bool SetUser(const std::string& sUserName) = 0;
    virtual std::string GetUserName() = 0;
    virtual void BeginAccess(uint32_t uAppId) = 0;
    // A ticket that matches the client's addresses and has not expired; throws when there is none.
    virtual CThreadSafeRefCountedPtr<CClientContentTicket> GetCurrentTicket(uint32_t uAppId) = 0;
    virtual void DiscardTicket(uint32_t uAppId) = 0;
    virtual void EndAccess(uint32_t uAppId) = 0;
};

class CContentServerConnection
{
public:
    class CClientProtocolVersionNotAcceptable : public std::runtime_error
    {
    public:
        CClientProtocolVersionNotAcceptable()
            : std::runtime_error("Client protocol version is not acceptable to server")
        {
        }
    };

    // The server refused a read.
    class CInvalidReadException : public std::runtime_error
    {
    public:
        CInvalidReadException() : std::runtime_error("Server aborted invalid read") {}
    };

    // A reply that breaks the protocol's layout. It leaves unread bytes on the link, so it is
    // a communication failure: the read retry reconnects as for a broken link.
    class CReplyProtocolException : public common::CCommException
    {
    public:
        explicit CReplyProtocolException(const std::string& sMessage)
            : common::CCommException(sMessage, 0, eWinSockError)
        {
        }
    };

    // Largest manifest or checksum table a server may announce, and the largest purge list
    // count; far above any real application's, low enough that the size arithmetic cannot wrap.
    static const uint32_t cuMaxManifestSize = 0x4000000;
    static const uint32_t cuMaxPurgeListCount = cuMaxManifestSize / 4;
    static const uint32_t cuDefaultReadRetryPauseMs = 5000;

    // Takes the user in the ticket source and logs in. A failed log-in leaves the constructor
    // with its exception. hAbortEvent, when given, is an event of the caller's that does what
    // AbortReads does once it is set, from the log-in on: whoever gives up on the connection
    // before it exists ends a log-in that waits for a silent server (the object keeps a
    // handle of its own to the event).
    CContentServerConnection(const CThreadSafeRefCountedPtr<IContentTicketSource>& pTickets,
                             const std::string& sUserName, uint32_t uAppId, uint32_t uAppVersion,
                             HANDLE hAbortEvent = nullptr);
    // The same over the process's ticket cache; a user the cache cannot take (no usable ticket,
    // or the cache failed to read it) is "User's key expired". The abort event also ends the
    // wait for the ticket cache, which another thread's log-in holds for as long as it lasts
    // (CTicketCache::CWaitAbandonedException), and the request for a new content ticket to the
    // authentication server (its socket error WSAEINTR).
    CContentServerConnection(const std::string& sUserName, uint32_t uAppId, uint32_t uAppVersion,
                             HANDLE hAbortEvent = nullptr);
    virtual ~CContentServerConnection();

    // The blocks are malloc'd and belong to the caller, who frees them with free.
    void GetManifest(uint8_t** ppBlock, uint32_t* puSize);
    // With a table of size 0 the block stays null and the size is not written.
    void GetChecksumTable(uint8_t** ppBlock, uint32_t* puSize);
    void GetVersionChangePurgeList(uint32_t uVersion, uint32_t** ppFileIds, uint32_t* puCount, bool* pbPurgeAll);
    uint32_t GetManifestFingerprint() const;

    // A read of whole compression blocks straight into the buffer; the offset is a multiple
    // of the compression block. The count receives what the server delivered.
    void Read(uint32_t uFileId, uint8_t* pBuffer, uint32_t uOffset, uint32_t uLength, uint32_t* puRead);
    // The block-aligned range [uBlockOffset, +uBlockLength) is read; the wanted bytes go to
    // pAppBuffer, the bytes before them to the start of pSpillBuffer and the bytes after them
    // right behind. The spill buffer (block length minus app length bytes) may be null only
    // when the two ranges are the same. The count receives what the server delivered for the
    // block range: fewer than the block length means the answer was short.
    void ReadForPreloader(uint32_t uFileId, uint8_t* pAppBuffer, uint32_t uAppOffset, uint32_t uAppLength,
                          uint8_t* pSpillBuffer, uint32_t uBlockOffset, uint32_t uBlockLength, uint32_t* puRead);

    // Reads kept flowing: SendRead puts a read of [uBlockOffset, +uBlockLength) on the link
    // without waiting for its reply, and ReceiveRead takes the replies in the order their
    // requests went out, each range whole into the buffer (block length bytes), the count
    // receiving what the server delivered. So the server works on the next range while the
    // last reply is inflated. At most cuMaxReadsOut requests are out at once. Both calls come
    // from one thread, which holds the link from the first request out until the last reply
    // is in: every other request waits for that. A failure throws and shuts the link (unless
    // the server only refused that read), so the replies still owed are lost and the next
    // ordinary read reconnects and tries again as after a broken link; nothing is retried
    // here. AbandonReads shuts the link and forgets what is out, for a sender that stops
    // before every reply is in.
    static const uint32_t cuMaxReadsOut = 2;
    void SendRead(uint32_t uFileId, uint32_t uBlockOffset, uint32_t uBlockLength);
    void ReceiveRead(uint8_t* pBuffer, uint32_t* puRead);
    // Where a reply goes as it comes in, so that its first bytes can be used while the rest
    // is still on the link: each chunk is inflated (or received, when raw) into the room
    // NextBlock hands out, cuCompressionBlkSize bytes, and handed back with the count of its
    // bytes that belong to the reply. A block handed out and not handed back was cut short
    // by a failure.
    class IReadSink
    {
    public:
        virtual uint8_t* NextBlock() = 0;
        virtual void BlockDone(uint8_t* pBlock, uint32_t uBytes) = 0;

    protected:
        ~IReadSink() {}
    };
    void ReceiveRead(IReadSink& Sink, uint32_t* puRead);
    // Places uBytes of a block range's bytes, of which uPlaced came before them, where a read
    // wants them: the head (before uHead) at the spill buffer's start, the wanted uLen bytes
    // in pu8Buf, the tail in the spill buffer behind the head.
    static void PlaceReadBytes(const uint8_t* pFrom, uint32_t uBytes, uint32_t uPlaced, uint32_t uHead,
                               uint32_t uLen, uint8_t* pu8Buf, uint8_t* pu8SpillBuf);
    uint32_t GetReadsOut() const;
    void AbandonReads();

    static void EnableEndlessReadRetry();
    static void DisableEndlessReadRetry();
    static bool IsEndlessReadRetryEnabled();

    // Ends a read retry of this connection that is under way or starts later; the read then
    // throws the failure it was retrying. Final for the object.
    void StopReadRetry();
    // Ends at once a read that another thread has under way (its wait for the server ends,
    // so it fails as on a broken link, whatever the server does and without waiting for its
    // time limit) and every later read and retry; nothing reconnects. Takes no lock and never
    // waits, so the window's thread may call it. Final for the object: for an owner that goes
    // while a read of its own is still out.
    void AbortReads();
    // The same for every connection of the process, for the program's exit. Final.
    static void StopAllReadRetries();

    // The pause between tries of the endless retry (tests shorten it).
    void SetReadRetryPauseMs(uint32_t uPauseMs);
    // Called at the start of every retry round with its number (1, 2, ...); for tests.
    void SetReadRetryObserver(std::function<void(uint32_t uRound)> fnObserver);
    // Called while the link's lock is held, as a broken link is let go before a reconnect; for
    // tests, which stand in a slow close of the old socket with it.
    void SetLinkDropObserver(std::function<void()> fnObserver);

    virtual void AssertInvariant() const;

private:
    CContentServerConnection(const CContentServerConnection&) = delete;
    CContentServerConnection& operator=(const CContentServerConnection&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
