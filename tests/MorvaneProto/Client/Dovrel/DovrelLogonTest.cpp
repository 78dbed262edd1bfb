// The second half of start-up against the peer with the real facade: the logon dialog until a
// logon succeeds, the kept passphrase of the most recent user at the next start, the clock
// warning after a typed logon, a new account (licence, wizard, creation, logon), and what
// follows the logon: the main window, "/convert" and launch mode.
#include "MorvaneProto/Client/Dovrel/DovrelStartupTestSupport.h"

#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"
#include "MorvaneProto/Client/Dovrel/TitledDialog.h"
#include "Peer/PeerAccounts.h"
#include "Support/DialogWatch.h"
#include "Support/RecordBuilders.h"
#include "Support/WindowDriver.h"

#include "Framework/PropertySheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

using namespace testsupport;
using namespace dovreltest;

namespace {

const char* const cszUser = "amelia.quist";
const char* const cszPassphrase = "tide-43";
const char* const cszWrongLogon = "Login failed. This account does not exist, or the password is incorrect.";

// A 16 x 16 icon file of one colour, 32 bits a pixel.
std::string PlainIcon()
{
    std::string sIcon;
    auto Put16 = [&](uint16_t u) { sIcon += static_cast<char>(u & 0xFF); sIcon += static_cast<char>(u >> 8); };
    auto Put32 = [&](uint32_t u) { Put16(static_cast<uint16_t>(u & 0xFFFF)); Put16(static_cast<uint16_t>(u >> 16)); };
    const uint32_t uImageSize = 40 + 16 * 16 * 4 + 16 * 4;
    Put16(0); Put16(1); Put16(1);                       // header: reserved, icon, one image
    sIcon += '\x10'; sIcon += '\x10'; sIcon += '\0'; sIcon += '\0';  // 16 x 16, no palette
    Put16(1); Put16(32); Put32(uImageSize); Put32(22);  // planes, bits, size, offset
    Put32(40); Put32(16); Put32(32); Put16(1); Put16(32); // the image's header (height doubled)
    Put32(0); Put32(16 * 16 * 4); Put32(0); Put32(0); Put32(0); Put32(0);
    for (int n = 0; n < 16 * 16; ++n)
        Put32(0xFF3060A0u);
    sIcon.append(16 * 4, '\0');                       // the AND mask: all shown
    return sIcon;
}

// The sample catalogue; its icons are stand-in bytes, and the client makes real icons of them.
recordbuilders::SContentDescription SampleCatalogue()
{
    recordbuilders::SContentDescription catalogue = recordbuilders::SampleContentDescription();
    for (recordbuilders::SApp& app : catalogue.vecApps)
        for (auto& icon : app.vecIcons)
            icon.second = PlainIcon();
    return catalogue;
}

// A peer with one account and a catalogue, and a cache root the picker will choose.
class CLogonEnvironment : public CStartupEnvironment
{
public:
    CLogonEnvironment() : CStartupEnvironment("", eServer)
    {
        tavonpeer::WithAccounts(Peer(), [&](tavonpeer::SAccountStore& store) { store.AddAccount(cszUser, cszPassphrase); });
        Serve(SampleCatalogue());
        ::CreateDirectoryA(Root().c_str(), nullptr);
    }
    std::string Root() const { return Temp() / "root"; }
    void Serve(const recordbuilders::SContentDescription& catalogue)
    {
        const std::string sCatalogue = recordbuilders::BuildContentDescriptionRecord(catalogue);
        tavonpeer::WithAccounts(Peer(), [&](tavonpeer::SAccountStore& store) {
            store.vecBlob.assign(sCatalogue.begin(), sCatalogue.end());
            store.vecBlobDigest.assign(20, 0xEE);
        });
    }

    SStartupScript Script(std::initializer_list<SLogonAnswer> answers) const
    {
        SStartupScript script;
        script.bAccount = true;
        script.sPick = Root();
        script.lLogonAnswers = answers;
        return script;
    }
};

SWizardAnswer Finish(const std::string& sEmail, const std::string& sPassword)
{
    SWizardAnswer answer;
    answer.nResult = ID_WIZFINISH;
    answer.sEmail = sEmail;
    answer.sPassword = sPassword;
    return answer;
}

const SWizardAnswer c_WizardCancelled = SWizardAnswer();

std::string StepsText(const std::vector<std::string>& vecSteps)
{
    std::string sText;
    for (const std::string& sStep : vecSteps)
        sText += "[" + sStep + "]";
    return sText;
}

SLogonAnswer Answer(int nResult, const std::string& sUser = "", const std::string& sPassphrase = "",
                    bool bRemember = false)
{
    SLogonAnswer answer;
    answer.nResult = nResult;
    answer.sUser = sUser;
    answer.sPassphrase = sPassphrase;
    answer.bRemember = bRemember;
    return answer;
}

// A file's bytes and the times of its making and last write: a file written again, even with
// the same bytes, or replaced by a new one, differs.
struct FileWrite
{
    bool bFound = false;
    std::string sBytes;
    uint64_t u64Created = 0;
    uint64_t u64Written = 0;
    bool operator==(const FileWrite& other) const
    {
        return bFound == other.bFound && sBytes == other.sBytes && u64Created == other.u64Created &&
               u64Written == other.u64Written;
    }
};

FileWrite LastWrite(const std::string& sPath)
{
    FileWrite write;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(sPath.c_str(), GetFileExInfoStandard, &data))
        return write;
    write.bFound = true;
    write.sBytes = testsupport::ReadFileBytes(sPath);
    write.u64Created = (static_cast<uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
    write.u64Written = (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
    return write;
}

// The boxes a run showed, for a failure's message.
std::string Boxes(const SStartupResult& result)
{
    std::string sText;
    for (const SBox& box : result.vecBoxes)
        sText += "[box " + std::to_string(box.uStyle) + "] " + box.sText + "\n";
    return sText;
}

} // namespace

TEST(DovrelLogonTest, DialogUntilLogonThenTheKeptPassphrase)
{
    CLogonEnvironment env;

    // First start: nobody recent, so the dialog; a wrong passphrase is shown and asked again.
    SStartupResult first = env.RunStartup(env.Script(
        { Answer(IDOK, cszUser, "wrong"), Answer(IDOK, cszUser, cszPassphrase, true) }));
    EXPECT_TRUE(first.bInitInstance) << Boxes(first);
    ASSERT_EQ(2u, first.vecLogonDialogs.size()) << Boxes(first);
    EXPECT_TRUE(first.vecLogonDialogs[0].first.empty());
    EXPECT_TRUE(first.vecLogonDialogs[0].second);
    // The name went to the front of the list before the logon was tried.
    EXPECT_EQ(std::list<std::string>{ cszUser }, first.vecLogonDialogs[1].first);
    ASSERT_EQ(1u, first.vecBoxes.size());
    EXPECT_EQ(cszWrongLogon, first.vecBoxes[0].sText);
    EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), first.vecBoxes[0].uStyle);
    EXPECT_EQ(std::list<std::string>{ cszUser }, first.lRecentUsers);
    ASSERT_EQ(1u, first.vecPickerCalls.size());

    // Next start: the most recent user with the kept passphrase, no dialog, no picker. It sets
    // only what the file holds already (the recent user among it): the file is not written.
    const std::string sRegistry = env.ClientFolder() + "\\ClientRegistry.blob";
    const FileWrite before = LastWrite(sRegistry);
    SStartupResult second = env.RunStartup(env.Script({}));
    EXPECT_TRUE(second.bInitInstance);
    EXPECT_EQ(0u, second.nLogonDialogs);
    EXPECT_TRUE(second.vecBoxes.empty());
    EXPECT_TRUE(second.vecPickerCalls.empty());
    EXPECT_TRUE(before.bFound);
    EXPECT_TRUE(before == LastWrite(sRegistry)) << "the start wrote the registry file";
}

// The recent users cannot be written (the shared registry file refuses every write): the
// failure is shown and the dialog comes again, as for a logon that fails.
TEST(DovrelLogonTest, RecentUsersThatCannotBeWrittenShowTheErrorAndTheDialogAgain)
{
    CLogonEnvironment env;
    SLogonAnswer blocked = Answer(IDOK, cszUser, cszPassphrase, true);
    blocked.bRegistryUnwritable = true;
    const SStartupResult result =
        env.RunStartup(env.Script({ blocked, Answer(IDOK, cszUser, cszPassphrase, true) }));
    EXPECT_TRUE(result.bInitInstance) << Boxes(result);
    ASSERT_EQ(2u, result.vecLogonDialogs.size()) << Boxes(result);
    ASSERT_EQ(1u, result.vecBoxes.size()) << Boxes(result);
    EXPECT_EQ("Unable to flush the data to disk", result.vecBoxes[0].sText);
    EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), result.vecBoxes[0].uStyle);
    EXPECT_EQ(cszUser, result.sLoggedOnUser);
    EXPECT_EQ(std::list<std::string>{ cszUser }, result.lRecentUsers);
    EXPECT_TRUE(result.vecFailedChecks.empty());
}

