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
// TAVON_SWAP_LOOP="<rounds> <names>" asks for them.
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
#include <functional>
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
};

std::string FileName(unsigned u)
{
    char szName[32];
    std::snprintf(szName, sizeof szName, "f%05u.txt", u);
    return szName;
}

// One round: the cache folder planted, the swapper started, the real client's uninstall run, the
// swapper stopped, the user's files counted, and everything of the round removed by the host.
TRoundFigures RunRound(CClientProgramEnvironment& env, unsigned uNames, int* pnExit)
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
    const bool bSwapping = hostswap::StartSwapper(sSub, sPictures, sStop, env.Temp() / "swap.py");
    EXPECT_TRUE(bSwapping) << "the host's swapper did not start";
    EXPECT_TRUE(bSwapping && WaitFor([&] { return Exists(sSub + ".l"); }, 20000)) << "the swapper made no link";
    *pnExit = env.RunClient("/uninstall", 180000);
    EXPECT_TRUE(WriteFileBytes(sStop, "stop"));
    EXPECT_TRUE(!bSwapping || WaitFor([&] { return !Exists(sSub + ".l"); }, 20000)) << "the swapper did not end";

    for (unsigned u = 0; u < uNames; ++u)
    {
        const std::string sName = FileName(u);
        const std::string sUsers = sPictures + "\\" + sName;
        const DWORD dwAttributes = ::GetFileAttributesA(sUsers.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
            ++Figures.uDeleted;
        else if (ReadFileBytes(sUsers) != "the user's " + sName)
            ++Figures.uChanged;
        else if (u % 2 == 1 && !(dwAttributes & FILE_ATTRIBUTE_READONLY))
            ++Figures.uUnmarked;
    }
    // The client's files: gone wherever the folder went (by its name, or another the removal
    // gave it and did not take back).
    unsigned uLeft = 0;
    auto pFind = common::CFileUtil::FindFile(sQuillet, "*");
    for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
    {
        const std::string sEntry = pFind->GetFileName();
        if (sEntry == "." || sEntry == ".." || !pFind->IsDirectory())
            continue;
        auto pInner = common::CFileUtil::FindFile(sQuillet + "\\" + sEntry, "f*.txt");
        for (bool bInner = !pInner->GetFileName().empty(); bInner; bInner = pInner->FindNext())
            ++uLeft;
    }
    Figures.uClientsGone = uNames > uLeft ? uNames - uLeft : 0;
    const std::string sReport = env.ClientFolder() + "\\" + Zarn::SetupConstants::cszUninstallReportName;
    for (const std::string& sLine : SplitCrLfLines(ReadFileBytes(sReport)))
        Figures.bToldStaying = Figures.bToldStaying ||
                               (sLine.compare(0, 7, "failed|") == 0 && sLine.find(sQuillet) != std::string::npos);
    // The round's folders go by the host, links and all.
    EXPECT_TRUE(HostRemove(sRoot));
    EXPECT_TRUE(HostRemove(sPictures));
    ::DeleteFileA(sStop.c_str());
    ::DeleteFileA((env.Temp() / "swap.py").c_str());
    return Figures;
}

} // namespace

TEST(UninstallSwapLoop, ALoopExchangingAFolderOnTheWayReachesNoneOfTheUsersFiles)
{
    // One short round in a test run; more, and the figures, when asked.
    unsigned uRounds = 1;
    unsigned uNames = 40;
    const char* szAsked = std::getenv("TAVON_SWAP_LOOP");
    if (szAsked && std::sscanf(szAsked, "%u %u", &uRounds, &uNames) != 2)
        FAIL() << "TAVON_SWAP_LOOP is \"" << szAsked << "\": \"<rounds> <names>\" is wanted";
    const std::string sPython = hostswap::WineName("wine_get_dos_file_name", "/usr/bin/python3");
    if (sPython.empty() || !Exists(sPython))
        GTEST_SKIP() << "no host Python to run the swapper";
    CClientProgramEnvironment env;
    unsigned uReached = 0;
    TRoundFigures Total;
    for (unsigned uRound = 0; uRound < uRounds; ++uRound)
    {
        int nExit = 0;
        const TRoundFigures Round = RunRound(env, uNames, &nExit);
        EXPECT_NE(-1, nExit) << "the client's uninstall did not end in time";
        const unsigned uOutside = Round.uDeleted + Round.uChanged + Round.uUnmarked;
        uReached += uOutside > 0 ? 1 : 0;
        Total.uDeleted += Round.uDeleted;
        Total.uChanged += Round.uChanged;
        Total.uUnmarked += Round.uUnmarked;
        Total.uClientsGone += Round.uClientsGone;
        std::printf("swap loop round %u: the user's files deleted %u, changed %u, unmarked %u; the client's gone "
                    "%u of %u%s; exit %d\n",
                    uRound + 1, Round.uDeleted, Round.uChanged, Round.uUnmarked, Round.uClientsGone, uNames,
                    Round.bToldStaying ? " (the report names what was not deleted)" : "", nExit);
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

    const std::string sEvents = UniqueName("TavonSwapAtMark");
    const HANDLE hReached = ::CreateEventA(nullptr, TRUE, FALSE, (sEvents + ".reached").c_str());
    const HANDLE hGo = ::CreateEventA(nullptr, TRUE, FALSE, (sEvents + ".go").c_str());
    ASSERT_TRUE(hReached && hGo);
    bool bReached = false;
    std::vector<std::string> vecReachable;
    std::thread Swapper([&] {
        bReached = ::WaitForSingleObject(hReached, 60000) == WAIT_OBJECT_0;
        if (bReached)
            for (const std::string& sKnown : { sSub, sQuillet })
                if (HostRename(sKnown, sKnown + ".moved", sPictures))
                {
                    vecReachable.push_back(sKnown);
                    break;
                }
        ::SetEvent(hGo);
    });
    ::SetEnvironmentVariableA("TAVON_TEST_PAUSE", ("marked|1|" + sEvents).c_str());
    const int nExit = env.RunProgram(CClientProgramEnvironment::ClientProgramWithStepPause(), "/uninstall", 120000);
    ::SetEnvironmentVariableA("TAVON_TEST_PAUSE", nullptr);
    ::SetEvent(hReached);
    Swapper.join();
    ::CloseHandle(hReached);
    ::CloseHandle(hGo);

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
