// Resource ids of the installer's and the uninstaller's own artwork and texts, made by
// MakeSetupArtwork.sh. Each program links one script: InstallerArtwork.rc or
// UninstallerArtwork.rc. The icon of each program carries the same id.
#pragma once

#define IDI_SETUP 128
#define IDS_ABOUT_INSTALLER 101
