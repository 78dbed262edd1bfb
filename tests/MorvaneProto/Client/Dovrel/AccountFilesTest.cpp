// The facade's rules for names and folders: the account file's name, names from the server
// made into one path component, and the removal of a cache folder that deletes only what the
// client put there.
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheFolder.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"

#include "Common/Misc/FileUtil.h"
#include "Support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>

TEST(AccountFilesTest, AccountFileIsNamedByTheUsersDigest)
{
    // MD5 vectors of RFC 1321 and one of a name of the kind users have.
    EXPECT_EQ("Account_D41D8CD98F00B204E9800998ECF8427E.blob", Zarn::GetAccountFileName(""));
    EXPECT_EQ("Account_0CC175B9C0F1B6A831C399E269772661.blob", Zarn::GetAccountFileName("a"));
    EXPECT_EQ("Account_F96B697D7CB7938D525A2F31AAF161D0.blob", Zarn::GetAccountFileName("message digest"));
    EXPECT_EQ("Account_6384E2B2184BCBF58ECCF10CA7A6563C.blob", Zarn::GetAccountFileName("alice"));
}

TEST(AccountFilesTest, NamesFromTheServerBecomeOneSafeComponent)
{
    const struct
    {
        const char* szIn;
        const char* szOut;
    } cases[] = {
        {"Tern Racer", "Tern Racer"},
        {"..", "_"},
        {".", "_"},
        {"", "_"},
        {"..\\..\\Windows", ".._.._Windows"},
        {"a/b\\c", "a_b_c"},
        {"C:", "C_"},
        {"C:\\", "C__"},
        {"Heron: Gold\\Edition", "Heron_ Gold_Edition"},
        {"What? *Now*", "What_ _Now_"},
        {"<\"pipe\"|>", "__pipe___"},
        {"tab\there", "tab_here"},
        {"trailing dots...", "trailing dots"},
        {"  spaced  ", "spaced"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"LPT1", "_LPT1"},
        {"COM10", "COM10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.szOut, Zarn::MakeSafePathComponent(c.szIn)) << "from \"" << c.szIn << "\"";
    EXPECT_EQ(100u, Zarn::MakeSafePathComponent(std::string(300, 'n')).size());
}

TEST(AccountFilesTest, PathComparisons)
{
    EXPECT_TRUE(Zarn::IsPathInsideFolder("c:/games/TERN/zcache.zcf", "C:\\Games\\tern"));
    EXPECT_TRUE(Zarn::IsPathInsideFolder("C:\\Games\\tern\\", "c:\\games\\tern"));
    EXPECT_FALSE(Zarn::IsPathInsideFolder("C:\\Games\\ternary", "C:\\Games\\tern"));
    EXPECT_FALSE(Zarn::IsPathInsideFolder("C:\\Games", ""));
    for (const char* szRoot : {"C:", "c:\\", "D:/", "\\\\server\\share", "\\\\server\\share\\", "\\", ""})
        EXPECT_TRUE(Zarn::IsDriveRoot(szRoot)) << szRoot;
    for (const char* szNotRoot : {"C:\\Games", "\\\\server\\share\\games"})
        EXPECT_FALSE(Zarn::IsDriveRoot(szNotRoot)) << szNotRoot;
    EXPECT_FALSE(Zarn::IsAbsolutePath("games\\tern"));
    EXPECT_FALSE(Zarn::IsAbsolutePath("C:games"));
    EXPECT_TRUE(Zarn::IsAbsolutePath("C:\\games"));
}

// Only the cache file, the version change's lists, the footprint list and the files it names
// go; the folder goes when nothing else is in it; roots are never touched.
TEST(AccountFilesTest, CacheFolderRemovalDeletesOnlyTheClientsFiles)
{
    testsupport::CTempFolder root;
    const std::string sOutside = root / "outside.txt";
    struct SCase
    {
        const char* szName;
        std::vector<std::pair<std::string, std::string>> vecFiles; // path below the folder, content
        bool bAnswer;
        std::vector<std::string> vecLeft; // what remains below the folder ("" = the folder itself)
    };
    const SCase cases[] = {
        {"only the cache file", {{"zcache.zcf", "c"}}, true, {}},
        {"cache file and footprint", {{"zcache.zcf", "c"}, {"bin\\game.exe", "x"}, {"game.dat", "d"},
                                      {"zfootprint.lst", "bin\\game.exe\r\ngame.dat\r\n"}}, true, {}},
        {"a file of the user's stays", {{"zcache.zcf", "c"}, {"saves\\slot1.sav", "s"}}, false,
         {"", "saves\\slot1.sav"}},
        {"the list cannot reach out", {{"zcache.zcf", "c"}, {"zfootprint.lst", "..\\outside.txt\nC:\\x\n\\\\s\\x\n"}},
         true, {}},
        {"a listed folder is not deleted", {{"zfootprint.lst", "saves"}, {"saves\\slot1.sav", "s"}}, false,
         {"", "saves\\slot1.sav"}},
        {"the version change's lists", {{"zcache.zcf", "c"}, {"tvn1.tmp", "l"}, {"TVNab12.TMP", "l"}}, true, {}},
        {"a name only like a list's", {{"zcache.zcf", "c"}, {"tvnx.tmp", "u"}}, false, {"", "tvnx.tmp"}},
        {"the list of installations", {{"zcache.zcf", "c"}, {"TavonClients.lst", "C:\\Tavon\r\n"},
                                       {"TavonClients.lst.tmp", "C:\\Tavon\r\n"}}, true, {}},
        {"empty folder", {}, true, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(testsupport::WriteFileBytes(sOutside, "keep"));
        const std::string sFolder = root / "tern";
        ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
        for (const auto& file : c.vecFiles)
        {
            common::CFileUtil::CreateDirectoriesForFile(sFolder + "\\" + file.first);
            ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + file.first, file.second));
        }
        EXPECT_EQ(c.bAnswer, Zarn::RemoveClientCacheFolder(sFolder, root.Path()));
        EXPECT_EQ(!c.vecLeft.empty(), common::CFileUtil::DirectoryExists(sFolder));
        for (const std::string& sLeft : c.vecLeft)
        {
            if (!sLeft.empty())
            {
                EXPECT_TRUE(common::CFileUtil::FileExists(sFolder + "\\" + sLeft)) << sLeft;
            }
        }
        EXPECT_FALSE(common::CFileUtil::FileExists(sFolder + "\\zcache.zcf"));
        EXPECT_EQ("keep", testsupport::ReadFileBytes(sOutside));
        common::CFileUtil::DeleteRecursive(sFolder);
    }

    // Refused outright: nothing is deleted. The roots are of a drive no one maps, so that a
    // removal that failed to refuse them could not reach a real drive.
    ASSERT_TRUE(testsupport::WriteFileBytes(root / "zcache.zcf", "c"));
    for (const std::string& sFolder : {std::string(), std::string("tavon-relative-folder"), std::string("Q:\\"),
                                       std::string("Q:"), root.Path(), root.Path() + "\\",
                                       std::string("\\\\tavon-no-server\\share")})
    {
        SCOPED_TRACE(sFolder);
        EXPECT_FALSE(Zarn::RemoveClientCacheFolder(sFolder, root.Path()));
        EXPECT_TRUE(common::CFileUtil::FileExists(root / "zcache.zcf"));
    }
    // A folder already gone is done.
    EXPECT_TRUE(Zarn::RemoveClientCacheFolder(root / "gone", root.Path()));
}

// Anyone who can write a cache folder can plant a link in it and a list line that leads through
// it: the user's letter outside stays whatever the list names, the link stays, and so does the
// folder, with the link and what the user put there named. A link to a file is refused too,
// also where the system shows it as the file it leads to (Wine).
TEST(AccountFilesTest, CacheFolderRemovalGoesThroughNoLink)
{
    testsupport::CTempFolder root;
    const std::string sLetters = root / "Letters";
    const std::string sLetter = sLetters + "\\letter.txt";
    struct SCase
    {
        const char* szName;
        std::vector<std::pair<std::string, std::string>> vecFiles; // below the folder, content
        std::vector<std::pair<std::string, bool>> vecLinks;         // below the folder, a folder's
        bool bGone;
        std::vector<std::string> vecLeft;    // what the outcome names as left
        std::vector<std::string> vecRefused; // the links the outcome names
    };
    const SCase cases[] = {
        {"a folder link on the way", {{"zcache.zcf", "c"}, {"zfootprint.lst", "j\\letter.txt\r\ngame.exe\r\n"},
                                       {"game.exe", "x"}}, {{"j", true}}, false, {"j\\ (a link)"}, {"j"}},
        {"a folder link deeper down", {{"zfootprint.lst", "bin\\j\\letter.txt\r\nbin\\game.dll\r\n"},
                                         {"bin\\game.dll", "x"}}, {{"bin\\j", true}}, false, {"bin\\"}, {"bin\\j"}},
        {"a file link", {{"zcache.zcf", "c"}, {"zfootprint.lst", "letter.txt\r\n"}}, {{"letter.txt", false}}, false,
         {"letter.txt (a link)"}, {"letter.txt"}},
        {"a file the application wrote", {{"zcache.zcf", "c"}, {"lantern-started.txt", "s"}}, {}, false,
         {"lantern-started.txt"}, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        common::CFileUtil::CreateDirectoryPath(sLetters);
        ASSERT_TRUE(testsupport::WriteFileBytes(sLetter, "Dear Wren"));
        const std::string sFolder = root / "wren";
        ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
        for (const auto& file : c.vecFiles)
        {
            common::CFileUtil::CreateDirectoriesForFile(sFolder + "\\" + file.first);
            ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + file.first, file.second));
        }
        for (const auto& link : c.vecLinks)
            ASSERT_TRUE(testsupport::MakeSymbolicLink(sFolder + "\\" + link.first, link.second ? sLetters : sLetter,
                                                      link.second));

        Zarn::TCacheFolderRemoval Outcome;
        EXPECT_EQ(c.bGone, Zarn::RemoveClientCacheFolder(sFolder, root.Path(), &Outcome));
        EXPECT_EQ("Dear Wren", testsupport::ReadFileBytes(sLetter));
        EXPECT_EQ(!c.bGone, common::CFileUtil::DirectoryExists(sFolder));
        EXPECT_FALSE(common::CFileUtil::FileExists(sFolder + "\\zcache.zcf"));
        EXPECT_FALSE(common::CFileUtil::FileExists(sFolder + "\\zfootprint.lst"));
        EXPECT_EQ(c.vecLeft, Outcome.vecLeft);
        EXPECT_EQ(0u, Outcome.uMoreLeft);
        ASSERT_EQ(c.vecRefused.size(), Outcome.vecProblems.size());
        for (size_t u = 0; u < c.vecRefused.size(); ++u)
            EXPECT_NE(std::string::npos,
                      Outcome.vecProblems[u].find(sFolder + "\\" + c.vecRefused[u] + " is a link")) << Outcome.vecProblems[u];
        for (const auto& link : c.vecLinks)
            ASSERT_TRUE(testsupport::RemoveSymbolicLink(sFolder + "\\" + link.first));
        common::CFileUtil::DeleteRecursive(sFolder);
    }

    // A cache folder that is itself a link is left whole: the names to delete come from inside it.
    ASSERT_TRUE(testsupport::WriteFileBytes(sLetters + "\\zcache.zcf", "c"));
    ASSERT_TRUE(testsupport::WriteFileBytes(sLetters + "\\zfootprint.lst", "letter.txt\r\n"));
    const std::string sLinked = root / "linked";
    ASSERT_TRUE(testsupport::MakeSymbolicLink(sLinked, sLetters, true));
    Zarn::TCacheFolderRemoval Outcome;
    EXPECT_FALSE(Zarn::RemoveClientCacheFolder(sLinked, root.Path(), &Outcome));
    EXPECT_EQ("Dear Wren", testsupport::ReadFileBytes(sLetter));
    EXPECT_TRUE(common::CFileUtil::FileExists(sLetters + "\\zcache.zcf"));
    EXPECT_EQ(std::vector<std::string>{sLinked + " is a link (a symbolic link, a junction or another reparse point): "
                                                 "nothing in it was deleted"},
              Outcome.vecProblems);
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(sLinked));
}

