#include "Common/Misc/Win32StructuredExceptions.h"

#include "Common/Misc/Assert.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>

namespace {

// What the fault handler leaves for the thrower on the faulting thread. The record and
// context are copied because the system's own copies are gone once the handler returns.
// Allocated from the process heap, never through operator new: its life is the thread's, up
// to the thread's end, whatever a program does with the C++ allocator.
struct SThreadTranslation
{
    SeTranslatorFunction pfnTranslator;
    // Set from the handler's redirection until the exception leaves the thrower.
    bool bTranslating;
    EXCEPTION_RECORD Record;
    CONTEXT Context;
    EXCEPTION_POINTERS Pointers;
};

// The handler may run while the faulting code holds the heap lock, so it reaches the
// thread's state through a plain TLS slot, which never allocates. The slot holds null (no
// translator ever installed on the thread), the thread's state, or s_cThreadEnding once the
// thread is in its end: the state is freed only after the slot has been set to that.
std::atomic<DWORD> s_dwTlsIndex{ TLS_OUT_OF_INDEXES };
char s_cThreadEnding = 0;
ULONG_PTR s_uImageBegin = 0;
ULONG_PTR s_uImageEnd = 0;
std::once_flag s_HandlerInstalled;
// Where the exit's mark stands: not registered, registered before any translator, or at or
// after the process's first.
enum : int
{
    eExitMarkNone,
    eExitMarkBeforeTranslators,
    eExitMarkWithTranslators
};
std::atomic<int> s_nExitMark{ eExitMarkNone };

// The thread that ends the process with a report; 0 while none does.
volatile LONG s_lEndingThread = 0;

// Where the report of a fault runs: the faulting thread's own stack may be all but used up.
const size_t cuReportStackBytes = 256 * 1024;
alignas(16) unsigned char s_abReportStack[cuReportStackBytes];

// The report must end: should it get stuck on a lock that another thread holds, this ends the
// process anyway.
const DWORD cdwReportBoundMs = 20000;

// The thread that bounds a report is started with the handler and waits to be armed: no thread
// can start at the fault when the faulting thread holds the loader lock (a fault in a thread's
// end, where the system's thread-exit callbacks run), and the report may wait for what that
// thread holds. The exit's mark ends it, so that it does not outlive the program's own end; a
// fault after that bounds its report with a thread started then, as a thread that has begun
// exit() holds no loader lock.
enum : LONG
{
    eBoundNotStarted,
    eBoundWatching,
    eBoundArmed,
    eBoundEnded
};
volatile LONG s_lBoundState = eBoundNotStarted;
volatile LONG s_lBoundCode = 0;
// Set once the bound is armed or ended; never closed, as the bound's thread may still wait on it.
HANDLE s_hBoundWake = nullptr;
HANDLE s_hBoundStarted = nullptr;
HANDLE s_hBoundThread = nullptr;
const DWORD cdwBoundStartMs = 10000;
const DWORD cdwBoundEndMs = 5000;

bool IsFaultCode(DWORD dwCode)
{
    const DWORD dwSeverity = dwCode & 0xF0000000u;
    return dwSeverity == 0xC0000000u || dwCode == EXCEPTION_DATATYPE_MISALIGNMENT;
}

bool IsTranslatedCode(DWORD dwCode)
{
    const DWORD dwSeverity = dwCode & 0xF0000000u;
    if (dwSeverity != 0xC0000000u && dwSeverity != 0x80000000u)
        return false;
    // Without stack there is nowhere to run the thrower.
    return dwCode != EXCEPTION_STACK_OVERFLOW;
}

bool IsInProgramImage(ULONG_PTR uAddress)
{
    return uAddress >= s_uImageBegin && uAddress < s_uImageEnd;
}

SThreadTranslation* StateOf(void* pSlot)
{
    return pSlot == &s_cThreadEnding ? nullptr : static_cast<SThreadTranslation*>(pSlot);
}

void EndAStuckReport(DWORD dwCode)
{
    ::Sleep(cdwReportBoundMs);
    static const char s_szText[] = "The report of a fault did not end in time; the process ends here.\n";
    DWORD dwWritten = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), s_szText, sizeof s_szText - 1, &dwWritten, nullptr);
    ::TerminateProcess(::GetCurrentProcess(), dwCode);
}

DWORD WINAPI BoundAReportFromNow(void* pCode)
{
    EndAStuckReport(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(pCode)));
    return 0;
}

