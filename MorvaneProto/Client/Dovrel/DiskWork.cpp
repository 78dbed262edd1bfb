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
#include <vector>

namespace Zarn {

const char* const g_szDiskWorkDialogName = "Tavon";

namespace {

// The ends of the disk works the thread waits for, the innermost last.
thread_local std::vector<HANDLE> t_vecUnderWay;

class CUnderWayScope
{
public:
    explicit CUnderWayScope(HANDLE hDone) { t_vecUnderWay.push_back(hDone); }
    ~CUnderWayScope() { t_vecUnderWay.pop_back(); }

private:
    CUnderWayScope(const CUnderWayScope&) = delete;
    CUnderWayScope& operator=(const CUnderWayScope&) = delete;
};

} // namespace

bool IsDiskWorkUnderWay()
{
    return !t_vecUnderWay.empty();
}

bool WaitForDiskWorkUnderWay(DWORD dwMs)
{
    const ULONGLONG u64End = ::GetTickCount64() + dwMs;
    // A copy: what this wait answers may start or end disk work of its own.
    const std::vector<HANDLE> vecUnderWay = t_vecUnderWay;
    for (HANDLE hDone : vecUnderWay)
    {
        const ULONGLONG u64Now = ::GetTickCount64();
        const DWORD dwLeft = u64Now >= u64End ? 0 : static_cast<DWORD>(u64End - u64Now);
        if (WaitAnsweringWindows(hDone, dwLeft) != WAIT_OBJECT_0)
            return false;
    }
    return true;
}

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
    // What the work writes is never left half-done: a Cancel meanwhile waits for its end.
    Show.sStatusOnCancel = "Finishing: " + sWhat + "...";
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
    {
        const CUnderWayScope underWay(pOutcome->hDone);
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
    if (pOutcome->pError)
        std::rethrow_exception(pOutcome->pError);
}

} // namespace Zarn
