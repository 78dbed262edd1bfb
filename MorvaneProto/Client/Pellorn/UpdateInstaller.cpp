#include "MorvaneProto/Client/Pellorn/UpdateInstaller.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace Zarn {

const char* const CUpdateInstaller::cszClientName = "Tavon.exe";

namespace {

bool IsClient(const std::string& sName)
{
    std::string sLower(sName);
    for (char& ch : sLower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return sLower == "tavon.exe";
}

// One program of the package and what has been done for it so far.
struct TSlot
{
    const CUpdatePackage::TProgram* pProgram;
    std::string sTarget;
    std::string sStaged;
    std::string sBackup;
    bool bHadOld;
    bool bBackedUp;
    bool bSwapped;
};

} // namespace

CUpdateInstaller::CUpdateInstaller(IUpdateEnv& env, const std::string& sFolder) : m_env(env), m_sFolder(sFolder)
{
}

TProgramVersion CUpdateInstaller::InstalledVersion()
{
    TProgramVersion version;
    const std::string sClient = PathOf(cszClientName);
    if (!m_env.FileExists(sClient))
        throw CUpdateInstallException("There is no installed client " + sClient + " to update");
    if (!m_env.ReadFileVersion(sClient, version))
        throw CUpdateInstallException("The installed client's version cannot be read from " + sClient);
    return version;
}

void CUpdateInstaller::Install(const CUpdatePackage& package)
{
    std::vector<TSlot> vecSlots;
    for (const CUpdatePackage::TProgram& program : package.Programs())
    {
        TSlot slot = {&program, PathOf(program.sName), PathOf(program.sName + ".new"), PathOf(program.sName + ".old"),
                      false, false, false};
        vecSlots.push_back(slot);
    }
    // The client goes in last, so that it is never newer than the programs it uses.
    std::stable_partition(vecSlots.begin(), vecSlots.end(), [](const TSlot& s) { return !IsClient(s.pProgram->sName); });

    // Puts back what was swapped and removes what was written; every step is tried even when
    // an earlier one fails, and a failure here is added to the report.
    auto rollBack = [&](const std::string& sWhy) -> std::string {
        std::string sReport = sWhy;
        for (TSlot& slot : vecSlots)
        {
            bool bKeepBackup = false;
            try
            {
                if (slot.bSwapped && slot.bHadOld)
                {
                    m_env.Replace(slot.sBackup, slot.sTarget);
                    slot.bBackedUp = false;
                }
                else if (slot.bSwapped)
                    m_env.Delete(slot.sTarget);
                slot.bSwapped = false;
            }
            catch (const std::exception& e)
            {
                sReport += "\nPutting back " + slot.sTarget + " failed: " + e.what();
                bKeepBackup = true;
            }
            try
            {
                m_env.Delete(slot.sStaged);
                if (slot.bBackedUp && !bKeepBackup)
                    m_env.Delete(slot.sBackup);
            }
            catch (const std::exception& e)
            {
                sReport += "\n" + std::string(e.what());
            }
        }
        return sReport;
    };

    try
    {
        for (TSlot& slot : vecSlots)
        {
            m_env.WriteFlushed(slot.sStaged, slot.pProgram->vecBytes);
            if (m_env.ReadWholeFile(slot.sStaged) != slot.pProgram->vecBytes)
                throw CUpdateInstallException("The new " + slot.pProgram->sName + " was not written whole");
            if (IsClient(slot.pProgram->sName))
            {
                // A client whose own version is not the package's would find itself out of date
                // again and start the update over and over.
                TProgramVersion staged;
                if (!m_env.ReadFileVersion(slot.sStaged, staged) ||
                    CompareProgramVersions(staged, package.Version()) != 0)
                    throw CUpdateInstallException("The new client's own version is not the package's version " +
                                                  ProgramVersionText(package.Version()));
            }
        }
        for (TSlot& slot : vecSlots)
        {
            slot.bHadOld = m_env.FileExists(slot.sTarget);
            if (slot.bHadOld)
            {
                slot.bBackedUp = true;
                m_env.WriteFlushed(slot.sBackup, m_env.ReadWholeFile(slot.sTarget));
            }
        }
        for (TSlot& slot : vecSlots)
        {
            m_env.Replace(slot.sStaged, slot.sTarget);
            slot.bSwapped = true;
        }
    }
    catch (const std::exception& e)
    {
        throw CUpdateInstallException(rollBack(std::string("The new programs could not be put in place: ") + e.what()));
    }

    std::string sWhyNot;
    try
    {
        sWhyNot = m_env.StartProgram(PathOf(cszClientName), m_sFolder);
    }
    catch (const std::exception& e)
    {
        sWhyNot = e.what();
    }
    if (!sWhyNot.empty())
        throw CUpdateInstallException(rollBack("The new client did not start: " + sWhyNot +
                                               ". The previous programs were put back."));

    // The new client runs: the old copies have served their purpose. One that cannot be
    // deleted is only clutter, overwritten by the next update.
    for (TSlot& slot : vecSlots)
    {
        try
        {
            if (slot.bBackedUp)
                m_env.Delete(slot.sBackup);
        }
        catch (const std::exception&)
        {
        }
    }
}

} // namespace Zarn
