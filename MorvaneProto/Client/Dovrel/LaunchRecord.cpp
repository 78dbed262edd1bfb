#include "MorvaneProto/Client/Dovrel/LaunchRecord.h"

#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/WorkerThread.h"

#include <map>
#include <string>
#include <utility>

namespace Zarn {

namespace {

// How long the ending mark's holder takes to start, or to go once let go.
const DWORD cdwMarkStartWaitMs = 10000;
// How long the holder waits for a mark that another client's winding-down launch holds: about
// as long as a new launch there waits for one.
const DWORD cdwMarkTakeWaitMs = 10000;
// How long a winding-down launch may hold its mark: past every bound of a launch's waits. A
// mark still held then is let go (a wait for it then ends), whatever still holds the cache.
const DWORD cdwMarkHoldMs = 30 * 60 * 1000;

// The launches of this process, by application. Made on first use and never destroyed: the
// last holder of a launch (a mark's holder, a step kept past its bound, a late close of the
// cache) may let it go after the process's static objects have begun to go, as when the client
// exits while a launch still winds down, and must find the list as it was.
struct TLaunches
{
    std::mutex Lock;
    std::map<uint32_t, CLauncher::ELaunchState> mapLaunches;
};

TLaunches& Launches()
{
    static TLaunches* const s_pLaunches = new TLaunches;
    return *s_pLaunches;
}

} // namespace

// The mark a winding-down launch holds for other processes to wait on. It is a mutex, which
// only the thread that owns it can release, so a thread of its own owns it: the launch can end
// on whichever thread lets it go last, the window's or that of a step kept past its bound.
// The name may be there already: kept open by another process's waiter, left by a process that
// ended while it owned it, or owned by another client's launch that winds down too. So the
// holder takes it like any mutex, waiting a while for such a launch (an abandoned one counts as
// taken), and only once it holds it does the launch count as ending (fnOnHeld); a mark that is
// not had within the wait is not held at all, and the launch stays counted as under way.
// What must follow the mark's release (the launch leaving the process's list) is done by that
// thread right after it, so that it never comes first, even when the thread is slow to run.
class CEndingMark
{
public:
    CEndingMark(uint32_t uAppId, const std::function<void(uint32_t)>& fnBeforeRelease,
                const std::function<void()>& fnOnHeld)
        : m_pState(std::make_shared<TState>()), m_hThread(nullptr)
    {
        m_pState->uAppId = uAppId;
        m_pState->sName = CLauncher::GetEndingMarkName(uAppId);
        m_pState->fnBeforeRelease = fnBeforeRelease;
        m_pState->fnOnHeld = fnOnHeld;
        if (m_pState->hTried && m_pState->hRelease)
            m_hThread = StartThreadWith(&HolderThreadProc, m_pState);
        if (!m_hThread)
        {
            std::lock_guard<std::mutex> lock(m_pState->Lock);
            m_pState->eTaking = eNotHeld;
            m_pState->bDone = true;
        }
    }
    ~CEndingMark()
    {
        if (m_hThread)
            ::CloseHandle(m_hThread);
    }
    // Waits a moment for the holder's first try at the mark (the window's thread answering what
    // is sent to it meanwhile), so that a process that looks next finds a free mark taken.
    // A mark another launch keeps is waited for on the holder's thread alone: the window goes
    // on taking input, and the launch counts as ending once the holder has it.
    void WaitUntilTried()
    {
        if (m_hThread)
            WaitAnsweringWindows(m_pState->hTried, cdwMarkStartWaitMs);
    }
    // Whether the holder did not get the mark, and never will.
    bool NotHeld() const
    {
        std::lock_guard<std::mutex> lock(m_pState->Lock);
        return m_pState->eTaking == eNotHeld;
    }
    // Lets the mark go, then runs fnAfter: on the holder's thread right after its release, or
    // here when no holder holds it any more. Waits a while for the holder to have done both;
    // one that is slow to come to it does them later.
    void LetGo(const std::function<void()>& fnAfter)
    {
        bool bHolderDone = true;
        {
            std::lock_guard<std::mutex> lock(m_pState->Lock);
            m_pState->bLetGo = true;
            bHolderDone = m_pState->bDone;
            if (!bHolderDone)
                m_pState->fnAfter = fnAfter;
        }
        if (bHolderDone)
        {
            fnAfter();
            return;
        }
        ::SetEvent(m_pState->hRelease);
        ::WaitForSingleObject(m_hThread, cdwMarkStartWaitMs);
    }

private:
    CEndingMark(const CEndingMark&) = delete;
    CEndingMark& operator=(const CEndingMark&) = delete;