// After the logon the main window is made: hidden with "/background", on "My Games" with
// "/convert"; a user who holds nothing sees the Subscriptions page first.
TEST(DovrelLogonTest, LogonMakesTheMainWindow)
{
    CLogonEnvironment env;
    SStartupScript firstScript = env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) });
    firstScript.bRealSheet = true;
    SStartupResult first = env.RunStartup(firstScript);
    ASSERT_TRUE(first.bInitInstance) << Boxes(first);
    EXPECT_TRUE(first.bMainWindowVisible);
    EXPECT_EQ(1, first.nMainWindowPage);
    const struct
    {
        const char* szArgs;
        bool bVisible;
        int nPage;
    } aCases[] = { { "/background", false, 1 }, { "/convert", true, 0 } };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szArgs);
        SStartupScript script = env.Script({});
        script.sArgs = c.szArgs;
        script.bRealSheet = true;
        const SStartupResult result = env.RunStartup(script);
        EXPECT_TRUE(result.bInitInstance) << Boxes(result);
        EXPECT_EQ(c.bVisible, result.bMainWindowVisible);
        EXPECT_EQ(c.nPage, result.nMainWindowPage);
        EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
    }
}

TEST(DovrelLogonTest, ExitFromTheDialogEndsStartUpAndNewAccountIsOfferedOnlyWithTheWindow)
{
    CLogonEnvironment env;
    const struct
    {
        const char* szArgs;
        int nAnswer;
        bool bNewAccountOffered;
    } aCases[] = {
        { "", IDCANCEL, true },
        // Launch mode: "New Acct" is off.
        { "/background 0 0", IDCANCEL, false },
        // A new account asked for, its licence declined.
        { "", 1108, true },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(std::string(c.szArgs) + " answer " + std::to_string(c.nAnswer));
        SStartupScript script = env.Script({ Answer(c.nAnswer) });
        script.sArgs = c.szArgs;
        const SStartupResult result = env.RunStartup(script);
        EXPECT_FALSE(result.bInitInstance);
        ASSERT_EQ(1u, result.vecLogonDialogs.size()) << Boxes(result);
        EXPECT_EQ(c.bNewAccountOffered, result.vecLogonDialogs[0].second);
        EXPECT_TRUE(result.vecBoxes.empty());
    }
}

TEST(DovrelLogonTest, TypedLogonWarnsOfAClockBeyondHalfTheSkew)
{
    const int64_t i64Tolerance = 10LL * 60 * 1000000;
    const struct
    {
        int64_t i64ServerAhead;
        const char* szWarning; // null: none
    } aCases[] = {
        { 0, nullptr },
        { 4LL * 60 * 1000000, nullptr },
        // The machine's clock is behind the server's: it should go forward.
        { 6LL * 60 * 1000000 + 30000000, "forward by 6 minutes." },
        // Ahead of the server: back.
        { -(7LL * 60 * 1000000 + 30000000), "back by 7 minutes." },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.i64ServerAhead);
        CLogonEnvironment env;
        tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
            store.logon.i64Tolerance = i64Tolerance;
            store.logon.i64ServerClockOffset = c.i64ServerAhead;
        });
        const SStartupResult result = env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase) }));
        EXPECT_TRUE(result.bInitInstance) << Boxes(result);
        if (!c.szWarning)
        {
            EXPECT_TRUE(result.vecBoxes.empty());
            continue;
        }
        ASSERT_EQ(1u, result.vecBoxes.size());
        EXPECT_EQ(std::string("This machine's clock is out of synchronization with the server.\n"
                              "To avoid potential login failures, adjust this machine's clock ") +
                      c.szWarning,
                  result.vecBoxes[0].sText);
        EXPECT_EQ(static_cast<uint32_t>(MB_ICONINFORMATION), result.vecBoxes[0].uStyle);
    }
}

TEST(DovrelLogonTest, NewAccountIsLicenceWizardCreationAndLogonWithoutAClockWarning)
{
    const char* const cszNewUser = "cora.vell@larkfield.example";
    const struct
    {
        const char* szWhat;
        int nEula;
        std::list<SWizardAnswer> lWizard;
        bool bCreated;
        std::vector<std::string> vecSteps;
    } aCases[] = {
        { "created", IDOK, { Finish(cszNewUser, "tide-43x") }, true, { "eula", "wizard 0", "run-at-log-on", "sheet" } },
        { "licence declined", IDCANCEL, { Finish(cszNewUser, "tide-43x") }, false, { "eula" } },
        { "wizard cancelled", IDOK, { c_WizardCancelled }, false, { "eula", "wizard 0" } },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CLogonEnvironment env;
        // Beyond half the skew: a typed logon would warn.
        tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
            store.logon.i64Tolerance = 10LL * 60 * 1000000;
            store.logon.i64ServerClockOffset = 8LL * 60 * 1000000;
        });
        SStartupScript script = env.Script({ Answer(1108) });
        script.nEulaAnswer = c.nEula;
        script.lWizardAnswers = c.lWizard;
        const SStartupResult result = env.RunStartup(script);
        EXPECT_EQ(c.bCreated, result.bInitInstance) << Boxes(result);
        EXPECT_EQ(c.vecSteps, result.vecSteps) << StepsText(result.vecSteps) << Boxes(result);
        EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
        EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);
        bool bSeen = false;
        std::string sCreated;
        tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
            bSeen = store.lastCreated.bSeen;
            sCreated = store.lastCreated.sAccountName;
        });
        EXPECT_EQ(c.bCreated, bSeen);
        if (c.bCreated)
        {
            EXPECT_EQ(cszNewUser, sCreated);
            EXPECT_EQ(cszNewUser, result.sLoggedOnUser);
            EXPECT_EQ(std::list<std::string>{ cszNewUser }, result.lRecentUsers);
        }
        else
        {
            EXPECT_EQ("", result.sLoggedOnUser);
        }
    }
}

TEST(DovrelLogonTest, RefusedAccountShowsWhyAndTheSameWizardRunsAgain)
{
    const char* const cszNewUser = "bram.okoro@larkfield.example";
    const char* const cszRefused =
        "Account could not be created because the account information entered\nwas not accepted.  Consider the "
        "following items:\n\nIf account already exists, logon instead.";
    const struct
    {
        const char* szWhat;
        void (*fnPeer)(tavonpeer::SAccountStore&);
        const char* szBox; // null: the exception's text, whatever it is
    } aCases[] = {
        // The name is taken: the server answers no.
        { "refused", [](tavonpeer::SAccountStore&) {}, cszRefused },
        // The server's key does not check out: the creation throws.
        { "thrown", [](tavonpeer::SAccountStore& store) { store.bBadKeySignature = true; }, nullptr },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CLogonEnvironment env;
        tavonpeer::WithAccounts(env.Peer(), c.fnPeer);
        SStartupScript script = env.Script({ Answer(1108) });
        script.nEulaAnswer = IDOK;
        script.lWizardAnswers = { Finish(cszUser, "another-1"), c_WizardCancelled };
        const SStartupResult result = env.RunStartup(script);
        EXPECT_FALSE(result.bInitInstance);
        const std::vector<std::string> vecSteps = { "eula", "wizard 0", "box", "wizard 0" };
        EXPECT_EQ(vecSteps, result.vecSteps) << StepsText(result.vecSteps);
        ASSERT_EQ(1u, result.vecBoxes.size());
        EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), result.vecBoxes[0].uStyle);
        if (c.szBox)
        {
            EXPECT_EQ(c.szBox, result.vecBoxes[0].sText);
        }
        else
        {
            EXPECT_FALSE(result.vecBoxes[0].sText.empty());
        }
        EXPECT_EQ("", result.sLoggedOnUser);
    }

    // A second try with another name is created and logged on.
    CLogonEnvironment env;
    SStartupScript script = env.Script({ Answer(1108) });
    script.nEulaAnswer = IDOK;
    script.lWizardAnswers = { Finish(cszUser, "another-1"), Finish(cszNewUser, "another-1") };
    const SStartupResult result = env.RunStartup(script);
    EXPECT_TRUE(result.bInitInstance) << Boxes(result);
    const std::vector<std::string> vecSteps = { "eula", "wizard 0", "box", "wizard 0", "run-at-log-on", "sheet" };
    EXPECT_EQ(vecSteps, result.vecSteps) << StepsText(result.vecSteps);
    EXPECT_EQ(cszNewUser, result.sLoggedOnUser);
}

