// What the account tests share: the one protocol peer of the test program with the client
// pointed at it, a client registry folder of the process's own, and replacements for the
// client's clock, clock setter and random bytes. The host clock is never set: the setter is
// replaced for the whole program before any test runs.
#pragma once

#include "BSL/Time.h"
#include "Peer/PeerAccounts.h"

#include <cryptopp/cryptlib.h>

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Zarn {
class CTicketCache;
}

namespace accounttests {

tavonpeer::CPeer& Peer();
// The folder that "TavonInstallPath" names for this process (its ClientRegistry.blob).
const std::string& ClientFolder();

// The client's clock: the system's moved by an offset, or fixed.
void MoveClientClock(int64_t i64OffsetMicroseconds);
void FixClientClock(int64_t i64Microseconds);
BSL::CTime ClientNow();

// What the clock setter was asked; it answers bSucceed.
struct SClockSetCalls
{
    int nCalls = 0;
    SYSTEMTIME lastTime = {};
    BOOL bSucceed = FALSE;
};
SClockSetCalls& ClockSetCalls();

// Hands out a fixed stream of bytes, then fails.
class CFixedRandom : public CryptoPP::RandomNumberGenerator
{
public:
    explicit CFixedRandom(const std::string& sBytes) : m_sBytes(sBytes), m_uNext(0) {}
    void GenerateBlock(CryptoPP::byte* pOutput, size_t uSize) override;

private:
    std::string m_sBytes;
    size_t m_uNext;
};

uint32_t AddressOf(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// Every account test starts from a peer without accounts, sessions or scripts, the system
// clock, the random pool and a setter that fails.
class AccountTest : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    // The peer's account store under its lock.
    void Accounts(const std::function<void(tavonpeer::SAccountStore&)>& fn) { tavonpeer::WithAccounts(Peer(), fn); }
    // A handshake (command 0), so the client's address words are set.
    void Handshake();
};

// An account test with "alice" (passphrase "secret") logged on through a ticket cache of the
// test's own, the passphrase saved, as after the user's logon in the client.
class LoggedOnAccountTest : public AccountTest
{
protected:
    LoggedOnAccountTest();
    ~LoggedOnAccountTest() override;
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<Zarn::CTicketCache> m_pTickets;
};

} // namespace accounttests
