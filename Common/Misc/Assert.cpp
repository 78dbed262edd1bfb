/*
 * Takes a failed check through three steps: count it, tell the observers, ask the user. The entry
 * points differ only in the strings they pass to NotifyObservers and then ShowAssertFailedBox;
 * that order means observers have been told even if the user ends the process. One dispatcher is
 * made during static initialisation and deleted by an exit routine, and a check failing after that
 * gets a fresh one. The dispatcher holds the observer list and its lock, while the failure count
 * and box replacement are statics that outlive it.
 */
#include "Common/Misc/Assert.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace common {

namespace {

CAssertDispatcher* s_pInstance = nullptr;
bool s_bDestroyedAtExit = false;
bool s_bCreatedAgain = false;
CAssertDispatcher::PFNAssertBox s_pfnBoxReplacement = nullptr;

// Made before main so the dispatcher and its exit routine exist early.
struct CEarlyInstance
{
    CEarlyInstance() { CAssertDispatcher::GetInstance(); }
} s_EarlyInstance;

// Appends at most what fits, always leaving the buffer terminated.
template <size_t N>
void Append(char (&szBuf)[N], size_t& uLen, const char* szText, size_t uCount)
{
    // uLen must be at most N - 1 on entry: one byte is held back for the terminator, and a larger
    // uLen would wrap the unsigned room to a huge count.
    const size_t uRoom = N - 1 - uLen;
    const size_t uTake = std::min(uRoom, uCount);
    memcpy(szBuf + uLen, szText, uTake);
    uLen += uTake;
    szBuf[uLen] = '\0';
}

template <size_t N>
void Append(char (&szBuf)[N], size_t& uLen, const char* szText)
{
    Append(szBuf, uLen, szText, strlen(szText));
}

// A text longer than uMax is shown as "..." and its last uMax - 3 characters.
template <size_t N>
void AppendTail(char (&szBuf)[N], size_t& uLen, const char* szText, size_t uMax)
{
    // With uMax 89, a path of 100 characters becomes "..." plus the text from offset 14, its last
    // 86 characters, so the file name at the end stays visible. uMax must be at least 3.
    const size_t uTextLen = strlen(szText);
    if (uTextLen > uMax)
    {
        Append(szBuf, uLen, "...");
        Append(szBuf, uLen, szText + uTextLen - (uMax - 3));
    }
    else
    {
        Append(szBuf, uLen, szText);
    }
}

const char sc_szClosing[] = "(Press Retry to debug the application - JIT debugging must be enabled)";

} // namespace

class CAssertDispatcher::CImpl
{
public:
    CImpl() { InitializeCriticalSection(&m_CritSect); }
    ~CImpl() { DeleteCriticalSection(&m_CritSect); }

    // The observers are not owned: each must stay alive until it is removed or the dispatcher is
    // gone.
    std::vector<IAssertObserver*> m_vecObservers;
    CRITICAL_SECTION m_CritSect;
};

CAssertDispatcher::CAssertDispatcher() : m_pImpl(new CImpl) {}

CAssertDispatcher::~CAssertDispatcher() { delete m_pImpl; }

CAssertDispatcher& CAssertDispatcher::GetInstance()
{
    if (s_pInstance == nullptr)
    {
        // Reached when a check fails after DestroyAtExit has run. The new dispatcher starts with
        // no observers, and s_bCreatedAgain keeps it from being registered with atexit, so it
        // lives until the process ends.
        if (s_bDestroyedAtExit)
        {
            s_bDestroyedAtExit = false;
            s_bCreatedAgain = true;
        }
        s_pInstance = new CAssertDispatcher;
        if (!s_bCreatedAgain)
            atexit(&CAssertDispatcher::DestroyAtExit);
    }
    return *s_pInstance;
}

void CAssertDispatcher::DestroyAtExit()
{
    delete s_pInstance;
    s_pInstance = nullptr;
    s_bDestroyedAtExit = true;
}