TEST(DovrelLogonTest, CreatedAccountWhoseLogonFailsEndsStartUpWithTheReason)
{
    CLogonEnvironment env;
    // Every record the logon hands over is cut short.
    tavonpeer::WithAccounts(env.Peer(), [](tavonpeer::SAccountStore& store) { store.logon.u32RecordSize = 12; });
    SStartupScript script = env.Script({ Answer(1108) });
    script.nEulaAnswer = IDOK;
    script.lWizardAnswers = { Finish("cora.vell@larkfield.example", "tide-43x") };
    const SStartupResult result = env.RunStartup(script);
    EXPECT_FALSE(result.bInitInstance);
    ASSERT_EQ(1u, result.vecBoxes.size());
    const std::string sStart = "Account was successfully created, but you could not be logged in due to the "
                               "following: \n\n";
    EXPECT_EQ(sStart, result.vecBoxes[0].sText.substr(0, sStart.size()));
    EXPECT_GT(result.vecBoxes[0].sText.size(), sStart.size());
    EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), result.vecBoxes[0].uStyle);
    EXPECT_EQ("", result.sLoggedOnUser);
}

TEST(DovrelLogonTest, LogonThatFailsPartWayLeavesNobodyLoggedOnAndCanBeTriedAgain)
{
    const char* const cszOtherUser = "bram.okoro";
    CLogonEnvironment env;
    // The server accepts the first user, whose account holds a subscription the catalogue
    // does not offer: the logon fails after the server's answer.
    tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
        store.mapAccounts[cszUser].setSubscriptions.insert(999);
        store.AddAccount(cszOtherUser, cszPassphrase);
    });
    const SStartupResult result = env.RunStartup(
        env.Script({ Answer(IDOK, cszUser, cszPassphrase), Answer(IDOK, cszOtherUser, cszPassphrase) }));
    EXPECT_TRUE(result.bInitInstance) << Boxes(result);
    EXPECT_EQ(2u, result.nLogonDialogs);
    ASSERT_EQ(1u, result.vecBoxes.size()) << Boxes(result);
    EXPECT_EQ("The account holds subscription 999, which is not offered", result.vecBoxes[0].sText);
    EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), result.vecBoxes[0].uStyle);
    EXPECT_EQ(cszOtherUser, result.sLoggedOnUser);
    // The second logon found nobody logged on: no check of the facade failed.
    EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);
}

namespace {

struct SAfterLogonCase
{
    const char* szArgs;
    bool bKeptPassphrase; // a start before remembered the passphrase: no dialog
    bool bRemember;       // the dialog's choice
    std::vector<std::string> vecSteps;
};

// Each start runs whole in a child process: a few cases a test, so that no test runs for
// minutes on a loaded machine.
void ExpectAfterTheLogon(const std::vector<SAfterLogonCase>& vecCases)
{
    const int64_t i64Tolerance = 10LL * 60 * 1000000;
    for (const auto& c : vecCases)
    {
        SCOPED_TRACE(c.szArgs);
        CLogonEnvironment env;
        if (c.bKeptPassphrase)
        {
            const SStartupResult first = env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) }));
            ASSERT_TRUE(first.bInitInstance) << Boxes(first);
        }
        // A clock beyond half the skew: only a typed logon warns of it.
        tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
            store.logon.i64Tolerance = i64Tolerance;
            store.logon.i64ServerClockOffset = -(6LL * 60 * 1000000);
        });
        SStartupScript script = env.Script({ Answer(IDOK, cszUser, cszPassphrase, c.bRemember) });
        script.sArgs = c.szArgs;
        const SStartupResult result = env.RunStartup(script);
        EXPECT_TRUE(result.bInitInstance) << Boxes(result);
        EXPECT_EQ(cszUser, result.sLoggedOnUser);
        std::vector<std::string> vecSteps = c.vecSteps;
        if (!c.bKeptPassphrase)
            vecSteps.insert(vecSteps.begin(), "box");
        EXPECT_EQ(vecSteps, result.vecSteps) << StepsText(result.vecSteps) << Boxes(result);
        EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);
        EXPECT_EQ(c.bKeptPassphrase ? 0u : 1u, result.nLogonDialogs);
        if (!c.bKeptPassphrase)
        {
            ASSERT_EQ(1u, result.vecBoxes.size());
            EXPECT_EQ(static_cast<uint32_t>(MB_ICONINFORMATION), result.vecBoxes[0].uStyle);
        }
        else
        {
            EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
        }
    }
}

} // namespace

TEST(DovrelLogonTest, AfterTheLogonTheMainWindowShows)
{
    ExpectAfterTheLogon({ { "", false, false, { "sheet" } }, { "/background", false, false, { "hidden sheet" } } });
}

TEST(DovrelLogonTest, AfterTheLogonTheMainWindowConverts)
{
    ExpectAfterTheLogon({ { "/convert", false, false, { "sheet", "convert 4294967295", "first page" } },
                          { "/convert 7", true, false, { "sheet", "convert 7", "first page" } } });
}

// Launch mode: the window stays only for a user who typed a passphrase not to be kept.
TEST(DovrelLogonTest, AfterTheLogonTheApplicationLaunches)
{
    ExpectAfterTheLogon({ { "7 1 \"-windowed -fast\"", false, false, { "sheet", "launch 7 1 -windowed -fast" } },
                          { "7 1", false, true, { "launch 7 1 " } } });
}

TEST(DovrelLogonTest, AfterTheLogonTheApplicationLaunchesHiddenOrWithoutTheWindow)
{
    ExpectAfterTheLogon({ { "/background 7", false, false, { "hidden sheet", "launch 7 0 " } },
                          { "7", true, false, { "launch 7 0 " } } });
}

// "Auto log-out on exit (public PC)": a launch from a desktop link while the client runs uses
// the logon without asking, but once every client process of it has ended, however it ended
// (killed here), no start takes it up: the passphrase is asked for again.
TEST(DovrelLogonTest, PublicPcLogonEndsWithTheLastClientProcessOfIt)
{
    CLogonEnvironment env;
    SStartupResult running;
    std::unique_ptr<CChild> pClient =
        env.StartHeldStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, false) }), running);
    ASSERT_TRUE(pClient != nullptr);
    ASSERT_EQ(cszUser, running.sLoggedOnUser) << Boxes(running);

    SStartupScript launch = env.Script({});
    launch.sArgs = "7";
    const SStartupResult launched = env.RunStartup(launch);
    EXPECT_TRUE(launched.bInitInstance) << Boxes(launched);
    EXPECT_EQ(0u, launched.nLogonDialogs);
    EXPECT_EQ(cszUser, launched.sLoggedOnUser);
    EXPECT_EQ(std::vector<std::string>{ "launch 7 0 " }, launched.vecSteps) << StepsText(launched.vecSteps);

    // Killed, as by a crash or a power cut: nothing of it logged out.
    pClient.reset();
    const struct
    {
        const char* szArgs;
        bool bNewAccountOffered;
    } aCases[] = { { "", true }, { "7", false } };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(std::string("start \"") + c.szArgs + "\"");
        SStartupScript script = env.Script({});
        script.sArgs = c.szArgs;
        const SStartupResult result = env.RunStartup(script);
        EXPECT_FALSE(result.bInitInstance);
        ASSERT_EQ(1u, result.vecLogonDialogs.size()) << "the logon was taken up " << StepsText(result.vecSteps);
        EXPECT_EQ(std::list<std::string>{ cszUser }, result.vecLogonDialogs[0].first);
        EXPECT_EQ(c.bNewAccountOffered, result.vecLogonDialogs[0].second);
        EXPECT_EQ("", result.sLoggedOnUser);
        EXPECT_TRUE(result.vecSteps.empty()) << StepsText(result.vecSteps);
        EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
        EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);
    }
}

namespace {

// Every ticket the peer issued is forgotten, as by a server that started anew.
void ForgetTickets(tavonpeer::CPeer& peer)
{
    tavonpeer::WithAccounts(peer, [](tavonpeer::SAccountStore& store) { store.mapSessions.clear(); });
}

// The commands of the connections after the first uFirst, in order.
std::vector<int> CommandsSince(tavonpeer::CPeer& peer, size_t uFirst)
{
    std::vector<int> vecCommands;
    EXPECT_TRUE(peer.WaitForFinished(peer.NumConnections(), 15000));
    const std::vector<tavonpeer::SConnectionRecord> vecRecords = peer.Records();
    for (size_t u = uFirst; u < vecRecords.size(); ++u)
        vecCommands.push_back(vecRecords[u].nCommand);
    return vecCommands;
}

} // namespace

