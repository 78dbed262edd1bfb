// The ticket cache's application side: content tickets fetched from the protocol peer, kept per
// user and application in this process's client registry, filtered by expiry and address, and
// the bracket that threads and other processes respect. Application ids carry this process's
// id, so the named mutexes of tests running at once never meet.
#include "MorvaneProto/Client/Src/TicketCache.h"

#include "AccountTestSupport.h"
#include "Common/Network/SocketWait.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Network/WinSockHelperFunctions.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "MorvaneProto/Client/Src/TicketGrantingServerCommands.h"
#include "MorvaneProto/Client/Src/UserProtectedValue.h"
#include "Peer/ContentServerPeer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

using tavonpeer::SAccountStore;

namespace {

const int64_t ci64Minute = 60LL * 1000000;
const char sc_szUserKey[] = "Client\\_Users\\alice";

uint32_t TestAppId(uint32_t uN)
{
    return (GetCurrentProcessId() & 0xFFFFFu) * 16 + uN;
}

std::string AppKey(uint32_t u32AppId)
{
    return std::string(sc_szUserKey) + "\\_Apps\\" + std::to_string(u32AppId);
}

std::string ServerPartOf(Zarn::CClientContentTicket& ticket)
{
    uint16_t u16Size = 0;
    const uint8_t* p = ticket.GetServerReadablePart(&u16Size);
    return std::string(reinterpret_cast<const char*>(p), u16Size);
}

std::string ImageOf(Zarn::CClientContentTicket& ticket)
{
    uint32_t uSize = 0;
    const uint8_t* p = ticket.GetSerializedVersion(&uSize);
    return std::string(reinterpret_cast<const char*>(p), uSize);
}

std::string Frame(const std::string& sImage)
{
    return std::string(1, static_cast<char>(sImage.size() >> 8)) + static_cast<char>(sImage.size() & 0xFF) + sImage;
}

// The list inside the stored value's seal; "" when there is no value; "?" when it does not open.
std::string StoredList(uint32_t u32AppId)
{
    registry::RegistryHandle rcpRegistry = GetClientRegistry();
    if (!rcpRegistry->ValueExists(AppKey(u32AppId), "Key"))
        return "";
    uint32_t uSize = 0;
    rcpRegistry->GetBinaryValue(AppKey(u32AppId), "Key", nullptr, 0, &uSize);
    std::string sSealed(uSize, '\0');
    rcpRegistry->GetBinaryValue(AppKey(u32AppId), "Key", reinterpret_cast<uint8_t*>(&sSealed[0]), uSize, &uSize);
    std::string sList;
    if (!Zarn::UnprotectForCurrentUser(reinterpret_cast<const uint8_t*>(sSealed.data()), uSize,
                                       Zarn::CTicketCache::s_szContentTicketsPurpose, sList))
        return "?";
    return sList;
}

void StoreRaw(uint32_t u32AppId, const std::string& sValue)
{
    registry::RegistryHandle rcpRegistry = GetClientRegistry();
    rcpRegistry->CreateKey(AppKey(u32AppId), false);
    rcpRegistry->SetBinaryValue(AppKey(u32AppId), "Key", reinterpret_cast<const uint8_t*>(sValue.data()),
                                static_cast<uint32_t>(sValue.size()));
}

void StoreList(uint32_t u32AppId, const std::string& sList)
{
    StoreRaw(u32AppId, Zarn::ProtectForCurrentUser(reinterpret_cast<const uint8_t*>(sList.data()),
                                                   static_cast<uint32_t>(sList.size()),
                                                   Zarn::CTicketCache::s_szContentTicketsPurpose));
}

// A content ticket for the client's present addresses (a handshake must have run).
TContentTicketPtr MakeTicket(uint32_t u32AppId, int64_t i64ValidUntil, uint8_t u8Tag, uint16_t u16ServerPartSize = 100,
                             uint32_t u32External = g_u32ClientExternalIPAddrReceivedFromAS)
{
    const std::string sKey(16, static_cast<char>(u8Tag));
    const std::string sServerPart(u16ServerPartSize, static_cast<char>(u8Tag));
    return TContentTicketPtr(new Zarn::CClientContentTicket(
        0, "alice", "alice", u32External, g_u32ClientLocalIPAddr, reinterpret_cast<const uint8_t*>(sKey.data()),
        BSL::CTime(i64ValidUntil - 60 * ci64Minute), BSL::CTime(i64ValidUntil), u16ServerPartSize,
        reinterpret_cast<const uint8_t*>(sServerPart.data()), u32AppId, accounttests::AddressOf(192, 0, 2, u8Tag), 27030));
}

uint32_t TicketRequests()
{
    uint32_t uCount = 0;
    tavonpeer::WithAccounts(accounttests::Peer(), [&uCount](SAccountStore& store) { uCount = store.uTicketRequests; });
    return uCount;
}

std::vector<tavonpeer::SIssuedContentTicket> IssuedTickets()
{
    std::vector<tavonpeer::SIssuedContentTicket> vec;
    tavonpeer::WithAccounts(accounttests::Peer(), [&vec](SAccountStore& store) { vec = store.vecIssuedContentTickets; });
    return vec;
}

// Another client process: takes the user, brackets the application, gets its ticket (from the
// server when none is stored), says so, and leaves the bracket when told, or after 30 s.
//   args: user, application id, name of the "inside" event, name of the "leave" event, and
//   "abandon" to end inside the bracket instead.
TAVON_CHILD_PROCESS(HoldTicketBracket)
{
    Zarn::SetClientClockFunctionForTesting([](const SYSTEMTIME*) -> BOOL { return FALSE; });
    HANDLE hInside = OpenEventA(EVENT_MODIFY_STATE, FALSE, vecArgs.at(2).c_str());
    HANDLE hLeave = OpenEventA(SYNCHRONIZE, FALSE, vecArgs.at(3).c_str());
    if (hInside == nullptr || hLeave == nullptr)
        return 5;
    int nResult = 0;
    try
    {
        common::CWinSockStartup winSock;
        uint8_t au8Version[32];
        ASGetRequiredClientVersionInfo(au8Version);
        CThreadSafeRefCountedPtr<Zarn::CTicketCache> rcpCache = Zarn::CTicketCache::GetSharedInstance();
        if (!rcpCache->SetUser(vecArgs.at(0), nullptr))
            return 2;
        const uint32_t u32AppId = static_cast<uint32_t>(std::stoul(vecArgs.at(1)));
        rcpCache->BeginAccess(u32AppId);
        rcpCache->GetCurrentTicket(u32AppId);
        SetEvent(hInside);
        if (WaitForSingleObject(hLeave, 30000) != WAIT_OBJECT_0)
            nResult = 4;
        if (vecArgs.size() > 4 && vecArgs[4] == "abandon")
            ExitProcess(static_cast<UINT>(nResult));
        rcpCache->EndAccess(u32AppId);
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "bracket holder: %s\n", e.what());
        nResult = 3;
    }
    CloseHandle(hInside);
    CloseHandle(hLeave);
    return nResult;
}

