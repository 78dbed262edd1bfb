#include "MorvaneProto/Client/Pellorn/UpdateInstaller.h"

#include <algorithm>
#include <vector>

namespace Zarn {

const char* const CUpdateInstaller::cszClientName = cszUpdateClientName;

CUpdateInstaller::CUpdateInstaller(IUpdateEnv& env, const std::string& sFolder)
    : m_env(env), m_sFolder(sFolder), m_folder(env, sFolder)
{
}

void CUpdateInstaller::Recover()
{
    try
    {
        m_folder.Recover(true);
    }
    catch (const std::exception& e)
    {
        throw CUpdateInstallException(std::string("An earlier update could not be finished or undone: ") + e.what());
    }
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

bool CUpdateInstaller::HoldsProgramsOf(const CUpdatePackage& package)
{
    for (const CUpdatePackage::TProgram& program : package.Programs())
    {
        if (IsUpdateClientName(program.sName))
            continue;
        const std::string sPath = PathOf(program.sName);
        if (!m_env.FileExists(sPath))
            return false;
        TProgramVersion version;
        if (m_env.ReadFileVersion(sPath, version) && CompareProgramVersions(version, package.Version()) == 0)
            continue;
        // A program without a version resource is the package's only byte for byte; one that
        // cannot be read is taken for another's, and the install says what is wrong with it.
        try
        {
            if (m_env.ReadWholeFile(sPath) != program.vecBytes)
                return false;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }
    return true;
}

std::string CUpdateInstaller::Undo(const TUpdateJournal& journal, const std::string& sWhy)
{
    try
    {
        TUpdateJournal undo = journal;
        undo.eState = TUpdateJournal::eUndo;
        m_folder.WriteJournal(undo);
        m_folder.Recover(true);
        return sWhy;
    }
    catch (const std::exception& e)
    {
        return sWhy + "\nPutting the previous programs back failed: " + e.what() +
               "\nThe next start of Tavon or of the update finishes it.";
    }
}

void CUpdateInstaller::Install(const CUpdatePackage& package)
{
    Recover();
    InstalledVersion();

    // The client first: the wait for a client that is still ending comes before any other
    // program changes, and whether it was swapped tells recovery how far the update went.
    std::vector<const CUpdatePackage::TProgram*> vecPrograms;
    for (const CUpdatePackage::TProgram& program : package.Programs())
        vecPrograms.push_back(&program);
    std::stable_partition(vecPrograms.begin(), vecPrograms.end(),
                          [](const CUpdatePackage::TProgram* p) { return IsUpdateClientName(p->sName); });
    TUpdateJournal journal;
    std::vector<std::string> vecNames;
    for (const CUpdatePackage::TProgram* pProgram : vecPrograms)
    {
        journal.vecEntries.push_back(TUpdateJournal::TEntry{pProgram->sName, false});
        vecNames.push_back(pProgram->sName);
    }

    try
    {
        m_folder.AddToProgramList(vecNames);
        m_folder.WriteJournal(journal);
        for (const CUpdatePackage::TProgram* pProgram : vecPrograms)
        {
            const std::string sStaged = PathOf(pProgram->sName + ".new");
            m_env.WriteFlushed(sStaged, pProgram->vecBytes);
            if (m_env.ReadWholeFile(sStaged) != pProgram->vecBytes)
                throw CUpdateInstallException("The new " + pProgram->sName + " was not written whole");
            if (IsUpdateClientName(pProgram->sName))
            {
                // A client whose own version is not the package's would find itself out of date
                // again and start the update over and over.
                TProgramVersion staged;
                if (!m_env.ReadFileVersion(sStaged, staged) || CompareProgramVersions(staged, package.Version()) != 0)
                    throw CUpdateInstallException("The new client's own version is not the package's version " +
                                                  ProgramVersionText(package.Version()));
            }
        }
        for (TUpdateJournal::TEntry& entry : journal.vecEntries)
        {
            entry.bHadOld = m_env.FileExists(PathOf(entry.sName));
            if (entry.bHadOld)
                m_env.WriteFlushed(PathOf(entry.sName + ".old"), m_env.ReadWholeFile(PathOf(entry.sName)));
        }
    }
    catch (const std::exception& e)
    {
        // Nothing installed has changed: the journal in "prepare" clears what was staged.
        std::string sWhy = std::string("The new programs could not be put in place: ") + e.what();
        try
        {
            m_folder.Recover(true);
        }
        catch (const std::exception& eCleanUp)
        {
            sWhy += std::string("\n") + eCleanUp.what();
        }
        throw CUpdateInstallException(sWhy);
    }

    journal.eState = TUpdateJournal::eSwap;
    try
    {
        m_folder.WriteJournal(journal);
    }
    catch (const std::exception& e)
    {
        throw CUpdateInstallException(
            Undo(journal, std::string("The new programs could not be put in place: ") + e.what()));
    }
    try
    {
        for (const TUpdateJournal::TEntry& entry : journal.vecEntries)
            m_env.Replace(PathOf(entry.sName + ".new"), PathOf(entry.sName));
    }
    catch (const std::exception& e)
    {
        throw CUpdateInstallException(
            Undo(journal, std::string("The new programs could not be put in place: ") + e.what()));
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
        throw CUpdateInstallException(
            Undo(journal, "The new client did not start: " + sWhyNot + ". The previous programs were put back."));

    // The new client runs: the old copies have served their purpose. Should that fail, the
    // journal stays and the next start of either program finishes it.
    try
    {
        m_folder.Recover(true);
    }
    catch (const std::exception&)
    {
    }
}

} // namespace Zarn
