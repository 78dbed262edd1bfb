// What every test program shares: assertion expectations, child processes, temporary
// folders and names of their own for kernel objects.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct SAssertRecord
{
    std::string sEntryPoint;
    std::string sName;
    std::string sExpression;
    std::string sFile;
    uint32_t u32Line;
};

// A failed assertion fails the running test unless an expectation is alive; one alive
// records the assertions instead, and fails the test when it ends without any.
class CExpectAssertions
{
public:
    CExpectAssertions();
    ~CExpectAssertions();

    size_t Count() const;
    std::vector<SAssertRecord> Records() const;
    // Title and text of the last assertion box that would have been shown.
    std::string LastBoxTitle() const;
    std::string LastBoxText() const;

private:
    CExpectAssertions(const CExpectAssertions&) = delete;
    CExpectAssertions& operator=(const CExpectAssertions&) = delete;
};

// Child processes: the test program started again with "--child <name> args...", which runs
// the function registered under that name instead of the tests.
typedef int (*PFNChildMain)(const std::vector<std::string>& vecArgs);

struct CChildRegistration
{
    CChildRegistration(const char* szName, PFNChildMain pfnMain);
};

#define TAVON_CHILD_PROCESS(name)                                                          \
    static int name(const std::vector<std::string>& vecArgs);                              \
    static ::testsupport::CChildRegistration s_ChildRegistration_##name(#name, &name);     \
    static int name(const std::vector<std::string>& vecArgs)

// Starts a child; the caller closes the handle.
HANDLE StartChild(const std::string& sName, const std::vector<std::string>& vecArgs);
// Starts a child and waits for it; returns its exit code, or -1 when it did not end in time.
int RunChild(const std::string& sName, const std::vector<std::string>& vecArgs, DWORD dwTimeoutMs = 60000);

// Runs a child (as StartChild) with its output and error output in a file, waiting up to
// dwTimeoutMs: what it wrote. *pdwExit is its exit code, or cdwChildNotEnded when it did not end
// in time (it is ended then) or did not start.
const DWORD cdwChildNotEnded = 0xFFFFFFFFu;
std::string RunChildForOutput(const std::string& sName, const std::vector<std::string>& vecArgs, DWORD* pdwExit,
                              DWORD dwTimeoutMs = 60000);

// Children run at once, each as RunChildForOutput runs one: a test of many children that each
// end the program takes the time of its slowest, not of all of them in a row, on a busy machine.
struct SChildRun
{
    SChildRun(const std::string& sChildName, const std::vector<std::string>& vecChildArgs)
        : sName(sChildName), vecArgs(vecChildArgs)
    {
    }
    std::string sName;
    std::vector<std::string> vecArgs;
    DWORD dwExit = cdwChildNotEnded; // set by RunChildrenForOutput
    std::string sOutput;             // what it wrote
};
// Starts every child, then waits for them all together up to dwTimeoutMs; those not ended then
// are ended.
void RunChildrenForOutput(std::vector<SChildRun>& vecRuns, DWORD dwTimeoutMs = 120000);

// A started child that is ended when it is still running as the object goes, so that a test
// that gave up waiting (or failed an assertion) leaves no process behind.
class CChild
{
public:
    CChild(const std::string& sName, const std::vector<std::string>& vecArgs);
    ~CChild();
    bool Started() const { return m_hProcess != nullptr; }
    HANDLE Handle() const { return m_hProcess; }
    // Waits up to dwTimeoutMs: the exit code, or -1 when the child did not end in time (it is
    // ended then) or never started.
    int Wait(DWORD dwTimeoutMs);

private:
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;
    HANDLE m_hProcess;
};

// A text unique to this process and call, for kernel-object names and registry keys.
std::string UniqueName(const std::string& sPrefix);

// A fresh folder under the temporary folder, deleted with everything in it at the end.
class CTempFolder
{
public:
    CTempFolder();
    ~CTempFolder();
    // The folder's full path without a closing backslash.
    const std::string& Path() const { return m_sPath; }
    std::string operator/(const std::string& sName) const { return m_sPath + "\\" + sName; }

private:
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;
    std::string m_sPath;
};

