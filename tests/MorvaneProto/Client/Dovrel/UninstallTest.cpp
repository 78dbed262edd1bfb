// The client's uninstall mode: "Tavon.exe /uninstall" over two users' cache folders and a
// desktop of links, and the path rules it decides by.
#include "MorvaneProto/Client/Dovrel/Uninstall.h"

#include "Common/Misc/FileUtil.h"
#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"
#include "MorvaneProto/Client/Dovrel/TavonProgramSupport.h"
#include "MorvaneProto/Client/Dovrel/UninstallPlanting.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheFileFixedFsTree.h"
#include "MorvaneProto/Client/Src/CacheFileLayout.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupConstants.h"
#include "MorvaneProto/Tools/Installer/Installer/SetupProcesses.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallReportFields.h"
#include "MorvaneProto/Tools/Installer/Installer/UninstallStopRequest.h"
#include "MorvaneProto/Tools/Installer/Uninstaller/UninstallDlg.h"
#include "Support/BlobImageBytes.h"
#include "Support/ContentBuilder.h"
#include "Support/RecordBuilders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <utility>

using namespace testsupport;
using namespace dovreltest;
using namespace uninstalltest;
using Zarn::CUninstall;

namespace {

// The names in a folder, sub-folders with a closing backslash, sorted.
std::set<std::string> Entries(const std::string& sFolder)
{
    std::set<std::string> setNames;
    auto pFind = common::CFileUtil::FindFile(sFolder, "*");
    for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
    {
        const std::string sName = pFind->GetFileName();
        if (sName != "." && sName != "..")
            setNames.insert(pFind->IsDirectory() ? sName + "\\" : sName);
    }
    return setNames;
}

void MakeFiles(const std::string& sFolder, std::initializer_list<const char*> names)
{
    common::CFileUtil::CreateDirectoryPath(sFolder);
    for (const char* szName : names)
    {
        const std::string sPath = sFolder + "\\" + szName;
        common::CFileUtil::CreateDirectoriesForFile(sPath);
        ASSERT_TRUE(WriteFileBytes(sPath, szName)) << sPath;
    }
}

// Items of this test on the prefix's shared desktop: named uniquely, removed at the end.
class CDesktopItems
{
public:
    explicit CDesktopItems(const std::string& sDesktop) : m_sDesktop(sDesktop), m_sTag(UniqueName("Uninstall")) {}
    ~CDesktopItems()
    {
        for (const std::string& sPath : m_vecPaths)
            ::DeleteFileA(sPath.c_str());
    }
    std::string Path(const std::string& sName)
    {
        const std::string sPath = m_sDesktop + "\\" + m_sTag + " " + sName;
        m_vecPaths.push_back(sPath);
        return sPath;
    }

private:
    std::string m_sDesktop;
    std::string m_sTag;
    std::vector<std::string> m_vecPaths;
};

// The head of a cache file as far as its manifest: the descriptor, the tables of N entries
// left zero, then the file-system tree. Enough for the footprint's names.
void WriteCacheFileHead(const std::string& sFolder, const testcontent::CContentBuilder& content)
{
    const uint32_t uMaxEntries = 4;
    const std::string sManifest = content.BuildManifest();
    Zarn::CCacheFileFixedFsTree tree(sManifest.data(), static_cast<uint32_t>(sManifest.size()));
    std::unique_ptr<Zarn::ICacheFile> pFile =
        Zarn::ICacheStorage::System().Open(Zarn::GetCacheFilePath(sFolder.c_str()), Zarn::ICacheStorage::eCreateExclusive);
    ASSERT_TRUE(pFile != nullptr);
    Zarn::CCacheDescBlock desc(1, 2, 7, 1);
    desc.SetMaxEntries(uMaxEntries);
    desc.SetDataBlockSize(0x2000);
    desc.SetCacheFileSize(0x100000);
    desc.Serialize(pFile.get());
    const std::string sZeros(static_cast<size_t>(Zarn::CCacheFileLayout::FsTreeOffset(uMaxEntries) - 44), '\0');
    ASSERT_EQ(sZeros.size(), pFile->Write(sZeros.data(), static_cast<uint32_t>(sZeros.size())));
    tree.Write(pFile.get());
    ASSERT_TRUE(pFile->Close());
}

// The path spelt with the short 8.3 names of its folders and file.
std::string ShortPath(const std::string& sPath)
{
    char szShort[MAX_PATH] = {};
    const DWORD dwLength = ::GetShortPathNameA(sPath.c_str(), szShort, MAX_PATH);
    return dwLength > 0 && dwLength < MAX_PATH ? std::string(szShort, dwLength) : std::string();
}

// A short spelling that is not the long one with other letter case: the folder really has one.
bool IsOtherSpelling(const std::string& sShort, const std::string& sLong)
{
    return !sShort.empty() && ::lstrcmpiA(sShort.c_str(), sLong.c_str()) != 0;
}

// The report the mode left for the uninstaller, line by line; every line must end in CR LF.
std::vector<std::string> ReportLines(const CClientProgramEnvironment& env)
{
    const std::string sPath = env.ClientFolder() + "\\" + Zarn::SetupConstants::cszUninstallReportName;
    EXPECT_TRUE(common::CFileUtil::FileExists(sPath)) << "no report";
    return SplitCrLfLines(ReadFileBytes(sPath));
}

// The report's "kept" line for the folder; empty when there is none.
std::string KeptLine(const std::vector<std::string>& vecReport, const std::string& sFolder)
{
    for (const std::string& sLine : vecReport)
        if (sLine.compare(0, 5 + sFolder.size() + 1, "kept|" + sFolder + "|") == 0)
            return sLine;
    return std::string();
}

// The report's lines about these paths (named right after the kind).
std::set<std::string> LinesAbout(const std::vector<std::string>& vecLines, const std::vector<std::string>& vecPaths)
{
    std::set<std::string> setLines;
    for (const std::string& sLine : vecLines)
    {
        const size_t uStart = sLine.find('|') + 1;
        const std::string sPath = sLine.substr(uStart, sLine.find('|', uStart) - uStart);
        if (std::find(vecPaths.begin(), vecPaths.end(), sPath) != vecPaths.end())
            setLines.insert(sLine);
    }
    return setLines;
}

// What the report names of one kind ("link", "folder", "remains"): the field after the kind;
// only paths in sWithin when it is given (the desktop is shared with other tests).
std::set<std::string> Reported(const std::vector<std::string>& vecLines, const std::string& sKind,
                               const std::string& sWithin = "")
{
    std::set<std::string> setPaths;
    for (const std::string& sLine : vecLines)
        if (sLine.compare(0, sKind.size() + 1, sKind + "|") == 0)
        {
            const std::string sPath =
                sLine.substr(sKind.size() + 1, sLine.find('|', sKind.size() + 1) - sKind.size() - 1);
            if (sWithin.empty() || sPath.compare(0, sWithin.size() + 1, sWithin + "\\") == 0 || sPath == sWithin)
                setPaths.insert(sPath);
        }
    return setPaths;
}

// The report's "failed" lines.
std::vector<std::string> FailedLines(const std::vector<std::string>& vecLines)
{
    std::vector<std::string> vecFailed;
    for (const std::string& sLine : vecLines)
        if (sLine.compare(0, 7, "failed|") == 0)
            vecFailed.push_back(sLine);
    return vecFailed;
}

} // namespace

TEST(UninstallTest, CacheFolderLosesTheFootprintItsCacheFileNames)
{
    CTempFolder temp;
    const std::string sFolder = temp / "Farlands";
    testcontent::CContentBuilder content(7, 1);
    content.AddFile("farlands.exe", "program", testcontent::CContentBuilder::cuRequiredForLaunch);
    content.AddFile("bin\\engine.dll", "engine", testcontent::CContentBuilder::cuRequiredForLaunch);
    content.AddFile("bin\\deep\\data.pak", "data", testcontent::CContentBuilder::cuRequiredForLaunch);
    content.AddFile("cfg\\player.cfg", "cfg",
                    testcontent::CContentBuilder::cuRequiredForLaunch | testcontent::CContentBuilder::cuUserConfigFile);
    content.AddFile("maps\\level1.map", "only in the cache");
    common::CFileUtil::CreateDirectoryPath(sFolder);
    WriteCacheFileHead(sFolder, content);
    // The footprint as a launch leaves it, a user's save beside it, and a map the user copied.
    MakeFiles(sFolder, { "farlands.exe", "bin\\engine.dll", "bin\\deep\\data.pak", "cfg\\player.cfg",
                         "saves\\slot1.sav", "maps\\level1.map", "tvn7.tmp" });

    const std::vector<std::string> vecNames = Zarn::ReadFootprintNames(sFolder);
    EXPECT_EQ((std::set<std::string>{ "farlands.exe", "bin\\engine.dll", "bin\\deep\\data.pak", "cfg\\player.cfg" }),
              std::set<std::string>(vecNames.begin(), vecNames.end()));

    EXPECT_FALSE(Zarn::RemoveClientFilesFromCacheFolder(sFolder));
    EXPECT_EQ((std::set<std::string>{ "maps\\", "saves\\" }), Entries(sFolder));
    EXPECT_EQ((std::set<std::string>{ "level1.map" }), Entries(sFolder + "\\maps"));

    // Once the user's files are gone too, the folder goes.
    common::CFileUtil::DeleteRecursive(sFolder + "\\saves");
    common::CFileUtil::DeleteRecursive(sFolder + "\\maps");
    WriteCacheFileHead(sFolder, content);
    EXPECT_TRUE(Zarn::RemoveClientFilesFromCacheFolder(sFolder));
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sFolder));
}

TEST(UninstallTest, RemovesOnlyWhatTheClientMadeForEveryUser)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sRoot = env.Temp() / "root";
    const std::string sElsewhere = env.Temp() / "elsewhere";

    // Cache folders: the client's files beside the user's.
    MakeFiles(sRoot + "\\Farlands", { "zcache.zcf", "tvn1A2.tmp", "game.exe", "saves\\slot1.sav" });
    MakeFiles(sRoot + "\\Skyreach", { "zcache.zcf", "sky.exe" });
    MakeFiles(sRoot + "\\Quietwood", { "zcache.zcf", "TVN0.TMP" });
    MakeFiles(sRoot, { "tool.exe", "zcache.zcf" });
    MakeFiles(sRoot + "\\FarlandsExtra", { "extra.exe" });
    // Named as a cache folder, but the client never made a cache there: the user's own.
    MakeFiles(sRoot + "\\Lanterns", { "lantern.exe" });
    MakeFiles(env.CurrentFolder() + "\\relative\\dir", { "zcache.zcf" });
    MakeFiles(sElsewhere, { "editor.exe" });

    // Two users; the cache folders spelled as the registry may hold them.
    auto rcpRegistry = GetClientRegistry();
    rcpRegistry->CreateKey("Client", false);
    rcpRegistry->SetStringValue("Client", "RootDir", sRoot);
    const struct
    {
        const char* szUser;
        uint32_t u32AppId;
        std::string sCacheDir;
    } aApps[] = {
        { "amelia.quist", 7, sRoot + "\\farlands" },       // other letter case
        { "amelia.quist", 9, "" },                         // empty: skipped
        { "amelia.quist", 11, "relative\\dir" },           // relative: skipped
        { "bram.okoro", 7, sRoot + "\\x\\..\\Skyreach\\" }, // not normalised
        { "bram.okoro", 8, sRoot + "/Quietwood" },
        { "bram.okoro", 12, sRoot },                       // the cache root: never removed
        { "bram.okoro", 13, sRoot + "\\Lanterns" },        // holds no cache of the client's
    };
    for (const auto& app : aApps)
    {
        const std::string sKey = GetUserAppKeyName("Client", app.szUser, app.u32AppId);
        rcpRegistry->CreateKey(sKey, false);
        if (app.sCacheDir.empty())
        {
            // The registry's writer refuses an empty text, but a file may hold one.
            CExpectAssertions expect;
            rcpRegistry->SetStringValue(sKey, "CacheDir", app.sCacheDir);
        }
        else
        {
            rcpRegistry->SetStringValue(sKey, "CacheDir", app.sCacheDir);
        }
    }

    // The desktop: links into the client, into cache folders, beside them and elsewhere. The
    // client's own stays while the program runs, for the uninstaller to remove.
    const struct
    {
        const char* szLink;
        std::string sTarget;
        bool bRemoved;
    } aLinks[] = {
        { "Tavon.lnk", CClientProgramEnvironment::ClientProgram(), false },
        // The user's own files in a cache folder stay, and so do the links to them.
        { "Farlands.lnk", sRoot + "\\Farlands\\game.exe", false },
        { "Skyreach.lnk", sRoot + "\\Skyreach\\sky.exe", false },
        { "Quietwood.lnk", sRoot + "\\Quietwood\\quiet.exe", true },
        { "Farlands Extra.lnk", sRoot + "\\FarlandsExtra\\extra.exe", false },
        { "Lanterns.lnk", sRoot + "\\Lanterns\\lantern.exe", false },
        { "Root tool.lnk", sRoot + "\\tool.exe", false },
        { "Editor.lnk", sElsewhere + "\\editor.exe", false },
    };
    for (const auto& link : aLinks)
        ASSERT_TRUE(CreateShellLink(desktop.Path(link.szLink), link.sTarget)) << link.szLink;
    ASSERT_TRUE(WriteFileBytes(desktop.Path("notes.txt"), "not a link"));
    // The Start menu's folder, with links into the client and a cache folder that goes only.
    common::CFileUtil::DeleteRecursive(env.Programs() + "\\Tavon");
    common::CFileUtil::CreateDirectoryPath(env.Programs() + "\\Tavon\\Quietwood");
    ASSERT_TRUE(CreateShellLink(env.Programs() + "\\Tavon\\Tavon.lnk", CClientProgramEnvironment::ClientProgram()));
    ASSERT_TRUE(
        CreateShellLink(env.Programs() + "\\Tavon\\Quietwood\\Quietwood.lnk", sRoot + "\\Quietwood\\quiet.exe"));

    EXPECT_EQ(0, env.RunClient("/uninstall"));

    for (const auto& link : aLinks)
        EXPECT_EQ(!link.bRemoved, common::CFileUtil::FileExists(desktop.Path(link.szLink))) << link.szLink;
    EXPECT_TRUE(common::CFileUtil::FileExists(desktop.Path("notes.txt")));
    // The links into the client and the Start-menu folders that hold them, for the uninstaller.
    const std::vector<std::string> vecReport = ReportLines(env);
    std::vector<std::string> vecOurs;
    for (const auto& link : aLinks)
        vecOurs.push_back(desktop.Path(link.szLink));
    EXPECT_EQ((std::set<std::string>{ "link|" + desktop.Path("Tavon.lnk") + "|" + CClientProgramEnvironment::ClientProgram() }),
              LinesAbout(vecReport, vecOurs));
    EXPECT_EQ((std::vector<std::string>{ "link|" + env.Programs() + "\\Tavon\\Tavon.lnk|" +
                                             CClientProgramEnvironment::ClientProgram(),
                                         "folder|" + env.Programs() + "\\Tavon" }),
              std::vector<std::string>(vecReport.begin(), vecReport.begin() + std::min<size_t>(2, vecReport.size())));
    EXPECT_TRUE(Reported(vecReport, "remains").empty());
    EXPECT_EQ((std::set<std::string>{ "Tavon.lnk" }), Entries(env.Programs() + "\\Tavon"));
    common::CFileUtil::DeleteRecursive(env.Programs() + "\\Tavon");

    // The user's files stay, the client's go, and a folder only once nothing is left in it.
    EXPECT_EQ((std::set<std::string>{ "game.exe", "saves\\" }), Entries(sRoot + "\\Farlands"));
    EXPECT_EQ((std::set<std::string>{ "sky.exe" }), Entries(sRoot + "\\Skyreach"));
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sRoot + "\\Quietwood"));
    EXPECT_EQ((std::set<std::string>{ "Farlands\\", "FarlandsExtra\\", "Lanterns\\", "Skyreach\\", "tool.exe",
                                      "zcache.zcf" }),
              Entries(sRoot));
    EXPECT_EQ((std::set<std::string>{ "lantern.exe" }), Entries(sRoot + "\\Lanterns"));
    EXPECT_EQ((std::set<std::string>{ "zcache.zcf" }), Entries(env.CurrentFolder() + "\\relative\\dir"));
    EXPECT_EQ((std::set<std::string>{ "extra.exe" }), Entries(sRoot + "\\FarlandsExtra"));
    // The registry file is not the uninstall mode's to change.
    std::string sCacheDir;
    rcpRegistry->GetStringValue(GetUserAppKeyName("Client", "bram.okoro", 8), "CacheDir", sCacheDir);
    EXPECT_EQ(sRoot + "/Quietwood", sCacheDir);
    EXPECT_TRUE(rcpRegistry->ValueExists(GetUserAppKeyName("Client", "amelia.quist", 9), "CacheDir"));
}

