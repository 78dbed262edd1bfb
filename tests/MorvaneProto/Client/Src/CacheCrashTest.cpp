// Crash tests of the one-file cache: the file left by a process that dies after any of its
// writes, by a system that loses writes it was not told to flush, or damaged by a flipped bit,
// must open again (repaired) and serve exactly the content server's bytes, or be refused as
// corrupt and then made anew. Never a crash, a hang or a wrong byte.
//
// The kill sweep runs the workload in a child process that ends itself right after its k-th
// write; the normal run samples k, and TAVON_CRASH_SWEEP=all sweeps every write (a number
// samples that many). The whole sweep runs outside ctest's time limit with tools/crash-sweep.sh.
// Each test prints its figures: writes swept, corrupt bytes served, extents lost per crash.
#include "CacheFileChecker.h"
#include "CacheJournal.h"
#include "CacheRecoveryFixture.h"
#include "CacheTestStorage.h"

#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace cachetest;

namespace {

const int cnCrashExit = 77;
const int cnCountBase = 1000000;

// Ends itself right after write k (k = 0: never) and otherwise returns the base plus the number
// of writes the workload made.
TAVON_CHILD_PROCESS(CacheCrashWorkload)
{
    if (vecArgs.size() != 2)
        return 2;
    const uint32_t uCrashAt = static_cast<uint32_t>(strtoul(vecArgs[1].c_str(), nullptr, 10));
    try
    {
        CRecoveryServer Server;
        CFaultInjectingCacheStorage Storage(Zarn::ICacheStorage::System());
        if (uCrashAt != 0)
            Storage.CrashAfterWrite(uCrashAt, CFaultInjectingCacheStorage::eEndProcess, cnCrashExit);
        RunRecoveryWorkload(Server, Storage, vecArgs[0]);
        return cnCountBase + static_cast<int>(Storage.GetCount(CFaultInjectingCacheStorage::eWrite));
    }
    catch (const std::exception& e)
    {
        std::cerr << "workload failed: " << e.what() << std::endl;
        return 3;
    }
}

// Which k to try: every one, or a sample spread over the whole workload with a few picked at
// random (the seed is printed).
std::vector<uint32_t> CrashPoints(uint32_t uWrites, uint32_t uDefaultSamples, uint32_t uSeed)
{
    const char* cszSweep = getenv("TAVON_CRASH_SWEEP");
    std::vector<uint32_t> vecPoints;
    if (cszSweep != nullptr && std::string(cszSweep) == "all")
    {
        for (uint32_t k = 1; k <= uWrites; ++k)
            vecPoints.push_back(k);
        return vecPoints;
    }
    uint32_t uSamples = uDefaultSamples;
    if (cszSweep != nullptr && atoi(cszSweep) > 0)
        uSamples = static_cast<uint32_t>(atoi(cszSweep));
    std::set<uint32_t> setPoints;
    for (uint32_t u = 0; u < uSamples / 2; ++u)
        setPoints.insert(1 + static_cast<uint32_t>(static_cast<uint64_t>(uWrites - 1) * u / (uSamples / 2)));
    std::mt19937 Random(uSeed);
    while (setPoints.size() < uSamples && setPoints.size() < uWrites)
        setPoints.insert(1 + Random() % uWrites);
    vecPoints.assign(setPoints.begin(), setPoints.end());
    return vecPoints;
}

uint32_t SeedOfRun()
{
    const char* cszSeed = getenv("TAVON_CRASH_SEED");
    if (cszSeed != nullptr)
        return static_cast<uint32_t>(strtoul(cszSeed, nullptr, 0));
    return GetTickCount() ^ (GetCurrentProcessId() << 16);
}

// The writes of the workload's clean closes, by number: [first, last] of each close.
using TCloseWrites = std::vector<std::pair<uint32_t, uint32_t>>;

bool IsCloseWrite(const TCloseWrites& vecCloses, uint32_t uWrite)
{
    for (const auto& Close : vecCloses)
        if (uWrite >= Close.first && uWrite <= Close.second)
            return true;
    return false;
}

// Figures over a run of crash points.
struct TFigures
{
    uint32_t uPoints = 0;
    uint32_t uRecreated = 0;
    uint32_t uClosePoints = 0;
    uint32_t uRecreatedAtClose = 0;
    uint64_t uCorruptBytes = 0;
    uint64_t uBytesCompared = 0;
    uint64_t uExtentsLost = 0;
    uint32_t uMostExtentsLost = 0;
    std::string sRecreatedAt;

