// The facade's shortcuts against the protocol peer: which links the settings and the options'
// flags make, what they start and show, names from the server made safe, and removal that
// leaves the user's own links and folders.
#include "MorvaneProto/Client/Dovrel/AccountLinks.h"

#include "Common/Misc/FileUtil.h"
#include "FacadeTestSupport.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "Support/WindowDriver.h"

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using facadetest::FacadeTest;

namespace {

class CCom
{
public:
    CCom() { ::CoInitialize(nullptr); }
    ~CCom() { ::CoUninitialize(); }
};

// A link of the user's own.
void MakeLink(const std::string& sPath, const std::string& sTarget, const std::string& sArguments)
{
    CCom com;
    IShellLinkA* pLink = nullptr;
    ASSERT_TRUE(SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkA,
                                             reinterpret_cast<void**>(&pLink))));
    pLink->SetPath(sTarget.c_str());
    pLink->SetArguments(sArguments.c_str());
    IPersistFile* pFile = nullptr;
    ASSERT_TRUE(SUCCEEDED(pLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pFile))));
    wchar_t wszPath[MAX_PATH];
    ::MultiByteToWideChar(CP_ACP, 0, sPath.c_str(), -1, wszPath, MAX_PATH);
    EXPECT_TRUE(SUCCEEDED(pFile->Save(wszPath, TRUE)));
    pFile->Release();
    pLink->Release();
}

Zarn::TShortcutInfo Link(const std::string& sPath)
{
    CCom com;
    Zarn::TShortcutInfo Info;
    EXPECT_TRUE(Zarn::ReadShortcut(sPath, Info)) << sPath;
    return Info;
}

