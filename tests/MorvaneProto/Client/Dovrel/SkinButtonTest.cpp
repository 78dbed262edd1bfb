// The skin button: the shape its mask gives it, the image it shows in each state, and the
// radio buttons of a group checking and unchecking one another.
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/SkinButton.h"
#include "Support/WindowDriver.h"
#include "tests/MorvaneProto/Client/Dovrel/SheetTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace clienttest;
using namespace testsupport;

namespace {

// A bitmap of the given size whose pixel colours fnColour chooses.
HBITMAP MakeBitmap(int nWidth, int nHeight, const std::function<COLORREF(int, int)>& fnColour)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = nWidth;
    info.bmiHeader.biHeight = -nHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* pBits = nullptr;
    HBITMAP hBitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    if (!hBitmap)
        return nullptr;
    DWORD* pPixels = static_cast<DWORD*>(pBits);
    for (int y = 0; y < nHeight; ++y)
        for (int x = 0; x < nWidth; ++x)
        {
            const COLORREF cr = fnColour(x, y);
            pPixels[y * nWidth + x] = (static_cast<DWORD>(GetRValue(cr)) << 16) | (GetGValue(cr) << 8) | GetBValue(cr);
        }
    return hBitmap;
}

HBITMAP Solid(COLORREF cr, int nWidth = 24, int nHeight = 12)
{
    return MakeBitmap(nWidth, nHeight, [cr](int, int) { return cr; });
}

// The mask of the region tests: a triangle with a hole, white outside (a shape whose
// region is not a rectangle, and white pixels inside its bounds).
bool InMask(int x, int y)
{
    const bool bTriangle = x + y < 20;
    const bool bHole = x >= 3 && x < 6 && y >= 3 && y < 6;
    return bTriangle && !bHole;
}

const int c_nMaskWidth = 24;
const int c_nMaskHeight = 12;

const COLORREF c_crNormal = RGB(10, 20, 200);
const COLORREF c_crDown = RGB(200, 20, 10);
const COLORREF c_crOver = RGB(10, 200, 20);
const COLORREF c_crDisabled = RGB(128, 128, 128);
const COLORREF c_crFocus = RGB(200, 200, 10);

// A framework window that holds buttons and counts the clicks it is told about.
class CHost : public CWnd
{
public:
    std::vector<UINT> m_vecClicked;

protected:
    // The main window's background colour, as the buttons are seen on it.
    void OnPaint() override
    {
        PAINTSTRUCT ps;
        HDC hDC = ::BeginPaint(m_hWnd, &ps);
        HBRUSH hBrush = ::CreateSolidBrush(RGB(31, 63, 111));
        ::FillRect(hDC, &ps.rcPaint, hBrush);
        ::DeleteObject(hBrush);
        ::EndPaint(m_hWnd, &ps);
    }

    BOOL OnCmdMsg(UINT nID, int nCode) override
    {
        if (nCode == BN_CLICKED)
            m_vecClicked.push_back(nID);
        return TRUE;
    }
};

struct SHost
{
    CHost host;
    std::vector<std::unique_ptr<CSkinButton>> vecButtons;

    SHost(int nWidth = 400, int nHeight = 120)
    {
        host.CreateEx(0, "STATIC", "Skin buttons", WS_POPUP | WS_VISIBLE, 100, 100, nWidth, nHeight, nullptr, 0);
    }
    ~SHost()
    {
        vecButtons.clear();
        if (host.m_hWnd)
            host.DestroyWindow();
    }
    CSkinButton& Add(DWORD dwStyle, int nID, int x, int y, bool bImages = true)
    {
        vecButtons.push_back(std::make_unique<CSkinButton>());
        CSkinButton& rButton = *vecButtons.back();
        const RECT rc = { x, y, x + 40, y + 30 };
        EXPECT_TRUE(rButton.Create("", WS_CHILD | WS_VISIBLE | dwStyle, rc, &host, static_cast<UINT>(nID)));
        if (bImages)
            rButton.SetBitmaps(Solid(c_crNormal), Solid(c_crDown), Solid(c_crOver), nullptr, nullptr, nullptr);
        return rButton;
    }
};

