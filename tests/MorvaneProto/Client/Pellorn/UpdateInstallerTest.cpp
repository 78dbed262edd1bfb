// The replacement of the client's programs interrupted at each step that changes the folder or
// starts a program: as a failed step that the installer sees (and undoes), and as a process
// killed right after the step (or in the middle of a write, or while it waits for a client that
// is still running), after which the next run of the updater or the next start of the client
// recovers. Every time the folder must then hold one whole set of programs, old or new, whose
// client starts, and nothing of the update besides its program list.
//
// The kill sweep samples its points; TAVON_UPDATE_SWEEP=all sweeps every one (a number samples
// that many), TAVON_UPDATE_SEED=<seed> repeats a sample. tools/update-sweep.sh runs the whole
// sweep. Each sweep prints "N kill points, M mixed".
#include "MorvaneProto/Client/Pellorn/UpdateInstaller.h"

#include "Support/TestSupport.h"
#include "TestUpdateKeys.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

using namespace pellorntest;

namespace {

// Passes every call to the real environment except at the Nth step (counting writes,
// replacements, deletions and starts): a failure the installer sees, or the process killed
// right after the step, or killed halfway through the step's write (other steps: after it).
// With an event name, the process signals it right before the first replacement of the client
// and goes on (the test kills it while it waits for the client it holds).
class CFaultEnv : public Zarn::IUpdateEnv
{
public:
    enum EMode
    {
        eNone,
        eFail,
        eKillAfter,
        eKillTorn
    };

    CFaultEnv(Zarn::IUpdateEnv& real, EMode eMode, uint32_t uFailAt, const std::string& sWaitEvent = std::string())
        : m_real(real), m_eMode(eMode), m_uFailAt(uFailAt), m_uSteps(0), m_sWaitEvent(sWaitEvent), m_bStartsNothing(false)
    {
    }
    // Takes every start of a program as a success without starting it.
    void StartNothing() { m_bStartsNothing = true; }

    uint32_t Steps() const { return m_uSteps; }
    const std::string& Log() const { return m_sLog; }

    bool FileExists(const std::string& sPath) override { return m_real.FileExists(sPath); }
    std::vector<std::string> FileNames(const std::string& sFolder) override { return m_real.FileNames(sFolder); }
    std::vector<uint8_t> ReadWholeFile(const std::string& sPath) override { return m_real.ReadWholeFile(sPath); }
    void WriteFlushed(const std::string& sPath, const std::vector<uint8_t>& vecBytes) override
    {
        if (Step("write " + sPath))
        {
            if (m_eMode == eKillTorn)
            {
                m_real.WriteFlushed(sPath, std::vector<uint8_t>(vecBytes.begin(), vecBytes.begin() + vecBytes.size() / 2));
                Kill();
            }
            throw std::runtime_error("injected failure writing " + sPath);
        }
        m_real.WriteFlushed(sPath, vecBytes);
        KillIfDue();
    }
    void Replace(const std::string& sFrom, const std::string& sTo) override
    {
        if (!m_sWaitEvent.empty() && Zarn::IsUpdateClientName(sTo.substr(sTo.find_last_of('\\') + 1)) &&
            sFrom.size() > 4 && sFrom.compare(sFrom.size() - 4, 4, ".new") == 0)
        {
            HANDLE hEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, m_sWaitEvent.c_str());
            if (hEvent != nullptr)
            {
                SetEvent(hEvent);
                CloseHandle(hEvent);
            }
        }
        if (Step("replace " + sTo))
            throw std::runtime_error("injected failure replacing " + sTo);
        m_real.Replace(sFrom, sTo);
        KillIfDue();
    }
    void Delete(const std::string& sPath) override
    {
        if (Step("delete " + sPath))
            throw std::runtime_error("injected failure deleting " + sPath);
        m_real.Delete(sPath);
        KillIfDue();
    }
    bool ReadFileVersion(const std::string& sPath, Zarn::TProgramVersion& version) override
    {
        return m_real.ReadFileVersion(sPath, version);
    }
    std::string StartProgram(const std::string& sPath, const std::string& sFolder) override
    {
        if (Step("start " + sPath))
            throw std::runtime_error("injected failure starting " + sPath);
        const std::string sWhyNot = m_bStartsNothing ? std::string() : m_real.StartProgram(sPath, sFolder);
        KillIfDue();
        return sWhyNot;
    }

private:
    // True when this step is the one to fail (or, torn, to kill halfway).
    bool Step(const std::string& sWhat)
    {
        ++m_uSteps;
        m_sLog += std::to_string(m_uSteps) + ": " + sWhat + "\n";
        if (m_uSteps != m_uFailAt)
            return false;
        return m_eMode == eFail || (m_eMode == eKillTorn && sWhat.compare(0, 6, "write ") == 0);
    }
    void KillIfDue()
    {
        if ((m_eMode == eKillAfter || m_eMode == eKillTorn) && m_uSteps == m_uFailAt)
            Kill();
    }
    [[noreturn]] static void Kill()
    {
        TerminateProcess(GetCurrentProcess(), 9);
        for (;;)
            Sleep(1000);
    }

