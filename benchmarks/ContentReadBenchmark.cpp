// Reads a few hundred MB of compressible content from the project's content server on
// loopback and prints the fill rate (MB/s of inflated bytes placed into the buffers) beside,
// measured in the same run, zlib inflate alone of the same chunks, a plain copy into the
// buffers, and the two together: the fill rate as a ratio of inflate alone.
//
//   ContentReadBenchmark [MB to read, default 256]
#include "MorvaneProto/Client/Src/ContentServerConnection.h"

#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Common/Inc/ClientAuthenticationTickets.h"
#include "Peer/ContentServerPeer.h"
#include "Support/FixedTicketSource.h"
#include "Support/RecordBuilders.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// main makes one file in memory, serves it from a peer in the same process and reads it back
// through a real client connection, first in an untimed pass and then in timed requests that wrap
// round the file. It then packs the same file block by block and runs inflate, copy and both over
// as many blocks as were requested, so the rates compare like with like. The peer has to be
// started before its port goes into the ticket, and the ticket has to be issued to the peer before
// the connection uses it. A standard exception on the way ends the run with exit code 1.
const uint32_t cuBlock = 0x8000;
const uint32_t cuFileSize = 32 * 1024 * 1024;
const uint32_t cuReadSize = 32 * cuBlock; // 1 MB per request

double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Text-like content: words from a small vocabulary with numbers, about 3 to 1 under zlib.
std::string CompressibleFile(uint32_t uSize)
{
    static const char* const aszWords[] = {"texture", "model", "level", "sound", "script", "map", "entity",
                                           "shader", "sprite", "config", "material", "vertex", "light"};
    std::string s;
    s.reserve(uSize);
    // A fixed seed gives the same text, and so the same packed size, in each run.
    uint32_t uSeed = 12345;
    while (s.size() < uSize)
    {
        uSeed = uSeed * 1103515245u + 12345u;
        // Taken from the higher bits, as the low bits of such a generator repeat quickly. The 13
        // is the number of words above and has to change with them.
        s += aszWords[(uSeed >> 16) % 13];
        s += ' ';
        s += std::to_string((uSeed >> 8) % 1000);
        // The lowest three bits go through all eight values in turn, so a line break follows every
        // eighth word.
        s += (uSeed & 7) == 0 ? '\n' : ' ';
    }
    // The last word or number may run over, so the text is cut to the exact size, which the
    // division into whole blocks needs.
    s.resize(uSize);
    return s;
}

} // namespace

