// Device contexts: CDC wraps a handle it may or may not own; CPaintDC is the painting
// context of WM_PAINT (BeginPaint/EndPaint), CClientDC a window's client context.
// CMemDC-style work is done with CreateCompatibleDC and SelectObject, as in the API.
#pragma once

#include <windows.h>

class CDC
{
public:
    CDC() : m_hDC(nullptr), m_bOwned(false) {}
    explicit CDC(HDC hDC) : m_hDC(hDC), m_bOwned(false) {}
    virtual ~CDC()
    {
        if (m_bOwned && m_hDC)
            ::DeleteDC(m_hDC);
    }

    HDC m_hDC;
    operator HDC() const { return m_hDC; }

    BOOL CreateCompatibleDC(HDC hDC)
    {
        m_hDC = ::CreateCompatibleDC(hDC);
        m_bOwned = true;
        return m_hDC != nullptr;
    }
    HGDIOBJ SelectObject(HGDIOBJ hObject) { return ::SelectObject(m_hDC, hObject); }
    BOOL BitBlt(int x, int y, int nWidth, int nHeight, HDC hSrcDC, int xSrc, int ySrc, DWORD dwRop)
    { return ::BitBlt(m_hDC, x, y, nWidth, nHeight, hSrcDC, xSrc, ySrc, dwRop); }
    COLORREF SetTextColor(COLORREF crColor) { return ::SetTextColor(m_hDC, crColor); }
    COLORREF SetBkColor(COLORREF crColor) { return ::SetBkColor(m_hDC, crColor); }
    int SetBkMode(int nMode) { return ::SetBkMode(m_hDC, nMode); }
    int FillRect(const RECT* pRect, HBRUSH hBrush) { return ::FillRect(m_hDC, pRect, hBrush); }
    // Draws the whole of a bitmap unscaled with its top left at (x, y).
    BOOL DrawBitmap(HBITMAP hBitmap, int x, int y);

protected:
    bool m_bOwned;

private:
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;
};

class CPaintDC : public CDC
{
public:
    explicit CPaintDC(HWND hWnd) : m_hWnd(hWnd), m_ps() { m_hDC = ::BeginPaint(hWnd, &m_ps); }
    ~CPaintDC() override
    {
        ::EndPaint(m_hWnd, &m_ps);
        m_hDC = nullptr;
    }

    HWND m_hWnd;
    PAINTSTRUCT m_ps;
};

class CClientDC : public CDC
{
public:
    explicit CClientDC(HWND hWnd) : m_hWnd(hWnd) { m_hDC = ::GetDC(hWnd); }
    ~CClientDC() override
    {
        ::ReleaseDC(m_hWnd, m_hDC);
        m_hDC = nullptr;
    }

    HWND m_hWnd;
};

inline BOOL CDC::DrawBitmap(HBITMAP hBitmap, int x, int y)
{
    BITMAP bm;
    if (!hBitmap || !::GetObjectA(hBitmap, sizeof bm, &bm))
        return FALSE;
    CDC dcMemory;
    if (!dcMemory.CreateCompatibleDC(m_hDC))
        return FALSE;
    HGDIOBJ hOld = dcMemory.SelectObject(hBitmap);
    const BOOL bDrawn = BitBlt(x, y, bm.bmWidth, bm.bmHeight, dcMemory, 0, 0, SRCCOPY);
    dcMemory.SelectObject(hOld);
    return bDrawn;
}
