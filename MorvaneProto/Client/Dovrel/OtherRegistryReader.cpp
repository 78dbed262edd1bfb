#include "MorvaneProto/Client/Dovrel/OtherRegistryReader.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Registry/Value.h"

#include <cstdint>
#include <cstring>

namespace Zarn {

namespace {

const char* const cszClientKey = "Client";
// How long another installation's registry file is waited for while its client uses it. A
// file still held then counts as naming every folder it is asked about, so each other
// installation is waited for once.
const DWORD cuOtherRegistryWaitMs = 2000;
// How often a file its client holds is tried again meanwhile.
const DWORD cuOtherRegistryPollMs = 20;
// The most of another installation's registry file that is read: far above what users and
// applications make, and a larger file is no registry file a client wrote.
const DWORD cuMaxOtherRegistryBytes = 4 * 1024 * 1024;
// The most of another installation's registry that is walked, and for how long: far above what
// its users' applications make, yet within a few seconds on a loaded machine, so the uninstaller
// is never kept waiting by a file anyone who can write its folder can fill. Past either, the
// file counts as one that cannot be read.
const unsigned cuMaxOtherApplications = 4096;
const unsigned cuMaxOtherValues = 4 * cuMaxOtherApplications;
const DWORD cuOtherRegistryBudgetMs = 4000;
// All other installations together, from the first file read: the waits for their files, their
// reading and the look-ups of the paths they name among them. Past it, those not read yet count
// as ones that cannot be read, and a folder whose answer needs more of it stays.
const DWORD cuOtherInstallationsBudgetMs = 20000;
// The paths of other installations' values looked up on the disk in the whole run (a value or
// a cache folder spelt with a short 8.3 name, where the spelling cannot decide), each at most
// once: each costs a file system's look-up, and a file anyone who can write its folder may fill
// with such values. Far above what users make; past it, a folder whose answer needs another
// look-up stays.
const unsigned cuMaxOtherLookUps = 4096;
// The longest full path of a registry file whose lock can be named: a longer one is no file a
// client uses.
const size_t cuMaxLockablePath = 260 - 18;

// How much of a registry a walk may read, and until when; no bound when not limited.
class CWalkBound
{
public:
    CWalkBound() : m_bLimited(false), m_uValuesLeft(0), m_uApplicationsLeft(0), m_dwStart(0), m_dwBudgetMs(0) {}
    // Within dwBudgetMs from now and the run's time, dwRunBudgetMs from dwRunStart.
    CWalkBound(unsigned uMaxApplications, unsigned uMaxValues, DWORD dwBudgetMs, DWORD dwRunStart,
               DWORD dwRunBudgetMs)
        : m_bLimited(true), m_uValuesLeft(uMaxValues), m_uApplicationsLeft(uMaxApplications),
          m_dwStart(::GetTickCount()), m_dwBudgetMs(dwBudgetMs), m_uMaxApplications(uMaxApplications),
          m_uMaxValues(uMaxValues), m_dwRunStart(dwRunStart), m_dwRunBudgetMs(dwRunBudgetMs)
    {
    }
    using CPastBound = COthersBudget::CPastBound;

