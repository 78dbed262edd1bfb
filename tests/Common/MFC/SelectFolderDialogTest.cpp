// The folder picker: its checks on a chosen folder on their own, then the real dialog,
// browsed, typed into and answered, with the boxes of each refusal.
#include "Common/MFC/SelectFolderDialog.h"
#include "Common/Misc/FileUtil.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <algorithm>
#include <functional>
#include <thread>

using common::CSelectFolderDialog;
using namespace testsupport;

namespace {

// RunPicker finds the dialog by this title, so a test has to pass it to SetTitle before running
// the picker.
const char* const cszTitle = "Specify Tavon Cache Root Folder";

// A folder of its own on drive C:, outside the user profiles, where the temporary folder is not.
class CPickerFolder
{
public:
    // The picker refuses folders below the profiles root, so a folder there could not be used to
    // test an accepted choice.
    CPickerFolder() : m_sPath("C:\\" + UniqueName("TavonPicker")) { common::CFileUtil::CreateDirectoryPath(m_sPath); }
    // Deletes recursively, which also takes the subfolders the picker created during the test.
    ~CPickerFolder() { common::CFileUtil::DeleteRecursive(m_sPath); }
    const std::string& Path() const { return m_sPath; }
    std::string operator/(const std::string& sName) const { return m_sPath + "\\" + sName; }

private:
    std::string m_sPath;
};

// The cast to unsigned char matters: tolower is undefined for the negative values a plain char can
// have.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(::tolower(c)); });
    return s;
}

std::string Upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(::toupper(c)); });
    return s;
}

TEST(SelectFolderDialogTest, ProfilesRootIsTheFolderAboveTheUsersOwn)
{
    std::string sRoot;
    ASSERT_TRUE(CSelectFolderDialog::GetProfilesRoot(sRoot));
    char szDesktop[MAX_PATH] = {};
    ASSERT_EQ(S_OK, ::SHGetFolderPathA(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, szDesktop));
    // One backslash means a drive and a single folder, as in C:\Users. Position 0 in the next
    // check means the desktop path begins with the root, and the added backslash rules out a
    // longer sibling name.
    EXPECT_EQ(1, std::count(sRoot.begin(), sRoot.end(), '\\')) << sRoot;
    EXPECT_EQ(0u, std::string(szDesktop).find(sRoot + "\\")) << szDesktop << " under " << sRoot;
}

TEST(SelectFolderDialogTest, ValidFoldersAreOnAFixedDriveOutsideTheProfiles)
{
    std::string sRoot;
    ASSERT_TRUE(CSelectFolderDialog::GetProfilesRoot(sRoot));
    // A drive letter that names no drive.
    std::string sNoDrive;
    const DWORD dwDrives = ::GetLogicalDrives();
    // Bit 0 of the mask stands for A, so Y is bit 24. The search runs from Y down to E and stops
    // at the first letter without a drive.
    for (char c = 'Y'; c > 'D' && sNoDrive.empty(); --c)
        if (!(dwDrives & (1u << (c - 'A'))))
            sNoDrive = std::string(1, c) + ":\\Games";
    ASSERT_FALSE(sNoDrive.empty());

    // substr(3) drops the "C:\" of the root, so with C:\Users the row with ".." reads
    // C:\Games\..\Users\me and must be resolved before it is compared. A bare drive passes this
    // check; the dialog refuses it separately, through IsDriveLetterOnly's condition.
    const struct
    {
        std::string sFolder;
        bool bValid;
    } aCases[] = {
        { "C:\\Games", true },
        { "C:", true },
        { "C:\\", true },
        { sRoot + "\\me\\Games", false },
        { sRoot, false },
        // Letter case and spelling of the path do not get a folder past the check.
        { Upper(sRoot) + "\\me\\Games", false },
        { Lower(sRoot) + "\\me\\Games", false },
        { sRoot + "\\me\\..\\me\\Games", false },
        { "C:\\Games\\..\\" + sRoot.substr(3) + "\\me", false },
        // A sibling whose name merely begins like the root is not below it.
        { sRoot + "Old\\Games", true },
        { sNoDrive, false },
    };
    for (const auto& rCase : aCases)
        EXPECT_EQ(rCase.bValid, CSelectFolderDialog::IsValidFolder(rCase.sFolder)) << rCase.sFolder;
}

