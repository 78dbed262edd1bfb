#include "MorvaneProto/Client/Src/CacheStorage.h"

#include <windows.h>

#include <cerrno>

namespace Zarn {

namespace {

const uint64_t cu64OneGiB = 0x40000000u;

// The cache's read and write failures report errno; the system speaks Windows errors, so
// each failure leaves both.
void SetErrnoFromLastError()
{
    switch (GetLastError())
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        errno = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        errno = EACCES;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        errno = ENOSPC;
        break;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
        errno = EINVAL;
        break;
    case ERROR_INVALID_HANDLE:
        errno = EBADF;
        break;
    default:
        errno = EIO;
        break;
    }
}

class CSystemCacheFile : public ICacheFile
{
public:
    explicit CSystemCacheFile(HANDLE hFile) : m_hFile(hFile), m_bError(false) {}

    ~CSystemCacheFile() override { Close(); }

    uint32_t Read(void* pBuf, uint32_t uLen) override
    {
        // ReadFile moves at most what a DWORD counts; the cache never asks for more at once.
        DWORD dwDone = 0;
        if (!ReadFile(m_hFile, pBuf, uLen, &dwDone, nullptr))
            return Fail(dwDone);
        if (dwDone < uLen)
            errno = 0;
        return dwDone;
    }

    uint32_t Write(const void* pBuf, uint32_t uLen) override
    {
        DWORD dwDone = 0;
        if (!WriteFile(m_hFile, pBuf, uLen, &dwDone, nullptr))
            return Fail(dwDone);
        if (dwDone < uLen)
        {
            errno = ENOSPC;
            m_bError = true;
        }
        return dwDone;
    }

    bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override
    {
        LARGE_INTEGER liDistance;
        liDistance.QuadPart = nDistance;
        if (SetFilePointerEx(m_hFile, liDistance, nullptr, eOrigin == eFromStart ? FILE_BEGIN : FILE_CURRENT))
            return true;
        Fail(0);
        return false;
    }

    uint64_t GetPosition() const override
    {
        LARGE_INTEGER liZero;
        liZero.QuadPart = 0;
        LARGE_INTEGER liPosition;
        liPosition.QuadPart = 0;
        SetFilePointerEx(m_hFile, liZero, &liPosition, FILE_CURRENT);
        return static_cast<uint64_t>(liPosition.QuadPart);
    }

    // Writes go to the system as they are made; there is no buffer of our own to hand on.
    bool Flush() override { return m_hFile != INVALID_HANDLE_VALUE; }

    bool SetEndOfFile() override
    {
        if (::SetEndOfFile(m_hFile))
            return true;
        Fail(0);
        return false;
    }

    bool HasError() const override { return m_bError; }
    void ClearError() override { m_bError = false; }

    bool Close() override
    {
        if (m_hFile == INVALID_HANDLE_VALUE)
            return true;
        const BOOL bClosed = CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
        if (!bClosed)
        {
            SetErrnoFromLastError();
            m_bError = true;
        }
        return bClosed != FALSE;
    }

private:
    uint32_t Fail(DWORD dwDone)
    {
        SetErrnoFromLastError();
        m_bError = true;
        return dwDone;
    }

    HANDLE m_hFile;
    bool m_bError;
};

class CSystemCacheStorage : public ICacheStorage
{
public:
    std::unique_ptr<ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override
    {
        DWORD dwAccess = GENERIC_READ;
        DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
        DWORD dwDisposition = OPEN_EXISTING;
        if (eMode == eOpenUpdate)
        {
            dwAccess = GENERIC_READ | GENERIC_WRITE;
        }
        else if (eMode == eCreateExclusive)
        {
            dwAccess = GENERIC_WRITE;
            dwShare = 0;
            dwDisposition = OPEN_ALWAYS;
        }
        HANDLE hFile = CreateFileA(sPath.c_str(), dwAccess, dwShare, nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile == INVALID_HANDLE_VALUE)
        {
            SetErrnoFromLastError();
            return nullptr;
        }
        return std::unique_ptr<ICacheFile>(new CSystemCacheFile(hFile));
    }

    EPathKind GetPathKind(const std::string& sPath) override
    {
        const DWORD dwAttributes = GetFileAttributesA(sPath.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        {
            SetErrnoFromLastError();
            return eMissing;
        }
        return (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) ? eFolder : eRegularFile;
    }

    bool RemoveFile(const std::string& sPath) override
    {
        if (!DeleteFileA(sPath.c_str()))
        {
            SetErrnoFromLastError();
            return false;
        }
        return true;
    }

    bool MakeWritable(const std::string& sPath) override
    {
        const DWORD dwAttributes = GetFileAttributesA(sPath.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES ||
            !SetFileAttributesA(sPath.c_str(), dwAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)))
        {
            SetErrnoFromLastError();
            return false;
        }
        return true;
    }

    bool GetCreationTime(const std::string& sPath, uint32_t* puTime) override
    {
        WIN32_FILE_ATTRIBUTE_DATA Data;
        if (!GetFileAttributesExA(sPath.c_str(), GetFileExInfoStandard, &Data))
        {
            SetErrnoFromLastError();
            return false;
        }
        // 100-ns intervals since 1601 to seconds since 1970.
        const uint64_t u64Ticks =
            (static_cast<uint64_t>(Data.ftCreationTime.dwHighDateTime) << 32) | Data.ftCreationTime.dwLowDateTime;
        const uint64_t u64Seconds = u64Ticks / 10000000ULL;
        const uint64_t u64Epoch = 11644473600ULL;
        *puTime = u64Seconds > u64Epoch ? static_cast<uint32_t>(u64Seconds - u64Epoch) : 0;
        return true;
    }
};

} // namespace

ICacheStorage& ICacheStorage::System()
{
    static CSystemCacheStorage s_Storage;
    return s_Storage;
}

bool SeekCacheFile(ICacheFile* pFile, uint64_t u64Position)
{
    if (!pFile->Seek(static_cast<int32_t>(u64Position % cu64OneGiB), ICacheFile::eFromStart))
        return false;
    for (uint64_t u64Steps = u64Position / cu64OneGiB; u64Steps > 0; --u64Steps)
    {
        if (!pFile->Seek(static_cast<int32_t>(cu64OneGiB), ICacheFile::eFromCurrent))
            return false;
    }
    return true;
}

std::string GetCacheFilePath(const char* cszLocalBaseDir)
{
    return std::string(cszLocalBaseDir) + "\\zcache.zcf";
}

} // namespace Zarn
