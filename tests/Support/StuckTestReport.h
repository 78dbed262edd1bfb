// What a test program says when one of its tests stops moving: rather than being killed at
// ctest's time limit with nothing to show, it names the test and writes where each of its
// threads is, so that the wait that never ends can be found from the log of a single run.
#pragma once

#include <windows.h>

#include <cstdint>

namespace testsupport {

// Writes to the error output, for every thread of this program but the caller, the return
// addresses on its stack as module+offset, and how to turn them into source lines. Uses no
// lock that a stuck thread may hold but the loader's.
void WriteThreadStacks();

// Writes, as above, the frames of the faulting thread from the fault's registers outwards (the
// first being the fault's own place, a called garbage address included).
void WriteFaultStack(const CONTEXT& Context);

// The return addresses on a thread's stack from the context's frame outwards (the first being
// the context's own place), at most nMaxFrames of them; read with every access checked, so that
// a thread that ran on since its context was taken gives a short or odd list, never a fault.
int ReadFrames(const CONTEXT& Context, uintptr_t* puFrames, int nMaxFrames);

// Writes a line: szPrefix, then the code address as module+offset (and its address in the
// module as linked), as the frames above are written.
void WriteCodeAddress(const char* szPrefix, uintptr_t uAddress);

// Writes a text to the error output without the C library (whose lock a stuck thread may hold).
void WriteErrorText(const char* szText);

} // namespace testsupport
