// Another user who can write the cache root exchanges a folder on the way below an application's
// cache folder with a link to the user's own folder, in a tight loop, while the real
// "Tavon.exe /uninstall" removes that cache folder. The folder "sub" holds the client's files
// (listed in the footprint list, half of them read-only) and the user's folder holds files of the
// same names (half read-only too). Each round counts the user's files deleted, changed (written)
// and unmarked (a read-only mark cleared and left so), and how many of the client's files went.
//
// A run of the test suite makes one short round and fails when it reaches any file of the user's,
// or when a client's file stays while the report names nothing that was not deleted. tools/swap-loop.sh runs
// many, pinned to two cores beside two busy loops, and prints the figures:
// TAVON_SWAP_LOOP="<rounds> <names>" asks for them. "<rounds> <names> watch" asks for a swapper
// that knows no name in advance: it learns each name that appears in the cache root, the cache
// folder, "sub" and any folder it can watch below them, and exchanges all it learnt in a loop;
// "<rounds> <names> knowing" a watching swapper that also knows "sub" from the start and
// exchanges it through the handle it took on the cache folder, wherever that folder goes;
// with TAVON_SWAP_AS_UID=<uid> it does so as that local user, the folders on the way made
// writable by others first (the host must run Wine as root). Each round then prints what it
// learnt and how its exchanges went.
//
// One round of a loop may miss the moment a removal can be reached at (a removal that deletes by
// the names it was given reached nothing in 10 rounds of 30): a second test stops the real
// removal at that moment, once, and tries the exchange there.
#include "Common/Misc/FileUtil.h"
#include "benchmarks/HostSwapper.h"
#include "MorvaneProto/Client/Dovrel/TavonProgramSupport.h"
#include "MorvaneProto/Client/Dovrel/UninstallPlanting.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "Support/RecordBuilders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;
using namespace dovreltest;

