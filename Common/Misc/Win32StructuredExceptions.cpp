#include "Common/Misc/Win32StructuredExceptions.h"

#include "Common/Misc/Assert.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

// What the fault handler leaves for the thrower on the faulting thread. The record and
// context are copied because the system's own copies are gone once the handler returns.
struct SThreadTranslation
{
    SeTranslatorFunction pfnTranslator = nullptr;
    EXCEPTION_RECORD Record;
    CONTEXT Context;
    EXCEPTION_POINTERS Pointers;
};

// The handler may run while the faulting code holds the heap lock, so it reaches the
// thread's state through a plain TLS slot, which never allocates.
DWORD s_dwTlsIndex = TLS_OUT_OF_INDEXES;
ULONG_PTR s_uImageBegin = 0;
ULONG_PTR s_uImageEnd = 0;
std::once_flag s_HandlerInstalled;

thread_local std::unique_ptr<SThreadTranslation> t_pTranslation;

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

} // namespace

extern "C" [[noreturn]] void __attribute__((noinline, used)) TavonThrowTranslatedException()
{
    SThreadTranslation* pState = static_cast<SThreadTranslation*>(TlsGetValue(s_dwTlsIndex));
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
    SThreadTranslation* pState = static_cast<SThreadTranslation*>(TlsGetValue(s_dwTlsIndex));
    if (pState == nullptr || pState->pfnTranslator == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    const DWORD dwCode = pInfo->ExceptionRecord->ExceptionCode;
    if (!IsTranslatedCode(dwCode) || !IsInProgramImage(reinterpret_cast<ULONG_PTR>(pInfo->ExceptionRecord->ExceptionAddress)))
        return EXCEPTION_CONTINUE_SEARCH;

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
    return EXCEPTION_CONTINUE_EXECUTION;
}

void InstallHandler()
{
    s_dwTlsIndex = TlsAlloc();
    const HMODULE hModule = GetModuleHandleA(nullptr);
    const BYTE* pBase = reinterpret_cast<const BYTE*>(hModule);
    const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    const IMAGE_NT_HEADERS* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
    s_uImageBegin = reinterpret_cast<ULONG_PTR>(pBase);
    s_uImageEnd = s_uImageBegin + pNt->OptionalHeader.SizeOfImage;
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

SeTranslatorFunction SetSeTranslator(SeTranslatorFunction pfnTranslator)
{
    std::call_once(s_HandlerInstalled, &InstallHandler);
    if (!t_pTranslation)
    {
        if (pfnTranslator == nullptr)
            return nullptr;
        t_pTranslation.reset(new SThreadTranslation);
        TlsSetValue(s_dwTlsIndex, t_pTranslation.get());
    }
    const SeTranslatorFunction pfnPrevious = t_pTranslation->pfnTranslator;
    t_pTranslation->pfnTranslator = pfnTranslator;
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
      m_u32ExceptionCode(u32Code),
      m_pExceptionPointers(pExceptionPointers)
{
}

} // namespace common
