/*
 * Shows the subscribed applications as icons and turns clicks, menu commands and the refresh
 * button into calls on the account. CImpl keeps its own copy of the application list; it is filled
 * from the account when the page is made and on refresh, and changed by the subscribe callback.
 * The list control is built from that copy at each activation and emptied at deactivation, and
 * each item holds an index into the copy. Commands take the selected item's index back to an
 * application id and pass that to the account.
 */
#include "MorvaneProto/Client/Dovrel/AppsPropertyPage.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/CriticalSectionLock.h"
#include "Framework/DataExchange.h"
#include "Framework/ImageList.h"
#include "Framework/Menu.h"
#include "Framework/WaitCursor.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Client/Dovrel/ActionGate.h"
#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/PageAccount.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace Zarn {

namespace {

// Places in the page's client pixels, set when the page opens.
const int cRefreshX = 175;
const int cRefreshY = 175;
const int cRefreshWidth = 115;
const int cRefreshHeight = 27;
const int cListWidth = 475;
const int cListHeight = 170;
const UINT cuPlaceFlags = SWP_NOZORDER | SWP_NOACTIVATE;

void ShowError(const std::string& sText)
{
    // The box runs its own message loop: a caller that goes on to use the page must check first
    // that the page is still there, as OnRefresh does.
    CErrorDlg dlg(nullptr);
    dlg.DoModal(sText.c_str(), MB_OK | MB_ICONEXCLAMATION);
}

} // namespace

class CAppsPropertyPage::CImpl
{
public:
    CImpl(IPageAccount* pAccount, CListCtrl* pListCtrl);
    ~CImpl();

    void PopulateList();
    void ClearList();
    uint32_t GetSelectedAppId() const;
    bool IsSubscribedTo(uint32_t uAppId);
    bool IsSubscribedTo(const TApp& App) { return IsSubscribedTo(App.AppId); }
    void AddApp(const TApp& App);
    void RemoveApp(const TApp& App);
    void LaunchSelectedApp(uint32_t uLaunchOptionIdx);
    // Empties the copy and fills it again from the account.
    void ReloadApps();

    static void SubscribeCallback(void* pContext, const TApp* pApp, bool bSubscribed);
    static void AppWentActiveCallback(void* pContext, uint32_t uAppId);
    static void AppWentInactiveCallback(void* pContext, uint32_t uAppId);
    static void AppCacheLoadingStartedCallback(void* pContext, uint32_t uAppId);
    static void AppCacheLoadingStoppedCallback(void* pContext, uint32_t uAppId);

    // The account that the calls go to; not deleted through this pointer. It is the object in
    // m_pOwnAccount when the page was made from a CAccount, otherwise the caller's.
    IPageAccount* m_pWeakRefAccount;
    std::unique_ptr<IPageAccount> m_pOwnAccount;
    CListCtrl* m_pSubscribedListCtrl;
    std::vector<TApp> m_SubscribedAppList;
    std::unique_ptr<CImageList> m_pSubscribedLargeIconImageList;
    std::unique_ptr<CImageList> m_pSubscribedSmallIconImageList;
    // Held by IsSubscribedTo, AddApp, RemoveApp and ReloadApps around m_SubscribedAppList. The
    // callbacks take it inside LivePagesLock, so code that holds it must not ask for that lock:
    // the two orders could deadlock.
    CRITICAL_SECTION m_csList;

private:
    CImpl(const CImpl&) = delete;
    CImpl& operator=(const CImpl&) = delete;

    // The account keeps its callbacks for as long as it lives, and offers no way to take them
    // back. So their context is not the page but a number that names it in the table of
    // living pages; a page leaves the table before it goes, and a callback that finds no page
    // does nothing. Numbers are never handed out twice, so a new page at an old page's
    // address is never called in its place.
    static std::mutex& LivePagesLock();
    static std::map<uintptr_t, CImpl*>& LivePages();
    // Runs fn on the page the context names while the page cannot go; false when it has.
    template <class TFn>
    static bool WithLivePage(void* pContext, TFn fn);
    static void CheckAppIsListed(void* pContext, uint32_t uAppId);

