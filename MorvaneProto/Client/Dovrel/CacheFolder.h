// What the client puts into an application's cache folder, and taking exactly that out again.
//
// The client's files there are the cache file "zcache.zcf", the list files of a version
// change ("tvn" + hex digits + ".tmp") and the launch footprint: the files that the cache
// file's manifest marks as required for launch, copied out before each launch, and the files
// named by the footprint list "zfootprint.lst" (AccountFiles.h), with the list, and the list
// of installations below. Anything else in the folder is the user's (saved games, files the
// application wrote) and stays, and so does the folder while anything is left in it.
//
// Several installations of the client (each with its own folder and its own registry file
// "ClientRegistry.blob" there) may keep one application's cache in one folder. The list of
// installations "TavonClients.lst" in the cache folder says which: one client folder per line,
// the full path as the system spells it without a closing backslash (but "C:\"), each line
// ended by CR LF; a line that is not an absolute path is passed over. It only says where to
// look: whether an installation still keeps the folder is what its registry file says. A
// client adds its folder where it makes a cache and each time it checks one before use, so
// an installation made before the list existed notes itself at its next launch. The list is
// replaced whole, written first to "TavonClients.lst.tmp" beside it; two clients noting
// themselves at the same moment may lose one line, which its client writes again at its next
// launch. The uninstall mode leaves a folder another listed installation keeps to that one.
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

extern const char* const g_szClientListName; // "TavonClients.lst"

// The client folders the folder's list names, in its order; empty when there is no list or it
// cannot be read.
std::vector<std::string> ReadCacheFolderClients(const std::string& sFolder);

// Adds the client folder to the list of the existing folder sFolder unless a line names that
// folder already, however spelt (IsSameFolder). True when the list names it afterwards. Never
// throws: a failure leaves the list as it was.
bool NoteClientInCacheFolder(const std::string& sFolder, const std::string& sClientFolder);

// Takes every line that names the client folder out of the folder's list; the list goes when
// no line is left. True when no line names it afterwards. Never throws.
bool RemoveClientFromCacheFolderList(const std::string& sFolder, const std::string& sClientFolder);

} // namespace Zarn
