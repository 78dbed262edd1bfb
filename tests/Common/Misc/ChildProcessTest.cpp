// A test that stops waiting for its child ends it: no process of a failed or timed-out test
// lives on to hold files, keys or the machine.
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

// Waits for an event that nobody sets, a minute at most.
TAVON_CHILD_PROCESS(WaitForNothing)
{
    HANDLE hNever = OpenEventA(SYNCHRONIZE, FALSE, vecArgs.at(0).c_str());
    if (hNever == nullptr)
        return 2;
    return WaitForSingleObject(hNever, 60000) == WAIT_OBJECT_0 ? 0 : 1;
}

TEST(ChildProcessTest, AChildThatOutlivesItsWaitOrItsTestIsEnded)
{
    const std::string sNever = testsupport::UniqueName("NeverSet");
    HANDLE hNever = CreateEventA(nullptr, TRUE, FALSE, sNever.c_str());
    ASSERT_NE(nullptr, hNever);
    {
        testsupport::CChild child("WaitForNothing", {sNever});
        ASSERT_TRUE(child.Started());
        EXPECT_EQ(-1, child.Wait(200));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(child.Handle(), 0)) << "still running after the wait gave up";
    }
    HANDLE hProcess = nullptr;
    {
        testsupport::CChild child("WaitForNothing", {sNever});
        ASSERT_TRUE(child.Started());
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), child.Handle(), GetCurrentProcess(), &hProcess, SYNCHRONIZE, FALSE, 0));
        // Left without a wait, as a test that failed an assertion leaves it.
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hProcess, 0)) << "still running after its test let it go";
    CloseHandle(hProcess);
    CloseHandle(hNever);
}

} // namespace
