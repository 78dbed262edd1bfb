/*
 * Draws the subscriptions as an owner-drawn list and lets the user subscribe or unsubscribe.
 * Rebuild takes the account's list, builds one image list per subscription and adds the items in
 * the same order, so an item number indexes all three; measuring and drawing rely on that.
 * Selecting an item by mouse tells the parent page which buttons to offer, and a right click also
 * opens a menu. A chosen command comes back through OnCmdMsg, asks for confirmation, calls the
 * account and rebuilds the list. Init must supply the parent page before these actions can work.
 */
#include "MorvaneProto/Client/Dovrel/ContentBrowserListBox.h"

#include "Common/Misc/Assert.h"
#include "Framework/Menu.h"
#include "Framework/WaitCursor.h"
#include "Framework/WinApp.h"
#include "MorvaneProto/Client/Dovrel/ActionGate.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/PageAccount.h"
#include "MorvaneProto/Client/Dovrel/SubscriptionsPropertyPage.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Zarn {

// Thrown by GetSubscriptionPriceText and shown by DrawItem in the place of the price.
const char* const g_szOnlyMonthlySubscriptions = "Only monthly, auto-renewing subscriptions currently supported";

namespace {

const int cnAppRowHeight = 21;
const int cnItemMargin = 10;
// The largest height a list box item of variable height can have.
const int cnMaxItemHeight = 255;
// A COLORREF has its bytes in the order blue, green, red, so this is a dark blue.
const COLORREF ccrSelected = 0x550000;
const COLORREF ccrFrame = 0xA5A5A5;

INT_PTR Box(const std::string& sText, uint32_t uStyle)
{
    CErrorDlg dlg(nullptr);
    return dlg.DoModal(sText.c_str(), uStyle);
}

// The icon is loaded without LR_SHARED, so the caller owns it and must destroy it. Null on
// failure.
HICON LoadClientIcon(UINT nID, int nSize)
{
    return static_cast<HICON>(
        ::LoadImageA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(nID), IMAGE_ICON, nSize, nSize, 0));
}

} // namespace

// The duration is stored as eight bytes, lowest first, so the loop starts at the highest. Bytes 1,
// 2 and six zeros give 2 * 256 + 1 = 513, whatever the byte order of the machine.
uint64_t GetSubscriptionDuration(const TSubscription& Subscription)
{
    uint64_t u64Duration = 0;
    for (int i = 7; i >= 0; --i)
        u64Duration = (u64Duration << 8) | Subscription.SubscriptionDuration[i];
    return u64Duration;
}

// The duration must match exactly and the subscription must renew itself; either one alone is not
// enough.
bool IsMonthlySubscription(const TSubscription& Subscription)
{
    return GetSubscriptionDuration(Subscription) == cu64MonthlySubscriptionDuration && Subscription.IsAutoRenewing;
}

// 1995 cents give "$19.95 / month  " and 5 cents "$0.05 / month  ". The closing spaces keep the
// right-aligned text off the item's edge. The monthly check comes before the zero check, so a free
// subscription of another kind throws as well instead of giving the empty text.
std::string GetSubscriptionPriceText(const TSubscription& Subscription)
{
    if (!IsMonthlySubscription(Subscription))
        throw std::runtime_error(g_szOnlyMonthlySubscriptions);
    if (Subscription.CostInCents == 0)
        return std::string();
    char szCents[8];
    std::snprintf(szCents, sizeof szCents, "%02u", static_cast<unsigned>(Subscription.CostInCents % 100));
    return "$" + std::to_string(Subscription.CostInCents / 100) + "." + szCents + " / month  ";
}

// The rows that fit are 255 / 21 = 12, so 13 applications give 255 at once. A name 13 high with 3
// applications gives 13 + 63 + 10 = 86; with 12 it would be 275 and is cut to 255. A negative name
// height counts as 0.
int GetSubscriptionItemHeight(int nNameHeight, size_t uApps)
{
    // Compared before it is multiplied, so that no count of applications can wrap.
    const size_t uRowsThatFit = static_cast<size_t>(cnMaxItemHeight / cnAppRowHeight);
    if (uApps > uRowsThatFit)
        return cnMaxItemHeight;
    return std::min(cnMaxItemHeight, std::max(0, nNameHeight) + cnAppRowHeight * static_cast<int>(uApps) + cnItemMargin);
}

