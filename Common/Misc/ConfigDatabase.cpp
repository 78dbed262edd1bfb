/*
 * Finds, parses and serves the name=value settings. A line source, over a file or over a string,
 * feeds ReadLines, which parses each line by itself and merges it into the one CNamedArgs that
 * IsDefined and GetValue consult. The constructor does all the reading, so a finished database is
 * only read and its lookups take no lock. GetInstance picks one file, builds the shared database
 * under a mutex and hands out counted references to it.
 */
#include "Common/Misc/ConfigDatabase.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/NamedArgs.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace common {

namespace {

const char sc_szConfigFileName[] = "TavonApp.cfg";

// Constant-initialised, so it exists before any static initialiser runs.
std::mutex s_InstanceMutex;

// Made on first use, which may come from another unit's static initialiser, and at the
// latest during static initialisation; it deletes the database at process exit.
arg::counted_ptr<CMainConfigDatabase>& MainConfigDatabase()
{
    static arg::counted_ptr<CMainConfigDatabase> s_rcpMainConfigDatabase;
    return s_rcpMainConfigDatabase;
}

struct CEarlyReference
{
    CEarlyReference() { MainConfigDatabase(); }
} s_EarlyReference;

// Lines of any length are read whole: a long line must never end the file quietly.
class CLineSource
{
public:
    virtual ~CLineSource() {}
    // False at the end of the input.
    virtual bool ReadLine(std::string& sLine) = 0;
};

class CFileLineSource : public CLineSource
{
public:
    CFileLineSource(FILE* pStream, const std::string& sPath) : m_pStream(pStream), m_sPath(sPath) {}

    bool ReadLine(std::string& sLine) override
    {
        sLine.clear();
        char szChunk[512];
        bool bReadAny = false;
        // fgets hands over at most 511 characters, so a line of 600 comes as 511 and then 89 with
        // its line feed, joined here. A last line without a line feed is still returned, through
        // bReadAny; the call after it returns false.
        while (fgets(szChunk, sizeof(szChunk), m_pStream) != nullptr)
        {
            bReadAny = true;
            const size_t uLen = strlen(szChunk);
            if (uLen != 0 && szChunk[uLen - 1] == '\n')
            {
                sLine.append(szChunk, uLen - 1);
                return true;
            }
            sLine.append(szChunk, uLen);
        }
        // fgets returns null for an error as well as for the end; without this test a read error
        // would pass for a shorter file.
        if (ferror(m_pStream))
            throw std::runtime_error("Failed to read config file " + m_sPath);
        return bReadAny;
    }

private:
    FILE* m_pStream;
    std::string m_sPath;
};

class CTextLineSource : public CLineSource
{
public:
    explicit CTextLineSource(const char* cszText) : m_p(cszText) {}

    bool ReadLine(std::string& sLine) override
    {
        // The text "a\n\nb" gives "a", an empty line and "b"; a line feed at the very end adds no
        // further empty line.
        if (*m_p == '\0')
            return false;
        const char* pEnd = strchr(m_p, '\n');
        if (pEnd == nullptr)
        {
            sLine.assign(m_p);
            m_p += sLine.size();
        }
        else
        {
            sLine.assign(m_p, pEnd);
            m_p = pEnd + 1;
        }
        return true;
    }

private:
    const char* m_p;
};

class CFileCloser
{
public:
    explicit CFileCloser(FILE* pFile) : m_pFile(pFile) {}
    ~CFileCloser() { fclose(m_pFile); }

private:
    CFileCloser(const CFileCloser&) = delete;
    CFileCloser& operator=(const CFileCloser&) = delete;
    FILE* m_pFile;
};

std::string ProgramFolderConfigPath()
{
    char szPath[MAX_PATH + 1] = {};
    const DWORD dwLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    // A failed call (0) or a cut-off path (MAX_PATH) leaves sPath empty, and the bare file name is
    // returned. "C:\App\x.exe" has its last backslash at index 6, so 7 characters are kept before
    // the file name.
    std::string sPath(szPath, dwLen < MAX_PATH ? dwLen : 0);
    const std::string::size_type uLastSep = sPath.rfind('\\');
    return uLastSep == std::string::npos ? std::string(sc_szConfigFileName)
                                         : sPath.substr(0, uLastSep + 1) + sc_szConfigFileName;
}

// Read from the process's own environment, so a change made by the program itself counts.
bool ReadEnvironment(const char* cszName, std::string& sValue)
{
    const DWORD dwSize = GetEnvironmentVariableA(cszName, nullptr, 0);
    if (dwSize == 0)
        return false;
    std::vector<char> vecValue(dwSize + 1);
    const DWORD dwLen = GetEnvironmentVariableA(cszName, vecValue.data(), static_cast<DWORD>(vecValue.size()));
    // The first call counts the terminator, the second does not: "x.cfg" gives 6, then 5. A value
    // that outgrew the buffer in between counts as not set, and so does an empty one.
    if (dwLen == 0 || dwLen >= vecValue.size())
        return false;
    sValue.assign(vecValue.data(), dwLen);
    return true;
}

} // namespace

