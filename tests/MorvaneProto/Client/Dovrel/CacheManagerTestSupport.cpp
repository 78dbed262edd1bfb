/*
 * Lets tests run cache manager flows with nobody at the screen. SManagerRig hands one manager an
 * account, provider, user interface and registry, and the manager's questions then reach
 * CScriptedUi. That class answers from queues the test has filled, or shows the real dialog and
 * drives it from a helper thread while the caller's thread sits in DoModal. Message texts and
 * answers are guarded by a critical section; the other queues and counters are not, so set them up
 * before a flow starts.
 */
#include "CacheManagerTestSupport.h"

#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/CachePropertiesDlg.h"
#include "MorvaneProto/Client/Dovrel/CacheRepairDlg.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheStorage.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace loadertest {

CScriptedUi::CScriptedUi()
{
    ::InitializeCriticalSection(&m_cs);
}

CScriptedUi::~CScriptedUi()
{
    ::DeleteCriticalSection(&m_cs);
}

int CScriptedUi::ShowMessage(const std::string& sText, uint32_t uFlags)
{
    ::EnterCriticalSection(&m_cs);
    m_vecMessages.push_back(SMessage{ sText, uFlags });
    int nAnswer = IDOK;
    if (m_bKeepWaitingForCreation && IsWaitLongerQuestion(sText))
        nAnswer = IDYES;
    else if (!m_dqMessageAnswers.empty())
    {
        nAnswer = m_dqMessageAnswers.front();
        m_dqMessageAnswers.pop_front();
    }
    ::LeaveCriticalSection(&m_cs);
    return nAnswer;
}

// Returns a copy taken under the lock, so the caller can walk it while another thread is still
// adding messages.
std::vector<SMessage> CScriptedUi::Messages()
{
    ::EnterCriticalSection(&m_cs);
    std::vector<SMessage> vec = m_vecMessages;
    ::LeaveCriticalSection(&m_cs);
    return vec;
}

bool CScriptedUi::PickFolder(const std::string&, const std::string& sTitle, const std::string& sDefaultSubfolder,
                             std::string& sChosenFolder)
{
    // The request is recorded before the queue is checked, so a cancelled picker leaves its title
    // too; sChosenFolder is then left untouched.
    m_vecPickerTitles.push_back(sTitle);
    m_vecPickerSubfolders.push_back(sDefaultSubfolder);
    if (m_dqFolders.empty())
        return false;
    sChosenFolder = m_dqFolders.front();
    m_dqFolders.pop_front();
    return true;
}

INT_PTR CScriptedUi::RunDriven(CDialog& Dlg, const std::function<void(HWND)>& fnDriver, bool bClickOkWhenEnabled)
{
    const DWORD dwUiThreadId = ::GetCurrentThreadId();
    // Manual reset, because both helper threads wait on it, the driver repeatedly; an auto-reset
    // event would be used up by the first wait that saw it.
    HANDLE hEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread driver([&] {
        // A dialog whose job is over before it shows ends without ever showing. The thread's
        // other windows (a dialog that runs this one) are not it.
        HWND hDlg = nullptr;
        testsupport::WaitUntil(
            [&] {
                hDlg = testsupport::WaitForTopWindow(dwUiThreadId, nullptr, nullptr, 0);
                if (hDlg != Dlg.m_hWnd)
                    hDlg = nullptr;
                return hDlg != nullptr || ::WaitForSingleObject(hEnded, 0) == WAIT_OBJECT_0;
            },
            20000);
        // Null here means the dialog ended unseen or 20 seconds passed, so the driver callback is
        // skipped.
        if (!hDlg)
            return;
        if (fnDriver)
            fnDriver(hDlg);
        // A dialog may also end by itself (a notice whose caller tells the outcome).
        bool bOkEnabled = false;
        if (bClickOkWhenEnabled)
            testsupport::WaitUntil(
                [&] {
                    // OK must be both visible and enabled; a dialog without that button counts as
                    // not ready, and the wait goes on until the dialog ends or time runs out.
                    bOkEnabled = ::IsWindowVisible(::GetDlgItem(hDlg, IDOK)) != FALSE &&
                                 ::IsWindowEnabled(::GetDlgItem(hDlg, IDOK)) != FALSE;
                    return bOkEnabled || ::WaitForSingleObject(hEnded, 0) == WAIT_OBJECT_0;
                },
                20000);
        if (bOkEnabled)
            testsupport::ClickButton(hDlg, IDOK);
    });
    // Without this a dialog that nobody closes would hold DoModal, and the whole test run,
    // forever.
    std::thread watchdog([&] {
        if (::WaitForSingleObject(hEnded, 60000) == WAIT_OBJECT_0)
            return;
        ADD_FAILURE() << "a dialog of the flow did not end";
        testsupport::CloseThreadWindows(dwUiThreadId);
    });
    const INT_PTR nResult = Dlg.DoModal();
    ::SetEvent(hEnded);
    // Both threads use this function's locals by reference, so they must finish before the handle
    // is closed and the function returns.
    driver.join();
    watchdog.join();
    ::CloseHandle(hEnded);
    return nResult;
}