// The server no longer knows the saved ticket (a server that lost its state refuses it: it
// closes the connection instead of answering). A main window over that ticket would fail
// every action: a kept passphrase that the server still takes gets a new ticket, and
// otherwise the saved logon is dropped and the logon dialog asks, the user's name first.
TEST(DovrelLogonTest, SavedLogonThatTheServerRefusesAsksForThePassphrase)
{
    const char* const cszNewPassphrase = "harbour-71";
    const struct
    {
        const char* szWhat;
        bool bForgetTickets;
        bool bNewPassphrase; // the account was made anew with another passphrase
        bool bDialog;
    } aCases[] = {
        // In one environment, in this order: each case but the last keeps the saved logon
        // with the first passphrase, which the next one starts from.
        { "the ticket known", false, false, false },
        { "ticket forgotten, kept passphrase still good", true, false, false },
        { "ticket forgotten, kept passphrase refused", true, true, true },
    };
    CLogonEnvironment env;
    const SStartupResult first = env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) }));
    ASSERT_TRUE(first.bInitInstance) << Boxes(first);
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        if (c.bForgetTickets)
            ForgetTickets(env.Peer());
        if (c.bNewPassphrase)
            tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
                store.AddAccount(cszUser, cszNewPassphrase);
            });

        size_t uFirst = env.Peer().NumConnections();
        const SStartupResult result = env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszNewPassphrase, true) }));
        EXPECT_TRUE(result.bInitInstance) << Boxes(result);
        EXPECT_EQ(std::vector<std::string>{ "sheet" }, result.vecSteps) << StepsText(result.vecSteps) << Boxes(result);
        EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
        EXPECT_EQ(cszUser, result.sLoggedOnUser);
        EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);
        // The ticket was checked with the account record's request (9); a logon (2) follows
        // a refusal: with the kept passphrase, and after the dialog with the typed one.
        std::vector<int> vecCommands = CommandsSince(env.Peer(), uFirst);
        EXPECT_EQ(1, std::count(vecCommands.begin(), vecCommands.end(), 9));
        EXPECT_EQ(!c.bForgetTickets ? 0 : c.bDialog ? 2 : 1, std::count(vecCommands.begin(), vecCommands.end(), 2));
        if (c.bDialog)
        {
            ASSERT_EQ(1u, result.vecLogonDialogs.size());
            EXPECT_EQ(std::list<std::string>{ cszUser }, result.vecLogonDialogs[0].first);
            EXPECT_TRUE(result.vecLogonDialogs[0].second);
        }
        else
        {
            EXPECT_EQ(0u, result.nLogonDialogs);
        }
        if (!c.bForgetTickets || c.bDialog)
            continue;
        // The new ticket is the saved one now: the next start needs no logon.
        uFirst = env.Peer().NumConnections();
        const SStartupResult again = env.RunStartup(env.Script({}));
        EXPECT_EQ(0u, again.nLogonDialogs);
        EXPECT_EQ(cszUser, again.sLoggedOnUser);
        vecCommands = CommandsSince(env.Peer(), uFirst);
        EXPECT_EQ(0, std::count(vecCommands.begin(), vecCommands.end(), 2));
    }
}

// A server that gives the check no answer refuses nothing: the logon goes on from what was
// saved, as it did before the check, whatever the server would say to the passphrase. The
// cases follow each other in one environment: the first leaves the saved logon as it found it.
TEST(DovrelLogonTest, SavedLogonStaysWhenTheCheckGetsNoAnswer)
{
    const struct
    {
        const char* szWhat;
        tavonpeer::SScript script;
    } aCases[] = {
        { "the connection reset", tavonpeer::SScript(tavonpeer::eRefuse, tavonpeer::eAtHandshake) },
        { "closed during the handshake", tavonpeer::SScript(tavonpeer::eCloseEarly, tavonpeer::eAtHandshake) },
    };
    CLogonEnvironment env;
    ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
    ForgetTickets(env.Peer());
    tavonpeer::WithAccounts(env.Peer(), [](tavonpeer::SAccountStore& store) {
        store.AddAccount(cszUser, "harbour-71");
    });
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        // The version check's connection and the catalogue's are served; the check's is not.
        env.Peer().PushScript(tavonpeer::SScript());
        env.Peer().PushScript(tavonpeer::SScript());
        env.Peer().PushScript(c.script);

        const size_t uFirst = env.Peer().NumConnections();
        const SStartupResult result = env.RunStartup(env.Script({}));
        EXPECT_TRUE(result.bInitInstance) << Boxes(result);
        EXPECT_EQ(0u, result.nLogonDialogs);
        EXPECT_EQ(std::vector<std::string>{ "sheet" }, result.vecSteps) << StepsText(result.vecSteps) << Boxes(result);
        EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
        EXPECT_EQ(cszUser, result.sLoggedOnUser);
        const std::vector<int> vecCommands = CommandsSince(env.Peer(), uFirst);
        const std::vector<tavonpeer::SConnectionRecord> vecRecords = env.Peer().Records();
        ASSERT_LE(uFirst + 3, vecRecords.size());
        // The scripted connection was the check's: no request reached the peer on it, and no
        // logon followed.
        EXPECT_EQ(-1, vecRecords[uFirst + 2].nCommand);
        EXPECT_EQ(0, std::count(vecCommands.begin(), vecCommands.end(), 9));
        EXPECT_EQ(0, std::count(vecCommands.begin(), vecCommands.end(), 2));
    }
}

// A start whose server stops answering part-way (here the catalogue's refresh after the saved
// logon's check) ends with the error, as a start without a server does; the remembered
// passphrase stays, and the next start, the server answering again, logs on by itself.
TEST(DovrelLogonTest, StartWhoseServerStopsAnsweringKeepsTheRememberedLogon)
{
    CLogonEnvironment env;
    ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
    // The version check's, the catalogue's and the check's connections are served; the
    // catalogue's refresh gets no answer.
    env.Peer().PushScript(tavonpeer::SScript());
    env.Peer().PushScript(tavonpeer::SScript());
    env.Peer().PushScript(tavonpeer::SScript());
    env.Peer().PushScript(tavonpeer::SScript(tavonpeer::eStall, tavonpeer::eAtReply));
    env.SetSocketTimeoutMs(3000);
    const size_t uFirst = env.Peer().NumConnections();
    const SStartupResult cut = env.RunStartup(env.Script({}));
    EXPECT_EQ(0u, cut.nLogonDialogs);
    EXPECT_EQ("", cut.sLoggedOnUser);
    EXPECT_EQ(std::vector<std::string>{ "box" }, cut.vecSteps) << StepsText(cut.vecSteps);
    ASSERT_EQ(1u, cut.vecBoxes.size()) << Boxes(cut);
    // In the words of a version check that gets no answer, not the socket's.
    EXPECT_EQ(Zarn::cszNetworkError, cut.vecBoxes[0].sText) << Boxes(cut);
    EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), cut.vecBoxes[0].uStyle);
    EXPECT_EQ(std::vector<std::string>(), cut.vecFailedChecks);
    const std::vector<int> vecCommands = CommandsSince(env.Peer(), uFirst);
    ASSERT_EQ(4u, vecCommands.size());
    EXPECT_EQ(9, vecCommands[2]);

    env.SetSocketTimeoutMs(20000);
    const SStartupResult next = env.RunStartup(env.Script({}));
    EXPECT_TRUE(next.bInitInstance) << Boxes(next);
    EXPECT_EQ(0u, next.nLogonDialogs);
    EXPECT_EQ(cszUser, next.sLoggedOnUser);
    EXPECT_EQ(std::vector<std::string>{ "sheet" }, next.vecSteps) << StepsText(next.vecSteps) << Boxes(next);
    EXPECT_TRUE(next.vecBoxes.empty()) << Boxes(next);
}

