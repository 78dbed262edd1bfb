/*
 * Creates an account in one exchange with the authentication server. The record is built locally
 * as a tree of blobs, holding a random salt and the salted digest of the passphrase. The server
 * then sends an RSA key with its signature; once that verifies, a random AES key is wrapped under
 * it, the record is serialized under the AES key, and an HMAC with the same key covers both. A
 * one-byte answer gives the result. A single wrapper buffer serves all sends and receives, so each
 * reply must be extracted in full before the next message is put together.
 */
#include "MorvaneProto/Client/Src/ASCreateAccount.h"

#include "Common/Misc/Assert.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockHelperFunctions.h"
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Common/Inc/SubscriberAccountDBKeyRecord.h"
#include "MorvaneProto/Common/Src/VerifyDataSignedWithTavonMasterKey.h"

#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

const uint32_t cuCreateAccountBufferSize = 1024;
const uint8_t cu8CreateAccountCommand = 1;

// Numeric field names are their ids' 4 bytes as they lie in memory.
void AddChild(common::CMultiFieldBlob& parent, uint32_t uFieldId, common::CMultiFieldBlob& child)
{
    parent.AddField(sizeof(uFieldId), reinterpret_cast<const uint8_t*>(&uFieldId), &child, 0);
}

void AddNamedChild(common::CMultiFieldBlob& parent, const std::string& sName, common::CMultiFieldBlob& child)
{
    // The size is narrowed to 16 bits below, so a longer name would be cut without notice.
    if (sName.empty() || sName.size() > 0xFFFF)
        throw std::runtime_error("ASCreateAccount(): bad user name");
    parent.AddField(static_cast<uint16_t>(sName.size()), reinterpret_cast<const uint8_t*>(sName.data()), &child, 0);
}

// The new account's full record: the account, its one administrator user and that user's
// passphrase digest; no billing data, no subscriptions yet. Each child is added to its parent
// and let go before the parent is added to its own, so no record is the child of a child.
void BuildNewAccountRecord(Zarn::CSubscriberAccountRecord*& pRecord, const std::string& sAccountName,
                           const std::string& sUserName, const uint8_t* pSalt, const uint8_t* pDigest, BSL::CTime Now)
{
    // The fields are given as a byte count and a pointer to these locals, so the counts 2, 4 and 8
    // must match the types declared here.
    const uint16_t u16Version = 1;
    const uint32_t u32CellId = 0;
    uint8_t au8Now[8];
    Zarn::WriteTimeBytes(Now, au8Now);
    std::vector<common::CMultiFieldBlob::CFieldValue> vecTop;
    vecTop.emplace_back(Zarn::CSubscriberAccountRecord::eVersionNum, 2, reinterpret_cast<const uint8_t*>(&u16Version));
    vecTop.emplace_back(Zarn::CSubscriberAccountRecord::eUniqueAccountName, 0, nullptr);
    // The name goes in through the string member, so its length is the string's own rather than a
    // stated count.
    vecTop.back().m_sFieldData = sAccountName;
    vecTop.emplace_back(Zarn::CSubscriberAccountRecord::eCellId, 4, reinterpret_cast<const uint8_t*>(&u32CellId));
    vecTop.emplace_back(Zarn::CSubscriberAccountRecord::eAccountCreationTime, 8, au8Now);
    vecTop.emplace_back(Zarn::CSubscriberAccountRecord::eLastRecalcDerivedSubscribedAppsTime, 8, au8Now);
    // Assigned to the caller's pointer before any child is added, so the caller can free the
    // record if a later step throws.
    pRecord = new Zarn::CSubscriberAccountRecord(vecTop, 11, 50);

    {
        Zarn::CAccountUserPasswordsRecord passwords;
        {
            std::vector<common::CMultiFieldBlob::CFieldValue> vecPassword;
            vecPassword.emplace_back(Zarn::CAccountUserPasswordRecord::eSaltedPassphraseDigest, Zarn::cuSHA1DigestSize,
                                     pDigest);
            vecPassword.emplace_back(Zarn::CAccountUserPasswordRecord::ePassphraseSalt, Zarn::cuPassphraseSaltSize, pSalt);
            Zarn::CAccountUserPasswordRecord password(vecPassword);
            // The digest is filed under the user name here and the user itself under the same name
            // below; both calls must pass the same sUserName for the two entries to match.
            AddNamedChild(passwords, sUserName, password);
        }
        AddChild(*pRecord, Zarn::CSubscriberAccountRecord::eAccountUserPasswordsRecord, passwords);
    }
    {
        Zarn::CAccountUsersRecord users;
        {
            const uint16_t u16UserType = Zarn::CAccountUserRecord::cu16UserTypeAdministrator;
            const uint32_t u32LocalUserId = 0;
            std::vector<common::CMultiFieldBlob::CFieldValue> vecUser;
            vecUser.emplace_back(Zarn::CAccountUserRecord::eUserType, 2, reinterpret_cast<const uint8_t*>(&u16UserType));
            vecUser.emplace_back(Zarn::CAccountUserRecord::eTavonLocalUserID, 4,
                                 reinterpret_cast<const uint8_t*>(&u32LocalUserId));
            Zarn::CAccountUserRecord user(vecUser);
            {
                Zarn::CUserAppAccessRightsRecord rights;
                AddChild(user, Zarn::CAccountUserRecord::eUserAppAccessRightsRecord, rights);
            }
            AddNamedChild(users, sUserName, user);
        }
        AddChild(*pRecord, Zarn::CSubscriberAccountRecord::eAccountUsersRecord, users);
    }
    {
        Zarn::CAccountSubscriptionsRecord subscriptions;
        AddChild(*pRecord, Zarn::CSubscriberAccountRecord::eAccountSubscriptionsRecord, subscriptions);
    }
    {
        Zarn::CDerivedSubscribedAppsRecord derived(0);
        AddChild(*pRecord, Zarn::CSubscriberAccountRecord::eDerivedSubscribedAppsRecord, derived);
    }
}

