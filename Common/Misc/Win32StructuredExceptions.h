// Machine faults (access violations, divisions by zero...) as ordinary C++ exceptions, and an
// end with a report for the faults that cannot be survived.
//
// A thread that installs TranslateStructuredException as its translator gets every fault
// raised in the program's own code as a common::CConvertedWin32StructuredException. The
// setting is per thread; CStructuredExceptionTranslatorScope installs it for a scope and
// puts the previous translator back when the scope is left.
//
// Faults raised inside system DLLs (the C run time's memcpy, for example) cannot be unwound
// from and are left to the system, as is every fault of a thread with no translator installed.
//
// Once SetSeTranslator has been called anywhere in the process, these faults are never
// translated: they end the process at once, after its unhandled-exception report (the filter
// given to SetUnhandledExceptionFilter) has run on the faulting thread:
// - a fault in a thread's end (the destructors of its thread_local objects, run from the
//   system's thread-exit callbacks), where the system would swallow it and leave the C run
//   time's locks held, so that the process could never end; and a fault on the thread that
//   has begun the process's exit() (from the point where exit() comes to the destructors of
//   the statics made before the process's first translator, or before the first call where
//   none is ever installed);
// - a fault while the thread is still turning the previous one into an exception;
// - a stack overflow, on any thread: its report runs on a stack set aside for it. (Wine kills
//   a thread outright, with no report, when the overflow leaves too little stack even to
//   deliver it; nothing in the process can see that one.)
//
// A report that does not end within its bound (it waits for a lock another thread holds, say)
// is cut short and the process ends all the same, in a thread's end too.
//
// Threads: each thread touches only its own translation state; the state is freed at the
// thread's end, after the thread has been marked as ending. The stack set aside for reports
// is used by the one thread that ends the process. A thread of this unit's own, started at the
// first call of SetSeTranslator, waits to bound a report (it touches only the bound's state)
// and ends at the exit's mark.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace common {

class CConvertedWin32StructuredException : public std::runtime_error
{
public:
    CConvertedWin32StructuredException(uint32_t u32Code, EXCEPTION_POINTERS* pExceptionPointers);

    uint32_t GetExceptionCode() const { return m_u32ExceptionCode; }
    // The exception's own copy of the fault's record and registers (null when it was made
    // without a record).
    EXCEPTION_POINTERS* GetExceptionPointers() const { return m_pFault ? &m_pFault->Pointers : nullptr; }

private:
    struct SFault
    {
        EXCEPTION_RECORD Record;
        CONTEXT Context;
        EXCEPTION_POINTERS Pointers;
    };

    uint32_t m_u32ExceptionCode;
    std::shared_ptr<SFault> m_pFault;
};

} // namespace common

typedef void (*SeTranslatorFunction)(unsigned int uCode, EXCEPTION_POINTERS* pExceptionPointers);

// Sets the calling thread's translator and returns the previous one (null: none). The first
// call in the process, even with null, makes the faults above end the process.
SeTranslatorFunction SetSeTranslator(SeTranslatorFunction pfnTranslator);

// The translator: throws common::CConvertedWin32StructuredException.
void TranslateStructuredException(unsigned int uCode, EXCEPTION_POINTERS* pStructuredExceptionPointers);

std::string DescribeStructuredException(uint32_t u32Code, EXCEPTION_POINTERS* pStructuredExceptionPointers);

class CStructuredExceptionTranslatorScope
{
public:
    CStructuredExceptionTranslatorScope() : m_pfnPrevious(SetSeTranslator(&TranslateStructuredException)) {}
    ~CStructuredExceptionTranslatorScope()
    {
        try
        {
            SetSeTranslator(m_pfnPrevious);
        }
        catch (...)
        {
        }
    }

private:
    CStructuredExceptionTranslatorScope(const CStructuredExceptionTranslatorScope&) = delete;
    CStructuredExceptionTranslatorScope& operator=(const CStructuredExceptionTranslatorScope&) = delete;

    SeTranslatorFunction m_pfnPrevious;
};
