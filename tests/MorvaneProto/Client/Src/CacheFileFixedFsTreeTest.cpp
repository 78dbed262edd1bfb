/*
 * Checks the tree of files and folders that a cache file holds: a manifest image followed through
 * path lookups, elements, flags and one search key per node. The tree is built either from a
 * server's image, which gains zeroed keys, or from a position inside a cache file, where the keys
 * are stored already. Both ways verify the image and throw when it is damaged. Lookups leave
 * remembered results in the tree, so the order of calls on one tree matters to the lookup test.
 */
#include "CacheFileFixture.h"
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Common/Inc/ManifestBin.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "Support/ContentBuilder.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace cachetest;
using Zarn::CCacheFileFixedFsTree;
using Zarn::CManifestBinElem;

// Nodes in the builder's order: 0 root, 1 config, 2 config\player.cfg, 3 game.exe, 4 maps,
// 5 maps\level1.map, 6 readme.txt.
std::string ServerImage()
{
    // Folders get nodes of their own although only files are added, so four files make seven
    // nodes. The flags given here are what the tests on elements and node lists look for.
    testcontent::CContentBuilder Builder(70, 5);
    Builder.AddFile("config\\player.cfg", "volume=3",
                    testcontent::CContentBuilder::cuUserConfigFile | testcontent::CContentBuilder::cuRequiredForLaunch);
    Builder.AddFile("game.exe", std::string(40, 'x'), testcontent::CContentBuilder::cuRequiredForLaunch);
    Builder.AddFile("maps\\level1.map", "");
    Builder.AddFile("readme.txt", "read me", testcontent::CContentBuilder::cuLocked);
    return Builder.BuildManifest();
}

// The image is a local that ends with this call, so the tree must keep its own copy of what it
// needs.
std::unique_ptr<CCacheFileFixedFsTree> FromServer()
{
    const std::string sImage = ServerImage();
    return std::unique_ptr<CCacheFileFixedFsTree>(
        new CCacheFileFixedFsTree(sImage.data(), static_cast<uint32_t>(sImage.size())));
}

uint32_t Node(CCacheFileFixedFsTree& Tree, const char* cszPath)
{
    // The start value is no node of these trees, so a failed lookup cannot pass for node 0, the
    // root.
    uint32_t uNode = 0xDEAD;
    EXPECT_TRUE(Tree.GetManifestNode(cszPath, &uNode)) << cszPath;
    return uNode;
}

TEST(CacheFileFixedFsTreeTest, AServerImageGainsAZeroSearchKeyPerNode)
{
    const std::string sImage = ServerImage();
    CCacheFileFixedFsTree Tree(sImage.data(), static_cast<uint32_t>(sImage.size()));
    EXPECT_EQ(7u, Tree.GetNumOfNodes());
    // Each of the seven nodes gets a four-byte key, so the image grows by 28 bytes.
    EXPECT_EQ(sImage.size() + 4 * 7, Tree.GetImageSize());
    EXPECT_EQ(0u, CCacheFileFixedFsTree::GetFixedSize());
    EXPECT_EQ(0x8000u, Tree.GetCompressionBlkSize());
    for (uint32_t uNode = 0; uNode < 7; ++uNode)
    {
        // The start value is not zero, which shows that the zero comes from the tree.
        uint32_t uKey = 0xDEAD;
        EXPECT_TRUE(Tree.GetCacheSearchKey(uNode, &uKey));
        EXPECT_EQ(0u, uKey);
    }
}