    // 0 until the page is entered in the table; the numbers handed out begin at 1, so erasing 0
    // finds nothing.
    uintptr_t m_uCallbackToken;
};

std::mutex& CAppsPropertyPage::CImpl::LivePagesLock()
{
    static std::mutex s_Lock;
    return s_Lock;
}

std::map<uintptr_t, CAppsPropertyPage::CImpl*>& CAppsPropertyPage::CImpl::LivePages()
{
    static std::map<uintptr_t, CImpl*> s_Pages;
    return s_Pages;
}

template <class TFn>
bool CAppsPropertyPage::CImpl::WithLivePage(void* pContext, TFn fn)
{
    // Held while fn runs, which is what keeps the page alive. The mutex is not recursive: fn must
    // not make or destroy a page, nor come back here.
    std::lock_guard<std::mutex> lock(LivePagesLock());
    auto it = LivePages().find(reinterpret_cast<uintptr_t>(pContext));
    if (it == LivePages().end())
        return false;
    fn(*it->second);
    return true;
}

CAppsPropertyPage::CImpl::CImpl(IPageAccount* pAccount, CListCtrl* pListCtrl)
    : m_pWeakRefAccount(pAccount), m_pSubscribedListCtrl(pListCtrl), m_uCallbackToken(0)
{
    ASSERT_PRE_CONDITION("NonNullAccountWeakReference", pAccount != nullptr);
    ASSERT_PRE_CONDITION("NonNullSubscribedListCtrlPtr", pListCtrl != nullptr);
    ::InitializeCriticalSection(&m_csList);
    // The critical section is made even without an account, because the destructor deletes it in
    // every case.
    if (!pAccount)
        return;
    m_pWeakRefAccount->GetSubscribedApps(m_SubscribedAppList);

    {
        static uintptr_t s_uLastToken = 0;
        std::lock_guard<std::mutex> lock(LivePagesLock());
        m_uCallbackToken = ++s_uLastToken;
        LivePages()[m_uCallbackToken] = this;
    }
    // The number travels in the pointer's place and is not dereferenced. The page is in the table
    // before the first callback is set, so one that comes at once finds it.
    void* pContext = reinterpret_cast<void*>(m_uCallbackToken);
    m_pWeakRefAccount->SetSubscribeCallback(&SubscribeCallback, pContext);
    m_pWeakRefAccount->SetAppWentActiveCallback(&AppWentActiveCallback, pContext);
    m_pWeakRefAccount->SetAppWentInactiveCallback(&AppWentInactiveCallback, pContext);
    m_pWeakRefAccount->SetAppCacheLoadingStartedCallback(&AppCacheLoadingStartedCallback, pContext);
    m_pWeakRefAccount->SetAppCacheLoadingStoppedCallback(&AppCacheLoadingStoppedCallback, pContext);
}

CAppsPropertyPage::CImpl::~CImpl()
{
    {
        // Waits for a callback that is running on another thread.
        std::lock_guard<std::mutex> lock(LivePagesLock());
        // Once this is done no callback can reach m_csList, which is why it is deleted afterwards.
        LivePages().erase(m_uCallbackToken);
    }
    ::DeleteCriticalSection(&m_csList);
}

