/*
 * Builds an exception whose text is the thrower's message with the system error appended. A
 * reading constructor fetches the number by the kind passed in, stores it, and AppendSystemError
 * then writes label, stored number and quoted text to m_sFullText. That string, not the base
 * class's shortened copy, is what callers get from what(). WithoutTrailingBlanks strips the line
 * end of Win32 texts before they are quoted.
 */
#include "Common/Misc/ErrorCodeException.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/SystemText.h"
#include "Common/Network/WinSockErrorText.h"

#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace {

// The standard runtime error keeps only the first 255 characters of its message; what()
// of the derived class returns the whole text.
std::string CutToBaseLength(const std::string& sMessage)
{
    return sMessage.size() > 255 ? sMessage.substr(0, 255) : sMessage;
}

} // namespace

std::string ErrorNumberToString(int32_t nNumber)
{
    std::ostringstream oss;
    oss << nNumber;
    return oss.str();
}

namespace common {

CErrorCodeException::CErrorCodeException(const std::string& sMessage, uint32_t u32ErrorCode, EErrorKind eKind)
    : std::runtime_error(CutToBaseLength(sMessage)),
      m_sFullText(sMessage),
      m_u32ErrorCode(u32ErrorCode),
      m_eErrorKind(eKind),
      m_u32SystemErrorNumber(0xFFFFFFFFu)
{
    // Each number is read before anything else can change it.
    switch (eKind)
    {
    // Nothing is read, so 0 is stored and the message stays as passed; an unknown kind keeps the
    // 0xFFFFFFFF set above.
    case eNoSystemError:
        m_u32SystemErrorNumber = 0;
        break;
    case eErrnoError:
    {
        const int nErrno = errno;
        m_u32SystemErrorNumber = static_cast<uint32_t>(nErrno);
        AppendSystemError(", errno ", strerror(nErrno));
        break;
    }
    case eWin32Error:
        m_u32SystemErrorNumber = GetLastError();
        AppendSystemError(", Win32 Error ", GetWin32ErrorText(m_u32SystemErrorNumber));
        break;
    case eWinSockError:
        m_u32SystemErrorNumber = static_cast<uint32_t>(WSAGetLastError());
        AppendSystemError(", WinSock Error ", GetWinSockErrorText(static_cast<int32_t>(m_u32SystemErrorNumber)));
        break;
    default:
        break;
    }
}

// The program's own error code is 0 here; the target constructor still reads the system error
// itself.
CErrorCodeException::CErrorCodeException(const std::string& sMessage, EErrorKind eKind)
    : CErrorCodeException(sMessage, 0u, eKind)
{
}

CErrorCodeException::CErrorCodeException(const std::string& sMessage, EErrorKind eKind, uint32_t u32SystemErrorNumber)
    : std::runtime_error(CutToBaseLength(sMessage)),
      m_sFullText(sMessage),
      m_u32ErrorCode(0),
      m_eErrorKind(eKind),
      m_u32SystemErrorNumber(u32SystemErrorNumber)
{
    switch (eKind)
    {
    // The number came from the caller, and for errno it is appended bare, as in ", errno 2",
    // without the quoted text that the reading constructor adds.
    case eErrnoError:
        m_sFullText += ", errno " + ErrorNumberToString(static_cast<int32_t>(u32SystemErrorNumber));
        break;
    case eWin32Error:
        AppendSystemError(", Win32 Error ", GetWin32ErrorText(u32SystemErrorNumber));
        break;
    case eWinSockError:
        AppendSystemError(", WinSock Error ", GetWinSockErrorText(static_cast<int32_t>(u32SystemErrorNumber)));
        break;
    default:
        break;
    }
}

CErrorCodeException::~CErrorCodeException() noexcept {}

const char* CErrorCodeException::what() const noexcept
{
    return m_sFullText.c_str();
}

void CErrorCodeException::AppendSystemError(const char* szLabel, const std::string& sText)
{
    // Reads m_u32SystemErrorNumber, so the number must be stored before this is called. For Win32
    // error 5 the suffix has the form , Win32 Error 5 "text".
    m_sFullText += szLabel;
    m_sFullText += ErrorNumberToString(static_cast<int32_t>(m_u32SystemErrorNumber));
    m_sFullText += " \"";
    m_sFullText += sText;
    m_sFullText += "\"";
}

std::string CErrorCodeException::GetWin32ErrorText(uint32_t u32Code)
{
    char szBuffer[256];
    const DWORD dwFmtRet = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, u32Code, 0, szBuffer, sizeof(szBuffer), nullptr);
    // FormatMessageA returns 0 when the code has no text or the text does not fit the 256 bytes.
    // The caller then gets a fallback naming the number, so the result is not empty.
    if (dwFmtRet == 0 || dwFmtRet >= sizeof(szBuffer))
    {
        DEBUG_ASSERT(dwFmtRet);
        return "Unknown error " + ErrorNumberToString(static_cast<int32_t>(u32Code));
    }
    const std::string sText = WithoutTrailingBlanks(std::string(szBuffer, dwFmtRet));
    return sText.empty() ? "Unknown error " + ErrorNumberToString(static_cast<int32_t>(u32Code)) : sText;
}

std::string WithoutTrailingBlanks(const std::string& sSystemText)
{
    std::string::size_type uEnd = sSystemText.size();
    // Stops at 0, so a text of nothing but blanks becomes empty.
    while (uEnd > 0 && (sSystemText[uEnd - 1] == '\r' || sSystemText[uEnd - 1] == '\n' ||
                        sSystemText[uEnd - 1] == ' ' || sSystemText[uEnd - 1] == '\t'))
        --uEnd;
    return sSystemText.substr(0, uEnd);
}

} // namespace common