TEST(CacheFileFixedFsTreeTest, FindsPathsWhateverTheirCaseAndRemembersTheLastTwo)
{
    std::unique_ptr<CCacheFileFixedFsTree> pTree = FromServer();
    // The empty path is the root, before any lookup and after some.
    EXPECT_EQ(0u, Node(*pTree, ""));
    // A sequence that fills, hits and replaces the two remembered lookups; every answer must
    // still be the path's own node.
    const struct
    {
        const char* szPath;
        uint32_t uNode;
    } aSteps[] = {{"game.exe", 3},        {"GAME.EXE", 3},         {"maps\\level1.map", 5}, {"Game.Exe", 3},
                  {"readme.txt", 6},      {"MAPS\\LEVEL1.MAP", 5}, {"config\\player.cfg", 2}, {"readme.txt", 6},
                  {"game.exe", 3},        {"", 0},                 {"config", 1},         {"maps\\..\\game.exe", 3}};
    // All steps use one tree, since the remembered lookups live in it. The first two paths to
    // differ fill both places, and readme.txt in step five must push one out. The last path shows
    // that ".." is resolved before the node is found.
    for (const auto& Step : aSteps)
        EXPECT_EQ(Step.uNode, Node(*pTree, Step.szPath)) << Step.szPath;

    uint32_t uNode = 0xDEAD;
    // A failed lookup leaves the caller's node as it was.
    EXPECT_FALSE(pTree->GetManifestNode("missing.txt", &uNode));
    EXPECT_EQ(0xDEADu, uNode);
    uint32_t uFileId = 0xDEAD;
    // A file's id and its node are different numbers: the path gives the id, and the id leads back
    // to node 6. No file of the image has the id 12345.
    EXPECT_TRUE(pTree->GetFileId("README.TXT", &uFileId));
    EXPECT_TRUE(pTree->GetManifestNode(uFileId, &uNode));
    EXPECT_EQ(6u, uNode);
    EXPECT_FALSE(pTree->GetManifestNode(uint32_t(12345), &uNode));
}

TEST(CacheFileFixedFsTreeTest, APathOf255CharactersIsAPrecondition)
{
    std::unique_ptr<CCacheFileFixedFsTree> pTree = FromServer();
    // One character too many: 254 is the longest path that meets the condition. The failed
    // assertion is recorded, and the call still returns false.
    const std::string sLong(255, 'a');
    uint32_t uNode = 0;
    testsupport::CExpectAssertions Expect;
    EXPECT_FALSE(pTree->GetManifestNode(sLong.c_str(), &uNode));
    EXPECT_EQ("strlen(cszPath) < 255", Expect.Records().front().sName);
}

TEST(CacheFileFixedFsTreeTest, ElementsCarryTheFullPathTypeAndSize)
{
    std::unique_ptr<CCacheFileFixedFsTree> pTree = FromServer();
    CManifestBinElem Root;
    ASSERT_TRUE(pTree->GetManifestElement(0, Root));
    EXPECT_STREQ("", Root.m_szName);
    EXPECT_EQ(uint32_t(CManifestBinElem::eDir), Root.m_eType);
    // The root is its own parent, and its first child is node 1.
    EXPECT_EQ(0u, Root.m_uParentNode);
    EXPECT_EQ(1u, Root.m_uChildNode);
    // For a folder the size is the number of its direct children: config, game.exe, maps and
    // readme.txt. For a file it is the length in bytes, 8 for "volume=3" below.
    EXPECT_EQ(4u, Root.m_uSize);

    CManifestBinElem Config;
    ASSERT_TRUE(pTree->GetManifestElement(2, Config));
    EXPECT_STREQ("config\\player.cfg", Config.m_szName);
    // The type is a set of bits: the file bit joined with the flags the builder was given.
    EXPECT_EQ(uint32_t(CManifestBinElem::eFile | CManifestBinElem::eUserConfigFile | CManifestBinElem::eRequiredForLaunch),
              Config.m_eType);
    EXPECT_EQ(1u, Config.m_uParentNode);
    EXPECT_EQ(8u, Config.m_uSize);

    CManifestBinElem Readme;
    ASSERT_TRUE(pTree->GetManifestElement(6, Readme));
    EXPECT_EQ(uint32_t(CManifestBinElem::eFile | CManifestBinElem::eLocked), Readme.m_eType);
    EXPECT_TRUE(pTree->IsLocked(6));
    EXPECT_FALSE(pTree->IsLocked(3));
    EXPECT_TRUE(pTree->IsRequiredForLaunch(3));
    EXPECT_TRUE(pTree->IsUserConfigFile(2));

    // A node outside the manifest leaves the element as it was.
    EXPECT_FALSE(pTree->GetManifestElement(7, Readme));
    EXPECT_STREQ("readme.txt", Readme.m_szName);

    // The 99 already in the list must survive, since the nodes found are added behind it. Nodes 2
    // and 3 are the two files required for launch.
    std::vector<uint32_t> vecNodes{99};
    pTree->GetMinimumFootprintNodes(&vecNodes);
    EXPECT_EQ((std::vector<uint32_t>{99, 2, 3}), vecNodes);
    // Without this the next call would add its nodes behind the old ones.
    vecNodes.clear();
    pTree->GetUserConfigFileNodes(&vecNodes);
    EXPECT_EQ((std::vector<uint32_t>{2}), vecNodes);
}

