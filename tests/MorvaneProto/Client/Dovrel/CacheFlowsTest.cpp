// Verification, creation and repair of a cache through the manager, with the user's answers
// scripted; the progress dialog and the repair notice run for real.
#include "CacheManagerTestSupport.h"
#include "DiskWorkDialogWatch.h"
#include "SlowDiskSupport.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Network/SocketWait.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "Support/AnswerWatch.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace loadertest;
using testsupport::WaitUntil;
using Zarn::TApp;

namespace {

const char* const cszDamagedQuestion = " cache file is damaged. Would you like to repair the cache?\n";
std::string LowSpaceQuestion(uint32_t uDefaultMB, uint32_t uSmallestMB)
{
    return "There is not enough space on the current disk for\nthe default cache size of " + std::to_string(uDefaultMB) +
           " MB.\n\n - Click 'Yes' to use this location with the minimum cache size of " + std::to_string(uSmallestMB) +
           " MB\n - Click 'No' to choose a new location\n";
}
std::string NoSpaceNotice(uint32_t uSmallestMB)
{
    return "There is not enough space on the current disk for\nthis application: its cache needs at least " +
           std::to_string(uSmallestMB) + " MB.\nYou will need to select a new location for the cache directory.";
}
const char* const cszOtherApplication = "holds the cache of another application.";
const char* const cszUnreadable = "holds a cache file that cannot be read, which may be another application's.";

std::string ErrorOf(const std::function<void()>& fn, bool* pbUsersCancel = nullptr)
{
    if (pbUsersCancel)
        *pbUsersCancel = false;
    try
    {
        fn();
    }
    catch (const Zarn::CUserCancelledException& e)
    {
        if (pbUsersCancel)
            *pbUsersCancel = true;
        return e.what();
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return std::string();
}

std::string Refusal(const std::string& sFolder, const char* szWhy, const std::string& sName)
{
    return "The folder\n" + sFolder + "\n" + szWhy + " Please choose a new or empty folder for the cache of " + sName +
           ".";
}

std::string StoredCacheDir(SManagerRig& rig, const TApp& App)
{
    std::string sDir;
    rig.m_rcpRegistry->GetStringValue("Client\\_Users\\tester\\_Apps\\" + std::to_string(App.AppId), "CacheDir", sDir);
    return sDir;
}

bool HasFile(const std::string& sDir)
{
    return HasCacheFile(sDir);
}

std::set<DWORD> ThreadsOfThisProcess()
{
    std::set<DWORD> setThreads;
    HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return setThreads;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL bMore = ::Thread32First(hSnapshot, &entry); bMore; bMore = ::Thread32Next(hSnapshot, &entry))
        if (entry.th32OwnerProcessID == ::GetCurrentProcessId())
            setThreads.insert(entry.th32ThreadID);
    ::CloseHandle(hSnapshot);
    return setThreads;
}

TEST(CacheFlowsTest, MissingCacheIsCreatedAtTheDefaultSizeWhenItFits)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Alpha");
    ASSERT_TRUE(rig.m_pManager->VerifyAppCache(App));
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
    EXPECT_EQ(1, rig.m_Ui.m_nProgressRuns);
    EXPECT_EQ(200u << 20, rig.m_Provider.m_uLastCreateSize.load());
    EXPECT_TRUE(HasFile(rig.CacheDir(App)));
    EXPECT_EQ(rig.CacheDir(App), StoredCacheDir(rig, App));
    // Loading starts at once (and ends at once: a new cache names nothing to load).
    std::shared_ptr<SCacheFile> pFile = rig.m_Provider.File(rig.CacheDir(App));
    EXPECT_TRUE(WaitUntil([&] { return rig.m_Provider.Locked([&] { return pFile->nOpens; }) == 1; }, 10000));
}

// A first launch names the new cache's folder in the registry, whose write-back waits on the
// disk: with every flush taking 2 s, the window of the thread that launches answers every
// WM_NULL meanwhile, and the folder is stored as on a quick disk.
TEST(CacheFlowsTest, TheWindowAnswersWhileAFirstLaunchStoresItsCacheFolder)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Alpha");
    const testsupport::CProbeWindow Window;
    const slowdisktest::SWindowUnderSlowDisk Seen = slowdisktest::RunOnASlowDisk(
        Window, [&] { EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); })); });
    slowdisktest::ExpectTheWindowAnswered("A first launch", "the launch", Seen);
    EXPECT_EQ(0u, Seen.uStepsHere) << "of " << Seen.uSlowSteps << " slow steps, taken on the window's thread";
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
    EXPECT_TRUE(HasFile(rig.CacheDir(App)));
    EXPECT_EQ(rig.CacheDir(App), StoredCacheDir(rig, App));
}

// A launch's check of its cache reads the registry file, the cache file's header, the cache
// folder's list of installations and the type of the drive each line names, and writes the
// list: with every read, write and flush taking 2 s, none of them is taken on the thread that
// launches, whose window answers every WM_NULL meanwhile; the outcome is as on a quick disk.
// For a first launch (the cache made, its folder stored and listed) and for a cache made
// before the list existed (listed at this check), each a test of its own for its length.
namespace {

void CheckALaunchOnASlowDisk(bool bFirstLaunch)
{
    slowdisktest::CSlowReadsFileSystem FileSystem;
    SManagerRig rig(&FileSystem);
    const TApp App = MakeApp(UniqueAppId(), "Alpha");
    if (!bFirstLaunch)
        rig.AddCache(App);
    rig.m_Provider.m_pfnDescriptorRead = &slowdisktest::ReadStep;
    const testsupport::CProbeWindow Window;
    const slowdisktest::SWindowUnderSlowDisk Seen = slowdisktest::RunOnASlowDisk(
        Window, [&] { EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); })); }, true);
    rig.m_Provider.m_pfnDescriptorRead = nullptr;
    slowdisktest::ExpectTheWindowAnswered(
        bFirstLaunch ? "A first launch's check, reads slow too" : "A launch's check, reads slow too", "the launch", Seen);
    EXPECT_EQ(0u, Seen.uStepsHere) << "of " << Seen.uSlowSteps << " slow steps, taken on the window's thread";
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
    EXPECT_TRUE(HasFile(rig.CacheDir(App)));
    if (bFirstLaunch)
    {
        EXPECT_EQ(rig.CacheDir(App), StoredCacheDir(rig, App));
    }
    const std::vector<std::string> vecLines =
        testsupport::SplitCrLfLines(testsupport::ReadFileBytes(rig.CacheDir(App) + "\\TavonClients.lst"));
    ASSERT_EQ(1u, vecLines.size());
    EXPECT_TRUE(Zarn::IsSameFolder(vecLines[0], Zarn::GetClientFolder())) << vecLines[0];
}

} // namespace

TEST(CacheFlowsTest, AFirstLaunchOnASlowDiskReadsAndWritesNothingOnTheWindowsThread)
{
    CheckALaunchOnASlowDisk(true);
}

TEST(CacheFlowsTest, ALaunchOnASlowDiskReadsAndListsNothingOnTheWindowsThread)
{
    CheckALaunchOnASlowDisk(false);
}

// The same store on a slow disk (each flush waits until the dialog up has been looked at): its
// progress dialog says whose cache folder it saves, whole in the dialog's font however long the
// application's name.
TEST(CacheFlowsTest, AFirstLaunchThatWaitsOnTheDiskSaysWhoseCacheFolderItSavesWhole)
{
    const struct
    {
        const char* szName;
        const char* szShot;
    } aCases[] = {
        { "Alpha", "disk-work-cache-folder" },
        { "Alpha - The Lighthouse Keepers of Fern-Gale and Their Seventeen Quarrelsome Cousins, Collector's Edition",
          "disk-work-cache-folder-long-name" },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szName);
        SManagerRig rig;
        const TApp App = MakeApp(UniqueAppId(), rCase.szName);
        std::vector<slowdisktest::SDiskWorkLook> vecLooks;
        {
            const slowdisktest::CSlowDisk SlowDisk;
            slowdisktest::CDiskWorkDialogWatch Watch(::GetCurrentThreadId(), rCase.szShot);
            EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }));
            vecLooks = Watch.Looks();
        }
        slowdisktest::ExpectDialogsShowWhole({ "Saving the cache folder of " + std::string(rCase.szName) + "..." },
                                             vecLooks);
        EXPECT_TRUE(rig.m_Ui.Messages().empty());
        EXPECT_EQ(rig.CacheDir(App), StoredCacheDir(rig, App));
    }
}