DWORD WINAPI WatchForAReport(void*)
{
    ::InterlockedCompareExchange(&s_lBoundState, eBoundWatching, eBoundNotStarted);
    ::SetEvent(s_hBoundStarted);
    // Ended by a fault's report, by the exit's mark or with the process, whichever comes first.
    ::WaitForSingleObject(s_hBoundWake, INFINITE);
    if (::InterlockedCompareExchange(&s_lBoundState, eBoundArmed, eBoundArmed) == eBoundArmed)
        EndAStuckReport(static_cast<DWORD>(s_lBoundCode));
    return 0;
}

void StartTheBound()
{
    s_hBoundWake = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    s_hBoundStarted = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (!s_hBoundWake || !s_hBoundStarted)
        return;
    s_hBoundThread = ::CreateThread(nullptr, 64 * 1024, &WatchForAReport, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                    nullptr);
    // Once it runs, it needs nothing more to end the process; until then a fault in a thread's
    // end would find it waiting for the loader lock.
    if (s_hBoundThread)
        ::WaitForSingleObject(s_hBoundStarted, cdwBoundStartMs);
}

void EndTheBound()
{
    LONG lWas = ::InterlockedCompareExchange(&s_lBoundState, eBoundEnded, eBoundWatching);
    if (lWas == eBoundNotStarted)
        lWas = ::InterlockedCompareExchange(&s_lBoundState, eBoundEnded, eBoundNotStarted);
    if (lWas != eBoundWatching && lWas != eBoundNotStarted)
        return;
    ::SetEvent(s_hBoundWake);
    if (s_hBoundThread)
        ::WaitForSingleObject(s_hBoundThread, cdwBoundEndMs);
}

// Runs on the report's own stack, with nothing of the faulting code above it.
void ReportAndEnd(EXCEPTION_POINTERS* pInfo)
{
    const DWORD dwCode = pInfo->ExceptionRecord->ExceptionCode;
    s_lBoundCode = static_cast<LONG>(dwCode);
    if (::InterlockedCompareExchange(&s_lBoundState, eBoundArmed, eBoundWatching) == eBoundWatching)
        ::SetEvent(s_hBoundWake);
    else if (HANDLE hBound = ::CreateThread(nullptr, 64 * 1024, &BoundAReportFromNow,
                                            reinterpret_cast<void*>(static_cast<ULONG_PTR>(dwCode)),
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr))
        ::CloseHandle(hBound);
    ::UnhandledExceptionFilter(pInfo);
    ::TerminateProcess(::GetCurrentProcess(), dwCode);
}

} // namespace

// Calls pfnCall(pArgument) with the stack pointer at pStackTop; never returns.
extern "C" [[noreturn]] void TavonCallOnStack(void* pArgument, void (*pfnCall)(EXCEPTION_POINTERS*), void* pStackTop);
#ifdef _WIN64
asm(".text\n"
    ".globl TavonCallOnStack\n"
    ".def TavonCallOnStack; .scl 2; .type 32; .endef\n"
    "TavonCallOnStack:\n"
    "    movq %r8, %rsp\n"
    "    subq $32, %rsp\n"
    "    call *%rdx\n"
    "    ud2\n");
#else
asm(".text\n"
    ".globl _TavonCallOnStack\n"
    ".def _TavonCallOnStack; .scl 2; .type 32; .endef\n"
    "_TavonCallOnStack:\n"
    "    movl 4(%esp), %eax\n"
    "    movl 8(%esp), %ecx\n"
    "    movl 12(%esp), %esp\n"
    "    subl $12, %esp\n"
    "    pushl %eax\n"
    "    call *%ecx\n"
    "    ud2\n");
#endif

namespace {

// Ends the process after its report, which runs on the stack set aside for it.
void EndProcessWithReport(EXCEPTION_POINTERS* pInfo)
{
    const LONG lSelf = static_cast<LONG>(::GetCurrentThreadId());
    const LONG lPrevious = ::InterlockedCompareExchange(&s_lEndingThread, lSelf, 0);
    if (lPrevious != 0)
    {
        // A fault inside the report itself ends the process at once; a fault of another thread
        // meanwhile waits for the report that runs.
        if (lPrevious != lSelf)
            ::Sleep(cdwReportBoundMs + 10000);
        ::TerminateProcess(::GetCurrentProcess(), pInfo->ExceptionRecord->ExceptionCode);
        return;
    }
    // The stack's limits as the system sees them follow, so that a fault inside the report is
    // dispatched on this stack, not taken for a wild stack pointer.
    NT_TIB* pTib = nullptr;
#ifdef _WIN64
    asm("movq %%gs:0x30, %0" : "=r"(pTib));
#else
    asm("movl %%fs:0x18, %0" : "=r"(pTib));
#endif
    pTib->StackLimit = s_abReportStack;
    pTib->StackBase = s_abReportStack + cuReportStackBytes;
    TavonCallOnStack(pInfo, &ReportAndEnd, s_abReportStack + cuReportStackBytes - 64);
}

} // namespace

