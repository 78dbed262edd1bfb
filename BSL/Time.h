// A point in time: a signed 64-bit count of microseconds since midnight at the start of
// 1 January of year 1, in UTC and the proleptic Gregorian calendar.
//
// Valid times are not negative; the last one that can be broken down is
// 9999-12-31T23:59:59.999999. A plain value compared and subtracted on its count. Packing and
// unpacking read a day table built during static initialisation, so they may run on any
// thread at once.
#pragma once

#include "BSL/Exception.h"
#include "BSL/UnpackedTime.h"

#include <cstdint>

namespace BSL {

class CTime
{
public:
    class CPackingException : public CException
    {
    public:
        const char* GetMessageTemplate() const override;

    protected:
        CPackingException(const char* cszSourceFile, uint32_t u32SourceLine, std::vector<std::string> vecArguments)
            : CException(cszSourceFile, u32SourceLine, std::move(vecArguments)) {}
    };

    class CTimeToPackNegative : public CPackingException
    {
    public:
        CTimeToPackNegative(const char* cszSourceFile, uint32_t u32SourceLine);
        const char* GetMessageTemplate() const override;
    };

    // The time, rounded, lies at or after 10000-01-01.
    class CTimeToPackOutOfRange : public CPackingException
    {
    public:
        CTimeToPackOutOfRange(const char* cszSourceFile, uint32_t u32SourceLine, uint64_t u64DaysFromOrigin,
                              uint32_t u32Hour, uint32_t u32Minute, uint32_t u32Second, uint32_t u32Millisecond,
                              uint32_t u32Microsecond);
        const char* GetMessageTemplate() const override;
    };

    CTime() : m_i64Microseconds(0) {}
    explicit CTime(int64_t i64Microseconds) : m_i64Microseconds(i64Microseconds) {}
    // Packs: millisecond and microsecond count only as far as the precision asks, but are
    // checked whatever it is. Throws CUnpackedTime::COutOfRange.
    explicit CTime(const CUnpackedTime& unpacked);

    // Breaks the time down, rounding half up to the precision. Throws CTimeToPackNegative,
    // CTimePrecisionInvalid or CTimeToPackOutOfRange.
    CUnpackedTime Unpack(CUnpackedTime::EPrecision ePrecision) const;

    // The system clock in UTC, to the millisecond.
    static CTime Now();

    int64_t GetMicroseconds() const { return m_i64Microseconds; }

    bool operator==(const CTime& other) const { return m_i64Microseconds == other.m_i64Microseconds; }
    bool operator!=(const CTime& other) const { return m_i64Microseconds != other.m_i64Microseconds; }
    bool operator<(const CTime& other) const { return m_i64Microseconds < other.m_i64Microseconds; }
    bool operator<=(const CTime& other) const { return m_i64Microseconds <= other.m_i64Microseconds; }
    bool operator>(const CTime& other) const { return m_i64Microseconds > other.m_i64Microseconds; }
    bool operator>=(const CTime& other) const { return m_i64Microseconds >= other.m_i64Microseconds; }
    // Microseconds from the other time to this one.
    int64_t operator-(const CTime& other) const { return m_i64Microseconds - other.m_i64Microseconds; }

private:
    int64_t m_i64Microseconds;
};

} // namespace BSL
