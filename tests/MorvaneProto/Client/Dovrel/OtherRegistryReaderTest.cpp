// Reading another installation's registry file as the uninstall mode does, while that
// installation's client works on it in a process of its own.
#include "MorvaneProto/Client/Dovrel/OtherRegistryReader.h"

#include "Common/Registry/BlobRegistry.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

// What the reading process is told, by the test that starts it.
const char* const cszReaderFile = "TAVON_TEST_READER_FILE";
const char* const cszReaderEvents = "TAVON_TEST_READER_EVENTS";

std::string Variable(const char* szName)
{
    char szValue[MAX_PATH] = "";
    const DWORD dwLength = ::GetEnvironmentVariableA(szName, szValue, MAX_PATH);
    return dwLength > 0 && dwLength < MAX_PATH ? std::string(szValue, dwLength) : std::string();
}

} // namespace

// The reading process of AClientsSavesLandWhileAnUninstallReadsItsFile, started only by that
// test: it reads the file as the uninstall mode does, again and again, until it is told to stop,
// and ends with the number of reads that found the file whole (the process's exit code).
TEST(OtherRegistryReaderTest, DISABLED_ReaderForTheSaver)
{
    const std::string sFile = Variable(cszReaderFile);
    const std::string sEvents = Variable(cszReaderEvents);
    if (sFile.empty() || sEvents.empty())
        GTEST_SKIP() << "started only by AClientsSavesLandWhileAnUninstallReadsItsFile";
    HANDLE hReading = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, (sEvents + "_reading").c_str());
    HANDLE hStop = ::OpenEventA(SYNCHRONIZE, FALSE, (sEvents + "_stop").c_str());
    ASSERT_NE(nullptr, hReading);
    ASSERT_NE(nullptr, hStop);
    unsigned uWhole = 0;
    // Bounded by the test's own time limit as well: the test sets the event at its end.
    for (unsigned uRead = 0; uRead < 1000000 && ::WaitForSingleObject(hStop, 0) == WAIT_TIMEOUT; ++uRead)
    {
        Zarn::COthersBudget budget;
        const Zarn::SOtherRegistry other = Zarn::ReadOtherRegistry(sFile, budget, [](DWORD dwMs) { ::Sleep(dwMs); });
        if (other.eState == Zarn::SOtherRegistry::eRead)
            ++uWhole;
        if (uRead == 0)
            ::SetEvent(hReading);
    }
    ::CloseHandle(hStop);
    ::CloseHandle(hReading);
    std::exit(static_cast<int>(uWhole));
}

// Another installation's client saves its registry (a slot: load, change, write-back by a rename
// over the file) again and again while the uninstall mode of this installation reads that file
// in another process, as fast as it can: every save lands and reads back, and the reader finds
// the file whole each time it gets it.
TEST(OtherRegistryReaderTest, AClientsSavesLandWhileAnUninstallReadsItsFile)
{
    testsupport::CTempFolder temp;
    const std::string sFile = temp / "ClientRegistry.blob";
    {
        registry::CBlobRegistry Registry(sFile, false, 5000);
        Registry.CreateKey("Client", false);
        Registry.SetStringValue("Client", "RootDir", "C:\\Tavon Elsewhere");
    }
    const std::string sEvents = "TavonTestReader_" + std::to_string(::GetCurrentProcessId());
    HANDLE hReading = ::CreateEventA(nullptr, TRUE, FALSE, (sEvents + "_reading").c_str());
    HANDLE hStop = ::CreateEventA(nullptr, TRUE, FALSE, (sEvents + "_stop").c_str());
    ASSERT_NE(nullptr, hReading);
    ASSERT_NE(nullptr, hStop);
    ::SetEnvironmentVariableA(cszReaderFile, sFile.c_str());
    ::SetEnvironmentVariableA(cszReaderEvents, sEvents.c_str());
    char szSelf[MAX_PATH] = "";
    ASSERT_NE(0u, ::GetModuleFileNameA(nullptr, szSelf, MAX_PATH));
    std::string sCommandLine = std::string("\"") + szSelf + "\" --gtest_also_run_disabled_tests" +
                               " --gtest_filter=OtherRegistryReaderTest.DISABLED_ReaderForTheSaver";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    const BOOL bStarted =
        ::CreateProcessA(szSelf, &sCommandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableA(cszReaderFile, nullptr);
    ::SetEnvironmentVariableA(cszReaderEvents, nullptr);
    ASSERT_TRUE(bStarted);
    ::CloseHandle(pi.hThread);
    const HANDLE ahStarted[2] = { hReading, pi.hProcess };
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, ahStarted, FALSE, 60000)) << "the reader did not read";

    const unsigned cuSaves = 300;
    unsigned uLanded = 0;
    std::string sFirstFailure;
    for (unsigned u = 0; u < cuSaves; ++u)
    {
        const std::string sValue = "save " + std::to_string(u);
        try
        {
            registry::CBlobRegistry Registry(sFile, true, 5000);
            Registry.SetStringValue("Client", "Saved", sValue);
            std::string sRead;
            Registry.GetStringValue("Client", "Saved", sRead);
            if (sRead == sValue)
                ++uLanded;
            else if (sFirstFailure.empty())
                sFirstFailure = sValue + " read back as " + sRead;
        }
        catch (const std::exception& e)
        {
            if (sFirstFailure.empty())
                sFirstFailure = sValue + ": " + e.what();
        }
    }
    ::SetEvent(hStop);
    const bool bEnded = ::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
    if (!bEnded)
        ::TerminateProcess(pi.hProcess, 0);
    DWORD dwWholeReads = 0;
    ::GetExitCodeProcess(pi.hProcess, &dwWholeReads);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(hStop);
    ::CloseHandle(hReading);
    EXPECT_TRUE(bEnded);
    EXPECT_EQ(cuSaves, uLanded) << "first lost: " << sFirstFailure;
    std::printf("[ fixture ] %u saves while the file was read whole %lu times\n", cuSaves,
                static_cast<unsigned long>(dwWholeReads));
    EXPECT_GT(dwWholeReads, 0u);
    // The last save is what the file holds.
    registry::CBlobRegistry Registry(sFile, true, 5000);
    std::string sLast;
    Registry.GetStringValue("Client", "Saved", sLast);
    EXPECT_EQ("save " + std::to_string(cuSaves - 1), sLast);
}