void CAssertDispatcher::AddObserver(IAssertObserver* pObserver)
{
    if (pObserver == nullptr)
        return;
    EnterCriticalSection(&m_pImpl->m_CritSect);
    std::vector<IAssertObserver*>& vec = m_pImpl->m_vecObservers;
    // Adding an observer twice keeps one entry, so it is told of a failure once and a single
    // RemoveObserver undoes both calls.
    if (std::find(vec.begin(), vec.end(), pObserver) == vec.end())
        vec.push_back(pObserver);
    LeaveCriticalSection(&m_pImpl->m_CritSect);
}

void CAssertDispatcher::RemoveObserver(IAssertObserver* pObserver)
{
    // Called from another thread, this waits for a notification in progress to finish, so once it
    // returns the observer is no longer in use and may be destroyed.
    EnterCriticalSection(&m_pImpl->m_CritSect);
    std::vector<IAssertObserver*>& vec = m_pImpl->m_vecObservers;
    vec.erase(std::remove(vec.begin(), vec.end(), pObserver), vec.end());
    LeaveCriticalSection(&m_pImpl->m_CritSect);
}

namespace {
std::atomic<uint64_t> s_uFailuresReported(0);
}

uint64_t CAssertDispatcher::FailuresReported()
{
    return s_uFailuresReported.load();
}

void CAssertDispatcher::NotifyObservers(const char* szEntryPoint, const char* szAssertionName,
                                        const char* szExpression, const char* szFile, uint32_t u32Line)
{
    ++s_uFailuresReported;
    EnterCriticalSection(&m_pImpl->m_CritSect);
    // Index, not iterator: an observer may add or remove observers while it is told.
    for (size_t i = 0; i < m_pImpl->m_vecObservers.size(); ++i)
    {
        IAssertObserver* pObserver = m_pImpl->m_vecObservers[i];
        if (pObserver == nullptr)
            continue;
        // An exception is swallowed so that the remaining observers are still told and
        // LeaveCriticalSection is reached; one that escaped would leave the lock held.
        try
        {
            pObserver->OnAssertFailed(szEntryPoint, szAssertionName, szExpression, szFile, u32Line);
        }
        catch (...)
        {
        }
    }
    LeaveCriticalSection(&m_pImpl->m_CritSect);
}

void CAssertDispatcher::DebugAssert(const char* szExpression, const char* szFile, uint32_t u32Line)
{
    // Observers get "?" as the name, while the box gets null, which makes FormatAssertFailedText
    // leave out the "Name: " line.
    NotifyObservers("DebugAssert", "?", szExpression, szFile, u32Line);
    ShowAssertFailedBox("Debug", nullptr, szExpression, szFile, u32Line);
}

void CAssertDispatcher::ShippedAssert(const char* szExpression, const char* szFile, uint32_t u32Line)
{
    NotifyObservers("ShippedAssert", "?", szExpression, szFile, u32Line);
    ShowAssertFailedBox("Shipped", nullptr, szExpression, szFile, u32Line);
}

void CAssertDispatcher::AssertPreCondition(const char* szName, const char* szExpression,
                                           const char* szFile, uint32_t u32Line)
{
    NotifyObservers("AssertPreCondition", szName, szExpression, szFile, u32Line);
    ShowAssertFailedBox("PreCondition", szName, szExpression, szFile, u32Line);
}

void CAssertDispatcher::AssertPostCondition(const char* szName, const char* szExpression,
                                            const char* szFile, uint32_t u32Line)
{
    NotifyObservers("AssertPostCondition", szName, szExpression, szFile, u32Line);
    ShowAssertFailedBox("PostCondition", szName, szExpression, szFile, u32Line);
}

void CAssertDispatcher::AssertClassInvariant(const char* szName, const char* szExpression,
                                             const char* szFile, uint32_t u32Line)
{
    NotifyObservers("AssertClassInvariant", szName, szExpression, szFile, u32Line);
    ShowAssertFailedBox("ClassInvariant", szName, szExpression, szFile, u32Line);
}

void CAssertDispatcher::FormatAssertFailedTitle(char (&szTitle)[cuTitleSize], const char* szKind)
{
    snprintf(szTitle, cuTitleSize, "%s Assertion Failed", szKind ? szKind : "");
}

