// The self-update as a user meets it, every link real: the client's own hand-off code, on the
// server's version refusal, writes the updater that the built client carries and starts it;
// the updater fetches a signed newer package from an update server on loopback, installs the
// built client in place of an older one and starts it; the new client, at its start, removes
// the updater's copy once the updater has ended.
#include "MorvaneProto/Client/Dovrel/DovrelStartupTestSupport.h"
#include "MorvaneProto/Client/Dovrel/PellornProgramResource.h"
#include "MorvaneProto/Client/Dovrel/TavonProgramSupport.h"

#include "Common/Misc/FileUtil.h"

#include "MorvaneProto/Client/Pellorn/PellornResource.h"
#include "MorvaneProto/Client/Pellorn/UpdateJournal.h"
#include "Support/WindowDriver.h"
#include "TestUpdateKeys.h"
#include "../Pellorn/UpdateTestSupport.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// The bytes of a "BINDATA" resource of a program file; empty when it has none.
std::string ResourceOf(const std::string& sProgram, int nId)
{
    HMODULE hModule = ::LoadLibraryExA(sProgram.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (hModule == nullptr)
        return std::string();
    std::string sBytes;
    HRSRC hInfo = ::FindResourceA(hModule, MAKEINTRESOURCEA(nId), "BINDATA");
    HGLOBAL hData = hInfo != nullptr ? ::LoadResource(hModule, hInfo) : nullptr;
    const char* p = hData != nullptr ? static_cast<const char*>(::LockResource(hData)) : nullptr;
    if (p != nullptr)
        sBytes.assign(p, ::SizeofResource(hModule, hInfo));
    ::FreeLibrary(hModule);
    return sBytes;
}

void EndProcessesOf(const std::string& sProgram)
{
    for (DWORD dwId : RunningProcessesOf(sProgram))
    {
        HANDLE hProcess = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwId);
        if (hProcess == nullptr)
            continue;
        ::TerminateProcess(hProcess, 1);
        ::WaitForSingleObject(hProcess, 15000);
        ::CloseHandle(hProcess);
    }
}

// What the updater said in its box, when it shows one.
std::string UpdaterBoxes()
{
    std::string sText;
    for (HWND hBox : FindTopWindows(CWindowQuery().Title("Tavon Update")))
        sText += ReadMessageBox(hBox).sText + "\n";
    return sText;
}

// Ends the programs when it goes, the test passed or not: an updater that failed shows its box
// until somebody answers it.
class CProgramsEnded
{
public:
    explicit CProgramsEnded(std::vector<std::string> vecPrograms) : m_vecPrograms(std::move(vecPrograms)) {}
    ~CProgramsEnded()
    {
        for (const std::string& sProgram : m_vecPrograms)
            EndProcessesOf(sProgram);
    }

private:
    std::vector<std::string> m_vecPrograms;
};

} // namespace

