#include "MorvaneProto/Client/Dovrel/Launcher.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/EnvironmentOrder.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/MallocedBlock.h"
#include "Common/Misc/NumberText.h"
#include "Common/Misc/Win32Helper.h"
#include "Common/Misc/Win32StructuredExceptions.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/AppFolderFiles.h"
#include "MorvaneProto/Client/Dovrel/CacheNoPreLoader.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/CacheProvider.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/InstallDlg.h"
#include "MorvaneProto/Client/Dovrel/LaunchRecord.h"
#include "MorvaneProto/Client/Dovrel/MessageWait.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/OneFileCacheProvider.h"
#include "MorvaneProto/Client/Dovrel/PathBelowFolder.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Dovrel/UserFilesKeeper.h"
#include "MorvaneProto/Client/Dovrel/UserFilesVersion.h"
#include "MorvaneProto/Client/Dovrel/WorkerThread.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/CacheExceptions.h"
#include "MorvaneProto/Client/Src/CheckedFile.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/TicketCache.h"
#include "MorvaneProto/Common/Inc/ManifestBinElem.h"

#include <io.h>
#include <process.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Zarn {

const char* const g_szConvertProgramName = "convert.exe";

namespace {

const uint32_t cuPieceSize = 65536;
// How long an ended conversion program may take to go.
const DWORD cdwProgramEndWaitMs = 10000;
const char* const cszPassphraseVariable = "TavonUserPassphrase";
// The temporary names tried for the version change's list before it fails.
const UINT cuMaxTempNameTries = 64;

std::string DottedAddress(uint32_t u32Address)
{
    in_addr Address;
    Address.s_addr = u32Address;
    const char* szText = ::inet_ntoa(Address);
    return szText ? szText : "";
}

// The variables every program the launcher starts finds in its environment, as "name=value".
std::vector<std::string> LaunchVariables(const TApp& App, const std::string& sUser)
{
    std::string sAuthAddress;
    int nAuthPort = 0;
    GetAuthenticationServerAddress(&sAuthAddress, &nAuthPort);
    return {
        "TavonAppId=" + ToDecimalString(App.AppId),
        "TavonAppVersionId=" + ToDecimalString(App.CurVersionId),
        "TavonAppUser=" + sUser,
        "TavonInstallPath=" + GetInstallPath(),
        "ClientExternalIPAddr=" + DottedAddress(g_u32ClientExternalIPAddrReceivedFromAS.load()),
        "ClientLocalIPAddr=" + DottedAddress(g_u32ClientLocalIPAddr.load()),
        "TavonAuthenticationServerAdrs=" + sAuthAddress + ":" + ToDecimalString(static_cast<uint32_t>(nAuthPort)),
    };
}

// An environment block that may hold the passphrase: wiped before its memory goes.
class CEnvironmentBlock
{
public:
    explicit CEnvironmentBlock(std::vector<char> vecBlock) : m_vecBlock(std::move(vecBlock))
    {
        // A block must end in two NULs; one from elsewhere that does not is made to.
        if (m_vecBlock.size() < 2 || m_vecBlock[m_vecBlock.size() - 1] != '\0' ||
            m_vecBlock[m_vecBlock.size() - 2] != '\0')
        {
            m_vecBlock.push_back('\0');
            m_vecBlock.push_back('\0');
        }
    }
    ~CEnvironmentBlock() { ::SecureZeroMemory(m_vecBlock.data(), m_vecBlock.size()); }
    void* Get() { return m_vecBlock.data(); }
    const char* Data() const { return m_vecBlock.data(); }
    size_t Size() const { return m_vecBlock.size(); }

private:
    CEnvironmentBlock(const CEnvironmentBlock&) = delete;
    CEnvironmentBlock& operator=(const CEnvironmentBlock&) = delete;
    std::vector<char> m_vecBlock;
};

std::vector<char> BuildEnvironment(const TLaunchServices& Services, bool bWithPassphrase)
{
    if (Services.fnBuildChildEnvironment)
        return Services.fnBuildChildEnvironment(bWithPassphrase);
    return CTicketCache::GetSharedInstance()->BuildChildEnvironment(bWithPassphrase);
}

// The environment block of one program to be started: the client's (without the passphrase,
// or with it when asked) and the launch's variables in place of any of the same names, in the
// system's order of names, one entry for names that differ only in case. Made for that one
// process: the client's own environment never changes, so launches on different threads
// cannot mix their variables.
std::vector<char> BuildLaunchEnvironment(const TLaunchServices& Services, bool bWithPassphrase,
                                         const std::vector<std::string>& vecVariables)
{
    CEnvironmentBlock Client(BuildEnvironment(Services, bWithPassphrase));
    struct TEntry
    {
        const char* p;
        size_t uLength;
        size_t uNameLength;
    };
    std::vector<TEntry> vecEntries;
    size_t uBytes = 1;
    for (const std::string& sVariable : vecVariables)
    {
        vecEntries.push_back({ sVariable.c_str(), sVariable.size(),
                               common::EnvironmentNameLength(sVariable.c_str(), sVariable.size()) });
        uBytes += sVariable.size() + 1;
    }
    const size_t uLaunchVariables = vecEntries.size();
    const char* const pEnd = Client.Data() + Client.Size();
    for (const char* p = Client.Data(); p < pEnd && *p != '\0';)
    {
        const void* pNul = std::memchr(p, '\0', static_cast<size_t>(pEnd - p));
        const size_t uLength =
            static_cast<size_t>((pNul ? static_cast<const char*>(pNul) : pEnd) - p);
        const size_t uNameLength = common::EnvironmentNameLength(p, uLength);
        bool bReplaced = false;
        for (size_t u = 0; u < uLaunchVariables && !bReplaced; ++u)
            bReplaced =
                common::CompareEnvironmentNames(vecEntries[u].p, vecEntries[u].uNameLength, p, uNameLength) == 0;
        if (!bReplaced)
        {
            vecEntries.push_back({ p, uLength, uNameLength });
            uBytes += uLength + 1;
        }
        p += uLength + 1;
    }
    const auto fnCompare = [](const TEntry& a, const TEntry& b) {
        return common::CompareEnvironmentNames(a.p, a.uNameLength, b.p, b.uNameLength);
    };
    // Stable: of the same name, a launch variable (listed first) or the client's first entry stays.
    std::stable_sort(vecEntries.begin(), vecEntries.end(),
                     [&](const TEntry& a, const TEntry& b) { return fnCompare(a, b) < 0; });
    // Sized once, so that no copy of the passphrase is left behind in a freed buffer.
    std::vector<char> vecBlock;
    vecBlock.reserve(uBytes + 1);
    for (size_t u = 0; u < vecEntries.size(); ++u)
    {
        if (u != 0 && fnCompare(vecEntries[u - 1], vecEntries[u]) == 0)
            continue;
        vecBlock.insert(vecBlock.end(), vecEntries[u].p, vecEntries[u].p + vecEntries[u].uLength);
        vecBlock.push_back('\0');
    }
    if (vecBlock.empty())
        vecBlock.push_back('\0');
    vecBlock.push_back('\0');
    return vecBlock;
}

// A line in the activity log of what went wrong where no box may come: off the window's
// thread, or past what the user can be told.
void LogLaunchProblem(const std::string& sText)
{
    try
    {
        static common::CLogContext* const s_pContext = [] {
            CThreadSafeRefCountedPtr<CActivityLog> rcpLog = CActivityLog::GetInstance();
            return rcpLog->RegisterContext("Problems", rcpLog->RegisterGroup("Launcher"));
        }();
        s_pContext->LogFormat("%s", sText.c_str());
    }
    catch (const std::exception&)
    {
    }
}

// Shows the wait cursor for the launcher's life on the user-interface thread.
class CWaitCursor
{
public:
    CWaitCursor() : m_hPrevious(::SetCursor(::LoadCursor(nullptr, IDC_WAIT))) {}
    ~CWaitCursor() { ::SetCursor(m_hPrevious); }

private:
    HCURSOR m_hPrevious;
};

// The facade as the launcher sees it.
class CAccountAdapter : public ILaunchAccount
{
public:
    explicit CAccountAdapter(CAccount* pAccount) : m_pAccount(pAccount) {}
    std::string GetUserName() const override { return m_pAccount->GetUserName(); }
    std::string GetRootRegKey() const override { return m_pAccount->GetRootRegKey(); }
    bool GetPreventOverwriteMFP() const override { return m_pAccount->GetPreventOverwriteMFP(); }

private:
    CAccount* m_pAccount;
};

// Copies one footprint file out of the cache: written beside the old file first, and into the
// old one only when complete, so that Cancel or a failed read keeps the old one. False when
// Cancel stopped it. A Cancel seen before the file is opened leaves everything untouched.
bool WriteLocalAppFile(ICache* pCache, const std::string& sAppDir, const TMinimumFootprintFile& File,
                       CInstallDlg& Dlg)
{
    // On the worker's thread, where no assertion box may come.
    if (!pCache)
        throw std::runtime_error("failed to write local app file");
    if (Dlg.IsCancelled())
        return false;
    const std::string sPath = PathInsideAppFolder(sAppDir, File.sFileName);
    // The folders on the way are made one by one, none through a link, and held until the
    // file is in its place.
    const CPathBelowFolder Way(sAppDir, File.sFileName, true, true);
    CMallocedBlock Buffer(cuPieceSize);
    CDeleteFileGuard guard(sAppDir, File.sFileName + g_szPartialSuffix);
    std::string sProblem;
    CFileCloser file(FileOfHandle(Way.CreateNew(g_szPartialSuffix, &sProblem), false));
    if (!file.Get())
        throw std::runtime_error("failed to open file " + File.sFileName + (sProblem.empty() ? "" : ": " + sProblem));

    uint32_t uOffset = 0;
    bool bComplete = false;
    while (!bComplete && !Dlg.IsCancelled())
    {
        uint32_t uRead = 0;
        uint32_t uUncached = 0;
        pCache->Read(File.sFileName.c_str(), uOffset, cuPieceSize, Buffer.GetBlock(), &uRead, &uUncached);
        if (uRead > cuPieceSize)
            throw std::runtime_error("failed to write local app file");
        if (uRead != 0)
        {
            if (std::fwrite(Buffer.GetBlock(), 1, uRead, file.Get()) != uRead)
                throw std::runtime_error("failed to write local app file");
            if (File.uBytesFromServer != 0)
                Dlg.PostFileProgress(File.sFileName, uRead);
        }
        if (uRead < cuPieceSize)
            bComplete = true;
        else if (uOffset > UINT32_MAX - cuPieceSize)
            throw std::runtime_error("failed to write local app file");
        else
            uOffset += cuPieceSize;
    }
    if (!bComplete)
        return false;
    // Copied into the file of the name in place, through handles of both checked below the
    // folders held (the partial copy's is the one it was made with), never renamed over it by
    // names another user can swap meanwhile. The partial copy then goes with the guard.
    if (std::fflush(file.Get()) != 0)
        throw std::runtime_error("failed to write local app file");
    const HANDLE hPartial = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file.Get())));
    if (!Way.WriteInPlace([&](HANDLE hFile) { return CopyFileBytes(hPartial, hFile); }, &sProblem))
        throw std::runtime_error("failed to replace local app file " + File.sFileName + ": " + sProblem);
    if (!file.Close())
        throw std::runtime_error("failed to write local app file");
    return true;
}

