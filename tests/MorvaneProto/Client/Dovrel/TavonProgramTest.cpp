// The built client program: one instance with a user interface at a time. A second start
// with a user interface restores the first one's window and ends; launch mode and
// "/uninstall" go on beside it.
#include "MorvaneProto/Client/Dovrel/TavonProgramSupport.h"
#include "MorvaneProto/Client/Dovrel/TitledDialog.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Misc/Win32Helper.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "Peer/Peer.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>


using namespace testsupport;
using namespace dovreltest;

TEST(TavonProgramTest, SecondStartRestoresTheFirstUnlessLaunchingOrUninstalling)
{
    CClientProgramEnvironment env;
    // Every connection is refused: a start that goes on fails its version check quietly.
    tavonpeer::CPeer peer;
    peer.Start();
    for (int n = 0; n < 8; ++n)
        peer.PushScript(tavonpeer::SScript(tavonpeer::eRefuse, tavonpeer::eAtHandshake));
    env.WriteConfig("AuthenticationServerAdrs=127.0.0.1:" + std::to_string(peer.GetPort()) + "\n");

    // The first instance: its lock and its window.
    common::CLimitSingleAppInstance firstLock("TavonApp");
    // A dialog window titled "Tavon", as the first instance's main window.
    CTitledDialog window("Tavon");
    ASSERT_NE(nullptr, window.Handle());
    ASSERT_TRUE(WaitUntil([&] { return ::IsIconic(window.Handle()) != FALSE; }, 15000));

    // With a user interface: the first one's window comes back, nobody asks the server.
    {
        // The client restores the first dialog window titled "Tavon" it finds; the main windows
        // of the tests beside this one bear that title too. Above them, this one is found first.
        const CScreenLook look(window.Handle());
        EXPECT_EQ(0, env.RunClient(""));
        EXPECT_TRUE(WaitUntil([&] { return ::IsIconic(window.Handle()) == FALSE; }, 15000));
    }
    EXPECT_TRUE(::IsWindowVisible(window.Handle()));
    EXPECT_EQ(0u, peer.NumConnections());

    // Launch mode goes on to the version check.
    EXPECT_EQ(0, env.RunClient("/background 12 0"));
    EXPECT_TRUE(peer.WaitForFinished(1, 15000));

    // So does "/uninstall", which leaves this installation's links in the Start menu's folder,
    // and the application folder that holds them, to the uninstaller, naming them in its
    // report. That folder is the test prefix's, where the links of other clients may lie too:
    // this test looks only at an application folder of its own.
    struct CAppFolder
    {
        std::string s;
        ~CAppFolder() { common::CFileUtil::DeleteRecursive(s); }
    } appFolder = { env.Programs() + "\\Tavon\\" + UniqueName("Program test") };
    const std::string sLink = appFolder.s + "\\Play.lnk";
    common::CFileUtil::CreateDirectoryPath(appFolder.s);
    ASSERT_TRUE(CreateShellLink(sLink, CClientProgramEnvironment::ClientProgram()));
    EXPECT_EQ(0, env.RunClient("/uninstall"));
    EXPECT_TRUE(common::CFileUtil::FileExists(sLink));
    const std::string sReport =
        ReadFileBytes(env.ClientFolder() + "\\" + Zarn::SetupConstants::cszUninstallReportName);
    EXPECT_NE(std::string::npos,
              sReport.find("link|" + sLink + "|" + CClientProgramEnvironment::ClientProgram() + "\r\n"))
        << sReport;
    EXPECT_NE(std::string::npos, sReport.find("folder|" + appFolder.s + "\r\n")) << sReport;
    peer.Stop();
}

