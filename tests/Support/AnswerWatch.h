// Asks a window of the test's thread for WM_NULL over and over, from a thread of its own, while
// a step of the test runs, and keeps the longest wait for an answer: a thread that stands still
// in a wait for a server shows here as the user would see it.
#pragma once

#include "Support/WindowDriver.h"

#include <windows.h>

#include <atomic>
#include <thread>

namespace testsupport {

class CAnswerWatch
{
public:
    // Answers slower than dwLimitMs count as dwLimitMs + 1.
    explicit CAnswerWatch(const CProbeWindow& Probe, DWORD dwLimitMs = 30000)
        : m_hStop(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_dwLongest(0), m_u64LongestAsked(0), m_bDone(false)
    {
        m_Thread = std::thread([this, &Probe, dwLimitMs] {
            // A look every 20 ms, as the system's own look for a hung window would come.
            while (::WaitForSingleObject(m_hStop, 20) == WAIT_TIMEOUT)
            {
                const ULONGLONG u64Asked = ::GetTickCount64();
                const DWORD dwMs = Probe.AnswerMs(dwLimitMs);
                if (dwMs > m_dwLongest)
                {
                    m_dwLongest = dwMs;
                    m_u64LongestAsked = u64Asked;
                }
            }
            m_bDone = true;
        });
    }
    ~CAnswerWatch() { Stop(); ::CloseHandle(m_hStop); }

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
        return m_dwLongest;
    }

    // When the longest wait began (GetTickCount64), after Stop.
    ULONGLONG LongestAsked() const { return m_u64LongestAsked; }

private:
    CAnswerWatch(const CAnswerWatch&) = delete;
    CAnswerWatch& operator=(const CAnswerWatch&) = delete;
    HANDLE m_hStop;
    std::atomic<DWORD> m_dwLongest;
    std::atomic<ULONGLONG> m_u64LongestAsked;
    std::atomic<bool> m_bDone;
    std::thread m_Thread;
};

} // namespace testsupport