// What the footprint copy works on. Held by the worker too, so that a worker that outlives
// the wait for it still finds everything.
struct TCopyJob
{
    // First, so that it goes after the cache.
    std::shared_ptr<CLaunchRecord> pRecord;
    std::shared_ptr<ICache> pCache;
    std::shared_ptr<CInstallDlg> pDlg;
    std::string sAppDir;
    std::vector<TMinimumFootprintFile> vecFiles;
    uint32_t uTotal = 0;
    std::string sError;
    // Set before the worker's guard ends the dialog: a Cancel that comes after it is the
    // failure's, not the user's.
    std::atomic<bool> bFailed{ false };
};

// Every footprint file except a user-configuration file that was there already. False when
// Cancel stopped the copy.
bool CopyMinimumFootprintFiles(TCopyJob& Job)
{
    for (const TMinimumFootprintFile& File : Job.vecFiles)
    {
        if (File.bUserConfigFile && File.bExistsLocally)
            continue;
        if (!WriteLocalAppFile(Job.pCache.get(), Job.sAppDir, File, *Job.pDlg))
            return false;
    }
    return true;
}

unsigned __stdcall LaunchWorkerThreadProc(void* pArg)
{
    if (!pArg)
        return 1;
    const std::shared_ptr<TCopyJob> pJob = TakeThreadArg<TCopyJob>(pArg);
    TCopyJob& Job = *pJob;
    ::CStructuredExceptionTranslatorScope translator;
    try
    {
        CInstallDlg::CCancelGuard guard(*Job.pDlg);
        try
        {
            Job.pDlg->ReleaseDisplayThread("minimum footprint...", CInstallDlg::eKindLoading, Job.uTotal);
            CopyMinimumFootprintFiles(Job);
        }
        catch (...)
        {
            Job.bFailed = true;
            throw;
        }
        guard.Dismiss();
        Job.pDlg->PostOk();
    }
    catch (const std::exception& e)
    {
        Job.sError = FailureText(e);
    }
    catch (...)
    {
        Job.sError = "Unknown exception";
    }
    return 0;
}

