// What the uninstall tests plant for the client's part to find: the catalogue a logon leaves, and
// one user's application with its cache folder below the cache root.
#pragma once

#include "MorvaneProto/Client/Dovrel/TavonProgramSupport.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "Support/RecordBuilders.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace uninstalltest {

// The client's copy of the catalogue, as a logon leaves it: the applications given (id and
// folder name below the cache root) beside the sample's.
inline void WriteCatalogue(const dovreltest::CClientProgramEnvironment& env,
                           const std::vector<std::pair<uint32_t, std::string>>& vecApps)
{
    recordbuilders::SContentDescription catalogue = recordbuilders::SampleContentDescription();
    const recordbuilders::SApp sample = catalogue.vecApps[0];
    for (const auto& app : vecApps)
    {
        catalogue.vecApps.push_back(sample);
        catalogue.vecApps.back().u32AppId = app.first;
        catalogue.vecApps.back().sName = "Application " + std::to_string(app.first);
        catalogue.vecApps.back().sInstallDirName = app.second;
        catalogue.vecSubscriptions[0].vecAppIds.push_back(app.first);
    }
    ASSERT_TRUE(testsupport::WriteFileBytes(env.ClientFolder() + "\\ContentDescriptionRecord.blob",
                                            recordbuilders::BuildContentDescriptionRecord(catalogue)));
}

// One user's application "Quillet" (id 7), its cache folder sQuillet below the cache root sRoot:
// the root, the user's key with the folder, and the catalogue naming it.
inline void PlantQuilletRecords(const dovreltest::CClientProgramEnvironment& env, const std::string& sRoot,
                                const std::string& sQuillet)
{
    auto rcpRegistry = GetClientRegistry();
    rcpRegistry->CreateKey("Client", false);
    rcpRegistry->SetStringValue("Client", "RootDir", sRoot);
    const std::string sKey = GetUserAppKeyName("Client", "amelia.quist", 7);
    rcpRegistry->CreateKey(sKey, false);
    rcpRegistry->SetStringValue(sKey, "CacheDir", sQuillet);
    WriteCatalogue(env, { { 7, "Quillet" } });
}

} // namespace uninstalltest
