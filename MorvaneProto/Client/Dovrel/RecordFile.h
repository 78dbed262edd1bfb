// Whole-file reads and replacements for the client's record files (the account record file and
// "ContentDescriptionRecord.blob").
//
// A replacement never leaves a half-written record under the file's name: the bytes go to a
// temporary file beside it, which is flushed to the disk and then moved over the old file in
// one step. A crash or a failure at any point leaves either the old file or the new one whole.
#pragma once

#include "Common/Misc/MallocedBlock.h"

#include <cstdint>
#include <string>

namespace Zarn {

// The whole file when it can be opened and is smaller than uLimit bytes; false, with the block
// emptied, when it is missing, unreadable, too large or shorter than its size said.
bool ReadRecordFile(const std::string& sPath, uint32_t uLimit, CMallocedBlock& mbOut);

// Replaces the file's content with the bytes. Throws common::CErrorCodeException when the
// temporary file cannot be written or moved; the old file then stays as it was.
void WriteRecordFile(const std::string& sPath, const uint8_t* pData, uint32_t uSize);

// The temporary file a write of sPath uses in this process.
std::string GetRecordFileTempPath(const std::string& sPath);

// For tests: the next writes stop, as a crash would, once this many bytes of the temporary
// file are written (a value above the size: after the flush, before the move), leaving the
// temporary file behind, and throw CRecordFileCutForTesting. -1 turns it off.
struct CRecordFileCutForTesting
{
};
void SetRecordFileCutForTesting(int64_t i64CutAfterBytes);
// For tests of whoever waits for a write: called on the writing thread before each flush of
// the temporary file (null: nothing). Set while no record file is written.
void SetRecordFileFlushHookForTesting(void (*pfnHook)());

} // namespace Zarn
