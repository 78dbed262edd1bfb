/*
 * Wraps Windows calls for folder paths, running processes, system and file versions, a
 * single-instance mutex and the client's folder. Functions that may be absent from a system are
 * looked up by name at run time, and small guard classes release the library or snapshot on every
 * way out, exceptions included. The version functions split the system query from the mapping of
 * its numbers, so the mapping works on plain arguments. Failures are reported in different ways,
 * by message box, exception, return value or assertion, so a caller has to know which one its
 * function uses. The install folder is worked out once and shared by later calls under a lock.
 */
#include "Common/Misc/Win32Helper.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"

#include <shlwapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// These types must match the exported functions exactly, WINAPI included: the addresses are cast
// to them, so the compiler cannot notice a wrong signature.
typedef HRESULT(WINAPI* PFNSHGetFolderPathA)(HWND, int, HANDLE, DWORD, LPSTR);
typedef HANDLE(WINAPI* PFNCreateToolhelp32Snapshot)(DWORD, DWORD);
// One type serves both Process32First and Process32Next, which take the same arguments.
typedef BOOL(WINAPI* PFNProcess32)(HANDLE, PROCESSENTRY32*);

// Negative like every failing HRESULT, so a caller's test for hr >= 0 covers this file's own
// failures and the system's alike.
const HRESULT cuFolderPathFailed = E_FAIL;

// The message boxes of the helpers carry the program's own name, as the application's do.
void ShowProgramMessage(const char* szText)
{
    // Starts empty, so a failed call leaves an empty title. "C:\Apps\Setup.exe" becomes "Setup":
    // the folder goes first, then everything from the last dot.
    char szPath[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    const char* szName = strrchr(szPath, '\\');
    std::string sTitle = szName ? szName + 1 : szPath;
    const std::string::size_type uDot = sTitle.rfind('.');
    if (uDot != std::string::npos)
        sTitle.erase(uDot);
    MessageBoxA(nullptr, szText, sTitle.c_str(), MB_OK);
}

void ShowInstallerMessage(const char* szText)
{
    MessageBoxA(nullptr, szText, "Installer", MB_OK | MB_ICONEXCLAMATION);
}

// szFormat must hold exactly one %s and nothing else that takes an argument. The result is cut at
// 259 characters, so a very long title shortens the message instead of overrunning the buffer.
std::string FormatWithTitle(const char* szFormat, const std::string& sTitle)
{
    char szText[260];
    snprintf(szText, sizeof(szText), szFormat, sTitle.c_str());
    return szText;
}

std::string ToLower(std::string s)
{
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 can have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return s;
}

// Keeps a library loaded for the life of the object. An address from Find may be called only while
// the object lives, since the destructor gives up this reference to the library. A failed load is
// held as null, and Find then answers null too.
class CLibrary
{
public:
    explicit CLibrary(const char* szName) : m_hModule(LoadLibraryA(szName)) {}
    ~CLibrary()
    {
        if (m_hModule != nullptr)
            FreeLibrary(m_hModule);
    }
    HMODULE Get() const { return m_hModule; }
    FARPROC Find(const char* szName) const { return m_hModule ? GetProcAddress(m_hModule, szName) : nullptr; }

private:
    HMODULE m_hModule;
};

// Closes a snapshot handle at the end of the scope. The empty value is INVALID_HANDLE_VALUE, not
// null, because that is what CreateToolhelp32Snapshot returns on failure.
class CSnapshot
{
public:
    explicit CSnapshot(HANDLE h) : m_h(h) {}
    ~CSnapshot()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
    }
    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
};

} // namespace

