/*
 * Gives the tests their shared tools: assertion capture, child processes, temporary folders, links
 * and modes on the Wine host, heap queries and a lock between processes. A failed assertion
 * reaches the observer, which records it while a CExpectAssertions lives and otherwise fails the
 * running test; the box after it is answered Ignore. A child is this same program started with
 * --child and a name, which RunChildIfAsked looks up among the registered functions. The host
 * operations translate paths through Wine's kernel32 functions, start a host program and poll for
 * a file's appearing or going. One mutex guards the assertion records and the box texts.
 */
#include "Support/TestSupport.h"

#include "Common/Misc/Assert.h"
#include "Common/Misc/FileUtil.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <tlhelp32.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace testsupport {

namespace {

// Guards the variables below it: an assertion may fail on one thread while the test reads the
// records on another.
std::mutex s_Mutex;
// The number of CExpectAssertions objects alive. Above zero, a failed assertion is recorded
// instead of failing the test.
int s_nExpectations = 0;
std::vector<SAssertRecord> s_vecRecords;
std::string s_sLastBoxTitle;
std::string s_sLastBoxText;

// The map is a static inside a function, so the first call builds it. A registration made while
// static objects are constructed, whose order across source files is not fixed, then never meets
// an unbuilt map.
std::map<std::string, PFNChildMain>& ChildRegistry()
{
    static std::map<std::string, PFNChildMain> s_Registry;
    return s_Registry;
}

// Told of every failed assertion before its box would show.
class CTestAssertObserver : public common::IAssertObserver
{
public:
    void OnAssertFailed(const char* szEntryPoint, const char* szAssertionName, const char* szExpression,
                        const char* szFile, uint32_t u32Line) override
    {
        // Null texts become empty ones, since a std::string must not be built from a null pointer.
        SAssertRecord record{szEntryPoint ? szEntryPoint : "", szAssertionName ? szAssertionName : "",
                             szExpression ? szExpression : "", szFile ? szFile : "", u32Line};
        std::unique_lock<std::mutex> lock(s_Mutex);
        if (s_nExpectations > 0)
        {
            s_vecRecords.push_back(record);
            return;
        }
        // Released before the failure is reported: ADD_FAILURE_AT calls into googletest and its
        // listeners, and the mutex is not recursive, so a way back from there into a function that
        // locks it would hang.
        lock.unlock();
        ADD_FAILURE_AT(record.sFile.c_str(), static_cast<int>(u32Line))
            << "unexpected assertion " << record.sEntryPoint << " (" << record.sName << "): "
            << record.sExpression;
    }
};

CTestAssertObserver s_Observer;

// Stands where the message box would: keeps the title and text for LastBoxTitle and LastBoxText
// and returns at once with the answer of the Ignore button.
int AnswerAssertBox(const char* szTitle, const char* szText)
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    s_sLastBoxTitle = szTitle;
    s_sLastBoxText = szText;
    return IDIGNORE;
}

// Keeps an argument with spaces in one piece on the command line. A quote inside gets a backslash
// before it: a"b becomes "a\"b".
std::string QuoteArgument(const std::string& sArg)
{
    std::string sQuoted = "\"";
    for (char c : sArg)
    {
        if (c == '"')
            sQuoted += '\\';
        sQuoted += c;
    }
    return sQuoted + "\"";
}

} // namespace

// main calls this only after RunChildIfAsked has found no child to run, so a child gets the box's
// answer but not the observer, whose failures need a running test.
void InstallAssertionHandling()
{
    common::CAssertDispatcher::SetAssertBoxReplacement(&AnswerAssertBox);
    common::CAssertDispatcher::GetInstance().AddObserver(&s_Observer);
}

// Expects the form: program --child name arguments. Callers must go by *pbWasChild and not by the
// result, since 0 is returned when no child was asked for and may be a child's own result as well.
int RunChildIfAsked(int argc, char** argv, bool* pbWasChild)
{
    *pbWasChild = false;
    if (argc < 3 || std::string(argv[1]) != "--child")
        return 0;
    *pbWasChild = true;
    // A child has no test to fail: its assertions are answered Ignore and otherwise go on.
    common::CAssertDispatcher::SetAssertBoxReplacement(&AnswerAssertBox);
    auto it = ChildRegistry().find(argv[2]);
    // The flag is already true here, so a wrong name ends the process with 99 instead of letting
    // it go on to run all the tests.
    if (it == ChildRegistry().end())
    {
        fprintf(stderr, "no child process named %s\n", argv[2]);
        return 99;
    }
    // The child gets what follows its name; with argc 3 the two pointers are equal and the list is
    // empty.
    return it->second(std::vector<std::string>(argv + 3, argv + argc));
}

