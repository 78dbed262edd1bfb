// A program's four-part version (major, minor, revision, build), as a version resource and an
// update package carry it, compared part by part from the left.
#pragma once

#include <cstdint>
#include <string>

namespace Zarn {

struct TProgramVersion
{
    uint16_t au16Parts[4] = {0, 0, 0, 0};
};

// Negative, zero or positive as a is lower than, equal to or higher than b.
int CompareProgramVersions(const TProgramVersion& a, const TProgramVersion& b);
// "1.2.3.4".
std::string ProgramVersionText(const TProgramVersion& version);
// The file version of a program's version resource; false when the file has none.
bool ReadProgramFileVersion(const std::string& sPath, TProgramVersion& version);

} // namespace Zarn
