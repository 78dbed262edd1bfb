// The user's files kept over a conversion, without a launch around them: each outcome of the
// conversion leaves the folder as the next attempt needs it.
#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/UserFilesKeeper.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using Zarn::CUserFilesKeeper;

// Two files kept, "save.dat" there before and "new.cfg" not; the conversion writes both, then
// fails or succeeds. A failure puts back the bytes the user had and takes away the file that was
// not there; a success keeps what it wrote. Either way no copy stays, and the copies were listed
// among the client's files before they were made (a crash meanwhile leaves none unlisted). A
// copy a crash left behind earlier is no stand-in for the user's bytes of now.
TEST(UserFilesKeeperTest, AConversionsOutcomeLeavesTheUsersFilesAsItNeeds)
{
    const struct
    {
        const char* szCase;
        bool bCommit;
        bool bStaleCopy;      // a "save.dat" copy left by a crash, with other bytes
        bool bCopyGoesMissing; // the copy of "save.dat" is deleted behind the keeper's back
    } aCases[] = {
        { "the conversion fails", false, false, false },
        { "the conversion succeeds", true, false, false },
        { "a crash left a copy", false, true, false },
        { "the copy is gone at the put-back", false, false, true },
    };
    for (const auto& Case : aCases)
    {
        SCOPED_TRACE(Case.szCase);
        testsupport::CTempFolder Folder;
        ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "save.dat", "the user's"));
        if (Case.bStaleCopy)
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "save.dat.tvnkeep", "from a crash"));
        }
        bool bAllPutBack = true;
        {
            CUserFilesKeeper Keeper(Folder.Path(), &bAllPutBack);
            Keeper.Keep({ "save.dat", "new.cfg" });
            const std::string sList = testsupport::ReadFileBytes(Folder / Zarn::g_szFootprintListName);
            EXPECT_NE(std::string::npos, sList.find("save.dat.tvnkeep\r\n")) << sList;
            EXPECT_NE(std::string::npos, sList.find("new.cfg.tvnkeep\r\n")) << sList;
            EXPECT_EQ("the user's", testsupport::ReadFileBytes(Folder / "save.dat.tvnkeep"));
            EXPECT_FALSE(common::CFileUtil::FileExists(Folder / "new.cfg.tvnkeep"));
            ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "save.dat", "converted"));
            ASSERT_TRUE(testsupport::WriteFileBytes(Folder / "new.cfg", "made by the conversion"));
            if (Case.bCopyGoesMissing)
            {
                ASSERT_TRUE(::DeleteFileA((Folder / "save.dat.tvnkeep").c_str()));
            }
            if (Case.bCommit)
                Keeper.Commit();
        }
        EXPECT_FALSE(common::CFileUtil::FileExists(Folder / "save.dat.tvnkeep"));
        if (Case.bCommit)
        {
            EXPECT_EQ("converted", testsupport::ReadFileBytes(Folder / "save.dat"));
            EXPECT_EQ("made by the conversion", testsupport::ReadFileBytes(Folder / "new.cfg"));
            EXPECT_TRUE(bAllPutBack) << "a committed keeper said what it never puts back";
        }
        else if (Case.bCopyGoesMissing)
        {
            EXPECT_FALSE(bAllPutBack) << "a file that could not be put back was told as put back";
            EXPECT_FALSE(common::CFileUtil::FileExists(Folder / "new.cfg"));
        }
        else
        {
            EXPECT_TRUE(bAllPutBack);
            EXPECT_EQ("the user's", testsupport::ReadFileBytes(Folder / "save.dat"));
            EXPECT_FALSE(common::CFileUtil::FileExists(Folder / "new.cfg")) << "a file that was not there stayed";
        }
    }
}
