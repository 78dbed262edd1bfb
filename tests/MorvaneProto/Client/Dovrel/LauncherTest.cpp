// The launcher over a real one-file cache filled from the project's content server on
// loopback. The application and its conversion program are the stand-in program of the
// tests, which reports what it was started with (arguments, folder, environment) and ends
// with the code its script names. A cache wrapper between launcher and cache can hold a read,
// fail one, or give a manifest element another name, so that Cancel, failures mid-file and
// hostile names can be played. The version change's boxes are answered by a script.
#include "../Src/CacheOneFileTestSupport.h"
#include "LauncheeReport.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Network/SocketWait.h"
#include "Common/Registry/BlobRegistry.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Dovrel/Launcher.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "MorvaneProto/Client/Src/CacheAccessMutex.h"
#include "MorvaneProto/Client/Src/CacheDescBlock.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"
#include "SlowDiskSupport.h"
#include "Support/AnswerWatch.h"
#include "Support/ScriptedBoxes.h"
#include "Support/TestSupport.h"
#include "Support/WindowDriver.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using testsupport::CTempFolder;
using testsupport::ReadFileBytes;
using testsupport::WaitUntil;
using testsupport::WriteFileBytes;
using Zarn::CLauncher;

namespace {

const char* const cszUser = "alice";
const char* const cszAppName = "Quillwick";
const char* const cszPassphrase = "Sesame-4471 brass";
const char* const cszDialogTitle = "Loading Quillwick minimum footprint";
// What a launch is told while the program still runs: the account's words when it finds the
// application's cache held.
const char* const cszAlreadyRunning = "The application 'Quillwick' is already running";
const int cnBar = 1059;

std::string WindowsPath(std::string sPath)
{
    for (char& ch : sPath)
        if (ch == '/')
            ch = '\\';
    return sPath.size() > 1 && sPath[0] == '\\' ? "Z:" + sPath : sPath;
}

const std::string& StandInBytes()
{
    static const std::string s_sBytes = ReadFileBytes(WindowsPath(TAVON_TEST_LAUNCHEE_PROGRAM));
    return s_sBytes;
}

bool FileExists(const std::string& sPath)
{
    const DWORD dw = ::GetFileAttributesA(sPath.c_str());
    return dw != INVALID_FILE_ATTRIBUTES && !(dw & FILE_ATTRIBUTE_DIRECTORY);
}

// What the stand-in program wrote: its lines by key, in order.
struct SReport
{
    std::string sText;
    std::vector<std::string> vecArgs;

    explicit SReport(const std::string& sReport)
        : sText(sReport), vecArgs(launcheetest::ReportValues(sReport, "arg"))
    {
    }
    std::string Get(const std::string& sKey) const
    {
        const std::vector<std::string> vecValues = launcheetest::ReportValues(sText, sKey);
        return vecValues.empty() ? std::string() : vecValues.front();
    }
    // The value of an environment variable (names without regard to case), or "<none>".
    std::string Env(const std::string& sName) const
    {
        for (const std::string& sEntry : launcheetest::ReportValues(sText, "env"))
        {
            if (sEntry.size() > sName.size() && sEntry[sName.size()] == '=' &&
                _strnicmp(sEntry.c_str(), sName.c_str(), sName.size()) == 0)
                return sEntry.substr(sName.size() + 1);
        }
        return "<none>";
    }
};

// What the wrapper does to the caches it hands out; shared by every cache of a rig.
struct SCacheControl
{
    // While set, each read counts itself and waits (at most 30 s) for the event; only the
    // reads of sGateFile when that is set.
    HANDLE hGate = nullptr;
    std::string sGateFile;
    std::atomic<int> nGatedReads{ 0 };
    // The read number uFailAtRead (from 1) of sFailFile throws a cache read error.
    std::string sFailFile;
    uint32_t uFailAtRead = 0;
    std::atomic<uint32_t> uReadsOfFailFile{ 0 };
    // Manifest elements by path that are given another name.
    std::map<std::string, std::string> mapRenames;
    // Folders whose nodes the footprint list names too, as a damaged manifest can.
    std::vector<std::string> vecFootprintFolders;
    // The opening number nFailOpenAt (from 1) of the rig's provider fails as a damaged file's would.
    int nFailOpenAt = 0;
    // The opening number nHoldOpenAt stands in for one whose log-in waits: it takes the cache's
    // lock (bHolding says so), waits (at most 30 s) for its abort, and then keeps the lock until
    // hHeldSeen is set, at most 3 s, before it fails as an aborted opening does.
    int nHoldOpenAt = 0;
    HANDLE hHeldSeen = nullptr;
    std::atomic<bool> bHolding{ false };
    // While set, each cache's close counts itself and waits (at most 60 s) for the event
    // before the cache file is closed and its lock let go.
    HANDLE hHoldClose = nullptr;
    std::atomic<int> nHeldCloses{ 0 };
};

// A cache that passes everything to the real one, with the control's changes.
class CControlledCache : public Zarn::ICache
{
public:
    CControlledCache(Zarn::ICache* pInner, SCacheControl& Control, uint32_t uAppId, const std::string& sDir)
        : ICache(uAppId, sDir.c_str()), m_pInner(pInner), m_Control(Control)
    {
    }
    ~CControlledCache() override
    {
        if (m_Control.hHoldClose)
        {
            ++m_Control.nHeldCloses;
            ::WaitForSingleObject(m_Control.hHoldClose, 60000);
        }
    }
    bool GetFileInfo(const char* cszPath, TFileInfo* pInfo) override { return m_pInner->GetFileInfo(cszPath, pInfo); }
    void Read(const char* cszFile, uint32_t uOffset, uint32_t uLen, uint8_t* pu8Buf, uint32_t* puBytesRead,
              uint32_t* puUncachedBytes) override
    {
        if (m_Control.hGate && (m_Control.sGateFile.empty() || m_Control.sGateFile == cszFile))
        {
            ++m_Control.nGatedReads;
            ::WaitForSingleObject(m_Control.hGate, 30000);
        }
        if (m_Control.sFailFile == cszFile && ++m_Control.uReadsOfFailFile == m_Control.uFailAtRead)
            throw Zarn::CCacheReadException();
        m_pInner->Read(cszFile, uOffset, uLen, pu8Buf, puBytesRead, puUncachedBytes);
    }
    bool GetManifestNode(const char* cszPath, uint32_t* puNode) override
    {
        return m_pInner->GetManifestNode(cszPath, puNode);
    }
    bool GetManifestElement(uint32_t uNode, Zarn::CManifestBinElem& Elem) override
    {
        const bool bFound = m_pInner->GetManifestElement(uNode, Elem);
        auto it = m_Control.mapRenames.find(Elem.m_szName);
        if (bFound && it != m_Control.mapRenames.end())
            std::strncpy(Elem.m_szName, it->second.c_str(), sizeof Elem.m_szName - 1);
        return bFound;
    }
    uint32_t StatCacheFile(const char* cszFile) override { return m_pInner->StatCacheFile(cszFile); }
    void GetCacheStatus(TCacheStatus* p) override { m_pInner->GetCacheStatus(p); }
    bool GetFileId(const char* cszFile, uint32_t* pu) override { return m_pInner->GetFileId(cszFile, pu); }
    void ResizeCache(uint32_t u) override { m_pInner->ResizeCache(u); }
    void FlushCache() override { m_pInner->FlushCache(); }
    void GetMinimumFootprintNodes(std::vector<uint32_t>* p) override
    {
        m_pInner->GetMinimumFootprintNodes(p);
        for (const std::string& sFolder : m_Control.vecFootprintFolders)
        {
            uint32_t uNode = 0;
            if (m_pInner->GetManifestNode(sFolder.c_str(), &uNode))
                p->insert(p->begin(), uNode);
        }
    }
    void GetUserConfigFileNodes(std::vector<uint32_t>* p) override { m_pInner->GetUserConfigFileNodes(p); }
    bool IsPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen) override
    {
        return m_pInner->IsPresent(cszFile, uOffset, uLen);
    }
    bool IsAnyPartPresent(const char* cszFile, uint32_t uOffset, uint32_t uLen) override
    {
        return m_pInner->IsAnyPartPresent(cszFile, uOffset, uLen);
    }
    uint32_t GetNumOfNodes() override { return m_pInner->GetNumOfNodes(); }
    uint32_t GetManifestHeaderWord4() override { return m_pInner->GetManifestHeaderWord4(); }
    void GetUncachedList(const char* cszFile, uint32_t uOffset, uint32_t uLen, TUncachedList& List) override
    {
        m_pInner->GetUncachedList(cszFile, uOffset, uLen, List);
    }
    void AddToCache(const char* cszFile, uint32_t uOffset, uint32_t uLen, const uint8_t* pu8) override
    {
        m_pInner->AddToCache(cszFile, uOffset, uLen, pu8);
    }
    void GetLoadInProgress(char* szPath) override { m_pInner->GetLoadInProgress(szPath); }
    Zarn::ICache& Inner() { return *m_pInner; }

private:
    std::unique_ptr<Zarn::ICache> m_pInner;
    SCacheControl& m_Control;
};

class CControlledProvider : public Zarn::COneFileCacheProvider
{
public:
    CControlledProvider(const Zarn::CCacheOneFileFixedBlock::TEnvironment& Env,
                        const Zarn::CCacheOneFileFixedBlock::TRolloverCallback* pRollover, SCacheControl& Control)
        : COneFileCacheProvider(Env, pRollover), m_Control(Control)
    {
    }
    Zarn::ICache* OpenCache(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId,
                            const std::string& sUser, const Zarn::TCallbackInfo& Info, bool bAcquire) override
    {
        if (++nOpens == m_Control.nFailOpenAt)
            throw Zarn::CCacheOpenException();
        Zarn::ICache* pInner = COneFileCacheProvider::OpenCache(sCacheDir, uAppId, uAppVersionId, sUser, Info, bAcquire);
        return new CControlledCache(pInner, m_Control, uAppId, sCacheDir);
    }
    Zarn::ICache* OpenCacheAbortable(const std::string& sCacheDir, uint32_t uAppId, uint32_t uAppVersionId,
                                     const std::string& sUser, const Zarn::TCallbackInfo& Info, bool bAcquire,
                                     const Zarn::TServerReadAbortPtr& pAbort) override
    {
        const int nOpen = ++nOpens;
        if (nOpen == m_Control.nFailOpenAt)
            throw Zarn::CCacheOpenException();
        if (nOpen == m_Control.nHoldOpenAt)
        {
            {
                Zarn::CCacheAccessMutex Lock(uAppId, true);
                m_Control.bHolding = true;
                WaitUntil([&] { return pAbort->IsFired(); }, 30000);
                ::WaitForSingleObject(m_Control.hHeldSeen, 3000);
            }
            m_Control.bHolding = false;
            throw std::runtime_error("The opening was aborted");
        }
        Zarn::ICache* pInner =
            COneFileCacheProvider::OpenCacheAbortable(sCacheDir, uAppId, uAppVersionId, sUser, Info, bAcquire, pAbort);
        return new CControlledCache(pInner, m_Control, uAppId, sCacheDir);
    }
    void AbortServerReads(Zarn::ICache& Cache) override
    {
        ++nAborts;
        COneFileCacheProvider::AbortServerReads(static_cast<CControlledCache&>(Cache).Inner());
    }
    std::atomic<int> nAborts{ 0 };
    std::atomic<int> nOpens{ 0 };

private:
    SCacheControl& m_Control;
};

struct SAccount : Zarn::ILaunchAccount
{
    // The launcher asks for the user as it is made, once its launch has been entered in the
    // process's list (or found another there): fnWhenAsked runs then.
    std::string GetUserName() const override
    {
        if (fnWhenAsked)
            fnWhenAsked();
        return cszUser;
    }
    std::function<void()> fnWhenAsked;
    std::string GetRootRegKey() const override { return "Client"; }
    // Asked on the launching thread once the launch's cache is open: the opening's own dialog,
    // which a loaded machine brings up past its quiet time, has gone by then.
    bool GetPreventOverwriteMFP() const override
    {
        bCacheOpened = true;
        return bPreventOverwriteMFP;
    }
    bool bPreventOverwriteMFP = false;
    // Set at that question; cleared as each launch of the rig begins.
    mutable std::atomic<bool> bCacheOpened{ false };
};

enum ELaunchOption
{
    eOptionWindowed = 0,  // "bin\game.exe -windowed"
    eOptionUnattended,    // "bin\game.exe -server", long-running unattended
    eOptionMissing        // "bin\missing -x": not in the manifest
};

// One application served from its own content server, its cache folder and cache file, and
// what a launch needs around it.
struct SLaunchRig
{
    explicit SLaunchRig(bool bWithConverter = true, const std::vector<std::string>& vecExtraFootprint = {})
        : SLaunchRig(std::string(), cachetest::UniqueOneFileAppId(), bWithConverter, vecExtraFootprint)
    {
    }
    // Another process's rig over the cache folder sAppDir of application uAppId that a rig of
    // the test made: the same content from a server of its own, as another client would see it.
    SLaunchRig(const std::string& sAppDir, uint32_t uAppId, bool bWithConverter = true,
               const std::vector<std::string>& vecExtraFootprint = {})
        : m_bOwnFolder(sAppDir.empty()), m_sAppDir(m_bOwnFolder ? m_Root / "Quill Wick" : sAppDir),
          m_Server(uAppId, 7), m_pRegistry(new registry::CBlobRegistry(m_Root / "ClientRegistry.blob", false, 5000))
    {
        using testcontent::CContentBuilder;
        const uint32_t cuFootprint = CContentBuilder::cuRequiredForLaunch;
        m_Server.AddFile("bin\\game.exe", StandInBytes(), cuFootprint);
        m_Server.AddFile("cfg\\user.cfg", "volume=7\r\n", cuFootprint | CContentBuilder::cuUserConfigFile);
        m_Server.AddFile("cfg\\keys.cfg", "jump=space\r\n", CContentBuilder::cuUserConfigFile);
        m_Server.AddFile("data\\intro.pak", cachetest::PatternBytes(200000, 3), cuFootprint);
        m_Server.AddFile("data\\exact.pak", cachetest::PatternBytes(2 * 65536, 4), cuFootprint);
        m_Server.AddFile("empty.dat", "", cuFootprint);
        m_Server.AddFile("readme.txt", "not needed to start\r\n");
        for (const std::string& sName : vecExtraFootprint)
            m_Server.AddFile(sName, "extra", cuFootprint);
        if (bWithConverter)
            m_Server.AddFile(Zarn::g_szConvertProgramName, StandInBytes());
        m_Server.Publish();

        m_Rollover.m_pf = &CLauncher::RecordOldVersion;
        m_Rollover.m_pContext = m_pRegistry.get();
        m_pProvider.reset(new CControlledProvider(m_Server.Environment(nullptr), &m_Rollover, m_Control));
        if (m_bOwnFolder)
        {
            ::CreateDirectoryA(m_sAppDir.c_str(), nullptr);
            delete m_pProvider->CreateCache(m_sAppDir, 32u << 20, 8192, m_Server.AppId(), m_Server.AppVersion(),
                                            cszUser, true);
        }

        m_App.AppId = m_Server.AppId();
        m_App.Name = cszAppName;
        m_App.CurVersionId = m_Server.AppVersion();
        m_App.CurVersionLabel = "7.0";
        m_App.LaunchOptions.resize(3);
        m_App.LaunchOptions[eOptionWindowed].CommandLine = "bin\\game.exe -windowed";
        m_App.LaunchOptions[eOptionUnattended].CommandLine = "bin\\game.exe -server";
        m_App.LaunchOptions[eOptionUnattended].bLongRunningUnattended = 1;
        m_App.LaunchOptions[eOptionMissing].CommandLine = "bin\\missing -x";

        m_Services.pCacheProvider = m_pProvider.get();
        m_Services.Registry = m_pRegistry;
        m_Services.fnBuildChildEnvironment = [this](bool bWithPassphrase) {
            ++(bWithPassphrase ? m_nPassphraseBlocks : m_nPlainBlocks);
            // Taken at the moment a program is started: the client's own environment then.
            if (::GetEnvironmentVariableA("TavonUserPassphrase", nullptr, 0) != 0)
                m_bPassphraseInClientEnvironment = true;
            std::vector<char> vecBlock;
            LPCH pEnvironment = ::GetEnvironmentStringsA();
            for (const char* p = pEnvironment; *p != '\0'; p += std::strlen(p) + 1)
                vecBlock.insert(vecBlock.end(), p, p + std::strlen(p) + 1);
            ::FreeEnvironmentStringsA(pEnvironment);
            if (bWithPassphrase)
            {
                const std::string sEntry = std::string("TavonUserPassphrase=") + cszPassphrase;
                vecBlock.insert(vecBlock.end(), sEntry.c_str(), sEntry.c_str() + sEntry.size() + 1);
            }
            vecBlock.push_back('\0');
            return vecBlock;
        };
    }
    ~SLaunchRig()
    {
        if (m_Control.hGate)
        {
            ::SetEvent(m_Control.hGate);
            ::CloseHandle(m_Control.hGate);
        }
        // A program still running would keep the folder; the folder's owner ends it.
        if (m_bOwnFolder)
            for (const char* szProgram : { "bin\\game.exe", "convert.exe" })
                EndReportedProcess(szProgram);
    }

    std::string Path(const std::string& sName) const { return m_sAppDir + "\\" + sName; }

    // Reads every footprint file through a cache object, so the cache holds it whole.
    void FillCache()
    {
        std::unique_ptr<Zarn::ICache> pCache(m_pProvider->OpenCache(m_sAppDir, m_App.AppId, m_App.CurVersionId,
                                                                     cszUser, Zarn::TCallbackInfo(), true));
        std::vector<uint8_t> vecBuf(1 << 20);
        for (const std::string& sPath : m_Server.Paths())
        {
            const uint32_t uSize = static_cast<uint32_t>(m_Server.FileBytes(sPath).size());
            for (uint32_t uOffset = 0; uOffset < uSize;)
            {
                uint32_t uRead = 0, uUncached = 0;
                pCache->Read(sPath.c_str(), uOffset, static_cast<uint32_t>(vecBuf.size()), vecBuf.data(), &uRead,
                             &uUncached);
                ASSERT_NE(0u, uRead);
                uOffset += uRead;
            }
        }
    }