    void Add(const TRecoveryOutcome& Outcome, uint32_t uWrite, bool bAtClose)
    {
        ++uPoints;
        if (bAtClose)
            ++uClosePoints;
        if (Outcome.bRecreated)
        {
            ++uRecreated;
            sRecreatedAt += " " + std::to_string(uWrite);
            if (bAtClose)
                ++uRecreatedAtClose;
        }
        uCorruptBytes += Outcome.uCorruptBytes;
        uBytesCompared += Outcome.uBytesCompared;
        if (!Outcome.bRecreated && Outcome.uEntriesBefore > Outcome.uEntriesAfter)
        {
            const uint32_t uLost = Outcome.uEntriesBefore - Outcome.uEntriesAfter;
            uExtentsLost += uLost;
            uMostExtentsLost = std::max(uMostExtentsLost, uLost);
        }
    }

    std::string Text(const char* cszWhat) const
    {
        std::ostringstream Out;
        Out << cszWhat << ": " << uPoints << " crash points, " << uCorruptBytes << " corrupt bytes served of "
            << uBytesCompared << " compared, " << uRecreated << " files made anew (after writes" << sRecreatedAt
            << "; " << uRecreatedAtClose << " of them at the " << uClosePoints
            << " points inside clean closes), extents lost per crash "
            << (uPoints == 0 ? 0.0 : static_cast<double>(uExtentsLost) / uPoints) << " on average, "
            << uMostExtentsLost << " at most";
        return Out.str();
    }
};

void ExpectSound(const TRecoveryOutcome& Outcome, const std::string& sWhere)
{
    EXPECT_TRUE(Outcome.bOpened || Outcome.bRecreated) << sWhere << ": " << Outcome.sFailure;
    EXPECT_EQ("", Outcome.sFailure) << sWhere;
    EXPECT_EQ(0u, Outcome.uCorruptBytes) << sWhere;
    for (const std::string& sProblem : Outcome.vecCheckerProblems)
        ADD_FAILURE() << sWhere << ": " << sProblem;
}

// The workload's journal from one run in memory, for replays.
struct TJournalRun
{
    CMemoryCacheStorage Memory;
    std::unique_ptr<CJournalingCacheStorage> pJournal;
    std::vector<TJournalChange> vecJournal;
    TCloseWrites vecCloses;
};

const std::string csMemoryFolder = "M:\\recovery";

void RunJournalled(CRecoveryServer& Server, TJournalRun& Run)
{
    Run.Memory.AddFolder(csMemoryFolder);
    Run.pJournal.reset(new CJournalingCacheStorage(Run.Memory));
    uint32_t uBefore = 0;
    RunRecoveryWorkload(Server, *Run.pJournal, csMemoryFolder, [&Run, &uBefore](bool bClosed) {
        const uint32_t uWrites = Run.pJournal->WriteCount();
        if (!bClosed)
            uBefore = uWrites;
        else if (uWrites > uBefore)
            Run.vecCloses.push_back(std::make_pair(uBefore + 1, uWrites));
    });
    Run.vecJournal = Run.pJournal->Journal();
}

} // namespace

