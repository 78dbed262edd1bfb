/*
 * Shows the client options as check boxes and saves a box's state as soon as it is clicked. The
 * constructor copies the current settings into CImpl and builds the version and path texts; data
 * exchange then ties controls and texts to the dialog, and each activation sets the boxes from the
 * copies. A click runs the other way, from OnCmdMsg to OnOptionClicked, which calls the setter
 * first and updates the copy after it. The copies therefore hold what was last read or
 * successfully saved.
 */
#include "MorvaneProto/Client/Dovrel/ConfigurePropertyPage.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/Win32Helper.h"
#include "Framework/DataExchange.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Dovrel/ConfigurePageResource.h"
#include "MorvaneProto/Client/Dovrel/Dovrel.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"

#include <cstdio>
#include <exception>

namespace Zarn {

// The page's copies of the settings, read once at construction. A change made elsewhere while the
// page exists does not reach them.
class CConfigurePropertyPage::CImpl
{
public:
    explicit CImpl(CAccount* pAccount)
        : m_pAccount(pAccount), m_bAcceptDefaultCacheSize(pAccount->GetAcceptDefaultCacheSize()),
          m_bPreventCacheLoading(pAccount->GetPreventCacheLoading()),
          m_bEnableDesktopShortcuts(pAccount->GetEnableDesktopShortcuts()),
          m_bEnableStartMenuShortcuts(pAccount->GetEnableStartMenuShortcuts()),
          m_bDoNotRunAtStartup(!CDovrelApp::IsRunAtStartup())
    {
    }

    CAccount* m_pAccount;
    bool m_bAcceptDefaultCacheSize;
    bool m_bPreventCacheLoading;
    bool m_bEnableDesktopShortcuts;
    bool m_bEnableStartMenuShortcuts;
    // Holds the opposite of IsRunAtStartup, to match the wording of the check box.
    bool m_bDoNotRunAtStartup;
};

namespace {

// Moves a control to its row at a fixed left edge and size, without changing z-order or
// activation. A null handle is skipped.
void Place(HWND hControl, int y)
{
    if (hControl)
        ::SetWindowPos(hControl, nullptr, 20, y, 450, 20, SWP_NOZORDER | SWP_NOACTIVATE);
}

} // namespace

CConfigurePropertyPage::CConfigurePropertyPage() : CPropertyPage(IDD_CONFIGURE_PAGE), m_pImpl(nullptr)
{
    // This path creates no CImpl, which OnSetActive and OnOptionClicked dereference, so such a
    // page cannot be used.
    DEBUG_ASSERT(false);
}

CConfigurePropertyPage::CConfigurePropertyPage(CAccount* pAccount)
    : CPropertyPage(IDD_CONFIGURE_PAGE), m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("NonNullAccount", pAccount != nullptr);
    // CImpl's constructor reads through the account at once, so the pointer must be valid already
    // here and not just when the page is shown.
    m_pImpl = new CImpl(pAccount);

    uint32_t au32Product[4] = {};
    uint32_t au32File[4] = {};
    common::CVersionResource version(nullptr);
    version.GetProductVersion(&au32Product[0], &au32Product[1], &au32Product[2], &au32Product[3]);
    version.GetFileVersion(&au32File[0], &au32File[1], &au32File[2], &au32File[3]);
    m_sVersion = FormatVersion(au32Product, au32File);

    char szPath[MAX_PATH] = {};
    const DWORD dwLength = ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    DEBUG_ASSERT(dwLength > 0 && dwLength < MAX_PATH);
    // GetModuleFileNameA returns 0 on failure and the buffer size when the path was cut off; both
    // give an empty text instead of a partial path.
    m_sProgramPath.assign(szPath, dwLength < MAX_PATH ? dwLength : 0);
}

CConfigurePropertyPage::~CConfigurePropertyPage()
{
    // CImpl is complete only in this source file, so the delete has to be here and not in the
    // header.
    delete m_pImpl;
}

std::string CConfigurePropertyPage::FormatVersion(const uint32_t (&au32Product)[4], const uint32_t (&au32File)[4])
{
    // The longest text fits exactly: 8 characters for "version ", eight numbers of up to 10
    // digits, 7 separators and the terminating zero make 96.
    char szText[96] = {};
    snprintf(szText, sizeof szText, "version %u.%u.%u.%u/%u.%u.%u.%u", au32Product[0], au32Product[1], au32Product[2],
             au32Product[3], au32File[0], au32File[1], au32File[2], au32File[3]);
    return szText;
}

void CConfigurePropertyPage::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_CONFIGURE_DO_NOT_RUN_AT_STARTUP, m_DoNotRunAtStartup);
    DDX_Control(pDX, IDC_CONFIGURE_ACCEPT_DEFAULT_CACHE, m_AcceptDefaultCacheSizeCheckBox);
    DDX_Control(pDX, IDC_CONFIGURE_START_MENU_SHORTCUTS, m_EnableSmShortcuts);
    DDX_Control(pDX, IDC_CONFIGURE_DESKTOP_SHORTCUTS, m_EnableDtShortcuts);
    DDX_Control(pDX, IDC_CONFIGURE_PREVENT_LOADING, m_PreventDefaultLoadingCheckBox);
    DDX_Text(pDX, IDC_CONFIGURE_VERSION, m_sVersion);
    DDX_Text(pDX, IDC_CONFIGURE_PROGRAM_PATH, m_sProgramPath);
}

