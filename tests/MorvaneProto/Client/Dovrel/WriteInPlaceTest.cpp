// The client's files that take new bytes in a folder others can write (the list of
// installations, the footprint list, a kept user file going back, a launch's footprint file, in
// LauncherTest) get them in place, through a handle checked below the folder held: another user
// who exchanges a folder on the way with a link to the user's folder, just before the bytes go
// in, reaches nothing of the user's. A rename by names would then move the user's own file of
// the temporary's name over the user's file of the target's name.
#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AppFolderFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/CacheFolderOwners.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Dovrel/UserFilesKeeper.h"
#include "Support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

bool EndsWith(const std::string& sText, const std::string& sEnd)
{
    return sText.size() >= sEnd.size() && sText.compare(sText.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
}

std::string LeafOf(const std::string& sPath)
{
    const size_t uSeparator = sPath.find_last_of('\\');
    return uSeparator == std::string::npos ? sPath : sPath.substr(uSeparator + 1);
}

} // namespace

// Each replacement, with the folder it goes through (the cache folder itself, or a folder on the
// way below it) exchanged for a link to the user's folder at the step before its bytes go in. The
// user's folder holds files of both names a rename would use. The user's files stay as they were,
// and the bytes are in the client's file that was checked, wherever its folder went.
TEST(WriteInPlaceTest, AFolderSwappedBeforeTheBytesGoInReachesNoneOfTheUsersFiles)
{
    struct TCase
    {
        const char* szName;
        const char* szSwapped;   // below the root: the folder exchanged
        const char* szTarget;    // below the cache folder
        const char* szTemporary; // the name a rename came from, beside the target
        std::function<void(const std::string& sApp, const std::string& sClient)> fnDo;
        std::function<std::string(const std::string& sMoved)> fnWritten; // the target's bytes, once moved
    };
    bool bAllPutBack = false;
    const TCase aCases[] = {
        { "the list of installations", "app", "TavonClients.lst", "TavonClients.lst.tmp",
          [](const std::string& sApp, const std::string& sClient) {
              EXPECT_TRUE(Zarn::NoteClientInCacheFolder(sApp, sClient));
          },
          [](const std::string& sMoved) { return testsupport::ReadFileBytes(sMoved + "\\TavonClients.lst"); } },
        { "the footprint list", "app", "zfootprint.lst", "zfootprint.lst.tvnpart",
          [](const std::string& sApp, const std::string&) { Zarn::RecordClientFiles(sApp, { "new.dll" }); },
          [](const std::string& sMoved) { return testsupport::ReadFileBytes(sMoved + "\\zfootprint.lst"); } },
        { "a kept user file put back", "app\\cfg", "cfg\\user.cfg", "cfg\\user.cfg.tvnkeep",
          [&bAllPutBack](const std::string& sApp, const std::string&) {
              Zarn::CUserFilesKeeper Keeper(sApp, &bAllPutBack);
              Keeper.Keep({ "cfg\\user.cfg" });
              ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\cfg\\user.cfg", "converted"));
          },
          [](const std::string& sMoved) { return testsupport::ReadFileBytes(sMoved + "\\user.cfg"); } },
    };
    for (const TCase& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        testsupport::CTempFolder Root;
        const std::string sApp = Root / "app";
        const std::string sMine = Root / "Mine";
        const std::string sClient = Root / "client";
        for (const std::string& s : { sApp, sApp + "\\cfg", sMine, sClient })
            ASSERT_TRUE(::CreateDirectoryA(s.c_str(), nullptr)) << s;
        ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\zfootprint.lst", "old.dll\r\n"));
        ASSERT_TRUE(testsupport::WriteFileBytes(sApp + "\\cfg\\user.cfg", "the user's settings"));
        const std::string sLeaf = LeafOf(c.szTarget);
        const std::string sTemporaryLeaf = LeafOf(c.szTemporary);
        ASSERT_TRUE(testsupport::WriteFileBytes(sMine + "\\" + sLeaf, "mine"));
        ASSERT_TRUE(testsupport::WriteFileBytes(sMine + "\\" + sTemporaryLeaf, "mine too"));
        const std::string sSwapped = Root / c.szSwapped;
        bool bSwapped = false;
        Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
            if (!bSwapped && std::string(szStep) == "replacing" && EndsWith(sPath, std::string("\\") + c.szTarget))
                bSwapped = testsupport::HostRename(sSwapped, sSwapped + ".moved", sMine);
        });
        bAllPutBack = false;
        c.fnDo(sApp, sClient);
        Zarn::SetRemovalStepHook(nullptr);
        EXPECT_TRUE(bSwapped);
        EXPECT_EQ("mine", testsupport::ReadFileBytes(sMine + "\\" + sLeaf));
        EXPECT_EQ("mine too", testsupport::ReadFileBytes(sMine + "\\" + sTemporaryLeaf));
        const std::string sWritten = c.fnWritten(sSwapped + ".moved");
        if (std::string(c.szTarget) == "TavonClients.lst")
        {
            EXPECT_TRUE(Zarn::IsSameFolder(sWritten.substr(0, sWritten.find('\r')), sClient)) << sWritten;
        }
        else if (std::string(c.szTarget) == "zfootprint.lst")
        {
            EXPECT_EQ("old.dll\r\nnew.dll\r\n", sWritten);
        }
        else
        {
            EXPECT_EQ("the user's settings", sWritten);
            EXPECT_TRUE(bAllPutBack);
        }
        testsupport::RemoveSymbolicLink(sSwapped);
        testsupport::HostRemove(sApp);
    }
}

