/*
 * Turns thread register contexts into lines of module+offset on the error output. Walk unwinds a
 * context into a list of return addresses, and WriteCodeAddress resolves one address to its module
 * and, through LinkedAddress, to the address the module's file was linked for. WriteThreadStacks
 * first collects the stacks of the other threads and then prints them, while WriteFaultStack
 * prints the calling thread's from a context handed to it. Both keep their frames in static
 * buffers, so neither may run on two threads at once.
 */
#include "Support/StuckTestReport.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace testsupport {

namespace {

const int cnMaxFrames = 48;
const int cnMaxThreads = 256;

// One slot of the static table in WriteThreadStacks. At 64 bits it takes 16 + 48 * 8 = 400 bytes,
// so the 256 slots come to 102400 bytes, too much for a small stack.
struct SThreadStack
{
    DWORD dwId;
    bool bRead;
    int nFrames;
    uintptr_t auFrames[cnMaxFrames];
};

const char* const cszAddr2LineHint = "The address in brackets is the frame's address in the module as linked: "
                                     "<target>-addr2line -f -C -i -e <module> <address> names its function and line.\n";

// Only the one region that holds uAddress is looked at, so a range that runs on into the next
// region is refused even if that one is readable too.
bool IsReadable(uintptr_t uAddress, size_t uBytes)
{
    MEMORY_BASIC_INFORMATION info = {};
    if (!::VirtualQuery(reinterpret_cast<const void*>(uAddress), &info, sizeof info))
        return false;
    // A guard page counts as unreadable because touching it raises an exception and clears its
    // guard.
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0)
        return false;
    const uintptr_t uEnd = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    // Compared by subtraction, since uAddress + uBytes could wrap. With a region ending at 0x5000,
    // 64 bytes from 0x4FF0 fail, as only 16 are left.
    return uAddress <= uEnd && uBytes <= uEnd - uAddress;
}

// The return addresses from the context's frame outwards. The thread runs again while this
// reads its stack: a stuck thread's stack does not change, and every read is checked first,
// so a thread that moved on gives a short or odd list, never a fault.
int Walk(CONTEXT context, uintptr_t* puFrames)
{
    int nFrames = 0;
#ifdef _WIN64
    while (nFrames < cnMaxFrames && context.Rip != 0)
    {
        puFrames[nFrames++] = static_cast<uintptr_t>(context.Rip);
        const DWORD64 u64Sp = context.Rsp;
        if (!IsReadable(static_cast<uintptr_t>(u64Sp), 64))
            break;
        DWORD64 u64ImageBase = 0;
        PRUNTIME_FUNCTION pFunction = ::RtlLookupFunctionEntry(context.Rip, &u64ImageBase, nullptr);
        // With unwind data, RtlVirtualUnwind rewrites context to the caller's registers, so the
        // next round records the caller's Rip.
        if (pFunction)
        {
            void* pHandlerData = nullptr;
            DWORD64 u64Frame = 0;
            ::RtlVirtualUnwind(UNW_FLAG_NHANDLER, u64ImageBase, context.Rip, pFunction, &context, &pHandlerData,
                               &u64Frame, nullptr);
        }
        else
        {
            // A function without unwind data leaves its return address on top of the stack.
            std::memcpy(&context.Rip, reinterpret_cast<const void*>(static_cast<uintptr_t>(u64Sp)), sizeof context.Rip);
            context.Rsp += sizeof context.Rip;
        }
        // The stack grows downwards, so a caller's Rsp must be higher; stopping otherwise keeps
        // damaged data from looping.
        if (context.Rsp <= u64Sp)
            break;
    }
#else
    // At 32 bits the chain of saved frame pointers is followed: the word at uFrame is the caller's
    // Ebp and the one after it the return address. Functions that set up no such frame are missing
    // from the list.
    uintptr_t uFrame = context.Ebp;
    puFrames[nFrames++] = context.Eip;
    while (nFrames < cnMaxFrames && IsReadable(uFrame, 2 * sizeof(uintptr_t)))
    {
        uintptr_t auLink[2] = {};
        std::memcpy(auLink, reinterpret_cast<const void*>(uFrame), sizeof auLink);
        if (auLink[1] == 0)
            break;
        puFrames[nFrames++] = auLink[1];
        if (auLink[0] <= uFrame)
            break;
        uFrame = auLink[0];
    }
#endif
    return nFrames;
}

// The address a frame has in the module's file as linked (the module may be loaded elsewhere),
// which is what addr2line wants; 0 when the file cannot be read.
uint64_t LinkedAddress(HMODULE hModule, const char* szPath, uintptr_t uAddress)
{
    HANDLE hFile = ::CreateFileA(szPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (hFile == INVALID_HANDLE_VALUE)
        return 0;
    unsigned char abHead[4096] = {};
    DWORD dwRead = 0;
    const bool bRead = ::ReadFile(hFile, abHead, sizeof abHead, &dwRead, nullptr) != FALSE;
    ::CloseHandle(hFile);
    if (!bRead || dwRead < sizeof(IMAGE_DOS_HEADER))
        return 0;
    IMAGE_DOS_HEADER dos = {};
    std::memcpy(&dos, abHead, sizeof dos);
    // As unsigned, a negative e_lfanew becomes huge (-1 gives 0xFFFFFFFF) and fails uNt > dwRead,
    // which must come before the subtraction so that it cannot wrap.
    const uint32_t uNt = static_cast<uint32_t>(dos.e_lfanew);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || uNt > dwRead || dwRead - uNt < sizeof(IMAGE_NT_HEADERS))
        return 0;
    IMAGE_NT_HEADERS nt = {};
    std::memcpy(&nt, abHead + uNt, sizeof nt);
    if (nt.Signature != IMAGE_NT_SIGNATURE)
        return 0;
    // The offset in the loaded module is moved to the file's own base: 0x7FF600001234 in a module
    // loaded at 0x7FF600000000 and linked for 0x140000000 gives 0x140001234.
    return static_cast<uint64_t>(nt.OptionalHeader.ImageBase) +
           (static_cast<uint64_t>(uAddress) - reinterpret_cast<uintptr_t>(hModule));
}

