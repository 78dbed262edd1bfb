// Mutation runs for parsers: many damaged copies of valid inputs, each parsed where a read or
// write outside it faults at once instead of passing unseen.
//
// Every mutant is copied twice into guarded memory: first so that its last byte lies right
// before no-access memory, then so that its first byte lies right after it. The copy is
// read-only for the parser, so a parser that writes its caller's bytes faults too. Parse
// in place where the parser's API allows it (a blob: eCopyOnWrite), or the guard sees nothing.
//
// A run fails the running test, naming the seed and the mutant, when the parser
//   - reads or writes outside the mutant (the access violation is caught and reported),
//   - throws anything but the refusal exception given to Run,
//   - reports a failed assertion (the test program's observer fails the test; the run adds
//     the mutant that caused it), or
//   - takes longer than 30 s on one mutant, or the run goes on 30 s past its time limit below
//     (the process is ended with the mutant at work named).
//
// Each mutant draws from a random source of its own, seeded from the run's seed and its
// number, so one mutant can be rerun alone. The environment steers a run:
//   TAVON_MUTATION_SEED=<n>     the run's seed (decimal or 0x hex); a fresh one otherwise
//   TAVON_MUTATION_ONLY=<i>     with the seed: only mutant number i
//   TAVON_MUTATION_BUDGET=<n>   number of mutants instead of the test's own budget
//   TAVON_MUTATION_SECONDS=<s>  stop a run after this long (default 60; 0: never), so that a
//                               busy machine runs fewer mutants instead of failing on time
// Every run prints its seed first and, at the end, its mutants per second, its slowest mutant
// and what the refusals said. Tests under ctest pass the environment through Wine, for example:
//   TAVON_MUTATION_SEED=0x5eed TAVON_MUTATION_ONLY=17 tools/run-tests.sh -R Mutation
//
// Adopting it for a new parser (see tests/Common/Misc/MultiFieldBlobMutationTest.cpp):
//
//   TEST(RecordMutationTest, DamagedRecordsAreRefusedCleanly)
//   {
//       testsupport::CMutationRun run("record", testsupport::cuDefaultMutationBudget);
//       run.Run<CRecord::CBlobException>(
//           [&](testsupport::CMutant& mutant) {
//               mutant.Bytes() = SomeValidImage(mutant.Random());  // a valid input to start from
//               testsupport::MutateBytes(mutant, mutant.Bytes());   // one generic damage, noted
//           },
//           [&](const uint8_t* p, uint32_t u) {
//               CRecord record(p, u);   // in place; everything that reads p ends in here
//               record.ReadEveryField();
//           });
//   }
//
// The parse function runs on the test's own thread with the fault translator installed and
// must not keep a pointer to the bytes after it returns.
#pragma once

#include "Common/Misc/Win32StructuredExceptions.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// What every parser gets per CI run unless its test says why it cannot afford it.
const uint32_t cuDefaultMutationBudget = 100000;
// How long a run goes before it stops short of its budget: a busy two-core machine then runs
// fewer mutants, and the test stays under half of its time limit.
const uint32_t cuDefaultMutationSeconds = 60;

// A small, fast random source (splitmix64): mutants are cheap to seed one by one.
class CMutationRandom
{
public:
    explicit CMutationRandom(uint64_t u64Seed) : m_u64State(u64Seed) {}
    uint64_t Next();
    // Uniform in [0, uBound); 0 when uBound is 0.
    uint32_t Below(uint32_t uBound);
    // True once in uOneIn draws.
    bool OneIn(uint32_t uOneIn) { return Below(uOneIn) == 0; }
    uint8_t Byte() { return static_cast<uint8_t>(Next()); }

private:
    uint64_t m_u64State;
};

// One mutant: its bytes, its random source and the notes that say what was done to it.
class CMutant
{
public:
    CMutant(uint64_t u64RunSeed, uint32_t uIndex);

    CMutationRandom& Random() { return m_Random; }
    std::vector<uint8_t>& Bytes() { return m_vecBytes; }
    const std::vector<uint8_t>& Bytes() const { return m_vecBytes; }
    uint32_t Index() const { return m_uIndex; }
    // Adds to the description of the mutant that a failure prints.
    void Note(const std::string& sWhat);
    const std::string& Description() const { return m_sDescription; }

private:
    CMutationRandom m_Random;
    std::vector<uint8_t> m_vecBytes;
    uint32_t m_uIndex;
    std::string m_sDescription;
};

