// CLauncher: starts one application of the account from its cache. It opens the
// application's cache, checks that the program to start is one of the application's own
// files, runs a pending version change ("convert.exe", see RecordOldVersion), writes the
// application's minimum footprint out of the cache into its cache folder (under the
// loading-progress dialog when data must come from the content server) and starts the
// program there with the launch environment. It never waits for the started program, and
// keeps nothing of it: a later launch finds a program that still runs by the footprint files
// it holds, whichever client started it, and is refused before anything changes.
//
// Ownership: a CLauncher lives for one launch (Launch makes it on the stack). Its cache
// object is open from the start of the launch until the launch ends, except while the
// version change runs; a launch that fails leaves it to the launcher's end, which closes the
// cache cleanly.
//
// Threads: Launch belongs to the user-interface thread; it opens the cache (which logs in to
// the content server) on a thread of its own that keeps the cache until it closes, runs the
// copy and the version change on workers of its own and returns only after they have ended.
// An opening that takes long shows the loading dialog, whose Cancel ends the launch as the
// copy's does. While it waits for a worker whose dialog has gone (a Cancel), the thread's
// windows go on handling messages. The launch's own steps, which wait for nothing but this
// machine (the footprint's list, the user's files' version record, a copy with nothing to
// load, the program's start, the cache's close), run one after the other on a thread of their
// own while the thread's windows answer what is sent to them and repaint, taking no input;
// such a step gets copies of the launch's values and counted references to the cache and the
// registry, which guard themselves, and never the launcher itself. A step or worker that
// outlasts its bound (TLaunchServices::uOwnStepWaitMs, uWorkerEndWaitMs) fails the launch and
// ends on its own thread; it holds the launch's entry in the process's list of launches
// (GetLaunchState), so the launch counts as under way (or ending) until that thread has let go
// of the cache. The cache's close likewise: one that outlasts uCacheCloseWaitMs goes on on the
// thread that opened the cache, which holds the entry until it is over, and the launch counts
// as ending meanwhile. A winding-down launch's mark for other processes is held by a thread of
// its own, whichever thread lets the launch go; it is held whenever the list says that the
// launch ends, and let go before the launch leaves the list. A mark left by another process
// is taken over (one that another client's launch holds is waited for a while, on the mark's
// own thread, never the window's); a launch that does not get its mark stays counted as under
// way. The list outlives the process's static objects, so that a thread that lets a launch go
// as the client exits finds it.
// (The list and the marks are LaunchRecord.h's; the files the launch writes in the
// application's folder AppFolderFiles.h's, and the user's files kept over a conversion
// UserFilesKeeper.h's.)
// Nothing off the user-interface thread shows an assertion box: what goes wrong there is a
// failure or a line in the log. No thread of a launch changes the process's environment: each
// program gets a block of its own.
// RecordOldVersion is called by caches on whichever thread opens them.
//
// Safety: the passphrase reaches only the one program started for a launch option marked
// long-running unattended, in an environment block made for that one process and wiped
// afterwards; the client's own environment never holds it. Footprint paths from the
// manifest are written only inside the cache folder, each file through a temporary file
// that replaces the old one only when complete. A version change that fails or is cancelled
// ends its conversion program and leaves the user's files as they were, so that they are
// converted once, by the change that succeeds.
#pragma once

// Before the classes: the system's GetUserName macro then renames them the same way everywhere.
#include <winsock2.h>
#include <windows.h>

