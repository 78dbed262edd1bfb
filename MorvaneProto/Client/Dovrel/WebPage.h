// Opening a web address in the user's browser: through the shell, else through the
// program that the ".htm" association names, started with its own path as the program
// and the address as one quoted argument (never through a command line put together from
// the association's text and run as a whole, where the address or a path with spaces
// could change which program runs).
#pragma once

#include <windows.h>

#include <string>

// The program and command line that open an address with the browser whose command line
// the ".htm" association holds: the association is cut before its "%1" (the quoted one
// first), the program is its first item (quoted, or up to ".exe", or up to the first
// space) and what follows stays as arguments before the address. bValid is false when no
// program is left.
struct SBrowserCommand
{
    bool bValid = false;
    std::string sApplication;
    std::string sCommandLine;
};
SBrowserCommand BrowserCommandFromAssociation(const std::string& sAssociation, const std::string& sAddress);

// The text shown for a shell result of 32 or less (the shell's own error numbers).
std::string HyperlinkErrorText(int nResult);
// The whole message: "Unable to open hyperlink:\n\n" and the text for the result.
std::string HyperlinkErrorMessage(int nResult);

// Starts the browser whose command line the ".htm" association holds, by its path, with the
// address as its last argument (BrowserCommandFromAssociation). Returns a number above 32
// when it started, else the shell's error number.
int StartBrowserFromAssociation(const std::string& sAssociation, const std::string& sAddress);
// Opens the address: the shell first, then the browser of the ".htm" association. Returns
// a number above 32 on success, else the shell's error number (as HyperlinkErrorText knows
// them).
int OpenWebAddress(const std::string& sAddress);
// The same, and on failure a beep and the application's message box with the error.
int OpenWebAddressOrReport(const std::string& sAddress);