// The list of installations that keep a cache folder is written and deleted by its fixed name;
// a link planted there is refused, and the file it leads to is neither deleted nor written. One
// at the temporary name earlier clients wrote first is left as it is.
TEST(AccountFilesTest, ClientListGoesThroughNoLink)
{
    testsupport::CTempFolder root;
    const std::string sClient = root / "client";
    const std::string sOther = root / "other";
    const std::string sLetter = root / "letter.txt";
    // What the letter says is a list's, so that a read through the link would lead to a write.
    const std::string sLetterText = sClient + "\r\n";
    struct SCase
    {
        const char* szName;
        const char* szLink;
        bool bRemove; // the client leaves (the list empties) rather than notes itself
        bool bDone;   // a link at a name the client no longer writes is not in its way
    };
    const SCase cases[] = {
        {"a link at the temporary name earlier clients wrote, on noting", "TavonClients.lst.tmp", false, true},
        {"a link at the list's name, on noting", "TavonClients.lst", false, false},
        {"a link at the list's name, on leaving", "TavonClients.lst", true, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(testsupport::WriteFileBytes(sLetter, sLetterText));
        const std::string sFolder = root / ("wren" + std::to_string(&c - cases));
        ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
        const std::string sLink = sFolder + "\\" + c.szLink;
        ASSERT_TRUE(testsupport::MakeSymbolicLink(sLink, sLetter, false));

        const bool bDone = c.bRemove ? Zarn::RemoveClientFromCacheFolderList(sFolder, sClient)
                                     : Zarn::NoteClientInCacheFolder(sFolder, sOther);
        EXPECT_EQ(c.bDone, bDone);
        EXPECT_EQ(sLetterText, testsupport::ReadFileBytes(sLetter));
        testsupport::RemoveSymbolicLink(sLink);
        common::CFileUtil::DeleteRecursive(sFolder);
    }
}

// Whose a folder is, for a new cache of application 7: only the application's own cache file,
// or the client's files in its own folder, leave it free; the cache file's header names its
// application (read here from the file's text, a number or not).
TEST(AccountFilesTest, FolderIsFreeForACacheOnlyWithTheApplicationsOwnFiles)
{
    using Zarn::ECacheFolderUse;
    testsupport::CTempFolder root;
    struct SCase
    {
        const char* szName;
        std::vector<std::pair<std::string, std::string>> vecFiles; // path below the folder, content
        bool bFolder;
        bool bOwnFolder;
        ECacheFolderUse eUse;
    };
    const SCase cases[] = {
        {"no folder", {}, false, false, ECacheFolderUse::eFree},
        {"empty folder", {}, true, false, ECacheFolderUse::eFree},
        {"its own cache", {{"zcache.zcf", "7"}, {"zfootprint.lst", "game.exe"}, {"saves\\a.sav", "s"}}, true, false,
         ECacheFolderUse::eFree},
        {"another application's cache", {{"zcache.zcf", "8"}}, true, true, ECacheFolderUse::eOtherApplication},
        {"another application's cache and footprint", {{"zcache.zcf", "8"}, {"zfootprint.lst", "game.exe"}}, true,
         true, ECacheFolderUse::eOtherApplication},
        {"a cache file that cannot be read", {{"zcache.zcf", "garbage"}}, true, true,
         ECacheFolderUse::eUnreadableCache},
        {"a footprint list in its own folder", {{"zfootprint.lst", "game.exe"}, {"game.exe", "x"}}, true, true,
         ECacheFolderUse::eFree},
        {"a footprint list elsewhere", {{"zfootprint.lst", "game.exe"}, {"game.exe", "x"}}, true, false,
         ECacheFolderUse::eOtherApplication},
        {"a file of the user's", {{"letter.txt", "l"}}, true, true, ECacheFolderUse::eUserFiles},
        // The list of the installations that kept a cache there names no application.
        {"only the list of installations", {{"TavonClients.lst", "C:\\Tavon\r\n"}}, true, false,
         ECacheFolderUse::eFree},
        {"the list of installations and a file of the user's",
         {{"TavonClients.lst", "C:\\Tavon\r\n"}, {"letter.txt", "l"}}, true, true, ECacheFolderUse::eUserFiles},
        {"a folder named like the cache file", {{"zcache.zcf\\x", "l"}}, true, true, ECacheFolderUse::eUserFiles},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        const std::string sFolder = root / "wren";
        if (c.bFolder)
        {
            ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
        }
        for (const auto& file : c.vecFiles)
        {
            common::CFileUtil::CreateDirectoriesForFile(sFolder + "\\" + file.first);
            ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + file.first, file.second));
        }
        const auto fnReadCacheAppId = [&](uint32_t* puAppId) {
            const std::string sHeader = testsupport::ReadFileBytes(sFolder + "\\zcache.zcf");
            if (sHeader.empty() || sHeader.find_first_not_of("0123456789") != std::string::npos)
                return false;
            *puAppId = static_cast<uint32_t>(std::stoul(sHeader));
            return true;
        };
        EXPECT_EQ(static_cast<int>(c.eUse),
                  static_cast<int>(Zarn::CheckFolderForCache(sFolder, 7, c.bOwnFolder, fnReadCacheAppId)));
        common::CFileUtil::DeleteRecursive(sFolder);
    }
}

