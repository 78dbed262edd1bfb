// A log: a sink of formatted lines whose columns are chosen by option bits.
//
// Components write under a context, which belongs to a group, which belongs to a log; a line
// is written only while the log, the group and the context are all enabled. The log owns its
// groups and a group owns its contexts: the plain pointers that CreateGroup and CreateContext
// hand out stay valid until their owner is destroyed.
//
// Thread safety: lines are built on the caller's thread without a lock, in stack buffers;
// each finished line is written under the log's mutex, so lines of different threads never
// mix. The log's mutex also guards the group list, a group's mutex its context list. Option
// bits, widths and enabled flags may be changed at any time from any thread. No assertion is
// ever raised while the log's mutex is held, so an assertion observer may itself write to
// the log under that mutex.
#pragma once

#include <sys/timeb.h>

#include <cstdarg>
#include <cstdint>

namespace common {

class CLogGroup;
class CLogContext;

class CLog
{
public:
    enum EOptions
    {
        eShowMessage = 1,
        eShowTimestamp = 2,
        eShowElapsedTime = 4,
        eShowDate = 8,
        eShowGroupName = 16,
        eShowContextName = 32,
        eShowAll = 63,
        eLogEnable = 64
    };

    static const uint32_t s_uGroupDescLen = 20;
    static const uint32_t s_uContextDescLen = 40;
    // How long a write (or a change of the group or context lists) waits for the mutex before
    // it gives up: far beyond any real write, so only a stuck holder runs into it.
    static const uint32_t s_uLockWaitMs = 30000;

    CLog();
    virtual ~CLog() = 0;

    // Returns the group of that exact name when there is one (its switch unchanged).
    CLogGroup* CreateGroup(const char* cszGroupDesc, bool bEnabled);
    void DestroyGroup(CLogGroup* pCLogGroup);

    // Writes one finished line under the log's mutex. When the mutex cannot be had within the
    // wait (or was abandoned), the line is dropped, counted, and reported once the call no
    // longer holds anything.
    void Write(const char* cszMsg);

    // Lines dropped since the log was made because its mutex could not be had.
    uint32_t GetDroppedLines() const;

    uint32_t GetOptions() const;
    void Enable();
    void Disable();
    void ShowMessage();
    void HideMessage();
    void ShowTimestamp();
    void HideTimestamp();
    void ShowElapsedTime();
    void HideElapsedTime();
    void ShowDate();
    void HideDate();
    void ShowGroupName();
    void HideGroupName();
    void ShowContextName();
    void HideContextName();

    void SetGroupNameWidth(uint32_t uWidth);
    uint32_t GetGroupNameWidth() const;
    void SetContextNameWidth(uint32_t uWidth);
    uint32_t GetContextNameWidth() const;

    // While a performance counter exists the log's clock runs from it, anchored once to the
    // system time, so later changes of the system clock do not move it.
    void GetTime(struct _timeb* pTime) const;
    void GetStartTime(struct _timeb* pTime) const;
    void ResetStartTime();

protected:
    virtual void WriteMsg(const char* cszMsg) = 0;
    virtual void Invariant() const;

    // Called by Write after the mutex is released: the place for a derived log to report
    // what went wrong while it wrote, since nothing may be reported under the mutex.
    virtual void AfterWrite();

    // Writes under the mutex with no check and no report at all; for writers that are
    // themselves reporting an assertion. False when the line was dropped (it is counted).
    bool WriteLocked(const char* cszMsg);

    // Shortens the mutex wait of writes, so that a test need not sit out the full wait.
    void SetLockWait(uint32_t uMs);

private:
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    void SetOption(uint32_t uBit, bool bSet);

    class CImpl;
    CImpl* m_pImpl;
};

class CLogGroup
{
public:
    CLogGroup(const char* cszGroupDesc, CLog* pLogRef, bool bEnabled);
    virtual ~CLogGroup();
    virtual void Invariant() const;

    // Always a new context, even when one of that name exists.
    CLogContext* CreateContext(const char* cszLogDesc, bool bEnabled);
    void DestroyContext(CLogContext* pCLogContext);

    const char* GetDescription() const;
    void Enable();
    void Disable();
    bool IsEnabled() const;

private:
    CLogGroup(const CLogGroup&) = delete;
    CLogGroup& operator=(const CLogGroup&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

class CLogContext
{
public:
    // Size of the message and line buffers; a line with its line feed is cut to fit.
    enum { EBufSize = 1000 };

    CLogContext(const char* cszLogDesc, CLog* pLogRef, CLogGroup* pGroupRef, bool bEnabled);
    virtual ~CLogContext();
    virtual void Invariant() const;

    // printf-style; nothing is formatted unless the log, the group and the context are on.
    void LogFormat(const char* cszFormatStr, ...);
    void LogFormatIndented(uint32_t uIndent, const char* cszFormatStr, ...);
    // Builds and writes one line whatever the switches.
    void LogMessage(uint32_t uIndent, const char* cszMsg);

    const char* GetDescription() const;
    void Enable();
    void Disable();
    bool IsEnabled() const;

    void GetTime(struct _timeb* pTime) const;
    void GetStartTime(struct _timeb* pTime) const;

private:
    CLogContext(const CLogContext&) = delete;
    CLogContext& operator=(const CLogContext&) = delete;

    void LogFormatV(uint32_t uIndent, const char* cszFormatStr, va_list args);

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace common