    Zarn::IUpdateEnv& m_real;
    EMode m_eMode;
    uint32_t m_uFailAt;
    uint32_t m_uSteps;
    std::string m_sWaitEvent;
    bool m_bStartsNothing;
    std::string m_sLog;
};

// The old set installed and the new set an update brings, of two or three programs; the third
// is a library that only the new set has.
struct TProgramSet
{
    std::string sClient;
    std::string sUninstaller;
    std::string sLibrary; // empty: none
};

TProgramSet OldSet()
{
    return TProgramSet{StandInOld(), "uninstaller 1.0", std::string()};
}

TProgramSet NewSet(uint32_t uPrograms)
{
    return TProgramSet{StandInNew(), "uninstaller 1.2", uPrograms == 3 ? "library 1.2" : std::string()};
}

std::string PackageBytes(uint32_t uPrograms)
{
    const TProgramSet set = NewSet(uPrograms);
    std::vector<TTestProgram> vecPrograms = {{"Uninstall.exe", set.sUninstaller}, {"Tavon.exe", set.sClient}};
    if (uPrograms == 3)
        vecPrograms.push_back({"Helper.dll", set.sLibrary});
    return WriteSignedPart(Version(1, 2, 0, 0), vecPrograms, TestUpdatePublicKey());
}

// The signature is not what is tried here: the signed part alone makes the package.
Zarn::CUpdatePackage NewPackage(uint32_t uPrograms)
{
    const std::string sPart = PackageBytes(uPrograms);
    return Zarn::CUpdatePackage::ReadSignedPart(reinterpret_cast<const uint8_t*>(sPart.data()),
                                                static_cast<uint32_t>(sPart.size()));
}

struct TFolder
{
    testsupport::CTempFolder temp;
    std::string Path(const std::string& sName) const { return temp / sName; }
    std::string Read(const std::string& sName) const { return testsupport::ReadFileBytes(Path(sName)); }
    bool Has(const std::string& sName) const { return GetFileAttributesA(Path(sName).c_str()) != INVALID_FILE_ATTRIBUTES; }
};

void InstallOld(const TFolder& folder)
{
    testsupport::WriteFileBytes(folder.Path("Tavon.exe"), StandInOld());
    testsupport::WriteFileBytes(folder.Path("Uninstall.exe"), "uninstaller 1.0");
}