CContentBrowserListBox::CContentBrowserListBox(IPageAccount* pAccount) : m_pAccount(pAccount), m_pParentWnd(nullptr)
{
}

CContentBrowserListBox::~CContentBrowserListBox()
{
}

void CContentBrowserListBox::Init(CSubscriptionsPropertyPage* pParentWnd)
{
    ASSERT_PRE_CONDITION("NonNullParent", pParentWnd != nullptr);
    // Set before the rebuild, which passes button states to the parent only if it has one.
    m_pParentWnd = pParentWnd;
    Rebuild();
}

void CContentBrowserListBox::Rebuild()
{
    const int nSelected = GetCurSel();
    // The selection is remembered by name, because the new list may hold the same subscription at
    // another index or not at all.
    const std::string sSelected = nSelected >= 0 ? GetText(nSelected) : std::string();

    // The items go before the data they draw from changes.
    ResetContent();
    m_Subscriptions = m_pAccount->GetSubscriptionList();
    // Data and images must both be ready before the first AddString: a list with items of variable
    // height asks for an item's height while it is being added, and drawing needs the images.
    BuildImageLists();
    for (const TSubscription& Subscription : m_Subscriptions)
    {
        // The item number is later used as an index into m_Subscriptions, so the list box must
        // keep the order of adding; a sorting style would pair items with the wrong data.
        const int nIndex = AddString(Subscription.Name.c_str());
        DEBUG_ASSERT(nIndex >= 0);
    }

    int nReselect = -1;
    if (!sSelected.empty())
        for (size_t i = 0; i < m_Subscriptions.size(); ++i)
            if (m_Subscriptions[i].Name == sSelected)
            {
                nReselect = static_cast<int>(i);
                break;
            }
    // -1 clears the selection when the name is gone. If names repeat, the first match is selected.
    SetCurSel(nReselect);
    // The selected subscription may have gone or changed its state, so its buttons are worked out
    // again. Without an earlier selection they stay as they are.
    if (m_pParentWnd && nSelected >= 0)
        UpdateButtonStates();
}

// Image j belongs to application j and the tick comes last, at the index equal to the number of
// applications: with 3 applications the icons are 0 to 2 and the tick is 3. DrawItem depends on
// this order.
void CContentBrowserListBox::BuildImageLists()
{
    m_pImageLists.clear();
    for (const TSubscription& Subscription : m_Subscriptions)
    {
        std::unique_ptr<CImageList> pList(new CImageList);
        const int nImages = static_cast<int>(std::min<size_t>(Subscription.Apps.size(), 0xFFFF)) + 1;
        DEBUG_ASSERT(pList->Create(16, 16, ILC_COLOR32 | ILC_MASK, nImages, 1));
        for (const TApp& App : Subscription.Apps)
        {
            const std::vector<HICON> vecIcons = m_pAccount->GetAppIcons(App.AppId);
            // An application without icons shows the client's own, so the places still agree.
            HICON hIcon = !vecIcons.empty() && vecIcons[0] ? vecIcons[0]
                                                           : ::LoadIconA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_TAVON));
            DEBUG_ASSERT(pList->Add(hIcon) >= 0);
        }
        HICON hTick = LoadClientIcon(IDI_SUBSCRIBED_TICK, 16);
        DEBUG_ASSERT(hTick != nullptr);
        DEBUG_ASSERT(pList->Add(hTick) >= 0);
        // This icon was loaded here for this one use, so it is destroyed here. The application
        // icons and the shared one from LoadIconA are left alone.
        if (hTick)
            ::DestroyIcon(hTick);
        m_pImageLists.push_back(std::move(pList));
    }
}

void CContentBrowserListBox::MeasureItem(MEASUREITEMSTRUCT* pMeasureItemStruct)
{
    ASSERT_PRE_CONDITION("NonNullMeasureItemStruct", pMeasureItemStruct != nullptr);
    if (!pMeasureItemStruct)
        return;
    const UINT uItem = pMeasureItemStruct->itemID;
    if (uItem >= m_Subscriptions.size())
        return;
    const TSubscription& Subscription = m_Subscriptions[uItem];
    // There is no item device context yet, so an information context for the display serves to
    // measure the name; DT_CALCRECT draws nothing. If it cannot be made, the name counts as 0 high
    // and the item still gets its rows and margin.
    HDC hIC = ::CreateICA("DISPLAY", nullptr, nullptr, nullptr);
    RECT rc = { 0, 0, 0, 0 };
    if (hIC)
    {
        ::DrawTextA(hIC, Subscription.Name.c_str(), static_cast<int>(Subscription.Name.size()), &rc,
                    DT_SINGLELINE | DT_CALCRECT | DT_NOPREFIX);
        ::DeleteDC(hIC);
    }
    pMeasureItemStruct->itemHeight =
        static_cast<UINT>(GetSubscriptionItemHeight(rc.bottom - rc.top, Subscription.Apps.size()));
}

