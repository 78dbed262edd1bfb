// What the self-update tests share: update packages written from the layout and signed with a
// test key, a loopback update server that answers from a script and records the requests, the
// stand-in client programs, and a reporter that keeps what it was told.
#pragma once

#include "MorvaneProto/Client/Pellorn/ProgramVersion.h"
#include "MorvaneProto/Client/Pellorn/SelfUpdate.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pellorntest {

// A build path as Wine sees it ("/a/b" becomes "Z:\a\b").
std::string WindowsPath(std::string sPath);

Zarn::TProgramVersion Version(uint16_t u16Major, uint16_t u16Minor, uint16_t u16Revision, uint16_t u16Build);

struct TTestProgram
{
    std::string sName;
    std::string sBytes;
};

// The signed part, written field by field from the layout; the key id is taken from the
// public key given.
std::string WriteSignedPart(const Zarn::TProgramVersion& version, const std::vector<TTestProgram>& vecPrograms,
                            const std::vector<uint8_t>& vecKeyIdPublicKey, uint32_t u32Channel = 0);
// RSASSA-PKCS1-v1_5 with SHA-256 over the bytes.
std::string Sign(const std::string& sBytes, const std::vector<uint8_t>& vecPrivateKey);
// A whole package: the signed part, the signature's length and the signature.
std::string WritePackage(const Zarn::TProgramVersion& version, const std::vector<TTestProgram>& vecPrograms,
                         const std::vector<uint8_t>& vecPrivateKey, const std::vector<uint8_t>& vecKeyIdPublicKey,
                         uint32_t u32Channel = 0);
// The same, signed with the test update key.
std::string WriteTestPackage(const Zarn::TProgramVersion& version, const std::vector<TTestProgram>& vecPrograms,
                             uint32_t u32Channel = 0);

// The stand-in clients' program bytes.
std::string StandInAncient(); // version 0.9.0.0
std::string StandInOld();    // version 1.0.0.0
std::string StandInNew();    // version 1.2.0.0
std::string StandInBroken(); // version 1.2.0.0, ends at once with exit code 3

// The names of the files in a folder, sorted.
std::vector<std::string> FolderFiles(const std::string& sFolder);
// Starts a program of the folder as the client would be started and waits for it to end
// (bounded): its exit code, or -1 when it could not start or did not end.
int RunProgram(const std::string& sPath, const std::string& sFolder);

// An HTTP update server on loopback, serving every request with the reply set last and
// recording each request's head. Every wait of its thread is bounded; it stops when it goes.
class CUpdateServer
{
public:
    struct TReply
    {
        int nStatus = 200;
        std::string sBody;
        bool bAnnounceLength = true;
        // The length announced in place of the body's own, when set.
        std::string sAnnouncedLength;
        // Closes the connection after this many bytes of the body...
        size_t uCutAfter = SIZE_MAX;
        // ... or, with this set, keeps it open and sends nothing more until the client closes
        // it (or 20 s have passed).
        bool bStallAfterCut = false;
        // Answers nothing at all, stalling as above.
        bool bSilent = false;
    };

    CUpdateServer();
    ~CUpdateServer();

    uint16_t Port() const { return m_u16Port; }
    // "127.0.0.1:PORT", for the command line.
    std::string HostAndPort() const;
    void SetReply(const TReply& reply);
    std::vector<std::string> Requests() const;

private:
    CUpdateServer(const CUpdateServer&) = delete;
    CUpdateServer& operator=(const CUpdateServer&) = delete;
    void Serve();
    void ServeOne(SOCKET s);

    SOCKET m_listen;
    uint16_t m_u16Port;
    std::atomic<bool> m_bStop;
    mutable std::mutex m_mutex;
    TReply m_reply;
    std::vector<std::string> m_vecRequests;
    std::thread m_thread;
};

class CRecordingReporter : public Zarn::IUpdateReporter
{
public:
    void ShowError(const std::string& sText) override { vecShown.push_back(sText); }
    std::vector<std::string> vecShown;
};

} // namespace pellorntest
