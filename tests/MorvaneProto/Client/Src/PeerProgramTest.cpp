// The peer as a program of its own: started, it prints its port, answers a client in another
// process, reports the connection and ends when its input closes; a driver's file switches its
// silence.
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"

#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

namespace {

std::string WindowsPath(std::string sPath)
{
    for (char& ch : sPath)
        if (ch == '/')
            ch = '\\';
    return sPath.size() > 1 && sPath[0] == '\\' ? "Z:" + sPath : sPath;
}

// Reads the pipe until the text holds a line end, or until the pipe ends.
std::string ReadLine(HANDLE hPipe, std::string& sRest)
{
    for (;;)
    {
        const std::string::size_type uEnd = sRest.find('\n');
        if (uEnd != std::string::npos)
        {
            std::string sLine = sRest.substr(0, uEnd);
            sRest.erase(0, uEnd + 1);
            // A console program's text output ends its lines with CR LF.
            if (!sLine.empty() && sLine.back() == '\r')
                sLine.pop_back();
            return sLine;
        }
        char achChunk[256];
        DWORD dwRead = 0;
        if (!ReadFile(hPipe, achChunk, sizeof(achChunk), &dwRead, nullptr) || dwRead == 0)
        {
            const std::string sLine = sRest;
            sRest.clear();
            return sLine;
        }
        sRest.append(achChunk, dwRead);
    }
}

// The peer program started with its standard input and output on pipes of this process's.
// Closing its input ends it; whatever is still open goes with this object, and a peer still
// running then is ended.
struct CPeerProgram
{
    HANDLE hProcess = nullptr;
    HANDLE hOutRead = nullptr; // the peer's output
    HANDLE hInWrite = nullptr; // the peer's input
    std::string sRest;         // output read past the last line taken

    CPeerProgram() = default;
    CPeerProgram(const CPeerProgram&) = delete;
    CPeerProgram& operator=(const CPeerProgram&) = delete;
    ~CPeerProgram()
    {
        CloseInput();
        if (hProcess)
        {
            if (WaitForSingleObject(hProcess, 0) != WAIT_OBJECT_0)
                TerminateProcess(hProcess, 3);
            CloseHandle(hProcess);
        }
        if (hOutRead)
            CloseHandle(hOutRead);
    }

    void CloseInput()
    {
        if (hInWrite)
            CloseHandle(hInWrite);
        hInWrite = nullptr;
    }
};

// Starts the peer program with these arguments and returns the first line it prints, its port;
// empty when it cannot start. The line is waited for with a bound: a peer that never prints is
// ended.
std::string StartPeerProgram(const std::string& sArguments, CPeerProgram& peer)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    HANDLE hOutWrite = nullptr, hInRead = nullptr;
    if (!CreatePipe(&peer.hOutRead, &hOutWrite, &sa, 0))
    {
        ADD_FAILURE() << "no pipe for the peer's output";
        return std::string();
    }
    if (!CreatePipe(&hInRead, &peer.hInWrite, &sa, 0))
    {
        ADD_FAILURE() << "no pipe for the peer's input";
        CloseHandle(hOutWrite);
        return std::string();
    }
    SetHandleInformation(peer.hOutRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(peer.hInWrite, HANDLE_FLAG_INHERIT, 0);

    const std::string sProgram = WindowsPath(TAVON_PEER_PROGRAM);
    const std::string sCommandLine = "\"" + sProgram + "\" " + sArguments;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = hInRead;
    si.hStdOutput = hOutWrite;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    const bool bStarted = CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                         nullptr, &si, &pi) != FALSE;
    CloseHandle(hOutWrite);
    CloseHandle(hInRead);
    if (!bStarted)
    {
        ADD_FAILURE() << "cannot start " << sProgram;
        return std::string();
    }
    CloseHandle(pi.hThread);
    peer.hProcess = pi.hProcess;

    std::future<std::string> portLine =
        std::async(std::launch::async, [&peer] { return ReadLine(peer.hOutRead, peer.sRest); });
    if (portLine.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        TerminateProcess(peer.hProcess, 3);
    return portLine.get();
}

} // namespace

