// The account commands as the peer serves them. Requests are taken apart by the offsets of
// the protocol's tables (not by the client's message buffer) and every field is checked;
// answers are laid out the same way.
#include "Peer/PeerAccounts.h"

#include "BSL/Time.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"
#include "Peer/TestMasterKeyBytes.h"
#include "Support/RecordBuilders.h"

#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavonpeer {

namespace {

// The peer's own random source and RSA key: nothing the client's seams can fix.
CryptoPP::AutoSeededRandomPool& PeerRandom()
{
    static CryptoPP::AutoSeededRandomPool s_Random;
    return s_Random;
}

// The size is tested first because an empty vector's data() may be null.
Bytes RandomBytes(size_t uCount)
{
    Bytes vec(uCount);
    if (uCount != 0)
        PeerRandom().GenerateBlock(vec.data(), uCount);
    return vec;
}

// Most significant byte first: 01 02 reads as 258. The readers do not check bounds, so callers
// must have tested the size.
uint16_t Get16(const Bytes& vec, size_t uOfst) { return static_cast<uint16_t>((vec[uOfst] << 8) | vec[uOfst + 1]); }
uint32_t Get32(const Bytes& vec, size_t uOfst)
{
    return (static_cast<uint32_t>(vec[uOfst]) << 24) | (static_cast<uint32_t>(vec[uOfst + 1]) << 16) |
           (static_cast<uint32_t>(vec[uOfst + 2]) << 8) | vec[uOfst + 3];
}
uint16_t GetLE16(const Bytes& vec, size_t uOfst) { return static_cast<uint16_t>(vec[uOfst] | (vec[uOfst + 1] << 8)); }
// Goes from the last byte down to the first, so that p[0] ends up as the lowest byte.
uint64_t GetLE64(const uint8_t* p)
{
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i)
        u = (u << 8) | p[i];
    return u;
}