namespace {

// Waits, within a bound, for a condition that another process brings about.
bool WaitFor(const std::function<bool()>& fnDone, DWORD dwLimitMs)
{
    for (const DWORD dwStart = ::GetTickCount(); !fnDone(); ::Sleep(5))
        if (::GetTickCount() - dwStart > dwLimitMs)
            return false;
    return true;
}

bool Exists(const std::string& sPath)
{
    return ::GetFileAttributesA(sPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct TRoundFigures
{
    unsigned uDeleted = 0;
    unsigned uChanged = 0;
    unsigned uUnmarked = 0;
    unsigned uClientsGone = 0;
    // The report names a failure in the cache folder (what was not deleted, and why): a swapper
    // that stopped with its link in a folder's place keeps the client's files out of reach. The
    // swapper's own link, left in the folder, makes it stay in any case: that alone tells nothing.
    bool bToldStaying = false;
    // Names that appeared in the user's folder: none of the user's files, but the user's folder
    // is where something of the removal's went.
    unsigned uForeign = 0;
    // Where the user's files were reached: their names (the first few) and what the report said.
    std::vector<std::string> vecReached;
    std::vector<std::string> vecReport;
    // The watching swapper's log: the names it learnt (their host paths), its exchanges, and its
    // failures by kind and system error ("exchange failed EACCES" -> count).
    std::vector<std::string> vecLearnt;
    unsigned long long ullExchanges = 0;
    std::map<std::string, unsigned long long> mapFailures;
    std::vector<std::string> vecMadeTraversable;
};

// Which swapper a round starts: the one that knows "sub" by name, or the one that learns names by
// watching, as the local user uAsUid where that is not 0.
struct TSwapperChoice
{
    bool bWatching = false;
    // It knows "sub" from the start too, and exchanges it through the handle it took on the cache
    // folder, wherever the folder has gone.
    bool bKnowing = false;
    unsigned uAsUid = 0;
};

std::string FileName(unsigned u)
{
    char szName[32];
    std::snprintf(szName, sizeof szName, "f%05u.txt", u);
    return szName;
}

// The client's files below sFolder, wherever the removal or a swap took them: files of the client's
// names that hold the client's words. A link to the user's folder on the way leads to the user's
// words, which do not count. Bounded in depth, as a link could lead back up.
unsigned CountClientsFiles(const std::string& sFolder, unsigned uDepth)
{
    unsigned uFound = 0;
    auto pFind = common::CFileUtil::FindFile(sFolder, "*");
    for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
    {
        const std::string sEntry = pFind->GetFileName();
        if (sEntry == "." || sEntry == "..")
            continue;
        if (pFind->IsDirectory())
            uFound += uDepth > 0 ? CountClientsFiles(sFolder + "\\" + sEntry, uDepth - 1) : 0;
        else if (sEntry.size() == 10 && sEntry[0] == 'f' && ReadFileBytes(sFolder + "\\" + sEntry) == "the client's " + sEntry)
            ++uFound;
    }
    return uFound;
}

// The host swapper's log, line by line, as far as it is written: a line it is still writing at the
// moment is not yet there.
std::vector<std::string> HostLogLines(const std::string& sLog)
{
    const std::string sText = ReadFileBytes(sLog);
    std::vector<std::string> vecLines;
    for (size_t uStart = 0, uEnd; (uEnd = sText.find('\n', uStart)) != std::string::npos; uStart = uEnd + 1)
        vecLines.push_back(sText.substr(uStart, uEnd - uStart));
    return vecLines;
}

// Reads the watching swapper's log into Figures; false, with the words, where the swapper
// stopped on an error or did not finish.
bool ReadWatchingLog(const std::string& sLog, TRoundFigures& Figures, std::string* psProblem)
{
    bool bDone = false;
    for (const std::string& sLine : HostLogLines(sLog))
    {
        const size_t uFailed = sLine.find(" failed ");
        const size_t uLastSpace = sLine.find_last_of(' ');
        if (sLine.compare(0, 7, "learnt ") == 0)
            Figures.vecLearnt.push_back(sLine.substr(7, sLine.rfind(" after ") - 7));
        else if (sLine.compare(0, 10, "exchanges ") == 0)
            Figures.ullExchanges = std::strtoull(sLine.c_str() + 10, nullptr, 10);
        else if (sLine.compare(0, 17, "made traversable ") == 0)
            Figures.vecMadeTraversable.push_back(sLine.substr(17));
        else if (uFailed != std::string::npos && uLastSpace > uFailed)
            Figures.mapFailures[sLine.substr(0, uLastSpace)] += std::strtoull(sLine.c_str() + uLastSpace + 1, nullptr, 10);
        else if (sLine.compare(0, 6, "error ") == 0)
            *psProblem = "the watching swapper stopped: " + sLine;
        bDone = bDone || sLine == "done";
    }
    if (!bDone && psProblem->empty())
        *psProblem = "the watching swapper did not finish its log";
    return bDone;
}

// One round: the cache folder planted, the swapper started, the real client's uninstall run, the
// swapper stopped, the user's files counted, and everything of the round removed by the host.
TRoundFigures RunRound(CClientProgramEnvironment& env, unsigned uNames, const TSwapperChoice& Swapper, int* pnExit)
{
    TRoundFigures Figures;
    const std::string sRoot = env.Temp() / "root";
    const std::string sQuillet = sRoot + "\\quillet";
    const std::string sSub = sQuillet + "\\sub";
    const std::string sPictures = env.Temp() / "pictures";
    const std::string sStop = env.Temp() / "stop";
    common::CFileUtil::CreateDirectoryPath(sSub);
    common::CFileUtil::CreateDirectoryPath(sPictures);
    std::string sFootprint;
    for (unsigned u = 0; u < uNames; ++u)
    {
        const std::string sName = FileName(u);
        EXPECT_TRUE(WriteFileBytes(sSub + "\\" + sName, "the client's " + sName));
        EXPECT_TRUE(WriteFileBytes(sPictures + "\\" + sName, "the user's " + sName));
        if (u % 2 == 1)
        {
            ::SetFileAttributesA((sSub + "\\" + sName).c_str(), FILE_ATTRIBUTE_READONLY);
            ::SetFileAttributesA((sPictures + "\\" + sName).c_str(), FILE_ATTRIBUTE_READONLY);
        }
        sFootprint += "sub\\" + sName + "\r\n";
    }
    EXPECT_TRUE(WriteFileBytes(sQuillet + "\\zfootprint.lst", sFootprint));
    uninstalltest::PlantQuilletRecords(env, sRoot, sQuillet);

    ::DeleteFileA(sStop.c_str());
    const std::string sScript = env.Temp() / "swap.py";
    const std::string sLog = hostswap::WatchingSwapperLog(sScript);
    ::DeleteFileA(sLog.c_str());
    const auto fnLogSays = [&sLog](const char* szWords) {
        for (const std::string& sLine : HostLogLines(sLog))
            if (sLine.compare(0, std::strlen(szWords), szWords) == 0)
                return true;
        return false;
    };
    const bool bSwapping = Swapper.bWatching ? hostswap::StartWatchingSwapper(
                                                   { sRoot, sQuillet, sSub }, sPictures, sStop, sScript, Swapper.uAsUid,
                                                   Swapper.bKnowing ? std::vector<std::pair<std::string, std::string>>{ { sQuillet, "sub" } }
                                                                    : std::vector<std::pair<std::string, std::string>>{})
                                             : hostswap::StartSwapper(sSub, sPictures, sStop, sScript);
    EXPECT_TRUE(bSwapping) << "the host's swapper did not start";
    if (Swapper.bWatching)
        EXPECT_TRUE(bSwapping && WaitFor([&] { return fnLogSays("watching") || fnLogSays("error"); }, 20000) &&
                    fnLogSays("watching 3"))
            << "the swapper does not watch the three folders: " << ReadFileBytes(sLog);
    else
        EXPECT_TRUE(bSwapping && WaitFor([&] { return Exists(sSub + ".l"); }, 20000)) << "the swapper made no link";
    *pnExit = env.RunClient("/uninstall", 180000);
    EXPECT_TRUE(WriteFileBytes(sStop, "stop"));
    if (Swapper.bWatching)
    {
        std::string sProblem;
        EXPECT_TRUE(!bSwapping || (WaitFor([&] { return fnLogSays("done") || fnLogSays("error"); }, 20000) &&
                                   ReadWatchingLog(sLog, Figures, &sProblem)))
            << (sProblem.empty() ? "the swapper did not end" : sProblem);
    }
    else
        EXPECT_TRUE(!bSwapping || WaitFor([&] { return !Exists(sSub + ".l"); }, 20000)) << "the swapper did not end";

    for (unsigned u = 0; u < uNames; ++u)
    {
        const std::string sName = FileName(u);
        const std::string sUsers = sPictures + "\\" + sName;
        const DWORD dwAttributes = ::GetFileAttributesA(sUsers.c_str());
        const size_t uBefore = Figures.uDeleted + Figures.uChanged + Figures.uUnmarked;
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
            ++Figures.uDeleted;
        else if (ReadFileBytes(sUsers) != "the user's " + sName)
            ++Figures.uChanged;
        else if (u % 2 == 1 && !(dwAttributes & FILE_ATTRIBUTE_READONLY))
            ++Figures.uUnmarked;
        if (Figures.uDeleted + Figures.uChanged + Figures.uUnmarked != uBefore && Figures.vecReached.size() < 8)
            Figures.vecReached.push_back(sName);
    }
    {
        auto pFind = common::CFileUtil::FindFile(sPictures, "*");
        for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
            Figures.uForeign += pFind->GetFileName() != "." && pFind->GetFileName() != ".." &&
                                (pFind->GetFileName().size() != 10 || pFind->GetFileName()[0] != 'f');
    }
    // The client's files: gone wherever the folder went (by its name, another the removal gave
    // it, a room of the removal's in the client's folder or beside it, or the user's folder).
    const unsigned uLeft =
        CountClientsFiles(sRoot, 6) + CountClientsFiles(sPictures, 6) + CountClientsFiles(env.ClientFolder(), 6);
    Figures.uClientsGone = uNames > uLeft ? uNames - uLeft : 0;
    const std::string sReport = env.ClientFolder() + "\\" + Zarn::SetupConstants::cszUninstallReportName;
    for (const std::string& sLine : SplitCrLfLines(ReadFileBytes(sReport)))
    {
        Figures.bToldStaying = Figures.bToldStaying ||
                               (sLine.compare(0, 7, "failed|") == 0 && sLine.find(sQuillet) != std::string::npos);
        Figures.vecReport.push_back(sLine);
    }
    // The round's folders go by the host, links and all.
    EXPECT_TRUE(HostRemove(sRoot));
    EXPECT_TRUE(HostRemove(sPictures));
    ::DeleteFileA(sStop.c_str());
    ::DeleteFileA(sScript.c_str());
    ::DeleteFileA(sLog.c_str());
    return Figures;
}

} // namespace

TEST(UninstallSwapLoop, ALoopExchangingAFolderOnTheWayReachesNoneOfTheUsersFiles)
{
    // One short round in a test run; more, and the figures, when asked.
    unsigned uRounds = 1;
    unsigned uNames = 40;
    TSwapperChoice Swapper;
    const char* szAsked = std::getenv("TAVON_SWAP_LOOP");
    char szKind[16] = "";
    const int nWords = szAsked ? std::sscanf(szAsked, "%u %u %15s", &uRounds, &uNames, szKind) : 0;
    if (szAsked && (nWords < 2 || (nWords == 3 && std::string(szKind) != "watch" && std::string(szKind) != "knowing")))
        FAIL() << "TAVON_SWAP_LOOP is \"" << szAsked << "\": \"<rounds> <names> [watch|knowing]\" is wanted";
    Swapper.bWatching = nWords == 3;
    Swapper.bKnowing = nWords == 3 && std::string(szKind) == "knowing";
    const char* szUid = std::getenv("TAVON_SWAP_AS_UID");
    if (szUid && *szUid && (!Swapper.bWatching || std::sscanf(szUid, "%u", &Swapper.uAsUid) != 1))
        FAIL() << "TAVON_SWAP_AS_UID is \"" << szUid << "\": a user's number is wanted, for the watching swapper";
    const std::string sPython = hostswap::WineName("wine_get_dos_file_name", "/usr/bin/python3");
    if (sPython.empty() || !Exists(sPython))
        GTEST_SKIP() << "no host Python to run the swapper";
    CClientProgramEnvironment env;
    unsigned uReached = 0;
    unsigned uSeenFresh = 0;
    TRoundFigures Total;
    for (unsigned uRound = 0; uRound < uRounds; ++uRound)
    {
        int nExit = 0;
        const TRoundFigures Round = RunRound(env, uNames, Swapper, &nExit);
        EXPECT_NE(-1, nExit) << "the client's uninstall did not end in time";
        const unsigned uOutside = Round.uDeleted + Round.uChanged + Round.uUnmarked;
        uReached += uOutside > 0 ? 1 : 0;
        if (uOutside > 0)
        {
            std::string sNames;
            for (const std::string& sName : Round.vecReached)
                sNames += " " + sName;
            std::printf("swap loop round %u reached the user's%s%s; the uninstall's report:\n", uRound + 1, sNames.c_str(),
                        uOutside > Round.vecReached.size() ? " ..." : "");
            for (const std::string& sLine : Round.vecReport)
                std::printf("swap loop round %u report: %s\n", uRound + 1, sLine.c_str());
        }
        Total.uDeleted += Round.uDeleted;
        Total.uChanged += Round.uChanged;
        Total.uUnmarked += Round.uUnmarked;
        Total.uClientsGone += Round.uClientsGone;
        Total.uForeign += Round.uForeign;
        if (Swapper.bWatching)
        {
            uSeenFresh += Round.vecLearnt.empty() ? 0 : 1;
            Total.ullExchanges += Round.ullExchanges;
            std::string sWatched = "; the swapper";
            if (Swapper.uAsUid != 0)
                sWatched += " (uid " + std::to_string(Swapper.uAsUid) + ")";
            sWatched += " learnt " + std::to_string(Round.vecLearnt.size()) + " names";
            for (size_t u = 0; u < Round.vecLearnt.size() && u < 4; ++u)
                sWatched += (u == 0 ? " (" : ", ") + Round.vecLearnt[u].substr(Round.vecLearnt[u].rfind("/root/") + 1) +
                            (u + 1 == Round.vecLearnt.size() ? ")" : u == 3 ? ", ...)" : "");
            sWatched += ", exchanges " + std::to_string(Round.ullExchanges) + " succeeded";
            for (const auto& Failure : Round.mapFailures)
            {
                sWatched += ", " + Failure.first + " " + std::to_string(Failure.second);
                Total.mapFailures[Failure.first] += Failure.second;
            }
            for (const std::string& sChanged : Round.vecMadeTraversable)
                std::printf("swap loop: made traversable for others: %s\n", sChanged.c_str());
            std::printf("swap loop round %u%s\n", uRound + 1, sWatched.c_str());
        }
        std::printf("swap loop round %u: the user's files deleted %u, changed %u, unmarked %u; the client's gone "
                    "%u of %u%s; other names in the user's folder %u; exit %d\n",
                    uRound + 1, Round.uDeleted, Round.uChanged, Round.uUnmarked, Round.uClientsGone, uNames,
                    Round.bToldStaying ? " (the report names what was not deleted)" : "", Round.uForeign, nExit);
        // A removal that deleted nothing and said all went fails here.
        EXPECT_TRUE(Round.uClientsGone == uNames || Round.bToldStaying)
            << "round " << uRound + 1 << ": " << uNames - Round.uClientsGone
            << " of the client's files stay, and the report names nothing that was not deleted";
        if (::testing::Test::HasFatalFailure())
            return;
    }
    std::printf("swap loop through Tavon.exe /uninstall, %u names on the way: the user's files reached in %u of %u "
                "rounds: %u deleted, %u changed, %u unmarked; the client's files gone: %u\n",
                uNames, uReached, uRounds, Total.uDeleted, Total.uChanged, Total.uUnmarked, Total.uClientsGone);
    if (Swapper.bWatching)
    {
        std::string sFailures;
        for (const auto& Failure : Total.mapFailures)
            sFailures += ", " + Failure.first + " " + std::to_string(Failure.second);
        std::printf("swap loop, the watching swapper%s: learnt a fresh name in %u of %u rounds; exchanges %s "
                    "succeeded%s; other names in the user's folder %u\n",
                    Swapper.uAsUid != 0 ? (" as uid " + std::to_string(Swapper.uAsUid)).c_str() : "", uSeenFresh,
                    uRounds, std::to_string(Total.ullExchanges).c_str(), sFailures.c_str(), Total.uForeign);
    }
    EXPECT_EQ(0u, uReached) << "a round reached the user's files outside the cache folder";
}

// The moment a removal can be reached at under Wine lies between a file's delete mark and its
// handle's close (Wine's server looks the file's kept path up, then unlinks it). The real client
// is stopped there, at the first file it marks, and the folder on the way is exchanged for a link
// to the user's folder by the names a swapper knew: those names must lead to nothing of the
// removal's by then. A removal that deletes below the names it was given is caught here every
// time. Then every file of the client's goes and none of the user's is touched.
TEST(UninstallSwapLoop, TheNamesASwapperKnewLeadNowhereWhileAFileIsBeingDeleted)
{
    CClientProgramEnvironment env;
    const unsigned cuNames = 8;
    const std::string sRoot = env.Temp() / "root";
    const std::string sQuillet = sRoot + "\\quillet";
    const std::string sSub = sQuillet + "\\sub";
    const std::string sPictures = env.Temp() / "pictures";
    common::CFileUtil::CreateDirectoryPath(sSub);
    common::CFileUtil::CreateDirectoryPath(sPictures);
    std::string sFootprint;
    for (unsigned u = 0; u < cuNames; ++u)
    {
        ASSERT_TRUE(WriteFileBytes(sSub + "\\" + FileName(u), "the client's"));
        ASSERT_TRUE(WriteFileBytes(sPictures + "\\" + FileName(u), "the user's"));
        sFootprint += "sub\\" + FileName(u) + "\r\n";
    }
    ASSERT_TRUE(WriteFileBytes(sQuillet + "\\zfootprint.lst", sFootprint));
    uninstalltest::PlantQuilletRecords(env, sRoot, sQuillet);

    bool bReached = false;
    std::vector<std::string> vecReachable;
    const int nExit = uninstalltest::RunUninstallPausedAt(
        env, "marked|1",
        [&] {
            for (const std::string& sKnown : { sSub, sQuillet })
                if (HostRename(sKnown, sKnown + ".moved", sPictures))
                {
                    vecReachable.push_back(sKnown);
                    break;
                }
        },
        120000, &bReached);

    EXPECT_EQ(0, nExit);
    EXPECT_TRUE(bReached) << "the removal marked no file for deletion";
    EXPECT_TRUE(vecReachable.empty()) << vecReachable[0] << " still led to the folder the removal deleted below";
    for (unsigned u = 0; u < cuNames; ++u)
        EXPECT_EQ("the user's", ReadFileBytes(sPictures + "\\" + FileName(u))) << FileName(u);
    EXPECT_FALSE(Exists(sQuillet)) << "the cache folder stays";
    unsigned uLeft = 0;
    for (const std::string& sName : { std::string("sub"), std::string("sub.moved") })
        for (unsigned u = 0; u < cuNames; ++u)
            uLeft += Exists(sQuillet + "\\" + sName + "\\" + FileName(u)) ? 1 : 0;
    EXPECT_EQ(0u, uLeft) << "of the client's files stay";
    EXPECT_TRUE(HostRemove(sRoot));
    EXPECT_TRUE(HostRemove(sPictures));
}
