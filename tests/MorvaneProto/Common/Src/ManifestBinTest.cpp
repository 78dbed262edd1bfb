// The binary manifest against an image written by hand: reading both forms from memory and
// from files, the checksum, the node iterator, lookups by path and by file id, and damaged
// images, which must be refused with the manifest's own exception and nothing else.
#include "ManifestFixture.h"

#include "MorvaneProto/Common/Inc/ManifestBin.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "Common/Misc/Win32StructuredExceptions.h"
#include "Support/ContentBuilder.h"
#include "Support/MutationHarness.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

using Zarn::CManifestBin;
using Zarn::CManifestBinException;
using namespace manifestfixture;

namespace {

uint32_t GetWord(const std::string& s, size_t uOffset)
{
    uint32_t u = 0;
    for (int i = 3; i >= 0; --i)
        u = (u << 8) | uint8_t(s[uOffset + i]);
    return u;
}

void SetWord(std::string& s, size_t uOffset, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        s[uOffset + i] = char((u >> (8 * i)) & 0xFF);
}

// Stores a valid checksum for the image as it stands, so that a test reaches the checks that
// come after the checksum.
void Reseal(std::string& s)
{
    std::string copy = s;
    SetWord(copy, 48, 0);
    SetWord(copy, 52, 0);
    SetWord(s, 52, uint32_t(adler32(0L, reinterpret_cast<const Bytef*>(copy.data()), uInt(copy.size()))));
}

std::string Refusal(const std::function<void()>& read)
{
    try
    {
        read();
    }
    catch (const CManifestBinException& e)
    {
        return e.GetMessageText();
    }
    return "accepted";
}

std::string FromMemory(const std::string& s, bool bWithKeys = false)
{
    return Refusal([&] { CManifestBin m(bWithKeys, s.data(), uint32_t(s.size())); });
}

bool WriteAll(const std::string& sPath, const std::string& sBytes)
{
    return testsupport::WriteFileBytes(sPath, sBytes);
}

// Every node's full path, as the cache builds it from the parent words.
std::string FullPath(CManifestBin& m, uint32_t uNode)
{
    std::string sPath;
    m.SetCurrentNode(uNode);
    for (int nGuard = 0; nGuard < 300; ++nGuard)
    {
        uint32_t uCurrent = 0;
        m.GetCurrentNode(uCurrent);
        if (uCurrent == 0)
            break;
        sPath = sPath.empty() ? std::string(m.GetName()) : std::string(m.GetName()) + "\\" + sPath;
        m.MoveToParentNode();
    }
    return sPath;
}

} // namespace

TEST(ManifestBinTest, BuilderMakesTheHandWrittenImage)
{
    ASSERT_EQ(cuServerSize, ServerImage().size());
    testcontent::CContentBuilder builder(7, 2, cuBlockSize);
    const std::vector<std::string> contents = FileContents();
    builder.AddFile("config\\player.cfg", contents[0], builder.cuUserConfigFile | builder.cuRequiredForLaunch);
    builder.AddFile("game.exe", contents[1], builder.cuRequiredForLaunch);
    builder.AddFile("maps\\level1.map", contents[2]);
    builder.AddFile("maps\\opening_movie.bik", contents[3]);
    builder.AddFile("maps\\sub\\readme.txt", contents[4]);
    builder.AddFile("readme.txt", contents[5], builder.cuLocked);
    builder.SetHeaderWord4(0x11223344);
    builder.SetFingerPrint(0xCAFEF00D);
    EXPECT_EQ(ServerImage(), builder.BuildManifest());
    EXPECT_EQ(ChecksumTable(), builder.BuildChecksumTable());
    EXPECT_EQ(contents, builder.GetFileContents());
    uint32_t uId = 0;
    ASSERT_TRUE(builder.GetFileId("maps\\sub\\readme.txt", uId));
    EXPECT_EQ(4u, uId);
}

