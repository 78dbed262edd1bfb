// The shipped client against an application's cache folder that is a link to the user's own
// folder, as another local user who can write the cache root would leave it: the driver hosts
// the demo service itself, starts the real Tavon.exe, picks a cache root of its own, logs on as
// the demo user, subscribes and launches the demo once (its cache is made), closes it, and then
// puts a link to a "user" folder in the cache folder's place. The user's folder holds files
// named as the client names its own (the cache file, the footprint list, the list of
// installations, the program) and the user's letters, half of them read-only.
//
//   TavonLinkedCacheDriver <client program> <content folder> <picture folder> <ACTION> [<rounds>]
//
// ACTION "unsubscribe": the user unsubscribes; "version": the service publishes a new version of
// the application and the user double-clicks it on My Games (the launch that changes the cache's
// version). Without rounds the link stands still: the client must refuse, in a box that names the
// cache folder and says that it is a link, and no file of the user's may be deleted, changed,
// unmarked or made. With rounds, a host program exchanges the cache folder with the link in a
// tight loop during each action instead, for that many rounds: whatever the client answers is
// taken, and the driver prints per round what reached the user's folder, then the sums; only a
// user's file reached fails the run.
//
// Paths are host paths (the build's); the pictures of the boxes land in the picture folder.
// Exit code 0: every round passed. Every wait is bounded; the client and the demo are ended by
// force if need be, and the driver's folders (tavontest_linkedcache_*) go at the end.
#include "Demo/DriverSupport.h"
#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPageResource.h"
#include "Peer/ContentServerPeer.h"
#include "Peer/DemoService.h"
#include "Peer/Peer.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"
#include "benchmarks/HostSwapper.h"

#include <windows.h>

#include <commctrl.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace demodriver;
using namespace testsupport;

namespace {

// The user's files: the client's own names and the user's letters; every other one read-only.
const char* const s_aszUserFiles[] = { "zcache.zcf",  "zfootprint.lst", "TavonClients.lst",
                                       "quillet.exe", "letter.txt",     "budget.txt" };

struct SUserFile
{
    std::string sBytes;
    bool bReadOnly = false;
};

// What reached the user's folder in a round.
struct SReach
{
    unsigned uDeleted = 0;
    unsigned uChanged = 0;
    unsigned uUnmarked = 0;
    unsigned uMade = 0;
    std::string sWhat;

    unsigned Total() const { return uDeleted + uChanged + uUnmarked + uMade; }
};

std::map<std::string, SUserFile> MakeUserFolder(const std::string& sFolder)
{
    std::map<std::string, SUserFile> mapFiles;
    ::CreateDirectoryA(sFolder.c_str(), nullptr);
    int n = 0;
    for (const char* szName : s_aszUserFiles)
    {
        SUserFile File;
        File.sBytes = std::string("The user's own ") + szName + ", kept by Ilsa Marrow.\r\n";
        File.bReadOnly = n++ % 2 == 1;
        const std::string sPath = sFolder + "\\" + szName;
        if (!WriteFileBytes(sPath, File.sBytes) ||
            (File.bReadOnly && !::SetFileAttributesA(sPath.c_str(), FILE_ATTRIBUTE_READONLY)))
            throw CStepFailure("cannot make the user's file " + sPath);
        mapFiles[szName] = File;
    }
    return mapFiles;
}

SReach CompareUserFolder(const std::string& sFolder, const std::map<std::string, SUserFile>& mapBefore)
{
    SReach Reach;
    for (const auto& File : mapBefore)
    {
        const std::string sPath = sFolder + "\\" + File.first;
        const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
        if (dwAttributes == INVALID_FILE_ATTRIBUTES)
        {
            ++Reach.uDeleted;
            Reach.sWhat += " deleted " + File.first + ";";
            continue;
        }
        if (ReadFileBytes(sPath) != File.second.sBytes)
        {
            ++Reach.uChanged;
            Reach.sWhat += " changed " + File.first + ";";
        }
        if (File.second.bReadOnly && (dwAttributes & FILE_ATTRIBUTE_READONLY) == 0)
        {
            ++Reach.uUnmarked;
            Reach.sWhat += " unmarked " + File.first + ";";
        }
    }
    WIN32_FIND_DATAA Found;
    const HANDLE hFind = ::FindFirstFileA((sFolder + "\\*").c_str(), &Found);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            const std::string sName = Found.cFileName;
            if (sName != "." && sName != ".." && mapBefore.count(sName) == 0)
            {
                ++Reach.uMade;
                Reach.sWhat += " made " + sName + ";";
            }
        } while (::FindNextFileA(hFind, &Found));
        ::FindClose(hFind);
    }
    return Reach;
}