// Two installations share the Start menu's "Tavon" folder: uninstalling one takes only the
// links into its own folders (the uninstaller does, from the report, once the client has
// gone), and the folder once nothing is left in it.
TEST(UninstallTest, StartMenuFolderKeepsWhatLeadsElsewhere)
{
    CClientProgramEnvironment env;
    const std::string sStart = env.Programs() + "\\Tavon";
    const std::string sOther = env.Temp() / "other installation";
    MakeFiles(sOther, { "Tavon.exe" });
    const std::string sOtherClient = sOther + "\\Tavon.exe";
    const std::string sClient = CClientProgramEnvironment::ClientProgram();
    struct CStartFolder
    {
        std::string s;
        ~CStartFolder() { common::CFileUtil::DeleteRecursive(s); }
    } cleanUp = { sStart };

    const struct
    {
        const char* szWhat;
        std::vector<std::pair<const char*, std::string>> vecLinks; // a target, or empty: no link
        std::set<std::string> setLeft;                              // what stays for good
        std::set<std::string> setForUninstaller;                    // links into this client
    } aCases[] = {
        { "the other installation's link",
          { { "Tavon.lnk", sOtherClient } },
          { "Tavon.lnk" },
          {} },
        { "links of both, in application folders too",
          { { "Tavon.lnk", sOtherClient },
            { "Farlands\\Play Farlands.lnk", sClient },
            { "Skyreach\\Play Skyreach.lnk", sOtherClient },
            { "Skyreach\\Sky on this one.lnk", sClient } },
          { "Tavon.lnk", "Skyreach\\Play Skyreach.lnk" },
          { "Farlands\\Play Farlands.lnk", "Skyreach\\Sky on this one.lnk" } },
        { "a file that is no link",
          { { "Tavon.lnk", sClient }, { "readme.txt", "" } },
          { "readme.txt" },
          { "Tavon.lnk" } },
        { "this installation's links only",
          { { "Tavon.lnk", sClient }, { "Farlands\\Play Farlands.lnk", sClient } },
          {},
          { "Tavon.lnk", "Farlands\\Play Farlands.lnk" } },
        { "a link five folders deep",
          { { "A\\B\\C\\D\\E\\Play.lnk", sClient } },
          {},
          { "A\\B\\C\\D\\E\\Play.lnk" } },
        { "a link nine folders deep",
          { { "A\\B\\C\\D\\E\\F\\G\\H\\I\\Play.lnk", sClient } },
          {},
          { "A\\B\\C\\D\\E\\F\\G\\H\\I\\Play.lnk" } },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        common::CFileUtil::DeleteRecursive(sStart);
        for (const auto& link : c.vecLinks)
        {
            const std::string sPath = sStart + "\\" + link.first;
            common::CFileUtil::CreateDirectoriesForFile(sPath);
            if (link.second.empty())
                ASSERT_TRUE(WriteFileBytes(sPath, "not a link"));
            else
                ASSERT_TRUE(CreateShellLink(sPath, link.second)) << sPath;
        }

        EXPECT_EQ(0, env.RunClient("/uninstall"));

        std::set<std::string> setLeft;
        for (const auto& link : c.vecLinks)
            if (common::CFileUtil::FileExists(sStart + "\\" + link.first))
                setLeft.insert(link.first);
        std::set<std::string> setExpectedLeft = c.setLeft;
        std::set<std::string> setForUninstaller;
        for (const std::string& sLink : c.setForUninstaller)
        {
            setExpectedLeft.insert(sLink);
            setForUninstaller.insert(sStart + "\\" + sLink);
        }
        EXPECT_EQ(setExpectedLeft, setLeft);
        const std::vector<std::string> vecReport = ReportLines(env);
        EXPECT_EQ(setForUninstaller, Reported(vecReport, "link", sStart));
        // A folder that is not empty yet is named for the uninstaller; an application folder
        // goes once its last link is gone.
        std::set<std::string> setFolders;
        for (const std::string& sLink : setExpectedLeft)
            for (size_t u = sLink.find('\\'); u != std::string::npos; u = sLink.find('\\', u + 1))
                setFolders.insert(sStart + "\\" + sLink.substr(0, u));
        if (!setExpectedLeft.empty())
            setFolders.insert(sStart);
        EXPECT_EQ(setFolders, Reported(vecReport, "folder"));
        for (const std::string& sFolder : setFolders)
            EXPECT_TRUE(common::CFileUtil::DirectoryExists(sFolder)) << sFolder;
        EXPECT_EQ(!setExpectedLeft.empty(), common::CFileUtil::DirectoryExists(sStart));
        EXPECT_EQ(setFolders.count(sStart + "\\Farlands") != 0,
                  common::CFileUtil::DirectoryExists(sStart + "\\Farlands"));
        EXPECT_TRUE(FailedLines(vecReport).empty()) << ::testing::PrintToString(vecReport);
    }

    // Deeper than the walk goes: the folder it did not look into is named, so the user is not
    // told that all went while the link stays.
    common::CFileUtil::DeleteRecursive(sStart);
    std::string sDeep = sStart;
    for (int n = 0; n < 40; ++n)
        sDeep += "\\" + std::string(1, static_cast<char>('a' + n % 26));
    common::CFileUtil::CreateDirectoryPath(sDeep);
    ASSERT_TRUE(CreateShellLink(sDeep + "\\Play.lnk", sClient));
    EXPECT_EQ(0, env.RunClient("/uninstall"));
    EXPECT_TRUE(common::CFileUtil::FileExists(sDeep + "\\Play.lnk"));
    const std::vector<std::string> vecFailed = FailedLines(ReportLines(env));
    ASSERT_EQ(1u, vecFailed.size());
    const std::string sNamed = "failed|The links in " + sStart + "\\a\\b\\";
    ASSERT_EQ(0u, vecFailed[0].find(sNamed)) << vecFailed[0];
    const size_t uStart = std::string("failed|The links in ").size();
    const std::string sFolder = vecFailed[0].substr(uStart, vecFailed[0].find(' ', sNamed.size()) - uStart);
    EXPECT_EQ(0u, (sDeep + "\\").find(sFolder + "\\")) << sFolder;
}

// The links into the client's folder, and to the folder itself, lead to what is there while
// the client runs: the uninstaller removes them once it has deleted what they lead to.
TEST(UninstallTest, WithoutCacheFoldersLeavesTheLinksIntoTheClientToTheUninstaller)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sProgram = CClientProgramEnvironment::ClientProgram();
    const std::string sProgramFolder = sProgram.substr(0, sProgram.rfind('\\'));
    ASSERT_TRUE(CreateShellLink(desktop.Path("Tavon.lnk"), sProgram));
    ASSERT_TRUE(CreateShellLink(desktop.Path("Tavon folder.lnk"), sProgramFolder));
    MakeFiles(env.Temp() / "elsewhere", { "editor.exe" });
    ASSERT_TRUE(CreateShellLink(desktop.Path("Editor.lnk"), env.Temp() / "elsewhere\\editor.exe"));
    ASSERT_TRUE(CreateShellLink(desktop.Path("Above.lnk"), sProgramFolder.substr(0, sProgramFolder.rfind('\\'))));

    EXPECT_EQ(0, env.RunClient("/uninstall"));
    for (const char* szLink : { "Tavon.lnk", "Tavon folder.lnk", "Editor.lnk", "Above.lnk" })
        EXPECT_TRUE(common::CFileUtil::FileExists(desktop.Path(szLink))) << szLink;
    const std::vector<std::string> vecReport = ReportLines(env);
    EXPECT_EQ((std::set<std::string>{ "link|" + desktop.Path("Tavon folder.lnk") + "|" + sProgramFolder,
                                      "link|" + desktop.Path("Tavon.lnk") + "|" + sProgram }),
              LinesAbout(vecReport, { desktop.Path("Tavon.lnk"), desktop.Path("Tavon folder.lnk"),
                                      desktop.Path("Editor.lnk"), desktop.Path("Above.lnk") }));
    EXPECT_TRUE(Reported(vecReport, "remains").empty());
}