// Keeps the low 16 bits of what it is given: 0x12345 is written as 23 45. Put32 relies on this for
// its lower half.
void Put16(Bytes& vec, uint32_t u)
{
    vec.push_back(static_cast<uint8_t>(u >> 8));
    vec.push_back(static_cast<uint8_t>(u));
}
void Put32(Bytes& vec, uint32_t u)
{
    Put16(vec, u >> 16);
    Put16(vec, u & 0xFFFF);
}
void PutLE64(Bytes& vec, uint64_t u)
{
    for (int i = 0; i < 8; ++i)
        vec.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
void Append(Bytes& vec, const Bytes& vecMore) { vec.insert(vec.end(), vecMore.begin(), vecMore.end()); }
void Append(Bytes& vec, const std::string& s) { vec.insert(vec.end(), s.begin(), s.end()); }
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string ToString(const Bytes& vec) { return std::string(vec.begin(), vec.end()); }

// Creates the store on first use. The test and the creation are two steps, so the caller must hold
// StateMutex.
SAccountStore& Store(CPeerState& state)
{
    if (!state.pAccounts)
        state.pAccounts = std::make_shared<SAccountStore>();
    return *state.pAccounts;
}

uint64_t SystemNow() { return static_cast<uint64_t>(BSL::CTime::Now().GetMicroseconds()); }

// The peer's clock: the system's, moved by the offset a test sets.
uint64_t PeerNow(CSession& session)
{
    // Takes StateMutex itself, and std::mutex is not recursive, so callers must not hold it. The
    // handlers ask for the time outside their own locked blocks.
    std::lock_guard<std::mutex> lock(session.StateMutex());
    const SAccountStore& store = Store(session.State());
    // A nonzero fixed clock wins over the offset and does not advance; 0 means that none is set.
    return store.u64FixedClock != 0 ? store.u64FixedClock : SystemNow() + store.i64ClockOffset;
}

// The addresses the ticket is for: the client's local address from its handshake and the
// external one the peer answered.
void ClientAddresses(CSession& session, uint32_t* pu32External, uint32_t* pu32Local)
{
    // All nine handshake bytes are present, because Run calls a handler only after reading them in
    // full. The caller holds StateMutex for the state read below.
    const Bytes& vecHandshake = session.Record().vecHandshake;
    // Turns the reversed octets back into socket form: 01 00 00 7f at offsets 5 to 8 becomes 7f 00
    // 00 01 in memory.
    const uint8_t au8Local[4] = {vecHandshake[8], vecHandshake[7], vecHandshake[6], vecHandshake[5]};
    memcpy(pu32Local, au8Local, 4);
    *pu32External = session.Record().u32ClientAddr;
    // Must make the same choice as Run does for the handshake answer, as the client masks its time
    // with the address it was told.
    if (session.State().bAnswerExternalAddr)
        *pu32External = session.State().u32ExternalAddr;
}

// The stripped-down record of an account as the server keeps it: its one user, an
// administrator, and the subscriptions it holds (each granting the application of its id).
// A filler in a field the record ignores (id 11) makes it as large as a test wants.
std::string AccountRecordOf(const SPeerAccount& account, uint32_t uFill = 0)
{
    recordbuilders::SAccountRecord record;
    record.sAccountName = account.sName;
    record.u64CreationTime = account.u64CreationTime;
    recordbuilders::SAccountUser user;
    user.sName = account.sName;
    user.u16UserType = 1;
    record.vecUsers.push_back(user);
    for (uint32_t u32Id : account.setSubscriptions)
    {
        recordbuilders::SAccountSubscription subscription;
        subscription.u32SubscriptionId = u32Id;
        subscription.u64SubscribedDate = account.u64CreationTime;
        record.vecSubscriptions.push_back(subscription);
        record.vecDerivedAppIds.push_back(u32Id);
    }
    record.u64LastRecalcTime = account.u64CreationTime;
    // No filler is set for 0, so SizedRecord can measure the plain size first and work out the
    // difference.
    if (uFill == 0)
        return recordbuilders::BuildAccountRecord(record);
    return recordbuilders::BuildAccountRecord(
        record, recordbuilders::EditAt("Account", [uFill](recordbuilders::FieldList& fields) {
            recordbuilders::SetField(fields, 11, std::string(uFill, 'x'));
        }));
}

// The record at an exact size: grown with the filler, or cut short (unreadable on purpose).
std::string SizedRecord(const SPeerAccount& account, uint32_t u32Size)
{
    const std::string sPlain = AccountRecordOf(account);
    // A size of 0 means that no particular size is asked for.
    if (u32Size == 0 || u32Size == sPlain.size())
        return sPlain;
    if (u32Size < sPlain.size())
        return sPlain.substr(0, u32Size);
    // The filler's field costs a header once; after that each byte counts one.
    int64_t i64Fill = static_cast<int64_t>(u32Size) - static_cast<int64_t>(sPlain.size());
    std::string sSized = sPlain;
    // Each try corrects the filler by the error of the last. With a plain size of 300, a target of
    // 400 and a header costing 10, a filler of 100 gives 410, and the corrected 90 gives 400. The
    // loop also ends when the correction leaves no filler to add.
    for (int nTry = 0; nTry < 4 && i64Fill > 0; ++nTry)
    {
        sSized = AccountRecordOf(account, static_cast<uint32_t>(i64Fill));
        if (sSized.size() == u32Size)
            break;
        i64Fill += static_cast<int64_t>(u32Size) - static_cast<int64_t>(sSized.size());
    }
    return sSized;
}

// The blob's encrypted form of a plain record image, under a session key.
std::string EncryptedRecord(const std::string& sPlain, const uint8_t* pKey)
{
    common::CMultiFieldBlob blob(common::CMultiFieldBlob::eCopyImmediately,
                                 reinterpret_cast<const uint8_t*>(sPlain.data()), static_cast<uint32_t>(sPlain.size()),
                                 11, 0, nullptr);
    // A fresh IV for each image, so the same record under the same key encrypts differently each
    // time.
    const Bytes vecIV = RandomBytes(16);
    blob.SetAutoPreprocessAES128(pKey, vecIV.data());
    uint32_t uSize = 0;
    const uint8_t* pImage = blob.GetSerializedVersion(&uSize);
    // Copied into a string here because the blob that produced the image goes away on return.
    return std::string(reinterpret_cast<const char*>(pImage), uSize);
}

// ---------------------------------------------------------------------------------------------
// Command 2, logon.
//   request: u16 n+m+5 | 02 | u16 n | account | u16 m | user
//   answer:  8-byte salt
//   client:  u16 E+20 | IV | u16 12 | u16 E | proof (E bytes)
//   answer:  status | server clock (LE) | tolerance (LE) [ | u32 S | user-ticket message ]
bool Logon(CSession& session, const Bytes& vecBody)
{
    // Works on the recorded request, prefix included, so offsets count from the length field:
    // command at 2, account size at 3, account at 5, user size at 5+n, user at 7+n.
    const Bytes& vecRequest = session.Record().vecRequest;
    // Two bytes each for the length and the two name sizes plus the command byte make 7.
    if (vecRequest.size() < 7)
    {
        session.Deviation("logon request shorter than its fixed fields");
        return false;
    }
    const uint16_t u16AccountSize = Get16(vecRequest, 3);
    if (vecRequest.size() < 7u + u16AccountSize)
    {
        session.Deviation("logon request: account name runs past the request");
        return false;
    }
    const std::string sAccount(vecRequest.begin() + 5, vecRequest.begin() + 5 + u16AccountSize);
    const uint16_t u16UserSize = Get16(vecRequest, 5 + u16AccountSize);
    // A wrong total is recorded but does not end the logon. With two names of 5 bytes the request
    // has 17 bytes and its length field says 15.
    if (vecRequest.size() != 7u + u16AccountSize + u16UserSize)
        session.Deviation("logon request: length does not match the two names");
    if (Get16(vecRequest, 0) != u16AccountSize + u16UserSize + 5)
        session.Deviation("logon request: bad length field");
    const std::string sUser(vecRequest.begin() + 7 + u16AccountSize, vecRequest.end());
    if (sUser != sAccount)
        session.Deviation("logon request: user name differs from account name");

    SPeerAccount account;
    bool bKnown = false;
    SLogonAnswer answer;
    const uint64_t u64Now = PeerNow(session);
    {
        // The account and the logon settings are copied out, so the lock is not held while the
        // exchange waits for the client, and another session may change the store meanwhile.
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        auto it = store.mapAccounts.find(sAccount);
        bKnown = it != store.mapAccounts.end();
        if (bKnown)
            account = it->second;
        answer = store.logon;
    }
    // An unknown account gets a random salt and the exchange goes on; the refusal comes in the
    // final answer.
    const Bytes vecSalt = bKnown ? account.vecSalt : RandomBytes(8);
    if (!session.Answer(eAtReply, vecSalt))
        return false;

    Bytes vecPrefix;
    if (!session.Read(2, vecPrefix))
        return false;
    const uint16_t u16Length = Get16(vecPrefix, 0);
    Bytes vecProofMsg;
    // 20 bytes are the fixed part: a 16-byte IV and two sizes. The length is tested first, so a
    // short message is not read at all.
    if (u16Length < 20 || !session.Read(u16Length, vecProofMsg))
    {
        session.Deviation("logon second message: bad length");
        return false;
    }
    const Bytes vecIV(vecProofMsg.begin(), vecProofMsg.begin() + 16);
    // The plaintext is 8 bytes of masked time and 4 of local address.
    if (Get16(vecProofMsg, 16) != 12)
        session.Deviation("logon second message: plaintext size is not 12");
    const uint16_t u16E = Get16(vecProofMsg, 18);
    // 12 bytes padded to whole AES blocks make 16. A mismatch is only recorded here; the
    // decryption below tests the size again before it reads E bytes from offset 20.
    if (u16E != 16 || u16Length != u16E + 20)
        session.Deviation("logon second message: ciphertext size is not 16 or does not match the length");

    SLogonProof proof;
    proof.bSeen = true;
    uint32_t u32External = 0;
    uint32_t u32Local = 0;
    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        ClientAddresses(session, &u32External, &u32Local);
    }
    if (bKnown && vecProofMsg.size() == 20u + u16E)
    {
        std::string sProof;
        // AES-128 takes a 16-byte key, so the first 16 of the digest's 20 bytes serve.
        proof.bDecrypted = Zarn::DecryptAES128CBC(account.vecDigest.data(), vecIV.data(), vecProofMsg.data() + 20, u16E, sProof);
        if (proof.bDecrypted && sProof.size() == 12)
        {
            uint8_t au8Digest[20];
            Zarn::ClientIPAddrDigest(u32External, u32Local, au8Digest);
            uint8_t au8Time[8];
            // The time was masked by XOR with the first 8 bytes of the address digest, and the
            // same XOR removes the mask. Addresses in another order would give another digest and
            // a meaningless time.
            for (int i = 0; i < 8; ++i)
                au8Time[i] = static_cast<uint8_t>(sProof[i] ^ au8Digest[i]);
            proof.u64Time = GetLE64(au8Time);
            memcpy(&proof.u32LocalAddr, sProof.data() + 8, 4);
            if (proof.u32LocalAddr != u32Local)
                session.Deviation("logon proof: local address differs from the handshake's");
        }
        else
        {
            // A plaintext of another size counts as not decrypted, so the time and address left at
            // their defaults cannot pass below.
            proof.bDecrypted = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        // Kept even when the proof failed or the account is unknown, so a test can look at what
        // arrived.
        Store(session.State()).lastProof = proof;
    }

    Bytes vecReply;
    // A wrong key can still give a valid padding now and then; its time and address cannot.
    const int64_t i64ProofSkew = static_cast<int64_t>(proof.u64Time - u64Now);
    // Both signs are tested, so the tolerance holds for a clock that is ahead or behind. Times are
    // in microseconds: a proof 5 s late has a skew of -5000000 and passes with a tolerance of
    // 10000000.
    const bool bProofHolds = proof.bDecrypted && proof.u32LocalAddr == u32Local &&
                             i64ProofSkew <= answer.i64Tolerance && -i64ProofSkew <= answer.i64Tolerance;
    const bool bAccept = bKnown && bProofHolds && !answer.bRefuse;
    // A refusal carries the same clock and tolerance as an acceptance and ends there, at 17 bytes:
    // 1 + 8 + 8.
    vecReply.push_back(bAccept ? 1 : 0);
    PutLE64(vecReply, u64Now + answer.i64ServerClockOffset);
    PutLE64(vecReply, static_cast<uint64_t>(answer.i64Tolerance));
    if (!bAccept)
        return session.Answer(eAtFinalReply, vecReply);

    // The user ticket: session key, its period, a server part that names the session.
    const Bytes vecSessionKey = RandomBytes(16);
    // Both times are moved by the test's settings. Validity counts from the shifted creation time,
    // not from now.
    const uint64_t u64Creation = u64Now + answer.i64CreationOffset;
    const uint64_t u64ValidUntil = u64Creation + answer.i64Validity;
    Bytes vecClientReadable = vecSessionKey;
    PutLE64(vecClientReadable, u64Creation);
    PutLE64(vecClientReadable, u64ValidUntil);
    const Bytes vecTicketIV = RandomBytes(16);
    const Bytes vecWrongKey = RandomBytes(16);
    // With the wrong key chosen, the client part is well formed but does not open with the digest
    // of the passphrase.
    const uint8_t* pPartKey = answer.bWrongClientKey ? vecWrongKey.data() : account.vecDigest.data();
    // The 32 bytes are the session key (16) and two times (8 each). Padding adds a whole block to
    // a plaintext that already fills its blocks, which gives 48.
    std::string sEncrypted = Zarn::EncryptAES128CBC(pPartKey, vecTicketIV.data(), vecClientReadable.data(), 32);
    if (answer.u16EncryptedSize != 0 && answer.u16EncryptedSize != sEncrypted.size())
    {
        // A part of another size: the 32 bytes then valid padding to whole blocks, or raw bytes.
        Bytes vecLonger = vecClientReadable;
        if (answer.u16EncryptedSize % 16 == 0 && answer.u16EncryptedSize > 32)
        {
            // Leaves one block for the padding: a wanted size of 64 takes 48 bytes of plaintext,
            // the real 32 first and then filler, and encrypts to 64.
            vecLonger.resize(answer.u16EncryptedSize - 16, 0x5A);
            sEncrypted = Zarn::EncryptAES128CBC(pPartKey, vecTicketIV.data(), vecLonger.data(), vecLonger.size());
        }
        else
        {
            // For sizes that padding cannot produce from these 32 bytes, the ciphertext itself is
            // cut or extended and so no longer ends in its own last block.
            sEncrypted.resize(answer.u16EncryptedSize, '\x33');
        }
    }
    // Random bytes with no inner structure. They act as the session's name, the key under which
    // mapSessions finds it again.
    Bytes vecServerPart = RandomBytes(answer.u16ServerPartSize);
    std::string sRecord = SizedRecord(account, answer.u32RecordSize);
    // Sized first and encrypted after, so u32RecordSize sets the plain size and the size sent is
    // that of the encrypted image.
    if (answer.bEncryptRecord)
        sRecord = EncryptedRecord(sRecord, vecSessionKey.data());

    Bytes vecMsg;
    Put16(vecMsg, answer.u16Version);
    Append(vecMsg, vecTicketIV);
    Put16(vecMsg, answer.u16PlaintextSize);
    Put16(vecMsg, static_cast<uint32_t>(sEncrypted.size()));
    Append(vecMsg, sEncrypted);
    Put16(vecMsg, static_cast<uint32_t>(vecServerPart.size()));
    Append(vecMsg, vecServerPart);
    Put32(vecMsg, static_cast<uint32_t>(sRecord.size()));
    Append(vecMsg, sRecord);
    uint8_t au8Mac[20];
    // Covers everything from the version to the end of the record, so the message must be complete
    // here. The MAC is appended afterwards and does not cover itself.
    Zarn::HMACSHA1(vecSessionKey.data(), 16, vecMsg.data(), vecMsg.size(), au8Mac);
    // Changes one bit, so the message stays readable and only the MAC check can fail.
    if (answer.bBadMac)
        au8Mac[7] ^= 0x40;
    vecMsg.insert(vecMsg.end(), au8Mac, au8Mac + 20);

    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SPeerSession peerSession;
        peerSession.sAccount = sAccount;
        peerSession.sUser = sUser;
        peerSession.vecSessionKey = vecSessionKey;
        peerSession.u32ExternalAddr = u32External;
        peerSession.u32LocalAddr = u32Local;
        peerSession.u64ValidUntil = u64ValidUntil;
        // Stored before the answer goes out, because the client may present the ticket on a new
        // connection as soon as it has it.
        Store(session.State()).mapSessions[vecServerPart] = peerSession;
    }
    // The size counts the message with its 20-byte MAC.
    Put32(vecReply, static_cast<uint32_t>(vecMsg.size()));
    Append(vecReply, vecMsg);
    return session.Answer(eAtFinalReply, vecReply);
}

