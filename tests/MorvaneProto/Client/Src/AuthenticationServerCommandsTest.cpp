// The authentication server's address lookup, handshake, acknowledgement and command 0,
// against the project's peer running in this process. Every test checks both sides: what the
// client returned, and what the peer saw on the wire, byte for byte.
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"

#include "Common/Misc/ConfigDatabase.h"
#include "Common/Network/BlockingNetworkConnection.h"
#include "Common/Network/LoopbackListener.h"
#include "Common/Network/SocketWait.h"
#include "Common/Network/WSABUFWrapper.h"
#include "Common/Network/WinSockHelperFunctions.h"
#include "Peer/Peer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

using tavonpeer::Bytes;
using tavonpeer::CPeer;
using tavonpeer::HexBytes;
using tavonpeer::SConnectionRecord;
using tavonpeer::SScript;

namespace {

// One peer for the whole program, and the client's configuration pointing at it; the
// configuration is read once per process, so it is in place before any test runs.
class CPeerEnvironment : public testing::Environment
{
public:
    // The order matters: the peer has to be started before its port can go into the file, and the
    // file has to exist before the variable names it.
    void SetUp() override
    {
        m_pPeer.reset(new CPeer);
        m_pPeer->Start();
        m_pFolder.reset(new testsupport::CTempFolder);
        const std::string sConfig = *m_pFolder / "TavonApp.cfg";
        testsupport::WriteFileBytes(sConfig, "AuthenticationServerAdrs=127.0.0.1:" + std::to_string(m_pPeer->GetPort()) +
                                                 "\nSocketTimeoutMs=15000\n");
        SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sConfig.c_str());
    }
    void TearDown() override
    {
        // The peer is stopped while the object still exists, and the folder with the configuration
        // goes last.
        m_pPeer->Stop();
        m_pPeer.reset();
        m_pFolder.reset();
    }

    // Static, so that fixtures can reach the peer without the environment object. It may be called
    // only between SetUp and TearDown, as the pointer is null outside them.
    static CPeer& Peer() { return *m_pPeer; }

private:
    static std::unique_ptr<CPeer> m_pPeer;
    std::unique_ptr<testsupport::CTempFolder> m_pFolder;
};

std::unique_ptr<CPeer> CPeerEnvironment::m_pPeer;
// Registration happens during static initialisation, before the tests run. GoogleTest takes
// ownership of the environment and deletes it, so nothing here may do so.
testing::Environment* const s_pPeerEnvironment = testing::AddGlobalTestEnvironment(new CPeerEnvironment);

const Bytes sc_vecHandshakeFromLoopback = HexBytes("01 00 00 00 00 01 00 00 7f");
// Two length bytes, high byte first, then the command. The length counts the command byte, so a
// command 0 without a body is 00 01 and then 00.
const Bytes sc_vecCommand0 = HexBytes("00 01 00");

class AuthenticationServerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The peer is shared by all tests of this fixture, so scripts and records left by an
        // earlier test would otherwise upset the counts in this one.
        Peer().Clear();
        common::SetSocketTimeoutMs(0);
    }
    void TearDown() override { common::SetSocketTimeoutMs(0); }

    static CPeer& Peer() { return CPeerEnvironment::Peer(); }

    static std::vector<SConnectionRecord> Finished(size_t uCount)
    {
        // The client can return before the peer has noted the acknowledgement and the close, so
        // records are read only after this wait. EXPECT is used because ASSERT cannot leave a
        // function that returns a value; callers then use at(0), which throws on an empty list
        // instead of reading past it.
        EXPECT_TRUE(Peer().WaitForFinished(uCount, 30000));
        std::vector<SConnectionRecord> vecRecords = Peer().Records();
        EXPECT_EQ(uCount, vecRecords.size());
        return vecRecords;
    }
};

} // namespace

TEST(AuthenticationServerAddressTest, SettingOrBuiltInDefault)
{
    struct SCase
    {
        const char* szConfig;
        const char* szAddress;
        int nPort;
    };
    // Without a port in the setting, 5273 applies. Port 40000 lies above 32767, so it would come
    // back as -25536 if it passed through a signed 16-bit number.
    const SCase aCases[] = {
        {"AuthenticationServerAdrs=10.0.0.5", "10.0.0.5", 5273},
        {"AuthenticationServerAdrs=10.0.0.5:6000", "10.0.0.5", 6000},
        {"AuthenticationServerAdrs=10.0.0.5:40000", "10.0.0.5", 40000},
        {"Other=1", TAVON_BUILT_IN_AS_ADDRESS, 5273},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szConfig);
        common::CConfigDatabase config(testCase.szConfig, false);
        std::string sAddress;
        int nPort = 0;
        GetAuthenticationServerAddress(config, &sAddress, &nPort);
        EXPECT_EQ(testCase.szAddress, sAddress);
        EXPECT_EQ(testCase.nPort, nPort);
    }
}