// A folder that is itself a link, to the user's documents or leading nowhere, is no place for a
// cache, whatever it holds: the client would make and delete its files where it leads.
TEST(AccountFilesTest, AFolderThatIsALinkIsNoPlaceForACache)
{
    testsupport::CTempFolder root;
    testsupport::CTempFolder documents;
    const std::string sFolder = root / "wren";
    const auto fnNoCache = [](uint32_t*) { return false; };
    for (const bool bDangling : { false, true })
    {
        SCOPED_TRACE(bDangling ? "leading nowhere" : "to the user's documents");
        if (bDangling)
        {
            ASSERT_TRUE(testsupport::MakeDanglingLink(sFolder, documents / "gone"));
        }
        else
        {
            ASSERT_TRUE(testsupport::MakeSymbolicLink(sFolder, documents.Path(), true));
        }
        EXPECT_EQ(static_cast<int>(Zarn::ECacheFolderUse::eLink),
                  static_cast<int>(Zarn::CheckFolderForCache(sFolder, 7, true, fnNoCache)));
        EXPECT_TRUE(testsupport::HostRemove(sFolder));
    }
}

namespace {

// The user's folders beside a cache folder, and the cache folder "quillet" whose list names
// files of the same names as theirs.
struct TSwapFixture
{
    testsupport::CTempFolder root;
    const std::string sFolder = root / "quillet";
    const std::string sLetters = root / "Letters";
    const std::string sPictures = root / "Pictures";

    void Make()
    {
        for (const std::string& s : { sFolder, sFolder + "\\sub", sLetters, sPictures })
            ASSERT_TRUE(::CreateDirectoryA(s.c_str(), nullptr)) << s;
        for (const char* szName : { "a.txt", "letter.txt", "photo.txt", "sub\\p1.jpg", "sub\\p2.jpg", "zcache.zcf" })
            ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + szName, "client's"));
        ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\zfootprint.lst",
                                                "a.txt\r\nletter.txt\r\nphoto.txt\r\nsub\\p1.jpg\r\nsub\\p2.jpg\r\n"));
        for (const std::string& s : { sLetters + "\\letter.txt", sLetters + "\\photo.txt", sPictures + "\\p1.jpg",
                                      sPictures + "\\p2.jpg" })
            ASSERT_TRUE(testsupport::WriteFileBytes(s, "user's"));
    }
    void ExpectUsersFilesWhole()
    {
        for (const std::string& s : { sLetters + "\\letter.txt", sLetters + "\\photo.txt", sPictures + "\\p1.jpg",
                                      sPictures + "\\p2.jpg" })
            EXPECT_EQ("user's", testsupport::ReadFileBytes(s)) << s;
        for (const std::string& s : { sLetters, sPictures })
            EXPECT_TRUE(common::CFileUtil::DirectoryExists(s)) << s;
    }
    void Clear()
    {
        // What a swap left under other names too, listed while no link there leads nowhere yet
        // (Wine lists no such link).
        const std::vector<std::string> vecNames = Names(root.Path());
        for (const std::string& s : { sFolder, sFolder + ".moved", sLetters, sPictures })
            testsupport::HostRemove(s);
        for (const std::string& s : vecNames)
            testsupport::HostRemove(root / s);
        // A removal that did not finish leaves its room, with what a swap put there, and its
        // record in the client's folder (this test program's own): they go by the host too.
        const std::string sClient = Zarn::GetClientFolder();
        for (const std::string& s : Names(sClient))
            if (s.compare(0, 17, "quillet.removing-") == 0 ||
                (s.compare(0, 13, "TavonRemoval-") == 0 && s.size() > 4 && s.compare(s.size() - 4, 4, ".rec") == 0))
                testsupport::HostRemove(sClient + "\\" + s);
    }
    // The names in a folder.
    static std::vector<std::string> Names(const std::string& sIn)
    {
        std::vector<std::string> vecNames;
        auto pFind = common::CFileUtil::FindFile(sIn, "*");
        for (bool bMore = !pFind->GetFileName().empty(); bMore; bMore = pFind->FindNext())
            if (pFind->GetFileName() != "." && pFind->GetFileName() != "..")
                vecNames.push_back(pFind->GetFileName());
        return vecNames;
    }
};

// The path at hand as the user named it, for a removal of sFolder: the removal moves the cache
// folder into a room made for it, in the client's own folder or beside the cache folder
// ("x.removing-1\\x.removing-2" was "x"), and gives folders it renames in place names of their
// own for that time (".removing-" and 16 hexadecimal digits after the name).
std::string AsNamed(std::string sPath, const std::string& sFolder)
{
    const auto fnHexEnd = [&sPath](size_t u) {
        while (u < sPath.size() && std::isxdigit(static_cast<unsigned char>(sPath[u])))
            ++u;
        return u;
    };
    const std::string sMark = "\\" + sFolder.substr(sFolder.find_last_of('\\') + 1) + ".removing-";
    for (size_t u = sPath.find(sMark); u != std::string::npos; u = sPath.find(sMark, u + 1))
    {
        const size_t uEnd = fnHexEnd(u + sMark.size());
        if (sPath.compare(uEnd, sMark.size(), sMark) == 0)
        {
            sPath = sFolder + sPath.substr(fnHexEnd(uEnd + sMark.size()));
            break;
        }
    }
    for (size_t u = sPath.find(".removing-"); u != std::string::npos; u = sPath.find(".removing-", u))
        sPath.erase(u, fnHexEnd(u + 10) - u);
    return sPath;
}

bool Same(const std::string& sA, const std::string& sB);

// What stands now, in the path at hand, for sGiven (below sFolder, or sFolder itself): the part of
// the path that was sGiven as the user named it. One who watches the folders sees the names a
// removal gives them.
std::string NowFor(const std::string& sPath, const std::string& sGiven, const std::string& sFolder)
{
    for (size_t u = sPath.find('\\'); u != std::string::npos; u = sPath.find('\\', u + 1))
        if (Same(AsNamed(sPath.substr(0, u), sFolder), sGiven))
            return sPath.substr(0, u);
    return sPath;
}

bool Same(const std::string& sA, const std::string& sB)
{
    return Zarn::NormalisePathForCompare(sA) == Zarn::NormalisePathForCompare(sB);
}

using TStepHook = std::function<void(const char* szStep, const std::string& sPath)>;

// The removal's room as where the client's own folder is on another volume than the cache
// folder: the room made there is taken away as soon as it is made, and the removal makes its room
// beside the cache folder instead, where others see its name; fnHook sees the rest.
TStepHook RoomBesideOnly(const std::string& sCacheRoot, TStepHook fnHook)
{
    return [sCacheRoot, fnHook](const char* szStep, const std::string& sPath) {
        if (std::string(szStep) == "made" && !Same(sPath.substr(0, sPath.find_last_of('\\')), sCacheRoot))
        {
            EXPECT_TRUE(testsupport::HostRemove(sPath)) << sPath;
            return;
        }
        fnHook(szStep, sPath);
    };
}

} // namespace

// Another user who can write the cache root renames the cache folder, or a folder on the way,
// or the file at hand, and puts a link to the user's own folder in its place: between two names
// of the removal, or between the check of one name and its delete. Nothing of the user's is
// reached, whatever stands where; the removal says it did not finish.
TEST(AccountFilesTest, CacheFolderRemovalReachesNothingSwappedIn)
{
    struct TCase
    {
        const char* szName;
        const char* szStep;
        const char* szAt;      // the name at hand when the swap is done
        const char* szSwapped; // below the cache folder; "" for the cache folder itself
        bool bToPictures;      // the link leads to Pictures (else to Letters)
        bool bFileLink;        // a link to the user's file of the same name
    };
    const TCase cases[] = {
        { "the cache folder, between names", "name", "letter.txt", "", false, false },
        { "a folder on the way, between names", "name", "sub\\p1.jpg", "sub", true, false },
        { "the cache folder, between a check and the delete", "checked", "photo.txt", "", false, false },
        { "a folder on the way, between a check and the delete", "checked", "sub\\p1.jpg", "sub", true, false },
        { "the file, between a check and the delete", "checked", "letter.txt", "letter.txt", false, true },
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        TSwapFixture f;
        f.Make();
        const std::string sSwapped = f.sFolder + (*c.szSwapped ? std::string("\\") + c.szSwapped : std::string());
        const std::string sTarget = c.bFileLink ? f.sLetters + "\\letter.txt" : c.bToPictures ? f.sPictures : f.sLetters;
        bool bSwapped = false;
        Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
            const std::string sAt = f.sFolder + "\\" + c.szAt;
            if (bSwapped || std::string(szStep) != c.szStep || !Same(AsNamed(sPath, f.sFolder), sAt))
                return;
            bSwapped = true;
            // By the name it has now, as one who watches the folders would.
            const std::string sNow = NowFor(sPath, sSwapped, f.sFolder);
            EXPECT_TRUE(testsupport::HostRename(sNow, sNow + ".moved", sTarget, !c.bFileLink));
        });
        Zarn::TCacheFolderRemoval Outcome;
        const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
        Zarn::SetRemovalStepHook(nullptr);
        EXPECT_TRUE(bSwapped);
        EXPECT_FALSE(bAnswer);
        f.ExpectUsersFilesWhole();
        EXPECT_FALSE(Outcome.vecProblems.empty() && Outcome.vecLeft.empty() && Outcome.vecHeld.empty());
        // The cache folder's own swap stops the removal there and says so first.
        if (!*c.szSwapped)
        {
            EXPECT_TRUE(!Outcome.vecProblems.empty() &&
                        Outcome.vecProblems[0].find(" was moved or replaced while its files were deleted") !=
                            std::string::npos)
                << ::testing::PrintToString(Outcome.vecProblems);
        }
        f.Clear();
    }
}

