// What tests of the one-file cache share: the project's content server on loopback serving one
// application built in memory, a connection factory that reaches it, and a cache folder in
// memory or on disk. The cache objects built here reach files only through the storage given.
#pragma once

#include "CacheFileChecker.h"
#include "CacheTestStorage.h"
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"
#include "Peer/ContentServerPeer.h"
#include "Support/ContentBuilder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cachetest {

// Distinct bytes at every offset over several blocks, so a byte out of place shows.
std::string PatternBytes(uint32_t uSize, uint32_t uSeed);

class COneFileServer
{
public:
    COneFileServer(uint32_t uAppId, uint32_t uAppVersion, uint32_t uCompressionBlkSize = 0x8000);
    ~COneFileServer();

    // Files are added to the content, then published to the server (again after changes).
    testcontent::CContentBuilder& Content() { return *m_pContent; }
    void Publish(uint32_t uFingerprint = 0x5EED1234);
    // What the server serves for a path.
    std::string FileBytes(const std::string& sPath) const;
    std::vector<std::string> Paths() const { return m_vecPaths; }
    void AddFile(const std::string& sPath, const std::string& sBytes, uint32_t uFlags = 0);

    tavonpeer::CContentServerPeer& Peer() { return m_Peer; }
    Zarn::CCachePreLoader::TConnectionFactory ConnectionFactory();
    // The environment of a cache over the given storage (null: the system's files).
    Zarn::CCacheOneFileFixedBlock::TEnvironment Environment(Zarn::ICacheStorage* pStorage);
    // Read requests the server has answered on connections that have ended.
    size_t FinishedReadRequests();

    uint32_t AppId() const { return m_uAppId; }
    uint32_t AppVersion() const { return m_uAppVersion; }

private:
    COneFileServer(const COneFileServer&) = delete;
    COneFileServer& operator=(const COneFileServer&) = delete;

    uint32_t m_uAppId;
    uint32_t m_uAppVersion;
    std::unique_ptr<testcontent::CContentBuilder> m_pContent;
    tavonpeer::CContentServerPeer m_Peer;
    std::string m_sTicketImage;
    std::vector<std::string> m_vecPaths;
    std::vector<std::string> m_vecBytes;
};

// The folder a test's cache lives in, in memory; paths as the system's ("X:\...").
struct TMemoryFolder
{
    explicit TMemoryFolder(const std::string& sFolder = "C:\\cache") : sDir(sFolder) { Storage.AddFolder(sDir); }
    std::string CacheFile() const { return sDir + "\\zcache.zcf"; }
    TCacheFileReport Check(const TCacheFileCheckOptions& Options = TCacheFileCheckOptions()) const;

    CMemoryCacheStorage Storage;
    std::string sDir;
};

// An application id of the test's own, so named locks of parallel tests never meet.
uint32_t UniqueOneFileAppId();

// The cache's lock as a thread of its own finds it without waiting: WAIT_TIMEOUT while another
// thread holds it, WAIT_OBJECT_0 when it is free, WAIT_ABANDONED when its holder ended without
// freeing it (so that anybody could take a cache still in use).
DWORD LockSeenFromAnotherThread(uint32_t uAppId);

} // namespace cachetest
