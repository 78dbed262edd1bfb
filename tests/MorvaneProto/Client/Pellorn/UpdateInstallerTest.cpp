// The replacement of the client interrupted at each step that changes the folder or starts a
// program: once as a failed step that the installer sees (and rolls back), once as a crash
// after which nothing more happens (a torn write included). Every time, the folder must hold a
// client that starts, and a later update must succeed over what was left.
#include "MorvaneProto/Client/Pellorn/UpdateInstaller.h"

#include "Support/TestSupport.h"
#include "TestUpdateKeys.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace pellorntest;

namespace {

// Passes every call to the real environment except that the Nth step (counting writes,
// replacements, deletions and starts) fails; after a crash every later call fails as well.
class CFaultEnv : public Zarn::IUpdateEnv
{
public:
    enum EMode
    {
        eNone,
        eFail,
        eCrash
    };

    CFaultEnv(Zarn::IUpdateEnv& real, EMode eMode, uint32_t uFailAt)
        : m_real(real), m_eMode(eMode), m_uFailAt(uFailAt), m_uSteps(0), m_bDead(false)
    {
    }

    uint32_t Steps() const { return m_uSteps; }
    const std::string& Log() const { return m_sLog; }

    bool FileExists(const std::string& sPath) override
    {
        CheckAlive();
        return m_real.FileExists(sPath);
    }
    std::vector<uint8_t> ReadWholeFile(const std::string& sPath) override
    {
        CheckAlive();
        return m_real.ReadWholeFile(sPath);
    }
    void WriteFlushed(const std::string& sPath, const std::vector<uint8_t>& vecBytes) override
    {
        if (Step("write " + sPath))
        {
            if (m_eMode == eCrash)
            {
                // Torn: half the bytes reached the disk.
                m_real.WriteFlushed(sPath, std::vector<uint8_t>(vecBytes.begin(), vecBytes.begin() + vecBytes.size() / 2));
            }
            throw std::runtime_error("injected failure writing " + sPath);
        }
        m_real.WriteFlushed(sPath, vecBytes);
    }
    void Replace(const std::string& sFrom, const std::string& sTo) override
    {
        if (Step("replace " + sTo))
            throw std::runtime_error("injected failure replacing " + sTo);
        m_real.Replace(sFrom, sTo);
    }
    void Delete(const std::string& sPath) override
    {
        if (Step("delete " + sPath))
            throw std::runtime_error("injected failure deleting " + sPath);
        m_real.Delete(sPath);
    }
    bool ReadFileVersion(const std::string& sPath, Zarn::TProgramVersion& version) override
    {
        CheckAlive();
        return m_real.ReadFileVersion(sPath, version);
    }
    std::string StartProgram(const std::string& sPath, const std::string& sFolder) override
    {
        if (Step("start " + sPath))
            throw std::runtime_error("injected failure starting " + sPath);
        return m_real.StartProgram(sPath, sFolder);
    }

private:
    void CheckAlive()
    {
        if (m_bDead)
            throw std::runtime_error("the process has ended");
    }
    // True when this step is the one to fail.
    bool Step(const std::string& sWhat)
    {
        CheckAlive();
        ++m_uSteps;
        m_sLog += std::to_string(m_uSteps) + ": " + sWhat + "\n";
        if (m_eMode == eNone || m_uSteps != m_uFailAt)
            return false;
        m_bDead = m_eMode == eCrash;
        return true;
    }

