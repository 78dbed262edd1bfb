// Asks a window of the test's thread for WM_NULL over and over, from a thread of its own, while
// a step of the test runs, and keeps the longest wait for an answer: a thread that stands still
// in a wait for a server shows here as the user would see it.
//
// A loaded machine keeps any window waiting now and then, however idle its thread: the watch
// also keeps a control window, on a thread of its own that does nothing but answer, asked by a
// third thread at the same pace. What the machine gave the control over a look at the watched
// window (the longest stretch of that look without a control answer) is what the machine gave
// the look; the rest (StallMs) is what the watched thread itself did.
//
// Threads: construct, Stop and read on the watched window's thread; the watch's threads touch
// only their own members until Stop has joined them.
#pragma once

#include "Support/WindowDriver.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace testsupport {

class CAnswerWatch
{
public:
    // The longest StallMs of a window that answers, on a loaded machine too. The control shows
    // the machine's waits, not the slower pace it gives a thread that works: two cores shared
    // with busy loops and other runs made up to 3 s of a dialog's own making. A window that
    // waits for a server or a lock stands still for as long as that wait, up to its time-out;
    // the pace a user sees is measured by tools/run-client.sh --cancel-timing, not by tests.
    static constexpr DWORD cdwStoodStillMs = 5000;

    // Answers slower than dwLimitMs count as dwLimitMs + 1.
    explicit CAnswerWatch(const CProbeWindow& Probe, DWORD dwLimitMs = 30000)
        : m_hStop(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_hControlReady(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_hControlAsked(::CreateEventA(nullptr, TRUE, FALSE, nullptr)),
          m_dwLongest(0), m_u64LongestAsked(0), m_bDone(false), m_pControl(nullptr)
    {
        m_ControlWindow = std::thread([this] {
            CProbeWindow Control;
            m_pControl = &Control;
            ::SetEvent(m_hControlReady);
            // Nothing but the answers, until the thread that asks it has stopped (it asks every
            // 20 ms: a minute without a message means it asks no more).
            for (;;)
            {
                const DWORD dwWait = ::MsgWaitForMultipleObjects(1, &m_hControlAsked, FALSE, 60000, QS_ALLINPUT);
                if (dwWait != WAIT_OBJECT_0 + 1)
                    break;
                MSG msg;
                while (::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
                    ::DispatchMessageA(&msg);
            }
        });
        m_ControlAsker = std::thread([this, dwLimitMs] {
            if (::WaitForSingleObject(m_hControlReady, 10000) == WAIT_OBJECT_0)
            {
                while (::WaitForSingleObject(m_hStop, 20) == WAIT_TIMEOUT)
                {
                    m_pControl->AnswerMs(dwLimitMs);
                    m_vecControlAnswered.push_back(::GetTickCount64());
                }
            }
            ::SetEvent(m_hControlAsked);
        });
        m_Thread = std::thread([this, &Probe, dwLimitMs] {
            // A look every 20 ms, as the system's own look for a hung window would come.
            while (::WaitForSingleObject(m_hStop, 20) == WAIT_TIMEOUT)
            {
                const ULONGLONG u64Asked = ::GetTickCount64();
                const DWORD dwMs = Probe.AnswerMs(dwLimitMs);
                m_vecLooks.push_back(SLook{ u64Asked, u64Asked + dwMs });
                if (dwMs > m_dwLongest)
                {
                    m_dwLongest = dwMs;
                    m_u64LongestAsked = u64Asked;
                }
            }
            m_bDone = true;
        });
    }
    ~CAnswerWatch()
    {
        Stop();
        ::CloseHandle(m_hStop);
        ::CloseHandle(m_hControlReady);
        ::CloseHandle(m_hControlAsked);
    }

    // Ends the watch; the longest wait in milliseconds. The thread's messages are handled
    // meanwhile, so that a look under way gets its answer.
    DWORD Stop()
    {
        ::SetEvent(m_hStop);
        if (m_Thread.joinable())
        {
            PumpMessagesUntil([this] { return m_bDone.load(); }, 60000);
            m_Thread.join();
        }
        if (m_ControlAsker.joinable())
            m_ControlAsker.join();
        if (m_ControlWindow.joinable())
            m_ControlWindow.join();
        return m_dwLongest;
    }

    // When the longest wait began (GetTickCount64), after Stop.
    ULONGLONG LongestAsked() const { return m_u64LongestAsked; }

    // After Stop: the longest wait of the watched window beyond what the machine gave the
    // control over the same look.
    DWORD StallMs() const
    {
        DWORD dwStall = 0;
        for (const SLook& Look : m_vecLooks)
        {
            const ULONGLONG u64Machine = MachineMs(Look.u64Asked, Look.u64Answered);
            const ULONGLONG u64Own = Look.u64Answered - Look.u64Asked;
            if (u64Own > u64Machine)
                dwStall = std::max(dwStall, static_cast<DWORD>(u64Own - u64Machine));
        }
        return dwStall;
    }

    // After Stop: the longest stretch between two moments (GetTickCount64) in which the control
    // window got no answer through: what the machine kept any thread of the test waiting then.
    DWORD MachineMs(ULONGLONG u64From, ULONGLONG u64To) const
    {
        if (u64To <= u64From)
            return 0;
        ULONGLONG u64Longest = 0;
        ULONGLONG u64Last = u64From;
        for (ULONGLONG u64Answered : m_vecControlAnswered)
        {
            if (u64Answered <= u64From)
                continue;
            if (u64Answered >= u64To)
                break;
            u64Longest = std::max(u64Longest, u64Answered - u64Last);
            u64Last = u64Answered;
        }
        u64Longest = std::max(u64Longest, u64To - u64Last);
        return static_cast<DWORD>(std::min<ULONGLONG>(u64Longest, MAXDWORD));
    }

private:
    CAnswerWatch(const CAnswerWatch&) = delete;
    CAnswerWatch& operator=(const CAnswerWatch&) = delete;
    struct SLook
    {
        ULONGLONG u64Asked;
        ULONGLONG u64Answered;
    };
    HANDLE m_hStop;
    HANDLE m_hControlReady;
    HANDLE m_hControlAsked;
    std::atomic<DWORD> m_dwLongest;
    std::atomic<ULONGLONG> m_u64LongestAsked;
    std::atomic<bool> m_bDone;
    // Each written by one thread of the watch, read after Stop has joined it.
    std::vector<SLook> m_vecLooks;
    std::vector<ULONGLONG> m_vecControlAnswered;
    const CProbeWindow* m_pControl;
    std::thread m_ControlWindow;
    std::thread m_ControlAsker;
    std::thread m_Thread;
};

} // namespace testsupport
