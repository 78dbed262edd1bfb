// CImageList: an image list that the object creates and destroys. The wrappers are the
// ImageList_ calls of the same name.
#pragma once

#include <windows.h>
#include <commctrl.h>

class CImageList
{
public:
    CImageList() : m_hImageList(nullptr) {}
    ~CImageList() { DeleteImageList(); }

    HIMAGELIST m_hImageList;
    operator HIMAGELIST() const { return m_hImageList; }

    BOOL Create(int cx, int cy, UINT nFlags, int nInitial, int nGrow)
    {
        DeleteImageList();
        m_hImageList = ::ImageList_Create(cx, cy, nFlags, nInitial, nGrow);
        return m_hImageList != nullptr;
    }
    BOOL DeleteImageList()
    {
        const BOOL bDestroyed = m_hImageList ? ::ImageList_Destroy(m_hImageList) : FALSE;
        m_hImageList = nullptr;
        return bDestroyed;
    }
    // The index of the new image, -1 on failure. The list keeps a copy of the icon.
    int Add(HICON hIcon) { return ::ImageList_AddIcon(m_hImageList, hIcon); }
    int GetImageCount() const { return ::ImageList_GetImageCount(m_hImageList); }
    BOOL Draw(HDC hDC, int nImage, POINT pt, UINT nStyle) const
    { return ::ImageList_Draw(m_hImageList, nImage, hDC, pt.x, pt.y, nStyle); }

private:
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;
};
