// TavonPeer: the project's authentication server as a console program.
//
//   TavonPeer [--port N] [--required-version A.B.C.D] [--demo CONTENT-FOLDER] [--content-delay-ms N]
//             [--content-silent]
//
// With --demo it serves the demo service (DemoService.h): the demo account, the catalogue and
// a content server on a port of its own with the folder's files as the application's content;
// --content-delay-ms holds each of that server's replies back, as a slow network would, so
// that the client's progress dialogs stay long enough to be seen; --content-silent leaves every
// read of that server unanswered with the link open, as a server that hung (for a minute).
// Prints the port it listens on (127.0.0.1) as its first line, then one line per finished
// connection with what the peer found, and serves until its standard input ends or a line
// "quit" arrives. Point the client at it with "AuthenticationServerAdrs=127.0.0.1:PORT" in its
// configuration file.
#include "Peer/ContentServerPeer.h"
#include "Peer/DemoService.h"
#include "Peer/Peer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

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

} // namespace

int main(int argc, char** argv)
{
    uint16_t u16Port = 0;
    std::string sDemoFolder;
    uint32_t uContentDelayMs = 0;
    bool bContentSilent = false;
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
        else if (sArg == "--content-delay-ms" && n + 1 < argc)
        {
            uContentDelayMs = static_cast<uint32_t>(strtoul(argv[++n], nullptr, 10));
        }
        else if (sArg == "--content-silent")
        {
            bContentSilent = true;
        }
        else
        {
            fprintf(stderr, "usage: TavonPeer [--port N] [--required-version A.B.C.D] [--demo CONTENT-FOLDER] "
                            "[--content-delay-ms N] [--content-silent]\n");
            return 2;
        }
    }
    try
    {
        peer.SetObserver(&PrintRecord);
        if (!sDemoFolder.empty())
        {
            contentServer.SetReplyDelayMs(uContentDelayMs);
            if (bContentSilent)
            {
                contentServer.SetSessionTimeoutMs(60000);
                contentServer.SetDefaultScript(tavonpeer::SContentScript(tavonpeer::eContentSilentRead, 0));
            }
            contentServer.Start();
            tavonpeer::ServeDemo(peer, contentServer, sDemoFolder);
        }
        peer.Start(u16Port);
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "TavonPeer: %s\n", e.what());
        return 1;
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
    peer.Stop();
    contentServer.Stop();
    return 0;
}
