#include "MorvaneProto/Client/Dovrel/CacheRepairRun.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/Win32StructuredExceptions.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Dovrel/CacheRepairDlg.h"
#include "MorvaneProto/Client/Dovrel/CacheUserInterface.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Dovrel/WorkerThread.h"

#include <exception>
#include <stdexcept>

namespace Zarn {

namespace {

// A repair that has not ended by then is given up (it goes on alone with its own copy of
// everything it uses); after a Cancel it ends within moments.
const DWORD cuRepairWaitMs = 30 * 60 * 1000;

struct TRepairRun
{
    std::shared_ptr<CCacheRepairDlg> pNotice;
    TCacheRepair fnRepair;
    TServerReadAbortPtr pAbort;
    ERepairOutcomeShownBy eShownBy = ERepairOutcomeShownBy::eNotice;
    ICacheUserInterface* pUserInterface = nullptr;
    // Written by the worker before it ends; read after it has.
    std::exception_ptr pFailure;
};
typedef std::shared_ptr<TRepairRun> TRepairRunPtr;

unsigned __stdcall RepairThreadProc(void* pArg)
{
    ASSERT_PRE_CONDITION("NonNullArg", pArg != nullptr);
    TRepairRunPtr pRun = TakeThreadArg<TRepairRun>(pArg);
    std::string sFailure;
    {
        CStructuredExceptionTranslatorScope translator;
        try
        {
            pRun->fnRepair(pRun->pAbort);
        }
        catch (const std::exception& e)
        {
            pRun->pFailure = std::current_exception();
            sFailure = std::string("Cache repair failed due to the following problem:\n\n") + FailureText(e);
        }
        catch (...)
        {
            pRun->pFailure = std::current_exception();
            sFailure = "Cache repair failure - Unknown Exception";
        }
    }
    // A repair the user cancelled ended because of that: no box follows the user's Cancel.
    if (!sFailure.empty() && !pRun->pAbort->IsFired() && pRun->eShownBy == ERepairOutcomeShownBy::eNotice)
        pRun->pUserInterface->ShowMessage(sFailure, MB_OK | MB_ICONSTOP);
    pRun->pNotice->PostRepairDone(sFailure.empty());
    return 0;
}

} // namespace

void RunCacheRepairBehindNotice(const std::string& sAppName, const TCacheRepair& fnRepair,
                                ERepairOutcomeShownBy eShownBy, ICacheUserInterface& UserInterface)
{
    TRepairRunPtr pRun = std::make_shared<TRepairRun>();
    pRun->pNotice = std::make_shared<CCacheRepairDlg>(sAppName);
    pRun->fnRepair = fnRepair;
    pRun->pAbort = std::make_shared<CServerReadAbort>();
    pRun->eShownBy = eShownBy;
    pRun->pUserInterface = &UserInterface;
    const TServerReadAbortPtr pAbort = pRun->pAbort;
    pRun->pNotice->EnableCancel([pAbort] { pAbort->Fire(); });
    if (eShownBy == ERepairOutcomeShownBy::eCaller)
        pRun->pNotice->CloseOnOutcome();

    HANDLE hThread = StartThreadWith(&RepairThreadProc, pRun);
    if (!hThread)
    {
        throw common::CErrorCodeException("Failed to spawn worker thread", common::CErrorCodeException::eErrnoError);
    }
    struct SJoin
    {
        HANDLE hThread;
        bool Join()
        {
            // The repair may still be inside a request to the content server: the window
            // answers meanwhile.
            const bool bEnded = WaitAnsweringWindows(hThread, cuRepairWaitMs) == WAIT_OBJECT_0;
            ::CloseHandle(hThread);
            hThread = nullptr;
            return bEnded;
        }
        ~SJoin()
        {
            if (hThread)
                Join();
        }
    } join = { hThread };
    INT_PTR nResult = IDCANCEL;
    try
    {
        nResult = UserInterface.RunRepairNotice(*pRun->pNotice);
    }
    catch (...)
    {
        // The notice failed: nobody waits for the repair any more.
        pAbort->Fire();
        throw;
    }
    // The worker is done before the notice goes (it ends the notice, then returns).
    if (!join.Join())
        throw std::runtime_error("The cache repair did not end in time");
    if (nResult == IDCANCEL || pAbort->IsFired())
        throw CUserCancelledException("user aborted");
    DEBUG_ASSERT(nResult == IDOK);
    if (eShownBy == ERepairOutcomeShownBy::eCaller && pRun->pFailure)
        std::rethrow_exception(pRun->pFailure);
}

} // namespace Zarn
