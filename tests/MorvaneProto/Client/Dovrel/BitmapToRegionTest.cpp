// The window region of a bitmap: compared pixel for pixel with a region built one pixel at
// a time, for bitmaps drawn to show each way the scan can go wrong.
#include "MorvaneProto/Client/Dovrel/BitmapToRegion.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The same key colour fills the transparent pixels, is left out of the reference region and is
// handed to BitmapToRegion, so the two regions can be compared.
const COLORREF cMagenta = RGB(255, 0, 255);

typedef std::function<COLORREF(int x, int y)> TPixels;

// A top-down DIB section of the given depth filled from the function.
HBITMAP MakeBitmap(int nWidth, int nHeight, WORD wBitCount, const TPixels& fnPixel)
{
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = nWidth;
    // A negative height puts row 0 at the top of the image, so y in memory is also y in the
    // region.
    info.bmiHeader.biHeight = -nHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = wBitCount;
    info.bmiHeader.biCompression = BI_RGB;
    void* pBits = nullptr;
    HBITMAP hBitmap = ::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &pBits, nullptr, 0);
    if (!hBitmap)
        return nullptr;
    const int nBytes = wBitCount / 8;
    // DIB rows are padded to a multiple of four bytes: 9 pixels of 24 bits take 27 bytes and a
    // stride of 28. Without the padding, later rows would be written askew.
    const int nStride = (nWidth * nBytes + 3) & ~3;
    for (int y = 0; y < nHeight; ++y)
    {
        BYTE* pRow = static_cast<BYTE*>(pBits) + y * nStride;
        for (int x = 0; x < nWidth; ++x)
        {
            const COLORREF cr = fnPixel(x, y);
            BYTE* pPixel = pRow + x * nBytes;
            // A DIB pixel is stored blue first, while a COLORREF keeps red in its low byte, so the
            // channels are written one by one. This serves 24 and 32 bits only, as no palette is
            // set up.
            pPixel[0] = GetBValue(cr);
            pPixel[1] = GetGValue(cr);
            pPixel[2] = GetRValue(cr);
            if (nBytes == 4)
                pPixel[3] = 0;
        }
    }
    return hBitmap;
}

// The expected region, one pixel at a time.
HRGN ReferenceRegion(int nWidth, int nHeight, const TPixels& fnPixel)
{
    // CombineRgn needs an existing destination, so the union starts from an empty region. The
    // caller deletes the result.
    HRGN hResult = ::CreateRectRgn(0, 0, 0, 0);
    for (int y = 0; y < nHeight; ++y)
        for (int x = 0; x < nWidth; ++x)
            if (fnPixel(x, y) != cMagenta)
            {
                // A region rectangle leaves out its right and bottom edges, so x + 1 and y + 1
                // enclose exactly one pixel.
                HRGN hPixel = ::CreateRectRgn(x, y, x + 1, y + 1);
                ::CombineRgn(hResult, hResult, hPixel, RGN_OR);
                ::DeleteObject(hPixel);
            }
    return hResult;
}

TEST(BitmapToRegionTest, RegionHoldsExactlyThePixelsThatAreNotTransparent)
{
    const struct
    {
        const char* szCase;
        int nWidth, nHeight;
        WORD wBitCount;
        TPixels fnPixel;
    } aCases[] = {
        { "no transparent pixel", 7, 5, 24, [](int, int) { return RGB(31, 63, 111); } },
        { "runs that end at the right edge", 9, 4, 24,
          [](int x, int y) { return x < 2 + y ? cMagenta : RGB(240, 240, 240); } },
        { "transparent corners of a rounded panel", 20, 10, 24,
          [](int x, int y) {
              // Each term cuts one corner, with 19 - x and 9 - y counting from the far edges. At
              // the top left, rows 0, 1 and 2 lose 3, 2 and 1 pixels.
              const bool bCorner = (x + y < 3) || (19 - x + y < 3) || (x + 9 - y < 3) || (19 - x + 9 - y < 3);
              return bCorner ? cMagenta : RGB(31, 63, 111);
          } },
        // Alternating pixels: 40 runs a row, 2400 in all, more than one batch of rectangles.
        { "more runs than one batch", 80, 60, 24,
          [](int x, int y) { return (x + y) % 2 ? cMagenta : RGB(0, 0, 0); } },
        { "colours one step from magenta", 8, 3, 24,
          [](int x, int y) {
              // Each neighbour differs from the key in a single channel, so a comparison that
              // skips a channel or allows a tolerance would drop pixels that belong to the region.
              const COLORREF aNear[] = { cMagenta, RGB(254, 0, 255), RGB(255, 1, 255), RGB(255, 0, 254) };
              return aNear[(x + y) % 4];
          } },
        { "32-bit pixels", 8, 3, 32,
          [](int x, int y) { return (x * y) % 3 ? cMagenta : RGB(255, 0, 253); } },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        HBITMAP hBitmap = MakeBitmap(rCase.nWidth, rCase.nHeight, rCase.wBitCount, rCase.fnPixel);
        ASSERT_NE(nullptr, hBitmap);
        HRGN hRegion = BitmapToRegion(hBitmap, cMagenta);
        ASSERT_NE(nullptr, hRegion);
        HRGN hExpected = ReferenceRegion(rCase.nWidth, rCase.nHeight, rCase.fnPixel);
        EXPECT_TRUE(::EqualRgn(hRegion, hExpected));
        // EqualRgn only tells that the regions differ; this pass names the first wrong pixel.
        for (int y = 0; y < rCase.nHeight; ++y)
            for (int x = 0; x < rCase.nWidth; ++x)
                ASSERT_EQ(rCase.fnPixel(x, y) != cMagenta, ::PtInRegion(hRegion, x, y) != FALSE) << x << "," << y;
        ::DeleteObject(hExpected);
        ::DeleteObject(hRegion);
        // The bitmap is free again: it can be selected into a context of the caller's.
        HDC hDC = ::CreateCompatibleDC(nullptr);
        // A bitmap can be selected into only one device context at a time, so SelectObject would
        // return null here if BitmapToRegion still had it selected.
        HGDIOBJ hOld = ::SelectObject(hDC, hBitmap);
        EXPECT_NE(nullptr, hOld);
        ::SelectObject(hDC, hOld);
        ::DeleteDC(hDC);
        ::DeleteObject(hBitmap);
    }
}

TEST(BitmapToRegionTest, AllTransparentGivesAnEmptyRegionAndNoBitmapGivesNone)
{
    HBITMAP hBitmap = MakeBitmap(6, 4, 24, [](int, int) { return cMagenta; });
    HRGN hRegion = BitmapToRegion(hBitmap, cMagenta);
    ASSERT_NE(nullptr, hRegion);
    RECT rcBox;
    // NULLREGION means a valid region without area, as distinct from the null handle expected
    // below for a missing bitmap.
    EXPECT_EQ(NULLREGION, ::GetRgnBox(hRegion, &rcBox));
    ::DeleteObject(hRegion);
    ::DeleteObject(hBitmap);

    EXPECT_EQ(nullptr, BitmapToRegion(nullptr, cMagenta));
}

} // namespace