    // Throws CPastBound once the walk has used up what it may.
    void CountApplication()
    {
        if (!m_bLimited)
            return;
        if (m_uApplicationsLeft == 0)
            throw CPastBound("it holds more than " + std::to_string(m_uMaxApplications) + " applications");
        --m_uApplicationsLeft;
        CheckTime();
    }
    void CountValue()
    {
        if (!m_bLimited)
            return;
        if (m_uValuesLeft == 0)
            throw CPastBound("it holds more than " + std::to_string(m_uMaxValues) + " values");
        --m_uValuesLeft;
        if (m_uValuesLeft % 64 == 0)
            CheckTime();
    }
    void CheckTime() const
    {
        if (!m_bLimited)
            return;
        // Wraps once in 49 days: the difference is right across it.
        const DWORD dwNow = ::GetTickCount();
        if (dwNow - m_dwRunStart > m_dwRunBudgetMs)
            throw CPastBound(COthersBudget::RunOutWhy(m_dwRunBudgetMs));
        if (dwNow - m_dwStart > m_dwBudgetMs)
            throw CPastBound("reading it took longer than " + std::to_string(m_dwBudgetMs / 1000) + " s");
    }
private:
    bool m_bLimited;
    unsigned m_uValuesLeft;
    unsigned m_uApplicationsLeft;
    DWORD m_dwStart;
    DWORD m_dwBudgetMs;
    unsigned m_uMaxApplications = 0;
    unsigned m_uMaxValues = 0;
    DWORD m_dwRunStart = 0;
    DWORD m_dwRunBudgetMs = 0;
};

// A registry file's image as the blob registry writes it (BlobRegistry.h): blobs of a header
// (format 1, 'P', the size used, the spare room after it) and fields (u16 name length, u32 data length,
// name, data), little-endian; a key is fields 1 (its sub-keys) and 2 (its values), a value
// fields 1 (its type) and 2 (its data). Another installation's file is read here rather than
// through the registry, which makes an object and a lock for every key of a file before its
// first look: for a file anyone who can write its folder may fill, that time has no bound.
// Every blob read is checked; one that is not as the registry writes it fails the whole file.
class CRegistryImage
{
public:
    struct TField
    {
        std::string sName;
        const char* pData;
        size_t uSize;
    };

    explicit CRegistryImage(CWalkBound& bound) : m_Bound(bound) {}

    // The fields of the blob; each one counts against the bound.
    std::vector<TField> Fields(const char* pBlob, size_t uSize)
    {
        // The used part, then spare room up to the blob's whole size.
        if (uSize < 10 || pBlob[0] != 1 || pBlob[1] != 'P' ||
            static_cast<uint64_t>(Read32(pBlob + 2)) + Read32(pBlob + 6) != uSize || Read32(pBlob + 2) < 10)
            throw Damaged();
        const size_t uUsed = Read32(pBlob + 2);
        std::vector<TField> vecFields;
        for (size_t u = 10; u < uUsed;)
        {
            m_Bound.CountValue();
            if (uUsed - u < 6)
                throw Damaged();
            const size_t uName = static_cast<unsigned char>(pBlob[u]) | (static_cast<unsigned char>(pBlob[u + 1]) << 8);
            const size_t uData = Read32(pBlob + u + 2);
            u += 6;
            if (uUsed - u < uName || uUsed - u - uName < uData)
                throw Damaged();
            vecFields.push_back(TField{ std::string(pBlob + u, uName), pBlob + u + uName, uData });
            u += uName + uData;
        }
        return vecFields;
    }

    static const TField* Find(const std::vector<TField>& vecFields, const std::string& sName)
    {
        for (const TField& field : vecFields)
            if (field.sName == sName)
                return &field;
        return nullptr;
    }

    // A key's sub-keys (bSubKeys) or values; a key without them is damaged.
    std::vector<TField> Part(const TField& key, bool bSubKeys)
    {
        const std::vector<TField> vecKey = Fields(key.pData, key.uSize);
        const TField* pPart = Find(vecKey, std::string(bSubKeys ? "\x01\0\0\0" : "\x02\0\0\0", 4));
        if (!pPart)
            throw Damaged();
        return Fields(pPart->pData, pPart->uSize);
    }

    // A string value's text; false for a value of another type.
    bool String(const TField& value, std::string& sText)
    {
        const std::vector<TField> vecValue = Fields(value.pData, value.uSize);
        const TField* pType = Find(vecValue, std::string("\x01\0\0\0", 4));
        const TField* pData = Find(vecValue, std::string("\x02\0\0\0", 4));
        if (!pType || pType->uSize != 4 || !pData)
            throw Damaged();
        if (Read32(pType->pData) != registry::CValue::eString)
            return false;
        const void* pEnd = std::memchr(pData->pData, 0, pData->uSize);
        if (!pEnd)
            throw Damaged();
        sText.assign(pData->pData, static_cast<const char*>(pEnd));
        return true;
    }

private:
    static uint32_t Read32(const char* p)
    {
        const unsigned char* pu = reinterpret_cast<const unsigned char*>(p);
        return static_cast<uint32_t>(pu[0]) | (static_cast<uint32_t>(pu[1]) << 8) |
               (static_cast<uint32_t>(pu[2]) << 16) | (static_cast<uint32_t>(pu[3]) << 24);
    }
    static std::runtime_error Damaged() { return std::runtime_error("it is damaged"); }