// What the button draws for a drawing state, read from a memory picture.
COLORREF Drawn(CSkinButton& rButton, UINT nItemState)
{
    HDC hScreen = ::GetDC(nullptr);
    HDC hMemory = ::CreateCompatibleDC(hScreen);
    HBITMAP hCanvas = ::CreateCompatibleBitmap(hScreen, 24, 12);
    HGDIOBJ hOld = ::SelectObject(hMemory, hCanvas);
    DRAWITEMSTRUCT draw = {};
    draw.CtlType = ODT_BUTTON;
    draw.hwndItem = rButton.m_hWnd;
    draw.hDC = hMemory;
    draw.rcItem = RECT{ 0, 0, 24, 12 };
    draw.itemState = nItemState;
    rButton.DrawItem(&draw);
    const COLORREF cr = ::GetPixel(hMemory, 8, 8);
    ::SelectObject(hMemory, hOld);
    ::DeleteObject(hCanvas);
    ::DeleteDC(hMemory);
    ::ReleaseDC(nullptr, hScreen);
    return cr;
}

} // namespace

TEST(SkinButtonTest, RegionIsTheMasksNonWhitePixelsAndTheButtonTakesTheMasksSize)
{
    SHost host;
    CSkinButton& rButton = host.Add(BS_PUSHBUTTON, 100, 10, 10, false);
    rButton.SetBitmaps(Solid(c_crNormal, c_nMaskWidth, c_nMaskHeight), Solid(c_crDown, c_nMaskWidth, c_nMaskHeight),
                       nullptr, nullptr, nullptr,
                       MakeBitmap(c_nMaskWidth, c_nMaskHeight,
                                  [](int x, int y) { return InMask(x, y) ? RGB(0, 0, 0) : RGB(255, 255, 255); }));
    RECT rc = {};
    rButton.GetWindowRect(&rc);
    EXPECT_EQ(c_nMaskWidth, rc.right - rc.left);
    EXPECT_EQ(c_nMaskHeight, rc.bottom - rc.top);

    HRGN hRegion = ::CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(ERROR, ::GetWindowRgn(rButton.m_hWnd, hRegion));
    int nWrong = 0;
    for (int y = -1; y <= c_nMaskHeight; ++y)
        for (int x = -1; x <= c_nMaskWidth; ++x)
        {
            const bool bInside = x >= 0 && y >= 0 && x < c_nMaskWidth && y < c_nMaskHeight && InMask(x, y);
            if ((::PtInRegion(hRegion, x, y) != FALSE) != bInside && nWrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << (bInside ? " is outside the region" : " is inside the region");
        }
    EXPECT_EQ(0, nWrong);
    ::DeleteObject(hRegion);

    // Without a mask the button keeps its rectangle and has no region.
    CSkinButton& rPlain = host.Add(BS_PUSHBUTTON, 101, 60, 10);
    RECT rcPlain = {};
    rPlain.GetWindowRect(&rcPlain);
    EXPECT_EQ(40, rcPlain.right - rcPlain.left);
    HRGN hNone = ::CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(ERROR, ::GetWindowRgn(rPlain.m_hWnd, hNone));
    ::DeleteObject(hNone);
}

TEST(SkinButtonTest, EachStateShowsItsImageAndMissingImagesFallBackToNormal)
{
    SHost host;
    CSkinButton& rFull = host.Add(BS_PUSHBUTTON, 100, 10, 10, false);
    rFull.SetBitmaps(Solid(c_crNormal), Solid(c_crDown), Solid(c_crOver), Solid(c_crDisabled), Solid(c_crFocus), nullptr);
    CSkinButton& rSparse = host.Add(BS_PUSHBUTTON, 101, 60, 10, false);
    rSparse.SetBitmaps(Solid(c_crNormal), Solid(c_crDown), Solid(c_crOver), nullptr, nullptr, nullptr);

    struct SCase
    {
        const char* szState;
        UINT nItemState;
        bool bChecked;
        bool bOver;
        COLORREF crFull;
        COLORREF crSparse;
    };
    const SCase aCases[] = {
        { "normal", 0, false, false, c_crNormal, c_crNormal },
        { "pressed", ODS_SELECTED, false, false, c_crDown, c_crDown },
        { "checked", 0, true, false, c_crDown, c_crDown },
        { "pointer over", 0, false, true, c_crOver, c_crOver },
        { "pressed with the pointer over", ODS_SELECTED, false, true, c_crDown, c_crDown },
        { "checked with the pointer over", 0, true, true, c_crDown, c_crDown },
        { "focused", ODS_FOCUS, false, false, c_crFocus, c_crNormal },
        { "disabled", ODS_DISABLED, false, false, c_crDisabled, c_crNormal },
        { "disabled and checked", ODS_DISABLED, true, false, c_crDisabled, c_crNormal },
    };
    for (const SCase& rCase : aCases)
    {
        for (CSkinButton* pButton : { &rFull, &rSparse })
        {
            pButton->SendMessage(BM_SETCHECK, rCase.bChecked ? BST_CHECKED : BST_UNCHECKED);
            // The pointer's arrival as the system reports it; its leaving is not pumped here.
            if (rCase.bOver)
                pButton->SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(2, 2));
            else
                pButton->SendMessage(WM_MOUSELEAVE);
            ASSERT_EQ(rCase.bOver, pButton->IsPointerOver());
        }
        EXPECT_EQ(rCase.crFull, Drawn(rFull, rCase.nItemState)) << rCase.szState;
        EXPECT_EQ(rCase.crSparse, Drawn(rSparse, rCase.nItemState)) << rCase.szState << ", without disabled and focus images";
    }
}