// A link into a cache folder goes once what it leads to has gone: the client's files, and the
// folders left empty by them. Links and the registry spell the folders by their 8.3 names too.
// A client's file that a running program holds stays, and so does its link; a link that
// cannot be deleted (read-only, or held open by a program) stays while the others go. The
// report names what stayed.
TEST(UninstallTest, LinkIntoCacheFolderGoesOnlyWithWhatItLeadsTo)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sRoot = env.Temp() / "Cache Root";
    // A footprint of two files beside the user's save, and one the client cannot delete.
    const std::string sFarlands = sRoot + "\\Farlands Deluxe";
    testcontent::CContentBuilder content(7, 1);
    content.AddFile("farlands.exe", "program", testcontent::CContentBuilder::cuRequiredForLaunch);
    content.AddFile("bin\\engine.dll", "engine", testcontent::CContentBuilder::cuRequiredForLaunch);
    content.AddFile("in use.exe", "running", testcontent::CContentBuilder::cuRequiredForLaunch);
    common::CFileUtil::CreateDirectoryPath(sFarlands);
    WriteCacheFileHead(sFarlands, content);
    MakeFiles(sFarlands, { "farlands.exe", "bin\\engine.dll", "in use.exe", "saves\\slot1.sav" });
    // Nothing but the client's files: the folder goes.
    const std::string sQuietwood = sRoot + "\\Quietwood Vale";
    MakeFiles(sQuietwood, { "zcache.zcf", "tvn1.tmp" });
    MakeFiles(sRoot, { "readme.txt", "zcache.zcf" });
    const std::string sShortRoot = ShortPath(sRoot);
    const std::string sShortFarlands = ShortPath(sFarlands);
    const std::string sShortQuietwood = ShortPath(sQuietwood);
    ASSERT_TRUE(IsOtherSpelling(sShortFarlands, sFarlands)) << sShortFarlands;
    ASSERT_TRUE(IsOtherSpelling(sShortQuietwood, sQuietwood)) << sShortQuietwood;
    ASSERT_TRUE(IsOtherSpelling(sShortRoot, sRoot)) << sShortRoot;

    {
        // The client's registry file, as the program started below opens it.
        registry::CBlobRegistry Registry(env.ClientFolder() + "\\ClientRegistry.blob", false, 5000);
        Registry.CreateKey("Client", false);
        Registry.SetStringValue("Client", "RootDir", sRoot);
        // The cache root, however spelt, is no application's cache folder.
        const std::pair<uint32_t, std::string> aCacheDirs[] = { { 7, sFarlands },
                                                                { 8, sShortQuietwood },
                                                                { 9, sShortRoot } };
        for (const auto& app : aCacheDirs)
        {
            const std::string sKey = GetUserAppKeyName("Client", "amelia.quist", app.first);
            Registry.CreateKey(sKey, false);
            Registry.SetStringValue(sKey, "CacheDir", app.second);
        }
    }

    const struct
    {
        const char* szLink;
        std::string sTarget;
        bool bRemoved;
    } aLinks[] = {
        { "Farlands.lnk", sFarlands + "\\farlands.exe", true },
        { "Farlands short.lnk", sShortFarlands + "\\farlands.exe", true },
        { "Engine.lnk", sShortFarlands + "\\bin\\engine.dll", true },
        { "Engine folder.lnk", sFarlands + "\\bin", true },
        // The user's own: kept with the folder that still holds it.
        { "Save.lnk", sFarlands + "\\saves\\slot1.sav", false },
        { "Save short.lnk", sShortFarlands + "\\saves\\slot1.sav", false },
        { "Saves.lnk", sShortFarlands + "\\saves", false },
        { "Lost save.lnk", sFarlands + "\\saves\\slot0.sav", false },
        { "Farlands folder.lnk", sFarlands, false },
        { "Farlands short folder.lnk", sShortFarlands, false },
        // The client's file, but it could not be deleted.
        { "In use.lnk", sShortFarlands + "\\in use.exe", false },
        { "Quietwood folder.lnk", sQuietwood, true },
        { "Quietwood list.lnk", sQuietwood + "\\tvn1.tmp", true },
        { "Quietwood gone.lnk", sQuietwood + "\\vale.exe", true },
        { "Root readme.lnk", sRoot + "\\readme.txt", false },
        // Their targets go, but they cannot.
        { "A read-only.lnk", sQuietwood + "\\vale.exe", false },
        { "A held.lnk", sQuietwood + "\\vale.exe", false },
    };
    for (const auto& link : aLinks)
        ASSERT_TRUE(CreateShellLink(desktop.Path(link.szLink), link.sTarget)) << link.szLink;
    ASSERT_TRUE(::SetFileAttributesA(desktop.Path("A read-only.lnk").c_str(), FILE_ATTRIBUTE_READONLY));

    {
        // Held open without leave to delete, as a running application holds its program, and
        // as a program reading a link holds it.
        const HANDLE hInUse = ::CreateFileA((sFarlands + "\\in use.exe").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hInUse);
        const HANDLE hHeldLink = ::CreateFileA(desktop.Path("A held.lnk").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hHeldLink);
        EXPECT_EQ(0, env.RunClient("/uninstall"));
        ::CloseHandle(hHeldLink);
        ::CloseHandle(hInUse);
    }
    ::SetFileAttributesA(desktop.Path("A read-only.lnk").c_str(), FILE_ATTRIBUTE_NORMAL);

    for (const auto& link : aLinks)
        EXPECT_EQ(!link.bRemoved, common::CFileUtil::FileExists(desktop.Path(link.szLink))) << link.szLink;
    std::vector<std::string> vecOurs;
    for (const auto& link : aLinks)
        vecOurs.push_back(desktop.Path(link.szLink));
    vecOurs.push_back(sFarlands + "\\in use.exe");
    EXPECT_EQ((std::set<std::string>{ "remains|" + desktop.Path("A read-only.lnk"), "remains|" + desktop.Path("A held.lnk"),
                                      "remains|" + sFarlands + "\\in use.exe" }),
              LinesAbout(ReportLines(env), vecOurs));
    EXPECT_EQ((std::set<std::string>{ "in use.exe", "saves\\" }), Entries(sFarlands));
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sQuietwood)) << ::testing::PrintToString(ReportLines(env));
    EXPECT_EQ((std::set<std::string>{ "Farlands Deluxe\\", "readme.txt", "zcache.zcf" }), Entries(sRoot));
}

// The client's own folder is known however a link or the program's path spells it; another
// installation's folder is another folder, whether it is there or not.
TEST(UninstallTest, ClientFolderIsKnownHoweverItIsSpelt)
{
    CClientProgramEnvironment env;
    const std::string sStart = env.Programs() + "\\Tavon";
    struct CStartFolder
    {
        std::string s;
        ~CStartFolder() { common::CFileUtil::DeleteRecursive(s); }
    } cleanUp = { sStart };
    const std::string sClient = env.Temp() / "Tavon Client Folder";
    common::CFileUtil::CreateDirectoryPath(sClient);
    ASSERT_TRUE(::CopyFileA(CClientProgramEnvironment::ClientProgram().c_str(), (sClient + "\\Tavon.exe").c_str(), FALSE));
    const std::string sOther = env.Temp() / "Other Tavon Folder";
    MakeFiles(sOther, { "Tavon.exe" });
    const std::string sRemovedOther = env.Temp() / "Removed Tavon Folder";
    const std::string sShortClient = ShortPath(sClient);
    const std::string sShortOther = ShortPath(sOther);
    ASSERT_TRUE(IsOtherSpelling(sShortClient, sClient)) << sShortClient;
    ASSERT_TRUE(IsOtherSpelling(sShortOther, sOther)) << sShortOther;

    const struct
    {
        const char* szWhat;
        std::string sProgram;
        std::vector<std::pair<const char*, std::string>> vecLinks;
        std::set<std::string> setLeft;
    } aCases[] = {
        { "started by the long name, links by the short one",
          sClient + "\\Tavon.exe",
          { { "Tavon.lnk", sShortClient + "\\Tavon.exe" },
            { "Farlands\\Play Farlands.lnk", sShortClient + "\\Tavon.exe" },
            { "Help.lnk", sShortClient + "\\help.txt" },
            { "Other.lnk", sShortOther + "\\Tavon.exe" },
            { "Removed other.lnk", sRemovedOther + "\\Tavon.exe" } },
          { "Other.lnk", "Removed other.lnk" } },
        { "started by the short name, links by the long one",
          sShortClient + "\\Tavon.exe",
          { { "Tavon.lnk", sClient + "\\Tavon.exe" }, { "Other.lnk", sOther + "\\Tavon.exe" } },
          { "Other.lnk" } },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        common::CFileUtil::DeleteRecursive(sStart);
        for (const auto& link : c.vecLinks)
        {
            const std::string sPath = sStart + "\\" + link.first;
            common::CFileUtil::CreateDirectoriesForFile(sPath);
            ASSERT_TRUE(CreateShellLink(sPath, link.second)) << sPath;
        }

        EXPECT_EQ(0, env.RunProgram(c.sProgram, "/uninstall"));

        // Every link stays: the other installation's for good, this one's for the uninstaller.
        std::set<std::string> setForUninstaller;
        for (const auto& link : c.vecLinks)
        {
            EXPECT_TRUE(common::CFileUtil::FileExists(sStart + "\\" + link.first)) << link.first;
            if (c.setLeft.count(link.first) == 0)
                setForUninstaller.insert(sStart + "\\" + link.first);
        }
        EXPECT_EQ(setForUninstaller, Reported(ReportLines(env), "link", sStart));
    }
}

TEST(UninstallTest, FoldersAreComparedAsWholePaths)
{
    const std::vector<std::string> vecFolders = { CUninstall::NormaliseFolder("C:\\Games\\Farlands"),
                                                  CUninstall::NormaliseFolder("\\\\store\\share\\Sky\\") };
    const struct
    {
        const char* szTarget;
        bool bInside;
    } aCases[] = {
        { "C:\\Games\\Farlands\\game.exe", true },
        { "c:\\GAMES\\farlands\\bin\\game.exe", true },
        { "C:/Games/Farlands/game.exe", true },
        { "C:\\Games\\Other\\..\\Farlands\\game.exe", true },
        { "C:\\Games\\FarlandsExtra\\game.exe", false },
        // The folder itself: a link to it goes with it.
        { "C:\\Games\\Farlands", true },
        { "c:\\games\\FARLANDS\\", true },
        { "C:\\Games", false },
        { "D:\\Games\\Farlands\\game.exe", false },
        { "X:\\C:\\Games\\Farlands\\game.exe", false },
        { "\\\\STORE\\Share\\sky\\sky.exe", true },
        { "Games\\Farlands\\game.exe", false },
        { "", false },
    };
    for (const auto& c : aCases)
        EXPECT_EQ(c.bInside, CUninstall::PointsIntoFolder(c.szTarget, vecFolders)) << c.szTarget;
}

TEST(UninstallTest, NormalisesOnlyAbsoluteFoldersAndKnowsRoots)
{
    const struct
    {
        const char* szFolder;
        const char* szNormalised;
        bool bRoot;
    } aCases[] = {
        { "C:\\Games\\Farlands", "C:\\Games\\Farlands\\", false },
        { "C:\\Games\\Farlands\\\\", "C:\\Games\\Farlands\\", false },
        { "C:/Games/./x/../Farlands", "C:\\Games\\Farlands\\", false },
        { "C:\\", "C:\\", true },
        { "C:\\Games\\..", "C:\\", true },
        { "\\\\store\\share", "\\\\store\\share\\", true },
        { "\\\\store\\share\\Sky", "\\\\store\\share\\Sky\\", false },
        { "", "", false },
        { "relative\\dir", "", false },
        { "\\rooted\\no drive", "", false },
        { "C:relative", "", false },
    };
    for (const auto& c : aCases)
    {
        const std::string sNormalised = CUninstall::NormaliseFolder(c.szFolder);
        EXPECT_EQ(c.szNormalised, sNormalised) << c.szFolder;
        if (!sNormalised.empty())
        {
            EXPECT_EQ(c.bRoot, CUninstall::IsRootFolder(sNormalised)) << c.szFolder;
        }
    }
}

TEST(UninstallTest, CacheFolderLosesOnlyTheClientsFiles)
{
    CTempFolder temp;
    const struct
    {
        const char* szWhat;
        std::vector<const char*> vecFiles;
        std::set<std::string> setLeft; // empty: the folder is gone
    } aCases[] = {
        { "client's files only", { "zcache.zcf", "tvn1.tmp", "tvnFFFF.tmp" }, {} },
        { "user's files stay", { "zcache.zcf", "user.cfg", "tvnx.tmp", "tvn12345.tmp" },
          { "user.cfg", "tvnx.tmp", "tvn12345.tmp" } },
        { "a cache file that cannot be read", { "zcache.zcf", "sub\\a.dat" }, { "sub\\" } },
        { "the footprint list and what it names", { "zcache.zcf", "zfootprint.lst", "game.dat" }, {} },
    };
    int n = 0;
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        const std::string sFolder = temp / ("case" + std::to_string(n++));
        common::CFileUtil::CreateDirectoryPath(sFolder);
        for (const char* szName : c.vecFiles)
        {
            common::CFileUtil::CreateDirectoriesForFile(sFolder + "\\" + szName);
            // The footprint list names the one footprint file of its case.
            ASSERT_TRUE(WriteFileBytes(sFolder + "\\" + szName,
                                       std::string(szName) == "zfootprint.lst" ? "game.dat\r\n" : "x"));
        }
        EXPECT_EQ(c.setLeft.empty(), Zarn::RemoveClientFilesFromCacheFolder(sFolder));
        if (c.setLeft.empty())
        {
            EXPECT_FALSE(common::CFileUtil::DirectoryExists(sFolder));
        }
        else
        {
            EXPECT_EQ(c.setLeft, Entries(sFolder));
        }
    }
}

// Anyone who can write a cache folder can plant a link in it ("j", to the user's letters) and a
// footprint list line through it: the real "Tavon.exe /uninstall" deletes nothing through the
// link, names it in the report, and reports the folder as left with what stays in it (the link,
// a file the application wrote), never as removed. A folder whose files all went is removed.
// A link to a file stays and is named too, also where the system shows it as the file (Wine).
TEST(UninstallTest, NothingGoesThroughALinkAndAFolderThatStaysIsNotReportedGone)
{
    CClientProgramEnvironment env;
    const std::string sRoot = env.Temp() / "root";
    const std::string sLetters = env.Temp() / "Letters";
    MakeFiles(sLetters, { "letter.txt", "note.txt" });
    const std::string sLantern = sRoot + "\\Lantern";
    MakeFiles(sLantern, { "zcache.zcf", "lantern.exe", "lantern-started.txt" });
    ASSERT_TRUE(WriteFileBytes(sLantern + "\\zfootprint.lst", "j\\letter.txt\r\nlantern.exe\r\nnote.txt\r\n"));
    ASSERT_TRUE(MakeSymbolicLink(sLantern + "\\j", sLetters, true));
    ASSERT_TRUE(MakeSymbolicLink(sLantern + "\\note.txt", sLetters + "\\note.txt", false));
    const std::string sWren = sRoot + "\\Wren";
    MakeFiles(sWren, { "zcache.zcf", "wren.exe" });
    ASSERT_TRUE(WriteFileBytes(sWren + "\\zfootprint.lst", "wren.exe\r\n"));
    auto rcpRegistry = GetClientRegistry();
    rcpRegistry->CreateKey("Client", false);
    rcpRegistry->SetStringValue("Client", "RootDir", sRoot);
    for (const auto& app : { std::make_pair(7u, sLantern), std::make_pair(8u, sWren) })
    {
        const std::string sKey = GetUserAppKeyName("Client", "amelia.quist", app.first);
        rcpRegistry->CreateKey(sKey, false);
        rcpRegistry->SetStringValue(sKey, "CacheDir", app.second);
    }
    WriteCatalogue(env, { { 7, "Lantern" }, { 8, "Wren" } });

    EXPECT_EQ(0, env.RunClient("/uninstall"));

    EXPECT_EQ("letter.txt", ReadFileBytes(sLetters + "\\letter.txt"));
    EXPECT_EQ("note.txt", ReadFileBytes(sLetters + "\\note.txt"));
    EXPECT_EQ((std::set<std::string>{ "j\\", "lantern-started.txt", "note.txt" }), Entries(sLantern));
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sWren));
    const std::vector<std::string> vecReport = ReportLines(env);
    EXPECT_EQ(std::set<std::string>{ sWren }, Reported(vecReport, "removed", sRoot));
    EXPECT_EQ(std::set<std::string>{ "left|" + sLantern + "|j\\ (a link), lantern-started.txt and note.txt (a link)" },
              LinesAbout(vecReport, { sLantern }));
    const std::string sLinkText = " is a link (a symbolic link, a junction or another reparse point)";
    const std::set<std::string> setFailed = {
        "failed|" + sLantern + "\\j\\letter.txt was not deleted: " + sLantern + "\\j" + sLinkText,
        // Where a link to a file leads shows only by where the system opened it; it is named.
        "failed|" + sLantern + "\\note.txt was not deleted: " + sLantern + "\\note.txt" + sLinkText + ": it leads to " +
            sLetters + "\\note.txt, which was left as it is"
    };
    std::set<std::string> setReportedFailed;
    for (const std::string& sLine : vecReport)
        if (sLine.compare(0, 7, "failed|") == 0)
            setReportedFailed.insert(sLine);
    EXPECT_EQ(setFailed, setReportedFailed);
    EXPECT_TRUE(Reported(vecReport, "remains").empty());
    EXPECT_TRUE(RemoveSymbolicLink(sLantern + "\\j"));
    EXPECT_TRUE(RemoveSymbolicLink(sLantern + "\\note.txt"));
}

