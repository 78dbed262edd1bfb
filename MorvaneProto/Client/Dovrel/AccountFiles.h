// What the account facade names and removes on disk, as pure rules the facade and the
// uninstall mode share: the account record file's name, names from the server made into one
// safe path component, and the removal of an application's cache folder, which deletes only
// what the client put there.
//
// A cache folder holds what the client made in it: the cache file "zcache.zcf", the list files
// of a version change ("tvn*.tmp") and, once the client has copied files of the application
// out of the cache, those files (the footprint the cache file's manifest names) and their list
// "zfootprint.lst" (one path relative to the folder per line). Nothing else in the folder is
// the client's, and nothing else is deleted.
#pragma once

#include <cstdint>
#include <string>

namespace Zarn {

// The account record file is read only when smaller than this.
const uint32_t cuMaxAccountFileSize = 10240;

extern const char* const g_szCacheFileName;     // "zcache.zcf"
extern const char* const g_szFootprintListName; // "zfootprint.lst"

// The client's folder without the separator GetInstallPath ends it with, for joining names.
std::string GetClientFolder();

// "Account_" + the MD5 of the name's bytes in 32 upper-case hexadecimal digits + ".blob".
std::string GetAccountFileName(const std::string& sUser);

// The text as one file or folder name: characters Windows refuses in a name (separators,
// drive colons, wildcards, quotes, control characters) become "_", trailing dots and blanks
// go, and an empty result, "." or "..", or a device name such as "CON" or "LPT1" gets a "_"
// in front of it. Long names are cut to 100 characters.
std::string MakeSafePathComponent(const std::string& sName);

// The path with "/" turned into "\", runs of separators made one and a trailing separator
// dropped (except after a drive), in upper case, for comparisons.
std::string NormalisePathForCompare(const std::string& sPath);
// True when sPath is sFolder or lies below it, compared as normalised paths.
bool IsPathInsideFolder(const std::string& sPath, const std::string& sFolder);
// True for "X:", "X:\", "\\server\share" and the like: no folder of the client's can be one.
bool IsDriveRoot(const std::string& sPath);
// True for a path that starts at a drive or a share ("C:\x", "\\server\share\x").
bool IsAbsolutePath(const std::string& sPath);

// True when the client may make an application's cache in the folder: it does not exist, is
// empty, or is a cache folder of the client's already (it holds "zcache.zcf" or
// "zfootprint.lst"). A folder of the user's with other files in it is not one, since what the
// client makes there it later deletes.
bool IsFolderFreeForCache(const std::string& sFolder);

// Deletes the client's files in an application's cache folder (CacheFolder.h names them),
// then the folder when it is empty: for an unsubscribe and for uninstall mode alike. Refuses (answers false, deleting nothing) for an empty or relative path, a drive
// root, or the cache root itself (sCacheRoot; may be empty when there is none). Answers true
// when the folder is gone or was not there; false when something of the client's could not
// be deleted or the folder keeps files that are not the client's.
bool RemoveClientCacheFolder(const std::string& sFolder, const std::string& sCacheRoot);

} // namespace Zarn
