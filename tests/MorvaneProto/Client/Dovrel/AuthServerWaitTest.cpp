// A record fetched on the exchange's thread reaches the caller's block only when the exchange
// succeeded: an exchange that filled its block and then failed, or that the user cancelled and
// that wrote on after the Cancel, leaves the caller's block as it was.
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"

#include "Common/Misc/MallocedBlock.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// A block holding the text, as the facade's record blocks are (from malloc).
void Fill(CMallocedBlock* pmb, const std::string& sText)
{
    pmb->Resize(static_cast<uint32_t>(sText.size()));
    std::memcpy(pmb->GetBlock(), sText.data(), sText.size());
}

std::string Text(const CMallocedBlock& mb)
{
    return mb.GetBlock() ? std::string(reinterpret_cast<const char*>(mb.GetBlock()), mb.GetSize()) : std::string();
}

// What the exchange's thread shares with the test: its own copy, as an exchange must hold.
struct SExchange
{
    SExchange() : hFilled(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~SExchange() { ::CloseHandle(hFilled); }
    HANDLE hFilled;
    std::atomic<bool> bAborted{false};
    std::atomic<bool> bWroteAfterTheAbort{false};
};

enum EEnd
{
    eSucceeds,
    eFails,     // after it filled its block
    eCancelled, // by the user, once it filled its block; it writes on after the abort
};

} // namespace

TEST(AuthServerWaitTest, TheCallersRecordChangesOnlyWhenTheExchangeSucceeds)
{
    const std::string sCallers = "the record the caller held";
    const std::string sFetched = "the record the server sent, a longer one";
    const struct
    {
        const char* szWhat;
        bool bQuiet;
        EEnd eEnd;
    } aCases[] = {
        {"fails after filling its block", false, eFails},
        {"fails after filling its block, quietly", true, eFails},
        {"cancelled after filling its block, writing on", false, eCancelled},
        {"succeeds", false, eSucceeds},
        {"succeeds, quietly", true, eSucceeds},
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CMallocedBlock mbRecord(0, nullptr);
        Fill(&mbRecord, sCallers);
        const std::shared_ptr<SExchange> pExchange = std::make_shared<SExchange>();
        const EEnd eEnd = c.eEnd;
        const Zarn::CAuthServerWait::TRecordExchange fnExchange = [pExchange, eEnd, sFetched](CMallocedBlock* pmb) {
            Fill(pmb, sFetched);
            ::SetEvent(pExchange->hFilled);
            if (eEnd == eFails)
                throw std::runtime_error("the server's answer was cut short");
            if (eEnd == eSucceeds)
                return;
            // As a receive under the abort: it ends on the Cancel, and what it had is changed
            // on the way out.
            const HANDLE hAbort = common::GetThreadSocketAbortEvent();
            pExchange->bAborted = hAbort && ::WaitForSingleObject(hAbort, 20000) == WAIT_OBJECT_0;
            Fill(pmb, "written after the Cancel");
            pExchange->bWroteAfterTheAbort = true;
            throw std::runtime_error("Receive Failure, WinSock Error 10004");
        };

        const DWORD dwUiThread = ::GetCurrentThreadId();
        std::atomic<bool> bUserDone{c.eEnd != eCancelled};
        std::atomic<bool> bClicked{false};
        std::thread User;
        if (c.eEnd == eCancelled)
        {
            User = std::thread([&] {
                const HWND hDlg = testsupport::WaitForWindow(
                    testsupport::CWindowQuery().Thread(dwUiThread).Title(Zarn::CAuthServerWait::s_szDialogName), 15000);
                if (hDlg && ::WaitForSingleObject(pExchange->hFilled, 15000) == WAIT_OBJECT_0)
                {
                    testsupport::ClickButton(hDlg, IDCANCEL);
                    bClicked = true;
                }
                bUserDone = true;
            });
        }
        std::string sOutcome = "returned";
        {
            std::unique_ptr<Zarn::CAuthServerWait::CQuietScope> pQuiet;
            if (c.bQuiet)
                pQuiet = std::make_unique<Zarn::CAuthServerWait::CQuietScope>();
            try
            {
                Zarn::CAuthServerWait::FetchRecord("Refreshing your account", fnExchange, &mbRecord);
            }
            catch (const Zarn::CUserCancelledException&)
            {
                sOutcome = "cancelled";
            }
            catch (const std::exception& e)
            {
                sOutcome = e.what();
            }
        }
        testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 30000);
        if (User.joinable())
            User.join();

        switch (c.eEnd)
        {
        case eSucceeds:
            EXPECT_EQ("returned", sOutcome);
            EXPECT_EQ(sFetched, Text(mbRecord));
            break;
        case eFails:
            EXPECT_EQ("the server's answer was cut short", sOutcome);
            EXPECT_EQ(sCallers, Text(mbRecord)) << "the failed exchange's block reached the caller";
            break;
        case eCancelled:
            EXPECT_TRUE(bClicked) << "no dialog to cancel";
            EXPECT_EQ("cancelled", sOutcome);
            EXPECT_TRUE(pExchange->bAborted) << "the exchange did not run under the abort";
            EXPECT_TRUE(pExchange->bWroteAfterTheAbort);
            EXPECT_EQ(sCallers, Text(mbRecord)) << "the cancelled exchange's block reached the caller";
            break;
        }
    }
}

