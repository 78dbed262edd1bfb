// What the client puts into an application's cache folder, and taking exactly that out again.
//
// The client's files there are the cache file "zcache.zcf", the list files of a version
// change ("tvn" + hex digits + ".tmp") and the launch footprint: the files that the cache
// file's manifest marks as required for launch, copied out before each launch, and the files
// named by the footprint list "zfootprint.lst" (AccountFiles.h), with the list. Anything else
// in the folder is the user's (saved games, files the application wrote) and stays, and so
// does the folder while anything is left in it.
#pragma once

#include <string>
#include <vector>

namespace Zarn {

// The footprint's paths relative to the folder, as the cache file's manifest names them;
// empty when the folder holds no cache file or its manifest cannot be read. A name that is
// not a plain relative path below the folder (absolute, with a drive, "." or "..") is left
// out.
std::vector<std::string> ReadFootprintNames(const std::string& sFolder);

// The names of the version change's list files in the folder ("tvn" + one to four hex
// digits + ".tmp", in any letter case).
std::vector<std::string> FindVersionChangeLists(const std::string& sFolder);

// Deletes the client's files from the folder, then the sub-folders of the footprint and the
// folder itself where they are left empty (RemoveClientCacheFolder, which an unsubscribe
// uses too). True when the folder is gone afterwards. Never throws; what cannot be deleted
// stays.
bool RemoveClientFilesFromCacheFolder(const std::string& sFolder);

} // namespace Zarn
