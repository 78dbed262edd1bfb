// Small wrappers over Windows: system folders, processes, the system's version, the program's
// version resource, the client's folder and the single-instance lock.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace common {

class CStaticWin32Helper
{
public:
    virtual ~CStaticWin32Helper() {}

    // The system drive such as "C:\"; unchanged (after a message box) when it cannot be found.
    static void GetSystemDrive(std::string& sSystemDrive);
    static void GetDefaultProgramFilesPath(const std::string* pSystemDrive, std::string& sPath);
    // SHGetFolderPathA, looked up at run time; 0 is success. pszPath holds at least MAX_PATH.
    static HRESULT GetFolderPath(HWND hWnd, int nFolder, HANDLE hToken, DWORD dwFlags, char* pszPath);
    // The id of a running process with this executable name (any case), 0 when none.
    static uint32_t IsProcessRunning(const std::string& sName);
    static int32_t GetOSVersion();
    // GetOSVersion's answer for the numbers GetVersionExA gives.
    static int32_t OSVersionOf(uint32_t u32PlatformId, uint32_t u32Major, uint32_t u32Minor);
    // Shows the dialog window with exactly this title and brings it to the front.
    static void RestoreDialogWindow(const std::string& sWindowTitle);
};

class CVersionResource
{
public:
    explicit CVersionResource(HMODULE hModule);
    virtual ~CVersionResource();

    void GetFileVersion(uint32_t* pMajor, uint32_t* pMinor, uint32_t* pRev, uint32_t* pBuild) const;
    void GetProductVersion(uint32_t* pMajor, uint32_t* pMinor, uint32_t* pRev, uint32_t* pBuild) const;

protected:
    virtual void Invariant() const;

private:
    CVersionResource(const CVersionResource&) = delete;
    CVersionResource& operator=(const CVersionResource&) = delete;
    const VS_FIXEDFILEINFO* QueryFixedInfo() const;
    static void SplitVersion(uint32_t u32MS, uint32_t u32LS, uint32_t* pMajor, uint32_t* pMinor, uint32_t* pRev,
                             uint32_t* pBuild);

    uint8_t* m_pVersionData;
};

// Held while the program runs; a second process creating the same name learns of the first.
class CLimitSingleAppInstance
{
public:
    explicit CLimitSingleAppInstance(const char* szMutexName);
    virtual ~CLimitSingleAppInstance();

    // Whether another process held the name when this one made it, or at the last look again.
    bool IsAnotherInstanceRunning() const;
    // Looks again: the handle is made anew, and the answer is false once every other process
    // that held the name has let it go (this one then holds it as the first).
    bool LookAgain() const;
    const std::string& GetName() const;

protected:
    virtual void Invariant() const {}

private:
    CLimitSingleAppInstance(const CLimitSingleAppInstance&) = delete;
    CLimitSingleAppInstance& operator=(const CLimitSingleAppInstance&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace common

// A display name of the running Windows version.
std::string GetOSVersionText();
// GetOSVersionText's answer for the numbers and service-pack text GetVersionExA gives.
std::string OSVersionTextOf(uint32_t u32PlatformId, uint32_t u32Major, uint32_t u32Minor, const std::string& sServicePack);

// The client's folder, ending in one backslash: "TavonInstallPath" when set, else the program's
// folder. Throws std::runtime_error, on every call, when the folder cannot be written to.
const std::string& GetInstallPath();

// True when a file can be created in the folder (the probe file is removed again).
bool IsFolderWritable(const std::string& sFolder);