// A quiet exchange that outlasts the quiet time (so that its wait is the stand-in dialog's)
// gives back everything it captured once the caller has its outcome, on the caller's thread,
// whether it succeeded or failed. Its end comes right behind the signal the caller waits
// for: only rounds show a capture kept for good.
TEST(AuthServerWaitTest, QuietExchangeBeyondTheQuietTimeFreesItsCapturesOnTheCallersThread)
{
    struct STracer
    {
        std::shared_ptr<std::atomic<int>> pLive;
        std::shared_ptr<std::atomic<DWORD>> pWrongThread;
        DWORD dwCaller;
        STracer(const std::shared_ptr<std::atomic<int>>& pL, const std::shared_ptr<std::atomic<DWORD>>& pW)
            : pLive(pL), pWrongThread(pW), dwCaller(::GetCurrentThreadId())
        {
            ++*pLive;
        }
        STracer(const STracer& o) : pLive(o.pLive), pWrongThread(o.pWrongThread), dwCaller(o.dwCaller) { ++*pLive; }
        STracer& operator=(const STracer&) = delete;
        ~STracer()
        {
            --*pLive;
            if (::GetCurrentThreadId() != dwCaller)
                pWrongThread->store(::GetCurrentThreadId());
        }
    };
    // Beyond the quiet time of half a second, whatever the machine's load.
    const DWORD cdwExchangeMs = 700;
    for (const bool bFails : { false, true })
    {
        SCOPED_TRACE(bFails ? "fails" : "succeeds");
        const int cnRounds = 4;
        for (int n = 0; n < cnRounds; ++n)
        {
            const std::shared_ptr<std::atomic<int>> pLive = std::make_shared<std::atomic<int>>(0);
            const std::shared_ptr<std::atomic<DWORD>> pWrongThread = std::make_shared<std::atomic<DWORD>>(0);
            std::string sOutcome = "returned";
            CMallocedBlock mbRecord(0, nullptr);
            {
                const STracer Tracer(pLive, pWrongThread);
                const Zarn::CAuthServerWait::CQuietScope Quiet;
                try
                {
                    Zarn::CAuthServerWait::FetchRecord(
                        "Logging on",
                        [Tracer, bFails, cdwExchangeMs](CMallocedBlock* pmb) {
                            const HANDLE hAbort = common::GetThreadSocketAbortEvent();
                            if (hAbort)
                                ::WaitForSingleObject(hAbort, cdwExchangeMs);
                            Fill(pmb, "the record");
                            if (bFails)
                                throw std::runtime_error("the server's answer was cut short");
                        },
                        &mbRecord);
                }
                catch (const std::exception& e)
                {
                    sOutcome = e.what();
                }
            }
            EXPECT_EQ(bFails ? "the server's answer was cut short" : "returned", sOutcome);
            EXPECT_EQ(bFails ? "" : "the record", Text(mbRecord));
            ASSERT_EQ(0, pLive->load()) << "round " << n << ": a capture was kept after the exchange ended";
            ASSERT_EQ(0u, pWrongThread->load()) << "a capture went on thread " << pWrongThread->load();
        }
    }
}
