#include "MorvaneProto/Client/Src/CacheStorage.h"

#include "MorvaneProto/Client/Src/CheckedFile.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>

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
    case cdwLinkRefused:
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

// The file keeps its own position: a read that follows the one before, or a write after its
// seek, needs no call to move it (every call is a round trip to the wineserver under Wine,
// and costs about a tenth of a 64 KiB read from the system's cache). Only this object moves
// its handle's position, so what it knows stays true until a call fails.
class CSystemCacheFile : public ICacheFile
{
public:
    explicit CSystemCacheFile(HANDLE hFile) : m_hFile(hFile), m_bError(false), m_bPositionKnown(true), m_u64Position(0)
    {
    }

    ~CSystemCacheFile() override { Close(); }

    uint32_t Read(void* pBuf, uint32_t uLen) override
    {
        // ReadFile moves at most what a DWORD counts; the cache never asks for more at once.
        DWORD dwDone = 0;
        if (!ReadFile(m_hFile, pBuf, uLen, &dwDone, nullptr))
        {
            m_bPositionKnown = false;
            return Fail(dwDone);
        }
        m_u64Position += dwDone;
        if (dwDone < uLen)
            errno = 0;
        return dwDone;
    }

    uint32_t Write(const void* pBuf, uint32_t uLen) override
    {
        DWORD dwDone = 0;
        if (!WriteFile(m_hFile, pBuf, uLen, &dwDone, nullptr))
        {
            m_bPositionKnown = false;
            return Fail(dwDone);
        }
        m_u64Position += dwDone;
        if (dwDone < uLen)
        {
            errno = ENOSPC;
            m_bError = true;
        }
        return dwDone;
    }

    bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override
    {
        if (m_bPositionKnown)
        {
            const int64_t n64Target = (eOrigin == eFromStart ? 0 : static_cast<int64_t>(m_u64Position)) + nDistance;
            if (n64Target >= 0)
                return MoveTo(static_cast<uint64_t>(n64Target));
        }
        LARGE_INTEGER liDistance;
        liDistance.QuadPart = nDistance;
        return Move(liDistance, eOrigin == eFromStart ? FILE_BEGIN : FILE_CURRENT);
    }

    // One move: the system's call takes a 64-bit position.
    bool SeekTo(uint64_t u64Position) override
    {
        if (u64Position > static_cast<uint64_t>(INT64_MAX))
            return ICacheFile::SeekTo(u64Position);
        return MoveTo(u64Position);
    }

    uint64_t GetPosition() const override
    {
        if (!m_bPositionKnown)
        {
            LARGE_INTEGER liZero;
            liZero.QuadPart = 0;
            LARGE_INTEGER liPosition;
            liPosition.QuadPart = 0;
            if (!SetFilePointerEx(m_hFile, liZero, &liPosition, FILE_CURRENT))
                return 0;
            m_u64Position = static_cast<uint64_t>(liPosition.QuadPart);
            m_bPositionKnown = true;
        }
        return m_u64Position;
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
        m_bPositionKnown = false;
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

    bool MoveTo(uint64_t u64Position)
    {
        if (m_bPositionKnown && u64Position == m_u64Position)
            return true;
        LARGE_INTEGER liPosition;
        liPosition.QuadPart = static_cast<LONGLONG>(u64Position);
        return Move(liPosition, FILE_BEGIN);
    }

    bool Move(LARGE_INTEGER liDistance, DWORD dwMethod)
    {
        LARGE_INTEGER liNew;
        liNew.QuadPart = 0;
        if (!SetFilePointerEx(m_hFile, liDistance, &liNew, dwMethod))
        {
            m_bPositionKnown = false;
            Fail(0);
            return false;
        }
        m_u64Position = static_cast<uint64_t>(liNew.QuadPart);
        m_bPositionKnown = true;
        return true;
    }

    HANDLE m_hFile;
    bool m_bError;
    mutable bool m_bPositionKnown;
    mutable uint64_t m_u64Position;
};

// The system's file of a checked handle, or nothing with errno and the last error set.
std::unique_ptr<ICacheFile> SystemFile(HANDLE hFile)
{
    if (hFile == INVALID_HANDLE_VALUE)
    {
        SetErrnoFromLastError();
        return nullptr;
    }
    return std::unique_ptr<ICacheFile>(new CSystemCacheFile(hFile));
}

void CheckedOpenOf(ICacheStorage::EOpenMode eMode, DWORD* pdwAccess, DWORD* pdwShare, ECheckedOpen* peHow)
{
    *pdwAccess = GENERIC_READ;
    *pdwShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
    *peHow = eCheckedOpenExisting;
    if (eMode == ICacheStorage::eOpenUpdate)
    {
        *pdwAccess = GENERIC_READ | GENERIC_WRITE;
    }
    else if (eMode == ICacheStorage::eCreateExclusive)
    {
        *pdwAccess = GENERIC_WRITE;
        *pdwShare = 0;
        *peHow = eCheckedCreateOrOpen;
    }
}

bool CreationTimeOf(HANDLE hFile, uint32_t* puTime)
{
    FILE_BASIC_INFO Basic;
    const bool bRead = ::GetFileInformationByHandleEx(hFile, FileBasicInfo, &Basic, sizeof Basic) != FALSE;
    if (!bRead)
    {
        SetErrnoFromLastError();
        return false;
    }
    // 100-ns intervals since 1601 to seconds since 1970.
    const uint64_t u64Seconds = static_cast<uint64_t>(Basic.CreationTime.QuadPart) / 10000000ULL;
    const uint64_t u64Epoch = 11644473600ULL;
    *puTime = u64Seconds > u64Epoch ? static_cast<uint32_t>(u64Seconds - u64Epoch) : 0;
    return true;
}

// A folder held by the system for as long as an opened cache lives: every name is opened
// relative to the held object, and only while that object is still what its parent lists
// under its name.
class CSystemCacheFolder : public ICacheStorage::IFolder
{
public:
    explicit CSystemCacheFolder(const std::string& sFolder) : m_pHeld(HoldCheckedFolder(sFolder)) {}