    void Launch(uint32_t uOption, const std::string& sArgs = std::string())
    {
        m_Account.bCacheOpened = false;
        CLauncher::Launch(&m_Account, m_App, uOption, sArgs, m_sAppDir, &m_Rollover, m_Services);
    }
    // The launch's failure text; empty when it did not fail.
    std::string LaunchError(uint32_t uOption, const std::string& sArgs = std::string())
    {
        try
        {
            Launch(uOption, sArgs);
        }
        catch (const std::exception& e)
        {
            return e.what();
        }
        return std::string();
    }

    std::string ReportPath(const std::string& sProgram) const { return Path(sProgram) + ".report"; }
    // The report of a started program, waited for; empty when none came.
    std::string WaitForReport(const std::string& sProgram, DWORD dwTimeoutMs = 30000)
    {
        // The file may show before it can be opened: read until the whole report comes.
        const std::string sPath = ReportPath(sProgram);
        std::string sReport;
        WaitUntil([&] { return FileExists(sPath) && !(sReport = ReadFileBytes(sPath)).empty(); }, dwTimeoutMs);
        return sReport;
    }
    void SetScript(const std::string& sProgram, const std::string& sScript)
    {
        ::CreateDirectoryA(Path("bin").c_str(), nullptr);
        ASSERT_TRUE(WriteFileBytes(Path(sProgram) + ".script", sScript));
    }
    void EndReportedProcess(const std::string& sProgram)
    {
        const std::string sReport = ReadFileBytes(ReportPath(sProgram));
        if (sReport.empty())
            return;
        HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                 static_cast<DWORD>(std::stoul(SReport(sReport).Get("pid"))));
        if (!h)
            return;
        if (::WaitForSingleObject(h, 10000) != WAIT_OBJECT_0)
            ::TerminateProcess(h, 9);
        ::CloseHandle(h);
    }

    std::string OldVersionKey() const { return GetUserAppKeyName("Client", cszUser, m_App.AppId); }
    bool HasOldVersion() { return m_pRegistry->KeyExists(OldVersionKey()) &&
                                  m_pRegistry->ValueExists(OldVersionKey(), Zarn::g_szOldVersionValueName); }
    uint32_t OldVersion()
    {
        uint32_t u = 0;
        m_pRegistry->GetUnsignedNumberValue(OldVersionKey(), Zarn::g_szOldVersionValueName, &u);
        return u;
    }
    // Nothing of a copy or a change is left half done in the folder.
    std::vector<std::string> Leftovers() const
    {
        std::vector<std::string> vecFound;
        std::function<void(const std::string&)> fnWalk = [&](const std::string& sDir) {
            WIN32_FIND_DATAA Data;
            HANDLE h = ::FindFirstFileA((sDir + "\\*").c_str(), &Data);
            if (h == INVALID_HANDLE_VALUE)
                return;
            do
            {
                const std::string sName = Data.cFileName;
                if (sName == "." || sName == "..")
                    continue;
                if (Data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    fnWalk(sDir + "\\" + sName);
                else if (sName.find(".tvnpart") != std::string::npos || sName.find(".tvnkeep") != std::string::npos ||
                         (sName.compare(0, 3, "tvn") == 0 && sName.find(".tmp") != std::string::npos) ||
                         sName == Zarn::g_szConvertProgramName)
                    vecFound.push_back(sName);
            } while (::FindNextFileA(h, &Data));
            ::FindClose(h);
        };
        fnWalk(m_sAppDir);
        return vecFound;
    }

    CTempFolder m_Root;
    bool m_bOwnFolder;
    std::string m_sAppDir;
    cachetest::COneFileServer m_Server;
    registry::RegistryHandle m_pRegistry;
    SCacheControl m_Control;
    Zarn::CCacheOneFileFixedBlock::TRolloverCallback m_Rollover;
    std::unique_ptr<CControlledProvider> m_pProvider;
    Zarn::TApp m_App;
    SAccount m_Account;
    Zarn::TLaunchServices m_Services;
    std::atomic<int> m_nPassphraseBlocks{ 0 };
    std::atomic<int> m_nPlainBlocks{ 0 };
    std::atomic<bool> m_bPassphraseInClientEnvironment{ false };
};

// Watches the test's thread for the launcher's dialogs while a launch runs there.
class CDialogWatch
{
public:
    // fnOnDialog runs on the watcher's thread for each dialog that shows, at most once each.
    // With pbFrom, only the dialogs that show once *pbFrom is set count and are handed over: a
    // launch's steps after its cache's opening (the copy, the version change) show dialogs of
    // the same title as the opening's own, which comes only when the opening outlasts its
    // quiet time, as on a loaded machine.
    explicit CDialogWatch(std::function<void(HWND)> fnOnDialog = nullptr, const std::atomic<bool>* pbFrom = nullptr)
        : m_dwUiThread(::GetCurrentThreadId()), m_fnOnDialog(fnOnDialog), m_pbFrom(pbFrom), m_bStop(false), m_nSeen(0)
    {
        m_Thread = std::thread([this] { Run(); });
    }
    ~CDialogWatch() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        if (m_Thread.joinable())
        {
            // The watch asks the thread's windows for their titles: it gets its answer here.
            testsupport::PumpMessagesUntil([this] { return m_bDone.load(); }, 30000);
            m_Thread.join();
        }
    }
    int Seen() const { return m_nSeen; }

private:
    void Run()
    {
        HWND hLast = nullptr;
        while (!m_bStop)
        {
            // Read before the look: a window found after the mark was set outlived it.
            const bool bCounting = !m_pbFrom || m_pbFrom->load();
            HWND hDlg = testsupport::FindTopWindow(
                testsupport::CWindowQuery().Thread(m_dwUiThread).Title(cszDialogTitle).Hidden());
            if (bCounting && hDlg && hDlg != hLast)
            {
                hLast = hDlg;
                ++m_nSeen;
                if (m_fnOnDialog)
                    m_fnOnDialog(hDlg);
            }
            ::Sleep(5);
        }
        m_bDone = true;
    }
    DWORD m_dwUiThread;
    std::function<void(HWND)> m_fnOnDialog;
    const std::atomic<bool>* m_pbFrom;
    std::atomic<bool> m_bStop;
    std::atomic<bool> m_bDone{ false };
    std::atomic<int> m_nSeen;
    std::thread m_Thread;
};

// A launch under the dialog whose user cancels while the first gated read waits, which then
// goes on; the launch's failure text, empty when it did not fail.
std::string LaunchCancelledAtTheGate(SLaunchRig& Rig)
{
    Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CDialogWatch Watch([&](HWND hDlg) {
        WaitUntil([&] { return Rig.m_Control.nGatedReads > 0; }, 15000);
        testsupport::ClickButton(hDlg, IDCANCEL);
        testsupport::WaitForWindowGone(hDlg, 10000);
        ::SetEvent(Rig.m_Control.hGate);
    }, &Rig.m_Account.bCacheOpened);
    const std::string sError = Rig.LaunchError(eOptionWindowed);
    Watch.Stop();
    EXPECT_EQ(1, Watch.Seen());
    return sError;
}

int BarUpper(HWND hDlg)
{
    DWORD_PTR uResult = 0;
    ::SendMessageTimeoutA(::GetDlgItem(hDlg, cnBar), PBM_GETRANGE, FALSE, 0, SMTO_NORMAL, 15000, &uResult);
    return static_cast<int>(uResult);
}

// Holds an application's cache lock on a thread of its own, as another process would.
class CLockHolder
{
public:
    explicit CLockHolder(uint32_t uAppId)
        : m_hHeld(::CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_hRelease(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        m_Thread = std::thread([this, uAppId] {
            Zarn::CCacheAccessMutex Lock(uAppId, true);
            ::SetEvent(m_hHeld);
            ::WaitForSingleObject(m_hRelease, 60000);
        });
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_hHeld, 15000));
    }
    ~CLockHolder()
    {
        ::SetEvent(m_hRelease);
        m_Thread.join();
        ::CloseHandle(m_hHeld);
        ::CloseHandle(m_hRelease);
    }

private:
    HANDLE m_hHeld;
    HANDLE m_hRelease;
    std::thread m_Thread;
};

bool ProcessIsGone(DWORD dwPid)
{
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, dwPid);
    if (!h)
        return true;
    const bool bGone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return bGone;
}

const char* const aFootprint[] = { "bin\\game.exe", "cfg\\user.cfg", "data\\intro.pak", "data\\exact.pak",
                                   "empty.dat" };

} // namespace

TEST(LauncherRulesTest, ExecutableNameCommandLineAndManifestPaths)
{
    const struct
    {
        const char* szOption;
        const char* szExpected;
    } aNames[] = {
        { "game -console", "game.exe" },
        { "GAME.EXE", "GAME.EXE.exe" }, // the search for ".exe" minds case
        { "bin\\game.exe -x -y", "bin\\game.exe" },
        { "tools\\run.exe.bak", "tools\\run.exe.bak" },
        { "game", "game.exe" },
    };
    for (const auto& rCase : aNames)
        EXPECT_EQ(rCase.szExpected, CLauncher::ExecutableName(rCase.szOption)) << rCase.szOption;

    const struct
    {
        const char* szOption;
        const char* szArgs;
        const char* szExpected;
    } aLines[] = {
        { "bin\\game.exe -windowed", "", "\"C:\\Quill Wick\\bin\\game.exe\" -windowed" },
        { "bin\\game.exe -windowed", "+map \"Old Mill\"", "\"C:\\Quill Wick\\bin\\game.exe\" -windowed +map \"Old Mill\"" },
        { "bin\\game.exe", "", "\"C:\\Quill Wick\\bin\\game.exe\"" },
        { "bin\\game.exe", "-x", "\"C:\\Quill Wick\\bin\\game.exe\" -x" },
    };
    for (const auto& rCase : aLines)
        EXPECT_EQ(rCase.szExpected,
                  CLauncher::BuildCommandLine("C:\\Quill Wick\\bin\\game.exe", rCase.szOption, rCase.szArgs));

    const struct
    {
        const char* szPath;
        bool bInside;
    } aPaths[] = {
        { "bin\\game.exe", true }, { "data/intro.pak", true }, { "my file.txt", true },
        { "..\\evil.dll", false }, { "bin\\..\\..\\evil.dll", false }, { "bin\\.\\game.exe", false },
        { "\\evil.dll", false }, { "/evil.dll", false }, { "C:\\evil.dll", false }, { "C:evil.dll", false },
        { "bin\\game.exe:stream", false }, { "bin\\\\game.exe", false }, { "", false }, { "bin\\", false },
        { "bin\\...", false }, { "CON", false }, { "bin\\nul.txt", false },
    };
    for (const auto& rCase : aPaths)
        EXPECT_EQ(rCase.bInside, CLauncher::IsPathInsideAppFolder(rCase.szPath)) << rCase.szPath;
}

// Every flush and every removal step takes 2 s: a launch's disk work (the client's list of
// its files, the registry's records, the cache's close) waits on the disk off the window's
// thread, whose window answers every WM_NULL meanwhile; the program starts as on a quick disk.
TEST(LauncherTest, TheWindowAnswersWhileALaunchWaitsOnTheDisk)
{
    SLaunchRig Rig;
    Rig.FillCache();
    const testsupport::CProbeWindow Window;
    std::string sError;
    const slowdisktest::SWindowUnderSlowDisk Seen =
        slowdisktest::RunOnASlowDisk(Window, [&] { sError = Rig.LaunchError(eOptionWindowed); });
    EXPECT_EQ("", sError);
    slowdisktest::ExpectTheWindowAnswered("A launch", "the launch", Seen);
    const SReport Report(Rig.WaitForReport("bin\\game.exe"));
    EXPECT_FALSE(Report.Get("pid").empty());
    for (const char* szName : aFootprint)
        EXPECT_EQ(Rig.m_Server.FileBytes(szName), ReadFileBytes(Rig.Path(szName))) << szName;
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
}

// Everything in the cache: the footprint is written without a dialog, and the program starts
// in its folder with its quoted path, the option's and the user's arguments and the launch
// environment, without the passphrase; the cache is closed cleanly when the launch ends.
TEST(LauncherTest, EverythingCachedCopiesWithoutDialogAndStartsTheProgramInItsFolder)
{
    SLaunchRig Rig;
    Rig.FillCache();
    // The folder's name has a blank: an unquoted line would start this program instead.
    const std::string sDecoy = Rig.m_Root / "Quill.exe";
    ASSERT_TRUE(WriteFileBytes(sDecoy, StandInBytes()));
    {
        CDialogWatch Watch(nullptr, &Rig.m_Account.bCacheOpened);
        Rig.Launch(eOptionWindowed, "+map \"Old Mill\"");
        Watch.Stop();
        EXPECT_EQ(0, Watch.Seen());
    }
    const SReport Report(Rig.WaitForReport("bin\\game.exe"));
    EXPECT_FALSE(FileExists(sDecoy + ".report"));
    ASSERT_FALSE(Report.Get("pid").empty());
    EXPECT_EQ("\"" + Rig.Path("bin\\game.exe") + "\" -windowed +map \"Old Mill\"", Report.Get("cmdline"));
    EXPECT_EQ((std::vector<std::string>{ "-windowed", "+map", "Old Mill" }), Report.vecArgs);
    EXPECT_EQ(Zarn::NormalisePathForCompare(Rig.m_sAppDir), Zarn::NormalisePathForCompare(Report.Get("cwd")));
    EXPECT_EQ(std::to_string(Rig.m_App.AppId), Report.Env("TavonAppId"));
    EXPECT_EQ("7", Report.Env("TavonAppVersionId"));
    EXPECT_EQ(cszUser, Report.Env("TavonAppUser"));
    EXPECT_NE("<none>", Report.Env("TavonInstallPath"));
    EXPECT_NE("<none>", Report.Env("ClientExternalIPAddr"));
    EXPECT_NE("<none>", Report.Env("ClientLocalIPAddr"));
    EXPECT_NE("<none>", Report.Env("TavonAuthenticationServerAdrs"));
    EXPECT_EQ("<none>", Report.Env("TavonUserPassphrase"));

    for (const char* szName : aFootprint)
        EXPECT_EQ(Rig.m_Server.FileBytes(szName), ReadFileBytes(Rig.Path(szName))) << szName;
    EXPECT_TRUE(FileExists(Rig.Path("empty.dat")));
    EXPECT_FALSE(FileExists(Rig.Path("readme.txt")));
    EXPECT_FALSE(FileExists(Rig.Path("cfg\\keys.cfg")));
    EXPECT_TRUE(Rig.Leftovers().empty());
    // The client's list of what it wrote names every footprint file, so removal takes them.
    const std::string sList = ReadFileBytes(Rig.Path(Zarn::g_szFootprintListName));
    for (const char* szName : aFootprint)
        EXPECT_NE(std::string::npos, sList.find(std::string(szName) + "\r\n")) << szName;

    // Closed cleanly: the next launch is not refused.
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
}

namespace {

// A registry whose next key creation, once armed, says so and waits (at most a minute) to be
// let go: the launch's record of the user's files' version, held.
class CHeldRegistry : public registry::IRegistry
{
public:
    explicit CHeldRegistry(registry::RegistryHandle rcpInner)
        : m_rcpInner(rcpInner), m_hRelease(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }
    ~CHeldRegistry() override { ::CloseHandle(m_hRelease); }
    registry::KeyHandle CreateKey(const std::string& sName, bool bFailIfExists) override
    {
        if (m_bArmed.exchange(false))
        {
            m_bHeld = true;
            ::WaitForSingleObject(m_hRelease, 60000);
        }
        return m_rcpInner->CreateKey(sName, bFailIfExists);
    }
    registry::KeyHandle OpenKey(const std::string& sName) override { return m_rcpInner->OpenKey(sName); }
    void DeleteKey(const std::string& sName) override { m_rcpInner->DeleteKey(sName); }
    void DeleteKeyTree(const std::string& sName) override { m_rcpInner->DeleteKeyTree(sName); }
    bool KeyExists(const std::string& sName) override { return m_rcpInner->KeyExists(sName); }
    void SetBinaryValue(const std::string& sKey, const std::string& sValue, const uint8_t* pu8Data,
                        uint32_t uBytes) override
    {
        m_rcpInner->SetBinaryValue(sKey, sValue, pu8Data, uBytes);
    }
    void SetUnsignedNumberValue(const std::string& sKey, const std::string& sValue, uint32_t u32Value) override
    {
        m_rcpInner->SetUnsignedNumberValue(sKey, sValue, u32Value);
    }
    void SetStringValue(const std::string& sKey, const std::string& sValue, const std::string& sText) override
    {
        m_rcpInner->SetStringValue(sKey, sValue, sText);
    }
    void GetBinaryValue(const std::string& sKey, const std::string& sValue, uint8_t* pu8Data, uint32_t uBufSize,
                        uint32_t* puBytesRead) override
    {
        m_rcpInner->GetBinaryValue(sKey, sValue, pu8Data, uBufSize, puBytesRead);
    }
    void GetUnsignedNumberValue(const std::string& sKey, const std::string& sValue, uint32_t* pu32Value) override
    {
        m_rcpInner->GetUnsignedNumberValue(sKey, sValue, pu32Value);
    }
    void GetStringValue(const std::string& sKey, const std::string& sValue, std::string& sText) override
    {
        m_rcpInner->GetStringValue(sKey, sValue, sText);
    }
    void DeleteValue(const std::string& sKey, const std::string& sValue) override
    {
        m_rcpInner->DeleteValue(sKey, sValue);
    }
    bool ValueExists(const std::string& sKey, const std::string& sValue) override
    {
        return m_rcpInner->ValueExists(sKey, sValue);
    }

