// The installed libraries, linked into a 32-bit program, give the published answers.
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns bytes into lowercase hex and back so that the SHA-1 and AES checks compare readable
// strings, while the zlib checks compare a number and a whole buffer directly.
std::string Hex(const std::string& sBytes)
{
    std::string sOut;
    // The source owns the encoder and the encoder owns the sink, so nothing leaks; true pumps all
    // input within the constructor, so sOut is complete on the next line.
    CryptoPP::StringSource(sBytes, true, new CryptoPP::HexEncoder(new CryptoPP::StringSink(sOut), false));
    return sOut;
}

std::string Unhex(const std::string& sHex)
{
    std::string sOut;
    // Two digits give one byte: the 32-digit key below becomes 16 bytes, which selects AES-128.
    CryptoPP::StringSource(sHex, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(sOut)));
    return sOut;
}

TEST(LibraryVectorsTest, Sha1OfAbc)
{
    CryptoPP::SHA1 sha;
    std::string sDigest(CryptoPP::SHA1::DIGESTSIZE, '\0');
    sha.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(&sDigest[0]),
                        reinterpret_cast<const CryptoPP::byte*>("abc"), 3);
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", Hex(sDigest));
}

TEST(LibraryVectorsTest, Aes128BlockFromFips197)
{
    const std::string sKey = Unhex("000102030405060708090a0b0c0d0e0f");
    const std::string sPlain = Unhex("00112233445566778899aabbccddeeff");
    // ECB takes no IV and chains nothing, so one 16-byte block shows the bare cipher's result,
    // without padding.
    CryptoPP::ECB_Mode<CryptoPP::AES>::Encryption enc(reinterpret_cast<const CryptoPP::byte*>(sKey.data()),
                                                     sKey.size());
    std::string sCipher(16, '\0');
    enc.ProcessData(reinterpret_cast<CryptoPP::byte*>(&sCipher[0]),
                    reinterpret_cast<const CryptoPP::byte*>(sPlain.data()), 16);
    EXPECT_EQ("69c4e0d86a7b0430d8cdb78070b4c55a", Hex(sCipher));
}

TEST(LibraryVectorsTest, Adler32OfWikipedia)
{
    const char szText[] = "Wikipedia";
    // The inner call with Z_NULL gives the starting value 1; length 9 leaves out the terminating
    // zero.
    const uLong uAdler = adler32(adler32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(szText), 9);
    EXPECT_EQ(0x11E60398u, uAdler);
}

TEST(LibraryVectorsTest, ZlibRoundTrip)
{
    const std::string sText(10000, 'x');
    // Holds the buffer's capacity going into compress2 and the real compressed length coming out,
    // which uncompress then needs.
    uLongf uCompressedLen = compressBound(sText.size());
    std::string sCompressed(uCompressedLen, '\0');
    ASSERT_EQ(Z_OK, compress2(reinterpret_cast<Bytef*>(&sCompressed[0]), &uCompressedLen,
                              reinterpret_cast<const Bytef*>(sText.data()), sText.size(), 9));
    std::string sBack(sText.size(), '\0');
    uLongf uBackLen = sBack.size();
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&sBack[0]), &uBackLen,
                               reinterpret_cast<const Bytef*>(sCompressed.data()), uCompressedLen));
    EXPECT_EQ(sText, sBack);
}

} // namespace
