// The peer's account server: accounts with their passphrase digests, the sessions that logons
// open, and how the peer answers the account commands (create 1, logon 2, delete 3, logout 4,
// subscribe 5, unsubscribe 6, refresh 9, content tickets 10, serialised blob 11).
//
// The peer decrypts and checks every envelope the client sends, by the offsets of the
// protocol's tables, and records each departure as a deviation of the connection. What it
// learnt from the client (the logon proof, the created record) is kept for tests to look at.
//
// Tests change the answers through the knobs below, under the peer's state mutex
// (WithAccounts does that).
#pragma once

#include "Peer/Peer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavonpeer {

struct SPeerAccount
{
    std::string sName;
    Bytes vecSalt;   // 8 bytes
    Bytes vecDigest; // SHA-1 over salt[0..3], passphrase, salt[4..7]
    std::set<uint32_t> setSubscriptions;
    uint64_t u64CreationTime = 0;
};

struct SPeerSession
{
    std::string sAccount;
    std::string sUser;
    Bytes vecSessionKey;
    uint32_t u32ExternalAddr = 0; // the addresses the ticket was issued for (socket form)
    uint32_t u32LocalAddr = 0;
    uint64_t u64ValidUntil = 0;
};

// How the logon is answered. Offsets are in microseconds, from the peer's clock.
struct SLogonAnswer
{
    bool bRefuse = false;                 // status 0 even for the right passphrase
    int64_t i64ServerClockOffset = 0;     // the 17-byte reply's server clock
    int64_t i64Tolerance = 15LL * 60 * 1000000;
    int64_t i64CreationOffset = 0;        // the ticket's creation time
    int64_t i64Validity = 60LL * 60 * 1000000;
    uint16_t u16Version = 0;
    uint16_t u16PlaintextSize = 32;
    uint16_t u16EncryptedSize = 0;        // 0: the padded size (48); otherwise the part is this long
    uint16_t u16ServerPartSize = 100;
    uint32_t u32RecordSize = 0;           // 0: the record as it is; otherwise grown (or cut) to this size
    bool bWrongClientKey = false;         // the client-readable part under a key other than the passphrase's
    bool bBadMac = false;
    bool bEncryptRecord = false;          // the record in the blob's encrypted form under the session key
};

// One content server that command 10 issues a ticket for.
struct SContentServerAddr
{
    uint32_t u32Addr = 0; // socket form
    uint16_t u16Port = 0;
};

// How command 10 is answered: one content-ticket message per server, in order. Sizes are the
// announced ones; the bytes follow them unless a knob says otherwise.
struct STicketGrantingAnswer
{
    std::vector<SContentServerAddr> vecServers;  // default: one server, 127.0.0.1:27030
    bool bNoTickets = false;              // N = 0
    int64_t i64CreationOffset = 0;        // from the peer's clock
    int64_t i64Validity = 60LL * 60 * 1000000;
    uint16_t u16Version = 0;
    uint16_t u16PlaintextSize = 38;       // the size announced
    uint16_t u16PlainLength = 38;         // the bytes really enciphered (a shorter part: its first bytes)
    uint16_t u16EncryptedSize = 0;        // 0: the padded size (48); a larger multiple of 16: valid padding
                                          // over a longer plaintext; otherwise the ciphertext cut or filled
    uint16_t u16ServerPartSize = 100;
    bool bWrongUserKey = false;           // the client-readable part under a key other than the session's
    int32_t i32MsgSizeDelta = 0;          // announced S minus the real size: surplus bytes are zeros,
                                          // a shortfall cuts the message's end
    int iFlipMsg = -1;                    // this message gets one byte flipped after its MAC is made
    uint32_t uFlipOffset = 0;             // at this offset (the MAC's last byte: S - 1)
};

// What command 10 handed out, for tests to compare with what the client holds and to give to a
// content server.
struct SIssuedContentTicket
{
    uint32_t u32AppId = 0;
    std::string sAccountName;
    std::string sUserName;
    uint32_t u32ClientExternalIPAddr = 0;
    uint32_t u32ClientLocalIPAddr = 0;
    Bytes vecSessionKey;
    Bytes vecServerPart;
    uint64_t u64CreationTime = 0;
    uint64_t u64ValidUntilTime = 0;
    SContentServerAddr server;
};

struct SLogonProof
{
    bool bSeen = false;
    bool bDecrypted = false;
    uint64_t u64Time = 0;                 // unmasked
    uint32_t u32LocalAddr = 0;
};

struct SCreatedAccount
{
    bool bSeen = false;
    std::string sAccountName;
    std::string sUserName;
    uint16_t u16UserType = 0;
    uint64_t u64CreationTime = 0;
    uint64_t u64LastRecalcTime = 0;
    bool bHasBilling = false;
    uint32_t uNumUsers = 0;
    uint32_t uNumAccessRights = 0;
    Bytes vecWrappedKey;
    Bytes vecAesKey;                      // unwrapped: tests forge messages of their own with it
    Bytes vecRecordImage;                 // as sent (encrypted form)
};

struct SAccountStore
{
    std::map<std::string, SPeerAccount> mapAccounts;
    std::map<Bytes, SPeerSession> mapSessions; // by server-readable part

    // Microseconds added to the system clock wherever the peer reads it.
    int64_t i64ClockOffset = 0;
    // Non-zero: the peer's clock stands still at this time.
    uint64_t u64FixedClock = 0;
    SLogonAnswer logon;
    SLogonProof lastProof;
    uint8_t u8DeleteAnswer = 1;
    uint8_t u8LogoutAnswer = 1;
    uint32_t u32RecordReplySize = 0;           // 0: as built; otherwise the announced record size
    bool bEncryptRecordReplies = false;
    // Command 10.
    STicketGrantingAnswer ticketGranting;
    uint32_t uTicketRequests = 0;
    std::vector<SIssuedContentTicket> vecIssuedContentTickets;
    // Command 11: the blob the peer holds and its digest; an equal digest gets size 0.
    Bytes vecBlob;
    Bytes vecBlobDigest;
    // Command 1.
    uint8_t u8CreateAnswer = 1;
    bool bBadKeySignature = false;
    bool bPkcs1ServerKey = false;
    SCreatedAccount lastCreated;

    // Adds (or replaces) an account whose passphrase digest is computed here.
    void AddAccount(const std::string& sName, const std::string& sPassphrase);
};

// The fields of a plain blob image in the order they lie in it (name, data); false when the
// image is not a plain one or its fields do not add up.
bool PlainFields(const uint8_t* p, size_t uSize, std::vector<std::pair<Bytes, Bytes>>* pvecFields);

// Runs fn on the peer's account store under the state mutex.
void WithAccounts(CPeer& peer, const std::function<void(SAccountStore&)>& fn);

// Adds commands 1 to 6 and 9 to 11 to the peer's table.
void AddAccountCommands(CCommandTable& table);

} // namespace tavonpeer