TEST(CacheFlowsTest, SizeAndFolderAreChosenAsTheDiskAndTheUserAllow)
{
    testsupport::CTempFolder other;
    const struct
    {
        const char* szCase;
        bool bAcceptDefault;
        std::vector<uint64_t> vecFreeMB;
        std::vector<int> vecAnswers;
        std::vector<INT_PTR> vecDialogResults;
        bool bOtherFolder;
        uint32_t uSizeMB;
        std::vector<std::string> vecMessages;
        size_t uPickerRuns;
    } aCases[] = {
        { "between the minimum and the default: Yes takes the minimum here", true, { 100 }, { IDYES }, {}, false, 64,
          { LowSpaceQuestion(200, 64) }, 0 },
        { "between the minimum and the default: No picks another folder", true, { 100, 5000 }, { IDNO }, {}, true, 200,
          { LowSpaceQuestion(200, 64) }, 1 },
        { "below the minimum: told, then another folder", true, { 10, 5000 }, {}, {}, true, 200, { NoSpaceNotice(64) },
          1 },
        { "default not accepted: folder first, then the size dialog, again after its Cancel", false, { 5000 }, {},
          { IDCANCEL, IDOK }, true, 200, {}, 2 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        SManagerRig rig;
        rig.m_Account.m_bAcceptDefault = rCase.bAcceptDefault;
        const TApp App = MakeApp(UniqueAppId(), "Beta");
        const std::string sOtherDir = other / std::to_string(App.AppId);
        ::CreateDirectoryA(sOtherDir.c_str(), nullptr);
        rig.m_Ui.m_dqFreeMB.assign(rCase.vecFreeMB.begin(), rCase.vecFreeMB.end());
        rig.m_Ui.m_dqMessageAnswers.assign(rCase.vecAnswers.begin(), rCase.vecAnswers.end());
        rig.m_Ui.m_dqPropertiesResults.assign(rCase.vecDialogResults.begin(), rCase.vecDialogResults.end());
        rig.m_Ui.m_dqFolders = { sOtherDir, sOtherDir };

        EXPECT_TRUE(rig.m_pManager->VerifyAppCache(App));
        const std::string sExpectedDir = rCase.bOtherFolder ? sOtherDir : rig.CacheDir(App);
        EXPECT_TRUE(HasFile(sExpectedDir));
        EXPECT_EQ(sExpectedDir, StoredCacheDir(rig, App));
        EXPECT_EQ(rCase.uSizeMB << 20, rig.m_Provider.m_uLastCreateSize.load());
        std::vector<std::string> vecMessages;
        for (const SMessage& rMessage : rig.m_Ui.Messages())
            vecMessages.push_back(rMessage.sText);
        EXPECT_EQ(rCase.vecMessages, vecMessages);
        EXPECT_EQ(rCase.uPickerRuns, rig.m_Ui.m_vecPickerTitles.size());
        if (!rig.m_Ui.m_vecPickerTitles.empty())
        {
            EXPECT_EQ("Select a cache folder for Beta", rig.m_Ui.m_vecPickerTitles[0]);
            EXPECT_EQ("Beta", rig.m_Ui.m_vecPickerSubfolders[0]);
        }
    }
}

TEST(CacheFlowsTest, AbandonedChoicesCreateNothing)
{
    const struct
    {
        const char* szCase;
        std::vector<uint64_t> vecFreeMB;
        std::vector<int> vecAnswers;
        const char* szError;
    } aCases[] = {
        { "Cancel in the low-space question", { 100 }, { IDCANCEL }, "user aborted" },
        { "picker cancelled", { 10 }, {}, "User cancelled picking cache dir" },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        SManagerRig rig;
        const TApp App = MakeApp(UniqueAppId(), "Gamma");
        rig.m_Ui.m_dqFreeMB.assign(rCase.vecFreeMB.begin(), rCase.vecFreeMB.end());
        rig.m_Ui.m_dqMessageAnswers.assign(rCase.vecAnswers.begin(), rCase.vecAnswers.end());
        // The user's own choice: what shows errors knows it by its kind and shows no box.
        bool bUsersCancel = false;
        EXPECT_EQ(rCase.szError, ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }, &bUsersCancel));
        EXPECT_TRUE(bUsersCancel);
        EXPECT_EQ(0, rig.m_Provider.m_nCreates.load());
        EXPECT_EQ(0, rig.m_Ui.m_nProgressRuns);
    }
}

// A cache is made only in a folder that is new, empty or the application's already: the client
// later deletes what it made there, so a folder of the user's or of another application is
// never taken. The default folder then gives way to a free one beside it.
TEST(CacheFlowsTest, CacheIsMadeOnlyInAFolderFreeForIt)
{
    const struct
    {
        const char* szCase;
        const char* szFileInFolder; // nullptr: the folder does not exist; "": it is empty
        bool bAnotherApplications;  // the folder is another application's cache folder
        const char* szMadeIn;       // appended to the default folder
    } aCases[] = {
        { "no folder", nullptr, false, "" },
        { "empty folder", "", false, "" },
        { "the client's footprint list", "zfootprint.lst", false, "" },
        { "a file of the user's", "letter.txt", false, " 2" },
        { "another application's folder", "", true, " 2" },
        { "another application's folder with its footprint list", "zfootprint.lst", true, " 2" },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        SManagerRig rig;
        const TApp App = MakeApp(UniqueAppId(), "Delta");
        const std::string sDir = rig.CacheDir(App);
        if (rCase.szFileInFolder)
        {
            ASSERT_TRUE(::CreateDirectoryA(sDir.c_str(), nullptr));
        }
        if (rCase.szFileInFolder && *rCase.szFileInFolder)
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\" + rCase.szFileInFolder, "kept"));
        }
        if (rCase.bAnotherApplications)
            rig.m_pManager->SetAppCacheDir(MakeApp(UniqueAppId(), "Delta"), sDir);
        const std::string sError = ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); });
        EXPECT_EQ("", sError);
        const std::string sMadeIn = sDir + rCase.szMadeIn;
        EXPECT_TRUE(HasFile(sMadeIn));
        EXPECT_EQ(sMadeIn, StoredCacheDir(rig, App));
        EXPECT_EQ(1, rig.m_Provider.m_nCreates.load());
        EXPECT_TRUE(rig.m_Ui.Messages().empty());
        if (rCase.szFileInFolder && *rCase.szFileInFolder)
        {
            EXPECT_EQ("kept", testsupport::ReadFileBytes(sDir + "\\" + rCase.szFileInFolder));
        }
        if (*rCase.szMadeIn)
        {
            EXPECT_FALSE(HasFile(sDir));
        }
    }
}

