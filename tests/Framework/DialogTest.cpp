// Real dialogs of a test template, driven from a second thread by posted input.
#include "Framework/DataExchange.h"
#include "Framework/Dialog.h"
#include "Framework/WinApp.h"
#include "Support/WindowDriver.h"

#include "FrameworkTestResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

const UINT s_uTestMessage = ::RegisterWindowMessageA("TAVON_FRAMEWORK_TEST_MESSAGE");

class CTestDialog : public CDialog
{
public:
    CTestDialog() : CDialog(IDD_FRAMEWORK_TEST) {}

    std::string m_sName;
    int m_nChecked = BST_UNCHECKED;
    int m_nCreates = 0;
    int m_nInits = 0;
    HWND m_hWndAtInit = nullptr;

protected:
    int OnCreate(CREATESTRUCTA* pCreateStruct) override
    {
        ++m_nCreates;
        return CDialog::OnCreate(pCreateStruct);
    }
    BOOL OnInitDialog() override
    {
        ++m_nInits;
        m_hWndAtInit = m_hWnd;
        return CDialog::OnInitDialog();
    }
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Text(pDX, IDC_TEST_EDIT, m_sName);
        DDX_Check(pDX, IDC_TEST_CHECK, m_nChecked);
    }
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        if (uMsg == s_uTestMessage)
        {
            EndDialog(static_cast<int>(wParam));
            return 0;
        }
        return CDialog::WindowProc(uMsg, wParam, lParam);
    }
    BOOL OnCmdMsg(UINT nID, int nCode) override
    {
        if (nID == IDC_TEST_THROW && nCode == BN_CLICKED)
            throw std::runtime_error("The handler failed on purpose");
        return CDialog::OnCmdMsg(nID, nCode);
    }
};

// Runs the dialog on this thread while pfnDrive works it from another; a driver that
// fails closes what is left open so the test ends.
INT_PTR RunDriven(CDialog& rDialog, const std::function<void(HWND)>& fnDrive)
{
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::thread driver([&] {
        HWND hDlg = WaitForTopWindow(dwThreadId, "Framework Test");
        if (!hDlg)
        {
            ADD_FAILURE() << "the dialog did not appear";
            return;
        }
        fnDrive(hDlg);
        if (!WaitForWindowGone(hDlg))
        {
            ADD_FAILURE() << "the dialog stayed open";
            CloseThreadWindows(dwThreadId);
        }
    });
    const INT_PTR nResult = rDialog.DoModal();
    driver.join();
    return nResult;
}

TEST(DialogTest, ModalDialogIsBoundAtCreationAndExchangesDataBothWays)
{
    CTestDialog dlg;
    dlg.m_sName = "before";
    dlg.m_nChecked = BST_CHECKED;
    std::string sShown;
    bool bShownChecked = false;
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        HWND hEdit = ::GetDlgItem(hDlg, IDC_TEST_EDIT);
        sShown = WindowText(hEdit);
        bShownChecked = ::SendMessageA(::GetDlgItem(hDlg, IDC_TEST_CHECK), BM_GETCHECK, 0, 0) == BST_CHECKED;
        Post(hEdit, EM_SETSEL, 0, -1);
        TypeText(hEdit, "typed here");
        ClickButton(hDlg, IDC_TEST_CHECK);
        ::Sleep(200);
        ::PostMessageA(hEdit, WM_KEYDOWN, VK_RETURN, 1);
    });
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(1, dlg.m_nCreates) << "the creation hook must bind the dialog before WM_CREATE";
    EXPECT_EQ(1, dlg.m_nInits);
    EXPECT_NE(nullptr, dlg.m_hWndAtInit);
    EXPECT_EQ(nullptr, dlg.m_hWnd) << "the object must be unbound once the window is gone";
    EXPECT_EQ("before", sShown);
    EXPECT_TRUE(bShownChecked);
    EXPECT_EQ("typed here", dlg.m_sName);
    EXPECT_EQ(BST_UNCHECKED, dlg.m_nChecked);
}

TEST(DialogTest, CancelPathsAnswerCancelAndLeaveTheMembers)
{
    const struct
    {
        const char* szName;
        std::function<void(HWND)> fnClose;
    } aCases[] = {
        { "Escape", [](HWND hDlg) { PressKey(hDlg, VK_ESCAPE); } },
        { "Cancel button", [](HWND hDlg) { ClickButton(hDlg, IDCANCEL); } },
        { "close box", [](HWND hDlg) { Post(hDlg, WM_SYSCOMMAND, SC_CLOSE, 0); } },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szName);
        CTestDialog dlg;
        dlg.m_sName = "kept";
        const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
            TypeText(::GetDlgItem(hDlg, IDC_TEST_EDIT), "lost");
            rCase.fnClose(hDlg);
        });
        EXPECT_EQ(IDCANCEL, nResult);
        EXPECT_EQ("kept", dlg.m_sName);
    }
}

