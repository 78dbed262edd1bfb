// The cache without a file against the project's content server on loopback: every file of a
// small application read byte for byte, the look-ups answered from the manifest, the
// operations that need a cache file doing nothing, and reads the server answers short or
// refuses reaching the caller as failures.
#include "MorvaneProto/Client/Src/CacheNone.h"

#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"
#include "MorvaneProto/Common/Inc/ContentException.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "Peer/ContentServerPeer.h"
#include "Support/ContentBuilder.h"
#include "Support/FixedTicketSource.h"
#include "Support/RecordBuilders.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using tavonpeer::CContentServerPeer;
using tavonpeer::SContentScript;
using Zarn::CCacheNone;
using Zarn::ICache;

namespace {

const uint32_t cuAppId = 41;
const uint32_t cuAppVersion = 6;
// An arbitrary value that the look-up test expects back from the cache, so it must reach the
// manifest's header unchanged.
const uint32_t cuHeaderWord4 = 0x0BADF00D;
const char cszBaseDir[] = "C:\\apps\\no-file";

// Bytes that differ at nearby offsets, so a block out of place shows.
std::string Pattern(uint32_t uSize, uint32_t uSeed)
{
    std::string s(uSize, '\0');
    // The first term repeats every 256 bytes; the second adds 7 for every 512, so equal offsets in
    // different 512-byte stretches differ too. With seed 1, byte 0 is 1 and byte 512 is 0 + 7 + 1
    // = 8. The whole pattern repeats only after 0x20000 bytes, more than the largest file here
    // holds.
    for (uint32_t u = 0; u < uSize; ++u)
        s[u] = static_cast<char>((u * 31 + (u >> 9) * 7 + uSeed) & 0xFF);
    return s;
}

class CacheNoneTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // This timeout and the retry switch below are settings of the whole process, not of one
        // object, so TearDown has to put them back for the tests that follow. With endless retries
        // on, the tests of failing reads could wait for good instead of seeing an exception.
        common::SetSocketTimeoutMs(10000);
        Zarn::CContentServerConnection::DisableEndlessReadRetry();
        // The server has to run before the ticket is built, because the ticket carries its port.
        m_Peer.Start();
        recordbuilders::STicket ticket = recordbuilders::SampleContentTicket();
        ticket.u32AppId = cuAppId;
        ticket.u32ContentServerIPAddr = CContentServerPeer::LoopbackAddr();
        ticket.u16ContentServerPort = m_Peer.GetPort();
        // The server is told the same session key, names and addresses that the client's ticket is
        // built from. Both sides come from one STicket, so a value changed above changes for both.
        tavonpeer::SIssuedTicket issued;
        issued.sServerReadablePart = ticket.sServerReadablePart;
        issued.sSessionKey = ticket.sSessionKey;
        issued.sAccountName = ticket.sAccountName;
        issued.sUserName = ticket.sUserName;
        issued.u32ClientExternalIPAddr = ticket.u32ClientExternalIPAddr;
        issued.u32ClientLocalIPAddr = ticket.u32ClientLocalIPAddr;
        m_Peer.IssueTicket(issued);
        m_pTickets = CThreadSafeRefCountedPtr<Zarn::IContentTicketSource>(
            new testtickets::CFixedTicketSource(recordbuilders::BuildTicket(ticket)));

