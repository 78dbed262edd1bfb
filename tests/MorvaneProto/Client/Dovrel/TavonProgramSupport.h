// Running the built client program from a test: a client folder of its own, a current folder
// with the configuration, and a bounded wait for the program.
//
// The desktop and the Start menu are the test prefix's own (Wine's shell folders do not follow
// the process's profile variable), so tests name their links uniquely and remove what they
// leave there.
#pragma once

#include "Support/TestSupport.h"

#include <windows.h>

#include <string>

namespace dovreltest {

// Shell links as the installer and the user make them.
bool CreateShellLink(const std::string& sLink, const std::string& sTarget);

// The lock of the tests that run the built client: it holds "TavonApp" while it runs, and a
// client started beside another one restores that one's window and ends.
extern const char* const cszClientProgramLock;

class CClientProgramEnvironment
{
public:
    CClientProgramEnvironment();

    const testsupport::CTempFolder& Temp() const { return m_Temp; }
    std::string ClientFolder() const { return m_Temp / "client"; }
    std::string CurrentFolder() const { return m_Temp / "cwd"; }
    // The desktop and the Start menu's programs folder, as the shell names them.
    const std::string& Desktop() const { return m_sDesktop; }
    const std::string& Programs() const { return m_sPrograms; }

    void WriteConfig(const std::string& sConfig);
    // Starts the built Tavon.exe with the arguments and waits up to the limit: its exit code,
    // or -1 (the program is ended) when it did not end in time.
    int RunClient(const std::string& sArgs, DWORD dwTimeoutMs = 60000);
    // The same for a copy of the client elsewhere, started by the path given.
    int RunProgram(const std::string& sProgram, const std::string& sArgs, DWORD dwTimeoutMs = 60000);

    static std::string ClientProgram();
    // The client built for the tests alone, whose removal pauses where TAVON_TEST_PAUSE asks.
    static std::string ClientProgramWithStepPause();

private:
    // The client's start-up and exit write and remove the run-at-log-on value.
    testsupport::CSessionLock m_RunValueLock{ testsupport::cszRunValueLock };
    testsupport::CSessionLock m_ClientProgramLock{ cszClientProgramLock };
    testsupport::CTempFolder m_Temp;
    std::string m_sDesktop;
    std::string m_sPrograms;
};

} // namespace dovreltest
