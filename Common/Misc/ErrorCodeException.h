// The program's error exception: a message with the system error that caused it appended.
//
// The reading constructors take errno, GetLastError() or WSAGetLastError() themselves, so a
// thrower constructs the exception straight after the failing call. Registry, network and
// cache exceptions derive from it and add only their type.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace common {

class CErrorCodeException : public std::runtime_error
{
public:
    enum EErrorKind
    {
        eNoSystemError = 0,
        eErrnoError = 1,
        eWin32Error = 2,
        eWinSockError = 3
    };

    CErrorCodeException(const std::string& sMessage, uint32_t u32ErrorCode, EErrorKind eKind);
    CErrorCodeException(const std::string& sMessage, EErrorKind eKind);
    // For calls that return their error instead of setting the last error.
    CErrorCodeException(const std::string& sMessage, EErrorKind eKind, uint32_t u32SystemErrorNumber);

    ~CErrorCodeException() noexcept override;
    const char* what() const noexcept override;

    uint32_t GetErrorCode() const { return m_u32ErrorCode; }
    EErrorKind GetErrorKind() const { return m_eErrorKind; }
    uint32_t GetSystemErrorNumber() const { return m_u32SystemErrorNumber; }

    // The system's message for a Windows error code, without the line end the system gives it
    // (WithoutTrailingBlanks, SystemText.h): every message that quotes it goes on after it.
    static std::string GetWin32ErrorText(uint32_t u32Code);

private:
    void AppendSystemError(const char* szLabel, const std::string& sText);

    std::string m_sFullText;
    uint32_t m_u32ErrorCode;
    EErrorKind m_eErrorKind;
    uint32_t m_u32SystemErrorNumber;
};

} // namespace common

// A number in signed decimal as a default output stream writes it.
std::string ErrorNumberToString(int32_t nNumber);