    registry::RegistryHandle m_rcpInner;
    HANDLE m_hRelease;
    std::atomic<bool> m_bArmed{ false };
    std::atomic<bool> m_bHeld{ false };
};

} // namespace

// A launch whose cache holds everything has no wait for the server, yet its own work is no
// moment's either on a loaded machine: the record of the user's files' version (a registry
// file written through), the footprint's copy out of the cache, the program's start. Each runs
// off the window's thread: held there, the window still answers. The hold is let go only after
// the window's answer (or after the probe gave up), so a window's thread that does the work
// itself cannot answer however long the machine gives it; the launch then goes on as before.
TEST(LauncherTest, TheWindowAnswersWhileALaunchsOwnWorkIsHeld)
{
    enum EHold
    {
        eHoldVersionRecord,
        eHoldCopy,
        eHoldStart
    };
    const struct
    {
        const char* szWhat;
        EHold eHold;
    } aCases[] = {
        { "the user's files' version recorded", eHoldVersionRecord },
        { "the footprint copied from the cache", eHoldCopy },
        { "the program started", eHoldStart },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szWhat);
        SLaunchRig Rig;
        Rig.FillCache();
        CHeldRegistry* pRegistry = new CHeldRegistry(Rig.m_pRegistry);
        const registry::RegistryHandle rcpRegistry(pRegistry);
        Rig.m_Services.Registry = rcpRegistry;
        HANDLE hRelease = pRegistry->m_hRelease;
        std::function<bool()> fnHeld = [pRegistry] { return pRegistry->m_bHeld.load(); };
        std::atomic<bool> bStartHeld{ false };
        switch (rCase.eHold)
        {
        case eHoldVersionRecord:
            pRegistry->m_bArmed = true;
            break;
        case eHoldCopy:
            Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            Rig.m_Control.sGateFile = "bin\\game.exe";
            hRelease = Rig.m_Control.hGate;
            fnHeld = [&Rig] { return Rig.m_Control.nGatedReads.load() > 0; };
            break;
        case eHoldStart:
        {
            const auto fnBuild = Rig.m_Services.fnBuildChildEnvironment;
            Rig.m_Services.fnBuildChildEnvironment = [fnBuild, &bStartHeld, hRelease](bool bWithPassphrase) {
                bStartHeld = true;
                ::WaitForSingleObject(hRelease, 60000);
                return fnBuild(bWithPassphrase);
            };
            fnHeld = [&bStartHeld] { return bStartHeld.load(); };
            break;
        }
        }
        testsupport::CProbeWindow Probe;
        bool bHeld = false;
        DWORD dwAnswerMs = 0;
        std::thread User([&] {
            bHeld = WaitUntil(fnHeld, 60000);
            if (bHeld)
                dwAnswerMs = Probe.AnswerMs(15000);
            ::SetEvent(hRelease);
        });
        const std::string sError = Rig.LaunchError(eOptionWindowed);
        User.join();
        EXPECT_EQ("", sError);
        ASSERT_TRUE(bHeld) << "the launch never came to the held step";
        EXPECT_LE(dwAnswerMs, 15000u) << "the window's thread did the held work itself";
        EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty()) << "the program did not start once let go";
    }
}

// Nothing cached: the worker copies under the dialog, whose bar counts exactly the bytes that
// come from the server; a user-configuration file that exists is left alone and not counted.
TEST(LauncherTest, MissingDataIsCopiedUnderTheDialogAndAnExistingUserConfigFileIsKept)
{
    SLaunchRig Rig;
    ::CreateDirectoryA(Rig.Path("cfg").c_str(), nullptr);
    ASSERT_TRUE(WriteFileBytes(Rig.Path("cfg\\user.cfg"), "volume=11 (mine)\r\n"));
    uint32_t uExpectedTotal = 0;
    for (const char* szName : aFootprint)
        if (std::string(szName) != "cfg\\user.cfg")
            uExpectedTotal += static_cast<uint32_t>(Rig.m_Server.FileBytes(szName).size());

    Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> nBarUpper{ -1 };
    {
        CDialogWatch Watch([&](HWND hDlg) {
            // The range is set before the first read returns.
            WaitUntil([&] { return Rig.m_Control.nGatedReads > 0; }, 15000);
            WaitUntil([&] { return BarUpper(hDlg) != 100 && BarUpper(hDlg) != 0; }, 5000);
            nBarUpper = BarUpper(hDlg);
            testsupport::SaveWindowShot(hDlg, "LauncherFootprintCopy");
            ::SetEvent(Rig.m_Control.hGate);
        }, &Rig.m_Account.bCacheOpened);
        Rig.Launch(eOptionWindowed);
        Watch.Stop();
        EXPECT_EQ(1, Watch.Seen());
    }
    EXPECT_EQ(static_cast<int>(uExpectedTotal), nBarUpper.load());
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_EQ("volume=11 (mine)\r\n", ReadFileBytes(Rig.Path("cfg\\user.cfg")));
    for (const char* szName : { "bin\\game.exe", "data\\intro.pak", "data\\exact.pak", "empty.dat" })
        EXPECT_EQ(Rig.m_Server.FileBytes(szName), ReadFileBytes(Rig.Path(szName))) << szName;
    EXPECT_TRUE(Rig.Leftovers().empty());
}

TEST(LauncherTest, PreventOverwriteMFPCopiesNothing)
{
    SLaunchRig Rig;
    Rig.FillCache();
    ::CreateDirectoryA(Rig.Path("bin").c_str(), nullptr);
    ASSERT_TRUE(WriteFileBytes(Rig.Path("bin\\game.exe"), StandInBytes()));
    ASSERT_TRUE(WriteFileBytes(Rig.Path("data.pak.keep"), "x"));
    Rig.m_Account.bPreventOverwriteMFP = true;
    Rig.Launch(eOptionWindowed);
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_FALSE(FileExists(Rig.Path("data\\intro.pak")));
    EXPECT_FALSE(FileExists(Rig.Path("cfg\\user.cfg")));
    EXPECT_FALSE(FileExists(Rig.Path(Zarn::g_szFootprintListName)));
}

namespace {

// A launch of the rig's application by another client process over the same cache folder, as
// a desktop link's; it writes its failure text to the file vecArgs[2]. 0: it started the
// program; 1: it was told that the application runs; 2: it failed otherwise.
TAVON_CHILD_PROCESS(LaunchFromAnotherClient)
{
    SLaunchRig Rig(vecArgs.at(0), static_cast<uint32_t>(std::stoul(vecArgs.at(1))));
    const std::string sError = Rig.LaunchError(eOptionWindowed);
    WriteFileBytes(vecArgs.at(2), sError);
    if (sError.empty())
        return 0;
    return sError == cszAlreadyRunning ? 1 : 2;
}

// Runs that launch and waits for it; its failure text in *psError.
int LaunchFromAnotherClient(SLaunchRig& Rig, std::string* psError)
{
    const std::string sTextFile = Rig.m_Root / (testsupport::UniqueName("other-client") + ".txt");
    const int nCode = testsupport::RunChild("LaunchFromAnotherClient",
                                            { Rig.m_sAppDir, std::to_string(Rig.m_App.AppId), sTextFile });
    *psError = ReadFileBytes(sTextFile);
    return nCode;
}

// Ends a started program and waits until it has gone.
void EndProgram(const std::string& sPid)
{
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(sPid)));
    ASSERT_TRUE(h != nullptr) << sPid;
    ::TerminateProcess(h, 9);
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(h, 15000)) << sPid;
    ::CloseHandle(h);
}

} // namespace

// The launcher keeps nothing of the program it starts: a launch while that program still runs
// from the folder (started by this client or by another one that has ended since, as a
// desktop link's) is told that the application runs, in this process and in another, and
// changes no file; with "PreventOverwriteMFP" nothing needs replacing and it starts again.
// Once the program has ended, a launch starts it as usual.
TEST(LauncherTest, LaunchWhileTheProgramRunsIsToldSoAndOneAfterItEndsStartsIt)
{
    for (const bool bStartedByAnotherClient : { false, true })
    {
        SCOPED_TRACE(bStartedByAnotherClient ? "started by another client" : "started by this client");
        SLaunchRig Rig;
        Rig.FillCache();
        testsupport::CScriptedBoxes Boxes;
        Rig.SetScript("bin\\game.exe", "sleep=120000");
        std::string sOther;
        if (bStartedByAnotherClient)
            ASSERT_EQ(0, LaunchFromAnotherClient(Rig, &sOther)) << sOther;
        else
            ASSERT_EQ("", Rig.LaunchError(eOptionWindowed));
        const std::string sFirst = SReport(Rig.WaitForReport("bin\\game.exe")).Get("pid");
        ASSERT_FALSE(sFirst.empty());
        ASSERT_FALSE(ProcessIsGone(static_cast<DWORD>(std::stoul(sFirst))));
        // No file the program holds: a launch that copied would write it anew.
        ASSERT_TRUE(WriteFileBytes(Rig.Path("data\\intro.pak"), "changed"));
        ASSERT_TRUE(::DeleteFileA(Rig.ReportPath("bin\\game.exe").c_str()));

        EXPECT_EQ(cszAlreadyRunning, Rig.LaunchError(eOptionWindowed));
        EXPECT_EQ(1, LaunchFromAnotherClient(Rig, &sOther)) << sOther;
        EXPECT_EQ("changed", ReadFileBytes(Rig.Path("data\\intro.pak")));
        EXPECT_TRUE(Rig.Leftovers().empty());
        EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty()) << "the program was started again";

        Rig.m_Account.bPreventOverwriteMFP = true;
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
        const std::string sSecond = SReport(Rig.WaitForReport("bin\\game.exe")).Get("pid");
        EXPECT_FALSE(sSecond.empty());
        EXPECT_NE(sFirst, sSecond);
        Rig.m_Account.bPreventOverwriteMFP = false;
        EXPECT_EQ("changed", ReadFileBytes(Rig.Path("data\\intro.pak")));

        EndProgram(sFirst);
        if (!sSecond.empty())
            EndProgram(sSecond);
        ASSERT_TRUE(::DeleteFileA(Rig.ReportPath("bin\\game.exe").c_str()));
        Rig.SetScript("bin\\game.exe", "");
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
        EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
        EXPECT_EQ(Rig.m_Server.FileBytes("data\\intro.pak"), ReadFileBytes(Rig.Path("data\\intro.pak")));
        EXPECT_EQ(0u, Boxes.Count());
    }
}

// A running application that keeps a footprint file open (as a game its data), letting others
// read it but not write or delete it, holds it as its image would: the launch is told that the
// application runs and leaves the file alone, and the next one, once the file is let go, starts.
TEST(LauncherTest, AFootprintFileKeptOpenByTheApplicationIsNoFailedCopy)
{
    SLaunchRig Rig;
    Rig.FillCache();
    testsupport::CScriptedBoxes Boxes;
    ASSERT_EQ("", Rig.LaunchError(eOptionWindowed));
    const std::string sPid = SReport(Rig.WaitForReport("bin\\game.exe")).Get("pid");
    ASSERT_FALSE(sPid.empty());
    EXPECT_TRUE(WaitUntil([&] { return ProcessIsGone(static_cast<DWORD>(std::stoul(sPid))); }, 15000));
    ASSERT_TRUE(WriteFileBytes(Rig.Path("data\\intro.pak"), "changed"));
    HANDLE hHeld = ::CreateFileA(Rig.Path("data\\intro.pak").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    EXPECT_EQ(cszAlreadyRunning, Rig.LaunchError(eOptionWindowed));
    ::CloseHandle(hHeld);
    EXPECT_EQ("changed", ReadFileBytes(Rig.Path("data\\intro.pak")));
    EXPECT_TRUE(Rig.Leftovers().empty());

    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_EQ(Rig.m_Server.FileBytes("data\\intro.pak"), ReadFileBytes(Rig.Path("data\\intro.pak")));
    EXPECT_EQ(0u, Boxes.Count());
}

// Cancel while a file is being read: nothing starts, no message, every old file is as it was,
// no file after the cancelled one is touched, and nothing half written is left.
TEST(LauncherTest, CancelStartsNothingAndLeavesTheOldFiles)
{
    SLaunchRig Rig;
    ::CreateDirectoryA(Rig.Path("bin").c_str(), nullptr);
    ::CreateDirectoryA(Rig.Path("data").c_str(), nullptr);
    ASSERT_TRUE(WriteFileBytes(Rig.Path("bin\\game.exe"), "old program"));
    ASSERT_TRUE(WriteFileBytes(Rig.Path("data\\intro.pak"), "old intro"));
    testsupport::CScriptedBoxes Boxes;
    EXPECT_EQ("", LaunchCancelledAtTheGate(Rig));
    EXPECT_EQ(1, Rig.m_Control.nGatedReads.load());
    EXPECT_EQ(0u, Boxes.Count());
    EXPECT_EQ("old program", ReadFileBytes(Rig.Path("bin\\game.exe")));
    EXPECT_EQ("old intro", ReadFileBytes(Rig.Path("data\\intro.pak")));
    EXPECT_FALSE(FileExists(Rig.Path("data\\exact.pak")));
    EXPECT_FALSE(FileExists(Rig.Path("empty.dat")));
    EXPECT_TRUE(Rig.Leftovers().empty());
    EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());
}

// Cancel that comes while one file is read to its end: that file is complete and kept, and the
// next one is not begun (not even its folder is made).
TEST(LauncherTest, CancelBetweenTwoFilesBeginsNoFurtherFile)
{
    // "aa.dat" comes first in the footprint, "bin\game.exe" next.
    SLaunchRig Rig(true, { "aa.dat" });
    {
        // "aa.dat" is read from the cache, not the server, so that the Cancel's abort of the
        // server reads cannot end it: which of the two comes first is up to the threads.
        std::unique_ptr<Zarn::ICache> pCache(Rig.m_pProvider->OpenCache(
            Rig.m_sAppDir, Rig.m_App.AppId, Rig.m_App.CurVersionId, cszUser, Zarn::TCallbackInfo(), true));
        uint8_t au8Buf[16];
        uint32_t uRead = 0, uUncached = 0;
        pCache->Read("aa.dat", 0, sizeof au8Buf, au8Buf, &uRead, &uUncached);
        ASSERT_EQ(5u, uRead);
    }
    testsupport::CScriptedBoxes Boxes;
    Rig.m_Control.sGateFile = "aa.dat";
    EXPECT_EQ("", LaunchCancelledAtTheGate(Rig));
    EXPECT_EQ(1, Rig.m_Control.nGatedReads.load());
    EXPECT_EQ("extra", ReadFileBytes(Rig.Path("aa.dat")));
    const DWORD dwBin = ::GetFileAttributesA(Rig.Path("bin").c_str());
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, dwBin);
    EXPECT_EQ(0u, Boxes.Count());
    EXPECT_TRUE(Rig.Leftovers().empty());
}

// Cancel while the content server holds a read back: the read ends at once instead of after
// the socket's time-out (20 s here) and a second try, whether the server closes when the
// client lets go of the link or keeps it open and silent; the window of the launching thread
// answers throughout, nothing starts and nothing is reported.
TEST(LauncherTest, CancelWhileTheServerHoldsTheReadBackEndsTheReadAtOnce)
{
    struct SCase
    {
        const char* szName;
        tavonpeer::EContentAction eAction;
        // The server's side of the link ends once the client has let go of it.
        bool bServerCloses;
    };
    const SCase aCases[] = {
        { "stalled, closing when the client lets go", tavonpeer::eContentStallRead, true },
        { "silent, the link held open", tavonpeer::eContentSilentRead, false },
    };
    for (const SCase& Case : aCases)
    {
        SCOPED_TRACE(Case.szName);
        SLaunchRig Rig;
        testsupport::CScriptedBoxes Boxes;
        testsupport::CProbeWindow Probe;
        tavonpeer::CContentServerPeer& Peer = Rig.m_Server.Peer();
        const size_t uBefore = Peer.NumConnections();
        ASSERT_TRUE(Peer.WaitForFinished(uBefore, 10000));
        Peer.PushScript(tavonpeer::SContentScript(Case.eAction, 0));
        std::atomic<bool> bStalled{ false };
        std::atomic<bool> bClosedAfterCancel{ false };
        std::atomic<ULONGLONG> u64Cancelled{ 0 };
        std::atomic<DWORD> dwAnswerMs{ 0 };
        std::atomic<bool> bUserDone{ false };
        {
            CDialogWatch Watch([&](HWND hDlg) {
                bStalled = Peer.WaitForReadRequests(1, 15000);
                // The moment of the user's click: the launch may be back before the dialog's
                // window has gone from the watcher's sight.
                u64Cancelled = ::GetTickCount64();
                testsupport::ClickButton(hDlg, IDCANCEL);
                testsupport::WaitForWindowGone(hDlg, 10000);
                dwAnswerMs = Probe.AnswerMs(10000);
                if (Case.bServerCloses)
                    bClosedAfterCancel = Peer.WaitForFinished(uBefore + 1, 10000);
                bUserDone = true;
            }, &Rig.m_Account.bCacheOpened);
            EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
            const ULONGLONG u64Returned = ::GetTickCount64();
            // A launch that is back already leaves the probe to the thread's own message loop,
            // as the client's window would.
            testsupport::PumpMessagesUntil([&] { return bUserDone.load(); }, 30000);
            Watch.Stop();
            EXPECT_EQ(1, Watch.Seen());
            // Generous against a loaded machine, well short of the socket's time-out.
            EXPECT_LT(u64Returned - u64Cancelled.load(), 5000u) << "the cancelled read waited for the server";
        }
        EXPECT_TRUE(bStalled);
        EXPECT_EQ(Case.bServerCloses, bClosedAfterCancel.load());
        EXPECT_LT(dwAnswerMs.load(), 2000u) << "the window stood still after Cancel";
        EXPECT_EQ(1, Rig.m_pProvider->nAborts.load());
        EXPECT_EQ(0u, Boxes.Count());
        EXPECT_TRUE(Rig.Leftovers().empty());
        EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());
    }
}