void CAppsPropertyPage::CImpl::PopulateList()
{
    // A second activation without a deactivation between them starts afresh.
    if (m_pSubscribedLargeIconImageList || m_pSubscribedSmallIconImageList)
        ClearList();

    const int n = static_cast<int>(m_SubscribedAppList.size());
    m_pSubscribedLargeIconImageList.reset(new CImageList);
    m_pSubscribedSmallIconImageList.reset(new CImageList);
    DEBUG_ASSERT(m_pSubscribedLargeIconImageList->Create(32, 32, ILC_COLOR32 | ILC_MASK, n, 1));
    DEBUG_ASSERT(m_pSubscribedSmallIconImageList->Create(16, 16, ILC_COLOR32 | ILC_MASK, n, 1));
    m_pSubscribedListCtrl->SetImageList(*m_pSubscribedLargeIconImageList, LVSIL_NORMAL);
    m_pSubscribedListCtrl->SetImageList(*m_pSubscribedSmallIconImageList, LVSIL_SMALL);

    // Item i, image i and application i belong together, so each pass must add one image to both
    // lists; the item's data repeats i for the way back.
    for (int i = 0; i < n; ++i)
    {
        const TApp& App = m_SubscribedAppList[static_cast<size_t>(i)];
        // The catalogue's check gives every application a launch option; the name stands in
        // should one come without.
        const bool bHasOption = !App.LaunchOptions.empty();
        // The first launch option gives caption and icon, as it is the one a double-click
        // launches.
        const std::string sCaption = bHasOption ? App.LaunchOptions[0].Description : App.Name;
        const uint32_t uIconIdx = bHasOption ? App.LaunchOptions[0].AppIconIdx : 0;
        const int nItem = m_pSubscribedListCtrl->InsertItem(i, sCaption.c_str(), i);
        DEBUG_ASSERT(nItem != -1);

        // An icon the catalogue does not have is the client's own, so that image i still
        // belongs to application i.
        const std::vector<HICON> vecIcons = m_pWeakRefAccount->GetAppIcons(App.AppId);
        // The index comes from the catalogue and may lie past the icons there are. The icon
        // LoadIconA gives instead is shared and needs no DestroyIcon.
        HICON hIcon = uIconIdx < vecIcons.size() ? vecIcons[uIconIdx] : nullptr;
        if (!hIcon)
            hIcon = ::LoadIconA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_TAVON));
        const int nLarge = m_pSubscribedLargeIconImageList->Add(hIcon);
        const int nSmall = m_pSubscribedSmallIconImageList->Add(hIcon);
        DEBUG_ASSERT(nLarge == i);
        DEBUG_ASSERT(nSmall == i);
        if (nItem != -1)
            m_pSubscribedListCtrl->SetItemData(nItem, static_cast<DWORD_PTR>(i));
    }
    ASSERT_POST_CONDITION("ImageListsExist", m_pSubscribedLargeIconImageList && m_pSubscribedSmallIconImageList);
}

void CAppsPropertyPage::CImpl::ClearList()
{
    // The items go and the image lists are detached before the lists are freed, so the control
    // does not draw from a destroyed one.
    m_pSubscribedListCtrl->DeleteAllItems();
    m_pSubscribedListCtrl->SetImageList(nullptr, LVSIL_NORMAL);
    m_pSubscribedListCtrl->SetImageList(nullptr, LVSIL_SMALL);
    m_pSubscribedLargeIconImageList.reset();
    m_pSubscribedSmallIconImageList.reset();
    ASSERT_POST_CONDITION("ListIsEmpty", m_pSubscribedListCtrl->GetItemCount() == 0);
}

uint32_t CAppsPropertyPage::CImpl::GetSelectedAppId() const
{
    const int nItem = m_pSubscribedListCtrl->GetNextItem(-1, LVNI_SELECTED);
    ASSERT_PRE_CONDITION("SelectedItem", nItem != -1);
    const DWORD_PTR uIndex = nItem != -1 ? m_pSubscribedListCtrl->GetItemData(nItem) : 0;
    ASSERT_PRE_CONDITION("IndexInList", uIndex < m_SubscribedAppList.size());
    // The throw reaches the user as a box, since each command calls this inside its try block.
    if (nItem == -1 || uIndex >= m_SubscribedAppList.size())
        throw std::runtime_error("No application is selected.");
    return m_SubscribedAppList[uIndex].AppId;
}