// A start cut off from the server after its version check (the catalogue, the saved logon's
// check, the catalogue after it) tells the user of the network in the version check's words,
// never the socket's text; the remembered logon stays. A server that takes the saved logon's
// check and never answers costs one time-out, not one more for the catalogue after it.
// The cases follow each other in one environment: each starts from the remembered logon that
// the one before it kept.
TEST(DovrelLogonTest, StartCutOffAfterTheVersionCheckSaysSoAsTheVersionCheckDoes)
{
    const tavonpeer::SScript serve;
    const tavonpeer::SScript reset(tavonpeer::eRefuse, tavonpeer::eAtHandshake);
    const tavonpeer::SScript closed(tavonpeer::eCloseEarly, tavonpeer::eAtReply);
    const tavonpeer::SScript silent(tavonpeer::eSilent, tavonpeer::eAtReply);
    const struct
    {
        const char* szWhat;
        std::vector<tavonpeer::SScript> vecScripts; // from the version check on; then every one silent
        std::vector<int> vecCommands;               // the start's requests as the peer saw them (0: the version check)
        size_t uSilenced;
    } aCases[] = {
        { "the catalogue's connection reset", { serve, reset }, { 0, -1 }, 0 },
        { "the catalogue's answer cut off", { serve, closed }, { 0, 11 }, 0 },
        { "the catalogue after the saved logon reset", { serve, serve, serve, reset }, { 0, 11, 9, -1 }, 0 },
        { "the catalogue after the saved logon cut off", { serve, serve, serve, closed }, { 0, 11, 9, 11 }, 0 },
        { "the saved logon's check unanswered", { serve, serve }, { 0, 11, 9 }, 1 },
    };
    CLogonEnvironment env;
    ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
    env.SetSocketTimeoutMs(3000);
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        for (const tavonpeer::SScript& script : c.vecScripts)
            env.Peer().PushScript(script);
        env.Peer().SetDefaultScript(silent);
        const size_t uFirst = env.Peer().NumConnections();
        const size_t uSilencedBefore = env.Peer().NumSilenced();
        const SStartupResult cut = env.RunStartup(env.Script({}));
        env.Peer().SetDefaultScript(serve);
        EXPECT_EQ(0u, cut.nLogonDialogs);
        EXPECT_EQ("", cut.sLoggedOnUser);
        ASSERT_EQ(1u, cut.vecBoxes.size()) << Boxes(cut);
        EXPECT_EQ(Zarn::cszNetworkError, cut.vecBoxes[0].sText) << Boxes(cut);
        EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), cut.vecBoxes[0].uStyle);
        EXPECT_EQ(c.vecCommands, CommandsSince(env.Peer(), uFirst));
        EXPECT_EQ(c.uSilenced, env.Peer().NumSilenced() - uSilencedBefore);
        EXPECT_EQ(std::list<std::string>{ cszUser }, cut.lSavedPassphraseUsers);
        EXPECT_EQ(std::vector<std::string>(), cut.vecFailedChecks);
    }
}

// A clock out of step with the server's is no wrong passphrase: the saved logon whose check the
// server refuses for the clock, and whose renewal with the kept passphrase it refuses for the
// clock too, keeps the passphrase and tells the user what is wrong with the clock, with no logon
// dialog; once the clocks agree, the next start logs on by itself.
TEST(DovrelLogonTest, SavedLogonAtAClockOutOfStepSaysSoAndKeepsThePassphrase)
{
    CLogonEnvironment env;
    ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
    // The server's clock twenty minutes ahead: beyond its tolerance of fifteen.
    tavonpeer::WithAccounts(env.Peer(),
                            [](tavonpeer::SAccountStore& store) { store.i64ClockOffset = 20LL * 60 * 1000000; });
    const size_t uFirst = env.Peer().NumConnections();
    const SStartupResult off = env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) }));
    EXPECT_EQ(0u, off.nLogonDialogs);
    EXPECT_EQ("", off.sLoggedOnUser);
    ASSERT_EQ(1u, off.vecBoxes.size()) << Boxes(off);
    EXPECT_EQ(0u, off.vecBoxes[0].sText.find("Failed due to this machine's clock being too far out of "
                                             "synchronization with the server. To continue you must correct "
                                             "this machine's clock by adjusting it to within 15 minutes of "))
        << Boxes(off);
    EXPECT_EQ((std::vector<int>{ 0, 11, 9, 2 }), CommandsSince(env.Peer(), uFirst));
    EXPECT_EQ(std::list<std::string>{ cszUser }, off.lSavedPassphraseUsers);

    tavonpeer::WithAccounts(env.Peer(), [](tavonpeer::SAccountStore& store) { store.i64ClockOffset = 0; });
    const SStartupResult next = env.RunStartup(env.Script({}));
    EXPECT_TRUE(next.bInitInstance) << Boxes(next);
    EXPECT_EQ(0u, next.nLogonDialogs);
    EXPECT_EQ(cszUser, next.sLoggedOnUser);
    EXPECT_TRUE(next.vecBoxes.empty()) << Boxes(next);
}

// The saved logon's exchange meets a server that never answers: the ticket's check, or the
// renewal of a ticket that has expired (with the kept passphrase, inside the ticket cache's
// choice of the user). The user's Cancel of the wait ends the start with no box and no logon
// dialog, and, the server not having refused anything, the passphrase stays; the next start,
// the server answering, logs on by itself.
TEST(DovrelLogonTest, SavedLogonThatTheUserCancelsEndsTheStartAndKeepsThePassphrase)
{
    const struct
    {
        const char* szWhat;
        bool bExpired; // the first start's ticket is valid for a microsecond
        uint8_t u8SilentCommand;
    } aCases[] = {
        { "the ticket's check", false, 9 },
        { "the expired ticket's renewal", true, 2 },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CLogonEnvironment env;
        if (c.bExpired)
            tavonpeer::WithAccounts(env.Peer(), [](tavonpeer::SAccountStore& store) { store.logon.i64Validity = 1; });
        ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
        tavonpeer::WithAccounts(env.Peer(), [](tavonpeer::SAccountStore& store) {
            store.logon.i64Validity = tavonpeer::SLogonAnswer().i64Validity;
        });
        env.Peer().SetDefaultScript(tavonpeer::SScript::SilentAtCommand(c.u8SilentCommand));
        size_t uFirst = env.Peer().NumConnections();
        const SCancelledStart cancelled =
            env.CancelAtTheWait(env.Script({}), [&] { env.Peer().SetDefaultScript(tavonpeer::SScript()); });
        ExpectCancelledPromptly(cancelled);
        ExpectStartIndicated(cancelled, Zarn::cszStartLoggingOnTip);
        EXPECT_EQ(0u, cancelled.Result.nLogonDialogs);
        EXPECT_EQ("", cancelled.Result.sLoggedOnUser);
        EXPECT_EQ(std::vector<std::string>(), cancelled.Result.vecSteps) << StepsText(cancelled.Result.vecSteps);
        EXPECT_EQ(std::list<std::string>{ cszUser }, cancelled.Result.lSavedPassphraseUsers);
        // The silenced exchange was the saved logon's own, the start's last.
        std::vector<int> vecCommands = CommandsSince(env.Peer(), uFirst);
        ASSERT_FALSE(vecCommands.empty());
        EXPECT_EQ(c.u8SilentCommand, vecCommands.back());
        // The log says what ended: the start, at the wait for the server, not a launch.
        const std::string sLog = env.ActivityLog();
        EXPECT_NE(std::string::npos,
                  sLog.find("Start-up ended by the user while the authentication server did not answer to the saved logon"))
            << sLog;
        EXPECT_EQ(std::string::npos, sLog.find("Launch ended by the user")) << sLog;

        uFirst = env.Peer().NumConnections();
        const SStartupResult next = env.RunStartup(env.Script({}));
        EXPECT_TRUE(next.bInitInstance) << Boxes(next);
        EXPECT_EQ(0u, next.nLogonDialogs);
        EXPECT_EQ(cszUser, next.sLoggedOnUser);
        EXPECT_EQ(std::vector<std::string>{ "sheet" }, next.vecSteps) << StepsText(next.vecSteps) << Boxes(next);
        // The expired ticket was renewed then, with the kept passphrase.
        vecCommands = CommandsSince(env.Peer(), uFirst);
        EXPECT_EQ(c.bExpired ? 1 : 0, std::count(vecCommands.begin(), vecCommands.end(), 2));
    }
}

// A start whose server is slow at each of its requests (the version check, then the catalogue):
// one dialog from the first wait to the last, saying each in turn, never leaving the screen
// between them; the start then logs on by itself as ever.
TEST(DovrelLogonTest, StartWhoseServerIsSlowShowsItsWaitsInOneDialog)
{
    CLogonEnvironment env;
    ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
    tavonpeer::CPeer& Peer = env.Peer();
    const size_t uHeld = Peer.NumHeld();
    Peer.PushScript(tavonpeer::SScript::HeldAtCommand(0));
    Peer.PushScript(tavonpeer::SScript::HeldAtCommand(11));

    std::string sResultPath;
    std::unique_ptr<CChild> pChild = env.StartStartup(env.Script({}), sResultPath);
    ASSERT_TRUE(pChild->Started());
    const DWORD dwChild = ::GetProcessId(pChild->Handle());
    testsupport::CDialogWatch Watch(CWindowQuery().Process(dwChild));
    const HWND hDlg = WaitForWindow(CWindowQuery().Process(dwChild).Title(Zarn::CAuthServerWait::s_szDialogName), 60000);
    const bool bFirstHeld = Peer.WaitForHeld(uHeld + 1, 60000);
    Peer.ReleaseHeld();
    const bool bSecondHeld = Peer.WaitForHeld(uHeld + 2, 60000);
    const bool bSecondInTheSame =
        hDlg && WaitUntil([&] { return HasChildText(hDlg, "Updating the list of applications..."); }, 30000);
    if (bSecondInTheSame)
        SaveWindowShot(hDlg, "start-catalogue-wait");
    Peer.ReleaseHeld();
    EXPECT_EQ(0, pChild->Wait(60000));
    Watch.Stop();
    const SStartupResult result = CStartupEnvironment::ReadResult(sResultPath);

    ASSERT_NE(nullptr, hDlg) << "no dialog showed the version check's wait";
    EXPECT_TRUE(bFirstHeld && bSecondHeld) << "the start did not ask the server twice";
    EXPECT_TRUE(bSecondInTheSame) << "the catalogue's wait was not shown in the version check's dialog";
    testsupport::ExpectOneDialogThroughout(Watch);
    EXPECT_TRUE(result.bInitInstance) << Boxes(result);
    EXPECT_EQ(cszUser, result.sLoggedOnUser);
    EXPECT_EQ(std::vector<std::string>{ "sheet" }, result.vecSteps) << StepsText(result.vecSteps) << Boxes(result);
}

