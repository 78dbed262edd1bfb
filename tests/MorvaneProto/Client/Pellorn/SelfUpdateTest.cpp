// The self-update against an update server of the tests' own on loopback, installing into a
// client folder whose path holds a blank, with stand-in clients that note when they start.
#include "MorvaneProto/Client/Pellorn/SelfUpdate.h"

#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"
#include "TestUpdateKeys.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>

using namespace pellorntest;

namespace {

const char* const cszOldUninstaller = "uninstaller 1.0";
const char* const cszNewUninstaller = "uninstaller 1.2";

// One client folder with the old client installed.
class CClientFolder
{
public:
    explicit CClientFolder(const std::string& sClient = StandInOld()) : m_sPath(m_temp / "Tavon Client")
    {
        CreateDirectoryA(m_sPath.c_str(), nullptr);
        // What a path cut at its blank would start instead of the client.
        testsupport::WriteFileBytes(m_temp / "Tavon.exe", StandInBroken());
        testsupport::WriteFileBytes(Path("Tavon.exe"), sClient);
        testsupport::WriteFileBytes(Path("Uninstall.exe"), cszOldUninstaller);
    }
    const std::string& Path() const { return m_sPath; }
    std::string Path(const std::string& sName) const { return m_sPath + "\\" + sName; }
    std::string Read(const std::string& sName) const { return testsupport::ReadFileBytes(Path(sName)); }

private:
    testsupport::CTempFolder m_temp;
    std::string m_sPath;
};

Zarn::EUpdateResult RunUpdate(const std::string& sCommandLine, const CClientFolder& folder,
                              CRecordingReporter& reporter, uint32_t uLockWaitMs = 60000)
{
    Zarn::TSelfUpdateSettings settings;
    settings.sCommandLine = sCommandLine;
    settings.sClientFolder = folder.Path();
    settings.vecPublicKey = TestUpdatePublicKey();
    settings.limits.uConnectTimeoutMs = 10000;
    settings.limits.uReceiveTimeoutMs = 10000;
    settings.limits.uWholeDownloadMs = 60000;
    settings.uLockWaitMs = uLockWaitMs;
    Zarn::CWindowsUpdateEnv env(2000, 15000);
    return Zarn::RunSelfUpdate(settings, env, reporter);
}

// The bytes of a literal, its zeros included.
template <size_t N>
std::string Bytes(const char (&ach)[N])
{
    return std::string(ach, N - 1);
}

std::string GoodPackage()
{
    return WriteTestPackage(Version(1, 2, 0, 0), {{"Tavon.exe", StandInNew()}, {"Uninstall.exe", cszNewUninstaller}});
}

} // namespace

TEST(SelfUpdateTest, GoodNewerPackageInstallsAndTheNewClientStarts)
{
    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = GoodPackage();
    server.SetReply(reply);
    CClientFolder folder;
    CRecordingReporter reporter;

    EXPECT_EQ(Zarn::eUpdated, RunUpdate(server.HostAndPort() + " 0", folder, reporter));

    EXPECT_TRUE(reporter.vecShown.empty()) << reporter.vecShown.front();
    EXPECT_TRUE(folder.Read("Tavon.exe") == StandInNew());
    EXPECT_EQ(cszNewUninstaller, folder.Read("Uninstall.exe"));
    EXPECT_TRUE(testsupport::WaitUntil([&] { return folder.Read("started.txt") == "1.2.0.0\r\n"; }))
        << folder.Read("started.txt");
    // No staged file, old copy or journal is left behind; the list names what the update placed.
    EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "TavonUpdate.lst", "Uninstall.exe", "started.txt"}),
              FolderFiles(folder.Path()));
    EXPECT_EQ("Tavon.exe\r\nUninstall.exe\r\n", folder.Read("TavonUpdate.lst"));
    const std::vector<std::string> vecRequests = server.Requests();
    ASSERT_EQ(1u, vecRequests.size());
    EXPECT_EQ(0u, vecRequests[0].find("GET /tavon/update/0/TavonUpdate.tup HTTP/1.1\r\n")) << vecRequests[0];
    EXPECT_NE(std::string::npos, vecRequests[0].find("\r\nHost: " + server.HostAndPort() + "\r\n")) << vecRequests[0];
}

