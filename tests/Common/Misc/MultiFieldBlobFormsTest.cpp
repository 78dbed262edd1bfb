// The compressed and encrypted images, the second image kept beside the current one, and
// malformed images of every form.
#include "MultiFieldBlobTestSupport.h"

#include "Common/Misc/BlobImageMemory.h"

#include "Support/TestSupport.h"

#include <cryptopp/aes.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>
#include <zlib.h>


using namespace blobtest;
using common::CMultiFieldBlob;

namespace {

// Shared by the cipher, the MAC and the blobs under test. AES-128 takes exactly these 16 bytes,
// and Mac() uses the same bytes as its HMAC key, so one wrong key spoils both.
const uint8_t cKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Its bytes differ from the key's, so a test that finds them at offsets 14 to 29 of an 'E' image
// knows that the IV was stored there and not the key.
const uint8_t cIV[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// The run of 300 equal bytes makes the deflate stream far shorter than the plain image, so the
// 20-byte 'C' header still pays. The image takes 10 + (6 + 4 + 300) + (6 + 4 + 5) = 335 bytes and
// has no spare.
Bytes Compressible()
{
    return PlainImage({Field(IdName(1), Bytes(300, 'x')), Field(IdName(2), Text("hello"))});
}

// Turns the outcome of a parse into a string, so that one comparison covers both refusal and
// success. CBlobException is the one type caught here: another exception escapes and fails the
// test instead of passing as a refusal.
std::string Refusal(const Bytes& image, const uint8_t* pKey = nullptr)
{
    try
    {
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0, pKey);
    }
    catch (const CMultiFieldBlob::CBlobException& e)
    {
        return e.what();
    }
    return "parsed";
}

// A 'C' image built by hand: zlib stream of the plain image's used bytes.
Bytes HandCompressed(const Bytes& plain, uint32_t uSpare, uint16_t uLevel)
{
    // compressBound gives the worst-case stream length. compress2 takes it as the buffer's
    // capacity and overwrites it with the length really written, which is why the stream is
    // resized afterwards.
    uLongf uLen = compressBound(static_cast<uLong>(plain.size()));
    Bytes stream(uLen);
    compress2(stream.data(), &uLen, plain.data(), static_cast<uLong>(plain.size()), uLevel);
    stream.resize(uLen);
    // Offsets that the malformed cases patch: total size at 2, the header's own spare at 6, plain
    // size at 10, plain image's spare at 14, level at 18, stream from 20. Numbers are
    // little-endian.
    Bytes b{1, 'C'};
    PutU32(b, static_cast<uint32_t>(20 + stream.size()));
    PutU32(b, 0);
    PutU32(b, static_cast<uint32_t>(plain.size()));
    // This goes into the prefix alone. The compressed plain header carries a spare of its own, and
    // a caller that passes a different number here makes an image whose two headers disagree.
    PutU32(b, uSpare);
    PutU16(b, uLevel);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

TEST(MultiFieldBlobFormsTest, CompressedImageLayoutAndRoundTrip)
{
    const Bytes plain = Compressible();
    // The 6 asks for six spare bytes behind the copied image, which itself has none. The expected
    // image below is therefore built with a spare of 6 as well.
    CMultiFieldBlob blob(CMultiFieldBlob::eCopyImmediately, plain.data(), static_cast<uint32_t>(plain.size()), 0, 6, nullptr);
    blob.SetAutoPreprocessZLib(9);
    const Bytes c = Serialized(blob);
    // The stream holds the used bytes of the plain image, whose header counts the spare of 6.
    const Bytes withSpare = PlainImage({Field(IdName(1), Bytes(300, 'x')), Field(IdName(2), Text("hello"))}, 6);
    // Cuts the six spare bytes off the end but leaves the header that counts them, because a 'C'
    // image stores the spare as a number and not as bytes.
    const Bytes used(withSpare.begin(), withSpare.end() - 6);
    // Compares the whole image byte for byte, so the prefix, the level passed to zlib and the
    // choice of compressed bytes must all agree with the hand-built form.
    EXPECT_EQ(HandCompressed(used, 6, 9), c);
    EXPECT_LT(c.size(), plain.size() - 20);

    // Read back: same used bytes, spare restored as zeros, form and level taken from the image.
    CMultiFieldBlob back(CMultiFieldBlob::eCopyOnWrite, c.data(), static_cast<uint32_t>(c.size()), 0, 0, nullptr);
    EXPECT_EQ(Bytes(300, 'x'), FieldBytes(back, 1));
    EXPECT_EQ(c, Serialized(back));   // unchanged: the caller's image itself
    uint32_t uSize = 0;
    // Equal pointers, not just equal bytes: reading field 1 had to decompress the image, yet an
    // unchanged copy-on-write blob still hands out the caller's buffer.
    EXPECT_EQ(c.data(), back.GetSerializedVersion(&uSize));
    // The first change ends the use of the caller's image. The blob must now build a new one, and
    // it has to take form 'C' and level 9 from what it read, since nobody set them on this object.
    back.AddField(3, 1, Hex("33").data(), 0);
    const Bytes again = Serialized(back);
    EXPECT_EQ('C', again[1]);
    EXPECT_EQ(9, again[18]);
    EXPECT_EQ(HandCompressed(used, 6, 9), c);   // never written
}

TEST(MultiFieldBlobFormsTest, IncompressibleImageStaysPlain)
{
    // An empty plain image is 10 bytes long, while a 'C' header alone takes 20, so compression
    // cannot pay and the plain form is written despite the setting.
    CMultiFieldBlob empty;
    empty.SetAutoPreprocessZLib(5);
    EXPECT_EQ(Hex("01 50 0A 00 00 00 00 00 00 00"), Serialized(empty));
    // Asked a second time because the failed attempt to compress must leave the blob able to give
    // the same answer again.
    EXPECT_EQ(Hex("01 50 0A 00 00 00 00 00 00 00"), Serialized(empty));
    // With a one-byte field the plain image is 10 + 6 + 4 + 1 = 21 bytes. A 'C' image would need
    // its 20-byte header plus a zlib stream of more than one byte, so it stays plain.
    empty.AddField(1, 1, Hex("11").data(), 0);
    EXPECT_EQ('P', Serialized(empty)[1]);
}

// HMAC-SHA1 under cKey, hence the 20-byte digest. Callers pass the range from offset 10 of an 'E'
// image: plain size, IV and ciphertext, 20 + uE bytes in total.
Bytes Mac(const uint8_t* pData, size_t uLen)
{
    CryptoPP::HMAC<CryptoPP::SHA1> mac(cKey, 16);
    Bytes d(20);
    mac.CalculateDigest(d.data(), pData, uLen);
    return d;
}

// An 'E' image built by hand from any plain bytes, with a MAC that holds.
Bytes HandEncrypted(const Bytes& plain)
{
    const uint32_t uQ = static_cast<uint32_t>(plain.size());
    // Rounds up to the next multiple of 16 strictly above uQ, so there are 1 to 16 bytes of
    // padding: 10 gives 16, and 32 gives 48. Each padding byte holds the padding's length.
    const uint32_t uE = (uQ + 16) & ~15u;
    Bytes padded(plain);
    padded.resize(uE, static_cast<uint8_t>(uE - uQ));
    Bytes b{1, 'E'};
    // The 102 bytes around the ciphertext are 30 of header and IV, 20 of MAC and 52 of reserved
    // trailer.
    PutU32(b, uE + 102);
    PutU32(b, 0);
    PutU32(b, uQ);
    b.insert(b.end(), cIV, cIV + 16);
    b.resize(30 + uE);
    CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(cKey, 16, cIV);
    enc.ProcessData(&b[30], padded.data(), uE);
    // The MAC is taken after encryption, over the ciphertext. It starts at offset 10 and so leaves
    // out the form code and the sizes in the first ten bytes.
    const Bytes mac = Mac(&b[10], 20 + uE);
    b.insert(b.end(), mac.begin(), mac.end());
    b.resize(b.size() + 52, 0);
    return b;
}

TEST(MultiFieldBlobFormsTest, EncryptedImageLayout)
{
    struct
    {
        uint32_t uSpare;
        uint32_t uQ;
        // An empty image with 22 spare bytes is 10 + 22 = 32 bytes long: unlike the 'C' form, the
        // 'E' form carries the spare inside its ciphertext. As 32 is already a multiple of 16, a
        // full block of padding follows and uE is 48.
        uint32_t uE;
    } cases[] = {{0, 10, 16}, {22, 32, 48}};
    for (const auto& c : cases)
    {
        const Bytes plain = PlainImage({}, c.uSpare);
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyImmediately, plain.data(), static_cast<uint32_t>(plain.size()), 0, 0, nullptr);
        blob.SetAutoPreprocessAES128(cKey, cIV);
        const Bytes e = Serialized(blob);
        ASSERT_EQ(c.uE + 102, e.size());
        EXPECT_EQ(Hex("01 45"), Bytes(e.begin(), e.begin() + 2));
        EXPECT_EQ(c.uE + 102, GetU32(&e[2]));
        EXPECT_EQ(0u, GetU32(&e[6]));
        EXPECT_EQ(c.uQ, GetU32(&e[10]));
        EXPECT_EQ(Bytes(cIV, cIV + 16), Bytes(e.begin() + 14, e.begin() + 30));
        EXPECT_EQ(Mac(&e[10], 20 + c.uE), Bytes(e.begin() + 30 + c.uE, e.begin() + 50 + c.uE));
        EXPECT_EQ(Bytes(52, 0), Bytes(e.end() - 52, e.end()));
        // Unchanged: the same bytes again.
        EXPECT_EQ(e, Serialized(blob));
    }
}

TEST(MultiFieldBlobFormsTest, EncryptedRoundTripKeepsKeyAndIV)
{
    CMultiFieldBlob blob;
    blob.AddFieldAsCString(1, "secret");
    blob.SetAutoPreprocessAES128(cKey, cIV);
    Bytes e = Serialized(blob);
    // The reserved trailer is never read.
    for (size_t i = e.size() - 52; i < e.size(); ++i)
        e[i] = 0x5A;
    CMultiFieldBlob back(CMultiFieldBlob::eCopyImmediately, e.data(), static_cast<uint32_t>(e.size()), 0, 0, cKey);
    EXPECT_EQ("secret", back.GetFieldDataAsCStringById(1));
    // A change forces a new encryption. Neither key nor IV is set on this object by the test, so
    // the blob must have kept the key it was given and the IV it read from the image.
    back.AddFieldAsCString(2, "more");
    const Bytes e2 = Serialized(back);
    EXPECT_EQ(Bytes(cIV, cIV + 16), Bytes(e2.begin() + 14, e2.begin() + 30));
    CMultiFieldBlob third(CMultiFieldBlob::eCopyOnWrite, e2.data(), static_cast<uint32_t>(e2.size()), 0, 0, cKey);
    EXPECT_EQ("more", third.GetFieldDataAsCStringById(2));

    EXPECT_EQ("CMultiFieldBlob(pSerialized): No decryption key supplied for encrypted blob", Refusal(e));
    // The key's other 15 bytes are zero. The MAC depends on the key too, so a wrong key is
    // reported as a failed MAC before any decrypted header is judged.
    const uint8_t wrong[16] = {9};
    EXPECT_EQ("CMultiFieldBlob(pSerialized): decrypted blob failed MAC", Refusal(e, wrong));
}

// Each case damages one thing and names the exact message expected, which pins down the check that
// has to catch it. Reordering the decoder's checks can therefore change results here even if the
// same images are refused.
TEST(MultiFieldBlobFormsTest, MalformedPreprocessedImages)
{
    CMultiFieldBlob blob;
    blob.AddFieldAsCString(1, std::string(100, 'q'));
    blob.SetAutoPreprocessAES128(cKey, cIV);
    const Bytes e = Serialized(blob);
    const Bytes c = HandCompressed(Compressible(), 0, 9);

    // Overwrites bytes from uAt on in a copy: the image is taken by value, so c and e stay sound
    // for the cases that follow.
    auto with = [](Bytes b, size_t uAt, std::initializer_list<uint8_t> v) {
        for (uint8_t u : v)
            b[uAt++] = u;
        return b;
    };
    // The header's spare at offset 6 becomes 1 and a real byte is appended for it, so the refusal
    // is for a preprocessed image having a spare at all, not for a missing byte. eSpare does the
    // same for the 'E' form.
    Bytes cSpare = c;
    cSpare[6] = 1;
    cSpare.push_back(0);
    // The stated size of 0x14 = 20 matches the length, but the header is followed by no stream.
    const Bytes c20 = Hex("01 43 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09 00");
    Bytes cHuge = with(c, 14, {0xF0, 0xFF, 0xFF, 0xFF});        // spare that would overflow
    Bytes cRatio = with(c, 10, {0x00, 0x00, 0x00, 0x10});       // more than deflate can give
    // Offset 20 starts the stream with its two-byte zlib header, so this damage falls on the first
    // deflate block and the header checks still pass.
    Bytes cBadStream = with(c, 22, {0x00, 0x00, 0x00});
    // The stated plain size drops from 335 to 334 while the stream still yields 335 bytes, so the
    // mismatch shows up during decompression.
    Bytes cWrongP = with(c, 10, {static_cast<uint8_t>(c[10] - 1)});
    // 0x66 is 102, the size of an 'E' image with no ciphertext. Padding adds at least one byte, so
    // a real image has at least one block of 16.
    const Bytes e102 = [&] { Bytes b = Hex("01 45 66 00 00 00 00 00 00 00"); b.resize(102, 0); return b; }();
    Bytes eSpare = e;
    eSpare[6] = 1;
    eSpare.push_back(0);
    // Inner images whose own headers are wrong, behind a valid stream and a valid MAC.
    Bytes badCode = Compressible();
    badCode[1] = 'Q';
    Bytes badSize = Compressible();
    // Flipping the lowest bit turns the inner size of 335 into 334, which no longer agrees with
    // the number of bytes that were unpacked.
    badSize[2] ^= 0x01;
    Bytes badSpare = Compressible();
    // Claims four spare bytes that the inner image does not have.
    badSpare[6] = 4;
    // Makes the stated plain size equal to the size of the whole 'C' image. Compression that saves
    // nothing is refused, and the case table also tries a plain size one byte smaller than the
    // image.
    Bytes cEqual = c;
    cEqual[10] = static_cast<uint8_t>(c.size());
    cEqual[11] = static_cast<uint8_t>(c.size() >> 8);
    cEqual[12] = cEqual[13] = 0;

    struct
    {
        Bytes image;
        const uint8_t* pKey;
        const char* szMessage;
    } cases[] = {
        {with(c, 18, {0}), nullptr, "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {with(c, 18, {10}), nullptr, "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {with(c, 10, {9, 0, 0, 0}), nullptr, "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {c20, nullptr, "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #2"},
        {cSpare, nullptr, "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #1"},
        {cHuge, nullptr, "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {cRatio, nullptr, "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {cEqual, nullptr, "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {with(cEqual, 10, {static_cast<uint8_t>(c.size() - 1)}), nullptr,
         "CMultiFieldBlob(pSerialized): Bad CompressedBlob header #3"},
        {HandCompressed(badCode, 0, 9), nullptr, "CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader"},
        {HandCompressed(badSize, 0, 9), nullptr, "CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader"},
        {HandCompressed(Compressible(), 4, 9), nullptr, "CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader"},
        {HandEncrypted(badCode), cKey, "CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader"},
        {HandEncrypted(badSize), cKey, "CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader"},
        {HandEncrypted(badSpare), cKey, "CMultiFieldBlob(pSerialized): Corrupt decrypted BlobHeader"},
        {cBadStream, nullptr, "ZLib decompression failed"},
        {cWrongP, nullptr, "ZLib decompression failed"},
        {with(c, 1, {'X'}), nullptr, "CMultiFieldBlob(pSerialized): Invalid m_u8PreprocessedFormatCode"},
        {eSpare, cKey, "CMultiFieldBlob(pSerialized): Bad EncryptedBlob header"},
        {e102, cKey, "CMultiFieldBlob(pSerialized): Bad AES128 encryption header"},
        {with(e, 10, {9, 0, 0, 0}), cKey, "CMultiFieldBlob(pSerialized): Bad encryption header"},
        {with(e, 10, {0xFF, 0xFF, 0, 0}), cKey, "CMultiFieldBlob(pSerialized): Bad encryption header"},
        // Authenticated before anything decrypted is believed: any altered byte fails the MAC.
        {with(e, 30, {static_cast<uint8_t>(e[30] ^ 1)}), cKey, "CMultiFieldBlob(pSerialized): decrypted blob failed MAC"},
        {with(e, 60, {static_cast<uint8_t>(e[60] ^ 1)}), cKey, "CMultiFieldBlob(pSerialized): decrypted blob failed MAC"},
        {with(e, e.size() - 72, {static_cast<uint8_t>(e[e.size() - 72] ^ 1)}), cKey,
         "CMultiFieldBlob(pSerialized): decrypted blob failed MAC"},
    };
    for (const auto& k : cases)
        EXPECT_EQ(k.szMessage, Refusal(k.image, k.pKey));
    // The same hand-made forms of a sound image are accepted: only the inner header differs.
    EXPECT_EQ("parsed", Refusal(HandEncrypted(Compressible()), cKey));
    EXPECT_EQ("parsed", Refusal(HandCompressed(Compressible(), 0, 9)));
}

// The spare area of a 'C' image costs the image nothing: damage can make it a gigabyte. A
// damaged image is refused for its damage, the same in every placement and at both widths,
// never for memory that the process may or may not have for that spare; and a sound image's
// spare still reads back as zeros, in a parent's field as well.
TEST(MultiFieldBlobFormsTest, ADamagedCompressedImageIsRefusedForItsDamageWhateverItsSpare)
{
    // A mutant once seen: a damaged stream (byte 109) behind a spare of 512 MB (bytes 14 and 17).
    const Bytes mutant = Hex("01 43 75 00 00 00 00 00 00 00 2f 01 00 00 02 00 00 20 03 00 78 5e 63 0c d0 67 64 00 03 36 06 79"
                             "20 59 9c 59 9e 94 99 22 96 9e 63 e3 ad be 61 8d 40 cd d3 3d 5f a7 2c fe 17 e4 14 ea 9f 63 54 b0"
                             "8e 4f ef b7 73 c3 74 5f 56 06 29 a0 d2 bc 82 dc 8c 24 c6 00 10 13 04 58 80 26 30 30 fc 66 60 90"
                             "06 52 36 6d 5c 2c 0c a7 81 0c 1e 20 a8 1b 3e 00 00 b2 cc 77 8d");
    // The largest spare the format lets an image of its used size name.
    const auto withLargestSpare = [](Bytes b) {
        // The top byte is widened to unsigned before its shift, because shifting a byte of 0x80 or
        // more by 24 would not fit a signed int.
        const uint32_t uP = b[10] | (b[11] << 8) | (b[12] << 16) | (static_cast<uint32_t>(b[13]) << 24);
        // Used size and spare together reach 0x7FFFFFFF. For the mutant, whose used size is 0x12F
        // = 303, the spare becomes 2147483344.
        const uint32_t uS = 0x7FFFFFFFu - uP;
        for (int i = 0; i < 4; ++i)
            b[14 + i] = static_cast<uint8_t>(uS >> (8 * i));
        return b;
    };
    const Bytes sound = HandCompressed(Compressible(), 0, 9);
    // The header counts 4096 spare bytes. The case below cuts them off before compressing and
    // names them in the prefix, so both headers agree and the image is sound.
    const Bytes withSpare = PlainImage({Field(IdName(1), Bytes(300, 'x')), Field(IdName(2), Text("hello"))}, 4096);
    // Runs after a successful construction; in the refused cases the constructor throws first. The
    // spare's size is checked along with the last field, so a spare that was dropped on reading
    // would be noticed.
    const auto fnReadsBack = [](CMultiFieldBlob& blob) {
        uint32_t uSize = 0;
        const uint8_t* p = blob.GetFieldData(2u, &uSize);
        EXPECT_EQ("hello", std::string(reinterpret_cast<const char*>(p), uSize));
        EXPECT_EQ(4096u, blob.GetSizeOfSpareCapacityInBlobHeader());
    };
    const struct
    {
        const char* szName;
        Bytes image;
        const char* szMessage;
    } cases[] = {
        {"the mutant", mutant, "ZLib decompression failed"},
        {"the mutant, largest spare", withLargestSpare(mutant), "ZLib decompression failed"},
        {"sound stream, largest spare in the prefix only", withLargestSpare(sound),
         "CMultiFieldBlob(pSerialized): Corrupt decompressed BlobHeader"},
        {"sound, with a spare", HandCompressed(Bytes(withSpare.begin(), withSpare.end() - 4096), 4096, 9), "parsed"},
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE(k.szName);
        // Twice in each placement: the first parse's memory must not decide the second's outcome.
        for (int nRound = 0; nRound < 2; ++nRound)
        {
            for (const auto eMode : {CMultiFieldBlob::eCopyImmediately, CMultiFieldBlob::eCopyOnWrite})
            {
                std::string sOutcome = "parsed";
                // Catches std::exception, wider than the blob's own type, so that a std::bad_alloc
                // for a huge spare becomes an outcome whose text differs from the expected
                // message.
                try
                {
                    CMultiFieldBlob blob(eMode, k.image.data(), static_cast<uint32_t>(k.image.size()), 0, 0, nullptr);
                    fnReadsBack(blob);
                }
                catch (const std::exception& e)
                {
                    sOutcome = e.what();
                }
                EXPECT_EQ(k.szMessage, sOutcome) << "mode " << static_cast<int>(eMode);
            }
            // In a parent's field the two images change places in the field itself.
            CMultiFieldBlob parent;
            // The image is stored as ordinary field data, so the parent accepts even a damaged
            // one. It is parsed when the child is opened on the field, and that is where the
            // refusal must come from.
            parent.AddField(7, static_cast<uint32_t>(k.image.size()), k.image.data(), 0);
            std::string sOutcome = "parsed";
            try
            {
                CMultiFieldBlob child(&parent, 7u, 0, nullptr);
                fnReadsBack(child);
            }
            catch (const std::exception& e)
            {
                sOutcome = e.what();
            }
            EXPECT_EQ(k.szMessage, sOutcome) << "in a parent's field";
        }
    }
}

TEST(MultiFieldBlobFormsTest, AnEncryptedChildOpensWithItsKey)
{
    CMultiFieldBlob blob;
    blob.AddFieldAsCString(1, "x");
    blob.SetAutoPreprocessAES128(cKey, cIV);
    Bytes e = Serialized(blob);
    CMultiFieldBlob parent;
    parent.AddField(7, static_cast<uint32_t>(e.size()), e.data(), 0);
    CMultiFieldBlob child(&parent, 7u, 0, cKey);
    EXPECT_EQ("x", child.GetFieldDataAsCStringById(1));
}

// Record classes reach the decoder themselves; a key handed to a blob that already has one is
// their error.
class CDecodingBlob : public CMultiFieldBlob
{
public:
    using CMultiFieldBlob::CMultiFieldBlob;
    using CMultiFieldBlob::UnpreprocessBlob;
};

TEST(MultiFieldBlobFormsTest, KeyWhileAlreadyEncryptedIsACallerError)
{
    CDecodingBlob blob;
    blob.AddFieldAsCString(1, "x");
    blob.SetAutoPreprocessAES128(cKey, cIV);
    {
        // Limited to this block, so that the read after it runs outside the scope in which
        // assertions are expected.
        testsupport::CExpectAssertions expect;
        blob.UnpreprocessBlob(cKey);
        // Must be an ASSERT: it ends the test before Records()[0] is read from an empty list.
        ASSERT_GE(expect.Count(), 1u);
        EXPECT_EQ("Only specify pFirstTimeDecryptionKey if m_eAutoPreprocessCode == ePlaintext", expect.Records()[0].sName);
    }
    // The wrong call must leave the blob usable: its contents are still readable after the
    // assertion.
    EXPECT_EQ("x", blob.GetFieldDataAsCStringById(1));
}

TEST(MultiFieldBlobCacheTest, CopyOnWriteEncryptedImageIsReturnedAsIsUntilChanged)
{
    CMultiFieldBlob source;
    source.AddFieldAsCString(1, "one");
    source.SetAutoPreprocessAES128(cKey, cIV);
    const Bytes e = Serialized(source);
    // A separate copy for comparison, since e itself is the buffer that the blob refers to and
    // could wrongly write into.
    const Bytes original = e;
    CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, e.data(), static_cast<uint32_t>(e.size()), 0, 0, cKey);
    EXPECT_EQ("one", blob.GetFieldDataAsCStringById(1));
    uint32_t uSize = 0;
    EXPECT_EQ(e.data(), blob.GetSerializedVersion(&uSize));
    // Read again after serialising: handing out the encrypted image must not cost the blob its
    // access to the plain contents.
    EXPECT_EQ("one", blob.GetFieldDataAsCStringById(1));
    blob.AddFieldAsCString(2, "two");
    EXPECT_NE(e.data(), blob.GetSerializedVersion(&uSize));
    EXPECT_EQ(original, e);

    CMultiFieldBlob copied(CMultiFieldBlob::eCopyImmediately, e.data(), static_cast<uint32_t>(e.size()), 0, 0, cKey);
    // Copied at once: an owned plain image, nothing kept of the caller's bytes.
    EXPECT_EQ("one", copied.GetFieldDataAsCStringById(1));
    const uint8_t* pCopied = copied.GetSerializedVersion(&uSize);
    EXPECT_EQ(e.size(), uSize);
    EXPECT_NE(e.data(), pCopied);
}

TEST(MultiFieldBlobCacheTest, EncryptedChildGrowsAndShrinksItsField)
{
    CMultiFieldBlob root;
    root.AddField(1, 1, Hex("11").data(), 0);
    CMultiFieldBlob child;
    child.AddFieldAsCString(5, "inner");
    root.AddField("c", &child);
    // Placed behind the child's field on purpose, so that it has to move when the child's image
    // grows or shrinks.
    root.AddField(2, 1, Hex("22").data(), 0);
    child.SetAutoPreprocessAES128(cKey, cIV);
    // Header 10, field header 6, id name 4, and "inner" with its terminating zero 6, which makes
    // 26.
    const uint32_t uPlainChild = 10 + 6 + 4 + 6;

    const Bytes out = Serialized(root);
    EXPECT_EQ('P', out[1]);
    const uint32_t uE = (uPlainChild + 16) & ~15u;
    // With 26 plain bytes uE is 32, so the child's image takes 134 bytes and its field 6 + 1 + 134
    // = 141. The root then comes to 10 + 11 + 141 + 11 = 173.
    EXPECT_EQ(10u + 11 + (6 + 1 + uE + 102) + 11, GetU32(&out[2]));
    // The parent's image carries the child's encrypted image; reading it back needs the key.
    CMultiFieldBlob reader(CMultiFieldBlob::eCopyOnWrite, out.data(), static_cast<uint32_t>(out.size()), 0, 0, nullptr);
    CMultiFieldBlob readChild(&reader, std::string("c"), 0, cKey);
    EXPECT_EQ("inner", readChild.GetFieldDataAsCStringById(5));
    EXPECT_EQ(Hex("22"), FieldBytes(reader, 2));

    // Reading the child again shrinks the field; the difference becomes the root's spare.
    EXPECT_EQ("inner", child.GetFieldDataAsCStringById(5));
    EXPECT_EQ(Hex("22"), FieldBytes(root, 2));
    // Equality holds after another round of growing because the key and IV are fixed, so the same
    // child encrypts to the same bytes.
    EXPECT_EQ(out, Serialized(root));
}

TEST(MultiFieldBlobCacheTest, CompressedChildGivesBackItsSavingsToTheRoot)
{
    CMultiFieldBlob root;
    root.AddField(1, 1, Hex("11").data(), 0);
    CMultiFieldBlob child;
    child.AddField(5, 400, Bytes(400, 'z').data(), 0);
    root.AddField("c", &child);
    child.SetAutoPreprocessZLib(6);
    const uint32_t uSpareBefore = root.GetSizeOfSpareCapacityInBlobHeader();
    const uint32_t uUsedBefore = root.GetSizeOfSerializedBlobInBlobHeader();
    const Bytes out = Serialized(root);
    // The written root states the same spare as before: the bytes saved by the child shorten the
    // image and do not turn up as extra spare in it.
    EXPECT_EQ(uSpareBefore, GetU32(&out[6]));
    EXPECT_LT(GetU32(&out[2]), uUsedBefore - 300);
    EXPECT_EQ(Bytes(400, 'z'), FieldBytes(child, 5));
    // Reading the child brought its plain image back into the field, so the root's used size must
    // return to the value taken before serialising.
    EXPECT_EQ(uUsedBefore, root.GetSizeOfSerializedBlobInBlobHeader());
    CMultiFieldBlob reader(CMultiFieldBlob::eCopyImmediately, out.data(), static_cast<uint32_t>(out.size()), 0, 0, nullptr);
    CMultiFieldBlob readChild(&reader, std::string("c"), 0, nullptr);
    EXPECT_EQ(Bytes(400, 'z'), FieldBytes(readChild, 5));
}

TEST(MultiFieldBlobCacheTest, NestedFormsSerialiseAndReadBack)
{
    CMultiFieldBlob root;
    CMultiFieldBlob mid;
    CMultiFieldBlob leaf;
    // Linked from the top down while still empty, so fields added to the leaf later have to grow
    // the images of both mid and root.
    root.AddField("mid", &mid);
    mid.AddField("leaf", &leaf);
    leaf.AddField(1, 200, Bytes(200, 'l').data(), 0);
    mid.AddField(2, 100, Bytes(100, 'm').data(), 0);
    leaf.SetAutoPreprocessAES128(cKey, cIV);
    mid.SetAutoPreprocessZLib(9);
    root.SetAutoPreprocessZLib(1);
    for (int nRound = 0; nRound < 3; ++nRound)
    {
        const Bytes out = Serialized(root);
        CMultiFieldBlob r(CMultiFieldBlob::eCopyImmediately, out.data(), static_cast<uint32_t>(out.size()), 0, 0, nullptr);
        CMultiFieldBlob rm(&r, std::string("mid"), 0, nullptr);
        // Just the leaf needs the key. Its image comes out of mid, which in turn comes out of
        // root, so the readers must be opened in this order.
        CMultiFieldBlob rl(&rm, std::string("leaf"), 0, cKey);
        EXPECT_EQ(Bytes(200, 'l'), FieldBytes(rl, 1));
        EXPECT_EQ(Bytes(100, 'm'), FieldBytes(rm, 2));
        // Changes the innermost blob between rounds (ids 10, 11, 12), so the next round cannot
        // reuse the images written before and has to rebuild them through both parents.
        leaf.AddField(10 + nRound, 1, Hex("01").data(), 0);
    }
}

// A blob read from a 'C' image keeps that image as its second one; adopted as a child, it must
// neither write past that buffer when the images change places inside the parent's field nor
// keep pointing at a caller's buffer that may be gone.
TEST(MultiFieldBlobCacheTest, BlobsReadFromCompressedImagesCanBeAdoptedAsChildren)
{
    const Bytes big = PlainImage({Field(IdName(1), Bytes(3000, 'k')), Field(IdName(2), Text("tail"))});
    const Bytes c = HandCompressed(big, 0, 9);
    // The plain image is 10 + 3010 + 14 = 3034 bytes, so the 'C' image may have at most 303.
    // Writing the plain image into a buffer of that size would overrun it by far, which the heap
    // checks below can detect.
    ASSERT_LT(c.size() * 10, big.size());
    for (CMultiFieldBlob::EMemoryOwnership eOwnership :
         {CMultiFieldBlob::eTakeOwnershipOfMallocedSerializedBlob, CMultiFieldBlob::eCopyOnWrite})
    {
        Bytes callers = c;
        // The blob that takes ownership releases this buffer itself, so it must come from the
        // blob's own allocator and not from new or a vector.
        uint8_t* pOwned = static_cast<uint8_t*>(common::AllocateBlobImage(c.size()));
        std::memcpy(pOwned, c.data(), c.size());
        const uint8_t* pImage =
            eOwnership == CMultiFieldBlob::eCopyOnWrite ? callers.data() : pOwned;
        // In the copy-on-write round no blob takes this buffer over, so the test frees it here.
        // Otherwise the child owns it and it must not be freed again.
        if (eOwnership == CMultiFieldBlob::eCopyOnWrite)
            common::FreeBlobImage(pOwned);
        CMultiFieldBlob root;
        root.AddField(9, 2, Hex("99 99").data(), 0);
        {
            CMultiFieldBlob child(eOwnership, pImage, static_cast<uint32_t>(c.size()), 0, 0, nullptr);
            // Reading before the adoption makes the child unpack its image, so it enters the
            // parent with both a plain and a compressed image.
            EXPECT_EQ(Text("tail"), FieldBytes(child, 2));
            root.AddField("c", &child);
            // Nothing of the caller's image is used after the adoption.
            std::fill(callers.begin(), callers.end(), 0xEE);
            const Bytes out = Serialized(root);
            EXPECT_TRUE(testsupport::IsHeapWhole()) << eOwnership;
            CMultiFieldBlob reader(CMultiFieldBlob::eCopyImmediately, out.data(), static_cast<uint32_t>(out.size()), 0, 0, nullptr);
            CMultiFieldBlob readChild(&reader, std::string("c"), 0, nullptr);
            EXPECT_EQ(Bytes(3000, 'k'), FieldBytes(readChild, 1)) << eOwnership;
            EXPECT_EQ(Text("tail"), FieldBytes(child, 2)) << eOwnership;
            EXPECT_EQ(Hex("99 99"), FieldBytes(root, 9)) << eOwnership;
        }
        // Checked again once the child is gone, because its destructor is where a buffer freed
        // twice or a damaged block would show.
        EXPECT_TRUE(testsupport::IsHeapWhole()) << eOwnership;
    }
}

} // namespace
