/*
 * Builds signed update packages byte by byte, runs and lists files for the tests, and answers HTTP
 * requests on the loopback address. A package grows in steps: WriteSignedPart lays out header and
 * records, Sign signs those bytes, and WritePackage joins the two with the signature's length
 * between them. CUpdateServer accepts connections on its own thread, started by the constructor
 * and joined by the destructor. The test's thread and that thread share the reply and the list of
 * requests, both guarded by one mutex.
 */
#include "UpdateTestSupport.h"

#include "Support/TestSupport.h"
#include "TestUpdateKeys.h"

#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <stdexcept>

namespace pellorntest {

namespace {

void AppendU16(std::string& s, uint32_t u)
{
    s += static_cast<char>(u & 0xFF);
    s += static_cast<char>((u >> 8) & 0xFF);
}

void AppendU32(std::string& s, uint32_t u)
{
    AppendU16(s, u & 0xFFFF);
    AppendU16(s, u >> 16);
}

std::string ReadBuilt(const char* szPath)
{
    const std::string sBytes = testsupport::ReadFileBytes(WindowsPath(szPath));
    if (sBytes.empty())
        throw std::runtime_error(std::string("cannot read ") + szPath);
    return sBytes;
}

} // namespace

// An absolute Unix path gets the drive under which Wine shows the Unix root by default: "/tmp/a"
// becomes "Z:\tmp\a". Relative paths and paths that already name a drive just have their slashes
// turned.
std::string WindowsPath(std::string sPath)
{
    for (char& ch : sPath)
        if (ch == '/')
            ch = '\\';
    return sPath.size() > 1 && sPath[0] == '\\' ? "Z:" + sPath : sPath;
}

Zarn::TProgramVersion Version(uint16_t u16Major, uint16_t u16Minor, uint16_t u16Revision, uint16_t u16Build)
{
    Zarn::TProgramVersion version;
    version.au16Parts[0] = u16Major;
    version.au16Parts[1] = u16Minor;
    version.au16Parts[2] = u16Revision;
    version.au16Parts[3] = u16Build;
    return version;
}

// Nothing is checked here, so tests can also write parts the reader must refuse. The public key
// serves for the key id alone; no signing happens at this step.
std::string WriteSignedPart(const Zarn::TProgramVersion& version, const std::vector<TTestProgram>& vecPrograms,
                            const std::vector<uint8_t>& vecKeyIdPublicKey, uint32_t u32Channel)
{
    std::string sRecords;
    for (const TTestProgram& program : vecPrograms)
    {
        // The length has a single byte, so names must stay within 255 bytes for the record to be
        // readable.
        sRecords += static_cast<char>(program.sName.size());
        sRecords += program.sName;
        AppendU32(sRecords, static_cast<uint32_t>(program.sBytes.size()));
        sRecords += program.sBytes;
    }
    std::string sPart = "TVUP";                                    // 0: magic
    AppendU16(sPart, 2);                                           // 4: revision
    AppendU16(sPart, static_cast<uint32_t>(vecPrograms.size()));   // 6: count
    for (uint16_t u16Part : version.au16Parts)                     // 8: version
        AppendU16(sPart, u16Part);
    // The id is the first 8 of the digest's 32 bytes.
    uint8_t au8Digest[CryptoPP::SHA256::DIGESTSIZE];               // 16: key id
    CryptoPP::SHA256().CalculateDigest(au8Digest, vecKeyIdPublicKey.data(), vecKeyIdPublicKey.size());
    sPart.append(reinterpret_cast<const char*>(au8Digest), 8);
    // The records are built first because the header states their size: one program "Tavon.exe"
    // holding "client" takes 20 bytes, which gives 52.
    AppendU32(sPart, static_cast<uint32_t>(32 + sRecords.size())); // 24: signed length
    AppendU32(sPart, u32Channel);                                  // 28: channel
    return sPart + sRecords;
}

std::string Sign(const std::string& sBytes, const std::vector<uint8_t>& vecPrivateKey)
{
    // The key files hold a PKCS #1 RSAPrivateKey, which is what openssl writes for an RSA key in DER.
    CryptoPP::RSA::PrivateKey key;
    CryptoPP::ArraySource source(vecPrivateKey.data(), vecPrivateKey.size(), true);
    // Decoding the bare RSAPrivateKey directly matters, because the key's general load expects a
    // PKCS #8 wrapper around it.
    key.BERDecodePrivateKey(source, false, vecPrivateKey.size());
    CryptoPP::RSASS<CryptoPP::PKCS1v15, CryptoPP::SHA256>::Signer signer(key);
    // The signer's interface asks for a random source, but PKCS #1 v1.5 signatures do not depend
    // on it: the same bytes and key give the same signature, so a package can be compared byte for
    // byte with a fixture.
    CryptoPP::AutoSeededRandomPool random;
    std::string sSignature(signer.MaxSignatureLength(), '\0');
    const size_t uLength =
        signer.SignMessage(random, reinterpret_cast<const CryptoPP::byte*>(sBytes.data()), sBytes.size(),
                           reinterpret_cast<CryptoPP::byte*>(&sSignature[0]));
    sSignature.resize(uLength);
    return sSignature;
}

// The signing key and the key named in the header are separate arguments, so a package can claim
// one key and be signed with another.
std::string WritePackage(const Zarn::TProgramVersion& version, const std::vector<TTestProgram>& vecPrograms,
                         const std::vector<uint8_t>& vecPrivateKey, const std::vector<uint8_t>& vecKeyIdPublicKey,
                         uint32_t u32Channel)
{
    const std::string sPart = WriteSignedPart(version, vecPrograms, vecKeyIdPublicKey, u32Channel);
    const std::string sSignature = Sign(sPart, vecPrivateKey);
    std::string sPackage = sPart;
    // The length field is added after signing, so the signature does not cover it.
    AppendU16(sPackage, static_cast<uint32_t>(sSignature.size()));
    return sPackage + sSignature;
}

std::string WriteTestPackage(const Zarn::TProgramVersion& version, const std::vector<TTestProgram>& vecPrograms,
                             uint32_t u32Channel)
{
    return WritePackage(version, vecPrograms, TestUpdatePrivateKey(), TestUpdatePublicKey(), u32Channel);
}

std::string StandInAncient()
{
    return ReadBuilt(PELLORN_STANDIN_ANCIENT);
}

std::string StandInOld()
{
    return ReadBuilt(PELLORN_STANDIN_OLD);
}

std::string StandInNew()
{
    return ReadBuilt(PELLORN_STANDIN_NEW);
}

std::string StandInBroken()
{
    return ReadBuilt(PELLORN_STANDIN_BROKEN);
}

// Gives bare names without the folder, sorted because the system promises no order. Subfolders are
// left out, and a folder that cannot be listed looks the same as an empty one.
std::vector<std::string> FolderFiles(const std::string& sFolder)
{
    std::vector<std::string> vecNames;
    WIN32_FIND_DATAA data;
    HANDLE hFind = FindFirstFileA((sFolder + "\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return vecNames;
    do
    {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            vecNames.push_back(data.cFileName);
    } while (FindNextFileA(hFind, &data));
    FindClose(hFind);
    std::sort(vecNames.begin(), vecNames.end());
    return vecNames;
}

// Gives the program's exit code, or -1 if it could not be started or was still running after 30
// seconds, in which case it is ended.
int RunProgram(const std::string& sPath, const std::string& sFolder)
{
    std::string sCommandLine = "\"" + sPath + "\"";
    // CreateProcessA takes a writable command line, hence the copy with its own terminator. The
    // quotes keep a path with spaces together as the first argument.
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(sPath.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, sFolder.c_str(), &si,
                        &pi))
        return -1;
    CloseHandle(pi.hThread);
    int nExitCode = -1;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
    {
        DWORD dwExitCode = 0;
        GetExitCodeProcess(pi.hProcess, &dwExitCode);
        nExitCode = static_cast<int>(dwExitCode);
    }
    else
        TerminateProcess(pi.hProcess, 1);
    CloseHandle(pi.hProcess);
    return nExitCode;
}

// The port is left at 0 in the address so the system picks a free one, and getsockname reads it
// back. The thread starts last, when the socket already listens and the port is known.
CUpdateServer::CUpdateServer() : m_listen(INVALID_SOCKET), m_u16Port(0), m_bStop(false)
{
    WSADATA wsaData;
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        throw std::runtime_error("WSAStartup failed");
    m_listen = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int nLength = sizeof(address);
    if (m_listen == INVALID_SOCKET || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listen, 8) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &nLength) != 0)
        throw std::runtime_error("the update server cannot listen");
    m_u16Port = ntohs(address.sin_port);
    m_thread = std::thread(&CUpdateServer::Serve, this);
}

