#pragma once
// What a damaged blob image may end in: a blob exception, or the blob's own report that it
// could not take the memory that the image's sizes ask for. The sizes are checked against the
// format's limits, not against the process: a 32-bit process cannot take a spare area of a
// gigabyte that a 64-bit one reserves without touching it.
#include "Common/Misc/MultiFieldBlob.h"

#include <cstring>
#include <exception>

namespace testsupport
{

inline bool IsBlobRefusal(const std::exception& e)
{
    if (dynamic_cast<const common::CMultiFieldBlob::CBlobException*>(&e))
        return true;
    static const char* const s_aszNoMemory[] = {
        "common::CMultiFieldBlob::PreprocessBlob(): realloc() failed",
        "common::CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): malloc() failed",
        "common::CMultiFieldBlob::RecursivelyEnsureSizeOfSpareCapacity(): realloc() failed",
    };
    if (!dynamic_cast<const std::runtime_error*>(&e))
        return false;
    for (const char* szText : s_aszNoMemory)
        if (std::strcmp(e.what(), szText) == 0)
            return true;
    return false;
}

} // namespace testsupport
