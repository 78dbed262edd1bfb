/*
 * Writes the icons of an application's record to .ico files and loads each file back as an icon
 * handle. AddAppIcons must run for an application before GetAppIcons is asked for it; the map of
 * handles by application id links the two and makes a second AddAppIcons return at once. The cache
 * owns the handles and destroys them in its destructor, so callers only borrow them.
 */
#include "MorvaneProto/Client/Dovrel/AppIconCache.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"

#include <shellapi.h>

#include <cstdio>
#include <stdexcept>

namespace Zarn {

CAppIconCache& CAppIconCache::GetInstance()
{
    static CAppIconCache s_Instance(GetClientFolder() + "\\icons");
    return s_Instance;
}

CAppIconCache::CAppIconCache(const std::string& sIconsFolder) : m_sTempIcoFilesPath(sIconsFolder)
{
    common::CFileUtil::CreateDirectoryPath(m_sTempIcoFilesPath);
}

CAppIconCache::~CAppIconCache()
{
    for (auto& entry : m_AppIconHandleCache)
        for (HICON hIcon : entry.second)
        {
            DEBUG_ASSERT(hIcon != nullptr && "*iterCurrHandle != 0");
            if (hIcon)
                ::DestroyIcon(hIcon);
        }
}

std::string CAppIconCache::GetIconFilePath(uint32_t uAppId, uint32_t uIndex) const
{
    ASSERT_PRE_CONDITION("NonNullIconPath", !m_sTempIcoFilesPath.empty());
    // The second icon of application 12 is "12_1.ico".
    return m_sTempIcoFilesPath + "\\" + std::to_string(uAppId) + "_" + std::to_string(uIndex) + ".ico";
}

void CAppIconCache::AddAppIcons(CAppRecord& record)
{
    ASSERT_PRE_CONDITION("NonNullIconPath", !m_sTempIcoFilesPath.empty());
    const uint32_t uAppId = record.GetAppId();
    if (m_AppIconHandleCache.count(uAppId))
        return;
    std::vector<HICON> vecHandles;
    // Handles made before a failure are given back: the application is not entered.
    struct CRelease
    {
        std::vector<HICON>& vec;
        bool bKeep = false;
        ~CRelease()
        {
            if (!bKeep)
                for (HICON h : vec)
                    ::DestroyIcon(h);
        }
    } release{vecHandles};

    uint32_t uSize = 0;
    // A record without icons is still entered below, with an empty list, so GetAppIcons finds it.
    if (record.GetFieldData(CAppRecord::eAppIconsRecord, &uSize))
    {
        CAppIconsRecord icons(&record);
        uint32_t n = 0;
        for (common::CMultiFieldBlob::index_iterator it = icons.begin(); !(it == icons.end()); ++it, ++n)
        {
            uint32_t uIconSize = 0;
            const uint8_t* pIcon = it.GetFieldData(&uIconSize);
            const std::string sPath = GetIconFilePath(uAppId, n);
            FILE* pFile = std::fopen(sPath.c_str(), "wb");
            if (!pFile)
                throw std::runtime_error("Failed to open icon file: " + sPath);
            const size_t uWritten = uIconSize ? std::fwrite(pIcon, 1, uIconSize, pFile) : 0;
            // Closed before the load: until then the bytes may still be in the stream's buffer.
            const int nIcoFileCloseRet = std::fclose(pFile);
            if (uWritten != uIconSize)
                throw std::runtime_error("Failed to write icon file: " + sPath);
            DEBUG_ASSERT(nIcoFileCloseRet == 0);
            HICON hIcon = ::ExtractIconA(::GetModuleHandleA(nullptr), sPath.c_str(), 0);
            // ExtractIconA answers null for a file without icons and 1 for one that is no icon
            // file or program. An empty icon, written as a file of 0 bytes, also ends here.
            if (hIcon == nullptr || hIcon == reinterpret_cast<HICON>(1))
                throw std::runtime_error("Bad handle from ExtractIcon() for: " + sPath);
            vecHandles.push_back(hIcon);
        }
    }
    release.bKeep = true;
    m_AppIconHandleCache[uAppId] = vecHandles;
}

const std::vector<HICON>& CAppIconCache::GetAppIcons(uint32_t uAppId) const
{
    auto it = m_AppIconHandleCache.find(uAppId);
    ASSERT_PRE_CONDITION("App icons are in cache", it != m_AppIconHandleCache.end());
    if (it == m_AppIconHandleCache.end())
    {
        // Static, because a reference to it leaves the method.
        static const std::vector<HICON> s_vecNone;
        return s_vecNone;
    }
    // Entries are not erased and map nodes do not move, so the reference holds as long as the
    // cache.
    return it->second;
}

} // namespace Zarn
