// The client's resources as the windows load them: every image at the size its window
// expects, button states that differ, masks with clean shapes, icons at both sizes, the
// menus and the licence text.
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlgResource.h"

#include "Framework/Menu.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

// The pixels of a bitmap of the program's resources, top row first; empty when missing.
std::vector<COLORREF> Pixels(UINT nID, SIZE* pSize)
{
    // When the image is missing, pSize is left untouched. The tests pass in a zeroed SIZE, so a
    // missing image also fails their width and height checks.
    std::vector<COLORREF> vecPixels;
    // A null module name means the running executable, so the images have to be linked into the
    // test program itself.
    HBITMAP hBitmap = ::LoadBitmapA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(nID));
    const testsupport::SPicture image = testsupport::PictureOfBitmap(hBitmap);
    // LoadBitmap hands ownership to the caller, and one test calls this dozens of times, so an
    // undeleted handle would pile up with each call.
    if (hBitmap)
        ::DeleteObject(hBitmap);
    if (image.vecPixels.empty())
        return vecPixels;
    *pSize = SIZE{ image.nWidth, image.nHeight };
    // The row loop is the outer one, so pixel (x, y) ends up at index y * nWidth + x. The mask
    // test relies on this order to find the middle and the corners.
    for (int y = 0; y < image.nHeight; ++y)
        for (int x = 0; x < image.nWidth; ++x)
            vecPixels.push_back(image.Pixel(x, y));
    return vecPixels;
}

struct SImage
{
    UINT nID;
    int nWidth;
    int nHeight;
};

} // namespace