// ---------------------------------------------------------------------------------------------
// Ticket-protected requests.
//   u16 P+E+43 | cmd | u16 P | server part | IV | u16 T | u16 E | authenticator | MAC over [3, 25+P+E)
//   authenticator: u16 L1 (LE) | account | u16 L2 (LE) | user | masked time | chunks
// Returns the session when the envelope holds together; records every deviation.
bool OpenEnvelope(CSession& session, SPeerSession* pSession, Bytes* pvecChunks)
{
    // Offsets count from the length field: P at 3, server part at 5, IV at 5+P, T at 21+P, E at
    // 23+P, authenticator at 25+P, MAC at 25+P+E. The size checks run in the order in which the
    // fields are needed, so no size is read before its bytes are known to be there.
    const Bytes& vecRequest = session.Record().vecRequest;
    if (vecRequest.size() < 5)
    {
        session.Deviation("ticket request shorter than its fixed fields");
        return false;
    }
    const uint16_t u16P = Get16(vecRequest, 3);
    if (vecRequest.size() < 25u + u16P)
    {
        session.Deviation("ticket request: server part runs past the request");
        return false;
    }
    const Bytes vecServerPart(vecRequest.begin() + 5, vecRequest.begin() + 5 + u16P);
    const uint8_t* pIV = vecRequest.data() + 5 + u16P;
    const uint16_t u16T = Get16(vecRequest, 21 + u16P);
    const uint16_t u16E = Get16(vecRequest, 23 + u16P);
    // 25 fixed bytes and the 20-byte MAC make 45. With P = 16 and E = 48 the request has 109
    // bytes, and its length field says 107. This exact match keeps the MAC and decryption below
    // inside the request.
    if (vecRequest.size() != 45u + u16P + u16E)
    {
        session.Deviation("ticket request: size does not match P and E");
        return false;
    }
    if (Get16(vecRequest, 0) != u16P + u16E + 43)
        session.Deviation("ticket request: bad length field");
    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        // The session is looked up by the raw bytes of the server part and copied out, since a
        // command on another connection may erase the entry once the lock is gone. The copy is
        // filled in before the later checks, so callers may use it only when the result is true.
        auto it = store.mapSessions.find(vecServerPart);
        if (it == store.mapSessions.end())
        {
            session.Deviation("ticket request: unknown server part");
            return false;
        }
        *pSession = it->second;
    }
    uint8_t au8Mac[20];
    // Starts at the P field and runs to the end of the authenticator: 25+P+E less the 3 skipped
    // bytes is 22+P+E. It is checked before anything is decrypted.
    Zarn::HMACSHA1(pSession->vecSessionKey.data(), 16, vecRequest.data() + 3, 22u + u16P + u16E, au8Mac);
    if (memcmp(au8Mac, vecRequest.data() + 25 + u16P + u16E, 20) != 0)
    {
        session.Deviation("ticket request: bad MAC");
        return false;
    }
    std::string sPlain;
    if (!Zarn::DecryptAES128CBC(pSession->vecSessionKey.data(), pIV, vecRequest.data() + 25 + u16P, u16E, sPlain))
    {
        session.Deviation("ticket request: authenticator does not decrypt");
        return false;
    }
    const Bytes vecPlain = ToBytes(sPlain);
    // Only recorded: the parsing below goes by the decrypted size and not by T.
    if (vecPlain.size() != u16T)
        session.Deviation("ticket request: authenticator size differs from T");
    size_t uAt = 0;
    std::string asNames[2];
    for (int n = 0; n < 2; ++n)
    {
        // The first half makes sure that the two size bytes exist before the second half reads
        // them.
        if (vecPlain.size() < uAt + 2 || vecPlain.size() < uAt + 2 + GetLE16(vecPlain, uAt))
        {
            session.Deviation("ticket request: authenticator names run past its end");
            return false;
        }
        const uint16_t u16Len = GetLE16(vecPlain, uAt);
        asNames[n].assign(vecPlain.begin() + uAt + 2, vecPlain.begin() + uAt + 2 + u16Len);
        // Moves past the size and the name: a 5-byte name takes 7 bytes. After both rounds uAt is
        // where the masked time begins.
        uAt += 2u + u16Len;
    }
    if (asNames[0] != pSession->sAccount || asNames[1] != pSession->sUser)
        session.Deviation("ticket request: names differ from the ticket's");
    if (vecPlain.size() < uAt + 8)
    {
        session.Deviation("ticket request: no masked time");
        return false;
    }
    uint8_t au8Digest[20];
    // Uses the addresses stored at logon, not those of this connection, because the ticket was
    // issued for them.
    Zarn::ClientIPAddrDigest(pSession->u32ExternalAddr, pSession->u32LocalAddr, au8Digest);
    uint8_t au8Time[8];
    for (int i = 0; i < 8; ++i)
        au8Time[i] = static_cast<uint8_t>(vecPlain[uAt + i] ^ au8Digest[i]);
    // Both times become signed before the subtraction, so a client clock that is behind gives a
    // negative skew. The limit is 300000000 microseconds, 5 minutes either way. PeerNow locks
    // StateMutex, which is free here.
    const int64_t i64Skew = static_cast<int64_t>(GetLE64(au8Time)) - static_cast<int64_t>(PeerNow(session));
    if (i64Skew > 300000000LL || i64Skew < -300000000LL)
    {
        // An authenticator that does not prove the present (a time left unmasked, or masked
        // with the addresses in the wrong order) is refused like a forged one.
        session.Deviation("ticket request: masked time is not the present");
        return false;
    }
    // Whatever follows the time is the command's own data, possibly empty. Each command checks its
    // size.
    pvecChunks->assign(vecPlain.begin() + uAt + 8, vecPlain.end());
    return true;
}

