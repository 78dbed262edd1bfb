/*
 * Formats a 32-bit number as decimal text and writes raw bytes to a stream as hexadecimal.
 */
#include "Common/Misc/NumberText.h"

#include "Common/Misc/Assert.h"

#include <iomanip>

std::string ToDecimalString(uint32_t u32Value)
{
    char szBuf[11];
    char* p = szBuf + sizeof(szBuf);
    // Digits are filled in from the end, 305 as 5, 0, 3; testing last makes 0 give "0".
    do
    {
        *--p = static_cast<char>('0' + u32Value % 10);
        u32Value /= 10;
    } while (u32Value != 0);
    return std::string(p, szBuf + sizeof(szBuf));
}

void WriteBinaryAsHex(const void* pData, uint32_t u32Length, std::ostream& os)
{
    ASSERT_PRE_CONDITION("Valid pData", pData);
    // Saved first because the loop changes both.
    const std::streamsize nWidth = os.width();
    const char cFill = os.fill();
    os << std::hex;
    if (pData != nullptr)
    {
        const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
        for (uint32_t i = 0; i < u32Length; ++i)
            os << std::setw(2) << std::setfill('0') << static_cast<unsigned>(pBytes[i]);
    }
    os << std::dec;
    os.width(nWidth);
    os.fill(cFill);
}