class TicketCacheAppAccessTest : public accounttests::LoggedOnAccountTest
{
protected:
    // A new program run: a fresh instance over the same registry, the user taken again.
    void NewRun()
    {
        m_pTickets.reset(new Zarn::CTicketCache);
        ASSERT_TRUE(m_pTickets->SetUser("alice", nullptr));
    }

    // One bracket: the current ticket's server part ("" when none could be had: sError says why).
    std::string Bracket(uint32_t u32AppId, std::string* psError = nullptr, bool bDiscard = false)
    {
        std::string sServerPart;
        m_pTickets->BeginAccess(u32AppId);
        try
        {
            TContentTicketPtr rcpTicket = m_pTickets->GetCurrentTicket(u32AppId);
            sServerPart = ServerPartOf(*rcpTicket);
            if (bDiscard)
                m_pTickets->DiscardTicket(u32AppId);
        }
        catch (const std::exception& e)
        {
            if (psError != nullptr)
                *psError = e.what();
            else
                ADD_FAILURE() << e.what();
        }
        m_pTickets->EndAccess(u32AppId);
        return sServerPart;
    }

};

// A fetched ticket is stored as one frame and serves the next program run without a trip; a
// bracket that changes nothing leaves the stored value as it was.
TEST_F(TicketCacheAppAccessTest, FetchedTicketsAreKeptAcrossRuns)
{
    const uint32_t u32AppId = TestAppId(1);
    const std::string sFirst = Bracket(u32AppId);
    EXPECT_EQ(1u, TicketRequests());
    const std::vector<tavonpeer::SIssuedContentTicket> vecIssued = IssuedTickets();
    ASSERT_EQ(1u, vecIssued.size());
    EXPECT_EQ(std::string(vecIssued[0].vecServerPart.begin(), vecIssued[0].vecServerPart.end()), sFirst);
    EXPECT_EQ(u32AppId, vecIssued[0].u32AppId);

    const std::string sList = StoredList(u32AppId);
    ASSERT_GT(sList.size(), 2u);
    const size_t uLength = (static_cast<uint8_t>(sList[0]) << 8) | static_cast<uint8_t>(sList[1]);
    EXPECT_EQ(sList.size(), 2 + uLength);
    Zarn::CClientContentTicket stored(common::CMultiFieldBlob::eCopyImmediately,
                                      reinterpret_cast<const uint8_t*>(sList.data() + 2),
                                      static_cast<uint32_t>(uLength), 12);
    EXPECT_EQ(sFirst, ServerPartOf(stored));
    // Sealed: the ticket's key does not lie in the file as it is.
    std::string sSealed(4096, '\0');
    uint32_t uSize = 0;
    GetClientRegistry()->GetBinaryValue(AppKey(u32AppId), "Key", reinterpret_cast<uint8_t*>(&sSealed[0]), 4096, &uSize);
    sSealed.resize(uSize);
    EXPECT_EQ(std::string::npos, sSealed.find(sFirst));

    NewRun();
    EXPECT_EQ(sFirst, Bracket(u32AppId));
    EXPECT_EQ(1u, TicketRequests());
    EXPECT_EQ(sList, StoredList(u32AppId));
}