class CConfigDatabase::CImpl
{
public:
    CNamedArgs m_NamedArgs;

    void ReadLines(CLineSource* pStream)
    {
        ASSERT_PRE_CONDITION("NonNullStreamPtr", pStream);
        if (pStream == nullptr)
            return;
        std::string sLine;
        while (pStream->ReadLine(sLine))
        {
            const std::string::size_type uStart = sLine.find_first_not_of(" \t");
            // A comment needs '#' as the first character after blanks; a '#' further on goes to
            // the parser as part of the line.
            if (uStart == std::string::npos || sLine[uStart] == '#')
                continue;
            CNamedArgs lineArgs(sLine.c_str() + uStart);
            if (lineArgs.GetCount() != 0)
                m_NamedArgs.InsertAll(lineArgs);
        }
    }
};

CConfigDatabase::CConfigDatabase(const char* cszSource, bool bIsFile) : m_pImpl(new CImpl)
{
    try
    {
        if (bIsFile)
        {
            const std::string sPath = cszSource != nullptr ? cszSource : "";
            if (!CFileUtil::FileExists(sPath))
                throw std::runtime_error("Failed to open config file " + sPath);
            // A file that is there but cannot be opened is reported: an empty configuration
            // would silently switch settings back to their defaults.
            FILE* pFile = fopen(sPath.c_str(), "r");
            if (pFile == nullptr)
                throw std::runtime_error("Failed to open config file " + sPath);
            CFileCloser closer(pFile);
            CFileLineSource source(pFile, sPath);
            m_pImpl->ReadLines(&source);
        }
        else if (cszSource != nullptr)
        {
            CTextLineSource source(cszSource);
            m_pImpl->ReadLines(&source);
        }
    }
    catch (...)
    {
        // The destructor does not run for an object whose constructor throws, so m_pImpl is
        // deleted here.
        delete m_pImpl;
        throw;
    }
    Invariant();
}

CConfigDatabase::~CConfigDatabase()
{
    Invariant();
    delete m_pImpl;
}

void CConfigDatabase::Invariant() const {}

bool CConfigDatabase::IsDefined(const char* cszName) const
{
    ASSERT_PRE_CONDITION("NonNullNamePtr", cszName);
    // The assertion returns when the user chooses Ignore, so the condition is tested again, before
    // strlen would read through null.
    if (cszName == nullptr)
        return false;
    ASSERT_PRE_CONDITION("NonNUllName", strlen(cszName) > 0);
    if (*cszName == '\0')
        return false;
    return m_pImpl->m_NamedArgs.IsDefined(cszName);
}

std::string CConfigDatabase::GetValue(const char* cszName) const
{
    ASSERT_PRE_CONDITION("NonNullNamePtr", cszName);
    if (cszName == nullptr)
        return std::string();
    ASSERT_PRE_CONDITION("NonNUllName", strlen(cszName) > 0);
    if (*cszName == '\0')
        return std::string();
    try
    {
        return m_pImpl->m_NamedArgs.Get(cszName);
    }
    catch (const CNamedArgsUndefinedNameException&)
    {
        // An undefined name is an ordinary answer and becomes an empty string; other exceptions
        // reach the caller.
        return std::string();
    }
}

CMainConfigDatabase::CMainConfigDatabase(const char* cszSource, bool bIsFile) : CConfigDatabase(cszSource, bIsFile)
{
    Invariant();
}

CMainConfigDatabase::~CMainConfigDatabase()
{
    Invariant();
}

void CMainConfigDatabase::Invariant() const
{
    CConfigDatabase::Invariant();
}

arg::counted_ptr<CMainConfigDatabase> CMainConfigDatabase::GetInstance()
{
    // Held through the load, so threads arriving together share one database. The mutex is not
    // recursive: nothing run during the load on this thread may call GetInstance.
    std::lock_guard<std::mutex> lock(s_InstanceMutex);
    arg::counted_ptr<CMainConfigDatabase>& rcpInstance = MainConfigDatabase();
    if (!rcpInstance)
    {
        std::vector<std::string> vecCandidates;
        vecCandidates.push_back(ProgramFolderConfigPath());
        vecCandidates.push_back(sc_szConfigFileName);
        std::string sFromEnvironment;
        // Comes last, so the variable counts only when neither of the other two files exists.
        if (ReadEnvironment("DOVREL_CONFIG_FILE", sFromEnvironment))
            vecCandidates.push_back(sFromEnvironment);

        CMainConfigDatabase* pDatabase = nullptr;
        for (const std::string& sCandidate : vecCandidates)
        {
            if (CFileUtil::FileExists(sCandidate))
            {
                // The first file that exists is the only one read; if loading it throws,
                // rcpInstance stays null and the later candidates are not tried.
                pDatabase = new CMainConfigDatabase(sCandidate.c_str(), true);
                break;
            }
        }
        // An empty database is stored like a loaded one, so a file created later is not picked up
        // by this process.
        if (pDatabase == nullptr)
            pDatabase = new CMainConfigDatabase(nullptr, false);
        rcpInstance.reset(pDatabase);
    }
    return rcpInstance;
}

} // namespace common
