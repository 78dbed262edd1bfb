// Builds, serialises and re-parses record-sized blob trees in each form and prints MB/s
// beside adler32 over the same bytes, measured in the same run. The class invariant runs as
// in the shipped program.
//
//   BlobBenchmark [records, default 400]
#include "Common/Misc/MultiFieldBlob.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using common::CMultiFieldBlob;

namespace {

// Seconds on the performance counter, whose zero point is arbitrary: only the difference of two
// calls means anything. Both values become doubles before the division, so fractions of a second
// survive.
double Now()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Fixed key and start vector, so that runs stay comparable. Form 'E' needs the same key again to
// parse, while the vector is given only when building.
const uint8_t cKey[16] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2};
const uint8_t cIV[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};

// A record like an account: 30 fields of text and numbers, 3 children with 12 fields each,
// each child with 2 grandchildren of 8 fields.
void FillFields(CMultiFieldBlob& blob, uint32_t uCount, uint32_t uSeed)
{
    for (uint32_t i = 0; i < uCount; ++i)
    {
        // Fields 1, 4, 7 and so on hold a four-byte number, the others text: 30 fields make 10
        // numbers and 20 texts. Field 1 is thus a number in every blob, and it is the one the
        // parse loop in Run reads.
        if (i % 3 == 0)
        {
            // Unsigned arithmetic wraps at 2^32, which is harmless here: seed 2 with i = 0 gives
            // 1013904226.
            const uint32_t uValue = uSeed * 2654435761u + i;
            blob.AddField(i + 1, 4, reinterpret_cast<const uint8_t*>(&uValue), 0);
        }
        else
        {
            blob.AddFieldAsCString(i + 1, "value " + std::to_string(uSeed) + "/" + std::to_string(i) + " of a record field");
        }
    }
}

// Builds the tree from the leaves up: each blob has its fields and children before its parent
// takes it. The form is set on the root alone; 'P' sets none and stays plain.
void BuildRecord(CMultiFieldBlob& root, uint32_t uSeed, char cForm)
{
    FillFields(root, 30, uSeed);
    for (uint32_t c = 0; c < 3; ++c)
    {
        CMultiFieldBlob child;
        FillFields(child, 12, uSeed + c);
        for (uint32_t g = 0; g < 2; ++g)
        {
            CMultiFieldBlob grand;
            FillFields(grand, 8, uSeed + 10 * c + g);
            child.AddField("g" + std::to_string(g), &grand);
            grand = CMultiFieldBlob::sc_EmptyBlob;
        }
        root.AddField("c" + std::to_string(c), &child);
        child = CMultiFieldBlob::sc_EmptyBlob;
    }
    if (cForm == 'C')
        root.SetAutoPreprocessZLib(6);
    else if (cForm == 'E')
        root.SetAutoPreprocessAES128(cKey, cIV);
}

// Times are in seconds and sizes in bytes, each summed over all the records of one run.
struct SFigures
{
    double dBuild, dSerialise, dParse, dAdler;
    size_t uPlainBytes, uImageBytes;
};

