// Linked only into the client built for the tests: the removal's steps answer the environment
// variable TAVON_TEST_PAUSE there. "step|n|name" makes the n-th arrival at the step set the event
// "name.reached" and wait, at most 60 s, for the event "name.go" that the test sets once it has
// done its rename; "TAVON_TEST_KILL" ends it at a step (below). The programs users run never read
// these variables.
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// The variable's value, or "" where it is not set or not shorter than dwSize.
std::string TestVariable(const char* szName, DWORD dwSize)
{
    std::string sValue(dwSize, '\0');
    const DWORD dwLength = ::GetEnvironmentVariableA(szName, &sValue[0], dwSize);
    if (dwLength == 0 || dwLength >= dwSize)
        return std::string();
    sValue.resize(dwLength);
    return sValue;
}

struct TStepPause
{
    std::string sStep;
    long nArrivals = 0;
    std::string sEvents;
    volatile LONG nSeen = 0;
};

void PauseAt(TStepPause& Pause, const char* szStep)
{
    if (Pause.sStep != szStep || ::InterlockedIncrement(&Pause.nSeen) != Pause.nArrivals)
        return;
    const HANDLE hReached = ::CreateEventA(nullptr, TRUE, FALSE, (Pause.sEvents + ".reached").c_str());
    const HANDLE hGo = ::CreateEventA(nullptr, TRUE, FALSE, (Pause.sEvents + ".go").c_str());
    if (hReached && hGo)
    {
        ::SetEvent(hReached);
        ::WaitForSingleObject(hGo, 60000);
    }
    if (hReached)
        ::CloseHandle(hReached);
    if (hGo)
        ::CloseHandle(hGo);
}

struct TInstallPause
{
    TInstallPause()
    {
        const std::string sValue = TestVariable("TAVON_TEST_PAUSE", 512);
        const size_t uFirst = sValue.find('|');
        const size_t uSecond = uFirst == std::string::npos ? std::string::npos : sValue.find('|', uFirst + 1);
        if (uSecond == std::string::npos)
            return;
        const std::shared_ptr<TStepPause> pPause = std::make_shared<TStepPause>();
        pPause->sStep = sValue.substr(0, uFirst);
        pPause->nArrivals = std::strtol(sValue.substr(uFirst + 1, uSecond - uFirst - 1).c_str(), nullptr, 10);
        pPause->sEvents = sValue.substr(uSecond + 1);
        Zarn::SetRemovalStepHook([pPause](const char* szStep, const std::string&) { PauseAt(*pPause, szStep); });
    }
};

// "TAVON_TEST_KILL=n": the n-th arrival at any step of a removal that changes the disk or
// follows one ends the process there, as the uninstaller's bound, a log-off or the user would. A
// folder's listing ("listed") changes nothing: an end there is the end at the step before it.
struct TInstallKill
{
    TInstallKill()
    {
        const std::string sValue = TestVariable("TAVON_TEST_KILL", 32);
        if (sValue.empty())
            return;
        const long nArrival = std::strtol(sValue.c_str(), nullptr, 10);
        const std::shared_ptr<volatile LONG> pnSeen = std::make_shared<volatile LONG>(0);
        Zarn::SetRemovalStepHook([nArrival, pnSeen](const char* szStep, const std::string&) {
            if (std::string(szStep) != "listed" && ::InterlockedIncrement(pnSeen.get()) == nArrival)
                ::TerminateProcess(::GetCurrentProcess(), 86);
        });
    }
};

const TInstallPause g_InstallPause;
const TInstallKill g_InstallKill;

} // namespace