// The picker proposes a name the client will take, and a folder of the user's that the user
// picks anyway is refused with its whole path and asked for again, not the end of the launch.
TEST(CacheFlowsTest, RefusedFolderIsAskedForAgain)
{
    testsupport::CTempFolder other;
    SManagerRig rig;
    rig.m_Account.m_bAcceptDefault = false;
    const TApp App = MakeApp(UniqueAppId(), "Iota Lantern");
    // What a launched application left in the folder of an earlier subscription.
    for (const std::string& sTaken : { rig.m_Root / "Iota Lantern", rig.m_Root / "Iota Lantern 2" })
    {
        ASSERT_TRUE(::CreateDirectoryA(sTaken.c_str(), nullptr));
        ASSERT_TRUE(testsupport::WriteFileBytes(sTaken + "\\save.dat", "the user's"));
    }
    const std::string sTaken = rig.m_Root / "Iota Lantern";
    const std::string sFree = other / "Iota";
    rig.m_Ui.m_dqFolders = { sTaken, sFree };
    rig.m_Ui.m_dqPropertiesResults = { IDOK };

    EXPECT_TRUE(rig.m_pManager->VerifyAppCache(App));
    ASSERT_EQ(2u, rig.m_Ui.m_vecPickerSubfolders.size());
    EXPECT_EQ("Iota Lantern 3", rig.m_Ui.m_vecPickerSubfolders[0]);
    const std::vector<SMessage> vecMessages = rig.m_Ui.Messages();
    ASSERT_EQ(1u, vecMessages.size());
    EXPECT_EQ("The folder\n" + sTaken + "\nalready holds other files. Please choose a new or empty folder for the "
              "cache of Iota Lantern.",
              vecMessages[0].sText);
    EXPECT_TRUE(HasFile(sFree));
    EXPECT_EQ(sFree, StoredCacheDir(rig, App));
    EXPECT_EQ("the user's", testsupport::ReadFileBytes(sTaken + "\\save.dat"));
    EXPECT_FALSE(HasFile(sTaken));
}

// The server is asked for the application's current version before the file is made. Cancel
// while it has not answered ends the creation at once, with nothing made, as the user's own
// choice (no box follows it); the question is stopped with it (its socket waits end, as this
// one's wait does), so that no thread is left inside the network code when the process ends.
// The dialog's thread goes on only once the creation's threads have ended, as when the window
// takes its time to go: the creation then sees the Cancel before the dialog's end is known.
TEST(CacheFlowsTest, CancelWhileTheServerIsAskedForTheVersionEndsTheCreation)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Theta");
    // Held by the question too, which may outlive the creation's wait for it.
    std::shared_ptr<void> pAnswer(::CreateEventA(nullptr, TRUE, FALSE, nullptr), &::CloseHandle);
    std::shared_ptr<std::atomic<DWORD>> pAskingThread = std::make_shared<std::atomic<DWORD>>(0);
    std::shared_ptr<std::atomic<bool>> pStopped = std::make_shared<std::atomic<bool>>(false);
    rig.m_Account.m_fnCurrentVersion = [pAnswer, pAskingThread, pStopped](uint32_t) -> uint32_t {
        *pAskingThread = ::GetCurrentThreadId();
        const HANDLE hStop = common::GetThreadSocketAbortEvent();
        const HANDLE ahWait[2] = { pAnswer.get(), hStop };
        *pStopped = ::WaitForMultipleObjects(hStop ? 2 : 1, ahWait, FALSE, 60000) == WAIT_OBJECT_0 + 1;
        return 4;
    };
    const std::set<DWORD> setThreadsBefore = ThreadsOfThisProcess();
    std::atomic<DWORD> dwCancelled{ 0 };
    rig.m_Ui.m_fnProgressDriver = [&](HWND hDlg) {
        EXPECT_TRUE(WaitUntil([&] { return pAskingThread->load() != 0; }, 10000));
        // Started since the creation began and ending with the Cancel: the creation's thread,
        // the question's and the dialog's watchdog (not this driver).
        std::vector<HANDLE> vecEnding;
        for (DWORD dwThread : ThreadsOfThisProcess())
            if (!setThreadsBefore.count(dwThread) && dwThread != ::GetCurrentThreadId())
                if (HANDLE hThread = ::OpenThread(SYNCHRONIZE, FALSE, dwThread))
                    vecEnding.push_back(hThread);
        dwCancelled = ::GetTickCount();
        testsupport::ClickButton(hDlg, IDCANCEL);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(static_cast<DWORD>(vecEnding.size()), vecEnding.data(),
                                                          TRUE, 10000))
            << "the creation did not end with the Cancel";
        for (HANDLE hThread : vecEnding)
            ::CloseHandle(hThread);
    };
    bool bUsersCancel = false;
    EXPECT_EQ("user aborted", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }, &bUsersCancel));
    const DWORD dwTook = ::GetTickCount() - dwCancelled;
    ::SetEvent(pAnswer.get());
    EXPECT_TRUE(bUsersCancel) << "the user's Cancel came back as a failure to show";
    EXPECT_TRUE(pStopped->load()) << "the question was left to wait for the server";
    // Without the Cancel the creation waits 30 s for the answer, then makes the file.
    EXPECT_LT(dwTook, 5000u) << "the creation waited for the server's answer";
    EXPECT_EQ(0, rig.m_Provider.m_nCreates.load());
    EXPECT_FALSE(HasFile(rig.CacheDir(App)));
}

// A folder that holds another application's cache, or files of a cache folder that is not this
// application's, is refused with a text that says so, and everything in it stays: a creation
// there would have failed on the file it found and deleted it. Another application keeps its
// folder even while its cache file is gone, since its next launch makes one there.
TEST(CacheFlowsTest, FolderOfAnotherApplicationIsRefusedAndKeepsItsFiles)
{
    testsupport::CTempFolder other;
    const struct
    {
        const char* szCase;
        // Makes the folder the picker is given first, for application B beside A.
        std::function<std::string(SManagerRig& rig, const TApp& A)> fnTaken;
        const char* szWhy;
    } aCases[] = {
        { "A's cache, loading",
          [](SManagerRig& rig, const TApp& A) {
              rig.AddCache(A);
              rig.m_pManager->AddApp(A, true);
              return rig.CacheDir(A);
          },
          cszOtherApplication },
        { "A's folder, its cache file gone and its footprint left",
          [](SManagerRig& rig, const TApp& A) {
              rig.AddCache(A);
              rig.m_pManager->SetAppCacheDir(A, rig.CacheDir(A));
              ::DeleteFileA((rig.CacheDir(A) + "\\zcache.zcf").c_str());
              testsupport::WriteFileBytes(rig.CacheDir(A) + "\\zfootprint.lst", "bin\\game.exe\r\n");
              return rig.CacheDir(A);
          },
          cszOtherApplication },
        { "A's folder, empty",
          [](SManagerRig& rig, const TApp& A) {
              ::CreateDirectoryA(rig.CacheDir(A).c_str(), nullptr);
              rig.m_pManager->SetAppCacheDir(A, rig.CacheDir(A));
              return rig.CacheDir(A);
          },
          cszOtherApplication },
        { "a footprint list of no application's folder",
          [](SManagerRig& rig, const TApp&) {
              const std::string sDir = rig.m_Root / "left over";
              ::CreateDirectoryA(sDir.c_str(), nullptr);
              testsupport::WriteFileBytes(sDir + "\\zfootprint.lst", "bin\\game.exe\r\n");
              return sDir;
          },
          cszOtherApplication },
        { "a cache file that cannot be read",
          [](SManagerRig& rig, const TApp& A) {
              std::shared_ptr<SCacheFile> pFile = rig.AddCache(A);
              rig.m_Provider.Locked([&] { return pFile->nDescriptorFault = 1; });
              return rig.CacheDir(A);
          },
          cszUnreadable },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        SManagerRig rig;
        rig.m_Account.m_bAcceptDefault = false;
        const TApp A = MakeApp(UniqueAppId(), "Xi Lantern");
        const TApp B = MakeApp(UniqueAppId(), "Omicron");
        const std::string sTaken = rCase.fnTaken(rig, A);
        std::map<std::string, std::string> mapBefore;
        for (const char* szName : { "zcache.zcf", "zfootprint.lst" })
            if (common::CFileUtil::FileExists(sTaken + "\\" + szName))
                mapBefore[szName] = testsupport::ReadFileBytes(sTaken + "\\" + szName);
        const std::string sFree = other / std::to_string(B.AppId);
        rig.m_Ui.m_dqFolders = { sTaken, sFree };
        rig.m_Ui.m_dqPropertiesResults = { IDOK };

        EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(B); }));
        std::vector<std::string> vecMessages;
        for (const SMessage& rMessage : rig.m_Ui.Messages())
            vecMessages.push_back(rMessage.sText);
        EXPECT_EQ(std::vector<std::string>{ Refusal(sTaken, rCase.szWhy, "Omicron") }, vecMessages);
        EXPECT_EQ(1, rig.m_Provider.m_nCreates.load());
        EXPECT_TRUE(HasFile(sFree));
        EXPECT_EQ(sFree, StoredCacheDir(rig, B));
        for (const auto& rBefore : mapBefore)
            EXPECT_EQ(rBefore.second, testsupport::ReadFileBytes(sTaken + "\\" + rBefore.first)) << rBefore.first;
    }
}

