/*
 * Runs the client's start-up in a child process under a script and brings back what happened
 * there. CStartupEnvironment starts a peer server, writes the client's config and a script of
 * key=value lines, launches the DovrelStartup child and parses the result file it leaves. The
 * child turns the script into a CTestApp, which gives scripted answers where the client would ask
 * a user and notes the steps it passes, then calls InitInstance and reports. Script and result are
 * plain text, so a new field needs a line in its writer and a branch in its reader under the same
 * key.
 */
#include "MorvaneProto/Client/Dovrel/DovrelStartupTestSupport.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"
#include "MorvaneProto/Client/Dovrel/Account.h"
#include "MorvaneProto/Client/Dovrel/AuthServerWait.h"
#include "MorvaneProto/Client/Dovrel/ClientArtworkResource.h"
#include "MorvaneProto/Client/Dovrel/ControlPropertySheet.h"
#include "MorvaneProto/Client/Dovrel/TrayIcon.h"
#include "MorvaneProto/Client/Src/ClientRegistry.h"
#include "Peer/PeerAccounts.h"
#include "Support/WindowDriver.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

using namespace testsupport;

namespace dovreltest {

namespace {

// A held child's wait for its test program, unless the script makes it short: ten times the
// limit ctest gives a test, so that no test, however slow, sees its held child go.
const DWORD cdwHeldChildBoundMs = 30 * 60 * 1000;

// The folder of the activity log that this program's own client objects write (an environment
// entered in this process): the log keeps its file open until its static objects go. Made
// before any of them, this object goes after them, and removes the folder then.
class CFolderOfThisProgramsLog
{
public:
    CFolderOfThisProgramsLog() = default;
    // A program that never asked for the path has made no folder, so an empty path means there is
    // nothing to remove.
    ~CFolderOfThisProgramsLog()
    {
        if (!m_sPath.empty())
            common::CFileUtil::DeleteRecursive(m_sPath);
    }
    // The folder is named and made on the first call; later calls return the same path, so all
    // environments entered in this process share one log folder.
    const std::string& Path()
    {
        if (m_sPath.empty())
        {
            char szTemp[MAX_PATH] = {};
            const DWORD dwLength = ::GetTempPathA(MAX_PATH, szTemp);
            // GetTempPathA returns the length without the terminator, or the size it needs when
            // the buffer is too small. In that second case the buffer is not used and the base
            // stays empty.
            std::string sBase(szTemp, dwLength < MAX_PATH ? dwLength : 0);
            // The system's temp path ends in a backslash, which is dropped here because the next
            // line adds its own.
            if (!sBase.empty() && sBase.back() == '\\')
                sBase.pop_back();
            m_sPath = sBase + "\\" + UniqueName("tavontest") + "_log";
            ::CreateDirectoryA(m_sPath.c_str(), nullptr);
        }
        return m_sPath;
    }

private:
    // A copy would delete the folder when it went, while the log in it may still be open.
    CFolderOfThisProgramsLog(const CFolderOfThisProgramsLog&) = delete;
    CFolderOfThisProgramsLog& operator=(const CFolderOfThisProgramsLog&) = delete;
    std::string m_sPath;
};
CFolderOfThisProgramsLog s_FolderOfThisProgramsLog;

// Keeps a text on one line of a script or result. A line feed becomes a backslash and an n, and a
// backslash is doubled so that UnescapeLine can tell the two apart: the three characters a,
// backslash, n become a, backslash, backslash, n and come back unchanged.
std::string EscapeLine(const std::string& sText)
{
    std::string sOut;
    for (char c : sText)
    {
        if (c == '\n')
            sOut += "\\n";
        else if (c == '\\')
            sOut += "\\\\";
        else
            sOut += c;
    }
    return sOut;
}

// Reverses EscapeLine. A backslash takes the next character with it: n gives a line feed, anything
// else stands for itself. A single backslash at the very end has no partner and is kept.
std::string UnescapeLine(const std::string& sText)
{
    std::string sOut;
    for (size_t u = 0; u < sText.size(); ++u)
    {
        if (sText[u] == '\\' && u + 1 < sText.size())
        {
            ++u;
            sOut += sText[u] == 'n' ? '\n' : sText[u];
        }
        else
        {
            sOut += sText[u];
        }
    }
    return sOut;
}

std::string VersionText(const std::array<uint32_t, 4>& Parts)
{
    return std::to_string(Parts[0]) + "." + std::to_string(Parts[1]) + "." + std::to_string(Parts[2]) + "." +
           std::to_string(Parts[3]);
}

std::array<uint32_t, 4> ParseVersion(const std::string& sText)
{
    std::array<uint32_t, 4> Parts = { { 0, 0, 0, 0 } };
    unsigned au[4] = {};
    if (sscanf(sText.c_str(), "%u.%u.%u.%u", &au[0], &au[1], &au[2], &au[3]) == 4)
        for (int n = 0; n < 4; ++n)
            Parts[n] = au[n];
    return Parts;
}

// Empty parts are kept: "a||b" split at '|' gives three parts, and an empty text gives one empty
// part. Callers that check for a fixed number of fields rely on this when a field is empty.
std::vector<std::string> Split(const std::string& sText, char cSeparator)
{
    std::vector<std::string> vecParts;
    size_t uStart = 0;
    for (;;)
    {
        const size_t uEnd = sText.find(cSeparator, uStart);
        vecParts.push_back(sText.substr(uStart, uEnd == std::string::npos ? std::string::npos : uEnd - uStart));
        if (uEnd == std::string::npos)
            return vecParts;
        uStart = uEnd + 1;
    }
}

// Names are joined with '|' and not escaped, so they must be non-empty and must not contain that
// character, or SplitUsers returns a different list.
std::string JoinUsers(const std::list<std::string>& lUsers)
{
    std::string sOut;
    for (const std::string& sUser : lUsers)
        sOut += (sOut.empty() ? "" : "|") + sUser;
    return sOut;
}

std::list<std::string> SplitUsers(const std::string& sText)
{
    std::list<std::string> lUsers;
    // Split would turn an empty text into one empty name; here it has to mean no users at all.
    if (sText.empty())
        return lUsers;
    for (const std::string& sUser : Split(sText, '|'))
        lUsers.push_back(sUser);
    return lUsers;
}

// getline drops the line feed, and a line feed at the very end adds no extra empty line.
std::vector<std::string> Lines(const std::string& sText)
{
    std::vector<std::string> vecLines;
    std::istringstream stream(sText);
    std::string sLine;
    while (std::getline(stream, sLine))
        vecLines.push_back(sLine);
    return vecLines;
}

// The part of a "key=value" line after the key, when the line has that key.
bool Field(const std::string& sLine, const char* szKey, std::string& sValue)
{
    // The '=' belongs to the prefix, so "logon" does not match a "logondlg=" or "logontray=" line
    // and the order of the readers' branches does not matter.
    const std::string sPrefix = std::string(szKey) + "=";
    if (sLine.compare(0, sPrefix.size(), sPrefix) != 0)
        return false;
    sValue = sLine.substr(sPrefix.size());
    return true;
}

} // namespace

CTestApp::CTestApp(const common::CLimitSingleAppInstance& Lock, const std::string& sArgs)
    : CDovrelApp(Lock),
      m_sArgs(sArgs),
      m_Product({ { 1, 0, 0, 0 } }),
      m_File({ { 1, 0, 0, 0 } }),
      m_bHasUpdater(true),
      m_nLogonDialogs(0),
      m_nEulaAnswer(IDCANCEL),
      m_bRealLaunch(false),
      m_bRealSheet(false),
      m_bRealLogonDialog(false)
{
}

// An empty title or a wait of zero means "not scripted" and leaves the value already held, so a
// wait of zero milliseconds cannot be asked for here.
void CTestApp::SetRunningInstanceWindow(const std::string& sTitle, uint32_t uWaitMs)
{
    if (!sTitle.empty())
        m_sMainWindowTitle = sTitle;
    if (uWaitMs != 0)
        m_u32RunningInstanceWaitMs = uWaitMs;
}

void CTestApp::SetClientVersion(const std::array<uint32_t, 4>& Product, const std::array<uint32_t, 4>& File)
{
    m_Product = Product;
    m_File = File;
}

// Answers IDOK at once whatever buttons the style asks for, so no box ever blocks the child. Text
// and style are kept for the report.
int CTestApp::ShowMessage(const std::string& sText, uint32_t uStyle)
{
    SBox box;
    box.sText = sText;
    box.uStyle = uStyle;
    m_vecBoxes.push_back(box);
    // Only the word goes among the steps, to show where the box came in the order of events; its
    // content is in m_vecBoxes.
    m_vecSteps.push_back("box");
    return IDOK;
}

int CTestApp::RunEulaDialog()
{
    m_vecSteps.push_back("eula");
    return m_nEulaAnswer;
}

// Wizards are numbered by object address in the order they first appear. The steps "wizard 0",
// "wizard 0" mean that the same sheet was run twice, and "wizard 0", "wizard 1" that a second
// object was made. The stored pointers are only compared, so a sheet that has gone since does no
// harm.
INT_PTR CTestApp::RunAccountWizard(Zarn::CAccountPropertySheet& Wizard, std::string& sEmail, std::string& sPassword)
{
    if (std::find(m_vecWizards.begin(), m_vecWizards.end(), &Wizard) == m_vecWizards.end())
        m_vecWizards.push_back(&Wizard);
    const size_t uWizard = std::find(m_vecWizards.begin(), m_vecWizards.end(), &Wizard) - m_vecWizards.begin();
    m_vecSteps.push_back("wizard " + std::to_string(uWizard));
    // Once the script's answers are used up the wizard counts as cancelled, and the e-mail and
    // password are left as the caller passed them.
    if (m_lWizardAnswers.empty())
        return IDCANCEL;
    const SWizardAnswer answer = m_lWizardAnswers.front();
    m_lWizardAnswers.pop_front();
    sEmail = answer.sEmail;
    sPassword = answer.sPassword;
    return answer.nResult;
}

// The base class is not called: the step records that the start got this far, without carrying it
// out.
void CTestApp::EnableRunAtStartup()
{
    m_vecSteps.push_back("run-at-log-on");
}

void CTestApp::CreateMainSheet(bool bHidden)
{
    m_vecSteps.push_back(bHidden ? "hidden sheet" : "sheet");
    // Read before the real sheet is created, so the list shows the icons that the start itself had
    // up at that moment.
    m_vecIconsAtMainSheet = ShellTrayIcons(::GetCurrentProcessId());
    if (m_bRealSheet)
        CDovrelApp::CreateMainSheet(bHidden);
}

void CTestApp::ShowMainSheetFirstPage()
{
    m_vecSteps.push_back("first page");
    if (m_bRealSheet)
        CDovrelApp::ShowMainSheetFirstPage();
}

// The step holds id, option and arguments, as in "launch 10 0 -x". With no arguments it still ends
// in a space ("launch 10 0 "), which an expected step has to match.
void CTestApp::LaunchApp(uint32_t u32AppId, uint32_t u32LaunchOption, const std::string& sArgs)
{
    m_vecSteps.push_back("launch " + std::to_string(u32AppId) + " " + std::to_string(u32LaunchOption) + " " + sArgs);
    if (m_bRealLaunch)
        CDovrelApp::LaunchApp(u32AppId, u32LaunchOption, sArgs);
}

// Unlike LaunchApp, this passes on to the real conversion in every case; the step is added first,
// so it comes before any step the conversion itself causes.
void CTestApp::ConvertApp(uint32_t u32AppId)
{
    m_vecSteps.push_back("convert " + std::to_string(u32AppId));
    CDovrelApp::ConvertApp(u32AppId);
}

// Tells the test program, through the event named in the script, that the start has begun to wait
// for a running instance. The real pause follows in any case, even if the event could not be
// opened.
void CTestApp::PauseForRunningInstance()
{
    if (!m_sWaitingEvent.empty())
    {
        HANDLE hEvent = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, m_sWaitingEvent.c_str());
        if (hEvent)
        {
            ::SetEvent(hEvent);
            ::CloseHandle(hEvent);
        }
        // Clearing the name makes this a signal for the first pause only; later pauses go straight
        // to the base class.
        m_sWaitingEvent.clear();
    }
    CDovrelApp::PauseForRunningInstance();
}