// Clears what earlier expectations left, so that Count, Records and the box texts tell only of
// what failed since the latest construction.
CExpectAssertions::CExpectAssertions()
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    ++s_nExpectations;
    s_vecRecords.clear();
    s_sLastBoxTitle.clear();
    s_sLastBoxText.clear();
}

// Expecting an assertion that never comes is a failure of its own. The count is copied under the
// lock and judged after it, so that ADD_FAILURE runs with the mutex free.
CExpectAssertions::~CExpectAssertions()
{
    size_t uCount;
    {
        std::lock_guard<std::mutex> lock(s_Mutex);
        --s_nExpectations;
        uCount = s_vecRecords.size();
    }
    if (uCount == 0)
        ADD_FAILURE() << "an assertion was expected, but none failed";
}

size_t CExpectAssertions::Count() const
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    return s_vecRecords.size();
}

// Hands out a copy made under the lock, which the caller can go through while other threads still
// add records.
std::vector<SAssertRecord> CExpectAssertions::Records() const
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    return s_vecRecords;
}

std::string CExpectAssertions::LastBoxTitle() const
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    return s_sLastBoxTitle;
}

std::string CExpectAssertions::LastBoxText() const
{
    std::lock_guard<std::mutex> lock(s_Mutex);
    return s_sLastBoxText;
}

// A name registered twice keeps the later function, as the assignment replaces the earlier one.
CChildRegistration::CChildRegistration(const char* szName, PFNChildMain pfnMain)
{
    ChildRegistry()[szName] = pfnMain;
}