// One user's application "Quillet" (id 7) whose cache folder sQuillet below the cache root holds
// names and lists sFootprint as the client's files. False when the folder cannot be written.
namespace {
bool PlantQuillet(CClientProgramEnvironment& env, const std::string& sRoot, const std::string& sQuillet,
                  std::initializer_list<const char*> names, const std::string& sFootprint)
{
    MakeFiles(sQuillet, names);
    if (!WriteFileBytes(sQuillet + "\\zfootprint.lst", sFootprint))
        return false;
    PlantQuilletRecords(env, sRoot, sQuillet);
    return true;
}
} // namespace

// Another user renames a cache folder away while the real "Tavon.exe /uninstall" removes it (the
// program pauses once its first name has gone, where only a test asks it to) and puts a link to
// the user's letters in its place: none of them goes, nor their folder, and the report says the
// folder was not removed.
TEST(UninstallTest, NothingOfTheUsersGoesWhenTheCacheFolderIsSwappedMidway)
{
    CClientProgramEnvironment env;
    const std::string sRoot = env.Temp() / "root";
    const std::string sLetters = env.Temp() / "Letters";
    MakeFiles(sLetters, { "letter.txt", "photo.txt" });
    const std::string sQuillet = sRoot + "\\quillet";
    ASSERT_TRUE(PlantQuillet(env, sRoot, sQuillet, { "zcache.zcf", "quillet.exe", "letter.txt", "photo.txt" },
                             "quillet.exe\r\nletter.txt\r\nphoto.txt\r\n"));

    bool bSwapped = false;
    bool bPaused = false;
    // By the name the removal gave the folder for its time, as one who watches the root sees it.
    // Where the removal moved it into its room in the client's own folder, out of every other
    // user's reach, the folder is swapped there (found by the removal's record), as only this
    // user could: the removal's own check of what it holds still has to stop it.
    const int nExit = uninstalltest::RunUninstallPausedAt(
        env, "name|2",
        [&] {
            const auto fnAside = [](const std::string& sName) {
                return sName.compare(0, std::string("quillet.removing-").size(), "quillet.removing-") == 0 &&
                       sName.back() == '\\';
            };
            std::string sNow;
            for (const std::string& sName : Entries(sRoot))
                if (sNow.empty() && (fnAside(sName) || sName == "quillet\\"))
                    sNow = sRoot + "\\" + sName.substr(0, sName.size() - 1);
            if (sNow.empty())
                sNow = uninstalltest::FolderInRoom(env.ClientFolder());
            bSwapped = !sNow.empty() && HostRename(sNow, sNow + ".moved", sLetters);
        },
        60000, &bPaused);

    EXPECT_EQ(0, nExit);
    EXPECT_TRUE(bPaused) << "the removal did not reach its second name";
    EXPECT_TRUE(bSwapped);
    EXPECT_EQ("letter.txt", ReadFileBytes(sLetters + "\\letter.txt"));
    EXPECT_EQ("photo.txt", ReadFileBytes(sLetters + "\\photo.txt"));
    const std::vector<std::string> vecReport = ReportLines(env);
    EXPECT_TRUE(Reported(vecReport, "removed", sRoot).empty());
    bool bTold = false;
    for (const std::string& sLine : vecReport)
        bTold = bTold || ((sLine.compare(0, 7, "failed|") == 0 || sLine.compare(0, 5, "left|") == 0) &&
                          sLine.find(sQuillet) != std::string::npos);
    EXPECT_TRUE(bTold) << ::testing::PrintToString(vecReport);
    HostRemove(sRoot);
    // The room stays with the link in it; gone by the host's hand, which follows no link.
    for (const std::string& sName : Entries(env.ClientFolder()))
        if (sName.compare(0, std::string("quillet.removing-").size(), "quillet.removing-") == 0)
            HostRemove(env.ClientFolder() + "\\" + sName.substr(0, sName.find('\\')));
}

// "Tavon.exe /uninstall" ends at each step of its removal in turn (the process ends there, as when
// the uninstaller's bound, a log-off or the user ends it), and is then run again: nothing of the
// client's stays anywhere in the cache root (no folder set aside, no folder made for the removal),
// nothing of the removal's record in the client's folder, the user's own file stays in the folder
// at its name, and the second report says just what is so (a run that ended after its removal
// was whole took its report with it: the next has nothing of the folder to tell).
// Ends the removal at each step from nFrom on, up to nTo or the end of the removal.
static void EndAtEachStepAndUninstallAgain(bool bUsersFile, int nFrom, int nTo)
{
    // One environment: a process opens the client's registry once.
    CClientProgramEnvironment env;
    {
        int nStep = nFrom;
        for (; nStep <= nTo; ++nStep)
        {
            SCOPED_TRACE("ended at step " + std::to_string(nStep));
            const std::string sRoot = env.Temp() / ("root" + std::to_string(bUsersFile) + "-" + std::to_string(nStep));
            const std::string sQuillet = sRoot + "\\quillet";
            ASSERT_TRUE(PlantQuillet(env, sRoot, sQuillet, { "zcache.zcf", "quillet.exe", "data\\a.pak" },
                                     "quillet.exe\r\ndata\\a.pak\r\n"));
            if (bUsersFile)
            {
                ASSERT_TRUE(WriteFileBytes(sQuillet + "\\mine.txt", "user's"));
            }
            ::SetEnvironmentVariableA("TAVON_TEST_KILL", std::to_string(nStep).c_str());
            const int nFirst = env.RunProgram(CClientProgramEnvironment::ClientProgramWithStepPause(), "/uninstall");
            ::SetEnvironmentVariableA("TAVON_TEST_KILL", nullptr);
            // Whether the run that ended had finished the folder's removal (its report then went
            // with it, and the next run has nothing of it to tell).
            bool bRecordLeft = false;
            for (const std::string& sName : Entries(env.ClientFolder()))
                bRecordLeft = bRecordLeft || sName.find("TavonRemoval-") != std::string::npos;
            const bool bDoneBefore =
                !bRecordLeft && (bUsersFile ? Entries(sRoot) == std::set<std::string>{ "quillet\\" } &&
                                                  Entries(sQuillet) == std::set<std::string>{ "mine.txt" }
                                            : Entries(sRoot).empty());
            EXPECT_EQ(0, env.RunClient("/uninstall"));

            const std::vector<std::string> vecReport = ReportLines(env);
            EXPECT_TRUE(FailedLines(vecReport).empty()) << ::testing::PrintToString(vecReport);
            if (bUsersFile)
            {
                EXPECT_EQ((std::set<std::string>{ "quillet\\" }), Entries(sRoot));
                EXPECT_EQ((std::set<std::string>{ "mine.txt" }), Entries(sQuillet));
                EXPECT_EQ("user's", ReadFileBytes(sQuillet + "\\mine.txt"));
                EXPECT_TRUE(Reported(vecReport, "removed", sRoot).empty()) << ::testing::PrintToString(vecReport);
                if (!bDoneBefore)
                {
                    EXPECT_EQ((std::set<std::string>{ sQuillet }), Reported(vecReport, "left", sRoot))
                        << ::testing::PrintToString(vecReport);
                }
            }
            else
            {
                EXPECT_TRUE(Entries(sRoot).empty()) << ::testing::PrintToString(Entries(sRoot));
                EXPECT_TRUE(Reported(vecReport, "left", sRoot).empty()) << ::testing::PrintToString(vecReport);
                if (!bDoneBefore)
                {
                    EXPECT_EQ((std::set<std::string>{ sQuillet }), Reported(vecReport, "removed", sRoot))
                        << ::testing::PrintToString(vecReport);
                }
            }
            for (const std::string& sName : Entries(env.ClientFolder()))
                EXPECT_EQ(std::string::npos, sName.find("TavonRemoval-")) << sName;
            HostRemove(sRoot);
            // The removal ran whole before this step: every step has been ended at.
            if (nFirst != 86)
                break;
        }
        // The removal is longer than the first part, and ends before the bound of the last.
        EXPECT_GT(nStep, 7);
        EXPECT_LE(nStep, 100);
    }
}

// In parts, so that each ends well within a test's bound on a busy machine.
TEST(UninstallTest, ARemovalEndedAtAnyOfItsFirstStepsIsFinishedByTheNext)
{
    EndAtEachStepAndUninstallAgain(false, 1, 7);
}

TEST(UninstallTest, ARemovalEndedAtAnyOfItsLastStepsIsFinishedByTheNext)
{
    EndAtEachStepAndUninstallAgain(false, 8, 100);
}

TEST(UninstallTest, ARemovalEndedAtAnyOfItsFirstStepsIsFinishedByTheNextWithTheUsersFileKept)
{
    EndAtEachStepAndUninstallAgain(true, 1, 7);
}

TEST(UninstallTest, ARemovalEndedAtAnyOfItsLastStepsIsFinishedByTheNextWithTheUsersFileKept)
{
    EndAtEachStepAndUninstallAgain(true, 8, 100);
}

// The client users run has no test seam: asked through the environment to pause at the first
// name of a removal, it goes on without waiting, and the removal is whole.
TEST(UninstallTest, TheClientUsersRunNeverPausesForATest)
{
    CClientProgramEnvironment env;
    const std::string sRoot = env.Temp() / "root";
    const std::string sQuillet = sRoot + "\\quillet";
    ASSERT_TRUE(PlantQuillet(env, sRoot, sQuillet, { "zcache.zcf", "quillet.exe" }, "quillet.exe\r\n"));

    const std::string sEvents = UniqueName("TavonNoSeamTest");
    const HANDLE hReached = ::CreateEventA(nullptr, TRUE, FALSE, (sEvents + ".reached").c_str());
    const HANDLE hGo = ::CreateEventA(nullptr, TRUE, FALSE, (sEvents + ".go").c_str());
    ASSERT_TRUE(hReached && hGo);
    // A program that did pause is let go at once, so that the test fails without waiting.
    bool bPaused = false;
    const HANDLE hDone = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread Watcher([&] {
        const HANDLE ahWait[] = { hReached, hDone };
        bPaused = ::WaitForMultipleObjects(2, ahWait, FALSE, 60000) == WAIT_OBJECT_0;
        ::SetEvent(hGo);
    });
    ::SetEnvironmentVariableA("TAVON_TEST_PAUSE", ("name|1|" + sEvents).c_str());
    const int nExit = env.RunClient("/uninstall");
    ::SetEnvironmentVariableA("TAVON_TEST_PAUSE", nullptr);
    ::SetEvent(hDone);
    Watcher.join();
    ::CloseHandle(hDone);
    ::CloseHandle(hReached);
    ::CloseHandle(hGo);

    EXPECT_EQ(0, nExit);
    EXPECT_FALSE(bPaused);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(sQuillet.c_str()));
    HostRemove(sQuillet);
}