extern "C" [[noreturn]] void __attribute__((noinline, used)) TavonThrowTranslatedException()
{
    SThreadTranslation* pState = StateOf(TlsGetValue(s_dwTlsIndex.load()));
    // The translation ends once its exception leaves this frame: a fault from here to there is
    // not translated again.
    struct SEndOfTranslation
    {
        SThreadTranslation* pState;
        ~SEndOfTranslation() { pState->bTranslating = false; }
    } end = { pState };
    pState->pfnTranslator(pState->Record.ExceptionCode, &pState->Pointers);
    // A translator that returns leaves no way back into the faulting code.
    abort();
}

#ifdef _WIN64
// The x64 calling convention wants the stack 16-byte aligned at every call, but a fault can
// happen at any alignment. This stub realigns it; its frame pointer lets the unwinder step
// back over it to the faulting function.
extern "C" void TavonThrowTranslatedStub();
asm(".text\n"
    ".globl TavonThrowTranslatedStub\n"
    ".def TavonThrowTranslatedStub; .scl 2; .type 32; .endef\n"
    ".seh_proc TavonThrowTranslatedStub\n"
    "TavonThrowTranslatedStub:\n"
    "    pushq %rbp\n"
    "    .seh_pushreg %rbp\n"
    "    movq %rsp, %rbp\n"
    "    .seh_setframe %rbp, 0\n"
    "    .seh_endprologue\n"
    "    andq $-16, %rsp\n"
    "    subq $32, %rsp\n"
    "    call TavonThrowTranslatedException\n"
    "    nop\n"
    "    .seh_endproc\n");
#endif

