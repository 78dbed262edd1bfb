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
// ended by CR LF. It only says where to look: whether an installation still keeps the folder
// is what its registry file says. A
// client adds its folder where it makes a cache and each time it checks one before use, so
// an installation made before the list existed notes itself at its next launch. The list is
// replaced whole, written in place through a handle that shares it with nobody (a reader that
// meets it then finds it unusable for that moment, which keeps the folder); two clients noting
// themselves at the same moment may lose one line, which its client writes again at its next
// launch. The uninstall mode leaves a folder another listed installation keeps to that one.
//
// Anyone who can write the folder can write the list, so it is read as such: at most
// cuMaxClientListBytes and cuMaxClientListLines lines, none longer than cuMaxClientLineLength
// (the longest client folder whose registry file's full path a client can lock). A list that
// breaks a bound, or is there but cannot be read, is unusable as a whole: nothing is known of
// who keeps the folder. A line that names no folder on a fixed local drive ("C:\..."; no share,
// no device or "\\?\" path, no stream) is passed over: a client folder is never elsewhere, and
// nothing is opened on another machine's behalf. The list is written only as the plain file
// that the folder lists under its name (CPathBelowFolder::WriteInPlace): a link or a second name
// planted there is refused, never written through, and no rename by name reaches a file
// elsewhere. "TavonClients.lst.tmp", which earlier clients wrote first, is still the client's.
#pragma once

#include <string>
#include <vector>

namespace Zarn {

struct TCacheFolderRemoval;

// The footprint's paths relative to the folder, as the cache file's manifest names them;
// empty when the folder holds no cache file or its manifest cannot be read. A name that is
// not a plain relative path below the folder (absolute, with a drive, "." or "..") is left
// out.
std::vector<std::string> ReadFootprintNames(const std::string& sFolder);

// The names of the version change's list files in the folder ("tvn" + one to four hex
// digits + ".tmp", in any letter case).
std::vector<std::string> FindVersionChangeLists(const std::string& sFolder);
// Whether a name is one of those lists' ("tvn", one to four hexadecimal digits, ".tmp", in any
// letter case).
bool IsVersionChangeListName(const std::string& sName);

// Deletes the client's files from the folder, then the sub-folders of the footprint and the
// folder itself where they are left empty (RemoveClientCacheFolder, which an unsubscribe
// uses too). True when the folder is gone afterwards. Never throws; what cannot be deleted
// stays, and pOutcome, when given, says what and why.
bool RemoveClientFilesFromCacheFolder(const std::string& sFolder, TCacheFolderRemoval* pOutcome = nullptr);

extern const char* const g_szClientListName; // "TavonClients.lst"
const size_t cuMaxClientListBytes = 16 * 1024;
const size_t cuMaxClientListLines = 64;
const size_t cuMaxClientLineLength = 222;

// What a folder's list says.
struct TCacheFolderClients
{
    enum EState
    {
        eNoList,
        eRead,
        eUnusable // there, but unreadable or past a bound: sProblem says which, in words
    };
    EState eState = eNoList;
    // The lines kept, in the list's order, each spelling once.
    std::vector<std::string> vecClients;
    // Lines that name no folder on a fixed local drive.
    size_t uRefusedLines = 0;
    std::string sProblem;
};

TCacheFolderClients ReadCacheFolderClients(const std::string& sFolder);

// Whether a line of a list may name a client folder: an absolute path on a fixed local drive
// ("X:\" then a path without a stream colon), at most cuMaxClientLineLength characters.
bool IsLocalClientFolder(const std::string& sLine);

// Adds the client folder to the list of the existing folder sFolder unless a line names that
// folder already, however spelt (IsSameFolder). True when the list names it afterwards. Never
// throws: a failure (an unusable list among them) leaves the list as it was.
bool NoteClientInCacheFolder(const std::string& sFolder, const std::string& sClientFolder);

// Takes every line that names the client folder out of the folder's list; the list goes when
// no line is left. Lines passed over on reading leave with it. True when no line names it
// afterwards. Never throws: an unusable list stays as it is.
bool RemoveClientFromCacheFolderList(const std::string& sFolder, const std::string& sClientFolder);

// For tests of whoever waits on the disk: pfnHook is called on the calling thread before each
// read and each write of a list and before each look at a drive's type (null: nothing). Set
// while no list is read or written.
void SetClientListHookForTesting(void (*pfnHook)());

} // namespace Zarn
