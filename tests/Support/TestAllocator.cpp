#include "Support/TestAllocator.h"

#include "Common/Misc/BlobImageMemory.h"
#include "Support/StuckTestReport.h"
#include "Support/TestSupport.h"

#include <windows.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace testsupport {

namespace {

const unsigned char cbFreshByte = 0xCD;
// 0xFEFE...FE is a non-canonical address at 64 bits and lies in the system's half at 32.
const unsigned char cbFreedByte = 0xFE;
const unsigned char cbGuardByte = 0xAB;
const uint32_t cuLiveMark = 0xA11C0CA7u;
const uint32_t cuFreedMark = 0xDEADF4EEu;
// Room after each block that must keep cbGuardByte.
const size_t cuGuardBytes = 16;
// Every block starts at this alignment at least, as the C run time's would.
const size_t cuMinAlignment = 16;

// How the block was asked for; delete must name the same.
enum EForm : uint32_t
{
    eScalar = 1,
    eArray = 2,
    // A blob image: pages of its own, which a free takes away (see below).
    eBlobImage = 3,
};

// Right before each block; the mark last, next to the block. 48 bytes at both widths.
struct SHeader
{
    uint64_t u64Size;      // as asked
    uint64_t u64Raw;       // the start of the heap block that holds header, block and guard
    uint64_t u64AllocPc;   // the caller of operator new
    uint64_t u64FreePc;    // the caller of operator delete, once freed
    uint32_t u32Alignment; // as asked (0: the plain forms)
    uint32_t u32Form;
    uint32_t u32Check; // the fields above mixed: a header overwritten shows
    volatile LONG lMark;
};
static_assert(sizeof(SHeader) == 48, "the header keeps blocks aligned");

// 0: not decided yet; 1: on; 2: off.
volatile LONG s_lMode = 0;
HANDLE volatile s_hHeap = nullptr;

SRWLOCK s_QuarantineLock = SRWLOCK_INIT;
// Guarded by s_QuarantineLock: a ring of freed blocks, oldest at s_uOldest.
SHeader* s_apQuarantine[cuQuarantineBlocks];
size_t s_uOldest = 0;
size_t s_uCount = 0;
uint64_t s_u64Bytes = 0;

volatile LONG s_lReporting = 0;

bool DecideMode()
{
    LONG lMode = s_lMode;
    if (lMode == 0)
    {
        char szValue[16] = {};
        const DWORD dwLength = ::GetEnvironmentVariableA("TAVON_TEST_ALLOCATOR", szValue, sizeof szValue);
        lMode = dwLength == 3 && _stricmp(szValue, "off") == 0 ? 2 : 1;
        s_lMode = lMode;
    }
    return lMode == 1;
}

HANDLE Heap()
{
    HANDLE hHeap = s_hHeap;
    if (hHeap)
        return hHeap;
    // A heap of its own: the C run time's blocks never take the place of quarantined ones.
    HANDLE hNew = ::HeapCreate(0, 0, 0);
    if (!hNew)
        return nullptr;
    hHeap = ::InterlockedCompareExchangePointer(const_cast<PVOID volatile*>(&s_hHeap), hNew, nullptr);
    if (hHeap)
    {
        ::HeapDestroy(hNew);
        return hHeap;
    }
    return hNew;
}

uint32_t CheckOf(const SHeader& Header)
{
    uint64_t u64 = Header.u64Size * 0x9E3779B97F4A7C15ull;
    u64 ^= Header.u64Raw + 0x632BE59BD9B4E019ull + (u64 << 6) + (u64 >> 2);
    u64 ^= Header.u64AllocPc + (u64 << 6) + (u64 >> 2);
    u64 ^= (static_cast<uint64_t>(Header.u32Alignment) << 32 | Header.u32Form) + (u64 << 6) + (u64 >> 2);
    return static_cast<uint32_t>(u64 ^ (u64 >> 32));
}

unsigned char* BlockOf(SHeader* pHeader)
{
    return reinterpret_cast<unsigned char*>(pHeader + 1);
}

SHeader* HeaderOf(void* p)
{
    return static_cast<SHeader*>(p) - 1;
}

// A blob image ends where its pages end (see AllocateImage), so it starts wherever its size
// puts it: its header lies at the alignment at or below the block's start less the header,
// and the few bytes between the two keep cbGuardByte. For a block that starts aligned, as every
// other block does, this is HeaderOf.
SHeader* ImageHeaderOf(void* p)
{
    return reinterpret_cast<SHeader*>((reinterpret_cast<uintptr_t>(p) - sizeof(SHeader)) &
                                      ~static_cast<uintptr_t>(cuMinAlignment - 1));
}

const char* FormName(uint32_t u32Form, uint32_t u32Alignment)
{
    if (u32Form == eBlobImage)
        return "AllocateBlobImage";
    if (u32Form == eArray)
        return u32Alignment ? "new[] (aligned)" : "new[]";
    return u32Alignment ? "new (aligned)" : "new";
}

// The first byte from uFrom on that is not cb, or uEnd.
size_t FirstOtherByte(const unsigned char* pBytes, size_t uFrom, size_t uEnd, unsigned char cb)
{
    size_t u = uFrom;
    // Word by word where the block is long: the check of every freed block must stay cheap.
    uint64_t u64Pattern = 0;
    std::memset(&u64Pattern, cb, sizeof u64Pattern);
    while (u < uEnd && (reinterpret_cast<uintptr_t>(pBytes + u) & 7u) != 0 && pBytes[u] == cb)
        ++u;
    if (u < uEnd && pBytes[u] == cb)
    {
        while (uEnd - u >= sizeof(uint64_t))
        {
            uint64_t u64Word;
            std::memcpy(&u64Word, pBytes + u, sizeof u64Word);
            if (u64Word != u64Pattern)
                break;
            u += sizeof u64Word;
        }
    }
    while (u < uEnd && pBytes[u] == cb)
        ++u;
    return u;
}

// Ends the process with the report: what was found, about which block, and where.
[[noreturn]] void Fail(const char* szWhat, const SHeader* pHeader, const void* pBlock, uintptr_t uCaller)
{
    if (::InterlockedExchange(&s_lReporting, 1) != 0)
    {
        // Another thread reports and ends the process: this one waits for that end, boundedly.
        ::WaitForSingleObject(::GetCurrentProcess(), 30000);
        ::TerminateProcess(::GetCurrentProcess(), cuTestAllocatorFault);
    }
    char szLine[512] = {};
    std::snprintf(szLine, sizeof szLine, "\nThe test allocator ends the program: %s\n  the block: 0x%llx", szWhat,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pBlock)));
    WriteErrorText(szLine);
    if (pHeader)
    {
        std::snprintf(szLine, sizeof szLine, ", %llu bytes from %s\n",
                      static_cast<unsigned long long>(pHeader->u64Size),
                      FormName(pHeader->u32Form, pHeader->u32Alignment));
        WriteErrorText(szLine);
        WriteCodeAddress("  allocated at ", static_cast<uintptr_t>(pHeader->u64AllocPc));
        if (pHeader->u64FreePc)
            WriteCodeAddress("  freed at ", static_cast<uintptr_t>(pHeader->u64FreePc));
    }
    else
    {
        WriteErrorText("\n");
    }
    if (uCaller)
        WriteCodeAddress("  found at the call from ", uCaller);
    CONTEXT Context;
    std::memset(&Context, 0, sizeof Context);
    ::RtlCaptureContext(&Context);
    WriteFaultStack(Context);
    std::fflush(stdout);
    ::TerminateProcess(::GetCurrentProcess(), cuTestAllocatorFault);
    // Not reached: the process ends above.
    ::ExitProcess(cuTestAllocatorFault);
}