TEST(SelfUpdateTest, RefusedOrFailedUpdatesChangeNothingAndSayWhy)
{
    const std::string sGood = GoodPackage();
    struct TCase
    {
        const char* szName;
        std::function<CUpdateServer::TReply()> fnReply;
        const char* szWhy;
        bool bNewInstalled; // the installed client is the new stand-in (1.2.0.0), not the old one
    };
    auto body = [](const std::string& sBody) {
        CUpdateServer::TReply reply;
        reply.sBody = sBody;
        return reply;
    };
    const TCase aCases[] = {
        {"tampered", [&] { std::string s = sGood; s[s.size() / 2] ^= 0x10; return body(s); },
         "The update package's signature is not valid", false},
        {"signed with another key",
         [&] {
             return body(WritePackage(Version(1, 2, 0, 0), {{"Tavon.exe", StandInNew()}},
                                      UntrustedTestUpdatePrivateKey(), UntrustedTestUpdatePublicKey()));
         },
         "The update package is signed with a key that is not trusted", false},
        {"signed with another key under the trusted key's id",
         [&] {
             return body(WritePackage(Version(1, 2, 0, 0), {{"Tavon.exe", StandInNew()}},
                                      UntrustedTestUpdatePrivateKey(), TestUpdatePublicKey()));
         },
         "The update package's signature is not valid", false},
        // Well-made packages in themselves: only the installed client's version refuses them.
        {"older", [&] { return body(WriteTestPackage(Version(1, 0, 0, 0), {{"Tavon.exe", StandInOld()}})); },
         "The update package's version 1.0.0.0 is not newer than the installed client's 1.2.0.0", true},
        {"equal", [&] { return body(WriteTestPackage(Version(1, 2, 0, 0), {{"Tavon.exe", StandInNew()}})); },
         "The update package's version 1.2.0.0 is not newer than the installed client's 1.2.0.0", true},
        {"cut, its length announced",
         [&] {
             CUpdateServer::TReply reply = body(sGood);
             reply.uCutAfter = sGood.size() / 2;
             return reply;
         },
         "cut short", false},
        {"cut, its end the connection's",
         [&] {
             CUpdateServer::TReply reply = body(sGood);
             reply.bAnnounceLength = false;
             reply.uCutAfter = sGood.size() - 1;
             return reply;
         },
         "The update package is cut short", false},
        // The signature holds; the channel is not the one asked for.
        {"made for another channel",
         [&] {
             return body(WriteTestPackage(Version(1, 2, 0, 0), {{"Tavon.exe", StandInNew()}}, 7));
         },
         "The update package is made for update channel 7, not for channel 0", false},
        // 2^32 more than the body: read into 32 bits it would be the body's own length.
        {"a length past 4 GiB announced",
         [&] {
             CUpdateServer::TReply reply = body(sGood);
             reply.sAnnouncedLength = std::to_string(4294967296ull + sGood.size());
             return reply;
         },
         "The update package is larger than 67108864 bytes", false},
        // 2^64 more than the body: read into 64 bits without a check at each digit it would be
        // the body's own length.
        {"a length of 20 digits, past 2^64, announced",
         [&] {
             CUpdateServer::TReply reply = body(sGood);
             reply.sAnnouncedLength = "18446744073709551616";
             // Added in decimal: the sum does not fit 64 bits.
             size_t uCarry = sGood.size();
             for (size_t u = reply.sAnnouncedLength.size(); u-- > 0 && uCarry != 0; uCarry /= 10)
             {
                 uCarry += static_cast<size_t>(reply.sAnnouncedLength[u] - '0');
                 reply.sAnnouncedLength[u] = static_cast<char>('0' + uCarry % 10);
             }
             return reply;
         },
         "The update package is larger than 67108864 bytes", false},
        {"not there",
         [&] {
             CUpdateServer::TReply reply;
             reply.nStatus = 404;
             return reply;
         },
         "with HTTP status 404", false},
        {"a client whose own version is not the package's",
         [&] { return body(WriteTestPackage(Version(1, 3, 0, 0), {{"Tavon.exe", StandInNew()}})); },
         "The new client's own version is not the package's version 1.3.0.0", false},
        {"a client that fails at its start",
         [&] {
             return body(WriteTestPackage(Version(1, 2, 0, 0),
                                          {{"Tavon.exe", StandInBroken()}, {"Uninstall.exe", cszNewUninstaller}}));
         },
         "The new client did not start: it ended at once with exit code 3", false},
    };
    CUpdateServer server;
    for (const TCase& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        server.SetReply(c.fnReply());
        const std::string sInstalled = c.bNewInstalled ? StandInNew() : StandInOld();
        CClientFolder folder(sInstalled);
        CRecordingReporter reporter;

        EXPECT_EQ(Zarn::eUpdateFailed, RunUpdate(server.HostAndPort() + " 0", folder, reporter));

        ASSERT_EQ(1u, reporter.vecShown.size());
        EXPECT_EQ(0u, reporter.vecShown[0].find("Tavon could not be updated.\n\n")) << reporter.vecShown[0];
        EXPECT_NE(std::string::npos, reporter.vecShown[0].find(c.szWhy)) << reporter.vecShown[0];
        EXPECT_TRUE(folder.Read("Tavon.exe") == sInstalled);
        EXPECT_EQ(cszOldUninstaller, folder.Read("Uninstall.exe"));
        // Nothing but the list of the names an update may have placed (an install that was
        // undone had written it).
        std::vector<std::string> vecFiles = FolderFiles(folder.Path());
        vecFiles.erase(std::remove(vecFiles.begin(), vecFiles.end(), "TavonUpdate.lst"), vecFiles.end());
        EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "Uninstall.exe"}), vecFiles);
        // The client left behind starts.
        EXPECT_EQ(0, RunProgram(folder.Path("Tavon.exe"), folder.Path()));
        EXPECT_EQ(c.bNewInstalled ? "1.2.0.0\r\n" : "1.0.0.0\r\n", folder.Read("started.txt"));
    }
}

