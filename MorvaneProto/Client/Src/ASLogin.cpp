/*
 * Logs a user on and turns the server's answer into a client ticket and a stripped account record.
 * The passphrase itself is not sent: its salted digest supplies a key, which encrypts a proof made
 * of the masked time and the local address. The first reply holds a status and the server's clock;
 * on success a longer message follows, whose client part that same key opens to give the session
 * key. That session key checks the MAC over the message and is then used to read the account
 * record. The handshake must come first, because the address globals are read after it.
 */
#include "MorvaneProto/Client/Src/ASLogin.h"

#include "Common/Misc/Assert.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockHelperFunctions.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"

#include <cryptopp/secblock.h>

#include <cstring>
#include <stdexcept>

namespace {

const uint32_t cuLogonBufferSize = 1024;
const uint8_t cu8LogonCommand = 2;
// The masked time followed by the 4 bytes of the local address.
const uint32_t cuLogonProofPlaintextSize = 12;

// The decrypted client-readable part: session key, creation time, valid-until time.
const uint32_t cuOfstSessionKey = 0;
const uint32_t cuOfstCreationTime = 16;
const uint32_t cuOfstValidUntilTime = 24;

// Returns 32 bits so that the caller can add two sizes without wrapping; the largest sum, 65535 +
// 65535 + 5, is 131075.
uint32_t Wire16(const std::string& s)
{
    if (s.size() > 0xFFFF)
        throw std::runtime_error("ASLogin(): name longer than 65535 bytes");
    return static_cast<uint32_t>(s.size());
}

} // namespace

CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket>
ASLogin(const std::string& sAccountName, const std::string& sUserName, const std::string& sPassphrase,
        BSL::CTime* pReceiveServerClock, int64_t* pReceiveClientClockSkewTolerance,
        CMallocedBlock* pmbReceiveStrippedDownSerializedAccountRecord)
{
    ASSERT_PRE_CONDITION("Valid pReceiveServerClock", pReceiveServerClock != nullptr);
    ASSERT_PRE_CONDITION("Valid pReceiveClientClockSkewTolerance", pReceiveClientClockSkewTolerance != nullptr);
    ASSERT_PRE_CONDITION("Valid pmbReceiveStrippedDownSerializedAccountRecord",
                         pmbReceiveStrippedDownSerializedAccountRecord != nullptr);
    // Repeats the assertions as a throw, so null outputs are stopped whatever the assertions do in
    // a given build.
    if (pReceiveServerClock == nullptr || pReceiveClientClockSkewTolerance == nullptr ||
        pmbReceiveStrippedDownSerializedAccountRecord == nullptr)
        throw std::logic_error("ASLogin(): null output");
    const uint32_t uAccountNameSize = Wire16(sAccountName);
    const uint32_t uUserNameSize = Wire16(sUserName);
    // Two names can each pass Wire16 and still be too long together: 40000 + 30000 + 5 = 70005.
    // Testing this before ASConnect means that bad names cost no connection.
    if (uAccountNameSize + uUserNameSize + 5 > 0xFFFF)
        throw std::runtime_error("ASLogin(): names too long for one request");

    const SOCKET hSocket = ASConnect();
    CASSocketGuard socketGuard(hSocket);
    ASHandshake(hSocket);

    CWSABUFWrapper wrapper(cuLogonBufferSize, 1);
    // Of the 5, one is the command byte and 4 are left for the framing of the two names.
    wrapper.AppendU16(static_cast<uint16_t>(uAccountNameSize + uUserNameSize + 5));
    wrapper.AppendU8(cu8LogonCommand);
    wrapper.AppendString(sAccountName);
    wrapper.AppendString(sUserName);
    DoBlockingSend(hSocket, &wrapper);

    uint8_t au8Salt[Zarn::cuLogonSaltSize];
    wrapper.PrepareToReceive(sizeof(au8Salt));
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(au8Salt, sizeof(au8Salt));
    wrapper.DoneExtracting();

    // The first 16 bytes of the salted digest are the passphrase key.
    CryptoPP::SecByteBlock passphraseDigest(Zarn::cuSHA1DigestSize);
    Zarn::SaltedPassphraseDigest(au8Salt, sPassphrase, passphraseDigest);
    const uint8_t* pPassphraseKey = passphraseDigest;

    // The globals are copied once, so that the address digest, the proof and the ticket all use
    // the same pair of values.
    const uint32_t u32LocalAddr = g_u32ClientLocalIPAddr;
    const uint32_t u32ExternalAddr = g_u32ClientExternalIPAddrReceivedFromAS;
    uint8_t au8AddrDigest[Zarn::cuSHA1DigestSize];
    Zarn::ClientIPAddrDigest(u32ExternalAddr, u32LocalAddr, au8AddrDigest);
    uint8_t au8Proof[cuLogonProofPlaintextSize];
    Zarn::MaskTime(Zarn::AuthenticationNow(), au8AddrDigest, au8Proof);
    // The local address travels beside the time because the digest that masks the time depends on
    // it.
    memcpy(au8Proof + Zarn::cuMaskedTimeSize, &u32LocalAddr, 4);
    uint8_t au8IV[Zarn::cuAESBlockSize];
    Zarn::AuthenticationRandom().GenerateBlock(au8IV, sizeof(au8IV));
    const std::string sProof = Zarn::EncryptAES128CBC(pPassphraseKey, au8IV, au8Proof, sizeof(au8Proof));

    // The 20 counts the 16-byte IV and the two 2-byte sizes, but not this prefix itself; a 16-byte
    // proof makes it 36.
    wrapper.AppendU16(static_cast<uint16_t>(sProof.size() + 20));
    wrapper.AppendData(au8IV, sizeof(au8IV));
    wrapper.AppendU16(static_cast<uint16_t>(sizeof(au8Proof)));
    wrapper.AppendU16(static_cast<uint16_t>(sProof.size()));
    wrapper.AppendData(sProof.data(), static_cast<uint32_t>(sProof.size()));
    DoBlockingSend(hSocket, &wrapper);

    uint8_t u8Status = 0;
    uint8_t au8ServerClock[8];
    uint8_t au8Tolerance[8];
    // This much arrives whether the logon is accepted or refused; only after an accepted one is
    // there more to receive.
    wrapper.PrepareToReceive(Zarn::cuLogonRefusalReplySize);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&u8Status);
    wrapper.ExtractNext(au8ServerClock, sizeof(au8ServerClock));
    wrapper.ExtractNext(au8Tolerance, sizeof(au8Tolerance));
    wrapper.DoneExtracting();
    // Both outputs are written before the status is looked at, so the caller has the server's
    // clock and tolerance even when an exception follows.
    const BSL::CTime ServerClock = Zarn::ReadTimeBytes(au8ServerClock);
    const int64_t i64Tolerance = Zarn::ReadTimeBytes(au8Tolerance).GetMicroseconds();
    *pReceiveServerClock = ServerClock;
    *pReceiveClientClockSkewTolerance = i64Tolerance;

    // Zero is the refusal. If the clocks differ by more than the tolerance, the exception carries
    // the server's time; a difference exactly equal to the tolerance does not count.
    if (u8Status == 0)
    {
        DoBlockingSendAck(&wrapper, hSocket);
        // The refusal carries no MAC: its clock is reported, never set.
        if (BSL::AbsTimeDelta(Zarn::AuthenticationNow() - ServerClock) > i64Tolerance)
            throw Zarn::CPreauthenticationFailedException(ServerClock, i64Tolerance, false);
        // The clocks agree closely enough here, so the exception names no time.
        throw Zarn::CPreauthenticationFailedException();
    }

    uint32_t uSizeOfTGTMsg = 0;
    wrapper.PrepareToReceive(4);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&uSizeOfTGTMsg);
    wrapper.DoneExtracting();
    // The size comes straight from the wire, so it is bounded before the wrapper is asked to make
    // room for it.
    if (uSizeOfTGTMsg < Zarn::cuMinSizeOfTGTMsg || uSizeOfTGTMsg > Zarn::cuMaxSizeOfTGTMsg)
        throw std::runtime_error("Protocol Error: Bad u32SizeOfTGTMsg");
    wrapper.PrepareToReceive(uSizeOfTGTMsg);
    DoBlockingReceive(hSocket, &wrapper);
    // The server learns that its answer arrived whatever the checks below decide.
    CASAckGuard ackGuard(&wrapper, hSocket);
    // The guard is declared after the socket guard and the wrapper, so it is destroyed before
    // them, while both things it refers to still exist.
    ackGuard.Arm();

    // The whole message stays in the block while it is taken apart; the MAC covers all of it.
    const uint8_t* pMsg = wrapper.GetCurrentExtractionPoint();
    // From here on, the pointers taken with ExtractGap lead into the received message, so nothing
    // may be sent or received through the wrapper until the ticket has been built.
    uint16_t u16VersionNum = 0;
    wrapper.ExtractNext(&u16VersionNum);
    if (u16VersionNum != 0)
        throw std::runtime_error("Incompatible TGT VersionNum");
    uint8_t au8TicketIV[Zarn::cuAESBlockSize];
    wrapper.ExtractNext(au8TicketIV, sizeof(au8TicketIV));
    uint16_t u16SizeOfPlaintextClientReadableTGT = 0;
    wrapper.ExtractNext(&u16SizeOfPlaintextClientReadableTGT);
    if (u16SizeOfPlaintextClientReadableTGT != Zarn::cuSizeOfPlaintextClientReadableTGT)
        throw std::runtime_error("Protocol Error: Bad u16SizeOfPlaintextClientReadableTGT");
    uint16_t u16SizeOfAESEncryptedClientReadableTGT = 0;
    wrapper.ExtractNext(&u16SizeOfAESEncryptedClientReadableTGT);
    if (u16SizeOfAESEncryptedClientReadableTGT < Zarn::cuSizeOfPlaintextClientReadableTGT ||
        u16SizeOfAESEncryptedClientReadableTGT > Zarn::cuMaxSizeOfAESEncryptedClientReadableTGT)
        throw std::runtime_error("FSM: Protocol Error: Bad u16SizeOfAESEncryptedClientReadableTGT");
    const uint8_t* pEncryptedClientReadableTGT = wrapper.ExtractGap(u16SizeOfAESEncryptedClientReadableTGT);
    uint16_t u16SizeOfServerReadableTGT = 0;
    wrapper.ExtractNext(&u16SizeOfServerReadableTGT);
    if (u16SizeOfServerReadableTGT < Zarn::cuMinSizeOfServerReadableTGT ||
        u16SizeOfServerReadableTGT > Zarn::cuMaxSizeOfServerReadableTGT)
        throw std::runtime_error("FSM: Protocol Error: Bad u16SizeOfServerReadableTGT");
    const uint8_t* pServerReadableTGT = wrapper.ExtractGap(u16SizeOfServerReadableTGT);
    uint32_t u32SizeOfAccountRecord = 0;
    wrapper.ExtractNext(&u32SizeOfAccountRecord);
    if (u32SizeOfAccountRecord > Zarn::cuMaxSizeOfAccountRecord)
        throw std::runtime_error("Protocol Error: Bad u32SizeOfAccountRecord");
    const uint8_t* pAccountRecord = wrapper.ExtractGap(u32SizeOfAccountRecord);
    // Taken before the MAC is extracted, so it spans everything from the version number to the end
    // of the account record.
    const uint32_t uSizeOfMACProtectedMsg = static_cast<uint32_t>(wrapper.GetCurrentExtractionPoint() - pMsg);
    uint8_t au8MacWholeMsg[Zarn::cuSHA1DigestSize];
    wrapper.ExtractNext(au8MacWholeMsg, sizeof(au8MacWholeMsg));
    wrapper.DoneExtracting();

    // The session key is needed to check the MAC, so the part is deciphered first, but nothing
    // deciphered is trusted, not even its padding, until the MAC has verified: a wrong
    // passphrase shows as a wrong MAC. Both sizes allowed hold at least two whole blocks.
    const uint32_t uWholeBlocks = u16SizeOfAESEncryptedClientReadableTGT / Zarn::cuAESBlockSize * Zarn::cuAESBlockSize;
    CryptoPP::SecByteBlock decrypted(uWholeBlocks);
    Zarn::DecryptAES128CBCBlocks(pPassphraseKey, au8TicketIV, pEncryptedClientReadableTGT, uWholeBlocks, decrypted);
    const uint8_t* pSessionKey = decrypted + cuOfstSessionKey;

    uint8_t au8ComputedMac[Zarn::cuSHA1DigestSize];
    Zarn::HMACSHA1(pSessionKey, Zarn::cuAESKeySize, pMsg, uSizeOfMACProtectedMsg, au8ComputedMac);
    if (!Zarn::MacsEqual(au8ComputedMac, au8MacWholeMsg))
        throw std::runtime_error("FSM: Protocol Error: Bad macWholeMsg: Incorrect Passphrase or corrupt TGT");
    // With 48 bytes of ciphertext and a full block of padding, 32 plain bytes remain: the 16-byte
    // key and two 8-byte times.
    size_t uPlainSize = 0;
    if (uWholeBlocks != u16SizeOfAESEncryptedClientReadableTGT || !Zarn::SizeWithoutPadding(decrypted, uWholeBlocks, &uPlainSize))
        throw std::runtime_error(Zarn::sc_szBadPaddingText);
    // Deciphered bytes beyond the part's 32 are not used.
    if (uPlainSize < Zarn::cuSizeOfPlaintextClientReadableTGT)
        throw std::runtime_error("Protocol Error: Bad u16SizeOfPlaintextClientReadableTGT");

    Zarn::CSubscriberAccountRecord record(common::CMultiFieldBlob::eCopyOnWrite, pAccountRecord,
                                          u32SizeOfAccountRecord, pSessionKey, 1, nullptr, 0);
    // Has to be set before the record is stripped down and serialized in the next step.
    record.SetAutoPreprocessPlaintext();
    uint32_t uSizeOfStrippedRecord = 0;
    const uint8_t* pStrippedRecord = record.StripDownAndGetSerializedVersion(&uSizeOfStrippedRecord);
    // The stripped image is reached through a local record, so it is copied into a block that can
    // outlive this call.
    CMallocedBlock mbRecord(uSizeOfStrippedRecord);
    memcpy(mbRecord.GetBlock(), pStrippedRecord, uSizeOfStrippedRecord);

    // The times are read only now, after the MAC and the padding have been checked.
    const BSL::CTime TicketCreationTime = Zarn::ReadTimeBytes(decrypted + cuOfstCreationTime);
    const BSL::CTime TicketValidUntilTime = Zarn::ReadTimeBytes(decrypted + cuOfstValidUntilTime);
    // A ticket that ends before it begins could never be used.
    if (!(TicketCreationTime < TicketValidUntilTime))
        throw std::runtime_error("Protocol Error: Bad TicketValidUntilTime");
    // This time is authenticated, so it may set the clock.
    if (BSL::AbsTimeDelta(Zarn::AuthenticationNow() - TicketCreationTime) > Zarn::cuMaxTicketCreationSkewMicroseconds)
        throw Zarn::CPreauthenticationFailedException(TicketCreationTime, Zarn::cuMaxTicketCreationSkewMicroseconds, true);

    CThreadSafeRefCountedPtr<Zarn::CClientAuthenticationTicket> rcpTicket(new Zarn::CClientAuthenticationTicket(
        u16VersionNum, sAccountName, sUserName, u32ExternalAddr, u32LocalAddr, pSessionKey, TicketCreationTime,
        TicketValidUntilTime, u16SizeOfServerReadableTGT, pServerReadableTGT, 9));
    // Swapped in last, once the ticket exists, so a failure anywhere above leaves the caller's
    // block as it was.
    pmbReceiveStrippedDownSerializedAccountRecord->Swap(mbRecord);
    return rcpTicket;
}