TEST(SelectFolderDialogTest, DriveLetterAloneAndFatChecks)
{
    EXPECT_TRUE(CSelectFolderDialog::IsDriveLetterOnly("C:"));
    EXPECT_TRUE(CSelectFolderDialog::IsDriveLetterOnly("C:\\"));
    EXPECT_FALSE(CSelectFolderDialog::IsDriveLetterOnly("C:\\A"));
    // Only Windows 2000 and XP ask about FAT; this system is newer.
    EXPECT_FALSE(CSelectFolderDialog::IsFatOnWindows2000("C:\\"));
}

// Runs the picker on this thread; the driver gets the dialog window once it shows.
INT_PTR RunPicker(CSelectFolderDialog& rDialog, const std::function<void(HWND)>& fnDrive)
{
    // The id is taken here because the driver runs on a thread of its own and has to look for
    // windows of this one.
    const DWORD dwThreadId = ::GetCurrentThreadId();
    std::thread driver([&] {
        HWND hDlg = WaitForTopWindow(dwThreadId, cszTitle);
        if (!hDlg)
        {
            ADD_FAILURE() << "the folder picker did not appear";
            // DoModal below returns only when the dialog is gone, so on a failure the driver
            // closes this thread's windows to keep the test from hanging.
            CloseThreadWindows(dwThreadId);
            return;
        }
        fnDrive(hDlg);
        // fnDrive has to finish with an action that closes the dialog. If it returns early, this
        // wait runs out and reports the failure.
        if (!WaitForWindowGone(hDlg))
        {
            ADD_FAILURE() << "the folder picker stayed open";
            CloseThreadWindows(dwThreadId);
        }
    });
    // The dialog runs here and blocks until it closes, so the driver must already be started.
    // Variables the driver fills may be read after the join, when RunPicker has returned.
    const INT_PTR nResult = rDialog.DoModal();
    driver.join();
    return nResult;
}

// Presses Select with the text in the folder box; answers the box that comes with
// nAnswer and returns its texts (empty when none came).
std::vector<std::string> SelectAndAnswer(HWND hDlg, const std::string& sText, int nAnswer)
{
    // 102 is the id of the picker's folder box. The text is sent, so it is in place before Select
    // is pressed.
    HWND hEdit = ::GetDlgItem(hDlg, 102);
    ::SendMessageA(hEdit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(sText.c_str()));
    // The press is posted because its handler may open a modal box; a sent message would block
    // this thread until that box was answered.
    Post(hDlg, WM_COMMAND, IDOK, 0);
    HWND hBox = WaitForTopWindow(::GetWindowThreadProcessId(hDlg, nullptr), nullptr, hDlg, 5000);
    // No box is the normal result for an existing folder that is accepted, so it is not reported
    // as a failure here.
    if (!hBox)
        return {};
    std::vector<std::string> vecTexts = ChildTexts(hBox);
    // The box's own caption is added last, so a caller can look for a caption as well as for the
    // message text.
    vecTexts.push_back(WindowText(hBox));
    ClickButton(hBox, nAnswer);
    // Waits until the box is gone, so that the next search for a window does not find this one
    // again.
    WaitForWindowGone(hBox, 5000);
    return vecTexts;
}

// Looks for a part of a text, because messages can include a path or further lines. An empty list
// gives false, so a box that did not come fails the check.
bool Contains(const std::vector<std::string>& vecTexts, const std::string& sText)
{
    for (const std::string& s : vecTexts)
        if (s.find(sText) != std::string::npos)
            return true;
    return false;
}