// Applies one generic damage to bytes[uFrom, uTo) (uTo clipped to the size) and notes it on the
// mutant: bit flips, bytes or little-endian 16/32-bit words set to edge values, truncation,
// extension, bytes cut out or put in, a run duplicated. sWhere prefixes the note.
void MutateBytes(CMutant& mutant, std::vector<uint8_t>& vecBytes, size_t uFrom = 0, size_t uTo = SIZE_MAX,
                 const std::string& sWhere = std::string());

// Guarded memory for one mutant at a time.
class CGuardedBytes
{
public:
    enum EPlacement
    {
        eEndsAtNoAccessPage,
        eStartsAfterNoAccessPage
    };

    CGuardedBytes();
    ~CGuardedBytes();
    // Copies the bytes in and makes them read-only until the next call.
    const uint8_t* Place(const std::vector<uint8_t>& vecBytes, EPlacement ePlacement);
    // Where an address lies relative to the bytes last placed, for a fault report.
    std::string DescribeAddress(uintptr_t uAddress) const;

private:
    CGuardedBytes(const CGuardedBytes&) = delete;
    CGuardedBytes& operator=(const CGuardedBytes&) = delete;
    void Reserve(size_t uBytes);
    void Release();

    HANDLE m_hSection;
    uint8_t* m_pWritable;     // the bytes, writable
    uint8_t* m_pRegion;       // no-access guard, the same bytes read-only, no-access guard
    size_t m_uDataBytes;      // size of the bytes
    const uint8_t* m_pPlaced;
    size_t m_uPlaced;
};

const char* PlacementName(CGuardedBytes::EPlacement ePlacement);

class CMutationRun
{
public:
    typedef std::function<void(CMutant&)> MakeFunction;
    typedef std::function<void(const uint8_t*, uint32_t)> ParseFunction;

    // sParser names the parser in the report.
    CMutationRun(const std::string& sParser, uint32_t uBudget);
    ~CMutationRun();

    // Makes each mutant with fnMake and parses it with fnParse in both placements. Exceptions
    // of class TRefusal (and its derived classes) are the parser's clean refusals.
    template <class TRefusal>
    void Run(const MakeFunction& fnMake, const ParseFunction& fnParse)
    {
        RunWith(fnMake, fnParse, [](const std::exception& e) { return dynamic_cast<const TRefusal*>(&e) != nullptr; });
    }

    // As Run<TRefusal>, with the parser's clean refusals told apart by fnIsRefusal.
    void Run(const MakeFunction& fnMake, const ParseFunction& fnParse,
             const std::function<bool(const std::exception&)>& fnIsRefusal)
    {
        RunWith(fnMake, fnParse, fnIsRefusal);
    }

    uint64_t Seed() const { return m_u64Seed; }
    uint32_t Budget() const { return m_uBudget; }
    // After Run: how many mutants the parser accepted whole in both placements.
    uint32_t Accepted() const { return m_uAccepted; }
    uint32_t Tried() const { return m_uTried; }
    // After Run: refusal texts and how often each came.
    const std::map<std::string, uint32_t>& Refusals() const { return m_mapRefusals; }

private:
    CMutationRun(const CMutationRun&) = delete;
    CMutationRun& operator=(const CMutationRun&) = delete;

    void RunWith(const MakeFunction& fnMake, const ParseFunction& fnParse,
                 const std::function<bool(const std::exception&)>& fnIsRefusal);
    // False when the run must stop (a failure was reported).
    bool RunOne(uint32_t uIndex, const MakeFunction& fnMake, const ParseFunction& fnParse,
                const std::function<bool(const std::exception&)>& fnIsRefusal);
    std::string Identify(const CMutant& mutant, CGuardedBytes::EPlacement ePlacement) const;
    void Report(double dSeconds) const;

    std::string m_sParser;
    uint64_t m_u64Seed;
    uint32_t m_uBudget;
    uint32_t m_uSeconds;
    bool m_bOnlyOne;
    uint32_t m_uOnly;
    uint32_t m_uTried;
    uint32_t m_uAccepted;
    uint32_t m_uSlowest;      // the mutant that took longest, and how long (ms)
    double m_dSlowestMs;
    std::map<std::string, uint32_t> m_mapRefusals;
    CGuardedBytes m_Guarded;
};

} // namespace testsupport