// BeginAccess drops what has expired (strictly before its time); GetCurrentTicket drops a ticket
// whose time is now, and one for other addresses, then makes one trip for the list that is left
// empty.
TEST_F(TicketCacheAppAccessTest, ExpiryAndAddressesFilterTheList)
{
    const uint32_t u32AppId = TestAppId(2);
    const int64_t i64Now = BSL::CTime::Now().GetMicroseconds();
    accounttests::FixClientClock(i64Now);
    TContentTicketPtr rcpExpired = MakeTicket(u32AppId, i64Now - 1, 1);
    TContentTicketPtr rcpValid = MakeTicket(u32AppId, i64Now + ci64Minute, 2);
    StoreList(u32AppId, Frame(ImageOf(*rcpExpired)) + Frame(ImageOf(*rcpValid)));
    m_pTickets->BeginAccess(u32AppId);
    m_pTickets->EndAccess(u32AppId);
    EXPECT_EQ(Frame(ImageOf(*rcpValid)), StoredList(u32AppId));
    EXPECT_EQ(0u, TicketRequests());

    TContentTicketPtr rcpAtNow = MakeTicket(u32AppId, i64Now, 3);
    TContentTicketPtr rcpElsewhere = MakeTicket(u32AppId, i64Now + ci64Minute, 4, 100, accounttests::AddressOf(1, 2, 3, 4));
    StoreList(u32AppId, Frame(ImageOf(*rcpAtNow)) + Frame(ImageOf(*rcpElsewhere)));
    Accounts([i64Now](SAccountStore& store) { store.u64FixedClock = static_cast<uint64_t>(i64Now); });
    m_pTickets->BeginAccess(u32AppId);
    TContentTicketPtr rcpCurrent = m_pTickets->GetCurrentTicket(u32AppId);
    m_pTickets->EndAccess(u32AppId);
    const std::vector<tavonpeer::SIssuedContentTicket> vecIssued = IssuedTickets();
    ASSERT_EQ(1u, vecIssued.size());
    EXPECT_EQ(std::string(vecIssued[0].vecServerPart.begin(), vecIssued[0].vecServerPart.end()), ServerPartOf(*rcpCurrent));
    EXPECT_EQ(Frame(ImageOf(*rcpCurrent)), StoredList(u32AppId));
}

// One trip per GetCurrentTicket at most, and what the trip can end in.
TEST_F(TicketCacheAppAccessTest, WhatOneTripCanEndIn)
{
    struct SCase
    {
        const char* szName;
        std::function<void(tavonpeer::STicketGrantingAnswer&)> fnEdit;
        const char* szError;
    };
    const SCase cases[] = {
        {"no tickets", [](tavonpeer::STicketGrantingAnswer& a) { a.bNoTickets = true; },
         "No Content Servers available for this application"},
        {"every ticket expired",
         [](tavonpeer::STicketGrantingAnswer& a) {
             a.vecServers.assign(2, tavonpeer::SContentServerAddr{accounttests::AddressOf(127, 0, 0, 1), 27030});
             a.i64CreationOffset = -4 * ci64Minute;
             a.i64Validity = ci64Minute;
         },
         "Failed to get valid content ticket"},
        {"bad MAC", [](tavonpeer::STicketGrantingAnswer& a) { a.iFlipMsg = 0; a.uFlipOffset = 5; },
         "Protocol Error: Bad macWholeContentTicket"},
    };
    uint32_t uApp = 3;
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        const uint32_t u32AppId = TestAppId(uApp++);
        Accounts([&c](SAccountStore& store) {
            store.uTicketRequests = 0;
            store.ticketGranting = tavonpeer::STicketGrantingAnswer();
            c.fnEdit(store.ticketGranting);
        });
        std::string sError;
        EXPECT_EQ("", Bracket(u32AppId, &sError));
        EXPECT_EQ(0u, sError.find(c.szError)) << sError;
        EXPECT_EQ(1u, TicketRequests());
        EXPECT_EQ("", StoredList(u32AppId));
    }
}

