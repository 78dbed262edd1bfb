// Playing the user at the authentication server's wait (AuthServerWait.h) while the peer holds
// a connection unanswered: the action runs on the test's thread, which stands for the window's,
// with a probe window whose answers to WM_NULL are watched throughout; a thread of the test's
// own waits for the wait's dialog, notes when it came, and once the peer has left the client
// unanswered presses Cancel and notes when.
#pragma once

#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "Peer/Peer.h"
#include "Support/AnswerWatch.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace authwaittest {

// What one cancelled action showed.
struct SCancelledWait
{
    bool bDialogShown = false;  // the wait's dialog came
    bool bPeerSilenced = false; // the peer left the client unanswered before the Cancel
    ULONGLONG u64DialogMs = 0;  // from the action's start to the dialog
    ULONGLONG u64EndMs = 0;     // from the Cancel to the action's end
    DWORD dwLongestAnswerMs = 0;
    bool bUserCancelled = false; // the action ended with CUserCancelledException
    std::string sError;          // what else it threw
};

// Runs fnAction on this thread while the peer holds its next silenced connection (the caller
// has scripted it), cancelling the wait's dialog as soon as the peer is silent.
inline SCancelledWait CancelAtTheWait(tavonpeer::CPeer& Peer, const std::function<void()>& fnAction)
{
    SCancelledWait Result;
    testsupport::CProbeWindow Probe;
    const size_t uSilenced = Peer.NumSilenced() + 1;
    const DWORD dwUiThread = ::GetCurrentThreadId();
    std::atomic<ULONGLONG> u64Shown{0};
    std::atomic<ULONGLONG> u64Cancelled{0};
    std::atomic<bool> bSilenced{false};
    std::atomic<bool> bUserDone{false};
    const ULONGLONG u64Start = ::GetTickCount64();
    testsupport::CAnswerWatch Watch(Probe);
    std::thread User([&] {
        const HWND hDlg = testsupport::WaitForWindow(
            testsupport::CWindowQuery().Thread(dwUiThread).Title(Zarn::CAuthServerWait::s_szDialogName), 15000);
        if (hDlg)
            u64Shown = ::GetTickCount64();
        bSilenced = Peer.WaitForSilenced(uSilenced, 15000);
        u64Cancelled = ::GetTickCount64();
        if (hDlg)
        {
            testsupport::ClickButton(hDlg, IDCANCEL);
            testsupport::WaitForWindowGone(hDlg, 10000);
        }
        bUserDone = true;
    });
    try
    {
        fnAction();
    }
    catch (const Zarn::CUserCancelledException&)
    {
        Result.bUserCancelled = true;
    }
    catch (const std::exception& e)
    {
        Result.sError = e.what();
    }
    const ULONGLONG u64Returned = ::GetTickCount64();
    Result.dwLongestAnswerMs = Watch.Stop();
    // An action that is back already leaves the user's clicks to the thread's own messages.
    testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 60000);
    User.join();
    Result.bDialogShown = u64Shown.load() != 0;
    Result.bPeerSilenced = bSilenced;
    if (Result.bDialogShown)
        Result.u64DialogMs = u64Shown.load() - u64Start;
    if (u64Cancelled.load() != 0 && u64Returned >= u64Cancelled.load())
        Result.u64EndMs = u64Returned - u64Cancelled.load();
    return Result;
}

// The figures the user sees: the dialog within a second, the window never still for more than
// half a second, Cancel ending the action within a second as the user's own choice.
// An action that goes on after the user's Cancel (a log-out still ends the logon here) ends
// without an error instead.
inline void ExpectCancelledPromptly(const SCancelledWait& Wait, bool bCancelReachesCaller = true)
{
    EXPECT_TRUE(Wait.bPeerSilenced) << "the peer never held the client";
    EXPECT_TRUE(Wait.bDialogShown) << "no dialog showed the wait";
    // Half a second of quiet, then the dialog: a second as the user sees it, with half as much
    // again for a loaded machine (two cores shared with other runs made 1.1 to 1.2 s of it).
    EXPECT_LT(Wait.u64DialogMs, 1500u) << "the dialog came late";
    EXPECT_EQ(bCancelReachesCaller, Wait.bUserCancelled);
    EXPECT_EQ("", Wait.sError);
    EXPECT_LT(Wait.u64EndMs, 1000u) << "the action went on waiting after Cancel";
    EXPECT_LE(Wait.dwLongestAnswerMs, 500u) << "the window stood still";
}

} // namespace authwaittest
