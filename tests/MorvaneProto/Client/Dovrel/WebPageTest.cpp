// Opening a web address: the browser command taken from the ".htm" association, the start of
// that browser (the tests' stand-in program reports how it was started), and the texts of the
// error box.
#include "MorvaneProto/Client/Dovrel/WebPage.h"

#include "LauncheeReport.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

TEST(WebPageTest, BrowserStartsByItsFullPathWithTheAddressAsOneQuotedArgument)
{
    const std::string sAddress = "https://www.tavon.example/support/";
    struct SCase
    {
        const char* szAssociation;
        const char* szApplication;
        const char* szCommandLine;
    };
    const SCase aCases[] = {
        // Quoted placeholder: cut at its opening quote; arguments before it stay.
        { "\"C:\\Program Files\\Quillview\\quillview.exe\" -nohome \"%1\"", "C:\\Program Files\\Quillview\\quillview.exe",
          "\"C:\\Program Files\\Quillview\\quillview.exe\" -nohome \"https://www.tavon.example/support/\"" },
        // Bare placeholder, and a path with spaces that is not quoted: it ends at ".exe".
        { "C:\\Program Files\\Quillview\\quillview.exe -url %1", "C:\\Program Files\\Quillview\\quillview.exe",
          "\"C:\\Program Files\\Quillview\\quillview.exe\" -url \"https://www.tavon.example/support/\"" },
        // No placeholder: the whole text.
        { "\"C:\\Apps\\Brindle Browser\\brindle.exe\"", "C:\\Apps\\Brindle Browser\\brindle.exe",
          "\"C:\\Apps\\Brindle Browser\\brindle.exe\" \"https://www.tavon.example/support/\"" },
        { "C:\\Apps\\brindle.exe", "C:\\Apps\\brindle.exe", "\"C:\\Apps\\brindle.exe\" \"https://www.tavon.example/support/\"" },
        // A program without ".exe" ends at the first space.
        { "C:\\Apps\\brindle --new-window %1", "C:\\Apps\\brindle",
          "\"C:\\Apps\\brindle\" --new-window \"https://www.tavon.example/support/\"" },
        // The quoted placeholder wins over a bare one before it.
        { "\"C:\\b.exe\" -x%1 \"%1\"", "C:\\b.exe", "\"C:\\b.exe\" -x%1 \"https://www.tavon.example/support/\"" },
    };
    for (const SCase& rCase : aCases)
    {
        const SBrowserCommand command = BrowserCommandFromAssociation(rCase.szAssociation, sAddress);
        EXPECT_TRUE(command.bValid) << rCase.szAssociation;
        EXPECT_EQ(rCase.szApplication, command.sApplication) << rCase.szAssociation;
        EXPECT_EQ(rCase.szCommandLine, command.sCommandLine) << rCase.szAssociation;
    }

    // Nothing to start: no command.
    for (const char* szEmpty : { "", "   ", "%1", "\"%1\"", "\"unclosed %1" })
        EXPECT_FALSE(BrowserCommandFromAssociation(szEmpty, sAddress).bValid) << szEmpty;

    // An address cannot leave its argument: a quote in it stays escaped inside.
    const SBrowserCommand quoted =
        BrowserCommandFromAssociation("\"C:\\b.exe\" \"%1\"", "http://x.example/\" & del C:\\x \"");
    EXPECT_EQ("C:\\b.exe", quoted.sApplication);
    EXPECT_EQ("\"C:\\b.exe\" \"http://x.example/%22 & del C:\\x %22\"", quoted.sCommandLine);
}