// Empty when the folder holds the whole set, its client starting as that set's (unless not
// to be tried); else what is wrong. The program list may be there, nothing else of the update.
std::string WholeSetProblem(const TFolder& folder, const TProgramSet& set, bool bStart = true)
{
    std::string sProblem;
    if (folder.Read("Tavon.exe") != set.sClient)
        sProblem += " client";
    if (folder.Read("Uninstall.exe") != set.sUninstaller)
        sProblem += " uninstaller";
    if (set.sLibrary.empty() ? folder.Has("Helper.dll") : folder.Read("Helper.dll") != set.sLibrary)
        sProblem += " library";
    std::vector<std::string> vecExpected = {"Tavon.exe", "TavonUpdate.lst", "Uninstall.exe"};
    if (!set.sLibrary.empty())
        vecExpected.insert(vecExpected.begin(), "Helper.dll");
    std::vector<std::string> vecFiles = FolderFiles(folder.temp.Path());
    vecFiles.erase(std::remove(vecFiles.begin(), vecFiles.end(), "started.txt"), vecFiles.end());
    if (!folder.Has("TavonUpdate.lst"))
        vecExpected.erase(std::find(vecExpected.begin(), vecExpected.end(), "TavonUpdate.lst"));
    if (vecFiles != vecExpected)
        sProblem += " files:" + ::testing::PrintToString(vecFiles);
    if (!sProblem.empty() || !bStart)
        return sProblem;
    DeleteFileA(folder.Path("started.txt").c_str());
    if (RunProgram(folder.Path("Tavon.exe"), folder.temp.Path()) != 0 ||
        folder.Read("started.txt") != (set.sClient == StandInOld() ? "1.0.0.0\r\n" : "1.2.0.0\r\n"))
        sProblem += " the client does not start";
    DeleteFileA(folder.Path("started.txt").c_str());
    return sProblem;
}

// Whether the folder holds one whole set, old or new ("old", "new"), or what is wrong.
std::string WhichSet(const TFolder& folder, uint32_t uPrograms)
{
    const std::string sOld = WholeSetProblem(folder, OldSet());
    if (sOld.empty())
        return "old";
    const std::string sNew = WholeSetProblem(folder, NewSet(uPrograms));
    if (sNew.empty())
        return "new";
    return "mixed: old" + sOld + "; new" + sNew;
}

// The steps of an uninterrupted update, and their log.
uint32_t CountSteps(uint32_t uPrograms, std::string& sLog)
{
    TFolder folder;
    InstallOld(folder);
    Zarn::CWindowsUpdateEnv real(1000, 15000);
    CFaultEnv counting(real, CFaultEnv::eNone, 0);
    Zarn::CUpdateInstaller(counting, folder.temp.Path()).Install(NewPackage(uPrograms));
    sLog = counting.Log();
    return counting.Steps();
}

} // namespace

// The installer runs the update in a child, killed as its arguments say: the folder, the number
// of programs, the step, "after", "torn" or "wait" (with the event's name).
TAVON_CHILD_PROCESS(UpdateKilledAtStep)
{
    if (vecArgs.size() < 4)
        return 2;
    Zarn::CWindowsUpdateEnv real(30000, 15000);
    const CFaultEnv::EMode eMode = vecArgs[3] == "torn" ? CFaultEnv::eKillTorn
                                   : vecArgs[3] == "wait" ? CFaultEnv::eNone
                                                          : CFaultEnv::eKillAfter;
    CFaultEnv env(real, eMode, static_cast<uint32_t>(atoi(vecArgs[2].c_str())), vecArgs.size() > 4 ? vecArgs[4] : "");
    try
    {
        Zarn::CUpdateInstaller(env, vecArgs[0]).Install(NewPackage(static_cast<uint32_t>(atoi(vecArgs[1].c_str()))));
    }
    catch (const std::exception& e)
    {
        std::cerr << e.what() << std::endl;
        return 3;
    }
    return 0;
}