// A content server that takes the connection and never answers the log-in, met by the launch's
// opening of a cache that exists: the window goes on answering, the loading dialog comes
// within a second, and its Cancel ends the launch within a second or two with no box. The
// cache is free afterwards (another party takes its lock at once), and once the server
// answers again the next launch goes ahead. With the opening on the window's thread the
// window stood still and no dialog came until the log-in had given up, five times over.
TEST(LauncherTest, CancelWhileTheOpeningsLogInWaitsForASilentServerEndsTheLaunchQuietly)
{
    // Above the bounds below, so that a log-in that is not ended shows as one.
    common::SetSocketTimeoutMs(5000);
    SLaunchRig Rig;
    testsupport::CScriptedBoxes Boxes;
    testsupport::CProbeWindow Probe;
    tavonpeer::CContentServerPeer& Peer = Rig.m_Server.Peer();
    Peer.SetSessionTimeoutMs(120000);
    const size_t uBefore = Peer.NumConnections();
    ASSERT_TRUE(Peer.WaitForFinished(uBefore, 10000));
    Peer.PushScript(tavonpeer::SContentScript(tavonpeer::eContentSilentLogin));
    std::atomic<bool> bSilenced{ false };
    std::atomic<bool> bShownWhileTheLogInWaits{ false };
    std::atomic<ULONGLONG> u64Shown{ 0 };
    std::atomic<ULONGLONG> u64Cancelled{ 0 };
    DWORD dwLongestAnswerMs = 0;
    ULONGLONG u64LongestAsked = 0;
    ULONGLONG u64Returned = 0;
    const ULONGLONG u64Start = ::GetTickCount64();
    {
        testsupport::CAnswerWatch Answers(Probe);
        CDialogWatch Watch([&](HWND hDlg) {
            u64Shown = ::GetTickCount64();
            bSilenced = Peer.WaitForSilencedCommands(1, 15000);
            // The log-in's connection has not ended: the client ends it at the Cancel below, or
            // at its socket's time-out when nothing ends its wait.
            bShownWhileTheLogInWaits = bSilenced && !Peer.WaitForFinished(uBefore + 1, 0);
            u64Cancelled = ::GetTickCount64();
            testsupport::ClickButton(hDlg, IDCANCEL);
            testsupport::WaitForWindowGone(hDlg, 10000);
        });
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
        u64Returned = ::GetTickCount64();
        dwLongestAnswerMs = Answers.Stop();
        u64LongestAsked = Answers.LongestAsked();
        Watch.Stop();
        EXPECT_EQ(1, Watch.Seen()) << "no dialog while the log-in waited";
    }
    EXPECT_TRUE(bSilenced) << "the launch did not log in";
    ASSERT_NE(0u, u64Shown.load());
    // The dialog comes after half a second, while the log-in still waits, however long a loaded
    // machine takes to make it; the window answers at once. The bounds sit just below the
    // socket's time-out of 5 s, so that a busy machine's slowness passes and a wait for the
    // silent server (a whole time-out at least) still shows.
    const ULONGLONG cu64BelowATimeOutMs = 4000;
    EXPECT_TRUE(bShownWhileTheLogInWaits) << "the dialog came only once the log-in had ended, "
                                          << (u64Shown - u64Start) << " ms after the double-click";
    EXPECT_LT(u64Returned - u64Cancelled, cu64BelowATimeOutMs) << "the launch waited for the server after Cancel";
    EXPECT_LT(dwLongestAnswerMs, cu64BelowATimeOutMs) << "the window stood still while the log-in waited, from "
                                        << (u64LongestAsked - u64Start) << " ms after the double-click (the dialog at "
                                        << (u64Shown - u64Start) << " ms, Cancel at " << (u64Cancelled - u64Start)
                                        << " ms, back at " << (u64Returned - u64Start) << " ms)";
    EXPECT_EQ(0u, Boxes.Count());
    {
        Zarn::CCacheAccessMutex Lock(Rig.m_App.AppId, true);
        EXPECT_TRUE(Lock.IsHeld()) << "the cancelled launch kept the cache";
    }
    EXPECT_EQ(CLauncher::eNoLaunch, CLauncher::GetLaunchState(Rig.m_App.AppId));
    EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());

    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty()) << "the launch after the server came back did not start";
    EXPECT_EQ(0u, Boxes.Count());
}

// Cancel while the launch's opening waits for the server: the launch returns only once the
// opening's thread has let go of the cache, so that whoever comes next (the user trying again,
// another process, the cache's loader) finds it free at once. The stand-in opening keeps the
// cache's lock a moment after the abort, as an opening that still closes its file does.
TEST(LauncherTest, CancelledOpeningHasLetGoOfTheCacheWhenTheLaunchReturns)
{
    SLaunchRig Rig;
    Rig.m_pProvider->nOpens = 0;
    Rig.m_Control.nHoldOpenAt = 1;
    Rig.m_Control.hHeldSeen = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(Rig.m_Control.hHeldSeen != nullptr);
    testsupport::CScriptedBoxes Boxes;
    std::atomic<bool> bHeld{ false };
    std::string sError;
    DWORD dwLock = WAIT_FAILED;
    {
        CDialogWatch Watch([&](HWND hDlg) {
            bHeld = WaitUntil([&] { return Rig.m_Control.bHolding.load(); }, 30000);
            testsupport::ClickButton(hDlg, IDCANCEL);
        });
        sError = Rig.LaunchError(eOptionWindowed);
        dwLock = cachetest::LockSeenFromAnotherThread(Rig.m_App.AppId);
        ::SetEvent(Rig.m_Control.hHeldSeen);
        Watch.Stop();
        EXPECT_EQ(1, Watch.Seen());
    }
    EXPECT_TRUE(bHeld) << "the opening did not take the cache";
    EXPECT_EQ("", sError);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), dwLock) << "the cache was still held when the launch returned";
    // Whatever the launch did, the stand-in is done before the rig goes.
    EXPECT_TRUE(WaitUntil([&] { return !Rig.m_Control.bHolding.load(); }, 30000));
    EXPECT_EQ(0u, Boxes.Count());
    EXPECT_FALSE(FileExists(Rig.ReportPath("bin\\game.exe")));
    ::CloseHandle(Rig.m_Control.hHeldSeen);
    Rig.m_Control.hHeldSeen = nullptr;
}

namespace {

// A window of the launching thread, as the main window would be: a message to it runs a
// launch of the same application there, as a double-click would, and keeps what it found.
struct SProbe
{
    SLaunchRig* pRig = nullptr;
    CLauncher::ELaunchState eState = CLauncher::eNoLaunch;
    bool bMarkHeld = false;
    std::string sRelaunchError;
};
const UINT cuProbeMessage = WM_APP + 7;

LRESULT CALLBACK ProbeProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg != cuProbeMessage)
        return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
    SProbe& Probe = *reinterpret_cast<SProbe*>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA));
    const uint32_t uAppId = Probe.pRig->m_App.AppId;
    Probe.eState = CLauncher::GetLaunchState(uAppId);
    if (HANDLE hMark = ::OpenMutexA(SYNCHRONIZE, FALSE, CLauncher::GetEndingMarkName(uAppId).c_str()))
    {
        Probe.bMarkHeld = true;
        ::CloseHandle(hMark);
    }
    Probe.sRelaunchError = Probe.pRig->LaunchError(eOptionWindowed);
    return 1;
}

std::string EndingReadyEventName(uint32_t uAppId)
{
    return "TavonLaunchEndingReady_" + std::to_string(uAppId);
}

// Another process's launch of the application: it finds the mark of the launch that winds
// down, and waits for it. 0: the wait ended with the cache free; 1: it timed out; 2: the
// cache's event was still there; 3: no mark to wait for.
TAVON_CHILD_PROCESS(WaitForEndingLaunch)
{
    const uint32_t uAppId = static_cast<uint32_t>(std::stoul(vecArgs.at(0)));
    HANDLE hMark = ::OpenMutexA(SYNCHRONIZE, FALSE, CLauncher::GetEndingMarkName(uAppId).c_str());
    if (!hMark)
        return 3;
    HANDLE hReady = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, EndingReadyEventName(uAppId).c_str());
    if (hReady)
    {
        ::SetEvent(hReady);
        ::CloseHandle(hReady);
    }
    const bool bEnded = CLauncher::WaitForLaunchEndingElsewhere(uAppId, 30000);
    ::CloseHandle(hMark);
    if (!bEnded)
        return 1;
    HANDLE hEvent = ::OpenEventA(SYNCHRONIZE, FALSE, Zarn::CCacheAccessMutex::GetEventName(uAppId).c_str());
    if (!hEvent)
        return 0;
    ::CloseHandle(hEvent);
    return 2;
}

} // namespace

// After Cancel the launch winds down (its worker ends its read, then the cache is closed)
// while the thread's windows go on answering; a launch asked for meanwhile is told that the
// previous one is still ending, not that the application runs, and opens nothing; one of
// another process waits until the cache is free. Once the first has returned, the next
// launch goes ahead.
TEST(LauncherTest, WindowAnswersWhileACancelledLaunchWindsDownAndARelaunchIsToldSo)
{
    SLaunchRig Rig;
    testsupport::CScriptedBoxes Boxes;
    WNDCLASSA Class = {};
    Class.lpfnWndProc = &ProbeProc;
    Class.hInstance = ::GetModuleHandleA(nullptr);
    Class.lpszClassName = "TavonLaunchProbe";
    ::RegisterClassA(&Class);
    SProbe Probe;
    Probe.pRig = &Rig;
    HWND hProbe = ::CreateWindowA("TavonLaunchProbe", "probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  Class.hInstance, nullptr);
    ASSERT_TRUE(hProbe != nullptr);
    ::SetWindowLongPtrA(hProbe, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&Probe));

    // The worker's read stays in the cache until the gate opens: the wind-down lasts as long
    // as the test wants, whatever the Cancel's abort of the server's reads does.
    Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool bAnswered = false;
    int nOpensBefore = 0;
    HANDLE hChildReady = ::CreateEventA(nullptr, TRUE, FALSE, EndingReadyEventName(Rig.m_App.AppId).c_str());
    HANDLE hChild = nullptr;
    bool bChildWaits = false;
    CDialogWatch Watch([&](HWND hDlg) {
        WaitUntil([&] { return Rig.m_Control.nGatedReads > 0; }, 15000);
        testsupport::ClickButton(hDlg, IDCANCEL);
        testsupport::WaitForWindowGone(hDlg, 10000);
        nOpensBefore = Rig.m_pProvider->nOpens.load();
        hChild = testsupport::StartChild("WaitForEndingLaunch", { std::to_string(Rig.m_App.AppId) });
        HANDLE ahWait[2] = { hChildReady, hChild };
        bChildWaits = hChild && ::WaitForMultipleObjects(2, ahWait, FALSE, 30000) == WAIT_OBJECT_0;
        // Generous: the window answers at once unless its thread waits for the worker.
        DWORD_PTR uResult = 0;
        bAnswered = ::SendMessageTimeoutA(hProbe, cuProbeMessage, 0, 0, SMTO_NORMAL, 10000, &uResult) != 0 &&
                    uResult == 1;
        ::SetEvent(Rig.m_Control.hGate);
    }, &Rig.m_Account.bCacheOpened);
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    Watch.Stop();
    EXPECT_EQ(1, Watch.Seen());
    EXPECT_TRUE(bAnswered) << "the window did not answer while the cancelled launch wound down";
    EXPECT_EQ(CLauncher::eLaunchEnding, Probe.eState);
    EXPECT_TRUE(Probe.bMarkHeld);
    EXPECT_EQ(CLauncher::LaunchStillEndingText(cszAppName), Probe.sRelaunchError);
    EXPECT_EQ(nOpensBefore, Rig.m_pProvider->nOpens.load()) << "the refused launch opened the cache";
    ASSERT_TRUE(hChild != nullptr);
    EXPECT_TRUE(bChildWaits);
    DWORD dwChildCode = 99;
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(hChild, 30000));
    ::GetExitCodeProcess(hChild, &dwChildCode);
    EXPECT_EQ(0u, dwChildCode) << "1: the other process's wait timed out, 2: it ended before the cache was closed, "
                                  "3: it found no mark";
    ::CloseHandle(hChild);
    ::CloseHandle(hChildReady);

    // Wound down: nothing is left of it, and the next launch starts the program.
    EXPECT_EQ(CLauncher::eNoLaunch, CLauncher::GetLaunchState(Rig.m_App.AppId));
    HANDLE hMark = ::OpenMutexA(SYNCHRONIZE, FALSE, CLauncher::GetEndingMarkName(Rig.m_App.AppId).c_str());
    EXPECT_TRUE(hMark == nullptr);
    if (hMark)
        ::CloseHandle(hMark);
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_EQ(0u, Boxes.Count());
    ::DestroyWindow(hProbe);
}

namespace {

// Whether a thread other than the launch's finds the application's ending mark held.
bool EndingMarkHeldSeenFromAnotherThread(uint32_t uAppId)
{
    bool bHeld = false;
    std::thread Other([&] {
        HANDLE hMark = ::OpenMutexA(SYNCHRONIZE, FALSE, CLauncher::GetEndingMarkName(uAppId).c_str());
        if (!hMark)
            return;
        const DWORD dwWait = ::WaitForSingleObject(hMark, 0);
        bHeld = dwWait == WAIT_TIMEOUT;
        if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED_0)
            ::ReleaseMutex(hMark);
        ::CloseHandle(hMark);
    });
    Other.join();
    return bHeld;
}

// Told by the holder of a winding-down launch's mark, just before it lets the mark go, whether
// the launch had left the process's list by then: it must not have, whatever the order in which
// the threads come to run. Counted in a state of its own, which the holder may outlive a test.
struct SMarkReleaseProbe
{
    std::shared_ptr<std::atomic<int>> pReleases = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> pLeftFirst = std::make_shared<std::atomic<int>>(0);
    std::function<void(uint32_t)> Hook() const
    {
        return [pReleases = pReleases, pLeftFirst = pLeftFirst](uint32_t uAppId) {
            ++*pReleases;
            if (CLauncher::GetLaunchState(uAppId) == CLauncher::eNoLaunch)
                ++*pLeftFirst;
        };
    }
};

// Watches, from a thread of its own, the launch of an application wind down: the moment the
// process's list says no launch, the launch's mark for other processes must be let go already
// (it goes before, or with, the launch leaving the list). Made while the mark is held. So the
// wrong order is caught as it happens, however slowly the machine lets the mark go, and a
// launch that is only slow to leave the list is told apart from one that left it too early.
class CWindDownWatch
{
public:
    explicit CWindDownWatch(uint32_t uAppId)
        : m_uAppId(uAppId), m_hMark(::OpenMutexA(SYNCHRONIZE, FALSE, CLauncher::GetEndingMarkName(uAppId).c_str())),
          m_hLeft(::CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
        m_Thread = std::thread([this] { Run(); });
    }
    ~CWindDownWatch()
    {
        m_bStop = true;
        m_Thread.join();
        if (m_hMark)
            ::CloseHandle(m_hMark);
        ::CloseHandle(m_hLeft);
    }
    bool MarkWasOpen() const { return m_hMark != nullptr; }
    // True once the launch has left the list, waited for at most dwMs.
    bool WaitForLeaving(DWORD dwMs) { return ::WaitForSingleObject(m_hLeft, dwMs) == WAIT_OBJECT_0; }
    // Whether the mark was still held at the moment the launch was first seen out of the list.
    bool MarkHeldAfterLeaving() const { return m_bMarkHeldAfterLeaving; }

private:
    void Run()
    {
        while (!m_bStop)
        {
            if (CLauncher::GetLaunchState(m_uAppId) == CLauncher::eNoLaunch)
            {
                const DWORD dwWait = m_hMark ? ::WaitForSingleObject(m_hMark, 0) : WAIT_OBJECT_0;
                m_bMarkHeldAfterLeaving = dwWait == WAIT_TIMEOUT;
                if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED_0)
                    ::ReleaseMutex(m_hMark);
                ::SetEvent(m_hLeft);
                return;
            }
            ::SwitchToThread();
        }
    }

    uint32_t m_uAppId;
    HANDLE m_hMark;
    HANDLE m_hLeft;
    std::atomic<bool> m_bStop{ false };
    std::atomic<bool> m_bMarkHeldAfterLeaving{ false };
    std::thread m_Thread;
};

} // namespace