// The browser starts by its own path, never by a command line whose first word a path with
// blanks would cut short (a decoy "Brindle.exe" beside the folder "Brindle Browser" would
// start then), and gets the address as one argument after the association's own.
TEST(WebPageTest, TheAssociationsBrowserStartsByItsPathWithTheAddressAsOneArgument)
{
    testsupport::CTempFolder temp;
    const std::string sStandIn = launcheetest::WindowsPath(TAVON_TEST_LAUNCHEE_PROGRAM);
    const std::string sFolder = temp / "Brindle Browser";
    const std::string sBrowser = sFolder + "\\brindle.exe";
    const std::string sDecoy = temp / "Brindle.exe";
    ASSERT_TRUE(::CreateDirectoryA(sFolder.c_str(), nullptr));
    ASSERT_TRUE(::CopyFileA(sStandIn.c_str(), sBrowser.c_str(), FALSE));
    ASSERT_TRUE(::CopyFileA(sStandIn.c_str(), sDecoy.c_str(), FALSE));
    const std::string sAddress = "https://www.tavon.example/support/?q=lantern wick&from=\"tray\"";
    const std::string sAddressArgument = "https://www.tavon.example/support/?q=lantern wick&from=%22tray%22";
    const struct
    {
        std::string sAssociation;
        std::vector<std::string> vecArgs;
    } aCases[] = {
        { "\"" + sBrowser + "\" -nohome \"%1\"", { "-nohome", sAddressArgument } },
        { sBrowser + " -url %1", { "-url", sAddressArgument } },
        { sBrowser, { sAddressArgument } },
    };
    for (const auto& c : aCases)
    {
        SCOPED_TRACE(c.sAssociation);
        const std::string sReportPath = sBrowser + ".report";
        ::DeleteFileA(sReportPath.c_str());
        EXPECT_GT(StartBrowserFromAssociation(c.sAssociation, sAddress), 32);
        // The report comes whole under its name, but may be held open a moment longer.
        std::string sReport;
        ASSERT_TRUE(testsupport::WaitUntil(
            [&] { return !(sReport = testsupport::ReadFileBytes(sReportPath)).empty(); }, 30000));
        EXPECT_EQ(c.vecArgs, launcheetest::ReportValues(sReport, "arg")) << sReport;
        // The program has ended before its folder goes.
        const std::vector<std::string> vecPid = launcheetest::ReportValues(sReport, "pid");
        ASSERT_EQ(1u, vecPid.size());
        if (HANDLE hProcess = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(vecPid[0]))))
        {
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hProcess, 10000));
            ::CloseHandle(hProcess);
        }
    }
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA((sDecoy + ".report").c_str()));

    // No program where the association says: the shell's "file not found", nothing started.
    EXPECT_EQ(SE_ERR_FNF, StartBrowserFromAssociation("\"" + (temp / "gone.exe") + "\" \"%1\"", sAddress));
}

TEST(WebPageTest, ErrorTextsNameTheShellsResult)
{
    const std::pair<int, const char*> aTexts[] = {
        { 0, "The operating system is out\nof memory or resources." },
        { 2, "The specified file was not found." },
        { 3, "The specified path was not found." },
        { 5, "The operating system denied\naccess to the specified file." },
        { 8, "There was not enough memory to complete the operation." },
        { 11, "The .EXE file is invalid\n(non-Win32 .EXE or error in .EXE image)." },
        { 26, "A sharing violation occurred. " },
        { 27, "The filename association is\nincomplete or invalid." },
        { 28, "The DDE transaction could not\nbe completed because the request timed out." },
        { 29, "The DDE transaction failed." },
        { 30, "The DDE transaction could not\nbe completed because other DDE transactions\nwere being processed." },
        { 31, "There is no application associated\nwith the given filename extension." },
        { 32, "The specified dynamic-link library was not found." },
        { 1, "Unknown Error (1) occurred." },
        { 4, "Unknown Error (4) occurred." },
        { 25, "Unknown Error (25) occurred." },
        { -1, "Unknown Error (-1) occurred." },
    };
    for (const auto& rText : aTexts)
        EXPECT_EQ(rText.second, HyperlinkErrorText(rText.first)) << rText.first;
    EXPECT_EQ("Unable to open hyperlink:\n\nA sharing violation occurred. ", HyperlinkErrorMessage(26));
    EXPECT_EQ("Unable to open hyperlink:\n\nThere is no application associated\nwith the given filename extension.",
              HyperlinkErrorMessage(31));
}
