// The project's own authentication server, for tests and for pointing the client at by hand.
//
// It listens on 127.0.0.1 (a port the system picks unless one is asked for), serves every
// connection on a thread of its own, and checks what the client sends against the protocol's
// byte layouts, laid out here by offset rather than by the client's encoders, so that a
// framing mistake made alike on both sides still shows. Every departure from the layout is
// recorded as a deviation on the connection's record, next to every byte the client sent.
//
// Each connection takes the next script of a queue (none left: serve normally), so a test
// says in one table what the peer does to the client: refuse, close early, answer short,
// oversized or with bytes of its own, stall, reject the handshake.
//
// Commands are served from a table by command byte; later protocol work adds its commands
// there (CCommandTable) with the state they need (CPeerState).
//
// No wait of the peer is unbounded: each read of a session gives up after the session time
// limit, and Stop ends the listener and every session promptly.
//
// Thread safety: every public member may be called from any thread while the peer runs.
#pragma once

#include "Peer/PeerListener.h"

#include <winsock2.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavonpeer {

typedef std::vector<uint8_t> Bytes;

// Where in an exchange a script strikes.
enum EStage
{
    eAtHandshake, // the peer's answer to the 9-byte handshake
    eAtReply,     // the peer's answer to the command
    eAtFinalReply // the second answer of a two-round command (logon, account creation)
};

enum EAction
{
    eServe,           // as the protocol says
    eRefuse,          // reset the connection at once, reading nothing
    eCloseEarly,      // at the stage: send the first uCount bytes of the answer, then close
    eStall,           // at the stage: send the first uCount bytes, then nothing, until the client leaves
    eReplyBytes,      // at the stage: send vecBytes instead of the answer, then go on as if it had been served
    eOversized,       // at the stage: send the answer followed by vecBytes
    eRejectHandshake, // answer the handshake with 0 (client out of date)
    eSilent,          // at the stage: answer nothing and keep the link open, as a server that hung,
                      // until the client closes, the peer stops or the session time limit passes
    eHold,            // at the stage: answer nothing until ReleaseHeld (or the session time limit),
                      // then answer as the protocol says, as a slow server
    eReset            // at the stage: answer nothing and reset the connection (eRefuse resets it
                      // before the handshake is read)
};

// A script's nCommand: strike at whatever command the connection brings.
const int cnAnyCommand = -1;

struct SScript
{
    EAction eAction;
    EStage eStage;
    uint32_t uCount;
    Bytes vecBytes;
    // At eAtReply and eAtFinalReply: the command byte the script strikes at; a connection with
    // another command is served (cnAnyCommand: every command).
    int nCommand;

    SScript() : eAction(eServe), eStage(eAtReply), uCount(0), nCommand(cnAnyCommand) {}
    SScript(EAction eAct, EStage eAt, uint32_t uN = 0, const Bytes& vecB = Bytes())
        : eAction(eAct), eStage(eAt), uCount(uN), vecBytes(vecB), nCommand(cnAnyCommand)
    {
    }
    // eSilent at the reply to one command only.
    static SScript SilentAtCommand(uint8_t u8Command)
    {
        SScript script(eSilent, eAtReply);
        script.nCommand = u8Command;
        return script;
    }
    // eReset at the reply to one command only.
    static SScript ResetAtCommand(uint8_t u8Command)
    {
        SScript script(eReset, eAtReply);
        script.nCommand = u8Command;
        return script;
    }
    // eHold at the reply to one command only.
    static SScript HeldAtCommand(uint8_t u8Command)
    {
        SScript script(eHold, eAtReply);
        script.nCommand = u8Command;
        return script;
    }
};

struct SConnectionRecord
{
    uint32_t uIndex = 0;
    Bytes vecReceived;   // every byte the client sent, in order
    Bytes vecHandshake;  // the client's handshake as received (up to 9 bytes)
    Bytes vecRequest;    // the client's request, length prefix included
    int nCommand = -1;   // the request's command byte, -1 before one arrived
    bool bAckReceived = false;   // the byte 01 closed the exchange
    bool bClientClosed = false;  // the client closed its end while the peer was reading
    bool bSilenced = false;      // a silent script left the client unanswered
    uint32_t u32ClientAddr = 0;  // the client's address as the peer sees it (socket form)
    std::vector<std::string> vecDeviations;
};

class CSession;
class CPeer;

// The external address the peer announces unless told otherwise: 198.51.100.23 (a
// documentation address), socket form. Never the local one, so that a mask made of the two
// addresses in the wrong order shows.
const uint32_t cu32DefaultExternalAddr = 0x176433C6;

// What commands keep between connections. Later commands add their stores here.
struct CPeerState
{
    uint8_t au8RequiredClientVersion[32];
    bool bAnswerExternalAddr;    // false: answer the client's address as the peer sees it
    uint32_t u32ExternalAddr;    // socket form (default cu32DefaultExternalAddr)
    std::shared_ptr<struct SAccountStore> pAccounts; // accounts and sessions (PeerAccounts.h)

    CPeerState();
};

// A command handler reads the rest of its request through the session, answers with
// CSession::Answer and records deviations. It returns false when the exchange ended early.
typedef std::function<bool(CSession& session, const Bytes& vecBody)> PFNCommand;

