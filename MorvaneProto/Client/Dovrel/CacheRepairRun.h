// The repair of an application's cache file on a worker thread of its own, behind the repair
// notice on the user-interface thread, with a Cancel.
//
// A repair reads the file and then logs in to the content server and reads from it, and a
// server may leave either wait unanswered: the notice's Cancel ends those waits at once (the
// repair's opening and reads run under an abort) and the run ends without a box, counting as
// not done. A repair cut short leaves the file no worse than it found it: the repair marks it
// dirty before anything else and writes nothing more before the server has answered, so the
// next opening or repair mends it again.
//
// Threads: called on the user-interface thread, which runs the notice modally (the window
// keeps painting; the user cannot act in the main window meanwhile).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Zarn {

class CServerReadAbort;
class ICacheUserInterface;

// The repair itself, run on the worker; pAbort fires at the user's Cancel.
typedef std::function<void(const std::shared_ptr<CServerReadAbort>& pAbort)> TCacheRepair;

enum class ERepairOutcomeShownBy
{
    // The notice: a failure is shown in the error box (from the worker), then the notice tells
    // the outcome until the user presses OK. The run returns normally either way.
    eNotice,
    // The caller, which tells the outcome itself: the notice closes at the outcome and the
    // repair's failure is thrown as the repair threw it.
    eCaller
};

// Returns once the worker and the notice have ended. The user's Cancel: CUserCancelledException.
// A worker that cannot start: common::CErrorCodeException "Failed to spawn worker thread".
void RunCacheRepairBehindNotice(const std::string& sAppName, const TCacheRepair& fnRepair,
                                ERepairOutcomeShownBy eShownBy, ICacheUserInterface& UserInterface);

} // namespace Zarn
