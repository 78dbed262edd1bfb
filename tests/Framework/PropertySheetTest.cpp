// A wizard of two framework pages run modally: the pages are bound to their objects, hear
// the sheet's notifications and steer it by their answers; the run ends with the command
// that ended it.
#include "Framework/DataExchange.h"
#include "Framework/PropertySheet.h"
#include "Support/WindowDriver.h"

#include "FrameworkTestResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

using namespace testsupport;

namespace {

// Answers the wizard's steps as a test sets them, and counts what it heard.
class CStepPage : public CPropertyPage
{
public:
    explicit CStepPage(UINT nIDTemplate) : CPropertyPage(nIDTemplate) {}

    // Atomic because the sheet's thread writes them in the handlers while the driver thread polls
    // them.
    std::atomic<int> m_nInits{ 0 };
    std::atomic<int> m_nActivations{ 0 };
    std::atomic<int> m_nNextAsked{ 0 };
    std::atomic<int> m_nFinishAsked{ 0 };
    // 0 lets the sheet move to the next page, -1 keeps it where it is.
    std::atomic<LRESULT> m_nNextAnswer{ 0 };
    std::atomic<bool> m_bFinishAnswer{ true };
    // Not atomic: the driver never touches it, and the test reads it only after DoModal has
    // returned.
    std::string m_sText;

protected:
    BOOL OnInitDialog() override
    {
        ++m_nInits;
        return CPropertyPage::OnInitDialog();
    }
    void DoDataExchange(CDataExchange* pDX) override
    {
        // Both pages share this class, so the template decides whether the edit is bound.
        // MAKEINTRESOURCEA packs the id into the pointer, so == compares ids and not text.
        if (m_psp.pszTemplate == MAKEINTRESOURCEA(IDD_FRAMEWORK_PAGE_A))
            DDX_Text(pDX, IDC_PAGE_EDIT, m_sText);
    }
    BOOL OnSetActive() override
    {
        ++m_nActivations;
        ::SendMessageA(::GetParent(m_hWnd), PSM_SETWIZBUTTONS, 0, PSWIZB_NEXT | PSWIZB_BACK | PSWIZB_FINISH);
        return CPropertyPage::OnSetActive();
    }
    LRESULT OnWizardNext() override
    {
        ++m_nNextAsked;
        return m_nNextAnswer.load();
    }
    BOOL OnWizardFinish() override
    {
        ++m_nFinishAsked;
        return m_bFinishAnswer.load();
    }
};

HWND CurrentPage(HWND hSheet)
{
    // Stays 0 if the sheet does not answer within 5 seconds, so the caller gets a null handle
    // instead of blocking for good.
    DWORD_PTR uResult = 0;
    ::SendMessageTimeoutA(hSheet, PSM_GETCURRENTPAGEHWND, 0, 0, SMTO_ABORTIFHUNG, 5000, &uResult);
    return reinterpret_cast<HWND>(uResult);
}

} // namespace

