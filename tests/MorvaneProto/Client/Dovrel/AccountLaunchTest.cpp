// The facade and the launcher together: a user subscribes against the protocol peer, launches
// the new application from a one-file cache filled from the content server on loopback (the
// tests' stand-in program reports what it was started with), and unsubscribes again, which
// takes away what the client made and nothing else.
#include "../Src/CacheOneFileTestSupport.h"
#include "FacadeTestSupport.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using facadetest::FacadeTest;
using testsupport::ReadFileBytes;

namespace {

std::string WindowsPath(std::string sPath)
{
    for (char& ch : sPath)
        if (ch == '/')
            ch = '\\';
    return sPath.size() > 1 && sPath[0] == '\\' ? "Z:" + sPath : sPath;
}

bool FileExists(const std::string& sPath)
{
    const DWORD dw = ::GetFileAttributesA(sPath.c_str());
    return dw != INVALID_FILE_ATTRIBUTES && !(dw & FILE_ATTRIBUTE_DIRECTORY);
}

// The values of one key of the stand-in program's report, in order.
std::vector<std::string> ReportValues(const std::string& sReport, const std::string& sKey)
{
    std::vector<std::string> vecValues;
    size_t uStart = 0;
    while (uStart < sReport.size())
    {
        size_t uEnd = sReport.find('\n', uStart);
        if (uEnd == std::string::npos)
            uEnd = sReport.size();
        const std::string sLine = sReport.substr(uStart, uEnd - uStart);
        if (sLine.compare(0, sKey.size() + 1, sKey + "=") == 0)
            vecValues.push_back(sLine.substr(sKey.size() + 1));
        uStart = uEnd + 1;
    }
    return vecValues;
}

std::string EnvOf(const std::string& sReport, const std::string& sName)
{
    for (const std::string& sEntry : ReportValues(sReport, "env"))
        if (sEntry.size() > sName.size() && sEntry[sName.size()] == '=' &&
            _strnicmp(sEntry.c_str(), sName.c_str(), sName.size()) == 0)
            return sEntry.substr(sName.size() + 1);
    return "<none>";
}

} // namespace

TEST_F(FacadeTest, SubscribeLaunchAndUnsubscribe)
{
    // Heron, in "Gold", is served from its own content server; its one option starts the
    // stand-in program.
    cachetest::COneFileServer Server(m_uHeron, 2);
    Server.AddFile("bin\\game.exe", ReadFileBytes(WindowsPath(TAVON_TEST_LAUNCHEE_PROGRAM)),
                   testcontent::CContentBuilder::cuRequiredForLaunch);
    Server.AddFile("readme.txt", "not needed to start\r\n");
    Server.Publish();
    m_Catalogue.vecApps[1].vecLaunchOptions[0].sCommandLine = "bin\\game.exe -windowed";
    ServeCatalogue(m_Catalogue);

    Zarn::COneFileCacheProvider Provider(Server.Environment(nullptr), &Zarn::CLauncher::GetRolloverCallback());
    Zarn::CAccount::TServices Services;
    Services.sDesktopPath = m_Desktop.Path();
    Services.sProgramsPath = m_Programs.Path();
    Services.pCacheProvider = &Provider;
    Services.pCacheUserInterface = &m_CacheUi;
    Services.pUserInterface = &m_Ui;
    m_pAccount.reset(new Zarn::CAccount(Services));
    m_pAccount->Init("Client", m_Root.Path());
    LogOn();

    ASSERT_TRUE(m_pAccount->Subscribe("Gold"));
    const std::string sDir = m_Root / "heron";
    ASSERT_TRUE(::CreateDirectoryA(sDir.c_str(), nullptr));
    delete Provider.CreateCache(sDir, 32u << 20, 8192, m_uHeron, 2, "alice", true);
    ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\notes.txt", "mine"));

    m_pAccount->Launch(m_uHeron, 0, "-fast");

    const std::string sReportPath = sDir + "\\bin\\game.exe.report";
    ASSERT_TRUE(testsupport::WaitUntil([&] { return FileExists(sReportPath); }, 30000));
    const std::string sReport = ReadFileBytes(sReportPath);
    EXPECT_EQ((std::vector<std::string>{"-windowed", "-fast"}), ReportValues(sReport, "arg"));
    EXPECT_EQ((std::vector<std::string>{sDir}), ReportValues(sReport, "cwd"));
    EXPECT_EQ(std::to_string(m_uHeron), EnvOf(sReport, "TavonAppId"));
    EXPECT_EQ("alice", EnvOf(sReport, "TavonAppUser"));
    EXPECT_EQ("<none>", EnvOf(sReport, "TavonUserPassphrase"));
    EXPECT_FALSE(FileExists(sDir + "\\readme.txt"));
    // The program has ended before its folder goes.
    const std::vector<std::string> vecPid = ReportValues(sReport, "pid");
    ASSERT_EQ(1u, vecPid.size());
    if (HANDLE hProcess = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(vecPid[0]))))
    {
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hProcess, 10000));
        ::CloseHandle(hProcess);
    }

    // Until the application's loader has seen the launch end, the application counts as running
    // and the unsubscribe refuses, changing nothing.
    std::string sRefusal;
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
            try
            {
                return m_pAccount->Unsubscribe("Gold");
            }
            catch (const std::runtime_error& e)
            {
                sRefusal = e.what();
                return false;
            }
        },
        30000))
        << sRefusal;
    EXPECT_FALSE(FileExists(sDir + "\\zcache.zcf"));
    EXPECT_FALSE(FileExists(sDir + "\\bin\\game.exe"));
    EXPECT_EQ("mine", ReadFileBytes(sDir + "\\notes.txt"));
    EXPECT_EQ((std::vector<std::string>{"Tern Racer"}), [&] {
        std::vector<Zarn::TApp> vecApps;
        m_pAccount->GetSubscribedApps(vecApps);
        std::vector<std::string> vecNames;
        for (const Zarn::TApp& App : vecApps)
            vecNames.push_back(App.Name);
        return vecNames;
    }());
    // The box that the folder with the user's file could not go.
    ASSERT_EQ(1u, m_Ui.m_vecBoxes.size());
    EXPECT_EQ("Unable to remove directory\n" + sDir, m_Ui.m_vecBoxes[0].sText);
}
