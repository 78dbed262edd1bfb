// The test programs' own operator new and delete (every replaceable form), so that a use of
// freed memory fails where it happens, in every run, instead of now and then much later.
//
// Each block has a header before it (a mark, its size and form, where it was allocated) and a
// guard after it. A fresh block is filled with 0xCD; a freed one with 0xFE, which as a pointer or
// a code address is non-canonical at 64 bits and in the system's half at 32, so that a call
// through a freed object faults at once. Freed blocks stay out of reuse in a quarantine (first
// in, first out, up to cuQuarantineBytes and cuQuarantineBlocks) and are checked as they leave
// it: a changed byte is a write after free. A second delete, a delete of a block that did not
// come from here (or of the wrong form, size or alignment), a write past a block's end or over
// its header: each ends the program at once with a report on the error output (what and where,
// the frames of the thread that found it, the places that allocated and freed the block) and
// the exit code cuTestAllocatorFault.
//
// The blob images (common::AllocateBlobImage, AllocateZeroedBlobImage, ResizeBlobImage and
// FreeBlobImage, which this file defines in the library's place) are its blocks too, with the
// same fill (none for a zeroed one: its pages stay untouched, as calloc's), guard and checks, but
// each on pages of its own: a free takes its pages away, so that a later read or write of the
// image faults where it happens and ends the program with the report (the frames of the
// image's allocation, of its free and of the use). An image ends where its pages end, before a
// page that is never there, so a read or write past its end faults where it happens as well
// (freed or not), with the report of the image's allocation and the use; its start has no
// alignment then. Every resize moves the image. A freed image's
// address range stays out of reuse while it is in a quarantine of its own (up to
// cuImageQuarantineBlocks and cu64ImageQuarantineBytes of pages).
//
// TAVON_TEST_ALLOCATOR=off (read once, before the first allocation) gives the C run time's
// plain malloc and free instead, as a program without this file has, for comparison.
//
// Threads: every function may be called from any thread, at any time of the process's life
// (before main and during the static objects' end included).
#pragma once

#include <cstddef>
#include <cstdint>

namespace testsupport {

// The exit code of a program that the allocator ended (the system's own for a damaged heap).
const uint32_t cuTestAllocatorFault = 0xC0000374u;

const uint64_t cu64QuarantineBytes = 64ull << 20;
const size_t cuQuarantineBlocks = size_t(1) << 17;
const uint64_t cu64ImageQuarantineBytes = 64ull << 20;
const size_t cuImageQuarantineBlocks = 1024;

// Whether this process runs on the test allocator (not switched off).
bool IsTestAllocatorOn();

// Puts the report of a use of a freed blob image ahead of every other handler of faults (the
// fault translator's included): a program calls it once its translator is installed.
void WatchFreedBlobImages();

// Whether p, a block that AllocateBlobImage gave, has not been freed yet.
bool IsLiveBlobImage(const void* p);

// Checks every block still in the quarantine for writes after free (reported as above): a
// program calls it at its end, for the blocks freed last.
void CheckTestAllocatorQuarantine();

} // namespace testsupport