// A journal that cannot be read tells nothing of where an update stopped; the copies that an
// update stages and keeps beside the programs do.
TEST(SelfUpdateTest, DamagedJournalIsSetAsideWhenNoCopyIsLeftElseTheRefusalSaysWhatToDo)
{
    const struct
    {
        const char* szName;
        std::string sBytes;
    } aJournals[] = {
        {"cut", "TavonUpdate journal 1\r\nswap\r\n1 Tavon.e"},
        {"empty", ""},
        {"garbage", Bytes("\0\xff\x13TavonUpdate\r\n\0\x80\r\n")},
        {"the client not first", "TavonUpdate journal 1\r\nswap\r\n1 Uninstall.exe\r\n1 Tavon.exe\r\n"},
    };
    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = GoodPackage();
    server.SetReply(reply);
    for (const auto& journal : aJournals)
    {
        for (const char* szLeft : {"", "Tavon.exe.new", "Uninstall.exe.old"})
        {
            SCOPED_TRACE(std::string(journal.szName) + " journal, left: " + szLeft);
            CClientFolder folder;
            testsupport::WriteFileBytes(folder.Path("TavonUpdate.jnl"), journal.sBytes);
            if (*szLeft != '\0')
                testsupport::WriteFileBytes(folder.Path(szLeft), "left by an update");
            const size_t uRequests = server.Requests().size();
            CRecordingReporter reporter;

            const Zarn::EUpdateResult eResult = RunUpdate(server.HostAndPort() + " 0", folder, reporter);

            if (*szLeft == '\0')
            {
                // Set aside, byte for byte, and the update went on.
                EXPECT_EQ(Zarn::eUpdated, eResult);
                EXPECT_TRUE(reporter.vecShown.empty()) << reporter.vecShown.front();
                EXPECT_TRUE(folder.Read("TavonUpdate.jnl.damaged") == journal.sBytes);
                EXPECT_TRUE(folder.Read("Tavon.exe") == StandInNew());
                EXPECT_TRUE(eResult == Zarn::eUpdated &&
                            testsupport::WaitUntil([&] { return folder.Read("started.txt") == "1.2.0.0\r\n"; }));
                EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "TavonUpdate.jnl.damaged", "TavonUpdate.lst",
                                                    "Uninstall.exe", "started.txt"}),
                          FolderFiles(folder.Path()));
                continue;
            }
            // Which set is whole cannot be told: nothing fetched or changed, and the text says
            // what the user can do.
            EXPECT_EQ(Zarn::eUpdateFailed, eResult);
            ASSERT_EQ(1u, reporter.vecShown.size());
            for (const std::string& sPart :
                 {std::string("An earlier update could not be finished or undone: The update journal ") +
                      folder.Path("TavonUpdate.jnl"),
                  ", and the folder " + folder.Path() + " still holds copies that an update left (" + szLeft + ")",
                  std::string("Delete those copies and TavonUpdate.jnl, then start Tavon again: its update then "
                              "puts every program of the new version in place.")})
                EXPECT_NE(std::string::npos, reporter.vecShown[0].find(sPart)) << reporter.vecShown[0];
            EXPECT_EQ(uRequests, server.Requests().size());
            EXPECT_TRUE(folder.Read("TavonUpdate.jnl") == journal.sBytes);
            EXPECT_EQ("left by an update", folder.Read(szLeft));
            EXPECT_TRUE(folder.Read("Tavon.exe") == StandInOld());
            EXPECT_EQ(cszOldUninstaller, folder.Read("Uninstall.exe"));
        }
    }
}