bool CAppsPropertyPage::CImpl::IsSubscribedTo(uint32_t uAppId)
{
    CCriticalSectionLock lock(&m_csList);
    return std::any_of(m_SubscribedAppList.begin(), m_SubscribedAppList.end(),
                       [&](const TApp& App) { return App.AppId == uAppId; });
}

void CAppsPropertyPage::CImpl::AddApp(const TApp& App)
{
    // Changes the copy alone: an application subscribed while the list is shown appears with the
    // next PopulateList. An id that is listed already is left as it stands.
    CCriticalSectionLock lock(&m_csList);
    const bool bListed = std::any_of(m_SubscribedAppList.begin(), m_SubscribedAppList.end(),
                                     [&](const TApp& Listed) { return Listed.AppId == App.AppId; });
    ASSERT_PRE_CONDITION("AppNotListedYet", !bListed);
    if (!bListed)
        m_SubscribedAppList.push_back(App);
}

void CAppsPropertyPage::CImpl::RemoveApp(const TApp& App)
{
    CCriticalSectionLock lock(&m_csList);
    // By id: two applications may share a name.
    auto it = std::find_if(m_SubscribedAppList.begin(), m_SubscribedAppList.end(),
                           [&](const TApp& Listed) { return Listed.AppId == App.AppId; });
    ASSERT_PRE_CONDITION("AppListed", it != m_SubscribedAppList.end());
    if (it != m_SubscribedAppList.end())
        m_SubscribedAppList.erase(it);
}

void CAppsPropertyPage::CImpl::LaunchSelectedApp(uint32_t uLaunchOptionIdx)
{
    try
    {
        // The cursor lives as long as the try block, so it is gone before the error box opens.
        CWaitCursor wait;
        m_pWeakRefAccount->Launch(GetSelectedAppId(), uLaunchOptionIdx, std::string());
    }
    catch (const CUserCancelledException&)
    {
        // The user's own choice ended it: no box.
    }
    catch (const std::exception& e)
    {
        ShowError(FailureText(e));
    }
}

void CAppsPropertyPage::CImpl::ReloadApps()
{
    // One lock covers both steps, so that a callback on another thread does not find the list
    // empty in between.
    CCriticalSectionLock lock(&m_csList);
    m_SubscribedAppList.clear();
    m_pWeakRefAccount->GetSubscribedApps(m_SubscribedAppList);
}

void CAppsPropertyPage::CImpl::SubscribeCallback(void* pContext, const TApp* pApp, bool bSubscribed)
{
    ASSERT_PRE_CONDITION("NonNullContext", pContext != nullptr);
    ASSERT_PRE_CONDITION("NonNullApp", pApp != nullptr);
    if (!pApp)
        return;
    // The page stores a copy of the application, so pApp need only last for this call. When the
    // page is gone the call has no effect.
    WithLivePage(pContext, [&](CImpl& page) {
        if (bSubscribed)
            page.AddApp(*pApp);
        else
            page.RemoveApp(*pApp);
    });
}

void CAppsPropertyPage::CImpl::CheckAppIsListed(void* pContext, uint32_t uAppId)
{
    ASSERT_PRE_CONDITION("NonNullContext", pContext != nullptr);
    WithLivePage(pContext, [&](CImpl& page) { ASSERT_PRE_CONDITION("AppListed", page.IsSubscribedTo(uAppId)); });
}

// This and the three callbacks after it leave the page as it is: they only check that the
// application is one the page knows.
void CAppsPropertyPage::CImpl::AppWentActiveCallback(void* pContext, uint32_t uAppId)
{
    CheckAppIsListed(pContext, uAppId);
}

void CAppsPropertyPage::CImpl::AppWentInactiveCallback(void* pContext, uint32_t uAppId)
{
    CheckAppIsListed(pContext, uAppId);
}