TEST(AuthenticationServerAddressTest, TheBuiltInAddressIsStoredWithoutATerminator)
{
    HRSRC hRes = FindResourceA(nullptr, "AUTHENTICATIONSERVERADRS", "CONFIGDATA");
    ASSERT_NE(nullptr, hRes);
    // The resource holds just the characters, so whoever reads it must take the length from
    // SizeofResource and not look for a closing zero.
    EXPECT_EQ(strlen(TAVON_BUILT_IN_AS_ADDRESS), SizeofResource(nullptr, hRes));
}

TEST(AuthenticationServerAddressTest, ASettingThatNamesNoServerIsRefused)
{
    struct SCase
    {
        const char* szConfig;
        const char* szMessage;
    };
    const SCase aCases[] = {
        // Emptied on purpose: neither the built-in server nor this host.
        {"AuthenticationServerAdrs=''", "Bad sIPAddr: , WinSock Error "},
        {"AuthenticationServerAdrs=:6000", "Bad sIPAddr: , WinSock Error "},
        {"AuthenticationServerAdrs=10.0.0.5:0", "Invalid port: 0, WinSock Error "},
        {"AuthenticationServerAdrs=10.0.0.5:70000", "Invalid port: 70000, WinSock Error "},
        {"AuthenticationServerAdrs=auth.tavon:5273", "Bad sIPAddr: auth.tavon, WinSock Error "},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szConfig);
        common::CConfigDatabase config(testCase.szConfig, false);
        // A recognisable value shows that a refused setting leaves the caller's address as it was,
        // not half filled in.
        std::string sAddress = "untouched";
        int nPort = 1;
        try
        {
            GetAuthenticationServerAddress(config, &sAddress, &nPort);
            ADD_FAILURE() << "accepted: " << sAddress << ":" << nPort;
        }
        catch (const common::CCommException& e)
        {
            // Position 0 means that the text starts with the expected message; the error number
            // that follows is left open and printed on a mismatch.
            EXPECT_EQ(0, std::string(e.what()).find(testCase.szMessage)) << e.what();
        }
        EXPECT_EQ("untouched", sAddress);
    }
}

TEST_F(AuthenticationServerTest, TheVersionRequestSpeaksExactlyTheLayout)
{
    uint8_t au8Version[32];
    // The bytes run from A0 to BF without a repeat, so a shifted or reordered copy cannot compare
    // equal.
    for (uint8_t u = 0; u < 32; ++u)
        au8Version[u] = static_cast<uint8_t>(0xA0 + u);
    Peer().SetRequiredClientVersion(au8Version);

    uint8_t au8Received[32] = {};
    ASGetRequiredClientVersionInfo(au8Received);
    EXPECT_EQ(0, memcmp(au8Version, au8Received, 32));
    // Both address globals are filled in as a side effect of the call: the local one from the
    // connection, the external one from the handshake answer.
    EXPECT_EQ(nettest::AddressOf(127, 0, 0, 1), g_u32ClientLocalIPAddr.load());
    // The peer announces an external address of its own, never the local one.
    EXPECT_EQ(tavonpeer::cu32DefaultExternalAddr, g_u32ClientExternalIPAddrReceivedFromAS.load());

    const SConnectionRecord record = Finished(1).at(0);
    EXPECT_EQ(sc_vecHandshakeFromLoopback, record.vecHandshake);
    EXPECT_EQ(sc_vecCommand0, record.vecRequest);
    EXPECT_EQ(0, record.nCommand);
    EXPECT_TRUE(record.bAckReceived);
    EXPECT_TRUE(record.bClientClosed);
    // Nothing else: handshake, request, acknowledgement.
    EXPECT_EQ(HexBytes("01 00 00 00 00 01 00 00 7f 00 01 00 01"), record.vecReceived);
    // The streamed text is evaluated only when the check fails, so at(0) is never called on an
    // empty list.
    EXPECT_TRUE(record.vecDeviations.empty()) << record.vecDeviations.at(0);
}

