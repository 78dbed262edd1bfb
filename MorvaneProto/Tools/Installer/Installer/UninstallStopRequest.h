// How the uninstaller asks the client's "/uninstall" to stop once its time is up: through an
// event of the uninstaller's own that has no name, which the client's process inherits at its
// start, alone of the uninstaller's handles, and whose value its environment variable
// cszStopHandleVariable holds in decimal. No other process can make that event first, open it
// or set it: a name would let any process on the desktop stop every uninstall. Both programs
// build this from this header alone; the start itself is SetupProcesses.h's.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <string>

namespace Zarn {
namespace UninstallStopRequest {

const char* const cszStopHandleVariable = "TAVON_UNINSTALL_STOP";

// The uninstaller's side: a clear manual-reset event that a child can inherit; null when it
// cannot be made.
inline HANDLE Make()
{
    SECURITY_ATTRIBUTES sa = {};
    sa.nLength = sizeof sa;
    sa.bInheritHandle = TRUE;
    return ::CreateEventA(&sa, TRUE, FALSE, nullptr);
}

// The handle's value as the variable holds it.
inline std::string Format(HANDLE hStop)
{
    return std::to_string(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hStop)));
}

// Whether the handle is one of this process's events.
inline bool IsEvent(HANDLE hHandle)
{
    typedef NTSTATUS(NTAPI * TQueryObject)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);
    const HMODULE hNtdll = ::GetModuleHandleA("ntdll.dll");
    const TQueryObject fnQueryObject =
        hNtdll ? reinterpret_cast<TQueryObject>(reinterpret_cast<void*>(::GetProcAddress(hNtdll, "NtQueryObject")))
               : nullptr;
    if (!fnQueryObject)
        return false;
    // The type's name follows its counted string in the same buffer.
    union
    {
        PUBLIC_OBJECT_TYPE_INFORMATION info;
        unsigned char aBytes[512];
    } type = {};
    ULONG uLength = 0;
    if (fnQueryObject(hHandle, ObjectTypeInformation, &type, sizeof type, &uLength) != 0)
        return false;
    const UNICODE_STRING& name = type.info.TypeName;
    return name.Buffer && name.Length == 5 * sizeof(WCHAR) && std::wstring(name.Buffer, 5) == L"Event";
}

// The client's side: a handle of its own to the event its variable names, which it closes; null
// when it was started without one, or the variable names no event. The variable goes, so that
// nothing the client starts takes it for its own.
inline HANDLE Take()
{
    char szValue[32] = "";
    const DWORD dwLength = ::GetEnvironmentVariableA(cszStopHandleVariable, szValue, sizeof szValue);
    ::SetEnvironmentVariableA(cszStopHandleVariable, nullptr);
    if (dwLength == 0 || dwLength >= sizeof szValue)
        return nullptr;
    unsigned long long u64Value = 0;
    for (DWORD dw = 0; dw < dwLength; ++dw)
    {
        const char c = szValue[dw];
        if (c < '0' || c > '9' || u64Value > (UINTPTR_MAX - 9) / 10)
            return nullptr;
        u64Value = u64Value * 10 + static_cast<unsigned>(c - '0');
    }
    const HANDLE hNamed = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(u64Value));
    if (u64Value == 0 || !IsEvent(hNamed))
        return nullptr;
    // A copy that only waits and that nothing inherits; the inherited handle, or whatever a
    // stray value named, is left as it is.
    HANDLE hStop = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), hNamed, ::GetCurrentProcess(), &hStop, SYNCHRONIZE, FALSE, 0))
        return nullptr;
    return hStop;
}

} // namespace UninstallStopRequest
} // namespace Zarn
