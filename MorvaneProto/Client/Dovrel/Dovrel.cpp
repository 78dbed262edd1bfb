#include "MorvaneProto/Client/Dovrel/Dovrel.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/ConfigDatabase.h"
#include "Common/Misc/ErrorCodeException.h"
#include "Common/Misc/FileUtil.h"
#include "Common/Misc/RandomPool.h"
#include "Common/Misc/Win32Helper.h"
#include "Common/Misc/Win32StructuredExceptions.h"
#include "Common/MFC/SelectFolderDialog.h"
#include "Common/Network/BlockingNetworkConnection.h"
#include "Common/Registry/RegistryExceptions.h"
#include "Common/Registry/Win32Registry.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Dovrel/AccountPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/CacheOpeningThread.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ControlPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/DovrelResource.h"
#include "MorvaneProto/Client/Dovrel/AccountFiles.h"
#include "MorvaneProto/Client/Dovrel/ErrorDlg.h"
#include "MorvaneProto/Client/Dovrel/EulaDlg.h"
#include "MorvaneProto/Client/Dovrel/LogonDlg.h"
#include "MorvaneProto/Client/Dovrel/LogonDlgResource.h"
#include "MorvaneProto/Client/Dovrel/NetworkFailure.h"
#include "MorvaneProto/Client/Dovrel/PellornProgramResource.h"
#include "MorvaneProto/Client/Dovrel/TrayIcon.h"
#include "MorvaneProto/Client/Dovrel/Uninstall.h"
#include "MorvaneProto/Client/Dovrel/UserCancelledException.h"
#include "MorvaneProto/Client/Pellorn/UpdateJournal.h"
#include "MorvaneProto/Client/Src/ActivityLog.h"
#include "MorvaneProto/Client/Src/AuthenticationServerCommands.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "MorvaneProto/Client/Src/TicketCache.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Zarn {

const char* const cszAccountCreateFailedMsg =
    "Account could not be created because the account information entered\nwas not accepted.  Consider the "
    "following items:\n\nIf account already exists, logon instead.";

const char* const cszLaunchStillRunningMsg =
    "An application started from a shortcut is still loading.\n\nPlease start Tavon again once it has started.";

const char* const cszStartStillRunningMsg =
    "Tavon is already starting, but has not opened its window yet.\n\nPlease try again in a moment.";

const char* const cszStartConnectingTip = "Tavon - Connecting...";
const char* const cszStartLoggingOnTip = "Tavon - Logging on...";

namespace {

// A second start waits this long for the window of a client process that shows none yet.
const uint32_t cuRunningInstanceWaitMs = 5000;

const char* const cszRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const cszRunValue = "Tavon";
const char* const cszRootDirValue = "RootDir";
const char* const cszPickerTitle = "Specify Tavon Cache Root Folder";
const char* const cszPickerSubfolder = "TavonCache";

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

const char* SkipBlanks(const char* p)
{
    while (IsBlank(*p))
        ++p;
    return p;
}

const char* SkipToken(const char* p)
{
    while (*p && !IsBlank(*p))
        ++p;
    return p;
}

// An unsigned decimal number at the start of the text, as "%u" reads one, but with at least
// one digit and no sign, and refused when it does not fit in 32 bits.
bool ReadDecimal(const char* p, uint32_t& u32Value)
{
    if (*p < '0' || *p > '9')
        return false;
    uint64_t u64Value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
    {
        u64Value = u64Value * 10 + static_cast<uint64_t>(*p - '0');
        if (u64Value > 0xFFFFFFFFull)
            return false;
    }
    u32Value = static_cast<uint32_t>(u64Value);
    return true;
}

// The option word, in any letter case, followed by a blank or the end of the line.
bool MatchesOption(const char* p, const char* szWord)
{
    const size_t uLength = strlen(szWord);
    return _strnicmp(p, szWord, uLength) == 0 && (p[uLength] == '\0' || IsBlank(p[uLength]));
}

std::string ProgramPath()
{
    char szPath[MAX_PATH] = {};
    const DWORD dwLength = ::GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    SHIPPED_ASSERT(dwLength > 0 && dwLength < 240);
    return std::string(szPath, dwLength < MAX_PATH ? dwLength : 0);
}

std::string LoadResourceString(UINT uId)
{
    char szText[MAX_PATH] = {};
    const int nLength = ::LoadStringA(CWinApp::GetResourceInstance(), uId, szText, MAX_PATH);
    SHIPPED_ASSERT(nLength > 0);
    return std::string(szText, nLength > 0 ? static_cast<size_t>(nLength) : 0);
}

bool IsClientFolderWritable()
{
    try
    {
        GetInstallPath();
        return true;
    }
    catch (const std::runtime_error&)
    {
        return false;
    }
}

// Windows Sockets, started for the version check and cleaned up by exit processing.
bool s_bWinSockStarted = false;

// The facade's boxes and, for a renewal of the user's ticket, the client's logon dialog.
class CClientAccountDialogs : public CAccountDialogs
{
public:
    int RunLogonDialog(const std::list<std::string>& lRecentUsers, std::string& sUser, std::string& sPassphrase,
                       bool& bRemember) override
    {
        CLogonDlg dlg(lRecentUsers, true, nullptr);
        const int nResult = static_cast<int>(dlg.DoModal());
        if (nResult == IDOK)
        {
            sUser = dlg.GetUserName();
            sPassphrase = dlg.GetPassphrase();
            bRemember = dlg.IsPassphraseRemembered();
        }
        return nResult;
    }
};

} // namespace

