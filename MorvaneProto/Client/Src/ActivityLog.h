// The client's process-wide activity log: one file log, set up from the configuration on
// first use, into which every component logs under its own group and context, and which
// records every failed assertion as a line of its own.
//
// It writes a file only when "ActivityLogEnable" is "enable"; a group writes only when
// "ActivityLogGroup" followed by its name is "enable", a context only when
// "ActivityLogContext" followed by its group's and its own name is "enable". Otherwise the
// log, groups and contexts still exist and write nothing.
//
// Thread safety: the first GetInstance runs during start-up before any other thread exists;
// afterwards references may be copied and dropped, and lines written, on any thread.
#pragma once

#include "Common/Logging/Src/LogFile.h"
#include "Common/Misc/Assert.h"
#include "Common/Misc/ThreadSafeRefCountedPtr.h"

#include <cstdint>

namespace Zarn {

class CActivityLog : public common::CLogFile
{
public:
    // Throws std::runtime_error "Failed to open logfile <path>"; the next call tries again.
    static CThreadSafeRefCountedPtr<CActivityLog> GetInstance();

    CActivityLog(const char* cszFileName, uint32_t uCreateMode, uint32_t uFlushMode);
    ~CActivityLog() override;

    // The group of that name, made on first registration with its switch from the configuration.
    common::CLogGroup* RegisterGroup(const char* cszDesc);
    // Always a new context, switched from the configuration.
    common::CLogContext* RegisterContext(const char* cszDesc, common::CLogGroup* pGroup);

protected:
    void Invariant() const override;

private:
    class CAssertObserver : public common::IAssertObserver
    {
    public:
        explicit CAssertObserver(CActivityLog* pLog) : m_pLog(pLog) {}
        void OnAssertFailed(const char* szEntryPoint, const char* szAssertionName, const char* szExpression,
                            const char* szFile, uint32_t u32Line) override;
        ~CAssertObserver() override {}

    private:
        CActivityLog* m_pLog;
    };

    common::CLogGroup* m_pBuiltInGroup;
    common::CLogContext* m_pStartContext;
    common::CLogContext* m_pStopContext;
    CAssertObserver m_AssertObserver;
    CAssertObserver* m_pObserverRegistration;
};

} // namespace Zarn
