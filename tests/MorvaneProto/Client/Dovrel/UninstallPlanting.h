// What the uninstall tests plant for the client's part to find: the catalogue a logon leaves, and
// one user's application with its cache folder below the cache root.
#pragma once

#include "MorvaneProto/Client/Dovrel/TavonProgramSupport.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "Support/RecordBuilders.h"
#include "Support/TestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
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

// What the removal records in the client's folder say of where a cache folder is now: the room
// made for its removal and the folder's name in it; empty while no record says it has gone there.
// A record is held by its removal, shared for reading; the room is held so that nobody lists it.
inline std::string FolderInRoom(const std::string& sClientFolder)
{
    WIN32_FIND_DATAA Found;
    const HANDLE hFind = ::FindFirstFileA((sClientFolder + "\\TavonRemoval-*.rec").c_str(), &Found);
    if (hFind == INVALID_HANDLE_VALUE)
        return std::string();
    std::string sFolder;
    do
    {
        const HANDLE hFile = ::CreateFileA((sClientFolder + "\\" + Found.cFileName).c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile == INVALID_HANDLE_VALUE)
            continue;
        char aBytes[4096];
        DWORD dwRead = 0;
        const std::string sBytes(aBytes, ::ReadFile(hFile, aBytes, sizeof aBytes, &dwRead, nullptr) ? dwRead : 0);
        ::CloseHandle(hFile);
        std::string sRoom;
        for (size_t uStart = 0, uEnd; sFolder.empty() && (uEnd = sBytes.find("\r\n", uStart)) != std::string::npos;
             uStart = uEnd + 2)
        {
            const std::string sLine = sBytes.substr(uStart, uEnd - uStart);
            if (sLine.compare(0, 5, "room|") == 0)
                sRoom = sLine.substr(5);
            else if (sLine.compare(0, 5, "into|") == 0 && !sRoom.empty())
                sFolder = sRoom + "\\" + sLine.substr(5, sLine.find('|', 5) - 5);
        }
    } while (sFolder.empty() && ::FindNextFileA(hFind, &Found));
    ::FindClose(hFind);
    return sFolder;
}

// Runs the real "Tavon.exe /uninstall" built with the step pause, stopped once at the step given
// ("name|2": its second name) while fnAtPause acts there, as another user would; the pause ends
// when fnAtPause returns, or after 60 s. *pbPaused: the program did stop there (fnAtPause is
// called only then). The program's exit code, -1 when it did not end within dwTimeoutMs.
inline int RunUninstallPausedAt(dovreltest::CClientProgramEnvironment& env, const std::string& sPause,
                                const std::function<void()>& fnAtPause, DWORD dwTimeoutMs, bool* pbPaused)
{
    *pbPaused = false;
    const std::string sEvents = testsupport::UniqueName("TavonUninstallPause");
    const HANDLE hReached = ::CreateEventA(nullptr, TRUE, FALSE, (sEvents + ".reached").c_str());
    const HANDLE hGo = ::CreateEventA(nullptr, TRUE, FALSE, (sEvents + ".go").c_str());
    EXPECT_TRUE(hReached && hGo);
    if (!hReached || !hGo)
        return -1;
    std::atomic<bool> bEnded(false);
    std::thread Actor([&] {
        if (::WaitForSingleObject(hReached, 60000) == WAIT_OBJECT_0 && !bEnded)
        {
            *pbPaused = true;
            fnAtPause();
        }
        ::SetEvent(hGo);
    });
    ::SetEnvironmentVariableA("TAVON_TEST_PAUSE", (sPause + "|" + sEvents).c_str());
    const int nExit = env.RunProgram(dovreltest::CClientProgramEnvironment::ClientProgramWithStepPause(), "/uninstall",
                                     dwTimeoutMs);
    ::SetEnvironmentVariableA("TAVON_TEST_PAUSE", nullptr);
    // A program that never paused leaves the actor waiting: it ends now, without acting.
    bEnded = true;
    ::SetEvent(hReached);
    Actor.join();
    ::CloseHandle(hReached);
    ::CloseHandle(hGo);
    return nExit;
}

} // namespace uninstalltest
