// Nothing else belongs in this file: a program that defines these functions itself must not
// pull this object in for some other name.
#include "Common/Misc/BlobImageMemory.h"

#include <cstdlib>

namespace common {

void* AllocateBlobImage(size_t uBytes)
{
    return std::malloc(uBytes);
}

void* AllocateZeroedBlobImage(size_t uBytes)
{
    return std::calloc(uBytes, 1);
}

void* ResizeBlobImage(void* p, size_t uBytes)
{
    return std::realloc(p, uBytes);
}

void FreeBlobImage(void* p)
{
    std::free(p);
}

} // namespace common
