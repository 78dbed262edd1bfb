// The client's pure start-up rules: the command line, the version comparison and the text of
// the run-at-log-on value.
#include "MorvaneProto/Client/Dovrel/Dovrel.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using Zarn::CDovrelApp;

namespace {

// All bits set is the id expected when a line names no application. It is also the largest id a
// line can give, so the row "4294967295 0" differs from an empty line by its cleared user
// interface flag, not by its id.
const uint32_t cuNone = 0xFFFFFFFF;

// What one call of the parser left behind. An empty sError means that it returned without
// throwing.
struct SParsed
{
    // Goes into the parser as true, so the rows that expect false show that an application id
    // clears it.
    bool bShowUserInterface = true;
    bool bBackground = false;
    bool bConvert = false;
    uint32_t u32AppId = cuNone;
    uint32_t u32LaunchOption = 0;
    std::string sArgs;
    bool bUninstall = false;
    std::string sError;
};

// Runs the parser on one line and turns its std::runtime_error into text, so that good and bad
// lines are checked alike. After a throw the other fields hold whatever the parser had written by
// then. An exception of another type passes through and fails the test.
SParsed Parse(const char* szLine)
{
    SParsed parsed;
    // Whatever the parser leaves alone must not come from a previous line.
    parsed.bBackground = true;
    parsed.bConvert = true;
    // Neither 12345 nor 678 is expected by a row below, so an id or launch option that the parser
    // did not set shows up as a mismatch.
    parsed.u32AppId = 12345;
    parsed.u32LaunchOption = 678;
    try
    {
        CDovrelApp::ParseCommandLine(szLine, parsed.bShowUserInterface, parsed.bBackground, parsed.bConvert,
                                     parsed.u32AppId, parsed.u32LaunchOption, parsed.sArgs, parsed.bUninstall);
    }
    catch (const std::runtime_error& e)
    {
        parsed.sError = e.what();
    }
    return parsed;
}

} // namespace

// Every row states all the outputs, defaults included, so it also checks what an option must leave
// at its default: "/background" alone keeps the user interface on, while "/background 42" turns it
// off.
TEST(DovrelCommandLineTest, ReadsOptionsApplicationAndArguments)
{
    const struct
    {
        const char* szLine;
        bool bShowUserInterface;
        bool bBackground;
        bool bConvert;
        uint32_t u32AppId;
        uint32_t u32LaunchOption;
        const char* szArgs;
        bool bUninstall;
    } aCases[] = {
        { "", true, false, false, cuNone, 0, "", false },
        { "  \t ", true, false, false, cuNone, 0, "", false },
        { "/background", true, true, false, cuNone, 0, "", false },
        { "/BackGround  ", true, true, false, cuNone, 0, "", false },
        { "/uninstall", true, false, false, cuNone, 0, "", true },
        { "/convert", true, false, true, cuNone, 0, "", false },
        // An application id alone is launch mode; "/convert" in front keeps the user interface.
        { "42", false, false, false, 42, 0, "", false },
        { "/background 42", false, true, false, 42, 0, "", false },
        { "/convert 42", true, false, true, 42, 0, "", false },
        { "/Convert\t42\t3", true, false, true, 42, 3, "", false },
        { "42 3", false, false, false, 42, 3, "", false },
        { "4294967295 0", false, false, false, 4294967295u, 0, "", false },
        // Quoted arguments pass their inner text, blanks included; either quote closes.
        { "42 3 \"-map  first level\" ignored", false, false, false, 42, 3, "-map  first level", false },
        { "42 3 'single quoted'", false, false, false, 42, 3, "single quoted", false },
        { "42 3 \"closed by a single'", false, false, false, 42, 3, "closed by a single", false },
        { "42 3 \"\"", false, false, false, 42, 3, "", false },
        // Unquoted arguments are the first token only.
        { "42 3 -windowed -novideo", false, false, false, 42, 3, "-windowed", false },
    };
    for (const auto& c : aCases)
    {
        // The brackets make blanks at the ends of a line visible in a failure's message, as in the
        // row of two blanks and a tab.
        SCOPED_TRACE(std::string("line: [") + c.szLine + "]");
        const SParsed parsed = Parse(c.szLine);
        // Checked first: a line refused by mistake shows the parser's own text ahead of the
        // mismatches that follow from it.
        EXPECT_EQ("", parsed.sError);
        EXPECT_EQ(c.bShowUserInterface, parsed.bShowUserInterface);
        EXPECT_EQ(c.bBackground, parsed.bBackground);
        EXPECT_EQ(c.bConvert, parsed.bConvert);
        EXPECT_EQ(c.u32AppId, parsed.u32AppId);
        EXPECT_EQ(c.u32LaunchOption, parsed.u32LaunchOption);
        EXPECT_EQ(c.szArgs, parsed.sArgs);
        EXPECT_EQ(c.bUninstall, parsed.bUninstall);
    }
}