// The worker's own handles of the conversion program: the process is ended, and awaited
// (boundedly), when the worker lets go of it early, so that nothing of the program outlives
// its inputs or the launch.
class CConvertProcess
{
public:
    CConvertProcess() : m_hJob(nullptr), m_hProcess(nullptr), m_hThread(nullptr), m_bEnded(false) {}
    ~CConvertProcess()
    {
        if (m_hProcess && !m_bEnded)
            End();
        if (m_hThread)
            ::CloseHandle(m_hThread);
        if (m_hProcess)
            ::CloseHandle(m_hProcess);
        if (m_hJob)
            ::CloseHandle(m_hJob);
    }
    void Start(const std::string& sProgram, std::string sCommandLine, const std::string& sFolder,
               CEnvironmentBlock& Environment)
    {
        // A job ends the program together with everything it started; where the system
        // refuses one (the client inside a job that allows none), the process alone is ended.
        m_hJob = ::CreateJobObjectA(nullptr, nullptr);
        if (m_hJob)
        {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION Limits;
            std::memset(&Limits, 0, sizeof Limits);
            Limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            ::SetInformationJobObject(m_hJob, JobObjectExtendedLimitInformation, &Limits, sizeof Limits);
        }
        STARTUPINFOA StartupInfo;
        std::memset(&StartupInfo, 0, sizeof StartupInfo);
        StartupInfo.cb = sizeof StartupInfo;
        PROCESS_INFORMATION ProcessInfo;
        std::memset(&ProcessInfo, 0, sizeof ProcessInfo);
        std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
        vecCommandLine.push_back('\0');
        if (!::CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                              Environment.Get(), sFolder.c_str(), &StartupInfo, &ProcessInfo))
            throw std::runtime_error("failed to launch version upgrade utility");
        m_hProcess = ProcessInfo.hProcess;
        m_hThread = ProcessInfo.hThread;
        if (m_hJob && !::AssignProcessToJobObject(m_hJob, m_hProcess))
        {
            ::CloseHandle(m_hJob);
            m_hJob = nullptr;
        }
        if (::ResumeThread(m_hThread) == static_cast<DWORD>(-1))
            throw std::runtime_error("failed to launch version upgrade utility");
    }
    // True when the program ended within the time.
    bool WaitForEnd(DWORD dwMs)
    {
        if (!m_bEnded)
            m_bEnded = ::WaitForSingleObject(m_hProcess, dwMs) == WAIT_OBJECT_0;
        return m_bEnded;
    }
    // An exit code that cannot be read counts as a failure.
    DWORD ExitCode()
    {
        DWORD dwCode = 0;
        if (!::GetExitCodeProcess(m_hProcess, &dwCode))
        {
            LogLaunchProblem("the version upgrade utility's exit code could not be read");
            return static_cast<DWORD>(-1);
        }
        return dwCode;
    }
    void End()
    {
        if (m_hJob)
            ::TerminateJobObject(m_hJob, 1);
        ::TerminateProcess(m_hProcess, 1);
        WaitForEnd(cdwProgramEndWaitMs);
    }

private:
    CConvertProcess(const CConvertProcess&) = delete;
    CConvertProcess& operator=(const CConvertProcess&) = delete;
    HANDLE m_hJob;
    HANDLE m_hProcess;
    HANDLE m_hThread;
    bool m_bEnded;
};

// What the version change works on; held by the worker too.
struct TVersionChangeJob
{
    // The worker's cache is closed before it ends.
    std::shared_ptr<CLaunchRecord> pRecord;
    std::shared_ptr<ICacheProvider> pProvider;
    std::shared_ptr<CInstallDlg> pDlg;
    TApp App;
    std::string sUser;
    std::string sAppDir;
    uint32_t uOldVersionId = 0;
    TLaunchServices Services;
    std::string sError;
    // False when a user's file could not be put back after a failed conversion.
    bool bUserFilesAsBefore = true;
    // Fired by the dialog's Cancel: ends the opening's and the reads' waits for the server.
    TServerReadAbortPtr pAbort = std::make_shared<CServerReadAbort>();
};

