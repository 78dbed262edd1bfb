// The cryptographic steps that the authentication-server commands share: the salted
// passphrase digest, the address digest that masks a time, AES-128-CBC with PKCS #7 padding,
// HMAC-SHA1, and the sources of fresh random bytes and of the current time.
//
// Decryption checks the padding one way for every command: whole blocks, a last byte of 1 to
// 16 and that many equal bytes. It reports a bad padding instead of throwing, so that a
// command can check its MAC first and so say "wrong passphrase" rather than "bad padding"
// when the key was wrong.
//
// Random bytes and the current time come through two replaceable sources so that tests can
// fix what a message carries; the program never replaces them.
//
// Thread safety: the functions may run on any thread; replacing a source is for tests, before
// the commands under test run.
#pragma once

#include "BSL/Time.h"

#include <cryptopp/cryptlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Zarn {

enum
{
    cuAESKeySize = 16,
    cuAESBlockSize = 16,
    cuSHA1DigestSize = 20,
    cuPassphraseSaltSize = 8,
    cuMaskedTimeSize = 8
};

// The text of a decrypted part whose padding is not valid.
extern const char* const sc_szBadPaddingText;

// The process-wide random pool, or what a test put in its place.
CryptoPP::RandomNumberGenerator& AuthenticationRandom();
// Null restores the pool. Returns the source that was in place (null for the pool).
CryptoPP::RandomNumberGenerator* SetAuthenticationRandomForTesting(CryptoPP::RandomNumberGenerator* pRandom);

// BSL::CTime::Now, or what a test put in its place.
typedef BSL::CTime (*PFNAuthenticationNow)();
BSL::CTime AuthenticationNow();
// Null restores the system clock. Returns the function that was in place (null for the clock).
PFNAuthenticationNow SetAuthenticationNowForTesting(PFNAuthenticationNow pfnNow);

// SHA-1 over salt bytes 0..3, the passphrase's bytes (no terminator), salt bytes 4..7. Its
// first 16 bytes are the logon's passphrase key; account creation stores the whole digest.
void SaltedPassphraseDigest(const uint8_t* pSalt, const std::string& sPassphrase, uint8_t* pDigest);

// SHA-1 over the external then the local address word, each as it lies in memory.
void ClientIPAddrDigest(uint32_t u32ExternalAddr, uint32_t u32LocalAddr, uint8_t* pDigest);

// The time's 8 little-endian bytes, each XORed with the digest byte at the same position.
void MaskTime(BSL::CTime time, const uint8_t* pDigest, uint8_t* pMaskedTime);

// Times travel and are stored as their 8 little-endian bytes.
void WriteTimeBytes(BSL::CTime time, uint8_t* pBytes);
BSL::CTime ReadTimeBytes(const uint8_t* pBytes);

// AES-128-CBC with PKCS #7 padding; the result is a whole number of blocks, one more than the
// input fills.
std::string EncryptAES128CBC(const uint8_t* pKey, const uint8_t* pIV, const uint8_t* pPlain, size_t uSize);
// False when the size is not a positive multiple of the block or the padding is not valid;
// sPlain then holds nothing.
bool DecryptAES128CBC(const uint8_t* pKey, const uint8_t* pIV, const uint8_t* pCipher, size_t uSize,
                      std::string& sPlain);
// Deciphers whole blocks (uSize a multiple of 16) without looking at any padding.
void DecryptAES128CBCBlocks(const uint8_t* pKey, const uint8_t* pIV, const uint8_t* pCipher, size_t uSize,
                            uint8_t* pPlain);
// The size without its PKCS #7 padding; false when the size is not a positive multiple of the
// block or the padding is not valid.
bool SizeWithoutPadding(const uint8_t* pPadded, size_t uSize, size_t* puPlainSize);

void HMACSHA1(const uint8_t* pKey, size_t uKeySize, const uint8_t* pData, size_t uSize, uint8_t* pMac);
// Compares two codes in a time that does not depend on where they differ.
bool MacsEqual(const uint8_t* pMac1, const uint8_t* pMac2);

} // namespace Zarn