void CTestApp::GetClientVersion(uint32_t (&au32Product)[4], uint32_t (&au32File)[4]) const
{
    for (int n = 0; n < 4; ++n)
    {
        au32Product[n] = m_Product[n];
        au32File[n] = m_File[n];
    }
}

// The bytes are handed over in both cases; the return value alone says whether there is an update
// program.
bool CTestApp::LoadSelfUpdateProgram(std::string& sBytes) const
{
    sBytes = m_sUpdater;
    return m_bHasUpdater;
}

std::string CTestApp::GetUpdateHost() const
{
    return m_sUpdateHost.empty() ? CDovrelApp::GetUpdateHost() : m_sUpdateHost;
}

// The call is recorded before the answer is chosen, so a cancelled pick shows in the report too.
// An empty m_sPick stands for Cancel and leaves sChosen untouched.
bool CTestApp::PickCacheRootFolder(const std::string& sStartFolder, bool bKeepCurrentFolder, std::string& sChosen)
{
    m_vecPickerCalls.push_back(std::make_pair(sStartFolder, bKeepCurrentFolder));
    if (m_sPick.empty())
        return false;
    sChosen = m_sPick;
    return true;
}

// Without a factory the result is null. The factory that the child installs makes a new object on
// each call, and no pointer to it is kept here.
Zarn::CAccount* CTestApp::CreateAccount()
{
    return m_fnCreateAccount ? m_fnCreateAccount() : nullptr;
}

