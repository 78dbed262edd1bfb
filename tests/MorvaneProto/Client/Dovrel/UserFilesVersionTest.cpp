// The record of where a user's files stand, over a registry file of the test's own: what a
// launch owes them for each recorded state, what it records once it has settled, and what the
// making of a cache records and makes without the server.
#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/UserFilesVersion.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using Zarn::CUserFilesVersion;

namespace {

const char* const cszUser = "tester";
const uint32_t cuAppId = 4711;
// No value.
const uint32_t cuAbsent = 0xFFFFFFFF;

struct SRecord
{
    uint32_t uUserFiles;
    uint32_t uOld;
};

// A registry file with the user's key of the application holding what a record says.
struct SRegistry
{
    SRegistry() : m_rcpRegistry(new registry::CBlobRegistry(m_Root / "ClientRegistry.blob", false, 5000)) {}

    void Put(const SRecord& Record)
    {
        m_rcpRegistry->CreateKey(Key(), false);
        if (Record.uUserFiles != cuAbsent)
            m_rcpRegistry->SetUnsignedNumberValue(Key(), Zarn::g_szUserFilesVersionValueName, Record.uUserFiles);
        if (Record.uOld != cuAbsent)
            m_rcpRegistry->SetUnsignedNumberValue(Key(), Zarn::g_szOldVersionValueName, Record.uOld);
    }
    uint32_t Get(const char* szName)
    {
        if (!m_rcpRegistry->ValueExists(Key(), szName))
            return cuAbsent;
        uint32_t uValue = 0;
        m_rcpRegistry->GetUnsignedNumberValue(Key(), szName, &uValue);
        return uValue;
    }
    SRecord Record() { return { Get(Zarn::g_szUserFilesVersionValueName), Get(Zarn::g_szOldVersionValueName) }; }
    CUserFilesVersion UserFiles() { return CUserFilesVersion(*m_rcpRegistry, "Client", cszUser, cuAppId); }
    static std::string Key() { return GetUserAppKeyName("Client", cszUser, cuAppId); }

    testsupport::CTempFolder m_Root;
    registry::RegistryHandle m_rcpRegistry;
};

std::string Text(const SRecord& Record)
{
    const auto fnValue = [](uint32_t u) { return u == cuAbsent ? std::string("-") : std::to_string(u); };
    return "UserFilesVersion " + fnValue(Record.uUserFiles) + ", OldVersion " + fnValue(Record.uOld);
}

} // namespace

// A launch at a version: the step it owes (none, or from the version the user's files are at),
// the record left as it was until the step is taken (a step not taken is owed again), and the
// record once the launch has settled: no change pending, the files at the launched version or
// at the newer one they were at already.
TEST(UserFilesVersionTest, WhatALaunchOwesTheUsersFilesAndRecords)
{
    const struct
    {
        const char* szCase;
        SRecord Before;
        uint32_t uLaunched;
        bool bOwed;
        uint32_t uFrom;
        uint32_t uUserFilesAfter;
    } aCases[] = {
        { "nothing known: the files count as current", { cuAbsent, cuAbsent }, 10, false, 0, 10 },
        { "an upgrade pending, no launch recorded yet", { cuAbsent, 9 }, 10, true, 9, 10 },
        { "the files at the launched version", { 10, cuAbsent }, 10, false, 0, 10 },
        { "a cache made above the files, nothing pending", { 10, cuAbsent }, 11, true, 10, 11 },
        { "a cache made above the files, pending from them", { 10, 10 }, 11, true, 10, 11 },
        { "a newer cache upgraded again before a launch", { 10, 11 }, 12, true, 10, 12 },
        { "an older cache put back and upgraded", { 10, 9 }, 11, true, 10, 11 },
        { "an older cache put back, at the files' version again", { 11, 9 }, 11, false, 0, 11 },
        { "the server went back", { 11, cuAbsent }, 10, false, 0, 11 },
        { "the server went back, the cache with it", { 11, 11 }, 10, false, 0, 11 },
        { "the server went back before any launch recorded", { cuAbsent, 11 }, 10, false, 0, 11 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::string(rCase.szCase) + " (" + Text(rCase.Before) + ", launched " +
                     std::to_string(rCase.uLaunched) + ")");
        SRegistry Registry;
        Registry.Put(rCase.Before);
        CUserFilesVersion UserFiles = Registry.UserFiles();

        uint32_t uFrom = 0;
        EXPECT_EQ(rCase.bOwed, UserFiles.StepOwed(rCase.uLaunched, &uFrom));
        if (rCase.bOwed)
        {
            EXPECT_EQ(rCase.uFrom, uFrom) << "converts from another version";
        }
        EXPECT_EQ(Text(rCase.Before), Text(Registry.Record())) << "deciding changed the record";

        UserFiles.Settle(rCase.uLaunched);
        EXPECT_EQ(Text({ rCase.uUserFilesAfter, cuAbsent }), Text(Registry.Record()));
        EXPECT_FALSE(UserFiles.StepOwed(rCase.uLaunched, &uFrom)) << "owed again once settled";
    }
}

// The making of a cache: a change pending from the files' version when the cache is newer than
// them (an existing one stays, the oldest); without the server's word, the catalogue's version
// but never one older than the files.
TEST(UserFilesVersionTest, WhatTheMakingOfACacheRecordsAndMakes)
{
    const struct
    {
        const char* szCase;
        SRecord Before;
        uint32_t uCatalogue;
        uint32_t uMadeAt;
        uint32_t uMadeWithoutServer;
        uint32_t uOldAfter;
    } aCases[] = {
        { "nothing known", { cuAbsent, cuAbsent }, 9, 11, 9, cuAbsent },
        { "made above the files", { 10, cuAbsent }, 9, 11, 10, 10 },
        { "made above the files, a change pending already", { 10, 9 }, 9, 11, 10, 9 },
        { "made at the files' version", { 10, cuAbsent }, 9, 10, 10, cuAbsent },
        { "made below the files (the server went back)", { 11, cuAbsent }, 10, 10, 11, cuAbsent },
        { "a catalogue newer than the files", { 10, cuAbsent }, 11, 11, 11, 10 },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(std::string(rCase.szCase) + " (" + Text(rCase.Before) + ")");
        SRegistry Registry;
        Registry.Put(rCase.Before);
        CUserFilesVersion UserFiles = Registry.UserFiles();

        EXPECT_EQ(rCase.uMadeWithoutServer, UserFiles.VersionToMakeWithoutServer(rCase.uCatalogue));
        UserFiles.RecordCacheMadeAt(rCase.uMadeAt);
        EXPECT_EQ(Text({ rCase.Before.uUserFiles, rCase.uOldAfter }), Text(Registry.Record()));
    }
}
