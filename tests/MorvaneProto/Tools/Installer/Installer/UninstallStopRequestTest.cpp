// The ask to stop that the client's "/uninstall" takes from its environment: only an event
// counts, and the handle it gets is its own.
#include "MorvaneProto/Tools/Installer/Installer/UninstallStopRequest.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

using namespace Zarn;

TEST(UninstallStopRequestTest, OnlyAnEventTheVariableNamesIsTaken)
{
    HANDLE hEvent = UninstallStopRequest::Make();
    ASSERT_NE(nullptr, hEvent);
    HANDLE hMutex = ::CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(nullptr, hMutex);
    HANDLE hSemaphore = ::CreateSemaphoreA(nullptr, 1, 1, nullptr);
    ASSERT_NE(nullptr, hSemaphore);
    const struct
    {
        const char* szCase;
        const char* szValue; // null: the variable is not there
        HANDLE hNamed;       // named by its value instead
        bool bTaken;
    } aCases[] = {
        { "no variable", nullptr, nullptr, false },
        { "empty", "", nullptr, false },
        { "no number", "event", nullptr, false },
        { "a number and more", "12x", nullptr, false },
        { "zero", "0", nullptr, false },
        { "past any handle", "99999999999999999999999", nullptr, false },
        { "no handle of the process", "4000000", nullptr, false },
        // Objects that a wait would also take, were they not refused.
        { "a mutex", nullptr, hMutex, false },
        { "a semaphore", nullptr, hSemaphore, false },
        { "the largest value, the pseudo-handle of the process", nullptr, ::GetCurrentProcess(), false },
        { "an event", nullptr, hEvent, true },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.szCase);
        const std::string sValue = c.hNamed ? UninstallStopRequest::Format(c.hNamed) : c.szValue ? c.szValue : "";
        ::SetEnvironmentVariableA(UninstallStopRequest::cszStopHandleVariable,
                                  c.hNamed || c.szValue ? sValue.c_str() : nullptr);
        HANDLE hTaken = UninstallStopRequest::Take();
        char szLeft[8] = "";
        EXPECT_EQ(0u, ::GetEnvironmentVariableA(UninstallStopRequest::cszStopHandleVariable, szLeft, sizeof szLeft))
            << "the variable stays for what the client starts";
        EXPECT_EQ(c.bTaken, hTaken != nullptr);
        if (!hTaken)
            continue;
        // Its own handle to the same event, which nothing inherits and which it may close.
        EXPECT_NE(c.hNamed, hTaken);
        DWORD dwFlags = HANDLE_FLAG_INHERIT;
        EXPECT_TRUE(::GetHandleInformation(hTaken, &dwFlags));
        EXPECT_EQ(0u, dwFlags & HANDLE_FLAG_INHERIT);
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(hTaken, 0));
        ::SetEvent(c.hNamed);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hTaken, 0));
        ::ResetEvent(c.hNamed);
        EXPECT_TRUE(::CloseHandle(hTaken));
    }
    ::CloseHandle(hSemaphore);
    ::CloseHandle(hMutex);
    ::CloseHandle(hEvent);
}