// What stands at the name is judged as the folder held lists it: a link (to a file of the
// user's, or leading nowhere), a second name of the user's file, or a folder is refused, left as
// it is, and nothing is written anywhere; a plain file takes the bytes and loses what it had
// beyond them; a missing one is made.
TEST(WriteInPlaceTest, OnlyThePlainFileItsFolderListsTakesTheBytes)
{
    enum EAtName
    {
        eNothing,
        ePlainFile,
        eLinkToTheUsersFile,
        eLinkLeadingNowhere,
        eSecondName,
        eFolder
    };
    const struct
    {
        const char* szName;
        EAtName eAt;
        bool bWritten;
        const char* szProblem;
    } aCases[] = {
        { "nothing", eNothing, true, "" },
        { "a plain file", ePlainFile, true, "" },
        { "a link to the user's file", eLinkToTheUsersFile, false, "is a link" },
        { "a link leading nowhere", eLinkLeadingNowhere, false, "link" },
        { "a second name of the user's file", eSecondName, false, "has a second name" },
        { "a folder", eFolder, false, "is a folder" },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        testsupport::CTempFolder Root;
        const std::string sApp = Root / "app";
        const std::string sMine = Root / "mine.txt";
        const std::string sTarget = sApp + "\\list.txt";
        ASSERT_TRUE(::CreateDirectoryA(sApp.c_str(), nullptr));
        ASSERT_TRUE(testsupport::WriteFileBytes(sMine, "the user's own words"));
        bool bPlanted = true;
        if (c.eAt == ePlainFile)
            bPlanted = testsupport::WriteFileBytes(sTarget, "an older and longer list");
        else if (c.eAt == eLinkToTheUsersFile)
            bPlanted = testsupport::MakeSymbolicLink(sTarget, sMine, false);
        else if (c.eAt == eLinkLeadingNowhere)
            bPlanted = testsupport::MakeDanglingLink(sTarget, Root / "made-through.txt");
        else if (c.eAt == eSecondName)
            bPlanted = ::CreateHardLinkA(sTarget.c_str(), sMine.c_str(), nullptr) != FALSE;
        else if (c.eAt == eFolder)
            bPlanted = ::CreateDirectoryA(sTarget.c_str(), nullptr) != FALSE;
        ASSERT_TRUE(bPlanted);
        const Zarn::CPathBelowFolder Way(sApp, "list.txt", true);
        std::string sProblem;
        const bool bWritten = Way.WriteInPlace(
            [](HANDLE hFile) {
                DWORD dwWritten = 0;
                return ::WriteFile(hFile, "new", 3, &dwWritten, nullptr) && dwWritten == 3;
            },
            &sProblem);
        EXPECT_EQ(c.bWritten, bWritten) << sProblem;
        EXPECT_NE(std::string::npos, sProblem.find(c.szProblem)) << sProblem;
        EXPECT_EQ("the user's own words", testsupport::ReadFileBytes(sMine));
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((Root / "made-through.txt").c_str()));
        if (c.bWritten)
        {
            EXPECT_EQ("new", testsupport::ReadFileBytes(sTarget));
        }
        if (c.eAt == eFolder)
        {
            EXPECT_TRUE(common::CFileUtil::DirectoryExists(sTarget));
        }
        testsupport::HostRemove(sApp);
    }
}
