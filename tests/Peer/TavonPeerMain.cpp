// TavonPeer: the project's authentication server as a console program.
//
//   TavonPeer [--port N] [--required-version A.B.C.D] [--demo CONTENT-FOLDER [--state FILE]]
//             [--content-delay-ms N] [--content-login-delay-ms N] [--content-silent]
//             [--content-silent-login-while FILE]
//             [--auth-silent handshake|COMMAND [--auth-silent-while FILE]]
//
// With --demo it serves the demo service (DemoService.h): the demo account, the catalogue and
// a content server on a port of its own with the folder's files as the application's content;
// --content-delay-ms holds each of that server's replies back, as a slow network would, so
// that the client's progress dialogs stay long enough to be seen; --content-login-delay-ms
// answers each log-in that much later, as a busy server would; --content-silent leaves every
// read of that server unanswered with the link open, as a server that hung (for a minute);
// --content-silent-login-while holds each log-in of a connection made while FILE exists
// unanswered with the link open (for two minutes), so that a driver can make a cache with the
// server answering and then meet a server silent at the log-in; it says that it does by a
// file FILE.applied, there while the log-ins are held.
// --auth-silent leaves every connection of the authentication server unanswered with the link
// open (for a minute), at the handshake or at the reply to the command of that number (2 logon,
// 5 subscribe, 9 the account record, ...; other commands are served), as a server that hung;
// with --auth-silent-while only the connections made while FILE exists are left so, and the
// others served, so that a driver can log on and set up first (FILE.applied says it, as above).
// With --state the service keeps what the client would expect a real service to remember
// (DemoState.h) in the file: read at start, written after each connection that changed it and
// at the end. It listens on the ports kept there when they are free (--port chooses the
// authentication server's), so a client's tickets from an earlier run stay good. A damaged
// file is set aside and reported.
// Prints the port it listens on (127.0.0.1) as its first line, then one line per finished
// connection with what the peer found, and serves until its standard input ends or a line
// "quit" arrives. Point the client at it with "AuthenticationServerAdrs=127.0.0.1:PORT" in its
// configuration file.
#include "BSL/Time.h"
#include "Peer/ContentServerPeer.h"
#include "Peer/DemoService.h"
#include "Peer/DemoState.h"
#include "Peer/Peer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <windows.h>