// A step of the launch's own, or a worker after Cancel, that outlasts its bound fails the
// launch; but it still holds the cache, so the launch counts as under way (cancelled: as
// ending, its mark held for other processes) until that step has let go of it. A relaunch
// meanwhile is refused without opening the cache; once the step ends, the cache has been
// closed cleanly and the next launch starts the program.
TEST(LauncherTest, AStepKeptPastItsBoundKeepsTheLaunchCountedUntilItLetsGoOfTheCache)
{
    const struct
    {
        const char* szWhat;
        bool bUnderDialog;
    } aCases[] = {
        { "the footprint's list and the version record, held", false },
        { "the copy under the dialog, cancelled while a read is held", true },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szWhat);
        SLaunchRig Rig;
        testsupport::CScriptedBoxes Boxes;
        CHeldRegistry* pRegistry = new CHeldRegistry(Rig.m_pRegistry);
        const registry::RegistryHandle rcpRegistry(pRegistry);
        Rig.m_Services.Registry = rcpRegistry;
        HANDLE hRelease = pRegistry->m_hRelease;
        std::function<bool()> fnHeld = [pRegistry] { return pRegistry->m_bHeld.load(); };
        const SMarkReleaseProbe Probe;
        Rig.m_Services.fnBeforeEndingMarkRelease = Probe.Hook();
        // Short against the hold, which lasts until the test lets it go: the held step is kept.
        if (rCase.bUnderDialog)
        {
            Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
            hRelease = Rig.m_Control.hGate;
            fnHeld = [&Rig] { return Rig.m_Control.nGatedReads.load() > 0; };
            Rig.m_Services.uWorkerEndWaitMs = 200;
        }
        else
        {
            Rig.FillCache();
            pRegistry->m_bArmed = true;
            Rig.m_Services.uOwnStepWaitMs = 200;
        }
        std::string sError;
        {
            CDialogWatch Watch([&](HWND hDlg) {
                WaitUntil(fnHeld, 15000);
                testsupport::ClickButton(hDlg, IDCANCEL);
            }, &Rig.m_Account.bCacheOpened);
            sError = Rig.LaunchError(eOptionWindowed);
            Watch.Stop();
            EXPECT_EQ(rCase.bUnderDialog ? 1 : 0, Watch.Seen());
        }
        EXPECT_EQ("The launch did not end in time", sError);
        EXPECT_EQ(rCase.bUnderDialog ? CLauncher::eLaunchEnding : CLauncher::eLaunchUnderWay,
                  CLauncher::GetLaunchState(Rig.m_App.AppId));
        EXPECT_EQ(rCase.bUnderDialog, EndingMarkHeldSeenFromAnotherThread(Rig.m_App.AppId));
        const int nOpens = Rig.m_pProvider->nOpens.load();
        EXPECT_EQ(rCase.bUnderDialog ? CLauncher::LaunchStillEndingText(cszAppName)
                                     : "The application " + std::string(cszAppName) + " is already running.\n",
                  Rig.LaunchError(eOptionWindowed));
        EXPECT_EQ(nOpens, Rig.m_pProvider->nOpens.load()) << "the refused launch opened the cache";
        EXPECT_TRUE(WaitUntil(fnHeld, 30000)) << "the step never came to the hold";

        {
            CWindDownWatch Watch(Rig.m_App.AppId);
            EXPECT_EQ(rCase.bUnderDialog, Watch.MarkWasOpen());
            ::SetEvent(hRelease);
            // Slow: the kept step has not ended, or the launch not left the list, in a minute.
            EXPECT_TRUE(Watch.WaitForLeaving(60000)) << "the launch stayed counted after its kept step ended";
            // Wrong: the list said no launch while the mark was still held.
            EXPECT_FALSE(Watch.MarkHeldAfterLeaving()) << "the launch left the list before its mark was let go";
        }
        EXPECT_EQ(rCase.bUnderDialog ? 1 : 0, Probe.pReleases->load());
        EXPECT_EQ(0, Probe.pLeftFirst->load()) << "the launch left the list before its mark was let go";
        EXPECT_FALSE(EndingMarkHeldSeenFromAnotherThread(Rig.m_App.AppId));
        Rig.m_Services.uOwnStepWaitMs = Rig.m_Services.uWorkerEndWaitMs = 5 * 60 * 1000;
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
        EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
        EXPECT_EQ(0u, Boxes.Count());
    }
}

// A launch begun while a kept step of an earlier one still holds the cache finds that launch
// when it is made, and is refused for it even when the step ends, and the earlier launch goes,
// before the new one comes to open the cache: what it found at its making stands, so that it
// never runs without being counted. The launch after that starts the program.
TEST(LauncherTest, ALaunchBegunWhileAKeptStepHoldsTheCacheIsRefusedThoughTheStepEndsFirst)
{
    SLaunchRig Rig;
    testsupport::CScriptedBoxes Boxes;
    CHeldRegistry* pRegistry = new CHeldRegistry(Rig.m_pRegistry);
    const registry::RegistryHandle rcpRegistry(pRegistry);
    Rig.m_Services.Registry = rcpRegistry;
    Rig.FillCache();
    pRegistry->m_bArmed = true;
    Rig.m_Services.uOwnStepWaitMs = 200;
    EXPECT_EQ("The launch did not end in time", Rig.LaunchError(eOptionWindowed));
    ASSERT_EQ(CLauncher::eLaunchUnderWay, CLauncher::GetLaunchState(Rig.m_App.AppId));

    // Between the new launch's making and its opening of the cache, the step ends.
    bool bEarlierGone = false;
    CLauncher::ELaunchState eSeenAtMaking = CLauncher::eNoLaunch;
    Rig.m_Account.fnWhenAsked = [&] {
        eSeenAtMaking = CLauncher::GetLaunchState(Rig.m_App.AppId);
        ::SetEvent(pRegistry->m_hRelease);
        bEarlierGone =
            WaitUntil([&] { return CLauncher::GetLaunchState(Rig.m_App.AppId) == CLauncher::eNoLaunch; }, 60000);
    };
    Rig.m_Services.uOwnStepWaitMs = 5 * 60 * 1000;
    const int nOpens = Rig.m_pProvider->nOpens.load();
    EXPECT_EQ("The application " + std::string(cszAppName) + " is already running.\n",
              Rig.LaunchError(eOptionWindowed));
    Rig.m_Account.fnWhenAsked = nullptr;
    EXPECT_EQ(CLauncher::eLaunchUnderWay, eSeenAtMaking);
    EXPECT_TRUE(bEarlierGone) << "the kept step did not end within a minute of its release";
    EXPECT_EQ(nOpens, Rig.m_pProvider->nOpens.load()) << "the refused launch opened the cache";
    EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty()) << "the refused launch started the program";
    EXPECT_EQ(CLauncher::eNoLaunch, CLauncher::GetLaunchState(Rig.m_App.AppId));

    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_EQ(0u, Boxes.Count());
}

// The close of the launch's cache (on the thread that opened it) that outlasts its bound: the
// program has started and the launch returns, but the cache is still open, so the launch
// counts as ending, its mark held for other processes, until the close is over; a relaunch
// meanwhile is told that the launch still ends (not that the application runs, which an
// opening of the still-held cache would say), and opens nothing. No assertion comes from the
// thread that gave up waiting (the tests fail on any that is not expected). Once closed, nothing is left and the next launch starts.
TEST(LauncherTest, ACloseKeptPastItsBoundKeepsTheLaunchEndingUntilTheCacheIsClosed)
{
    SLaunchRig Rig;
    Rig.FillCache();
    testsupport::CScriptedBoxes Boxes;
    Rig.m_Control.hHoldClose = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Rig.m_Services.uCacheCloseWaitMs = 200;
    const SMarkReleaseProbe Probe;
    Rig.m_Services.fnBeforeEndingMarkRelease = Probe.Hook();
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_TRUE(WaitUntil([&] { return Rig.m_Control.nHeldCloses.load() == 1; }, 60000));

    EXPECT_EQ(CLauncher::eLaunchEnding, CLauncher::GetLaunchState(Rig.m_App.AppId));
    EXPECT_TRUE(EndingMarkHeldSeenFromAnotherThread(Rig.m_App.AppId));
    const int nOpens = Rig.m_pProvider->nOpens.load();
    EXPECT_EQ(CLauncher::LaunchStillEndingText(cszAppName), Rig.LaunchError(eOptionWindowed));
    EXPECT_EQ(nOpens, Rig.m_pProvider->nOpens.load()) << "the refused launch opened the cache";

    {
        CWindDownWatch Watch(Rig.m_App.AppId);
        ::SetEvent(Rig.m_Control.hHoldClose);
        EXPECT_TRUE(Watch.WaitForLeaving(60000)) << "the launch stayed counted after its cache closed";
        EXPECT_FALSE(Watch.MarkHeldAfterLeaving()) << "the launch left the list before its mark was let go";
    }
    EXPECT_EQ(1, Probe.pReleases->load());
    EXPECT_EQ(0, Probe.pLeftFirst->load()) << "the launch left the list before its mark was let go";
    EXPECT_FALSE(EndingMarkHeldSeenFromAnotherThread(Rig.m_App.AppId));

    Rig.EndReportedProcess("bin\\game.exe");
    ASSERT_TRUE(::DeleteFileA(Rig.ReportPath("bin\\game.exe").c_str()));
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_EQ(0u, Boxes.Count());
    ::CloseHandle(Rig.m_Control.hHoldClose);
    Rig.m_Control.hHoldClose = nullptr;
}

namespace {

std::string MarkHeldElsewhereEventName(uint32_t uAppId)
{
    return "TavonMarkHeldElsewhere_" + std::to_string(uAppId);
}

std::string MarkLetGoElsewhereEventName(uint32_t uAppId)
{
    return "TavonMarkLetGoElsewhere_" + std::to_string(uAppId);
}

// Another client's launch of the application that holds its ending mark until it is told to
// let it go, or is ended (which leaves the mark abandoned). 0: it held the mark and let it go;
// 2: no events to go by; 3: the mark was there already.
TAVON_CHILD_PROCESS(HoldEndingMark)
{
    const uint32_t uAppId = static_cast<uint32_t>(std::stoul(vecArgs.at(0)));
    HANDLE hHeld = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, MarkHeldElsewhereEventName(uAppId).c_str());
    HANDLE hLetGo = ::OpenEventA(SYNCHRONIZE, FALSE, MarkLetGoElsewhereEventName(uAppId).c_str());
    if (!hHeld || !hLetGo)
        return 2;
    HANDLE hMark = ::CreateMutexA(nullptr, TRUE, CLauncher::GetEndingMarkName(uAppId).c_str());
    if (!hMark || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return 3;
    ::SetEvent(hHeld);
    ::WaitForSingleObject(hLetGo, 60000);
    ::ReleaseMutex(hMark);
    ::CloseHandle(hMark);
    ::CloseHandle(hHeld);
    ::CloseHandle(hLetGo);
    return 0;
}

} // namespace

// A cancelled launch that winds down holds its mark for other processes whatever is left of
// an earlier mark of the name: one whose owner's process ended while a waiter kept the name
// open (abandoned), one that a waiter has open and nobody owns, and one that another client's
// launch holds and lets go meanwhile, which is waited for. Another process's wait then lasts
// until the launch has let go of the cache, and a relaunch here is told that the launch still
// ends. A mark that another launch keeps past the wait is not this launch's: the launch does
// not count as ending then, and a relaunch meanwhile is told that the application runs.
TEST(LauncherTest, AWindingDownLaunchHoldsItsMarkWhateverIsLeftOfAnEarlierOne)
{
    enum EEarlier
    {
        eOwnerEnded,
        eOpenOnly,
        eHeldThenLetGo,
        eHeldPastTheWait
    };
    const struct
    {
        const char* szWhat;
        EEarlier eEarlier;
    } aCases[] = {
        { "its owner's process ended, a waiter keeps the name open", eOwnerEnded },
        { "a waiter has it open, nobody owns it", eOpenOnly },
        { "another client's launch holds it and lets go meanwhile", eHeldThenLetGo },
        { "another client's launch holds it past the wait", eHeldPastTheWait },
    };
    WNDCLASSA Class = {};
    Class.lpfnWndProc = &ProbeProc;
    Class.hInstance = ::GetModuleHandleA(nullptr);
    Class.lpszClassName = "TavonMarkProbe";
    ::RegisterClassA(&Class);
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szWhat);
        const bool bOwnMark = rCase.eEarlier != eHeldPastTheWait;
        SLaunchRig Rig;
        testsupport::CScriptedBoxes Boxes;
        const uint32_t uAppId = Rig.m_App.AppId;
        const std::string sMark = CLauncher::GetEndingMarkName(uAppId);
        HANDLE hHeldElsewhere = ::CreateEventA(nullptr, TRUE, FALSE, MarkHeldElsewhereEventName(uAppId).c_str());
        HANDLE hLetGo = ::CreateEventA(nullptr, TRUE, FALSE, MarkLetGoElsewhereEventName(uAppId).c_str());
        HANDLE hWaiterReady = ::CreateEventA(nullptr, TRUE, FALSE, EndingReadyEventName(uAppId).c_str());
        std::unique_ptr<testsupport::CChild> pHolder;
        // The name kept open here, as a waiter of another process would.
        HANDLE hKept = nullptr;
        if (rCase.eEarlier == eOpenOnly)
            hKept = ::CreateMutexA(nullptr, FALSE, sMark.c_str());
        else
        {
            pHolder.reset(new testsupport::CChild("HoldEndingMark", { std::to_string(uAppId) }));
            HANDLE ahWait[2] = { hHeldElsewhere, pHolder->Handle() };
            EXPECT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, ahWait, FALSE, 30000)) << "the holder did not hold";
            hKept = ::OpenMutexA(SYNCHRONIZE, FALSE, sMark.c_str());
            if (rCase.eEarlier == eOwnerEnded)
            {
                ::TerminateProcess(pHolder->Handle(), 9);
                EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pHolder->Handle(), 30000));
            }
        }
        EXPECT_TRUE(hKept != nullptr);

        SProbe Probe;
        Probe.pRig = &Rig;
        HWND hProbe = ::CreateWindowA("TavonMarkProbe", "probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                      Class.hInstance, nullptr);
        ASSERT_TRUE(hProbe != nullptr);
        ::SetWindowLongPtrA(hProbe, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&Probe));
        Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        bool bEnding = false;
        bool bHeldHere = false;
        bool bWaiterWaits = false;
        bool bAnswered = false;
        std::unique_ptr<testsupport::CChild> pWaiter;
        {
            CDialogWatch Watch([&](HWND hDlg) {
                WaitUntil([&] { return Rig.m_Control.nGatedReads > 0; }, 15000);
                testsupport::ClickButton(hDlg, IDCANCEL);
                testsupport::WaitForWindowGone(hDlg, 10000);
                if (rCase.eEarlier == eHeldThenLetGo)
                {
                    ::SetEvent(hLetGo);
                    EXPECT_EQ(0, pHolder->Wait(30000));
                }
                if (bOwnMark)
                {
                    bEnding = WaitUntil(
                        [&] { return CLauncher::GetLaunchState(uAppId) == CLauncher::eLaunchEnding; }, 30000);
                    bHeldHere = EndingMarkHeldSeenFromAnotherThread(uAppId);
                    pWaiter.reset(new testsupport::CChild("WaitForEndingLaunch", { std::to_string(uAppId) }));
                    HANDLE ahWait[2] = { hWaiterReady, pWaiter->Handle() };
                    bWaiterWaits = ::WaitForMultipleObjects(2, ahWait, FALSE, 30000) == WAIT_OBJECT_0;
                }
                DWORD_PTR uResult = 0;
                bAnswered = ::SendMessageTimeoutA(hProbe, cuProbeMessage, 0, 0, SMTO_NORMAL, 30000, &uResult) != 0 &&
                            uResult == 1;
                ::SetEvent(Rig.m_Control.hGate);
            }, &Rig.m_Account.bCacheOpened);
            EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
            Watch.Stop();
            EXPECT_EQ(1, Watch.Seen());
        }
        EXPECT_TRUE(bAnswered) << "the window did not answer while the launch wound down";
        if (bOwnMark)
        {
            EXPECT_TRUE(bEnding) << "the launch never counted as ending";
            EXPECT_TRUE(bHeldHere) << "the launch counts as ending, but nobody holds its mark";
            EXPECT_EQ(CLauncher::eLaunchEnding, Probe.eState);
            EXPECT_EQ(CLauncher::LaunchStillEndingText(cszAppName), Probe.sRelaunchError);
            EXPECT_TRUE(bWaiterWaits);
            EXPECT_EQ(0, pWaiter ? pWaiter->Wait(30000) : -1)
                << "1: the other process's wait timed out, 2: it ended before the cache was closed, 3: no mark";
            EXPECT_FALSE(EndingMarkHeldSeenFromAnotherThread(uAppId)) << "the mark was not let go";
        }
        else
        {
            EXPECT_EQ(CLauncher::eLaunchUnderWay, Probe.eState) << "the launch counted as ending without its mark";
            EXPECT_EQ("The application " + std::string(cszAppName) + " is already running.\n", Probe.sRelaunchError);
            // Still the other launch's: it lets go now.
            ::SetEvent(hLetGo);
            EXPECT_EQ(0, pHolder->Wait(30000));
        }
        EXPECT_EQ(CLauncher::eNoLaunch, CLauncher::GetLaunchState(uAppId));
        EXPECT_EQ(0u, Boxes.Count());
        ::DestroyWindow(hProbe);
        if (hKept)
            ::CloseHandle(hKept);
        for (HANDLE h : { hHeldElsewhere, hLetGo, hWaiterReady })
            ::CloseHandle(h);
    }
}

namespace {

// A window of the launching thread, as the main window would be: a click posted to it (a posted
// message, as input comes) sets its event once the thread has taken it from the queue.
const UINT cuClickMessage = WM_APP + 9;

LRESULT CALLBACK ClickProbeProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg != cuClickMessage)
        return ::DefWindowProcA(hWnd, uMsg, wParam, lParam);
    ::SetEvent(reinterpret_cast<HANDLE>(::GetWindowLongPtrA(hWnd, GWLP_USERDATA)));
    return 0;
}

} // namespace

