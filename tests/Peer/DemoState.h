// What the demo service keeps between runs, so that a client which logged on, subscribed and
// launched against one run of `TavonPeer --demo` finds the same service the next time: the
// ports it listened on, the accounts (passphrase digests and subscriptions), the open logon
// sessions its user tickets name and the content tickets it handed out (the client keeps
// all of these tickets in its registry and offers them again on its next start).
//
// The file is text, one record a line, names and keys in hex, closed by a line "end": a file
// cut short or changed by hand is told apart from a whole one and never half read. It is
// replaced through a flushed temporary file renamed over it, so a run killed while writing
// leaves the old state or the new, never a mixture.
#pragma once

#include "Peer/PeerAccounts.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace tavonpeer {

class CContentServerPeer;

struct SDemoState
{
    uint16_t u16AuthenticationPort = 0; // 0: none kept yet
    uint16_t u16ContentPort = 0;
    std::map<std::string, SPeerAccount> mapAccounts;
    std::map<Bytes, SPeerSession> mapSessions; // by server-readable part
    std::vector<SIssuedContentTicket> vecContentTickets;
};

// The state as the file holds it.
std::string DemoStateText(const SDemoState& state);
// Reads a whole state; false, with the line and what is wrong with it, when the text is not
// one that DemoStateText writes.
bool ParseDemoState(const std::string& sText, SDemoState* pState, std::string* psWhy);

// What a running service would keep now: its ports and its store's accounts, with the sessions
// and content tickets that are still valid at u64Now (microseconds, the peer's clock).
SDemoState CaptureDemoState(CPeer& peer, const CContentServerPeer& contentServer, uint64_t u64Now);
// Puts kept accounts, sessions and content tickets into the peer's store.
void RestoreDemoState(CPeer& peer, const SDemoState& state);

class CDemoStateFile
{
public:
    explicit CDemoStateFile(const std::string& sPath) : m_sPath(sPath) {}

    // The kept state; a fresh one when there is no file. A file that cannot be read whole is
    // renamed to "<path>.damaged" (over an older one) and the state is fresh; psReport then
    // says so, for the user (empty otherwise).
    SDemoState Load(std::string* psReport);
    // Takes the state from fnCapture and writes it unless it is what the file already holds.
    // The capture runs under the file's lock, so that of two savers the later state is the one
    // written last. False, with the reason, when it could not be written; the file then still
    // holds the state before.
    bool Save(const std::function<SDemoState()>& fnCapture, std::string* psError);

    const std::string& Path() const { return m_sPath; }

private:
    std::string m_sPath;
    std::mutex m_Mutex;
    std::string m_sWritten;   // what the file holds, as far as this object knows
};

} // namespace tavonpeer
