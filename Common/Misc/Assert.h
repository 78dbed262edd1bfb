// Assertions that stay live in every build.
//
// A failed check is told to every registered observer (the activity log writes a line) and
// then shown in a box that lets the user end the process, break into a debugger or go on.
// Call sites test the condition themselves; the macros below do that and pass the
// condition's source text, file and line.
//
// Thread safety: every operation may be called from any thread. Observers run under the
// dispatcher's lock (re-entrant on the same thread); the box is shown outside it.
#pragma once

#include <cstdint>
#include <memory>

namespace common {

class IAssertObserver
{
public:
    virtual void OnAssertFailed(const char* szEntryPoint, const char* szAssertionName,
                                const char* szExpression, const char* szFile, uint32_t u32Line) = 0;
    virtual ~IAssertObserver() {}
};

class CAssertDispatcher
{
public:
    static CAssertDispatcher& GetInstance();

    void AddObserver(IAssertObserver* pObserver);
    void RemoveObserver(IAssertObserver* pObserver);

    void DebugAssert(const char* szExpression, const char* szFile, uint32_t u32Line);
    void ShippedAssert(const char* szExpression, const char* szFile, uint32_t u32Line);
    void AssertPreCondition(const char* szName, const char* szExpression, const char* szFile, uint32_t u32Line);
    void AssertPostCondition(const char* szName, const char* szExpression, const char* szFile, uint32_t u32Line);
    void AssertClassInvariant(const char* szName, const char* szExpression, const char* szFile, uint32_t u32Line);

    void NotifyObservers(const char* szEntryPoint, const char* szAssertionName,
                         const char* szExpression, const char* szFile, uint32_t u32Line);
    // How many failed checks of any kind the process has reported so far: a check that keeps
    // what it found may keep only what was found without a failure.
    static uint64_t FailuresReported();
    static void ShowAssertFailedBox(const char* szKind, const char* szName,
                                    const char* szExpression, const char* szFile, uint32_t u32Line);

    // Box texts, built into the caller's buffers without allocating.
    enum { cuTitleSize = 80, cuTextSize = 900 };
    static void FormatAssertFailedTitle(char (&szTitle)[cuTitleSize], const char* szKind);
    static void FormatAssertFailedText(char (&szText)[cuTextSize], const char* szName,
                                       const char* szProgramPath, const char* szExpression,
                                       const char* szFile, uint32_t u32Line);

    // Test runs must never block on the box: a test program installs a function that is
    // called instead of the message box and answers IDABORT, IDRETRY or IDIGNORE.
    typedef int (*PFNAssertBox)(const char* szTitle, const char* szText);
    static PFNAssertBox SetAssertBoxReplacement(PFNAssertBox pfnBox);

    ~CAssertDispatcher();

private:
    CAssertDispatcher();
    CAssertDispatcher(const CAssertDispatcher&) = delete;
    CAssertDispatcher& operator=(const CAssertDispatcher&) = delete;
    static void DestroyAtExit();

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace common

#define TAVON_ASSERT_FILE __FILE__

#define DEBUG_ASSERT(cond) \
    do { if (!(cond)) ::common::CAssertDispatcher::GetInstance().DebugAssert(#cond, TAVON_ASSERT_FILE, __LINE__); } while (0)
#define SHIPPED_ASSERT(cond) \
    do { if (!(cond)) ::common::CAssertDispatcher::GetInstance().ShippedAssert(#cond, TAVON_ASSERT_FILE, __LINE__); } while (0)
#define ASSERT_PRE_CONDITION(name, cond) \
    do { if (!(cond)) ::common::CAssertDispatcher::GetInstance().AssertPreCondition(name, #cond, TAVON_ASSERT_FILE, __LINE__); } while (0)
#define ASSERT_POST_CONDITION(name, cond) \
    do { if (!(cond)) ::common::CAssertDispatcher::GetInstance().AssertPostCondition(name, #cond, TAVON_ASSERT_FILE, __LINE__); } while (0)
#define ASSERT_CLASS_INVARIANT(name, cond) \
    do { if (!(cond)) ::common::CAssertDispatcher::GetInstance().AssertClassInvariant(name, #cond, TAVON_ASSERT_FILE, __LINE__); } while (0)
