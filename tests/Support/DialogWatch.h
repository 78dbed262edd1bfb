// Watching the dialogs of one thread or process as a user sees them come and go (a query of its
// windows, to which the watch adds the dialog class and visibility): from a thread of its own,
// every few milliseconds, each dialog window seen in turn with the titles it showed, and the
// moments without a dialog between two sightings of the same window.
#pragma once

#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class CDialogWatch
{
public:
    explicit CDialogWatch(const CWindowQuery& Windows)
        : m_Dialogs(CWindowQuery(Windows).Class("#32770").Hidden().Where(
              [](HWND h) { return ::IsWindowVisible(h) != FALSE; })),
          m_Thread([this] { Watch(); })
    {
    }
    ~CDialogWatch() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    // Each distinct window, in the order first seen, with the titles it showed.
    struct SSeen
    {
        HWND hWnd;
        std::vector<std::string> vecTitles;
    };
    std::vector<SSeen> Seen()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_vecSeen;
    }
    // Polls that found no dialog between two sightings of one window.
    int Gaps()
    {
        std::lock_guard<std::mutex> lock(m_Lock);
        return m_nGaps;
    }

private:
    void Watch()
    {
        int nOpenGap = 0;
        while (!m_bStop)
        {
            const HWND hDlg = FindTopWindow(m_Dialogs);
            {
                std::lock_guard<std::mutex> lock(m_Lock);
                if (hDlg)
                {
                    if (!m_vecSeen.empty() && m_vecSeen.back().hWnd == hDlg)
                        m_nGaps += nOpenGap;
                    nOpenGap = 0;
                    const std::string sTitle = WindowText(hDlg);
                    if (m_vecSeen.empty() || m_vecSeen.back().hWnd != hDlg)
                        m_vecSeen.push_back(SSeen{ hDlg, {} });
                    std::vector<std::string>& vecTitles = m_vecSeen.back().vecTitles;
                    if (!sTitle.empty() && (vecTitles.empty() || vecTitles.back() != sTitle))
                        vecTitles.push_back(sTitle);
                }
                else if (!m_vecSeen.empty())
                {
                    ++nOpenGap;
                }
            }
            ::Sleep(5);
        }
    }

    CWindowQuery m_Dialogs;
    std::mutex m_Lock;
    std::vector<SSeen> m_vecSeen;
    int m_nGaps = 0;
    std::atomic<bool> m_bStop{ false };
    std::thread m_Thread;
};

// What one action that waits more than once shows, as the watch saw it: one dialog, on the
// screen from its first sighting to its last.
inline void ExpectOneDialogThroughout(CDialogWatch& Watch)
{
    EXPECT_EQ(1u, Watch.Seen().size()) << "more than one dialog came and went";
    EXPECT_EQ(0, Watch.Gaps()) << "the screen was left without the dialog between the waits";
}

} // namespace testsupport
