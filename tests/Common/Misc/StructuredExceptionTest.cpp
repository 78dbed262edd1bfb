/*
 * Checks that machine faults turn into C++ exceptions where a translator is installed, and that
 * faults nobody can survive end the process with a report. The first kind runs in the test
 * process: a helper faults, the thread's translator throws, and the exception's text is compared.
 * The second kind runs in a child: the parent starts this same program with a case name, the child
 * acts the case out, and the parent reads its exit code and log. The report's first frame is then
 * matched with the function meant to fault, which is why the faulting helpers are kept from being
 * inlined.
 */
#include "Common/Misc/Win32StructuredExceptions.h"

#include "Support/StuckTestReport.h"
#include "Support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

using common::CConvertedWin32StructuredException;

namespace {

// Volatile at both levels: the pointer is loaded anew and the access through it is really made, so
// the compiler can neither reason from the null nor drop the fault.
volatile int* volatile g_pNull = nullptr;
// Read at run time, so the division by zero cannot be folded away or diagnosed in advance.
volatile int g_nZero = 0;
volatile int g_nSink = 0;

int __attribute__((noinline)) ReadThroughNull()
{
    return *g_pNull;
}

void __attribute__((noinline)) WriteThroughNull()
{
    *g_pNull = 1;
}

void __attribute__((noinline)) DivideByZero(int nValue)
{
    g_nSink = nValue / g_nZero;
}

bool EndsWith(const std::string& s, const std::string& sEnd)
{
    // The size check must come first: for an s shorter than sEnd the subtraction would wrap round
    // to a huge position.
    return s.size() >= sEnd.size() && s.compare(s.size() - sEnd.size(), sEnd.size(), sEnd) == 0;
}

TEST(StructuredExceptionTest, MachineFaultsArriveAsExceptionsRepeatedly)
{
    CStructuredExceptionTranslatorScope scope;
    // Several rounds on one thread show that a translated fault leaves it able to fault and
    // recover again.
    for (int i = 0; i < 3; ++i)
    {
        try
        {
            ReadThroughNull();
            FAIL() << "a read through null must fault";
        }
        catch (const CConvertedWin32StructuredException& e)
        {
            EXPECT_EQ(0xC0000005u, e.GetExceptionCode());
            ASSERT_NE(nullptr, e.GetExceptionPointers());
            const std::string sWhat = e.what();
            EXPECT_EQ(0u, sWhat.find("Win32 StructuredException at ")) << sWhat;
            EXPECT_TRUE(EndsWith(sWhat, " : Attempt to read from virtual address 0 without appropriate access rights."))
                << sWhat;
            // The text gives the address in decimal, the same form std::to_string yields, so the
            // record's own address can be searched for in it.
            const auto uAddress = reinterpret_cast<uintptr_t>(e.GetExceptionPointers()->ExceptionRecord->ExceptionAddress);
            EXPECT_NE(std::string::npos, sWhat.find(std::to_string(uAddress)));
        }

        try
        {
            WriteThroughNull();
            FAIL() << "a write through null must fault";
        }
        catch (const std::runtime_error& e)
        {
            // Caught here as std::runtime_error on purpose of the check: a handler that knows
            // nothing of machine faults must still receive the converted exception and its text.
            EXPECT_TRUE(EndsWith(e.what(), " : Attempt to write to virtual address 0 without appropriate access rights."))
                << e.what();
        }

        try
        {
            DivideByZero(7);
            FAIL() << "an integer division by zero must fault";
        }
        catch (const CConvertedWin32StructuredException& e)
        {
            EXPECT_EQ(0xC0000094u, e.GetExceptionCode());
            EXPECT_TRUE(EndsWith(e.what(), " : Attempt to divide an integer value by an integer divisor of zero."))
                << e.what();
        }
    }
}

TEST(StructuredExceptionTest, ScopeRestoresThePreviousTranslator)
{
    // SetSeTranslator returns the translator that was in force, so this both reads and clears the
    // slot. The thread has to start with none for the last check to mean anything.
    EXPECT_EQ(nullptr, SetSeTranslator(nullptr));
    {
        CStructuredExceptionTranslatorScope outer;
        {
            CStructuredExceptionTranslatorScope inner;
        }
        // Setting the function that should already be in force reads the slot without changing it:
        // the end of inner must have put back what outer installed.
        EXPECT_EQ(&TranslateStructuredException, SetSeTranslator(&TranslateStructuredException));
    }
    EXPECT_EQ(nullptr, SetSeTranslator(nullptr));
}

TEST(StructuredExceptionTest, EachThreadInstallsItsOwn)
{
    std::string sCaught;
    std::thread worker([&sCaught] {
        // The scope has to be made on the worker itself, as a translator serves only the thread
        // that sets it.
        CStructuredExceptionTranslatorScope scope;
        try
        {
            DivideByZero(1);
        }
        catch (const CConvertedWin32StructuredException& e)
        {
            sCaught = e.what();
        }
    });
    worker.join();
    EXPECT_TRUE(EndsWith(sCaught, "divisor of zero.")) << sCaught;
    EXPECT_EQ(nullptr, SetSeTranslator(nullptr)) << "this thread installed none";
}

// Fills an exception record by hand, so that wording can be checked for codes and addresses
// without a real fault. For an access violation uParam0 is the kind of access and uParam1 the
// address touched. The context pointer stays null, so the text has to come from the record alone.
std::string Describe(uint32_t u32Code, uintptr_t uAddress, DWORD dwParams, ULONG_PTR uParam0, ULONG_PTR uParam1)
{
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = u32Code;
    record.ExceptionAddress = reinterpret_cast<PVOID>(uAddress);
    record.NumberParameters = dwParams;
    record.ExceptionInformation[0] = uParam0;
    record.ExceptionInformation[1] = uParam1;
    EXCEPTION_POINTERS pointers = {&record, nullptr};
    return DescribeStructuredException(u32Code, &pointers);
}

TEST(DescribeStructuredExceptionTest, Sentences)
{
    // Addresses appear in decimal: 4096 is 0x1000, and further down 0x10000 reads 65536 and
    // 0xC0000000 reads 3221225472.
    EXPECT_EQ("Win32 StructuredException at 4096 : Breakpoint encountered.",
              Describe(0x80000003u, 4096, 0, 0, 0));
    EXPECT_EQ("Win32 StructuredException at 65536 : Attempt to read from virtual address 0 without appropriate "
              "access rights.",
              Describe(0xC0000005u, 0x10000, 2, 0, 0));
    // The kind of access is 8 here, not 0 as in the read above, and it gets the sentence for a
    // write.
    EXPECT_EQ("Win32 StructuredException at 1 : Attempt to write to virtual address 4294967295 without appropriate "
              "access rights.",
              Describe(0xC0000005u, 1, 2, 8, 0xFFFFFFFFu));
    // A code without a sentence of its own still gets the address, followed by UNKNOWN.
    EXPECT_EQ("Win32 StructuredException at 3221225472 : UNKNOWN", Describe(0xC0000008u, 0xC0000000u, 0, 0, 0));
    EXPECT_EQ("Win32 StructuredException at 0 : Stack overflow.", Describe(0xC00000FDu, 0, 0, 0, 0));
}

TEST(DescribeStructuredExceptionTest, MalformedRecordsAreReported)
{
    {
        // One parameter is announced instead of two. That raises an assertion, yet the sentence is
        // still built from both slots: 0 for a read and 32 for the address.
        testsupport::CExpectAssertions expect;
        EXPECT_EQ("Win32 StructuredException at 16 : Attempt to read from virtual address 32 without appropriate "
                  "access rights.",
                  Describe(0xC0000005u, 16, 1, 0, 32));
        EXPECT_EQ("pStructuredExceptionPointers->ExceptionRecord->NumberParameters == 2",
                  expect.Records().at(0).sExpression);
    }
    {
        testsupport::CExpectAssertions expect;
        // With no record at all the address falls back to 0, while the sentence comes from the
        // code passed separately.
        EXCEPTION_POINTERS empty = {nullptr, nullptr};
        const std::string sText = DescribeStructuredException(0x80000003u, &empty);
        EXPECT_EQ("Valid pStructuredExceptionPointers", expect.Records().at(0).sName);
        EXPECT_EQ("Win32 StructuredException at 0 : Breakpoint encountered.", sText);
    }
}

// Faults that cannot be survived: each in a child process, which must end at once with the
// fault's report naming the fault's own place.

// The place each report below must name as the fault's.
void __attribute__((noinline)) FaultAtTheEnd()
{
    *g_pNull = 2;
}

// Depths count up from 0, so none on the way to the overflow equals -1. Being volatile, the value
// keeps the compiler from concluding that the recursion has no end.
volatile int g_nNoDepth = -1;

// Uses up the stack: each call holds at least 512 bytes, so 1 MB, for instance, is gone within
// 2048 calls. The addition after the inner call keeps it from becoming a jump that reuses the
// frame, and the volatile array keeps the frame from being optimised away.
int __attribute__((noinline)) RecurseWithoutEnd(int nDepth)
{
    volatile char abFrame[512];
    abFrame[0] = static_cast<char>(nDepth);
    abFrame[sizeof abFrame - 1] = abFrame[0];
    if (nDepth == g_nNoDepth)
        return 0;
    return RecurseWithoutEnd(nDepth + 1) + abFrame[3];
}

// Shifts a fault to the moment of destruction. Where an object of this type is made, and whether
// before or after the translator's first use, decides at which point of a thread's or the
// process's end the fault strikes.
struct CFaultsWhenDestroyed
{
    ~CFaultsWhenDestroyed() { FaultAtTheEnd(); }
};

// The translator at work on this thread, as the client's threads use it.
void TranslateOneFault()
{
    CStructuredExceptionTranslatorScope scope;
    try
    {
        WriteThroughNull();
    }
    catch (const CConvertedWin32StructuredException&)
    {
    }
}

DWORD WINAPI ThreadThatFaultsAtItsEnd(void*)
{
    // Made before the translator's first use on the thread, so destroyed after whatever the
    // translator keeps for the thread.
    static thread_local CFaultsWhenDestroyed t_Faults;
    (void)&t_Faults;
    TranslateOneFault();
    return 0;
}

// Made after the translator's first use on the thread, so destroyed before whatever the
// translator keeps for the thread: the end must not translate the fault either.
DWORD WINAPI ThreadThatFaultsAtItsEndAfterTranslating(void*)
{
    TranslateOneFault();
    // A thread_local inside a function registers its destructor when control first passes its
    // declaration, and destructors run in reverse order. The place of this line after the call is
    // therefore what the case depends on.
    static thread_local CFaultsWhenDestroyed t_Faults;
    (void)&t_Faults;
    return 0;
}

// A report that waits for what never comes (a lock a stuck thread holds, say): longer than
// the test waits for the child.
LONG WINAPI StuckReport(EXCEPTION_POINTERS*)
{
    // The parent searches the log for this line, as proof that the report had begun before the
    // process was ended.
    testsupport::WriteErrorText("The report begins and waits.\n");
    // The event has no name and nobody sets it, so the wait lasts its full 120 s, twice what
    // RunFaultingChild allows.
    HANDLE hNever = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ::WaitForSingleObject(hNever, 120000);
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI ThreadWithATranslator(void*)
{
    // Enters and leaves a scope without any fault: the case is about what merely installing the
    // translator leaves registered.
    CStructuredExceptionTranslatorScope scope;
    return 0;
}

// Run by the exit before anything registered with atexit earlier: the exit's mark came before
// it only if the mark was registered after it.
void ProbeTheExitMark()
{
    // Before the exit's mark, SetSeTranslator hands back the translator the main thread set
    // earlier; any other answer means the mark has already been made.
    const bool bMarked = SetSeTranslator(&TranslateStructuredException) != &TranslateStructuredException;
    testsupport::WriteErrorText(bMarked ? "The exit's mark came before the probe.\n"
                                        : "The exit's mark had not come at the probe.\n");
}

DWORD WINAPI ThreadThatOverflows(void*)
{
    // The translator is in force during the overflow, yet the process is expected to end: a stack
    // overflow must not come out as an exception.
    CStructuredExceptionTranslatorScope scope;
    g_nSink = RecurseWithoutEnd(0);
    return 0;
}

// Stands in for the translator and faults itself, so a second fault arises while the first is
// being translated.
void FaultingTranslator(unsigned int, EXCEPTION_POINTERS*)
{
    FaultAtTheEnd();
}

// The child's side: acts out the case named by its first argument. An unknown or missing name
// falls through to a plain return of 0, which a parent expecting a fault sees as the wrong exit
// code.
TAVON_CHILD_PROCESS(FaultLateInLife)
{
    const std::string sCase = vecArgs.empty() ? std::string() : vecArgs[0];
    if (sCase == "thread end" || sCase == "thread end after translating" || sCase == "thread end, stuck report")
    {
        if (sCase == "thread end, stuck report")
            ::SetUnhandledExceptionFilter(&StuckReport);
        // A thread of the system's own making: its thread_local objects go in the system's
        // thread-exit callbacks, which hold the loader lock.
        HANDLE hThread = ::CreateThread(nullptr, 0,
                                        sCase == "thread end after translating" ? &ThreadThatFaultsAtItsEndAfterTranslating
                                                                                : &ThreadThatFaultsAtItsEnd,
                                        nullptr, 0, nullptr);
        ::WaitForSingleObject(hThread, 30000);
        ::CloseHandle(hThread);
    }
    else if (sCase == "many translator threads")
    {
        // This first use comes before the probe is registered. Exit handlers run in reverse order,
        // so a mark registered here runs after the probe, while one registered later by a worker
        // thread would run before it and be noticed.
        SetSeTranslator(&TranslateStructuredException);
        std::atexit(&ProbeTheExitMark);
        // A few at a time, as a busy client has them.
        for (int nRound = 0; nRound < 32; ++nRound)
        {
            // 32 rounds of 8 make 256 threads. A handle that stays null shows a thread that did
            // not start, reported below as exit code 2; one that does not end in time gives 3.
            HANDLE ahThreads[8] = {};
            for (HANDLE& hThread : ahThreads)
                hThread = ::CreateThread(nullptr, 0, &ThreadWithATranslator, nullptr, 0, nullptr);
            for (HANDLE hThread : ahThreads)
            {
                if (!hThread)
                    return 2;
                const DWORD dwWait = ::WaitForSingleObject(hThread, 30000);
                ::CloseHandle(hThread);
                if (dwWait != WAIT_OBJECT_0)
                    return 3;
            }
        }
    }
    else if (sCase == "static destructor")
    {
        // Made before the translator is first used, so it is destroyed after anything that use
        // registers for the exit.
        static CFaultsWhenDestroyed s_Faults;
        TranslateOneFault();
    }
    else if (sCase == "exit inside a translator's scope")
    {
        static CFaultsWhenDestroyed s_Faults;
        CStructuredExceptionTranslatorScope scope;
        // std::exit does not unwind the stack: the destructor of scope never runs, and the
        // translator is still installed when s_Faults is destroyed.
        std::exit(0);
    }
    else if (sCase == "fault while translating")
    {
        SetSeTranslator(&FaultingTranslator);
        // The report must name the second fault, in FaultAtTheEnd, and not this write that set the
        // translator going.
        WriteThroughNull();
    }
    else if (sCase == "stack overflow")
    {
        CStructuredExceptionTranslatorScope scope;
        g_nSink = RecurseWithoutEnd(0);
    }
    else if (sCase == "stack overflow on another thread")
    {
        HANDLE hThread = ::CreateThread(nullptr, 0, &ThreadThatOverflows, nullptr, 0, nullptr);
        ::WaitForSingleObject(hThread, 30000);
        ::CloseHandle(hThread);
    }
    return 0;
}

std::string ThisProgram()
{
    char szProgram[MAX_PATH] = {};
    ::GetModuleFileNameA(nullptr, szProgram, sizeof szProgram);
    return szProgram;
}

// What the parent learns of a child. dwExitCode is the child's own only when bEnded is true; a
// child that had to be terminated is given 98.
struct SChildEnd
{
    bool bEnded;
    DWORD dwExitCode;
    std::string sOutput;
};

// Runs the child on the case, its output kept; a child that has not ended after 60 s is ended.
SChildEnd RunFaultingChild(const std::string& sCase)
{
    // Starts out as a failure, so an early return still carries a readable reason in sOutput.
    SChildEnd end = { false, 0, "(no log file)" };
    testsupport::CTempFolder dir;
    const std::string sLog = dir / "child.log";
    // The TRUE makes the log handle inheritable. Together with the TRUE passed to CreateProcessA
    // it lets the child write to the file; either one alone would not do.
    SECURITY_ATTRIBUTES sa = { sizeof sa, nullptr, TRUE };
    HANDLE hLog = ::CreateFileA(sLog.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    if (hLog == INVALID_HANDLE_VALUE)
        return end;
    // The quotes keep the program's path and the case name, which contains spaces, one argument
    // each.
    std::string sCommandLine = "\"" + ThisProgram() + "\" --child FaultLateInLife \"" + sCase + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = hLog;
    si.hStdError = hLog;
    PROCESS_INFORMATION pi = {};
    const BOOL bStarted =
        ::CreateProcessA(nullptr, &sCommandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    ::CloseHandle(hLog);
    if (!bStarted)
    {
        end.sOutput = "(the child did not start)";
        return end;
    }
    ::CloseHandle(pi.hThread);
    // The limit lies above the child's own 30 s waits for a thread and below the 120 s of
    // StuckReport, so a stuck report that nothing cuts short shows as bEnded false.
    end.bEnded = ::WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0;
    if (!end.bEnded)
    {
        ::TerminateProcess(pi.hProcess, 98);
        ::WaitForSingleObject(pi.hProcess, 10000);
    }
    ::GetExitCodeProcess(pi.hProcess, &end.dwExitCode);
    ::CloseHandle(pi.hProcess);
    std::ifstream in(sLog, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    end.sOutput = text.str();
    return end;
}

// The offset in this program of the report's first frame (the fault's place); 0 when none.
uintptr_t FaultFrameOffset(const std::string& sOutput)
{
    std::string sName = ThisProgram();
    sName = sName.substr(sName.find_last_of('\\') + 1);
    // The dots of the program's name are escaped to match only themselves. From "#0
    // tests.exe+0x1a2b " the group takes "1a2b", which becomes 6699.
    const std::regex frame("#0 +" + std::regex_replace(sName, std::regex("\\."), "\\.") + "\\+0x([0-9a-f]+) ");
    std::smatch match;
    if (!std::regex_search(sOutput, match, frame))
        return 0;
    return static_cast<uintptr_t>(std::strtoull(match[1].str().c_str(), nullptr, 16));
}

// Parent and child may be loaded at different addresses, but a function keeps its distance from
// the module's base, so offsets can be compared between the two processes.
uintptr_t OffsetOf(const void* pFunction)
{
    return reinterpret_cast<uintptr_t>(pFunction) - reinterpret_cast<uintptr_t>(::GetModuleHandleA(nullptr));
}

// The child ends, within the bound, of the fault with the fault's report, whose first frame
// lies in the function given (a frame elsewhere would be a call into freed memory, say).
void ExpectEndWithReport(const std::string& sCase, DWORD dwCode, const void* pFunction, uintptr_t uSpan)
{
    SCOPED_TRACE(sCase);
    const SChildEnd end = RunFaultingChild(sCase);
    // A failed ASSERT leaves only this helper; a caller's loop goes on with its next case.
    ASSERT_TRUE(end.bEnded) << "the child did not end within 60 s\n" << end.sOutput;
    EXPECT_EQ(dwCode, end.dwExitCode) << end.sOutput;
    char szReport[96] = {};
    std::snprintf(szReport, sizeof szReport, "The test program ends on an unhandled exception 0x%08lx",
                  static_cast<unsigned long>(dwCode));
    EXPECT_NE(std::string::npos, end.sOutput.find(szReport)) << end.sOutput;
    const uintptr_t uFault = FaultFrameOffset(end.sOutput);
    const uintptr_t uFunction = OffsetOf(pFunction);
    // The lower bound is tested first because the unsigned subtraction would wrap for a fault
    // before the function. With a span of 0x20 the fault must lie in the function's first 32
    // bytes; a report without a matching frame gives 0 and fails here.
    EXPECT_TRUE(uFault >= uFunction && uFault - uFunction < uSpan)
        << "the fault at +0x" << std::hex << uFault << ", not in the function at +0x" << uFunction << "\n"
        << end.sOutput;
}

TEST(StructuredExceptionTest, AFaultInAThreadsEndEndsTheProcessWithItsReport)
{
    for (const char* szCase : { "thread end", "thread end after translating" })
        ExpectEndWithReport(szCase, EXCEPTION_ACCESS_VIOLATION, reinterpret_cast<const void*>(&FaultAtTheEnd), 0x20);
}

// No thread can start while the faulting thread holds the loader lock in its end: the bound
// on the report must not need one.
TEST(StructuredExceptionTest, AFaultInAThreadsEndEndsTheProcessWithinTheBoundWhenItsReportIsStuck)
{
    const SChildEnd end = RunFaultingChild("thread end, stuck report");
    ASSERT_TRUE(end.bEnded) << "the child did not end within 60 s\n" << end.sOutput;
    // The exit code must still be that of the fault, although its report never finished.
    EXPECT_EQ(static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), end.dwExitCode) << end.sOutput;
    EXPECT_NE(std::string::npos, end.sOutput.find("The report begins and waits.\n")) << end.sOutput;
    EXPECT_NE(std::string::npos,
              end.sOutput.find("The report of a fault did not end in time; the process ends here.\n"))
        << end.sOutput;
}

// Every thread of a client installs the translator: what the process keeps for its exit must
// not grow with them.
TEST(StructuredExceptionTest, ManyTranslatorThreadsRegisterNothingMoreForTheExit)
{
    const SChildEnd end = RunFaultingChild("many translator threads");
    ASSERT_TRUE(end.bEnded) << "the child did not end within 60 s\n" << end.sOutput;
    // Zero also rules out the child's own codes 2 and 3, so the probe's line below speaks for a
    // run in which all threads started and ended.
    EXPECT_EQ(0u, end.dwExitCode) << end.sOutput;
    EXPECT_NE(std::string::npos, end.sOutput.find("The exit's mark had not come at the probe.\n")) << end.sOutput;
}

TEST(StructuredExceptionTest, AFaultAtTheProcessExitEndsItWithItsReport)
{
    // Both cases fault in a static object's destructor: once after the translator's scope is over,
    // once with it still open.
    for (const char* szCase : { "static destructor", "exit inside a translator's scope" })
        ExpectEndWithReport(szCase, EXCEPTION_ACCESS_VIOLATION, reinterpret_cast<const void*>(&FaultAtTheEnd), 0x20);
}

TEST(StructuredExceptionTest, AFaultWhileTranslatingEndsTheProcessWithItsReport)
{
    ExpectEndWithReport("fault while translating", EXCEPTION_ACCESS_VIOLATION,
                        reinterpret_cast<const void*>(&FaultAtTheEnd), 0x20);
}

TEST(StructuredExceptionTest, AStackOverflowEndsTheProcessWithItsReport)
{
    // The overflow strikes at whichever instruction first touches stack that is not there, so the
    // span is wider than for the single write in FaultAtTheEnd.
    for (const char* szCase : { "stack overflow", "stack overflow on another thread" })
        ExpectEndWithReport(szCase, EXCEPTION_STACK_OVERFLOW, reinterpret_cast<const void*>(&RecurseWithoutEnd), 0x80);
}

} // namespace
