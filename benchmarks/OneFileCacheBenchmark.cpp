// Figures of the one-file cache, each beside a baseline measured in the same run:
//
//  1. Read-through: 64 KiB sequential reads of a fully cached file (one extent of the asked
//     size) beside plain ReadFile calls over the same bytes of the cache file; and the time of
//     one 64 KiB read at the start and at the end of that extent.
//  2. Fill: a cold fill from the project's content server on loopback (zlib chunks, packed by
//     the server before) beside inflating the same chunks and writing the bytes with WriteFile,
//     the two taking turns for TAVON_BENCH_ROUNDS rounds (default 3) at each size asked for.
//  3. Steady fill with eviction at two cache sizes: bytes written to the cache file per byte
//     stored, for pieces of one compression block added round a set of files twice the size
//     of the cache.
//
//   OneFileCacheBenchmark [MB read through, default 256] [MB fill, default 32, or a list: 16,64]
//                         [MB of the larger steady-fill cache, default 256]
//                         [MB of the smaller steady-fill cache, default 64]
//   A size of 0 leaves its figure out.
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "MorvaneProto/Client/Src/ContentServerConnection.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"
#include "Peer/ContentServerPeer.h"
#include "Support/ContentBuilder.h"
#include "Support/FixedTicketSource.h"
#include "Support/RecordBuilders.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>


namespace {

const uint32_t C = 0x8000;
const uint32_t B = 0x2000;
const uint32_t cuRead = 0x10000;

double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> vec)
{
    std::sort(vec.begin(), vec.end());
    return vec.empty() ? 0 : vec[vec.size() / 2];
}

// Text-like bytes, about 3 to 1 under zlib.
std::string Compressible(uint32_t uSize, uint32_t uSeed)
{
    static const char* const aszWords[] = {"texture", "model", "level", "sound", "script", "map", "entity",
                                           "shader", "sprite", "config", "material", "vertex", "light"};
    std::string s;
    s.reserve(uSize);
    while (s.size() < uSize)
    {
        uSeed = uSeed * 1103515245u + 12345u;
        s += aszWords[(uSeed >> 16) % 13];
        s += ' ';
        s += std::to_string((uSeed >> 8) % 1000);
        s += (uSeed & 7) == 0 ? '\n' : ' ';
    }
    s.resize(uSize);
    return s;
}

// The content server on loopback, serving what a builder holds.
class CServer
{
public:
    explicit CServer(uint32_t uAppId) : m_uAppId(uAppId), m_Content(uAppId, 1)
    {
        common::SetSocketTimeoutMs(60000);
        Zarn::CContentServerConnection::DisableEndlessReadRetry();
        m_Peer.Start();
        m_Peer.SetCompressed(true);
        m_sTicket = testtickets::IssueLoopbackTicket(m_Peer, uAppId);
    }
    ~CServer() { m_Peer.Stop(); }

    void Publish()
    {
        m_Content.SetFingerPrint(0x5EED);
        m_Peer.SetManifest(m_Content.BuildManifest(), 0x5EED);
        m_Peer.SetChecksumTable(m_Content.BuildChecksumTable());
        m_Peer.SetFiles(m_Content.GetFileContents());
    }

    Zarn::CCacheOneFileFixedBlock::TEnvironment Environment(Zarn::ICacheStorage* pStorage)
    {
        Zarn::CCacheOneFileFixedBlock::TEnvironment Env;
        Env.pStorage = pStorage;
        const std::string sTicket = m_sTicket;
        Env.fnConnect = [sTicket](const std::string& sUser, uint32_t uAppId, uint32_t uVersion, HANDLE hAbortEvent) {
            CThreadSafeRefCountedPtr<Zarn::IContentTicketSource> pTickets(
                new testtickets::CFixedTicketSource(sTicket, "alice"));
            return std::unique_ptr<Zarn::CContentServerConnection>(
                new Zarn::CContentServerConnection(pTickets, sUser, uAppId, uVersion, hAbortEvent));
        };
        return Env;
    }

    uint32_t m_uAppId;
    testcontent::CContentBuilder m_Content;
    tavonpeer::CContentServerPeer m_Peer;
    std::string m_sTicket;
};

