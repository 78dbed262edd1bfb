// The refusal texts and the clock that goes with them. The clock is never the host's: every
// case puts a recording function in place of the setter.
#include "MorvaneProto/Client/Src/PreauthenticationFailedException.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// RecordClock is a plain function with no object behind it, so what it sees and what it returns
// pass through this one file-wide instance.
struct SClockCalls
{
    int nCalls = 0;
    SYSTEMTIME lastTime = {};
    // Handed back as the setter's outcome: TRUE stands for a clock that was set, FALSE for one
    // that could not be.
    BOOL bResult = TRUE;
} s_Clock;

BOOL RecordClock(const SYSTEMTIME* pTime)
{
    ++s_Clock.nCalls;
    s_Clock.lastTime = *pTime;
    return s_Clock.bResult;
}

class PreauthenticationFailedExceptionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The instance outlives each fixture, so calls counted by an earlier test would otherwise
        // carry over.
        s_Clock = SClockCalls();
        Zarn::SetClientClockFunctionForTesting(&RecordClock);
    }
    void TearDown() override { Zarn::SetClientClockFunctionForTesting(nullptr); }

    // 2026-12-14T10:20:30.250Z
    BSL::CTime ServerClock() const
    {
        return BSL::CTime(BSL::CUnpackedTime(BSL::CUnpackedTime::ePrecisionMilliseconds, 2026, 12, 14, 10, 20, 30, 250));
    }
};

const char sc_szPrefix[] = "Failed due to this machine's clock being too far out of synchronization with the server. ";

TEST_F(PreauthenticationFailedExceptionTest, WrongPassphraseText)
{
    EXPECT_STREQ("Login failed. This account does not exist, or the password is incorrect.",
                 Zarn::CPreauthenticationFailedException().what());
}

TEST_F(PreauthenticationFailedExceptionTest, ClockSetToAnAuthenticatedTime)
{
    // Constructing the exception is what calls the setter. The tolerance is in microseconds, here
    // 5 minutes, and does not appear in this text.
    const std::string sText = Zarn::CPreauthenticationFailedException(ServerClock(), 300000000, true).what();
    ASSERT_EQ(1, s_Clock.nCalls);
    // The recorded fields are compared in UTC, as ServerClock gives them, while the text below
    // shows local time.
    EXPECT_EQ(2026, s_Clock.lastTime.wYear);
    EXPECT_EQ(12, s_Clock.lastTime.wMonth);
    EXPECT_EQ(14, s_Clock.lastTime.wDay);
    EXPECT_EQ(10, s_Clock.lastTime.wHour);
    EXPECT_EQ(20, s_Clock.lastTime.wMinute);
    EXPECT_EQ(30, s_Clock.lastTime.wSecond);
    EXPECT_EQ(250, s_Clock.lastTime.wMilliseconds);

    const std::string sSetTo = std::string(sc_szPrefix) + "Your system clock has been set to ";
    ASSERT_EQ(0u, sText.find(sSetTo)) << sText;
    const std::string sWhen = sText.substr(sSetTo.size());
    // asctime's form: "Mon Dec 14 10:20:30 2026\n", here in the machine's own time zone.
    EXPECT_NE(std::string::npos, sWhen.find("Dec 14 ")) << sWhen;
    EXPECT_NE(std::string::npos, sWhen.find(" 2026\nPlease retry the operation.\n")) << sWhen;
    // asctime yields 24 characters and a newline, 25 in all; the retry sentence with its newline
    // is 28. The sum rules out anything further.
    EXPECT_EQ(25u + 28u, sWhen.size()) << sWhen;
}

// A refusal's time is not authenticated: it is shown, never set; a failed setter says the same.
TEST_F(PreauthenticationFailedExceptionTest, ClockNotSetAsksTheUserToCorrectIt)
{
    // Minutes are the tolerance divided by 60000000 and rounded down: 299999999 gives 4, not 5. In
    // the middle row the setter is called once, returns FALSE, and the text is still the request
    // to correct the clock.
    const struct { const char* szName; bool bSetClock; BOOL bSetterResult; int nCalls; int64_t i64Tolerance; const char* szMinutes; } cases[] = {
        {"refusal", false, TRUE, 0, 90LL * 60000000, "90"},
        {"setter fails", true, FALSE, 1, 90LL * 60000000, "90"},
        {"minutes truncated", false, TRUE, 0, 5LL * 60000000 - 1, "4"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        // SetUp runs once for the whole loop, so each row clears the count itself, before choosing
        // the setter's result.
        s_Clock = SClockCalls();
        s_Clock.bResult = c.bSetterResult;
        const std::string sText = Zarn::FormatClockSkewMessage(ServerClock(), c.i64Tolerance, c.bSetClock);
        EXPECT_EQ(c.nCalls, s_Clock.nCalls);
        const std::string sAsk = std::string(sc_szPrefix) +
                                 "To continue you must correct this machine's clock by adjusting it to within " +
                                 c.szMinutes + " minutes of ";
        ASSERT_EQ(0u, sText.find(sAsk)) << sText;
        // Only asctime's 25 characters may follow the request, so no retry sentence is added here.
        EXPECT_EQ(25u, sText.size() - sAsk.size()) << sText;
        EXPECT_EQ(" 2026\n", sText.substr(sText.size() - 6));
    }
}

TEST_F(PreauthenticationFailedExceptionTest, UnrepresentableServerClockIsAProtocolError)
{
    try
    {
        Zarn::FormatClockSkewMessage(BSL::CTime(-1), 300000000, true);
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ("ProtocolError - Bad server clock", e.what());
    }
    // Setting was asked for, yet the bad time must be rejected before the setter is reached.
    EXPECT_EQ(0, s_Clock.nCalls);
}

} // namespace