TEST(ManifestBinTest, BuilderReadsAFolderOfApplicationFiles)
{
    testsupport::CTempFolder folder;
    CreateDirectoryA((folder / "Maps").c_str(), nullptr);
    ASSERT_TRUE(WriteAll(folder / "Game.exe", "MZ"));
    ASSERT_TRUE(WriteAll(folder / "Maps\\One.map", "map one"));
    testcontent::CContentBuilder builder(1, 1);
    ASSERT_TRUE(builder.AddFolderTree(folder.Path()));
    EXPECT_TRUE(builder.SetFileFlags("game.exe", builder.cuRequiredForLaunch));
    EXPECT_FALSE(builder.SetFileFlags("maps", 0));
    const std::string sImage = builder.BuildManifest();
    CManifestBin m(false, sImage.data(), uint32_t(sImage.size()));
    uint32_t uNode = 0;
    ASSERT_TRUE(m.FindNodeByPath("maps\\one.map", uNode));
    ASSERT_TRUE(m.SetCurrentNode(uNode));
    EXPECT_EQ(7u, m.GetSize());
    ASSERT_TRUE(m.FindNodeByPath("game.exe", uNode));
    std::vector<uint32_t> footprint;
    m.GetMinimumFootprintNodes(footprint);
    EXPECT_EQ(std::vector<uint32_t>{uNode}, footprint);
    EXPECT_FALSE(builder.AddFolderTree(folder / "absent"));
}

TEST(ManifestBinTest, Lookup2MatchesIndependentValues)
{
    const struct
    {
        const char* szKey;
        uint32_t uHash;
    } cases[] = {
        {"", 0x6DDFB8C9},                         // no bytes: only the length and the mix
        {"player.cfg", 0x0C28C05B},               // ten bytes: the tail reaches c
        {"readme.txt", 0xA946326D},
        {"opening_movie.bik", 0x6CBDCE5A},        // one full round and a tail of five
        {"longer_name_for_tail.bin", 0xB273FA78}, // two full rounds, no tail
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.uHash, CManifestBin::Lookup2(c.szKey, uint32_t(strlen(c.szKey)), 1)) << c.szKey;
}

TEST(ManifestBinTest, ServerImageFromMemoryGainsZeroedSearchKeys)
{
    const std::string sImage = ServerImage();
    CManifestBin m(false, sImage.data(), uint32_t(sImage.size()));
    EXPECT_EQ(cuServerSize, m.GetImageSize(false));
    EXPECT_EQ(cuServerSize + 4 * cuNodes, m.GetImageSize(true));
    EXPECT_EQ(cuNodes, m.GetNumOfNodes());
    EXPECT_EQ(0x11223344u, m.GetHeaderWord4());
    EXPECT_EQ(cuBlockSize, m.GetCompressionBlkSize());
    EXPECT_EQ(0u, m.GetUpdateState());
    EXPECT_EQ(0xCAFEF00Du, m.GetManifestFingerPrint());

    std::vector<uint32_t> nodes{99};
    m.GetMinimumFootprintNodes(nodes);
    EXPECT_EQ((std::vector<uint32_t>{99, 2, 3}), nodes);
    nodes.clear();
    m.GetUserConfigFileNodes(nodes);
    EXPECT_EQ(std::vector<uint32_t>{2}, nodes);

    // Every node as the table at the top of the fixture lists it.
    const struct
    {
        const char* szPath;
        bool bFile, bUserConfig, bRequired, bLocked;
        uint32_t uFileId, uSize;
    } expected[] = {
        {"", false, false, false, false, cuNone, 4},
        {"config", false, false, false, false, cuNone, 1},
        {"config\\player.cfg", true, true, true, false, 0, 9},
        {"game.exe", true, false, true, false, 1, 40},
        {"maps", false, false, false, false, cuNone, 3},
        {"maps\\level1.map", true, false, false, false, 2, 0},
        {"maps\\opening_movie.bik", true, false, false, false, 3, 32},
        {"maps\\sub", false, false, false, false, cuNone, 1},
        {"maps\\sub\\readme.txt", true, false, false, false, 4, 6},
        {"readme.txt", true, false, false, true, 5, 13},
    };
    for (uint32_t n = 0; n < cuNodes; ++n)
    {
        const auto& e = expected[n];
        EXPECT_EQ(e.szPath, FullPath(m, n)) << n;
        ASSERT_TRUE(m.SetCurrentNode(n));
        EXPECT_EQ(e.bFile, m.IsFile()) << n;
        EXPECT_EQ(!e.bFile, m.IsDir()) << n;
        EXPECT_EQ(e.bUserConfig, m.IsUserConfigFile()) << n;
        EXPECT_EQ(e.bRequired, m.IsRequiredForLaunch()) << n;
        EXPECT_EQ(e.bLocked, m.IsLocked()) << n;
        EXPECT_EQ(e.uFileId, m.GetFileId()) << n;
        EXPECT_EQ(e.uSize, m.GetSize()) << n;
        EXPECT_EQ(0u, m.GetSearchKey()) << n;
    }
}

