// What the main window's tests share: the facade against the account tests' peer (FacadeTest)
// with a main window made on the test's thread, driven by messages and pumped until each
// effect shows.
#pragma once

#include "FacadeTestSupport.h"
#include "MorvaneProto/Client/Dovrel/ControlPropertySheet.h"
#include "Support/ScriptedBoxes.h"

#include <windows.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace mainwindowtest {

// A named event of the cache lock: the application's cache counts as held by another process.
class CCacheHeldElsewhere
{
public:
    explicit CCacheHeldElsewhere(uint32_t uAppId);
    ~CCacheHeldElsewhere();

private:
    CCacheHeldElsewhere(const CCacheHeldElsewhere&) = delete;
    CCacheHeldElsewhere& operator=(const CCacheHeldElsewhere&) = delete;
    HANDLE m_hEvent;
};

class MainWindowTest : public facadetest::FacadeTest
{
protected:
    void TearDown() override;

    // The main window for the facade; null when it could not be made.
    Zarn::CControlPropertySheet* MakeSheet(bool bBackground = false);
    // The sheet's window still exists (the object deletes itself with it).
    bool SheetAlive() const { return m_hSheet && ::IsWindow(m_hSheet); }
    // Dispatches this thread's messages until the condition holds; false after the time-out.
    static bool Pump(const std::function<bool()>& fnCondition, DWORD dwTimeoutMs = 15000);
    // Posts a command to the sheet and pumps until the condition holds.
    bool PostAndWait(UINT uMsg, WPARAM wParam, LPARAM lParam, const std::function<bool()>& fnCondition);
    // Clicks a control of a page as the driver does (posted) and pumps until the condition holds.
    static bool ClickAndWait(HWND hPage, int nID, const std::function<bool()>& fnCondition);
    // The window of a page, showing it first.
    HWND ShowPage(int nPage);
    // Slowly loading caches for the held applications, so that their loaders are at work.
    void GiveCachesTo(const std::vector<std::pair<uint32_t, std::string>>& vecApps);
    // Those caches hold nothing again, so that their loaders have the whole list to load.
    void EmptyCaches();
    // Each read of those caches waits until hGate is set (at most 30 s), or no longer waits (null).
    void GateReads(HANDLE hGate);
    // Each of their loaders waits in a read at the gate, or has loaded the whole list.
    bool LoadersAtWork();
    // What the loaders did with those caches, and what they told the user, for a failure's message.
    std::string LoadingState();
    // No box came, neither the sheet's nor the facade's.
    void ExpectNoBoxes();
    // Once a case of a table has ended the main window: nothing of it left for the next case,
    // neither the window, nor the logon, nor the quit that its end asked of the loop.
    void EndSheetCase();

    Zarn::CControlPropertySheet* m_pSheet = nullptr;
    HWND m_hSheet = nullptr;
    testsupport::CScriptedBoxes m_Boxes;
    std::vector<std::string> m_vecCacheDirs;
};

} // namespace mainwindowtest