namespace {

// hOutput: where the child's output and error output go; null: where this program's go.
HANDLE StartChildWith(const std::string& sName, const std::vector<std::string>& vecArgs, HANDLE hOutput)
{
    char szProgram[MAX_PATH];
    GetModuleFileNameA(nullptr, szProgram, MAX_PATH);
    // With the name Echo and the argument "a b" this gives: "C:\t.exe" --child Echo "a b". The
    // name goes in unquoted, so it must hold no space, or the child would see only its first word
    // as the name.
    std::string sCommandLine = QuoteArgument(szProgram) + " --child " + sName;
    for (const std::string& sArg : vecArgs)
        sCommandLine += " " + QuoteArgument(sArg);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    if (hOutput)
    {
        // The handles given here reach the child only if they are inheritable and CreateProcessA
        // is told to inherit, hence the TRUE below whenever hOutput is set.
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = hOutput;
        si.hStdError = hOutput;
    }
    PROCESS_INFORMATION pi = {};
    // CreateProcessA takes the command line as a writable buffer, so it gets a copy of its own
    // with the ending zero.
    std::vector<char> vecCommandLine(sCommandLine.begin(), sCommandLine.end());
    vecCommandLine.push_back('\0');
    if (!CreateProcessA(szProgram, vecCommandLine.data(), nullptr, nullptr, hOutput ? TRUE : FALSE, 0, nullptr,
                        nullptr, &si, &pi))
        return nullptr;
    // Only the process is waited on, so the thread's handle goes at once. The process handle
    // belongs to the caller, who must close it.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

} // namespace

HANDLE StartChild(const std::string& sName, const std::vector<std::string>& vecArgs)
{
    return StartChildWith(sName, vecArgs, nullptr);
}

// The output goes to a file, so nothing has to read it while the child runs, and a child that
// prints much is not held up as by a full pipe. *pdwExit stays cdwChildNotEnded when the child did
// not start or ran out of time.
std::string RunChildForOutput(const std::string& sName, const std::vector<std::string>& vecArgs, DWORD* pdwExit,
                              DWORD dwTimeoutMs)
{
    *pdwExit = cdwChildNotEnded;
    // Declared first and so destroyed last: the handles are closed and the log is read into the
    // result before the folder is deleted.
    CTempFolder Dir;
    const std::string sLog = Dir / "child.log";
    SECURITY_ATTRIBUTES sa = { sizeof sa, nullptr, TRUE };
    HANDLE hLog = CreateFileA(sLog.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    if (hLog == INVALID_HANDLE_VALUE)
        return "(no log file)";
    HANDLE hProcess = StartChildWith(sName, vecArgs, hLog);
    // The child has its own copy by now. Were this one kept, the log would stay open here and its
    // folder could not be removed.
    CloseHandle(hLog);
    if (!hProcess)
        return "(the child did not start)";
    if (WaitForSingleObject(hProcess, dwTimeoutMs) == WAIT_OBJECT_0)
        GetExitCodeProcess(hProcess, pdwExit);
    else
    {
        TerminateProcess(hProcess, 1);
        // TerminateProcess returns before the process is gone, and until then it may still hold
        // the log open.
        WaitForSingleObject(hProcess, 10000);
    }
    CloseHandle(hProcess);
    return ReadFileBytes(sLog);
}

// Starts every run first and collects them in a second pass, in the order of the list. A run that
// could not start keeps a null handle, which the second pass skips, and has the reason as its
// output.
void RunChildrenForOutput(std::vector<SChildRun>& vecRuns, DWORD dwTimeoutMs)
{
    CTempFolder Dir;
    std::vector<HANDLE> vecProcesses(vecRuns.size(), nullptr);
    for (size_t u = 0; u < vecRuns.size(); ++u)
    {
        vecRuns[u].dwExit = cdwChildNotEnded;
        // Inheritable only until its child has it: the next child must not hold it open.
        SECURITY_ATTRIBUTES sa = { sizeof sa, nullptr, TRUE };
        HANDLE hLog = CreateFileA((Dir / ("child" + std::to_string(u) + ".log")).c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
        if (hLog == INVALID_HANDLE_VALUE)
        {
            vecRuns[u].sOutput = "(no log file)";
            continue;
        }
        vecProcesses[u] = StartChildWith(vecRuns[u].sName, vecRuns[u].vecArgs, hLog);
        CloseHandle(hLog);
        if (!vecProcesses[u])
            vecRuns[u].sOutput = "(the child did not start)";
    }
    // One bound for all of them, as they run side by side.
    const ULONGLONG u64Start = GetTickCount64();
    for (size_t u = 0; u < vecRuns.size(); ++u)
    {
        if (!vecProcesses[u])
            continue;
        const ULONGLONG u64Spent = GetTickCount64() - u64Start;
        // With a bound of 10000 ms and 7000 spent on the first child, the second gets 3000. Past
        // the bound it is 0, which still picks up the exit code of a child that has already ended.
        // Without the comparison the unsigned difference would wrap to a huge wait.
        const DWORD dwLeft = u64Spent < dwTimeoutMs ? static_cast<DWORD>(dwTimeoutMs - u64Spent) : 0;
        if (WaitForSingleObject(vecProcesses[u], dwLeft) == WAIT_OBJECT_0)
            GetExitCodeProcess(vecProcesses[u], &vecRuns[u].dwExit);
        else
        {
            TerminateProcess(vecProcesses[u], 1);
            WaitForSingleObject(vecProcesses[u], 10000);
        }
        CloseHandle(vecProcesses[u]);
        vecRuns[u].sOutput = ReadFileBytes(Dir / ("child" + std::to_string(u) + ".log"));
    }
}

int RunChild(const std::string& sName, const std::vector<std::string>& vecArgs, DWORD dwTimeoutMs)
{
    CChild child(sName, vecArgs);
    return child.Wait(dwTimeoutMs);
}

CChild::CChild(const std::string& sName, const std::vector<std::string>& vecArgs) : m_hProcess(StartChild(sName, vecArgs))
{
}

CChild::~CChild()
{
    if (m_hProcess == nullptr)
        return;
    // A wait of 0 ms only asks whether the child has ended. One still running is ended here, so
    // that it does not outlive the test that started it.
    if (WaitForSingleObject(m_hProcess, 0) != WAIT_OBJECT_0)
    {
        TerminateProcess(m_hProcess, 1);
        WaitForSingleObject(m_hProcess, 10000);
    }
    CloseHandle(m_hProcess);
}

// Gives -1 both for a child that never started and for one ended here at the bound. An exit code
// with its top bit set comes back negative: 0xC0000374 is -1073740940.
int CChild::Wait(DWORD dwTimeoutMs)
{
    if (m_hProcess == nullptr)
        return -1;
    if (WaitForSingleObject(m_hProcess, dwTimeoutMs) != WAIT_OBJECT_0)
    {
        TerminateProcess(m_hProcess, 1);
        WaitForSingleObject(m_hProcess, 10000);
        return -1;
    }
    DWORD dwExit = 0;
    GetExitCodeProcess(m_hProcess, &dwExit);
    return static_cast<int>(dwExit);
}

// The process id keeps programs that run side by side apart, the tick count helps where an id is
// used again, and the atomic counter separates calls and threads within one process.
std::string UniqueName(const std::string& sPrefix)
{
    static std::atomic<unsigned> s_uCounter(0);
    std::ostringstream oss;
    oss << sPrefix << "_" << GetCurrentProcessId() << "_" << GetTickCount() << "_" << ++s_uCounter;
    return oss.str();
}

CTempFolder::CTempFolder()
{
    char szTemp[MAX_PATH];
    const DWORD dwLen = GetTempPathA(MAX_PATH, szTemp);
    std::string sBase(szTemp, dwLen);
    // GetTempPathA gives a path that ends in a backslash. It is taken off and one is put back
    // below, so the result has exactly one there.
    if (!sBase.empty() && sBase.back() == '\\')
        sBase.pop_back();
    m_sPath = sBase + "\\" + UniqueName("tavontest");
    common::CFileUtil::CreateDirectoryPath(m_sPath);
}

CTempFolder::~CTempFolder()
{
    // A process the test started may still be letting go of a file here (a child just ended, an
    // interpreter finishing its batch): the folder gets a while to become removable. One that
    // stays fails the running test, which left it in the prefix.
    const auto fnGone = [this] {
        // A folder that is already absent counts as gone, so a test may delete it itself.
        return common::CFileUtil::DeleteRecursive(m_sPath) || GetFileAttributesA(m_sPath.c_str()) == INVALID_FILE_ATTRIBUTES;
    };
    const DWORD dwStart = GetTickCount();
    bool bGone = fnGone();
    // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it is
    // 0x20, that is 32 ms.
    while (!bGone && GetTickCount() - dwStart < 20000)
    {
        Sleep(100);
        bGone = fnGone();
    }
    if (!bGone)
    {
        // Null outside a running test, as in a child process; the text on the error output is then
        // the only sign.
        const testing::TestInfo* pTest = testing::UnitTest::GetInstance()->current_test_info();
        fprintf(stderr, "The temporary folder %s stays (something the test started still holds what is in it)%s%s\n",
                m_sPath.c_str(), pTest ? ": left by " : "", pTest ? pTest->name() : "");
        if (pTest)
            ADD_FAILURE() << "the test's temporary folder " << m_sPath << " stays: something the test started still holds "
                          << "what is in it";
    }
}

namespace {

// A host path of a Wine prefix's path, or the other way round; empty where there is no Wine.
std::string WinePath(const char* szFunction, const std::string& sPath)
{
    typedef char*(CDECL * PFNToUnix)(LPCWSTR);
    typedef WCHAR*(CDECL * PFNToDos)(LPCSTR);
    const HMODULE hKernel = GetModuleHandleA("kernel32.dll");
    const FARPROC pfn = hKernel ? GetProcAddress(hKernel, szFunction) : nullptr;
    if (!pfn)
        return std::string();
    std::string sOut;
    // The two Wine functions mirror each other: one takes a wide path and returns a narrow one,
    // the other the reverse. Any other name that kernel32 exports would be called below with the
    // wrong signature, so szFunction must be one of these two.
    if (std::string(szFunction) == "wine_get_unix_file_name")
    {
        // Room for one wide character per byte and for the ending zero, which the length -1 makes
        // the call convert as well.
        std::wstring wsPath(sPath.size() + 1, L'\0');
        const int nChars = MultiByteToWideChar(CP_ACP, 0, sPath.c_str(), -1, &wsPath[0], static_cast<int>(wsPath.size()));
        char* szUnix = nChars > 0 ? reinterpret_cast<PFNToUnix>(reinterpret_cast<void*>(pfn))(wsPath.c_str()) : nullptr;
        if (szUnix)
        {
            sOut = szUnix;
            // Wine allocates the returned path on the process heap and leaves it to the caller to
            // free.
            HeapFree(GetProcessHeap(), 0, szUnix);
        }
    }
    else
    {
        WCHAR* wszDos = reinterpret_cast<PFNToDos>(reinterpret_cast<void*>(pfn))(sPath.c_str());
        if (wszDos)
        {
            char szDos[MAX_PATH] = "";
            // A path that does not fit or cannot be converted leaves sOut empty, which callers
            // treat as they do a missing Wine.
            if (WideCharToMultiByte(CP_ACP, 0, wszDos, -1, szDos, MAX_PATH, nullptr, nullptr) > 0)
                sOut = szDos;
            HeapFree(GetProcessHeap(), 0, wszDos);
        }
    }
    return sOut;
}

} // namespace

namespace {

// Runs a host program with its arguments (host paths) and returns once fnDone says so, within
// 20 s: Wine gives no handle of a host program to wait on.
//
// Nor does it write the process's handles and ids: 32-bit Wine leaves whatever its stack held
// there, often the value of a handle this process still uses (a listening socket of the test's
// server). They are never closed, so that starting a host program ends nothing of the test's.
bool RunHostProgram(const std::string& sProgram, const std::string& sArguments, const std::function<bool()>& fnDone)
{
    // CreateProcessA needs the program's DOS path, while the command line keeps the host path as
    // its first word. Outside Wine the path is empty and nothing is started.
    const std::string sDosProgram = WinePath("wine_get_dos_file_name", sProgram);
    if (sDosProgram.empty())
        return false;
    std::string sCommand = sProgram + " " + sArguments;
    STARTUPINFOA StartupInfo = {};
    StartupInfo.cb = sizeof StartupInfo;
    PROCESS_INFORMATION ProcessInfo = {};
    if (!CreateProcessA(sDosProgram.c_str(), &sCommand[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &StartupInfo, &ProcessInfo))
        return false;
    // Asks before the first sleep, then every 10 ms. A false result means only that fnDone was not
    // satisfied in time: the host program may still be running.
    for (DWORD dwStart = GetTickCount(); GetTickCount() - dwStart < 20000; Sleep(10))
        if (fnDone())
            return true;
    return false;
}

} // namespace

bool MakeSymbolicLink(const std::string& sLink, const std::string& sTarget, bool bFolder)
{
    const DWORD dwFlags = (bFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | 0x2 /* unprivileged */;
    // Success of the call is not enough: the link must also be found under its name. Otherwise the
    // host's ln makes it, which needs both paths translated.
    if (CreateSymbolicLinkA(sLink.c_str(), sTarget.c_str(), dwFlags) &&
        GetFileAttributesA(sLink.c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    const std::string sUnixLink = WinePath("wine_get_unix_file_name", sLink);
    const std::string sUnixTarget = WinePath("wine_get_unix_file_name", sTarget);
    if (sUnixLink.empty() || sUnixTarget.empty())
        return false;
    // No shell reads this line; the double quotes only keep a path with spaces in one argument.
    return RunHostProgram("/bin/ln", "-s \"" + sUnixTarget + "\" \"" + sUnixLink + "\"",
                          [&] { return GetFileAttributesA(sLink.c_str()) != INVALID_FILE_ATTRIBUTES; });
}

namespace {

// Inside single quotes a shell takes every character as it is except the single quote. That one
// closes the text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& s)
{
    std::string sQuoted = "'";
    for (char c : s)
        sQuoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return sQuoted + "'";
}

// Runs host shell commands (host paths) from a script file, and returns once they have run,
// within 20 s: the script's last command makes a file that says so.
bool RunHostShell(const std::string& sCommands)
{
    static LONG s_nScripts = 0;
    char szTemp[MAX_PATH] = "";
    if (GetTempPathA(MAX_PATH, szTemp) == 0)
        return false;
    // The process id and the counter give each script its own pair of files. The done file must
    // not exist beforehand, or the wait would end before the commands have run.
    const std::string sBase = std::string(szTemp) + "tavon-host-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(InterlockedIncrement(&s_nScripts));
    const std::string sScript = sBase + ".sh";
    const std::string sDone = sBase + ".done";
    const std::string sUnixScript = WinePath("wine_get_unix_file_name", sScript);
    const std::string sUnixDone = WinePath("wine_get_unix_file_name", sDone);
    // touch stands on a line of its own, so it runs even after a command that failed. A true
    // result therefore says that the commands were run, not that they succeeded; a caller who
    // needs that must check the effect.
    if (sUnixScript.empty() || sUnixDone.empty() ||
        !WriteFileBytes(sScript, sCommands + "\ntouch " + ShellQuoted(sUnixDone) + "\n"))
        return false;
    const bool bRan = RunHostProgram("/bin/sh", "\"" + sUnixScript + "\"",
                                     [&] { return GetFileAttributesA(sDone.c_str()) != INVALID_FILE_ATTRIBUTES; });
    DeleteFileA(sScript.c_str());
    DeleteFileA(sDone.c_str());
    return bRan;
}

} // namespace

// Goes through the script, whose done file ends the wait, since a link to nothing may not show up
// in the attribute check that MakeSymbolicLink waits on.
bool MakeDanglingLink(const std::string& sLink, const std::string& sTarget)
{
    const std::string sUnixLink = WinePath("wine_get_unix_file_name", sLink);
    const std::string sUnixTarget = WinePath("wine_get_unix_file_name", sTarget);
    return !sUnixLink.empty() && !sUnixTarget.empty() &&
           RunHostShell("ln -s " + ShellQuoted(sUnixTarget) + " " + ShellQuoted(sUnixLink));
}

bool HostChmod(const std::string& sPath, const std::string& sMode)
{
    const std::string sUnixPath = WinePath("wine_get_unix_file_name", sPath);
    // The mode goes into the shell line unquoted, so only octal digits are let through: 755
    // passes, u+x gives false without running anything.
    return !sUnixPath.empty() && sMode.find_first_not_of("01234567") == std::string::npos &&
           RunHostShell("chmod " + sMode + " " + ShellQuoted(sUnixPath));
}

// The host program's output cannot be read directly, so stat writes the mode to a file in the
// temporary folder that both sides can name. An empty result means that the mode could not be had.
std::string HostMode(const std::string& sPath)
{
    char szTemp[MAX_PATH] = "";
    if (GetTempPathA(MAX_PATH, szTemp) == 0)
        return std::string();
    const std::string sOut = std::string(szTemp) + "tavon-mode-" + std::to_string(GetCurrentProcessId()) + ".txt";
    const std::string sUnixPath = WinePath("wine_get_unix_file_name", sPath);
    const std::string sUnixOut = WinePath("wine_get_unix_file_name", sOut);
    if (sUnixPath.empty() || sUnixOut.empty() ||
        !RunHostShell("stat -c %a " + ShellQuoted(sUnixPath) + " > " + ShellQuoted(sUnixOut)))
        return std::string();
    std::string sMode = ReadFileBytes(sOut);
    DeleteFileA(sOut.c_str());
    // stat ends its line with a line feed: "644\n" becomes "644".
    while (!sMode.empty() && (sMode.back() == '\n' || sMode.back() == '\r'))
        sMode.pop_back();
    return sMode;
}

bool HostRemove(const std::string& sPath)
{
    const std::string sUnixPath = WinePath("wine_get_unix_file_name", sPath);
    return !sUnixPath.empty() && RunHostShell("rm -rf " + ShellQuoted(sUnixPath));
}

// With a link target, the old name becomes a link to it after the move; with an empty one this is
// a plain rename.
bool HostRename(const std::string& sFrom, const std::string& sTo, const std::string& sLinkTarget, bool bFolder)
{
    const std::string sUnixFrom = WinePath("wine_get_unix_file_name", sFrom);
    const std::string sUnixTo = WinePath("wine_get_unix_file_name", sTo);
    const std::string sUnixTarget = sLinkTarget.empty() ? std::string() : WinePath("wine_get_unix_file_name", sLinkTarget);
    // Where the paths have no host form, the Windows calls do the same two steps. The flags of 0
    // make the move fail if sTo already exists.
    if (sUnixFrom.empty() || sUnixTo.empty() || (!sLinkTarget.empty() && sUnixTarget.empty()))
        return ::MoveFileExA(sFrom.c_str(), sTo.c_str(), 0) &&
               (sLinkTarget.empty() || MakeSymbolicLink(sFrom, sLinkTarget, bFolder));
    std::string sCommands = "mv " + ShellQuoted(sUnixFrom) + " " + ShellQuoted(sUnixTo);
    // The && makes the link only after a move that worked; otherwise sFrom is still in place under
    // that name.
    if (!sUnixTarget.empty())
        sCommands += " && ln -s " + ShellQuoted(sUnixTarget) + " " + ShellQuoted(sUnixFrom);
    // RunHostShell does not tell whether mv succeeded, so the new name is looked up as well.
    return RunHostShell(sCommands) && GetFileAttributesA(sTo.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A link that was never there counts as removed, since fnGone is already true for it.
bool RemoveSymbolicLink(const std::string& sLink)
{
    const auto fnGone = [&] { return GetFileAttributesA(sLink.c_str()) == INVALID_FILE_ATTRIBUTES; };
    // A folder's link goes as a folder would on Windows; Wine removes neither kind as a folder.
    if (RemoveDirectoryA(sLink.c_str()) || fnGone())
        return true;
    const std::string sUnixLink = WinePath("wine_get_unix_file_name", sLink);
    if (sUnixLink.empty())
        return DeleteFileA(sLink.c_str()) || fnGone();
    return RunHostProgram("/bin/rm", "\"" + sUnixLink + "\"", fnGone);
}

std::string ShortPathOf(const std::string& sPath)
{
    char szShort[MAX_PATH] = "";
    const DWORD dwShort = GetShortPathNameA(sPath.c_str(), szShort, MAX_PATH);
    // When the buffer is too small the call returns the size it needs, which is not below
    // MAX_PATH, and on failure 0. Both give an empty string.
    return dwShort > 0 && dwShort < MAX_PATH ? std::string(szShort, dwShort) : std::string();
}

// Compares whole image paths without regard to case, so sProgram must be a full path with its
// drive; a bare file name matches nothing.
std::vector<unsigned long> RunningProcessesOf(const std::string& sProgram)
{
    const auto Upper = [](std::string s) {
        for (char& ch : s)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        return s;
    };
    const std::string sWanted = Upper(sProgram);
    std::vector<unsigned long> vecIds;
    HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
    {
        ADD_FAILURE() << "the processes cannot be listed: " << ::GetLastError();
        return vecIds;
    }
    PROCESSENTRY32 entry = {};
    // Process32First fails unless the structure's size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL bMore = ::Process32First(hSnapshot, &entry); bMore; bMore = ::Process32Next(hSnapshot, &entry))
    {
        HANDLE hProcess = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
        // Processes that this one may not open are left out of the result.
        if (hProcess == nullptr)
            continue;
        char szImage[MAX_PATH] = {};
        DWORD dwLength = MAX_PATH;
        // A process that has ended can stay listed while someone holds a handle to it. Its handle
        // is signalled then, so only a wait that times out shows one still running; this is what
        // SYNCHRONIZE is asked for.
        if (::QueryFullProcessImageNameA(hProcess, 0, szImage, &dwLength) && Upper(szImage) == sWanted &&
            ::WaitForSingleObject(hProcess, 0) == WAIT_TIMEOUT)
            vecIds.push_back(entry.th32ProcessID);
        ::CloseHandle(hProcess);
    }
    ::CloseHandle(hSnapshot);
    return vecIds;
}

// Finds a second path to sFolder on another drive. Under Wine it is the host path on Z:. Elsewhere
// a free letter is made to stand for the parent folder: for C:\Temp\x, Y: becomes C:\Temp and the
// path Y:\x. m_sPath is set only once the new path has been seen to exist.
COtherDrivePath::COtherDrivePath(const std::string& sFolder)
{
    typedef char*(CDECL * TUnixName)(const WCHAR*);
    const TUnixName pfnUnixName = reinterpret_cast<TUnixName>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (pfnUnixName != nullptr)
    {
        const std::wstring wsFolder(sFolder.begin(), sFolder.end());
        char* pszUnix = pfnUnixName(wsFolder.c_str());
        if (pszUnix == nullptr)
            return;
        std::string sOnZ = std::string("Z:") + pszUnix;
        HeapFree(GetProcessHeap(), 0, pszUnix);
        for (char& c : sOnZ)
            if (c == '/')
                c = '\\';
        if (GetFileAttributesA(sOnZ.c_str()) != INVALID_FILE_ATTRIBUTES)
            m_sPath = sOnZ;
        return;
    }
    const size_t uLast = sFolder.find_last_of('\\');
    if (uLast == std::string::npos)
        return;
    const DWORD dwDrives = GetLogicalDrives();
    // Tries the letters from Y down to G and stops at the first that could be defined. Bit 0 of
    // the drive mask is A, so Y is bit 24; a set bit means that the letter is taken.
    for (char cLetter = 'Y'; cLetter >= 'G' && m_sDevice.empty(); --cLetter)
    {
        if (dwDrives & (1u << (cLetter - 'A')))
            continue;
        const std::string sDevice = std::string(1, cLetter) + ":";
        // Kept in the member because the destructor must name the same target to take the
        // definition away.
        m_sTarget = sFolder.substr(0, uLast);
        if (DefineDosDeviceA(0, sDevice.c_str(), m_sTarget.c_str()))
            m_sDevice = sDevice;
    }
    if (m_sDevice.empty())
        return;
    const std::string sPath = m_sDevice + sFolder.substr(uLast);
    if (GetFileAttributesA(sPath.c_str()) != INVALID_FILE_ATTRIBUTES)
        m_sPath = sPath;
}

COtherDrivePath::~COtherDrivePath()
{
    // The exact match removes only the definition made here, not another one that the same letter
    // may have been given since.
    if (!m_sDevice.empty())
        DefineDosDeviceA(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, m_sDevice.c_str(), m_sTarget.c_str());
}

bool WriteFileBytes(const std::string& sPath, const std::string& sBytes)
{
    std::ofstream os(sPath.c_str(), std::ios::binary | std::ios::trunc);
    os.write(sBytes.data(), static_cast<std::streamsize>(sBytes.size()));
    return static_cast<bool>(os);
}

// A file that is missing or cannot be opened gives an empty string, just as an empty file does.
// Binary mode keeps each CR LF as it is in the file.
std::string ReadFileBytes(const std::string& sPath)
{
    std::ifstream is(sPath.c_str(), std::ios::binary);
    std::ostringstream oss;
    oss << is.rdbuf();
    return oss.str();
}

// "a\r\nb\r\n" gives a and b, and an empty text gives no lines. Text after the last CR LF fails
// the running test and is not in the result.
std::vector<std::string> SplitCrLfLines(const std::string& sText)
{
    std::vector<std::string> vecLines;
    size_t uStart = 0;
    for (size_t uEnd; (uEnd = sText.find("\r\n", uStart)) != std::string::npos; uStart = uEnd + 2)
        vecLines.push_back(sText.substr(uStart, uEnd - uStart));
    if (uStart != sText.size())
        ADD_FAILURE() << "unended line: " << sText.substr(uStart);
    return vecLines;
}

// Walks the C run time's heap under its lock, so that no other thread changes it meanwhile. p must
// be the start of a block: a pointer into the middle of one matches no entry and gives false.
bool IsAllocatedHeapBlock(const void* p)
{
    const HANDLE hHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
    bool bAllocated = false;
    HeapLock(hHeap);
    // A zeroed entry tells HeapWalk to begin at the start of the heap; each call then goes on from
    // what the last one left in it.
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(hHeap, &entry))
    {
        if (entry.lpData == p)
        {
            bAllocated = (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0;
            break;
        }
    }
    HeapUnlock(hHeap);
    return bAllocated;
}

bool IsHeapWhole()
{
    // With a null block pointer HeapValidate checks the whole heap instead of a single block.
    return HeapValidate(reinterpret_cast<HANDLE>(_get_heap_handle()), 0, nullptr) != 0;
}

const char* const cszRunValueLock = "TavonTestRunValue";

namespace {

// While a process holds a session lock, the processes it starts inherit a variable that names it:
// such a child runs on its parent's turn (the parent waits for it), so it must not wait for the
// lock itself, or the two wait for each other until the bound.
std::string HeldVariable(const char* szName)
{
    return std::string("TavonTestSessionHeld_") + szName;
}

// The variable holds the process id of the holder. This process's own id means that it set the
// variable itself, so it still has to go through the mutex. A length of the buffer's size or more
// means that the value did not fit, and it is not used.
bool IsHeldByAParent(const std::string& sVariable)
{
    char szValue[16] = {};
    const DWORD dwLength = ::GetEnvironmentVariableA(sVariable.c_str(), szValue, sizeof(szValue));
    return dwLength > 0 && dwLength < sizeof(szValue) &&
           std::strtoul(szValue, nullptr, 10) != ::GetCurrentProcessId();
}

} // namespace

CSessionLock::CSessionLock(const char* szName, unsigned long dwTimeoutMs)
    : m_hMutex(nullptr), m_bHeld(false), m_sVariable(HeldVariable(szName)), m_bVariableSet(false)
{
    // Leaves m_bHeld false and the mutex null, so the destructor has nothing to release and the
    // parent's hold is untouched.
    if (IsHeldByAParent(m_sVariable))
        return;
    m_hMutex = ::CreateMutexA(nullptr, FALSE, (std::string("TavonTestSession_") + szName).c_str());
    if (m_hMutex)
    {
        // A test that died holding the lock leaves it abandoned, which still hands it on.
        const DWORD dwWait = ::WaitForSingleObject(static_cast<HANDLE>(m_hMutex), dwTimeoutMs);
        m_bHeld = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED;
    }
    // A thread that takes the lock again leaves the variable to its first hold.
    if (m_bHeld && ::GetEnvironmentVariableA(m_sVariable.c_str(), nullptr, 0) == 0)
        m_bVariableSet = ::SetEnvironmentVariableA(m_sVariable.c_str(),
                                                   std::to_string(::GetCurrentProcessId()).c_str()) != FALSE;
}

// Must run on the thread that took the lock, since only a mutex's owner can release it.
CSessionLock::~CSessionLock()
{
    // The variable goes before the mutex is released. In the other order another thread of this
    // process could take the lock, find the variable still set and leave it alone, and then lose
    // it here while holding the lock.
    if (m_bVariableSet)
        ::SetEnvironmentVariableA(m_sVariable.c_str(), nullptr);
    if (m_bHeld)
        ::ReleaseMutex(static_cast<HANDLE>(m_hMutex));
    if (m_hMutex)
        ::CloseHandle(static_cast<HANDLE>(m_hMutex));
}

} // namespace testsupport
