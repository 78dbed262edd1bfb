/*
 * Gives the account tests a controlled world: one protocol peer, a client configuration naming it,
 * and a clock, clock setter and random source that tests can steer. A global test environment
 * installs the hooks, starts the peer and writes the configuration before the tests run. Each
 * fixture then wipes the peer's accounts, the clock state and the recorded setter calls, so tests
 * share the peer object but not what an earlier test left in it.
 */
#include "AccountTestSupport.h"

#include "MorvaneProto/Client/Src/AuthenticationCrypto.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "Support/TestSupport.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace accounttests {

namespace {

// The fixed time wins while it is zero or more; -1 means the clock runs. With -1 and an offset of
// 5000000, TestNow is five seconds ahead of the system.
std::atomic<int64_t> s_i64ClockOffset(0);
std::atomic<int64_t> s_i64FixedClock(-1);
SClockSetCalls s_ClockSetCalls;

BSL::CTime TestNow()
{
    // Read once into a local, so the check and the returned time use the same value even if
    // another thread changes the clock in between.
    const int64_t i64Fixed = s_i64FixedClock;
    if (i64Fixed >= 0)
        return BSL::CTime(i64Fixed);
    return BSL::CTime(BSL::CTime::Now().GetMicroseconds() + s_i64ClockOffset);
}

BOOL RecordClockSet(const SYSTEMTIME* pTime)
{
    ++s_ClockSetCalls.nCalls;
    s_ClockSetCalls.lastTime = *pTime;
    return s_ClockSetCalls.bSucceed;
}

// One peer for the whole program; the configuration is read once per process, so the client
// is pointed at the peer before any test runs. Each process has a client folder of its own.
class CAccountEnvironment : public testing::Environment
{
public:
    void SetUp() override
    {
        Zarn::SetClientClockFunctionForTesting(&RecordClockSet);
        Zarn::SetAuthenticationNowForTesting(&TestNow);
        s_pPeer.reset(new tavonpeer::CPeer);
        s_pPeer->Start();
        s_pFolder.reset(new testsupport::CTempFolder);
        s_sClientFolder = s_pFolder->Path();
        const std::string sConfig = *s_pFolder / "TavonApp.cfg";
        // The port comes from the peer, so the peer has to be started before this line can be
        // written.
        testsupport::WriteFileBytes(sConfig, "AuthenticationServerAdrs=127.0.0.1:" + std::to_string(s_pPeer->GetPort()) +
                                                 "\nSocketTimeoutMs=15000\n");
        SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sConfig.c_str());
        SetEnvironmentVariableA("TavonInstallPath", s_sClientFolder.c_str());
    }
    void TearDown() override
    {
        s_pPeer->Stop();
        s_pPeer.reset();
    }

    static std::unique_ptr<tavonpeer::CPeer> s_pPeer;
    static std::unique_ptr<testsupport::CTempFolder> s_pFolder;
    static std::string s_sClientFolder;
};

std::unique_ptr<tavonpeer::CPeer> CAccountEnvironment::s_pPeer;
std::unique_ptr<testsupport::CTempFolder> CAccountEnvironment::s_pFolder;
std::string CAccountEnvironment::s_sClientFolder;
// GoogleTest takes ownership of the environment. Initializing this variable is what makes the
// registration run, before main starts the tests.
testing::Environment* const s_pEnvironment = testing::AddGlobalTestEnvironment(new CAccountEnvironment);

} // namespace

tavonpeer::CPeer& Peer()
{
    return *CAccountEnvironment::s_pPeer;
}

const std::string& ClientFolder()
{
    return CAccountEnvironment::s_sClientFolder;
}

void MoveClientClock(int64_t i64OffsetMicroseconds)
{
    // Without this a fixed time set earlier would still hide the new offset.
    s_i64FixedClock = -1;
    s_i64ClockOffset = i64OffsetMicroseconds;
}

void FixClientClock(int64_t i64Microseconds)
{
    s_i64FixedClock = i64Microseconds;
}

BSL::CTime ClientNow()
{
    return TestNow();
}

SClockSetCalls& ClockSetCalls()
{
    return s_ClockSetCalls;
}

void CFixedRandom::GenerateBlock(CryptoPP::byte* pOutput, size_t uSize)
{
    // m_uNext never passes the size, so the subtraction cannot wrap. With 10 bytes of which 8 are
    // used, a request for 3 throws and leaves the position at 8.
    if (uSize > m_sBytes.size() - m_uNext)
        throw std::runtime_error("fixed random stream exhausted");
    memcpy(pOutput, m_sBytes.data() + m_uNext, uSize);
    m_uNext += uSize;
}

uint32_t AddressOf(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t au8[4] = {a, b, c, d};
    uint32_t u32 = 0;
    memcpy(&u32, au8, 4);
    return u32;
}

void AccountTest::SetUp()
{
    Peer().Clear();
    Accounts([](tavonpeer::SAccountStore& store) { store = tavonpeer::SAccountStore(); });
    MoveClientClock(0);
    s_ClockSetCalls = SClockSetCalls();
    Zarn::SetAuthenticationRandomForTesting(nullptr);
}

void AccountTest::TearDown()
{
    MoveClientClock(0);
    // The generator a test installed may be gone once the test ends, so the client must not keep a
    // pointer to it.
    Zarn::SetAuthenticationRandomForTesting(nullptr);
}

void AccountTest::Handshake()
{
    uint8_t au8Version[32];
    ASGetRequiredClientVersionInfo(au8Version);
}

// Defined here, since the header only forward-declares CTicketCache and unique_ptr needs the
// complete type to delete it.
LoggedOnAccountTest::LoggedOnAccountTest() = default;
LoggedOnAccountTest::~LoggedOnAccountTest() = default;

void LoggedOnAccountTest::SetUp()
{
    // Has to come first: it replaces the account store and would wipe out alice if it ran after
    // her account was added.
    AccountTest::SetUp();
    Accounts([](tavonpeer::SAccountStore& store) { store.AddAccount("alice", "secret"); });
    GetClientRegistry()->CreateKey("Client\\_Users\\alice", false);
    m_pTickets.reset(new Zarn::CTicketCache);
    CMallocedBlock mbRecord(0, nullptr);
    m_pTickets->Login("alice", "secret", &mbRecord, true, nullptr, nullptr);
}

void LoggedOnAccountTest::TearDown()
{
    common::SetSocketTimeoutMs(0);
    AccountTest::TearDown();
}

} // namespace accounttests