    const std::string& Path() const override { return HeldFolderPath(m_pHeld); }

    std::unique_ptr<ICacheFile> Open(const std::string& sName, ICacheStorage::EOpenMode eMode) override
    {
        DWORD dwAccess = 0;
        DWORD dwShare = 0;
        ECheckedOpen eHow = eCheckedOpenExisting;
        CheckedOpenOf(eMode, &dwAccess, &dwShare, &eHow);
        return SystemFile(OpenCheckedFile(m_pHeld, sName, dwAccess, dwShare, eHow));
    }

    ICacheStorage::EPathKind GetPathKind(const std::string& sName) override
    {
        switch (CheckedKind(m_pHeld, sName))
        {
        case eCheckedFile:
        case eCheckedRefused:
            return ICacheStorage::eRegularFile;
        case eCheckedFolder:
            return ICacheStorage::eFolder;
        default:
            errno = ENOENT;
            return ICacheStorage::eMissing;
        }
    }

    bool RemoveFile(const std::string& sName) override
    {
        if (DeleteCheckedFile(m_pHeld, sName))
            return true;
        SetErrnoFromLastError();
        return false;
    }

    bool GetCreationTime(const std::string& sName, uint32_t* puTime) override
    {
        const HANDLE hFile = OpenCheckedFile(m_pHeld, sName, FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             eCheckedOpenExisting);
        if (hFile == INVALID_HANDLE_VALUE)
        {
            SetErrnoFromLastError();
            return false;
        }
        const bool bRead = CreationTimeOf(hFile, puTime);
        ::CloseHandle(hFile);
        return bRead;
    }

    bool IsInPlace() override
    {
        if (IsHeldFolderInPlace(m_pHeld))
            return true;
        SetErrnoFromLastError();
        return false;
    }

private:
    const THeldFolderPtr m_pHeld;
};

// A folder of a storage that has none to hold: its calls by name.
class CNamedCacheFolder : public ICacheStorage::IFolder
{
public:
    CNamedCacheFolder(ICacheStorage& Storage, const std::string& sFolder) : m_Storage(Storage), m_sFolder(sFolder) {}

    const std::string& Path() const override { return m_sFolder; }
    std::unique_ptr<ICacheFile> Open(const std::string& sName, ICacheStorage::EOpenMode eMode) override
    {
        return m_Storage.Open(PathOf(sName), eMode);
    }
    ICacheStorage::EPathKind GetPathKind(const std::string& sName) override { return m_Storage.GetPathKind(PathOf(sName)); }
    bool RemoveFile(const std::string& sName) override { return m_Storage.RemoveFile(m_sFolder, sName); }
    bool GetCreationTime(const std::string& sName, uint32_t* puTime) override
    {
        return m_Storage.GetCreationTime(PathOf(sName), puTime);
    }

private:
    std::string PathOf(const std::string& sName) const { return m_sFolder + "\\" + sName; }

    ICacheStorage& m_Storage;
    const std::string m_sFolder;
};

class CSystemCacheStorage : public ICacheStorage
{
public:
    std::shared_ptr<IFolder> HoldFolder(const std::string& sFolder) override
    {
        return std::make_shared<CSystemCacheFolder>(sFolder);
    }

    std::unique_ptr<ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override
    {
        DWORD dwAccess = 0;
        DWORD dwShare = 0;
        ECheckedOpen eHow = eCheckedOpenExisting;
        CheckedOpenOf(eMode, &dwAccess, &dwShare, &eHow);
        std::string sFolder;
        std::string sName;
        SplitFilePath(sPath, &sFolder, &sName);
        return SystemFile(OpenCheckedFile(sFolder, sName, dwAccess, dwShare, eHow));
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

    bool RemoveFile(const std::string& sFolder, const std::string& sName) override
    {
        if (!DeleteCheckedFile(sFolder, sName))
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

std::shared_ptr<ICacheStorage::IFolder> ICacheStorage::HoldFolder(const std::string& sFolder)
{
    return std::make_shared<CNamedCacheFolder>(*this, sFolder);
}

ICacheStorage& ICacheStorage::System()
{
    static CSystemCacheStorage s_Storage;
    return s_Storage;
}

// First to the position modulo 1 GiB, then forward 1 GiB at a time, so that no move leaves
// the signed 32-bit range of Seek.
bool ICacheFile::SeekTo(uint64_t u64Position)
{
    if (!Seek(static_cast<int32_t>(u64Position % cu64OneGiB), eFromStart))
        return false;
    for (uint64_t u64Steps = u64Position / cu64OneGiB; u64Steps > 0; --u64Steps)
    {
        if (!Seek(static_cast<int32_t>(cu64OneGiB), eFromCurrent))
            return false;
    }
    return true;
}

bool SeekCacheFile(ICacheFile* pFile, uint64_t u64Position)
{
    return pFile->SeekTo(u64Position);
}

const char* GetCacheFileName()
{
    return "zcache.zcf";
}

std::string GetCacheFilePath(const char* cszLocalBaseDir)
{
    return std::string(cszLocalBaseDir) + "\\" + GetCacheFileName();
}

} // namespace Zarn