// Works in two passes: exact sizes from a table first, then groups of button pictures compared
// pixel by pixel within each group.
TEST(ClientArtworkTest, EveryImageHasTheSizeItsWindowPlacesIt)
{
    const SImage aImages[] = {
        { IDB_SHEET_BACKGROUND, 533, 352 },        { IDB_ACCT_SHEET_BACKGROUND, 515, 345 },
        { IDB_PAGE_GAMES_NORMAL, 97, 17 },         { IDB_PAGE_GAMES_DOWN, 97, 17 },
        { IDB_PAGE_GAMES_MASK, 97, 17 },           { IDB_PAGE_SUBSCRIPTIONS_NORMAL, 122, 17 },
        { IDB_PAGE_SUBSCRIPTIONS_DOWN, 122, 17 },  { IDB_PAGE_SUBSCRIPTIONS_MASK, 122, 17 },
        { IDB_PAGE_CONFIGURE_NORMAL, 129, 17 },    { IDB_PAGE_CONFIGURE_DOWN, 129, 17 },
        { IDB_PAGE_CONFIGURE_MASK, 129, 17 },      { IDB_PAGE_ACCOUNT_NORMAL, 91, 17 },
        { IDB_PAGE_ACCOUNT_DOWN, 91, 17 },         { IDB_PAGE_ACCOUNT_MASK, 91, 17 },
        { IDB_SHEET_CLOSE_UP, 26, 25 },            { IDB_SHEET_CLOSE_DOWN, 26, 25 },
        { IDB_HOME_NORMAL, 89, 13 },               { IDB_HOME_OVER, 89, 13 },
        { IDB_HOME_MASK, 89, 13 },                 { IDB_SUPPORT_NORMAL, 99, 13 },
        { IDB_SUPPORT_OVER, 99, 13 },              { IDB_SUPPORT_MASK, 99, 13 },
        { IDB_LOGON_BACKGROUND, 355, 360 },        { IDB_EULA_BACKGROUND, 530, 355 },
    };
    // These are EXPECT checks, so one bad image does not hide the others. The number in the
    // message is the resource ID.
    for (const SImage& rImage : aImages)
    {
        SIZE size = {};
        EXPECT_FALSE(Pixels(rImage.nID, &size).empty()) << rImage.nID;
        EXPECT_EQ(rImage.nWidth, size.cx) << rImage.nID;
        EXPECT_EQ(rImage.nHeight, size.cy) << rImage.nID;
    }
    // The large buttons of the dialogs and pages: 115 by 27, every state different from
    // the button at rest.
    const std::vector<std::vector<UINT>> vecButtons = {
        { IDB_LOGON_OK_UP, IDB_LOGON_OK_DOWN },
        { IDB_NEW_ACCOUNT_UP, IDB_NEW_ACCOUNT_DOWN },
        { IDB_AGREE_UP, IDB_AGREE_DOWN, IDB_AGREE_DISABLED },
        { IDB_DISAGREE_UP, IDB_DISAGREE_DOWN },
        { IDB_WIZARD_FINISH_UP, IDB_WIZARD_FINISH_DOWN },
        { IDB_WIZARD_NEXT_UP, IDB_WIZARD_NEXT_DOWN },
        { IDB_WIZARD_BACK_UP, IDB_WIZARD_BACK_DOWN, IDB_WIZARD_BACK_DISABLED },
        { IDB_REFRESH_UP, IDB_REFRESH_DOWN },
        { IDB_SUBSCRIBE_UP, IDB_SUBSCRIBE_DOWN, IDB_SUBSCRIBE_DISABLED },
        { IDB_UNSUBSCRIBE_UP, IDB_UNSUBSCRIBE_DOWN, IDB_UNSUBSCRIBE_DISABLED },
        { IDB_LOGOUT_UP, IDB_LOGOUT_DOWN },
        { IDB_DELETE_UP, IDB_DELETE_DOWN },
        { IDB_LARGE_CANCEL_UP, IDB_LARGE_CANCEL_DOWN },
        // The main window's own buttons: pressed page buttons, the close button, links
        // under the pointer.
        { IDB_PAGE_GAMES_NORMAL, IDB_PAGE_GAMES_DOWN },
        { IDB_PAGE_SUBSCRIPTIONS_NORMAL, IDB_PAGE_SUBSCRIPTIONS_DOWN },
        { IDB_PAGE_CONFIGURE_NORMAL, IDB_PAGE_CONFIGURE_DOWN },
        { IDB_PAGE_ACCOUNT_NORMAL, IDB_PAGE_ACCOUNT_DOWN },
        { IDB_SHEET_CLOSE_UP, IDB_SHEET_CLOSE_DOWN },
        { IDB_HOME_NORMAL, IDB_HOME_OVER },
        { IDB_SUPPORT_NORMAL, IDB_SUPPORT_OVER },
    };
    for (const std::vector<UINT>& rStates : vecButtons)
    {
        SIZE sizeRest = {};
        // The first ID of a row is the picture at rest and the later ones are compared with it, so
        // the order within a row matters.
        const std::vector<COLORREF> vecRest = Pixels(rStates[0], &sizeRest);
        ASSERT_FALSE(vecRest.empty()) << rStates[0];
        for (size_t i = 1; i < rStates.size(); ++i)
        {
            SIZE size = {};
            const std::vector<COLORREF> vecState = Pixels(rStates[i], &size);
            // The loop below indexes both vectors with one counter, so a shorter state picture has
            // to end the test here or it would be read past its end.
            ASSERT_EQ(vecRest.size(), vecState.size()) << rStates[i] << " is not the size of " << rStates[0];
            size_t nDiffering = 0;
            // Each unequal pair adds one. A 97 by 17 button has 1649 pixels and 1649 / 4 is 412,
            // so at least 413 of them must differ.
            for (size_t n = 0; n < vecRest.size(); ++n)
                nDiffering += vecRest[n] != vecState[n];
            // Visibly different: a good part of the button changes, not a stray pixel.
            EXPECT_GT(nDiffering, vecRest.size() / 4) << rStates[i] << " looks like " << rStates[0];
        }
    }
}

