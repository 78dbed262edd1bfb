#include "MorvaneProto/Client/Dovrel/DiskWork.h"

#include "Common/Misc/ErrorCodeException.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/ThreadOutcome.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"

#include <exception>
#include <memory>
#include <stdexcept>

namespace Zarn {

const char* const g_szDiskWorkDialogName = "Tavon";

void RunDiskWork(const std::string& sWhat, const std::function<void()>& fnWork)
{
    const std::shared_ptr<TThreadOutcome> pOutcome = std::make_shared<TThreadOutcome>();
    if (!pOutcome->hDone)
        throw common::CErrorCodeException("Failed to create the disk work's event",
                                          common::CErrorCodeException::eWin32Error);
    CCacheOpeningThread::TShow Show;
    Show.sAppName = "Tavon";
    Show.sTitle = g_szDiskWorkDialogName;
    Show.sStatus = sWhat + "...";
    Show.uKind = CInstallDlg::eKindUpdating;
    // A start that runs hidden shows no dialog for its disk work either: its window answers
    // what is sent to it while it waits.
    if (CAuthServerWait::IsQuiet())
    {
        const std::string sLate = sWhat + " did not end in time";
        Show.fnRunDialog = [pOutcome, sLate](CInstallDlg&) -> INT_PTR {
            if (WaitAnsweringWindows(pOutcome->hDone, cdwDiskWorkWaitMs) != WAIT_OBJECT_0)
                throw std::runtime_error(sLate);
            return IDOK;
        };
    }
    try
    {
        CCacheOpeningThread::Run(Show, [fnWork, pOutcome](const CCacheOpeningThread::TAbortPtr&) {
            try
            {
                fnWork();
            }
            catch (...)
            {
                pOutcome->pError = std::current_exception();
            }
            ::SetEvent(pOutcome->hDone);
        });
    }
    catch (const CUserCancelledException&)
    {
        // The Cancel came while the work ran: it ends all the same, and its outcome is the
        // action's. The opening's own wait for it has ended it by now, or gave up on it.
        if (WaitAnsweringWindows(pOutcome->hDone, cdwDiskWorkWaitMs) != WAIT_OBJECT_0)
            throw std::runtime_error(sWhat + " did not end in time");
    }
    if (pOutcome->pError)
        std::rethrow_exception(pOutcome->pError);
}

} // namespace Zarn
