/*
 * Sets up a test's account world from fixed data: a catalogue built in memory, serialised and
 * handed to the peer's account store, and a facade wired to the fixture's own folders, provider
 * and scripted user interfaces. SetUp fills the peer and creates the registry key, but no facade;
 * a test picks one of the helpers that build it, and those that log on do so through LogOn. The
 * facade receives raw pointers to fixture members, so TearDown drops it first. What a test did is
 * then read back from the recorded boxes and the peer's connection records.
 */
#include "FacadeTestSupport.h"

#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/TicketCache.h"

#include <cryptopp/sha.h>

namespace facadetest {

std::string IconBytes(uint8_t u8Shade)
{
    using recordbuilders::U16;
    using recordbuilders::U32;
    const uint32_t uPixels = 16 * 16 * 4;
    const uint32_t uMask = 16 * 4; // 16 rows of 2 bytes, each padded to 4
    // 40 bytes of header, 1024 of pixels and 64 of mask make 1128; with the 22 bytes before them
    // the file has 1150.
    const uint32_t uImage = 40 + uPixels + uMask;
    std::string s;
    s += U16(0) + U16(1) + U16(1);                                  // icon file, one image
    // The explicit length keeps the two zero bytes, at which a plain literal would end.
    s += std::string("\x10\x10\x00\x00", 4) + U16(1) + U16(32);      // 16 x 16, no palette, 32 bits
    // The image starts right after the 6-byte file header and its single 16-byte directory entry,
    // at offset 22.
    s += U32(uImage) + U32(6 + 16);
    // The height is 32 for a 16-row icon because the bitmap header counts the colour rows and the
    // mask rows together.
    s += U32(40) + U32(16) + U32(32) + U16(1) + U16(32) + U32(0) + U32(uPixels) + U32(0) + U32(0) + U32(0) + U32(0);
    // Pixels are stored blue, green, red, alpha, so u8Shade varies only the blue and icons of
    // different shades differ in their bytes; 0xFF makes each pixel opaque.
    for (uint32_t i = 0; i < 16 * 16; ++i)
        s += std::string{static_cast<char>(u8Shade), static_cast<char>(0x80), static_cast<char>(0x20),
                         static_cast<char>(0xFF)};
    s += std::string(uMask, '\0');
    return s;
}

int CScriptedAccountUi::ShowMessage(const std::string& sText, uint32_t uStyle)
{
    // Recorded before an answer is chosen, so boxes answered by the default are kept too.
    m_vecBoxes.push_back({sText, uStyle});
    if (m_dqAnswers.empty())
        return IDOK;
    const int nAnswer = m_dqAnswers.front();
    m_dqAnswers.pop_front();
    return nAnswer;
}

// Counts the call and fills in the scripted logon. sUser keeps the caller's value when there are
// no recent users, and the remember flag is left as it came. The passphrase is set even when the
// answer is IDCANCEL, the default.
int CScriptedAccountUi::RunLogonDialog(const std::list<std::string>& lRecentUsers, std::string& sUser,
                                       std::string& sPassphrase, bool&)
{
    ++m_nLogonDialogs;
    if (!lRecentUsers.empty())
        sUser = lRecentUsers.front();
    sPassphrase = m_sLogonPassphrase;
    return m_nLogonAnswer;
}

FacadeTest::FacadeTest() = default;
FacadeTest::~FacadeTest() = default;

void FacadeTest::SetUp()
{
    AccountTest::SetUp();
    m_uTern = loadertest::UniqueAppId();
    m_uHeron = loadertest::UniqueAppId();
    m_uBasicId = loadertest::UniqueAppId();
    m_uGoldId = loadertest::UniqueAppId();
    m_uBonusId = loadertest::UniqueAppId();

    recordbuilders::SApp tern;
    tern.u32AppId = m_uTern;
    tern.sName = "Tern Racer";
    tern.u32VersionId = 7;
    tern.sVersionLabel = "2.1";
    tern.sInstallDirName = "tern";
    tern.u32MinCacheFileSizeMB = 50;
    tern.u32MaxCacheFileSizeMB = 200;
    recordbuilders::SLaunchOption play;
    play.u32Idx = 0;
    play.sDescription = "Play";
    play.sCommandLine = "tern.exe";
    recordbuilders::SLaunchOption server;
    server.u32Idx = 1;
    server.sDescription = "Dedicated Server";
    server.sCommandLine = "ternd.exe";
    server.u32IconIdx = 1;
    server.bNoDesktopShortcut = true;
    // The one option whose program gets the passphrase, so that a facade that put it anywhere
    // else for such an option shows it.
    server.bLongRunningUnattended = true;
    tern.vecLaunchOptions = {play, server};
    tern.vecIcons = {{0, IconBytes(0x10)}, {1, IconBytes(0x90)}};
    tern.u32OnFirstLaunch = 0xFFFFFFFFu;

    recordbuilders::SApp heron;
    heron.u32AppId = m_uHeron;
    // The colon and backslash cannot stand in a Windows file name, and the option's description
    // below also begins with a step to the parent folder, so neither can serve unchanged as a
    // shortcut's name.
    heron.sName = "Heron: Gold\\Edition";
    heron.u32VersionId = 2;
    heron.sVersionLabel = "1.2";
    heron.sInstallDirName = "heron";
    heron.u32MinCacheFileSizeMB = 20;
    heron.u32MaxCacheFileSizeMB = 100;
    recordbuilders::SLaunchOption heronPlay;
    heronPlay.u32Idx = 0;
    heronPlay.sDescription = "..\\Heron:Play";
    heronPlay.sCommandLine = "heron.exe";
    heron.vecLaunchOptions = {heronPlay};
    heron.vecIcons = {{0, IconBytes(0xE0)}};
    heron.u32OnFirstLaunch = 0xFFFFFFFFu;

    recordbuilders::SSubscription basic;
    basic.u32SubscriptionId = m_uBasicId;
    basic.sName = "Basic";
    basic.u32CostInCents = 500;
    basic.vecAppIds = {m_uTern};
    basic.u32OnSubscribeRunAppId = 0xFFFFFFFFu;
    basic.u32OnSubscribeRunLaunchOptionIdx = 0xFFFFFFFFu;
    // Copied from Basic, as Bonus is below: a change to Basic's cost or on-subscribe fields
    // reaches all three.
    recordbuilders::SSubscription gold = basic;
    gold.u32SubscriptionId = m_uGoldId;
    gold.sName = "Gold";
    gold.vecAppIds = {m_uTern, m_uHeron};
    recordbuilders::SSubscription bonus = basic;
    bonus.u32SubscriptionId = m_uBonusId;
    bonus.sName = "Bonus";
    bonus.vecAppIds = {m_uHeron};

    m_Catalogue = recordbuilders::SContentDescription();
    m_Catalogue.vecApps = {tern, heron};
    m_Catalogue.vecSubscriptions = {basic, gold, bonus};
    m_Catalogue.u64LastChangedTime = recordbuilders::TimeOf(2026, 11, 2);
    ServeCatalogue(m_Catalogue);

    Accounts([](tavonpeer::SAccountStore& store) { store.AddAccount("alice", "secret"); });
    HoldSubscriptions("alice", {m_uBasicId});
    // The same name that the facades are given as root key in Init.
    GetClientRegistry()->CreateKey("Client", false);
}

void FacadeTest::TearDown()
{
    m_pAccount.reset();
    AccountTest::TearDown();
}

void FacadeTest::ServeCatalogue(const recordbuilders::SContentDescription& catalogue)
{
    const std::string sBlob = recordbuilders::BuildContentDescriptionRecord(catalogue);
    // Sized beforehand, since CalculateDigest writes its 20 bytes through a bare pointer.
    tavonpeer::Bytes vecDigest(CryptoPP::SHA1::DIGESTSIZE);
    CryptoPP::SHA1().CalculateDigest(vecDigest.data(), reinterpret_cast<const uint8_t*>(sBlob.data()), sBlob.size());
    // Record and digest are replaced in one visit to the store, so they stay a matching pair.
    Accounts([&](tavonpeer::SAccountStore& store) {
        store.vecBlob.assign(sBlob.begin(), sBlob.end());
        store.vecBlobDigest = vecDigest;
    });
}

void FacadeTest::HoldSubscriptions(const std::string& sAccount, const std::set<uint32_t>& setIds)
{
    // Replaces the whole set: after SetUp, passing only Gold's id takes Basic away from alice.
    Accounts([&](tavonpeer::SAccountStore& store) { store.mapAccounts[sAccount].setSubscriptions = setIds; });
}

void FacadeTest::MakeAccount(const CThreadSafeRefCountedPtr<Zarn::CTicketCache>& rcpTickets)
{
    Zarn::CAccount::TServices Services;
    Services.TicketCache = rcpTickets;
    Services.sDesktopPath = m_Desktop.Path();
    Services.sProgramsPath = m_sProgramsPath;
    Services.pCacheProvider = &m_Provider;
    Services.pCacheUserInterface = &m_CacheUi;
    Services.pUserInterface = &m_Ui;
    // The old facade is destroyed before the new one is constructed; the next line alone would
    // have both alive for a moment.
    m_pAccount.reset();
    m_pAccount.reset(new Zarn::CAccount(Services));
    m_pAccount->Init("Client", m_Root.Path());
}

void FacadeTest::FreshFacade(EStartAs eStart)
{
    MakeAccount(CThreadSafeRefCountedPtr<Zarn::CTicketCache>(new Zarn::CTicketCache));
    if (eStart == EStartAs::eKeptLogon)
    {
        LogOn("alice", "secret", true);
        // The second facade gets an empty ticket cache, so nothing of alice's logon reaches it
        // through the first one's tickets.
        MakeAccount(CThreadSafeRefCountedPtr<Zarn::CTicketCache>(new Zarn::CTicketCache));
    }
    else if (eStart == EStartAs::eLoggedOn)
    {
        LogOn();
    }
}

void FacadeTest::LogOn(const std::string& sUser, const std::string& sPassphrase, bool bRemember)
{
    std::list<std::string> lUsers;
    m_pAccount->GetMRUUsers(lUsers);
    m_pAccount->AddUserToMRU(lUsers, sUser);
    int64_t i64Offset = 0;
    int64_t i64Skew = 0;
    m_pAccount->Login(sUser, sPassphrase, bRemember, &i64Offset, &i64Skew);
}

// Take the peer's NumConnections before the action and pass it as uFirst: with 3 before and 5
// after, the commands of records 3 and 4 come back. A wait beyond 20 seconds fails the test, yet
// the commands recorded so far are still returned.
std::vector<int> FacadeTest::CommandsSince(size_t uFirst)
{
    const size_t uCount = accounttests::Peer().NumConnections();
    EXPECT_TRUE(accounttests::Peer().WaitForFinished(uCount, 20000));
    std::vector<int> vecCommands;
    const std::vector<tavonpeer::SConnectionRecord> vecRecords = accounttests::Peer().Records();
    for (size_t i = uFirst; i < vecRecords.size(); ++i)
        vecCommands.push_back(vecRecords[i].nCommand);
    return vecCommands;
}

std::string FacadeTest::AccountFile(const std::string& sUser) const
{
    return accounttests::ClientFolder() + "\\" + Zarn::GetAccountFileName(sUser);
}

// TicketCache is left as TServices sets it. The three references are stored as pointers, so their
// objects must outlive the facade.
Zarn::CAccount::TServices OneFileServices(Zarn::ICacheProvider& Provider, const std::string& sDesktopPath,
                                          const std::string& sProgramsPath, Zarn::ICacheUserInterface& CacheUi,
                                          Zarn::IAccountUserInterface& Ui)
{
    Zarn::CAccount::TServices Services;
    Services.sDesktopPath = sDesktopPath;
    Services.sProgramsPath = sProgramsPath;
    Services.pCacheProvider = &Provider;
    Services.pCacheUserInterface = &CacheUi;
    Services.pUserInterface = &Ui;
    return Services;
}

void FacadeTest::StartSubscribedToHeron(Zarn::ICacheProvider& Provider, std::string* psDir)
{
    m_pAccount.reset(
        new Zarn::CAccount(OneFileServices(Provider, m_Desktop.Path(), m_Programs.Path(), m_CacheUi, m_Ui)));
    m_pAccount->Init("Client", m_Root.Path());
    LogOn();
    // SetUp gives alice only Basic, which lacks Heron. A failure here returns before *psDir is
    // set.
    ASSERT_TRUE(m_pAccount->Subscribe("Gold"));
    *psDir = m_Root / "heron";
}

void FacadeTest::StartWithEmptyHeronCache(Zarn::ICacheProvider& Provider, std::string* psDir)
{
    // A fatal failure in the callee only ends the callee; without this check the code would go on
    // with an unset folder.
    ASSERT_NO_FATAL_FAILURE(StartSubscribedToHeron(Provider, psDir));
    ASSERT_TRUE(::CreateDirectoryA(psDir->c_str(), nullptr));
    // The cache object is deleted at once, leaving the facade to open the cache itself. 32u << 20
    // is 33554432 bytes, or 32 MB, within Heron's 20 to 100 MB.
    delete Provider.CreateCache(*psDir, 32u << 20, 8192, m_uHeron, 2, "alice", true);
}

} // namespace facadetest