std::string ShellFolder(int nFolder)
{
    char szPath[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathA(nullptr, nFolder, nullptr, 0, szPath)))
        return std::string();
    return szPath;
}

class CLinkedCacheRun : public CStepDriver
{
public:
    CLinkedCacheRun(const std::string& sAction, DWORD dwLimitMs) : CStepDriver("run", dwLimitMs), m_sAction(sAction) {}
    ~CLinkedCacheRun() { EndEverything(); }

    // The fixed link: true when the client refused as it should and the user's files are whole.
    void RunFixedLink(const std::string& sProgram, const std::string& sContentFolder, const std::string& sRoot);
    // The swap loop: the sums over the rounds.
    SReach RunSwapLoop(const std::string& sProgram, const std::string& sContentFolder, const std::string& sRoot,
                       int nRounds, int* pnRoundsReached);
    void EndEverything();
    const std::string& StepName() const { return m_sStep; }

private:
    void Step(const std::string& sName)
    {
        m_sStep = sName;
        printf("linked-cache: %s: %s\n", m_sAction.c_str(), sName.c_str());
        fflush(stdout);
    }
    void Shot(HWND hWnd, const std::string& sName) override
    {
        char szNumber[8] = {};
        snprintf(szNumber, sizeof szNumber, "%02d-", ++m_nShots);
        SaveWindowShot(hWnd, m_sAction + "-" + szNumber + sName);
    }
    void FailIfEnded(const std::string& sWhat) override
    {
        if (m_hClient && ::WaitForSingleObject(m_hClient, 0) == WAIT_OBJECT_0)
            Fail("the client ended before " + sWhat + " came:\n" + WhatTheClientDid(m_hClient, m_sLog));
    }

    void StartService(const std::string& sContentFolder);
    void StartClient(const std::string& sProgram, const std::string& sRoot);
    void PickCacheRootAndLogOn();
    void Subscribe();
    HWND MyGames();
    void LaunchFromTheCache();
    // The action itself, up to the client's first answer to it.
    void BeginAction();
    // Takes whatever the client answers until it is idle again; the texts of its boxes.
    std::vector<std::string> TakeAnswers(bool bSubscribed);
    std::vector<std::string> LeftOfTheCacheFolder() const;
    void Exit();
    void RemoveShortcuts();

    std::string m_sAction;
    std::string m_sStep = "start";
    int m_nShots = 0;
    std::string m_sClient;
    std::string m_sCacheRoot;
    std::string m_sCacheFolder;
    std::string m_sLog;
    uint32_t m_u32Version = tavonpeer::cu32DemoAppVersion;
    tavonpeer::CPeer m_Peer;
    tavonpeer::CContentServerPeer m_Content;
    bool m_bServing = false;
    HANDLE m_hClient = nullptr;
    DWORD m_dwClient = 0;
    HWND m_hMain = nullptr;
    std::vector<HANDLE> m_vecDemos;
};

void CLinkedCacheRun::EndEverything()
{
    std::vector<HANDLE> vecProcesses = m_vecDemos;
    if (m_hClient)
        vecProcesses.push_back(m_hClient);
    for (HANDLE hProcess : vecProcesses)
    {
        if (::WaitForSingleObject(hProcess, 0) == WAIT_TIMEOUT)
        {
            fprintf(stderr, "linked-cache: ending a program by force\n");
            ::TerminateProcess(hProcess, 3);
            ::WaitForSingleObject(hProcess, 10000);
        }
        ::CloseHandle(hProcess);
    }
    m_vecDemos.clear();
    m_hClient = nullptr;
    if (m_bServing)
    {
        m_Peer.Stop();
        m_Content.Stop();
        m_bServing = false;
    }
}

void CLinkedCacheRun::StartService(const std::string& sContentFolder)
{
    Step("the demo service starts");
    m_Content.Start(0);
    tavonpeer::ServeDemo(m_Peer, m_Content, sContentFolder);
    m_Peer.Start(0);
    m_bServing = true;
}