// Two installations (each with its own folder and registry file) keep one application's cache
// in one folder, and the folder's list "TavonClients.lst" names both. The folder is left whole
// to the other one, with the links into it, while its registry names the folder (however
// spelt) or cannot be read; otherwise it is emptied as the only installation's would be. The
// other installation's registry file is only read.
TEST(UninstallTest, CacheFolderAnotherInstallationKeepsIsLeftToIt)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sRoot = env.Temp() / "Shared Cache Root";
    enum EOther
    {
        eNamesIt,
        eNamesItByItsShortName,
        eNamesItAfterAUserWithoutApplications,
        eNamesAnotherFolder,
        eUserWithoutApplicationsOnly,
        eGone,
        eDamaged,
        eHeldPastTheWait,
        eNotListed
    };
    const struct
    {
        const char* szWhat;
        EOther eOther;
        bool bKept;
    } aCases[] = {
        { "the other's registry names it", eNamesIt, true },
        { "by its short name", eNamesItByItsShortName, true },
        { "after a user without applications", eNamesItAfterAUserWithoutApplications, true },
        { "the other's registry names another folder", eNamesAnotherFolder, false },
        { "the other's only user has no applications", eUserWithoutApplicationsOnly, false },
        { "the other installation is gone", eGone, false },
        { "the other's registry is damaged", eDamaged, true },
        { "the other's registry is held past the wait", eHeldPastTheWait, true },
        { "the list names only this installation", eNotListed, false },
    };
    // Every case in one uninstall: each its own application, cache folder and other installation.
    const size_t uCases = sizeof aCases / sizeof aCases[0];
    const auto fnShared = [&](size_t u) { return sRoot + "\\Farlands Deluxe " + std::to_string(u); };
    const auto fnElsewhere = [&](size_t u) { return sRoot + "\\Skyreach Vale " + std::to_string(u); };
    const auto fnOther = [&](size_t u) { return env.Temp() / ("Other Tavon " + std::to_string(u)); };
    const auto fnLink = [&](size_t u) { return desktop.Path("Shared " + std::to_string(u) + ".lnk"); };
    const auto fnAppId = [](size_t u) { return static_cast<uint32_t>(7 + u); };
    {
        registry::CBlobRegistry Registry(env.ClientFolder() + "\\ClientRegistry.blob", false, 5000);
        Registry.DeleteKeyTreeNoThrow("Client");
        Registry.CreateKey("Client", false);
        Registry.SetStringValue("Client", "RootDir", sRoot);
        for (size_t u = 0; u < uCases; ++u)
        {
            const std::string sKey = GetUserAppKeyName("Client", "amelia.quist", fnAppId(u));
            Registry.CreateKey(sKey, false);
            Registry.SetStringValue(sKey, "CacheDir", fnShared(u));
        }
    }
    std::vector<std::string> vecOtherBytes(uCases);
    std::vector<WIN32_FILE_ATTRIBUTE_DATA> vecOtherBefore(uCases);
    HANDLE hHeld = nullptr;
    for (size_t u = 0; u < uCases; ++u)
    {
        const auto& c = aCases[u];
        SCOPED_TRACE(c.szWhat);
        const std::string sShared = fnShared(u);
        const std::string sOther = fnOther(u);
        const std::string sOtherRegistry = sOther + "\\ClientRegistry.blob";
        MakeFiles(sShared, { "zcache.zcf", "tvn1.tmp" });
        MakeFiles(fnElsewhere(u), { "zcache.zcf" });
        MakeFiles(sOther, { "Tavon.exe" });
        std::string sList = env.ClientFolder() + "\r\n";
        if (c.eOther != eNotListed)
            sList = sOther + "\r\n" + sList;
        ASSERT_TRUE(WriteFileBytes(sShared + "\\TavonClients.lst", sList));
        const std::string sShortShared = ShortPath(sShared);
        ASSERT_TRUE(IsOtherSpelling(sShortShared, sShared)) << sShortShared;

        if (c.eOther != eGone)
        {
            registry::CBlobRegistry Registry(sOtherRegistry, false, 5000);
            if (c.eOther == eNamesItAfterAUserWithoutApplications || c.eOther == eUserWithoutApplicationsOnly)
                Registry.CreateKey(GetUserKeyName("Client", "aaron.bell"), false);
            const std::string sKey = GetUserAppKeyName("Client", "bram.okoro", fnAppId(u));
            if (c.eOther != eUserWithoutApplicationsOnly)
            {
                Registry.CreateKey(sKey, false);
                Registry.SetStringValue(sKey, "CacheDir",
                                        c.eOther == eNamesItByItsShortName ? sShortShared
                                        : c.eOther == eNamesAnotherFolder  ? fnElsewhere(u)
                                                                           : sShared);
            }
        }
        else
        {
            common::CFileUtil::DeleteRecursive(sOther);
        }
        if (c.eOther == eDamaged)
        {
            ASSERT_TRUE(WriteFileBytes(sOtherRegistry, ReadFileBytes(sOtherRegistry).substr(0, 20)));
        }
        vecOtherBytes[u] = ReadFileBytes(sOtherRegistry);
        ::GetFileAttributesExA(sOtherRegistry.c_str(), GetFileExInfoStandard, &vecOtherBefore[u]);
        ASSERT_TRUE(CreateShellLink(fnLink(u), sShared + "\\zcache.zcf"));
        if (c.eOther == eHeldPastTheWait)
        {
            // As its client holds it while it uses the file (and without writing it back).
            hHeld = ::CreateSemaphoreA(nullptr, 1, 1, registry::CBlobRegistry::SemaphoreName(sOtherRegistry).c_str());
            ASSERT_TRUE(hHeld != nullptr);
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hHeld, 5000));
        }
    }

    EXPECT_EQ(0, env.RunClient("/uninstall"));
    if (hHeld)
    {
        ::ReleaseSemaphore(hHeld, 1, nullptr);
        ::CloseHandle(hHeld);
    }

    const std::vector<std::string> vecReport = ReportLines(env);
    EXPECT_TRUE(Reported(vecReport, "remains").empty()) << ::testing::PrintToString(vecReport);
    for (size_t u = 0; u < uCases; ++u)
    {
        const auto& c = aCases[u];
        SCOPED_TRACE(c.szWhat);
        const std::string sShared = fnShared(u);
        const std::string sOther = fnOther(u);
        const std::string sOtherRegistry = sOther + "\\ClientRegistry.blob";
        EXPECT_EQ(c.bKept, common::CFileUtil::FileExists(fnLink(u)));
        if (c.bKept)
        {
            EXPECT_EQ((std::set<std::string>{ "TavonClients.lst", "tvn1.tmp", "zcache.zcf" }), Entries(sShared));
            // This installation no longer keeps it.
            EXPECT_EQ(sOther + "\r\n", ReadFileBytes(sShared + "\\TavonClients.lst"));
        }
        else
        {
            EXPECT_FALSE(common::CFileUtil::DirectoryExists(sShared)) << ::testing::PrintToString(Entries(sShared));
        }
        // The folder this installation does not name is not its own.
        EXPECT_EQ((std::set<std::string>{ "zcache.zcf" }), Entries(fnElsewhere(u)));
        EXPECT_EQ(vecOtherBytes[u], ReadFileBytes(sOtherRegistry));
        WIN32_FILE_ATTRIBUTE_DATA otherAfter = {};
        ::GetFileAttributesExA(sOtherRegistry.c_str(), GetFileExInfoStandard, &otherAfter);
        EXPECT_EQ(0, ::CompareFileTime(&vecOtherBefore[u].ftLastWriteTime, &otherAfter.ftLastWriteTime));
    }
}

namespace {

// A registry file of an installation: its cache root, and one user's application with the
// cache folder stored, or none stored ("").
void WriteInstallationRegistry(const std::string& sPath, const std::string& sRoot, const std::string& sCacheDir)
{
    registry::CBlobRegistry Registry(sPath, false, 5000);
    Registry.DeleteKeyTreeNoThrow("Client");
    Registry.CreateKey("Client", false);
    if (!sRoot.empty())
        Registry.SetStringValue("Client", "RootDir", sRoot);
    const std::string sKey = GetUserAppKeyName("Client", "amelia.quist", 7);
    Registry.CreateKey(sKey, false);
    if (!sCacheDir.empty())
        Registry.SetStringValue(sKey, "CacheDir", sCacheDir);
}

} // namespace

// However another installation came to use a cache folder (one it made and stored, one it
// found in its cache root and stored nowhere, one it used before any list existed), the
// uninstall leaves it to that one, and takes this installation's line out of the list. A
// folder this installation found in its root and nobody else uses goes with it.
TEST(UninstallTest, CacheFolderIsLeftToAnotherInstallationHoweverItUsesIt)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sRoot = env.Temp() / "Shared Root";
    const std::string sOtherRoot = env.Temp() / "Other Root";
    enum EOther
    {
        eListedFindsItInItsRoot,
        eListedWithAnotherRoot,
        eFromBeforeTheListsLinkedOnTheDesktop,
        eListedStoresIt,
        eNone
    };
    const struct
    {
        const char* szWhat;
        EOther eOther;
        bool bThisStoresIt; // else this installation found it in its root
        bool bKept;
    } aCases[] = {
        { "the other finds it in its root", eListedFindsItInItsRoot, true, true },
        { "the other's root is elsewhere", eListedWithAnotherRoot, true, false },
        { "the other is from before the lists, its client linked", eFromBeforeTheListsLinkedOnTheDesktop, true, true },
        { "this one found it in its root, the other stores it", eListedStoresIt, false, true },
        { "this one found it in its root, nobody else uses it", eNone, false, false },
    };
    int n = 0;
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        const std::string sTag = std::to_string(n++);
        const std::string sShared = sRoot + "\\Farlands " + sTag;
        const std::string sOther = env.Temp() / ("Other Tavon " + sTag);
        MakeFiles(sShared, { "zcache.zcf", "zfootprint.lst" });
        MakeFiles(sOther, { "Tavon.exe" });
        std::string sList = env.ClientFolder() + "\r\n";
        if (c.eOther != eFromBeforeTheListsLinkedOnTheDesktop && c.eOther != eNone)
            sList = sOther + "\r\n" + sList;
        ASSERT_TRUE(WriteFileBytes(sShared + "\\TavonClients.lst", sList));
        WriteInstallationRegistry(env.ClientFolder() + "\\ClientRegistry.blob", sRoot,
                                  c.bThisStoresIt ? sShared : "");
        // Its application's folder in the root, where it finds the cache without storing it.
        WriteCatalogue(env, { { 7, "Farlands " + sTag } });
        if (c.eOther != eNone)
            WriteInstallationRegistry(sOther + "\\ClientRegistry.blob",
                                      c.eOther == eListedWithAnotherRoot ? sOtherRoot : sRoot,
                                      c.eOther == eListedStoresIt ? sShared : "");
        const std::string sOtherLink = desktop.Path("Other Tavon " + sTag + ".lnk");
        if (c.eOther == eFromBeforeTheListsLinkedOnTheDesktop)
        {
            ASSERT_TRUE(CreateShellLink(sOtherLink, sOther + "\\Tavon.exe"));
        }
        const std::string sLink = desktop.Path("Farlands " + sTag + ".lnk");
        ASSERT_TRUE(CreateShellLink(sLink, sShared + "\\zcache.zcf"));

        EXPECT_EQ(0, env.RunClient("/uninstall"));

        const std::vector<std::string> vecReport = ReportLines(env);
        EXPECT_EQ(c.bKept, common::CFileUtil::FileExists(sLink));
        if (c.bKept)
        {
            // This installation no longer uses it; a list left without lines goes.
            const bool bOtherListed = c.eOther != eFromBeforeTheListsLinkedOnTheDesktop;
            EXPECT_EQ(bOtherListed ? (std::set<std::string>{ "TavonClients.lst", "zcache.zcf", "zfootprint.lst" })
                                   : (std::set<std::string>{ "zcache.zcf", "zfootprint.lst" }),
                      Entries(sShared));
            const std::vector<std::string> vecLines = SplitCrLfLines(ReadFileBytes(sShared + "\\TavonClients.lst"));
            for (const std::string& sLine : vecLines)
                EXPECT_FALSE(Zarn::IsSameFolder(sLine, env.ClientFolder())) << sLine;
            EXPECT_EQ(bOtherListed ? 1u : 0u, vecLines.size());
            // The folders of the cases before, still in the root, are named too, as not this one's.
            EXPECT_EQ(std::set<std::string>{ sShared }, Reported(vecReport, "kept", sShared));
            EXPECT_EQ("kept|" + sShared + "|", KeptLine(vecReport, sShared).substr(0, sShared.size() + 6));
            EXPECT_EQ(std::string::npos, KeptLine(vecReport, sShared).find("not this installation's"));
            EXPECT_TRUE(Reported(vecReport, "removed", sRoot).empty());
        }
        else
        {
            EXPECT_FALSE(common::CFileUtil::DirectoryExists(sShared)) << ::testing::PrintToString(Entries(sShared));
            EXPECT_EQ(std::set<std::string>{ sShared }, Reported(vecReport, "removed", sRoot));
            EXPECT_TRUE(Reported(vecReport, "kept", sShared).empty());
        }
        ::DeleteFileA(sOtherLink.c_str());
    }
}