namespace common {

// Takes the drive from the path of the fonts folder, which lies inside the Windows folder: the
// first three characters of "C:\Windows\Fonts" are "C:\".
void CStaticWin32Helper::GetSystemDrive(std::string& sSystemDrive)
{
    char szPath[MAX_PATH + 1] = "";
    const HRESULT hr = GetFolderPath(nullptr, 20 /* CSIDL_FONTS */, nullptr, 0, szPath);
    if (hr >= 0)
        sSystemDrive.assign(szPath, std::min<size_t>(3, strlen(szPath)));
    else
        ShowProgramMessage("Could not determine system drive");
}

// Joins drive and folder name without adding a separator, so the drive must end in a backslash:
// "C:\" gives "C:\Program Files". When that folder does not exist, sPath still holds the joined
// text after the message box.
void CStaticWin32Helper::GetDefaultProgramFilesPath(const std::string* pSystemDrive, std::string& sPath)
{
    ASSERT_PRE_CONDITION("NonNullPath", pSystemDrive != 0);
    sPath = (pSystemDrive ? *pSystemDrive : std::string()) + "Program Files";
    if (!PathIsDirectoryA(sPath.c_str()))
        ShowProgramMessage("Default path could not be set.\nUse Browse button");
}

// Tries shell32.dll first and turns to shfolder.dll only when shell32 loads but lacks the
// function; a shell32 that does not load ends the search at once. Failures to find the function
// are shown to the user here, while an error from the function itself is only returned.
HRESULT CStaticWin32Helper::GetFolderPath(HWND hWnd, int nFolder, HANDLE hToken, DWORD dwFlags, char* pszPath)
{
    {
        CLibrary shell32("shell32.dll");
        if (shell32.Get() == nullptr)
        {
            ShowInstallerMessage("Could not load Shell32.dll");
            return cuFolderPathFailed;
        }
        PFNSHGetFolderPathA pfn = reinterpret_cast<PFNSHGetFolderPathA>(shell32.Find("SHGetFolderPathA"));
        // The call is finished before the guard's destructor lets the library go, so the address
        // is still valid while it runs.
        if (pfn != nullptr)
            return pfn(hWnd, nFolder, hToken, dwFlags, pszPath);
    }
    CLibrary shfolder("shfolder.dll");
    if (shfolder.Get() == nullptr)
    {
        ShowInstallerMessage("Could not load shFolder.dll");
        return cuFolderPathFailed;
    }
    PFNSHGetFolderPathA pfn = reinterpret_cast<PFNSHGetFolderPathA>(shfolder.Find("SHGetFolderPathA"));
    if (pfn == nullptr)
    {
        ShowInstallerMessage("Could not load SHGetFolderPathA from either shell32.dll and shFolder.dll\n"
                             "Check if your system meets the minimum requirements");
        return cuFolderPathFailed;
    }
    return pfn(hWnd, nFolder, hToken, dwFlags, pszPath);
}

// Walks a snapshot of the processes and returns the first match. Only the listed names are
// stripped of a folder, so sName must be a bare file name with its extension. Failing to get the
// snapshot or its functions throws, which keeps 0 for a search that found nothing.
uint32_t CStaticWin32Helper::IsProcessRunning(const std::string& sName)
{
    ASSERT_PRE_CONDITION("NonNullName", !sName.empty());
    CLibrary kernel32("kernel32.dll");
    if (kernel32.Get() == nullptr)
        throw std::runtime_error("Could not load kernel32.dll.\nMake sure this dll is in your System32 directory.");
    PFNCreateToolhelp32Snapshot pfnSnapshot =
        reinterpret_cast<PFNCreateToolhelp32Snapshot>(kernel32.Find("CreateToolhelp32Snapshot"));
    if (pfnSnapshot == nullptr)
        throw std::runtime_error("Could not find CreateToolhelp32Snapshot() in kernel32.dll.");
    // Declared after kernel32, so it is destroyed first and the handle is closed before the
    // library reference is dropped.
    CSnapshot snapshot(pfnSnapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.Get() == INVALID_HANDLE_VALUE)
        throw std::runtime_error("Call to CreateToolhelp32Snapshot() failed");
    PFNProcess32 pfnFirst = reinterpret_cast<PFNProcess32>(kernel32.Find("Process32First"));
    PFNProcess32 pfnNext = reinterpret_cast<PFNProcess32>(kernel32.Find("Process32Next"));
    if (pfnFirst == nullptr || pfnNext == nullptr)
        throw std::runtime_error("Could not find Process32First() or Process32Next() in kernel32.dll.");

    const std::string sWanted = ToLower(sName);
    PROCESSENTRY32 entry;
    // Process32First fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = pfnFirst(snapshot.Get(), &entry); bMore; bMore = pfnNext(snapshot.Get(), &entry))
    {
        // Some systems list a full path here: "C:\Apps\Tool.EXE" becomes "tool.exe" before the
        // comparison. A name whose only backslash is its first character is left whole.
        std::string sExe = ToLower(entry.szExeFile);
        const std::string::size_type uSep = sExe.rfind('\\');
        if (uSep != std::string::npos && uSep != 0)
            sExe.erase(0, uSep + 1);
        if (sExe == sWanted)
            return entry.th32ProcessID;
    }
    return 0;
}

int32_t CStaticWin32Helper::GetOSVersion()
{
    OSVERSIONINFOA info = {};
    // GetVersionExA uses this size to tell which structure it was given and fails without it.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExA(&info))
        return -1;
    return OSVersionOf(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion);
}

// The results are this program's own codes, not Windows numbers: 0 for Win32s, 1 to 3 for the NT
// line, 4 to 6 for the Windows 95 line. Platform NT with 5.1 gives 3, and platform Windows with
// 4.10 gives 5. A pair not listed gives -1, the same answer GetOSVersion uses when its query
// fails.
int32_t CStaticWin32Helper::OSVersionOf(uint32_t u32PlatformId, uint32_t u32Major, uint32_t u32Minor)
{
    switch (u32PlatformId)
    {
    case VER_PLATFORM_WIN32s:
        return 0;
    case VER_PLATFORM_WIN32_NT:
        if (u32Major < 5)
            return 1;
        if (u32Major == 5 && u32Minor == 0)
            return 2;
        if (u32Major == 5 && u32Minor == 1)
            return 3;
        return -1;
    case VER_PLATFORM_WIN32_WINDOWS:
        if (u32Major == 4 && u32Minor == 0)
            return 4;
        if (u32Major == 4 && u32Minor == 10)
            return 5;
        if (u32Major == 4 && u32Minor == 90)
            return 6;
        return -1;
    default:
        return -1;
    }
}

void CStaticWin32Helper::RestoreDialogWindow(const std::string& sWindowTitle)
{
    // "#32770" is the system's window class for dialogs, so another kind of window with the same
    // title is not taken.
    HWND hWnd = FindWindowA("#32770", sWindowTitle.c_str());
    if (hWnd == nullptr)
        throw std::runtime_error(FormatWithTitle("Could not find a window named %s.", sWindowTitle));
    // The result tells whether the window was visible before, not whether the call worked, so it
    // is not tested. Restoring comes first because bringing a minimized window to the foreground
    // does not restore it.
    ShowWindow(hWnd, SW_RESTORE);
    if (!SetForegroundWindow(hWnd))
        throw std::runtime_error(FormatWithTitle("Could not restore %s window.", sWindowTitle));
}

namespace {

// Hands the first name back through lParam, which carries the address of the constructor's szName.
// Returning FALSE stops the enumeration there, so later version resources are not looked at.
BOOL CALLBACK TakeFirstVersionName(HMODULE, LPCSTR szType, LPSTR szName, LONG_PTR lParam)
{
    DEBUG_ASSERT(szType == MAKEINTRESOURCEA(16));
    *reinterpret_cast<LPSTR*>(lParam) = szName;
    return FALSE;
}

} // namespace

// Finds the module's first version resource and copies it into memory of its own, which the
// queries then read. Each step runs only if the one before gave a result; without a resource
// m_pVersionData stays null, which the invariant reports and QueryFixedInfo answers with null.
CVersionResource::CVersionResource(HMODULE hModule) : m_pVersionData(nullptr)
{
    LPSTR szName = nullptr;
    EnumResourceNamesA(hModule, MAKEINTRESOURCEA(16), &TakeFirstVersionName, reinterpret_cast<LONG_PTR>(&szName));
    HRSRC hLookup = szName ? FindResourceA(hModule, szName, MAKEINTRESOURCEA(16)) : nullptr;
    DEBUG_ASSERT(hLookup);
    HGLOBAL hResource = hLookup ? LoadResource(hModule, hLookup) : nullptr;
    DEBUG_ASSERT(hResource);
    if (hResource != nullptr)
    {
        // The room is three times the resource's size and zeroed: a resource of 800 bytes gets
        // 2400, of which the last 1600 start as zeros.
        const DWORD dwSize = SizeofResource(hModule, hLookup);
        const void* pBytes = LockResource(hResource);
        // VerQueryValue may write into the room behind the copy.
        m_pVersionData = new uint8_t[dwSize * 3]();
        if (pBytes != nullptr)
            memcpy(m_pVersionData, pBytes, dwSize);
    }
    Invariant();
}

CVersionResource::~CVersionResource()
{
    Invariant();
    delete[] m_pVersionData;
}

// Virtual, but the calls from the constructor and destructor reach this version even in a derived
// class, as C++ does not dispatch to a derived part that is not alive then.
void CVersionResource::Invariant() const
{
    ASSERT_CLASS_INVARIANT("Non-null version info block", m_pVersionData);
}

// The result points into m_pVersionData and is valid only as long as this object. It is null when
// the block is missing or shorter than the structure, and the two version getters then leave the
// caller's variables untouched, so callers should set them beforehand.
const VS_FIXEDFILEINFO* CVersionResource::QueryFixedInfo() const
{
    VS_FIXEDFILEINFO* pInfo = nullptr;
    UINT uLen = 0;
    const BOOL bFound = m_pVersionData != nullptr &&
                        VerQueryValueA(m_pVersionData, "\\", reinterpret_cast<LPVOID*>(&pInfo), &uLen) &&
                        pInfo != nullptr && uLen >= sizeof(VS_FIXEDFILEINFO);
    DEBUG_ASSERT(bFound);
    return bFound ? pInfo : nullptr;
}

void CVersionResource::GetFileVersion(uint32_t* pMajor, uint32_t* pMinor, uint32_t* pRev, uint32_t* pBuild) const
{
    const VS_FIXEDFILEINFO* pInfo = QueryFixedInfo();
    if (pInfo != nullptr)
        SplitVersion(pInfo->dwFileVersionMS, pInfo->dwFileVersionLS, pMajor, pMinor, pRev, pBuild);
}

void CVersionResource::GetProductVersion(uint32_t* pMajor, uint32_t* pMinor, uint32_t* pRev, uint32_t* pBuild) const
{
    const VS_FIXEDFILEINFO* pInfo = QueryFixedInfo();
    if (pInfo != nullptr)
        SplitVersion(pInfo->dwProductVersionMS, pInfo->dwProductVersionLS, pMajor, pMinor, pRev, pBuild);
}

// Each 32-bit half packs two 16-bit numbers, the higher one first: 0x00010002 and 0x00030004 give
// 1, 2, 3 and 4. One null pointer is enough for nothing to be written.
void CVersionResource::SplitVersion(uint32_t u32MS, uint32_t u32LS, uint32_t* pMajor, uint32_t* pMinor, uint32_t* pRev,
                                    uint32_t* pBuild)
{
    ASSERT_PRE_CONDITION("Non-Null caller pointer pMajor", pMajor);
    ASSERT_PRE_CONDITION("Non-Null caller pointer pMinor", pMinor);
    ASSERT_PRE_CONDITION("Non-Null caller pointer pRev", pRev);
    ASSERT_PRE_CONDITION("Non-Null caller pointer pBuild", pBuild);
    if (!pMajor || !pMinor || !pRev || !pBuild)
        return;
    *pMajor = HIWORD(u32MS);
    *pMinor = LOWORD(u32MS);
    *pRev = HIWORD(u32LS);
    *pBuild = LOWORD(u32LS);
}

// Keeps the name so that LookAgain can make the mutex anew, and the error code of the latest
// creation, from which IsAnotherInstanceRunning answers.
class CLimitSingleAppInstance::CImpl
{
public:
    std::string m_sName;
    HANDLE m_hMutex = nullptr;
    uint32_t m_u32LastError = 0;
};

CLimitSingleAppInstance::CLimitSingleAppInstance(const char* szMutexName) : m_pImpl(new CImpl)
{
    m_pImpl->m_sName = szMutexName ? szMutexName : "";
    // The mutex is not acquired, as only the existence of its name counts.
    m_pImpl->m_hMutex = CreateMutexA(nullptr, FALSE, szMutexName);
    // Must directly follow the creation, since another system call could overwrite the code.
    // CreateMutexA returns a valid handle even when the name exists already; only this code tells
    // the two cases apart.
    m_pImpl->m_u32LastError = GetLastError();
    const HANDLE m_hMutex = m_pImpl->m_hMutex;
    DEBUG_ASSERT(m_hMutex);
}

bool CLimitSingleAppInstance::LookAgain() const
{
    // A named object lives while any process holds a handle of it: with this process's own
    // handle closed, making it again tells whether anyone else still holds one.
    if (m_pImpl->m_hMutex != nullptr)
        CloseHandle(m_pImpl->m_hMutex);
    // The method is const, yet it replaces the handle and the stored code behind m_pImpl, so later
    // calls of IsAnotherInstanceRunning give the new answer.
    m_pImpl->m_hMutex = CreateMutexA(nullptr, FALSE, m_pImpl->m_sName.c_str());
    m_pImpl->m_u32LastError = GetLastError();
    DEBUG_ASSERT(m_pImpl->m_hMutex != nullptr);
    return IsAnotherInstanceRunning();
}

const std::string& CLimitSingleAppInstance::GetName() const
{
    return m_pImpl->m_sName;
}

CLimitSingleAppInstance::~CLimitSingleAppInstance()
{
    if (m_pImpl->m_hMutex != nullptr)
    {
        // Closing the last handle removes the name, so the next process to create it counts as the
        // first.
        const BOOL bCloseRet = CloseHandle(m_pImpl->m_hMutex);
        DEBUG_ASSERT(bCloseRet);
    }
    delete m_pImpl;
}

// Reads the stored code without asking the system, so the answer does not change until LookAgain
// is called.
bool CLimitSingleAppInstance::IsAnotherInstanceRunning() const
{
    return m_pImpl->m_u32LastError == ERROR_ALREADY_EXISTS;
}

} // namespace common

