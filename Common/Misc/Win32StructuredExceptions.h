// Machine faults (access violations, divisions by zero...) as ordinary C++ exceptions.
//
// A thread that installs TranslateStructuredException as its translator gets every fault
// raised in the program's own code as a common::CConvertedWin32StructuredException. The
// setting is per thread; CStructuredExceptionTranslatorScope installs it for a scope and
// puts the previous translator back when the scope is left.
//
// Faults raised inside system DLLs (the C run time's memcpy, for example) cannot be unwound
// from and are left to the system.
#pragma once

#include <windows.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace common {

class CConvertedWin32StructuredException : public std::runtime_error
{
public:
    CConvertedWin32StructuredException(uint32_t u32Code, EXCEPTION_POINTERS* pExceptionPointers);

    uint32_t GetExceptionCode() const { return m_u32ExceptionCode; }
    EXCEPTION_POINTERS* GetExceptionPointers() const { return m_pExceptionPointers; }

private:
    uint32_t m_u32ExceptionCode;
    EXCEPTION_POINTERS* m_pExceptionPointers;   // not owned: the faulting thread's copy
};

} // namespace common

typedef void (*SeTranslatorFunction)(unsigned int uCode, EXCEPTION_POINTERS* pExceptionPointers);

// Sets the calling thread's translator and returns the previous one (null: none).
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