TEST(ManifestBinTest, NodeIterator)
{
    const std::string sImage = ServerImage();
    CManifestBin m(false, sImage.data(), uint32_t(sImage.size()));
    uint32_t uNode = 77;
    m.First();
    EXPECT_STREQ("", m.GetName());
    EXPECT_FALSE(m.GetParentNode(uNode));
    EXPECT_FALSE(m.MoveToParentNode());
    EXPECT_FALSE(m.GetNextSiblingNode(uNode));
    EXPECT_EQ(77u, uNode);

    ASSERT_TRUE(m.SetCurrentNode(4));
    EXPECT_FALSE(m.SetCurrentNode(cuNodes));
    EXPECT_TRUE(m.GetCurrentNode(uNode));
    EXPECT_EQ(4u, uNode);
    EXPECT_TRUE(m.GetChildNode(uNode));
    EXPECT_EQ(5u, uNode);
    EXPECT_TRUE(m.GetNextSiblingNode(uNode));
    EXPECT_EQ(9u, uNode);
    EXPECT_TRUE(m.GetParentNode(uNode));
    EXPECT_EQ(0u, uNode);
    m.GetCurrentNode(uNode);
    EXPECT_EQ(4u, uNode);   // the Get calls leave the selection alone

    // Walking the maps folder's entries by the move calls.
    std::vector<std::string> names;
    ASSERT_TRUE(m.MoveToChildNode());
    do
        names.push_back(m.GetName());
    while (m.MoveToNextSiblingNode());
    EXPECT_EQ((std::vector<std::string>{"level1.map", "opening_movie.bik", "sub"}), names);
    m.GetCurrentNode(uNode);
    EXPECT_EQ(7u, uNode);
}

TEST(ManifestBinTest, FindNodeByPath)
{
    const std::string sImage = ServerImage();
    CManifestBin m(false, sImage.data(), uint32_t(sImage.size()));
    const uint32_t cuMiss = 0xEEEE;
    const struct
    {
        const char* szPath;
        uint32_t uNode;
    } cases[] = {
        {"game.exe", 3},
        {"\\game.exe", 3},
        {"game.exe\\", 3},
        {"game.exe\\\\", 3},
        {"config\\player.cfg", 2},
        {"\\config\\player.cfg", 2},
        {"config\\player.cfg\\", 2},
        {"config\\.\\player.cfg", 2},
        {".\\config\\player.cfg", 2},
        {"config\\\\player.cfg", 2},          // a run of separators is one
        {"config", 1},                        // first in the chain it shares with "maps"
        {"maps", 4},                          // second in that chain
        {"player.cfg", cuMiss},               // a bare name is a child of the root only
        {"readme.txt", 9},                    // passes over maps\sub\readme.txt in its chain
        {"sub\\readme.txt", 8},               // the lower end of a deeper path matches
        {"maps\\sub\\readme.txt", 8},
        {"\\maps\\sub\\readme.txt", 8},
        {"\\sub\\readme.txt", cuMiss},        // a leading separator anchors at the root
        {"maps\\sub\\..\\level1.map", 5},
        {"maps\\sub\\\\..\\level1.map", 5},
        {"maps\\nosuch\\..\\level1.map", cuMiss}, // what ".." climbs out of must exist
        {"maps\\..\\game.exe", 3},
        {"..\\game.exe", cuMiss},             // nothing above the root
        {"maps\\..\\..\\game.exe", cuMiss},
        {"config\\game.exe", cuMiss},         // its chain holds one node, whose folder differs
        {"GAME.EXE", cuMiss},                 // names compare byte for byte
        {"none", cuMiss},                     // an empty bucket
        {"nosuch", cuMiss},                   // a bucket whose chain holds another name
        {"maps\\", 4},
        {"\\", cuMiss},
        {"", cuMiss},
    };
    for (const auto& c : cases)
    {
        uint32_t uNode = cuMiss;
        const bool bFound = m.FindNodeByPath(c.szPath, uNode);
        EXPECT_EQ(c.uNode != cuMiss, bFound) << c.szPath;
        EXPECT_EQ(c.uNode, uNode) << c.szPath;
    }
}