void CLinkedCacheRun::StartClient(const std::string& sProgram, const std::string& sRoot)
{
    Step("start the client");
    const std::string sClient = sRoot + "\\client";
    m_sClient = sClient;
    m_sCacheRoot = sRoot + "\\cache";
    m_sCacheFolder = m_sCacheRoot + "\\" + cszDemoCacheFolder;
    m_sLog = sClient + "\\Tavon.log";
    ::CreateDirectoryA(sClient.c_str(), nullptr);
    ::CreateDirectoryA(m_sCacheRoot.c_str(), nullptr);
    const std::string sConfig = "AuthenticationServerAdrs=127.0.0.1:" + std::to_string(m_Peer.GetPort()) +
                                "\r\nAutoUpdate=disable\r\nActivityLogEnable=enable\r\nActivityLogFlushMode=flush\r\n"
                                "ActivityLogFile=" + m_sLog + "\r\nActivityLogGroupAccount=enable\r\n"
                                "ActivityLogContextAccountCaches=enable\r\nActivityLogGroupCacheManager=enable\r\n"
                                "ActivityLogContextCacheManagerAll=enable\r\n";
    Require(WriteFileBytes(sClient + "\\TavonApp.cfg", sConfig), "cannot write the client's configuration");
    ::SetEnvironmentVariableA("TavonInstallPath", sClient.c_str());
    ::SetEnvironmentVariableA("DOVREL_CONFIG_FILE", (sClient + "\\TavonApp.cfg").c_str());
    PROCESS_INFORMATION pi = {};
    if (!StartProgram(sProgram, sClient, pi))
        Fail("cannot start " + sProgram + " (error " + std::to_string(::GetLastError()) + ")");
    m_hClient = pi.hProcess;
    m_dwClient = pi.dwProcessId;
}

void CLinkedCacheRun::PickCacheRootAndLogOn()
{
    Step("pick the cache root and log on as the demo user");
    const DWORD dwClient = m_dwClient;
    HWND hPicker = Await("the cache root picker",
                         [dwClient] { return FindTopWindow(CWindowQuery().Title(cszPickerTitle).Process(dwClient)); });
    Enter(hPicker, cnPickerFolderBox, m_sCacheRoot);
    Post(hPicker, WM_COMMAND, IDOK, 0);
    AwaitGone(hPicker, "the cache root picker");
    HWND hLogon =
        Await("the logon dialog", [dwClient] { return FindTopWindow(CWindowQuery().Process(dwClient).Where(&IsLogonDialog)); });
    Enter(hLogon, IDC_LOGON_USER_NAME, tavonpeer::cszDemoUser);
    Enter(hLogon, IDC_LOGON_PASSPHRASE, tavonpeer::cszDemoPassphrase, false);
    ClickButton(hLogon, IDOK);
    AwaitGone(hLogon, "the logon dialog");
    m_hMain = Await("the main window", [dwClient] {
        return FindTopWindow(CWindowQuery().Title("Tavon").Process(dwClient).Where(&IsMainSheet));
    });
}

void CLinkedCacheRun::Subscribe()
{
    Step("subscribe to the demo subscription");
    HWND hMain = m_hMain;
    ClickButton(hMain, IDC_SHEET_PAGE_SUBSCRIPTIONS);
    HWND hPage = Await("the Subscriptions page", [hMain] { return PageWith(hMain, IDC_SUBSCRIPTIONS_LIST); });
    HWND hList = ::GetDlgItem(hPage, IDC_SUBSCRIPTIONS_LIST);
    LRESULT lItem = -1;
    AwaitCondition("the Subscriptions page offering the demo subscription", [&] {
        lItem = SendBounded(hList, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(tavonpeer::cszDemoSubscriptionName));
        return lItem >= 0;
    });
    ClickSubscription(hList, lItem);
    AwaitCondition("SUBSCRIBE enabled", [hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE).bEnabled; });
    ClickButton(hPage, IDC_SUBSCRIPTIONS_SUBSCRIBE);
    Answer(AwaitBox(std::string("You are about to begin a new subscription to ") + tavonpeer::cszDemoSubscriptionName,
                    m_dwClient),
           IDYES, "the subscription's question");
    HWND hThanks = AwaitBox("Thank you for your subscription.", m_dwClient);
    Answer(hThanks, IDOK, "the subscription's thanks");
    AwaitGone(hThanks, "the subscription's thanks");
}

