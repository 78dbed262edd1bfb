/*
 * Stands in for the account behind the "My Games" and Subscriptions pages, and shows both pages in
 * a sheet. The pages call the fake account, which notes the requests that change or start
 * something and answers from public members the test fills. In the other direction the pages
 * register callbacks with it, and the test fires them through NotifySubscribed and
 * ReportCacheEvents. The list helpers act on the page's window by its control id, so the page must
 * have been created by then.
 */
#include "PageTestSupport.h"

#include "MorvaneProto/Client/Dovrel/AppsPropertyPageResource.h"

#include <commctrl.h>

#include <cstring>

namespace pagetest {

namespace {

// The message's lParam carries a pointer to a std::function, so nothing else may send this number
// to the sheet.
const UINT WM_TEST_RUN = WM_APP + 41;
// Not the client's "Tavon": a second client started by another test restores the dialog
// window of that title, and must find its own.
const char* const c_szSheetTitle = "Pages under test";

// A 32 x 32 icon of one colour with a white square in its middle.
HICON MakeIcon(COLORREF crColour)
{
    HDC hScreen = ::GetDC(nullptr);
    // Made from the screen's DC: a new memory DC holds a monochrome bitmap, and a bitmap
    // compatible with it would lose the colour.
    HBITMAP hColour = ::CreateCompatibleBitmap(hScreen, 32, 32);
    HDC hMem = ::CreateCompatibleDC(hScreen);
    HGDIOBJ hOld = ::SelectObject(hMem, hColour);
    RECT rc = { 0, 0, 32, 32 };
    HBRUSH hBrush = ::CreateSolidBrush(crColour);
    ::FillRect(hMem, &rc, hBrush);
    ::DeleteObject(hBrush);
    // Right and bottom are exclusive: the square covers pixels 10 to 21, 12 each way, with a
    // border of 10 around it.
    RECT rcMiddle = { 10, 10, 22, 22 };
    ::FillRect(hMem, &rcMiddle, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    ::SelectObject(hMem, hOld);
    ::DeleteDC(hMem);
    ::ReleaseDC(nullptr, hScreen);
    // One bit per pixel: 32 pixels make 4 bytes a row, for 32 rows. Zero bits leave the whole icon
    // opaque.
    const std::vector<unsigned char> vecMask(32 * 4, 0);
    HBITMAP hMask = ::CreateBitmap(32, 32, 1, 1, vecMask.data());
    ICONINFO info = { TRUE, 0, 0, hMask, hColour };
    // The system copies both bitmaps into the icon, so they are deleted here while the icon passes
    // to the caller.
    HICON hIcon = ::CreateIconIndirect(&info);
    ::DeleteObject(hMask);
    ::DeleteObject(hColour);
    return hIcon;
}

} // namespace

Zarn::TApp MakeApp(uint32_t uAppId, const std::string& sName, const std::vector<std::string>& vecOptions)
{
    Zarn::TApp App;
    App.AppId = uAppId;
    App.Name = sName;
    App.InstallDirName = "app" + std::to_string(uAppId);
    for (const std::string& sCaption : vecOptions)
    {
        Zarn::TAppLaunchOption option;
        option.Description = sCaption;
        option.CommandLine = "run.exe";
        App.LaunchOptions.push_back(option);
    }
    return App;
}

Zarn::TSubscription MakeSubscription(const std::string& sName, uint32_t uCostInCents,
                                     const std::vector<Zarn::TApp>& vecApps, uint32_t uDays, bool bAutoRenewing)
{
    Zarn::TSubscription Subscription;
    // Derived from the name, so the same name gets the same id within a run; it is cut to 24 bits,
    // and two names could share one.
    Subscription.SubscriptionId = static_cast<uint32_t>(std::hash<std::string>()(sName) & 0xFFFFFF);
    Subscription.Name = sName;
    Subscription.CostInCents = uCostInCents;
    Subscription.IsAutoRenewing = bAutoRenewing;
    Subscription.Apps = vecApps;
    // Days in microseconds, widened first because 28 days are 2,419,200,000,000 and overflow 32
    // bits. The loop stores the value lowest byte first: 00 80 8E 43 33 02 00 00.
    uint64_t u64Duration = static_cast<uint64_t>(uDays) * 24 * 60 * 60 * 1000 * 1000;
    for (int i = 0; i < 8; ++i, u64Duration >>= 8)
        Subscription.SubscriptionDuration[i] = static_cast<uint8_t>(u64Duration & 0xFF);
    return Subscription;
}

CFakePageAccount::CFakePageAccount() = default;

CFakePageAccount::~CFakePageAccount()
{
    // Icons handed out by GetAppIcons end here, so the account has to outlive the pages that draw
    // them.
    for (const auto& entry : m_mapIcons)
        ::DestroyIcon(entry.second);
}

void CFakePageAccount::GetSubscribedApps(std::vector<Zarn::TApp>& Apps) const
{
    // Appends without clearing what the caller passed in; the map gives the applications in order
    // of id.
    for (const auto& entry : m_mapHeldApps)
        Apps.push_back(entry.second);
}

bool CFakePageAccount::Subscribe(const std::string& sSubscription)
{
    // Recorded before the throw or the refusal, so a failed attempt shows in Calls too.
    Record("Subscribe " + sSubscription);
    if (m_fnThrowOnChange)
        m_fnThrowOnChange();
    if (!m_bChangeAnswer)
        return false;
    m_setHeld.insert(sSubscription);
    // An application already held through another subscription is not announced again, as emplace
    // then reports no insertion. A name missing from the offer still becomes held, but brings no
    // applications.
    for (const Zarn::TSubscription& Subscription : m_vecOffer)
        if (Subscription.Name == sSubscription)
            for (const Zarn::TApp& App : Subscription.Apps)
                if (m_mapHeldApps.emplace(App.AppId, App).second)
                    NotifySubscribed(App, true);
    return true;
}

bool CFakePageAccount::Unsubscribe(const std::string& sSubscription)
{
    Record("Unsubscribe " + sSubscription);
    if (m_fnThrowOnChange)
        m_fnThrowOnChange();
    if (!m_bChangeAnswer)
        return false;
    // Only the subscription's name goes. Its applications stay in m_mapHeldApps and no callback
    // fires; a test that wants that does it itself.
    m_setHeld.erase(sSubscription);
    return true;
}

void CFakePageAccount::Launch(uint32_t uAppId, uint32_t uLaunchOptionIdx, const std::string& sArgs)
{
    // Application 7 with option 0 gives "Launch 7 0"; arguments follow after a space only when
    // there are some.
    Record("Launch " + std::to_string(uAppId) + " " + std::to_string(uLaunchOptionIdx) + (sArgs.empty() ? "" : " " + sArgs));
}

void CFakePageAccount::RefreshAccountRecord()
{
    // Counted first, so a refresh that throws is counted as well.
    ++m_nRefreshes;
    if (m_fnOnRefresh)
        m_fnOnRefresh();
}

void CFakePageAccount::SetSubscribeCallback(Zarn::CAccount::PFNSubscribeCallback pf, void* pContext)
{
    // One callback is kept: a later registration replaces the earlier one.
    m_pfSubscribe = pf;
    m_pSubscribeContext = pContext;
}

void CFakePageAccount::SetAppWentActiveCallback(Zarn::TCallbackInfo::PFNCallback pf, void* pContext)
{
    // The four cache setters share this list and add to it, so ReportCacheEvents calls them in
    // order of registration, whatever event each was meant for.
    m_vecCacheCallbacks.emplace_back(pf, pContext);
}

void CFakePageAccount::SetAppWentInactiveCallback(Zarn::TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_vecCacheCallbacks.emplace_back(pf, pContext);
}

void CFakePageAccount::SetAppCacheLoadingStartedCallback(Zarn::TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_vecCacheCallbacks.emplace_back(pf, pContext);
}

void CFakePageAccount::SetAppCacheLoadingStoppedCallback(Zarn::TCallbackInfo::PFNCallback pf, void* pContext)
{
    m_vecCacheCallbacks.emplace_back(pf, pContext);
}

std::vector<HICON> CFakePageAccount::GetAppIcons(uint32_t uAppId) const
{
    auto it = m_mapIcons.find(uAppId);
    if (it == m_mapIcons.end())
    {
        // A colour of its own per application, so pictures tell them apart.
        const COLORREF crColour = RGB((uAppId * 97) & 0xFF, (uAppId * 53 + 80) & 0xFF, (uAppId * 151 + 40) & 0xFF);
        // Made at the first request and reused afterwards. Each channel wraps at 256: id 3 gives
        // red 291 - 256 = 35, green 239 and blue 493 - 256 = 237.
        it = m_mapIcons.emplace(uAppId, MakeIcon(crColour)).first;
    }
    return { it->second };
}

void CFakePageAccount::NotifySubscribed(const Zarn::TApp& App, bool bSubscribed)
{
    if (m_pfSubscribe)
        m_pfSubscribe(m_pSubscribeContext, &App, bSubscribed);
}

void CFakePageAccount::ReportCacheEvents(uint32_t uAppId)
{
    for (const auto& callback : m_vecCacheCallbacks)
        callback.first(callback.second, uAppId);
}

CPagesSheet::CPagesSheet(Zarn::IPageAccount* pAccount, UINT nStartPage)
    : CCustomPropertySheet(c_szSheetTitle, nullptr, nStartPage), m_Apps(pAccount), m_Subscriptions(pAccount, this)
{
    AddPage(&m_Apps);
    AddPage(&m_Subscriptions);
}

CPagesSheet::CPagesSheet(Zarn::CAccount* pAccount, UINT nStartPage)
    : CCustomPropertySheet(c_szSheetTitle, nullptr, nStartPage), m_Apps(pAccount), m_Subscriptions(pAccount, this)
{
    AddPage(&m_Apps);
    AddPage(&m_Subscriptions);
}

CPagesSheet::~CPagesSheet()
{
    // Done in this body because the pages are members: they are destroyed before the base class's
    // destructor runs, and the window must not outlast them.
    if (m_hWnd)
        DestroyWindow();
}

bool CPagesSheet::CreateShown()
{
    if (!Create(nullptr, WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE, 0))
        return false;
    // As the main window does once it is made: every page that exists fills the page area.
    const RECT& rc = c_rcPageArea;
    // The casts give both pointers one type for the list. A page without a window yet is passed
    // over.
    for (CPropertyPage* pPage : { static_cast<CPropertyPage*>(&m_Apps), static_cast<CPropertyPage*>(&m_Subscriptions) })
        if (pPage->m_hWnd)
            pPage->SetWindowPos(nullptr, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top,
                                SWP_NOZORDER | SWP_NOACTIVATE);
    return true;
}

void CPagesSheet::Post(const std::function<void()>* pfn)
{
    ::PostMessageA(m_hWnd, WM_TEST_RUN, 0, reinterpret_cast<LPARAM>(pfn));
}

int CPagesSheet::ActivePageIndex() const
{
    return GetActiveIndex();
}

LRESULT CPagesSheet::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // Runs on the thread that owns the window, during its dispatch. The function is not deleted
    // here; it stays the poster's.
    if (uMsg == WM_TEST_RUN)
    {
        (*reinterpret_cast<const std::function<void()>*>(lParam))();
        return 0;
    }
    return CCustomPropertySheet::WindowProc(uMsg, wParam, lParam);
}

std::vector<std::string> ListCaptions(HWND hPage)
{
    HWND hList = ::GetDlgItem(hPage, IDC_APPS_LIST);
    std::vector<std::string> vecCaptions;
    const int nCount = ListView_GetItemCount(hList);
    for (int i = 0; i < nCount; ++i)
    {
        // A caption longer than 259 characters comes back cut.
        char szText[260] = {};
        ListView_GetItemText(hList, i, 0, szText, sizeof szText);
        vecCaptions.push_back(szText);
    }
    return vecCaptions;
}

LRESULT NotifyList(HWND hPage, UINT uCode, int nItem)
{
    NMITEMACTIVATE nm;
    std::memset(&nm, 0, sizeof nm);
    nm.hdr.hwndFrom = ::GetDlgItem(hPage, IDC_APPS_LIST);
    nm.hdr.idFrom = IDC_APPS_LIST;
    nm.hdr.code = uCode;
    nm.iItem = nItem;
    // Sent, not posted: the page's handler has finished on return, and its result is passed back.
    return ::SendMessageA(hPage, WM_NOTIFY, IDC_APPS_LIST, reinterpret_cast<LPARAM>(&nm));
}

void SelectListItem(HWND hPage, int nItem)
{
    HWND hList = ::GetDlgItem(hPage, IDC_APPS_LIST);
    // The last argument is the mask, so other state bits stay as they are. An index of -1 would
    // select all items.
    ListView_SetItemState(hList, nItem, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
}

} // namespace pagetest