std::string ThisProgram()
{
    char szPath[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    return szPath;
}

bool Exists(const std::string& sPath)
{
    return ::GetFileAttributesA(sPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The file's last write, 0 when it cannot be read.
ULONGLONG WrittenAt(const std::string& sPath)
{
    WIN32_FILE_ATTRIBUTE_DATA Data = {};
    if (!::GetFileAttributesExA(sPath.c_str(), GetFileExInfoStandard, &Data))
        return 0;
    return (static_cast<ULONGLONG>(Data.ftLastWriteTime.dwHighDateTime) << 32) | Data.ftLastWriteTime.dwLowDateTime;
}

} // namespace

// Desktop on/off x Start menu on/off, with an option that asks for no desktop link.
TEST_F(FacadeTest, ShortcutsFollowTheSettingsAndTheOptionsFlags)
{
    MakeAccount();
    LogOn();
    const std::string sTernFolder = StartMenuFolder() + "\\Tern Racer";
    const std::string sIcons = accounttests::ClientFolder() + "\\icons\\";
    for (bool bDesktop : {true, false})
        for (bool bStartMenu : {true, false})
        {
            SCOPED_TRACE(std::string("desktop ") + (bDesktop ? "on" : "off") + ", start menu " +
                         (bStartMenu ? "on" : "off"));
            common::CFileUtil::DeleteRecursive(StartMenuFolder());
            ::DeleteFileA(DesktopLink("Play").c_str());
            m_pAccount->SetEnableDesktopShortcuts(bDesktop);
            m_pAccount->SetEnableStartMenuShortcuts(bStartMenu);
            m_pAccount->RefreshAccountRecord();

            EXPECT_EQ(bDesktop, Exists(DesktopLink("Play")));
            EXPECT_FALSE(Exists(DesktopLink("Dedicated Server")));
            EXPECT_EQ(bStartMenu, Exists(sTernFolder + "\\Play.lnk"));
            EXPECT_EQ(bStartMenu, Exists(sTernFolder + "\\Dedicated Server.lnk"));
            // The application's Start-menu folder is made whenever any link is wanted.
            EXPECT_EQ(bDesktop || bStartMenu, common::CFileUtil::DirectoryExists(sTernFolder));
            if (bDesktop)
            {
                const Zarn::TShortcutInfo Play = Link(DesktopLink("Play"));
                EXPECT_EQ(Zarn::NormalisePathForCompare(ThisProgram()), Zarn::NormalisePathForCompare(Play.sTarget));
                EXPECT_EQ(std::to_string(m_uTern) + " 0", Play.sArguments);
                EXPECT_EQ(Zarn::NormalisePathForCompare(sIcons + std::to_string(m_uTern) + "_0.ico"),
                          Zarn::NormalisePathForCompare(Play.sIconPath));
                EXPECT_EQ(0, Play.nIconIndex);
            }
            if (bStartMenu)
            {
                const Zarn::TShortcutInfo Server = Link(sTernFolder + "\\Dedicated Server.lnk");
                EXPECT_EQ(std::to_string(m_uTern) + " 1", Server.sArguments);
                EXPECT_EQ(Zarn::NormalisePathForCompare(sIcons + std::to_string(m_uTern) + "_1.ico"),
                          Zarn::NormalisePathForCompare(Server.sIconPath));
            }
        }
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

// Names with "..", "\" and ":" stay one name inside the shortcut folders.
TEST_F(FacadeTest, ShortcutNamesFromTheServerAreMadeSafe)
{
    HoldSubscriptions("alice", {m_uGoldId});
    MakeAccount();
    LogOn();
    const std::string sHeronFolder = StartMenuFolder() + "\\Heron_ Gold_Edition";
    EXPECT_TRUE(Exists(DesktopLink(".._Heron_Play")));
    EXPECT_TRUE(Exists(sHeronFolder + "\\.._Heron_Play.lnk"));
    EXPECT_EQ(std::to_string(m_uHeron) + " 0", Link(DesktopLink(".._Heron_Play")).sArguments);
    // Nothing beside or above the two folders.
    EXPECT_FALSE(Exists(m_Desktop.Path() + "\\..\\Heron_Play.lnk"));
    EXPECT_FALSE(Exists(StartMenuFolder() + "\\Heron: Gold"));
    EXPECT_FALSE(Exists(StartMenuFolder() + "\\Heron_Play.lnk"));
}

// Names from the server as long as a safe name keeps them, under a programs folder as deep as a
// real profile's: the Start-menu link's path is longer than the system takes, so that link is
// left out; the desktop's is made.
TEST_F(FacadeTest, LinksWhosePathsAreTooLongAreLeftOut)
{
    m_sProgramsPath = m_Programs / "AppData\\Roaming\\Start Menu\\Programs";
    m_Catalogue.vecApps[1].sName = std::string(120, 'H');
    m_Catalogue.vecApps[1].vecLaunchOptions[0].sDescription = std::string(120, 'P');
    ServeCatalogue(m_Catalogue);
    HoldSubscriptions("alice", {m_uGoldId});
    MakeAccount();
    LogOn();
    const std::string sName(100, 'P');
    const std::string sStartMenuLink = StartMenuFolder() + "\\" + std::string(100, 'H') + "\\" + sName + ".lnk";
    ASSERT_GE(sStartMenuLink.size(), static_cast<size_t>(MAX_PATH));
    EXPECT_TRUE(Exists(DesktopLink(sName)));
    EXPECT_EQ(std::to_string(m_uHeron) + " 0", Link(DesktopLink(sName)).sArguments);
    EXPECT_TRUE(Exists(StartMenuFolder() + "\\Tern Racer\\Play.lnk"));
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

// An application no longer held loses the client's links; the user's own links and files
// stay, and so do the folders that hold them.
TEST_F(FacadeTest, RemovalLeavesTheUsersOwnLinks)
{
    HoldSubscriptions("alice", {m_uBasicId, m_uGoldId});
    MakeAccount();
    LogOn();
    const std::string sTernFolder = StartMenuFolder() + "\\Tern Racer";
    const std::string sHeronFolder = StartMenuFolder() + "\\Heron_ Gold_Edition";
    ASSERT_TRUE(Exists(DesktopLink("Play")));
    // The user's own: a desktop link of the same name as Tern's, now to another program, and
    // a file in Heron's Start-menu folder.
    MakeLink(DesktopLink("Play"), "C:\\windows\\notepad.exe", "");
    ASSERT_TRUE(testsupport::WriteFileBytes(sHeronFolder + "\\readme.txt", "mine"));
    // A folder of an application this client once held, with its links, and a folder of the
    // user's with a link of the user's.
    const std::string sOldFolder = StartMenuFolder() + "\\Old Game";
    const std::string sUserFolder = StartMenuFolder() + "\\My Tools";
    ASSERT_TRUE(::CreateDirectoryA(sOldFolder.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryA(sUserFolder.c_str(), nullptr));
    MakeLink(sOldFolder + "\\Old Play.lnk", ThisProgram(), "99 0");
    MakeLink(DesktopLink("Old Play"), ThisProgram(), "99 0");
    MakeLink(sUserFolder + "\\Editor.lnk", "C:\\windows\\notepad.exe", "");
    MakeLink(DesktopLink("Editor"), "C:\\windows\\notepad.exe", "");

    // Gold goes: Heron is no longer held, Tern is (through Basic).
    HoldSubscriptions("alice", {m_uBasicId});
    m_pAccount->RefreshAccountRecord();
    EXPECT_FALSE(Exists(DesktopLink(".._Heron_Play")));
    EXPECT_FALSE(Exists(sHeronFolder + "\\.._Heron_Play.lnk"));
    EXPECT_EQ("mine", testsupport::ReadFileBytes(sHeronFolder + "\\readme.txt"));
    EXPECT_FALSE(Exists(sOldFolder));
    EXPECT_FALSE(Exists(DesktopLink("Old Play")));
    EXPECT_TRUE(Exists(sUserFolder + "\\Editor.lnk"));
    EXPECT_TRUE(Exists(DesktopLink("Editor")));
    EXPECT_TRUE(Exists(sTernFolder + "\\Play.lnk"));

    // Everything goes: the user's "Play" link stays; the "Tavon" folder keeps the user's.
    HoldSubscriptions("alice", {});
    m_pAccount->RefreshAccountRecord();
    EXPECT_FALSE(Exists(sTernFolder));
    EXPECT_EQ("C:\\windows\\notepad.exe", Link(DesktopLink("Play")).sTarget);
    EXPECT_TRUE(Exists(StartMenuFolder()));
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

// With both settings off nothing is made; the last application's removal takes the "Tavon"
// folder, one of two leaves it.
TEST_F(FacadeTest, StartMenuFolderGoesWithTheLastApplication)
{
    HoldSubscriptions("alice", {m_uGoldId});
    MakeAccount();
    LogOn();
    ASSERT_TRUE(Exists(StartMenuFolder() + "\\Tern Racer"));
    HoldSubscriptions("alice", {m_uBasicId});
    m_pAccount->RefreshAccountRecord();
    EXPECT_TRUE(Exists(StartMenuFolder() + "\\Tern Racer"));
    HoldSubscriptions("alice", {});
    m_pAccount->RefreshAccountRecord();
    EXPECT_FALSE(Exists(StartMenuFolder()));
    EXPECT_FALSE(Exists(DesktopLink("Play")));

    m_pAccount->SetEnableDesktopShortcuts(false);
    m_pAccount->SetEnableStartMenuShortcuts(false);
    HoldSubscriptions("alice", {m_uGoldId});
    m_pAccount->RefreshAccountRecord();
    EXPECT_EQ(2u, m_pAccount->GetSubscribedAppCount());
    EXPECT_FALSE(Exists(StartMenuFolder()));
    EXPECT_FALSE(Exists(DesktopLink("Play")));
}

// An application of many options, whose links a refresh writes anew (the user deleted them):
// the window answers while they are written (a link's save is slow), not only once they all
// are, and every link is there when the refresh is back.
TEST_F(FacadeTest, TheWindowAnswersWhileARefreshWritesTheLinks)
{
    std::vector<recordbuilders::SLaunchOption>& vecOptions = m_Catalogue.vecApps[1].vecLaunchOptions;
    while (vecOptions.size() < 16)
    {
        recordbuilders::SLaunchOption Option = vecOptions[0];
        Option.u32Idx = static_cast<uint32_t>(vecOptions.size());
        Option.sDescription = "Option " + std::to_string(vecOptions.size());
        vecOptions.push_back(Option);
    }
    ServeCatalogue(m_Catalogue);
    HoldSubscriptions("alice", {m_uGoldId});
    MakeAccount();
    LogOn();
    const std::string sHeronFolder = StartMenuFolder() + "\\Heron_ Gold_Edition";
    std::vector<std::string> vecLinks;
    for (size_t i = 1; i < vecOptions.size(); ++i)
    {
        vecLinks.push_back(DesktopLink(vecOptions[i].sDescription));
        vecLinks.push_back(sHeronFolder + "\\" + vecOptions[i].sDescription + ".lnk");
    }
    for (const std::string& sLink : vecLinks)
        ASSERT_TRUE(::DeleteFileA(sLink.c_str())) << sLink;
    const auto fnWritten = [&] {
        size_t uWritten = 0;
        for (const std::string& sLink : vecLinks)
            uWritten += Exists(sLink) ? 1 : 0;
        return uWritten;
    };

    // Once the first link is back, the window is asked: one that writes them itself answers
    // only when the last is written, however fast or slow the machine.
    testsupport::CProbeWindow Probe;
    std::atomic<size_t> uWrittenAtTheAnswer{ 0 };
    std::atomic<bool> bAnswered{ false };
    std::atomic<bool> bUserDone{ false };
    std::thread User([&] {
        if (testsupport::WaitUntil([&] { return fnWritten() != 0; }, 60000))
        {
            bAnswered = Probe.AnswerMs(60000) <= 60000;
            uWrittenAtTheAnswer = fnWritten();
        }
        bUserDone = true;
    });
    m_pAccount->RefreshAccountRecord();
    testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 120000);
    User.join();

    EXPECT_TRUE(bAnswered);
    EXPECT_LT(uWrittenAtTheAnswer.load(), vecLinks.size()) << "the window answered only once every link was written";
    for (size_t i = 1; i < vecOptions.size(); ++i)
        EXPECT_EQ(std::to_string(m_uHeron) + " " + std::to_string(i), Link(DesktopLink(vecOptions[i].sDescription)).sArguments);
    EXPECT_EQ(vecLinks.size(), fnWritten());
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}

// Every refresh comes to the links: one that says what the client's link says is left as it is;
// a client's link that says something else (an old icon) is written anew, and a link of the
// user's own stays.
TEST_F(FacadeTest, ARefreshWritesOnlyTheLinksThatChanged)
{
    MakeAccount();
    LogOn();
    const std::string sTernFolder = StartMenuFolder() + "\\Tern Racer";
    const std::string sKept = sTernFolder + "\\Play.lnk";
    const std::string sChanged = sTernFolder + "\\Dedicated Server.lnk";
    ASSERT_TRUE(Exists(sKept));
    MakeLink(sChanged, ThisProgram(), std::to_string(m_uTern) + " 1");
    MakeLink(DesktopLink("Play"), "C:\\windows\\notepad.exe", "");
    const ULONGLONG u64Kept = WrittenAt(sKept);
    ASSERT_NE(0u, u64Kept);

    m_pAccount->RefreshAccountRecord();

    EXPECT_EQ(u64Kept, WrittenAt(sKept)) << "a link that said what it should was written anew";
    EXPECT_EQ(Zarn::NormalisePathForCompare(accounttests::ClientFolder() + "\\icons\\" + std::to_string(m_uTern) +
                                            "_1.ico"),
              Zarn::NormalisePathForCompare(Link(sChanged).sIconPath));
    EXPECT_EQ("C:\\windows\\notepad.exe", Link(DesktopLink("Play")).sTarget);
    EXPECT_TRUE(m_Ui.m_vecBoxes.empty());
}
