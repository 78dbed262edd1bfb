/*
 * Connects a list box and three bitmap buttons to an account. Clicks enter through OnCmdMsg, pass
 * RefuseActionNow and go on to the list box or to OnRefresh, which has the account refresh its
 * record and then rebuilds the list. OnInitDialog attaches, places and paints the controls and has
 * to come before anything that touches them. The account pointer and the list live together in
 * CImpl, whose member order decides which is destroyed first.
 */
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPage.h"

#include "Common/Misc/Assert.h"
#include "Framework/DataExchange.h"
#include "Framework/PropertySheet.h"
#include "MorvaneProto/Client/Dovrel/ActionGate.h"
#include "MorvaneProto/Client/Dovrel/AppsPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ContentBrowserListBox.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/PageAccount.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"

#include <memory>
#include <stdexcept>

namespace Zarn {

namespace {

// Places in the page's client pixels, set when the page opens.
const int cSubscribeX = 175;
const int cUnsubscribeX = 335;
// From left to right the buttons span 20 to 135, 175 to 290 and 335 to 450, so none overlaps the
// next.
const int cRefreshX = 20;
const int cButtonY = 175;
const int cButtonWidth = 115;
const int cButtonHeight = 27;
const int cListWidth = 475;
const int cListHeight = 170;
const UINT cuPlaceFlags = SWP_NOZORDER | SWP_NOACTIVATE;

} // namespace

class CSubscriptionsPropertyPage::CImpl
{
public:
    CImpl(IPageAccount* pAccount, CPropertySheet* pSheet) : m_pAccount(pAccount), m_pSheet(pSheet), m_ListBox(pAccount) {}

    IPageAccount* m_pAccount;
    // Filled only by the constructor that takes a CAccount; otherwise it stays empty and the
    // caller's account is not deleted. Declared before m_ListBox, so the list is destroyed while
    // the account it was given still exists.
    std::unique_ptr<IPageAccount> m_pOwnAccount;
    CPropertySheet* m_pSheet;
    CContentBrowserListBox m_ListBox;
};

CSubscriptionsPropertyPage::CSubscriptionsPropertyPage(CAccount* pAccount, CPropertySheet* pSheet)
    : CPropertyPage(IDD_SUBSCRIPTIONS_PAGE), m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("NonNullAccountWeakReference", pAccount != nullptr);
    // Holds the adapter until CImpl exists, so that it is freed if making CImpl throws.
    std::unique_ptr<IPageAccount> pOwn(pAccount ? new CPageAccount(pAccount) : nullptr);
    m_pImpl = new CImpl(pOwn.get(), pSheet);
    // The move changes the owner, not the address, so the pointer CImpl and its list already hold
    // stays good.
    m_pImpl->m_pOwnAccount = std::move(pOwn);
}

CSubscriptionsPropertyPage::CSubscriptionsPropertyPage(IPageAccount* pAccount, CPropertySheet* pSheet)
    : CPropertyPage(IDD_SUBSCRIPTIONS_PAGE), m_pImpl(new CImpl(pAccount, pSheet))
{
    ASSERT_PRE_CONDITION("NonNullAccountWeakReference", pAccount != nullptr);
}

CSubscriptionsPropertyPage::~CSubscriptionsPropertyPage()
{
    delete m_pImpl;
}

CContentBrowserListBox& CSubscriptionsPropertyPage::GetListBox()
{
    return m_pImpl->m_ListBox;
}

void CSubscriptionsPropertyPage::ShowAppsPage()
{
    CPropertySheet* pSheet = m_pImpl->m_pSheet;
    ASSERT_PRE_CONDITION("NonNullSheetWeakReference", pSheet != nullptr);
    if (!pSheet)
        return;
    for (int i = 0; i < pSheet->GetPageCount(); ++i)
    {
        // Found by its type rather than a fixed index, so the order of the sheet's pages can
        // change without touching this code.
        if (dynamic_cast<CAppsPropertyPage*>(pSheet->GetPage(i)))
        {
            const BOOL bShown = pSheet->SetActivePage(i);
            DEBUG_ASSERT(bShown);
            return;
        }
    }
    // A string literal is a non-null pointer, so its negation is false: getting here without a
    // match fails the assertion.
    DEBUG_ASSERT(!"the sheet has a My Games page");
}

// Refresh is left as it is in every state, and an unlisted state changes neither of the other two.
void CSubscriptionsPropertyPage::SetButtonStates(int nState)
{
    switch (nState)
    {
    case 0:
        m_Subscribe.EnableWindow(TRUE);
        m_Unsubscribe.EnableWindow(FALSE);
        break;
    case 1:
        m_Subscribe.EnableWindow(FALSE);
        m_Unsubscribe.EnableWindow(TRUE);
        break;
    case 2:
        m_Subscribe.EnableWindow(FALSE);
        m_Unsubscribe.EnableWindow(FALSE);
        break;
    default:
        break;
    }
}

void CSubscriptionsPropertyPage::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_SUBSCRIPTIONS_UNSUBSCRIBE, m_Unsubscribe);
    DDX_Control(pDX, IDC_SUBSCRIPTIONS_SUBSCRIBE, m_Subscribe);
    DDX_Control(pDX, IDC_SUBSCRIPTIONS_REFRESH, m_Refresh);
}