int CTestApp::RunLogonDialog(const std::list<std::string>& lUsers, bool bAllowNewAccount, std::string& sUser,
                             std::string& sPassphrase, bool& bRemember)
{
    // Only the first dialog's icons are taken, so a second prompt in the same start does not
    // overwrite them.
    if (++m_nLogonDialogs == 1)
        m_vecIconsAtLogonDialog = ShellTrayIcons(::GetCurrentProcessId());
    m_vecLogonDialogs.push_back(std::make_pair(lUsers, bAllowNewAccount));
    // A folder where the registry's new image must go makes every write of the file fail.
    char szClient[MAX_PATH] = {};
    ::GetEnvironmentVariableA("TavonInstallPath", szClient, MAX_PATH);
    // The blocker is taken away at the start of each dialog, so it lasts from the answer that
    // asked for it until the next prompt. When there is none the removal just fails, and its
    // result is ignored.
    const std::string sBlocker = std::string(szClient) + "\\ClientRegistry.blob.new";
    ::RemoveDirectoryA(sBlocker.c_str());
    if (m_bRealLogonDialog)
        return CDovrelApp::RunLogonDialog(lUsers, bAllowNewAccount, sUser, sPassphrase, bRemember);
    // A client that keeps asking after the last scripted answer gets Cancel, which keeps it from
    // prompting without end.
    if (m_lLogonAnswers.empty())
        return IDCANCEL;
    const SLogonAnswer answer = m_lLogonAnswers.front();
    m_lLogonAnswers.pop_front();
    // Put in place before the answer is returned, so that what the client does with this very
    // answer meets the blocked file.
    if (answer.bRegistryUnwritable)
        ::CreateDirectoryA(sBlocker.c_str(), nullptr);
    sUser = answer.sUser;
    sPassphrase = answer.sPassphrase;
    bRemember = answer.bRemember;
    return answer.nResult;
}

// Turns a build-time path into one that Windows calls accept. Under Wine the drive Z: stands for
// the Unix root, so "/opt/x" becomes "Z:\opt\x", while "C:/x" only has its slash turned and
// becomes "C:\x".
std::string WindowsPath(std::string sPath)
{
    for (char& ch : sPath)
        if (ch == '/')
            ch = '\\';
    return sPath.size() > 1 && sPath[0] == '\\' ? "Z:" + sPath : sPath;
}

std::string StandInUpdaterBytes()
{
    return ReadFileBytes(WindowsPath(TAVON_TEST_UPDATER_PROGRAM));
}

// The order matters: the port is known only once the peer runs, and the config written by the last
// call contains that port and the extra settings.
CStartupEnvironment::CStartupEnvironment(const std::string& sExtraConfig, EServer eServer) : m_nRuns(0)
{
    ::CreateDirectoryA(ClientFolder().c_str(), nullptr);
    ::CreateDirectoryA(CurrentFolder().c_str(), nullptr);
    ::CreateDirectoryA(Desktop().c_str(), nullptr);
    ::CreateDirectoryA(Programs().c_str(), nullptr);
    // The account commands are added before the peer starts, so the first client to connect
    // already finds them.
    tavonpeer::AddAccountCommands(m_Peer.Commands());
    m_Peer.Start();
    m_u16Port = m_Peer.GetPort();
    m_sExtraConfig = sExtraConfig;
    // The peer was started all the same, to get a port number; once it has stopped, the config
    // names a port where it no longer answers.
    if (eServer == eNoServer)
        m_Peer.Stop();
    SetSocketTimeoutMs(20000);
}

// Writes the whole config anew from the members, so a test can change the time-out between runs
// without losing the port, the log path or its extra settings.
void CStartupEnvironment::SetSocketTimeoutMs(uint32_t uMs)
{
    m_uSocketTimeoutMs = uMs;
    // Until Enter moves it, the log lies in this environment's own temporary folder.
    if (m_sActivityLog.empty())
        m_sActivityLog = m_Temp / "activity.log";
    const std::string sConfig = "AuthenticationServerAdrs=127.0.0.1:" + std::to_string(m_u16Port) +
                                "\nActivityLogEnable=enable\nActivityLogFlushMode=flush\nActivityLogFile=" +
                                m_sActivityLog + "\nSocketTimeoutMs=" + std::to_string(uMs) + "\n" +
                                m_sExtraConfig;
    WriteFileBytes(CurrentFolder() + "\\TavonApp.cfg", sConfig);
}

// The process leaves the environment's folder here because Windows does not remove a folder that
// is some process's current one. The members, m_Temp among them, are destroyed only after this
// body.
CStartupEnvironment::~CStartupEnvironment()
{
    m_Peer.Stop();
    if (!m_sFolderBeforeEnter.empty())
        ::SetCurrentDirectoryA(m_sFolderBeforeEnter.c_str());
}

// Lays the eight words out as 32 bytes, lowest byte first, whatever the machine's own byte order:
// the word 0x00010203 gives the bytes 03 02 01 00.
void CStartupEnvironment::SetRequiredVersion(const std::array<uint32_t, 8>& Words)
{
    uint8_t au8Version[32] = {};
    for (int nWord = 0; nWord < 8; ++nWord)
        for (int nByte = 0; nByte < 4; ++nByte)
            au8Version[nWord * 4 + nByte] = static_cast<uint8_t>(Words[nWord] >> (8 * nByte));
    m_Peer.SetRequiredClientVersion(au8Version);
}

std::string CStartupEnvironment::ActivityLog() const
{
    return ReadFileBytes(m_sActivityLog);
}