// Another client's launch keeps the application's mark past the whole wind-down of a cancelled
// launch here: the holder's wait for the mark (10 s) and every later try run off the window's
// thread, which takes each click within a moment throughout. The launch still never counts as
// ending without its mark, and ends cleanly.
TEST(LauncherTest, TheWindowTakesClicksWhileAnotherProcessKeepsTheLaunchsMark)
{
    SLaunchRig Rig;
    testsupport::CScriptedBoxes Boxes;
    const uint32_t uAppId = Rig.m_App.AppId;
    HANDLE hHeldElsewhere = ::CreateEventA(nullptr, TRUE, FALSE, MarkHeldElsewhereEventName(uAppId).c_str());
    HANDLE hLetGo = ::CreateEventA(nullptr, TRUE, FALSE, MarkLetGoElsewhereEventName(uAppId).c_str());
    testsupport::CChild Holder("HoldEndingMark", { std::to_string(uAppId) });
    {
        HANDLE ahWait[2] = { hHeldElsewhere, Holder.Handle() };
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForMultipleObjects(2, ahWait, FALSE, 30000)) << "the holder did not hold";
    }
    WNDCLASSA Class = {};
    Class.lpfnWndProc = &ClickProbeProc;
    Class.hInstance = ::GetModuleHandleA(nullptr);
    Class.lpszClassName = "TavonClickProbe";
    ::RegisterClassA(&Class);
    HANDLE hClicked = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HWND hProbe = ::CreateWindowA("TavonClickProbe", "click probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  Class.hInstance, nullptr);
    ASSERT_TRUE(hProbe != nullptr);
    ::SetWindowLongPtrA(hProbe, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(hClicked));
    Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);

    // Clicks from the Cancel on, for longer than the holder's wait for the mark, so that the
    // window is seen taking them throughout that wait and the next step's try.
    const ULONGLONG cu64ClickSpanMs = 12000;
    const ULONGLONG cu64ClickBoundMs = 1000;
    ULONGLONG u64Longest = 0;
    unsigned uClicks = 0;
    bool bAllTaken = true;
    CLauncher::ELaunchState eDuring = CLauncher::eNoLaunch;
    {
        CDialogWatch Watch([&](HWND hDlg) {
            WaitUntil([&] { return Rig.m_Control.nGatedReads > 0; }, 15000);
            testsupport::ClickButton(hDlg, IDCANCEL);
            const ULONGLONG u64End = ::GetTickCount64() + cu64ClickSpanMs;
            while (::GetTickCount64() < u64End)
            {
                const ULONGLONG u64Posted = ::GetTickCount64();
                ::PostMessageA(hProbe, cuClickMessage, 0, 0);
                if (::WaitForSingleObject(hClicked, 30000) != WAIT_OBJECT_0)
                {
                    bAllTaken = false;
                    break;
                }
                u64Longest = std::max(u64Longest, ::GetTickCount64() - u64Posted);
                ++uClicks;
                // The pace of a user's clicks; the event is never set here.
                ::WaitForSingleObject(hLetGo, 50);
            }
            eDuring = CLauncher::GetLaunchState(uAppId);
            ::SetEvent(Rig.m_Control.hGate);
        }, &Rig.m_Account.bCacheOpened);
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
        Watch.Stop();
        EXPECT_EQ(1, Watch.Seen());
    }
    ::SetEvent(hLetGo);
    EXPECT_EQ(0, Holder.Wait(30000));

    // For figures taken by hand (pinned to two cores, with busy loops beside).
    std::cout << "[ mark kept ] " << uClicks << " clicks; the longest taken after " << u64Longest << " ms" << std::endl;
    EXPECT_TRUE(bAllTaken) << "a click was not taken within 30 s";
    EXPECT_GT(uClicks, 10u);
    EXPECT_LT(u64Longest, cu64ClickBoundMs) << "the window took no input while the mark was waited for";
    EXPECT_EQ(CLauncher::eLaunchUnderWay, eDuring) << "the launch counted as ending without its mark";
    EXPECT_EQ(CLauncher::eNoLaunch, CLauncher::GetLaunchState(uAppId));
    EXPECT_EQ(0u, Boxes.Count());
    ::DestroyWindow(hProbe);
    for (HANDLE h : { hHeldElsewhere, hLetGo, hClicked })
        ::CloseHandle(h);
}

namespace {

// Goes after every other static object of the program (it is made before them all). Armed by
// the child below, it lets a held holder of a launch's mark go on only then, and waits until
// that holder's thread has ended, so that whatever the holder does comes after those objects
// have gone.
struct SAfterTheStaticObjects
{
    HANDLE hGo = nullptr;
    std::atomic<HANDLE> hHolder{ nullptr };
    bool bArmed = false;
    ~SAfterTheStaticObjects()
    {
        if (!bArmed)
            return;
        ::SetEvent(hGo);
        if (const HANDLE h = hHolder.load())
            ::WaitForSingleObject(h, 30000);
    }
};
SAfterTheStaticObjects s_AfterTheStaticObjects __attribute__((init_priority(101)));

// The client as it exits while a cancelled launch still winds down: the holder of the
// launch's mark comes to let it go only as the program's static objects have gone. 0: the
// program came to its end with the holder pending; 2: the launch failed; 3: the holder never
// came to its release; 4: the launch did not count as ending.
TAVON_CHILD_PROCESS(ExitWhileAMarkHolderIsPending)
{
    // Never destroyed: the launch's threads may outlive this function. Its folder is named for
    // the test, which removes it once this process has gone.
    SLaunchRig& Rig = *new SLaunchRig;
    printf("rig=%s\n", Rig.m_Root.Path().c_str());
    const HANDLE hInHook = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    s_AfterTheStaticObjects.hGo = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Rig.m_Services.fnBeforeEndingMarkRelease = [hInHook](uint32_t) {
        HANDLE hSelf = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &hSelf, SYNCHRONIZE,
                          FALSE, 0);
        s_AfterTheStaticObjects.hHolder = hSelf;
        ::SetEvent(hInHook);
        ::WaitForSingleObject(s_AfterTheStaticObjects.hGo, 60000);
    };
    Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::string sError;
    {
        CDialogWatch Watch([&](HWND hDlg) {
            WaitUntil([&] { return Rig.m_Control.nGatedReads > 0; }, 15000);
            testsupport::ClickButton(hDlg, IDCANCEL);
            testsupport::WaitForWindowGone(hDlg, 10000);
            ::SetEvent(Rig.m_Control.hGate);
        }, &Rig.m_Account.bCacheOpened);
        sError = Rig.LaunchError(eOptionWindowed);
        Watch.Stop();
    }
    if (!sError.empty())
        return 2;
    if (::WaitForSingleObject(hInHook, 30000) != WAIT_OBJECT_0)
        return 3;
    if (CLauncher::GetLaunchState(Rig.m_App.AppId) != CLauncher::eLaunchEnding)
        return 4;
    s_AfterTheStaticObjects.bArmed = true;
    return 0;
}

} // namespace

// The client exits after a bounded wait, maybe while a cancelled launch still winds down: the
// holder of that launch's mark, let go only once the program's static objects have gone, still
// lets the launch leave the process's list, and the program ends cleanly.
TEST(LauncherTest, AMarkHolderThatLetsGoAfterTheStaticObjectsHaveGoneEndsCleanly)
{
    DWORD dwExit = 0;
    const std::string sOutput =
        testsupport::RunChildForOutput("ExitWhileAMarkHolderIsPending", {}, &dwExit, 90000);
    EXPECT_EQ(0u, dwExit) << sOutput;
    const std::string::size_type uRig = sOutput.find("rig=");
    ASSERT_NE(std::string::npos, uRig) << sOutput;
    const std::string sRig = sOutput.substr(uRig + 4, sOutput.find_first_of("\r\n", uRig) - uRig - 4);
    EXPECT_TRUE(common::CFileUtil::DeleteRecursive(sRig)) << "the child's folder stays: " << sRig;
}

namespace {

// Names of the client's environment whose order tells the system's folding to upper case
// apart from a folding to lower case ("_" and "[\]^`" lie between the upper- and the
// lower-case letters), and the launch's own variables among them: in the order the block
// must hold them. "Quillwick_Mode" comes twice into the second program's block, in two cases.
const char* const s_aszOrderedNames[] = {
    "ALLUSERSPROFILE", "PYTHONPATH", "PYTHON_HOME", "QuillwickZ", "Quillwick[", "Quillwick\\", "Quillwick]",
    "Quillwick^", "Quillwick_Mode", "Quillwick`", "TavonAppId", "TavonAppUser", "TavonAppVersionId",
    "_NT_SYMBOL_PATH", "__COMPAT_LAYER",
};
const char* const s_aszSetForOrder[] = {
    "PYTHONPATH", "PYTHON_HOME", "QuillwickZ", "Quillwick[", "Quillwick\\", "Quillwick]", "Quillwick^",
    "Quillwick`", "_NT_SYMBOL_PATH", "__COMPAT_LAYER",
};

// Sets those names in the client's environment for its life.
struct SOrderNamesSet
{
    SOrderNamesSet()
    {
        for (const char* szName : s_aszSetForOrder)
            ::SetEnvironmentVariableA(szName, "order");
        if (::GetEnvironmentVariableA("ALLUSERSPROFILE", nullptr, 0) == 0)
            ::SetEnvironmentVariableA("ALLUSERSPROFILE", "C:\\ProgramData");
    }
    ~SOrderNamesSet()
    {
        for (const char* szName : s_aszSetForOrder)
            ::SetEnvironmentVariableA(szName, nullptr);
    }
};

// Where each of the names stands in a program's environment (-1: missing; -2: twice).
std::vector<int> PlacesOfOrderedNames(const SReport& Report)
{
    const std::vector<std::string> vecEntries = launcheetest::ReportValues(Report.sText, "env");
    std::vector<int> vecPlaces;
    for (const char* szName : s_aszOrderedNames)
    {
        const size_t uLength = std::strlen(szName);
        int nPlace = -1;
        for (size_t u = 0; u < vecEntries.size(); ++u)
        {
            if (vecEntries[u].size() > uLength && vecEntries[u][uLength] == '=' &&
                _strnicmp(vecEntries[u].c_str(), szName, uLength) == 0)
                nPlace = nPlace == -1 ? static_cast<int>(u) : -2;
        }
        vecPlaces.push_back(nPlace);
    }
    return vecPlaces;
}

} // namespace

// Each program gets the launch's variables in an environment block of its own, in place of
// any of the same names; the client's own environment never changes. So a launch whose start
// is held and a launch of another application meanwhile do not mix their variables. The block
// is in the system's order, with one entry for names that differ only in case (the first).
TEST(LauncherTest, EachProgramGetsItsOwnLaunchVariablesAndTheClientsEnvironmentStays)
{
    // A value already in the client's environment, its name in another case.
    ASSERT_EQ(0, ::_putenv("TAVONAPPID=4242"));
    ASSERT_EQ(0, ::_putenv("TavonAppUser="));
    const SOrderNamesSet OrderNames;
    SLaunchRig First;
    First.FillCache();
    SLaunchRig Second;
    Second.FillCache();
    const auto fnSecondBuild = Second.m_Services.fnBuildChildEnvironment;
    Second.m_Services.fnBuildChildEnvironment = [fnSecondBuild](bool bWithPassphrase) {
        std::vector<char> vecBlock = fnSecondBuild(bWithPassphrase);
        static const char s_acTwice[] = "Quillwick_Mode=first\0QUILLWICK_MODE=second\0";
        vecBlock.insert(vecBlock.end() - 1, s_acTwice, s_acTwice + sizeof s_acTwice - 1);
        return vecBlock;
    };
    HANDLE hRelease = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> bHeld{ false };
    const auto fnBuild = First.m_Services.fnBuildChildEnvironment;
    First.m_Services.fnBuildChildEnvironment = [fnBuild, &bHeld, hRelease](bool bWithPassphrase) {
        bHeld = true;
        ::WaitForSingleObject(hRelease, 60000);
        return fnBuild(bWithPassphrase);
    };
    std::string sFirstError = "not run";
    std::thread FirstLaunch([&] { sFirstError = First.LaunchError(eOptionWindowed); });
    const bool bFirstHeld = WaitUntil([&] { return bHeld.load(); }, 60000);
    EXPECT_EQ("", Second.LaunchError(eOptionWindowed));
    const SReport SecondReport(Second.WaitForReport("bin\\game.exe"));
    ::SetEvent(hRelease);
    FirstLaunch.join();
    ::CloseHandle(hRelease);
    ASSERT_TRUE(bFirstHeld) << "the first launch never came to its start";
    EXPECT_EQ("", sFirstError);
    const SReport FirstReport(First.WaitForReport("bin\\game.exe"));

    for (const auto& rReport : { std::make_pair(&FirstReport, &First), std::make_pair(&SecondReport, &Second) })
    {
        const SReport& Report = *rReport.first;
        SCOPED_TRACE(Report.Get("cwd"));
        ASSERT_FALSE(Report.Get("pid").empty());
        EXPECT_EQ(std::to_string(rReport.second->m_App.AppId), Report.Env("TavonAppId"));
        int nAppIds = 0;
        for (const std::string& sEntry : launcheetest::ReportValues(Report.sText, "env"))
            nAppIds += _strnicmp(sEntry.c_str(), "TavonAppId=", 11) == 0 ? 1 : 0;
        EXPECT_EQ(1, nAppIds);
        EXPECT_EQ(cszUser, Report.Env("TavonAppUser"));

        const bool bSecond = rReport.second == &Second;
        EXPECT_EQ(bSecond ? "first" : "<none>", Report.Env("Quillwick_Mode"));
        const std::vector<int> vecPlaces = PlacesOfOrderedNames(Report);
        int nLast = -1;
        for (size_t u = 0; u < vecPlaces.size(); ++u)
        {
            if (!bSecond && std::string(s_aszOrderedNames[u]) == "Quillwick_Mode")
                continue;
            EXPECT_GT(vecPlaces[u], nLast) << s_aszOrderedNames[u] << " out of order, missing (-1) or twice (-2)";
            nLast = std::max(nLast, vecPlaces[u]);
        }
    }
    char szValue[64] = {};
    EXPECT_EQ(4u, ::GetEnvironmentVariableA("TavonAppId", szValue, sizeof szValue));
    EXPECT_STREQ("4242", szValue);
    EXPECT_EQ(0u, ::GetEnvironmentVariableA("TavonAppUser", nullptr, 0));
    EXPECT_EQ(nullptr, std::getenv("TavonAppUser"));
    ::_putenv("TAVONAPPID=");
}

// A read that fails half-way through a file keeps the old file, on the user-interface thread
// and under the dialog alike, and the launch fails with the cache's text.
TEST(LauncherTest, ReadFailureMidFileKeepsTheOldFile)
{
    for (const bool bCached : { true, false })
    {
        SCOPED_TRACE(bCached ? "cached" : "from the server");
        SLaunchRig Rig;
        if (bCached)
            Rig.FillCache();
        ::CreateDirectoryA(Rig.Path("data").c_str(), nullptr);
        ASSERT_TRUE(WriteFileBytes(Rig.Path("data\\intro.pak"), "old intro"));
        Rig.m_Control.sFailFile = "data\\intro.pak";
        Rig.m_Control.uFailAtRead = 2;
        // From the server, the reads wait until the dialog has been seen.
        if (!bCached)
            Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        CDialogWatch Watch([&](HWND) { ::SetEvent(Rig.m_Control.hGate); }, &Rig.m_Account.bCacheOpened);
        EXPECT_EQ("Cache Read Failure", Rig.LaunchError(eOptionWindowed).substr(0, 18));
        Watch.Stop();
        EXPECT_EQ(bCached ? 0 : 1, Watch.Seen());
        EXPECT_EQ("old intro", ReadFileBytes(Rig.Path("data\\intro.pak")));
        EXPECT_TRUE(Rig.Leftovers().empty());
        EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());
    }
}

// A manifest name that leads out of the folder stops the launch before any file is written.
TEST(LauncherTest, ManifestPathOutsideTheFolderIsRefused)
{
    for (const char* szBad : { "..\\evil.dll", "data\\..\\..\\evil.dll", "\\evil.dll", "C:\\evil.dll",
                               "data\\intro.pak:hidden" })
    {
        SCOPED_TRACE(szBad);
        SLaunchRig Rig;
        Rig.FillCache();
        Rig.m_Control.mapRenames["data\\intro.pak"] = szBad;
        const std::string sError = Rig.LaunchError(eOptionWindowed);
        EXPECT_NE(std::string::npos, sError.find("leads outside the application's folder")) << sError;
        EXPECT_FALSE(FileExists(Rig.m_Root / "evil.dll"));
        EXPECT_FALSE(FileExists(Rig.Path("bin\\game.exe")));
        EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 200).empty());
    }
}

// Anyone who can write the cache folder can plant links where the launch writes: a folder of
// the footprint that leads to the user's letters, or a link under the name of a file the copy
// makes anew (a footprint file's partial copy) or writes in place (the list). The launch stops,
// naming the link, and what it leads to is neither written through nor deleted.
TEST(LauncherTest, NothingIsWrittenThroughALinkInTheFolder)
{
    const struct
    {
        const char* szLink;
        bool bFolder;
    } aCases[] = {
        { "data", true },
        { "data\\intro.pak.tvnpart", false },
        { "zfootprint.lst", false },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szLink);
        CTempFolder Letters;
        ASSERT_TRUE(WriteFileBytes(Letters / "intro.pak", "mine"));
        ASSERT_TRUE(WriteFileBytes(Letters / "letter.txt", "Dear Quill"));
        SLaunchRig Rig;
        Rig.FillCache();
        if (!rCase.bFolder)
            ::CreateDirectoryA(Rig.Path("data").c_str(), nullptr);
        const std::string sLink = Rig.Path(rCase.szLink);
        ASSERT_TRUE(testsupport::MakeSymbolicLink(sLink, rCase.bFolder ? Letters.Path() : Letters / "letter.txt", rCase.bFolder));
        const std::string sError = Rig.LaunchError(eOptionWindowed);
        EXPECT_NE(std::string::npos, sError.find(sLink + " is a link")) << sError;
        EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 200).empty());
        EXPECT_EQ("mine", ReadFileBytes(Letters / "intro.pak"));
        EXPECT_EQ("Dear Quill", ReadFileBytes(Letters / "letter.txt"));
        EXPECT_TRUE(testsupport::RemoveSymbolicLink(sLink));
    }
}