namespace {

LONG CALLBACK TranslatingHandler(EXCEPTION_POINTERS* pInfo)
{
    const DWORD dwCode = pInfo->ExceptionRecord->ExceptionCode;
    // First of all, while the overflowed stack still has room for the call.
    if (dwCode == EXCEPTION_STACK_OVERFLOW)
    {
        EndProcessWithReport(pInfo);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (!IsFaultCode(dwCode))
        return EXCEPTION_CONTINUE_SEARCH;
    const DWORD dwLastError = ::GetLastError();
    void* pSlot = TlsGetValue(s_dwTlsIndex.load());
    SThreadTranslation* pState = StateOf(pSlot);
    if (pSlot == &s_cThreadEnding || (pState != nullptr && pState->bTranslating))
    {
        EndProcessWithReport(pInfo);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (pState == nullptr || pState->pfnTranslator == nullptr || !IsTranslatedCode(dwCode) ||
        !IsInProgramImage(reinterpret_cast<ULONG_PTR>(pInfo->ExceptionRecord->ExceptionAddress)))
    {
        ::SetLastError(dwLastError);
        return EXCEPTION_CONTINUE_SEARCH;
    }

    pState->bTranslating = true;
    pState->Record = *pInfo->ExceptionRecord;
    pState->Record.ExceptionRecord = nullptr;
    pState->Context = *pInfo->ContextRecord;
    pState->Pointers.ExceptionRecord = &pState->Record;
    pState->Pointers.ContextRecord = &pState->Context;

    // Resume as if the faulting instruction had called the thrower: the unwinder then finds
    // the faulting instruction's own handlers (code is built with -fnon-call-exceptions).
    CONTEXT* pContext = pInfo->ContextRecord;
#ifdef _WIN64
    pContext->Rsp -= sizeof(DWORD64);
    *reinterpret_cast<DWORD64*>(pContext->Rsp) = pContext->Rip + 1;
    pContext->Rip = reinterpret_cast<DWORD64>(&TavonThrowTranslatedStub);
#else
    pContext->Esp -= sizeof(DWORD);
    *reinterpret_cast<DWORD*>(pContext->Esp) = pContext->Eip + 1;
    pContext->Eip = reinterpret_cast<DWORD>(&TavonThrowTranslatedException);
#endif
    ::SetLastError(dwLastError);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// From here on the calling thread's faults are not translated, and its state is gone.
void MarkThisThreadEnding()
{
    const DWORD dwIndex = s_dwTlsIndex.load();
    if (dwIndex == TLS_OUT_OF_INDEXES)
        return;
    SThreadTranslation* pState = StateOf(TlsGetValue(dwIndex));
    TlsSetValue(dwIndex, &s_cThreadEnding);
    if (pState != nullptr)
        ::HeapFree(::GetProcessHeap(), 0, pState);
}

// Runs on every thread as it ends, before the C run time's own thread-exit callbacks (which
// destroy thread_local objects).
void NTAPI NoteThreadEnd(PVOID, DWORD dwReason, PVOID)
{
    if (dwReason == DLL_THREAD_DETACH)
        MarkThisThreadEnding();
}

// The thread that has begun the process's exit() is in its end too. Registered with atexit at
// the install and again at the process's first translator when the install came before it: the
// destructors of statics made later than that still run before it. Never more, whatever the
// number of threads: the C run time keeps each registration to the process's end.
void NoteProcessExit()
{
    MarkThisThreadEnding();
}

// The first registration, run last: the bound's thread watches up to there.
void NoteProcessExitAndEndTheBound()
{
    MarkThisThreadEnding();
    EndTheBound();
}

void RegisterExitMark(bool bWithATranslator)
{
    const int nWanted = bWithATranslator ? eExitMarkWithTranslators : eExitMarkBeforeTranslators;
    int nNow = s_nExitMark.load();
    while (nNow < nWanted)
        if (s_nExitMark.compare_exchange_weak(nNow, nWanted))
        {
            std::atexit(nNow == eExitMarkNone ? &NoteProcessExitAndEndTheBound : &NoteProcessExit);
            return;
        }
}

void InstallHandler()
{
    const DWORD dwIndex = TlsAlloc();
    if (dwIndex == TLS_OUT_OF_INDEXES)
        return;
    const HMODULE hModule = GetModuleHandleA(nullptr);
    const BYTE* pBase = reinterpret_cast<const BYTE*>(hModule);
    const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    const IMAGE_NT_HEADERS* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    s_uImageBegin = reinterpret_cast<ULONG_PTR>(pBase);
    s_uImageEnd = s_uImageBegin + pNt->OptionalHeader.SizeOfImage;
    s_dwTlsIndex.store(dwIndex);
    StartTheBound();
    AddVectoredExceptionHandler(1, &TranslatingHandler);
}

const char* SentenceForCode(uint32_t u32Code)
{
    switch (u32Code)
    {
    case 0x80000002u:
        return "Attempt to read or write data that is misaligned on hardware that does not provide alignment. "
               "For example, 16-bit values must be aligned on 2-byte boundaries; 32-bit values on 4-byte "
               "boundaries, and so on.";
    case 0x80000003u: return "Breakpoint encountered.";
    case 0x80000004u:
        return "A trace trap or other single-instruction mechanism signaled that one instruction has been executed.";
    case 0xC0000006u:
        return "Attempt to access a page that was not present, and the system was unable to load the page. "
               "For example, this exception might occur if a network connection is lost while running a "
               "program over the network.";
    case 0xC000001Du: return "Attempt to execute an invalid instruction.";
    case 0xC0000025u: return "Attempt to continue execution after a noncontinuable exception occurred.";
    case 0xC0000026u:
        return "An exception handler returned an invalid disposition to the exception dispatcher. Programmers "
               "using a high-level language such as C should never encounter this exception.";
    case 0xC000008Cu:
        return "Attempt to access an array element that is out of bounds and the underlying hardware supports "
               "bounds checking.";
    case 0xC000008Du:
        return "One of the operands in a floating-point operation is denormal (too small to represent as a "
               "standard floating-point value).";
    case 0xC000008Eu: return "Attempt to divide a floating-point value by a floating-point divisor of zero.";
    case 0xC000008Fu:
        return "Result of a floating-point operation cannot be represented exactly as a decimal fraction.";
    case 0xC0000090u: return "Unspecified floating-point exception.";
    case 0xC0000091u:
        return "Exponent of a floating-point operation is greater than the magnitude allowed by the "
               "corresponding type.";
    case 0xC0000092u: return "Stack overflowed or underflowed as the result of a floating-point operation.";
    case 0xC0000093u:
        return "Exponent of a floating-point operation is less than the magnitude allowed by the corresponding type.";
    case 0xC0000094u: return "Attempt to divide an integer value by an integer divisor of zero.";
    case 0xC0000095u:
        return "Result of an integer operation caused a carry out of the most significant bit of the result.";
    case 0xC0000096u:
        return "Attempt to execute an instruction whose operation is not allowed in the current machine mode.";
    case 0xC00000FDu: return "Stack overflow.";
    default: return "UNKNOWN";
    }
}

std::string UnsignedDecimal(ULONG_PTR uValue)
{
    return std::to_string(static_cast<unsigned long long>(uValue));
}

} // namespace

// The image's thread-exit callbacks run in the order of these sections' names; the C run
// time's come later.
namespace {
__attribute__((section(".CRT$XLB"), used)) PIMAGE_TLS_CALLBACK s_pfnNoteThreadEnd = &NoteThreadEnd;
} // namespace

SeTranslatorFunction SetSeTranslator(SeTranslatorFunction pfnTranslator)
{
    std::call_once(s_HandlerInstalled, &InstallHandler);
    const DWORD dwIndex = s_dwTlsIndex.load();
    if (dwIndex == TLS_OUT_OF_INDEXES)
        return nullptr;
    // The C run time's exit() runs what was registered last first: registered at the first
    // translator, the mark comes before the destructors of the statics made before it.
    RegisterExitMark(pfnTranslator != nullptr);
    void* pSlot = TlsGetValue(dwIndex);
    // A thread in its end translates nothing any more.
    if (pSlot == &s_cThreadEnding)
        return nullptr;
    SThreadTranslation* pState = static_cast<SThreadTranslation*>(pSlot);
    if (pState == nullptr)
    {
        if (pfnTranslator == nullptr)
            return nullptr;
        pState = static_cast<SThreadTranslation*>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *pState));
        if (pState == nullptr)
            throw std::bad_alloc();
        TlsSetValue(dwIndex, pState);
    }
    const SeTranslatorFunction pfnPrevious = pState->pfnTranslator;
    pState->pfnTranslator = pfnTranslator;
    return pfnPrevious;
}

void TranslateStructuredException(unsigned int uCode, EXCEPTION_POINTERS* pStructuredExceptionPointers)
{
    throw common::CConvertedWin32StructuredException(uCode, pStructuredExceptionPointers);
}

std::string DescribeStructuredException(uint32_t u32Code, EXCEPTION_POINTERS* pStructuredExceptionPointers)
{
    ASSERT_PRE_CONDITION("Valid pStructuredExceptionPointers",
                         pStructuredExceptionPointers && pStructuredExceptionPointers->ExceptionRecord);
    std::string sText = "Win32 StructuredException at ";
    const EXCEPTION_RECORD* pRecord =
        pStructuredExceptionPointers ? pStructuredExceptionPointers->ExceptionRecord : nullptr;
    sText += UnsignedDecimal(pRecord ? reinterpret_cast<ULONG_PTR>(pRecord->ExceptionAddress) : 0);
    sText += " : ";
    if (u32Code == EXCEPTION_ACCESS_VIOLATION)
    {
        if (pRecord != nullptr)
            DEBUG_ASSERT(pStructuredExceptionPointers->ExceptionRecord->NumberParameters == 2);
        const ULONG_PTR uKind = pRecord ? pRecord->ExceptionInformation[0] : 0;
        const ULONG_PTR uAddress = pRecord ? pRecord->ExceptionInformation[1] : 0;
        sText += "Attempt to ";
        sText += uKind != 0 ? "write to" : "read from";
        sText += " virtual address " + UnsignedDecimal(uAddress) + " without appropriate access rights.";
    }
    else
    {
        sText += SentenceForCode(u32Code);
    }
    return sText;
}

namespace common {

CConvertedWin32StructuredException::CConvertedWin32StructuredException(uint32_t u32Code,
                                                                       EXCEPTION_POINTERS* pExceptionPointers)
    : std::runtime_error(DescribeStructuredException(u32Code, pExceptionPointers).substr(0, 255)),
      m_u32ExceptionCode(u32Code)
{
    if (pExceptionPointers == nullptr || pExceptionPointers->ExceptionRecord == nullptr)
        return;
    m_pFault = std::make_shared<SFault>();
    m_pFault->Record = *pExceptionPointers->ExceptionRecord;
    m_pFault->Record.ExceptionRecord = nullptr;
    m_pFault->Pointers.ExceptionRecord = &m_pFault->Record;
    if (pExceptionPointers->ContextRecord != nullptr)
    {
        m_pFault->Context = *pExceptionPointers->ContextRecord;
        m_pFault->Pointers.ContextRecord = &m_pFault->Context;
    }
}

} // namespace common
