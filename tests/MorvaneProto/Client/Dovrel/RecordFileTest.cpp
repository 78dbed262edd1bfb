// The client's record files: the whole-file read with its size limit, the replacement that a
// cut at any point leaves whole, and the catalogue file kept current with the server by digest.
#include "MorvaneProto/Client/Dovrel/RecordFile.h"

#include "Common/Misc/FileUtil.h"
#include "AuthWaitTestSupport.h"
#include "FacadeTestSupport.h"
#include "MorvaneProto/Client/Dovrel/ContentDescriptionRecordFile.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"

#include <cryptopp/sha.h>

#include <gtest/gtest.h>

using tavonpeer::SAccountStore;

namespace {

std::string Read(const std::string& sPath, uint32_t uLimit)
{
    CMallocedBlock mb(0, nullptr);
    if (!Zarn::ReadRecordFile(sPath, uLimit, mb))
        return "<none>";
    return std::string(reinterpret_cast<const char*>(mb.GetBlock()), mb.GetSize());
}

std::string Sha1(const std::string& s)
{
    std::string sDigest(CryptoPP::SHA1::DIGESTSIZE, '\0');
    CryptoPP::SHA1().CalculateDigest(reinterpret_cast<uint8_t*>(&sDigest[0]),
                                     reinterpret_cast<const uint8_t*>(s.data()), s.size());
    return sDigest;
}

std::string Digest(const Zarn::CContentDescriptionRecordFile& file)
{
    return std::string(reinterpret_cast<const char*>(file.GetDigest()), CryptoPP::SHA1::DIGESTSIZE);
}

} // namespace

TEST(RecordFileTest, ReadsWholeFilesBelowTheLimit)
{
    testsupport::CTempFolder folder;
    const struct
    {
        const char* szName;
        uint32_t uLimit;
        int nSize; // -1: no file
        bool bRead;
    } cases[] = {
        {"no file", 10240, -1, false},
        {"empty file", 10240, 0, false},
        {"one below the account limit", 10240, 10239, true},
        {"at the account limit", 10240, 10240, false},
        {"one below the catalogue limit", 102400, 102399, true},
        {"at the catalogue limit", 102400, 102400, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        const std::string sPath = folder / "record.blob";
        ::DeleteFileA(sPath.c_str());
        std::string sBytes;
        for (int i = 0; i < c.nSize; ++i)
            sBytes += static_cast<char>(i * 7);
        if (c.nSize >= 0)
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(sPath, sBytes));
        }
        EXPECT_EQ(c.bRead ? sBytes : "<none>", Read(sPath, c.uLimit));
    }
}

// However far a write gets before it stops (as a crash stops it), the file under the name is
// the old one or the new one, whole; a later write is not hindered by what the cut left.
TEST(RecordFileTest, WriteCutAtAnyPointLeavesTheOldOrTheNewFile)
{
    testsupport::CTempFolder folder;
    const std::string sPath = folder / "record.blob";
    const std::string sOld = "the old record, whole";
    const std::string sNew = "the new record, a little longer than the old";
    ASSERT_TRUE(testsupport::WriteFileBytes(sPath, sOld));
    const uint8_t* pNew = reinterpret_cast<const uint8_t*>(sNew.data());
    const uint32_t uNewSize = static_cast<uint32_t>(sNew.size());

    for (int64_t i64Cut = 0; i64Cut <= uNewSize + 1; ++i64Cut)
    {
        SCOPED_TRACE(i64Cut);
        Zarn::SetRecordFileCutForTesting(i64Cut);
        EXPECT_THROW(Zarn::WriteRecordFile(sPath, pNew, uNewSize), Zarn::CRecordFileCutForTesting);
        Zarn::SetRecordFileCutForTesting(-1);
        EXPECT_EQ(sOld, Read(sPath, 1000));
    }
    Zarn::WriteRecordFile(sPath, pNew, uNewSize);
    EXPECT_EQ(sNew, Read(sPath, 1000));
    EXPECT_FALSE(common::CFileUtil::FileExists(Zarn::GetRecordFileTempPath(sPath)));
}

class ContentDescriptionRecordFileTest : public facadetest::FacadeTest
{
protected:
    std::string CatalogueBytes() const { return recordbuilders::BuildContentDescriptionRecord(m_Catalogue); }
    std::string FilePath() const { return accounttests::ClientFolder() + "\\ContentDescriptionRecord.blob"; }
    // The digests the peer received with command 11, in order.
    std::vector<std::string> SentDigests(size_t uFirst)
    {
        EXPECT_TRUE(accounttests::Peer().WaitForFinished(accounttests::Peer().NumConnections(), 20000));
        std::vector<std::string> vecDigests;
        const auto vecRecords = accounttests::Peer().Records();
        for (size_t i = uFirst; i < vecRecords.size(); ++i)
            if (vecRecords[i].nCommand == 11 && vecRecords[i].vecRequest.size() == 23)
                vecDigests.push_back(std::string(vecRecords[i].vecRequest.begin() + 3, vecRecords[i].vecRequest.end()));
        return vecDigests;
    }
};