// The text quotes the line from the token that failed: "/background abc 3" reports "abc 3", the
// option having been taken already. A missing end-quote reports the whole line instead, leading
// blanks included. 4294967296 is one more than 32 bits hold and is refused, not wrapped to 0.
TEST(DovrelCommandLineTest, RefusesBadLinesWithTheirText)
{
    const struct
    {
        const char* szLine;
        const char* szError;
        bool bBackground; // as the caller sees it when the error arrives
    } aCases[] = {
        { "/frobnicate now", "bad command line option: frobnicate now", false },
        // Options are whole words: a longer word is no option, not an option and a token.
        { "/backgroundX", "bad command line option: backgroundX", false },
        { "/uninstaller", "bad command line option: uninstaller", false },
        { "/convert42", "bad command line option: convert42", false },
        { "/", "bad command line option: ", false },
        { "abc", "Invalid command line launch app: abc", false },
        { "/background abc 3", "Invalid command line launch app: abc 3", true },
        { "-1", "Invalid command line launch app: -1", false },
        { "4294967296", "Invalid command line launch app: 4294967296", false },
        { "42 x7 args", "Invalid command line launch config arg: x7 args", false },
        { "42 3 \"open ended", "Missing end-quote in command line: 42 3 \"open ended", false },
        { "  42 3 'open", "Missing end-quote in command line:   42 3 'open", false },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(std::string("line: [") + c.szLine + "]");
        const SParsed parsed = Parse(c.szLine);
        EXPECT_EQ(c.szError, parsed.sError);
        // Parse passes this flag in as true, so the rows with false show that the parser resets it
        // before it throws. The one row with true shows that an option read before the error stays
        // set.
        EXPECT_EQ(c.bBackground, parsed.bBackground);
    }
}

// A quoted name ends at its closing quote and an unquoted one at the first blank; the blanks after
// it are skipped too, so "Tavon.exe   42 1" leaves "42 1". With no closing quote the whole line
// counts as the name and nothing is left.
TEST(DovrelCommandLineTest, SkipsTheProgramName)
{
    const struct
    {
        const char* szFull;
        const char* szRest;
    } aCases[] = {
        { "\"C:\\Program Files\\Tavon\\Tavon.exe\" /background", "/background" },
        { "C:\\Tavon\\Tavon.exe   42 1", "42 1" },
        { "Tavon.exe", "" },
        { "\"C:\\Tavon\\Tavon.exe\"", "" },
        { "\"unterminated", "" },
    };
    for (const auto& c : aCases)
        EXPECT_STREQ(c.szRest, CDovrelApp::SkipProgramName(c.szFull)) << c.szFull;
}