// Who else uses a folder cannot be known from a list that cannot be used, nor from another
// installation's registry file that cannot be read: the folder and the links into it stay,
// and the report says why. Lines that name no local folder are passed over, and nothing is
// opened through them.
TEST(UninstallTest, CacheFolderStaysWhereItsUsersCannotBeKnown)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sRoot = env.Temp() / "Shared Root";
    // A folder whose registry file's path is too long for the file's lock to be named.
    const std::string sLongFolder = env.Temp() / std::string(190, 'L');
    MakeFiles(sLongFolder, { "Tavon.exe" });
    WriteInstallationRegistry(env.Temp() / "ClientRegistry.blob", sRoot, "");
    ASSERT_TRUE(::CopyFileA((env.Temp() / "ClientRegistry.blob").c_str(),
                            (sLongFolder + "\\ClientRegistry.blob").c_str(), FALSE));
    const std::string sHuge = env.Temp() / "Huge Tavon";
    MakeFiles(sHuge, { "Tavon.exe" });
    {
        // Past what a registry file grows to: a file planted under the name.
        HANDLE hFile = ::CreateFileA((sHuge + "\\ClientRegistry.blob").c_str(), GENERIC_WRITE, 0, nullptr,
                                     CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
        LARGE_INTEGER size = {};
        size.QuadPart = 5 * 1024 * 1024;
        ASSERT_TRUE(::SetFilePointerEx(hFile, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(hFile));
        ::CloseHandle(hFile);
    }
    std::string sLarge;
    while (sLarge.size() <= 16 * 1024)
        sLarge += env.ClientFolder() + "\r\n";
    enum EHow
    {
        eListHeld,
        eListLarge,
        eListLineTooLong,
        eOtherRegistryHuge,
        eOnlyRefusedLines
    };
    const struct
    {
        const char* szWhat;
        EHow eHow;
        const char* szWhy; // in the report's line; none: the folder goes
    } aCases[] = {
        { "the list held without sharing", eListHeld, "cannot be opened" },
        { "the list larger than 16 KB", eListLarge, "larger than 16 KB" },
        { "a line too long for a client folder", eListLineTooLong, "longer than 222 characters" },
        { "the other's registry file larger than a registry grows", eOtherRegistryHuge, "larger than 4 MB" },
        { "lines naming shares and devices", eOnlyRefusedLines, nullptr },
    };
    // Every case in one uninstall: each its own application and cache folder with its list.
    const size_t uCases = sizeof aCases / sizeof aCases[0];
    const auto fnShared = [&](size_t u) { return sRoot + "\\Skyreach " + std::to_string(u); };
    const auto fnLink = [&](size_t u) { return desktop.Path("Skyreach " + std::to_string(u) + ".lnk"); };
    {
        registry::CBlobRegistry Registry(env.ClientFolder() + "\\ClientRegistry.blob", false, 5000);
        Registry.DeleteKeyTreeNoThrow("Client");
        Registry.CreateKey("Client", false);
        Registry.SetStringValue("Client", "RootDir", sRoot);
        for (size_t u = 0; u < uCases; ++u)
        {
            const std::string sKey = GetUserAppKeyName("Client", "amelia.quist", static_cast<uint32_t>(7 + u));
            Registry.CreateKey(sKey, false);
            Registry.SetStringValue(sKey, "CacheDir", fnShared(u));
        }
    }
    std::vector<std::string> vecLists(uCases);
    HANDLE hHeld = INVALID_HANDLE_VALUE;
    for (size_t u = 0; u < uCases; ++u)
    {
        const auto& c = aCases[u];
        SCOPED_TRACE(c.szWhat);
        const std::string sShared = fnShared(u);
        MakeFiles(sShared, { "zcache.zcf" });
        const std::string sListPath = sShared + "\\TavonClients.lst";
        std::string sList = env.ClientFolder() + "\r\n";
        if (c.eHow == eListLarge)
            sList = sLarge;
        if (c.eHow == eListLineTooLong)
            sList = sLongFolder + "\r\n" + sList;
        if (c.eHow == eOtherRegistryHuge)
            sList = sHuge + "\r\n" + sList;
        if (c.eHow == eOnlyRefusedLines)
            sList = "\\\\tavon-test-host\\share\\Tavon\r\n\\\\.\\pipe\\Tavon\r\n\\\\?\\GLOBALROOT\\Tavon\r\n" + sList;
        vecLists[u] = sList;
        ASSERT_TRUE(WriteFileBytes(sListPath, sList));
        ASSERT_TRUE(CreateShellLink(fnLink(u), sShared + "\\zcache.zcf"));
        if (c.eHow == eListHeld)
        {
            hHeld = ::CreateFileA(sListPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
        }
    }

    const int nExit = env.RunClient("/uninstall");
    if (hHeld != INVALID_HANDLE_VALUE)
        ::CloseHandle(hHeld);
    EXPECT_EQ(0, nExit);

    const std::vector<std::string> vecReport = ReportLines(env);
    for (size_t u = 0; u < uCases; ++u)
    {
        const auto& c = aCases[u];
        SCOPED_TRACE(c.szWhat);
        const std::string sShared = fnShared(u);
        const bool bKept = c.szWhy != nullptr;
        EXPECT_EQ(bKept, common::CFileUtil::FileExists(fnLink(u)));
        EXPECT_EQ(bKept, common::CFileUtil::FileExists(sShared + "\\zcache.zcf"));
        const std::string sKeptLine = KeptLine(vecReport, sShared);
        if (bKept)
        {
            EXPECT_NE(std::string::npos, sKeptLine.find(c.szWhy)) << sKeptLine;
            // A list that cannot be used stays as it is; from one that can, this installation
            // leaves.
            EXPECT_EQ(c.eHow == eOtherRegistryHuge ? sHuge + "\r\n" : vecLists[u],
                      ReadFileBytes(sShared + "\\TavonClients.lst"));
        }
        else
        {
            EXPECT_EQ("", sKeptLine);
            EXPECT_FALSE(common::CFileUtil::DirectoryExists(sShared));
        }
    }
}

// Whatever fails inside the mode, it ends with its report, naming the failure: the uninstaller
// goes on only with one. Here its own registry file is held past its wait.
TEST(UninstallTest, ModeEndsWithItsReportWhateverFails)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sRegistry = env.ClientFolder() + "\\ClientRegistry.blob";
    WriteInstallationRegistry(sRegistry, env.Temp() / "Root", "");
    const std::string sLink = desktop.Path("Tavon client.lnk");
    ASSERT_TRUE(CreateShellLink(sLink, CClientProgramEnvironment::ClientProgram()));
    const HANDLE hHeld =
        ::CreateSemaphoreA(nullptr, 1, 1, registry::CBlobRegistry::SemaphoreName(sRegistry).c_str());
    ASSERT_TRUE(hHeld != nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hHeld, 5000));
    const int nExit = env.RunClient("/uninstall");
    ::ReleaseSemaphore(hHeld, 1, nullptr);
    ::CloseHandle(hHeld);

    EXPECT_EQ(0, nExit);
    const std::vector<std::string> vecReport = ReportLines(env);
    std::vector<std::string> vecFailed;
    for (const std::string& sLine : vecReport)
        if (sLine.compare(0, 7, "failed|") == 0)
            vecFailed.push_back(sLine);
    ASSERT_EQ(1u, vecFailed.size()) << ::testing::PrintToString(vecReport);
    EXPECT_EQ(0u, vecFailed[0].find("failed|The cache folders were not looked at: ")) << vecFailed[0];
    // The links were still looked at.
    EXPECT_EQ(std::set<std::string>{ sLink }, Reported(vecReport, "link", env.Desktop()));
}

// What is this installation's comes from its own registry file: the folders it stored, and the
// folders in its cache root that its own applications use by default (named by its copy of the
// catalogue). A folder's list of installations only says who else may keep it: a folder planted
// in the root, its list naming this installation, with junk as its cache file and a footprint
// list naming the user's letter, stays whole, and so does its list. Each folder of the root left
// whole is named in the report and in the uninstaller's box, with why.
TEST(UninstallTest, OnlyTheFoldersOfItsOwnApplicationsAreItsOwn)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sRoot = env.Temp() / "Tavon Cache";
    const std::string sList = env.ClientFolder() + "\r\n";
    MakeFiles(sRoot + "\\Farlands", { "zcache.zcf", "tvn1.tmp" });
    MakeFiles(sRoot + "\\Skyreach", { "zcache.zcf" });
    MakeFiles(sRoot + "\\Evil", { "letter.txt" });
    ASSERT_TRUE(WriteFileBytes(sRoot + "\\Evil\\zcache.zcf", "junk!!"));
    ASSERT_TRUE(WriteFileBytes(sRoot + "\\Evil\\zfootprint.lst", "letter.txt\r\n"));
    ASSERT_TRUE(WriteFileBytes(sRoot + "\\Evil\\TavonClients.lst", sList));
    // The catalogue's application that this installation does not hold.
    MakeFiles(sRoot + "\\Quietwood", { "zcache.zcf" });
    ASSERT_TRUE(WriteFileBytes(sRoot + "\\Quietwood\\TavonClients.lst", sList));
    // A catalogue's folder name that would lead out of the root.
    MakeFiles(env.Temp() / "Outside", { "zcache.zcf" });

    WriteInstallationRegistry(env.ClientFolder() + "\\ClientRegistry.blob", sRoot, "");
    {
        registry::CBlobRegistry Registry(env.ClientFolder() + "\\ClientRegistry.blob", false, 5000);
        for (const uint32_t uAppId : { 8u, 10u })
            Registry.CreateKey(GetUserAppKeyName("Client", "bram.okoro", uAppId), false);
        Registry.SetStringValue(GetUserAppKeyName("Client", "bram.okoro", 8), "CacheDir", sRoot + "\\Skyreach");
    }
    WriteCatalogue(env, { { 7, "Farlands" }, { 8, "Skyreach" }, { 9, "Quietwood" }, { 10, "..\\Outside" },
                          { 11, "Evil" } });
    const std::string sLetterLink = desktop.Path("Letter.lnk");
    const std::string sFarlandsLink = desktop.Path("Farlands.lnk");
    ASSERT_TRUE(CreateShellLink(sLetterLink, sRoot + "\\Evil\\letter.txt"));
    ASSERT_TRUE(CreateShellLink(sFarlandsLink, sRoot + "\\Farlands\\zcache.zcf"));

    EXPECT_EQ(0, env.RunClient("/uninstall"));

    const std::vector<std::string> vecReport = ReportLines(env);
    EXPECT_EQ((std::set<std::string>{ sRoot + "\\Farlands", sRoot + "\\Skyreach" }),
              Reported(vecReport, "removed", sRoot));
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sRoot + "\\Farlands"));
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sRoot + "\\Skyreach"));
    EXPECT_FALSE(common::CFileUtil::FileExists(sFarlandsLink));
    // Not this installation's: nothing said of them, nothing touched.
    EXPECT_EQ((std::set<std::string>{ "Evil\\", "Quietwood\\" }), Entries(sRoot));
    EXPECT_EQ((std::set<std::string>{ "TavonClients.lst", "letter.txt", "zcache.zcf", "zfootprint.lst" }),
              Entries(sRoot + "\\Evil"));
    EXPECT_EQ("junk!!", ReadFileBytes(sRoot + "\\Evil\\zcache.zcf"));
    EXPECT_EQ(sList, ReadFileBytes(sRoot + "\\Evil\\TavonClients.lst"));
    EXPECT_EQ((std::set<std::string>{ "TavonClients.lst", "zcache.zcf" }), Entries(sRoot + "\\Quietwood"));
    EXPECT_EQ((std::set<std::string>{ "zcache.zcf" }), Entries(env.Temp() / "Outside"));
    EXPECT_TRUE(common::CFileUtil::FileExists(sLetterLink));
    const std::string sNotOurs = "it is not this installation's: none of its applications keeps its cache there";
    EXPECT_EQ((std::set<std::string>{ Zarn::UninstallReport::Line("kept", { sRoot + "\\Evil", sNotOurs }),
                                      Zarn::UninstallReport::Line("kept", { sRoot + "\\Quietwood", sNotOurs }) }),
              LinesAbout(vecReport, { sRoot + "\\Evil", sRoot + "\\Quietwood", env.Temp() / "Outside" }))
        << ::testing::PrintToString(vecReport);
    EXPECT_TRUE(FailedLines(vecReport).empty()) << ::testing::PrintToString(vecReport);
    const std::string sBox = Zarn::DescribeClientUninstallReport(Zarn::ParseClientUninstallReport(
        ReadFileBytes(env.ClientFolder() + "\\" + Zarn::SetupConstants::cszUninstallReportName)));
    EXPECT_NE(std::string::npos, sBox.find("\n" + sRoot + "\\Evil\n    because " + sNotOurs + ".")) << sBox;
}

// Without its own registry file the mode cannot know which cache folders are its own: it
// removes none, and the report says so, naming the file, which it leaves as it is. A client
// that never logged on (no catalogue either) made no cache: nothing is missing then.
TEST(UninstallTest, DamagedOrMissingRegistryFileIsAFailureAndNoCacheGoes)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sRoot = env.Temp() / "Root";
    const std::string sRegistry = env.ClientFolder() + "\\ClientRegistry.blob";
    enum EHow
    {
        eCutInHalf,
        eMissing,
        eNeverLoggedOn
    };
    const struct
    {
        const char* szWhat;
        EHow eHow;
        const char* szFailure; // in the report's one failed line; none: no such line
    } aCases[] = {
        { "cut in half", eCutInHalf, "is damaged" },
        { "missing", eMissing, "is missing" },
        { "missing, never logged on", eNeverLoggedOn, nullptr },
    };
    int n = 0;
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        const std::string sTag = std::to_string(n++);
        const std::string sFolder = sRoot + "\\Farlands " + sTag;
        MakeFiles(sFolder, { "zcache.zcf", "tvn1.tmp" });
        ::DeleteFileA(sRegistry.c_str());
        WriteInstallationRegistry(sRegistry, sRoot, sFolder);
        WriteCatalogue(env, { { 7, "Farlands " + sTag } });
        if (c.eHow == eCutInHalf)
        {
            const std::string sBytes = ReadFileBytes(sRegistry);
            ASSERT_TRUE(WriteFileBytes(sRegistry, sBytes.substr(0, sBytes.size() / 2)));
        }
        else
        {
            ASSERT_TRUE(::DeleteFileA(sRegistry.c_str()));
        }
        if (c.eHow == eNeverLoggedOn)
        {
            ASSERT_TRUE(::DeleteFileA((env.ClientFolder() + "\\ContentDescriptionRecord.blob").c_str()));
        }
        const std::string sRegistryBefore = ReadFileBytes(sRegistry);
        const std::string sLink = desktop.Path("Farlands " + sTag + ".lnk");
        ASSERT_TRUE(CreateShellLink(sLink, sFolder + "\\zcache.zcf"));

        EXPECT_EQ(0, env.RunClient("/uninstall"));

        const std::vector<std::string> vecReport = ReportLines(env);
        EXPECT_EQ((std::set<std::string>{ "tvn1.tmp", "zcache.zcf" }), Entries(sFolder));
        EXPECT_TRUE(common::CFileUtil::FileExists(sLink));
        EXPECT_TRUE(Reported(vecReport, "removed").empty()) << ::testing::PrintToString(vecReport);
        const std::vector<std::string> vecFailed = FailedLines(vecReport);
        if (c.szFailure)
        {
            ASSERT_EQ(1u, vecFailed.size()) << ::testing::PrintToString(vecReport);
            EXPECT_NE(std::string::npos, vecFailed[0].find(sRegistry + " " + c.szFailure)) << vecFailed[0];
            EXPECT_NE(std::string::npos, vecFailed[0].find("no cache folder was removed")) << vecFailed[0];
        }
        else
        {
            EXPECT_TRUE(vecFailed.empty()) << ::testing::PrintToString(vecReport);
        }
        // Left as it was: not set aside, not replaced, not made.
        EXPECT_EQ(c.eHow == eCutInHalf, common::CFileUtil::FileExists(sRegistry));
        EXPECT_EQ(sRegistryBefore, ReadFileBytes(sRegistry));
        for (const std::string& sName : Entries(env.ClientFolder()))
            EXPECT_EQ(std::string::npos, sName.find(".damaged")) << sName;
    }
}

