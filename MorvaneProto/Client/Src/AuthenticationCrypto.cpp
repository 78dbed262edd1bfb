/*
 * Implements the digests, time masking, AES and MAC steps on top of Crypto++. Buffers are raw
 * pointers whose sizes the caller must guarantee: 16 bytes for AES keys and IVs, 20 for digests
 * and MACs, 8 for salts and times. Deciphering and the padding check are separate functions that
 * DecryptAES128CBC joins, so a caller may also put a step of its own between them. Two atomic
 * pointers select the random source and the clock, null meaning the real one.
 */
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"

#include "Common/Misc/RandomPool.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <atomic>

namespace Zarn {

const char* const sc_szBadPaddingText = "ProtocolError - Bad padding of encrypted part";

namespace {

std::atomic<CryptoPP::RandomNumberGenerator*> s_pTestRandom(nullptr);
std::atomic<PFNAuthenticationNow> s_pfnTestNow(nullptr);

} // namespace

CryptoPP::RandomNumberGenerator& AuthenticationRandom()
{
    // Read once into a local, so the pointer tested is also the one used even if it is exchanged
    // in between.
    CryptoPP::RandomNumberGenerator* pRandom = s_pTestRandom;
    if (pRandom != nullptr)
        return *pRandom;
    return common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance();
}

CryptoPP::RandomNumberGenerator* SetAuthenticationRandomForTesting(CryptoPP::RandomNumberGenerator* pRandom)
{
    return s_pTestRandom.exchange(pRandom);
}

BSL::CTime AuthenticationNow()
{
    PFNAuthenticationNow pfnNow = s_pfnTestNow;
    return pfnNow != nullptr ? pfnNow() : BSL::CTime::Now();
}

PFNAuthenticationNow SetAuthenticationNowForTesting(PFNAuthenticationNow pfnNow)
{
    return s_pfnTestNow.exchange(pfnNow);
}

void SaltedPassphraseDigest(const uint8_t* pSalt, const std::string& sPassphrase, uint8_t* pDigest)
{
    CryptoPP::SHA1 sha;
    sha.Update(pSalt, 4);
    sha.Update(reinterpret_cast<const uint8_t*>(sPassphrase.data()), sPassphrase.size());
    sha.Update(pSalt + 4, 4);
    sha.Final(pDigest);
}

void ClientIPAddrDigest(uint32_t u32ExternalAddr, uint32_t u32LocalAddr, uint8_t* pDigest)
{
    CryptoPP::SHA1 sha;
    sha.Update(reinterpret_cast<const uint8_t*>(&u32ExternalAddr), 4);
    sha.Update(reinterpret_cast<const uint8_t*>(&u32LocalAddr), 4);
    sha.Final(pDigest);
}

void WriteTimeBytes(BSL::CTime time, uint8_t* pBytes)
{
    // Shifting gives the same bytes on every host: 1000000 microseconds is 0x0F4240 and is written
    // as 40 42 0F and five zeros. The unsigned type keeps the bit pattern of a negative time,
    // which ReadTimeBytes casts back.
    const uint64_t u64 = static_cast<uint64_t>(time.GetMicroseconds());
    for (int i = 0; i < 8; ++i)
        pBytes[i] = static_cast<uint8_t>(u64 >> (8 * i));
}

BSL::CTime ReadTimeBytes(const uint8_t* pBytes)
{
    uint64_t u64 = 0;
    // Starts at the most significant byte, the last one, so each shift makes room for the next
    // lower byte.
    for (int i = 7; i >= 0; --i)
        u64 = (u64 << 8) | pBytes[i];
    return BSL::CTime(static_cast<int64_t>(u64));
}

void MaskTime(BSL::CTime time, const uint8_t* pDigest, uint8_t* pMaskedTime)
{
    WriteTimeBytes(time, pMaskedTime);
    // XOR undoes itself, so applying the same digest again gives back the time's bytes. Only the
    // first 8 of the digest's 20 bytes are used.
    for (int i = 0; i < cuMaskedTimeSize; ++i)
        pMaskedTime[i] = static_cast<uint8_t>(pMaskedTime[i] ^ pDigest[i]);
}

std::string EncryptAES128CBC(const uint8_t* pKey, const uint8_t* pIV, const uint8_t* pPlain, size_t uSize)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(pKey, cuAESKeySize, pIV);
    std::string sCipher;
    // The source pumps all input within its constructor, so sCipher is complete on the next line;
    // it owns the filter and the filter owns the sink, which frees both. Padding is added even to
    // whole blocks: 32 bytes become 48, and empty input becomes 16.
    CryptoPP::StringSource(pPlain, uSize, true,
                           new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(sCipher),
                                                                    CryptoPP::StreamTransformationFilter::PKCS_PADDING));
    return sCipher;
}

void DecryptAES128CBCBlocks(const uint8_t* pKey, const uint8_t* pIV, const uint8_t* pCipher, size_t uSize,
                            uint8_t* pPlain)
{
    CryptoPP::CBC_Mode<CryptoPP::AES>::Decryption cipher(pKey, cuAESKeySize, pIV);
    cipher.ProcessData(pPlain, pCipher, uSize);
}

bool SizeWithoutPadding(const uint8_t* pPadded, size_t uSize, size_t* puPlainSize)
{
    if (uSize == 0 || uSize % cuAESBlockSize != 0)
        return false;
    // With uSize 32 and five final bytes of 5 the plain size is 27; a single block of sixteen 16s
    // is valid and gives 0. As the pad is at most 16 and uSize at least 16, the loop cannot read
    // before the buffer.
    const uint8_t u8Pad = pPadded[uSize - 1];
    if (u8Pad < 1 || u8Pad > cuAESBlockSize)
        return false;
    for (size_t i = 1; i <= u8Pad; ++i)
    {
        if (pPadded[uSize - i] != u8Pad)
            return false;
    }
    *puPlainSize = uSize - u8Pad;
    return true;
}

bool DecryptAES128CBC(const uint8_t* pKey, const uint8_t* pIV, const uint8_t* pCipher, size_t uSize,
                      std::string& sPlain)
{
    sPlain.clear();
    if (uSize == 0 || uSize % cuAESBlockSize != 0)
        return false;
    // SecByteBlock wipes its memory when destroyed, so deciphered bytes do not linger there, even
    // when the padding is rejected.
    CryptoPP::SecByteBlock all(uSize);
    DecryptAES128CBCBlocks(pKey, pIV, pCipher, uSize, all);
    size_t uPlainSize = 0;
    if (!SizeWithoutPadding(all, uSize, &uPlainSize))
        return false;
    sPlain.assign(reinterpret_cast<const char*>(all.data()), uPlainSize);
    return true;
}

void HMACSHA1(const uint8_t* pKey, size_t uKeySize, const uint8_t* pData, size_t uSize, uint8_t* pMac)
{
    CryptoPP::HMAC<CryptoPP::SHA1> mac(pKey, uKeySize);
    mac.CalculateDigest(pMac, pData, uSize);
}

bool MacsEqual(const uint8_t* pMac1, const uint8_t* pMac2)
{
    // Both buffers must hold a full 20 bytes; shortened codes cannot be compared here.
    return CryptoPP::VerifyBufsEqual(pMac1, pMac2, cuSHA1DigestSize);
}

} // namespace Zarn
