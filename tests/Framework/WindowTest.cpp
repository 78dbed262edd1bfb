// Binding of plain windows: creation through the hook, subclassing of a window made
// elsewhere, drawing handed to a child control's own object, and the end of the binding.
#include "Framework/Button.h"
#include "Framework/Window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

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

namespace {

// A window that goes, object and all, in the middle of its own command handler, as the main
// window does on Exit. Its memory is kept and filled when it is deleted, so that a write
// into the deleted object after the handler shows as a changed byte.
class CSelfEndingWindow : public CWnd
{
public:
    static void* operator new(size_t uSize)
    {
        EXPECT_LE(uSize, sizeof s_abStore);
        return s_abStore;
    }
    static void operator delete(void*)
    {
        std::fill(std::begin(s_abStore), std::end(s_abStore), static_cast<unsigned char>(0xDD));
        s_bDeleted = true;
    }
    static bool StoreUntouchedSinceDelete()
    {
        return s_bDeleted &&
               std::all_of(std::begin(s_abStore), std::end(s_abStore), [](unsigned char b) { return b == 0xDD; });
    }
    alignas(16) static unsigned char s_abStore[512];
    static bool s_bDeleted;

protected:
    BOOL OnCmdMsg(UINT nID, int nCode) override
    {
        if (nID == 77)
        {
            DestroyWindow();
            return TRUE;
        }
        return CWnd::OnCmdMsg(nID, nCode);
    }
    void PostNcDestroy() override { delete this; }
};
alignas(16) unsigned char CSelfEndingWindow::s_abStore[512];
bool CSelfEndingWindow::s_bDeleted = false;

} // namespace

TEST(WindowTest, HandlerThatDeletesItsOwnWindowObjectLeavesTheObjectAlone)
{
    CSelfEndingWindow* pWnd = new CSelfEndingWindow;
    ASSERT_TRUE(pWnd->CreateEx(0, RegisterTestClass(), "t", WS_OVERLAPPED, 0, 0, 50, 50, nullptr, 0));
    HWND hWnd = pWnd->m_hWnd;
    ::SendMessageA(hWnd, WM_COMMAND, 77, 0);
    EXPECT_FALSE(::IsWindow(hWnd));
    EXPECT_TRUE(CSelfEndingWindow::StoreUntouchedSinceDelete());
}