TEST(ManifestBinTest, FindNodeByFileId)
{
    const std::string sImage = ServerImage();
    CManifestBin m(false, sImage.data(), uint32_t(sImage.size()));
    uint32_t uNode = 0;
    EXPECT_TRUE(m.FindNodeByFileId(4, uNode));
    EXPECT_EQ(8u, uNode);
    EXPECT_TRUE(m.FindNodeByFileId(cuNone, uNode));   // the first folder: the root
    EXPECT_EQ(0u, uNode);
    uNode = 55;
    EXPECT_FALSE(m.FindNodeByFileId(6, uNode));
    EXPECT_EQ(55u, uNode);
}

TEST(ManifestBinTest, ChecksumCoversAllButTheFingerprint)
{
    std::string sImage = ServerImage();
    SetWord(sImage, 48, 0x12345678);   // the fingerprint is not covered
    EXPECT_EQ("accepted", FromMemory(sImage));
    for (size_t uAt : {size_t(16), size_t(60), size_t(400), size_t(cuServerSize - 1)})
    {
        std::string sDamaged = ServerImage();
        sDamaged[uAt] ^= 0x01;
        EXPECT_EQ("Failed to read manifest binary", FromMemory(sDamaged)) << uAt;
    }
    std::string sWrongVersion = ServerImage();
    SetWord(sWrongVersion, 0, 4);
    EXPECT_EQ("Unsupported manifest version.", FromMemory(sWrongVersion));
}

TEST(ManifestBinTest, WriteAndReadBackThroughFiles)
{
    testsupport::CTempFolder folder;
    const std::string sImage = ServerImage();
    {
        CManifestBin m(false, sImage.data(), uint32_t(sImage.size()));
        ASSERT_TRUE(m.SetCurrentNode(3));
        m.SetSearchKey(0xABCD0003);
        ASSERT_TRUE(m.SetCurrentNode(9));
        m.SetSearchKey(9);

        FILE* pFile = fopen((folder / "server.bin").c_str(), "wb");
        ASSERT_NE(nullptr, pFile);
        EXPECT_TRUE(m.Write(false, pFile));
        fclose(pFile);
        pFile = fopen((folder / "keys.bin").c_str(), "wb");
        ASSERT_NE(nullptr, pFile);
        EXPECT_TRUE(m.Write(true, pFile));
        fclose(pFile);
        EXPECT_EQ(cuServerSize + 4 * cuNodes, m.GetImageSize(true));   // word 6 restored
    }
    // The server form written back is the image that came in, byte for byte.
    EXPECT_EQ(sImage, testsupport::ReadFileBytes(folder / "server.bin"));

    const std::string sKeys = testsupport::ReadFileBytes(folder / "keys.bin");
    ASSERT_EQ(cuServerSize + 4 * cuNodes, sKeys.size());
    EXPECT_EQ(cuServerSize + 4 * cuNodes, GetWord(sKeys, 24));
    EXPECT_EQ(0xCAFEF00Du, GetWord(sKeys, 48));
    EXPECT_EQ(0xABCD0003u, GetWord(sKeys, cuServerSize + 12));
    EXPECT_EQ(sImage.substr(56, cuServerSize - 56), sKeys.substr(56, cuServerSize - 56));

    // Two images back to back in one file: each read leaves the file at the next.
    ASSERT_TRUE(WriteAll(folder / "two.bin", sKeys + sKeys));
    FILE* pFile = fopen((folder / "two.bin").c_str(), "rb");
    ASSERT_NE(nullptr, pFile);
    for (int i = 0; i < 2; ++i)
    {
        CManifestBin back(true, pFile);
        ASSERT_TRUE(back.SetCurrentNode(3));
        EXPECT_EQ(0xABCD0003u, back.GetSearchKey());
        EXPECT_EQ(cuServerSize + 4 * cuNodes, back.GetImageSize(true));
    }
    fclose(pFile);

    // A changed key without a new Write fails the check of the form with keys...
    std::string sStale = sKeys;
    SetWord(sStale, cuServerSize + 16, 5);
    EXPECT_EQ("Failed to read manifest binary", FromMemory(sStale, true));
    // ...while a server-form image read from a file is not checked at all.
    std::string sBadSum = sImage;
    SetWord(sBadSum, 52, 0xDEADBEEF);
    ASSERT_TRUE(WriteAll(folder / "badsum.bin", sBadSum));
    pFile = fopen((folder / "badsum.bin").c_str(), "rb");
    ASSERT_NE(nullptr, pFile);
    EXPECT_EQ("accepted", Refusal([&] { CManifestBin m(false, pFile); }));
    fclose(pFile);
}

