/*
 * Builds text lines for a log and hands them to its writer one at a time. A CLog owns its groups
 * and a group owns its contexts; the lower ones keep plain pointers upward. A formatted message
 * enters at a context, passes the enable flags of log, context and group in LogFormatV, gets its
 * columns in LogMessage and reaches WriteMsg through CLog::Write under the log's lock. The locks
 * guard the lists and the writing, while options and flags are atomics read without a lock. Groups
 * and contexts are built and deleted with no list lock taken here, because those steps can report
 * and so come back to the log.
 */
#include "Common/Logging/Src/Log.h"

#include "Common/Misc/Assert.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

namespace common {

namespace {

// Copies at most uSize - 1 characters and always terminates.
void CopyDescription(char* szDest, size_t uSize, const char* cszSource)
{
    size_t uLen = cszSource != nullptr ? strlen(cszSource) : 0;
    if (uLen > uSize - 1)
        uLen = uSize - 1;
    if (uLen != 0)
        memcpy(szDest, cszSource, uLen);
    szDest[uLen] = '\0';
}

// Builds a line in a fixed buffer. Whatever is appended, the buffer keeps room for the line
// feed and the terminator; what does not fit is cut and remembered.
class CLineBuilder
{
public:
    // N is taken from the array type, so a plain pointer does not compile. Two bytes are set
    // aside: a buffer of 100 takes 98 characters of text, then the line feed and the terminator.
    template <size_t N>
    explicit CLineBuilder(char (&szBuffer)[N]) : m_szBuffer(szBuffer), m_uMaxText(N - 2), m_uLen(0), m_bCut(false)
    {
        m_szBuffer[0] = '\0';
    }

    void Append(const char* szText, size_t uCount)
    {
        const size_t uRoom = m_uMaxText - m_uLen;
        if (uCount > uRoom)
        {
            uCount = uRoom;
            m_bCut = true;
        }
        memcpy(m_szBuffer + m_uLen, szText, uCount);
        m_uLen += uCount;
        m_szBuffer[m_uLen] = '\0';
    }

    void Append(const char* szText) { Append(szText, strlen(szText)); }

    void Blanks(size_t uCount)
    {
        const size_t uRoom = m_uMaxText - m_uLen;
        if (uCount > uRoom)
        {
            uCount = uRoom;
            m_bCut = true;
        }
        memset(m_szBuffer + m_uLen, ' ', uCount);
        m_uLen += uCount;
        m_szBuffer[m_uLen] = '\0';
    }

    // The text cut to uWidth characters, then blanks up to uWidth, then the two blanks
    // that end every column.
    void Column(const char* szText, uint32_t uWidth)
    {
        // A name of 5 characters in width 8 gives 5 + 3 + 2 = 10 characters. Cutting a name to its
        // width does not count as a cut line; only a full buffer does.
        const size_t uTake = std::min<size_t>(strlen(szText), uWidth);
        Append(szText, uTake);
        Blanks(uWidth - uTake);
        Blanks(2);
    }

    // The line feed always fits: room for it was kept from the start.
    void EndLine()
    {
        // Must be called once and last: it uses up the reserved bytes, and a later append could
        // work out its room from a length past the limit.
        m_szBuffer[m_uLen++] = '\n';
        m_szBuffer[m_uLen] = '\0';
    }

