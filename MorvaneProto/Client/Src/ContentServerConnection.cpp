/*
 * Logs in to a content server with a ticket and fetches the manifest, checksum table, purge lists
 * and file ranges over one blocking link. Construction succeeds only after a log-in. Requests hold
 * m_RequestLock from the first byte sent to the last received, since replies carry nothing that
 * names their request. A plain read goes through ReadWrapper, which reconnects after a broken
 * link, then DoRead and ReceiveChunks, which hands each chunk to a sink. SendRead and ReceiveRead
 * split that exchange so that several reads can be under way; they never reconnect by themselves.
 */
#include "MorvaneProto/Client/Src/ContentServerConnection.h"

#include "Common/Logging/Src/Log.h"
#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Network/SocketWait.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockHelperFunctions.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"

#include <cryptopp/sha.h>
#include <zlib.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace Zarn {

namespace {

// The front part of m_vecBuffer, 65536 bytes, takes a compressed chunk as it arrives.
// ReceiveChunks refuses a longer chunk before it reads any of its bytes.
const uint32_t cuCompressedAreaSize = 0x10000;
// Room for one whole block follows the compressed area, so a chunk is inflated from the front of
// the buffer into its end and the two never overlap.
const uint32_t cuBufferSize = cuCompressedAreaSize + cuCompressionBlkSize;
// Counts failed connections and failed log-ins together, within one call of Login.
const uint32_t cuMaxLoginAttempts = 5;

// One switch for the whole process. ReadWrapper looks at it once, when a read first fails, so
// changing it does not end a retry loop that already runs.
std::atomic<bool> s_bEndlessReadRetry(true);

// Manual-reset, never reset: once the program ends the retries, none starts again.
HANDLE StopAllEvent()
{
    // Made by the first call, and only once even when several threads arrive together. It is null
    // when the creation failed, which the callers test, and it stays open until the process ends.
    static HANDLE s_hStopAll = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return s_hStopAll;
}

// Most significant byte first, whatever the machine's own order: 0x01020304 is written as 01 02 03
// 04. The caller provides the four bytes of room.
void PutU32BE(uint8_t* p, uint32_t u)
{
    p[0] = static_cast<uint8_t>(u >> 24);
    p[1] = static_cast<uint8_t>(u >> 16);
    p[2] = static_cast<uint8_t>(u >> 8);
    p[3] = static_cast<uint8_t>(u);
}

// Command 5: the file and the range of whole compression blocks it asks for.
void SendReadRequest(common::CBlockingNetworkConnection& connection, uint32_t uFileId, uint32_t uBlockOffset,
                     uint32_t uBlockLength)
{
    // One command byte and three 32-bit numbers, 1 + 3 * 4 = 13 bytes, in a single send. The
    // caller holds the request lock, or another request could come between this one and its reply.
    uint8_t au8Request[13];
    au8Request[0] = 5;
    PutU32BE(au8Request + 1, uFileId);
    PutU32BE(au8Request + 5, uBlockOffset);
    PutU32BE(au8Request + 9, uBlockLength);
    uint32_t uWritten = 0;
    connection.Send(au8Request, sizeof(au8Request), &uWritten);
    // A request sent in part would leave the server waiting for the rest and take the next
    // request's bytes for it, so this counts as a broken link.
    if (uWritten != sizeof(au8Request))
        throw common::CCommSendException(0, common::CErrorCodeException::eWinSockError);
}

// Least significant byte first, unlike the numbers of the read request: 0x0102 is appended as 02
// 01. The log-in uses it for the lengths before the two names.
void PutU16LE(std::string& s, uint16_t u)
{
    s.push_back(static_cast<char>(u & 0xFF));
    s.push_back(static_cast<char>(u >> 8));
}

// Frees a malloc'd block unless released.
class CMallocGuard
{
public:
    explicit CMallocGuard(void* p) : m_p(p) {}
    ~CMallocGuard() { free(m_p); }
    // Hands the block over: the guard forgets it, and whoever takes the pointer must give it to
    // free, not delete.
    void* Release()
    {
        void* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    void* m_p;
};

// A body that stops short is the command's failure, whatever ended it.
void ReceiveWhole(common::CBlockingNetworkConnection& connection, uint8_t* pData, uint32_t uSize, const char* szFailure)
{
    uint32_t uRead = 0;
    try
    {
        connection.Recv(pData, uSize, &uRead);
    }
    catch (const common::CCommException&)
    {
        // The type changes here as well as the text: callers of the manifest, checksum and purge
        // list requests see std::runtime_error for a broken body, not a CCommException.
        throw std::runtime_error(szFailure);
    }
    // A short count is the same failure even when Recv did not throw, so a block that is only
    // partly filled never reaches the caller.
    if (uRead != uSize)
        throw std::runtime_error(szFailure);
}

} // namespace

// Holds the link and the state around it. Two locks serve it: m_RequestLock keeps a request and
// its reply together, and m_ConnectionMutex guards the pointer to the link. Where both are needed
// the request lock is taken first, as in DropReadsOut; the opposite order could deadlock.
class CContentServerConnection::CImpl
{
public:
    CImpl(const CThreadSafeRefCountedPtr<IContentTicketSource>& pTickets, uint32_t uAppId, uint32_t uAppVersion,
          HANDLE hCallersAbortEvent);
    ~CImpl();

    // By AbortReads or by the caller's event.
    bool IsAborted() const
    {
        // The time-out of 0 makes this a poll that never blocks. The event is asked as well as the
        // flag because the caller can signal his own event without calling AbortReads.
        return m_bAborted || ::WaitForSingleObject(m_hAbortEvent, 0) == WAIT_OBJECT_0;
    }

    void Login();
    void Connect(uint32_t u32Addr, uint16_t u16Port);
    void Disconnect();
    uint32_t DoLoginProtocol(common::CBlockingNetworkConnection& connection, CClientContentTicket& ticket);

    void ReadWrapper(uint32_t uFileId, uint8_t* pAppBuffer, uint32_t uAppOffset, uint32_t uAppLength,
                     uint8_t* pSpillBuffer, uint32_t uBlockOffset, uint32_t uBlockLength, uint32_t* puRead);
    void DoRead(uint32_t uFileId, uint8_t* pAppBuffer, uint32_t uAppOffset, uint32_t uAppLength,
                uint8_t* pSpillBuffer, uint32_t uBlockOffset, uint32_t uBlockLength, uint32_t* puRead);
    void ReceiveReadData(uint8_t* pAppBuffer, uint32_t uHead, uint32_t uAppLength, uint8_t* pSpillBuffer,
                         uint32_t uDelivered);
    // The chunks of a reply whose status and size are in, each into the sink's room.
    void ReceiveChunks(IReadSink& Sink, uint32_t uDelivered);
    // False when the owner or the program stopped the retries.
    bool PauseBeforeRetry(uint32_t uPauseMs);
    // Shuts the link and forgets the reads out; the caller holds the request lock.
    void DropReadsOut();
    // Takes m_ConnectionMutex itself, so it must not be called with that mutex held.
    void ShutLink();
    // The link, or a CCommConnectException when there is none. A request that starts without a
    // link thus fails like one whose connection could not be made.
    common::CBlockingNetworkConnection& Connection();

