// Plain values that the client application hands to the cache code: an application with its
// launch options, and a callback record. Built from the content description record by the
// account facade, copied freely, never written back.
#pragma once

#include "MorvaneProto/Common/Inc/AppLaunchOption.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zarn {

struct TApp
{
    uint32_t AppId = 0;
    std::string Name;
    uint32_t CurVersionId = 0;
    std::string CurVersionLabel;
    // The application's folder below the cache root; the catalogue gives it, so it is
    // checked before it becomes part of a path (IsPlainFolderName).
    std::string InstallDirName;
    // The catalogue's limits as given; read them through the clamped accessors below.
    uint32_t MinCacheFileSizeMB = 0;
    uint32_t MaxCacheFileSizeMB = 0;
    uint32_t OnFirstLaunch = 0xFFFFFFFF;
    bool IsBandwidthGreedy = false;
    std::vector<TAppLaunchOption> LaunchOptions;

    uint32_t GetAppId() const { return AppId; }
    const std::string& GetName() const { return Name; }

    // The largest cache file in whole megabytes whose size in bytes still fits the file's
    // 32-bit size word, kept a multiple of 8 as the size dialog's steps need.
    static const uint32_t cuLargestCacheFileSizeMB = 4088;
    // The steps of the size dialog's slider between the offered limits.
    static const uint32_t cuCacheSizeSteps = 8;
    // The limits the cache size dialog offers for the catalogue's (OfferedCacheLimits); both 0
    // when the catalogue's give nothing to offer (HasUsableCacheLimits is false).
    uint32_t GetMinCacheFileSizeMB() const;
    uint32_t GetMaxCacheFileSizeMB() const;
    bool HasUsableCacheLimits() const;
    // The size a new cache file gets unless the user picks another (DefaultCacheSizeMB); 0 when
    // HasUsableCacheLimits is false.
    uint32_t GetDefaultCacheFileSizeMB() const;
    // The size a new cache file gets where the disk has no room for the default one
    // (SmallestCacheSizeMB); 0 when HasUsableCacheLimits is false.
    uint32_t GetSmallestCacheFileSizeMB() const;
    static uint32_t ClampCacheFileSizeMB(uint32_t uSizeMB)
    {
        return uSizeMB > cuLargestCacheFileSizeMB ? cuLargestCacheFileSizeMB : uSizeMB;
    }
};

// True when the text is one plain folder name: not empty, not "." or "..", no separator,
// drive colon, wildcard, control character or other character Windows refuses in a name,
// no trailing dot or blank, and not a device name such as "CON" or "LPT1".
bool IsPlainFolderName(const std::string& sName);

// The cache limits that the size dialog can offer for the catalogue's: multiples of 8 MB inside
// them (the minimum rounded up, at least 8; the maximum rounded down, at most the largest size
// whose bytes fit 32 bits), and at least 16 MB apart, so that the slider's eight steps are whole
// megabytes of 2 or more (limits closer than that are widened upwards, or downwards at the
// largest size). False, with both 0, when there is nothing to offer: no maximum, or a minimum
// above the maximum.
bool OfferedCacheLimits(uint32_t uMinMB, uint32_t uMaxMB, uint32_t* puMinMB, uint32_t* puMaxMB);

// The size the catalogue's limits give a new cache unless the user picks another: the largest of
// the size dialog's steps over the offered limits that is not above the catalogue's maximum, so
// the offered maximum itself whenever the limits were not widened. Limits widened past a small
// maximum would otherwise give a file larger than the server asks for; where not even the
// offered minimum is that small, the catalogue's maximum itself (the maximum bounds the whole
// file, its tables included). 0 when nothing is offered.
uint32_t DefaultCacheSizeMB(uint32_t uMinMB, uint32_t uMaxMB);

// The smallest size the client makes a new cache at for the catalogue's limits: the offered
// minimum, or the catalogue's maximum where that is smaller. 0 when nothing is offered.
uint32_t SmallestCacheSizeMB(uint32_t uMinMB, uint32_t uMaxMB);

// A plain function and its opaque value; invoked as m_pf(m_pContext, argument), skipped
// when m_pf is null.
struct TCallbackInfo
{
    typedef void (*PFNCallback)(void* pContext, uint32_t uArg);
    PFNCallback m_pf = nullptr;
    void* m_pContext = nullptr;

    void Invoke(uint32_t uArg) const
    {
        if (m_pf)
            m_pf(m_pContext, uArg);
    }
};

} // namespace Zarn
