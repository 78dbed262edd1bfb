// What a test program says when one of its tests stops moving: rather than being killed at
// ctest's time limit with nothing to show, it names the test and writes where each of its
// threads is, so that the wait that never ends can be found from the log of a single run.
#pragma once

#include <windows.h>

namespace testsupport {

// Writes to the error output, for every thread of this program but the caller, the return
// addresses on its stack as module+offset, and how to turn them into source lines. Uses no
// lock that a stuck thread may hold but the loader's.
void WriteThreadStacks();

// Writes, as above, the frames of the faulting thread from the fault's registers outwards (the
// first being the fault's own place, a called garbage address included).
void WriteFaultStack(const CONTEXT& Context);

// Writes a text to the error output without the C library (whose lock a stuck thread may hold).
void WriteErrorText(const char* szText);

} // namespace testsupport
