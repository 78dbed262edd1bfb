// The plain image: parsing with every check, the index and its order, field reads and changes.
#include "MultiFieldBlobTestSupport.h"

#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <zlib.h>

using namespace blobtest;
using common::CMultiFieldBlob;

namespace {

// Checks CMultiFieldBlob byte for byte: hand-built images go into a blob, and what Serialized
// reads back is compared with another hand-built image, so layout, used size and spare size are
// all pinned down. Broken images pass through ParseError, which turns the outcome into text that a
// table can hold. Later tests change a blob, watch the assertion layer through CExpectAssertions,
// or edit the bytes under a copy-on-write blob. The constant here is the bare header: used size 10
// and spare size 0, both little-endian.
const Bytes cEmpty = Hex("01 50 0A 00 00 00 00 00 00 00");

// Turns the two expected exception types into text with a prefix of their own, so a table row
// fixes the type as well as the message. Another exception type would escape and fail the calling
// test.
std::string ParseError(const Bytes& image, uint32_t uExpected)
{
    try
    {
        // The expected size is passed apart from the image because some rows claim a size that
        // differs from the real one, such as cEmpty with 9 or 11.
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, image.data(), uExpected, 0, 0, nullptr);
    }
    catch (const CMultiFieldBlob::CInvalidSerializedBlobException& e)
    {
        return std::string("invalid: ") + e.what();
    }
    catch (const CMultiFieldBlob::CFieldAlreadyExistsException& e)
    {
        return std::string("exists: ") + e.what();
    }
    return "parsed";
}

// Parsing the bare header and default construction must lead to the same ten bytes.
TEST(MultiFieldBlobParseTest, EmptyImageParsesToNoFields)
{
    CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, cEmpty.data(), 10, 0, 0, nullptr);
    EXPECT_TRUE(blob.begin() == blob.end());
    EXPECT_EQ(cEmpty, Serialized(blob));
    CMultiFieldBlob fresh;
    EXPECT_EQ(cEmpty, Serialized(fresh));
}