void VersionChangeWorker(TVersionChangeJob& Job)
{
    CInstallDlg& Dlg = *Job.pDlg;
    // Released first: nothing that can fail comes before it, so the dialog never waits for a
    // release that will not come.
    CInstallDlg::CCancelGuard guard(Dlg);
    Dlg.ReleaseDisplayThread(Job.App.Name + " user config files...", CInstallDlg::eKindUpdating, 10);

    std::unique_ptr<ICache> pCache;
    try
    {
        pCache.reset(Job.pProvider->OpenCacheAbortable(Job.sAppDir, Job.App.AppId, Job.App.CurVersionId, Job.sUser,
                                                       TCallbackInfo(), true, Job.pAbort));
    }
    catch (const std::exception&)
    {
        // Only the dialog's Cancel fires the abort, and a failure of the opening's own ends the
        // dialog only after this: the user cancelled the wait for the server.
        if (Job.pAbort->IsFired())
            throw std::runtime_error("user aborted");
        throw;
    }
    std::vector<uint32_t> vecUserConfigNodes;
    pCache->GetUserConfigFileNodes(&vecUserConfigNodes);

    // Leftovers of a change that a crash stopped go with the folder.
    RecordClientFiles(Job.sAppDir, { g_szConvertProgramName });

    // The system's temporary names, each tried only where nothing has it yet: the file is made
    // here, so that no link planted under the name is written through.
    std::string sTempPath;
    std::string sTempName;
    HANDLE hTempList = INVALID_HANDLE_VALUE;
    const UINT uFirst = (::GetTickCount() & 0xFFFF) | 1;
    for (UINT u = 0; u < cuMaxTempNameTries && hTempList == INVALID_HANDLE_VALUE; ++u)
    {
        char szTempPath[MAX_PATH] = {};
        const UINT uUnique = (uFirst - 1 + u) % 0xFFFF + 1;
        if (::GetTempFileNameA(Job.sAppDir.c_str(), "tvn", uUnique, szTempPath) == 0)
            break;
        sTempPath = szTempPath;
        sTempName = sTempPath.substr(sTempPath.find_last_of('\\') + 1);
        std::string sProblem;
        hTempList = CPathBelowFolder(Job.sAppDir, sTempName).CreateNew(std::string(), &sProblem, false);
    }
    // Failing, it leaves no list: the list's opening below says so.
    // Declared before the program, so that the program has gone before its inputs go.
    std::unique_ptr<CDeleteFileGuard> pListGuard;
    if (hTempList != INVALID_HANDLE_VALUE)
        pListGuard.reset(new CDeleteFileGuard(Job.sAppDir, sTempName));
    std::vector<std::string> vecUserConfigNames;
    {
        CFileCloser list(FileOfHandle(hTempList, true));
        if (!list.Get())
            throw std::runtime_error("failed to open file " + sTempPath);
        for (uint32_t uNode : vecUserConfigNodes)
        {
            CManifestBinElem Elem;
            // The node list comes from the server's manifest: a node it lacks has nothing to convert.
            if (!pCache->GetManifestElement(uNode, Elem))
            {
                LogLaunchProblem("user config node " + std::to_string(uNode) + " of " + Job.App.Name +
                                 " is missing from the manifest");
                continue;
            }
            Elem.m_szName[sizeof Elem.m_szName - 1] = '\0';
            if (std::fprintf(list.Get(), "%s\n", Elem.m_szName) < 0)
                throw std::runtime_error("failed to open file " + sTempPath);
            vecUserConfigNames.push_back(Elem.m_szName);
        }
        if (!list.Close())
            throw std::runtime_error("failed to open file " + sTempPath);
    }

    const CPathBelowFolder ProgramFile(Job.sAppDir, g_szConvertProgramName, true);
    const std::string sProgram = ProgramFile.Path();
    CMallocedBlock Buffer(cuPieceSize);
    std::unique_ptr<CDeleteFileGuard> pProgramGuard;
    {
        std::string sProblem;
        CFileCloser file(FileOfHandle(ProgramFile.CreateNew(std::string(), &sProblem), false));
        if (!file.Get())
            throw std::runtime_error(std::string("failed to open file ") + g_szConvertProgramName);
        pProgramGuard.reset(new CDeleteFileGuard(Job.sAppDir, g_szConvertProgramName));
        for (uint32_t uOffset = 0;;)
        {
            uint32_t uRead = 0;
            uint32_t uUncached = 0;
            pCache->Read(g_szConvertProgramName, uOffset, cuPieceSize, Buffer.GetBlock(), &uRead, &uUncached);
            if (uRead > cuPieceSize)
                throw std::runtime_error("failed to create version upgrade utility file");
            if (uRead != 0 && std::fwrite(Buffer.GetBlock(), 1, uRead, file.Get()) != uRead)
                throw std::runtime_error("failed to create version upgrade utility file");
            if (uRead < cuPieceSize)
                break;
            if (uOffset > UINT32_MAX - cuPieceSize)
                throw std::runtime_error("failed to create version upgrade utility file");
            uOffset += cuPieceSize;
        }
        if (!file.Close())
            throw std::runtime_error("failed to create version upgrade utility file");
    }
    // The cache file is not open while the program runs.
    pCache.reset();

    // Declared before the program, so that the program has gone before the files are put back.
    CUserFilesKeeper Kept(Job.sAppDir, &Job.bUserFilesAsBefore);
    Kept.Keep(vecUserConfigNames);
    // A Cancel that came while the program was made ready starts nothing.
    if (Dlg.IsCancelled())
        throw std::runtime_error("user aborted");
    const std::string sCommandLine = "\"" + sProgram + "\" " + ToDecimalString(Job.uOldVersionId) + " " +
                                     ToDecimalString(Job.App.CurVersionId) + " \"" + sTempPath + "\"";
    CConvertProcess Process;
    {
        // Never the passphrase: the conversion program is no long-running application.
        CEnvironmentBlock Environment(
            BuildLaunchEnvironment(Job.Services, false, LaunchVariables(Job.App, Job.sUser)));
        Process.Start(sProgram, sCommandLine, Job.sAppDir, Environment);
    }

    bool bEnded = false;
    for (uint32_t uRound = 0; !bEnded && uRound < Job.Services.uVersionChangeWaitRounds; ++uRound)
    {
        if (Dlg.IsCancelled())
            throw std::runtime_error("user aborted");
        Dlg.SetPercent(uRound % 10);
        bEnded = Process.WaitForEnd(Job.Services.uVersionChangeRoundMs);
    }
    if (!bEnded)
        throw std::runtime_error("timed out waiting for version upgrade utility to finish");
    if (Process.ExitCode() != 0)
        throw std::runtime_error("version upgrade utility returned error");
    Kept.Commit();
    guard.Dismiss();
    Dlg.PostOk();
}

unsigned __stdcall VersionChangeThreadProc(void* pArg)
{
    if (!pArg)
        return 1;
    const std::shared_ptr<TVersionChangeJob> pJob = TakeThreadArg<TVersionChangeJob>(pArg);
    TVersionChangeJob& Job = *pJob;
    ::CStructuredExceptionTranslatorScope translator;
    try
    {
        VersionChangeWorker(Job);
    }
    catch (const std::exception& e)
    {
        Job.sError = FailureText(e);
    }
    catch (...)
    {
        Job.sError = "Unknown exception";
    }
    return 0;
}

// Runs the dialog while the worker runs, then waits for the worker (boundedly: a worker stops
// at its next step once the dialog has gone) while the thread's windows go on answering; the
// launch counts as winding down from then on. The dialog's result.
// fnOnCancel runs when the dialog has ended with Cancel, before the wait for the worker: it
// can end what the worker waits for.
INT_PTR RunWorkerUnderDialog(CLaunchRecord& Record, DWORD dwEndWaitMs, CInstallDlg& Dlg,
                             unsigned(__stdcall* pfnProc)(void*), void* pArg, const std::function<void()>& fnDropArg,
                             const std::function<void()>& fnOnCancel = std::function<void()>())
{
    HANDLE hThread = StartThread(pfnProc, pArg);
    if (!hThread)
    {
        fnDropArg();
        throw common::CErrorCodeException("Failed to launch worker thread", common::CErrorCodeException::eErrnoError);
    }
    INT_PTR nResult = IDCANCEL;
    try
    {
        // A dialog held for the launch's waits shows the job as its next step.
        nResult = Dlg.IsInModalSteps() ? Dlg.RunModalStep() : Dlg.DoModal();
    }
    catch (...)
    {
        Dlg.PostCancel();
        Record.Ending();
        WaitHandlingMessages(hThread, dwEndWaitMs);
        ::CloseHandle(hThread);
        throw;
    }
    if (nResult == IDCANCEL)
    {
        if (fnOnCancel)
            fnOnCancel();
        Record.Ending();
    }
    const DWORD dwWait = WaitHandlingMessages(hThread, dwEndWaitMs);
    const BOOL bClosed = ::CloseHandle(hThread);
    DEBUG_ASSERT(bClosed);
    if (dwWait != WAIT_OBJECT_0)
        throw std::runtime_error("The launch did not end in time");
    return nResult;
}

std::string CutTo255(const std::string& sText)
{
    return sText.size() > 255 ? sText.substr(0, 255) : sText;
}

// A step of the launch's own, which waits for nothing but this machine (the cache file and
// folder, the shared registry file written through, a program's start) and has no wait for the
// server that the user could end. On a busy machine such a step still takes its moment, so it
// runs on a thread of its own while the user-interface thread answers what is sent to its
// windows and repaints them, taking no input and showing no dialog, as before.
// The step captures only copies of its own and counted references to objects that guard every
// use themselves (the cache, the registry): it may outlive a launch that gave up waiting for it.
// What it captured is let go on the user-interface thread once it has ended; a step kept past
// its bound lets it go on its own thread when it ends, and the launch's record after it, so
// that the launch counts as under way until the step has let go of the cache.
struct TOwnStep
{
    std::shared_ptr<CLaunchRecord> pRecord;
    std::function<void()> fnStep;
    std::exception_ptr pError;
};