TEST(ClientArtworkTest, MasksAreBlackInsideWhiteOutsideAndCoverTheButtonsMiddle)
{
    const std::pair<UINT, UINT> aMasks[] = {
        { IDB_PAGE_GAMES_MASK, IDB_PAGE_GAMES_NORMAL },       { IDB_PAGE_SUBSCRIPTIONS_MASK, IDB_PAGE_SUBSCRIPTIONS_NORMAL },
        { IDB_PAGE_CONFIGURE_MASK, IDB_PAGE_CONFIGURE_NORMAL }, { IDB_PAGE_ACCOUNT_MASK, IDB_PAGE_ACCOUNT_NORMAL },
        { IDB_HOME_MASK, IDB_HOME_NORMAL },                   { IDB_SUPPORT_MASK, IDB_SUPPORT_NORMAL },
    };
    for (const auto& rMask : aMasks)
    {
        SIZE size = {};
        const std::vector<COLORREF> vecMask = Pixels(rMask.first, &size);
        // Must stop on an empty mask: the width would be 0, nWidth - 1 would wrap round, and the
        // corner lookups would read outside the vector.
        ASSERT_FALSE(vecMask.empty()) << rMask.first;
        size_t nInside = 0;
        for (COLORREF cr : vecMask)
        {
            // Two colours only: a smoothed edge would give a ragged region.
            EXPECT_TRUE(cr == RGB(0, 0, 0) || cr == RGB(255, 255, 255)) << rMask.first;
            nInside += cr == RGB(0, 0, 0);
        }
        // More than half must be black. For 97 by 17 the limit is 824, so 825 black pixels are the
        // least that pass.
        EXPECT_GT(nInside, vecMask.size() / 2) << rMask.first;
        const size_t nWidth = static_cast<size_t>(size.cx);
        const size_t nHeight = static_cast<size_t>(size.cy);
        // For 97 by 17 this is row 8, column 48, so index 8 * 97 + 48 = 824. With an even width it
        // is the right one of the two middle columns.
        EXPECT_EQ(RGB(0, 0, 0), vecMask[(nHeight / 2) * nWidth + nWidth / 2]) << rMask.first << ": the middle is inside";
        EXPECT_EQ(RGB(255, 255, 255), vecMask[0]) << rMask.first << ": the top left corner shows the background";
        EXPECT_EQ(RGB(255, 255, 255), vecMask[nWidth - 1]) << rMask.first << ": the top right corner shows the background";
    }
}