TEST(PropertySheetTest, WizardPagesSteerTheSheetByTheirAnswersAndTheRunEndsWithFinish)
{
    CPropertySheet sheet("Framework Wizard");
    CStepPage first(IDD_FRAMEWORK_PAGE_A);
    CStepPage second(IDD_FRAMEWORK_PAGE_B);
    sheet.SetWizardMode();
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    EXPECT_EQ(2, sheet.GetPageCount());
    EXPECT_EQ(1, sheet.GetPageIndex(&second));

    // Both refusals are set before the driver starts, so the first press of each button meets
    // them.
    first.m_nNextAnswer = -1;
    second.m_bFinishAnswer = false;
    // Taken here because inside the lambda the same call would give the driver's own id.
    const DWORD dwThreadId = ::GetCurrentThreadId();
    // DoModal blocks this thread until the sheet ends, so the user's part needs a second thread,
    // started beforehand.
    std::thread driver([&] {
        HWND hSheet = WaitForTopWindow(dwThreadId);
        if (!hSheet)
        {
            ADD_FAILURE() << "the wizard did not appear";
            return;
        }
        // The second condition matters: before the page exists m_hWnd is null, and an unanswered
        // CurrentPage is null too, so the two would compare equal.
        EXPECT_TRUE(WaitUntil([&] { return CurrentPage(hSheet) == first.m_hWnd && first.m_hWnd; }, 5000))
            << "the first page is not bound to its object";
        EXPECT_EQ(1, first.m_nInits.load());
        EXPECT_EQ(1, first.m_nActivations.load());
        EXPECT_EQ(0, second.m_nInits.load()) << "a page is made when first shown";
        // Goes only into the control; DoDataExchange carries it to m_sText when the page is left.
        TypeText(::GetDlgItem(first.m_hWnd, IDC_PAGE_EDIT), "typed");

        // The first page says stay, then go on.
        Post(hSheet, PSM_PRESSBUTTON, PSBTN_NEXT, 0);
        EXPECT_TRUE(WaitUntil([&] { return first.m_nNextAsked.load() == 1; }, 5000));
        // Also orders the next step: the count rises before the answer is read, but the sheet's
        // thread can reply to this query only after OnWizardNext has returned. Changing the answer
        // earlier could turn the -1 into 0.
        EXPECT_EQ(first.m_hWnd, CurrentPage(hSheet)) << "-1 keeps the page";
        first.m_nNextAnswer = 0;
        Post(hSheet, PSM_PRESSBUTTON, PSBTN_NEXT, 0);
        EXPECT_TRUE(WaitUntil([&] { return second.m_hWnd && CurrentPage(hSheet) == second.m_hWnd; }, 5000));
        EXPECT_EQ(1, second.m_nInits.load());
        EXPECT_EQ(1, second.m_nActivations.load());

        // The last page refuses to finish once, then lets the wizard end.
        Post(hSheet, PSM_PRESSBUTTON, PSBTN_FINISH, 0);
        EXPECT_TRUE(WaitUntil([&] { return second.m_nFinishAsked.load() == 1; }, 5000));
        // As with Next, the reply shows that OnWizardFinish has already read its refusal, so the
        // answer may change now.
        EXPECT_TRUE(::IsWindow(hSheet) && CurrentPage(hSheet) == second.m_hWnd) << "a refused finish keeps the wizard";
        second.m_bFinishAnswer = true;
        Post(hSheet, PSM_PRESSBUTTON, PSBTN_FINISH, 0);
        if (!WaitForWindowGone(hSheet, 5000))
        {
            ADD_FAILURE() << "the wizard stayed open";
            // Without this a stuck wizard would keep DoModal, and so the whole test, from
            // returning.
            CloseThreadWindows(dwThreadId);
        }
    });
    const INT_PTR nResult = sheet.DoModal();
    // The driver uses this function's locals by reference, so it must end before they go.
    driver.join();
    EXPECT_EQ(ID_WIZFINISH, nResult);
    EXPECT_EQ("typed", first.m_sText) << "leaving the page saved its data";
    EXPECT_EQ(nullptr, sheet.m_hWnd);
}

TEST(PropertySheetTest, CancelEndsTheRunWithCancel)
{
    CPropertySheet sheet("Framework Sheet");
    CStepPage first(IDD_FRAMEWORK_PAGE_A);
    CStepPage second(IDD_FRAMEWORK_PAGE_B);
    sheet.AddPage(&first);
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::thread driver([&] {
        HWND hSheet = WaitForTopWindow(dwThreadId, "Framework Sheet");
        if (!hSheet)
        {
            ADD_FAILURE() << "the sheet did not appear";
            return;
        }
        HWND hTab = ::GetDlgItem(hSheet, AFX_IDC_TAB_CONTROL);
        // One tab per added page, and only first was passed to AddPage.
        EXPECT_EQ(1, static_cast<int>(::SendMessageA(hTab, TCM_GETITEMCOUNT, 0, 0)));
        ClickButton(hSheet, IDCANCEL);
        if (!WaitForWindowGone(hSheet, 5000))
        {
            ADD_FAILURE() << "the sheet stayed open";
            CloseThreadWindows(dwThreadId);
        }
    });
    EXPECT_EQ(IDCANCEL, sheet.DoModal());
    driver.join();
}
