/*
 * Reads a program file's four-part version from its version resource, and compares such versions
 * or turns them into dotted text.
 */
#include "MorvaneProto/Client/Pellorn/ProgramVersion.h"

#include <windows.h>

#include <vector>

namespace Zarn {

int CompareProgramVersions(const TProgramVersion& a, const TProgramVersion& b)
{
    for (int i = 0; i < 4; ++i)
        if (a.au16Parts[i] != b.au16Parts[i])
            return a.au16Parts[i] < b.au16Parts[i] ? -1 : 1;
    return 0;
}

std::string ProgramVersionText(const TProgramVersion& version)
{
    std::string sText;
    for (int i = 0; i < 4; ++i)
    {
        if (i > 0)
            sText += '.';
        sText += std::to_string(version.au16Parts[i]);
    }
    return sText;
}

bool ReadProgramFileVersion(const std::string& sPath, TProgramVersion& version)
{
    DWORD dwIgnored = 0;
    const DWORD dwSize = GetFileVersionInfoSizeA(sPath.c_str(), &dwIgnored);
    if (dwSize == 0)
        return false;
    std::vector<uint8_t> vecBlock(dwSize);
    if (!GetFileVersionInfoA(sPath.c_str(), 0, dwSize, vecBlock.data()))
        return false;
    VS_FIXEDFILEINFO* pInfo = nullptr;
    UINT uLength = 0;
    // The root block's pointer leads into vecBlock, so it holds only while that buffer lives. The
    // caller's version is untouched on each failing path.
    if (!VerQueryValueA(vecBlock.data(), "\\", reinterpret_cast<void**>(&pInfo), &uLength) || pInfo == nullptr ||
        uLength < sizeof(VS_FIXEDFILEINFO) || pInfo->dwSignature != 0xFEEF04BD)
        return false;
    // Each 32-bit half packs two parts, high word first: 0x00010002 gives 1 and 2.
    version.au16Parts[0] = HIWORD(pInfo->dwFileVersionMS);
    version.au16Parts[1] = LOWORD(pInfo->dwFileVersionMS);
    version.au16Parts[2] = HIWORD(pInfo->dwFileVersionLS);
    version.au16Parts[3] = LOWORD(pInfo->dwFileVersionLS);
    return true;
}

} // namespace Zarn
