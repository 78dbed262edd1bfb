// Figures of the one-file cache's recovery work on a cache file on disk holding a few hundred
// MB, each beside a plain reference measured in the same run on the same bytes:
// - verify (the fix-up of a dirty file) against a sequential read of the cached bytes with
//   adler32 per compression block (aim: at least 0.8 of its speed);
// - resizing, grow and shrink by one block and by half, against a plain copy of the bytes that
//   stay (aim: at most 1.5 times its time);
// - the version change whose tree grows by k blocks, against N blocks.
//
//   CacheRecoveryBenchmark [MB of content, default 256, or a list: 64,128,256] [verify]
//   "verify" measures only the verify, taking turns with its references for
//   TAVON_BENCH_ROUNDS rounds (default 3) at each size.
#include "MorvaneProto/Client/Src/CacheOneFileFixedBlock.h"

#include "Common/Misc/MultiFieldBlob.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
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
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Run does the work for one content size: Publish builds two versions in memory, a loopback server
// in the same process serves them, and AddToCache fills a cache file in the temporary folder with
// FillChunk's bytes. The measurements then use that one file in turn: the verify rounds, four
// resizes and the change to version 2, each starting from the state the last one left. A cache
// object lives in its own braces, so it is destroyed before SequentialVerify, MarkDirty or
// PlainCopy opens the file directly.
const uint32_t C = 0x8000;
const uint32_t B = 0x2000;
const uint32_t cuAppId = 3900000099u;
// A file is 4,096 blocks of B. Its size has to stay a multiple of cuChunk (1 MB), as the fill and
// the sequential read step by whole chunks.
const uint32_t cuFileSize = 32 * 1024 * 1024;
const uint32_t cuChunk = 32 * C;

// Seconds from an arbitrary start, so only the difference between two calls means anything.
double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Bytes of file i at [uOffset, uOffset + uLen), the same whenever asked.
void FillChunk(uint32_t uFile, uint32_t uOffset, std::vector<uint8_t>& vecOut, uint32_t uLen)
{
    vecOut.resize(uLen);
    for (uint32_t u = 0; u < uLen; ++u)
    {
        // The byte depends on the file and the absolute offset, not on where the call began, so
        // Publish can make a file whole and Run can make it again in 1 MB pieces. The products
        // wrap at 32 bits by design of unsigned arithmetic.
        const uint32_t x = (uOffset + u) * 2654435761u + uFile * 40503u;
        vecOut[u] = static_cast<uint8_t>((x >> 13) ^ (x >> 24));
    }
}

// What the server is given for one version, and the size of the tree its manifest makes, from
// which Run works out where the cache's blocks begin.
struct TVersion
{
    std::string sManifest;
    std::string sTable;
    uint32_t uFingerprint;
    uint32_t uTreeSize;
};

TVersion Publish(uint32_t uVersion, uint32_t uFiles, uint32_t uExtraFiles)
{
    testcontent::CContentBuilder Builder(cuAppId, uVersion);
    Builder.SetFingerPrint(0xBE000000u + uVersion);
    std::vector<uint8_t> vecFile;
    for (uint32_t i = 0; i < uFiles; ++i)
    {
        FillChunk(i, 0, vecFile, cuFileSize);
        Builder.AddFile("data\\file" + std::to_string(100 + i) + ".bin", std::string(vecFile.begin(), vecFile.end()));
    }
    // One-byte files with long names add next to nothing to the content but lengthen the manifest,
    // and with it the tree.
    for (uint32_t i = 0; i < uExtraFiles; ++i)
        Builder.AddFile("more\\an-added-file-with-a-long-name-" + std::to_string(i) + ".txt", "x");
    TVersion Version;
    Version.sManifest = Builder.BuildManifest();
    Version.sTable = Builder.BuildChecksumTable();
    // Must stay the same sum as the builder got above, since Serve hands this one to the server
    // beside the manifest.
    Version.uFingerprint = 0xBE000000u + uVersion;
    Zarn::CCacheFileFixedFsTree Tree(Version.sManifest.data(), static_cast<uint32_t>(Version.sManifest.size()));
    Version.uTreeSize = Tree.GetImageSize();
    return Version;
}

void MarkDirty(const std::string& sFolder)
{
    std::unique_ptr<Zarn::ICacheFile> pFile =
        Zarn::ICacheStorage::System().Open(Zarn::GetCacheFilePath(sFolder.c_str()), Zarn::ICacheStorage::eOpenUpdate);
    Zarn::CCacheDescBlock Desc(pFile.get());
    Desc.SetDirty();
    // The block was taken through this same open file, so the position goes back to the start
    // before the block is written over itself.
    Zarn::SeekCacheFile(pFile.get(), 0);
    Desc.Serialize(pFile.get());
    pFile->Close();
}