// Another user exchanges a folder of the footprint for a link to the user's folder just before
// a complete copy goes into the file of its name. The user's folder holds files of that name and
// of the partial copy's: both stay as they were (a rename by names would have moved the one
// over the other), and the bytes went into the file the launch had checked, where its folder is
// now.
TEST(LauncherTest, AFolderSwappedBeforeACopyGoesInReachesNoneOfTheUsersFiles)
{
    CTempFolder Mine;
    ASSERT_TRUE(WriteFileBytes(Mine / "intro.pak", "mine"));
    ASSERT_TRUE(WriteFileBytes(Mine / "intro.pak.tvnpart", "mine too"));
    SLaunchRig Rig;
    Rig.FillCache();
    const std::string sData = Rig.Path("data");
    bool bSwapped = false;
    Zarn::SetRemovalStepHook([&](const char* szStep, const std::string& sPath) {
        const std::string sEnd = "\\data\\intro.pak";
        if (!bSwapped && std::string(szStep) == "replacing" && sPath.size() > sEnd.size() &&
            sPath.compare(sPath.size() - sEnd.size(), sEnd.size(), sEnd) == 0)
            bSwapped = testsupport::HostRename(sData, sData + ".moved", Mine.Path());
    });
    Rig.LaunchError(eOptionWindowed);
    Zarn::SetRemovalStepHook(nullptr);
    EXPECT_TRUE(bSwapped);
    EXPECT_EQ("mine", ReadFileBytes(Mine / "intro.pak"));
    EXPECT_EQ("mine too", ReadFileBytes(Mine / "intro.pak.tvnpart"));
    EXPECT_EQ(cachetest::PatternBytes(200000, 3), ReadFileBytes(sData + ".moved\\intro.pak"));
    testsupport::RemoveSymbolicLink(sData);
    testsupport::HostRemove(sData + ".moved");
}

// A footprint list from the server that names folders: they are passed over, the files are
// copied and the program starts, with no assertion on the way.
TEST(LauncherTest, FoldersInTheFootprintListArePassedOver)
{
    SLaunchRig Rig;
    Rig.FillCache();
    Rig.m_Control.vecFootprintFolders = { "bin", "data" };
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    for (const char* szName : aFootprint)
        EXPECT_EQ(Rig.m_Server.FileBytes(szName), ReadFileBytes(Rig.Path(szName))) << szName;
}

// The limit counts the line really passed: the quoted full path, the option's arguments and
// the user's.
TEST(LauncherTest, CommandLineOfAtMost1024CharactersStarts)
{
    SLaunchRig Rig;
    Rig.FillCache();
    const size_t uBase = CLauncher::BuildCommandLine(Rig.Path("bin\\game.exe"), "bin\\game.exe -windowed", "").size();
    ASSERT_LT(uBase + 2, 1024u);
    for (const size_t uLength : { size_t(1024), size_t(1025) })
    {
        SCOPED_TRACE(uLength);
        ::DeleteFileA(Rig.ReportPath("bin\\game.exe").c_str());
        const std::string sArgs = "-" + std::string(uLength - uBase - 2, 'q');
        const std::string sError = Rig.LaunchError(eOptionWindowed, sArgs);
        if (uLength == 1024)
        {
            EXPECT_EQ("", sError);
            const SReport Report(Rig.WaitForReport("bin\\game.exe"));
            EXPECT_EQ(uLength, Report.Get("cmdline").size());
        }
        else
        {
            EXPECT_EQ("Command-line parameters too long", sError);
            EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());
        }
    }
}

// The passphrase reaches only the program of a long-running unattended option, in its own
// environment block; the client's environment never holds it.
TEST(LauncherTest, PassphraseOnlyForALongRunningUnattendedOption)
{
    const struct
    {
        ELaunchOption eOption;
        const char* szExpected;
    } aCases[] = { { eOptionWindowed, "<none>" }, { eOptionUnattended, cszPassphrase } };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.eOption);
        SLaunchRig Rig;
        Rig.FillCache();
        Rig.Launch(rCase.eOption);
        const SReport Report(Rig.WaitForReport("bin\\game.exe"));
        ASSERT_FALSE(Report.Get("pid").empty());
        EXPECT_EQ(rCase.szExpected, Report.Env("TavonUserPassphrase"));
        EXPECT_EQ(0u, ::GetEnvironmentVariableA("TavonUserPassphrase", nullptr, 0));
        EXPECT_FALSE(Rig.m_bPassphraseInClientEnvironment.load());
        EXPECT_EQ(rCase.eOption == eOptionUnattended ? 1 : 0, Rig.m_nPassphraseBlocks.load());
    }
}

TEST(LauncherTest, RefusalsComeBeforeAnythingIsWritten)
{
    const struct
    {
        const char* szCase;
        std::function<void(SLaunchRig&, std::shared_ptr<void>&)> fnPrepare;
        ELaunchOption eOption;
        std::string sExpected;
    } aCases[] = {
        { "executable not in the manifest", [](SLaunchRig&, std::shared_ptr<void>&) {}, eOptionMissing,
          "The executable bin\\missing.exe is not associated with the application Quillwick.\n"
          "Your Tavon installation has been tampered with.\n" },
        { "cache held by another",
          [](SLaunchRig& Rig, std::shared_ptr<void>& pHeld) {
              pHeld = std::make_shared<CLockHolder>(Rig.m_App.AppId);
          },
          eOptionWindowed, "The application Quillwick is already running.\n" },
        { "opened elsewhere and never closed",
          [](SLaunchRig& Rig, std::shared_ptr<void>& pHeld) {
              pHeld = std::make_shared<Zarn::CCacheOneFileFixedBlock>(Rig.m_sAppDir.c_str(), Rig.m_App.AppId,
                                                                      Rig.m_App.CurVersionId, cszUser, nullptr, false,
                                                                      Rig.m_Server.Environment(nullptr));
          },
          eOptionWindowed, "Cache not shutdown properly" },
        { "no cache file",
          [](SLaunchRig& Rig, std::shared_ptr<void>&) {
              ASSERT_TRUE(::DeleteFileA(Rig.Path(Zarn::g_szCacheFileName).c_str()));
          },
          eOptionWindowed,
          "Cache could not be opened. Something is preventing access to the cache file.  Reboot and try again." },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        SLaunchRig Rig;
        Rig.FillCache();
        std::shared_ptr<void> pHeld;
        rCase.fnPrepare(Rig, pHeld);
        EXPECT_EQ(rCase.sExpected, Rig.LaunchError(rCase.eOption));
        EXPECT_FALSE(FileExists(Rig.Path("bin\\game.exe")));
        EXPECT_FALSE(FileExists(Rig.Path(Zarn::g_szFootprintListName)));
    }
}

// The rollover callback keeps the oldest version over several upgrades.
TEST(VersionChangeTest, RolloverRecordsTheOldestVersion)
{
    CTempFolder Root;
    registry::RegistryHandle pRegistry(new registry::CBlobRegistry(Root / "ClientRegistry.blob", false, 5000));
    CLauncher::RecordOldVersion(pRegistry.get(), cszUser, 4242, 3);
    CLauncher::RecordOldVersion(pRegistry.get(), cszUser, 4242, 5);
    uint32_t uValue = 0;
    pRegistry->GetUnsignedNumberValue(GetUserAppKeyName("Client", cszUser, 4242), "OldVersion", &uValue);
    EXPECT_EQ(3u, uValue);
}

TEST(VersionChangeTest, NothingPendingOrNoConverterStartsNoConversion)
{
    for (const bool bPending : { false, true })
    {
        SCOPED_TRACE(bPending ? "pending, no convert.exe" : "nothing pending");
        SLaunchRig Rig(/*bWithConverter=*/bPending ? false : true);
        Rig.FillCache();
        if (bPending)
            CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 5);
        Rig.m_pProvider->nOpens = 0;
        CDialogWatch Watch(nullptr, &Rig.m_Account.bCacheOpened);
        Rig.Launch(eOptionWindowed);
        Watch.Stop();
        EXPECT_EQ(0, Watch.Seen());
        EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
        EXPECT_FALSE(FileExists(Rig.ReportPath(Zarn::g_szConvertProgramName)));
        EXPECT_EQ(bPending, Rig.HasOldVersion());
        // The cache was opened once, and stayed open.
        EXPECT_EQ(1, Rig.m_pProvider->nOpens.load());
    }
}

// Two upgrades, then a launch: the conversion program gets the oldest and the current version
// and the list of user-configuration files, runs in the folder without the passphrase (even
// for an unattended option), the change is forgotten, its inputs are gone, and the program
// starts afterwards.
TEST(VersionChangeTest, SuccessfulChangeRunsTheConverterOnceThenLaunches)
{
    SLaunchRig Rig;
    Rig.FillCache();
    CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 5);
    CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
    testsupport::CScriptedBoxes Boxes;
    Rig.Launch(eOptionUnattended);

    const SReport Convert(Rig.WaitForReport(Zarn::g_szConvertProgramName, 5000));
    ASSERT_EQ(3u, Convert.vecArgs.size());
    EXPECT_EQ("5", Convert.vecArgs[0]);
    EXPECT_EQ("7", Convert.vecArgs[1]);
    EXPECT_EQ(Zarn::NormalisePathForCompare(Rig.m_sAppDir),
              Zarn::NormalisePathForCompare(Convert.vecArgs[2].substr(0, Rig.m_sAppDir.size())));
    EXPECT_EQ("tvn", Convert.vecArgs[2].substr(Rig.m_sAppDir.size() + 1, 3));
    EXPECT_EQ("cfg\\keys.cfg\\r\\ncfg\\user.cfg\\r\\n", Convert.Get("listraw"));
    EXPECT_EQ(Zarn::NormalisePathForCompare(Rig.m_sAppDir), Zarn::NormalisePathForCompare(Convert.Get("cwd")));
    EXPECT_EQ("<none>", Convert.Env("TavonUserPassphrase"));
    EXPECT_EQ(std::to_string(Rig.m_App.AppId), Convert.Env("TavonAppId"));
    EXPECT_EQ(cszUser, Convert.Env("TavonAppUser"));

    EXPECT_EQ(0u, Boxes.Count());
    EXPECT_FALSE(Rig.HasOldVersion());
    EXPECT_TRUE(Rig.Leftovers().empty());
    const SReport Game(Rig.WaitForReport("bin\\game.exe"));
    EXPECT_EQ(cszPassphrase, Game.Env("TavonUserPassphrase"));

    // Once only.
    ::DeleteFileA(Rig.ReportPath(Zarn::g_szConvertProgramName).c_str());
    Rig.EndReportedProcess("bin\\game.exe");
    ::DeleteFileA(Rig.ReportPath("bin\\game.exe").c_str());
    Rig.Launch(eOptionWindowed);
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_FALSE(FileExists(Rig.ReportPath(Zarn::g_szConvertProgramName)));
}

// A failed change asks the user: OK forgets it and launches, Cancel keeps it and ends the launch.
TEST(VersionChangeTest, FailedChangeAsksTheUser)
{
    const struct
    {
        const char* szCase;
        const char* szScript;
        uint32_t uRounds;
        bool bTimeOut;
        INT_PTR nAnswer;
        const char* szError;
    } aCases[] = {
        { "exit 1, OK", "exit=1", 600, false, IDOK, "version upgrade utility returned error" },
        { "exit 1, Cancel", "exit=1", 600, false, IDCANCEL, "version upgrade utility returned error" },
        { "time-out, OK", "sleep=60000", 5, true, IDOK, "timed out waiting for version upgrade utility to finish" },
    };
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szCase);
        SLaunchRig Rig;
        Rig.FillCache();
        Rig.SetScript(Zarn::g_szConvertProgramName, rCase.szScript);
        Rig.m_Services.uVersionChangeWaitRounds = rCase.uRounds;
        Rig.m_Services.uVersionChangeRoundMs = 100;
        CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
        testsupport::CScriptedBoxes Boxes;
        Boxes.Answer(rCase.nAnswer);
        const std::string sError = Rig.LaunchError(eOptionWindowed);

        ASSERT_EQ(1u, Boxes.Count());
        const std::string sBox = Boxes.Texts()[0];
        EXPECT_EQ(0u, sBox.find("The version change process for the application Quillwick has failed due to the "
                                "following error:\n\n  -> " + std::string(rCase.szError) +
                                "\n\nYour user-config files are as they were before the version change.\n\n"
                                "If you choose 'OK'"));
        EXPECT_EQ(static_cast<uint32_t>(MB_OKCANCEL | MB_ICONSTOP), Boxes.Records()[0].u32Flags);
        // The program has gone before its inputs and before the launch goes on. One that the
        // time-out ended may not have come as far as its report: the time-out runs from the
        // program's start, which a loaded machine can make take longer than the rounds.
        EXPECT_EQ(std::vector<unsigned long>(), testsupport::RunningProcessesOf(Rig.Path(Zarn::g_szConvertProgramName)));
        const SReport Convert(ReadFileBytes(Rig.ReportPath(Zarn::g_szConvertProgramName)));
        if (!rCase.bTimeOut)
        {
            ASSERT_FALSE(Convert.Get("pid").empty()) << "the program that ended by itself did not report";
        }
        if (!Convert.Get("pid").empty())
        {
            EXPECT_TRUE(ProcessIsGone(static_cast<DWORD>(std::stoul(Convert.Get("pid")))));
        }
        EXPECT_TRUE(Rig.Leftovers().empty());
        if (rCase.nAnswer == IDOK)
        {
            EXPECT_EQ("", sError);
            EXPECT_FALSE(Rig.HasOldVersion());
            EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
        }
        else
        {
            // CANCEL was the user's answer to the box: the launch ends with nothing more to tell.
            EXPECT_EQ("", sError);
            EXPECT_TRUE(Rig.HasOldVersion());
            EXPECT_EQ(6u, Rig.OldVersion());
            EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());
        }
    }
}

// Cancel while the conversion program runs ends it, removes its inputs and, with Cancel in the
// box, keeps the change pending and ends the launch with no second message.
TEST(VersionChangeTest, CancelWhileTheConverterRunsEndsIt)
{
    SLaunchRig Rig;
    Rig.FillCache();
    Rig.SetScript(Zarn::g_szConvertProgramName, "sleep=60000");
    Rig.m_Services.uVersionChangeRoundMs = 100;
    CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
    testsupport::CScriptedBoxes Boxes;
    Boxes.Answer(IDCANCEL);
    std::string sPid;
    std::string sListPath;
    {
        CDialogWatch Watch([&](HWND hDlg) {
            const SReport Report(Rig.WaitForReport(Zarn::g_szConvertProgramName));
            sPid = Report.Get("pid");
            if (Report.vecArgs.size() == 3)
                sListPath = Report.vecArgs[2];
            testsupport::ClickButton(hDlg, IDCANCEL);
        }, &Rig.m_Account.bCacheOpened);
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed)) << "the user's own answer was told again";
        Watch.Stop();
    }
    ASSERT_FALSE(sPid.empty());
    EXPECT_TRUE(ProcessIsGone(static_cast<DWORD>(std::stoul(sPid))));
    ASSERT_EQ(1u, Boxes.Count());
    EXPECT_NE(std::string::npos, Boxes.Texts()[0].find("  -> user aborted\n\n"));
    EXPECT_FALSE(sListPath.empty());
    EXPECT_FALSE(FileExists(sListPath));
    EXPECT_FALSE(FileExists(Rig.Path(Zarn::g_szConvertProgramName)));
    EXPECT_TRUE(Rig.HasOldVersion());
    EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());
}

// The version change opens the cache on its worker, under its own dialog, which logs in to the
// content server again. A server that never answers that log-in: Cancel ends the wait within
// a second or two, the change is said to be cancelled and stays pending, and once the server
// answers again the next launch converts and starts. With the worker's opening not ended by
// Cancel, the launch waited until the log-in had given up, five times over.
TEST(VersionChangeTest, CancelWhileTheWorkersLogInWaitsForASilentServerEndsTheChange)
{
    common::SetSocketTimeoutMs(5000);
    SLaunchRig Rig;
    Rig.FillCache();
    CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
    tavonpeer::CContentServerPeer& Peer = Rig.m_Server.Peer();
    Peer.SetSessionTimeoutMs(120000);
    ASSERT_TRUE(Peer.WaitForFinished(Peer.NumConnections(), 10000));
    // The launch's own opening is served; the worker's log-in is not answered.
    Peer.PushScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    Peer.PushScript(tavonpeer::SContentScript(tavonpeer::eContentSilentLogin));
    testsupport::CScriptedBoxes Boxes;
    Boxes.Answer(IDCANCEL);
    std::atomic<bool> bSilenced{ false };
    std::atomic<ULONGLONG> u64Cancelled{ 0 };
    ULONGLONG u64Returned = 0;
    {
        CDialogWatch Watch([&](HWND hDlg) {
            bSilenced = Peer.WaitForSilencedCommands(1, 15000);
            u64Cancelled = ::GetTickCount64();
            testsupport::ClickButton(hDlg, IDCANCEL);
        }, &Rig.m_Account.bCacheOpened);
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed)) << "the user's own answer was told again";
        u64Returned = ::GetTickCount64();
        Watch.Stop();
    }
    EXPECT_TRUE(bSilenced) << "the version change did not log in";
    ASSERT_NE(0u, u64Cancelled.load());
    EXPECT_LT(u64Returned - u64Cancelled, 3000u) << "the version change waited for the server after Cancel";
    ASSERT_EQ(1u, Boxes.Count());
    EXPECT_NE(std::string::npos, Boxes.Texts()[0].find("  -> user aborted\n\n")) << Boxes.Texts()[0];
    EXPECT_TRUE(Rig.HasOldVersion());
    EXPECT_FALSE(FileExists(Rig.ReportPath(Zarn::g_szConvertProgramName)));
    EXPECT_TRUE(Rig.Leftovers().empty());

    Rig.Launch(eOptionWindowed);
    EXPECT_FALSE(Rig.WaitForReport(Zarn::g_szConvertProgramName, 5000).empty());
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_FALSE(Rig.HasOldVersion());
    EXPECT_EQ(1u, Boxes.Count());
}