void CContentBrowserListBox::DrawItem(DRAWITEMSTRUCT* pDrawItemStruct)
{
    ASSERT_PRE_CONDITION("NonNullDrawItemStruct", pDrawItemStruct != nullptr);
    if (!pDrawItemStruct)
        return;
    // An empty list asks for its focus rectangle with item -1; an item the data no longer
    // has draws nothing.
    const UINT uItem = pDrawItemStruct->itemID;
    // Item -1 becomes the largest UINT, so the range check catches it. The image lists are checked
    // separately because they are emptied and refilled one at a time.
    if (uItem >= m_Subscriptions.size() || uItem >= m_pImageLists.size())
        return;
    const TSubscription& Subscription = m_Subscriptions[uItem];
    const CImageList& images = *m_pImageLists[uItem];
    const std::string& sPkg = Subscription.Name;

    std::string sPrice;
    try
    {
        sPrice = GetSubscriptionPriceText(Subscription);
    }
    catch (const std::runtime_error& e)
    {
        // The item is drawn all the same, with the reason in place of a price.
        sPrice = std::string(e.what()) + "  ";
    }

    HDC hDC = pDrawItemStruct->hDC;
    const RECT rcItem = pDrawItemStruct->rcItem;
    // Saved so that the clipping and colours set below are undone for whoever uses the device
    // context next.
    const int nSaved = ::SaveDC(hDC);
    // An item never paints over its neighbours, however tall its content.
    ::IntersectClipRect(hDC, rcItem.left, rcItem.top, rcItem.right, rcItem.bottom);
    ::SetTextColor(hDC, RGB(0xFF, 0xFF, 0xFF));
    ::SetBkColor(hDC, RGB(0, 0, 0));

    const UINT uAction = pDrawItemStruct->itemAction;
    const bool bSelected = (pDrawItemStruct->itemState & ODS_SELECTED) != 0;
    // A selected item is filled when drawn whole or newly selected, a deselected one is painted
    // black again. A fill wipes the content, so it has to be drawn anew. A change of focus alone
    // does neither and draws nothing.
    bool bFilled = false;
    if (bSelected && (uAction & (ODA_DRAWENTIRE | ODA_SELECT)))
    {
        HBRUSH hFill = ::CreateSolidBrush(ccrSelected);
        ::FillRect(hDC, &rcItem, hFill);
        ::DeleteObject(hFill);
        ::SetBkColor(hDC, ccrSelected);
        bFilled = true;
    }
    else if (!bSelected && (uAction & ODA_SELECT))
    {
        ::FillRect(hDC, &rcItem, static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH)));
        bFilled = true;
    }

    if ((uAction & ODA_DRAWENTIRE) || bFilled)
    {
        RECT r = rcItem;
        r.left += 5;
        r.top += 5;
        RECT rcName = { 0, 0, 0, 0 };
        ::DrawTextA(hDC, sPkg.c_str(), static_cast<int>(sPkg.size()), &rcName, DT_SINGLELINE | DT_CALCRECT | DT_NOPREFIX);
        const int h = rcName.bottom - rcName.top;

        RECT rcText = r;
        ::DrawTextA(hDC, sPkg.c_str(), static_cast<int>(sPkg.size()), &rcText, DT_SINGLELINE | DT_LEFT | DT_NOPREFIX);
        if (!sPrice.empty())
        {
            rcText = r;
            ::DrawTextA(hDC, sPrice.c_str(), static_cast<int>(sPrice.size()), &rcText,
                        DT_SINGLELINE | DT_RIGHT | DT_NOPREFIX);
        }
        for (size_t j = 0; j < Subscription.Apps.size(); ++j)
        {
            // With the item's top at 100 and a name 13 high, the first row is at 105 + 13 + 5 =
            // 123 and the next at 144. Limiting j keeps the conversion to int in range.
            const int y = r.top + h + 5 + cnAppRowHeight * static_cast<int>(std::min<size_t>(j, cnMaxItemHeight));
            if (y > rcItem.bottom)
                break;
            images.Draw(hDC, static_cast<int>(j), POINT{ r.left + 20, y }, ILD_TRANSPARENT);
            // The text starts 5 pixels after the icon, which sits at 20 and is 16 wide.
            RECT rcApp = { r.left + 41, y, rcItem.right, rcItem.bottom };
            const std::string& sApp = Subscription.Apps[j].Name;
            ::DrawTextA(hDC, sApp.c_str(), static_cast<int>(sApp.size()), &rcApp, DT_SINGLELINE | DT_LEFT | DT_NOPREFIX);
        }
        // Asked from the account at each drawing and not kept with the item, so a repaint is
        // enough to show a changed state.
        if (m_pAccount->IsSubscribed(sPkg))
            images.Draw(hDC, static_cast<int>(Subscription.Apps.size()), POINT{ r.left + 280, r.top + h + 5 },
                        ILD_TRANSPARENT);
        HBRUSH hFrame = ::CreateSolidBrush(ccrFrame);
        ::FrameRect(hDC, &rcItem, hFrame);
        ::DeleteObject(hFrame);
    }
    ::RestoreDC(hDC, nSaved);
}