    Zarn::IUpdateEnv& m_real;
    EMode m_eMode;
    uint32_t m_uFailAt;
    uint32_t m_uSteps;
    bool m_bDead;
    std::string m_sLog;
};

const char* const cszOldUninstaller = "uninstaller 1.0";
const char* const cszNewUninstaller = "uninstaller 1.2";

Zarn::CUpdatePackage NewPackage()
{
    const std::string sPackage =
        WriteTestPackage(Version(1, 2, 0, 0), {{"Uninstall.exe", cszNewUninstaller}, {"Tavon.exe", StandInNew()}});
    return Zarn::CUpdatePackage::Read(reinterpret_cast<const uint8_t*>(sPackage.data()),
                                      static_cast<uint32_t>(sPackage.size()), TestUpdatePublicKey());
}

struct TFolder
{
    testsupport::CTempFolder temp;
    std::string Path(const std::string& sName) const { return temp / sName; }
    std::string Read(const std::string& sName) const { return testsupport::ReadFileBytes(Path(sName)); }
};

void InstallOld(const TFolder& folder)
{
    testsupport::WriteFileBytes(folder.Path("Tavon.exe"), StandInOld());
    testsupport::WriteFileBytes(folder.Path("Uninstall.exe"), cszOldUninstaller);
}

} // namespace

TEST(UpdateInstallerTest, ReplacementInterruptedAtAnyStepLeavesAClientThatStarts)
{
    const Zarn::CUpdatePackage package = NewPackage();
    const std::string sOld = StandInOld(), sNew = StandInNew();
    Zarn::CWindowsUpdateEnv real(1000, 15000);

    // A clean run counts the steps.
    uint32_t uSteps = 0;
    {
        TFolder folder;
        InstallOld(folder);
        CFaultEnv counting(real, CFaultEnv::eNone, 0);
        Zarn::CUpdateInstaller(counting, folder.temp.Path()).Install(package);
        uSteps = counting.Steps();
        EXPECT_TRUE(folder.Read("Tavon.exe") == sNew);
        EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "Uninstall.exe", "started.txt"}), FolderFiles(folder.temp.Path()))
            << counting.Log();
    }
    ASSERT_GE(uSteps, 7u);

    for (CFaultEnv::EMode eMode : {CFaultEnv::eFail, CFaultEnv::eCrash})
    {
        for (uint32_t uFailAt = 1; uFailAt <= uSteps; ++uFailAt)
        {
            TFolder folder;
            InstallOld(folder);
            CFaultEnv faulty(real, eMode, uFailAt);
            bool bThrew = false;
            try
            {
                Zarn::CUpdateInstaller(faulty, folder.temp.Path()).Install(package);
            }
            catch (const Zarn::CUpdateInstallException&)
            {
                bThrew = true;
            }
            catch (const std::exception& e)
            {
                ADD_FAILURE() << "not an install failure: " << e.what();
            }
            SCOPED_TRACE((eMode == CFaultEnv::eFail ? "failed step " : "crash at step ") + std::to_string(uFailAt) +
                         "\n" + faulty.Log());

            const std::string sClient = folder.Read("Tavon.exe");
            EXPECT_TRUE(sClient == sOld || sClient == sNew);
            const std::string sUninstaller = folder.Read("Uninstall.exe");
            EXPECT_TRUE(sUninstaller == cszOldUninstaller || sUninstaller == cszNewUninstaller) << sUninstaller;
            if (eMode == CFaultEnv::eFail && bThrew)
            {
                // Rolled back whole.
                EXPECT_TRUE(sClient == sOld);
                EXPECT_EQ(cszOldUninstaller, sUninstaller);
                EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "Uninstall.exe"}), FolderFiles(folder.temp.Path()));
            }
            else if (eMode == CFaultEnv::eFail)
            {
                EXPECT_TRUE(sClient == sNew);
            }

            // Whatever is left starts.
            DeleteFileA(folder.Path("started.txt").c_str());
            EXPECT_EQ(0, RunProgram(folder.Path("Tavon.exe"), folder.temp.Path()));
            EXPECT_EQ(sClient == sOld ? "1.0.0.0\r\n" : "1.2.0.0\r\n", folder.Read("started.txt"));

            // And an update over the remains succeeds and tidies them.
            DeleteFileA(folder.Path("started.txt").c_str());
            Zarn::CUpdateInstaller(real, folder.temp.Path()).Install(package);
            EXPECT_TRUE(folder.Read("Tavon.exe") == sNew);
            EXPECT_EQ(cszNewUninstaller, folder.Read("Uninstall.exe"));
            EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "Uninstall.exe", "started.txt"}),
                      FolderFiles(folder.temp.Path()));
        }
    }
}