TEST_F(AuthenticationServerTest, TheExternalAddressArrivesOctetsReversed)
{
    // Accepted, and the client is 2.3.4.5 as the server sees it.
    Peer().PushScript(SScript(tavonpeer::eReplyBytes, tavonpeer::eAtHandshake, 0, HexBytes("01 05 04 03 02")));
    uint8_t au8Received[32];
    ASGetRequiredClientVersionInfo(au8Received);
    // The answer's first byte, 01, accepts; the remaining 05 04 03 02 read backwards give 2.3.4.5.
    EXPECT_EQ(nettest::AddressOf(2, 3, 4, 5), g_u32ClientExternalIPAddrReceivedFromAS.load());
    const SConnectionRecord record = Finished(1).at(0);
    EXPECT_TRUE(record.bAckReceived);
    EXPECT_TRUE(record.vecDeviations.empty());
}

TEST_F(AuthenticationServerTest, EveryCommandHasAConnectionOfItsOwn)
{
    uint8_t au8Received[32];
    ASGetRequiredClientVersionInfo(au8Received);
    ASGetRequiredClientVersionInfo(au8Received);
    // Two calls must leave two records, each with its own handshake, request and acknowledgement.
    // A reused connection would leave a single record.
    const std::vector<SConnectionRecord> vecRecords = Finished(2);
    for (const SConnectionRecord& record : vecRecords)
    {
        EXPECT_EQ(sc_vecHandshakeFromLoopback, record.vecHandshake);
        EXPECT_EQ(sc_vecCommand0, record.vecRequest);
        EXPECT_TRUE(record.bAckReceived);
    }
}

namespace {

// What a call ended in, as told by the type of exception that left it, and for a time-out also by
// its text.
enum EOutcome
{
    eSucceeds,
    eOutOfDate,
    ePeerClosed,
    eTimedOut,
    eAnyCommFailure,
    eBadAddress
};

} // namespace