// A cache file that keeps nothing and counts what is written to it.
class CCountingStorage : public Zarn::ICacheStorage
{
public:
    class CFile : public Zarn::ICacheFile
    {
    public:
        explicit CFile(uint64_t* pu64Written) : m_pu64Written(pu64Written), m_u64Position(0) {}
        uint32_t Read(void*, uint32_t) override { return 0; }
        uint32_t Write(const void*, uint32_t uLen) override
        {
            *m_pu64Written += uLen;
            m_u64Position += uLen;
            return uLen;
        }
        bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override
        {
            m_u64Position = (eOrigin == eFromStart ? 0 : m_u64Position) + static_cast<int64_t>(nDistance);
            return true;
        }
        uint64_t GetPosition() const override { return m_u64Position; }
        bool Flush() override { return true; }
        bool SetEndOfFile() override { return true; }
        bool HasError() const override { return false; }
        bool Close() override { return true; }

    private:
        uint64_t* m_pu64Written;
        uint64_t m_u64Position;
    };

    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sPath, EOpenMode) override
    {
        m_setFiles.insert(sPath);
        return std::unique_ptr<Zarn::ICacheFile>(new CFile(&m_u64Written));
    }
    EPathKind GetPathKind(const std::string& sPath) override
    {
        return m_setFiles.count(sPath) != 0 ? eRegularFile : eMissing;
    }
    bool RemoveFile(const std::string& sFolder, const std::string& sName) override
    {
        return m_setFiles.erase(sFolder + "\\" + sName) != 0;
    }

    uint64_t m_u64Written = 0;
    std::set<std::string> m_setFiles;
};

// The system's files, except that reads can be told to move nothing and report every byte
// read: the time of a pass then is the cache's own work, without the system's read.
class CSkippingStorage : public Zarn::ICacheStorage
{
public:
    class CFile : public Zarn::ICacheFile
    {
    public:
        CFile(std::unique_ptr<Zarn::ICacheFile> pFile, const bool* pbSkip) : m_pFile(std::move(pFile)), m_pbSkip(pbSkip)
        {
        }
        // While reads are skipped the position is only counted, so that no seek reaches the
        // system either.
        uint32_t Read(void* pBuf, uint32_t uLen) override
        {
            if (!*m_pbSkip)
                return m_pFile->Read(pBuf, uLen);
            m_u64Skipped += uLen;
            return uLen;
        }
        uint32_t Write(const void* pBuf, uint32_t uLen) override { return m_pFile->Write(pBuf, uLen); }
        bool Seek(int32_t nDistance, ESeekOrigin eOrigin) override
        {
            if (!*m_pbSkip)
                return m_pFile->Seek(nDistance, eOrigin);
            m_u64Skipped = (eOrigin == eFromStart ? 0 : m_u64Skipped) + static_cast<int64_t>(nDistance);
            return true;
        }
        bool SeekTo(uint64_t u64Position) override
        {
            if (!*m_pbSkip)
                return m_pFile->SeekTo(u64Position);
            m_u64Skipped = u64Position;
            return true;
        }
        uint64_t GetPosition() const override { return *m_pbSkip ? m_u64Skipped : m_pFile->GetPosition(); }
        bool Flush() override { return m_pFile->Flush(); }
        bool SetEndOfFile() override { return m_pFile->SetEndOfFile(); }
        bool HasError() const override { return m_pFile->HasError(); }
        void ClearError() override { m_pFile->ClearError(); }
        bool Close() override { return m_pFile->Close(); }

    private:
        std::unique_ptr<Zarn::ICacheFile> m_pFile;
        const bool* m_pbSkip;
        uint64_t m_u64Skipped = 0;
    };

    std::unique_ptr<Zarn::ICacheFile> Open(const std::string& sPath, EOpenMode eMode) override
    {
        std::unique_ptr<Zarn::ICacheFile> pFile = System().Open(sPath, eMode);
        if (!pFile)
            return pFile;
        return std::unique_ptr<Zarn::ICacheFile>(new CFile(std::move(pFile), &m_bSkipReads));
    }
    EPathKind GetPathKind(const std::string& sPath) override { return System().GetPathKind(sPath); }
    bool RemoveFile(const std::string& sFolder, const std::string& sName) override
    {
        return System().RemoveFile(sFolder, sName);
    }
    bool GetCreationTime(const std::string& sPath, uint32_t* puTime) override
    {
        return System().GetCreationTime(sPath, puTime);
    }

    bool m_bSkipReads = false;
};

std::string TempFolder(const char* szName)
{
    char szTemp[MAX_PATH];
    GetTempPathA(MAX_PATH, szTemp);
    std::string s = std::string(szTemp) + szName + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(s.c_str(), nullptr);
    // A cache left by an earlier run would be opened instead of made.
    DeleteFileA((s + "\\zcache.zcf").c_str());
    return s;
}