std::string CContentBrowserListBox::GetSelectedSubscriptionName() const
{
    const int nSelected = GetCurSel();
    ASSERT_PRE_CONDITION("Selection", nSelected >= 0);
    // The empty string stands for no selection, and both command handlers stop on it.
    return nSelected >= 0 ? GetText(nSelected) : std::string();
}

// Passes 2 for no selection, 1 for a subscribed item and 0 for one that is not.
void CContentBrowserListBox::UpdateButtonStates()
{
    if (!m_pParentWnd)
        return;
    const int nSelected = GetCurSel();
    if (nSelected < 0)
        m_pParentWnd->SetButtonStates(2);
    else
        m_pParentWnd->SetButtonStates(m_pAccount->IsSubscribed(GetText(nSelected)) ? 1 : 0);
}

LRESULT CContentBrowserListBox::WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RBUTTONDOWN)
    {
        // Mouse coordinates are signed 16-bit values: without the cast to short, -10 would arrive
        // as 65526.
        OnRButtonDown(static_cast<UINT>(wParam), POINT{ static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)) });
        return 0;
    }
    return CListBox::WindowProc(uMsg, wParam, lParam);
}

BOOL CContentBrowserListBox::OnCmdMsg(UINT nID, int nCode)
{
    // Menu commands carry code 0; other codes are notifications and go to the base class.
    if (nCode != 0)
        return CListBox::OnCmdMsg(nID, nCode);
    switch (nID)
    {
    case ID_SUBSCRIPTION_SUBSCRIBE:
        OnSubscribe();
        return TRUE;
    case ID_SUBSCRIPTION_UNSUBSCRIBE:
        OnUnsubscribe();
        return TRUE;
    default:
        return CListBox::OnCmdMsg(nID, nCode);
    }
}

void CContentBrowserListBox::OnLButtonDown(UINT nFlags, POINT point)
{
    BOOL bOutside = TRUE;
    const UINT uItem = ItemFromPoint(point, bOutside);
    if (bOutside)
    {
        CListBox::OnLButtonDown(nFlags, point);
        return;
    }
    if (!m_pParentWnd)
        return;
    // The list box itself does not get this click, and setting the selection from code sends no
    // change notification, so the buttons are updated directly.
    SetCurSel(static_cast<int>(uItem));
    UpdateButtonStates();
}

void CContentBrowserListBox::OnRButtonDown(UINT, POINT point)
{
    BOOL bOutside = TRUE;
    const UINT uItem = ItemFromPoint(point, bOutside);
    if (bOutside)
    {
        Default();
        return;
    }
    const int nSelected = SetCurSel(static_cast<int>(uItem));
    DEBUG_ASSERT(nSelected != LB_ERR);
    if (nSelected == LB_ERR)
        return;
    // The buttons follow the selection, so that they never act on another subscription.
    UpdateButtonStates();

    CMenu menu;
    DEBUG_ASSERT(menu.LoadMenu(IDR_SUBSCRIPTION_MENU));
    CMenu popup(menu.GetSubMenu(0));
    DEBUG_ASSERT(popup.m_hMenu != nullptr);
    if (!popup.m_hMenu)
        return;
    const std::string sName = GetText(static_cast<int>(uItem));
    DEBUG_ASSERT(!sName.empty());
    // Greys the command that does not fit the present state, leaving one of the two to choose.
    if (m_pAccount->IsSubscribed(sName))
        popup.EnableMenuItem(ID_SUBSCRIPTION_SUBSCRIBE, MF_BYCOMMAND | MF_GRAYED);
    else
        popup.EnableMenuItem(ID_SUBSCRIPTION_UNSUBSCRIBE, MF_BYCOMMAND | MF_GRAYED);
    // The menu needs screen coordinates, which GetMessagePos gives, while point is relative to the
    // list. They can be negative on a monitor left of or above the main one, hence the casts to
    // short.
    const DWORD dwPos = ::GetMessagePos();
    popup.TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, static_cast<short>(LOWORD(dwPos)),
                         static_cast<short>(HIWORD(dwPos)), m_hWnd);
}

