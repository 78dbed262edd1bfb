/*
 * Checks calendar fields and writes them as fixed-width text ending in Z. Format is the base:
 * ToString calls it on a local buffer, and the stream operator prints the result of ToString.
 * CheckFields guards the formatting here and the packing in CTime, and reports the fields through
 * COutOfRange.
 */
#include "BSL/UnpackedTime.h"

namespace BSL {

namespace {

// Leading zeros up to uDigits.
char* WriteDigits(char* p, uint32_t u32Value, uint32_t uDigits)
{
    // Fills from the right, so 7 in two digits gives "07". A value with more digits would lose its
    // leading ones; CheckFields rules that out for Format.
    for (uint32_t i = uDigits; i-- > 0;)
    {
        p[i] = static_cast<char>('0' + u32Value % 10);
        u32Value /= 10;
    }
    return p + uDigits;
}

} // namespace

const char* CUnpackedTime::CUnpackedTimeException::GetMessageTemplate() const
{
    return "CUnpackedTime exception";
}

CUnpackedTime::COutOfRange::COutOfRange(const char* cszSourceFile, uint32_t u32SourceLine, const CUnpackedTime& time)
    : CUnpackedTimeException(cszSourceFile, u32SourceLine,
                             {Signed(time.m_i32Year), Unsigned(time.m_u32Month), Unsigned(time.m_u32Day),
                              Unsigned(time.m_u32Hour), Unsigned(time.m_u32Minute), Unsigned(time.m_u32Second),
                              Unsigned(time.m_u32Millisecond), Unsigned(time.m_u32Microsecond)})
{
}

const char* CUnpackedTime::COutOfRange::GetMessageTemplate() const
{
    return "CUnpackedTime out of range (year %1, month %2, day %3, hour %4, minute %5, second %6, "
           "millisecond %7, microsecond %8)";
}

// This is 0001-01-01T00:00:00, the origin of CTime, so a default object passes CheckFields.
CUnpackedTime::CUnpackedTime() : CUnpackedTime(ePrecisionSeconds, 1, 1, 1) {}

// Nothing is checked here: bad fields show up only when the object is packed or formatted.
CUnpackedTime::CUnpackedTime(EPrecision ePrecision, int32_t i32Year, uint32_t u32Month, uint32_t u32Day,
                             uint32_t u32Hour, uint32_t u32Minute, uint32_t u32Second, uint32_t u32Millisecond,
                             uint32_t u32Microsecond)
    : m_ePrecision(ePrecision),
      m_i32Year(i32Year),
      m_u32Month(u32Month),
      m_u32Day(u32Day),
      m_u32Hour(u32Hour),
      m_u32Minute(u32Minute),
      m_u32Second(u32Second),
      m_u32Millisecond(u32Millisecond),
      m_u32Microsecond(u32Microsecond),
      m_u32DayOfYear(0),
      m_u32DayOfWeek(0)
{
}

void CUnpackedTime::CheckFields() const
{
    // Second 60 is refused, so leap seconds cannot be expressed. 30 February passes here and is
    // caught by the CTime constructor.
    if (m_i32Year < 1 || m_i32Year > 9999 || m_u32Month < 1 || m_u32Month > 12 || m_u32Day < 1 || m_u32Day > 31 ||
        m_u32Hour > 23 || m_u32Minute > 59 || m_u32Second > 59 || m_u32Millisecond > 999 || m_u32Microsecond > 999)
        throw COutOfRange(__FILE__, __LINE__, *this);
}

uint32_t CUnpackedTime::Format(char* szOutput) const
{
    // Both checks run before the first character is written, so on a throw szOutput is untouched.
    CheckFields();
    if (m_ePrecision != ePrecisionSeconds && m_ePrecision != ePrecisionMilliseconds &&
        m_ePrecision != ePrecisionMicroseconds)
        throw CTimePrecisionInvalid(__FILE__, __LINE__, m_ePrecision);

    char* p = szOutput;
    p = WriteDigits(p, static_cast<uint32_t>(m_i32Year), 4);
    *p++ = '-';
    p = WriteDigits(p, m_u32Month, 2);
    *p++ = '-';
    p = WriteDigits(p, m_u32Day, 2);
    *p++ = 'T';
    p = WriteDigits(p, m_u32Hour, 2);
    *p++ = ':';
    p = WriteDigits(p, m_u32Minute, 2);
    *p++ = ':';
    p = WriteDigits(p, m_u32Second, 2);
    if (m_ePrecision != ePrecisionSeconds)
    {
        *p++ = '.';
        p = WriteDigits(p, m_u32Millisecond, 3);
        if (m_ePrecision == ePrecisionMicroseconds)
            p = WriteDigits(p, m_u32Microsecond, 3);
    }
    *p++ = 'Z';
    // 19 characters up to the seconds plus Z make 20; .mmm adds 4 and uuu 3 more, 27 in all, which
    // the caller's buffer must hold.
    return static_cast<uint32_t>(p - szOutput);
}

std::string CUnpackedTime::ToString() const
{
    char szText[cuMaxTextLength + 1];
    const uint32_t uLength = Format(szText);
    return std::string(szText, uLength);
}

std::ostream& operator<<(std::ostream& os, const CUnpackedTime& time)
{
    return os << time.ToString();
}

} // namespace BSL
