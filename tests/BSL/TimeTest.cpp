/*
 * Checks the packing of calendar fields into a count of microseconds from 0001-01-01, the
 * unpacking of that count, the text made from the fields and the exceptions for input that is
 * refused. Expected values come from a second calendar calculation written here, which shares no
 * code with the one under test, and from fixed dates worked out by hand. Packing goes from
 * CUnpackedTime through the CTime constructor; unpacking goes back through Unpack, which rounds to
 * the precision asked for. The tests share only constants and pure helpers, so they can run in any
 * order.
 */
#include "BSL/Time.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <exception>
#include <iomanip>
#include <sstream>
#include <string>

using BSL::CException;
using BSL::CTime;
using BSL::CTimePrecisionInvalid;
using BSL::CUnpackedTime;

namespace {

// 86,400,000,000 does not fit in 32 bits, so the LL is needed for the product to be computed in
// 64.
const int64_t cnMicrosecondsPerDay = 86400LL * 1000000;
const CUnpackedTime::EPrecision eSeconds = CUnpackedTime::ePrecisionSeconds;
const CUnpackedTime::EPrecision eMilliseconds = CUnpackedTime::ePrecisionMilliseconds;
const CUnpackedTime::EPrecision eMicroseconds = CUnpackedTime::ePrecisionMicroseconds;

// An independent calendar: days from 1970-01-01 of a proleptic Gregorian date, by the
// era-based count of March-based years (no tables, no loops).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d)
{
    // January and February count as the end of the year before, which puts the leap day last in
    // its year, where it shifts no other month.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are first moved down by 399 to get the
    // floor: year -1 gives -400 / 400 = -1, not 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Whole days before the month, counted from March: March gives 2 / 5 = 0, April 155 / 5 = 31,
    // May 308 / 5 = 61. The day is made zero-based, so 1 March is day 0.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years hold 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01. For
    // 0001-01-01, doe is 306 and the result is -719,162.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Subtracting this -719,162 turns a count from 1970 into a count from 0001-01-01, the day that
// CTime counts as zero.
const int64_t cnOriginFromEpoch = DaysFromCivil(1, 1, 1);

// The month must be 1 to 12, since it indexes the table unchecked. February has 28 days in 1900
// and 29 in 2000.
unsigned MonthLength(int y, unsigned m)
{
    static const unsigned s_au[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool bLeap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return s_au[m - 1] + (m == 2 && bLeap ? 1 : 0);
}

// Prints the raw fields for failure messages. ToString would not do, as it throws for fields out
// of range, and some of the values reported here are just that.
std::string Text(const CUnpackedTime& t)
{
    std::ostringstream oss;
    oss << t.m_i32Year << "-" << t.m_u32Month << "-" << t.m_u32Day << " " << t.m_u32Hour << ":" << t.m_u32Minute << ":"
        << t.m_u32Second << "." << t.m_u32Millisecond << "." << t.m_u32Microsecond << " p" << t.m_ePrecision;
    return oss.str();
}

// Every day of years 1 to 9999 against the independent count: packing, unpacking, the day of
// the year and the day of the week (1970-01-01 was a Thursday).
TEST(TimeTest, EveryDayAgreesWithAnIndependentCalendar)
{
    int64_t nExpectedDay = 0;
    int nFailures = 0;
    // The failure limit is tested once a year, so a broken calendar may report more than ten days
    // before the loop ends.
    for (int y = 1; y <= 9999 && nFailures < 10; ++y)
    {
        unsigned uDayOfYear = 0;
        for (unsigned m = 1; m <= 12; ++m)
        {
            for (unsigned d = 1; d <= MonthLength(y, m); ++d)
            {
                ++uDayOfYear;
                const int64_t nDays = DaysFromCivil(y, m, d) - cnOriginFromEpoch;
                // Tests the helper itself: each day must be exactly one more than the day before,
                // with no gap or repeat at the ends of months and years.
                if (nDays != nExpectedDay++)
                {
                    ADD_FAILURE() << "the two calendars disagree at " << y << "-" << m << "-" << d;
                    ++nFailures;
                }
                // The hour varies with the day, 0 to 23, so that packing is tried with different
                // hours. Unpacking below starts from midnight instead, hence its expected hour of
                // 0.
                const uint32_t uHour = static_cast<uint32_t>(nDays % 24);
                const CTime t(CUnpackedTime(eSeconds, y, m, d, uHour, 0, 0));
                const CUnpackedTime u = CTime(nDays * cnMicrosecondsPerDay).Unpack(eSeconds);
                // Sunday is 0. The remainder is -6 to 6 for days before 1970, and adding 11 (4 for
                // Thursday, plus 7) keeps the sum positive: 1970-01-01 gives 11 % 7 = 4, and
                // 0001-01-01 gives (-3 + 11) % 7 = 1, a Monday.
                const unsigned uWeekday = static_cast<unsigned>(((DaysFromCivil(y, m, d) % 7) + 11) % 7);
                if (t.GetMicroseconds() != nDays * cnMicrosecondsPerDay + uHour * 3600000000LL ||
                    u.m_i32Year != y || u.m_u32Month != m || u.m_u32Day != d || u.m_u32DayOfYear != uDayOfYear ||
                    u.m_u32DayOfWeek != uWeekday || u.m_u32Hour != 0)
                {
                    ADD_FAILURE() << y << "-" << m << "-" << d << ": packed " << t.GetMicroseconds() << ", unpacked "
                                  << Text(u) << " day " << u.m_u32DayOfYear << " weekday " << u.m_u32DayOfWeek;
                    ++nFailures;
                }
            }
        }
    }
    // After a full run the count is 3,652,059, the days in years 1 to 9999.
    EXPECT_EQ(DaysFromCivil(10000, 1, 1) - cnOriginFromEpoch, nExpectedDay);
}

// The day after the last of each month does not exist, in every month of four centuries.
TEST(TimeTest, DaysThatTheirMonthDoesNotHaveAreRejected)
{
    // 400 years are one full cycle of the leap rule: 1600 is a leap year, while 1700, 1800 and
    // 1900 are not.
    for (int y = 1600; y < 2000; ++y)
    {
        for (unsigned m = 1; m <= 12; ++m)
        {
            const unsigned uLast = MonthLength(y, m);
            EXPECT_NO_THROW(CTime(CUnpackedTime(eSeconds, y, m, uLast)));
            // Months of 31 days are left out: day 32 exists in no month, so refusing it would show
            // nothing about month lengths.
            if (uLast < 31)
            {
                EXPECT_THROW(CTime(CUnpackedTime(eSeconds, y, m, uLast + 1)), CUnpackedTime::COutOfRange)
                    << y << "-" << m;
            }
        }
    }
}

TEST(TimeTest, KnownDatesPackAndUnpack)
{
    EXPECT_EQ(0, CTime(CUnpackedTime(eSeconds, 1, 1, 1)).GetMicroseconds());
    const CTime t2000(CUnpackedTime(eSeconds, 2000, 1, 1));
    // 1999 years of 365 days are 729,635 days, and 499 - 19 + 4 = 484 leap days make 730,119.
    EXPECT_EQ(730119LL * cnMicrosecondsPerDay, t2000.GetMicroseconds());
    const CUnpackedTime u = t2000.Unpack(eSeconds);
    EXPECT_EQ(1u, u.m_u32DayOfYear);
    EXPECT_EQ(6u, u.m_u32DayOfWeek);
    EXPECT_NO_THROW(CTime(CUnpackedTime(eSeconds, 2000, 2, 29)));
    // The three sides of the leap rule: 2000 divides by 400, 2001 does not divide by 4, and 1900
    // divides by 100 but not by 400.
    EXPECT_THROW(CTime(CUnpackedTime(eSeconds, 2001, 2, 29)), CUnpackedTime::COutOfRange);
    EXPECT_THROW(CTime(CUnpackedTime(eSeconds, 1900, 2, 29)), CUnpackedTime::COutOfRange);
    EXPECT_THROW(CTime(CUnpackedTime(eSeconds, 2003, 4, 31)), CUnpackedTime::COutOfRange);

    const CTime tLast(CUnpackedTime(eMicroseconds, 9999, 12, 31, 23, 59, 59, 999, 999));
    // One microsecond short of 3,652,059 whole days, the largest time the calendar holds.
    EXPECT_EQ(315537897599999999LL, tLast.GetMicroseconds());
    EXPECT_EQ("9999-12-31T23:59:59.999999Z", tLast.Unpack(eMicroseconds).ToString());
    EXPECT_EQ(366u, CTime(CUnpackedTime(eSeconds, 2000, 12, 31)).Unpack(eSeconds).m_u32DayOfYear);
}

TEST(TimeTest, PackingCountsOnlyWhatThePrecisionAsksForButChecksEveryField)
{
    const int64_t nBase = CTime(CUnpackedTime(eSeconds, 2003, 3, 1, 4, 5, 6)).GetMicroseconds();
    // At seconds precision the 7 milliseconds and 8 microseconds are dropped; the next two lines
    // let in 7 * 1000 and then the last 8.
    EXPECT_EQ(nBase, CTime(CUnpackedTime(eSeconds, 2003, 3, 1, 4, 5, 6, 7, 8)).GetMicroseconds());
    EXPECT_EQ(nBase + 7000, CTime(CUnpackedTime(eMilliseconds, 2003, 3, 1, 4, 5, 6, 7, 8)).GetMicroseconds());
    EXPECT_EQ(nBase + 7008, CTime(CUnpackedTime(eMicroseconds, 2003, 3, 1, 4, 5, 6, 7, 8)).GetMicroseconds());

    struct SField
    {
        CUnpackedTime time;
        // Null where only the type of the exception matters and its text is not compared.
        const char* szText;
    } const aCases[] = {
        {CUnpackedTime(eSeconds, 2003, 3, 1, 0, 0, 0, 1000, 0),
         "CUnpackedTime out of range (year 2003, month 3, day 1, hour 0, minute 0, second 0, millisecond 1000, "
         "microsecond 0)"},
        {CUnpackedTime(eSeconds, 0, 1, 1), "CUnpackedTime out of range (year 0, month 1, day 1, hour 0, minute 0, "
                                           "second 0, millisecond 0, microsecond 0)"},
        {CUnpackedTime(eSeconds, -5, 13, 32, 24, 60, 60, 0, 1000),
         "CUnpackedTime out of range (year -5, month 13, day 32, hour 24, minute 60, second 60, millisecond 0, "
         "microsecond 1000)"},
        {CUnpackedTime(eSeconds, 10000, 1, 1), nullptr},
        {CUnpackedTime(eSeconds, 2000, 0, 1), nullptr},
        {CUnpackedTime(eSeconds, 2000, 1, 0), nullptr},
        {CUnpackedTime(eSeconds, 2000, 1, 1, 24), nullptr},
        {CUnpackedTime(eSeconds, 2000, 1, 1, 0, 60), nullptr},
        {CUnpackedTime(eSeconds, 2000, 1, 1, 0, 0, 60), nullptr},
        {CUnpackedTime(eSeconds, 2000, 1, 1, 0, 0, 0, 0, 1000), nullptr},
    };
    for (const SField& c : aCases)
    {
        try
        {
            // The constructor must throw. The first case shows that a millisecond of 1000 is
            // refused even at seconds precision, where it would not be counted.
            CTime t(c.time);
            ADD_FAILURE() << "packed " << Text(c.time);
        }
        catch (const CUnpackedTime::COutOfRange& e)
        {
            if (c.szText != nullptr)
            {
                EXPECT_EQ(c.szText, e.GetText(false));
            }
        }
    }
}

struct SRoundCase
{
    // May reach the last half unit of the day, so that rounding has to carry into 2004.
    int64_t nMicrosecondsOfDay;   // added to 2003-12-31
    CUnpackedTime::EPrecision ePrecision;
    const char* szExpected;
};

TEST(TimeTest, UnpackingRoundsHalfUpWithCarriesIntoTheYear)
{
    const int64_t nDay = CTime(CUnpackedTime(eSeconds, 2003, 12, 31)).GetMicroseconds();
    const int64_t nNoon = 12LL * 3600 * 1000000;
    // Each limit is tried from both sides. 500 microseconds before midnight is 23:59:59.9995,
    // which rounds up through every field to the new year; 501 before is 23:59:59.999499 and stays
    // at .999.
    const SRoundCase aCases[] = {
        {nNoon + 499999, eSeconds, "2003-12-31T12:00:00Z"},
        {nNoon + 500000, eSeconds, "2003-12-31T12:00:01Z"},
        {nNoon + 499, eMilliseconds, "2003-12-31T12:00:00.000Z"},
        {nNoon + 500, eMilliseconds, "2003-12-31T12:00:00.001Z"},
        {nNoon + 999999, eMicroseconds, "2003-12-31T12:00:00.999999Z"},
        {cnMicrosecondsPerDay - 500, eMilliseconds, "2004-01-01T00:00:00.000Z"},
        {cnMicrosecondsPerDay - 501, eMilliseconds, "2003-12-31T23:59:59.999Z"},
        {cnMicrosecondsPerDay - 500000, eSeconds, "2004-01-01T00:00:00Z"},
    };
    for (const SRoundCase& c : aCases)
    {
        const CUnpackedTime u = CTime(nDay + c.nMicrosecondsOfDay).Unpack(c.ePrecision);
        EXPECT_EQ(c.szExpected, u.ToString()) << c.nMicrosecondsOfDay;
        // The result must carry the precision it was unpacked at, because ToString chooses its
        // form by that field.
        EXPECT_EQ(c.ePrecision, u.m_ePrecision);
    }
    // The day of the year and the weekday must follow the rounded date: 1 and 4, not the 365 and 3
    // of 31 December.
    const CUnpackedTime uNewYear = CTime(nDay + cnMicrosecondsPerDay - 500).Unpack(eMilliseconds);
    EXPECT_EQ(1u, uNewYear.m_u32DayOfYear);
    EXPECT_EQ(4u, uNewYear.m_u32DayOfWeek) << "2004-01-01 was a Thursday";
}

TEST(TimeTest, UnpackingRejectsNegativeOutOfRangeAndUnknownPrecisions)
{
    const int64_t nLastSecond = CTime(CUnpackedTime(eSeconds, 9999, 12, 31, 23, 59, 59)).GetMicroseconds();
    // The same half second is valid in milliseconds, where nothing is rounded, but in seconds it
    // rounds up to 10000-01-01 and must be refused.
    EXPECT_EQ("9999-12-31T23:59:59.500Z", CTime(nLastSecond + 500000).Unpack(eMilliseconds).ToString());
    try
    {
        CTime(nLastSecond + 500000).Unpack(eSeconds);
        FAIL() << "rounded past the last day";
    }
    catch (const CTime::CTimeToPackOutOfRange& e)
    {
        // Day 3,652,059 from the origin is the first day of year 10000, so the message shows the
        // time after rounding.
        EXPECT_EQ("CTime: time out of range (day from origin 3652059, hour 0, minute 0, second 0, millisecond 0, "
                  "microsecond 0",
                  e.GetText(false));
    }
    // Counts far beyond the calendar, up to the largest, are rejected without reading past it.
    for (int64_t n : {nLastSecond + 1000000, INT64_MAX / 2, INT64_MAX - 1, INT64_MAX})
    {
        // One second past the last is outside at each precision, even without rounding. INT64_MAX
        // leaves no room to add half a unit, so a sum made before the range check would overflow.
        for (CUnpackedTime::EPrecision e : {eSeconds, eMilliseconds, eMicroseconds})
            EXPECT_THROW(CTime(n).Unpack(e), CTime::CTimeToPackOutOfRange) << n;
    }
    try
    {
        CTime(-1).Unpack(eSeconds);
        FAIL() << "unpacked a negative time";
    }
    catch (const CTime::CPackingException& e)
    {
        // Caught through the base class, yet the text must be the specific one, not the base's own
        // "CTime: time packing exception".
        EXPECT_EQ("CTime: time to pack is negative", e.GetText(false));
    }
    try
    {
        // Time 0 is valid, so only the precision can be at fault. The value -1 below tries the
        // other end of the range.
        CTime(0).Unpack(static_cast<CUnpackedTime::EPrecision>(3));
        FAIL() << "unpacked at precision 3";
    }
    catch (const CTimePrecisionInvalid& e)
    {
        EXPECT_EQ("The specified time precision is invalid (3)", e.GetText(false));
    }
    EXPECT_THROW(CTime(0).Unpack(static_cast<CUnpackedTime::EPrecision>(-1)), CTimePrecisionInvalid);
}

TEST(TimeTest, FormatWritesTheTextOfEachPrecision)
{
    CUnpackedTime u(eSeconds, 2003, 3, 1, 4, 5, 6, 7, 8);
    char szBuffer[40];
    // The filler shows any byte written past the text: Format returns 20, and the 21st character
    // must still be '#'.
    memset(szBuffer, '#', sizeof(szBuffer));
    EXPECT_EQ(20u, u.Format(szBuffer));
    EXPECT_EQ("2003-03-01T04:05:06Z#", std::string(szBuffer, 21)) << "no terminating zero";
    // The fields keep the 7 and 8 given at seconds precision, so changing the precision alone
    // brings them into the text.
    u.m_ePrecision = eMilliseconds;
    EXPECT_EQ("2003-03-01T04:05:06.007Z", u.ToString());
    u.m_ePrecision = eMicroseconds;
    EXPECT_EQ(27u, u.Format(szBuffer));
    EXPECT_EQ("2003-03-01T04:05:06.007008Z", u.ToString());
    EXPECT_EQ("0001-01-01T00:00:00Z", CUnpackedTime(eSeconds, 1, 1, 1).ToString());

    // The day is not checked against its month; the fields and the precision are.
    EXPECT_EQ("2003-02-31T00:00:00Z", CUnpackedTime(eSeconds, 2003, 2, 31).ToString());
    EXPECT_THROW(CUnpackedTime(eSeconds, 0, 1, 1).ToString(), CUnpackedTime::COutOfRange);
    EXPECT_THROW(CUnpackedTime(eSeconds, 2003, 13, 1).ToString(), CUnpackedTime::COutOfRange);
    EXPECT_THROW(CUnpackedTime(static_cast<CUnpackedTime::EPrecision>(3), 2003, 1, 1).ToString(),
                 CTimePrecisionInvalid);
    // A bad field is reported before a bad precision.
    EXPECT_THROW(CUnpackedTime(static_cast<CUnpackedTime::EPrecision>(3), 2003, 13, 1).ToString(),
                 CUnpackedTime::COutOfRange);
}

TEST(TimeTest, TheStreamPadsTheTextLikeAString)
{
    const CUnpackedTime u(eSeconds, 2003, 3, 1, 4, 5, 6);
    std::ostringstream oss;
    // The text has 20 characters, so width 24 puts four stars before it and width 22, left
    // aligned, two after. The third has none, since each output must reset the width as a string's
    // does.
    oss << std::setw(24) << std::setfill('*') << u << "|" << std::left << std::setw(22) << u << "|" << u;
    EXPECT_EQ("****2003-03-01T04:05:06Z|2003-03-01T04:05:06Z**|2003-03-01T04:05:06Z", oss.str());
    EXPECT_EQ(0, oss.width());
}

TEST(TimeTest, NowIsTheSystemClockToTheMillisecond)
{
    SYSTEMTIME st;
    // The system clock is read first, so that Now cannot come out earlier unless the clock is set
    // back in between. The five seconds allowed below leave room for a slow machine.
    GetSystemTime(&st);
    const CTime tNow = CTime::Now();
    const CTime tSystem(CUnpackedTime(eMilliseconds, st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                                      st.wMilliseconds));
    EXPECT_GE(tNow - tSystem, 0);
    EXPECT_LT(tNow - tSystem, 5 * 1000000);
    EXPECT_EQ(0, tNow.GetMicroseconds() % 1000);
}

TEST(TimeExceptionTest, TextsFillTheirPlacesOnceAndCanCarryTheirSource)
{
    const CTimePrecisionInvalid e("src\\Time.cpp", 42, 3);
    EXPECT_EQ("[Source file src\\Time.cpp, line 42] The specified time precision is invalid (3)", e.GetText(true));
    // A place is a percent sign and a number. Places without an argument stay as written, even
    // when the number is too large for an integer; "%01" counts as 1, and in "%%1" the first sign
    // is plain text, giving "%3".
    struct STemplateCase
    {
        const char* szTemplate;
        const char* szExpected;
    } const aCases[] = {
        {"%1%1", "33"},        {"%2", "%2"},          {"%0", "%0"},           {"100%", "100%"},
        {"%%1", "%3"},         {"%01", "3"},          {"%1x%", "3x%"},        {"%99999999999999999999999", "%99999999999999999999999"},
        {"a %1 b", "a 3 b"},
    };
    for (const STemplateCase& c : aCases)
        EXPECT_EQ(c.szExpected, e.GetText(false, c.szTemplate)) << c.szTemplate;

    // An argument's own text is never searched again.
    const CUnpackedTime::COutOfRange r("f", 1, CUnpackedTime(eSeconds, -1, 2, 3, 4, 5, 6, 7, 8));
    // The arguments run from year to microsecond, so %1 is -1, %2 is 2 and %8 is 8; there is no
    // ninth, so %9 stays.
    EXPECT_EQ("-1 8 2%9", r.GetText(false, "%1 %8 %2%9"));
    const CTimePrecisionInvalid eArg("f", 1, -12);
    EXPECT_EQ("(-12)(-12)", eArg.GetText(false, "(%1)(%1)"));

    // Copies keep file, line and arguments; no standard exception is a base.
    const CTimePrecisionInvalid copy = e;
    EXPECT_STREQ("src\\Time.cpp", copy.GetSourceFile());
    EXPECT_EQ(42u, copy.GetSourceLine());
    EXPECT_EQ(1u, copy.GetArguments().size());
    const CException* pBase = &copy;
    // The cast looks at the whole object, not just CException, so a handler for std::exception
    // will not catch these errors.
    EXPECT_EQ(nullptr, dynamic_cast<const std::exception*>(pBase));
    // The qualified name calls the base's own version, bypassing the override in the derived
    // class.
    EXPECT_STREQ("CTime: time packing exception",
                 static_cast<const CTime::CPackingException&>(CTime::CTimeToPackNegative("f", 1))
                     .CTime::CPackingException::GetMessageTemplate());
    EXPECT_STREQ("CUnpackedTime exception", r.CUnpackedTime::CUnpackedTimeException::GetMessageTemplate());
}

} // namespace
