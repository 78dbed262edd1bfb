// What the cache manager, its loaders and its creation and repair flows show the user, in
// one place: the error box, the folder picker and the modal runs of the cache dialogs.
// CCacheDialogs shows the real windows; tests script the answers.
//
// Thread safety: ShowMessage is called from loader, watcher and repair threads as well as
// from the user-interface thread; the rest only from the user-interface thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace Zarn {

class CCachePropertiesDialog;
class CCacheRepairDlg;
class CInstallDlg;

class ICacheUserInterface
{
public:
    virtual ~ICacheUserInterface() {}

    // The error box with message-box style flags; the pressed button's id.
    virtual int ShowMessage(const std::string& sText, uint32_t uFlags) = 0;
    // The folder picker starting in sStartFolder; false when it was not closed with OK.
    virtual bool PickFolder(const std::string& sStartFolder, const std::string& sTitle,
                            const std::string& sDefaultSubfolder, std::string& sChosenFolder) = 0;
    virtual INT_PTR RunPropertiesDialog(CCachePropertiesDialog& Dlg) = 0;
    virtual INT_PTR RunProgressDialog(CInstallDlg& Dlg) = 0;
    virtual INT_PTR RunRepairNotice(CCacheRepairDlg& Dlg) = 0;
    // Total and caller-available bytes of the drive with the given root ("C:\").
    virtual bool GetDiskSpace(const std::string& sRoot, uint64_t* pu64Total, uint64_t* pu64Free) = 0;
};

// The real windows, without owner.
class CCacheDialogs : public ICacheUserInterface
{
public:

    int ShowMessage(const std::string& sText, uint32_t uFlags) override;
    bool PickFolder(const std::string& sStartFolder, const std::string& sTitle, const std::string& sDefaultSubfolder,
                    std::string& sChosenFolder) override;
    INT_PTR RunPropertiesDialog(CCachePropertiesDialog& Dlg) override;
    INT_PTR RunProgressDialog(CInstallDlg& Dlg) override;
    INT_PTR RunRepairNotice(CCacheRepairDlg& Dlg) override;
    bool GetDiskSpace(const std::string& sRoot, uint64_t* pu64Total, uint64_t* pu64Free) override;
};

} // namespace Zarn