TEST(CacheFileFixedFsTreeTest, APathTooLongForTheElementIsNoElement)
{
    testcontent::CContentBuilder Builder(70, 5);
    // The nested folder's path has 100 + 1 + 100 = 201 characters and fits in the element. The
    // file's has 201 + 1 + 60 = 262 and does not.
    const std::string sFolder(100, 'd');
    Builder.AddFile(sFolder + "\\" + sFolder + "\\" + std::string(60, 'f'), "x");
    const std::string sImage = Builder.BuildManifest();
    CCacheFileFixedFsTree Tree(sImage.data(), static_cast<uint32_t>(sImage.size()));
    CManifestBinElem Elem;
    ASSERT_TRUE(Tree.GetManifestElement(2, Elem));
    EXPECT_EQ(sFolder + "\\" + sFolder, std::string(Elem.m_szName));
    // The refused call must leave no part of the longer path behind, so the element still names
    // the folder of node 2.
    EXPECT_FALSE(Tree.GetManifestElement(3, Elem));
    EXPECT_EQ(sFolder + "\\" + sFolder, std::string(Elem.m_szName));
}

TEST(CacheFileFixedFsTreeTest, WritesAndReadsBackItsSearchKeys)
{
    std::unique_ptr<CCacheFileFixedFsTree> pTree = FromServer();
    // Each node gets a different key, so a key read back from the wrong place would show.
    for (uint32_t uNode = 0; uNode < 7; ++uNode)
        EXPECT_TRUE(pTree->SetCacheSearchKey(uNode, 100 + uNode));
    CMemoryCacheStorage Storage;
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eCreateExclusive);
    // Bytes before and after the image show that the tree writes at the file's current position
    // and neither more nor less than GetImageSize bytes.
    pFile->Write("pre", 3);
    pTree->Write(pFile.get());
    pFile->Write("post", 4);
    pFile.reset();
    EXPECT_EQ(3 + pTree->GetImageSize() + 4, Storage.GetFileSize("f"));

    pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenRead);
    ASSERT_TRUE(pFile->Seek(3, Zarn::ICacheFile::eFromStart));
    CCacheFileFixedFsTree Back(pFile.get());
    // Reading must stop right behind the image, where the next part of a cache file would begin,
    // and not touch "post".
    EXPECT_EQ(3u + Back.GetImageSize(), pFile->GetPosition());
    uint32_t uKey = 0;
    EXPECT_TRUE(Back.GetCacheSearchKey(5, &uKey));
    EXPECT_EQ(105u, uKey);
    EXPECT_EQ(5u, Node(Back, "maps\\level1.map"));
}

