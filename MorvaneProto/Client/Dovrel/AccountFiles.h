// What the account facade names and removes on disk, as pure rules the facade and the
// uninstall mode share: the account record file's name, names from the server made into one
// safe path component, and the removal of an application's cache folder, which deletes only
// what the client put there.
//
// A cache folder holds what the client made in it: the cache file "zcache.zcf", the list files
// of a version change ("tvn*.tmp") and, once the client has copied files of the application
// out of the cache, those files (the footprint the cache file's manifest names) and their list
// "zfootprint.lst" (one path relative to the folder per line), and the list of installations
// that keep a cache there "TavonClients.lst" (CacheFolder.h). Nothing else in the folder is
// the client's, and nothing else is deleted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// Whether the client may make application uAppId's cache in a folder. What the client makes
// there it later deletes, and a creation that fails deletes the cache file it finds there: a
// folder is taken only when nothing in it is the user's or another application's.
enum class ECacheFolderUse
{
    eFree,             // missing, empty (but for the list of installations), or holding only
                       // the application's own cache files
    eUserFiles,        // files that are not the client's
    eOtherApplication, // another application's cache file, or the client's files of a cache
                       // folder that is not the application's
    eUnreadableCache,  // a cache file that cannot be read as one: whose it is, nobody can say
    eLink              // the folder is itself a link to another place: what is made or deleted
                       // in it would be made or deleted there
};

// The cache file's header names its application (fnReadCacheAppId reads it; false when the
// file cannot be read as a cache file); the footprint list belongs to the application whose
// cache file lies beside it, and without one, only in a folder of the application's own
// (bOwnFolder: one the client keeps or kept for it, CacheFolderOwners.h) is it the
// application's left-over: the list names no application.
ECacheFolderUse CheckFolderForCache(const std::string& sFolder, uint32_t uAppId, bool bOwnFolder,
                                    const std::function<bool(uint32_t* puAppId)>& fnReadCacheAppId);

// What the removal of a cache folder left there, for telling the user.
struct TCacheFolderRemoval
{
    // What was not deleted since a link stands where it is or on its way (or the cache folder
    // itself is one), and steps that failed, each in words; at most cuMaxRemovalProblems, the
    // last saying how many more there were.
    std::vector<std::string> vecProblems;
    // The client's files that stay, as full paths: a program holds them.
    std::vector<std::string> vecHeld;
    // When the folder stays, what is left in it: the names of its entries, sorted, a folder's
    // with "\" after it and a link's with " (a link)"; at most cuMaxLeftNames of them, and
    // uMoreLeft counts the rest.
    std::vector<std::string> vecLeft;
    size_t uMoreLeft = 0;
};
const size_t cuMaxRemovalProblems = 16;
const size_t cuMaxLeftNames = 10;
// The removal of one cache folder acts on at most this many of the client's names found there
// (and lists at most cuMaxListedEntries entries of its folders): what it does not reach stays,
// and is named, so that a folder's part of an uninstall ends in a few seconds whatever its list
// names and whatever others put there.
const size_t cuMaxRemovalNames = 4096;
const size_t cuMaxListedEntries = 65536;
// The footprint list is read only when it is not larger than this.
const size_t cuMaxFootprintListBytes = 1024 * 1024;

// Deletes the client's files in an application's cache folder (CacheFolder.h names them),
// then the folder when it is empty: for an unsubscribe and for uninstall mode alike. Refuses
// (answers false, deleting nothing) for an empty or relative path, a drive root, or the cache
// root itself (sCacheRoot; may be empty when there is none). Answers true when the folder is
// gone or was not there; false when something of the client's could not be deleted or the
// folder keeps files that are not the client's. pOutcome, when given, receives what stays.
//
// Anyone who can write the folder can plant a link in it, so no name is deleted through one
// (PathBelowFolder.h): a name whose way passes a link below the folder, or that is a link
// itself, stays and is named. A cache folder that is itself a link is left whole: the names to
// delete come from files inside it, and a link planted where a cache folder belongs would have
// them deleted wherever it leads.
//
// Before anything below it is deleted, the folder is moved into a folder made for the removal
// beside it that only this user can enter (CRemovalRoom, PathBelowFolder.h): under Wine the
// delete at a handle's close goes by a path, and no other user can swap anything on a path
// through that folder. Where no such folder can be had, or the cache folder cannot be moved, each
// folder on the way to a name is given a fresh random name in its parent instead, and the
// problems say that the folder was deleted where other users can rename it. A folder that stays
// gets its name back at the end (or the problems say where it stays). A move or rename that
// moved something else stops the removal of that folder and names what stands at the new name.
//
// Every move is noted first in a record of the client's own (RemovalRecord.h): a removal that
// ends half-way is finished by the next removal of the same folder (before anything else, even
// when the folder is gone from its name), and by FinishLeftRemovals. The folder counts as removed
// only when nothing of it stays anywhere.
bool RemoveClientCacheFolder(const std::string& sFolder, const std::string& sCacheRoot,
                             TCacheFolderRemoval* pOutcome = nullptr);

// What finishing a removal an earlier run left did.
struct TLeftRemoval
{
    std::string sFolder;  // the cache folder as that removal was given it
    bool bFinished = false; // nothing of it stays set aside any more
    bool bGone = false;     // the folder is removed; otherwise what stays is at its name again
                            // (Outcome.vecLeft says what), or stays set aside (Outcome.vecProblems)
    TCacheFolderRemoval Outcome;
};
// Finishes every removal that an earlier run of this installation left half-done (one that
// still runs in another process is left to it): for a start of the client, an uninstall.
std::vector<TLeftRemoval> FinishLeftRemovals();

// The names of what stays in a folder, in words ("a.txt, saves\ and 3 more"), from an outcome
// of RemoveClientCacheFolder.
std::string DescribeLeftInFolder(const TCacheFolderRemoval& Outcome);

} // namespace Zarn