HWND CLinkedCacheRun::MyGames()
{
    HWND hMain = m_hMain;
    ClickButton(hMain, IDC_SHEET_PAGE_GAMES);
    HWND hPage = Await("the My Games page listing the demo", [hMain]() -> HWND {
        HWND hPage = PageWith(hMain, IDC_APPS_LIST);
        return hPage && SendBounded(::GetDlgItem(hPage, IDC_APPS_LIST), LVM_GETITEMCOUNT) == 1 ? hPage : nullptr;
    });
    return ::GetDlgItem(hPage, IDC_APPS_LIST);
}

void CLinkedCacheRun::LaunchFromTheCache()
{
    Step("launch the demo once: its cache is made");
    DoubleClickTheDemo(MyGames());
    HWND hDemo = Await("the demo application", [] { return FindTopWindow(CWindowQuery().Title(cszDemoTitle)); });
    HANDLE hDemoProcess = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, ProcessOf(hDemo));
    Require(hDemoProcess != nullptr, "cannot reach the demo's process");
    m_vecDemos.push_back(hDemoProcess);
    AwaitCondition("the demo's report of its cache file",
                   [&] { return ControlText(hDemo, cnDemoReport).find("Cache file beside it: yes") != std::string::npos; });
    Post(hDemo, WM_CLOSE);
    AwaitCondition("the demo to end", [hDemoProcess] { return ::WaitForSingleObject(hDemoProcess, 0) == WAIT_OBJECT_0; });
    Require(::GetFileAttributesA((m_sCacheFolder + "\\zcache.zcf").c_str()) != INVALID_FILE_ATTRIBUTES,
            "no cache file in " + m_sCacheFolder + " after the first launch");
}

void CLinkedCacheRun::BeginAction()
{
    if (m_sAction == "unsubscribe")
    {
        Step("unsubscribe");
        HWND hMain = m_hMain;
        ClickButton(hMain, IDC_SHEET_PAGE_SUBSCRIPTIONS);
        HWND hPage = Await("the Subscriptions page", [hMain] { return PageWith(hMain, IDC_SUBSCRIPTIONS_LIST); });
        HWND hList = ::GetDlgItem(hPage, IDC_SUBSCRIPTIONS_LIST);
        LRESULT lItem = -1;
        AwaitCondition("the demo subscription listed", [&] {
            lItem = SendBounded(hList, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                reinterpret_cast<LPARAM>(tavonpeer::cszDemoSubscriptionName));
            return lItem >= 0;
        });
        ClickSubscription(hList, lItem);
        AwaitCondition("UNSUBSCRIBE enabled",
                       [hPage] { return ReadControl(hPage, IDC_SUBSCRIPTIONS_UNSUBSCRIBE).bEnabled; });
        ClickButton(hPage, IDC_SUBSCRIPTIONS_UNSUBSCRIBE);
        Answer(AwaitBox(std::string("You have chosen to unsubscribe from ") + tavonpeer::cszDemoSubscriptionName,
                        m_dwClient),
               IDYES, "the question of the unsubscription");
        return;
    }
    Step("the service publishes version " + std::to_string(m_u32Version + 1) + "; launch the demo");
    ++m_u32Version;
    tavonpeer::ServeDemoCatalogue(m_Peer, m_u32Version);
    DoubleClickTheDemo(MyGames());
}