// Serves commands 3 and 4, which both answer with a single byte that the test can set. Command 3
// also removes the account.
bool ResultCommand(CSession& session, const Bytes& vecBody)
{
    SPeerSession peerSession;
    Bytes vecChunks;
    if (!OpenEnvelope(session, &peerSession, &vecChunks))
        return false;
    if (!vecChunks.empty())
        session.Deviation("ticket request: unexpected data chunks");
    uint8_t u8Answer = 1;
    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        if (vecBody[0] == 3)
        {
            u8Answer = store.u8DeleteAnswer;
            // An answer of 0 stands for a refusal, so the account stays.
            if (u8Answer != 0)
                store.mapAccounts.erase(peerSession.sAccount);
        }
        else
        {
            u8Answer = store.u8LogoutAnswer;
        }
        // Any nonzero answer ends all sessions of the account, not just the one whose ticket was
        // shown; later requests with their tickets meet an unknown server part.
        if (u8Answer != 0)
        {
            for (auto it = store.mapSessions.begin(); it != store.mapSessions.end();)
                it = it->second.sAccount == peerSession.sAccount ? store.mapSessions.erase(it) : std::next(it);
        }
    }
    return session.Answer(eAtReply, Bytes(1, u8Answer));
}

bool RecordCommand(CSession& session, const Bytes& vecBody)
{
    SPeerSession peerSession;
    Bytes vecChunks;
    if (!OpenEnvelope(session, &peerSession, &vecChunks))
        return false;
    const uint8_t u8Command = vecBody[0];
    // Commands 5 and 6 carry a subscription id; command 9 comes without data and just asks for the
    // record.
    const bool bWithId = u8Command == 5 || u8Command == 6;
    if (vecChunks.size() != (bWithId ? 4u : 0u))
        session.Deviation("ticket request: data chunks of the wrong size");
    std::string sRecord;
    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        auto it = store.mapAccounts.find(peerSession.sAccount);
        if (it == store.mapAccounts.end())
        {
            session.Deviation("ticket request for an account the peer does not hold");
            return false;
        }
        // A chunk of the wrong size was only recorded above, so it is tested again here. The
        // record is then returned without a change.
        if (bWithId && vecChunks.size() == 4)
        {
            // Low byte first: 05 00 00 00 is id 5. The top byte is widened before its shift,
            // because shifted as an int a value of 0x80 or more would reach the sign bit.
            const uint32_t u32Id = vecChunks[0] | (vecChunks[1] << 8) | (vecChunks[2] << 16) |
                                   (static_cast<uint32_t>(vecChunks[3]) << 24);
            if (u8Command == 5)
                it->second.setSubscriptions.insert(u32Id);
            else
                it->second.setSubscriptions.erase(u32Id);
        }
        // Built after the change, so the client sees the subscription already added or removed.
        sRecord = SizedRecord(it->second, store.u32RecordReplySize);
        if (store.bEncryptRecordReplies)
            sRecord = EncryptedRecord(sRecord, peerSession.vecSessionKey.data());
    }
    Bytes vecReply;
    // The size is that of the form sent, encrypted or plain.
    Put32(vecReply, static_cast<uint32_t>(sRecord.size()));
    Append(vecReply, sRecord);
    return session.Answer(eAtReply, vecReply);
}

