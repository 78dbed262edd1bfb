// What the account facade's tests share: a facade over the process's client registry and the
// account tests' protocol peer, a catalogue of two applications in three subscriptions with
// application ids of this process alone, shortcut folders and a cache root of the test's own,
// scripted boxes and logon dialog, and a scripted cache provider.
#pragma once

#include "CacheManagerTestSupport.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Src/AccountTestSupport.h"
#include "ScriptedCache.h"
#include "Support/RecordBuilders.h"
#include "Support/TestSupport.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace cachetest {
class COneFileServer;
}

namespace facadetest {

// A 16 x 16 icon file of 32-bit colour.
std::string IconBytes(uint8_t u8Shade);

struct SBox
{
    std::string sText;
    uint32_t uStyle;
};

class CScriptedAccountUi : public Zarn::IAccountUserInterface
{
public:
    int ShowMessage(const std::string& sText, uint32_t uStyle) override;
    int RunLogonDialog(const std::list<std::string>& lRecentUsers, std::string& sUser, std::string& sPassphrase,
                       bool& bRemember) override;

    // Box answers in order; none left: IDOK.
    std::deque<int> m_dqAnswers;
    std::vector<SBox> m_vecBoxes;
    int m_nLogonAnswer = IDCANCEL;
    std::string m_sLogonPassphrase;
    int m_nLogonDialogs = 0;
};

// What a facade whose caches are the provider's one-file caches is given.
Zarn::CAccount::TServices OneFileServices(Zarn::ICacheProvider& Provider, const std::string& sDesktopPath,
                                          const std::string& sProgramsPath, Zarn::ICacheUserInterface& CacheUi,
                                          Zarn::IAccountUserInterface& Ui);

class FacadeTest : public accounttests::AccountTest
{
protected:
    FacadeTest();
    ~FacadeTest() override;
    void SetUp() override;
    void TearDown() override;

    // The catalogue the peer serves (command 11).
    void ServeCatalogue(const recordbuilders::SContentDescription& catalogue);
    // A facade over the test's folders, initialised with root key "Client" and the cache root.
    void MakeAccount(const CThreadSafeRefCountedPtr<Zarn::CTicketCache>& rcpTickets =
                         CThreadSafeRefCountedPtr<Zarn::CTicketCache>());
    // A new facade over a ticket cache of its own, for one case of a table: with nobody logged
    // on, with alice's logon kept (passphrase remembered) for a saved logon to take up, or with
    // alice logged on.
    enum class EStartAs
    {
        eNobody,
        eKeptLogon,
        eLoggedOn
    };
    void FreshFacade(EStartAs eStart);
    // As the application object logs a user on: recent users first, then the logon.
    void LogOn(const std::string& sUser = "alice", const std::string& sPassphrase = "secret", bool bRemember = false);
    // The account's subscriptions at the peer.
    void HoldSubscriptions(const std::string& sAccount, const std::set<uint32_t>& setIds);
    // A facade over the provider's one-file caches, logged on as alice with "Gold" held and an
    // empty cache of Heron's version 2 made in its folder, *psDir (the launch tests').
    void StartWithEmptyHeronCache(Zarn::ICacheProvider& Provider, std::string* psDir);
    // The same facade, logged on with "Gold" held, before any cache: *psDir is Heron's folder to be.
    void StartSubscribedToHeron(Zarn::ICacheProvider& Provider, std::string* psDir);
    // Heron's server given the stand-in program as bin\game.exe and published, and the catalogue
    // served with sCommandLine as Heron's option (defined with the launch tests).
    void ServeHeronAsTheLaunchee(cachetest::COneFileServer& Server, const std::string& sCommandLine);
    // Heron's own server so served, and a provider of one-file caches that reads from it.
    struct SServedHeron;

    // The command bytes of the peer's connections from the given one on, once they finished.
    std::vector<int> CommandsSince(size_t uFirst);
    std::string AccountFile(const std::string& sUser) const;
    std::string DesktopLink(const std::string& sName) const { return m_Desktop / (sName + ".lnk"); }
    std::string StartMenuFolder() const { return m_sProgramsPath + "\\Tavon"; }

    // Ids of this process alone: a cache's named objects are machine-wide.
    uint32_t m_uTern = 0;  // "Tern Racer", in "Basic" and "Gold"; options "Play", "Dedicated Server"
    uint32_t m_uHeron = 0; // "Heron: Gold\Edition", in "Gold"; option "..\Heron:Play"
    uint32_t m_uBasicId = 0;
    uint32_t m_uGoldId = 0;
    uint32_t m_uBonusId = 0; // "Bonus", holding Heron
    recordbuilders::SContentDescription m_Catalogue;

    testsupport::CTempFolder m_Desktop;
    testsupport::CTempFolder m_Programs;
    // The Start menu's programs folder the facade is given: m_Programs, or a folder below it for
    // a test that needs the depth of a real profile's.
    std::string m_sProgramsPath = m_Programs.Path();
    testsupport::CTempFolder m_Root;
    loadertest::CScriptedProvider m_Provider;
    loadertest::CScriptedUi m_CacheUi;
    CScriptedAccountUi m_Ui;
    std::unique_ptr<Zarn::CAccount> m_pAccount;
};

} // namespace facadetest
