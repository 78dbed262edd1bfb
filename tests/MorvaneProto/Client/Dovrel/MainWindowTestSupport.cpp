/*
 * Drives the client's main window on the test's own thread and steers the scripted caches its
 * loaders read. A case makes the sheet, posts messages or clicks to it, and pumps until a
 * condition shows the effect, since nothing posted is handled before the pump runs. GiveCachesTo
 * has to come before the other cache helpers: it fills m_vecCacheDirs, by which they find their
 * cache files. The window is ended before the logon or the facade under it.
 */
#include "MainWindowTestSupport.h"

#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

namespace mainwindowtest {

CCacheHeldElsewhere::CCacheHeldElsewhere(uint32_t uAppId)
    : m_hEvent(::CreateEventA(nullptr, TRUE, FALSE, Zarn::CCacheAccessMutex::GetEventName(uAppId).c_str()))
{
}

// The name lasts only while a handle to the event is open, so the cache counts as held for this
// object's lifetime.
CCacheHeldElsewhere::~CCacheHeldElsewhere()
{
    ::CloseHandle(m_hEvent);
}

void MainWindowTest::TearDown()
{
    if (SheetAlive())
        ::DestroyWindow(m_hSheet);
    // Only forgotten, not deleted: the sheet object deletes itself with its window.
    m_pSheet = nullptr;
    m_hSheet = nullptr;
    FacadeTest::TearDown();
}

Zarn::CControlPropertySheet* MainWindowTest::MakeSheet(bool bBackground)
{
    m_pSheet = new Zarn::CControlPropertySheet(m_pAccount.get(), bBackground);
    m_hSheet = m_pSheet->m_hWnd;
    return m_hSheet ? m_pSheet : nullptr;
}

bool MainWindowTest::Pump(const std::function<bool()>& fnCondition, DWORD dwTimeoutMs)
{
    return testsupport::PumpMessagesUntil(fnCondition, dwTimeoutMs);
}

bool MainWindowTest::PostAndWait(UINT uMsg, WPARAM wParam, LPARAM lParam, const std::function<bool()>& fnCondition)
{
    ::PostMessageA(m_hSheet, uMsg, wParam, lParam);
    return Pump(fnCondition);
}

bool MainWindowTest::ClickAndWait(HWND hPage, int nID, const std::function<bool()>& fnCondition)
{
    testsupport::ClickControl(hPage, nID);
    return Pump(fnCondition);
}

HWND MainWindowTest::ShowPage(int nPage)
{
    // Activated before its handle is read, as a page that was never shown may have no window yet.
    m_pSheet->SetActivePage(nPage);
    CPropertyPage* pPage = m_pSheet->GetPage(nPage);
    return pPage ? pPage->m_hWnd : nullptr;
}

void MainWindowTest::GiveCachesTo(const std::vector<std::pair<uint32_t, std::string>>& vecApps)
{
    for (const auto& app : vecApps)
    {
        const std::string sDir = m_Root / app.second;
        m_vecCacheDirs.push_back(sDir);
        ::CreateDirectoryA(sDir.c_str(), nullptr);
        // A failed ASSERT leaves this function only; the calling test goes on unless it checks for
        // the failure.
        ASSERT_TRUE(testsupport::WriteFileBytes(sDir + "\\zcache.zcf", "scripted"));
        std::shared_ptr<loadertest::SCacheFile> pFile = m_Provider.File(sDir);
        m_Provider.Locked([&] {
            pFile->AddFile("bin\\game.exe", 400u * 32768u);
            for (uint32_t i = 0; i < 400; ++i)
                pFile->vecPreload.push_back({ "bin\\game.exe", i * 32768u, 32768u });
            // 400 pieces at 20 ms each take about 8 s when read one after another, which leaves
            // time to act while loading runs.
            pFile->dwReadDelayMs = 20;
            return 0;
        });
    }
}

void MainWindowTest::EmptyCaches()
{
    for (const std::string& sDir : m_vecCacheDirs)
    {
        std::shared_ptr<loadertest::SCacheFile> pFile = m_Provider.File(sDir);
        m_Provider.Locked([&] {
            // Both values are reset because LoadersAtWork reads both: an old count of either would
            // make it true before the loaders start again.
            pFile->setCached.clear();
            pFile->nGatedReads = 0;
            return 0;
        });
    }
}

void MainWindowTest::GateReads(HANDLE hGate)
{
    for (const std::string& sDir : m_vecCacheDirs)
    {
        std::shared_ptr<loadertest::SCacheFile> pFile = m_Provider.File(sDir);
        m_Provider.Locked([&] {
            // The handle is only borrowed, so the caller keeps it open until the gate is taken
            // away.
            pFile->hReadGate = hGate;
            return 0;
        });
    }
}

bool MainWindowTest::LoadersAtWork()
{
    for (const std::string& sDir : m_vecCacheDirs)
    {
        std::shared_ptr<loadertest::SCacheFile> pFile = m_Provider.File(sDir);
        // With 400 pieces listed, 399 loaded and no read at the gate, the loader is still on its
        // way and the answer is false.
        if (!m_Provider.Locked([&] { return pFile->nGatedReads != 0 || pFile->setCached.size() >= pFile->vecPreload.size(); }))
            return false;
    }
    return true;
}

std::string MainWindowTest::LoadingState()
{
    std::string sState;
    for (const std::string& sDir : m_vecCacheDirs)
    {
        std::shared_ptr<loadertest::SCacheFile> pFile = m_Provider.File(sDir);
        m_Provider.Locked([&] {
            sState += sDir + ": opened " + std::to_string(pFile->nOpens) + " times, open now " +
                      std::to_string(pFile->nOpen) + ", " + std::to_string(pFile->vecReads.size()) + " reads, " +
                      std::to_string(pFile->setCached.size()) + " of " + std::to_string(pFile->vecPreload.size()) +
                      " pieces loaded\n";
            return 0;
        });
    }
    for (const loadertest::SMessage& message : m_CacheUi.Messages())
        sState += "told the user: " + message.sText + "\n";
    return sState;
}

void MainWindowTest::ExpectNoBoxes()
{
    const std::vector<testsupport::SBoxRecord> vecBoxes = m_Boxes.Records();
    // The streamed text is evaluated only when the expectation fails, so element 0 exists whenever
    // it is read.
    EXPECT_TRUE(vecBoxes.empty()) << vecBoxes[0].sText;
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty()) << m_Ui.m_vecBoxes[0].sText;
}

void MainWindowTest::EndSheetCase()
{
    if (SheetAlive())
        ::DestroyWindow(m_hSheet);
    if (m_pAccount->IsLoggedIn())
        m_pAccount->Logout();
    // The main window's end asked the loop to quit: that is the next case's to ask.
    MSG msg;
    // The filter takes WM_QUIT alone; other posted messages stay in the queue.
    while (::PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
    {
    }
}

} // namespace mainwindowtest