namespace {

// A set of three programs as an update brings them: the client and a library with version
// resources (the stand-in programs serve as both), the uninstaller without.
const char* const cszLibraryName = "Helper.dll";

std::string LibraryOld()
{
    return StandInOld(); // version 1.0.0.0
}

std::string LibraryNew()
{
    return StandInBroken(); // version 1.2.0.0; never started
}

std::string ThreeProgramPackage(const Zarn::TProgramVersion& version = Version(1, 2, 0, 0))
{
    return WriteTestPackage(version, {{"Tavon.exe", StandInNew()},
                                      {"Uninstall.exe", cszNewUninstaller},
                                      {cszLibraryName, LibraryNew()}});
}

// Empty when the folder holds the package's three programs and its new client has started;
// else what is wrong.
std::string NotWholeNew(const CClientFolder& folder)
{
    std::string sProblem;
    if (folder.Read("Tavon.exe") != StandInNew())
        sProblem += " client";
    if (folder.Read("Uninstall.exe") != cszNewUninstaller)
        sProblem += " uninstaller";
    if (folder.Read(cszLibraryName) != LibraryNew())
        sProblem += " library";
    if (!testsupport::WaitUntil([&] { return folder.Read("started.txt") == "1.2.0.0\r\n"; }))
        sProblem += " started: " + folder.Read("started.txt");
    return sProblem;
}

} // namespace

// The installer brings the client and the uninstaller only, so a folder can hold a client at the
// version of the update that the server offers beside other programs that are not: a package of
// that version goes in there, and only there.
TEST(SelfUpdateTest, PackageOfTheClientsOwnVersionPutsRightOnlyAFolderNotWholeAtIt)
{
    const struct
    {
        const char* szName;
        const char* szUninstaller;
        std::string sLibrary; // empty: none
        bool bInstalls;
    } aCases[] = {
        {"a library at 1.0", cszNewUninstaller, LibraryOld(), true},
        {"no library", cszNewUninstaller, "", true},
        {"an uninstaller of other bytes, without a version", cszOldUninstaller, LibraryNew(), true},
        {"every program the package's", cszNewUninstaller, LibraryNew(), false},
        // Another build of the same version is at that version.
        {"a library of other bytes at 1.2", cszNewUninstaller, StandInNew(), false},
    };
    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = ThreeProgramPackage();
    server.SetReply(reply);
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        CClientFolder folder(StandInNew());
        testsupport::WriteFileBytes(folder.Path("Uninstall.exe"), c.szUninstaller);
        if (!c.sLibrary.empty())
            testsupport::WriteFileBytes(folder.Path(cszLibraryName), c.sLibrary);
        CRecordingReporter reporter;

        const Zarn::EUpdateResult eResult = RunUpdate(server.HostAndPort() + " 0", folder, reporter);

        if (c.bInstalls)
        {
            EXPECT_EQ(Zarn::eUpdated, eResult);
            EXPECT_TRUE(reporter.vecShown.empty()) << reporter.vecShown.front();
            EXPECT_EQ("", NotWholeNew(folder));
            continue;
        }
        EXPECT_EQ(Zarn::eUpdateFailed, eResult);
        EXPECT_EQ((std::vector<std::string>{"Tavon could not be updated.\n\nThe update package's version 1.2.0.0 is "
                                            "not newer than the installed client's 1.2.0.0"}),
                  reporter.vecShown);
        EXPECT_EQ(c.szUninstaller, folder.Read("Uninstall.exe"));
        EXPECT_TRUE(folder.Read(cszLibraryName) == c.sLibrary);
        EXPECT_EQ("", folder.Read("started.txt"));
    }

    // An older package stays refused over a folder that is not whole.
    reply.sBody = ThreeProgramPackage(Version(1, 1, 0, 0));
    server.SetReply(reply);
    CClientFolder folder(StandInNew());
    testsupport::WriteFileBytes(folder.Path(cszLibraryName), LibraryOld());
    CRecordingReporter reporter;
    EXPECT_EQ(Zarn::eUpdateFailed, RunUpdate(server.HostAndPort() + " 0", folder, reporter));
    EXPECT_EQ((std::vector<std::string>{"Tavon could not be updated.\n\nThe update package's version 1.1.0.0 is "
                                        "not newer than the installed client's 1.2.0.0"}),
              reporter.vecShown);
    EXPECT_TRUE(folder.Read(cszLibraryName) == LibraryOld());
}

