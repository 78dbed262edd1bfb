// Puts the programs of a checked update package in place of the installed ones and starts the
// new client, so that at every point, a crash or kill included, the folder holds the whole old
// set of programs or the whole new set once the journal has been recovered (UpdateJournal.h,
// which also tells the steps): the names go into the program list, the new programs are
// staged as "<name>.new" and checked (the new client's own version resource must match the
// package's), the old ones copied to "<name>.old", and only then are they swapped in, the
// client first. The new client is started; when it does not start, the old programs are put
// back. An interrupted earlier update is recovered first.
#pragma once

#include "MorvaneProto/Client/Pellorn/UpdateEnv.h"
#include "MorvaneProto/Client/Pellorn/UpdateJournal.h"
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

    // Finishes or rolls back an update that was interrupted; throws CUpdateInstallException
    // when that fails.
    void Recover();
    // The installed client's version; throws CUpdateInstallException when it cannot be read.
    TProgramVersion InstalledVersion();
    // Whether every program the package holds, the client's aside, lies in the folder at the
    // package's version: its bytes are the package's, or its version resource names that
    // version. A folder that an update could not finish, or that an installer restored only in
    // part, is not so.
    bool HoldsProgramsOf(const CUpdatePackage& package);
    // Installs the package and starts the new client; throws CUpdateInstallException saying
    // why it failed, after putting the old programs back.
    void Install(const CUpdatePackage& package);

private:
    std::string PathOf(const std::string& sName) const { return m_sFolder + "\\" + sName; }
    // Puts the old programs back after a failure; what fails here is added to the report.
    std::string Undo(const TUpdateJournal& journal, const std::string& sWhy);

    IUpdateEnv& m_env;
    std::string m_sFolder;
    CUpdateFolder m_folder;
};

} // namespace Zarn