CDovrelApp::CDovrelApp(const common::CLimitSingleAppInstance& InstanceLock)
    : CWinApp("Tavon"),
      m_sAppKeyName("Client"),
      m_pAccount(nullptr),
      m_sMainWindowTitle("Tavon"),
      m_u32RunningInstanceWaitMs(cuRunningInstanceWaitMs),
      m_InstanceLock(InstanceLock),
      m_pStartupLog(nullptr),
      m_pAccountUserInterface(nullptr),
      m_hLaunchMark(nullptr)
{
}

CDovrelApp::~CDovrelApp()
{
    m_pStartTray.reset();
    delete m_pAccount;
    delete m_pAccountUserInterface;
    if (m_hLaunchMark)
        ::CloseHandle(m_hLaunchMark);
}

const char* CDovrelApp::SkipProgramName(const char* szFullCmdLine)
{
    const char* p = szFullCmdLine ? szFullCmdLine : "";
    if (*p == '"')
    {
        ++p;
        while (*p && *p != '"')
            ++p;
        if (*p == '"')
            ++p;
    }
    else
    {
        p = SkipToken(p);
    }
    return SkipBlanks(p);
}

void CDovrelApp::ParseCommandLine(const char* szCmdLine, bool& bShowUserInterface, bool& bBackground, bool& bConvert,
                                  uint32_t& u32AppId, uint32_t& u32LaunchOption, std::string& sArgs, bool& bUninstall)
{
    ASSERT_PRE_CONDITION("NonNullCmdLinePtr", szCmdLine != 0);
    bBackground = false;
    bConvert = false;
    u32AppId = 0xFFFFFFFF;
    u32LaunchOption = 0;
    if (!szCmdLine)
        szCmdLine = "";

    const char* p = SkipBlanks(szCmdLine);
    if (*p == '\0')
    {
        bShowUserInterface = true;
        return;
    }

    if (*p == '/')
    {
        ++p;
        const char* szWord = nullptr;
        if (MatchesOption(p, "background"))
        {
            szWord = "background";
            bBackground = true;
        }
        else if (MatchesOption(p, "uninstall"))
        {
            szWord = "uninstall";
            bUninstall = true;
        }
        else if (MatchesOption(p, "convert"))
        {
            szWord = "convert";
            bConvert = true;
            bBackground = false;
        }
        else
        {
            throw std::runtime_error(std::string("bad command line option: ") + p);
        }
        p = SkipBlanks(p + strlen(szWord));
        if (*p == '\0')
            return;
    }

    p = SkipBlanks(p);
    if (*p)
    {
        if (!ReadDecimal(p, u32AppId))
            throw std::runtime_error(std::string("Invalid command line launch app: ") + p);
        p = SkipToken(p);
    }
    bShowUserInterface = bConvert;

    p = SkipBlanks(p);
    if (*p)
    {
        if (!ReadDecimal(p, u32LaunchOption))
            throw std::runtime_error(std::string("Invalid command line launch config arg: ") + p);
        p = SkipToken(p);
    }

    p = SkipBlanks(p);
    if (*p == '"' || *p == '\'')
    {
        const char* szStart = p + 1;
        const char* szEnd = strpbrk(szStart, "\"'");
        if (!szEnd)
            throw std::runtime_error(std::string("Missing end-quote in command line: ") + szCmdLine);
        sArgs.assign(szStart, szEnd);
    }
    else if (*p)
    {
        sArgs.assign(p, SkipToken(p));
    }
}

bool CDovrelApp::IsVersionUpToDate(const uint32_t (&au32Product)[4], const uint32_t (&au32File)[4],
                                   const uint32_t (&au32Required)[8])
{
    const uint32_t au32Client[6] = { au32Product[0], au32Product[1], au32Product[2],
                                     au32File[0],    au32File[1],    au32File[2] };
    const uint32_t au32Wanted[6] = { au32Required[0], au32Required[1], au32Required[2],
                                     au32Required[4], au32Required[5], au32Required[6] };
    for (int n = 0; n < 6; ++n)
    {
        if (au32Client[n] != au32Wanted[n])
            return au32Client[n] > au32Wanted[n];
    }
    return true;
}

void CDovrelApp::GetClientVersion(uint32_t (&au32Product)[4], uint32_t (&au32File)[4]) const
{
    common::CVersionResource version(nullptr);
    version.GetProductVersion(&au32Product[0], &au32Product[1], &au32Product[2], &au32Product[3]);
    version.GetFileVersion(&au32File[0], &au32File[1], &au32File[2], &au32File[3]);
}