    bool WasCut() const { return m_bCut; }

private:
    char* m_szBuffer;
    size_t m_uMaxText;
    size_t m_uLen;
    bool m_bCut;
};

const char* const sc_szWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const sc_szMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The local time of a moment in the standard library's text form, Www Mmm dd hh:mm:ss yyyy,
// built on the caller's stack so threads never share a buffer.
void LocalTimeText(time_t tSeconds, char (&szText)[40])
{
    struct tm tmLocal;
    // On failure every field is zeroed, which still yields text of the full length: Sun Jan 00
    // 00:00:00 1900.
    if (localtime_s(&tmLocal, &tSeconds) != 0)
        memset(&tmLocal, 0, sizeof(tmLocal));
    const int nWeekday = tmLocal.tm_wday >= 0 && tmLocal.tm_wday < 7 ? tmLocal.tm_wday : 0;
    const int nMonth = tmLocal.tm_mon >= 0 && tmLocal.tm_mon < 12 ? tmLocal.tm_mon : 0;
    // LogMessage cuts this text by position: month at 4, time at 11, year at 20. A change of
    // layout here must be matched there.
    snprintf(szText, sizeof(szText), "%.3s %.3s %02d %02d:%02d:%02d %04d", sc_szWeekdays[nWeekday],
             sc_szMonths[nMonth], tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
             tmLocal.tm_year + 1900);
}

// The lock of the log and of each group: re-entrant on its holder's thread, and a wait for it
// is bounded. Only this process's threads use it, so it lives in the process: a kernel mutex
// gave the same, but under Wine every take and release of one is a round trip to the
// wineserver, and a cache opening makes and drops a dozen contexts.
class CBoundedLock
{
public:
    CBoundedLock() : m_dwOwner(0), m_uDepth(0)
    {
        InitializeSRWLock(&m_Guard);
        InitializeConditionVariable(&m_Released);
    }

    bool Acquire(DWORD dwWaitMs)
    {
        const DWORD dwSelf = GetCurrentThreadId();
        // One deadline for the whole wait, so that wakes without success do not prolong it.
        const ULONGLONG ullEnd = GetTickCount64() + dwWaitMs;
        bool bOwned = false;
        AcquireSRWLockExclusive(&m_Guard);
        if (m_dwOwner == dwSelf)
        {
            ++m_uDepth;
            bOwned = true;
        }
        else
        {
            for (;;)
            {
                // Tested before the deadline, so a wait of 0 still takes a free lock, and again
                // after each wake, since another thread may have taken the lock first or the wake
                // may be spurious.
                if (m_dwOwner == 0)
                {
                    m_dwOwner = dwSelf;
                    m_uDepth = 1;
                    bOwned = true;
                    break;
                }
                const ULONGLONG ullNow = GetTickCount64();
                if (ullNow >= ullEnd)
                    break;
                // Gives up m_Guard while asleep and holds it again on return, so that Release can
                // get in. The remaining time is at most dwWaitMs and so fits a DWORD.
                SleepConditionVariableSRW(&m_Released, &m_Guard, static_cast<DWORD>(ullEnd - ullNow), 0);
            }
        }
        ReleaseSRWLockExclusive(&m_Guard);
        return bOwned;
    }

    void Release()
    {
        bool bFree = false;
        AcquireSRWLockExclusive(&m_Guard);
        // A call from a thread that is not the owner changes nothing. With depth 2 the first
        // Release leaves 1 and the lock held; the second frees it.
        if (m_dwOwner == GetCurrentThreadId() && --m_uDepth == 0)
        {
            m_dwOwner = 0;
            bFree = true;
        }
        ReleaseSRWLockExclusive(&m_Guard);
        if (bFree)
            WakeConditionVariable(&m_Released);
    }

private:
    CBoundedLock(const CBoundedLock&) = delete;
    CBoundedLock& operator=(const CBoundedLock&) = delete;
    // Held just for the few steps that read or change owner and depth; who holds the lock itself
    // is told by m_dwOwner.
    SRWLOCK m_Guard;
    CONDITION_VARIABLE m_Released;
    DWORD m_dwOwner;    // 0: free (no thread has id 0)
    uint32_t m_uDepth;
};

// Holds a lock to the end of a scope; never raises anything. The wait is bounded so that a
// holder that never lets go (a hung or deadlocked writer) costs the caller a dropped line
// instead of the thread.
class CLockHold
{
public:
    // The caller must ask Owned() before touching what the lock guards: after a timeout the object
    // exists without the lock.
    CLockHold(CBoundedLock& Lock, DWORD dwWaitMs) : m_Lock(Lock), m_bOwned(Lock.Acquire(dwWaitMs)) {}
    ~CLockHold()
    {
        if (m_bOwned)
            m_Lock.Release();
    }
    bool Owned() const { return m_bOwned; }

private:
    CLockHold(const CLockHold&) = delete;
    CLockHold& operator=(const CLockHold&) = delete;
    CBoundedLock& m_Lock;
    bool m_bOwned;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// CLog

class CLog::CImpl
{
public:
    // Atomic because messages read it without the lock. eLogEnable is not set at first, so
    // LogFormatV passes nothing on until Enable is called.
    std::atomic<uint32_t> m_uOptions{eShowMessage};
    struct _timeb m_StartTime;
    std::vector<CLogGroup*> m_vecGroups;
    // 0 means that the performance counter is not in use and times come from _ftime.
    int64_t m_i64StartCounter = 0;
    int64_t m_i64CounterFrequency = 0;
    double m_dClockOffsetMs = 0.0;
    CBoundedLock m_LogLock;
    std::atomic<uint32_t> m_uGroupNameWidth{s_uGroupDescLen};
    std::atomic<uint32_t> m_uContextNameWidth{s_uContextDescLen};
    // Limits the wait for m_LogLock only; the groups' locks use the constant s_uLockWaitMs.
    std::atomic<uint32_t> m_uLockWaitMs{s_uLockWaitMs};
    std::atomic<uint32_t> m_uDroppedLines{0};