INT_PTR CScriptedUi::RunPropertiesDialog(Zarn::CCachePropertiesDialog& Dlg)
{
    // A driver takes precedence over queued results, which stay in the queue.
    if (m_fnPropertiesDriver)
        return RunDriven(Dlg, m_fnPropertiesDriver, false);
    if (m_dqPropertiesResults.empty())
        return IDOK;
    const INT_PTR nResult = m_dqPropertiesResults.front();
    m_dqPropertiesResults.pop_front();
    return nResult;
}

INT_PTR CScriptedUi::RunProgressDialog(Zarn::CInstallDlg& Dlg)
{
    ++m_nProgressRuns;
    if (m_fnProgressInstead)
        return m_fnProgressInstead();
    return RunDriven(Dlg, m_fnProgressDriver, false);
}

INT_PTR CScriptedUi::RunRepairNotice(Zarn::CCacheRepairDlg& Dlg)
{
    ++m_nRepairNotices;
    return RunDriven(Dlg, m_fnRepairDriver, true);
}

bool CScriptedUi::GetDiskSpace(const std::string&, uint64_t* pu64Total, uint64_t* pu64Free)
{
    uint64_t u64FreeMB = 50000;
    if (!m_dqFreeMB.empty())
    {
        u64FreeMB = m_dqFreeMB.front();
        // The last value is kept: with 500 and 20 queued, the calls report 500, 20, 20 MB. An
        // empty queue gives 50000 MB.
        if (m_dqFreeMB.size() > 1)
            m_dqFreeMB.pop_front();
    }
    *pu64Total = 100000ull << 20;
    *pu64Free = u64FreeMB << 20;
    return true;
}

bool IsWaitLongerQuestion(const std::string& sText)
{
    // Compared in full, line break included; a reworded question would be taken for an ordinary
    // message and use up the next queued answer.
    return sText == "Creating the cache has taken longer than expected.\nWould you like to continue waiting?";
}

uint32_t UniqueAppId()
{
    static std::atomic<uint32_t> s_uNext{ 0 };
    // The low 16 bits of the process id fill bits 8 to 23 and the counter the low 8: process
    // 0x1234 gets 0x40123400, then 0x40123401. After 256 calls the ids repeat.
    return 0x40000000u + ((::GetCurrentProcessId() & 0xFFFFu) << 8) + (s_uNext++ & 0xFFu);
}

Zarn::TApp MakeApp(uint32_t uAppId, const std::string& sName, bool bGreedy)
{
    Zarn::TApp App;
    App.AppId = uAppId;
    App.Name = sName;
    App.CurVersionId = 3;
    App.CurVersionLabel = "1.0.3";
    // The id keeps the folders of two applications with the same name apart.
    App.InstallDirName = sName + " " + std::to_string(uAppId);
    App.MinCacheFileSizeMB = 64;
    App.MaxCacheFileSizeMB = 200;
    App.IsBandwidthGreedy = bGreedy;
    return App;
}

SManagerRig::SManagerRig(registry::CBlobRegistry::IFileSystem* pFileSystem)
    : m_Account(m_Root.Path()),
      m_rcpRegistry(new registry::CBlobRegistry(m_Root / "ClientRegistry.blob", false, 5000, pFileSystem))
{
    m_pManager.reset(new Zarn::CCacheManager(&m_Account, Zarn::TCallbackInfo(), m_Provider, m_Ui, m_rcpRegistry));
}

SManagerRig::~SManagerRig()
{
    // The manager goes first, while the account, provider and user interface it was given still
    // exist.
    m_pManager.reset();
}

std::shared_ptr<SCacheFile> SManagerRig::AddCache(const Zarn::TApp& App, uint32_t uFootprintSize)
{
    const std::string sDir = CacheDir(App);
    ::CreateDirectoryA(sDir.c_str(), nullptr);
    testsupport::WriteFileBytes(sDir + "\\zcache.zcf", "scripted");
    std::shared_ptr<SCacheFile> pFile = m_Provider.File(sDir);
    m_Provider.Locked([&] {
        pFile->uAppId = App.AppId;
        pFile->vecFootprint.push_back(pFile->AddFile("bin\\game.exe", uFootprintSize));
        return 0;
    });
    return pFile;
}

void MarkCacheLeftOpen(const std::string& sCacheFile)
{
    Zarn::ICacheStorage& Storage = Zarn::ICacheStorage::System();
    std::unique_ptr<Zarn::ICacheFile> pFile = Storage.Open(sCacheFile, Zarn::ICacheStorage::eOpenUpdate);
    // A failed assertion only returns from this function; the calling test carries on unless it
    // checks for the failure.
    ASSERT_TRUE(pFile != nullptr);
    Zarn::CCacheDescBlock Desc(pFile.get());
    Desc.SetDirty();
    Desc.SetOpenCount(1);
    // Back to the start, so that the changed descriptor overwrites the old one in place.
    ASSERT_TRUE(pFile->Seek(0, Zarn::ICacheFile::eFromStart));
    Desc.Serialize(pFile.get());
    ASSERT_TRUE(pFile->Flush() && pFile->Close());
}

} // namespace loadertest