TEST(ManifestBinTest, FileReaderRefusals)
{
    testsupport::CTempFolder folder;
    auto fromFile = [&](const std::string& sBytes, bool bWithKeys) {
        WriteAll(folder / "m.bin", sBytes);
        FILE* pFile = fopen((folder / "m.bin").c_str(), "rb");
        const std::string sResult = Refusal([&] { CManifestBin m(bWithKeys, pFile); });
        fclose(pFile);
        return sResult;
    };
    std::string sWrongVersion = ServerImage();
    SetWord(sWrongVersion, 0, 2);
    EXPECT_EQ("Unsupported manifest version", fromFile(sWrongVersion, false));
    EXPECT_EQ("Failed to read manifest binary", fromFile(ServerImage().substr(0, 300), false));
    // A header that claims nearly 4 GiB behind it costs only what the file really holds.
    std::string sHuge = ServerImage().substr(0, 56);
    SetWord(sHuge, 28, 0xF0000000);
    SetWord(sHuge, 24, GetWord(sHuge, 24) - 88 + 0xF0000000);
    EXPECT_EQ("Failed to read manifest binary", fromFile(sHuge + std::string(1000, '\0'), false));
    {
        testsupport::CExpectAssertions expect;
        EXPECT_EQ("Failed to read manifest binary", fromFile(ServerImage().substr(0, 55), false));
        EXPECT_EQ(1u, expect.Count());
    }
}

// Counts that disagree with the image or wrap in 32 bits, and tables whose indices lead out
// of the image or round in circles. Each damaged image carries a valid checksum.
TEST(ManifestBinTest, DamagedStructureIsRefused)
{
    const uint32_t cuNodeAt = 56;
    const uint32_t cuNamesAt = cuNodeAt + 28 * cuNodes;
    const uint32_t cuHashAt = cuNamesAt + 88;
    auto node = [&](uint32_t n, uint32_t w) { return cuNodeAt + 28 * n + 4 * w; };
    const struct
    {
        const char* szWhat;
        std::function<void(std::string&)> damage;
    } cases[] = {
        {"image one byte longer than its size word", [](std::string& s) { s.push_back('\0'); }},
        {"size word one past the image", [](std::string& s) { SetWord(s, 24, cuServerSize + 1); }},
        {"node count whose 28 x N wraps", [](std::string& s) { SetWord(s, 12, 0x24924925); }},
        {"node count 0", [](std::string& s) { SetWord(s, 12, 0); }},
        {"bucket count not a power of two", [](std::string& s) { SetWord(s, 32, 12); }},
        {"bucket count 0", [](std::string& s) { SetWord(s, 32, 0); }},
        {"name table larger than the image", [](std::string& s) { SetWord(s, 28, 0xFFFFFF00); }},
        {"footprint count whose 4 x N wraps", [](std::string& s) { SetWord(s, 36, 0x40000002); }},
        // Counts whose products wrap to exactly the size word: only a sum wider than 32 bits
        // sees that the tables they announce run far past the image.
        {"footprint count 2^30 too large", [](std::string& s) { SetWord(s, 36, GetWord(s, 36) + 0x40000000); }},
        {"user-config count 2^30 too large", [](std::string& s) { SetWord(s, 40, GetWord(s, 40) + 0x40000000); }},
        {"node count 2^30 too large", [](std::string& s) { SetWord(s, 12, GetWord(s, 12) + 0x40000000); }},
        {"name offset past the name table", [&](std::string& s) { SetWord(s, node(3, 0), 88); }},
        {"parent past the last node", [&](std::string& s) { SetWord(s, node(2, 4), cuNodes); }},
        {"sibling past the last node", [&](std::string& s) { SetWord(s, node(3, 5), 0x7FFFFFFF); }},
        {"child past the last node", [&](std::string& s) { SetWord(s, node(7, 6), cuNodes); }},
        {"parents in a circle", [&](std::string& s) { SetWord(s, node(4, 4), 7); }},
        {"siblings in a circle", [&](std::string& s) { SetWord(s, node(7, 5), 5); }},
        {"a detached node that is its own sibling", [&](std::string& s) { SetWord(s, node(4, 5), 0); SetWord(s, node(9, 5), 9); }},
        {"a node entered twice", [&](std::string& s) { SetWord(s, node(2, 5), 3); }},
        {"root with a parent", [&](std::string& s) { SetWord(s, node(0, 4), 1); }},
        {"name table without its last NUL", [&](std::string& s) { s[cuHashAt - 1] = 't'; }},
        {"bucket into the bucket area", [&](std::string& s) { SetWord(s, cuHashAt + 4 * 5, 3); }},
        {"bucket past the chains", [&](std::string& s) { SetWord(s, cuHashAt + 4 * 5, 26); }},
        {"chain word naming no node", [&](std::string& s) { SetWord(s, cuHashAt + 4 * 16, cuLast | cuNodes); }},
        {"last chain word not ending a chain", [&](std::string& s) { SetWord(s, cuHashAt + 4 * 25, 7); }},
        {"footprint entry naming no node", [&](std::string& s) { SetWord(s, cuHashAt + 4 * 26, cuNodes); }},
        {"user-config entry naming no node", [&](std::string& s) { SetWord(s, cuHashAt + 4 * 28, 0xFFFFFFFF); }},
    };
    for (const auto& c : cases)
    {
        std::string s = ServerImage();
        c.damage(s);
        Reseal(s);
        EXPECT_EQ("Failed to read manifest binary", FromMemory(s)) << c.szWhat;
    }
    EXPECT_EQ("Failed to read manifest binary", FromMemory(ServerImage().substr(0, 40)));
    EXPECT_EQ("Failed to read manifest binary", FromMemory(ServerImage(), true));   // no search keys in it
}