// Discarding the first ticket rewrites the list without it; discarding the last deletes it.
TEST_F(TicketCacheAppAccessTest, DiscardedTicketsLeaveTheStoredList)
{
    const uint32_t u32AppId = TestAppId(6);
    Accounts([](SAccountStore& store) {
        store.ticketGranting.vecServers = {{accounttests::AddressOf(127, 0, 0, 1), 27030},
                                           {accounttests::AddressOf(127, 0, 0, 1), 27031}};
    });
    const std::string sFirst = Bracket(u32AppId, nullptr, true);
    const std::vector<tavonpeer::SIssuedContentTicket> vecIssued = IssuedTickets();
    ASSERT_EQ(2u, vecIssued.size());
    EXPECT_EQ(std::string(vecIssued[0].vecServerPart.begin(), vecIssued[0].vecServerPart.end()), sFirst);
    const std::string sSecond(vecIssued[1].vecServerPart.begin(), vecIssued[1].vecServerPart.end());
    const std::string sList = StoredList(u32AppId);
    ASSERT_GT(sList.size(), 2u);
    Zarn::CClientContentTicket stored(common::CMultiFieldBlob::eCopyImmediately,
                                      reinterpret_cast<const uint8_t*>(sList.data() + 2),
                                      static_cast<uint32_t>(sList.size() - 2), 12);
    EXPECT_EQ(sSecond, ServerPartOf(stored));

    EXPECT_EQ(sSecond, Bracket(u32AppId, nullptr, true));
    EXPECT_FALSE(GetClientRegistry()->ValueExists(AppKey(u32AppId), "Key"));
    EXPECT_EQ(1u, TicketRequests());
}

// A stored list that cannot be what was written is dropped (and its value with it) instead of
// failing every bracket of the application; frame lengths are checked against the value.
TEST_F(TicketCacheAppAccessTest, DamagedStoredListsAreDropped)
{
    const int64_t i64Later = BSL::CTime::Now().GetMicroseconds() + 60 * ci64Minute;
    const std::string sGood = ImageOf(*MakeTicket(TestAppId(7), i64Later, 7));
    std::string sUnsound = sGood;
    sUnsound[sUnsound.size() / 2] = static_cast<char>(sUnsound[sUnsound.size() / 2] ^ 0x55);
    const struct
    {
        const char* szName;
        std::string sList;
        bool bSealed;
    } cases[] = {
        {"length one past the value", Frame(sGood).substr(0, sGood.size() + 1), true},
        {"a lone length byte", Frame(sGood) + std::string(1, '\0'), true},
        {"a frame of length 0", std::string(2, '\0') + Frame(sGood), true},
        {"length 0xFFFF", "\xff\xff" + sGood, true},
        {"a ticket that does not read", Frame(sUnsound), true},
        {"not sealed", Frame(sGood), false},
    };
    uint32_t uApp = 8;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        const uint32_t u32AppId = TestAppId(uApp++);
        if (c.bSealed)
            StoreList(u32AppId, c.sList);
        else
            StoreRaw(u32AppId, c.sList);
        m_pTickets->BeginAccess(u32AppId);
        m_pTickets->EndAccess(u32AppId);
        EXPECT_FALSE(GetClientRegistry()->ValueExists(AppKey(u32AppId), "Key"));
        EXPECT_EQ(0u, TicketRequests());
    }
    // The sound list of the same ticket loads and serves.
    const uint32_t u32AppId = TestAppId(15);
    StoreList(u32AppId, Frame(sGood));
    EXPECT_EQ(std::string(100, '\x07'), Bracket(u32AppId));
    EXPECT_EQ(0u, TicketRequests());
}

