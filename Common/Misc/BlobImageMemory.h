// Where the blob images' memory comes from: every image a blob owns, its second buffer, and
// every image handed to a blob to own (eTakeOwnershipOfMallocedSerializedBlob) is a block of
// these functions, never of malloc, calloc, realloc or free directly.
//
// A program may define all four itself: the test programs do (tests/Support/TestAllocator.cpp),
// so that the images lie under the checks of their allocator. A program that does not gets the
// C run time's malloc, calloc, realloc and free (BlobImageMemory.cpp, an object of its own, so that a
// program's definitions take its place at link time as a replaced operator new does).
//
// Threads: each may be called from any thread.
#pragma once

#include <cstddef>

namespace common {

// A block of uBytes (not zero), or null when there is no memory.
void* AllocateBlobImage(size_t uBytes);
// The same, zero-filled (as calloc: a large block costs no touch of its pages).
void* AllocateZeroedBlobImage(size_t uBytes);
// As realloc: the block's first bytes kept in a block of uBytes (not zero), which may lie
// elsewhere; null when there is no memory, and the block p stays as it was.
void* ResizeBlobImage(void* p, size_t uBytes);
// Gives back a block of the two above (null: nothing).
void FreeBlobImage(void* p);

} // namespace common
