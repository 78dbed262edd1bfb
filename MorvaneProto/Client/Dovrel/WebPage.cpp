/*
 * Opens a web address and reports the outcome as one number, where above 32 means success. The
 * shell is tried first; if it fails, the command registered for ".htm" is read from the registry,
 * split into a program and its arguments, and started directly. Process errors are translated into
 * the shell's numbers, so one table of texts serves both routes.
 */
#include "MorvaneProto/Client/Dovrel/WebPage.h"

#include "Framework/WinApp.h"

#include <shellapi.h>

#include <cctype>
#include <vector>

namespace {

std::string Trim(const std::string& sText)
{
    const size_t nFirst = sText.find_first_not_of(" \t");
    // Text of blanks alone ends here; substr would throw on a start of npos.
    if (nFirst == std::string::npos)
        return std::string();
    const size_t nLast = sText.find_last_not_of(" \t");
    return sText.substr(nFirst, nLast - nFirst + 1);
}

// The end of an unquoted program path: just after ".exe" when it ends a word, else the
// first space.
size_t UnquotedProgramEnd(const std::string& sText)
{
    // Lowering one byte at a time keeps the length, so a position found in the copy also fits the
    // original text. The cast to unsigned char is needed because tolower is undefined for negative
    // values.
    std::string sLower(sText);
    for (char& c : sLower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // In "C:\my.exe.d\b.exe -x" the first ".exe" is followed by a dot and is passed over; the
    // second is followed by a space and ends the path.
    for (size_t nAt = sLower.find(".exe"); nAt != std::string::npos; nAt = sLower.find(".exe", nAt + 1))
    {
        const size_t nEnd = nAt + 4;
        if (nEnd == sLower.size() || sLower[nEnd] == ' ' || sLower[nEnd] == '\t')
            return nEnd;
    }
    const size_t nSpace = sText.find_first_of(" \t");
    return nSpace == std::string::npos ? sText.size() : nSpace;
}

// A double quote cannot end the argument early: addresses carry it escaped.
std::string QuotedAddress(const std::string& sAddress)
{
    std::string sQuoted = "\"";
    for (char c : sAddress)
    {
        if (c == '"')
            sQuoted += "%22";
        else
            sQuoted += c;
    }
    return sQuoted + "\"";
}

bool ReadDefaultValue(HKEY hRoot, const std::string& sKey, std::string* psValue)
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExA(hRoot, sKey.c_str(), 0, KEY_QUERY_VALUE, &hKey) != ERROR_SUCCESS)
        return false;
    // One byte more than the query may fill, because a registry string can be stored without its
    // terminating zero and one is added below. A value longer than MAX_PATH bytes makes the query
    // fail, and so this function.
    char szValue[MAX_PATH + 1] = {};
    DWORD dwType = 0;
    DWORD dwSize = MAX_PATH;
    const LONG lResult = ::RegQueryValueExA(hKey, nullptr, nullptr, &dwType, reinterpret_cast<BYTE*>(szValue), &dwSize);
    ::RegCloseKey(hKey);
    if (lResult != ERROR_SUCCESS || (dwType != REG_SZ && dwType != REG_EXPAND_SZ))
        return false;
    szValue[dwSize < MAX_PATH ? dwSize : MAX_PATH] = '\0';
    *psValue = szValue;
    if (dwType == REG_EXPAND_SZ)
    {
        char szExpanded[MAX_PATH + 1] = {};
        const DWORD dwLength = ::ExpandEnvironmentStringsA(szValue, szExpanded, sizeof szExpanded);
        // A result larger than the buffer is the size that would have been needed, not a success;
        // the unexpanded text is then kept.
        if (dwLength && dwLength <= sizeof szExpanded)
            *psValue = szExpanded;
    }
    return true;
}

// What a failed start of the browser means in the shell's numbers.
int ShellResultOfError(DWORD dwError)
{
    switch (dwError)
    {
    case ERROR_FILE_NOT_FOUND:
        return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
        return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED:
        return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return SE_ERR_OOM;
    // ERROR_BAD_EXE_FORMAT is 193, which callers would take for success, so it becomes
    // ERROR_BAD_FORMAT, which is 11.
    case ERROR_BAD_EXE_FORMAT:
        return ERROR_BAD_FORMAT;
    case ERROR_SHARING_VIOLATION:
        return SE_ERR_SHARE;
    // Zero is still below the success limit, so an error without a number of its own counts as a
    // failure.
    default:
        return 0;
    }
}

int OpenThroughShell(const std::string& sAddress)
{
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    // The shell shows no error box of its own, which leaves reporting to the caller, and it
    // finishes any DDE conversation before the call returns.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_FLAG_DDEWAIT;
    info.lpVerb = "open";
    info.lpFile = sAddress.c_str();
    info.nShow = SW_SHOW;
    const BOOL bOpened = ::ShellExecuteExA(&info);
    const INT_PTR nResult = reinterpret_cast<INT_PTR>(info.hInstApp);
    // Success is held above 32 whatever hInstApp contains, since callers look at the number alone.
    if (bOpened)
        return nResult > 32 ? static_cast<int>(nResult) : 33;
    return nResult > 0 && nResult <= 32 ? static_cast<int>(nResult) : ShellResultOfError(::GetLastError());
}

} // namespace