namespace {

enum ERecoverer
{
    eNextUpdater,
    eNextClientStart
};

struct TKillPoint
{
    uint32_t uStep;
    bool bTorn;
};

uint32_t SeedOfRun()
{
    const char* cszSeed = getenv("TAVON_UPDATE_SEED");
    if (cszSeed != nullptr)
        return static_cast<uint32_t>(strtoul(cszSeed, nullptr, 0));
    return GetTickCount() ^ (GetCurrentProcessId() << 16);
}

// Every kill point of the steps (after each step; halfway through each write), or a sample.
std::vector<TKillPoint> KillPoints(const std::string& sLog, uint32_t uSteps, uint32_t uSeed)
{
    std::vector<TKillPoint> vecAll;
    for (uint32_t k = 1; k <= uSteps; ++k)
    {
        vecAll.push_back(TKillPoint{k, false});
        if (sLog.find("\n" + std::to_string(k) + ": write ") != std::string::npos ||
            sLog.compare(0, std::to_string(k).size() + 8, std::to_string(k) + ": write ") == 0)
            vecAll.push_back(TKillPoint{k, true});
    }
    const char* cszSweep = getenv("TAVON_UPDATE_SWEEP");
    if (cszSweep != nullptr && std::string(cszSweep) == "all")
        return vecAll;
    const size_t uSamples = cszSweep != nullptr && atoi(cszSweep) > 0 ? static_cast<size_t>(atoi(cszSweep)) : 2;
    std::mt19937 random(uSeed);
    std::set<size_t> setPicked;
    while (setPicked.size() < uSamples && setPicked.size() < vecAll.size())
        setPicked.insert(random() % vecAll.size());
    std::vector<TKillPoint> vecPoints;
    for (size_t u : setPicked)
        vecPoints.push_back(vecAll[u]);
    return vecPoints;
}

void Recover(ERecoverer eRecoverer, const TFolder& folder)
{
    if (eRecoverer == eNextUpdater)
    {
        Zarn::CWindowsUpdateEnv real(1000, 15000);
        Zarn::CUpdateInstaller(real, folder.temp.Path()).Recover();
    }
    else
        Zarn::CleanUpAfterUpdate(folder.temp.Path());
}

void SweepKillPoints(uint32_t uPrograms)
{
    std::string sLog;
    const uint32_t uSteps = CountSteps(uPrograms, sLog);
    const uint32_t uSeed = SeedOfRun();
    const std::vector<TKillPoint> vecPoints = KillPoints(sLog, uSteps, uSeed);
    std::cout << uPrograms << " programs, " << uSteps << " steps, seed " << uSeed << " (TAVON_UPDATE_SEED)" << std::endl;
    uint32_t uPoints = 0, uMixed = 0;
    const std::string sEvent = "TavonUpdateSweepWait" + std::to_string(GetCurrentProcessId());
    for (ERecoverer eRecoverer : {eNextUpdater, eNextClientStart})
    {
        const char* szBy = eRecoverer == eNextUpdater ? "the next updater" : "the next client start";
        for (const TKillPoint& point : vecPoints)
        {
            SCOPED_TRACE(std::string(point.bTorn ? "torn at step " : "killed after step ") +
                         std::to_string(point.uStep) + ", recovered by " + szBy + "\n" + sLog);
            TFolder folder;
            InstallOld(folder);
            const int nExit = testsupport::RunChild(
                "UpdateKilledAtStep",
                {folder.temp.Path(), std::to_string(uPrograms), std::to_string(point.uStep), point.bTorn ? "torn" : "after"});
            EXPECT_EQ(9, nExit);
            Recover(eRecoverer, folder);
            const std::string sSet = WhichSet(folder, uPrograms);
            ++uPoints;
            if (sSet != "old" && sSet != "new")
                ++uMixed;
            EXPECT_TRUE(sSet == "old" || sSet == "new") << sSet;
        }

        // Killed while it waits for the client that started it to end.
        SCOPED_TRACE(std::string("killed while waiting for the running client, recovered by ") + szBy);
        TFolder folder;
        InstallOld(folder);
        HANDLE hRunning = CreateFileA(folder.Path("Tavon.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hRunning);
        HANDLE hWaiting = CreateEventA(nullptr, TRUE, FALSE, sEvent.c_str());
        {
            testsupport::CChild child("UpdateKilledAtStep", {folder.temp.Path(), std::to_string(uPrograms), "0", "wait", sEvent});
            ASSERT_TRUE(child.Started());
            const HANDLE ahWait[2] = {hWaiting, child.Handle()};
            EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, ahWait, FALSE, 30000));
            TerminateProcess(child.Handle(), 9);
            EXPECT_EQ(9, child.Wait(15000));
        }
        CloseHandle(hWaiting);
        CloseHandle(hRunning);
        Recover(eRecoverer, folder);
        const std::string sSet = WhichSet(folder, uPrograms);
        ++uPoints;
        if (sSet != "old")
            ++uMixed;
        EXPECT_EQ("old", sSet);
    }
    std::cout << uPoints << " kill points, " << uMixed << " mixed" << std::endl;
}

} // namespace

TEST(UpdateInstallerTest, KilledAtAnyStepOfATwoProgramUpdateLeavesOneWholeSet)
{
    SweepKillPoints(2);
}