#include "Common/Registry/Registry.h"
#include "MorvaneProto/Client/Dovrel/AppTypes.h"
#include "MorvaneProto/Client/Dovrel/UserFilesVersion.h"
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Zarn {

class CAccount;
class ICacheProvider;

// What the launcher asks of the account facade. CLauncher::Launch(CAccount*, ...) reads it
// from the facade; tests hand their own.
class ILaunchAccount
{
public:
    virtual ~ILaunchAccount() {}
    // The logged-on user; never empty during a launch.
    virtual std::string GetUserName() const = 0;
    // The key under which the client's keys lie ("Client").
    virtual std::string GetRootRegKey() const = 0;
    // The user's "PreventOverwriteMFP".
    virtual bool GetPreventOverwriteMFP() const = 0;
};

// Where a launch reaches the outside world. Empty members take the process's own.
struct TLaunchServices
{
    // Opens the application's cache (and reads its descriptor). Null: one-file caches over
    // the system's files reaching the process's content-server connection, with the rollover
    // record handed to Launch. A provider given opens with its own rollover record.
    ICacheProvider* pCacheProvider = nullptr;
    // The shared registry file (GetClientRegistry) that holds the user's files' version record.
    registry::RegistryHandle Registry;
    // The environment block (NUL-separated "name=value" strings, an extra NUL at the end) for
    // one program to be started: the process's environment without "TavonUserPassphrase", plus
    // the passphrase when asked; the launcher puts the launch's variables in place of any of
    // the same names. Empty: the process's ticket cache (CTicketCache::BuildChildEnvironment).
    std::function<std::vector<char>(bool bWithPassphrase)> fnBuildChildEnvironment;
    // The version change waits for "convert.exe" this many rounds of this many milliseconds
    // before it gives up (ten minutes).
    uint32_t uVersionChangeWaitRounds = 600;
    uint32_t uVersionChangeRoundMs = 1000;
    // How long the user-interface thread waits for a step of the launch's own that runs off it,
    // and for a worker once its dialog has ended (a worker stops before its next piece, so only
    // one read of the cache, which may go to the content server, can be in flight), before the
    // launch fails and leaves the step or worker to end on its own (five minutes each).
    uint32_t uOwnStepWaitMs = 5 * 60 * 1000;
    uint32_t uWorkerEndWaitMs = 5 * 60 * 1000;
    // How long the thread that lets go of the launch's cache last waits for the cache to close
    // (a minute). A close that takes longer goes on on its own thread, and the launch counts
    // as ending until it is over.
    uint32_t uCacheCloseWaitMs = 60 * 1000;
    // Called with the application id on the thread that holds a winding-down launch's mark for
    // other processes, just before it lets the mark go; may be empty. For tests, which look at
    // the launch's state there.
    std::function<void(uint32_t uAppId)> fnBeforeEndingMarkRelease;
};

// One file of the application's minimum footprint.
struct TMinimumFootprintFile
{
    // The file's path inside the application, as the manifest names it.
    std::string sFileName;
    uint32_t uSize = 0;
    bool bUserConfigFile = false;
    // uSize when the copy will have to load the file from the content server, else 0.
    uint32_t uBytesFromServer = 0;
    // Whether the file existed in the cache folder when the list was built.
    bool bExistsLocally = false;
};

class CLauncher
{
public:
    typedef CCacheOneFileFixedBlock::TRolloverCallback TRolloverCallback;

    // Launches the application with launch option uLaunchOption from its cache folder sAppDir.
    // Every failure is an exception (std::runtime_error with the text for the user); a launch
    // the user cancels returns without starting anything. The passphrase goes to the program
    // only when the option is marked long-running unattended.
    static void Launch(CAccount* pAccount, const TApp& App, uint32_t uLaunchOption, const std::string& sArguments,
                       const std::string& sAppDir, const TRolloverCallback* pRolloverCallback,
                       const TLaunchServices& Services = TLaunchServices());
    static void Launch(ILaunchAccount* pAccount, const TApp& App, uint32_t uLaunchOption,
                       const std::string& sArguments, const std::string& sAppDir,
                       const TRolloverCallback* pRolloverCallback, const TLaunchServices& Services = TLaunchServices());

    // The rollover callback: a cache opening that brought an application's cache to a newer
    // version records the version it held as "OldVersion" in the user's key of the
    // application, unless a value is there already (the oldest stays). Its record is
    // { RecordOldVersion, context }: a null context writes to the shared registry file, else
    // the context is the registry::IRegistry* to write to. Throws the registry's errors.
    static void RecordOldVersion(void* pContext, const std::string& sUser, uint32_t uAppId,
                                 uint32_t uPreviousVersionId);
    // { RecordOldVersion, null }.
    static const TRolloverCallback& GetRolloverCallback();

    CLauncher(ILaunchAccount* pAccount, const TApp& App, uint32_t uLaunchOption, const std::string& sArguments,
              const std::string& sAppDir, const TRolloverCallback* pRolloverCallback,
              const TLaunchServices& Services = TLaunchServices());
    virtual ~CLauncher();
    virtual void Invariant() const;

    // The steps of a launch that are pure rules, public for their tests.
    // The executable a launch-option command line names: up to its first blank, with ".exe"
    // appended when the name has none (case-sensitive).
    static std::string ExecutableName(const std::string& sAppCommandLine);
    // The quoted command line for CreateProcess: the executable's full path in quotes, then
    // the rest of the option's command line and the arguments, each after one blank.
    static std::string BuildCommandLine(const std::string& sExecutablePath, const std::string& sAppCommandLine,
                                        const std::string& sArguments);
    // True when a manifest path names a place inside the application's folder: relative,
    // not empty, no drive colon, no "." or ".." component, no empty component.
    static bool IsPathInsideAppFolder(const std::string& sPath);
    // Opens an application's cache (fnOpen) and turns the cache's failures into what the user
    // is told, as the launch and the conversion of a retail installation both show them.
    static void OpenCacheForUser(const std::string& sAppName, const std::function<void()>& fnOpen);
    // The longest command line a launch passes.
    static const size_t cuMaxCommandLine = 1024;

    // What this process does with an application's launch: nothing, a launch under way, or
    // a cancelled launch that winds down (its worker ends, then its cache is closed). The
    // windows answer meanwhile, so a launch asked for then is refused with the text that
    // fits, instead of opening the cache a second time on the same thread.
    enum ELaunchState
    {
        eNoLaunch,
        eLaunchUnderWay,
        eLaunchEnding
    };
    static ELaunchState GetLaunchState(uint32_t uAppId);
    // Whether a cancelled launch of any application of this process still winds down.
    static bool IsAnyLaunchEnding();
    // Waits, handling the thread's messages, while a cancelled launch of the application
    // winds down in another process; at most uMs. False when it still does.
    static bool WaitForLaunchEndingElsewhere(uint32_t uAppId, uint32_t uMs);
    // What the user is told when a launch comes while an earlier one still ends.
    static std::string LaunchStillEndingText(const std::string& sAppName);
    // What the user is told when the program of an earlier launch, of this client or another,
    // still runs from the cache folder, so that its files cannot be written anew; the account
    // says the same when the application's cache is held at a launch's start.
    static std::string AlreadyRunningText(const std::string& sAppName);
    // The name of the mark a winding-down launch holds for other processes to wait on.
    static std::string GetEndingMarkName(uint32_t uAppId);

    class CImpl;

private:
    CLauncher(const CLauncher&) = delete;
    CLauncher& operator=(const CLauncher&) = delete;

    CImpl* m_pImpl;
};

// The conversion program of a version change (what it owes the user's files and where it
// starts from: CUserFilesVersion), kept for its tests.
extern const char* const g_szConvertProgramName; // "convert.exe"

} // namespace Zarn