TEST(SelectFolderDialogTest, BrowsedFolderGetsTheSubfolderAndIsCreatedOnYes)
{
    CPickerFolder folder;
    CSelectFolderDialog dlg(false, folder.Path().c_str(), 0x0E, nullptr, nullptr);
    dlg.SetTitle(cszTitle);
    // The subfolder is added to the browsed folder in the box even though it does not exist yet,
    // which is what leads to the question about creating it.
    dlg.SetDefaultSubfolder("TavonCache");
    std::string sShown, sSelectCaption, sLabel;
    bool bFileNameHidden = false;
    std::vector<std::string> vecQuestion;
    const INT_PTR nResult = RunPicker(dlg, [&](HWND hDlg) {
        ::Sleep(300);
        // The texts are copied while the dialog is open and compared after it has closed, when its
        // controls no longer exist.
        sShown = WindowText(::GetDlgItem(hDlg, 102));
        sSelectCaption = WindowText(::GetDlgItem(hDlg, IDOK));
        sLabel = WindowText(::GetDlgItem(hDlg, 1090));
        // 1152 and 1148 are the common file dialog's ids for the name field, as an edit and as a
        // combo box. Both are checked, and a control that does not exist counts as hidden.
        bFileNameHidden = !::IsWindowVisible(::GetDlgItem(hDlg, 1152)) && !::IsWindowVisible(::GetDlgItem(hDlg, 1148));
        Post(hDlg, WM_COMMAND, IDOK, 0);
        HWND hBox = WaitForTopWindow(::GetWindowThreadProcessId(hDlg, nullptr), nullptr, hDlg, 5000);
        if (!hBox)
            return;
        vecQuestion = ChildTexts(hBox);
        ClickButton(hBox, IDYES);
    });
    const std::string sExpected = folder / "TavonCache";
    EXPECT_EQ(sExpected, sShown);
    EXPECT_EQ("Select", sSelectCaption);
    EXPECT_EQ("Chosen Cache directory is:", sLabel);
    EXPECT_TRUE(bFileNameHidden);
    EXPECT_TRUE(Contains(vecQuestion, sExpected + "\n\nThis path does not exist. Do you want to create it?"));
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(sExpected, dlg.GetSelectedFolder());
    EXPECT_TRUE(common::CFileUtil::DirectoryExists(sExpected));
}

TEST(SelectFolderDialogTest, EveryRefusalExplainsItselfAndKeepsTheDialogOpen)
{
    CPickerFolder folder;
    ASSERT_TRUE(WriteFileBytes(folder / "file.txt", "x"));
    std::string sRoot;
    ASSERT_TRUE(CSelectFolderDialog::GetProfilesRoot(sRoot));

    // Each row is typed into the same open dialog. "C:\\\\Games" is C:\\Games once the escapes are
    // read, a doubled separator. The last row answers No, so that refusal comes from the user.
    const struct
    {
        std::string sTyped;
        int nAnswer;
        const char* szBoxText;
    } aCases[] = {
        { "C:\\\\Games", IDOK, "Invalid Folder" },
        { "C:\\", IDOK, "A drive letter alone is not a valid folder." },
        { "C:", IDOK, "A drive letter alone is not a valid folder." },
        { sRoot + "\\me\\Games", IDOK, "Invalid folder selected, the problem can be one of the following:" },
        { Upper(sRoot) + "\\me\\Games", IDOK, "Invalid folder selected" },
        { folder / "file.txt", IDOK, "You cannot use a file as a directory." },
        { folder / "New", IDNO, "This path does not exist. Do you want to create it?" },
    };
    CSelectFolderDialog dlg(false, folder.Path().c_str(), 0x0E, nullptr, nullptr);
    dlg.SetTitle(cszTitle);
    bool bOpenThroughout = true;
    std::vector<std::vector<std::string>> vecBoxes;
    const INT_PTR nResult = RunPicker(dlg, [&](HWND hDlg) {
        for (const auto& rCase : aCases)
        {
            vecBoxes.push_back(SelectAndAnswer(hDlg, rCase.sTyped, rCase.nAnswer));
            ::Sleep(100);
            // Once false it stays false, so a dialog that closed after one row is still noticed at
            // the end.
            bOpenThroughout = bOpenThroughout && ::IsWindowVisible(hDlg);
        }
        Post(hDlg, WM_COMMAND, IDCANCEL, 0);
    });
    // vecBoxes has one entry per row in the same order, so an index fits both lists.
    for (size_t i = 0; i < vecBoxes.size(); ++i)
        EXPECT_TRUE(Contains(vecBoxes[i], aCases[i].szBoxText)) << aCases[i].sTyped;
    EXPECT_TRUE(bOpenThroughout);
    EXPECT_EQ(IDCANCEL, nResult);
    // After Cancel neither the start folder nor a typed text is taken over; the result still reads
    // "Select folder".
    EXPECT_EQ("Select folder", dlg.GetSelectedFolder());
    EXPECT_FALSE(common::CFileUtil::DirectoryExists(folder / "New"));
}

