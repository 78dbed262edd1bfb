#include "MorvaneProto/Client/Src/ClientRegistry.h"

#include "Common/Misc/CriticalSectionLock.h"
#include "Common/Misc/NumberText.h"
#include "Common/Misc/Win32Helper.h"
#include "Common/Registry/BlobRegistry.h"
#include "Common/Registry/RegistryExceptions.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"

#include <windows.h>

#include <cstdio>
#include <string>

using registry::RegistryHandle;

namespace {

const char* const cszFileName = "ClientRegistry.blob";
// Every load of the file waits this long for another process to let it go.
const uint32_t cuWaitMs = 1000;
// Rounds of "found damaged, but changed before we could set it aside" before giving up.
const int cnSetAsideAttempts = 3;

// What tells one file at a path from another: every write of the registry replaces the file
// with one written just then, so a file written since differs at least in its write time.
struct SFileStamp
{
    bool bExists;
    WIN32_FILE_ATTRIBUTE_DATA data;
};

SFileStamp StampOf(const std::string& sPath)
{
    SFileStamp stamp = {};
    stamp.bExists = GetFileAttributesExA(sPath.c_str(), GetFileExInfoStandard, &stamp.data) != 0;
    return stamp;
}

bool SameFile(const SFileStamp& a, const SFileStamp& b)
{
    if (a.bExists != b.bExists)
        return false;
    if (!a.bExists)
        return true;
    return CompareFileTime(&a.data.ftCreationTime, &b.data.ftCreationTime) == 0 &&
           CompareFileTime(&a.data.ftLastWriteTime, &b.data.ftLastWriteTime) == 0 &&
           a.data.nFileSizeHigh == b.data.nFileSizeHigh && a.data.nFileSizeLow == b.data.nFileSizeLow;
}

// The file's semaphore, the same one every blob registry on the file takes to load it (a read
// that finds the file free takes only the file).
class CFileSemaphore
{
public:
    explicit CFileSemaphore(const std::string& sPath) : m_hSemaphore(nullptr), m_bHeld(false)
    {
        m_hSemaphore = CreateSemaphoreA(nullptr, 1, 1, registry::CBlobRegistry::SemaphoreName(sPath).c_str());
        if (m_hSemaphore == nullptr)
            throw registry::CBlobException("Failed to create file access mutex");
        const DWORD dwWait = WaitForSingleObject(m_hSemaphore, cuWaitMs);
        if (dwWait == WAIT_TIMEOUT)
        {
            CloseHandle(m_hSemaphore);
            throw registry::CInUseException();
        }
        if (dwWait != WAIT_OBJECT_0)
        {
            registry::CBlobException error("Cannot open blob archive file " + sPath,
                                           registry::CException::eWin32Error);
            CloseHandle(m_hSemaphore);
            throw error;
        }
        m_bHeld = true;
    }
    ~CFileSemaphore()
    {
        if (m_bHeld)
            ReleaseSemaphore(m_hSemaphore, 1, nullptr);
        CloseHandle(m_hSemaphore);
    }

private:
    CFileSemaphore(const CFileSemaphore&) = delete;
    CFileSemaphore& operator=(const CFileSemaphore&) = delete;

    HANDLE m_hSemaphore;
    bool m_bHeld;
};

// "<path>.damaged-YYYYMMDD-HHMMSS", with "-2", "-3" ... when that name is taken.
std::string SetAsideName(const std::string& sPath, int nTry)
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char szStamp[32];
    std::snprintf(szStamp, sizeof(szStamp), ".damaged-%04u%02u%02u-%02u%02u%02u", now.wYear, now.wMonth, now.wDay,
                  now.wHour, now.wMinute, now.wSecond);
    std::string sName = sPath + szStamp;
    if (nTry > 1)
        sName += "-" + ToDecimalString(static_cast<uint32_t>(nTry));
    return sName;
}