// Counts whose 32-bit sum wraps round to exactly the image's size, in an image large enough
// that its copy lies in memory of its own (about 4 MB), which ends soon after the copy: a
// sum in 32 bits would let the table checks walk on far past the copy's end into memory that
// faults, a wider sum refuses the header before anything is walked. The image itself is
// parsed from guarded memory that ends at its last byte.
TEST(ManifestBinTest, CountsThatWrapToTheImageSizeAreRefusedBeforeAnyWalk)
{
    // The fixture with many more footprint entries (each naming the root), sealed again.
    const uint32_t cuExtra = 1000000;
    std::string sLarge = ServerImage();
    sLarge.insert(56 + 28 * cuNodes + 88 + 4 * (16 + cuNodes), std::string(4 * cuExtra, '\0'));
    SetWord(sLarge, 36, GetWord(sLarge, 36) + cuExtra);
    SetWord(sLarge, 24, uint32_t(sLarge.size()));
    Reseal(sLarge);

    testsupport::CGuardedBytes Guarded;
    auto parse = [&](const std::string& s) -> std::string {
        const std::vector<uint8_t> vec(s.begin(), s.end());
        const uint8_t* p = Guarded.Place(vec, testsupport::CGuardedBytes::eEndsAtNoAccessPage);
        CStructuredExceptionTranslatorScope translator;
        try
        {
            CManifestBin m(false, p, uint32_t(vec.size()));
            return "accepted";
        }
        catch (const CManifestBinException& e)
        {
            return e.GetMessageText();
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
    };
    ASSERT_EQ("accepted", parse(sLarge));
    const struct
    {
        const char* szWhat;
        uint32_t uOffset;
    } cases[] = {{"footprint count", 36}, {"user-config count", 40}};
    for (const auto& c : cases)
    {
        std::string s = sLarge;
        SetWord(s, c.uOffset, GetWord(s, c.uOffset) + 0x40000000);
        Reseal(s);
        EXPECT_EQ("Failed to read manifest binary", parse(s)) << c.szWhat;
    }
}

// Names that would reach outside the application's folder once joined to it. The fixture's
// names all have 10 bytes at offset 77 (the second "readme.txt") to play with.
TEST(ManifestBinTest, NamesThatLeaveTheFolderAreRefused)
{
    const struct
    {
        const char* szName;
        bool bAccepted;
    } cases[] = {
        {"readme.txt", true}, {"..........", false}, {"..", false},         {".", false},
        {". .", false},       {"..\\x", false},      {"..\\..\\win", false}, {"c:evil", false},
        {"c:\\win", false},   {"/etc", false},       {"a/b", false},        {"", false},
        {"x:", false},        {"readme.tx.", true},  {"..x", true},         {"a b", true},
    };
    for (const auto& c : cases)
    {
        std::string s = ServerImage();
        std::string sName(c.szName);
        sName.resize(10, '\0');
        s.replace(56 + 28 * cuNodes + 77, 10, sName);
        Reseal(s);
        EXPECT_EQ(c.bAccepted ? "accepted" : "Failed to read manifest binary", FromMemory(s)) << c.szName;
    }
}

// Flips, truncations and extensions of every form, read from memory and from files; about a
// third get a fresh checksum so that the structure checks are reached. Whatever survives is
// walked and searched in full.
TEST(ManifestBinMutationTest, DamagedImagesOnlyEverRaiseTheManifestException)
{
    testsupport::CTempFolder folder;
    std::string sKeys;
    {
        const std::string sImage = ServerImage();
        CManifestBin m(false, sImage.data(), uint32_t(sImage.size()));
        for (uint32_t n = 0; n < cuNodes; ++n)
        {
            m.SetCurrentNode(n);
            m.SetSearchKey(n * 3);
        }
        FILE* pFile = fopen((folder / "keys.bin").c_str(), "wb");
        ASSERT_NE(nullptr, pFile);
        ASSERT_TRUE(m.Write(true, pFile));
        fclose(pFile);
        sKeys = testsupport::ReadFileBytes(folder / "keys.bin");
    }
    const std::string bases[] = {ServerImage(), sKeys};
    std::mt19937 random(20261214);
    size_t uAccepted = 0;
    for (int nRound = 0; nRound < 1200; ++nRound)
    {
        const bool bWithKeys = (nRound % 2) == 1;
        std::string s = bases[nRound % 2];
        const int nKind = int(random() % 6);
        if (nKind <= 2)
        {
            const int nFlips = 1 + int(random() % 3);
            for (int i = 0; i < nFlips; ++i)
                s[random() % s.size()] ^= char(1 + random() % 255);
            if (nKind == 2 && !bWithKeys)
                Reseal(s);
        }
        else if (nKind == 3)
        {
            // A word of the header or of the tables set to a boundary value.
            const uint32_t values[] = {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, cuNodes, cuNodes - 1};
            SetWord(s, 4 * (random() % (s.size() / 4)), values[random() % 7]);
            if (!bWithKeys)
                Reseal(s);
        }
        else if (nKind == 4)
            s.resize(56 + random() % (s.size() - 56));
        else
            s.append(std::string(1 + random() % 64, char(random() % 256)));

        std::unique_ptr<CManifestBin> pManifest;
        try
        {
            if (nRound % 3 == 0)
            {
                WriteAll(folder / "m.bin", s);
                FILE* pFile = fopen((folder / "m.bin").c_str(), "rb");
                ASSERT_NE(nullptr, pFile);
                try
                {
                    pManifest.reset(new CManifestBin(bWithKeys, pFile));
                }
                catch (...)
                {
                    fclose(pFile);
                    throw;
                }
                fclose(pFile);
            }
            else
                pManifest.reset(new CManifestBin(bWithKeys, s.data(), uint32_t(s.size())));
        }
        catch (const CManifestBinException&)
        {
            continue;
        }
        ++uAccepted;
        CManifestBin& m = *pManifest;
        std::vector<uint32_t> lists;
        m.GetMinimumFootprintNodes(lists);
        m.GetUserConfigFileNodes(lists);
        for (uint32_t u : lists)
            EXPECT_LT(u, m.GetNumOfNodes());
        for (uint32_t n = 0; n < m.GetNumOfNodes(); ++n)
        {
            const std::string sPath = FullPath(m, n);
            uint32_t uFound = 0;
            if (!sPath.empty())
                m.FindNodeByPath(sPath, uFound);
            m.FindNodeByPath(sPath + "\\..\\x", uFound);
            m.FindNodeByPath("a\\..\\" + sPath, uFound);
            m.SetCurrentNode(n);
            m.FindNodeByFileId(m.GetFileId(), uFound);
            for (int nSteps = 0; m.MoveToChildNode() || m.MoveToNextSiblingNode(); ++nSteps)
                ASSERT_LT(nSteps, int(m.GetNumOfNodes())) << "a walk that does not end";
        }
    }
    EXPECT_GT(uAccepted, 0u);
}
