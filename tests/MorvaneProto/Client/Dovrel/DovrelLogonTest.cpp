// The first logon of start-up against the peer with the real facade: the logon dialog until a
// logon succeeds, the kept passphrase of the most recent user at the next start, the clock
// warning after a typed logon.
#include "MorvaneProto/Client/Dovrel/DovrelStartupTestSupport.h"

#include "Peer/PeerAccounts.h"
#include "Support/RecordBuilders.h"

#include <gtest/gtest.h>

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

// A peer with one account and a catalogue, and a cache root the picker will choose.
class CLogonEnvironment : public CStartupEnvironment
{
public:
    CLogonEnvironment() : CStartupEnvironment("", eServer)
    {
        // The sample's icons are stand-in bytes; the client makes real icons of them.
        recordbuilders::SContentDescription catalogue = recordbuilders::SampleContentDescription();
        for (recordbuilders::SApp& app : catalogue.vecApps)
            for (auto& icon : app.vecIcons)
                icon.second = PlainIcon();
        const std::string sCatalogue = recordbuilders::BuildContentDescriptionRecord(catalogue);
        tavonpeer::WithAccounts(Peer(), [&](tavonpeer::SAccountStore& store) {
            store.AddAccount(cszUser, cszPassphrase);
            store.vecBlob.assign(sCatalogue.begin(), sCatalogue.end());
            store.vecBlobDigest.assign(20, 0xEE);
        });
        ::CreateDirectoryA(Root().c_str(), nullptr);
    }
    std::string Root() const { return Temp() / "root"; }

    SStartupScript Script(std::initializer_list<SLogonAnswer> answers) const
    {
        SStartupScript script;
        script.bAccount = true;
        script.sPick = Root();
        script.lLogonAnswers = answers;
        return script;
    }
};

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

    // Next start: the most recent user with the kept passphrase, no dialog, no picker.
    SStartupResult second = env.RunStartup(env.Script({}));
    EXPECT_TRUE(second.bInitInstance);
    EXPECT_EQ(0u, second.nLogonDialogs);
    EXPECT_TRUE(second.vecBoxes.empty());
    EXPECT_TRUE(second.vecPickerCalls.empty());
}

// After the logon the main window is made: hidden with "/background", on "My Games" with
// "/convert"; a user who holds nothing sees the Subscriptions page first.
TEST(DovrelLogonTest, LogonMakesTheMainWindow)
{
    CLogonEnvironment env;
    SStartupResult first = env.RunStartup(env.Script({ Answer(IDOK, cszUser, cszPassphrase, true) }));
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
        // New accounts come with the rest of the client; asking for one ends start-up here.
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