    enum ETaking
    {
        eStillTaking,
        eHeld,
        eNotHeld
    };
    // Shared with the holder, which may outlive a wait for it.
    struct TState
    {
        uint32_t uAppId = 0;
        std::string sName;
        std::function<void(uint32_t)> fnBeforeRelease;
        std::function<void()> fnOnHeld;
        // Set once the holder has taken the mark or found it kept by another launch.
        HANDLE hTried = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE hRelease = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        mutable std::mutex Lock;
        // Under Lock: how the taking went; whether the launch lets go (then it no longer
        // counts as ending, whatever the holder gets); set by the holder as it ends; what it
        // runs after the release.
        ETaking eTaking = eStillTaking;
        bool bLetGo = false;
        bool bDone = false;
        std::function<void()> fnAfter;
        ~TState()
        {
            if (hTried)
                ::CloseHandle(hTried);
            if (hRelease)
                ::CloseHandle(hRelease);
        }
    };
    static unsigned __stdcall HolderThreadProc(void* pArg)
    {
        if (!pArg)
            return 1;
        const std::shared_ptr<TState> pState = TakeThreadArg<TState>(pArg);
        const HANDLE hMark = ::CreateMutexA(nullptr, FALSE, pState->sName.c_str());
        bool bHeld = false;
        if (hMark)
        {
            // A launch that lets go meanwhile needs the mark no more.
            const HANDLE ahWait[2] = { hMark, pState->hRelease };
            DWORD dwWait = ::WaitForMultipleObjects(2, ahWait, FALSE, 0);
            if (dwWait == WAIT_TIMEOUT)
            {
                ::SetEvent(pState->hTried);
                dwWait = ::WaitForMultipleObjects(2, ahWait, FALSE, cdwMarkTakeWaitMs);
            }
            bHeld = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED_0;
        }
        {
            std::lock_guard<std::mutex> lock(pState->Lock);
            pState->eTaking = bHeld ? eHeld : eNotHeld;
            if (bHeld && !pState->bLetGo && pState->fnOnHeld)
                pState->fnOnHeld();
        }
        ::SetEvent(pState->hTried);
        if (bHeld)
        {
            ::WaitForSingleObject(pState->hRelease, cdwMarkHoldMs);
            if (pState->fnBeforeRelease)
                pState->fnBeforeRelease(pState->uAppId);
            ::ReleaseMutex(hMark);
        }
        if (hMark)
            ::CloseHandle(hMark);
        std::function<void()> fnAfter;
        {
            std::lock_guard<std::mutex> lock(pState->Lock);
            pState->bDone = true;
            fnAfter.swap(pState->fnAfter);
        }
        if (fnAfter)
            fnAfter();
        return 0;
    }

    std::shared_ptr<TState> m_pState;
    HANDLE m_hThread;
};

CLaunchRecord::CLaunchRecord(uint32_t uAppId, const std::function<void(uint32_t)>& fnBeforeMarkRelease)
    : m_uAppId(uAppId), m_bOwn(false), m_eOther(CLauncher::eNoLaunch), m_fnBeforeMarkRelease(fnBeforeMarkRelease)
{
    TLaunches& r = Launches();
    std::lock_guard<std::mutex> lock(r.Lock);
    const auto Entered = r.mapLaunches.insert(std::make_pair(uAppId, CLauncher::eLaunchUnderWay));
    m_bOwn = Entered.second;
    if (!m_bOwn)
        m_eOther = Entered.first->second;
}

CLaunchRecord::~CLaunchRecord()
{
    if (!m_bOwn)
        return;
    std::shared_ptr<CEndingMark> pMark;
    {
        std::lock_guard<std::mutex> lock(m_MarkLock);
        pMark.swap(m_pEndingMark);
    }
    const uint32_t uAppId = m_uAppId;
    const std::function<void()> fnLeave = [uAppId] {
        TLaunches& r = Launches();
        std::lock_guard<std::mutex> lock(r.Lock);
        r.mapLaunches.erase(uAppId);
    };
    if (pMark)
        pMark->LetGo(fnLeave);
    else
        fnLeave();
}

void CLaunchRecord::Ending()
{
    if (!m_bOwn)
        return;
    std::shared_ptr<CEndingMark> pMark;
    {
        // Without the mark other processes say that the application runs, as before. A
        // mark that another launch kept is tried again at the next step of the wind-down.
        std::lock_guard<std::mutex> lock(m_MarkLock);
        if (m_pEndingMark && !m_pEndingMark->NotHeld())
            return;
        const uint32_t uAppId = m_uAppId;
        m_pEndingMark = std::make_shared<CEndingMark>(m_uAppId, m_fnBeforeMarkRelease, [uAppId] {
            TLaunches& r = Launches();
            std::lock_guard<std::mutex> lock(r.Lock);
            const auto it = r.mapLaunches.find(uAppId);
            if (it != r.mapLaunches.end())
                it->second = CLauncher::eLaunchEnding;
        });
        pMark = m_pEndingMark;
    }
    pMark->WaitUntilTried();
}

CLauncher::ELaunchState CLauncher::GetLaunchState(uint32_t uAppId)
{
    TLaunches& r = Launches();
    std::lock_guard<std::mutex> lock(r.Lock);
    auto it = r.mapLaunches.find(uAppId);
    return it == r.mapLaunches.end() ? eNoLaunch : it->second;
}

bool CLauncher::IsAnyLaunchEnding()
{
    TLaunches& r = Launches();
    std::lock_guard<std::mutex> lock(r.Lock);
    for (const auto& Entry : r.mapLaunches)
        if (Entry.second == eLaunchEnding)
            return true;
    return false;
}

bool CLauncher::WaitForLaunchEndingElsewhere(uint32_t uAppId, uint32_t uMs)
{
    HANDLE hMark = ::OpenMutexA(SYNCHRONIZE, FALSE, GetEndingMarkName(uAppId).c_str());
    if (!hMark)
        return true;
    // The mark goes once that launch has closed the cache; one abandoned by a process that
    // ended is as good.
    const DWORD dwWait = WaitHandlingMessages(hMark, uMs);
    const bool bGone = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED_0;
    if (bGone)
        ::ReleaseMutex(hMark);
    ::CloseHandle(hMark);
    return bGone;
}

std::string CLauncher::GetEndingMarkName(uint32_t uAppId)
{
    return std::to_string(uAppId) + "_launch_ending";
}

} // namespace Zarn