void CAppsPropertyPage::CImpl::AppCacheLoadingStartedCallback(void* pContext, uint32_t uAppId)
{
    CheckAppIsListed(pContext, uAppId);
}

void CAppsPropertyPage::CImpl::AppCacheLoadingStoppedCallback(void* pContext, uint32_t uAppId)
{
    CheckAppIsListed(pContext, uAppId);
}

// ---------------------------------------------------------------------------------------------
// The page.

CAppsPropertyPage::CAppsPropertyPage(CAccount* pAccount) : CPropertyPage(IDD_APPS_PAGE), m_pImpl(nullptr)
{
    ASSERT_PRE_CONDITION("NonNullAccountWeakReference", pAccount != nullptr);
    std::unique_ptr<IPageAccount> pOwn(pAccount ? new CPageAccount(pAccount) : nullptr);
    // pOwn still owns the wrapper while CImpl is made, so it is freed should that constructor
    // throw; the next line hands it over. CImpl keeps the address of m_SubscribedList, which is
    // tied to its control later.
    m_pImpl = new CImpl(pOwn.get(), &m_SubscribedList);
    m_pImpl->m_pOwnAccount = std::move(pOwn);
}

// The caller keeps pAccount and must let it outlive the page.
CAppsPropertyPage::CAppsPropertyPage(IPageAccount* pAccount)
    : CPropertyPage(IDD_APPS_PAGE), m_pImpl(new CImpl(pAccount, &m_SubscribedList))
{
}

CAppsPropertyPage::~CAppsPropertyPage()
{
    // CImpl's destructor body takes the page out of the table before m_pOwnAccount is destroyed as
    // a member, so no callback can reach a page half taken down.
    delete m_pImpl;
}

void CAppsPropertyPage::DoDataExchange(CDataExchange* pDX)
{
    CPropertyPage::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_APPS_LIST, m_SubscribedList);
    DDX_Control(pDX, IDC_APPS_REFRESH, m_Refresh);
}

BOOL CAppsPropertyPage::OnInitDialog()
{
    // The base goes first: the calls below need the controls that DoDataExchange ties to m_Refresh
    // and m_SubscribedList.
    const BOOL bBase = CPropertyPage::OnInitDialog();
    DEBUG_ASSERT(bBase);

    m_Refresh.SetWindowPos(nullptr, cRefreshX, cRefreshY, cRefreshWidth, cRefreshHeight, cuPlaceFlags);
    DEBUG_ASSERT(m_Refresh.LoadBitmaps(IDB_REFRESH_UP, IDB_REFRESH_DOWN));

    m_SubscribedList.SetBkColor(RGB(0, 0, 0));
    m_SubscribedList.SetTextBkColor(RGB(0, 0, 0));
    m_SubscribedList.SetTextColor(RGB(0xFF, 0xFF, 0xFF));
    m_SubscribedList.SetWindowPos(nullptr, 0, 0, cListWidth, cListHeight, cuPlaceFlags);
    return TRUE;
}

BOOL CAppsPropertyPage::OnSetActive()
{
    const BOOL bActive = CPropertyPage::OnSetActive();
    // Filled anew at each activation, so the list shows what SubscribeCallback added or removed
    // while another page was in front.
    m_pImpl->PopulateList();
    return bActive;
}

BOOL CAppsPropertyPage::OnKillActive()
{
    m_pImpl->ClearList();
    return CPropertyPage::OnKillActive();
}

BOOL CAppsPropertyPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* pResult)
{
    NMHDR* pHeader = reinterpret_cast<NMHDR*>(lParam);
    if (pHeader && pHeader->idFrom == IDC_APPS_LIST && pHeader->hwndFrom == m_SubscribedList.m_hWnd)
    {
        // Only the two notifications that start an action are refused; the others, such as a
        // selection change, go on to the base even while an action runs.
        if ((pHeader->code == static_cast<UINT>(NM_DBLCLK) || pHeader->code == static_cast<UINT>(NM_RCLICK)) &&
            RefuseActionNow())
            return TRUE;
        if (pHeader->code == static_cast<UINT>(NM_DBLCLK))
        {
            OnDblClkList(pHeader, pResult);
            return TRUE;
        }
        if (pHeader->code == static_cast<UINT>(NM_RCLICK))
        {
            OnRClickList(pHeader, pResult);
            return TRUE;
        }
    }
    return CPropertyPage::OnNotify(wParam, lParam, pResult);
}