void WriteFrame(int nFrame, uintptr_t uAddress)
{
    char szPrefix[16] = {};
    std::snprintf(szPrefix, sizeof szPrefix, "  #%-2d ", nFrame);
    WriteCodeAddress(szPrefix, uAddress);
}

} // namespace

void WriteErrorText(const char* szText)
{
    // WriteFile needs this count's address because no OVERLAPPED is passed.
    DWORD dwWritten = 0;
    ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), szText, static_cast<DWORD>(std::strlen(szText)), &dwWritten,
                nullptr);
}

int ReadFrames(const CONTEXT& Context, uintptr_t* puFrames, int nMaxFrames)
{
    // Walk may fill cnMaxFrames entries whatever the caller's room, so it gets a full-sized buffer
    // here and only the first nMaxFrames are copied out.
    uintptr_t auFrames[cnMaxFrames] = {};
    const int nFrames = std::min(Walk(Context, auFrames), nMaxFrames);
    std::memcpy(puFrames, auFrames, static_cast<size_t>(nFrames > 0 ? nFrames : 0) * sizeof(uintptr_t));
    return nFrames;
}

void WriteCodeAddress(const char* szPrefix, uintptr_t uAddress)
{
    char szLine[MAX_PATH + 160] = {};
    HMODULE hModule = nullptr;
    char szPath[MAX_PATH] = {};
    // The flags make the call take an address instead of a name and leave the module's reference
    // count alone, so nothing has to be released. An address in no module is written bare.
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCSTR>(uAddress), &hModule) &&
        ::GetModuleFileNameA(hModule, szPath, sizeof szPath) != 0)
    {
        const char* szName = std::strrchr(szPath, '\\');
        szName = szName ? szName + 1 : szPath;
        std::snprintf(szLine, sizeof szLine, "%s%s+0x%llx (0x%llx)\n", szPrefix, szName,
                      static_cast<unsigned long long>(uAddress - reinterpret_cast<uintptr_t>(hModule)),
                      static_cast<unsigned long long>(LinkedAddress(hModule, szPath, uAddress)));
    }
    else
    {
        std::snprintf(szLine, sizeof szLine, "%s0x%llx\n", szPrefix, static_cast<unsigned long long>(uAddress));
    }
    WriteErrorText(szLine);
}

void WriteFaultStack(const CONTEXT& Context)
{
    // Static, as below.
    static uintptr_t s_auFrames[cnMaxFrames];
    const int nFrames = Walk(Context, s_auFrames);
    char szLine[64] = {};
    std::snprintf(szLine, sizeof szLine, "thread %lu, at the fault:\n", static_cast<unsigned long>(::GetCurrentThreadId()));
    WriteErrorText(szLine);
    for (int nFrame = 0; nFrame < nFrames; ++nFrame)
        WriteFrame(nFrame, s_auFrames[nFrame]);
    WriteErrorText(cszAddr2LineHint);
}

void WriteThreadStacks()
{
    // Static: a thread's frames take some kilobytes, and this may run on a small stack.
    static SThreadStack s_aStacks[cnMaxThreads];
    int nThreads = 0;
    HANDLE hSnapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
    {
        WriteErrorText("(the program's threads could not be listed)\n");
        return;
    }
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL bMore = ::Thread32First(hSnapshot, &entry); bMore && nThreads < cnMaxThreads;
         bMore = ::Thread32Next(hSnapshot, &entry))
    {
        // The snapshot lists the whole system's threads, hence the process check. The caller is
        // skipped because suspending itself would stop this loop for good.
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId() || entry.th32ThreadID == ::GetCurrentThreadId())
            continue;
        // The slot is taken before the thread is opened, so a thread that cannot be opened is
        // still listed, with the note that its registers could not be read.
        SThreadStack& rStack = s_aStacks[nThreads++];
        rStack.dwId = entry.th32ThreadID;
        rStack.bRead = false;
        rStack.nFrames = 0;
        HANDLE hThread = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                      entry.th32ThreadID);
        if (!hThread)
            continue;
        // Only its registers are taken while it is held: looking up unwind data may need a
        // lock that the held thread has.
        CONTEXT context = {};
        // GetThreadContext fills only the register groups named here, so this is set before the
        // call.
        context.ContextFlags = CONTEXT_FULL;
        if (::SuspendThread(hThread) != static_cast<DWORD>(-1))
        {
            rStack.bRead = ::GetThreadContext(hThread, &context) != FALSE;
            ::ResumeThread(hThread);
        }
        ::CloseHandle(hThread);
        if (rStack.bRead)
            rStack.nFrames = Walk(context, rStack.auFrames);
    }
    ::CloseHandle(hSnapshot);

    // Printing opens module files, so it waits until the stacks are collected, which keeps the
    // samples close together in time.
    for (int i = 0; i < nThreads; ++i)
    {
        char szLine[96] = {};
        std::snprintf(szLine, sizeof szLine, "thread %lu%s\n", static_cast<unsigned long>(s_aStacks[i].dwId),
                      s_aStacks[i].bRead ? ":" : ": (its registers could not be read)");
        WriteErrorText(szLine);
        for (int nFrame = 0; nFrame < s_aStacks[i].nFrames; ++nFrame)
            WriteFrame(nFrame, s_aStacks[i].auFrames[nFrame]);
    }
    WriteErrorText(cszAddr2LineHint);
}

} // namespace testsupport