// ---------------------------------------------------------------------------------------------
// Command 10, content tickets. The envelope carries one chunk: the application id (4 bytes LE).
//   answer: u16 N | N times ( u16 S | message )
//   message: u16 version | IV | u16 38 | u16 E | client part (E) | u16 R | server part (R) |
//            HMAC-SHA1 keyed with the content session key over everything before it
//   client part, deciphered: session key (16) | creation (8 LE) | valid until (8 LE) |
//            server address (4, socket form) | port (2 LE)
bool ContentTickets(CSession& session, const Bytes& vecBody)
{
    // Builds one ticket message per content server, each with its own session key, server part and
    // IV, and keeps a copy of what was issued for tests to compare.
    SPeerSession peerSession;
    Bytes vecChunks;
    if (!OpenEnvelope(session, &peerSession, &vecChunks))
        return false;
    // Ends the exchange here, since without exactly 4 bytes there is no application id to issue
    // for.
    if (vecChunks.size() != 4)
    {
        session.Deviation("command 10: the data chunk is not the 4-byte application id");
        return false;
    }
    const uint32_t u32AppId = vecChunks[0] | (vecChunks[1] << 8) | (vecChunks[2] << 16) |
                              (static_cast<uint32_t>(vecChunks[3]) << 24);
    STicketGrantingAnswer answer;
    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        ++store.uTicketRequests;
        // Copied under the lock because the server list is changed below for this answer only.
        answer = store.ticketGranting;
    }
    if (answer.vecServers.empty())
    {
        SContentServerAddr server;
        const uint8_t au8Loopback[4] = {127, 0, 0, 1};
        // Copies the octets in order, which is the socket form that u32Addr uses.
        memcpy(&server.u32Addr, au8Loopback, 4);
        server.u16Port = 27030;
        answer.vecServers.push_back(server);
    }
    // Comes after the default server was filled in, so the list ends up empty and the answer is
    // just N = 0.
    if (answer.bNoTickets)
        answer.vecServers.clear();
    const uint64_t u64Now = PeerNow(session);

    Bytes vecReply;
    Put16(vecReply, static_cast<uint32_t>(answer.vecServers.size()));
    std::vector<SIssuedContentTicket> vecIssued;
    for (size_t uMsg = 0; uMsg < answer.vecServers.size(); ++uMsg)
    {
        SIssuedContentTicket issued;
        issued.u32AppId = u32AppId;
        issued.sAccountName = peerSession.sAccount;
        issued.sUserName = peerSession.sUser;
        issued.u32ClientExternalIPAddr = peerSession.u32ExternalAddr;
        issued.u32ClientLocalIPAddr = peerSession.u32LocalAddr;
        issued.vecSessionKey = RandomBytes(16);
        issued.vecServerPart = RandomBytes(answer.u16ServerPartSize);
        issued.u64CreationTime = u64Now + answer.i64CreationOffset;
        issued.u64ValidUntilTime = issued.u64CreationTime + answer.i64Validity;
        issued.server = answer.vecServers[uMsg];

        // The client part adds up to 16 + 8 + 8 + 4 + 2 = 38 bytes.
        Bytes vecPlain = issued.vecSessionKey;
        PutLE64(vecPlain, issued.u64CreationTime);
        PutLE64(vecPlain, issued.u64ValidUntilTime);
        const uint8_t* pAddr = reinterpret_cast<const uint8_t*>(&issued.server.u32Addr);
        vecPlain.insert(vecPlain.end(), pAddr, pAddr + 4);
        // Low byte first: port 27030 is 0x6996 and goes out as 96 69.
        vecPlain.push_back(static_cast<uint8_t>(issued.server.u16Port));
        vecPlain.push_back(static_cast<uint8_t>(issued.server.u16Port >> 8));
        // Cuts the plaintext or extends it with filler to the length the test set, whatever was
        // put in above.
        vecPlain.resize(answer.u16PlainLength, 0x5A);
        const Bytes vecIV = RandomBytes(16);
        const Bytes vecWrongKey = RandomBytes(16);
        const uint8_t* pKey = answer.bWrongUserKey ? vecWrongKey.data() : peerSession.vecSessionKey.data();
        std::string sEncrypted = Zarn::EncryptAES128CBC(pKey, vecIV.data(), vecPlain.data(), vecPlain.size());
        if (answer.u16EncryptedSize != 0 && answer.u16EncryptedSize != sEncrypted.size())
        {
            if (answer.u16EncryptedSize % 16 == 0 && answer.u16EncryptedSize > sEncrypted.size())
            {
                Bytes vecLonger = vecPlain;
                // One block is left for the padding: for a wanted size of 64 the plaintext becomes
                // 48 bytes, and its padding fills the fourth block.
                vecLonger.resize(answer.u16EncryptedSize - 16, 0x5A);
                sEncrypted = Zarn::EncryptAES128CBC(pKey, vecIV.data(), vecLonger.data(), vecLonger.size());
            }
            else
            {
                sEncrypted.resize(answer.u16EncryptedSize, '\x33');
            }
        }

        Bytes vecMsg;
        Put16(vecMsg, answer.u16Version);
        Append(vecMsg, vecIV);
        Put16(vecMsg, answer.u16PlaintextSize);
        Put16(vecMsg, static_cast<uint32_t>(sEncrypted.size()));
        Append(vecMsg, sEncrypted);
        Put16(vecMsg, static_cast<uint32_t>(issued.vecServerPart.size()));
        Append(vecMsg, issued.vecServerPart);
        uint8_t au8Mac[20];
        // Keyed with the new content session key and not the user's, so the client must decipher
        // the client part before it can check the message.
        Zarn::HMACSHA1(issued.vecSessionKey.data(), 16, vecMsg.data(), vecMsg.size(), au8Mac);
        vecMsg.insert(vecMsg.end(), au8Mac, au8Mac + 20);
        // Flipped after the MAC was made, so the two no longer agree. The offset may also fall
        // inside the MAC itself; one beyond the message changes nothing.
        if (static_cast<int>(uMsg) == answer.iFlipMsg && answer.uFlipOffset < vecMsg.size())
            vecMsg[answer.uFlipOffset] ^= 0x01;
        // The announced size and the bytes sent change together: a 120-byte message with a delta
        // of -20 is announced and sent as 100 bytes. The messages after it therefore still start
        // where the client expects them.
        const int64_t i64Announced = static_cast<int64_t>(vecMsg.size()) + answer.i32MsgSizeDelta;
        if (i64Announced < 0 || i64Announced > 0xFFFF)
        {
            session.Deviation("command 10: a size delta the u16 cannot carry");
            return false;
        }
        vecMsg.resize(static_cast<size_t>(i64Announced), 0);
        Put16(vecReply, static_cast<uint32_t>(vecMsg.size()));
        Append(vecReply, vecMsg);
        vecIssued.push_back(issued);
    }
    {
        // Stored before the answer is sent, so the tickets are on record by the time a client can
        // use them.
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        store.vecIssuedContentTickets.insert(store.vecIssuedContentTickets.end(), vecIssued.begin(), vecIssued.end());
    }
    return session.Answer(eAtReply, vecReply);
}

