/*
 * Converts between a microsecond count and calendar fields by way of one table that holds the day
 * number at which each month of the years 1 to 9999 starts. Packing looks the month up directly
 * and adds the day and the time of day. Unpacking rounds first, splits off the time of day by
 * division and then searches the table for the month. Now takes the Windows clock through the
 * packing path.
 */
#include "BSL/Time.h"

#include <windows.h>

#include <vector>

namespace BSL {

namespace {

const uint32_t cuFirstYear = 1;
const uint32_t cuLastYear = 9999;

// Entry (year - 1) * 12 + (month - 1): days from 0001-01-01 to the first of that month; one
// final entry for 10000-01-01.
std::vector<uint32_t> BuildDayTable()
{
    static const uint32_t sc_au32MonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    std::vector<uint32_t> vecTable;
    // 9999 * 12 + 1 = 119989 entries; the last one, 3652059, closes December 9999 and lets both
    // directions read entry uIndex + 1 for every valid month.
    vecTable.reserve((cuLastYear - cuFirstYear + 1) * 12 + 1);
    uint32_t u32Day = 0;
    for (uint32_t uYear = cuFirstYear; uYear <= cuLastYear; ++uYear)
    {
        const bool bLeap = (uYear % 4 == 0 && uYear % 100 != 0) || uYear % 400 == 0;
        for (uint32_t uMonth = 0; uMonth < 12; ++uMonth)
        {
            vecTable.push_back(u32Day);
            u32Day += sc_au32MonthDays[uMonth] + (uMonth == 1 && bLeap ? 1 : 0);
        }
    }
    vecTable.push_back(u32Day);
    return vecTable;
}

const std::vector<uint32_t>& DayTable()
{
    // Built on the first call, so static initialisers elsewhere that run before s_EarlyDayTable
    // also get a finished table.
    static const std::vector<uint32_t> s_vecTable = BuildDayTable();
    return s_vecTable;
}

// Builds the table before main, so it is never built while threads race for it.
struct CEarlyDayTable
{
    CEarlyDayTable() { DayTable(); }
} s_EarlyDayTable;

const uint64_t cu64MicrosecondsPerSecond = 1000000;

} // namespace

const char* CTime::CPackingException::GetMessageTemplate() const
{
    return "CTime: time packing exception";
}

CTime::CTimeToPackNegative::CTimeToPackNegative(const char* cszSourceFile, uint32_t u32SourceLine)
    : CPackingException(cszSourceFile, u32SourceLine, {})
{
}

const char* CTime::CTimeToPackNegative::GetMessageTemplate() const
{
    return "CTime: time to pack is negative";
}

CTime::CTimeToPackOutOfRange::CTimeToPackOutOfRange(const char* cszSourceFile, uint32_t u32SourceLine,
                                                    uint64_t u64DaysFromOrigin, uint32_t u32Hour, uint32_t u32Minute,
                                                    uint32_t u32Second, uint32_t u32Millisecond,
                                                    uint32_t u32Microsecond)
    : CPackingException(cszSourceFile, u32SourceLine,
                        {Unsigned(u64DaysFromOrigin), Unsigned(u32Hour), Unsigned(u32Minute), Unsigned(u32Second),
                         Unsigned(u32Millisecond), Unsigned(u32Microsecond)})
{
}

const char* CTime::CTimeToPackOutOfRange::GetMessageTemplate() const
{
    return "CTime: time out of range (day from origin %1, hour %2, minute %3, second %4, millisecond %5, "
           "microsecond %6";
}

CTime::CTime(const CUnpackedTime& unpacked)
{
    // Must come first: the index below lies inside the table only for years 1 to 9999 and months 1
    // to 12.
    unpacked.CheckFields();
    const std::vector<uint32_t>& vecTable = DayTable();
    const size_t uIndex = static_cast<size_t>(unpacked.m_i32Year - 1) * 12 + (unpacked.m_u32Month - 1);
    const uint64_t u64Day = static_cast<uint64_t>(vecTable[uIndex]) + unpacked.m_u32Day - 1;
    // Catches days the month does not have, which CheckFields lets pass: 29 February 2023 lands on
    // the entry of 1 March 2023 and throws, while in 2024 the entry of 1 March lies one day later.
    if (u64Day >= vecTable[uIndex + 1])
        throw CUnpackedTime::COutOfRange(__FILE__, __LINE__, unpacked);

    int64_t i64Time = static_cast<int64_t>(
        (((u64Day * 24 + unpacked.m_u32Hour) * 60 + unpacked.m_u32Minute) * 60 + unpacked.m_u32Second) *
        cu64MicrosecondsPerSecond);
    if (unpacked.m_ePrecision != CUnpackedTime::ePrecisionSeconds)
    {
        i64Time += static_cast<int64_t>(unpacked.m_u32Millisecond) * 1000;
        if (unpacked.m_ePrecision != CUnpackedTime::ePrecisionMilliseconds)
            i64Time += unpacked.m_u32Microsecond;
    }
    m_i64Microseconds = i64Time;
}

CUnpackedTime CTime::Unpack(CUnpackedTime::EPrecision ePrecision) const
{
    if (m_i64Microseconds < 0)
        throw CTimeToPackNegative(__FILE__, __LINE__);

    // Unsigned from here: rounding the largest counts up must not overflow.
    uint64_t u64Time = static_cast<uint64_t>(m_i64Microseconds);
    // Rounds before the split so that a carry runs through all fields: 2023-12-31T23:59:59.500000
    // in seconds becomes 2024-01-01T00:00:00. At the end of 9999 the same carry leads to
    // CTimeToPackOutOfRange.
    switch (ePrecision)
    {
    case CUnpackedTime::ePrecisionSeconds:
    {
        const uint64_t u64Rest = u64Time % cu64MicrosecondsPerSecond;
        u64Time -= u64Rest;
        if (u64Rest >= 500000)
            u64Time += cu64MicrosecondsPerSecond;
        break;
    }
    case CUnpackedTime::ePrecisionMilliseconds:
    {
        const uint64_t u64Rest = u64Time % 1000;
        u64Time -= u64Rest;
        if (u64Rest >= 500)
            u64Time += 1000;
        break;
    }
    case CUnpackedTime::ePrecisionMicroseconds:
        break;
    default:
        throw CTimePrecisionInvalid(__FILE__, __LINE__, ePrecision);
    }

    CUnpackedTime unpacked;
    unpacked.m_u32Microsecond = static_cast<uint32_t>(u64Time % 1000);
    u64Time /= 1000;
    unpacked.m_u32Millisecond = static_cast<uint32_t>(u64Time % 1000);
    u64Time /= 1000;
    unpacked.m_u32Second = static_cast<uint32_t>(u64Time % 60);
    u64Time /= 60;
    unpacked.m_u32Minute = static_cast<uint32_t>(u64Time % 60);
    u64Time /= 60;
    unpacked.m_u32Hour = static_cast<uint32_t>(u64Time % 24);
    const uint64_t u64Day = u64Time / 24;

    // No month is longer than 31 days, so the month of the day never lies before entry
    // day / 31. A day past the table's end is out of range before any entry is read.
    const std::vector<uint32_t>& vecTable = DayTable();
    if (u64Day >= vecTable.back())
        throw CTimeToPackOutOfRange(__FILE__, __LINE__, u64Day, unpacked.m_u32Hour, unpacked.m_u32Minute,
                                    unpacked.m_u32Second, unpacked.m_u32Millisecond, unpacked.m_u32Microsecond);
    const uint32_t u32Day = static_cast<uint32_t>(u64Day);
    // Starts at or before the right month and walks forward until the next entry lies past the
    // day. Day 59 starts at entry 1; entry 2 is 59, so it moves to 2, and entry 3 is 90, so it
    // stops there: 1 March of year 1.
    size_t uIndex = u32Day / 31;
    while (vecTable[uIndex + 1] <= u32Day)
        ++uIndex;

    unpacked.m_ePrecision = ePrecision;
    unpacked.m_i32Year = static_cast<int32_t>(uIndex / 12 + 1);
    unpacked.m_u32Month = static_cast<uint32_t>(uIndex % 12 + 1);
    unpacked.m_u32Day = u32Day - vecTable[uIndex] + 1;
    // uIndex - uIndex % 12 is January of the same year; day 59 gives 60.
    unpacked.m_u32DayOfYear = u32Day - vecTable[uIndex - uIndex % 12] + 1;
    // Day 0, 1 January of year 1, is a Monday, hence the + 1.
    unpacked.m_u32DayOfWeek = (u32Day + 1) % 7;
    return unpacked;
}

CTime CTime::Now()
{
    SYSTEMTIME st;
    GetSystemTime(&st);
    // GetSystemTime stops at milliseconds, so the microsecond field is 0.
    return CTime(CUnpackedTime(CUnpackedTime::ePrecisionMicroseconds, st.wYear, st.wMonth, st.wDay, st.wHour,
                               st.wMinute, st.wSecond, st.wMilliseconds, 0));
}

} // namespace BSL