// A conversion that succeeded is recorded as done before the cache is opened again: when that
// opening is cancelled (its log-in meets a silent server), the launch ends quietly, and the
// next launch starts the program without converting the user's files a second time.
TEST(VersionChangeTest, ReopeningCancelledAfterTheConversionConvertsNothingAgain)
{
    common::SetSocketTimeoutMs(5000);
    SLaunchRig Rig;
    Rig.FillCache();
    const std::string sConverted = "volume=3\r\nconverted=6->7\r\n";
    ::CreateDirectoryA(Rig.Path("cfg").c_str(), nullptr);
    ASSERT_TRUE(WriteFileBytes(Rig.Path("cfg\\user.cfg"), "volume=3\r\n"));
    Rig.SetScript(Zarn::g_szConvertProgramName, "convert=1");
    CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
    tavonpeer::CContentServerPeer& Peer = Rig.m_Server.Peer();
    Peer.SetSessionTimeoutMs(120000);
    ASSERT_TRUE(Peer.WaitForFinished(Peer.NumConnections(), 10000));
    // The launch's opening and the conversion's are served; the opening after it is not answered.
    Peer.PushScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    Peer.PushScript(tavonpeer::SContentScript(tavonpeer::eContentServe));
    Peer.PushScript(tavonpeer::SContentScript(tavonpeer::eContentSilentLogin));
    testsupport::CScriptedBoxes Boxes;
    std::atomic<bool> bSilenced{ false };
    std::atomic<bool> bCancelled{ false };
    {
        const DWORD dwUiThread = ::GetCurrentThreadId();
        CDialogWatch Watch([&](HWND) {
            // The conversion's dialog comes first and ends by itself; the re-opening's shows
            // while its log-in waits.
            if (bSilenced)
                return;
            bSilenced = Peer.WaitForSilencedCommands(1, 30000);
            if (!bSilenced)
                return;
            HWND hDlg = testsupport::WaitForWindow(
                testsupport::CWindowQuery().Thread(dwUiThread).Title(cszDialogTitle).Hidden(), 30000);
            if (hDlg)
            {
                testsupport::ClickButton(hDlg, IDCANCEL);
                bCancelled = true;
            }
        });
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
        Watch.Stop();
    }
    ASSERT_TRUE(bSilenced) << "the launch did not open the cache again after the conversion";
    ASSERT_TRUE(bCancelled);
    EXPECT_EQ(sConverted, ReadFileBytes(Rig.Path("cfg\\user.cfg")));
    EXPECT_FALSE(FileExists(Rig.ReportPath("bin\\game.exe")));
    EXPECT_FALSE(Rig.HasOldVersion());

    ASSERT_TRUE(::DeleteFileA(Rig.ReportPath(Zarn::g_szConvertProgramName).c_str()));
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_FALSE(FileExists(Rig.ReportPath(Zarn::g_szConvertProgramName))) << "the conversion ran again";
    EXPECT_EQ(sConverted, ReadFileBytes(Rig.Path("cfg\\user.cfg")));
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    EXPECT_EQ(0u, Boxes.Count());
}

// CANCEL at each step of a version change, and a conversion that fails: no conversion program
// starts after a Cancel, one that runs is ended, the user's files are as they were (a file the
// program made goes again), nothing of the change is left in the folder, and the box says what
// each answer does. After a CANCEL the change is tried again at the next launch and converts the
// user's own files once; after OK the application starts with them unconverted.
TEST(VersionChangeTest, CancelOrFailureAtEachStepLeavesTheUserFilesAsTheyWere)
{
    const struct
    {
        const char* szStep;
        const char* szScript;
        // Cancel while "convert.exe" is copied out of the cache, before the program starts.
        bool bCancelDuringTheCopy;
        // Cancel once the program has converted the files and runs on.
        bool bCancelWhileItRuns;
        INT_PTR nAnswer;
        const char* szError;
    } aCases[] = {
        { "Cancel while the program is copied out", "convert=1", true, false, IDCANCEL, "user aborted" },
        { "Cancel while the program runs, CANCEL", "convert=1 sleep=60000", false, true, IDCANCEL, "user aborted" },
        { "Cancel while the program runs, OK", "convert=1 sleep=60000", false, true, IDOK, "user aborted" },
        { "the program fails, CANCEL", "convert=1 exit=1", false, false, IDCANCEL,
          "version upgrade utility returned error" },
        { "the program fails, OK", "convert=1 exit=1", false, false, IDOK, "version upgrade utility returned error" },
    };
    const std::string sUsersOwn = "volume=3\r\n";
    for (const auto& rCase : aCases)
    {
        SCOPED_TRACE(rCase.szStep);
        SLaunchRig Rig;
        Rig.FillCache();
        ::CreateDirectoryA(Rig.Path("cfg").c_str(), nullptr);
        ASSERT_TRUE(WriteFileBytes(Rig.Path("cfg\\user.cfg"), sUsersOwn));
        Rig.SetScript(Zarn::g_szConvertProgramName, rCase.szScript);
        Rig.m_Services.uVersionChangeRoundMs = 100;
        CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
        if (rCase.bCancelDuringTheCopy)
            Rig.m_Control.hGate = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        testsupport::CScriptedBoxes Boxes;
        Boxes.Answer(rCase.nAnswer);
        std::string sError;
        {
            CDialogWatch Watch([&](HWND hDlg) {
                if (rCase.bCancelDuringTheCopy)
                {
                    EXPECT_TRUE(WaitUntil([&] { return Rig.m_Control.nGatedReads.load() > 0; }, 30000));
                    testsupport::ClickButton(hDlg, IDCANCEL);
                    EXPECT_TRUE(testsupport::WaitForWindowGone(hDlg, 30000));
                    ::SetEvent(Rig.m_Control.hGate);
                }
                else if (rCase.bCancelWhileItRuns)
                {
                    EXPECT_FALSE(Rig.WaitForReport(Zarn::g_szConvertProgramName).empty());
                    testsupport::ClickButton(hDlg, IDCANCEL);
                }
            }, &Rig.m_Account.bCacheOpened);
            sError = Rig.LaunchError(eOptionWindowed);
            Watch.Stop();
        }
        if (rCase.bCancelDuringTheCopy)
        {
            ::CloseHandle(Rig.m_Control.hGate);
            Rig.m_Control.hGate = nullptr;
        }

        // Either answer ends the launch without an error for its caller to show: the box has
        // told what went wrong, and CANCEL is the user's own choice.
        EXPECT_EQ("", sError);
        ASSERT_EQ(1u, Boxes.Count());
        const std::string sBox = Boxes.Texts()[0];
        EXPECT_NE(std::string::npos, sBox.find("  -> " + std::string(rCase.szError) + "\n\n"));
        EXPECT_NE(std::string::npos, sBox.find("Your user-config files are as they were before the version change."));
        EXPECT_NE(std::string::npos,
                  sBox.find("If you choose 'CANCEL', the application is not started and stays at the new version."));
        EXPECT_EQ(std::string::npos, sBox.find("rolled back"));
        const std::string sConvert = ReadFileBytes(Rig.ReportPath(Zarn::g_szConvertProgramName));
        if (rCase.bCancelDuringTheCopy)
        {
            // Not started at all: no environment was made for a program.
            EXPECT_EQ(0, Rig.m_nPlainBlocks.load()) << "the conversion program started after Cancel";
            EXPECT_EQ("", sConvert);
        }
        else
        {
            ASSERT_FALSE(SReport(sConvert).Get("pid").empty());
            EXPECT_TRUE(ProcessIsGone(static_cast<DWORD>(std::stoul(SReport(sConvert).Get("pid")))));
        }
        EXPECT_EQ(sUsersOwn, ReadFileBytes(Rig.Path("cfg\\user.cfg")));
        EXPECT_FALSE(FileExists(Rig.Path("cfg\\keys.cfg")));
        EXPECT_TRUE(Rig.Leftovers().empty());
        EXPECT_EQ(rCase.nAnswer == IDCANCEL, Rig.HasOldVersion());
        if (rCase.nAnswer == IDOK)
        {
            EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
            continue;
        }
        EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());

        // The next launch: the change runs again, converts the user's own files once, and the
        // program starts.
        ::DeleteFileA(Rig.ReportPath(Zarn::g_szConvertProgramName).c_str());
        Rig.SetScript(Zarn::g_szConvertProgramName, "convert=1");
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
        EXPECT_EQ(1u, Boxes.Count());
        EXPECT_EQ(sUsersOwn + "converted=6->7\r\n", ReadFileBytes(Rig.Path("cfg\\user.cfg")));
        EXPECT_EQ("converted=6->7\r\n", ReadFileBytes(Rig.Path("cfg\\keys.cfg")));
        EXPECT_FALSE(Rig.HasOldVersion());
        EXPECT_TRUE(Rig.Leftovers().empty());
        EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
    }
}

// The copy of a user's file kept over a conversion is made only where nothing has its name,
// never through a link: a link planted at the copy's name, dangling or leading to the user's
// own file, stops the change before the conversion starts, the box names it, and what it leads
// to is neither made nor written.
TEST(VersionChangeTest, TheKeptCopyOfAUserFileIsMadeThroughNoLink)
{
    const std::string sUsersOwn = "volume=3\r\n";
    for (const bool bDangling : { true, false })
    {
        SCOPED_TRACE(bDangling ? "a dangling link" : "a link to the user's letter");
        CTempFolder Letters;
        const std::string sTarget = Letters / "letter.txt";
        ASSERT_TRUE(WriteFileBytes(sTarget, "Dear Quill"));
        SLaunchRig Rig;
        Rig.FillCache();
        ::CreateDirectoryA(Rig.Path("cfg").c_str(), nullptr);
        ASSERT_TRUE(WriteFileBytes(Rig.Path("cfg\\user.cfg"), sUsersOwn));
        const std::string sLink = Rig.Path("cfg\\user.cfg.tvnkeep");
        ASSERT_TRUE(testsupport::MakeSymbolicLink(sLink, sTarget, false));
        if (bDangling)
        {
            ASSERT_TRUE(::DeleteFileA(sTarget.c_str()));
        }
        Rig.SetScript(Zarn::g_szConvertProgramName, "convert=1");
        CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
        testsupport::CScriptedBoxes Boxes;
        Boxes.Answer(IDCANCEL);
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));

        ASSERT_EQ(1u, Boxes.Count());
        const std::string sBox = Boxes.Texts()[0];
        EXPECT_NE(std::string::npos, sBox.find("  -> failed to keep a copy of cfg\\user.cfg: ")) << sBox;
        EXPECT_NE(std::string::npos, sBox.find("user.cfg.tvnkeep is a link")) << sBox;
        EXPECT_EQ("", ReadFileBytes(Rig.ReportPath(Zarn::g_szConvertProgramName))) << "the conversion started";
        EXPECT_EQ(sUsersOwn, ReadFileBytes(Rig.Path("cfg\\user.cfg")));
        EXPECT_TRUE(Rig.HasOldVersion());
        if (bDangling)
        {
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesA(sTarget.c_str())) << "made through the link";
            if (::GetFileAttributesA(sTarget.c_str()) == INVALID_FILE_ATTRIBUTES)
                WriteFileBytes(sTarget, "back for the link's removal");
        }
        else
        {
            EXPECT_EQ("Dear Quill", ReadFileBytes(sTarget));
        }
        EXPECT_TRUE(testsupport::RemoveSymbolicLink(sLink));
    }
}

// The kept copy goes back only as the plain file that was kept: one swapped for a link to the
// user's letter while the conversion runs is not put back (the letter stays where it is), and
// the box does not say that the user's files are as they were.
TEST(VersionChangeTest, AKeptCopySwappedForALinkIsNotPutBack)
{
    CTempFolder Letters;
    const std::string sLetter = Letters / "letter.txt";
    ASSERT_TRUE(WriteFileBytes(sLetter, "Dear Quill"));
    SLaunchRig Rig;
    Rig.FillCache();
    ::CreateDirectoryA(Rig.Path("cfg").c_str(), nullptr);
    ASSERT_TRUE(WriteFileBytes(Rig.Path("cfg\\user.cfg"), "volume=3\r\n"));
    const std::string sKept = Rig.Path("cfg\\user.cfg.tvnkeep");
    Rig.SetScript(Zarn::g_szConvertProgramName, "convert=1 sleep=60000");
    Rig.m_Services.uVersionChangeRoundMs = 100;
    CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
    testsupport::CScriptedBoxes Boxes;
    Boxes.Answer(IDCANCEL);
    {
        CDialogWatch Watch([&](HWND hDlg) {
            EXPECT_FALSE(Rig.WaitForReport(Zarn::g_szConvertProgramName).empty());
            EXPECT_EQ("volume=3\r\n", ReadFileBytes(sKept));
            EXPECT_TRUE(::DeleteFileA(sKept.c_str()));
            EXPECT_TRUE(testsupport::MakeSymbolicLink(sKept, sLetter, false));
            testsupport::ClickButton(hDlg, IDCANCEL);
        }, &Rig.m_Account.bCacheOpened);
        EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
        Watch.Stop();
    }
    ASSERT_EQ(1u, Boxes.Count());
    const std::string sBox = Boxes.Texts()[0];
    EXPECT_NE(std::string::npos, sBox.find("  -> user aborted\n\n")) << sBox;
    EXPECT_EQ(std::string::npos, sBox.find("as they were before")) << sBox;
    EXPECT_EQ("Dear Quill", ReadFileBytes(sLetter));
    EXPECT_NE("Dear Quill", ReadFileBytes(Rig.Path("cfg\\user.cfg")));
    EXPECT_TRUE(testsupport::RemoveSymbolicLink(sKept));
}

// The worker's own opening of the cache fails: the dialog, released before it, ends, and the
// box says why; nothing waits for a release that never comes.
TEST(VersionChangeTest, WorkerThatCannotOpenTheCacheEndsItsDialogAndSaysWhy)
{
    SLaunchRig Rig;
    Rig.FillCache();
    CLauncher::RecordOldVersion(Rig.m_pRegistry.get(), cszUser, Rig.m_App.AppId, 6);
    // The launcher's own opening is the first, the worker's the second.
    Rig.m_pProvider->nOpens = 0;
    Rig.m_Control.nFailOpenAt = 2;
    testsupport::CScriptedBoxes Boxes;
    Boxes.Answer(IDCANCEL);
    std::shared_ptr<std::promise<std::string>> pResult = std::make_shared<std::promise<std::string>>();
    std::future<std::string> Result = pResult->get_future();
    std::thread Launch([&Rig, pResult] { pResult->set_value(Rig.LaunchError(eOptionWindowed)); });
    if (Result.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
    {
        // Left to the end of the test program, which ends it.
        Launch.detach();
        FAIL() << "the launch waits for its dialog";
    }
    Launch.join();
    // The box told the failure; CANCEL there ends the launch with nothing more to tell.
    EXPECT_EQ("", Result.get());
    ASSERT_EQ(1u, Boxes.Count());
    EXPECT_NE(std::string::npos, Boxes.Texts()[0].find("  -> Cache Open Failed"));
    EXPECT_FALSE(FileExists(Rig.ReportPath(Zarn::g_szConvertProgramName)));
    EXPECT_TRUE(Rig.HasOldVersion());
    EXPECT_TRUE(Rig.Leftovers().empty());
}

// The whole way: a cache of an older version is brought to the current one when the launch
// opens it, which records the old version, and the same launch then converts once.
TEST(VersionChangeTest, UpgradeOfTheCacheRecordsTheOldVersionAndTheLaunchConverts)
{
    SLaunchRig Rig;
    cachetest::COneFileServer OldServer(Rig.m_App.AppId, 6);
    OldServer.AddFile("bin\\game.exe", StandInBytes(), testcontent::CContentBuilder::cuRequiredForLaunch);
    OldServer.AddFile("cfg\\user.cfg", "volume=3\r\n",
                      testcontent::CContentBuilder::cuRequiredForLaunch | testcontent::CContentBuilder::cuUserConfigFile);
    OldServer.Publish();
    ASSERT_TRUE(::DeleteFileA(Rig.Path(Zarn::g_szCacheFileName).c_str()));
    {
        Zarn::COneFileCacheProvider OldProvider(OldServer.Environment(nullptr));
        delete OldProvider.CreateCache(Rig.m_sAppDir, 32u << 20, 8192, Rig.m_App.AppId, 6, cszUser, true);
    }
    testsupport::CScriptedBoxes Boxes;
    Rig.Launch(eOptionWindowed);

    const SReport Convert(Rig.WaitForReport(Zarn::g_szConvertProgramName, 5000));
    ASSERT_EQ(3u, Convert.vecArgs.size());
    EXPECT_EQ("6", Convert.vecArgs[0]);
    EXPECT_EQ("7", Convert.vecArgs[1]);
    EXPECT_EQ(0u, Boxes.Count());
    EXPECT_FALSE(Rig.HasOldVersion());
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
}

// A cache file whose last opening never closed (the count of openings left at 1) refuses one
// launch; that launch closes the file cleanly, so the next one starts the program.
TEST(LauncherTest, UncleanEndRefusesOneLaunchAndTheNextWorks)
{
    SLaunchRig Rig;
    Rig.FillCache();
    {
        Zarn::ICacheStorage& Storage = Zarn::ICacheStorage::System();
        std::unique_ptr<Zarn::ICacheFile> pFile =
            Storage.Open(Rig.Path(Zarn::g_szCacheFileName), Zarn::ICacheStorage::eOpenUpdate);
        ASSERT_TRUE(pFile != nullptr);
        Zarn::CCacheDescBlock Desc(pFile.get());
        Desc.SetOpenCount(1);
        ASSERT_TRUE(pFile->Seek(0, Zarn::ICacheFile::eFromStart));
        Desc.Serialize(pFile.get());
    }
    EXPECT_EQ("Cache not shutdown properly", Rig.LaunchError(eOptionWindowed));
    EXPECT_TRUE(Rig.WaitForReport("bin\\game.exe", 500).empty());
    EXPECT_EQ("", Rig.LaunchError(eOptionWindowed));
    EXPECT_FALSE(Rig.WaitForReport("bin\\game.exe").empty());
}
