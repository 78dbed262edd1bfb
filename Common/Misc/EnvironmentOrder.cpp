/*
 * Finds where the name in an environment entry ends and compares two names given by pointer and
 * length, so neither needs a terminating zero.
 */
#include "Common/Misc/EnvironmentOrder.h"

#include <cstring>

namespace common {

namespace {

// Folding to lower case instead would put "_" and "[\]^`" before the letters, where the
// system puts them after.
unsigned char FoldToUpper(char ch)
{
    const unsigned char uch = static_cast<unsigned char>(ch);
    return uch >= 'a' && uch <= 'z' ? static_cast<unsigned char>(uch - ('a' - 'A')) : uch;
}

} // namespace

size_t EnvironmentNameLength(const char* pEntry, size_t uLength)
{
    // The search starts at the second character: in "=C:=C:\x" it skips the leading "=" and finds
    // the one at 3, so the name is "=C:". An entry of one character is all name.
    const void* pEquals = uLength > 1 ? std::memchr(pEntry + 1, '=', uLength - 1) : nullptr;
    return pEquals ? static_cast<size_t>(static_cast<const char*>(pEquals) - pEntry) : uLength;
}

int CompareEnvironmentNames(const char* pA, size_t uALength, const char* pB, size_t uBLength)
{
    const size_t uCommon = uALength < uBLength ? uALength : uBLength;
    for (size_t u = 0; u < uCommon; ++u)
    {
        const unsigned char a = FoldToUpper(pA[u]);
        const unsigned char b = FoldToUpper(pB[u]);
        if (a != b)
            return a < b ? -1 : 1;
    }
    return uALength == uBLength ? 0 : (uALength < uBLength ? -1 : 1);
}

} // namespace common