        testcontent::CContentBuilder builder(cuAppId, cuAppVersion);
        builder.SetHeaderWord4(cuHeaderWord4);
        // The sizes sit around the 0x8000-byte block: less than one, one and a part, three and a
        // part, exactly two, none at all, and one byte into the second block.
        m_mapFiles["readme.txt"] = "hello";
        m_mapFiles["bin\\game.exe"] = Pattern(40000, 1);
        m_mapFiles["data\\big.bin"] = Pattern(3 * 0x8000 + 0x1234, 2);
        m_mapFiles["data\\exact.bin"] = Pattern(2 * 0x8000, 3);
        m_mapFiles["data\\empty.dat"] = "";
        m_mapFiles["data\\levels\\one.lvl"] = Pattern(0x8001, 4);
        for (const auto& file : m_mapFiles)
            builder.AddFile(file.first, file.second);
        ASSERT_TRUE(builder.SetFileFlags("bin\\game.exe", testcontent::CContentBuilder::cuRequiredForLaunch));
        // A folder without files, which gives the manifest a node that can be looked up but not
        // read.
        builder.AddFolder("saves");
        // Built once every file, flag and folder is in. The bytes are kept so that a test can
        // damage a copy of them.
        m_sManifest = builder.BuildManifest();
        m_Peer.SetManifest(m_sManifest, 0x1234);
        m_Peer.SetChecksumTable(builder.BuildChecksumTable());
        m_Peer.SetFiles(builder.GetFileContents());
        // The builder's own ids are what the look-up test compares the cache's answers with.
        for (const auto& file : m_mapFiles)
            ASSERT_TRUE(builder.GetFileId(file.first, m_mapFileIds[file.first]));
    }

    void TearDown() override
    {
        m_Peer.Stop();
        common::SetSocketTimeoutMs(0);
        Zarn::CContentServerConnection::EnableEndlessReadRetry();
    }

    // Constructing the cache logs in and fetches the manifest, so scripts and settings for the
    // server have to be in place before this call. A failed construction throws out of here.
    std::unique_ptr<CCacheNone> Open()
    {
        return std::unique_ptr<CCacheNone>(new CCacheNone(m_pTickets, cuAppId, cuAppVersion, cszBaseDir, "alice"));
    }

    // The requests the server has seen on the cache's one connection (the manifest's first).
    size_t Requests()
    {
        const std::vector<tavonpeer::SContentRecord> vecRecords = m_Peer.Records();
        EXPECT_EQ(1u, vecRecords.size());
        // The message is evaluated only when the expectation fails, so front() is not reached on
        // an empty list.
        for (const tavonpeer::SContentRecord& record : vecRecords)
            EXPECT_TRUE(record.vecDeviations.empty()) << record.vecDeviations.front();
        return vecRecords.empty() ? 0 : vecRecords[0].vecRequests.size();
    }

    // Reads a whole file in pieces of uPiece bytes (a multiple of the compression block).
    std::string ReadWhole(ICache& cache, const std::string& sPath, uint32_t uSize, uint32_t uPiece)
    {
        std::string sRead;
        // The 64 bytes beyond the piece keep the fill value unless a read writes too far. For an
        // empty file the loop does not run at all, and the result is the empty string the caller
        // expects.
        std::vector<uint8_t> vecBuf(uPiece + 64, 0xEE);
        for (uint32_t uOffset = 0; uOffset < uSize; uOffset += uPiece)
        {
            // Values no read can return here, so an output that was left unset shows.
            uint32_t uRead = 0xFFFFFFFF, uUncached = 0xFFFFFFFF;
            cache.Read(sPath.c_str(), uOffset, uPiece, vecBuf.data(), &uRead, &uUncached);
            // The last piece is cut to what the file still holds: big.bin has 0x19234 bytes, so in
            // pieces of 0x8000 its fourth read gives 0x1234.
            const uint32_t uWant = std::min(uPiece, uSize - uOffset);
            EXPECT_EQ(uWant, uRead) << sPath << " at " << uOffset;
            EXPECT_EQ(uRead, uUncached) << "everything comes from the server";
            EXPECT_EQ(0xEE, vecBuf[uPiece]) << "written past the piece";
            // The cap keeps a wrong, too large count from running past the buffer after the
            // expectation above has already reported it.
            sRead.append(reinterpret_cast<const char*>(vecBuf.data()), std::min(uRead, uPiece));
            // Asked after the read on purpose: what was just delivered must still not count as
            // cached.
            EXPECT_FALSE(cache.IsPresent(sPath.c_str(), uOffset, uPiece));
            EXPECT_FALSE(cache.IsAnyPartPresent(sPath.c_str(), uOffset, uPiece));
        }
        return sRead;
    }

    CContentServerPeer m_Peer;
    CThreadSafeRefCountedPtr<Zarn::IContentTicketSource> m_pTickets;
    std::map<std::string, std::string> m_mapFiles;
    std::map<std::string, uint32_t> m_mapFileIds;
    std::string m_sManifest;
};