// ---------------------------------------------------------------------------------------------
// Command 11: 00 15 0b | digest (20). Answer: u32 size [ | blob ]; no acknowledgement after 0.
bool SerializedBlob(CSession& session, const Bytes& vecBody)
{
    const Bytes& vecRequest = session.Record().vecRequest;
    session.Expect("command 11 request", vecRequest, 0, HexBytes("00 15 0b"));
    // Three bytes of prefix and command and a 20-byte digest.
    if (vecRequest.size() != 23)
    {
        session.Deviation("command 11 request is not 23 bytes");
        return false;
    }
    const Bytes vecDigest(vecRequest.begin() + 3, vecRequest.end());
    Bytes vecBlob;
    {
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        // A client that already has the current blob sends its digest, and vecBlob stays empty.
        // The answer is then only a size of 0.
        if (store.vecBlobDigest != vecDigest)
            vecBlob = store.vecBlob;
    }
    Bytes vecReply;
    Put32(vecReply, static_cast<uint32_t>(vecBlob.size()));
    Append(vecReply, vecBlob);
    if (!session.Answer(eAtReply, vecReply))
        return false;
    if (!vecBlob.empty())
        return true;
    // Nothing follows an empty answer: the client closes.
    Bytes vecAfter;
    // Here the read is expected to fail. Returning false afterwards keeps Run from waiting for an
    // acknowledgement that this case does not have.
    if (session.Read(1, vecAfter))
        session.Deviation("the client sent bytes after an empty command 11 answer");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Command 1, account creation.
//   request: 00 01 01
//   answer:  u16 K | server key (DER) | u16 G | master-key signature over the key
//   client:  u16 C+R+26 | u16 C | RSA-OAEP(AES key) | u32 R | record ('E' form) | MAC over [2, 8+C+R)
//   answer:  created (1 byte)
struct CServerKey
{
    CryptoPP::RSA::PrivateKey m_Private;
    // The public key with its algorithm identifier, as DEREncode writes it.
    std::string m_sX509;
    // The bare modulus and exponent, as DEREncodePublicKey writes them; sent in place of the other
    // form when bPkcs1ServerKey is set.
    std::string m_sPkcs1;
};

const CServerKey& ServerKey()
{
    static std::once_flag s_Once;
    static CServerKey s_Key;
    // The key is made once for the process, on first use. Sessions that arrive meanwhile wait
    // until it is ready, and the key can then be shared without a lock because it no longer
    // changes.
    std::call_once(s_Once, [] {
        s_Key.m_Private.Initialize(PeerRandom(), 1024, 17);
        CryptoPP::RSA::PublicKey publicKey(s_Key.m_Private);
        CryptoPP::StringSink x509(s_Key.m_sX509);
        publicKey.DEREncode(x509);
        CryptoPP::StringSink pkcs1(s_Key.m_sPkcs1);
        publicKey.DEREncodePublicKey(pkcs1);
    });
    return s_Key;
}

std::string MasterSignature(const std::string& sData)
{
    // The key file holds a PKCS #1 RSAPrivateKey (what openssl writes for an RSA key in DER).
    CryptoPP::RSA::PrivateKey master;
    CryptoPP::StringSource source(TestMasterPrivateKeyBytes(), TestMasterPrivateKeySize(), true);
    // Decodes the inner key structure directly, because the bytes have no PKCS #8 wrapping around
    // them.
    master.BERDecodePrivateKey(source, false, TestMasterPrivateKeySize());
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA1>::Signer signer(master);
    std::string sSignature;
    // The source runs all data through the filters in its constructor, so the signature is
    // complete when the statement ends. It also deletes the filter and sink made with new, but not
    // the string.
    CryptoPP::StringSource(sData, true, new CryptoPP::SignerFilter(PeerRandom(), signer, new CryptoPP::StringSink(sSignature)));
    return sSignature;
}

// Numbered fields have 4-byte names, low byte first: id 10 is 0a 00 00 00.
Bytes IdName(uint32_t uId)
{
    return Bytes{static_cast<uint8_t>(uId), static_cast<uint8_t>(uId >> 8), static_cast<uint8_t>(uId >> 16),
                 static_cast<uint8_t>(uId >> 24)};
}

// Whether a plain image holds exactly the numbered fields, in this order; the data of each
// goes to pvecData.
bool FieldsInOrder(const Bytes& vecImage, const std::vector<uint32_t>& vecIds, std::vector<Bytes>* pvecData)
{
    std::vector<std::pair<Bytes, Bytes>> vecFields;
    // Comparing the counts rejects extra and missing fields and keeps the index below in range for
    // both lists.
    if (!PlainFields(vecImage.data(), vecImage.size(), &vecFields) || vecFields.size() != vecIds.size())
        return false;
    pvecData->clear();
    for (size_t u = 0; u < vecIds.size(); ++u)
    {
        if (vecFields[u].first != IdName(vecIds[u]))
            return false;
        pvecData->push_back(vecFields[u].second);
    }
    return true;
}

// The new account's record as the table lays it out: the top record's fields 0, 1, 10, 2, 9,
// 5, 6, 7, 8 in that order, one password record (fields 1, 2) and one user record (fields 2,
// 1, 3), both under the user's name. Records a deviation for the first departure.
bool CheckCreatedRecordLayout(CSession& session, const Bytes& vecPlain)
{
    std::vector<Bytes> vecTop;
    if (!FieldsInOrder(vecPlain, {0, 1, 10, 2, 9, 5, 6, 7, 8}, &vecTop))
    {
        session.Deviation("account creation: the record's fields are not 0, 1, 10, 2, 9, 5, 6, 7, 8 in this order");
        return false;
    }
    // vecTop follows the order of the list above, not the ids: index 5 holds field 5 and index 6
    // holds field 6. The references stay good because vecTop outlives the table.
    const struct
    {
        const Bytes& vecChild;
        std::vector<uint32_t> vecIds;
        const char* szWhat;
    } aChildren[] = {
        {vecTop[5], {1, 2}, "account creation: the password record's fields are not 1, 2 in this order"},
        {vecTop[6], {2, 1, 3}, "account creation: the user record's fields are not 2, 1, 3 in this order"},
    };
    for (const auto& child : aChildren)
    {
        std::vector<std::pair<Bytes, Bytes>> vecUsers;
        std::vector<Bytes> vecData;
        // Two levels deep: the child image must hold exactly one entry, and that entry's data is
        // itself an image with the numbered fields.
        if (!PlainFields(child.vecChild.data(), child.vecChild.size(), &vecUsers) || vecUsers.size() != 1 ||
            !FieldsInOrder(vecUsers[0].second, child.vecIds, &vecData))
        {
            session.Deviation(child.szWhat);
            return false;
        }
    }
    return true;
}

bool CreateAccount(CSession& session, const Bytes& vecBody)
{
    session.Expect("command 1 request", session.Record().vecRequest, 0, HexBytes("00 01 01"));
    bool bPkcs1 = false;
    bool bBadSignature = false;
    uint8_t u8Answer = 1;
    {
        // The settings are copied out, as making the key and the signature and waiting for the
        // client all happen without the lock.
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        bPkcs1 = store.bPkcs1ServerKey;
        bBadSignature = store.bBadKeySignature;
        u8Answer = store.u8CreateAnswer;
    }
    const CServerKey& key = ServerKey();
    const std::string sKey = bPkcs1 ? key.m_sPkcs1 : key.m_sX509;
    // Signed over exactly the bytes sent, so each of the two key forms has a signature of its own.
    std::string sSignature = MasterSignature(sKey);
    if (bBadSignature)
        sSignature[5] = static_cast<char>(sSignature[5] ^ 0x01);
    Bytes vecAnswer;
    Put16(vecAnswer, static_cast<uint32_t>(sKey.size()));
    Append(vecAnswer, sKey);
    Put16(vecAnswer, static_cast<uint32_t>(sSignature.size()));
    Append(vecAnswer, sSignature);
    if (!session.Answer(eAtReply, vecAnswer))
        return false;

    Bytes vecPrefix;
    if (!session.Read(2, vecPrefix))
        return false;
    const uint16_t u16Length = Get16(vecPrefix, 0);
    Bytes vecMsg;
    // 26 bytes are the fixed part: 2 for C, 4 for R and 20 for the MAC.
    if (u16Length < 26 || !session.Read(u16Length, vecMsg))
    {
        session.Deviation("account creation message: bad length");
        return false;
    }
    const uint16_t u16C = Get16(vecMsg, 0);
    // Makes sure that R, which sits right after the wrapped key, can be read.
    if (vecMsg.size() < 6u + u16C + 20)
    {
        session.Deviation("account creation message: wrapped key runs past the message");
        return false;
    }
    const uint32_t u32R = Get32(vecMsg, 2 + u16C);
    // With a 128-byte wrapped key and a record of 400 bytes the message must have 26 + 128 + 400 =
    // 554.
    if (vecMsg.size() != 26u + u16C + u32R)
    {
        session.Deviation("account creation message: size does not match C and R");
        return false;
    }
    SCreatedAccount created;
    created.bSeen = true;
    created.vecWrappedKey.assign(vecMsg.begin() + 2, vecMsg.begin() + 2 + u16C);
    created.vecRecordImage.assign(vecMsg.begin() + 6 + u16C, vecMsg.begin() + 6 + u16C + u32R);

    CryptoPP::RSAES_OAEP_SHA_Decryptor decryptor(key.m_Private);
    std::string sAesKey;
    try
    {
        CryptoPP::StringSource(ToString(created.vecWrappedKey), true,
                               new CryptoPP::PK_DecryptorFilter(PeerRandom(), decryptor, new CryptoPP::StringSink(sAesKey)));
    }
    catch (const CryptoPP::Exception&)
    {
        // The key string is then not 16 bytes long, so the block below keeps what arrived and
        // answers 0.
        session.Deviation("account creation: wrapped key does not decrypt");
    }
    created.vecAesKey = ToBytes(sAesKey);
    if (sAesKey.size() != 16)
    {
        session.Deviation("account creation: wrapped key is not 16 bytes");
        {
            std::lock_guard<std::mutex> lock(session.StateMutex());
            Store(session.State()).lastCreated = created;
        }
        return session.Answer(eAtFinalReply, Bytes(1, 0));
    }
    // What the client got wrong is refused: the account is not made and the answer is 0.
    bool bSound = true;
    uint8_t au8Mac[20];
    // Covers the message from C to the end of the record, 6+C+R bytes; the length prefix was read
    // separately and is not part of it.
    Zarn::HMACSHA1(reinterpret_cast<const uint8_t*>(sAesKey.data()), 16, vecMsg.data(), 6u + u16C + u32R, au8Mac);
    if (memcmp(au8Mac, vecMsg.data() + 6 + u16C + u32R, 20) != 0)
    {
        session.Deviation("account creation: bad MAC");
        bSound = false;
    }
    // The second byte of an image names its form: 'E' here, while PlainFields takes only 'P'.
    if (created.vecRecordImage.size() < 2 || created.vecRecordImage[1] != 'E')
    {
        session.Deviation("account creation: the record is not in the encrypted form");
        bSound = false;
    }

    SPeerAccount account;
    // Runs even when a check above has failed, so that the kept copy shows as much of the record
    // as can be read.
    try
    {
        Zarn::CSubscriberAccountRecord record(common::CMultiFieldBlob::eCopyImmediately, created.vecRecordImage.data(),
                                              u32R, reinterpret_cast<const uint8_t*>(sAesKey.data()), 0, nullptr, 0);
        {
            // The order the fields were added in, as the decrypted image keeps it.
            record.SetAutoPreprocessPlaintext();
            uint32_t uPlainSize = 0;
            const uint8_t* pPlain = record.GetSerializedVersion(&uPlainSize);
            if (!CheckCreatedRecordLayout(session, Bytes(pPlain, pPlain + uPlainSize)))
                bSound = false;
        }
        created.sAccountName = record.GetFieldDataAsCStringById(Zarn::CSubscriberAccountRecord::eUniqueAccountName);
        uint32_t uSize = 0;
        const uint8_t* pTime = record.GetFieldData(Zarn::CSubscriberAccountRecord::eAccountCreationTime, &uSize);
        created.u64CreationTime = GetLE64(pTime);
        pTime = record.GetFieldData(Zarn::CSubscriberAccountRecord::eLastRecalcDerivedSubscribedAppsTime, &uSize);
        created.u64LastRecalcTime = GetLE64(pTime);
        // A null pointer from the lookup means that the optional billing record is absent.
        created.bHasBilling =
            record.GetFieldData(Zarn::CSubscriberAccountRecord::eOptionalAccountBillingInfoRecord, &uSize) != nullptr;
        {
            common::CMultiFieldBlob users(&record, Zarn::CSubscriberAccountRecord::eAccountUsersRecord, 1, nullptr);
            created.uNumUsers = users.GetNumFields();
            common::CMultiFieldBlob::index_iterator itUser = users.begin();
            created.sUserName = itUser.GetStringFieldName();
            common::CMultiFieldBlob user(itUser, 4, nullptr);
            const uint8_t* pType = user.GetFieldData(Zarn::CAccountUserRecord::eUserType, &uSize);
            created.u16UserType = static_cast<uint16_t>(pType[0] | (pType[1] << 8));
            common::CMultiFieldBlob rights(&user, Zarn::CAccountUserRecord::eUserAppAccessRightsRecord, 1, nullptr);
            created.uNumAccessRights = rights.GetNumFields();
        }
        {
            common::CMultiFieldBlob passwords(&record, Zarn::CSubscriberAccountRecord::eAccountUserPasswordsRecord, 1, nullptr);
            common::CMultiFieldBlob password(passwords.begin(), 3, nullptr);
            const uint8_t* pDigest = password.GetFieldData(Zarn::CAccountUserPasswordRecord::eSaltedPassphraseDigest, &uSize);
            // Takes the size the record gives; the test for 20 bytes comes below, before the
            // account is stored.
            account.vecDigest.assign(pDigest, pDigest + uSize);
            const uint8_t* pSalt = password.GetFieldData(Zarn::CAccountUserPasswordRecord::ePassphraseSalt, &uSize);
            account.vecSalt.assign(pSalt, pSalt + uSize);
        }
    }
    catch (const std::exception& e)
    {
        session.Deviation(std::string("account creation: the record does not read: ") + e.what());
        bSound = false;
    }
    {
        // One lock covers the test for a taken name and the insertion, so two sessions cannot both
        // create the same account.
        std::lock_guard<std::mutex> lock(session.StateMutex());
        SAccountStore& store = Store(session.State());
        store.lastCreated = created;
        // Overrides the answer the test set, so a faulty record is refused even when the store
        // says to accept.
        if (!bSound || created.sAccountName.empty() || account.vecDigest.size() != 20)
            u8Answer = 0;
        // A name that is taken stays with its account.
        if (store.mapAccounts.count(created.sAccountName) != 0)
            u8Answer = 0;
        if (u8Answer != 0)
        {
            account.sName = created.sAccountName;
            account.u64CreationTime = created.u64CreationTime;
            store.mapAccounts[account.sName] = account;
        }
    }
    return session.Answer(eAtFinalReply, Bytes(1, u8Answer));
}

} // namespace

