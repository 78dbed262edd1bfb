// The file-id checksum table against the hand-written table of the manifest fixture, its
// building side, and damaged tables, which must be refused before anything is read.
#include "ManifestFixture.h"

#include "MorvaneProto/Common/Inc/FileIdChecksumTable.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

using Zarn::CFileIdChecksumTable;
using namespace manifestfixture;

namespace {

// Copies the bytes into a malloc block, since the table is handed raw memory to take over. Callers
// do not free the block after passing it with a nonzero size, even when the constructor throws.
void* Malloced(const std::string& s)
{
    // malloc(0) may return null, so an empty string still gets one byte.
    void* p = malloc(s.empty() ? 1 : s.size());
    memcpy(p, s.data(), s.size());
    return p;
}

// Writes the word lowest byte first whatever the host's byte order, e.g. 8 becomes 08 00 00 00.
// The offset counts bytes, and the string must already hold four from there.
void SetWord(std::string& s, size_t uOffset, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        s[uOffset + i] = char((u >> (8 * i)) & 0xFF);
}

// Turns the constructor's outcome into a string, so one comparison covers both refusal and its
// message. Any other exception type escapes and fails the test.
std::string Refusal(const std::string& s)
{
    try
    {
        CFileIdChecksumTable table(Malloced(s), uint32_t(s.size()));
    }
    catch (const CFileIdChecksumTable::CCorruptSerializedVersionException& e)
    {
        return e.what();
    }
    return "accepted";
}

std::vector<uint32_t> Checksums(const CFileIdChecksumTable& table, uint32_t uId)
{
    std::vector<uint32_t> v;
    table.GetFileChecksums(uId, v);
    return v;
}

std::string Missing(const CFileIdChecksumTable& table, uint32_t uId)
{
    try
    {
        Checksums(table, uId);
    }
    catch (const CFileIdChecksumTable::CException& e)
    {
        return e.what();
    }
    return "found";
}

} // namespace

TEST(FileIdChecksumTableTest, ParsesTheHandWrittenTable)
{
    const std::string s = ChecksumTable();
    CFileIdChecksumTable table(Malloced(s), uint32_t(s.size()));
    EXPECT_EQ(6u, table.GetNumIdEntries());
    EXPECT_EQ(std::vector<uint32_t>{0x12340316}, Checksums(table, 0));
    EXPECT_EQ((std::vector<uint32_t>{0x2F350597, 0x31E10578, 0x0CA702B0}), Checksums(table, 1));
    EXPECT_EQ((std::vector<uint32_t>{0x2E8905DB, 0x2AB50554}), Checksums(table, 3));
    EXPECT_EQ(std::vector<uint32_t>{0x241B04C7}, Checksums(table, 5));   // ends at the block's end
    EXPECT_EQ("Id does not exist in checksum table", Missing(table, 2));  // an empty file
    EXPECT_EQ("Id does not exist in checksum table", Missing(table, 6));  // past the last id
    EXPECT_EQ("Id does not exist in checksum table", Missing(table, 0xFFFFFFFF));

    uint32_t uSize = 0;
    const void* p = table.GetSerializedVersion(uSize);
    EXPECT_EQ(s, std::string(static_cast<const char*>(p), uSize));
}

TEST(FileIdChecksumTableTest, EmptyTableIsSixteenBytes)
{
    CFileIdChecksumTable built(0u, 0u);
    uint32_t uSize = 0;
    const void* p = built.GetSerializedVersion(uSize);
    const std::string s(static_cast<const char*>(p), uSize);
    // The explicit length of 16 is needed because the bytes contain zeros, at which a plain
    // literal would end.
    EXPECT_EQ(std::string("\x21\x37\x89\x14\0\0\0\0\0\0\0\0\0\0\0\0", 16), s);
    CFileIdChecksumTable parsed(Malloced(s), uint32_t(s.size()));
    EXPECT_EQ("Id does not exist in checksum table", Missing(parsed, 0));
}

TEST(FileIdChecksumTableTest, BuildingSideChecksItsPreconditions)
{
    CFileIdChecksumTable table(3u, 2u);
    // Takes the first of the two checksum places, although id 2 is the last id.
    table.AddFileChecksums(2, {0xAAAA});
    {
        testsupport::CExpectAssertions expect;
        table.AddFileChecksums(2, {0xBBBB});          // set already
        table.AddFileChecksums(3, {0xCCCC});          // no such id
        table.AddFileChecksums(0, {0xDDDD, 0xEEEE});  // one place left
        table.AddFileChecksums(1, {});
        // Each of the four calls above must raise one assertion, the empty list included.
        EXPECT_EQ(4u, expect.Count());
    }
    // Succeeds only if the refused calls left id 0 unset and the second place free.
    table.AddFileChecksums(0, {0xFFFF});
    uint32_t uSize = 0;
    const void* p = table.GetSerializedVersion(uSize);
    std::string sExpected;
    // After the four header words (magic, reserved, 3 ids, 2 checksums) comes a count and first
    // index per id: id 0 has 1 at index 1, id 1 has none, id 2 has 1 at index 0. Checksums follow
    // in the order they were added, not by id.
    AppendWords(sExpected, {0x14893721, 0, 3, 2, 1, 1, 0, 0, 1, 0, 0xAAAA, 0xFFFF});
    EXPECT_EQ(sExpected, std::string(static_cast<const char*>(p), uSize));
}