std::string GetOSVersionText()
{
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExA(&info))
        return "Unknown";
    return OSVersionTextOf(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion, info.szCSDVersion);
}

// NT 4.0 with "Service Pack 6" gives "Windows NT 4.0 Service Pack 6". With an empty service pack
// the space before it stays at the end of the text. An NT major number other than 3, 4 or 5 leaves
// "Unknown".
std::string OSVersionTextOf(uint32_t u32PlatformId, uint32_t u32Major, uint32_t u32Minor, const std::string& sServicePack)
{
    std::string sText = "Unknown";
    switch (u32PlatformId)
    {
    case VER_PLATFORM_WIN32s:
        sText = "Windows 3.1";
        break;
    case VER_PLATFORM_WIN32_WINDOWS:
        sText = u32Minor == 0 ? "Windows 95 " : "Windows 98 ";
        sText += sServicePack;
        break;
    case VER_PLATFORM_WIN32_NT:
        if (u32Major == 3 || u32Major == 4)
            sText = "Windows NT " + std::to_string(u32Major) + "." + std::to_string(u32Minor) + " " + sServicePack;
        else if (u32Major == 5)
            sText = "Windows 2000 " + sServicePack;
        break;
    default:
        break;
    }
    return sText;
}

bool IsFolderWritable(const std::string& sFolder)
{
    char szTempFile[MAX_PATH + 1];
    // With 0 as its number the call picks an unused name and really creates the file, so success
    // proves write access. The file stays behind, which is why it is deleted next.
    if (GetTempFileNameA(sFolder.c_str(), "tvn", 0, szTempFile) == 0)
        return false;
    DeleteFileA(szTempFile);
    return true;
}

