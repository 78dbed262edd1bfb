// A file in a folder that other local users may write (a cache folder), made, opened and
// deleted only as the plain file that its name says, never through a link or a second name.
//
// These are the storage's and the launcher's way into the one unit that reaches such files
// (CHeldFolder and CPathBelowFolder): for each call the folder is held and accepted only for
// what it is (no link itself, the entry its parent lists), the name is walked below it, and the
// file is made or opened relative to the held folder and checked on its handle: a plain file
// with one name, the very object the folder lists under the name, where the name says. What
// follows (reads, writes, clearing a read-only mark, deletion) acts on that handle, never on
// the name again.
//
// An opened cache holds its folder once, from its first look at it until it closes
// (HoldCheckedFolder), and every later name is judged against that held object: a cache folder
// moved away and replaced meanwhile, by a link or by another folder, is refused by name, and
// nothing is made, written or deleted in what took its place.
//
// A refused link, second name or swap leaves the last error cdwLinkRefused. Free functions,
// safe from any thread. A held folder is never changed once made: any thread may use one, and
// it is let go when its last owner lets go of it.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace Zarn {

class CHeldFolder;
typedef std::shared_ptr<const CHeldFolder> THeldFolderPtr;

// The last error of a refusal: a link (or what can only be one) has the name.
const DWORD cdwLinkRefused = ERROR_CANT_ACCESS_FILE;

enum ECheckedOpen
{
    eCheckedOpenExisting, // the file must be there
    eCheckedCreateNew,    // made here; fails (ERROR_FILE_EXISTS) when anything has the name
    eCheckedCreateOrOpen  // made here, or the plain file that has the name is opened
};

// Opens sFolder\sName (sName a relative path below the folder) with the access and sharing
// given, as said above; a file made here is opened with DELETE access as well, so that a
// making that fails half way can take it back (DeleteOpenFile). INVALID_HANDLE_VALUE with the
// last error set when it cannot.
HANDLE OpenCheckedFile(const std::string& sFolder, const std::string& sName, DWORD dwAccess, DWORD dwShare,
                       ECheckedOpen eHow);

// Holds sFolder for as long as the pointer lives, refusing a folder that is itself a link;
// shared with every other hold, so that the user still moves or removes it as before. Never
// null: a folder that is missing or refused makes every call below fail (ERROR_PATH_NOT_FOUND,
// or cdwLinkRefused with LastCheckedFileRefusal).
THeldFolderPtr HoldCheckedFolder(const std::string& sFolder);
// The folder's path as it was given.
const std::string& HeldFolderPath(const THeldFolderPtr& pFolder);
// Whether the held folder is still what its parent lists under its name (CHeldFolder::
// IsStillInPlace); false with the last error and LastCheckedFileRefusal set as for a refusal.
bool IsHeldFolderInPlace(const THeldFolderPtr& pFolder);

// The same calls below a folder held already: each first asks whether it is still in place.
HANDLE OpenCheckedFile(const THeldFolderPtr& pFolder, const std::string& sName, DWORD dwAccess, DWORD dwShare,
                       ECheckedOpen eHow);
bool DeleteCheckedFile(const THeldFolderPtr& pFolder, const std::string& sName);

// What the name leads to below a held folder, judged as the calls above judge it: nothing (or
// a folder on the way missing), a plain file, a folder, or something refused (a link, a second
// name, the folder itself no longer in place: the call that acts on it says which).
enum ECheckedKind
{
    eCheckedNothing,
    eCheckedFile,
    eCheckedFolder,
    eCheckedRefused
};
ECheckedKind CheckedKind(const THeldFolderPtr& pFolder, const std::string& sName);

// Deletes the plain file sFolder\sName through one checked handle, clearing a read-only mark
// through the same handle where that is what keeps it (and putting it back when the file
// stays). False with the last error set when it stays or was not there
// (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND).
bool DeleteCheckedFile(const std::string& sFolder, const std::string& sName);

// The words of this thread's last refusal by OpenCheckedFile or DeleteCheckedFile: which file,
// and what it is (a link, a second name, a file of a moved folder). Empty after a success.
std::string LastCheckedFileRefusal();

// Marks the file that hFile holds (opened with DELETE access) for deletion when it closes.
bool DeleteOpenFile(HANDLE hFile);

// The folder and the name of a path: what comes before its last separator, and what after.
void SplitFilePath(const std::string& sPath, std::string* psFolder, std::string* psName);

} // namespace Zarn