bool CDovrelApp::IsClientUpToDate()
{
    uint32_t au32Product[4] = {};
    uint32_t au32File[4] = {};
    GetClientVersion(au32Product, au32File);
    const std::shared_ptr<std::vector<uint8_t>> pBlock = std::make_shared<std::vector<uint8_t>>(32, 0);
    CAuthServerWait::Run("Checking for a newer Tavon", [pBlock] { ASGetRequiredClientVersionInfo(pBlock->data()); });
    uint32_t au32Required[8] = {};
    memcpy(au32Required, pBlock->data(), sizeof(au32Required));
    return IsVersionUpToDate(au32Product, au32File, au32Required);
}

void CDovrelApp::EnsureAppKey()
{
    GetClientRegistry()->CreateKey(m_sAppKeyName, false);
}

bool CDovrelApp::EnsureCacheRootDir()
{
    CThreadSafeRefCountedPtr<registry::IRegistry> rcpRegistry = GetClientRegistry();
    m_sZarnRootDirPath.clear();
    try
    {
        rcpRegistry->GetStringValue(m_sAppKeyName, cszRootDirValue, m_sZarnRootDirPath);
    }
    catch (const registry::CException&)
    {
        m_sZarnRootDirPath.clear();
        rcpRegistry->DeleteValueNoThrow(m_sAppKeyName, cszRootDirValue);
    }

    if (m_sZarnRootDirPath.empty())
    {
        char szCurrent[MAX_PATH] = {};
        const DWORD dwLength = ::GetCurrentDirectoryA(MAX_PATH, szCurrent);
        const std::string sCurrent(szCurrent, dwLength < MAX_PATH ? dwLength : 0);
        std::string sChosen;
        if (!PickCacheRootFolder(sCurrent, true, sChosen))
            return false;
        m_sZarnRootDirPath = sChosen;
        if (!sCurrent.empty())
            ::SetCurrentDirectoryA(sCurrent.c_str());
    }
    else if (!common::CFileUtil::DirectoryExists(m_sZarnRootDirPath))
    {
        std::string sChosen;
        if (!PickCacheRootFolder("C:\\", false, sChosen))
            return false;
        m_sZarnRootDirPath = sChosen;
    }

    rcpRegistry->SetStringValue(m_sAppKeyName, cszRootDirValue, m_sZarnRootDirPath);
    ASSERT_POST_CONDITION("ZarnDirExists", common::CFileUtil::DirectoryExists(m_sZarnRootDirPath));
    return true;
}

bool CDovrelApp::PickCacheRootFolder(const std::string& sStartFolder, bool bKeepCurrentFolder, std::string& sChosen)
{
    uint32_t u32Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST;
    if (bKeepCurrentFolder)
        u32Flags |= OFN_NOCHANGEDIR;
    common::CSelectFolderDialog picker(false, sStartFolder.c_str(), u32Flags);
    picker.SetTitle(cszPickerTitle);
    picker.SetDefaultSubfolder(cszPickerSubfolder);
    if (picker.DoModal() != IDOK)
        return false;
    sChosen = picker.GetSelectedFolder();
    return true;
}

std::string CDovrelApp::GetRunAtStartupCommand()
{
    // Quoted: a path with blanks, unquoted, would let Windows start whatever program the
    // path's first words name.
    return "\"" + ProgramPath() + "\" /background";
}

bool CDovrelApp::IsRunAtStartup()
{
    try
    {
        registry::RegistryHandle rcpRegistry = registry::CWin32CurrentUserRegistry::GetInstance();
        if (!rcpRegistry->ValueExists(cszRunKey, cszRunValue))
            return false;
        std::string sValue;
        rcpRegistry->GetStringValue(cszRunKey, cszRunValue, sValue);
        return sValue == GetRunAtStartupCommand();
    }
    catch (const registry::CException&)
    {
        return false;
    }
}

void CDovrelApp::SetRunAtStartup(bool bEnable)
{
    registry::RegistryHandle rcpRegistry = registry::CWin32CurrentUserRegistry::GetInstance();
    registry::KeyHandle hRun = rcpRegistry->CreateKey(cszRunKey, false);
    if (bEnable)
        hRun->SetStringValue(cszRunValue, GetRunAtStartupCommand());
    else if (hRun->ValueExists(cszRunValue))
        hRun->DeleteValue(cszRunValue);
}

std::string CDovrelApp::GetCommandLineArgs() const
{
    return SkipProgramName(::GetCommandLineA());
}

int CDovrelApp::ShowMessage(const std::string& sText, uint32_t uStyle)
{
    CErrorDlg dlg(nullptr);
    const int nResult = static_cast<int>(dlg.DoModal(sText.c_str(), uStyle));
    DEBUG_ASSERT(nResult == IDOK);
    return nResult;
}

bool CDovrelApp::LoadSelfUpdateProgram(std::string& sBytes) const
{
    HMODULE hModule = CWinApp::GetResourceInstance();
    HRSRC hResource = ::FindResourceA(hModule, MAKEINTRESOURCEA(IDR_PELLORN_PROGRAM), "BINDATA");
    if (!hResource)
        return false;
    HGLOBAL hData = ::LoadResource(hModule, hResource);
    const DWORD dwSize = ::SizeofResource(hModule, hResource);
    const void* pData = hData ? ::LockResource(hData) : nullptr;
    if (!pData || dwSize == 0)
        return false;
    sBytes.assign(static_cast<const char*>(pData), dwSize);
    return true;
}

