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
    // The window answered while the peer was silent, before the Cancel: a window that waits
    // for the server answers only once that wait has ended, at the client's own time-out.
    bool bAnsweredWhileSilent = false;
    ULONGLONG u64DialogMs = 0;  // from the action's start to the dialog
    ULONGLONG u64EndMs = 0;     // from the Cancel to the action's end
    DWORD dwLongestAnswerMs = 0;
    // The window's longest wait beyond what the machine gave a thread that only answers
    // meanwhile, and what the machine kept such a thread waiting on the way to the dialog and
    // after the Cancel.
    DWORD dwStallMs = 0;
    DWORD dwMachineToDialogMs = 0;
    DWORD dwMachineAfterCancelMs = 0;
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
    std::atomic<bool> bAnsweredWhileSilent{false};
    std::atomic<bool> bUserDone{false};
    const ULONGLONG u64Start = ::GetTickCount64();
    testsupport::CAnswerWatch Watch(Probe);
    std::thread User([&] {
        const HWND hDlg = testsupport::WaitForWindow(
            testsupport::CWindowQuery().Thread(dwUiThread).Title(Zarn::CAuthServerWait::s_szDialogName), 15000);
        if (hDlg)
            u64Shown = ::GetTickCount64();
        bSilenced = Peer.WaitForSilenced(uSilenced, 15000);
        // Far beyond any machine's pace, far short of the client's time-out for a silent server.
        bAnsweredWhileSilent = bSilenced && Probe.AnswerMs(10000) <= 10000;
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
    Result.dwStallMs = Watch.StallMs();
    if (u64Shown.load() != 0)
        Result.dwMachineToDialogMs = Watch.MachineMs(u64Start, u64Shown.load());
    if (u64Cancelled.load() != 0)
        Result.dwMachineAfterCancelMs = Watch.MachineMs(u64Cancelled.load(), u64Returned);
    // An action that is back already leaves the user's clicks to the thread's own messages.
    testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 60000);
    User.join();
    Result.bDialogShown = u64Shown.load() != 0;
    Result.bPeerSilenced = bSilenced;
    Result.bAnsweredWhileSilent = bAnsweredWhileSilent;
    if (Result.bDialogShown)
        Result.u64DialogMs = u64Shown.load() - u64Start;
    if (u64Cancelled.load() != 0 && u64Returned >= u64Cancelled.load())
        Result.u64EndMs = u64Returned - u64Cancelled.load();
    return Result;
}

// What a user's Cancel at a silent server shows, in bounds that a loaded machine (two cores, load
// 20 and more) meets too and a window that waits for the server does not: the dialog comes after
// the quiet time and its own making; the window answers while the server is silent; Cancel ends
// the action as the user's own choice, long before the client's own time-out; the window never
// stands still for a wait. Each leaves out what the machine kept a thread that only answers
// waiting meanwhile. The pace the user sees (the dialog within a second, the window never still
// for half a second) is measured by tools/run-client.sh --cancel-timing, not here.
// An action that goes on after the user's Cancel (a log-out still ends the logon here) ends
// without an error instead.
inline void ExpectCancelledPromptly(const SCancelledWait& Wait, bool bCancelReachesCaller = true)
{
    EXPECT_TRUE(Wait.bPeerSilenced) << "the peer never held the client";
    EXPECT_TRUE(Wait.bDialogShown) << "no dialog showed the wait";
    EXPECT_TRUE(Wait.bAnsweredWhileSilent) << "the window waited for the silent server";
    // Half a second of quiet, then the dialog's making, which a loaded machine slows as any
    // work of the window's thread (its own wait, dwStallMs).
    EXPECT_LT(Wait.u64DialogMs, 1500u + Wait.dwMachineToDialogMs + Wait.dwStallMs)
        << "the dialog came late; the machine kept a thread that only answers waiting " << Wait.dwMachineToDialogMs
        << " ms meanwhile";
    EXPECT_EQ(bCancelReachesCaller, Wait.bUserCancelled);
    EXPECT_EQ("", Wait.sError);
    // An action that goes on waiting for the silent server after the Cancel waits until the
    // client's own time-out, a minute.
    EXPECT_LT(Wait.u64EndMs, testsupport::CAnswerWatch::cdwStoodStillMs + Wait.dwMachineAfterCancelMs)
        << "the action went on waiting after Cancel; the machine kept a thread that only answers waiting "
        << Wait.dwMachineAfterCancelMs << " ms meanwhile";
    EXPECT_LE(Wait.dwStallMs, testsupport::CAnswerWatch::cdwStoodStillMs)
        << "the window stood still (its longest wait " << Wait.dwLongestAnswerMs << " ms, the machine's share taken off)";
}

} // namespace authwaittest