namespace {

// Ties the critical section's life to the data it guards. An empty m_sPath means the folder has
// not been worked out yet; once set it holds at least the backslash.
struct SInstallPathState
{
    SInstallPathState() { InitializeCriticalSection(&m_CritSect); }
    ~SInstallPathState() { DeleteCriticalSection(&m_CritSect); }
    CRITICAL_SECTION m_CritSect;
    std::string m_sPath;
    bool m_bWritable = false;
};

SInstallPathState& InstallPathState()
{
    // Made on first use: the client asks during start-up, before any other thread runs.
    static SInstallPathState s_State;
    return s_State;
}

} // namespace

// Works out the folder and probes it on the first call only, so a later change of the variable or
// of the folder's access rights is not noticed. The returned reference stays usable after the call
// because the text is not changed again.
const std::string& GetInstallPath()
{
    SInstallPathState& state = InstallPathState();
    CCriticalSectionLock lock(&state.m_CritSect);
    if (state.m_sPath.empty())
    {
        char szValue[32768];
        const DWORD dwLen = GetEnvironmentVariableA("TavonInstallPath", szValue, sizeof(szValue));
        std::string sFolder;
        // The call returns 0 for a missing or empty variable and the needed size when the buffer
        // is too small, so only a length inside the buffer means that szValue holds the text.
        if (dwLen > 0 && dwLen < sizeof(szValue))
        {
            sFolder.assign(szValue, dwLen);
        }
        else
        {
            char szProgram[MAX_PATH + 1] = "";
            const DWORD dwProgramLen = GetModuleFileNameA(nullptr, szProgram, MAX_PATH);
            // A path that does not fit is reported with the full buffer length, so a length of
            // MAX_PATH counts as no path. Otherwise "C:\Tavon\Tavon.exe" is cut at its last
            // backslash to "C:\Tavon".
            sFolder.assign(szProgram, dwProgramLen < MAX_PATH ? dwProgramLen : 0);
            const std::string::size_type uSep = sFolder.rfind('\\');
            sFolder.erase(uSep == std::string::npos ? 0 : uSep);
        }
        // Callers append names straight after the folder: exactly one separator, always.
        while (!sFolder.empty() && (sFolder.back() == '\\' || sFolder.back() == '/'))
            sFolder.pop_back();
        // Both sources arrive here without a trailing separator: "C:\Tavon\\" and "C:\Tavon" both
        // end as "C:\Tavon\".
        state.m_sPath = sFolder + "\\";
        state.m_bWritable = IsFolderWritable(state.m_sPath);
    }
    // Tested outside the block above, so that the stored result makes later calls throw as well,
    // without another probe.
    if (!state.m_bWritable)
        throw std::runtime_error("Unable to write to the current Tavon application folder.\n"
                                 "Please move Tavon.exe to a folder where you have write privileges.\n");
    return state.m_sPath;
}