// An update of three programs that stopped with copies left and its journal then damaged: the
// user does what the refusal says (and, in one row, installs Tavon again beforehand, as users
// do), starts Tavon, whose update runs again: every program ends at the new version.
TEST(SelfUpdateTest, DoingWhatTheDamagedJournalRefusalSaysEndsWithOneVersion)
{
    const struct
    {
        const char* szName;
        std::string sClient;
        const char* szUninstaller;
        std::string sLibrary;
        std::vector<std::pair<std::string, std::string>> vecLeft; // copies left: name, bytes
        bool bInstalledAgain; // the installer of the new version run beforehand
    } aCases[] = {
        // The undo put the client and the uninstaller back, and failed on the library held.
        {"undo stopped at the library", StandInOld(), cszOldUninstaller, LibraryNew(),
         {{"Helper.dll.old", LibraryOld()}}, false},
        {"undo stopped at the uninstaller, Tavon installed again", StandInOld(), cszNewUninstaller, LibraryOld(),
         {{"Uninstall.exe.old", cszOldUninstaller}}, true},
        {"swap stopped after the client", StandInNew(), cszOldUninstaller, LibraryOld(),
         {{"Tavon.exe.old", StandInOld()}, {"Helper.dll.new", LibraryNew()}, {"Helper.dll.old", LibraryOld()},
          {"Uninstall.exe.new", cszNewUninstaller}, {"Uninstall.exe.old", cszOldUninstaller}},
         false},
        {"swap stopped before the client, Tavon installed again", StandInOld(), cszOldUninstaller, LibraryOld(),
         {{"Tavon.exe.new", StandInNew()}, {"Helper.dll.new", LibraryNew()}, {"Helper.dll.old", LibraryOld()}},
         true},
    };
    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = ThreeProgramPackage();
    server.SetReply(reply);
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szName);
        CClientFolder folder(c.sClient);
        testsupport::WriteFileBytes(folder.Path("Uninstall.exe"), c.szUninstaller);
        testsupport::WriteFileBytes(folder.Path(cszLibraryName), c.sLibrary);
        for (const auto& left : c.vecLeft)
            testsupport::WriteFileBytes(folder.Path(left.first), left.second);
        testsupport::WriteFileBytes(folder.Path("TavonUpdate.lst"), "Tavon.exe\r\nUninstall.exe\r\nHelper.dll\r\n");
        testsupport::WriteFileBytes(folder.Path("TavonUpdate.jnl"), "TavonUpdate journal 1\r\nsw");
        CRecordingReporter refusal;
        ASSERT_EQ(Zarn::eUpdateFailed, RunUpdate(server.HostAndPort() + " 0", folder, refusal));
        ASSERT_EQ(1u, refusal.vecShown.size());
        const std::string& sText = refusal.vecShown[0];

        // What the text asks for, as a user reads it.
        if (c.bInstalledAgain || sText.find("Install Tavon again") != std::string::npos)
        {
            // The installer of the version the server offers: the client and the uninstaller.
            testsupport::WriteFileBytes(folder.Path("Tavon.exe"), StandInNew());
            testsupport::WriteFileBytes(folder.Path("Uninstall.exe"), cszNewUninstaller);
        }
        const std::string sCopiesHead = "still holds copies that an update left (";
        const size_t uCopies = sText.find(sCopiesHead);
        ASSERT_NE(std::string::npos, uCopies) << sText;
        const size_t uCopiesEnd = sText.find(')', uCopies);
        ASSERT_NE(std::string::npos, uCopiesEnd) << sText;
        std::string sCopies = sText.substr(uCopies + sCopiesHead.size(), uCopiesEnd - uCopies - sCopiesHead.size());
        for (size_t uPos = 0; uPos <= sCopies.size();)
        {
            const size_t uEnd = std::min(sCopies.find(", ", uPos), sCopies.size());
            EXPECT_TRUE(DeleteFileA(folder.Path(sCopies.substr(uPos, uEnd - uPos)).c_str())) << sCopies;
            uPos = uEnd + 2;
        }
        ASSERT_NE(std::string::npos, sText.find("elete those copies and TavonUpdate.jnl")) << sText;
        EXPECT_TRUE(DeleteFileA(folder.Path("TavonUpdate.jnl").c_str()));
        // The client starts its update again.
        CRecordingReporter next;

        EXPECT_EQ(Zarn::eUpdated, RunUpdate(server.HostAndPort() + " 0", folder, next));

        EXPECT_TRUE(next.vecShown.empty()) << next.vecShown.front();
        EXPECT_EQ("", NotWholeNew(folder));
        EXPECT_EQ((std::vector<std::string>{cszLibraryName, "Tavon.exe", "TavonUpdate.lst", "Uninstall.exe",
                                            "started.txt"}),
                  FolderFiles(folder.Path()));
    }
}

// After an undo that failed on a program the update added, with no copy left, a damaged
// journal is set aside: the program stays until the next update, which writes it anew.
TEST(SelfUpdateTest, AddedProgramLeftByAFailedUndoIsWrittenAnewByTheNextUpdate)
{
    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = ThreeProgramPackage();
    server.SetReply(reply);
    CClientFolder folder;
    testsupport::WriteFileBytes(folder.Path(cszLibraryName), StandInNew()); // another build of 1.2
    testsupport::WriteFileBytes(folder.Path("TavonUpdate.lst"), "Tavon.exe\r\nUninstall.exe\r\nHelper.dll\r\n");
    testsupport::WriteFileBytes(folder.Path("TavonUpdate.jnl"), "TavonUpdate journal 1\r\nun");
    CRecordingReporter reporter;

    EXPECT_EQ(Zarn::eUpdated, RunUpdate(server.HostAndPort() + " 0", folder, reporter));

    EXPECT_TRUE(reporter.vecShown.empty()) << reporter.vecShown.front();
    EXPECT_EQ("", NotWholeNew(folder));
    EXPECT_TRUE(folder.Read("TavonUpdate.jnl.damaged") == "TavonUpdate journal 1\r\nun");
}