// Checks that a block leaving the quarantine is as it was freed.
void CheckFreed(SHeader* pHeader)
{
    char szWhat[256] = {};
    if (pHeader->lMark != static_cast<LONG>(cuFreedMark) || pHeader->u32Check != CheckOf(*pHeader))
        Fail("a freed block's header was written after the block was freed", nullptr, BlockOf(pHeader), 0);
    const unsigned char* pBlock = BlockOf(pHeader);
    const size_t uSize = static_cast<size_t>(pHeader->u64Size);
    const size_t uChanged = FirstOtherByte(pBlock, 0, uSize, cbFreedByte);
    if (uChanged < uSize)
    {
        std::snprintf(szWhat, sizeof szWhat,
                      "a freed block was written after it was freed: its byte at offset %llu is 0x%02x "
                      "(checked as it left the quarantine)",
                      static_cast<unsigned long long>(uChanged), pBlock[uChanged]);
        Fail(szWhat, pHeader, pBlock, 0);
    }
    const size_t uGuard = FirstOtherByte(pBlock, uSize, uSize + cuGuardBytes, cbGuardByte);
    if (uGuard < uSize + cuGuardBytes)
    {
        std::snprintf(szWhat, sizeof szWhat,
                      "a freed block was written past its end after it was freed, at offset %llu "
                      "(checked as it left the quarantine)",
                      static_cast<unsigned long long>(uGuard));
        Fail(szWhat, pHeader, pBlock, 0);
    }
}