// The stored list may take 4096 bytes; one more is reported. An expired ticket beside one of
// the size wanted makes BeginAccess change the list, so EndAccess writes the other alone.
TEST_F(TicketCacheAppAccessTest, StoredListOfAtMost4096Bytes)
{
    const int64_t i64Now = BSL::CTime::Now().GetMicroseconds();
    const uint32_t uImageAt100 = static_cast<uint32_t>(ImageOf(*MakeTicket(1, i64Now + ci64Minute, 1, 100)).size());
    const std::string sExpired = Frame(ImageOf(*MakeTicket(1, i64Now - ci64Minute, 2)));
    const struct
    {
        uint32_t uListSize;
        bool bReported;
    } cases[] = {{4096, false}, {4097, true}};
    uint32_t uApp = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.uListSize);
        const uint32_t u32AppId = TestAppId(uApp++);
        const uint16_t u16ServerPart = static_cast<uint16_t>(100 + c.uListSize - 2 - uImageAt100);
        TContentTicketPtr rcpBig = MakeTicket(u32AppId, i64Now + ci64Minute, 3, u16ServerPart);
        ASSERT_EQ(c.uListSize, 2 + ImageOf(*rcpBig).size());
        StoreList(u32AppId, sExpired + Frame(ImageOf(*rcpBig)));
        std::unique_ptr<testsupport::CExpectAssertions> pExpect;
        if (c.bReported)
            pExpect.reset(new testsupport::CExpectAssertions);
        m_pTickets->BeginAccess(u32AppId);
        m_pTickets->EndAccess(u32AppId);
        if (pExpect)
        {
            EXPECT_EQ(1u, pExpect->Count());
        }
        EXPECT_EQ(Frame(ImageOf(*rcpBig)), StoredList(u32AppId));
    }
}

// Another process inside the bracket makes this one's BeginAccess wait until its EndAccess, and
// this one then works with the ticket the other stored: no second trip.
TEST_F(TicketCacheAppAccessTest, BracketAcrossTwoProcesses)
{
    common::SetSocketTimeoutMs(3000); // bounds the wait for the other process's bracket to 30 s
    const uint32_t u32AppId = TestAppId(3);
    const std::string sInside = testsupport::UniqueName("TicketBracketInside");
    const std::string sLeave = testsupport::UniqueName("TicketBracketLeave");
    HANDLE hInside = CreateEventA(nullptr, TRUE, FALSE, sInside.c_str());
    HANDLE hLeave = CreateEventA(nullptr, TRUE, FALSE, sLeave.c_str());
    HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hInside != nullptr && hLeave != nullptr && hDone != nullptr);
    {
        testsupport::CChild child("HoldTicketBracket", {"alice", std::to_string(u32AppId), sInside, sLeave});
        ASSERT_TRUE(child.Started());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInside, 30000));
        EXPECT_EQ(1u, TicketRequests());

        std::string sServerPart;
        std::string sError;
        std::thread worker([&] {
            try
            {
                m_pTickets->BeginAccess(u32AppId);
                try
                {
                    sServerPart = ServerPartOf(*m_pTickets->GetCurrentTicket(u32AppId));
                }
                catch (const std::exception& e)
                {
                    sError = e.what();
                }
                m_pTickets->EndAccess(u32AppId);
            }
            catch (const std::exception& e)
            {
                sError = e.what();
            }
            SetEvent(hDone);
        });
        // Still waiting while the other process is inside (a wrong answer cannot come late).
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hDone, 300));
        SetEvent(hLeave);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hDone, 40000));
        worker.join();
        EXPECT_EQ(0, child.Wait(30000));
        EXPECT_EQ("", sError);
        const std::vector<tavonpeer::SIssuedContentTicket> vecIssued = IssuedTickets();
        ASSERT_EQ(1u, vecIssued.size());
        EXPECT_EQ(std::string(vecIssued[0].vecServerPart.begin(), vecIssued[0].vecServerPart.end()), sServerPart);
        EXPECT_EQ(1u, TicketRequests());
    }

    // A holder that does not leave makes the wait end, bounded by the socket time-out.
    ResetEvent(hInside);
    ResetEvent(hLeave);
    {
        testsupport::CChild child("HoldTicketBracket", {"alice", std::to_string(u32AppId), sInside, sLeave});
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInside, 30000));
        common::SetSocketTimeoutMs(50);
        try
        {
            m_pTickets->BeginAccess(u32AppId);
            m_pTickets->EndAccess(u32AppId);
            ADD_FAILURE() << "BeginAccess did not wait for the other process";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ("Timed out waiting for the ticket cache mutex of app " + std::to_string(u32AppId),
                      std::string(e.what()));
        }
        SetEvent(hLeave);
        EXPECT_EQ(0, child.Wait(30000));
    }
    // The lock was left: this thread can bracket again.
    common::SetSocketTimeoutMs(3000);
    EXPECT_FALSE(Bracket(u32AppId).empty());

    // A holder that ended inside its bracket leaves the mutex abandoned (while another process
    // has it open): it is taken over, with a report.
    ResetEvent(hInside);
    ResetEvent(hLeave);
    {
        testsupport::CChild child("HoldTicketBracket", {"alice", std::to_string(u32AppId), sInside, sLeave, "abandon"});
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInside, 30000));
        HANDLE hKeep = CreateMutexA(nullptr, FALSE, ("TicketCacheAppMutex_" + std::to_string(u32AppId)).c_str());
        ASSERT_TRUE(hKeep != nullptr);
        SetEvent(hLeave);
        EXPECT_EQ(0, child.Wait(30000));
        {
            testsupport::CExpectAssertions expect;
            EXPECT_FALSE(Bracket(u32AppId).empty());
            EXPECT_EQ(1u, expect.Count());
        }
        CloseHandle(hKeep);
    }
    CloseHandle(hInside);
    CloseHandle(hLeave);
    CloseHandle(hDone);
}