SBrowserCommand BrowserCommandFromAssociation(const std::string& sAssociation, const std::string& sAddress)
{
    std::string sCut = sAssociation;
    // Searching for the quoted form first removes its opening quote too. Cutting at the bare %1
    // would leave a stray quote among the arguments.
    size_t nCut = sAssociation.find("\"%1\"");
    if (nCut == std::string::npos)
        nCut = sAssociation.find("%1");
    if (nCut != std::string::npos)
        sCut = sAssociation.substr(0, nCut);
    sCut = Trim(sCut);

    SBrowserCommand command;
    std::string sRest;
    // For "C:\A B\b.exe" -url "%1" the program is C:\A B\b.exe, the rest is -url, and the command
    // line becomes "C:\A B\b.exe" -url "address".
    if (!sCut.empty() && sCut[0] == '"')
    {
        const size_t nClose = sCut.find('"', 1);
        // An opening quote that is never closed names no program, and the command goes back with
        // bValid still false.
        if (nClose == std::string::npos)
            return command;
        command.sApplication = sCut.substr(1, nClose - 1);
        sRest = sCut.substr(nClose + 1);
    }
    else
    {
        const size_t nEnd = UnquotedProgramEnd(sCut);
        command.sApplication = sCut.substr(0, nEnd);
        sRest = sCut.substr(nEnd);
    }
    command.sApplication = Trim(command.sApplication);
    if (command.sApplication.empty())
        return command;
    sRest = Trim(sRest);
    // The program's path is repeated as the first item because a started program expects its own
    // name there, ahead of its arguments.
    command.sCommandLine = "\"" + command.sApplication + "\"";
    if (!sRest.empty())
        command.sCommandLine += " " + sRest;
    command.sCommandLine += " " + QuotedAddress(sAddress);
    command.bValid = true;
    return command;
}

std::string HyperlinkErrorText(int nResult)
{
    switch (nResult)
    {
    case 0:
        return "The operating system is out\nof memory or resources.";
    case SE_ERR_FNF:
        return "The specified file was not found.";
    case SE_ERR_PNF:
        return "The specified path was not found.";
    case SE_ERR_ACCESSDENIED:
        return "The operating system denied\naccess to the specified file.";
    case SE_ERR_OOM:
        return "There was not enough memory to complete the operation.";
    case ERROR_BAD_FORMAT:
        return "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image).";
    case SE_ERR_SHARE:
        return "A sharing violation occurred. ";
    case SE_ERR_ASSOCINCOMPLETE:
        return "The filename association is\nincomplete or invalid.";
    case SE_ERR_DDETIMEOUT:
        return "The DDE transaction could not\nbe completed because the request timed out.";
    case SE_ERR_DDEFAIL:
        return "The DDE transaction failed.";
    case SE_ERR_DDEBUSY:
        return "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed.";
    case SE_ERR_NOASSOC:
        return "There is no application associated\nwith the given filename extension.";
    case SE_ERR_DLLNOTFOUND:
        return "The specified dynamic-link library was not found.";
    // A result without a text of its own is shown by number, so 4 gives "Unknown Error (4)
    // occurred."
    default:
        return "Unknown Error (" + std::to_string(nResult) + ") occurred.";
    }
}

std::string HyperlinkErrorMessage(int nResult)
{
    return "Unable to open hyperlink:\n\n" + HyperlinkErrorText(nResult);
}

int OpenWebAddress(const std::string& sAddress)
{
    int nResult = OpenThroughShell(sAddress);
    if (nResult > 32)
        return nResult;

    std::string sClass;
    std::string sAssociation;
    // The order matters: the first read yields the class name from which the second key is built.
    // If either fails, the shell's own error is returned, as no second attempt was made.
    if (!ReadDefaultValue(HKEY_CLASSES_ROOT, ".htm", &sClass) ||
        !ReadDefaultValue(HKEY_CLASSES_ROOT, sClass + "\\shell\\open\\command", &sAssociation))
        return nResult;
    return StartBrowserFromAssociation(sAssociation, sAddress);
}

int StartBrowserFromAssociation(const std::string& sAssociation, const std::string& sAddress)
{
    const SBrowserCommand command = BrowserCommandFromAssociation(sAssociation, sAddress);
    if (!command.bValid)
        return SE_ERR_ASSOCINCOMPLETE;

    // CreateProcess takes a writable command line, so the text is copied into a buffer with its
    // own terminating zero.
    std::vector<char> commandLine(command.sCommandLine.begin(), command.sCommandLine.end());
    commandLine.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOW;
    PROCESS_INFORMATION process = {};
    // Both handles it returns are closed at once on success; that does not end the browser, which
    // runs on without being waited for.
    if (!::CreateProcessA(command.sApplication.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process))
        return ShellResultOfError(::GetLastError());
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return 33;
}

int OpenWebAddressOrReport(const std::string& sAddress)
{
    const int nResult = OpenWebAddress(sAddress);
    // The number is returned unchanged after the message, so a caller can still act on the
    // failure.
    if (nResult <= 32)
    {
        ::MessageBeep(MB_ICONEXCLAMATION);
        AppMessageBox(HyperlinkErrorMessage(nResult).c_str(), MB_OK | MB_ICONEXCLAMATION);
    }
    return nResult;
}