// The server may send its key as an X.509 SubjectPublicKeyInfo or as a bare PKCS #1 key.
void DecodeServerKey(CryptoPP::RSAES_OAEP_SHA_Encryptor& encryptor, const uint8_t* pKey, uint16_t u16SizeOfKey)
{
    // X.509 is tried first. A failed decode may have consumed part of its source, so the second
    // attempt starts on a fresh one; if that fails too, its error goes to the caller.
    try
    {
        CryptoPP::StringSource source(pKey, u16SizeOfKey, true);
        encryptor.AccessKey().BERDecode(source);
    }
    catch (const CryptoPP::BERDecodeErr&)
    {
        CryptoPP::StringSource source(pKey, u16SizeOfKey, true);
        encryptor.AccessKey().BERDecodePublicKey(source, false, u16SizeOfKey);
    }
}

} // namespace

bool ASCreateAccount(const std::string& sAccountName, const std::string& sUserName, const std::string& sPassphrase)
{
    const SOCKET hSocket = ASConnect();
    // In place before the handshake, so that it already holds the socket if ASHandshake throws.
    CASSocketGuard socketGuard(hSocket);
    ASHandshake(hSocket);

    CryptoPP::RandomNumberGenerator& random = Zarn::AuthenticationRandom();
    uint8_t au8Salt[Zarn::cuPassphraseSaltSize];
    // The salt is stored in the record beside the digest, since the digest cannot be recomputed
    // from a passphrase without it.
    random.GenerateBlock(au8Salt, sizeof(au8Salt));
    CryptoPP::SecByteBlock digest(Zarn::cuSHA1DigestSize);
    Zarn::SaltedPassphraseDigest(au8Salt, sPassphrase, digest);

    Zarn::CSubscriberAccountRecord* pRecord = nullptr;
    // Holds a reference to the pointer rather than its value, so it sees the record that
    // BuildNewAccountRecord assigns later. If nothing was assigned, it deletes null, which does
    // nothing.
    struct CDeleteRecord
    {
        Zarn::CSubscriberAccountRecord*& m_pRecord;
        ~CDeleteRecord() { delete m_pRecord; }
    } deleteRecord{pRecord};
    BuildNewAccountRecord(pRecord, sAccountName, sUserName, au8Salt, digest, Zarn::AuthenticationNow());

    CWSABUFWrapper wrapper(cuCreateAccountBufferSize, 1);
    // The length prefix does not count itself: the 1 is the command byte alone.
    wrapper.AppendU16(1);
    wrapper.AppendU8(cu8CreateAccountCommand);
    DoBlockingSend(hSocket, &wrapper);

    // The key and the signature each arrive as a 2-byte size followed by that many bytes. A size
    // of 0 skips the second receive and leaves the vector empty.
    uint16_t u16SizeOfKey = 0;
    wrapper.PrepareToReceive(2);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&u16SizeOfKey);
    wrapper.DoneExtracting();
    std::vector<uint8_t> vecKey(u16SizeOfKey);
    if (u16SizeOfKey != 0)
    {
        wrapper.PrepareToReceive(u16SizeOfKey);
        DoBlockingReceive(hSocket, &wrapper);
        wrapper.ExtractNext(vecKey.data(), u16SizeOfKey);
        wrapper.DoneExtracting();
    }
    uint16_t u16SizeOfSignature = 0;
    wrapper.PrepareToReceive(2);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&u16SizeOfSignature);
    wrapper.DoneExtracting();
    std::vector<uint8_t> vecSignature(u16SizeOfSignature);
    if (u16SizeOfSignature != 0)
    {
        wrapper.PrepareToReceive(u16SizeOfSignature);
        DoBlockingReceive(hSocket, &wrapper);
        wrapper.ExtractNext(vecSignature.data(), u16SizeOfSignature);
        wrapper.DoneExtracting();
    }

    // The session key will be wrapped under this key, so the signature has to hold before any of
    // the key is decoded or used.
    if (!VerifyDataSignedWithTavonMasterKey(vecKey.data(), u16SizeOfKey, vecSignature.data(), u16SizeOfSignature))
        throw std::runtime_error("AuthenticationServerRSAPublicKey failed signature verifcation");

    CryptoPP::RSAES_OAEP_SHA_Encryptor rsaShortMsgEncryptor;
    DecodeServerKey(rsaShortMsgEncryptor, vecKey.data(), u16SizeOfKey);
    CryptoPP::SecByteBlock aesSessionKey(Zarn::cuAESKeySize);
    random.GenerateBlock(aesSessionKey, aesSessionKey.size());
    DEBUG_ASSERT(rsaShortMsgEncryptor.FixedMaxPlaintextLength() >= Zarn::cuAESKeySize);
    // OAEP with SHA-1 takes 42 bytes of the modulus length: a 1024-bit key leaves 128 - 42 = 86
    // bytes of plaintext, enough for the AES key. The throw stands beside the assertion so that
    // the rule does not depend on the build.
    if (rsaShortMsgEncryptor.FixedMaxPlaintextLength() < Zarn::cuAESKeySize)
        throw std::runtime_error("AuthenticationServerRSAPublicKey too short");
    const size_t uSizeOfWrappedKey = rsaShortMsgEncryptor.FixedCiphertextLength();

    uint8_t au8IV[Zarn::cuAESBlockSize];
    random.GenerateBlock(au8IV, sizeof(au8IV));
    // The cipher must be set before GetSerializedVersion, which yields the image that is sent. The
    // record has to stay alive and unchanged until that image has been appended.
    pRecord->SetAutoPreprocessAES128(aesSessionKey, au8IV);
    uint32_t uSizeOfRecord = 0;
    const uint8_t* pRecordImage = pRecord->GetSerializedVersion(&uSizeOfRecord);

    // The 26 is 2 bytes for the wrapped key's size, 4 for the record's size and 20 for the MAC. A
    // wrapped key of 128 and a record of 500 give 654. The limit is tested before the casts to 16
    // bits, so neither of them can cut a value.
    const size_t uLength = uSizeOfWrappedKey + uSizeOfRecord + 26;
    if (uLength > 0xFFFF)
        throw std::runtime_error("ASCreateAccount(): account record too large for one request");
    wrapper.AppendU16(static_cast<uint16_t>(uLength));
    // Taken after the length prefix, which the MAC therefore leaves out. It is kept as an offset
    // and turned into a pointer only after the last append, so it stays right even if the block
    // moves.
    const uint32_t uStartOfMACWholeMsgProtectedBufferOfst = wrapper.GetCurrentAppendOfst();
    wrapper.AppendU16(static_cast<uint16_t>(uSizeOfWrappedKey));
    uint8_t* pWrappedKey = wrapper.AppendGap(static_cast<uint32_t>(uSizeOfWrappedKey));
    rsaShortMsgEncryptor.Encrypt(random, aesSessionKey, aesSessionKey.size(), pWrappedKey);
    wrapper.AppendU32(uSizeOfRecord);
    wrapper.AppendData(pRecordImage, uSizeOfRecord);
    // Measured before the MAC's own gap is appended. In the example of 128 and 500 it is 634, and
    // the 20 bytes of the MAC bring it to the announced 654.
    const uint32_t u16SizeOfMACProtectedMsgBody = wrapper.GetCurrentAppendOfst() - uStartOfMACWholeMsgProtectedBufferOfst;
    DEBUG_ASSERT(u16SizeOfMACProtectedMsgBody == uSizeOfWrappedKey + uSizeOfRecord + 6);
    uint8_t* pMac = wrapper.AppendGap(Zarn::cuSHA1DigestSize);
    Zarn::HMACSHA1(aesSessionKey, aesSessionKey.size(), wrapper.GetPtrFromOffset(uStartOfMACWholeMsgProtectedBufferOfst),
                   u16SizeOfMACProtectedMsgBody, pMac);
    DoBlockingSend(hSocket, &wrapper);

    uint8_t u8Created = 0;
    wrapper.PrepareToReceive(1);
    DoBlockingReceive(hSocket, &wrapper);
    wrapper.ExtractNext(&u8Created);
    wrapper.DoneExtracting();
    // Both answers are acknowledged; an exception on the way here leaves without this
    // acknowledgement.
    DoBlockingSendAck(&wrapper, hSocket);
    return u8Created != 0;
}