// The thread is joined before the socket is closed, because Serve still uses it. Joining waits for
// a connection in progress to finish.
CUpdateServer::~CUpdateServer()
{
    m_bStop = true;
    m_thread.join();
    closesocket(m_listen);
    WSACleanup();
}

std::string CUpdateServer::HostAndPort() const
{
    return "127.0.0.1:" + std::to_string(m_u16Port);
}

void CUpdateServer::SetReply(const TReply& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reply = reply;
}

std::vector<std::string> CUpdateServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecRequests;
}

// Connections are served one after another. The wait of 100 ms bounds how long an idle server
// takes to notice m_bStop, and the set is rebuilt in each round because select overwrites it.
void CUpdateServer::Serve()
{
    while (!m_bStop)
    {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_listen, &readable);
        timeval wait = {0, 100000};
        if (select(0, &readable, nullptr, nullptr, &wait) != 1)
            continue;
        SOCKET s = accept(m_listen, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            continue;
        ServeOne(s);
        closesocket(s);
    }
}

void CUpdateServer::ServeOne(SOCKET s)
{
    DWORD dwTimeout = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
    std::string sHead;
    // The head may arrive in pieces, so reading goes on until the blank line or 64 KB. A client
    // that closes or stays quiet for 5 seconds before that gets no answer and is not recorded.
    while (sHead.find("\r\n\r\n") == std::string::npos && sHead.size() < 65536)
    {
        char achBuffer[4096];
        const int nGot = recv(s, achBuffer, sizeof(achBuffer), 0);
        if (nGot <= 0)
            return;
        sHead.append(achBuffer, static_cast<size_t>(nGot));
    }
    // The reply is copied under the lock and sent without it, so a slow client does not block
    // SetReply, and a new reply does not alter one being sent.
    TReply reply;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_vecRequests.push_back(sHead);
        reply = m_reply;
    }
    std::string sAnswer = "HTTP/1.1 " + std::to_string(reply.nStatus) + (reply.nStatus == 200 ? " OK" : " Not Found") +
                          "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    // The announced length is that of the whole body even when uCutAfter shortens it: 100 bytes
    // cut after 40 still announce 100, so the client sees a download that breaks off.
    if (reply.bAnnounceLength)
        sAnswer += "Content-Length: " +
                   (reply.sAnnouncedLength.empty() ? std::to_string(reply.sBody.size()) : reply.sAnnouncedLength) + "\r\n";
    sAnswer += "\r\n" + reply.sBody.substr(0, std::min(reply.uCutAfter, reply.sBody.size()));
    if (reply.bSilent)
        sAnswer.clear();
    size_t uSent = 0;
    // send may take less than it is offered, so the loop goes on from what was taken.
    while (uSent < sAnswer.size())
    {
        const int nSent = send(s, sAnswer.data() + uSent, static_cast<int>(std::min<size_t>(sAnswer.size() - uSent, 65536)), 0);
        if (nSent <= 0)
            return;
        uSent += static_cast<size_t>(nSent);
    }
    if (reply.bStallAfterCut || reply.bSilent)
    {
        // Holds the connection open without sending. Each recv waits up to the 5 second timeout,
        // so this lasts about 20 seconds at most and ends sooner if the client goes away.
        for (int i = 0; i < 4; ++i)
        {
            char ch;
            if (recv(s, &ch, 1, 0) <= 0 && WSAGetLastError() != WSAETIMEDOUT)
                break;
        }
    }
    shutdown(s, SD_SEND);
}

} // namespace pellorntest