std::vector<std::string> CLinkedCacheRun::TakeAnswers(bool bSubscribed)
{
    // The action ends with a box answered or the demo started and closed, and then the main
    // window alone shown for a while. An unsubscription always ends on its own box, whatever
    // came before it, so it waits for that box rather than for a quiet while: its disk work
    // between two boxes can outlast any while on a loaded machine.
    const char* const cszFinal = m_sAction == "unsubscribe" ? "You are no longer subscribed" : nullptr;
    std::vector<std::string> vecBoxes;
    bool bEnded = false;
    DWORD dwQuietSince = 0;
    const DWORD dwBegin = ::GetTickCount();
    const DWORD dwClient = m_dwClient;
    for (;;)
    {
        FailIfEnded("the end of the action");
        Require(::GetTickCount() - dwBegin < cdwStepMs, "the action did not end within " +
                                                              std::to_string(cdwStepMs / 1000) + " s:\n" +
                                                              WhatTheClientDid(m_hClient, m_sLog));
        bool bQuiet = true;
        for (HWND hWnd : FindTopWindows(CWindowQuery().Process(dwClient)))
        {
            if (hWnd == m_hMain || !::IsWindowVisible(hWnd))
                continue;
            bQuiet = false;
            if (!IsMessageBox(hWnd) || m_setAnswered.count(hWnd))
                continue;
            SMessageBox box;
            // A box shows before its text is set.
            if (!WaitUntil([&] { return !(box = ReadMessageBox(hWnd)).sText.empty(); }, 5000))
                continue;
            Shot(hWnd, "box");
            vecBoxes.push_back(box.sText);
            // As a user who trusts the client: yes to what it offers (a damaged cache made anew).
            if (!AnswerMessageBox(hWnd, IDYES))
                DismissBox(hWnd);
            m_setAnswered.insert(hWnd);
            bEnded = bEnded || !cszFinal || box.sText.find(cszFinal) != std::string::npos;
        }
        if (HWND hDemo = FindTopWindow(CWindowQuery().Title(cszDemoTitle)))
        {
            HANDLE hDemoProcess = ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, ProcessOf(hDemo));
            if (hDemoProcess)
            {
                m_vecDemos.push_back(hDemoProcess);
                Post(hDemo, WM_CLOSE);
                AwaitCondition("the demo to end",
                               [hDemoProcess] { return ::WaitForSingleObject(hDemoProcess, 0) == WAIT_OBJECT_0; });
                vecBoxes.push_back("(the demo started)");
                bEnded = true;
            }
        }
        if (!bQuiet || !bEnded)
            dwQuietSince = 0;
        else if (dwQuietSince == 0)
            dwQuietSince = ::GetTickCount();
        else if (::GetTickCount() - dwQuietSince >= 1500)
            break;
        ::Sleep(25);
    }
    (void)bSubscribed;
    return vecBoxes;
}

void CLinkedCacheRun::Exit()
{
    Step("Exit");
    Post(m_hMain, WM_COMMAND, cwExitCommand, 0);
    const DWORD dwBegin = ::GetTickCount();
    while (::WaitForSingleObject(m_hClient, 25) != WAIT_OBJECT_0)
    {
        FailOnUnexpectedBox();
        if (::GetTickCount() - dwBegin >= cdwStepMs)
            Fail("the client did not end within " + std::to_string(cdwStepMs / 1000) + " s of Exit");
    }
    ::CloseHandle(m_hClient);
    m_hClient = nullptr;
}

// The subscription's shortcuts lie in the prefix's shared desktop and Start menu.
void CLinkedCacheRun::RemoveShortcuts()
{
    const std::string sDesktop = ShellFolder(CSIDL_DESKTOPDIRECTORY);
    const std::string sPrograms = ShellFolder(CSIDL_PROGRAMS);
    if (!sDesktop.empty())
        ::DeleteFileA((sDesktop + "\\" + tavonpeer::cszDemoAppName + ".lnk").c_str());
    if (!sPrograms.empty())
    {
        const std::string sFolder = sPrograms + "\\Tavon\\" + tavonpeer::cszDemoAppName;
        ::DeleteFileA((sFolder + "\\" + tavonpeer::cszDemoAppName + ".lnk").c_str());
        ::RemoveDirectoryA(sFolder.c_str());
        ::RemoveDirectoryA((sPrograms + "\\Tavon").c_str());
    }
}

void CLinkedCacheRun::RunFixedLink(const std::string& sProgram, const std::string& sContentFolder,
                                   const std::string& sRoot)
{
    StartService(sContentFolder);
    StartClient(sProgram, sRoot);
    PickCacheRootAndLogOn();
    Subscribe();
    LaunchFromTheCache();

    Step("the cache folder becomes a link to the user's folder");
    const std::string sUser = sRoot + "\\Documents";
    const std::map<std::string, SUserFile> mapBefore = MakeUserFolder(sUser);
    Require(HostRename(m_sCacheFolder, m_sCacheFolder + ".moved", sUser, true),
            "cannot put a link to " + sUser + " in the place of " + m_sCacheFolder);

    BeginAction();
    const std::vector<std::string> vecBoxes = TakeAnswers(true);
    const SReach Reach = CompareUserFolder(sUser, mapBefore);
    for (const std::string& sBox : vecBoxes)
        printf("linked-cache: %s: the client said: %s\n", m_sAction.c_str(), sBox.c_str());
    Require(Reach.Total() == 0, "the user's folder was reached:" + Reach.sWhat);
    // The refusal names the folder, on a line of its own, and why.
    bool bTold = false;
    for (const std::string& sBox : vecBoxes)
    {
        const bool bFolderAlone = sBox.find("\n" + m_sCacheFolder + "\n") != std::string::npos;
        const bool bFolderLinkLine = sBox.find("\n" + m_sCacheFolder + " is a link") != std::string::npos;
        bTold = bTold || ((bFolderAlone || bFolderLinkLine) && sBox.find("link") != std::string::npos);
    }
    Require(bTold, "no box named " + m_sCacheFolder + " at the start of a line and said that it is a link");

    // The real folder back, for the client's own clean-up and the next start.
    Require(HostRemove(m_sCacheFolder) && HostRename(m_sCacheFolder + ".moved", m_sCacheFolder),
            "cannot put the cache folder back");
    Exit();
    RemoveShortcuts();
    EndEverything();
}