    CThreadSafeRefCountedPtr<IContentTicketSource> m_pTickets;
    uint32_t m_uAppId;
    uint32_t m_uAppVersion;
    std::unique_ptr<common::CBlockingNetworkConnection> m_pConnection;
    // Held where m_pConnection changes and where another thread shuts the link.
    std::mutex m_ConnectionMutex;
    std::atomic<bool> m_bAborted;
    // Manual-reset, never reset: ends every wait of every link of this object for good. It
    // reaches the link without the lock above, which a read's reconnect may hold for as long
    // as a close of its socket takes: the thread that aborts (the window's) never waits.
    HANDLE m_hAbortEvent;
    // From the last successful log-in; 0 until the first one. A reconnect during a read can change
    // it.
    uint32_t m_u32ManifestFingerprint;
    // A critical section is owned by a thread and can be entered again by it. The reads out depend
    // on both: their extra hold outlives the call that took it, and the same thread still gets in
    // to send more or to receive.
    CRITICAL_SECTION m_RequestLock;
    // Compressed area first, then one block. Every reply with file data passes through it, so it
    // is used only under the request lock.
    std::vector<uint8_t> m_vecBuffer;
    // Set by StopReadRetry and AbortReads and never reset. It ends the pauses between retries, but
    // not a wait on the link itself, which is what m_hAbortEvent is for.
    HANDLE m_hStopEvent;
    std::atomic<uint32_t> m_uRetryPauseMs;
    // Stored and called without a lock, like the observer below, so both are to be set before
    // other threads use the connection.
    std::function<void(uint32_t)> m_fnRetryObserver;
    std::function<void()> m_fnLinkDropObserver;
    // Reads sent and not yet received, oldest first. While any is out the request lock is
    // held once for them, so no other request reaches the link in between.
    struct TReadOut
    {
        uint32_t uFileId;
        uint32_t uBlockOffset;
        uint32_t uBlockLength;
    };
    std::deque<TReadOut> m_ReadsOut;
    // A copy of the size of m_ReadsOut, so that GetReadsOut can answer from another thread without
    // waiting for the request lock.
    std::atomic<uint32_t> m_uReadsOut;

