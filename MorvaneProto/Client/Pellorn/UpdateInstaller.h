// Puts the programs of a checked update package in place of the installed ones and starts the
// new client, so that a failure at any step, a crash included, leaves a client that starts:
//
//   1. each new program is written beside its old one as "<name>.new" and flushed, then read
//      back and compared; the new client's own version resource must match the package's;
//   2. each old program is copied to "<name>.old" and flushed;
//   3. each "<name>.new" is renamed over "<name>" in one step, the client last;
//   4. the new client is started; only when it has started are the ".old" copies deleted.
//
// Until step 3 the installed files are untouched; from then on every installed name holds a
// whole old or a whole new program at every moment. A failure in steps 1 to 4 (the new client
// not starting included) puts the ".old" copies back and deletes the ".new" files. Files left
// by an earlier crash under these names are overwritten.
#pragma once

#include "MorvaneProto/Client/Pellorn/UpdateEnv.h"
#include "MorvaneProto/Client/Pellorn/UpdatePackage.h"

#include <stdexcept>
#include <string>

namespace Zarn {

class CUpdateInstallException : public std::runtime_error
{
public:
    explicit CUpdateInstallException(const std::string& sWhy) : std::runtime_error(sWhy) {}
};

class CUpdateInstaller
{
public:
    static const char* const cszClientName; // "Tavon.exe"

    // sFolder: the client's folder, without a closing backslash.
    CUpdateInstaller(IUpdateEnv& env, const std::string& sFolder);

    // The installed client's version; throws CUpdateInstallException when it cannot be read.
    TProgramVersion InstalledVersion();
    // Installs the package and starts the new client; throws CUpdateInstallException saying
    // why it failed, after putting the old programs back.
    void Install(const CUpdatePackage& package);

private:
    std::string PathOf(const std::string& sName) const { return m_sFolder + "\\" + sName; }

    IUpdateEnv& m_env;
    std::string m_sFolder;
};

} // namespace Zarn