TEST_F(CacheNoneTest, EveryFileOfTheApplicationReadsByteForByteRawAndCompressed)
{
    for (bool bCompressed : {false, true})
    {
        SCOPED_TRACE(bCompressed ? "compressed" : "raw");
        // Set before the cache connects, so that the whole pass uses one form.
        m_Peer.SetCompressed(bCompressed);
        std::unique_ptr<CCacheNone> pCache = Open();
        // Walk the manifest itself, so a file the cache cannot list is missed too.
        uint32_t uFiles = 0;
        for (uint32_t uNode = 0; uNode < pCache->GetNumOfNodes(); ++uNode)
        {
            Zarn::CManifestBinElem elem;
            ASSERT_TRUE(pCache->GetManifestElement(uNode, elem));
            if (!elem.IsFile())
                continue;
            ++uFiles;
            const auto iter = m_mapFiles.find(elem.m_szName);
            ASSERT_NE(m_mapFiles.end(), iter) << elem.m_szName;
            // One block per request, then up to three blocks in one request.
            for (uint32_t uPiece : {0x8000u, 0x18000u})
                EXPECT_EQ(iter->second, ReadWhole(*pCache, iter->first, elem.m_uSize, uPiece)) << iter->first;
        }
        // The walk shows that no listed file is unknown; the count shows that none of the six is
        // missing.
        EXPECT_EQ(m_mapFiles.size(), uFiles);
        // The cache goes first so that its connection ends and the wait can succeed. Clearing the
        // records then lets the second pass start with none.
        pCache.reset();
        EXPECT_TRUE(m_Peer.WaitForFinished(1, 30000));
        m_Peer.Clear();
    }
}

TEST_F(CacheNoneTest, ReadsPastTheEndDeliverWhatTheFileHolds)
{
    std::unique_ptr<CCacheNone> pCache = Open();
    std::vector<uint8_t> vecBuf(0x20000, 0);
    uint32_t uRead = 0, uUncached = 0;
    // From the second block with any length: the rest of the file.
    pCache->Read("data\\big.bin", 0x8000, 0x20000, vecBuf.data(), &uRead, &uUncached);
    const std::string& sBig = m_mapFiles["data\\big.bin"];
    // 0x19234 - 0x8000 = 0x11234 bytes are left, although 0x20000 were asked for. The count is
    // checked before it is used as a length.
    ASSERT_EQ(sBig.size() - 0x8000, uRead);
    EXPECT_EQ(sBig.substr(0x8000), std::string(reinterpret_cast<const char*>(vecBuf.data()), uRead));
    pCache->Read("readme.txt", 0, 100, vecBuf.data(), &uRead, &uUncached);
    EXPECT_EQ(5u, uRead);
    EXPECT_EQ(5u, uUncached);
}

TEST_F(CacheNoneTest, ThreadsReadingAtOnceEachGetTheirOwnBytes)
{
    m_Peer.SetCompressed(true);
    std::unique_ptr<CCacheNone> pCache = Open();
    const char* const aszPaths[] = {"data\\big.bin", "bin\\game.exe", "data\\exact.bin", "data\\levels\\one.lvl"};
    std::vector<std::future<std::string>> vecReaders;
    for (const char* szPath : aszPaths)
    {
        // Looked up here and not in the thread, because operator[] on the shared map may insert.
        const uint32_t uSize = static_cast<uint32_t>(m_mapFiles[szPath].size());
        // The path and size are copied since both change with the loop. The cache is captured by
        // reference, which holds because vecReaders is declared after pCache: its futures are
        // destroyed first and wait for their threads.
        vecReaders.push_back(std::async(std::launch::async, [this, &pCache, szPath, uSize]() {
            std::string sAll;
            // Several rounds make it likely that the readers overlap, and a mix-up in any round
            // shows in the joined string.
            for (int nRound = 0; nRound < 3; ++nRound)
                sAll += ReadWhole(*pCache, szPath, uSize, 0x8000);
            return sAll;
        }));
    }
    for (size_t i = 0; i < vecReaders.size(); ++i)
    {
        ASSERT_EQ(std::future_status::ready, vecReaders[i].wait_for(std::chrono::seconds(60))) << aszPaths[i];
        const std::string& sFile = m_mapFiles[aszPaths[i]];
        EXPECT_EQ(sFile + sFile + sFile, vecReaders[i].get()) << aszPaths[i];
    }
}