TEST(CacheFileFixedFsTreeTest, ReadsTheHandWrittenCacheFilesManifest)
{
    CMemoryCacheStorage Storage;
    Storage.PutFile("f", SmallCacheFile());
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenRead);
    ASSERT_TRUE(pFile->Seek(cuSmallTreeOffset, Zarn::ICacheFile::eFromStart));
    CCacheFileFixedFsTree Tree(pFile.get());
    EXPECT_EQ(cuSmallTreeSize, Tree.GetImageSize());
    EXPECT_EQ(1u, Node(Tree, "A"));
    uint32_t uKey = 0;
    // The key comes from the file as it stands there; only server images start with zero keys.
    EXPECT_TRUE(Tree.GetCacheSearchKey(1, &uKey));
    EXPECT_EQ(2u, uKey);
}

TEST(CacheFileFixedFsTreeTest, ADamagedOrShortImageInTheFile)
{
    std::string sFile = SmallCacheFile();
    std::string sDamaged = sFile;
    // One byte changes while the stored checksum stays, so the two no longer agree.
    sDamaged[cuSmallTreeOffset + 113] = 'b';
    std::string sOldVersion = sFile;
    PutWordAt(sOldVersion, cuSmallTreeOffset, 2);
    struct TCase
    {
        const char* szWhat;
        std::string sBytes;
        bool bCorrupt;
    };
    // Bytes that are present but wrong count as corruption; bytes that are missing count as a read
    // failure. Both cut files still reach past the start of the tree, so the seek below succeeds
    // and the constructor is what fails.
    const TCase aCases[] = {
        {"checksum", sDamaged, true},
        {"format version", sOldVersion, true},
        {"file ends in the header", sFile.substr(0, cuSmallTreeOffset + 30), false},
        {"file ends in the image", sFile.substr(0, cuSmallTreeOffset + 100), false},
    };
    for (const TCase& Case : aCases)
    {
        CMemoryCacheStorage Storage;
        Storage.PutFile("f", Case.sBytes);
        std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eOpenRead);
        ASSERT_TRUE(pFile->Seek(cuSmallTreeOffset, Zarn::ICacheFile::eFromStart));
        if (Case.bCorrupt)
            EXPECT_THROW(CCacheFileFixedFsTree Tree(pFile.get()), Zarn::CCacheCorruptionException) << Case.szWhat;
        else
            EXPECT_THROW(CCacheFileFixedFsTree Tree(pFile.get()), Zarn::CCacheReadException) << Case.szWhat;
    }
}

TEST(CacheFileFixedFsTreeTest, ServerImagesAndWritesThatFail)
{
    std::string sImage = ServerImage();
    // One flipped bit is enough. A damaged server image is reported with the manifest's own
    // exception, not with the corruption exception used for cache files.
    sImage[60] ^= 1;
    EXPECT_THROW(CCacheFileFixedFsTree(sImage.data(), static_cast<uint32_t>(sImage.size())), Zarn::CManifestBinException);

    std::unique_ptr<CCacheFileFixedFsTree> pTree = FromServer();
    CMemoryCacheStorage Memory;
    CFaultInjectingCacheStorage Storage(Memory);
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open("f", Zarn::ICacheStorage::eCreateExclusive);
    // Set only after the file is open, so the fault meets the tree's write. A write that comes up
    // short must not pass as done.
    Storage.ShortWrite(1);
    EXPECT_THROW(pTree->Write(pFile.get()), Zarn::CCacheWriteException);
}

TEST(CacheFileFixedFsTreeTest, KeysOfNodesOutsideTheManifestAreRefused)
{
    std::unique_ptr<CCacheFileFixedFsTree> pTree = FromServer();
    uint32_t uKey = 0;
    testsupport::CExpectAssertions Expect;
    // The nodes are 0 to 6, so 7 is the first one outside. Both calls return false, and the name
    // checked below is that of the first recorded assertion, from setting the key.
    EXPECT_FALSE(pTree->SetCacheSearchKey(7, 1));
    EXPECT_FALSE(pTree->GetCacheSearchKey(7, &uKey));
    EXPECT_EQ("ValidNode", Expect.Records().front().sName);
}

} // namespace