// Only the uninstaller reads the list: a damaged one does not stop the update, and the names
// that can still be read whole stay in it.
TEST(SelfUpdateTest, DamagedProgramListIsSetAsideAndTheUpdateGoesOn)
{
    const struct
    {
        const char* szName;
        std::string sBytes;
        const char* szNewList;
    } aLists[] = {
        {"cut", "Tavon.exe\r\nHelper.dll\r\nUninst", "Tavon.exe\r\nHelper.dll\r\nUninstall.exe\r\n"},
        {"garbage", Bytes("\0\xfe..\\Evil.exe\r\nHelper.dll\r\n\x01"), "Helper.dll\r\nTavon.exe\r\nUninstall.exe\r\n"},
    };
    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = GoodPackage();
    server.SetReply(reply);
    for (const auto& list : aLists)
    {
        SCOPED_TRACE(list.szName);
        CClientFolder folder;
        testsupport::WriteFileBytes(folder.Path("TavonUpdate.lst"), list.sBytes);
        CRecordingReporter reporter;

        EXPECT_EQ(Zarn::eUpdated, RunUpdate(server.HostAndPort() + " 0", folder, reporter));

        EXPECT_TRUE(reporter.vecShown.empty()) << reporter.vecShown.front();
        EXPECT_TRUE(folder.Read("Tavon.exe") == StandInNew());
        EXPECT_EQ(list.szNewList, folder.Read("TavonUpdate.lst"));
        EXPECT_TRUE(folder.Read("TavonUpdate.lst.damaged") == list.sBytes);
    }
}

TEST(SelfUpdateTest, ServerThatStallsIsGivenUpOnAfterTheReceiveTimeOut)
{
    const std::string sGood = GoodPackage();
    CUpdateServer server;
    for (bool bSilent : {false, true})
    {
        SCOPED_TRACE(bSilent ? "no answer" : "a part of the package, then nothing");
        CUpdateServer::TReply reply;
        reply.sBody = sGood;
        reply.uCutAfter = 1000;
        reply.bStallAfterCut = !bSilent;
        reply.bSilent = bSilent;
        server.SetReply(reply);
        CClientFolder folder;
        CRecordingReporter reporter;
        Zarn::TSelfUpdateSettings settings;
        settings.sCommandLine = server.HostAndPort() + " 0";
        settings.sClientFolder = folder.Path();
        settings.vecPublicKey = TestUpdatePublicKey();
        settings.limits.uReceiveTimeoutMs = 1000;
        Zarn::CWindowsUpdateEnv env(2000, 15000);
        const DWORD dwStart = GetTickCount();

        EXPECT_EQ(Zarn::eUpdateFailed, Zarn::RunSelfUpdate(settings, env, reporter));

        // The server would keep still for 20 s.
        EXPECT_LT(GetTickCount() - dwStart, 15000u);
        ASSERT_EQ(1u, reporter.vecShown.size());
        EXPECT_NE(std::string::npos,
                  reporter.vecShown[0].find(bSilent ? "The update package could not be fetched from"
                                                    : "The download of the update package broke off after"))
            << reporter.vecShown[0];
        EXPECT_TRUE(folder.Read("Tavon.exe") == StandInOld());
        EXPECT_EQ((std::vector<std::string>{"Tavon.exe", "Uninstall.exe"}), FolderFiles(folder.Path()));
    }
}

TEST(SelfUpdateTest, SecondUpdateOfAFolderWaitsForTheFirst)
{
    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = GoodPackage();
    server.SetReply(reply);
    CClientFolder folder;

    // Another thread plays the first update: it holds the lock until told to let go (bounded).
    HANDLE hHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hLetGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread first([&] {
        HANDLE hMutex = CreateMutexA(nullptr, TRUE, Zarn::UpdateLockName(folder.Path()).c_str());
        SetEvent(hHeld);
        WaitForSingleObject(hLetGo, 30000);
        ReleaseMutex(hMutex);
        CloseHandle(hMutex);
    });
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hHeld, 30000));

    // Held for longer than the wait: refused, nothing fetched or changed.
    CRecordingReporter refused;
    EXPECT_EQ(Zarn::eUpdateFailed, RunUpdate(server.HostAndPort() + " 0", folder, refused, 300));
    EXPECT_EQ(1u, refused.vecShown.size());
    if (!refused.vecShown.empty())
    {
        EXPECT_NE(std::string::npos, refused.vecShown[0].find("Another update of " + folder.Path() + " is still running"))
            << refused.vecShown[0];
    }
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(folder.Read("Tavon.exe") == StandInOld());

    // Let go while the second waits: it goes on. (Should the second start waiting only after
    // the first let go, it goes on all the same; the pause only makes the wait likely.)
    std::thread letGo([&] {
        Sleep(300);
        SetEvent(hLetGo);
    });
    CRecordingReporter waited;
    EXPECT_EQ(Zarn::eUpdated, RunUpdate(server.HostAndPort() + " 0", folder, waited, 30000));
    letGo.join();
    first.join();
    CloseHandle(hHeld);
    CloseHandle(hLetGo);
    EXPECT_TRUE(folder.Read("Tavon.exe") == StandInNew());
}