// Blob images live on pages of their own: a free takes the pages away (decommits them), so that
// any later read or write of the image, through a pointer kept from before a change moved it,
// faults where it happens, and the handler below reports it with the image's story. The address
// range stays reserved, out of reuse, while the image is in a quarantine of its own.
//
// The block ends exactly where its pages end, and the page after them is reserved and never
// committed: a read or write one byte past the image's end faults where it happens too, whether
// the image is ever freed or not. The image's start then has no alignment of its own (an image
// is a byte format, read byte by byte, so nothing may rely on one): the blobs run on unaligned
// images here, as they must run on images at any address.
//
// At the start of the pages: the frames of the allocation; then, after room of up to a page, the
// usual header at its alignment, a few guard bytes, and the block up to the pages' end.
const int cnTraceFrames = 10;
struct STrace
{
    uint64_t au64Frames[cnTraceFrames];
};
struct SImageStart
{
    STrace Allocated;
    uint64_t u64Committed; // the bytes of the pages, the reserved page after them not counted
    uint64_t u64Size;      // the block's, which ends where the pages end
    uint64_t u64Mark;      // cuLiveImageMark while the image lives
};
const uint64_t cuLiveImageMark = 0x1A6EB10BA11C0CA7ull;

// A freed image: where its pages were and its story, kept after its pages went.
struct SFreedImage
{
    uint64_t u64Base;
    uint64_t u64Committed;
    uint64_t u64Size;
    STrace Allocated;
    STrace Freed;
};
SRWLOCK s_ImageLock = SRWLOCK_INIT;
// Guarded by s_ImageLock: a ring of freed images, oldest at s_uOldestImage.
SFreedImage s_aFreedImages[cuImageQuarantineBlocks];
size_t s_uOldestImage = 0;
size_t s_uImages = 0;
uint64_t s_u64ImageBytes = 0;
PVOID volatile s_pImageHandler = nullptr;

__attribute__((noinline)) void CaptureTrace(STrace* pTrace)
{
    void* apFrames[cnTraceFrames + 2] = {};
    // Past this function and the allocator's entry: the first frame is the allocator's caller.
    const USHORT uFrames = ::RtlCaptureStackBackTrace(2, cnTraceFrames, apFrames, nullptr);
    for (int i = 0; i < cnTraceFrames; ++i)
        pTrace->au64Frames[i] = i < uFrames ? reinterpret_cast<uintptr_t>(apFrames[i]) : 0;
}

void WriteTrace(const char* szWhat, const STrace& Trace)
{
    WriteErrorText(szWhat);
    for (int i = 0; i < cnTraceFrames && Trace.au64Frames[i]; ++i)
        WriteCodeAddress("    ", static_cast<uintptr_t>(Trace.au64Frames[i]));
}

size_t PageSize()
{
    static size_t s_uPage = 0;
    if (s_uPage == 0)
    {
        SYSTEM_INFO Info;
        ::GetSystemInfo(&Info);
        s_uPage = Info.dwPageSize ? Info.dwPageSize : 4096;
    }
    return s_uPage;
}

LONG CALLBACK ReportFreedImageUse(EXCEPTION_POINTERS* pInfo);

void WatchImages(bool bFirst)
{
    if (bFirst)
    {
        PVOID pOld = ::InterlockedExchangePointer(const_cast<PVOID volatile*>(&s_pImageHandler), nullptr);
        if (pOld)
            ::RemoveVectoredExceptionHandler(pOld);
    }
    else if (s_pImageHandler)
    {
        return;
    }
    PVOID pNew = ::AddVectoredExceptionHandler(1, &ReportFreedImageUse);
    if (pNew && ::InterlockedCompareExchangePointer(const_cast<PVOID volatile*>(&s_pImageHandler), pNew, nullptr))
        ::RemoveVectoredExceptionHandler(pNew);
}

// bZeroed: as the system gives the pages (zero), untouched, as calloc leaves a large block.
void* AllocateImage(size_t uSize, const STrace& Trace, bool bZeroed = false)
{
    const size_t uPage = PageSize();
    const size_t uFront = sizeof(SImageStart) + sizeof(SHeader) + (cuMinAlignment - 1);
    if (uSize > SIZE_MAX - uFront - 2 * uPage)
        return nullptr;
    WatchImages(false);
    const size_t uCommitted = (uFront + uSize + uPage - 1) / uPage * uPage;
    void* pBase = ::VirtualAlloc(nullptr, uCommitted + uPage, MEM_RESERVE, PAGE_NOACCESS);
    if (!pBase)
        return nullptr;
    if (!::VirtualAlloc(pBase, uCommitted, MEM_COMMIT, PAGE_READWRITE))
    {
        ::VirtualFree(pBase, 0, MEM_RELEASE);
        return nullptr;
    }
    SImageStart* pStart = static_cast<SImageStart*>(pBase);
    pStart->Allocated = Trace;
    pStart->u64Committed = uCommitted;
    pStart->u64Size = uSize;
    pStart->u64Mark = cuLiveImageMark;
    unsigned char* pBlock = static_cast<unsigned char*>(pBase) + uCommitted - uSize;
    SHeader* pHeader = ImageHeaderOf(pBlock);
    unsigned char* pGap = reinterpret_cast<unsigned char*>(pHeader + 1);
    std::memset(pGap, cbGuardByte, static_cast<size_t>(pBlock - pGap));
    pHeader->u64Size = uSize;
    pHeader->u64Raw = reinterpret_cast<uintptr_t>(pBase);
    pHeader->u64AllocPc = Trace.au64Frames[0];
    pHeader->u64FreePc = 0;
    pHeader->u32Alignment = 0;
    pHeader->u32Form = eBlobImage;
    pHeader->u32Check = CheckOf(*pHeader);
    pHeader->lMark = static_cast<LONG>(cuLiveMark);
    if (!bZeroed)
        std::memset(pBlock, cbFreshByte, uSize);
    return pBlock;
}

