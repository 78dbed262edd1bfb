/*
 * Builds damaged inputs from a run seed and a mutant number, hands them to a parser in guarded
 * memory and sorts what comes back into accepted, refused or failed. RunWith installs the fault
 * handlers and a watchdog thread, then calls RunOne for one mutant after another until the budget,
 * the time limit or a failure stops it. RunOne lets the test's make function fill a CMutant, often
 * through MutateBytes, and parses it in both placements of CGuardedBytes. The parsing thread, the
 * watchdog and the fault filter share s_szCurrent and s_uProgress, so the mutant at work can still
 * be named when the process has to be ended.
 */
#include "Support/MutationHarness.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace testsupport {

namespace {

// One splitmix64 step without stored state, used to turn seeds and numbers into well spread
// values. Each operation in it can be undone, so two different inputs cannot give the same result.
uint64_t Mix(uint64_t u)
{
    u += 0x9E3779B97F4A7C15ull;
    u = (u ^ (u >> 30)) * 0xBF58476D1CE4E5B9ull;
    u = (u ^ (u >> 27)) * 0x94D049BB133111EBull;
    return u ^ (u >> 31);
}

std::string Hex64(uint64_t u)
{
    // The longest text is "0x", 16 digits and the terminator, 19 characters in all.
    char sz[24];
    snprintf(sz, sizeof(sz), "0x%" PRIx64, u);
    return sz;
}

// Returns false when the variable is unset, empty, 64 characters or longer, or does not start with
// a number. Base 0 lets the prefix choose: "0x5eed" is hex, "17" is decimal, and a leading 0 means
// octal, so "010" gives 8.
bool ReadEnvironmentNumber(const char* szName, uint64_t* pu64Value)
{
    char sz[64];
    const DWORD dwLen = GetEnvironmentVariableA(szName, sz, sizeof(sz));
    // For a value that does not fit, the call returns the size it would need instead of the length
    // copied, so the second test catches a buffer that was not filled.
    if (dwLen == 0 || dwLen >= sizeof(sz))
        return false;
    char* pEnd = nullptr;
    *pu64Value = strtoull(sz, &pEnd, 0);
    // strtoull leaves pEnd at the start of the text when it finds no digits, which tells a real 0
    // from no number at all.
    return pEnd != sz;
}

// Mixes the performance counter, the process id and the tick count, so that test processes started
// at the same moment still get different seeds.
uint64_t FreshSeed()
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t u = static_cast<uint64_t>(counter.QuadPart);
    u = Mix(u ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 32));
    u = Mix(u ^ GetTickCount64());
    return u;
}

// The longest one mutant may take, and how long a run may go on past its own time limit
// (TAVON_MUTATION_SECONDS) before it is ended: a mutant that is slow but not stuck finishes
// inside the grace, and the run still ends well before ctest's 180 s.
const uint32_t cuMutantLimitMs = 30000;
const uint32_t cuRunGraceMs = 30000;

// What the process-ending paths (a fault in system code, a hang) print: set before each
// parse, in a fixed buffer because those paths must not allocate.
char s_szCurrent[1024] = "";
// Raised once before each parse, after s_szCurrent has been filled. The watchdog only compares it
// with the value it saw last, so the number itself has no meaning and may wrap.
std::atomic<uint32_t> s_uProgress(0);

// The last fault seen on the running thread that the translator did not take (a fault in
// system code): a catch (...) may still meet it.
thread_local EXCEPTION_RECORD t_LastUntranslatedFault;
// RunOne clears this before each parse so that an older fault is not blamed on a later mutant. It
// is per thread, so a fault on another thread leaves it alone.
thread_local bool t_bUntranslatedFault = false;

// Goes straight to the handle, past the C runtime's buffers: its callers end the process right
// afterwards, and buffered text would be lost.
void WriteStandardError(const char* szText)
{
    DWORD dwWritten = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), szText, static_cast<DWORD>(strlen(szText)), &dwWritten, nullptr);
}