TEST(SelectFolderDialogTest, TrailingBackslashIsDroppedFromAnExistingFolder)
{
    CPickerFolder folder;
    // The folder must exist beforehand, otherwise the question about creating it would come up and
    // the list of box texts would not be empty.
    common::CFileUtil::CreateDirectoryPath(folder / "Games");
    CSelectFolderDialog dlg(false, folder.Path().c_str(), 0x0E, nullptr, nullptr);
    dlg.SetTitle(cszTitle);
    std::vector<std::string> vecUnexpectedBox;
    const INT_PTR nResult = RunPicker(dlg, [&](HWND hDlg) {
        vecUnexpectedBox = SelectAndAnswer(hDlg, folder / "Games\\", IDOK);
    });
    EXPECT_TRUE(vecUnexpectedBox.empty());
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(folder / "Games", dlg.GetSelectedFolder());
}

TEST(SelectFolderDialogTest, FailureToCreateTheFolderIsShownAndTheUserChoosesAgain)
{
    CPickerFolder folder;
    // The file takes the place of a parent folder, which makes creating "file.txt\Sub" fail
    // whatever rights the user has.
    ASSERT_TRUE(WriteFileBytes(folder / "file.txt", "x"));
    CSelectFolderDialog dlg(false, folder.Path().c_str(), 0x0E, nullptr, nullptr);
    dlg.SetTitle(cszTitle);
    std::vector<std::string> vecError;
    bool bStillOpen = false;
    const INT_PTR nResult = RunPicker(dlg, [&](HWND hDlg) {
        // A folder below a file cannot be made: Yes to the question, then the error box.
        SelectAndAnswer(hDlg, folder / "file.txt\\Sub", IDYES);
        // The first box was the question and is already gone, so the next one on the dialog's
        // thread is the error.
        HWND hError = WaitForTopWindow(::GetWindowThreadProcessId(hDlg, nullptr), nullptr, hDlg, 5000);
        if (!hError)
            return;
        vecError = ChildTexts(hError);
        ClickButton(hError, IDOK);
        WaitForWindowGone(hError, 5000);
        bStillOpen = ::IsWindowVisible(hDlg) != FALSE;
        // The second choice goes through in the same dialog, which shows that the failed attempt
        // left it usable. Yes creates the folder and closes the dialog.
        SelectAndAnswer(hDlg, folder / "Good", IDYES);
    });
    // The texts are empty if no error box came, so the first one is read only after a check.
    EXPECT_TRUE(Contains(vecError, "Failed to create directory")) << (vecError.empty() ? "" : vecError[0]);
    EXPECT_TRUE(bStillOpen);
    EXPECT_EQ(IDOK, nResult);
    EXPECT_EQ(folder / "Good", dlg.GetSelectedFolder());
}

} // namespace