BOOL CAppsPropertyPage::OnCmdMsg(UINT nID, int nCode)
{
    // A launch command carries the option's index in its low bits: option 3 comes as
    // cuLaunchOptionCommandBase | 3. The test holds for any id with all bits of the base set, so
    // the other command ids must not have them all.
    const bool bAction = ((nID & cuLaunchOptionCommandBase) == cuLaunchOptionCommandBase && nCode == 0) ||
                         nID == ID_APP_ENABLE_CACHE_LOADING || nID == ID_APP_DISABLE_CACHE_LOADING ||
                         nID == ID_APP_CACHE_PROPERTIES || (nID == IDC_APPS_REFRESH && nCode == BN_CLICKED);
    if (bAction && RefuseActionNow())
        return TRUE;
    if ((nID & cuLaunchOptionCommandBase) == cuLaunchOptionCommandBase && nCode == 0)
    {
        // cuMaxLaunchOptionIndex serves as a mask here, so it must be all one bits (2^k - 1) and
        // share none with the base.
        m_pImpl->LaunchSelectedApp(nID & cuMaxLaunchOptionIndex);
        return TRUE;
    }
    switch (nID)
    {
    case ID_APP_ENABLE_CACHE_LOADING:
        OnEnableCacheLoading();
        return TRUE;
    case ID_APP_DISABLE_CACHE_LOADING:
        OnDisableCacheLoading();
        return TRUE;
    case ID_APP_CACHE_PROPERTIES:
        OnCacheProperties();
        return TRUE;
    case IDC_APPS_REFRESH:
        if (nCode != BN_CLICKED)
            break;
        OnRefresh();
        return TRUE;
    default:
        break;
    }
    return CPropertyPage::OnCmdMsg(nID, nCode);
}

void CAppsPropertyPage::OnDblClkList(NMHDR* pNotifyStruct, LRESULT* pResult)
{
    const NMITEMACTIVATE* pActivate = reinterpret_cast<const NMITEMACTIVATE*>(pNotifyStruct);
    // -1 means empty space. The launch goes by the selection, not by iItem, and 0 is the first
    // launch option.
    if (pActivate->iItem != -1)
        m_pImpl->LaunchSelectedApp(0);
    *pResult = 0;
}

