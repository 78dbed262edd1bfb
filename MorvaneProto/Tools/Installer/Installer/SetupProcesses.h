// Processes of the setup programs: starting a program by its full path, and the running
// client, which is asked to end before its files are replaced or removed.
#pragma once

#include "MorvaneProto/Tools/Installer/Installer/SetupEnvironment.h"

#include <windows.h>

#include <string>

namespace Zarn {

// Starts the program at sProgramPath (a full path, which must name an existing file) with
// the path itself, quoted, as the first word of its command line and sArguments after it,
// so that no other program on a path with spaces can be started in its place. False when
// the file is missing or the start failed. pInfo receives the handles, which the caller
// closes; with pInfo null they are closed here.
bool StartProgram(const std::string& sProgramPath, const std::string& sArguments, const char* szCurrentFolder,
                  DWORD dwCreationFlags, WORD wShowWindow, PROCESS_INFORMATION* pInfo);
// The same, handing the program the stop request hStop (UninstallStopRequest.h: an inheritable
// event), which it inherits alone of this process's handles, with its value in the program's
// environment; with hStop null, StartProgram.
bool StartProgramWithStopRequest(const std::string& sProgramPath, const std::string& sArguments,
                                 const char* szCurrentFolder, DWORD dwCreationFlags, WORD wShowWindow, HANDLE hStop,
                                 PROCESS_INFORMATION* pInfo);

// True when both paths name the same file (compared in their long form, without regard to case).
bool IsSamePath(const std::string& sPath1, const std::string& sPath2);

// Which running clients a setup step deals with.
enum EClientScope
{
    eAnyClient,          // every program named as the client's
    eInstalledClientOnly // only processes whose image is the installed client's file
};

// True while a top-level window with the client's title exists (shown or hidden) in a process
// whose program is named as the client's (eAnyClient) or is sInstalledClient itself.
bool IsClientWindowPresent(const SSetupEnvironment& env, EClientScope eScope = eAnyClient,
                           const std::string& sInstalledClient = std::string());

enum EClientClose
{
    eClientEnded,        // it ended when asked
    eClientTerminated,   // the installed client did not end in time and was ended by force
    eClientStillRunning  // a client is still there
};

// Asks the running client to end as its tray menu's "Exit" does, and waits, at most the
// environment's bound, for its windows to go and for every process whose image is
// sInstalledClient to end. Only such a process is ended by force, as a last resort; a
// client started from elsewhere is never ended by force, and with eInstalledClientOnly not
// even asked.
EClientClose CloseRunningClient(const SSetupEnvironment& env, const std::string& sInstalledClient,
                                EClientScope eScope = eAnyClient);

struct SClientCloseTexts
{
    const char* szWaitPrompt;      // older systems: the user closes the client
    const char* szCloseQuestion;   // the offer to close it
};

// The running-client step of both programs, for a client found holding the lock: asks the
// user, closes the client when the user agrees, and answers whether the setup step may go
// on. Notices and questions go through the environment's boxes. With eInstalledClientOnly a
// lock held by a client of another folder concerns the step not at all: it goes on at once.
bool ConfirmClientClosed(const SSetupEnvironment& env, HWND hOwner, const std::string& sInstalledClient,
                         const SClientCloseTexts& texts, EClientScope eScope = eAnyClient);

} // namespace Zarn