namespace {

// Another installation's registry file of uApps applications of one user, each with a cache
// folder elsewhere, spelt as drive paths, shares and short names by turns (3.9 MB for 31,000); the last one names
// sLast instead when it is given. Written as the file's bytes: made through the registry, key
// by key, a file this large takes minutes.
void WriteLargeRegistry(const std::string& sPath, unsigned uApps, const std::string& sLast)
{
    using namespace blobimage;
    const auto fnValue = [](uint32_t uType, const std::string& sData) {
        return Blob({ { One, U32(uType) }, { Two, sData } });
    };
    const auto fnString = [&](const std::string& sText) { return fnValue(0, sText + std::string(1, '\0')); };
    std::vector<std::pair<std::string, std::string>> vecApps;
    vecApps.reserve(uApps);
    for (unsigned u = 0; u < uApps; ++u)
    {
        const std::string sNumber = std::to_string(100000 + u);
        const std::string sFolder = std::to_string(10000 + u);
        std::string sCacheDir;
        if (u + 1 == uApps && !sLast.empty())
            sCacheDir = sLast;
        else if (u % 3 == 0)
            sCacheDir = "\\\\tvhost\\c\\" + sFolder;
        else if (u % 3 == 1)
            sCacheDir = "C:\\Others\\" + sFolder;
        else
            sCacheDir = "C:\\OTHE~1\\" + sFolder;
        vecApps.emplace_back(sNumber, Key(Blob({}), Blob({ { "CacheDir", fnString(sCacheDir) } })));
    }
    const std::string sUser = Key(Blob({ { "_Apps", Key(Blob(vecApps), Blob({})) } }), Blob({}));
    const std::string sClient = Key(Blob({ { "_Users", Key(Blob({ { "bram.okoro", sUser } }), Blob({})) } }),
                                    Blob({ { "RootDir", fnString("C:\\Tavon Other Root") } }));
    ASSERT_TRUE(WriteFileBytes(sPath, Blob({ { "TopKey", Key(Blob({ { "Client", sClient } }), Blob({})) } })));
}

} // namespace

// Another installation's registry file is read within bounds, whatever it holds (it is anyone's
// who can write its folder): past them it counts as one that cannot be read, and the folder
// stays. Below them each value is compared by its spelling; a short name is looked up.
TEST(UninstallTest, AnotherInstallationsRegistryIsReadWithinBounds)
{
    CClientProgramEnvironment env;
    const std::string sRoot = env.Temp() / "Shared Root";
    const struct
    {
        const char* szWhat;
        unsigned uApps;
        bool bLastNamesItShort;
        const char* szKept; // in the report's line; none: the folder goes
    } aCases[] = {
        { "31,000 applications, each with a cache folder", 31000, false, "cannot be read" },
        { "2,000 applications, the last naming it by its short name", 2000, true, "keeps its cache there" },
        { "2,000 applications naming other folders", 2000, false, nullptr },
    };
    int n = 0;
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        const std::string sTag = std::to_string(n++);
        const std::string sShared = sRoot + "\\Farlands Deluxe " + sTag;
        const std::string sOther = env.Temp() / ("Other Tavon " + sTag);
        MakeFiles(sShared, { "zcache.zcf" });
        MakeFiles(sOther, { "Tavon.exe" });
        const std::string sShortShared = ShortPath(sShared);
        ASSERT_TRUE(IsOtherSpelling(sShortShared, sShared)) << sShortShared;
        ASSERT_TRUE(WriteFileBytes(sShared + "\\TavonClients.lst", sOther + "\r\n" + env.ClientFolder() + "\r\n"));
        WriteInstallationRegistry(env.ClientFolder() + "\\ClientRegistry.blob", sRoot, sShared);
        const std::string sOtherRegistry = sOther + "\\ClientRegistry.blob";
        const auto tMade = std::chrono::steady_clock::now();
        WriteLargeRegistry(sOtherRegistry, c.uApps, c.bLastNamesItShort ? sShortShared : "");
        const std::string sOtherBytes = ReadFileBytes(sOtherRegistry);
        ASSERT_LT(sOtherBytes.size(), 4u * 1024 * 1024);
        std::printf("[ fixture ] %u bytes in %.1f s\n", static_cast<unsigned>(sOtherBytes.size()),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - tMade).count());
        std::fflush(stdout);

        const auto tStart = std::chrono::steady_clock::now();
        EXPECT_EQ(0, env.RunClient("/uninstall", 300000));
        const auto tEnd = std::chrono::steady_clock::now();
        std::printf("[ timing ] %s: registry of %u bytes made in %.1f s; the uninstall mode took %.1f s\n", c.szWhat,
                    static_cast<unsigned>(sOtherBytes.size()),
                    std::chrono::duration<double>(tStart - tMade).count(),
                    std::chrono::duration<double>(tEnd - tStart).count());

        const std::vector<std::string> vecReport = ReportLines(env);
        const std::string sKeptLine = KeptLine(vecReport, sShared);
        if (c.szKept)
        {
            EXPECT_NE(std::string::npos, sKeptLine.find(c.szKept)) << ::testing::PrintToString(vecReport);
            EXPECT_NE(std::string::npos, sKeptLine.find(sOther)) << sKeptLine;
            EXPECT_EQ((std::set<std::string>{ "TavonClients.lst", "zcache.zcf" }), Entries(sShared));
        }
        else
        {
            EXPECT_EQ("", sKeptLine);
            EXPECT_FALSE(common::CFileUtil::DirectoryExists(sShared));
        }
        EXPECT_EQ(sOtherBytes, ReadFileBytes(sOtherRegistry));
    }
}

// Every field of the report reads back as it was written: links into the client's folder
// whose targets hold "|" and "%" come to the uninstaller as they stand.
TEST(UninstallTest, ReportReadsBackWhateverALinksTargetHolds)
{
    CClientProgramEnvironment env;
    CDesktopItems desktop(env.Desktop());
    const std::string sProgram = CClientProgramEnvironment::ClientProgram();
    const std::string sProgramFolder = sProgram.substr(0, sProgram.rfind('\\'));
    const std::vector<std::pair<std::string, std::string>> vecLinks = {
        { desktop.Path("Bar.lnk"), sProgramFolder + "\\a|b.exe" },
        { desktop.Path("Percent 100%.lnk"), sProgramFolder + "\\100%7C.exe" },
        { desktop.Path("Plain.lnk"), sProgram },
    };
    for (const auto& link : vecLinks)
        ASSERT_TRUE(CreateShellLink(link.first, link.second)) << link.first;

    EXPECT_EQ(0, env.RunClient("/uninstall"));

    const std::string sBytes = ReadFileBytes(env.ClientFolder() + "\\" + Zarn::SetupConstants::cszUninstallReportName);
    Zarn::SClientUninstallReport report;
    try
    {
        report = Zarn::ParseClientUninstallReport(sBytes);
    }
    catch (const std::exception& e)
    {
        FAIL() << e.what() << "\n" << sBytes;
    }
    std::set<std::pair<std::string, std::string>> setOurs;
    for (const auto& link : report.vecLinks)
        if (std::find(vecLinks.begin(), vecLinks.end(), link) != vecLinks.end() ||
            link.first.compare(0, desktop.Path("").size(), desktop.Path("")) == 0)
            setOurs.insert(link);
    EXPECT_EQ((std::set<std::pair<std::string, std::string>>(vecLinks.begin(), vecLinks.end())), setOurs) << sBytes;
}

namespace {

// A registry file of another installation whose one user's applications name these cache
// folders, one each; written as the file's bytes.
void WriteCacheDirsRegistry(const std::string& sPath, const std::vector<std::string>& vecCacheDirs)
{
    using namespace blobimage;
    const auto fnString = [](const std::string& sText) {
        return Blob({ { One, U32(0) }, { Two, sText + std::string(1, '\0') } });
    };
    std::vector<std::pair<std::string, std::string>> vecApps;
    for (size_t u = 0; u < vecCacheDirs.size(); ++u)
        vecApps.emplace_back(std::to_string(200000 + u),
                             Key(Blob({}), Blob({ { "CacheDir", fnString(vecCacheDirs[u]) } })));
    const std::string sUser = Key(Blob({ { "_Apps", Key(Blob(vecApps), Blob({})) } }), Blob({}));
    const std::string sClient = Key(Blob({ { "_Users", Key(Blob({ { "cora.vantwest", sUser } }), Blob({})) } }),
                                    Blob({ { "RootDir", fnString("C:\\Tavon Elsewhere") } }));
    ASSERT_TRUE(WriteFileBytes(sPath, Blob({ { "TopKey", Key(Blob({ { "Client", sClient } }), Blob({})) } })));
}

// This installation's registry file: its cache root and one application per cache folder.
void WriteOwnRegistry(const CClientProgramEnvironment& env, const std::string& sRoot,
                      const std::vector<std::string>& vecFolders)
{
    registry::CBlobRegistry Registry(env.ClientFolder() + "\\ClientRegistry.blob", false, 5000);
    Registry.DeleteKeyTreeNoThrow("Client");
    Registry.CreateKey("Client", false);
    Registry.SetStringValue("Client", "RootDir", sRoot);
    for (size_t u = 0; u < vecFolders.size(); ++u)
    {
        const std::string sKey = GetUserAppKeyName("Client", "amelia.quist", static_cast<uint32_t>(11 + u));
        Registry.CreateKey(sKey, false);
        Registry.SetStringValue(sKey, "CacheDir", vecFolders[u]);
    }
}

// The client's "/uninstall" started suspended, as the uninstaller starts it, with hStop (when
// given) as the ask to stop that it inherits; its process and thread, or null ones when it
// cannot start.
PROCESS_INFORMATION StartSuspendedUninstall(const CClientProgramEnvironment& env, HANDLE hStop = nullptr)
{
    PROCESS_INFORMATION pi = {};
    if (!Zarn::StartProgramWithStopRequest(CClientProgramEnvironment::ClientProgram(), "/uninstall",
                                           env.CurrentFolder().c_str(), CREATE_SUSPENDED, SW_SHOWNORMAL, hStop, &pi))
        return PROCESS_INFORMATION{};
    return pi;
}

} // namespace

// All other installations' registry files get one budget in the whole run, whatever they hold
// and however many cache folders list them: each file is read once and each of its values
// looked up at most once, at most 4096 look-ups in all. Past the budget a folder that needs
// more stays, and the report says why; below it every folder is answered.
TEST(UninstallTest, OtherInstallationsShareOneBudgetForTheWholeRun)
{
    CClientProgramEnvironment env;
    const std::string sRoot = env.Temp() / "Budget Root";
    const unsigned cuFolders = 7;
    const unsigned cuValues = 800;
    const struct
    {
        const char* szWhat;
        unsigned uOthers;    // each listed in every folder, its file holding cuValues short names
        bool bLastNamesLast; // the last value of the last one names the last folder, shortly
        const char* szKept;  // why each folder stays; none: every folder is answered
    } aCases[] = {
        // 16,000 look-ups for the first folder alone; each anew per folder, 112,000.
        { "20 other installations, 800 short names each", 20, false, "looked up 4096 times" },
        // 2,400 look-ups once; each anew per folder, 16,800.
        { "3 other installations, 800 short names each, the last naming a folder", 3, true, nullptr },
    };
    int n = 0;
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        const std::string sTag = std::to_string(n++);
        std::vector<std::string> vecFolders;
        for (unsigned u = 0; u < cuFolders; ++u)
        {
            vecFolders.push_back(sRoot + "\\Lanternfall " + sTag + "-" + std::to_string(u));
            MakeFiles(vecFolders.back(), { "zcache.zcf" });
        }
        const std::string sShortLast = ShortPath(vecFolders.back());
        ASSERT_TRUE(IsOtherSpelling(sShortLast, vecFolders.back())) << sShortLast;
        std::string sList;
        for (unsigned u = 0; u < c.uOthers; ++u)
        {
            const std::string sOther = env.Temp() / ("Other " + sTag + "-" + std::to_string(u));
            MakeFiles(sOther, { "Tavon.exe" });
            std::vector<std::string> vecValues;
            for (unsigned v = 0; v < cuValues; ++v)
                vecValues.push_back("C:\\OTHE~" + std::to_string(u + 1) + "\\FOLD~" + std::to_string(v));
            if (c.bLastNamesLast && u + 1 == c.uOthers)
                vecValues.back() = sShortLast;
            WriteCacheDirsRegistry(sOther + "\\ClientRegistry.blob", vecValues);
            sList += sOther + "\r\n";
        }
        sList += env.ClientFolder() + "\r\n";
        for (const std::string& sFolder : vecFolders)
            ASSERT_TRUE(WriteFileBytes(sFolder + "\\TavonClients.lst", sList));
        WriteOwnRegistry(env, sRoot, vecFolders);

        const auto tStart = std::chrono::steady_clock::now();
        EXPECT_EQ(0, env.RunClient("/uninstall", 170000));
        std::printf("[ timing ] %s, %u cache folders: the uninstall mode took %.1f s\n", c.szWhat, cuFolders,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count());
        std::fflush(stdout);

        const std::vector<std::string> vecReport = ReportLines(env);
        for (size_t u = 0; u < vecFolders.size(); ++u)
        {
            const std::string& sFolder = vecFolders[u];
            SCOPED_TRACE(sFolder);
            const std::string sKept = KeptLine(vecReport, sFolder);
            if (c.szKept)
            {
                EXPECT_NE(std::string::npos, sKept.find(c.szKept)) << ::testing::PrintToString(vecReport);
                EXPECT_NE(std::string::npos, sKept.find("cannot be read")) << sKept;
                EXPECT_TRUE(common::CFileUtil::FileExists(sFolder + "\\zcache.zcf"));
            }
            else if (u + 1 == vecFolders.size())
            {
                EXPECT_NE(std::string::npos, sKept.find("keeps its cache there"))
                    << ::testing::PrintToString(vecReport);
                EXPECT_TRUE(common::CFileUtil::FileExists(sFolder + "\\zcache.zcf"));
            }
            else
            {
                EXPECT_EQ("", sKept);
                EXPECT_FALSE(common::CFileUtil::DirectoryExists(sFolder));
            }
        }
    }
}