// Sorts a copy, so the caller's rounds keep their order, which the per-round ratios in Run rely
// on. The vector must not be empty; of four values it gives the third.
double Median(std::vector<double> vec)
{
    std::sort(vec.begin(), vec.end());
    return vec[vec.size() / 2];
}

// Reads uBytes from the data start in chunks with adler32 per compression block.
double SequentialVerify(const std::string& sFolder, uint64_t u64DataStart, uint64_t u64Bytes)
{
    std::unique_ptr<Zarn::ICacheFile> pFile =
        Zarn::ICacheStorage::System().Open(Zarn::GetCacheFilePath(sFolder.c_str()), Zarn::ICacheStorage::eOpenRead);
    std::vector<uint8_t> vecBuf(cuChunk);
    const double dStart = Now();
    Zarn::SeekCacheFile(pFile.get(), u64DataStart);
    uint32_t uSum = 0;
    for (uint64_t u = 0; u < u64Bytes; u += cuChunk)
    {
        pFile->Read(vecBuf.data(), cuChunk);
        for (uint32_t o = 0; o < cuChunk; o += C)
            uSum ^= static_cast<uint32_t>(adler32(0L, vecBuf.data() + o, C));
    }
    const double dTime = Now() - dStart;
    // Uses the sum, so that the compiler cannot drop the checksums as work without effect.
    if (uSum == 0x12345678)
        printf(" ");
    return dTime;
}

// Reads uBytes of blocks and writes them elsewhere in the same file: what moving them costs.
double PlainCopy(const std::string& sFolder, uint64_t u64From, uint64_t u64To, uint64_t u64Bytes)
{
    std::unique_ptr<Zarn::ICacheFile> pFile =
        Zarn::ICacheStorage::System().Open(Zarn::GetCacheFilePath(sFolder.c_str()), Zarn::ICacheStorage::eOpenUpdate);
    std::vector<uint8_t> vecBuf(B);
    const double dStart = Now();
    // Run passes a target 4,096 bytes above the source, so a write covers the first half of the
    // block read next. The cost is that of a copy, but the bytes in the file are not preserved.
    for (uint64_t u = 0; u < u64Bytes; u += B)
    {
        Zarn::SeekCacheFile(pFile.get(), u64From + u);
        pFile->Read(vecBuf.data(), B);
        Zarn::SeekCacheFile(pFile.get(), u64To + u);
        pFile->Write(vecBuf.data(), B);
    }
    pFile->Flush();
    return Now() - dStart;
}


