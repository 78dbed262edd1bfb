// The cache's exception family. Every failure of a cache operation is one of these; callers
// tell them apart by class (the launcher turns several into messages of its own, the cache
// manager catches the base while it verifies a cache).
//
// Each class carries a fixed message and code; the system error named by the kind is read
// when the exception is constructed, so a thrower constructs it right after the failing call.
#pragma once

#include "Common/Misc/ErrorCodeException.h"

#include <cerrno>
#include <string>

namespace Zarn {

class CCacheException : public common::CErrorCodeException
{
public:
    CCacheException(const std::string& sMessage, uint32_t u32ErrorCode, EErrorKind eKind)
        : common::CErrorCodeException(sMessage, u32ErrorCode, eKind)
    {
    }
    ~CCacheException() noexcept override {}
};

class CCacheNotFoundException : public CCacheException
{
public:
    explicit CCacheNotFoundException(EErrorKind eKind = eNoSystemError) : CCacheException("Not Found in Cache", 9, eKind) {}
    ~CCacheNotFoundException() noexcept override {}
};

class CCacheOpenException : public CCacheException
{
public:
    // A new cache file that cannot be created reports the Win32 error instead.
    explicit CCacheOpenException(EErrorKind eKind = eErrnoError) : CCacheException("Cache Open Failed", 14, eKind) {}
    // With the words that say which file was refused and why.
    CCacheOpenException(EErrorKind eKind, const std::string& sRefusal)
        : CCacheException("Cache Open Failed: " + sRefusal, 14, eKind)
    {
    }
    ~CCacheOpenException() noexcept override {}
};

class CCacheMutexException : public CCacheException
{
public:
    CCacheMutexException() : CCacheException("Failed to aquire cache mutex", 14, eNoSystemError) {}
    ~CCacheMutexException() noexcept override {}
};

class CCacheReadException : public CCacheException
{
public:
    // A short answer of the content server is a read failure without a system error. A read
    // of the file that ended early without a system error (errno 0: the storage's sign that
    // the file ends there) is said to be a short read, never "errno 0".
    explicit CCacheReadException(EErrorKind eKind = eErrnoError)
        : CCacheReadException(eKind, eKind == eErrnoError && errno == 0)
    {
    }
    ~CCacheReadException() noexcept override {}

    bool IsShortRead() const { return m_bShortRead; }

private:
    CCacheReadException(EErrorKind eKind, bool bShortRead)
        : CCacheException(bShortRead ? "Cache Read Failure, short read: the cache file ends early" : "Cache Read Failure",
                          15, bShortRead ? eNoSystemError : eKind),
          m_bShortRead(bShortRead)
    {
    }

    bool m_bShortRead;
};

class CCacheCorruptionException : public CCacheException
{
public:
    CCacheCorruptionException() : CCacheException("Cache File Corrupted", 16, eNoSystemError) {}
    ~CCacheCorruptionException() noexcept override {}
};

class CCacheWriteException : public CCacheException
{
public:
    explicit CCacheWriteException(EErrorKind eKind) : CCacheException("Cache Write Failure", 17, eKind) {}
    ~CCacheWriteException() noexcept override {}
};

class CCacheInternalErrorException : public CCacheException
{
public:
    CCacheInternalErrorException() : CCacheException("Internal Cache Error", 19, eNoSystemError) {}
    ~CCacheInternalErrorException() noexcept override {}
};

class CCacheAppIdDoesNotMatchException : public CCacheException
{
public:
    CCacheAppIdDoesNotMatchException()
        : CCacheException("Cache file created for a different application", 20, eNoSystemError)
    {
    }
    ~CCacheAppIdDoesNotMatchException() noexcept override {}
};

class CCacheVersionException : public CCacheException
{
public:
    CCacheVersionException() : CCacheException("Cache version is incorrect", 21, eNoSystemError) {}
    ~CCacheVersionException() noexcept override {}
};

class CCacheFingerPrintDoesNotMatchException : public CCacheException
{
public:
    CCacheFingerPrintDoesNotMatchException()
        : CCacheException("Cache file does not match the current build of the server depot", 22, eNoSystemError)
    {
    }
    ~CCacheFingerPrintDoesNotMatchException() noexcept override {}
};

} // namespace Zarn