// Moves the damaged file out of the way under the file's semaphore, provided it is still the
// file that failed its checks (another process may have replaced it meanwhile). False when it
// changed; throws, leaving the file where it is, when it cannot be moved.
bool SetAsideIfUnchanged(const std::string& sPath, const SFileStamp& checked, std::string& sSetAsidePath)
{
    CFileSemaphore semaphore(sPath);
    if (!SameFile(checked, StampOf(sPath)))
        return false;
    for (int nTry = 1;; ++nTry)
    {
        sSetAsidePath = SetAsideName(sPath, nTry);
        // The semaphore keeps writers out, not a read, which may hold the file for a moment.
        if (registry::CBlobRegistry::MoveWaitingOutReaders(sPath, sSetAsidePath, MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD dwError = GetLastError();
        if ((dwError != ERROR_ALREADY_EXISTS && dwError != ERROR_FILE_EXISTS) || nTry >= 100)
            throw registry::CBlobException("Cannot set the damaged registry file " + sPath + " aside as " +
                                               sSetAsidePath,
                                           registry::CException::eWin32Error);
    }
}

std::string OnOneLine(std::string sText)
{
    for (char& c : sText)
    {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    return sText;
}

// The activity log's line for a file set aside. The registry is usable by then: a log that
// cannot be opened costs the line, not the registry.
void ReportSetAside(const std::string& sPath, const std::string& sSetAsidePath, const std::string& sError)
{
    static common::CLogContext* s_pRepairContext = nullptr;
    try
    {
        if (s_pRepairContext == nullptr)
        {
            CThreadSafeRefCountedPtr<Zarn::CActivityLog> rcpLog = Zarn::CActivityLog::GetInstance();
            s_pRepairContext = rcpLog->RegisterContext("Repair", rcpLog->RegisterGroup("Registry"));
        }
        s_pRepairContext->LogFormat("%s failed its checks (%s); kept as %s and replaced by an empty registry",
                                    sPath.c_str(), OnOneLine(sError).c_str(), sSetAsidePath.c_str());
    }
    catch (const std::exception&)
    {
    }
}

RegistryHandle OpenClientRegistry()
{
    // The client's folder ends in its one backslash.
    const std::string sPath = GetInstallPath() + cszFileName;
    for (int nAttempt = 1;; ++nAttempt)
    {
        const SFileStamp stamp = StampOf(sPath);
        try
        {
            return RegistryHandle(new registry::CBlobRegistry(sPath, false, cuWaitMs));
        }
        catch (const registry::CDamagedFileException& e)
        {
            std::string sSetAsidePath;
            if (SetAsideIfUnchanged(sPath, stamp, sSetAsidePath))
            {
                RegistryHandle rcpRegistry(new registry::CBlobRegistry(sPath, false, cuWaitMs));
                ReportSetAside(sPath, sSetAsidePath, e.what());
                return rcpRegistry;
            }
            if (nAttempt >= cnSetAsideAttempts)
                throw;
        }
    }
}

} // namespace

namespace {

struct SClientRegistry
{
    SClientRegistry() { InitializeCriticalSection(&csLock); }
    ~SClientRegistry() { DeleteCriticalSection(&csLock); }
    RegistryHandle rcpRegistry;
    CRITICAL_SECTION csLock;
};

SClientRegistry& TheClientRegistry()
{
    static SClientRegistry s_Client;
    return s_Client;
}

} // namespace

RegistryHandle GetClientRegistry()
{
    SClientRegistry& client = TheClientRegistry();
    // Tested and copied only under the lock: a reference being assigned on one thread must not
    // be copied half-way on another.
    CCriticalSectionLock lock(&client.csLock);
    if (!client.rcpRegistry)
        client.rcpRegistry = OpenClientRegistry();
    return client.rcpRegistry;
}

std::string SaveClientRegistryForExit()
{
    RegistryHandle rcpRegistry;
    {
        SClientRegistry& client = TheClientRegistry();
        CCriticalSectionLock lock(&client.csLock);
        rcpRegistry = client.rcpRegistry;
    }
    registry::CBlobRegistry* pBlob = dynamic_cast<registry::CBlobRegistry*>(rcpRegistry.get());
    if (pBlob == nullptr)
        return std::string();
    const std::string sUnsaved = pBlob->SaveKeptAndTellUnsaved();
    if (!sUnsaved.empty())
    {
        try
        {
            CThreadSafeRefCountedPtr<Zarn::CActivityLog> rcpLog = Zarn::CActivityLog::GetInstance();
            rcpLog->RegisterContext("Save", rcpLog->RegisterGroup("Registry"))->LogFormat("%s", OnOneLine(sUnsaved).c_str());
        }
        catch (const std::exception&)
        {
        }
    }
    return sUnsaved;
}

std::string GetUsersKeyName(const std::string& sBaseKey)
{
    return sBaseKey + "\\_Users";
}

std::string GetUserKeyName(const std::string& sBaseKey, const std::string& sUserName)
{
    return GetUsersKeyName(sBaseKey) + "\\" + sUserName;
}

std::string GetUserAppsKeyName(const std::string& sBaseKey, const std::string& sUserName)
{
    return GetUserKeyName(sBaseKey, sUserName) + "\\_Apps";
}

std::string GetAppsKeyName(const std::string& sBaseKey)
{
    return sBaseKey + "\\_Apps";
}

std::string GetUserAppKeyName(const std::string& sBaseKey, const std::string& sUserName, uint32_t u32AppId)
{
    return GetUserAppsKeyName(sBaseKey, sUserName) + "\\" + ToDecimalString(u32AppId);
}

std::string GetAppKeyName(const std::string& sBaseKey, uint32_t u32AppId)
{
    return GetAppsKeyName(sBaseKey) + "\\" + ToDecimalString(u32AppId);
}
