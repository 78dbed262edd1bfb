// The shipped programs end to end: the real Uninstall.exe, in an installation folder beside the
// real Tavon.exe, is ended by force while its client's part removes an application's cache
// folder of a thousand of the client's files with one of the user's among them; the client's
// part, in the uninstaller's job, ends with it (once, or twice in a row). The next uninstall through
// the real Uninstall.exe, run whole, then leaves nothing of the client's in the cache root or the
// installation folder (no room made for the removal, no folder set aside, none of its files), no
// removal record, the user's file where it was, and the dialog and its boxes say what is so.
#include "MorvaneProto/Client/Dovrel/DovrelStartupTestSupport.h"
#include "MorvaneProto/Client/Dovrel/TavonProgramSupport.h"
#include "MorvaneProto/Client/Dovrel/UninstallPlanting.h"
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallResource.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace testsupport;
using namespace dovreltest;

namespace {

const char* const cszUninstallerTitle = "Uninstall Tavon";
// As many of the client's files as a small game leaves in its cache folder, in a few folders.
const int cnClientFiles = 1000;
const char* const aszDataFolders[] = { "data\\maps", "data\\sounds", "data\\textures", "movies" };
// The user's own file among them, in a folder of the client's.
const char* const cszUsersFile = "data\\maps\\my-level.map";
const char* const cszUsersBytes = "the user's own level";
// Bounds of the waits: the uninstaller gives its client's part 120 s.
const DWORD cdwStartMs = 60000;
const DWORD cdwClientPartMs = 150000;
const DWORD cdwEndMs = 30000;

bool IsFolder(const std::string& sPath)
{
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The names in a folder, folders with a closing backslash.
std::set<std::string> Entries(const std::string& sFolder)
{
    std::set<std::string> setNames;
    WIN32_FIND_DATAA data;
    const HANDLE hFind = ::FindFirstFileA((sFolder + "\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return setNames;
    do
    {
        const std::string sName = data.cFileName;
        if (sName != "." && sName != "..")
            setNames.insert((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? sName + "\\" : sName);
    } while (::FindNextFileA(hFind, &data));
    ::FindClose(hFind);
    return setNames;
}

// Every file below a folder, by its path relative to it.
void FilesBelow(const std::string& sFolder, const std::string& sPrefix, std::set<std::string>& setFiles)
{
    for (const std::string& sName : Entries(sFolder))
    {
        if (sName.back() == '\\')
            FilesBelow(sFolder + "\\" + sName.substr(0, sName.size() - 1), sPrefix + sName, setFiles);
        else
            setFiles.insert(sPrefix + sName);
    }
}

std::set<std::string> FilesBelow(const std::string& sFolder)
{
    std::set<std::string> setFiles;
    FilesBelow(sFolder, "", setFiles);
    return setFiles;
}

bool StartsWith(const std::string& s, const std::string& sStart)
{
    return s.compare(0, sStart.size(), sStart) == 0;
}

// The removal records in the installation folder.
std::vector<std::string> Records(const std::string& sInstall)
{
    std::vector<std::string> vecRecords;
    for (const std::string& sName : Entries(sInstall))
        if (StartsWith(sName, "TavonRemoval-"))
            vecRecords.push_back(sName);
    return vecRecords;
}

// A program of the installation, started as the user starts it: from its own folder, without the
// variable that points the tests' clients at a folder of their own. Ended by force, if still
// running, when the object goes.
class CProgram
{
public:
    explicit CProgram(const std::string& sProgram)
    {
        std::string sEnvironment;
        const LPCH pBlock = ::GetEnvironmentStringsA();
        for (const char* p = pBlock; p && *p; p += std::strlen(p) + 1)
            if (::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, p, 17, "TavonInstallPath=", 17) != CSTR_EQUAL)
                sEnvironment.append(p, std::strlen(p) + 1);
        ::FreeEnvironmentStringsA(pBlock);
        sEnvironment.push_back('\0');
        std::string sCommandLine = "\"" + sProgram + "\"";
        std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
        vecCommandLine.push_back('\0');
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        const std::string sFolder = sProgram.substr(0, sProgram.rfind('\\'));
        if (::CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0, &sEnvironment[0],
                             sFolder.c_str(), &si, &pi))
        {
            ::CloseHandle(pi.hThread);
            m_hProcess = pi.hProcess;
            m_dwId = pi.dwProcessId;
        }
    }
    ~CProgram()
    {
        if (m_hProcess)
        {
            if (::WaitForSingleObject(m_hProcess, 0) != WAIT_OBJECT_0)
            {
                ::TerminateProcess(m_hProcess, 1);
                ::WaitForSingleObject(m_hProcess, cdwEndMs);
            }
            ::CloseHandle(m_hProcess);
        }
    }
    HANDLE Handle() const { return m_hProcess; }
    DWORD Id() const { return m_dwId; }
    bool Ended(DWORD dwMs) const { return ::WaitForSingleObject(m_hProcess, dwMs) == WAIT_OBJECT_0; }

private:
    CProgram(const CProgram&) = delete;
    CProgram& operator=(const CProgram&) = delete;
    HANDLE m_hProcess = nullptr;
    DWORD m_dwId = 0;
};

// The client's part a program started, held so that its end can be seen; null while there is none.
HANDLE OpenClientPartOf(DWORD dwParent)
{
    const HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return nullptr;
    HANDLE hClient = nullptr;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL bMore = ::Process32First(hSnapshot, &entry); bMore && !hClient; bMore = ::Process32Next(hSnapshot, &entry))
        if (entry.th32ParentProcessID == dwParent && ::lstrcmpiA(entry.szExeFile, "Tavon.exe") == 0)
            hClient = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    ::CloseHandle(hSnapshot);
    return hClient;
}

// Polls a condition that the programs bring about, until it holds or the bound has passed.
bool Await(const std::function<bool()>& fnCondition, DWORD dwMs)
{
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMs);
    while (!fnCondition())
    {
        if (std::chrono::steady_clock::now() >= tEnd)
            return false;
        ::Sleep(1);
    }
    return true;
}

// What the uninstaller's dialog said once its Uninstall had run: its text and every box it
// showed, each answered with OK.
struct TSaid
{
    std::string sInfo;
    std::vector<std::string> vecBoxes;
};

bool IsFinalInfo(const std::string& sInfo)
{
    return sInfo.find("uninstalled") != std::string::npos || sInfo.find("not been removed") != std::string::npos ||
           sInfo.find("with errors") != std::string::npos;
}

// Clicks Uninstall and waits for its end, reading and answering the boxes that come.
TSaid RunUninstall(const CProgram& Uninstaller, HWND hDlg)
{
    TSaid Said;
    ClickButton(hDlg, IDOK);
    const bool bDone = Await(
        [&] {
            std::string sText;
            return ::WaitForSingleObject(Uninstaller.Handle(), 0) == WAIT_OBJECT_0 ||
                   (ReadWindowText(::GetDlgItem(hDlg, IDC_UNINSTALL_INFO), sText, 10000) && IsFinalInfo(sText));
        },
        cdwClientPartMs);
    EXPECT_TRUE(bDone) << "the uninstaller did not end its Uninstall in time";
    Said.sInfo = ControlText(hDlg, IDC_UNINSTALL_INFO);
    // The boxes come after the text; a message the dialog's thread takes shows it in a box's loop
    // (the box is there, perhaps not shown yet) or with its Uninstall over.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(cdwEndMs);
    while (bDone && std::chrono::steady_clock::now() < tEnd)
    {
        DWORD_PTR uResult = 0;
        if (!::SendMessageTimeoutA(hDlg, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &uResult))
            continue;
        const HWND hBox = FindTopWindow(CWindowQuery().Process(Uninstaller.Id()).Hidden().Except(hDlg).Where(IsMessageBox));
        if (!hBox)
            return Said;
        if (!Await([hBox] { return ::IsWindowVisible(hBox) || !::IsWindow(hBox); }, cdwEndMs) || !::IsWindow(hBox))
            continue;
        const SMessageBox Box = ReadMessageBox(hBox);
        Said.vecBoxes.push_back(Box.sTitle + ": " + Box.sText);
        EXPECT_TRUE(AnswerMessageBox(hBox, IDOK)) << Box.sText;
        EXPECT_TRUE(WaitForWindowGone(hBox, cdwEndMs)) << Box.sText;
    }
    ADD_FAILURE() << "the uninstaller's boxes did not end";
    return Said;
}

// When, during the client's part, an uninstaller is ended.
enum EKillAt
{
    eRecordWritten,      // its removal record is in the installation folder
    eRoomMade,           // the room made for the removal is there
    eFolderMoved,        // the cache folder has gone from its name into the room
    eHalfDeleted,        // half the client's files have gone
    eSevenTenthsDeleted, // seven in ten
    eMostDeleted         // nine in ten
};

struct TKillCase
{
    const char* szName;
    // The uninstalls ended, one after the other, before the one that runs whole.
    std::vector<EKillAt> vecKills;
    bool bUsersFile;
};

const TKillCase aKillCases[] = {
    { "AtTheRecord", { eRecordWritten }, true },
    { "AtTheRoom", { eRoomMade }, true },
    { "AtTheMove", { eFolderMoved }, true },
    { "AtHalfTheFiles", { eHalfDeleted }, true },
    { "AtMostFiles", { eMostDeleted }, true },
    { "AtHalfTheFilesWithoutUsersFile", { eHalfDeleted }, false },
    // The second takes over what the first left, and is ended in turn.
    { "AtHalfThenAtSevenTenthsOfTheFiles", { eHalfDeleted, eSevenTenthsDeleted }, true },
};

// The room made for the removal, in the client's own folder (or, where that is on another
// volume, in the cache root); empty while there is none.
std::string RoomOf(const std::string& sInstall, const std::string& sRoot)
{
    for (const std::string& sIn : { sInstall, sRoot })
        for (const std::string& sName : Entries(sIn))
            if (StartsWith(sName, "quillet.removing-") && sName.back() == '\\')
                return sIn + "\\" + sName.substr(0, sName.size() - 1);
    return std::string();
}

// The programs' folders are held while they work, so what has gone is seen by single names: the
// removal takes the names in the order its footprint list gives them.
bool KillMomentCame(EKillAt eAt, const std::string& sInstall, const std::string& sRoot,
                    const std::vector<std::string>& vecListed)
{
    switch (eAt)
    {
    case eRecordWritten:
        return !Records(sInstall).empty();
    case eRoomMade:
        return !RoomOf(sInstall, sRoot).empty();
    case eFolderMoved:
        return !IsFolder(sRoot + "\\quillet") && !RoomOf(sInstall, sRoot).empty();
    case eHalfDeleted:
    case eSevenTenthsDeleted:
    case eMostDeleted:
    {
        const std::string sFolder = uninstalltest::FolderInRoom(sInstall);
        // So many tenths have gone once this name has.
        const size_t uTenths = eAt == eHalfDeleted ? 5 : eAt == eSevenTenthsDeleted ? 7 : 9;
        const std::string sName = vecListed[vecListed.size() * uTenths / 10];
        return !sFolder.empty() && IsFolder(sFolder) &&
               ::GetFileAttributesA((sFolder + "\\" + sName).c_str()) == INVALID_FILE_ATTRIBUTES;
    }
    }
    return false;
}

// Starts the installation's uninstaller, clicks Uninstall and ends the uninstaller by force at the
// moment given; its client's part, in the uninstaller's job, must end with it.
void UninstallAndEndAt(EKillAt eAt, const std::string& sInstall, const std::string& sRoot,
                       const std::vector<std::string>& vecListed)
{
    CProgram Uninstaller(sInstall + "\\Uninstall.exe");
    ASSERT_TRUE(Uninstaller.Handle() != nullptr);
    const HWND hDlg = WaitForWindow(CWindowQuery().Process(Uninstaller.Id()).Title(cszUninstallerTitle), cdwStartMs);
    ASSERT_TRUE(hDlg != nullptr);
    ClickButton(hDlg, IDOK);
    HANDLE hClient = nullptr;
    ASSERT_TRUE(Await([&] { return (hClient = OpenClientPartOf(Uninstaller.Id())) != nullptr; }, cdwStartMs))
        << "the uninstaller started no client's part";
    const bool bCame = Await([&] { return KillMomentCame(eAt, sInstall, sRoot, vecListed); }, cdwClientPartMs);
    const auto tKill = std::chrono::steady_clock::now();
    const bool bKilled = ::TerminateProcess(Uninstaller.Handle(), 1) != FALSE;
    const bool bClientEnded = ::WaitForSingleObject(hClient, cdwEndMs) == WAIT_OBJECT_0;
    std::printf("the client's part ended %.3f s after its uninstaller was ended\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - tKill).count());
    ::CloseHandle(hClient);
    EXPECT_TRUE(bCame) << "the removal never came to the moment";
    ASSERT_TRUE(bKilled);
    EXPECT_TRUE(Uninstaller.Ended(cdwEndMs));
    ASSERT_TRUE(bClientEnded) << "the client's part outlived the uninstaller";
}

// Test names show the case's name.
void PrintTo(const TKillCase& Case, std::ostream* pStream)
{
    *pStream << Case.szName;
}

class UninstallerKilled : public ::testing::TestWithParam<TKillCase>
{
};

} // namespace

// The uninstalls ended at the case's moments, then one that runs whole.
TEST_P(UninstallerKilled, ThenTheNextWholeUninstallLeavesNothingOfTheClientsAndSaysWhatIsSo)
{
    const TKillCase& Case = GetParam();
    CClientProgramEnvironment env;
    // Once it is the turn of this test's client programs.
    const auto tStart = std::chrono::steady_clock::now();
    const std::string sRoot = env.Temp() / "Caches";
    const std::string sQuillet = sRoot + "\\quillet";
    const std::string sInstall = env.Temp() / "Tavon";
    ASSERT_TRUE(::CreateDirectoryA(sRoot.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA(sInstall.c_str(), nullptr));

    // The application's cache folder: its cache file, its program and the files a launch copied
    // out, all in its footprint list, and the user's file among them.
    std::vector<std::string> vecListed = { "quillet.exe" };
    for (int n = 0; static_cast<int>(vecListed.size()) < cnClientFiles - 1; ++n)
    {
        char szName[32];
        std::snprintf(szName, sizeof szName, "\\part%04d.dat", n);
        vecListed.push_back(aszDataFolders[n % 4] + std::string(szName));
    }
    std::string sFootprint;
    for (const std::string& sName : vecListed)
        sFootprint += sName + "\r\n";
    std::vector<std::string> vecClientFiles = vecListed;
    vecClientFiles.push_back("zcache.zcf");
    ASSERT_TRUE(::CreateDirectoryA(sQuillet.c_str(), nullptr));
    for (const char* szFolder : { "data", "data\\maps", "data\\sounds", "data\\textures", "movies" })
        ASSERT_TRUE(::CreateDirectoryA((sQuillet + "\\" + szFolder).c_str(), nullptr)) << szFolder;
    for (const std::string& sName : vecClientFiles)
        ASSERT_TRUE(WriteFileBytes(sQuillet + "\\" + sName, sName)) << sName;
    ASSERT_TRUE(WriteFileBytes(sQuillet + "\\zfootprint.lst", sFootprint));
    if (Case.bUsersFile)
    {
        ASSERT_TRUE(WriteFileBytes(sQuillet + "\\" + cszUsersFile, cszUsersBytes));
    }

    // The installation: the programs side by side, the registry file that names the folder and
    // the catalogue, as a logon leaves them.
    uninstalltest::PlantQuilletRecords(env, sRoot, sQuillet);
    for (const char* szFile : { "ClientRegistry.blob", "ContentDescriptionRecord.blob" })
        ASSERT_TRUE(::CopyFileA((env.ClientFolder() + "\\" + szFile).c_str(), (sInstall + "\\" + szFile).c_str(), TRUE))
            << szFile;
    ASSERT_TRUE(::CopyFileA(CClientProgramEnvironment::ClientProgram().c_str(), (sInstall + "\\Tavon.exe").c_str(), TRUE));
    ASSERT_TRUE(::CopyFileA(WindowsPath(TAVON_UNINSTALLER_PROGRAM).c_str(), (sInstall + "\\Uninstall.exe").c_str(), TRUE));

    // The uninstalls ended by force while their client's part removes the folder.
    for (size_t u = 0; u < Case.vecKills.size(); ++u)
    {
        SCOPED_TRACE("uninstall " + std::to_string(u + 1));
        ASSERT_NO_FATAL_FAILURE(UninstallAndEndAt(Case.vecKills[u], sInstall, sRoot, vecListed));
        std::printf("ended uninstall %d of %s: %d files left, records %d, root holds %s\n", static_cast<int>(u + 1),
                    Case.szName, static_cast<int>(FilesBelow(sRoot).size()), static_cast<int>(Records(sInstall).size()),
                    ::testing::PrintToString(Entries(sRoot)).c_str());
        // Its client's part was ended in the midst of the removal: what is set aside is there to finish.
        EXPECT_FALSE(Records(sInstall).empty()) << "the removal was whole before the uninstaller was ended";
    }

    // The last uninstall, run to its end.
    // The second uninstall, run to its end.
    TSaid Said;
    {
        CProgram Uninstaller(sInstall + "\\Uninstall.exe");
        ASSERT_TRUE(Uninstaller.Handle() != nullptr);
        const HWND hDlg = WaitForWindow(CWindowQuery().Process(Uninstaller.Id()).Title(cszUninstallerTitle), cdwStartMs);
        ASSERT_TRUE(hDlg != nullptr);
        Said = RunUninstall(Uninstaller, hDlg);
        // Finish: the uninstaller's batch then removes the uninstaller and its folder.
        ClickButton(hDlg, IDCANCEL);
        EXPECT_TRUE(Uninstaller.Ended(cdwEndMs));
    }

    // Nothing of the client's stays in the cache root; the user's file stays where it was.
    if (Case.bUsersFile)
    {
        EXPECT_EQ((std::set<std::string>{ "quillet\\" }), Entries(sRoot));
        EXPECT_EQ((std::set<std::string>{ "data\\maps\\my-level.map" }), FilesBelow(sQuillet));
        EXPECT_EQ(cszUsersBytes, ReadFileBytes(sQuillet + "\\" + cszUsersFile));
    }
    else
    {
        EXPECT_TRUE(Entries(sRoot).empty()) << ::testing::PrintToString(Entries(sRoot));
    }
    EXPECT_TRUE(Records(sInstall).empty()) << ::testing::PrintToString(Records(sInstall));

    // The dialog says what is so: the installation has gone; the folder stays only for the
    // user's file, and is named with it; nothing failed, nothing stays set aside.
    std::string sAllSaid = Said.sInfo;
    for (const std::string& sBox : Said.vecBoxes)
        sAllSaid += "\n" + sBox;
    std::printf("the uninstall run whole said:\n%s\n", sAllSaid.c_str());
    EXPECT_EQ(std::string::npos, sAllSaid.find("removing-")) << sAllSaid;
    EXPECT_EQ(std::string::npos, sAllSaid.find("could not")) << sAllSaid;
    if (Case.bUsersFile)
    {
        EXPECT_NE(std::string::npos, Said.sInfo.find("uninstalled, but some of what it made remains")) << Said.sInfo;
        ASSERT_EQ(1u, Said.vecBoxes.size()) << sAllSaid;
        EXPECT_NE(std::string::npos,
                  Said.vecBoxes[0].find("These cache folders stay, since something is left in them:\n\n" + sQuillet +
                                        "\n    holds data\\"))
            << Said.vecBoxes[0];
    }
    else
    {
        EXPECT_NE(std::string::npos, Said.sInfo.find("uninstalled successfully")) << Said.sInfo;
        EXPECT_TRUE(Said.vecBoxes.empty()) << sAllSaid;
    }
    // The installation folder goes once the uninstaller has ended: nothing of the client's stays
    // there either.
    EXPECT_TRUE(Await([&] { return !IsFolder(sInstall); }, cdwEndMs))
        << ::testing::PrintToString(Entries(sInstall));
    std::printf("%s took %.1f s\n", Case.szName,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count());
    HostRemove(sRoot);
}

INSTANTIATE_TEST_SUITE_P(Moments, UninstallerKilled, ::testing::ValuesIn(aKillCases),
                         [](const ::testing::TestParamInfo<TKillCase>& Info) { return std::string(Info.param.szName); });