void CContentBrowserListBox::OnSubscribe()
{
    ASSERT_PRE_CONDITION("NonNullParent", m_pParentWnd != nullptr);
    if (RefuseActionNow())
        return;
    // The name is copied before any box opens, so the question, the account call and the messages
    // all concern the same subscription even if the selection changes meanwhile.
    const std::string sName = GetSelectedSubscriptionName();
    if (!m_pParentWnd || sName.empty())
        return;

    const std::string sQuestion = "You are about to begin a new subscription to " + sName +
                                  ".\nDuring this \"beta\", this subscription will be yours FREE OF CHARGE.\n" +
                                  "Are you sure you want to subscribe?";
    // Only Yes goes on: a box that went with its window answers No.
    if (Box(sQuestion, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;

    // The account's own boxes and the thank-you run modal loops, in which the main window,
    // and this list with it, can go.
    const CWndWatch watch(this);
    try
    {
        const bool bChanged = m_pAccount->Subscribe(sName);
        // Checked after each call that can run a modal loop and before a member is touched again;
        // if the window has gone, nothing more may be done with this object.
        if (!watch.IsAlive())
            return;
        Rebuild();
        // Unchanged: the account has told the user why, and there is nothing to thank for.
        if (!bChanged)
            return;
        Box("Thank you for your subscription.  We hope you enjoy your new "
            "Tavon powered gaming experience!",
            MB_OK | MB_ICONINFORMATION);
        if (!watch.IsAlive())
            return;
        m_pParentWnd->ShowAppsPage();
        m_pParentWnd->SetButtonStates(1);
    }
    catch (const CUserCancelledException&)
    {
        // The user ended the wait for the server: nothing changed here that they cannot see.
    }
    catch (const std::exception& e)
    {
        // An exception with an empty text ends the action without a box.
        if (*e.what())
            Box(FailureText(e), MB_OK | MB_ICONHAND);
    }
    catch (...)
    {
        Box("Subscribe Failed - Unknown Error", MB_OK | MB_ICONHAND);
    }
}

void CContentBrowserListBox::OnUnsubscribe()
{
    ASSERT_PRE_CONDITION("NonNullParent", m_pParentWnd != nullptr);
    if (RefuseActionNow())
        return;
    const std::string sName = GetSelectedSubscriptionName();
    if (!m_pParentWnd || sName.empty())
        return;

    const std::string sQuestion =
        "You have chosen to unsubscribe from " + sName + ".\n\nAre you sure you want to unsubscribe?";
    if (Box(sQuestion, MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;

    const CWndWatch watch(this);
    try
    {
        // The wait cursor lasts to the end of the try block. On an exception it is released before
        // the handler runs, so it is gone when the failure box opens.
        CWaitCursor wait;
        const bool bChanged = m_pAccount->Unsubscribe(sName);
        if (!watch.IsAlive())
            return;
        // Done even when nothing changed, so that the list matches what the account now reports.
        Rebuild();
        if (bChanged)
        {
            Box("You are no longer subscribed to " + sName + ".\n", MB_OK | MB_ICONINFORMATION);
            if (!watch.IsAlive())
                return;
            m_pParentWnd->SetButtonStates(0);
        }
        Invalidate(TRUE);
    }
    catch (const CUserCancelledException&)
    {
    }
    catch (const std::exception& e)
    {
        // The failure boxes use no member of this object, so they need no check that the window
        // still exists.
        Box(FailureText(e), MB_OK | MB_ICONHAND);
    }
    catch (...)
    {
        Box("Unknown Error", MB_OK | MB_ICONHAND);
    }
}

} // namespace Zarn