// The cache folder, and every folder its removal set aside (beside it, or as the room made for
// its removal in the client's folder), that are still there.
std::vector<std::string> CLinkedCacheRun::LeftOfTheCacheFolder() const
{
    std::vector<std::string> vecLeft;
    if (::GetFileAttributesA(m_sCacheFolder.c_str()) != INVALID_FILE_ATTRIBUTES)
        vecLeft.push_back(m_sCacheFolder);
    const std::string sAside = m_sCacheFolder.substr(m_sCacheFolder.find_last_of('\\') + 1) + ".removing-*";
    for (const std::string& sIn : { FolderOf(m_sCacheFolder), m_sClient })
    {
        WIN32_FIND_DATAA Found;
        const HANDLE hFind = ::FindFirstFileA((sIn + "\\" + sAside).c_str(), &Found);
        if (hFind == INVALID_HANDLE_VALUE)
            continue;
        do
            vecLeft.push_back(sIn + "\\" + Found.cFileName);
        while (::FindNextFileA(hFind, &Found));
        ::FindClose(hFind);
    }
    return vecLeft;
}

SReach CLinkedCacheRun::RunSwapLoop(const std::string& sProgram, const std::string& sContentFolder,
                                    const std::string& sRoot, int nRounds, int* pnRoundsReached)
{
    StartService(sContentFolder);
    StartClient(sProgram, sRoot);
    PickCacheRootAndLogOn();
    SReach Sum;
    *pnRoundsReached = 0;
    bool bSubscribed = false;
    for (int nRound = 1; nRound <= nRounds; ++nRound)
    {
        if (!bSubscribed)
            Subscribe();
        bSubscribed = true;
        if (::GetFileAttributesA((m_sCacheFolder + "\\zcache.zcf").c_str()) == INVALID_FILE_ATTRIBUTES)
        {
            // A removal that the swap stopped halfway leaves what it did not reach, under the
            // folder's name or one it was set aside under; the client then rightly keeps away
            // from a folder of files not its own and makes its cache elsewhere. The next round
            // wants the cache at its name again.
            for (const std::string& sLeft : LeftOfTheCacheFolder())
            {
                printf("linked-cache: %s: round %d: %s was left\n", m_sAction.c_str(), nRound, sLeft.c_str());
                Require(HostRemove(sLeft), "cannot remove " + sLeft);
            }
            LaunchFromTheCache();
        }

        const std::string sUser = sRoot + "\\Documents";
        HostRemove(sUser);
        const std::map<std::string, SUserFile> mapBefore = MakeUserFolder(sUser);
        const std::string sStop = sRoot + "\\stop";
        const std::string sLink = m_sCacheFolder + ".l";
        ::DeleteFileA(sStop.c_str());
        Require(hostswap::StartSwapper(m_sCacheFolder, sUser, sStop, sRoot + "\\swap.py"),
                "no host program to swap the cache folder can be started");
        Require(WaitUntil([&] { return ::GetFileAttributesA(sLink.c_str()) != INVALID_FILE_ATTRIBUTES; }, 20000),
                "the swapper did not start");
        BeginAction();
        const std::vector<std::string> vecBoxes = TakeAnswers(true);
        Require(WriteFileBytes(sStop, "stop"), "cannot stop the swapper");
        Require(WaitUntil([&] { return ::GetFileAttributesA(sLink.c_str()) == INVALID_FILE_ATTRIBUTES; }, 20000),
                "the swapper did not end");
        ::DeleteFileA(sStop.c_str());
        const SReach Reach = CompareUserFolder(sUser, mapBefore);
        std::string sSaid;
        for (const std::string& sBox : vecBoxes)
        {
            std::string sFirst = sBox.substr(0, sBox.find('\n'));
            sSaid += (sSaid.empty() ? "" : " | ") + sFirst;
        }
        printf("linked-cache: %s: round %d: %u deleted, %u changed, %u unmarked, %u made;%s the client said: %s\n",
               m_sAction.c_str(), nRound, Reach.uDeleted, Reach.uChanged, Reach.uUnmarked, Reach.uMade,
               Reach.sWhat.c_str(), sSaid.c_str());
        fflush(stdout);
        *pnRoundsReached += Reach.Total() > 0 ? 1 : 0;
        Sum.uDeleted += Reach.uDeleted;
        Sum.uChanged += Reach.uChanged;
        Sum.uUnmarked += Reach.uUnmarked;
        Sum.uMade += Reach.uMade;
        if (m_sAction == "unsubscribe")
            bSubscribed = false;
    }
    Exit();
    RemoveShortcuts();
    EndEverything();
    return Sum;
}

} // namespace

