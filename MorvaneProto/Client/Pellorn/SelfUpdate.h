// The self-update as a whole: the client starts this program with its folder as the current
// folder and the update host and a channel number ("0") on its command line, and ends. The
// program finishes or undoes an interrupted earlier update, fetches the channel's package,
// checks its signature, that it was made for that channel and that it is newer than the
// installed client (or of the client's own version, over a folder whose other programs are not
// all the package's), installs it and starts the new client. A refusal or failure changes
// nothing and says why.
// One update of a folder runs at a time: a second waits for the first (bounded), then finds
// the client up to date.
//
// Command line: HOST[:PORT] [CHANNEL]. HOST is a name or dotted address; PORT 1 to 65535
// (default 80); CHANNEL a decimal number (default 0). The package is fetched from
//   http://HOST:PORT/tavon/update/CHANNEL/TavonUpdate.tup
#pragma once

#include "MorvaneProto/Client/Pellorn/UpdateDownload.h"
#include "MorvaneProto/Client/Pellorn/UpdateEnv.h"
#include "MorvaneProto/Client/Pellorn/UpdateJournal.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Zarn {

// What the update tells its user; the program shows message boxes, tests read it back.
class IUpdateReporter
{
public:
    virtual ~IUpdateReporter() {}
    virtual void ShowError(const std::string& sText) = 0;
};

// The text shown for an empty command line.
extern const char* const cszNullCommandLine; // "Null command line passed to AutoUpdater"

// Reads the command line into where the package lies; false (with why) when it is malformed.
bool ParseUpdateCommandLine(const std::string& sCommandLine, TUpdateSource& source, std::string& sWhy);

enum EUpdateResult
{
    eUpdated = 0,
    eUpdateFailed = 1,
    eBadCommandLine = 2
};

struct TSelfUpdateSettings
{
    std::string sCommandLine;          // without the program's own name
    std::string sClientFolder;         // without a closing backslash
    std::vector<uint8_t> vecPublicKey; // the update key's public half, DER
    TDownloadLimits limits;
    // How long to wait while another update of the same folder runs.
    uint32_t uLockWaitMs = 60000;
};

// Runs the update; every failure has been shown through the reporter when it returns.
EUpdateResult RunSelfUpdate(const TSelfUpdateSettings& settings, IUpdateEnv& env, IUpdateReporter& reporter);

} // namespace Zarn
