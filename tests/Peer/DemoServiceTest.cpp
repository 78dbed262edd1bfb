// The demo service of tools/run-client.sh, met by the client's own code: the catalogue parses
// and offers the demo application in its subscription, and the demo user's content ticket
// opens the content server straight away (no test hands the ticket over) and reads the
// program the build laid out.
#include "Peer/DemoService.h"

#include "MorvaneProto/Client/Src/AccountTestSupport.h"
#include "MorvaneProto/Client/Src/CacheNone.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "Peer/ContentServerPeer.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using testsupport::CTempFolder;
using testsupport::WriteFileBytes;

TEST(DemoServiceTest, TheCatalogueOffersTheDemoApplicationInItsSubscription)
{
    const std::string sImage = tavonpeer::DemoCatalogue();
    Zarn::CContentDescriptionRecord catalogue(reinterpret_cast<const uint8_t*>(sImage.data()),
                                              static_cast<uint32_t>(sImage.size()));
    Zarn::CAllAppsRecord apps(&catalogue);
    Zarn::CAppRecord app(tavonpeer::cu32DemoAppId, &apps);
    EXPECT_EQ(tavonpeer::cszDemoAppName, app.GetName());
    EXPECT_EQ(tavonpeer::cu32DemoAppVersion, app.GetCurVersionId());
    Zarn::CAllSubscriptionsRecord subscriptions(&catalogue);
    Zarn::CSubscriptionRecord subscription(tavonpeer::cu32DemoSubscriptionId, &subscriptions);
    EXPECT_EQ(tavonpeer::cszDemoSubscriptionName, subscription.GetName());
    // The subscriptions page offers only four-week periods.
    EXPECT_EQ(28LL * 24 * 3600 * 1000000, subscription.GetSubscriptionDuration().GetMicroseconds());
}

TEST(DemoServiceTest, AContentFolderWithoutTheProgramIsRefused)
{
    CTempFolder folder;
    ASSERT_TRUE(WriteFileBytes(folder / "readme.txt", "no program here"));
    const struct
    {
        std::string sFolder;
        const char* szMessageStart;
    } aCases[] = {
        { folder.Path(), "the demo content folder holds no quillet.exe" },
        { folder / "missing", "cannot read the demo content folder" },
    };
    for (const auto& c : aCases)
    {
        tavonpeer::CPeer peer;
        tavonpeer::CContentServerPeer contentServer;
        contentServer.Start();
        try
        {
            tavonpeer::ServeDemo(peer, contentServer, c.sFolder);
            ADD_FAILURE() << c.sFolder << " was served";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(0u, std::string(e.what()).find(c.szMessageStart)) << e.what();
        }
        contentServer.Stop();
    }
}

class DemoServiceLogonTest : public accounttests::AccountTest
{
};

TEST_F(DemoServiceLogonTest, TheDemoUsersTicketReadsTheProgramFromTheContentServer)
{
    CTempFolder content;
    // Names as the build leaves them; the catalogue's are lower case.
    const std::string sProgram = std::string("MZ quillet demo program ") + std::string(70000, 'q');
    ASSERT_TRUE(WriteFileBytes(content / "Quillet.exe", sProgram));
    ASSERT_TRUE(::CreateDirectoryA((content / "data").c_str(), nullptr));
    ASSERT_TRUE(WriteFileBytes(content / "data\\notes.txt", "feather"));
    tavonpeer::CContentServerPeer contentServer;
    contentServer.Start();
    tavonpeer::ServeDemo(accounttests::Peer(), contentServer, content.Path());

    const std::string sUser = tavonpeer::cszDemoUser;
    GetClientRegistry()->CreateKey("Client\\_Users\\" + sUser, false);
    Zarn::CTicketCache tickets;
    CMallocedBlock mbRecord(0, nullptr);
    tickets.Login(sUser, tavonpeer::cszDemoPassphrase, &mbRecord, true, nullptr, nullptr);
    {
        Zarn::CCacheNone cache(tavonpeer::cu32DemoAppId, tavonpeer::cu32DemoAppVersion, "C:\\apps\\no-file", sUser);
        std::string sRead(sProgram.size() + 16, '\0');
        uint32_t uRead = 0, uUncached = 0;
        cache.Read("quillet.exe", 0, static_cast<uint32_t>(sRead.size()), reinterpret_cast<uint8_t*>(&sRead[0]),
                   &uRead, &uUncached);
        sRead.resize(uRead);
        EXPECT_EQ(sProgram, sRead);
        // A launch copies out only the files of the footprint: the program must be one.
        const struct
        {
            const char* szPath;
            bool bRequiredForLaunch;
        } aFootprint[] = { { "quillet.exe", true }, { "data\\notes.txt", false } };
        for (const auto& f : aFootprint)
        {
            uint32_t uNode = 0;
            Zarn::CManifestBinElem elem;
            ASSERT_TRUE(cache.GetManifestNode(f.szPath, &uNode)) << f.szPath;
            ASSERT_TRUE(cache.GetManifestElement(uNode, elem)) << f.szPath;
            EXPECT_EQ(f.bRequiredForLaunch, (elem.m_eType & Zarn::CManifestBinElem::eRequiredForLaunch) != 0)
                << f.szPath;
        }
        uint8_t au8Notes[16] = {};
        cache.Read("data\\notes.txt", 0, sizeof au8Notes, au8Notes, &uRead, &uUncached);
        EXPECT_EQ("feather", std::string(reinterpret_cast<const char*>(au8Notes), uRead));
    }
    ASSERT_TRUE(contentServer.WaitForFinished(1, 20000));
    for (const tavonpeer::SContentRecord& record : contentServer.Records())
    {
        EXPECT_TRUE(record.bLoginVerified);
        EXPECT_EQ(sUser, record.sUserName);
        EXPECT_TRUE(record.vecDeviations.empty()) << record.vecDeviations.front();
    }
    contentServer.Stop();
}

} // namespace
