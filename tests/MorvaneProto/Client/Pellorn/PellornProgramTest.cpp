// The self-update program itself, as the client starts it, and the client that carries it.
#include "MorvaneProto/Client/Dovrel/PellornProgramResource.h"
#include "MorvaneProto/Client/Pellorn/PellornResource.h"

#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"
#include "TestUpdateKeys.h"
#include "UpdateTestSupport.h"

#include <cstring>

#include <cryptopp/filters.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

using namespace pellorntest;

namespace {

// The bytes of a "BINDATA" resource of a program file; empty when it has none.
std::string ResourceOf(const std::string& sProgram, int nId)
{
    HMODULE hModule = LoadLibraryExA(sProgram.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (hModule == nullptr)
        return std::string();
    std::string sBytes;
    HRSRC hInfo = FindResourceA(hModule, MAKEINTRESOURCEA(nId), "BINDATA");
    HGLOBAL hData = hInfo != nullptr ? LoadResource(hModule, hInfo) : nullptr;
    const char* p = hData != nullptr ? static_cast<const char*>(LockResource(hData)) : nullptr;
    if (p != nullptr)
        sBytes.assign(p, SizeofResource(hModule, hInfo));
    FreeLibrary(hModule);
    return sBytes;
}

// The comments of a program file's version resource; empty when it has none.
std::string VersionComments(const std::string& sProgram)
{
    DWORD dwIgnored = 0;
    const DWORD dwSize = GetFileVersionInfoSizeA(sProgram.c_str(), &dwIgnored);
    std::vector<char> vecBlock(dwSize);
    char* pText = nullptr;
    UINT uLength = 0;
    if (dwSize == 0 || !GetFileVersionInfoA(sProgram.c_str(), 0, dwSize, vecBlock.data()) ||
        !VerQueryValueA(vecBlock.data(), "\\StringFileInfo\\040904b0\\Comments", reinterpret_cast<void**>(&pText),
                        &uLength) ||
        pText == nullptr)
        return std::string();
    return std::string(pText, strnlen(pText, uLength));
}

// A started program that is ended when the test leaves it running.
class CStartedProgram
{
public:
    CStartedProgram(const std::string& sPath, const std::string& sArguments, const std::string& sFolder) : m_pi()
    {
        std::string sCommandLine = "\"" + sPath + "\"" + (sArguments.empty() ? "" : " " + sArguments);
        std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
        vecCommandLine.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        if (!CreateProcessA(sPath.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, sFolder.c_str(),
                            &si, &m_pi))
            m_pi = PROCESS_INFORMATION();
    }
    ~CStartedProgram()
    {
        if (m_pi.hProcess != nullptr)
        {
            if (WaitForSingleObject(m_pi.hProcess, 0) != WAIT_OBJECT_0)
                TerminateProcess(m_pi.hProcess, 1);
            CloseHandle(m_pi.hProcess);
            CloseHandle(m_pi.hThread);
        }
    }
    bool Started() const { return m_pi.hProcess != nullptr; }
    DWORD ThreadId() const { return m_pi.dwThreadId; }
    // The exit code, or -1 when it did not end in time.
    int Wait(DWORD dwMs) const
    {
        if (WaitForSingleObject(m_pi.hProcess, dwMs) != WAIT_OBJECT_0)
            return -1;
        DWORD dwExitCode = 0;
        GetExitCodeProcess(m_pi.hProcess, &dwExitCode);
        return static_cast<int>(dwExitCode);
    }

private:
    PROCESS_INFORMATION m_pi;
};

// The text of the program's message box, when it shows one within the time.
std::string BoxText(const CStartedProgram& program, DWORD dwMs)
{
    HWND hBox = testsupport::WaitForTopWindow(program.ThreadId(), "Tavon Update", nullptr, dwMs);
    if (hBox == nullptr)
        return std::string();
    std::string sText;
    for (const std::string& s : testsupport::ChildTexts(hBox))
        sText += s + "|";
    return sText;
}

} // namespace

TEST(PellornProgramTest, EmptyCommandLineShowsTheNullCommandLineText)
{
    testsupport::CTempFolder folder;
    CStartedProgram program(WindowsPath(PELLORN_PROGRAM), "", folder.Path());
    ASSERT_TRUE(program.Started());
    HWND hBox = testsupport::WaitForTopWindow(program.ThreadId(), "Tavon Update");
    ASSERT_NE(nullptr, hBox);
    EXPECT_TRUE(testsupport::HasChildText(hBox, "Null command line passed to AutoUpdater"));
    testsupport::SaveWindowShot(hBox, "PellornNullCommandLine");
    testsupport::ClickButton(hBox, IDOK);
    EXPECT_EQ(2, program.Wait(15000));
}

TEST(PellornProgramTest, ClientCarriesTheProgramAsItsResource)
{
    const std::string sPellorn = testsupport::ReadFileBytes(WindowsPath(PELLORN_PROGRAM));
    ASSERT_FALSE(sPellorn.empty());
    EXPECT_TRUE(ResourceOf(WindowsPath(PELLORN_CLIENT_PROGRAM), IDR_PELLORN_PROGRAM) == sPellorn);
}

// Whatever key a build is configured with, the program must be able to check packages with it.
TEST(PellornProgramTest, EmbeddedUpdateKeyIsAnRsaPublicKey)
{
    const std::string sKey = ResourceOf(WindowsPath(PELLORN_PROGRAM), IDR_PELLORN_UPDATE_PUBLIC_KEY);
    ASSERT_FALSE(sKey.empty());
    CryptoPP::StringSource source(sKey, true);
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Verifier verifier(source);
    EXPECT_GE(verifier.SignatureLength(), 256u);
    EXPECT_LE(verifier.SignatureLength(), 0xFFFFu);
}

// A program that trusts the test key, whose private half anyone can read here, says so where a
// packager looks: the comments of its version resource (the client's too, which carries it).
TEST(PellornProgramTest, ProgramsBuiltWithTheTestUpdateKeySaySoInTheirVersionResource)
{
    const std::string sKey = ResourceOf(WindowsPath(PELLORN_PROGRAM), IDR_PELLORN_UPDATE_PUBLIC_KEY);
    const std::vector<uint8_t> vecTestKey = TestUpdatePublicKey();
    const bool bTestKey = sKey == std::string(vecTestKey.begin(), vecTestKey.end());
    for (const char* szProgram : {PELLORN_PROGRAM, PELLORN_CLIENT_PROGRAM})
    {
        const std::string sComments = VersionComments(WindowsPath(szProgram));
        EXPECT_EQ(bTestKey, sComments.find("Built with the test update key") == 0) << szProgram << ": " << sComments;
        EXPECT_EQ(bTestKey, sComments.find("not for release") != std::string::npos) << szProgram << ": " << sComments;
    }
}

// The client starts its copy with the client's folder as the current folder: that folder is
// updated, wherever the copy lies (here outside it, beside a client it must not touch).
TEST(PellornProgramTest, StartedAsTheClientStartsItItUpdatesTheClientOfItsCurrentFolder)
{
    const std::string sKey = ResourceOf(WindowsPath(PELLORN_PROGRAM), IDR_PELLORN_UPDATE_PUBLIC_KEY);
    const std::vector<uint8_t> vecTestKey = TestUpdatePublicKey();
    if (sKey != std::string(vecTestKey.begin(), vecTestKey.end()))
        GTEST_SKIP() << "the build embeds an update key other than the test key";

    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = WriteTestPackage(Version(1, 2, 0, 0), {{"Tavon.exe", StandInNew()}});
    server.SetReply(reply);
    testsupport::CTempFolder temp;
    const std::string sFolder = temp / "Tavon Client";
    const std::string sElsewhere = temp / "Updater";
    CreateDirectoryA(sFolder.c_str(), nullptr);
    CreateDirectoryA(sElsewhere.c_str(), nullptr);
    // What a path cut at its blank would start instead of the client.
    testsupport::WriteFileBytes(temp / "Tavon.exe", StandInBroken());
    testsupport::WriteFileBytes(sFolder + "\\Tavon.exe", StandInOld());
    testsupport::WriteFileBytes(sElsewhere + "\\Tavon.exe", StandInOld());
    testsupport::WriteFileBytes(sElsewhere + "\\temp.exe", testsupport::ReadFileBytes(WindowsPath(PELLORN_PROGRAM)));

    CStartedProgram program(sElsewhere + "\\temp.exe", server.HostAndPort() + " 0", sFolder);
    ASSERT_TRUE(program.Started());
    const int nExitCode = program.Wait(60000);
    EXPECT_EQ(0, nExitCode) << BoxText(program, 1000);

    EXPECT_TRUE(testsupport::ReadFileBytes(sFolder + "\\Tavon.exe") == StandInNew());
    EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::ReadFileBytes(sFolder + "\\started.txt") == "1.2.0.0\r\n"; }));
    EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "TavonUpdate.lst", "started.txt"}), FolderFiles(sFolder));
    EXPECT_TRUE(testsupport::ReadFileBytes(sElsewhere + "\\Tavon.exe") == StandInOld());
    EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "temp.exe"}), FolderFiles(sElsewhere));
}
