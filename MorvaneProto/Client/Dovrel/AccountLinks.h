// The shortcuts the client makes: each starts the client's launch mode with the application
// id and the launch option's number as its arguments. Reading a link back tells the client's
// own links from the user's. The caller has COM initialised on its thread.
#pragma once

#include <cstdint>
#include <string>

namespace Zarn {

// The Start menu's folder of the client's shortcuts, below the programs folder.
extern const char* const g_szStartMenuFolderName; // "Tavon"

struct TShortcutInfo
{
    std::string sTarget;
    std::string sArguments;
    std::string sIconPath;
    int nIconIndex = 0;
    std::string sDescription;
};

// "<id> <option>": the decimal application id, one space, the decimal option number.
std::string GetLaunchArguments(uint32_t uAppId, uint32_t uLaunchOption);
// False when the file is not a link that can be read.
bool ReadShortcut(const std::string& sLinkPath, TShortcutInfo& Info);
// True when the link starts sClientProgram (compared as a normalised, case-insensitive path)
// with exactly sArguments (any arguments when sArguments is empty).
bool IsClientShortcut(const std::string& sLinkPath, const std::string& sClientProgram, const std::string& sArguments);

} // namespace Zarn
