// The project's own content server, for tests and benchmarks.
//
// It listens on 127.0.0.1, serves each connection on a thread of its own and serves one
// application's content: the manifest, the checksum table, purge lists by version and file data
// in raw or zlib chunks of one compression block each. It checks what the client sends by
// offset against the protocol's layout, not with the client's encoders: the opening bytes, the
// log-in message with its MAC and authenticator (under the session key of a ticket it issued),
// and every request; a departure is recorded on the connection's record, and a log-in with
// one is refused (status 0, then the connection closes), so a faulty client is never served.
//
// Each connection takes the next script of a queue (none left: serve), so a test says in one
// table what the server does to the client: refuse, drop mid-reply, send a short, oversized or
// undecodable chunk, refuse a read or the log-in.
//
// No wait of the peer is unbounded: a session gives up on a silent client after its time
// limit, and Stop ends the listener and every session promptly.
//
// Thread safety: every public member may be called from any thread while the peer runs.
#pragma once

#include "Peer/PeerListener.h"

#include <winsock2.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace tavonpeer {

typedef std::vector<uint8_t> Bytes;

enum EContentAction
{
    eContentServe,
    eContentRefuse,          // reset the connection at once
    eContentRefuseVersion,   // answer the opening with 0
    eContentCloseInLogin,    // read the log-in message, then close without an answer
    eContentLoginStatus0,    // answer the log-in with status 0
    eContentDropMidRead,     // first read: send uCount bytes of the reply, then close
    eContentShortChunk,      // first read: the first chunk stops half-way, then close
    eContentOversizedChunk,  // first read: a chunk one byte longer than its area
    eContentBadZlib,         // first read: the first chunk is not a zlib stream
    eContentReadStatus0,     // first read: status 0
    eContentDeliverMore,     // first read: T one above the block length
    eContentDeliverShort,    // every read: T at most uCount
    eContentReplyBytes,      // first command after the log-in: vecBytes instead of the reply, then close
    eContentStallRead,       // first read: send uCount bytes of the reply, then nothing until the client leaves
    eContentHoldRead,        // first read: the whole reply waits for ReleaseHeldReads, then the session goes on
    eContentSilentRead,      // first read: no reply and no close, whatever the client does (its half-close
                             // or close too), until the peer stops or the session's time limit passes
    eContentSilentCommand,   // first command after the log-in (the manifest, the checksum table, a
                             // read, ...): silent as eContentSilentRead
    eContentSilentLogin      // the client's opening: silent as eContentSilentRead, so the log-in
                             // waits with the link open
};

// The actions of a "first read" act on the read of index uAtRead instead (0: the first) when
// it is set.
struct SContentScript
{
    EContentAction eAction;
    uint32_t uCount;
    Bytes vecBytes;
    uint32_t uAtRead;

    SContentScript(EContentAction eAct = eContentServe, uint32_t uN = 0, const Bytes& vecB = Bytes(),
                   uint32_t uAt = 0)
        : eAction(eAct), uCount(uN), vecBytes(vecB), uAtRead(uAt)
    {
    }
};

struct SContentRecord
{
    uint32_t uIndex = 0;
    Bytes vecReceived;       // every byte the client sent, in order
    Bytes vecLogin;          // the log-in message, length field included
    bool bLoginVerified = false;  // MAC and authenticator checked out under the issued key
    uint32_t u32AppId = 0;
    uint32_t u32AppVersion = 0;
    std::string sAccountName;
    std::string sUserName;
    uint64_t u64ClientTime = 0;   // the unmasked time of the authenticator
    std::vector<Bytes> vecRequests;  // each request after the log-in
    bool bClientClosed = false;
    std::vector<std::string> vecDeviations;
};

// What the server knows of a ticket it issued, found by its server-readable part.
struct SIssuedTicket
{
    std::string sServerReadablePart;
    std::string sSessionKey; // 16 bytes
    std::string sAccountName;
    std::string sUserName;
    uint32_t u32ClientExternalIPAddr = 0;
    uint32_t u32ClientLocalIPAddr = 0;
};

class CContentServerPeer
{
public:
    CContentServerPeer();
    ~CContentServerPeer();