void CAppsPropertyPage::OnRClickList(NMHDR* pNotifyStruct, LRESULT* pResult)
{
    *pResult = 0;
    const NMITEMACTIVATE* pActivate = reinterpret_cast<const NMITEMACTIVATE*>(pNotifyStruct);
    const int nItem = pActivate->iItem;
    if (nItem == -1)
        return;

    CMenu menu;
    DEBUG_ASSERT(menu.LoadMenu(IDR_APP_MENU));
    CMenu popup(menu.GetSubMenu(0));
    DEBUG_ASSERT(popup.m_hMenu != nullptr);
    if (!popup.m_hMenu)
        return;

    const DWORD_PTR uIndex = m_SubscribedList.GetItemData(nItem);
    ASSERT_PRE_CONDITION("IndexInList", uIndex < m_pImpl->m_SubscribedAppList.size());
    if (uIndex >= m_pImpl->m_SubscribedAppList.size())
        return;
    // The menu's commands act on the selected application: the one the menu is for.
    m_SubscribedList.SetItemState(nItem, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    // Refers into the copy; last used before the menu opens, whose message loop may let the copy
    // change.
    const TApp& App = m_pImpl->m_SubscribedAppList[uIndex];

    // A higher index would not fit the mask in OnCmdMsg, so options past the limit are left out.
    const size_t uOptions = std::min<size_t>(App.LaunchOptions.size(), cuMaxLaunchOptionIndex + 1);
    // Options go in above the template's own items: two of them take positions 0 and 1, the
    // separator 2, and the template's items follow from 3.
    for (size_t n = 0; n < uOptions; ++n)
        popup.InsertMenu(static_cast<UINT>(n), MF_BYPOSITION | MF_STRING,
                         cuLaunchOptionCommandBase | static_cast<UINT>(n), App.LaunchOptions[n].Description.c_str());
    popup.InsertMenu(static_cast<UINT>(uOptions), MF_BYPOSITION | MF_SEPARATOR);

    if (m_pImpl->m_pWeakRefAccount->IsCacheLoadingEnabled(App.AppId))
        popup.EnableMenuItem(ID_APP_ENABLE_CACHE_LOADING, MF_BYCOMMAND | MF_GRAYED);
    else
        popup.EnableMenuItem(ID_APP_DISABLE_CACHE_LOADING, MF_BYCOMMAND | MF_GRAYED);

    const DWORD dwPos = ::GetMessagePos();
    // The position packs two signed 16-bit screen coordinates, negative on a monitor left of or
    // above the main one: 65336 means -200. The chosen command comes back as a message to m_hWnd
    // and ends in OnCmdMsg.
    popup.TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, static_cast<short>(LOWORD(dwPos)),
                         static_cast<short>(HIWORD(dwPos)), m_hWnd);
    menu.DestroyMenu();
}

void CAppsPropertyPage::OnEnableCacheLoading()
{
    try
    {
        // Acts on the selected item; when the command came from the menu, OnRClickList has
        // selected the one clicked.
        m_pImpl->m_pWeakRefAccount->EnableCacheLoading(m_pImpl->GetSelectedAppId());
    }
    catch (const CUserCancelledException&)
    {
        // The user's own choice ended it: no box.
    }
    catch (const std::runtime_error& e)
    {
        ShowError(FailureText(e));
    }
}

void CAppsPropertyPage::OnDisableCacheLoading()
{
    try
    {
        m_pImpl->m_pWeakRefAccount->DisableCacheLoading(m_pImpl->GetSelectedAppId());
    }
    catch (const std::runtime_error& e)
    {
        ShowError(FailureText(e));
    }
}

void CAppsPropertyPage::OnCacheProperties()
{
    try
    {
        m_pImpl->m_pWeakRefAccount->ShowCacheProperties(m_pImpl->GetSelectedAppId());
    }
    catch (const CUserCancelledException&)
    {
        // The user's own choice ended it: no box.
    }
    catch (const std::runtime_error& e)
    {
        ShowError(FailureText(e));
    }
}

void CAppsPropertyPage::OnRefresh()
{
    // The boxes run modal loops, in which the main window and this page can go.
    const CWndWatch watch(this);
    try
    {
        m_pImpl->m_pWeakRefAccount->RefreshAccountRecord();
    }
    catch (const CUserCancelledException&)
    {
        // The user ended the wait for the server: the list shows what the account holds.
    }
    catch (const std::runtime_error& e)
    {
        ShowError(FailureText(e));
    }
    catch (...)
    {
        // Anything else is caught too, so that the list is still rebuilt below.
        ShowError("Unknown error.");
    }
    // watch lies on the stack and can be asked even when the page is gone; m_pImpl is touched
    // again only after it.
    if (!watch.IsAlive())
        return;
    // Whatever the server said, the list shows what the account holds now.
    m_pImpl->ClearList();
    // The control is emptied before the copy changes: with application 0 gone, an item holding 2
    // would otherwise name what had been application 3.
    m_pImpl->ReloadApps();
    m_pImpl->PopulateList();
}

} // namespace Zarn
