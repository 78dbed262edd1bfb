// The order of the entries of an environment block ("name=value" strings) as the system keeps
// it: a program that looks a variable up may search the block on that order, so a block built
// by hand for a new process must follow it exactly.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <cstddef>

namespace common {

// The length of the name of an entry: up to its first "=" after the first character (the
// system's entries for the drives' folders begin with one), or the whole entry.
size_t EnvironmentNameLength(const char* pEntry, size_t uLength);

// Compares two names as the system orders them: each character folded to upper case (ASCII
// letters only), compared as unsigned; a name that is the start of the other comes first.
// Negative, zero or positive. Zero means the same variable: the system keeps one of them.
int CompareEnvironmentNames(const char* pA, size_t uALength, const char* pB, size_t uBLength);

} // namespace common
