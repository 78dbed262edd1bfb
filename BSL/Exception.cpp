/*
 * Stores where an error was raised and its arguments as text, and builds the message only when
 * GetText is called. Derived classes turn their values into text with Signed and Unsigned in their
 * constructors and supply the template; GetText then puts the stored arguments into the numbered
 * places.
 */
#include "BSL/Exception.h"

#include <utility>

namespace BSL {

// Only the pointer to the file name is kept, so the text must outlive the exception, as a literal
// from __FILE__ does.
CException::CException(const char* cszSourceFile, uint32_t u32SourceLine, std::vector<std::string> vecArguments)
    : m_cszSourceFile(cszSourceFile != nullptr ? cszSourceFile : ""),
      m_u32SourceLine(u32SourceLine),
      m_vecArguments(std::move(vecArguments))
{
}

CException::~CException() {}

std::string CException::Signed(int64_t i64Value)
{
    // Negating as unsigned also works for the smallest value: -9223372036854775808 has no positive
    // int64_t counterpart.
    if (i64Value < 0)
        return "-" + Unsigned(0 - static_cast<uint64_t>(i64Value));
    return Unsigned(static_cast<uint64_t>(i64Value));
}

std::string CException::Unsigned(uint64_t u64Value)
{
    char szDigits[24];
    char* p = szDigits + sizeof(szDigits);
    // Tests after the first digit, so 0 gives "0"; 20 digits at most fit the 24 characters.
    do
    {
        *--p = static_cast<char>('0' + u64Value % 10);
        u64Value /= 10;
    } while (u64Value != 0);
    return std::string(p, szDigits + sizeof(szDigits));
}

std::string CException::GetText(bool bWithSource, const char* cszTemplate) const
{
    std::string sText;
    if (bWithSource)
        sText = "[Source file " + std::string(m_cszSourceFile) + ", line " + Unsigned(m_u32SourceLine) + "] ";

    const std::string sTemplate = cszTemplate != nullptr ? cszTemplate : GetMessageTemplate();
    std::string sBody = sTemplate;
    std::string::size_type uPos = sBody.find('%');
    while (uPos != std::string::npos)
    {
        std::string::size_type uEnd = uPos + 1;
        uint64_t u64Number = 0;
        bool bTooLarge = false;
        while (uEnd < sBody.size() && sBody[uEnd] >= '0' && sBody[uEnd] <= '9')
        {
            if (u64Number > 100000000)
                bTooLarge = true;   // far beyond any argument count; keep counting digits only
            else
                u64Number = u64Number * 10 + static_cast<uint64_t>(sBody[uEnd] - '0');
            ++uEnd;
        }
        // A place that names no argument, such as a lone %, %0 or %3 with two arguments, stays in
        // the text and the search goes on behind it.
        std::string::size_type uNext = uEnd;
        if (uEnd == uPos + 1)
        {
            uNext = uPos + 1;
        }
        else if (!bTooLarge && u64Number >= 1 && u64Number <= m_vecArguments.size())
        {
            const std::string& sArgument = m_vecArguments[static_cast<size_t>(u64Number - 1)];
            sBody.replace(uPos, uEnd - uPos, sArgument);
            // Skips the inserted text, so a % inside an argument is not taken for a place.
            uNext = uPos + sArgument.size();
        }
        uPos = sBody.find('%', uNext);
    }
    return sText + sBody;
}

CTimePrecisionInvalid::CTimePrecisionInvalid(const char* cszSourceFile, uint32_t u32SourceLine, int32_t i32Precision)
    : CException(cszSourceFile, u32SourceLine, {Signed(i32Precision)})
{
}

const char* CTimePrecisionInvalid::GetMessageTemplate() const
{
    return "The specified time precision is invalid (%1)";
}

} // namespace BSL