// The application's own folder is its own still: a cache made anew after its file was deleted
// goes back where its footprint and the user's files are, not beside them.
TEST(CacheFlowsTest, OwnFolderWithItsFootprintLeftIsTakenAgain)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Pi");
    rig.AddCache(App);
    const std::string sDir = rig.CacheDir(App);
    rig.m_pManager->SetAppCacheDir(App, sDir);
    ASSERT_TRUE(::DeleteFileA((sDir + "\\zcache.zcf").c_str()));
    ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\zfootprint.lst", "bin\\game.exe\r\n"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\save.dat", "the user's"));
    EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }));
    EXPECT_TRUE(HasFile(sDir));
    EXPECT_EQ(sDir, StoredCacheDir(rig, App));
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
    EXPECT_EQ("the user's", testsupport::ReadFileBytes(sDir + "\\save.dat"));
}

// A folder by another spelling is that folder: its short name, or another drive letter that
// leads to it. A's folder whose cache file is gone stays A's when B is given it so spelt (B's
// cache there would make A's next launch fail on it), and is A's own when A is given it back,
// with the footprint its launches left.
TEST(CacheFlowsTest, FolderIsKnownWhateverItsSpelling)
{
    testsupport::CTempFolder other;
    for (const bool bOtherDrive : { false, true })
        for (const bool bForB : { true, false })
        {
            SCOPED_TRACE(std::string(bOtherDrive ? "another drive letter" : "the short name") +
                         (bForB ? ", for B" : ", for A"));
            SManagerRig rig;
            rig.m_Account.m_bAcceptDefault = false;
            const TApp A = MakeApp(UniqueAppId(), "Xi Lantern");
            const TApp B = MakeApp(UniqueAppId(), "Omicron");
            rig.AddCache(A);
            const std::string sDir = rig.CacheDir(A);
            rig.m_pManager->SetAppCacheDir(A, sDir);
            ASSERT_TRUE(::DeleteFileA((sDir + "\\zcache.zcf").c_str()));
            if (!bForB)
            {
                ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\zfootprint.lst", "game.exe\r\n"));
                ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\game.exe", "A's"));
            }
            std::unique_ptr<testsupport::COtherDrivePath> pOtherDrive;
            std::string sSpelt;
            if (bOtherDrive)
            {
                pOtherDrive.reset(new testsupport::COtherDrivePath(sDir));
                sSpelt = pOtherDrive->Path();
            }
            else
                sSpelt = testsupport::ShortPathOf(sDir);
            ASSERT_FALSE(sSpelt.empty());
            ASSERT_NE(Zarn::NormalisePathForCompare(sDir), Zarn::NormalisePathForCompare(sSpelt));
            const std::string sFree = other / std::to_string(B.AppId);
            rig.m_Ui.m_dqFolders = { sSpelt, sFree };

            EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(bForB ? B : A); }));
            std::vector<std::string> vecMessages;
            for (const SMessage& rMessage : rig.m_Ui.Messages())
                vecMessages.push_back(rMessage.sText);
            if (bForB)
            {
                EXPECT_EQ(std::vector<std::string>{ Refusal(sSpelt, cszOtherApplication, "Omicron") }, vecMessages);
                EXPECT_TRUE(HasFile(sFree));
                EXPECT_FALSE(HasFile(sDir));
                EXPECT_TRUE(common::CFileUtil::IsDirectoryEmpty(sDir));
            }
            else
            {
                EXPECT_EQ(std::vector<std::string>(), vecMessages);
                EXPECT_TRUE(HasFile(sDir));
                EXPECT_FALSE(HasFile(sFree));
                EXPECT_EQ("A's", testsupport::ReadFileBytes(sDir + "\\game.exe"));
            }
            EXPECT_EQ(1, rig.m_Provider.m_nCreates.load());
        }
}

// A folder the application kept before, holding only what its launches left there, is its own
// still: given it back, the application takes it. For another application that footprint is
// of no folder it knows, and the folder stays refused.
TEST(CacheFlowsTest, FormerFolderWithItsLeftOversIsTheApplicationsOwn)
{
    testsupport::CTempFolder other;
    SManagerRig rig;
    rig.m_Account.m_bAcceptDefault = false;
    const TApp A = MakeApp(UniqueAppId(), "Rho Lantern");
    const TApp B = MakeApp(UniqueAppId(), "Sigma");
    const std::string sFormer = other / "Rho first";
    const std::string sLater = other / "Rho later";
    const auto Messages = [&] {
        std::vector<std::string> vecMessages;
        for (const SMessage& rMessage : rig.m_Ui.Messages())
            vecMessages.push_back(rMessage.sText);
        return vecMessages;
    };

    // A's folder, where its launches left their footprint; its cache file was deleted and the
    // cache made anew elsewhere.
    ASSERT_TRUE(::CreateDirectoryA(sFormer.c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(sFormer + "\\zfootprint.lst", "game.exe\r\n"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sFormer + "\\game.exe", "A's"));
    rig.m_pManager->SetAppCacheDir(A, sFormer);
    rig.m_Ui.m_dqFolders = { sLater };
    ASSERT_EQ("", ErrorOf([&] { rig.m_pManager->CreateAppCache(A, rig.m_pManager->GetAppCacheDir(A)); }));
    ASSERT_EQ(sLater, StoredCacheDir(rig, A));
    ASSERT_EQ(std::vector<std::string>(), Messages());

    // Not B's.
    const std::string sFree = other / "Sigma";
    rig.m_Ui.m_dqFolders = { sFormer, sFree };
    EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(B); }));
    EXPECT_EQ(std::vector<std::string>{ Refusal(sFormer, cszOtherApplication, "Sigma") }, Messages());
    EXPECT_FALSE(HasFile(sFormer));

    // A's again, once its later cache file is deleted too.
    ASSERT_TRUE(::DeleteFileA((sLater + "\\zcache.zcf").c_str()));
    rig.m_Ui.m_dqFolders = { sFormer };
    EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(A); }));
    EXPECT_EQ(std::vector<std::string>{ Refusal(sFormer, cszOtherApplication, "Sigma") }, Messages())
        << "B's refusal alone";
    EXPECT_TRUE(HasFile(sFormer));
    EXPECT_EQ(sFormer, StoredCacheDir(rig, A));
    EXPECT_EQ("A's", testsupport::ReadFileBytes(sFormer + "\\game.exe"));
    EXPECT_EQ(3, rig.m_Provider.m_nCreates.load());
}