// A removal of a cache folder that ended half-way (here at its first name, as when the client
// ends during an unsubscribe) left the folder set aside, gone from its name. The next start of
// the client finishes it before anything else: nothing of it stays, nor its record.
TEST(TavonProgramTest, AStartFinishesARemovalThatEndedHalfWay)
{
    CClientProgramEnvironment env;
    // Every connection is refused: the start fails its version check quietly.
    tavonpeer::CPeer peer;
    peer.Start();
    for (int n = 0; n < 4; ++n)
        peer.PushScript(tavonpeer::SScript(tavonpeer::eRefuse, tavonpeer::eAtHandshake));
    env.WriteConfig("AuthenticationServerAdrs=127.0.0.1:" + std::to_string(peer.GetPort()) + "\n");
    const std::string sRoot = env.Temp() / "root";
    const std::string sHeron = sRoot + "\\heron";
    common::CFileUtil::CreateDirectoryPath(sHeron);
    ASSERT_TRUE(WriteFileBytes(sHeron + "\\heron.exe", "client's"));
    ASSERT_TRUE(WriteFileBytes(sHeron + "\\zcache.zcf", "client's"));
    ASSERT_TRUE(WriteFileBytes(sHeron + "\\zfootprint.lst", "heron.exe\r\n"));
    struct TEnded
    {
    };
    Zarn::SetRemovalStepHook([](const char* szStep, const std::string&) {
        if (std::string(szStep) == "name")
            throw TEnded();
    });
    EXPECT_THROW(Zarn::RemoveClientCacheFolder(sHeron, sRoot), TEnded);
    Zarn::SetRemovalStepHook(nullptr);
    const auto fnNames = [](const std::string& sFolder) {
        std::vector<std::string> vecNames;
        auto pFind = common::CFileUtil::FindFile(sFolder, "*");
        for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
            if (pFind->GetFileName() != "." && pFind->GetFileName() != "..")
                vecNames.push_back(pFind->GetFileName());
        return vecNames;
    };
    // Set aside in the room made for its removal in the client's own folder.
    const auto fnRooms = [&] {
        size_t uRooms = 0;
        for (const std::string& sName : fnNames(env.ClientFolder()))
            uRooms += sName.compare(0, 14, "heron.removing") == 0 ? 1 : 0;
        return uRooms;
    };
    ASSERT_TRUE(fnNames(sRoot).empty()) << ::testing::PrintToString(fnNames(sRoot));
    ASSERT_EQ(1u, fnRooms()) << ::testing::PrintToString(fnNames(env.ClientFolder()));
    ASSERT_FALSE(common::CFileUtil::DirectoryExists(sHeron));

    EXPECT_EQ(0, env.RunClient("/background 12 0"));

    EXPECT_TRUE(fnNames(sRoot).empty()) << ::testing::PrintToString(fnNames(sRoot));
    EXPECT_EQ(0u, fnRooms()) << ::testing::PrintToString(fnNames(env.ClientFolder()));
    for (const std::string& sName : fnNames(env.ClientFolder()))
        EXPECT_EQ(std::string::npos, sName.find("TavonRemoval-")) << sName;
    peer.Stop();
}

// The built client whose own folder cannot be written: a box with the reason, then a clean end
// (not the runtime's abort with exit code 3 and a word on the console only).
TEST(TavonProgramTest, ClientFolderThatCannotBeWrittenIsToldInABoxAndEndsCleanly)
{
    CClientProgramEnvironment env;
    env.WriteConfig("AuthenticationServerAdrs=127.0.0.1:1\n");
    ::SetEnvironmentVariableA("TavonInstallPath", (env.Temp() / "missing").c_str());

    const std::string sProgram = CClientProgramEnvironment::ClientProgram();
    std::string sCommandLine = "\"" + sProgram + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(::CreateProcessA(sProgram.c_str(), &sCommandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                 env.CurrentFolder().c_str(), &si, &pi));
    ::CloseHandle(pi.hThread);
    HWND hBox = nullptr;
    WaitUntil(
        [&] {
            hBox = FindTopWindow(CWindowQuery().Process(pi.dwProcessId).Where(&IsMessageBox));
            return hBox != nullptr || ::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
        },
        60000);
    EXPECT_NE(nullptr, hBox) << "no box";
    if (hBox)
    {
        const SMessageBox box = ReadMessageBox(hBox);
        EXPECT_NE(std::string::npos, box.sText.find("Unable to write to the current Tavon application folder."))
            << box.sText;
        EXPECT_TRUE(AnswerMessageBox(hBox, IDOK));
    }
    DWORD dwExit = 0xFFFFFFFF;
    if (::WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(pi.hProcess, &dwExit);
    else
        ::TerminateProcess(pi.hProcess, 3);
    ::CloseHandle(pi.hProcess);
    EXPECT_EQ(0u, dwExit);
    // Nothing of the client was made where its folder should be.
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(env.Temp() / "missing"));
}