// The start's catalogue request, before any logon, meets a server that never answers: Cancel of
// the wait ends the start with no box (neither the network box nor the logon dialog), the
// catalogue file as it was and the saved logon kept; the next start, answered, goes ahead with
// the newer catalogue.
TEST(DovrelLogonTest, CatalogueThatTheUserCancelsAtTheStartEndsItAndKeepsTheFile)
{
    CLogonEnvironment env;
    ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
    const std::string sFile = env.ClientFolder() + "\\ContentDescriptionRecord.blob";
    const std::string sOld = ReadFileBytes(sFile);
    ASSERT_FALSE(sOld.empty());
    recordbuilders::SContentDescription newer = SampleCatalogue();
    newer.vecApps[0].u32VersionId += 1;
    env.Serve(newer);
    const std::string sNew = recordbuilders::BuildContentDescriptionRecord(newer);
    ASSERT_NE(sOld, sNew);

    env.Peer().SetDefaultScript(tavonpeer::SScript::SilentAtCommand(11));
    const SCancelledStart cancelled =
        env.CancelAtTheWait(env.Script({}), [&] { env.Peer().SetDefaultScript(tavonpeer::SScript()); });
    ExpectCancelledPromptly(cancelled);
    EXPECT_FALSE(cancelled.Result.bInitInstance);
    EXPECT_EQ(0u, cancelled.Result.nLogonDialogs);
    EXPECT_EQ(std::vector<std::string>(), cancelled.Result.vecSteps) << StepsText(cancelled.Result.vecSteps);
    EXPECT_TRUE(ReadFileBytes(sFile) == sOld) << "the catalogue file changed";
    EXPECT_EQ(std::list<std::string>{ cszUser }, cancelled.Result.lSavedPassphraseUsers);

    const SStartupResult next = env.RunStartup(env.Script({}));
    EXPECT_TRUE(next.bInitInstance) << Boxes(next);
    EXPECT_EQ(cszUser, next.sLoggedOnUser);
    EXPECT_EQ(std::vector<std::string>{ "sheet" }, next.vecSteps) << StepsText(next.vecSteps) << Boxes(next);
    EXPECT_TRUE(ReadFileBytes(sFile) == sNew) << "the newer catalogue was not kept";
}

// A new account whose exchange meets a server that never answers, at the creation or at the
// logon that follows it: Cancel of the wait shows no box. The creation's returns to the same
// wizard (with what was typed), the server having made nothing; the logon's ends the start with
// the account made and its name first among the recent users. The next try goes ahead.
TEST(DovrelLogonTest, NewAccountWhoseWaitTheUserCancelsShowsNoBox)
{
    const char* const cszNewUser = "cora.vell@larkfield.example";
    const struct
    {
        const char* szWhat;
        uint8_t u8SilentCommand;
        std::list<SWizardAnswer> lWizard;
        std::vector<std::string> vecSteps;
        bool bCreated;
    } aCases[] = {
        { "the creation", 1, { Finish(cszNewUser, "tide-43x"), c_WizardCancelled }, { "eula", "wizard 0", "wizard 0" },
          false },
        { "the logon after the creation", 2, { Finish(cszNewUser, "tide-43x") }, { "eula", "wizard 0" }, true },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CLogonEnvironment env;
        SStartupScript script = env.Script({ Answer(1108) });
        script.nEulaAnswer = IDOK;
        script.lWizardAnswers = c.lWizard;
        env.Peer().SetDefaultScript(tavonpeer::SScript::SilentAtCommand(c.u8SilentCommand));
        const SCancelledStart cancelled =
            env.CancelAtTheWait(script, [&] { env.Peer().SetDefaultScript(tavonpeer::SScript()); });
        ExpectCancelledPromptly(cancelled);
        EXPECT_FALSE(cancelled.Result.bInitInstance);
        EXPECT_EQ(c.vecSteps, cancelled.Result.vecSteps) << StepsText(cancelled.Result.vecSteps);
        EXPECT_EQ("", cancelled.Result.sLoggedOnUser);
        size_t uAccounts = 0;
        tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
            uAccounts = store.mapAccounts.count(cszNewUser);
        });
        EXPECT_EQ(c.bCreated ? 1u : 0u, uAccounts);
        EXPECT_EQ(c.bCreated ? std::list<std::string>{ cszNewUser } : std::list<std::string>(),
                  cancelled.Result.lRecentUsers);

        // The next start: the account made, or the logon of the one made.
        const SStartupResult next = env.RunStartup(
            c.bCreated ? env.Script({ Answer(IDOK, cszNewUser, "tide-43x") }) : script);
        EXPECT_TRUE(next.bInitInstance) << Boxes(next);
        EXPECT_EQ(cszNewUser, next.sLoggedOnUser);
        EXPECT_TRUE(next.vecBoxes.empty()) << Boxes(next);
    }
}

// The start's icon gives way to the main window's, in a start hidden at log-on too, and goes
// when the logon dialog comes (the start waits no more by itself) and with a start that ends
// without a main window: never a second icon, never the start's left over. It goes before the
// main window's comes: a shell moves a later icon into the slot an earlier one freed, and a
// moved icon may be left blank.
TEST(DovrelLogonTest, StartLeavesOnlyTheMainWindowsTrayIcon)
{
    CLogonEnvironment env;
    const std::vector<std::string> vecSheetIcon{ std::to_string(IDR_TRAY_MENU) + ":" };
    const SStartupResult exited = env.RunStartup(env.Script({ Answer(IDCANCEL) }));
    EXPECT_EQ(1u, exited.nLogonDialogs);
    EXPECT_EQ(std::vector<std::string>(), exited.vecIconsAtLogonDialog);
    EXPECT_EQ(std::vector<std::string>(), exited.vecTrayIcons);

    SStartupScript typed = env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) });
    typed.bRealSheet = true;
    const SStartupResult first = env.RunStartup(typed);
    ASSERT_EQ(cszUser, first.sLoggedOnUser) << Boxes(first);
    EXPECT_EQ(std::vector<std::string>(), first.vecIconsAtMainSheet);
    EXPECT_EQ(vecSheetIcon, first.vecTrayIcons);

    for (const char* szArgs : { "", "/background" })
    {
        SCOPED_TRACE(std::string("command line: ") + szArgs);
        SStartupScript saved = env.Script({});
        saved.sArgs = szArgs;
        saved.bRealSheet = true;
        const SStartupResult result = env.RunStartup(saved);
        EXPECT_EQ(0u, result.nLogonDialogs);
        EXPECT_EQ(cszUser, result.sLoggedOnUser) << Boxes(result);
        EXPECT_EQ(std::vector<std::string>(), result.vecIconsAtMainSheet);
        EXPECT_EQ(vecSheetIcon, result.vecTrayIcons);
    }
}

// The logon dialog's OK meets a server that never answers: Cancel of the wait brings the dialog
// back at once with the name first among the recent users (the dialog fills it in), no box.
TEST(DovrelLogonTest, LogonThatTheUserCancelsReturnsToTheDialogWithTheName)
{
    CLogonEnvironment env;
    env.Peer().SetDefaultScript(tavonpeer::SScript::SilentAtCommand(2));
    const SCancelledStart cancelled =
        env.CancelAtTheWait(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true), Answer(IDCANCEL) }));
    ExpectCancelledPromptly(cancelled);
    EXPECT_FALSE(cancelled.Result.bInitInstance);
    ASSERT_EQ(2u, cancelled.Result.vecLogonDialogs.size()) << Boxes(cancelled.Result);
    EXPECT_EQ(std::list<std::string>{ cszUser }, cancelled.Result.vecLogonDialogs[1].first);
    EXPECT_TRUE(cancelled.Result.vecLogonDialogs[1].second);
    EXPECT_EQ("", cancelled.Result.sLoggedOnUser);
    EXPECT_EQ(std::list<std::string>(), cancelled.Result.lSavedPassphraseUsers);
}

