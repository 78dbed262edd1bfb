/*
 * Writes a log's finished lines to a stdio file, or drops them when there is no file. Each line
 * passes through WriteMsg under the log's mutex, and in flush mode is flushed there. A flush that
 * fails at that point is kept as a flag, which AfterWrite turns into an assertion once the mutex
 * is free.
 */
#include "Common/Logging/Src/LogFile.h"

#include "Common/Misc/Assert.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace common {

namespace {

const char sc_szFlushExpression[] = "(fflush( m_pFImpl->m_pFile )) != ((-1))";

} // namespace

class CLogFile::CFImpl
{
public:
    FILE* m_pFile = nullptr;
    uint32_t m_uFileLogMode = eFileLogModeNoFlush;
    // A flush that failed under the log's mutex, reported once the mutex is released.
    std::atomic<bool> m_bFlushFailed{false};
};

CLogFile::CLogFile(const char* cszFileName, uint32_t uCreateMode, uint32_t uFlushMode) : m_pFImpl(new CFImpl)
{
    // A null name is allowed; what raises the assertion is a name that is given but empty.
    if (!( !(cszFileName) || (strlen(cszFileName)) ))
        CAssertDispatcher::GetInstance().AssertPreCondition(
            "NonNullPath", "( !(cszFileName) || (strlen(cszFileName)) )", TAVON_ASSERT_FILE, __LINE__);
    if (cszFileName != nullptr)
    {
        m_pFImpl->m_pFile = fopen(cszFileName, uCreateMode == eFileCreateModeAppend ? "a" : "w");
        if (m_pFImpl->m_pFile == nullptr)
        {
            // A throwing constructor gets no destructor call, so the state must be freed here.
            delete m_pFImpl;
            m_pFImpl = nullptr;
            throw std::runtime_error(std::string("Failed to open logfile ") + cszFileName);
        }
        if (uCreateMode == eFileCreateModeAppend)
            fputs("\n\n", m_pFImpl->m_pFile);
    }
    m_pFImpl->m_uFileLogMode = uFlushMode;
    Invariant();
}

CLogFile::~CLogFile()
{
    Invariant();
    if (m_pFImpl->m_pFile != nullptr)
    {
        // Flushing before the close lets a failure be reported. Flush checks Invariant, so
        // m_pFImpl must outlive this call.
        Flush();
        fclose(m_pFImpl->m_pFile);
        m_pFImpl->m_pFile = nullptr;
    }
    delete m_pFImpl;
}

void CLogFile::Invariant() const
{
    CLog::Invariant();
    ASSERT_CLASS_INVARIANT("LogMode", m_pFImpl->m_uFileLogMode == eFileLogModeNoFlush ||
                                          m_pFImpl->m_uFileLogMode == eFileLogModeFlush);
}

// Runs under the log's mutex, so it reports nothing itself (see AfterWrite).
void CLogFile::WriteMsg(const char* cszMsg)
{
    if (cszMsg == nullptr || m_pFImpl->m_pFile == nullptr)
        return;
    fputs(cszMsg, m_pFImpl->m_pFile);
    if (m_pFImpl->m_uFileLogMode == eFileLogModeFlush && fflush(m_pFImpl->m_pFile) == EOF)
        m_pFImpl->m_bFlushFailed = true;
}

void CLogFile::AfterWrite()
{
    // The exchange reads and clears in one step, so two threads cannot report the same failure;
    // several failures before it become one report.
    if (m_pFImpl->m_bFlushFailed.exchange(false))
        CAssertDispatcher::GetInstance().DebugAssert(sc_szFlushExpression, TAVON_ASSERT_FILE, __LINE__);
}

void CLogFile::WriteFlushedWithoutReport(const char* cszText)
{
    if (cszText == nullptr || m_pFImpl->m_pFile == nullptr)
        return;
    WriteLocked(cszText);
    // Flushes whatever the mode is.
    if (fflush(m_pFImpl->m_pFile) == EOF)
        m_pFImpl->m_bFlushFailed = true;
}

void CLogFile::Flush()
{
    Invariant();
    if (m_pFImpl->m_pFile != nullptr && fflush(m_pFImpl->m_pFile) == EOF)
        CAssertDispatcher::GetInstance().DebugAssert(sc_szFlushExpression, TAVON_ASSERT_FILE, __LINE__);
    Invariant();
}

} // namespace common