// Asked by the uninstaller to stop (its time is up), the mode stops between its steps and its
// report names each cache folder it did not reach as kept: nothing of them is deleted. Only the
// uninstaller can ask: an event of the name that once asked, made and set by another process
// before the mode begins, stops nothing.
TEST(UninstallTest, AskedToStopTheModeEndsNamingWhatItDidNotReach)
{
    const struct
    {
        const char* szCase;
        bool bAsked;      // the event it inherits is set before it begins
        bool bNameMadeFirst; // another process has made and set "TavonUninstallStop_<pid>"
    } aCases[] = {
        { "asked through the event it inherits", true, false },
        { "another process made the old name first", false, true },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szCase);
        CClientProgramEnvironment env;
        const std::string sRoot = env.Temp() / "Stop Root";
        std::vector<std::string> vecFolders;
        for (const char* szName : { "Hollow Vale", "Ironmere", "Saltwick" })
        {
            vecFolders.push_back(sRoot + "\\" + szName);
            MakeFiles(vecFolders.back(), { "zcache.zcf", "zfootprint.lst" });
        }
        WriteOwnRegistry(env, sRoot, vecFolders);
        WriteCatalogue(env, {});

        HANDLE hStop = Zarn::UninstallStopRequest::Make();
        ASSERT_NE(nullptr, hStop);
        const PROCESS_INFORMATION pi = StartSuspendedUninstall(env, hStop);
        ASSERT_NE(nullptr, pi.hProcess);
        // Asked before it begins: it reaches nothing.
        if (c.bAsked)
            ::SetEvent(hStop);
        HANDLE hSquatter = nullptr;
        if (c.bNameMadeFirst)
        {
            hSquatter =
                ::CreateEventA(nullptr, TRUE, TRUE, ("TavonUninstallStop_" + std::to_string(pi.dwProcessId)).c_str());
            EXPECT_NE(nullptr, hSquatter);
        }
        ::ResumeThread(pi.hThread);
        const bool bEnded = ::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
        EXPECT_TRUE(bEnded);
        if (!bEnded)
            ::TerminateProcess(pi.hProcess, 3);
        ::WaitForSingleObject(pi.hProcess, 10000);
        DWORD dwExit = 1;
        ::GetExitCodeProcess(pi.hProcess, &dwExit);
        EXPECT_EQ(0u, dwExit);
        ::CloseHandle(pi.hProcess);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(hStop);
        if (hSquatter)
            ::CloseHandle(hSquatter);

        const std::vector<std::string> vecReport = ReportLines(env);
        if (c.bAsked)
        {
            for (const std::string& sFolder : vecFolders)
            {
                EXPECT_EQ("kept|" + sFolder + "|the uninstall was asked to stop before it reached it",
                          KeptLine(vecReport, sFolder))
                    << ::testing::PrintToString(vecReport);
                EXPECT_EQ((std::set<std::string>{ "zcache.zcf", "zfootprint.lst" }), Entries(sFolder));
            }
            EXPECT_TRUE(Reported(vecReport, "removed").empty()) << ::testing::PrintToString(vecReport);
            EXPECT_EQ((std::vector<std::string>{ "failed|The uninstall was asked to stop before it removed the links "
                                                 "in the Start menu and on the desktop: they stay" }),
                      FailedLines(vecReport));
        }
        else
        {
            EXPECT_EQ(std::set<std::string>(vecFolders.begin(), vecFolders.end()), Reported(vecReport, "removed"))
                << ::testing::PrintToString(vecReport);
            for (const std::string& sFolder : vecFolders)
                EXPECT_FALSE(common::CFileUtil::DirectoryExists(sFolder)) << sFolder;
            EXPECT_TRUE(FailedLines(vecReport).empty()) << ::testing::PrintToString(vecReport);
        }
    }
}

// Another installation's registry file is read without its semaphore, opened for the read
// alone: the mode, ended by force at whatever moment, leaves nothing of it taken, and that
// installation's client can load its file at once. A semaphore someone left taken does not
// keep the file from being read; a file its client holds open is waited for, then counts as
// one that cannot be read.
TEST(UninstallTest, ReadingAnotherInstallationsRegistryLeavesNothingOfItTaken)
{
    CClientProgramEnvironment env;
    const std::string sRoot = env.Temp() / "Reader Root";
    const std::string sShared = sRoot + "\\Brackenhold";
    {
        SCOPED_TRACE("its semaphore left taken, its file free");
        const std::string sOther = env.Temp() / "Other Held";
        MakeFiles(sOther, { "Tavon.exe" });
        const std::string sRegistry = sOther + "\\ClientRegistry.blob";
        WriteCacheDirsRegistry(sRegistry, { sRoot + "\\Elsewhere" });
        MakeFiles(sShared, { "zcache.zcf" });
        ASSERT_TRUE(WriteFileBytes(sShared + "\\TavonClients.lst", sOther + "\r\n" + env.ClientFolder() + "\r\n"));
        WriteOwnRegistry(env, sRoot, { sShared });
        HANDLE hSemaphore =
            ::CreateSemaphoreA(nullptr, 1, 1, registry::CBlobRegistry::SemaphoreName(sRegistry).c_str());
        ASSERT_NE(nullptr, hSemaphore);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hSemaphore, 0));
        EXPECT_EQ(0, env.RunClient("/uninstall"));
        // Still this test's: the mode neither took nor gave it back.
        LONG lPrevious = -1;
        EXPECT_TRUE(::ReleaseSemaphore(hSemaphore, 1, &lPrevious));
        EXPECT_EQ(0, lPrevious);
        ::CloseHandle(hSemaphore);
        const std::vector<std::string> vecReport = ReportLines(env);
        EXPECT_EQ("", KeptLine(vecReport, sShared)) << ::testing::PrintToString(vecReport);
        EXPECT_FALSE(common::CFileUtil::DirectoryExists(sShared));
    }
    {
        SCOPED_TRACE("its file held open by its client");
        const std::string sOther = env.Temp() / "Other Open";
        MakeFiles(sOther, { "Tavon.exe" });
        const std::string sRegistry = sOther + "\\ClientRegistry.blob";
        WriteCacheDirsRegistry(sRegistry, { sRoot + "\\Elsewhere" });
        MakeFiles(sShared, { "zcache.zcf" });
        ASSERT_TRUE(WriteFileBytes(sShared + "\\TavonClients.lst", sOther + "\r\n" + env.ClientFolder() + "\r\n"));
        WriteOwnRegistry(env, sRoot, { sShared });
        HANDLE hFile = ::CreateFileA(sRegistry.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
        EXPECT_EQ(0, env.RunClient("/uninstall"));
        ::CloseHandle(hFile);
        const std::vector<std::string> vecReport = ReportLines(env);
        EXPECT_NE(std::string::npos, KeptLine(vecReport, sShared).find("its client holds it"))
            << ::testing::PrintToString(vecReport);
        EXPECT_TRUE(common::CFileUtil::FileExists(sShared + "\\zcache.zcf"));
        std::remove((sShared + "\\zcache.zcf").c_str());
        std::remove((sShared + "\\TavonClients.lst").c_str());
    }

    // Files of 3.9 MB within every bound, none naming the folder, so that each is read whole,
    // each read lasting long enough to be ended in; the mode is ended as soon as one of them is
    // seen taken.
    const unsigned cuOthers = 6;
    std::vector<std::string> vecRegistries;
    std::string sList;
    for (unsigned u = 0; u < cuOthers; ++u)
    {
        const std::string sOther = env.Temp() / ("Other Read " + std::to_string(u));
        MakeFiles(sOther, { "Tavon.exe" });
        vecRegistries.push_back(sOther + "\\ClientRegistry.blob");
        if (u == 0)
        {
            std::vector<std::string> vecValues;
            for (unsigned v = 0; v < 2000; ++v)
                vecValues.push_back("C:\\Others\\" + std::string(1900, 'w') + std::to_string(v));
            WriteCacheDirsRegistry(vecRegistries[0], vecValues);
        }
        else
            ASSERT_TRUE(::CopyFileA(vecRegistries[0].c_str(), vecRegistries[u].c_str(), FALSE));
        sList += sOther + "\r\n";
    }
    WriteOwnRegistry(env, sRoot, { sShared });
    // Their clients run, each holding its file's semaphore open (not taken): a semaphore left
    // taken stays so while they do.
    std::vector<HANDLE> vecSemaphores;
    struct CCloseAll
    {
        std::vector<HANDLE>& vec;
        ~CCloseAll()
        {
            for (HANDLE h : vec)
                if (h)
                    ::CloseHandle(h);
        }
    } closeAll{ vecSemaphores };
    for (const std::string& sRegistry : vecRegistries)
    {
        vecSemaphores.push_back(
            ::CreateSemaphoreA(nullptr, 1, 1, registry::CBlobRegistry::SemaphoreName(sRegistry).c_str()));
        ASSERT_NE(nullptr, vecSemaphores.back());
    }
    // Whether the registry file is taken now, by its semaphore or by an open; a free one is let
    // go again at once.
    const auto fnTaken = [](const std::string& sRegistry, HANDLE hSemaphore) {
        if (::WaitForSingleObject(hSemaphore, 0) != WAIT_OBJECT_0)
            return true;
        ::ReleaseSemaphore(hSemaphore, 1, nullptr);
        HANDLE hFile = ::CreateFileA(sRegistry.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
        {
            ::CloseHandle(hFile);
            return false;
        }
        return ::GetLastError() == ERROR_SHARING_VIOLATION;
    };
    unsigned uEnded = 0;
    for (unsigned uRound = 0; uRound < 8 && uEnded < 2; ++uRound)
    {
        MakeFiles(sShared, { "zcache.zcf" });
        ASSERT_TRUE(WriteFileBytes(sShared + "\\TavonClients.lst", sList + env.ClientFolder() + "\r\n"));
        const PROCESS_INFORMATION pi = StartSuspendedUninstall(env);
        ASSERT_NE(nullptr, pi.hProcess);
        ::ResumeThread(pi.hThread);
        bool bEndedWhileReading = false;
        const DWORD dwStart = ::GetTickCount();
        while (!bEndedWhileReading && ::WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT &&
               ::GetTickCount() - dwStart < 60000)
            for (size_t u = 0; u < vecRegistries.size(); ++u)
                if (fnTaken(vecRegistries[u], vecSemaphores[u]))
                {
                    ::TerminateProcess(pi.hProcess, 3);
                    bEndedWhileReading = true;
                    break;
                }
        if (!bEndedWhileReading)
            ::TerminateProcess(pi.hProcess, 3);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, 30000));
        ::CloseHandle(pi.hProcess);
        ::CloseHandle(pi.hThread);
        if (!bEndedWhileReading)
            continue;
        ++uEnded;
        // Its client loads it at once: the semaphore free, the file free.
        for (size_t u = 0; u < vecRegistries.size(); ++u)
        {
            const std::string& sRegistry = vecRegistries[u];
            const bool bFree = ::WaitForSingleObject(vecSemaphores[u], 0) == WAIT_OBJECT_0;
            EXPECT_TRUE(bFree) << sRegistry << " is left taken";
            if (bFree)
                ::ReleaseSemaphore(vecSemaphores[u], 1, nullptr);
            HANDLE hFile = ::CreateFileA(sRegistry.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                         0, nullptr);
            EXPECT_NE(INVALID_HANDLE_VALUE, hFile) << sRegistry << " is left open";
            if (hFile != INVALID_HANDLE_VALUE)
                ::CloseHandle(hFile);
        }
    }
    std::printf("[ fixture ] the mode was ended while reading another installation's registry file %u times\n", uEnded);
    EXPECT_GE(uEnded, 1u);
}