// The logon dialog's OK meets a connection that fails (reset before the handshake's answer,
// closed or reset at the logon's answer): the box tells of the network in the start's words,
// never the socket's, and the dialog comes back with the name.
TEST(DovrelLogonTest, TypedLogonCutOffSaysSoInTheNetworksWords)
{
    tavonpeer::SScript closed(tavonpeer::eCloseEarly, tavonpeer::eAtReply);
    closed.nCommand = 2;
    const struct
    {
        const char* szWhat;
        tavonpeer::SScript script; // from the logon on (the version check and catalogue served)
    } aCases[] = {
        { "reset at the handshake", tavonpeer::SScript(tavonpeer::eRefuse, tavonpeer::eAtHandshake) },
        { "closed at the logon's answer", closed },
        { "reset at the logon's answer", tavonpeer::SScript::ResetAtCommand(2) },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szWhat);
        CLogonEnvironment env;
        env.Peer().PushScript(tavonpeer::SScript());
        env.Peer().PushScript(tavonpeer::SScript());
        env.Peer().SetDefaultScript(c.script);
        const SStartupResult cut =
            env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true), Answer(IDCANCEL) }));
        env.Peer().SetDefaultScript(tavonpeer::SScript());
        EXPECT_FALSE(cut.bInitInstance);
        ASSERT_EQ(1u, cut.vecBoxes.size()) << Boxes(cut);
        EXPECT_EQ(Zarn::cszNetworkError, cut.vecBoxes[0].sText) << Boxes(cut);
        EXPECT_EQ(static_cast<uint32_t>(MB_ICONHAND), cut.vecBoxes[0].uStyle);
        ASSERT_EQ(2u, cut.vecLogonDialogs.size()) << Boxes(cut);
        EXPECT_EQ(std::list<std::string>{ cszUser }, cut.vecLogonDialogs[1].first);
        EXPECT_EQ("", cut.sLoggedOnUser);
        EXPECT_EQ(std::vector<std::string>(), cut.vecFailedChecks);
    }
}

// A logon whose passphrase is not kept, taken up from a client that still runs: a launch
// from a desktop link whose server no longer knows the ticket asks for the passphrase
// ("New Acct" off in launch mode) instead of failing the launch.
TEST(DovrelLogonTest, HeldLogonThatTheServerRefusesAsksAtTheLaunch)
{
    CLogonEnvironment env;
    SStartupResult running;
    std::unique_ptr<CChild> pClient =
        env.StartHeldStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, false) }), running);
    ASSERT_TRUE(pClient != nullptr);
    ASSERT_EQ(cszUser, running.sLoggedOnUser) << Boxes(running);
    ForgetTickets(env.Peer());

    SStartupScript launch = env.Script({ Answer(IDOK, cszUser, cszPassphrase, false) });
    launch.sArgs = "7";
    const SStartupResult result = env.RunStartup(launch);
    EXPECT_TRUE(result.bInitInstance) << Boxes(result);
    ASSERT_EQ(1u, result.vecLogonDialogs.size()) << StepsText(result.vecSteps);
    EXPECT_EQ(std::list<std::string>{ cszUser }, result.vecLogonDialogs[0].first);
    EXPECT_FALSE(result.vecLogonDialogs[0].second);
    // Typed and not kept: the window stays beside the launch.
    EXPECT_EQ((std::vector<std::string>{ "sheet", "launch 7 0 " }), result.vecSteps) << StepsText(result.vecSteps);
    EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
    EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);
}

// The real logon dialog after a refused saved logon, driven from here: the name is filled
// in, and what is typed logs on. Its picture is saved when asked (TAVON_SCREENSHOT_DIR).
TEST(DovrelLogonTest, LogonDialogAfterARefusedSavedLogonHasTheNameFilledIn)
{
    const char* const cszNewPassphrase = "harbour-71";
    CLogonEnvironment env;
    ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
    // The server started anew: its tickets are gone, and the account has another passphrase.
    ForgetTickets(env.Peer());
    tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
        store.AddAccount(cszUser, cszNewPassphrase);
    });

    SStartupScript script = env.Script({});
    script.bRealLogonDialog = true;
    std::string sResultPath;
    std::unique_ptr<CChild> pChild = env.StartStartup(script, sResultPath);
    ASSERT_TRUE(pChild->Started());
    const DWORD dwChild = ::GetProcessId(pChild->Handle());
    const HWND hDlg = WaitForWindow(CWindowQuery().Process(dwChild).Where([](HWND hWnd) {
        return ::GetDlgItem(hWnd, IDC_LOGON_USER_NAME) != nullptr;
    }), 60000);
    ASSERT_NE(nullptr, hDlg) << "no logon dialog";
    EXPECT_EQ(cszUser, ControlText(hDlg, IDC_LOGON_USER_NAME));
    EXPECT_EQ("", ControlText(hDlg, IDC_LOGON_PASSPHRASE));
    SaveWindowShot(hDlg, "logon-after-refused-saved-logon");

    ASSERT_TRUE(SetControlText(hDlg, IDC_LOGON_PASSPHRASE, cszNewPassphrase));
    ClickButton(hDlg, IDC_LOGON_REMEMBER);
    ClickButton(hDlg, IDOK);
    EXPECT_EQ(0, pChild->Wait(60000));
    const SStartupResult result = CStartupEnvironment::ReadResult(sResultPath);
    EXPECT_TRUE(result.bCompleted);
    EXPECT_TRUE(result.bInitInstance) << Boxes(result);
    EXPECT_EQ(cszUser, result.sLoggedOnUser);
    EXPECT_EQ(std::vector<std::string>{ "sheet" }, result.vecSteps) << StepsText(result.vecSteps) << Boxes(result);
    EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);

    // Kept again: the next start logs on by itself.
    const SStartupResult next = env.RunStartup(env.Script({}));
    EXPECT_EQ(0u, next.nLogonDialogs);
    EXPECT_EQ(cszUser, next.sLoggedOnUser);
}

namespace {

// Starts a start-up child and waits until it pauses for another client process's window.
std::unique_ptr<CChild> StartWaitingStartup(CLogonEnvironment& env, SStartupScript script, std::string& sResultPath)
{
    script.sWaitingEvent = UniqueName("TavonStartupWaiting");
    HANDLE hWaiting = ::CreateEventA(nullptr, TRUE, FALSE, script.sWaitingEvent.c_str());
    std::unique_ptr<CChild> pChild = env.StartStartup(script, sResultPath);
    const HANDLE ahWait[2] = { hWaiting, pChild->Handle() };
    const DWORD dwWait = pChild->Started() ? ::WaitForMultipleObjects(2, ahWait, FALSE, 60000) : WAIT_FAILED;
    ::CloseHandle(hWaiting);
    EXPECT_EQ(WAIT_OBJECT_0, dwWait) << "the start did not wait for the other client process";
    return pChild;
}

} // namespace

// A tray client killed while a launch from a desktop link still loads: the launch's process
// holds the single-instance lock but shows no window. A start with a window waits a while for
// that process's window or its end; when neither comes, it says that a launch runs.
TEST(DovrelLogonTest, StartBesideALaunchThatShowsNoWindowWaitsThenSaysWhatRuns)
{
    CLogonEnvironment env;
    // The passphrase kept: the launch's process shows no window.
    ASSERT_TRUE(env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) })).bInitInstance);
    const std::string sLock = UniqueName("TavonAppShared");
    SStartupScript launchScript = env.Script({});
    launchScript.sArgs = "7";
    launchScript.sInstanceLock = sLock;
    SStartupResult launching;
    std::unique_ptr<CChild> pLaunch = env.StartHeldStartup(launchScript, launching);
    ASSERT_TRUE(pLaunch != nullptr);
    ASSERT_EQ(std::vector<std::string>{ "launch 7 0 " }, launching.vecSteps) << StepsText(launching.vecSteps);

    SStartupScript start = env.Script({});
    start.sInstanceLock = sLock;
    start.sMainWindowTitle = UniqueName("Tavon");

    // Neither a window nor the end within the wait: the box says what runs.
    start.uRunningInstanceWaitMs = 300;
    const SStartupResult told = env.RunStartup(start);
    EXPECT_FALSE(told.bInitInstance);
    ASSERT_EQ(1u, told.vecBoxes.size()) << Boxes(told);
    EXPECT_EQ(Zarn::cszLaunchStillRunningMsg, told.vecBoxes[0].sText);
    EXPECT_EQ(static_cast<uint32_t>(MB_ICONINFORMATION), told.vecBoxes[0].uStyle);
    EXPECT_EQ(0u, told.nLogonDialogs);
    EXPECT_EQ(std::vector<std::string>{ "box" }, told.vecSteps) << StepsText(told.vecSteps);

    // The window comes while it waits: it is brought back, and this start ends.
    start.uRunningInstanceWaitMs = 60000;
    {
        std::string sResultPath;
        std::unique_ptr<CChild> pStart = StartWaitingStartup(env, start, sResultPath);
        CTitledDialog window(start.sMainWindowTitle);
        ASSERT_NE(nullptr, window.Handle());
        EXPECT_EQ(0, pStart->Wait(60000));
        const SStartupResult result = CStartupEnvironment::ReadResult(sResultPath);
        EXPECT_TRUE(result.bCompleted);
        EXPECT_FALSE(result.bInitInstance);
        EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
        EXPECT_TRUE(WaitUntil([&] { return ::IsIconic(window.Handle()) == FALSE; }, 15000));
    }

    // The launch ends while it waits: this start goes on as the only one, logged on by itself.
    {
        std::string sResultPath;
        std::unique_ptr<CChild> pStart = StartWaitingStartup(env, start, sResultPath);
        pLaunch.reset();
        EXPECT_EQ(0, pStart->Wait(60000));
        const SStartupResult result = CStartupEnvironment::ReadResult(sResultPath);
        EXPECT_TRUE(result.bCompleted);
        EXPECT_TRUE(result.bInitInstance) << Boxes(result);
        EXPECT_EQ(std::vector<std::string>{ "sheet" }, result.vecSteps) << StepsText(result.vecSteps) << Boxes(result);
        EXPECT_EQ(cszUser, result.sLoggedOnUser);
    }
}