void RemoveFolder(const std::string& sDir)
{
    DeleteFileA((sDir + "\\zcache.zcf").c_str());
    DeleteFileA((sDir + "\\plain.bin").c_str());
    RemoveDirectoryA(sDir.c_str());
}

uint32_t SizeFor(uint32_t uDataBytes)
{
    // Room for the data, its metadata and a small tree.
    return uDataBytes / B * (40 + B) + 0x100000;
}

void ReadThrough(uint32_t uMB)
{
    const uint32_t uFile = uMB * 1024 * 1024;
    CServer Server(3900000001u);
    const std::string sFile = Compressible(uFile, 1);
    Server.m_Content.AddFile("big.bin", sFile);
    Server.Publish();
    const std::string sDir = TempFolder("onefile-bench-read");
    {
        Zarn::CCacheOneFileFixedBlock Cache(sDir.c_str(), SizeFor(uFile), B, Server.m_uAppId, 1, "alice", nullptr, true,
                                            Server.Environment(nullptr));
        for (uint32_t uOffset = 0; uOffset < uFile; uOffset += 16 * C)
            Cache.AddToCache("big.bin", uOffset, std::min(16 * C, uFile - uOffset),
                             reinterpret_cast<const uint8_t*>(sFile.data()) + uOffset);
    }
    std::unique_ptr<Zarn::CCacheOneFileFixedBlock> pCache(new Zarn::CCacheOneFileFixedBlock(
        sDir.c_str(), Server.m_uAppId, 1, "alice", nullptr, true, Server.Environment(nullptr)));
    Zarn::CCacheOneFileFixedBlock& Cache = *pCache;
    std::vector<uint8_t> vecBuf(cuRead);
    uint32_t uRead = 0;
    uint32_t uUncached = 0;
    // One pass first, so both kinds of pass find the file in the system's cache.
    for (uint32_t uOffset = 0; uOffset < uFile; uOffset += cuRead)
        Cache.Read("big.bin", uOffset, cuRead, vecBuf.data(), &uRead, &uUncached);
    // The two kinds of pass take turns and each figure is the median of its passes, so that a
    // moment of load on a shared machine does not decide the ratio.
    const char* szPasses = std::getenv("TAVON_BENCH_PASSES");
    const int cnPasses = szPasses && std::atoi(szPasses) > 0 ? std::atoi(szPasses) : 5;
    std::vector<double> vecCache;
    std::vector<double> vecPlain;
    // The plain passes read the same bytes: the extent's blocks, from the data start on.
    Zarn::ICache::TCacheStatus Status;
    Cache.GetCacheStatus(&Status);
    const std::string sManifest = Server.m_Content.BuildManifest();
    const Zarn::CCacheFileFixedFsTree Tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));
    LARGE_INTEGER liDataStart;
    liDataStart.QuadPart = static_cast<LONGLONG>(
        Zarn::CCacheOneFileFixedBlock::CalculateDataStart(Status.u32MaxEntries, Tree.GetImageSize()));
    HANDLE hFile = CreateFileA((sDir + "\\zcache.zcf").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    double dStart = 0;
    for (int nPass = 0; nPass < cnPasses; ++nPass)
    {
        dStart = Now();
        uint64_t u64Bytes = 0;
        for (uint32_t uOffset = 0; uOffset < uFile; uOffset += cuRead)
        {
            Cache.Read("big.bin", uOffset, cuRead, vecBuf.data(), &uRead, &uUncached);
            u64Bytes += uRead;
        }
        vecCache.push_back(static_cast<double>(u64Bytes) / (Now() - dStart) / 1e6);

        SetFilePointerEx(hFile, liDataStart, nullptr, FILE_BEGIN);
        dStart = Now();
        u64Bytes = 0;
        for (uint32_t uOffset = 0; uOffset < uFile; uOffset += cuRead)
        {
            DWORD dwRead = 0;
            ReadFile(hFile, vecBuf.data(), cuRead, &dwRead, nullptr);
            u64Bytes += dwRead;
        }
        vecPlain.push_back(static_cast<double>(u64Bytes) / (Now() - dStart) / 1e6);
    }
    CloseHandle(hFile);
    const double dCache = Median(vecCache);
    const double dPlain = Median(vecPlain);

    const int nReps = 200;
    dStart = Now();
    for (int n = 0; n < nReps; ++n)
        Cache.Read("big.bin", 0, cuRead, vecBuf.data(), &uRead, &uUncached);
    const double dFirst = (Now() - dStart) / nReps * 1e6;
    dStart = Now();
    for (int n = 0; n < nReps; ++n)
        Cache.Read("big.bin", uFile - cuRead, cuRead, vecBuf.data(), &uRead, &uUncached);
    const double dLast = (Now() - dStart) / nReps * 1e6;
    if (uRead != cuRead || uUncached != 0)
        printf("  (the read at the end delivered %u bytes, %u from the server)\n", uRead, uUncached);
    pCache.reset();

    // The same passes once more with the system's reads left out: what remains is the cache's
    // own work (look-ups, locks, logging checks), beside the plain read of the same bytes.
    CSkippingStorage Skipping;
    std::vector<double> vecOwn;
    std::vector<double> vecOwnAfterRead;
    std::vector<double> vecPlainAlone;
    {
        Zarn::CCacheOneFileFixedBlock Own(sDir.c_str(), Server.m_uAppId, 1, "alice", nullptr, true,
                                          Server.Environment(&Skipping));
        Skipping.m_bSkipReads = true;
        // More passes of this kind alone make a profile of the cache's own work.
        const char* szOwnPasses = std::getenv("TAVON_BENCH_OWN_PASSES");
        const int nOwnPasses = szOwnPasses && std::atoi(szOwnPasses) > 0 ? std::atoi(szOwnPasses) : cnPasses;
        for (int nPass = 0; nPass < nOwnPasses; ++nPass)
        {
            dStart = Now();
            for (uint32_t uOffset = 0; uOffset < uFile; uOffset += cuRead)
                Own.Read("big.bin", uOffset, cuRead, vecBuf.data(), &uRead, &uUncached);
            vecOwn.push_back((Now() - dStart) / (uFile / cuRead) * 1e6);
        }
        // The same work where it really runs: each right after a plain read of its bytes, whose
        // copy of 64 KiB leaves the processor's caches cold for it. Beside the plain reads alone.
        HANDLE hPlain = CreateFileA((sDir + "\\zcache.zcf").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
        for (int nPass = 0; nPass < cnPasses; ++nPass)
        {
            for (int nKind = 0; nKind < 2; ++nKind)
            {
                SetFilePointerEx(hPlain, liDataStart, nullptr, FILE_BEGIN);
                dStart = Now();
                for (uint32_t uOffset = 0; uOffset < uFile; uOffset += cuRead)
                {
                    DWORD dwRead = 0;
                    ReadFile(hPlain, vecBuf.data(), cuRead, &dwRead, nullptr);
                    if (nKind == 0)
                        Own.Read("big.bin", uOffset, cuRead, vecBuf.data(), &uRead, &uUncached);
                }
                (nKind == 0 ? vecOwnAfterRead : vecPlainAlone).push_back((Now() - dStart) / (uFile / cuRead) * 1e6);
            }
        }
        CloseHandle(hPlain);
        Skipping.m_bSkipReads = false;
    }

    printf("read-through: %u MB cached in one extent, 64 KiB sequential reads (median of %d passes)\n", uMB, cnPasses);
    printf("  through the cache           %8.1f MB/s\n", dCache);
    printf("  plain ReadFile              %8.1f MB/s\n", dPlain);
    printf("  cache / ReadFile            %8.2f\n", dCache / dPlain);
    printf("  per 64 KiB read: plain ReadFile %6.2f us, through the cache %6.2f us, the cache's own work %6.2f us\n",
           cuRead / dPlain, cuRead / dCache, Median(vecOwn));
    printf("  the cache's own work right after each plain read %6.2f us (plain reads alone %6.2f us)\n",
           Median(vecOwnAfterRead) - Median(vecPlainAlone), Median(vecPlainAlone));
    printf("  one read at the extent's start %8.1f us, at its end %8.1f us (end / start %.1f)\n", dFirst, dLast,
           dLast / dFirst);
    RemoveFolder(sDir);
}

// The fill and its baseline take turns, round after round, so that both meet the same load;
// the best of each stands for a quiet machine, and the median of the rounds' own ratios shows
// what a loaded one gives. Beside them the fill's parts alone: the server's 1 MB replies
// fetched and inflated with nothing stored, and the same bytes stored in 64 KiB pieces with
// nothing fetched.
void Fill(uint32_t uMB, int nRounds)
{
    const uint32_t uFile = uMB * 1024 * 1024;
    CServer Server(3900000002u);
    const std::string sFile = Compressible(uFile, 2);
    Server.m_Content.AddFile("fill.bin", sFile);
    Server.Publish();
    const std::string sDir = TempFolder("onefile-bench-fill");
    uint32_t uFileId = 0;
    Server.m_Content.GetFileId("fill.bin", uFileId);
    std::vector<uint8_t> vecBuf(cuRead);
    {
        // The peer packs a block on its first read, where a content server keeps its content
        // packed: one pass straight from the server first, so the figure holds no packing.
        const std::unique_ptr<Zarn::CContentServerConnection> pConnection =
            Server.Environment(nullptr).fnConnect("alice", Server.m_uAppId, 1, nullptr);
        std::vector<uint8_t> vecWhole(16 * C);
        uint32_t uRead = 0;
        for (uint32_t uOffset = 0; uOffset < uFile; uOffset += 16 * C)
            pConnection->Read(uFileId, vecWhole.data(), uOffset, std::min(16 * C, uFile - uOffset), &uRead);
    }
    std::vector<std::string> vecChunks;
    for (uint32_t uOffset = 0; uOffset < uFile; uOffset += C)
    {
        uLongf ulSize = compressBound(C);
        std::string sPacked(ulSize, '\0');
        compress2(reinterpret_cast<Bytef*>(&sPacked[0]), &ulSize, reinterpret_cast<const Bytef*>(sFile.data() + uOffset), C,
                  Z_DEFAULT_COMPRESSION);
        sPacked.resize(ulSize);
        vecChunks.push_back(sPacked);
    }

    std::vector<double> vecFill, vecBaseline, vecRatio, vecFetch, vecStore;
    for (int nRound = 0; nRound < nRounds; ++nRound)
    {
        DeleteFileA((sDir + "\\zcache.zcf").c_str());
        {
            Zarn::CCacheOneFileFixedBlock Cache(sDir.c_str(), SizeFor(uFile), B, Server.m_uAppId, 1, "alice", nullptr,
                                                true, Server.Environment(nullptr));
            uint32_t uRead = 0;
            uint32_t uUncached = 0;
            const double dStart = Now();
            for (uint32_t uOffset = 0; uOffset < uFile; uOffset += cuRead)
                Cache.Read("fill.bin", uOffset, cuRead, vecBuf.data(), &uRead, &uUncached);
            vecFill.push_back(uFile / (Now() - dStart) / 1e6);
        }

        HANDLE hFile = CreateFileA((sDir + "\\plain.bin").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        std::vector<uint8_t> vecBlock(C);
        double dStart = Now();
        for (const std::string& sChunk : vecChunks)
        {
            uLongf ulOut = C;
            uncompress(vecBlock.data(), &ulOut, reinterpret_cast<const Bytef*>(sChunk.data()),
                       static_cast<uLong>(sChunk.size()));
            DWORD dwWritten = 0;
            WriteFile(hFile, vecBlock.data(), static_cast<DWORD>(ulOut), &dwWritten, nullptr);
        }
        FlushFileBuffers(hFile);
        vecBaseline.push_back(uFile / (Now() - dStart) / 1e6);
        CloseHandle(hFile);
        vecRatio.push_back(vecFill.back() / vecBaseline.back());

        {
            const std::unique_ptr<Zarn::CContentServerConnection> pConnection =
                Server.Environment(nullptr).fnConnect("alice", Server.m_uAppId, 1, nullptr);
            std::vector<uint8_t> vecWhole(32 * C);
            uint32_t uRead = 0;
            dStart = Now();
            for (uint32_t uOffset = 0; uOffset < uFile; uOffset += 32 * C)
                pConnection->Read(uFileId, vecWhole.data(), uOffset, std::min(32 * C, uFile - uOffset), &uRead);
            vecFetch.push_back(uFile / (Now() - dStart) / 1e6);
        }
        DeleteFileA((sDir + "\\zcache.zcf").c_str());
        {
            Zarn::CCacheOneFileFixedBlock Cache(sDir.c_str(), SizeFor(uFile), B, Server.m_uAppId, 1, "alice", nullptr,
                                                true, Server.Environment(nullptr));
            dStart = Now();
            for (uint32_t uOffset = 0; uOffset < uFile; uOffset += cuRead)
                Cache.AddToCache("fill.bin", uOffset, std::min(cuRead, uFile - uOffset),
                                 reinterpret_cast<const uint8_t*>(sFile.data()) + uOffset);
            vecStore.push_back(uFile / (Now() - dStart) / 1e6);
        }
    }

    const double dFill = *std::max_element(vecFill.begin(), vecFill.end());
    const double dBaseline = *std::max_element(vecBaseline.begin(), vecBaseline.end());
    printf("fill: %u MB from the content server on loopback, 64 KiB reads of an empty cache, best of %d\n", uMB,
           nRounds);
    printf("  cold fill through the cache %8.1f MB/s\n", dFill);
    printf("  inflate and WriteFile       %8.1f MB/s\n", dBaseline);
    printf("  fetch alone (1 MB replies)  %8.1f MB/s\n", *std::max_element(vecFetch.begin(), vecFetch.end()));
    printf("  store alone (64 KiB adds)   %8.1f MB/s\n", *std::max_element(vecStore.begin(), vecStore.end()));
    printf("  fill / baseline             %8.2f best, %.2f median of the rounds\n", dFill / dBaseline,
           Median(vecRatio));
    RemoveFolder(sDir);
}

void SteadyFill(uint32_t uCacheMB)
{
    const uint32_t uCache = uCacheMB * 1024 * 1024;
    CServer Server(3900000003u);
    // Eight files, together twice the cache.
    const uint32_t uFileSize = uCache / 4;
    const std::string sBytes(uFileSize, 'x');
    for (int n = 0; n < 8; ++n)
        Server.m_Content.AddFile("f" + std::to_string(n) + ".bin", sBytes);
    Server.Publish();
    CCountingStorage Storage;
    Zarn::CCacheOneFileFixedBlock Cache("C:\\steady", uCache, B, Server.m_uAppId, 1, "alice", nullptr, true,
                                        Server.Environment(&Storage));
    const uint64_t u64Before = Storage.m_u64Written;
    uint64_t u64Stored = 0;
    const double dStart = Now();
    for (int nRound = 0; nRound < 2; ++nRound)
    {
        for (int n = 0; n < 8; ++n)
        {
            const std::string sPath = "f" + std::to_string(n) + ".bin";
            for (uint32_t uOffset = 0; uOffset < uFileSize; uOffset += C)
            {
                Cache.AddToCache(sPath.c_str(), uOffset, C, reinterpret_cast<const uint8_t*>(sBytes.data()));
                u64Stored += C;
            }
        }
    }
    const double dSeconds = Now() - dStart;
    const double dPerByte = static_cast<double>(Storage.m_u64Written - u64Before) / static_cast<double>(u64Stored);
    {
        Zarn::ICache::TCacheStatus Status;
        Cache.GetCacheStatus(&Status);
        printf("steady fill: %u MB cache (%u blocks), pieces of 32 KiB round files twice its size\n", uCacheMB,
               Status.u32MaxEntries);
    }
    printf("  bytes written per byte stored %6.3f\n", dPerByte);
    printf("  adds per second               %8.0f\n", static_cast<double>(u64Stored / C) / dSeconds);
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t uReadMB = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 256;
    // Fill sizes may be a list, "16,64,256".
    std::vector<uint32_t> vecFillMB;
    for (const char* sz = argc > 2 ? argv[2] : "32"; *sz != '\0';)
    {
        char* pEnd = nullptr;
        vecFillMB.push_back(static_cast<uint32_t>(strtoul(sz, &pEnd, 10)));
        sz = *pEnd == ',' ? pEnd + 1 : pEnd + strlen(pEnd);
    }
    const char* szRounds = std::getenv("TAVON_BENCH_ROUNDS");
    const int nRounds = szRounds && std::atoi(szRounds) > 0 ? std::atoi(szRounds) : 3;
    const uint32_t uLargeMB = argc > 3 ? static_cast<uint32_t>(strtoul(argv[3], nullptr, 10)) : 256;
    const uint32_t uSmallMB = argc > 4 ? static_cast<uint32_t>(strtoul(argv[4], nullptr, 10)) : 64;
    try
    {
        if (uReadMB != 0)
            ReadThrough(uReadMB);
        for (uint32_t uFillMB : vecFillMB)
            if (uFillMB != 0)
                Fill(uFillMB, nRounds);
        if (uSmallMB != 0)
            SteadyFill(uSmallMB);
        if (uLargeMB != 0)
            SteadyFill(uLargeMB);
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "OneFileCacheBenchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
