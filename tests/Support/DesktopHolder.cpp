// Started by the test command before the first test, and alive until the Wine session ends.
//
// The first process that needs the desktop window makes Wine start the process that manages
// the desktop, and that process inherits the starter's error output. Had a test started it,
// ctest would wait for that output to close, which only happens once nothing has used the
// desktop for a moment: on a busy run the test is then "running" long after it ended, until
// its time limit kills it. So this program makes the desktop here, with its output going
// nowhere, and stays a user of the desktop, so that the desktop is never closed and started
// again by a test in the middle of a run.
//
// It prints "ready" once a window could be made (the display works), and ends after the
// number of seconds given (default six hours) if nothing ended it before.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    DWORD dwLifetimeS = 6 * 60 * 60;
    if (argc > 1)
        dwLifetimeS = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    if (dwLifetimeS > 24 * 60 * 60)
        dwLifetimeS = 24 * 60 * 60;

    if (!::GetDesktopWindow())
    {
        std::printf("no desktop window\n");
        return 1;
    }
    // A window of our own checks that the display driver works before any test relies on it.
    HWND hWnd = ::CreateWindowExA(0, "STATIC", "Tavon test desktop", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  ::GetModuleHandleA(nullptr), nullptr);
    if (!hWnd)
    {
        std::printf("no window: error %lu\n", static_cast<unsigned long>(::GetLastError()));
        return 1;
    }
    ::DestroyWindow(hWnd);
    std::printf("ready\n");
    std::fflush(stdout);

    // The session's end (wineserver -k) normally ends this program long before.
    ::Sleep(dwLifetimeS * 1000u);
    return 0;
}
