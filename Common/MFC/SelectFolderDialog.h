// CSelectFolderDialog: the Explorer-style open dialog reshaped into a folder picker.
//
// The list shows folders only; an edit box of its own shows the chosen folder (the browsed
// folder plus the default sub-folder); "Select" accepts the folder only when it is a usable
// place for a cache: on a fixed drive, outside the user profiles, more than a drive letter,
// not a file, and existing (the user may have it created). Every refusal explains itself in
// a message box and leaves the dialog open. Run it with DoModal; on IDOK, GetSelectedFolder
// gives the folder without a closing backslash.
//
// One picker is open at a time: while it is, the dialog window's procedure is replaced and
// the previous one kept in a static.
#pragma once

#include "Framework/Edit.h"
#include "Framework/FileDialog.h"

#include <cstdint>
#include <string>

namespace common {

class CSelectFolderDialog : public CFileDialog
{
public:
    CSelectFolderDialog(bool bShowFiles, const char* szInitialFolder = nullptr, uint32_t u32Flags = 0x0E,
                        const char* szFilter = nullptr, CWnd* pParentWnd = nullptr);
    ~CSelectFolderDialog() override;

    void SetTitle(const std::string& sTitle) { m_sTitle = sTitle; }
    void SetDefaultSubfolder(const std::string& sSubfolder) { m_sDefaultSubfolder = sSubfolder; }
    std::string GetSelectedFolder() const { return m_sSelectedFolder; }
    void SetSelectedFolder(const std::string& sFolder) { m_sSelectedFolder = sFolder; }

    // The checks on a chosen folder.
    static bool IsValidFolder(const std::string& sFolder);
    static bool IsDriveLetterOnly(const std::string& sFolder);
    // True for a FAT drive (such as "C:\") on Windows 2000 or XP.
    static bool IsFatOnWindows2000(const char* pDriveLetter);
    // True, after telling the user, when the path names an existing file.
    static bool IsExistingFile(const char* pPath);
    // The folder that holds the user profiles, such as "C:\Documents and Settings"; false
    // when it cannot be determined.
    static bool GetProfilesRoot(std::string& sRoot);
    // Whether the folder is the profiles root or lies below it, compared as full paths
    // without regard to letter case.
    static bool IsUnderProfilesRoot(const std::string& sFolder, const std::string& sRoot);

protected:
    void OnInitDone() override;
    void OnFolderChange() override;

    static LRESULT CALLBACK DialogWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

private:
    // The steps of "Select": true when the folder was accepted and the dialog ended.
    bool AcceptChosenFolder(HWND hDialog);

    bool m_bShowFiles;
    std::string m_sSelectedFolder;
    CEdit* m_pEdit;
    std::string m_sTitle;
    std::string m_sDefaultSubfolder;
    std::string m_sInitialFolder;
};

} // namespace common