    void CounterTime(int64_t i64Counter, struct _timeb* pTime) const
    {
        // Turns a counter reading into calendar time. With 10000000 ticks a second, a reading of
        // 25000000 is 2500 ms; an offset of 1000000 makes 1002500 ms, split into 1002 s and 500
        // ms. The frequency must not be 0, so callers first check m_i64StartCounter.
        const double dTotalMs =
            static_cast<double>(i64Counter) * 1000.0 / static_cast<double>(m_i64CounterFrequency) + m_dClockOffsetMs;
        const double dSeconds = static_cast<double>(static_cast<int64_t>(dTotalMs / 1000.0));
        memset(pTime, 0, sizeof(*pTime));
        pTime->time = static_cast<time_t>(dSeconds);
        pTime->millitm = static_cast<unsigned short>(dTotalMs - dSeconds * 1000.0);
    }
};

CLog::CLog() : m_pImpl(new CImpl)
{
    struct _timeb now;
    _ftime(&now);
    LARGE_INTEGER liCounter, liFrequency;
    if (QueryPerformanceFrequency(&liFrequency) && liFrequency.QuadPart != 0 && QueryPerformanceCounter(&liCounter))
    {
        m_pImpl->m_i64StartCounter = liCounter.QuadPart;
        m_pImpl->m_i64CounterFrequency = liFrequency.QuadPart;
        // Ties the counter to the clock once: the reading just taken converts to the time in now.
        // Later readings follow the counter alone, so setting the system clock does not make them
        // jump.
        m_pImpl->m_dClockOffsetMs = static_cast<double>(now.time) * 1000.0 + now.millitm -
            static_cast<double>(liCounter.QuadPart) * 1000.0 / static_cast<double>(liFrequency.QuadPart);
    }
    _ftime(&m_pImpl->m_StartTime);
}

CLog::~CLog()
{
    // Contexts and groups may report on their way out; nothing is held while they do.
    std::vector<CLogGroup*> vecGroups;
    // With the list emptied, a DestroyGroup arriving during the deletes finds nothing, so no group
    // is deleted twice. m_pImpl goes last, since a report from a group may still lead to a write
    // to this log.
    vecGroups.swap(m_pImpl->m_vecGroups);
    for (CLogGroup* pGroup : vecGroups)
        delete pGroup;
    delete m_pImpl;
}

void CLog::Invariant() const
{
    ASSERT_CLASS_INVARIANT("BadOptions", (m_pImpl->m_uOptions & ~(eShowAll|eLogEnable)) == 0);
}

// Does nothing itself; Write calls it after each attempt, also when the line was dropped, once its
// own hold on the lock has ended.
void CLog::AfterWrite() {}

// Returns the group of that name, or makes it. An existing group is returned as it is, so bEnabled
// counts for a new one only. Null comes back for a null name and when the lock is not obtained in
// time. The log keeps ownership.
CLogGroup* CLog::CreateGroup(const char* cszGroupDesc, bool bEnabled)
{
    Invariant();
    ASSERT_PRE_CONDITION("GroupName", cszGroupDesc != 0);
    if (cszGroupDesc == nullptr)
        return nullptr;

    // The group is made outside the mutex: its constructor may report a bad description.
    CLogGroup* pCandidate = new CLogGroup(cszGroupDesc, this, bEnabled);
    CLogGroup* pCLogGroup = nullptr;
    {
        CLockHold hold(m_pImpl->m_LogLock, m_pImpl->m_uLockWaitMs);
        if (hold.Owned())
        {
            for (CLogGroup* pGroup : m_pImpl->m_vecGroups)
            {
                // Compares the stored, possibly shortened descriptions: names that differ only
                // behind the first s_uGroupDescLen - 1 characters share one group.
                if (strcmp(pGroup->GetDescription(), pCandidate->GetDescription()) == 0)
                {
                    pCLogGroup = pGroup;
                    break;
                }
            }
            if (pCLogGroup == nullptr)
            {
                m_pImpl->m_vecGroups.push_back(pCandidate);
                pCLogGroup = pCandidate;
                pCandidate = nullptr;
            }
        }
    }
    delete pCandidate;

    ASSERT_POST_CONDITION("LogGroupPtr", pCLogGroup != 0);
    Invariant();
    return pCLogGroup;
}

// Deletes a group only if it is found in this log's list, comparing the pointer without following
// it. After a lock timeout the group stays listed and lives on until a later call or the log's
// destructor. Its contexts go with it, so no thread may still be using them.
void CLog::DestroyGroup(CLogGroup* pCLogGroup)
{
    Invariant();
    ASSERT_PRE_CONDITION("LogContextPtr", pCLogGroup != 0);
    if (pCLogGroup == nullptr)
        return;
    bool bFound = false;
    {
        CLockHold hold(m_pImpl->m_LogLock, m_pImpl->m_uLockWaitMs);
        if (hold.Owned())
        {
            std::vector<CLogGroup*>& vec = m_pImpl->m_vecGroups;
            const auto iter = std::find(vec.begin(), vec.end(), pCLogGroup);
            if (iter != vec.end())
            {
                vec.erase(iter);
                bFound = true;
            }
        }
    }
    if (bFound)
        delete pCLogGroup;
    Invariant();
}

void CLog::Write(const char* cszMsg)
{
    Invariant();
    ASSERT_PRE_CONDITION("Message", cszMsg != 0);
    if (cszMsg != nullptr)
    {
        const bool bWritten = WriteLocked(cszMsg);
        AfterWrite();
        // Reported only now: the mutex is free again, so an observer that writes to this log
        // gets its own chance at it.
        if (!bWritten)
            CAssertDispatcher::GetInstance().DebugAssert(
                "m_pImpl->m_LogLock.Acquire(m_pImpl->m_uLockWaitMs)", TAVON_ASSERT_FILE,
                __LINE__);
    }
    Invariant();
}

// A function of its own so that the hold ends on return, before Write calls AfterWrite and reports
// a dropped line. The lock stays held through WriteMsg, which keeps the lines of several threads
// apart.
bool CLog::WriteLocked(const char* cszMsg)
{
    CLockHold hold(m_pImpl->m_LogLock, m_pImpl->m_uLockWaitMs);
    if (!hold.Owned())
    {
        ++m_pImpl->m_uDroppedLines;
        return false;
    }
    WriteMsg(cszMsg);
    return true;
}

uint32_t CLog::GetDroppedLines() const
{
    return m_pImpl->m_uDroppedLines;
}

void CLog::SetLockWait(uint32_t uMs)
{
    m_pImpl->m_uLockWaitMs = uMs;
}

uint32_t CLog::GetOptions() const
{
    return m_pImpl->m_uOptions;
}

void CLog::SetOption(uint32_t uBit, bool bSet)
{
    Invariant();
    // One atomic step per change, so two threads switching different bits do not undo each other's
    // work.
    if (bSet)
        m_pImpl->m_uOptions |= uBit;
    else
        m_pImpl->m_uOptions &= ~uBit;
    Invariant();
}

// Of the functions here only LogFormatV tests eLogEnable; LogMessage and Write work without it.
// The show options are read anew for each line, so a change takes effect with the next one.
void CLog::Enable() { SetOption(eLogEnable, true); }
void CLog::Disable() { SetOption(eLogEnable, false); }
void CLog::ShowMessage() { SetOption(eShowMessage, true); }
void CLog::HideMessage() { SetOption(eShowMessage, false); }
void CLog::ShowTimestamp() { SetOption(eShowTimestamp, true); }
void CLog::HideTimestamp() { SetOption(eShowTimestamp, false); }
void CLog::ShowElapsedTime() { SetOption(eShowElapsedTime, true); }
void CLog::HideElapsedTime() { SetOption(eShowElapsedTime, false); }
void CLog::ShowDate() { SetOption(eShowDate, true); }
void CLog::HideDate() { SetOption(eShowDate, false); }
void CLog::ShowGroupName() { SetOption(eShowGroupName, true); }
void CLog::HideGroupName() { SetOption(eShowGroupName, false); }
void CLog::ShowContextName() { SetOption(eShowContextName, true); }
void CLog::HideContextName() { SetOption(eShowContextName, false); }

void CLog::SetGroupNameWidth(uint32_t uWidth)
{
    Invariant();
    ASSERT_PRE_CONDITION("Width out of range", uWidth <= s_uGroupDescLen);
    m_pImpl->m_uGroupNameWidth = uWidth;
    Invariant();
}

uint32_t CLog::GetGroupNameWidth() const
{
    return m_pImpl->m_uGroupNameWidth;
}

void CLog::SetContextNameWidth(uint32_t uWidth)
{
    Invariant();
    ASSERT_PRE_CONDITION("Width out of range", uWidth <= s_uContextDescLen);
    m_pImpl->m_uContextNameWidth = uWidth;
    Invariant();
}

uint32_t CLog::GetContextNameWidth() const
{
    return m_pImpl->m_uContextNameWidth;
}

void CLog::GetTime(struct _timeb* pTime) const
{
    Invariant();
    ASSERT_PRE_CONDITION("NULL Time Ptr", pTime != 0);
    if (pTime == nullptr)
        return;
    LARGE_INTEGER liCounter;
    if (m_pImpl->m_i64StartCounter != 0 && QueryPerformanceCounter(&liCounter))
        m_pImpl->CounterTime(liCounter.QuadPart, pTime);
    else
        _ftime(pTime);
    Invariant();
}

void CLog::GetStartTime(struct _timeb* pTime) const
{
    Invariant();
    ASSERT_PRE_CONDITION("NULL Time Ptr", pTime != 0);
    if (pTime == nullptr)
        return;
    // The start goes through the same conversion as the readings in GetTime, so an elapsed time
    // does not mix two clocks.
    if (m_pImpl->m_i64StartCounter != 0)
        m_pImpl->CounterTime(m_pImpl->m_i64StartCounter, pTime);
    else
        *pTime = m_pImpl->m_StartTime;
    Invariant();
}

void CLog::ResetStartTime()
{
    Invariant();
    _ftime(&m_pImpl->m_StartTime);
    Invariant();
}

// ---------------------------------------------------------------------------------------------
// CLogGroup

class CLogGroup::CImpl
{
public:
    std::atomic<bool> m_bEnabled{false};
    CLog* m_pLogRef = nullptr;
    char m_szDesc[CLog::s_uGroupDescLen] = {};
    std::vector<CLogContext*> m_LogContextList;
    CBoundedLock m_GroupLock;
};

CLogGroup::CLogGroup(const char* cszGroupDesc, CLog* pLogRef, bool bEnabled) : m_pImpl(new CImpl)
{
    ASSERT_PRE_CONDITION("GroupDescription", cszGroupDesc != 0);
    ASSERT_PRE_CONDITION("LogRef", pLogRef != 0);
    if (cszGroupDesc != nullptr)
        ASSERT_PRE_CONDITION("DescriptionLength", strlen(cszGroupDesc) < sizeof(m_pImpl->m_szDesc));
    m_pImpl->m_bEnabled = bEnabled;
    m_pImpl->m_pLogRef = pLogRef;
    // A name that is too long is cut, and a null one becomes empty, which the invariant below does
    // not accept.
    CopyDescription(m_pImpl->m_szDesc, sizeof(m_pImpl->m_szDesc), cszGroupDesc);
    m_pImpl->m_LogContextList.reserve(10);
    Invariant();
}

CLogGroup::~CLogGroup()
{
    Invariant();
    std::vector<CLogContext*> vecContexts;
    // Emptied first, so that a DestroyContext during the deletes finds nothing; m_pImpl stays
    // until the contexts, which point back to this group, are gone.
    vecContexts.swap(m_pImpl->m_LogContextList);
    for (CLogContext* pContext : vecContexts)
        delete pContext;
    delete m_pImpl;
}

void CLogGroup::Invariant() const
{
    ASSERT_CLASS_INVARIANT("LogRef", m_pImpl->m_pLogRef != 0);
    ASSERT_CLASS_INVARIANT("Name", strlen(m_pImpl->m_szDesc) != 0);
}

// Makes a new context on every successful call; unlike in CreateGroup, equal names are not merged.
// The group owns the result, and the caller may end it early through DestroyContext.
CLogContext* CLogGroup::CreateContext(const char* cszLogDesc, bool bEnabled)
{
    Invariant();
    ASSERT_PRE_CONDITION("LogContextDesc", cszLogDesc != 0);
    if (cszLogDesc == nullptr)
        return nullptr;
    CLogContext* pLogContext = new CLogContext(cszLogDesc, m_pImpl->m_pLogRef, this, bEnabled);
    bool bListed = false;
    {
        CLockHold hold(m_pImpl->m_GroupLock, CLog::s_uLockWaitMs);
        if (hold.Owned())
        {
            m_pImpl->m_LogContextList.push_back(pLogContext);
            bListed = true;
        }
    }
    // An unlisted context would have no owner to delete it, so it is dropped and the caller gets
    // null.
    if (!bListed)
    {
        delete pLogContext;
        pLogContext = nullptr;
    }
    ASSERT_POST_CONDITION("LogContext", pLogContext != 0);
    Invariant();
    return pLogContext;
}

// Looks the pointer up by value and deletes it only when listed, after the lock is released. If
// the lock is not obtained, the context stays usable and the group deletes it in the end.
void CLogGroup::DestroyContext(CLogContext* pCLogContext)
{
    Invariant();
    ASSERT_PRE_CONDITION("LogContextPtr", pCLogContext != 0);
    if (pCLogContext == nullptr)
        return;
    bool bFound = false;
    {
        CLockHold hold(m_pImpl->m_GroupLock, CLog::s_uLockWaitMs);
        if (hold.Owned())
        {
            std::vector<CLogContext*>& vec = m_pImpl->m_LogContextList;
            const auto iter = std::find(vec.begin(), vec.end(), pCLogContext);
            if (iter != vec.end())
            {
                vec.erase(iter);
                bFound = true;
            }
        }
    }
    if (bFound)
        delete pCLogContext;
    Invariant();
}

const char* CLogGroup::GetDescription() const
{
    return m_pImpl->m_szDesc;
}

void CLogGroup::Enable()
{
    Invariant();
    m_pImpl->m_bEnabled = true;
    Invariant();
}

void CLogGroup::Disable()
{
    Invariant();
    m_pImpl->m_bEnabled = false;
    Invariant();
}

bool CLogGroup::IsEnabled() const
{
    return m_pImpl->m_bEnabled;
}

// ---------------------------------------------------------------------------------------------
// CLogContext

class CLogContext::CImpl
{
public:
    std::atomic<bool> m_bEnabled{false};
    CLogGroup* m_pGroupRef = nullptr;
    CLog* m_pLogRef = nullptr;
    char m_szDesc[CLog::s_uContextDescLen] = {};
};

CLogContext::CLogContext(const char* cszLogDesc, CLog* pLogRef, CLogGroup* pGroupRef, bool bEnabled)
    : m_pImpl(new CImpl)
{
    ASSERT_PRE_CONDITION("LogDescription", cszLogDesc != 0);
    ASSERT_PRE_CONDITION("LogRef", pLogRef != 0);
    ASSERT_PRE_CONDITION("GroupRef", pGroupRef != 0);
    if (cszLogDesc != nullptr)
        ASSERT_PRE_CONDITION("DescriptionLength", strlen(cszLogDesc) < sizeof(m_pImpl->m_szDesc));
    m_pImpl->m_bEnabled = bEnabled;
    m_pImpl->m_pGroupRef = pGroupRef;
    m_pImpl->m_pLogRef = pLogRef;
    CopyDescription(m_pImpl->m_szDesc, sizeof(m_pImpl->m_szDesc), cszLogDesc);
    Invariant();
}

CLogContext::~CLogContext()
{
    Invariant();
    delete m_pImpl;
}

void CLogContext::Invariant() const
{
    ASSERT_CLASS_INVARIANT("GroupRef", m_pImpl->m_pGroupRef != 0);
    ASSERT_CLASS_INVARIANT("LogRef", m_pImpl->m_pLogRef != 0);
    ASSERT_CLASS_INVARIANT("Name", strlen(m_pImpl->m_szDesc) != 0);
}

void CLogContext::LogFormat(const char* cszFormatStr, ...)
{
    va_list args;
    va_start(args, cszFormatStr);
    LogFormatV(0, cszFormatStr, args);
    va_end(args);
}

void CLogContext::LogFormatIndented(uint32_t uIndent, const char* cszFormatStr, ...)
{
    va_list args;
    va_start(args, cszFormatStr);
    LogFormatV(uIndent, cszFormatStr, args);
    va_end(args);
}

// All three switches must be on: the log's eLogEnable, the context's flag and the group's. They
// are tested before formatting, so a disabled message costs no vsnprintf.
void CLogContext::LogFormatV(uint32_t uIndent, const char* cszFormatStr, va_list args)
{
    Invariant();
    ASSERT_PRE_CONDITION("Msg", cszFormatStr != 0);
    CLog* pLog = m_pImpl->m_pLogRef;
    CLogGroup* pGroup = m_pImpl->m_pGroupRef;
    if (cszFormatStr != nullptr && pLog != nullptr && pGroup != nullptr &&
        (pLog->GetOptions() & CLog::eLogEnable) != 0 && m_pImpl->m_bEnabled && pGroup->IsEnabled())
    {
        // Bounded: a longer message is cut here, and LogMessage reports the over-long line.
        char szMessage[EBufSize];
        // A cut message keeps EBufSize - 1 characters, one more than the line builder takes, so
        // with messages shown the line counts as cut even without any columns.
        vsnprintf(szMessage, sizeof(szMessage), cszFormatStr, args);
        szMessage[EBufSize - 1] = '\0';
        LogMessage(uIndent, szMessage);
    }
    Invariant();
}

// Puts one line together in the order group, context, date, time, elapsed time, indent, message.
// It tests no enable flag, so a direct call writes even while the log is off. The text is built in
// local buffers, so threads can prepare lines side by side and queue only in Write.
void CLogContext::LogMessage(uint32_t uIndent, const char* cszMsg)
{
    Invariant();
    ASSERT_PRE_CONDITION("LogMessage", cszMsg != 0);
    CLog* pLog = m_pImpl->m_pLogRef;
    if (cszMsg == nullptr || pLog == nullptr)
        return;

    const uint32_t uOptions = pLog->GetOptions();
    char szBuffer[EBufSize];
    CLineBuilder line(szBuffer);

    if (uOptions & CLog::eShowGroupName)
        line.Column(m_pImpl->m_pGroupRef != nullptr ? m_pImpl->m_pGroupRef->GetDescription() : "",
                    pLog->GetGroupNameWidth());
    if (uOptions & CLog::eShowContextName)
        line.Column(m_pImpl->m_szDesc, pLog->GetContextNameWidth());

    struct _timeb now;
    // One reading serves date, time and elapsed time, so the columns of a line agree.
    pLog->GetTime(&now);
    char szScratch[40];
    if (uOptions & (CLog::eShowDate | CLog::eShowTimestamp))
    {
        char szTimeText[40];
        LocalTimeText(now.time, szTimeText);
        if (uOptions & CLog::eShowDate)
        {
            // "Mmm dd " from the text's fifth character, blanks turned into "-", then the year.
            snprintf(szScratch, sizeof(szScratch), "%.7s", szTimeText + 4);
            // Jan 05 14:03:09 2024 becomes Jan-05-2024: the blanks at 3 and 6 turn into dashes and
            // the year follows from position 20 of the full text.
            szScratch[3] = '-';
            szScratch[6] = '-';
            line.Append(szScratch);
            snprintf(szScratch, sizeof(szScratch), "%.4s", szTimeText + 20);
            line.Append(szScratch);
            line.Blanks(2);
        }
        if (uOptions & CLog::eShowTimestamp)
        {
            snprintf(szScratch, sizeof(szScratch), "%.8s.%.3hu", szTimeText + 11,
                     static_cast<unsigned short>(now.millitm));
            line.Append(szScratch);
            line.Blanks(2);
        }
    }
    if (uOptions & CLog::eShowElapsedTime)
    {
        struct _timeb start;
        pLog->GetStartTime(&start);
        // The millisecond part may be negative and then lowers the seconds: from 100.900 to
        // 102.100 it is 2 - 0.8 = 1.2.
        double dElapsed = static_cast<double>(now.time - start.time) +
            (static_cast<int>(now.millitm) - static_cast<int>(start.millitm)) * 0.001;
        if (dElapsed < 0.0)
            dElapsed += 1.0;
        snprintf(szScratch, sizeof(szScratch), "%.3f", dElapsed);
        line.Append(szScratch);
        line.Blanks(2);
    }
    // An indent is at most what the scratch buffer of the time columns holds.
    if (uIndent != 0)
        line.Blanks(std::min<uint32_t>(uIndent, sizeof(szScratch) - 1));
    if (uOptions & CLog::eShowMessage)
        line.Append(cszMsg);
    // A cut line is reported and still written. The report comes before Write, so this call holds
    // no lock at that point.
    if (line.WasCut())
        CAssertDispatcher::GetInstance().DebugAssert("strlen(szBuffer) < EBufSize", TAVON_ASSERT_FILE, __LINE__);
    line.EndLine();

    pLog->Write(szBuffer);
    Invariant();
}

const char* CLogContext::GetDescription() const
{
    return m_pImpl->m_szDesc;
}

void CLogContext::Enable()
{
    Invariant();
    m_pImpl->m_bEnabled = true;
    Invariant();
}

// A message already past the test in LogFormatV is still written.
void CLogContext::Disable()
{
    Invariant();
    m_pImpl->m_bEnabled = false;
    Invariant();
}

bool CLogContext::IsEnabled() const
{
    return m_pImpl->m_bEnabled;
}

// pTime is left as it was when there is no log to ask.
void CLogContext::GetTime(struct _timeb* pTime) const
{
    Invariant();
    ASSERT_PRE_CONDITION("NULL Time Ptr", pTime != 0);
    if (pTime != nullptr && m_pImpl->m_pLogRef != nullptr)
        m_pImpl->m_pLogRef->GetTime(pTime);
    Invariant();
}

void CLogContext::GetStartTime(struct _timeb* pTime) const
{
    Invariant();
    ASSERT_PRE_CONDITION("NULL Time Ptr", pTime != 0);
    if (pTime != nullptr && m_pImpl->m_pLogRef != nullptr)
        m_pImpl->m_pLogRef->GetStartTime(pTime);
    Invariant();
}

} // namespace common
