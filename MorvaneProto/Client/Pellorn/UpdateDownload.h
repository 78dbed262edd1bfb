// Fetches the update package from the update host over HTTP with WinINet, into memory: nothing
// of it reaches the disk before its signature is checked. Every wait is bounded: connecting,
// each receive, and the download as a whole.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zarn {

class CUpdateDownloadException : public std::runtime_error
{
public:
    explicit CUpdateDownloadException(const std::string& sWhy) : std::runtime_error(sWhy) {}
};

struct TUpdateSource
{
    std::string sHost;    // a name or dotted address
    uint16_t u16Port = 80;
    std::string sPath;    // "/tavon/update/0/TavonUpdate.tup"
    uint32_t u32Channel = 0;
};

struct TDownloadLimits
{
    uint32_t uConnectTimeoutMs = 30000;
    uint32_t uReceiveTimeoutMs = 30000;
    uint32_t uWholeDownloadMs = 10 * 60 * 1000;
    uint32_t uMaxBytes = 64u * 1024 * 1024;
};

// The body of a 200 answer. Throws CUpdateDownloadException saying why otherwise: no
// connection, another status, more than uMaxBytes, fewer bytes than the answer announced, or
// out of time.
std::vector<uint8_t> DownloadUpdatePackage(const TUpdateSource& source, const TDownloadLimits& limits);

} // namespace Zarn
