// The Configure page in the main window: each box writes its value through at once, the
// page shows what it wrote after switching pages, and the version line and program path
// come from the running program.
#include "MainWindowTestSupport.h"

#include "Common/Registry/Win32Registry.h"
#include "MorvaneProto/Client/Dovrel/ConfigurePageResource.h"
#include "MorvaneProto/Client/Dovrel/ConfigurePropertyPage.h"
#include "MorvaneProto/Client/Dovrel/Dovrel.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

using namespace mainwindowtest;
using namespace testsupport;

namespace {

const char* const cszRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The stored state of an option: a per-user value, or (no value name) the run-at-log-on entry,
// which a checked "Do not run" box removes. -1 when the value is missing.
int StoredState(const char* szValue)
{
    if (!szValue)
    {
        auto rcpWindows = registry::CWin32CurrentUserRegistry::GetInstance();
        return rcpWindows->ValueExists(cszRunKey, "Tavon") ? 0 : 1;
    }
    auto rcpRegistry = GetClientRegistry();
    const std::string sUserKey = GetUserKeyName("Client", "alice");
    if (!rcpRegistry->ValueExists(sUserKey, szValue))
        return -1;
    uint32_t uValue = 0;
    rcpRegistry->GetUnsignedNumberValue(sUserKey, szValue, &uValue);
    return static_cast<int>(uValue);
}

} // namespace

TEST_F(MainWindowTest, EachBoxWritesItsValueAtOnce)
{
    const testsupport::CSessionLock lock(testsupport::cszRunValueLock);
    Zarn::CDovrelApp::SetRunAtStartup(true);
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    HWND hPage = ShowPage(2);
    ASSERT_NE(nullptr, hPage);

    const struct
    {
        int nID;
        const char* szValue;
        int nInitialCheck;
    } aCases[] = {
        { IDC_CONFIGURE_ACCEPT_DEFAULT_CACHE, "AcceptDefaultCacheSize", BST_CHECKED },
        { IDC_CONFIGURE_PREVENT_LOADING, "PreventCacheLoading", BST_UNCHECKED },
        { IDC_CONFIGURE_DESKTOP_SHORTCUTS, "EnableDesktopShortcuts", BST_CHECKED },
        { IDC_CONFIGURE_START_MENU_SHORTCUTS, "EnableStartMenuShortcuts", BST_CHECKED },
        { IDC_CONFIGURE_DO_NOT_RUN_AT_STARTUP, nullptr, BST_UNCHECKED },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szValue ? c.szValue : "run at log-on");
        EXPECT_EQ(c.nInitialCheck, CheckState(hPage, c.nID));
        const int nAfterFirst = c.nInitialCheck == BST_CHECKED ? 0 : 1;
        ASSERT_TRUE(ClickAndWait(hPage, c.nID, [&] { return CheckState(hPage, c.nID) == nAfterFirst; }));
        EXPECT_EQ(nAfterFirst, StoredState(c.szValue));

        // Another page and back: the page shows what it wrote.
        ShowPage(3);
        hPage = ShowPage(2);
        EXPECT_EQ(nAfterFirst, CheckState(hPage, c.nID));

        ASSERT_TRUE(ClickAndWait(hPage, c.nID, [&] { return CheckState(hPage, c.nID) == 1 - nAfterFirst; }));
        EXPECT_EQ(1 - nAfterFirst, StoredState(c.szValue));
    }
    EXPECT_EQ(0u, m_Boxes.Count());
    Zarn::CDovrelApp::SetRunAtStartup(false);
}

TEST_F(MainWindowTest, ConfigureShowsTheProgramsVersionAndPath)
{
    MakeAccount();
    LogOn();
    ASSERT_NE(nullptr, MakeSheet());
    HWND hPage = ShowPage(2);
    ASSERT_NE(nullptr, hPage);
    // The test program's version resource: product 1.2.3.4, file 5.6.7.8.
    EXPECT_EQ("version 1.2.3.4/5.6.7.8", ControlText(hPage, IDC_CONFIGURE_VERSION));
    char szProgram[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szProgram, MAX_PATH);
    EXPECT_EQ(szProgram, ControlText(hPage, IDC_CONFIGURE_PROGRAM_PATH));

    // Every control in its row, inside the page.
    const struct
    {
        int nID;
        int nTop;
    } aRows[] = { { IDC_CONFIGURE_ACCEPT_DEFAULT_CACHE, 20 }, { IDC_CONFIGURE_DO_NOT_RUN_AT_STARTUP, 45 },
                  { IDC_CONFIGURE_START_MENU_SHORTCUTS, 70 }, { IDC_CONFIGURE_DESKTOP_SHORTCUTS, 95 },
                  { IDC_CONFIGURE_PREVENT_LOADING, 120 },     { IDC_CONFIGURE_VERSION, 145 },
                  { IDC_CONFIGURE_PROGRAM_PATH, 170 } };
    RECT rcPage = {};
    ::GetClientRect(hPage, &rcPage);
    for (const auto& row : aRows)
    {
        const SControlState state = ReadControl(hPage, row.nID);
        EXPECT_EQ(row.nTop, state.rc.top) << row.nID;
        EXPECT_EQ(20, state.rc.left) << row.nID;
        EXPECT_LE(state.rc.right, rcPage.right) << row.nID;
        EXPECT_LE(state.rc.bottom, rcPage.bottom) << row.nID;
    }
}

TEST(ConfigurePropertyPageTest, VersionLine)
{
    const uint32_t au32Product[4] = { 1, 2, 3, 4 };
    const uint32_t au32File[4] = { 5, 6, 7, 8 };
    EXPECT_EQ("version 1.2.3.4/5.6.7.8", Zarn::CConfigurePropertyPage::FormatVersion(au32Product, au32File));
    const uint32_t au32Big[4] = { 65535, 0, 65535, 0 };
    EXPECT_EQ("version 65535.0.65535.0/65535.0.65535.0", Zarn::CConfigurePropertyPage::FormatVersion(au32Big, au32Big));
}