// A bracket of one thread holds the others' brackets (of any application) until its EndAccess,
// within a bound; the user side stays free meanwhile.
TEST_F(TicketCacheAppAccessTest, BracketAcrossThreads)
{
    common::SetSocketTimeoutMs(3000);
    const uint32_t u32HeldApp = TestAppId(11);
    const uint32_t u32OtherApp = TestAppId(12);
    HANDLE hInside = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hLeave = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hDone = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hInside != nullptr && hLeave != nullptr && hDone != nullptr);
    auto fnHolder = [&] {
        m_pTickets->BeginAccess(u32HeldApp);
        SetEvent(hInside);
        WaitForSingleObject(hLeave, 30000);
        m_pTickets->EndAccess(u32HeldApp);
    };

    std::thread holder(fnHolder);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInside, 30000));
    bool bOtherWasInside = false;
    std::thread other([&] {
        m_pTickets->BeginAccess(u32OtherApp);
        bOtherWasInside = WaitForSingleObject(hLeave, 0) == WAIT_OBJECT_0;
        m_pTickets->EndAccess(u32OtherApp);
        SetEvent(hDone);
    });
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hDone, 300));
    EXPECT_EQ("alice", m_pTickets->GetUser());
    EXPECT_FALSE(m_pTickets->IsUserTicketExpired());
    SetEvent(hLeave);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hDone, 40000));
    holder.join();
    other.join();
    EXPECT_TRUE(bOtherWasInside);

    ResetEvent(hInside);
    ResetEvent(hLeave);
    std::thread holder2(fnHolder);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInside, 30000));
    common::SetSocketTimeoutMs(50);
    try
    {
        m_pTickets->BeginAccess(u32OtherApp);
        m_pTickets->EndAccess(u32OtherApp);
        ADD_FAILURE() << "BeginAccess did not wait for the other thread";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ("Timed out waiting for the ticket cache", std::string(e.what()));
    }
    SetEvent(hLeave);
    holder2.join();
    CloseHandle(hInside);
    CloseHandle(hLeave);
    CloseHandle(hDone);
}

// A content-server log-in holds the ticket cache's bracket for as long as its server keeps it
// waiting, and every other application's log-in waits for that bracket (a background loader's,
// a launch's). The owner of such a waiting connection can end the wait with its abort event
// (the user disabled that application's loading, or pressed Cancel): the connection gives up
// at once, whatever the silent server does to the other one.
TEST_F(TicketCacheAppAccessTest, AnAbortEndsTheWaitForAnotherApplicationsSilentLogIn)
{
    common::SetSocketTimeoutMs(20000);
    tavonpeer::CContentServerPeer contentServer;
    contentServer.Start();
    contentServer.SetSessionTimeoutMs(120000);
    contentServer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentSilentLogin));
    Accounts([&contentServer](SAccountStore& store) {
        store.ticketGranting.vecServers = {{tavonpeer::CContentServerPeer::LoopbackAddr(), contentServer.GetPort()}};
    });
    const uint32_t u32Silent = TestAppId(13);
    const uint32_t u32Other = TestAppId(14);
    HANDLE hAbortSilent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hAbortOther = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hAbortSilent != nullptr && hAbortOther != nullptr);
    const auto Connect = [](uint32_t u32AppId, HANDLE hAbort) {
        try
        {
            Zarn::CContentServerConnection connection("alice", u32AppId, 3, hAbort);
        }
        catch (const std::exception& e)
        {
            return std::string(e.what());
        }
        return std::string("connected");
    };
    std::future<std::string> silent = std::async(std::launch::async, [&] { return Connect(u32Silent, hAbortSilent); });
    ASSERT_TRUE(contentServer.WaitForSilencedCommands(1, 30000)) << "the first log-in did not reach the server";
    std::future<std::string> other = std::async(std::launch::async, [&] { return Connect(u32Other, hAbortOther); });
    EXPECT_EQ(std::future_status::timeout, other.wait_for(std::chrono::milliseconds(300)))
        << "the second log-in did not wait for the first one's bracket";
    SetEvent(hAbortOther);
    const bool bAtOnce = other.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
    EXPECT_TRUE(bAtOnce) << "the abort did not end the wait for the other log-in's bracket";
    EXPECT_EQ(std::future_status::timeout, silent.wait_for(std::chrono::milliseconds(0)));
    SetEvent(hAbortSilent);
    ASSERT_EQ(std::future_status::ready, silent.wait_for(std::chrono::seconds(10)));
    EXPECT_NE("connected", silent.get());
    ASSERT_EQ(std::future_status::ready, other.wait_for(std::chrono::seconds(10)));
    const std::string sOther = other.get();
    if (bAtOnce)
    {
        EXPECT_EQ(Zarn::CTicketCache::CWaitAbandonedException().what(), sOther);
    }
    // The abandoned wait took nothing: the next bracket of that application goes as ever.
    contentServer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    std::string sError;
    Bracket(u32Other, &sError);
    EXPECT_EQ("", sError);
    contentServer.Stop();
    CloseHandle(hAbortSilent);
    CloseHandle(hAbortOther);
}