// The client side, in a process of its own: command 0 against the port given.
TAVON_CHILD_PROCESS(VersionFromPeerProgram)
{
    testsupport::CTempFolder folder;
    const std::string sConfig = folder / "TavonApp.cfg";
    testsupport::WriteFileBytes(sConfig, "AuthenticationServerAdrs=127.0.0.1:" + vecArgs.at(0) + "\n");
    SetEnvironmentVariableA("DOVREL_CONFIG_FILE", sConfig.c_str());
    try
    {
        uint8_t au8Version[32];
        ASGetRequiredClientVersionInfo(au8Version);
        // 7.6.5.4 as product and as file version: eight little-endian words.
        const uint8_t au8Want[8] = {7, 0, 0, 0, 6, 0, 0, 0};
        return memcmp(au8Version, au8Want, 8) == 0 && au8Version[16] == 7 && au8Version[28] == 4 ? 0 : 1;
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}

TEST(PeerProgramTest, ServesAnotherProcessUntilItsInputCloses)
{
    CPeerProgram peer;
    const std::string sPort = StartPeerProgram("--required-version 7.6.5.4", peer);
    ASSERT_FALSE(sPort.empty());
    const unsigned long ulPort = strtoul(sPort.c_str(), nullptr, 10);
    EXPECT_GT(ulPort, 0u);
    EXPECT_LE(ulPort, 65535u);

    EXPECT_EQ(0, testsupport::RunChild("VersionFromPeerProgram", {std::to_string(ulPort)}));

    // Closing its input stops the peer, which reports the connection on the way.
    peer.CloseInput();
    const bool bEnded = WaitForSingleObject(peer.hProcess, 30000) == WAIT_OBJECT_0;
    if (!bEnded)
        TerminateProcess(peer.hProcess, 3);
    DWORD dwExit = 99;
    GetExitCodeProcess(peer.hProcess, &dwExit);
    EXPECT_TRUE(bEnded);
    EXPECT_EQ(0u, dwExit);
    EXPECT_EQ("connection 0: command 0, acknowledged yes, 0 deviation(s)", ReadLine(peer.hOutRead, peer.sRest));
}

// A driver switches the authentication server silent by making a file and back by deleting it
// (--auth-silent-while); the peer acknowledges each switch by its file FILE.applied. The peer
// must notice the file without opening it: a file it held open even for a moment could not be
// deleted then (it is not opened for sharing a delete), and the server would stay silent while
// the driver waited for it to answer. So the switch follows a file the driver holds unshared,
// and no delete of the driver's ever meets the file open.
TEST(PeerProgramTest, SilenceFollowsTheDriversFileWithoutTheFileBeingOpened)
{
    testsupport::CTempFolder folder;
    const std::string sSwitch = folder / "auth-silent.switch";
    const std::string sApplied = sSwitch + ".applied";
    CPeerProgram peer;
    EXPECT_FALSE(StartPeerProgram("--auth-silent handshake --auth-silent-while \"" + sSwitch + "\"", peer).empty())
        << "the peer did not start";

    // The peer looks every 20 ms: only a machine stalled far beyond any load takes this long.
    const DWORD dwAcknowledgedMs = 60000;
    const auto fnThere = [](const std::string& sPath) {
        return GetFileAttributesA(sPath.c_str()) != INVALID_FILE_ATTRIBUTES;
    };

    // Held open without any sharing, as a driver holds it while it makes it.
    HANDLE hHeld = CreateFileA(sSwitch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return fnThere(sApplied); }, dwAcknowledgedMs))
        << "the peer did not go silent while the driver held its file";
    CloseHandle(hHeld);

    // Deletes while the peer looks: each must succeed at the first try. A count, not a time,
    // bounds the work.
    unsigned uRefused = 0;
    DWORD dwError = 0;
    for (unsigned uRound = 0; uRound < 60; ++uRound)
    {
        if (uRound > 0)
        {
            HANDLE hFile = CreateFileA(sSwitch.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                       nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
            CloseHandle(hFile);
            ASSERT_TRUE(testsupport::WaitUntil([&] { return fnThere(sApplied); }, dwAcknowledgedMs))
                << "round " << uRound << ": the peer did not go silent";
        }
        if (!DeleteFileA(sSwitch.c_str()))
        {
            ++uRefused;
            dwError = GetLastError();
            // Gone all the same, so that the peer answers again and the rounds go on.
            ASSERT_TRUE(
                testsupport::WaitUntil([&] { return DeleteFileA(sSwitch.c_str()) != FALSE; }, dwAcknowledgedMs));
        }
        ASSERT_TRUE(testsupport::WaitUntil([&] { return !fnThere(sApplied); }, dwAcknowledgedMs))
            << "round " << uRound << ": the peer did not answer again";
    }
    EXPECT_EQ(0u, uRefused) << "deletes of the switch file refused (the last with error " << dwError << ")";

    peer.CloseInput();
    if (WaitForSingleObject(peer.hProcess, 30000) != WAIT_OBJECT_0)
        TerminateProcess(peer.hProcess, 3);
    DWORD dwExit = 99;
    GetExitCodeProcess(peer.hProcess, &dwExit);
    EXPECT_EQ(0u, dwExit);
}
