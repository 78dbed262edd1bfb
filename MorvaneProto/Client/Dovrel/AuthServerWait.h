// CAuthServerWait: an exchange with the authentication server that the user started from a
// window (a subscription change, a logon, a log-out, the start's checks), done on a thread of
// its own, so that the window goes on painting and answering while the server is slow or
// silent, and the user can end the wait.
//
// It is the cache opening's wait (CCacheOpeningThread) with the authentication server's
// abort: the exchange's thread runs under the abort's event (common::CSocketAbortScope), whose
// signal ends at once its waits for the server's replies and for the ticket cache. An exchange
// over within half a second shows nothing; a longer one runs under the progress dialog,
// modally, saying what it waits for. The dialog's Cancel fires the abort and the caller hears
// CUserCancelledException once the thread has ended, with no box: what the server may have
// done meanwhile is the next account refresh's to reconcile, as after a lost connection. The
// exchange's own failure reaches the caller as the exchange threw it.
//
// The exchange gets only what it captured and must leave the caller's state alone: it may run
// on after the caller has given up on it (the wait for its end is bounded), so it hands its
// results back through what it holds, and the caller applies them on its own thread. What it
// may capture: copies of its own (strings, a ticket from CTicketCache::GetUserTicket, which is
// always a copy, a block that FetchRecord hands over only on success), and counted references
// to objects that guard every use with a lock of their own (the ticket cache). Never a record,
// a blob or a registry key that the caller also uses, nor the caller's locals by reference.
// The captures are let go on the caller's thread (CCacheOpeningThread).
//
// A start that runs hidden (at log-on) keeps its own exchanges quiet (CQuietScope): they show
// no dialog, and the user-interface thread waits for them, answering its windows, as long as
// the exchanges' own socket limits let them run (bounded all the same). Their failure reaches
// the caller as without the scope.
//
// Threads: Run and CQuietScope belong to the user-interface thread.
#pragma once

#include <functional>
#include <string>

class CMallocedBlock;

namespace Zarn {

class CAuthServerWait
{
public:
    typedef std::function<void()> TExchange;

    // Runs fnExchange on the exchange's thread and returns when it has ended. sWhat is the
    // dialog's text, as "Subscribing to Quillet Pass": shown as sWhat + "...". fnMeanwhile,
    // when given, runs on the calling thread while the exchange does, before the wait for it
    // (and so before any dialog); it must not throw.
    static void Run(const std::string& sWhat, const TExchange& fnExchange,
                    const std::function<void()>& fnMeanwhile = std::function<void()>());

    // An exchange that fills a record block (an account record, say): it fills a block of the
    // exchange's own, which goes to *pmbRecord only once the exchange has succeeded.
    typedef std::function<void(CMallocedBlock* pmbRecord)> TRecordExchange;
    static void FetchRecord(const std::string& sWhat, const TRecordExchange& fnExchange, CMallocedBlock* pmbRecord);

    // The dialog's window title, by which tests and drivers find it.
    static const char* const s_szDialogName;

    // Whether a CQuietScope lives on this (the user-interface) thread.
    static bool IsQuiet();

    // While one lives, Run and FetchRecord show no dialog (see above); scopes nest.
    class CQuietScope
    {
    public:
        CQuietScope();
        ~CQuietScope();

    private:
        CQuietScope(const CQuietScope&) = delete;
        CQuietScope& operator=(const CQuietScope&) = delete;
        bool m_bPrevious;
    };
};

} // namespace Zarn