unsigned __stdcall OwnStepThreadProc(void* pArg)
{
    if (!pArg)
        return 1;
    const std::shared_ptr<TOwnStep> pStep = TakeThreadArg<TOwnStep>(pArg);
    ::CStructuredExceptionTranslatorScope translator;
    try
    {
        pStep->fnStep();
    }
    catch (...)
    {
        pStep->pError = std::current_exception();
    }
    return 0;
}

// Runs the step as above and returns once it has ended, waiting at most dwWaitMs; its failure
// is thrown here, as it threw it.
void RunOffTheWindowsThread(const std::shared_ptr<CLaunchRecord>& pRecord, DWORD dwWaitMs,
                            std::function<void()> fnStep)
{
    const std::shared_ptr<TOwnStep> pStep = std::make_shared<TOwnStep>();
    pStep->pRecord = pRecord;
    pStep->fnStep = std::move(fnStep);
    const HANDLE hThread = StartThreadWith(&OwnStepThreadProc, pStep);
    if (!hThread)
        throw common::CErrorCodeException("Failed to launch worker thread", common::CErrorCodeException::eErrnoError);
    const DWORD dwWait = WaitAnsweringWindows(hThread, dwWaitMs);
    const BOOL bClosed = ::CloseHandle(hThread);
    DEBUG_ASSERT(bClosed);
    // The thread holds a reference of its own to what the step captured.
    if (dwWait != WAIT_OBJECT_0)
        throw std::runtime_error("The launch did not end in time");
    if (pStep->pError)
        std::rethrow_exception(pStep->pError);
}

} // namespace

class CLauncher::CImpl
{
public:
    CImpl(ILaunchAccount* pAccount, const TApp& App, uint32_t uLaunchOption, const std::string& sArguments,
          const std::string& sAppDir, const TRolloverCallback* pRolloverCallback, const TLaunchServices& Services);
    virtual ~CImpl() { Invariant(); }
    virtual void Invariant() const {}

    void Launch();

private:
    void OpenCache();
    // The dialog a job of the launch reports to: the one the launch's waits hold, if they hold
    // one, so that the launch stays in one window; else the job's own.
    std::shared_ptr<CInstallDlg> JobDialog(const std::shared_ptr<CInstallDlg>& pOwn) const;
    // Off the user-interface thread: checks the program, lists the footprint, refuses the
    // launch while its program runs (when bCopy), and records the user's files at the launched
    // version when no step is owed; true when a version change must run.
    bool PrepareFootprintAndVersion(bool bCopy);
    // The steps it runs, with what they work on passed in.
    static void VerifyExecutable(ICache& Cache, const std::string& sAppCommandLine, const std::string& sAppName);
    // The footprint's files; *puTotal the bytes the copy will load from the server.
    static std::vector<TMinimumFootprintFile> BuildMinimumFootprintFileList(ICache& Cache, const std::string& sAppDir,
                                                                           uint32_t* puTotal);
    // Refuses the launch while a program holds a footprint file that the copy would replace.
    static void RefuseWhileTheProgramRuns(const std::vector<TMinimumFootprintFile>& vecFiles,
                                          const std::string& sAppDir, const std::string& sAppName);
    void DoVersionChange();
    // False when the user cancelled the copy.
    bool CopyMinimumFootprint();
    void StartApplicationProcess();
    // Starts the launch option's program in its folder with the launch environment.
    static void StartProgram(const TApp& App, uint32_t uLaunchOption, const std::string& sUser,
                             const std::string& sAppDir, const std::string& sAppCommandLine,
                             const std::string& sArguments, const TLaunchServices& Services);
    // Closes the cache (on its opening's thread), waiting off the user-interface thread.
    void CloseCache();
    // RunOffTheWindowsThread, the step holding the launch's record.
    void RunOwnStep(std::function<void()> fnStep)
    {
        RunOffTheWindowsThread(m_pRecord, m_Services.uOwnStepWaitMs, std::move(fnStep));
    }

    ILaunchAccount* m_pAccount;
    TApp m_App;
    uint32_t m_uLaunchOption;
    std::string m_sAppCommandLine;
    std::string m_sUser;
    std::string m_sAppDir;
    std::string m_sArguments;
    // Before the cache: the launch counts as under way until its cache is closed.
    std::shared_ptr<CLaunchRecord> m_pRecord;
    std::shared_ptr<CInstallDlg> m_pInstallDlg;
    std::shared_ptr<CInstallDlg> m_pVersionChangeDlg;
    std::shared_ptr<ICacheProvider> m_pProvider;
    std::shared_ptr<ICache> m_pCache;
    std::vector<TMinimumFootprintFile> m_MinimumFootprintFiles;
    uint32_t m_uTotalBytesThatWillBeLoadedFromServer;
    registry::RegistryHandle m_pRegistry;
    const TRolloverCallback* m_pRolloverCallback;
    uint32_t m_uOldVersionId;
    TLaunchServices m_Services;
};

CLauncher::CImpl::CImpl(ILaunchAccount* pAccount, const TApp& App, uint32_t uLaunchOption,
                        const std::string& sArguments, const std::string& sAppDir,
                        const TRolloverCallback* pRolloverCallback, const TLaunchServices& Services)
    : m_pAccount(pAccount), m_App(App), m_uLaunchOption(uLaunchOption), m_sAppDir(sAppDir), m_sArguments(sArguments),
      m_pRecord(std::make_shared<CLaunchRecord>(App.AppId, Services.fnBeforeEndingMarkRelease)),
      m_pInstallDlg(std::make_shared<CInstallDlg>(App.Name)),
      m_pVersionChangeDlg(std::make_shared<CInstallDlg>(App.Name)), m_uTotalBytesThatWillBeLoadedFromServer(0),
      m_pRegistry(Services.Registry ? Services.Registry : GetClientRegistry()), m_pRolloverCallback(pRolloverCallback),
      m_uOldVersionId(0xFFFFFFFF), m_Services(Services)
{
    if (Services.pCacheProvider)
        m_pProvider.reset(Services.pCacheProvider, [](ICacheProvider*) {});
    else
        m_pProvider = std::make_shared<COneFileCacheProvider>(CCacheOneFileFixedBlock::TEnvironment(),
                                                              pRolloverCallback);
    Invariant();
    ASSERT_PRE_CONDITION("NonNullAccount", pAccount != 0);
    ASSERT_PRE_CONDITION("NonNullAppName", !m_App.GetName().empty());
    ASSERT_PRE_CONDITION("NonNullVersion", !m_App.CurVersionLabel.empty());
    ASSERT_PRE_CONDITION("ValidLaunchOption", uLaunchOption < m_App.LaunchOptions.size());
    if (uLaunchOption >= m_App.LaunchOptions.size())
        throw std::runtime_error("Launch option " + ToDecimalString(uLaunchOption) + " does not exist for " +
                                 m_App.Name);
    m_sAppCommandLine = m_App.LaunchOptions[uLaunchOption].CommandLine;
    m_sUser = pAccount ? pAccount->GetUserName() : std::string();
    ASSERT_POST_CONDITION("NonNullUser", !m_sUser.empty());
}