    CWalkBound& m_Bound;
};

// Every "CacheDir" text of every user's applications, and the cache root, of a registry
// file's bytes. Throws std::runtime_error when the file is damaged, COthersBudget::CPastBound past
// the bound.
void ReadRegistryImage(const std::string& sBytes, CWalkBound bound, std::vector<std::string>& vecCacheDirs,
                       std::string& sRootDir)
{
    // Each field found points into the list it was found in: the lists are kept while in use.
    CRegistryImage image(bound);
    const std::vector<CRegistryImage::TField> vecTop = image.Fields(sBytes.data(), sBytes.size());
    const CRegistryImage::TField* pTopKey = CRegistryImage::Find(vecTop, "TopKey");
    if (!pTopKey)
        throw std::runtime_error("it is damaged");
    const std::vector<CRegistryImage::TField> vecTopKeys = image.Part(*pTopKey, true);
    const CRegistryImage::TField* pClient = CRegistryImage::Find(vecTopKeys, cszClientKey);
    if (!pClient)
        return;
    const std::vector<CRegistryImage::TField> vecClientValues = image.Part(*pClient, false);
    const CRegistryImage::TField* pRootDir = CRegistryImage::Find(vecClientValues, "RootDir");
    if (pRootDir && !image.String(*pRootDir, sRootDir))
        sRootDir.clear();
    const std::vector<CRegistryImage::TField> vecClientKeys = image.Part(*pClient, true);
    const CRegistryImage::TField* pUsers = CRegistryImage::Find(vecClientKeys, "_Users");
    if (!pUsers)
        return;
    for (const CRegistryImage::TField& user : image.Part(*pUsers, true))
    {
        const std::vector<CRegistryImage::TField> vecUserKeys = image.Part(user, true);
        const CRegistryImage::TField* pApps = CRegistryImage::Find(vecUserKeys, "_Apps");
        if (!pApps)
            continue;
        for (const CRegistryImage::TField& app : image.Part(*pApps, true))
        {
            bound.CountApplication();
            for (const CRegistryImage::TField& value : image.Part(app, false))
            {
                std::string sCacheDir;
                // A value of another type names no folder.
                if (value.sName == "CacheDir" && image.String(value, sCacheDir))
                    vecCacheDirs.push_back(sCacheDir);
            }
        }
    }
}

// Reads the whole file into sBytes, holding it no longer than that. False, with why in
// sProblem (and eGone when it has gone meanwhile), when it cannot be had.
bool ReadWholeFile(const std::string& sPath, COthersBudget& budget, const std::function<void(DWORD)>& fnPause,
                   std::string& sBytes, SOtherRegistry& other)
{
    // Shared with every other open, its client's rename over it among them where the system
    // allows that: the bytes are copied at once and the handle closed, so the file is held only
    // as long as one read takes. Its client opens it for itself alone, and waits that out.
    HANDLE hFile = INVALID_HANDLE_VALUE;
    DWORD dwError = 0;
    const DWORD dwWaitStart = ::GetTickCount();
    for (;;)
    {
        hFile = ::CreateFileA(sPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
            break;
        dwError = ::GetLastError();
        // Its client uses it: waited for a while, within what is left of the time for all.
        if (dwError != ERROR_SHARING_VIOLATION || ::GetTickCount() - dwWaitStart >= cuOtherRegistryWaitMs ||
            budget.LeftMs() == 0)
            break;
        fnPause(cuOtherRegistryPollMs);
    }
    if (hFile == INVALID_HANDLE_VALUE)
    {
        if (dwError == ERROR_SHARING_VIOLATION)
            other.sProblem = "its client holds it";
        else
        {
            // Gone meanwhile: the installation keeps nothing.
            if (!common::CFileUtil::FileExists(sPath))
                other.eState = SOtherRegistry::eGone;
            other.sProblem = "it cannot be opened (error " + std::to_string(dwError) + ")";
        }
        return false;
    }
    LARGE_INTEGER size = {};
    DWORD dwRead = 0;
    if (!::GetFileSizeEx(hFile, &size))
        other.sProblem = "its size cannot be read";
    else if (size.QuadPart > static_cast<LONGLONG>(cuMaxOtherRegistryBytes))
        other.sProblem = "it is larger than " + std::to_string(cuMaxOtherRegistryBytes / (1024 * 1024)) + " MB";
    else
    {
        sBytes.resize(static_cast<size_t>(size.QuadPart));
        if (!sBytes.empty() && (!::ReadFile(hFile, &sBytes[0], static_cast<DWORD>(sBytes.size()), &dwRead, nullptr) ||
                                dwRead != sBytes.size()))
            other.sProblem = "it cannot be read";
    }
    ::CloseHandle(hFile);
    return other.sProblem.empty();
}

} // namespace

COthersBudget::COthersBudget() : COthersBudget(cuOtherInstallationsBudgetMs, cuMaxOtherLookUps) {}

COthersBudget::COthersBudget(DWORD dwBudgetMs, unsigned uMaxLookUps)
    : m_dwBudgetMs(dwBudgetMs), m_uLookUpsLeft(uMaxLookUps), m_uMaxLookUps(uMaxLookUps)
{
}

void COthersBudget::Start()
{
    if (!m_bStarted)
    {
        m_bStarted = true;
        m_dwStart = ::GetTickCount();
    }
}

DWORD COthersBudget::LeftMs() const
{
    // Wraps once in 49 days: the difference is right across it.
    const DWORD dwSpent = ::GetTickCount() - m_dwStart;
    return dwSpent < m_dwBudgetMs ? m_dwBudgetMs - dwSpent : 0;
}

void COthersBudget::CheckTime() const
{
    if (LeftMs() == 0)
        throw CPastBound(RunOutWhy(m_dwBudgetMs));
}

void COthersBudget::CountLookUp()
{
    if (m_uLookUpsLeft == 0)
        throw CPastBound("the paths that other installations' registry files name were looked up " +
                         std::to_string(m_uMaxLookUps) + " times, as many as may be");
    --m_uLookUpsLeft;
    CheckTime();
}

std::string COthersBudget::RunOutWhy(DWORD dwBudgetMs)
{
    return "the time for reading other installations' registry files, " + std::to_string(dwBudgetMs / 1000) +
           " s, ran out";
}

SOtherRegistry ReadOtherRegistry(const std::string& sPath, COthersBudget& budget,
                                 const std::function<void(DWORD)>& fnPause)
{
    SOtherRegistry other;
    budget.Start();
    try
    {
        budget.CheckTime();
        if (!common::CFileUtil::FileExists(sPath))
            return other;
        other.eState = SOtherRegistry::eUnreadable;
        char szFull[MAX_PATH] = {};
        const DWORD dwFull = ::GetFullPathNameA(sPath.c_str(), MAX_PATH, szFull, nullptr);
        if (dwFull == 0 || dwFull >= MAX_PATH || dwFull > cuMaxLockablePath)
        {
            other.sProblem = "its path is longer than " + std::to_string(cuMaxLockablePath) + " characters";
            return other;
        }
        // Read whole, as much as a registry file can hold, and never written: another
        // installation's file is not this one's to write (nor need its folder be writable).
        std::string sBytes;
        if (!ReadWholeFile(szFull, budget, fnPause, sBytes, other))
            return other;
        ReadRegistryImage(sBytes,
                          CWalkBound(cuMaxOtherApplications, cuMaxOtherValues, cuOtherRegistryBudgetMs,
                                     budget.StartTick(), budget.BudgetMs()),
                          other.vecCacheDirs, other.sRootDir);
        other.eState = SOtherRegistry::eRead;
    }
    catch (const std::exception& e)
    {
        // Damaged, or past the bounds: counts as naming every folder.
        other.eState = SOtherRegistry::eUnreadable;
        other.vecCacheDirs.clear();
        other.sRootDir.clear();
        other.sProblem = e.what();
    }
    return other;
}

} // namespace Zarn
