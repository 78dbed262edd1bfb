/*
 * Carries out the user-interface calls with real windows: a dialog is built here or handed in, run
 * modally, and its result returned once it has closed, while the disk query goes straight to
 * Windows. No call leaves state behind for the next.
 */
#include "MorvaneProto/Client/Dovrel/CacheUserInterface.h"

#include "Common/MFC/SelectFolderDialog.h"
#include "MorvaneProto/Client/Dovrel/CachePropertiesDlg.h"
#include "MorvaneProto/Client/Dovrel/CacheRepairDlg.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"

namespace Zarn {

int CCacheDialogs::ShowMessage(const std::string& sText, uint32_t uFlags)
{
    // Loader and watcher threads show it too: the box belongs to the calling thread, with no
    // owner from another thread.
    CErrorDlg dlg;
    return static_cast<int>(dlg.DoModal(sText.c_str(), uFlags));
}

bool CCacheDialogs::PickFolder(const std::string& sStartFolder, const std::string& sTitle,
                               const std::string& sDefaultSubfolder, std::string& sChosenFolder)
{
    common::CSelectFolderDialog dlg(false, sStartFolder.c_str());
    dlg.SetTitle(sTitle);
    dlg.SetDefaultSubfolder(sDefaultSubfolder);
    if (dlg.DoModal() != IDOK)
        return false;
    // Written only after OK, so a cancelled pick leaves the caller's string as it was.
    sChosenFolder = dlg.GetSelectedFolder();
    return true;
}

INT_PTR CCacheDialogs::RunPropertiesDialog(CCachePropertiesDialog& Dlg)
{
    return Dlg.DoModal();
}

INT_PTR CCacheDialogs::RunProgressDialog(CInstallDlg& Dlg)
{
    return Dlg.DoModal();
}

INT_PTR CCacheDialogs::RunRepairNotice(CCacheRepairDlg& Dlg)
{
    return Dlg.DoModal();
}

bool CCacheDialogs::GetDiskSpace(const std::string& sRoot, uint64_t* pu64Total, uint64_t* pu64Free)
{
    ULARGE_INTEGER uFreeToCaller = {}, uTotal = {}, uTotalFree = {};
    // On failure neither output is written. The free figure is the caller's share, which a disk
    // quota can make smaller than the drive's whole free space.
    if (!::GetDiskFreeSpaceExA(sRoot.c_str(), &uFreeToCaller, &uTotal, &uTotalFree))
        return false;
    *pu64Total = uTotal.QuadPart;
    *pu64Free = uFreeToCaller.QuadPart;
    return true;
}

} // namespace Zarn