TEST(CacheFlowsTest, CancelDuringTheCreationDeletesTheFile)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Delta");
    HANDLE hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    rig.m_Provider.m_hCreateGate = hGate;
    rig.m_Ui.m_fnProgressDriver = [&](HWND hDlg) {
        // The file is being made when the user cancels.
        EXPECT_TRUE(WaitUntil([&] { return HasFile(rig.CacheDir(App)); }, 10000));
        testsupport::ClickButton(hDlg, IDCANCEL);
        testsupport::WaitForWindowGone(hDlg, 10000);
        ::SetEvent(hGate);
    };
    bool bUsersCancel = false;
    EXPECT_EQ("user aborted", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }, &bUsersCancel));
    EXPECT_TRUE(bUsersCancel);
    EXPECT_FALSE(HasFile(rig.CacheDir(App)));
    EXPECT_FALSE(rig.m_pManager->IsLoadingEnabled(App.AppId));
    ::CloseHandle(hGate);
}

// Another user who can write the cache folder puts a link to the user's letter at the cache
// file's name while the creation runs: neither the user's Cancel nor a failed creation deletes
// the letter when it deletes what the creation left.
TEST(CacheFlowsTest, AnEndedCreationDeletesNoLinkAtTheCacheFilesName)
{
    for (const bool bCancel : { true, false })
    {
        SCOPED_TRACE(bCancel ? "cancelled" : "failed");
        SManagerRig rig;
        const TApp App = MakeApp(UniqueAppId(), "Kappa");
        const std::string sLetter = rig.m_Root / "letter.txt";
        ASSERT_TRUE(testsupport::WriteFileBytes(sLetter, "Dear Kappa"));
        HANDLE hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        rig.m_Provider.m_hCreateGate = hGate;
        rig.m_Provider.m_bThrowAfterGate = !bCancel;
        rig.m_Ui.m_fnProgressDriver = [&](HWND hDlg) {
            EXPECT_TRUE(WaitUntil([&] { return HasFile(rig.CacheDir(App)); }, 10000));
            const std::string sCacheFile = rig.CacheDir(App) + "\\zcache.zcf";
            EXPECT_TRUE(testsupport::HostRename(sCacheFile, sCacheFile + ".made", sLetter, false));
            if (bCancel)
            {
                testsupport::ClickButton(hDlg, IDCANCEL);
                testsupport::WaitForWindowGone(hDlg, 10000);
            }
            ::SetEvent(hGate);
        };
        bool bUsersCancel = false;
        ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }, &bUsersCancel);
        EXPECT_EQ(bCancel, bUsersCancel);
        EXPECT_EQ("Dear Kappa", testsupport::ReadFileBytes(sLetter));
        testsupport::HostRemove(rig.CacheDir(App) + "\\zcache.zcf");
        ::CloseHandle(hGate);
    }
}

// A creation kept busy past the dialog's end by what the stop does not end (a file system that
// is slow to make the file): the thread that ran the dialog waits for the creation, and its
// windows answer meanwhile. The user's Cancel, and a dialog that fails.
TEST(CacheFlowsTest, WindowsAnswerWhileAStoppedCreationIsStillBusy)
{
    for (const bool bDialogFails : { false, true })
    {
        SCOPED_TRACE(bDialogFails ? "the dialog fails" : "Cancel");
        SManagerRig rig;
        const TApp App = MakeApp(UniqueAppId(), "Delta");
        std::shared_ptr<void> pGate(::CreateEventA(nullptr, TRUE, FALSE, nullptr), &::CloseHandle);
        rig.m_Provider.m_hCreateGate = pGate.get();
        const auto Making = [&] { return rig.m_Provider.m_nCreates.load() != 0; };
        // A window of the thread that runs the flow, as the main window is.
        const HWND hWindow = ::CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                               nullptr);
        ASSERT_NE(nullptr, hWindow);
        std::atomic<bool> bDialogEnded{ false };
        std::atomic<HWND> hDialog{ nullptr };
        if (bDialogFails)
        {
            rig.m_Ui.m_fnProgressInstead = [&]() -> INT_PTR {
                EXPECT_TRUE(WaitUntil(Making, 10000)) << "the creation did not start";
                bDialogEnded = true;
                throw std::runtime_error("the dialog could not be made");
            };
        }
        else
        {
            rig.m_Ui.m_fnProgressDriver = [&](HWND hDlg) {
                EXPECT_TRUE(WaitUntil(Making, 10000)) << "the creation did not start";
                hDialog = hDlg;
                testsupport::ClickButton(hDlg, IDCANCEL);
            };
        }
        std::atomic<bool> bAnswered{ false };
        std::thread User([&] {
            // Once the dialog is over, nothing but the wait for the creation takes the thread's messages.
            WaitUntil([&] {
                const HWND hDlg = hDialog.load();
                return bDialogEnded.load() || (hDlg && (!::IsWindow(hDlg) || !::IsWindowVisible(hDlg)));
            }, 30000);
            DWORD_PTR uResult = 0;
            bAnswered = ::SendMessageTimeoutA(hWindow, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &uResult) != 0;
            ::SetEvent(pGate.get());
        });
        const std::string sError = ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); });
        User.join();
        EXPECT_TRUE(bAnswered) << "the window did not answer while the creation was awaited";
        EXPECT_EQ(bDialogFails ? "the dialog could not be made" : "user aborted", sError);
        EXPECT_FALSE(HasFile(rig.CacheDir(App))) << "the abandoned creation left its file";
        ::DestroyWindow(hWindow);
    }
}

TEST(CacheFlowsTest, NoToWaitingLongerStopsTheCreationAndDeletesTheFile)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Delta");
    // The file does not grow: after 100 polls (10 s) the user is asked and answers No.
    HANDLE hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    rig.m_Provider.m_hCreateGate = hGate;
    rig.m_Ui.m_dqMessageAnswers = { IDNO };
    rig.m_Ui.m_fnProgressDriver = [&](HWND hDlg) {
        EXPECT_TRUE(testsupport::WaitForWindowGone(hDlg, 40000));
        ::SetEvent(hGate);
    };
    EXPECT_EQ("user aborted", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }));
    ASSERT_EQ(1u, rig.m_Ui.Messages().size());
    EXPECT_EQ("Creating the cache has taken longer than expected.\nWould you like to continue waiting?",
              rig.m_Ui.Messages()[0].sText);
    EXPECT_FALSE(HasFile(rig.CacheDir(App)));
    ::SetEvent(hGate);
    ::CloseHandle(hGate);
}

TEST(CacheFlowsTest, FailedCreationReportsItsErrorAndLeavesNoFile)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Epsilon");
    rig.m_Provider.m_bThrowOnCreate = true;
    bool bUsersCancel = true;
    EXPECT_EQ("Cache Open Failed", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }, &bUsersCancel));
    EXPECT_FALSE(bUsersCancel);
    EXPECT_FALSE(HasFile(rig.CacheDir(App)));
}

TEST(CacheFlowsTest, LimitsAboveTheFileSizeWordAreClampedBeforeTheyBecomeBytes)
{
    SManagerRig rig;
    TApp App = MakeApp(UniqueAppId(), "Zeta");
    App.MaxCacheFileSizeMB = 0xFFFFFFF8u;
    rig.m_Ui.m_dqFreeMB = { 100000 };
    ASSERT_TRUE(rig.m_pManager->VerifyAppCache(App));
    EXPECT_EQ(4088u << 20, rig.m_Provider.m_uLastCreateSize.load());
}

