/*
 * Serves one application, built in memory, from an in-process content server and gives test caches
 * what they need to connect to it. Added files go to the content builder and to a local copy; the
 * peer gets them when Publish hands over manifest, checksum table and contents, so files added
 * later need another Publish. Environment joins the chosen storage to a factory whose connections
 * present the ticket issued at construction.
 */
#include "CacheOneFileTestSupport.h"

#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"
#include "Support/FixedTicketSource.h"
#include "Support/RecordBuilders.h"

#include <windows.h>

#include <future>
#include <stdexcept>

namespace cachetest {

std::string PatternBytes(uint32_t uSize, uint32_t uSeed)
{
    std::string s(uSize, '\0');
    uint32_t x = uSeed * 2654435761u + 1;
    for (uint32_t u = 0; u < uSize; ++u)
    {
        x = x * 1103515245u + 12345u;
        // Bits from 16 up are taken because the low bits of such a generator repeat after a few
        // steps: the lowest merely alternates.
        s[u] = static_cast<char>((x >> 16) ^ u ^ (u >> 8));
    }
    return s;
}

COneFileServer::COneFileServer(uint32_t uAppId, uint32_t uAppVersion, uint32_t uCompressionBlkSize)
    : m_uAppId(uAppId), m_uAppVersion(uAppVersion),
      m_pContent(new testcontent::CContentBuilder(uAppId, uAppVersion, uCompressionBlkSize))
{
    // The limit is set outside this object and the destructor leaves it, so a test wanting a
    // shorter one sets it after building the server.
    common::SetSocketTimeoutMs(20000);
    Zarn::CContentServerConnection::DisableEndlessReadRetry();
    m_Peer.Start();
    m_Peer.SetCompressed(true);
    m_sTicketImage = testtickets::IssueLoopbackTicket(m_Peer, uAppId);
}

COneFileServer::~COneFileServer()
{
    m_Peer.Stop();
}

void COneFileServer::AddFile(const std::string& sPath, const std::string& sBytes, uint32_t uFlags)
{
    m_pContent->AddFile(sPath, sBytes, uFlags);
    // Path and bytes share an index in the two lists; FileBytes relies on that and returns the
    // first match.
    m_vecPaths.push_back(sPath);
    m_vecBytes.push_back(sBytes);
}

void COneFileServer::Publish(uint32_t uFingerprint)
{
    m_pContent->SetFingerPrint(uFingerprint);
    m_Peer.SetManifest(m_pContent->BuildManifest(), uFingerprint);
    m_Peer.SetChecksumTable(m_pContent->BuildChecksumTable());
    m_Peer.SetFiles(m_pContent->GetFileContents());
}

std::string COneFileServer::FileBytes(const std::string& sPath) const
{
    for (size_t u = 0; u < m_vecPaths.size(); ++u)
    {
        if (m_vecPaths[u] == sPath)
            return m_vecBytes[u];
    }
    throw std::invalid_argument("no such file: " + sPath);
}

Zarn::CCachePreLoader::TConnectionFactory COneFileServer::ConnectionFactory()
{
    const std::string sImage = m_sTicketImage;
    // The ticket image is captured by value, so the factory holds no pointer to this object.
    return [sImage](const std::string& sUser, uint32_t uAppId, uint32_t uVersionId, HANDLE hAbortEvent) {
        CThreadSafeRefCountedPtr<Zarn::IContentTicketSource> pTickets(
            new testtickets::CFixedTicketSource(sImage, "alice"));
        std::unique_ptr<Zarn::CContentServerConnection> pConnection(
            new Zarn::CContentServerConnection(pTickets, sUser, uAppId, uVersionId, hAbortEvent));
        pConnection->SetReadRetryPauseMs(1);
        return pConnection;
    };
}

Zarn::CCacheOneFileFixedBlock::TEnvironment COneFileServer::Environment(Zarn::ICacheStorage* pStorage)
{
    Zarn::CCacheOneFileFixedBlock::TEnvironment Env;
    Env.pStorage = pStorage;
    Env.fnConnect = ConnectionFactory();
    return Env;
}

size_t COneFileServer::FinishedReadRequests()
{
    size_t uReads = 0;
    for (const tavonpeer::SContentRecord& Record : m_Peer.Records())
    {
        for (const tavonpeer::Bytes& vecRequest : Record.vecRequests)
        {
            // The first byte tells the kind of request, 5 being a read; an empty request must be
            // ruled out before it is indexed.
            if (!vecRequest.empty() && vecRequest[0] == 5)
                ++uReads;
        }
    }
    return uReads;
}

TCacheFileReport TMemoryFolder::Check(const TCacheFileCheckOptions& Options) const
{
    // Through the file, so that a cache of several GiB is checked without a copy of it.
    CMemoryCacheStorage& Files = const_cast<CMemoryCacheStorage&>(Storage);
    std::unique_ptr<Zarn::ICacheFile> pFile = Files.Open(CacheFile(), Zarn::ICacheStorage::eOpenRead);
    if (!pFile)
    {
        TCacheFileReport Report;
        Report.vecProblems.push_back("no cache file");
        return Report;
    }
    return CheckCacheFile(pFile.get(), Storage.GetFileSize(CacheFile()), Options);
}

uint32_t UniqueOneFileAppId()
{
    static uint32_t s_uNext = 0;
    // Sixteen ids per process: process 1234 gets 3000019744 to 3000019759, and its seventeenth
    // call gets the first again.
    return 3000000000u + (GetCurrentProcessId() % 100000u) * 16u + (s_uNext++ % 16u);
}

DWORD LockSeenFromAnotherThread(uint32_t uAppId)
{
    // A mutex lets its owning thread in again, so asking on the caller's thread would hide the
    // caller's own lock; launch::async forces another thread.
    return std::async(std::launch::async, [uAppId] {
               HANDLE hMutex =
                   ::CreateMutexA(nullptr, FALSE, Zarn::CCacheAccessMutex::GetMutexName(uAppId).c_str());
               if (!hMutex)
                   return static_cast<DWORD>(WAIT_FAILED);
               const DWORD dwWait = ::WaitForSingleObject(hMutex, 0);
               // Both results make this thread the owner, so both must release, or the probe
               // itself would leave the mutex abandoned.
               if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED)
                   ::ReleaseMutex(hMutex);
               ::CloseHandle(hMutex);
               return dwWait;
           })
        .get();
}

} // namespace cachetest