TEST(SelfUpdateChainTest, ClientHandsOverAndTheUpdaterInstallsAndStartsTheNewClient)
{
    const std::string sClientProgram = dovreltest::CClientProgramEnvironment::ClientProgram();
    const std::string sNewClient = ReadFileBytes(sClientProgram);
    ASSERT_FALSE(sNewClient.empty());
    const std::string sCarried = ResourceOf(sClientProgram, IDR_PELLORN_PROGRAM);
    ASSERT_FALSE(sCarried.empty());
    const std::vector<uint8_t> vecTestKey = pellorntest::TestUpdatePublicKey();
    const std::string sKey = ResourceOf(pellorntest::WindowsPath(PELLORN_PROGRAM), IDR_PELLORN_UPDATE_PUBLIC_KEY);
    if (sKey != std::string(vecTestKey.begin(), vecTestKey.end()))
        GTEST_SKIP() << "the build embeds an update key other than the test key";
    dovreltest::CStartupEnvironment env("", dovreltest::eServer);
    // The new client holds "TavonApp" while it runs, as the other tests' clients do; their
    // locks are taken in the order they take them, the run-at-log-on value's first (the
    // start-up child runs on this test's turn).
    const CSessionLock runValueLock(cszRunValueLock);
    const CSessionLock clientLock(dovreltest::cszClientProgramLock);
    // The built client (1.0.0.0) is up to date; the client that hands over says it is 0.9.
    env.SetRequiredVersion({ { 1, 0, 0, 0, 1, 0, 0, 0 } });
    const std::string sFolder = env.ClientFolder();
    const std::string sCopy = sFolder + "\\temp.exe";
    const CProgramsEnded ended({ sFolder + "\\Tavon.exe", sCopy });
    ASSERT_TRUE(WriteFileBytes(sFolder + "\\Tavon.exe", ReadFileBytes(pellorntest::WindowsPath(PELLORN_STANDIN_ANCIENT))));
    // The new client starts in its folder and reads its configuration there: its version
    // check is refused, so it shows the connection error and waits for the user.
    tavonpeer::CPeer refusing;
    refusing.Start();
    refusing.PushScript(tavonpeer::SScript(tavonpeer::eRefuse, tavonpeer::eAtHandshake));
    ASSERT_TRUE(WriteFileBytes(sFolder + "\\TavonApp.cfg",
                               "AuthenticationServerAdrs=127.0.0.1:" + std::to_string(refusing.GetPort()) +
                                   "\nActivityLogEnable=enable\nActivityLogFlushMode=flush\nActivityLogFile=" + sFolder +
                                   "\\activity.log\n"));

    pellorntest::CUpdateServer server;
    pellorntest::CUpdateServer::TReply reply;
    reply.sBody = pellorntest::WriteTestPackage(pellorntest::Version(1, 0, 0, 0), { { "Tavon.exe", sNewClient } });
    server.SetReply(reply);
    const std::string sCarriedPath = env.Temp() / "carried.exe";
    ASSERT_TRUE(WriteFileBytes(sCarriedPath, sCarried));

    dovreltest::SStartupScript script;
    script.Product = { { 0, 9, 0, 0 } };
    script.File = { { 0, 9, 0, 0 } };
    script.sUpdaterProgram = sCarriedPath;
    script.sUpdateHost = server.HostAndPort();
    const dovreltest::SStartupResult result = env.RunStartup(script);
    EXPECT_FALSE(result.bInitInstance);
    EXPECT_TRUE(result.vecBoxes.empty());

    // The new client runs, and the updater's copy is gone.
    const bool bDone = WaitUntil(
        [&] { return !RunningProcessesOf(sFolder + "\\Tavon.exe").empty() && !common::CFileUtil::FileExists(sCopy); }, 60000);
    EXPECT_TRUE(bDone) << "updater: " << UpdaterBoxes() << "files: " << ::testing::PrintToString(pellorntest::FolderFiles(sFolder));
    EXPECT_TRUE(ReadFileBytes(sFolder + "\\Tavon.exe") == sNewClient);
    // Beside what the test put there, the update's list and what the new client made.
    EXPECT_EQ((std::vector<std::string>{ "ClientRegistry.blob", "Tavon.exe", "TavonApp.cfg", "TavonUpdate.lst",
                                         "activity.log" }),
              pellorntest::FolderFiles(sFolder));
    EXPECT_EQ("Tavon.exe\r\n", ReadFileBytes(sFolder + "\\TavonUpdate.lst"));
    const std::vector<std::string> vecRequests = server.Requests();
    ASSERT_EQ(1u, vecRequests.size());
    EXPECT_EQ(0u, vecRequests[0].find("GET /tavon/update/0/TavonUpdate.tup HTTP/1.1\r\n")) << vecRequests[0];

    // It is the new client: it asked the server for the required version and says it could not
    // connect.
    const std::vector<DWORD> vecClients = RunningProcessesOf(sFolder + "\\Tavon.exe");
    if (bDone && vecClients.size() == 1)
    {
        const HWND hBox = WaitForMessageBox(CWindowQuery().Process(vecClients[0]), 30000);
        ASSERT_NE(nullptr, hBox);
        EXPECT_EQ(0u, ReadMessageBox(hBox).sText.find("Sorry - unable to connect to a Tavon server."))
            << ReadMessageBox(hBox).sText;
        EXPECT_EQ(1u, refusing.NumConnections());
        AnswerMessageBox(hBox, IDOK);
    }
    // Built with the test update key, it says so first thing in its activity log.
    const std::string sLog = ReadFileBytes(sFolder + "\\activity.log");
    const std::string sFirstLine = sLog.substr(0, sLog.find("\r\n"));
    EXPECT_NE(std::string::npos, sFirstLine.find("Built with the test update key")) << sLog;
    refusing.Stop();
}