void CLauncher::CImpl::Launch()
{
    Invariant();
    ASSERT_PRE_CONDITION("NonNullAccount", m_pAccount != 0);
    CWaitCursor cursor;
    OpenCache();
    const bool bCopy = !m_pAccount->GetPreventOverwriteMFP();
    if (PrepareFootprintAndVersion(bCopy))
        DoVersionChange();
    bool bCancelled = false;
    if (bCopy)
        bCancelled = !CopyMinimumFootprint();
    if (!bCancelled)
        StartApplicationProcess();
    CloseCache();
    Invariant();
}

std::shared_ptr<CInstallDlg> CLauncher::CImpl::JobDialog(const std::shared_ptr<CInstallDlg>& pOwn) const
{
    const std::shared_ptr<CInstallDlg> pHeld = CCacheOpeningThread::CSharedDialog::HeldForJob(m_App.Name);
    return pHeld ? pHeld : pOwn;
}

void CLauncher::CImpl::OpenCache()
{
    ASSERT_PRE_CONDITION("NullCacheObjectPtr", m_pCache.get() == 0);
    // Another launch of the application in this process holds its cache, maybe on this very
    // thread, whose ownership of the cache's lock would let a second opening through.
    switch (m_pRecord->Other())
    {
    case eLaunchEnding:
        throw std::runtime_error(LaunchStillEndingText(m_App.Name));
    case eLaunchUnderWay:
        throw std::runtime_error("The application " + m_App.Name + " is already running.\n");
    default:
        break;
    }
    CLauncher::OpenCacheForUser(m_App.Name, [&] {
        // Off this thread: the opening logs in to the content server, which may keep it waiting.
        CCacheOpeningThread::TShow Show;
        Show.sAppName = m_App.Name;
        Show.sStatus = "minimum footprint...";
        Show.uKind = CInstallDlg::eKindLoading;
        Show.fnOnCancel = [this] { m_pRecord->Ending(); };
        // The launch is not over while its cache is still open, whoever gave up waiting.
        Show.pHeldUntilClosed = m_pRecord;
        Show.dwCloseWaitMs = m_Services.uCacheCloseWaitMs;
        Show.fnOnCloseLate = [pWeak = std::weak_ptr<CLaunchRecord>(m_pRecord)] {
            if (const std::shared_ptr<CLaunchRecord> pRecord = pWeak.lock())
                pRecord->Ending();
        };
        m_pCache = CCacheOpeningThread::Open(Show, [pProvider = m_pProvider, sAppDir = m_sAppDir, App = m_App,
                                                    sUser = m_sUser](const TServerReadAbortPtr& pAbort) {
            return pProvider->OpenCacheAbortable(sAppDir, App.AppId, App.CurVersionId, sUser, TCallbackInfo(), true,
                                                 pAbort);
        });
        ICache::TCacheDesc Desc;
        std::memset(&Desc, 0, sizeof Desc);
        if (!m_pProvider->GetCacheFileDescriptor(m_sAppDir, &Desc))
            throw std::runtime_error("Cache file does not exist");
        // The launcher's own opening counts one: more means an earlier one never closed.
        if (Desc.u32OpenCount > 1)
            throw std::runtime_error("Cache not shutdown properly");
    });
}

bool CLauncher::CImpl::PrepareFootprintAndVersion(bool bCopy)
{
    ASSERT_PRE_CONDITION("NonNullCacheObjectPtr", m_pCache.get());
    ASSERT_PRE_CONDITION("NullMinimumFootprintFileList", m_MinimumFootprintFiles.empty());
    ASSERT_PRE_CONDITION("NonNullAccount", m_pAccount != 0);
    struct TPrepared
    {
        std::vector<TMinimumFootprintFile> vecFiles;
        uint32_t uTotal = 0;
        uint32_t uOldVersionId = 0xFFFFFFFF;
        bool bChangeOwed = false;
    };
    const std::shared_ptr<TPrepared> pPrepared = std::make_shared<TPrepared>();
    RunOwnStep([pPrepared, pCache = m_pCache, pRegistry = m_pRegistry,
                            sRootKey = m_pAccount->GetRootRegKey(), sUser = m_sUser, sAppDir = m_sAppDir,
                            sAppCommandLine = m_sAppCommandLine, sAppName = m_App.Name, uAppId = m_App.AppId,
                            uVersionId = m_App.CurVersionId, bCopy] {
        VerifyExecutable(*pCache, sAppCommandLine, sAppName);
        pPrepared->vecFiles = BuildMinimumFootprintFileList(*pCache, sAppDir, &pPrepared->uTotal);
        if (bCopy)
            RefuseWhileTheProgramRuns(pPrepared->vecFiles, sAppDir, sAppName);
        CUserFilesVersion UserFiles(*pRegistry, sRootKey, sUser, uAppId);
        if (!UserFiles.StepOwed(uVersionId, &pPrepared->uOldVersionId))
        {
            UserFiles.Settle(uVersionId);
            return;
        }
        ICache::TFileInfo Info;
        pPrepared->bChangeOwed = pCache->GetFileInfo(g_szConvertProgramName, &Info);
    });
    m_MinimumFootprintFiles = pPrepared->vecFiles;
    m_uTotalBytesThatWillBeLoadedFromServer = pPrepared->uTotal;
    m_uOldVersionId = pPrepared->uOldVersionId;
    return pPrepared->bChangeOwed;
}

void CLauncher::CImpl::VerifyExecutable(ICache& Cache, const std::string& sAppCommandLine,
                                        const std::string& sAppName)
{
    const std::string sName = ExecutableName(sAppCommandLine);
    ICache::TFileInfo Info;
    if (!IsPathInsideAppFolder(sName) || !Cache.GetFileInfo(sName.c_str(), &Info) || Info.uIsDir)
        throw std::runtime_error("The executable " + sName + " is not associated with the application " + sAppName +
                                 ".\nYour Tavon installation has been tampered with.\n");
}

std::vector<TMinimumFootprintFile> CLauncher::CImpl::BuildMinimumFootprintFileList(ICache& Cache,
                                                                                  const std::string& sAppDir,
                                                                                  uint32_t* puTotal)
{
    uint32_t uTotal = 0;
    std::vector<TMinimumFootprintFile> vecFiles;
    std::vector<uint32_t> Nodes;
    Cache.GetMinimumFootprintNodes(&Nodes);
    vecFiles.reserve(Nodes.size());
    for (uint32_t uNode : Nodes)
    {
        CManifestBinElem Elem;
        // The list comes from the server's manifest: a node that is no file has nothing to copy.
        if (!Cache.GetManifestElement(uNode, Elem) || !Elem.IsFile())
            continue;
        Elem.m_szName[sizeof Elem.m_szName - 1] = '\0';
        TMinimumFootprintFile File;
        File.sFileName = Elem.m_szName;
        File.uSize = Elem.m_uSize;
        File.bUserConfigFile = (Elem.m_eType & CManifestBinElem::eUserConfigFile) != 0;
        // Checked here, before anything looks at the place: a name from the manifest that leads
        // out of the folder stops the launch before a file is touched.
        File.bExistsLocally = common::CFileUtil::FileExists(PathInsideAppFolder(sAppDir, File.sFileName));
        const bool bKept = File.bUserConfigFile && File.bExistsLocally;
        // An empty file has nothing to load (and the cache takes no empty range).
        File.uBytesFromServer =
            File.uSize == 0 || bKept || Cache.IsPresent(File.sFileName.c_str(), 0, File.uSize) ? 0 : File.uSize;
        // The bar's total is a 32-bit count: a footprint beyond it is counted as full.
        uTotal = File.uBytesFromServer > UINT32_MAX - uTotal ? UINT32_MAX : uTotal + File.uBytesFromServer;
        vecFiles.push_back(File);
    }
    *puTotal = uTotal;
    return vecFiles;
}