// A process killed right after any write leaves a file that opens repaired and serves only
// the server's bytes; the file is exactly the journal's replay up to that write.
TEST(CacheCrashTest, KillAfterAnyWriteOpensRepairedAndServesOnlyTheServersBytes)
{
    // The children take this process's application id (and so its content) from the environment.
    RecoveryAppId();
    testsupport::CTempFolder Counting;
    const int nCount = testsupport::RunChild("CacheCrashWorkload", {Counting.Path(), "0"}, 120000);
    ASSERT_GT(nCount, cnCountBase) << "the workload did not run to its end";
    const uint32_t uWrites = static_cast<uint32_t>(nCount - cnCountBase);

    CRecoveryServer Server;
    TJournalRun Run;
    RunJournalled(Server, Run);
    EXPECT_EQ(uWrites, Run.pJournal->WriteCount()) << "the workload is not the same in memory and on disk";

    const uint32_t uSeed = SeedOfRun();
    const std::vector<uint32_t> vecPoints = CrashPoints(uWrites, 10, uSeed);
    std::cout << "workload writes: " << uWrites << ", seed " << uSeed << " (TAVON_CRASH_SEED)" << std::endl;
    TFigures Figures;
    for (uint32_t k : vecPoints)
    {
        SCOPED_TRACE("killed after write " + std::to_string(k));
        testsupport::CTempFolder Folder;
        testsupport::CChild Child("CacheCrashWorkload", {Folder.Path(), std::to_string(k)});
        ASSERT_TRUE(Child.Started());
        ASSERT_EQ(cnCrashExit, Child.Wait(120000));

        // The model the lost-write test builds on: dying after write k keeps writes 1..k.
        CMemoryCacheStorage Replay;
        Replay.AddFolder(csMemoryFolder);
        ReplayJournal(Run.vecJournal, JournalEndAfterWrite(Run.vecJournal, k), std::set<size_t>(), Replay);
        EXPECT_TRUE(Replay.GetFileBytes(Zarn::GetCacheFilePath(csMemoryFolder.c_str())) ==
                    testsupport::ReadFileBytes(Zarn::GetCacheFilePath(Folder.Path().c_str())))
            << "the file differs from the journal's replay";

        const TRecoveryOutcome Outcome = ReopenAndCompare(Server, Zarn::ICacheStorage::System(), Folder.Path());
        ExpectSound(Outcome, "after write " + std::to_string(k));
        Figures.Add(Outcome, k, IsCloseWrite(Run.vecCloses, k));
        if (::testing::Test::HasFailure())
            break;
    }
    std::cout << Figures.Text("kill after write") << std::endl;
    EXPECT_EQ(0u, Figures.uCorruptBytes);
    EXPECT_EQ(0u, Figures.uRecreatedAtClose) << "a clean close killed part way lost the whole cache";
}

// Every crash point of the journal replayed in memory: the same check without processes, so
// the normal run covers far more points than it can kill.
TEST(CacheCrashTest, EveryPrefixOfTheJournalOpensRepaired)
{
    CRecoveryServer Server;
    TJournalRun Run;
    RunJournalled(Server, Run);
    const uint32_t uWrites = Run.pJournal->WriteCount();
    const uint32_t uSeed = SeedOfRun();
    const std::vector<uint32_t> vecPoints = CrashPoints(uWrites, 40, uSeed);
    std::cout << "workload writes: " << uWrites << ", seed " << uSeed << " (TAVON_CRASH_SEED)" << std::endl;
    TFigures Figures;
    for (uint32_t k : vecPoints)
    {
        CMemoryCacheStorage Replay;
        Replay.AddFolder(csMemoryFolder);
        ReplayJournal(Run.vecJournal, JournalEndAfterWrite(Run.vecJournal, k), std::set<size_t>(), Replay);
        const TRecoveryOutcome Outcome = ReopenAndCompare(Server, Replay, csMemoryFolder);
        ExpectSound(Outcome, "after write " + std::to_string(k));
        Figures.Add(Outcome, k, IsCloseWrite(Run.vecCloses, k));
        if (::testing::Test::HasFailure())
            break;
    }
    std::cout << Figures.Text("journal prefix") << std::endl;
    EXPECT_EQ(0u, Figures.uRecreatedAtClose) << "a clean close cut off part way lost the whole cache";
}