void Run(uint32_t uMB, bool bVerifyOnly, int cnRounds)
{
    // Whole files of 32 MB, rounded down but at least one: 100 gives 3 files (96 MB), 10 gives 1
    // (32 MB).
    const uint32_t uFiles = uMB / 32 > 0 ? uMB / 32 : 1;

    printf("publishing %u MB in %u files...\n", uFiles * 32, uFiles);
    const TVersion First = Publish(1, uFiles, 0);
    const TVersion Second = Publish(2, uFiles, 200);

    tavonpeer::CContentServerPeer Peer;
    Peer.Start();
    const std::string sTicket = testtickets::IssueLoopbackTicket(Peer, cuAppId);
    // Manifest, fingerprint and checksum table belong to one version and are switched together.
    auto Serve = [&](const TVersion& Version) {
        Peer.SetManifest(Version.sManifest, Version.uFingerprint);
        Peer.SetChecksumTable(Version.sTable);
    };
    Zarn::CCacheOneFileFixedBlock::TEnvironment Env;
    // Holds its own copy of the ticket and makes a new ticket source and connection at each call;
    // the caller owns the connection.
    Env.fnConnect = [sTicket](const std::string& sUser, uint32_t uApp, uint32_t uVersion, HANDLE hAbortEvent) {
        CThreadSafeRefCountedPtr<Zarn::IContentTicketSource> pTickets(
            new testtickets::CFixedTicketSource(sTicket, "bench"));
        return std::unique_ptr<Zarn::CContentServerConnection>(
            new Zarn::CContentServerConnection(pTickets, sUser, uApp, uVersion, hAbortEvent));
    };

    char szTemp[MAX_PATH];
    GetTempPathA(MAX_PATH, szTemp);
    const std::string sFolder = std::string(szTemp) + "TavonCacheRecoveryBench" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(sFolder.c_str(), nullptr);

    // One block for each 8 KB of content and 64 to spare: 256 MB is 8 files, so 8 * 4,096 + 64 =
    // 32,832 blocks.
    const uint32_t N = uFiles * (cuFileSize / B) + 64;
    // The size that holds exactly N blocks behind the metadata. It is cast to 32 bits, so the
    // layout has to stay below 4 GB, also after the growth by half further down.
    const uint32_t S = static_cast<uint32_t>(Zarn::CCacheFileLayout::CalculateDataStart(N, First.uTreeSize) +
                                             static_cast<uint64_t>(N) * B);
    Serve(First);
    printf("filling a cache of %u blocks...\n", N);
    {
        Zarn::CCacheOneFileFixedBlock Cache(sFolder.c_str(), S, B, cuAppId, 1, "bench", nullptr, true, Env);
        std::vector<uint8_t> vecChunk;
        for (uint32_t i = 0; i < uFiles; ++i)
        {
            const std::string sPath = "data\\file" + std::to_string(100 + i) + ".bin";
            for (uint32_t o = 0; o < cuFileSize; o += cuChunk)
            {
                // Makes the bytes Publish put into the version, so the blocks agree with its
                // checksum table; nothing is fetched for them from the server.
                FillChunk(i, o, vecChunk, cuChunk);
                Cache.AddToCache(sPath.c_str(), o, cuChunk, vecChunk.data());
            }
        }
    }
    const uint64_t u64Cached = static_cast<uint64_t>(uFiles) * cuFileSize;
    const uint64_t u64DataStart = Zarn::CCacheFileLayout::CalculateDataStart(N, First.uTreeSize);

    // Verify. The three measurements take turns, and each figure is the median of its rounds,
    // so that a moment of load on a shared machine does not decide the ratio.
    std::vector<double> vecSequential;
    std::vector<double> vecVerify;
    std::vector<double> vecOpenClose;
    for (int nRound = 0; nRound < cnRounds; ++nRound)
    {
        vecSequential.push_back(SequentialVerify(sFolder, u64DataStart, u64Cached));
        // Comes directly before the timed open, because the mark is what makes that open do the
        // fix-up.
        MarkDirty(sFolder);
        double dStart = Now();
        {
            // Constructor and destructor both fall inside the measured time, as the braces end
            // before the clock is read.
            Zarn::CCacheOneFileFixedBlock Cache(sFolder.c_str(), cuAppId, 1, "bench", nullptr, true, Env);
        }
        vecVerify.push_back(Now() - dStart);
        // What opening and closing cost without the fix-up (connection, manifest, metadata).
        dStart = Now();
        {
            Zarn::CCacheOneFileFixedBlock Cache(sFolder.c_str(), cuAppId, 1, "bench", nullptr, true, Env);
        }
        vecOpenClose.push_back(Now() - dStart);
    }
    const double dSequential = Median(vecSequential);
    const double dVerify = Median(vecVerify);
    const double dOpenClose = Median(vecOpenClose);
    const double dMB = static_cast<double>(u64Cached) / 1048576.0;
    printf("verify of a dirty file:   %8.1f MB/s (%.3f s, median of %d)\n", dMB / dVerify, dVerify, cnRounds);
    printf("sequential read + adler32:%8.1f MB/s (%.3f s)\n", dMB / dSequential, dSequential);
    printf("clean open and close:     %.3f s\n", dOpenClose);
    // Speed is the inverse of time over the same bytes, so the sequential time goes on top. With
    // 0.4 s sequential, 0.6 s verify and 0.1 s open and close, the figures are 0.67 and 0.4 / 0.5
    // = 0.80. If the open and close took as long as the verify, the plain verify time is used,
    // which keeps the divisor above zero.
    printf("verify / sequential speed: %.2f, less the clean open and close %.2f (aim: at least 0.8)\n",
           dSequential / dVerify, dSequential / (dVerify > dOpenClose ? dVerify - dOpenClose : dVerify));
    std::vector<double> vecRatio;
    // Pairs the times of one round, which shared the same load on the machine.
    for (size_t u = 0; u < vecVerify.size(); ++u)
        vecRatio.push_back(vecSequential[u] / vecVerify[u]);
    std::sort(vecRatio.begin(), vecRatio.end());
    printf("  the rounds' own ratios from %.2f to %.2f\n", vecRatio.front(), vecRatio.back());
    if (bVerifyOnly)
    {
        // The next size in the list uses the same folder name, so this early way out has to clear
        // up as the end of Run does.
        DeleteFileA(Zarn::GetCacheFilePath(sFolder.c_str()).c_str());
        RemoveDirectoryA(sFolder.c_str());
        Peer.Stop();
        return;
    }

    // Resizing.
    struct TStep
    {
        const char* szWhat;
        int64_t n64Blocks;
    };
    uint32_t uBlocks = N;
    // The steps build on each other: the last takes half of what the growth by half left. From
    // 32,832 blocks they give 32,833, 32,832, 49,248 and 24,624.
    const TStep aSteps[] = {{"grow by one block", 1},
                            {"shrink by one block", -1},
                            {"grow by half", static_cast<int64_t>(N / 2)},
                            {"shrink by half", -static_cast<int64_t>((N + N / 2) / 2)}};
    for (const TStep& Step : aSteps)
    {
        const uint32_t uNew = static_cast<uint32_t>(static_cast<int64_t>(uBlocks) + Step.n64Blocks);
        const uint32_t uNewSize = static_cast<uint32_t>(Zarn::CCacheFileLayout::CalculateDataStart(uNew, First.uTreeSize) +
                                                        static_cast<uint64_t>(uNew) * B);
        // The bytes that stay: all the cached content, or what the new block count can hold if
        // that is less. At 24,624 blocks that is about 192 of 256 MB.
        const uint64_t u64Live = std::min<uint64_t>(u64Cached, static_cast<uint64_t>(uNew) * B);
        double dResize = 0;
        {
            Zarn::CCacheOneFileFixedBlock Cache(sFolder.c_str(), cuAppId, 1, "bench", nullptr, true, Env);
            // Started after the open, so only the resize is timed; the variable holds the start
            // time until the subtraction.
            dResize = Now();
            Cache.ResizeCache(uNewSize);
            dResize = Now() - dResize;
        }
        // The data start depends on the block count, so it is worked out again for the new one.
        const uint64_t u64Start = Zarn::CCacheFileLayout::CalculateDataStart(uNew, First.uTreeSize);
        const double dCopy = PlainCopy(sFolder, u64Start, u64Start + 4096, u64Live);
        printf("resize, %-20s %.2f s, plain copy of %.0f MB %.2f s: %.2f times (aim: at most 1.5)\n", Step.szWhat, dResize,
               static_cast<double>(u64Live) / 1048576.0, dCopy, dResize / dCopy);
        uBlocks = uNew;
    }

    // The version change whose tree grows.
    Serve(Second);
    Peer.SetPurgeReply(1, tavonpeer::Bytes{3});
    // Rounded up to whole blocks: a tree 1 byte larger counts as 1 block, 8,193 bytes larger as 2.
    // The second version only adds files, so the unsigned difference does not wrap.
    const uint32_t k = (Second.uTreeSize - First.uTreeSize + B - 1) / B;
    struct TNoRollover
    {
        static void Call(void*, const std::string&, uint32_t, uint32_t) {}
    };
    // A plain function pointer and a context, hence the static Call that does nothing. The cache
    // gets its address, so it is declared outside the cache's braces.
    Zarn::CCacheOneFileFixedBlock::TRolloverCallback Callback;
    Callback.m_pf = &TNoRollover::Call;
    Callback.m_pContext = nullptr;
    double dUpgrade = Now();
    {
        // Opens the same file as version 2 instead of 1, which sets off the change. The time
        // includes the connection and the close, and the cache has the block count of the last
        // resize, not N.
        Zarn::CCacheOneFileFixedBlock Cache(sFolder.c_str(), cuAppId, 2, "bench", &Callback, true, Env);
    }
    dUpgrade = Now() - dUpgrade;
    printf("version change, tree grows by %u blocks of %u: %.2f s\n", k, uBlocks, dUpgrade);

    DeleteFileA(Zarn::GetCacheFilePath(sFolder.c_str()).c_str());
    RemoveDirectoryA(sFolder.c_str());
    Peer.Stop();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<uint32_t> vecMB;
    // A comma leads to the next number and any other character ends the list, so "64,128MB" gives
    // 64 and 128. Text without digits gives 0, which the loop below skips.
    for (const char* sz = argc > 1 ? argv[1] : "256"; *sz != '\0';)
    {
        char* pEnd = nullptr;
        vecMB.push_back(static_cast<uint32_t>(strtoul(sz, &pEnd, 10)));
        sz = *pEnd == ',' ? pEnd + 1 : pEnd + strlen(pEnd);
    }
    const bool bVerifyOnly = argc > 2 && strcmp(argv[2], "verify") == 0;
    const char* szRounds = std::getenv("TAVON_BENCH_ROUNDS");
    // Zero, negative or non-numeric values fall back to 3, so there is at least one round for
    // Median and for the lowest and highest ratio.
    const int cnRounds = szRounds && std::atoi(szRounds) > 0 ? std::atoi(szRounds) : 3;
    common::SetSocketTimeoutMs(60000);
    Zarn::CContentServerConnection::DisableEndlessReadRetry();
    for (uint32_t uMB : vecMB)
    {
        if (uMB != 0)
            Run(uMB, bVerifyOnly, cnRounds);
    }
    return 0;
}
