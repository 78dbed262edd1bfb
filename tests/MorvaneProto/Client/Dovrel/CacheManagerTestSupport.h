// What the cache manager's tests share: an account, a user interface that answers from a
// script (the progress dialog and the repair notice still run for real), unique application
// ids, and a manager over a scripted provider and a registry file of the test's own.
#pragma once

#include "Common/Registry/BlobRegistry.h"
#include "Framework/Dialog.h"
#include "MorvaneProto/Client/Dovrel/CacheAccount.h"
#include "MorvaneProto/Client/Dovrel/CacheManager.h"
#include "MorvaneProto/Client/Dovrel/CacheUserInterface.h"
#include "ScriptedCache.h"
#include "Support/TestSupport.h"

#include <windows.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loadertest {

class CTestAccount : public Zarn::ICacheAccount
{
public:
    explicit CTestAccount(const std::string& sRoot) : m_sRoot(sRoot) {}
    std::string GetUserName() const override { return "tester"; }
    std::string GetRootRegKey() const override { return "Client"; }
    std::string GetRootDirPath() const override { return m_sRoot; }
    bool GetAcceptDefaultCacheSize() const override { return m_bAcceptDefault; }
    TCurrentVersionQuery GetCurrentVersionQuery() const override { return m_fnCurrentVersion; }

    std::string m_sRoot;
    bool m_bAcceptDefault = true;
    // Empty: there is no server to ask, and a cache is made at the catalogue's version.
    TCurrentVersionQuery m_fnCurrentVersion;
};

struct SMessage
{
    std::string sText;
    uint32_t uFlags;
};

class CScriptedUi : public Zarn::ICacheUserInterface
{
public:
    CScriptedUi();
    ~CScriptedUi() override;

    int ShowMessage(const std::string& sText, uint32_t uFlags) override;
    bool PickFolder(const std::string& sStartFolder, const std::string& sTitle, const std::string& sDefaultSubfolder,
                    std::string& sChosenFolder) override;
    INT_PTR RunPropertiesDialog(Zarn::CCachePropertiesDialog& Dlg) override;
    INT_PTR RunProgressDialog(Zarn::CInstallDlg& Dlg) override;
    INT_PTR RunRepairNotice(Zarn::CCacheRepairDlg& Dlg) override;
    bool GetDiskSpace(const std::string& sRoot, uint64_t* pu64Total, uint64_t* pu64Free) override;

    std::vector<SMessage> Messages();

    // Answers, consumed in order; a message with no answer left is answered IDOK.
    std::deque<int> m_dqMessageAnswers;
    // A creation the test holds back until it stops it itself asks, on a slow machine, whether
    // to wait longer: when set, that question is answered Yes outside the order above (it is
    // still recorded among the messages).
    bool m_bKeepWaitingForCreation = false;
    // Folders the picker returns in order; none left: the picker is cancelled.
    std::deque<std::string> m_dqFolders;
    std::vector<std::string> m_vecPickerTitles;
    std::vector<std::string> m_vecPickerSubfolders;
    // Results of the size dialog in order (IDOK when none is left); the dialog is not shown
    // unless m_fnPropertiesDriver is set, which then drives the real dialog.
    std::deque<INT_PTR> m_dqPropertiesResults;
    std::function<void(HWND hDlg)> m_fnPropertiesDriver;
    // Run on a thread of its own once the progress dialog shows.
    std::function<void(HWND hDlg)> m_fnProgressDriver;
    // When set, runs on the caller's thread in place of the progress dialog: its result is the
    // dialog's, and what it throws the dialog's failure.
    std::function<INT_PTR()> m_fnProgressInstead;
    // The same for the repair notice; OK is clicked afterwards once it is there to click.
    std::function<void(HWND hDlg)> m_fnRepairDriver;
    // Free MB of each disk measurement in order; the last one repeats. Capacity 100 GB.
    std::deque<uint64_t> m_dqFreeMB;
    int m_nProgressRuns = 0;
    int m_nRepairNotices = 0;

private:
    INT_PTR RunDriven(CDialog& Dlg, const std::function<void(HWND)>& fnDriver, bool bClickOkWhenEnabled);
    CRITICAL_SECTION m_cs;
    std::vector<SMessage> m_vecMessages;
};

// Whether a message is the question a creation that has not grown for a while asks.
bool IsWaitLongerQuestion(const std::string& sText);

// An application id of this process alone: named objects of the cache lock are machine-wide.
uint32_t UniqueAppId();

Zarn::TApp MakeApp(uint32_t uAppId, const std::string& sName, bool bGreedy = false);

// A manager over a scripted provider, a registry file and a cache root of the test's own.
struct SManagerRig
{
    // pFileSystem: the registry's (not owned; null for the real one); it outlives the rig.
    explicit SManagerRig(registry::CBlobRegistry::IFileSystem* pFileSystem = nullptr);
    ~SManagerRig();

    // Makes the application's cache folder with a cache file in it, and its scripted cache
    // with one footprint file of the given size.
    std::shared_ptr<SCacheFile> AddCache(const Zarn::TApp& App, uint32_t uFootprintSize = 100000);
    std::string CacheDir(const Zarn::TApp& App) const { return m_Root / App.InstallDirName; }

    testsupport::CTempFolder m_Root;
    CTestAccount m_Account;
    CScriptedProvider m_Provider;
    CScriptedUi m_Ui;
    registry::RegistryHandle m_rcpRegistry;
    std::unique_ptr<Zarn::CCacheManager> m_pManager;
};

// Leaves the cache file at sCacheFile as an end that never closed the cache leaves it: dirty,
// opened once.
void MarkCacheLeftOpen(const std::string& sCacheFile);

} // namespace loadertest