// The file's check is made again at its delete: a link put in its place after the walk looked
// at it is not deleted, nor what it leads to.
TEST(AccountFilesTest, FileSwappedAfterItsWalkIsNotDeleted)
{
    TSwapFixture f;
    f.Make();
    const Zarn::CPathBelowFolder Way(f.sFolder, "letter.txt");
    ASSERT_EQ(Zarn::CPathBelowFolder::eReached, Way.Result());
    ASSERT_EQ(Zarn::CPathBelowFolder::eFile, Way.End());
    ASSERT_TRUE(testsupport::HostRename(Way.Path(), f.sFolder + "\\letter.moved", f.sLetters + "\\letter.txt", false));
    std::string sProblem;
    EXPECT_FALSE(Way.DeleteFile(&sProblem));
    EXPECT_NE(std::string::npos, sProblem.find("is a link")) << sProblem;
    f.ExpectUsersFilesWhole();
    f.Clear();
}

namespace {

bool HasProblem(const Zarn::TCacheFolderRemoval& Outcome, const std::string& sPart)
{
    for (const std::string& sProblem : Outcome.vecProblems)
        if (sProblem.find(sPart) != std::string::npos)
            return true;
    return false;
}

bool IsReadOnly(const std::string& sPath)
{
    const DWORD dwAttributes = ::GetFileAttributesA(sPath.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_READONLY);
}

} // namespace

// A removal judges each file by the index its folder's one listing gave for the name: a file put
// in its place after that listing (another user renames the client's file away and writes one of
// the same name) is another object, and is left as it is, whether in the cache folder or in a
// folder on the way; the removal says so and does not count the folder as removed.
TEST(AccountFilesTest, AFileReplacedAfterItsFolderWasListedIsLeft)
{
    for (const char* szName : { "letter.txt", "sub\\p1.jpg" })
    {
        SCOPED_TRACE(szName);
        TSwapFixture f;
        f.Make();
        std::string sPlanted;
        Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
            if (!sPlanted.empty() || std::string(szStep) != "name" || !Same(AsNamed(sPath, f.sFolder), f.sFolder + "\\" + szName))
                return;
            sPlanted = sPath;
            EXPECT_TRUE(testsupport::HostRename(sPath, sPath + ".moved"));
            EXPECT_TRUE(testsupport::WriteFileBytes(sPath, "planted"));
        });
        Zarn::TCacheFolderRemoval Outcome;
        const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
        Zarn::SetRemovalStepHook(nullptr);
        ASSERT_FALSE(sPlanted.empty());
        EXPECT_FALSE(bAnswer);
        EXPECT_EQ("planted", testsupport::ReadFileBytes(f.sFolder + "\\" + szName));
        EXPECT_TRUE(HasProblem(Outcome, f.sFolder + "\\" + szName + " was not deleted: " + f.sFolder + "\\" + szName +
                                            " was swapped for something else"))
            << ::testing::PrintToString(Outcome.vecProblems);
        f.ExpectUsersFilesWhole();
        f.Clear();
    }
}

// A file marked for deletion whose folder on the way, by the name the removal gave it, is swapped
// for a link to the user's pictures before its handle closes is not deleted (the system deletes by
// the name, which then leads to the user's file of that name): the folder's listing after the
// deletes still shows it, so the removal names it as not deleted, and nothing of the user's goes.
// Only a removal that could not move its folder out of others' reach meets this: the room made
// for it beside the cache folder lets others in, as on a volume that keeps no access rules.
TEST(AccountFilesTest, ARemovalNamesAFileItsDeleteDidNotReach)
{
    TSwapFixture f;
    f.Make();
    std::string sMoved;
    bool bRoomTaken = false;
    Zarn::SetRemovalStepHook(RoomBesideOnly(f.root.Path(), [&](const char* szStep, const std::string& sPath) {
        if (!bRoomTaken && std::string(szStep) == "made")
        {
            bRoomTaken = testsupport::HostChmod(sPath, "777");
            return;
        }
        if (!sMoved.empty() || std::string(szStep) != "marked" || !Same(AsNamed(sPath, f.sFolder), f.sFolder + "\\sub\\p1.jpg"))
            return;
        const std::string sNow = NowFor(sPath, f.sFolder + "\\sub", f.sFolder);
        sMoved = sNow + ".moved";
        EXPECT_TRUE(testsupport::HostRename(sNow, sMoved, f.sPictures));
    }));
    Zarn::TCacheFolderRemoval Outcome;
    const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
    Zarn::SetRemovalStepHook(nullptr);
    ASSERT_TRUE(bRoomTaken);
    ASSERT_FALSE(sMoved.empty());
    EXPECT_FALSE(bAnswer);
    // The cache folder has its name back; the folder moved keeps the name it was moved to.
    EXPECT_EQ("client's", testsupport::ReadFileBytes(f.sFolder + sMoved.substr(sMoved.find_last_of('\\')) + "\\p1.jpg"));
    EXPECT_TRUE(HasProblem(Outcome, f.sFolder + "\\sub\\p1.jpg was not deleted"))
        << ::testing::PrintToString(Outcome.vecProblems);
    f.ExpectUsersFilesWhole();
    testsupport::HostRemove(f.root / "elsewhere");
    f.Clear();
}

// The system reads a whole folder for each listing, a look-up of one name included: a removal
// looks at each folder's listing a few times whatever it holds, never once for each file in it,
// or its time grows with the square of the files.
TEST(AccountFilesTest, ARemovalListsEachFolderAFewTimesWhateverItHolds)
{
    std::vector<size_t> vecListings;
    for (size_t uFiles : { 20u, 120u })
    {
        SCOPED_TRACE(uFiles);
        testsupport::CTempFolder root;
        const std::string sFolder = root / "skein";
        ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryA((sFolder + "\\sub").c_str(), nullptr));
        std::string sList;
        for (size_t u = 0; u < uFiles; ++u)
            for (const std::string& sName : { "f" + std::to_string(u) + ".dat", "sub\\g" + std::to_string(u) + ".dat" })
            {
                ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + sName, "x"));
                sList += sName + "\r\n";
            }
        ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\zfootprint.lst", sList));
        size_t uListings = 0;
        size_t uNames = 0;
        Zarn::SetRemovalStepHook([&](const char* szStep, const std::string&) {
            uListings += std::string(szStep) == "listed" ? 1 : 0;
            uNames += std::string(szStep) == "name" ? 1 : 0;
        });
        Zarn::TCacheFolderRemoval Outcome;
        EXPECT_TRUE(Zarn::RemoveClientCacheFolder(sFolder, root.Path(), &Outcome))
            << ::testing::PrintToString(Outcome.vecProblems);
        Zarn::SetRemovalStepHook(nullptr);
        EXPECT_EQ(2 * uFiles, uNames);
        EXPECT_FALSE(common::CFileUtil::DirectoryExists(sFolder));
        vecListings.push_back(uListings);
    }
    ASSERT_EQ(2u, vecListings.size());
    EXPECT_EQ(vecListings[0], vecListings[1]) << "listings for 20 and for 120 files in each folder";
    EXPECT_LE(vecListings[1], 40u);
}