TEST(SkinButtonTest, ClickedRadioButtonChecksItselfAndUnchecksItsGroupOnly)
{
    SHost host;
    // Group one: three skinned radio buttons, a system radio button and a push button;
    // group two: one skinned radio button.
    CSkinButton& rFirst = host.Add(BS_AUTORADIOBUTTON | WS_GROUP, 201, 10, 10);
    CSkinButton& rSecond = host.Add(BS_AUTORADIOBUTTON, 202, 60, 10);
    CSkinButton& rThird = host.Add(BS_AUTORADIOBUTTON, 203, 110, 10);
    HWND hSystem = ::CreateWindowExA(0, "BUTTON", "sys", WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 160, 10, 40, 30,
                                     host.host.m_hWnd, reinterpret_cast<HMENU>(204), nullptr, nullptr);
    CSkinButton& rPush = host.Add(BS_PUSHBUTTON, 205, 210, 10);
    CSkinButton& rOther = host.Add(BS_AUTORADIOBUTTON | WS_GROUP, 206, 260, 10);
    // A radio button bound from a window made elsewhere (a dialog template) is taken over.
    HWND hBound = ::CreateWindowExA(0, "BUTTON", "", WS_CHILD | WS_VISIBLE | BS_AUTORADIOBUTTON, 310, 10, 40, 30,
                                    host.host.m_hWnd, reinterpret_cast<HMENU>(207), nullptr, nullptr);
    host.vecButtons.push_back(std::make_unique<CSkinButton>());
    CSkinButton& rBound = *host.vecButtons.back();
    ASSERT_TRUE(rBound.SubclassWindow(hBound));
    rBound.SetBitmaps(Solid(c_crNormal), Solid(c_crDown), nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(rBound.IsRadio());
    EXPECT_EQ(BS_OWNERDRAW, ::GetWindowLongPtrA(hBound, GWL_STYLE) & BS_TYPEMASK);

    EXPECT_TRUE(rFirst.IsRadio());
    EXPECT_FALSE(rPush.IsRadio());
    auto checks = [&] {
        std::vector<int> vec;
        for (HWND h : { rFirst.m_hWnd, rSecond.m_hWnd, rThird.m_hWnd, hSystem, rPush.m_hWnd, rOther.m_hWnd, hBound })
            vec.push_back(static_cast<int>(::SendMessageA(h, BM_GETCHECK, 0, 0)));
        return vec;
    };

    rOther.SendMessage(BM_CLICK);
    ::SendMessageA(hSystem, BM_CLICK, 0, 0);
    EXPECT_EQ((std::vector<int>{ 0, 0, 0, 1, 0, 1, 0 }), checks());
    rSecond.SendMessage(BM_CLICK);
    EXPECT_EQ((std::vector<int>{ 0, 1, 0, 0, 0, 1, 0 }), checks()) << "the system radio button of the group is unchecked too";
    rThird.SendMessage(BM_CLICK);
    rThird.SendMessage(BM_CLICK);
    EXPECT_EQ((std::vector<int>{ 0, 0, 1, 0, 0, 1, 0 }), checks());
    rPush.SendMessage(BM_CLICK);
    EXPECT_EQ((std::vector<int>{ 0, 0, 1, 0, 0, 1, 0 }), checks()) << "a push button checks nothing";
    // Checking in code is checking too: the page a sheet shows moves its button.
    rFirst.SendMessage(BM_SETCHECK, BST_CHECKED);
    EXPECT_EQ((std::vector<int>{ 1, 0, 0, 0, 0, 1, 0 }), checks());
    rFirst.SendMessage(BM_SETCHECK, BST_UNCHECKED);
    EXPECT_EQ((std::vector<int>{ 0, 0, 0, 0, 0, 1, 0 }), checks());
    rBound.SendMessage(BM_CLICK);
    EXPECT_EQ((std::vector<int>{ 0, 0, 0, 0, 0, 0, 1 }), checks()) << "the bound button joins the group before it";

    EXPECT_EQ((std::vector<UINT>{ 206, 204, 202, 203, 203, 205, 207 }), host.host.m_vecClicked)
        << "the host hears every click";
}

TEST(SkinButtonTest, PictureOfTheClientsSkinnedButtonsInTheirStates)
{
    // The page, home and support buttons of the main window's skin: at rest, down, with
    // the pointer over home, on the sheet's background colour.
    SHost host(470, 90);
    struct SSkin
    {
        UINT nNormal, nDown, nOver, nMask;
        int x, y;
        DWORD dwKind;
    };
    const SSkin aSkins[] = {
        { IDB_PAGE_GAMES_NORMAL, IDB_PAGE_GAMES_DOWN, IDB_PAGE_GAMES_DOWN, IDB_PAGE_GAMES_MASK, 10, 10, BS_AUTORADIOBUTTON | WS_GROUP },
        { IDB_PAGE_SUBSCRIPTIONS_NORMAL, IDB_PAGE_SUBSCRIPTIONS_DOWN, IDB_PAGE_SUBSCRIPTIONS_DOWN, IDB_PAGE_SUBSCRIPTIONS_MASK, 107, 10, BS_AUTORADIOBUTTON },
        { IDB_PAGE_CONFIGURE_NORMAL, IDB_PAGE_CONFIGURE_DOWN, IDB_PAGE_CONFIGURE_DOWN, IDB_PAGE_CONFIGURE_MASK, 229, 10, BS_AUTORADIOBUTTON },
        { IDB_PAGE_ACCOUNT_NORMAL, IDB_PAGE_ACCOUNT_DOWN, IDB_PAGE_ACCOUNT_DOWN, IDB_PAGE_ACCOUNT_MASK, 358, 10, BS_AUTORADIOBUTTON },
        { IDB_SUPPORT_NORMAL, IDB_SUPPORT_NORMAL, IDB_SUPPORT_OVER, IDB_SUPPORT_MASK, 10, 50, BS_PUSHBUTTON | WS_GROUP },
        { IDB_HOME_NORMAL, IDB_HOME_NORMAL, IDB_HOME_OVER, IDB_HOME_MASK, 120, 50, BS_PUSHBUTTON },
    };
    std::vector<CSkinButton*> vecButtons;
    for (size_t i = 0; i < sizeof aSkins / sizeof aSkins[0]; ++i)
    {
        const SSkin& rSkin = aSkins[i];
        CSkinButton& rButton = host.Add(rSkin.dwKind, static_cast<int>(300 + i), rSkin.x, rSkin.y, false);
        EXPECT_TRUE(rButton.SetBitmaps(rSkin.nNormal, rSkin.nDown, rSkin.nOver, 0, 0, rSkin.nMask));
        vecButtons.push_back(&rButton);
    }
    vecButtons[2]->SendMessage(BM_CLICK);
    RECT rcHome = {};
    vecButtons[5]->GetWindowRect(&rcHome);
    HWND hHost = host.host.m_hWnd;
    // The pointer and the top of the screen are shared with the tests that run beside this one:
    // the host stays above their windows, none of them moves the pointer meanwhile, and each try
    // puts the pointer back over the button.
    CSkinButton* pHome = vecButtons[5];
    DriveWhilePumping([&] {
        const CScreenLook look(hHost);
        bool bOver = false;
        for (int nTry = 0; nTry < 3 && !bOver; ++nTry)
        {
            ::SetCursorPos(rcHome.left + 20, rcHome.top + 6);
            bOver = WaitUntil([&] { return pHome->IsPointerOver(); }, 3000);
        }
        EXPECT_TRUE(bOver) << "the pointer over home was not seen";
        SaveWindowShot(hHost, "skin-buttons");
        ::SetCursorPos(0, 0);
    });
}
