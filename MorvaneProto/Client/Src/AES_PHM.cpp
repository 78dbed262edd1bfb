/*
 * Enciphers and deciphers whole messages under a key hashed from a pass phrase. Put2 gathers input
 * in m_buffer and, at a message end, calls the derived class's ProcessMessage, which works on the
 * buffer in place, outputs the result and empties the buffer for the next message. Encryption
 * enciphers first and then computes the code over ciphertext and salt, while decryption checks the
 * code first and deciphers afterwards.
 */
#include "MorvaneProto/Client/Src/AES_PHM.h"

#include <cryptopp/aes.h>
#include <cryptopp/hmac.h>
#include <cryptopp/misc.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>

#include <cstring>
#include <limits>

namespace CryptoPP {

AES_PHM_Base::AES_PHM_Base(const byte* pPassphrase, size_t uPassphraseLength, BufferedTransformation* pAttachment)
    : Filter(pAttachment)
    , m_key(SHA256::DIGESTSIZE)
    , m_uBufferedBytes(0)
{
    SHA256().CalculateDigest(m_key, pPassphrase, uPassphraseLength);
}

size_t AES_PHM_Base::Put2(const byte* pInput, size_t uLength, int nMessageEnd, bool bBlocking)
{
    // ProcessMessage ignores what Output returns, so bytes that a non-blocking receiver left over
    // would be lost; such calls are refused before anything is buffered.
    if (!bBlocking)
        throw BlockingInputOnly(AlgorithmName());
    if (uLength != 0)
        AES_PHM_BufferInput(pInput, uLength);
    if (nMessageEnd != 0)
        ProcessMessage(nMessageEnd, bBlocking);
    return 0;
}

// Grows by doubling so that many small puts stay linear; the old block is wiped, as every
// block that held the secret is.
void AES_PHM_Base::AES_PHM_BufferInput(const byte* pInput, size_t uLength)
{
    // Keeps the buffered length within half the size_t range, so neither the sum nor the doubling
    // below can wrap. A first put of 10 bytes allocates 20; 10 more fit, and the 21st byte makes
    // the block 42.
    if (uLength > std::numeric_limits<size_t>::max() / 2 - m_uBufferedBytes)
        throw InvalidArgument(AlgorithmName() + ": message too long");
    const size_t uNeeded = m_uBufferedBytes + uLength;
    if (uNeeded > m_buffer.size())
    {
        SecByteBlock grown(uNeeded * 2);
        if (m_uBufferedBytes != 0)
            std::memcpy(grown, m_buffer, m_uBufferedBytes);
        m_buffer.swap(grown); // the old block is zeroed when 'grown' goes
    }
    std::memcpy(m_buffer + m_uBufferedBytes, pInput, uLength);
    m_uBufferedBytes = uNeeded;
}

void AES_PHM_Base::EmptyBuffer()
{
    // The wipe covers the whole block, not just the filled part; the allocation stays for the next
    // message.
    SecureWipeBuffer(m_buffer.data(), m_buffer.size());
    m_uBufferedBytes = 0;
}

void AES_PHM_Base::AES_PHM_DeriveIV(const byte* pSalt, byte* pIV)
{
    SecByteBlock digest(SHA256::DIGESTSIZE);
    SHA256().CalculateDigest(digest, pSalt, cuSaltSize);
    for (unsigned i = 0; i < AES::BLOCKSIZE; ++i)
        pIV[i] = static_cast<byte>(digest[i] ^ digest[i + 16]);
}

AES_PHM_Encryption::AES_PHM_Encryption(RandomNumberGenerator& rng, const byte* pPassphrase,
                                       size_t uPassphraseLength, BufferedTransformation* pAttachment)
    : AES_PHM_Base(pPassphrase, uPassphraseLength, pAttachment)
    , m_rng(rng)
{
}

void AES_PHM_Encryption::ProcessMessage(int nMessageEnd, bool bBlocking)
{
    const size_t uLength = m_uBufferedBytes;
    // Runs from 1 to 15, never 0: 14 bytes of text give 1 and a header of 4, while 0 or 15 bytes
    // give 15 and a header of 18.
    const unsigned uPad = static_cast<unsigned>(15 - uLength % 15);
    const size_t uHeaderSize = uPad + 3;

    SecByteBlock header(uHeaderSize);
    const byte r = m_rng.GenerateByte();
    header[0] = static_cast<byte>(((r ^ (r << 4)) & 0xF0) | uPad);
    m_rng.GenerateBlock(header + 1, uHeaderSize - 1);

    SecByteBlock salt(cuSaltSize);
    m_rng.GenerateBlock(salt, salt.size());
    SecByteBlock iv(AES::BLOCKSIZE);
    AES_PHM_DeriveIV(salt, iv);

    CFB_Mode<AES>::Encryption cipher(m_key, m_key.size(), iv, 16);
    // The header has to go first: both calls continue one CFB stream, so the text is chained to
    // the random header bytes.
    cipher.ProcessData(header, header, uHeaderSize);
    if (uLength != 0)
        cipher.ProcessData(m_buffer, m_buffer, uLength);

    HMAC<SHA1> mac(m_key, m_key.size());
    mac.Update(header, uHeaderSize);
    mac.Update(m_buffer, uLength);
    mac.Update(salt, salt.size());
    SecByteBlock code(cuMacSize);
    mac.Final(code);

    Output(0, header, uHeaderSize, 0, bBlocking);
    Output(0, m_buffer, uLength, 0, bBlocking);
    Output(0, salt, salt.size(), 0, bBlocking);
    // The code sits in its own block, so the buffer can be emptied before the message end is
    // passed on.
    EmptyBuffer();
    Output(0, code, code.size(), nMessageEnd, bBlocking);
}

AES_PHM_Decryption::AES_PHM_Decryption(const byte* pPassphrase, size_t uPassphraseLength,
                                       BufferedTransformation* pAttachment)
    : AES_PHM_Base(pPassphrase, uPassphraseLength, pAttachment)
{
}

void AES_PHM_Decryption::ProcessMessage(int nMessageEnd, bool bBlocking)
{
    const size_t uTotal = m_uBufferedBytes;
    if (uTotal < cuMinCiphertextSize)
        throw InvalidCiphertextOrKey();

    // Nothing is deciphered before the code has been checked.
    const size_t uAuthenticated = uTotal - cuMacSize;
    HMAC<SHA1> mac(m_key, m_key.size());
    // The code covers ciphertext, so it must be computed before ProcessData overwrites the buffer
    // in place.
    mac.Update(m_buffer, uAuthenticated);
    SecByteBlock code(cuMacSize);
    mac.Final(code);
    if (!VerifyBufsEqual(code, m_buffer + uAuthenticated, cuMacSize))
        throw InvalidCiphertextOrKey();

    // The shortest input, 46 bytes, has 26 authenticated and 18 enciphered, which is just the
    // header of an empty text.
    const size_t uEnciphered = uAuthenticated - cuSaltSize;
    SecByteBlock iv(AES::BLOCKSIZE);
    AES_PHM_DeriveIV(m_buffer + uEnciphered, iv);

    CFB_Mode<AES>::Decryption cipher(m_key, m_key.size(), iv, 16);
    cipher.ProcessData(m_buffer, m_buffer, uEnciphered);

    // The minimum size keeps the longest header (18 bytes) inside the enciphered part.
    const size_t uHeaderSize = static_cast<size_t>(m_buffer[0] & 0x0F) + 3;
    Output(0, m_buffer + uHeaderSize, uEnciphered - uHeaderSize, 0, bBlocking);
    EmptyBuffer();
    Output(0, nullptr, 0, nMessageEnd, bBlocking);
}

} // namespace CryptoPP