// Takes a freed image's pages away and keeps its story; the oldest images leave the
// quarantine (their address range given back) while it holds too many or too much.
void QuarantineImage(SHeader* pHeader, const STrace& Freed)
{
    SImageStart* pStart = reinterpret_cast<SImageStart*>(static_cast<uintptr_t>(pHeader->u64Raw));
    SFreedImage Image;
    Image.u64Base = pHeader->u64Raw;
    Image.u64Committed = pStart->u64Committed;
    Image.u64Size = pHeader->u64Size;
    Image.Allocated = pStart->Allocated;
    Image.Freed = Freed;
    uint64_t au64Leaving[8];
    size_t uLeaving = 0;
    ::AcquireSRWLockExclusive(&s_ImageLock);
    if (s_uImages == cuImageQuarantineBlocks)
    {
        const SFreedImage& Oldest = s_aFreedImages[s_uOldestImage];
        au64Leaving[uLeaving++] = Oldest.u64Base;
        s_u64ImageBytes -= Oldest.u64Committed;
        s_uOldestImage = (s_uOldestImage + 1) % cuImageQuarantineBlocks;
        --s_uImages;
    }
    s_aFreedImages[(s_uOldestImage + s_uImages) % cuImageQuarantineBlocks] = Image;
    ++s_uImages;
    s_u64ImageBytes += Image.u64Committed;
    while (uLeaving < sizeof au64Leaving / sizeof au64Leaving[0] && s_uImages > 1 &&
           s_u64ImageBytes > cu64ImageQuarantineBytes)
    {
        const SFreedImage& Oldest = s_aFreedImages[s_uOldestImage];
        au64Leaving[uLeaving++] = Oldest.u64Base;
        s_u64ImageBytes -= Oldest.u64Committed;
        s_uOldestImage = (s_uOldestImage + 1) % cuImageQuarantineBlocks;
        --s_uImages;
    }
    // Taken away while the story is in the ring: a use that faults from now on finds it.
    pStart->u64Mark = 0;
    ::VirtualFree(reinterpret_cast<void*>(static_cast<uintptr_t>(Image.u64Base)),
                  static_cast<size_t>(Image.u64Committed), MEM_DECOMMIT);
    ::ReleaseSRWLockExclusive(&s_ImageLock);
    for (size_t u = 0; u < uLeaving; ++u)
        ::VirtualFree(reinterpret_cast<void*>(static_cast<uintptr_t>(au64Leaving[u])), 0, MEM_RELEASE);
}

