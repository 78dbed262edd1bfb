#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"

#include "Common/Misc/MallocedBlock.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/ThreadOutcome.h"

#include <windows.h>

#include <exception>
#include <memory>
#include <stdexcept>

namespace Zarn {

namespace {

// Set by CQuietScope, on the user-interface thread only.
bool s_bQuiet = false;

// A quiet exchange is let run this many socket limits before the start gives up on it: more
// than its connect, requests and replies can take each under their own limit.
const uint64_t cu64QuietWaitSocketLimits = 10;

} // namespace

CAuthServerWait::CQuietScope::CQuietScope() : m_bPrevious(s_bQuiet)
{
    s_bQuiet = true;
}

CAuthServerWait::CQuietScope::~CQuietScope()
{
    s_bQuiet = m_bPrevious;
}

bool CAuthServerWait::IsQuiet()
{
    return s_bQuiet;
}

const char* const CAuthServerWait::s_szDialogName = "Waiting for the Tavon server";

void CAuthServerWait::Run(const std::string& sWhat, const TExchange& fnExchange,
                          const std::function<void()>& fnMeanwhile)
{
    CCacheOpeningThread::TShow Show;
    Show.fnMeanwhile = fnMeanwhile;
    Show.sAppName = "Tavon";
    Show.sTitle = s_szDialogName;
    // The action alone, as the banner and the title already say that it waits; the dialog
    // shows it whole, however long the names in it.
    Show.sStatus = sWhat + "...";
    Show.uKind = CInstallDlg::eKindUpdating;
    if (!s_bQuiet)
    {
        CCacheOpeningThread::Run(Show, [fnExchange](const CCacheOpeningThread::TAbortPtr& pAbort) {
            common::CSocketAbortScope Scope(pAbort->Event());
            fnExchange();
        });
        return;
    }

    // The exchange keeps its own failure, so that its end, once signalled, has its outcome.
    const std::shared_ptr<TThreadOutcome> pOutcome = std::make_shared<TThreadOutcome>();
    if (!pOutcome->hDone)
        throw std::runtime_error("Failed to create the wait's event for the authentication server");
    const uint64_t u64WaitMs = cu64QuietWaitSocketLimits * common::GetSocketTimeoutMs();
    const DWORD dwWaitMs = u64WaitMs < 0xFFFFFFF0ull ? static_cast<DWORD>(u64WaitMs) : 0xFFFFFFF0u;
    Show.fnRunDialog = [pOutcome, dwWaitMs](CInstallDlg&) -> INT_PTR {
        if (WaitAnsweringWindows(pOutcome->hDone, dwWaitMs) != WAIT_OBJECT_0)
            throw std::runtime_error("The Tavon server did not answer");
        return IDOK;
    };
    CCacheOpeningThread::Run(Show, [fnExchange, pOutcome](const CCacheOpeningThread::TAbortPtr& pAbort) {
        try
        {
            common::CSocketAbortScope Scope(pAbort->Event());
            fnExchange();
        }
        catch (...)
        {
            pOutcome->pError = std::current_exception();
        }
        ::SetEvent(pOutcome->hDone);
    });
    if (pOutcome->pError)
        std::rethrow_exception(pOutcome->pError);
}

void CAuthServerWait::FetchRecord(const std::string& sWhat, const TRecordExchange& fnExchange,
                                  CMallocedBlock* pmbRecord)
{
    const std::shared_ptr<CMallocedBlock> pmbFetched = std::make_shared<CMallocedBlock>(0, nullptr);
    Run(sWhat, [fnExchange, pmbFetched] { fnExchange(pmbFetched.get()); });
    pmbRecord->Swap(*pmbFetched);
}

} // namespace Zarn
