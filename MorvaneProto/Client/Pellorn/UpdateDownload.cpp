/*
 * Makes one HTTP GET through WinINet and returns the body from memory. Session, connection and
 * request are opened in that order, each from the one before, and wrapper objects close them on
 * every way out. The size limit is applied twice, to the announced length before memory is
 * reserved and to the bytes that really arrive. Failed calls and unacceptable answers end in
 * CUpdateDownloadException, so a caller gets a whole body or none.
 */
#include "MorvaneProto/Client/Pellorn/UpdateDownload.h"

#include <windows.h>
#include <wininet.h>

#include <algorithm>

namespace Zarn {

namespace {

// Owns one WinINet handle. Locals are destroyed in reverse order, so the request closes before its
// connection and the connection before the session. Copying is deleted because two owners would
// close the same handle twice.
class CInternetHandle
{
public:
    explicit CInternetHandle(HINTERNET h) : m_h(h) {}
    ~CInternetHandle()
    {
        if (m_h != nullptr)
            InternetCloseHandle(m_h);
    }
    HINTERNET Get() const { return m_h; }

private:
    CInternetHandle(const CInternetHandle&) = delete;
    CInternetHandle& operator=(const CInternetHandle&) = delete;
    HINTERNET m_h;
};

std::string Where(const TUpdateSource& source)
{
    return "http://" + source.sHost + ":" + std::to_string(source.u16Port) + source.sPath;
}

// Reads the thread's last error, so it has to be called before another Windows call replaces it.
[[noreturn]] void ThrowInternetError(const std::string& sWhat)
{
    throw CUpdateDownloadException(sWhat + " (WinINet error " + std::to_string(GetLastError()) + ")");
}

} // namespace

std::vector<uint8_t> DownloadUpdatePackage(const TUpdateSource& source, const TDownloadLimits& limits)
{
    // Taken before anything is opened, so connecting and sending count towards the whole
    // download's time.
    const DWORD dwStart = GetTickCount();
    // Direct: the package is checked by its signature, not by the way it came, and a proxy
    // setting must not send a loopback or intranet update host elsewhere.
    CInternetHandle internet(InternetOpenA("Pellorn", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    if (internet.Get() == nullptr)
        ThrowInternetError("WinINet could not be opened");
    // InternetSetOptionA takes a pointer to a writable DWORD, hence the copies. Sending shares the
    // receive limit.
    DWORD dwConnect = limits.uConnectTimeoutMs, dwReceive = limits.uReceiveTimeoutMs;
    InternetSetOptionA(internet.Get(), INTERNET_OPTION_CONNECT_TIMEOUT, &dwConnect, sizeof(dwConnect));
    InternetSetOptionA(internet.Get(), INTERNET_OPTION_SEND_TIMEOUT, &dwReceive, sizeof(dwReceive));
    InternetSetOptionA(internet.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &dwReceive, sizeof(dwReceive));

    CInternetHandle connection(InternetConnectA(internet.Get(), source.sHost.c_str(), source.u16Port, nullptr, nullptr,
                                                INTERNET_SERVICE_HTTP, 0, 0));
    if (connection.Get() == nullptr)
        ThrowInternetError("The update host " + source.sHost + " could not be reached");
    const char* aszAccept[] = {"application/octet-stream", nullptr};
    // No cache, cookies, user interface or redirection: one answer from the host we were given.
    const DWORD dwFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_PRAGMA_NOCACHE |
                          INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_AUTO_REDIRECT;
    CInternetHandle request(
        HttpOpenRequestA(connection.Get(), "GET", source.sPath.c_str(), nullptr, nullptr, aszAccept, dwFlags, 0));
    if (request.Get() == nullptr)
        ThrowInternetError("The request for " + Where(source) + " could not be made");
    // Set again on the request itself: Wine's WinINet does not pass the session's time-outs on
    // to its requests, and a read then waits for as long as the server keeps still.
    InternetSetOptionA(request.Get(), INTERNET_OPTION_CONNECT_TIMEOUT, &dwConnect, sizeof(dwConnect));
    InternetSetOptionA(request.Get(), INTERNET_OPTION_SEND_TIMEOUT, &dwReceive, sizeof(dwReceive));
    InternetSetOptionA(request.Get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &dwReceive, sizeof(dwReceive));
    if (!HttpSendRequestA(request.Get(), nullptr, 0, nullptr, 0))
        ThrowInternetError("The update package could not be fetched from " + Where(source));

    // HttpSendRequestA succeeds for whatever status the server answers, so the status is fetched
    // separately; HTTP_QUERY_FLAG_NUMBER delivers it as a DWORD instead of text.
    DWORD dwStatus = 0, dwSize = sizeof(dwStatus), dwIndex = 0;
    if (!HttpQueryInfoA(request.Get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &dwStatus, &dwSize, &dwIndex))
        ThrowInternetError("The update host's answer has no status");
    // With redirection turned off, a 302 arrives here as itself and is refused like an error.
    if (dwStatus != 200)
        throw CUpdateDownloadException("The update host answered " + Where(source) + " with HTTP status " +
                                       std::to_string(dwStatus));

    // The announced length is read as text into 64 bits: a length past 4 GiB is not cut down
    // to one that passes the checks.
    bool bHasLength = false;
    uint64_t u64Length = 0;
    char szLength[32] = "";
    // The size goes in as the buffer's capacity and comes back as the text's length, so it is set
    // anew for each query, as is the header index.
    dwSize = sizeof(szLength);
    dwIndex = 0;
    // An answer without this header is accepted: bHasLength stays false and only the limit on
    // received bytes applies.
    if (HttpQueryInfoA(request.Get(), HTTP_QUERY_CONTENT_LENGTH, szLength, &dwSize, &dwIndex))
    {
        bHasLength = true;
        const std::string sLength(szLength, std::min<size_t>(dwSize, sizeof(szLength) - 1));
        if (sLength.empty() || sLength.find_first_not_of("0123456789") != std::string::npos)
            throw CUpdateDownloadException("The update host announced a length that is not a number: " + sLength);
        // With the default limit of 67108864, "67108865" passes as 6710886 after seven digits and
        // is refused at the eighth.
        for (char ch : sLength)
        {
            u64Length = u64Length * 10 + static_cast<uint64_t>(ch - '0');
            // Checked at every digit, so the number never wraps.
            if (u64Length > limits.uMaxBytes)
                throw CUpdateDownloadException("The update package is larger than " +
                                               std::to_string(limits.uMaxBytes) + " bytes");
        }
    }
    else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
        throw CUpdateDownloadException("The update package is larger than " + std::to_string(limits.uMaxBytes) +
                                       " bytes");

    std::vector<uint8_t> vecBytes;
    // The length is at most uMaxBytes here, so an answer cannot make this reserve more than the
    // limit.
    if (bHasLength)
        vecBytes.reserve(static_cast<size_t>(u64Length));
    uint8_t au8Chunk[16384];
    for (;;)
    {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to
        // 0x00000100 is 0x200, or 512 ms. The check runs between reads and does not interrupt one
        // that is waiting.
        if (GetTickCount() - dwStart >= limits.uWholeDownloadMs)
            throw CUpdateDownloadException("The download of the update package took longer than " +
                                           std::to_string(limits.uWholeDownloadMs / 1000) + " seconds");
        DWORD dwRead = 0;
        if (!InternetReadFile(request.Get(), au8Chunk, sizeof(au8Chunk), &dwRead))
            ThrowInternetError("The download of the update package broke off after " +
                               std::to_string(vecBytes.size()) + " bytes");
        // A successful read of zero bytes marks the end of the body.
        if (dwRead == 0)
            break;
        // The vector never holds more than uMaxBytes, so the subtraction cannot go below zero.
        // With a limit of 100 and 90 bytes held, a read of 16 exceeds the remaining 10 and throws;
        // a body of exactly 100 passes.
        if (dwRead > limits.uMaxBytes - vecBytes.size())
            throw CUpdateDownloadException("The update package is larger than " + std::to_string(limits.uMaxBytes) +
                                           " bytes");
        vecBytes.insert(vecBytes.end(), au8Chunk, au8Chunk + dwRead);
    }
    // A connection that closes early can look like a normal end, so the count is compared with the
    // announced length.
    if (bHasLength && static_cast<uint64_t>(vecBytes.size()) != u64Length)
        throw CUpdateDownloadException("The download of the update package was cut short: " +
                                       std::to_string(vecBytes.size()) + " of " + std::to_string(u64Length) + " bytes");
    return vecBytes;
}

} // namespace Zarn