namespace {

// Other spellings of a folder's path that Windows (or Wine) gives for the same folder: its short
// name, the long-path prefix, a "." step and, under Wine, the drive that shows the whole Unix
// file system.
std::vector<std::string> OtherSpellings(const std::string& sFolder)
{
    std::vector<std::string> vecSpellings;
    char szShort[MAX_PATH] = "";
    const DWORD dwShort = GetShortPathNameA(sFolder.c_str(), szShort, MAX_PATH);
    if (dwShort > 0 && dwShort < MAX_PATH)
        vecSpellings.push_back(szShort);
    vecSpellings.push_back("\\\\?\\" + sFolder);
    const size_t uLast = sFolder.find_last_of('\\');
    vecSpellings.push_back(sFolder.substr(0, uLast) + "\\." + sFolder.substr(uLast));
    typedef char*(CDECL * TUnixName)(const WCHAR*);
    const TUnixName pfnUnixName =
        reinterpret_cast<TUnixName>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (pfnUnixName != nullptr)
    {
        const std::wstring wsFolder(sFolder.begin(), sFolder.end());
        char* pszUnix = pfnUnixName(wsFolder.c_str());
        if (pszUnix != nullptr)
        {
            std::string sOnZ = std::string("Z:") + pszUnix;
            std::replace(sOnZ.begin(), sOnZ.end(), '/', '\\');
            vecSpellings.push_back(sOnZ);
            HeapFree(GetProcessHeap(), 0, pszUnix);
        }
    }
    vecSpellings.erase(std::remove(vecSpellings.begin(), vecSpellings.end(), sFolder), vecSpellings.end());
    return vecSpellings;
}

} // namespace

// An update started through another path to the same folder is the same folder's update.
TEST(SelfUpdateTest, OneFolderByAnotherSpellingWaitsForTheUpdateThatHoldsIt)
{
    CUpdateServer server;
    CUpdateServer::TReply reply;
    reply.sBody = GoodPackage();
    server.SetReply(reply);
    CClientFolder folder;
    const std::vector<std::string> vecSpellings = OtherSpellings(folder.Path());
    // The short name, the prefix and the "." step at least (a volume without short names gives
    // none).
    EXPECT_GE(vecSpellings.size(), 2u);

    // Another thread plays the first update, through the folder's own spelling.
    HANDLE hHeld = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE hLetGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> bHeld(false);
    std::thread first([&] {
        try
        {
            Zarn::CUpdateLock lock(folder.Path(), 0);
            bHeld = true;
            SetEvent(hHeld);
            WaitForSingleObject(hLetGo, 30000);
        }
        catch (const std::exception&)
        {
            SetEvent(hHeld);
        }
    });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hHeld, 30000));
    EXPECT_TRUE(bHeld);
    for (const std::string& sSpelling : bHeld ? vecSpellings : std::vector<std::string>())
    {
        SCOPED_TRACE(sSpelling);
        // The spelling reaches the folder. (No assertion ends the test here: the thread that
        // holds the lock must be let go first.)
        EXPECT_EQ(cszOldUninstaller, testsupport::ReadFileBytes(sSpelling + "\\Uninstall.exe"));
        Zarn::TSelfUpdateSettings settings;
        settings.sCommandLine = server.HostAndPort() + " 0";
        settings.sClientFolder = sSpelling;
        settings.vecPublicKey = TestUpdatePublicKey();
        settings.uLockWaitMs = 300;
        Zarn::CWindowsUpdateEnv env(2000, 15000);
        CRecordingReporter reporter;

        EXPECT_EQ(Zarn::eUpdateFailed, Zarn::RunSelfUpdate(settings, env, reporter));

        EXPECT_EQ((std::vector<std::string>{"Tavon could not be updated.\n\nAnother update of " + sSpelling +
                                            " is still running"}),
                  reporter.vecShown);
        EXPECT_TRUE(server.Requests().empty());
        EXPECT_TRUE(folder.Read("Tavon.exe") == StandInOld());
        EXPECT_EQ(Zarn::UpdateLockName(folder.Path()), Zarn::UpdateLockName(sSpelling));
    }
    SetEvent(hLetGo);
    first.join();
    CloseHandle(hHeld);
    CloseHandle(hLetGo);

    // Another folder is another lock.
    CClientFolder other;
    EXPECT_NE(Zarn::UpdateLockName(folder.Path()), Zarn::UpdateLockName(other.Path()));
}