// Another client process inside the application's bracket holds this process's content-server
// log-in for the same application at its start (a cache loader's or a launch's, waiting for a
// log-in that a silent server keeps going over there). The connection's abort event ends that
// wait at once, not at the bracket's bound, and takes nothing: the next bracket goes as ever.
TEST_F(TicketCacheAppAccessTest, AnAbortEndsTheLogInsWaitForAnotherProcesssBracket)
{
    common::SetSocketTimeoutMs(3000); // bounds the wait for the other process's bracket to 30 s
    tavonpeer::CContentServerPeer contentServer;
    contentServer.Start();
    Accounts([&contentServer](SAccountStore& store) {
        store.ticketGranting.vecServers = {{tavonpeer::CContentServerPeer::LoopbackAddr(), contentServer.GetPort()}};
    });
    const uint32_t u32AppId = TestAppId(15);
    const std::string sInside = testsupport::UniqueName("TicketBracketInside");
    const std::string sLeave = testsupport::UniqueName("TicketBracketLeave");
    HANDLE hInside = CreateEventA(nullptr, TRUE, FALSE, sInside.c_str());
    HANDLE hLeave = CreateEventA(nullptr, TRUE, FALSE, sLeave.c_str());
    HANDLE hAbort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(hInside != nullptr && hLeave != nullptr && hAbort != nullptr);
    {
        testsupport::CChild child("HoldTicketBracket", {"alice", std::to_string(u32AppId), sInside, sLeave});
        ASSERT_TRUE(child.Started());
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hInside, 30000));
        std::future<std::string> login = std::async(std::launch::async, [&] {
            try
            {
                Zarn::CContentServerConnection connection("alice", u32AppId, 3, hAbort);
            }
            catch (const std::exception& e)
            {
                return std::string(e.what());
            }
            return std::string("connected");
        });
        EXPECT_EQ(std::future_status::timeout, login.wait_for(std::chrono::milliseconds(300)))
            << "the log-in did not wait for the other process's bracket";
        SetEvent(hAbort);
        const bool bAtOnce = login.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        EXPECT_TRUE(bAtOnce) << "the abort did not end the wait for the other process's bracket";
        SetEvent(hLeave);
        ASSERT_EQ(std::future_status::ready, login.wait_for(std::chrono::seconds(40)));
        const std::string sLogin = login.get();
        if (bAtOnce)
        {
            EXPECT_EQ(Zarn::CTicketCache::CWaitAbandonedException().what(), sLogin);
        }
        EXPECT_EQ(0, child.Wait(30000));
    }
    std::string sError;
    Bracket(u32AppId, &sError);
    EXPECT_EQ("", sError);
    contentServer.Stop();
    CloseHandle(hInside);
    CloseHandle(hLeave);
    CloseHandle(hAbort);
}

// A registry whose writes under "_Apps" fail while asked to.
class CFailingAppWrites : public registry::IRegistry
{
public:
    explicit CFailingAppWrites(registry::RegistryHandle rcpInner) : m_rcpInner(rcpInner), m_bFail(false) {}
    registry::KeyHandle CreateKey(const std::string& sName, bool bFailIfExists) override
    {
        return m_rcpInner->CreateKey(sName, bFailIfExists);
    }
    registry::KeyHandle OpenKey(const std::string& sName) override { return m_rcpInner->OpenKey(sName); }
    void DeleteKey(const std::string& sName) override { m_rcpInner->DeleteKey(sName); }
    void DeleteKeyTree(const std::string& sName) override { m_rcpInner->DeleteKeyTree(sName); }
    bool KeyExists(const std::string& sName) override { return m_rcpInner->KeyExists(sName); }
    void SetBinaryValue(const std::string& sKeyPath, const std::string& sValueName, const uint8_t* pu8Data,
                        uint32_t uBytes) override
    {
        if (m_bFail && sKeyPath.find("_Apps") != std::string::npos)
            throw registry::CInUseException();
        m_rcpInner->SetBinaryValue(sKeyPath, sValueName, pu8Data, uBytes);
    }

