// The shared steps of the authentication commands: the logon's passphrase proof against a
// vector made by Python and openssl (Vectors/authentication_vectors.py), one padding rule for
// every decrypted part, and the byte order of times.
#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"

#include "Vectors/AuthenticationVectors.h"

#include <cryptopp/aes.h>
#include <cryptopp/modes.h>

#include <gtest/gtest.h>

#include <string>

namespace {

namespace av = authentication_vectors;

// The pointer looks into the string itself, so the string must outlive its use. A temporary such
// as sGood + "x" lasts until the end of the full call, which is long enough here.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(AuthenticationCryptoTest, LogonProofMatchesVector)
{
    uint8_t au8Digest[Zarn::cuSHA1DigestSize];
    Zarn::SaltedPassphraseDigest(Bytes(av::logon::Salt()), av::logon::Passphrase(), au8Digest);
    uint8_t au8AddrDigest[Zarn::cuSHA1DigestSize];
    Zarn::ClientIPAddrDigest(av::logon::cu32External, av::logon::cu32Local, au8AddrDigest);
    // Eight bytes of masked time, then the four address bytes at offset 8. The mask comes from the
    // address digest, so that digest has to be filled first.
    uint8_t au8Plain[12];
    Zarn::MaskTime(BSL::CTime(av::logon::ci64Now), au8AddrDigest, au8Plain);
    memcpy(au8Plain + 8, &av::logon::cu32Local, 4);

    // Twelve plain bytes become one block of 16, with four padding bytes of value 4.
    const std::string sCipher = Zarn::EncryptAES128CBC(au8Digest, Bytes(av::logon::IV()), au8Plain, sizeof(au8Plain));
    // The proof is compared with everything from byte 22 of the message to its end, so extra bytes
    // after the ciphertext would fail too.
    EXPECT_EQ(av::logon::SecondMessage().substr(22), sCipher);

    std::string sBack;
    ASSERT_TRUE(Zarn::DecryptAES128CBC(au8Digest, Bytes(av::logon::IV()), Bytes(sCipher), sCipher.size(), sBack));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(au8Plain), sizeof(au8Plain)), sBack);
}

// Raw CBC without padding, so a test can put any last block in place.
std::string EncryptRaw(const uint8_t* pKey, const uint8_t* pIV, const std::string& sBlocks)
{
    // ProcessData adds no padding, so sBlocks must be a whole number of 16-byte blocks.
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption cipher(pKey, 16, pIV);
    std::string sOut(sBlocks.size(), '\0');
    cipher.ProcessData(reinterpret_cast<uint8_t*>(&sOut[0]), Bytes(sBlocks), sBlocks.size());
    return sOut;
}

TEST(AuthenticationCryptoTest, PaddingIsCheckedWhole)
{
    const uint8_t au8Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const uint8_t au8IV[16] = {};
    const std::string sBody(13, 'a');
    // The last plain byte gives the padding length, 1 to 16, and that many final bytes must all
    // hold it. With 13 letters and three bytes of 3, 13 remain; 03 02 03 ends in 3 but differs in
    // the middle.
    const struct { const char* szName; std::string sPlainBlocks; bool bValid; size_t uPlainSize; } cases[] = {
        {"pad 3", sBody + std::string(3, '\x03'), true, 13},
        {"pad 1", std::string(15, 'a') + '\x01', true, 15},
        {"whole block of 16", std::string(16, 'a') + std::string(16, '\x10'), true, 16},
        {"pad 0", std::string(15, 'a') + '\0', false, 0},
        {"pad 17", std::string(15, 'a') + '\x11', false, 0},
        {"pad bytes differ", sBody + "\x03\x02\x03", false, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        const std::string sCipher = EncryptRaw(au8Key, au8IV, c.sPlainBlocks);
        // Starting with text in the output shows that a refused part empties it: those cases
        // expect size 0, not 9.
        std::string sPlain = "left over";
        EXPECT_EQ(c.bValid, Zarn::DecryptAES128CBC(au8Key, au8IV, Bytes(sCipher), sCipher.size(), sPlain));
        EXPECT_EQ(c.uPlainSize, sPlain.size());
        if (c.bValid)
        {
            EXPECT_EQ(c.sPlainBlocks.substr(0, c.uPlainSize), sPlain);
        }
    }

    // A trailing partial block or nothing at all is no valid part either.
    const std::string sGood = Zarn::EncryptAES128CBC(au8Key, au8IV, Bytes(sBody), sBody.size());
    std::string sPlain;
    EXPECT_FALSE(Zarn::DecryptAES128CBC(au8Key, au8IV, Bytes(sGood + "x"), sGood.size() + 1, sPlain));
    EXPECT_FALSE(Zarn::DecryptAES128CBC(au8Key, au8IV, Bytes(sGood), 0, sPlain));
    // The same 16 bytes pass at their full length, so the two refusals above come from the sizes
    // 17 and 0 alone.
    EXPECT_TRUE(Zarn::DecryptAES128CBC(au8Key, au8IV, Bytes(sGood), sGood.size(), sPlain));
    EXPECT_EQ(sBody, sPlain);
}

TEST(AuthenticationCryptoTest, TimesTravelLittleEndian)
{
    uint8_t au8Bytes[8];
    // Eight different byte values make any swapped pair visible; the lowest byte, 08, must come
    // first.
    Zarn::WriteTimeBytes(BSL::CTime(0x0102030405060708LL), au8Bytes);
    EXPECT_EQ(std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8), std::string(reinterpret_cast<char*>(au8Bytes), 8));
    EXPECT_EQ(0x0102030405060708LL, Zarn::ReadTimeBytes(au8Bytes).GetMicroseconds());
}

} // namespace