TEST_F(AuthenticationServerTest, MisbehavingServers)
{
    using namespace tavonpeer;
    struct SCase
    {
        const char* szName;
        SScript script;
        EOutcome eOutcome;
        // An acknowledgement is expected after a rejected handshake too, although no request
        // follows it. A connection that ends or stalls partway gets none, nor does a handshake
        // with an unusable address.
        bool bAckExpected;
        bool bRequestExpected;
    };
    // The numbers after eAtHandshake and eAtReply say how many bytes of that answer go out first:
    // 3 of the 5 handshake bytes, or 31 of the 32 reply bytes. The wrong acceptance byte 00 comes
    // without an address, and the client must still report an outdated protocol, so it has to
    // judge the first byte by itself.
    const SCase aCases[] = {
        {"refuses the connection", SScript(eRefuse, eAtHandshake), eAnyCommFailure, false, false},
        {"closes before the handshake answer", SScript(eCloseEarly, eAtHandshake, 0), ePeerClosed, false, false},
        {"closes inside the handshake answer", SScript(eCloseEarly, eAtHandshake, 3), ePeerClosed, false, false},
        {"stalls before the handshake answer", SScript(eStall, eAtHandshake, 0), eTimedOut, false, false},
        {"rejects the client's protocol", SScript(eRejectHandshake, eAtHandshake), eOutOfDate, true, false},
        {"answers the handshake with a wrong acceptance byte", SScript(eReplyBytes, eAtHandshake, 0, HexBytes("00")),
         eOutOfDate, true, false},
        {"accepts with any byte but 0", SScript(eReplyBytes, eAtHandshake, 0, HexBytes("07 01 00 00 7f")), eSucceeds,
         true, true},
        {"names the client by the address that means none", SScript(eReplyBytes, eAtHandshake, 0,
         HexBytes("01 ff ff ff ff")), eBadAddress, false, false},
        {"closes inside the reply", SScript(eCloseEarly, eAtReply, 10), ePeerClosed, false, true},
        {"stalls one byte short of the reply", SScript(eStall, eAtReply, 31), eTimedOut, false, true},
        {"sends more than the reply", SScript(eOversized, eAtReply, 0, HexBytes("de ad be ef")), eSucceeds, true, true},
    };
    for (const SCase& testCase : aCases)
    {
        SCOPED_TRACE(testCase.szName);
        // Records are cleared for each case, so that Finished(1) below counts this case's
        // connection alone.
        Peer().Clear();
        Peer().PushScript(testCase.script);
        // Only the stalling cases run into the time limit, and 400 ms keeps them short. The others
        // get 0 again, so a short limit does not carry over and cut them off.
        common::SetSocketTimeoutMs(testCase.eOutcome == eTimedOut ? 400 : 0);

        // Success is assumed until a handler says otherwise. The handlers run from specific to
        // general, because C++ takes the first one that matches; std::runtime_error has to stay
        // last.
        EOutcome eGot = eSucceeds;
        std::string sText;
        const ULONGLONG u64Start = GetTickCount64();
        try
        {
            uint8_t au8Received[32];
            ASGetRequiredClientVersionInfo(au8Received);
        }
        catch (const Zarn::CClientToASProtocolOutOfDateException& e)
        {
            eGot = eOutOfDate;
            sText = e.what();
        }
        catch (const common::CPeerGracefullyClosedConnectionCommException& e)
        {
            eGot = ePeerClosed;
            sText = e.what();
        }
        catch (const common::CCommRecvException& e)
        {
            sText = e.what();
            // A time-out has no exception type of its own here, so it is told from other receive
            // errors by WinSock's code 10060 in the text.
            eGot = sText.find("WinSock Error 10060 \"Connection timed out\"") != std::string::npos ? eTimedOut
                                                                                                   : eAnyCommFailure;
        }
        catch (const common::CCommException& e)
        {
            eGot = eAnyCommFailure;
            sText = e.what();
        }
        catch (const std::runtime_error& e)
        {
            eGot = eBadAddress;
            sText = e.what();
        }
        const ULONGLONG u64Elapsed = GetTickCount64() - u64Start;
        // How a refusal shows depends on timing: the client may meet an error or an orderly close,
        // so both outcomes count.
        if (testCase.eOutcome == eAnyCommFailure)
            EXPECT_TRUE(eGot == eAnyCommFailure || eGot == ePeerClosed) << sText;
        else
            EXPECT_EQ(testCase.eOutcome, eGot) << sText;
        if (eGot == eOutOfDate)
        {
            EXPECT_EQ("A new version of Tavon is available. Please shut-down Tavon and restart it to obtain the new "
                      "version.",
                      sText);
        }
        if (eGot == eBadAddress)
        {
            EXPECT_EQ("Protocol Error: Bad external IP address", sText);
            // The address FF FF FF FF must be turned down before it is stored, so the global may
            // hold an older value but not this one.
            EXPECT_NE(0xFFFFFFFFu, g_u32ClientExternalIPAddrReceivedFromAS.load());
        }
        // The bound equals the SocketTimeoutMs written to the configuration, so a case that sat
        // through the whole configured wait would fail.
        EXPECT_LT(u64Elapsed, 15000u);

        const SConnectionRecord record = Finished(1).at(0);
        EXPECT_EQ(testCase.bAckExpected, record.bAckReceived);
        // A refused connection may end before the handshake is read, so its bytes are not
        // compared.
        if (testCase.script.eAction != eRefuse)
        {
            EXPECT_EQ(sc_vecHandshakeFromLoopback, record.vecHandshake);
        }
        EXPECT_EQ(testCase.bRequestExpected ? sc_vecCommand0 : Bytes(), record.vecRequest);
        EXPECT_TRUE(record.vecDeviations.empty()) << record.vecDeviations.at(0);
    }
}