int main(int argc, char** argv)
{
    const uint32_t uTotalMB = argc > 1 ? static_cast<uint32_t>(strtoul(argv[1], nullptr, 10)) : 256;
    // One request per MB, so 256 gives 256. The product is 32 bits wide and holds up to 4095 MB.
    const uint32_t uReads = uTotalMB * 1024 * 1024 / cuReadSize;
    try
    {
        const std::string sFile = CompressibleFile(cuFileSize);
        tavonpeer::CContentServerPeer peer;
        peer.Start();
        peer.SetFiles(std::vector<std::string>{sFile});
        peer.SetCompressed(true);

        recordbuilders::STicket ticket = recordbuilders::SampleContentTicket();
        // The sample ticket's address and port are replaced by those of the running peer, so the
        // client connects to it.
        ticket.u32ContentServerIPAddr = tavonpeer::CContentServerPeer::LoopbackAddr();
        ticket.u16ContentServerPort = peer.GetPort();
        // The peer gets the same key, names and addresses as the ticket the client will present,
        // copied field by field so that the two cannot differ.
        tavonpeer::SIssuedTicket issued;
        issued.sServerReadablePart = ticket.sServerReadablePart;
        issued.sSessionKey = ticket.sSessionKey;
        issued.sAccountName = ticket.sAccountName;
        issued.sUserName = ticket.sUserName;
        issued.u32ClientExternalIPAddr = ticket.u32ClientExternalIPAddr;
        issued.u32ClientLocalIPAddr = ticket.u32ClientLocalIPAddr;
        peer.IssueTicket(issued);

        Zarn::CContentServerConnection connection(
            CThreadSafeRefCountedPtr<Zarn::IContentTicketSource>(
                new testtickets::CFixedTicketSource(recordbuilders::BuildTicket(ticket), "alice")),
            "alice", ticket.u32AppId, 1);
        // A request covers 32 blocks, of which the wanted range is 31, starting half a block in.
        // The 16 KB before it and the 16 KB after it go to the spill buffer, which is therefore
        // exactly one block.
        std::vector<uint8_t> vecApp(cuReadSize - cuBlock);
        std::vector<uint8_t> vecSpill(cuBlock);
        uint32_t uRead = 0;

        // One pass over the file first, so the server has packed every block.
        for (uint32_t uOffset = 0; uOffset < cuFileSize; uOffset += cuReadSize)
            connection.ReadForPreloader(0, vecApp.data(), uOffset + cuBlock / 2, cuReadSize - cuBlock, vecSpill.data(),
                                        uOffset, cuReadSize, &uRead);

        // Each request timed too: a rate far below inflate shows here as a wait of fixed length.
        std::vector<double> vecRequestMs;
        // Space for all the times is taken beforehand, so the vector does not grow during the
        // measurement.
        vecRequestMs.reserve(uReads);
        double dStart = Now();
        uint64_t u64Bytes = 0;
        for (uint32_t u = 0; u < uReads; ++u)
        {
            // Goes back to the start of the file after 32 requests: request 33 has offset 1 MB
            // again, as request 1 had.
            const uint32_t uOffset = (u * cuReadSize) % cuFileSize;
            const double dRequestStart = Now();
            connection.ReadForPreloader(0, vecApp.data(), uOffset + cuBlock / 2, cuReadSize - cuBlock, vecSpill.data(),
                                        uOffset, cuReadSize, &uRead);
            vecRequestMs.push_back((Now() - dRequestStart) * 1e3);
            u64Bytes += uRead;
        }
        // Millions of bytes a second, though a request is 1,048,576 bytes: 256 requests count as
        // about 268 MB. The rates below use the same unit.
        const double dFill = static_cast<double>(u64Bytes) / (Now() - dStart) / 1e6;
        std::sort(vecRequestMs.begin(), vecRequestMs.end());

        // The same chunks, packed as the server packs them.
        std::vector<std::string> vecChunks;
        for (uint32_t uOffset = 0; uOffset < cuFileSize; uOffset += cuBlock)
        {
            // Goes in as the room available, the worst case for a block, and comes out as the
            // packed length, to which the string is then cut.
            uLongf ulSize = compressBound(cuBlock);
            std::string sPacked(ulSize, '\0');
            compress2(reinterpret_cast<Bytef*>(&sPacked[0]), &ulSize, reinterpret_cast<const Bytef*>(sFile.data() + uOffset),
                      cuBlock, Z_DEFAULT_COMPRESSION);
            sPacked.resize(ulSize);
            vecChunks.push_back(sPacked);
        }
        // 256 requests make 8,192 blocks; the file has 1,024 chunks, so each is inflated 8 times.
        const uint32_t uBlocks = uReads * (cuReadSize / cuBlock);
        std::vector<uint8_t> vecBlock(cuBlock);
        std::vector<uint8_t> vecTarget(cuReadSize);

        dStart = Now();
        for (uint32_t u = 0; u < uBlocks; ++u)
        {
            const std::string& sChunk = vecChunks[u % vecChunks.size()];
            // Set again for each block, because uncompress replaces the room given with the length
            // it wrote.
            uLongf ulOut = cuBlock;
            uncompress(vecBlock.data(), &ulOut, reinterpret_cast<const Bytef*>(sChunk.data()), static_cast<uLong>(sChunk.size()));
        }
        const double dInflate = static_cast<double>(uBlocks) * cuBlock / (Now() - dStart) / 1e6;

        dStart = Now();
        for (uint32_t u = 0; u < uBlocks; ++u)
            memcpy(vecTarget.data() + (u % (cuReadSize / cuBlock)) * cuBlock, sFile.data() + (u % vecChunks.size()) * cuBlock, cuBlock);
        const double dCopy = static_cast<double>(uBlocks) * cuBlock / (Now() - dStart) / 1e6;

        dStart = Now();
        for (uint32_t u = 0; u < uBlocks; ++u)
        {
            const std::string& sChunk = vecChunks[u % vecChunks.size()];
            uLongf ulOut = cuBlock;
            uncompress(vecBlock.data(), &ulOut, reinterpret_cast<const Bytef*>(sChunk.data()), static_cast<uLong>(sChunk.size()));
            // Inflates into the small block first and copies from there, so the cost of the extra
            // step shows beside inflate alone.
            memcpy(vecTarget.data() + (u % (cuReadSize / cuBlock)) * cuBlock, vecBlock.data(), cuBlock);
        }
        const double dBoth = static_cast<double>(uBlocks) * cuBlock / (Now() - dStart) / 1e6;

        size_t uPacked = 0;
        for (const std::string& s : vecChunks)
            uPacked += s.size();
        printf("content read: %u MB in 1 MB requests of zlib chunks, packed to %.0f%%\n", uTotalMB,
               100.0 * static_cast<double>(uPacked) / cuFileSize);
        printf("  fill from the server        %8.1f MB/s\n", dFill);
        // No requests, as with an argument of 0, leave no times to index. The times are sorted by
        // now: of 256, the median is at index 128 and the 90th percentile at 230.
        if (!vecRequestMs.empty())
            printf("  one 1 MB request            %8.2f ms median, %.2f ms at the 90th percentile, %.2f ms at most\n",
                   vecRequestMs[vecRequestMs.size() / 2], vecRequestMs[vecRequestMs.size() * 9 / 10],
                   vecRequestMs.back());
        printf("  inflate alone               %8.1f MB/s\n", dInflate);
        printf("  copy alone                  %8.1f MB/s\n", dCopy);
        printf("  inflate and copy            %8.1f MB/s\n", dBoth);
        printf("  fill / inflate alone        %8.2f\n", dFill / dInflate);
        peer.Stop();
    }
    catch (const std::exception& e)
    {
        fprintf(stderr, "ContentReadBenchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