// Copies the record, because the one pInfo points to lasts only while the exception is being
// dispatched. Continuing the search leaves the handling of the fault as it would have been without
// this handler.
LONG CALLBACK NoteUntranslatedFault(EXCEPTION_POINTERS* pInfo)
{
    if (pInfo->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
    {
        t_LastUntranslatedFault = *pInfo->ExceptionRecord;
        t_bUntranslatedFault = true;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// The last stop for a fault that nothing caught. It works with a stack buffer and s_szCurrent
// because the heap may be damaged or locked by now. Exit code 3 tells this end from the watchdog's
// 4.
LONG WINAPI EndOnUnhandledFault(EXCEPTION_POINTERS* pInfo)
{
    char sz[256];
    const EXCEPTION_RECORD* pRecord = pInfo->ExceptionRecord;
    const uint64_t u64At = reinterpret_cast<uintptr_t>(pRecord->ExceptionAddress);
    // For an access violation the second parameter is the address that was touched. Other
    // exceptions may carry fewer parameters, and then 0 is printed.
    const uint64_t u64Accessed = pRecord->NumberParameters >= 2 ? pRecord->ExceptionInformation[1] : 0;
    snprintf(sz, sizeof(sz), "\nmutation run ended by an unhandled fault 0x%08lx at 0x%" PRIx64 " (accessed 0x%" PRIx64 ") in\n",
             static_cast<unsigned long>(pRecord->ExceptionCode), u64At, u64Accessed);
    WriteStandardError(sz);
    WriteStandardError(s_szCurrent);
    WriteStandardError("\n");
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Ends the process, naming the mutant, when one mutant takes longer than a parse ever should
// or the whole run outlasts its time limit by the grace below: whatever a mutant does, the
// run ends with a message well inside the time limit of one test (180 s).
class CWatchdog
{
public:
    // uRunLimitMs 0: no limit for the whole run.
    explicit CWatchdog(uint32_t uRunLimitMs)
        : m_hStop(CreateEventA(nullptr, TRUE, FALSE, nullptr)), m_uRunLimitMs(uRunLimitMs), m_Thread([this] { Watch(); })
    {
    }
    ~CWatchdog()
    {
        // The event ends the wait in Watch at once instead of after up to 500 ms. The handle may
        // be closed only after the join, since the thread waits on it until then.
        SetEvent(m_hStop);
        m_Thread.join();
        CloseHandle(m_hStop);
    }

private:
    // Looks at s_uProgress twice a second and remembers when it last changed. The counter moves
    // before each placement, so the 30 s cover one parse plus whatever follows it up to the next,
    // including the making of the next mutant. Because of the polling, a stuck mutant is ended up
    // to about half a second late.
    void Watch()
    {
        const auto start = std::chrono::steady_clock::now();
        uint32_t uLast = s_uProgress.load();
        auto lastChange = start;
        while (WaitForSingleObject(m_hStop, 500) == WAIT_TIMEOUT)
        {
            const auto now = std::chrono::steady_clock::now();
            const uint32_t uNow = s_uProgress.load();
            if (uNow != uLast)
            {
                uLast = uNow;
                lastChange = now;
            }
            const char* szWhy = nullptr;
            // Tested before the run limit, so that a mutant that is really stuck is reported as
            // such even when both limits have passed.
            if (now - lastChange >= std::chrono::milliseconds(cuMutantLimitMs))
                szWhy = "\nmutation run ended: one mutant took over 30 s:\n";
            else if (m_uRunLimitMs != 0 && now - start >= std::chrono::milliseconds(m_uRunLimitMs))
                szWhy = "\nmutation run ended: the run outlasted its time limit; the mutant at work:\n";
            if (szWhy)
            {
                WriteStandardError(szWhy);
                WriteStandardError(s_szCurrent);
                WriteStandardError("\n");
                TerminateProcess(GetCurrentProcess(), 4);
            }
        }
    }

    HANDLE m_hStop;
    uint32_t m_uRunLimitMs;
    // Must stay the last member: members are initialised in the order of declaration, and the
    // thread starts using m_hStop and m_uRunLimitMs as soon as it is created.
    std::thread m_Thread;
};

// Writes little-endian, low byte first. The caller makes sure that uAt and uAt + 1 lie inside v;
// nothing is checked here.
void PutU16(std::vector<uint8_t>& v, size_t uAt, uint16_t u)
{
    v[uAt] = static_cast<uint8_t>(u);
    v[uAt + 1] = static_cast<uint8_t>(u >> 8);
}

// Little-endian as well: 0x12345678 is stored as 78 56 34 12. All four bytes from uAt on must
// exist.
void PutU32(std::vector<uint8_t>& v, size_t uAt, uint32_t u)
{
    for (int i = 0; i < 4; ++i)
        v[uAt + i] = static_cast<uint8_t>(u >> (8 * i));
}

// Reads back what PutU32 writes, under the same precondition of four bytes from uAt on.
uint32_t GetU32(const std::vector<uint8_t>& v, size_t uAt)
{
    return static_cast<uint32_t>(v[uAt]) | (static_cast<uint32_t>(v[uAt + 1]) << 8) |
           (static_cast<uint32_t>(v[uAt + 2]) << 16) | (static_cast<uint32_t>(v[uAt + 3]) << 24);
}

} // namespace

// ---------------------------------------------------------------------------------------------

uint64_t CMutationRandom::Next()
{
    // The state only moves on by a fixed odd step, wrapping at 64 bits; the mixing is done on a
    // copy. So the sequence depends on nothing but the starting seed.
    m_u64State += 0x9E3779B97F4A7C15ull;
    uint64_t u = m_u64State;
    u = (u ^ (u >> 30)) * 0xBF58476D1CE4E5B9ull;
    u = (u ^ (u >> 27)) * 0x94D049BB133111EBull;
    return u ^ (u >> 31);
}

uint32_t CMutationRandom::Below(uint32_t uBound)
{
    // The remainder of a 64-bit draw favours small results by less than one part in 2^32 for a
    // 32-bit bound. With a bound of 0 nothing is drawn and the state stays where it was.
    return uBound ? static_cast<uint32_t>(Next() % uBound) : 0;
}

// Mixing the number first spreads neighbours such as 0 and 1 far apart before the seed is added.
// As Mix gives different results for different inputs, no two mutants of one run start from the
// same state. The bytes stay empty until the make function fills them.
CMutant::CMutant(uint64_t u64RunSeed, uint32_t uIndex) : m_Random(Mix(u64RunSeed ^ Mix(uIndex))), m_uIndex(uIndex)
{
}

void CMutant::Note(const std::string& sWhat)
{
    if (!m_sDescription.empty())
        m_sDescription += "; ";
    m_sDescription += sWhat;
}

// Clips the range, draws one of ten kinds of damage and notes what it did; offsets in the notes
// count from the start of v, not from uFrom. The order and number of draws are part of what a seed
// means: changing them makes an old seed and number give another mutant.
void MutateBytes(CMutant& mutant, std::vector<uint8_t>& v, size_t uFrom, size_t uTo, const std::string& sWhere)
{
    CMutationRandom& r = mutant.Random();
    uTo = std::min(uTo, v.size());
    // With uTo clipped first, a range that starts behind the end becomes an empty one at the end,
    // and uSpan below cannot wrap.
    uFrom = std::min(uFrom, uTo);
    const uint32_t uSpan = static_cast<uint32_t>(uTo - uFrom);
    const std::string sAt = sWhere.empty() ? std::string() : sWhere + ": ";
    // Draws an offset at which uWidth bytes still fit in the range; uSpan must be at least uWidth,
    // or the subtraction wraps. With uFrom 10, a span of 8 and width 4, Below(5) gives offsets 10
    // to 14, and the last of them covers bytes 14 to 17.
    auto at = [&](uint32_t uWidth) { return uFrom + r.Below(uSpan - uWidth + 1); };
    // Kinds 5 and 7 only add bytes and so work on an empty range. The others call at() and need as
    // many bytes as they change, which the test below ensures.
    uint32_t uKind = r.Below(10);
    // Too little room for the chosen change: put bytes in instead.
    if ((uKind <= 1 && uSpan < 1) || (uKind == 2 && uSpan < 2) || ((uKind == 3 || uKind == 9) && uSpan < 4) ||
        ((uKind == 4 || uKind == 6 || uKind == 8) && uSpan < 1))
        uKind = 7;
    switch (uKind)
    {
    case 0:
    {
        // One to three flips. Two of them can hit the same bit and cancel out, so a mutant may
        // equal the input it was made from.
        const uint32_t uFlips = 1 + r.Below(3);
        for (uint32_t i = 0; i < uFlips; ++i)
        {
            const size_t uAt = at(1);
            const uint32_t uBit = r.Below(8);
            v[uAt] ^= static_cast<uint8_t>(1u << uBit);
            mutant.Note(sAt + "flip bit " + std::to_string(uBit) + " of byte " + std::to_string(uAt));
        }
        break;
    }
    case 1:
    {
        static const uint8_t c[] = {0x00, 0x01, 0x7F, 0x80, 0xFE, 0xFF};
        const size_t uAt = at(1);
        v[uAt] = c[r.Below(sizeof(c))];
        mutant.Note(sAt + "byte " + std::to_string(uAt) + " = " + std::to_string(v[uAt]));
        break;
    }
    case 2:
    {
        static const uint16_t c[] = {0, 1, 2, 5, 6, 9, 10, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
        const size_t uAt = at(2);
        // One draw in four is any 16-bit value; the rest come from the table of edge values.
        const uint16_t u = r.OneIn(4) ? static_cast<uint16_t>(r.Next()) : c[r.Below(sizeof(c) / sizeof(c[0]))];
        PutU16(v, uAt, u);
        mutant.Note(sAt + "u16 at " + std::to_string(uAt) + " = " + std::to_string(u));
        break;
    }
    case 3:
    {
        const uint32_t uSize = static_cast<uint32_t>(v.size());
        // The entries around uSize aim at length checks that are off by one. At least four bytes
        // are present in this case, so uSize - 1 does not wrap.
        const uint32_t c[] = {0, 1, 6, 9, 10, 11, uSize - 1, uSize, uSize + 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF6u, 0xFFFFFFFFu};
        const size_t uAt = at(4);
        const uint32_t u = r.OneIn(4) ? static_cast<uint32_t>(r.Next()) : c[r.Below(sizeof(c) / sizeof(c[0]))];
        PutU32(v, uAt, u);
        mutant.Note(sAt + "u32 at " + std::to_string(uAt) + " = " + std::to_string(u));
        break;
    }
    case 4:
    {
        const size_t uAt = at(1);
        // Cuts to the end of the range, not of the input; bytes behind uTo move down. In 100 bytes
        // with the range 20 to 60 and uAt 50, ten bytes go and 90 remain.
        v.erase(v.begin() + static_cast<ptrdiff_t>(uAt), v.begin() + static_cast<ptrdiff_t>(uTo));
        mutant.Note(sAt + "cut from " + std::to_string(uAt) + " to " + std::to_string(uTo));
        break;
    }
    case 5:
    {
        const uint32_t uMore = 1 + r.Below(32);
        const bool bZeros = r.OneIn(2);
        std::vector<uint8_t> more(uMore, 0);
        if (!bZeros)
            for (uint8_t& b : more)
                b = r.Byte();
        // Goes in at the end of the range. When that is not the end of the input, the bytes behind
        // it move up.
        v.insert(v.begin() + static_cast<ptrdiff_t>(uTo), more.begin(), more.end());
        mutant.Note(sAt + std::to_string(uMore) + (bZeros ? " zero" : " random") + " bytes appended at " +
                    std::to_string(uTo));
        break;
    }
    case 6:
    {
        const size_t uAt = at(1);
        // Keeps the cut inside the range: with uAt 15, uTo 20 and a drawn length of 9, only 5
        // bytes go.
        const size_t uCut = std::min<size_t>(1 + r.Below(16), uTo - uAt);
        v.erase(v.begin() + static_cast<ptrdiff_t>(uAt), v.begin() + static_cast<ptrdiff_t>(uAt + uCut));
        mutant.Note(sAt + std::to_string(uCut) + " bytes cut out at " + std::to_string(uAt));
        break;
    }
    case 7:
    {
        // The extra 1 allows a place right at the end of the range. For an empty range Below(1)
        // gives 0, so the bytes go in at uFrom.
        const size_t uAt = uFrom + r.Below(uSpan + 1);
        const uint32_t uMore = 1 + r.Below(16);
        std::vector<uint8_t> more(uMore);
        for (uint8_t& b : more)
            b = r.Byte();
        v.insert(v.begin() + static_cast<ptrdiff_t>(uAt), more.begin(), more.end());
        mutant.Note(sAt + std::to_string(uMore) + " bytes put in at " + std::to_string(uAt));
        break;
    }
    case 8:
    {
        const size_t uAt = at(1);
        const size_t uRun = std::min<size_t>(1 + r.Below(32), uTo - uAt);
        // The run is copied out first, because a vector must not be given a range of its own
        // elements to insert.
        const std::vector<uint8_t> run(v.begin() + static_cast<ptrdiff_t>(uAt),
                                       v.begin() + static_cast<ptrdiff_t>(uAt + uRun));
        v.insert(v.begin() + static_cast<ptrdiff_t>(uAt + uRun), run.begin(), run.end());
        mutant.Note(sAt + std::to_string(uRun) + " bytes at " + std::to_string(uAt) + " repeated");
        break;
    }
    default:
    {
        // A near miss: a size off by a little gets past the checks that a wild one fails.
        const size_t uAt = at(4);
        // Gives -8 to 8, and 0 is turned into 1 so that the word does change. The addition is
        // unsigned and wraps: 0 moved by -3 becomes 0xFFFFFFFD.
        const int32_t nDelta = static_cast<int32_t>(r.Below(17)) - 8;
        PutU32(v, uAt, GetU32(v, uAt) + static_cast<uint32_t>(nDelta == 0 ? 1 : nDelta));
        mutant.Note(sAt + "u32 at " + std::to_string(uAt) + " moved by " + std::to_string(nDelta == 0 ? 1 : nDelta));
        break;
    }
    }
}

// ---------------------------------------------------------------------------------------------

CGuardedBytes::CGuardedBytes()
    : m_hSection(nullptr), m_pWritable(nullptr), m_pRegion(nullptr), m_uDataBytes(0), m_pPlaced(nullptr), m_uPlaced(0)
{
    // Room for four units of 64 KiB from the start, so inputs up to 256 KiB need no new mapping
    // later.
    Reserve(256 * 1024);
}

CGuardedBytes::~CGuardedBytes()
{
    Release();
}

namespace {

// Views are placed at multiples of this; the guards around the read-only view are as large.
const size_t cuGranularity = 0x10000;

} // namespace

// Gives back whatever is held and resets the fields, so it may be called with nothing held or
// again later. The guards and the view are three separate pieces and are freed one by one. With
// 0x40000 data bytes the second guard starts at m_pRegion + 0x50000, so m_uDataBytes must still be
// the size the region was built with.
void CGuardedBytes::Release()
{
    if (m_pRegion)
    {
        UnmapViewOfFile(m_pRegion + cuGranularity);
        VirtualFree(m_pRegion, 0, MEM_RELEASE);
        VirtualFree(m_pRegion + cuGranularity + m_uDataBytes, 0, MEM_RELEASE);
    }
    if (m_pWritable)
        UnmapViewOfFile(m_pWritable);
    if (m_hSection)
        CloseHandle(m_hSection);
    m_hSection = nullptr;
    m_pWritable = nullptr;
    m_pRegion = nullptr;
    m_uDataBytes = 0;
    m_pPlaced = nullptr;
    m_uPlaced = 0;
}

// The bytes live in one section mapped twice: a writable view to copy each mutant in, and a
// read-only view with no-access reservations on both sides for the parser. So a mutant costs
// a copy and no change of page protection, which is slow under Wine.
void CGuardedBytes::Reserve(size_t uBytes)
{
    // Rounds up to whole units of 64 KiB: 70000 bytes become 0x20000. An existing mapping that is
    // large enough is kept, so the memory grows but does not shrink between mutants.
    const size_t uData = (uBytes + cuGranularity - 1) & ~(cuGranularity - 1);
    if (m_pRegion && uData <= m_uDataBytes)
        return;
    Release();
    // A section cannot have size 0, so an empty request gets one unit.
    const size_t uSize = uData ? uData : cuGranularity;
    // Backed by the paging file, not by a file on disk. The size is widened to 64 bits before the
    // shift, since shifting a 32-bit size_t by 32 is undefined.
    m_hSection = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                    static_cast<DWORD>(static_cast<uint64_t>(uSize) >> 32), static_cast<DWORD>(uSize),
                                    nullptr);
    if (!m_hSection)
        throw std::runtime_error("no section for the guarded bytes");
    m_pWritable = static_cast<uint8_t*>(MapViewOfFile(m_hSection, FILE_MAP_WRITE, 0, 0, uSize));
    if (!m_pWritable)
        throw std::runtime_error("no writable view of the guarded bytes");
    // Between giving the found range back and mapping into it, another thread of the process may
    // take part of it. Then a step below fails and the search starts again, at most 16 times.
    for (int nTry = 0; nTry < 16 && !m_pRegion; ++nTry)
    {
        // Find room for guard, view and guard; then put the view and the guards in it.
        uint8_t* pBase = static_cast<uint8_t*>(VirtualAlloc(nullptr, uSize + 2 * cuGranularity, MEM_RESERVE, PAGE_NOACCESS));
        if (!pBase)
            break;
        // A view can be mapped only at addresses that are free, so the reservation that found the
        // room has to go first.
        VirtualFree(pBase, 0, MEM_RELEASE);
        uint8_t* pView = static_cast<uint8_t*>(MapViewOfFileEx(m_hSection, FILE_MAP_READ, 0, 0, uSize, pBase + cuGranularity));
        if (!pView)
            continue;
        const bool bBefore = VirtualAlloc(pBase, cuGranularity, MEM_RESERVE, PAGE_NOACCESS) == pBase;
        uint8_t* pAfter = pBase + cuGranularity + uSize;
        const bool bAfter = VirtualAlloc(pAfter, cuGranularity, MEM_RESERVE, PAGE_NOACCESS) == pAfter;
        // The region counts only when the view and both guards are in place. Otherwise the pieces
        // that were obtained are given back before the next try.
        if (bBefore && bAfter)
        {
            m_pRegion = pBase;
            break;
        }
        if (bBefore)
            VirtualFree(pBase, 0, MEM_RELEASE);
        if (bAfter)
            VirtualFree(pAfter, 0, MEM_RELEASE);
        UnmapViewOfFile(pView);
    }
    if (!m_pRegion)
        throw std::runtime_error("no guarded view for the guarded bytes");
    // Set only now, together with a complete region, because Release finds the second guard by it.
    m_uDataBytes = uSize;
}

// Copies through the writable view; the read-only view shows the same section, so the bytes appear
// there at once. The pointer holds until the next call, which overwrites the bytes and may map the
// memory anew. One placement guards one side closely, which is why RunOne uses both.
const uint8_t* CGuardedBytes::Place(const std::vector<uint8_t>& vecBytes, EPlacement ePlacement)
{
    Reserve(vecBytes.size());
    // For 100 bytes in a 262144-byte view the offset is 262044, so the byte after the last is the
    // first of the guard. An empty input then points at the guard itself, and reading even one
    // byte faults.
    const size_t uOffset = ePlacement == eEndsAtNoAccessPage ? m_uDataBytes - vecBytes.size() : 0;
    // An empty vector may return a null pointer from data(), which memcpy must not be given even
    // for length 0.
    if (!vecBytes.empty())
        std::memcpy(m_pWritable + uOffset, vecBytes.data(), vecBytes.size());
    m_pPlaced = m_pRegion + cuGranularity + uOffset;
    m_uPlaced = vecBytes.size();
    return m_pPlaced;
}

// Compares before subtracting, so the unsigned differences do not wrap. The distance of 0x10000
// matches the size of a guard. For 100 bytes placed at address P, P + 100 is "0 bytes past the
// end" and P - 1 is "1 bytes before the start". An address inside the input points to a write,
// since reading there is allowed.
std::string CGuardedBytes::DescribeAddress(uintptr_t uAddress) const
{
    const uintptr_t uBegin = reinterpret_cast<uintptr_t>(m_pPlaced);
    const uintptr_t uEnd = uBegin + m_uPlaced;
    if (uAddress >= uBegin && uAddress < uEnd)
        return "byte " + std::to_string(uAddress - uBegin) + " of the read-only input";
    if (uAddress >= uEnd && uAddress - uEnd < 0x10000)
        return std::to_string(uAddress - uEnd) + " bytes past the end of the input";
    if (uAddress < uBegin && uBegin - uAddress <= 0x10000)
        return std::to_string(uBegin - uAddress) + " bytes before the start of the input";
    return "an address away from the input";
}

const char* PlacementName(CGuardedBytes::EPlacement ePlacement)
{
    return ePlacement == CGuardedBytes::eEndsAtNoAccessPage ? "ending at a no-access page"
                                                             : "starting after a no-access page";
}

// ---------------------------------------------------------------------------------------------

CMutationRun::CMutationRun(const std::string& sParser, uint32_t uBudget)
    : m_sParser(sParser), m_u64Seed(0), m_uBudget(uBudget), m_uSeconds(cuDefaultMutationSeconds), m_bOnlyOne(false), m_uOnly(0), m_uTried(0), m_uAccepted(0), m_uSlowest(0), m_dSlowestMs(0)
{
    uint64_t u64 = 0;
    // TAVON_MUTATION_ONLY is looked at only when a seed was given: under a fresh seed the number
    // would name a different mutant each time.
    if (!ReadEnvironmentNumber("TAVON_MUTATION_SEED", &m_u64Seed))
        m_u64Seed = FreshSeed();
    else if (ReadEnvironmentNumber("TAVON_MUTATION_ONLY", &u64))
    {
        m_bOnlyOne = true;
        m_uOnly = static_cast<uint32_t>(u64);
    }
    if (ReadEnvironmentNumber("TAVON_MUTATION_BUDGET", &u64))
        m_uBudget = static_cast<uint32_t>(u64);
    m_uSeconds = cuDefaultMutationSeconds;
    if (ReadEnvironmentNumber("TAVON_MUTATION_SECONDS", &u64))
        m_uSeconds = static_cast<uint32_t>(u64);
    printf("[ mutation ] %s: seed %s (rerun: TAVON_MUTATION_SEED=%s), %u mutants%s\n", m_sParser.c_str(),
           Hex64(m_u64Seed).c_str(), Hex64(m_u64Seed).c_str(), m_bOnlyOne ? 1u : m_uBudget,
           m_bOnlyOne ? (" (only number " + std::to_string(m_uOnly) + ")").c_str() : "");
    // Pushes the seed out before parsing begins; ending the process by TerminateProcess would lose
    // text still in the buffer.
    fflush(stdout);
    ::testing::Test::RecordProperty("mutation_seed", Hex64(m_u64Seed));
}

CMutationRun::~CMutationRun()
{
}

// Builds the text that names a mutant in every report, with the settings to rerun it alone. It
// allocates, so RunOne calls it before the parse and keeps a copy in s_szCurrent for the paths
// that must not.
std::string CMutationRun::Identify(const CMutant& mutant, CGuardedBytes::EPlacement ePlacement) const
{
    return m_sParser + " mutant " + std::to_string(mutant.Index()) + " of seed " + Hex64(m_u64Seed) + ", " +
           PlacementName(ePlacement) + " (rerun alone: TAVON_MUTATION_SEED=" + Hex64(m_u64Seed) +
           " TAVON_MUTATION_ONLY=" + std::to_string(mutant.Index()) + "), " + std::to_string(mutant.Bytes().size()) +
           " bytes: " + mutant.Description();
}

void CMutationRun::RunWith(const MakeFunction& fnMake, const ParseFunction& fnParse,
                           const std::function<bool(const std::exception&)>& fnIsRefusal)
{
    // RunOne takes any failure it finds after a parse as the work of that mutant. An earlier
    // failure of the test would be blamed on the first one.
    if (::testing::Test::HasFailure())
    {
        ADD_FAILURE() << "a mutation run needs a test without failures so far";
        return;
    }
    CStructuredExceptionTranslatorScope translator;
    // Last in line: it sees only the faults that the translator leaves alone.
    PVOID pHandler = AddVectoredExceptionHandler(0, &NoteUntranslatedFault);
    LPTOP_LEVEL_EXCEPTION_FILTER pfnPreviousFilter = SetUnhandledExceptionFilter(&EndOnUnhandledFault);
    const auto start = std::chrono::steady_clock::now();
    {
        // A short run (a test of the harness) gets a grace as short as itself; no limit of
        // its own (0) means no limit for the whole run either.
        const uint64_t u64RunMs = static_cast<uint64_t>(m_uSeconds) * 1000;
        // The default of 60 s gives 60000 + 30000 = 90000 ms, a limit of 5 s gives 10000 ms, and 0
        // stays 0, which the watchdog reads as no limit.
        const uint64_t u64LimitMs = u64RunMs + std::min<uint64_t>(cuRunGraceMs, u64RunMs);
        // Lives only in this block, so its thread has ended before the handlers are taken out and
        // the report is printed.
        CWatchdog watchdog(static_cast<uint32_t>(std::min<uint64_t>(u64LimitMs, 0xFFFFFFFFu)));
        if (m_bOnlyOne)
            RunOne(m_uOnly, fnMake, fnParse, fnIsRefusal);
        else
            for (uint32_t i = 0; i < m_uBudget; ++i)
            {
                if (!RunOne(i, fnMake, fnParse, fnIsRefusal))
                    break;
                // After every mutant: a run of slow mutants stops on time, not 255 mutants later.
                if (m_uSeconds && std::chrono::steady_clock::now() - start > std::chrono::seconds(m_uSeconds))
                {
                    printf("[ mutation ] %s: stopped by the time limit of %u s after %u of %u mutants\n",
                           m_sParser.c_str(), m_uSeconds, i + 1, m_uBudget);
                    break;
                }
            }
    }
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Puts back the filter that was there before, so faults in later tests are not reported as
    // those of a mutation run.
    SetUnhandledExceptionFilter(pfnPreviousFilter);
    RemoveVectoredExceptionHandler(pHandler);
    Report(dSeconds);
}

// Makes one mutant, parses it in both placements and compares the two outcomes. A mutant is
// counted as accepted or refused only when it gets through both; every failure is reported here
// and returns false.
bool CMutationRun::RunOne(uint32_t uIndex, const MakeFunction& fnMake, const ParseFunction& fnParse,
                          const std::function<bool(const std::exception&)>& fnIsRefusal)
{
    const auto started = std::chrono::steady_clock::now();
    CMutant mutant(m_u64Seed, uIndex);
    try
    {
        fnMake(mutant);
    }
    catch (const std::exception& e)
    {
        // A failure to make the mutant is the test's own and not the parser's, so it is reported
        // apart and not counted as tried.
        ADD_FAILURE() << "making " << m_sParser << " mutant " << uIndex << " of seed " << Hex64(m_u64Seed)
                      << " failed: " << e.what() << " (" << mutant.Description() << ")";
        return false;
    }
    // The parse function takes a 32-bit size, and a larger one would be cut short without notice.
    if (mutant.Bytes().size() > 0xFFFFFFFFu)
    {
        ADD_FAILURE() << "mutant too large";
        return false;
    }
    ++m_uTried;
    std::string sFirstOutcome;
    for (CGuardedBytes::EPlacement ePlacement : {CGuardedBytes::eEndsAtNoAccessPage, CGuardedBytes::eStartsAfterNoAccessPage})
    {
        const uint8_t* p = m_Guarded.Place(mutant.Bytes(), ePlacement);
        // The name must be in place before the counter moves, so that the watchdog does not start
        // a new count under the old name. A long description is cut to fit the buffer.
        snprintf(s_szCurrent, sizeof(s_szCurrent), "%s", Identify(mutant, ePlacement).c_str());
        s_uProgress.fetch_add(1);
        t_bUntranslatedFault = false;
        std::string sOutcome = "accepted";
        try
        {
            fnParse(p, static_cast<uint32_t>(mutant.Bytes().size()));
        }
        catch (const common::CConvertedWin32StructuredException& e)
        {
            // The exception may come without a record. The address is described only for an access
            // violation, whose second parameter holds it.
            const EXCEPTION_RECORD* pRecord = e.GetExceptionPointers() ? e.GetExceptionPointers()->ExceptionRecord : nullptr;
            std::string sWhere;
            if (pRecord && pRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && pRecord->NumberParameters >= 2)
                sWhere = " (" + m_Guarded.DescribeAddress(pRecord->ExceptionInformation[1]) + ")";
            ADD_FAILURE() << "fault in " << Identify(mutant, ePlacement) << ": " << e.what() << sWhere;
            return false;
        }
        catch (const std::exception& e)
        {
            if (!fnIsRefusal(e))
            {
                ADD_FAILURE() << "unexpected " << typeid(e).name() << " \"" << e.what() << "\" from "
                              << Identify(mutant, ePlacement);
                return false;
            }
            // The text of the refusal stands for the outcome: it is compared between the
            // placements and is the key under which refusals are counted.
            sOutcome = e.what();
        }
        catch (...)
        {
            std::string sFault;
            if (t_bUntranslatedFault)
                sFault = " after an access violation in system code at " +
                         Hex64(reinterpret_cast<uintptr_t>(t_LastUntranslatedFault.ExceptionAddress)) + " on " +
                         m_Guarded.DescribeAddress(t_LastUntranslatedFault.ExceptionInformation[1]);
            ADD_FAILURE() << "unknown exception" << sFault << " from " << Identify(mutant, ePlacement);
            return false;
        }
        // Catches failures reported without an exception, such as a failed assertion. The parse
        // may have returned normally or refused the input.
        if (::testing::Test::HasFailure())
        {
            ADD_FAILURE() << "the failure above came from " << Identify(mutant, ePlacement);
            return false;
        }
        if (ePlacement == CGuardedBytes::eEndsAtNoAccessPage)
        {
            sFirstOutcome = sOutcome;
        }
        else if (sOutcome != sFirstOutcome)
        {
            // The bytes were the same both times, so the result depended on something else, such
            // as the address or state left from the first parse.
            ADD_FAILURE() << "the same bytes gave \"" << sFirstOutcome << "\" and then \"" << sOutcome << "\": "
                          << Identify(mutant, ePlacement);
            return false;
        }
    }
    if (sFirstOutcome == "accepted")
        ++m_uAccepted;
    else
        ++m_mapRefusals[sFirstOutcome];
    // Covers making the mutant and both parses. On equal times the earlier mutant stays the
    // slowest.
    const double dMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    if (dMs > m_dSlowestMs)
    {
        m_dSlowestMs = dMs;
        m_uSlowest = uIndex;
    }
    return true;
}

void CMutationRun::Report(double dSeconds) const
{
    const double dRate = dSeconds > 0 ? m_uTried / dSeconds : 0;
    printf("[ mutation ] %s: %u mutants, each parsed in both placements, in %.2f s: %.0f mutants/s; %u accepted, "
           "%u refused\n",
           m_sParser.c_str(), m_uTried, dSeconds, dRate, m_uAccepted, m_uTried - m_uAccepted);
    printf("[ mutation ] %s: slowest mutant %u took %.1f ms\n", m_sParser.c_str(), m_uSlowest, m_dSlowestMs);
    std::vector<std::pair<uint32_t, std::string>> vecByCount;
    for (const auto& entry : m_mapRefusals)
        vecByCount.emplace_back(entry.second, entry.first);
    // The map is ordered by text, so the pairs are turned round to put the count first. Sorting
    // through reverse iterators puts the most frequent refusal at the front.
    std::sort(vecByCount.rbegin(), vecByCount.rend());
    for (const auto& entry : vecByCount)
        printf("[ mutation ]   %7u  %s\n", entry.first, entry.second.c_str());
    fflush(stdout);
    ::testing::Test::RecordProperty("mutants", static_cast<int>(m_uTried));
    ::testing::Test::RecordProperty("mutants_per_second", static_cast<int>(dRate));
}

} // namespace testsupport