// The server's cache sizes reach the size dialog only as sizes it can offer; a pair with
// nothing to offer ends the creation with the reason, before a dialog or a file.
TEST(CacheFlowsTest, CacheSizesFromTheServerAreRoundedOrRefusedWithTheReason)
{
    const struct
    {
        uint32_t uMinMB, uMaxMB;
        bool bAcceptDefault;
        uint32_t uCreatedMB; // 0: refused
    } aCases[] = {
        { 50, 203, true, 200 },
        { 50, 203, false, 200 },
        { 60, 64, true, 64 },
        { 100, 50, true, 0 },
        { 0, 0, false, 0 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::to_string(rCase.uMinMB) + " to " + std::to_string(rCase.uMaxMB) +
                     (rCase.bAcceptDefault ? ", default accepted" : ", size chosen"));
        SManagerRig rig;
        rig.m_Account.m_bAcceptDefault = rCase.bAcceptDefault;
        TApp App = MakeApp(UniqueAppId(), "Theta");
        App.MinCacheFileSizeMB = rCase.uMinMB;
        App.MaxCacheFileSizeMB = rCase.uMaxMB;
        rig.m_Ui.m_dqFolders = { rig.CacheDir(App) };
        rig.m_Ui.m_dqPropertiesResults = { IDOK };
        const std::string sError = ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); });
        if (rCase.uCreatedMB)
        {
            EXPECT_EQ("", sError);
            EXPECT_EQ(rCase.uCreatedMB << 20, rig.m_Provider.m_uLastCreateSize.load());
            continue;
        }
        EXPECT_EQ("The cache of Theta cannot be set up: the cache sizes the server gives for it (" +
                      std::to_string(rCase.uMinMB) + " MB to " + std::to_string(rCase.uMaxMB) +
                      " MB) are not usable.",
                  sError);
        EXPECT_EQ(0, rig.m_Provider.m_nCreates.load());
        EXPECT_TRUE(rig.m_Ui.m_vecPickerTitles.empty());
        EXPECT_EQ(0, rig.m_Ui.m_nProgressRuns);
    }
}

// Taken without asking, the size never exceeds the server's maximum: a step of the size dialog
// where one lies within it, also where the offered limits were widened above it, else the
// maximum itself; the free space is weighed against that size, so a drive with room for it asks
// nothing.
TEST(CacheFlowsTest, DefaultSizeStaysWithinTheServersMaximum)
{
    const struct
    {
        uint32_t uMinMB, uMaxMB;
        uint64_t u64FreeMB;
        uint32_t uCreatedMB;
    } aCases[] = {
        { 64, 200, 50000, 200 }, { 8, 24, 50000, 24 },   { 2, 8, 50000, 8 }, { 2, 8, 20, 8 },
        { 10, 21, 50000, 20 },   { 4080, 4085, 50000, 4084 },
        // No step lies within the server's maximum: the maximum itself, the file's tables included.
        { 3, 5, 50000, 5 },      { 100, 100, 50000, 100 }, { 2, 4, 50000, 4 }, { 1, 1, 50000, 1 },
        { 100, 100, 101, 100 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::to_string(rCase.uMinMB) + " to " + std::to_string(rCase.uMaxMB) + ", " +
                     std::to_string(rCase.u64FreeMB) + " MB free");
        SManagerRig rig;
        TApp App = MakeApp(UniqueAppId(), "Iota");
        App.MinCacheFileSizeMB = rCase.uMinMB;
        App.MaxCacheFileSizeMB = rCase.uMaxMB;
        rig.m_Ui.m_dqFreeMB = { rCase.u64FreeMB };
        EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }));
        EXPECT_EQ(rCase.uCreatedMB << 20, rig.m_Provider.m_uLastCreateSize.load());
        EXPECT_TRUE(rig.m_Ui.Messages().empty());
        EXPECT_TRUE(rig.m_Ui.m_vecPickerTitles.empty());
    }
}

// Where the disk has no room for the default size, the question and the notice name the sizes
// they weigh, and the size taken for "Yes" stays within the server's maximum too.
TEST(CacheFlowsTest, LowSpaceQuestionAndNoticeNameTheSizesTheyNeed)
{
    testsupport::CTempFolder other;
    const struct
    {
        uint32_t uMinMB, uMaxMB;
        std::vector<uint64_t> vecFreeMB;
        std::vector<int> vecAnswers;
        std::vector<std::string> vecMessages;
        bool bOtherFolder;
        uint32_t uCreatedMB;
    } aCases[] = {
        { 64, 200, { 100 }, { IDYES }, { LowSpaceQuestion(200, 64) }, false, 64 },
        { 50, 203, { 100 }, { IDYES }, { LowSpaceQuestion(200, 56) }, false, 56 },
        { 10, 21, { 18 }, { IDYES }, { LowSpaceQuestion(20, 16) }, false, 16 },
        // The dialog's lowest step (104 MB, 8 MB) lies above the maximum: the maximum is needed.
        { 100, 100, { 50, 5000 }, {}, { NoSpaceNotice(100) }, true, 100 },
        { 100, 100, { 102 }, {}, {}, false, 100 },
        { 2, 4, { 3, 5000 }, {}, { NoSpaceNotice(4) }, true, 4 },
        { 3, 5, { 6 }, {}, {}, false, 5 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::to_string(rCase.uMinMB) + " to " + std::to_string(rCase.uMaxMB) + ", " +
                     std::to_string(rCase.vecFreeMB[0]) + " MB free");
        SManagerRig rig;
        TApp App = MakeApp(UniqueAppId(), "Nu");
        App.MinCacheFileSizeMB = rCase.uMinMB;
        App.MaxCacheFileSizeMB = rCase.uMaxMB;
        const std::string sOtherDir = other / std::to_string(App.AppId);
        rig.m_Ui.m_dqFreeMB.assign(rCase.vecFreeMB.begin(), rCase.vecFreeMB.end());
        rig.m_Ui.m_dqMessageAnswers.assign(rCase.vecAnswers.begin(), rCase.vecAnswers.end());
        rig.m_Ui.m_dqFolders = { sOtherDir };
        EXPECT_EQ("", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }));
        std::vector<std::string> vecMessages;
        for (const SMessage& rMessage : rig.m_Ui.Messages())
            vecMessages.push_back(rMessage.sText);
        EXPECT_EQ(rCase.vecMessages, vecMessages);
        EXPECT_EQ(rCase.uCreatedMB << 20, rig.m_Provider.m_uLastCreateSize.load());
        EXPECT_TRUE(HasFile(rCase.bOtherFolder ? sOtherDir : rig.CacheDir(App)));
    }
}

TEST(CacheFlowsTest, UncleanCacheIsOfferedForRepairUnlessItIsLoading)
{
    for (int nAnswer : { IDNO, IDYES })
    {
        SCOPED_TRACE(nAnswer == IDYES ? "repair" : "no repair");
        SManagerRig rig;
        const TApp App = MakeApp(UniqueAppId(), "Eta");
        std::shared_ptr<SCacheFile> pFile = rig.AddCache(App);
        rig.m_Provider.Locked([&] { return pFile->uOpenCount = 1; });
        rig.m_Ui.m_dqMessageAnswers = { nAnswer };
        if (nAnswer == IDNO)
        {
            EXPECT_EQ("User Aborted", ErrorOf([&] { rig.m_pManager->VerifyAppCache(App); }));
            EXPECT_EQ(0, rig.m_Ui.m_nRepairNotices);
        }
        else
        {
            EXPECT_TRUE(rig.m_pManager->VerifyAppCache(App));
            EXPECT_EQ(1, rig.m_Ui.m_nRepairNotices);
            EXPECT_EQ(1, rig.m_Provider.Locked([&] { return pFile->nRepairs; }));
        }
        ASSERT_EQ(1u, rig.m_Ui.Messages().size());
        EXPECT_EQ("The Eta" + std::string(cszDamagedQuestion), rig.m_Ui.Messages()[0].sText);
        EXPECT_EQ(static_cast<uint32_t>(MB_YESNO | MB_ICONEXCLAMATION), rig.m_Ui.Messages()[0].uFlags);
    }

    // While its loading is on, the file is open by the loader: nothing to offer.
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Eta");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App, 150u << 20);
    rig.m_Provider.Locked([&] {
        pFile->dwReadDelayMs = 5;
        return pFile->uOpenCount = 1;
    });
    rig.m_pManager->AddApp(App, true);
    EXPECT_TRUE(rig.m_pManager->VerifyAppCache(App));
    EXPECT_TRUE(rig.m_Ui.Messages().empty());
}