// The peer's own checks: a client that gets the layout wrong is caught on each field.
TEST_F(AuthenticationServerTest, ThePeerRecordsEveryDeviationFromTheLayout)
{
    // A plain socket takes the place of the client, since the client's own functions would not
    // send these wrong bytes.
    SOCKET hSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(Peer().GetPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // Handshake with a wrong first byte and the address in memory order instead of reversed;
    // command 0 with a stray body byte; a wrong acknowledgement.
    const Bytes vecSent = HexBytes("02 00 00 00 00 7f 00 00 01 00 02 00 09");
    // The first 9 bytes are the handshake and the last 4 the request. Its length 00 02 covers
    // command 00 and the stray 09, so the peer does not take 09 for the acknowledgement.
    ASSERT_EQ(static_cast<int>(vecSent.size()),
              send(hSocket, reinterpret_cast<const char*>(vecSent.data()), static_cast<int>(vecSent.size()), 0));
    // Five bytes of handshake answer, the acceptance byte and four address bytes, followed by the
    // 32 bytes that answer command 0.
    char achAnswer[5 + 32];
    int nGot = 0;
    // TCP may deliver the answer in pieces, so reading goes on until all 37 bytes are there. A
    // result of 0 (closed) or below (error) ends the test instead of looping forever.
    while (nGot < static_cast<int>(sizeof(achAnswer)))
    {
        const int nRead = recv(hSocket, achAnswer + nGot, static_cast<int>(sizeof(achAnswer)) - nGot, 0);
        ASSERT_GT(nRead, 0);
        nGot += nRead;
    }
    const char chWrongAck = 0x02;
    send(hSocket, &chWrongAck, 1, 0);
    closesocket(hSocket);

    const SConnectionRecord record = Finished(1).at(0);
    const std::vector<std::string>& vecDeviations = record.vecDeviations;
    // Looks for the text anywhere in any recorded deviation, so further deviations, such as those
    // of the other address bytes, do no harm.
    auto Mentions = [&](const std::string& sText) {
        for (const std::string& sDeviation : vecDeviations)
            if (sDeviation.find(sText) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(Mentions("handshake: byte at offset 0 is 02, the layout wants 01"));
    EXPECT_TRUE(Mentions("handshake local address: byte at offset 5 is 7f, the layout wants 01"));
    EXPECT_TRUE(Mentions("command 0 request: byte at offset 1 is 02, the layout wants 01"));
    EXPECT_TRUE(Mentions("acknowledgement: byte at offset 0 is 02, the layout wants 01"));
    // An acknowledgement byte other than 01 is recorded as a deviation and does not count as
    // received.
    EXPECT_FALSE(record.bAckReceived);
}

// A client that takes the whole answer to command 0 and leaves without the acknowledgement.
TEST_F(AuthenticationServerTest, ThePeerCountsAMissingAcknowledgementAsADeviation)
{
    SOCKET hSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(Peer().GetPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(hSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    // A correct handshake of 9 bytes and a correct request of 3, so that the missing
    // acknowledgement is the one thing wrong.
    const Bytes vecSent = HexBytes("01 00 00 00 00 01 00 00 7f 00 01 00");
    ASSERT_EQ(static_cast<int>(vecSent.size()),
              send(hSocket, reinterpret_cast<const char*>(vecSent.data()), static_cast<int>(vecSent.size()), 0));
    char achAnswer[5 + 32];
    int nGot = 0;
    while (nGot < static_cast<int>(sizeof(achAnswer)))
    {
        const int nRead = recv(hSocket, achAnswer + nGot, static_cast<int>(sizeof(achAnswer)) - nGot, 0);
        ASSERT_GT(nRead, 0);
        nGot += nRead;
    }
    // The whole answer has been read by now, so the close arrives at the point where the peer
    // expects the acknowledgement.
    closesocket(hSocket);

    const SConnectionRecord record = Finished(1).at(0);
    EXPECT_FALSE(record.bAckReceived);
    // The full list is compared, so any second deviation would fail the test as well.
    EXPECT_EQ(std::vector<std::string>{"no acknowledgement after the answer"}, record.vecDeviations);
}

// The guards every later command relies on: an armed acknowledgement goes out however the
// function is left, an unarmed one never, and neither lets an error escape a destructor.
TEST(AuthenticationServerGuardsTest, AcknowledgementAndSocketGuards)
{
    nettest::CLoopbackListener listener;
    const SOCKET hClient = DoBlockingConnect("127.0.0.1", listener.Port());
    const SOCKET hServer = listener.Accept();
    ASSERT_NE(INVALID_SOCKET, hServer);
    {
        CWSABUFWrapper wrapper(0, 1);
        try
        {
            // The guard lives inside the try block, so its destructor runs while the exception
            // unwinds, before the handler is entered. The wrapper is declared outside and outlives
            // the guard that points to it.
            CASAckGuard ackGuard(&wrapper, hClient);
            ackGuard.Arm();
            throw std::runtime_error("the exchange failed after the reply");
        }
        catch (const std::runtime_error&)
        {
        }
    }
    // The byte 01 is taken off the stream here, so the later read would see only what the unarmed
    // guard sent.
    EXPECT_EQ(HexBytes("01"), nettest::ReadBytes(hServer, 1));
    {
        CWSABUFWrapper wrapper(0, 1);
        CASAckGuard unarmed(&wrapper, hClient);
    }
    {
        // Leaving this block closes hClient. The number stays in the variable but must not be
        // closed again, which is why only hServer is closed at the end.
        CASSocketGuard socketGuard(hClient);
    }
    // Closed, and nothing was sent by the unarmed guard.
    EXPECT_TRUE(nettest::ReadBytes(hServer, 1).empty());
    {
        // Sending on the closed socket fails inside the destructor and stays there.
        CWSABUFWrapper wrapper(0, 1);
        // A destructor is noexcept by default, so an exception escaping from this one would end
        // the whole program and not just fail the test.
        CASAckGuard ackGuard(&wrapper, hClient);
        ackGuard.Arm();
    }
    closesocket(hServer);
}