TEST(ClientArtworkTest, IconsLoadAtBothSizes)
{
    std::vector<UINT> vecIcons = { IDI_TAVON, IDI_SUBSCRIBED_TICK };
    // Takes the frame IDs as one unbroken run, so a gap between first and last shows up as an icon
    // that fails to load.
    for (UINT n = IDI_LOADING_FIRST; n <= IDI_LOADING_LAST; ++n)
        vecIcons.push_back(n);
    // The two single icons plus 23 frames make 25. Adding or removing a frame changes this number.
    EXPECT_EQ(25u, vecIcons.size()) << "23 frames of the tray's animation";
    for (UINT nID : vecIcons)
    {
        for (int nSize : { 16, 32 })
        {
            // Loaded without LR_SHARED, so each handle belongs to the test and is destroyed at the
            // end of the pass.
            HICON hIcon = static_cast<HICON>(
                ::LoadImageA(::GetModuleHandleA(nullptr), MAKEINTRESOURCEA(nID), IMAGE_ICON, nSize, nSize, 0));
            ASSERT_NE(nullptr, hIcon) << nID << " at " << nSize;
            // GetIconInfo creates new bitmaps for the caller. DestroyIcon does not free them, so
            // both are deleted separately below.
            ICONINFO info = {};
            ASSERT_TRUE(::GetIconInfo(hIcon, &info));
            BITMAP bm = {};
            ::GetObjectA(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
            // Only the width is compared: an icon without a colour bitmap keeps two masks stacked
            // in hbmMask, which makes that bitmap twice as high as the icon.
            EXPECT_EQ(nSize, bm.bmWidth) << nID;
            if (info.hbmColor)
                ::DeleteObject(info.hbmColor);
            if (info.hbmMask)
                ::DeleteObject(info.hbmMask);
            ::DestroyIcon(hIcon);
        }
    }
}

TEST(ClientArtworkTest, MenusHoldTheirCommandsInOnePopup)
{
    // An ID of 0 with empty text stands for a separator.
    struct SItem
    {
        UINT nID;
        const char* szText;
    };
    struct SMenu
    {
        UINT nID;
        std::vector<SItem> vecItems;
    };
    const SMenu aMenus[] = {
        { IDR_TRAY_MENU, { { ID_TRAY_RESTORE, "Restore" }, { ID_TRAY_HIDE, "Hide" }, { 0, "" }, { ID_TRAY_EXIT, "Exit" } } },
        { IDR_APP_MENU,
          { { ID_APP_ENABLE_CACHE_LOADING, "Enable Cache Loading" },
            { ID_APP_DISABLE_CACHE_LOADING, "Disable Cache Loading" },
            { ID_APP_CACHE_PROPERTIES, "Cache Properties" } } },
        { IDR_SUBSCRIPTION_MENU, { { ID_SUBSCRIPTION_SUBSCRIBE, "&Subscribe" }, { ID_SUBSCRIPTION_UNSUBSCRIBE, "Unsubscribe" } } },
    };
    // Pins the numbers themselves: renumbering the header would otherwise go unnoticed, because
    // menu and test would change together.
    EXPECT_EQ(32771, ID_TRAY_EXIT);
    EXPECT_EQ(32778, ID_APP_CACHE_PROPERTIES);
    for (const SMenu& rMenu : aMenus)
    {
        CMenu menu;
        ASSERT_TRUE(menu.LoadMenu(rMenu.nID)) << rMenu.nID;
        // A menu resource loads as a bar, and the commands sit in the popup that its first entry
        // opens.
        CMenu popup(menu.GetSubMenu(0));
        ASSERT_NE(nullptr, popup.m_hMenu) << rMenu.nID;
        // Separators count as items, so the tray menu has four. Equal counts also make every
        // position used in the loop valid.
        ASSERT_EQ(static_cast<int>(rMenu.vecItems.size()), popup.GetMenuItemCount()) << rMenu.nID;
        for (size_t i = 0; i < rMenu.vecItems.size(); ++i)
        {
            const int nPos = static_cast<int>(i);
            EXPECT_EQ(rMenu.vecItems[i].nID, popup.GetMenuItemID(nPos)) << rMenu.nID << " item " << i;
            // Zeroed first, so a separator, which has no text to copy, compares equal to the empty
            // string.
            char szText[64] = {};
            popup.GetMenuString(static_cast<UINT>(nPos), szText, sizeof szText, MF_BYPOSITION);
            // The text comes back with its mnemonic mark, which is why the expected "&Subscribe"
            // keeps the ampersand.
            EXPECT_STREQ(rMenu.vecItems[i].szText, szText) << rMenu.nID << " item " << i;
        }
    }
}

TEST(ClientArtworkTest, LicenceIsSingleByteTextWithCarriageReturnLineEndsAndNoTerminatingZero)
{
    HMODULE hModule = ::GetModuleHandleA(nullptr);
    HRSRC hResource = ::FindResourceA(hModule, MAKEINTRESOURCEA(IDR_LICENCE_TEXT), RT_CLIENT_BINDATA);
    ASSERT_NE(nullptr, hResource);
    // The text has no terminating zero, so the resource size is the only source of its length.
    const DWORD dwSize = ::SizeofResource(hModule, hResource);
    const char* pText = static_cast<const char*>(::LockResource(::LoadResource(hModule, hResource)));
    ASSERT_NE(nullptr, pText);
    // Built with an explicit length, so a zero byte inside the text is kept and the search below
    // can find it.
    const std::string sText(pText, dwSize);
    EXPECT_GT(sText.size(), 2000u);
    EXPECT_EQ(0, sText.compare(0, 9, "TAVON SUB"));
    EXPECT_EQ(std::string::npos, sText.find('\0'));
    size_t nLines = 0;
    for (size_t i = 0; i < sText.size(); ++i)
    {
        // Where plain char is signed, bytes from 0x80 up would be negative and pass the
        // comparison, hence the cast.
        const unsigned char c = static_cast<unsigned char>(sText[i]);
        EXPECT_LT(c, 0x80) << "at " << i;
        if (c == '\n')
        {
            ++nLines;
            // Together with the carriage return check below, this allows the two characters only
            // as a pair in that order. The test for i > 0 makes a line feed at the very start fail
            // without reading before the text.
            EXPECT_TRUE(i > 0 && sText[i - 1] == '\r') << "a line end without carriage return at " << i;
        }
        if (c == '\r')
        {
            EXPECT_TRUE(i + 1 < sText.size() && sText[i + 1] == '\n') << "a lone carriage return at " << i;
        }
    }
    // Counts line feeds, so a last line without one is not included; at least 21 are needed.
    EXPECT_GT(nLines, 20u);
}