TEST(MultiFieldBlobParseTest, MalformedImagesFailWithTheirMessages)
{
    Bytes badFormat = cEmpty;
    badFormat[0] = 2;
    // 11 used + 0 spare disagrees with the expected 10. The row that gives cEmpty an expected size
    // of 11 reaches the same message from the other side.
    Bytes usedEleven = cEmpty;
    usedEleven[2] = 11;
    // Used size 10 + 6 + 4 + 1, one field claiming 2 data bytes.
    Bytes pastEnd = PlainImage({Field(IdName(1), Hex("AA"))});
    // The field starts at offset 10 and its data length follows the 2-byte name length, so the low
    // byte is at 12. The field now claims 6 + 4 + 2 = 12 bytes where the used area holds 11.
    pastEnd[10 + 2] = 2;
    // Used area ends 3 bytes after the header.
    Bytes partial = Hex("01 50 0D 00 00 00 00 00 00 00 04 00 00");
    // 5 used + 5 spare = 10 agrees with the expected size, so the sum check passes and the image
    // has to be refused for a used size smaller than its own header.
    Bytes usedBelowHeader = Hex("01 50 05 00 00 00 05 00 00 00");
    // Another field lies between the two with id 7, so the repeat has to be found even though the
    // equal names are not neighbours in the image.
    const Bytes twice = PlainImage({Field(IdName(7), Hex("01")), Field(IdName(2), Hex("")), Field(IdName(7), Hex("02"))});

    struct
    {
        const Bytes* pImage;
        uint32_t uExpected;
        const char* szResult;
    } cases[] = {
        {&cEmpty, 9, "invalid: CMultiFieldBlob(pSerialized): Invalid ExpectedSizeOfSerializedImage"},
        {&badFormat, 10, "invalid: CMultiFieldBlob(pSerialized): Invalid BinaryFormatCode"},
        {&usedEleven, 10, "invalid: CMultiFieldBlob(pSerialized): Bad BlobHeader doesn't match ExpectedSizeOfSerializedImage"},
        {&cEmpty, 11, "invalid: CMultiFieldBlob(pSerialized): Bad BlobHeader doesn't match ExpectedSizeOfSerializedImage"},
        {&pastEnd, static_cast<uint32_t>(pastEnd.size()), "invalid: CMultiFieldBlob(pSerialized): Bad field - extends past end of blob"},
        {&partial, 13, "invalid: CMultiFieldBlob(pSerialized): Partial field header at end of record"},
        {&usedBelowHeader, 10, "invalid: CMultiFieldBlob(pSerialized): Bad BlobHeader used size below header size"},
        {&twice, static_cast<uint32_t>(twice.size()), "exists: CMultiFieldBlob(pSerialized): FieldId defined twice"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.szResult, ParseError(*c.pImage, c.uExpected));
    // A null image must be refused with the same exception type as a malformed one, even when the
    // expected size is a plausible 10.
    EXPECT_THROW(CMultiFieldBlob(CMultiFieldBlob::eCopyImmediately, nullptr, 10, 0, 0, nullptr),
                 CMultiFieldBlob::CInvalidSerializedBlobException);
}

TEST(MultiFieldBlobParseTest, HeaderSizesDoNotOverflow)
{
    // Used size + spare wraps to 10 in 32 bits.
    const Bytes wraps = Hex("01 50 0A 00 00 00 00 00 00 00");
    Bytes image = wraps;
    image[6] = 0x00;
    image[9] = 0x00;
    // Used size becomes 11 and, with the four bytes below, spare becomes 0xFFFFFFFF. 11 +
    // 4294967295 = 4294967306, which is 10 modulo 2^32, so a 32-bit sum would match the expected
    // size and let the image through.
    image[2] = 0x0B;
    image[6] = 0xFF;
    image[7] = 0xFF;
    image[8] = 0xFF;
    image[9] = 0xFF;
    EXPECT_EQ("invalid: CMultiFieldBlob(pSerialized): Bad BlobHeader doesn't match ExpectedSizeOfSerializedImage",
              ParseError(image, 10));
}

TEST(MultiFieldBlobParseTest, SpareBytesAreIgnoredAndCopiesZeroThem)
{
    // The filler 0xEE makes spare bytes recognisable: they must neither be parsed as fields nor
    // survive a copy.
    const Bytes image = PlainImage({Field(IdName(1), Hex("11 22"))}, 20, 0xEE);
    CMultiFieldBlob inPlace(CMultiFieldBlob::eCopyOnWrite, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    EXPECT_EQ(Hex("11 22"), FieldBytes(inPlace, 1));
    EXPECT_EQ(20u, inPlace.GetSizeOfSpareCapacityInBlobHeader());

    CMultiFieldBlob copied(CMultiFieldBlob::eCopyImmediately, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    const Bytes out = Serialized(copied);
    // The spare size of 20 is kept, but PlainImage fills with 0 by default, so any 0xEE carried
    // over by the copy shows up here.
    EXPECT_EQ(PlainImage({Field(IdName(1), Hex("11 22"))}, 20), out);
}

TEST(MultiFieldBlobParseTest, IteratorVisitsInNameOrderNotImageOrder)
{
    const Bytes image = PlainImage({Field(IdName(3), Hex("33")), Field(IdName(1), Hex("11")), Field(IdName(2), Hex("22")),
                                    Field(IdName(256), Hex("")), Field(IdName(65536), Hex("")), Field(IdName(255), Hex("")),
                                    Field(IdName(257), Hex(""))});
    CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
    // Names of equal length compare byte by byte from the first byte, and ids are stored
    // little-endian, so the order is not numeric. 65536 is 00 00 01 00, 256 is 00 01 00 00, 1 is
    // 01 00 00 00 and 257 is 01 01 00 00; hence 257 comes before 2.
    EXPECT_EQ((std::vector<uint32_t>{65536, 256, 1, 257, 2, 3, 255}), VisitedIds(blob));
    // Text names: shorter first, then unsigned bytes.
    CMultiFieldBlob text;
    // 0xE0 would be negative as a signed char and sort before "B"; as an unsigned byte it comes
    // after "b". "ab" goes last because length is compared before content.
    for (const char* sz : {"b", "\xE0", "ab", "a", "B"})
        text.AddField(static_cast<uint16_t>(std::strlen(sz)), reinterpret_cast<const uint8_t*>(sz), 0, nullptr, 0);
    std::vector<std::string> names;
    for (CMultiFieldBlob::index_iterator it = text.begin(); !(it == text.end()); ++it)
        names.push_back(it.GetStringFieldName());
    EXPECT_EQ((std::vector<std::string>{"B", "a", "b", "\xE0", "ab"}), names);
}

// A miss must leave the size output alone and still report where the name would go in the sorted
// index. The odd starting values 77 and 99 show which outputs were written.
TEST(MultiFieldBlobParseTest, LookupOfMissingNamesGivesInsertionPosition)
{
    CMultiFieldBlob blob;
    blob.AddField(2, 1, reinterpret_cast<const uint8_t*>("x"), 0);
    blob.AddField(3, 1, reinterpret_cast<const uint8_t*>("y"), 0);
    blob.RecursivelyPrepareForAccess(CMultiFieldBlob::eKeepCachedPreprocessedVersions, 0, 0);
    uint32_t uSize = 77;
    CMultiFieldBlob::IndexPos_t pos = 99;
    const uint32_t uAfter = 4, uBefore = 1;
    // Id 4 sorts after both present names, 2 and 3, so the position is 2, one past the last entry.
    EXPECT_EQ(nullptr, blob.InternalFindFieldData(4, reinterpret_cast<const uint8_t*>(&uAfter), &uSize, &pos));
    EXPECT_EQ(77u, uSize);
    EXPECT_EQ(2u, pos);
    EXPECT_EQ(nullptr, blob.InternalFindFieldData(4, reinterpret_cast<const uint8_t*>(&uBefore), &uSize, &pos));
    EXPECT_EQ(0u, pos);
    // "z" is a larger byte than any in the stored names, but a one-byte name sorts before all
    // four-byte ones, so the position is 0.
    EXPECT_EQ(nullptr, blob.InternalFindFieldData(1, reinterpret_cast<const uint8_t*>("z"), &uSize, &pos));
    EXPECT_EQ(0u, pos);
    const uint32_t uThree = 3;
    EXPECT_NE(nullptr, blob.InternalFindFieldData(4, reinterpret_cast<const uint8_t*>(&uThree), &uSize, &pos));
    EXPECT_EQ(1u, uSize);
    EXPECT_EQ(1u, pos);
}

// Lengths 3 and 5 lie on either side of the four bytes that a numeric name takes, so a name both
// too short and too long is tried.
TEST(MultiFieldBlobParseTest, NonNumericNamesAreRefused)
{
    CMultiFieldBlob blob;
    blob.AddField(3, reinterpret_cast<const uint8_t*>("abc"), 0, nullptr, 0);
    blob.AddField(5, reinterpret_cast<const uint8_t*>("abcde"), 0, nullptr, 0);
    for (CMultiFieldBlob::index_iterator it = blob.begin(); !(it == blob.end()); ++it)
    {
        try
        {
            it.GetNumericFieldName();
            ADD_FAILURE() << "numeric name of " << it.GetFieldName();
        }
        catch (const CMultiFieldBlob::CFieldNameNotNumeriCBlobException& e)
        {
            EXPECT_STREQ("GetNumericFieldName(): not numeric", e.what());
        }
    }
}

TEST(MultiFieldBlobFieldsTest, AddedFieldsLieInAddOrderExactlyAsTheTableSays)
{
    CMultiFieldBlob blob;
    // The Hex temporary dies at the end of this statement, so the blob must have taken its own
    // copy of the data by then.
    blob.AddField(3, 1, Hex("33").data(), 0);
    blob.AddField(1, 2, Hex("11 11").data(), 0);
    blob.AddFieldAsCString(2, "");
    EXPECT_EQ(PlainImage({Field(IdName(3), Hex("33")), Field(IdName(1), Hex("11 11")), Field(IdName(2), Hex("00"))}),
              Serialized(blob));
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), VisitedIds(blob));
    // The string is stored as its single terminating zero, which tells an empty text from a field
    // with no data at all.
    EXPECT_EQ("", blob.GetFieldDataAsCStringById(2));

    // Deleting 1 closes the gap, zeroes the freed 6 + 4 + 2 bytes and adds them to the spare.
    blob.DeleteField(std::string("\x01\x00\x00\x00", 4));
    Bytes expected = PlainImage({Field(IdName(3), Hex("33")), Field(IdName(2), Hex("00"))}, 12);
    EXPECT_EQ(expected, Serialized(blob));
    // An absent name changes nothing.
    blob.DeleteField(std::string("\x09\x00\x00\x00", 4));
    EXPECT_EQ(expected, Serialized(blob));
}

TEST(MultiFieldBlobFieldsTest, TextFields)
{
    CMultiFieldBlob blob;
    blob.AddField(1, 5, Hex("61 62 00 63 00").data(), 0);
    blob.AddField(2, 0, Hex("00").data(), 0);
    blob.AddField(3, 2, Hex("61 62").data(), 0);
    // Access by id gives the whole field minus its last zero, so the zero inside the text survives
    // and the result has 4 characters.
    EXPECT_EQ(std::string("ab\0c", 4), blob.GetFieldDataAsCStringById(1));

    CMultiFieldBlob::index_iterator it = blob.begin();
    // A missing id is no error here: the result is an empty string and the iterator is set to
    // end().
    EXPECT_EQ("x", blob.GetFieldDataAsCStringById(9, &it).append("x"));
    EXPECT_TRUE(it == blob.end());
    for (uint32_t uId : {2u, 3u})
    {
        try
        {
            // Field 2 has no data and field 3 lacks the final zero. The call must place the
            // iterator on the field before it throws, since the next check reads the same field
            // through it and expects the other message.
            blob.GetFieldDataAsCStringById(uId, &it);
            ADD_FAILURE() << uId;
        }
        catch (const CMultiFieldBlob::CStringFieldNotTerminatedException& e)
        {
            EXPECT_STREQ("GetFieldDataAsCString(s,p) zero-length or not null-terminated", e.what());
        }
        try
        {
            blob.GetFieldDataAsCString(it);
            ADD_FAILURE() << uId;
        }
        catch (const CMultiFieldBlob::CStringFieldNotTerminatedException& e)
        {
            EXPECT_STREQ("GetFieldDataAsCString() zero-length or not null-terminated", e.what());
        }
    }
    blob.GetFieldDataAsCStringById(1, &it);
    // Access by iterator gives a C string, so the comparison ends at the first zero: "ab" rather
    // than the four characters seen above.
    EXPECT_STREQ("ab", blob.GetFieldDataAsCString(it));
}

TEST(MultiFieldBlobFieldsTest, DuplicatesAreRefusedAndLeaveTheBlobAsItWas)
{
    // With a margin, the refused fields are written into spare capacity that the blob keeps
    // and hands out with its image.
    for (uint32_t uExtra : {0u, 64u})
    {
        // The margin is added on top of what the first field needs, so the blob then has either no
        // spare bytes or 64 of them.
        CMultiFieldBlob blob(0, uExtra);
        blob.AddField(1, 1, Hex("01").data(), 0);
        try
        {
            blob.AddField(1, 1, Hex("02").data(), 0);
            ADD_FAILURE();
        }
        catch (const CMultiFieldBlob::CFieldAlreadyExistsException& e)
        {
            EXPECT_STREQ("CMultiFieldBlob::AddField(): Field already exists", e.what());
        }
        // Taken after the refused AddField, so the comparisons further down show what the refused
        // AddFields calls did to the image.
        const Bytes before = Serialized(blob);
        const uint8_t secret[] = {0xDE, 0xAD, 0xBE, 0xEF};
        // Id 5 is not in the blob yet, so the clash is inside the collection itself and cannot be
        // found by looking at the present fields alone.
        std::vector<CMultiFieldBlob::CFieldValue> fields{CMultiFieldBlob::CFieldValue(5, 4, secret),
                                                         CMultiFieldBlob::CFieldValue(5, 4, secret)};
        try
        {
            blob.AddFields(fields, 0);
            ADD_FAILURE();
        }
        catch (const CMultiFieldBlob::CFieldAlreadyExistsException& e)
        {
            EXPECT_STREQ("CMultiFieldBlob::AddFields(): duplicate field name", e.what());
        }
        EXPECT_EQ((std::vector<uint32_t>{1}), VisitedIds(blob));
        // The refused fields leave no bytes behind, not even in the spare area.
        const Bytes after = Serialized(blob);
        EXPECT_EQ(before, after) << uExtra;
        // The spare size sits at offset 6 of the header. It must still be the full margin, so none
        // of it was used up by the refused fields.
        EXPECT_EQ(uExtra, GetU32(&after[6]));
        // A collection clashing with a present field is refused too.
        std::vector<CMultiFieldBlob::CFieldValue> clash{CMultiFieldBlob::CFieldValue(1, 4, secret)};
        EXPECT_THROW(blob.AddFields(clash, 0), CMultiFieldBlob::CFieldAlreadyExistsException);
        EXPECT_EQ((std::vector<uint32_t>{1}), VisitedIds(blob));
        EXPECT_EQ(before, Serialized(blob));
    }
}

// Fields are laid down in the order of the collection, id 2 before id 1, while the index sorts
// them separately.
TEST(MultiFieldBlobFieldsTest, AddFieldsAddsAllInOneGrowth)
{
    const Bytes data = Hex("22");
    std::vector<CMultiFieldBlob::CFieldValue> fields{CMultiFieldBlob::CFieldValue(2, 1, data.data()),
                                                     CMultiFieldBlob::CFieldValue(1, 0, nullptr)};
    // Text set here takes the place of the null data pointer. It is stored with its terminating
    // zero, and the call writes the resulting size, 3, back into the caller's entry.
    fields[1].m_sFieldData = "hi";
    CMultiFieldBlob blob(fields, 0, 0);
    EXPECT_EQ(PlainImage({Field(IdName(2), Hex("22")), Field(IdName(1), Hex("68 69 00"))}), Serialized(blob));
    EXPECT_EQ(3u, fields[1].m_uSizeOfFieldData);
}

TEST(MultiFieldBlobFieldsTest, UpdateMovesLaterFieldsAndKeepsPosition)
{
    CMultiFieldBlob blob;
    blob.AddField(1, 2, Hex("11 11").data(), 0);
    blob.AddField(2, 1, Hex("22").data(), 0);
    blob.AddField(3, 1, Hex("33").data(), 0);
    const uint32_t uTwo = 2;
    // The data grows from 1 to 4 bytes, so field 3 has to move up by 3 while field 2 stays second
    // in the image.
    blob.AddOrUpdateField(4, reinterpret_cast<const uint8_t*>(&uTwo), 4, Hex("A1 A2 A3 A4").data());
    EXPECT_EQ(PlainImage({Field(IdName(1), Hex("11 11")), Field(IdName(2), Hex("A1 A2 A3 A4")), Field(IdName(3), Hex("33"))}),
              Serialized(blob));
    // Shrinking to no data pulls field 3 back by 4 and turns the freed bytes into spare, so the
    // total length of the image stays the same.
    blob.AddOrUpdateField(4, reinterpret_cast<const uint8_t*>(&uTwo), 0, nullptr);
    EXPECT_EQ(PlainImage({Field(IdName(1), Hex("11 11")), Field(IdName(2), Hex("")), Field(IdName(3), Hex("33"))}, 4),
              Serialized(blob));
    const uint32_t uFour = 4;
    // Id 4 is absent, so this call adds it. The field needs 6 + 4 + 1 = 11 bytes and the spare has
    // only 4, so the image must grow too.
    blob.AddOrUpdateField(4, reinterpret_cast<const uint8_t*>(&uFour), 1, Hex("44").data());
    EXPECT_EQ(Hex("44"), FieldBytes(blob, 4));
}

// zlib gives other bytes at another level, so an image compressed at level 1 but labelled 9
// shows whether the blob kept it or compressed again.
Bytes CompressedAtLevelOneLabelledNine(const Bytes& plain)
{
    // compressBound gives the largest possible output; compress2 then replaces uLen with the real
    // length, to which the buffer is cut.
    uLongf uLen = compressBound(static_cast<uLong>(plain.size()));
    Bytes stream(uLen);
    compress2(stream.data(), &uLen, plain.data(), static_cast<uLong>(plain.size()), 1);
    stream.resize(uLen);
    Bytes b{1, 'C'};
    // This header takes 2 + 4 * 4 + 2 = 20 bytes, and the total size counts it. The level comes
    // last, at offset 18.
    PutU32(b, static_cast<uint32_t>(20 + stream.size()));
    PutU32(b, 0);
    PutU32(b, static_cast<uint32_t>(plain.size()));
    PutU32(b, 0);
    PutU16(b, 9);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

TEST(MultiFieldBlobFieldsTest, SettingTheSameFormTwiceKeepsTheCachedImage)
{
    Bytes text;
    // A repeating pattern of 12 letters, shifted up by one after every 97 bytes, gives long but
    // imperfect matches for the compression levels to treat differently.
    for (int i = 0; i < 400; ++i)
        text.push_back(static_cast<uint8_t>("abcabdabeabf"[i % 12] + (i / 97)));
    const Bytes plain = PlainImage({Field(IdName(1), text)});
    const Bytes c = CompressedAtLevelOneLabelledNine(plain);
    {
        // The fixture only shows anything if a fresh compression would differ.
        CMultiFieldBlob fresh(CMultiFieldBlob::eCopyImmediately, plain.data(), static_cast<uint32_t>(plain.size()), 0, 0, nullptr);
        fresh.SetAutoPreprocessZLib(9);
        ASSERT_NE(c, Serialized(fresh));
    }
    CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, c.data(), static_cast<uint32_t>(c.size()), 0, 0, nullptr);
    // Reading a field makes the blob unpack the image, so from here on it has plain content
    // besides the compressed bytes it was given.
    EXPECT_EQ(text, FieldBytes(blob, 1));
    blob.SetAutoPreprocessZLib(9);
    uint32_t uSize = 0;
    // The same address, not just equal bytes, shows that the caller's image is still handed out
    // and nothing was compressed again.
    EXPECT_EQ(c.data(), blob.GetSerializedVersion(&uSize));
    EXPECT_EQ(c.size(), uSize);
    // Another level is a real change: compressed again, into the blob's own buffer.
    blob.SetAutoPreprocessZLib(8);
    EXPECT_NE(c.data(), blob.GetSerializedVersion(&uSize));
    EXPECT_EQ(8, Serialized(blob)[18]);
    blob.SetAutoPreprocessPlaintext();
    EXPECT_EQ(plain, Serialized(blob));
}

TEST(MultiFieldBlobFieldsTest, InvariantFailuresReachTheAssertionLayer)
{
    CMultiFieldBlob blob;
    blob.AddField(1, 0, Hex("").data(), 0);
    CMultiFieldBlob child;
    blob.AddField("c", &child);
    // From here on assertions are recorded instead of failing the test. Both child and blob
    // outlive this object, so their destruction is no longer covered by it.
    testsupport::CExpectAssertions expect;
    CMultiFieldBlob grandchild;
    child.AddField("g", &grandchild);
    // The root of the tree may not become its own descendant.
    blob.AddField(1, reinterpret_cast<const uint8_t*>("x"), &blob, 0);
    // Either assertion counts as a refusal of the cycle. The names are compared as text, so they
    // must match the assertion layer's spelling exactly.
    bool bSeen = false;
    for (const auto& r : expect.Records())
        bSeen = bSeen || r.sName == "Valid pNewChildBlob" || r.sName == "Blob not already in hierachy";
    EXPECT_TRUE(bSeen);
}

// A copy-on-write blob reads its caller's bytes in place, so bytes changed under it give an
// image that its index no longer describes: each such disagreement must reach the assertion
// layer, a sound image none.
TEST(MultiFieldBlobFieldsTest, InvariantSeesAnImageItsIndexNoLongerDescribes)
{
    // Fields "a" (data 11 22), "b" (data 33) and "c" (no data), in that order.
    const Bytes cImage = Hex("01 50 22 00 00 00 00 00 00 00"
                             "01 00 02 00 00 00 61 11 22"
                             "01 00 01 00 00 00 62 33"
                             "01 00 00 00 00 00 63");
    struct TCase
    {
        // The byte at uAt is overwritten after parsing. The name of "a" is at 16 and that of "b"
        // at 25, so 0x60 puts "b" before "a" and 0x61 makes the two equal. Offset 12 is the data
        // length of "a": with 1 instead of 2, the next field would start at 18, where 22 01 reads
        // as a name length of 290.
        const char* szName;
        size_t uAt;
        uint8_t u8Byte;
        std::vector<std::string> vecExpected;
    };
    const TCase aCases[] = {
        {"unchanged", 0, 0x01, {}},
        {"names no longer in order", 25, 0x60, {"m_vecSortedFieldHeaderOffsets is correctly sorted"}},
        {"two equal names", 25, 0x61, {"No duplicate entries in m_vecSortedFieldHeaderOffsets"}},
        {"a field's length moves the next field", 12, 0x01, {"Whole field contents within blob"}},
    };
    for (const TCase& Case : aCases)
    {
        // A fresh copy for each case, declared before the blob because the blob reads these bytes
        // in place until it is destroyed.
        Bytes image = cImage;
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, image.data(), static_cast<uint32_t>(image.size()), 0, 0, nullptr);
        // The damage comes after construction, so the parse succeeds and the index still describes
        // the old bytes.
        image[Case.uAt] = Case.u8Byte;
        if (Case.vecExpected.empty())
        {
            // Any assertion here fails the test by itself.
            blob.Invariant();
            continue;
        }
        testsupport::CExpectAssertions expect;
        blob.Invariant();
        std::vector<std::string> vecSeen;
        for (const auto& r : expect.Records())
            vecSeen.push_back(r.sName);
        for (const std::string& sExpected : Case.vecExpected)
        {
            // Only the listed names are required; one damaged byte may set off further assertions
            // as well.
            EXPECT_NE(vecSeen.end(), std::find(vecSeen.begin(), vecSeen.end(), sExpected)) << Case.szName << ": " << sExpected;
        }
        // The bytes go back before the blob checks itself again on its way out.
        image = cImage;
    }
}

} // namespace