// Makes this process itself stand where a child would: same install path, same current folder,
// same config. It may be called again, since the lock, the remembered folder and the log path are
// set up once.
void CStartupEnvironment::Enter()
{
    // Taken once and kept as long as the environment lives; the child takes a lock of the same
    // name around its ExitInstance.
    if (!m_pRunValueLock)
        m_pRunValueLock.reset(new CSessionLock(cszRunValueLock));
    ::SetEnvironmentVariableA("TavonInstallPath", ClientFolder().c_str());
    // Only while nothing is remembered: a second call would otherwise store the environment's own
    // folder as the one to go back to.
    if (m_sFolderBeforeEnter.empty())
    {
        char szCurrent[MAX_PATH] = {};
        const DWORD dwLength = ::GetCurrentDirectoryA(MAX_PATH, szCurrent);
        // Zero means failure, and MAX_PATH or more means that the path did not fit. In both cases
        // nothing is remembered and the destructor changes no folder.
        if (dwLength > 0 && dwLength < MAX_PATH)
            m_sFolderBeforeEnter = szCurrent;
        // The log moves to the folder that outlives this environment, and the config has to be
        // written again at once because it names the log file.
        m_sActivityLog = s_FolderOfThisProgramsLog.Path() + "\\activity.log";
        SetSocketTimeoutMs(m_uSocketTimeoutMs);
    }
    ::SetCurrentDirectoryA(CurrentFolder().c_str());
}

// Made on first use under a unique name, so it does not collide with the lock of another test
// program or of a client that is running.
const common::CLimitSingleAppInstance& CStartupEnvironment::Lock()
{
    if (!m_pLock)
        m_pLock.reset(new common::CLimitSingleAppInstance(UniqueName("TavonAppTest").c_str()));
    return *m_pLock;
}

namespace {

// Each answer as "logon=result<TAB>user<TAB>passphrase<TAB>remember".
std::string LogonLines(const SStartupScript& Script)
{
    // Each line has five parts, the last one telling whether the registry is to be unwritable
    // after this answer. The texts are not escaped and so must hold no tab or line feed: the child
    // refuses a line with another number of parts. The answers are used in list order.
    std::string sLines;
    for (const SLogonAnswer& answer : Script.lLogonAnswers)
        sLines += "logon=" + std::to_string(answer.nResult) + "\t" + answer.sUser + "\t" + answer.sPassphrase + "\t" +
                  (answer.bRemember ? "1" : "0") + "\t" + (answer.bRegistryUnwritable ? "1" : "0") + "\n";
    sLines += "eula=" + std::to_string(Script.nEulaAnswer) + "\n";
    for (const SWizardAnswer& answer : Script.lWizardAnswers)
        sLines += "wizard=" + std::to_string(answer.nResult) + "\t" + answer.sEmail + "\t" + answer.sPassword + "\n";
    return sLines;
}

} // namespace

// Each call uses the next number, so the first run gets script0.txt and result0.txt and the second
// script1.txt and result1.txt; a run never reads an earlier run's result.
std::pair<std::string, std::string> CStartupEnvironment::WriteScript(const SStartupScript& Script)
{
    const std::string sName = std::to_string(m_nRuns++);
    const std::string sScriptPath = m_Temp / ("script" + sName + ".txt");
    const std::string sResultPath = m_Temp / ("result" + sName + ".txt");
    // Only the arguments are escaped. The other values are written as they are and must stay on
    // one line, or the rest of them would be read as a line of its own.
    WriteFileBytes(sScriptPath, "folder=" + m_Temp.Path() + "\nargs=" + EscapeLine(Script.sArgs) +
                                    "\nproduct=" + VersionText(Script.Product) + "\nfile=" + VersionText(Script.File) +
                                    "\nupdater=" + (Script.bUpdater ? "1" : "0") + "\nupdaterprogram=" + Script.sUpdaterProgram +
                                    "\nupdatehost=" + Script.sUpdateHost + "\npick=" + Script.sPick +
                                    "\naccount=" + (Script.bAccount ? "1" : "0") +
                                    "\nsheet=" + (Script.bRealSheet ? "1" : "0") + "\nheld=" + Script.sHeldEvent +
                                    "\nheldby=" + std::to_string(Script.ulHeldByProcess) +
                                    "\nheldbound=" + std::to_string(Script.uHeldBoundMs) +
                                    "\nlock=" + Script.sInstanceLock + "\ntitle=" + Script.sMainWindowTitle +
                                    "\nrunningwait=" + std::to_string(Script.uRunningInstanceWaitMs) +
                                    "\nreallogon=" + (Script.bRealLogonDialog ? "1" : "0") +
                                    "\nreallaunch=" + (Script.bRealLaunch ? "1" : "0") +
                                    "\nwaiting=" + Script.sWaitingEvent + "\n" +
                                    LogonLines(Script));
    return std::make_pair(sScriptPath, sResultPath);
}

// Runs a start-up to its end. The checks are EXPECTs, so after a failure the caller still gets
// whatever the child reported; bCompleted tells whether that is the whole report.
SStartupResult CStartupEnvironment::RunStartup(const SStartupScript& Script)
{
    const std::pair<std::string, std::string> paths = WriteScript(Script);
    const int nExit = RunChild("DovrelStartup", { paths.first, paths.second }, 90000);
    EXPECT_EQ(0, nExit) << "the start-up child failed";
    const SStartupResult result = ReadResult(paths.second);
    EXPECT_TRUE(result.bCompleted) << "the start-up child did not report";
    return result;
}

// Starts a child that reports after InitInstance and then stays alive as a running client. The
// script is taken by value because the event name and this process's id are filled in here. The
// caller gets the child to end it, or null when it did not report.
std::unique_ptr<CChild> CStartupEnvironment::StartHeldStartup(SStartupScript Script, SStartupResult& Result)
{
    Script.sHeldEvent = UniqueName("TavonStartupHeld");
    Script.ulHeldByProcess = ::GetCurrentProcessId();
    // Created before the child starts, since the child opens it by name and gives up if it is not
    // there. Manual reset keeps it signalled once set.
    HANDLE hReported = ::CreateEventA(nullptr, TRUE, FALSE, Script.sHeldEvent.c_str());
    const std::pair<std::string, std::string> paths = WriteScript(Script);
    std::unique_ptr<CChild> pChild(new CChild("DovrelStartup", { paths.first, paths.second }));
    const HANDLE ahWait[2] = { hReported, pChild->Handle() };
    // Waiting for the process as well ends the wait as soon as a child fails, instead of after the
    // full 90 seconds. If both are signalled the lower index wins, so a report that was made still
    // counts.
    const DWORD dwWait = pChild->Started() ? ::WaitForMultipleObjects(2, ahWait, FALSE, 90000) : WAIT_FAILED;
    ::CloseHandle(hReported);
    if (dwWait != WAIT_OBJECT_0)
    {
        ADD_FAILURE() << "the start-up child did not report and stay";
        return nullptr;
    }
    // The child sets the event only after writing the file, so the result is complete when it is
    // read here.
    Result = ReadResult(paths.second);
    EXPECT_TRUE(Result.bCompleted) << "the start-up child did not report";
    return pChild;
}