// Makes the salt and digest as a client would, so that Logon can check a proof against them. A
// name already present is replaced. It takes no lock itself, and the time comes from SystemNow
// because PeerNow would lock the mutex that WithAccounts holds.
void SAccountStore::AddAccount(const std::string& sName, const std::string& sPassphrase)
{
    SPeerAccount account;
    account.sName = sName;
    account.vecSalt = RandomBytes(8);
    account.vecDigest.resize(20);
    Zarn::SaltedPassphraseDigest(account.vecSalt.data(), sPassphrase, account.vecDigest.data());
    account.u64CreationTime = SystemNow() + i64ClockOffset;
    mapAccounts[sName] = account;
}

// Splits a plain image into name and data pairs. The 10-byte header has 1, 'P' and the used size,
// low byte first, at offset 2; each field then has a 2-byte name size, a 4-byte data size, the
// name and the data. False may leave some fields in the output.
bool PlainFields(const uint8_t* p, size_t uSize, std::vector<std::pair<Bytes, Bytes>>* pvecFields)
{
    pvecFields->clear();
    if (uSize < 10 || p[0] != 1 || p[1] != 'P')
        return false;
    const uint32_t uUsed = static_cast<uint32_t>(p[2] | (p[3] << 8) | (p[4] << 16)) | (static_cast<uint32_t>(p[5]) << 24);
    // The used size counts the header, so 10 is an image without fields. Bytes after the used size
    // are ignored.
    if (uUsed < 10 || uUsed > uSize)
        return false;
    size_t uAt = 10;
    while (uAt < uUsed)
    {
        if (uUsed - uAt < 6)
            return false;
        const size_t uName = p[uAt] | (p[uAt + 1] << 8);
        const size_t uData = static_cast<size_t>(p[uAt + 2] | (p[uAt + 3] << 8) | (p[uAt + 4] << 16)) |
                             (static_cast<size_t>(p[uAt + 5]) << 24);
        uAt += 6;
        // Compares by subtraction, so large sizes cannot overflow a sum. The second difference is
        // taken only when the name is known to fit.
        if (uUsed - uAt < uName || uUsed - uAt - uName < uData)
            return false;
        pvecFields->emplace_back(Bytes(p + uAt, p + uAt + uName), Bytes(p + uAt + uName, p + uAt + uName + uData));
        uAt += uName + uData;
    }
    return true;
}