// A fault on the pages of a freed image, or on the reserved page right after a live one (a read
// or write past its end), ends the program with the image's story.
LONG CALLBACK ReportFreedImageUse(EXCEPTION_POINTERS* pInfo)
{
    const EXCEPTION_RECORD* pRecord = pInfo->ExceptionRecord;
    if (pRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || pRecord->NumberParameters < 2)
        return EXCEPTION_CONTINUE_SEARCH;
    const uint64_t u64Address = pRecord->ExceptionInformation[1];
    const uint64_t u64Page = PageSize();
    SFreedImage Image;
    bool bFound = false;
    bool bLive = false;
    ::AcquireSRWLockShared(&s_ImageLock);
    for (size_t u = 0; u < s_uImages && !bFound; ++u)
    {
        const SFreedImage& Candidate = s_aFreedImages[(s_uOldestImage + u) % cuImageQuarantineBlocks];
        if (u64Address >= Candidate.u64Base && u64Address - Candidate.u64Base < Candidate.u64Committed + u64Page)
        {
            Image = Candidate;
            bFound = true;
        }
    }
    if (!bFound)
    {
        // A live image's pages are only taken away under the lock held here, so its start,
        // once seen committed, stays readable while it is read.
        MEMORY_BASIC_INFORMATION Info = {};
        MEMORY_BASIC_INFORMATION Start = {};
        const void* pAddress = reinterpret_cast<const void*>(static_cast<uintptr_t>(u64Address));
        if (::VirtualQuery(pAddress, &Info, sizeof Info) == sizeof Info && Info.State == MEM_RESERVE &&
            Info.AllocationBase &&
            ::VirtualQuery(Info.AllocationBase, &Start, sizeof Start) == sizeof Start && Start.State == MEM_COMMIT &&
            Start.Protect == PAGE_READWRITE && Start.RegionSize >= sizeof(SImageStart))
        {
            const SImageStart* pStart = static_cast<const SImageStart*>(Info.AllocationBase);
            const uint64_t u64Base = reinterpret_cast<uintptr_t>(Info.AllocationBase);
            if (pStart->u64Mark == cuLiveImageMark && u64Address - u64Base >= pStart->u64Committed &&
                u64Address - u64Base < pStart->u64Committed + u64Page)
            {
                Image.u64Base = u64Base;
                Image.u64Committed = pStart->u64Committed;
                Image.u64Size = pStart->u64Size;
                Image.Allocated = pStart->Allocated;
                bFound = true;
                bLive = true;
            }
        }
    }
    ::ReleaseSRWLockShared(&s_ImageLock);
    if (!bFound)
        return EXCEPTION_CONTINUE_SEARCH;
    if (::InterlockedExchange(&s_lReporting, 1) != 0)
    {
        ::WaitForSingleObject(::GetCurrentProcess(), 30000);
        ::TerminateProcess(::GetCurrentProcess(), cuTestAllocatorFault);
    }
    const uint64_t u64Block = Image.u64Base + Image.u64Committed - Image.u64Size;
    char szLine[512] = {};
    const char* szHow = pRecord->ExceptionInformation[0] == 1 ? "written" : "read";
    if (bLive)
        std::snprintf(szLine, sizeof szLine,
                      "\nThe test allocator ends the program: a blob image was %s past its end, at its byte at "
                      "offset %llu\n  the block: 0x%llx, %llu bytes from AllocateBlobImage\n",
                      szHow, static_cast<unsigned long long>(u64Address - u64Block),
                      static_cast<unsigned long long>(u64Block), static_cast<unsigned long long>(Image.u64Size));
    else if (u64Address >= u64Block)
        std::snprintf(szLine, sizeof szLine,
                      "\nThe test allocator ends the program: a freed blob image was %s after it was freed, at its "
                      "byte at offset %llu\n  the block: 0x%llx, %llu bytes from AllocateBlobImage\n",
                      szHow, static_cast<unsigned long long>(u64Address - u64Block),
                      static_cast<unsigned long long>(u64Block), static_cast<unsigned long long>(Image.u64Size));
    else
        std::snprintf(szLine, sizeof szLine,
                      "\nThe test allocator ends the program: a freed blob image's header was used after it was freed "
                      "(a second FreeBlobImage or ResizeBlobImage?)\n  the block: 0x%llx, %llu bytes from "
                      "AllocateBlobImage\n",
                      static_cast<unsigned long long>(u64Block), static_cast<unsigned long long>(Image.u64Size));
    WriteErrorText(szLine);
    WriteTrace("  allocated at:\n", Image.Allocated);
    if (!bLive)
        WriteTrace("  freed at:\n", Image.Freed);
    WriteErrorText("  found where it happened:\n");
    WriteFaultStack(*pInfo->ContextRecord);
    std::fflush(stdout);
    ::TerminateProcess(::GetCurrentProcess(), cuTestAllocatorFault);
    return EXCEPTION_CONTINUE_SEARCH;
}

void Release(SHeader* pHeader)
{
    CheckFreed(pHeader);
    ::HeapFree(Heap(), 0, reinterpret_cast<void*>(static_cast<uintptr_t>(pHeader->u64Raw)));
}

void* Allocate(size_t uSize, size_t uAlignment, EForm eForm, uintptr_t uCaller)
{
    const size_t uAlign = uAlignment > cuMinAlignment ? uAlignment : cuMinAlignment;
    const size_t uOverhead = sizeof(SHeader) + (uAlign - 1) + cuGuardBytes;
    if (uSize > SIZE_MAX - uOverhead)
        return nullptr;
    const HANDLE hHeap = Heap();
    if (!hHeap)
        return nullptr;
    void* pRaw = ::HeapAlloc(hHeap, 0, uSize + uOverhead);
    if (!pRaw)
        return nullptr;
    const uintptr_t uFirst = reinterpret_cast<uintptr_t>(pRaw) + sizeof(SHeader);
    unsigned char* pBlock = reinterpret_cast<unsigned char*>((uFirst + (uAlign - 1)) & ~static_cast<uintptr_t>(uAlign - 1));
    SHeader* pHeader = HeaderOf(pBlock);
    pHeader->u64Size = uSize;
    pHeader->u64Raw = reinterpret_cast<uintptr_t>(pRaw);
    pHeader->u64AllocPc = uCaller;
    pHeader->u64FreePc = 0;
    pHeader->u32Alignment = static_cast<uint32_t>(uAlignment);
    pHeader->u32Form = eForm;
    pHeader->u32Check = CheckOf(*pHeader);
    pHeader->lMark = static_cast<LONG>(cuLiveMark);
    std::memset(pBlock, cbFreshByte, uSize);
    std::memset(pBlock + uSize, cbGuardByte, cuGuardBytes);
    return pBlock;
}