BOOL CConfigurePropertyPage::OnInitDialog()
{
    // The base call comes first because Place needs the window handles of the button members; one
    // still without a window would be skipped and stay where the dialog template put it.
    CPropertyPage::OnInitDialog();
    // Rows are 25 apart and 20 high, which leaves a gap of 5 between them. This order, not the
    // template's, decides what the user sees.
    Place(m_AcceptDefaultCacheSizeCheckBox.m_hWnd, 20);
    Place(m_DoNotRunAtStartup.m_hWnd, 45);
    Place(m_EnableSmShortcuts.m_hWnd, 70);
    Place(m_EnableDtShortcuts.m_hWnd, 95);
    Place(m_PreventDefaultLoadingCheckBox.m_hWnd, 120);
    Place(GetDlgItem(IDC_CONFIGURE_VERSION), 145);
    Place(GetDlgItem(IDC_CONFIGURE_PROGRAM_PATH), 170);
    return TRUE;
}

BOOL CConfigurePropertyPage::OnSetActive()
{
    // Runs at every activation, so a box left in an unsaved state by a failed click returns to the
    // copy.
    const CImpl& r = *m_pImpl;
    m_AcceptDefaultCacheSizeCheckBox.SetCheck(r.m_bAcceptDefaultCacheSize ? BST_CHECKED : BST_UNCHECKED);
    m_PreventDefaultLoadingCheckBox.SetCheck(r.m_bPreventCacheLoading ? BST_CHECKED : BST_UNCHECKED);
    m_EnableDtShortcuts.SetCheck(r.m_bEnableDesktopShortcuts ? BST_CHECKED : BST_UNCHECKED);
    m_EnableSmShortcuts.SetCheck(r.m_bEnableStartMenuShortcuts ? BST_CHECKED : BST_UNCHECKED);
    m_DoNotRunAtStartup.SetCheck(r.m_bDoNotRunAtStartup ? BST_CHECKED : BST_UNCHECKED);
    return CPropertyPage::OnSetActive();
}

BOOL CConfigurePropertyPage::OnCmdMsg(UINT nID, int nCode)
{
    // BN_CLICKED is 0, the same code a menu command carries, so the control id alone tells these
    // clicks apart; the rest goes to the base class.
    if (nCode == BN_CLICKED)
    {
        switch (nID)
        {
        case IDC_CONFIGURE_ACCEPT_DEFAULT_CACHE:
            OnOptionClicked(m_AcceptDefaultCacheSizeCheckBox, static_cast<int>(nID));
            return TRUE;
        case IDC_CONFIGURE_PREVENT_LOADING:
            OnOptionClicked(m_PreventDefaultLoadingCheckBox, static_cast<int>(nID));
            return TRUE;
        case IDC_CONFIGURE_DESKTOP_SHORTCUTS:
            OnOptionClicked(m_EnableDtShortcuts, static_cast<int>(nID));
            return TRUE;
        case IDC_CONFIGURE_START_MENU_SHORTCUTS:
            OnOptionClicked(m_EnableSmShortcuts, static_cast<int>(nID));
            return TRUE;
        case IDC_CONFIGURE_DO_NOT_RUN_AT_STARTUP:
            OnOptionClicked(m_DoNotRunAtStartup, static_cast<int>(nID));
            return TRUE;
        default:
            break;
        }
    }
    return CPropertyPage::OnCmdMsg(nID, nCode);
}

void CConfigurePropertyPage::OnOptionClicked(CButton& rBox, int nID)
{
    const int nCheck = rBox.GetCheck();
    DEBUG_ASSERT(nCheck == BST_UNCHECKED || nCheck == BST_CHECKED);
    // A third state, such as indeterminate, has no meaning as a yes-or-no setting and is not
    // saved.
    if (nCheck != BST_UNCHECKED && nCheck != BST_CHECKED)
        return;
    const bool bChecked = nCheck == BST_CHECKED;
    CImpl& r = *m_pImpl;
    try
    {
        switch (nID)
        {
        case IDC_CONFIGURE_ACCEPT_DEFAULT_CACHE:
            // The setter can throw, so the copy changes only after it has returned; the other
            // cases keep the same order.
            r.m_pAccount->SetAcceptDefaultCacheSize(bChecked);
            r.m_bAcceptDefaultCacheSize = bChecked;
            break;
        case IDC_CONFIGURE_PREVENT_LOADING:
            r.m_pAccount->SetPreventCacheLoading(bChecked);
            r.m_bPreventCacheLoading = bChecked;
            break;
        case IDC_CONFIGURE_DESKTOP_SHORTCUTS:
            r.m_pAccount->SetEnableDesktopShortcuts(bChecked);
            r.m_bEnableDesktopShortcuts = bChecked;
            break;
        case IDC_CONFIGURE_START_MENU_SHORTCUTS:
            r.m_pAccount->SetEnableStartMenuShortcuts(bChecked);
            r.m_bEnableStartMenuShortcuts = bChecked;
            break;
        case IDC_CONFIGURE_DO_NOT_RUN_AT_STARTUP:
            // Checked means the entry goes.
            CDovrelApp::SetRunAtStartup(!bChecked);
            // The copy keeps the sense of the box and the setter gets the opposite: a checked box
            // calls SetRunAtStartup(false) and stores true here.
            r.m_bDoNotRunAtStartup = bChecked;
            break;
        default:
            break;
        }
    }
    catch (const std::exception& e)
    {
        // The box keeps its new state and the page its old copy, so the next showing of the
        // page puts back what is stored.
        CErrorDlg dlg(nullptr);
        // The joined string is a temporary that lives until the whole expression ends, so its
        // pointer stays valid throughout the modal run.
        dlg.DoModal((std::string("The setting could not be saved:\n\n") + e.what()).c_str(), MB_ICONEXCLAMATION);
    }
}

} // namespace Zarn