TEST_F(CacheNoneTest, ReadsThatCannotBeServedFailWithoutAskingTheServer)
{
    std::unique_ptr<CCacheNone> pCache = Open();
    std::vector<uint8_t> vecBuf(0x10000, 0);
    uint32_t uRead = 7, uUncached = 7;
    // Offset 100 is not the start of a 0x8000-byte block, and such a read is refused before the
    // path matters to the server.
    EXPECT_THROW(pCache->Read("data\\big.bin", 100, 10, vecBuf.data(), &uRead, &uUncached), std::invalid_argument);
    EXPECT_THROW(pCache->Read("data\\missing.bin", 0, 10, vecBuf.data(), &uRead, &uUncached),
                 Zarn::CCacheNotFoundException);
    // A folder is in the manifest but has no content, so reading it fails in the same way as an
    // unknown path.
    EXPECT_THROW(pCache->Read("saves", 0, 10, vecBuf.data(), &uRead, &uUncached), Zarn::CCacheNotFoundException);
    // The outputs still hold their 7: a failed read leaves both counts as the caller had them.
    EXPECT_EQ(7u, uRead);
    EXPECT_EQ(7u, uUncached);
    pCache.reset();
    ASSERT_TRUE(m_Peer.WaitForFinished(1, 30000));
    EXPECT_EQ(1u, Requests()) << "only the manifest was asked for";
}

TEST_F(CacheNoneTest, AShortAnswerIsAFailureNotAShortRead)
{
    // Has to be queued before the read it is meant for. It makes the server stop after 0x8000
    // bytes, one block.
    m_Peer.PushScript(SContentScript(tavonpeer::eContentDeliverShort, 0x8000));
    std::unique_ptr<CCacheNone> pCache = Open();
    std::vector<uint8_t> vecBuf(0x18000, 0);
    uint32_t uRead = 7, uUncached = 7;
    // The server sends one block of the three the file still holds in the range.
    EXPECT_THROW(pCache->Read("data\\big.bin", 0, 0x18000, vecBuf.data(), &uRead, &uUncached),
                 Zarn::CCacheReadException);
    // The block that did arrive is not reported, so a caller cannot take it for the end of the
    // file.
    EXPECT_EQ(7u, uRead);
    // What the server sends whole is still a read.
    pCache->Read("data\\big.bin", 0, 0x8000, vecBuf.data(), &uRead, &uUncached);
    // The same cache and connection serve this read, so the short answer did not leave them
    // unusable.
    EXPECT_EQ(0x8000u, uRead);
    EXPECT_EQ(0, memcmp(vecBuf.data(), m_mapFiles["data\\big.bin"].data(), 0x8000));
}

TEST_F(CacheNoneTest, AReadTheServerRefusesReachesTheCallerUnchanged)
{
    m_Peer.PushScript(SContentScript(tavonpeer::eContentReadStatus0));
    std::unique_ptr<CCacheNone> pCache = Open();
    std::vector<uint8_t> vecBuf(0x8000, 0);
    uint32_t uRead = 0, uUncached = 0;
    // The type is the connection's own exception. The cache must not turn it into its
    // CCacheReadException, which the short answer above gives.
    EXPECT_THROW(pCache->Read("bin\\game.exe", 0, 0x8000, vecBuf.data(), &uRead, &uUncached),
                 Zarn::CContentServerConnection::CInvalidReadException);
}

