// The client's single keeper of authentication state: which user is logged on, that user's
// ticket and passphrase, kept across program runs in the client's shared registry file, the
// renewal of an expired ticket, and the content tickets of each application.
//
// Stored under Client\_Users\<user>: "Key", the user ticket's image, and "Phrase", the
// passphrase enciphered with the passphrase cipher (only while the user wants it remembered),
// both sealed for the current Windows user (UserProtectedValue.h). The user's key must exist
// before Login; the values are written into it, never creating it. Each application's content
// tickets are "Key" under Client\_Users\<user>\_Apps\<decimal id>, sealed the same way: inside
// the seal, one frame per ticket (u16 length, most significant byte first, then the ticket's
// image), at most 4096 bytes, never empty (an empty list deletes the value).
//
// The passphrase never enters this process's environment: a launched program receives it in
// an environment block built for that one child.
//
// Content tickets are handed out inside a bracket: BeginAccess returns holding the instance's
// lock and the application's named mutex "TicketCacheAppMutex_<decimal id>", so other threads
// (for any application) and other client processes that bracket the same application wait
// until EndAccess, which writes a changed list back. Both waits end after ten socket time-outs
// with std::runtime_error, or earlier, with CWaitAbandonedException, when the caller's abort
// event is set: a bracket lasts a whole content-server log-in, and one that a silent server
// holds must not hold another application's connection beyond its owner's abort.
//
// One instance per process, shared through counted handles. Thread safety: every public
// operation may be called from any thread. The user-side operations run one at a time under
// the user lock; SetUser and Logout, which can end the user's content tickets, also take the
// instance's lock, so they wait for brackets in progress. Lock order: the instance's lock, the
// application's named mutex, the user lock.
#pragma once

#include "Common/Misc/MallocedBlock.h"
#include "Common/Misc/ThreadSafeRefCountedPtr.h"
#include "Common/Registry/Registry.h"
#include "MorvaneProto/Client/Src/TicketGrantingServerCommands.h"
#include "MorvaneProto/Client/Src/TicketProtectedRequests.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zarn {

class CTicketCache
{
public:
    // A stored content-ticket list that cannot be what was written: a frame that runs past the
    // value, a seal that does not open, a ticket that does not read. The cache drops such a
    // list instead of failing every bracket of the application.
    class CDamagedTicketListException : public std::runtime_error
    {
    public:
        explicit CDamagedTicketListException(const std::string& sText) : std::runtime_error(sText) {}
    };
    // Appends the tickets of a stored list (the bytes inside the seal) to vecTickets; every
    // frame is checked against the bytes that are really there.
    // The caller's abort event ended a wait for another thread's bracket.
    class CWaitAbandonedException : public std::runtime_error
    {
    public:
        CWaitAbandonedException() : std::runtime_error("The wait for the ticket cache was abandoned") {}
    };
    static void ParseContentTicketList(const uint8_t* pList, uint32_t uSize, TContentTicketList& vecTickets);

    static CThreadSafeRefCountedPtr<CTicketCache> GetSharedInstance();

    // Over the process's client registry; the second form over a registry of the caller's.
    CTicketCache();
    explicit CTicketCache(registry::RegistryHandle rcpRegistry);
    virtual ~CTicketCache();

    // Selects the user and says whether a usable ticket is at hand. The first call reads the
    // stored ticket and passphrase; every call checks the ticket against the client's addresses
    // and its expiry, renewing it with the cached passphrase when it has expired or was issued
    // for other addresses (the new account record goes to the caller's block when one is
    // given). Without a passphrase to renew with, the user is logged off locally and the
    // result is false. A failed renewal throws and leaves the user selected.
    // hAbortEvent (may be null) ends the wait for brackets in progress, as BeginAccess's does.
    bool SetUser(const std::string& sUser, CMallocedBlock* pmbReceiveUpdatedAccountRecord,
                 HANDLE hAbortEvent = nullptr);
    // Logs on; the remembered passphrase is replaced (bSavePassphrase) or forgotten only once
    // the logon has succeeded. The offset (client clock minus server clock) and the server's
    // tolerance go to the pointers that are given.
    void Login(const std::string& sUser, const std::string& sPassphrase, CMallocedBlock* pmbReceiveUpdatedAccountRecord,
               bool bSavePassphrase, int64_t* pi64ReceiveClockOffset, int64_t* pi64ReceiveClockSkewTolerance);
    // Forgets the user here and in the registry (ticket, passphrase, stored content tickets).
    // The user is forgotten in memory whatever the registry says; a registry failure other
    // than a value already gone is thrown afterwards.
    void Logout();
    // Forgets the user here only: the stored ticket, passphrase and content tickets stay for
    // the next SetUser. For a logon that could not be completed without the server having
    // refused anything (no answer, a lost connection, a record that does not read).
    void ForgetUser();

    std::string GetUser();
    // True when the ticket's valid-until time lies before now (not at it).
    bool IsUserTicketExpired();
    bool IsPassphraseCached();
    bool IsPassphraseSaved();
    TClientTicketPtr GetUserTicket();

    void RenewUserTicketWithCachedPassphrase(CMallocedBlock* pmbReceiveUpdatedAccountRecord);
    // The passphrase is cached, and remembered or forgotten as asked, after the logon succeeded.
    void RenewUserTicket(const std::string& sPassphrase, bool bSavePassphrase,
                         CMallocedBlock* pmbReceiveUpdatedAccountRecord);

    // The application side. GetCurrentTicket, DiscardTicket and EndAccess belong to the thread
    // that called BeginAccess for the application; brackets of one application do not nest.
    // GetCurrentTicket gives a ticket for the client's current addresses that has not expired,
    // going to the ticket-granting server at most once per call when the list runs empty.
    // hAbortEvent (may be null): an event of the caller's whose setting ends the waits for
    // other brackets with CWaitAbandonedException.
    void BeginAccess(uint32_t u32AppId, HANDLE hAbortEvent = nullptr);
    CThreadSafeRefCountedPtr<CClientContentTicket> GetCurrentTicket(uint32_t u32AppId);
    void DiscardTicket(uint32_t u32AppId);
    void EndAccess(uint32_t u32AppId);

    // The environment block (NUL-separated "name=value" strings ending in an extra NUL) for one
    // program to be started: this process's environment without "TavonUserPassphrase", and
    // with it holding the cached passphrase when bExportPassphrase is set and one is cached.
    std::vector<char> BuildChildEnvironment(bool bExportPassphrase);

    // Names in the registry and the environment.
    static const char* const s_sTGTValueName;
    static const char* const s_sPassphraseValueName;
    static const char* const s_sPassphraseEnvVarName;
    // Prefix of the applications' named mutexes.
    static const char* const s_szAppMutexNamePrefix;
    // What the seal of a stored content-ticket list is for.
    static const char* const s_szContentTicketsPurpose;
    // The largest stored list of content tickets (the frames, inside the seal).
    static const uint32_t cuMaxContentTicketListSize = 4096;

protected:
    virtual void AssertClassInvariant() const;

private:
    CTicketCache(const CTicketCache&) = delete;
    CTicketCache& operator=(const CTicketCache&) = delete;

    class CImpl;
    class CInstanceLock;
    CImpl* m_pImpl;
};

} // namespace Zarn
