// CAppIconCache: turns the icons of the content description record into icon files, which
// the shortcuts point at, and icon handles, which the pages draw. An icon file is the icons
// folder, "\", the decimal application id, "_", the icon's 0-based position in the
// application's icons record and ".ico". An application's icons are written and loaded once
// per process; the files stay after exit.
//
// One instance per process, created on first use; the user-interface thread only.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Zarn {

class CAppRecord;

class CAppIconCache
{
public:
    // Over the client's folder plus "\icons".
    static CAppIconCache& GetInstance();

    // Creates the folder and every missing parent.
    explicit CAppIconCache(const std::string& sIconsFolder);
    ~CAppIconCache();

    // Writes and loads the record's icons, once per application id. Throws std::runtime_error
    // when a file cannot be written or holds no icon.
    void AddAppIcons(CAppRecord& record);
    std::string GetIconFilePath(uint32_t uAppId, uint32_t uIndex) const;
    // The application must have been added.
    const std::vector<HICON>& GetAppIcons(uint32_t uAppId) const;

private:
    CAppIconCache(const CAppIconCache&) = delete;
    CAppIconCache& operator=(const CAppIconCache&) = delete;

    std::string m_sTempIcoFilesPath;
    std::map<uint32_t, std::vector<HICON>> m_AppIconHandleCache;
};

} // namespace Zarn
