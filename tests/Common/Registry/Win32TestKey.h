// A key of the test's own under HKEY_CURRENT_USER\Software, deleted with everything in it when
// the test ends (tests run in parallel in one Wine prefix), and raw access to it for setting up
// what the registry code itself would never write.
#pragma once

#include "Support/TestSupport.h"

#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <string>

class CWin32TestKey
{
public:
    CWin32TestKey() : m_sName(testsupport::UniqueName("TavonWinReg")), m_sPath("Software\\" + m_sName) {}
    ~CWin32TestKey() { SHDeleteKeyA(HKEY_CURRENT_USER, m_sPath.c_str()); }

    // The key's own name and its path below HKEY_CURRENT_USER.
    const std::string& Name() const { return m_sName; }
    const std::string& Path() const { return m_sPath; }

    // Opens (creating) the key or a path below it; the caller closes the handle.
    HKEY OpenRaw(const std::string& sBelow = std::string()) const
    {
        const std::string sPath = sBelow.empty() ? m_sPath : m_sPath + "\\" + sBelow;
        HKEY hkey = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, sPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &hkey, nullptr));
        return hkey;
    }

    bool ExistsRaw(const std::string& sBelow) const
    {
        HKEY hkey = nullptr;
        const std::string sPath = m_sPath + "\\" + sBelow;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, sPath.c_str(), 0, KEY_READ, &hkey) != ERROR_SUCCESS)
            return false;
        RegCloseKey(hkey);
        return true;
    }

    void SetRaw(const std::string& sValueName, DWORD dwType, const void* pData, DWORD dwBytes,
                const std::string& sBelow = std::string()) const
    {
        HKEY hkey = OpenRaw(sBelow);
        EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(hkey, sValueName.empty() ? nullptr : sValueName.c_str(), 0, dwType,
                                                static_cast<const BYTE*>(pData), dwBytes));
        RegCloseKey(hkey);
    }

private:
    std::string m_sName;
    std::string m_sPath;
};