// A name in the cache folder that is a second name of the user's read-only letter (a hard link
// another user made) is neither cleared nor deleted, whether the removal, the storage's delete or
// its open for writing reaches it: the user's letter keeps its words, its mark and both names,
// and the refusal names the file and what it is.
TEST(AccountFilesTest, AFileWithASecondNameIsLeftAsItIs)
{
    const struct
    {
        const char* szHow;
        int nWay; // 0 the removal, 1 the storage's delete, 2 its open for writing
    } cases[] = { { "the removal", 0 }, { "a delete of the storage", 1 }, { "an open for writing", 2 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szHow);
        TSwapFixture f;
        f.Make();
        const std::string sLetter = f.sLetters + "\\letter.txt";
        const std::string sName = f.sFolder + "\\letter.txt";
        ASSERT_TRUE(::DeleteFileA(sName.c_str()));
        ASSERT_TRUE(::CreateHardLinkA(sName.c_str(), sLetter.c_str(), nullptr));
        ASSERT_TRUE(::SetFileAttributesA(sLetter.c_str(), FILE_ATTRIBUTE_READONLY));
        if (c.nWay == 0)
        {
            Zarn::TCacheFolderRemoval Outcome;
            EXPECT_FALSE(Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome));
            EXPECT_TRUE(HasProblem(Outcome, sName + " has a second name")) << ::testing::PrintToString(Outcome.vecProblems);
        }
        else if (c.nWay == 1)
        {
            EXPECT_FALSE(Zarn::DeleteCheckedFile(f.sFolder, "letter.txt"));
            EXPECT_EQ(Zarn::cdwLinkRefused, ::GetLastError());
        }
        else
        {
            const HANDLE hFile = Zarn::OpenCheckedFile(f.sFolder, "letter.txt", GENERIC_READ | GENERIC_WRITE,
                                                       FILE_SHARE_READ, Zarn::eCheckedCreateOrOpen);
            EXPECT_EQ(INVALID_HANDLE_VALUE, hFile);
            if (hFile != INVALID_HANDLE_VALUE)
            {
                DWORD dwWritten = 0;
                ::WriteFile(hFile, "over", 4, &dwWritten, nullptr);
                ::CloseHandle(hFile);
            }
        }
        EXPECT_TRUE(IsReadOnly(sLetter));
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(sName.c_str())) << "the second name went";
        ::SetFileAttributesA(sLetter.c_str(), FILE_ATTRIBUTE_NORMAL);
        f.ExpectUsersFilesWhole();
        f.Clear();
    }
}

// A file marked for deletion that the system then does not delete (another user renamed it
// away before its handle closed: the system deletes by the name) keeps its read-only mark, and
// it does not count as deleted.
TEST(AccountFilesTest, AFileThatIsNotDeletedKeepsItsReadOnlyMark)
{
    TSwapFixture f;
    f.Make();
    const std::string sFile = f.sFolder + "\\letter.txt";
    ASSERT_TRUE(::SetFileAttributesA(sFile.c_str(), FILE_ATTRIBUTE_READONLY));
    bool bMoved = false;
    Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
        if (!bMoved && std::string(szStep) == "marked" && Same(AsNamed(sPath, f.sFolder), sFile))
            bMoved = testsupport::HostRename(sPath, sPath + ".moved");
    });
    Zarn::TCacheFolderRemoval Outcome;
    const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
    Zarn::SetRemovalStepHook(nullptr);
    EXPECT_TRUE(bMoved);
    EXPECT_FALSE(bAnswer);
    EXPECT_EQ("client's", testsupport::ReadFileBytes(sFile + ".moved"));
    EXPECT_TRUE(IsReadOnly(sFile + ".moved"));
    ::SetFileAttributesA((sFile + ".moved").c_str(), FILE_ATTRIBUTE_NORMAL);
    f.Clear();
}

// A file marked for deletion whose folder is swapped for a link to the user's pictures before
// its handle closes is not deleted (the system deletes by the name, which then leads to another
// file): the checked object is still listed in its folder, so it does not count as deleted, and
// nothing of the user's goes.
TEST(AccountFilesTest, AFileStillListedAfterItsDeleteDoesNotCountAsDeleted)
{
    TSwapFixture f;
    f.Make();
    const std::string sSub = f.sFolder + "\\sub";
    const Zarn::CPathBelowFolder Way(f.sFolder, "sub\\p1.jpg");
    ASSERT_EQ(Zarn::CPathBelowFolder::eReached, Way.Result());
    bool bSwapped = false;
    Zarn::SetRemovalStepHook([&](const char* szStep, const std::string&) {
        if (!bSwapped && std::string(szStep) == "marked")
            bSwapped = testsupport::HostRename(sSub, sSub + ".moved", f.sPictures);
    });
    std::string sProblem;
    const bool bDeleted = Way.DeleteFile(&sProblem);
    Zarn::SetRemovalStepHook(nullptr);
    EXPECT_TRUE(bSwapped);
    EXPECT_FALSE(bDeleted);
    EXPECT_NE(std::string::npos, sProblem.find("was not deleted")) << sProblem;
    EXPECT_EQ("client's", testsupport::ReadFileBytes(sSub + ".moved\\p1.jpg"));
    f.ExpectUsersFilesWhole();
    testsupport::HostRemove(sSub);
    testsupport::HostRemove(sSub + ".moved");
    f.Clear();
}

// While a removal holds the cache folder and a folder on the way, no program of this system can
// rename them: each is held without leave to delete.
TEST(AccountFilesTest, FoldersOfARemovalAreHeldAgainstRenaming)
{
    TSwapFixture f;
    f.Make();
    const std::string sSub = f.sFolder + "\\sub";
    int nTried = 0;
    Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
        if (std::string(szStep) != "checked" || !Same(AsNamed(sPath, f.sFolder), sSub + "\\p1.jpg"))
            return;
        for (const std::string& sHeld : { NowFor(sPath, f.sFolder, f.sFolder), NowFor(sPath, sSub, f.sFolder) })
        {
            ++nTried;
            EXPECT_FALSE(::MoveFileA(sHeld.c_str(), (sHeld + ".away").c_str())) << sHeld;
        }
    });
    Zarn::TCacheFolderRemoval Outcome;
    EXPECT_TRUE(Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome))
        << ::testing::PrintToString(Outcome.vecProblems);
    Zarn::SetRemovalStepHook(nullptr);
    EXPECT_EQ(2, nTried);
    f.ExpectUsersFilesWhole();
    f.Clear();
}

// Under Wine a file marked for deletion goes at its handle's last close by a path that Wine's
// server keeps: the server looks it up, then unlinks it, and a program that exchanges a folder of
// that path with a link between the two sends the unlink to the user's file of the same name. A
// removal gives the cache folder, and each folder on the way, a fresh name before it deletes below
// it: a program that swaps by the names it knew finds nothing there. Here it exchanges the name
// the folder had with a link to the user's folder just before a file's handle closes: every file
// of the client's goes all the same, nothing is left under any name, and nothing of the user's is
// touched.
TEST(AccountFilesTest, AFolderSwappedByTheNameItHadBeforeADeleteLosesNothingToTheSwap)
{
    const struct
    {
        const char* szName;
        const char* szSwapped; // below the cache folder; "" for the cache folder itself
        bool bToPictures;      // the link leads to Pictures (else to Letters)
    } cases[] = { { "the cache folder", "", false }, { "a folder on the way", "sub", true } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        TSwapFixture f;
        f.Make();
        const std::string sSwapped = f.sFolder + (*c.szSwapped ? std::string("\\") + c.szSwapped : std::string());
        int nSteps = 0;
        bool bFound = false;
        Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
            if (std::string(szStep) != "marked" || !Same(AsNamed(sPath, f.sFolder), f.sFolder + "\\sub\\p1.jpg") || nSteps++ > 0)
                return;
            bFound = testsupport::HostRename(sSwapped, sSwapped + ".moved", c.bToPictures ? f.sPictures : f.sLetters);
        });
        Zarn::TCacheFolderRemoval Outcome;
        const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
        Zarn::SetRemovalStepHook(nullptr);
        EXPECT_EQ(1, nSteps);
        EXPECT_FALSE(bFound) << "the folder still had the name a swapping program knew";
        EXPECT_TRUE(bAnswer) << ::testing::PrintToString(Outcome.vecProblems);
        std::vector<std::string> vecLeft = TSwapFixture::Names(f.root.Path());
        std::sort(vecLeft.begin(), vecLeft.end());
        EXPECT_EQ((std::vector<std::string>{ "Letters", "Pictures" }), vecLeft);
        f.ExpectUsersFilesWhole();
        f.Clear();
    }
}