TEST(DialogTest, RegisteredMessageReachesItsHandler)
{
    CTestDialog dlg;
    const INT_PTR nResult = RunDriven(dlg, [](HWND hDlg) { Post(hDlg, s_uTestMessage, 42); });
    EXPECT_EQ(42, nResult);
}

TEST(DialogTest, HandlerExceptionIsShownAndTheDialogGoesOn)
{
    CTestDialog dlg;
    bool bBoxShown = false;
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        ClickButton(hDlg, IDC_TEST_THROW);
        HWND hBox = WaitForTopWindow(::GetWindowThreadProcessId(hDlg, nullptr), nullptr, hDlg);
        if (!hBox)
            return;
        bBoxShown = HasChildText(hBox, "The handler failed on purpose");
        ClickButton(hBox, IDOK);
        WaitForWindowGone(hBox);
        ClickButton(hDlg, IDCANCEL);
    });
    EXPECT_TRUE(bBoxShown);
    EXPECT_EQ(IDCANCEL, nResult) << "the dialog must survive its handler's exception";
}

TEST(DialogTest, ModalDialogsRunOnTwoThreadsAtOnce)
{
    // The error box is shown from loader threads while the user-interface thread has its
    // own dialogs open.
    std::atomic<INT_PTR> nWorkerResult(0);
    std::atomic<DWORD> dwWorkerThread(0);
    std::thread worker([&] {
        dwWorkerThread = ::GetCurrentThreadId();
        CTestDialog dlg;
        nWorkerResult = dlg.DoModal();
    });
    while (!dwWorkerThread)
        ::Sleep(10);
    CTestDialog dlg;
    const INT_PTR nResult = RunDriven(dlg, [&](HWND hDlg) {
        HWND hWorkerDlg = WaitForTopWindow(dwWorkerThread, "Framework Test");
        ASSERT_NE(nullptr, hWorkerDlg);
        Post(hWorkerDlg, s_uTestMessage, 7);
        WaitForWindowGone(hWorkerDlg);
        Post(hDlg, s_uTestMessage, 8);
    });
    worker.join();
    EXPECT_EQ(7, nWorkerResult);
    EXPECT_EQ(8, nResult);
}

// Stands for any object of a thread's end that allocates: the C run time's small blocks that
// are free at that point are taken and filled with the address of something that is no block,
// so that a destructor that reads storage freed before it ends the program where it does so.
class CTakeTheFreedBlocks
{
public:
    void Arm() { m_bArmed = true; }
    ~CTakeTheFreedBlocks()
    {
        if (!m_bArmed)
            return;
        static const unsigned cuPerSize = 512;
        std::vector<void*> vecTaken;
        vecTaken.reserve(16 * cuPerSize);
        void* const pNoBlock = s_abNoBlock;
        for (size_t uSize = 16; uSize <= 128; uSize += 8)
            for (unsigned i = 0; i < cuPerSize; ++i)
            {
                unsigned char* pb = static_cast<unsigned char*>(std::malloc(uSize));
                if (!pb)
                    continue;
                for (size_t uAt = 0; uAt + sizeof pNoBlock <= uSize; uAt += sizeof pNoBlock)
                    std::memcpy(pb + uAt, &pNoBlock, sizeof pNoBlock);
                vecTaken.push_back(pb);
            }
        for (void* p : vecTaken)
            std::free(p);
    }

private:
    static unsigned char s_abNoBlock[64];
    bool m_bArmed = false;
};
unsigned char CTakeTheFreedBlocks::s_abNoBlock[64];

// A thread that ran dialogs ends with nothing of its dialog list read after the thread's
// storage went: the list of the loader threads' error boxes, say.
TEST(DialogTest, AThreadThatRanADialogEndsCleanlyWhateverItsEndAllocates)
{
    std::atomic<INT_PTR> nResult(0);
    std::thread worker([&] {
        CTestDialog dlg;
        nResult = RunDriven(dlg, [](HWND hDlg) { Post(hDlg, s_uTestMessage, 5); });
        // Made after the thread's first dialog, so gone before whatever the dialogs keep.
        static thread_local CTakeTheFreedBlocks t_Take;
        t_Take.Arm();
    });
    worker.join();
    EXPECT_EQ(5, nResult);
}