// A lock of the whole test run: the test processes of one Wine session share some things of the
// machine (a value under the current user's Run key, say), and the tests that rely on one take
// turns through the lock of its name. Held by this thread until the object goes (a thread may
// take it again); the wait for another test is bounded, after which the test goes on unlocked.
// A process started while its parent holds the lock runs on the parent's turn and takes nothing.
// Several locks are always taken in one order: the run-at-log-on value's before the client
// program's.
class CSessionLock
{
public:
    explicit CSessionLock(const char* szName, unsigned long dwTimeoutMs = 120000);
    ~CSessionLock();

private:
    CSessionLock(const CSessionLock&) = delete;
    CSessionLock& operator=(const CSessionLock&) = delete;
    void* m_hMutex;
    bool m_bHeld;
    std::string m_sVariable;
    bool m_bVariableSet;
};

// The name of the lock of the tests that write or rely on the client's run-at-log-on value.
extern const char* const cszRunValueLock;

// The short (8.3) spelling of an existing path; empty when the volume gives none.
std::string ShortPathOf(const std::string& sPath);

// The ids of the processes that run the program file and have not ended, found by the file's
// path (letter case aside): also a process that was ended before it could tell its id.
std::vector<unsigned long> RunningProcessesOf(const std::string& sProgram);

// A path to an existing folder through another drive letter, for as long as the object lives.
// Under Wine that is the drive Z:, which shows the whole Unix file system: Wine 8 lets
// DefineDosDevice define a drive letter but does not follow it when it opens files. Elsewhere a
// free drive letter of the session is mapped to the folder's parent, and the mapping goes again
// with the object. Path() is empty when no other drive leads to the folder.
class COtherDrivePath
{
public:
    explicit COtherDrivePath(const std::string& sFolder);
    ~COtherDrivePath();
    const std::string& Path() const { return m_sPath; }

private:
    COtherDrivePath(const COtherDrivePath&) = delete;
    COtherDrivePath& operator=(const COtherDrivePath&) = delete;
    std::string m_sPath;
    std::string m_sDevice; // the drive this object mapped ("Q:"), empty when none
    std::string m_sTarget;
};

// Makes sLink a symbolic link to sTarget (full paths; a folder's link with bFolder). Where the
// system makes none (Wine's CreateSymbolicLink answers true and makes nothing), the host's
// "ln -s" makes it, which Wine starts as a host program; the call returns once the name shows,
// within 20 s. False when no link could be made.
bool MakeSymbolicLink(const std::string& sLink, const std::string& sTarget, bool bFolder);
// Removes a link made so, never what it leads to; true once its name has gone.
bool RemoveSymbolicLink(const std::string& sLink);
// Makes sLink a symbolic link to sTarget, which need not exist (a link that leads nowhere, which
// Wine shows by no name), with the host's "ln -s"; returns once it is made, within 20 s.
bool MakeDanglingLink(const std::string& sLink, const std::string& sTarget);
// Makes sLink a symbolic link to sTarget, which need not exist (a link that leads nowhere, which
// Wine shows by no name), with the host's "ln -s"; returns once it is made, within 20 s.
bool MakeDanglingLink(const std::string& sLink, const std::string& sTarget);
// Removes a file, a link (never what it leads to) or a folder with all in it, with the host's
// "rm -rf": links that lead nowhere, which Wine shows by no name, go too.
bool HostRemove(const std::string& sPath);
// Renames sFrom to sTo (full paths) as a host program would, another user for instance: Wine's
// sharing rules, which refuse a rename of a folder a program holds open, do not bind it. With a
// sLinkTarget, a symbolic link to it then takes sFrom's name (a folder's link when bFolder).
// Returns once the rename shows, within 20 s; false when it could not be done.
bool HostRename(const std::string& sFrom, const std::string& sTo, const std::string& sLinkTarget = std::string(),
                bool bFolder = true);

// Gives a file or folder the host's permission bits sMode (octal, "777"), as a volume that keeps
// no access rules would leave them; false when it cannot.
bool HostChmod(const std::string& sPath, const std::string& sMode);

// The host's permission bits of a file or folder, in octal as "stat -c %a" gives them ("700");
// empty when they cannot be read.
std::string HostMode(const std::string& sPath);

// Writes a file whole; returns false when it could not.
bool WriteFileBytes(const std::string& sPath, const std::string& sBytes);
// Reads a file whole; empty when it could not.
std::string ReadFileBytes(const std::string& sPath);
// The lines of a text whose every line ends in CR LF, without their ends; text after the last
// end fails the test.
std::vector<std::string> SplitCrLfLines(const std::string& sText);

// Whether p is the start of a block that the C run time's heap (malloc) holds allocated now:
// shows that a buffer handed over was freed, or that one still in use was not.
bool IsAllocatedHeapBlock(const void* p);
// Whether the C run time's heap is whole (no block header overwritten).
bool IsHeapWhole();

} // namespace testsupport