// Takes each phase over all records before the next begins, so that one pair of clock readings
// spans many records. The sums of sizes are made between the timed spans.
SFigures Run(char cForm, int nRecords)
{
    SFigures f = {};
    std::vector<std::vector<uint8_t>> images;
    // Reserved ahead, so that the timed serialise loop does not also pay for moving the outer
    // vector.
    images.reserve(nRecords);
    std::vector<std::unique_ptr<CMultiFieldBlob>> blobs;
    double t0 = Now();
    for (int i = 0; i < nRecords; ++i)
    {
        blobs.emplace_back(new CMultiFieldBlob());
        BuildRecord(*blobs.back(), static_cast<uint32_t>(i), cForm);
    }
    f.dBuild = Now() - t0;
    for (auto& p : blobs)
        f.uPlainBytes += p->GetSizeOfSerializedBlobInBlobHeader() + p->GetSizeOfSpareCapacityInBlobHeader();
    t0 = Now();
    for (auto& p : blobs)
    {
        uint32_t uSize = 0;
        const uint8_t* pImage = p->GetSerializedVersion(&uSize);
        // This copy counts as part of the serialise time; the images feed both the parse and the
        // adler32 loops.
        images.emplace_back(pImage, pImage + uSize);
    }
    f.dSerialise = Now() - t0;
    for (auto& v : images)
        f.uImageBytes += v.size();
    t0 = Now();
    uint32_t uCheck = 0;
    for (auto& v : images)
    {
        // Parsing covers opening the root, finding its three children and reading one field of
        // each, not visiting every field. The image must outlive the blob opened on it, as it does
        // here.
        CMultiFieldBlob blob(CMultiFieldBlob::eCopyOnWrite, v.data(), static_cast<uint32_t>(v.size()), 0, 0,
                             cForm == 'E' ? cKey : nullptr);
        for (uint32_t c = 0; c < 3; ++c)
        {
            CMultiFieldBlob child(&blob, "c" + std::to_string(c), 0, nullptr);
            uint32_t uSize = 0;
            uCheck += child.GetFieldData(1u, &uSize) ? uSize : 0;
        }
    }
    f.dParse = Now() - t0;
    t0 = Now();
    uLong uAdler = adler32(0L, Z_NULL, 0);
    for (auto& v : images)
        uAdler = adler32(uAdler, v.data(), static_cast<uInt>(v.size()));
    f.dAdler = Now() - t0;
    // Uses both results, so that the compiler cannot drop the loops that made them. adler32 starts
    // at 1.
    if (uCheck == 0xFFFFFFFF || uAdler == 1)
        std::printf("-");
    return f;
}

// Megabytes are 10^6 bytes: 2,000,000 bytes in 0.5 s give 4. A span too short for the clock gives
// 0 instead of a division by zero.
double MBps(size_t uBytes, double dSeconds)
{
    return dSeconds > 0 ? uBytes / dSeconds / 1e6 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A missing, non-numeric, zero or negative argument falls back to 400.
    const int nRecords = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 400;
    std::printf("BlobBenchmark: %d records, 30 fields + 3 children x (12 fields + 2 grandchildren x 8 fields)\n", nRecords);
    std::printf("class invariant: on (as shipped)\n\n");
    std::printf("form  plain MB  image MB   build MB/s  serialise MB/s  parse MB/s   adler32 MB/s  parse/adler32\n");
    for (char cForm : {'P', 'C', 'E'})
    {
        const SFigures f = Run(cForm, nRecords);
        const double dParse = MBps(f.uImageBytes, f.dParse);
        const double dAdler = MBps(f.uImageBytes, f.dAdler);
        // Build and serialise rates count plain bytes, parse and adler32 rates image bytes, so the
        // last column compares two passes over the same data.
        std::printf("%c     %8.3f  %8.3f   %10.2f  %14.2f  %10.2f   %12.1f  %12.5f\n", cForm, f.uPlainBytes / 1e6,
                    f.uImageBytes / 1e6, MBps(f.uPlainBytes, f.dBuild), MBps(f.uPlainBytes, f.dSerialise), dParse, dAdler,
                    dAdler > 0 ? dParse / dAdler : 0);
    }
    // Where the build time goes: one walk of the class invariant over a whole record tree,
    // which every public operation runs on entry and on exit.
    CMultiFieldBlob record;
    BuildRecord(record, 1, 'P');
    const int nWalks = 2000;
    const double t0 = Now();
    for (int i = 0; i < nWalks; ++i)
        record.Invariant();
    const double dWalk = (Now() - t0) / nWalks;
    const int nSample = std::min(nRecords, 50);
    const SFigures f = Run('P', nSample);
    // The changes come to 30 + 3 * (12 + 2 * 9 + 1) = 123: each field added, and each child or
    // grandchild attached, is one.
    std::printf("\ninvariant walk of one record tree: %.1f us; building one record (%d public changes, 2 walks each "
                "over the growing tree): %.1f us\n",
                dWalk * 1e6, 30 + 3 * (12 + 2 * (8 + 1) + 1), f.dBuild / nSample * 1e6);
    return 0;
}