// bSized: uSize is what the caller says the block holds; uAlignment 0: the plain forms.
// pFreed: the frames of a blob image's free.
void Free(void* p, EForm eForm, bool bSized, size_t uSize, size_t uAlignment, uintptr_t uCaller,
          const STrace* pFreed = nullptr)
{
    SHeader* pHeader = eForm == eBlobImage ? ImageHeaderOf(p) : HeaderOf(p);
    // A blob image deleted as a block of new: its header is not where new's would be.
    if (eForm != eBlobImage && pHeader->lMark != static_cast<LONG>(cuLiveMark) && ImageHeaderOf(p) != pHeader &&
        ImageHeaderOf(p)->lMark == static_cast<LONG>(cuLiveMark) && ImageHeaderOf(p)->u32Form == eBlobImage)
        pHeader = ImageHeaderOf(p);
    const LONG lMark = ::InterlockedCompareExchange(&pHeader->lMark, static_cast<LONG>(cuFreedMark),
                                                    static_cast<LONG>(cuLiveMark));
    if (lMark == static_cast<LONG>(cuFreedMark))
        Fail("a second delete of a block that was freed already", pHeader, p, uCaller);
    if (lMark != static_cast<LONG>(cuLiveMark) && eForm == eBlobImage)
        Fail("a FreeBlobImage or ResizeBlobImage of a block that AllocateBlobImage did not give (from malloc, a "
             "pointer into a block, or a block whose header was overwritten)",
             nullptr, p, uCaller);
    if (lMark != static_cast<LONG>(cuLiveMark))
        Fail("a delete of a block that operator new did not give (from malloc, a pointer into a block, or a block "
             "whose header was overwritten)",
             nullptr, p, uCaller);
    if (pHeader->u32Check != CheckOf(*pHeader))
        Fail("a delete of a block whose header was overwritten (a write before its start?)", nullptr, p, uCaller);
    char szWhat[256] = {};
    if (pHeader->u32Form != static_cast<uint32_t>(eForm) || pHeader->u32Alignment != uAlignment)
    {
        std::snprintf(szWhat, sizeof szWhat, "the block was freed by the wrong form of delete: %s%s",
                      eForm == eBlobImage ? "FreeBlobImage" : eForm == eArray ? "delete[]" : "delete",
                      uAlignment ? " (aligned)" : "");
        Fail(szWhat, pHeader, p, uCaller);
    }
    const size_t uHeld = static_cast<size_t>(pHeader->u64Size);
    if (bSized && uSize != uHeld)
    {
        std::snprintf(szWhat, sizeof szWhat,
                      "a sized delete says the block holds %llu bytes (deleted as another type than it was made?)",
                      static_cast<unsigned long long>(uSize));
        Fail(szWhat, pHeader, p, uCaller);
    }
    unsigned char* pBlock = static_cast<unsigned char*>(p);
    if (eForm == eBlobImage)
    {
        // Nothing lies after an image but the page that faults; before it, the bytes after its
        // header keep the guard.
        const unsigned char* pGap = reinterpret_cast<const unsigned char*>(pHeader + 1);
        const size_t uGap = static_cast<size_t>(pBlock - pGap);
        const size_t uGuard = FirstOtherByte(pGap, 0, uGap, cbGuardByte);
        if (uGuard < uGap)
        {
            std::snprintf(szWhat, sizeof szWhat, "a block was written before its start, at offset -%llu, before its free",
                          static_cast<unsigned long long>(uGap - uGuard));
            Fail(szWhat, pHeader, p, uCaller);
        }
    }
    else
    {
        const size_t uGuard = FirstOtherByte(pBlock, uHeld, uHeld + cuGuardBytes, cbGuardByte);
        if (uGuard < uHeld + cuGuardBytes)
        {
            std::snprintf(szWhat, sizeof szWhat, "a block was written past its end, at offset %llu, before its delete",
                          static_cast<unsigned long long>(uGuard));
            Fail(szWhat, pHeader, p, uCaller);
        }
    }
    pHeader->u64FreePc = uCaller;
    if (eForm == eBlobImage && pFreed)
    {
        QuarantineImage(pHeader, *pFreed);
        return;
    }
    std::memset(pBlock, cbFreedByte, uHeld);

    // Into the quarantine; the oldest blocks leave it (checked, outside the lock) while it holds
    // too much.
    SHeader* apLeaving[32];
    bool bFirst = true;
    for (;;)
    {
        size_t uLeaving = 0;
        ::AcquireSRWLockExclusive(&s_QuarantineLock);
        if (bFirst)
        {
            if (s_uCount == cuQuarantineBlocks)
            {
                apLeaving[uLeaving++] = s_apQuarantine[s_uOldest];
                s_u64Bytes -= apLeaving[0]->u64Size;
                s_uOldest = (s_uOldest + 1) % cuQuarantineBlocks;
                --s_uCount;
            }
            s_apQuarantine[(s_uOldest + s_uCount) % cuQuarantineBlocks] = pHeader;
            ++s_uCount;
            s_u64Bytes += uHeld;
            bFirst = false;
        }
        while (uLeaving < sizeof apLeaving / sizeof apLeaving[0] && s_uCount > 1 && s_u64Bytes > cu64QuarantineBytes)
        {
            SHeader* pOldest = s_apQuarantine[s_uOldest];
            apLeaving[uLeaving++] = pOldest;
            s_u64Bytes -= pOldest->u64Size;
            s_uOldest = (s_uOldest + 1) % cuQuarantineBlocks;
            --s_uCount;
        }
        const bool bMore = s_uCount > 1 && s_u64Bytes > cu64QuarantineBytes;
        ::ReleaseSRWLockExclusive(&s_QuarantineLock);
        for (size_t u = 0; u < uLeaving; ++u)
            Release(apLeaving[u]);
        if (!bMore)
            return;
    }
}