// Writes after the last flush may be lost in any combination: the file then opens repaired,
// or is refused as corrupt and made anew; never a wrong byte.
TEST(CacheCrashTest, LostUnflushedWritesNeverServeWrongBytes)
{
    CRecoveryServer Server;
    TJournalRun Run;
    RunJournalled(Server, Run);
    const uint32_t uWrites = Run.pJournal->WriteCount();
    const uint32_t uSeed = SeedOfRun();
    std::mt19937 Random(uSeed);
    const std::vector<uint32_t> vecPoints = CrashPoints(uWrites, 16, uSeed + 1);
    std::cout << "workload writes: " << uWrites << ", seed " << uSeed << " (TAVON_CRASH_SEED)" << std::endl;
    TFigures Figures;
    uint32_t uLostWrites = 0;
    for (uint32_t k : vecPoints)
    {
        const size_t uEnd = JournalEndAfterWrite(Run.vecJournal, k);
        const size_t uFlushed = JournalLastFlushBefore(Run.vecJournal, uEnd);
        std::vector<size_t> vecUnflushed;
        for (size_t u = uFlushed; u < uEnd; ++u)
            if (Run.vecJournal[u].eKind == TJournalChange::eWrite)
                vecUnflushed.push_back(u);
        // Two subsets per point: a random one, and all but the last write lost.
        for (int nVariant = 0; nVariant < 2; ++nVariant)
        {
            std::set<size_t> setLost;
            for (size_t u = 0; u < vecUnflushed.size(); ++u)
                if (nVariant == 0 ? (Random() & 1) != 0 : u + 1 < vecUnflushed.size())
                    setLost.insert(vecUnflushed[u]);
            uLostWrites += static_cast<uint32_t>(setLost.size());
            CMemoryCacheStorage Replay;
            Replay.AddFolder(csMemoryFolder);
            ReplayJournal(Run.vecJournal, uEnd, setLost, Replay);
            const TRecoveryOutcome Outcome = ReopenAndCompare(Server, Replay, csMemoryFolder);
            ExpectSound(Outcome, "after write " + std::to_string(k) + " losing " + std::to_string(setLost.size()) +
                                     " of " + std::to_string(vecUnflushed.size()) + " unflushed writes");
            Figures.Add(Outcome, k, IsCloseWrite(Run.vecCloses, k));
        }
        if (::testing::Test::HasFailure())
            break;
    }
    std::cout << Figures.Text("lost writes") << ", " << uLostWrites << " writes lost in all" << std::endl;
}

// A clean close rewrites every table before it marks the file clean; cut off after any of its
// writes, the file must open repaired in place, keeping what it held, never be made anew (which
// would throw away every byte downloaded). Every write of each of the workload's closes, in
// memory.
namespace {

class CacheCloseCutOffTest : public testing::TestWithParam<size_t>
{
};

std::string CloseName(const testing::TestParamInfo<size_t>& Info);

} // namespace

TEST_P(CacheCloseCutOffTest, AtAnyWriteKeepsTheCache)
{
    CRecoveryServer Server;
    TJournalRun Run;
    RunJournalled(Server, Run);
    ASSERT_EQ(3u, Run.vecCloses.size()) << "the workload closes its cache once per version";
    const std::pair<uint32_t, uint32_t> Close = Run.vecCloses[GetParam()];
    TFigures Figures;
    for (uint32_t k = Close.first; k <= Close.second; ++k)
    {
        const std::string sWhere = "after write " + std::to_string(k) + " (the close's writes are " +
                                   std::to_string(Close.first) + " to " + std::to_string(Close.second) + ")";
        CMemoryCacheStorage Replay;
        Replay.AddFolder(csMemoryFolder);
        ReplayJournal(Run.vecJournal, JournalEndAfterWrite(Run.vecJournal, k), std::set<size_t>(), Replay);
        const TRecoveryOutcome Outcome = ReopenAndCompare(Server, Replay, csMemoryFolder);
        ExpectSound(Outcome, sWhere);
        EXPECT_TRUE(Outcome.bOpened) << sWhere << ": the cache was made anew";
        EXPECT_EQ(Outcome.uEntriesBefore, Outcome.uEntriesAfter) << sWhere << ": cached extents were dropped";
        EXPECT_GT(Outcome.uBytesFromCache, 0u) << sWhere;
        Figures.Add(Outcome, k, true);
    }
    std::cout << Figures.Text("close cut off") << std::endl;
}

namespace {

std::string CloseName(const testing::TestParamInfo<size_t>& Info)
{
    const char* const aszNames[] = {"OfTheFirstVersion", "AfterTheTreeGrew", "AfterTheTreeShrankAndTheCacheGrew"};
    return aszNames[Info.param];
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Closes, CacheCloseCutOffTest, testing::Values(0u, 1u, 2u), CloseName);
