// The passphrase cipher: fixed vectors computed outside the code (Vectors/passphrase_cipher.py),
// sizes, tampering, pass-phrase mismatch and piecewise input.
#include "MorvaneProto/Client/Src/AES_PHM.h"

#include "Common/Misc/RandomPool.h"
#include "Vectors/PassphraseCipherVectors.h"

#include <cryptopp/filters.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

using CryptoPP::AES_PHM_Decryption;
using CryptoPP::AES_PHM_Encryption;
using CryptoPP::byte;

// Hands out a fixed stream of bytes, so an output can be compared with a fixed vector.
class CFixedBytes : public CryptoPP::RandomNumberGenerator
{
public:
    // The stream is copied, and m_uNext counts the bytes handed out so far. It stays at or below
    // the stream's size, which GenerateBlock relies on.
    explicit CFixedBytes(const std::string& sBytes) : m_sBytes(sBytes), m_uNext(0) {}
    void GenerateBlock(byte* pOutput, size_t uSize) override
    {
        // The test is written as a subtraction because m_uNext cannot pass the size, so it cannot
        // wrap. With 24 bytes held and 20 used, a request for 5 throws while one for 4 passes;
        // repeating bytes instead would hide a cipher that draws too much.
        if (uSize > m_sBytes.size() - m_uNext)
            throw std::runtime_error("fixed random stream exhausted");
        // string::copy adds no terminating zero, so exactly uSize bytes of the caller's buffer are
        // written.
        m_sBytes.copy(reinterpret_cast<char*>(pOutput), uSize, m_uNext);
        m_uNext += uSize;
    }
    size_t Used() const { return m_uNext; }

private:
    std::string m_sBytes;
    size_t m_uNext;
};

// The pointer lasts as long as the string does and carries no length, so callers pass size()
// beside it and zero bytes inside the string count.
const byte* Bytes(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }

std::string Encipher(CryptoPP::RandomNumberGenerator& rng, const std::string& sPhrase, const std::string& sPlain)
{
    std::string sOut;
    // The filter owns the sink and deletes it, but the sink only refers to sOut. sOut is therefore
    // declared first, so that it outlives the filter.
    AES_PHM_Encryption enc(rng, Bytes(sPhrase), sPhrase.size(), new CryptoPP::StringSink(sOut));
    enc.Put(Bytes(sPlain), sPlain.size());
    // Without the end of message the padded last part and the trailing salt and code would be
    // missing from sOut.
    enc.MessageEnd();
    return sOut;
}

std::string Decipher(const std::string& sPhrase, const std::string& sCipher)
{
    std::string sOut;
    AES_PHM_Decryption dec(Bytes(sPhrase), sPhrase.size(), new CryptoPP::StringSink(sOut));
    dec.Put(Bytes(sCipher), sCipher.size());
    // A failed check throws from here, so the caller gets the exception and no string at all.
    dec.MessageEnd();
    return sOut;
}

CryptoPP::RandomNumberGenerator& Pool() { return common::CThreadSafeAutoSeededRandomPoolSingleton::GetInstance(); }

// The explicit length keeps the zero at the end as a seventh byte; built from the literal alone,
// the string would stop after six.
const std::string sPhrase("r2!wYp\0", 7);

TEST(AES_PHMTest, MatchesVectorsComputedOutsideTheCode)
{
    size_t uCount = 0;
    const passphrasecipher_vectors::SVector* pVectors = passphrasecipher_vectors::Vectors(uCount);
    for (size_t i = 0; i < uCount; ++i)
    {
        SCOPED_TRACE(pVectors[i].szName);
        CFixedBytes rng(pVectors[i].sRandom);
        EXPECT_EQ(pVectors[i].sCiphertext, Encipher(rng, pVectors[i].sPhrase, pVectors[i].sPlaintext));
        // Together with the throw in GenerateBlock this pins the exact amount of randomness:
        // drawing too little leaves Used() short, drawing too much throws.
        EXPECT_EQ(pVectors[i].sRandom.size(), rng.Used());
        EXPECT_EQ(pVectors[i].sPlaintext, Decipher(pVectors[i].sPhrase, pVectors[i].sCiphertext));
    }
}

TEST(AES_PHMTest, OutputSizeIsPlaintextPlusPadPlus31)
{
    // The plaintext is padded to the next multiple of 15, with at least one byte of padding, and
    // 31 bytes are added: 14 gives 15 + 31 = 46, while 15 needs a further block and gives 30 + 31
    // = 61.
    const struct { size_t uPlain; size_t uCipher; } cases[] = {
        {0, 46}, {1, 46}, {14, 46}, {15, 61}, {16, 61}, {29, 61}, {30, 76}, {300, 346},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.uPlain);
        const std::string sPlain(c.uPlain, 'x');
        const std::string sCipher = Encipher(Pool(), sPhrase, sPlain);
        EXPECT_EQ(c.uCipher, sCipher.size());
        EXPECT_EQ(sPlain, Decipher(sPhrase, sCipher));
    }
}