TEST(DovrelVersionTest, ComparesSixPartsInOrder)
{
    const struct
    {
        const char* szWhat;
        uint32_t au32Product[4];
        uint32_t au32File[4];
        // The product version in words 0 to 3, then the file version in words 4 to 7.
        uint32_t au32Required[8];
        bool bUpToDate;
    } aCases[] = {
        // Builds and words 3 and 7 take no part.
        { "equal but the builds", { 1, 0, 0, 7 }, { 1, 0, 5, 3 }, { 1, 0, 0, 99, 1, 0, 5, 99 }, true },
        { "file revision lower", { 1, 0, 0, 7 }, { 1, 0, 4, 9 }, { 1, 0, 0, 99, 1, 0, 5, 99 }, false },
        { "all equal", { 2, 3, 4, 5 }, { 6, 7, 8, 9 }, { 2, 3, 4, 5, 6, 7, 8, 9 }, true },
        // The first pair that differs decides.
        { "product major higher, file lower", { 2, 0, 0, 0 }, { 0, 0, 0, 0 }, { 1, 9, 9, 0, 9, 9, 9, 0 }, true },
        { "product major lower, rest higher", { 1, 9, 9, 9 }, { 9, 9, 9, 9 }, { 2, 0, 0, 0, 0, 0, 0, 0 }, false },
        { "product minor lower", { 1, 1, 9, 0 }, { 9, 9, 9, 0 }, { 1, 2, 0, 0, 0, 0, 0, 0 }, false },
        { "product revision higher", { 1, 2, 4, 0 }, { 0, 0, 0, 0 }, { 1, 2, 3, 0, 5, 5, 5, 0 }, true },
        { "file major lower", { 1, 2, 3, 0 }, { 4, 9, 9, 0 }, { 1, 2, 3, 0, 5, 0, 0, 0 }, false },
        { "file minor higher", { 1, 2, 3, 0 }, { 5, 1, 0, 0 }, { 1, 2, 3, 0, 5, 0, 9, 0 }, true },
        { "words 3 and 7 far higher", { 1, 0, 0, 0 }, { 1, 0, 0, 0 }, { 1, 0, 0, 0xFFFFFFFF, 1, 0, 0, 0xFFFFFFFF }, true },
        // Parts are compared unsigned: the top bit is no sign.
        { "unsigned parts", { 0x80000000u, 0, 0, 0 }, { 0, 0, 0, 0 }, { 1, 0, 0, 0, 0, 0, 0, 0 }, true },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.bUpToDate, CDovrelApp::IsVersionUpToDate(c.au32Product, c.au32File, c.au32Required)) << c.szWhat;
}

// A positive offset asks for the clock to go back, a negative one forward. The limit itself gives
// no warning; one microsecond beyond it does.
TEST(DovrelClockWarningTest, WarnsBeyondHalfTheSkewInWholeMinutes)
{
    // Fifteen minutes in microseconds, 900000000, so the limit is 450000000, or seven and a half
    // minutes. One more than that is reported as 7 minutes, since the part of a minute is dropped,
    // not rounded.
    const int64_t i64Skew = 15LL * 60 * 1000000;
    const std::string sStart = "This machine's clock is out of synchronization with the server.\n"
                               "To avoid potential login failures, adjust this machine's clock ";
    const struct
    {
        // INT64_MIN is among the offsets because its magnitude does not fit in an int64_t: plain
        // negation would overflow. Divided by 60000000 it gives the 153722867280 whole minutes
        // expected.
        int64_t i64Offset;
        const char* szEnd; // null: no warning
    } aCases[] = {
        { 0, nullptr },
        { i64Skew / 2, nullptr },
        { -i64Skew / 2, nullptr },
        { i64Skew / 2 + 1, "back by 7 minutes." },
        { -(i64Skew / 2 + 1), "forward by 7 minutes." },
        { 8LL * 60 * 1000000 - 1, "back by 7 minutes." },
        { 125LL * 60 * 1000000, "back by 125 minutes." },
        { INT64_MIN, "forward by 153722867280 minutes." },
    };
    for (const auto& c : aCases)
    {
        const std::string sWarning = CDovrelApp::ClockWarning(c.i64Offset, i64Skew);
        // Without a warning the result must be wholly empty, so the opening text without an ending
        // would fail too.
        EXPECT_EQ(c.szEnd ? sStart + c.szEnd : std::string(), sWarning) << c.i64Offset;
    }
}