class CModelessDialog : public CTestDialog
{
public:
    bool m_bFinalised = false;

protected:
    void OnCancel() override { DestroyWindow(); }
    void PostNcDestroy() override { m_bFinalised = true; }
};

class CTestApp : public CWinApp
{
public:
    CTestApp() : CWinApp("Framework Test App") {}
    CModelessDialog m_dlg;

    BOOL InitInstance() override
    {
        if (!m_dlg.Create(IDD_FRAMEWORK_TEST))
            return FALSE;
        m_dlg.ShowWindow(SW_SHOW);
        m_pMainWnd = &m_dlg;
        return TRUE;
    }
};

TEST(DialogTest, ModelessMainWindowGetsItsKeysFromTheAppLoopAndEndsIt)
{
    CTestApp app;
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::thread driver([&] {
        HWND hDlg = WaitForTopWindow(dwThreadId, "Framework Test");
        if (!hDlg)
            return;
        // Escape only works if the loop hands the key to the dialog manager.
        PressKey(hDlg, VK_ESCAPE);
        if (!WaitForWindowGone(hDlg, 5000))
        {
            ADD_FAILURE() << "Escape did not reach the modeless dialog";
            CloseThreadWindows(dwThreadId);
            ::PostThreadMessageA(dwThreadId, WM_QUIT, 0, 0);
        }
    });
    EXPECT_EQ(0, CWinApp::RunApplication());
    driver.join();
    EXPECT_TRUE(app.m_dlg.m_bFinalised);
    EXPECT_EQ(nullptr, app.m_pMainWnd);
    EXPECT_EQ("Framework Test App", CWinApp::GetAppTitle());
}

// A dialog over the main window that never became active (another program's window had the
// focus when it came) still owns the next dialog made without a parent, which takes its place
// above it.
TEST(DialogTest, ADialogThatNeverBecameActiveStillOwnsTheNextOne)
{
    CWinApp app("Framework Test App");
    CModelessDialog main;
    ASSERT_TRUE(main.Create(IDD_FRAMEWORK_TEST));
    main.ShowWindow(SW_SHOW);
    app.m_pMainWnd = &main;
    const HWND hMain = main.m_hWnd;
    // As a modal dialog that came without the focus: it disabled the main window, it was never active.
    CModelessDialog outer;
    ASSERT_TRUE(outer.Create(IDD_FRAMEWORK_TEST, &main));
    const HWND hOuter = outer.m_hWnd;
    outer.ShowWindow(SW_SHOWNOACTIVATE);
    // Whatever the system made of the showing, the main window was the last to be active.
    ::SetActiveWindow(hMain);
    ::EnableWindow(hMain, FALSE);
    ASSERT_EQ(hMain, ::GetWindow(hOuter, GW_OWNER));
    ASSERT_NE(hOuter, ::GetLastActivePopup(hMain)) << "the dialog became active after all";
    const DWORD dwThreadId = ::GetCurrentThreadId();
    HWND hInnerOwner = nullptr;
    std::thread driver([&] {
        HWND hInner = WaitForWindow(CWindowQuery().Thread(dwThreadId).Title("Framework Test").Where(
            [&](HWND hWnd) { return hWnd != hMain && hWnd != hOuter; }));
        if (!hInner)
        {
            ADD_FAILURE() << "the dialog did not appear";
            CloseThreadWindows(dwThreadId);
            return;
        }
        hInnerOwner = ::GetWindow(hInner, GW_OWNER);
        Post(hInner, WM_COMMAND, IDCANCEL);
    });
    CTestDialog inner;
    EXPECT_EQ(IDCANCEL, inner.DoModal());
    driver.join();
    EXPECT_EQ(hOuter, hInnerOwner);
    ::EnableWindow(hMain, TRUE);
    if (::IsWindow(hOuter))
        outer.DestroyWindow();
    if (::IsWindow(hMain))
        main.DestroyWindow();
}

// Opens a second dialog from its handler, as a page's question leads to the account's own.
const UINT s_uNestMessage = ::RegisterWindowMessageA("TAVON_FRAMEWORK_TEST_NEST");

class CNestingDialog : public CTestDialog
{
public:
    INT_PTR m_nInnerResult = 0;

protected:
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        if (uMsg == s_uNestMessage)
        {
            CTestDialog inner;
            m_nInnerResult = inner.DoModal();
            return 0;
        }
        return CTestDialog::WindowProc(uMsg, wParam, lParam);
    }
};

