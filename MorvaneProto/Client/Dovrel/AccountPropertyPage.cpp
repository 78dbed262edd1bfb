/*
 * Turns clicks on the page's two buttons into a logout or an account deletion, and closes the
 * whole sheet when the operation succeeds. OnCmdMsg first lets RefuseActionNow turn the click
 * away, then calls OnLogout or OnDelete, which hand the work to the account. A failure is shown in
 * a box and leaves the sheet open. Because the account call can outlast this window, each handler
 * makes a CWndWatch beforehand and asks it before touching the page again.
 */
#include "MorvaneProto/Client/Dovrel/AccountPropertyPage.h"

#include "Common/Misc/Assert.h"
#include "Framework/DataExchange.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Dovrel/AccountPageResource.h"
#include "MorvaneProto/Client/Dovrel/ActionGate.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"

#include <exception>
#include <string>

namespace Zarn {

const char* const cszLogoutErrorPrefix = "Error Logging out:\n\n";
const char* const cszDeleteQuestion = "Are you sure you want to DELETE your account?";
const char* const cszDeleteRejectedPrefix =
    "Account delete request was rejected. This is most likely caused by your\n"
    "login having been invalidated or canceled. Try logging out and back in again.\n\n";

namespace {

int ShowBox(const std::string& sText, uint32_t uStyle)
{
    CErrorDlg dlg(nullptr);
    return static_cast<int>(dlg.DoModal(sText.c_str(), uStyle));
}

} // namespace

// Leaves the account null, in which case OnLogout and OnDelete assert and return without acting.
CAccountPropertyPage::CAccountPropertyPage() : CPropertyPage(IDD_ACCOUNT_PAGE), m_pWeakRefAccount(nullptr)
{
}

CAccountPropertyPage::CAccountPropertyPage(CAccount* pAccount)
    : CPropertyPage(IDD_ACCOUNT_PAGE), m_pWeakRefAccount(pAccount)
{
}

CAccountPropertyPage::~CAccountPropertyPage() = default;

void CAccountPropertyPage::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_ACCOUNT_LOGOUT, m_btnLogout);
    DDX_Control(pDX, IDC_ACCOUNT_DELETE, m_btnDelete);
}

BOOL CAccountPropertyPage::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    if (m_btnLogout.m_hWnd)
    {
        // Pixel positions replace the template's layout: this button ends at 120 + 115 = 235, and
        // the delete button starts at 255, leaving a gap of 20.
        m_btnLogout.SetWindowPos(nullptr, 120, 75, 115, 27, SWP_NOZORDER | SWP_NOACTIVATE);
        m_btnLogout.LoadBitmaps(IDB_LOGOUT_UP, IDB_LOGOUT_DOWN);
    }
    if (m_btnDelete.m_hWnd)
    {
        m_btnDelete.SetWindowPos(nullptr, 255, 75, 115, 27, SWP_NOZORDER | SWP_NOACTIVATE);
        m_btnDelete.LoadBitmaps(IDB_DELETE_UP, IDB_DELETE_DOWN);
    }
    return TRUE;
}

BOOL CAccountPropertyPage::OnCmdMsg(UINT nID, int nCode)
{
    // A refused click counts as handled, so TRUE stops it from reaching the handlers below or the
    // base class.
    if (nCode == BN_CLICKED && (nID == IDC_ACCOUNT_LOGOUT || nID == IDC_ACCOUNT_DELETE) && RefuseActionNow())
        return TRUE;
    if (nCode == BN_CLICKED && nID == IDC_ACCOUNT_LOGOUT)
    {
        OnLogout();
        return TRUE;
    }
    if (nCode == BN_CLICKED && nID == IDC_ACCOUNT_DELETE)
    {
        OnDelete();
        return TRUE;
    }
    return CPropertyPage::OnCmdMsg(nID, nCode);
}

// Destroys the parent and, with it, this page's own window, so callers do nothing further with the
// page afterwards. The sheet's wrapper object is used when one is registered for the handle, else
// the bare window is destroyed.
void CAccountPropertyPage::DestroySheet()
{
    HWND hSheet = GetParent();
    CWnd* pSheet = CWnd::FromHandlePermanent(hSheet);
    const BOOL bDestroyed = pSheet ? pSheet->DestroyWindow() : ::DestroyWindow(hSheet);
    DEBUG_ASSERT(bDestroyed);
}

void CAccountPropertyPage::OnLogout()
{
    ASSERT_PRE_CONDITION("NonNullAccount", m_pWeakRefAccount != nullptr);
    if (!m_pWeakRefAccount)
        return;
    // The account's boxes run modal loops, in which the main window can go.
    const CWndWatch watch(this);
    try
    {
        m_pWeakRefAccount->Logout();
    }
    catch (const std::exception& e)
    {
        // The handler returns straight after the box, so nothing here relies on the page having
        // survived it.
        ShowBox(cszLogoutErrorPrefix + FailureText(e), MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    if (watch.IsAlive())
        DestroySheet();
}

void CAccountPropertyPage::OnDelete()
{
    ASSERT_PRE_CONDITION("NonNullAccount", m_pWeakRefAccount != nullptr);
    if (!m_pWeakRefAccount)
        return;
    // Only Yes goes on: a box that went with its window answers No, and the page may be gone.
    if (ShowBox(cszDeleteQuestion, MB_ICONEXCLAMATION | MB_YESNO) != IDYES)
        return;
    // Made after the question is answered Yes, so it covers the deletion and whatever windows that
    // call opens.
    const CWndWatch watch(this);
    bool bDeleted = false;
    try
    {
        bDeleted = m_pWeakRefAccount->DeleteAccount();
    }
    catch (const CUserCancelledException&)
    {
        // The user gave up on the server's answer: the sheet stays, with no box.
        return;
    }
    catch (const std::exception& e)
    {
        ShowBox(cszDeleteRejectedPrefix + FailureText(e), MB_ICONEXCLAMATION | MB_OK);
        return;
    }
    // A false result without an exception leaves the sheet open and shows no box from here.
    if (bDeleted && watch.IsAlive())
        DestroySheet();
}

} // namespace Zarn