void CAssertDispatcher::FormatAssertFailedText(char (&szText)[cuTextSize], const char* szName,
                                               const char* szProgramPath, const char* szExpression,
                                               const char* szFile, uint32_t u32Line)
{
    const size_t cuMaxMessage = 899;
    const size_t cuClosingPart = 2 + sizeof(sc_szClosing) - 1;   // "\n\n" and the sentence: 72
    size_t uLen = 0;
    szText[0] = '\0';

    if (szName != nullptr)
    {
        Append(szText, uLen, "Name: ");
        Append(szText, uLen, szName);
        Append(szText, uLen, "\n");
    }
    Append(szText, uLen, "Program: ");
    AppendTail(szText, uLen, szProgramPath ? szProgramPath : "<program name unknown>", 89);
    Append(szText, uLen, "\n");
    Append(szText, uLen, "File: ");
    AppendTail(szText, uLen, szFile ? szFile : "", 92);
    Append(szText, uLen, "\n");
    char szLine[16];
    snprintf(szLine, sizeof(szLine), "%lu", static_cast<unsigned long>(u32Line));
    Append(szText, uLen, "Line: ");
    Append(szText, uLen, szLine);
    Append(szText, uLen, "\n\n");

    const char* szExpr = szExpression ? szExpression : "";
    const size_t uExprLen = strlen(szExpr);
    if (uLen + uExprLen + cuClosingPart > cuMaxMessage)
    {
        // The text so far and the kept expression stop at 824 characters, so that "..." and the
        // closing 72 end at exactly 899. With 300 already written and an expression of 600, 524
        // are kept. A very long name can use up the 824 alone; uKeep is then 0 instead of
        // wrapping.
        const size_t uKeep = uLen < cuMaxMessage - cuClosingPart - 3 ? cuMaxMessage - cuClosingPart - 3 - uLen : 0;
        Append(szText, uLen, szExpr, uKeep);
        Append(szText, uLen, "...");
    }
    else
    {
        Append(szText, uLen, szExpr, uExprLen);
    }
    Append(szText, uLen, "\n\n");
    Append(szText, uLen, sc_szClosing);
}

CAssertDispatcher::PFNAssertBox CAssertDispatcher::SetAssertBoxReplacement(PFNAssertBox pfnBox)
{
    PFNAssertBox pfnPrevious = s_pfnBoxReplacement;
    s_pfnBoxReplacement = pfnBox;
    return pfnPrevious;
}

void CAssertDispatcher::ShowAssertFailedBox(const char* szKind, const char* szName,
                                            const char* szExpression, const char* szFile, uint32_t u32Line)
{
    char szTitle[cuTitleSize];
    FormatAssertFailedTitle(szTitle, szKind);

    char szProgram[MAX_PATH + 1];
    const DWORD dwLen = GetModuleFileNameA(nullptr, szProgram, MAX_PATH);
    // A length of MAX_PATH means that the path was cut off, and 0 that the call failed; both show
    // "<program name unknown>" instead of a partial path.
    const bool bHaveProgram = dwLen > 0 && dwLen < MAX_PATH;
    if (bHaveProgram)
        szProgram[dwLen] = '\0';

    char szText[cuTextSize];
    FormatAssertFailedText(szText, szName, bHaveProgram ? szProgram : nullptr, szExpression, szFile, u32Line);

    const int nResult = s_pfnBoxReplacement != nullptr
        ? s_pfnBoxReplacement(szTitle, szText)
        : MessageBoxA(nullptr, szText, szTitle,
                      MB_ABORTRETRYIGNORE | MB_ICONERROR | MB_TASKMODAL | MB_SETFOREGROUND);
    switch (nResult)
    {
    case IDABORT:
        raise(SIGABRT);
        // Reached only when a SIGABRT handler returns or the signal is ignored; _exit ends the
        // process without running atexit routines or static destructors.
        _exit(3);
    case IDRETRY:
        DebugBreak();
        return;
    case IDIGNORE:
        return;
    // Includes 0, which MessageBoxA returns when it could not show the box: with no answer from
    // the user the process is ended.
    default:
        abort();
    }
}

} // namespace common