// Does not wait: the result path is to be read once the child has ended. The pointer is set even
// when the start failed, so a caller tests Started() and not the pointer.
std::unique_ptr<CChild> CStartupEnvironment::StartStartup(const SStartupScript& Script, std::string& sResultPath)
{
    const std::pair<std::string, std::string> paths = WriteScript(Script);
    sResultPath = paths.second;
    std::unique_ptr<CChild> pChild(new CChild("DovrelStartup", { paths.first, paths.second }));
    EXPECT_TRUE(pChild->Started()) << "the start-up child did not start";
    return pChild;
}

// There is no call that lists another process's tray icons, so each known icon id is tried on each
// of the process's tray windows. Every hit gives "id:title".
std::vector<std::string> ShellTrayIcons(DWORD dwProcessId)
{
    std::vector<std::string> vecIcons;
    for (HWND hWnd : FindTopWindows(CWindowQuery().Process(dwProcessId).Class(CTrayIcon::sc_szWindowClass).Hidden()))
    {
        for (UINT uID : { Zarn::cuStartTrayIconId, static_cast<UINT>(IDR_TRAY_MENU) })
        {
            NOTIFYICONDATAA nid = {};
            nid.cbSize = sizeof nid;
            nid.hWnd = hWnd;
            nid.uID = uID;
            // With no flags the modify changes nothing, and it succeeds only if the shell holds an
            // icon with this window and id. That turns it into a pure question.
            nid.uFlags = 0;
            if (!::Shell_NotifyIconA(NIM_MODIFY, &nid))
                continue;
            // Read once the icon is seen: the client titles the window before it adds or changes
            // the icon, so the title read now is the state that the icon shows, or a later one.
            char szTitle[128] = {};
            ::GetWindowTextA(hWnd, szTitle, sizeof szTitle);
            vecIcons.push_back(std::to_string(uID) + ":" + szTitle);
        }
    }
    return vecIcons;
}

