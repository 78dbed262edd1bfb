// The registry's exception family. Callers that must survive any registry error catch
// registry::CException; the others add only their type.
#pragma once

#include "Common/Misc/ErrorCodeException.h"

#include <string>

namespace registry {

class CException : public common::CErrorCodeException
{
public:
    CException(const std::string& sMessage, EErrorKind eKind) : common::CErrorCodeException(sMessage, eKind) {}
    CException(const std::string& sMessage, EErrorKind eKind, uint32_t u32SystemErrorNumber)
        : common::CErrorCodeException(sMessage, eKind, u32SystemErrorNumber)
    {
    }
};

// A blob registry file stayed held by another process until the wait ran out.
class CInUseException : public CException
{
public:
    CInUseException() : CException("The registry is in use by another process, timeout expired", eNoSystemError) {}
};

class CBlobException : public CException
{
public:
    explicit CBlobException(const std::string& sMessage, EErrorKind eKind = eNoSystemError)
        : CException(sMessage, eKind)
    {
    }
};

// A blob registry file whose image, or whose key tree, fails the checks made when it is read:
// the one failure that shows a file to be damaged. Failures to open, read or write a file are
// plain CBlobException errors and say nothing about its contents.
class CDamagedFileException : public CBlobException
{
public:
    explicit CDamagedFileException(const std::string& sMessage) : CBlobException(sMessage) {}
};

class CTypeMismatchException : public CException
{
public:
    CTypeMismatchException(const std::string& sValueName, const std::string& sExpectedType,
                           const std::string& sActualType)
        : CException("Type mismatch on value \"" + sValueName + "\", expected " + sExpectedType + " but got " +
                         sActualType,
                     eNoSystemError)
    {
    }
};

class CValueDoesNotExistException : public CException
{
public:
    CValueDoesNotExistException(const std::string& sKeyName, const std::string& sValueName)
        : CException("Value \"" + sKeyName + "\\" + sValueName + "\" does not exist", eNoSystemError)
    {
    }
};

class CWin32Exception : public CException
{
public:
    // A Windows registry call failed with this result (0 when no call's result applies).
    CWin32Exception(uint32_t u32Win32ErrorNumber, const std::string& sMessage)
        : CException(sMessage, eWin32Error, u32Win32ErrorNumber)
    {
    }
    CWin32Exception(const std::string& sMessage, EErrorKind eKind) : CException(sMessage, eKind) {}
    CWin32Exception(const std::string& sMessage, EErrorKind eKind, uint32_t u32SystemErrorNumber)
        : CException(sMessage, eKind, u32SystemErrorNumber)
    {
    }
};

} // namespace registry
