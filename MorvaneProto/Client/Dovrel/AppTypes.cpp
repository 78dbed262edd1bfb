/*
 * Checks a catalogue's folder name and turns its cache limits into the sizes the client offers and
 * uses. OfferedCacheLimits is the one place where limits are rounded and widened; the default and
 * smallest sizes and TApp's size accessors go through it, so they agree. Nothing here keeps state,
 * and limits it refuses give 0 or false.
 */
#include "MorvaneProto/Client/Dovrel/AppTypes.h"

#include <cctype>
#include <cstring>

namespace Zarn {

bool IsPlainFolderName(const std::string& sName)
{
    if (sName.empty() || sName.size() > 200 || sName == "." || sName == "..")
        return false;
    for (char c : sName)
    {
        // Without the cast a char above 0x7F could be negative and count as a control character.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::strchr("\\/:*?\"<>|", c))
            return false;
    }
    const char cLast = sName[sName.size() - 1];
    if (cLast == '.' || cLast == ' ')
        return false;

    // Device names are refused with any extension ("nul.txt" is the device too).
    std::string sStem = sName.substr(0, sName.find('.'));
    // "nul .txt" leaves "nul " here, which is the device as well.
    while (!sStem.empty() && sStem[sStem.size() - 1] == ' ')
        sStem.erase(sStem.size() - 1);
    for (char& c : sStem)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    static const char* const aszDevices[] = { "CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$" };
    for (const char* szDevice : aszDevices)
        if (sStem == szDevice)
            return false;
    if (sStem.size() == 4 && (sStem.compare(0, 3, "COM") == 0 || sStem.compare(0, 3, "LPT") == 0) &&
        sStem[3] >= '0' && sStem[3] <= '9')
        return false;
    return true;
}

bool OfferedCacheLimits(uint32_t uMinMB, uint32_t uMaxMB, uint32_t* puMinMB, uint32_t* puMaxMB)
{
    *puMinMB = *puMaxMB = 0;
    if (uMaxMB == 0 || uMinMB > uMaxMB)
        return false;
    const uint32_t cuGap = 16;
    const uint32_t uLargest = TApp::cuLargestCacheFileSizeMB;
    uint32_t uMin = TApp::ClampCacheFileSizeMB(uMinMB < 8 ? 8 : uMinMB);
    // 4088 is itself a multiple of 8, so rounding up cannot pass the clamp. Limits 10 and 100 give
    // 16 and 96.
    uMin = (uMin + 7) / 8 * 8;
    uint32_t uMax = TApp::ClampCacheFileSizeMB(uMaxMB) / 8 * 8;
    if (uMax < uMin + cuGap)
    {
        // Limits 4085 and 4090 both become 4088, so the minimum moves down to 4072 and the maximum
        // stays at the largest size. Limits 50 and 60 become 56 and 72.
        if (uMin > uLargest - cuGap)
            uMin = uLargest - cuGap;
        uMax = uMin + cuGap;
    }
    *puMinMB = uMin;
    *puMaxMB = uMax;
    return true;
}

uint32_t DefaultCacheSizeMB(uint32_t uMinMB, uint32_t uMaxMB)
{
    uint32_t uMin = 0, uMax = 0;
    if (!OfferedCacheLimits(uMinMB, uMaxMB, &uMin, &uMax))
        return 0;
    if (uMaxMB >= uMax)
        return uMax;
    // The server's maximum bounds the file as made, whatever steps the dialog can show.
    if (uMaxMB <= uMin)
        return uMaxMB;
    // A size between two of the slider's steps would show at the lower one.
    const uint32_t uStep = (uMax - uMin) / TApp::cuCacheSizeSteps;
    // Limits 50 and 61 are offered as 56 and 72 in steps of 2, so 61 gives 56 + 5 / 2 * 2 = 60.
    // The gap of at least 16 keeps uStep from being 0.
    return uMin + (uMaxMB - uMin) / uStep * uStep;
}

uint32_t SmallestCacheSizeMB(uint32_t uMinMB, uint32_t uMaxMB)
{
    uint32_t uMin = 0, uMax = 0;
    if (!OfferedCacheLimits(uMinMB, uMaxMB, &uMin, &uMax))
        return 0;
    // Limits 50 and 52 are offered from 56 upwards, so the answer is 52.
    return uMaxMB < uMin ? uMaxMB : uMin;
}

uint32_t TApp::GetMinCacheFileSizeMB() const
{
    uint32_t uMin = 0, uMax = 0;
    OfferedCacheLimits(MinCacheFileSizeMB, MaxCacheFileSizeMB, &uMin, &uMax);
    return uMin;
}

uint32_t TApp::GetMaxCacheFileSizeMB() const
{
    uint32_t uMin = 0, uMax = 0;
    OfferedCacheLimits(MinCacheFileSizeMB, MaxCacheFileSizeMB, &uMin, &uMax);
    return uMax;
}

uint32_t TApp::GetDefaultCacheFileSizeMB() const
{
    return DefaultCacheSizeMB(MinCacheFileSizeMB, MaxCacheFileSizeMB);
}

uint32_t TApp::GetSmallestCacheFileSizeMB() const
{
    return SmallestCacheSizeMB(MinCacheFileSizeMB, MaxCacheFileSizeMB);
}

bool TApp::HasUsableCacheLimits() const
{
    uint32_t uMin = 0, uMax = 0;
    return OfferedCacheLimits(MinCacheFileSizeMB, MaxCacheFileSizeMB, &uMin, &uMax);
}

} // namespace Zarn