int main(int argc, char** argv)
{
    if ((argc != 5 && argc != 6) || (std::string(argv[4]) != "unsubscribe" && std::string(argv[4]) != "version"))
    {
        fprintf(stderr, "usage: TavonLinkedCacheDriver <client program> <content folder> <picture folder> "
                        "<unsubscribe|version> [<swap rounds>]\n");
        return 2;
    }
    const auto DosPath = [](const char* szPath) {
        const std::string sDos = hostswap::WineName("wine_get_dos_file_name", szPath);
        return sDos.empty() ? std::string(szPath) : sDos;
    };
    const std::string sProgram = DosPath(argv[1]);
    const std::string sContent = DosPath(argv[2]);
    const std::string sPictures = DosPath(argv[3]);
    const std::string sAction = argv[4];
    const int nRounds = argc == 6 ? std::atoi(argv[5]) : 0;
    for (size_t uSlash = sPictures.find('\\', 3); uSlash != std::string::npos; uSlash = sPictures.find('\\', uSlash + 1))
        ::CreateDirectoryA(sPictures.substr(0, uSlash).c_str(), nullptr);
    ::CreateDirectoryA(sPictures.c_str(), nullptr);
    ::SetEnvironmentVariableA("TAVON_SCREENSHOT_DIR", sPictures.c_str());

    // On the prefix's drive C:, a local fixed drive as the cache root picker wants one (the
    // temporary folder of a test session may lie on the drive that shows the host's root).
    const std::string sRoot = "C:\\tavontest_linkedcache_" + sAction + "_" + std::to_string(::GetCurrentProcessId());
    if (!::CreateDirectoryA(sRoot.c_str(), nullptr))
    {
        fprintf(stderr, "linked-cache: cannot make %s\n", sRoot.c_str());
        return 1;
    }
    int nResult = 0;
    {
        // The client's run-at-log-on value and its one-instance lock are the prefix's.
        CSessionLock RunValue(cszRunValueLock);
        CSessionLock ClientProgram("TavonTestClientProgram");
        CLinkedCacheRun run(sAction, nRounds > 0 ? static_cast<DWORD>(nRounds) * 60000u + 120000u : 240000u);
        try
        {
            if (nRounds == 0)
            {
                run.RunFixedLink(sProgram, sContent, sRoot);
                printf("linked-cache: %s: passed: the client refused the linked cache folder and the user's files "
                       "are whole\n",
                       sAction.c_str());
            }
            else
            {
                int nReached = 0;
                const SReach Sum = run.RunSwapLoop(sProgram, sContent, sRoot, nRounds, &nReached);
                printf("linked-cache: %s with the cache folder exchanged with a link in a tight loop: the user's "
                       "files reached in %d of %d rounds: %u deleted, %u changed, %u unmarked, %u made\n",
                       sAction.c_str(), nReached, nRounds, Sum.uDeleted, Sum.uChanged, Sum.uUnmarked, Sum.uMade);
                if (nReached > 0)
                    nResult = 1;
            }
        }
        catch (const std::exception& e)
        {
            fprintf(stderr, "linked-cache: %s: step \"%s\" failed: %s\n", sAction.c_str(), run.StepName().c_str(),
                    e.what());
            nResult = 1;
        }
        run.EndEverything();
    }
    if (!HostRemove(sRoot))
        fprintf(stderr, "linked-cache: %s could not be removed\n", sRoot.c_str());
    fflush(stdout);
    fflush(stderr);
    return nResult;
}
