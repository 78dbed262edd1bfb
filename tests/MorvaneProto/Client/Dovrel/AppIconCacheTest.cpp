// The icon cache: an application's icons become files named by id and position and icon
// handles, once per process; bytes that hold no icon are refused with the file's name.
#include "MorvaneProto/Client/Dovrel/AppIconCache.h"

#include "Common/Misc/FileUtil.h"
#include "FacadeTestSupport.h"
#include "MorvaneProto/Common/Inc/ContentDescriptionDBKeyRecord.h"

#include <gtest/gtest.h>

namespace {

// Builds a catalogue of one application and one subscription that lists it. An icon's position in
// vecIcons becomes its id: two icons are entered as 0 and 1, which for application 41 leads to the
// files 41_0.ico and 41_1.ico.
recordbuilders::SContentDescription CatalogueWithIcons(uint32_t uAppId, const std::vector<std::string>& vecIcons)
{
    recordbuilders::SApp app;
    app.u32AppId = uAppId;
    app.sName = "Plover";
    app.u32VersionId = 1;
    app.sVersionLabel = "1.0";
    app.sInstallDirName = "plover";
    app.u32MinCacheFileSizeMB = 10;
    app.u32MaxCacheFileSizeMB = 20;
    recordbuilders::SLaunchOption play;
    play.sDescription = "Play";
    play.sCommandLine = "plover.exe";
    app.vecLaunchOptions = {play};
    for (uint32_t i = 0; i < vecIcons.size(); ++i)
        app.vecIcons.push_back({i, vecIcons[i]});
    recordbuilders::SSubscription subscription;
    subscription.u32SubscriptionId = 1;
    subscription.sName = "Plover";
    subscription.vecAppIds = {uAppId};
    recordbuilders::SContentDescription catalogue;
    catalogue.vecApps = {app};
    catalogue.vecSubscriptions = {subscription};
    return catalogue;
}

// Runs fn with the application record of a catalogue image.
template <class F>
void WithApp(const std::string& sImage, uint32_t uAppId, F fn)
{
    // Each record is built on the one before it and all three end with this call, so fn must not
    // keep a reference to app. What the tests read from the cache afterwards has to be held by the
    // cache itself.
    Zarn::CContentDescriptionRecord record(reinterpret_cast<const uint8_t*>(sImage.data()),
                                           static_cast<uint32_t>(sImage.size()));
    Zarn::CAllAppsRecord apps(&record);
    Zarn::CAppRecord app(uAppId, &apps);
    fn(app);
}

} // namespace

TEST(AppIconCacheTest, IconsBecomeFilesAndHandlesOncePerApplication)
{
    testsupport::CTempFolder folder;
    const std::string sIcons = folder / "icons";
    Zarn::CAppIconCache cache(sIcons);
    // No icon has been added yet, so the folder has to come from the constructor.
    EXPECT_TRUE(common::CFileUtil::DirectoryExists(sIcons));
    const std::string sFirst = facadetest::IconBytes(0x20);
    const std::string sSecond = facadetest::IconBytes(0xC0);
    const std::string sImage = recordbuilders::BuildContentDescriptionRecord(CatalogueWithIcons(41, {sFirst, sSecond}));

    WithApp(sImage, 41, [&](Zarn::CAppRecord& app) { cache.AddAppIcons(app); });
    EXPECT_EQ(sIcons + "\\41_1.ico", cache.GetIconFilePath(41, 1));
    EXPECT_EQ(sFirst, testsupport::ReadFileBytes(sIcons + "\\41_0.ico"));
    EXPECT_EQ(sSecond, testsupport::ReadFileBytes(sIcons + "\\41_1.ico"));
    ASSERT_EQ(2u, cache.GetAppIcons(41).size());
    // Kept to compare with the handle the cache returns after the second call.
    const HICON hFirst = cache.GetAppIcons(41)[0];
    EXPECT_NE(nullptr, hFirst);

    // The same application again in this process: nothing is written or loaded anew.
    ASSERT_TRUE(::DeleteFileA((sIcons + "\\41_0.ico").c_str()));
    // The deleted file is the probe: if this call wrote the icons again, 41_0.ico would be back.
    WithApp(sImage, 41, [&](Zarn::CAppRecord& app) { cache.AddAppIcons(app); });
    EXPECT_FALSE(common::CFileUtil::FileExists(sIcons + "\\41_0.ico"));
    EXPECT_EQ(hFirst, cache.GetAppIcons(41)[0]);
}

TEST(AppIconCacheTest, BytesWithoutAnIconAreRefused)
{
    testsupport::CTempFolder folder;
    Zarn::CAppIconCache cache(folder / "icons");
    // The bad bytes come second, so the error has to name 42_1.ico and the icon before them tests
    // whether a partial set is kept.
    const std::string sImage =
        recordbuilders::BuildContentDescriptionRecord(CatalogueWithIcons(42, {facadetest::IconBytes(1), "not an icon"}));
    try
    {
        WithApp(sImage, 42, [&](Zarn::CAppRecord& app) { cache.AddAppIcons(app); });
        // Reached only if AddAppIcons returns normally; without it the test would pass when
        // nothing is thrown.
        ADD_FAILURE() << "no error";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ("Bad handle from ExtractIcon() for: " + (folder / "icons") + "\\42_1.ico", std::string(e.what()));
    }
    // Not entered: a later record of the application is tried again.
    testsupport::CExpectAssertions expected;
    // The list is empty although icon 0 came from IconBytes: one bad icon keeps the whole
    // application out. Asking for an application that is not entered also raises an assertion, so
    // the expectation object must exist before this call.
    EXPECT_TRUE(cache.GetAppIcons(42).empty());
    EXPECT_EQ(1u, expected.Count());
}
