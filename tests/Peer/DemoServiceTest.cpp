// The demo service of tools/run-client.sh, met by the client's own code: the catalogue parses
// and offers the demo application in its subscription, and the demo user's content ticket
// opens the content server straight away (no test hands the ticket over) and reads the
// program the build laid out. What the service keeps between runs brings a client's logon,
// subscription and content ticket through a restart, and a damaged state costs nothing.
#include "Peer/DemoService.h"
#include "Peer/DemoState.h"

#include "BSL/Time.h"
#include "MorvaneProto/Client/Src/AccountTestSupport.h"
#include "MorvaneProto/Client/Src/CacheNone.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "MorvaneProto/Client/Src/TicketProtectedRequests.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "Peer/ContentServerPeer.h"
#include "Support/MutationHarness.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace {

using testsupport::CTempFolder;
using testsupport::ReadFileBytes;
using testsupport::WriteFileBytes;

// A folder counts as there too, and a failed query of whatever cause counts as not there.
bool FileThere(const std::string& sPath)
{
    return ::GetFileAttributesA(sPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Fills a state with values at the edge of their types: the largest 16-bit port, 32-bit
// subscription id and 64-bit time. The damage table below searches the written text for the ports,
// salt, subscriptions and time set here, so a change to one of them needs the same change there.
tavonpeer::SDemoState SampleState()
{
    tavonpeer::SDemoState state;
    state.u16AuthenticationPort = 40123;
    state.u16ContentPort = 65535;
    tavonpeer::SPeerAccount account;
    account.sName = "wren alder@example.net"; // a blank, as a typed name may hold
    // Eight bytes, which the written state shows as the sixteen lower-case digits
    // 00010203fcfdfeff.
    account.vecSalt = tavonpeer::HexBytes("00 01 02 03 fc fd fe ff");
    account.vecDigest = tavonpeer::Bytes(20, 0xA5);
    account.setSubscriptions = {7301, 4294967295u};
    account.u64CreationTime = 18446744073709551615ull;
    account.u16UserType = 0;
    // The map takes a copy, so the same variable is altered for the second account below. Salt,
    // digest and creation time carry over; the name, subscriptions and user type are set anew.
    state.mapAccounts[account.sName] = account;
    account.sName = "plain@example.net";
    // An account without subscriptions puts an empty list into the text, which has to read back as
    // empty.
    account.setSubscriptions.clear();
    account.u16UserType = 1;
    state.mapAccounts[account.sName] = account;
    tavonpeer::SPeerSession session;
    session.sAccount = session.sUser = "plain@example.net";
    session.vecSessionKey = tavonpeer::Bytes(16, 0x3C);
    session.u32ExternalAddr = 0x176433C6;
    session.u32LocalAddr = 0x0100007F;
    session.u64ValidUntil = 1234567890123456ull;
    // The key is the session's server-readable part. The same session goes in under two keys, so
    // the sample holds two sessions with equal contents.
    state.mapSessions[tavonpeer::Bytes(100, 0x11)] = session;
    // A server part of no bytes is what the logon answer's size knob can make.
    state.mapSessions[tavonpeer::Bytes()] = session;
    tavonpeer::SIssuedContentTicket ticket;
    ticket.u32AppId = 7301;
    ticket.sAccountName = ticket.sUserName = "plain@example.net";
    ticket.u32ClientExternalIPAddr = 1;
    ticket.u32ClientLocalIPAddr = 2;
    ticket.vecSessionKey = tavonpeer::Bytes(16, 0x77);
    // Three zero bytes must come back as three bytes; handling them as a C string would lose them.
    ticket.vecServerPart = tavonpeer::Bytes(3, 0x00);
    ticket.u64CreationTime = 5;
    ticket.u64ValidUntilTime = 6;
    ticket.server.u32Addr = 0x0100007F;
    ticket.server.u16Port = 27030;
    // The same ticket twice: the tickets form a list, not a set, and the round trip has to keep
    // both.
    state.vecContentTickets = {ticket, ticket};
    return state;
}

// Compares states by their written form, then checks single fields of the state read back. The
// field checks matter because a value that writing and reading both lost would still leave the two
// texts equal.
TEST(DemoStateTest, AStateReadsBackAsItWasWritten)
{
    const tavonpeer::SDemoState state = SampleState();
    const std::string sText = tavonpeer::DemoStateText(state);
    tavonpeer::SDemoState read;
    std::string sWhy;
    ASSERT_TRUE(tavonpeer::ParseDemoState(sText, &read, &sWhy)) << sWhy << "\n" << sText;
    EXPECT_EQ(sText, tavonpeer::DemoStateText(read));
    EXPECT_EQ(40123u, read.u16AuthenticationPort);
    EXPECT_EQ(65535u, read.u16ContentPort);
    ASSERT_EQ(1u, read.mapAccounts.count("wren alder@example.net"));
    const tavonpeer::SPeerAccount& account = read.mapAccounts["wren alder@example.net"];
    EXPECT_EQ(state.mapAccounts.at("wren alder@example.net").vecSalt, account.vecSalt);
    EXPECT_EQ((std::set<uint32_t>{7301, 4294967295u}), account.setSubscriptions);
    EXPECT_EQ(18446744073709551615ull, account.u64CreationTime);
    EXPECT_EQ(0u, account.u16UserType);
    EXPECT_EQ(2u, read.mapSessions.size());
    // The session under the empty key must not be dropped or merged with the other one.
    EXPECT_EQ(1u, read.mapSessions.count(tavonpeer::Bytes()));
    ASSERT_EQ(2u, read.vecContentTickets.size());
    EXPECT_EQ(27030u, read.vecContentTickets[1].server.u16Port);
    // Written by Windows tools, a file ends its lines with CR LF.
    std::string sCrLf;
    for (char ch : sText)
        sCrLf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    // This parse goes into the state filled by the first one. Equal text therefore also shows that
    // the earlier contents were replaced: tickets merely appended would number four instead of
    // two.
    ASSERT_TRUE(tavonpeer::ParseDemoState(sCrLf, &read, &sWhy)) << sWhy;
    EXPECT_EQ(sText, tavonpeer::DemoStateText(read));
}

// Each damaged file is set aside whole under ".damaged", said so, and the service starts
// afresh; the next save writes a new file beside the one set aside.
TEST(DemoStateTest, ADamagedFileIsSetAsideAndTheStateStartsAfresh)
{
    const std::string sWhole = tavonpeer::DemoStateText(SampleState());
    // Searching with the line break in front finds the word at the start of a line, and adding 1
    // steps over that break. The line cut out next includes its own closing break, so it can be
    // removed or doubled whole.
    const std::string::size_type uSession = sWhole.find("\nsession ") + 1;
    const std::string sSessionLine = sWhole.substr(uSession, sWhole.find('\n', uSession) - uSession + 1);
    // Changes the first occurrence only. When sFrom is missing, find gives npos and replace throws
    // std::out_of_range, so a row that no longer fits the sample fails loudly instead of testing
    // an undamaged file.
    auto fnReplaced = [&](const std::string& sFrom, const std::string& sTo) {
        std::string s = sWhole;
        s.replace(s.find(sFrom), sFrom.size(), sTo);
        return s;
    };
    // Each row makes one kind of damage and names a piece of the expected report. Number rows go
    // one past the limit: port 65536, subscription 4294967296, time 18446744073709551616. The salt
    // rows leave 14 and 15 digits of 16, a whole byte short and half a byte short. Cutting 4
    // characters from the end removes "end" and its line break. The row with a missing word cuts
    // the session line at its last blank and puts the line break back, so the line count stays the
    // same.
    const struct
    {
        const char* szCase;
        std::string sText;
        const char* szWhy;
    } aCases[] = {
        {"empty", "", "cut short"},
        {"cut short", sWhole.substr(0, uSession), "cut short"},
        {"no end line", sWhole.substr(0, sWhole.size() - 4), "cut short"},
        {"another version", fnReplaced("tavon-demo-state 1", "tavon-demo-state 2"), "line 1: not a demo state"},
        {"text after the end", sWhole + "ports 1 2\n", "text after the end"},
        {"port out of range", fnReplaced("ports 40123 65535", "ports 40123 65536"), "line 2: bad ports"},
        {"ports twice", fnReplaced("ports 40123 65535\n", "ports 1 2\nports 3 4\n"), "ports given twice"},
        {"salt of 7 bytes", fnReplaced("00010203fcfdfeff", "00010203fcfdfe"), "bad account"},
        {"odd hex", fnReplaced("00010203fcfdfeff", "00010203fcfdfef"), "bad account"},
        {"upper-case hex", fnReplaced("00010203fcfdfeff", "00010203FCFDFEFF"), "bad account"},
        {"subscription not a number", fnReplaced("7301,4294967295", "7301,x"), "bad account"},
        {"subscription past 32 bits", fnReplaced("7301,4294967295", "7301,4294967296"), "bad account"},
        {"a negative time", fnReplaced(" 18446744073709551615 ", " -1 "), "bad account"},
        {"a time past 64 bits", fnReplaced(" 18446744073709551615 ", " 18446744073709551616 "), "bad account"},
        {"a session's word missing", fnReplaced(sSessionLine, sSessionLine.substr(0, sSessionLine.rfind(' ')) + "\n"),
         "bad session"},
        {"a session named twice", fnReplaced(sSessionLine, sSessionLine + sSessionLine), "session named twice"},
        {"an unknown record", fnReplaced("end\n", "ticket 1\nend\n"), "unknown record \"ticket\""},
        {"a blank line", fnReplaced("end\n", "\nend\n"), "empty line"},
        {"binary", std::string("\x00\xff\x01", 3) + "tavon-demo-state 1\nend\n", "line 1: not a demo state"},
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szCase);
        // A new folder for each case, so that a ".damaged" file found below cannot come from the
        // case before.
        CTempFolder folder;
        const std::string sPath = folder / "service-state";
        ASSERT_TRUE(WriteFileBytes(sPath, c.sText));
        tavonpeer::CDemoStateFile file(sPath);
        std::string sReport;
        const tavonpeer::SDemoState state = file.Load(&sReport);
        EXPECT_TRUE(state.mapAccounts.empty() && state.mapSessions.empty() && state.vecContentTickets.empty());
        // Both ports are 16 bits wide and are added as int, so the sum is 0 only when both are 0.
        EXPECT_EQ(0u, state.u16AuthenticationPort + state.u16ContentPort);
        EXPECT_NE(std::string::npos, sReport.find(c.szWhy)) << sReport;
        EXPECT_NE(std::string::npos, sReport.find("kept as " + sPath + ".damaged")) << sReport;
        // The file has to be moved, not copied: nothing is left under its own name, and the exact
        // bytes are under the other.
        EXPECT_FALSE(FileThere(sPath));
        EXPECT_EQ(c.sText, ReadFileBytes(sPath + ".damaged"));

        std::string sError;
        // Save takes a function that yields the state instead of the state itself. After it the
        // damaged copy is compared again, because the save must leave it alone.
        ASSERT_TRUE(file.Save([] { return SampleState(); }, &sError)) << sError;
        EXPECT_EQ(sWhole, ReadFileBytes(sPath));
        EXPECT_EQ(c.sText, ReadFileBytes(sPath + ".damaged"));
    }
}

// Whatever a damaged file holds, the reading ends in a whole state or a refusal with a reason.
TEST(DemoStateMutationTest, DamagedStatesAreRefusedCleanly)
{
    const std::string sWhole = tavonpeer::DemoStateText(SampleState());
    testsupport::CMutationRun run("demo state", testsupport::cuDefaultMutationBudget);
    run.Run<std::runtime_error>(
        [&](testsupport::CMutant& mutant) {
            // Each mutant starts from the whole sample text, so damage does not pile up from one
            // mutant to the next.
            mutant.Bytes().assign(sWhole.begin(), sWhole.end());
            testsupport::MutateBytes(mutant, mutant.Bytes());
        },
        [](const uint8_t* p, uint32_t u) {
            // The state and the reason are new for each mutant; a reason left from an earlier
            // refusal would hide an empty one.
            tavonpeer::SDemoState state;
            std::string sWhy;
            // A mutant that still parses passes as well, since a changed digit can give another
            // valid state. What is checked here is that a refusal says why.
            if (tavonpeer::ParseDemoState(std::string(reinterpret_cast<const char*>(p), u), &state, &sWhy))
                return;
            if (sWhy.empty())
                ADD_FAILURE() << "a refusal without a reason";
            // Counted as a refusal, with its reason among the run's figures.
            throw std::runtime_error(sWhy);
        });
}

TEST(DemoStateTest, AMissingFileIsAFreshStateAndSavesReplaceTheFileWhole)
{
    CTempFolder folder;
    const std::string sPath = folder / "service-state";
    tavonpeer::CDemoStateFile file(sPath);
    // Starts with a text so that the comparison below proves Load empties the report when there is
    // nothing to tell.
    std::string sReport = "unset";
    const tavonpeer::SDemoState state = file.Load(&sReport);
    EXPECT_EQ("", sReport);
    EXPECT_TRUE(state.mapAccounts.empty());
    EXPECT_FALSE(FileThere(sPath + ".damaged"));

    std::string sError;
    ASSERT_TRUE(file.Save([] { return SampleState(); }, &sError)) << sError;
    // The second state is shorter than the first, so writing over the old file without cutting it
    // would leave the tail of the longer text and fail the comparison.
    tavonpeer::SDemoState smaller = SampleState();
    smaller.mapSessions.clear();
    smaller.vecContentTickets.clear();
    ASSERT_TRUE(file.Save([&] { return smaller; }, &sError)) << sError;
    EXPECT_EQ(tavonpeer::DemoStateText(smaller), ReadFileBytes(sPath));
    // A finished save must leave nothing under the ".new" name.
    EXPECT_FALSE(FileThere(sPath + ".new"));
    // Read by the next run as written.
    tavonpeer::CDemoStateFile next(sPath);
    EXPECT_EQ(tavonpeer::DemoStateText(smaller), tavonpeer::DemoStateText(next.Load(&sReport)));
    EXPECT_EQ("", sReport);

    // A folder that is not there: the save says why and keeps nothing half written.
    tavonpeer::CDemoStateFile nowhere(folder / "missing\\service-state");
    EXPECT_FALSE(nowhere.Save([] { return SampleState(); }, &sError));
    EXPECT_NE(std::string::npos, sError.find("cannot create")) << sError;
}

// Reads the built image with the client's own record classes, walking from the catalogue to its
// applications and subscriptions and then to one entry by id. The duration expected is 28 days,
// 2,419,200 seconds or 2,419,200,000,000 microseconds; the LL on the first factor keeps that
// product in 64 bits.
TEST(DemoServiceTest, TheCatalogueOffersTheDemoApplicationInItsSubscription)
{
    const std::string sImage = tavonpeer::DemoCatalogue();
    Zarn::CContentDescriptionRecord catalogue(reinterpret_cast<const uint8_t*>(sImage.data()),
                                              static_cast<uint32_t>(sImage.size()));
    Zarn::CAllAppsRecord apps(&catalogue);
    Zarn::CAppRecord app(tavonpeer::cu32DemoAppId, &apps);
    EXPECT_EQ(tavonpeer::cszDemoAppName, app.GetName());
    EXPECT_EQ(tavonpeer::cu32DemoAppVersion, app.GetCurVersionId());
    Zarn::CAllSubscriptionsRecord subscriptions(&catalogue);
    Zarn::CSubscriptionRecord subscription(tavonpeer::cu32DemoSubscriptionId, &subscriptions);
    EXPECT_EQ(tavonpeer::cszDemoSubscriptionName, subscription.GetName());
    // The subscriptions page offers only four-week periods.
    EXPECT_EQ(28LL * 24 * 3600 * 1000000, subscription.GetSubscriptionDuration().GetMicroseconds());
}

// The two folders fail at different steps of ServeDemo: the first can be read but has no file to
// flag as the program, the second cannot be read at all.
TEST(DemoServiceTest, AContentFolderWithoutTheProgramIsRefused)
{
    CTempFolder folder;
    // With a file in it, the folder is refused for lacking the program and not for being empty.
    ASSERT_TRUE(WriteFileBytes(folder / "readme.txt", "no program here"));
    const struct
    {
        std::string sFolder;
        const char* szMessageStart;
    } aCases[] = {
        { folder.Path(), "the demo content folder holds no quillet.exe" },
        { folder / "missing", "cannot read the demo content folder" },
    };
    for (const auto& c : aCases)
    {
        tavonpeer::CPeer peer;
        tavonpeer::CContentServerPeer contentServer;
        contentServer.Start();
        try
        {
            tavonpeer::ServeDemo(peer, contentServer, c.sFolder);
            // ADD_FAILURE does not leave the test, so the content server is still stopped below.
            ADD_FAILURE() << c.sFolder << " was served";
        }
        catch (const std::runtime_error& e)
        {
            // Position 0 means that the message begins with the expected words; for the missing
            // folder its path follows them.
            EXPECT_EQ(0u, std::string(e.what()).find(c.szMessageStart)) << e.what();
        }
        contentServer.Stop();
    }
}

// Adds nothing to AccountTest; it gives the tests below a suite name of their own with that
// fixture's set-up.
class DemoServiceLogonTest : public accounttests::AccountTest
{
};

TEST_F(DemoServiceLogonTest, TheDemoUsersTicketReadsTheProgramFromTheContentServer)
{
    CTempFolder content;
    // Names as the build leaves them; the catalogue's are lower case.
    const std::string sProgram = std::string("MZ quillet demo program ") + std::string(70000, 'q');
    // The program is 24 + 70000 = 70024 bytes, more than 16 bits can count, so a length cut to 16
    // bits on the way would show in the comparison.
    ASSERT_TRUE(WriteFileBytes(content / "Quillet.exe", sProgram));
    ASSERT_TRUE(::CreateDirectoryA((content / "data").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(content / "data\\notes.txt", "feather"));
    tavonpeer::CContentServerPeer contentServer;
    contentServer.Start();
    tavonpeer::ServeDemo(accounttests::Peer(), contentServer, content.Path());

    const std::string sUser = tavonpeer::cszDemoUser;
    GetClientRegistry()->CreateKey("Client\\_Users\\" + sUser, false);
    Zarn::CTicketCache tickets;
    CMallocedBlock mbRecord(0, nullptr);
    tickets.Login(sUser, tavonpeer::cszDemoPassphrase, &mbRecord, true, nullptr, nullptr);
    {
        // The inner scope destroys the cache before the wait for finished connections below.
        Zarn::CCacheNone cache(tavonpeer::cu32DemoAppId, tavonpeer::cu32DemoAppVersion, "C:\\apps\\no-file", sUser);
        // Asks for 16 bytes more than the file holds. The read must report 70024 bytes, and the
        // string is cut to that count before the comparison, so both a short read and extra bytes
        // would fail.
        std::string sRead(sProgram.size() + 16, '\0');
        uint32_t uRead = 0, uUncached = 0;
        cache.Read("quillet.exe", 0, static_cast<uint32_t>(sRead.size()), reinterpret_cast<uint8_t*>(&sRead[0]),
                   &uRead, &uUncached);
        sRead.resize(uRead);
        EXPECT_EQ(sProgram, sRead);
        // A launch copies out only the files of the footprint: the program must be one.
        const struct
        {
            const char* szPath;
            bool bRequiredForLaunch;
        } aFootprint[] = { { "quillet.exe", true }, { "data\\notes.txt", false } };
        // Checks the flag both ways: set on the program, where ServeDemo put it, and absent from
        // the notes, so flagging everything would fail too.
        for (const auto& f : aFootprint)
        {
            uint32_t uNode = 0;
            Zarn::CManifestBinElem elem;
            ASSERT_TRUE(cache.GetManifestNode(f.szPath, &uNode)) << f.szPath;
            ASSERT_TRUE(cache.GetManifestElement(uNode, elem)) << f.szPath;
            EXPECT_EQ(f.bRequiredForLaunch, (elem.m_eType & Zarn::CManifestBinElem::eRequiredForLaunch) != 0)
                << f.szPath;
        }
        // The buffer is larger than the 7 bytes of "feather", and the returned count, not a
        // terminator, bounds the string compared.
        uint8_t au8Notes[16] = {};
        cache.Read("data\\notes.txt", 0, sizeof au8Notes, au8Notes, &uRead, &uUncached);
        EXPECT_EQ("feather", std::string(reinterpret_cast<const char*>(au8Notes), uRead));
    }
    // Allows up to 20 seconds for one connection to end, so that its record is complete when it is
    // examined.
    ASSERT_TRUE(contentServer.WaitForFinished(1, 20000));
    for (const tavonpeer::SContentRecord& record : contentServer.Records())
    {
        // The test never calls IssueTicket, so a verified log-in shows that the lookup installed
        // by ServeDemo found the ticket and its session key in the account store.
        EXPECT_TRUE(record.bLoginVerified);
        EXPECT_EQ(sUser, record.sUserName);
        // The text after << is evaluated only when the check fails, and then the list has a first
        // entry; front() on an empty list would be undefined.
        EXPECT_TRUE(record.vecDeviations.empty()) << record.vecDeviations.front();
    }
    contentServer.Stop();
}

// The README's next run: the client keeps its user ticket and the demo's content ticket, the
// service is started anew from its kept state, and both tickets still work; the subscription
// taken before is still the account's.
TEST_F(DemoServiceLogonTest, ASecondRunOfTheServiceHonoursTheTicketsOfTheFirst)
{
    CTempFolder content;
    const std::string sProgram = std::string("MZ quillet demo program ") + std::string(5000, 'q');
    ASSERT_TRUE(WriteFileBytes(content / "quillet.exe", sProgram));
    CTempFolder demo;
    const std::string sStateFile = demo / "service-state";
    const std::string sUser = tavonpeer::cszDemoUser;
    GetClientRegistry()->CreateKey("Client\\_Users\\" + sUser, false);
    // Opens a new cache on each call and closes it on return, so the second run's read cannot be
    // answered by an object kept from the first.
    auto fnReadProgram = [&] {
        Zarn::CCacheNone cache(tavonpeer::cu32DemoAppId, tavonpeer::cu32DemoAppVersion, "C:\\apps\\no-file", sUser);
        std::string sRead(sProgram.size(), '\0');
        uint32_t uRead = 0, uUncached = 0;
        cache.Read("quillet.exe", 0, static_cast<uint32_t>(sRead.size()), reinterpret_cast<uint8_t*>(&sRead[0]),
                   &uRead, &uUncached);
        sRead.resize(uRead);
        return sRead;
    };

    // The first run: logon with the passphrase kept, a subscription, the program read.
    uint16_t u16ContentPort = 0;
    {
        tavonpeer::CContentServerPeer contentServer;
        contentServer.Start();
        // Kept outside the block, since the first server is gone by the time its port is compared
        // with the saved one.
        u16ContentPort = contentServer.GetPort();
        tavonpeer::CDemoStateFile stateFile(sStateFile);
        std::string sReport;
        // No state file exists yet, so the first run restores an empty state and takes the same
        // path as any later run.
        tavonpeer::RestoreDemoState(accounttests::Peer(), stateFile.Load(&sReport));
        tavonpeer::ServeDemo(accounttests::Peer(), contentServer, content.Path());
        Zarn::CTicketCache tickets;
        CMallocedBlock mbRecord(0, nullptr);
        tickets.Login(sUser, tavonpeer::cszDemoPassphrase, &mbRecord, true, nullptr, nullptr);
        ASSubscribe(tickets.GetUserTicket(), tavonpeer::cu32DemoSubscriptionId, &mbRecord);
        // This read has to come before the save: it obtains the content ticket that the second run
        // depends on.
        EXPECT_EQ(sProgram, fnReadProgram());
        std::string sError;
        // Captured after the subscription and the read, so the file holds the account's
        // subscription and the issued tickets. The current time is passed in microseconds.
        ASSERT_TRUE(stateFile.Save(
            [&] {
                return tavonpeer::CaptureDemoState(accounttests::Peer(), contentServer,
                                                   static_cast<uint64_t>(BSL::CTime::Now().GetMicroseconds()));
            },
            &sError))
            << sError;
        contentServer.Stop();
    }

    // The second run: a service that knows nothing but its state file.
    accounttests::Peer().Clear();
    // A default store replaces the old one, accounts, sessions, tickets and counters alike, so
    // what the second run knows can come only from the file.
    Accounts([](tavonpeer::SAccountStore& store) { store = tavonpeer::SAccountStore(); });
    tavonpeer::CDemoStateFile stateFile(sStateFile);
    std::string sReport;
    const tavonpeer::SDemoState kept = stateFile.Load(&sReport);
    EXPECT_EQ("", sReport);
    EXPECT_EQ(u16ContentPort, kept.u16ContentPort);
    tavonpeer::CContentServerPeer contentServer;
    // Started on the saved port, as port 0 would let the system pick another, while the address a
    // ticket was issued with names the old one.
    contentServer.Start(kept.u16ContentPort);
    // Restoring goes before ServeDemo, which adds the demo account only when the store lacks it.
    // The other way round, it would first create a new account without the subscription.
    tavonpeer::RestoreDemoState(accounttests::Peer(), kept);
    tavonpeer::ServeDemo(accounttests::Peer(), contentServer, content.Path());

    // The client as a new process finds it: its stored ticket, the account record it names.
    Zarn::CTicketCache tickets;
    // SetUser is given no passphrase, unlike Login in the first run, so the user ticket must come
    // from what the client stored.
    ASSERT_TRUE(tickets.SetUser(sUser, nullptr));
    CMallocedBlock mbRecord(0, nullptr);
    ASRefreshAccountRecord(tickets.GetUserTicket(), &mbRecord);
    // A failed ASSERT leaves only this lambda, not the test. It also guards the operator[] after
    // it, which would otherwise add an empty account.
    Accounts([&](tavonpeer::SAccountStore& store) {
        ASSERT_EQ(1u, store.mapAccounts.count(sUser));
        EXPECT_EQ(std::set<uint32_t>{tavonpeer::cu32DemoSubscriptionId}, store.mapAccounts[sUser].setSubscriptions);
    });
    // The content ticket of the first run opens the content server of the second.
    EXPECT_EQ(sProgram, fnReadProgram());
    // The counter began again with the new store, so zero means that the second run asked for no
    // content ticket and the read used the one kept by the client.
    Accounts([](tavonpeer::SAccountStore& store) { EXPECT_EQ(0u, store.uTicketRequests); });
    for (const tavonpeer::SConnectionRecord& record : accounttests::Peer().Records())
        EXPECT_TRUE(record.vecDeviations.empty()) << "command " << record.nCommand << ": " << record.vecDeviations.front();
    ASSERT_TRUE(contentServer.WaitForFinished(1, 20000));
    for (const tavonpeer::SContentRecord& record : contentServer.Records())
    {
        // The second server was handed no ticket by the test either; it can verify this log-in
        // only through the tickets restored to the account store.
        EXPECT_TRUE(record.bLoginVerified);
        EXPECT_TRUE(record.vecDeviations.empty()) << record.vecDeviations.front();
    }
    contentServer.Stop();
}

} // namespace
