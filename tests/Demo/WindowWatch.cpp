// A look from outside at a window of another program in the same Wine session, for the shell
// tests of the run command: it waits for a shown top-level window of the given title, says so,
// and with "cancel" presses the window's Cancel as its user would.
//
//   TavonWindowWatch <title> <seconds> [cancel]
//
// Prints "shown" once the window is there; with "cancel", then "cancelled" once Cancel is
// pressed, and "gone" or "still there" after up to 30 s. Exit 0 when the window came; 1, saying
// so, when none came within the seconds; 2 for a wrong command line.
#include "Support/WindowDriver.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace testsupport;

int main(int argc, char** argv)
{
    const bool bCancel = argc == 4 && std::strcmp(argv[3], "cancel") == 0;
    const long lSeconds = argc >= 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if ((argc != 3 && !bCancel) || lSeconds <= 0 || lSeconds > 3600)
    {
        fprintf(stderr, "usage: TavonWindowWatch <title> <seconds, 1-3600> [cancel]\n");
        return 2;
    }
    const std::string sTitle = argv[1];
    HWND hWnd = WaitForWindow(CWindowQuery().Title(sTitle), static_cast<DWORD>(lSeconds) * 1000);
    if (!hWnd)
    {
        printf("no window \"%s\" within %ld s\n", sTitle.c_str(), lSeconds);
        return 1;
    }
    printf("shown\n");
    fflush(stdout);
    if (bCancel)
    {
        Post(hWnd, WM_COMMAND, IDCANCEL, 0);
        printf("cancelled\n");
        fflush(stdout);
        printf(WaitForWindowGone(hWnd, 30000) ? "gone\n" : "still there\n");
    }
    return 0;
}