TEST(AES_PHMTest, SamePlaintextEnciphersDifferentlyEachTime)
{
    const std::string sOne = Encipher(Pool(), sPhrase, "hunter2");
    const std::string sTwo = Encipher(Pool(), sPhrase, "hunter2");
    EXPECT_NE(sOne, sTwo);
    // The salt is the 8 bytes that start 28 before the end, ahead of a 20-byte code. Comparing it
    // alone shows that the salt itself is fresh, not just the bytes that depend on it.
    EXPECT_NE(sOne.substr(sOne.size() - 28, 8), sTwo.substr(sTwo.size() - 28, 8)); // salts
    EXPECT_EQ("hunter2", Decipher(sPhrase, sOne));
    EXPECT_EQ("hunter2", Decipher(sPhrase, sTwo));
}

// Every byte counts, the salt's and the code's included; nothing reaches the sink.
TEST(AES_PHMTest, AnyChangedByteOrShortInputIsRejectedBeforeOutput)
{
    const std::string sCipher = Encipher(Pool(), sPhrase, "");
    ASSERT_EQ(46u, sCipher.size());
    // The loop runs one turn past the last index: turns 0 to 45 flip one bit of that byte, and
    // turn 46 cuts the message to 45 bytes.
    for (size_t i = 0; i <= sCipher.size(); ++i)
    {
        SCOPED_TRACE(i);
        std::string sDamaged = sCipher;
        if (i == sCipher.size())
            sDamaged.resize(45);
        else
            sDamaged[i] = static_cast<char>(sDamaged[i] ^ 0x01);
        std::string sOut;
        // The filter is built here and not through Decipher, because sOut has to be looked at
        // after the exception.
        AES_PHM_Decryption dec(Bytes(sPhrase), sPhrase.size(), new CryptoPP::StringSink(sOut));
        dec.Put(Bytes(sDamaged), sDamaged.size());
        try
        {
            dec.MessageEnd();
            // This records a failure without leaving the loop, so the remaining positions are
            // still tried.
            ADD_FAILURE() << "accepted";
        }
        catch (const AES_PHM_Decryption::InvalidCiphertextOrKey& e)
        {
            EXPECT_STREQ("AES_PHM_Decryption: Invalid Ciphertext or Key", e.what());
        }
        EXPECT_TRUE(sOut.empty());
    }
}

TEST(AES_PHMTest, TerminatingZeroIsPartOfThePassPhrase)
{
    const std::string sWithZero("r2!wYp\0", 7);
    const std::string sWithout("r2!wYp", 6);
    // Both directions are tried, so a cipher that dropped a trailing zero on either side would be
    // caught.
    EXPECT_THROW(Decipher(sWithout, Encipher(Pool(), sWithZero, "secret")), AES_PHM_Decryption::InvalidCiphertextOrKey);
    EXPECT_THROW(Decipher(sWithZero, Encipher(Pool(), sWithout, "secret")), AES_PHM_Decryption::InvalidCiphertextOrKey);
    // A standard exception, for callers that catch only those.
    EXPECT_THROW(Decipher("other", Encipher(Pool(), sWithout, "secret")), std::exception);
}

// Pieces of many sizes force the buffer to grow several times; one filter takes two messages.
TEST(AES_PHMTest, PiecewiseInputAndSecondMessageGiveTheSameResult)
{
    size_t uCount = 0;
    const passphrasecipher_vectors::SVector& v = passphrasecipher_vectors::Vectors(uCount)[0];
    // The stream is doubled because the second message draws its own random bytes; with one copy
    // GenerateBlock would throw.
    CFixedBytes rng(v.sRandom + v.sRandom);
    std::string sOut;
    AES_PHM_Encryption enc(rng, Bytes(v.sPhrase), v.sPhrase.size(), new CryptoPP::StringSink(sOut));
    for (int nMessage = 0; nMessage < 2; ++nMessage)
    {
        size_t uAt = 0;
        // Pieces grow by one byte a turn and the last is cut to what is left: 11 bytes go in as 1,
        // 2, 3, 4 and 1.
        for (size_t uPiece = 1; uAt < v.sPlaintext.size(); ++uPiece)
        {
            const size_t uTake = std::min(uPiece, v.sPlaintext.size() - uAt);
            // A single byte takes the one-byte overload of Put, so both overloads are mixed within
            // one message.
            if (uTake == 1)
                enc.Put(static_cast<byte>(v.sPlaintext[uAt]));
            else
                enc.Put(Bytes(v.sPlaintext) + uAt, uTake);
            uAt += uTake;
        }
        enc.MessageEnd();
    }
    EXPECT_EQ(v.sCiphertext + v.sCiphertext, sOut);

    std::string sPlain;
    AES_PHM_Decryption dec(Bytes(v.sPhrase), v.sPhrase.size(), new CryptoPP::StringSink(sPlain));
    // The cut at 10 falls inside the smallest possible message of 46 bytes, so the remaining
    // length cannot wrap.
    dec.Put(Bytes(v.sCiphertext), 10);
    dec.Put(Bytes(v.sCiphertext) + 10, v.sCiphertext.size() - 10);
    dec.MessageEnd();
    // The same filter now gets the message whole. It must have dropped the state of the first
    // message, or the check would fail.
    dec.Put(Bytes(v.sCiphertext), v.sCiphertext.size());
    dec.MessageEnd();
    EXPECT_EQ(v.sPlaintext + v.sPlaintext, sPlain);
}

} // namespace