TEST_F(CacheNoneTest, LookUpsAnswerFromTheManifest)
{
    // The file times must lie between this moment and the one after the look-up, which holds
    // whether the cache takes them when it opens or when it is asked.
    const uint32_t uBefore = static_cast<uint32_t>(time(nullptr));
    std::unique_ptr<CCacheNone> pCache = Open();

    ICache::TFileInfo info;
    // Filled with a value other than zero, so the zeros expected below must have been written by
    // the call.
    memset(&info, 0x5A, sizeof(info));
    ASSERT_TRUE(pCache->GetFileInfo("data\\big.bin", &info));
    const uint32_t uAfter = static_cast<uint32_t>(time(nullptr));
    EXPECT_EQ(0u, info.uIsDir);
    EXPECT_EQ(m_mapFiles["data\\big.bin"].size(), info.uSize);
    EXPECT_EQ(0u, info.uReserved);
    EXPECT_STREQ("data\\big.bin", info.szName);
    for (uint32_t uTime : info.u32Times)
    {
        EXPECT_LE(uBefore, uTime);
        EXPECT_GE(uAfter, uTime);
    }

    ASSERT_TRUE(pCache->GetFileInfo("data", &info));
    EXPECT_EQ(1u, info.uIsDir);
    // For a folder the size is the number of its direct entries. The file inside levels is not
    // counted, and the empty folder saves gives 0.
    EXPECT_EQ(4u, info.uSize) << "big, empty, exact and levels: the entries of data";
    ASSERT_TRUE(pCache->GetFileInfo("saves", &info));
    EXPECT_EQ(1u, info.uIsDir);
    EXPECT_EQ(0u, info.uSize);

    ICache::TFileInfo untouched;
    memset(&untouched, 0x5A, sizeof(untouched));
    // A failed look-up has to leave the caller's structure alone; the second copy keeps the fill
    // to compare with.
    ICache::TFileInfo probe = untouched;
    EXPECT_FALSE(pCache->GetFileInfo("data\\nothing.bin", &probe));
    EXPECT_EQ(0, memcmp(&untouched, &probe, sizeof(probe)));

    for (const auto& file : m_mapFileIds)
    {
        uint32_t uFileId = 0xFFFFFFFF;
        // Each path is taken both ways: to its file id, and to its node and from there back to the
        // same full path.
        EXPECT_TRUE(pCache->GetFileId(file.first.c_str(), &uFileId)) << file.first;
        EXPECT_EQ(file.second, uFileId) << file.first;
        uint32_t uNode = 0xFFFFFFFF;
        ASSERT_TRUE(pCache->GetManifestNode(file.first.c_str(), &uNode));
        Zarn::CManifestBinElem elem;
        ASSERT_TRUE(pCache->GetManifestElement(uNode, elem));
        EXPECT_STREQ(file.first.c_str(), elem.m_szName);
    }
    uint32_t uNode = 0;
    EXPECT_FALSE(pCache->GetManifestNode("data\\nothing.bin", &uNode));
    Zarn::CManifestBinElem elem;
    // The number of nodes is one past the last valid index and is refused without a failure of any
    // other kind.
    EXPECT_FALSE(pCache->GetManifestElement(pCache->GetNumOfNodes(), elem));
    // The root, bin, data, data\levels, saves and six files.
    EXPECT_EQ(11u, pCache->GetNumOfNodes());
    EXPECT_EQ(cuHeaderWord4, pCache->GetManifestHeaderWord4());
    EXPECT_STREQ(cszBaseDir, pCache->GetLocalBaseDir());
}

