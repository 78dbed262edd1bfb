// Real dialogs of a test template, driven from a second thread by posted input.
#include "Framework/DataExchange.h"
#include "Framework/Dialog.h"
#include "Framework/WinApp.h"
#include "Support/WindowDriver.h"

#include "FrameworkTestResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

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

} // namespace