// The function runs with StateMutex held, so it must not call back into anything that locks it,
// such as SetExternalAddr, or it would wait for itself.
void WithAccounts(CPeer& peer, const std::function<void(SAccountStore&)>& fn)
{
    std::lock_guard<std::mutex> lock(peer.StateMutex());
    fn(Store(peer.State()));
}

// A fault of the peer's own ends the exchange and shows in the record, not as a silent close.
PFNCommand Guarded(bool (*pfnCommand)(CSession&, const Bytes&))
{
    return [pfnCommand](CSession& session, const Bytes& vecBody) {
        try
        {
            return pfnCommand(session, vecBody);
        }
        catch (const std::exception& e)
        {
            session.Deviation(std::string("peer fault: ") + e.what());
            // False makes Run return at once instead of waiting for an acknowledgement.
            return false;
        }
    };
}

// Commands that share a handler are told apart in it by vecBody[0], so adding a command to one of
// them means checking its branches too.
void AddAccountCommands(CCommandTable& table)
{
    table.Add(1, Guarded(&CreateAccount));
    table.Add(2, Guarded(&Logon));
    table.Add(3, Guarded(&ResultCommand));
    table.Add(4, Guarded(&ResultCommand));
    table.Add(5, Guarded(&RecordCommand));
    table.Add(6, Guarded(&RecordCommand));
    table.Add(9, Guarded(&RecordCommand));
    table.Add(10, Guarded(&ContentTickets));
    table.Add(11, Guarded(&SerializedBlob));
}

} // namespace tavonpeer