BOOL CSubscriptionsPropertyPage::OnInitDialog()
{
    const BOOL bBase = CPropertyPage::OnInitDialog();
    DEBUG_ASSERT(bBase);
    const BOOL bAttached = m_pImpl->m_ListBox.SubclassDlgItem(IDC_SUBSCRIPTIONS_LIST, this);
    DEBUG_ASSERT(bAttached);

    // The buttons are bound to their windows in DoDataExchange, which must have run before they
    // can be moved here.
    m_Subscribe.SetWindowPos(nullptr, cSubscribeX, cButtonY, cButtonWidth, cButtonHeight, cuPlaceFlags);
    m_Unsubscribe.SetWindowPos(nullptr, cUnsubscribeX, cButtonY, cButtonWidth, cButtonHeight, cuPlaceFlags);
    m_Refresh.SetWindowPos(nullptr, cRefreshX, cButtonY, cButtonWidth, cButtonHeight, cuPlaceFlags);

    DEBUG_ASSERT(m_Subscribe.LoadBitmaps(IDB_SUBSCRIBE_UP, IDB_SUBSCRIBE_DOWN, 0, IDB_SUBSCRIBE_DISABLED));
    DEBUG_ASSERT(m_Unsubscribe.LoadBitmaps(IDB_UNSUBSCRIBE_UP, IDB_UNSUBSCRIBE_DOWN, 0, IDB_UNSUBSCRIBE_DISABLED));
    DEBUG_ASSERT(m_Refresh.LoadBitmaps(IDB_REFRESH_UP, IDB_REFRESH_DOWN));

    DEBUG_ASSERT(m_Brush.CreateSolidBrush(RGB(0, 0, 0)));

    if (bAttached)
    {
        m_pImpl->m_ListBox.Init(this);
        // SWP_NOMOVE makes the two zeros count for nothing: the list keeps its present position
        // and only takes the size 475 by 170.
        m_pImpl->m_ListBox.SetWindowPos(nullptr, 0, 0, cListWidth, cListHeight, cuPlaceFlags | SWP_NOMOVE);
    }
    // TRUE leaves it to the dialog manager to set the first focus.
    return TRUE;
}

BOOL CSubscriptionsPropertyPage::OnSetActive()
{
    const BOOL bActive = CPropertyPage::OnSetActive();
    // A refresh anywhere in the client may have changed the offer since the page was shown.
    if (m_pImpl->m_ListBox.m_hWnd)
        m_pImpl->m_ListBox.Rebuild();
    return bActive;
}

BOOL CSubscriptionsPropertyPage::OnCmdMsg(UINT nID, int nCode)
{
    if (nCode == BN_CLICKED)
    {
        // RefuseActionNow stands last in the condition, so it is asked only for these three
        // buttons. A refused click counts as handled, and neither the list nor the base class sees
        // it.
        if ((nID == IDC_SUBSCRIPTIONS_UNSUBSCRIBE || nID == IDC_SUBSCRIPTIONS_SUBSCRIBE ||
             nID == IDC_SUBSCRIPTIONS_REFRESH) &&
            RefuseActionNow())
            return TRUE;
        switch (nID)
        {
        case IDC_SUBSCRIPTIONS_UNSUBSCRIBE:
            m_pImpl->m_ListBox.OnUnsubscribe();
            return TRUE;
        case IDC_SUBSCRIPTIONS_SUBSCRIBE:
            m_pImpl->m_ListBox.OnSubscribe();
            return TRUE;
        case IDC_SUBSCRIPTIONS_REFRESH:
            OnRefresh();
            return TRUE;
        default:
            break;
        }
    }
    return CPropertyPage::OnCmdMsg(nID, nCode);
}

// White text is set for whichever child asks, but only the list gets the black background and this
// page's brush; for the others the base class chooses the brush.
HBRUSH CSubscriptionsPropertyPage::OnCtlColor(HDC hDC, HWND hWndChild, UINT nCtlColor)
{
    ASSERT_PRE_CONDITION("NonNullDC", hDC != nullptr);
    ASSERT_PRE_CONDITION("NonNullWnd", hWndChild != nullptr);
    ::SetTextColor(hDC, RGB(0xFF, 0xFF, 0xFF));
    if (hWndChild && ::GetDlgCtrlID(hWndChild) == IDC_SUBSCRIPTIONS_LIST)
    {
        ::SetBkColor(hDC, RGB(0, 0, 0));
        // The system paints with the brush after this call returns, so it has to be a member and
        // not a local.
        return m_Brush;
    }
    return CPropertyPage::OnCtlColor(hDC, hWndChild, nCtlColor);
}

void CSubscriptionsPropertyPage::OnRefresh()
{
    // The boxes run modal loops, in which the main window and this page can go.
    const CWndWatch watch(this);
    // An exception from RefreshAccountRecord is not passed on: after a cancel or an error box,
    // control still goes on to the check and the rebuild below.
    try
    {
        m_pImpl->m_pAccount->RefreshAccountRecord();
    }
    catch (const CUserCancelledException&)
    {
        // The user ended the wait for the server: the lists stay as they were.
    }
    catch (const std::runtime_error& e)
    {
        CErrorDlg dlg(nullptr);
        dlg.DoModal(FailureText(e).c_str(), MB_OK | MB_ICONEXCLAMATION);
    }
    catch (...)
    {
        CErrorDlg dlg(nullptr);
        dlg.DoModal("Unknown error.", MB_OK | MB_ICONEXCLAMATION);
    }
    // The watch is on the stack and can be asked even when the page has gone; m_pImpl belongs to
    // the page, so nothing of it may be touched before this check.
    if (!watch.IsAlive())
        return;
    // The offer may have grown or shrunk with the account: the list follows it.
    m_pImpl->m_ListBox.Rebuild();
    // TRUE erases the background too, so that rows of a longer list do not stay painted below a
    // shorter one.
    m_pImpl->m_ListBox.Invalidate(TRUE);
}

} // namespace Zarn