void* AllocateOrThrow(size_t uSize, size_t uAlignment, EForm eForm, uintptr_t uCaller)
{
    for (;;)
    {
        void* p = nullptr;
        if (DecideMode())
            p = Allocate(uSize, uAlignment, eForm, uCaller);
        else if (uAlignment)
            p = _aligned_malloc(uSize ? uSize : 1, uAlignment);
        else
            p = std::malloc(uSize ? uSize : 1);
        if (p)
            return p;
        const std::new_handler pfnHandler = std::get_new_handler();
        if (!pfnHandler)
            throw std::bad_alloc();
        pfnHandler();
    }
}

void* AllocateOrNull(size_t uSize, size_t uAlignment, EForm eForm, uintptr_t uCaller) noexcept
{
    try
    {
        return AllocateOrThrow(uSize, uAlignment, eForm, uCaller);
    }
    catch (...)
    {
        return nullptr;
    }
}

void FreeAny(void* p, EForm eForm, bool bSized, size_t uSize, size_t uAlignment, uintptr_t uCaller) noexcept
{
    if (!p)
        return;
    if (DecideMode())
        Free(p, eForm, bSized, uSize, uAlignment, uCaller);
    else if (uAlignment)
        _aligned_free(p);
    else
        std::free(p);
}

// Every resize moves the image: a pointer kept into the old one then reaches pages that are
// gone, as it would after a real move that happens only now and then.
void* ResizeImage(void* p, size_t uSize, const STrace& Trace)
{
    if (!p)
        return AllocateImage(uSize, Trace);
    SHeader* pHeader = ImageHeaderOf(p);
    if (pHeader->lMark != static_cast<LONG>(cuLiveMark) || pHeader->u32Form != eBlobImage)
        Free(p, eBlobImage, false, 0, 0, static_cast<uintptr_t>(Trace.au64Frames[0]), &Trace); // reports
    void* pNew = AllocateImage(uSize, Trace);
    if (!pNew)
        return nullptr;
    const size_t uHeld = static_cast<size_t>(pHeader->u64Size);
    std::memcpy(pNew, p, uHeld < uSize ? uHeld : uSize);
    Free(p, eBlobImage, false, 0, 0, static_cast<uintptr_t>(Trace.au64Frames[0]), &Trace);
    return pNew;
}

} // namespace

void WatchFreedBlobImages()
{
    if (DecideMode())
        WatchImages(true);
}

bool IsLiveBlobImage(const void* p)
{
    if (!DecideMode())
        return IsAllocatedHeapBlock(p);
    const SHeader* pHeader = ImageHeaderOf(const_cast<void*>(p));
    MEMORY_BASIC_INFORMATION Info = {};
    if (::VirtualQuery(pHeader, &Info, sizeof Info) != sizeof Info || Info.State != MEM_COMMIT)
        return false;
    return pHeader->lMark == static_cast<LONG>(cuLiveMark) && pHeader->u32Form == eBlobImage;
}

bool IsTestAllocatorOn()
{
    return DecideMode();
}

void CheckTestAllocatorQuarantine()
{
    if (!DecideMode())
        return;
    ::AcquireSRWLockShared(&s_QuarantineLock);
    for (size_t u = 0; u < s_uCount; ++u)
        CheckFreed(s_apQuarantine[(s_uOldest + u) % cuQuarantineBlocks]);
    ::ReleaseSRWLockShared(&s_QuarantineLock);
}

} // namespace testsupport

using testsupport::eArray;
using testsupport::eScalar;

#define TAVON_CALLER reinterpret_cast<uintptr_t>(__builtin_return_address(0))

// The blob images' memory (Common/Misc/BlobImageMemory.h): these take the place of the C run
// time's that the library gives other programs.
void* common::AllocateBlobImage(size_t uBytes)
{
    if (!testsupport::DecideMode())
        return std::malloc(uBytes);
    testsupport::STrace Trace;
    testsupport::CaptureTrace(&Trace);
    return testsupport::AllocateImage(uBytes, Trace);
}