// Dialogs made without a parent on the application's thread: the first is owned by the main
// window, the second by the first, and each owner takes no input meanwhile. When the main
// window goes under them, both go with it and answer Cancel, as dismissed, never -1.
TEST(DialogTest, DialogsWithoutParentAreOwnedByTheMainWindowAndGoWithIt)
{
    CWinApp app("Framework Test App");
    CModelessDialog main;
    ASSERT_TRUE(main.Create(IDD_FRAMEWORK_TEST));
    main.ShowWindow(SW_SHOW);
    app.m_pMainWnd = &main;
    const HWND hMain = main.m_hWnd;
    const DWORD dwThreadId = ::GetCurrentThreadId();
    HWND hOuterOwner = nullptr;
    HWND hInnerOwner = nullptr;
    bool bMainEnabled = true;
    bool bOuterEnabled = true;
    std::thread driver([&] {
        HWND hOuter = WaitForWindow(CWindowQuery().Thread(dwThreadId).Title("Framework Test").Except(hMain));
        if (!hOuter)
        {
            ADD_FAILURE() << "the dialog did not appear";
            CloseThreadWindows(dwThreadId);
            return;
        }
        hOuterOwner = ::GetWindow(hOuter, GW_OWNER);
        bMainEnabled = ::IsWindowEnabled(hMain) != FALSE;
        Post(hOuter, s_uNestMessage);
        HWND hInner = WaitForWindow(CWindowQuery().Thread(dwThreadId).Title("Framework Test").Where(
            [&](HWND hWnd) { return hWnd != hMain && hWnd != hOuter; }));
        if (hInner)
        {
            hInnerOwner = ::GetWindow(hInner, GW_OWNER);
            bOuterEnabled = ::IsWindowEnabled(hOuter) != FALSE;
        }
        // The main window goes: its Cancel destroys it.
        Post(hMain, WM_COMMAND, IDCANCEL);
        if (!WaitForWindowGone(hOuter, 5000) || (hInner && !WaitForWindowGone(hInner, 5000)))
        {
            ADD_FAILURE() << "the dialogs outlived the main window";
            CloseThreadWindows(dwThreadId);
        }
    });
    CNestingDialog outer;
    const INT_PTR nResult = outer.DoModal();
    driver.join();
    EXPECT_EQ(hMain, hOuterOwner);
    EXPECT_FALSE(bMainEnabled);
    EXPECT_EQ(outer.m_hWndAtInit, hInnerOwner);
    EXPECT_FALSE(bOuterEnabled);
    EXPECT_EQ(IDCANCEL, outer.m_nInnerResult);
    EXPECT_EQ(IDCANCEL, nResult);
    EXPECT_TRUE(main.m_bFinalised);
    EXPECT_EQ(nullptr, app.m_pMainWnd);
}

// The application dismisses its modal dialogs: the innermost returns first, each as Cancel,
// and the handler that opened it has returned before the outer one ends.
TEST(DialogTest, DismissingEndsEveryModalDialogOfTheThread)
{
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::atomic<bool> bInnerShown(false);
    HWND hOuter = nullptr;
    std::thread driver([&] {
        hOuter = WaitForWindow(CWindowQuery().Thread(dwThreadId).Title("Framework Test"));
        if (!hOuter)
            return;
        Post(hOuter, s_uNestMessage);
        HWND hInner = WaitForWindow(CWindowQuery().Thread(dwThreadId).Title("Framework Test").Except(hOuter));
        bInnerShown = hInner != nullptr;
        // Asked of the dialogs' own thread, as the main window's Exit asks it.
        Post(hOuter, s_uTestMessage, 99);
    });
    // The outer dialog's message 99 dismisses everything instead of ending with 99.
    class CDismissingDialog : public CNestingDialog
    {
    protected:
        LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override
        {
            if (uMsg == s_uTestMessage && wParam == 99)
            {
                EXPECT_TRUE(CDialog::IsModalLoopRunning());
                CDialog::DismissModalDialogs();
                return 0;
            }
            return CNestingDialog::WindowProc(uMsg, wParam, lParam);
        }
    } outer;
    const INT_PTR nResult = outer.DoModal();
    driver.join();
    EXPECT_TRUE(bInnerShown);
    EXPECT_EQ(IDCANCEL, outer.m_nInnerResult);
    EXPECT_EQ(IDCANCEL, nResult);
    EXPECT_FALSE(CDialog::IsModalLoopRunning());
}

} // namespace