    CThreadSafeRefCountedPtr<CActivityLog> m_pLog;
    common::CLogContext* m_pConnectionContext;
    common::CLogContext* m_pLoginsContext;
    common::CLogContext* m_pManifestOpsContext;
    common::CLogContext* m_pReadsContext;
};

CContentServerConnection::CImpl::CImpl(const CThreadSafeRefCountedPtr<IContentTicketSource>& pTickets,
                                       uint32_t uAppId, uint32_t uAppVersion, HANDLE hCallersAbortEvent)
    : m_pTickets(pTickets),
      m_uAppId(uAppId),
      m_uAppVersion(uAppVersion),
      m_bAborted(false),
      m_hAbortEvent(nullptr),
      m_u32ManifestFingerprint(0),
      m_vecBuffer(cuBufferSize),
      m_hStopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_uRetryPauseMs(cuDefaultReadRetryPauseMs),
      m_uReadsOut(0),
      m_pLog(CActivityLog::GetInstance())
{
    // Without a caller's event the object makes its own. Otherwise it keeps a duplicate handle, so
    // the caller may close his at any time. Both handles name the same event: AbortReads therefore
    // signals the caller's event too, and with it everything else that waits on it.
    if (hCallersAbortEvent == nullptr)
        m_hAbortEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    else if (!DuplicateHandle(GetCurrentProcess(), hCallersAbortEvent, GetCurrentProcess(), &m_hAbortEvent, 0, FALSE,
                              DUPLICATE_SAME_ACCESS))
        m_hAbortEvent = nullptr;
    if (m_hStopEvent == nullptr || m_hAbortEvent == nullptr)
    {
        // Built before the handles are closed, since CloseHandle could change the thread's last
        // error. The handles are closed by hand because the destructor does not run for an object
        // whose constructor throws.
        const common::CErrorCodeException e("Failed to create read retry event", common::CErrorCodeException::eWin32Error);
        if (m_hStopEvent != nullptr)
            CloseHandle(m_hStopEvent);
        if (m_hAbortEvent != nullptr)
            CloseHandle(m_hAbortEvent);
        throw e;
    }
    InitializeCriticalSection(&m_RequestLock);
    common::CLogGroup* pGroup = m_pLog->RegisterGroup("CsComm");
    m_pConnectionContext = m_pLog->RegisterContext("Connection", pGroup);
    m_pLoginsContext = m_pLog->RegisterContext("Logins", pGroup);
    m_pManifestOpsContext = m_pLog->RegisterContext("ManifestOps", pGroup);
    m_pReadsContext = m_pLog->RegisterContext("Reads", pGroup);
}

CContentServerConnection::CImpl::~CImpl()
{
    // The link goes first: it was given m_hAbortEvent in Connect, so that handle must stay open
    // for as long as the link exists.
    Disconnect();
    DeleteCriticalSection(&m_RequestLock);
    CloseHandle(m_hStopEvent);
    CloseHandle(m_hAbortEvent);
}

common::CBlockingNetworkConnection& CContentServerConnection::CImpl::Connection()
{
    if (!m_pConnection)
        throw common::CCommConnectException("Failed to connect", 0, common::CErrorCodeException::eWinSockError);
    return *m_pConnection;
}

void CContentServerConnection::CImpl::Connect(uint32_t u32Addr, uint16_t u16Port)
{
    // A link must be dropped with Disconnect before another is made. Login does this after a
    // failed protocol, and ReadWrapper before each new log-in.
    DEBUG_ASSERT(!m_pConnection);
    const std::string sServer = IPAddrToString(u32Addr, u16Port);
    // A ticket naming no server is a failed connection, not a call with bad arguments.
    if (u32Addr == 0 || u16Port == 0)
    {
        WSASetLastError(WSAEADDRNOTAVAIL);
        throw common::CCommConnectException("Failed to connect", 0, common::CErrorCodeException::eWinSockError);
    }
    m_pConnectionContext->LogFormat("Attempting connection to %s", sServer.c_str());
    // Made before the mutex is taken, so that a slow connection attempt does not hold up ShutLink.
    // If it throws, m_pConnection is still empty and Login can try again without a Disconnect.
    std::unique_ptr<common::CBlockingNetworkConnection> pConnection(
        new common::CBlockingNetworkConnection(u32Addr, u16Port));
    // An abort that came while the link was being made ends it too.
    pConnection->SetAbortEvent(m_hAbortEvent);
    {
        std::lock_guard<std::mutex> Lock(m_ConnectionMutex);
        m_pConnection = std::move(pConnection);
    }
    m_pConnectionContext->LogFormat("Connection to %s established", sServer.c_str());
}

void CContentServerConnection::CImpl::Disconnect()
{
    if (!m_pConnection)
        return;
    m_pConnectionContext->LogFormat("Disconnecting from %s",
                                    IPAddrToString(m_pConnection->GetIPAddr(), m_pConnection->GetPort()).c_str());
    // Held while the observer runs. The observer is told while the link still exists, and must not
    // call anything that shuts or drops the link: the mutex cannot be taken twice by one thread.
    std::lock_guard<std::mutex> Lock(m_ConnectionMutex);
    if (m_fnLinkDropObserver)
        m_fnLinkDropObserver();
    m_pConnection.reset();
}

// Each round takes the current ticket, connects to the server it names and runs the protocol. A
// failed round discards the ticket, so that the next one asks for another, which may name a
// different server. On success m_pConnection is logged in; on an exception there is no link.
void CContentServerConnection::CImpl::Login()
{
    m_pLoginsContext->LogFormat("Attempting login for user %s app %u ver %u", m_pTickets->GetUserName().c_str(),
                                m_uAppId, m_uAppVersion);
    m_pTickets->BeginAccess(m_uAppId);
    // Pairs EndAccess with BeginAccess on every way out. It is set up after BeginAccess, so an
    // access that never began is not ended. Exceptions stop here because one that leaves a
    // destructor while another is in flight ends the program.
    struct SEndAccess
    {
        IContentTicketSource* pTickets;
        uint32_t uAppId;
        ~SEndAccess()
        {
            try
            {
                pTickets->EndAccess(uAppId);
            }
            catch (...)
            {
            }
        }
    } endAccess = {m_pTickets.get(), m_uAppId};

    // uAttempt counts from 0, so the fifth and last round has uAttempt 4: 4 + 1 reaches
    // cuMaxLoginAttempts and its failure is thrown.
    for (uint32_t uAttempt = 0;; ++uAttempt)
    {
        CThreadSafeRefCountedPtr<CClientContentTicket> pTicket;
        // Failing to get a ticket ends the log-in at once. Only failures that come after a ticket
        // was had are tried again.
        try
        {
            pTicket = m_pTickets->GetCurrentTicket(m_uAppId);
        }
        catch (const std::exception& e)
        {
            m_pLoginsContext->LogFormatIndented(4, "Failed to get content ticket due to exception: %s", e.what());
            throw;
        }
        const uint32_t u32Addr = pTicket->GetContentServerIPAddr();
        const uint16_t u16Port = pTicket->GetContentServerListeningOnPort();
        const std::string sServer = IPAddrToString(u32Addr, u16Port);
        m_pLoginsContext->LogFormatIndented(4, "Attempting (%u) network connection to server %s", uAttempt,
                                            sServer.c_str());
        try
        {
            Connect(u32Addr, u16Port);
        }
        catch (const common::CCommConnectException& e)
        {
            m_pLoginsContext->LogFormatIndented(4, "Failed to connect server %s due to exception: %s", sServer.c_str(),
                                                e.what());
            // Given up on: neither the ticket nor another server is to blame.
            if (IsAborted())
                throw;
            // Without this the next round could be given the same ticket and go back to the same
            // server.
            m_pTickets->DiscardTicket(m_uAppId);
            if (uAttempt + 1 >= cuMaxLoginAttempts)
            {
                m_pLoginsContext->LogFormatIndented(4, "Too many connection attempts have failed - giving up");
                // Error code 5 tells the caller that every attempt failed; the socket error stays.
                WSASetLastError(static_cast<int>(e.GetSystemErrorNumber()));
                throw common::CCommConnectException("Failed to connect", 5, common::CErrorCodeException::eWinSockError);
            }
            continue;
        }

        m_pLoginsContext->LogFormatIndented(4, "Attempting login protocol with connected server %s", sServer.c_str());
        uint32_t u32Fingerprint = 0;
        try
        {
            u32Fingerprint = DoLoginProtocol(*m_pConnection, *pTicket);
        }
        catch (const std::exception& e)
        {
            m_pLoginsContext->LogFormatIndented(4, "Failed to login to server %s due to exception: %s",
                                                sServer.c_str(), e.what());
            // The link was connected although the log-in failed, and Connect expects none to be
            // there in the next round. It also has to go when the exception leaves Login, or a
            // later read would use a link that is not logged in.
            Disconnect();
            if (IsAborted())
                throw;
            m_pTickets->DiscardTicket(m_uAppId);
            if (uAttempt + 1 >= cuMaxLoginAttempts)
            {
                m_pLoginsContext->LogFormatIndented(4, "Too many login attempts have failed - giving up");
                throw std::runtime_error("Content Server rejected login");
            }
            continue;
        }
        // A server that took a new build between two log-ins reports another fingerprint; the
        // cache compares it with its own when it is next opened.
        if (m_u32ManifestFingerprint != 0 && m_u32ManifestFingerprint != u32Fingerprint)
            m_pLoginsContext->LogFormatIndented(4, "Server %s reports manifest fingerprint %08lX instead of %08lX",
                                                sServer.c_str(), static_cast<unsigned long>(u32Fingerprint),
                                                static_cast<unsigned long>(m_u32ManifestFingerprint));
        m_u32ManifestFingerprint = u32Fingerprint;
        m_pLoginsContext->LogFormatIndented(4, "Successfully logged into server %s", sServer.c_str());
        return;
    }
}

// Agrees on the version, then sends one message with the server's part of the ticket, the
// encrypted names and masked time, and an HMAC over them. Returns the manifest fingerprint from
// the server's answer. Each failure is an exception; the caller drops the link, which may be left
// in the middle of an exchange.
uint32_t CContentServerConnection::CImpl::DoLoginProtocol(common::CBlockingNetworkConnection& connection,
                                                          CClientContentTicket& ticket)
{
    connection.SendU32(0);
    uint8_t u8Accepted = 0;
    connection.RecvU8(&u8Accepted);
    if (u8Accepted == 0)
    {
        connection.SendU8(0);
        throw CClientProtocolVersionNotAcceptable();
    }

    // The content server knows the client by both of its addresses and by its own.
    const uint32_t au32Addrs[3] = {ticket.GetClientExternalIPAddr(), ticket.GetClientLocalIPAddr(),
                                   ticket.GetContentServerIPAddr()};
    uint8_t au8Digest[cuSHA1DigestSize];
    // The three addresses are hashed as they lie in memory, 12 bytes in this order. The digest
    // goes into the masking of the time, so a change of order or layout changes what the server
    // gets.
    CryptoPP::SHA1().CalculateDigest(au8Digest, reinterpret_cast<const uint8_t*>(au32Addrs), sizeof(au32Addrs));
    uint8_t au8MaskedTime[cuMaskedTimeSize];
    MaskTime(AuthenticationNow(), au8Digest, au8MaskedTime);

    // A new random block for each log-in, so that the same names under the same session key do not
    // encrypt alike. It travels unencrypted in the message because decryption needs it.
    uint8_t au8IV[cuAESBlockSize];
    AuthenticationRandom().GenerateBlock(au8IV, sizeof(au8IV));

    const std::string sAccount = ticket.GetUniqueAccountName();
    const std::string sUser = ticket.GetAccountUserName();
    // Each name is preceded by a 16-bit length. A longer name would have its length cut by the
    // cast below and shift everything after it.
    if (sAccount.size() > 0xFFFF || sUser.size() > 0xFFFF)
        throw std::runtime_error("ProtocolError - Ticket names too long for the login");
    std::string sPlain;
    PutU16LE(sPlain, static_cast<uint16_t>(sAccount.size()));
    sPlain += sAccount;
    PutU16LE(sPlain, static_cast<uint16_t>(sUser.size()));
    sPlain += sUser;
    sPlain.append(reinterpret_cast<const char*>(au8MaskedTime), sizeof(au8MaskedTime));
    const uint8_t* pKey = ticket.GetClientToServerAESSessionKey();
    const std::string sCipher =
        EncryptAES128CBC(pKey, au8IV, reinterpret_cast<const uint8_t*>(sPlain.data()), sPlain.size());
    uint16_t u16ServerPartSize = 0;
    const uint8_t* pServerPart = ticket.GetServerReadablePart(&u16ServerPartSize);

    // The 51 bytes are the fixed fields: 1 + 4 + 4 for the zero byte, application and version, 2 +
    // 16 + 2 + 2 for the three sizes and the IV, and 20 for the HMAC. The length field does not
    // count its own two bytes. With a server part of 100 bytes and a cipher text of 64, uLength is
    // 215 and the message 217 bytes.
    const uint32_t uLength = static_cast<uint32_t>(u16ServerPartSize) + static_cast<uint32_t>(sCipher.size()) + 51;
    if (sPlain.size() > 0xFFFF || uLength > 0xFFFF)
        throw std::runtime_error("ProtocolError - Login message too long");

    CWSABUFWrapper wrapper(uLength + 2, 1);
    wrapper.AppendU16(static_cast<uint16_t>(uLength));
    wrapper.AppendU8(0);
    wrapper.AppendU32(m_uAppId);
    wrapper.AppendU32(m_uAppVersion);
    // The HMAC covers from here to uMacEnd. In the example of 100 and 64 bytes it starts at 2 + 1
    // + 4 + 4 = 11, covers 100 + 64 + 22 = 186 bytes and ends at 197, where its own 20 bytes
    // follow.
    const uint32_t uMacStart = wrapper.GetCurrentAppendOfst();
    wrapper.AppendU16(u16ServerPartSize);
    wrapper.AppendData(pServerPart, u16ServerPartSize);
    wrapper.AppendData(au8IV, sizeof(au8IV));
    // The plain size is sent beside the cipher size because CBC works on whole blocks, so the
    // cipher text does not show where the plain text ended.
    wrapper.AppendU16(static_cast<uint16_t>(sPlain.size()));
    wrapper.AppendU16(static_cast<uint16_t>(sCipher.size()));
    wrapper.AppendData(sCipher.data(), static_cast<uint32_t>(sCipher.size()));
    const uint32_t uMacEnd = wrapper.GetCurrentAppendOfst();
    DEBUG_ASSERT(uMacEnd - uMacStart == u16ServerPartSize + sCipher.size() + 22);
    // Room for the HMAC, which is written straight into the message once the bytes it covers are
    // complete.
    wrapper.AppendGap(cuSHA1DigestSize);
    // Taken after the last append, which may have moved the block.
    uint8_t* pMessage = wrapper.GetPtrFromOffset(0);
    HMACSHA1(pKey, cuAESKeySize, pMessage + uMacStart, uMacEnd - uMacStart, pMessage + uMacEnd);
    const uint32_t uMessageSize = uMacEnd + cuSHA1DigestSize;
    DEBUG_ASSERT(uMessageSize == uLength + 2);

    uint32_t uWritten = 0;
    connection.Send(pMessage, uMessageSize, &uWritten);
    if (uWritten != uMessageSize)
        throw common::CCommSendException(0, common::CErrorCodeException::eWinSockError);

    uint8_t u8Status = 0;
    uint32_t u32Fingerprint = 0;
    // Status and fingerprint are both read before the status is judged, so a refusal is expected
    // to carry the four bytes as well.
    connection.RecvU8(&u8Status);
    connection.RecvU32(&u32Fingerprint);
    if (u8Status == 0)
        throw std::runtime_error("Content server refused the login");
    return u32Fingerprint;
}

// Runs a read and, when the link breaks, logs in again and repeats the whole read from its start;
// bytes already placed are simply written again. With endless retry off there is one repeat, whose
// failure reaches the caller. On success *puRead counts bytes of the block range, head and tail
// included, and may be less than uBlockLength.
void CContentServerConnection::CImpl::ReadWrapper(uint32_t uFileId, uint8_t* pAppBuffer, uint32_t uAppOffset,
                                                  uint32_t uAppLength, uint8_t* pSpillBuffer, uint32_t uBlockOffset,
                                                  uint32_t uBlockLength, uint32_t* puRead)
{
    // Checked here because a range the placement cannot honour would make it write where it
    // must not, or wait for bytes it can never place.
    if (pAppBuffer == nullptr || puRead == nullptr || uAppLength == 0 || uBlockOffset % cuCompressionBlkSize != 0 ||
        uBlockOffset > uAppOffset || uBlockLength < uAppLength || uAppOffset - uBlockOffset > uBlockLength - uAppLength ||
        (pSpillBuffer == nullptr && uBlockLength != uAppLength))
        throw std::invalid_argument("Invalid content server read range");
    *puRead = 0;
    // A reconnect that failed, or retries stopped in the middle of one, can leave no link. Later
    // reads then fail here at once, before any retry.
    if (!m_pConnection)
        throw common::CCommConnectException("Failed to connect", 0, common::CErrorCodeException::eWinSockError);
    std::exception_ptr pLastFailure;
    try
    {
        DoRead(uFileId, pAppBuffer, uAppOffset, uAppLength, pSpillBuffer, uBlockOffset, uBlockLength, puRead);
        return;
    }
    catch (const common::CCommException& e)
    {
        m_pConnectionContext->LogFormat("Connection failed (in ReadWrapper) due to exception: %s", e.what());
        // After an abort a new log-in would only be given up again, so the failure goes to the
        // caller as it is.
        if (IsAborted())
            throw;
        if (!s_bEndlessReadRetry)
        {
            Disconnect();
            Login();
            DoRead(uFileId, pAppBuffer, uAppOffset, uAppLength, pSpillBuffer, uBlockOffset, uBlockLength, puRead);
            return;
        }
        // Kept so that a stop during a later pause reports the last real failure, not the stop.
        pLastFailure = std::current_exception();
    }

    // Until the server answers, however long it stays away: a reader during an outage waits
    // for it. Each try is bounded by the socket time-out and each pause by the retry pause;
    // the owner or the program's end cuts the loop short at once.
    for (uint32_t uRound = 1;; ++uRound)
    {
        // Told before the pause, on the reading thread, with rounds counted from 1. A read whose
        // retries were already stopped still reports round 1.
        if (m_fnRetryObserver)
            m_fnRetryObserver(uRound);
        // The pause comes before each new log-in, so a server that is away is not asked in a tight
        // loop. The value is read anew each round, so a change made meanwhile counts from the next
        // pause.
        if (!PauseBeforeRetry(m_uRetryPauseMs))
            std::rethrow_exception(pLastFailure);
        try
        {
            Disconnect();
            Login();
            DoRead(uFileId, pAppBuffer, uAppOffset, uAppLength, pSpillBuffer, uBlockOffset, uBlockLength, puRead);
            return;
        }
        catch (const std::exception& e)
        {
            m_pConnectionContext->LogFormat("Connection failed again (in ReadWrapper) due to exception: %s", e.what());
            pLastFailure = std::current_exception();
        }
    }
}

void CContentServerConnection::CImpl::DropReadsOut()
{
    if (m_ReadsOut.empty())
        return;
    // The replies still owed would be taken for the next request's: the link goes.
    ShutLink();
    // The empty queue and the release below belong together: the extra hold on the lock exists
    // exactly while the queue is not empty. The caller's own hold remains until it leaves.
    m_ReadsOut.clear();
    m_uReadsOut = 0;
    LeaveCriticalSection(&m_RequestLock);
}

void CContentServerConnection::CImpl::ShutLink()
{
    // Shut, not closed: the next read fails on it and reconnects as after a broken link.
    std::lock_guard<std::mutex> Lock(m_ConnectionMutex);
    if (m_pConnection)
        m_pConnection->Shutdown();
}

bool CContentServerConnection::CImpl::PauseBeforeRetry(uint32_t uPauseMs)
{
    // One event for this object's retries, one for its abort and one for the whole process.
    const HANDLE ahStop[3] = {m_hStopEvent, m_hAbortEvent, StopAllEvent()};
    // A null handle would make the whole wait fail, and with it stop every retry, so the third
    // event is left out when it could not be made.
    const DWORD dwCount = ahStop[2] != nullptr ? 3 : 2;
    // Only a pause that ran its full time allows another try. A signalled event, or a failed wait,
    // ends the retries.
    return WaitForMultipleObjects(dwCount, ahStop, FALSE, uPauseMs) == WAIT_TIMEOUT;
}

void CContentServerConnection::CImpl::DoRead(uint32_t uFileId, uint8_t* pAppBuffer, uint32_t uAppOffset,
                                             uint32_t uAppLength, uint8_t* pSpillBuffer, uint32_t uBlockOffset,
                                             uint32_t uBlockLength, uint32_t* puRead)
{
    // Held until the last byte of the reply is in. While another thread has reads out, this waits
    // for them to be received or abandoned.
    CCriticalSectionLock lock(&m_RequestLock);
    common::CBlockingNetworkConnection& connection = Connection();
    m_pReadsContext->LogFormat("Reading file %u offset %u len %u", uFileId, uAppOffset, uAppLength);
    SendReadRequest(connection, uFileId, uBlockOffset, uBlockLength);

    uint8_t u8Status = 0;
    connection.RecvU8(&u8Status);
    // Any status but 1 is a refusal, and nothing more of the reply is read after it.
    if (u8Status != 1)
        throw CInvalidReadException();
    uint32_t uDelivered = 0;
    connection.RecvU32(&uDelivered);
    // Bounds what the placement may write: the callers' buffers have room for uBlockLength bytes
    // between them and no more.
    if (uDelivered > uBlockLength)
        throw CReplyProtocolException("ProtocolError - Server delivered more than the block length");
    // An answer of 0 bytes ends here. It has no compression flag and no chunks, so reading on
    // would wait for bytes that do not come.
    if (uDelivered != 0)
        ReceiveReadData(pAppBuffer, uAppOffset - uBlockOffset, uAppLength, pSpillBuffer, uDelivered);
    *puRead = uDelivered;
}

// Splits a run of bytes between the two buffers. uPlaced is how far into the block range the run
// starts. With a head of 100 and 50 wanted bytes, a run of 60 from 120 puts 30 at pu8Buf + 20,
// then 30 at pu8SpillBuf + 100, directly behind the head.
void CContentServerConnection::PlaceReadBytes(const uint8_t* pFrom, uint32_t uBytes, uint32_t uPlaced, uint32_t uHead,
                                              uint32_t uLen, uint8_t* pu8Buf, uint8_t* pu8SpillBuf)
{
    // Cannot overflow for a range that ReadWrapper let through: head and wanted bytes together fit
    // in the 32-bit block length.
    const uint32_t uWantedEnd = uHead + uLen;
    while (uBytes > 0)
    {
        uint32_t uCount = 0;
        if (uPlaced < uHead)
        {
            uCount = std::min(uHead - uPlaced, uBytes);
            memcpy(pu8SpillBuf + uPlaced, pFrom, uCount);
        }
        else if (uPlaced < uWantedEnd)
        {
            uCount = std::min(uWantedEnd - uPlaced, uBytes);
            memcpy(pu8Buf + (uPlaced - uHead), pFrom, uCount);
        }
        else
        {
            uCount = uBytes;
            // The spill buffer has no gap for the wanted bytes, so a tail position is moved down
            // by uLen: position 150 with 50 wanted bytes lands at 100.
            memcpy(pu8SpillBuf + (uPlaced - uLen), pFrom, uCount);
        }
        uPlaced += uCount;
        pFrom += uCount;
        uBytes -= uCount;
    }
}

namespace {

// Puts a reply's bytes where a read wants them: the delivered bytes are the block range from
// its start, so the head goes to the spill buffer, the wanted bytes to the application buffer
// and the tail to the spill buffer after the head. A short answer shortens the tail first,
// then the wanted bytes.
class CPlacingSink : public CContentServerConnection::IReadSink
{
public:
    CPlacingSink(uint8_t* pArea, uint8_t* pAppBuffer, uint32_t uHead, uint32_t uAppLength, uint8_t* pSpillBuffer)
        : m_pArea(pArea), m_pAppBuffer(pAppBuffer), m_uHead(uHead), m_uAppLength(uAppLength),
          m_pSpillBuffer(pSpillBuffer), m_uPlaced(0)
    {
    }
    // The same area for every chunk. That works because BlockDone copies the bytes out before
    // ReceiveChunks asks for the next block.
    uint8_t* NextBlock() override { return m_pArea; }
    void BlockDone(uint8_t* pBlock, uint32_t uBytes) override
    {
        CContentServerConnection::PlaceReadBytes(pBlock, uBytes, m_uPlaced, m_uHead, m_uAppLength, m_pAppBuffer,
                                                 m_pSpillBuffer);
        m_uPlaced += uBytes;
    }

private:
    uint8_t* m_pArea;
    uint8_t* m_pAppBuffer;
    uint32_t m_uHead;
    uint32_t m_uAppLength;
    uint8_t* m_pSpillBuffer;
    // Bytes placed so far, carried from chunk to chunk; a sink therefore serves one reply only.
    uint32_t m_uPlaced;
};

} // namespace

void CContentServerConnection::CImpl::ReceiveReadData(uint8_t* pAppBuffer, uint32_t uHead, uint32_t uAppLength,
                                                      uint8_t* pSpillBuffer, uint32_t uDelivered)
{
    // Placed behind the compressed area, which ReceiveChunks fills from the front of the same
    // buffer.
    CPlacingSink Sink(m_vecBuffer.data() + cuCompressedAreaSize, pAppBuffer, uHead, uAppLength, pSpillBuffer);
    ReceiveChunks(Sink, uDelivered);
}

// Reads the compression flag, then chunks, each with its length before it, until uDelivered bytes
// are placed. The caller holds the request lock, has checked that there is a link, and passes a
// uDelivered above 0. An exception leaves the link in the middle of the reply.
void CContentServerConnection::CImpl::ReceiveChunks(IReadSink& Sink, uint32_t uDelivered)
{
    common::CBlockingNetworkConnection& connection = *m_pConnection;
    uint32_t u32Compressed = 0;
    connection.RecvU32(&u32Compressed);
    // Only the value 1 means zlib data; with any other the chunks are taken as raw bytes.
    const bool bCompressed = u32Compressed == 1;
    uint8_t* const pCompressedArea = m_vecBuffer.data();

    uint32_t uPlaced = 0;
    while (uPlaced < uDelivered)
    {
        uint32_t uChunkLength = 0;
        uint32_t uRead = 0;
        connection.RecvU32(&uChunkLength);
        // An empty chunk would bring the loop no nearer to its end.
        if (uChunkLength == 0)
            throw CReplyProtocolException("ProtocolError - Empty content chunk");
        // Checked before the bytes are received, because they go straight into a fixed area: the
        // compressed area, or the sink's block for raw data.
        if (uChunkLength > (bCompressed ? cuCompressedAreaSize : cuCompressionBlkSize))
            throw CReplyProtocolException(bCompressed ? "ProtocolError - Compressed chunk larger than its area"
                                                      : "ProtocolError - Raw chunk larger than a compression block");
        // Must have room for cuCompressionBlkSize bytes whatever uDelivered says: a chunk is
        // received or inflated whole and cut only afterwards.
        uint8_t* const pBlock = Sink.NextBlock();
        uint32_t uBlockSize = 0;
        if (bCompressed)
        {
            connection.Recv(pCompressedArea, uChunkLength, &uRead);
            // In, the room that uncompress may fill; out, the bytes it made. A chunk that would
            // inflate beyond one block makes it return an error instead of writing further.
            uLongf ulInflated = cuCompressionBlkSize;
            if (uncompress(pBlock, &ulInflated, pCompressedArea, uChunkLength) != Z_OK)
                throw common::CCommCompressionException();
            uBlockSize = static_cast<uint32_t>(ulInflated);
            if (uBlockSize == 0)
                throw CReplyProtocolException("ProtocolError - Empty content chunk");
        }
        else
        {
            connection.Recv(pBlock, uChunkLength, &uRead);
            uBlockSize = uChunkLength;
        }
        // Bytes beyond what the server announced are dropped.
        const uint32_t uBytes = std::min(uBlockSize, uDelivered - uPlaced);
        uPlaced += uBytes;
        Sink.BlockDone(pBlock, uBytes);
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

// The process's ticket cache as the log-in sees it. The cache's lock is held across a whole
// log-in of another thread's, which a silent server can make last: the connection's abort
// event, when there is one, ends this one's waits for it.
class CTicketCacheSource : public IContentTicketSource
{
public:
    explicit CTicketCacheSource(HANDLE hAbortEvent) : m_rcpCache(CTicketCache::GetSharedInstance()), m_hAbort(nullptr)
    {
        // Keeps a handle of its own, separate from the one CImpl duplicates, so neither depends on
        // when the other or the caller closes his. Null means that waits for the cache cannot be
        // aborted.
        if (hAbortEvent != nullptr &&
            !DuplicateHandle(GetCurrentProcess(), hAbortEvent, GetCurrentProcess(), &m_hAbort, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            throw common::CErrorCodeException("Failed to keep the abort event", common::CErrorCodeException::eWin32Error);
    }
    ~CTicketCacheSource() override
    {
        if (m_hAbort != nullptr)
            CloseHandle(m_hAbort);
    }

    bool SetUser(const std::string& sUserName) override
    {
        try
        {
            // The answer false becomes "User's key expired" in the constructor of the connection.
            // That is why an abandoned wait has its own handler, which must stand before the
            // general one.
            return m_rcpCache->SetUser(sUserName, nullptr, m_hAbort);
        }
        catch (const CTicketCache::CWaitAbandonedException&)
        {
            // Not a user without a key: the owner gave up on the connection.
            throw;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }
    std::string GetUserName() override { return m_rcpCache->GetUser(); }
    void BeginAccess(uint32_t uAppId) override { m_rcpCache->BeginAccess(uAppId, m_hAbort); }
    CThreadSafeRefCountedPtr<CClientContentTicket> GetCurrentTicket(uint32_t uAppId) override
    {
        if (m_hAbort == nullptr)
            return m_rcpCache->GetCurrentTicket(uAppId);
        // A new ticket is asked of the authentication server, which may stay silent: the owner
        // who gives up on the connection ends that wait as it ends the log-in's.
        common::CSocketAbortScope Scope(m_hAbort);
        return m_rcpCache->GetCurrentTicket(uAppId);
    }
    void DiscardTicket(uint32_t uAppId) override { m_rcpCache->DiscardTicket(uAppId); }
    void EndAccess(uint32_t uAppId) override { m_rcpCache->EndAccess(uAppId); }

private:
    // A copy would close the same event handle a second time in its destructor.
    CTicketCacheSource(const CTicketCacheSource&) = delete;
    CTicketCacheSource& operator=(const CTicketCacheSource&) = delete;

    CThreadSafeRefCountedPtr<CTicketCache> m_rcpCache;
    HANDLE m_hAbort;
};

} // namespace

CContentServerConnection::CContentServerConnection(const std::string& sUserName, uint32_t uAppId,
                                                   uint32_t uAppVersion, HANDLE hAbortEvent)
    : CContentServerConnection(CThreadSafeRefCountedPtr<IContentTicketSource>(new CTicketCacheSource(hAbortEvent)), sUserName,
                               uAppId, uAppVersion, hAbortEvent)
{
}

CContentServerConnection::CContentServerConnection(const CThreadSafeRefCountedPtr<IContentTicketSource>& pTickets,
                                                   const std::string& sUserName, uint32_t uAppId,
                                                   uint32_t uAppVersion, HANDLE hAbortEvent)
    : m_pImpl(nullptr)
{
    // The user must be set before Login asks the source for a ticket. A missing source gives the
    // same error as a refused user.
    if (!pTickets || !pTickets->SetUser(sUserName))
        throw std::runtime_error("User's key expired");
    // Owned here until the log-in succeeded. If Login throws, the destructor of this class does
    // not run, and only this pointer frees the implementation and its link.
    std::unique_ptr<CImpl> pImpl(new CImpl(pTickets, uAppId, uAppVersion, hAbortEvent));
    pImpl->Login();
    m_pImpl = pImpl.release();
}

CContentServerConnection::~CContentServerConnection()
{
    // Does not wait for calls still running in other threads; they must have returned before the
    // object goes.
    delete m_pImpl;
}

void CContentServerConnection::AssertInvariant() const
{
}

uint32_t CContentServerConnection::GetManifestFingerprint() const
{
    return m_pImpl->m_u32ManifestFingerprint;
}

// Command 2. The caller gets a malloc'd block and must free it. Both outputs are written only once
// the whole body is in. A broken link is not mended here: the exception goes to the caller,
// without a new log-in.
void CContentServerConnection::GetManifest(uint8_t** ppBlock, uint32_t* puSize)
{
    if (ppBlock == nullptr || puSize == nullptr)
        throw std::invalid_argument("GetManifest(): null output");
    CCriticalSectionLock lock(&m_pImpl->m_RequestLock);
    common::CBlockingNetworkConnection& connection = m_pImpl->Connection();
    m_pImpl->m_pManifestOpsContext->LogFormat("Reading manifest");
    connection.SendU8(2);
    uint8_t u8Status = 0;
    connection.RecvU8(&u8Status);
    if (u8Status != 1)
        throw std::runtime_error("Server refused manifest request");
    uint32_t uSize = 0;
    connection.RecvU32(&uSize);
    // Checked before the allocation, so that the size a server names cannot ask for more than the
    // limit. An empty manifest is an error, unlike an empty checksum table.
    if (uSize == 0 || uSize > cuMaxManifestSize)
        throw std::runtime_error("Server returned illegal manifest size");
    uint8_t* pBlock = static_cast<uint8_t*>(malloc(uSize));
    if (pBlock == nullptr)
        throw std::runtime_error("Failed to allocate memory for uncompressed serialized manifest");
    CMallocGuard guard(pBlock);
    ReceiveWhole(connection, pBlock, uSize, "Failed to get manifest from server");
    *ppBlock = static_cast<uint8_t*>(guard.Release());
    *puSize = uSize;
}

// Command 4. Differs from GetManifest in that an empty table is a valid answer: the block is then
// null, which the caller must test before using it. Otherwise the block is the caller's to free.
void CContentServerConnection::GetChecksumTable(uint8_t** ppBlock, uint32_t* puSize)
{
    if (ppBlock == nullptr || puSize == nullptr)
        throw std::invalid_argument("GetChecksumTable(): null output");
    CCriticalSectionLock lock(&m_pImpl->m_RequestLock);
    common::CBlockingNetworkConnection& connection = m_pImpl->Connection();
    m_pImpl->m_pManifestOpsContext->LogFormat("Getting FileChecksumTable");
    *ppBlock = nullptr;
    connection.SendU8(4);
    uint8_t u8Status = 0;
    connection.RecvU8(&u8Status);
    if (u8Status != 1)
        throw std::runtime_error("Failed to get manifest from server");
    uint32_t uSize = 0;
    connection.RecvU32(&uSize);
    if (uSize == 0)
        return;
    if (uSize > cuMaxManifestSize)
        throw std::runtime_error("Failed to get manifest from server");
    uint8_t* pBlock = static_cast<uint8_t*>(malloc(uSize));
    if (pBlock == nullptr)
        throw std::runtime_error("Failed to get manifest from server");
    CMallocGuard owner(pBlock);
    ReceiveWhole(connection, pBlock, uSize, "Failed to get manifest from server");
    *ppBlock = static_cast<uint8_t*>(owner.Release());
    *puSize = uSize;
}

// Command 3. Status 0 is a failure, 2 means that everything is to be purged, 3 that nothing is;
// with any other status a count and that many ids follow. The outputs are set to "nothing to
// purge" first, so the early returns need not touch them. A non-null block is the caller's to
// free.
void CContentServerConnection::GetVersionChangePurgeList(uint32_t uVersion, uint32_t** ppFileIds, uint32_t* puCount,
                                                         bool* pbPurgeAll)
{
    if (ppFileIds == nullptr || puCount == nullptr || pbPurgeAll == nullptr)
        throw std::invalid_argument("GetVersionChangePurgeList(): null output");
    CCriticalSectionLock lock(&m_pImpl->m_RequestLock);
    common::CBlockingNetworkConnection& connection = m_pImpl->Connection();
    *ppFileIds = nullptr;
    *puCount = 0;
    *pbPurgeAll = false;
    m_pImpl->m_pManifestOpsContext->LogFormat("Reading VersionChangeFileIdPurgeList for version %u", uVersion);
    // One send: a second small write would wait for the server to acknowledge the first,
    // which it may delay by tens of milliseconds.
    uint8_t au8Request[5];
    au8Request[0] = 3;
    PutU32BE(au8Request + 1, uVersion);
    uint32_t uWritten = 0;
    connection.Send(au8Request, sizeof(au8Request), &uWritten);
    uint8_t u8Status = 0;
    connection.RecvU8(&u8Status);
    if (u8Status == 0)
        throw std::runtime_error("Failed to get diff manifest from server");
    if (u8Status == 2)
    {
        // A block that carries nothing, so that the caller always has one to free.
        uint32_t* pNothing = static_cast<uint32_t*>(malloc(1));
        if (pNothing == nullptr)
            throw std::runtime_error("CMallocedBlock(): malloc failed");
        *ppFileIds = pNothing;
        *pbPurgeAll = true;
        return;
    }
    if (u8Status == 3)
        return;
    uint32_t uCount = 0;
    connection.RecvU32(&uCount);
    // Also keeps the byte count below in 32 bits: the limit must stay under 0x40000000, as
    // 0x40000000 * 4 wraps to 0.
    if (uCount > cuMaxPurgeListCount)
        throw std::runtime_error("Failed to get diff manifest from server");
    if (uCount == 0)
        return;
    uint8_t* pIds = static_cast<uint8_t*>(malloc(static_cast<size_t>(uCount) * 4));
    if (pIds == nullptr)
        throw std::runtime_error("CMallocedBlock(): malloc failed");
    CMallocGuard owner(pIds);
    // The ids travel as they lie in the server's memory, little-endian like ours.
    ReceiveWhole(connection, pIds, uCount * 4, "Failed to get diff manifest from server");
    *ppFileIds = static_cast<uint32_t*>(owner.Release());
    *puCount = uCount;
}

void CContentServerConnection::Read(uint32_t uFileId, uint8_t* pBuffer, uint32_t uOffset, uint32_t uLength,
                                    uint32_t* puRead)
{
    // The block range is the wanted range itself, with no head, no tail and no spill buffer.
    // uOffset must therefore be a multiple of cuCompressionBlkSize, or ReadWrapper throws
    // std::invalid_argument; uLength may be any number above 0.
    m_pImpl->ReadWrapper(uFileId, pBuffer, uOffset, uLength, nullptr, uOffset, uLength, puRead);
}

// For a wanted range that does not fill its blocks. With a block range of 0 to 200 and 50 bytes
// wanted at 100, the spill buffer gets the 100 bytes before and the 50 after, so it needs
// uBlockLength - uAppLength = 150 bytes. A full *puRead is 200, not 50.
void CContentServerConnection::ReadForPreloader(uint32_t uFileId, uint8_t* pAppBuffer, uint32_t uAppOffset,
                                                uint32_t uAppLength, uint8_t* pSpillBuffer, uint32_t uBlockOffset,
                                                uint32_t uBlockLength, uint32_t* puRead)
{
    m_pImpl->ReadWrapper(uFileId, pAppBuffer, uAppOffset, uAppLength, pSpillBuffer, uBlockOffset, uBlockLength,
                         puRead);
}

// Sends a read without waiting for its reply. The thread that sends the first one keeps the
// request lock until the last reply is in, so the same thread must call ReceiveRead or
// AbandonReads; any other would wait at the lock.
void CContentServerConnection::SendRead(uint32_t uFileId, uint32_t uBlockOffset, uint32_t uBlockLength)
{
    if (uBlockLength == 0 || uBlockOffset % cuCompressionBlkSize != 0)
        throw std::invalid_argument("Invalid content server read range");
    CImpl& impl = *m_pImpl;
    // Another thread's reads out make this wait until their last reply is in.
    CCriticalSectionLock lock(&impl.m_RequestLock);
    if (impl.m_ReadsOut.size() >= cuMaxReadsOut)
        throw std::logic_error("SendRead(): too many reads out");
    const bool bFirst = impl.m_ReadsOut.empty();
    // The second hold, taken beside that of the guard above. The guard's ends with this call; this
    // one stays until the queue is empty again.
    if (bFirst)
        EnterCriticalSection(&impl.m_RequestLock);
    try
    {
        common::CBlockingNetworkConnection& connection = impl.Connection();
        impl.m_pReadsContext->LogFormat("Reading file %u offset %u len %u", uFileId, uBlockOffset, uBlockLength);
        SendReadRequest(connection, uFileId, uBlockOffset, uBlockLength);
    }
    catch (const std::exception& e)
    {
        impl.m_pConnectionContext->LogFormat("Read ahead failed due to exception: %s", e.what());
        // Part of the request may be on the link.
        if (bFirst)
            LeaveCriticalSection(&impl.m_RequestLock);
        impl.ShutLink();
        impl.DropReadsOut();
        throw;
    }
    // Entered only after the whole request went out, so the queue names exactly the replies that
    // the server still owes.
    impl.m_ReadsOut.push_back(CImpl::TReadOut{uFileId, uBlockOffset, uBlockLength});
    impl.m_uReadsOut = static_cast<uint32_t>(impl.m_ReadsOut.size());
}

// pBuffer needs room for the whole block length of the oldest read out. The lock is taken here to
// look at that read and again in the overload below, which the same thread may do. With no read
// out the length is 0 and the overload throws.
void CContentServerConnection::ReceiveRead(uint8_t* pBuffer, uint32_t* puRead)
{
    if (pBuffer == nullptr || puRead == nullptr)
        throw std::invalid_argument("ReceiveRead(): null output");
    CCriticalSectionLock lock(&m_pImpl->m_RequestLock);
    // The whole range goes to the buffer, as a read with no head and no tail places it.
    CPlacingSink Sink(m_pImpl->m_vecBuffer.data() + cuCompressedAreaSize, pBuffer, 0,
                      m_pImpl->m_ReadsOut.empty() ? 0 : m_pImpl->m_ReadsOut.front().uBlockLength, nullptr);
    ReceiveRead(Sink, puRead);
}

// Receives the reply of the oldest read out, since replies come in the order of the requests. A
// refusal costs only that read. Any other failure gives up all reads out, because it is no longer
// known where the next reply starts. The sink should throw nothing but std::exception types, as
// only those lead to that clean-up.
void CContentServerConnection::ReceiveRead(IReadSink& Sink, uint32_t* puRead)
{
    if (puRead == nullptr)
        throw std::invalid_argument("ReceiveRead(): null output");
    CImpl& impl = *m_pImpl;
    CCriticalSectionLock lock(&impl.m_RequestLock);
    if (impl.m_ReadsOut.empty())
        throw std::logic_error("ReceiveRead(): no read is out");
    const CImpl::TReadOut Read = impl.m_ReadsOut.front();
    *puRead = 0;
    uint8_t u8Status = 0;
    try
    {
        common::CBlockingNetworkConnection& connection = impl.Connection();
        connection.RecvU8(&u8Status);
        if (u8Status == 1)
        {
            uint32_t uDelivered = 0;
            connection.RecvU32(&uDelivered);
            if (uDelivered > Read.uBlockLength)
                throw CReplyProtocolException("ProtocolError - Server delivered more than the block length");
            if (uDelivered != 0)
                impl.ReceiveChunks(Sink, uDelivered);
            *puRead = uDelivered;
        }
    }
    catch (const std::exception& e)
    {
        impl.m_pConnectionContext->LogFormat("Read ahead failed due to exception: %s", e.what());
        impl.DropReadsOut();
        throw;
    }
    // Removed for a refusal too, before it is thrown, so the next call takes the reply that
    // follows.
    impl.m_ReadsOut.pop_front();
    impl.m_uReadsOut = static_cast<uint32_t>(impl.m_ReadsOut.size());
    // Gives back the hold that SendRead took with the first read; the guard still holds the lock
    // until this method returns.
    if (impl.m_ReadsOut.empty())
        LeaveCriticalSection(&impl.m_RequestLock);
    // A refusal is the whole reply: the link stays in step for the replies behind it.
    if (u8Status != 1)
        throw CInvalidReadException();
}

uint32_t CContentServerConnection::GetReadsOut() const
{
    return m_pImpl->m_uReadsOut;
}

// Gives up the replies still owed by shutting the link; the next plain read fails on it and
// reconnects if it may. With no read out, the link is left as it is.
void CContentServerConnection::AbandonReads()
{
    CCriticalSectionLock lock(&m_pImpl->m_RequestLock);
    m_pImpl->DropReadsOut();
}

void CContentServerConnection::EnableEndlessReadRetry()
{
    s_bEndlessReadRetry = true;
}

void CContentServerConnection::DisableEndlessReadRetry()
{
    s_bEndlessReadRetry = false;
}

bool CContentServerConnection::IsEndlessReadRetryEnabled()
{
    return s_bEndlessReadRetry;
}

// For good, for this object. A read under way may still finish, and a log-in that a retry has
// begun runs on; only the next pause ends the loop.
void CContentServerConnection::StopReadRetry()
{
    SetEvent(m_pImpl->m_hStopEvent);
}

void CContentServerConnection::AbortReads()
{
    // The flag is set before the events, so a thread woken by either of them already finds
    // IsAborted true.
    m_pImpl->m_bAborted = true;
    SetEvent(m_pImpl->m_hStopEvent);
    SetEvent(m_pImpl->m_hAbortEvent);
}

void CContentServerConnection::StopAllReadRetries()
{
    // Null when the event could not be made; PauseBeforeRetry then leaves it out as well.
    if (StopAllEvent() != nullptr)
        SetEvent(StopAllEvent());
}

void CContentServerConnection::SetReadRetryPauseMs(uint32_t uPauseMs)
{
    // With 0 the pause only looks at the stop events. The largest 32-bit value is INFINITE to
    // Windows, so a retry would then wait until it is stopped.
    m_pImpl->m_uRetryPauseMs = uPauseMs;
}

void CContentServerConnection::SetReadRetryObserver(std::function<void(uint32_t uRound)> fnObserver)
{
    m_pImpl->m_fnRetryObserver = fnObserver;
}

void CContentServerConnection::SetLinkDropObserver(std::function<void()> fnObserver)
{
    m_pImpl->m_fnLinkDropObserver = fnObserver;
}

} // namespace Zarn
