#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"

#include "Common/Misc/MallocedBlock.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"

#include <memory>

namespace Zarn {

const char* const CAuthServerWait::s_szDialogName = "Waiting for the Tavon server";

void CAuthServerWait::Run(const std::string& sWhat, const TExchange& fnExchange)
{
    CCacheOpeningThread::TShow Show;
    Show.sAppName = "Tavon";
    Show.sTitle = s_szDialogName;
    // The status line is one line of a fixed width: the action alone, as the banner and the
    // title already say that it waits.
    Show.sStatus = sWhat + "...";
    Show.uKind = CInstallDlg::eKindUpdating;
    CCacheOpeningThread::Run(Show, [fnExchange](const CCacheOpeningThread::TAbortPtr& pAbort) {
        common::CSocketAbortScope Scope(pAbort->Event());
        fnExchange();
    });
}

void CAuthServerWait::FetchRecord(const std::string& sWhat, const TRecordExchange& fnExchange,
                                  CMallocedBlock* pmbRecord)
{
    const std::shared_ptr<CMallocedBlock> pmbFetched = std::make_shared<CMallocedBlock>(0, nullptr);
    Run(sWhat, [fnExchange, pmbFetched] { fnExchange(pmbFetched.get()); });
    pmbRecord->Swap(*pmbFetched);
}

} // namespace Zarn