void CLauncher::CImpl::RefuseWhileTheProgramRuns(const std::vector<TMinimumFootprintFile>& vecFiles,
                                                 const std::string& sAppDir, const std::string& sAppName)
{
    // The program of an earlier launch, of this client or another (a desktop link's, which has
    // ended since), still runs from the folder: its files cannot be written anew. Said before
    // the version change or the copy touches anything, never as a file that failed half-way.
    // The cache's lock, held here, keeps every other launch from starting it meanwhile.
    for (const TMinimumFootprintFile& File : vecFiles)
    {
        if (File.bExistsLocally && !File.bUserConfigFile &&
            IsFileHeldByAProgram(PathInsideAppFolder(sAppDir, File.sFileName)))
            throw std::runtime_error(AlreadyRunningText(sAppName));
    }
}

void CLauncher::CImpl::DoVersionChange()
{
    ASSERT_PRE_CONDITION("NonNullAccount", m_pAccount != 0);
    // The worker takes the cache's access lock with an object of its own.
    CloseCache();
    std::shared_ptr<TVersionChangeJob> pJob = std::make_shared<TVersionChangeJob>();
    pJob->pRecord = m_pRecord;
    pJob->pProvider = m_pProvider;
    pJob->pDlg = JobDialog(m_pVersionChangeDlg);
    pJob->App = m_App;
    pJob->sUser = m_sUser;
    pJob->sAppDir = m_sAppDir;
    pJob->uOldVersionId = m_uOldVersionId;
    pJob->Services = m_Services;
    std::shared_ptr<TVersionChangeJob>* pArg = new std::shared_ptr<TVersionChangeJob>(pJob);
    const INT_PTR nResult = RunWorkerUnderDialog(
        *m_pRecord, m_Services.uWorkerEndWaitMs, *pJob->pDlg, &VersionChangeThreadProc, pArg, [pArg] { delete pArg; },
        [pJob] { pJob->pAbort->Fire(); });
    std::string sError = pJob->sError;
    if (nResult == IDCANCEL && sError.empty())
        sError = "user aborted";
    if (!sError.empty())
    {
        // The application's own files and its cache are at the new version already (the cache
        // was brought to it when it was opened), so Cancel cannot take them back; what it does
        // is said as it is. The user's files are put back whenever the conversion failed.
        const std::string sText =
            "The version change process for the application " + m_App.Name +
            " has failed due to the following error:\n\n" + "  -> " + sError + "\n\n" +
            (pJob->bUserFilesAsBefore ? "Your user-config files are as they were before the version change.\n\n" : "") +
            "If you choose 'OK', the previous operation will proceed using the new version of the software. " +
            "However, some user-config files may not be compatible with the " +
            "new version, which may cause it to fail. These files will have " + "to be deleted or fixed by hand.\n\n" +
            "If you choose 'CANCEL', the application is not started and stays at the new version. " +
            "The next time you use the application the version change process will occur again, " +
            "so you must fix the source of the error first.";
        CErrorDlg Box(nullptr);
        const INT_PTR nAnswer = Box.DoModal(sText.c_str(), MB_OKCANCEL | MB_ICONSTOP);
        DEBUG_ASSERT(nAnswer != -1);
        // CANCEL is the user's own answer to a box that said what it does: the launch ends
        // with nothing more to tell, and the change stays pending.
        if (nAnswer != IDOK)
            throw CUserCancelledException(sError);
    }
    // Recorded first: a re-opening that fails or is cancelled must not have the files converted again.
    RunOwnStep([pRegistry = m_pRegistry, sRootKey = m_pAccount->GetRootRegKey(), sUser = m_sUser,
                            uAppId = m_App.AppId, uVersionId = m_App.CurVersionId] {
        CUserFilesVersion(*pRegistry, sRootKey, sUser, uAppId).Settle(uVersionId);
    });
    OpenCache();
}

bool CLauncher::CImpl::CopyMinimumFootprint()
{
    std::vector<std::string> vecNames;
    for (const TMinimumFootprintFile& File : m_MinimumFootprintFiles)
        vecNames.push_back(File.sFileName);

    std::shared_ptr<TCopyJob> pJob = std::make_shared<TCopyJob>();
    pJob->pRecord = m_pRecord;
    pJob->pCache = m_pCache;
    pJob->pDlg = m_pInstallDlg;
    pJob->sAppDir = m_sAppDir;
    pJob->vecFiles = m_MinimumFootprintFiles;
    pJob->uTotal = m_uTotalBytesThatWillBeLoadedFromServer;
    if (m_uTotalBytesThatWillBeLoadedFromServer == 0)
    {
        // Everything is in the cache: the copy shows no dialog, and has no Cancel but the one
        // that came before it.
        const std::shared_ptr<bool> pCopied = std::make_shared<bool>(false);
        RunOwnStep([pJob, pCopied, vecNames] {
            RecordClientFiles(pJob->sAppDir, vecNames);
            *pCopied = CopyMinimumFootprintFiles(*pJob);
        });
        return *pCopied;
    }
    RunOwnStep([sAppDir = m_sAppDir, vecNames] { RecordClientFiles(sAppDir, vecNames); });

    pJob->pDlg = JobDialog(m_pInstallDlg);
    std::shared_ptr<TCopyJob>* pArg = new std::shared_ptr<TCopyJob>(pJob);
    bool bUserCancelled = false;
    const INT_PTR nResult = RunWorkerUnderDialog(
        *m_pRecord, m_Services.uWorkerEndWaitMs, *pJob->pDlg, &LaunchWorkerThreadProc, pArg,
        [pArg] { delete pArg; }, [&] {
            if (pJob->bFailed)
                return;
            // The user's Cancel: a read that waits for the content server ends now, and the
            // worker with it, instead of after the socket's time-out and a second try. What
            // the ended read throws is no news to a user who cancelled.
            bUserCancelled = true;
            m_pProvider->AbortServerReads(*m_pCache);
        });
    if (bUserCancelled)
        return false;
    if (!pJob->sError.empty())
        throw std::runtime_error(CutTo255(pJob->sError));
    return nResult != IDCANCEL;
}