// The rename that sets a folder aside goes, under Wine, by the path the server keeps for the
// folder's handle, so a name exchanged with a link at that moment moves the link instead, and the
// server then keeps for the handle the path of the user's folder the link leads to. The removal
// sees by the parent's listing that the new name is not the folder it holds: it renames nothing
// more (a rename back through that handle would move the user's folder), deletes nothing below
// that folder, and names what stands at the new name.
TEST(AccountFilesTest, AFolderExchangedAsItIsSetAsideIsLeftWhole)
{
    const struct
    {
        const char* szName;
        const char* szSwapped;
        const char* szKept; // a file of the client's below it, which stays
        bool bToPictures;
    } cases[] = { { "the cache folder", "", "letter.txt", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        TSwapFixture f;
        f.Make();
        const std::string sSwapped = f.sFolder + (*c.szSwapped ? std::string("\\") + c.szSwapped : std::string());
        bool bSwapped = false;
        std::string sRoom;
        Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
            if (std::string(szStep) == "made")
                sRoom = sPath;
            if (bSwapped || std::string(szStep) != "renaming" || !Same(AsNamed(sPath, f.sFolder), sSwapped))
                return;
            bSwapped = testsupport::HostRename(sPath, sPath + ".moved", c.bToPictures ? f.sPictures : f.sLetters);
        });
        Zarn::TCacheFolderRemoval Outcome;
        const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
        Zarn::SetRemovalStepHook(nullptr);
        EXPECT_TRUE(bSwapped);
        EXPECT_FALSE(bAnswer);
        EXPECT_TRUE(HasProblem(Outcome, sSwapped + " was exchanged for something else while it was being moved to "))
            << ::testing::PrintToString(Outcome.vecProblems);
        EXPECT_EQ("client's", testsupport::ReadFileBytes(sSwapped + ".moved\\" + c.szKept));
        // The only name of the removal's own is the room's, and what stands in it is the link,
        // which the words name.
        ASSERT_FALSE(sRoom.empty());
        const std::string sIn = sRoom.substr(0, sRoom.find_last_of('\\'));
        int nAside = 0;
        for (const std::string& sName : TSwapFixture::Names(sIn))
        {
            if (sName.find(".removing-") == std::string::npos)
                continue;
            ++nAside;
            const std::vector<std::string> vecIn = TSwapFixture::Names(sIn + "\\" + sName);
            ASSERT_EQ(1u, vecIn.size()) << sName;
            const std::string sLink = sIn + "\\" + sName + "\\" + vecIn[0];
            const DWORD dwAttributes = ::GetFileAttributesA(sLink.c_str());
            EXPECT_TRUE(dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) << sLink;
            EXPECT_TRUE(HasProblem(Outcome, sLink + ": what stands there now is not the client's"))
                << ::testing::PrintToString(Outcome.vecProblems);
        }
        EXPECT_EQ(1, nAside);
        f.ExpectUsersFilesWhole();
        testsupport::HostRemove(sRoom);
        f.Clear();
    }
}

// The folder a removal moves a cache folder into lets only this user in: the descriptor the
// system keeps names this user alone (under Wine the host folder's mode is owner-only, so no other
// user lists, passes or writes it). A folder of the name made otherwise, a link, or a name that is
// taken is no room, and what had the name stays as it was.
TEST(AccountFilesTest, ARemovalRoomLetsOnlyThisUserIn)
{
    testsupport::CTempFolder root;
    {
        Zarn::CRemovalRoom Room(root.Path(), "room");
        ASSERT_EQ(Zarn::CRemovalRoom::eReady, Room.State()) << Room.Problem();
        EXPECT_EQ(root / "room", Room.Path());
        std::string sWhy;
        EXPECT_TRUE(Zarn::CRemovalRoom::LetsOnlyThisUserIn(Room.Handle(), &sWhy)) << sWhy;
        // Wine gives the user's entry to the host folder's owner and group alike (its group is
        // the user's own by default), less the umask: no other user passes, and none but the owner
        // writes.
        const std::string sMode = testsupport::HostMode(root / "room");
        ASSERT_EQ(3u, sMode.size()) << sMode;
        EXPECT_EQ('7', sMode[0]) << sMode;
        EXPECT_EQ('0', sMode[2]) << sMode;
        EXPECT_TRUE(sMode[1] == '0' || sMode[1] == '1' || sMode[1] == '4' || sMode[1] == '5') << sMode;
    }
    {
        Zarn::CRemovalRoom Again(root / "room");
        EXPECT_EQ(Zarn::CRemovalRoom::eReady, Again.State()) << Again.Problem();
        EXPECT_TRUE(Again.RemoveIfEmpty());
    }
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(root / "room"));
    ASSERT_TRUE(::CreateDirectoryA((root / "plain").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA((root / "lnk").c_str(), nullptr));
    {
        Zarn::CRemovalRoom Room(root.Path(), "mine");
        ASSERT_EQ(Zarn::CRemovalRoom::eReady, Room.State()) << Room.Problem();
    }
    ASSERT_TRUE(testsupport::HostRename(root / "lnk", root / "lnk.moved", root / "mine"));
    const struct
    {
        const char* szName;
        const char* szPath;
        Zarn::CRemovalRoom::EState eState;
    } opened[] = { { "a folder anyone may enter", "plain", Zarn::CRemovalRoom::eRefused },
                   { "a link to a room", "lnk", Zarn::CRemovalRoom::eRefused },
                   { "nothing", "none", Zarn::CRemovalRoom::eMissing } };
    for (const auto& c : opened)
    {
        SCOPED_TRACE(c.szName);
        Zarn::CRemovalRoom Room(root / c.szPath);
        EXPECT_EQ(c.eState, Room.State()) << Room.Problem();
    }
    Zarn::CRemovalRoom Taken(root.Path(), "plain");
    EXPECT_EQ(Zarn::CRemovalRoom::eRefused, Taken.State());
    EXPECT_TRUE(common::CFileUtil::DirectoryExists(root / "plain"));
    EXPECT_NE('0', testsupport::HostMode(root / "plain").back());
    testsupport::HostRemove(root / "lnk");
}

// A removal that ends half-way (here at its second name, as when its process ends there) leaves
// the cache folder in the folder made for its removal. The next removal of the folder, though the
// folder is gone from its name, finishes it first: nothing of it stays anywhere, and it answers
// true only then. A file of the user's in it brings it back to its name, and is named.
TEST(AccountFilesTest, ARemovalEndedHalfWayIsFinishedByTheNext)
{
    for (const bool bUsersFile : { false, true })
    {
        SCOPED_TRACE(bUsersFile ? "a file of the user's stays" : "only the client's files");
        TSwapFixture f;
        f.Make();
        if (bUsersFile)
        {
            ASSERT_TRUE(testsupport::WriteFileBytes(f.sFolder + "\\mine.txt", "user's"));
        }
        struct TEnded
        {
        };
        int nNames = 0;
        Zarn::SetRemovalStepHook([&](const char* szStep, const std::string&) {
            if (std::string(szStep) == "name" && ++nNames == 2)
                throw TEnded();
        });
        EXPECT_THROW(Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path()), TEnded);
        Zarn::SetRemovalStepHook(nullptr);
        EXPECT_FALSE(common::CFileUtil::DirectoryExists(f.sFolder));

        Zarn::TCacheFolderRemoval Outcome;
        EXPECT_EQ(!bUsersFile, Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome));
        EXPECT_TRUE(Outcome.vecProblems.empty()) << ::testing::PrintToString(Outcome.vecProblems);
        std::vector<std::string> vecLeft = TSwapFixture::Names(f.root.Path());
        std::sort(vecLeft.begin(), vecLeft.end());
        if (bUsersFile)
        {
            EXPECT_EQ((std::vector<std::string>{ "Letters", "Pictures", "quillet" }), vecLeft);
            EXPECT_EQ((std::vector<std::string>{ "mine.txt" }), TSwapFixture::Names(f.sFolder));
            EXPECT_EQ((std::vector<std::string>{ "mine.txt" }), Outcome.vecLeft);
        }
        else
            EXPECT_EQ((std::vector<std::string>{ "Letters", "Pictures" }), vecLeft);
        f.ExpectUsersFilesWhole();
        f.Clear();
    }
}

// On a volume that keeps no access rules no folder keeps others out: the removal goes on where
// others can rename its folders, each given a fresh name in place, and says so.
TEST(AccountFilesTest, AFolderDeletedWithinOtherUsersReachIsSaidToBe)
{
    TSwapFixture f;
    f.Make();
    bool bOpened = false;
    Zarn::SetRemovalStepHook(RoomBesideOnly(f.root.Path(), [&](const char* szStep, const std::string& sPath) {
        if (!bOpened && std::string(szStep) == "made")
            bOpened = testsupport::HostChmod(sPath, "777");
    }));
    Zarn::TCacheFolderRemoval Outcome;
    const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
    Zarn::SetRemovalStepHook(nullptr);
    EXPECT_TRUE(bOpened);
    EXPECT_TRUE(bAnswer) << ::testing::PrintToString(Outcome.vecProblems);
    EXPECT_TRUE(HasProblem(Outcome, f.sFolder + " was deleted where other users can rename it"))
        << ::testing::PrintToString(Outcome.vecProblems);
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(f.sFolder));
    EXPECT_TRUE(TSwapFixture::Names(f.root.Path()) == (std::vector<std::string>{ "Letters", "Pictures" }) ||
                TSwapFixture::Names(f.root.Path()) == (std::vector<std::string>{ "Pictures", "Letters" }))
        << ::testing::PrintToString(TSwapFixture::Names(f.root.Path()));
    f.ExpectUsersFilesWhole();
    f.Clear();
}