    registry::RegistryHandle m_rcpInner;
    bool m_bFail;
};

// A list whose save failed stays in memory, changed, and the next bracket works with it and
// saves it.
TEST_F(TicketCacheAppAccessTest, AListThatCouldNotBeSavedIsSavedByTheNextBracket)
{
    CFailingAppWrites* pRegistry = new CFailingAppWrites(GetClientRegistry());
    registry::RegistryHandle rcpRegistry(pRegistry);
    m_pTickets.reset(new Zarn::CTicketCache(rcpRegistry));
    ASSERT_TRUE(m_pTickets->SetUser("alice", nullptr));
    const uint32_t u32AppId = TestAppId(10);
    pRegistry->m_bFail = true;
    const std::string sServerPart = Bracket(u32AppId);
    EXPECT_FALSE(sServerPart.empty());
    EXPECT_FALSE(GetClientRegistry()->ValueExists(AppKey(u32AppId), "Key"));
    pRegistry->m_bFail = false;
    EXPECT_EQ(sServerPart, Bracket(u32AppId));
    EXPECT_EQ(1u, TicketRequests());
    const std::string sList = StoredList(u32AppId);
    ASSERT_GT(sList.size(), 2u);
    Zarn::CClientContentTicket stored(common::CMultiFieldBlob::eCopyImmediately,
                                      reinterpret_cast<const uint8_t*>(sList.data() + 2),
                                      static_cast<uint32_t>(sList.size() - 2), 12);
    EXPECT_EQ(sServerPart, ServerPartOf(stored));
    m_pTickets.reset();
}

TEST_F(TicketCacheAppAccessTest, LogoutLeavesNoStoredList)
{
    const uint32_t au32Apps[] = {TestAppId(4), TestAppId(5)};
    for (uint32_t u32AppId : au32Apps)
        Bracket(u32AppId);
    for (uint32_t u32AppId : au32Apps)
        ASSERT_TRUE(GetClientRegistry()->ValueExists(AppKey(u32AppId), "Key"));
    m_pTickets->Logout();
    for (uint32_t u32AppId : au32Apps)
        EXPECT_FALSE(GetClientRegistry()->ValueExists(AppKey(u32AppId), "Key"));
}

// Tickets flow from the authentication server through the cache into a content-server log-in
// made over the process's ticket cache.
TEST_F(TicketCacheAppAccessTest, ContentServerConnectionOverTheTicketCache)
{
    tavonpeer::CContentServerPeer contentServer;
    contentServer.Start();
    const uint32_t u32AppId = TestAppId(9);
    Accounts([&contentServer](SAccountStore& store) {
        store.ticketGranting.vecServers = {{tavonpeer::CContentServerPeer::LoopbackAddr(), contentServer.GetPort()}};
    });
    Bracket(u32AppId);
    const std::vector<tavonpeer::SIssuedContentTicket> vecIssued = IssuedTickets();
    ASSERT_EQ(1u, vecIssued.size());
    tavonpeer::SIssuedTicket known;
    known.sServerReadablePart.assign(vecIssued[0].vecServerPart.begin(), vecIssued[0].vecServerPart.end());
    known.sSessionKey.assign(vecIssued[0].vecSessionKey.begin(), vecIssued[0].vecSessionKey.end());
    known.sAccountName = vecIssued[0].sAccountName;
    known.sUserName = vecIssued[0].sUserName;
    known.u32ClientExternalIPAddr = vecIssued[0].u32ClientExternalIPAddr;
    known.u32ClientLocalIPAddr = vecIssued[0].u32ClientLocalIPAddr;
    contentServer.IssueTicket(known);
    contentServer.SetManifest("manifest", 0x1234);

    // A user the cache cannot take: no stored ticket.
    EXPECT_THROW(Zarn::CContentServerConnection("nobody", u32AppId, 3), std::runtime_error);
    {
        Zarn::CContentServerConnection connection("alice", u32AppId, 3);
        EXPECT_EQ(0x1234u, connection.GetManifestFingerprint());
    }
    ASSERT_TRUE(contentServer.WaitForFinished(1, 20000));
    const std::vector<tavonpeer::SContentRecord> vecRecords = contentServer.Records();
    ASSERT_EQ(1u, vecRecords.size());
    EXPECT_TRUE(vecRecords[0].bLoginVerified);
    EXPECT_EQ(u32AppId, vecRecords[0].u32AppId);
    EXPECT_EQ(1u, TicketRequests());
    contentServer.Stop();
}

} // namespace