// Counts from the process's creation, so it includes the time before its own code ran. Zero also
// stands for a failed query and for a clock set back since, where the subtraction would wrap
// around to a huge number.
uint64_t MsSinceCreation(HANDLE hProcess)
{
    FILETIME ftCreated = {}, ftExited = {}, ftKernel = {}, ftUser = {}, ftNow = {};
    ::GetSystemTimeAsFileTime(&ftNow);
    if (!::GetProcessTimes(hProcess, &ftCreated, &ftExited, &ftKernel, &ftUser))
        return 0;
    // A FILETIME is two 32-bit halves counting units of 100 nanoseconds; 10000 of them make a
    // millisecond, so a difference of 25,000,000 is 2500 ms.
    const auto Ticks = [](const FILETIME& ft) { return (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; };
    return Ticks(ftNow) >= Ticks(ftCreated) ? (Ticks(ftNow) - Ticks(ftCreated)) / 10000 : 0;
}

// Builds the same "id:title" text as ShellTrayIcons, so the two can be compared directly.
std::string StartIcon(const std::string& sTip)
{
    return std::to_string(Zarn::cuStartTrayIconId) + ":" + sTip;
}

void ExpectStartIndicated(const SCancelledStart& Cancelled, const std::string& sTipAtDialog)
{
    EXPECT_TRUE(Cancelled.bIndicationShown) << "no icon showed the start";
    printf("the start's icon: %llu ms after the process's creation\n",
           static_cast<unsigned long long>(Cancelled.u64StartToIndicationMs));
    EXPECT_LT(Cancelled.u64StartToIndicationMs, cu64StartIconBoundMs) << "the start's icon came late";
    // Without a dialog there is no dialog time to compare with, and its absence is reported by
    // ExpectCancelledPromptly.
    if (Cancelled.bDialogShown)
    {
        EXPECT_LT(Cancelled.u64StartToIndicationMs, Cancelled.u64StartToDialogMs)
            << "the start's icon came only with the wait's dialog";
    }
    // Comparing whole lists also fails on an extra icon, not only on a wrong or missing one.
    EXPECT_EQ(std::vector<std::string>{ StartIcon(Zarn::cszStartConnectingTip) }, Cancelled.vecIconsFirstSeen);
    EXPECT_EQ(std::vector<std::string>{ StartIcon(sTipAtDialog) }, Cancelled.vecIconsAtDialog);
    EXPECT_EQ(std::vector<std::string>(), Cancelled.Result.vecTrayIcons) << "an icon stayed after the start";
}

void ExpectCancelledPromptly(const SCancelledStart& Cancelled)
{
    EXPECT_TRUE(Cancelled.bPeerSilenced) << "the peer never held the start";
    EXPECT_TRUE(Cancelled.bDialogShown) << "no dialog showed the wait";
    // Half a second of quiet, then the dialog; what a loaded machine adds is printed, and only a
    // dialog that never comes in reasonable time is a fault here.
    EXPECT_LT(Cancelled.u64DialogMs, 5000u) << "the dialog came late";
    printf("the wait's dialog: %llu ms after the silence, %llu ms after the process's creation\n",
           static_cast<unsigned long long>(Cancelled.u64DialogMs),
           static_cast<unsigned long long>(Cancelled.u64StartToDialogMs));
    EXPECT_EQ(0, Cancelled.nExit) << "the start-up child failed";
    EXPECT_TRUE(Cancelled.Result.bCompleted) << "the start-up child did not report";
    // Runs from the click on Cancel to the end of InitInstance, not to the end of the process.
    EXPECT_LT(Cancelled.u64EndMs, 5000u) << "the start went on waiting after Cancel";
    for (const SBox& box : Cancelled.Result.vecBoxes)
        ADD_FAILURE() << "a box followed the Cancel: " << box.sText;
    EXPECT_EQ(std::vector<std::string>(), Cancelled.Result.vecFailedChecks);
}

// Follows one start from outside through its icon, the peer's silence, the wait's dialog, the
// Cancel and the child's end. A stage that does not come leaves its fields at their defaults, and
// the Expect functions report it, so this function makes no checks of its own. The peer has to
// fall silent during the run.
SCancelledStart CStartupEnvironment::CancelAtTheWait(const SStartupScript& Script,
                                                     const std::function<void()>& fnBeforeCancel)
{
    SCancelledStart Cancelled;
    // Taken before the child starts, so silences from earlier runs do not count: after two of them
    // this run waits for the third.
    const size_t uSilenced = m_Peer.NumSilenced() + 1;
    std::string sResultPath;
    std::unique_ptr<CChild> pChild = StartStartup(Script, sResultPath);
    if (!pChild->Started())
        return Cancelled;
    const DWORD dwChild = ::GetProcessId(pChild->Handle());
    const CWindowQuery query =
        CWindowQuery().Process(dwChild).Title(Zarn::CAuthServerWait::s_szDialogName);
    // The start's icon comes before its first request; a start without one is seen at the
    // latest with the dialog.
    WaitUntil([&] {
        Cancelled.vecIconsFirstSeen = ShellTrayIcons(dwChild);
        if (!Cancelled.vecIconsFirstSeen.empty())
        {
            Cancelled.bIndicationShown = true;
            Cancelled.u64StartToIndicationMs = MsSinceCreation(pChild->Handle());
            return true;
        }
        // The zero time-out only asks whether the child has ended; without it a child that died
        // early would cost the full minute.
        return FindTopWindow(query) != nullptr || ::WaitForSingleObject(pChild->Handle(), 0) == WAIT_OBJECT_0;
    }, 60000);
    // A child's start under Wine takes seconds on a loaded machine: the wait's figures run
    // from the silence, which comes as soon as the exchange has sent its request.
    Cancelled.bPeerSilenced = m_Peer.WaitForSilenced(uSilenced, 60000);
    // The dialog's delay is measured from here, just after the silence was noticed, so it leaves
    // out the child's own starting time.
    const ULONGLONG u64Silenced = ::GetTickCount64();
    HWND hDlg = nullptr;
    // A start that never shows the dialog ends by its own socket time-out.
    WaitUntil([&] {
        hDlg = FindTopWindow(query);
        return hDlg != nullptr || ::WaitForSingleObject(pChild->Handle(), 0) == WAIT_OBJECT_0;
    }, 60000);
    ULONGLONG u64Cancelled = 0;
    if (hDlg)
    {
        // The times are taken before the icons are read and the callback runs, so neither adds to
        // them.
        Cancelled.bDialogShown = true;
        Cancelled.u64DialogMs = ::GetTickCount64() - u64Silenced;
        Cancelled.u64StartToDialogMs = MsSinceCreation(pChild->Handle());
        Cancelled.vecIconsAtDialog = ShellTrayIcons(dwChild);
        // The last chance for the test to look at the dialog or change something while the client
        // is still waiting.
        if (fnBeforeCancel)
            fnBeforeCancel();
        // Read after the callback, so the time it took is not counted as the client's slowness in
        // ending.
        u64Cancelled = ::GetTickCount64();
        ClickButton(hDlg, IDCANCEL);
    }
    Cancelled.nExit = pChild->Wait(60000);
    Cancelled.Result = ReadResult(sResultPath);
    // GetTickCount64 counts from the system's start and is the same in both processes, so the
    // child's figure can be compared: a Cancel at 50000 and an end at 50120 give 120 ms. An end
    // before the click, or a missing report with tick 0, is left out because the unsigned
    // difference would wrap.
    if (u64Cancelled != 0 && Cancelled.Result.u64InitEndTick >= u64Cancelled)
        Cancelled.u64EndMs = Cancelled.Result.u64InitEndTick - u64Cancelled;
    return Cancelled;
}

// Lines with an unknown key are passed over, and keys that may repeat are appended in file order,
// which keeps the order in which things happened.
SStartupResult CStartupEnvironment::ReadResult(const std::string& sResultPath)
{
    SStartupResult result;
    for (const std::string& sLine : Lines(ReadFileBytes(sResultPath)))
    {
        std::string sValue;
        if (Field(sLine, "init", sValue))
        {
            result.bInitInstance = sValue == "1";
        }
        else if (Field(sLine, "box", sValue))
        {
            SBox box;
            // The style is hexadecimal and ends at the first space; the rest, spaces included, is
            // the text. "10 Disk full" gives style 0x10 and the text "Disk full".
            box.uStyle = static_cast<uint32_t>(strtoul(sValue.c_str(), nullptr, 16));
            box.sText = UnescapeLine(sValue.substr(sValue.find(' ') + 1));
            result.vecBoxes.push_back(box);
        }
        else if (Field(sLine, "picker", sValue))
        {
            // The value is a flag digit, a space and then the folder, so the folder starts at
            // index 2. The child writes the digit and the space even when the folder is empty.
            result.vecPickerCalls.push_back(std::make_pair(sValue.substr(2), sValue[0] == '1'));
        }
        else if (Field(sLine, "logon", sValue))
        {
            // In a result this key holds the number of logon dialogs; in a script the same key
            // holds one scripted answer.
            result.nLogonDialogs = static_cast<unsigned>(strtoul(sValue.c_str(), nullptr, 10));
        }
        else if (Field(sLine, "logondlg", sValue))
        {
            result.vecLogonDialogs.push_back(std::make_pair(SplitUsers(sValue.substr(2)), sValue[0] == '1'));
        }
        else if (Field(sLine, "mru", sValue))
        {
            result.lRecentUsers = SplitUsers(sValue);
        }
        else if (Field(sLine, "phrase", sValue))
        {
            result.lSavedPassphraseUsers = SplitUsers(sValue);
        }
        else if (Field(sLine, "initend", sValue))
        {
            result.u64InitEndTick = strtoull(sValue.c_str(), nullptr, 10);
        }
        else if (Field(sLine, "main", sValue))
        {
            // "1 3" means visible with page 3 active. The line is absent when the main window was
            // no CControlPropertySheet, and the defaults stay.
            result.bMainWindowVisible = sValue[0] == '1';
            result.nMainWindowPage = atoi(sValue.c_str() + 2);
        }
        else if (Field(sLine, "step", sValue))
        {
            result.vecSteps.push_back(UnescapeLine(sValue));
        }
        else if (Field(sLine, "check", sValue))
        {
            result.vecFailedChecks.push_back(UnescapeLine(sValue));
        }
        else if (Field(sLine, "user", sValue))
        {
            result.sLoggedOnUser = sValue;
        }
        else if (Field(sLine, "tray", sValue))
        {
            result.vecTrayIcons.push_back(UnescapeLine(sValue));
        }
        else if (Field(sLine, "logontray", sValue))
        {
            result.vecIconsAtLogonDialog.push_back(UnescapeLine(sValue));
        }
        else if (Field(sLine, "sheettray", sValue))
        {
            result.vecIconsAtMainSheet.push_back(UnescapeLine(sValue));
        }
        else if (Field(sLine, "heldbound", sValue))
        {
            result.uHeldBoundMs = static_cast<uint32_t>(strtoul(sValue.c_str(), nullptr, 10));
        }
        else if (Field(sLine, "heldsince", sValue))
        {
            result.u64HeldSinceTick = strtoull(sValue.c_str(), nullptr, 10);
        }
        else if (sLine == "done")
        {
            // The child writes this line last, so a report that was cut short or never written
            // does not pass as complete.
            result.bCompleted = true;
        }
    }
    return result;
}

namespace {

// The child's failed checks, which it answers Ignore and would otherwise go on past unseen.
class CFailedChecks : public common::IAssertObserver
{
public:
    // The dispatcher is given this object's address, so the destructor has to take it back before
    // the object goes.
    CFailedChecks() { common::CAssertDispatcher::GetInstance().AddObserver(this); }
    ~CFailedChecks() override { common::CAssertDispatcher::GetInstance().RemoveObserver(this); }
    void OnAssertFailed(const char*, const char* szName, const char* szExpression, const char*, uint32_t) override
    {
        m_vecChecks.push_back(std::string(szName ? szName : "") + ": " + (szExpression ? szExpression : ""));
    }
    std::vector<std::string> m_vecChecks;
};

} // namespace

} // namespace dovreltest

