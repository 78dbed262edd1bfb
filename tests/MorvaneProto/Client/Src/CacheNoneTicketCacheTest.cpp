// The cache without a file made with nothing but the user's name: its content-server log-in
// takes the user's content ticket from the process's ticket cache (stored by an earlier logon
// and ticket request against the protocol peer).
#include "MorvaneProto/Client/Src/CacheNone.h"

#include "AccountTestSupport.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "Peer/ContentServerPeer.h"
#include "Support/ContentBuilder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using CacheNoneTicketCacheTest = accounttests::LoggedOnAccountTest;

TEST_F(CacheNoneTicketCacheTest, TheUsersContentTicketOpensTheCache)
{
    // An id of this process's own: the ticket cache's named mutex is per application.
    const uint32_t u32AppId = (GetCurrentProcessId() & 0xFFFFFu) * 16 + 3;
    const uint32_t u32Version = 9;
    tavonpeer::CContentServerPeer contentServer;
    contentServer.Start();
    Accounts([&contentServer](tavonpeer::SAccountStore& store) {
        store.ticketGranting.vecServers = {{tavonpeer::CContentServerPeer::LoopbackAddr(), contentServer.GetPort()}};
    });
    // The ticket is fetched and stored first, so that the content server can be told of it.
    m_pTickets->BeginAccess(u32AppId);
    m_pTickets->GetCurrentTicket(u32AppId);
    m_pTickets->EndAccess(u32AppId);
    std::vector<tavonpeer::SIssuedContentTicket> vecIssued;
    Accounts([&vecIssued](tavonpeer::SAccountStore& store) { vecIssued = store.vecIssuedContentTickets; });
    ASSERT_EQ(1u, vecIssued.size());
    tavonpeer::SIssuedTicket known;
    known.sServerReadablePart.assign(vecIssued[0].vecServerPart.begin(), vecIssued[0].vecServerPart.end());
    known.sSessionKey.assign(vecIssued[0].vecSessionKey.begin(), vecIssued[0].vecSessionKey.end());
    known.sAccountName = vecIssued[0].sAccountName;
    known.sUserName = vecIssued[0].sUserName;
    known.u32ClientExternalIPAddr = vecIssued[0].u32ClientExternalIPAddr;
    known.u32ClientLocalIPAddr = vecIssued[0].u32ClientLocalIPAddr;
    contentServer.IssueTicket(known);

    testcontent::CContentBuilder builder(u32AppId, u32Version);
    builder.AddFile("readme.txt", "hello");
    contentServer.SetManifest(builder.BuildManifest(), 0x1234);
    contentServer.SetFiles(builder.GetFileContents());

    try
    {
        Zarn::CCacheNone cache(u32AppId, u32Version, "C:\\apps\\no-file", "nobody");
        ADD_FAILURE() << "a user without a ticket opened the cache";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("User's key expired", e.what());
    }
    {
        Zarn::CCacheNone cache(u32AppId, u32Version, "C:\\apps\\no-file", "alice");
        uint8_t au8Buf[16] = {};
        uint32_t uRead = 0, uUncached = 0;
        cache.Read("readme.txt", 0, sizeof(au8Buf), au8Buf, &uRead, &uUncached);
        EXPECT_EQ("hello", std::string(reinterpret_cast<const char*>(au8Buf), uRead));
    }
    ASSERT_TRUE(contentServer.WaitForFinished(1, 20000));
    const std::vector<tavonpeer::SContentRecord> vecRecords = contentServer.Records();
    ASSERT_EQ(1u, vecRecords.size());
    EXPECT_TRUE(vecRecords[0].bLoginVerified);
    EXPECT_EQ(u32AppId, vecRecords[0].u32AppId);
    EXPECT_EQ(u32Version, vecRecords[0].u32AppVersion);
    EXPECT_EQ("alice", vecRecords[0].sUserName);
    contentServer.Stop();
}

} // namespace