namespace {

std::mutex s_OutputMutex;

void PrintRecord(const tavonpeer::SConnectionRecord& record)
{
    std::lock_guard<std::mutex> lock(s_OutputMutex);
    printf("connection %u: command %d, acknowledged %s, %u deviation(s)\n", record.uIndex, record.nCommand,
           record.bAckReceived ? "yes" : "no", static_cast<unsigned>(record.vecDeviations.size()));
    for (const std::string& sDeviation : record.vecDeviations)
        printf("  %s\n", sDeviation.c_str());
    fflush(stdout);
}

bool ParseVersion(const char* szText, uint8_t (&au8Version)[32])
{
    unsigned auParts[4] = {};
    if (sscanf(szText, "%u.%u.%u.%u", &auParts[0], &auParts[1], &auParts[2], &auParts[3]) != 4)
        return false;
    memset(au8Version, 0, sizeof(au8Version));
    // Product version in words 0 to 3, file version in words 4 to 7, little-endian.
    for (int nWord = 0; nWord < 8; ++nWord)
    {
        const unsigned uValue = auParts[nWord % 4];
        for (int nByte = 0; nByte < 4; ++nByte)
            au8Version[nWord * 4 + nByte] = static_cast<uint8_t>(uValue >> (8 * nByte));
    }
    return true;
}

// Listens on the kept port when there is one and it is free, else on a port the system picks.
template <typename TServer>
void StartOnKeptPort(TServer& server, uint16_t u16Kept, const char* szWhat)
{
    if (u16Kept != 0)
    {
        try
        {
            server.Start(u16Kept);
            return;
        }
        catch (const std::exception& e)
        {
            // The client then finds the content server's old port closed and asks for new tickets.
            fprintf(stderr, "TavonPeer: the %s's port %u of the last run is taken (%s); it listens on another\n",
                    szWhat, static_cast<unsigned>(u16Kept), e.what());
        }
    }
    server.Start(0);
}

uint64_t Now() { return static_cast<uint64_t>(BSL::CTime::Now().GetMicroseconds()); }

// Looks without opening the file: a file this program held open, even for a moment, could not
// be deleted by the driver then (it shares no delete), and the server would stay silent.
bool FileThere(const std::string& sPath)
{
    return ::GetFileAttributesA(sPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Switches a server between answering and silent as a driver's file comes and goes, looking
// every 20 ms; says that it is silent by a file FILE.applied, there while it is.
class CFileSwitch
{
public:
    CFileSwitch(const std::string& sFile, const std::function<void(bool)>& fnSetSilent)
        : m_sFile(sFile), m_fnSetSilent(fnSetSilent), m_bStop(false)
    {
        std::remove((m_sFile + ".applied").c_str());
        m_Thread = std::thread([this] { Run(); });
    }
    ~CFileSwitch()
    {
        m_bStop = true;
        m_Thread.join();
    }

private:
    void Run()
    {
        bool bSilent = false;
        while (!m_bStop)
        {
            const bool bWanted = FileThere(m_sFile);
            if (bWanted != bSilent)
            {
                bSilent = bWanted;
                m_fnSetSilent(bSilent);
                if (bSilent)
                    std::ofstream(m_sFile + ".applied") << "silent\n";
                else
                    std::remove((m_sFile + ".applied").c_str());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::string m_sFile;
    std::function<void(bool)> m_fnSetSilent;
    std::atomic<bool> m_bStop;
    std::thread m_Thread;
};

} // namespace

int main(int argc, char** argv)
{
    uint16_t u16Port = 0;
    std::string sDemoFolder;
    uint32_t uContentDelayMs = 0;
    uint32_t uContentLoginDelayMs = 0;
    std::string sStateFile;
    bool bContentSilent = false;
    std::string sSilentLoginFile;
    std::string sAuthSilent;
    tavonpeer::SScript authSilent;
    std::string sAuthSilentFile;
    tavonpeer::CPeer peer;
    tavonpeer::CContentServerPeer contentServer;
    for (int n = 1; n < argc; ++n)
    {
        const std::string sArg = argv[n];
        if (sArg == "--port" && n + 1 < argc)
        {
            u16Port = static_cast<uint16_t>(strtoul(argv[++n], nullptr, 10));
        }
        else if (sArg == "--required-version" && n + 1 < argc)
        {
            uint8_t au8Version[32];
            if (!ParseVersion(argv[++n], au8Version))
            {
                fprintf(stderr, "TavonPeer: bad version %s\n", argv[n]);
                return 2;
            }
            peer.SetRequiredClientVersion(au8Version);
        }
        else if (sArg == "--demo" && n + 1 < argc)
        {
            sDemoFolder = argv[++n];
        }
        else if (sArg == "--state" && n + 1 < argc)
        {
            sStateFile = argv[++n];
        }
        else if (sArg == "--content-delay-ms" && n + 1 < argc)
        {
            uContentDelayMs = static_cast<uint32_t>(strtoul(argv[++n], nullptr, 10));
        }
        else if (sArg == "--content-login-delay-ms" && n + 1 < argc)
        {
            uContentLoginDelayMs = static_cast<uint32_t>(strtoul(argv[++n], nullptr, 10));
        }
        else if (sArg == "--content-silent")
        {
            bContentSilent = true;
        }
        else if (sArg == "--content-silent-login-while" && n + 1 < argc)
        {
            sSilentLoginFile = argv[++n];
        }
        else if (sArg == "--auth-silent" && n + 1 < argc)
        {
            sAuthSilent = argv[++n];
            tavonpeer::SScript silent(tavonpeer::eSilent, tavonpeer::eAtHandshake);
            if (sAuthSilent != "handshake")
            {
                char* pEnd = nullptr;
                const unsigned long ulCommand = strtoul(sAuthSilent.c_str(), &pEnd, 10);
                if (sAuthSilent.empty() || *pEnd != '\0' || ulCommand > 255)
                {
                    fprintf(stderr, "TavonPeer: --auth-silent takes \"handshake\" or a command number, not %s\n",
                            sAuthSilent.c_str());
                    return 2;
                }
                silent = tavonpeer::SScript::SilentAtCommand(static_cast<uint8_t>(ulCommand));
            }
            authSilent = silent;
        }
        else if (sArg == "--auth-silent-while" && n + 1 < argc)
        {
            sAuthSilentFile = argv[++n];
        }
        else
        {
            fprintf(stderr, "usage: TavonPeer [--port N] [--required-version A.B.C.D] [--demo CONTENT-FOLDER "
                            "[--state FILE]] [--content-delay-ms N] [--content-login-delay-ms N] [--content-silent] "
                            "[--content-silent-login-while FILE] [--auth-silent handshake|COMMAND "
                            "[--auth-silent-while FILE]]\n");
            return 2;
        }
    }
    if (!sAuthSilentFile.empty() && sAuthSilent.empty())
    {
        fprintf(stderr, "TavonPeer: --auth-silent-while needs --auth-silent, the point where the server goes silent\n");
        return 2;
    }
    if (!sAuthSilent.empty())
    {
        peer.SetSessionTimeoutMs(60000);
        if (sAuthSilentFile.empty())
            peer.SetDefaultScript(authSilent);
    }
    if (!sStateFile.empty() && sDemoFolder.empty())
    {
        fprintf(stderr, "TavonPeer: --state keeps the demo service's state; it needs --demo\n");
        return 2;
    }
    std::unique_ptr<tavonpeer::CDemoStateFile> pStateFile;
    // Writes what changed; a failure is told and the service goes on (the next change tries again).
    auto fnSave = [&]() {
        if (!pStateFile)
            return;
        std::string sError;
        if (!pStateFile->Save([&] { return tavonpeer::CaptureDemoState(peer, contentServer, Now()); }, &sError))
        {
            std::lock_guard<std::mutex> lock(s_OutputMutex);
            fprintf(stderr, "TavonPeer: the demo state is not kept: %s\n", sError.c_str());
        }
    };
    try
    {
        peer.SetObserver([&](const tavonpeer::SConnectionRecord& record) {
            PrintRecord(record);
            fnSave();
        });
        if (!sDemoFolder.empty())
        {
            tavonpeer::SDemoState kept;
            if (!sStateFile.empty())
            {
                pStateFile.reset(new tavonpeer::CDemoStateFile(sStateFile));
                std::string sReport;
                kept = pStateFile->Load(&sReport);
                if (!sReport.empty())
                    fprintf(stderr, "TavonPeer: %s\n", sReport.c_str());
            }
            contentServer.SetReplyDelayMs(uContentDelayMs);
            contentServer.SetLoginDelayMs(uContentLoginDelayMs);
            if (bContentSilent)
            {
                contentServer.SetSessionTimeoutMs(60000);
                contentServer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentSilentRead, 0));
            }
            StartOnKeptPort(contentServer, kept.u16ContentPort, "content server");
            tavonpeer::RestoreDemoState(peer, kept);
            tavonpeer::ServeDemo(peer, contentServer, sDemoFolder);
            if (u16Port == 0)
                StartOnKeptPort(peer, kept.u16AuthenticationPort, "authentication server");
            else
                peer.Start(u16Port);
            fnSave();
        }
        else
        {
            peer.Start(u16Port);
        }
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "TavonPeer: %s\n", e.what());
        return 1;
    }
    std::unique_ptr<CFileSwitch> pSilentLogin;
    if (!sSilentLoginFile.empty())
    {
        contentServer.SetSessionTimeoutMs(120000);
        pSilentLogin.reset(new CFileSwitch(sSilentLoginFile, [&contentServer](bool bSilent) {
            contentServer.SetDefaultScript(
                tavonpeer::SContentScript(bSilent ? tavonpeer::eContentSilentLogin : tavonpeer::eContentServe));
        }));
    }
    std::unique_ptr<CFileSwitch> pAuthSilent;
    if (!sAuthSilentFile.empty())
    {
        pAuthSilent.reset(new CFileSwitch(sAuthSilentFile, [&peer, authSilent](bool bSilent) {
            peer.SetDefaultScript(bSilent ? authSilent : tavonpeer::SScript());
        }));
    }
    {
        std::lock_guard<std::mutex> lock(s_OutputMutex);
        printf("%u\n", peer.GetPort());
        fflush(stdout);
    }
    std::string sLine;
    while (std::getline(std::cin, sLine))
    {
        if (sLine == "quit" || sLine == "quit\r")
            break;
    }
    pSilentLogin.reset();
    pAuthSilent.reset();
    peer.Stop();
    contentServer.Stop();
    fnSave();
    return 0;
}