// The child of RunStartup: args are the script's path and the result's path.
TAVON_CHILD_PROCESS(DovrelStartup)
{
    using namespace dovreltest;
    // Each early end has its own exit code: 2 for the number of arguments, 3 for a script without
    // a folder, 4 for a result that could not be written, 5 for a malformed answer line, 6 for a
    // held child that could not report.
    if (vecArgs.size() != 2)
        return 2;
    std::string sFolder;
    std::string sArgs;
    SStartupScript script;
    for (const std::string& sLine : Lines(ReadFileBytes(vecArgs[0])))
    {
        std::string sValue;
        if (Field(sLine, "folder", sValue))
            sFolder = sValue;
        else if (Field(sLine, "args", sValue))
            script.sArgs = UnescapeLine(sValue);
        else if (Field(sLine, "product", sValue))
            script.Product = ParseVersion(sValue);
        else if (Field(sLine, "file", sValue))
            script.File = ParseVersion(sValue);
        else if (Field(sLine, "updater", sValue))
            script.bUpdater = sValue == "1";
        else if (Field(sLine, "updaterprogram", sValue))
            script.sUpdaterProgram = sValue;
        else if (Field(sLine, "updatehost", sValue))
            script.sUpdateHost = sValue;
        else if (Field(sLine, "pick", sValue))
            script.sPick = sValue;
        else if (Field(sLine, "account", sValue))
            script.bAccount = sValue == "1";
        else if (Field(sLine, "sheet", sValue))
            script.bRealSheet = sValue == "1";
        else if (Field(sLine, "held", sValue))
            script.sHeldEvent = sValue;
        else if (Field(sLine, "heldby", sValue))
            script.ulHeldByProcess = strtoul(sValue.c_str(), nullptr, 10);
        else if (Field(sLine, "heldbound", sValue))
            script.uHeldBoundMs = static_cast<uint32_t>(strtoul(sValue.c_str(), nullptr, 10));
        else if (Field(sLine, "lock", sValue))
            script.sInstanceLock = sValue;
        else if (Field(sLine, "title", sValue))
            script.sMainWindowTitle = sValue;
        else if (Field(sLine, "runningwait", sValue))
            script.uRunningInstanceWaitMs = static_cast<uint32_t>(strtoul(sValue.c_str(), nullptr, 10));
        else if (Field(sLine, "reallogon", sValue))
            script.bRealLogonDialog = sValue == "1";
        else if (Field(sLine, "reallaunch", sValue))
            script.bRealLaunch = sValue == "1";
        else if (Field(sLine, "waiting", sValue))
            script.sWaitingEvent = sValue;
        else if (Field(sLine, "logon", sValue))
        {
            const std::vector<std::string> vecParts = Split(sValue, '\t');
            // An empty user or passphrase still counts as a part, so another count means that a
            // text contained a tab or that writer and reader no longer agree.
            if (vecParts.size() != 5)
                return 5;
            SLogonAnswer answer;
            answer.nResult = atoi(vecParts[0].c_str());
            answer.sUser = vecParts[1];
            answer.sPassphrase = vecParts[2];
            answer.bRemember = vecParts[3] == "1";
            answer.bRegistryUnwritable = vecParts[4] == "1";
            script.lLogonAnswers.push_back(answer);
        }
        else if (Field(sLine, "eula", sValue))
        {
            script.nEulaAnswer = atoi(sValue.c_str());
        }
        else if (Field(sLine, "wizard", sValue))
        {
            const std::vector<std::string> vecParts = Split(sValue, '\t');
            if (vecParts.size() != 3)
                return 5;
            SWizardAnswer answer;
            answer.nResult = atoi(vecParts[0].c_str());
            answer.sEmail = vecParts[1];
            answer.sPassword = vecParts[2];
            script.lWizardAnswers.push_back(answer);
        }
    }
    // The client's install folder and the current folder are both built from this one. Without it
    // the child would work outside the test's own folder.
    if (sFolder.empty())
        return 3;
    ::SetEnvironmentVariableA("TavonInstallPath", (sFolder + "\\client").c_str());
    ::SetCurrentDirectoryA((sFolder + "\\cwd").c_str());

    // Declared before the lock and the app, so it catches the failed checks of their construction
    // and, as locals go in reverse order, still listens while they are destroyed.
    CFailedChecks failedChecks;
    // Two children given the same name in their scripts meet as two instances of one client;
    // without a name each child is alone.
    common::CLimitSingleAppInstance lock(
        (script.sInstanceLock.empty() ? UniqueName("TavonAppTest") : script.sInstanceLock).c_str());
    CTestApp app(lock, script.sArgs);
    // This and the settings below have to be in place before InitInstance, which runs the whole
    // start in one call.
    app.SetRunningInstanceWindow(script.sMainWindowTitle, script.uRunningInstanceWaitMs);
    app.m_bRealLogonDialog = script.bRealLogonDialog;
    app.m_bRealLaunch = script.bRealLaunch;
    app.m_sWaitingEvent = script.sWaitingEvent;
    app.SetClientVersion(script.Product, script.File);
    app.m_bHasUpdater = script.bUpdater;
    if (script.bUpdater)
        app.m_sUpdater = script.sUpdaterProgram.empty() ? StandInUpdaterBytes() : ReadFileBytes(script.sUpdaterProgram);
    app.m_sUpdateHost = script.sUpdateHost;
    app.m_sPick = script.sPick;
    app.m_lLogonAnswers = script.lLogonAnswers;
    app.m_nEulaAnswer = script.nEulaAnswer;
    app.m_lWizardAnswers = script.lWizardAnswers;
    app.m_bRealSheet = script.bRealSheet;
    if (script.bAccount)
    {
        // The shell's desktop and Start menu belong to the whole test prefix, where the tests of
        // the built client look at them: this facade's shortcuts go to folders of the test's own.
        Zarn::CAccount::TServices services;
        services.sDesktopPath = sFolder + "\\desktop";
        services.sProgramsPath = sFolder + "\\programs";
        // The services are captured by value, since the local they come from is gone by the time
        // InitInstance asks for an account.
        app.m_fnCreateAccount = [services] { return new Zarn::CAccount(services); };
    }
    const BOOL bInit = app.InitInstance();
    // Taken at once, so reading the icons and the registry below does not lengthen the start as
    // the test measures it.
    const ULONGLONG u64InitEnd = ::GetTickCount64();
    // Read before ExitInstance, so these are the icons left standing by the start and not by the
    // exit.
    const std::vector<std::string> vecTrayIcons = ShellTrayIcons(::GetCurrentProcessId());
    std::string sMainWindow;
    // The cast gives null both when there is no main window and when it is of another type; the
    // report then has no "main" line.
    if (auto* pSheet = dynamic_cast<Zarn::CControlPropertySheet*>(app.m_pMainWnd))
        sMainWindow = std::string("main=") + (pSheet->IsWindowVisible() ? "1 " : "0 ") +
                      std::to_string(pSheet->GetActiveIndex()) + "\n";
    std::list<std::string> lRecentUsers;
    std::list<std::string> lSavedPassphraseUsers;
    std::string sLoggedOnUser;
    if (app.GetAccount())
    {
        // A registry that cannot be read must not cost the report: the lists stay as far as they
        // were filled, and the reason goes to stderr.
        try
        {
            app.GetAccount()->GetMRUUsers(lRecentUsers);
            const registry::RegistryHandle rcpRegistry = GetClientRegistry();
            for (const std::string& sUser : lRecentUsers)
            {
                const std::string sUserKey = GetUserKeyName(app.GetAccount()->GetRootRegKey(), sUser);
                // Only whether a user's "Phrase" value exists is reported, not what it contains.
                if (rcpRegistry->KeyExists(sUserKey) && rcpRegistry->ValueExists(sUserKey, "Phrase"))
                    lSavedPassphraseUsers.push_back(sUser);
            }
            if (app.GetAccount()->IsLoggedIn())
                sLoggedOnUser = app.GetAccount()->GetUserName();
        }
        catch (const std::exception& e)
        {
            fprintf(stderr, "recent users: %s\n", e.what());
        }
    }
    // A held child reports now and runs on until it is ended; it never reaches its exit. It
    // stands for a client that runs on however slow the machine: the test ends it, and a test
    // program that ended without doing so (it died) takes it along. Its own bound lies far
    // beyond any test's limit, for a test program whose end is never signalled.
    const DWORD dwHeldBoundMs = script.uHeldBoundMs != 0 ? script.uHeldBoundMs : cdwHeldChildBoundMs;
    // Captures by reference, so it reports the state at the time of the call: for a child that is
    // not held, that includes steps and failed checks from ExitInstance. The icons, users and tick
    // are the values read earlier.
    auto Report = [&] {
        std::string sResult = std::string("init=") + (bInit ? "1" : "0") + "\n";
        for (const SBox& box : app.m_vecBoxes)
        {
            char szStyle[16] = {};
            snprintf(szStyle, sizeof szStyle, "%x", static_cast<unsigned>(box.uStyle));
            sResult += std::string("box=") + szStyle + " " + EscapeLine(box.sText) + "\n";
        }
        for (const auto& call : app.m_vecPickerCalls)
            sResult += std::string("picker=") + (call.second ? "1" : "0") + " " + call.first + "\n";
        for (const auto& dialog : app.m_vecLogonDialogs)
            sResult += std::string("logondlg=") + (dialog.second ? "1" : "0") + " " + JoinUsers(dialog.first) + "\n";
        sResult += "mru=" + JoinUsers(lRecentUsers) + "\nphrase=" + JoinUsers(lSavedPassphraseUsers) + "\n" +
                   "initend=" + std::to_string(static_cast<unsigned long long>(u64InitEnd)) + "\n" + sMainWindow;
        for (const std::string& sStep : app.m_vecSteps)
            sResult += "step=" + EscapeLine(sStep) + "\n";
        sResult += "user=" + sLoggedOnUser + "\n";
        for (const std::string& sIcon : vecTrayIcons)
            sResult += "tray=" + EscapeLine(sIcon) + "\n";
        for (const std::string& sIcon : app.m_vecIconsAtLogonDialog)
            sResult += "logontray=" + EscapeLine(sIcon) + "\n";
        for (const std::string& sIcon : app.m_vecIconsAtMainSheet)
            sResult += "sheettray=" + EscapeLine(sIcon) + "\n";
        for (const std::string& sCheck : failedChecks.m_vecChecks)
            sResult += "check=" + EscapeLine(sCheck) + "\n";
        if (!script.sHeldEvent.empty())
            sResult += "heldbound=" + std::to_string(dwHeldBoundMs) + "\nheldsince=" +
                       std::to_string(static_cast<unsigned long long>(::GetTickCount64())) + "\n";
        // "done" has to stay the last line, because the reader takes it as proof that everything
        // before it was written.
        sResult += "logon=" + std::to_string(app.m_nLogonDialogs) + "\ndone\n";
        return WriteFileBytes(vecArgs[1], sResult);
    };
    if (!script.sHeldEvent.empty())
    {
        // Opened first: the test program waits for the report, so it runs still.
        HANDLE hTestProgram = ::OpenProcess(SYNCHRONIZE, FALSE, script.ulHeldByProcess);
        HANDLE hReported = ::OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, script.sHeldEvent.c_str());
        // The order of the tests is the order of the work: the event is set only if the file was
        // written. On any failure the child ends with 6, which the waiting test program notices
        // through the process handle.
        if (!hTestProgram || !hReported || !Report() || !::SetEvent(hReported))
            return 6;
        // Waits for the test program's end, and the exit code tells which came first: that end or
        // the child's own time bound.
        return ::WaitForSingleObject(hTestProgram, dwHeldBoundMs) == WAIT_OBJECT_0 ? cnHeldChildTakenAlong
                                                                                  : cnHeldChildOnItsBound;
    }
    {
        // Held for ExitInstance alone and released at the end of this block, before the report is
        // written.
        const CSessionLock RunValueLock(cszRunValueLock);
        app.ExitInstance();
    }
    return Report() ? 0 : 4;
}
