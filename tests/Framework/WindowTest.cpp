// Binding of plain windows: creation through the hook, subclassing of a window made
// elsewhere, drawing handed to a child control's own object, and the end of the binding.
#include "Framework/Button.h"
#include "Framework/Window.h"

#include <gtest/gtest.h>

namespace {

const char* RegisterTestClass()
{
    static const char* s_szClass = [] {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = ::DefWindowProcA;
        wc.hInstance = ::GetModuleHandleA(nullptr);
        wc.lpszClassName = "TavonFrameworkTestWindow";
        ::RegisterClassA(&wc);
        return "TavonFrameworkTestWindow";
    }();
    return s_szClass;
}

class CCountingWindow : public CWnd
{
public:
    int m_nNcCreates = 0;
    int m_nCreates = 0;
    int* m_pnFinalised = nullptr;

protected:
    LRESULT WindowProc(UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        if (uMsg == WM_NCCREATE)
            ++m_nNcCreates;
        return CWnd::WindowProc(uMsg, wParam, lParam);
    }
    int OnCreate(CREATESTRUCTA* pCreateStruct) override
    {
        ++m_nCreates;
        return CWnd::OnCreate(pCreateStruct);
    }
    void PostNcDestroy() override
    {
        // Windows that own themselves end here.
        ++*m_pnFinalised;
        delete this;
    }
};

TEST(WindowTest, CreatedWindowSeesItsCreationAndEndsItsBinding)
{
    int nFinalised = 0;
    CCountingWindow* pWnd = new CCountingWindow;
    pWnd->m_pnFinalised = &nFinalised;
    ASSERT_TRUE(pWnd->CreateEx(0, RegisterTestClass(), "t", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, 0));
    HWND hWnd = pWnd->m_hWnd;
    EXPECT_EQ(pWnd, CWnd::FromHandlePermanent(hWnd));
    EXPECT_EQ(1, pWnd->m_nNcCreates);
    EXPECT_EQ(1, pWnd->m_nCreates);
    ::DestroyWindow(hWnd);
    EXPECT_EQ(1, nFinalised);
    EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(hWnd));
}

class CDrawnButton : public CButton
{
public:
    int m_nDraws = 0;
    void DrawItem(DRAWITEMSTRUCT*) override { ++m_nDraws; }
};

class CParentWindow : public CWnd
{
};

TEST(WindowTest, OwnerDrawnChildDrawsItselfAndUnsubclassingGivesTheProcedureBack)
{
    CParentWindow parent;
    ASSERT_TRUE(parent.CreateEx(0, RegisterTestClass(), "parent", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                nullptr, 0));
    HWND hButton = ::CreateWindowExA(0, "BUTTON", "", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 10, 10, 50, 20,
                                     parent.m_hWnd, reinterpret_cast<HMENU>(1), ::GetModuleHandleA(nullptr), nullptr);
    const LONG_PTR lOriginalProc = ::GetWindowLongPtrA(hButton, GWLP_WNDPROC);

    CDrawnButton button;
    ASSERT_TRUE(button.SubclassWindow(hButton));
    EXPECT_FALSE(CDrawnButton().SubclassWindow(hButton)) << "a window is bound to one object";
    ::InvalidateRect(hButton, nullptr, TRUE);
    ::UpdateWindow(hButton);
    EXPECT_GE(button.m_nDraws, 1);

    EXPECT_EQ(hButton, button.UnsubclassWindow());
    EXPECT_EQ(lOriginalProc, ::GetWindowLongPtrA(hButton, GWLP_WNDPROC));
    EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(hButton));
    parent.DestroyWindow();
    EXPECT_EQ(nullptr, parent.m_hWnd);
}

} // namespace