TEST_F(CacheNoneTest, WhatNeedsACacheFileDoesNothingAnswersNothingOrThrows)
{
    std::unique_ptr<CCacheNone> pCache = Open();
    const std::string& sExe = m_mapFiles["bin\\game.exe"];

    std::vector<uint32_t> vecNodes;
    // Both members have the same signature, so one loop calls them through the interface. An
    // exception of another type would escape the handler and fail the test.
    for (auto fn : {&ICache::GetMinimumFootprintNodes, &ICache::GetUserConfigFileNodes})
    {
        try
        {
            (pCache.get()->*fn)(&vecNodes);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ("not implemented", e.what());
        }
    }
    EXPECT_TRUE(vecNodes.empty());

    ICache::TUncachedList list;
    // The list stays empty even though nothing of the range is cached. It must not be read as
    // saying that the whole range is present.
    pCache->GetUncachedList("bin\\game.exe", 0, 40000, list);
    EXPECT_TRUE(list.empty());
    // The arguments are valid and the bytes are the file's own, so the look-ups below show that
    // they were dropped and not refused.
    pCache->AddToCache("bin\\game.exe", 0, 0x8000, reinterpret_cast<const uint8_t*>(sExe.data()));
    EXPECT_FALSE(pCache->IsPresent("bin\\game.exe", 0, 0x8000));
    EXPECT_FALSE(pCache->IsAnyPartPresent("bin\\game.exe", 0, 1));
    // These calls only have to return. The request count at the end shows that they sent nothing
    // either.
    pCache->FlushCache();
    pCache->ResizeCache(64 * 1024 * 1024);
    pCache->PreLoadResourceLists({"common", "level1"});
    pCache->PreLoaderHookA(1, true);
    pCache->PreLoaderHookB();
    pCache->PreLoaderHookC();
    pCache->PreLoaderHookD();

    ICache::TCacheStatus status;
    // The same kind of fill as for the file information: a field the call skipped would not read
    // as 0.
    memset(&status, 0x5A, sizeof(status));
    pCache->GetCacheStatus(&status);
    EXPECT_EQ(0u, status.u32CacheType);
    EXPECT_EQ(0u, status.u32FileVersion);
    // Only the application and its version come from the constructor's arguments; what describes a
    // cache file is 0, as there is none.
    EXPECT_EQ(cuAppId, status.u32AppId);
    EXPECT_EQ(cuAppVersion, status.u32AppVersionId);
    EXPECT_EQ(0u, status.u32DataBlockSize);
    EXPECT_EQ(0u, status.u32MaxEntries);
    EXPECT_EQ(0u, status.u32EntriesInUse);
    EXPECT_EQ(0u, status.u32CacheFileSize);

    char szPath[256];
    // Without a terminator at the start, the comparison with the empty string passes only if the
    // call writes one.
    memset(szPath, 'x', sizeof(szPath));
    pCache->GetLoadInProgress(szPath);
    EXPECT_STREQ("", szPath);
    const uint32_t uBefore = static_cast<uint32_t>(time(nullptr));
    // The name does not have to exist in the manifest: the answer is the current time, so the
    // check brackets it between two clock readings.
    const uint32_t uStat = pCache->StatCacheFile("anything");
    EXPECT_LE(uBefore, uStat);
    EXPECT_GE(static_cast<uint32_t>(time(nullptr)), uStat);

    // None of it went to the server.
    pCache.reset();
    ASSERT_TRUE(m_Peer.WaitForFinished(1, 30000));
    EXPECT_EQ(1u, Requests());
}