TEST_F(ContentDescriptionRecordFileTest, NoFileThenTheRecordAndItsDigest)
{
    const std::string sRecord = CatalogueBytes();
    Zarn::CContentDescriptionRecordFile file(accounttests::ClientFolder());
    EXPECT_EQ(std::string(20, '\0'), Digest(file));
    file.GetLatestRecord();
    EXPECT_EQ(sRecord, testsupport::ReadFileBytes(FilePath()));
    EXPECT_EQ(Sha1(sRecord), Digest(file));

    // Nothing new: the same digest again, and nothing is written.
    ASSERT_TRUE(::DeleteFileA(FilePath().c_str()));
    file.GetLatestRecord();
    file.GetLatestRecord();
    EXPECT_EQ((std::vector<std::string>{std::string(20, '\0'), Sha1(sRecord), Sha1(sRecord)}), SentDigests(0));
    EXPECT_FALSE(common::CFileUtil::FileExists(FilePath()));

    // A new run reads the file and asks with its digest; the record comes from the file.
    ASSERT_TRUE(testsupport::WriteFileBytes(FilePath(), sRecord));
    Zarn::CContentDescriptionRecordFile again(accounttests::ClientFolder());
    EXPECT_EQ(Sha1(sRecord), Digest(again));
    Zarn::CContentDescriptionRecord record = again.GetLatestRecord();
    EXPECT_EQ(3u, Zarn::CAllSubscriptionsRecord(&record).GetNumFields());
}

TEST_F(ContentDescriptionRecordFileTest, FileAtTheSizeLimitCountsAsNone)
{
    for (uint32_t uSize : {102399u, 102400u})
    {
        SCOPED_TRACE(uSize);
        const std::string sBytes(uSize, 'c');
        ASSERT_TRUE(testsupport::WriteFileBytes(FilePath(), sBytes));
        Zarn::CContentDescriptionRecordFile file(accounttests::ClientFolder());
        EXPECT_EQ(uSize < 102400 ? Sha1(sBytes) : std::string(20, '\0'), Digest(file));
    }
}

// A record that fails its checks is neither kept nor written: the good file and the digest stay.
TEST_F(ContentDescriptionRecordFileTest, InvalidRecordLeavesTheOldFile)
{
    const std::string sRecord = CatalogueBytes();
    ASSERT_TRUE(testsupport::WriteFileBytes(FilePath(), sRecord));
    Zarn::CContentDescriptionRecordFile file(accounttests::ClientFolder());
    const struct
    {
        const char* szName;
        std::string sBlob;
    } cases[] = {
        {"not a blob", std::string(64, '\x5a')},
        {"the record cut short", sRecord.substr(0, sRecord.size() / 2)},
        {"a blob without the record's fields", recordbuilders::Image({{recordbuilders::IdName(7), "x"}})},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        Accounts([&](SAccountStore& store) {
            store.vecBlob.assign(c.sBlob.begin(), c.sBlob.end());
            store.vecBlobDigest.assign(20, 0x01);
        });
        EXPECT_ANY_THROW(file.GetLatestRecord());
        EXPECT_EQ(sRecord, testsupport::ReadFileBytes(FilePath()));
        EXPECT_EQ(Sha1(sRecord), Digest(file));
    }
}

// A server silent at the catalogue's request: the window answers, the wait's Cancel ends the
// request at once, and the record held, its digest and its file stay as they were; the next
// request, answered, takes the newer record.
TEST_F(ContentDescriptionRecordFileTest, CancelAtASilentServerKeepsTheRecordAndItsFile)
{
    const std::string sOld = CatalogueBytes();
    ASSERT_TRUE(testsupport::WriteFileBytes(FilePath(), sOld));
    Zarn::CContentDescriptionRecordFile file(accounttests::ClientFolder());
    m_Catalogue.vecApps[0].u32VersionId += 1;
    ServeCatalogue(m_Catalogue);
    const std::string sNew = CatalogueBytes();
    ASSERT_NE(sOld, sNew);

    const size_t uFirst = accounttests::Peer().NumConnections();
    accounttests::Peer().PushScript(tavonpeer::SScript::SilentAtCommand(11));
    const authwaittest::SCancelledWait Wait =
        authwaittest::CancelAtTheWait(accounttests::Peer(), [&] { file.GetLatestRecord(); });
    authwaittest::ExpectCancelledPromptly(Wait);
    EXPECT_EQ(sOld, testsupport::ReadFileBytes(FilePath()));
    EXPECT_EQ(Sha1(sOld), Digest(file));
    EXPECT_EQ(sOld.size(), file.GetRecordSize());
    EXPECT_FALSE(common::CFileUtil::FileExists(Zarn::GetRecordFileTempPath(FilePath())));

    file.GetLatestRecord();
    EXPECT_EQ(sNew, testsupport::ReadFileBytes(FilePath()));
    EXPECT_EQ(Sha1(sNew), Digest(file));
    EXPECT_EQ((std::vector<std::string>{Sha1(sOld), Sha1(sOld)}), SentDigests(uFirst));
}