// The lock's name is shared by clients and updaters of every version: the volume's serial number
// and the folder's file index in hexadecimal, as the system gives them. A folder that is not
// there has no lock, and says so.
TEST(SelfUpdateTest, LockNameIsTheFoldersVolumeSerialAndFileIndex)
{
    CClientFolder folder;
    HANDLE hFolder = CreateFileA(folder.Path().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFolder);
    BY_HANDLE_FILE_INFORMATION info = {};
    EXPECT_TRUE(GetFileInformationByHandle(hFolder, &info));
    CloseHandle(hFolder);
    char szExpected[64];
    snprintf(szExpected, sizeof szExpected, "TavonUpdate_%08lx_%08lx%08lx",
             static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
             static_cast<unsigned long>(info.nFileIndexLow));
    EXPECT_EQ(szExpected, Zarn::UpdateLockName(folder.Path()));

    const std::string sGone = folder.Path() + "\\gone";
    try
    {
        Zarn::UpdateLockName(sGone);
        ADD_FAILURE() << "a lock name for a folder that is not there";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(0u, std::string(e.what()).find("The folder " + sGone + " cannot be opened")) << e.what();
    }
}

TEST(SelfUpdateTest, EmptyCommandLineSaysSoAndFetchesNothing)
{
    CUpdateServer server;
    for (const char* szLine : {"", "  \t "})
    {
        CClientFolder folder;
        CRecordingReporter reporter;
        EXPECT_EQ(Zarn::eBadCommandLine, RunUpdate(szLine, folder, reporter));
        EXPECT_EQ(std::vector<std::string>{"Null command line passed to AutoUpdater"}, reporter.vecShown);
    }
    EXPECT_TRUE(server.Requests().empty());
}

TEST(SelfUpdateTest, CommandLineNamesHostPortAndChannel)
{
    struct TCase
    {
        const char* szLine;
        const char* szHost; // null: refused
        uint16_t u16Port;
        const char* szPathOrWhy;
    };
    const TCase aCases[] = {
        {"updates.tavon.test 0", "updates.tavon.test", 80, "/tavon/update/0/TavonUpdate.tup"},
        {"  127.0.0.1:8080\t7 ", "127.0.0.1", 8080, "/tavon/update/7/TavonUpdate.tup"},
        {"updates.tavon.test", "updates.tavon.test", 80, "/tavon/update/0/TavonUpdate.tup"},
        {"host:65535 4294967295", "host", 65535, "/tavon/update/4294967295/TavonUpdate.tup"},
        {"", nullptr, 0, "Null command line passed to AutoUpdater"},
        {"host:0 0", nullptr, 0, "Bad update host passed to AutoUpdater: host:0"},
        {"host:65536 0", nullptr, 0, "Bad update host passed to AutoUpdater: host:65536"},
        {"host:80x 0", nullptr, 0, "Bad update host passed to AutoUpdater: host:80x"},
        {"host: 0", nullptr, 0, "Bad update host passed to AutoUpdater: host:"},
        {"ho/st 0", nullptr, 0, "Bad update host passed to AutoUpdater: ho/st"},
        {"-host 0", nullptr, 0, "Bad update host passed to AutoUpdater: -host"},
        {"\"host\" 0", nullptr, 0, "Bad update host passed to AutoUpdater: \"host\""},
        {"host x", nullptr, 0, "Bad update channel passed to AutoUpdater: x"},
        {"host 4294967296", nullptr, 0, "Bad update channel passed to AutoUpdater: 4294967296"},
        {"host 0 more", nullptr, 0, "Bad command line passed to AutoUpdater: host 0 more"},
    };
    for (const TCase& c : aCases)
    {
        Zarn::TUpdateSource source;
        std::string sWhy;
        const bool bRead = Zarn::ParseUpdateCommandLine(c.szLine, source, sWhy);
        EXPECT_EQ(c.szHost != nullptr, bRead) << c.szLine;
        if (c.szHost != nullptr)
        {
            EXPECT_EQ(c.szHost, source.sHost) << c.szLine;
            EXPECT_EQ(c.u16Port, source.u16Port) << c.szLine;
            EXPECT_EQ(c.szPathOrWhy, source.sPath) << c.szLine;
        }
        else
            EXPECT_EQ(c.szPathOrWhy, sWhy) << c.szLine;
    }
}
