// One launch option of an application, held outside the content description record: the
// record layer builds it from a launch-option record, the client copies it into its
// applications, shortcuts and launches. A launch option's number is its position in its
// application's list.
#pragma once

#include <cstdint>
#include <string>

namespace Zarn {

class CAppLaunchOptionRecord;

struct TAppLaunchOption
{
    TAppLaunchOption() {}
    // Defined beside the record class (ContentDescriptionDBKeyRecord.h).
    explicit TAppLaunchOption(CAppLaunchOptionRecord& record);

    std::string Description;
    std::string CommandLine;
    // The icon's position in the application's icons record.
    uint32_t AppIconIdx = 0;
    uint8_t bNoDesktopShortcut = 0;
    uint8_t bNoStartMenuShortcut = 0;
    uint8_t bLongRunningUnattended = 0;
};

} // namespace Zarn