TEST(CacheFlowsTest, FailedRepairIsToldAndTheNoticeStillCloses)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Theta");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App);
    rig.m_Provider.Locked([&] { return pFile->bThrowOnOpen = true; });
    rig.m_pManager->RunCacheRepair(rig.CacheDir(App), App, "tester", false);
    ASSERT_EQ(1u, rig.m_Ui.Messages().size());
    EXPECT_EQ(0u, rig.m_Ui.Messages()[0].sText.find(
                      "Cache repair failed due to the following problem:\n\nCache Open Failed"));
    EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONSTOP), rig.m_Ui.Messages()[0].uFlags);
    EXPECT_EQ(1, rig.m_Ui.m_nRepairNotices);
}

TEST(CacheFlowsTest, DamagedDescriptorIsToldAndOffersANewCache)
{
    for (int nAnswer : { IDNO, IDYES })
    {
        SCOPED_TRACE(nAnswer == IDYES ? "new cache" : "keep");
        SManagerRig rig;
        const TApp App = MakeApp(UniqueAppId(), "Iota");
        std::shared_ptr<SCacheFile> pFile = rig.AddCache(App);
        rig.m_Provider.Locked([&] { return pFile->nDescriptorFault = 1; });
        rig.m_Ui.m_dqMessageAnswers = { nAnswer };
        const bool bVerified = rig.m_pManager->VerifyAppCache(App);
        ASSERT_FALSE(rig.m_Ui.Messages().empty());
        EXPECT_NE(std::string::npos, rig.m_Ui.Messages()[0].sText.find("Cache File Corrupted"));
        EXPECT_NE(std::string::npos, rig.m_Ui.Messages()[0].sText.find("create a new cache"));
        if (nAnswer == IDNO)
        {
            EXPECT_FALSE(bVerified);
            rig.m_Ui.m_dqMessageAnswers = { IDNO };
            EXPECT_EQ("Failed to verify cache", ErrorOf([&] { rig.m_pManager->EnableApp(App); }));
            EXPECT_TRUE(HasFile(rig.CacheDir(App)));
        }
        else
        {
            EXPECT_TRUE(bVerified);
            EXPECT_EQ(1, rig.m_Provider.m_nCreates.load());
            EXPECT_TRUE(HasFile(rig.CacheDir(App)));
        }
    }

    // A file that cannot be opened is not offered for deletion, but still told.
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Iota");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App);
    rig.m_Provider.Locked([&] { return pFile->nDescriptorFault = 2; });
    EXPECT_FALSE(rig.m_pManager->VerifyAppCache(App));
    ASSERT_EQ(1u, rig.m_Ui.Messages().size());
    EXPECT_EQ(0u, rig.m_Ui.Messages()[0].sText.find("The Iota cache file cannot be used:\n\nCache Open Failed"));
    EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONEXCLAMATION), rig.m_Ui.Messages()[0].uFlags);
}

// The damaged file goes by its fixed name in a folder others may write: a link planted there
// is refused, and the file it leads to stays.
TEST(CacheFlowsTest, DamagedCacheFileThatIsALinkIsNotDeleted)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Iota");
    std::shared_ptr<SCacheFile> pFile = rig.AddCache(App);
    rig.m_Provider.Locked([&] { return pFile->nDescriptorFault = 1; });
    const std::string sLetter = rig.m_Root / "letter.txt";
    ASSERT_TRUE(testsupport::WriteFileBytes(sLetter, "Dear Iota"));
    const std::string sCacheFile = rig.CacheDir(App) + "\\zcache.zcf";
    ASSERT_TRUE(::DeleteFileA(sCacheFile.c_str()));
    ASSERT_TRUE(testsupport::MakeSymbolicLink(sCacheFile, sLetter, false));
    rig.m_Ui.m_dqMessageAnswers = { IDYES };

    EXPECT_FALSE(rig.m_pManager->VerifyAppCache(App));
    EXPECT_EQ("Dear Iota", testsupport::ReadFileBytes(sLetter));
    EXPECT_EQ(0, rig.m_Provider.m_nCreates.load());
    ASSERT_EQ(2u, rig.m_Ui.Messages().size());
    EXPECT_EQ(0u, rig.m_Ui.Messages()[1].sText.find("The Iota cache file could not be deleted:\n\n" + sCacheFile +
                                                     " is a link"))
        << rig.m_Ui.Messages()[1].sText;
    EXPECT_EQ(static_cast<uint32_t>(MB_OK | MB_ICONEXCLAMATION), rig.m_Ui.Messages()[1].uFlags);
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(sCacheFile));
}

TEST(CacheFlowsTest, EnableFollowsTheUserSettings)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Kappa");
    rig.AddCache(App);
    const std::string sUserKey = "Client\\_Users\\tester";
    const std::string sAppKey = sUserKey + "\\_Apps\\" + std::to_string(App.AppId);
    rig.m_rcpRegistry->CreateKey(sAppKey, false);
    rig.m_rcpRegistry->SetUnsignedNumberValue(sAppKey, "EnableCacheLoading", 0);

    rig.m_rcpRegistry->SetUnsignedNumberValue(sUserKey, "PreventCacheLoading", 1);
    EXPECT_EQ("Global override prevents enabling cache loading", ErrorOf([&] { rig.m_pManager->EnableApp(App); }));
    uint32_t uValue = 7;
    rig.m_rcpRegistry->GetUnsignedNumberValue(sAppKey, "EnableCacheLoading", &uValue);
    EXPECT_EQ(0u, uValue);

    rig.m_rcpRegistry->DeleteValue(sUserKey, "PreventCacheLoading");
    EXPECT_TRUE(rig.m_pManager->EnableApp(App));
    rig.m_rcpRegistry->GetUnsignedNumberValue(sAppKey, "EnableCacheLoading", &uValue);
    EXPECT_EQ(1u, uValue);

    // A logout's stop leaves the setting; the user's own stop records it.
    EXPECT_TRUE(rig.m_pManager->DisableApp(App, false));
    rig.m_rcpRegistry->GetUnsignedNumberValue(sAppKey, "EnableCacheLoading", &uValue);
    EXPECT_EQ(1u, uValue);
    EXPECT_TRUE(rig.m_pManager->DisableApp(App, true));
    rig.m_rcpRegistry->GetUnsignedNumberValue(sAppKey, "EnableCacheLoading", &uValue);
    EXPECT_EQ(0u, uValue);
}

// A stored folder that is gone gives the default; a folder becomes the application's (stored)
// only once a cache is made there, never when the making was refused or abandoned.
TEST(CacheFlowsTest, StoredFolderThatIsGoneIsReplacedByTheDefault)
{
    SManagerRig rig;
    const TApp App = MakeApp(UniqueAppId(), "Lambda");
    rig.m_pManager->SetAppCacheDir(App, rig.m_Root / "deleted");
    EXPECT_EQ(rig.CacheDir(App), rig.m_pManager->GetAppCacheDir(App));
    EXPECT_EQ(rig.m_Root / "deleted", StoredCacheDir(rig, App));

    const TApp Other = MakeApp(UniqueAppId(), "Mu");
    rig.m_Ui.m_dqFreeMB = { 10 };
    EXPECT_EQ("User cancelled picking cache dir", ErrorOf([&] { rig.m_pManager->VerifyAppCache(Other); }));
    const std::string sOtherKey = "Client\\_Users\\tester\\_Apps\\" + std::to_string(Other.AppId);
    EXPECT_FALSE(rig.m_rcpRegistry->KeyExists(sOtherKey) && rig.m_rcpRegistry->ValueExists(sOtherKey, "CacheDir"));
    rig.m_Ui.m_dqFreeMB.clear();
    EXPECT_TRUE(rig.m_pManager->VerifyAppCache(App));
    EXPECT_EQ(rig.CacheDir(App), StoredCacheDir(rig, App));
}

} // namespace

