// Which folder a path leads to, whatever its spelling: a short 8.3 name, another drive letter
// that leads to the same place, another letter case. While the folder exists, the serial number
// of its volume and its file index name it; the update lock and the owners of cache folders tell
// folders apart by them.
//
// Header only: the self-update program links none of the common library, and both it and the
// client read a folder's identity through this one function.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace common {

struct TFolderIdentity
{
    uint32_t u32VolumeSerial;
    uint32_t u32FileIndexHigh;
    uint32_t u32FileIndexLow;
};

inline bool operator==(const TFolderIdentity& a, const TFolderIdentity& b)
{
    return a.u32VolumeSerial == b.u32VolumeSerial && a.u32FileIndexHigh == b.u32FileIndexHigh &&
           a.u32FileIndexLow == b.u32FileIndexLow;
}

inline bool operator!=(const TFolderIdentity& a, const TFolderIdentity& b)
{
    return !(a == b);
}

enum class EFolderIdentityRead
{
    eRead,
    eNotOpened, // the path cannot be opened: missing, refused (the error code says which)
    eNotTold    // opened, but the system tells nothing of who it is
};

// Reads the identity of the folder (or file) at sPath. pu32Error, when given, receives the
// system's error code of the step that failed (0 when read).
inline EFolderIdentityRead ReadFolderIdentity(const std::string& sPath, TFolderIdentity* pIdentity,
                                              uint32_t* pu32Error = nullptr)
{
    *pIdentity = TFolderIdentity();
    if (pu32Error)
        *pu32Error = 0;
    // Opened for no access at all, a folder in use by anyone still tells who it is.
    HANDLE hFolder = ::CreateFileA(sPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFolder == INVALID_HANDLE_VALUE)
    {
        if (pu32Error)
            *pu32Error = ::GetLastError();
        return EFolderIdentityRead::eNotOpened;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    const BOOL bInfo = ::GetFileInformationByHandle(hFolder, &info);
    const DWORD dwError = ::GetLastError();
    ::CloseHandle(hFolder);
    if (!bInfo)
    {
        if (pu32Error)
            *pu32Error = dwError;
        return EFolderIdentityRead::eNotTold;
    }
    pIdentity->u32VolumeSerial = info.dwVolumeSerialNumber;
    pIdentity->u32FileIndexHigh = info.nFileIndexHigh;
    pIdentity->u32FileIndexLow = info.nFileIndexLow;
    return EFolderIdentityRead::eRead;
}

} // namespace common