TEST(UpdateInstallerTest, KilledAtAnyStepOfAThreeProgramUpdateLeavesOneWholeSet)
{
    SweepKillPoints(3);
}

// Three programs, one of them added: the paths of two are among them.
TEST(UpdateInstallerTest, FailedStepIsUndoneWholeOrFinishedByTheNextRun)
{
    for (uint32_t uPrograms : {3u})
    {
        std::string sLog;
        const uint32_t uSteps = CountSteps(uPrograms, sLog);
        ASSERT_GE(uSteps, 10u);
        Zarn::CWindowsUpdateEnv real(1000, 15000);
        for (uint32_t uFailAt = 1; uFailAt <= uSteps; ++uFailAt)
        {
            SCOPED_TRACE(std::to_string(uPrograms) + " programs, failed step " + std::to_string(uFailAt) + "\n" + sLog);
            TFolder folder;
            InstallOld(folder);
            // Whether a set starts is the kill sweep's to show: here no program is started.
            CFaultEnv faulty(real, CFaultEnv::eFail, uFailAt);
            faulty.StartNothing();
            bool bThrew = false;
            try
            {
                Zarn::CUpdateInstaller(faulty, folder.temp.Path()).Install(NewPackage(uPrograms));
            }
            catch (const Zarn::CUpdateInstallException&)
            {
                bThrew = true;
            }
            // Undone whole when the installer says it failed; else the new set runs and at most
            // its clean-up is left to the next run.
            if (bThrew)
                EXPECT_EQ("", WholeSetProblem(folder, OldSet(), false));
            else
            {
                EXPECT_EQ(folder.Read("Tavon.exe"), StandInNew());
                Zarn::CUpdateInstaller(real, folder.temp.Path()).Recover();
            }

            // An update over the remains succeeds.
            CFaultEnv again(real, CFaultEnv::eNone, 0);
            again.StartNothing();
            Zarn::CUpdateInstaller(again, folder.temp.Path()).Install(NewPackage(uPrograms));
            EXPECT_EQ("", WholeSetProblem(folder, NewSet(uPrograms), false));
            const std::string sList = folder.Read("TavonUpdate.lst");
            EXPECT_EQ(uPrograms == 3 ? "Tavon.exe\r\nUninstall.exe\r\nHelper.dll\r\n" : "Tavon.exe\r\nUninstall.exe\r\n", sList);
        }
    }
}

// The client that started the update may still be ending while its file is to be replaced.
TEST(UpdateInstallerTest, ReplacementWaitsABoundedTimeForAFileInUse)
{
    TFolder folder;
    testsupport::WriteFileBytes(folder.Path("Tavon.exe"), "old");
    Zarn::CWindowsUpdateEnv env(500, 15000);
    auto holdInUse = [&] {
        return CreateFileA(folder.Path("Tavon.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };

    // In use for longer than the bound: refused, both files as they were.
    testsupport::WriteFileBytes(folder.Path("Tavon.exe.new"), "new");
    HANDLE hInUse = holdInUse();
    ASSERT_NE(INVALID_HANDLE_VALUE, hInUse);
    try
    {
        env.Replace(folder.Path("Tavon.exe.new"), folder.Path("Tavon.exe"));
        ADD_FAILURE() << "a file in use was replaced";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("Could not put")) << e.what();
    }
    EXPECT_EQ("old", folder.Read("Tavon.exe"));
    EXPECT_EQ("new", folder.Read("Tavon.exe.new"));

    // Let go within the bound: replaced. (Let go before the replacement starts, it is replaced
    // all the same; the pause only makes the wait likely.)
    Zarn::CWindowsUpdateEnv patient(15000, 15000);
    std::thread letGo([&] {
        Sleep(200);
        CloseHandle(hInUse);
    });
    patient.Replace(folder.Path("Tavon.exe.new"), folder.Path("Tavon.exe"));
    letGo.join();
    EXPECT_EQ("new", folder.Read("Tavon.exe"));
    EXPECT_EQ((std::vector<std::string>{"Tavon.exe"}), FolderFiles(folder.temp.Path()));
}
