#include "MorvaneProto/Client/Dovrel/BitmapToRegion.h"

#include <climits>

namespace {

// Rectangles are gathered in a buffer that grows by this many at a time, and turned into a
// region whenever the buffer holds the batch size: region creation from very long lists is
// slow on some systems and fails on others.
const DWORD cuGrowRects = 100;
const DWORD cuBatchRects = 2000;

// The rectangle list as ExtCreateRegion takes it, in movable global memory.
class CRectBuffer
{
public:
    CRectBuffer() : m_hMemory(nullptr), m_pData(nullptr), m_uCapacity(0) {}
    ~CRectBuffer()
    {
        if (m_hMemory)
        {
            ::GlobalUnlock(m_hMemory);
            ::GlobalFree(m_hMemory);
        }
    }

    bool Allocate()
    {
        m_hMemory = ::GlobalAlloc(GMEM_MOVEABLE, SizeFor(cuGrowRects));
        if (!m_hMemory)
            return false;
        m_pData = static_cast<RGNDATA*>(::GlobalLock(m_hMemory));
        if (!m_pData)
            return false;
        m_uCapacity = cuGrowRects;
        Reset();
        return true;
    }

    void Reset()
    {
        RGNDATAHEADER& rHeader = m_pData->rdh;
        rHeader.dwSize = sizeof(RGNDATAHEADER);
        rHeader.iType = RDH_RECTANGLES;
        rHeader.nCount = 0;
        rHeader.nRgnSize = 0;
        ::SetRect(&rHeader.rcBound, INT_MAX, INT_MAX, 0, 0);
    }

    bool Append(int nLeft, int nTop, int nRight, int nBottom)
    {
        RGNDATAHEADER& rHeader = m_pData->rdh;
        if (rHeader.nCount >= m_uCapacity && !Grow())
            return false;
        RECT* pRects = reinterpret_cast<RECT*>(m_pData->Buffer);
        ::SetRect(&pRects[m_pData->rdh.nCount], nLeft, nTop, nRight, nBottom);
        RECT& rBound = m_pData->rdh.rcBound;
        if (nLeft < rBound.left)
            rBound.left = nLeft;
        if (nTop < rBound.top)
            rBound.top = nTop;
        if (nRight > rBound.right)
            rBound.right = nRight;
        if (nBottom > rBound.bottom)
            rBound.bottom = nBottom;
        ++m_pData->rdh.nCount;
        return true;
    }

    DWORD Count() const { return m_pData->rdh.nCount; }

    // The gathered rectangles as a region; the buffer starts again empty.
    HRGN TakeRegion()
    {
        HRGN hRegion;
        if (Count() == 0)
        {
            hRegion = ::CreateRectRgn(0, 0, 0, 0);
        }
        else
        {
            hRegion = ::ExtCreateRegion(nullptr, SizeFor(Count()), m_pData);
        }
        Reset();
        return hRegion;
    }

private:
    static DWORD SizeFor(DWORD uRects) { return static_cast<DWORD>(sizeof(RGNDATAHEADER) + uRects * sizeof(RECT)); }

    bool Grow()
    {
        ::GlobalUnlock(m_hMemory);
        m_pData = nullptr;
        HGLOBAL hGrown = ::GlobalReAlloc(m_hMemory, SizeFor(m_uCapacity + cuGrowRects), GMEM_MOVEABLE);
        if (hGrown)
            m_hMemory = hGrown;
        m_pData = static_cast<RGNDATA*>(::GlobalLock(m_hMemory));
        if (!hGrown || !m_pData)
            return false;
        m_uCapacity += cuGrowRects;
        return true;
    }

    HGLOBAL m_hMemory;
    RGNDATA* m_pData;
    DWORD m_uCapacity;
};

// Adds a batch to the result; the first batch becomes the result.
bool MergeInto(HRGN& rhResult, HRGN hBatch)
{
    if (!hBatch)
        return false;
    if (!rhResult)
    {
        rhResult = hBatch;
        return true;
    }
    const int nCombined = ::CombineRgn(rhResult, rhResult, hBatch, RGN_OR);
    ::DeleteObject(hBatch);
    return nCombined != ERROR;
}

} // namespace

HRGN BitmapToRegion(HBITMAP hBitmap, COLORREF crTransparent)
{
    if (!hBitmap)
        return nullptr;
    BITMAP bm;
    if (!::GetObjectA(hBitmap, sizeof bm, &bm))
        return nullptr;
    HDC hMemDC = ::CreateCompatibleDC(nullptr);
    if (!hMemDC)
        return nullptr;
    HGDIOBJ hOld = ::SelectObject(hMemDC, hBitmap);
    if (!hOld)
    {
        // Selected into another context: its pixels cannot be read here.
        ::DeleteDC(hMemDC);
        return nullptr;
    }

    HRGN hResult = nullptr;
    bool bOk = true;
    {
        CRectBuffer rects;
        bOk = rects.Allocate();
        const int nWidth = bm.bmWidth;
        const int nHeight = bm.bmHeight < 0 ? -bm.bmHeight : bm.bmHeight;
        for (int y = 0; bOk && y < nHeight; ++y)
        {
            for (int x = 0; bOk && x < nWidth; ++x)
            {
                const int x0 = x;
                while (x < nWidth && ::GetPixel(hMemDC, x, y) != crTransparent)
                    ++x;
                if (x > x0)
                {
                    bOk = rects.Append(x0, y, x, y + 1);
                    if (bOk && rects.Count() == cuBatchRects)
                        bOk = MergeInto(hResult, rects.TakeRegion());
                }
            }
        }
        if (bOk)
            bOk = MergeInto(hResult, rects.TakeRegion());
    }

    ::SelectObject(hMemDC, hOld);
    ::DeleteDC(hMemDC);
    if (!bOk && hResult)
    {
        // A region with holes where memory ran out would show the wrong shape.
        ::DeleteObject(hResult);
        hResult = nullptr;
    }
    return hResult;
}