// Where the client's own folder is on another volume, the room goes beside the cache folder.
// Another user who can write the folder the cache folder is in takes that room (renames it away,
// or exchanges it with a link to the user's letters) before the cache folder is in it (one exchanged at the very move is AFolderExchangedAsItIsSetAsideIsLeftWhole). Going on without the room would put the removal back in that user's
// reach, at their will: it stops with nothing deleted, says so, and the folder stays whole at
// its name for the next removal, which removes it.
TEST(AccountFilesTest, AFolderWhoseRoomIsTakenIsLeftWholeForTheNextRemoval)
{
    const struct
    {
        const char* szName;
        const char* szStep;
        bool bLink;
    } cases[] = { { "renamed away as it is made", "made", false },
                  { "exchanged with a link as it is made", "made", true },
                  { "renamed away before the move", "renaming", false } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        TSwapFixture f;
        f.Make();
        bool bTaken = false;
        Zarn::SetRemovalStepHook(RoomBesideOnly(f.root.Path(), [&](const char* szStep, const std::string&) {
            if (bTaken || std::string(szStep) != c.szStep)
                return;
            for (const std::string& sName : TSwapFixture::Names(f.root.Path()))
                if (sName.find(".removing-") != std::string::npos)
                    bTaken = testsupport::HostRename(f.root / sName, f.root / "elsewhere",
                                                     c.bLink ? f.sLetters : std::string());
        }));
        Zarn::TCacheFolderRemoval Outcome;
        const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
        Zarn::SetRemovalStepHook(nullptr);
        EXPECT_TRUE(bTaken);
        EXPECT_FALSE(bAnswer);
        EXPECT_TRUE(HasProblem(Outcome, f.sFolder + " was not removed, and nothing in it was deleted: "))
            << ::testing::PrintToString(Outcome.vecProblems);
        EXPECT_FALSE(HasProblem(Outcome, "where other users can rename it")) << ::testing::PrintToString(Outcome.vecProblems);
        for (const char* szName : { "a.txt", "letter.txt", "photo.txt", "sub\\p1.jpg", "sub\\p2.jpg", "zcache.zcf" })
            EXPECT_EQ("client's", testsupport::ReadFileBytes(f.sFolder + "\\" + szName)) << szName;
        f.ExpectUsersFilesWhole();

        Zarn::TCacheFolderRemoval Next;
        EXPECT_TRUE(Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Next))
            << ::testing::PrintToString(Next.vecProblems);
        EXPECT_FALSE(common::CFileUtil::DirectoryExists(f.sFolder));
        f.ExpectUsersFilesWhole();
        testsupport::HostRemove(f.root / "elsewhere");
        f.Clear();
    }
}

// Another user who watches the folder the cache folder is in sees the fresh name a removal makes
// there and exchanges it with a link to the user's letters just before a file's handle closes (the
// moment Wine deletes by path). The removal makes its room in the client's own folder, which
// others cannot write: nothing of it shows in the cache folder's, and there is nothing to
// exchange. Where it can only make it beside the cache folder (the client's folder on another
// volume), the cache folder is by then inside a folder only this user can enter, under a name
// nobody else can read: the link leads to nothing of the user's under that name, and none of the
// user's letters goes.
TEST(AccountFilesTest, AFolderSwappedByTheFreshNameItGotLosesNothingToTheSwap)
{
    for (const bool bBeside : { false, true })
    {
        SCOPED_TRACE(bBeside ? "the room beside the cache folder" : "the room in the client's own folder");
        TSwapFixture f;
        f.Make();
        bool bMarked = false;
        bool bSwapped = false;
        const TStepHook fnSwap = [&](const char* szStep, const std::string& sPath) {
            if (bMarked || std::string(szStep) != "marked" || sPath.find("letter.txt") == std::string::npos)
                return;
            bMarked = true;
            for (const std::string& sName : TSwapFixture::Names(f.root.Path()))
                if (sName.find(".removing-") != std::string::npos)
                    bSwapped = testsupport::HostRename(f.root / sName, f.root / (sName + ".moved"), f.sLetters);
        };
        Zarn::SetRemovalStepHook(bBeside ? RoomBesideOnly(f.root.Path(), fnSwap) : fnSwap);
        Zarn::TCacheFolderRemoval Outcome;
        const bool bAnswer = Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome);
        Zarn::SetRemovalStepHook(nullptr);
        EXPECT_TRUE(bMarked);
        EXPECT_EQ(bBeside, bSwapped);
        if (!bBeside)
        {
            EXPECT_TRUE(bAnswer) << ::testing::PrintToString(Outcome.vecProblems);
            EXPECT_FALSE(common::CFileUtil::DirectoryExists(f.sFolder));
        }
        f.ExpectUsersFilesWhole();
        f.Clear();
    }
}

// Another user may have taken a handle on the cache folder, or on a folder below it, while
// others could write them (here all of them let everyone in), and act through it wherever the
// folder goes: a handle passes no room. Before anything below it is deleted, the cache folder in
// its room and each folder on the way are closed to other users, as the room is (under Wine the
// host folder's bits for others become none, and a handle taken earlier is refused its names
// then): by the first delete in each folder, none lets others in, let alone write.
TEST(AccountFilesTest, FoldersInTheRoomAreClosedToOthersBeforeTheirFilesGo)
{
    TSwapFixture f;
    f.Make();
    ASSERT_TRUE(::CreateDirectoryA((f.sFolder + "\\sub\\deep").c_str(), nullptr));
    ASSERT_TRUE(testsupport::WriteFileBytes(f.sFolder + "\\sub\\deep\\d.jpg", "client's"));
    ASSERT_TRUE(testsupport::WriteFileBytes(f.sFolder + "\\zfootprint.lst",
                                            "a.txt\r\nletter.txt\r\nphoto.txt\r\nsub\\p1.jpg\r\nsub\\p2.jpg\r\n"
                                            "sub\\deep\\d.jpg\r\n"));
    for (const std::string& s : { f.sFolder, f.sFolder + "\\sub", f.sFolder + "\\sub\\deep" })
        ASSERT_TRUE(testsupport::HostChmod(s, "777")) << s;
    const std::vector<std::string> vecWay = { f.sFolder, f.sFolder + "\\sub", f.sFolder + "\\sub\\deep" };
    // At the first delete in each folder: the mode of that folder and of each folder above it.
    std::map<std::string, std::string> mapModes;
    std::set<std::string> setSeen;
    Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
        if (std::string(szStep) != "name")
            return;
        const std::string sGiven = AsNamed(sPath, f.sFolder);
        const std::string sIn = sGiven.substr(0, sGiven.find_last_of('\\'));
        if (!setSeen.insert(Zarn::NormalisePathForCompare(sIn)).second)
            return;
        for (const std::string& sWay : vecWay)
            if (sIn.size() >= sWay.size() && Same(sIn.substr(0, sWay.size()), sWay) &&
                (sIn.size() == sWay.size() || sIn[sWay.size()] == '\\'))
                mapModes[sWay + " at the first delete in " + sIn] = testsupport::HostMode(NowFor(sPath, sWay, f.sFolder));
    });
    Zarn::TCacheFolderRemoval Outcome;
    EXPECT_TRUE(Zarn::RemoveClientCacheFolder(f.sFolder, f.root.Path(), &Outcome))
        << ::testing::PrintToString(Outcome.vecProblems);
    Zarn::SetRemovalStepHook(nullptr);
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(f.sFolder));
    // The cache folder at the first delete in each of the three; "sub" in its own and in "deep";
    // "deep" in its own.
    EXPECT_EQ(6u, mapModes.size()) << ::testing::PrintToString(mapModes);
    for (const auto& Mode : mapModes)
    {
        ASSERT_EQ(3u, Mode.second.size()) << Mode.first << ": " << Mode.second;
        EXPECT_EQ('0', Mode.second[2]) << Mode.first << " lets others in: " << Mode.second;
    }
    f.ExpectUsersFilesWhole();
    f.Clear();
}

