// A pair of Crypto++ filters that encipher a short secret under a pass phrase and
// authenticate the result, so that a wrong pass phrase or any change to the stored bytes is
// found before anything is handed on. The ticket cache keeps the remembered passphrase this way.
//
// Layout of one enciphered message of L plaintext bytes, p = 15 - (L mod 15):
//   header (p + 3 bytes, enciphered; low nibble of its first byte is p)
//   plaintext (L bytes, enciphered in the same AES-256-CFB stream as the header)
//   salt (8 bytes, plain; the IV is derived from it)
//   HMAC-SHA1 (20 bytes) over all of the above, keyed like the cipher
// Key: SHA-256 of the pass phrase bytes as given (a terminating zero counts if passed).
//
// Input is buffered until MessageEnd, which enciphers or deciphers the whole message, puts
// the result to the attached transformation and passes the message end on. A filter takes
// any number of messages under its key. One filter belongs to one thread.
#pragma once

#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/secblock.h>

#include <cstddef>

namespace CryptoPP {

// What both directions share: the key, the input buffer and the IV derivation.
class AES_PHM_Base : public Filter
{
public:
    enum
    {
        cuSaltSize = 8,
        cuMacSize = 20,
        cuMaxHeaderSize = 18,
        cuMinCiphertextSize = 46
    };

    // Bytes are only buffered here; MessageEnd does the work.
    size_t Put2(const byte* pInput, size_t uLength, int nMessageEnd, bool bBlocking) override;
    bool IsolatedFlush(bool, bool) override { return false; }

    // SHA-256 of the salt, folded in half.
    static void AES_PHM_DeriveIV(const byte* pSalt, byte* pIV);

protected:
    AES_PHM_Base(const byte* pPassphrase, size_t uPassphraseLength, BufferedTransformation* pAttachment);

    void AES_PHM_BufferInput(const byte* pInput, size_t uLength);
    void EmptyBuffer();
    // Called with the whole message in m_buffer[0 .. m_uBufferedBytes).
    virtual void ProcessMessage(int nMessageEnd, bool bBlocking) = 0;

    SecByteBlock m_key;
    SecByteBlock m_buffer;
    size_t m_uBufferedBytes;
};

class AES_PHM_Encryption : public AES_PHM_Base
{
public:
    // The generator supplies the header's random bytes and the salt; the caller keeps it alive.
    AES_PHM_Encryption(RandomNumberGenerator& rng, const byte* pPassphrase, size_t uPassphraseLength,
                       BufferedTransformation* pAttachment = nullptr);

    std::string AlgorithmName() const override { return "AES_PHM_Encryption"; }

private:
    void ProcessMessage(int nMessageEnd, bool bBlocking) override;

    RandomNumberGenerator& m_rng;
};

class AES_PHM_Decryption : public AES_PHM_Base
{
public:
    // A wrong pass phrase and damaged bytes are the same failure: the code does not match.
    class InvalidCiphertextOrKey : public Exception
    {
    public:
        InvalidCiphertextOrKey()
            : Exception(DATA_INTEGRITY_CHECK_FAILED, "AES_PHM_Decryption: Invalid Ciphertext or Key")
        {
        }
    };

    AES_PHM_Decryption(const byte* pPassphrase, size_t uPassphraseLength,
                       BufferedTransformation* pAttachment = nullptr);

    std::string AlgorithmName() const override { return "AES_PHM_Decryption"; }

private:
    // On failure the input stays buffered and nothing has been put on.
    void ProcessMessage(int nMessageEnd, bool bBlocking) override;
};

} // namespace CryptoPP