    // Listens on 127.0.0.1; port 0 lets the system pick. Throws std::runtime_error.
    void Start(uint16_t u16Port = 0) { m_Listener.Start(u16Port); }
    void Stop() { m_Listener.Stop(); }
    uint16_t GetPort() const { return m_Listener.GetPort(); }
    // The listening address in socket form.
    static uint32_t LoopbackAddr();

    void IssueTicket(const SIssuedTicket& ticket);
    // Asked for a ticket the server was not told of (by its server-readable part), so that a
    // ticket another server issued is known the moment it exists; true with the ticket.
    // Called outside the server's own lock.
    void SetTicketLookup(std::function<bool(const std::string& sServerPart, SIssuedTicket& ticket)> fnLookup);
    void SetManifest(const std::string& sManifest, uint32_t u32Fingerprint);
    void SetChecksumTable(const std::string& sTable);
    // File contents by file id.
    void SetFiles(const std::vector<std::string>& vecFiles);
    void SetCompressed(bool bCompressed);
    // Every reply waits this long before it goes, as over a slow network (0: none).
    void SetReplyDelayMs(uint32_t uMs) { m_uReplyDelayMs = uMs; }
    // Every log-in is answered this much later, as by a busy server (0: at once).
    void SetLoginDelayMs(uint32_t uMs) { m_uLoginDelayMs = uMs; }
    // The whole reply (status onwards) to a purge-list request for a version; default 03.
    void SetPurgeReply(uint32_t u32Version, const Bytes& vecReply);

    void PushScript(const SContentScript& script) { m_Listener.PushScript(script); }
    // For every connection once the queue is empty, so that "every connection fails" needs no count.
    void SetDefaultScript(const SContentScript& script) { m_Listener.SetDefaultScript(script); }
    void SetSessionTimeoutMs(uint32_t uMs) { m_Listener.SetSessionTimeoutMs(uMs); }

    void Clear() { m_Listener.Clear(); }
    bool WaitForFinished(size_t uCount, uint32_t uTimeoutMs) { return m_Listener.WaitForFinished(uCount, uTimeoutMs); }
    std::vector<SContentRecord> Records() const { return m_Listener.Records(); }
    size_t NumConnections() const { return m_Listener.NumConnections(); }
    // Read requests received on every connection so far, ended or not; the wait returns false
    // when fewer than uCount arrived within the time.
    bool WaitForReadRequests(size_t uCount, uint32_t uTimeoutMs);
    // Lets every reply that a hold keeps back go, and every later one at once.
    void ReleaseHeldReads();
    // Commands (and openings of a log-in) that a silent script left unanswered so far; false
    // when fewer than uCount came within the time.
    bool WaitForSilencedCommands(size_t uCount, uint32_t uTimeoutMs);

private:
    CContentServerPeer(const CContentServerPeer&) = delete;
    CContentServerPeer& operator=(const CContentServerPeer&) = delete;

    class CSession;
    std::shared_ptr<const std::string> Compressed(uint32_t uFileId, uint32_t uOffset, const char* pPart,
                                                  uint32_t uPartSize);
    void Serve(SOCKET hSocket, const SContentScript& script, SContentRecord& record);

    mutable std::mutex m_ContentMutex;
    std::map<std::string, SIssuedTicket> m_mapTickets;
    std::function<bool(const std::string&, SIssuedTicket&)> m_fnTicketLookup;
    std::string m_sManifest;
    uint32_t m_u32Fingerprint;
    std::string m_sChecksumTable;
    std::shared_ptr<const std::vector<std::string>> m_pFiles; // replaced whole, never changed
    bool m_bCompressed;
    std::atomic<uint32_t> m_uReplyDelayMs{0};
    std::atomic<uint32_t> m_uLoginDelayMs{0};
    std::map<uint32_t, Bytes> m_mapPurgeReplies;
    // By file id, offset, size; shared, so that a reply takes them without a copy.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::shared_ptr<const std::string>> m_mapPacked;
    std::condition_variable m_ReadArrived;
    size_t m_uReadRequests = 0;
    size_t m_uSilencedCommands = 0;
    std::condition_variable m_HeldReleased;
    bool m_bHeldReleased = false;

    // Last: its sessions use the members above, so it stops before they go.
    CPeerListener<SContentScript, SContentRecord> m_Listener;
};

} // namespace tavonpeer