// A name that reaches a file by another spelling, or a stream of it, and a file whose folder was
// moved away after its walk, are each refused in words that say what they are, never as a link.
TEST(AccountFilesTest, EachRefusalSaysWhatStandsThere)
{
    TSwapFixture f;
    f.Make();
    ASSERT_TRUE(testsupport::WriteFileBytes(f.sFolder + "\\a rather long letter name.txt", "client's"));
    char szShort[MAX_PATH] = {};
    const DWORD dwShort =
        ::GetShortPathNameA((f.sFolder + "\\a rather long letter name.txt").c_str(), szShort, sizeof szShort);
    ASSERT_TRUE(dwShort > 0 && dwShort < sizeof szShort);
    std::string sShort(szShort, dwShort);
    sShort = sShort.substr(sShort.find_last_of('\\') + 1);
    ASSERT_NE("a rather long letter name.txt", sShort);

    const struct
    {
        const char* szName;
        std::string sName;
        const char* szSays;
    } cases[] = {
        { "a short 8.3 name", sShort, "spelt otherwise" },
        { "letters of another case beyond ASCII", "\xC9t\xC9.txt", "spelt otherwise" },
        { "the file's data stream", "letter.txt::$DATA", "stream" },
    };
    // A file named with non-ASCII letters, reached in the other case.
    ASSERT_TRUE(testsupport::WriteFileBytes(f.sFolder + "\\\xE9t\xE9.txt", "client's"));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.szName);
        const Zarn::CPathBelowFolder Way(f.sFolder, c.sName);
        EXPECT_EQ(Zarn::CPathBelowFolder::eRefused, Way.Result());
        EXPECT_NE(std::string::npos, Way.Problem().find(c.szSays)) << Way.Problem();
        EXPECT_EQ(std::string::npos, Way.Problem().find("is a link")) << Way.Problem();
        std::string sProblem;
        EXPECT_FALSE(Way.DeleteFile(&sProblem));
    }
    EXPECT_EQ("client's", testsupport::ReadFileBytes(f.sFolder + "\\a rather long letter name.txt"));
    EXPECT_EQ("client's", testsupport::ReadFileBytes(f.sFolder + "\\letter.txt"));

    // The folder on the way moved away after the walk: its file is named as one of a moved folder.
    const Zarn::CPathBelowFolder Way(f.sFolder, "sub\\p1.jpg");
    ASSERT_EQ(Zarn::CPathBelowFolder::eReached, Way.Result());
    ASSERT_TRUE(testsupport::HostRename(f.sFolder + "\\sub", f.sFolder + "\\sub.moved"));
    std::string sProblem;
    EXPECT_FALSE(Way.DeleteFile(&sProblem));
    EXPECT_NE(std::string::npos, sProblem.find(" is a file of a folder")) << sProblem;
    EXPECT_EQ(std::string::npos, sProblem.find("is a link")) << sProblem;
    EXPECT_EQ("client's", testsupport::ReadFileBytes(f.sFolder + "\\sub.moved\\p1.jpg"));
    f.Clear();
    testsupport::HostRemove(f.sFolder + "\\sub.moved");
}

// A footprint list of a megabyte of short names costs work by what is in the folder, not by what
// the list names; and the client's files there are acted on up to a bound, past which they stay
// and the outcome says how many. Work is counted by the steps the removal takes.
TEST(AccountFilesTest, CacheFolderRemovalIsBounded)
{
    testsupport::CTempFolder root;
    const std::string sFolder = root / "skein";
    ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
    size_t uNames = 0;
    Zarn::SetRemovalStepHook([&](const char* szStep, const std::string&) {
        if (std::string(szStep) == "name")
            ++uNames;
    });

    // None of the names is there, but for three.
    std::string sList;
    const char acDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (size_t u = 0; sList.size() < Zarn::cuMaxFootprintListBytes - 16; ++u)
    {
        std::string sName;
        for (size_t v = u; v > 0 || sName.empty(); v /= 36)
            sName += acDigits[v % 36];
        sList += sName + "\r\n";
    }
    ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\zfootprint.lst", sList));
    for (const char* szName : { "0", "1", "z" })
        ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + szName, "x"));
    Zarn::TCacheFolderRemoval Outcome;
    EXPECT_TRUE(Zarn::RemoveClientCacheFolder(sFolder, root.Path(), &Outcome));
    EXPECT_LE(uNames, 16u);
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sFolder));

    // More of the client's files than one removal acts on.
    ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
    const size_t cuFiles = Zarn::cuMaxRemovalNames + 100;
    sList.clear();
    for (size_t u = 0; u < cuFiles; ++u)
    {
        const std::string sName = "f" + std::to_string(100000 + u);
        ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\" + sName, "x"));
        sList += sName + "\r\n";
    }
    ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\zfootprint.lst", sList));
    uNames = 0;
    Outcome = Zarn::TCacheFolderRemoval();
    EXPECT_FALSE(Zarn::RemoveClientCacheFolder(sFolder, root.Path(), &Outcome));
    Zarn::SetRemovalStepHook(nullptr);
    EXPECT_LE(uNames, Zarn::cuMaxRemovalNames + 8);
    EXPECT_TRUE(common::CFileUtil::DirectoryExists(sFolder));
    bool bNamed = false;
    for (const std::string& sProblem : Outcome.vecProblems)
        bNamed = bNamed || sProblem.find("were not looked at") != std::string::npos;
    EXPECT_TRUE(bNamed) << ::testing::PrintToString(Outcome.vecProblems);

    // What the bound did not reach stays listed as the client's: the next removal finishes it.
    EXPECT_TRUE(common::CFileUtil::FileExists(sFolder + "\\zfootprint.lst"));
    Outcome = Zarn::TCacheFolderRemoval();
    EXPECT_TRUE(Zarn::RemoveClientCacheFolder(sFolder, root.Path(), &Outcome))
        << ::testing::PrintToString(Outcome.vecProblems) << ::testing::PrintToString(Outcome.vecLeft);
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(sFolder));
}

// A link that leads nowhere keeps the folder it is in; the system lists no such name, and the
// outcome still says what keeps the folder.
TEST(AccountFilesTest, LinkThatLeadsNowhereIsNamed)
{
    testsupport::CTempFolder root;
    for (const char* szLink : { "old-save.sav", "zcache.zcf" })
    {
        SCOPED_TRACE(szLink);
        const std::string sFolder = root / "thrush";
        ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
        ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\zfootprint.lst", "game.exe\r\n"));
        ASSERT_TRUE(testsupport::WriteFileBytes(sFolder + "\\game.exe", "x"));
        ASSERT_TRUE(testsupport::MakeDanglingLink(sFolder + "\\" + szLink, root / "nowhere.txt"));
        Zarn::TCacheFolderRemoval Outcome;
        EXPECT_FALSE(Zarn::RemoveClientCacheFolder(sFolder, root.Path(), &Outcome));
        EXPECT_TRUE(common::CFileUtil::DirectoryExists(sFolder));
        EXPECT_FALSE(common::CFileUtil::FileExists(root / "nowhere.txt"));
        EXPECT_FALSE(Outcome.vecLeft.empty());
        std::string sTold = Zarn::DescribeLeftInFolder(Outcome);
        for (const std::string& sProblem : Outcome.vecProblems)
            sTold += "\n" + sProblem;
        EXPECT_NE(std::string::npos, sTold.find("link")) << sTold;
        testsupport::HostRemove(sFolder);
    }
}

// A file made new below a folder others may write is never made through a link left at its
// name, one that leads nowhere among them: the target is not made, and the problem says why.
TEST(AccountFilesTest, NothingIsMadeThroughALinkThatLeadsNowhere)
{
    testsupport::CTempFolder root;
    const std::string sFolder = root / "plover";
    const std::string sTarget = root / "made-through.bin";
    struct TCase
    {
        const char* szName;
        const char* szSuffix;
        const char* szLink; // below the folder
        bool bReplace;
        bool bMakeFolders;
    };
    const TCase cases[] = {
        { "game.dat", "", "game.dat", true, false },
        { "game.dat", "", "game.dat", false, false },
        { "TavonClients.lst", ".tmp", "TavonClients.lst.tmp", true, false },
        { "bin\\game.dll", "", "bin\\game.dll", true, true },
        { "bin\\game.dll", "", "bin", true, true },
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.szName) + c.szSuffix + " with a link at " + c.szLink);
        ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
        if (std::string(c.szLink).find('\\') != std::string::npos)
        {
            ASSERT_TRUE(::CreateDirectoryA((sFolder + "\\bin").c_str(), nullptr));
        }
        ASSERT_TRUE(testsupport::MakeDanglingLink(sFolder + "\\" + c.szLink, sTarget));
        const Zarn::CPathBelowFolder Way(sFolder, c.szName, false, c.bMakeFolders);
        std::string sProblem;
        const HANDLE hFile = Way.CreateNew(c.szSuffix, &sProblem, c.bReplace);
        if (hFile != INVALID_HANDLE_VALUE)
            ::CloseHandle(hFile);
        EXPECT_EQ(INVALID_HANDLE_VALUE, hFile);
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(sTarget.c_str()));
        EXPECT_NE(std::string::npos, sProblem.find("link")) << sProblem;
        ::DeleteFileA(sTarget.c_str());
        testsupport::HostRemove(sFolder);
    }
}