void CLauncher::CImpl::StartApplicationProcess()
{
    // Copies of the launch's own: the step may outlive a launch that gave up waiting for it.
    RunOwnStep([App = m_App, uLaunchOption = m_uLaunchOption, sUser = m_sUser, sAppDir = m_sAppDir,
                            sAppCommandLine = m_sAppCommandLine, sArguments = m_sArguments, Services = m_Services] {
        StartProgram(App, uLaunchOption, sUser, sAppDir, sAppCommandLine, sArguments, Services);
    });
}

void CLauncher::CImpl::CloseCache()
{
    // The last reference waits until the cache has closed on its opening's thread: that
    // reference is let go off the user-interface thread.
    const std::shared_ptr<std::shared_ptr<ICache>> pHeld = std::make_shared<std::shared_ptr<ICache>>();
    pHeld->swap(m_pCache);
    RunOwnStep([pHeld] { pHeld->reset(); });
}

void CLauncher::CImpl::StartProgram(const TApp& App, uint32_t uLaunchOption, const std::string& sUser,
                                    const std::string& sAppDir, const std::string& sAppCommandLine,
                                    const std::string& sArguments, const TLaunchServices& Services)
{
    const std::vector<std::string> vecVariables = LaunchVariables(App, sUser);
    const std::string sProgram = PathInsideAppFolder(sAppDir, ExecutableName(sAppCommandLine));
    const std::string sCommandLine = BuildCommandLine(sProgram, sAppCommandLine, sArguments);
    if (sCommandLine.size() > cuMaxCommandLine)
        throw std::runtime_error("Command-line parameters too long");
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');

    STARTUPINFOA StartupInfo;
    std::memset(&StartupInfo, 0, sizeof StartupInfo);
    StartupInfo.cb = sizeof StartupInfo;
    PROCESS_INFORMATION ProcessInfo;
    std::memset(&ProcessInfo, 0, sizeof ProcessInfo);
    BOOL bStarted;
    {
        CEnvironmentBlock Environment(BuildLaunchEnvironment(
            Services, App.LaunchOptions[uLaunchOption].bLongRunningUnattended != 0, vecVariables));
        bStarted = ::CreateProcessA(sProgram.c_str(), vecCommandLine.data(), nullptr, nullptr, FALSE, 0,
                                    Environment.Get(), sAppDir.c_str(), &StartupInfo, &ProcessInfo);
    }
    if (!bStarted)
        throw std::runtime_error("launcher failed to launch application process");
    ::CloseHandle(ProcessInfo.hThread);
    ::CloseHandle(ProcessInfo.hProcess);
}

void CLauncher::Launch(CAccount* pAccount, const TApp& App, uint32_t uLaunchOption, const std::string& sArguments,
                       const std::string& sAppDir, const TRolloverCallback* pRolloverCallback,
                       const TLaunchServices& Services)
{
    ASSERT_PRE_CONDITION("NonNullAccount", pAccount != 0);
    CAccountAdapter Account(pAccount);
    Launch(&Account, App, uLaunchOption, sArguments, sAppDir, pRolloverCallback, Services);
}

void CLauncher::Launch(ILaunchAccount* pAccount, const TApp& App, uint32_t uLaunchOption,
                       const std::string& sArguments, const std::string& sAppDir,
                       const TRolloverCallback* pRolloverCallback, const TLaunchServices& Services)
{
    CLauncher Launcher(pAccount, App, uLaunchOption, sArguments, sAppDir, pRolloverCallback, Services);
    try
    {
        Launcher.m_pImpl->Launch();
    }
    catch (const CUserCancelledException&)
    {
        // The user's Cancel while the cache opened, or CANCEL in the version change's box:
        // nothing started, nothing to tell.
    }
}

CLauncher::CLauncher(ILaunchAccount* pAccount, const TApp& App, uint32_t uLaunchOption,
                     const std::string& sArguments, const std::string& sAppDir,
                     const TRolloverCallback* pRolloverCallback, const TLaunchServices& Services)
    : m_pImpl(new CImpl(pAccount, App, uLaunchOption, sArguments, sAppDir, pRolloverCallback, Services))
{
    Invariant();
}

CLauncher::~CLauncher()
{
    Invariant();
    delete m_pImpl;
}

void CLauncher::Invariant() const {}

void CLauncher::RecordOldVersion(void* pContext, const std::string& sUser, uint32_t uAppId,
                                 uint32_t uPreviousVersionId)
{
    registry::RegistryHandle pShared;
    registry::IRegistry* pRegistry = static_cast<registry::IRegistry*>(pContext);
    if (!pRegistry)
    {
        pShared = GetClientRegistry();
        pRegistry = pShared.get();
    }
    CUserFilesVersion(*pRegistry, "Client", sUser, uAppId).RecordCacheChangedFrom(uPreviousVersionId);
}

void CLauncher::OpenCacheForUser(const std::string& sAppName, const std::function<void()>& fnOpen)
{
    try
    {
        fnOpen();
    }
    catch (const CCacheMutexException&)
    {
        throw std::runtime_error("The application " + sAppName + " is already running.\n");
    }
    catch (const CCacheCorruptionException&)
    {
        throw std::runtime_error("Cache is corrupted. Please delete it and try again.");
    }
    catch (const CCacheOpenException&)
    {
        throw std::runtime_error(
            "Cache could not be opened. Something is preventing access to the cache file.  Reboot and try again.");
    }
    catch (const CCacheReadException&)
    {
        throw std::runtime_error(
            "Cache could not be read. Something is preventing access to the cache file.  Reboot and try again.");
    }
}

std::string CLauncher::LaunchStillEndingText(const std::string& sAppName)
{
    return "The previous launch of '" + sAppName +
           "' was cancelled and is still ending. Please try again in a moment.";
}

std::string CLauncher::AlreadyRunningText(const std::string& sAppName)
{
    return "The application '" + sAppName + "' is already running";
}

const CLauncher::TRolloverCallback& CLauncher::GetRolloverCallback()
{
    static const TRolloverCallback s_Callback = { &CLauncher::RecordOldVersion, nullptr };
    return s_Callback;
}

std::string CLauncher::ExecutableName(const std::string& sAppCommandLine)
{
    std::string sName = sAppCommandLine.substr(0, sAppCommandLine.find(' '));
    if (sName.find(".exe") == std::string::npos)
        sName += ".exe";
    return sName;
}

std::string CLauncher::BuildCommandLine(const std::string& sExecutablePath, const std::string& sAppCommandLine,
                                        const std::string& sArguments)
{
    std::string sCommandLine = "\"" + sExecutablePath + "\"";
    const size_t uBlank = sAppCommandLine.find(' ');
    if (uBlank != std::string::npos)
        sCommandLine += sAppCommandLine.substr(uBlank);
    if (!sArguments.empty())
        sCommandLine += " " + sArguments;
    return sCommandLine;
}

bool CLauncher::IsPathInsideAppFolder(const std::string& sPath)
{
    return CPathBelowFolder::IsPlainRelativeName(sPath);
}

} // namespace Zarn