class CCommandTable
{
public:
    void Add(uint8_t u8Command, PFNCommand pfnCommand) { m_mapCommands[u8Command] = pfnCommand; }
    const PFNCommand* Find(uint8_t u8Command) const;

private:
    std::map<uint8_t, PFNCommand> m_mapCommands;
};

// The commands of the authentication server that the peer serves.
void AddAuthenticationServerCommands(CCommandTable& table);

class CSession
{
public:
    CSession(CPeer& peer, SOCKET hSocket, const SScript& script, SConnectionRecord& record);

    void Run();

    // Reads exactly uCount bytes within the session time limit. False when the client closed
    // or went silent (recorded), or the peer is stopping.
    bool Read(uint32_t uCount, Bytes& vecOut);
    // Sends an answer as the script wants it at this stage. False when the script ended the
    // exchange (closed, stalled or refused).
    bool Answer(EStage eStage, const Bytes& vecAnswer);
    void Deviation(const std::string& sText);
    // Compares received bytes with the layout's at an offset; records each difference.
    void Expect(const char* szWhat, const Bytes& vecGot, size_t uOffset, const Bytes& vecWant);
    // Reads the closing byte 01 and then expects the client to close; a client that leaves
    // without it after a whole answer is a deviation.
    void ExpectAckAndClose();

    // The state, to be used under its mutex.
    CPeerState& State();
    std::mutex& StateMutex();
    SConnectionRecord& Record() { return m_Record; }

private:
    bool SendAll(const uint8_t* pData, size_t uSize);
    void WaitForClientToLeave();
    // The script applies to this connection at this stage.
    bool Strikes(EStage eStage) const;
    void StaySilent();
    // False when the peer stopped or the time limit passed before the release.
    bool WaitWhileHeld();

    CPeer& m_Peer;
    SOCKET m_hSocket;
    SScript m_Script;
    SConnectionRecord& m_Record;
    bool m_bAnswerReplaced; // the script put bytes of its own in place of an answer
};

class CPeer
{
public:
    CPeer();
    ~CPeer();

    // Listens on 127.0.0.1; port 0 lets the system pick. Throws std::runtime_error.
    void Start(uint16_t u16Port = 0) { m_Listener.Start(u16Port); }
    void Stop() { m_Listener.Stop(); }
    uint16_t GetPort() const { return m_Listener.GetPort(); }

    void PushScript(const SScript& script) { m_Listener.PushScript(script); }
    // For every connection once the queue is empty (Clear returns to serving).
    void SetDefaultScript(const SScript& script) { m_Listener.SetDefaultScript(script); }
    // Connections that a silent script has left unanswered so far (since the peer started);
    // false when fewer than uCount came within the time.
    bool WaitForSilenced(size_t uCount, uint32_t uTimeoutMs);
    size_t NumSilenced();
    // Connections that a held script holds now or held, since the peer started; and the
    // release of those held now (a later one waits for a release of its own).
    bool WaitForHeld(size_t uCount, uint32_t uTimeoutMs);
    size_t NumHeld();
    void ReleaseHeld();
    void SetRequiredClientVersion(const uint8_t (&au8Version)[32]);
    void SetExternalAddr(uint32_t u32Addr);
    // How long a session waits for the client's next bytes (default 20 s).
    void SetSessionTimeoutMs(uint32_t uMs) { m_Listener.SetSessionTimeoutMs(uMs); }
    uint32_t GetSessionTimeoutMs() const { return m_Listener.GetSessionTimeoutMs(); }
    // Called with each finished connection's record, on the session's thread.
    void SetObserver(std::function<void(const SConnectionRecord&)> fnObserver) { m_Listener.SetObserver(fnObserver); }

    // Forgets records and scripts (between test cases).
    void Clear() { m_Listener.Clear(); }
    // Waits until at least uCount connections have finished; false when the time ran out.
    bool WaitForFinished(size_t uCount, uint32_t uTimeoutMs) { return m_Listener.WaitForFinished(uCount, uTimeoutMs); }
    std::vector<SConnectionRecord> Records() const { return m_Listener.Records(); }
    size_t NumConnections() const { return m_Listener.NumConnections(); }

    bool IsStopping() const { return m_Listener.IsStopping(); }
    const std::atomic<bool>& StopFlag() const { return m_Listener.StopFlag(); }
    CPeerState& State() { return m_State; }
    const CCommandTable& Commands() const { return m_Commands; }
    CCommandTable& Commands() { return m_Commands; }
    std::mutex& StateMutex() { return m_StateMutex; }

private:
    CPeer(const CPeer&) = delete;
    CPeer& operator=(const CPeer&) = delete;

    void Serve(SOCKET hSocket, const SScript& script, SConnectionRecord& record);
    friend class CSession;
    void CountSilenced();
    bool HoldUntilReleased();

    CCommandTable m_Commands;
    std::mutex m_SilencedMutex;
    std::condition_variable m_Silenced;
    size_t m_uSilenced = 0;
    size_t m_uHeld = 0;
    size_t m_uHeldReleased = 0;
    std::mutex m_StateMutex; // held by a command while it uses the state
    CPeerState m_State;
    // Last: its sessions use the members above, so it stops before they go.
    CPeerListener<SScript, SConnectionRecord> m_Listener;
};

// "01 02 0a" -> bytes, for tables.
Bytes HexBytes(const char* szHex);
std::string ToHex(const Bytes& vecBytes);

} // namespace tavonpeer