TEST_F(CacheNoneTest, BadArgumentsAreReportedByNameAndTouchNothing)
{
    std::unique_ptr<CCacheNone> pCache = Open();
    ICache::TFileInfo info;
    uint32_t uValue = 0;
    uint8_t au8Buf[16] = {};
    ICache::TUncachedList list;
    // 255 characters are already too many for a path, so a limit raised to that length or more
    // would fail the cases that use this string.
    const std::string sLong(255, 'p');
    struct SCase
    {
        // The name the assertion must be reported under, compared as a whole.
        const char* szName;
        // A std::function, because the calls capture the cache and the local outputs by reference.
        std::function<void()> fnCall;
    };
    // Each call has one bad argument and valid ones beside it, so exactly one assertion is due. A
    // null count pointer makes Read throw as well, while the other calls return false or simply
    // return.
    const SCase cases[] = {
        {"NonNullPathPtr", [&] { EXPECT_FALSE(pCache->GetFileInfo(nullptr, &info)); }},
        {"NonNullPath", [&] { EXPECT_FALSE(pCache->GetFileInfo("", &info)); }},
        {"PathNotTooBig", [&] { EXPECT_FALSE(pCache->GetFileInfo(sLong.c_str(), &info)); }},
        {"NonNullElementPtr", [&] { EXPECT_FALSE(pCache->GetFileInfo("readme.txt", nullptr)); }},
        {"NonNullPathPtr", [&] { EXPECT_FALSE(pCache->GetManifestNode(nullptr, &uValue)); }},
        {"NonNullElemPtrPtr", [&] { EXPECT_FALSE(pCache->GetManifestNode("readme.txt", nullptr)); }},
        {"NonNullPathPtr", [&] { EXPECT_FALSE(pCache->GetFileId(nullptr, &uValue)); }},
        {"NonNullElemPtrPtr", [&] { EXPECT_FALSE(pCache->GetFileId("readme.txt", nullptr)); }},
        {"NonNullStructPtr", [&] { pCache->GetCacheStatus(nullptr); }},
        {"NonNullPathPtr", [&] { pCache->StatCacheFile(nullptr); }},
        {"NonNullBytesReadPtr",
         [&] { EXPECT_ANY_THROW(pCache->Read("readme.txt", 0, 5, au8Buf, nullptr, &uValue)); }},
        {"NonNullUncachedBytesPtr",
         [&] { EXPECT_ANY_THROW(pCache->Read("readme.txt", 0, 5, au8Buf, &uValue, nullptr)); }},
        {"CCacheNone::GetUncachedList - Bad FileNamePtr", [&] { pCache->GetUncachedList(nullptr, 0, 5, list); }},
        {"CCacheNone::GetUncachedList - FileName too long",
         [&] { pCache->GetUncachedList(sLong.c_str(), 0, 5, list); }},
        {"CCacheNone::GetUncachedList - Bad length", [&] { pCache->GetUncachedList("readme.txt", 0, 0, list); }},
        {"CCacheNone::AddToCache - Bad FileNamePtr", [&] { pCache->AddToCache(nullptr, 0, 5, au8Buf); }},
        {"CCacheNone::AddToCache - FileName too long", [&] { pCache->AddToCache(sLong.c_str(), 0, 5, au8Buf); }},
        {"CCacheNone::AddToCache - Bad length", [&] { pCache->AddToCache("readme.txt", 0, 0, au8Buf); }},
        {"CCacheNone::AddToCache - Null buffer ptr", [&] { pCache->AddToCache("readme.txt", 0, 5, nullptr); }},
        {"CCacheNone::GetLoadInProgress - Bad FileNamePtr", [&] { pCache->GetLoadInProgress(nullptr); }},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        // A new one for each case, so the count covers this call alone.
        testsupport::CExpectAssertions expect;
        c.fnCall();
        // Stops the test when nothing was reported, since front() on an empty list is undefined.
        ASSERT_EQ(1u, expect.Count());
        EXPECT_EQ(c.szName, expect.Records().front().sName);
    }
    // The refused calls for an uncached list added nothing to it.
    EXPECT_TRUE(list.empty());
    pCache.reset();
    ASSERT_TRUE(m_Peer.WaitForFinished(1, 30000));
    EXPECT_EQ(1u, Requests()) << "nothing went to the server";
}

TEST_F(CacheNoneTest, AFailedConstructionLeavesNothingBehind)
{
    // A manifest whose checksum does not hold: the manifest's own exception, and the
    // connection is closed.
    std::string sDamaged = m_sManifest;
    // Byte 52 begins the header's checksum word, so flipping one bit there spoils the stored sum
    // and leaves the manifest's content as it was.
    sDamaged[52] = static_cast<char>(sDamaged[52] ^ 0x40);
    m_Peer.SetManifest(sDamaged, 0x1234);
    EXPECT_THROW(Open(), Zarn::CManifestBinException);
    // The failed constructor has to close the connection itself, because no cache object exists
    // whose destructor could do it.
    ASSERT_TRUE(m_Peer.WaitForFinished(1, 30000));
    EXPECT_TRUE(m_Peer.Records()[0].bClientClosed);
    EXPECT_TRUE(testsupport::IsHeapWhole());

    // Drops the record of the first connection before the second failure is set up.
    m_Peer.Clear();
    // More than one refusal is queued, so a client that tries the login again meets the same
    // answer.
    for (int n = 0; n < 5; ++n)
        m_Peer.PushScript(SContentScript(tavonpeer::eContentLoginStatus0));
    try
    {
        Open();
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        // The text tells a refused login apart from other runtime errors that opening could raise.
        EXPECT_STREQ("Content Server rejected login", e.what());
    }
}

} // namespace