void* common::AllocateZeroedBlobImage(size_t uBytes)
{
    if (!testsupport::DecideMode())
        return std::calloc(uBytes, 1);
    testsupport::STrace Trace;
    testsupport::CaptureTrace(&Trace);
    return testsupport::AllocateImage(uBytes, Trace, true);
}

void* common::ResizeBlobImage(void* p, size_t uBytes)
{
    if (!testsupport::DecideMode())
        return std::realloc(p, uBytes);
    testsupport::STrace Trace;
    testsupport::CaptureTrace(&Trace);
    return testsupport::ResizeImage(p, uBytes, Trace);
}

void common::FreeBlobImage(void* p)
{
    if (!p)
        return;
    if (!testsupport::DecideMode())
    {
        std::free(p);
        return;
    }
    testsupport::STrace Trace;
    testsupport::CaptureTrace(&Trace);
    testsupport::Free(p, testsupport::eBlobImage, false, 0, 0, static_cast<uintptr_t>(Trace.au64Frames[0]), &Trace);
}

void* operator new(std::size_t uSize)
{
    return testsupport::AllocateOrThrow(uSize, 0, eScalar, TAVON_CALLER);
}

void* operator new[](std::size_t uSize)
{
    return testsupport::AllocateOrThrow(uSize, 0, eArray, TAVON_CALLER);
}

void* operator new(std::size_t uSize, const std::nothrow_t&) noexcept
{
    return testsupport::AllocateOrNull(uSize, 0, eScalar, TAVON_CALLER);
}

void* operator new[](std::size_t uSize, const std::nothrow_t&) noexcept
{
    return testsupport::AllocateOrNull(uSize, 0, eArray, TAVON_CALLER);
}

void* operator new(std::size_t uSize, std::align_val_t Alignment)
{
    return testsupport::AllocateOrThrow(uSize, static_cast<size_t>(Alignment), eScalar, TAVON_CALLER);
}

void* operator new[](std::size_t uSize, std::align_val_t Alignment)
{
    return testsupport::AllocateOrThrow(uSize, static_cast<size_t>(Alignment), eArray, TAVON_CALLER);
}

void* operator new(std::size_t uSize, std::align_val_t Alignment, const std::nothrow_t&) noexcept
{
    return testsupport::AllocateOrNull(uSize, static_cast<size_t>(Alignment), eScalar, TAVON_CALLER);
}

void* operator new[](std::size_t uSize, std::align_val_t Alignment, const std::nothrow_t&) noexcept
{
    return testsupport::AllocateOrNull(uSize, static_cast<size_t>(Alignment), eArray, TAVON_CALLER);
}

void operator delete(void* p) noexcept
{
    testsupport::FreeAny(p, eScalar, false, 0, 0, TAVON_CALLER);
}

void operator delete[](void* p) noexcept
{
    testsupport::FreeAny(p, eArray, false, 0, 0, TAVON_CALLER);
}

void operator delete(void* p, std::size_t uSize) noexcept
{
    testsupport::FreeAny(p, eScalar, true, uSize, 0, TAVON_CALLER);
}

void operator delete[](void* p, std::size_t uSize) noexcept
{
    testsupport::FreeAny(p, eArray, true, uSize, 0, TAVON_CALLER);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    testsupport::FreeAny(p, eScalar, false, 0, 0, TAVON_CALLER);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    testsupport::FreeAny(p, eArray, false, 0, 0, TAVON_CALLER);
}

void operator delete(void* p, std::align_val_t Alignment) noexcept
{
    testsupport::FreeAny(p, eScalar, false, 0, static_cast<size_t>(Alignment), TAVON_CALLER);
}

void operator delete[](void* p, std::align_val_t Alignment) noexcept
{
    testsupport::FreeAny(p, eArray, false, 0, static_cast<size_t>(Alignment), TAVON_CALLER);
}

void operator delete(void* p, std::size_t uSize, std::align_val_t Alignment) noexcept
{
    testsupport::FreeAny(p, eScalar, true, uSize, static_cast<size_t>(Alignment), TAVON_CALLER);
}

void operator delete[](void* p, std::size_t uSize, std::align_val_t Alignment) noexcept
{
    testsupport::FreeAny(p, eArray, true, uSize, static_cast<size_t>(Alignment), TAVON_CALLER);
}

void operator delete(void* p, std::align_val_t Alignment, const std::nothrow_t&) noexcept
{
    testsupport::FreeAny(p, eScalar, false, 0, static_cast<size_t>(Alignment), TAVON_CALLER);
}

void operator delete[](void* p, std::align_val_t Alignment, const std::nothrow_t&) noexcept
{
    testsupport::FreeAny(p, eArray, false, 0, static_cast<size_t>(Alignment), TAVON_CALLER);
}