// Another start that has not opened its window yet (no launch runs): the box says so.
TEST(DovrelLogonTest, StartBesideAStartWithoutItsWindowSaysSo)
{
    CLogonEnvironment env;
    const std::string sLock = UniqueName("TavonAppShared");
    common::CLimitSingleAppInstance other(sLock.c_str());
    SStartupScript start = env.Script({});
    start.sInstanceLock = sLock;
    start.sMainWindowTitle = UniqueName("Tavon");
    start.uRunningInstanceWaitMs = 300;
    const SStartupResult result = env.RunStartup(start);
    EXPECT_FALSE(result.bInitInstance);
    ASSERT_EQ(1u, result.vecBoxes.size()) << Boxes(result);
    EXPECT_EQ(Zarn::cszStartStillRunningMsg, result.vecBoxes[0].sText);
    EXPECT_EQ(0u, result.nLogonDialogs);
    EXPECT_EQ(0u, env.Peer().NumConnections());
}

// A held start stands for a client that runs on however long its test takes: the test ends
// it, or its test program's end takes it along. Its own bound, for a test program whose end it
// never sees, lies past the limit ctest gives a test; made short, the child is seen to stay
// until that bound and then to end on it, with the code that says so.
TEST(DovrelLogonTest, AHeldStartOutlastsATestsLimitAndEndsOnItsOwnBound)
{
    CLogonEnvironment env;
    {
        SStartupResult held;
        std::unique_ptr<CChild> pHeld = env.StartHeldStartup(env.Script({}), held);
        ASSERT_TRUE(pHeld != nullptr);
        EXPECT_GT(held.uHeldBoundMs, static_cast<uint32_t>(TAVON_TEST_LIMIT_S) * 1000u)
            << "a held child would end within a slow test";
    }

    const uint32_t uBoundMs = 3000;
    SStartupScript script = env.Script({});
    script.uHeldBoundMs = uBoundMs;
    SStartupResult held;
    std::unique_ptr<CChild> pHeld = env.StartHeldStartup(script, held);
    ASSERT_TRUE(pHeld != nullptr);
    EXPECT_EQ(uBoundMs, held.uHeldBoundMs);
    // Seen after the end, so never earlier than the end itself.
    const int nExit = pHeld->Wait(30000);
    const uint64_t u64SeenEndedTick = ::GetTickCount64();
    EXPECT_EQ(cnHeldChildOnItsBound, nExit) << "-1: it did not end on its bound";
    EXPECT_GE(u64SeenEndedTick, held.u64HeldSinceTick + uBoundMs) << "it ended before its bound";
}

// A launch from a desktop link whose cache is made first: the user cancels "Creating cache..."
// while it asks the server for the application's version (a question the server holds). The
// launch ends, as the user chose, without waiting for the server, and no box follows. Slow is
// told from wrong by what the launch did, not by how fast: the socket's limit lies far beyond
// the wait for the end, so a launch that waited for the held question (or gave up on it and
// went on) is seen as such, however loaded the machine.
TEST(DovrelLogonTest, LaunchWhoseCacheCreationTheUserCancelsEndsWithoutABox)
{
    CLogonEnvironment env;
    env.SetSocketTimeoutMs(180000);
    // An application id of this test's own (a cache's named objects are machine-wide), small
    // sizes that any disk takes without asking, and a subscription that holds it.
    const uint32_t uAppId = 0x60000000u + ((::GetCurrentProcessId() & 0xFFFFu) << 8);
    recordbuilders::SContentDescription catalogue = SampleCatalogue();
    recordbuilders::SApp& app = catalogue.vecApps[0];
    const uint32_t uSampleId = app.u32AppId;
    app.u32AppId = uAppId;
    app.u32MinCacheFileSizeMB = 8;
    app.u32MaxCacheFileSizeMB = 16;
    for (recordbuilders::SSubscription& subscription : catalogue.vecSubscriptions)
    {
        std::replace(subscription.vecAppIds.begin(), subscription.vecAppIds.end(), uSampleId, uAppId);
        if (subscription.u32OnSubscribeRunAppId == uSampleId)
            subscription.u32OnSubscribeRunAppId = uAppId;
    }
    env.Serve(catalogue);
    tavonpeer::WithAccounts(env.Peer(), [&](tavonpeer::SAccountStore& store) {
        store.mapAccounts[cszUser].setSubscriptions = { catalogue.vecSubscriptions[0].u32SubscriptionId };
    });
    // The catalogue is asked for whole (no digest) at the first start, and again by the
    // creation for the version to make: that second question is held until the client leaves.
    const tavonpeer::PFNCommand fnServe = *env.Peer().Commands().Find(11);
    std::shared_ptr<void> pHeld(::CreateEventA(nullptr, TRUE, FALSE, nullptr), &::CloseHandle);
    std::shared_ptr<std::atomic<int>> pWholeAsks = std::make_shared<std::atomic<int>>(0);
    env.Peer().Commands().Add(11, [fnServe, pHeld, pWholeAsks](tavonpeer::CSession& session,
                                                             const tavonpeer::Bytes& vecBody) {
        const tavonpeer::Bytes& vecRequest = session.Record().vecRequest;
        const bool bWhole = vecRequest.size() == 23 &&
                            std::all_of(vecRequest.begin() + 3, vecRequest.end(), [](uint8_t u) { return u == 0; });
        if (!bWhole || (*pWholeAsks)++ == 0)
            return fnServe(session, vecBody);
        ::SetEvent(pHeld.get());
        tavonpeer::Bytes vecNothing;
        session.Read(1, vecNothing);
        return false;
    });

    SStartupScript script = env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) });
    script.sArgs = std::to_string(uAppId);
    script.bRealLaunch = true;
    std::string sResultPath;
    std::unique_ptr<CChild> pChild = env.StartStartup(script, sResultPath);
    ASSERT_TRUE(pChild->Started());
    const HANDLE ahWait[2] = { pHeld.get(), pChild->Handle() };
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, ahWait, FALSE, 60000))
        << "the cache's creation did not ask for the version";
    const HWND hProgress = WaitForWindow(
        CWindowQuery().Process(::GetProcessId(pChild->Handle())).Title("Loading Quill minimum footprint"), 30000);
    ASSERT_NE(nullptr, hProgress) << "no progress dialog";
    const ULONGLONG u64Cancelled = ::GetTickCount64();
    ClickButton(hProgress, IDCANCEL);
    const int nExit = pChild->Wait(120000);
    printf("the launch ended %llu ms after Cancel\n",
           static_cast<unsigned long long>(::GetTickCount64() - u64Cancelled));
    EXPECT_EQ(0, nExit) << (nExit == -1 ? std::string("the launch did not end after Cancel within two minutes")
                                        : "the launch ended after Cancel with exit code " + std::to_string(nExit) +
                                              (nExit == 3 ? " (an abort: std::terminate or abort())" : ""))
                        << ":\n" << env.ActivityLog();

    const SStartupResult result = CStartupEnvironment::ReadResult(sResultPath);
    EXPECT_TRUE(result.bCompleted);
    EXPECT_TRUE(result.bInitInstance);
    EXPECT_TRUE(result.vecBoxes.empty()) << Boxes(result);
    EXPECT_EQ(std::vector<std::string>{ "launch " + std::to_string(uAppId) + " 0 " }, result.vecSteps)
        << StepsText(result.vecSteps);
    EXPECT_EQ(std::vector<std::string>(), result.vecFailedChecks);
    EXPECT_NE(std::string::npos, env.ActivityLog().find("Launch ended by the user: user aborted"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((env.Root() + "\\quill\\zcache.zcf").c_str()));
}