namespace {

// The lines of a cache folder's list of installations, every one ended by CR LF.
std::vector<std::string> ClientListLines(const std::string& sFolder)
{
    return testsupport::SplitCrLfLines(testsupport::ReadFileBytes(sFolder + "\\TavonClients.lst"));
}

} // namespace

// An installation lists its own folder in a cache folder where it makes a cache there, and at
// each check before use (an installation made before the list existed notes itself at its
// next launch), once however often and however spelt. A list it cannot write (held by
// another program) fails neither the creation nor the launch.
TEST(CacheFlowsTest, InstallationListsItselfInTheCacheFoldersItUses)
{
    SManagerRig rig;
    const std::string sClient = Zarn::GetClientFolder();
    const std::string sOther = rig.m_Root / "Other Tavon";
    std::string sUpperClient(sClient);
    for (char& ch : sUpperClient)
        ch = static_cast<char>(::toupper(static_cast<unsigned char>(ch)));
    const struct
    {
        const char* szWhat;
        bool bCacheBefore;
        std::vector<std::string> vecBefore; // the list's lines; none: no list
        bool bHeld;
        std::vector<std::string> vecAfter; // empty: this installation alone
    } aCases[] = {
        { "made", false, {}, false, {} },
        { "made beside another installation's line", false, { sOther }, false, { sOther, "" } },
        { "checked, made before the list", true, {}, false, {} },
        { "checked again", true, { "" }, false, {} },
        { "checked, listed by another spelling", true, { sUpperClient }, false, { sUpperClient } },
        { "made while the list is held", false, { sOther }, true, { sOther } },
        { "checked while the list is held", true, { sOther }, true, { sOther } },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        const TApp App = MakeApp(UniqueAppId(), "Nu");
        const std::string sDir = rig.CacheDir(App);
        if (c.bCacheBefore)
            rig.AddCache(App);
        else
            ::CreateDirectoryA(sDir.c_str(), nullptr);
        // "" stands for this installation's own line.
        const auto fnLines = [&](const std::vector<std::string>& vec) {
            std::vector<std::string> vecLines;
            for (const std::string& sLine : vec)
                vecLines.push_back(sLine.empty() ? sClient : sLine);
            return vecLines;
        };
        if (!c.vecBefore.empty())
        {
            std::string sBytes;
            for (const std::string& sLine : fnLines(c.vecBefore))
                sBytes += sLine + "\r\n";
            ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\TavonClients.lst", sBytes));
        }
        HANDLE hHeld = INVALID_HANDLE_VALUE;
        if (c.bHeld)
        {
            hHeld = ::CreateFileA((sDir + "\\TavonClients.lst").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
        }
        bool bVerified = false;
        const std::string sError = ErrorOf([&] { bVerified = rig.m_pManager->VerifyAppCache(App); });
        if (hHeld != INVALID_HANDLE_VALUE)
            ::CloseHandle(hHeld);
        EXPECT_EQ("", sError);
        EXPECT_TRUE(bVerified);
        EXPECT_TRUE(rig.m_Ui.Messages().empty());
        EXPECT_TRUE(HasFile(sDir));
        const std::vector<std::string> vecExpected =
            fnLines(c.vecAfter.empty() ? std::vector<std::string>{ "" } : c.vecAfter);
        const std::vector<std::string> vecLines = ClientListLines(sDir);
        EXPECT_EQ(vecExpected.size(), vecLines.size()) << ::testing::PrintToString(vecLines);
        for (size_t u = 0; u < vecLines.size() && u < vecExpected.size(); ++u)
        {
            // This installation's line names its folder, however the system spells it.
            if (vecExpected[u] == sClient)
            {
                EXPECT_TRUE(Zarn::IsSameFolder(vecLines[u], sClient)) << vecLines[u];
            }
            else
            {
                EXPECT_EQ(vecExpected[u], vecLines[u]);
            }
        }
        EXPECT_FALSE(common::CFileUtil::FileExists(sDir + "\\TavonClients.lst.tmp"));
    }
}

// Anyone who can write a cache folder can write its list: one past its bounds is left as it
// is (a client cannot tell whose lines it would lose), lines that name no folder on a fixed
// local drive leave it with the next write, and a second name at the list's own name is never
// written through.
TEST(CacheFlowsTest, ListOfInstallationsIsReadAsAnyonesInput)
{
    SManagerRig rig;
    const std::string sClient = Zarn::GetClientFolder();
    const std::string sOther = rig.m_Root / "Other Tavon";
    const std::string sVictim = rig.m_Root / "victim.txt";
    std::string sManyLines;
    for (int n = 0; n < 65; ++n)
        sManyLines += "C:\\T" + std::to_string(n) + "\r\n";
    std::string sLarge;
    while (sLarge.size() <= 16 * 1024)
        sLarge += sOther + "\r\n";
    const std::string sLongLine = "C:\\" + std::string(230, 'x') + "\r\n";
    enum EPlant
    {
        eNothing,
        eHardLinkAsList
    };
    const struct
    {
        const char* szWhat;
        std::string sBefore;
        EPlant ePlant;
        bool bNoted;
        std::string sAfter; // "*" stands for this installation's line
    } aCases[] = {
        // A file with a second name is neither written nor deleted there: it stays as it was.
        { "a hard link to another file planted as the list", sOther + "\r\n", eHardLinkAsList, false,
          "the user's own text" },
        { "shares, devices and relative paths", "\\\\host\\share\\Tavon\r\n\\\\.\\pipe\\Tavon\r\n\\\\?\\GLOBALROOT\\Tavon\r\n"
          "//host/share/Tavon\r\nTavon\r\nC:\\a:stream\r\n" + sOther + "\r\n", eNothing, true, sOther + "\r\n*" },
        { "larger than 16 KB", sLarge, eNothing, false, sLarge },
        { "more than 64 lines", sManyLines, eNothing, false, sManyLines },
        { "a line longer than a client folder can be", sLongLine, eNothing, false, sLongLine },
    };
    int n = 0;
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        const std::string sDir = rig.m_Root / ("Shared " + std::to_string(n++));
        ASSERT_TRUE(::CreateDirectoryA(sDir.c_str(), nullptr));
        ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\TavonClients.lst", c.sBefore));
        ASSERT_TRUE(testsupport::WriteFileBytes(sVictim, "the user's own text"));
        const std::string sTemporary = sDir + "\\TavonClients.lst.tmp";
        if (c.ePlant == eHardLinkAsList)
        {
            ASSERT_TRUE(::DeleteFileA((sDir + "\\TavonClients.lst").c_str()));
            ASSERT_TRUE(::CreateHardLinkA((sDir + "\\TavonClients.lst").c_str(), sVictim.c_str(), nullptr));
        }

        EXPECT_EQ(c.bNoted, Zarn::NoteClientInCacheFolder(sDir, sClient));

        std::string sExpected = c.sAfter;
        if (!sExpected.empty() && sExpected.back() == '*')
        {
            sExpected.pop_back();
            const std::vector<std::string> vecLines = ClientListLines(sDir);
            ASSERT_FALSE(vecLines.empty());
            EXPECT_TRUE(Zarn::IsSameFolder(vecLines.back(), sClient)) << vecLines.back();
            sExpected += vecLines.back() + "\r\n";
        }
        EXPECT_EQ(sExpected, testsupport::ReadFileBytes(sDir + "\\TavonClients.lst"));
        EXPECT_EQ("the user's own text", testsupport::ReadFileBytes(sVictim));
        if (c.bNoted)
        {
            EXPECT_FALSE(common::CFileUtil::FileExists(sTemporary));
        }
        ::DeleteFileA(sTemporary.c_str());
    }
}