TEST(FileIdChecksumTableTest, DamagedTablesAreRefused)
{
    // Entry n starts at byte 16 + 8 * n, and the extra 4 reaches its first index. The wrapping
    // counts are chosen to look right in 32 bits: 8 * 0x20000006 leaves 48, the size of the real
    // six entries. For id 1, first 0xFFFFFFFF plus count 3 wraps to 2, which would pass a plain
    // end check.
    const struct
    {
        const char* szWhat;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"wrong magic", [](std::string& s) { s[0] ^= 1; }},
        {"reserved word set", [](std::string& s) { SetWord(s, 4, 1); }},
        {"shorter than its counts", [](std::string& s) { s.resize(s.size() - 4); }},
        {"longer than its counts", [](std::string& s) { s.append(4, '\0'); }},
        {"shorter than a header", [](std::string& s) { s.resize(15); }},
        {"id count whose 8 x n wraps", [](std::string& s) { SetWord(s, 8, 0x20000006); }},
        {"checksum count whose 4 x m wraps", [](std::string& s) { SetWord(s, 12, 0x40000008); }},
        {"entry running past the checksums", [](std::string& s) { SetWord(s, 16 + 8 * 5 + 4, 8); }},
        {"entry whose first + count wraps", [](std::string& s) { SetWord(s, 16 + 8 * 1 + 4, 0xFFFFFFFF); }},
    };
    for (const auto& c : cases)
    {
        // Every case starts from a fresh copy, so damage does not add up.
        std::string s = ChecksumTable();
        c.damage(s);
        EXPECT_EQ("Serialized FileIdChecksumTable is corrupt", Refusal(s)) << c.szWhat;
    }
    // An id without checksums may point anywhere.
    std::string s = ChecksumTable();
    // Id 2 has a count of zero, so its first index is never used to reach a checksum.
    SetWord(s, 16 + 8 * 2 + 4, 0xFFFFFFF0);
    EXPECT_EQ("accepted", Refusal(s));
}

TEST(FileIdChecksumTableTest, ZeroSizeLeavesTheBlockWithTheCaller)
{
    void* p = malloc(16);
    try
    {
        CFileIdChecksumTable table(p, 0);
        ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error& e)
    {
        // Zero size raises a plain runtime_error from the block holder, not the table's corruption
        // exception.
        EXPECT_STREQ("CMallocedBlock(): constructed with zero size block", e.what());
    }
    // The constructor threw without taking the block, so it is still ours to free.
    free(p);
}

TEST(FileIdChecksumTableMutationTest, DamagedTablesOnlyEverRaiseTheTablesExceptions)
{
    // The fixed seed repeats the same damage on every run, so a failing round can be reproduced.
    std::mt19937 random(1214);
    const std::string base = ChecksumTable();
    for (int nRound = 0; nRound < 2000; ++nRound)
    {
        std::string s = base;
        switch (random() % 3)
        {
        case 0:
            // Flips one to three bytes; the mask is 1 to 255, so no single flip leaves its byte
            // unchanged.
            for (int i = 0, n = 1 + int(random() % 3); i < n; ++i)
                s[random() % s.size()] ^= char(1 + random() % 255);
            break;
        case 1:
            // Keeps at least one byte, because size zero raises a different exception that the
            // handler below does not catch.
            s.resize(1 + random() % (s.size() - 1));
            break;
        default:
            s.append(std::string(1 + random() % 16, char(random() % 256)));
            break;
        }
        std::unique_ptr<CFileIdChecksumTable> pTable;
        try
        {
            pTable.reset(new CFileIdChecksumTable(Malloced(s), uint32_t(s.size())));
        }
        catch (const CFileIdChecksumTable::CCorruptSerializedVersionException&)
        {
            // Refusal is a valid outcome; only accepted tables go on to the lookups.
            continue;
        }
        // Runs two ids past the last one, so out-of-range lookups are tried as well.
        for (uint32_t uId = 0; uId <= pTable->GetNumIdEntries() + 1; ++uId)
        {
            try
            {
                Checksums(*pTable, uId);
            }
            catch (const CFileIdChecksumTable::CException&)
            {
            }
        }
    }
}
