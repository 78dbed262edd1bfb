// The broken-down form of a time: year to microsecond with the precision it was taken at.
//
// Packing and formatting check every field; the day of the year and of the week are filled by
// unpacking only. A plain value; every operation may run on any thread.
#pragma once

#include "BSL/Exception.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace BSL {

class CUnpackedTime
{
public:
    enum EPrecision : int32_t
    {
        ePrecisionSeconds = 0,
        ePrecisionMilliseconds = 1,
        ePrecisionMicroseconds = 2
    };

    class CUnpackedTimeException : public CException
    {
    public:
        const char* GetMessageTemplate() const override;

    protected:
        CUnpackedTimeException(const char* cszSourceFile, uint32_t u32SourceLine, std::vector<std::string> vecArguments)
            : CException(cszSourceFile, u32SourceLine, std::move(vecArguments)) {}
    };

    // A field out of its range, or a day that its month does not have; the arguments are the
    // eight fields as they were.
    class COutOfRange : public CUnpackedTimeException
    {
    public:
        COutOfRange(const char* cszSourceFile, uint32_t u32SourceLine, const CUnpackedTime& time);
        const char* GetMessageTemplate() const override;
    };

    // The longest text Format writes.
    enum { cuMaxTextLength = 27 };

    CUnpackedTime();
    CUnpackedTime(EPrecision ePrecision, int32_t i32Year, uint32_t u32Month, uint32_t u32Day, uint32_t u32Hour = 0,
                  uint32_t u32Minute = 0, uint32_t u32Second = 0, uint32_t u32Millisecond = 0,
                  uint32_t u32Microsecond = 0);

    // Throws COutOfRange unless every field lies in its range (the day is not checked against
    // its month).
    void CheckFields() const;

    // "yyyy-mm-ddThh:mm:ssZ" with ".mmm" (precision 1) or ".mmmuuu" (precision 2) before the
    // "Z": 20, 24 or 27 characters, without a terminating zero. Throws COutOfRange or
    // CTimePrecisionInvalid.
    uint32_t Format(char* szOutput) const;
    std::string ToString() const;

    EPrecision m_ePrecision;
    int32_t m_i32Year;
    uint32_t m_u32Month;
    uint32_t m_u32Day;
    uint32_t m_u32Hour;
    uint32_t m_u32Minute;
    uint32_t m_u32Second;
    uint32_t m_u32Millisecond;
    uint32_t m_u32Microsecond;
    uint32_t m_u32DayOfYear;   // 1 to 366
    uint32_t m_u32DayOfWeek;   // 0 Sunday to 6 Saturday
};

// Written as a string is: padded to the stream's width, which is then 0.
std::ostream& operator<<(std::ostream& os, const CUnpackedTime& time);

} // namespace BSL
