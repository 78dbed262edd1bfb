// CUninstall: what the client removes of its own when the uninstaller starts it with
// "/uninstall": every user's application cache folders, and the Start-menu links (in the
// "Tavon" folder and its application folders) and desktop links that lead to what went from
// those cache folders. The Start-menu folders go once empty: a second installation of the
// client keeps its own link there.
//
// Where a link leads is found before anything is removed, by what the folders are rather than
// how the link spells them (CacheFolderOwners.h: a short 8.3 name leads into the same folder).
// A link goes only once its target, or the folder the target would lie in, has gone: a user's
// own file in a cache folder stays, and so does the link to it. The client's own folder is
// emptied by the uninstaller after this mode, so the links into it, or to it, are left to the
// uninstaller, which removes them once their targets have gone.
//
// The mode ends by leaving its report in the client's folder (SetupConstants.h,
// cszUninstallReportName), one line each, every line ended by CR LF:
//   "link|<link>|<target>"  a link into the client's folder or to it, for the uninstaller;
//   "folder|<folder>"       a Start-menu folder of the client's that is not empty yet, deepest
//                           first, for the uninstaller to remove once it is;
//   "remains|<path>"        a link, or a client's file in a cache folder, that could not be
//                           deleted (held open by a program, or read-only);
//   "removed|<folder>"      a cache folder that has gone;
//   "left|<folder>|<what>"  a cache folder that stays since something is left in it (files the
//                           application or the user put there, what could not be deleted);
//                           <what> names its entries, in words;
//   "kept|<folder>|<why>"   a folder left whole, and why, in words: a cache folder another
//                           installation uses, or whose user cannot be known, or that the mode
//                           was asked to stop before it reached; a folder of the cache root that
//                           is not this installation's (another's, or one someone else put
//                           there); a folder a "CacheDir" value names that holds no cache the
//                           client made. Every folder the mode leaves whole there is named once
//                           (at most 4096 entries of the root are looked at; a "failed" line says
//                           when there are more);
//   "failed|<what>"         a step that failed, in words; the steps after it still ran.
// Each field is escaped (UninstallReportFields.h): a link's target may hold any text, a "|"
// among it, and reads back as it stands. The mode ends with its report whatever fails before it.
//
// It talks to no server, logs nobody on and changes nothing in the shared registry file; the
// uninstaller removes the client's folder and registry entries afterwards.
//
// A cache folder is the client's only as far as the client filled it: only the client's own
// files are deleted there (the cache file, the version-change list files, the launch
// footprint named by the cache file's manifest and the list of installations), and the folder
// itself only once it is empty. No name is deleted through a link, and a cache folder that
// is a link is left whole (AccountFiles.h): what is not deleted for that reason is a "failed"
// line that names it and the link. A "CacheDir" value that is empty, relative, a drive root or the
// cache root names no cache folder and is skipped.
//
// Which cache folders are this installation's, only its own registry file says: those a
// "CacheDir" value names, and those in the cache root that its applications (the keys of its
// users' applications) use by default, named by its copy of the catalogue
// ("ContentDescriptionRecord.blob": the root, "\" and the application's folder name), where
// the client finds a cache without storing where. A folder's list of installations is anyone's
// to write: it names who else may keep the folder, never makes a folder this one's. Without
// its registry file (missing once the client has logged on, or damaged) no cache folder is
// removed and a "failed" line names the file, which is left as it is.
//
// Another installation may keep its cache in the same folder (CacheFolder.h,
// "TavonClients.lst"). Each other installation the folder's list names uses the folder until
// its own registry file says otherwise; it is read from a bounded copy (its file is never
// written) after waiting up to 2 s for its client to let it go (OtherRegistryReader.h: without
// the file's semaphore, and held only for one read, so that its client's load and write-back
// never fail for it). It keeps the folder when any
// user's "CacheDir" there names it, or when its "RootDir" holds it (where it finds an
// application's cache without storing where). A registry file that exists but cannot be read
// (held past the wait, damaged, larger than a registry file grows, with a path too long to
// lock, or past the bounds of the work spent on it) keeps the folder too; an installation
// without one any more keeps nothing. The work is bounded whatever the file holds: at most
// 4096 applications and four values each are walked, within a few seconds
// each and 20 s for all other installations together, their waits among them. Each file is
// read once, and its values gathered once for every folder asked about: they are compared by
// spelling; a path is looked up only where the spelling cannot decide (a short 8.3 name on a
// drive of this machine), a share or device path never, each at most once and at most 4096 in
// the whole run. A folder whose answer needs more than is left stays, the report saying why. A list that is
// there but cannot be used keeps the folder as well. A folder kept is left whole with the
// links into it, and only this installation's line leaves the list.
//
// An installation from before the lists existed has noted itself nowhere. The installations
// the system names (the uninstall entry, the run-at-log-on value) and the Start-menu and
// desktop links to a client program are asked as well, by the same rules, except that one
// whose registry file cannot be read keeps only what lies in this installation's cache root.
// One that nothing names any more, and that has not started since the lists came, is not
// found: its cache goes when no other evidence keeps it.
//
// The Start-menu walk looks up to 32 folders deep and at 4096 entries at most; a folder it did
// not look into, or could not search, is named in a "failed" line.
//
// The uninstaller asks the mode to stop once its time is up, through an event the mode's process
// inherits from it and nobody else can reach (UninstallStopRequest.h): the mode looks between its steps (each cache folder looked at or
// emptied, each other installation's file read or waited for), and then reports each cache
// folder it did not reach as "kept", why being that it was asked to stop, and ends with its
// report.
//
// Single-threaded; one object serves one Run.
#pragma once

#include <string>
#include <vector>

namespace Zarn {

class CUninstall
{
public:
    CUninstall();
    virtual ~CUninstall();

    // Removes the cache folders, then the shortcuts, then writes the report. Registry errors
    // end only the walk over the cache folders; what cannot be deleted is reported, and so is
    // any step that fails (a shell folder that cannot be found among them). Throws only when
    // the report cannot be written.
    void Run();

    // Pure rules, public for the tests.
    //
    // The folder as a full path ending in one backslash, "." and ".." resolved and "/" read
    // as "\"; empty when the text is empty or not an absolute path ("C:\x" or "\\server\share").
    static std::string NormaliseFolder(const std::string& sFolder);
    // True when the path is a drive root ("C:\") or a share root ("\\server\share\"), given
    // in normalised form.
    static bool IsRootFolder(const std::string& sNormalisedFolder);
    // True when the target lies in one of the folders (normalised, each ending in "\") or is
    // one of them, compared as paths without regard to letter case: "C:\Games\X\a.exe" and
    // "C:\Games\X" lie in "c:\games\x\", "C:\Games\Xy\a.exe" does not. By spelling only: a
    // target spelt otherwise may still lie there.
    static bool PointsIntoFolder(const std::string& sTarget, const std::vector<std::string>& vecFolders);

private:
    CUninstall(const CUninstall&) = delete;
    CUninstall& operator=(const CUninstall&) = delete;

    class CImpl;
    CImpl* m_pImpl;
};

} // namespace Zarn