CAccount* CDovrelApp::CreateAccount()
{
    if (!m_pAccountUserInterface)
        m_pAccountUserInterface = new CClientAccountDialogs;
    CAccount::TServices services;
    services.pUserInterface = m_pAccountUserInterface;
    return new CAccount(services);
}

int CDovrelApp::RunLogonDialog(const std::list<std::string>& lUsers, bool bAllowNewAccount, std::string& sUser,
                               std::string& sPassphrase, bool& bRemember)
{
    CLogonDlg dlg(lUsers, bAllowNewAccount, nullptr);
    const int nResult = static_cast<int>(dlg.DoModal());
    if (nResult == IDOK)
    {
        sUser = dlg.GetUserName();
        sPassphrase = dlg.GetPassphrase();
        bRemember = dlg.IsPassphraseRemembered();
    }
    return nResult;
}

std::string CDovrelApp::GetUpdateHost() const
{
    return LoadResourceString(IDS_UPDATE_HOST);
}

bool CDovrelApp::RunSelfUpdate()
{
    // The updater takes its current folder for the client's folder; its copy lies there too,
    // where the next start of the client deletes it once it has ended.
    const std::string sClientFolder = GetInstallPath();
    const std::string sProgram = sClientFolder + Zarn::cszUpdaterCopyName;
    {
        std::string sBytes;
        const bool bLoaded = LoadSelfUpdateProgram(sBytes);
        SHIPPED_ASSERT(bLoaded);
        HANDLE hFile = bLoaded ? ::CreateFileA(sProgram.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                               FILE_ATTRIBUTE_NORMAL, nullptr)
                               : INVALID_HANDLE_VALUE;
        if (hFile == INVALID_HANDLE_VALUE)
        {
            ShowMessage("Error creating temporary AutoUpdate file", MB_ICONHAND);
            return false;
        }
        DWORD dwWritten = 0;
        const BOOL bWritten =
            ::WriteFile(hFile, sBytes.data(), static_cast<DWORD>(sBytes.size()), &dwWritten, nullptr);
        ::CloseHandle(hFile);
        SHIPPED_ASSERT(bWritten && dwWritten == sBytes.size());
        if (!bWritten || dwWritten != sBytes.size())
        {
            ::DeleteFileA(sProgram.c_str());
            ShowMessage("Error creating temporary AutoUpdate file", MB_ICONHAND);
            return false;
        }
    }

    std::string sCommandLine =
        "\"" + sProgram + "\" " + GetUpdateHost() + " " + LoadResourceString(IDS_UPDATE_SECOND_ARGUMENT);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!::CreateProcessA(sProgram.c_str(), &sCommandLine[0], nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                          nullptr, sClientFolder.c_str(), &startup, &process))
    {
        ::DeleteFileA(sProgram.c_str());
        ShowMessage("Couldn't spawn AutoUpdater", MB_ICONHAND);
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

void CDovrelApp::ThrowNetworkFailure(const std::exception& Failure)
{
    // The socket's own words stay in the log, for whoever looks into it.
    if (m_pStartupLog)
        m_pStartupLog->LogMessage(
            0, (std::string("The authentication server failed the start: ") + Failure.what()).c_str());
    throw CNetworkFailureException();
}

std::string CDovrelApp::WindowExceptionText(const std::exception& e) const
{
    return FailureText(e);
}

void CDovrelApp::LogNetworkFailure(const char* szWhat, const std::exception& Failure)
{
    // The user is told of the network; the socket's own words stay here, for whoever looks into it.
    if (m_pStartupLog && FailureText(Failure) != Failure.what())
        m_pStartupLog->LogMessage(0, (szWhat + std::string(Failure.what())).c_str());
}

void CDovrelApp::ReportStartupFailure(const std::string& sText, bool bBackground)
{
    if (m_pStartupLog)
        m_pStartupLog->LogMessage(0, ("Start-up failed: " + sText).c_str());
    if (!bBackground)
        ShowMessage(sText, MB_ICONEXCLAMATION);
}

bool CDovrelApp::TurnToRunningInstance(bool bBackground)
{
    // The other process may show no window: a launch from a shortcut shows none while it
    // loads, a start shows none before its logon. Its window may still come, or it may end.
    const DWORD dwStart = ::GetTickCount();
    bool bWaitLogged = false;
    for (;;)
    {
        if (::FindWindowA("#32770", m_sMainWindowTitle.c_str()))
        {
            common::CStaticWin32Helper::RestoreDialogWindow(m_sMainWindowTitle);
            return true;
        }
        if (!m_InstanceLock.LookAgain())
        {
            if (m_pStartupLog)
                m_pStartupLog->LogMessage(0, "The other client process ended: this start goes on");
            return false;
        }
        if (::GetTickCount() - dwStart >= m_u32RunningInstanceWaitMs)
            break;
        if (!bWaitLogged && m_pStartupLog)
            m_pStartupLog->LogMessage(0, "Another client process runs without a window: waiting for it");
        bWaitLogged = true;
        PauseForRunningInstance();
    }

    HANDLE hLaunchMark = ::OpenMutexA(SYNCHRONIZE, FALSE, (m_InstanceLock.GetName() + "Launch").c_str());
    if (hLaunchMark)
        ::CloseHandle(hLaunchMark);
    const char* const szText = hLaunchMark ? cszLaunchStillRunningMsg : cszStartStillRunningMsg;
    if (m_pStartupLog)
        m_pStartupLog->LogMessage(0, (std::string("Start-up ended: ") + szText).c_str());
    if (!bBackground)
        ShowMessage(szText, MB_ICONINFORMATION);
    return true;
}

void CDovrelApp::PauseForRunningInstance()
{
    // Nothing of this process shows yet: no message needs handling meanwhile.
    ::Sleep(50);
}

BOOL CDovrelApp::InitInstance()
{
    CStructuredExceptionTranslatorScope translator;
    bool bBackground = false;
    bool bReachedFacadeInit = false;
    // Everything of start-up runs under this handler: a failure anywhere, even before the log
    // is open, is told to the user and ends the program cleanly.
    try
    {
        const BOOL bResult = RunStartup(bBackground, bReachedFacadeInit);
        EndStartState();
        return bResult;
    }
    catch (const CUserCancelledException& e)
    {
        EndStartState();
        // A launch the user ended while its cache was being set up: nothing to tell them.
        if (m_pStartupLog)
            m_pStartupLog->LogMessage(0, (std::string("Launch ended by the user: ") + e.what()).c_str());
    }
    catch (const CNetworkFailureException& e)
    {
        EndStartState();
        // In the words and with the icon of a version check that gets no answer.
        if (m_pStartupLog)
            m_pStartupLog->LogMessage(0, "Start-up failed: the authentication server could not be reached");
        if (!bBackground)
            ShowMessage(e.what(), MB_ICONHAND);
    }
    catch (const std::exception& e)
    {
        EndStartState();
        LogNetworkFailure("The authentication server failed the start: ", e);
        ReportStartupFailure(FailureText(e), bBackground);
    }
    catch (...)
    {
        EndStartState();
        ReportStartupFailure("Unkown Exception", bBackground);
    }
    return bReachedFacadeInit ? TRUE : FALSE;
}

BOOL CDovrelApp::RunStartup(bool& bBackground, bool& bReachedFacadeInit)
{
    bool bShowUserInterface = true;
    bool bUninstall = false;
    bool bConvert = false;
    uint32_t u32AppId = 0xFFFFFFFF;
    uint32_t u32LaunchOption = 0;
    std::string sArgs;
    // The line is read before the log is opened, so that "/background" keeps a log that
    // cannot be opened from showing a box; a bad line is reported once the log can keep it.
    const std::string sCommandLine = GetCommandLineArgs();
    std::exception_ptr pBadCommandLine;
    try
    {
        ParseCommandLine(sCommandLine.c_str(), bShowUserInterface, bBackground, bConvert, u32AppId, u32LaunchOption,
                         sArgs, bUninstall);
    }
    catch (const std::exception&)
    {
        pBadCommandLine = std::current_exception();
    }

    m_rcpActivityLog = CActivityLog::GetInstance();
    m_pStartupLog = m_rcpActivityLog->RegisterContext("Startup", m_rcpActivityLog->RegisterGroup("Dovrel"));

    // What an interrupted update left is finished or undone before anything else runs, and the
    // updater's copy goes. A client folder that cannot be written ends start-up here.
    std::string sClientFolder = GetInstallPath();
    sClientFolder.pop_back();
    const std::string sUpdateNote = Zarn::CleanUpAfterUpdate(sClientFolder);
    // A journal that blocks updates, or one set aside, must leave a trace for support.
    if (!sUpdateNote.empty())
        m_pStartupLog->LogMessage(0, sUpdateNote.c_str());

    if (pBadCommandLine)
        std::rethrow_exception(pBadCommandLine);

    if (bShowUserInterface && m_InstanceLock.IsAnotherInstanceRunning() && !bUninstall &&
        TurnToRunningInstance(bBackground))
        return FALSE;
    if (!bShowUserInterface && !bUninstall && !m_hLaunchMark)
        m_hLaunchMark = ::CreateMutexA(nullptr, FALSE, (m_InstanceLock.GetName() + "Launch").c_str());

    if (bUninstall)
    {
        m_bUninstallMode = true;
        CUninstall uninstall;
        uninstall.Run();
        return FALSE;
    }

    // A removal of a cache folder that ended half-way (the client ended during an unsubscribe)
    // is finished before anything else uses the disk; what stays is told.
    for (const Zarn::TLeftRemoval& Left : Zarn::FinishLeftRemovals())
    {
        std::string sWhat;
        for (const std::string& sProblem : Left.Outcome.vecProblems)
            sWhat += "\n\n" + sProblem + ".";
        if (Left.bFinished && sWhat.empty())
            continue;
        std::string sLogLine = "The removal of " + Left.sFolder + " was not finished." + sWhat;
        std::replace(sLogLine.begin(), sLogLine.end(), '\n', ' ');
        m_pStartupLog->LogMessage(0, sLogLine.c_str());
        if (bShowUserInterface && !bBackground)
            ShowMessage("The removal of a directory was not finished\n" + Left.sFolder + sWhat,
                        MB_OK | MB_ICONEXCLAMATION);
    }

    // From here the start may wait for the server: the user sees at once that it runs. A start
    // at log-on shows it too, as its main window, hidden, keeps only its icon; its waits show no
    // dialog (it keeps its boxes to itself as well, and the icon says what it waits for).
    if (bShowUserInterface)
        ShowStartState(cszStartConnectingTip);

    m_pAccount = CreateAccount();

    std::unique_ptr<CAuthServerWait::CQuietScope> pQuietWaits;
    if (bBackground)
        pQuietWaits.reset(new CAuthServerWait::CQuietScope);
    // The start's own waits (the version check, the catalogue, the saved logon, and a launch's
    // from a shortcut) show in one dialog, up to the logon dialog or the main window.
    std::unique_ptr<CCacheOpeningThread::CSharedDialog> pStartDialog(new CCacheOpeningThread::CSharedDialog);

    try
    {
        WSADATA wsaData;
        if (::WSAStartup(MAKEWORD(2, 0), &wsaData) != 0)
            throw common::CErrorCodeException("WSAStartup failed", common::CErrorCodeException::eWinSockError);
        s_bWinSockStarted = true;
        const std::string sAutoUpdate = common::CMainConfigDatabase::GetInstance()->GetValue("AutoUpdate");
        if (!IsClientUpToDate())
        {
            EndStartState();
            if (sAutoUpdate == "disable")
                ShowMessage("Client out-of-date and AutoUpdater disabled", MB_ICONHAND);
            else
                RunSelfUpdate();
            return FALSE;
        }
    }
    catch (const CUserCancelledException&)
    {
        // The user gave up on the server: the start ends as without an answer, with no box.
        if (m_pStartupLog)
            m_pStartupLog->LogMessage(0, "Start-up ended by the user while the authentication server did not answer");
        return FALSE;
    }
    catch (...)
    {
        EndStartState();
        if (m_pStartupLog)
            m_pStartupLog->LogMessage(0, "Start-up failed: no answer from the authentication server");
        if (!bBackground)
            ShowMessage(cszNetworkError, MB_ICONHAND);
        return FALSE;
    }

    EnsureAppKey();
    if (!EnsureCacheRootDir())
        return FALSE;

    try
    {
        m_pAccount->Init(m_sAppKeyName, m_sZarnRootDirPath);
    }
    catch (const CUserCancelledException&)
    {
        if (m_pStartupLog)
            m_pStartupLog->LogMessage(
                0, "Start-up ended by the user while the authentication server did not answer to the catalogue");
        return FALSE;
    }
    catch (const common::CCommException& e)
    {
        ThrowNetworkFailure(e);
    }
    bReachedFacadeInit = true;

    // The first recent user with the kept passphrase, else the logon dialog.
    std::list<std::string> lUsers;
    m_pAccount->GetMRUUsers(lUsers);
    bool bLoggedOn = false;
    if (!lUsers.empty())
    {
        if (bShowUserInterface)
            ShowStartState(cszStartLoggingOnTip);
        try
        {
            bLoggedOn = m_pAccount->LoginWithSavedPassphrase(lUsers.front());
        }
        catch (const CUserCancelledException&)
        {
            // As at the version check: the user gave up on the server, and the start ends here.
            if (m_pStartupLog)
                m_pStartupLog->LogMessage(
                    0, "Start-up ended by the user while the authentication server did not answer to the saved logon");
            return TRUE;
        }
        catch (const common::CCommException& e)
        {
            ThrowNetworkFailure(e);
        }
    }
    pQuietWaits.reset();
    bool bLogonDialogShown = false;
    if (!bLoggedOn)
    {
        pStartDialog.reset();
        // The logon dialog is the user's own: the start waits no more by itself.
        EndStartState();
        const int nLogon = DoLogonDialog(lUsers, bShowUserInterface);
        if (nLogon == 0)
            return FALSE;
        if (nLogon == 2 && !CreateNewAccount(lUsers))
            return FALSE;
        bLogonDialogShown = true;
    }

    if (bShowUserInterface)
    {
        pStartDialog.reset();
        // The start's icon goes before the main window's comes: a shell moves a later icon into
        // the slot that an earlier one freed, and may leave the moved icon blank.
        EndStartState();
        CreateMainSheet(bBackground);
        if (bConvert)
        {
            ConvertApp(u32AppId);
            ShowMainSheetFirstPage();
        }
        return TRUE;
    }

    // Launch mode. A user who had to type the passphrase keeps the window after the launch,
    // so that the logon is not lost with the process; with no main window the client ends
    // once the application is started.
    if (bLogonDialogShown && !m_pAccount->IsPassphraseRemembered())
        CreateMainSheet(bBackground);
    LaunchApp(u32AppId, u32LaunchOption, sArgs);
    return TRUE;
}

void CDovrelApp::ShowStartState(const char* szTip)
{
    try
    {
        if (!m_pStartTray)
        {
            std::unique_ptr<CTrayIcon> pTray(new CTrayIcon);
            HICON hIcon = ::LoadIconA(CWinApp::GetResourceInstance(), MAKEINTRESOURCEA(IDI_TAVON));
            // No callback message: the icon only shows the state, and a click on it does nothing.
            // Its window is titled as the tooltip, so that whoever looks at the process's
            // windows sees the state too.
            if (!pTray->Create(nullptr, 0, szTip, hIcon, cuStartTrayIconId, FALSE))
            {
                if (m_pStartupLog)
                    m_pStartupLog->LogMessage(0, "The start's tray icon could not be made");
                return;
            }
            pTray->SetWindowText(szTip);
            // An add that the shell refuses now (its notification area not there yet) is made
            // again when the shell announces itself.
            pTray->AddIcon();
            m_pStartTray = std::move(pTray);
        }
        else
        {
            m_pStartTray->SetWindowText(szTip);
            m_pStartTray->SetTooltipText(szTip);
        }
    }
    catch (const std::exception& e)
    {
        // Only an indication: the start goes on without it.
        if (m_pStartupLog)
            m_pStartupLog->LogMessage(0,
                                      (std::string("The start's tray icon could not be shown: ") + e.what()).c_str());
    }
}

void CDovrelApp::EndStartState()
{
    m_pStartTray.reset();
}

void CDovrelApp::CreateMainSheet(bool bHidden)
{
    ASSERT_PRE_CONDITION("NonNullAccount", m_pAccount != nullptr);
    // The sheet deletes itself when its window goes, which ends the message loop.
    m_pMainWnd = new CControlPropertySheet(m_pAccount, bHidden);
}

void CDovrelApp::ShowMainSheetFirstPage()
{
    if (CControlPropertySheet* pSheet = dynamic_cast<CControlPropertySheet*>(m_pMainWnd))
        pSheet->ShowAppsPage();
}

void CDovrelApp::LaunchApp(uint32_t u32AppId, uint32_t u32LaunchOption, const std::string& sArgs)
{
    ASSERT_PRE_CONDITION("NonNullAccount", m_pAccount != 0);
    if (m_pAccount)
        m_pAccount->Launch(u32AppId, u32LaunchOption, sArgs);
}

void CDovrelApp::ConvertApp(uint32_t u32AppId)
{
    ASSERT_PRE_CONDITION("NonNullAccount", m_pAccount != 0);
    if (!m_pAccount)
        return;
    ASSERT_PRE_CONDITION("m_pAccount->IsLoggedIn()", m_pAccount->IsLoggedIn());
    m_pAccount->Convert(u32AppId);
}

int CDovrelApp::RunEulaDialog()
{
    CEulaDlg dlg(nullptr);
    return static_cast<int>(dlg.DoModal());
}

INT_PTR CDovrelApp::RunAccountWizard(CAccountPropertySheet& Wizard, std::string& sEmail, std::string& sPassword)
{
    const INT_PTR nResult = Wizard.DoModal();
    if (nResult == ID_WIZFINISH)
    {
        sEmail = Wizard.GetEmailAddress();
        sPassword = Wizard.GetPassword();
    }
    return nResult;
}

void CDovrelApp::EnableRunAtStartup()
{
    SetRunAtStartup(true);
}

bool CDovrelApp::CreateNewAccount(std::list<std::string>& lUsers)
{
    ASSERT_PRE_CONDITION("NonNullAccount", m_pAccount != 0);
    if (!m_pAccount || RunEulaDialog() != IDOK)
        return false;

    // One wizard for every try, so that a refused account comes back with what was typed.
    CAccountPropertySheet wizard(m_pAccount);
    std::string sUser;
    std::string sPassphrase;
    for (;;)
    {
        if (RunAccountWizard(wizard, sUser, sPassphrase) != ID_WIZFINISH)
            return false;
        try
        {
            if (m_pAccount->CreateAccount(sUser, sPassphrase))
                break;
            ShowMessage(cszAccountCreateFailedMsg, MB_ICONHAND);
        }
        catch (const CUserCancelledException&)
        {
            // The user gave up on the server: back to the wizard with what was typed. An account
            // the server made meanwhile makes the next try's name taken, which the box says.
        }
        catch (const std::exception& e)
        {
            LogNetworkFailure("The account's creation failed: ", e);
            ShowMessage(FailureText(e), MB_ICONHAND);
        }
    }

    try
    {
        m_pAccount->AddUserToMRU(lUsers, sUser);
        m_pAccount->Login(sUser, sPassphrase, false, nullptr, nullptr);
        EnableRunAtStartup();
    }
    catch (const CUserCancelledException&)
    {
        // The user gave up on the logon's server: the start ends with no box, the new name
        // first among the recent users for the next one's logon dialog.
        return false;
    }
    catch (const std::exception& e)
    {
        LogNetworkFailure("The new account's logon failed: ", e);
        ShowMessage(std::string("Account was successfully created, but you could not be logged in due to the "
                                "following: \n\n") +
                        FailureText(e),
                    MB_ICONHAND);
        return false;
    }
    return true;
}

std::string CDovrelApp::ClockWarning(int64_t i64ClockOffset, int64_t i64AllowedSkew)
{
    const uint64_t u64Offset =
        i64ClockOffset < 0 ? 0 - static_cast<uint64_t>(i64ClockOffset) : static_cast<uint64_t>(i64ClockOffset);
    const uint64_t u64HalfSkew = i64AllowedSkew < 0 ? 0 : static_cast<uint64_t>(i64AllowedSkew) / 2;
    if (u64Offset <= u64HalfSkew)
        return std::string();
    char szMinutes[32] = {};
    snprintf(szMinutes, sizeof szMinutes, "%llu", static_cast<unsigned long long>(u64Offset / 60000000ull));
    return std::string("This machine's clock is out of synchronization with the server.\n") +
           "To avoid potential login failures, adjust this machine's clock " + (i64ClockOffset > 0 ? "back" : "forward") +
           " by " + szMinutes + " minutes.";
}

int CDovrelApp::DoLogonDialog(std::list<std::string>& lUsers, bool bShowUserInterface)
{
    ASSERT_PRE_CONDITION("NonNullAccount", m_pAccount != 0);
    for (;;)
    {
        std::string sUser;
        std::string sPassphrase;
        bool bRemember = false;
        const int nResult = RunLogonDialog(lUsers, bShowUserInterface, sUser, sPassphrase, bRemember);
        DEBUG_ASSERT(nResult == IDOK || nResult == IDCANCEL || nResult == IDC_LOGON_NEW_ACCOUNT);
        if (nResult == IDC_LOGON_NEW_ACCOUNT)
            return 2;
        if (nResult != IDOK)
            return 0;

        int64_t i64ClockOffset = 0;
        int64_t i64AllowedSkew = 0;
        try
        {
            // The recent users live in the shared registry file: a failure to write them is
            // the user's to see, and the dialog comes again.
            m_pAccount->AddUserToMRU(lUsers, sUser);
            m_pAccount->Login(sUser, sPassphrase, bRemember, &i64ClockOffset, &i64AllowedSkew);
        }
        catch (const CUserCancelledException&)
        {
            // The user gave up on the server: back to the dialog, the name first in its list.
            continue;
        }
        catch (const std::exception& e)
        {
            LogNetworkFailure("The logon failed: ", e);
            ShowMessage(FailureText(e), MB_ICONHAND);
            continue;
        }

        const std::string sWarning = ClockWarning(i64ClockOffset, i64AllowedSkew);
        if (!sWarning.empty())
            ShowMessage(sWarning, MB_ICONINFORMATION);
        return 1;
    }
}

int CDovrelApp::ExitInstance()
{
    if (s_bWinSockStarted)
    {
        ::WSACleanup();
        s_bWinSockStarted = false;
    }

    // Tidying the registry and ending the facade are separate steps: a "Client" key that
    // start-up never made must not keep the cache loaders running past the end. A client
    // folder that cannot be written holds no registry file to tidy, and start-up has told
    // the user so already.
    try
    {
        if (!m_bUninstallMode && IsClientFolderWritable())
        {
            CThreadSafeRefCountedPtr<registry::IRegistry> rcpRegistry = GetClientRegistry();
            bool bEmpty = false;
            {
                registry::KeyHandle hClient = rcpRegistry->OpenKey(m_sAppKeyName);
                bEmpty =
                    hClient->ValuesBegin() == hClient->ValuesEnd() && hClient->SubKeysBegin() == hClient->SubKeysEnd();
            }
            if (bEmpty)
            {
                rcpRegistry->DeleteKeyNoThrow(m_sAppKeyName);
                try
                {
                    SetRunAtStartup(false);
                }
                catch (const std::exception&)
                {
                }
            }
        }
    }
    catch (const registry::CException&)
    {
    }
    catch (const std::exception& e)
    {
        ShowMessage(FailureText(e), MB_ICONHAND);
    }
    catch (...)
    {
        ShowMessage("Unknown Execption", MB_ICONHAND);
    }

    // A main window still there (the loop ended on WM_QUIT from elsewhere) goes before the
    // facade, so that it withdraws from the facade while both exist.
    if (m_pMainWnd && ::IsWindow(m_pMainWnd->m_hWnd))
        m_pMainWnd->DestroyWindow();

    try
    {
        CAccount* pAccount = m_pAccount;
        m_pAccount = nullptr;
        delete pAccount;
    }
    catch (const std::exception& e)
    {
        ShowMessage(FailureText(e), MB_ICONHAND);
    }
    catch (...)
    {
        ShowMessage("Unknown Execption", MB_ICONHAND);
    }

    // A save that another program kept from the file is tried once more, after the facade's
    // last ones; what stays unsaved is said rather than lost in silence.
    const std::string sUnsaved = SaveClientRegistryForExit();
    if (!sUnsaved.empty())
        ShowMessage(sUnsaved, MB_ICONEXCLAMATION);

    return CWinApp::ExitInstance();
}

} // namespace Zarn
